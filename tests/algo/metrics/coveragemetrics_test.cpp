// Depth of coverage: the per-locus number formatting against printf, the
// --partition texts and the names of partition types.
#include "algo/metrics/coveragemetrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {
std::string viaPrintf(const char* format, double v) {
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}
}  // namespace

TEST(LocusFormat, IntegersEqualPrintf) {
    std::vector<int64_t> values = {0, 1, 9, 10, 99, 100, 12345, 2147483647, 2147483648LL, INT64_MAX, -1, -250};
    std::mt19937_64 rng(7);
    // Shifting each 64-bit draw right by 0 to 63 spreads the values over short and long digit
    // counts; unshifted draws would nearly all have 18 or more digits.
    for (int i = 0; i < 2000; i++) values.push_back(int64_t(rng() >> (rng() % 64)));
    for (int64_t v : values) {
        // putInt returns the position after its last character and the test stores the terminator
        // there, so a wrong end shows up as a text difference.
        char ours[32], theirs[32];
        *locusformat::putInt(ours, v) = 0;
        snprintf(theirs, sizeof theirs, "%ld", long(v));
        EXPECT_STREQ(ours, theirs);
    }
}

TEST(LocusFormat, AveragesEqualPrintf) {
    // Totals below, at and past the cached range, for one to many values.
    for (int32_t n : {1, 2, 3, 4, 7, 8, 16, 125, 1000}) {
        locusformat::Average average(n);
        std::vector<int64_t> totals;
        // Every remainder of every divisor occurs, including exact halves of a hundredth: 1 / 8 is
        // 0.125, which printf rounds to even as 0.12, while 3 / 8 gives 0.38.
        for (int64_t t = 0; t < 5000; t++) totals.push_back(t);
        for (int64_t t : {int64_t(1) << 31, (int64_t(1) << 40) + 3, int64_t(123456789012345)}) totals.push_back(t);
        for (int64_t t : totals) {
            char ours[64];
            *average.put(ours, t) = 0;
            // The expected text starts from the double quotient, so put has to match the rounding
            // of that double, not of the exact fraction.
            ASSERT_EQ(ours, viaPrintf("%.2f", double(t) / n)) << t << " / " << n;
        }
    }
}

TEST(CoverageMetricsPartition, ParseTable) {
    // Each type adds one bit, so order and repeats vanish: sample,center,platform is 1 + 16 + 8 =
    // 25. A trailing comma is accepted, a leading or doubled one gives -1, and readgroup beside
    // another type gives -2.
    struct Row {
        const char* text;
        int rc;
        int32_t mask;  // added when rc is 0
    } rows[] = {
        {"sample", 0, 1},
        {"readgroup", 0, 2},
        {"library", 0, 4},
        {"platform", 0, 8},
        {"center", 0, 16},
        {"sample,library", 0, 5},
        {"library,sample", 0, 5},
        {"sample,sample", 0, 1},
        {"sample,", 0, 1},
        {"sample,center,platform", 0, 25},
        {"", 0, 0},
        {",sample", -1, 0},
        {"sample,,library", -1, 0},
        {"Sample", -1, 0},
        {"lib", -1, 0},
        {"readgroup,sample", -2, 0},
        {"center,readgroup", -2, 0},
        {"readgroup,readgroup", 0, 2},
    };
    for (const Row& row : rows) {
        std::vector<int32_t> masks;
        EXPECT_EQ(CoverageMetrics::parsePartition(row.text, masks), row.rc) << row.text;
        if (row.rc == 0) EXPECT_EQ(masks, std::vector<int32_t>{row.mask}) << row.text;
        else EXPECT_TRUE(masks.empty()) << row.text;
    }
    // Repeats count once; the set stays ascending.
    std::vector<int32_t> masks;
    // The texts give 4, 1, 5, 1 and 5 in turn, all into one vector, so 1 has to land before the 4
    // already there.
    for (const char* text : {"library", "sample", "library,sample", "sample", "sample,library"})
        EXPECT_EQ(CoverageMetrics::parsePartition(text, masks), 0);
    EXPECT_EQ(masks, (std::vector<int32_t>{1, 4, 5}));
}

TEST(CoverageMetricsPartition, TypeNames) {
    // Names are joined from the lowest bit up: 21 is 1 + 4 + 16, hence sample, library, center.
    EXPECT_EQ(CoverageMetrics::partitionTypeName(1), "sample");
    EXPECT_EQ(CoverageMetrics::partitionTypeName(2), "readgroup");
    EXPECT_EQ(CoverageMetrics::partitionTypeName(9), "sample_platform");
    EXPECT_EQ(CoverageMetrics::partitionTypeName(21), "sample_library_center");
    EXPECT_EQ(CoverageMetrics::partitionTypeName(28), "library_platform_center");
}
