// SV VCF writers, the svtype list and the depth files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "svfixture.h"

using namespace sv;
using namespace svtest;

namespace {

// A path that cannot be opened gives an empty string instead of an error, so a missing file shows
// up as a failed comparison in the caller.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text must end in a newline and hold at least back lines. end starts on that final newline
// and moves to the one before it for each extra step, so back = 1 gives the last line and back = 2
// the one above. The newline itself is left out of the result.
std::string lastLine(const std::string& text, int back = 1) {
    size_t end = text.size() - 1;
    for (int i = 0; i < back - 1; ++i)
        end = text.rfind('\n', end - 1);
    // For the first line of the text rfind finds nothing and returns npos; npos + 1 wraps to 0, so
    // the substring still starts at the right place.
    size_t begin = text.rfind('\n', end - 1);
    return text.substr(begin + 1, end - begin - 1);
}

}  // namespace

TEST(SvVcf, HeaderAndSampleColumns) {
    TempDir d;
    SvVcfFile out;
    ASSERT_TRUE(out.open(d.path() + "/t.vcf"));
    out.writeHeader("TUM", "NOR");
    EXPECT_TRUE(out.hasNormalColumn);
    // The file is read back only after close, when buffered output has reached it.
    ASSERT_TRUE(out.close());
    std::string text = slurp(d.path() + "/t.vcf");
    EXPECT_EQ(text.substr(0, 21), "##fileformat=VCFv4.1\n");
    EXPECT_EQ(lastLine(text), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUM\tNOR");
    EXPECT_NE(text.find("##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"),
              std::string::npos);
    SvVcfFile one;
    ASSERT_TRUE(one.open(d.path() + "/u.vcf"));
    // An empty normal name leaves out the normal column, just as the null pointer does in the
    // Records test.
    one.writeHeader("TUM", "");
    EXPECT_FALSE(one.hasNormalColumn);
}

// Each pass writes eight records: one imprecise, two lines for each BND call and three INS. They
// are checked by counting back from the end of the file, so the length of the header does not
// matter.
TEST(SvVcf, Records) {
    TempDir d;
    std::string path = d.path() + "/r.vcf";
    for (bool normal : {false, true}) {
        SvVcfFile out;
        ASSERT_TRUE(out.open(path));
        out.writeHeader("TUM", normal ? "NOR" : nullptr);
        unsigned svCounter = 0;
        int ctg = 0;
        // The positions are passed high to low, yet the record starts at the lower one: POS=1000,
        // END=2001 and SVLEN = 2001 - 1000 = 1001.
        WriteImpreciseSVRecord(out, "DEL", "chr1", 2000, 1000, svCounter, 'A');
        EXPECT_EQ(svCounter, 1u);
        // The score is rounded before it is compared with the threshold 30: 29.4 becomes 29 and is
        // filtered as q30, while 29.5 in the next call becomes 30 and passes.
        WriteBNDRecord(out, true, true, "", "", "chr1", 29.4, 30, "chr2", 1000, 5000, 'A', 'G', 4, 30, 5, 3);
        WriteBNDRecord(out, false, false, "TT", "AA", "chr1", 29.5, 30, "chr2", 1000, 5000, 'A', 'G', 4, 30, 5, 3);
        // ctg is taken by reference and goes up by one per record, which keeps the <ctgN> alleles
        // distinct within a file.
        for (int i = 0; i < 3; ++i)
            WriteINSRecord(out, 'C', "chr3", 700 + i, 'T', 6, 40, 30, 20, 5, 30, ctg);
        EXPECT_EQ(ctg, 3);
        EXPECT_EQ(svCounter, 1u);  // only imprecise records count
        ASSERT_TRUE(out.close());
        std::string text = slurp(path);
        std::string n = normal ? "\t./.:.,." : "";
        EXPECT_EQ(lastLine(text, 8), "chr1\t1000\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;"
                                     "SVLEN=1001;SOMATIC;CIEND=-100,100;END=2001\tGT\t./." +
                                         std::string(normal ? "\t./." : ""));
        // In the AD field 26,4 comes from 30 - 4 and 4. The second breakend has 3 and 5, and 3 - 5
        // is held at 0, giving 0,5.
        EXPECT_EQ(lastLine(text, 7), "chr1\t1000\t.\tA\t]chr2:5000]A\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:26,4" + n);
        EXPECT_EQ(lastLine(text, 6), "chr2\t5000\t.\tG\tG[chr1:1000[\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5" + n);
        // With both flags false the brackets change sides, and each breakend carries its own
        // inserted bases next to its reference base: TT after A here, AA before G in the mate
        // line.
        EXPECT_EQ(lastLine(text, 5), "chr1\t1000\t.\tA\tATT[chr2:5000[\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:26,4" + n);
        EXPECT_EQ(lastLine(text, 4), "chr2\t5000\t.\tG\t]chr1:1000]AAG\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5" + n);
        // The second AD number is 6 + 5 = 11, and the first is the rest of 20 + 30, which is 39.
        EXPECT_EQ(lastLine(text, 3), "chr3\t700\t.\tT\tC<ctg0>\t40\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:39,11" + n);
        EXPECT_EQ(lastLine(text, 2).substr(0, 20), "chr3\t701\t.\tT\tC<ctg1>");
        EXPECT_EQ(lastLine(text, 1).substr(0, 20), "chr3\t702\t.\tT\tC<ctg2>");
    }
}

TEST(SvVcf, WriteErrorsAreReported) {
    SvVcfFile out;
    // /dev/full opens normally but fails writes with a no-space error. Buffering can delay that
    // error, so far more is written than a usual buffer holds, and the failure must still be known
    // at and after close.
    ASSERT_TRUE(out.open("/dev/full"));
    out.writeHeader("TUM", nullptr);
    int ctg = 0;
    for (int i = 0; i < 2000; ++i)
        WriteINSRecord(out, 'C', "chr3", 700, 'T', 6, 40, 30, 20, 5, 30, ctg);
    EXPECT_FALSE(out.close());
    EXPECT_TRUE(out.failed());
    SvVcfFile none;
    EXPECT_FALSE(none.open("/nonexistent-dir/x.vcf"));
}

// DEL, INV, DUP and FUS are bits 1, 2, 4 and 8, and case is ignored. Removals win wherever they
// stand, so "-FUS,ALL" equals "ALL,-FUS". An unknown name costs one error line, and the names
// around it still count.
TEST(SvVcf, TypeList) {
    struct Case {
        const char* text;
        unsigned want;
        int errors;
    } cases[] = {
        {"DEL,INV", 3, 0},          {"ALL,-FUS", ~8u, 0}, {"-FUS,ALL", ~8u, 0}, {"DEL,-INV", 1, 0},
        {"del", 1, 0},              {"bogus", 0, 1},      {"ALL", SV_ALL, 0},   {"fus,Dup", 12, 0},
        {"ALL,-DEL,-dup", ~5u, 0},  {"DEL,what,INV", 3, 1},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParseSVTypeList(c.text), c.want) << c.text;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(int(std::count(err.begin(), err.end(), '\n')), c.errors) << c.text;
    }
    testing::internal::CaptureStderr();
    ParseSVTypeList("bogus");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: unrecognized SV Type: BOGUS\n");
}

TEST(SvVcf, DepthFiles) {
    TempDir d;
    std::string prefix = d.path() + "/tum";
    {
        // Depths are stored as 4-byte little-endian values with no header, starting at position 1,
        // so position p lies at byte 4 * (p - 1).
        std::ofstream f(prefix + "_chr1.bpu", std::ios::binary);
        for (uint32_t p = 1; p <= 15; ++p) {  // position p holds 100 * p
            uint32_t v = 100 * p;
            unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            f.write(reinterpret_cast<char*>(b), 4);
        }
    }
    std::vector<DepthCache> caches(2);
    std::vector<std::string> prefixes = {d.path() + "/missing", prefix};
    // The bounds may come in either order, and "=" stands for the same chromosome. The sum is
    // divided by the full width, 20 - 10 = 10, so 6000 / 10 gives 600.
    auto m = MeanDepths(caches, prefixes, 20, 10, "chr1", "=");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], 0.0f);
    EXPECT_FLOAT_EQ(m[1], (1000 + 1100 + 1200 + 1300 + 1400) / 10.0f);  // positions 10..14
    EXPECT_FLOAT_EQ(MeanDepths(caches, prefixes, 0, 2, "chr1", "chr1")[1], 100 / 2.0f);  // position 0 counts nothing
    EXPECT_EQ(MeanDepths(caches, prefixes, 15, 30, "chr1", "chr1")[1], 0.0f);  // past the stored values
    EXPECT_EQ(MeanDepths(caches, prefixes, 5, 5, "chr1", "chr1")[1], 0.0f);
    auto other = MeanDepths(caches, prefixes, 1, 5, "chr1", "chr2");
    // Two different chromosomes have no span between them, so each prefix gets -1. DepthRatio
    // turns such a pair into a neutral 1.0, but answers -1.0 when given a single value.
    EXPECT_EQ(other, std::vector<float>({-1.0f, -1.0f}));
    EXPECT_EQ(DepthRatio(other), 1.0);
    EXPECT_EQ(DepthRatio({2.0f}), -1.0);
    // The divisor stays 60 although the window around position 10 reaches below position 1: 100 *
    // 105 / 60 = 175.
    EXPECT_FLOAT_EQ(MeanDepthsAround(caches, prefixes, 10, "chr1")[1], (100 * (14 * 15 / 2)) / 60.0f);
    EXPECT_EQ(caches[1].files.size(), 1u);  // opened once
    EXPECT_EQ(caches[0].files.size(), 1u);  // absence cached too
}
