/*
 * Sets up joint genotyping of gVCF inputs: it reads the options, opens the inputs and builds the
 * output's VCF header from theirs. The constructor either merges partial outputs and is done, or
 * gathers the input paths; init then calls mergeVCFHeaders ahead of the base class's init. That
 * step opens one VCFCache per path, checks it against the reference and folds its header into the
 * shared one through mergeInputHeader. inputPaths, inputs and sampleMaps run in parallel: the same
 * index means the same input.
 */
#include "algo/vcall/gvcftyper.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/runlog.h"
#include "driver/sysutil.h"
#include "driver/thread_coop.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

const OptionSpec kGVCFtyperOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input gVCF file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    {"merge", 0, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kGVCFtyperUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n"
    "Or,\n"
    "  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n";

// Inputs above this count get progress lines while they are opened.
constexpr size_t kProgressInputs = 100;

// The index a reader of path loads.
std::string indexPathOf(const std::string& path) {
    // The .idx file wins when both exist. The .tbi name is returned without a look at whether it
    // is there.
    if (access((path + ".idx").c_str(), F_OK) == 0) return path + ".idx";
    return path + ".tbi";
}

}  // namespace

REGISTER_ALGO(GVCFtyper);

// A gVCF is recognised by three signs together: an ALT definition NON_REF, an INFO definition END
// and a GVCFBlock meta line. The first two alone do not suffice. On success sampleMap has an entry
// for each input column, negative where the column was dropped.
void mergeInputHeader(const std::string& algo, const std::string& path, const VcfHeader& in, VcfHeader& out,
                      std::vector<int>& sampleMap, bool uniquify) {
    size_t at = 0;
    bool gvcf = in.findDefinition("ALT", "NON_REF", at) != nullptr;
    at = 0;
    gvcf = gvcf && in.findDefinition("INFO", "END", at) != nullptr;
    bool block = false;
    // A prefix test, since the key goes on after these nine characters, as in GVCFBlock0-1=. A
    // shorter line just compares unequal.
    for (const std::string& m : in.meta) block = block || m.compare(0, 9, "GVCFBlock") == 0;
    if (!gvcf || !block) throw std::runtime_error(algo + ": Input file " + path + " is not a gvcf file");
    if (!out.merge(in, sampleMap, uniquify)) throw std::runtime_error(algo + ": Incompatible input file " + path);
    // A column whose name an earlier column took is dropped; say so rather
    // than lose a sample's genotypes silently.
    for (size_t c = 0; c < sampleMap.size(); c++)
        if (sampleMap[c] < 0)
            fprintf(stderr,
                    "Warning: %s: sample %s of input file %s is already in the output, its genotypes are not used "
                    "(see --uniquify_samples)\n",
                    algo.c_str(), in.samples[c].c_str(), path.c_str());
}

GVCFtyper::GVCFtyper(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    addCommandLineHeader(argc, argv);
    OptionTable table;
    table.addTable(kGVCFtyperOptions);
    // Help needs neither files nor a reference, so it returns before those are demanded.
    if (helpMode()) {
        modes |= 1u << 31;
        printAlgoHelp(kGVCFtyperUsage, name.c_str(), &table);
        return;
    }
    bool mergeMode = false;
    std::string option;
    const char* arg = nullptr;
    while (nextOption(table, argc, argv, option, arg)) {
        // Options without a branch below, such as dbsnp, call_conf and emit_mode, are left to
        // parseCallerOption.
        if (parseCallerOption(option, arg, false)) continue;
        if (option == "vcf") {
            inputPaths.push_back(arg);
        } else if (option == "max_alt_alleles") {
            int v = 0;
            // Zero is accepted; negative or unreadable values stop the run.
            if (!parseNumber(arg, v) || v < 0) throw std::invalid_argument(name + ": invalid max_alt_alleles " + arg);
            maxAltAlleles = v;
        } else if (option == "merge") {
            mergeMode = true;
        } else if (option == "uniquify_samples") {
            uniquifySamples = true;
        }
    }
    if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
    // The first argument after the options is the output; what follows it is input, or partial
    // files with --merge.
    outputPath = argv[optind++];
    // Merging does all its work here and returns with no VCF cache opened. It needs a
    // non-traversal context, for which init skips the headers.
    if (mergeMode) {
        if (!ctx || ctx->mode != kModeNonTraversal)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (optind >= argc) throw std::invalid_argument(name + ": no partial files for merge");
        recordFiles();
        mergePartialOutputs(argc - optind, argv + optind);
        return;
    }
    // Added after the paths given with --vcf. This order is kept and is the order in which the
    // headers are merged.
    for (; optind < argc; optind++) inputPaths.push_back(argv[optind]);
    // A dash counts just as the last path. It is replaced by paths read from standard input, one
    // per line, with a trailing carriage return stripped.
    if (!inputPaths.empty() && inputPaths.back() == "-") {
        inputPaths.pop_back();
        // Whole lines of any length.
        std::string line;
        while (std::getline(std::cin, line)) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            inputPaths.push_back(line);
        }
    }
    if (inputPaths.empty()) throw std::invalid_argument(name + ": missing input vcf files");
    // A copy is sorted so that inputPaths keeps its order. The look two places back gives one
    // warning per path: for a, a, a it is printed at i = 1 and not at i = 2.
    std::vector<std::string> sorted(inputPaths);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); i++)
        if (sorted[i] == sorted[i - 1] && (i == 1 || sorted[i - 1] != sorted[i - 2]))
            fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), sorted[i].c_str());
    if (!ctx || !ctx->reference) throw std::invalid_argument(name + ": missing reference");
    recordFiles();
    for (const std::string& p : inputPaths) {
        recordInput(p, "input");
        recordInput(indexPathOf(p), "input index");
    }
}

// The caches are owned here. A slot may still be null if opening failed, and deleting null does
// nothing.
GVCFtyper::~GVCFtyper() {
    for (VCFCache* c : inputs) delete c;
}

Algo::Engine* GVCFtyper::createEngine(DriverContext* threadContext) { return new Engine(threadContext, this); }

void GVCFtyper::init() {
    // Runs first, so the merged samples, allele keys and annotations are in place when
    // VariantCallAlgo::init starts.
    if (context->mode != kModeHelp && context->mode != kModeNonTraversal && !inputPaths.empty()) mergeVCFHeaders();
    VariantCallAlgo::init();
}

void GVCFtyper::mergeVCFHeaders() {
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    context->reference->getContigs(contigs, byName);

    // The joint call's columns are the samples of its gVCF inputs. Reads given
    // to the run (for other algos of the same pass) name no sample here: taken
    // as columns they added samples without genotypes and took the genotypes
    // of an input sample of the same name away.
    header.samples.clear();

    std::string sizes = "input file size:";
    for (const std::string& p : inputPaths) sizes += " " + std::to_string(fileSize(p.c_str()));
    runLogPrintf("%s\n", sizes.c_str());

    const size_t n = inputPaths.size();
    sampleMaps.assign(n, std::vector<int>());
    // Sized before any task starts: each task writes its own slot, so the vector never moves under
    // them and needs no lock.
    inputs.assign(n, nullptr);
    thread_coop* pool = context->pool;
    if (pool) {
        if (n > kProgressInputs) fprintf(stderr, "Preparing input files\n");
        std::vector<std::future<void>> opened;
        opened.reserve(n);
        for (size_t i = 0; i < n; i++)
            opened.push_back(pool->submit([this, i] { inputs[i] = new VCFCache(inputPaths[i].c_str()); }));
        // Every task is waited for before the first failure is passed on, so
        // no task still writes into inputs when the run unwinds.
        std::exception_ptr failure;
        for (auto& f : opened) {
            try {
                pool->wait(f);
            } catch (...) {
                // The failure kept is the first in input order, not the first to happen, so the
                // file reported does not depend on thread timing.
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
    // One input at a time and in order, even with a pool, since every step changes the shared
    // header and an earlier input wins a sample name.
    for (size_t i = 0; i < n; i++) {
        const std::string& path = inputPaths[i];
        if (n > kProgressInputs && i % kProgressInputs == 0) fprintf(stderr, "Loading input file %d\n", int(i));
        // Without a pool nothing has been opened yet, so it happens here.
        if (!inputs[i]) inputs[i] = new VCFCache(path.c_str());
        VcfHeader in;
        inputs[i]->readHeader(in);
        // Contigs are checked before the header is merged, so an input that does not fit the
        // reference stops the run without touching the output header.
        if (!inputs[i]->checkHeaderContigs(in, contigs, byName, true))
            throw std::runtime_error(name + ": contigs in vcf " + path + " are not compatible with the reference");
        checkResourceVcf(name + " input", path, *inputs[i], contigs, ResourceVcfRule::kRequired, false);
        inputs[i]->warnSkippedContigs(byName, name);
        mergeInputHeader(name, path, in, header, sampleMaps[i], uniquifySamples);
    }

    std::vector<std::string> blockKeys;
    // Keys are collected first and removed afterwards, because removing a line while looping over
    // header.meta would upset the loop. A key is the text before the first equals sign, so
    // GVCFBlock0-1=x yields GVCFBlock0-1.
    for (const std::string& m : header.meta) {
        if (m.compare(0, 9, "GVCFBlock") != 0) continue;
        size_t eq = m.find('=', 9);
        if (eq != std::string::npos) blockKeys.push_back(m.substr(0, eq));
    }
    for (const std::string& k : blockKeys) header.removeMeta(k.c_str());
    // Can be dropped now that the inputs are merged; mergeInputHeader looks for NON_REF in each
    // input's own header, not in this one.
    header.removeDefinition("ALT", "NON_REF");
    header.removeDefinition("FILTER", "LowQual");
    header.removeInfo("END");
    // Looked up after the removals, so the keys come from the definitions that remain in the
    // output header.
    alleleKeys = findAlleleKeys(header, "FORMAT");
    alleleInfoKeys = findAlleleKeys(header, "INFO");

    requestedAnnotations.clear();
    // These three are requested even if no input defines them.
    for (const char* a : {"AC", "AF", "AN"}) requestedAnnotations.insert(a);
    // The ids are copied out so that no iterator into header.definitions is held while
    // enableAnnotation runs.
    std::vector<std::string> ids;
    for (const char* type : {"INFO", "FORMAT"}) {
        auto it = header.definitions.find(type);
        if (it == header.definitions.end()) continue;
        for (const VcfHeader::Definition& d : it->second) ids.push_back(d.id);
    }
    for (const std::string& id : ids) enableAnnotation(id);
}
