#include "algo/metrics/hsmetric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "samreads.h"

namespace {
IntervalList::Entry entry(uint32_t begin, uint32_t end) {
    IntervalList::Entry e;
    e.contig = "c1";
    e.begin = begin;
    e.end = end;
    return e;
}

// A metric over targets and baits of contig c1 (c2 has none), GC 0.5.
struct HsFixture {
    HsFixture(std::vector<IntervalList::Entry> t, std::vector<IntervalList::Entry> b, int64_t loadedCount = -1) {
        targets = {t, {}};
        baits = {b, {}};
        for (auto& e : t) info.targetTerritory += e.end - e.begin;
        for (auto& e : b) info.baitTerritory += e.end - e.begin;
        info.genomeSize = 2000000;
        info.targetGC = {std::vector<double>(t.size(), 0.5), {}};
        metric.reset(new HsMetric(&nearDistance, &info, &targets, loadedCount < 0 ? int64_t(t.size()) : loadedCount,
                                  &baits));
    }
    void add(const std::string& line) { metric->handleRead(sam.add(line), "", 0); }

    int32_t nearDistance = 250;
    BaitSetInfo info;
    PerContigIntervals targets, baits;
    SamReads sam;
    std::unique_ptr<HsMetric> metric;
};

// A read named r with flag, 0-based position, mapq and CIGAR; the sequence is
// as long as the CIGAR's query.
std::string read(int flag, int pos, int mapq, const std::string& cigar, int length) {
    return "r|" + std::to_string(flag) + "|c1|" + std::to_string(pos + 1) + "|" + std::to_string(mapq) + "|" + cigar +
           "|=|" + std::to_string(pos + 1) + "|0|" + std::string(length, 'A') + "|" + std::string(length, 'I');
}
}  // namespace

TEST(HsMetric, LibrarySizeEstimate) {
    struct Case {
        int64_t n, c, size;
    };
    for (const Case& k : {Case{10, 9, 46}, Case{1000, 900, 4660}, Case{2, 1, 1}, Case{5, 5, 0}, Case{7, 0, 0},
                          Case{0, 0, 0}, Case{3, 4, 0}})
        EXPECT_EQ(librarySizeEstimate(k.n, k.c), k.size) << k.n << ", " << k.c;
}

TEST(HsMetric, BaitSetName) {
    EXPECT_EQ(baitSetName("/data/sets/exome_v2.interval_list"), "exome_v2");
    EXPECT_EQ(baitSetName("baits"), "baits");
    EXPECT_EQ(baitSetName("dir.v1/baits"), "dir");  // the last "." is cut first
}

TEST(HsMetric, CollectOverlapsMovesForwardOnly) {
    const std::vector<IntervalList::Entry> list = {entry(100, 200), entry(300, 400), entry(1000, 1100)};
    std::vector<uint32_t> out;
    uint32_t cursor = 0;
    collectOverlaps(150, 350, list, cursor, 0, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(cursor, 0u);
    collectOverlaps(450, 500, list, cursor, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(cursor, 2u);
    collectOverlaps(450, 500, list, cursor, 600, out);  // widened: the third only, the cursor stays
    EXPECT_EQ(out, (std::vector<uint32_t>{2}));
    EXPECT_EQ(cursor, 2u);
    collectOverlaps(1100, 1200, list, cursor, 0, out);  // touching the end is no overlap
    EXPECT_TRUE(out.empty());
}

// Each case: one read against a target [1000, 1100) under a bait [950, 1150);
// the counters it moves.
TEST(HsMetric, CountsOneRead) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<int64_t> expected;  // TOTAL PF PF_UNIQUE SEL SEL_UQ UQ_ALN UQ_BASES ON NEAR OFF TARGET PAIR
    };
    const Case cases[] = {
        {"inside, paired first", read(0x41, 1000, 60, "50M", 50), {1, 1, 1, 1, 1, 1, 50, 50, 0, 0, 50, 50}},
        {"100 from the bait: near", read(0x41, 1250, 60, "50M", 50), {1, 1, 1, 1, 1, 1, 50, 0, 50, 0, 0, 0}},
        {"300 from the bait: off", read(0x41, 1450, 60, "50M", 50), {1, 1, 1, 0, 0, 1, 50, 0, 0, 50, 0, 0}},
        {"duplicate first of pair", read(0x441, 1000, 60, "50M", 50), {1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"mapq 0", read(0x41, 1000, 0, "50M", 50), {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"qc failed", read(0x241, 1000, 60, "50M", 50), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"secondary", read(0x141, 1000, 60, "50M", 50), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"supplementary", read(0x841, 1000, 60, "50M", 50), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"mate unmapped", read(0x49, 1000, 60, "50M", 50), {1, 1, 1, 0, 0, 1, 50, 50, 0, 0, 50, 0}},
        {"unpaired", read(0, 1000, 60, "50M", 50), {1, 1, 1, 0, 0, 1, 50, 50, 0, 0, 50, 0}},
        {"unmapped", read(0x45, 1000, 0, "*", 50), {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // 10S 20M 5I 10M 5D 10M: 40 aligned bases over [980, 1025), 20 of them on target.
        {"clips and indels", read(0x41, 980, 60, "10S20M5I10M5D10M", 55), {1, 1, 1, 1, 1, 1, 40, 40, 0, 0, 20, 20}},
        // Half on the bait, half beside it.
        {"across the bait end", read(0x1, 1125, 60, "50M", 50), {1, 1, 1, 0, 0, 1, 50, 25, 25, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        HsFixture f({entry(1000, 1100)}, {entry(950, 1150)});
        f.add(c.line);
        const HsMetric& m = *f.metric;
        const std::vector<int64_t> got = {m.TOTAL_READS,      m.PF_READS,           m.PF_UNIQUE_READS,
                                          m.PF_SELECTED_PAIRS, m.PF_SELECTED_UNIQUE_PAIRS, m.PF_UQ_READS_ALIGNED,
                                          m.PF_UQ_BASES_ALIGNED, m.ON_BAIT_BASES,      m.NEAR_BAIT_BASES,
                                          m.OFF_BAIT_BASES,    m.ON_TARGET_BASES,    m.ON_TARGET_FROM_PAIR_BASES};
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(m.PF_BASES, c.expected[1] ? 50 + 5 * (c.line.find("10S") != std::string::npos) : 0) << c.what;
    }
}

TEST(HsMetric, DepthSaturatesAcrossMerges) {
    HsFixture a({entry(1000, 1010)}, {entry(1000, 1010)}), b({entry(1000, 1010)}, {entry(1000, 1010)});
    for (int i = 0; i < 20000; i++) a.add(read(0, 1000, 60, "5M", 5));
    for (int i = 0; i < 20000; i++) b.add(read(0, 1002, 60, "5M", 5));
    EXPECT_EQ(a.metric->targetDepth.at(0), (TargetMetric::DepthArray{20000, 20000, 20000, 20000, 20000, 0, 0, 0, 0, 0}));
    a.metric->merge(*b.metric);
    EXPECT_EQ(a.metric->targetDepth.at(0),
              (TargetMetric::DepthArray{20000, 20000, 32767, 32767, 32767, 20000, 20000, 0, 0, 0}));
    // A metric that never saw the target takes the other's array.
    HsFixture c({entry(1000, 1010)}, {entry(1000, 1010)});
    c.metric->merge(*a.metric);
    EXPECT_EQ(c.metric->targetDepth.at(0), a.metric->targetDepth.at(0));
    HsFixture d({entry(1000, 1010)}, {entry(1000, 1010)});
    d.metric->targetDepth[0].assign(3, 1);
    EXPECT_THROW(d.metric->merge(*a.metric), std::runtime_error);
}

TEST(HsMetric, TargetSummary) {
    // Target 0 at depth 2 (one base at 3), target 1 at depth 1 (uncovered),
    // target 2 untouched; loaded as four intervals.
    HsFixture f({entry(1000, 1100), entry(2000, 2050), entry(3000, 3010)}, {entry(1000, 1100), entry(2000, 2050)}, 4);
    f.add(read(0x61, 1000, 60, "100M", 100));
    f.add(read(0x91, 1000, 60, "100M", 100));
    f.add(read(0x91, 1050, 60, "1M", 1));  // one base at depth 3
    f.add(read(0x61, 2000, 60, "50M", 50));
    HsMetric& m = *f.metric;
    m.finalize();
    EXPECT_DOUBLE_EQ(m.MEAN_TARGET_COVERAGE, 201.0 / 100);
    EXPECT_DOUBLE_EQ(m.ZERO_CVG_TARGETS_PCT, 2.0 / 4);
    EXPECT_DOUBLE_EQ(m.PCT_TARGET_BASES_2X, 100.0 / 160);
    EXPECT_DOUBLE_EQ(m.PCT_TARGET_BASES_10X, 0);
    // 100 bases in the histogram, G = 20 reached at depth 2.
    EXPECT_DOUBLE_EQ(m.FOLD_80_BASE_PENALTY, 2.01 / 2);
    EXPECT_DOUBLE_EQ(m.BAIT_DESIGN_EFFICIENCY, 160.0 / 150);
    EXPECT_DOUBLE_EQ(m.PCT_PF_READS, 1);
    EXPECT_DOUBLE_EQ(m.MEAN_BAIT_COVERAGE, 251.0 / 150);
    // Every target in bin 50: coverage and bases agree, no dropout.
    EXPECT_DOUBLE_EQ(m.AT_DROPOUT, 0);
    EXPECT_DOUBLE_EQ(m.GC_DROPOUT, 0);
    // No duplicates: no library size, no penalties.
    EXPECT_EQ(m.HS_LIBRARY_SIZE, 0);
    EXPECT_DOUBLE_EQ(m.HS_PENALTY_10X, 0);
}

TEST(HsMetric, DropoutAtBinFiftyCountsTwice) {
    HsFixture f({entry(1000, 1100), entry(2000, 2100)}, {entry(1000, 1100), entry(2000, 2100)});
    f.info.targetGC[0] = {0.5, 0.8};
    f.add(read(0, 1000, 60, "100M", 100));
    for (int i = 0; i < 3; i++) f.add(read(0, 2000, 60, "100M", 100));
    f.metric->finalize();
    // Bin 50: 25% of the coverage on 50% of the bases.
    EXPECT_DOUBLE_EQ(f.metric->AT_DROPOUT, 25);
    EXPECT_DOUBLE_EQ(f.metric->GC_DROPOUT, 25);
}

TEST(HsMetric, NoReads) {
    HsFixture f({entry(1000, 1100)}, {entry(900, 1200)});
    f.metric->finalize();
    EXPECT_DOUBLE_EQ(f.metric->BAIT_DESIGN_EFFICIENCY, 100.0 / 300);
    EXPECT_DOUBLE_EQ(f.metric->ZERO_CVG_TARGETS_PCT, 0);  // the summary does not run
    std::vector<std::vector<std::string>> lines;
    f.metric->getLines(lines);
    EXPECT_EQ(lines[0][0], "\t2000000\t300\t100\t0.333333\t0\t0\t0" + [] {
        std::string rest;
        for (int i = 0; i < 35; i++) rest += "\t0";
        return rest;
    }());
}

TEST(HsMetric, PenaltyRules) {
    HsFixture f({entry(1000, 1100)}, {entry(1000, 1100)});
    // Unpaired reads: no bases from pairs, so the mean is 0 and each
    // penalty with a library size is -1.
    f.add(read(0, 1000, 60, "100M", 100));
    f.metric->finalize();
    EXPECT_DOUBLE_EQ(hsPenalty(0, f.info, *f.metric, 10), 0);
    EXPECT_DOUBLE_EQ(hsPenalty(100, f.info, *f.metric, 10), -1);
}

TEST(HsMetric, DebugDump) {
    HsFixture f({entry(999, 1002), entry(2000, 2010)}, {entry(999, 1002)});
    for (int i = 0; i < 3; i++) f.add(read(0, 999, 60, "1M", 1));
    for (int i = 0; i < 4; i++) f.add(read(0, 1000, 60, "1M", 1));
    setenv("debugDump", "", 1);
    testing::internal::CaptureStderr();
    f.metric->finalize();
    const std::string dump = testing::internal::GetCapturedStderr();
    unsetenv("debugDump");
    EXPECT_EQ(dump, "c1:1000-1002:7:3, 4, 0\n");
}

// A saturated target longer than 65,537 bases sums past 2^31: its dump sum
// and its GC-bin coverage must not wrap.
TEST(HsMetric, SaturatedLongTargetSumsIn64Bits) {
    // Target 0: 70,000 bases at 32767, GC bin 50; target 1: 100 bases at
    // depth 1 (uncovered, but its coverage counts in GC bin 80).
    HsFixture f({entry(0, 70000), entry(80000, 80100)}, {entry(0, 70000), entry(80000, 80100)});
    f.info.targetGC[0] = {0.5, 0.8};
    f.add(read(0, 80000, 60, "100M", 100));
    f.metric->targetDepth[0].assign(70000, TargetMetric::kMaxDepth);
    setenv("debugDump", "1", 1);
    testing::internal::CaptureStderr();
    f.metric->finalize();
    const std::string dump = testing::internal::GetCapturedStderr();
    unsetenv("debugDump");
    EXPECT_EQ(dump.substr(0, 22), "c1:1-70000:2293690000:");
    EXPECT_DOUBLE_EQ(f.metric->MEAN_TARGET_COVERAGE, 32767);
    // Bin 50 has 99.86% of the bases and nearly all the coverage: no AT
    // dropout; bin 80 has 100 of the 70,100 bases and 100 of the coverage.
    const double coverage = 70000.0 * 32767 + 100, bases = 70100;
    EXPECT_EQ(f.metric->AT_DROPOUT, 0);
    EXPECT_NEAR(f.metric->GC_DROPOUT, (100 / bases - 100 / coverage) * 100, 1e-12);
}

// A shard that touches a few bases of a long target holds depths for those
// bases only; shards merged in any order give the long target's summary.
TEST(HsMetric, LongTargetDepthFollowsTheReads) {
    const uint32_t length = 10000000;
    auto shard = [&](std::initializer_list<int> starts) {
        auto f = std::make_unique<HsFixture>(std::vector<IntervalList::Entry>{entry(0, length)},
                                           std::vector<IntervalList::Entry>{entry(0, length)});
        for (int start : starts)
            for (int i = 0; i < 3; i++) f->add(read(0, start, 60, "100M", 100));
        return f;
    };
    // Three shards: [1000, 1150) at depth 3 (6 over the overlap), a stretch
    // near the middle, and the target's last 100 bases.
    auto a = shard({1000, 1050}), b = shard({5000000}), c = shard({int(length) - 100});
    for (auto* f : {a.get(), b.get(), c.get()}) {
        ASSERT_EQ(f->metric->targetDepth.size(), 1u);
        EXPECT_LE(f->metric->targetDepth.at(0).size(), 150u);
    }
    auto merged = shard({}), reversed = shard({});
    for (auto* f : {a.get(), b.get(), c.get()}) merged->metric->merge(*f->metric);
    for (auto* f : {c.get(), b.get(), a.get()}) reversed->metric->merge(*f->metric);
    for (auto* m : {merged->metric.get(), reversed->metric.get()}) {
        m->finalize();
        const std::vector<int16_t>& depth = m->targetDepth.at(0);
        ASSERT_EQ(depth.size(), length);
        EXPECT_EQ(depth[999], 0);
        EXPECT_EQ(depth[1000], 3);
        EXPECT_EQ(depth[1050], 6);
        EXPECT_EQ(depth[1149], 3);
        EXPECT_EQ(depth[1150], 0);
        EXPECT_EQ(depth[5000000], 3);
        EXPECT_EQ(depth[length - 1], 3);
        // 150 + 100 + 100 bases at 3, 50 of them at 6.
        EXPECT_DOUBLE_EQ(m->MEAN_TARGET_COVERAGE, (350.0 * 3 + 50 * 3) / length);
        EXPECT_DOUBLE_EQ(m->PCT_TARGET_BASES_2X, 350.0 / length);
        EXPECT_DOUBLE_EQ(m->PCT_TARGET_BASES_10X, 0);
        EXPECT_EQ(m->ON_TARGET_BASES, 1200);
    }
    // A shard over all the target's bases merged into stretches, and back.
    HsFixture whole({entry(0, length)}, {entry(0, length)});
    whole.metric->targetDepth[0].assign(length, 1);
    auto d = shard({2000});
    d->metric->merge(*whole.metric);
    EXPECT_EQ(d->metric->targetDepth.at(0).size(), length);
    EXPECT_EQ(d->metric->targetDepth.at(0)[2000], 4);
    EXPECT_EQ(d->metric->targetDepth.at(0)[0], 1);
    whole.metric->merge(*shard({3000})->metric);
    EXPECT_EQ(whole.metric->targetDepth.at(0)[3000], 4);
    EXPECT_EQ(whole.metric->targetDepth.at(0)[2999], 1);
}
