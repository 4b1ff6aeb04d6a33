#include "algo/onco/tnscope.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/TNsv/TNsv.h"
#include "algo/TNsv/detectsvs.h"
#include "algo/onco/tnhaplotypernovo.h"
#include "algo/vcall/variantcallalgo.h"
#include "driver/fastareader.h"
#include "driver/runfiles.h"
#include "readdata/iohandle.h"
#include "readdata/readcache.h"
#include "readdata/vcfwriter.h"

REGISTER_ALGO(TNscope);

namespace {

const char* const kTNscopeUsage =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// The fixed names of the intermediate files, inside the run's folder.
const char* const kHapFile = "novo_hap.vcf";
const char* const kEvidenceFile = "novo_sv.data";
const char* const kSvFile = "novo_sv.vcf";
const char* const kMapPrefix = "sv_map_tmp";

// Rows below kSharedEnd go to the SV side, rows from kSharedBegin to the
// small-variant side: the shared rows reach both.
constexpr int kSharedBegin = 16;
constexpr int kSharedEnd = 22;
constexpr int kOwnBegin = 122;

// The syn-mode thresholds, 14 per table, each table behind its prefix.
const char* const kSynPrefixes[] = {"snv:", "indel:", "snv:chrx:", "indel:chrx:"};
const char* const kSynNames[] = {
    "syn_min_tlod_lowmq",      "syn_min_taf_lowmq",         "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",   "syn_max_pv",                "syn_max_pv2",
    "syn_alt_in_normal_qss",   "syn_alt_in_normal_nafhc_lowmq", "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",        "syn_cluster_min_ed",        "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt", "syn_multievents_alt_in_normal_nhc_lowmq",
};

struct Row {
    const char* name;
    int hasArg;
    const char* help;
};

const Row kLeadRows[] = {
    // SV parameters
    {"max_locus_gap", 1, nullptr},
    {"min_read_support", 1, nullptr},
    {"max_seq_padding", 1, nullptr},
    {"min_mut_len", 1, nullptr},
    {"init_min_read_support", 1, nullptr},
    {"MinSVSize", 1, nullptr},
    {"MaxSVSize", 1, nullptr},
    {"MinMutLen", 1, nullptr},
    {"MinReadSupport", 1, nullptr},
    {"InitMinMutLen", 1, nullptr},
    {"InitMinReadSupport", 1, nullptr},
    {"gaptolinit", 1, nullptr},
    {"svtype", 1, nullptr},
    {"MinSVMatchedLen", 1, nullptr},
    {"isize_margin", 1, nullptr},
    {"MinReadPairSupport", 1, nullptr},
    // read by both sides
    {"normal_sample", 1, nullptr},
    {"tumor_sample", 1, nullptr},
    {"min_mapq", 1, nullptr},
    {"syn_mode", 0, nullptr},
    {"max_isize", 1, nullptr},
    {"min_isize", 1, nullptr},
    // the small-variant caller
    {"min_base_qual", 1, "Minimal base quality to consider (default: 10)"},
    {"pcr_indel_model", 1,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, nullptr},
    {"phmm_chunk_size", 1, nullptr},
    {"prune_factor", 1, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", 1, nullptr},
    {"resample_depth", 1, nullptr},
    {"resample_read_len", 1, nullptr},
    {"fg_min_base_qual", 1, nullptr},
    {"fg_min_depth", 1, nullptr},
    {"fg_min_indel_support", 1, nullptr},
    {"fg_min_indel_ratio", 1, nullptr},
    {"fg_min_snp_support", 1, nullptr},
    {"fg_min_snp_ratio", 1, nullptr},
    {"fg_min_scaffold_support", 1, nullptr},
    {"fg_max_haplotype", 1, nullptr},
    {"fg_extend_softclip", 1, nullptr},
    {"fg_extend_softclip_thresh", 1, nullptr},
    // never reported by the parser: the rows above of these names match first
    {"normal_sample", 1, nullptr},
    {"tumor_sample", 1, nullptr},
    {"dbsnp", 1, "dbSNP file"},
    {"cosmic", 1, "Cosmic file"},
    {"pon", 1, "Panel-of-normal file"},
    {"min_init_tumor_lod", 1, "Minimum tumorLOD for canidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, "Minimum normalLOD for canidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, nullptr},
    {"max_normal_alt_qsum", 1, nullptr},
    {"max_normal_alt_frac", 1, nullptr},
    {"min_tumor_allele_frac", 1, nullptr},
    {"tumor_contamination_frac", 1, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, nullptr},
    {"kmer_sizes", 1, nullptr},
    {"no_mapq_cap", 1, nullptr},
    {"ignore_normal_lod_loc", 1, nullptr},
    {"filter_str_contraction", 1, nullptr},
    {"max_error_per_read", 1, nullptr},
    {"clip_by_minbq", 1, nullptr},
    {"filter_t_alt_frac", 1, nullptr},
    {"min_noramlLOD_active", 1, nullptr},
    {"max_normalAlt_active", 1, nullptr},
};

const Row kOwnRows[] = {
    {"sv_mask_ext", 1, "Mask range for detected sv (default: 1000)"},
    {"sv_map_cmd", 1, "Command to re-align low mapping qual reads"},
    {"output_sv_pileup", 0, nullptr},
    {"sv_debug", 0, nullptr},
    {"merge_only", 0, nullptr},
    {"sv_only", 0, nullptr},
    {"snv_indel_only", 0, nullptr},
    {"tmp_dir", 1,
     "Folder that keeps the intermediate files (default: a private\nfolder beside the output, removed at the end)"},
};

// A path without the slashes that end it ("/" stays).
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Makes the folder when it is missing, registered so that a failing run
// removes it again if it is then empty.
void makeKeptFolder(const std::string& path, const std::string& name) {
    if (mkdir(path.c_str(), 0777) == 0) {
        registerNewFolder(path);
        return;
    }
    const int error = errno;
    struct stat st;
    if (error != EEXIST || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(name + ": failed to make folder " + path + ", " + strerror(error));
}

// Whether file is a shard part of base (base, "_", a digit: the part and
// the names made from it).
bool isShardPart(const char* file, const char* base) {
    const size_t n = strlen(base);
    return strncmp(file, base, n) == 0 && file[n] == '_' && file[n + 1] >= '0' && file[n + 1] <= '9';
}

// The shard parts of the intermediates in folder, with the intermediate
// each belongs to, in name order.
std::vector<std::pair<std::string, const char*>> shardParts(const std::string& folder, const std::string& name) {
    const std::string path = folder.empty() ? "." : folder;
    DIR* dir = opendir(path.c_str());
    if (!dir) throw std::runtime_error(name + ": failed to read folder " + path + ", " + strerror(errno));
    std::vector<std::pair<std::string, const char*>> parts;
    while (struct dirent* e = readdir(dir))
        for (const char* base : {kHapFile, kEvidenceFile})
            if (isShardPart(e->d_name, base)) parts.push_back({e->d_name, base});
    closedir(dir);
    std::sort(parts.begin(), parts.end());
    return parts;
}

// A line as messages show it: at most 200 bytes.
std::string shownLine(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

// A small-variant file as a finished run leaves it: not empty, a header
// that ends with its #CHROM line, a last line with its line end. Records
// are read later, by the merge.
void checkSmallVariantFile(const std::string& path, const std::string& name) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(path.c_str(), "rb"), fclose);
    if (!in) throw std::runtime_error("Failed to open file " + path + ", " + strerror(errno));
    const std::string damaged = name + ": " + path;
    std::string line;
    size_t lineNumber = 0;
    bool chrom = false;
    char* text = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (!chrom && (n = getline(&text, &cap, in.get())) >= 0) {
        line.assign(text, size_t(n));
        ++lineNumber;
        if (line[0] != '#') break;
        chrom = line.compare(0, 6, "#CHROM") == 0;
    }
    free(text);
    if (ferror(in.get())) throw std::runtime_error(name + ": failed to read from file " + path + ", " + strerror(errno));
    if (lineNumber == 0) throw std::runtime_error(damaged + " is empty: the run that wrote it did not end");
    if (!chrom)
        throw std::runtime_error(damaged + " is not a whole small-variant file: it has no #CHROM line" +
                                 (line[0] == '#' ? " (it ends at line " + std::to_string(lineNumber) + ")"
                                                 : " before line " + std::to_string(lineNumber) + ": " +
                                                       shownLine(line)));
    // A file cut while it was written ends inside its last line.
    if (fseeko(in.get(), 0, SEEK_END) != 0)
        throw std::runtime_error(name + ": failed to read from file " + path + ", " + strerror(errno));
    const off_t size = ftello(in.get());
    const off_t from = std::max<off_t>(0, size - 65536);
    std::string tail(size_t(size - from), '\0');
    if (fseeko(in.get(), from, SEEK_SET) != 0 || fread(&tail[0], 1, tail.size(), in.get()) != tail.size())
        throw std::runtime_error(name + ": failed to read from file " + path + ", " + strerror(errno));
    if (!tail.empty() && tail.back() != '\n') {
        const size_t lastEnd = tail.find_last_of('\n');
        throw std::runtime_error(damaged + " is cut: its last line has no line end: " +
                                 shownLine(lastEnd == std::string::npos ? tail : tail.substr(lastEnd + 1)));
    }
}

}  // namespace

// ---------------------------------------------------------------- options

const std::vector<OptionSpec>& scope::optionRows() {
    static const std::vector<OptionSpec> rows = [] {
        static std::vector<std::string> synNames;
        for (const char* prefix : kSynPrefixes)
            for (const char* n : kSynNames) synNames.push_back(std::string(prefix) + n);
        std::vector<OptionSpec> out;
        for (const Row& r : kLeadRows) out.push_back({r.name, r.hasArg, strcmp(r.name, "dbsnp") ? 0 : 'd', r.help});
        for (const std::string& n : synNames) out.push_back({n.c_str(), 1, 0, nullptr});
        for (const Row& r : kOwnRows) out.push_back({r.name, r.hasArg, 0, r.help});
        out.push_back({nullptr, 0, 0, nullptr});
        return out;
    }();
    return rows;
}

void scope::parseOptions(const std::string& name, int argc, char** argv, Options& o) {
    OptionTable table;
    table.addTable(optionRows().data());
    int c, row = 0;
    while ((c = table.parse(argc, argv, &row)) != -1) {
        if (c == 'd') {
            o.hapParams["dbsnp"] = optarg;
            continue;
        }
        if (c != 0) {
            char text[32];
            snprintf(text, sizeof text, "option %c", c);
            perror(text);
            throw std::invalid_argument(name + ": unknown option ");
        }
        const std::string option = table.specs[size_t(row)].name;
        if (row >= kOwnBegin) {
            if (option == "sv_mask_ext") {
                const int mask = table.number<int>(name);
                // -1 stood for "no interval" and meant the same as 0.
                if (mask < -1) throw std::invalid_argument(name + ": Invalid sv_mask_ext " + optarg);
                o.svMaskExt = std::max(mask, 0);
            } else if (option == "sv_map_cmd") {
                o.svMapCmd = optarg;
            } else if (option == "output_sv_pileup") {
                o.outputSvPileup = true;
            } else if (option == "sv_debug") {
                o.svDebug = true;
            } else if (option == "merge_only") {
                o.mergeOnly = true;
            } else if (option == "sv_only") {
                o.svOnly = true;
            } else if (option == "snv_indel_only") {
                o.snvIndelOnly = true;
            } else if (option == "tmp_dir") {
                o.tmpDir = withoutTrailingSlashes(optarg);
            }
            continue;
        }
        if (row < kSharedEnd) o.svParams[option] = optarg;
        if (row >= kSharedBegin) o.hapParams[option] = optarg;
    }
    if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
    o.outputPath = argv[optind];
}

// ---------------------------------------------------------------- algo

TNscope::TNscope(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1 | (modes & (1u << 31));
    addCommandLineHeader(argc, argv);
    if (helpMode()) {
        OptionTable table;
        table.addTable(scope::optionRows().data());
        printAlgoHelp(kTNscopeUsage, name.c_str(), &table);
        return;
    }
    scope::parseOptions(name, argc, argv, options);
    // The SV calling comes last: its numbers are checked before the run.
    sv::CheckSVParams(options.svParams, name);

    recordVcfOutput(options.outputPath);
    recordFolderFiles();
    if (options.mergeOnly) {
        // The reference names the contigs (and is the aligner's).
        if (!ctx || !ctx->reference) throw std::invalid_argument(name + ": missing reference");
        return;
    }
    // Built in this order, so that a missing tumour sample is the small
    // caller's error; each owned as soon as it stands.
    const char* hapOutput = kHapFile;
    std::unique_ptr<TNhaplotyperNovo> small(new TNhaplotyperNovo(ctx, "TNscope", options.hapParams, 1, &hapOutput));
    options.hapParams.clear();
    const char* svOutput = kEvidenceFile;
    sv = new TNsv(ctx, "TNscope", options.svParams, 1, &svOutput, false);
    novo = small.release();
    for (Algo* sub : {static_cast<Algo*>(novo), static_cast<Algo*>(sv)})
        for (const FileUse& f : sub->inputFiles) recordInput(f.path, f.use);
    // The folder for the kept intermediates is made now, before the driver
    // takes the locks on the outputs: a second run naming it then waits on
    // the locks of the files in it, as for any output, never writing into
    // this run's files nor removing them when it fails.
    if (!options.tmpDir.empty()) makeKeptFolder(options.tmpDir, name);
}

// The intermediates as a finished run leaves them, before the SVs are called
// and the output is written: no shard part left beside them, a complete
// small-variant file and an evidence file (its lines are checked as the SV
// caller reads them; it may be empty, as a run without evidence leaves it).
void TNscope::checkIntermediates() const {
    const auto parts = shardParts(sourceFolder, name);
    if (!parts.empty())
        throw std::runtime_error(name + ": " + inFolder(sourceFolder, parts[0].first.c_str()) +
                                 " is a shard part left beside " + inFolder(sourceFolder, parts[0].second) +
                                 " by a run that did not end: the intermediates are incomplete");
    checkSmallVariantFile(inFolder(sourceFolder, kHapFile), name);
    const std::string evidencePath = inFolder(sourceFolder, kEvidenceFile);
    if (access(evidencePath.c_str(), R_OK) != 0)
        throw std::runtime_error("Failed to open file " + evidencePath + ", " + strerror(errno));
}

std::string TNscope::inFolder(const std::string& folder, const char* file) const {
    if (folder.empty()) return file;
    return folder == "/" ? folder + file : folder + "/" + file;
}

// The files of a --tmp_dir folder are the run's: compared with every other
// file of the run before anything is written. merge_only reads two of them.
void TNscope::recordFolderFiles() {
    const std::string from = options.tmpDir;
    if (options.mergeOnly) {
        recordInput(inFolder(from, kHapFile), "--merge_only input");
        recordInput(inFolder(from, kEvidenceFile), "--merge_only input");
    } else if (!options.tmpDir.empty()) {
        recordVcfOutput(inFolder(options.tmpDir, kHapFile), "--tmp_dir file");
        recordPartBase(inFolder(options.tmpDir, kHapFile), "--tmp_dir file");
        recordOutput(inFolder(options.tmpDir, kEvidenceFile), "--tmp_dir file");
        recordPartBase(inFolder(options.tmpDir, kEvidenceFile), "--tmp_dir file");
    }
    if (!options.tmpDir.empty()) recordOutput(inFolder(options.tmpDir, kSvFile), "--tmp_dir file");
}

TNscope::~TNscope() {
    delete novo;
    delete sv;
    delete hapInput;
    delete writer;
}

void TNscope::addCommandLineHeader(int argc, char** argv) {
    header.addCommandLine(name, context ? context->commandLine : std::string(), argc, argv);
    // What the SV records use beyond the SV file's own header lines.
    header.addDefinition("FILTER", "q30", "Description", "\"Quality below 30\"", (const char*)nullptr);
    header.addDefinition("ALT", "FUS", "Description", "\"Fusion\"", (const char*)nullptr);
}

void TNscope::openOutputs() {
    if (helpMode()) return;
    // merge_only reads what an earlier run left: the folder given, else the
    // working directory.
    sourceFolder = options.tmpDir;
    if (options.mergeOnly) {
        // Both read later; missing now, they fail the run before it starts.
        const std::string hapPath = inFolder(sourceFolder, kHapFile);
        hapInput = openIOHandle(hapPath.c_str(), "r");
        if (!hapInput) throw std::runtime_error("Failed to open file " + hapPath + ", " + strerror(errno));
        const std::string evidencePath = inFolder(sourceFolder, kEvidenceFile);
        std::unique_ptr<IOHandle> evidence(openIOHandle(evidencePath.c_str(), "r"));
        if (!evidence) throw std::runtime_error("Failed to open file " + evidencePath + ", " + strerror(errno));
        // What an earlier run left, checked before anything is written.
        checkIntermediates();
    }
    // The output first: a path that cannot be written fails with its name.
    GenomeIndex::Options indexOptions;
    indexOptions.format = "vcf";
    writer = new VCFWriter(name, indexOptions);
    writer->open(options.outputPath.c_str());
    if (options.tmpDir.empty()) {
        privateFolder = makeTempFolder(options.outputPath, ".tnscope_", name);
        workFolder = privateFolder;
        if (!options.mergeOnly) sourceFolder = privateFolder;
    } else {
        // A folder named for the intermediates is kept. Made by the
        // constructor; made again should a failed run that made it have
        // removed it while this one waited.
        makeKeptFolder(options.tmpDir, name);
        workFolder = options.tmpDir;
    }
    if (!options.mergeOnly && !options.tmpDir.empty()) {
        // Parts a stopped run left beside the intermediates, which this run
        // writes again: left there, they would make the folder look
        // unfinished. No other run writes them while this one holds the
        // intermediates' locks.
        for (const auto& part : shardParts(workFolder, name)) {
            const std::string path = inFolder(workFolder, part.first.c_str());
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) unlink(path.c_str());
        }
    }
    if (!options.mergeOnly) {
        novo->outputPath = inFolder(workFolder, kHapFile);
        novo->openOutputs();
        sv->outputPath = inFolder(workFolder, kEvidenceFile);
        sv->openOutputs();
    }
}

void TNscope::init() {
    Algo::init();
    if (helpMode() || options.mergeOnly) return;
    novo->init();
    sv->init();
}

void TNscope::merge(const Shard* shard, Algo::Result* result) {
    std::unique_ptr<Result> parts(static_cast<Result*>(result));
    if (!parts || options.mergeOnly) return;
    Algo::Result* novoPart = parts->novoResult;
    parts->novoResult = nullptr;
    novo->merge(shard, novoPart);
    Algo::Result* svPart = parts->svResult;
    parts->svResult = nullptr;
    sv->merge(shard, svPart);
}

Algo::Engine* TNscope::createEngine(DriverContext* threadContext) { return new Engine(threadContext, this); }

void TNscope::finish() {
    Algo::finish();
    if (helpMode()) return;
    if (!options.mergeOnly) {
        novo->finish();
        sv->finish();
        checkIntermediates();
    }
    runSVCalling();
    mergeOutputs();
    if (!privateFolder.empty() && !removeTempFolder(privateFolder))
        fprintf(stderr, "Warning: %s could not remove its temporary folder %s, %s\n", name.c_str(),
                privateFolder.c_str(), strerror(errno));
    privateFolder.clear();
}

void TNscope::runSVCalling() {
    std::vector<std::string> pileups;
    // Depth files a user made, in the working directory.
    if (options.outputSvPileup) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
    const std::string reference = context && context->reference ? context->reference->path : std::string();
    try {
        sv::DetectSVs(inFolder(sourceFolder, kEvidenceFile), inFolder(workFolder, kSvFile), options.svParams,
                      options.svMapCmd, reference, inFolder(workFolder, kMapPrefix), pileups, options.svDebug);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(name + ": " + e.what());
    }
}

void TNscope::mergeOutputs() {
    // The contig dictionary: the inputs' merged list, else the reference's.
    std::vector<Contig> contigs;
    if (context && context->reads) {
        contigs = context->reads->header.contigs;
    } else if (context && context->reference) {
        std::map<std::string, int> byName;
        context->reference->getContigs(contigs, byName);
    }
    const std::string hapPath = inFolder(sourceFolder, kHapFile);
    const std::string svPath = inFolder(workFolder, kSvFile);
    std::unique_ptr<IOHandle> hap(hapInput);
    hapInput = nullptr;
    if (!hap) {
        hap.reset(openIOHandle(hapPath.c_str(), "r"));
        if (!hap) throw std::runtime_error("Failed to open file " + hapPath + ", " + strerror(errno));
    }
    std::unique_ptr<IOHandle> svIn(openIOHandle(svPath.c_str(), "r"));
    if (!svIn) throw std::runtime_error("Failed to open file " + svPath + ", " + strerror(errno));
    scope::mergeCallSets(name, hap.get(), hapPath, svIn.get(), svPath, header, options.svMaskExt, contigs, *writer);
}

// ---------------------------------------------------------------- engine

TNscope::Engine::Engine(DriverContext* threadContext, TNscope* algo)
    : Algo::Engine(algo, threadContext),
      owner(algo),
      mergeOnly(algo->options.mergeOnly),
      svOnly(algo->options.svOnly),
      snvIndelOnly(algo->options.snvIndelOnly) {
    if (mergeOnly) return;
    novoEngine = owner->novo->createEngine(threadContext);
    svEngine = owner->sv->createEngine(threadContext);
}

TNscope::Engine::~Engine() {
    if (novoEngine) owner->novo->destroyEngine(novoEngine);
    if (svEngine) owner->sv->destroyEngine(svEngine);
}

void TNscope::Engine::beginShard() {
    Algo::Engine::beginShard();
    if (mergeOnly) return;
    // Both sides begin every shard, so each yields a part whatever the flags.
    novoEngine->beginShard();
    svEngine->beginShard();
    begin = std::min(novoEngine->begin, svEngine->begin);
    end = std::max(novoEngine->end, svEngine->end);
}

void TNscope::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    // Nothing behind the window is needed unless a side says so.
    begin = windowEnd;
    if (mergeOnly) return;
    if (!svOnly) {
        novoEngine->processReads(windowBegin, windowEnd);
        begin = std::min(begin, novoEngine->begin);
    }
    if (!snvIndelOnly) {
        svEngine->processReads(windowBegin, windowEnd);
        begin = std::min(begin, svEngine->begin);
    }
}

Algo::Result* TNscope::Engine::finishShard() {
    std::unique_ptr<Result> result(new Result);
    if (!mergeOnly) {
        result->novoResult = novoEngine->finishShard();
        result->svResult = svEngine->finishShard();
    }
    return result.release();
}

TNscope::Result::~Result() {
    delete novoResult;
    delete svResult;
}

int64_t TNscope::Result::memoryUsage() {
    // What the parts hold until they are merged.
    return std::max<int64_t>(Algo::Result::memoryUsage(), (novoResult ? novoResult->memoryUsage() : 0) +
                                                              (svResult ? svResult->memoryUsage() : 0));
}
