#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driveroptions.h"
#include "driver/sharder.h"

namespace {
const char* kChr1 = "chr1";
const char* kChr2 = "chr2";

Shard region(const char* contig, uint32_t begin, uint32_t end, int32_t id) {
    Shard s;
    s.contig = contig;
    s.begin = begin;
    s.end = end;
    s.region = id;
    return s;
}

DriverOptions options(int threads, uint32_t shardLength = 1000000) {
    DriverOptions o;
    o.threadCount = threads;
    o.shardLength = shardLength;
    o.shardGroupRefLen = 1;
    return o;
}

std::string describe(const Shard& s) {
    return std::to_string(s.index) + ":" + s.contig + ":" + std::to_string(s.begin) + "-" + std::to_string(s.end);
}

// Every shard one worker gets, in order.
std::vector<std::string> drain(Sharder& sharder, int thread = 0) {
    std::vector<std::string> out;
    Shard s;
    while (sharder.getNext(&s, thread)) out.push_back(describe(s));
    return out;
}

void record(Sharder& s, const Shard& shard) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recordLocked(shard, {});
}

// The shards the merger could take now, in order (and takes them).
std::vector<int> takeMergeable(Sharder& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<int> out;
    while (!s.results.empty() && s.mergeableLocked(s.results.begin()->first)) {
        out.push_back(s.results.begin()->first.index);
        s.results.erase(s.results.begin());
    }
    return out;
}
}  // namespace

TEST(Sharder, Cutting) {
    struct Case {
        std::vector<Shard> regions;
        std::vector<std::string> shards;
    };
    std::vector<Case> cases = {
        {{region(kChr1, 0, 2500000, 0)}, {"0:chr1:0-1000000", "1:chr1:1000000-2000000", "2:chr1:2000000-2500000"}},
        {{region(kChr1, 100, 100, 0), region(kChr2, 5, 1000005, 1)}, {"0:chr1:100-100", "1:chr2:5-1000005"}},
        // The reads without coordinates are handed out first and get index 0.
        {{region(kChr1, 0, 1500000, 0), region(kChr2, 0, 10, 1), region(kNoCoorName, 0, 0, 2)},
         {"0:NO_COOR:0-0", "1:chr1:0-1000000", "2:chr1:1000000-1500000", "3:chr2:0-10"}},
        {{region(kNoCoorName, 0, 0, 0)}, {"0:NO_COOR:0-0"}},
        {{}, {}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        Sharder sharder(cases[i].regions, options(1));
        EXPECT_EQ(sharder.shardCount, int64_t(cases[i].shards.size())) << "case " << i;
        EXPECT_EQ(drain(sharder), cases[i].shards) << "case " << i;
        std::lock_guard<std::mutex> lock(sharder.mutex);
        EXPECT_EQ(sharder.cursor, -1);
        EXPECT_EQ(sharder.handedOut, sharder.shardCount) << "case " << i;
    }
}

TEST(Sharder, QueueGroups) {
    struct Case { int32_t refLen, chrNum; std::vector<size_t> groups; };
    // Ten shards of 1 Mb on chr1, then two on chr2; worker 0 refills, worker 1
    // stays idle and its queue empty.
    for (Case c : {Case{1, 10, {1}}, Case{5000000, 10, {5, 5, 2}}, Case{5000000, 1, {1}},
                   Case{12000000, 10, {12}}, Case{12000000, 2, {11, 1}}}) {
        DriverOptions o = options(2);
        o.shardGroupRefLen = c.refLen;
        o.shardGroupChrNum = c.chrNum;
        Sharder sharder({region(kChr1, 0, 10000000, 0), region(kChr2, 0, 1500000, 1)}, o);
        std::vector<size_t> sizes;
        std::vector<Shard> queue;
        while (sharder.fillQueue(queue)) sizes.push_back(queue.size());
        if (c.groups.size() == 1 && c.groups[0] == 1) c.groups.assign(12, 1);
        EXPECT_EQ(sizes, c.groups) << c.refLen << "/" << c.chrNum;
    }
}

// Worker 1 finds its queue empty and nothing left to cut: it steals from
// the others by the two policies.
TEST(Sharder, StealPolicies) {
    auto setUp = [](int inter, int intra) {
        DriverOptions o = options(3, 10);
        o.shardGroupRefLen = 50;
        o.interStealPolicy = inter;
        o.intraStealPolicy = intra;
        auto* s = new Sharder({region(kChr1, 0, 50, 0), region(kChr2, 0, 30, 1)}, o);
        Shard out;
        EXPECT_TRUE(s->getNext(&out, 0));  // queue 0: chr1 shards 1..4
        EXPECT_TRUE(s->getNext(&out, 2));  // queue 2: chr2 shards 6..7
        return s;
    };
    struct Case { int inter, intra; int expected; };
    for (Case c : {Case{0, 0, 6}, Case{0, 1, 7}, Case{1, 0, 1}, Case{1, 1, 4}}) {
        Sharder* s = setUp(c.inter, c.intra);
        Shard out;
        ASSERT_TRUE(s->getNext(&out, 1));
        EXPECT_EQ(out.index, c.expected) << c.inter << "/" << c.intra;
        delete s;
    }
    // Random: the same nrand48 sequence from {7919, 0, 0} picks the victim
    // among the non-empty queues, then the shard within it.
    Sharder* s = setUp(2, 2);
    unsigned short state[3] = {7919, 0, 0};
    std::vector<std::vector<int>> queues = {{1, 2, 3, 4}, {}, {6, 7}};
    for (int round = 0; round < 6; round++) {
        std::vector<std::vector<int>*> nonEmpty;
        for (auto& q : queues)
            if (!q.empty()) nonEmpty.push_back(&q);
        std::vector<int>& victim = *nonEmpty[size_t(nrand48(state)) % nonEmpty.size()];
        size_t at = size_t(nrand48(state)) % victim.size();
        int expected = victim[at];
        victim.erase(victim.begin() + long(at));
        Shard out;
        ASSERT_TRUE(s->getNext(&out, 1));
        EXPECT_EQ(out.index, expected) << "round " << round;
    }
    Shard out;
    EXPECT_FALSE(s->getNext(&out, 1));
    delete s;
}

// With every other worker handing over or held back, the last one takes the
// queued shard earliest in merge order rather than its own.
TEST(Sharder, LastRunningWorkerTakesEarliestShard) {
    DriverOptions o = options(2, 10);
    o.shardGroupRefLen = 30;
    Sharder s({region(kChr1, 0, 60, 0)}, o);
    Shard out;
    ASSERT_TRUE(s.getNext(&out, 0));  // queue 0 keeps 1, 2
    ASSERT_TRUE(s.getNext(&out, 1));  // queue 1 keeps 4, 5
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.queues[0].erase(s.queues[0].begin());  // queue 0: 2
        s.running = 1;
    }
    ASSERT_TRUE(s.getNext(&out, 1));
    EXPECT_EQ(out.index, 2);
    ASSERT_TRUE(s.getNext(&out, 1));
    EXPECT_EQ(out.index, 4);
}

// Shards of 1 Mb handed out one at a time, the first `threads` to workers
// on their first shard, the others to workers back from one: which of them
// are of the last wave.
TEST(Sharder, LastWave) {
    struct Case {
        int threads;
        uint32_t megabases;
        std::string lastWave;  // one flag per shard handed out, in order
    };
    for (const Case& c : {Case{8, 10, "0000000011"}, Case{8, 20, "00000000000000000011"},
                          Case{8, 8, "00000001"}, Case{1, 3, "001"}, Case{4, 6, "000001"},
                          Case{16, 24, "000000000000000000001111"}, Case{8, 4, "0001"}}) {
        Sharder sharder({region(kChr1, 0, c.megabases * 1000000, 0)}, options(c.threads));
        std::string flags;
        Shard out;
        for (int i = 0; sharder.getNext(&out, i % c.threads); i++) {
            std::lock_guard<std::mutex> lock(sharder.mutex);
            flags += sharder.lastWaveLocked(i >= c.threads) ? '1' : '0';
        }
        EXPECT_EQ(flags, c.lastWave) << c.threads << " threads, " << c.megabases << " shards";
    }
}

// Results arrive in any order; the merger may take only a prefix in merge
// order, pieces of one region counting as one, the "NO_COOR" shard last.
TEST(Sharder, MergeFrontier) {
    // Region 0 in two pieces, region 1, then the reads without coordinates.
    Sharder s({region(kChr1, 0, 20, 0), region(kChr1, 50, 60, 0), region(kChr2, 0, 20, 1),
               region(kNoCoorName, 0, 0, 2)},
              options(1, 10));
    std::vector<Shard> shards;
    Shard out;
    while (s.getNext(&out, 0)) shards.push_back(out);
    ASSERT_EQ(shards.size(), 6u);  // NO_COOR 0; chr1 1, 2, 3; chr2 4, 5
    EXPECT_STREQ(shards[0].contig, kNoCoorName);
    auto byIndex = [&](int i) { return shards[size_t(i)]; };
    struct Step { int arrives; std::vector<int> mergeable; };
    for (Step st : {Step{2, {}}, Step{0, {}}, Step{1, {1, 2}}, Step{5, {}}, Step{3, {3}}, Step{4, {4, 5, 0}}}) {
        record(s, byIndex(st.arrives));
        EXPECT_EQ(takeMergeable(s), st.mergeable) << "after " << st.arrives;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_TRUE(s.finishedLocked());
}

// A worker past the frontier waits while too many results (or bytes) are
// pending and another worker runs; the frontier's worker never waits.
TEST(Sharder, HoldBack) {
    DriverOptions o = options(2, 10);
    o.schedulerCapacity = 2;
    o.schedulerMemoryCapacity = 5000;
    Sharder s({region(kChr1, 0, 100, 0)}, o);
    std::vector<Shard> shards(10);
    for (Shard& sh : shards) ASSERT_TRUE(s.getNext(&sh, 0));
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.countWatermark, 1);
    EXPECT_EQ(s.memoryWatermark, 4000);
    s.running = 1;
    for (int i : {1, 2}) s.recordLocked(shards[size_t(i)], {});
    EXPECT_FALSE(s.holdBackLocked(shards[2]));  // 2 pending: at the limit
    s.recordLocked(shards[3], {});
    EXPECT_TRUE(s.holdBackLocked(shards[3]));
    s.running = 0;
    EXPECT_FALSE(s.holdBackLocked(shards[3]));  // nobody else runs
    s.running = 1;
    s.recordLocked(shards[0], {});  // the frontier's shard moves it to 4
    EXPECT_FALSE(s.holdBackLocked(shards[0]));
    EXPECT_FALSE(s.holdBackLocked(shards[3]));
    s.results.clear();
    s.memoryAccount = 5001;
    s.recordLocked(shards[6], {});
    EXPECT_TRUE(s.holdBackLocked(shards[6]));
    EXPECT_FALSE(s.belowWatermarksLocked());
    s.memoryAccount = 4000;
    s.results.clear();
    EXPECT_TRUE(s.belowWatermarksLocked());
}

// The merger lets held-back workers go once both counts are at their
// watermarks, so with nothing pending that must hold for any limits given,
// negative ones included (they would otherwise wait for ever).
TEST(Sharder, WatermarksReachedWhenNothingPending) {
    struct Case { int32_t count; int64_t memory; int64_t countMark, memoryMark; };
    for (Case c : {Case{2, 5000, 1, 4000}, Case{1000000, 6442450944LL, 800000, 5153960755LL},
                   Case{-1, 0, 3435973836LL, 0}, Case{0, -5, 0, 0}, Case{0, 0, 0, 0}}) {
        DriverOptions o = options(2, 10);
        o.schedulerCapacity = c.count;
        o.schedulerMemoryCapacity = c.memory;
        Sharder s({region(kChr1, 0, 100, 0)}, o);
        std::lock_guard<std::mutex> lock(s.mutex);
        EXPECT_EQ(s.countWatermark, c.countMark) << c.count << "/" << c.memory;
        EXPECT_EQ(s.memoryWatermark, c.memoryMark) << c.count << "/" << c.memory;
        EXPECT_TRUE(s.belowWatermarksLocked()) << c.count << "/" << c.memory;
    }
}
