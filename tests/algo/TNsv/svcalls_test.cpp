// Insertion and breakend calls, their rescues and the pass over clusters.
#include <gtest/gtest.h>

#include "svfixture.h"

using namespace sv;
using namespace svtest;

namespace {

// Mate-unmapped tumour/normal ends around an insertion at 1000.
void unmappedAround(std::vector<std::string>& lines, int sample, int reverse, int forward, const char* tag = "") {
    // Sample 1 is the tumour and 0 the normal. Reverse reads start at 1000 and step right, forward
    // ones start at 890, so the two groups lie on either side of the insertion. The sample number
    // in the name keeps tumour and normal pairs apart.
    for (int i = 0; i < reverse; ++i)
        lines.push_back(unmappedLine(sample, std::string(tag) + "rev" + std::to_string(sample) + "_" + std::to_string(i),
                                     1000 + i, true));
    for (int i = 0; i < forward; ++i)
        lines.push_back(unmappedLine(sample, std::string(tag) + "fwd" + std::to_string(sample) + "_" + std::to_string(i),
                                     890 + i, false));
}

// An R-side record at r and an L-side one at l, clips of the given lengths.
void facing(CallFixture& f, uint32_t r, uint32_t l, size_t clipR = 50, size_t clipL = 50) {
    // The R record is pushed before the L one, so after a single call v[0] is R and v[1] is L; the
    // tests index by this order.
    auto& v = f.ev.splits["chr1"];
    v.push_back(split('R', r, bases(40, 1), bases(clipR, 2)));
    v.push_back(split('L', l, bases(40, 3), bases(clipL, 4)));
}

}  // namespace

TEST(SvInsertion, PositionAndClipLength) {
    // With R at 1000 before L at 1003 the position is R's own, 1000; with R at 1005 past L at 1000
    // it is one before L, 999. The last three cases show the clip limit: 19 bases on either side
    // is too short, 20 on both is enough.
    struct Case {
        uint32_t r, l;
        size_t clipR, clipL;
        const char* pos;  // nullptr: no call
    } cases[] = {{1000, 1003, 50, 50, "1000"}, {1005, 1000, 50, 50, "999"}, {1000, 1003, 19, 40, nullptr},
                 {1000, 1003, 40, 19, nullptr}, {1000, 1003, 20, 20, "1000"}};
    for (const Case& c : cases) {
        CallFixture f;
        facing(f, c.r, c.l, c.clipR, c.clipL);
        auto& v = f.ev.splits["chr1"];
        bool called = CallInsertionFromSplits(*f.st, false, v[0], v[1], "chr1", 3, 30, 30, false, 10);
        auto recs = f.records();
        EXPECT_EQ(called, c.pos != nullptr);
        ASSERT_EQ(recs.size(), c.pos ? 1u : 0u);
        if (c.pos) {
            EXPECT_EQ(recs[0][1], c.pos);
            // REF and the base before the contig name both come from the L record: its first
            // anchored base and its first clipped base.
            EXPECT_EQ(recs[0][3], std::string(1, v[1].anchoredSeq[0]));
            EXPECT_EQ(recs[0][4], std::string(1, v[1].clippedSeq[0]) + "<ctg0>");
            EXPECT_EQ(recs[0][9], "./.:40,20");
        }
    }
}

// Each normal pair counts against the call: none gives QUAL 34, one lowers it to 19, which is
// below 30 and so filtered as q30, and two suppress the record.
TEST(SvInsertion, NormalPairs) {
    struct Case {
        int normal;
        const char* qual;
    } cases[] = {{0, "34"}, {1, "19"}, {2, nullptr}};
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        unmappedAround(lines, 1, 10, 10);
        unmappedAround(lines, 0, c.normal, 0);
        CallFixture f(lines);
        facing(f, 1000, 1003);
        auto& v = f.ev.splits["chr1"];
        // The L record is passed first here, the reverse of the test above, so the result must not
        // depend on the argument order.
        CallInsertionFromSplits(*f.st, true, v[1], v[0], "chr1", 3, 30, 30, true, 10);
        auto recs = f.records();
        ASSERT_EQ(recs.size(), c.qual ? 1u : 0u) << c.normal;
        if (c.qual) {
            EXPECT_EQ(recs[0][5], c.qual);
            EXPECT_EQ(recs[0][6], c.normal ? "q30" : "PASS");
            // A call that was written also leaves an entry in list 0, whereas the deferred call in
            // the next test is found in list 1.
            EXPECT_EQ(f.st->insertionCandidates[0].size(), 1u);
        }
    }
}

TEST(SvInsertion, DeferredThenRescuedNearAReportedInsertion) {
    // The two distances sit on either side of the rescue limit: 299 is near enough to a reported
    // insertion, 300 is not.
    for (uint32_t distance : {299u, 300u}) {
        std::vector<std::string> lines;
        unmappedAround(lines, 1, 12, 9);
        CallFixture f(lines);
        facing(f, 1000, 1003);
        auto& v = f.ev.splits["chr1"];
        // Has to be set before the call: the 9 forward pairs then fall short of 10 although the 12
        // reverse ones do not, so the call is deferred with both counts kept.
        f.st->params.MinReadPairSupport = 10;
        EXPECT_FALSE(CallInsertionFromSplits(*f.st, true, v[0], v[1], "chr1", 3, 30, 30, true, 10));
        ASSERT_EQ(f.st->insertionCandidates[1].size(), 1u);
        EXPECT_EQ(f.st->insertionCandidates[1][0].forward, 9);
        EXPECT_EQ(f.st->insertionCandidates[1][0].reverse, 12);
        // For 299 this reports an L side at 701, which is 1000 - 299. The R side at 5000 is 4000
        // away, too far to help, so the rescue hangs on the L side alone.
        f.st->reported.add('L', "chr1", 1000 - distance);
        f.st->reported.add('R', "chr1", 5000);
        auto [before, after] = DistancesToReportedInsertion(f.st->insertionCandidates[1][0], f.st->reported);
        EXPECT_EQ(before, long(distance));
        EXPECT_EQ(after, 4000);
        RescueInsertions(*f.st);
        auto recs = f.records();
        ASSERT_EQ(recs.size(), distance < 300 ? 1u : 0u) << distance;
        if (!recs.empty()) {
            EXPECT_EQ(recs[0][1], "1000");
            EXPECT_EQ(recs[0][5], "34");
            EXPECT_FALSE(IsActive(v[0], f.groups));
            EXPECT_FALSE(IsActive(v[1], f.groups));
        }
    }
}

// The records lie in one list as three R/L pairs with gaps of 3, 11 and 2; the pass has to pair
// neighbours by itself and leave out the middle pair.
TEST(SvInsertion, PassOverAdjacentRecords) {
    CallFixture f;
    auto& v = f.ev.splits["chr1"];
    facing(f, 1000, 1003);
    facing(f, 3000, 3011);  // 11 apart: not adjacent
    facing(f, 5000, 5002);
    InsertionPass(*f.st, false);
    auto recs = f.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][1], "1000");
    EXPECT_EQ(recs[1][1], "5000");
    // The pair at 3000 uses up no contig number, so the second call is ctg1.
    EXPECT_EQ(recs[1][4].substr(1), "<ctg1>");
    // Reported under both sides at their position (QUAL >= 30).
    EXPECT_EQ(f.st->reported.sides[0]["chr1"].count(1000), 1u);
    EXPECT_EQ(f.st->reported.sides[1]["chr1"].count(5000), 1u);
    EXPECT_FALSE(IsActive(v[0], f.groups));  // a call switches its records off
    EXPECT_FALSE(IsActive(v[1], f.groups));
    // The first record of the pair at 3000 made no call and stays available to later passes.
    EXPECT_TRUE(IsActive(v[2], f.groups));
}

TEST(SvInsertion, ClusterPassDoesNotRepeatACall) {
    std::vector<std::string> lines;
    unmappedAround(lines, 1, 10, 10);
    CallFixture f(lines);
    facing(f, 1000, 1003);
    // Must run before the clusters are evaluated: it reports the insertion from the split reads,
    // and the cluster pass, which sees the same insertion through the unmapped mates, must then
    // add no second record.
    InsertionPass(*f.st, true);
    ClusterLists lists;
    ClusterIndex clusters;
    ClusterPairs(f.index[1], lists, clusters, 500);
    EvaluatePairClusters(*f.st, clusters, true, false);
    EXPECT_EQ(f.records().size(), 1u);
}

namespace {

// A deletion joining X (before the left breakpoint) and Y (after the right one).
void deletionRecords(std::vector<SplitRecord>& v, uint32_t left, uint32_t right, int readCount = 10) {
    // Each record's clip is the other one's anchor, so the two join exactly as X followed by Y,
    // with no bases inserted between them.
    std::string X = bases(50, 11), Y = bases(50, 12);
    v.push_back(split('R', left, X, Y, readCount));
    v.push_back(split('L', right, Y, X, readCount));
}

}  // namespace

TEST(SvBreakend, MinimumSizeAndNearCall) {
    // The record positions must be more than 150 apart: 1150 - 1000 = 150 is refused, 1151 - 1000
    // = 151 is called.
    for (uint32_t right : {1150u, 1151u}) {
        CallFixture f;
        auto& v = f.ev.splits["chr1"];
        deletionRecords(v, 1000, right);
        bool called = CallBreakendFromSplits(*f.st, v[0], v[1], "chr1", "chr1");
        auto recs = f.records();
        EXPECT_EQ(called, right == 1151) << right;
        ASSERT_EQ(recs.size(), called ? 2u : 0u);
        if (called) {
            // An R record's position is one past its last anchored base, so 1000 is written as
            // 999, while the L side keeps its 1151. Each ALT names the other record's position.
            EXPECT_EQ(recs[0][1], "999");
            EXPECT_EQ(recs[0][4], std::string(1, v[0].anchoredSeq.back()) + "[chr1:1151[");
            EXPECT_EQ(recs[1][1], "1151");
            EXPECT_EQ(recs[1][4], "]chr1:999]" + std::string(1, v[1].anchoredSeq[0]));
            EXPECT_EQ(recs[0][5], "38");
            EXPECT_FALSE(IsActive(v[0], f.groups));
            ASSERT_EQ(f.st->usedSequences.size(), 1u);
            EXPECT_EQ(f.st->usedSequences[0].second, 50u);
        }
    }
}

TEST(SvBreakend, LargestShiftFirstGivesInsertedBases) {
    std::string Z;
    while (Z.size() < 200)
        Z += "ACGTTGC";  // period 7: shifts 10 and 3 both match
    // R's clip starts at Z[50] and L's anchor at Z[60], so a shift of 10 lines them up and leaves
    // Z[50..59] as inserted bases. A shift of 3 would match as well because of the period, but
    // would give only three inserted bases; the ALTs below tell the two apart.
    CallFixture f;
    auto& v = f.ev.splits["chr1"];
    v.push_back(split('R', 1000, Z.substr(0, 50), Z.substr(50, 60)));
    v.push_back(split('L', 1300, Z.substr(60, 50), Z.substr(20, 40)));
    ASSERT_TRUE(CallBreakendFromSplits(*f.st, v[0], v[1], "chr1", "chr1"));
    auto recs = f.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][4], Z.substr(49, 1) + Z.substr(50, 10) + "[chr1:1300[");
    EXPECT_EQ(recs[1][4], "]chr1:999]" + Z.substr(50, 10) + Z.substr(60, 1));
}

// The sequences match as well as in the near deletion, which is called without pairs. Across
// contigs, split reads alone are not enough, and the refusal must leave both records usable for a
// later pass.
TEST(SvBreakend, FarWithoutPairsLeavesRecordsActive) {
    CallFixture f;
    std::string X = bases(50, 11), Y = bases(50, 12);
    f.ev.splits["chr1"].push_back(split('R', 1000, X, Y));
    f.ev.splits["chr2"].push_back(split('L', 5000, Y, X));
    auto& a = f.ev.splits["chr1"][0];
    auto& b = f.ev.splits["chr2"][0];
    EXPECT_FALSE(CallBreakendFromSplits(*f.st, a, b, "chr1", "chr2"));
    EXPECT_TRUE(IsActive(a, f.groups));
    EXPECT_TRUE(IsActive(b, f.groups));
    EXPECT_TRUE(f.records().empty());
}

TEST(SvBreakend, SplitPassCandidatesAndRescue) {
    for (uint32_t distance : {299u, 300u}) {
        CallFixture f;
        std::string X = bases(50, 11), Y = bases(50, 12);
        f.ev.splits["chr1"].push_back(split('R', 1000, X, Y));
        f.ev.splits["chr2"].push_back(split('L', 5000, Y, X));
        SplitBreakendPass(*f.st, true);
        ASSERT_EQ(f.st->breakendCandidates[1].size(), 1u);
        // Refers into the state's own list, so it is read only before RescueBreakends works on
        // that list.
        const BreakendCandidate& c = f.st->breakendCandidates[1][0];
        EXPECT_EQ(c.ends[0].pos, 999u);
        EXPECT_EQ(c.ends[1].pos, 5000u);
        EXPECT_EQ(c.ends[0].matched, 50);
        // first end is side R: distance to the reported L-side breakpoint before it
        f.st->reported.add('L', "chr1", 999 - distance);
        EXPECT_EQ(DistanceToReported(c.ends[0], f.st->reported), long(distance));
        // Nothing is reported on chr2, so the second end has no distance; one end near a reported
        // breakpoint is enough for the rescue.
        EXPECT_EQ(DistanceToReported(c.ends[1], f.st->reported), kNoDistance);
        RescueBreakends(*f.st);
        auto recs = f.records();
        ASSERT_EQ(recs.size(), distance < 300 ? 2u : 0u);
        if (!recs.empty()) {
            EXPECT_EQ(recs[0][0], "chr1");
            EXPECT_EQ(recs[1][0], "chr2");
            EXPECT_EQ(recs[1][4], "]chr1:999]" + Y.substr(0, 1));
        }
    }
}

namespace {

// A deletion between 2000 and 5000 with type-0 tumour pairs across it.
std::vector<std::string> deletionPairs(int tumour, int normal) {
    // One end of each pair lies just right of 5000 and the other left of 2000, so each pair spans
    // the whole deletion. Positions step by one, which keeps the tumour pairs in a single cluster.
    std::vector<std::string> lines;
    for (int i = 0; i < tumour; ++i)
        typeZeroPair(lines, 1, "t" + std::to_string(i), 5010 + i, 1800 + i);
    for (int i = 0; i < normal; ++i)
        typeZeroPair(lines, 0, "n" + std::to_string(i), 5012 + i, 1805 + i);
    return lines;
}

void deletionSplits(CallFixture& f) {
    std::string X = bases(50, 11), Y = bases(50, 12);
    auto& v = f.ev.splits["chr1"];
    v.push_back(split('R', 2000, X, Y));
    v.push_back(split('L', 5000, Y, X));
}

}  // namespace

TEST(SvClusters, BreakendFromAClusterWithSplitReads) {
    // Ten tumour pairs are the least that is called, and a single normal pair across the same
    // deletion is enough to veto it.
    struct Case {
        int tumour, normal;
        bool called;
    } cases[] = {{10, 0, true}, {9, 0, false}, {10, 1, false}};
    for (const Case& c : cases) {
        CallFixture f(deletionPairs(c.tumour, c.normal));
        deletionSplits(f);
        ClusterLists lists;
        ClusterIndex clusters;
        ClusterPairs(f.index[1], lists, clusters, 500);
        // Checked for the refused cases too: nine pairs still form a cluster, so it is the
        // evaluation that turns them down, not the clustering.
        ASSERT_EQ(lists.lists[0][0].size(), 1u);
        EvaluatePairClusters(*f.st, clusters, true, false);
        auto recs = f.records();
        ASSERT_EQ(recs.size(), c.called ? 2u : 0u) << c.tumour << " " << c.normal;
        if (c.called) {
            // The right breakpoint is written first here, the reverse of the order in the
            // split-read test above.
            EXPECT_EQ(recs[0][1], "5000");
            EXPECT_EQ(recs[1][1], "1999");
            EXPECT_EQ(recs[0][5], "60");  // 11 + 2 + 14 + 32 (ten pairs) + 1
            // The call marks each pair of its cluster as used.
            for (ReadPair* p : lists.lists[0][0][0]->pairs)
                EXPECT_TRUE(p->used);
        }
    }
}

TEST(SvClusters, InsertionFromUnmappedMateClusters) {
    // Stricter than the split-read path, where one normal pair only lowered QUAL to 19: here it
    // removes the record.
    struct Case {
        int normal;
        size_t records;
    } cases[] = {{0, 1}, {1, 0}};
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        unmappedAround(lines, 1, 10, 10);
        unmappedAround(lines, 0, c.normal, 0, "n");
        CallFixture f(lines);
        facing(f, 1000, 1003);
        ClusterLists lists;
        ClusterIndex clusters;
        ClusterPairs(f.index[1], lists, clusters, 500);
        ASSERT_EQ(lists.lists[2][0].size(), 1u);
        // Only the tumour's index is clustered, so the count stays at 10 whether or not a normal
        // pair was added.
        EXPECT_EQ(lists.lists[2][0][0]->mateCount, 10u);
        EvaluatePairClusters(*f.st, clusters, false, false);
        auto recs = f.records();
        ASSERT_EQ(recs.size(), c.records) << c.normal;
        if (c.records) {
            EXPECT_EQ(recs[0][1], "1000");
        }
        EXPECT_TRUE(f.st->insertionCandidates[0].empty());  // no deferral here
    }
}
