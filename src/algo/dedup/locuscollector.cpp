/*
 * Turns the reads of each shard into a temporary part file of score-info records and joins the
 * parts into one output. An engine opens its part in beginShard, appends to it window by window in
 * processReads, and closes it in finishShard, which hands the path on in a Result. merge feeds
 * that file to the merger, deletes it and frees the Result; finish then has the merger write the
 * output, so it must come after the last merge. Recording lags behind the window by readahead, so
 * that a read's right-hand neighbours are loaded before the read is recorded.
 */
#include "algo/dedup/locuscollector.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/dedup/optionvalue.h"
#include "algo/dedup/scoreinfo.h"
#include "algo/dedup/vcfmerger.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "readdata/readcache.h"
#include "readdata/vcfheader.h"

namespace {

const OptionSpec kLocusCollectorOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kLocusCollectorUsage[] =
    "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
    "         --algo %s --fun score_info [algo_options] score.txt[.gz]\n\n";

// The score-info merger: its header says with which settings the records
// were chosen, so that Dedup can refuse a file that does not fit its run.
class ScoreInfoMerger : public VcfMerger {
public:
    ScoreInfoMerger(const std::vector<Contig>& contigs, const std::string& output, int32_t blockSize,
                    thread_coop* pool, int32_t pairStartDistThr, bool fixmate)
        : VcfMerger(contigs, output, blockSize, pool), pairStartDistThr(pairStartDistThr), fixmate(fixmate) {}
    void addHeaderLines(VcfHeader& header) override {
        header.addMeta("pair_start_dist_thr", std::to_string(pairStartDistThr).c_str());
        header.addMeta("fixmate", fixmate ? "1" : "0");
    }
    int32_t pairStartDistThr;
    bool fixmate;
};

// Subtracts but stops at 0, since unsigned arithmetic would wrap: position 500 and distance 600
// give 0. The distance must not be negative; the constructor makes both distances positive.
uint32_t collectorBelow(uint32_t position, int32_t distance) {
    return position > uint32_t(distance) ? position - uint32_t(distance) : 0;
}

}  // namespace

REGISTER_ALGO(LocusCollector);

LocusCollector::LocusCollector(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1 | (modes & (1u << 31));
    if (ctx && ctx->intervals) throw std::invalid_argument("LocusCollector: interval not supported.");
    OptionTable table;
    table.addTable(kLocusCollectorOptions);
    // Help mode leaves outputPath empty and merger null, which is why openOutputs and finish test
    // for them.
    if (helpMode()) {
        printAlgoHelp(kLocusCollectorUsage, name.c_str(), &table);
        return;
    }
    parseAlgoOptions(name, table, argc, argv, [this](const char* option, const char* value) {
        if (strcmp(option, "readahead") == 0) {
            readahead = parseOptionNumber<int32_t>(value, option, name);
        } else if (strcmp(option, "readbehind") == 0) {
            readbehind = parseOptionNumber<int32_t>(value, option, name);
        } else if (strcmp(option, "fun") == 0) {
            if (strcmp(value, "score_info") == 0)
                function = 0;
            else if (strcmp(value, "fixmate") == 0)
                function = 1;
            else
                throw std::invalid_argument(std::string("LocusCollector: unknown function ") + value);
        } else if (strcmp(option, "pair_start_dist_thr") == 0) {
            pairStartDistThr = parseOptionNumber<int32_t>(value, option, name);
        } else if (strcmp(option, "score_info_reduce") == 0) {
            scoreInfoReduce = parseOptionNumber<int32_t>(value, option, name);
        } else if (strcmp(option, "fixmate") == 0) {
            fixmate = 1;
        } else if (strcmp(option, "block_size") == 0) {
            blockSize = parseOptionNumber<int32_t>(value, option, name);
            if (blockSize < 1) throw std::invalid_argument(name + ": --block_size must be at least 1");
        }
    });
    // Added after the whole parse, so the order of --fun and --fixmate does not matter; both
    // together give 3.
    if (function == 1) fixmate += 2;
    int n = argc - optind;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!ctx || !ctx->reads) throw std::invalid_argument(name + ": missing bam input");
    outputPath = argv[optind];
    recordVcfOutput(outputPath);
    recordPartBase(outputPath);

    // Zero or negative means unset. The defaults 600 and 1200 just meet the minimum below, while
    // --readahead 300 alone derives 600, which is then raised to 900.
    if (readahead <= 0) readahead = 600;
    if (readbehind <= 0) readbehind = 2 * readahead;
    // A window records the reads starting from readahead before it, and
    // their neighbours of the reduction test reach further back.
    const int32_t needed = int32_t(std::min<int64_t>(int64_t(readahead) + 600, INT32_MAX));
    if (readbehind < needed) {
        fprintf(stderr, "Warning: %s: readbehind %d is raised to %d (readahead + 600)\n", name.c_str(),
                readbehind, needed);
        readbehind = needed;
    }
    // The merger needs the contigs of the input header, so it can be made only once ctx->reads is
    // known to exist. Either fixmate setting puts a 1 in the header.
    merger = new ScoreInfoMerger(ctx->reads->header.contigs, outputPath, blockSize, ctx->pool, pairStartDistThr,
                                 fixmate != 0);
    modes |= 2;
}

LocusCollector::~LocusCollector() { delete merger; }

void LocusCollector::openOutputs() {
    if (outputPath.empty()) return;
    // The file exists, empty, from the start of the run; the merger writes
    // it at the end.
    FILE* out = fopen(outputPath.c_str(), "w");
    if (!out) throw std::invalid_argument("LocusCollector: cannot open file " + outputPath + ", " + strerror(errno));
    fclose(out);
}

Algo::Engine* LocusCollector::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

// Takes ownership of the result: it is freed, and its part file removed, whether or not the merger
// accepts the file. Only an accepted part adds to the counters.
void LocusCollector::merge(const Shard*, Algo::Result* result) {
    Result* part = static_cast<Result*>(result);
    FILE* in = fopen(part->partPath.c_str(), "r");
    if (!in) {
        // The error text and the path are copied first, because deleting the result frees partPath
        // and later calls may change errno.
        std::string why = strerror(errno);
        std::string path = part->partPath;
        delete part;
        throw std::invalid_argument("LocusCollector: cannot open file " + path + ", " + why);
    }
    try {
        merger->addFile(in);
    } catch (...) {
        fclose(in);
        unlink(part->partPath.c_str());
        delete part;
        throw;
    }
    fclose(in);
    unlink(part->partPath.c_str());
    for (const auto& [key, value] : part->counters) counters[key] += value;
    delete part;
}

void LocusCollector::finish() {
    Algo::finish();
    for (const auto& [key, value] : counters) fprintf(stderr, "%s %lu\n", key.c_str(), (unsigned long)value);
    // The pointer is cleared after the delete so that the destructor does not free the merger
    // again. If the merger's finish throws, the pointer stays set and the destructor frees it.
    if (merger) {
        merger->finish();
        delete merger;
        merger = nullptr;
    }
}

LocusCollector::Engine::Engine(LocusCollector* owner, DriverContext* threadContext)
    : Algo::Engine(owner, threadContext), outputPath(owner->outputPath) {}

// The part is still open here only when a shard was begun but not finished, so the incomplete file
// is removed with it.
LocusCollector::Engine::~Engine() {
    if (part) {
        fclose(part);
        unlink(partPath.c_str());
    }
}

void LocusCollector::Engine::beginShard() {
    Algo::Engine::beginShard();
    const LocusCollector& owner = static_cast<const LocusCollector&>(*algo);
    // Widens the range by readbehind on the left and readahead on the right. The right-hand sum is
    // made in 64 bits and capped, so a shard ending near UINT32_MAX does not wrap round to a small
    // end.
    begin = collectorBelow(begin, owner.readbehind);
    end = uint32_t(std::min<uint64_t>(uint64_t(end) + uint64_t(owner.readahead), UINT32_MAX));
    partPath = shardName(outputPath);
    part = fopen(partPath.c_str(), "w");
    if (!part) throw std::runtime_error(algo->name + ": cannot open file " + partPath + ", " + strerror(errno));
    counters.clear();
}

// Records the reads whose right-hand neighbours are now loaded. With readahead 600 and readbehind
// 1200, a window [10000, 11000) inside a shard fetches from 8800 to 11000 and records starts in
// [9400, 10400). The next window goes on at 10400, so adjoining windows record each start once.
void LocusCollector::Engine::processReads(uint32_t a, uint32_t b) {
    const LocusCollector& owner = static_cast<const LocusCollector&>(*algo);
    const uint32_t shardBegin = context->shard.begin, shardEnd = context->shard.end;
    // If the next window begins at b, this is where its fetch will start, so nothing before it is
    // needed any more.
    begin = collectorBelow(b, owner.readbehind);
    reads.clear();
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        // No later window will load what lies past the shard's end, so the last one fetches
        // readahead further itself.
        uint32_t fetchEnd = b == shardEnd ? uint32_t(std::min<uint64_t>(uint64_t(b) + uint64_t(owner.readahead),
                                                                          UINT32_MAX))
                                          : b;
        context->reads->getReads(collectorBelow(a, owner.readbehind), fetchEnd, 0, reads);
    }
    PHASE_TIMER_SCOPE(calc, "calc");
    // The first window must not reach back before the shard, as those starts belong to the shard
    // before; the last one drops the lag and records up to shardEnd.
    const uint32_t from = std::max(collectorBelow(a, owner.readahead), shardBegin);
    const uint32_t to = b == shardEnd ? shardEnd : collectorBelow(b, owner.readahead);
    // Read positions are int32, so the unsigned bounds are capped before the cast, which could
    // otherwise turn them negative.
    writeRecords(int32_t(std::min<uint32_t>(from, INT32_MAX)), int32_t(std::min<uint32_t>(to, INT32_MAX)), reads);
}

void LocusCollector::Engine::writeRecords(int32_t from, int32_t to, std::list<Read*>& list) {
    const LocusCollector& owner = static_cast<const LocusCollector&>(*algo);
    if (!writeScoreInfo(context->reads->header.contigs, from, to, list, owner.pairStartDistThr, owner.scoreInfoReduce, part, owner.fixmate))
        throw std::runtime_error(algo->name + ": failed to write file " + partPath + ", " + strerror(errno));
}

Algo::Result* LocusCollector::Engine::finishShard() {
    // A failed write may show only when fclose flushes the buffer, so both are checked, and the
    // errno of the first failure is kept for the message.
    bool ok = !ferror(part);
    int err = errno;
    if (fclose(part) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Cleared before the throw below so that the destructor does not close the file twice; for the
    // same reason the failed part has to be unlinked here.
    part = nullptr;
    if (!ok) {
        unlink(partPath.c_str());
        throw std::runtime_error(algo->name + ": failed to write file " + partPath + ", " + strerror(err));
    }
    Result* result = new Result;
    result->partPath = partPath;
    result->counters = counters;
    return result;
}
