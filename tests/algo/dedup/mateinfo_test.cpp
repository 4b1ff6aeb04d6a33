/*
 * Checks that a read finds its mate's score-info record. Lines parses record texts and collects
 * pointers to them, parseScoreInfo builds the table from these, and lookup is then asked with
 * reads made by DedupReads. The key combines position, name and the first or second of pair bit,
 * and each parse replaces the table of the one before.
 */
#include "algo/dedup/mateinfo.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "dedupreads.h"
#include "readdata/vcfcache.h"

namespace {

// Score-info lines parsed as the indexed reader hands them out.
class Lines {
public:
    // A deque leaves its elements in place when it grows at the end, so the text buffers given to
    // the parser and the VcfLine addresses in pointers stay valid through later calls.
    void add(const std::string& text) {
        texts.push_back(text);
        lines.emplace_back();
        ASSERT_EQ(parseVcfLine(lines.back(), texts.back().data()), 0);
        pointers.clear();
        for (const VcfLine& l : lines) pointers.push_back(&l);
    }
    std::deque<std::string> texts;
    std::deque<VcfLine> lines;
    std::vector<const VcfLine*> pointers;
};

// The last column holds, in order, the unclipped position (7), the end (8), the score, the flags,
// the ordinal (3) and the name.
std::string record(int pos, int flags, const std::string& name, int score = 50) {
    return "c1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t7;8;" + std::to_string(score) + ";" +
           std::to_string(flags) + ";3;" + name;
}

}  // namespace

TEST(MateInfo, ReadsFindTheRecordOfTheirMateAtTheirPosition) {
    DedupReads r;
    Lines lines;
    lines.add(record(1, 0x41, "q0", 10));      // first of pair, filed at 0
    lines.add(record(101, 0x81, "q1", 20));    // second of pair, filed at 100
    lines.add(record(101, 0x81, "q1", 99));    // the same key again: the first stays
    lines.add(record(101, 0x41, "q1", 30));    // same place and name, other bit
    MateInfoByVcf mates;
    mates.parseScoreInfo(lines.pointers);
    EXPECT_EQ(mates.size(), 3u);
    const Read* second0 = r.add("q0 129 c1 1 60 10M c1 501 0 AAAAAAAAAA *");
    const Read* first0 = r.add("q0 65 c1 1 60 10M c1 501 0 AAAAAAAAAA *");
    const Read* first1 = r.add("q1 65 c1 101 60 10M c1 501 0 AAAAAAAAAA *");
    const Read* second1 = r.add("q1 129 c1 101 60 10M c1 501 0 AAAAAAAAAA *");
    const Read* elsewhere = r.add("q1 65 c1 102 60 10M c1 501 0 AAAAAAAAAA *");
    ASSERT_TRUE(mates.lookup(*second0));
    EXPECT_EQ(mates.lookup(*second0)->score, 10);
    // The only record at this place has the read's own first-of-pair bit, so it is not its mate's.
    EXPECT_FALSE(mates.lookup(*first0));
    ASSERT_TRUE(mates.lookup(*first1));
    EXPECT_EQ(mates.lookup(*first1)->score, 20);
    ASSERT_TRUE(mates.lookup(*second1));
    EXPECT_EQ(mates.lookup(*second1)->score, 30);
    EXPECT_FALSE(mates.lookup(*elsewhere));
    const MateInfo* m = mates.lookup(*first1);
    EXPECT_EQ(m->unclippedPos, 7);
    EXPECT_EQ(m->end, 8);
    EXPECT_EQ(m->flags, 0x81);
    EXPECT_EQ(m->ordinal, 3);
}

TEST(MateInfo, EqualHashesAreToldApartByName) {
    // 'A' * 131 + 'z' == 'B' * 131 + (signed) 0xf7.
    const std::string a = "Az", b = std::string("B") + char(0xf7);
    // The rest proves something only if the hashes collide: 65 * 131 + 122 = 8637 and 66 * 131 - 9
    // = 8637.
    ASSERT_EQ(mateNameHash(a.c_str()), mateNameHash(b.c_str()));
    DedupReads r;
    Lines lines;
    lines.add(record(11, 0x41, a, 11));
    lines.add(record(11, 0x41, b, 22));
    MateInfoByVcf mates;
    mates.parseScoreInfo(lines.pointers);
    const Read* ra = r.add(a + " 129 c1 11 60 10M c1 501 0 AAAAAAAAAA *");
    EXPECT_EQ(mates.lookup(*ra)->score, 11);
}

TEST(MateInfo, WindowsReplaceTheContentAndNameBlocks) {
    Lines many;
    // Names of ~200 bytes: 6000 of them need two blocks.
    for (int i = 0; i < 6000; i++) many.add(record(1000 + i, 0x41, std::string(200, 'n') + std::to_string(i)));
    MateInfoByVcf mates;
    mates.parseScoreInfo(many.pointers);
    EXPECT_EQ(mates.size(), 6000u);
    EXPECT_EQ(mates.blockCount(), 2u);
    DedupReads r;
    // Matches the last record added: i = 5999 was filed at 1000 + 5999 = 6999.
    const Read* last = r.add(std::string(200, 'n') + "5999 129 c1 6999 60 10M c1 1 0 AAAAAAAAAA *");
    EXPECT_TRUE(mates.lookup(*last));
    // An empty window must drop both entries and name blocks, so the lookup that has just
    // succeeded now finds nothing.
    mates.parseScoreInfo({});
    EXPECT_EQ(mates.size(), 0u);
    EXPECT_EQ(mates.blockCount(), 0u);
    EXPECT_FALSE(mates.lookup(*last));
    Lines bad;
    // Five values instead of six, with no name: the line passes parseVcfLine in add(), and
    // parseScoreInfo is what rejects it.
    bad.add("c1\t5\t*\t*\t*\t*\t*\t1;2;3;4;5");
    EXPECT_THROW(mates.parseScoreInfo(bad.pointers), std::runtime_error);
}
