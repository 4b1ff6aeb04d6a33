/*
 * Checks that read pairs are sorted into insert size histograms by orientation, and that those
 * histograms become summary lines and a size table. Classification is tested by passing single SAM
 * lines through handleRead; the later tests fill the histograms directly, so their numbers do not
 * depend on parsing. From there the order is merge, then finalize, then the calls that fetch
 * titles and lines. getLines returns two groups: one summary line per reported orientation, then
 * the rows of the table. The median helper is checked on its own.
 */
#include "algo/metrics/insertsize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samreads.h"

namespace {
// A second read of a pair at 0-based pos with the given flags and insert size.
std::string secondRead(int flag, int pos, int isize, int matePos, const std::string& cigar = "10M") {
    // Positions come in 0-based and are written 1-based, as SAM text requires: pos 100 becomes
    // 101. Bases and qualities are ten long, so a cigar passed in has to consume ten read bases.
    return "r|" + std::to_string(flag) + "|c1|" + std::to_string(pos + 1) + "|60|" + cigar + "|=|" +
           std::to_string(matePos + 1) + "|" + std::to_string(isize) + "|ACGTACGTAC|5555555555";
}

// Counts for a size listed twice add up instead of overwriting each other.
InsertSizeHistogram histogramOf(std::vector<std::pair<int, int>> counts) {
    InsertSizeHistogram h;
    for (auto [size, count] : counts) h[size] += count;
    return h;
}

TEST(InsertSizeMetric, CountsSecondReadsByOrientation) {
    struct Case {
        const char* what;
        std::string line;
        int orientation;  // -1: not counted
    };
    // For a forward read with a reverse mate, size 300 is expected as FR and -300 as RF. For a
    // reverse read the mate's start is held against the read's end: 10M at 400 covers 400 to 409,
    // so a mate at 409 gives FR and one at 410 gives RF. Flag 161 in the last case is 0x1 | 0x20 |
    // 0x80, the same bits as in the first.
    const Case cases[] = {
        {"forward, mate reverse, positive size", secondRead(0x1 | 0x20 | 0x80, 100, 300, 390), FR},
        {"forward, mate reverse, negative size", secondRead(0x1 | 0x20 | 0x80, 500, -300, 250), RF},
        // The mate's 5' end would lie before position 0.
        {"forward near the contig start, negative size", secondRead(0x1 | 0x20 | 0x80, 100, -150, 0), RF},
        {"reverse, mate before its end", secondRead(0x1 | 0x10 | 0x80, 400, -310, 100), FR},
        {"reverse, mate at its end", secondRead(0x1 | 0x10 | 0x80, 400, -10, 410), RF},
        {"reverse, mate on its last base", secondRead(0x1 | 0x10 | 0x80, 400, -10, 409), FR},
        {"both forward", secondRead(0x1 | 0x80, 100, 300, 390), TANDEM},
        {"both reverse", secondRead(0x1 | 0x10 | 0x20 | 0x80, 100, 300, 390), TANDEM},
        {"qc-failed counts", secondRead(0x1 | 0x20 | 0x80 | 0x200, 100, 300, 390), FR},
        {"no order bits", secondRead(0x1 | 0x20, 100, 300, 390), FR},
        {"first of pair", secondRead(0x1 | 0x20 | 0x40, 100, 300, 390), -1},
        {"unpaired", secondRead(0x20 | 0x80, 100, 300, 390), -1},
        {"unmapped", secondRead(0x1 | 0x4 | 0x20 | 0x80, 100, 300, 390), -1},
        {"mate unmapped", secondRead(0x1 | 0x8 | 0x20 | 0x80, 100, 300, 390), -1},
        {"secondary", secondRead(0x1 | 0x20 | 0x80 | 0x100, 100, 300, 390), -1},
        {"duplicate", secondRead(0x1 | 0x20 | 0x80 | 0x400, 100, 300, 390), -1},
        {"supplementary", secondRead(0x1 | 0x20 | 0x80 | 0x800, 100, 300, 390), -1},
        {"mate on another contig", "r|161|c1|101|60|10M|c2|1|0|ACGTACGTAC|5555555555", -1},
    };
    for (const Case& c : cases) {
        SamReads sam;
        InsertSizeMetric metric;
        metric.handleRead(sam.add(c.line), "", 0);
        // Comparing all three histograms catches a read filed under the wrong orientation as well
        // as one not counted. An orientation of -1 matches no k, so all three are then expected to
        // be empty.
        for (int k = 0; k < 3; k++) {
            // Sizes are keyed by absolute value: -310 has to appear as 310 with count 1.
            const InsertSizeHistogram expected =
                k == c.orientation ? histogramOf({{std::abs(sam.add(c.line)->isize), 1}}) : InsertSizeHistogram();
            EXPECT_EQ(metric.histograms[k], expected) << c.what << " orientation " << k;
        }
    }
}

TEST(InsertSizeMetric, Summaries) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> counts;
        std::string summary;
        // Sizes left in the histogram once those above the median plus ten deviations are trimmed.
        // With median 102 and deviation 2 the limit is 122, so 5000 goes and the mean is 1016 / 10
        // = 101.6. Minimum, maximum, pair count and widths still cover the untrimmed data: the
        // last width is 2 * (5000 - 102) + 1 = 9797.
        std::vector<int> keptSizes;
    };
    // A summary holds median, median absolute deviation, minimum, maximum, mean, standard
    // deviation, pair count, orientation and ten widths of windows centred on the median. In the
    // odd count case 110 alone holds a third of the pairs, 21 positions reach 100 and hold two
    // thirds, and 41 reach 130 and hold all. A single pair left after trimming has no standard
    // deviation, which prints as -nan.
    const Case cases[] = {
        {"single pair", {{250, 1}},
         "250.000000\t0.000000\t250\t250\t250.000000\t-nan\t1\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1", {250}},
        {"halves of deviation count as 0", {{100, 1}, {101, 1}},
         "100.500000\t0.000000\t100\t101\t100.000000\t-nan\t2\tFR\t1\t1\t1\t1\t1\t3\t3\t3\t3\t3", {100}},
        {"odd count", {{100, 1}, {110, 1}, {130, 1}},
         "110.000000\t10.000000\t100\t130\t113.333333\t15.275252\t3\tFR\t1\t1\t1\t21\t21\t21\t41\t41\t41\t41",
         {100, 110, 130}},
        {"outlier trimmed", {{100, 4}, {102, 4}, {104, 2}, {5000, 1}},
         "102.000000\t2.000000\t100\t5000\t101.600000\t1.577621\t11\tFR\t1\t1\t1\t5\t5\t5\t5\t5\t5\t9797",
         {100, 102, 104}},
        // The 99% window has to reach sizes two billion positions apart.
        {"far outliers", {{300, 97}, {1, 1}, {2000000000, 2}},
         "300.000000\t0.000000\t1\t2000000000\t296.948980\t30.203561\t100\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t"
         "3999999401",
         {1, 300}},
    };
    for (const Case& c : cases) {
        InsertSizeMetric metric;
        metric.histograms[FR] = histogramOf(c.counts);
        metric.finalize();
        std::vector<std::vector<std::string>> lines;
        metric.getLines(lines);
        // Fatal on purpose, since the next lines index both groups.
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_EQ(lines[0].size(), 1u) << c.what;
        EXPECT_EQ(lines[0][0], c.summary) << c.what;
        std::vector<std::string> rows;
        for (const auto& [size, count] : metric.histograms[FR]) rows.push_back(std::to_string(size));
        std::vector<std::string> expected;
        for (int size : c.keptSizes) expected.push_back(std::to_string(size));
        EXPECT_EQ(rows, expected) << c.what;
    }
}

TEST(InsertSizeMetric, ReportedOrientationsAndTables) {
    // 100 pairs: 5 RF pairs are not above 5% and stay out; 6 are reported.
    for (int rf : {5, 6}) {
        InsertSizeMetric metric;
        // The total stays at 100 for both values of rf. More than half of the FR pairs have size
        // 310, so the median is 310 with deviation 0, and trimming removes neither FR size.
        metric.histograms[FR] = histogramOf({{300, 50 - rf}, {310, 50}});
        metric.histograms[RF] = histogramOf({{2000, rf}});
        metric.finalize();
        std::vector<std::string> titles;
        std::vector<std::vector<std::string>> lines;
        metric.getTitles(titles);
        metric.getLines(lines);
        // An orientation left out of the report still counts here.
        EXPECT_EQ(metric.count(), 100);
        if (rf == 5) {
            EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count");
            EXPECT_EQ(lines[0].size(), 1u);
            EXPECT_EQ(lines[1], (std::vector<std::string>{"300\t45", "310\t50"}));
        } else {
            EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count");
            EXPECT_EQ(lines[0].size(), 2u);
            EXPECT_NE(lines[0][1].find("\tRF\t"), std::string::npos);
            // The table is the union of the reported sizes, with a 0 where an orientation lacks
            // that size.
            EXPECT_EQ(lines[1], (std::vector<std::string>{"300\t44\t0", "310\t50\t0", "2000\t0\t6"}));
        }
        // The tab and the 19 letters of the name make 20 characters, so the column has to be the
        // last one in the title.
        EXPECT_EQ(titles[0].find('\t' + std::string("WIDTH_OF_99_PERCENT")) + 20, titles[0].size());
    }
    // Nothing to count: both titles, no lines.
    InsertSizeMetric empty;
    empty.finalize();
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    empty.getTitles(titles);
    empty.getLines(lines);
    EXPECT_EQ(titles[1], "insert_size");
    EXPECT_TRUE(lines[0].empty() && lines[1].empty());
}

TEST(InsertSizeMetric, MergeOrderDoesNotMatter) {
    auto table = [](bool swapped) {
        InsertSizeMetric a, b, total;
        // Merged, FR holds 280 twice, 300 four times and 320 once: the median is 300 and four of
        // seven deviations are 0. Only large sizes are trimmed, so 280 stays. The one TANDEM pair
        // is 1 of 8, above 5%, and gets its own column.
        a.histograms[FR] = histogramOf({{300, 3}, {320, 1}});
        b.histograms[FR] = histogramOf({{300, 1}, {280, 2}});
        b.histograms[TANDEM] = histogramOf({{500, 1}});
        total.merge(swapped ? b : a);
        total.merge(swapped ? a : b);
        total.finalize();
        std::vector<std::vector<std::string>> lines;
        total.getLines(lines);
        return lines;
    };
    EXPECT_EQ(table(false), table(true));
    // 320 lies beyond the median plus ten deviations (0) and is trimmed.
    EXPECT_EQ(table(false)[1], (std::vector<std::string>{"280\t2\t0", "300\t4\t0", "500\t0\t1"}));
}

TEST(InsertSizeMedian, Ranks) {
    EXPECT_EQ(insertSizeMedian({}), 0);
    EXPECT_EQ(insertSizeMedian(histogramOf({{7, 1}})), 7);
    // An even count averages the two middle values, (1 + 4) / 2; the odd counts below take the
    // middle one.
    EXPECT_EQ(insertSizeMedian(histogramOf({{1, 1}, {4, 1}})), 2.5);
    EXPECT_EQ(insertSizeMedian(histogramOf({{1, 2}, {4, 1}})), 1);
    EXPECT_EQ(insertSizeMedian(histogramOf({{1, 2}, {4, 2}, {9, 1}})), 4);
}
}  // namespace
