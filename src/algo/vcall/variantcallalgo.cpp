/*
 * Builds the header, options and output of a variant caller that works shard by shard and ends in
 * one VCF or GVCF. The options must be in place before init, which settles the annotations and
 * bands and writes the header, and before an Engine is built, since it copies the thresholds. An
 * Engine writes its shard to a temporary file between beginShard and finishShard, and hands back a
 * Result with the file's path and the GQ blocks at its two edges. merge joins that part to the
 * shared writer and finish closes it. A null writer means that no output is wanted.
 */
#include "algo/vcall/variantcallalgo.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "driver/fastareader.h"
#include "driver/logspacemath.h"
#include "driver/optiontable.h"
#include "driver/sysutil.h"
#include "readdata/iohandle.h"
#include "readdata/readcache.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"

namespace {

// Ranges exclude their upper end, so this gives 1 to 59 one by one, then 60, 70, 80, 90, then 99.
const char kDefaultBands[] = "1-60,60-99/10,99";
const char* const kDefaultAnnotations[] = {"AC",           "AF",           "AN",     "DP",
                                           "MLEAC",        "MLEAF",        "MQ",     "MQ0",
                                           "QD",           "FS",           "SOR",    "BaseQRankSum",
                                           "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                           "InbreedingCoeff", "ExcessHet"};

// The assembly a reference path names, by substring in this order.
const char* assemblyOf(const std::string& path) {
    // The search covers the whole path, directories included, and the first match wins: a path
    // holding both hg19 and b37 gives hg19. The shorter patterns catch names such as human_g1k_v37
    // and GRCh38.
    auto has = [&](const char* s) { return path.find(s) != std::string::npos; };
    if (has("hg18")) return "hg18";
    if (has("hg19")) return "hg19";
    if (has("b36")) return "b36";
    if (has("b37") || has("v37")) return "b37";
    if (has("hg38") || has("h38")) return "hg38";
    return "unknown";
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The index a reader of path loads.
std::string inputIndexPath(const std::string& path) {
    // An .idx file is preferred. The .tbi name is returned without a look at the disk, so the
    // result may name a file that does not exist.
    if (fileExists(path + ".idx")) return path + ".idx";
    return path + ".tbi";
}

}  // namespace

// Turns text into the exclusive upper bounds of the GQ bands, strictly ascending from at least 1
// and closed by INT_MAX. Null text gives the single band from 0 to INT_MAX. On false, bands may
// hold the items read before the bad one, so the caller must not use it.
bool parseGQBands(std::vector<int>& bands, const char* text) {
    bands.clear();
    if (text) {
        for (const std::string& item : splitAll(text, ',')) {
            int lo = 0, hiRead = 0, step = 1;
            // The count of numbers read tells the forms apart: 1 is a single bound, 2 a range with
            // step 1, 3 a range with its own step.
            int n = sscanf(item.c_str(), "%d-%d/%d", &lo, &hiRead, &step);
            if (n < 1) return false;
            // In 64 bits, so that a last band of 2147483647 can be named.
            const int64_t hi = n == 1 ? int64_t(lo) + 1 : hiRead;
            int last = bands.empty() ? 0 : bands.back();
            // Each item must begin above the last bound already stored, which rejects 0, overlaps
            // and duplicates. After 1-60 the last bound is 59, so 60 is the lowest start allowed.
            // A step below 1 would keep the loop from ending.
            if (lo <= last || lo >= hi || step < 1) return false;
            for (int64_t v = lo; v < hi; v += step) bands.push_back(int(v));
        }
        // The closing bound was named in the text; adding it again would create an empty band.
        if (!bands.empty() && bands.back() == INT_MAX) return true;
    }
    bands.push_back(INT_MAX);
    return true;
}

// ---------------------------------------------------------------------------
// The algo

VariantCallAlgo::VariantCallAlgo(DriverContext* ctx, const char* algoName)
    : Algo(ctx, 1, const_cast<char**>(&algoName)) {
    setUp();
}

VariantCallAlgo::VariantCallAlgo(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) { setUp(); }

void VariantCallAlgo::setUp() {
    // Replaces the mode bits with bit 0 alone but keeps bit 31 if it was set. init adds the
    // sharded and non-traversal bits later.
    modes = 1u | (modes & (1u << 31));
    if (context && context->reference) {
        FastaReader* ref = context->reference;
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ref->getContigs(contigs, byName);
        const char* assembly = assemblyOf(ref->path);
        for (const Contig& c : contigs) {
            std::string length = std::to_string(int(c.length));
            header.addDefinition("contig", c.name, "length", length.c_str(), "assembly", assembly,
                                 (const char*)nullptr);
        }
        header.addMeta("reference", ("file://" + ref->path).c_str());
    }
    if (context && context->reads)
        for (const char* sample : context->reads->header.samples) header.addSample(sample);
    // These defaults are in place before any option is applied, so options edit this set rather
    // than build one from nothing.
    for (const char* a : kDefaultAnnotations) requestedAnnotations.insert(a);
}

VariantCallAlgo::~VariantCallAlgo() {
    delete writer;
    delete dbsnp;
    delete givenAlleles;
}

void VariantCallAlgo::addCommandLineHeader(int argc, char** argv) {
    header.addCommandLine(name, context ? context->commandLine : std::string(), argc, argv);
}

// Steps to the next option that the caller has to handle, and returns false once the arguments are
// used up. The dbsnp path is taken here and never reaches the caller; if given twice, the last one
// stays.
bool VariantCallAlgo::nextOption(OptionTable& table, int argc, char** argv, std::string& option, const char*& value) {
    for (;;) {
        int c = table.parse(argc, argv, nullptr);
        if (c == -1) return false;
        if (c == 'd') {
            dbsnpPath = optarg;
            continue;
        }
        // A negative row means the parser matched no entry of the table, so there is no name to
        // look up.
        if (table.lastRow < 0) throw std::invalid_argument(name + ": unknown option");
        option = table.specs[size_t(table.lastRow)].name;
        value = optarg;
        return true;
    }
}

// Returns false for an option it does not know, so that a caller can try its own. A known option
// with a bad emit mode throws instead, and gvcf counts as bad unless allowGVCF is set.
bool VariantCallAlgo::parseCallerOption(const std::string& option, const char* value, bool allowGVCF) {
    if (option == "call_conf") {
        callConf = parseOptionNumber<double>(value, option, name);
    } else if (option == "emit_conf") {
        emitConf = parseOptionNumber<double>(value, option, name);
    } else if (option == "emit_mode") {
        if (strcasecmp(value, "variant") == 0)
            emitMode = kEmitVariant;
        else if (strcasecmp(value, "confident") == 0)
            emitMode = kEmitConfident;
        else if (strcasecmp(value, "all") == 0)
            emitMode = kEmitAll;
        else if (allowGVCF && strcasecmp(value, "gvcf") == 0)
            emitMode = kEmitGVCF;
        else
            throw std::invalid_argument(name + ": unknown emit mode " + value);
    } else {
        return false;
    }
    return true;
}

// Appends to names, so repeated options add up in the order given.
void VariantCallAlgo::splitAnnotationOption(const char* value, std::vector<std::string>& names) {
    for (std::string& name : splitAll(value, ',')) names.push_back(std::move(name));
}

// Names act from left to right, so order matters: none,QD leaves only QD, while QD,none leaves
// nothing. A leading ! removes one name.
void VariantCallAlgo::applyAnnotationOptions(const std::vector<std::string>& names) {
    for (const std::string& a : names) {
        // Also keeps the a[0] test below away from an empty name.
        if (a.empty()) continue;
        if (a == "none")
            requestedAnnotations.clear();
        else if (a[0] == '!')
            removeAnnotation(a.substr(1));
        else
            addAnnotation(a);
    }
}

// Keeps the paths in the order given, which is the order finish joins them in.
void VariantCallAlgo::mergePartialOutputs(int count, char** paths) {
    partialOutputs.assign(paths, paths + count);
    for (const std::string& p : partialOutputs) {
        recordInput(p, "partial output");
        recordInput(inputIndexPath(p), "partial output index");
    }
}

void VariantCallAlgo::recordFiles() {
    recordVcfOutput(outputPath);
    recordPartBase(outputPath);
    if (!dbsnpPath.empty()) {
        recordInput(dbsnpPath, "dbsnp");
        recordInput(inputIndexPath(dbsnpPath), "dbsnp index");
    }
    if (!givenPath.empty()) {
        recordInput(givenPath, "given alleles");
        recordInput(inputIndexPath(givenPath), "given alleles index");
    }
}

// Needs the final set of requested names, so init calls it after the GVCF replacements. An unknown
// name is reported and skipped; it does not stop the run.
void VariantCallAlgo::initAnnotations() {
    for (const std::string& id : requestedAnnotations) {
        const Annotator* a = findAnnotator(id);
        if (!a) {
            fprintf(stderr, "Unknown annotation %s\n", id.c_str());
            continue;
        }
        a->enableField(id, header, enabledFields);
        activeAnnotators.insert(a);
    }
}

// Switches on an annotator whether or not it was requested. Unlike initAnnotations it passes over
// an unknown id silently.
void VariantCallAlgo::enableAnnotation(const std::string& id) {
    const Annotator* a = findAnnotator(id);
    if (!a) return;
    a->enable(id.c_str(), header, enabledFields);
    activeAnnotators.insert(a);
}

// Has to run before the end of init, where the header goes to the writer. In help mode or without
// an output path, writer stays null.
void VariantCallAlgo::openOutputs() {
    if (helpMode() || outputPath.empty()) return;
    GenomeIndex::Options options;
    options.format = "vcf";
    // When finished partial outputs are joined, the writer gets neither the sharded nor the gvcf
    // option, whatever the emit mode says.
    const bool merging = !partialOutputs.empty() || context->mode == kModeNonTraversal;
    options.sharded = !merging && context->mode == kModeShardedTraversal;
    options.gvcf = !merging && emitMode == kEmitGVCF;
    writer = new GVCFWriter(name, options);
    writer->open(outputPath.c_str());
    writer->compressPartsOnJoin(context->pool);
}

void VariantCallAlgo::init() {
    // Set before the base init runs, so that it already sees both modes as supported.
    modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);
    Algo::init();
    // Without a traversal nothing is called, so no resources are loaded and the header is not
    // written here.
    if (context->mode == kModeNonTraversal || context->mode == kModeHelp) return;

    // Sized for two per sample plus one: 3 samples ask for 7.
    LogSpaceMath::ensureCache(2 * int(header.samples.size()) + 1);
    // LowQual is declared when the emit threshold lies below the call threshold, or when
    // everything is emitted.
    if (callConf > emitConf || emitMode == kEmitAll)
        header.addDefinition("FILTER", "LowQual", "Description", "\"Low quality\"", (const char*)nullptr);
    if (!dbsnpPath.empty()) {
        dbsnp = new VCFCache(dbsnpPath.c_str());
        // Contigs can only be compared when there is a reference; without one the dbsnp file is
        // used unchecked.
        if (context->reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> byName;
            context->reference->getContigs(contigs, byName);
            if (!dbsnp->checkContigs(contigs, byName, false))
                throw std::invalid_argument(name + ": contigs in vcf " + dbsnpPath +
                                            " are not compatible with the reference");
            checkResourceVcf("--dbsnp", dbsnpPath, *dbsnp, contigs, ResourceVcfRule::kDbsnp);
        }
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(id);
    if (emitMode == kEmitGVCF) {
        if (header.samples.size() != 1)
            throw std::invalid_argument(name + ": Only a single sample is allowed in GVCF emit mode");
        header.addDefinition("ALT", "NON_REF", "Description",
                             "\"Represents any possible alternative allele at this location\"", (const char*)nullptr);
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        // A successful parse leaves at least INT_MAX in the list, so an empty one means that no
        // bands were set.
        if (gqBands.empty()) parseGQBands(gqBands, kDefaultBands);
        for (size_t i = 0; i < gqBands.size(); i++) {
            // Each band starts where the one before it ends. The default bands give GVCFBlock0-1
            // first, then 1-2, and so on up to 90-99 and 99-2147483647.
            int lo = i == 0 ? 0 : gqBands[i - 1];
            char key[64], value[128];
            snprintf(key, sizeof key, "GVCFBlock%d-%d", lo, gqBands[i]);
            snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, gqBands[i]);
            header.addMeta(key, value);
        }
        // GVCF swaps some site annotations for others: MQ becomes RAW_MQ, and FS or SOR becomes
        // SB. DP stays and brings MIN_DP with it. This must come before initAnnotations, which
        // reads the set.
        if (requestedAnnotations.count("DP")) requestedAnnotations.insert("MIN_DP");
        if (requestedAnnotations.erase("MQ")) requestedAnnotations.insert("RAW_MQ");
        if (requestedAnnotations.count("FS") || requestedAnnotations.count("SOR")) {
            requestedAnnotations.erase("FS");
            requestedAnnotations.erase("SOR");
            requestedAnnotations.insert("SB");
        }
    }
    initAnnotations();
    if (emitMode == kEmitGVCF) {
        // Reference blocks always carry MIN_DP and variant records SB, even
        // when the annotations that need them were not asked for: declare
        // both lines, without making their annotators active.
        const char *number, *type, *description;
        for (const char* id : {"MIN_DP", "SB"}) {
            if (header.getFormatDefinition(id, number, type, description)) continue;
            AnnotationFields declaredOnly;
            if (const Annotator* a = findAnnotator(id)) a->enableField(id, header, declaredOnly);
        }
    }
    if (!writer) return;
    VcfHeader::ContigGroups groups = header.getContigs();
    // The index takes the contigs of the first group only, and gets them before the header is
    // written.
    if (!groups.empty()) writer->genomeIndex()->setContigs(groups.begin()->second);
    // A partial output names the loci it covers: the merge that joins it
    // tells overlapping parts from neighbours whose data meet at a cut.
    // Loci that came with the header of an input are not this output's.
    const std::string shardMeta = std::string(kShardHeaderKey) + "=";
    // rfind with position 0 tests for a prefix, so only lines that begin with the shard key are
    // dropped, before this run's own line is added.
    std::erase_if(header.meta, [&](const std::string& line) { return line.rfind(shardMeta, 0) == 0; });
    if (context->mode == kModeShardedTraversal && !context->shardSpans.empty())
        header.addMeta(kShardHeaderKey, shardSpansText(context->shardSpans).c_str());
    writer->writeHeader(header);
}

// Takes ownership of the result and frees it even if joining throws. The temporary file is deleted
// only after it has been joined; a null result is ignored.
void VariantCallAlgo::merge(const Shard*, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> part(static_cast<Result*>(result));
    writer->mergeTempFile(part.get(), part->tempPath.c_str());
    unlink(part->tempPath.c_str());
}

void VariantCallAlgo::finish() {
    Algo::finish();
    if (!writer) return;
    // Partial outputs are joined before close, since close completes the output.
    for (const std::string& p : partialOutputs) writer->merge(p.c_str());
    writer->close();
}

// An estimate: a flat 1024 bytes plus 16 for each position in the two edge blocks. A first block
// of 100 to 150 with an empty last one gives 1824. The comparisons keep an unsigned difference
// from wrapping.
int64_t VariantCallAlgo::Result::memoryUsage() {
    int64_t bytes = 1024;
    if (first.start < first.end) bytes += 16 * int64_t(first.end - first.start);
    if (last.start < last.end) bytes += 16 * int64_t(last.end - last.start);
    return bytes;
}

// ---------------------------------------------------------------------------
// The engine

VariantCallAlgo::Engine::Engine(DriverContext* threadContext, VariantCallAlgo* owner)
    : Algo::Engine(owner, threadContext),
      caller(owner),
      header(&owner->header),
      activeAnnotators(&owner->activeAnnotators),
      enabledFields(&owner->enabledFields),
      outputPath(owner->outputPath),
      callConf(owner->callConf),
      emitConf(owner->emitConf),
      emitMode(owner->emitMode),
      gqBands(&owner->gqBands),
      snpPriorCache(owner->snpPriorCache),
      indelPriorCache(owner->indelPriorCache) {
    // Each engine gets its own writer and caches, while the header, annotators and bands are
    // pointers into the owner, which must outlive it. If a constructor throws, its destructor does
    // not run, so the guards free the earlier copies until the last one exists.
    if (owner->writer) shardWriter = owner->writer->clone();
    std::unique_ptr<VCFWriter> guard(shardWriter);
    if (owner->dbsnp) dbsnp = new VCFCache(*owner->dbsnp);
    std::unique_ptr<VCFCache> dbsnpGuard(dbsnp);
    if (owner->givenAlleles) givenAlleles = new VCFCache(*owner->givenAlleles);
    guard.release();
    dbsnpGuard.release();
}

VariantCallAlgo::Engine::~Engine() {
    delete shardWriter;
    delete dbsnp;
    delete givenAlleles;
}

void VariantCallAlgo::Engine::beginShard() {
    Algo::Engine::beginShard();
    const Shard& shard = context->shard;
    tempPath = shardName(outputPath);
    if (shardWriter) {
        // Parts compress on the pool: the workers of the last shards get help.
        shardWriter->setThreadPool(context->pool);
        // The last shard's part is compressed as it goes: stored, it would
        // be compressed after the shard ends, with the run waiting.
        shardWriter->compressWhileWriting(context->lastShard);
        shardWriter->open(tempPath.c_str());
        shardWriter->beginContig(shard.contig);
    }
    // With a whole-shard reach the engine walks beyond the shard on both sides, and the clip
    // bounds then mark what may be written. A shard of 1000-2000 walked as 900-2100 gets clipBegin
    // 1000 and clipEnd 2000. Where the walk does not go past the shard, 0 and UINT32_MAX mean no
    // clipping on that side.
    shardBegin = algo->wholeShardReach() > 0 ? walkBeginOf(shard) : shard.begin;
    shardEnd = callEnd(shard);
    clipBegin = shard.begin > shardBegin ? shard.begin : 0;
    clipEnd = shard.end < shardEnd ? shard.end : UINT32_MAX;
    outputClosed = false;
    tailBlock.reset(0);
    // UINT32_MAX marks that no first block is known yet; finishShard tests for it.
    firstBlock.reset(UINT32_MAX);
    currentBlock.reset(0);
    dbsnpLines.clear();
    if (dbsnp) dbsnp->setContig(shard.contig);
    if (givenAlleles) givenAlleles->setContig(shard.contig);
}

void VariantCallAlgo::Engine::writeRecord(VariantContext& rec) {
    // Only the start position is tested, so a record that starts inside the clip is written whole
    // even if it ends outside.
    if (!shardWriter || outsideClip(uint32_t(rec.pos))) return;
    IOHandle* out = shardWriter->output();
    {
        // The inner scope destroys the index entry once the record is written and before the
        // stream's error is checked.
        VCFWriter::IndexEntry entry(shardWriter, uint32_t(rec.pos), uint32_t(rec.end));
        rec.write(out, header->samples);
    }
    if (out->error_code()) failPartWrite(out);
}

// Always throws. A null stream means that the cause has to come from errno, so nothing that
// changes errno may run before the call.
void VariantCallAlgo::Engine::failPartWrite(IOHandle* out) const {
    // Printed as perror would, but from the stream: a compressed stream's
    // error code is a set of flags, not the system error behind them.
    fprintf(stderr, "%s: %s\n", tempPath.c_str(), out ? out->error_text() : strerror(errno));
    throw std::runtime_error(algo->name + ": failed to write to temp file");
}

void VariantCallAlgo::Engine::claimNothingPastShardEnd() {
    // This is the shard's own end, not the walk's end kept in the member of the same name. With an
    // end of 2000, a block start of 2050 moves to 2000, or to the block's end if that is larger,
    // say 2030.
    const uint32_t shardEnd = context->shard.end;
    if (currentBlock.start > shardEnd) currentBlock.start = std::max(shardEnd, currentBlock.end);
}

uint32_t VariantCallAlgo::Engine::callEnd(const Shard& shard) const {
    return algo->wholeShardReach() > 0 ? walkEndOf(shard) : shard.end;
}

// Freezes the pending block at the moment output ends. Later calls do nothing, and finishShard
// takes the frozen copy, so what the walk does to currentBlock afterwards has no effect on the
// result.
void VariantCallAlgo::Engine::closeOutput() {
    if (outputClosed) return;
    outputClosed = true;
    tailBlock = currentBlock;
    // A record before clipEnd that reaches past it claims nothing there: the
    // next --shard run writes what lies inside it from clipEnd on.
    if (tailBlock.empty() && tailBlock.start > clipEnd) tailBlock.reset(clipEnd);
}

Algo::Result* VariantCallAlgo::Engine::finishShard() {
    const Shard& shard = context->shard;
    // A clipped shard has to end on the frozen block, even if the walk never closed the output
    // itself.
    if (clipEnd != UINT32_MAX) closeOutput();
    // A block still open at the end of the source is flushed here, as no later shard could extend
    // it. Elsewhere it stays open and travels in the result.
    if (outputClosed) std::swap(currentBlock, tailBlock);
    else if (!currentBlock.empty() && shard.source && callEnd(shard) >= shard.source->end) flushGQBlock();
    // No first block was recorded, so first becomes an empty block at the start of the last one.
    // If an open block of 1000-2000 is all there is, first is empty at 1000 and last holds the
    // block. With no open block either, both sit empty at the shard's end.
    if (firstBlock.start == UINT32_MAX) {
        if (currentBlock.empty()) currentBlock.start = currentBlock.end = shard.end;
        firstBlock.reset(currentBlock.start);
    }
    auto* result = new Result;
    std::unique_ptr<Result> guard(result);
    result->tempPath = tempPath;
    std::swap(result->first, firstBlock);
    std::swap(result->last, currentBlock);
    firstBlock.reset(0);
    currentBlock.reset(0);
    if (shardWriter) {
        // The result must already hold both blocks here, and endContig has to come before close.
        shardWriter->endContig(result);
        try {
            shardWriter->close();
        } catch (const std::exception&) {
            IOHandle* out = shardWriter->output();
            // Passes the stream only if it recorded an error itself; otherwise the message comes
            // from errno. The guard frees the result on this path.
            failPartWrite(out && out->error_code() ? out : nullptr);
        }
    }
    return guard.release();
}
