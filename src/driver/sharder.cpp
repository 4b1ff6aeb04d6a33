/*
 * Cuts genome regions into numbered shards, deals them to worker threads and tracks which finished
 * results may be merged. A request is served from the thread's own queue, else by refilling that
 * queue with a freshly cut group, else by stealing. Finished shards come back through
 * recordLocked, which moves the frontier (a region position and a shard index) over shards that
 * have arrived without a gap. One mutex guards the queues, the cutting state, the results and the
 * frontier.
 */
#include "driver/sharder.h"

#include <cstdlib>

#include "driver/driveroptions.h"
#include "driver/sysutil.h"

namespace {
Shard takeAt(std::vector<Shard>& queue, size_t at) {
    Shard s = queue[at];
    queue.erase(queue.begin() + at);
    return s;
}
}  // namespace

// queues is declared before threadCount, so its size is ready when threadCount reads it; a thread
// count of 0 or less still gives one queue.
ShardScheduler::ShardScheduler(const DriverOptions& options)
    : queues(options.threadCount > 0 ? options.threadCount : 1),
      threadCount(int32_t(queues.size())),
      groupRefLen(options.shardGroupRefLen < 1 ? 1 : options.shardGroupRefLen),
      groupChrNum(options.shardGroupChrNum),
      interPolicy(options.interStealPolicy),
      intraPolicy(options.intraStealPolicy) {}

ShardScheduler::~ShardScheduler() {}

bool ShardScheduler::getNext(Shard* out, int thread) {
    std::lock_guard<std::mutex> lock(mutex);
    return getNextLocked(out, thread);
}

bool ShardScheduler::getNextLocked(Shard* out, int thread) {
    std::vector<Shard>* own = nullptr;
    if (thread >= 0 && thread < threadCount) {
        own = &queues[thread];
    } else {
        // A thread number out of range gets the nonempty queue whose front shard was cut first;
        // when all are empty, queue 0 is refilled.
        for (auto& q : queues)
            if (!q.empty() && (!own || own->empty() || q.front().index < own->front().index)) own = &q;
        if (!own) own = &queues[0];
    }
    if (!own->empty() || fillQueue(*own)) {
        *out = takeAt(*own, 0);
        return true;
    }

    // Reached only when the chosen queue is empty and nothing is left to cut. Strict comparisons
    // below leave a tie with the lower-numbered queue.
    std::vector<Shard>* victim = nullptr;
    switch (interPolicy) {
    case 0:
        for (auto& q : queues)
            if (!q.empty() && (!victim || q.size() < victim->size())) victim = &q;
        break;
    case 1:
        for (auto& q : queues)
            if (!q.empty() && (!victim || q.size() > victim->size())) victim = &q;
        break;
    default: {
        std::vector<std::vector<Shard>*> candidates;
        for (auto& q : queues)
            if (!q.empty()) candidates.push_back(&q);
        if (!candidates.empty()) victim = candidates[size_t(nrand48(randomState)) % candidates.size()];
    }
    }
    if (!victim) return false;
    size_t at = 0;
    if (intraPolicy == 1)
        at = victim->size() - 1;
    else if (intraPolicy == 2)
        at = size_t(nrand48(randomState)) % victim->size();
    *out = takeAt(*victim, at);
    return true;
}

// The limits are tested after the push, so the shard that reaches one still joins the group. With
// groupRefLen 1000, shards 0-400, 400-800 and 800-1200 of one contig give spans 400, 800 and 1200,
// and the third closes the group. With groupChrNum 1 each refill is a single shard.
bool ShardScheduler::fillQueue(std::vector<Shard>& queue) {
    queue.clear();
    int64_t sum = 0, span = 0;
    int32_t contigs = 0;
    const char* current = nullptr;
    uint32_t firstBegin = 0;
    Shard s;
    while (nextShard(&s)) {
        queue.push_back(s);
        // Contigs are told apart by pointer, so shards of one contig must share the same name
        // string. The span runs from the contig's first begin in this group, so gaps between its
        // regions count too.
        if (s.contig != current) {
            sum += span;
            span = int32_t(s.end - s.begin);
            contigs += 1;
            current = s.contig;
            firstBegin = s.begin;
        } else {
            span = int32_t(s.end - firstBegin);
        }
        if (sum + span >= groupRefLen || contigs >= groupChrNum || isNoCoorContig(s.contig)) break;
    }
    return !queue.empty();
}

Sharder::Sharder(std::vector<Shard> shardRegions, const DriverOptions& options)
    : ShardScheduler(options),
      regions(std::move(shardRegions)),
      shardLength(options.shardLength ? options.shardLength : 1),
      countLimit(uint32_t(options.schedulerCapacity)),
      // Neither watermark is below 0: once everything has merged the held-back
      // workers are always let go, whatever limits were given (a negative
      // count is a huge unsigned limit, a negative memory limit holds back
      // every worker ahead of the merge until it catches up).
      countWatermark(int64_t(countLimit * 0.8)),
      memoryLimit(options.schedulerMemoryCapacity),
      memoryWatermark(memoryLimit > 0 ? int64_t(memoryLimit * 0.8) : 0),
      running(threadCount),
      startTime(wallClockSeconds()) {
    const int32_t n = int32_t(regions.size());
    if (n == 0) return;
    // The reads without coordinates, when they close the list, are cut and
    // handed out first (they take longest); their results merge last.
    int32_t k = n;
    while (k > 0 && isNoCoorContig(regions[k - 1].contig)) k--;
    // With three regions, the last without coordinates, k is 2: cutting starts at region 2, then
    // wraps to 0 and 1. Region 0's first index is unknown until the wrap, and a frontier of -1
    // matches no shard till then.
    if (k < n && k > 0) {
        cursor = k;
        wrapRegion = k;
        frontierIndex = -1;
    } else {
        cursor = 0;
        wrapRegion = 0;
    }
    cutLimit = n;
    openRegion = cursor;
    position = regions[cursor].begin;
    // The last region's id sizes this table, so it must be the largest in the list.
    regionIndexOf.assign(size_t(regions.back().region) + 1, -1);
    for (int32_t i = 0; i < n; i++) regionIndexOf[regions[i].region] = i;
    frontierRegion = regionIndexOf[regions[0].region];
    // An end of -1 means the region is not fully cut yet; advanceFrontier never reaches that
    // value, so it stays in the region.
    regionRanges.assign(n, {0, -1});
    for (const Shard& r : regions) {
        const uint64_t length = r.begin < r.end ? r.end - r.begin : 0;
        totalBases += int64_t(length);
        shardCount += length > shardLength ? int64_t((length + shardLength - 1) / shardLength) : 1;
    }
}

Sharder::~Sharder() {}

bool Sharder::getNext(Shard* out, int thread) {
    std::lock_guard<std::mutex> lock(mutex);
    // With every other worker handing over or held back, the one left takes
    // the shard earliest in merge order so that the merge can move on.
    if (!getNextLocked(out, running <= 1 ? -1 : thread)) return false;
    handedOut++;
    return true;
}

bool Sharder::nextShard(Shard* out) {
    if (cursor < 0) return false;
    const Shard& r = regions[cursor];
    *out = r;
    out->begin = position;
    out->index = nextIndex++;
    // Added in 64 bits, since the sum can pass the 32-bit range. A region 0-2500 with shard length
    // 1000 becomes 0-1000, 1000-2000 and 2000-2500.
    const uint64_t next = uint64_t(position) + shardLength;
    if (next < r.end) {
        out->end = uint32_t(next);
        position = uint32_t(next);
        return true;
    }
    out->end = r.end;
    cursor += 1;
    if (cursor < cutLimit) {
        position = regions[cursor].begin;
        if (cursor != openRegion) {
            // The region's end, one past its last index, is set in the call that cuts its last
            // shard, so it is known before that shard can be recorded.
            regionRanges[openRegion].second = nextIndex;
            openRegion = cursor;
            regionRanges[cursor].first = nextIndex;
        }
        return true;
    }
    if (wrapRegion > 0) {
        cutLimit = wrapRegion;
        wrapRegion = 0;
        cursor = 0;
        position = regions[0].begin;
        if (openRegion != 0) {
            regionRanges[openRegion].second = nextIndex;
            openRegion = 0;
            regionRanges[0].first = nextIndex;
        }
        frontierRegion = regionIndexOf[regions[0].region];
        frontierIndex = regionRanges[0].first;
        return true;
    }
    cursor = -1;
    regionRanges[openRegion].second = nextIndex;
    mergerWake.notify_one();
    return true;
}

// Indexes follow cutting order, so the frontier index can drop. If the reads without coordinates
// took indexes 0-1 and the only other region 2-4, passing 4 gives 5, that region's end, and the
// frontier goes back to 0.
void Sharder::advanceFrontier() {
    frontierIndex += 1;
    const int32_t R = frontierRegion;
    if (frontierIndex != regionRanges[R].second) return;
    if (R + 1 >= int32_t(regions.size())) {
        frontierRegion = -1;
        return;
    }
    frontierRegion = regionIndexOf[regions[R + 1].region];
    frontierIndex = regionRanges[R + 1].first;
}

void Sharder::recordLocked(const Shard& shard, std::vector<Algo::Result*>&& shardResults) {
    // Shards mostly finish in merge order: the end is the usual place.
    results.emplace_hint(results.end(), shard, std::move(shardResults));
    // A shard ahead of the frontier is only stored; the loop below picks it up once the gap before
    // it closes.
    if (positionOf(shard) != frontierRegion || shard.index != frontierIndex) return;
    advanceFrontier();
    // Shards past the old frontier that arrived earlier: the frontier moves
    // over each of them in turn.
    while (frontierRegion >= 0) {
        // ShardOrder compares region and index alone, so the key needs no other field.
        Shard key;
        key.region = regions[frontierRegion].region;
        key.index = frontierIndex;
        if (!results.count(key)) break;
        advanceFrontier();
    }
    if (++unannouncedMoves >= kMergeBatch || cursor < 0) announceMergesLocked();
}

void Sharder::announceMergesLocked() {
    if (unannouncedMoves == 0) return;
    unannouncedMoves = 0;
    mergerWake.notify_one();
}

// Shards at or below the frontier index are not held, since the merge may be waiting for them.
// Nobody is held while the frontier index is still -1.
bool Sharder::holdBackLocked(const Shard& shard) const {
    return running != 0 && frontierIndex >= 0 && shard.index > frontierIndex &&
           (results.size() > countLimit || memoryAccount > memoryLimit);
}

// Region position is compared before the index, because shards without coordinates may have the
// lowest indexes and yet merge last.
bool Sharder::mergeableLocked(const Shard& shard) const {
    if (frontierRegion < 0) return true;
    const int32_t p = positionOf(shard);
    return p < frontierRegion || (p == frontierRegion && shard.index < frontierIndex);
}
