// Split-read sequence operations, merging, support and the SV score.
#include <gtest/gtest.h>

#include "svfixture.h"

using namespace sv;
using namespace svtest;

TEST(SvSplit, ComplementAndReverseComplement) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReverseComplement("ACGTN"), "NACGT");
    EXPECT_EQ(ComplementBase('G'), 'C');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReverseComplement("ACGx"), "xCGT");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base x\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ComplementBase('a'), 'N');  // upper case only
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base a\n");
}

TEST(SvSplit, JoinedSequences) {
    SplitRecord l = split('L', 100, "AAAC", "GG");
    SplitRecord r = split('R', 100, "AAAC", "GG");
    EXPECT_EQ(JoinSplitSequence(l), std::make_pair(std::string("GGAAAC"), size_t(2)));
    EXPECT_EQ(JoinSplitSequence(r), std::make_pair(std::string("AAACGG"), size_t(4)));
    std::string rc;
    size_t rj;
    JoinSplitSequence(r, rc, rj);
    EXPECT_EQ(rc, "CCGTTT");
    EXPECT_EQ(rj, 2u);
}

TEST(SvSplit, MatchAtShift) {
    std::string s = bases(50, 1);
    JunctionMatch m;
    // One base short of the minimum overlap never matches, however equal.
    EXPECT_FALSE(MatchAtShift(s, s, 0, 51, 25, 10, m));
    ASSERT_TRUE(MatchAtShift(s, s, 0, 50, 25, 10, m));
    EXPECT_EQ(m.before, 25);
    EXPECT_EQ(m.after, 25);
    EXPECT_EQ(m.length, 50);
    // s2 starts 5 bases into s1
    ASSERT_TRUE(MatchAtShift(s, s.substr(5), 5, 40, 25, 10, m));
    EXPECT_EQ(m.start1, 5);
    EXPECT_EQ(m.start2, 0);
    EXPECT_EQ(m.length, 45);
    EXPECT_EQ(m.before, 20);
    // A mismatch far from the junction: the runs on both sides decide.
    std::string t = s;
    t[2] = t[2] == 'A' ? 'C' : 'A';
    ASSERT_TRUE(MatchAtShift(s, t, 0, 30, 25, 10, m));
    EXPECT_EQ(m.after, 25);
    EXPECT_EQ(m.before, 25 - 2);  // counted down to the mismatch at 2, inclusive
    // ... but not within the flank of the junction
    t = s;
    t[20] = t[20] == 'A' ? 'C' : 'A';
    EXPECT_FALSE(MatchAtShift(s, t, 0, 30, 25, 10, m));
    // junction too close to the overlap's start
    EXPECT_FALSE(MatchAtShift(s, t, 0, 30, 5, 10, m));
}

TEST(SvSplit, InsertedSequence) {
    std::string s1 = "AAAAACCGTTTTT";
    std::string ins1, ins2;
    ExtractInsertedSequence(3, s1, 0, 5, 13, false, true, ins1, ins2);
    EXPECT_EQ(ins1, "CCG");
    EXPECT_EQ(ins2, "CGG");  // flags differ: reverse complement
    ExtractInsertedSequence(3, s1, 0, 5, 13, true, true, ins1, ins2);
    EXPECT_EQ(ins1, "CGG");
    EXPECT_EQ(ins2, "CCG");
    ExtractInsertedSequence(3, s1, 0, 5, 7, false, true, ins1, ins2);  // 2 bases past the junction
    EXPECT_EQ(ins1, "CC");
    ExtractInsertedSequence(0, s1, 0, 5, 13, false, true, ins1, ins2);
    EXPECT_TRUE(ins1.empty() && ins2.empty());
    ExtractInsertedSequence(3, s1, 0, 5, 5, false, true, ins1, ins2);
    EXPECT_TRUE(ins1.empty());
}

TEST(SvSplit, OverlapShiftAndMerging) {
    std::string S = bases(80, 7);
    SplitRecords splits;
    auto& v = splits["chr1"];
    v.push_back(split('L', 100, S.substr(20, 40), S.substr(0, 20)));  // joined S[0,60), junction 20
    v.push_back(split('L', 110, S.substr(30, 40), S.substr(10, 20)));  // joined S[10,70), junction 20
    OverlapPieces p;
    ASSERT_TRUE(FindOverlapShift(S.substr(0, 60), 20, S.substr(10, 60), 20, p));
    EXPECT_EQ(p.before1, S.substr(0, 20));
    EXPECT_EQ(p.after1, S.substr(20, 50));
    EXPECT_EQ(p.before2, S.substr(0, 30));
    EXPECT_EQ(p.after2, S.substr(30, 40));

    SplitGroups groups;
    ASSERT_TRUE(MergeSplitRecords(v[0], v[1], groups, "chr1", 0, "chr1", 1));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(v[0].group, 0);
    EXPECT_EQ(v[1].group, 0);
    EXPECT_EQ(v[0].anchoredSeq, S.substr(20, 50));
    EXPECT_EQ(v[1].clippedSeq, S.substr(0, 30));

    // A third record, reverse complemented (side R of the other strand),
    // joins the existing group and takes the merged pieces.
    SplitRecord c = split('R', 120, ReverseComplement(S.substr(15, 25)), ReverseComplement(S.substr(0, 15)));
    v.push_back(c);
    ASSERT_TRUE(MergeSplitRecords(v[0], v[2], groups, "chr1", 0, "chr1", 2));
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_EQ(v[2].group, 0);
    ASSERT_EQ(groups[0].members.size(), 3u);
    EXPECT_EQ(groups[0].members[2], std::make_pair(std::string("chr1"), size_t(2)));
    EXPECT_EQ(v[2].anchoredSeq + v[2].clippedSeq, ReverseComplement(S.substr(0, 70)));
    // two records already in groups are never merged
    EXPECT_FALSE(MergeSplitRecords(v[1], v[2], groups, "chr1", 1, "chr1", 2));

    // Support: a group counts once, with all its members.
    v.push_back(split('R', 500, "ACGT", "ACGT", 7));
    EXPECT_EQ(SplitSupport({&v[0], &v[1], &v[3]}, groups, splits), 37u);
    EXPECT_EQ(SplitSupport({&v[3], nullptr}, groups, splits), 7u);

    // Switching one member off switches the group off.
    EXPECT_TRUE(IsActive(v[1], groups));
    Deactivate(v[0], groups);
    EXPECT_FALSE(IsActive(v[1], groups));
    EXPECT_TRUE(v[1].active);
    EXPECT_TRUE(IsActive(v[3], groups));
}

TEST(SvSplit, NoOverlap) {
    OverlapPieces p;
    EXPECT_FALSE(FindOverlapShift(bases(60, 1), 20, bases(60, 2), 20, p));
}

TEST(SvSplit, AdjacentPairs) {
    std::vector<SplitRecord> v = {split('R', 1000, "A", "C"), split('L', 1010, "A", "C"), split('L', 1015, "A", "C"),
                                  split('R', 1026, "A", "C")};
    SplitGroups groups;
    EXPECT_TRUE(IsAdjacentSplitPair(v, 0, 10, groups));
    EXPECT_FALSE(IsAdjacentSplitPair(v, 0, 9, groups));
    EXPECT_FALSE(IsAdjacentSplitPair(v, 1, 10, groups));  // same side
    EXPECT_FALSE(IsAdjacentSplitPair(v, 2, 10, groups));  // 11 apart
    EXPECT_TRUE(IsAdjacentSplitPair(v, 2, 11, groups));
    EXPECT_FALSE(IsAdjacentSplitPair(v, 3, 100, groups));  // no next record
    v[1].active = false;
    EXPECT_FALSE(IsAdjacentSplitPair(v, 0, 10, groups));
}

TEST(SvSplit, ScoreTerms) {
    SVScoreModel m;
    struct Case {
        int term;
        double x, want;
    } cases[] = {{1, 6, 0},     {1, 40, 11},   {1, 1000, 11},  {2, 30, 1},       {3, 20, 14},  {4, 1, -15},
                 {4, 2, -30},   {4, 5, -30},   {5, 10, 32},    {5, 1, 3.2},      {6, -2147483647.0, 0},
                 {6, -299, 301.0 / 60},       {7, -1000, 0},  {7, -400, 10},    {8, 10, 1},   {9, 10, -15},
                 {9, -3, 0},    {10, 50, 10},  {10, 19, 0}};
    for (const Case& c : cases)
        EXPECT_NEAR(m.T(c.term)(c.x), c.want, 1e-9) << "T" << c.term << " x=" << c.x;
    EXPECT_EQ(SVQual(29.4), 29);
    EXPECT_EQ(SVQual(29.5), 30);
}
