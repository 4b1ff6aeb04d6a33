/*
 * Estimates how much of the sequenced material comes from another individual, using sites where
 * the genotype VCF is homozygous for the allele that is the rarer one in the population. Each
 * engine takes a shard window by window: it loads the sites, gathers the read bases over them and
 * makes one record per site and group. merge() moves the shards' records into one accumulated
 * result. finish() then trims outliers, sums log-likelihoods over a grid of contamination levels
 * and writes one row per group. init() must run before engines exist, since they copy its VCF
 * caches and read its settings.
 */
#include "algo/metrics/contamination.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "algo/metrics/readmetrics.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {
constexpr uint32_t kReadMask = 0x704;  // unmapped, secondary, QC-failed, duplicate
// Qualities are held in a uint8_t, so 0 to 255 always index the tables of kMaxQual + 1 entries.
constexpr int kMaxQual = 256;

// A (0), C (1), G (2), T (3), anything else 4; upper case only.
int baseCode(char c) {
    switch (c) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return 4;
    }
}

// Phred quality to error probability: 0 gives 1, 20 gives 0.01, 30 gives 0.001. The static is
// built once by the first caller, and the language makes that first call thread-safe.
const std::vector<double>& errorProbability() {
    static const std::vector<double> table = [] {
        std::vector<double> t(kMaxQual + 1);
        for (int q = 0; q <= kMaxQual; q++) t[size_t(q)] = std::pow(10.0, -q / 10.0);
        return t;
    }();
    return table;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
}  // namespace

// ---- sites ------------------------------------------------------------------

bool parsePopulationFreq(const char* info, const char* population, PopulationFreq& out) {
    // Reads an entry such as X={A=0.8,G=0.2} for the population X. Only the first number is
    // parsed; the second allele gets one minus it. On a false return out is left as it was.
    const size_t nameLength = strlen(population);
    const char* brace = nullptr;
    for (const char* from = info;;) {
        const char* hit = strstr(from, population);
        if (!hit) return false;
        const char* open = strchr(hit + nameLength, '{');
        if (!open) return false;
        // The brace has to stand exactly one character past the name, where the '=' goes.
        // Otherwise the search resumes behind the brace that was found.
        if (open == hit + nameLength + 1) {
            brace = open;
            break;
        }
        from = open + 1;
    }
    // Each of the next searches is bounded by the one before, so the comma and the equals sign
    // belong to this entry and not to a later INFO field.
    const char* close = strchr(brace + 1, '}');
    if (!close) return false;
    const char* comma = static_cast<const char*>(memchr(brace + 1, ',', size_t(close - brace - 1)));
    if (!comma) return false;
    const char* equals = static_cast<const char*>(memchr(brace + 1, '=', size_t(comma - brace - 1)));
    if (!equals) return false;
    const char first = brace[1], second = comma[1];
    // The text up to the comma only: the number must not run into the next entry.
    const std::string number(equals + 1, comma);
    const double f = strtod(number.c_str(), nullptr);
    // The rarer allele becomes minor: a first frequency of 0.8 makes the second allele minor at
    // 0.2, while 0.3 makes the first minor at 0.3. At exactly 0.5 the first allele is minor. A
    // value outside [0, 1] or NaN passes through here and is caught by loadSites().
    if (f > 0.5) {
        out.major = first;
        out.minor = second;
        out.minorFreq = 1 - f;
    } else {
        out.minor = first;
        out.major = second;
        out.minorFreq = f;
    }
    return true;
}

namespace {
// Field k of text split at sep, or false.
bool fieldAt(const char* text, char sep, int k, std::string& out) {
    // k counts from 0: in "GT:AD:DP" split at ':', field 1 is "AD" and field 3 gives false.
    // Adjacent separators give an empty field, which still counts as found.
    const char* p = text;
    for (int i = 0; i < k; i++) {
        p = strchr(p, sep);
        if (!p) return false;
        p++;
    }
    const char* e = strchr(p, sep);
    out.assign(p, e ? e : p + strlen(p));
    return true;
}
}  // namespace

// Finds the place of GT in FORMAT, then reads the same place in the sample's column: "GT:DP" with
// "1/1:30" is true. Genotypes such as 0/1, 1/2 or ./. are false, as is a FORMAT without GT.
bool isHomAltGenotype(const char* format, const char* samples, int sampleIndex) {
    int gt = -1;
    std::string key;
    for (int k = 0; fieldAt(format, ':', k, key); k++)
        if (key == "GT") {
            gt = k;
            break;
        }
    if (gt < 0) return false;
    std::string column, value;
    // A negative sample index reads the first column.
    if (!fieldAt(samples, '\t', std::max(sampleIndex, 0), column)) return false;
    if (!fieldAt(column.c_str(), ':', gt, value)) return false;
    return value == "1/1" || value == "1|1";
}

// Makes before[i] the number of events below s + i. With s = 100, e = 105 and events 101 and 103
// it holds 0, 0, 1, 1, 2, 2. The counts double as indexes: the events in [a, b) are
// positions[before(a)] up to, not including, positions[before(b)].
void SparseEvents::build(uint32_t s, uint32_t e, const std::vector<uint32_t>& list) {
    start = s;
    end = e;
    positions.clear();
    before.assign(size_t(e - s) + 1, 0);
    for (uint32_t p : list) {
        if (p < s || p > e) throw std::out_of_range("in SparseEvents::getEventCntBefore");
        // A position equal to the end is tolerated but dropped; its mark would fall one past the
        // end of before.
        if (p == e) continue;
        // The list must rise strictly. A duplicate would add a position but only one mark, and
        // counts would no longer match indexes into positions.
        if (!positions.empty() && p <= positions.back()) throw std::runtime_error("assertion fail");
        positions.push_back(p);
        before[size_t(p - s) + 1] = 1;
    }
    for (size_t k = 1; k < before.size(); k++) before[k] += before[k - 1];
}

// The end itself is a valid argument and returns the number of all events, so a half-open range
// can be queried by its two borders.
uint32_t SparseEvents::getEventCntBefore(uint32_t pos) const {
    if (pos < start || pos > end) throw std::out_of_range("in SparseEvents::getEventCntBefore");
    return before[pos - start];
}

// ---- likelihood terms -------------------------------------------------------

namespace {
// Tables of all U values together stay below this many doubles (8 MB); past
// it they are all dropped and remade as sites need them.
constexpr size_t kMaxTermDoubles = size_t(1) << 20;

// likelihood[l] += term[l] for every bin, two bins per vector: each bin's sum
// takes the same additions in the same order as one bin at a time.
void addTerms(double* likelihood, const double* term, int n) {
    // Loads and stores go through memcpy because the arrays, which may start at any bin, need not
    // be aligned to 16 bytes.
    typedef double Pair __attribute__((vector_size(16)));
    int l = 0;
    for (; l + 4 <= n; l += 4) {
        Pair a, b, x, y;
        memcpy(&a, likelihood + l, sizeof a);
        memcpy(&b, likelihood + l + 2, sizeof b);
        memcpy(&x, term + l, sizeof x);
        memcpy(&y, term + l + 2, sizeof y);
        a += x;
        b += y;
        memcpy(likelihood + l, &a, sizeof a);
        memcpy(likelihood + l + 2, &b, sizeof b);
    }
    // The last one to three bins, when n is not a multiple of 4.
    for (; l < n; l++) likelihood[l] += term[l];
}
}  // namespace

// Tables are keyed by the bit pattern of U, so only an identical frequency shares one. The latest
// table is remembered and returned before the size check; repeated calls with one U therefore
// cannot drop it, which likelihoods() needs for its offsets.
LikelihoodTerms::Table& LikelihoodTerms::tableOf(double U) {
    uint64_t bits;
    memcpy(&bits, &U, sizeof bits);
    if (last && bits == lastU) return *last;
    if (doubles > kMaxTermDoubles) {
        tables.clear();
        doubles = 0;
    }
    Table& table = tables[bits];
    // Two runs of kMaxQual + 1 slots, major-allele bases first and minor-allele bases second; -1
    // marks terms not yet computed.
    if (table.slot.empty()) table.slot.assign(2 * (kMaxQual + 1), -1);
    last = &table;
    lastU = bits;
    return table;
}

// Returns width log-probabilities, for bins lo to lo + width - 1, of seeing one base of the given
// allele class and quality. They are computed on first use and appended to the table, so the
// pointer holds only until a later call appends or drops tables.
const double* LikelihoodTerms::terms(double U, int minor, uint8_t q) {
    Table& table = tableOf(U);
    const int n = bins;
    // With 257 slots per class, a major base of quality 30 has key 30 and a minor one 287.
    const size_t key = size_t(minor ? 1 : 0) * (kMaxQual + 1) + q;
    if (table.slot[key] < 0) {
        // The slot keeps the ordinal of the run, not a pointer, because the vector moves when it
        // grows.
        table.slot[key] = int32_t(table.terms.size() / size_t(width));
        const double e = errorProbability()[q];
        for (int l = lo; l < lo + width; l++) {
            // Bin 0 stands for full contamination and bin n - 1 for none: with 1001 bins, bin 990
            // gives c = 0.01.
            const double c = n > 1 ? 1.0 - double(l) / double(n - 1) : 1.0;
            // The share 1 - c comes from the sample, homozygous for the minor allele; the share c
            // carries that allele with frequency U. A misread gives one particular wrong letter
            // with e / 3. For U = 0.2, c = 0.1 and e = 0.01 a minor base has 0.9 * 0.99 + 0.1 *
            // (0.2 * 0.99 + 0.8 * 0.01 / 3), about 0.911, and a major base about 0.082.
            table.terms.push_back(minor ? std::log((1 - c) * (1 - e) + c * (U * (1 - e) + (1 - U) * e / 3))
                                        : std::log((1 - c) * e / 3 + c * (U * e / 3 + (1 - U) * (1 - e))));
        }
        doubles += size_t(width);
    }
    return table.terms.data() + size_t(table.slot[key]) * size_t(width);
}

// Writes width values, one per bin of this object's range, to the caller's array. An empty base
// list gives zeros.
void LikelihoodTerms::likelihoods(double U, const std::vector<uint16_t>& bases, double* likelihood) {
    // Every base's table first (making one may move the others), then 16
    // bins at a time held in registers across all bases: each bin still
    // takes 0 + its bases' terms in list order.
    offsets.clear();
    for (uint16_t b : bases) {
        // A packed base has the allele class in the high byte and the quality in the low one: 286
        // is a minor base of quality 30.
        const double* t = terms(U, b >> 8, uint8_t(b & 0xff));
        // The offset is taken after terms() has returned, from the start of the vector as it then
        // is, so it stays right when a later base makes the vector move.
        offsets.push_back(size_t(t - last->terms.data()));
    }
    const double* base = offsets.empty() ? nullptr : last->terms.data();
    typedef double Pair __attribute__((vector_size(16)));
    const int n = width;
    int l = 0;
    for (; l + 16 <= n; l += 16) {
        // Eight pairs are 16 bins, the same run length by which sumSiteLikelihoods() splits the
        // grid; only a range that ends the grid can leave bins for the loop below.
        Pair a[8] = {};
        for (size_t offset : offsets) {
            const double* t = base + offset + l;
            for (int j = 0; j < 8; j++) {
                Pair x;
                memcpy(&x, t + 2 * j, sizeof x);
                a[j] += x;
            }
        }
        memcpy(likelihood + l, a, sizeof a);
    }
    for (; l < n; l++) {
        double x = 0.0;
        for (size_t offset : offsets) x += base[offset + size_t(l)];
        likelihood[l] = x;
    }
}

// ---- estimate ---------------------------------------------------------------

std::vector<double> sumSiteLikelihoods(const std::vector<ContaminationData*>& records, size_t first, int n,
                                       int threads) {
    std::vector<double> sum(size_t(n), 0.0);
    // Sites without their bins get them here. Threads split the bins (runs
    // of 16), not the sites: each goes through every site in order for its
    // own bins, with its own term tables, and nobody waits for anybody until
    // the end.
    const int blocks = (n + 15) / 16;
    // No more threads than blocks, and at least one. The clamp needs n of 1 or more, which the
    // constructor's bounds on the bin count give.
    const int used = std::clamp(threads, 1, blocks);
    auto work = [&](int t) {
        // With n = 1001 there are 63 blocks; four threads take bins 0-239, 240-495, 496-751 and
        // 752-1000. The ranges do not overlap, so the threads write to sum without a lock.
        const int lo = 16 * (blocks * t / used), hi = std::min(n, 16 * (blocks * (t + 1) / used));
        LikelihoodTerms terms(n, lo, hi);
        std::vector<double> site(size_t(hi - lo));
        for (size_t k = first; k < records.size(); k++) {
            const ContaminationData* r = records[k];
            // A record that brings its own likelihoods has all n bins, hence the shift by lo;
            // computed ones cover only this thread's range.
            if (r->likelihoods.empty()) {
                terms.likelihoods(r->minorFreq, r->bases, site.data());
                addTerms(sum.data() + lo, site.data(), hi - lo);
            } else {
                addTerms(sum.data() + lo, r->likelihoods.data() + lo, hi - lo);
            }
        }
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < used; t++) workers.emplace_back(work, t);
    // The calling thread does the first range itself, so a single thread starts no worker.
    work(0);
    for (std::thread& w : workers) w.join();
    return sum;
}

// Turns one group's records into a contamination level with a 95% interval. It reorders the
// caller's vector but frees nothing. With fewer matching and mismatching bases than minBaseCount,
// counted before trimming, the result stays unreported and finish() writes no row.
ContaminationEstimate estimateContamination(std::vector<ContaminationData*>& records,
                                            const ContaminationSettings& settings) {
    ContaminationEstimate estimate;
    const bool debug = settings.dbglevel & 2;
    int64_t total = 0;
    for (const ContaminationData* r : records) total += r->basesMatching + r->basesMismatching;
    if (total < settings.minBaseCount) return estimate;
    estimate.reported = true;
    if (debug) {
        fprintf(stderr, "site_results:\n");
        for (const ContaminationData* r : records)
            fprintf(stderr, "{site=%s:%d, basesMatching=%ld, basesMismatching=%ld, p=%1.13f}\n", r->contig,
                    int(r->pos + 1), long(r->basesMatching), long(r->basesMismatching), r->p);
    }
    // Sites most likely to have a majority of mismatching bases come first. Stability keeps ties
    // in their merged order, which fixes both which sites are trimmed and the order of the
    // floating-point additions.
    std::stable_sort(records.begin(), records.end(),
                     [](const ContaminationData* a, const ContaminationData* b) { return a->p > b->p; });
    // The trimming limit: a negative (or NaN) limit trims nothing, one past the list trims it all.
    const double trimLimit = std::floor(double(records.size()) * settings.trimFrac);
    // 250 sites at 0.01 give 2.5, so at most 2 are trimmed. The comparisons come before the cast
    // because converting a double that is NaN or out of range to size_t is undefined.
    const size_t maxTrim = !(trimLimit > 0) ? 0
                           : trimLimit >= double(records.size()) ? records.size()
                                                                 : size_t(trimLimit);
    size_t first = 0;
    // A site goes only while both limits hold: the count is below maxTrim and its p reaches the
    // threshold. As p falls along the list, the first site below the threshold ends the trimming.
    while (first < maxTrim && first < records.size() && records[first]->p >= settings.trimThresh) {
        const ContaminationData* r = records[first];
        if (debug)
            fprintf(stderr,
                    "Trimming ContaminationData{site=%s:%d, basesMatching=%ld, basesMismatching=%ld, "
                    "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                    r->contig, int(r->pos + 1), long(r->basesMatching), long(r->basesMismatching),
                    double(r->basesMismatching) / double(r->basesMatching + r->basesMismatching), r->p,
                    settings.trimThresh, r->p);
        first++;
    }
    const int n = settings.bins;
    if (debug)
        for (size_t k = first; k < records.size(); k++) {
            const ContaminationData* r = records[k];
            fprintf(stderr, "accumulate {site=%s:%d, basesMatching=%ld, basesMismatching=%ld, p=%1.13f}\n", r->contig,
                    int(r->pos + 1), long(r->basesMatching), long(r->basesMismatching), r->p);
        }
    const std::vector<double> sum = sumSiteLikelihoods(records, first, n, settings.threads);
    estimate.sites = int64_t(records.size() - first);
    // The first of equal maxima wins, that is the lower bin and so the higher contamination.
    const int d = int(std::max_element(sum.begin(), sum.end()) - sum.begin());
    // The sums are natural logarithms.
    std::vector<double> w(static_cast<size_t>(n));
    double wTotal = 0;
    // Subtracting the largest sum makes the best bin weigh exp(0) = 1. Sums over many bases are
    // far below zero, and their plain exponentials would all underflow to 0.
    for (int l = 0; l < n; l++) wTotal += w[size_t(l)] = std::exp(sum[size_t(l)] - sum[size_t(d)]);
    if (debug) fprintf(stderr, "total=%3.6f maxIndex=%d normalized bins:\n", wTotal, d);
    for (double& x : w) {
        x /= wTotal;
        if (debug) fprintf(stderr, "%3.6f\t", x);
    }
    if (debug) fputc('\n', stderr);
    // Grow towards the heavier neighbour (the lower index on a tie) until
    // the run holds 95% of the weight.
    int lo = d, hi = d;
    // Example: weights 0.1, 0.2, 0.4, 0.26, 0.04 start at bin 2 with 0.4, take bin 3 (0.66), bin 1
    // (0.86) and bin 0 (0.96), and stop with the run 0 to 3.
    double mass = w[size_t(d)];
    while (mass < 0.95) {
        const bool canLow = lo > 0, canHigh = hi < n - 1;
        if (!canLow && !canHigh) throw std::runtime_error("error in compute contanmination error bar");
        if (canLow && (!canHigh || w[size_t(lo - 1)] >= w[size_t(hi + 1)]))
            mass += w[size_t(--lo)];
        else
            mass += w[size_t(++hi)];
    }
    // Inverse of the grid: with 1001 bins, bin 985 is 1.5 percent.
    auto percent = [n](int l) { return n > 1 ? 100.0 * (1.0 - double(l) / double(n - 1)) : 100.0; };
    estimate.contamination = percent(d);
    // Percentages fall as bins rise, so the upper end of the run is the lower confidence limit.
    estimate.low = percent(hi);
    estimate.high = percent(lo);
    return estimate;
}

// ---- algo -------------------------------------------------------------------

namespace {
// The constructor compares these names as strings and its chain has no final else: an option added
// here alone would be accepted and have no effect. The entry with the null name ends the table.
const OptionSpec kContaminationOptions[] = {
    {"type", 1, 0, "estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_bq", 1, 0, "min base qual (default: 20)"},
    {"min_mapq", 1, 0, "min mapping qual (default: 20)"},
    {"trim_frac", 1, 0, "most fraction of sites should be trimmed (default: 0.01)"},
    {"beta_thresh", 1, 0, nullptr},
    {"trim_thresh", 1, 0, "threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"precision", 1, 0, "estimation precision on percent (default: 0.1)"},
    {"min_basecount", 1, 0, "minimal base count in a lane/sample (default: 500)"},
    {"trim_interval", 1, 0, nullptr},
    {"min_depth", 1, 0, nullptr},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    {"pop_vcf", 1, 0, "population vcf"},
    {"genotype_vcf", 1, 0, "genotype vcf for input samples"},
    {"base_report", 1, 0, "base report file name"},
    {nullptr, 0, 0, nullptr},
};
// These 15 columns must stay in step with the row built in accumulateSiteLikelihood(), which
// leaves rs_id empty and prints the minor allele twice as geli_gt.
const char kBaseReportHeader[] =
    "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\tmajor_allele_counts\t"
    "minor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";
}  // namespace

// Parses and checks the options, records the files involved and fixes the groups to report. In
// help mode it returns before any of that, so the object has no groups and init() stops early too.
ContaminationAssessment::ContaminationAssessment(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionTable table;
    table.addTable(kContaminationOptions);
    if (helpMode()) {
        printAlgoHelp("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.txt\n\n",
                      name.c_str(), &table);
        return;
    }
    // optind is a getopt global that keeps its value from an earlier parse, so it is set back
    // before this one.
    optind = 1;
    int c, longIndex = 0;
    while ((c = table.parse(argc, argv, &longIndex)) != -1) {
        if (c != 0) throw std::invalid_argument(name + ": unknown option ");
        const std::string option = table.specs[size_t(longIndex)].name;
        if (option == "type") {
            const std::string v = optarg;
            if (v == "META") type = kMeta;
            else if (v == "SAMPLE") type = kSample;
            else if (v == "READGROUP") type = kReadGroup;
            else throw std::invalid_argument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + v);
        } else if (option == "min_bq") {
            minBq = table.number<int>(name);
        } else if (option == "min_mapq") {
            minMapq = table.number<int>(name);
        } else if (option == "trim_frac") {
            settings.trimFrac = table.number<double>(name);
        } else if (option == "beta_thresh" || option == "trim_thresh") {
            // Both spellings set the same threshold; the later one on the command line wins.
            settings.trimThresh = table.number<double>(name);
        } else if (option == "precision") {
            precision = table.number<double>(name);
        } else if (option == "min_basecount") {
            settings.minBaseCount = table.number<int64_t>(name);
        } else if (option == "min_depth") {
            minDepth = table.number<int64_t>(name);
        } else if (option == "trim_interval" || option == "min_genotype_depth") {
            table.number<int>(name);  // accepted, not used
        } else if (option == "min_genotype_ratio" || option == "min_ug_likelihood") {
            table.number<double>(name);
        } else if (option == "pop_vcf") {
            popVcf = optarg;
        } else if (option == "genotype_vcf") {
            genotypeVcf = optarg;
        } else if (option == "base_report") {
            baseReport = optarg;
        }
    }
    if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    // The reference is tested first so that one message can name both inputs when the reads are
    // absent as well. The VCF checks below use context->reference and depend on these tests.
    const bool haveReads = context && context->reads;
    if (!context || !context->reference)
        throw std::invalid_argument(name + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name + ": missing bam input");
    if (outputPath.empty()) throw std::invalid_argument(name + ": must provide valid output file name");
    if (popVcf.empty()) throw std::invalid_argument(name + ": must provide population vcf name");
    if (genotypeVcf.empty()) throw std::invalid_argument(name + ": must provide genotype vcf name");
    checkResourceVcf("--pop_vcf", popVcf, context->reference);
    checkResourceVcf("--genotype_vcf", genotypeVcf, context->reference);
    // A grid needs a positive step.
    if (!(precision > 0)) throw std::invalid_argument(name + ": precision must be positive");
    // The step is rounded so that the grid hits both 0 and 100 percent: 0.1 gives 1001 bins, and
    // 0.3 gives 335 bins that are about 0.299 percent apart.
    settings.bins = int(std::ceil(100.0 / precision)) + 1;
    if (settings.bins < 2 || settings.bins > 10000001)
        throw std::invalid_argument(name + ": precision out of range");

    recordOutput(outputPath);
    recordOutput(baseReport, "--base_report output");
    recordPartBase(baseReport, "--base_report output");
    for (auto [path, use] : {std::pair{popVcf, "--pop_vcf input"}, std::pair{genotypeVcf, "--genotype_vcf input"}}) {
        recordInput(path, use);
        for (const char* suffix : {".tbi", ".idx"})
            if (fileExists(path + suffix)) recordInput(path + suffix, std::string(use) + " index");
    }

    const MergedBamHeader& header = context->reads->header;
    // A single group takes every read; groupOf() answers 0 for it without using the table below.
    if (type == kMeta) groupNames = {"META"};
    if (type == kSample)
        for (const char* sample : header.samples) groupNames.push_back(sample);
    // Maps a read group's index to its output group; -1 means that its reads count for none.
    groupOfReadGroup.assign(header.readGroups.size(), -1);
    std::map<std::string, int> byId;
    for (const ReadGroup& rg : header.readGroups) {
        int g = -1;
        if (type == kSample) {
            // Sample groups were added in the order of header.samples, so the sample index is also
            // the group index.
            g = rg.sampleIndex;
        } else if (type == kReadGroup && rg.id) {
            // Read groups that share an ID fall into one output group; a new name is added only at
            // its first appearance.
            auto [it, added] = byId.emplace(rg.id, int(groupNames.size()));
            if (added) groupNames.push_back(rg.id);
            g = it->second;
        }
        // A negative index turns into a huge size_t and is left out by the same comparison.
        if (size_t(rg.index) < groupOfReadGroup.size()) groupOfReadGroup[size_t(rg.index)] = g;
    }
}

// Closes what is still open when the run ends early, for example when finish() throws.
ContaminationAssessment::~ContaminationAssessment() {
    if (output) fclose(output);
    if (report) fclose(report);
}

// Opens the result and, if asked for, the base report; a null report is how the other methods know
// there is none. The report's header goes out here, before merge() appends the shards' rows.
void ContaminationAssessment::openOutputs() {
    auto open = [this](const std::string& path) {
        FILE* f = fopen(path.c_str(), "w");
        if (!f) throw std::invalid_argument(name + ": cannot open file " + path + ", " + strerror(errno));
        return f;
    };
    output = open(outputPath);
    if (!baseReport.empty()) {
        report = open(baseReport);
        fputs(kBaseReportHeader, report);
    }
}

void ContaminationAssessment::init() {
    Algo::init();
    if (helpMode()) return;
    // Bit 0 of the level prints pileups and likelihoods per site, bit 1 the estimate's inputs and
    // results. A value that does not parse leaves the level unchanged.
    if (const char* level = getenv("dbglevel")) {
        int v = 0;
        if (parseNumber(level, v)) settings.dbglevel = v;
    }
    // The engines copy these two caches, and checkGenotypeColumn() reads the header through the
    // second, so both are made first.
    population.reset(new VCFCache(popVcf.c_str()));
    genotypes.reset(new VCFCache(genotypeVcf.c_str()));
    checkGenotypeColumn();
    // Builds the table now, before any worker needs it.
    errorProbability();
    settings.threads = context ? std::max(1, context->threadCount) : 1;
    // merge() adds only to groups that exist here, so the list must have its full size before the
    // first shard arrives.
    accumulated.groups.assign(groupNames.size(), {});
}

// A genotype VCF without samples is an error. One whose first column names none of the reads'
// samples only draws a warning, and the run goes on.
void ContaminationAssessment::checkGenotypeColumn() {
    VcfHeader header;
    genotypes->readHeader(header);
    if (header.samples.empty())
        throw std::runtime_error(name + ": genotype VCF " + genotypeVcf + " has no sample column");
    // The first column is the one read, whoever it is; another individual's
    // genotypes make the reads look contaminated.
    const std::string& column = header.samples[0];
    std::string samples;
    for (const char* sample : context->reads->header.samples) {
        if (column == sample) return;
        samples += (samples.empty() ? "" : ", ") + std::string(sample);
    }
    fprintf(stderr, "Warning: %s: genotype VCF column %s is not a sample of the reads (%s); its genotypes are used\n",
            name.c_str(), column.c_str(), samples.c_str());
}

Algo::Engine* ContaminationAssessment::createEngine(DriverContext* threadContext) {
    return new Engine(this, threadContext);
}

// Takes ownership of the shard's result, which is freed even when a copy fails. Report rows and
// records are appended in the order of the calls.
void ContaminationAssessment::merge(const Shard*, Algo::Result* r) {
    std::unique_ptr<Result> shardResult(static_cast<Result*>(r));
    if (report && !shardResult->partPath.empty()) {
        FILE* in = fopen(shardResult->partPath.c_str(), "r");
        if (!in) {
            perror(shardResult->partPath.c_str());
            throw std::runtime_error(name + ": failed to open temp file");
        }
        fseeko(in, 0, SEEK_END);
        const off_t size = ftello(in);
        const int rc = copyFileRange(report, in, 0, size);
        // errno is saved first because fclose() may change it.
        const int err = errno;
        fclose(in);
        // The return code -3 blames the report being written; other failures name the part file.
        if (rc != 0)
            throw std::runtime_error(name + ": failed to write file " +
                                     (rc == -3 ? baseReport : shardResult->partPath) + ", " + strerror(err));
        // Reached only after a complete copy, so a part that failed to copy stays on disk.
        remove(shardResult->partPath.c_str());
    }
    accumulated.populationRecords += shardResult->populationRecords;
    accumulated.populationFrequencies += shardResult->populationFrequencies;
    for (size_t g = 0; g < accumulated.groups.size() && g < shardResult->groups.size(); g++) {
        auto& to = accumulated.groups[g];
        auto& from = shardResult->groups[g];
        to.insert(to.end(), from.begin(), from.end());
        // The accumulated list now owns these records. Without the clear, the shard result's
        // destructor would delete them as well.
        from.clear();
    }
}

void ContaminationAssessment::finish() {
    Algo::finish();
    if (!output) return;
    // Without the frequencies no site is informative: a table of its header
    // alone would read as a run that found nothing.
    if (accumulated.populationRecords > 0 && accumulated.populationFrequencies == 0)
        throw std::runtime_error(name + ": population VCF " + popVcf + " has no " + kPopulation +
                                 "= frequencies (INFO " + kPopulation + "={A=f,B=g}) at the sites of the reads");
    fputs("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
          "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
          output);
    for (size_t g = 0; g < accumulated.groups.size(); g++) {
        auto& records = accumulated.groups[g];
        const ContaminationEstimate e = estimateContamination(records, settings);
        // The estimate needs the records until now. They are deleted by hand, and the list is
        // cleared so that the result's destructor does not delete them again.
        for (ContaminationData* r : records) delete r;
        records.clear();
        if (!e.reported) continue;
        // The bounds are already percentages, and the width is simply their difference. The site
        // count is the one after trimming.
        const std::string row =
            stringPrintf("%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%ld\n", groupNames[g].c_str(), kPopulation, "n/a",
                         e.contamination, e.high - e.low, e.low, e.high, long(e.sites));
        fputs(row.c_str(), output);
        if (settings.dbglevel & 2) fputs(row.c_str(), stderr);
    }
    closeWrittenFile(output, outputPath, name);
    if (report) closeWrittenFile(report, baseReport, name);
}

// Deletes the records still listed here; merge() and finish() empty the lists they have taken over
// or freed.
ContaminationAssessment::Result::~Result() {
    for (auto& list : groups)
        for (ContaminationData* r : list) delete r;
}

// An estimate: a flat 1024 bytes plus each record and the used size of its vectors, not their
// reserved capacity.
int64_t ContaminationAssessment::Result::memoryUsage() {
    int64_t bytes = 1024;
    for (const auto& list : groups)
        for (const ContaminationData* r : list)
            bytes += int64_t(sizeof *r + r->likelihoods.size() * sizeof(double) + r->bases.size() * sizeof(uint16_t));
    return bytes;
}

// ---- engine -----------------------------------------------------------------

ContaminationAssessment::Engine::Engine(ContaminationAssessment* algoOwner, DriverContext* threadContext)
    : Algo::Engine(algoOwner, threadContext), owner(algoOwner) {
    // Each engine has its own copies because setContig() and load() are called on them for its own
    // shard.
    population.reset(new VCFCache(*owner->population));
    genotypes.reset(new VCFCache(*owner->genotypes));
}

ContaminationAssessment::Engine::~Engine() {
    if (part) fclose(part);
}

// Sets up one shard: both VCF caches go to its contig, and a fresh result gets one list per group.
// With a base report the shard writes to a part file of its own, so workers never share a stream.
void ContaminationAssessment::Engine::beginShard() {
    Algo::Engine::beginShard();
    population->setContig(context->shard.contig);
    genotypes->setContig(context->shard.contig);
    result.reset(new Result);
    result->groups.assign(owner->groupNames.size(), {});
    if (!owner->baseReport.empty()) {
        result->partPath = shardName(owner->baseReport);
        part = fopen(result->partPath.c_str(), "w");
        if (!part)
            throw std::runtime_error(owner->name + ": cannot open file " + result->partPath + ", " + strerror(errno));
    }
}

// Hands the result to the caller, whose merge() frees it. The part is closed first because merge()
// reopens it by its path and needs all rows on disk. A shard without a result yields an empty one
// with the usual number of groups.
ContaminationAssessment::Result* ContaminationAssessment::Engine::finishShard() {
    if (part) closeWrittenFile(part, result->partPath, owner->name);
    if (!result) {
        result.reset(new Result);
        result->groups.assign(owner->groupNames.size(), {});
    }
    return result.release();
}

void ContaminationAssessment::Engine::writePart(const std::string& line) {
    if (part) fputs(line.c_str(), part);
    if (owner->settings.dbglevel & 1) fputs(line.c_str(), stderr);
}

// Returns -1 for a read without a read group or with an unmapped one. That equals no group index,
// so such reads count only under META.
int ContaminationAssessment::Engine::groupOf(const Read* read) const {
    if (owner->type == kMeta) return 0;
    if (!read->readGroup) return -1;
    const size_t index = size_t(read->readGroup->index);
    return index < owner->groupOfReadGroup.size() ? owner->groupOfReadGroup[index] : -1;
}

// Marks the window's sites. The population pass must run first: it sets bit 0 and the frequencies,
// and the genotype pass sets bit 1 only where bit 0 stands. When records repeat a position, the
// later usable one overwrites the earlier.
void ContaminationAssessment::Engine::loadSites(VCFCache& reader, uint32_t windowBegin, uint32_t windowEnd,
                                                bool genotypeSites) {
    reader.load(windowBegin, windowEnd);
    lines.clear();
    reader.fetch(windowBegin, windowEnd, lines);
    for (const VcfLine* line : lines) {
        // Only records that start inside the window are taken. This keeps the subtraction below in
        // range and counts a site in one window only.
        if (line->start < windowBegin || line->start >= windowEnd) continue;
        // Single-letter alleles only; an ALT list such as "A,C" has three characters and is
        // dropped along with the indels.
        if (strlen(line->ref()) != 1 || strlen(line->alt()) != 1) continue;
        const size_t i = line->start - windowBegin;
        if (!genotypeSites) {
            ++result->populationRecords;
            if (!parsePopulationFreq(line->info(), kPopulation, siteInfo[i].freq)) continue;
            ++result->populationFrequencies;
            // A frequency outside [0, 1] (or NaN) gives a minor-allele
            // frequency outside [0, 0.5]; such sites would pull the estimate
            // to 100%.
            const double u = siteInfo[i].freq.minorFreq;
            if (!(u >= 0 && u <= 0.5))
                throw std::runtime_error(owner->name + ": invalid " + kPopulation + " frequency in " + owner->popVcf +
                                         " at " + line->chrom() + ":" + std::to_string(uint64_t(line->start) + 1));
            siteFlags[i] |= 1;
        } else if ((siteFlags[i] & 1) && isHomAltGenotype(line->format(), line->samples(), 0)) {
            siteFlags[i] |= 2;
            // Kept because the genotype's alternate can differ from the population's minor allele;
            // accumulateSiteLikelihood() compares them.
            siteInfo[i].genotypeAlt = line->alt()[0];
        }
    }
}

// Handles one window from reads to records. The order matters: sites are marked first, then turned
// into an event index, then filled with bases, and last turned into records.
void ContaminationAssessment::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    PHASE_TIMER_SCOPE(exec, "Engine_exec");
    // Set ahead of the early returns, so a window without reads or sites moves it as well.
    begin = windowEnd;
    if (windowEnd <= windowBegin) return;
    reads.clear();
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        context->reads->getReads(windowBegin, windowEnd, kReadMask, reads);
    }
    if (reads.empty()) return;
    const size_t width = windowEnd - windowBegin;
    siteFlags.assign(width, 0);
    siteInfo.assign(width, SiteInfo());
    {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        refText.assign(width, 'N');
        const char* contig = context->shard.contig;
        // A failed read of the reference must fail the run, not leave its
        // sites without a reference base.
        if (context->reference->fetch(contig, windowBegin, windowEnd, refText.data()) < 0)
            throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
        for (size_t i = 0; i < width; i++) siteInfo[i].ref = refText[i];
    }
    loadSites(*population, windowBegin, windowEnd, false);
    loadSites(*genotypes, windowBegin, windowEnd, true);
    informative.clear();
    // Scanning by offset gives strictly rising positions, which SparseEvents::build() demands.
    for (size_t i = 0; i < width; i++)
        if (siteFlags[i] & 2) informative.push_back(windowBegin + uint32_t(i));
    events.build(windowBegin, windowEnd, informative);
    if (informative.empty()) return;
    // Slot k belongs to events.positions[k]. The list of slots only grows, and a cleared slot
    // keeps its memory for the next window. Slots past the current number of sites may hold old
    // entries and are not read.
    if (siteBases.size() < informative.size()) siteBases.resize(informative.size());
    for (size_t k = 0; k < informative.size(); k++) {
        siteBases[k].clear();
        if (siteBases[k].capacity() < 1000) siteBases[k].reserve(1000);
    }
    PHASE_TIMER_SCOPE(calc, "calcReadEst");
    collectSiteBases(windowBegin, windowEnd, reads);
    accumulateSiteLikelihood(windowBegin);
    // The gathered bases point into these reads, so the list must live until the records are made.
    reads.clear();
}

// Puts each base that a read aligns to an informative site into that site's slot. The event index
// makes this cheap: two lookups tell whether a read or a block covers any site and which ones.
void ContaminationAssessment::Engine::collectSiteBases(uint32_t windowBegin, uint32_t windowEnd,
                                                       const std::list<Read*>& list) {
    const int minBq = owner->minBq, minMapq = owner->minMapq;
    for (const Read* read : list) {
        const uint32_t s = std::max<uint32_t>(uint32_t(read->pos), windowBegin);
        const uint32_t e = std::min<uint32_t>(uint32_t(read->end), windowEnd);
        if (s >= e || events.getEventCntBefore(s) == events.getEventCntBefore(e)) continue;
        Read::BlockIter it;
        read->beginBlocks(it, s, e, Read::kBlockAligned | Read::kBlockDeletion);
        // Bases past the mate's start in a pair shorter than its reads are
        // adapter read-through.
        const int64_t t = read->isize;
        const uint16_t flag = read->flag;
        // Both mates must be mapped and on opposite strands. The limit compares the signed size,
        // so every negative one passes, whatever its magnitude.
        if (t != 0 && t <= 100 && (flag & 0x1) && !(flag & 0xC) && bool(flag & 0x20) != bool(flag & 0x10)) {
            // A forward read loses its far end: at position 1000 with size 60, winEnd drops to at
            // most 1061. Comparing in 64 bits keeps the sums from wrapping.
            if (!(flag & 0x10)) {
                if (int64_t(read->pos) <= int64_t(read->matePos) + t)
                    it.winEnd = uint32_t(std::min<int64_t>(it.winEnd, int64_t(read->pos) + std::llabs(t) + 1));
            } else if (int64_t(read->end) > int64_t(read->matePos) + 1) {
                // A reverse read loses what lies before its mate's start. A read that starts after
                // its mate is not changed by the max.
                it.winBeg = uint32_t(std::max<int64_t>(it.winBeg, read->matePos));
            }
        }
        // The trimming can leave nothing of the window.
        if (it.winBeg >= it.winEnd) continue;
        const char* seq = nullptr;
        const uint8_t* quals = nullptr;
        while (read->nextBlock(it)) {
            // After nextBlock() the block covers the reference from blockRefBeg up to refPos.
            // Deletions hold no read bases, so they are passed over.
            if (it.kind != Read::kBlockAligned || it.refPos <= it.blockRefBeg) continue;
            const uint32_t from = events.getEventCntBefore(it.blockRefBeg), to = events.getEventCntBefore(it.refPos);
            if (from == to) continue;
            // Bases and qualities are requested once per read, at its first block that covers a
            // site.
            if (!seq) {
                seq = read->sequence();
                quals = read->qualities();
            }
            for (uint32_t k = from; k < to; k++) {
                const uint32_t g = events.positions[k];
                // Inside an aligned block read and reference advance together: a block at
                // reference 1000 and read base 5 has site 1012 at read base 17.
                const uint32_t offset = it.blockReadBeg + (g - it.blockRefBeg);
                // A read stored without bases ("*") keeps its CIGAR: no base
                // past its last.
                if (int64_t(offset) >= read->seqLen) break;
                const uint8_t q = quals[offset];
                // Bases below the limits are stored with bit 0 clear instead of being dropped, so
                // the debug pileup can still show them.
                const uint8_t pass = q >= minBq && read->mapq >= minMapq ? 1 : 0;
                siteBases[k].push_back({read, uint8_t(baseCode(seq[offset])), q, pass});
            }
        }
    }
}

// Prints the bases that have all the required flag bits; 0 prints every one. Sorting the lines
// makes the text independent of read order. The base appears as its character code, 65 for A.
void ContaminationAssessment::Engine::dumpPileup(FILE* out, const std::vector<SiteBase>& list,
                                                 uint8_t required) const {
    std::vector<std::string> text;
    for (const SiteBase& b : list)
        if ((b.flags & required) == required)
            text.push_back(stringPrintf("%s %d %d %d", b.read->name, int(b.read->mapq), int("ACGTN"[b.code]),
                                        int(b.qual)));
    std::sort(text.begin(), text.end());
    for (const std::string& line : text) fprintf(out, "%s\n", line.c_str());
    fprintf(out, "Total cnt = %d\n", int(text.size()));
}

// Makes one record per informative site and group from the gathered bases. The groups share a
// site's list and pick their own bases from it by a flag.
void ContaminationAssessment::Engine::accumulateSiteLikelihood(uint32_t windowBegin) {
    const int n = owner->settings.bins;
    const bool debug = owner->settings.dbglevel & 1;
    const std::vector<double>& epsilon = errorProbability();
    // The records outlive this worker: the estimate names their sites after
    // every worker has closed its reads, whose header the worker's contig
    // name lives in. The shard's contig name lives as long as the run.
    const char* contig = context->shard.contig;
    for (size_t k = 0; k < events.positions.size(); k++) {
        std::vector<SiteBase>& list = siteBases[k];
        if (list.empty()) continue;
        const uint32_t pos = events.positions[k];
        const SiteInfo& site = siteInfo[pos - windowBegin];
        const PopulationFreq& freq = site.freq;
        const double U = freq.minorFreq;
        if (debug) {
            fprintf(stderr, "Locus: %d\n", int(pos + 1));
            fprintf(stderr, "org pileup:\n");
            dumpPileup(stderr, list, 0);
        }
        for (size_t g = 0; g < owner->groupNames.size(); g++) {
            int64_t counts[5] = {};
            int64_t depth = 0;
            for (SiteBase& b : list) {
                // Bit 1 marks the bases of the group at hand. It is cleared for each group, or the
                // bases of the previous one would count again.
                b.flags &= uint8_t(~2);
                if (b.code > 3 || !(b.flags & 1)) continue;
                if (owner->type != kMeta && groupOf(b.read) != int(g)) continue;
                b.flags |= 2;
                counts[b.code]++;
                depth++;
            }
            if (debug) {
                fprintf(stderr, "Category: %s\n", owner->groupNames[g].c_str());
                fprintf(stderr, "filtered pileup:\n");
                dumpPileup(stderr, list, 2);
            }
            // Depth includes bases that are neither of the two alleles; these are left out of the
            // record further down.
            if (depth < owner->minDepth) continue;
            // An allele letter outside A, C, G and T reads slot 4, which stays 0 because such
            // bases are skipped above.
            const int64_t majorCount = counts[baseCode(freq.major)], minorCount = counts[baseCode(freq.minor)];
            // The sample has to be homozygous for the minor allele. Only then does a major-allele
            // base speak for contamination or a sequencing error.
            if (site.genotypeAlt != freq.minor) continue;
            if (part || debug) {
                std::string line = stringPrintf("%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%ld\t%ld",
                                                owner->groupNames[g].c_str(), contig, int(pos + 1), site.ref,
                                                freq.major, freq.minor, freq.minor, freq.minor, U, long(majorCount),
                                                long(minorCount));
                for (int b = 0; b < 4; b++) appendPrintf(line, "\t%ld", long(counts[b]));
                line += '\n';
                writePart(line);
            }
            // The likelihoods member is not filled, so sumSiteLikelihoods() computes the bins from
            // the packed bases. At 1001 bins this avoids about 8 KB per site.
            auto* record = new ContaminationData;
            record->contig = contig;
            record->pos = pos;
            record->minorFreq = U;
            // Matching means agreeing with the sample's own genotype, which here is the minor
            // allele.
            record->basesMatching = minorCount;
            record->basesMismatching = majorCount;
            record->bases.reserve(size_t(minorCount + majorCount));
            for (const SiteBase& b : list) {
                if (!(b.flags & 2)) continue;
                const char letter = "ACGT"[b.code];
                int minor;
                if (letter == freq.minor) minor = 1;
                else if (letter == freq.major) minor = 0;
                else continue;
                const double e = epsilon[b.qual];
                record->populationFit += double(n) * std::log(minor ? e : U + e);
                record->bases.push_back(uint16_t(minor << 8 | b.qual));
            }
            // The probability that the true mismatch fraction exceeds one half, under a uniform
            // prior. Three mismatches and no match give 0.9375; no mismatch and one match give
            // 0.25. Adding 1 keeps both parameters positive when a count is 0.
            record->p = 1 - boost::math::ibeta(double(record->basesMismatching + 1), double(record->basesMatching + 1), 0.5);
            if (debug) {
                fprintf(stderr, "pop fit: %1.4f\n", record->populationFit);
                if (!terms) terms.reset(new LikelihoodTerms(n));
                likelihood.resize(size_t(n));
                terms->likelihoods(U, record->bases, likelihood.data());
                for (int l = 0; l < n; l++) fprintf(stderr, "%1.4f,", likelihood[l]);
                fputc('\n', stderr);
            }
            // From here the result owns the record.
            result->groups[g].push_back(record);
        }
    }
}

REGISTER_ALGO(ContaminationAssessment);
