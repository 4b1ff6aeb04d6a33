// The Haplotyper algo: options, the settings its construction derives (emit
// mode, annotations, phasing, pair-HMM, ALT limit, pileup table, debug
// loci), the merge of partial outputs, and engine creation.
#include "algo/vcall/haplotyper.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/pairhmm.h"
#include "driver/logspacemath.h"
#include "driver/intervallist.h"
#include "driver/optiontable.h"
#include "driver/sysutil.h"
#include "readdata/bamheader.h"
#include "readdata/readcache.h"

namespace {

// Turns the command line into settings that are in place before an engine is created. The
// constructor reads options through this table and the feature-graph one, then takes one of three
// paths: print help, merge partial outputs, or check the inputs and prepare for calling. On the
// calling path the order matters: emit mode decides whether phasing can stay on, and ploidy must
// be known before the ALT limit and the pileup rows are derived from it. A bad value ends
// construction with std::invalid_argument.
const OptionSpec kHaplotyperOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"kmer_sizes", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing (diploid only): 0 or 1\n(default: 1 in gvcf mode, 0 otherwise)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kHaplotyperUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// The debug loci of "dbgloc": their texts (which the intervals point into)
// and the level. Written while the algos are built, before any worker.
struct DebugLoci {
    // Separate heap arrays, because their addresses stay put when this vector grows; short
    // std::string objects could move their characters and leave an interval's contig pointer
    // dangling.
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<Interval> loci;
    int level = 0;
};
DebugLoci debugLoci;

// One C-notation integer (decimal, 0x hexadecimal, leading-zero octal),
// optionally negative, filling the whole of [p, end).
bool parseCInteger(const char* p, const char* end, int& value) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p >= end) return false;
    int base = 10;
    // "0x1A" is read in base 16 and "012" in base 8, giving 10. A lone "0" has no second character
    // and stays decimal.
    if (*p == '0' && end - p > 1) {
        if (p[1] == 'x' || p[1] == 'X') {
            base = 16;
            p += 2;
            if (p >= end) return false;
        } else {
            base = 8;
            ++p;
        }
    }
    int64_t v = 0;
    for (; p < end; ++p) {
        int d;
        const char c = *p;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Rejects digits the base does not have, such as the 8 in "08" or the a in "1a".
        if (d >= base) return false;
        v = v * base + d;
        // Checked after each digit so that v cannot overflow 64 bits, however long the text. The
        // limit is one above INT32_MAX to let the digits of -2147483648 through; the range test
        // after the loop turns down the positive 2147483648.
        if (v > int64_t(INT32_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = int(v);
    return true;
}

}  // namespace

// The value is a comma-separated list of loci with an optional "#level" at the end: "A,B#3" gives
// the loci A and B at level 3, and without "#" the level is 1. When the variable is unset, the
// earlier state stays as it was.
void parseDebugLoci() {
    const char* value = getenv("dbgloc");
    if (!value) return;
    debugLoci.level = 1;
    // Construction of another caller in the same process reads the variable again, so the lists
    // start empty to avoid duplicates.
    debugLoci.loci.clear();
    debugLoci.texts.clear();
    std::string text(value);
    size_t hash = text.find('#');
    if (hash != std::string::npos) {
        debugLoci.level = atoi(text.c_str() + hash + 1);
        text.resize(hash);
    }
    for (const std::string& piece : splitAll(text, ',')) {
        if (!piece.empty()) {
            std::unique_ptr<char[]> owned(new char[piece.size() + 1]);
            memcpy(owned.get(), piece.c_str(), piece.size() + 1);
            Interval locus;
            // A piece that does not parse is dropped silently, along with its text. For one that
            // does, moving the owner into texts leaves the characters where the locus points.
            if (parseLocus(locus, owned.get())) {
                debugLoci.loci.push_back(locus);
                debugLoci.texts.push_back(std::move(owned));
            }
        }
    }
}

// The first matching locus decides, and as there is one level for all loci, their order does not
// change the result. A "*" locus matches any interval, even one without a contig.
int dbglocFlags(const Interval& interval) {
    for (const Interval& locus : debugLoci.loci) {
        if (!strcmp(locus.contig, "*")) return debugLoci.level;
        // Both ranges are half-open, so touching is not overlapping: a locus [100, 200) does not
        // meet an interval [200, 300), since 200 < 200 is false.
        if (interval.contig && !strcmp(locus.contig, interval.contig) && locus.begin < interval.end &&
            interval.begin < locus.end)
            return debugLoci.level;
    }
    return 0;
}

std::mutex& haplotyperDebugMutex() {
    // A function-local static is built on first use, and the language makes that initialization
    // safe when several threads arrive at once.
    static std::mutex m;
    return m;
}

int readSample(const Read& read) { return read.readGroup ? read.readGroup->sampleIndex : -1; }

bool isNonRefAllele(const Allele& a) {
    // The lengths are compared first, so memcmp does not read past the end of a shorter allele.
    return a.length == nonRefAllele.length && memcmp(a.bases, nonRefAllele.bases, size_t(a.length)) == 0;
}

REGISTER_ALGO(Haplotyper);

// A leading "+" appends to the current list, otherwise the list is replaced: with the default
// 10,25, "+35" gives 10,25,35 and "35" gives 35 alone. A trailing comma is accepted, but an empty
// item as in "10,,25" is not. Sizes are stored as they are read, so on failure the list may
// already have changed and must not be used.
bool Haplotyper::parseKmerSizes(const char* text, std::vector<int>& sizes) {
    const char* p = text;
    if (*p == '+')
        ++p;
    else
        sizes.clear();
    const char* end = p + strlen(p);
    while (p < end) {
        const char* comma = strchr(p, ',');
        const char* stop = comma ? comma : end;
        int v = 0;
        if (!parseCInteger(p, stop, v)) return false;
        sizes.push_back(v);
        if (!comma) break;
        p = comma + 1;
    }
    return true;
}

// Each item needs an "=" with something after it. When a name comes twice the last value wins, and
// an empty text succeeds without adding entries. Items before a malformed one are already in the
// map when this returns false.
bool Haplotyper::parsePhmmParam(const char* text, std::map<std::string, double>& params) {
    std::string list(text);
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        // The last item runs to the end of the text; at then becomes size + 1, which ends the
        // loop.
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(at, comma - at);
        at = comma + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq + 1 >= item.size()) return false;
        double v = 0;
        if (!parseNumber(item.c_str() + eq + 1, v)) return false;
        params[item.substr(0, eq)] = v;
    }
    return true;
}

// With A ALTs there are C(P + A, A) genotypes, and the loop raises A until that count passes
// 1,000,000. For ploidy 2, 1412 ALTs give 998,991 genotypes and 1413 give 1,000,405, so the result
// is 1412. The search starts at A = 2, so the result is at least 1 for any ploidy.
int Haplotyper::derivedMaxAltAlleles(int ploidy) {
    const uint64_t P = uint64_t(ploidy);
    uint64_t count = P + 1;  // C(P + 1, 1)
    for (uint64_t A = 2;; ++A) {
        // Steps from C(P + A - 1, A - 1) to C(P + A, A). Multiplying before dividing keeps the
        // division exact. Even for the largest int ploidy the first product is about 2^62 and
        // fits.
        count = count * (P + A) / A;
        if (count > 1000000) return int(A - 1);
    }
}

// Entry k of a row is the log10 likelihood of one observation when k of the ploidy's copies carry
// the ALT: log10(((ploidy - k)(1 - e) + k * eAlt) / ploidy), with the sum taken approximately in
// log space.
void Haplotyper::buildPileupTable(int P) {
    const int V = std::max(P, 2) + 1;
    // Sized once for all rows, since pileupRows points into it and a later reallocation would
    // invalidate those pointers. Ploidy 1 needs 768 more values: 256 activity rows of 3.
    pileupBuffer.assign(size_t(257) * size_t(P + 1) + (P == 1 ? size_t(768) : 0), 0.0);
    pileupRows.assign(513, nullptr);
    auto fill = [](double* row, int ploidy, double e, double eAlt) {
        row[0] = std::log10(1.0 - e);
        const double alt = std::log10(eAlt);
        for (int k = 1; k < ploidy; ++k)
            row[k] = LogSpaceMath::approxLog10Sum(LogSpaceMath::log10Cached(ploidy - k) + row[0],
                                                  LogSpaceMath::log10Cached(k) + alt) -
                     LogSpaceMath::log10Cached(ploidy);
        row[ploidy] = alt;
    };
    double* at = pileupBuffer.data();
    for (int q = 0; q <= 256; ++q, at += P + 1) {
        pileupRows[size_t(q)] = at;
        if (q < 256) {
            // Phred scale, with the error shared among the three other bases. Quality 30 gives e =
            // 0.001 and e / 3 = 0.000333, so a diploid row is about -0.0004, -0.301, -3.477.
            // Quality 0 gives e = 1 and a first entry of minus infinity.
            const double e = std::pow(10.0, -q / 10.0);
            fill(at, P, e, e / 3);
        } else {
            // Row 256 belongs to no quality: it uses one fixed error of 10^-4.5, not divided by
            // three.
            fill(at, P, std::pow(10.0, -4.5), std::pow(10.0, -4.5));
        }
    }
    // From ploidy 2 up, the activity rows have the same width as the quality rows and simply share
    // them. Ploidy 1 gets diploid rows of its own, written from where at stopped, just after row
    // 256.
    for (int q = 0; q < 256; ++q) {
        if (P >= 2) {
            pileupRows[size_t(257 + q)] = pileupRows[size_t(q)];
        } else {
            const double e = std::pow(10.0, -q / 10.0);
            fill(at, 2, e, e / 3);
            pileupRows[size_t(257 + q)] = at;
            at += V;
        }
    }
}

Haplotyper::Haplotyper(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    addCommandLineHeader(argc, argv);
    OptionTable table;
    table.addTable(kHaplotyperOptions);
    table.addTable(FeatureGraphSettings::kOptions);
    if (helpMode()) {
        // Help returns before the pair-HMM and the pileup table exist, so an object in this mode
        // cannot serve an engine.
        modes |= 1u << 31;
        printAlgoHelp(kHaplotyperUsage, name.c_str(), &table);
        return;
    }
    std::vector<std::string> annotations;
    std::string kmerText;  // the last kmer_sizes list, after any "+"
    bool merging = false;
    auto invalid = [&](const std::string& option, const char* value) {
        return std::invalid_argument(name + ": invalid " + option + " " + value);
    };
    // A whole number within [lo, hi], else the option's own message.
    auto bounded = [&](const std::string& option, const char* value, long lo, long hi) {
        int v = 0;
        if (!parseNumber(value, v) || v < lo || v > hi) throw invalid(option, value);
        return v;
    };
    std::string option;
    const char* arg = nullptr;
    while (nextOption(table, argc, argv, option, arg)) {
        // The options shared by the variant callers are tried first; only what they do not take
        // reaches the chain below.
        if (parseCallerOption(option, arg, true)) continue;
        if (option == "annotation") {
            splitAnnotationOption(arg, annotations);
        } else if (option == "gq_bands") {
            if (!parseGQBands(gqBands, arg)) throw std::invalid_argument(name + ": invalid GQ bands " + arg);
        } else if (option == "kmer_sizes") {
            kmerText = arg[0] == '+' ? arg + 1 : arg;
            // Repeated options act in order, so "15" followed by "+35" leaves 15,35.
            if (!parseKmerSizes(arg, param.kmerSizes))
                throw std::invalid_argument(name + ": kmer size list " + kmerText);
        } else if (option == "merge") {
            merging = true;
        } else if (option == "max_alt_alleles") {
            // 0 is allowed and means that the limit is derived from the ploidy once all options
            // are read.
            param.maxAltAlleles = bounded(option, arg, 0, INT32_MAX);
        } else if (option == "min_base_qual") {
            param.minBaseQual = bounded(option, arg, 0, 255);
        } else if (option == "min_map_qual") {
            param.minMapQual = bounded(option, arg, 0, 255);
        } else if (option == "pcr_indel_model") {
            PcrIndelModel model;
            if (!parsePcrIndelModel(arg, model)) throw std::invalid_argument(name + ": invalid PCR indel model " + arg);
            param.pcrIndelModel = int(model);
        } else if (option == "phasing") {
            param.phasing = parseOptionNumber<int>(arg, option, name);
        } else if (option == "phmm_chunk_size") {
            param.phmmChunkSize = parseOptionNumber<int>(arg, option, name);
        } else if (option == "phmm_param") {
            param.phmmParam = arg;
        } else if (option == "ploidy") {
            param.ploidy = bounded(option, arg, 1, INT32_MAX);
        } else if (option == "prune_factor") {
            param.pruneFactor = parseOptionCount<int>(arg, option, name);
        } else if (option == "trim_soft_clip") {
            param.trimSoftClip = 1;
        } else if (option == "assemble_mode") {
            param.assembleMode = parseOptionNumber<int>(arg, option, name);
        } else if (option == "assemble_qlen") {
            param.assembleQlen = parseOptionNumber<int>(arg, option, name);
        } else if (option == "resample_depth") {
            param.resampleDepth = parseOptionCount<int>(arg, option, name);
        } else if (option == "resample_read_len") {
            // The depth measure divides by it.
            param.resampleReadLen = bounded(option, arg, 1, INT32_MAX);
        } else {
            // The feature-graph settings: whole numbers as every other option.
            const bool ratio = option == "fg_min_indel_ratio" || option == "fg_min_snp_ratio";
            // This only checks the text: d and i are dropped, and set() receives the original
            // argument.
            if (option != "fg_extend_softclip") {
                double d = 0;
                int i = 0;
                if (ratio ? !parseNumber(arg, d) : !parseNumber(arg, i)) throw invalid(option, arg);
            }
            param.featureGraph.set(name.c_str(), option, arg);
        }
    }
    // After option parsing optind is the first word that is not an option: the output path,
    // followed in a merge by the partial files.
    const int words = argc - optind;
    if (words < 1) throw std::invalid_argument(name + ": missing output file");
    if (words > 1 && !merging) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    // Merging leaves before the k-mer and reference checks and builds no calling tables, as it
    // only combines existing outputs.
    if (merging) {
        if (!ctx || ctx->mode != kModeNonTraversal)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (words < 2) throw std::invalid_argument(name + ": no partial files for merge");
        mergePartialOutputs(words - 1, argv + optind + 1);
        recordFiles();
        return;
    }
    // The assembler needs at least one k-mer size (its smallest and largest
    // sizes are undefined otherwise); an empty list would call nothing.
    if (param.kmerSizes.empty()) throw std::invalid_argument(name + ": kmer size list " + kmerText);
    if (!ctx || !ctx->reference)
        throw std::invalid_argument(name +
                                    (ctx && ctx->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!ctx->reads) throw std::invalid_argument(name + ": missing bam input");

    applyAnnotationOptions(annotations);
    if (emitMode == kEmitGVCF) {
        // Replaces any call_conf or emit_conf given by the user. The annotations are removed after
        // the user's choices are applied, so asking for one of these four does not bring it back.
        callConf = emitConf = 0;
        for (const char* id : {"AC", "AF", "AN", "QD"}) removeAnnotation(id);
    } else {
        // Outside gvcf mode this overrides even an explicit phasing of 1, so the ploidy test below
        // matters in gvcf mode only.
        param.phasing = 0;
    }
    removeAnnotation("MQ0");
    // The default of -1 means phase if possible. At ploidy 2 it stays -1, so nonzero, not
    // positive, is what means on. At ploidy 4 the default quietly becomes 0, while an explicit 1
    // is an error.
    if (param.phasing != 0) {
        if (param.ploidy == 2) {
            header.addFormat("PGT", "1", "String",
                             "\"Physical phasing haplotype information, describing how the alternate alleles are "
                             "phased in relation to one another\"");
            header.addFormat("PID", "1", "String",
                             "\"Physical phasing ID information, where each unique ID within a given sample (but not "
                             "across samples) connects records within a phasing group\"");
        } else if (param.phasing > 0) {
            throw std::invalid_argument(name + ": phasing is only support for diploid samples");
        } else {
            param.phasing = 0;
        }
    }
    // Built from the indel model first, so that the phmm_param values are applied on top of it.
    pairHMM.reset(new PairHMM(PcrIndelModel(param.pcrIndelModel)));
    if (!param.phmmParam.empty()) {
        std::map<std::string, double> params;
        if (!parsePhmmParam(param.phmmParam.c_str(), params))
            throw std::invalid_argument(name + ": invalid phmm_param format " + param.phmmParam);
        if (!pairHMM->setParam(params))
            throw std::invalid_argument(name + ": invalid phmm_param settings " + param.phmmParam);
    }
    if (param.maxAltAlleles == 0) param.maxAltAlleles = derivedMaxAltAlleles(param.ploidy);
    buildPileupTable(param.ploidy);
    parseDebugLoci();
    recordFiles();
}

// Defined here and not in the header, where PairHMM is only declared: destroying the unique_ptr
// needs the complete type.
Haplotyper::~Haplotyper() {}

// The engine has pointers for its owner, the pair-HMM and the pileup rows, so this object must
// outlive it and buildPileupTable must not run again while engines are working.
Algo::Engine* Haplotyper::createEngine(DriverContext* threadContext) { return new Engine(threadContext, this); }
