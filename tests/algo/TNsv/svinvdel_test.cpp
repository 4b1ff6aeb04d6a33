// Inversions, deletions and duplications from split records: the records are
// cut from a random genome around a planted event, so the sequence checks
// see what real evidence would give.
#include <gtest/gtest.h>

#include "algo/TNsv/svinvdel.h"
#include "svfixture.h"

using namespace sv;
using namespace svtest;

namespace {

const std::string G = bases(20000, 7);
std::string g(size_t from, size_t n) { return G.substr(from, n); }

// The four records of an inversion of G[P, Q) (0-based): L and R at each end.
struct Inversion {
    SplitRecord L1, R1, L2, R2;
    Inversion(size_t P, size_t Q, int mq1, int mq2) {
        L1 = split('L', uint32_t(P + 1), g(P, 50), ReverseComplement(g(Q, 30)), 10, mq1);
        R1 = split('R', uint32_t(P + 1), g(P - 50, 50), ReverseComplement(g(Q - 30, 30)), 10, mq1);
        L2 = split('L', uint32_t(Q + 1), g(Q, 50), ReverseComplement(g(P, 30)), 10, mq2);
        R2 = split('R', uint32_t(Q + 1), g(Q - 50, 50), ReverseComplement(g(P - 30, 30)), 10, mq2);
    }
};

struct PassRun {
    CallFixture f;
    DepthTable depth{{}};
    RealignLists lists;
    InvDelContext cx{*f.st, depth, lists, 150, 1000000};
    std::vector<SplitRecord>& recs() { return f.ev.splits["chr1"]; }
    size_t active() {
        size_t n = 0;
        for (auto& r : recs())
            n += IsActive(r, f.groups);
        return n;
    }
};

}  // namespace

TEST(SvInversion, FromSplitRecords) {
    const size_t P = 5000, Q = 6000;
    struct Case {
        const char* name;
        int mq1, mq2;
        const char* layout;  // records of the contig, in order
        const char* record;  // "POS END", or "" for none
        size_t is, id;       // candidates kept
        int orientation;     // of the candidate
        size_t activeLeft;
    } cases[] = {
        {"two tight pairs", 40, 40, "L1 R1 L2 R2", "5001 6002", 0, 0, 0, 0},
        {"every end low", 4, 4, "L1 R1 L2 R2", "", 0, 1, 0, 0},
        {"first end low", 4, 40, "L1 R1 L2 R2", "", 1, 0, -1, 0},
        {"second end low", 40, 4, "L1 R1 L2 R2", "", 1, 0, 1, 0},
        {"R before L: negative gaps", 40, 40, "r1 L1 r2 L2", "", 0, 0, 0, 4},
        {"single R first, then a pair", 40, 40, "R1 L2 R2", "5001 6002", 0, 0, 0, 0},
        {"a pair, then a single L", 40, 40, "L1 R1 L2", "5001 6002", 0, 0, 0, 0},
        {"a mismatch in the segment", 40, 40, "L1 R1 x2 R2", "", 0, 0, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassRun run;
        Inversion inv(P, Q, c.mq1, c.mq2);
        std::string layout = c.layout;
        for (size_t i = 0; i < layout.size(); i += 3) {
            std::string w = layout.substr(i, 2);
            SplitRecord r = w == "L1" ? inv.L1 : w == "R1" ? inv.R1 : w == "L2" ? inv.L2 : inv.R2;
            if (w == "r1" || w == "r2") {
                // an R record three bases before its L record
                r = w == "r1" ? inv.R1 : inv.R2;
                r.pos -= 3;
            }
            if (w == "x2") {
                r = inv.L2;
                r.anchoredSeq[5] = r.anchoredSeq[5] == 'A' ? 'C' : 'A';
            }
            run.recs().push_back(r);
        }
        // Two pairs, a single first record, or a single second one.
        size_t n = run.recs().size();
        bool singleFirst = n == 3 && run.recs()[0].side == 'R', singleSecond = n == 3 && !singleFirst;
        CallInversionFromSplits(run.cx, run.recs(), 0, singleFirst ? 1 : 2, "chr1", singleFirst, singleSecond,
                                n == 4 ? 20 : 10);
        auto recs = run.f.records();
        if (*c.record) {
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0][1] + " " + recs[0][7].substr(recs[0][7].rfind("END=") + 4), c.record);
            EXPECT_EQ(recs[0][4], "<INV>");
            EXPECT_NE(recs[0][7].find("SVLEN=1001;"), std::string::npos) << recs[0][7];
        } else {
            EXPECT_TRUE(recs.empty());
        }
        EXPECT_EQ(run.lists.IS.size(), c.is);
        EXPECT_EQ(run.lists.ID.size(), c.id);
        for (auto* l : {&run.lists.IS, &run.lists.ID})
            for (auto& cand : *l) {
                EXPECT_EQ(cand.orientation, c.orientation);
                EXPECT_EQ(cand.support, 40);
                // the refined end comes first
                EXPECT_EQ(cand.end1, c.orientation == 1 ? 6001 : 5001);
                EXPECT_EQ(cand.end2, c.orientation == 1 ? 5001 : 6001);
            }
        EXPECT_EQ(run.active(), c.activeLeft);
    }
}

TEST(SvInversion, PassFallsBackToASingleRecord) {
    // The second end's L record disagrees: the two pairs give nothing, a
    // single record with the other end's pair still does.
    PassRun run;
    Inversion inv(5000, 6000, 40, 40);
    inv.L2.anchoredSeq[5] = inv.L2.anchoredSeq[5] == 'A' ? 'C' : 'A';
    run.recs() = {inv.L1, inv.R1, inv.L2, inv.R2};
    InversionPass(run.cx, 20);
    auto recs = run.f.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][1], "5001");
    EXPECT_EQ(run.active(), 1u);
}

TEST(SvInversion, AcceptedBelowTheSizeFloor) {
    PassRun run;
    Inversion inv(5000, 5100, 40, 40);
    run.recs() = {inv.L1, inv.R1, inv.L2, inv.R2};
    InversionPass(run.cx, 20);
    EXPECT_TRUE(run.f.records().empty());
    EXPECT_EQ(run.active(), 0u);  // used, though too small to write
    EXPECT_EQ(run.f.st->usedSequences.size(), 2u);
}

TEST(SvInversion, SequenceHelpers) {
    EXPECT_TRUE(CompareAtOffset("ACGTAC", "GTA", 2));
    EXPECT_TRUE(CompareAtOffset("GTAC", "ACGTAC", -2));
    EXPECT_FALSE(CompareAtOffset("ACGTAC", "GTT", 2));
    EXPECT_FALSE(CompareAtOffset("ACG", "A", 5));  // no overlap at all
    EXPECT_EQ(FindReverseOverlap("TTTACGT", "ACGTGG", 7), 4);
    EXPECT_EQ(FindReverseOverlap("TTTT", "A", 2), -1);
    EXPECT_EQ(FindReverseOverlap("CCCC", "GG", 2), -1);
}

TEST(SvDelDup, FromFacingRecords) {
    // R at 1000 after G[959, 999); L at 2000 from G[1999, ...): the bases
    // between are deleted (or, the other way round, duplicated).
    auto R = [](uint32_t pos, size_t anchorFrom, size_t clipFrom, int mq) {
        return split('R', pos, g(anchorFrom, 40), g(clipFrom, 30), 10, mq);
    };
    auto L = [](uint32_t pos, size_t anchorFrom, size_t clipFrom, int mq) {
        return split('L', pos, g(anchorFrom, 40), g(clipFrom, 30), 10, mq);
    };
    struct Case {
        const char* name;
        SplitRecord first, second;
        const char* record;  // "ALT POS END"
        size_t ds, dd;
        int orientation;
    } cases[] = {
        {"deletion", R(1000, 959, 1999, 40), L(2000, 1999, 969, 40), "<DEL> 1000 2001", 0, 0, 0},
        {"deletion, R end low", R(1000, 959, 1999, 4), L(2000, 1999, 969, 30), "", 1, 0, -1},
        {"deletion, L end low", R(1000, 959, 1999, 30), L(2000, 1999, 969, 4), "", 1, 0, 1},
        {"deletion, both low", R(1000, 959, 1999, 4), L(2000, 1999, 969, 4), "", 0, 1, 1},
        {"duplication", L(1000, 999, 1969, 40), R(2000, 1959, 999, 40), "<DUP> 1001 2000", 0, 0, 0},
        {"no match", R(1000, 959, 3000, 40), L(2000, 1999, 969, 40), "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassRun run;
        run.recs() = {c.first, c.second};
        DelDupPass(run.cx);
        auto recs = run.f.records();
        if (*c.record) {
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0][4] + " " + recs[0][1] + " " + recs[0][7].substr(recs[0][7].rfind("END=") + 4), c.record);
        } else {
            EXPECT_TRUE(recs.empty());
        }
        EXPECT_EQ(run.lists.DS.size(), c.ds);
        EXPECT_EQ(run.lists.DD.size(), c.dd);
        for (auto* l : {&run.lists.DS, &run.lists.DD})
            for (auto& cand : *l)
                EXPECT_EQ(cand.orientation, c.orientation);
        bool called = *c.record || c.ds || c.dd;
        EXPECT_EQ(run.active(), called ? 0u : 2u);
    }
}
