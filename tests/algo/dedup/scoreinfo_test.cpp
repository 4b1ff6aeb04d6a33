/*
 * Builds reads from short SAM lines and checks their unclipped 5' position and quality score, the
 * record written for a read whose mate lies far away, and the decoding of that record's INFO
 * column. Tests of the writing go through records(), which runs writeScoreInfo over the list of a
 * DedupReads and returns the printed text, so exact bytes are compared. The order of the add calls
 * matters, because a read's place in the list becomes the ordinal in its record. The last test
 * decodes what was written, to show that names survive the trip.
 */
#include "algo/dedup/scoreinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "dedupreads.h"

namespace {

// A SAM line with `length` bases of quality character q.
std::string samLine(const std::string& name, int flag, const std::string& contig, int pos, const std::string& cigar,
                const std::string& mateContig, int matePos, int length = 10, char q = 'I') {
    // The length is not taken from the CIGAR, so a caller must pass the number of bases the CIGAR
    // stores: 10M4S4H needs 14, since hard-clipped bases are absent from the sequence.
    return name + " " + std::to_string(flag) + " " + contig + " " + std::to_string(pos) + " 60 " + cigar + " " +
           mateContig + " " + std::to_string(matePos) + " 0 " + std::string(size_t(length), 'A') + " " +
           std::string(size_t(length), q);
}

// The records writeScoreInfo prints for the reads of r.
std::string records(DedupReads& r, int begin, int end, int thr, int reduce, int fixmate) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    bool ok = writeScoreInfo(r.contigs, begin, end, r.list, thr, reduce, out, fixmate);
    // The stream must be closed before text and size are read, since only a flush or close brings
    // them up to date; the buffer then belongs to the caller, hence the free below.
    fclose(out);
    std::string s(text, size);
    free(text);
    EXPECT_TRUE(ok);
    return s;
}

}  // namespace

TEST(ScoreInfo, UnclippedFivePrimeCountsSoftClipsOnly) {
    DedupReads r;
    // Forward: start minus the leading soft clip; reverse: end plus the
    // trailing soft clip, minus 1; hard clips never count.
    const Read* forward = r.add(samLine("f", 0, "c1", 4, "5S20M", "*", 0, 25));
    const Read* reverse = r.add(samLine("r", 16, "c1", 101, "10M4S4H", "*", 0, 14));
    const Read* hardFirst = r.add(samLine("h", 0, "c1", 101, "3H2S8M", "*", 0, 10));
    // POS is 1-based and the result 0-based. Forward: 4 becomes 3, less 5 clipped bases is -2, so
    // a result may be negative. Reverse: 100 + 10 + 4 - 1 = 113. Hard clip first: 100 - 2 = 98.
    EXPECT_EQ(unclippedFivePrime(*forward), -2);
    EXPECT_EQ(unclippedFivePrime(*reverse), 113);
    EXPECT_EQ(unclippedFivePrime(*hardFirst), 98);
    EXPECT_EQ(unclippedFivePrime(*forward, false), 3);
    EXPECT_EQ(unclippedFivePrime(*reverse, false), 109);
}

TEST(ScoreInfo, ScoreSumsQualitiesOfFifteenAndMore) {
    DedupReads r;
    const Read* read = r.add("q 0 c1 1 60 4M * 0 0 ACGT 0/0?");  // 15, 14, 15, 30
    // The 14 falls just below the cutoff and adds nothing, so the sum is 60.
    EXPECT_EQ(readScore(*read), 15 + 15 + 30);
    const Read* none = r.add("n 0 c1 1 60 4M * 0 0 ACGT *");
    EXPECT_EQ(readScore(*none), 0);
    // Long reads take the 16-at-a-time path: qualities 0 to 93 ('|', 91,
    // would split the SAM line).
    for (int length : {16, 150, 151}) {
        std::string quals;
        int expected = 0;
        for (int i = 0; i < length; i++) {
            // Since 7 and 94 share no factor, 94 steps reach every value below 94, mixing counted
            // and uncounted ones. Length 16 is one full block; 150 and 151 leave 6 and 7 bases
            // after nine blocks.
            int q = (i * 7) % 94;
            if (q == 91) q = 90;
            quals += char(33 + q);
            expected += q >= 15 ? q : 0;
        }
        const Read* longRead = r.add("l 0 c1 1 60 " + std::to_string(length) + "M * 0 0 " +
                                     std::string(size_t(length), 'A') + " " + quals);
        EXPECT_EQ(readScore(*longRead), expected) << length;
    }
}

TEST(ScoreInfo, WorkedExampleRecord) {
    DedupReads r;
    // Sixteen unpaired reads come first, so r7 is the 17th of the list and gets ordinal 17; being
    // unpaired, they print no record of their own.
    for (int i = 1; i < 17; i++) r.add(samLine("x" + std::to_string(i), 0, "c1", 100 + i, "10M", "*", 0));
    // 96 qualities of 30 and 3 of 80 count (3120); 2 of 10 do not.
    std::string quals = std::string(96, '?') + std::string(3, 'q') + std::string(2, '+');
    const Read* r7 = r.add("r7 99 c1 10000 60 1S100M c2 10501 0 " + std::string(101, 'A') + " " + quals);
    // The flag word carries the derived byte (mate on another contig). The
    // end is 9999 + 100: the last aligned base, 1-based.
    std::string flags = std::to_string((int(r7->extFlags) << 16) | 99);
    // The line is placed at the mate's contig and position, not at the read's own. 9998 is the
    // 0-based start 9999 less the one soft-clipped base.
    EXPECT_EQ(records(r, 0, 1000000, 600, 0, 0), "c2\t10501\t*\t*\t*\t*\t*\t9998;10099;3120;" + flags + ";17;r7\n");
}

// Distance is measured between the two starts in either direction, and 600 itself is far enough;
// another contig counts at any distance. Fixmate mode also lets an unmapped read or mate through,
// but not a mate without a contig, nor a supplementary read.
TEST(ScoreInfo, RecordsFarMatesOnly) {
    struct Case {
        const char* what;
        std::string line;
        int fixmate;
        bool recorded;
    } cases[] = {
        {"599 apart", samLine("a", 97, "c1", 1001, "10M", "=", 1600), 0, false},
        {"600 apart", samLine("b", 97, "c1", 1001, "10M", "=", 1601), 0, true},
        {"600 behind", samLine("c", 97, "c1", 1601, "10M", "=", 1001), 0, true},
        {"other contig, near", samLine("d", 97, "c1", 1001, "10M", "c2", 1001), 0, true},
        {"unpaired", samLine("e", 0, "c1", 1001, "10M", "c2", 1001), 0, false},
        {"secondary", samLine("f", 97 | 0x100, "c1", 1001, "10M", "c2", 1001), 0, false},
        {"supplementary", samLine("g", 97 | 0x800, "c1", 1001, "10M", "c2", 1001), 1, false},
        {"mate unmapped", samLine("h", 97 | 0x8, "c1", 1001, "10M", "c2", 1001), 0, false},
        {"mate unmapped, fixmate", samLine("i", 97 | 0x8, "c1", 1001, "10M", "c2", 1001), 1, true},
        {"unmapped, fixmate", samLine("j", 69, "c1", 1001, "*", "c2", 1001), 1, true},
        {"unmapped", samLine("k", 69, "c1", 1001, "*", "c2", 1001), 0, false},
        {"unplaced mate, fixmate", samLine("l", 73, "c1", 1001, "10M", "*", 0), 1, false},
        {"before the range", samLine("m", 97, "c1", 900, "10M", "c2", 1001), 0, false},
        {"at the end of the range", samLine("n", 97, "c1", 2001, "10M", "c2", 1001), 0, false},
    };
    for (const Case& c : cases) {
        DedupReads r;
        r.add(c.line);
        // The range is 0-based and half-open: POS 1001 is 1000 and inside, POS 2001 is 2000 and
        // outside.
        std::string out = records(r, 1000, 2000, 600, 0, c.fixmate);
        EXPECT_EQ(!out.empty(), c.recorded) << c.what << ": " << out;
    }
}

TEST(ScoreInfo, ReductionNeedsAReadSharingTheKey) {
    DedupReads r;
    // a and b share unclipped 5' position (b soft-clipped), orientation and
    // mate contig; c differs in orientation; d is a secondary neighbour of e.
    r.add(samLine("a", 97, "c1", 1001, "10M", "c2", 5001));
    // The 0-based start 1003 less 3 clipped bases is 1000, the same as a's. The record checked at
    // the end follows from this line: end 1003 + 7 = 1010, score 10 * 40 = 400 with the clipped
    // bases included, flag word 65536 + 97 = 65633.
    r.add(samLine("b", 97, "c1", 1004, "3S7M", "c2", 7001));
    // Flag 65 lacks the mate-reverse bit 0x20 that 97 has, which is enough to give c another
    // orientation and leave it without a partner.
    r.add(samLine("c", 65, "c1", 1001, "10M", "c2", 5001));
    r.add(samLine("d", 97 | 0x100, "c1", 1201, "10M", "c2", 5001));
    // d gets no record itself, yet sharing the key is enough to keep e.
    r.add(samLine("e", 97, "c1", 1201, "10M", "c2", 9001));
    // f's neighbour g starts outside the recorded range.
    r.add(samLine("f", 97, "c1", 1999, "10M", "c2", 5001));
    // 2000 - 2 = 1998 is f's start, so f is kept although g gets no record.
    r.add(samLine("g", 97, "c1", 2001, "2S8M", "c2", 5001));
    std::string reduced = records(r, 1000, 2000, 600, 1, 0);
    for (const char* name : {";a\n", ";b\n", ";e\n", ";f\n"}) EXPECT_NE(reduced.find(name), std::string::npos) << name;
    for (const char* name : {";c\n", ";d\n", ";g\n"}) EXPECT_EQ(reduced.find(name), std::string::npos) << name;
    // Fixmate mode records without reduction.
    std::string all = records(r, 1000, 2000, 600, 1, 3);
    EXPECT_NE(all.find(";c\n"), std::string::npos);
    // Ordinals are list positions, not sorted positions.
    EXPECT_NE(reduced.find("\t1000;1010;400;65633;2;b\n"), std::string::npos) << reduced;
}

TEST(ScoreInfo, DecodingCountsFields) {
    struct Case {
        const char* info;
        const char* error;  // null: decodes
        // An empty sixth field closed by a separator is a valid empty name; the same text without
        // that last ';' is a format error.
        const char* name;
    } cases[] = {
        {"1;2;3;4;5", kScoreInfoFormatChanged, nullptr},
        {"1;2;3;4;5;", kScoreInfoFormatChanged, nullptr},
        {"1;2;3;4;5;r7;x", kScoreInfoCorrupted, nullptr},
        {"1;2;3;4", kScoreInfoCorrupted, nullptr},
        {"", kScoreInfoCorrupted, nullptr},
        {"1;2;3;4;5;;", nullptr, ""},
        {"1;2;3;4;5;r7;", nullptr, "r7"},
        {"-2;x;3junk;-99;5;r:1", nullptr, "r:1"},
    };
    char buffer[kScoreInfoBufferSize];
    for (const Case& c : cases) {
        MateInfo info;
        const char* name = nullptr;
        if (c.error) {
            try {
                decodeScoreInfo(c.info, buffer, info, name);
                // ADD_FAILURE does not end the test, so the remaining cases still run.
                ADD_FAILURE() << c.info << " decoded";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error) << c.info;
            }
            continue;
        }
        decodeScoreInfo(c.info, buffer, info, name);
        EXPECT_STREQ(name, c.name) << c.info;
    }
    MateInfo info;
    const char* name = nullptr;
    // Numbers are read leniently: x gives 0 and 3junk gives 3, without an error.
    decodeScoreInfo("-2;x;3junk;-99;5;r", buffer, info, name);
    EXPECT_EQ(info.unclippedPos, -2);
    EXPECT_EQ(info.end, 0);
    EXPECT_EQ(info.score, 3);
    EXPECT_EQ(info.flags, -99);
    EXPECT_EQ(info.ordinal, 5);
    EXPECT_THROW(decodeScoreInfo(std::string(5000, '1').c_str(), buffer, info, name), std::runtime_error);
}

// SAM allows ';' in read names, the separator of the INFO fields: every name
// comes back from its record as it was, and plain names are written as they
// are.
TEST(ScoreInfo, NamesWithSeparatorsComeBackWhole) {
    struct Case {
        const char* name;
        // The percent sign is escaped too; otherwise the literal %3B of lit%3Bx would come back as
        // ';'.
        const char* written;
    } cases[] = {
        {"r7", "r7"},
        {"a;b", "a%3Bb"},
        {";;", "%3B%3B"},
        {"p%", "p%25"},
        {"lit%3Bx", "lit%253Bx"},
        {"M:1:FC;2:1101:5:7", "M:1:FC%3B2:1101:5:7"},
    };
    char buffer[kScoreInfoBufferSize];
    for (const Case& c : cases) {
        DedupReads r;
        r.add(samLine(c.name, 97, "c1", 1001, "10M", "c2", 5001));
        const std::string out = records(r, 1000, 2000, 600, 0, 0);
        const size_t info = out.rfind('\t');
        ASSERT_NE(info, std::string::npos) << c.name;
        // INFO is the last column; the 2 leaves out the tab in front of it and the newline behind
        // it.
        const std::string text = out.substr(info + 1, out.size() - info - 2);
        // Splitting at the last ';' finds the whole name only because a written name holds no ';'
        // itself.
        EXPECT_EQ(text.substr(text.rfind(';') + 1), c.written) << c.name;
        MateInfo decoded;
        const char* name = nullptr;
        decodeScoreInfo(text.c_str(), buffer, decoded, name);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(decoded.ordinal, 1) << c.name;
    }
}
