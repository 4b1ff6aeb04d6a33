// Which read bases a depth-of-coverage window counts: a table of hand-made
// reads (built by htslib from SAM text) with the depths and base counts
// worked out by hand.
#include "algo/metrics/coveragewalk.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "algo/metrics/samreads.h"
#include "readdata/bamheader.h"

namespace {
// One expected locus. The count matters only when letter is set; with letter 0 the comparison is
// skipped and the 0 beside it in the table is filler.
struct Check {
    int pos;  // 1-based, as in the SAM lines
    int rg;
    int depth;
    char letter;  // 0: no count checked
    int count;
};

// One read and its read group. The SAM text carries no group, so the fixture loop sets it on the
// built read.
struct Line {
    std::string sam;
    // Selects both the ReadGroup object and the block of rows, so it must be 0 or 1: the fixture
    // makes two of each.
    int rg;
};

// The reads of a case are counted together, and its checks all look at the same filled window.
struct Case {
    const char* name;
    BaseCountSettings settings;
    std::vector<Line> lines;
    std::vector<Check> checks;
};

// Leaves the filters wide open by default: a lower bound of -1 is under the lowest quality, 0, and
// the upper bounds are the largest int32 and 127. The upper bounds follow the two flags, so a case
// that sets one has to spell out the flags too. depthOnly is not set here because the fixture loop
// sets it.
BaseCountSettings with(int countType, int minMapQual = -1, int minBaseQual = -1, bool includeDel = false,
                       bool ignoreDel = false, int maxMapQual = INT32_MAX, int maxBaseQual = 127) {
    BaseCountSettings s;
    s.countType = countType;
    s.minMapQual = minMapQual;
    s.minBaseQual = minBaseQual;
    s.includeDel = includeDel;
    s.ignoreDelSites = ignoreDel;
    s.maxMapQual = maxMapQual;
    s.maxBaseQual = maxBaseQual;
    return s;
}

// Maps a letter to its slot in LocusCount::counts: A 0, C 1, G 2, T 3, N 4, D 5. Pass only these
// six: for another letter find returns npos, which becomes -1 and would index before the array.
int letterIndex(char c) {
    const std::string letters = "ACGTND";
    return int(letters.find(c));
}

// Positions per read group in the fixture's window, 0-based [0, 2000). Checks of a new case must
// stay at or below position 2000, or the row index runs into the next read group or off the end.
constexpr uint32_t kWindow = 2000;

// Genome bases 101..115 are ACGTACGTACGTACG. Mate A covers 101..110, mate B
// 106..115; B reads A at 108 where A (and the genome) has T.
const std::string kMateA = "p|99|c1|101|60|10M|=|106|0|ACGTACGTAC|IIIIIIIIII";
// In the overlap, 106..110, A reads CGTAC and B reads CGAAC, so 108 is the one position where they
// differ.
const std::string kMateB = "p|147|c1|106|60|10M|=|101|0|CGAACGTACG|IIIIIIIIII";
// '+' is quality 10 (43 - 33) and 'I' is 40, so a lower bound of 20 drops just the base at 107.
const std::string kMateBLowQual107 = "p|147|c1|106|60|10M|=|101|0|CGAACGTACG|I+IIIIIIII";
const std::string kMateALowQual107 = "p|99|c1|101|60|10M|=|106|0|ACGTACGTAC|IIIIII+III";
// Mapping quality 10 puts the whole read under the bound of 20 that its case sets.
const std::string kMateALowMapq = "p|99|c1|101|10|10M|=|106|0|ACGTACGTAC|IIIIIIIIII";
// Both mates start at 101 and disagree at 103.
const std::string kSameStartA = "s|99|c1|101|60|6M|=|101|0|ACGTAC|IIIIII";
// G against A at 103. Unlike the staggered pair above, count type 2 still counts the first mate
// there, with depth 1.
const std::string kSameStartB = "s|147|c1|101|60|6M|=|101|0|ACATAC|IIIIII";

// Returned by value and built afresh on each call, so the fixture loop can change its copy of a
// case. Qualities are the character code minus 33: in the inclusive-bounds case "?+5@4" means 30,
// 10, 20, 31, 19, and with bounds 20 and 30 only the first and third bases count.
std::vector<Case> cases() {
    // 5M2D5M at 201 puts bases on 201..205 and 208..212 and the deletion on 206..207. In the
    // include_del case only the last base has quality 40, so 212 counts and 210, at quality 10,
    // does not. For the 80-base insert, 1001 + 80 makes 1081 the last position counted and 1082
    // the first one dropped.
    return {
        {"count type 0 counts both mates",
         with(0),
         {{kMateA, 0}, {kMateB, 1}},
         {{101, 0, 1, 'A', 1}, {106, 0, 1, 'C', 1}, {106, 1, 1, 'C', 1}, {108, 0, 1, 'T', 1},
          {108, 1, 1, 'A', 1}, {110, 1, 1, 0, 0}, {111, 1, 1, 0, 0}, {111, 0, 0, 0, 0}}},
        {"count type 1 counts the first mate in the overlap",
         with(1),
         {{kMateA, 0}, {kMateB, 1}},
         {{101, 0, 1, 0, 0}, {106, 0, 1, 'C', 1}, {106, 1, 0, 0, 0}, {108, 0, 1, 'T', 1}, {108, 1, 0, 'A', 0},
          {110, 1, 0, 0, 0}, {111, 1, 1, 'G', 1}, {115, 1, 1, 'G', 1}}},
        {"count type 2 counts agreeing bases once",
         with(2),
         {{kMateA, 0}, {kMateB, 1}},
         {{105, 0, 1, 'A', 1}, {106, 0, 1, 'C', 1}, {106, 1, 0, 0, 0}, {107, 0, 1, 'G', 1}, {108, 0, 0, 'T', 0},
          {108, 1, 0, 'A', 0}, {110, 0, 1, 'C', 1}, {111, 1, 1, 'G', 1}}},
        {"count type 2 takes the second mate when the first fails the base quality",
         with(2, -1, 20),
         {{kMateALowQual107, 0}, {kMateB, 1}},
         {{106, 0, 1, 0, 0}, {107, 0, 0, 0, 0}, {107, 1, 1, 'G', 1}, {109, 0, 1, 0, 0}}},
        {"count type 2 counts nothing when both mates fail the base quality",
         with(2, -1, 20),
         {{kMateALowQual107, 0}, {kMateBLowQual107, 1}},
         {{107, 0, 0, 0, 0}, {107, 1, 0, 0, 0}, {106, 0, 1, 0, 0}}},
        {"count type 2 takes the second mate when the first fails the mapping quality",
         with(2, 20),
         {{kMateALowMapq, 0}, {kMateB, 1}},
         {{101, 0, 0, 0, 0}, {105, 0, 0, 0, 0}, {106, 1, 1, 'C', 1}, {108, 1, 0, 0, 0}, {111, 1, 1, 0, 0}}},
        {"count type 0 with a low base quality keeps the other mate's base",
         with(0, -1, 20),
         {{kMateALowQual107, 0}, {kMateB, 1}},
         {{107, 0, 0, 0, 0}, {107, 1, 1, 'G', 1}}},
        {"equal starts count the first mate, even where the mates disagree",
         with(2),
         {{kSameStartA, 0}, {kSameStartB, 1}},
         {{101, 0, 1, 'A', 1}, {101, 1, 0, 0, 0}, {103, 0, 1, 'G', 1}, {103, 1, 0, 0, 0}, {106, 0, 1, 'C', 1}}},
        {"equal starts under count type 0 count both",
         with(0),
         {{kSameStartA, 0}, {kSameStartB, 1}},
         {{103, 0, 1, 'G', 1}, {103, 1, 1, 'A', 1}}},
        {"a deletion adds D and no depth by default",
         with(0),
         {{"d|0|c1|201|60|5M2D5M|*|0|0|ACGTAACGTA|IIIIIIIIII", 0}},
         {{205, 0, 1, 'A', 1}, {206, 0, 0, 'D', 1}, {207, 0, 0, 'D', 1}, {208, 0, 1, 'A', 1}}},
        {"include_del adds the deletion to the depth, whatever the base quality",
         with(0, -1, 20, true),
         {{"d|0|c1|201|60|5M2D5M|*|0|0|ACGTAACGTA|+++++++++I", 0}},
         {{205, 0, 0, 'A', 0}, {206, 0, 1, 'D', 1}, {207, 0, 1, 'D', 1}, {210, 0, 0, 0, 0}, {212, 0, 1, 'A', 1}}},
        {"ignore_del_sites counts nothing at a deletion",
         with(0, -1, -1, true, true),
         {{"d|0|c1|201|60|5M2D5M|*|0|0|ACGTAACGTA|IIIIIIIIII", 0}},
         {{206, 0, 0, 'D', 0}, {207, 0, 0, 'D', 0}, {205, 0, 1, 'A', 1}}},
        {"a read outside the mapping-quality bounds adds nothing, deletions included",
         with(0, 20, -1, true, false, 50),
         {{"d|0|c1|201|60|5M2D5M|*|0|0|ACGTAACGTA|IIIIIIIIII", 0},
          {"e|0|c1|201|19|5M2D5M|*|0|0|ACGTAACGTA|IIIIIIIIII", 0},
          {"f|0|c1|201|20|5M2D5M|*|0|0|ACGTAACGTA|IIIIIIIIII", 0},
          {"g|0|c1|201|50|5M2D5M|*|0|0|ACGTAACGTA|IIIIIIIIII", 0}},
         {{201, 0, 2, 'A', 2}, {206, 0, 2, 'D', 2}}},
        {"deletions of overlapping mates count on their own",
         with(2, -1, -1, true),
         {{"q|99|c1|301|60|3M2D5M|=|302|0|ACGACGTA|IIIIIIII", 0},
          {"q|147|c1|302|60|2M2D5M|=|301|0|CGACGTA|IIIIIII", 0}},
         {{302, 0, 1, 'C', 1}, {304, 0, 2, 'D', 2}, {305, 0, 2, 'D', 2}, {306, 0, 1, 'A', 1}}},
        {"base-quality bounds are inclusive",
         with(0, -1, 20, false, false, INT32_MAX, 30),
         {{"b|0|c1|401|60|5M|*|0|0|ACGTA|?+5@4", 0}},
         {{401, 0, 1, 'A', 1}, {402, 0, 0, 'C', 0}, {403, 0, 1, 'G', 1}, {404, 0, 0, 'T', 0}, {405, 0, 0, 'A', 0}}},
        {"a quality below the lower bound deep in a long block",
         with(0, -1, 20),
         {{"l|0|c1|701|60|40M|*|0|0|" + std::string(40, 'A') + "|" + std::string(20, 'I') + "+" +
               std::string(19, 'I'),
           0}},
         {{701, 0, 1, 'A', 1}, {720, 0, 1, 'A', 1}, {721, 0, 0, 'A', 0}, {722, 0, 1, 'A', 1}, {740, 0, 1, 'A', 1}}},
        {"a quality above the upper bound deep in a long block",
         with(0, -1, -1, false, false, INT32_MAX, 40),
         {{"h|0|c1|801|60|40M|*|0|0|" + std::string(40, 'C') + "|" + std::string(30, 'I') + "J" +
               std::string(9, 'I'),
           0}},
         {{830, 0, 1, 'C', 1}, {831, 0, 0, 'C', 0}, {840, 0, 1, 'C', 1}, {841, 0, 0, 0, 0}}},
        {"= and ambiguity codes count as N, D as D, lower case as its letter",
         with(0),
         {{"n|0|c1|501|60|5M|*|0|0|=RDac|IIIII", 0}},
         {{501, 0, 1, 'N', 1}, {502, 0, 1, 'N', 1}, {503, 0, 1, 'D', 1}, {504, 0, 1, 'A', 1}, {505, 0, 1, 'C', 1}}},
        {"soft clips and insertions never count",
         with(0),
         {{"i|0|c1|601|60|2S3M2I3M|*|0|0|TTACGGGTAC|IIIIIIIIII", 0}},
         {{600, 0, 0, 0, 0}, {601, 0, 1, 'A', 1}, {603, 0, 1, 'G', 1}, {604, 0, 1, 'T', 1}, {606, 0, 1, 'C', 1},
          {607, 0, 0, 0, 0}}},
        {"a forward read of an 80-base insert stops at start + 81",
         with(0),
         {{"r|97|c1|1001|60|150M|=|981|80|" + std::string(150, 'A') + "|" + std::string(150, 'I'), 0}},
         {{1001, 0, 1, 'A', 1}, {1081, 0, 1, 'A', 1}, {1082, 0, 0, 0, 0}, {1150, 0, 0, 0, 0}}},
        {"a forward read of a 150-base insert is not clipped",
         with(0),
         {{"r|97|c1|1001|60|150M|=|981|150|" + std::string(150, 'A') + "|" + std::string(150, 'I'), 0}},
         {{1082, 0, 1, 'A', 1}, {1150, 0, 1, 'A', 1}, {1151, 0, 0, 0, 0}}},
        {"a reverse read of a short insert starts at its mate",
         with(0),
         {{"v|81|c1|1001|60|150M|=|1021|-50|" + std::string(150, 'C') + "|" + std::string(150, 'I'), 0}},
         {{1001, 0, 0, 0, 0}, {1020, 0, 0, 0, 0}, {1021, 0, 1, 'C', 1}, {1150, 0, 1, 'C', 1}}},
        {"no clipping with the mate unmapped or both mates on one strand",
         with(0),
         {{"u|105|c1|1001|60|150M|=|981|80|" + std::string(150, 'G') + "|" + std::string(150, 'I'), 0},
          {"w|113|c1|1001|60|150M|=|1021|-50|" + std::string(150, 'G') + "|" + std::string(150, 'I'), 0}},
         {{1001, 0, 2, 'G', 2}, {1100, 0, 2, 'G', 2}, {1150, 0, 2, 'G', 2}}},
    };
}
}  // namespace

TEST(BaseCounter, FixtureTable) {
    // Sized once, before the reads take pointers to its elements; growing it later would leave
    // those pointers dangling.
    std::vector<ReadGroup> groups(2);
    groups[0].index = 0;
    groups[1].index = 1;
    // Each case also with the depths alone: the same depths, no counts.
    for (const bool depthOnly : {false, true})
    for (Case tc : cases()) {
        tc.settings.depthOnly = depthOnly;
        SCOPED_TRACE(std::string(tc.name) + (depthOnly ? " (depths only)" : ""));
        SamReads sam;
        std::list<Read*> reads, pairs;
        for (const Line& line : tc.lines) {
            // add returns a pointer to const, but the read group has to be set and the lists hold
            // non-const pointers.
            BAMRead* read = const_cast<BAMRead*>(sam.add(line.sam));
            read->readGroup = &groups[size_t(line.rg)];
            reads.push_back(read);
        }
        // Count type 0 treats mates as unrelated reads, so pairs stays empty and countPairs adds
        // nothing. For the other types this must run before counting, because it fills the list
        // countPairs works on.
        if (tc.settings.countType != 0) pairOverlappingMates(reads, pairs);
        // One zeroed block of kWindow rows per read group, back to back: position 107 of read
        // group 1 is row 2000 + 106 = 2106.
        std::vector<LocusCount> rows(2 * kWindow, LocusCount{});
        // Used in the depths-only pass alone. Each read group gets kWindow + 1 slots, one more
        // than it has positions.
        std::vector<int32_t> runs(2 * (kWindow + 1), 0);
        BaseCounter counter(tc.settings, rows.data(), 2, kWindow, 0, kWindow);
        // Has to come before the first read is counted, so that the whole case goes through the
        // runs.
        if (depthOnly) counter.useRuns(runs.data());
        counter.countSingles(reads);
        counter.countPairs(pairs);
        // Called after all counting and before the rows are read. It runs in both passes, so
        // without useRuns it must leave the depths as they are.
        counter.addRuns();
        for (const Check& check : tc.checks) {
            SCOPED_TRACE("position " + std::to_string(check.pos) + " read group " + std::to_string(check.rg));
            // The window starts at 0, so the 1-based position less one is already the offset
            // within the block.
            const LocusCount& L = rows[size_t(check.rg) * kWindow + size_t(check.pos - 1)];
            EXPECT_EQ(L.depth, check.depth);
            if (check.letter && !depthOnly) {
                EXPECT_EQ(L.counts[letterIndex(check.letter)], check.count);
            }
        }
    }
}

// The read spans 0-based [1000, 1100): it starts 50 bases before the window and ends 40 after it.
// Both ends have to be cut, or counts would land outside the ten rows.
TEST(BaseCounter, WindowCutsReadsAndBaseCodes) {
    // A window [1050, 1060) counts only its own positions of a long read.
    std::vector<ReadGroup> groups(1);
    SamReads sam;
    BAMRead* read = const_cast<BAMRead*>(
        sam.add("x|0|c1|1001|60|100M|*|0|0|" + std::string(100, 'T') + "|" + std::string(100, 'I')));
    read->readGroup = &groups[0];
    std::list<Read*> reads{read};
    // Row 0 stands for position 1050, as rows are indexed from the start of the window and not of
    // the contig.
    std::vector<LocusCount> rows(10, LocusCount{});
    BaseCountSettings settings;
    // A temporary is enough because the results land in rows. With no useRuns there is no addRuns
    // either; the depths are there once countSingles returns.
    BaseCounter(settings, rows.data(), 1, 10, 1050, 1060).countSingles(reads);
    for (const LocusCount& L : rows) {
        EXPECT_EQ(L.depth, 1);
        EXPECT_EQ(L.counts[kCountT], 1);
    }
    for (int c = 0; c < 256; c++) {
        // Only a..z are folded to upper case; other bytes are looked up as they are.
        const char up = char(c >= 'a' && c <= 'z' ? c - 32 : c);
        const std::string letters = "ACGTND";
        const size_t k = letters.find(up);
        // The codes must follow the letter order, with everything else as N: 'd' gives 5, while
        // 'R' and byte 0 give kCountN. Byte 0 is not found because find looks at the six letters,
        // not the terminator.
        EXPECT_EQ(baseCodes[size_t(c)], k == std::string::npos ? kCountN : int(k)) << c;
    }
}
