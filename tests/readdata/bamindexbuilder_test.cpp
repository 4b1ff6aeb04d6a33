/*
 * Tests how an index is made from sorted records, at three levels. Records are fed straight to a
 * builder, separately built parts are merged into one, and whole BAM files go through
 * BamIndex::build and are compared with samtools. The order of calls is the same in the first two:
 * add records or merge parts in file order, call finish with the offset where the data ends, and
 * only then look at the index. Offsets are BGZF virtual offsets, the block's address shifted left
 * by 16 bits plus the position inside the block, so 100 << 16 is the start of the block at 100.
 */
#include "readdata/bamindexbuilder.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bamtestutil.h"
#include "bamwritertestutil.h"

namespace {

// One record as the builder sees it: a 0-based begin, an exclusive end, and the offset where the
// record starts. Where it stops is not stored; the next record's offset or the one given to finish
// supplies that. Flag 4 marks an unmapped read, which may still have a position.
struct Rec {
    int32_t tid;
    uint32_t beg;
    uint32_t end;
    int32_t flag;
    uint64_t offset;
};

// Feeds records to a builder over a fresh index of nRefs references.
struct IndexUnderTest {
    explicit IndexUnderTest(int nRefs, uint64_t start = 100 << 16) : index("test.bai", 0) {
        index.resize(nRefs);
        builder.reset(new BamIndexHelper(&index, start));
        // The builder reports reads without coordinates through this pointer, so it has to be set
        // before records are added.
        builder->noCoorOut = &index.n_no_coor;
    }
    void add(const std::vector<Rec>& recs) {
        for (const Rec& r : recs) builder->bi_add(r.tid, r.beg, r.end, r.flag, r.offset, "r1");
    }
    void finish(uint64_t end) {
        // false closes a complete index, while parts meant for merging are finished with true.
        // Dropping the builder afterwards keeps a test from adding to a finished index.
        builder->finish(end, false);
        builder.reset();
    }
    // Declared before builder and so destroyed after it, because the builder's noCoorOut points
    // into this object.
    BamIndex index;
    std::unique_ptr<BamIndexHelper> builder;
};

// Gives the message of the std::runtime_error raised while adding, or "" if the records are
// accepted. finish is not called, so the message can come only from bi_add. Four references cover
// the refIDs 0 to 3 used by the cases.
std::string sortError(const std::vector<Rec>& recs) {
    IndexUnderTest t(4);
    try {
        t.add(recs);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Sets the switch for one scope and puts the previous value back on leaving it, also when a failed
// ASSERT returns early, so other tests do not inherit it.
class DisableMaxBin {
public:
    explicit DisableMaxBin(bool on) : saved(disableBamMaxBin()) { setDisableBamMaxBin(on); }
    ~DisableMaxBin() { setDisableBamMaxBin(saved); }
    bool saved;
};

}  // namespace

TEST(BamIndexBuilder, BinsOfTheStandardScheme) {
    // A range goes into the smallest bin that holds it whole. 16383 to 16385 crosses a 16384-base
    // border and moves up to 585; 131073 bases are one too many for 585 and move to 73; one base
    // more than 1 << 26 leaves only bin 0. The empty range at 1000 is treated as one base. The
    // last position gives 4681 + 32767 = 37448, the highest ordinary bin.
    struct Case {
        uint32_t beg, end;
        int32_t bin;
    } cases[] = {
        {0, 1, 4681},          {16383, 16384, 4681},  {16384, 16385, 4682},
        {16383, 16385, 585},   {0, 131072, 585},      {0, 131073, 73},
        {0, 1u << 26, 1},      {0, (1u << 26) + 1, 0}, {1000, 1000, 4681},
        {(1u << 29) - 1, 1u << 29, 4681 + (1 << 15) - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(baiBin(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
}

TEST(BamIndexBuilder, SortOrderViolationsNameTheRecord) {
    // Only begins are compared within a reference, so an equal begin with a smaller end passes. A
    // higher refID starts afresh, whatever the position.
    struct Case {
        std::vector<Rec> recs;
        std::string message;
    } cases[] = {
        {{{0, 500, 600, 0, 1 << 16}, {0, 400, 500, 0, 2 << 16}},
         "Read r1 is not sorted: 500 > 400 on refID 0\n"},
        {{{3, 10, 20, 0, 1 << 16}, {2, 10, 20, 0, 2 << 16}}, "Read r1 is not sorted: refID 3 > refID 2\n"},
        {{{2, 500, 600, 0, 1 << 16}, {3, 10, 20, 0, 2 << 16}}, ""},
        {{{0, 500, 600, 0, 1 << 16}, {0, 500, 501, 0, 2 << 16}}, ""},
        // Reads without coordinates end the placed ones; a placed read after
        // them starts a new reference without complaint.
        {{{-1, uint32_t(-1), 0, 4, 1 << 16}, {0, 10, 20, 0, 2 << 16}}, ""},
        {{{1, 10, 20, 0, 1 << 16}, {-1, uint32_t(-1), 0, 4, 2 << 16}, {0, 5, 20, 0, 3 << 16}}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sortError(c.recs), c.message);

    // A helper made from two numbers has no index behind it. A null read name is printed as
    // nothing, which leaves two spaces in the message.
    BamIndexHelper anonymous(0, 0);
    anonymous.bi_add(0, 500, 600, 0, 1 << 16, nullptr);
    try {
        anonymous.bi_add(0, 400, 500, 0, 2 << 16, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Read  is not sorted: 500 > 400 on refID 0\n");
    }
}

// A .bai holds positions below 2^29 (samtools refuses the rest too): a
// read past them is refused instead of landing in the pseudo-bin or in bins
// no reader asks for.
TEST(BamIndexBuilder, ReadsPastTheLastBaiPositionAreRefused) {
    const uint32_t last = 1u << 29;
    // The end is exclusive, so an end of exactly 536870912 is still accepted and 536870913 is the
    // first one refused. Being unmapped does not exempt a read that has a position; refID -1 does.
    struct Case {
        std::vector<Rec> recs;
        std::string message;
    } cases[] = {
        {{{0, last - 100, last, 0, 1 << 16}}, ""},
        {{{1, last - 100, last + 1, 0, 1 << 16}},
         "Read r1 on refID 1 ends at position 536870913, past 536870912, the last position a .bai index can hold"},
        {{{0, 10, 110, 0, 1 << 16}, {0, last + 5000, last + 5100, 0, 2 << 16}},
         "Read r1 on refID 0 ends at position 536876012, past 536870912, the last position a .bai index can hold"},
        {{{2, 600000000, 600000001, 4, 1 << 16}},
         "Read r1 on refID 2 ends at position 600000001, past 536870912, the last position a .bai index can hold"},
        {{{-1, uint32_t(-1), 0, 4, 1 << 16}}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sortError(c.recs), c.message);

    // The limit also holds for a part built without an index.
    BamIndexHelper part(0, int32_t(last - (1 << 14)));
    EXPECT_THROW(part.bi_add(0, last + 1, last + 101, 0, 1 << 16, nullptr), std::runtime_error);
}

TEST(BamIndexBuilder, OneBinReferenceSpansToTheNextReference) {
    IndexUnderTest t(2);
    // a and b lie in the same block, b 300 bytes into it; c is the first record of the next
    // reference.
    uint64_t a = 100 << 16, b = (100 << 16) | 300, c = 5000 << 16;
    t.add({{0, 100, 200, 0, a}, {0, 150, 250, 4, b}, {1, 100, 200, 0, c}});
    t.finish(6000 << 16);
    const auto& ref0 = t.index.bins[0];
    ASSERT_EQ(ref0.size(), 2u);
    ASSERT_EQ(ref0.at(4681).size(), 1u);
    // Both records fall into bin 4681 and follow each other, so they form one chunk. It ends at c,
    // where reference 1 begins.
    EXPECT_EQ(ref0.at(4681)[0], (BamChunk{a, c}));
    const auto& pseudo = ref0.at(BamIndex::kPseudoBin);
    ASSERT_EQ(pseudo.size(), 2u);
    EXPECT_EQ(pseudo[0], (BamChunk{a, c}));
    // One mapped and one unmapped read, the latter being the record with flag 4.
    EXPECT_EQ(pseudo[1], (BamChunk{1, 1}));
    // No record follows the last reference, so its span ends at the offset given to finish.
    EXPECT_EQ(t.index.bins[1].at(BamIndex::kPseudoBin)[0], (BamChunk{c, 6000ull << 16}));
    EXPECT_EQ(t.index.n_no_coor, 0u);
}

TEST(BamIndexBuilder, DisabledMaxBinMakesNoPseudoBin) {
    DisableMaxBin off(true);
    IndexUnderTest t(2);
    t.add({{0, 100, 200, 0, 100 << 16}, {1, 100, 200, 0, 200 << 16}});
    t.finish(300 << 16);
    for (const auto& map : t.index.bins) {
        EXPECT_EQ(map.count(BamIndex::kPseudoBin), 0u);
        // The only bin left is 4681, which holds the reference's single record.
        EXPECT_EQ(map.size(), 1u);
    }
}

TEST(BamIndexBuilder, LinearEntriesTakeTheFirstOverlappingRecord) {
    IndexUnderTest t(1);
    uint64_t first = 100 << 16, second = 200 << 16;
    // Windows 3 to 5, then one overlapping window 4 only.
    t.add({{0, 3 * 16384 + 10, 5 * 16384 + 10, 0, first}, {0, 4 * 16384 + 5, 4 * 16384 + 50, 0, second},
           {0, 7 * 16384, 7 * 16384 + 10, 0, 300 << 16}});
    t.finish(400 << 16);
    const auto& lin = t.index.linear[0];
    // The list reaches just as far as the last window touched, window 7, which makes 8 entries.
    ASSERT_EQ(lin.size(), 8u);
    // Unset entries before the first record become 0, later ones copy the
    // entry before them.
    EXPECT_EQ(lin[0], 0u);
    EXPECT_EQ(lin[2], 0u);
    EXPECT_EQ(lin[3], first);
    // The second record overlaps window 4 too, but the entry was already set by the first and must
    // stay at the smaller offset, or a query there would miss the first record.
    EXPECT_EQ(lin[4], first);
    EXPECT_EQ(lin[5], first);
    // No record overlaps window 6; it takes over the entry of window 5.
    EXPECT_EQ(lin[6], first);
    EXPECT_EQ(lin[7], 300ull << 16);
}

// A record without reference span (end = begin: a CIGAR of clips and
// insertions only) counts as covering its own base, as in samtools' index:
// its window's linear entry and its bin are those of [begin, begin + 1),
// also when it opens its window and when it is the reference's first.
TEST(BamIndexBuilder, RecordsWithoutSpanStandAtTheirPosition) {
    // Apart from 0, these positions lie fewer than 100 bases into their window, so the record
    // placed 100 bases earlier starts in the window before and the one without span opens its own.
    // 131072 is also the first base of a new 131072-base bin, where an end taken one base too low
    // would give a much wider bin.
    for (uint32_t beg : {0u, 16384u, 131072u, 5u * 16384 + 7}) {
        IndexUnderTest t(1);
        const uint64_t before = 100 << 16, at = 200 << 16, after = 300 << 16;
        const uint32_t w = beg >> 14;
        std::vector<Rec> recs;
        if (beg >= 100) recs.push_back({0, beg - 100, beg - 90, 0, before});
        recs.push_back({0, beg, beg, 0, at});
        // Starts in the same window as the record without span and must not take over its linear
        // entry.
        recs.push_back({0, beg + 3, beg + 13, 0, after});
        t.add(recs);
        t.finish(400 << 16);
        const auto& lin = t.index.linear[0];
        ASSERT_GT(lin.size(), size_t(w)) << beg;
        // The window opened by the record: its entry; otherwise the record
        // before it, which lies in the same window.
        EXPECT_EQ(lin[w], (beg >= 100 && (beg - 100) >> 14 == w) ? before : at) << beg;
        // For begin 131072 this is bin 4681 + 8 = 4689.
        EXPECT_EQ(t.index.bins[0].count(uint32_t(baiBin(beg, beg + 1))), 1u) << beg;
    }
}

TEST(BamIndexBuilder, ChunksMeetingInOneBlockAreJoinedAtFinish) {
    IndexUnderTest t(1);
    // Runs of bin 4682 and 585 alternate; the two runs of 4682 meet inside
    // BGZF block 150 and become one chunk, those of 585 do not.
    t.add({{0, 100, 200, 0, 100 << 16},
           {0, 16384, 16400, 0, (150 << 16) | 10},
           {0, 16390, 40000, 0, (150 << 16) | 20},
           {0, 16395, 16400, 0, (150 << 16) | 30},
           {0, 16396, 40000, 0, 200 << 16}});
    t.finish(300 << 16);
    const auto& bins = t.index.bins[0];
    ASSERT_EQ(bins.at(4682).size(), 1u);
    // The first run ends at position 20 of block 150 and the second starts at position 30 of it.
    // The joined chunk therefore also spans the record at 20, which belongs to bin 585.
    EXPECT_EQ(bins.at(4682)[0], (BamChunk{(150 << 16) | 10, 200 << 16}));
    ASSERT_EQ(bins.at(585).size(), 2u);
    // The runs of 585 end in block 150 and start in block 200, so they stay apart.
    EXPECT_EQ(bins.at(585)[1], (BamChunk{200 << 16, 300 << 16}));
}

TEST(BamIndexBuilder, PartsMergeWithShiftedOffsetsAndJoinRuns) {
    // Part 1 and part 2 of reference 0 both end/start in bin 4681; part 3 is
    // reference 1; part 4 holds reads without coordinates.
    BamIndexHelper p1(0, 0), p2(0, 0), p3(1, 0), p4(-1, -16384);
    p1.bi_add(0, 100, 200, 0, 0, nullptr);
    p1.bi_add(0, 300, 400, 0, 50, nullptr);
    p1.finish(2 << 16, true);
    p2.bi_add(0, 500, 600, 4, 0, nullptr);
    p2.bi_add(0, 20000, 20100, 0, 1 << 16, nullptr);
    p2.finish(3 << 16, true);
    p3.bi_add(1, 40000, 40100, 0, 0, nullptr);
    p3.finish(1 << 16, true);
    // A read without coordinates gives -1 as the return value.
    EXPECT_EQ(p4.bi_add(-1, uint32_t(-1), 0, 4, 0, nullptr), -1);
    p4.bi_add(-1, uint32_t(-1), 0, 4, 30, nullptr);
    p4.finish(1 << 16, true);

    IndexUnderTest t(2, 10 << 16);
    // Each start is the one before plus the length the previous part was finished with: 10 + 2 =
    // 12, 12 + 3 = 15, 15 + 1 = 16, and 17 for the final end. Parts have to be merged in this
    // order.
    t.builder->merge_one(&p1, 0, 10ull << 16);
    t.builder->merge_one(&p2, 0, 12ull << 16);
    t.builder->merge_one(&p3, 1, 15ull << 16);
    t.builder->merge_one(&p4, -1, 16ull << 16);
    t.finish(17ull << 16);

    const auto& ref0 = t.index.bins[0];
    // The run of bin 4681 continues across the join: one chunk.
    ASSERT_EQ(ref0.at(4681).size(), 1u);
    // Part 1 supplies blocks 10 to 12. The first record of part 2 runs from its offset 0 to 1 <<
    // 16, which becomes 12 to 13.
    EXPECT_EQ(ref0.at(4681)[0], (BamChunk{10ull << 16, 13ull << 16}));
    EXPECT_EQ(ref0.at(4682)[0], (BamChunk{13ull << 16, 15ull << 16}));
    EXPECT_EQ(ref0.at(BamIndex::kPseudoBin)[0], (BamChunk{10ull << 16, 15ull << 16}));
    // Counts add up over the parts: two mapped reads from part 1, one mapped and one unmapped from
    // part 2.
    EXPECT_EQ(ref0.at(BamIndex::kPseudoBin)[1], (BamChunk{3, 1}));
    EXPECT_EQ(t.index.linear[0][0], 10ull << 16);
    // Position 20000 is in window 1, and its offset 1 << 16 moves by 12 << 16 to 13 << 16.
    EXPECT_EQ(t.index.linear[0][1], 13ull << 16);
    // The last reference's span ends where the reads without coordinates start.
    EXPECT_EQ(t.index.bins[1].at(BamIndex::kPseudoBin)[0], (BamChunk{15ull << 16, 16ull << 16}));
    EXPECT_EQ(t.index.linear[1][2], 15ull << 16);
    EXPECT_EQ(t.index.n_no_coor, 2u);
}

TEST(BamIndexBuilder, MergesOutOfOrderAreRefused) {
    BamIndexHelper late(0, 0), early(0, 0), other(1, 0);
    late.bi_add(0, 900, 1000, 0, 0, nullptr);
    early.bi_add(0, 100, 200, 0, 0, nullptr);
    other.bi_add(1, 100, 200, 0, 0, nullptr);
    // Parts are finished before they are merged, just as in the test above.
    for (auto* p : {&late, &early, &other}) p->finish(1 << 16, true);

    // The order is checked across the join, between the record of the first part and that of the
    // second. No single read is to blame, so the message says "Reads" and gives no name.
    struct Case {
        BamIndexHelper* first;
        BamIndexHelper* second;
        const char* message;
    } cases[] = {
        {&late, &early, "Reads are not sorted: 900 > 100 on refID 0\n"},
        {&other, &late, "Reads are not sorted: refID 1 > refID 0\n"},
        {&early, &late, ""},
    };
    for (const Case& c : cases) {
        // A new target for each case, so a refused merge cannot influence the next. The parts
        // themselves are reused, so merging must not change what the order check reads from them.
        IndexUnderTest t(2);
        std::string message;
        t.builder->merge_one(c.first, c.first->firstTid, 0);
        try {
            t.builder->merge_one(c.second, c.second->firstTid, 1 << 16);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
}

// --- BamIndex::build over whole files, against samtools ------------------

namespace {

// Writes the records in the order given and converts them with samtools view, which does not sort,
// so an unsorted body reaches build as it is. A failed conversion returns its own text, as ""
// would look like a successful build.
std::string buildError(const std::string& dir, const std::string& name, const std::string& body) {
    std::string sam = dir + "/" + name + ".sam", bam = dir + "/" + name + ".bam";
    iotest::writeFile(sam, "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n" + body);
    if (iotest::run("samtools view -b -o '" + bam + "' '" + sam + "'") != 0) return "samtools failed";
    BamIndex index(bam + ".bai", 0);
    try {
        index.build(bam);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(BamIndexBuild, AnswersRegionsLikeAnIndexFromSamtools) {
    std::string dir = scratchDir("bamindex_build");
    for (const std::string& bam : writerSampleBams(dir)) {
        std::string ours = dir + "/ours.bai";
        BamIndex index(ours, 0);
        ASSERT_EQ(index.build(bam), 0);
        // The comparison below works on a file, so the index built in memory has to be written
        // first.
        index.save(ours);
        EXPECT_EQ(compareWithSamtoolsIndex(bam, ours), "") << bam;

        // The counts samtools reports from its own index.
        uint64_t mapped = 0, unmapped = 0, noCoor = 0;
        std::istringstream stats(idxstats(bam));
        std::string name;
        uint64_t len, m, u;
        while (stats >> name >> len >> m >> u) {
            if (name == "*")
                noCoor = u;
            else
                mapped += m, unmapped += u;
        }
        EXPECT_EQ(index.n_no_coor, noCoor) << bam;
        EXPECT_EQ(index.readCount(), mapped + unmapped + noCoor) << bam;
    }
}

TEST(BamIndexBuild, RefusesUnsortedFiles) {
    std::string dir = scratchDir("bamindex_build_unsorted");
    // SAM positions are 1-based and the builder's are 0-based, so POS 501 shows up as 500 in the
    // messages. Likewise chr1 is refID 0 and chr2 is refID 1.
    const char* rec = "\t0\tchr%d\t%d\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
    auto line = [&](const char* name, int chr, int pos) {
        char buf[200];
        snprintf(buf, sizeof buf, rec, chr, pos);
        return std::string(name) + buf;
    };
    std::string unplaced = "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n";
    EXPECT_EQ(buildError(dir, "pos", line("r1", 1, 501) + line("r2", 1, 401)),
              "Read r2 is not sorted: 500 > 400 on refID 0\n");
    EXPECT_EQ(buildError(dir, "ref", line("r1", 2, 501) + line("r2", 1, 401)),
              "Read r2 is not sorted: refID 1 > refID 0\n");
    std::string path = dir + "/nocoor.bam";
    // The builder alone accepts a placed read after one without coordinates, as tested above;
    // build refuses such a file. The two spaces before "precedes" belong to the expected text.
    EXPECT_EQ(buildError(dir, "nocoor", line("r1", 1, 501) + unplaced + line("r2", 2, 401)),
              "BAM file " + path +
                  " is not sorted: reads without coordinates  precedes reads with coordinates.");
    // The same three records pass once the read without coordinates comes last.
    EXPECT_EQ(buildError(dir, "sorted", line("r1", 1, 501) + line("r2", 2, 401) + unplaced), "");
}
