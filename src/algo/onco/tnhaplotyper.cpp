// The TNhaplotyper algo: its options, the tumour and normal samples, the
// pair-HMM model, the readers and the somatic header; the engine's
// construction and shard steps.
#include "algo/onco/tnhaplotyper.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "algo/assembler/trimmer.h"
#include "algo/onco/tnsnv.h"
#include "algo/vcall/haplotyper.h"
#include "algo/vcall/pairhmm.h"
#include "algo/vqsr/options.h"
#include "driver/fastareader.h"
#include "driver/logspacemath.h"
#include "driver/optiontable.h"
#include "driver/sysutil.h"
#include "readdata/bamheader.h"
#include "readdata/readcache.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

// The rows in order; a row without help is accepted but not listed.
const OptionSpec kOptionsHead[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    // The model without the option is HOSTILE.
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)"},
    {"phasing", 1, 0, nullptr},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// Then the feature-graph rows, then these.
const OptionSpec kOptionsTail[] = {
    {"normal_sample", 1, 0, nullptr},
    {"tumor_sample", 1, 0, nullptr},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_mapq", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_noramlLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kTNhaplotyperUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// The base's default annotations, none of which the somatic records carry.
const char* const kGermlineAnnotations[] = {"AC",  "AF",  "AN",  "DP",           "MLEAC",           "MLEAF",
                                            "MQ",  "MQ0", "QD",  "FS",           "SOR",             "BaseQRankSum",
                                            "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff",
                                            "ExcessHet"};

// One whole C-notation integer (decimal, 0x hexadecimal, leading-0 octal).
bool parseCNumber(const std::string& text, long& value) {
    // strtol reads empty text as 0 with its end pointer on the terminator, which the test below
    // would accept.
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would be
    // mistaken for a new one.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 0);
    // Leftover text refuses the number: 0x1F gives 31 and 010 gives 8, but 25x fails and leaves
    // value unchanged.
    if (errno || *end) return false;
    value = v;
    return true;
}

}  // namespace

REGISTER_ALGO(TNhaplotyper);

// A leading plus adds to the sizes already in the list; without it the list is replaced. With 10
// and 25 present, "+35" gives 10, 25, 35 and "35" gives 35 alone. A refused list may already have
// changed sizes, so the caller has to give up on false, as applyOptions does by throwing.
bool TNhaplotyper::parseKmerSizes(const char* text, std::vector<int>& sizes) {
    const char* p = text;
    if (*p == '+')
        ++p;
    else
        sizes.clear();
    // A trailing comma ends the list; an empty piece elsewhere (or an empty
    // list) is refused, as is a size below 1: the assembler needs real sizes.
    std::string rest(p);
    // Removes one comma and no more: "10,25," is accepted, while "10,," still ends in an empty
    // piece and is refused.
    if (!rest.empty() && rest.back() == ',') rest.pop_back();
    if (rest.empty()) return false;
    for (const std::string& piece : splitAll(rest, ',')) {
        long v = 0;
        // The upper bound also keeps the conversion from long to int free of loss.
        if (!parseCNumber(piece, v) || v < 1 || v > 1000000) return false;
        sizes.push_back(int(v));
    }
    return true;
}

// Both constructors call this before any option is read, since options change single fields on top
// of the defaults. An index of -1 means that no such sample has been found.
void TNhaplotyper::setDefaults() {
    param = Param();
    tumorSample.clear();
    normalSample.clear();
    tumorIndex = normalIndex = -1;
    // The somatic callers pad SNV-only event sets by 50, and so does any
    // haplotype caller of the same process from now on.
    Trimmer::snpPadding = Trimmer::kSomaticSnpPadding;
}

// Reads no options: the samples, the output path and the pair-HMM are not set up until
// applyOptions has run.
TNhaplotyper::TNhaplotyper(DriverContext* ctx, const char* algoName) : VariantCallAlgo(ctx, algoName) {
    setDefaults();
}

// Gathers the command line into a map and hands it to applyOptions, which does the checking. The
// three option tables are joined first so that help and parsing see the same rows in the same
// order.
TNhaplotyper::TNhaplotyper(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    setDefaults();
    addCommandLineHeader(argc, argv);
    OptionTable table;
    table.addTable(kOptionsHead);
    table.addTable(FeatureGraphSettings::kOptions);
    table.addTable(kOptionsTail);
    // Help returns before options or files are looked at, so the algo has no samples or output
    // path then; init stops early in the same mode.
    if (helpMode()) {
        modes |= 1u << 31;
        printAlgoHelp(kTNhaplotyperUsage, name.c_str(), &table);
        return;
    }
    // A repeated option keeps its last value. The map holds pointers into the argument text rather
    // than copies of it.
    std::map<std::string, const char*> options;
    int c, longIndex = 0;
    while ((c = table.parse(argc, argv, &longIndex)) != -1) {
        // The code d is the short form of dbsnp and 0 stands for a long option whose row is in
        // lastRow; anything else is refused.
        if (c != 'd' && (c != 0 || table.lastRow < 0)) {
            char text[32];
            snprintf(text, sizeof text, "option %c", c);
            perror(text);
            throw std::invalid_argument(name + ": unknown option ");
        }
        const std::string option = c == 'd' ? "dbsnp" : table.specs[size_t(table.lastRow)].name;
        // Every --cosmic and --pon file counts, not only the last.
        if (option == "cosmic")
            cosmicPaths.push_back(optarg);
        else if (option == "pon")
            ponPaths.push_back(optarg);
        else
            options[option] = optarg;
    }
    // What is left behind the options is passed on as positional words, of which exactly one, the
    // output file, is accepted.
    applyOptions(options, argc - optind, argv + optind, true);
}

// The algo owns the pair-HMM and the original caches. Engines use the same pair-HMM through a
// plain pointer, so the algo must outlive them.
TNhaplotyper::~TNhaplotyper() {
    delete pairHMM;
    for (VCFCache* r : cosmic) delete r;
    for (VCFCache* r : pon) delete r;
}

// Works in three stages: it writes the options into param, checks the output word and the inputs,
// then builds what depends on both, namely the sample indexes, the pair-HMM and the list of input
// files. An error in any stage throws, and fields set before that keep their new values.
void TNhaplotyper::applyOptions(const std::map<std::string, const char*>& options, int words, char** positional,
                                bool strict) {
    Param& p = param;
    // The number type is taken from the target field, so a field whose type changes is parsed to
    // match without an edit here.
    auto number = [&](const std::string& option, const char* value, auto& field) {
        field = parseOptionNumber<std::remove_reference_t<decltype(field)>>(value ? value : "", option, name);
    };
    // Fractions mean nothing outside [0, 1], counts nothing below 0.
    auto fraction = [&](const std::string& option, const char* value, auto& field) {
        field = parseOptionFraction<std::remove_reference_t<decltype(field)>>(value ? value : "", option, name);
    };
    auto count = [&](const std::string& option, const char* value, auto& field) {
        field = parseOptionCount<std::remove_reference_t<decltype(field)>>(value ? value : "", option, name);
    };
    // The map is walked in order of option name, so the order on the command line makes no
    // difference.
    for (const auto& [option, value] : options) {
        const char* v = value ? value : "";
        if (option == "min_base_qual") {
            int q = 0;
            if (!parseNumber(v, q) || q < 0 || q > 255) throw std::invalid_argument(name + ": invalid min_base_qual " + v);
            // One option sets both the calling and the assembly threshold, which keeps them equal.
            p.minBaseQual = p.asmMinBaseQual = q;
        } else if (option == "pcr_indel_model") {
            PcrIndelModel model;
            if (!parsePcrIndelModel(v, model)) throw std::invalid_argument(name + ": invalid PCR indel model " + v);
            // Kept as a plain int in Param and turned back into the enum when the pair-HMM is
            // built below.
            p.pcrIndelModel = int(model);
        } else if (option == "phmm_chunk_size") {
            number(option, v, p.phmmChunkSize);
        } else if (option == "prune_factor") {
            count(option, v, p.pruneFactor);
        } else if (option == "assemble_mode") {
            number(option, v, p.assembleMode);
        } else if (option == "resample_depth") {
            count(option, v, p.resampleDepth);
        } else if (option == "resample_read_len") {
            // The depth measure divides by it.
            number(option, v, p.resampleReadLen);
            if (p.resampleReadLen < 1) throw std::invalid_argument(name + ": invalid resample_read_len " + v);
        } else if (option.compare(0, 3, "fg_") == 0 && p.set(name.c_str(), option, v)) {
        } else if (option == "normal_sample") {
            normalSample = v;
        } else if (option == "tumor_sample") {
            tumorSample = v;
        } else if (option == "dbsnp") {
            dbsnpPath = v;
            if (!checkVcfContigs(context ? context->reference : nullptr, v, false))
                throw std::invalid_argument(name + ": Contigs in vcf " + dbsnpPath +
                                            " are not compatible with reference");
        } else if (option == "cosmic") {
            // The command-line constructor collects these paths itself. This branch serves a map
            // that carries the option, which can hold one path.
            cosmicPaths.push_back(v);
        } else if (option == "pon") {
            ponPaths.push_back(v);
        } else if (option == "detect_pon") {
            // The presence of the option is enough; its value is not read.
            p.detectPon = true;
        } else if (option == "min_init_tumor_lod") {
            number(option, v, p.minInitTumorLod);
        } else if (option == "min_init_normal_lod") {
            number(option, v, p.minInitNormalLod);
        } else if (option == "min_tumor_lod") {
            number(option, v, p.minTumorLod);
        } else if (option == "min_normal_lod") {
            number(option, v, p.minNormalLod);
        } else if (option == "min_dbsnp_normal_lod") {
            number(option, v, p.minDbsnpNormalLod);
        } else if (option == "max_normal_alt_cnt") {
            count(option, v, p.maxNormalAltCnt);
        } else if (option == "max_normal_alt_qsum") {
            count(option, v, p.maxNormalAltQsum);
        } else if (option == "max_normal_alt_frac") {
            fraction(option, v, p.maxNormalAltFrac);
        } else if (option == "min_tumor_allele_frac") {
            fraction(option, v, p.minTumorAlleleFrac);
        } else if (option == "tumor_contamination_frac") {
            fraction(option, v, p.tumorContaminationFrac);
        } else if (option == "normal_contamination_frac") {
            fraction(option, v, p.normalContaminationFrac);
        } else if (option == "contamination_downsample_mode") {
            number(option, v, p.contaminationDownsampleMode);
        } else if (option == "kmer_sizes") {
            // The message leaves out the leading plus, so the user sees just the list that was
            // refused.
            if (!parseKmerSizes(v, p.kmerSizes))
                throw std::invalid_argument(name + ": kmer size list " + (v[0] == '+' ? v + 1 : v));
        } else if (option == "min_mapq") {
            int q = 0;
            number(option, v, q);
            // One number drives three limits, so read counting, activity and region building agree
            // on which reads qualify.
            p.minMappingQuality = p.activeMinMapQual = p.regionMinMapQual = q;
        } else if (option == "no_mapq_cap" || option == "ignore_normal_lod_loc" || option == "filter_str_contraction") {
            int bit = 0;
            number(option, v, bit);
            // Each option owns one bit and the others are kept: with flags 0x05,
            // filter_str_contraction 0 clears 0x04 and leaves 0x01. The lowest bit of the number
            // decides, so 1 sets the flag and 0 clears it.
            const uint8_t mask = option == "no_mapq_cap" ? 0x01 : option == "ignore_normal_lod_loc" ? 0x02 : 0x04;
            p.flags = uint8_t((p.flags & ~mask) | ((bit & 1) ? mask : 0));
        } else if (option == "max_error_per_read") {
            count(option, v, p.maxErrorPerRead);
        } else if (option == "clip_by_minbq") {
            int on = 0;
            number(option, v, on);
            p.clipByMinbq = on != 0;
        } else if (option == "filter_t_alt_frac") {
            fraction(option, v, p.filterTAltFrac);
        } else if (option == "min_noramlLOD_active") {
            number(option, v, p.minNormalLodActive);
        } else if (option == "max_normalAlt_active") {
            count(option, v, p.maxNormalAltActive);
        } else if (strict) {
            // Without strict an unknown name is passed over in silence, so a caller may hand in a
            // map that also holds options for others.
            perror(option.c_str());
            throw std::invalid_argument(name + ": unknown option");
        }
    }
    if (words < 1) throw std::invalid_argument(name + ": missing output file");
    if (words > 1) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = positional[0];
    // These tests come before the lines that use context->reference and context->reads without a
    // check of their own.
    const bool haveReference = context && context->reference;
    const bool haveReads = context && context->reads;
    if (!haveReference && !haveReads) throw std::invalid_argument(name + ": missing reference and bam input");
    if (!haveReference) throw std::invalid_argument(name + ": missing reference");
    if (!haveReads) throw std::invalid_argument(name + ": missing bam input");
    // Resource files are checked against the reference's contigs here, so a mismatch stops the run
    // before any cache is opened in init.
    if (!dbsnpPath.empty()) checkResourceVcf("--dbsnp", dbsnpPath, context->reference, ResourceVcfRule::kDbsnp);
    for (const std::string& path : cosmicPaths) checkResourceVcf("--cosmic", path, context->reference);
    for (const std::string& path : ponPaths) checkResourceVcf("--pon", path, context->reference);
    parseDebugLoci();
    // Settles the sample names and their indexes from the read header. It has to come before the
    // pair-HMM, which is built with normalIndex; a negative normalIndex later means tumour only.
    identifyTumorNormal(name, context->reads->header, p.detectPon, tumorSample, normalSample, tumorIndex,
                        normalIndex);
    // A second call would otherwise leak the model of the first.
    delete pairHMM;
    pairHMM = new PairHMM(PcrIndelModel(p.pcrIndelModel), normalIndex);
    if (p.noMapqCap()) pairHMM->setParam({{"tumor:mapQualCap", 60}});
    emitMode = kEmitVariant;
    // The defaults have to go before init reaches initAnnotations; the somatic IDs are requested
    // later, in headerLines.
    for (const char* a : kGermlineAnnotations) removeAnnotation(a);
    recordFiles();
    // The index of each file is recorded next to the file itself, under its own label.
    for (const std::string& path : cosmicPaths) {
        recordInput(path, "--cosmic input");
        recordInput(vqsr::inputIndexPath(path), "--cosmic input index");
    }
    for (const std::string& path : ponPaths) {
        recordInput(path, "--pon input");
        recordInput(vqsr::inputIndexPath(path), "--pon input index");
    }
}

// Opens the resource caches, computes the priors, and then completes the header before writing it.
// It relies on applyOptions having set the paths, the samples and the parameters.
void TNhaplotyper::init() {
    modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);
    Algo::init();
    // In help mode the constructor returned before the samples were identified, so nothing below
    // could work.
    if (helpMode()) return;
    LogSpaceMath::ensureCache(5);
    // The originals opened here are the ones that engines copy their cosmic and pon caches from,
    // so they have to exist before createEngine is called.
    if (!dbsnpPath.empty()) dbsnp = new VCFCache(dbsnpPath.c_str());
    for (const std::string& path : cosmicPaths) cosmic.push_back(new VCFCache(path.c_str()));
    for (const std::string& path : ponPaths) pon.push_back(new VCFCache(path.c_str()));
    snpPriors.assign(2, std::vector<double>());
    indelPriors.assign(2, std::vector<double>());
    for (int i = 0; i < 2; ++i) {
        // Vector i has 3 + 2 * i entries, so 3 and 5: the alternate-allele counts 0 to 2N for N =
        // 1 and N = 2 diploid samples. The size must be set before the call below, which fills the
        // vector it is given.
        snpPriors[size_t(i)].assign(size_t(3 + 2 * i), 0.0);
        indelPriors[size_t(i)].assign(size_t(3 + 2 * i), 0.0);
        computeAlleleCountPriors(snpPriors[size_t(i)], {}, 0.001);
        computeAlleleCountPriors(indelPriors[size_t(i)], {}, 1.25e-4);
    }
    // This comes first because it requests the somatic annotations that initAnnotations then sets
    // up, and both must be done before the header is written.
    headerLines();
    initAnnotations();
    if (!writer) return;
    VcfHeader::ContigGroups groups = header.getContigs();
    // The index learns the contigs before the first output. Just the first contig group is used,
    // and an empty header leaves the index alone.
    if (!groups.empty()) writer->genomeIndex()->setContigs(groups.begin()->second);
    writer->writeHeader(header);
}

// Declares the filters and fields of the somatic records, requests the annotations whose IDs the
// declaring annotators know, and fixes the sample columns. A field written to records without a
// line here or from an annotator would have no definition in the output.
void TNhaplotyper::headerLines() {
    static const char* const kFilters[][2] = {
        {"PASS", "Accept as a confident somatic mutation"},
        {"alt_allele_in_normal", "Evidence seen in the normal sample"},
        {"clustered_events", "Clustered events observed in the tumor"},
        {"germline_risk", "Evidence indicates this site is germline, not somatic"},
        {"homologous_mapping_event", "More than three events were observed in the tumor"},
        {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
        {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
        {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
        {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
        {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
        {"low_t_alt_frac", "Tumor alternate allele fraction below filter_t_alt_frac"},
    };
    for (const auto& f : kFilters) {
        // The header wants the description in quotes, while the table above holds bare text.
        const std::string description = std::string("\"") + f[1] + "\"";
        header.addDefinition("FILTER", f[0], "Description", description.c_str(), (const char*)nullptr);
    }
    header.addStandardFormat("AD");
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    header.addStandardFormat("GQ");
    header.addStandardFormat("GT");
    header.addFormat("PGT", "1", "String",
                     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                     "relation to one another\"");
    header.addFormat("PID", "1", "String",
                     "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                     "samples) connects records within a phasing group\"");
    header.addStandardFormat("PL");
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
    header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
    header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    // These go through addAnnotation rather than addInfo or addFormat because their header lines
    // live in the annotator tables. A name added here needs a row there.
    for (const char* a : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS", "RPA", "RU", "STR"})
        addAnnotation(a);
    // Follows the same setting as the writing side: addSampleAnnotations skips the per-sample rank
    // sums when it is off, and the header then stays free of them.
    if (param.perSampleRankSums)
        for (const char* a : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS",
                              "ReadPosEndDistPS", "NBQPS"})
            addAnnotation(a);
    // Replaces any samples already in the header. The tumour is the first column and the normal,
    // if there is one, the second.
    header.samples.clear();
    header.addSample(tumorSample.c_str());
    if (normalIndex >= 0) header.addSample(normalSample.c_str());
}

// The engine starts from a copy of param, so options changed on the algo afterwards do not reach
// engines that already exist.
Algo::Engine* TNhaplotyper::createEngine(DriverContext* threadContext) { return new Engine(threadContext, this); }

// ---------------------------------------------------------------------------
// The engine's shard steps

TNhaplotyper::Engine::Engine(DriverContext* threadContext, TNhaplotyper* algo)
    : VariantCallAlgo::Engine(threadContext, algo),
      Param(algo->param),
      owner(algo),
      activity(50, 17.0, 1e-5),
      pairHMM(algo->pairHMM),
      tumorIndex(algo->tumorIndex),
      normalIndex(algo->normalIndex),
      tumorOnly(algo->normalSample.empty()) {
    // A constructor that throws does not run its own destructor, so the copies made so far have to
    // be deleted here before the exception goes on.
    try {
        // Each engine works on its own copies because beginShard moves them to the shard's contig;
        // shared caches would be pulled from one contig to another by other engines.
        for (VCFCache* r : algo->cosmic) cosmic.push_back(new VCFCache(*r));
        for (VCFCache* r : algo->pon) pon.push_back(new VCFCache(*r));
    } catch (...) {
        for (VCFCache* r : cosmic) delete r;
        for (VCFCache* r : pon) delete r;
        throw;
    }
}

// Deletes the engine's own cache copies but not the pair-HMM, which belongs to the algo. The order
// matters: tasks still running may use the caches, so they have to finish first.
TNhaplotyper::Engine::~Engine() {
    // Pending pieces wait for their pool tasks, which read this engine.
    pending.clear();
    for (VCFCache* r : cosmic) delete r;
    for (VCFCache* r : pon) delete r;
}

// Sets up the ranges and clears the state left by the previous shard. The activity range is wider
// than the shard on both sides, so that positions near its edges are judged with their
// surroundings.
void TNhaplotyper::Engine::beginShard() {
    VariantCallAlgo::Engine::beginShard();
    const Shard& shard = context->shard;
    // Without contig data the shard's end stands in for the length, which keeps the range from
    // reaching past it.
    contigLength = context->contig ? context->contig->length : shard.end;
    // Where the shard has a source, the profile starts at the source's begin; finishShard cuts it
    // at the source's end to match.
    activity.reset(shard.source ? shard.source->begin : shard.begin);
    // At least 100, the same distance by which processReads lags behind its window.
    const uint32_t L = uint32_t(std::max(activity.lookahead(), 100));
    // Tested before subtracting because positions are unsigned and would wrap below 0. For a shard
    // of 1000 to 2000 with L = 100 the range is 900 to 2700, if the contig is that long.
    rangeBegin = shard.begin > L ? shard.begin - L : 0;
    // The sum is 64-bit so that a shard near the top of the 32-bit range does not wrap before it
    // is cut to the contig.
    rangeEnd = uint32_t(std::min<uint64_t>(uint64_t(shard.end) + L + 600, contigLength));
    // An interval wholly past its contig's end leaves an inverted shard.
    rangeEnd = std::max(rangeEnd, rangeBegin);
    begin = rangeBegin;
    // Taking the larger value keeps the end from falling short of the shard even when the contig's
    // length cuts rangeEnd.
    end = std::max(rangeEnd, shard.end);
    regions.reset(shard.begin);
    depthHistory.clear();
    depthWidth = resampleReadLen;
    const uint32_t half = uint32_t(resampleReadLen / 2);
    // Depth is kept from half a resampling read before the range, stopping at 0: with
    // resampleReadLen 100 and a range from 900, it begins at 850.
    depthFirst = rangeBegin > half ? rangeBegin - half : 0;
    // Done for every shard, since lookups pass a position without a contig and would otherwise
    // search the previous one.
    for (VCFCache* r : cosmic) r->setContig(shard.contig);
    for (VCFCache* r : pon) r->setContig(shard.contig);
}

// Advances activity for one window and then handles the regions that this completes. The calls
// have to come in order and without gaps, because each starts where the one before stopped:
// windows 1000 to 1500 and 1500 to 2000 cover activity 900 to 1400 and 1400 to 1900.
void TNhaplotyper::Engine::processReads(uint32_t a, uint32_t b) {
    // Activity runs 100 bases behind the window, so that the reads reaching
    // past its end have been seen.
    const Shard& shard = context->shard;
    const uint32_t a1 = a > 100 ? a - 100 : 0;
    const uint32_t b1 = b > 100 ? b - 100 : 0;
    // On the first window, adds the stretch before the lag when the lookahead is above 100: with a
    // shard from 1000 and a range from 850, positions 850 to 900 are computed here.
    if (a == shard.begin && rangeBegin < a1) calcActivity(rangeBegin, a1);
    calcActivity(a1, b1);
    // The last window has no successor to pick up the lagging 100 bases and the padding behind the
    // shard. With a shard end of 2000 and a range end of 2700, this covers 1900 to 2700.
    if (b == shard.end && b1 < rangeEnd) calcActivity(b1, rangeEnd);
    // Comes after all activity of this window, so that regions are cut from values already
    // computed.
    processRegions();
}

Algo::Result* TNhaplotyper::Engine::finishShard() {
    const Shard& shard = context->shard;
    // Activity was computed past the end to give context; cutting it first keeps the final pass
    // from making regions out of that padding.
    activity.truncate(shard.source ? shard.source->end : shard.end);
    // The true argument marks the final pass, since no later window will bring more activity. It
    // must run before the base's finishShard, which produces the result.
    processRegions(true);
    return VariantCallAlgo::Engine::finishShard();
}
