/*
 * Tests how reads are cut down to clips and how clips are joined to their mates. A Spec becomes
 * SAM text and then a BAMRead, a clip method fills a ReadClip from it, and the result is compared
 * with values worked out by hand or with those of a slower, plainer routine. Clips point to their
 * read and, once linked, to another clip of the same vector, so the tests keep the reads alive and
 * leave a linked vector unchanged. Order matters: clips are made first, then linked, and
 * mate-aware qualities are asked for last. The random tests use fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bamtestutil.h"
#include "readdata/readclip.h"

namespace {
// A read as SAM fields; positions are 0-based here. Bases default to a
// repeat of ACGT and qualities to 30, as many as the CIGAR reads.
struct Spec {
    // The text is borrowed, as is the name below. makeRead copies both into the SAM line, so they
    // must live until that call returns, or longer if the Spec is used again.
    const char* cigar;
    int pos;
    int flag = 0;
    // With -1 the SAM line gets "*" and 0 for the mate, which SAM takes as no mate position. A
    // value from 0 up becomes "=" and the 1-based position.
    int matePos = -1;
    int isize = 0;
    // May be shorter than the read: {5, 5} on a 10M read gives 5, 5 and then eight times 30.
    std::vector<int> quals = {};
    // May be shorter than the read too. The fill goes by position in the read and does not restart
    // at A: "GG" on 5M gives GGGTA.
    std::string seq = "";
    const char* name = "r";
};

// Adds up the operations that consume read bases: 10M5D10M gives 20 and 10M2I10M gives 22. An
// empty CIGAR gives 0.
int queryLength(const char* cigar) {
    int n = 0, total = 0;
    for (const char* c = cigar; *c; ++c) {
        if (isdigit(static_cast<unsigned char>(*c))) {
            n = n * 10 + (*c - '0');
            continue;
        }
        // The loop stops before the terminating zero, which strchr would otherwise count as found.
        // The length is reset after skipped operations as well, or the 5 of 5D would run into the
        // digits that follow it.
        if (strchr("MIS=X", *c)) total += n;
        n = 0;
    }
    return total;
}

// Built by htslib from SAM text, then made into the read the read window
// would hand out.
std::unique_ptr<BAMRead> makeRead(const Spec& s) {
    // Bases and qualities are both filled to this length, because htslib refuses a record whose
    // sequence length differs from what its CIGAR reads.
    int len = queryLength(s.cigar);
    std::string seq = s.seq;
    for (int i = int(seq.size()); i < len; ++i) seq += "ACGT"[i % 4];
    std::string qual;
    // SAM writes a quality as the character with code 33 plus the value, so the default 30 becomes
    // code 63, a question mark.
    for (int i = 0; i < len; ++i) qual += char(33 + (i < int(s.quals.size()) ? s.quals[i] : 30));
    // SAM positions are 1-based: pos 100 is written as 101, and a matePos of -1 comes out as 0.
    // The mapping quality is the same 60 for all reads built here.
    std::string line = std::string(s.name) + "\t" + std::to_string(s.flag) + "\tchr1\t" +
                       std::to_string(s.pos + 1) + "\t60\t" + s.cigar + "\t" +
                       (s.matePos >= 0 ? "=" : "*") + "\t" + std::to_string(s.matePos + 1) +
                       "\t" + std::to_string(s.isize) + "\t" + seq + "\t" + qual;
    BamRecord* rec = recordFromSam(line);
    // The record is released right after this while the read lives on in the caller, so the read
    // has to stand without this pointer.
    std::unique_ptr<BAMRead> read(BAMRead::make(rec, nullptr, false));
    bam_record_free(rec);
    return read;
}

// Spells out runs of count and quality: {{10, 30}, {10, 10}} gives ten 30s followed by ten 10s.
std::vector<int> repeat(std::vector<std::pair<int, int>> runs) {
    std::vector<int> out;
    for (auto [count, q] : runs) out.insert(out.end(), count, q);
    return out;
}

// Both ranges are half-open. With ok false the other fields are not looked at, so {false} is a
// complete entry.
struct Expect {
    bool ok;
    int readBeg = 0, readEnd = 0;
    Locus refBeg = 0, refEnd = 0;
};

// The ASSERT ends only this helper, not the calling test, which then goes on with its own checks.
// The mate has to be null because a clip that was just made is not linked yet.
void expectClip(bool ok, const ReadClip& c, const Read* read, const Expect& e) {
    ASSERT_EQ(ok, e.ok);
    if (!ok) return;
    EXPECT_EQ(c.read, read);
    EXPECT_EQ(c.readBeg, e.readBeg);
    EXPECT_EQ(c.readEnd, e.readEnd);
    EXPECT_EQ(c.refBeg, e.refBeg);
    EXPECT_EQ(c.refEnd, e.refEnd);
    EXPECT_EQ(c.mate, nullptr);
}

constexpr int kPairMateRev = 0x21;  // paired, mate reverse: a forward read facing its mate
constexpr int kPairRev = 0x11;      // paired, reverse, mate forward
}  // namespace

// Example for the insertion rows: 10M2I10M at 100 cut to [110, 115) starts at read base 10, so
// both inserted bases are in, and ends at 10 + 2 + 5 = 17. Cut to [105, 110), it ends at 12, again
// with the insertion. For 10M5D10M, window end 116 takes one base past the deletion and gives read
// end 11.
TEST(ReadClip, ClipToWindow) {
    struct Case {
        Spec read;
        // The window is half-open like the clip: 10M at 100 covers [100, 110), so a window that
        // ends at 100 or one that starts at 110 yields no clip.
        Locus beg, end;
        Expect want;
    } cases[] = {
        // a leading soft clip belongs to a clip that starts at the read start
        {{"5S20M", 100}, 0, 200, {true, 0, 25, 100, 120}},
        {{"20M5S", 100}, 110, 1000, {true, 10, 25, 110, 120}},
        // a start inside a deletion moves to its end; a window inside it is empty
        {{"10M5D10M", 100}, 112, 130, {true, 10, 20, 115, 125}},
        {{"10M5D10M", 100}, 112, 114, {false}},
        // an end inside a deletion, or right after one, moves to its start
        {{"10M5D10M", 100}, 100, 113, {true, 0, 10, 100, 110}},
        {{"10M5D10M", 100}, 100, 115, {true, 0, 10, 100, 110}},
        {{"10M5D10M", 100}, 100, 116, {true, 0, 11, 100, 116}},
        // an insertion at the window start belongs to it, at the end too
        {{"10M2I10M", 100}, 110, 115, {true, 10, 17, 110, 115}},
        {{"10M2I10M", 100}, 105, 110, {true, 5, 12, 105, 110}},
        {{"5D10M", 100}, 100, 110, {true, 0, 5, 105, 110}},
        {{"5D10M", 100}, 100, 104, {false}},
        {{"10M", 100}, 110, 200, {false}},
        {{"10M", 100}, 0, 100, {false}},
    };
    for (const Case& c : cases) {
        // The rows share the same checks, so only this trace tells which read and window a failure
        // belongs to.
        SCOPED_TRACE(std::string(c.read.cigar) + " [" + std::to_string(c.beg) + "," +
                     std::to_string(c.end) + ")");
        auto read = makeRead(c.read);
        ReadClip clip;
        bool ok = read->clipToWindow(c.beg, c.end, clip);
        expectClip(ok, clip, read.get(), c.want);
        if (ok) {
            // Here the aligned range is the clip's own range. getClip differs: it reports the
            // aligned range of the read even where the window cuts it.
            EXPECT_EQ(clip.alignBeg, clip.refBeg);
            EXPECT_EQ(clip.alignEnd, clip.refEnd);
        }
    }
}

// Adapter rows: a forward 100M read at 1000 with insert size 80 keeps 81 bases, up to 1081. A
// reverse read that ends at 1100 with insert size -80 starts at 1100 - 80 = 1020 and so loses its
// first 20 bases. With -110 the fragment reaches back to 990, before the read, and nothing is cut.
TEST(ReadClip, GetClip) {
    struct Case {
        const char* what;
        Spec read;
        Locus beg, end;
        // Trimming goes inward from each end and stops at the first base of at least this quality.
        // With 20, the qualities 5 5 30 30 30 30 30 30 5 20 lose two bases in front and none at
        // the back: the last base is exactly 20, and it shields the 5 before it.
        uint8_t minQual;
        // When false, soft clips count as well, provided the mates face each other and the insert
        // size is not 0: 5S20M5S at 100 then gives read [0, 30) on [95, 125). When true, the same
        // read gives [5, 25) on [100, 120).
        bool alignedOnly;
        Expect want;
        // The read's aligned range, not cut by the window: 20M at 100 seen through [105, 112)
        // still has 100 and 120. In the row marked "frame shifted" the last 4 of 10 leading clip
        // bases are trimmed, and the aligned range moves by those 4, from [100, 110) to [104,
        // 114).
        Locus alignBeg = 0, alignEnd = 0;
    } cases[] = {
        {"all below minQual", {"10M", 100, 0, -1, 0, repeat({{10, 10}})}, 0, 200, 20, true, {false}},
        {"minQual 0 trims nothing", {"10M", 100, 0, -1, 0, repeat({{10, 0}})}, 0, 200, 0, true,
         {true, 0, 10, 100, 110}, 100, 110},
        {"quality equal to minQual is good", {"10M", 100, 0, -1, 0, repeat({{10, 20}})}, 0, 200,
         20, true, {true, 0, 10, 100, 110}, 100, 110},
        {"low-quality start", {"10M", 100, 0, -1, 0, {5, 5, 30, 30, 30, 30, 30, 30, 5, 20}}, 0,
         200, 20, true, {true, 2, 10, 102, 110}, 100, 110},
        {"low-quality both ends", {"10M", 100, 0, -1, 0, {5, 5, 30, 30, 30, 30, 30, 30, 19, 5}},
         0, 200, 20, true, {true, 2, 8, 102, 108}, 100, 110},
        {"window cut", {"20M", 100}, 105, 112, 0, true, {true, 5, 12, 105, 112}, 100, 120},
        {"start in a deletion", {"10M5D10M", 100}, 112, 130, 0, true, {true, 10, 20, 115, 125},
         100, 125},
        {"end in a deletion", {"10M5D10M", 100}, 100, 113, 0, true, {true, 0, 10, 100, 110}, 100,
         125},
        {"trimmed start after a deletion", {"10M5D10M", 100, 0, -1, 0, repeat({{12, 10}, {8, 30}})},
         0, 200, 20, true, {true, 12, 20, 117, 125}, 100, 125},
        {"trimmed end leaves the deletion out",
         {"10M5D10M", 100, 0, -1, 0, repeat({{10, 30}, {10, 10}})}, 0, 200, 20, true,
         {true, 0, 10, 100, 110}, 100, 125},
        {"trimmed start inside an insertion",
         {"10M2I10M", 100, 0, -1, 0, repeat({{11, 10}, {11, 30}})}, 0, 200, 20, true,
         {true, 11, 22, 110, 120}, 100, 120},
        {"soft clip of an unpaired read", {"5S20M", 100}, 0, 200, 0, false,
         {true, 5, 25, 100, 120}, 100, 120},
        {"soft clips inside the fragment", {"5S20M5S", 100, kPairMateRev, 110, 100}, 0, 200, 0,
         false, {true, 0, 30, 95, 125}, 100, 120},
        {"soft clips, aligned only", {"5S20M5S", 100, kPairMateRev, 110, 100}, 0, 200, 0, true,
         {true, 5, 25, 100, 120}, 100, 120},
        {"forward adapter", {"100M", 1000, kPairMateRev, 1040, 80}, 0, 2000, 0, true,
         {true, 0, 81, 1000, 1081}, 1000, 1100},
        {"forward adapter, clips allowed", {"100M", 1000, kPairMateRev, 1040, 80}, 0, 2000, 0,
         false, {true, 0, 81, 1000, 1081}, 1000, 1100},
        {"reverse read, mate starts before it", {"100M", 1000, kPairRev, 990, -110}, 0, 2000, 0,
         false, {true, 0, 100, 1000, 1100}, 1000, 1100},
        {"reverse adapter", {"100M", 1000, kPairRev, 1020, -80}, 0, 2000, 0, true,
         {true, 20, 100, 1020, 1100}, 1000, 1100},
        {"reverse adapter inside the soft clip", {"10S90M", 1000, kPairRev, 995, -95}, 0, 2000, 0,
         false, {true, 5, 100, 995, 1090}, 1000, 1090},
        {"window in the trailing clip", {"10M5S", 100, kPairMateRev, 104, 50}, 112, 200, 0, false,
         {true, 12, 15, 112, 115}, 100, 110},
        {"good bases only in the leading clip, frame shifted",
         {"10S10M", 100, kPairMateRev, 150, 100, repeat({{6, 30}, {14, 10}})}, 0, 200, 20, false,
         {true, 0, 6, 94, 100}, 104, 114},
        {"good bases only in the leading clip, unpaired",
         {"10S10M", 100, 0, -1, 0, repeat({{6, 30}, {14, 10}})}, 0, 200, 20, false, {false}},
        {"leading clip past the contig start", {"5S10M", 3, kPairMateRev, 50, 60}, 0, 200, 0,
         false, {true, 2, 15, 2, 13}, 3, 13},
        // no usable soft clips without a facing mate and an insert size
        {"insert size 0", {"5S20M", 100, kPairMateRev, 110, 0}, 0, 200, 0, false,
         {true, 5, 25, 100, 120}, 100, 120},
        {"mate unmapped", {"5S20M", 100, 0x29, 110, 100}, 0, 200, 0, false,
         {true, 5, 25, 100, 120}, 100, 120},
        {"mates on one strand", {"5S20M", 100, 0x1, 110, 100}, 0, 200, 0, false,
         {true, 5, 25, 100, 120}, 100, 120},
        {"forward read past its fragment", {"5S20M", 100, kPairMateRev, 50, 30}, 0, 200, 0, false,
         {true, 5, 25, 100, 120}, 100, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = makeRead(c.read);
        ReadClip clip;
        bool ok = read->getClip(c.beg, c.end, c.minQual, clip, c.alignedOnly);
        // A row that expects no clip returns early in the helper, and the frame check below is
        // skipped with it, since the clip's fields mean nothing then.
        expectClip(ok, clip, read.get(), c.want);
        if (ok) {
            EXPECT_EQ(clip.alignBeg, c.alignBeg);
            EXPECT_EQ(clip.alignEnd, c.alignEnd);
        }
    }
}

// The reference range is widened on both sides by the size of the event: 100M at 1000 with length
// 2 gives [998, 1102). An insertion at the edge of the read widens its side further: 5I95M starts
// at 1000 - 5 - 2 = 993. Unlike clipToWindow, a window start right after an insertion leaves the
// insertion out, so 50M5I50M cut from 1050 starts at read base 55.
TEST(ReadClip, ComputeClip) {
    struct Case {
        const char* what;
        Spec read;
        // The locus decides whether a soft clip is used. For 5S95M at 1000 with length 2, locus
        // 1001 is near enough and the clip starts at read base 0, on 995 - 2 = 993. Locus 1050 is
        // too far away, so the clip starts at base 5, on 998.
        Locus beg, end, locus;
        // A negative length is a deletion. It widens by its absolute value, so -3 turns [1020,
        // 1080) into [1017, 1083), but it does not bring in the soft clip next to it as an
        // insertion does.
        int32_t eventLen;
        Expect want;
    } cases[] = {
        {"whole read", {"100M", 1000}, 0, 10000, 1050, 2, {true, 0, 100, 998, 1102}},
        {"window cut on both sides", {"100M", 1000}, 1020, 1080, 1050, -3,
         {true, 20, 80, 1017, 1083}},
        {"window end mapped across a deletion", {"50M10D50M", 1000}, 990, 1080, 1050, 2,
         {true, 0, 80, 998, 1092}},
        {"window start after the read start", {"50M10D50M", 1000}, 1020, 1080, 1050, 2,
         {true, 20, 80, 1018, 1092}},
        {"window end in the trailing clip", {"90M10S", 1000}, 1050, 1095, 1070, 2,
         {true, 50, 95, 1048, 1092}},
        {"window end in the trailing clip, window start before the read", {"90M10S", 1000}, 990,
         1095, 1050, 2, {true, 0, 90, 998, 1092}},
        {"window end in the trailing clip, near the event", {"90M10S", 1000}, 990, 1095, 1088, 2,
         {true, 0, 95, 998, 1097}},
        {"good bases only in the trailing clip",
         {"90M10S", 1000, 0, -1, 0, repeat({{92, 10}, {8, 30}})}, 0, 10000, 1050, 2, {false}},
        {"good bases only in the trailing clip, near the event",
         {"90M10S", 1000, 0, -1, 0, repeat({{92, 10}, {8, 30}})}, 0, 10000, 1098, 2,
         {true, 92, 100, 1090, 1102}},
        {"window starts past the aligned end", {"90M10S", 1000}, 1095, 10000, 1050, 2, {false}},
        {"leading clip away from the event", {"5S95M", 1000}, 0, 10000, 1050, 2,
         {true, 5, 100, 998, 1097}},
        {"leading clip near the event", {"5S95M", 1000}, 0, 10000, 1001, 2,
         {true, 0, 100, 993, 1097}},
        // a deletion's negative length never reaches back to the clip
        {"deletion next to a leading clip", {"5S95M", 1000}, 0, 10000, 1001, -3,
         {true, 5, 100, 997, 1098}},
        {"trailing clip near the event", {"95M5S", 1000}, 0, 10000, 1094, 1,
         {true, 0, 100, 999, 1101}},
        {"trailing clip away from the event", {"95M5S", 1000}, 0, 10000, 1050, 1,
         {true, 0, 95, 999, 1096}},
        {"window start in the leading clip", {"10S90M", 1000}, 995, 10000, 1050, 2,
         {true, 10, 100, 998, 1092}},
        {"window start in the leading clip, near the event", {"10S90M", 1000}, 995, 10000, 999, 2,
         {true, 5, 100, 993, 1092}},
        {"reverse adapter", {"100M", 1000, kPairRev, 1010, -90}, 0, 10000, 1050, 2,
         {true, 10, 100, 1008, 1102}},
        {"forward adapter", {"100M", 1000, kPairMateRev, 1040, 80}, 0, 10000, 1050, 2,
         {true, 0, 81, 998, 1083}},
        {"low-quality ends; a base at minQual is trimmed",
         {"100M", 1000, 0, -1, 0, repeat({{5, 10}, {1, 20}, {89, 30}, {5, 10}})}, 0, 10000, 1050,
         2, {true, 6, 95, 1004, 1097}},
        {"trimmed start right after a deletion",
         {"10M5D90M", 1000, 0, -1, 0, repeat({{10, 10}, {90, 30}})}, 0, 10000, 1050, 2,
         {true, 10, 100, 1013, 1107}},
        {"window start right after an insertion", {"50M5I50M", 1000}, 1050, 10000, 1070, 2,
         {true, 55, 105, 1048, 1102}},
        {"every base at minQual", {"100M", 1000, 0, -1, 0, repeat({{100, 20}})}, 0, 10000, 1050, 2,
         {false}},
        {"leading insertion widens the start", {"5I95M", 1000}, 0, 10000, 1050, 2,
         {true, 0, 100, 993, 1097}},
        {"trailing insertion widens the end", {"95M5I", 1000}, 0, 10000, 1050, 2,
         {true, 0, 100, 998, 1102}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = makeRead(c.read);
        ReadClip clip;
        // Marker values that differ from any real frame in the table. They have to survive the
        // call whether or not it yields a clip, so a computeClip that wrote the frame would fail
        // below.
        clip.alignBeg = 7;
        clip.alignEnd = 9;
        // The limit of 20 is strict here, while getClip keeps a base equal to it. Qualities of
        // five 10s, one 20, 89 times 30 and five 10s leave read [6, 95), which widened by 2 is
        // [1004, 1097).
        bool ok = read->computeClip(c.beg, c.end, c.locus, c.eventLen, 20, clip);
        expectClip(ok, clip, read.get(), c.want);
        // the frame is not part of these clips
        EXPECT_EQ(clip.alignBeg, 7u);
        EXPECT_EQ(clip.alignEnd, 9u);
    }
}

// Mate overlap offsets through linkMateClips over getClip clips: plain
// overlap, an insertion before it, usable soft clips before and after it.
TEST(ReadClip, LinkMateOffsets) {
    struct Case {
        const char* what;
        Spec left, right;
        bool alignedOnly;
        // The offset counts read bases of the left clip, not reference positions. With 3M2I5M at
        // 100 and the mate at 105 it is 3 + 2 + 2 = 7, though the positions are only 5 apart, and
        // the length is 108 - 105 = 3.
        int offset, length;
    } cases[] = {
        {"plain", {"10M", 100, 0x63, 106, 16}, {"10M", 106, 0x93, 100, -16}, true, 6, 4},
        {"insertion before the overlap", {"3M2I5M", 100, 0x63, 105, 15},
         {"10M", 105, 0x93, 100, -15}, true, 7, 3},
        {"overlap in the leading clip", {"5S10M", 100, 0x63, 98, 20},
         {"10M", 98, 0x93, 100, -20}, false, 5, 8},
        {"overlap in the trailing clip", {"10M5S", 100, 0x63, 112, 30},
         {"10M", 112, 0x93, 100, -30}, false, 12, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto left = makeRead(c.left), right = makeRead(c.right);
        // The right read goes in first on purpose: the left one must still come out as clips[0],
        // which shows that makeReadClips orders the clips itself.
        std::list<Read*> reads = {right.get(), left.get()};
        std::vector<ReadClip> clips;
        makeReadClips(0, 1000, 0, reads, clips, c.alignedOnly);
        ASSERT_EQ(clips.size(), 2u);
        linkMateClips(clips);
        const ReadClip& a = clips[0];
        const ReadClip& b = clips[1];
        // Stops the row if the order is wrong, because the offsets below are meant for the left
        // clip and would only confuse the report.
        ASSERT_EQ(a.read, left.get());
        EXPECT_EQ(a.mate, &b);
        EXPECT_EQ(b.mate, &a);
        EXPECT_EQ(a.overlapOffset, c.offset);
        EXPECT_EQ(a.overlapLength, c.length);
        EXPECT_EQ(b.overlapOffset, 0);
        EXPECT_EQ(b.overlapLength, c.length);
    }
}

// The reads cover [100, 110) and [110, 120): they touch but share no position. The link must be
// refused from either side and leave both mates null.
TEST(ReadClip, LinkMateNeedsOverlap) {
    auto a = makeRead({"10M", 100}), b = makeRead({"10M", 110});
    ReadClip ca, cb;
    ASSERT_TRUE(a->clipToWindow(0, 1000, ca));
    ASSERT_TRUE(b->clipToWindow(0, 1000, cb));
    EXPECT_FALSE(ca.linkMate(cb));
    EXPECT_FALSE(cb.linkMate(ca));
    EXPECT_EQ(ca.mate, nullptr);
    EXPECT_EQ(cb.mate, nullptr);
    // the later clip may start the link: the earlier one still gets the offset
    auto c = makeRead({"10M", 104});
    ReadClip cc;
    ASSERT_TRUE(c->clipToWindow(0, 1000, cc));
    // The reads have no mate position and are unpaired, so linkMate itself goes by the overlap of
    // the two clips alone. Here that is 104 - 100 = 4 for the offset and 110 - 104 = 6 for the
    // length.
    EXPECT_TRUE(cc.linkMate(ca));
    EXPECT_EQ(ca.overlapOffset, 4);
    EXPECT_EQ(ca.overlapLength, 6);
    EXPECT_EQ(cc.overlapOffset, 0);
    EXPECT_EQ(cc.overlapLength, 6);
}

// Where the mates agree on a base, each quality is capped at 20: 30 and 35 both become 20, while
// 40 against 12 becomes 20 and 12, as a lower value stays. Where they differ, T with 15 against A
// with 25, both drop to 0. Bases outside the overlap keep their values.
TEST(ReadClip, ClipQualsOverMateOverlap) {
    // Overlap [106, 110): left offsets 6..9 against right offsets 0..3;
    // the second shared base differs.
    auto left = makeRead({"10M", 100, 0x63, 106, 16, {30, 30, 30, 30, 30, 30, 30, 15, 40, 10},
                          "ACGTACGTAC", "p"});
    auto right = makeRead({"10M", 106, 0x93, 100, -16, {35, 25, 12, 40, 30, 30, 30, 30, 30, 30},
                           "GAACGGGGGG", "p"});
    std::list<Read*> reads = {left.get(), right.get()};
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, true);
    ASSERT_EQ(clips.size(), 2u);

    // before linking: the read's own qualities, not a copy
    uint8_t buffer[10];
    // The comparison is of pointers, not contents: without a mate there is nothing to correct, so
    // the buffer stays unused.
    EXPECT_EQ(getClipQuals(buffer, clips[0]), left->qualities());

    linkMateClips(clips);
    ASSERT_EQ(clips[0].mate, &clips[1]);
    // With a mate the corrected qualities are written to the caller's buffer, which needs room for
    // readEnd - readBeg values, 10 here.
    const uint8_t* q = getClipQuals(buffer, clips[0]);
    EXPECT_EQ(q, buffer);
    EXPECT_EQ(std::vector<int>(q, q + 10), (std::vector<int>{30, 30, 30, 30, 30, 30, 20, 0, 20, 10}));
    // This overwrites the buffer that q already points to, which is why the left clip's values are
    // checked before the second call.
    q = getClipQuals(buffer, clips[1]);
    EXPECT_EQ(std::vector<int>(q, q + 10), (std::vector<int>{20, 0, 12, 20, 30, 30, 30, 30, 30, 30}));
    // the reads keep their qualities
    EXPECT_EQ(left->qualities()[7], 15);
    EXPECT_EQ(right->qualities()[0], 35);

    // a trimmed clip: qualities from its first base
    auto trimmed = makeRead({"10M", 100, 0, -1, 0, {5, 5, 30, 30, 30, 30, 30, 30, 30, 30}});
    ReadClip clip;
    ASSERT_TRUE(trimmed->getClip(0, 1000, 20, clip, true));
    // This clip has no mate, so the pointer leads into the read itself, moved by the two bases
    // that were trimmed from its start.
    EXPECT_EQ(getClipQuals(buffer, clip), trimmed->qualities() + 2);
}

// The left read of b covers [100, 110) and its mate starts at 120, so it is skipped. Its partner
// at 120 does look for a mate, since 100 lies before its end, but finds none and stays unlinked.
TEST(ReadClip, LinkMateClipsPairsByName) {
    // a: overlapping pair; b: left mate's mate lies past its clip, so only
    // b's right read takes part; c: no mate position; d: three reads, the
    // third starts a new pair of its own.
    std::vector<std::unique_ptr<BAMRead>> owned;
    // Returning the raw pointer is fine although the vector may grow: growth moves the
    // unique_ptrs, not the reads they own.
    auto add = [&](Spec s) { owned.push_back(makeRead(s)); return owned.back().get(); };
    Read* a1 = add({"10M", 100, 0x63, 105, 15, {}, "", "a"});
    Read* a2 = add({"10M", 105, 0x93, 100, -15, {}, "", "a"});
    add({"10M", 100, 0x63, 120, 30, {}, "", "b"});
    add({"10M", 120, 0x93, 100, -30, {}, "", "b"});
    add({"10M", 101, 0, -1, 0, {}, "", "c"});
    add({"10M", 103, 0, -1, 0, {}, "", "c"});
    Read* d1 = add({"10M", 102, 0x63, 104, 12, {}, "", "d"});
    Read* d2 = add({"10M", 104, 0x93, 102, -12, {}, "", "d"});
    add({"10M", 106, 0x93, 102, -14, {}, "", "d"});
    std::list<Read*> reads;
    for (auto& r : owned) reads.push_back(r.get());
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, true);
    ASSERT_EQ(clips.size(), owned.size());
    linkMateClips(clips);
    for (const ReadClip& c : clips) {
        SCOPED_TRACE(std::string(c.read->name) + " at " + std::to_string(c.refBeg));
        // The links are compared by read, not by index, so this holds whatever order the clips
        // were sorted into. Reads other than the two named pairs must have no mate.
        const Read* want = c.read == a1 ? a2 : c.read == a2 ? a1 : c.read == d1 ? d2
                         : c.read == d2 ? d1 : nullptr;
        EXPECT_EQ(c.mate ? c.mate->read : nullptr, want);
    }
}

// Reads are shared between threads: one thread pairs a region's clips
// (caching each read's name hash) while another copies the same reads, as a
// region's realignment does. The copy must read the cached hash atomically
// (a ThreadSanitizer build reports the plain read of a field being written);
// the copies, with or without the hash, pair as the reads do.
TEST(ReadClip, CopyWhileAnotherThreadPairsTheReads) {
    // Declared before the clips and the copies, so it is destroyed after them and the reads
    // outlive whatever refers to them.
    std::vector<std::unique_ptr<BAMRead>> owned;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "pair" + std::to_string(i);
        // Each name is used by exactly two reads, on [100 + i, 110 + i) and [104 + i, 114 + i), so
        // every clip must find a mate. The name string may end with this pass of the loop, because
        // makeRead copies it.
        owned.push_back(makeRead({"10M", 100 + i, 0x63, 104 + i, 14, {}, "", name.c_str()}));
        owned.push_back(makeRead({"10M", 104 + i, 0x93, 100 + i, -14, {}, "", name.c_str()}));
    }
    std::list<Read*> reads;
    for (auto& r : owned) reads.push_back(r.get());
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, true);
    ASSERT_EQ(clips.size(), owned.size());

    std::vector<Read> copies;
    // Room for all copies up front keeps the vector from reallocating, so the loop that races with
    // the pairing does nothing but copy from the shared reads.
    copies.reserve(owned.size());
    // The thread writes to clips, so this one leaves that vector alone until join returns. Only
    // the reads are touched by both.
    std::thread pairing([&] { linkMateClips(clips); });
    for (auto& r : owned) copies.emplace_back(*r);
    pairing.join();

    // The copies, whatever hash they took along, pair as the reads do.
    std::list<Read*> copied;
    for (Read& r : copies) copied.push_back(&r);
    std::vector<ReadClip> copyClips;
    makeReadClips(0, 1000, 0, copied, copyClips, true);
    linkMateClips(copyClips);
    for (size_t i = 0; i < clips.size(); ++i) {
        // Both mates must exist before the lines below follow them, and a failure here ends the
        // test instead of following a null pointer.
        ASSERT_NE(clips[i].mate, nullptr);
        ASSERT_NE(copyClips[i].mate, nullptr);
        EXPECT_STREQ(copyClips[i].mate->read->name, copyClips[i].read->name);
        // The two vectors hold different clips, so the mates are compared by their index, the
        // distance from the start of their own vector.
        EXPECT_EQ(copyClips[i].mate - copyClips.data(), clips[i].mate - clips.data());
    }
}

TEST(ReadClip, LinkMateClipsManyNamesAgainstNaivePairing) {
    // Hundreds of overlapping clips over a few dozen names (up to five clips
    // a name, some without a mate position or with the mate past the clip),
    // in several rounds so the name table is reused between calls: each
    // clip's mate is the one a naive scan finds, pairing the clips of a name
    // first with second, third with fourth, in clip order.
    std::mt19937 rng(7);
    // Sizes grow from 3 names and 5 clips to 63 names and 365 clips. A name left behind by an
    // earlier round would show up as a wrong or surplus mate.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int names = 3 + round * 20, count = 5 + round * 120;
        std::vector<std::string> nameText;
        // Short names, and names of whole and part eight-byte words.
        for (int k = 0; k < names; ++k) {
            // 7919 shares no factor with 1000, so the numbers differ for all k below 1000, and two
            // names of the same form are never equal.
            const std::string number = std::to_string(k * 7919 % 1000);
            const std::string padded = std::string(8 - number.size(), '0') + number;
            // The padded form is exactly 8 characters and the last one 16, while the first two
            // vary in length with the number, such as 5 to 7 for "frag".
            const std::string forms[] = {"frag" + number, "s1_h2_fragment_" + number, padded, "pair0000" + padded};
            nameText.push_back(forms[k % 4]);
        }
        std::vector<std::unique_ptr<BAMRead>> owned;
        for (int i = 0; i < count; ++i) {
            const int pos = 100 + int(rng() % 5);
            const int kind = int(rng() % 8);
            // The reads end between 110 and 114. A mate at 100 to 104 lies before that end and
            // lets the clip take part, while -1 and 500 both keep it out, about a quarter of the
            // clips together.
            const int matePos = kind == 0 ? -1 : kind == 1 ? 500 : 100 + int(rng() % 5);
            owned.push_back(makeRead({"10M", pos, matePos >= 0 ? 0x61 : 0, matePos, 0, {}, "",
                                      nameText[rng() % size_t(names)].c_str()}));
        }
        std::list<Read*> reads;
        for (auto& r : owned) reads.push_back(r.get());
        std::vector<ReadClip> clips;
        makeReadClips(0, 1000, 0, reads, clips, true);
        ASSERT_EQ(clips.size(), owned.size());
        std::vector<int> want(clips.size(), -1);
        std::vector<std::pair<std::string, int>> open;
        for (int i = 0; i < int(clips.size()); ++i) {
            const Read* r = clips[size_t(i)].read;
            // The same two reasons to skip a clip that linkMateClips is held to: no mate position,
            // or a mate that starts at or after the clip's end.
            if (r->matePos == -1 || Locus(r->matePos) >= clips[size_t(i)].refEnd) continue;
            size_t k = 0;
            while (k < open.size() && open[k].first != r->name) ++k;
            if (k == open.size()) {
                open.emplace_back(r->name, i);
                continue;
            }
            want[size_t(i)] = open[k].second;
            want[size_t(open[k].second)] = i;
            // Once paired, the name is no longer open, so a third clip of that name starts a new
            // pair instead of joining the first two.
            open.erase(open.begin() + long(k));
        }
        linkMateClips(clips);
        int linked = 0;
        for (int i = 0; i < int(clips.size()); ++i) {
            const ReadClip* expected = want[size_t(i)] < 0 ? nullptr : &clips[size_t(want[size_t(i)])];
            // Addresses within the same vector are compared, so linking to another clip with the
            // same name counts as a failure too.
            EXPECT_EQ(clips[size_t(i)].mate, expected) << "clip " << i << " " << clips[size_t(i)].read->name;
            linked += expected != nullptr;
        }
        // Guards against a round in which nobody has a mate, where an empty result would pass
        // unnoticed.
        EXPECT_GT(linked, 0);
    }
}

// At position 100 the order is b with flag 0, b with 0x40, c, and then a, which comes last there
// despite its name because it is reverse. The reads at 104 and 105 follow.
TEST(ReadClip, SortOrder) {
    // reference start, then forward before reverse, then name, then flag
    std::vector<std::unique_ptr<BAMRead>> owned;
    for (Spec s : std::vector<Spec>{
             {"10M", 105, 0, -1, 0, {}, "", "e"},
             {"10M", 100, 0x10, -1, 0, {}, "", "a"},
             {"10M", 100, 0x40, -1, 0, {}, "", "b"},
             {"10M", 100, 0, -1, 0, {}, "", "c"},
             {"10M", 100, 0, -1, 0, {}, "", "b"},
             {"4S10M", 104, 0, -1, 0, {}, "", "d"},  // trimmed to start at 104
         })
        owned.push_back(makeRead(s));
    std::list<Read*> reads;
    for (auto& r : owned) reads.push_back(r.get());
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, true);
    std::vector<const Read*> order;
    for (const ReadClip& c : clips) order.push_back(c.read);
    EXPECT_EQ(order, (std::vector<const Read*>{owned[4].get(), owned[2].get(), owned[3].get(),
                                                owned[1].get(), owned[5].get(), owned[0].get()}));
    // A clip is not less than itself. std::sort needs that of its comparison, or its behaviour is
    // undefined.
    EXPECT_FALSE(ReadClipLess(clips[0], clips[0]));
    // the same from a vector of the reads
    std::vector<ReadClip> fromVector;
    makeReadClipsFromVector(0, 1000, 0, std::vector<Read*>(reads.begin(), reads.end()), fromVector, true);
    std::vector<const Read*> vectorOrder;
    for (const ReadClip& c : fromVector) vectorOrder.push_back(c.read);
    EXPECT_EQ(vectorOrder, order);

    // a read without a clip in the window is left out; an empty list empties
    makeReadClips(0, 101, 0, reads, clips, true);
    // Window [0, 101) reaches only the four reads at 100. The vector held six clips before, so
    // this also shows that old contents are dropped and not added to.
    EXPECT_EQ(clips.size(), 4u);
    makeReadClipsFromVector(0, 101, 0, std::vector<Read*>(reads.begin(), reads.end()), fromVector, true);
    EXPECT_EQ(fromVector.size(), 4u);
    makeReadClips(0, 1000, 0, {}, clips, true);
    EXPECT_TRUE(clips.empty());
    makeReadClipsFromVector(0, 1000, 0, {}, fromVector, true);
    EXPECT_TRUE(fromVector.empty());
}

TEST(ReadClip, SortMatchesStdSortOfTheReadOrder) {
    // Reads in position order (most clips then come in order, those cut at
    // the window start tie on it), shuffled, reversed, and with the same
    // read twice: the clips are std::sort's order of the reads' clips.
    std::mt19937 rng(11);
    const char* names[] = {"q", "b", "zz", "a1", "m", "a"};
    struct Case {
        const char* what;
        int count;
        int order;  // 0 position order, 1 shuffled, 2 reversed, 3 some neighbours swapped
        bool twice;
    };
    for (const Case& c : std::vector<Case>{{"in order", 300, 0, false},
                                           {"shuffled", 200, 1, false},
                                           {"reversed", 20, 2, false},
                                           {"reversed, far from order", 150, 2, false},
                                           {"neighbours swapped", 250, 3, false},
                                           {"one read twice", 150, 0, true},
                                           {"shuffled, one read twice", 90, 1, true},
                                           {"two reads", 2, 2, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<BAMRead>> owned;
        std::vector<Spec> specs;
        // A deque keeps its strings in place when it grows at the end. The specs hold pointers
        // into these texts and one of them is used again below, while a growing vector could move
        // short strings and leave those pointers dangling.
        std::deque<std::string> nameText;
        int pos = 0;
        for (int i = 0; i < c.count; ++i) {
            // Steps of 0 to 2 let neighbouring reads share a start, so ties occur even away from
            // the window start.
            pos += int(rng() % 3);
            const int flag = (rng() % 2 ? 0x10 : 0) | (rng() % 2 ? 0x40 : 0x80) | 0x1;
            const char* cigar = rng() % 4 == 0 ? "5S20M" : "25M";
            nameText.push_back(std::string(names[rng() % 6]) + std::to_string(rng() % 40));
            specs.push_back({cigar, pos, flag, -1, 0, {}, "", nameText.back().c_str()});
            owned.push_back(makeRead(specs.back()));
        }
        std::vector<Read*> reads;
        for (auto& r : owned) reads.push_back(r.get());
        if (c.twice) {
            // A second record of one read with other bases: an equivalent
            // clip whose place only the sort decides.
            Spec again = specs[specs.size() / 2];
            // Both CIGARs used here read 25 bases, so this sequence fits whichever one was picked.
            again.seq = std::string(25, 'T');
            owned.push_back(makeRead(again));
            reads.insert(reads.begin() + long(rng() % reads.size()), owned.back().get());
        }
        if (c.order == 1) std::shuffle(reads.begin(), reads.end(), rng);
        if (c.order == 2) std::reverse(reads.begin(), reads.end());
        if (c.order == 3)
            for (size_t i = 1; i < reads.size(); i += 1 + rng() % 8) std::swap(reads[i - 1], reads[i]);
        // From 30: the reads before it are cut to start there and tie.
        const Locus beg = c.count > 10 ? 30 : 0, end = Locus(pos + 30);
        // Built in the order of the input reads, the same order the tested functions receive. That
        // matters for equivalent clips, whose final place depends on where they stood before
        // sorting.
        std::vector<ReadClip> want;
        ReadClip clip;
        for (Read* r : reads)
            if (r->getClip(beg, end, 0, clip, false)) want.push_back(clip);
        // The order from its definition: reference start, then Read::compare.
        auto byRead = [](const ReadClip& a, const ReadClip& b) {
            return a.refBeg != b.refBeg ? a.refBeg < b.refBeg : a.read->compare(*b.read) < 0;
        };
        // std::sort is not stable, yet the clips below are compared by read, duplicates included.
        // The tested functions thus have to place equivalent clips just as this call does, and a
        // stable sort here would set a different standard.
        std::sort(want.begin(), want.end(), byRead);
        ASSERT_GT(want.size(), 1u);
        // Checks the comparison by itself over every ordered pair, so that a later mismatch in
        // order points to the sorting and not to ReadClipLess.
        for (const ReadClip& a : want)
            for (const ReadClip& b : want) ASSERT_EQ(ReadClipLess(a, b), byRead(a, b));
        std::vector<ReadClip> got, gotFromList;
        makeReadClipsFromVector(beg, end, 0, reads, got, false);
        makeReadClips(beg, end, 0, std::list<Read*>(reads.begin(), reads.end()), gotFromList, false);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(gotFromList.size(), want.size());
        int tied = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].read, want[i].read) << i;
            EXPECT_EQ(got[i].refBeg, want[i].refBeg) << i;
            EXPECT_EQ(got[i].readBeg, want[i].readBeg) << i;
            EXPECT_EQ(gotFromList[i].read, want[i].read) << i;
            // Counts neighbours with the same start. The larger cases must have more than five, or
            // the tie-breaking by read would hardly be tested.
            if (i > 0) tied += got[i].refBeg == got[i - 1].refBeg;
        }
        if (c.count > 100) {
            EXPECT_GT(tied, 5);
        }
        // Two windows from one pass, the second inside the reads too (its
        // start cuts reads and they tie), each as std::sort orders it.
        const Locus beg2 = Locus(pos / 2), end2 = beg2 + 40;
        std::vector<ReadClip> want2;
        for (Read* r : reads)
            if (r->getClip(beg2, end2, 0, clip, false)) want2.push_back(clip);
        std::sort(want2.begin(), want2.end(), byRead);
        // Both outputs start with leftover clips, 3 and 5 of them, so the size checks below fail
        // if the function appends instead of replacing.
        std::vector<ReadClip> first(3), second(5);
        makeReadClipsOfTwoWindows(beg, end, beg2, end2, 0, std::list<Read*>(reads.begin(), reads.end()), first,
                                  second, false);
        // Each window must give the result it would give alone: clips from one window must not
        // show up in the other or change its order.
        for (const auto& [got2, want2of] : {std::pair{&first, &want}, std::pair{&second, &want2}}) {
            ASSERT_EQ(got2->size(), want2of->size());
            for (size_t i = 0; i < want2of->size(); ++i) {
                const ReadClip &g = (*got2)[i], &w = (*want2of)[i];
                EXPECT_EQ(g.read, w.read) << i;
                EXPECT_EQ(g.refBeg, w.refBeg) << i;
                EXPECT_EQ(g.refEnd, w.refEnd) << i;
                EXPECT_EQ(g.readBeg, w.readBeg) << i;
                EXPECT_EQ(g.readEnd, w.readEnd) << i;
                EXPECT_EQ(g.mate, nullptr) << i;
            }
        }
    }
}

// The links here are indices and need not be mutual. The clips start at 101, 102, 104 and 106,
// named x, y, x and x: the second x gets 0, then the third gets 0 as well and takes over entry 0,
// which ends at 3. Reads without a mate position are paired too, unlike in linkMateClips.
TEST(ReadClip, CollectReadClipsMates) {
    std::vector<std::unique_ptr<BAMRead>> owned;
    for (Spec s : std::vector<Spec>{
             {"10M", 100, 0, -1, 0, {}, "", "x"},
             {"10M", 102, 0, -1, 0, {}, "", "y"},
             {"10M", 104, 0, -1, 0, {}, "", "x"},
             {"10M", 106, 0, -1, 0, {}, "", "x"},
             {"10M", 300, 0, -1, 0, {}, "", "z"},  // outside the window
         })
        owned.push_back(makeRead(s));
    std::list<Read*> reads;
    // Handed over back to front, so the expected order also depends on the sorting.
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) reads.push_back(it->get());
    std::vector<ReadClip> clips;
    // More entries than there will be clips, all with a value that is no valid result, so stale
    // ones would be seen.
    std::vector<int> mates = {7, 7, 7, 7, 7, 7, 7};
    collectReadClips(101, 200, reads, clips, mates);
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_EQ(clips[0].read, owned[0].get());
    // The first x starts at 100 and is cut by the window start, hence reference 101 and read base
    // 1.
    EXPECT_EQ(clips[0].refBeg, 101u);
    EXPECT_EQ(clips[0].readBeg, 1);
    // the first x stays in the table: the third x pairs with it as well
    EXPECT_EQ(mates, (std::vector<int>{3, -1, 0, 0}));
    collectReadClips(101, 200, {}, clips, mates);
    EXPECT_TRUE(clips.empty());
    EXPECT_TRUE(mates.empty());
}

namespace {
// A read whose bases and qualities sit in arrays of exactly seqLen bytes, so
// that the address sanitizer catches any access past them.
struct TightRead : Read {
    TightRead(std::vector<uint32_t> ops, int32_t position, int32_t length, int32_t refLength,
              const char* readName)
        : cigarStore(std::move(ops)), qualStore(size_t(length), 30), baseStore(size_t(length), 'A') {
        name = readName;
        cigar = cigarStore.data();
        nCigar = int32_t(cigarStore.size());
        pos = position;
        // Set from the given reference length and not from the number of bases, so the alignment
        // can span more than the read holds.
        end = position + refLength;
        seqLen = length;
        quals = qualStore.data();
        seqCache = baseStore.data();
        flag = 0x1;
        // Defaults for the left read of a pair. The test sets its own flags, and changes the mate
        // position and insert size of the right read.
        matePos = position;
        isize = 50;
    }
    std::vector<uint32_t> cigarStore;
    std::vector<uint8_t> qualStore;
    std::vector<char> baseStore;
};

// Packs a CIGAR operation as BAM stores it, the length in the upper 28 bits and the code in the
// lower 4: 5D is 5 << 4 | 2 = 82.
uint32_t op(uint32_t len, int code) { return len << 4 | uint32_t(code); }
}  // namespace

// CIGARs that read more bases than the read holds (and random ones): every
// clip stays inside the read, and the mate quality fix reads nothing past
// either read.
TEST(ReadClip, CigarLongerThanReadStaysInside) {
    // The operations may ask for more bases than length, which is the number of bases the read
    // really holds. refLength has to match the operations that advance on the reference.
    struct Case {
        std::vector<uint32_t> ops;
        int32_t length, refLength;
    };
    std::vector<Case> cases = {
        {{op(30, kBamCigarM)}, 10, 30},
        {{op(5, kBamCigarS), op(30, kBamCigarM)}, 10, 30},
        {{op(10, kBamCigarM), op(5, kBamCigarI), op(10, kBamCigarM)}, 8, 20},
        {{op(10, kBamCigarM), op(5, kBamCigarD), op(20, kBamCigarM), op(5, kBamCigarS)}, 12, 35},
        {{op(3, kBamCigarI), op(20, kBamCigarM), op(4, kBamCigarI)}, 5, 20},
        {{op(20, kBamCigarM)}, 0, 20},
    };
    // Random CIGARs, their read a few bases short (or exact, or long).
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        static const int codes[] = {kBamCigarM, kBamCigarI, kBamCigarD, kBamCigarN,
                                    kBamCigarS, kBamCigarH, kBamCigarEq, kBamCigarX};
        Case c{{}, 0, 0};
        int query = 0;
        for (int n = 1 + int(rng() % 6); n > 0; --n) {
            int code = codes[rng() % 8];
            uint32_t len = 1 + rng() % 15;
            c.ops.push_back(op(len, code));
            if (bamrec_optype(code) & 1) query += int(len);
            if (bamrec_optype(code) & 2) c.refLength += int(len);
        }
        // Gives a length from six short of what the CIGAR reads to one more, and no less than 0,
        // which a CIGAR of few read bases could otherwise pass.
        c.length = std::max(0, query - int(rng() % 8) + 1);
        cases.push_back(c);
    }
    const Locus windows[][2] = {{0, 1000}, {100, 105}, {105, 112}, {110, 130}, {118, 200}, {90, 101}};
    const int flags[] = {0x1, 0x21, 0x31, 0x11};
    for (const Case& c : cases) {
        for (int flag : flags) {
            TightRead a(c.ops, 100, c.length, c.refLength, "t");
            TightRead b(c.ops, 104, c.length, c.refLength, "t");
            a.flag = b.flag = uint16_t(flag);
            for (auto* r : {&a, &b})
                for (uint8_t& q : r->qualStore) q = uint8_t(rng() % 41);
            b.matePos = 100;
            b.isize = -50;
            SCOPED_TRACE(cigarToString(a) + " length " + std::to_string(c.length) + " flag " +
                         std::to_string(flag));
            for (const auto& w : windows) {
                // The rule for every clip: 0 <= readBeg <= readEnd <= seqLen. An empty range is
                // allowed.
                auto inside = [&](const ReadClip& clip) {
                    EXPECT_LE(0, clip.readBeg);
                    EXPECT_LE(clip.readBeg, clip.readEnd);
                    EXPECT_LE(clip.readEnd, clip.read->seqLen);
                };
                ReadClip clip;
                if (a.clipToWindow(w[0], w[1], clip)) inside(clip);
                for (uint8_t minQual : {0, 20}) {
                    for (bool alignedOnly : {false, true})
                        if (a.getClip(w[0], w[1], minQual, clip, alignedOnly)) inside(clip);
                    for (Locus locus : {w[0], Locus(w[0] + 5), Locus(120)})
                        for (int32_t ev : {-3, 0, 4})
                            if (a.computeClip(w[0], w[1], locus, ev, minQual, clip)) inside(clip);
                }

                std::list<Read*> reads = {&a, &b};
                for (bool alignedOnly : {false, true}) {
                    std::vector<ReadClip> clips;
                    // Reads without a usable clip are left out here, so the vector may hold two,
                    // one or no clips, and linkMateClips has to cope with each.
                    makeReadClips(w[0], w[1], 0, reads, clips, alignedOnly);
                    linkMateClips(clips);
                    std::vector<int> mates;
                    std::vector<ReadClip> windowClips;
                    collectReadClips(w[0], w[1], reads, windowClips, mates);
                    // collectReadClips reports mates as indices and sets no links, so the two
                    // clips are joined by hand. Otherwise getClipQuals would not reach into the
                    // mate for this list.
                    if (windowClips.size() == 2) windowClips[0].linkMate(windowClips[1]);
                    for (auto* list : {&clips, &windowClips})
                        for (const ReadClip& k : *list) {
                            inside(k);
                            // Exactly as large as the clip, so that the address sanitizer also
                            // reports a write past the end of the output and not only reads past
                            // the mates' arrays.
                            std::vector<uint8_t> buffer(size_t(k.readEnd - k.readBeg));
                            getClipQuals(buffer.data(), k);
                        }
                }
            }
        }
    }
}

// A secondary alignment stored without bases keeps its CIGAR: no clip
// reaches into bases it does not have.
TEST(ReadClip, ReadWithoutBases) {
    // Flag 256 marks a secondary alignment, and the asterisks stand for absent bases and
    // qualities. The SAM position 101 is 100 inside the program.
    BamRecord* rec = recordFromSam("s\t256\tchr1\t101\t60\t10M\t*\t0\t0\t*\t*");
    std::unique_ptr<BAMRead> read(BAMRead::make(rec, nullptr, false));
    bam_record_free(rec);
    ASSERT_EQ(read->seqLen, 0);
    ReadClip clip;
    // clipToWindow still succeeds and gives the full reference range [100, 110) with an empty read
    // range. getClip and computeClip need bases and refuse, even with a minQual of 0.
    ASSERT_TRUE(read->clipToWindow(0, 1000, clip));
    EXPECT_EQ(clip.readBeg, 0);
    EXPECT_EQ(clip.readEnd, 0);
    EXPECT_EQ(clip.refBeg, 100u);
    EXPECT_EQ(clip.refEnd, 110u);
    EXPECT_FALSE(read->getClip(0, 1000, 0, clip, false));
    EXPECT_FALSE(read->computeClip(0, 1000, 105, 2, 0, clip));
}

// A read of one aligned operation takes a shortcut; the same read with that
// operation cut in two (the same alignment to the base) takes the CIGAR
// walk. Both must give the same clip for any window, quality ends, strand,
// mate and insert size.
TEST(ReadClip, OneOperationReadsAsTheCigarWalk) {
    std::mt19937 rng(28);
    // The standard does not fix how this distribution maps the engine's output, so the trials can
    // differ between standard libraries. The checks therefore compare two results and never expect
    // fixed numbers.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int flags[] = {0, kPairMateRev, kPairRev, 0x1, 0x29, 0x61, 0x91};
    const char* ops[] = {"M", "=", "X"};
    int clipped = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // One trial in four puts the read within the first 5 bases of the contig, where a window
        // or mate position set back from it would fall below 0.
        const int len = pick(1, 60), pos = pick(0, 3) == 0 ? pick(0, 5) : pick(100, 200);
        const char* op = ops[pick(0, 9) == 0 ? pick(1, 2) : 0];
        // A read of one base cannot be split. Its cut is 0, both reads are then the same, and the
        // operation count below is 1 instead of 2.
        const int cut = len > 1 ? pick(1, len - 1) : 0;
        const std::string whole = std::to_string(len) + op;
        const std::string split = cut ? std::to_string(cut) + op + std::to_string(len - cut) + op : whole;
        std::vector<int> quals(size_t(len), 30);
        // Up to four bases at each end get qualities from 0 to 25, which lie on both sides of the
        // limit of 20. On short reads the two ends may overlap.
        for (int k = 0, n = pick(0, 4); k < n && k < len; ++k) quals[size_t(k)] = pick(0, 25);
        for (int k = 0, n = pick(0, 4); k < n && k < len; ++k) quals[size_t(len - 1 - k)] = pick(0, 25);
        // Now and then the whole read is bad, so that with a minQual of 20 both ways have to agree
        // on finding no clip.
        if (pick(0, 20) == 0) std::fill(quals.begin(), quals.end(), 3);
        const int flag = flags[pick(0, 6)];
        const int matePos = flag & 1 ? pos + pick(-30, 70) : -1;
        const int isize = flag & 1 ? pick(-90, 90) : 0;
        // A paired read near the contig start may have drawn a negative mate position, which is
        // raised to 0 here. Unpaired reads keep -1. The two CIGAR strings are locals that live
        // until both reads are made.
        Spec a{whole.c_str(), pos, flag, matePos < 0 && (flag & 1) ? 0 : matePos, isize, quals};
        Spec b = a;
        b.cigar = split.c_str();
        auto one = makeRead(a), two = makeRead(b);
        ASSERT_EQ(one->nCigar, 1);
        // Makes sure that the neighbouring operations were not merged on the way in, as both reads
        // would then take the same path and the comparison would prove nothing.
        ASSERT_EQ(two->nCigar, cut ? 2 : 1);
        // The window may start up to 50 bases before the read or a few past its end, and may be
        // empty, so that missing and partial overlap are both covered.
        const Locus beg = Locus(std::max(0, pos + pick(-50, len + 5))), end = beg + Locus(pick(0, 100));
        const uint8_t minQual = uint8_t(pick(0, 3) == 0 ? 0 : 20);
        const bool alignedOnly = pick(0, 1) == 1;
        SCOPED_TRACE(whole + " at " + std::to_string(pos) + " flag " + std::to_string(flag) + " mate " +
                     std::to_string(matePos) + " isize " + std::to_string(isize) + " window " +
                     std::to_string(beg) + "-" + std::to_string(end));
        ReadClip x, y;
        const bool okOne = one->getClip(beg, end, minQual, x, alignedOnly);
        const bool okTwo = two->getClip(beg, end, minQual, y, alignedOnly);
        // Both must agree on whether there is a clip before the fields are compared. Where neither
        // finds one, the trial ends here and is not counted.
        ASSERT_EQ(okOne, okTwo);
        if (!okOne) continue;
        ++clipped;
        EXPECT_EQ(x.readBeg, y.readBeg);
        EXPECT_EQ(x.readEnd, y.readEnd);
        EXPECT_EQ(x.refBeg, y.refBeg);
        EXPECT_EQ(x.refEnd, y.refEnd);
        EXPECT_EQ(x.alignBeg, y.alignBeg);
        EXPECT_EQ(x.alignEnd, y.alignEnd);
        EXPECT_EQ(x.mate, nullptr);
    }
    // Most windows must leave a clip, or the comparison says little.
    EXPECT_GT(clipped, 1000) << clipped;
}
