// The TNsnv algo shell: options, tables built at construction, samples,
// outputs and their headers, the engine's shard life cycle, the window
// pipeline and the in-order join of the shard parts.
#include "algo/onco/tnsnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/vqsr/options.h"
#include "driver/fastareader.h"
#include "driver/intervallist.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "driver/runfiles.h"
#include "driver/sysutil.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"


// Calls somatic variants shard by shard and joins the pieces into final files. The constructor
// checks options and inputs and builds the probability tables; openOutputs and init must both run
// before createEngine, because an engine copies the database readers and clones the writer that
// exist at that moment. An engine opens part files in beginShard, takes windows of reads through
// three narrowing stages in processReads, and hands the part names over in finishShard's Result.
// merge appends the parts to the open outputs and relies on being called in genome order; finish
// then closes the outputs. The debug loci are static, so all engines share them.
std::vector<tnsnv::DebugLocus> TNsnv::debugLoci;
// 0 means no debugging. The value is also tested as bits: with bit 4 set, processReads lists the
// reads of a window that holds a debug locus.
int TNsnv::debugLevel = 0;

namespace {

const char* const kUsage =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// A name here must also have a branch in the constructor's chain, or giving the option ends in
// "unknown option". The defaults quoted in the help texts are only words; the values in force come
// from param. The row with the null name ends the table.
const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_stats_out", 1, 0, "Call stats output file"},
    {"stdcov_out", 1, 0, "Standard coverage output file"},
    {"q20cov_out", 1, 0, "Q20 coverage output file"},
    {"power_out", 1, 0, "Power output file"},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file"},
    {"normal_depth_out", 1, 0, "Normal read depth output file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, "Sample name used in PON mode"},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Indexed by the output constants (kCallStats, kVcf, kStdCov and so on), so the order here must
// follow theirs. The constructor uses the kVcf entry for nothing: that output is recorded through
// its own call and under the plain word "output".
const char* const kOutputUse[TNsnv::kOutputs] = {
    "--call_stats_out output", "output",
    "--stdcov_out output",     "--q20cov_out output",
    "--power_out output",      "--tumor_depth_out output",
    "--normal_depth_out output",
};

const char* const kWiggleHeader = "track type=wiggle_0 name=SomaticCoverage\n";

// Picks the assembly tag for the contig header lines by searching the whole reference path,
// directories included. The first match wins, so "/hg19/b37.fa" gives hg19, and "human_v37.fa"
// gives b37. A path with none of the tags gets hg19.
const char* assemblyName(const std::string& path) {
    if (path.find("hg18") != std::string::npos) return "hg18";
    if (path.find("hg19") != std::string::npos) return "hg19";
    if (path.find("b36") != std::string::npos) return "b36";
    if (path.find("b37") != std::string::npos || path.find("v37") != std::string::npos) return "b37";
    if (path.find("hg38") != std::string::npos) return "hg38";
    return "hg19";
}

// The algo and each engine free their readers, writer and side files alike.
template <class Owner>
void releaseSources(Owner& o) {
    // Deleting a null pointer does nothing, so readers and writers that were not asked for need no
    // test here.
    delete o.dbsnp;
    for (VCFCache* c : o.cosmic) delete c;
    for (VCFCache* c : o.pon) delete c;
    delete o.writer;
    // A slot is still set only when the normal close was not reached: finish and finishShard null
    // it before they call fclose, so a throw there does not lead to a second fclose of the same
    // stream.
    for (FILE*& f : o.files)
        if (f) fclose(f);
}

}  // namespace

// The position in this list is the failure's number. kFilterText in openOutputs is indexed by the
// same number, so a reason added or moved here must be added or moved there too, or a FILTER line
// gets another reason's text.
const char* const tnsnv::kFailureNames[tnsnv::kFailureCount] = {
    "fstar_tumor_lod",  "nearby_gap_events",       "possible_contamination",
    "germline_risk",    "normal_lod",              "alt_allele_in_normal",
    "clustered_read_position", "strand_artifact",  "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq", "seen_in_panel_of_normals", "triallelic_site",
};

REGISTER_ALGO(TNsnv);

// ---------------------------------------------------------------- algo

TNsnv::TNsnv(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Done before parsing, because getopt may reorder argv while it looks for options, and the
    // header should show the words as they were given.
    addCommandLineHeader(argc, argv);
    // The table is filled before the help test because the help printout lists its rows. In help
    // mode construction ends there, so nothing below may be relied on by methods that can run in
    // that mode; openOutputs and init test helpMode for this reason.
    OptionTable table;
    table.addTable(kOptions);
    if (helpMode()) {
        printAlgoHelp(kUsage, name.c_str(), &table);
        return;
    }
    auto fail = [&](const std::string& text) { throw std::invalid_argument(name + text); };
    int c, longIndex = 0;
    while ((c = table.parse(argc, argv, &longIndex)) != -1) {
        if (c == '?' || c == ':') fail(": unknown option ");
        // The dbsnp row has the short code 'd', so the parser returns 'd' for it, and longIndex
        // need not point at its row when the short form was used. Other rows have code 0 and are
        // identified by longIndex.
        const std::string option = c == 'd' ? "dbsnp" : table.specs[size_t(longIndex)].name;
        const char* arg = optarg;
        if (option == "dbsnp") dbsnpPath = arg;
        else if (option == "normal_sample") normalSample = arg;
        else if (option == "tumor_sample" || option == "pon_sample") tumorSample = arg;
        else if (option == "cosmic") cosmicPaths.push_back(arg);
        else if (option == "pon") ponPaths.push_back(arg);
        else if (option == "call_stats_out") paths[kCallStats] = arg;
        else if (option == "stdcov_out") paths[kStdCov] = arg;
        else if (option == "q20cov_out") paths[kQ20Cov] = arg;
        else if (option == "power_out") paths[kPower] = arg;
        else if (option == "tumor_depth_out") paths[kTumorDepth] = arg;
        else if (option == "normal_depth_out") paths[kNormalDepth] = arg;
        else if (option == "detect_pon") param.detectPon = true;
        else if (option == "out_only_pass") param.outOnlyPass = true;
        else if (option == "out_all_locus") param.outAllLocus = true;
        else if (option == "out_all_allele") param.outAllAllele = true;
        else if (option == "verbose_wiggle_file") param.verboseWiggle = true;
        else if (option == "more_info_in_vcf") param.moreInfoInVcf = true;
        else if (option == "min_init_tumor_lod") param.minInitTumorLod = table.number<float>(name);
        else if (option == "min_tumor_lod") param.minTumorLod = table.number<float>(name);
        else if (option == "contamination_frac") param.contaminationFrac = table.fraction<float>(name);
        else if (option == "min_cell_mutation_frac") param.minCellMutationFrac = table.fraction<float>(name);
        else if (option == "min_normal_lod") param.minNormalLod = table.number<double>(name);
        else if (option == "min_strand_bias_lod") param.minStrandBiasLod = table.number<float>(name);
        else if (option == "min_strand_bias_power") param.minStrandBiasPower = table.number<float>(name);
        else if (option == "min_dbsnp_normal_lod") param.minDbsnpNormalLod = table.number<float>(name);
        else if (option == "min_normal_allele_frac") param.minNormalAlleleFrac = table.fraction<float>(name);
        else if (option == "min_tumor_allele_frac") param.minTumorAlleleFrac = table.fraction<float>(name);
        else if (option == "min_base_qual") param.minBaseQual = table.number<int>(name);
        else if (option == "max_indel") param.maxIndel = table.count<int>(name);
        else if (option == "max_read_clip_frac") param.maxReadClipFrac = table.fraction<float>(name);
        else if (option == "max_mapq0_frac") param.maxMapq0Frac = table.fraction<float>(name);
        else if (option == "min_pir_median") param.minPirMedian = table.number<double>(name);
        else if (option == "min_pir_mad") param.minPirMad = table.number<double>(name);
        // A MAPQ is one byte: a larger value would wrap silently.
        else if (option == "max_alt_mapq") param.maxAltMapq = table.number<uint8_t>(name);
        else if (option == "max_normal_alt_cnt") param.maxNormalAltCnt = table.count<int>(name);
        else if (option == "max_normal_alt_qsum") param.maxNormalAltQsum = table.count<int>(name);
        else if (option == "max_normal_alt_frac") param.maxNormalAltFrac = table.fraction<double>(name);
        else if (option == "power_allele_frac") param.powerAlleleFrac = table.fraction<double>(name);
        else fail(": unknown option");
    }
    // optind stands at the first word that is not an option. For "TNsnv --pon p.vcf out.vcf", argc
    // is 4 and optind 3, which leaves exactly the one output name required.
    const int positional = argc - optind;
    if (positional < 1) fail(": missing output file");
    if (positional > 1) fail(": extra argument after output");
    paths[kVcf] = argv[optind];
    // ctx may be null, which is reported as both inputs missing. After these tests the reference
    // and the reads are known to exist, and the code below uses them without asking again.
    FastaReader* reference = ctx ? ctx->reference : nullptr;
    const bool haveReads = ctx && ctx->reads;
    if (!reference && !haveReads) fail(": missing reference and bam input");
    if (!reference) fail(": missing reference");
    if (!haveReads) fail(": missing bam input");

    modes |= 1u << kModeShardedTraversal;
    // The larger of the two fractions counts: with 0 and 0.02 it is 0.02, with 0.1 and 0.02 it is
    // 0.1. It must be set before buildTables, which puts it into the tumour power table and the
    // contamination model.
    param.effectiveContamination = std::max(param.minCellMutationFrac, param.contaminationFrac);
    {
        PHASE_TIMER_SCOPE(timer, "algo_cache_init");
        buildTables();
    }
    readDebugLoci();
    // Fills tumorIndex and normalIndex, which isTumor later compares reads with. It may also fill
    // in tumorSample, so it has to come before openOutputs writes the sample names into the VCF
    // header.
    identifyTumorNormal(name, context->reads->header, param.detectPon, tumorSample, normalSample, tumorIndex,
                        normalIndex);

    std::map<std::string, int> byName;
    // The contig list is kept for the VCF header and the genome index; the name map is needed only
    // to make the call.
    reference->getContigs(contigs, byName);
    if (!dbsnpPath.empty()) checkResourceVcf("--dbsnp", dbsnpPath, reference, ResourceVcfRule::kDbsnp);
    for (const std::string& p : cosmicPaths) checkResourceVcf("--cosmic", p, reference);
    for (const std::string& p : ponPaths) checkResourceVcf("--pon", p, reference);
    recordInput(dbsnpPath, "--dbsnp input");
    // The index path is derived from the file's path, so it is asked for only when a dbSNP file
    // was given.
    if (!dbsnpPath.empty()) recordInput(vqsr::inputIndexPath(dbsnpPath), "--dbsnp input index");
    for (const std::string& p : cosmicPaths) {
        recordInput(p, "--cosmic input");
        recordInput(vqsr::inputIndexPath(p), "--cosmic input index");
    }
    for (const std::string& p : ponPaths) {
        recordInput(p, "--pon input");
        recordInput(vqsr::inputIndexPath(p), "--pon input index");
    }
    for (int i = 0; i < kOutputs; i++) {
        if (i == kVcf) recordVcfOutput(paths[i]);
        else recordOutput(paths[i], kOutputUse[i]);
        // The engines derive their part names from these same paths through shardName, so the base
        // of the parts is recorded along with the output itself.
        recordPartBase(paths[i], i == kVcf ? "output" : kOutputUse[i]);
    }
}

// Needs the final param values, since thresholds and fractions are baked into the tables; an
// option changed afterwards would not reach them. The strand, normal and dbSNP power tables differ
// only in their LOD threshold, while the tumour table also takes the contamination and the
// expected allele fraction. The two models are owned by the algo and deleted in its destructor.
void TNsnv::buildTables() {
    tnsnv::buildQualityTables();
    const double e = param.powerError;
    tumorPower.init(param.powerTableSize, e, param.effectiveContamination, param.minTumorLod, param.powerAlleleFrac);
    strandPower.init(param.powerTableSize, e, param.minStrandBiasLod);
    normalPower.init(param.powerTableSize, e, param.minNormalLod);
    dbsnpPower.init(param.powerTableSize, e, param.minDbsnpNormalLod);
    normalModel = new tnsnv::VarAlleleDiploidModelWithCache;
    normalModel->fill(0.5, 0);
    contaminationModel = new tnsnv::VarAlleleDiploidModelWithCache;
    contaminationModel->fill(param.effectiveContamination, 0);
}

// Reads the variable dbgloc: loci separated by commas, then optionally '#' and a level.
// "chr2:100-200,*#4" gives level 4 and two entries, the second standing for all contigs. Without
// '#' the level is 1; with '#' but no digits after it strtol yields 0, which turns the marking
// off.
void TNsnv::readDebugLoci() {
    // The list is static and outlives an instance, so a second TNsnv in the same process would
    // otherwise append the same loci again.
    debugLoci.clear();
    debugLevel = 0;
    const char* env = getenv("dbgloc");
    if (!env) return;
    std::string text = env;
    debugLevel = 1;
    size_t hash = text.find('#');
    if (hash != std::string::npos) {
        debugLevel = int(strtol(text.c_str() + hash + 1, nullptr, 10));
        // Cuts the level off, or it would become part of the last locus.
        text.resize(hash);
    }
    for (const std::string& piece : splitAll(text, ',')) {
        if (piece.empty()) continue;
        if (piece == "*") {
            // The star is kept as the contig name and matched specially in debugLevels; the range
            // reaches to the largest end so that clipping to a window leaves the whole window.
            debugLoci.push_back({"*", 0, kWholeContigEnd});
            continue;
        }
        Interval iv;
        // parseLocus gets a writable, null-terminated copy of the piece. A piece it cannot parse
        // is skipped without a message, and the other loci still count.
        std::vector<char> buffer(piece.begin(), piece.end());
        buffer.push_back('\0');
        if (!parseLocus(iv, buffer.data())) continue;
        debugLoci.push_back({iv.contig, iv.begin, iv.end});
    }
}

// Builds the hint added to the "normal sample is not present" error. The text is empty unless one
// sample name explains the failure, so the error reads the same as before in other cases.
std::string sameSampleNames(const MergedBamHeader& merged, const std::string& tumorSample,
                            const std::string& normalSample) {
    // One name given for both, or several inputs of one sample (a normal BAM
    // with the tumour's SM): the tumour takes every read.
    const bool oneName = normalSample == tumorSample || (merged.handles.size() > 1 && merged.samples.size() == 1);
    if (!oneName || tumorSample.empty()) return "";
    return ", tumour and normal samples have the same name " + tumorSample + ": give two samples";
}

// Finds the sample indexes in one pass over the read groups. Both indexes must come in as -1,
// which stands for "not found yet". With groups T, T, N of sample indexes 0, 0, 1, the first sets
// tumorIndex to 0, the second is skipped as known, and the third sets normalIndex to 1. In PON
// mode any sample is taken as the tumour, so a second sample is an error.
void identifyTumorNormal(const std::string& algo, const MergedBamHeader& merged, bool detectPon,
                         std::string& tumorSample, const std::string& normalSample, int32_t& tumorIndex,
                         int32_t& normalIndex) {
    bool unused = false;
    const bool tumorNamed = !tumorSample.empty();
    for (const ReadGroup& group : merged.readGroups) {
        const int32_t index = group.sampleIndex;
        // Several read groups of one sample are normal and share its index. Without this skip the
        // second one would be reported as a multiple sample id.
        if (index == tumorIndex || index == normalIndex) continue;
        const std::string sample = group.sample ? group.sample : "";
        const bool tumorCandidate = detectPon || (tumorNamed && sample == tumorSample);
        // The tumour is tested first, so when both options give one name the normal is never
        // matched. That case ends in the error below, with the hint from sameSampleNames.
        if (tumorCandidate) {
            if (tumorIndex != -1) throw std::invalid_argument(algo + ": multiple tumor sample id");
            tumorIndex = index;
            // PON mode may run without a sample name; the name found in the reads then serves for
            // the VCF column.
            if (tumorSample.empty()) tumorSample = sample;
        } else if (!normalSample.empty() && sample == normalSample) {
            if (normalIndex != -1) throw std::invalid_argument(algo + ": multiple normal sample id");
            normalIndex = index;
        } else {
            unused = true;
        }
    }
    if (tumorIndex == -1) throw std::invalid_argument(algo + ": tumor sample SM tag is not present in the bam file");
    if (!normalSample.empty() && normalIndex == -1)
        throw std::invalid_argument(algo + ": normal sample SM tag is not present in the bam file" +
                                    sameSampleNames(merged, tumorSample, normalSample));
    // Reported last, so that a misspelt sample name shows up as a missing sample and not as an
    // unused one.
    if (unused) throw std::invalid_argument(algo + ": the input bam file has SM tags that are not being used");
}

void TNsnv::addCommandLineHeader(int argc, char** argv) {
    // The context may be null here, as this runs before the constructor has checked it; the
    // driver's command line is then left empty.
    header.addCommandLine(name, context ? context->commandLine : std::string(), argc, argv);
}

TNsnv::~TNsnv() {
    releaseSources(*this);
    delete normalModel;
    delete contaminationModel;
}

// Opens the final files and writes their headers. The engines' part files carry no headers, so
// merge can append them as they are.
void TNsnv::openOutputs() {
    if (helpMode()) return;
    for (int i = 0; i < kOutputs; i++) {
        // An empty path means the output was not asked for. Its slot stays null, and the later
        // loops skip it on that ground.
        if (paths[i].empty()) continue;
        if (i == kVcf) {
            GenomeIndex::Options options;
            options.format = "vcf";
            options.sharded = context->mode == kModeShardedTraversal;
            writer = new VCFWriter(name, options);
            writer->open(paths[i].c_str());
            writer->genomeIndex()->setContigs(contigs);
            continue;
        }
        files[i] = fopen(paths[i].c_str(), "w");
        if (!files[i]) {
            perror(paths[i].c_str());
            throw std::runtime_error(name + ": failed to open output file");
        }
    }
    if (files[kCallStats])
        fputs("##brevanto onco1Algo\n"
              "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\t"
              "dbsnp_site\tcovered\tpower\ttumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\t"
              "total_reads\tmap_Q0_reads\tinit_t_lod\tt_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\t"
              "tumor_f\tcontaminant_fraction\tcontaminant_lod\tt_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\t"
              "t_alt_sum\tt_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\tt_del_count\tnormal_best_gt\tinit_n_lod\t"
              "normal_f\tn_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\tn_alt_sum\t"
              "power_to_detect_positive_strand_artifact\t"
              "power_to_detect_negative_strand_artifact\tstrand_bias_counts\ttumor_alt_fpir_median\t"
              "tumor_alt_fpir_mad\t"
              "tumor_alt_rpir_median\ttumor_alt_rpir_mad\tobserved_in_normals_count\tfailure_reasons\tjudgement\n",
              files[kCallStats]);
    // Relies on the order of the output constants: those from kStdCov on are the wiggle tracks.
    // merge uses the same boundary.
    for (int i = kStdCov; i < kOutputs; i++)
        if (files[i]) fputs(kWiggleHeader, files[i]);
    if (writer) {
        const std::string& refPath = context->reference->path;
        const char* assembly = assemblyName(refPath);
        for (const Contig& c : contigs) {
            std::string length = std::to_string(c.length);
            // The key and value pairs are a variable argument list, so the closing null pointer is
            // what ends it.
            header.addDefinition("contig", c.name, "length", length.c_str(), "assembly", assembly, nullptr);
        }
        header.addMeta("reference", ("file://" + refPath).c_str());
        header.addDefinition("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", nullptr);
        header.addDefinition("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"",
                             nullptr);
        if (param.moreInfoInVcf) {
            static const char* const kFilterText[tnsnv::kFailureCount] = {
                "\"Rejected due to low fstar tumor lod\"",
                "\"Rejected due to nearby indels\"",
                "\"Rejected due to possible contamination\"",
                "\"Rejected due to germline risk\"",
                "\"Rejected due to low normal lod\"",
                "\"Rejected due to alt allele in normal\"",
                "\"Rejected due to clustered read position\"",
                "\"Rejected due to strand artifact\"",
                "\"Rejected due to too many mapq0 reads in poor_mapping_region\"",
                "\"Rejected due to low alternate_allele_mapq in poor_mapping_region\"",
                "\"Rejected due to panel_of_normals has the same variant\"",
                "\"Rejected due to triallelic site\"",
            };
            for (int i = 0; i < tnsnv::kFailureCount; i++)
                header.addDefinition("FILTER", tnsnv::kFailureNames[i], "Description", kFilterText[i], nullptr);
            header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
            header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
            header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
            header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
            header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
        }
        header.addStandardFormat("AD");
        header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
        header.addFormat("DP", "1", "Integer",
                         "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
        header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
        header.addStandardFormat("GQ");
        header.addStandardFormat("GT");
        header.addStandardFormat("PL");
        header.addFormat("SS", "1", "Integer",
                         "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,"
                         "4=post-transcriptional modification,5=unknown\"");
        header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
        header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
        header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
        header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
        // The tumour's column comes first and the normal's second, the latter only when a normal
        // was named.
        header.addSample(tumorSample.c_str());
        if (!normalSample.empty()) header.addSample(normalSample.c_str());
        // Must stay after the last definition, since lines added to the header later would not be
        // in the file.
        writer->writeHeader(header);
    }
}

// Opens the database readers that the engines copy. An engine created earlier would find null or
// empty sources and annotate nothing.
void TNsnv::init() {
    Algo::init();
    if (helpMode()) return;
    if (!dbsnpPath.empty()) dbsnp = new VCFCache(dbsnpPath.c_str());
    for (const std::string& p : cosmicPaths) cosmic.push_back(new VCFCache(p.c_str()));
    for (const std::string& p : ponPaths) pon.push_back(new VCFCache(p.c_str()));
}

Algo::Engine* TNsnv::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

// Takes ownership of the result and appends its parts to the outputs, deleting each part once it
// is joined. The wiggle tracks give one value per position, so a part needs a new fixedStep line
// only where it does not continue the previous one.
void TNsnv::merge(const Shard*, Algo::Result* base) {
    std::unique_ptr<Result> result(dynamic_cast<Result*>(base));
    if (!result) return;
    bool needHeader = false;
    if (!result->emptyRun) {
        // If the last part ended at chr1:1000 and this one starts there, the values simply go on.
        // If it starts at 1200, a new line with start=1201 is written, as positions here count
        // from 0 and wiggle from 1.
        if (firstResult || mergeContig != result->startContig || mergeNext != result->startPos) needHeader = true;
        firstResult = false;
        if (param.verboseWiggle) needHeader = true;
        // Left alone by an empty run, so the next part is compared with the last one that really
        // wrote values.
        mergeContig = result->endContig;
        mergeNext = result->endPos;
    }
    for (int i = 0; i < kOutputs; i++) {
        const std::string& part = result->parts[i];
        if (part.empty()) continue;
        if (i == kVcf) {
            // The VCF goes through the writer and not through a plain copy, because the part's
            // index entries in the result have to be joined as well.
            if (writer) writer->mergeTempFile(result.get(), part.c_str());
            unlink(part.c_str());
            continue;
        }
        FILE* out = files[i];
        if (!out) continue;
        // With no values written there is nothing to append to a track. The call stats part has no
        // such rule and is still copied.
        if (i >= kStdCov && result->emptyRun) {
            unlink(part.c_str());
            continue;
        }
        if (i >= kStdCov && needHeader)
            fprintf(out, "fixedStep chrom=%s start=%lld step=1\n", result->startContig.c_str(),
                    (long long)result->startPos + 1);
        FILE* in = fopen(part.c_str(), "r");
        if (!in) {
            perror(part.c_str());
            throw std::runtime_error(name + ": failed to open temp file");
        }
        // A short copy would leave the output incomplete while the run
        // reports success: the byte counts must agree.
        struct stat st;
        const bool sized = fstat(fileno(in), &st) == 0;
        const off_t before = ftello(out);
        // When fstat failed the size is unknown, so -2 stands in as a failure code and the check
        // below throws. With a part of 500 bytes and the output at 2000, the output must stand at
        // 2500 afterwards.
        const int rc = sized ? copyFileRange(out, in, 0, st.st_size) : -2;
        const off_t after = ftello(out);
        fclose(in);
        if (rc != 0 || before < 0 || after - before != st.st_size) {
            // Code -3 is blamed on the output file and other failures on the part, so the printed
            // system error names the right path.
            if (rc == -3) perror(paths[i].c_str());
            else perror(part.c_str());
            throw std::runtime_error(name + ": failed to copy temp file " + part + " into " + paths[i]);
        }
        unlink(part.c_str());
    }
}

void TNsnv::finish() {
    Algo::finish();
    if (writer) writer->close();
    for (int i = 0; i < kOutputs; i++) {
        if (!files[i]) continue;
        FILE* f = files[i];
        // Cleared before fclose, because the stream is gone even if closing fails, and the
        // destructor closes whatever is still set.
        files[i] = nullptr;
        // Asked before fclose, which frees the stream. An earlier failed write can leave this flag
        // set although the close itself succeeds.
        const bool bad = ferror(f) != 0;
        if (fclose(f) != 0 || bad) {
            perror(paths[i].c_str());
            throw std::runtime_error(name + ": failed to close output file " + paths[i]);
        }
    }
}

// ---------------------------------------------------------------- engine

TNsnv::Engine::Engine(TNsnv* owner, DriverContext* threadContext)
    : Algo::Engine(owner, threadContext), snv(owner), param(owner->param) {
    // The engine works on its own copies because beginShard points them at the shard's contig and
    // processReads loads its window into them; engines on different shards would disturb each
    // other on a shared reader.
    if (owner->dbsnp) dbsnp = new VCFCache(*owner->dbsnp);
    for (VCFCache* c : owner->cosmic) cosmic.push_back(new VCFCache(*c));
    for (VCFCache* c : owner->pon) pon.push_back(new VCFCache(*c));
    if (owner->writer) writer = owner->writer->clone();
}

TNsnv::Engine::~Engine() { releaseSources(*this); }

// perror prints the current errno, so call this straight after the failing call, before anything
// else can change it.
void TNsnv::Engine::fail(const std::string& text, const std::string& path) const {
    perror(path.c_str());
    throw std::runtime_error(snv->name + text);
}

void TNsnv::Engine::beginShard() {
    Algo::Engine::beginShard();
    // Cuts the shard at the contig's end: with an end of 20000 on a contig of 16569 bases it
    // becomes 16569. Without contig information the end stays as it is.
    shardEnd = std::min(end, context->contig ? context->contig->length : end);
    const char* contig = context->shard.contig;
    if (dbsnp) dbsnp->setContig(contig);
    for (VCFCache* c : cosmic) c->setContig(contig);
    for (VCFCache* c : pon) c->setContig(contig);
    for (int i = 0; i < kOutputs; i++) {
        // An output that is not wanted must leave an empty name, which finishShard copies into the
        // result and merge takes as "no part".
        parts[i].clear();
        if (snv->paths[i].empty()) continue;
        if (i == kVcf) {
            if (!writer) continue;
            parts[i] = shardName(snv->paths[i]);
            writer->open(parts[i].c_str());
            writer->beginContig(contig);
            continue;
        }
        parts[i] = shardName(snv->paths[i]);
        files[i] = fopen(parts[i].c_str(), "w");
        if (!files[i]) fail(": failed to open temp file", parts[i]);
    }
    // Reset for the new shard; finishShard reports them as the range of written values, from which
    // merge decides about a new fixedStep line.
    nothingWritten = true;
    runStart = nextExpected = 0;
}

Algo::Result* TNsnv::Engine::finishShard() {
    auto* result = new Result;
    for (int i = 0; i < kOutputs; i++) result->parts[i] = parts[i];
    result->startContig = result->endContig = context->shard.contig;
    result->startPos = runStart;
    result->endPos = nextExpected;
    result->emptyRun = nothingWritten;
    // Owns the result from here on, so it is freed if closing a part throws; release passes it to
    // the caller at the end.
    std::unique_ptr<Result> guard(result);
    if (writer && !parts[kVcf].empty()) {
        // Has to come before close. It leaves the contig's index data in the result, which merge
        // later gives to the main writer with the part file.
        writer->endContig(result);
        writer->close();
    }
    for (int i = 0; i < kOutputs; i++) {
        if (!files[i]) continue;
        FILE* f = files[i];
        files[i] = nullptr;
        const bool bad = ferror(f) != 0;
        if (fclose(f) != 0 || bad) fail(": failed to close tmp file", parts[i]);
    }
    return guard.release();
}

// A read without a read group counts as not tumour.
bool TNsnv::Engine::isTumor(const Read* read) const {
    return read->readGroup && read->readGroup->sampleIndex == snv->tumorIndex;
}

void TNsnv::Engine::debugLevels() {
    const char* contig = context->shard.contig;
    for (const tnsnv::DebugLocus& d : debugLoci) {
        if (d.contig != "*" && d.contig != contig) continue;
        // Clips the locus to the window, as sites covers only wb to we. In the window 1000-2000 a
        // locus 1500-3000 marks 1500 to 1999.
        const int64_t from = std::max<int64_t>(wb, d.begin), to = std::min<int64_t>(we, d.end);
        for (int64_t p = from; p < to; p++) {
            tnsnv::SiteRecord& s = sites[size_t(p - wb)];
            // Overlapping loci would otherwise mark a site twice and print its line again.
            if (s.debugLevel) continue;
            s.debugLevel = debugLevel;
            if (debugLevel) fprintf(stderr, "debugLevel=%d at %s:%lld\n", debugLevel, contig, (long long)p);
        }
    }
}

// Prints one read as a tab-separated line in the style of SAM, led by its number in the list.
// Positions are shifted to count from 1, and qualities by 33 to printable characters.
void TNsnv::Engine::debugRead(int index, const Read* r) const {
    const char* contig = context->shard.contig;
    fprintf(stderr, "%d\t%s\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t", index, r->name, r->flag, contig, r->pos + 1,
            r->mapq, cigarToString(*r).c_str(), contig, r->matePos + 1, r->isize, r->sequence());
    for (int i = 0; i < r->seqLen; i++) fputc(r->quals[i] + 33, stderr);
    fputc('\n', stderr);
}

// Handles one window of the shard. The order matters: reads, reference and database lines are
// loaded first, then the site table is set up, and the stages work on it. Each stage narrows the
// sites, and the method returns as soon as none are left, so the costly pileups are built only for
// the survivors.
void TNsnv::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    PHASE_TIMER_SCOPE(execTimer, "Engine_exec");
    // Set before the early returns, so it moves to the window's end even when the window yields
    // nothing.
    begin = windowEnd;
    wb = windowBegin;
    we = windowEnd;
    // Only the shard's last window reaches for shardEnd; the others stop at their own end.
    const uint32_t fetchEnd = windowEnd == context->shard.end ? shardEnd : windowEnd;
    std::list<Read*> reads;
    {
        PHASE_TIMER_SCOPE(timer, "fetch");
        if (fetchEnd > windowBegin) context->reads->getReads(windowBegin, fetchEnd, 0x704, reads);
    }
    // Without reads there is nothing to call, unless all loci are to be reported.
    if (reads.empty() && !param.outAllLocus) return;
    // Sites past the shard's end are dropped: a window 16000-17000 with shardEnd 16569 keeps 569
    // sites. The maximum with wb stops the length from going negative, and an empty window returns
    // below.
    if (we > int64_t(shardEnd)) we = std::max<int64_t>(wb, shardEnd);
    if (we <= wb) return;
    {
        PHASE_TIMER_SCOPE(timer, "fetch_ref");
        // Keeps 350 extra bases on both sides of the window for context. A window 1000-2000 gives
        // refBegin 650 and 1700 letters; a window 100-600 starts at 0 and gets 950. Letters the
        // fetch does not fill remain 'N'.
        refBegin = std::max<int64_t>(0, wb - 350);
        refBases.assign(size_t(we + 350 - refBegin), 'N');
        if (context->reference->fetch(context->shard.contig, Locus(refBegin), Locus(we + 350), refBases.data()) < 0)
            throw std::runtime_error(std::string("cannot fetch ref in contig ") + context->shard.contig);
    }
    {
        PHASE_TIMER_SCOPE(timer, "fetch_db");
        // The lists gather lines from several files, so they are emptied once per window and not
        // once per file.
        dbsnpLines.clear();
        cosmicLines.clear();
        ponLines.clear();
        if (dbsnp) {
            dbsnp->load(Locus(wb), Locus(we));
            dbsnp->fetch(Locus(wb), Locus(we), dbsnpLines);
        }
        for (VCFCache* c : cosmic) {
            c->load(Locus(wb), Locus(we));
            c->fetch(Locus(wb), Locus(we), cosmicLines);
        }
        for (VCFCache* c : pon) {
            c->load(Locus(wb), Locus(we));
            c->fetch(Locus(wb), Locus(we), ponLines);
        }
    }
    const size_t n = size_t(we - wb);
    // Entry i stands for position wb + i, in reject as well. Assigning fresh records clears what
    // the previous window left.
    sites.assign(n, tnsnv::SiteRecord{});
    reject.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        tnsnv::SiteRecord& s = sites[i];
        s.position = int32_t(wb + int64_t(i));
        s.refLetter = refAt(wb + int64_t(i));
        // A reference letter with a code above 3 marks its site in reject before any read is
        // looked at.
        if (tnsnv::kBaseCode[uint8_t(s.refLetter)] > 3) reject[i] = 1;
    }
    if (!debugLoci.empty()) debugLevels();
    {
        PHASE_TIMER_SCOPE(timer, "fetch_vcf");
        markEvents();
    }
    {
        PHASE_TIMER_SCOPE(timer, "find_overlaps");
        // Takes the fetched reads over without copying; the previous window's list ends up in the
        // local variable and goes away with it.
        singles.swap(reads);
        pairs.clear();
        pairOverlappingPairs(singles, pairs);
    }
    if (debugLevel & 4) {
        bool listed = false;
        for (const tnsnv::SiteRecord& s : sites) listed = listed || s.debugLevel;
        if (listed) {
            const char* contig = context->shard.contig;
            fprintf(stderr, "single reads in %s:%lld-%lld %d\n", contig, (long long)wb, (long long)we,
                    int(singles.size()));
            int i = 0;
            for (const Read* r : singles) debugRead(i++, r);
            fprintf(stderr, "overlaps reads in %s:%lld-%lld %d\n", contig, (long long)wb, (long long)we,
                    int(pairs.size()));
            i = 0;
            for (const Read* r : pairs) debugRead(i++, r);
        }
    }
    {
        PHASE_TIMER_SCOPE(timer, "stage1");
        stage1Reads();
        stage1Pairs();
        selectCandidates();
    }
    // c1 has one entry more than there are sites, as index n is read. Equal first and last entries
    // mean that stage 1 left no candidate, and stage 2 is skipped; c2 is tested the same way
    // before stage 3.
    if (c1[0] == c1[n]) return;
    {
        PHASE_TIMER_SCOPE(timer, "stage2");
        stage2Reads();
        stage2Pairs();
        pruneCandidates();
    }
    if (c2[0] == c2[n]) return;
    PHASE_TIMER_SCOPE(timer, "stage3");
    buildPileups();
    evaluateSomaticSite();
}
