/*
 * Turns the records of an input VCF, and of optional aggregate VCFs, into labelled data points for
 * training. The constructor reads and checks the options, init opens one master reader per file,
 * and every Engine copies those readers to work on its own shards. An engine runs beginShard, then
 * processReads for its windows, which collects data and then labels them from the resources, then
 * finishShard, which converts the priors and hands over the blocks. merge queues the blocks on the
 * VarCal object and gatherData joins them, so the merge order becomes the data order.
 */
#include "algo/vqsr/varcal.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "algo/vqsr/options.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "driver/sysutil.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

namespace {

// A new option needs a row here and a branch in the constructor's chain: a name that has a row but
// no branch falls through that chain without an error.
const OptionSpec kVarCalOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, nullptr},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, nullptr},
    {"srand", 1, 0, "random seed"},
    {"consistent", 1, 0, "Consistent result, independent of threads (default: 1)"},
    {"nthr", 1, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, nullptr},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot datat output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kVarCalUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s --vcf input.vcf --var_type SNP \\\n"
    "         --resource resource.vcf --resource_param resource_params \\\n"
    "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
    "         --tranches_file tranches_file [algo_options] recal.vcf\n\n";

// Used when --srand is absent, so plain runs repeat each other. An explicit --srand 0 asks for a
// random seed instead.
constexpr uint64_t kDefaultSeed = 47382911;
// Steps the generator takes after seeding before its first use.
constexpr int kWarmUpSteps = 801;


// An INFO value as a number. "." (VCF's missing value) and text without a
// number are missing, not 0; so is an infinite value ("inf", "Infinity", or
// a number beyond the range of a double): one of them in the data made the
// annotation's mean infinite, or its record's score not a number, and the
// whole run failed.
double annotationValue(const char* text) {
    // strtod stops at the first character that cannot belong to a number, so the caller need not
    // cut the text: "2.5;DP=10" gives 2.5, and a list such as "3,7" gives its first value, 3.
    char* end;
    double v = strtod(text, &end);
    return end == text || !std::isfinite(v) ? NAN : v;
}

}  // namespace

REGISTER_ALGO(VarCal);

// The result is a bit mask that collectData tests: 1 selects records without an INDEL allele, 2
// those with one, and BOTH is 1 | 2 = 3. A number is taken as the mask directly.
int32_t parseVarType(const char* text, const std::string& algo) {
    if (strcasecmp(text, "SNP") == 0) return 1;
    if (strcasecmp(text, "INDEL") == 0) return 2;
    if (strcasecmp(text, "BOTH") == 0) return 3;
    return parseOptionNumber<int32_t>(text, "var_type", algo);
}

bool isPassFilter(const std::string& value) {
    return value.empty() || value == "." || strcasecmp(value.c_str(), "PASS") == 0;
}

// Compares each ALT piece with REF by length first, then by bytes. REF "A" with ALT "G,AT" sets 1
// for G and 2 for AT, so the mask is 3 and the count 2. The comparison is case sensitive, and a
// mask of 0 means that no piece differs from REF.
int16_t getVariantType(const char* ref, const char* alts, int16_t* altCount) {
    size_t refLength = strlen(ref);
    int16_t mask = 0;
    int16_t count = 0;
    const char* p = alts;
    for (;;) {
        const char* comma = strchr(p, ',');
        size_t length = comma ? size_t(comma - p) : strlen(p);
        count++;
        // An empty piece or one equal to REF adds no bit. There is no special case for "." or
        // "<DEL>": they are judged by length like bases, so REF "A" with ALT "." gives 1. Callers
        // that care must test for "." themselves.
        if (length > 0 && !(length == refLength && memcmp(p, ref, length) == 0)) {
            if (length == refLength) mask |= refLength == 1 ? 1 : 4;
            else mask |= 2;
        }
        if (!comma) break;
        p = comma + 1;
    }
    if (altCount) *altCount = count;
    return mask;
}

// The caller must set varType and altCount first, because the snp and ti flags derive from them.
// On a false return the position fields are already filled but the annotation values are not, so
// the datum should be dropped.
bool fillVariantDatum(const VcfLine& line, VariantDatum& datum, const std::vector<std::string>* annotations,
                      const std::map<std::string, int>& contigs, const std::set<std::string>* ignoredFilters) {
    const char* ref = line.ref();
    datum.pos = line.start;
    datum.len = int32_t(strlen(ref));
    auto it = contigs.find(line.chrom());
    // -1 marks a contig that the reference does not have; collectData treats it as an error.
    datum.contig = it == contigs.end() ? -1 : it->second;
    datum.snp = datum.varType == 1 && datum.altCount == 1;
    if (datum.snp) {
        // The character codes identify transitions: A and G differ by 6 (65, 71), C and T by 17
        // (67, 84). The transversions give 2, 4, 13 and 19, so they cannot be mistaken for one.
        // Both bases must be in the same case for this to hold.
        int diff = std::abs(int(uint8_t(line.alt()[0])) - int(uint8_t(ref[0])));
        datum.ti = diff == 6 || diff == 17;
    }
    // A missing QUAL of "." has no digits, so strtod gives 0.
    datum.qual = strtod(line.qual(), nullptr);

    // Every FILTER value other than empty, "." and PASS must be tolerated.
    const char* f = line.filter();
    // Walks the semicolon-separated names. "PASS;LowQual" is accepted only if LowQual is in
    // ignoredFilters; that lookup is case sensitive, while PASS is not. A null set tolerates no
    // filter name.
    for (;;) {
        const char* semi = strchr(f, ';');
        size_t length = semi ? size_t(semi - f) : strlen(f);
        if (length > 0 && !(length == 1 && f[0] == '.') && !(length == 4 && strncasecmp(f, "PASS", 4) == 0)) {
            if (!ignoredFilters || !ignoredFilters->count(std::string(f, length))) return false;
        }
        if (!semi) break;
        f = semi + 1;
    }

    // INFO items key=value between semicolons; a later key wins.
    size_t n = annotations ? annotations->size() : 0;
    // One slot per requested annotation, in option order. A slot stays NAN when the record lacks
    // the key, which keeps "missing" distinct from a measured 0.
    datum.x.assign(n, NAN);
    const char* info = line.info();
    const char* item = info;
    while (*item) {
        const char* semi = strchr(item, ';');
        const char* stop = semi ? semi : item + strlen(item);
        // The search ends at this item's semicolon; otherwise a flag without a value would pick up
        // the '=' of the item after it. For a flag the whole item is the key.
        const char* eq = static_cast<const char*>(memchr(item, '=', size_t(stop - item)));
        size_t keyLength = size_t((eq ? eq : stop) - item);
        for (size_t j = 0; j < n; j++) {
            const std::string& name = (*annotations)[j];
            // Lengths are compared before bytes so that "MQ" does not match "MQRankSum". With
            // annotations {QD, MQ}, the text "MQ=60;DB;QD=2.5" gives x = {2.5, 60}.
            if (name.size() != keyLength || memcmp(name.data(), item, keyLength) != 0) continue;
            // Both a bare key and "QD=" with nothing after it count as missing. Since this assigns
            // even then, a later empty item also replaces an earlier number.
            datum.x[j] = eq && eq + 1 < stop ? annotationValue(eq + 1) : NAN;
        }
        if (!semi) break;
        item = semi + 1;
    }
    return true;
}

// ---------------------------------------------------------------- Resource

VarCal::Resource::Resource(const std::string& vcf, const std::string& parameters) : path(vcf) {
    // The text before the first comma is the name and the rest are settings:
    // "hapmap,training=true,prior=15" gives the name hapmap, training on and a prior of 15. Text
    // without a comma is refused.
    size_t comma = parameters.find(',');
    if (comma == std::string::npos)
        throw std::invalid_argument("cannot parse training data source " + parameters);
    name = parameters.substr(0, comma);
    std::map<std::string, std::string> values;
    parseKeyValueList(parameters.c_str() + comma + 1, ",", "=", values);
    for (const auto& [key, value] : values) {
        // The flags are on only for the exact lower-case text "true"; anything else, such as
        // "True" or "1", turns them off. Keys not listed below are passed over.
        bool flag = value == "true";
        if (key == "known") known = flag;
        else if (key == "training") training = flag;
        else if (key == "bad") bad = flag;
        else if (key == "truth") truth = flag;
        else if (key == "consensus") consensus = flag;
        else if (key == "prior") prior = strtod(value.c_str(), nullptr);
    }
}

// The reader is duplicated rather than shared because each Resource deletes its own: a shared
// pointer would be freed twice. A resource that has not been opened gives a copy without a reader.
VarCal::Resource::Resource(const Resource& other)
    : path(other.path),
      reader(other.reader ? new VCFCache(*other.reader) : nullptr),
      known(other.known),
      training(other.training),
      bad(other.bad),
      truth(other.truth),
      consensus(other.consensus),
      prior(other.prior),
      name(other.name) {}

VarCal::Resource::~Resource() { delete reader; }

// Must run before an engine copies the resource, since Engine::beginShard uses the reader without
// a null test. A second call does nothing.
void VarCal::Resource::open() {
    if (!reader) reader = new VCFCache(path.c_str());
}

// ---------------------------------------------------------------- VarCal

VarCal::VarCal(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionTable table;
    // On this early return the members keep their defaults and no option is checked, which is why
    // the later steps ask helpMode() first.
    if (!vqsr::startOptions(*this, table, kVarCalOptions, kVarCalUsage)) return;
    FastaReader* reference = ctx ? ctx->reference : nullptr;
    auto fail = [&](const std::string& text) { throw std::invalid_argument(name + text); };
    // The two options must strictly alternate. waiting is true between a --resource and its
    // --resource_param, so two files in a row, a parameter without a file, and a file left over at
    // the end are all refused.
    std::string waitingResource;
    bool waiting = false;
    uint64_t seed = kDefaultSeed;
    while (const char* opt = vqsr::nextOption(table, argc, argv, name)) {
        std::string option = opt;
        const char* arg = optarg;
        auto toInt = [&](const char* text) { return parseOptionNumber<int32_t>(text, opt, name); };
        auto toDouble = [&](const char* text) { return parseOptionNumber<double>(text, opt, name); };
        if (option == "vcf") {
            vcfPath = arg;
            vqsr::requireCompatibleContigs(reference, arg, true, name);
        } else if (option == "var_type") {
            varTypeText = arg;
            varType = parseVarType(arg, name);
        } else if (option == "resource") {
            if (waiting) fail(": --resource_param need follow --resource");
            vqsr::requireCompatibleContigs(reference, arg, false, name);
            checkResourceVcf("--resource", arg, reference);
            waitingResource = arg;
            waiting = true;
        } else if (option == "resource_param") {
            if (!waiting) fail(": --resource_param need follow --resource");
            resourcePairs.emplace_back(waitingResource, arg);
            waiting = false;
        } else if (option == "aggregate_data") {
            aggregatePaths.push_back(arg);
        } else if (option == "annotation") {
            // A repeated name would match the same INFO key twice and give the data two identical
            // columns.
            for (const std::string& a : annotations)
                if (a == arg) fail(std::string(": --annotation ") + arg + " duplicated");
            annotations.push_back(arg);
        } else if (option == "tranche") {
            tranches.push_back(toDouble(arg));
        } else if (option == "ignore_input_filters") {
            vqsr::addFilterNames(arg, ignoredFilters);
        } else if (option == "srand") {
            seed = uint64_t(parseOptionNumber<int64_t>(arg, opt, name));
        } else if (option == "max_gaussians") param.max_gaussians = toInt(arg);
        else if (option == "max_neg_gaussians") param.max_neg_gaussians = toInt(arg);
        else if (option == "consistent") param.consistent = toInt(arg);
        else if (option == "nthr") param.nthr = toInt(arg);
        else if (option == "partsize") param.partsize = toInt(arg);
        else if (option == "shrinkage") param.shrinkage = toDouble(arg);
        else if (option == "dirichlet") param.dirichlet = toDouble(arg);
        else if (option == "prior_counts") param.prior_counts = toDouble(arg);
        else if (option == "max_mq") param.max_mq = toDouble(arg);
        else if (option == "kmeans_iter") param.kmeans_iter = toInt(arg);
        else if (option == "max_iter") param.max_iter = toInt(arg);
        else if (option == "min_iter") param.min_iter = toInt(arg);
        else if (option == "min_training_variants") param.min_training_variants = toInt(arg);
        else if (option == "std_thresh") param.std_thresh = toDouble(arg);
        else if (option == "prob_tol") param.prob_tol = toDouble(arg);
        else if (option == "min_accept_lod") param.min_accept_lod = toDouble(arg);
        else if (option == "bad_lod_thresh") param.bad_lod_thresh = toDouble(arg);
        else if (option == "tranches_file") tranchesPath = arg;
        else if (option == "plot_sample_size") plot_sample_size = toInt(arg);
        else if (option == "plot_simu_steps") plot_simu_steps = toInt(arg);
        else if (option == "plot_file") plotPath = arg;
        else if (option == "iter_for_marginal") param.iter_for_marginal = toInt(arg);
        else if (option == "iter_for_marginal_mode") param.iter_for_marginal_mode = toInt(arg);
        // all_poly and target_titv are accepted and have no effect.
    }
    if (waiting) fail(": --resource_param need follow --resource");
    // This has to wait until the loop is over, as --var_type may come after --max_gaussians. Only
    // an INDEL-only run gets 4; BOTH (3) gets 8. A negative value counts as not given, while an
    // explicit 0 stays and is refused by the count check further down.
    if (param.max_gaussians < 0) param.max_gaussians = varType == 2 ? 4 : 8;
    fprintf(stderr, "maxGaussians = %d\n", param.max_gaussians);
    int positional = argc - optind;
    if (positional < 1) fail(": missing output file");
    if (positional > 1) fail(": extra argument after output");
    if (!reference) fail(": missing reference");
    if (vcfPath.empty()) fail(": missing input vcf file");
    if (resourcePairs.empty()) fail(": missing options --resource and --resource_param");
    if (tranchesPath.empty()) fail(": missing option --tranches_file");
    if (annotations.empty()) fail(": missing option --annotation");
    // Counts the training cannot work with (a part size of 0 would divide
    // by zero, no iteration leaves the responsibilities unsized).
    const std::pair<const char*, int32_t> counts[] = {{"partsize", param.partsize},
                                                       {"max_iter", param.max_iter},
                                                       {"max_gaussians", param.max_gaussians},
                                                       {"max_neg_gaussians", param.max_neg_gaussians}};
    for (const auto& [option, value] : counts)
        if (value < 1) fail(": --" + std::string(option) + " must be at least 1, not " + std::to_string(value));
    outputPath = argv[optind];
    // contigIndex is what later turns a record's contig name into datum.contig, so it must be
    // filled before data are collected.
    reference->getContigs(contigs, contigIndex);

    // Resource parameters are checked now, before anything is opened.
    for (const auto& [path, parameters] : resourcePairs) resources.push_back(new Resource(path, parameters));

    recordInput(vcfPath, "input vcf");
    recordInput(vqsr::inputIndexPath(vcfPath), "input vcf index");
    for (const auto& [path, parameters] : resourcePairs) {
        recordInput(path, "resource");
        recordInput(vqsr::inputIndexPath(path), "resource index");
    }
    for (const std::string& path : aggregatePaths) {
        recordInput(path, "aggregate vcf");
        recordInput(vqsr::inputIndexPath(path), "aggregate vcf index");
    }
    recordVcfOutput(outputPath, "recalibration file");
    recordOutput(tranchesPath, "tranches file");
    recordOutput(plotPath, "plot file");

    // The seed is parsed as signed and kept as unsigned; the cast back on the next line restores a
    // negative --srand value unchanged.
    if (seed == 0) seed = uint64_t(int64_t(randomSeed()));
    random = std::make_unique<JavaUtil::Random>(int64_t(seed));
    // The skip is part of what a seed means: another step count would give different draws, and so
    // different results, for the same --srand.
    random->skip(kWarmUpSteps);
}

// Covers a run that ends before its outputs are closed. The null tests work only if whoever closes
// a file earlier also sets its pointer to null.
VarCal::~VarCal() {
    releaseReaders();
    if (tranchesFile) fclose(tranchesFile);
    if (plotFile) fclose(plotFile);
}

// Mode "w" empties an existing file at once. Without --plot_file, plotFile stays null, so its
// users must test it.
void VarCal::openOutputs() {
    if (helpMode()) return;
    GenomeIndex::Options options;
    options.format = "vcf";
    recalWriter = std::make_unique<VCFWriter>(name, options);
    recalWriter->open(outputPath.c_str());
    auto openFile = [](const std::string& path) {
        FILE* f = fopen(path.c_str(), "w");
        if (!f) throw std::invalid_argument("cannot open file " + path + ", " + strerror(errno));
        return f;
    };
    tranchesFile = openFile(tranchesPath);
    if (!plotPath.empty()) plotFile = openFile(plotPath);
}

// Clearing the lists and the pointer makes a second call harmless, which matters because the
// destructor calls this too. Engines created afterwards would have nothing to copy and would
// collect no data, so it belongs after the last createEngine.
void VarCal::releaseReaders() {
    for (VCFCache* r : aggregateReaders) delete r;
    aggregateReaders.clear();
    for (Resource* r : resources) delete r;
    resources.clear();
    delete inputReader;
    inputReader = nullptr;
}

// Must be complete before createEngine: the Engine constructor copies whatever readers exist at
// that moment.
void VarCal::init() {
    Algo::init();
    if (helpMode()) return;
    for (const std::string& path : aggregatePaths) aggregateReaders.push_back(new VCFCache(path.c_str()));
    for (Resource* r : resources) r->open();
    inputReader = new VCFCache(vcfPath.c_str());
    inputReader->warnSkippedContigs(contigIndex, name);
}

Algo::Engine* VarCal::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

// Takes ownership of the result. The blocks are moved, not copied, and empty ones are dropped so
// that gatherData has less to walk.
void VarCal::merge(const Shard*, Algo::Result* result) {
    auto* r = dynamic_cast<VarCal::Result*>(result);
    if (!r) return;
    for (vqsr::DatumBlock& block : r->blocks)
        if (!block.empty()) mergedParts.push_back(std::move(block));
    delete r;
}

// Reserving the full size first means the inserts never reallocate. Anything already in data is
// kept in front, and a second call adds nothing because mergedParts has been emptied.
void VarCal::gatherData() {
    size_t total = data.size();
    for (const auto& part : mergedParts) total += part.size();
    data.reserve(total);
    for (auto& part : mergedParts)
        data.insert(data.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    mergedParts.clear();
}

// ---------------------------------------------------------------- Engine

VarCal::Engine::Engine(VarCal* owner, DriverContext* threadContext)
    : Algo::Engine(owner, threadContext), varcal(owner) {
    // The copies belong to this engine and are deleted with it. Reading through the owner's
    // objects instead would make engines disturb each other's contig and loaded window.
    for (VCFCache* r : owner->aggregateReaders) aggregates.push_back(new VCFCache(*r));
    for (Resource* r : owner->resources) resources.push_back(new Resource(*r));
    if (owner->inputReader) input = new VCFCache(*owner->inputReader);
}

VarCal::Engine::~Engine() {
    for (VCFCache* r : aggregates) delete r;
    for (Resource* r : resources) delete r;
    delete input;
}

// The contig must be set on all readers before a window is loaded. The data blocks need no reset
// here because finishShard leaves them empty.
void VarCal::Engine::beginShard() {
    Algo::Engine::beginShard();
    const char* contig = context->shard.contig;
    for (VCFCache* r : aggregates) r->setContig(contig);
    for (Resource* r : resources) r->reader->setContig(contig);
    if (input) input->setContig(contig);
}

// Afterwards n more data fit without a reallocation. If 1000 data sit in a block of 1024 and 100
// more are due, that block goes to full and a new one of 2048 is reserved, subject to the size
// cap. A window larger than the cap still gets a single block of n.
void VarCal::Engine::makeRoom(size_t n) {
    if (data.size() + n <= data.capacity()) return;
    constexpr size_t kFirst = 1024, kLargest = (size_t(4) << 20) / sizeof(VariantDatum);
    if (!data.empty()) full.push_back(std::move(data));
    size_t size = full.empty() ? kFirst : std::min(2 * full.back().capacity(), kLargest);
    data = vqsr::DatumBlock();
    data.reserve(std::max(n, size));
}

void VarCal::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    begin = windowEnd;
    lines.clear();
    if (!input) return;
    PHASE_TIMER_SCOPE(timer, "fetch_db");
    input->load(windowBegin, windowEnd);
    input->fetch(windowBegin, windowEnd, lines);
    // Counts all fetched lines, before records are dropped by start, type or filter, so n is an
    // upper limit on what collectData can append.
    size_t n = lines.size();
    aggregateLines.resize(aggregates.size());
    for (size_t a = 0; a < aggregates.size(); a++) {
        aggregateLines[a].clear();
        aggregates[a]->load(windowBegin, windowEnd);
        aggregates[a]->fetch(windowBegin, windowEnd, aggregateLines[a]);
        n += aggregateLines[a].size();
    }
    // The window's data in one block, for matchResources.
    makeRoom(n);
    // Read this after makeRoom, not before: makeRoom may have started a new block, in which case
    // the window begins at index 0.
    size_t first = data.size();
    collectData(windowBegin, windowEnd, lines, data, false);
    for (const std::vector<const VcfLine*>& list : aggregateLines) collectData(windowBegin, windowEnd, list, data, true);
    matchResources(windowBegin, windowEnd, first);
}

void VarCal::Engine::collectData(uint32_t windowBegin, uint32_t windowEnd, const std::vector<const VcfLine*>& list,
                                 vqsr::DatumBlock& out, bool aggregate) {
    VariantDatum datum;
    for (const VcfLine* line : list) {
        // The window is half open and a record belongs to the window that holds its start. A
        // deletion reaching over a window border is therefore stored once, not once per window.
        if (line->start < windowBegin || line->start >= windowEnd) continue;
        // Starts afresh each time, since push_back moved the previous datum's contents away and
        // flags from a skipped record must not carry over.
        datum = VariantDatum();
        datum.aggre = aggregate;
        datum.varType = getVariantType(line->ref(), line->alt(), &datum.altCount);
        // A record is INDEL class as soon as one allele is an INDEL; otherwise it is class 1,
        // which includes MNPs. Mask 3 (A to G,AT) is therefore kept for INDEL and BOTH but not for
        // SNP, and mask 4 is kept for SNP and BOTH. Mask 0 is dropped because it holds no variant.
        int16_t cls = (datum.varType & 2) ? 2 : 1;
        if (datum.varType == 0 || (cls & varcal->varType) == 0) continue;
        if (!fillVariantDatum(*line, datum, &varcal->annotations, varcal->contigIndex, &varcal->ignoredFilters))
            continue;
        // Readers are set to the shard's contig, so only a file that
        // disagrees with its own index can get here with another name.
        if (datum.contig < 0 || strcmp(line->chrom(), context->shard.contig) != 0)
            throw std::runtime_error(varcal->name + ": contig " + line->chrom() +
                                     " of a record is not the contig its index gives (" + context->shard.contig +
                                     ")");
        out.push_back(std::move(datum));
    }
}

// Each resource record is taken in the window where it starts, against the
// data that start there: those are this window's data.
void VarCal::Engine::matchResources(uint32_t windowBegin, uint32_t windowEnd, size_t windowFirst) {
    byPos.clear();
    // The stored indexes count from the start of the block, not of the window. They stay valid
    // because nothing is appended to data while the resources are matched.
    for (size_t i = windowFirst; i < data.size(); i++) byPos.emplace_back(data[i].pos, i);
    if (byPos.empty()) return;
    // Usually sorted already (a VCF in order); the pairs sort by start, then index.
    if (!std::is_sorted(byPos.begin(), byPos.end())) std::sort(byPos.begin(), byPos.end());
    for (Resource* r : resources) {
        resourceLines.clear();
        r->reader->load(windowBegin, windowEnd);
        r->reader->fetch(windowBegin, windowEnd, resourceLines);
        for (const VcfLine* line : resourceLines) {
            if (line->start < windowBegin || line->start >= windowEnd) continue;
            // The comparison looks at the start alone, so the 0 in the key has no effect and the
            // range covers all data at that position.
            auto range = std::equal_range(byPos.begin(), byPos.end(), std::make_pair(line->start, size_t(0)),
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
            if (range.first == range.second) continue;
            int16_t type = getVariantType(line->ref(), line->alt(), nullptr);
            // The "." test is needed because getVariantType gives such a record a non-zero type.
            // The filter is tested as a whole here: ignoredFilters applies to the input, not to
            // resources.
            bool usable = type != 0 && strcmp(line->alt(), ".") != 0 && isPassFilter(line->filter());
            for (auto it = range.first; it != range.second; ++it) {
                VariantDatum& d = data[it->second];
                // A bad resource marks by position alone, whatever the type or filter of its
                // record. The labels below also need a usable record of the same class, INDEL or
                // not. Alleles are not compared, so an A to G record labels an A to C datum at the
                // same start.
                if (r->bad) d.bad = true;
                if (!usable || (type & 2) != (d.varType & 2)) continue;
                if (r->known) d.known = true;
                if (r->truth) d.truth = true;
                if (r->training) d.training = true;
                // Counts matching records, so two matching records of one consensus resource add
                // 2.
                if (r->consensus) d.cc++;
                // When several resources match, the largest prior wins. The values are still
                // Phred-scaled at this point.
                d.prior = std::max(r->prior, d.prior);
            }
        }
    }
}

Algo::Result* VarCal::Engine::finishShard() {
    if (!data.empty()) full.push_back(std::move(data));
    data = vqsr::DatumBlock();
    for (vqsr::DatumBlock& block : full)
        for (VariantDatum& d : block) {
            // Converts a Phred-scaled prior Q to log10 odds of being true. Q = 10 gives p = 0.1
            // and log10(0.9) - log10(0.1), about 0.954. It must happen once per datum and after
            // all matching, as matchResources compares Phred values. Writing p for 1 - (1 - p)
            // could change the last digits through rounding.
            double p = std::pow(10.0, -d.prior / 10);
            d.prior = std::log10(1 - p) - std::log10(1 - (1 - p));
        }
    auto* result = new VarCal::Result;
    // The swap hands the blocks over without copying and leaves the engine empty for its next
    // shard. merge deletes the result.
    result->blocks.swap(full);
    full.clear();
    return result;
}
