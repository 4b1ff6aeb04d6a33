// Read pairs, the pair index and its queries, and pair clustering.
#include <gtest/gtest.h>

#include "algo/TNsv/svcluster.h"
#include "svfixture.h"

using namespace sv;
using namespace svtest;

// Takes hand-written evidence lines through the loading, filtering, indexing and clustering of
// read pairs and checks what each stage keeps. Lines are parsed into an SvEvidence, FilterPairs
// drops incomplete or inconsistent names, GenerateSortedMates files the remaining pairs by sample,
// type and strand group, and ClusterPairs groups the entries of sample 1. The stages must run in
// that order, since each works on what the one before it left. Sample 1 is the tumour and sample 0
// the normal; strand group 0 holds reverse ends and group 1 forward ends. Windows and gaps are
// probed on both sides of their limits, so an off-by-one change shows up as a wrong count.
TEST(SvPairs, SplitTabsKeepsEmptyFields) {
    char a[] = "x\t\ty\t";
    auto f = SplitTabs(a);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_STREQ(f[0], "x");
    EXPECT_STREQ(f[1], "");
    EXPECT_STREQ(f[2], "y");
    EXPECT_STREQ(f[3], "");
    char b[] = "one";
    EXPECT_EQ(SplitTabs(b).size(), 1u);
}

// Three names cover a complete pair, a lone type-0 end and a name with too many ends. Only the
// complete pair may survive filtering.
TEST(SvPairs, AddPEAndFilterPairs) {
    SvEvidence ev;
    std::vector<std::string> lines;
    typeZeroPair(lines, 1, "complete", 1000, 5000);
    lines.push_back(pairLine(0, "chr1", 2000, 2100, 1, "single", 0x1 | 0x20, "chr1", 9000));
    for (int i = 0; i < 3; ++i)  // three same-strand ends of one name
        lines.push_back(pairLine(1, "chr1", 3000 + i, 3100, 1, "three", 0x1, "chr1", 7000));
    load(ev, lines);
    PairMap& pairs = ev.pairs.pairs;
    // This reference is read again after FilterPairs, so the map must keep references to surviving
    // entries valid while it erases others.
    ReadPair& c = pairs.at("complete");
    ASSERT_EQ(c.PEs.size(), 2u);
    EXPECT_EQ(c.PEs[0]->start, 1000u);  // reverse end in slot 0
    EXPECT_EQ(c.PEs[1]->start, 5000u);
    EXPECT_EQ(c.DisType, ABNORMAL_ISIZE);
    EXPECT_EQ(c.NormalFlag, 1);
    ReadPair& s = pairs.at("single");
    ASSERT_EQ(s.PEs.size(), 2u);
    // A lone forward end still goes to slot 1, with slot 0 left null. The size of PEs is therefore
    // no count of the ends present, and a slot needs a null check before use.
    EXPECT_EQ(s.PEs[0], nullptr);
    EXPECT_EQ(pairs.at("three").PEs.size(), 3u);

    testing::internal::CaptureStderr();
    FilterPairs(pairs, true);
    std::string err = testing::internal::GetCapturedStderr();
    // The messages say pair ends but count names: the three names here hold 2 + 1 + 3 = 6 ends.
    EXPECT_EQ(err, "Before filtering, there are 3 pair ends\nAfter filtering, there are 1 pair ends\n");
    ASSERT_EQ(pairs.size(), 1u);
    // An evidence line carries only the mate's start, so mateEnd can be filled in only once both
    // ends are known: 5000 + 100 for the reverse end, 1000 + 100 for the forward one.
    EXPECT_EQ(c.PEs[0]->mateEnd, 5100u);  // completed from the other end
    EXPECT_EQ(c.PEs[1]->mateEnd, 1100u);
}

TEST(SvPairs, NamesSharedByUnrelatedReadsAreLeftOutWithOneWarning) {
    SvEvidence ev;
    std::vector<std::string> lines = {
        // two reverse type-0 ends under one name
        pairLine(0, "chr1", 100, 200, 1, "dupstrand", 0x11, "chr1", 900),
        pairLine(0, "chr1", 150, 250, 1, "dupstrand", 0x11, "chr1", 900),
        // one name in two samples
        pairLine(2, "chr1", 100, 200, 1, "twosamples", 0x9, "chr1", 100),
        pairLine(2, "chr1", 100, 200, 0, "twosamples", 0x9, "chr1", 100),
        // several mate-unmapped ends of one name
        pairLine(2, "chr1", 300, 400, 1, "manyunmapped", 0x9, "chr1", 300),
        pairLine(2, "chr1", 500, 600, 1, "manyunmapped", 0x9, "chr1", 500),
        // ends that are not each other's mates
        pairLine(0, "chr1", 100, 200, 1, "notmates", 0x11, "chr1", 900),
        pairLine(0, "chr1", 800, 900, 1, "notmates", 0x21, "chr1", 100),
        unmappedLine(1, "fine", 700, true),
    };
    load(ev, lines);
    testing::internal::CaptureStderr();
    FilterPairs(ev.pairs.pairs, false);
    // The warning counts names, not lines: eight lines under four names give 4. With the second
    // argument false the before and after counts are not printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: 4 read names with inconsistent pair lines left out\n");
    ASSERT_EQ(ev.pairs.pairs.size(), 1u);
    // A single mate-unmapped end is complete by itself, unlike a single type-0 end, which is
    // dropped.
    EXPECT_TRUE(ev.pairs.pairs.count("fine"));
}

TEST(SvPairs, LoaderSkipsSecondaryAndMalformedLines) {
    SvEvidence ev;
    // 0x109 and 0x809 are an ordinary mate-unmapped flag, 0x9, with the secondary bit 0x100 or the
    // supplementary bit 0x800 added.
    load(ev, {pairLine(2, "chr1", 100, 200, 1, "sec", 0x109, "chr1", 100),
              pairLine(2, "chr1", 100, 200, 1, "sup", 0x809, "chr1", 100),
              pairLine(4, "chr1", 100, 200, 1, "four", 0x9, "chr1", 100),
              pairLine(2, "chr1", 100, 200, 7, "badsample", 0x9, "chr1", 100),
              "3\tchr1\t100\t101\t5\tL\tACGT\tAC",  // 8 fields: split records need 9
              "no tab here", "x\tchr1",
              "3\tchr1\t100\t101\t4\tR\tACGT\tACGT\t100\t30",
              "3\tchr1\t200\t201\t4\tR\tACGT\tACGT\t24\t30",  // mean mapping quality 6 is dropped
              "3\tchr1\t300\t301\t0\tL\tACGT\tACGT\t5",       // no reads: no mean mapping quality
              "3\tchr1\t400\t401\t0\tL\tACGT\tACGT\t0",
              "3\tchr1\t500\t501\t4\tL\tACGT\tACGT\t100"});  // without a depth
    EXPECT_TRUE(ev.pairs.pairs.empty());
    // Of the twelve lines two are kept and seven are malformed. The other three are skipped
    // without being counted, which fits the secondary, the supplementary and the low-quality line:
    // they are well formed but unwanted.
    EXPECT_EQ(ev.malformed, 7u);
    ASSERT_EQ(ev.splits["chr1"].size(), 2u);
    EXPECT_EQ(ev.splits["chr1"][0].depth, 30);
    // The depth is an optional tenth field and reads as 0 when absent, so nine fields are enough
    // for a split record.
    EXPECT_EQ(ev.splits["chr1"][1].depth, 0);
    SvEvidence syn;
    SvLoadOptions opt;
    // The record dropped above for its mean quality, 24 / 4 = 6, is kept in this mode.
    opt.synMode = true;
    load(syn, {"3\tchr1\t200\t201\t4\tR\tACGT\tACGT\t24\t30"}, opt);
    EXPECT_EQ(syn.splits["chr1"].size(), 1u);
}

namespace {

// Pairs filed under one key of a sample's index.
size_t filed(const SamplePairIndex& s, int type, int group, const std::string& contig, uint32_t start,
             const std::string& mateContig, uint32_t mateStart) {
    // Looks the contig up with find, as the index is const, so an unknown contig counts as 0.
    // Passing start as both bounds selects the entries at exactly that position, which works
    // because the bounds are inclusive.
    size_t n = 0;
    auto c = s[size_t(type)][size_t(group)].find(contig);
    if (c != s[size_t(type)][size_t(group)].end())
        ForEntries(c->second, start, start, [&](const PairEntry& e) {
            // The mate contig is held by pointer, so the strings are compared and not the
            // addresses.
            n += e.mateStart == mateStart && *e.mateContig == mateContig;
        });
    return n;
}

}  // namespace

TEST(SvPairs, IndexAndQueries) {
    std::vector<std::string> lines;
    // The start at 0 is deliberate: it is the lowest position, where a window reaching further
    // left must stop instead of wrapping round.
    typeZeroPair(lines, 1, "t0", 0, 2000);
    typeZeroPair(lines, 0, "n0", 5, 2010);
    lines.push_back(unmappedLine(1, "u1", 3000, true));
    lines.push_back(unmappedLine(1, "u2", 2500, false));
    CallFixture f(lines);
    // type 0 filed under both ends, the strand group being the slot
    EXPECT_EQ(filed(f.index[1], 0, 0, "chr1", 0, "chr1", 2000), 1u);
    EXPECT_EQ(filed(f.index[1], 0, 1, "chr1", 2000, "chr1", 0), 1u);
    EXPECT_EQ(filed(f.index[0], 0, 0, "chr1", 5, "chr1", 2010), 1u);
    // type 2 under mate contig "" and 0
    EXPECT_EQ(filed(f.index[1], 2, 0, "chr1", 3000, "", 0), 1u);

    // Side L at 10 with e = 20: the window starts at 0 and holds the end at 0.
    std::vector<ReadPair*> tumour, normal;
    // One query fills both lists: t0 comes from sample 1 and n0 from sample 0. Their mates at 2000
    // and 2010 both lie below the mate position 2100.
    FindBreakpointPairs(f.index, 'L', 'R', "chr1", 10, "chr1", 2100, tumour, normal);
    ASSERT_EQ(tumour.size(), 1u);
    EXPECT_STREQ(tumour[0]->name, "t0");
    ASSERT_EQ(normal.size(), 1u);
    EXPECT_STREQ(normal[0]->name, "n0");
    // the mate window of side R ends at matePos + e
    FindBreakpointPairs(f.index, 'L', 'R', "chr1", 10, "chr1", 1979, tumour, normal);
    // 1979 + 20 = 1999 falls one short of the mate at 2000. The list held t0 before this query, so
    // finding it empty also shows that a query clears its output lists.
    EXPECT_TRUE(tumour.empty());
    // 1980 + 20 = 2000 reaches the mate exactly, so the upper limit is inclusive.
    FindBreakpointPairs(f.index, 'L', 'R', "chr1", 10, "chr1", 1980, tumour, normal);
    EXPECT_EQ(tumour.size(), 1u);
    // a mate-unmapped pair is never a breakpoint pair
    FindBreakpointPairs(f.index, 'L', 'R', "chr1", 3000, "", 0, tumour, normal);
    EXPECT_TRUE(tumour.empty());

    StrandPairLists t, n;
    FindUnmappedMatePairs(f.index, "chr1", 3020, t, n);  // reverse window [2999, 3519]
    EXPECT_EQ(t[0].size(), 1u);
    EXPECT_EQ(t[1].size(), 1u);  // forward window [2420, 3040]
    // The window starts at 3021 - 21 = 3000, exactly where u1 starts, so the lower limit is
    // inclusive too. One base further on, at 3022, u1 is lost.
    FindUnmappedMatePairs(f.index, "chr1", 3021, t, n);  // reverse window [pos - 21, pos + 499]
    EXPECT_EQ(t[0].size(), 1u);
    FindUnmappedMatePairs(f.index, "chr1", 3022, t, n);
    EXPECT_EQ(t[0].size(), 0u);
    // The forward window starts 600 bases before the position: 3101 - 600 = 2501, just past u2 at
    // 2500.
    FindUnmappedMatePairs(f.index, "chr1", 3101, t, n);
    EXPECT_EQ(t[1].size(), 0u);
    EXPECT_EQ(t[0].size(), 0u);
}

namespace {

// Runs the whole chain from lines to clusters over the tumour sample with a gap of 500. The lists
// own the clusters and the cluster index leads to the same objects, so both are kept together
// here.
struct Clustered {
    SvEvidence ev;
    PairIndex index;
    ClusterLists lists;
    ClusterIndex clusters;
    explicit Clustered(const std::vector<std::string>& lines) {
        load(ev, lines);
        FilterPairs(ev.pairs.pairs, false);
        GenerateSortedMates(ev.pairs.pairs, index);
        ClusterPairs(index[1], lists, clusters, 500);
    }
};

}  // namespace

// The gap is measured from the cluster's first start, not from its latest member: 550 - 100 = 450
// joins, while 650 - 100 = 550 opens a new cluster although b is only 100 away.
TEST(SvCluster, StartsWithinGapOfTheOldestCluster) {
    std::vector<std::string> lines;
    typeZeroPair(lines, 1, "a", 100, 5000);
    typeZeroPair(lines, 1, "b", 550, 5010);
    typeZeroPair(lines, 1, "c", 650, 5020);
    Clustered c(lines);
    auto& l = c.lists.lists[0][0];
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]->pairs.size(), 2u);
    EXPECT_EQ(l[0]->start, 100u);
    // For type 0 the end is the last start in the cluster, 550, and not the end of that read, 650.
    // The mate range does run to a read end: 5010 + 100 = 5110.
    EXPECT_EQ(l[0]->end, 550u);
    EXPECT_EQ(l[0]->mateStart, 5000u);
    EXPECT_EQ(l[0]->mateEnd, 5110u);
    EXPECT_EQ(l[1]->start, 650u);
    EXPECT_TRUE(c.lists.lists[0][1].empty());  // forward entries are not first ends
}

// With a's mate at 1000, b at 1600 is 600 above and is refused, and c at 1400 is 400 above and
// joins. d at 100 is 900 below and joins as well, because only the upper side is limited; it pulls
// mateStart down to 100.
TEST(SvCluster, MateBoundedFromOneSide) {
    std::vector<std::string> lines;
    typeZeroPair(lines, 1, "a", 100, 1000);
    typeZeroPair(lines, 1, "b", 110, 1600);
    typeZeroPair(lines, 1, "c", 120, 1400);
    typeZeroPair(lines, 1, "d", 130, 100);
    Clustered c(lines);
    auto& l = c.lists.lists[0][0];
    ASSERT_EQ(l.size(), 2u);
    ASSERT_EQ(l[0]->pairs.size(), 3u);
    EXPECT_STREQ(l[0]->pairs[1]->name, "c");
    EXPECT_STREQ(l[0]->pairs[2]->name, "d");
    EXPECT_EQ(l[0]->mateStart, 100u);
    ASSERT_EQ(l[1]->pairs.size(), 1u);
    EXPECT_STREQ(l[1]->pairs[0]->name, "b");
    // 600 - 100 = 500 is still within the gap, so the first cluster is found through its start at
    // 100.
    EXPECT_EQ(FindPairCluster(c.clusters[0][0], "chr1", 600, "chr1", 1400, 500), l[0].get());
    // only the oldest registered start within the gap is examined
    EXPECT_EQ(FindPairCluster(c.clusters[0][0], "chr1", 601, "chr1", 1400, 500), l[1].get());
    // Here 110 is 501 away as well. The later members of the first cluster, at 120 and 130, are
    // within the gap but do not make that cluster reachable.
    EXPECT_EQ(FindPairCluster(c.clusters[0][0], "chr1", 611, "chr1", 1400, 500), nullptr);
    EXPECT_EQ(FindPairCluster(c.clusters[0][0], "chr1", 100, "chr2", 1000, 500), nullptr);
}

// A pair is normally clustered from its first end only. When both ends start at 700 neither comes
// first, so the pair appears in both strand groups.
TEST(SvCluster, EndsStartingTogetherAndUsedPairs) {
    std::vector<std::string> lines;
    typeZeroPair(lines, 1, "same", 700, 700);
    typeZeroPair(lines, 1, "used", 2000, 3000);
    SvEvidence ev;
    load(ev, lines);
    FilterPairs(ev.pairs.pairs, false);
    PairIndex index;
    GenerateSortedMates(ev.pairs.pairs, index);
    // The flag is set after indexing and still keeps the pair out, so clustering must read it from
    // the pair itself when it runs.
    ev.pairs.pairs.at("used").used = true;
    ClusterLists lists;
    ClusterIndex clusters;
    ClusterPairs(index[1], lists, clusters, 500);
    EXPECT_EQ(lists.lists[0][0].size(), 1u);
    EXPECT_EQ(lists.lists[0][1].size(), 1u);  // clustered once in each strand group
}

// The reverse cluster starts at 5, and a forward cluster may end up to 10 bases beyond that: an
// end at 15 pairs, an end at 16 does not.
TEST(SvCluster, UnmappedMateInsertionPairing) {
    struct Case {
        uint32_t forwardEnd;
        bool paired;
    } cases[] = {{0, true}, {15, true}, {16, false}};
    for (const Case& k : cases) {
        std::vector<std::string> lines;
        // reverse cluster at 5 with two pairs
        lines.push_back(unmappedLine(1, "r1", 5, true));
        lines.push_back(unmappedLine(1, "r2", 8, true));
        // forward cluster at 0 ending at forwardEnd (one end of length forwardEnd)
        lines.push_back(pairLine(2, "chr1", 0, k.forwardEnd, 1, "f1", 0x9, "chr1", 0));
        Clustered c(lines);
        auto& rev = c.lists.lists[2][0];
        ASSERT_EQ(rev.size(), 1u);
        // For mate-unmapped clusters the end is a read end, 8 + 100 = 108, unlike the type-0
        // clusters above.
        EXPECT_EQ(rev[0]->end, 108u);
        if (k.paired) {
            EXPECT_EQ(rev[0]->count, 2u) << k.forwardEnd;
            EXPECT_EQ(rev[0]->mateCount, 1u);
            EXPECT_EQ(rev[0]->mateStart, 0u);
            EXPECT_EQ(rev[0]->mateEnd, k.forwardEnd);
        } else {
            EXPECT_EQ(rev[0]->count, 0u) << k.forwardEnd;
            EXPECT_EQ(rev[0]->mateCount, 0u);
            // An unpaired cluster needs a marker of its own, since 0 is a real mate start in the
            // paired cases. Its count stays 0 too, although it holds two reads.
            EXPECT_EQ(rev[0]->mateStart, kUnpairedMate);
            EXPECT_EQ(rev[0]->mateEnd, kUnpairedMate);
        }
    }
}

TEST(SvCluster, CollectQueries) {
    std::vector<std::string> lines;
    typeZeroPair(lines, 1, "a", 100, 5000);
    typeZeroPair(lines, 1, "b", 300, 5200);
    lines.push_back(unmappedLine(1, "r", 1000, true));
    lines.push_back(pairLine(2, "chr1", 995, 1000, 1, "f", 0x9, "chr1", 995));
    Clustered c(lines);
    const PairCluster& k = *c.lists.lists[0][0][0];
    // Both pairs lie inside the cluster's own ranges, so the query must give back what clustering
    // put in.
    EXPECT_EQ(CollectClusterPairs(c.index[1], 0, 0, k).size(), 2u);
    PairCluster narrow = k;
    // b's mate starts at 5200, one past the narrowed range, and a's at 5000 stays inside. The
    // change is made on a copy, so the cluster itself keeps its range.
    narrow.mateEnd = 5199;
    EXPECT_EQ(CollectClusterPairs(c.index[1], 0, 0, narrow).size(), 1u);
    const PairCluster& u = *c.lists.lists[2][0][0];
    EXPECT_EQ(u.mateStart, 995u);
    EXPECT_EQ(CollectClusterUnmappedPairs(c.index[1], 0, u).size(), 1u);
    EXPECT_EQ(CollectClusterUnmappedPairs(c.index[1], 1, u).size(), 1u);
    // f is the only forward mate-unmapped end in the sample, so the single result must be f.
    EXPECT_EQ(CollectClusterPairs(c.index[1], 2, 1, u).size(), 1u);
}
