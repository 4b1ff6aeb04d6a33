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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <vector>

#include "algo/vcall/variantcallalgo.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace {

struct SiteRow {
    bool variant = false;
    uint32_t begin = 0;  // 0-based
    uint32_t end = 0;    // exclusive
    std::string ref;
    std::vector<std::string> alts;
    double qual = NAN;
    std::vector<std::vector<double>> gls;  // per sample; empty: no data
    int depth = 0;
    std::vector<double> likelihoods;  // R rows
};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, sep)) parts.push_back(piece);
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    if (text == ".") return v;
    for (const std::string& p : split(text, ',')) v.push_back(strtod(p.c_str(), nullptr));
    return v;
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
            const std::vector<SiteRow>& rows = it->second;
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

        void replaySite(const SiteRow& row, const std::list<Read*>& pileup) {
            Allele ref{row.ref.data(), int32_t(row.ref.size()), 0};
            alts.clear();
            for (const std::string& a : row.alts) {
                if (a.size() > 2 && a.front() == '<' && a.back() == '>')
                    alts.push_back(Allele{lookupSymbolicAllele(a.data(), int(a.size())), 1, 0});
                else
                    alts.push_back(Allele{a.data(), int32_t(a.size()), 0});
            }
            const size_t n = header->samples.size();
            gls.resize(n);
            for (size_t s = 0; s < n; s++) {
                gls[s].ploidy = replay->ploidy;
                gls[s].log10Likelihoods = s < row.gls.size() ? row.gls[s] : std::vector<double>();
            }
            double qual = row.qual;
            if (std::isnan(row.qual)) {
                if (alts.empty() || computeQual(alts, gls, qual, emitMode, true, callConf, emitConf) == 0) return;
            } else if (emitMode != kEmitAll && callConf > qual && emitConf > qual) {
                return;  // as computeQual would decide
            } else if (!alts.empty()) {
                // The given QUAL stands; the models still fill the
                // allele-count result that the annotators read.
                std::vector<Allele> copy = alts;
                double scratch = 0;
                computeQual(copy, gls, scratch, kEmitAll, true, callConf, emitConf);
            }
            annotateAndWrite(int(row.begin), &ref, &alts, &gls, &pileup, qual, nullptr, nullptr);
        }

        void replayBlock(const SiteRow& row, uint32_t b, uint32_t e) {
            if (b >= e) return;
            const size_t len = e - b, width = row.likelihoods.size();
            bases.resize(len);
            int got = context->reference->fetch(context->shard.contig, b, e, bases.data());
            if (got < int(len)) throw std::runtime_error(replay->name + ": cannot fetch the reference");
            depths.assign(len, row.depth);
            likelihoods.resize(len * width);
            for (size_t i = 0; i < len; i++)
                std::copy(row.likelihoods.begin(), row.likelihoods.end(), likelihoods.begin() + long(i * width));
            addRefConfidence(b, e, bases.data(), depths.data(), likelihoods.data(), int(width) - 1);
        }

        SiteReplay* replay;
        std::vector<Allele> alts;
        std::vector<GenotypeLikelihoods> gls;
        std::vector<char> bases;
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
            else if (option == "ploidy") ploidy = atoi(optarg);
            else if (option == "call_conf") callConf = strtod(optarg, nullptr), confGiven = true;
            else if (option == "emit_conf") emitConf = strtod(optarg, nullptr), confGiven = true;
            else if (option == "merge") merging = true;
            else if (option == "annotation") {
                for (const std::string& a : split(optarg, ',')) annotations.push_back(a);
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
        std::ifstream in(path);
        if (!in) throw std::invalid_argument(name + ": cannot open " + path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f = split(line, '\t');
            SiteRow row;
            if (f[0] == "V" && f.size() >= 7) {
                row.variant = true;
                row.begin = uint32_t(strtoul(f[2].c_str(), nullptr, 10) - 1);
                row.ref = f[3];
                row.end = row.begin + uint32_t(row.ref.size());
                if (f[4] != ".") row.alts = split(f[4], ',');
                row.qual = f[5] == "." ? NAN : strtod(f[5].c_str(), nullptr);
                for (const std::string& s : split(f[6], ';')) row.gls.push_back(numbers(s));
            } else if (f[0] == "R" && f.size() >= 6) {
                row.begin = uint32_t(strtoul(f[2].c_str(), nullptr, 10) - 1);
                row.end = uint32_t(strtoul(f[3].c_str(), nullptr, 10));
                row.depth = atoi(f[4].c_str());
                row.likelihoods = numbers(f[5]);
                // Long runs in pieces, so that a window finds its rows near.
                while (row.end - row.begin > kMaxRow) {
                    SiteRow piece = row;
                    piece.end = row.begin + kMaxRow;
                    row.begin = piece.end;
                    rows[f[1]].push_back(std::move(piece));
                }
            } else {
                throw std::invalid_argument(name + ": bad line in " + path + ": " + line);
            }
            rows[f[1]].push_back(std::move(row));
        }
        for (auto& [contig, list] : rows)
            std::stable_sort(list.begin(), list.end(),
                             [](const SiteRow& a, const SiteRow& b) { return a.begin < b.begin; });
    }

    Algo::Engine* createEngine(DriverContext* ctx) override { return new Engine(ctx, this); }

    std::map<std::string, std::vector<SiteRow>> rows;
    int ploidy = 2;
};

}  // namespace

REGISTER_ALGO(SiteReplay);
