/*
 * Checks the arithmetic behind the depth reports, from bin edges up to per-region medians.
 * HistogramBins is checked, then built into edges and a depth lookup; DepthHistogram starts on
 * such bins and counts depths; CoverageStats keeps one histogram per partition mask and key and
 * adds shards together. Quantiles, percentages and medians are then read from the bins alone, so
 * they come out as bin edges, not as exact depths. Expected values are worked by hand, and a
 * randomized test compares the readings with sorted observations. Histograms keep a pointer to
 * their bins, which therefore have to outlive them.
 */
#include "algo/metrics/coveragestats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

HistogramBins makeBins(int low, int high, int binCount, bool log) {
    HistogramBins b;
    b.low = low;
    b.high = high;
    b.binCount = binCount;
    b.scale = log ? 1 : 0;
    // check judges the settings as given and throws on unusable ones, so build runs only on
    // settings that passed.
    b.check("CoverageMetrics");
    b.build();
    return b;
}

// Both ends are included, so range(0, 500) has 501 entries.
std::vector<int32_t> range(int from, int to) {
    std::vector<int32_t> v;
    for (int i = from; i <= to; i++) v.push_back(i);
    return v;
}

DepthHistogram histogramOf(const HistogramBins& bins, const std::vector<int64_t>& depths) {
    DepthHistogram h;
    h.start(&bins);
    for (int64_t d : depths) h.add(d);
    return h;
}

// An id of -1 means the field is missing, and the defaults leave every field but the sample in
// that state.
PartitionKey key(int mask, int sample, int rg = -1, int lib = -1, int pl = -1, int cn = -1) {
    PartitionKey k;
    k.mask = mask;
    k.ids[0] = sample;
    k.ids[1] = rg;
    k.ids[2] = lib;
    k.ids[3] = pl;
    k.ids[4] = cn;
    return k;
}

TEST(HistogramBins, BuildsTheDocumentedEdges) {
    // When low is above 0 an extra edge 0 comes first, so depths below low get a bin of their own:
    // 10 bins from 5 to 100 have 12 edges, but 10 bins from 0 to 100 have 11. Edges are whole
    // depths, so asking for 20 bins between 1 and 10 yields 9, and binCount is changed to match.
    struct Case {
        int low, high, binCount;
        bool log;
        std::vector<int32_t> edges;
        int binCountAfter;
    } cases[] = {
        {1, 500, 499, true, range(0, 500), 499},
        {1, 500, 499, false, range(0, 500), 499},
        {1, 500, 20, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 17, 23, 31, 42, 57, 78, 106, 145, 197, 269, 500}, 20},
        {5, 100, 10, false, {0, 5, 15, 24, 33, 43, 53, 62, 71, 81, 91, 100}, 10},
        {1, 10, 20, false, range(0, 10), 9},
        {0, 100, 10, false, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 10},
    };
    for (const Case& c : cases) {
        HistogramBins b = makeBins(c.low, c.high, c.binCount, c.log);
        SCOPED_TRACE(std::to_string(c.low) + "/" + std::to_string(c.high) + "/" + std::to_string(c.binCount));
        EXPECT_EQ(b.edges, c.edges);
        EXPECT_EQ(b.binCount, c.binCountAfter);
        // The lookup puts every depth below the last edge in the bin whose
        // edges hold it, and one more entry for the last bin.
        ASSERT_EQ(b.binOfDepth.size(), size_t(c.edges.back()) + 1);
        for (int d = 0; d < c.edges.back(); d++) {
            // upper_bound finds the first edge above d and the bin starts one before it: with
            // edges 0, 5, 15, depth 14 finds index 2 and belongs to bin 1.
            int expect = int(std::upper_bound(c.edges.begin(), c.edges.end(), d) - c.edges.begin()) - 1;
            ASSERT_EQ(b.binOf(d), expect) << "depth " << d;
        }
        // The last bin starts at high and has no upper end, so a depth a thousand times higher
        // still falls in it. Negative depths go to bin 0, and edge limits its index at both ends
        // in the same way.
        const int last = int(c.edges.size()) - 1;
        EXPECT_EQ(b.binOf(c.high), last);
        EXPECT_EQ(b.binOf(int64_t(c.high) * 1000), last);
        EXPECT_EQ(b.binOf(-3), 0);
        EXPECT_EQ(b.edge(-1), 0);
        EXPECT_EQ(b.edge(last), c.high);
        EXPECT_EQ(b.edge(last + 5), c.high);
    }
    // A log low of 0 is lifted to 1.
    HistogramBins zero = makeBins(0, 500, 499, true);
    // The logarithm of 0 is not finite, so the log scale cannot start there; the change is visible
    // in low itself.
    EXPECT_EQ(zero.low, 1);
    EXPECT_EQ(zero.edges, range(0, 500));
    // The high edge's neighbour sits in its own bin on the default bins.
    HistogramBins def = makeBins(1, 500, 499, true);
    EXPECT_EQ(def.binOf(499), 499);
    EXPECT_EQ(def.binOf(500), 500);
}

TEST(HistogramBins, RefusesSettingsWithoutUsableBinsNamingTheOption) {
    // A negative low is refused on the log scale too; only 0 is lifted to 1. The lookup has one
    // entry for each depth up to high, so the limit on high also bounds its size.
    struct Case {
        int low, high, binCount;
        bool log;
        const char* message;
    } cases[] = {
        {-1, 500, 499, false, "CoverageMetrics: histogram_low must not be negative"},
        {-5, 500, 499, true, "CoverageMetrics: histogram_low must not be negative"},
        {10, 10, 5, false, "CoverageMetrics: histogram_high must be greater than histogram_low"},
        {10, 3, 5, false, "CoverageMetrics: histogram_high must be greater than histogram_low"},
        {10, 10, 5, true, "CoverageMetrics: histogram_high must be greater than histogram_low and than 1 on the log scale"},
        {0, 1, 5, true, "CoverageMetrics: histogram_high must be greater than histogram_low and than 1 on the log scale"},
        {1, 500, 0, true, "CoverageMetrics: histogram_bin_count must be at least 1"},
        {1, 500, -4, false, "CoverageMetrics: histogram_bin_count must be at least 1"},
        {1, INT_MAX, 499, true, "CoverageMetrics: histogram_high must be at most 10000000"},
        {0, 5000000, 4000000, false, "CoverageMetrics: histogram_bin_count gives more than 100000 bins"},
        {0, 5000000, 499999999, false, "CoverageMetrics: histogram_bin_count gives more than 100000 bins"},
        {1, 5000000, 200000, true, "CoverageMetrics: histogram_bin_count gives more than 100000 bins"},
    };
    for (const Case& c : cases) {
        HistogramBins b;
        b.low = c.low;
        b.high = c.high;
        b.binCount = c.binCount;
        b.scale = c.log ? 1 : 0;
        try {
            b.check("CoverageMetrics");
            ADD_FAILURE() << "accepted " << c.low << "/" << c.high << "/" << c.binCount;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Smallest settings that pass build sane bins.
    EXPECT_EQ(makeBins(0, 1, 1, false).edges, (std::vector<int32_t>{0, 1}));
    // One log bin between 1 and 2 still gets the leading edge 0, so depth 0 stays apart from depth
    // 1.
    EXPECT_EQ(makeBins(1, 2, 1, true).edges, (std::vector<int32_t>{0, 1, 2}));
}

TEST(PartitionKey, OrdersByMaskThenMaskedFieldsWithMissingFirst) {
    // Fields outside the mask take part in neither order nor equality.
    EXPECT_TRUE(key(1, 0, 5) == key(1, 0, 9));
    // Neither key is less than the other, so an ordered container sees them as the same value, in
    // agreement with equality.
    EXPECT_FALSE(key(1, 0, 5) < key(1, 0, 9));
    EXPECT_TRUE(key(1, -1) < key(1, 0));
    EXPECT_TRUE(key(1, 7) < key(2, 0, 0));  // mask first
    EXPECT_TRUE(key(5, 3, -1, 0) < key(5, 3, -1, 1));
    EXPECT_TRUE(key(5, 2, -1, 9) < key(5, 3, -1, 0));  // sample before library
    // The read groups 8 and 0 would decide the other way; mask 5 covers sample and library, so the
    // missing library, -1, settles it.
    EXPECT_TRUE(key(5, 3, 8, -1) < key(5, 3, 0, 0));  // readgroup not in mask 5
    EXPECT_TRUE(key(16, 0, 0, 0, 0, -1) < key(16, 0, 0, 0, 0, 0));
}

TEST(DepthHistogram, MergesIntoEmptyByCopyAndIntoFilledBinByBin) {
    HistogramBins bins = makeBins(5, 100, 10, false);
    DepthHistogram s = histogramOf(bins, {0, 7, 7, 120});
    // t was never started, so its counts and its bins pointer both have to come from the first
    // merge.
    DepthHistogram t;
    t.merge(s);
    EXPECT_EQ(t.counts, s.counts);
    EXPECT_EQ(t.lociCount, 4);
    EXPECT_EQ(t.depthSum, 134);
    EXPECT_EQ(t.bins, &bins);
    // Edges 5, 15 and 24 put depth 14 in bin 1 and depth 15 in bin 2, so the counts there go from
    // 2 and 0 to 3 and 1.
    DepthHistogram u = histogramOf(bins, {14, 15});
    t.merge(u);
    EXPECT_EQ(t.counts, (std::vector<int64_t>{1, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(t.lociCount, 6);
    EXPECT_EQ(t.depthSum, 163);
    // A shorter target grows with zeros.
    DepthHistogram shortOne;
    // Built by hand with two counters where the bins need twelve, so the merge has to lengthen
    // counts before adding.
    shortOne.bins = &bins;
    shortOne.counts = {2, 0};
    shortOne.lociCount = 2;
    shortOne.merge(s);
    EXPECT_EQ(shortOne.counts.size(), bins.edges.size());
    EXPECT_EQ(shortOne.counts[0], 3);
    EXPECT_EQ(shortOne.lociCount, 6);
}

TEST(CoverageStats, AddsPerMaskAndValueCreatingMissingValues) {
    HistogramBins bins = makeBins(1, 500, 499, true);
    CoverageStats a, b;
    std::vector<DepthHistogram*> slots;
    a.resolve(1, {key(1, 0), key(1, 1)}, &bins, slots);
    slots[0]->add(10);
    slots[1]->add(20);
    a.lociCount = 1;
    a.totalDepth = 30;
    // resolve appends to slots, so pointers into a's histograms have to go before b's are
    // collected.
    slots.clear();
    b.resolve(1, {key(1, 1), key(1, 2)}, &bins, slots);
    b.resolve(4, {key(4, 0, -1, 0)}, &bins, slots);
    slots[0]->add(3);
    slots[1]->add(4);
    // The second resolve call put the library histogram after the two sample ones, and the earlier
    // pointers still work after it.
    slots[2]->add(7);
    b.lociCount = int64_t(INT32_MAX);  // locus counts are 64-bit
    b.totalDepth = 7;
    // The three cases of a merge meet here: sample 0 is only in a, sample 1 is in both and becomes
    // 20 + 3 = 23, and sample 2 and the whole mask 4 are only in b.
    a.add(b);
    EXPECT_EQ(a.lociCount, int64_t(INT32_MAX) + 1);
    EXPECT_EQ(a.totalDepth, 37);
    ASSERT_EQ(a.byPartition.size(), 2u);
    const ValueHistograms& sample = a.byPartition.at(1);
    ASSERT_EQ(sample.size(), 3u);
    EXPECT_EQ(sample.at(key(1, 0)).depthSum, 10);
    EXPECT_EQ(sample.at(key(1, 1)).depthSum, 23);
    EXPECT_EQ(sample.at(key(1, 1)).lociCount, 2);
    EXPECT_EQ(sample.at(key(1, 2)).counts[4], 1);
    EXPECT_EQ(a.byPartition.at(4).at(key(4, 0, -1, 0)).depthSum, 7);
    // resolve finds existing values without restarting them.
    slots.clear();
    a.resolve(1, {key(1, 1)}, &bins, slots);
    // The slot still shows the two observations merged before, one from each side.
    EXPECT_EQ(slots[0]->lociCount, 2);
}

TEST(HistogramReadings, QuantilesPercentsAndMediansOfKnownHistograms) {
    HistogramBins def = makeBins(1, 500, 499, true);
    HistogramBins log20 = makeBins(1, 500, 20, true);
    HistogramBins lin = makeBins(5, 100, 10, false);
    // Quantiles report the edge after the bin reached, region medians the edge it starts at: for
    // depths 1, 2, 3, 4 the second smallest is 2, so the median column reads 3 and the region
    // median 2. With an even count the lower middle value is taken, with no averaging. A quantile
    // in the last bin has no next edge and reads as ">" and high.
    struct Case {
        const HistogramBins* bins;
        std::vector<int64_t> depths;
        const char *q1, *median, *q3;
        int32_t threshold;
        const char* percent;  // "%.1f"
        double regionMedian;
    } cases[] = {
        {&def, std::vector<int64_t>(10, 30), "31", "31", "31", 15, "100.0", 30},
        {&def, std::vector<int64_t>(10, 0), "1", "1", "1", 15, "0.0", 0},
        {&def, {500, 600, 9999}, ">500", ">500", ">500", 15, "100.0", 500},
        {&def, {499, 500}, "500", "500", ">500", 500, "50.0", 499},
        {&def, {1, 2, 3, 4}, "2", "3", "4", 3, "50.0", 2},
        {&def, {1, 2, 3}, "2", "3", "4", 2, "66.7", 2},
        // The whole bin holding the threshold counts, also depths below it.
        {&lin, {5, 6, 14, 15, 16, 100}, "15", "15", "24", 10, "100.0", 5},
        {&lin, {0, 0, 0, 4, 91, 99}, "5", "5", "100", 95, "33.3", 0},
        {&lin, {0, 0, 0, 4, 91, 99}, "5", "5", "100", 100, "0.0", 0},
        {&log20, {10, 11, 12, 13}, "13", "13", "13", 12, "100.0", 9},
        {&log20, {269, 270, 1000, 0}, "1", "500", "500", 300, "75.0", 269},
        {&log20, {1000, 1000, 1000, 1000}, ">500", ">500", ">500", 501, "100.0", 500},
    };
    for (const Case& c : cases) {
        DepthHistogram h = histogramOf(*c.bins, c.depths);
        EXPECT_EQ(granularQuantile(h, 0.25), c.q1);
        EXPECT_EQ(granularQuantile(h, 0.5), c.median);
        EXPECT_EQ(granularQuantile(h, 0.75), c.q3);
        char text[32];
        // Comparing the printed form leaves out the 1e-12 that percentAbove adds to its result.
        snprintf(text, sizeof text, "%.1f", percentAbove(h, c.threshold));
        EXPECT_STREQ(text, c.percent) << c.threshold;
        EXPECT_EQ(regionMedian(h), c.regionMedian);
    }
    // With no bins attached the readings fall back to fixed results: "1", a bare 1e-12 instead of
    // a division by zero, and 0.
    DepthHistogram never;
    EXPECT_EQ(granularQuantile(never, 0.5), "1");
    EXPECT_EQ(percentAbove(never, 15), 1e-12);
    EXPECT_EQ(regionMedian(never), 0);
    // Started but without observations: target 0 takes the first edge up.
    DepthHistogram started;
    started.start(&lin);
    EXPECT_EQ(granularQuantile(started, 0.5), "5");
    EXPECT_EQ(percentAbove(started, 15), 1e-12);
    // A threshold past high stands for the last bin, which a depth of 3 does not reach.
    EXPECT_EQ(percentAbove(histogramOf(lin, {3}), 200), 1e-12);
}

// The quantile is the edge after the bin of the ceil(n q)-th smallest
// observation; the region median the lower edge of the ceil(n / 2)-th.
TEST(HistogramReadings, AgreeWithSortedObservations) {
    // The fixed seed repeats the same draws on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    HistogramBins all[] = {makeBins(1, 500, 499, true), makeBins(1, 500, 20, true), makeBins(5, 100, 10, false)};
    for (const HistogramBins& bins : all)
        for (int round = 0; round < 200; round++) {
            // At least one observation is drawn, which keeps rank - 1 below a valid index.
            std::vector<int64_t> depths(1 + rng() % 40);
            // About a third of the draws range up to 699, past the high edge of all three bin
            // sets; the rest stay below 40, where bins fill up and ties are common.
            for (int64_t& d : depths) d = rng() % 3 == 0 ? int64_t(rng() % 700) : int64_t(rng() % 40);
            DepthHistogram h = histogramOf(bins, depths);
            std::sort(depths.begin(), depths.end());
            const size_t lastBin = bins.edges.size() - 1;
            for (double q : {0.25, 0.5, 0.75}) {
                // Ranks count from 1 and round up: for 5 observations and q 0.5 the product 2.5
                // gives rank 3, the element at index 2.
                size_t rank = size_t(std::ceil(double(depths.size()) * q));
                size_t bin = size_t(bins.binOf(depths[rank - 1]));
                std::string expect = bin + 1 > lastBin ? ">" + std::to_string(bins.high)
                                                       : std::to_string(bins.edges[bin + 1]);
                ASSERT_EQ(granularQuantile(h, q), expect);
            }
            size_t mid = size_t(std::ceil(double(depths.size()) * 0.5));
            ASSERT_EQ(regionMedian(h), bins.edges[size_t(bins.binOf(depths[mid - 1]))]);
            int32_t threshold = int32_t(rng() % 600);
            size_t above = 0;
            // Bins are compared, not depths: with edges 5 and 15, a threshold of 10 also counts an
            // observation of 6.
            for (int64_t d : depths) above += bins.binOf(d) >= bins.binOf(threshold);
            ASSERT_DOUBLE_EQ(percentAbove(h, threshold), 100.0 * double(above) / double(depths.size()) + 1e-12);
        }
}

TEST(IntervalDepthHistogram, EntryKTakesTheKthHighestMedian) {
    HistogramBins bins = makeBins(1, 500, 499, true);
    std::vector<IntervalDepthHistogram> list;
    ValueHistograms region;
    // The medians are 20, 5 and 12. Sorted downwards they become 20, 12, 5, so an entry stands for
    // a rank among the values and not for a particular sample.
    region[key(1, 0)] = histogramOf(bins, {20, 20, 21});
    region[key(1, 1)] = histogramOf(bins, {5, 5, 5});
    region[key(1, 2)] = histogramOf(bins, {12, 13, 11});
    updateIntervalHistograms(region, bins, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].counts[20], 1);
    EXPECT_EQ(list[1].counts[12], 1);
    EXPECT_EQ(list[2].counts[5], 1);
    for (const IntervalDepthHistogram& e : list) {
        EXPECT_EQ(e.regionCount, 1);
        EXPECT_EQ(e.bins, &bins);
        EXPECT_EQ(e.counts.size(), bins.edges.size());
    }
    // A second region adds into the same entries; medians use lower edges.
    HistogramBins lin = makeBins(5, 100, 10, false);
    std::vector<IntervalDepthHistogram> linList;
    ValueHistograms r1, r2;
    // Depth 30 reads as its lower edge 24 and 200 as 100, so sample 1 leads in this region. In r2
    // the medians are 0 and 5, and each region adds one count to each entry.
    r1[key(1, 0)] = histogramOf(lin, {30, 30});
    r1[key(1, 1)] = histogramOf(lin, {200});
    r2[key(1, 0)] = histogramOf(lin, {0, 0, 0});
    r2[key(1, 1)] = histogramOf(lin, {14});
    updateIntervalHistograms(r1, lin, linList);
    updateIntervalHistograms(r2, lin, linList);
    ASSERT_EQ(linList.size(), 2u);
    EXPECT_EQ(linList[0].counts, (std::vector<int64_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));  // 100, 5
    EXPECT_EQ(linList[1].counts, (std::vector<int64_t>{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));  // 24, 0
    EXPECT_EQ(linList[1].regionCount, 2);
}

}  // namespace
