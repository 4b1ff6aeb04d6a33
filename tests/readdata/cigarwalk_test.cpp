#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "readdata/bamheader.h"
#include "readdata/cigarwalk.h"
#include "readdata/read.h"

namespace {
// A read over a CIGAR given as text, with made-up name and qualities.
struct TestRead : Read {
    TestRead(const std::string& cigarText, int32_t position, std::vector<uint8_t> q = {},
             const char* readName = "r", uint16_t readFlag = 0) {
        const char* letters = "MIDNSHP=X";
        uint32_t n = 0;
        int32_t rlen = 0, qlen = 0;
        for (char c : cigarText) {
            if (isdigit(static_cast<unsigned char>(c))) {
                n = n * 10 + uint32_t(c - '0');
                continue;
            }
            uint32_t code = uint32_t(strchr(letters, c) - letters);
            ops.push_back(n << 4 | code);
            if (code == 0 || code == 2 || code == 3 || code >= 7) rlen += n;
            if (code == 0 || code == 1 || code == 4 || code >= 7) qlen += n;
            n = 0;
        }
        qualsStore = q.empty() ? std::vector<uint8_t>(qlen, 30) : q;
        cigar = ops.data();
        nCigar = int32_t(ops.size());
        pos = position;
        end = position + rlen;
        seqLen = qlen;
        quals = qualsStore.data();
        name = readName;
        flag = readFlag;
    }
    std::vector<uint32_t> ops;
    std::vector<uint8_t> qualsStore;
};

struct Block {
    uint32_t refBeg, refEnd, readBeg, readEnd, kind, prevKind, nextKind;
    bool operator==(const Block&) const = default;
};

std::vector<Block> blocks(const Read& r, Locus beg, Locus end, int mask) {
    std::vector<Block> out;
    Read::BlockIter it;
    r.beginBlocks(it, beg, end, mask);
    while (r.nextBlock(it))
        out.push_back({it.blockRefBeg, it.refPos, it.blockReadBeg, it.readPos, it.kind,
                       it.prevKind, it.nextKind});
    return out;
}
}  // namespace

TEST(CigarWalk, AlignmentOfWindows) {
    struct Case {
        const char* cigar;
        Locus beg, end;
        bool overlaps;
        int readBeg, readEnd;
    } cases[] = {
        // the insertion before 110 belongs to the window ending at 110
        {"10M2I10M", 110, 115, true, 12, 17},
        {"10M2I10M", 105, 110, true, 5, 12},
        {"5S20M", 0, 200, true, 5, 25},
        {"10M5D10M", 112, 118, true, 10, 13},
        {"10M", 110, 200, false, -1, -1},
        {"10M", 0, 100, false, -1, -1},
        {"20M5S", 110, 1000, true, 10, 25},  // trailing clip inside at the read end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.beg));
        TestRead r(c.cigar, 100);
        int b = -1, e = -1;
        EXPECT_EQ(r.getAlignment(c.beg, c.end, b, e), c.overlaps);
        EXPECT_EQ(b, c.readBeg);
        EXPECT_EQ(e, c.readEnd);
    }
}

TEST(CigarWalk, AlignmentNeverPastTheRead) {
    // A CIGAR claiming more bases than stored (a read stored without bases).
    TestRead r("30M", 100);
    r.seqLen = 0;
    int b = -1, e = -1;
    ASSERT_TRUE(r.getAlignment(0, 1000, b, e));
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 0);
}

TEST(CigarWalk, Blocks) {
    TestRead r("10M2I10M", 100);
    EXPECT_EQ(blocks(r, 110, 111, 2), (std::vector<Block>{{110, 110, 10, 12, 2, 1, 1}}));
    EXPECT_EQ(blocks(r, 105, 115, 1),
              (std::vector<Block>{{105, 110, 5, 10, 1, 1, 2}, {110, 115, 12, 17, 1, 2, 1}}));
    // Whole read, every kind: the neighbours' kinds are reported.
    TestRead d("3S4M2D3M1N2M", 100);
    EXPECT_EQ(blocks(d, 0, 1000, 21),
              (std::vector<Block>{{100, 100, 0, 3, 16, 0, 1},
                                  {100, 104, 3, 7, 1, 16, 4},
                                  {104, 106, 7, 7, 4, 1, 1},
                                  {106, 109, 7, 10, 1, 4, 0x80000000u},
                                  {110, 112, 10, 12, 1, 0, 0}}));
    // Deletions only, window cut inside the deletion.
    EXPECT_EQ(blocks(d, 105, 108, 4), (std::vector<Block>{{105, 106, 7, 7, 4, 4, 1}}));
    // A window starting where an aligned block ends gets nothing of it.
    TestRead m("10M", 100);
    EXPECT_TRUE(blocks(m, 110, 120, 1).empty());
}

TEST(CigarWalk, ClipQualities) {
    TestRead r("3S10M4S", 100, {30, 5, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 30, 5, 5});
    int lead = -1, trail = -1;
    r.countClipQuals(lead, trail, 20);
    EXPECT_EQ(lead, 2);
    EXPECT_EQ(trail, 2);
    TestRead h("2H2S5M", 100, {25, 25, 0, 0, 0, 0, 0});
    h.countClipQuals(lead, trail, 20);
    EXPECT_EQ(lead, 2);
    EXPECT_EQ(trail, 0);
}

TEST(CigarWalk, FourWalks) {
    // 5S | 10M at 100-109 | 2I | 3D at 110-112 | 5M at 113-117
    TestRead r("5S10M2I3D5M", 100);
    struct QCase {
        Locus x;
        int q, qPrime;
        bool inDel;
    } qs[] = {
        {100, 5, 5, false}, {109, 14, 14, false}, {110, 17, 15, false},
        {111, 17, 17, true}, {113, 17, 17, false}, {117, 21, 21, false}, {120, 24, 24, false},
    };
    for (const QCase& c : qs) {
        SCOPED_TRACE(c.x);
        CigarWalk w(r);
        EXPECT_EQ(w.readOffset(c.x), c.q);
        EXPECT_EQ(w.inDeletion(), c.inDel);
        CigarWalk wp(r);
        EXPECT_EQ(wp.readOffsetWithInsertion(c.x), c.qPrime);
    }
    struct PCase {
        int k;
        Locus p, pPrime;
    } ps[] = {
        {0, 100, 100}, {5, 100, 100}, {14, 109, 109}, {15, 110, 110}, {16, 110, 110},
        {17, 113, 110}, {21, 117, 117},
    };
    for (const PCase& c : ps) {
        SCOPED_TRACE(c.k);
        CigarWalk w(r);
        EXPECT_EQ(w.refPosition(c.k), c.p);
        CigarWalk wp(r);
        EXPECT_EQ(wp.refPositionBeforeDeletion(c.k), c.pPrime);
    }
    // One walker over rising and falling targets gives fresh-walk results.
    CigarWalk shared(r);
    for (const QCase& c : qs) EXPECT_EQ(shared.readOffset(c.x), c.q);
    for (int i = 6; i >= 0; --i) EXPECT_EQ(shared.readOffset(qs[i].x), qs[i].q);
    for (const PCase& c : ps) EXPECT_EQ(shared.refPosition(c.k), c.p);
}

TEST(CigarWalk, PairingLists) {
    TestRead a1("10M", 100, {}, "a", 1), b1("10M", 102, {}, "b", 1), c1("10M", 104, {}, "c", 0),
        a2("10M", 105, {}, "a", 1), b2("10M", 120, {}, "b", 1), c2("10M", 130, {}, "c", 0),
        d1("10M", 106, {}, "d", 0x401);
    a1.matePos = 105; a2.matePos = 100;  // overlapping mates
    b1.matePos = 120; b2.matePos = 102;  // mates apart
    std::list<Read*> in{&a1, &b1, &c1, &a2, &d1, &b2, &c2}, out;
    pairOverlappingMates(in, out);
    EXPECT_EQ(out, (std::list<Read*>{&a1, &a2}));
    EXPECT_EQ(in, (std::list<Read*>{&b1, &c1, &d1, &b2, &c2}));

    // Pairs: b2 starts after b1 ends, so it replaces b1 instead of pairing.
    std::list<Read*> in2{&a1, &b1, &c1, &a2, &d1, &b2, &c2}, out2;
    pairOverlappingPairs(in2, out2);
    EXPECT_EQ(out2, (std::list<Read*>{&a1, &a2}));

    // Mates under a mask: unpaired c never takes part.
    std::list<Read*> in3{&a1, &b1, &c1, &a2, &d1, &b2, &c2}, out3;
    pairMates(in3, out3, 0x400);
    EXPECT_EQ(out3, (std::list<Read*>{&a1, &a2, &b1, &b2}));
    EXPECT_EQ(in3, (std::list<Read*>{&c1, &d1, &c2}));
}

// Two samples' runs may hold reads of one name (copies, simulations with
// one name prefix): only reads of one sample are mates, for every pairing;
// the two ends of a pair may come from two inputs, each with its own record
// of their read group.
TEST(CigarWalk, PairingKeepsSamplesApart) {
    ReadGroup first, second, other;
    first.sampleIndex = second.sampleIndex = 0;  // one group, declared by two inputs
    other.sampleIndex = 1;
    TestRead a1("10M", 100, {}, "a", 1), a2("10M", 105, {}, "a", 1), x1("10M", 101, {}, "a", 1),
        x2("10M", 106, {}, "a", 1);
    a1.matePos = 105; a2.matePos = 100; x1.matePos = 106; x2.matePos = 101;
    a1.readGroup = &first;
    a2.readGroup = &second;
    x1.readGroup = x2.readGroup = &other;
    typedef void (*Pairing)(std::list<Read*>&, std::list<Read*>&);
    const Pairing pairings[] = {
        pairOverlappingMates, pairOverlappingPairs,
        [](std::list<Read*>& in, std::list<Read*>& out) { pairMates(in, out, 0); }};
    for (Pairing pairing : pairings) {
        std::list<Read*> in{&a1, &x1, &a2, &x2}, out;
        pairing(in, out);
        EXPECT_EQ(out, (std::list<Read*>{&a1, &a2, &x1, &x2}));
        EXPECT_TRUE(in.empty());
    }
}

// A run copied into another read group of the same sample (or a second
// simulation with one name prefix) holds every name twice: a read meets its
// own mate, the other segment of its template, and not the copy of itself
// (the same segment in another read group). Within one read group two reads
// of one segment (a primary and its supplementary) still meet as before;
// reads without segment bits cannot tell and meet as before too.
TEST(CigarWalk, PairingKeepsCopiedReadGroupsApart) {
    ReadGroup run, copy, runAgain;
    run.id = "rg1";
    copy.id = "copy1";
    runAgain.id = "rg1";  // rg1 declared alike by a second input
    run.sampleIndex = copy.sampleIndex = runAgain.sampleIndex = 0;
    struct Case {
        const char* what;
        const ReadGroup *g1, *g2, *c1, *c2;  // groups of the run's mates and of the copy's
        uint16_t f1, f2;                      // SAM flags of the first and the last read
        int pairs;                            // pairs expected, as (run, copy) below
    };
    const Case cases[] = {
        {"copy in another read group", &run, &run, &copy, &copy, 0x41, 0x81, 2},
        {"mates split over two inputs' records of one group", &run, &runAgain, &copy, &copy, 0x41, 0x81, 2},
        {"mates split over two groups, copy in one of them", &run, &copy, &copy, &run, 0x41, 0x81, 2},
        {"no segment bits: first come, first paired", &run, &run, &copy, &copy, 0x1, 0x1, 1},
    };
    typedef void (*Pairing)(std::list<Read*>&, std::list<Read*>&);
    const Pairing pairings[] = {
        pairOverlappingMates, pairOverlappingPairs,
        [](std::list<Read*>& in, std::list<Read*>& out) { pairMates(in, out, 0); }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRead r1("10M", 100, {}, "a", c.f1), c1("10M", 100, {}, "a", c.f1), r2("10M", 105, {}, "a", c.f2),
            c2("10M", 105, {}, "a", c.f2);
        r1.matePos = c1.matePos = 105;
        r2.matePos = c2.matePos = 100;
        r1.readGroup = c.g1;
        r2.readGroup = c.g2;
        c1.readGroup = c.c1;
        c2.readGroup = c.c2;
        for (Pairing pairing : pairings) {
            std::list<Read*> in{&r1, &c1, &r2, &c2}, out;
            pairing(in, out);
            if (c.pairs == 2) {
                EXPECT_EQ(out, (std::list<Read*>{&r1, &r2, &c1, &c2}));
                EXPECT_TRUE(in.empty());
            } else {
                EXPECT_EQ(out, (std::list<Read*>{&r1, &c1, &r2, &c2}));
            }
        }
    }
}
