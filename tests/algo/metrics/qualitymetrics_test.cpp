/*
 * Checks the two base quality metrics: mean quality per sequencing cycle and the distribution of
 * quality values. Builders create the metrics, reads go in through handleRead, partial results are
 * joined with merge, and the rows are compared as text. Both builders take a flag that selects the
 * OQ variant, which must yield no rows for these reads, as they carry no OQ tag.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/meanqualitybycycle.h"
#include "algo/metrics/qualdistribution.h"
#include "samreads.h"

namespace {
// Returns the rows of the metric's single table. The size check does not stop the test, so an
// empty result is handled before lines[0] is touched.
std::vector<std::string> rowsOf(ReadMetrics& metric) {
    std::vector<std::vector<std::string>> lines;
    metric.getLines(lines);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::vector<std::string>() : lines[0];
}

// Builds a record with no contig, position or CIGAR. The flag goes in as given, so a case sets
// just the strand and pair bits it needs.
std::string unmapped(int flag, const std::string& bases, const std::string& quals) {
    return "u|" + std::to_string(flag) + "|*|0|0|*|*|0|0|" + bases + "|" + quals;
}

TEST(MeanQualityByCycleMetric, CyclesPerStrandAndGroup) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> rows;
    };
    const std::string none;
    // Quality characters are Phred+33: '?' is 30, '5' is 20 and '+' is 10. For the long second
    // read, the longest read has two cycles, so N is 2: its bases land on cycles 3 and 4, and
    // cycle 2 has no bases in the first group.
    const Case cases[] = {
        {"no reads", {}, {}},
        // Stored qualities 30, 20, 10 on the reverse strand: cycles 1..3 get 10, 20, 30.
        {"reverse", {unmapped(0x10, "ACG", "?5+")}, {"1\t10.000000\t", "2\t20.000000\t", "3\t30.000000\t"}},
        {"forward and reverse", {unmapped(0, "AC", "?5"), unmapped(0x10, "AC", "?5")},
         {"1\t25.000000\t", "2\t25.000000\t"}},
        // Second reads of pairs follow under cycles N+1..2N.
        {"pairs", {unmapped(0x41, "AC", "?5"), unmapped(0x81, "AC", "+5")},
         {"1\t30.000000\t", "2\t20.000000\t", "3\t10.000000\t", "4\t20.000000\t"}},
        // A paired read without first/second bits counts in group 1.
        {"paired without order", {unmapped(0x1, "A", "?")}, {"1\t30.000000\t"}},
        // Cycles without bases print 0/0.
        {"long second reads", {unmapped(0, "A", "?"), unmapped(0x81, "AC", "55")},
         {"1\t30.000000\t", "2\t-nan\t", "3\t20.000000\t", "4\t20.000000\t"}},
        // N counts like any base; QC-failed, secondary, supplementary do not count.
        {"skipped", {unmapped(0, "N", "5"), unmapped(0x200, "A", "?"), unmapped(0x100, "A", "?"),
                     unmapped(0x800, "A", "?")},
         {"1\t20.000000\t"}},
        // A read without stored qualities adds nothing, not even cycles.
        {"no qualities", {unmapped(0, "A", "5"), "u|0|*|0|0|*|*|0|0|ACGT|*"}, {"1\t20.000000\t"}},
    };
    MeanQualityByCycleMetricBuilder builder(false);
    for (const Case& c : cases) {
        SamReads sam;
        // create hands over a raw pointer that the caller owns; a new metric per case starts from
        // zero.
        std::unique_ptr<ReadMetrics> metric(builder.create());
        for (const std::string& line : c.reads) metric->handleRead(sam.add(line), std::string(1, '\0'), 0);
        EXPECT_EQ(rowsOf(*metric), c.rows) << c.what;
    }
}

TEST(MeanQualityByCycleMetric, MergeGrowsAndOqStaysEmpty) {
    MeanQualityByCycleMetricBuilder builder(false), oqBuilder(true);
    SamReads sam;
    std::unique_ptr<ReadMetrics> a(builder.create()), b(builder.create()), oq(oqBuilder.create());
    a->handleRead(sam.add(unmapped(0, "A", "?")), "", 0);
    b->handleRead(sam.add(unmapped(0, "AC", "55")), "", 0);
    oq->handleRead(sam.add(unmapped(0, "AC", "55")), "", 0);
    // a has seen one cycle and b two, so a has to grow. Cycle 1 becomes (30 + 20) / 2 = 25 and
    // cycle 2 takes b's 20 alone.
    a->merge(*b);
    EXPECT_EQ(rowsOf(*a), (std::vector<std::string>{"1\t25.000000\t", "2\t20.000000\t"}));
    EXPECT_EQ(a->count(), 2);
    // The read is counted although it adds no rows; the distribution's OQ variant below stays at 0
    // instead.
    EXPECT_EQ(oq->count(), 1);
    EXPECT_TRUE(rowsOf(*oq).empty());
    std::vector<std::string> titles;
    oq->getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{""});
    // titles still holds the entry from the previous call, so this also shows that getTitles
    // replaces the contents rather than appending.
    a->getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{"CYCLE\tMEAN_QUALITY\t"});
    EXPECT_THROW(a->merge(QualityDistributionMetric(&oqBuilder.oq)), std::bad_cast);
}

TEST(QualityDistributionMetric, CountsQualitiesOfCalledBases) {
    QualityDistributionMetricBuilder builder(false), oqBuilder(true);
    SamReads sam;
    std::unique_ptr<ReadMetrics> metric(builder.create()), other(builder.create()), oq(oqBuilder.create());
    // The value 30 comes three times from ACNT, whose N is skipped along with its 20. The value 10
    // comes once from An, where the lower-case n is skipped too, and once more from the merged
    // read. The value 20 comes from the first read of a pair. The QC-failed and secondary reads
    // add nothing.
    const std::vector<std::string> reads = {
        unmapped(0, "ACNT", "??5?"), unmapped(0x10, "An", "++"), unmapped(0x200, "AC", "??"),
        unmapped(0x100, "AC", "??"), unmapped(0x41, "A", "5"),
        "u|0|*|0|0|*|*|0|0|ACGT|*",  // no stored qualities: no entry
    };
    for (const std::string& line : reads) {
        metric->handleRead(sam.add(line), "", 0);
        oq->handleRead(sam.add(line), "", 0);
    }
    other->handleRead(sam.add(unmapped(0, "A", "+")), "", 0);
    metric->merge(*other);
    EXPECT_EQ(rowsOf(*metric), (std::vector<std::string>{"10\t2\t", "20\t1\t", "30\t3\t"}));
    EXPECT_EQ(metric->count(), 5);
    EXPECT_EQ(oq->count(), 0);
    EXPECT_TRUE(rowsOf(*oq).empty());
    std::vector<std::string> titles;
    metric->getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{"QUALITY\tCOUNT_OF_Q\t"});
}
}  // namespace
