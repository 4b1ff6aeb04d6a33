/*
 * Checks the counters and ratios of the alignment summary on reads whose mismatches, clips and
 * flags are known exactly. alignedRead cuts a read out of a fixed pseudo-random reference and
 * changes chosen bases; Fixture::run creates a metric from a builder, passes it each read through
 * handleRead and then calls finalize. Plain counters and cycle counts are ready after handleRead,
 * while medians, rates and bad cycles are read after finalize. The last test covers the metric
 * that keeps one such summary per read category and prints a row for those that apply.
 */
#include "algo/metrics/alignmentstat.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "samreads.h"

namespace {
// 400 reference bases from position 0 of c1.
std::string reference() {
    std::string ref;
    uint32_t x = 12345;
    for (int i = 0; i < 400; i++) {
        x = x * 1103515245 + 12345;
        // The fixed seed gives the same bases on every run, and unsigned overflow wraps by
        // definition. The base comes from bits 16 and 17, because the lowest bits of such a
        // generator repeat after a few steps.
        ref += "ACGT"[(x >> 16) & 3];
    }
    return ref;
}

const std::string kRef = reference();

// A SAM line of a read aligned at 0-based pos with the reference's bases,
// changed at the given offsets (to a base that differs).
std::string alignedRead(int flag, int pos, int length, int mapq, std::vector<int> changes = {},
                        const std::string& rest = "*|0|0", const std::string& tags = "") {
    // pos + length must stay within the 400 bases; past the end substr returns fewer bases than
    // the CIGAR claims.
    std::string seq = kRef.substr(pos, length);
    // A becomes C and any other base becomes A, so a changed base cannot match by chance. Listing
    // an offset twice could undo the change.
    for (int k : changes) seq[k] = seq[k] == 'A' ? 'C' : 'A';
    // rest fills the three mate columns, which are contig, 1-based position and template length.
    // The quality character '5' is 20, which just reaches Q20.
    std::string line = "r|" + std::to_string(flag) + "|c1|" + std::to_string(pos + 1) + "|" + std::to_string(mapq) +
                       "|" + std::to_string(length) + "M|" + rest + "|" + seq + "|" + std::string(length, '5');
    return tags.empty() ? line : line + "|" + tags;
}

// The metric is made from the builder, so it is declared last: members are destroyed in reverse
// order and the metric goes first.
struct Fixture {
    explicit Fixture(std::vector<std::string> adapters = defaultAdapters()) : builder(adapters) {}
    // The fixture keeps ownership: the returned pointer lasts until the next run or the end of the
    // fixture.
    AlignmentSummaryMetric* run(const std::vector<std::string>& lines) {
        metric.reset(static_cast<AlignmentSummaryMetric*>(builder.create()));
        for (const std::string& line : lines) metric->handleRead(sam.add(line), kRef, 0);
        metric->finalize();
        return metric.get();
    }
    SamReads sam;
    AlignmentSummaryMetricBuilder builder;
    std::unique_ptr<AlignmentSummaryMetric> metric;
};

TEST(AlignmentSummaryMetric, CountsReadsAndBases) {
    struct Case {
        const char* what;
        std::string line;
        int64_t total, pf, aligned, alignedBases, hqReads, hqBases, mismatches, indels;
    };
    const std::string q10(10, '+');  // quality 10
    // Each row goes one step further through the filters. Secondary and supplementary reads do not
    // count at all, a QC-failed read counts in the total only, and an unmapped one also as PF.
    // MAPQ 20 is the lowest high-quality value, but mismatches count below it too. In 5M5D5M1I4M
    // the aligned bases are 5 + 5 + 4 = 14, and indels counts the two events, not their six bases.
    const Case cases[] = {
        {"secondary", alignedRead(256, 10, 20, 60), 0, 0, 0, 0, 0, 0, 0, 0},
        {"supplementary", alignedRead(2048, 10, 20, 60), 0, 0, 0, 0, 0, 0, 0, 0},
        {"qc-failed", alignedRead(512, 10, 20, 60, {3}), 1, 0, 0, 0, 0, 0, 0, 0},
        {"unmapped", "u|4|*|0|0|*|*|0|0|ACGTACGTAC|" + q10, 1, 1, 0, 0, 0, 0, 0, 0},
        {"mapq 19", alignedRead(0, 10, 20, 19, {3}), 1, 1, 1, 20, 0, 0, 1, 0},
        {"mapq 20", alignedRead(0, 10, 20, 20, {3, 7}), 1, 1, 1, 20, 1, 20, 2, 0},
        {"indels", "r|0|c1|11|60|5M5D5M1I4M|*|0|0|" + kRef.substr(10, 5) + kRef.substr(20, 5) + "T" +
                       kRef.substr(25, 4) + "|" + std::string(15, '5'),
         1, 1, 1, 14, 1, 14, 0, 2},
        {"soft clip", "r|0|c1|11|60|3S7M|*|0|0|TTT" + kRef.substr(10, 7) + "|" + q10, 1, 1, 1, 7, 1, 7, 0, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        AlignmentSummaryMetric* m = f.run({c.line});
        EXPECT_EQ(m->totalReads, c.total) << c.what;
        EXPECT_EQ(m->pfReads, c.pf) << c.what;
        EXPECT_EQ(m->pfReadsAligned, c.aligned) << c.what;
        EXPECT_EQ(m->pfAlignedBases, c.alignedBases) << c.what;
        EXPECT_EQ(m->pfHqAlignedReads, c.hqReads) << c.what;
        EXPECT_EQ(m->pfHqAlignedBases, c.hqBases) << c.what;
        EXPECT_EQ(m->mismatches, c.mismatches) << c.what;
        EXPECT_EQ(m->indels, c.indels) << c.what;
    }
}

TEST(AlignmentSummaryMetric, HighQualityQ20AndLowerCaseReference) {
    // 40 bases against a lower-case reference: qualities alternate 20 and 19
    // ('5' and '4'), two mismatches and one no-call.
    for (bool lowerCase : {false, true}) {
        Fixture f;
        std::string line = alignedRead(0, 0, 40, 60, {5, 33});
        std::string quals;
        for (int i = 0; i < 40; i++) quals += i % 2 ? '4' : '5';
        line.replace(line.size() - 40, 40, quals);
        // The line ends with 40 bases, a '|' and 40 qualities, so size - 81 is the first base and
        // adding 20 reaches offset 20.
        line[line.size() - 41 - 40 + 20] = 'N';
        std::string ref = kRef;
        if (lowerCase)
            for (char& c : ref) c = char(c + 32);
        f.metric.reset(static_cast<AlignmentSummaryMetric*>(f.builder.create()));
        // handleRead is called directly because run() always passes kRef; the counters below need
        // no finalize.
        f.metric->handleRead(f.sam.add(line), ref, 0);
        // The 20 even offsets have quality 20. The no-call at offset 20 is one of them, so it
        // counts here and as a mismatch as well.
        EXPECT_EQ(f.metric->pfHqAlignedQ20Bases, 20);
        EXPECT_EQ(f.metric->mismatches, 3);
        // A forward read's cycle is its offset plus one: 5, 20 and 33 become 6, 21 and 34. The
        // vector reaches only to the highest cycle hit, hence 35 entries for a read of 40 bases.
        std::vector<int64_t> cycles(35, 0);
        cycles[6] = cycles[21] = cycles[34] = 1;
        EXPECT_EQ(f.metric->cycleCounts, cycles);
    }
}

TEST(AlignmentSummaryMetric, MissingReferenceBasesMismatch) {
    Fixture f;
    // The read runs 5 bases past the reference text, which is zero there.
    std::string ref = kRef.substr(0, 20) + std::string(5, '\0');
    f.metric.reset(static_cast<AlignmentSummaryMetric*>(f.builder.create()));
    // The read covers positions 10 to 24. Ten bases meet the reference and match, five meet zero
    // bytes; those still count as aligned, but as mismatches.
    f.metric->handleRead(f.sam.add(alignedRead(0, 10, 15, 60)), ref, 0);
    EXPECT_EQ(f.metric->pfAlignedBases, 15);
    EXPECT_EQ(f.metric->mismatches, 5);
}

TEST(AlignmentSummaryMetric, Chimeras) {
    struct Case {
        std::string rest, tags;
        int mapq;
        int64_t candidates, chimeras;
    };
    // A template length of 100000 is no chimera and 100001 is one, with either sign; a mate on
    // another contig is one at any distance. When the MQ tag is present, both it and the read's
    // own MAPQ must reach 20 for the read to be a candidate.
    const Case cases[] = {
        {"=|100100|100000", "", 60, 1, 0},
        {"=|100101|100001", "", 60, 1, 1},
        {"=|100101|-100001", "", 60, 1, 1},
        {"c2|500|0", "", 60, 1, 1},
        {"=|300|200", "MQ:i:19", 60, 0, 0},
        {"=|300|200", "MQ:i:20", 19, 0, 0},
        {"c2|500|0", "MQ:i:20", 20, 1, 1},
        {"c2|500|0", "", 0, 1, 1},  // without MQ its own MAPQ does not matter
    };
    for (const Case& c : cases) {
        Fixture f;
        AlignmentSummaryMetric* m = f.run({alignedRead(0x1 | 0x40, 100, 20, c.mapq, {}, c.rest, c.tags)});
        EXPECT_EQ(m->readsAlignedInPairs, 1) << c.rest << " " << c.tags;
        EXPECT_EQ(m->chimeraCandidates, c.candidates) << c.rest << " " << c.tags;
        EXPECT_EQ(m->chimeras, c.chimeras) << c.rest << " " << c.tags;
    }
    Fixture f;
    // With the mate-unmapped bit 0x8 the pair does not count, even though the mate columns name
    // another contig.
    AlignmentSummaryMetric* m = f.run({alignedRead(0x1 | 0x8 | 0x40, 100, 20, 60, {}, "c2|500|0")});
    EXPECT_EQ(m->readsAlignedInPairs, 0);
    EXPECT_EQ(m->chimeraCandidates, 0);
}

TEST(AlignmentSummaryMetric, Adapters) {
    // With 17 bases this adapter yields two 16-base k-mers, starting at offsets 0 and 1.
    const std::string adapter17 = "ACGTTGCAAGGCCTTAG";
    struct Case {
        std::vector<std::string> adapters;
        std::string bases;
        bool adapter;
    };
    // The first 16 bases of a read are compared with every 16-base window of the adapters, and one
    // difference is allowed. Adapters shorter than 16 bases, an empty one included, yield no
    // window, and a window with two N is left out, so even an identical read does not match it.
    const Case cases[] = {
        {{adapter17}, "ACGTTGCAAGGCCTTA", true},          // first 16 bases
        {{adapter17}, "CGTTGCAAGGCCTTAG", true},          // the last start counts too
        {{adapter17}, "CGTTGCAAGGCCTTAGTTTT", true},      // only the first 16 bases matter
        {{adapter17}, "ACGTTGCAAGGCCTT", false},          // 15 bases are too few
        {{adapter17}, "ACGTTGCTAGGCCTTA", true},          // one difference
        {{adapter17}, "ACGTTGCTAGGCCTAA", false},         // two differences
        {{"ACGTTGCAAGGCCTTA"}, "ACGTTGCAAGGCCTTA", true},  // a 16-base adapter is one k-mer
        {{"ACGTTGCAAGGCCTT"}, "ACGTTGCAAGGCCTTA", false},
        {{"ACGTTNCAAGGNCTTA"}, "ACGTTNCAAGGNCTTA", false},  // two N: no k-mer
        {{"ACGTTNCAAGGCCTTA"}, "ACGTTACAAGGCCTTA", true},   // N in a k-mer is one difference
        {{"", adapter17}, "ACGTTGCAAGGCCTTA", true},
        {{}, "ACGTTGCAAGGCCTTA", false},
        {defaultAdapters(), "AGATCGGAAGAGCGGTTCAG", true},
        {defaultAdapters(), "ACGTACGTACGTACGTACGT", false},
    };
    for (const Case& c : cases) {
        Fixture f(c.adapters);
        // Flag 4 makes the read unmapped, which it must be to be looked up among the adapters.
        const std::string line = "u|4|*|0|0|*|*|0|0|" + c.bases + "|" + std::string(c.bases.size(), '5');
        AlignmentSummaryMetric* m = f.run({line});
        EXPECT_EQ(m->adapterReads, c.adapter ? 1 : 0) << c.bases;
        // The percentage is a fraction: one adapter read out of one gives 1.0, not 100.
        EXPECT_DOUBLE_EQ(m->pctAdapter, c.adapter ? 1.0 : 0.0) << c.bases;
    }
    // A QC-failed or an aligned read is never an adapter read.
    Fixture f({adapter17});
    // Flag 516 is 512 + 4, QC-failed and unmapped. Both reads carry the adapter's first 16 bases,
    // so only their flags keep them out.
    AlignmentSummaryMetric* m = f.run({"u|516|*|0|0|*|*|0|0|ACGTTGCAAGGCCTTA|" + std::string(16, '5'),
                                       "r|0|c1|1|60|16M|*|0|0|ACGTTGCAAGGCCTTA|" + std::string(16, '5')});
    EXPECT_EQ(m->adapterReads, 0);
}

TEST(AlignmentSummaryMetric, NoiseReads) {
    Fixture f;
    // Only the first read counts: the second has another XN value and the third is QC-failed.
    AlignmentSummaryMetric* m = f.run({alignedRead(0, 0, 10, 60, {}, "*|0|0", "XN:i:1"),
                                       alignedRead(0, 0, 10, 60, {}, "*|0|0", "XN:i:2"),
                                       alignedRead(512, 0, 10, 60, {}, "*|0|0", "XN:i:1")});
    EXPECT_EQ(m->pfNoiseReads, 1);
}

TEST(AlignmentSummaryMetric, HighQualityMedianMismatches) {
    struct Case {
        std::vector<std::vector<int>> mismatches;
        int lowMapqReads;
        double median;
        double errorRate;
    };
    // The median is taken over mismatches per read: 0, 1, 3, 4 gives (1 + 3) / 2 = 2, with an
    // error rate of 8 mismatches over 4 * 20 bases. In the last row the values are 0, 0, 2, so the
    // median falls to 0.
    const Case cases[] = {
        {{{}, {1}, {1, 2, 3}, {1, 2, 3, 4}}, 0, 2.0, 8.0 / 80},
        {{{}, {1}, {1, 2, 3}}, 0, 1.0, 4.0 / 60},
        {{{1, 2}}, 0, 2.0, 2.0 / 20},
        {{{1, 2}}, 2, 0.0, 2.0 / 20},  // low-MAPQ reads add to bin 0
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        for (const auto& changes : c.mismatches) lines.push_back(alignedRead(0, 50, 20, 60, changes));
        // These reads have three mismatches each, yet they enter the median as 0 and leave the
        // error rate alone, since their MAPQ is 19.
        for (int i = 0; i < c.lowMapqReads; i++) lines.push_back(alignedRead(0, 50, 20, 19, {1, 2, 3}));
        Fixture f;
        AlignmentSummaryMetric* m = f.run(lines);
        EXPECT_DOUBLE_EQ(m->pfHqMedianMismatches, c.median);
        EXPECT_DOUBLE_EQ(m->pfHqErrorRate, c.errorRate);
    }
}

TEST(AlignmentSummaryMetric, BadCyclesAndReverseStrandCycles) {
    // A no-call at the first stored base of a reverse read is its last cycle.
    Fixture f;
    // Flag 20 is unmapped and reverse. A reverse read's cycle is its length minus the stored
    // offset, here 5 - 0 = 5, so the vector needs 6 entries.
    AlignmentSummaryMetric* m = f.run({"u|20|*|0|0|*|*|0|0|NACGT|55555"});
    ASSERT_EQ(m->cycleCounts.size(), 6u);
    EXPECT_EQ(m->cycleCounts[5], 1);
    // One hit in one read is 100%, well over the limit for a bad cycle.
    EXPECT_EQ(m->badCycles, 1);
    // 80% of all reads make a bad cycle, 79% do not.
    for (int hits : {80, 79}) {
        AlignmentSummaryMetric metric(&f.builder);
        metric.totalReads = 100;
        // The counts are set by hand, so finalize is checked alone. Index 0 is no cycle; with 80
        // hits cycle 1 is bad and cycle 2, with 79, is not.
        metric.cycleCounts = {0, hits, hits - 1};
        metric.finalize();
        EXPECT_EQ(metric.badCycles, hits == 80 ? 1 : 0);
    }
    // A mismatch in an aligned block counts at its cycle as well.
    Fixture g;
    m = g.run({alignedRead(0x10, 0, 10, 60, {2})});
    ASSERT_EQ(m->cycleCounts.size(), 9u);
    // Offset 2 of 10 bases on the reverse strand is cycle 10 - 2 = 8.
    EXPECT_EQ(m->cycleCounts[8], 1);
}

TEST(AlignmentSummaryMetric, EmptyMetricPrintsZeros) {
    Fixture f;
    // Without reads the denominators are zero; the ratios must print as 0.000000 rather than as
    // nan.
    AlignmentSummaryMetric* m = f.run({});
    std::vector<std::vector<std::string>> lines;
    m->getLines(lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0],
              "0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0\t"
              "0.000000\t0\t0.000000\t0.000000\t0.000000\t");
}

TEST(MultiCategroyReadMetric, RowsPerCategory) {
    struct Case {
        std::vector<int> flags;
        std::vector<std::string> rows;  // category names in order
    };
    // Paired reads without a first of pair leave only the UNPAIRED row. Otherwise the three pair
    // rows come together, even if one of them has no read, and UNPAIRED follows only when there
    // are unpaired reads. Flag 0x1 without 0x40 counts as paired, so it adds no UNPAIRED row.
    const Case cases[] = {
        {{}, {"UNPAIRED"}},
        {{0, 16}, {"UNPAIRED"}},
        {{0x41, 0x81}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
        {{0x41, 0x1}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
        {{0x41, 0}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"}},
        {{0x81}, {"UNPAIRED"}},  // no first reads: the pair rows stay out
    };
    MultiCategroyAlignmentSummaryMetricBuilder builder(defaultAdapters());
    for (const Case& c : cases) {
        SamReads sam;
        std::unique_ptr<ReadMetrics> metric(builder.create());
        for (int flag : c.flags) metric->handleRead(sam.add(alignedRead(flag, 0, 10, 60)), kRef, 0);
        metric->finalize();
        std::vector<std::string> titles;
        std::vector<std::vector<std::string>> lines;
        metric->getTitles(titles);
        metric->getLines(lines);
        ASSERT_EQ(titles.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(titles[0].rfind("CATEGORY\tTOTAL_READS\t", 0), 0u);
        EXPECT_EQ(titles[0].back(), '\t');
        // This has to be fatal, as the loop below indexes lines[0] by the expected number of rows.
        ASSERT_EQ(lines[0].size(), c.rows.size()) << c.flags.size();
        for (size_t i = 0; i < c.rows.size(); i++) EXPECT_EQ(lines[0][i].rfind(c.rows[i] + "\t", 0), 0u);
    }
    // PAIR holds the sums of both pair categories.
    SamReads sam;
    std::unique_ptr<MultiCategroyAlignmentSummaryMetric> metric(
        static_cast<MultiCategroyAlignmentSummaryMetric*>(builder.create()));
    metric->handleRead(sam.add(alignedRead(0x41, 0, 10, 60, {1})), kRef, 0);
    metric->handleRead(sam.add(alignedRead(0x81, 30, 20, 60, {1, 2})), kRef, 0);
    // Entries 1, 2 and 3 are first of pair, second of pair and their sum: 1 + 2 = 3 mismatches and
    // 10 + 20 = 30 aligned bases.
    EXPECT_EQ(metric->categories[1]->mismatches, 1);
    EXPECT_EQ(metric->categories[2]->mismatches, 2);
    EXPECT_EQ(metric->categories[3]->mismatches, 3);
    EXPECT_EQ(metric->categories[3]->pfAlignedBases, 30);
    // Each read counts once, although it also enters the PAIR sums.
    EXPECT_EQ(metric->count(), 2);
}
}  // namespace
