#include "algo/dedup/markdup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/dedup/mateinfo.h"
#include "dedupreads.h"

namespace {

// Far mates' records by (read name, first-of-pair) of the looking read.
class StubMates : public MateInfoBase {
public:
    const MateInfo* lookup(const Read& read) const override {
        auto it = records.find({read.name, (read.flag & 0x40) != 0});
        return it == records.end() ? nullptr : &it->second;
    }
    std::map<std::pair<std::string, bool>, MateInfo> records;
};

// A read of 10 bases of quality q (score 10 * q when q >= 15).
std::string line(const std::string& name, int flag, const std::string& contig, int pos, const std::string& cigar,
                 const std::string& mateContig, int matePos, int q = 30) {
    int length = 0;
    for (size_t i = 0, n = 0; i < cigar.size(); i++) {
        if (isdigit(static_cast<unsigned char>(cigar[i]))) {
            n = n * 10 + size_t(cigar[i] - '0');
            continue;
        }
        if (strchr("MIS=X", cigar[i])) length += int(n);
        n = 0;
    }
    return name + " " + std::to_string(flag) + " " + contig + " " + std::to_string(pos) + " 60 " + cigar + " " +
           mateContig + " " + std::to_string(matePos) + " 0 " + std::string(size_t(length), 'A') + " " +
           std::string(size_t(length), char(33 + q));
}

struct Marking {
    DedupReads reads;
    StubMates mates;
    DedupParams params;
    DedupWindow window{0, 0, 2000000};
    DuplicateSet dups;
    std::vector<DedupCounts> counters = std::vector<DedupCounts>(2);
    std::vector<Histogram> histograms = std::vector<Histogram>(2, Histogram(1, 1, 2147483647));
    FixTable fixes;
    DuplicateMarker marker;

    // Adds a near pair: first of pair forward at pos, its mate reverse at
    // matePos (SAM positions), both on contig.
    void pair(const std::string& name, int pos, int matePos, int q = 30, int group = 0,
              const std::string& cigar1 = "10M", const std::string& cigar2 = "10M",
              const std::string& contig = "c1") {
        reads.add(line(name, 99, contig, pos, cigar1, "=", matePos, q), group);
        reads.add(line(name, 147, contig, matePos, cigar2, "=", pos, q), group);
    }
    // Names of the duplicates, sorted, "/1" or "/2" after each.
    std::string run(int opticalDist = -1, bool withFixes = false) {
        reads.list.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
        dups.clear();
        marker.markDup(params, mates, window, reads.list, dups, reads.libraryOfReadGroup, counters, opticalDist,
                       histograms, withFixes ? &fixes : nullptr);
        std::set<std::string> names;
        for (const Read* r : dups) names.insert(std::string(r->name) + ((r->flag & 0x80) ? "/2" : "/1"));
        std::string s;
        for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
        return s;
    }
};

}  // namespace

TEST(MarkDup, TiesKeepScoreThenEarliestEndAThenOrdinalThenName) {
    {
        Marking m;  // the higher score is kept
        m.pair("low", 1001, 1201, 20);
        m.pair("high", 1001, 1201, 30);
        EXPECT_EQ(m.run(), "low/1 low/2");
    }
    {
        Marking m;  // equal scores: end A starting first (b is soft-clipped)
        m.reads.add(line("b", 99, "c1", 1003, "2S8M", "=", 1201));
        m.reads.add(line("b", 147, "c1", 1201, "10M", "=", 1003));
        m.pair("a", 1001, 1201);
        EXPECT_EQ(m.run(), "b/1 b/2");
    }
    {
        Marking m;  // then the lower ordinal (earlier in the list)
        m.pair("z", 1001, 1201);
        m.pair("y", 1001, 1201);
        m.reads.list.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
        EXPECT_EQ(m.run(), "y/1 y/2");
    }
    {
        Marking m;  // same key in two libraries: both kept
        m.pair("x", 1001, 1201, 30, 0);
        m.pair("w", 1001, 1201, 30, 2);
        EXPECT_EQ(m.run(), "");
        EXPECT_EQ(m.counters[0].values[kCountPaired], 2u);
        EXPECT_EQ(m.counters[1].values[kCountPaired], 2u);
    }
}

TEST(MarkDup, SoftClipsCountWithClipOnly) {
    for (int clip : {1, 0}) {
        Marking m;
        m.params.clip = clip;
        m.reads.add(line("clipped", 99, "c1", 106, "5S10M", "=", 301), 0);
        m.reads.add(line("clipped", 147, "c1", 301, "10M", "=", 106), 0);
        m.pair("plain", 101, 301, 20);
        EXPECT_EQ(m.run(), clip ? "plain/1 plain/2" : "") << clip;
    }
}

TEST(MarkDup, FarPairsAreJudgedAlikeFromBothContigs) {
    // Pairs p (better) and q over c1:1001 and c2:5001; mate records as
    // LocusCollector writes them (flags of the recorded read).
    for (bool onA : {true, false}) {
        Marking m;
        const char* contig = onA ? "c1" : "c2";
        const char* mateContig = onA ? "c2" : "c1";
        int pos = onA ? 1001 : 5001, matePos = onA ? 5001 : 1001;
        int flag = onA ? 97 : 145;
        m.reads.add(line("p", flag, contig, pos, "10M", mateContig, matePos, 30));
        m.reads.add(line("q", flag, contig, pos, "10M", mateContig, matePos, 20));
        // Unclipped 5' of the mates: c1 forward 1000; c2 reverse 5009.
        MateInfo mate{onA ? 5010 : 1010, onA ? 5009 : 1000, onA ? 145 : 97, onA ? 300 : 300, 7};
        m.mates.records[{"p", onA}] = mate;
        mate.score = 200;
        m.mates.records[{"q", onA}] = mate;
        EXPECT_EQ(m.run(), onA ? "q/1" : "q/2") << contig;
        ASSERT_EQ(m.marker.pairs.size(), 2u);
        const PairEntry& e = m.marker.pairs[1];
        EXPECT_EQ(e.pos1, 1000);
        EXPECT_EQ(e.pos2, 5009);
        EXPECT_EQ(e.orientation, 2);
        EXPECT_EQ(e.endA != nullptr, onA);
        EXPECT_EQ(e.ordinal, onA ? 0 : 7);
        EXPECT_EQ(m.counters[0].values[kCountChimericPaired], 2u);
    }
    // Without a record the entry has its mate missing: never marked.
    Marking m;
    m.reads.add(line("p", 97, "c1", 1001, "10M", "c2", 5001, 30));
    m.reads.add(line("q", 97, "c1", 1001, "10M", "c2", 5001, 20));
    EXPECT_EQ(m.run(), "");
    EXPECT_TRUE(m.marker.pairs[0].mateMissing);
}

TEST(MarkDup, FarMateValuesAtTheInt32LimitDoNotWrap) {
    // q's record carries the largest score a damaged score-info file can
    // hold: its pair's sum stops at the int32 limit, so q (not p) is kept.
    // Without clip the mate's 5' end is its end - 1, at the lower limit
    // here.
    for (int clip : {1, 0}) {
        Marking m;
        m.params.clip = clip;
        m.reads.add(line("p", 97, "c1", 1001, "10M", "c2", 5001, 30));
        m.reads.add(line("q", 97, "c1", 1001, "10M", "c2", 5001, 20));
        MateInfo mate{5010, 5009, 145, 300, 7};
        if (!clip) mate.end = INT32_MIN;
        m.mates.records[{"p", true}] = mate;
        mate.score = INT32_MAX;
        m.mates.records[{"q", true}] = mate;
        EXPECT_EQ(m.run(), "p/1") << clip;
        ASSERT_EQ(m.marker.pairs.size(), 2u);
        for (const PairEntry& e : m.marker.pairs) {
            EXPECT_EQ(e.pos2, clip ? 5009 : INT32_MIN);
            EXPECT_EQ(e.score, e.duplicate ? 600 : INT32_MAX);
        }
    }
}

TEST(MarkDup, FragmentsYieldToPairEndsAndBetterFragments) {
    Marking m;
    m.pair("pair", 1001, 1201);
    m.reads.add(line("atEnd", 0, "c1", 1001, "10M", "*", 0, 40));          // at the kept pair's end A
    m.reads.add(line("reverseAtEnd", 16, "c1", 1201, "10M", "*", 0, 40));  // at its end B
    m.reads.add(line("wrongStrand", 16, "c1", 1001, "10M", "*", 0, 40));
    m.reads.add(line("lone1", 0, "c1", 3001, "10M", "*", 0, 20));
    m.reads.add(line("lone2", 0, "c1", 3001, "10M", "*", 0, 30));
    m.reads.add(line("mateUnmapped", 73, "c1", 3001, "10M", "=", 3001, 10));
    m.reads.add(line("secondary", 0x100, "c1", 3001, "10M", "*", 0, 10));
    // A read whose mapped mate is near but not held is a fragment that is
    // never marked, and marks the fragments without a mate beside it.
    m.reads.add(line("mateNotHeld", 65, "c1", 5001, "10M", "=", 5201, 5));
    m.reads.add(line("lone3", 0, "c1", 5001, "10M", "*", 0, 40));
    EXPECT_EQ(m.run(), "atEnd/1 lone1/1 lone3/1 mateUnmapped/1 reverseAtEnd/1");
    const DedupCounts& c = m.counters[0];
    EXPECT_EQ(c.values[kCountReads], 11u);
    EXPECT_EQ(c.values[kCountPaired], 3u);
    EXPECT_EQ(c.values[kCountUnpaired], 7u);
    EXPECT_EQ(c.values[kCountSecondarySupplementary], 1u);
}

TEST(MarkDup, OpticalDuplicatesAreClustersWithinTheDistance) {
    struct Case {
        std::vector<std::pair<int, int>> points;
        int expected;
    } cases[] = {
        {{{2000, 3000}, {2050, 3040}}, 1},
        {{{2000, 3000}, {2050, 3200}}, 0},
        {{{0, 5}, {90, 5}, {180, 5}}, 2},
        {{{0, 5}, {180, 5}, {90, 5}, {5000, 5}}, 2},
    };
    for (const Case& c : cases) {
        Marking m;
        int i = 0;
        for (auto [x, y] : c.points)
            m.pair("M1:1:FC:1:1101:" + std::to_string(x) + ":" + std::to_string(y), 1001, 1201, 30 - i++);
        m.run(100);
        EXPECT_EQ(m.counters[0].values[kCountOpticalDup], uint64_t(c.expected));
        EXPECT_EQ(m.histograms[0].counts.size(), c.expected ? size_t(c.expected) : 0u);
    }
    // Another tile, another read group or too few fields: no neighbours.
    Marking m;
    m.pair("M1:1:FC:1:1101:2000:3000", 1001, 1201, 30, 0);
    m.pair("M1:1:FC:1:1102:2000:3000", 1001, 1201, 29, 0);
    m.pair("M1:1:FC:1:1101:2001:3000", 1001, 1201, 28, 1);
    m.pair("FC:1101:2000:3000", 1001, 1201, 27, 0);
    m.pair("M1:1:FC:1:x:2000:3000", 1001, 1201, 26, 0);
    m.run(100);
    EXPECT_EQ(m.counters[0].values[kCountOpticalDup], 0u);
    // Without a distance nothing is sought.
    Marking none;
    none.pair("M1:1:FC:1:1101:2000:3000", 1001, 1201, 30);
    none.pair("M1:1:FC:1:1101:2000:3001", 1001, 1201, 29);
    none.run(-1);
    EXPECT_EQ(none.counters[0].values[kCountOpticalDup], 0u);
}

TEST(MarkDup, ReadsOutsideTheWindowPairButAreNotCounted) {
    Marking m;
    m.window = {1100, 1100, 1300};
    m.pair("inside", 1001, 1201, 30);  // its end B belongs to the window
    m.pair("dup", 1001, 1201, 20);
    EXPECT_EQ(m.run(), "dup/1 dup/2");
    EXPECT_EQ(m.counters[0].values[kCountReads], 2u);
}

TEST(FixMate, PairsAgreeWithEachOther) {
    DedupReads r;
    DedupWindow all{0, 0, 2000000};
    // Both mate-reverse bits wrong; forward 100-200 and reverse 300-400.
    const Read* a = r.add(line("a", 65, "c1", 101, "100M", "=", 301));
    const Read* b = r.add(line("a", 129 | 0x10 | 0x20, "c1", 301, "100M", "=", 101));
    FixTable t;
    fixMatePair(t, *a, *b, all);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[a].flag, 65 | 0x20);
    EXPECT_EQ(t[b].flag, 129 | 0x10);
    EXPECT_EQ(t[a].isize, 300);
    EXPECT_EQ(t[b].isize, -300);
    // Over two contigs the insert size is 0; a mate unmapped sets 0x8.
    const Read* c = r.add(line("c", 65, "c1", 101, "10M", "c2", 301));
    const Read* d = r.add("c 133 c2 301 0 * c1 101 0 AAAAAAAAAA *");
    t.clear();
    fixMatePair(t, *c, *d, all);
    EXPECT_EQ(t[c].flag, 65 | 0x8);
    EXPECT_EQ(t[c].isize, 0);
    EXPECT_EQ(t.count(d), 0u);
    // From a far mate's record: only the read's own fields change.
    const Read* e = r.add(line("e", 65, "c1", 101, "10M", "=", 5001));
    MateInfo mate{5011, 5010, 145, 300, 1};
    t.clear();
    fixMateFromEntry(t, *e, mate, all);
    EXPECT_EQ(t[e].flag, 65 | 0x20);
    EXPECT_EQ(t[e].isize, 4911);
    t.clear();
    fixMateFromEntry(t, *e, mate, DedupWindow{0, 0, 50});
    EXPECT_TRUE(t.empty());
}
