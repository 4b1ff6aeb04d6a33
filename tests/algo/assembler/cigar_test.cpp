/*
 * Checks CIGAR building, projection, trimming, left alignment and printing, mostly through tables
 * of short cases. Inputs are written as text, turned into Cigar objects by parseCigar, passed
 * through the operation and turned back into text by str for comparison. Expected values follow
 * from which operators use up read bases, reference bases or both. Error cases check the exact
 * exception text and, for trimming, that the input is left as it was.
 */
#include "algo/assembler/cigar.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "asmtestutil.h"
#include "readdata/bamrecord.h"

TEST(Cigar, AppendMergesEqualOperators) {
    Cigar c = parseCigar("5M");
    c.add(3, CigarOperator::M);
    EXPECT_EQ(str(c), "8M");
    c.add(3, CigarOperator::I);
    EXPECT_EQ(str(c), "8M3I");
    EXPECT_EQ(c.getReadLength(), 11);
    EXPECT_EQ(c.getReferenceLength(), 8);
    EXPECT_EQ(parseCigar("2S3M1I2D4N1P2=3X5H").getReferenceLength(), 3 + 2 + 4 + 2 + 3);
    EXPECT_EQ(parseCigar("2S3M1I2D4N1P2=3X5H").getReadLength(), 2 + 3 + 1 + 2 + 3);
    EXPECT_EQ(CigarUtils::cigarString(Cigar()), "");
    // The operator letters are the BAM ones.
    for (int code = 0; code < 9; ++code)
        EXPECT_EQ(CigarOperator::fromCode(code)->letter, kCigarOpLetters[code]);
    EXPECT_EQ(CigarOperator::fromCode(9), nullptr);
}

// readStart is the position on the haplotype, and the returned start is on the reference. In the
// first case the read covers haplotype bases 3 to 12: two before the insertion, the two inserted
// ones and six after it, hence 2M2I6M. In "4M" from 3 the read begins just behind the deletion, so
// its start moves from 3 to 3 + 5 = 8.
TEST(Cigar, CombineProjectsTheReadThroughItsHaplotype) {
    struct Case {
        const char* readToHap;
        const char* hapToRef;
        int readStart;
        const char* cigar;
        int start;
    } cases[] = {
        {"10M", "5M2I8M", 3, "2M2I6M", 3},
        {"4M", "3M5D4M", 1, "2M5D2M", 1},
        {"4M", "3M5D4M", 3, "4M", 8},
        {"2D4M", "10M", 0, "4M", 2},         // a leading deletion moves the start
        {"3M2D3M", "10M", 2, "3M2D3M", 2},
        {"2M3I2M", "4M2D4M", 1, "2M3I1M2D1M", 1},
        {"4M", "2S8M", 0, "2I2M", 0},        // starts inside a haplotype clip
        {"2M1D2M", "2M2I6M", 1, "1M1I2M", 1},  // the read's D over the insertion
        {"3M", "5M", 7, "3M", 7},            // beyond the haplotype
        {"3M", "5M3D", 7, "3M", 10},         // extrapolated with the deletion
        {"", "5M", 2, "", 2},
        {"3M2I", "5M", 2, "3M2I", 2},        // only insertions after the haplotype's end
    };
    for (const Case& c : cases) {
        Cigar out;
        int start = CigarUtils::combine(parseCigar(c.readToHap), parseCigar(c.hapToRef), out, c.readStart);
        EXPECT_EQ(str(out), c.cigar) << c.readToHap << " through " << c.hapToRef << " at " << c.readStart;
        EXPECT_EQ(start, c.start) << c.readToHap << " through " << c.hapToRef << " at " << c.readStart;
    }
    Cigar out;
    try {
        CigarUtils::combine(parseCigar("10M"), parseCigar("5M"), out, 0);
        FAIL() << "a read past the haplotype's end";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "o1 == CigarOperator::I || o1 == CigarOperator::S");
    }
}

// start and end are zero-based read positions, both inclusive. For 5S10M5S with 3..16, bases 3 and
// 4 are clipped, 5 to 14 match and 15 and 16 are clipped, giving 2S10M2S. A deletion uses no read
// base, so one that touches either edge of the window stays.
TEST(Cigar, TrimKeepsAWindowOfReadBases) {
    struct Case {
        const char* cigar;
        int start, end;
        const char* trimmed;
    } cases[] = {
        {"10M3I20M10M", 10, 32, "3I20M"},
        {"11M3D10M", 10, 10, "1M3D"},  // a D right past the window is kept
        {"10M3D11M", 10, 10, "3D1M"},
        {"10M", 0, 9, "10M"},
        {"10M", 3, 5, "3M"},
        {"5S10M5S", 0, 19, "5S10M5S"},
        {"5S10M5S", 3, 16, "2S10M2S"},
        {"5M0D5M", 0, 9, "10M"},         // an empty D does not split the run
        {"4=4X", 2, 5, "2=2X"},
        {"10M", 12, 20, ""},
    };
    for (const Case& c : cases) {
        Cigar x = parseCigar(c.cigar);
        trimCigar(x, c.start, c.end);
        EXPECT_EQ(str(x), c.trimmed) << c.cigar << " " << c.start << ".." << c.end;
    }
    for (const char* bad : {"5M2N5M", "5M1H", "5M1P5M"}) {
        Cigar x = parseCigar(bad);
        try {
            trimCigar(x, 0, 20);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported cigar operator in trimCigar");
        }
        // A failed trim must leave its argument unchanged, even when valid items came before the
        // unsupported one.
        EXPECT_EQ(str(x), bad);
    }
}

// An indel can shift left by at most the length of the M run directly before it, and only while
// the sequences allow it. In the first case either A of GCAAT can be the deleted one, so 3M1D1M
// becomes 2M1D2M. Matches passed over join the run behind, as when 1M2I3M turns into 2I4M.
TEST(Cigar, LeftAlignMovesAnIndelOnlyWithinItsMatchRun) {
    struct Case {
        const char* cigar;
        const char* ref;
        const char* read;
        const char* aligned;
    } cases[] = {
        {"3M1D1M", "GCAAT", "GCAT", "2M1D2M"},
        {"3M2I", "ATA", "ATATA", "2I3M"},          // moved by the whole run
        {"2M1X1M1D1M", "GCAAT", "GCAT", "2M1X1M1D1M"},  // after an X run: the run is 1M only
        {"1S2M1D1M", "CAAT", "GCAT", "1S2M1D1M"},     // the run is not the segment's start
        {"2=1D1M", "AAAT", "AAT", "2=1D1M"},         // after = stays
        {"2M1I1D2M", "AAAAA", "AAAAA", "1I2M1D2M"},  // the D follows an indel: stays
        {"1M2I3M", "AAAA", "AAAAAA", "2I4M"},
        {"4M2D2M", "ACACACGG", "ACACGG", "2D6M"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        Cigar out;
        leftAlignCigarSequentially(parseCigar(c.cigar), c.ref, int(strlen(c.ref)), c.read,
                                   int(strlen(c.read)), 0, 0, out);
        EXPECT_EQ(str(out), c.aligned) << c.cigar << " " << c.ref << " " << c.read;
    }
    // In place, from offsets into longer sequences.
    Cigar x = parseCigar("3M1D1M");
    // Input and output are the same object here, so the function must cope with that aliasing.
    // Offsets 2 and 1 skip TT and C, which leaves the sequences of the first table case.
    leftAlignCigarSequentially(x, "TTGCAAT", 7, "CGCAT", 5, 2, 1, x);
    EXPECT_EQ(str(x), "2M1D2M");
}

TEST(Cigar, PrintCigarWritesBamWords) {
    EXPECT_EQ(captured([](FILE* f) { printCigar(f, 0, nullptr); }), "*");
    // A BAM word holds the length above the low four bits and the operator code in them, so 5u <<
    // 4 | 0 is 5M. A count of zero prints a star, while a negative count prints nothing.
    uint32_t words[] = {5u << 4 | 0, 2u << 4 | 4, 3u << 4 | 7};
    EXPECT_EQ(captured([&](FILE* f) { printCigar(f, 3, words); }), "5M2S3=");
    EXPECT_EQ(captured([&](FILE* f) { printCigar(f, -1, words); }), "");
}
