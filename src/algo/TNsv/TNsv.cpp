/*
 * Scans aligned reads shard by shard for structural-variant evidence and joins the shards' text
 * into one output file. Both constructors end in checkOptions, which fills params, demands a
 * single output and turns the sample names into the ids the scanner is given. Each Engine works on
 * its own part file: beginShard opens it, processReads appends a window's evidence, and
 * finishShard closes it and passes its path on in a Result. merge appends that part to the shared
 * output and deletes it, so openOutputs has to come before the first merge and finish after the
 * last.
 */
#include "algo/TNsv/TNsv.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>

#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "readdata/readcache.h"

namespace {

// Listed in help mode, so that "driver -h --algo TNsv" says what the algo
// takes like every other algo's help.
const OptionSpec kOptions[] = {
    {"normal_sample", 1, 0, "Normal sample name (none: tumor only)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_locus_gap", 1, 0, "Soft-clip junctions this close share a cluster (default: 0)"},
    {"min_read_support", 1, 0, "Minimum reads of a junction in syn_mode (default: 3)"},
    {"max_seq_padding", 1, 0, "Accepted, not used (default: 150)"},
    {"min_mut_len", 1, 0, "Minimum soft-clip length of a junction (default: 10)"},
    {"init_min_read_support", 1, 0, "Minimum reads agreeing with a clipped read\n(default: 1)"},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s --tumor_sample SAMPLE [algo_options] evidence.txt\n\n";

// Reference bases kept on each side of a window.
constexpr uint32_t kRefPadding = 350;
// Size of merge's stack buffer: a part of 2500 bytes is copied in pieces of 1024, 1024 and 452.
constexpr size_t kCopyPiece = 1024;

}  // namespace

REGISTER_ALGO(TNsv);

// In help mode the constructor returns before checkOptions, so such an object has no output path
// and both sample ids are still -1.
TNsv::TNsv(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Bit 31 is the one bit kept from what the base constructor left in modes, and bit 0 is set.
    // checkOptions adds bit 1 once the options and inputs have passed, so a help-mode object never
    // gets it here.
    modes = 1 | (modes & (1u << 31));
    OptionTable table;
    table.addTable(kOptions);
    if (helpMode()) {
        printAlgoHelp(kUsage, name.c_str(), &table);
        return;
    }
    OptionMap options;
    int index = 0, c;
    while ((c = table.parse(argc, argv, &index)) != -1) {
        if (c != 0) {
            char text[32];
            snprintf(text, sizeof text, "option %c", c);
            perror(text);
            throw std::invalid_argument(name + ": unknown option ");
        }
        // A repeated option overwrites the earlier text, so the last one on the command line
        // counts. The map holds pointers to the arguments, not copies.
        options[table.specs[size_t(index)].name] = optarg;
    }
    // Keeps the first output's index within 1 to argc, so that argc - first cannot go negative and
    // the program name is not taken for an output.
    const int first = std::min(std::max(optind, 1), argc);
    checkOptions(options, argc - first, argv + first, false);
}

// The base class gets an argument list of one entry, the algo's name, since the real options
// arrive in the map and are read by checkOptions.
TNsv::TNsv(DriverContext* ctx, const char* algoName, const OptionMap& options, int nOutputs,
           const char* const* outputs, bool strict)
    : Algo(ctx, 1, const_cast<char**>(&algoName)) {
    modes = 1 | (modes & (1u << 31));
    checkOptions(options, nOutputs, outputs, strict);
}

// Shared by both constructors. It runs in a fixed order: options, then the single output, then the
// inputs, and last the read groups, whose matching needs both sample names already set. Any
// failure throws std::invalid_argument, before a file is opened.
void TNsv::checkOptions(const OptionMap& options, int nOutputs, const char* const* outputs, bool strict) {
    auto number = [this](const std::string& key, const char* value) {
        return parseOptionNumber<int>(value ? value : "", key, name);
    };
    // Gaps, lengths and read counts are not negative.
    auto count = [this](const std::string& key, const char* value) {
        return parseOptionCount<int>(value ? value : "", key, name);
    };
    for (const auto& [key, value] : options) {
        if (key == "normal_sample") {
            normalSample = value ? value : "";
        } else if (key == "tumor_sample") {
            tumorSample = value ? value : "";
        } else if (key == "max_locus_gap") {
            params.maxLocusGap = count(key, value);
        } else if (key == "min_read_support") {
            params.minReadSupport = count(key, value);
        } else if (key == "max_seq_padding") {
            params.maxSeqPadding = count(key, value);
        } else if (key == "min_mut_len") {
            params.minMutLen = count(key, value);
        } else if (key == "init_min_read_support") {
            params.initMinReadSupport = count(key, value);
        } else if (key == "syn_mode") {
            // Present means on, whatever the value.
            params.synMode = 1;
        } else if (key == "max_isize") {
            params.maxIsize = number(key, value);
        } else if (key == "min_isize") {
            // With strict off, a key not listed here is passed over in silence. That lets one map
            // serve two readers: MinSVSize, for instance, means nothing here but is read by
            // DetectSVs.
            params.minIsize = number(key, value);
        } else if (strict) {
            perror(key.c_str());
            throw std::invalid_argument(name + ": unknown option");
        }
    }
    if (nOutputs < 1) throw std::invalid_argument(name + ": missing output file");
    if (nOutputs > 1) throw std::invalid_argument(name + ": extra argument after output");
    const bool haveReads = context && context->reads;
    if (!context || !context->reference)
        throw std::invalid_argument(name + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name + ": missing bam input");
    outputPath = outputs[0] ? outputs[0] : "";
    recordOutput(outputPath);
    recordPartBase(outputPath);
    modes |= 2;

    // Finds the sample index behind each name. Several read groups of one sample are fine, as a
    // known index is skipped; a second index under the same name is refused. A read group matching
    // neither name is an error too, so an input holding a third sample cannot be used.
    for (const ReadGroup& rg : context->reads->header.readGroups) {
        if (rg.sampleIndex == tumorSampleId || rg.sampleIndex == normalSampleId) continue;
        const char* sample = rg.sample ? rg.sample : "";
        // The tumor name is compared first. If both options give the same name, the normal id
        // stays -1 and the check after the loop throws.
        if (tumorSample == sample) {
            if (tumorSampleId != -1) throw std::invalid_argument(name + ": multiple tumor sample id");
            tumorSampleId = rg.sampleIndex;
        } else if (normalSample == sample) {
            if (normalSampleId != -1) throw std::invalid_argument(name + ": multiple normal sample id");
            normalSampleId = rg.sampleIndex;
        } else {
            throw std::invalid_argument(name + ": unmatched sample name");
        }
    }
    if (tumorSampleId == -1) throw std::invalid_argument(name + ": tumor sample id not initialized");
    if (!normalSample.empty() && normalSampleId == -1)
        throw std::invalid_argument(name + ": normal sample id not initialized");
}

TNsv::~TNsv() {
    // A failed run: the driver removes the output.
    if (output) fclose(output);
}

// Truncates an existing file. With an empty path output stays null, and beginShard, merge and
// finish then skip their file work.
void TNsv::openOutputs() {
    if (outputPath.empty()) return;
    output = fopen(outputPath.c_str(), "w");
    if (!output) {
        perror(outputPath.c_str());
        throw std::runtime_error(name + ": failed to open output file");
    }
}

void TNsv::init() { Algo::init(); }

Algo::Engine* TNsv::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

// Takes ownership of the result and frees it at once, which is why the path is copied out first. A
// read error throws before the unlink and leaves the part on disk; after a write error the part is
// already gone when the exception leaves.
void TNsv::merge(const Shard*, Algo::Result* result) {
    if (!result) return;
    Result* part = static_cast<Result*>(result);
    const std::string path = part->tempPath;
    delete part;
    if (outputPath.empty() || !output || path.empty()) return;
    FILE* in = fopen(path.c_str(), "r");
    if (!in) {
        perror(path.c_str());
        throw std::runtime_error(name + ": failed to open temp file");
    }
    char buffer[kCopyPiece];
    bool readFailed = false, writeFailed = false;
    int err = 0;
    // The size is measured up front so that the loop can tell a complete copy from one that ended
    // early.
    if (fseeko(in, 0, SEEK_END) != 0) {
        readFailed = true;
        err = errno;
    }
    const off_t size = readFailed ? 0 : ftello(in);
    if (!readFailed && (size < 0 || fseeko(in, 0, SEEK_SET) != 0)) {
        readFailed = true;
        err = errno;
    }
    for (off_t copied = 0; !readFailed && copied < size;) {
        const size_t want = size_t(std::min<off_t>(off_t(kCopyPiece), size - copied));
        // A short read is no error: the loop moves on by what it got and asks again for the rest.
        // Only zero bytes before the measured size counts as failure.
        const size_t got = fread(buffer, 1, want, in);
        if (got == 0) {
            // The part is shorter than its size said: never append it half.
            readFailed = true;
            err = ferror(in) ? errno : EIO;
            break;
        }
        if (fwrite(buffer, 1, got, output) != got) {
            writeFailed = true;
            err = errno;
            break;
        }
        copied += off_t(got);
    }
    fclose(in);
    if (readFailed) {
        // fclose and unlink may change errno, so the value saved at the failure is put back for
        // perror.
        errno = err;
        perror(path.c_str());
        throw std::runtime_error(name + ": failed to read temp file");
    }
    unlink(path.c_str());
    if (writeFailed) {
        errno = err;
        perror(outputPath.c_str());
        throw std::runtime_error(name + ": failed to write output file");
    }
}

// Writes are buffered, so a full disk may show only when the file is closed; both the stream's
// earlier error state and the result of fclose are checked.
void TNsv::finish() {
    Algo::finish();
    if (!output) return;
    // Has to be read before fclose, after which the stream may no longer be touched.
    const bool failedBefore = ferror(output) != 0;
    int err = errno;
    const int closed = fclose(output);
    // Cleared before any throw, or the destructor would close the same stream a second time.
    output = nullptr;
    if (closed != 0) err = errno;
    if (failedBefore || closed != 0) {
        errno = err;
        perror(outputPath.c_str());
        throw std::runtime_error(name + ": failed to close output file");
    }
}

TNsv::Engine::Engine(TNsv* algo, DriverContext* threadContext) : Algo::Engine(algo, threadContext), owner(algo) {}

// Closes a part whose shard was abandoned midway; after finishShard the pointer is null and
// nothing is left to do.
TNsv::Engine::~Engine() {
    if (tempFile) fclose(tempFile);
}

// Starts a shard with a fresh part file. The old pointer is simply overwritten, so the previous
// shard must have gone through finishShard first.
void TNsv::Engine::beginShard() {
    Algo::Engine::beginShard();
    // The last window fetches up to this end: on a contig of 4800 bases, an end of 5000 becomes
    // 4800.
    if (context->contig && end > context->contig->length) end = context->contig->length;
    tempFile = nullptr;
    tempPath.clear();
    if (owner->outputPath.empty()) return;
    tempPath = shardName(owner->outputPath);
    tempFile = fopen(tempPath.c_str(), "w");
    if (!tempFile) {
        perror(tempPath.c_str());
        throw std::runtime_error(owner->name + ": failed to open temp file");
    }
}

// Handles the window from a up to b and appends its evidence to the part file. A window without
// reads writes nothing.
void TNsv::Engine::processReads(uint32_t a, uint32_t b) {
    PHASE_TIMER_SCOPE(exec, "Engine_exec");
    windowBegin = a;
    windowEnd = b;
    fetchBegin = a;
    // Only the window that closes the shard uses the clamped end; the others stop at their own b.
    fetchEnd = b == context->shard.end ? end : b;
    // Moved forward before the early returns, so an empty window still counts as done.
    begin = b;
    if (a >= b) return;
    std::list<Read*> reads;
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        context->reads->getReads(fetchBegin, fetchEnd, 4, reads);
    }
    if (reads.empty()) return;
    if (context->reference) {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        refStart = a < kRefPadding ? 0 : a - kRefPadding;
        refBuffer.assign(size_t(b - refStart) + kRefPadding, 'N');
        context->reference->fetch(context->contig ? context->contig->name : context->shard.contig, refStart,
                                  uint32_t(std::min<uint64_t>(uint64_t(b) + kRefPadding, UINT32_MAX)),
                                  refBuffer.data());
    }
    if (tempFile)
        scanner.scan(tempFile, owner->tumorSampleId, context->shard.contig, fetchBegin, fetchEnd, reads, owner->params,
                     context->reads->header.contigs);
}

// Closes the part before handing over its path, because merge reopens the file by name and must
// find every buffered byte in it. The result is made even when there is no part file, with an
// empty path that merge ignores.
Algo::Result* TNsv::Engine::finishShard() {
    Result* result = new Result;
    result->tempPath = tempPath;
    if (tempFile) {
        const bool failedBefore = ferror(tempFile) != 0;
        int err = errno;
        const int closed = fclose(tempFile);
        tempFile = nullptr;
        if (closed != 0) err = errno;
        if (failedBefore || closed != 0) {
            // Nobody else holds the result yet, so it is freed here before the throw.
            delete result;
            errno = err;
            perror(tempPath.c_str());
            throw std::runtime_error(owner->name + ": failed to close tmp file");
        }
    }
    return result;
}
