// The evidence scan on reads built in memory: the cases the end-to-end
// fixture cannot reach cheaply ('N' in clips, read-through pairs, junction
// gaps, syn mode, a normal read that only partly agrees).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/svevidence.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"

namespace {

class Window {
public:
    Window() {
        std::mt19937 rng(11);
        for (int i = 0; i < 4000; ++i) ref.push_back("ACGT"[rng() % 4]);
        tumourGroup.sampleIndex = 0;
        normalGroup.sampleIndex = 1;
        contigs.push_back({"chrA", 0, 4000});
    }
    std::string random(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s;
        for (size_t i = 0; i < n; ++i) s.push_back("ACGT"[rng() % 4]);
        return s;
    }
    // A read at pos with the CIGAR text and bases; flag, mate and insert as given.
    Read& add(bool tumour, int32_t pos, const std::string& cigarText, const std::string& seq, uint16_t flag = 0,
              int32_t matePos = -1, int32_t isize = 0) {
        Stored& s = stored.emplace_back();
        s.name = "r" + std::to_string(stored.size());
        s.seq = seq;
        std::istringstream in(cigarText);
        int32_t refLen = 0;
        uint32_t len;
        char op;
        while (in >> len >> op) {
            const uint32_t code = std::string("MIDNSHP=X").find(op);
            s.cigar.push_back(len << 4 | code);
            if (code == 0 || code == 2 || code == 3 || code == 7 || code == 8) refLen += int32_t(len);
        }
        Read& r = s.read;
        r.name = s.name.c_str();
        r.seqCache = s.seq.data();
        r.seqLen = int32_t(s.seq.size());
        r.mapq = 60;
        r.flag = flag;
        r.tid = 0;
        r.pos = pos;
        r.end = pos + refLen;
        r.mateTid = matePos >= 0 ? 0 : -1;
        r.matePos = matePos;
        r.isize = isize;
        r.cigar = s.cigar.data();
        r.nCigar = int32_t(s.cigar.size());
        r.readGroup = tumour ? &tumourGroup : &normalGroup;
        reads.push_back(&r);
        return r;
    }
    // The split lines of a scan of [begin, end), without the contig.
    std::vector<std::string> splitLines(const sv::SvEvidenceParams& params, uint32_t begin = 0, uint32_t end = 4000) {
        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        sv::CollectSVEvidence(out, 0, "chrA", begin, end, reads, params, contigs);
        fclose(out);
        std::vector<std::string> lines;
        std::istringstream text(std::string(buf, size));
        free(buf);
        for (std::string line; std::getline(text, line);)
            if (line.rfind("3\t", 0) == 0) lines.push_back(line.substr(7));
        return lines;
    }
    static std::string line(uint32_t pos, unsigned count, char side, const std::string& anchored,
                            const std::string& clipped, unsigned mapqSum, unsigned depth) {
        std::ostringstream s;
        s << pos << '\t' << pos + 1 << '\t' << count << '\t' << side << '\t' << anchored << '\t' << clipped << '\t'
          << mapqSum << '\t' << depth;
        return s.str();
    }

    std::string ref;
    std::list<Read*> reads;
    std::vector<Contig> contigs;

private:
    struct Stored {
        std::string name, seq;
        std::vector<uint32_t> cigar;
        Read read;
    };
    std::deque<Stored> stored;
    ReadGroup tumourGroup, normalGroup;
};

TEST(SvEvidence, ClipsStopAtN) {
    Window w;
    std::string lead = w.random(20, 1), trail = w.random(20, 2);
    lead[5] = 'N';
    trail[12] = 'N';
    for (int i = 0; i < 2; ++i) w.add(true, 1000, "20S80M", lead + w.ref.substr(1000, 80));
    for (int i = 0; i < 2; ++i) w.add(true, 2000, "80M20S", w.ref.substr(2000, 80) + trail);
    sv::SvEvidenceParams p;
    EXPECT_EQ(w.splitLines(p), (std::vector<std::string>{
                                   Window::line(1001, 2, 'L', w.ref.substr(1000, 80), lead.substr(6), 120, 2),
                                   Window::line(2081, 2, 'R', w.ref.substr(2000, 80), trail.substr(0, 12), 120, 0),
                               }));
    // The anchor ends at an 'N' too: 'R' clips of 13 bases against anchors
    // cut to 8 fail the 1.5 ratio, and the reads are badly clipped.
    Window v;
    std::string seq = v.ref.substr(3000, 80) + v.random(13, 3) + "NNNNNNN";
    seq[71] = 'N';
    for (int i = 0; i < 2; ++i) v.add(true, 3000, "80M20S", seq);
    EXPECT_TRUE(v.splitLines(p).empty());
}

TEST(SvEvidence, ReadThroughClipsAreNotSeen) {
    // A forward read whose insert is shorter than its alignment: bases past
    // the mate's end are adapter, the trailing clip is not visited.
    const struct {
        int32_t isize;
        bool line;
    } cases[] = {{0, true}, {300, true}, {79, true}, {60, false}};
    for (const auto& c : cases) {
        Window w;
        const std::string clip = w.random(20, 4);
        for (int i = 0; i < 2; ++i)
            w.add(true, 1000, "80M20S", w.ref.substr(1000, 80) + clip, 0x1 | 0x20 | 0x40, 1000, c.isize);
        sv::SvEvidenceParams p;
        EXPECT_EQ(w.splitLines(p).size(), c.line ? 1u : 0u) << "isize " << c.isize;
    }
}

TEST(SvEvidence, LocusGapJoinsNearbyJunctions) {
    // Clipped at 1000 and 1003 with one clip: with a gap of 5 both move to
    // 1003 (the first read's clip takes 3 anchor bases) and agree.
    for (int gap : {0, 5}) {
        Window w;
        const std::string clip = w.random(20, 5);
        w.add(true, 1000, "20S80M", clip + w.ref.substr(1000, 80));
        w.add(true, 1003, "23S77M", clip + w.ref.substr(1000, 80));
        sv::SvEvidenceParams p;
        p.maxLocusGap = gap;
        const auto lines = w.splitLines(p);
        if (gap == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{Window::line(1004, 2, 'L', w.ref.substr(1003, 77),
                                                                    clip + w.ref.substr(1000, 3), 120, 2)}));
        }
    }
}

TEST(SvEvidence, SynModeDropsReadsClippedAtBothEnds) {
    for (int syn : {0, 1}) {
        Window w;
        const std::string a = w.random(10, 6), b = w.random(10, 7);
        for (int i = 0; i < 4; ++i) w.add(true, 1000, "10S80M10S", a + w.ref.substr(1000, 80) + b);
        sv::SvEvidenceParams p;
        p.synMode = syn;
        p.minReadSupport = 1;
        EXPECT_EQ(w.splitLines(p).size(), syn ? 0u : 2u) << "syn " << syn;
    }
}

TEST(SvEvidence, NormalReadThatPartlyAgreesMovesTheJunction) {
    // Three tumour reads clipped at 1070; a normal read across the junction
    // agrees with the clip's first 4 bases only: below min_mut_len and the
    // supported clip length, so the consensus stays, 4 bases further right.
    Window w;
    std::string clip = w.ref.substr(1070, 4) + w.random(26, 8);
    if (clip[4] == w.ref[1074]) clip[4] = clip[4] == 'A' ? 'C' : 'A';
    for (int i = 0; i < 3; ++i) w.add(true, 1000, "70M30S", w.ref.substr(1000, 70) + clip);
    w.add(false, 1020, "100M", w.ref.substr(1020, 100));
    sv::SvEvidenceParams p;
    EXPECT_EQ(w.splitLines(p), (std::vector<std::string>{Window::line(
                                   1075, 3, 'R', w.ref.substr(1000, 70) + clip.substr(0, 4), clip.substr(4), 180, 0)}));
    // The same normal read clipped right at the junction vetoes it.
    Window v;
    for (int i = 0; i < 3; ++i) v.add(true, 1000, "70M30S", v.ref.substr(1000, 70) + clip);
    v.add(false, 1050, "20M30S", v.ref.substr(1050, 20) + v.ref.substr(1070, 4) + v.random(26, 9));
    EXPECT_TRUE(v.splitLines(p).empty());
}

TEST(SvEvidence, TumourReadsAcrossTheJunctionAddSupport) {
    // Tumour reads carrying anchor and clip count as reads of the consensus;
    // the depth is the tumour reads over the junction.
    Window w;
    const std::string clip = w.random(30, 10);
    for (int i = 0; i < 2; ++i) w.add(true, 1000, "30S70M", clip + w.ref.substr(1000, 70));
    w.add(true, 980, "80M", clip.substr(10) + w.ref.substr(1000, 60));
    // A normal read with the reference across the junction changes nothing.
    w.add(false, 990, "80M", w.ref.substr(990, 80));
    sv::SvEvidenceParams p;
    const auto lines = w.splitLines(p);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Window::line(1001, 3, 'L', w.ref.substr(1000, 70), clip, 180, 3));
}

}  // namespace
