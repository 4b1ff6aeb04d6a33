// The shard scheduler: cuts the shard regions into shards, hands them to the
// workers through per-worker queues with work stealing, and keeps the
// results that wait for the merger in genome order behind a merge frontier.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "driver/algo.h"
#include "driver/types.h"

struct DriverOptions;

// Merge order: region id, then shard index.
struct ShardOrder {
    bool operator()(const Shard& a, const Shard& b) const {
        return a.region != b.region ? a.region < b.region : a.index < b.index;
    }
};

typedef std::map<Shard, std::vector<Algo::Result*>, ShardOrder> ShardResultMap;

class ShardScheduler {
public:
    ShardScheduler(const DriverOptions& options);
    virtual ~ShardScheduler();
    // Hands out the next shard for worker `thread` (-1: the queued shard
    // earliest in merge order); false when none is left for it.
    virtual bool getNext(Shard* out, int thread);
    // Cuts the next shard; called under `mutex` only.
    virtual bool nextShard(Shard* out) = 0;
    // Refills one queue with a group of consecutive shards, under `mutex`.
    virtual bool fillQueue(std::vector<Shard>& queue);

    std::mutex mutex;
    std::vector<std::vector<Shard>> queues;
    unsigned short randomState[3] = {7919, 0, 0};
    int32_t threadCount;
    int32_t groupRefLen;
    int32_t groupChrNum;
    int32_t interPolicy;
    int32_t intraPolicy;

protected:
    // The hand-out steps, with `mutex` held by the caller.
    bool getNextLocked(Shard* out, int thread);
};

class Sharder : public ShardScheduler {
public:
    // Takes the shard regions by value: the run hands over its list, which
    // it no longer needs, instead of paying for a second one.
    Sharder(std::vector<Shard> shardRegions, const DriverOptions& options);
    ~Sharder() override;
    bool getNext(Shard* out, int thread) override;
    bool nextShard(Shard* out) override;

    // Under `mutex`: stores a finished shard's results and advances the
    // frontier over every shard that has arrived; wakes the merger when the
    // frontier moved, every kMergeBatch moves while shards are still being
    // cut (each wake is a system call on both sides, per shard), at each
    // move once every shard is cut.
    void recordLocked(const Shard& shard, std::vector<Algo::Result*>&& shardResults);
    // Under `mutex`: wakes the merger for frontier moves not announced yet;
    // a worker about to wait for merges (or stopping) calls it first.
    void announceMergesLocked();
    static constexpr int32_t kMergeBatch = 32;
    // Under `mutex`: whether a worker that has handed over `shard` must wait.
    bool holdBackLocked(const Shard& shard) const;
    // Under `mutex`: whether the first entry of `results` may be merged.
    bool mergeableLocked(const Shard& shard) const;
    // Under `mutex`: every shard cut and handed out.
    bool handedOutLocked() const {
        if (cursor >= 0) return false;
        for (const std::vector<Shard>& q : queues)
            if (!q.empty()) return false;
        return true;
    }
    // Under `mutex`: whether the shard just handed out is of the run's last
    // wave, during which threads run out of shards: none is left to hand
    // out, or, to a worker back from an earlier shard (the first wave keeps
    // every thread busy), fewer than a quarter of the threads.
    bool lastWaveLocked(bool workerReturns) const {
        return handedOutLocked() || (workerReturns && (shardCount - handedOut) * 4 < int64_t(threadCount));
    }
    // Under `mutex`: every shard cut, the frontier at its end, nothing left.
    bool finishedLocked() const { return cursor < 0 && frontierRegion < 0 && results.empty(); }
    // Under `mutex`: both counts at or below their watermarks.
    bool belowWatermarksLocked() const {
        return (int64_t)results.size() <= countWatermark && memoryAccount <= memoryWatermark;
    }

    std::vector<Shard> regions;
    uint32_t shardLength;
    uint32_t countLimit;
    int64_t countWatermark;
    int64_t totalBases = 0;
    int64_t shardCount = 0;  // every shard the regions are cut into
    int64_t handedOut = 0;   // shards handed to workers so far
    int64_t doneBases = 0;
    int64_t memoryAccount = 0;
    int64_t memoryLimit;
    int64_t memoryWatermark;
    int32_t cursor = -1;
    int32_t wrapRegion = 0;
    int32_t cutLimit = 0;
    int32_t openRegion = -1;
    int32_t nextIndex = 0;
    uint32_t position = 0;
    int32_t frontierRegion = -1;
    int32_t frontierIndex = 0;
    std::vector<std::pair<int32_t, int32_t>> regionRanges;
    std::vector<int32_t> regionIndexOf;
    ShardResultMap results;
    std::condition_variable mergerWake;
    int32_t unannouncedMoves = 0;  // frontier moves the merger was not woken for
    std::condition_variable workerWake;
    int32_t running;
    int64_t userMicros = 0;
    int64_t sysMicros = 0;
    double startTime;

private:
    void advanceFrontier();
    int32_t positionOf(const Shard& shard) const { return regionIndexOf[shard.region]; }
};
