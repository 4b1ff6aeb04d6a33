// Reference blocks: the "#FGQB" line text, reading it back (valid,
// foreign and malformed lines) and the block record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/gqblock.h"
#include "readdata/iohandle.h"
#include "readdata/variant.h"
#include "vcftestutil.h"

namespace {

// The end follows from the bases: start 999 and five bases give the 0-based, half-open range [999,
// 1004). dp and gq are not checked against it, so a caller must pass one value per base.
GQBlock makeBlock(uint32_t start, int32_t lo, int32_t hi, const std::string& bases, std::vector<int32_t> dp,
                  std::vector<int32_t> gq, std::vector<int32_t> minPL) {
    GQBlock b;
    b.lo = lo;
    b.hi = hi;
    b.start = start;
    b.end = start + uint32_t(bases.size());
    b.bases.assign(bases);
    b.dp.assign(dp);
    b.gq.assign(gq);
    b.minPL = std::move(minPL);
    return b;
}

// The largest gq, 28, lies below the PL of 30, which lets BlockRecord tell which of the two the
// record's GQ comes from.
GQBlock example() {
    return makeBlock(999, 20, 30, "AAACG", {10, 10, 10, 12, 12}, {25, 25, 28, 28, 28}, {0, 30, 450});
}

std::string blockLine(const GQBlock& b, const char* contig, const std::string& path) {
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    EXPECT_TRUE(b.write(out.get(), contig));
    out.reset();
    return vcftest::readFile(path);
}

TEST(GQBlockTest, WritesBlockLines) {
    vcftest::TempDir dir;
    GQBlock empty;
    empty.start = empty.end = 41;
    GQBlock hundred = makeBlock(0, 0, 10, std::string(100, 'T'), std::vector<int32_t>(100, 7),
                                std::vector<int32_t>(100, 7), {0, 7, 14});
    // The number after a base counts further repeats, the one after x the whole run: 100 T's are
    // T99 while 100 sevens are 7x100. A run of one carries no number. The block without positions
    // still has a place, 41 written as 42, and keeps the tabs of its empty fields.
    struct Case {
        GQBlock block;
        const char* text;
    } cases[] = {
        {example(), "#FGQB\t5\t20\t30\tchr2\t1000\tA2CG\t10x3+12x2\t25x2+28x3\t0,30,450\n"},
        {empty, "#FGQB\t0\t-1\t-1\tchr2\t42\t\t\t\t\n"},
        {makeBlock(9, 0, 10, "g", {3}, {4}, {0, 4}), "#FGQB\t1\t0\t10\tchr2\t10\tg\t3\t4\t0,4\n"},
        {hundred, "#FGQB\t100\t0\t10\tchr2\t1\tT99\t7x100\t7x100\t0,7,14\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, blockLine(c.block, "chr2", dir.file("b.txt")));

    // Both list forms on their own.
    std::unique_ptr<IOHandle> out(openIOHandle(dir.file("l.txt").c_str(), "w"));
    // The empty list leaves just its tab, so the text starts with one; -1, 5, 5 then gives -1+5x2
    // and a second tab. The plus sign only separates runs.
    writeRunLengthList(out.get(), {});
    writeRunLengthList(out.get(), {-1, 5, 5});
    out.reset();
    EXPECT_EQ("\t-1+5x2\t", vcftest::readFile(dir.file("l.txt")));
}

TEST(GQBlockTest, ReadsBackWhatItWrites) {
    vcftest::TempDir dir;
    GQBlock empty;
    empty.start = empty.end = 41;
    GQBlock blocks[] = {example(), empty, makeBlock(9, 0, 10, "g", {3}, {4}, {}),
                        makeBlock(0, 99, 2147483647, std::string(100, 'T'), std::vector<int32_t>(100, 7),
                                  std::vector<int32_t>(100, 99), {0, 120, 240})};
    for (const std::string& path : {dir.file("r.txt"), dir.file("r.txt.gz")}) {
        std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
        for (const GQBlock& b : blocks) ASSERT_TRUE(b.write(out.get(), "chrX"));
        out.reset();
        std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
        for (const GQBlock& b : blocks) {
            GQBlock got;
            got.lo = 3;  // every field is overwritten
            got.minPL = {1};
            char contig[16];
            ASSERT_TRUE(got.read(in.get(), contig, sizeof contig));
            EXPECT_STREQ("chrX", contig);
            EXPECT_EQ(b.lo, got.lo);
            EXPECT_EQ(b.hi, got.hi);
            EXPECT_EQ(b.start, got.start);
            EXPECT_EQ(b.end, got.end);
            EXPECT_EQ(b.bases.values(), got.bases.values());
            EXPECT_EQ(b.dp.values(), got.dp.values());
            EXPECT_EQ(b.gq.values(), got.gq.values());
            EXPECT_EQ(b.minPL, got.minPL);
        }
    }
}

TEST(GQBlockTest, OtherLinesAreLeftWhereTheyStand) {
    vcftest::TempDir dir;
    for (const char* line : {"##fileformat=VCFv4.2\n", "chr1\t100\t.\tA\tG\t.\t.\t.\n", "#FGQ\tB\n", ""}) {
        vcftest::writeFile(dir.file("o.txt"), line);
        std::unique_ptr<IOHandle> in(openIOHandle(dir.file("o.txt").c_str(), "r"));
        GQBlock b = example();
        char contig[16] = "x";
        // True here means that there was no malformed block line, not that a block was found. The
        // name tells this apart from a zero-length block: it is empty here, whereas a zero-length
        // block line still returns its contig.
        EXPECT_TRUE(b.read(in.get(), contig, sizeof contig)) << line;
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(-1, b.lo);
        EXPECT_TRUE(b.gq.empty() && b.dp.empty() && b.bases.empty() && b.minPL.empty());
        EXPECT_STREQ("", contig);
        // The offset is still 0, so whatever was read to recognise the prefix has been given back
        // and the caller can parse the line itself. The #FGQ line matches for four characters
        // before it differs.
        EXPECT_EQ(0, in->seek(0, SEEK_CUR)) << line;
    }
}

TEST(GQBlockTest, RefusesMalformedBlockLines) {
    vcftest::TempDir dir;
    // Each list must add up to the length in the second field: 10x3+12 covers 4 of 5 positions,
    // 10x3+12x3 covers 6, and A3CG is 6 bases. In the last three lines the range fails: start 1
    // plus 2147483647 ends at 2^31, 2147483599 plus 100 ends above 2^31 - 1, and position 0 would
    // put the start at -1.
    const char* lines[] = {
        "#FGQB\t5\t20\t30\tchr2\t1000\tA2CG\t10x3+12\t25x2+28x3\t0,30,450\n",    // dp one short
        "#FGQB\t5\t20\t30\tchr2\t1000\tA2CG\t10x3+12x3\t25x2+28x3\t0,30,450\n",  // dp one over
        "#FGQB\t5\t20\t30\tchr2\t1000\tA2CG\t10x3+12x2;25x2+28x3\t0,30,450\n",   // no tab after dp
        "#FGQB\t5\t20\t30\tchr2\t1000\tA2CG\t10x0+12x5\t25x2+28x3\t0,30,450\n",  // count below 1
        "#FGQB\t5\t20\t30\tchr2\t1000\tA3CG\t10x3+12x2\t25x2+28x3\t0,30,450\n",  // bases past the length
        "#FGQB\t5\t20\t30\tchr2\t1000\tA2C\t10x3+12x2\t25x2+28x3\t0,30,450\n",   // bases short
        "#FGQB\t5\t20\t30\tchr2\t1000\tA2CG\t10x3+12x2\t25x2+28x3\t0,30;450\n",  // minPL separator
        "#FGQB\t5\t20\t30\tchr2\t1000\tA2CG\t10x3+12x2\t25x2+28x3\t0,30,450",    // line cut
        "#FGQB\t5\t20x\t30\tchr2\t1000\tA2CG\t10x3+12x2\t25x2+28x3\t0,30,450\n", // lo not a number
        "#FGQB\t-5\t20\t30\tchr2\t1000\t\t\t\t\n",                               // negative length
        "#FGQB\t5\t20\t30\tchr2",                                                // no tab after the contig
        "#FGQB\t5\t20\t30\tchr1234567890123\t1000\tA2CG\t10x3+12x2\t25x2+28x3\t0\n",  // contig too long
        // Blocks past the largest contig end, or before its start.
        "#FGQB\t2147483647\t0\t1\tc\t2\tN2147483646\t0x2147483647\t0x2147483647\t0,0,0\n",
        "#FGQB\t100\t0\t1\tc\t2147483600\tN99\t0x100\t0x100\t0,0,0\n",
        "#FGQB\t3\t0\t1\tc\t0\tN2\t0x3\t0x3\t0,0,0\n",
    };
    for (const char* line : lines) {
        vcftest::writeFile(dir.file("m.txt"), line);
        std::unique_ptr<IOHandle> in(openIOHandle(dir.file("m.txt").c_str(), "r"));
        GQBlock b;
        char contig[16];
        EXPECT_FALSE(b.read(in.get(), contig, sizeof contig)) << line;
    }
    // A name of size - 2 bytes still fits.
    vcftest::writeFile(dir.file("m.txt"), "#FGQB\t0\t-1\t-1\tchr45678901234\t7\t\t\t\t\n");
    std::unique_ptr<IOHandle> in(openIOHandle(dir.file("m.txt").c_str(), "r"));
    GQBlock b;
    char contig[16];
    EXPECT_TRUE(b.read(in.get(), contig, sizeof contig));
    EXPECT_STREQ("chr45678901234", contig);
}

// A block may span a whole contig of up to 2^31 - 1 positions; its lists
// hold runs, so a long block of one depth, one GQ and one base is cheap to
// read back.
TEST(GQBlockTest, ReadsBlocksAsLongAsAContig) {
    vcftest::TempDir dir;
    // The second and third blocks end exactly at the limit, 2147483647. In the second, A, N and
    // 2147483645 more N's make up that many bases, and its depths add up as 1 + 2147483645 + 1.
    struct Case {
        const char* line;
        uint32_t start, end;
        int32_t firstDp, lastDp;
        char firstBase;
    } cases[] = {
        {"#FGQB\t600000000\t0\t1\tc\t1\tN599999999\t0x600000000\t0x600000000\t0,0,0\n", 0, 600000000, 0, 0, 'N'},
        {"#FGQB\t2147483647\t0\t1\tc\t1\tAN2147483645\t3+0x2147483645+5\t0x2147483647\t0,0,0\n", 0, 2147483647,
         3, 5, 'A'},
        {"#FGQB\t1000\t0\t1\tc\t2147482648\tC999\t7x1000\t0x1000\t0,0,0\n", 2147482647, 2147483647, 7, 7, 'C'},
    };
    for (const Case& c : cases) {
        vcftest::writeFile(dir.file("l.txt"), c.line);
        std::unique_ptr<IOHandle> in(openIOHandle(dir.file("l.txt").c_str(), "r"));
        GQBlock b;
        char contig[16];
        ASSERT_TRUE(b.read(in.get(), contig, sizeof contig)) << c.line;
        EXPECT_EQ(c.start, b.start) << c.line;
        EXPECT_EQ(c.end, b.end) << c.line;
        EXPECT_EQ(size_t(c.end - c.start), b.dp.size()) << c.line;
        EXPECT_EQ(size_t(c.end - c.start), b.gq.size()) << c.line;
        EXPECT_EQ(size_t(c.end - c.start), b.bases.size()) << c.line;
        EXPECT_EQ(c.firstDp, b.dp.runs().front().value) << c.line;
        EXPECT_EQ(c.lastDp, b.dp.runs().back().value) << c.line;
        EXPECT_EQ(c.firstBase, b.bases.front()) << c.line;
        // Written again, the line is the same.
        std::unique_ptr<IOHandle> out(openIOHandle(dir.file("w.txt").c_str(), "w"));
        ASSERT_TRUE(b.write(out.get(), contig));
        out.reset();
        EXPECT_EQ(c.line, vcftest::readFile(dir.file("w.txt"))) << c.line;
    }
}

TEST(GQBlockTest, ReadsSignedNumbersWithALookAhead) {
    vcftest::TempDir dir;
    vcftest::writeFile(dir.file("n.txt"), "-12,+7x");
    std::unique_ptr<IOHandle> in(openIOHandle(dir.file("n.txt").c_str(), "r"));
    // look returns the character that ended the number, already taken from the handle: after -12
    // the comma is gone and the next call starts at +7. It is set back to 0 before each call.
    int look = 0;
    EXPECT_EQ(-12, readIntField(in.get(), &look));
    EXPECT_EQ(',', look);
    look = 0;
    EXPECT_EQ(7, readIntField(in.get(), &look));
    EXPECT_EQ('x', look);
    look = 0;
    // At the end of input the value is 0, the same as for a real 0, so only look being -1 tells
    // the caller that nothing was read.
    EXPECT_EQ(0, readIntField(in.get(), &look));
    EXPECT_EQ(-1, look);
}

TEST(GQBlockTest, BlockRecord) {
    vcftest::TempDir dir;
    GQBlock b = example();
    std::unique_ptr<VariantContext> record(VariantContext::fromGQBlock(b, "chr2", "S1"));
    std::string text;
    record->toText(text, {"S1"});
    // Start 999 is written as 1000, while END equals the half-open end 1004, since the last
    // 1-based position has that number. GQ 30 comes from the PLs, not from the gq list.
    EXPECT_EQ("chr2\t1000\t.\tA\t<NON_REF>\t.\t.\tEND=1004\tGT:DP:GQ:MIN_DP:PL\t0/0:10:30:10:0,30,450\n", text);
    EXPECT_EQ(999, record->pos);
    EXPECT_EQ(1004, record->end);

    // Depths sorted in place: MIN_DP the first, DP the upper median.
    GQBlock d = makeBlock(0, 0, 10, "ACGT", {30, 10, 20, 40}, {5, 3, 9, 1}, {0, 5, 9});
    // fromGQBlock reorders the caller's block: both lists lose their link to positions, so a block
    // line has to be written before this call. Of 10, 20, 30, 40 the element at index 4 / 2 is the
    // DP, 30.
    record.reset(VariantContext::fromGQBlock(d, "c", "S"));
    EXPECT_EQ("10", record->getFormat("S", "MIN_DP")[0]);
    EXPECT_EQ("30", record->getFormat("S", "DP")[0]);
    EXPECT_EQ((std::vector<int32_t>{10, 20, 30, 40}), d.dp.values());
    EXPECT_EQ((std::vector<int32_t>{1, 3, 5, 9}), d.gq.values());

    // The number of PLs sets the ploidy: two give 0, three 0/0, four 0/0/0, none an empty GT. GQ
    // is the gap between the two lowest, 40 - 5 = 35, and stops at 99 where the gap is 150.
    struct Case {
        std::vector<int32_t> minPL;
        const char* gt;
        const char* gq;
    } cases[] = {{{0, 0, 10}, "0/0", "0"}, {{0, 150, 300}, "0/0", "99"}, {{5, 40}, "0", "35"}, {{}, "", "0"},
                 {{0, 9, 18, 27}, "0/0/0", "9"}};
    // One record refilled block after block writes what a new one does.
    VariantContext reused;
    for (const Case& c : cases) {
        GQBlock g = makeBlock(0, 0, 10, "A", {1}, {1}, c.minPL);
        record.reset(VariantContext::fromGQBlock(g, "c", "S"));
        EXPECT_EQ(c.gt, record->getFormat("S", "GT")[0]);
        EXPECT_EQ(c.gq, record->getFormat("S", "GQ")[0]);
        EXPECT_EQ(c.minPL.size(), record->getFormat("S", "PL").size());
        // The second call gets the same input although the first one sorts the lists, because g
        // has one position. reused goes from three PLs to two, none and then four, so a value left
        // over from an earlier block would show in the text.
        VariantContext::fromGQBlock(g, "c", "S", reused);
        std::string fresh, again;
        record->toText(fresh, {"S"});
        reused.toText(again, {"S"});
        EXPECT_EQ(fresh, again);
    }
}

}  // namespace
