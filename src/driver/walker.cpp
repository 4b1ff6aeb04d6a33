#include "driver/walker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "driver/algo.h"
#include "driver/driveroptions.h"
#include "driver/fastareader.h"
#include "driver/phasetimer.h"
#include "driver/runfiles.h"
#include "driver/sharder.h"
#include "driver/sysutil.h"
#include "driver/thread_coop.h"
#include "readdata/bamhandle.h"
#include "readdata/readcache.h"

void abortRun(const char* what) {
    // Only the first failure is the cause: while its outputs are removed,
    // other threads run on and fail on the removed parts, and their messages
    // would only mislead.
    static std::atomic<bool> aborting{false};
    if (!aborting.exchange(true)) {
        fprintf(stderr, "%s\n", what);
        fflush(stderr);
    }
    removeRunFilesAndExit(255);
}

const char* errorText(const std::exception& e) {
    return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory: a memory allocation failed" : e.what();
}

namespace {
constexpr int kNoCoorBatch = 100000;

// The read-input side of a worker: its own handles on the inputs and its
// own read cache over them, ordered like the run's contig list.
struct WorkerReads {
    ReadCache* cache = nullptr;
    std::vector<BAMHandle*> inputs;

    void open(const DriverOptions& options, FastaReader* reference, const std::vector<Contig>& contigs) {
        if (options.inputs.empty()) return;
        for (BAMHandle* input : options.inputs) {
            BAMHandle* own = input->clone();
            if (!own) throw std::runtime_error("Failed to open " + input->path);
            inputs.push_back(own);
            if (reference) own->setReference(reference);
        }
        cache = new ReadCache(inputs);
        if (!options.qualCalTables.empty()) cache->setQualCal(options.qualCalTables, false);
        if (cache->header.orderContigs(contigs) < 0) throw std::invalid_argument("Failed to get ordered contigs");
    }
    // The cache's view of a contig; null without a cache.
    const Contig* setContig(const char* name) { return cache ? cache->setContig(name) : nullptr; }
    int64_t readCount() const { return cache ? cache->readCount : 0; }
    // The cache goes before the handles its iterators read.
    void close() {
        delete cache;
        cache = nullptr;
        for (BAMHandle* input : inputs) delete input;
        inputs.clear();
    }
    ~WorkerReads() { close(); }
};

std::mutex progressMutex;

void printProgress(const Sharder& s, const Shard& shard, int64_t percent) {
    double elapsed = wallClockSeconds() - s.startTime;
    double remaining = percent > 0 ? (100 - percent) * (elapsed / double(percent)) : 0.0;
    char line[1024];
    int n = snprintf(line, sizeof line,
                     "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, sys "
                     "%.1fs, output queue size %d\n",
                     int(percent), shard.contig, int(shard.begin + 1), elapsed, remaining,
                     int(peakMemoryBytes() >> 20), double(s.userMicros) / 1e6, double(s.sysMicros) / 1e6,
                     int(s.results.size()));
    if (n < 0) return;
    size_t len = std::min(size_t(n), sizeof line - 1);
    std::lock_guard<std::mutex> lock(progressMutex);
    static const bool stdinNotTerminal = !isatty(0);
    // A failed write of a progress line is of no consequence to the run.
    ssize_t written = 0;
    if (stdinNotTerminal) written = write(0, line, len);
    written = write(2, line, len);
    (void)written;
}

// The body of a worker or merger thread: a failure ends the whole process.
template <class F>
void runOrAbort(F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        abortRun(errorText(e));
    }
}
}  // namespace

Walker::Walker(Sharder* s, const std::vector<Contig>* c, const std::map<std::string, int>* ci,
               const DriverOptions* o, std::vector<Algo*> a, thread_coop* p, int index)
    : scheduler(s), contigs(c), contigIndex(ci), options(o), algos(std::move(a)), pool(p), threadIndex(index) {}

void Walker::operator()() {
    runOrAbort([this] { work(); });
}

void Walker::work() {
    std::unique_ptr<FastaReader> reference;
    if (options->reference) reference = std::make_unique<FastaReader>(*options->reference);
    WorkerReads reads;
    reads.open(*options, reference.get(), *contigs);
    if (!reads.cache && !reference) throw std::invalid_argument("No read input or reference file set");

    DriverContext context;
    context.mode = options->mode;
    context.reference = reference.get();
    context.reads = reads.cache;
    context.intervals = options->intervalList;
    context.commandLine = options->commandLine;
    context.pool = pool;
    context.threadCount = options->threadCount;
    std::vector<Algo::Engine*> engines;
    // A failure ends the run from here, before this worker's reference, reads,
    // context and engines go: pool tasks that its engines queued may still be
    // reading them on other threads until the process exits.
    try {
        for (Algo* algo : algos) engines.push_back(algo->createEngine(&context));
        std::vector<char> walksWhole;
        for (Algo* algo : algos) walksWhole.push_back(algo->wholeShardReach() > 0);

        static PhaseTimer* advanceTimer = findPhaseTimer("advance");
        static PhaseTimer* noCoorTimer = findPhaseTimer("exec_no_coor");
        const uint32_t step = options->windowStep ? options->windowStep : 1;
        int64_t lastReadCount = reads.readCount();
        Shard& shard = context.shard;

        bool finishedOne = false;  // this worker has handed over a shard
        while (scheduler->getNext(&shard, threadIndex)) {
            {
                std::lock_guard<std::mutex> lock(scheduler->mutex);
                context.lastShard = scheduler->lastWaveLocked(finishedOne);
            }
            finishedOne = true;
            PhaseTimer shardTimer;
            PhaseTimer::Scope shardScope(&shardTimer);
            const bool noCoor = isNoCoorContig(shard.contig);
            const double started = options->debug ? wallClockSeconds() : 0.0;

            const Contig* contig = reads.setContig(shard.contig);
            if (!contig) {
                auto it = contigIndex->find(shard.contig);
                if (it == contigIndex->end()) throw std::runtime_error(std::string("Unknown contig ") + shard.contig);
                contig = &(*contigs)[it->second];
            }
            context.contig = contig;

            uint32_t lo = shard.end, hi = shard.begin;
            for (Algo::Engine* e : engines) {
                e->beginShard();
                lo = std::min(lo, e->begin);
                hi = std::max(hi, e->end);
            }
            if (!noCoor) {
                lo = std::max(lo, contig->start);
                hi = std::min(hi, contig->length);
                // A shard cut short by a --shard locus is walked whole, in the
                // whole run's windows, when an engine walks it (it keeps only
                // what lies in the shard); the other engines get the windows'
                // parts inside the shard.
                uint32_t from = shard.begin, to = shard.end;
                for (size_t i = 0; i < engines.size(); ++i)
                    if (walksWhole[i]) from = walkBeginOf(shard), to = walkEndOf(shard);
                for (uint64_t cursor = from; cursor < to; cursor += step) {
                    const uint32_t windowEnd = uint32_t(std::min<uint64_t>(cursor + step, to));
                    const bool shardEnds = cursor < shard.end && windowEnd >= shard.end;
                    // Timed only when there is a read window to move: the timer's
                    // clock queries would cost more than an empty window.
                    if (reads.cache) {
                        PhaseTimer::Scope scope(advanceTimer);
                        const uint32_t fetchEnd = windowEnd == to || shardEnds ? hi : windowEnd;
                        if (fetchEnd > lo) reads.cache->advance(lo, fetchEnd, hi);
                    }
                    lo = windowEnd;
                    for (size_t i = 0; i < engines.size(); ++i) {
                        Algo::Engine* e = engines[i];
                        if (walksWhole[i]) {
                            e->processReads(uint32_t(cursor), windowEnd);
                        } else {
                            const uint32_t a = std::max(uint32_t(cursor), shard.begin);
                            const uint32_t b = std::min(windowEnd, shard.end);
                            if (a < b) e->processReads(a, b);
                        }
                        lo = std::min(lo, e->begin);
                    }
                }
            } else if (reads.cache) {
                PhaseTimer::Scope scope(noCoorTimer);
                while (reads.cache->fillUnmapped(kNoCoorBatch) != 0)
                    for (Algo::Engine* e : engines) e->processNoCoor();
            }

            std::vector<Algo::Result*> results;
            results.reserve(engines.size());
            for (Algo::Engine* e : engines) results.push_back(e->finishShard());
            shardScope.stop();
            const int64_t readCount = reads.readCount();
            const int64_t shardReads = readCount - lastReadCount;
            lastReadCount = readCount;

            if (options->debug) {
                const double elapsed = wallClockSeconds() - started;
                const int mem = int(peakMemoryBytes() >> 20);
                if (options->debug > 10)
                    fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n", shard.index, shard.contig,
                            shard.begin, shard.end, elapsed, mem);
                else
                    fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n", shard.index,
                            shard.contig, shard.begin, shard.end, elapsed, long(shardReads), mem);
            }

            int64_t bytes = 0;
            for (Algo::Result* r : results)
                if (r) bytes += r->memoryUsage();
            {
                Sharder& s = *scheduler;
                std::unique_lock<std::mutex> lock(s.mutex);
                s.running -= 1;
                s.memoryAccount += bytes;
                s.userMicros += int64_t(shardTimer.user);
                s.sysMicros += int64_t(shardTimer.sys);
                if (g_progressSetting) {
                    const int64_t prevBucket = s.totalBases ? (s.doneBases * 100 / s.totalBases) / 5 : 20;
                    s.doneBases += shard.begin < shard.end ? shard.end - shard.begin : 0;
                    const int64_t percent = s.totalBases ? s.doneBases * 100 / s.totalBases : 100;
                    if (prevBucket < percent / 5) printProgress(s, shard, percent);
                }
                const Shard done = shard;
                s.recordLocked(done, std::move(results));
                while (s.holdBackLocked(done)) {
                    s.announceMergesLocked();
                    s.workerWake.wait(lock);
                }
                s.running += 1;
            }
            pool->runQueued();
        }

        // This worker no longer runs: a worker held back while it ran is let go
        // (it would otherwise wait for a merge that only its own shard, or the
        // reads without coordinates merged last, can bring below the limits).
        {
            std::lock_guard<std::mutex> lock(scheduler->mutex);
            scheduler->running -= 1;
            scheduler->announceMergesLocked();
            scheduler->workerWake.notify_all();
        }
        for (size_t j = 0; j < algos.size(); j++) algos[j]->destroyEngine(engines[j]);
    } catch (const std::exception& e) {
        abortRun(errorText(e));
    }
    reads.close();
    if (reference) freeCramRefCache(reference.get());
}

Merger::Merger(Sharder* s, std::vector<Algo*> a) : scheduler(s), algos(std::move(a)) {}

void Merger::operator()() {
    runOrAbort([this] { work(); });
}

void Merger::work() {
    Sharder& s = *scheduler;
    std::vector<std::pair<Shard, std::vector<Algo::Result*>>> taken;
    for (;;) {
        taken.clear();
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            for (;;) {
                while (!s.results.empty() && s.mergeableLocked(s.results.begin()->first)) {
                    auto node = s.results.extract(s.results.begin());
                    taken.emplace_back(node.key(), std::move(node.mapped()));
                }
                if (!taken.empty()) break;
                if (s.cursor < 0 && s.frontierRegion < 0) return;
                s.mergerWake.wait(lock);
            }
        }
        for (auto& [shard, results] : taken) {
            int64_t bytes = 0;
            for (Algo::Result* r : results)
                if (r) bytes += r->memoryUsage();
            for (size_t j = 0; j < algos.size() && j < results.size(); j++)
                if (results[j]) algos[j]->merge(&shard, results[j]);
            std::lock_guard<std::mutex> lock(s.mutex);
            s.memoryAccount -= bytes;
            if (s.belowWatermarksLocked()) s.workerWake.notify_all();
        }
    }
}
