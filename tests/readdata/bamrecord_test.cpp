/*
 * Checks the BAM record library against hand-worked results: ordering, CIGAR arithmetic, optional
 * fields, base packing, copying, text output, byte swapping and headers. Most tests turn a SAM
 * line into a record through fromSam, sometimes patch its block by hand to reach a state that
 * htslib's parser would not give, then call one library function and compare. A record keeps name,
 * CIGAR, packed bases, qualities and optional fields in one contiguous block, so edits have to
 * keep the counts, data_len and l_aux in step with the bytes. Many tests are tables of cases run
 * by a loop, and the failing case is usually printed with the message.
 */
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bamtestutil.h"
#include "samrecord.h"
#include "readdata/bamrecord.h"

namespace {

// The returned RecordPtr owns the new record; a line that htslib cannot parse throws from
// recordFromSam, so the test fails before any comparison.
RecordPtr fromSam(const std::string& line) { return RecordPtr(recordFromSam(line)); }

std::string cigarText(const BamRecord* r) {
    std::string s;
    for (int k = 0; k < r->n_cigar; ++k) {
        uint32_t c = bamrec_cigar_at(bamrec_cigar(r), k);
        s += std::to_string(bamrec_oplen(c)) + kCigarOpLetters[bamrec_op(c)];
    }
    return s;
}

// The buffer is filled with '?' first, so a position that bam_unpack_seq fails to write shows up
// in the comparison. With rc set, the bases of a reverse-strand record come back
// reverse-complemented, and forward ones are unchanged.
std::string bases(const BamRecord* r, bool rc = false) {
    std::string s(r->l_qseq, '?');
    bam_unpack_seq(r, s.data(), rc);
    return s;
}

// Gives the qualities as SAM text, Phred value plus 33, so a stored 40 reads as 'I'. A missing
// quality (0xff) has no sensible letter here, which is why the test for missing qualities looks at
// the raw byte instead.
std::string quals(const BamRecord* r) {
    std::string s;
    for (int i = 0; i < r->l_qseq; ++i) s += static_cast<char>(bamrec_qual(r)[i] + 33);
    return s;
}

// Replaces a record's CIGAR with one given as text (htslib's SAM parser
// does not take 'B' operations), moving the rest of the block.
void setCigar(BamRecord* r, const std::string& text) {
    // The operations are parsed into words before the record is touched. Each letter must occur in
    // kCigarOpLetters, since its index there becomes the low four bits: 5M gives 5 << 4 | 0 = 80.
    std::vector<uint32_t> ops;
    for (const char* p = text.c_str(); *p;) {
        char* e;
        uint32_t len = static_cast<uint32_t>(std::strtoul(p, &e, 10));
        ops.push_back(len << 4 | static_cast<uint32_t>(std::strchr(kCigarOpLetters, *e) - kCigarOpLetters));
        p = e + 1;
    }
    // Bases, qualities and optional fields are saved before n_cigar changes, because bamrec_seq
    // finds the bases from n_cigar and would point elsewhere afterwards.
    std::vector<uint8_t> rest(bamrec_seq(r), r->data + r->data_len);
    r->n_cigar = static_cast<uint16_t>(ops.size());
    r->data_len = r->l_qname + 4 * r->n_cigar + static_cast<int32_t>(rest.size());
    // This may replace the block, so the copies below take r->data afresh. The name at the front
    // is not rewritten and has to survive the call. Going from 10M to 5M2B5M, for example, adds
    // two words, or 8 bytes; l_aux stays right because the optional fields only move.
    bam_record_reserve(r, r->data_len);
    std::memcpy(r->data + r->l_qname, ops.data(), 4 * ops.size());
    if (!rest.empty()) std::memcpy(bamrec_seq(r), rest.data(), rest.size());
}

// Reduces a comparison result to -1, 0 or 1, so that the table fixes only the direction of an
// ordering and not its size.
int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

// Walks down the tie-breakers of bam_coord_cmp: contig, position, strand, name, flag, mapping
// quality, mate and insert size. Each row makes the earlier keys equal so that the next one
// decides.
TEST(BamRecord, CoordinateOrder) {
    struct Case { const char* a; const char* b; bool ignoreTid; uint32_t mask; int expect; };
    // In the row with mask 1024, flags 1025 and 1 become equal and mapping quality 60 against 5
    // decides, giving 1. In the row where only one record has a mate contig, the record without
    // one sorts last, just as unplaced reads do.
    const Case cases[] = {
        // Same position: forward before reverse whatever the names.
        {"z\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\t*", "a\t16\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\t*", false, 0, -1},
        // Without a coordinate: after every placed read when tids count...
        {"u\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*", "p\t0\tchr3\t500\t60\t4M\t*\t0\t0\tACGT\t*", false, 0, 1},
        // ...ordered by its pos (-1) when they do not.
        {"u\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*", "p\t0\tchr3\t500\t60\t4M\t*\t0\t0\tACGT\t*", true, 0, -1},
        {"a\t0\tchr2\t10\t60\t4M\t*\t0\t0\tACGT\t*", "a\t0\tchr1\t99\t60\t4M\t*\t0\t0\tACGT\t*", false, 0, 1},
        {"a\t0\tchr2\t10\t60\t4M\t*\t0\t0\tACGT\t*", "a\t0\tchr1\t99\t60\t4M\t*\t0\t0\tACGT\t*", true, 0, -1},
        {"ab\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t*", "aa\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t*", false, 0, 1},
        {"a\t1\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t*", "a\t1024\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t*", false, 0, -1},
        // Flag bits inside the mask are ignored.
        {"a\t1025\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t*", "a\t1\tchr1\t10\t5\t4M\t*\t0\t0\tACGT\t*", false, 1024, 1},
        {"a\t0\tchr1\t10\t60\t4M\tchr2\t5\t0\tACGT\t*", "a\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t*", false, 0, -1},
        {"a\t0\tchr1\t10\t60\t4M\t=\t50\t44\tACGT\t*", "a\t0\tchr1\t10\t60\t4M\t=\t50\t45\tACGT\t*", false, 0, -1},
        // Mask bit 0x20000 makes records that differ only in isize equal.
        {"a\t0\tchr1\t10\t60\t4M\t=\t50\t44\tACGT\t*", "a\t0\tchr1\t10\t60\t4M\t=\t50\t45\tACGT\t*", false, 0x20000, 0},
        {"a\t0\tchr1\t10\t60\t4M\t=\t50\t44\tACGT\t*", "a\t0\tchr1\t10\t60\t4M\t=\t50\t44\tACGT\t*", false, 0, 0},
    };
    for (const Case& c : cases) {
        RecordPtr a = fromSam(c.a), b = fromSam(c.b);
        EXPECT_EQ(sign(bam_coord_cmp(a.get(), b.get(), c.ignoreTid, c.mask)), c.expect) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign; a comparison that is not antisymmetric would
        // give a sort inconsistent answers.
        EXPECT_EQ(sign(bam_coord_cmp(b.get(), a.get(), c.ignoreTid, c.mask)), -c.expect) << c.b << " vs " << c.a;
    }
}

// Covers the end coordinate together with the two length sums, which treat back operations
// differently: the end moves back, while the query and reference lengths simply add up what the
// other operations consume.
TEST(BamRecord, ReferenceEndAndLengths) {
    struct Case { const char* cigar; int32_t end; uint32_t qlen; uint32_t rlen; };
    // All records start at 0-based 100. For 2S3M2I4M1D2N1M5H the reference part is 3+4+1+2+1 = 11,
    // so the end is 111, and the query part is 2+3+2+4+1 = 12, without the hard clip. B counts
    // query bases: in 3M2I2B4M it steps back over just the insertion, so the end is 103+4 = 107;
    // in 4M1D2B3M it crosses the deletion and two matches, so 105-3+3 = 105.
    const Case cases[] = {
        {"4M", 104, 4, 4},
        {"2S3M2I4M1D2N1M5H", 111, 12, 11},
        {"2=1X1P1M", 104, 4, 4},
        {"4I", 100, 4, 0},
        // Back operations move the end back over the reference they re-cover.
        {"5M2B5M", 108, 10, 10},
        {"5M3B", 105, 5, 5},     // a trailing back operation is ignored
        {"2B5M", 105, 5, 5},     // a leading one resets the end to pos
        {"3M2I2B4M", 107, 9, 7},
        {"4M1D2B3M", 105, 7, 8},
        {"2M6B4M", 104, 6, 6},   // walking back runs out: the end resets to pos
    };
    for (const Case& c : cases) {
        // The line has neither CIGAR nor bases, so the lengths checked below can come only from
        // the operations that setCigar puts in.
        RecordPtr r = fromSam(std::string("r\t0\tchr1\t101\t60\t*\t*\t0\t0\t*\t*"));
        setCigar(r.get(), c.cigar);
        EXPECT_EQ(bam_ref_end(r.get(), bamrec_cigar(r.get())), c.end) << c.cigar;
        EXPECT_EQ(bam_cigar_qlen(r.get(), bamrec_cigar(r.get())), c.qlen) << c.cigar;
        EXPECT_EQ(bam_cigar_rlen(r.get(), bamrec_cigar(r.get())), c.rlen) << c.cigar;
    }
}

// The template length runs between the two 5' ends, counting both: a forward read's 5' base is
// pos, a reverse read's is end - 1. Unmapped reads, different contigs and equal 5' positions give
// 0.
TEST(BamRecord, InsertSizeAndMateFlags) {
    struct Case { int32_t tid1; uint32_t flag1; int32_t pos1, end1; int32_t tid2; uint32_t flag2; int32_t pos2, end2; int32_t tlen; };
    // In the first row the reverse mate's 5' base is 299, so the result is 299-100+1 = 200;
    // exchanging the two reads negates it. In the fourth row the reverse read's 5' base is 149,
    // the same as its mate's start, hence 0. Two forward reads at 100 and 101 give 2.
    const Case cases[] = {
        {0, 0x0, 100, 150, 0, 0x10, 250, 300, 200},
        {0, 0x10, 250, 300, 0, 0x0, 100, 150, -200},
        {0, 0x0, 100, 150, 0, 0x0, 100, 150, 0},
        {0, 0x10, 100, 150, 0, 0x0, 149, 200, 0},  // same 5' position
        {0, 0x0, 100, 150, 1, 0x10, 250, 300, 0},  // other contig
        {0, 0x4, 100, 150, 0, 0x10, 250, 300, 0},  // unmapped
        {0, 0x0, 100, 150, 0, 0x4, 250, 300, 0},
        {0, 0x0, 100, 150, 0, 0x0, 101, 150, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bam_tlen(c.tid1, c.flag1, c.pos1, c.end1, c.tid2, c.flag2, c.pos2, c.end2), c.tlen);

    RecordPtr read = fromSam("p\t99\tchr1\t101\t60\t50M\t=\t251\t0\t*\t*");
    // The deletion counts towards the mate's end: 250+30+2+20 = 302, so its 5' base is 301 and the
    // length is 301-100+1 = 202.
    RecordPtr mate = fromSam("p\t147\tchr1\t251\t60\t30M2D20M\t=\t101\t0\t*\t*");
    EXPECT_EQ(bam_record_tlen(read.get(), mate.get()), 202);
    EXPECT_EQ(bam_record_tlen(mate.get(), read.get()), -202);
    RecordPtr noCigar = fromSam("q\t65\tchr1\t301\t0\t*\t=\t101\t0\t*\t*");
    // With the unmapped bit left on the result would be 0, as in the table above. Once it is
    // cleared, the forward read at 300 gives 300-100+1 = 201.
    noCigar->flag &= ~4;  // htslib marks a placed read without CIGAR unmapped
    EXPECT_EQ(bam_record_tlen(read.get(), noCigar.get()), 201);

    struct FlagCase { uint32_t read, mate, readAfter, mateAfter; };
    const FlagCase flags[] = {
        {0x4, 0x0, 0x4, 0x8},
        {0x10, 0x0, 0x10, 0x20},
        {0x0, 0x14, 0x28, 0x14},
        {0x28, 0x0, 0x0, 0x0},        // stale mate bits are cleared
        {0x1 | 0x4 | 0x10, 0x1 | 0x8 | 0x20, 0x1 | 0x4 | 0x10, 0x1 | 0x8 | 0x20},
    };
    for (const FlagCase& f : flags) {
        // bam_sync_mate_flags changes both arguments in place, so it works on copies and the table
        // keeps the input. It derives 0x8 (mate unmapped) and 0x20 (mate reverse) of one read from
        // 0x4 and 0x10 of the other.
        uint32_t r = f.read, m = f.mate;
        bam_sync_mate_flags(r, m);
        EXPECT_EQ(r, f.readAfter);
        EXPECT_EQ(m, f.mateAfter);
    }
}

TEST(BamRecord, AuxAccess) {
    RecordPtr r = fromSam("r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\tIIII\t"
                      "XA:A:q\tXc:i:-5\tXC:i:200\tXs:i:-300\tXS:i:60000\tXi:i:-70000\tXI:i:3000000000\t"
                      "Xf:f:1.25\tXZ:Z:hello\tXH:H:1AE3\tXB:B:s,1,-2,3\tPG:Z:bwa\tRG:Z:rg1");
    // SAM text has no 'd' type: add a double and a field after it by hand.
    const double d = 2.5;
    // The length passed is that of the value alone; tag and type byte come on top. XE is added
    // right after it so that a wrong size for 'd' would make the walk miss XE.
    bam_aux_add(r.get(), "XD", 'd', 8, reinterpret_cast<const uint8_t*>(&d));
    const uint8_t e = 'e';
    bam_aux_add(r.get(), "XE", 'A', 1, &e);
    struct IntCase { const char* tag; int value; };
    // htslib stores each integer in the smallest type that holds it.
    const IntCase ints[] = {{"Xc", -5}, {"XC", 200}, {"Xs", -300}, {"XS", 60000}, {"Xi", -70000},
                            {"XI", static_cast<int>(3000000000u)}};
    for (const IntCase& c : ints) {
        // The returned pointer is at the type byte, just after the two tag letters, which is why
        // *p can be classified. The different integer widths all fall in class 1.
        const uint8_t* p = bam_aux_find(r.get(), c.tag);
        ASSERT_NE(p, nullptr) << c.tag;
        EXPECT_EQ(bam_aux_int(p), c.value) << c.tag;
        EXPECT_EQ(bam_aux_type_class(*p), 1) << c.tag;
    }
    // The field after the 8-byte double is still found.
    EXPECT_DOUBLE_EQ(bam_aux_double(bam_aux_find(r.get(), "XD")), 2.5);
    EXPECT_EQ(bam_aux_char(bam_aux_find(r.get(), "XE")), 'e');
    EXPECT_FLOAT_EQ(bam_aux_float(bam_aux_find(r.get(), "Xf")), 1.25f);
    EXPECT_EQ(bam_aux_char(bam_aux_find(r.get(), "XA")), 'q');
    EXPECT_STREQ(bam_aux_string(bam_aux_find(r.get(), "XZ")), "hello");
    EXPECT_STREQ(bam_aux_string(bam_aux_find(r.get(), "XH")), "1AE3");
    EXPECT_STREQ(bam_aux_string(bam_aux_find(r.get(), "RG")), "rg1");
    EXPECT_EQ(bam_aux_find(r.get(), "NM"), nullptr);
    // Getters of another type, or of no field, give 0 or null.
    EXPECT_EQ(bam_aux_int(bam_aux_find(r.get(), "XZ")), 0);
    EXPECT_EQ(bam_aux_string(bam_aux_find(r.get(), "Xc")), nullptr);
    EXPECT_EQ(bam_aux_int(nullptr), 0);
    EXPECT_EQ(bam_aux_string(nullptr), nullptr);

    std::vector<uint8_t*> list;
    bam_aux_list(r.get(), list);
    // Thirteen fields come from the SAM line and two were added by hand.
    ASSERT_EQ(list.size(), 15u);
    std::vector<std::string> text;
    for (uint8_t* f : list) {
        char buf[64];
        bam_aux_sprint(buf, f);
        text.push_back(buf);
    }
    // Fields are expected in block order, with the two added ones last. An array is shown only as
    // '-', not by its elements.
    const std::vector<std::string> expect = {"XA:A:q", "Xc:i:-5", "XC:i:200", "Xs:i:-300", "XS:i:60000",
                                             "Xi:i:-70000", "XI:i:-1294967296", "Xf:f:1.250000", "XZ:Z:hello",
                                             "XH:H:1AE3", "XB:B:-", "PG:Z:bwa", "RG:Z:rg1", "XD:d:2.500000",
                                             "XE:A:e"};
    EXPECT_EQ(text, expect);
    char small[6];
    // list[8] is XZ. The buffer has room for five characters and the NUL, so the text is cut after
    // "XZ:Z:" and the result is the length actually written, not the ten characters of the full
    // field.
    EXPECT_EQ(bam_aux_format(small, sizeof small, list[8]), 5);
    EXPECT_STREQ(small, "XZ:Z:");

    // Removing and dropping fields moves the rest down.
    int32_t before = r->data_len;
    EXPECT_NE(bam_aux_drop_PG(r.get()), nullptr);
    // PG:Z:bwa takes 2 tag bytes, 1 type byte and 4 for the string with its NUL: 7. A second drop
    // finds nothing and returns null.
    EXPECT_EQ(r->data_len, before - 7);
    EXPECT_EQ(bam_aux_drop_PG(r.get()), nullptr);
    EXPECT_EQ(bam_aux_remove(r.get(), bam_aux_find(r.get(), "XB")), 0);
    // XB takes 2 tag bytes, type, subtype, a 4-byte count and three 2-byte values: 14.
    EXPECT_EQ(r->data_len, before - 7 - 14);
    EXPECT_EQ(r->l_aux, r->data_len - bamrec_core_len(r.get()));
    EXPECT_STREQ(bam_aux_string(bam_aux_find(r.get(), "RG")), "rg1");
    // The pointers collected earlier no longer match the fields, since the bytes after each
    // removed one have moved. Collecting again also shows that the list is replaced and not
    // appended to: 15 - 2 = 13.
    bam_aux_list(r.get(), list);
    EXPECT_EQ(list.size(), 13u);
}

// Builds a record that is only a name of 99 letters and a NUL, so every size below can be counted
// by hand.
TEST(BamRecord, AuxAddGrowsByPowersOfTwo) {
    RecordPtr r(bam_record_alloc());
    r->l_qname = 100;
    bam_record_reserve(r.get(), 100);
    std::memset(r->data, 'a', 99);
    r->data[99] = 0;
    r->data_len = 100;
    ASSERT_EQ(r->m_data, 128);
    // Only the recorded capacity is lowered. Adding XY needs 100+2+1+3 = 106 bytes, which no
    // longer fits, so the add has to grow the block, and it grows to 128, not to 106.
    r->m_data = 100;  // as if allocated exactly
    const uint8_t v[3] = {'x', 'y', 0};
    bam_aux_add(r.get(), "XY", 'Z', 3, v);
    EXPECT_EQ(r->data_len, 106);
    EXPECT_EQ(r->m_data, 128);
    EXPECT_EQ(r->l_aux, 6);
    EXPECT_STREQ(bam_aux_string(bam_aux_find(r.get(), "XY")), "xy");
    const int32_t i = 42;
    bam_aux_add(r.get(), "NM", 'i', 4, reinterpret_cast<const uint8_t*>(&i));
    EXPECT_EQ(bam_aux_int(bam_aux_find(r.get(), "NM")), 42);
    // The integer field adds 2+1+4 = 7 bytes to 106 and still fits in 128.
    EXPECT_EQ(r->data_len, 113);
}

TEST(BamRecord, DamagedAuxIsNeverReadPastTheBlock) {
    // The last field claims more bytes than the block holds: walks stop
    // before it (checked under AddressSanitizer by exact-size blocks).
    struct Case { std::vector<uint8_t> aux; size_t listed; };
    // Each entry is the raw optional-field area, with counts in little-endian order. In the
    // second, 0x7fffffff elements of 4 bytes overflow a 32-bit size, so a walk has to check the
    // count without trusting the product. Where an intact NM field comes first, it must still be
    // listed.
    const Case cases[] = {
        {{'X', 'Z', 'Z', 'a', 'b'}, 0},                      // string without NUL
        {{'N', 'M', 'C', 1, 'X', 'B', 'B', 'i', 0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0}, 1},  // huge array
        {{'N', 'M', 'C', 1, 'X', 'B', 'B', 'c', 0xff, 0xff, 0xff, 0xff}, 1},  // negative count
        {{'N', 'M', 'i', 1, 0}, 0},                           // short integer
        {{'N', 'M', 'C', 1, 'X'}, 1},                         // a lone byte
    };
    for (const Case& c : cases) {
        RecordPtr base = fromSam("r\t0\tchr1\t1\t60\t2M\t*\t0\t0\tAC\tII");
        // This copies the struct only, so tmp shares base's block until its own is allocated
        // below. tmp has no RecordPtr, and its block is therefore freed by hand.
        BamRecord tmp = *base;
        tmp.data_len = base->data_len + static_cast<int32_t>(c.aux.size());
        tmp.l_aux = static_cast<int32_t>(c.aux.size());
        // The block is exactly data_len bytes, with no spare capacity, so reading even one byte
        // too far leaves the allocation and AddressSanitizer reports it.
        tmp.data = static_cast<uint8_t*>(std::malloc(tmp.data_len));
        tmp.m_data = tmp.data_len;
        std::memcpy(tmp.data, base->data, base->data_len);
        std::memcpy(tmp.data + base->data_len, c.aux.data(), c.aux.size());
        std::vector<uint8_t*> list;
        bam_aux_list(&tmp, list);
        EXPECT_EQ(list.size(), c.listed);
        EXPECT_EQ(bam_aux_find(&tmp, "XB"), nullptr);
        EXPECT_EQ(bam_aux_find(&tmp, "XZ"), nullptr);
        std::vector<char> text(4096);
        // No result is checked: the call is here so that the text writer also walks the damaged
        // fields, which mode 2 prints. The null name table with count 0 means that the contig
        // cannot be looked up.
        bam_to_text(&tmp, text.data(), 2, nullptr, 0);
        std::free(tmp.data);
    }
}

// The record's bases are stored in reference direction. For a reverse read, the switch converts to
// or from the strand that was sequenced, by reversing and complementing.
TEST(BamRecord, PackAndUnpackBases) {
    RecordPtr fwd = fromSam("r\t0\tchr1\t1\t60\t7M\t*\t0\t0\tACGTNRY\t*");
    EXPECT_EQ(bases(fwd.get()), "ACGTNRY");
    EXPECT_EQ(bases(fwd.get(), true), "ACGTNRY");  // forward: unchanged
    RecordPtr rev = fromSam("r\t16\tchr1\t1\t60\t7M\t*\t0\t0\tAACGTTM\t*");
    EXPECT_EQ(bases(rev.get()), "AACGTTM");
    // AACGTTM reversed is MTTGCAA, and complemented KAACGTT; the ambiguity code M (A or C) turns
    // into K (T or G).
    EXPECT_EQ(bases(rev.get(), true), "KAACGTT");

    // Packing writes what unpacking reads; with the flag and the switch the
    // letters are taken as the read's own strand.
    bam_pack_seq(rev.get(), "GATTACA", false);
    EXPECT_EQ(bases(rev.get()), "GATTACA");
    bam_pack_seq(rev.get(), "GATTACA", true);
    EXPECT_EQ(bases(rev.get()), "TGTAATC");
    EXPECT_EQ(bases(rev.get(), true), "GATTACA");
    // Letters are case-sensitive: lower case packs '='.
    bam_pack_seq(fwd.get(), "acgTNxA", false);
    EXPECT_EQ(bases(fwd.get()), "===TN=A");
}

// Unpacking in whole vector widths and the bytes left over, against
// htslib's own reading of the same packed bytes: every code in both nibbles,
// lengths around the vector width (odd ones end on a half byte), and a
// sequence that does not start on an aligned address.
TEST(BamRecord, UnpackMatchesHtslibAtEveryLength) {
    const int lengths[] = {0, 1, 2, 15, 31, 32, 33, 63, 64, 65, 150, 151, 301, 1000};
    uint32_t seed = 12345;
    for (int n : lengths) {
        // recordFromHts drops htslib's name padding, so the bases start right after name, NUL and
        // one CIGAR word: offset 1+1+4 = 6 for the short name and 4+1+4 = 9 for the long one.
        for (int nameLen : {1, 4}) {  // moves the packed bases off alignment
            std::string letters(size_t(n), '=');
            for (char& c : letters) {
                // A fixed seed makes the letters the same on each run. The code is taken from bits
                // 16 to 19, as the low bits of such a generator repeat after a short period.
                seed = seed * 1103515245u + 12345u;
                c = "=ACMGRSVTWYHKDBN"[(seed >> 16) & 15];
            }
            bam1_t* b = bam_init1();
            const std::string name(size_t(nameLen), 'q');
            const uint32_t cig = uint32_t(n) << 4;  // nM
            // A length of 0 gets no CIGAR operation at all. The reads are unmapped and have no
            // contig, so only name, CIGAR and bases matter here.
            ASSERT_GE(bam_set1(b, name.size(), name.c_str(), 4, -1, -1, 0, n ? 1 : 0, &cig, -1, -1, 0, size_t(n),
                               letters.c_str(), nullptr, 0),
                      0);
            std::string want(size_t(n), '?');
            // The reference answer is read from htslib's record before that is freed, and is
            // independent of the code under test.
            for (int i = 0; i < n; ++i) want[size_t(i)] = seq_nt16_str[bam_seqi(bam_get_seq(b), i)];
            RecordPtr r(recordFromHts(b));
            bam_destroy1(b);
            EXPECT_EQ(want, letters) << n;  // the oracle read back what was packed
            EXPECT_EQ(bases(r.get()), want) << "length " << n << ", name " << nameLen;
        }
    }
}

// Two ways of copying differ in the block they leave: a duplicate is allocated exactly to size,
// while copying into an existing record rounds the capacity up or keeps a block that is already
// big enough.
TEST(BamRecord, DupAndCopy) {
    RecordPtr src = fromSam("r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:x");
    RecordPtr dup(bam_record_dup(src.get()));
    EXPECT_EQ(dup->m_data, src->data_len);
    EXPECT_EQ(bam_full_cmp(dup.get(), src.get(), 5, nullptr, nullptr, false, 0), 0);

    RecordPtr small(bam_record_alloc());
    bam_record_copy(small.get(), src.get());
    EXPECT_EQ(small->m_data, static_cast<int32_t>(bam_round_capacity(src->data_len)));
    EXPECT_EQ(std::memcmp(small->data, src->data, src->data_len), 0);
    EXPECT_EQ(small->l_aux, src->l_aux);

    RecordPtr big(bam_record_alloc());
    bam_record_reserve(big.get(), 1000);
    uint8_t* block = big->data;
    bam_record_copy(big.get(), src.get());
    EXPECT_EQ(big->data, block);  // keeps its own, larger block
    // 1000 was rounded up to 1024 by the reserve, and copying a short record does not shrink it.
    EXPECT_EQ(big->m_data, 1024);
    EXPECT_EQ(bam_full_cmp(big.get(), src.get(), 5, nullptr, nullptr, false, 0), 0);
}

// Removing a back operation merges the bases it covers twice into one, so CIGAR, bases and
// qualities all get shorter while the optional fields must move down intact. On failure (-1) the
// contents stay as they were and the record is marked unmapped.
TEST(BamRecord, StripBackOperations) {
    struct Case { const char* cigar; const char* seq; const char* qual; int rc;
                  const char* cigarAfter; const char* seqAfter; const char* qualAfter; bool unmapped; };
    // In the second row the last two bases of the first 5M, T (40) and A (10), meet C (20) and T
    // (40). T beats C and keeps 40-20 = 20, '5'; T beats A and keeps 40-10 = 30, '?'. That leaves
    // 5+5-2 = 8 bases. In the last row 3B asks for more bases than the two before it, so it fails.
    const Case cases[] = {
        // Overlap of two bases with equal bases: the better quality stays.
        {"5M2B5M", "ACGTATAGGC", "IIII5?IIII", 0, "8M", "ACGTAGGC", "IIIIIIII", false},
        // Different bases: the better base stays, its quality reduced.
        {"5M2B5M", "ACGTACTGGC", "IIII+5IIII", 0, "8M", "ACGTTGGC", "III5?III", false},
        {"3S4M2B3M", "TTTACGTGTA", "IIIIIIIIII", 0, "3S5M", "TTTACGTA", "IIIIIIII", false},
        {"4M2B", "ACGT", "IIII", 0, "4M", "ACGT", "IIII", false},  // trailing B ignored
        {"2B4M", "ACGT", "IIII", -1, "2B4M", "ACGT", "IIII", true},
        {"2M3B2M", "ACGT", "IIII", -1, "2M3B2M", "ACGT", "IIII", true},
    };
    for (const Case& c : cases) {
        // htslib checks the CIGAR against the sequence length, so the line is parsed with a plain
        // match over the whole sequence, and the real operations are put in afterwards.
        RecordPtr r = fromSam(std::string("r\t0\tchr1\t11\t60\t") + std::to_string(std::strlen(c.seq)) + "M\t*\t0\t0\t" +
                          c.seq + "\t" + c.qual + "\tRG:Z:g1\tNM:i:3");
        setCigar(r.get(), c.cigar);
        EXPECT_EQ(bam_strip_B_ops(r.get()), c.rc) << c.cigar;
        EXPECT_EQ(cigarText(r.get()), c.cigarAfter) << c.cigar;
        EXPECT_EQ(bases(r.get()), c.seqAfter) << c.cigar;
        EXPECT_EQ(quals(r.get()), c.qualAfter) << c.cigar;
        EXPECT_EQ(static_cast<bool>(r->flag & 4), c.unmapped) << c.cigar;
        // The merged record must leave no gap: the core part and the optional fields together
        // account for the whole block.
        EXPECT_EQ(r->data_len, bamrec_core_len(r.get()) + r->l_aux) << c.cigar;
        EXPECT_STREQ(bam_aux_string(bam_aux_find(r.get(), "RG")), "g1") << c.cigar;
        EXPECT_EQ(bam_aux_int(bam_aux_find(r.get(), "NM")), 3) << c.cigar;
    }
    // Missing qualities stay missing.
    RecordPtr noQual = fromSam("r\t0\tchr1\t11\t60\t6M\t*\t0\t0\tACGTAC\t*");
    setCigar(noQual.get(), "4M1B2M");
    EXPECT_EQ(bam_strip_B_ops(noQual.get()), 0);
    EXPECT_EQ(cigarText(noQual.get()), "5M");
    EXPECT_EQ(bamrec_qual(noQual.get())[0], 0xff);
}

TEST(BamRecord, TextForms) {
    // The table has two names while the test header has three contigs, so a read on chr3 is out of
    // range and prints as INVALID_TID.
    char* names[] = {const_cast<char*>("chr1"), const_cast<char*>("chr2")};
    struct Case { const char* sam; int mode; const char* text; };
    // Mode 0 is the short space-separated form, mode 1 a SAM line without optional fields, mode 2
    // the same line with them. In mode 0, 3M1D2M at 101 covers six reference bases and prints the
    // end as 101+6 = 107.
    const Case cases[] = {
        {"u1\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t*", 0, "* 0 1 4 u1 0 * 0 0"},
        {"r1\t99\tchr1\t101\t60\t3M1D2M\t=\t201\t150\tACGTA\tIIII#", 0, "chr1 101 107 99 r1 60 chr1 201 150"},
        {"r1\t99\tchr2\t101\t60\t3M1D2M\t=\t201\t150\tACGTA\tIIII#\tNM:i:1\tXZ:Z:ab", 1,
         "r1\t99\tchr2\t101\t60\t3M1D2M\t=\t201\t150\tACGTA\tIIII#"},
        {"r1\t99\tchr2\t101\t60\t3M1D2M\t=\t201\t150\tACGTA\tIIII#\tNM:i:1\tXZ:Z:ab", 2,
         "r1\t99\tchr2\t101\t60\t3M1D2M\t=\t201\t150\tACGTA\tIIII#\tNM:i:1\tXZ:Z:ab"},
        {"r2\t65\tchr3\t5\t0\t2M\tchr1\t7\t0\tAC\tII", 1, "r2\t65\tINVALID_TID\t5\t0\t2M\tchr1\t7\t0\tAC\tII"},
    };
    for (const Case& c : cases) {
        RecordPtr r = fromSam(c.sam);
        char buf[512];
        int n = bam_to_text(r.get(), buf, c.mode, names, 2);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
    }
    char buf[128];
    bam_text_header(buf, false);
    EXPECT_STREQ(buf, "#tid pos end flag qname qual mtid mpos isize");
    bam_text_header(buf, true);
    EXPECT_STREQ(buf, "#qname flag tid pos qual cigar mtid mpos isize bases quals");
}

// Shows what each level adds: 0 compares the coordinate key only, 1 also the bases, 2 and 3 also
// the listed tags, 4 all tags except the listed ones, and 5 the tags in their stored order too.
TEST(BamRecord, DeepComparison) {
    const std::string base = "r\t0\tchr1\t11\t60\t4M\t*\t0\t0\tACGT\tIIII";
    RecordPtr a = fromSam(base + "\tNM:i:1\tRG:Z:x\tXA:A:p");
    RecordPtr sameOtherOrder = fromSam(base + "\tXA:A:p\tRG:Z:x\tNM:i:1");
    RecordPtr otherBases = fromSam("r\t0\tchr1\t11\t60\t4M\t*\t0\t0\tACGA\tIIII\tNM:i:1\tRG:Z:x\tXA:A:p");
    RecordPtr otherNM = fromSam(base + "\tNM:i:2\tRG:Z:x\tXA:A:p");
    RecordPtr noNM = fromSam(base + "\tRG:Z:x\tXA:A:p");
    RecordPtr nmAsString = fromSam(base + "\tNM:Z:1\tRG:Z:x\tXA:A:p");
    std::vector<std::string> nm = {"NM"}, rgXa = {"RG", "XA"};
    // Starts at a value the comparison would not give here, so the 0 checked below proves that the
    // coordinate result was written.
    int coord = 99;
    EXPECT_EQ(bam_full_cmp(a.get(), otherBases.get(), 0, nullptr, &coord, false, 0), 0);
    EXPECT_EQ(coord, 0);
    EXPECT_NE(bam_full_cmp(a.get(), otherBases.get(), 1, nullptr, nullptr, false, 0), 0);
    EXPECT_EQ(bam_full_cmp(a.get(), otherNM.get(), 1, nullptr, nullptr, false, 0), 0);
    EXPECT_LT(bam_full_cmp(a.get(), otherNM.get(), 2, &nm, nullptr, false, 0), 0);
    EXPECT_EQ(bam_full_cmp(a.get(), otherNM.get(), 3, &rgXa, nullptr, false, 0), 0);
    // A tag present on one side only decides by presence: the record that has it is the greater.
    EXPECT_EQ(bam_full_cmp(a.get(), noNM.get(), 2, &nm, nullptr, false, 0), 1);
    EXPECT_EQ(bam_full_cmp(noNM.get(), a.get(), 2, &nm, nullptr, false, 0), -1);
    EXPECT_EQ(bam_full_cmp(nmAsString.get(), a.get(), 2, &nm, nullptr, false, 0), 4);  // class 5 - class 1
    // Level 4 ignores field order and the listed tags.
    EXPECT_EQ(bam_full_cmp(a.get(), sameOtherOrder.get(), 4, nullptr, nullptr, false, 0), 0);
    EXPECT_NE(bam_full_cmp(a.get(), sameOtherOrder.get(), 5, nullptr, nullptr, false, 0), 0);
    EXPECT_EQ(bam_full_cmp(a.get(), otherNM.get(), 4, &nm, nullptr, false, 0), 0);
    EXPECT_LT(bam_full_cmp(a.get(), otherNM.get(), 4, nullptr, nullptr, false, 0), 0);
    EXPECT_GT(bam_full_cmp(a.get(), noNM.get(), 4, nullptr, nullptr, false, 0), 0);

    // A BI field that runs past its record is reported with the read's name.
    RecordPtr bi = fromSam(base + "\tBI:Z:@@@@");
    // The read has four bases; this BI value has three characters, one fewer than the value in the
    // other record.
    RecordPtr shortBi = fromSam(base + "\tBI:Z:@@@");
    std::vector<std::string> biTag = {"BI"};
    EXPECT_EQ(bam_full_cmp(bi.get(), bi.get(), 2, &biTag, nullptr, false, 0), 0);
    try {
        bam_full_cmp(bi.get(), shortBi.get(), 2, &biTag, nullptr, false, 0);
        // Without this line, a comparison that returned normally would let the test pass.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "corrupt aux data for tag BI in the second bam file, read name r");
    }
}

TEST(BamRecord, SwapData) {
    RecordPtr r = fromSam("r\t0\tchr1\t11\t60\t2M1I1M\t*\t0\t0\tACGT\tIIII\tXs:i:-300\tXi:i:-70000\t"
                      "XB:B:i,1,2\tXZ:Z:abc");
    const double d = 1.5;
    bam_aux_add(r.get(), "XD", 'd', 8, reinterpret_cast<const uint8_t*>(&d));
    // Keeps the block as it was, since the swap works in place and the checks need the earlier
    // bytes.
    std::vector<uint8_t> orig(r->data, r->data + r->data_len);
    std::map<std::string, size_t> where;
    // Offsets are taken before the swap: afterwards the array count is byte-reversed, and a walk
    // over the fields would misjudge where XB ends. They point at the type byte.
    for (const char* tag : {"Xs", "Xi", "XB", "XD", "XZ"}) where[tag] = bam_aux_find(r.get(), tag) - r->data;
    bam_swap_data(r.get(), r->data_len, r->data);
    // Checks that size bytes, at offset from the type byte, are now the original ones in reverse
    // order.
    auto at = [&](const char* tag, int offset, int size) {
        size_t o = where[tag] + offset;
        std::vector<uint8_t> now(r->data + o, r->data + o + size), was(orig.begin() + o, orig.begin() + o + size);
        std::reverse(was.begin(), was.end());
        EXPECT_EQ(now, was) << tag;
    };
    for (int k = 0; k < 3; ++k) {
        std::vector<uint8_t> now(r->data + r->l_qname + 4 * k, r->data + r->l_qname + 4 * k + 4);
        std::vector<uint8_t> was(orig.begin() + r->l_qname + 4 * k, orig.begin() + r->l_qname + 4 * k + 4);
        std::reverse(was.begin(), was.end());
        EXPECT_EQ(now, was);
    }
    at("Xs", 1, 2);
    at("Xi", 1, 4);
    at("XD", 1, 8);
    // From the type byte of XB, the subtype is at 1, the count at 2 to 5, and the two elements at
    // 6 and 10. Each is swapped as a number of its own, not the array as a whole.
    at("XB", 2, 4);   // the count
    at("XB", 6, 4);   // each element
    at("XB", 10, 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(r->data + where["XZ"] + 1), "abc");
    // The bases start after the name and three CIGAR words (12 bytes). Two bytes of packed bases
    // and four qualities are single-byte data and must not change.
    EXPECT_EQ(std::memcmp(bamrec_seq(r.get()), orig.data() + r->l_qname + 12, 6), 0);  // bases, qualities
}

TEST(BamRecord, Headers) {
    // Builds a header with C allocations, because it is later handed to bam_header_free. With no
    // targets, the arrays stay as bam_header_alloc left them.
    auto make = [](std::vector<std::pair<const char*, uint32_t>> targets, const char* text) {
        BamHeader* h = bam_header_alloc();
        h->n_targets = static_cast<int32_t>(targets.size());
        if (!targets.empty()) {
            h->target_name = static_cast<char**>(std::calloc(targets.size(), sizeof(char*)));
            h->target_len = static_cast<uint32_t*>(std::calloc(targets.size(), sizeof(uint32_t)));
            for (size_t i = 0; i < targets.size(); ++i) {
                h->target_name[i] = strdup(targets[i].first);
                h->target_len[i] = targets[i].second;
            }
        }
        h->l_text = static_cast<uint32_t>(std::strlen(text));
        h->text = strdup(text);
        return h;
    };
    BamHeader* a = make({{"chr1", 100}, {"chr2", 50}}, "@HD\tVN:1.6\n");
    BamHeader* dup = bam_header_dup(a);
    // Both the array of names and the names themselves must be new; a duplicate that shared them
    // would be freed twice at the end of the test.
    EXPECT_NE(dup->target_name, a->target_name);
    EXPECT_NE(dup->target_name[0], a->target_name[0]);
    EXPECT_EQ(bam_header_cmp(a, dup), 0);
    EXPECT_STREQ(dup->text, "@HD\tVN:1.6\n");
    EXPECT_EQ(bam_header_dup(nullptr), nullptr);

    BamHeader* longer = make({{"chr1", 100}, {"chr2", 60}}, "");
    BamHeader* renamed = make({{"chr1", 100}, {"chr3", 50}}, "");
    BamHeader* none = make({}, "");
    // The names agree up to chr2, so the contig length decides, 50 against 60. With equal lengths
    // the name decides, and a header without targets sorts first.
    EXPECT_EQ(bam_header_cmp(a, longer), -1);
    EXPECT_EQ(bam_header_cmp(longer, a), 1);
    EXPECT_LT(bam_header_cmp(a, renamed), 0);
    EXPECT_EQ(bam_header_cmp(none, a), -1);
    EXPECT_EQ(bam_header_cmp(a, none), 1);
    EXPECT_EQ(bam_header_cmp(none, none), 0);
    for (BamHeader* h : {a, dup, longer, renamed, none}) bam_header_free(h);
}

TEST(BamRecord, CigarHeldInTag) {
    // The CG field is added by hand: htslib's own reading would move it into
    // the CIGAR. 3M2I5M as CG words: length << 4 | operation.
    struct Case { const char* line; char subtype; std::vector<uint32_t> words; int count; };
    // The operations consume 3+2+5 = 10 query bases and 3+5 = 8 reference bases, the two numbers
    // that a CIGAR of 10S8N announces.
    const std::vector<uint32_t> real = {48, 33, 80};
    // The tag is accepted only if both numbers fit. 10S9N announces a span of 9 instead of 8; the
    // word 17 is 1I, which makes the query length 9 instead of 10. A count of -1 means that null
    // is expected.
    const Case cases[] = {
        {"r\t0\tchr1\t101\t60\t10S8N\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII", 'I', real, 3},
        {"r\t0\tchr1\t101\t60\t10S8N\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tXA:Z:x", 'i', real, 3},
        // A record without bases: the CIGAR's query length is its own.
        {"r\t0\tchr1\t101\t60\t0S8N\t*\t0\t0\t*\t*", 'I', real, 3},
        // The stand-in's reference span or query length disagrees.
        {"r\t0\tchr1\t101\t60\t10S9N\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII", 'I', real, -1},
        {"r\t0\tchr1\t101\t60\t10S8N\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII", 'I', {48, 17, 80}, -1},
        // Not a stand-in, a field of another type, no field, unmapped.
        {"r\t0\tchr1\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII", 'I', real, -1},
        {"r\t0\tchr1\t101\t60\t10S8N\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII", 'S', real, -1},
        {"r\t0\tchr1\t101\t60\t10S8N\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII", 0, {}, -1},
        {"r\t4\t*\t0\t0\t10S8N\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII", 'I', real, -1},
    };
    // Lays out the value of a B field: subtype byte, 4-byte count, then the words, 5 + 4*3 = 17
    // bytes for three operations. The words go in by memcpy because they start at an odd offset.
    auto addCg = [](BamRecord* r, char subtype, const std::vector<uint32_t>& words) {
        std::vector<uint8_t> bytes(5 + 4 * words.size());
        bytes[0] = uint8_t(subtype);
        const uint32_t n = uint32_t(words.size());
        std::memcpy(&bytes[1], &n, 4);
        // 'S' words are 16 bits wide; the test only needs the type refused.
        if (!words.empty()) std::memcpy(&bytes[5], words.data(), 4 * words.size());
        bam_aux_add(r, "CG", 'B', int(bytes.size()), bytes.data());
    };
    for (const Case& c : cases) {
        RecordPtr r = fromSam(c.line);
        ASSERT_TRUE(r) << c.line;
        if (c.subtype) addCg(r.get(), c.subtype, c.words);
        uint32_t n = 0;
        const uint32_t* cigar = bam_cigar_in_tag(r.get(), n);
        if (c.count < 0) {
            EXPECT_EQ(cigar, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(cigar, nullptr) << c.line;
        ASSERT_EQ(n, uint32_t(c.count)) << c.line;
        for (int k = 0; k < c.count; ++k) EXPECT_EQ(bamrec_cigar_at(cigar, k), real[size_t(k)]) << c.line;
    }
    // A count that runs past the block is refused.
    RecordPtr r = fromSam(cases[0].line);
    addCg(r.get(), 'I', real);
    uint8_t* type = bam_aux_find(r.get(), "CG");
    const uint32_t tooMany = 4;
    // Skips the type and subtype bytes to reach the count. CG is the last field, so claiming 4
    // words (16 bytes) where 12 bytes follow runs past the end of the block.
    std::memcpy(type + 2, &tooMany, 4);
    uint32_t n = 0;
    EXPECT_EQ(bam_cigar_in_tag(r.get(), n), nullptr);
}
