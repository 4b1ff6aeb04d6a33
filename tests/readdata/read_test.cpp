/*
 * Checks reads built from alignment records: the plain Read, which borrows a record, and BAMRead,
 * which keeps its own copy. Records come from SAM text typed with '|' for tabs, so position 101 in
 * a line is 100 in the fields. A test loads a read with fromBam or BAMRead::make, compares the
 * derived fields, and in many cases writes it back with toBam. Records from rec() free themselves,
 * while the data block of a BamRecord filled by toBam is freed by the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "readdata/read.h"
#include "samrecord.h"

namespace {
const std::string kHeader = tabs(
    "@HD|VN:1.6|SO:coordinate\n@SQ|SN:chr1|LN:100000\n@SQ|SN:chr2|LN:100000\n");

RecordPtr rec(const std::string& line) { return RecordPtr(samRecord(tabs(line), kHeader)); }

// Gives a tag as type and value, such as "Z:g1", with "?" for a value that is not a string.
// bam_aux_find returns a pointer to the type byte, so *t is the type letter.
std::string auxString(const BamRecord& r, const char* tag) {
    const uint8_t* t = bam_aux_find(&r, tag);
    if (!t) return "<none>";
    return std::string(1, char(*t)) + ":" + (bam_aux_string(t) ? bam_aux_string(t) : "?");
}

// Walks the whole aux list, because a lookup by name yields one field and would hide a duplicate.
// The listed pointers start at the two tag letters, unlike the one bam_aux_find returns.
int countTag(const BamRecord& r, const char* tag) {
    std::vector<uint8_t*> fields;
    bam_aux_list(&r, fields);
    int n = 0;
    for (uint8_t* f : fields) n += f[0] == tag[0] && f[1] == tag[1];
    return n;
}
}  // namespace

// The expected end is exclusive: the start 100 plus the reference bases covered, so 5M2D5M gives
// 112 and 3S7M gives 107, since deletions count and soft clips do not. The ext value combines 0x01
// for a mate on another contig, 0x04 for MAPQ 255 and 0x08 for MAPQ 0; the first case has two of
// them, 0x05.
TEST(Read, FromBamFieldsAndDerivedFlags) {
    struct Case {
        const char* line;
        int32_t end;
        uint8_t ext;
    } cases[] = {
        // paired, mate on another contig, MAPQ 255
        {"r1|1|chr1|101|255|10M|chr2|50|0|ACGTACGTAC|IIIIIIIIII", 110, 0x05},
        // unpaired, MAPQ 0
        {"r2|0|chr1|101|0|5M2D5M|*|0|0|ACGTACGTAC|IIIIIIIIII", 112, 0x08},
        // paired but mate unmapped: never 0x01, whatever its mate contig
        {"r3|9|chr1|101|30|10M|chr2|50|0|ACGTACGTAC|IIIIIIIIII", 110, 0x00},
        // paired, mate on the same contig
        {"r4|1|chr1|101|30|3S7M|=|300|0|ACGTACGTAC|IIIIIIIIII", 107, 0x00},
        // no CIGAR: covers pos only
        {"r5|4|chr1|101|30|*|*|0|0|ACGTACGTAC|IIIIIIIIII", 101, 0x00},
    };
    for (const Case& c : cases) {
        RecordPtr r = rec(c.line);
        Read read;
        read.fromBam(*r);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(read.pos, 100);
        EXPECT_EQ(read.end, c.end);
        EXPECT_EQ(read.extFlags, c.ext);
        EXPECT_STREQ(read.name, bamrec_qname(r.get()));
        EXPECT_EQ(read.seqLen, 10);
        // Qualities are held without the text offset, so 'I' (73) reads as 40.
        EXPECT_EQ(read.quals[0], 'I' - 33);
        EXPECT_EQ(read.sequence(), nullptr);  // a plain read decodes nothing
    }
}

// A read passes when it shares no bit with the mask. The low 16 bits match the SAM flag and the
// bits above them match extFlags, so the MAPQ 0 bit 0x08 becomes 0x80000, which 0xD0704 contains
// and 0x704 does not. The duplicate flag 1024 is 0x400, inside 0x704 but not in 4.
TEST(Read, FilterMask) {
    RecordPtr mapq0 = rec("r|0|chr1|101|0|10M|*|0|0|ACGTACGTAC|IIIIIIIIII");
    RecordPtr dup = rec("r|1024|chr1|101|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII");
    Read a, b;
    a.fromBam(*mapq0);
    b.fromBam(*dup);
    EXPECT_TRUE(a.passes(0x704));
    EXPECT_FALSE(a.passes(0xD0704));
    EXPECT_FALSE(b.passes(0x704));
    EXPECT_TRUE(b.passes(4));
}

TEST(BAMRead, CopiesRecordAndDecodesBases) {
    RecordPtr r = rec("name1|16|chr1|101|30|4M1I5M|*|0|0|ACGTNACGTT|ABCDEFGHIJ|XY:Z:hello");
    std::unique_ptr<BAMRead> read(BAMRead::make(r.get(), nullptr, false));
    // The source may go at once.
    std::string expectName = bamrec_qname(r.get());
    // Freeing the source here gives the later checks their meaning: a read that still pointed into
    // it would be using freed memory.
    r.reset();
    EXPECT_EQ(read->name, expectName);
    EXPECT_EQ(std::string(read->sequence(), 10), "ACGTNACGTT");  // stored orientation
    EXPECT_EQ(read->sequence(), read->sequence());
    EXPECT_EQ(read->qualities()[9], 'J' - 33);
    EXPECT_EQ(read->record.m_data, read->record.data_len + 10);
    // Offset 0 stands for a tag the record does not have. biQuals then returns the shared default
    // array itself, which the pointer comparison shows.
    EXPECT_EQ(read->biOffset, 0);
    EXPECT_EQ(read->biQuals(), defaultIndelQuals);
    EXPECT_EQ(read->bdQuals()[0], 'N');
    // One allocation holds the object and its block; the CIGAR after the
    // odd-length name is still 4-byte aligned.
    ptrdiff_t offset = read->record.data - reinterpret_cast<uint8_t*>(read.get());
    // "name1" and its terminator take 6 bytes and the CIGAR follows, so the block may have to
    // start up to 3 bytes past the object to bring the CIGAR to a multiple of 4.
    EXPECT_GE(offset, ptrdiff_t(sizeof(BAMRead)));
    EXPECT_LT(offset, ptrdiff_t(sizeof(BAMRead) + 4));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(read->cigar) % 4, 0u);
    // The constructor form owns a separate block; both delete the same way.
    RecordPtr again = rec("n|0|chr1|1|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII|BI:Z:ABCDEFGHIJ");
    std::unique_ptr<BAMRead> own(new BAMRead(again.get(), nullptr, false));
    EXPECT_EQ(std::string(own->biQuals(), 10), "ABCDEFGHIJ");
    EXPECT_EQ(std::string(own->sequence(), 10), "ACGTACGTAC");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(own->cigar) % 4, 0u);
}

// Deleting through the base pointer must hand the whole storage back, so that the next make of an
// equal record gets the same address. The bases are read afterwards to show that the reused
// storage holds a working read.
TEST(BAMRead, FreedReadsAreReused) {
    RecordPtr r = rec("q|0|chr1|101|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII");
    Read* first = BAMRead::make(r.get(), nullptr, false);
    void* where = first;
    delete first;  // through the base, as the read window frees them
    std::unique_ptr<BAMRead> again(BAMRead::make(r.get(), nullptr, false));
    EXPECT_EQ(static_cast<void*>(again.get()), where);
    EXPECT_EQ(std::string(again->sequence(), 10), "ACGTACGTAC");
}

// With true as the last argument, make leaves both tags with one byte per base. A new tag costs 2
// + 1 + 10 + 1 = 14 bytes for letters, type, value and terminator, so the case without tags grows
// by 28, and the one that drops BI:Z:ABC (7 bytes) by 21.
TEST(BAMRead, IndelTagsForRecalibration) {
    struct Case {
        const char* aux;
        const char* bi;
        const char* bd;
        bool grows;  // tags appended to the data
    } cases[] = {
        {"", "NNNNNNNNNN", "NNNNNNNNNN", true},
        {"|BI:Z:ABCDEFGHIJ|BD:Z:KLMNOPQRST", "ABCDEFGHIJ", "KLMNOPQRST", false},
        {"|BD:Z:KLMNOPQRST", "NNNNNNNNNN", "KLMNOPQRST", true},
        // A value recalibration cannot rewrite in place is replaced, never
        // overrun: too short, or not a string.
        {"|BI:Z:ABC|XX:i:5", "NNNNNNNNNN", "NNNNNNNNNN", true},
        {"|BD:i:7|BI:Z:ABCDEFGHIJ", "ABCDEFGHIJ", "NNNNNNNNNN", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aux);
        RecordPtr r = rec(std::string("q|0|chr1|101|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII") + c.aux);
        std::unique_ptr<BAMRead> read(BAMRead::make(r.get(), nullptr, true));
        ASSERT_NE(read->biOffset, 0);
        ASSERT_NE(read->bdOffset, 0);
        // No length is given, so the value must also end with a terminator right after its tenth
        // character.
        EXPECT_EQ(std::string(read->biQuals()), c.bi);
        EXPECT_EQ(std::string(read->bdQuals()), c.bd);
        EXPECT_EQ(read->record.m_data, read->record.data_len + 10);
        EXPECT_EQ(read->record.data_len > r->data_len, c.grows);
        EXPECT_EQ(read->record.data_len, bamrec_core_len(&read->record) + read->record.l_aux);
        // What the read writes carries exactly one of each tag.
        BamRecord out{};
        read->toBam(out);
        EXPECT_EQ(countTag(out, "BI"), 1);
        EXPECT_EQ(countTag(out, "BD"), 1);
        EXPECT_EQ(auxString(out, "BI"), std::string("Z:") + c.bi);
        EXPECT_EQ(std::string(read->sequence(), 10), "ACGTACGTAC");
        free(out.data);
    }
}

TEST(BAMRead, RepeatedIndelTagsGetARewritableValue) {
    // A broken record repeating a tag: after the first value is dropped the
    // next one comes first; when it cannot be rewritten in place either, the
    // appended value is the one recalibration rewrites.
    struct Case {
        const char* aux;
        const char* bi;
    } cases[] = {
        {"|BI:Z:ABC|BI:Z:ABCDEFGHIJ", "ABCDEFGHIJ"},
        {"|BI:Z:ABC|BI:Z:AB", "NNNNNNNNNN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aux);
        RecordPtr r = rec(std::string("q|0|chr1|101|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII") + c.aux);
        std::unique_ptr<BAMRead> read(BAMRead::make(r.get(), nullptr, true));
        // Both bounds matter: the offset must name a tag that exists, and the 10 bytes rewritten
        // from there must end within the record's data.
        ASSERT_GT(read->biOffset, 0);
        ASSERT_LE(read->biOffset + 10, read->record.data_len);
        EXPECT_EQ(std::string(read->biQuals()), c.bi);
        EXPECT_EQ(std::string(read->bdQuals()), "NNNNNNNNNN");
    }
}

// The shared default array is too short for n bases, so the read has to supply n 'N' values
// another way. The bases are compared after both calls, to show that these values do not overwrite
// them, and toBam must not write the defaults out as tags.
TEST(BAMRead, LongReadsGetIndelDefaultsOfTheirLength) {
    int n = kDefaultIndelQualsLength + 100;
    std::string seq(n, 'A'), qual(n, 'I');
    RecordPtr r = rec("long|0|chr1|1|30|" + std::to_string(n) + "M|*|0|0|" + seq + "|" + qual);
    std::unique_ptr<BAMRead> read(BAMRead::make(r.get(), nullptr, false));
    std::string bi(read->biQuals(), n);
    EXPECT_EQ(bi, std::string(n, 'N'));
    EXPECT_EQ(std::string(read->bdQuals(), n), std::string(n, 'N'));
    EXPECT_EQ(std::string(read->sequence(), n), seq);
    BamRecord out{};
    read->toBam(out);
    EXPECT_EQ(countTag(out, "BI"), 0);
    free(out.data);
}

TEST(BAMRead, UnusableIndelTagsReadAsDefaultsWithoutRecalibration) {
    // Values that do not hold one character per base give 'N' for every
    // base, as an absent tag does, rather than the bytes that follow them.
    struct Case {
        const char* aux;
        const char* bi;
        const char* bd;
    } cases[] = {
        {"|BI:Z:ABCDEFGHIJ|BD:Z:KLMNOPQRST", "ABCDEFGHIJ", "KLMNOPQRST"},
        {"|BI:Z:ABC|XX:Z:abcdefghijklmn", "NNNNNNNNNN", "NNNNNNNNNN"},
        {"|XX:Z:abcdefghijklmn|BD:Z:", "NNNNNNNNNN", "NNNNNNNNNN"},
        {"|BI:Z:ABCDEFGHIJKLMNOP|BD:Z:KLMNOPQRST", "NNNNNNNNNN", "KLMNOPQRST"},
        {"|BD:i:7|BI:Z:ABCDEFGHIJ", "ABCDEFGHIJ", "NNNNNNNNNN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aux);
        RecordPtr r = rec(std::string("q|0|chr1|101|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII") + c.aux);
        std::unique_ptr<BAMRead> read(BAMRead::make(r.get(), nullptr, false));
        EXPECT_EQ(std::string(read->biQuals(), 10), c.bi);
        EXPECT_EQ(std::string(read->bdQuals(), 10), c.bd);
    }
    // Longer than the shared default: 'N' values of its own length.
    int n = kDefaultIndelQualsLength + 100;
    RecordPtr r = rec("long|0|chr1|1|30|" + std::to_string(n) + "M|*|0|0|" + std::string(n, 'A') + "|" +
                      std::string(n, 'I') + "|BI:Z:ABC|BD:Z:DEF");
    std::unique_ptr<BAMRead> read(BAMRead::make(r.get(), nullptr, false));
    EXPECT_EQ(std::string(read->biQuals(), n), std::string(n, 'N'));
    EXPECT_EQ(std::string(read->bdQuals(), n), std::string(n, 'N'));
}

// The flag and both contig numbers are taken from the read's fields, while position and MAPQ come
// from the copied record, so 1 and 3 are set but 100 and 30 are written. A quality changed through
// quals does reach the output.
TEST(BAMRead, ToBamWritesChangedFlagAndContigsAndDropsPG) {
    RecordPtr r = rec("q|1|chr1|101|30|10M|chr2|201|0|ACGTACGTAC|IIIIIIIIII|PG:Z:bwa|RG:Z:g1");
    std::unique_ptr<BAMRead> read(BAMRead::make(r.get(), nullptr, false));
    read->flag |= 0x400;
    read->tid = 5;
    read->mateTid = 7;
    read->pos = 1;     // not written by this form
    read->mapq = 3;
    read->quals[0] = 2;
    BamRecord out{};
    out.data = static_cast<uint8_t*>(malloc(4096));
    out.m_data = 4096;
    uint8_t* block = out.data;
    read->toBam(out);
    EXPECT_EQ(out.data, block);  // a large enough block is reused
    EXPECT_EQ(out.flag, 0x401);
    EXPECT_EQ(out.tid, 5);
    EXPECT_EQ(out.mtid, 7);
    EXPECT_EQ(out.pos, 100);
    EXPECT_EQ(out.mapq, 30);
    EXPECT_EQ(bamrec_qual(&out)[0], 2);
    EXPECT_EQ(auxString(out, "PG"), "<none>");
    EXPECT_EQ(auxString(out, "RG"), "Z:g1");
    free(out.data);
}

TEST(Read, PlainToBamBuildsRecordMatchingHtslib) {
    // A plain read over a borrowed record, written back: the same core,
    // CIGAR, bases and qualities, no aux fields, the standard bin.
    const char* lines[] = {
        "plain|99|chr1|20000|60|5S20M2D10M|=|20100|150|"
        "ACGTACGTACGTACGTACGTACGTACGTACGTACG|ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDE|XA:i:1",
        "un|4|*|0|0|*|*|0|0|ACGT|IIII",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        RecordPtr r = rec(line);
        Read read;
        read.fromBam(*r);
        std::string seq(read.seqLen, ' ');
        bam_unpack_seq(r.get(), seq.data(), false);
        // A plain read does not decode bases itself, so the test lends it a buffer, which has to
        // stay alive until toBam is done.
        read.seqCache = seq.data();
        BamRecord out{};
        read.toBam(out);
        EXPECT_EQ(out.bin, r->bin);
        EXPECT_EQ(out.l_aux, 0);
        // Only the aux part is left out, so the output must equal the leading bytes of the source
        // block.
        EXPECT_EQ(out.data_len, r->data_len - r->l_aux);
        EXPECT_EQ(memcmp(out.data, r->data, out.data_len), 0);
        EXPECT_EQ(out.isize, r->isize);
        free(out.data);
    }
}

// Twelve letters and a terminator fill the 13 characters, highest flag bit first. 0x63 is 0x40 +
// 0x20 + 0x02 + 0x01, which sets '1', 'R', 'P' and 'p'.
TEST(Read, TextForms) {
    char text[13];
    flagToText(0, text);
    EXPECT_STREQ(text, "------------");
    flagToText(0xFFF, text);
    EXPECT_STREQ(text, "Sdqs21RrUuPp");
    flagToText(0x63, text);
    EXPECT_STREQ(text, "-----1R---Pp");
    RecordPtr r = rec("c|0|chr1|101|30|5S10M2I3M|*|0|0|ACGTACGTACGTACGTACGT|IIIIIIIIIIIIIIIIIIII");
    Read read;
    read.fromBam(*r);
    EXPECT_EQ(cigarToString(read), "5S10M2I3M");
    EXPECT_EQ(flagString(read), "------------");
    read.nCigar = 0;
    EXPECT_EQ(cigarToString(read), "");
    testing::internal::CaptureStderr();
    printFlagLegend();
    std::string legend = testing::internal::GetCapturedStderr();
    EXPECT_EQ(legend.substr(0, 46),
              "-------------------------\nflag desc\np: paired\n");
    EXPECT_NE(legend.find("S: Supplementary\n"), std::string::npos);
}

// With equal starts, the forward strand sorts before the reverse one even though "b" follows "a".
// The name decides between reads that also share the strand.
TEST(Read, Compare) {
    RecordPtr fwd = rec("b|0|chr1|101|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII");
    RecordPtr rev = rec("a|16|chr1|101|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII");
    RecordPtr fwdA = rec("a|0|chr1|101|30|10M|*|0|0|ACGTACGTAC|IIIIIIIIII");
    Read f, r, fa;
    f.fromBam(*fwd);
    r.fromBam(*rev);
    fa.fromBam(*fwdA);
    EXPECT_LT(f.compare(r), 0);
    EXPECT_GT(r.compare(f), 0);
    EXPECT_GT(f.compare(fa), 0);
    EXPECT_EQ(f.compare(f), 0);
}
