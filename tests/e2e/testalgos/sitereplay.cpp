// SiteReplay: a caller without a model. It replays a table of sites through
// the variant callers' base, which writes the header, the records with their
// FORMAT fields and annotations, the gVCF blocks, the shard parts and their
// join, so that the base can be tested before any real caller exists.
//
//   --algo SiteReplay --sites TABLE [--emit_mode variant|confident|all|gvcf]
//       [-d DBSNP] [--ploidy N] [--annotation LIST] [--call_conf X]
//       [--emit_conf Y] [--gq_bands LIST] OUT
//   --algo SiteReplay --merge OUT PARTIAL...
//
// TABLE lines (tab-separated, 1-based positions, '#' comments):
//   V contig pos REF ALT[,ALT...]|. QUAL|. GLS
//     a site: GLS holds each sample's log10 likelihoods in VCF genotype
//     order, comma-separated, samples separated by ';' ('.': no data). A
//     QUAL of '.' asks computeQual, which may drop the site.
//   R contig begin end depth L0,L1,...
//     reference confidence for every position of [begin, end]: one depth and
//     ploidy + 1 log10 likelihoods (0..P copies of <NON_REF>); gVCF only.
// Each window hands its reads (the callers' read filter) as the pileup.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

#include "algo/vcall/variantcallalgo.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/sysutil.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace {

// Rows are small and fixed-size: a table holds millions of them. A
// variant row's alleles and likelihoods live in a detail record.
struct SiteRow {
    uint32_t begin = 0;  // 0-based
    uint32_t end = 0;    // exclusive
    int32_t depth = 0;
    int32_t width = 0;  // reference confidence: likelihoods from pool[index]
    uint32_t index = 0;  // variant rows: details[index]
    bool variant = false;
};

// A variant row's alleles and likelihoods, as offsets into the replay's
// pools (one allocation for all rows rather than a few per row).
struct SiteDetail {
    uint32_t firstAllele = 0;  // alleles index: REF, then each ALT
    uint32_t altCount = 0;
    uint32_t firstSample = 0;  // samples index: each sample's likelihoods
    uint32_t sampleCount = 0;
    double qual = NAN;
};

// The table's lists on transparent huge pages where the system offers them:
// a long table holds hundreds of MB, whose first touch otherwise costs a
// page fault every 4 KB. Small lists come from operator new.
constexpr size_t kHugePage = size_t(2) << 20;

template <class T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <class U>
    TableAllocator(const TableAllocator<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
        const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = aligned_alloc(kHugePage, rounded);
        if (!p) throw std::bad_alloc();
        madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < kHugePage) ::operator delete(p);
        else free(p);
    }
    template <class U>
    bool operator==(const TableAllocator<U>&) const { return true; }
};

template <class T>
using TableList = std::vector<T, TableAllocator<T>>;

// Offset and count of a piece of a pool.
struct PoolSpan {
    uint32_t at = 0;
    uint32_t count = 0;
};

// Powers of ten that doubles hold exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// strtod's number at p, with its end. A short plain decimal
// ([-]digits[.digits], at most 15 digits) ending the list entry is read in
// one pass: its digits as an integer and that integer divided by a power of
// ten are both exact, so the one rounding of the division gives the
// correctly rounded value, the one from_chars gives. Other decimal texts go
// through from_chars, anything else through strtod itself.
double parseNumber(const char* p, const char** end) {
    const char* q = p;
    const bool negative = *q == '-';
    if (negative) q++;
    uint64_t digits = 0;
    int count = 0, fraction = -1;
    for (;; q++) {
        const char c = *q;
        if (c >= '0' && c <= '9') {
            if (++count > 15) break;
            digits = digits * 10 + uint64_t(c - '0');
            if (fraction >= 0) fraction++;
        } else if (c == '.' && fraction < 0 && count > 0) {
            fraction = 0;
        } else {
            break;
        }
    }
    if (count > 0 && count <= 15 && fraction != 0 && (*q == 0 || *q == ',' || *q == ';')) {
        const double v = double(digits) / kExactPowers[fraction < 0 ? 0 : fraction];
        *end = q;
        return negative ? -v : v;
    }
    const char* stop = p;
    while (*stop && *stop != ',' && *stop != ';') stop++;
    double v = 0;
    auto r = std::from_chars(p, stop, v);
    if (r.ec == std::errc() && r.ptr == stop) {
        *end = r.ptr;
        return v;
    }
    char* e = nullptr;
    v = strtod(p, &e);
    *end = e;
    return v;
}

// Appends one comma-separated list of numbers, read as strtod reads them
// one after another (an empty list is one 0); returns where it stopped.
const char* appendNumbers(const char* p, TableList<double>& pool) {
    for (;;) {
        const char* end = nullptr;
        pool.push_back(parseNumber(p, &end));
        if (*end != ',') return end;
        p = end + 1;
    }
}

// A 1-based position column: plain digits read here, anything else as
// strtoul reads it.
uint32_t parsePosition(const char* p) {
    uint64_t v = 0;
    const char* q = p;
    while (*q >= '0' && *q <= '9' && q - p < 10) v = v * 10 + uint64_t(*q++ - '0');
    if (q == p || *q) return uint32_t(strtoul(p, nullptr, 10));
    return uint32_t(v);
}

// A depth column: up to nine plain digits read here, anything else as atoi
// reads it.
int32_t parseDepth(const char* p) {
    int32_t v = 0;
    const char* q = p;
    while (*q >= '0' && *q <= '9' && q - p < 9) v = v * 10 + (*q++ - '0');
    return q == p || *q ? atoi(p) : v;
}

constexpr uint32_t kMaxRow = 4096;

const OptionSpec kOptions[] = {
    {"sites", 1, 0, "Table of sites to replay"},
    {"emit_mode", 1, 0, "variant, confident, all or gvcf"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"call_conf", 1, 0, "Call confidence level"},
    {"emit_conf", 1, 0, "Emit confidence level"},
    {"gq_bands", 1, 0, "GQ bands"},
    {"merge", 0, 0, "Merge partial outputs"},
    {nullptr, 0, 0, nullptr},
};

class SiteReplay : public VariantCallAlgo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(DriverContext* ctx, SiteReplay* owner) : VariantCallAlgo::Engine(ctx, owner), replay(owner) {}

        // A record that starts before the shard and reaches into it covers
        // positions here too, as in a run of one shard.
        void beginShard() override {
            VariantCallAlgo::Engine::beginShard();
            auto it = replay->rows.find(context->shard.contig);
            if (it == replay->rows.end()) return;
            const uint32_t b = context->shard.begin;
            for (const SiteRow& r : it->second) {
                if (r.begin >= b) break;
                if (r.variant && r.end > b) {
                    currentBlock.end = r.begin;
                    currentBlock.start = r.end;
                }
            }
        }

        void processReads(uint32_t winBegin, uint32_t winEnd) override {
            begin = winEnd;
            auto it = replay->rows.find(context->shard.contig);
            if (it == replay->rows.end()) return;
            std::list<Read*> pileup;
            if (context->reads) context->reads->getReads(winBegin, winEnd, 0x704 | 0x50000, pileup);
            dbsnpLines.clear();
            if (dbsnp) {
                dbsnp->load(winBegin, winEnd);
                dbsnp->fetch(winBegin, winEnd, dbsnpLines);
            }
            windowBegin = winBegin;
            bases.resize(winEnd - winBegin);
            const int got = context->reference->fetch(context->shard.contig, winBegin, winEnd, bases.data());
            if (got < 0) throw std::runtime_error(replay->name + ": cannot fetch the reference");
            bases.resize(size_t(got));
            const TableList<SiteRow>& rows = it->second;
            // Rows are at most kMaxRow long.
            const uint32_t from = winBegin > kMaxRow ? winBegin - kMaxRow : 0;
            auto first = std::lower_bound(rows.begin(), rows.end(), from,
                                          [](const SiteRow& r, uint32_t x) { return r.begin < x; });
            for (auto r = first; r != rows.end() && r->begin < winEnd; ++r) {
                if (r->variant) {
                    if (r->begin >= winBegin) replaySite(*r, pileup);
                } else if (emitMode == kEmitGVCF && r->end > winBegin) {
                    replayBlock(*r, std::max(r->begin, winBegin), std::min(r->end, winEnd));
                }
            }
        }

        void replaySite(const SiteRow& site, const std::list<Read*>& pileup) {
            const SiteDetail& row = replay->details[site.index];
            const PoolSpan* allele = replay->alleles.data() + row.firstAllele;
            Allele ref{replay->text.data() + allele->at, int32_t(allele->count), 0};
            alts.clear();
            for (uint32_t k = 1; k <= row.altCount; k++) {
                const char* a = replay->text.data() + allele[k].at;
                const int length = int(allele[k].count);
                if (length > 2 && a[0] == '<' && a[length - 1] == '>')
                    alts.push_back(Allele{lookupSymbolicAllele(a, length), 1, 0});
                else
                    alts.push_back(Allele{a, length, 0});
            }
            const size_t n = header->samples.size();
            gls.resize(n);
            for (size_t s = 0; s < n; s++) {
                gls[s].ploidy = replay->ploidy;
                std::vector<double>& l = gls[s].log10Likelihoods;
                l.clear();
                if (s < row.sampleCount) {
                    const PoolSpan& span = replay->samples[row.firstSample + s];
                    l.assign(replay->pool.data() + span.at, replay->pool.data() + span.at + span.count);
                }
            }
            double qual = row.qual;
            if (std::isnan(row.qual)) {
                if (alts.empty() || computeQual(alts, gls, qual, emitMode, true, callConf, emitConf) == 0) return;
            } else if (emitMode != kEmitAll && callConf > qual && emitConf > qual) {
                return;  // as computeQual would decide
            } else {
                // The given QUAL stands: no model runs, and the annotators
                // read no allele count of the model.
                acResult.mleAC.clear();
            }
            annotateAndWrite(int(site.begin), &ref, &alts, &gls, &pileup, qual, nullptr, nullptr);
        }

        void replayBlock(const SiteRow& row, uint32_t b, uint32_t e) {
            e = std::min<uint32_t>(e, windowBegin + uint32_t(bases.size()));
            if (b >= e) return;
            const size_t len = e - b, width = size_t(row.width);
            const double* values = replay->pool.data() + row.index;
            depths.assign(len, row.depth);
            // The row repeated: written once, then the part written so far
            // copied after itself, doubling it (few long copies rather than
            // one short copy per position).
            const size_t total = len * width;
            likelihoods.resize(total);
            std::copy(values, values + width, likelihoods.begin());
            for (size_t done = width; done < total; done *= 2)
                std::copy_n(likelihoods.begin(), std::min(done, total - done), likelihoods.begin() + long(done));
            addRefConfidence(b, e, bases.data() + (b - windowBegin), depths.data(), likelihoods.data(), int(width) - 1);
        }

        SiteReplay* replay;
        std::vector<Allele> alts;
        std::vector<GenotypeLikelihoods> gls;
        std::vector<char> bases;  // the window's reference
        uint32_t windowBegin = 0;
        std::vector<int> depths;
        std::vector<double> likelihoods;
    };

    SiteReplay(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
        addCommandLineHeader(argc, argv);
        OptionTable table;
        table.addTable(kOptions);
        if (helpMode()) {
            printAlgoHelp("Usage for %s:\n  driver_test -r ref.fa [-i in.bam] --algo %s --sites TABLE out.vcf\n\n",
                          name.c_str(), &table);
            return;
        }
        bool merging = false, confGiven = false;
        std::string sitesPath;
        std::vector<std::string> annotations;
        int longIndex = 0;
        for (;;) {
            int c = table.parse(argc, argv, &longIndex);
            if (c == -1) break;
            if (c == 'd') {
                dbsnpPath = optarg;
                continue;
            }
            if (c != 0) throw std::invalid_argument(name + ": unknown option");
            std::string option = table.specs[size_t(longIndex)].name;
            if (option == "sites") sitesPath = optarg;
            else if (option == "ploidy") ploidy = table.number<int>(name);
            else if (option == "call_conf") callConf = table.number<double>(name), confGiven = true;
            else if (option == "emit_conf") emitConf = table.number<double>(name), confGiven = true;
            else if (option == "merge") merging = true;
            else if (option == "annotation") {
                for (const std::string& a : splitAll(optarg, ',')) annotations.push_back(a);
            } else if (option == "gq_bands") {
                if (!parseGQBands(gqBands, optarg))
                    throw std::invalid_argument(name + ": invalid GQ bands " + optarg);
            } else if (option == "emit_mode") {
                const char* words[] = {"variant", "confident", "all", "gvcf"};
                emitMode = -1;
                for (int m = 0; m < 4; m++)
                    if (strcasecmp(optarg, words[m]) == 0) emitMode = m;
                if (emitMode < 0) throw std::invalid_argument(name + ": unknown emit mode " + optarg);
            }
        }
        // As the haplotype caller does in gVCF mode: every site is emitted.
        if (emitMode == kEmitGVCF && !confGiven) callConf = emitConf = 0;
        if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
        outputPath = argv[optind];
        for (const std::string& a : annotations) {
            if (a.empty()) continue;
            if (a == "none") requestedAnnotations.clear();
            else if (a[0] == '!') removeAnnotation(a.substr(1));
            else addAnnotation(a);
        }
        if (merging) {
            if (ctx->mode != kModeNonTraversal)
                throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
            if (argc - optind < 2) throw std::invalid_argument(name + ": no partial files for merge");
            mergePartialOutputs(argc - optind - 1, argv + optind + 1);
        } else if (optind + 1 < argc) {
            throw std::invalid_argument(name + ": extra argument after output");
        }
        recordFiles();
        if (merging) return;
        if (sitesPath.empty()) throw std::invalid_argument(name + ": missing --sites");
        recordInput(sitesPath, "sites");
        loadSites(sitesPath);
    }

    void loadSites(const std::string& path) {
        std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "r"), fclose);
        FILE* in = file.get();
        if (!in) throw std::invalid_argument(name + ": cannot open " + path);
        char* buffer = nullptr;
        std::unique_ptr<char, void (*)(void*)> bufferGuard(nullptr, free);
        size_t size = 0;
        const char* end = nullptr;
        ssize_t n;
        std::vector<char*> f;
        std::string contig;
        TableList<SiteRow>* list = nullptr;
        // Room for the lines the file can hold at a typical length, so that
        // the lists are not copied as they grow (untouched room costs no
        // memory); past that they grow as usual.
        struct stat info;
        const size_t bytes = fstat(fileno(in), &info) == 0 && info.st_size > 0 ? size_t(info.st_size) : 0;
        details.reserve(bytes / 64);
        samples.reserve(bytes / 64);
        alleles.reserve(bytes / 32);
        text.reserve(bytes / 32);
        pool.reserve(bytes / 8);
        for (;;) {
            // getline may move the buffer; the guard follows it.
            n = getline(&buffer, &size, in);
            bufferGuard.release();
            bufferGuard.reset(buffer);
            if (n <= 0) break;
            if (buffer[n - 1] == '\n') buffer[--n] = 0;
            if (n == 0 || buffer[0] == '#') continue;
            f.clear();
            for (char* p = buffer;;) {
                f.push_back(p);
                char* tab = strchr(p, '\t');
                if (!tab) break;
                *tab = 0;
                p = tab + 1;
            }
            if (f.size() < 6) throw std::invalid_argument(name + ": bad line in " + path);
            if (contig != f[1]) {
                contig = f[1];
                list = &rows[contig];
                if (list->empty()) list->reserve(bytes / 24);
            }
            SiteRow row;
            if (strcmp(f[0], "V") == 0 && f.size() >= 7) {
                SiteDetail d;
                row.variant = true;
                row.begin = parsePosition(f[2]) - 1;
                d.firstAllele = uint32_t(alleles.size());
                addAllele(f[3], strlen(f[3]));
                row.end = row.begin + alleles.back().count;
                if (strcmp(f[4], ".") != 0)
                    for (const char* a = f[4];;) {
                        const char* comma = strchr(a, ',');
                        addAllele(a, comma ? size_t(comma - a) : strlen(a));
                        d.altCount++;
                        if (!comma) break;
                        a = comma + 1;
                    }
                d.qual = strcmp(f[5], ".") == 0 ? NAN : parseNumber(f[5], &end);
                d.firstSample = uint32_t(samples.size());
                for (const char* g = f[6];;) {
                    PoolSpan span{uint32_t(pool.size()), 0};
                    const char* semicolon = strchr(g, ';');
                    if (g[0] == '.' && (g[1] == 0 || g + 1 == semicolon)) {
                        // no data
                    } else {
                        appendNumbers(g, pool);
                        span.count = uint32_t(pool.size() - span.at);
                    }
                    samples.push_back(span);
                    d.sampleCount++;
                    if (!semicolon) break;
                    g = semicolon + 1;
                }
                row.index = uint32_t(details.size());
                details.push_back(d);
            } else if (strcmp(f[0], "R") == 0) {
                row.begin = parsePosition(f[2]) - 1;
                row.end = parsePosition(f[3]);
                row.depth = parseDepth(f[4]);
                row.index = uint32_t(pool.size());
                if (strcmp(f[5], ".") == 0) throw std::invalid_argument(name + ": bad likelihoods in " + path);
                appendNumbers(f[5], pool);
                row.width = int32_t(pool.size() - row.index);
                // Long runs in pieces, so that a window finds its rows near.
                while (row.end - row.begin > kMaxRow) {
                    SiteRow piece = row;
                    piece.end = row.begin + kMaxRow;
                    row.begin = piece.end;
                    list->push_back(std::move(piece));
                }
            } else {
                throw std::invalid_argument(name + ": bad line in " + path);
            }
            list->push_back(std::move(row));
        }
        auto before = [](const SiteRow& a, const SiteRow& b) { return a.begin < b.begin; };
        for (auto& [contigName, sites] : rows)
            if (!std::is_sorted(sites.begin(), sites.end(), before)) std::stable_sort(sites.begin(), sites.end(), before);
    }

    Algo::Engine* createEngine(DriverContext* ctx) override { return new Engine(ctx, this); }

    std::map<std::string, TableList<SiteRow>> rows;
    // Appends an allele's text to the pool.
    void addAllele(const char* a, size_t length) {
        alleles.push_back(PoolSpan{uint32_t(text.size()), uint32_t(length)});
        text.insert(text.end(), a, a + length);
    }

    TableList<SiteDetail> details;
    TableList<char> text;          // allele bytes of all variant rows
    TableList<PoolSpan> alleles;  // into text
    TableList<PoolSpan> samples;  // into pool
    TableList<double> pool;
    int ploidy = 2;
};

}  // namespace

REGISTER_ALGO(SiteReplay);
