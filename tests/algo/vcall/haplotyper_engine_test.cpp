// The Haplotyper engine on hand-made reads: the activity pileup (fragment
// clip, bases next to indels and soft clips, deletions, ploidy 1), the
// reference-confidence model and its indel test against naive sums, and
// read realignment to haplotypes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/vcall/realignedread.h"
#include "haplotypertestutil.h"

namespace {

constexpr int32_t kMark = int32_t(0x80000000u);

std::string randomBases(std::mt19937& rng, size_t n, const char* alphabet = "ACGT") {
    std::string s(n, 'A');
    const size_t k = strlen(alphabet);
    for (char& c : s) c = alphabet[rng() % k];
    return s;
}

// An engine over a random reference, with its window buffers for [s, s + n).
struct EngineCase {
    std::mt19937 rng{11};
    std::string ref = randomBases(rng, 3000);
    HaplotyperHarness h{ref};
    Haplotyper::Engine* e = nullptr;

    explicit EngineCase(std::vector<std::string> words = {}) {
        words.push_back("o.vcf");
        h.build(words);
        e = &h.makeEngine();
    }
    TestRead* read(const std::string& name, int32_t pos, const std::string& cigar, const std::string& bases,
                   int quality = 30, uint16_t flags = 0) {
        reads.emplace_back(name, pos, cigar, bases, quality, flags, 60, &h.groups[0]);
        return &reads.back();
    }
    // The reference bases of [pos, pos + n).
    std::string at(int32_t pos, size_t n) const { return ref.substr(size_t(pos), n); }
    void pileup(uint32_t s, uint32_t n) {
        const int V = std::max(e->ploidy, 2) + 1;
        e->resetRefConfidence(n, V);
        e->refBuffer.assign(ref.begin() + s, ref.begin() + s + n);
        e->refBegin = s;
        e->refEnd = s + n;
        std::list<Read*> list;
        for (TestRead& r : reads) list.push_back(&r);
        e->pileupLikelihoods(list, s, n);
    }
    std::deque<TestRead> reads;
};

TEST(HaplotyperActivity, FragmentClipAndAdjacency) {
    EngineCase c;
    // A forward read at 1000 whose reverse mate starts at 1030, insert 80:
    // its depth stops at 1080; a pair with insert size 0 is not clipped.
    TestRead* r = c.read("r1", 1000, "150M", c.at(1000, 150), 30, 0x1 | 0x20);
    r->matePos = 1030;
    r->isize = 80;
    TestRead* whole = c.read("r2", 1200, "150M", c.at(1200, 150), 30, 0x1 | 0x20);
    whole->matePos = 1230;
    c.pileup(900, 600);
    for (uint32_t p : {1000u, 1080u, 1200u, 1349u}) EXPECT_EQ(c.e->refDepth[p - 900], 1) << p;
    for (uint32_t p : {999u, 1081u, 1150u, 1350u}) EXPECT_EQ(c.e->refDepth[p - 900], 0) << p;

    // Matching bases next to an insertion, a deletion or a soft clip count
    // against the reference; one inside a block does not.
    EngineCase d;
    std::string bases = d.at(100, 10) + "GG" + d.at(110, 10);
    d.read("ins", 100, "10M2I10M", bases);
    d.read("del", 200, "10M3D10M", d.at(200, 10) + d.at(213, 10));
    d.read("clip", 300, "5S20M", "AAAAA" + d.at(300, 20));
    d.pileup(0, 500);
    auto marked = [&](uint32_t p) { return (d.e->refDepth[p] & kMark) != 0; };
    for (uint32_t p : {109u, 110u, 209u, 210u, 211u, 212u, 213u, 300u}) EXPECT_TRUE(marked(p)) << p;
    for (uint32_t p : {105u, 108u, 111u, 205u, 214u, 301u, 319u}) EXPECT_FALSE(marked(p)) << p;
    // The soft-clip count (5 bases of quality 30) enters the clipped
    // position's running mean.
    EXPECT_EQ(d.e->indelInformativeCount[300], 1);
    EXPECT_EQ(d.e->softClipMean[300], 5.0);
    EXPECT_EQ(d.e->indelInformativeCount[110], 0);
    // A deleted position adds the quality-30 row reversed.
    const double* row30 = d.e->row(257 + 30);
    const double* L = d.e->likelihoodsAt(0, 211);
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(L[k], row30[2 - k]);
}

TEST(HaplotyperActivity, DeletionsAndPloidyOne) {
    EngineCase c({"--min_base_qual", "30", "--ploidy", "1"});
    c.read("del", 200, "10M3D10M", c.at(200, 10) + c.at(213, 10), 35);
    c.pileup(0, 400);
    EXPECT_EQ(c.e->valueStride, 3);  // ploidy 1 still has diploid rows
    const double* L = c.e->likelihoodsAt(0, 211);
    EXPECT_EQ(L[0], 0.0);  // no deletion observation at min_base_qual 30
    EXPECT_FALSE(c.e->refDepth[211] & kMark);
    EXPECT_EQ(c.e->refDepth[211] & ~kMark, 1);
    const double* M = c.e->likelihoodsAt(0, 205);
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(M[k], c.e->row(257 + 35)[k]);
}

// ---------------------------------------------------------------------------
// Reference confidence

int naiveSuffix(const std::string& read, const std::vector<uint8_t>& q, int ro, int re, const std::string& ref, int fo,
                int fl, int j) {
    const int L = std::min(re - ro, fl - fo);
    int s = 0;
    for (int k = j; k < L; ++k)
        if (read[size_t(ro + k)] != ref[size_t(fo + k)]) s += q[size_t(ro + k)];
    return s;
}

// The suffix sums and the indel-informative marks of one stretch against
// their definitions summed base by base.
void expectIndelTest(const std::string& read, const std::vector<uint8_t>& q, int ro, int re, const std::string& ref,
                     int fo, int fl, int m, const std::string& what) {
    std::vector<int> sums(static_cast<size_t>(m)), values(static_cast<size_t>(m));
    mismatchSuffixSums(read.data(), q.data(), ro, re, ref.data(), fo, fl, m, sums.data());
    indelInformativePositions(read.data(), q.data(), ro, re, ref.data(), fo, fl, m, values.data());
    const int f = std::min(re - ro, fl - fo);
    for (int j = 0; j < m; ++j) {
        EXPECT_EQ(sums[size_t(j)], j < f ? naiveSuffix(read, q, ro, re, ref, fo, fl, j) : 0) << what << " " << j;
        bool informative = f > 10 && j < f - 10;
        for (int d = 1; d <= 10 && informative; ++d) {
            const int base = naiveSuffix(read, q, ro, re, ref, fo, fl, j);
            if (base >= naiveSuffix(read, q, ro + d, re, ref, fo, fl, j) ||
                base >= naiveSuffix(read, q, ro, re, ref, fo + d, fl, j))
                informative = false;
        }
        EXPECT_EQ(values[size_t(j)] != -1, informative) << what << " " << j;
    }
}

TEST(HaplotyperRefConfidence, IndelTestAgainstNaiveSums) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 5 + int(rng() % 60);
        std::string ref = randomBases(rng, size_t(n + 40), trial % 3 ? "ACGT" : "AC");
        std::string read = ref.substr(5);
        for (char& b : read)
            if (rng() % 8 == 0) b = "ACGT"[rng() % 4];
        if (trial % 4 == 0) read.insert(size_t(rng() % read.size()), "T");
        std::vector<uint8_t> q(read.size());
        for (uint8_t& x : q) x = uint8_t(2 + rng() % 40);
        const int ro = int(rng() % 4), re = int(read.size()) - int(rng() % 4), fo = 5 + ro, fl = int(ref.size()) - int(rng() % 10);
        const int m = int(rng() % 50) + 1;
        expectIndelTest(read, q, ro, re, ref, fo, fl, m, std::to_string(trial));
    }
}

// The shifted passes are screened over the first bases of their tails, in
// bytes that saturate, unless the reference ends within the screened bases
// or the read's own sum reaches 255: each way against the naive sums.
TEST(HaplotyperRefConfidence, IndelScreenCasesAgainstNaiveSums) {
    struct Case {
        const char* name;
        const char* alphabet;
        int mismatchOneIn;  // per read base
        int qualLow, qualHigh;
        int refTail;  // reference bases past the read's end (negative: the reference ends first)
    };
    const Case cases[] = {
        {"clean reads", "ACGT", 200, 20, 60, 30},
        {"clean reads, reference ends with the read", "ACGT", 200, 20, 60, 0},
        {"reference ends within the screened bases", "ACGT", 50, 20, 60, -12},
        {"own sums of 255 and more", "ACGT", 3, 40, 60, 30},
        {"own sums just below 255", "ACGT", 12, 30, 45, 30},
        {"tandem repeats", "AC", 40, 10, 60, 20},
        {"homopolymer", "A", 30, 10, 60, 20},
        {"quality 93", "ACGT", 20, 93, 93, 20},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases)
        for (int trial = 0; trial < 60; ++trial) {
            const int length = 20 + int(rng() % 130);
            std::string ref = randomBases(rng, size_t(length + 5 + std::max(c.refTail, 0)), c.alphabet);
            std::string read = ref.substr(5, size_t(length));
            for (char& b : read)
                if (int(rng() % uint32_t(c.mismatchOneIn)) == 0) b = "ACGT"[rng() % 4];
            if (trial % 5 == 0) read.insert(size_t(rng() % read.size()), "G");
            std::vector<uint8_t> q(read.size());
            for (uint8_t& x : q) x = uint8_t(c.qualLow + int(rng() % uint32_t(c.qualHigh - c.qualLow + 1)));
            const int ro = int(rng() % 3), re = int(read.size());
            const int fl = std::max(6, std::min(int(ref.size()), 5 + re + c.refTail));
            const int m = 1 + int(rng() % uint32_t(length));
            expectIndelTest(read, q, ro, re, ref, 5 + ro, fl, m, std::string(c.name) + " " + std::to_string(trial));
        }
}

struct RefCase : EngineCase {
    using EngineCase::EngineCase;
    std::vector<ReadClip> clips;
    void clip(TestRead* r) {
        ReadClip c;
        c.read = r;
        c.readBeg = 0;
        c.readEnd = r->seqLen;
        c.refBeg = uint32_t(r->pos);
        c.refEnd = uint32_t(r->end);
        c.alignBeg = c.refBeg;
        c.alignEnd = c.refEnd;
        clips.push_back(c);
    }
    // Over [b, e) with base b and the whole reference as limit.
    void compute(uint32_t b, uint32_t stop) {
        e->refBuffer.assign(ref.begin(), ref.end());
        e->refBegin = 0;
        e->refEnd = uint32_t(ref.size());
        e->resetRefConfidence(stop - b);
        e->computeRefConfidence(b, stop, b, uint32_t(ref.size()), clips);
    }
    const double* L(uint32_t p, uint32_t b) { return e->refLikelihoods + size_t(p - b) * size_t(e->ploidy + 1); }
};

TEST(HaplotyperRefConfidence, ObservationsOfOneRead) {
    RefCase c;
    // Quality 5 everywhere: no depth, no likelihood, still informative.
    c.clip(c.read("low", 100, "60M", c.at(100, 60), 5));
    // A deletion of 213-215 and an insertion after 242; the clip runs from
    // 200 to 263.
    c.clip(c.read("indel", 200, "13M3D27M2I20M", c.at(200, 13) + c.at(216, 27) + "TT" + c.at(243, 20), 30));
    c.compute(100, 300);
    EXPECT_EQ(c.e->refDepth[120 - 100], 0);
    EXPECT_EQ(c.L(120, 100)[0], 0.0);
    EXPECT_EQ(c.e->indelInformativeCount[120 - 100], 1);
    // A non-reference observation leaves a flat vector once finished, a
    // reference one a falling vector.
    auto flat = [&](uint32_t p) { return c.L(p, 100)[0] < 0 && c.L(p, 100)[1] == c.L(p, 100)[0]; };
    auto falling = [&](uint32_t p) { return c.L(p, 100)[0] > c.L(p, 100)[1]; };
    // Deleted positions and the bases next to both indels count against the
    // reference; the clip's first base does not.
    for (uint32_t p : {212u, 213u, 214u, 215u, 216u, 242u, 243u}) EXPECT_TRUE(flat(p)) << p;
    for (uint32_t p : {217u, 244u}) EXPECT_TRUE(falling(p)) << p;
    // Before the deletion the read's ungapped suffix fits the reference
    // better shifted: not informative about indels, so nothing is left.
    for (uint32_t p : {200u, 205u, 211u}) {
        EXPECT_EQ(c.e->indelInformativeCount[p - 100], 0) << p;
        EXPECT_EQ(c.L(p, 100)[1], 0.0) << p;
    }
    for (uint32_t p : {200u, 213u, 243u, 262u}) EXPECT_EQ(c.e->refDepth[p - 100], 1) << p;
    // Within 10 bases of the read's end no read tells about indels: the cap
    // leaves nothing.
    EXPECT_EQ(c.e->indelInformativeCount[262 - 100], 0);
    EXPECT_EQ(c.L(262, 100)[0], 0.0);
    EXPECT_EQ(c.L(262, 100)[2], 0.0);
    // Uncovered positions stay zero.
    EXPECT_EQ(c.L(290, 100)[0], 0.0);
    EXPECT_EQ(c.L(290, 100)[2], 0.0);
}

TEST(HaplotyperRefConfidence, IndelCapAtFortyReads) {
    RefCase c;
    for (int i = 0; i < 50; ++i) c.clip(c.read("r" + std::to_string(i), 100, "80M", c.at(100, 80), 40));
    c.compute(100, 200);
    const double* cap = c.e->row(256);
    const double* v = c.L(120, 100);
    EXPECT_EQ(c.e->indelInformativeCount[20], 50);
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(v[k], cap[k] * 40) << k;
    // Near the read ends no read is informative: all values become 0.
    const double* end = c.L(175, 100);
    EXPECT_EQ(c.e->indelInformativeCount[75], 0);
    EXPECT_EQ(end[1], 0.0);
}

TEST(HaplotyperRefConfidence, SoftClippedBasesInPlace) {
    RefCase c;
    // A read whose clip keeps its 10 soft-clipped bases before 300.
    TestRead* r = c.read("sc", 300, "10S40M", c.at(290, 10) + c.at(300, 40), 30);
    ReadClip clip;
    clip.read = r;
    clip.readBeg = 0;
    clip.readEnd = 50;
    clip.refBeg = 290;
    clip.refEnd = 340;
    c.clips.push_back(clip);
    c.compute(280, 350);
    for (uint32_t p : {290u, 295u, 299u, 300u, 339u}) EXPECT_EQ(c.e->refDepth[p - 280], 1) << p;
    EXPECT_EQ(c.e->refDepth[289 - 280], 0);
}

// A read near [lo, hi): soft clips (never next to an indel) on either end at
// times, one to three aligned blocks joined by insertions or deletions of 1
// to 4 bases, the reference's bases with one in ten changed, and random
// qualities from 0 to 40.
TestRead* randomRead(RefCase& c, std::mt19937& rng, const std::string& name, int32_t lo, int32_t hi) {
    const int32_t pos = lo + int32_t(rng() % uint32_t(hi - lo));
    std::string cigar, bases;
    auto clip = [&] {
        if (rng() % 3) return;
        const int n = 1 + int(rng() % 8);
        cigar += std::to_string(n) + "S";
        bases += randomBases(rng, size_t(n));
    };
    clip();
    int32_t at = pos;
    const int blocks = 1 + int(rng() % 3);
    for (int k = 0; k < blocks; ++k) {
        if (k) {
            const int n = 1 + int(rng() % 4);
            if (rng() % 2) {
                cigar += std::to_string(n) + "I";
                bases += randomBases(rng, size_t(n));
            } else {
                cigar += std::to_string(n) + "D";
                at += n;
            }
        }
        const int n = 5 + int(rng() % 40);
        std::string part = c.at(at, size_t(n));
        for (char& x : part)
            if (rng() % 10 == 0) x = "ACGT"[rng() % 4];
        cigar += std::to_string(n) + "M";
        bases += part;
        at += n;
    }
    clip();
    TestRead* r = c.read(name, pos, cigar, bases);
    for (uint8_t& q : r->qualData) q = uint8_t(rng() % 41);
    return r;
}

// The likelihoods and depths of [b, e) summed read by read from the
// definition: each clip's base at a position (soft-clipped ones in place)
// adds its quality's row, reversed when it is not the reference base or is
// the first base after or the last before an indel (not at the clip's own
// ends); deleted positions add the quality-30 row reversed; bases below
// quality 7 add nothing. Then the finish with the engine's informative
// counts.
void naiveRefConfidence(const Haplotyper::Engine& e, const std::string& ref, const std::vector<ReadClip>& clips,
                        uint32_t b, uint32_t stop, std::vector<double>& L, std::vector<int32_t>& depth) {
    const int W = e.ploidy + 1;
    L.assign(size_t(stop - b) * size_t(W), 0.0);
    depth.assign(stop - b, 0);
    auto add = [&](uint32_t p, int q, bool nonRef) {
        if (q < 7) return;
        const double* row = e.row(q);
        for (int k = 0; k < W; ++k) L[size_t(p - b) * size_t(W) + size_t(k)] += row[nonRef ? W - 1 - k : k];
        depth[p - b]++;
    };
    for (const ReadClip& clip : clips) {
        const Read& r = *clip.read;
        const int length = clip.readEnd - clip.readBeg;
        if (length < 10 || r.mapq < e.minMapQual || (r.extFlags & kExtMateOtherContig)) continue;
        std::vector<uint8_t> buffer(static_cast<size_t>(length));
        const uint8_t* q = getClipQuals(buffer.data(), clip);
        const uint32_t m = std::max(b, clip.refBeg), w = std::min(stop, clip.refEnd);
        auto observe = [&](uint32_t p, int o, bool forced) {
            if (p < m || p >= w || o < clip.readBeg || o >= clip.readEnd) return;
            add(p, q[o - clip.readBeg], forced || r.sequence()[o] != ref[p]);
        };
        for (uint32_t p = m; p < std::min(w, uint32_t(r.pos)); ++p)
            observe(p, clip.readBeg + int(p - clip.refBeg), false);
        for (uint32_t p = std::max(m, uint32_t(r.end)); p < w; ++p)
            observe(p, clip.readEnd - int(clip.refEnd - p), false);
        uint32_t p = uint32_t(r.pos);
        int o = 0;
        auto isIndel = [&](int j) {
            const uint32_t op = j >= 0 && j < r.nCigar ? r.cigar[j] & 0xf : 0;
            return op == 1 || op == 2;
        };
        for (int i = 0; i < r.nCigar; ++i) {
            const uint32_t op = r.cigar[i] & 0xf, n = r.cigar[i] >> 4;
            if (op == 0) {
                for (uint32_t k = 0; k < n; ++k) {
                    const uint32_t x = p + k;
                    const int y = o + int(k);
                    const bool after = k == 0 && isIndel(i - 1) && !(x == clip.refBeg && y == clip.readBeg);
                    const bool before =
                        k + 1 == n && isIndel(i + 1) && !(x + 1 == clip.refEnd && y + 1 == clip.readEnd);
                    observe(x, y, after || before);
                }
                p += n;
                o += int(n);
            } else if (op == 2) {
                for (uint32_t k = 0; k < n; ++k)
                    if (p + k >= m && p + k < w) add(p + k, 30, true);
                p += n;
            } else if (op == 1 || op == 4) {
                o += int(n);
            }
        }
    }
    const double* cap = e.row(256);
    for (uint32_t p = b; p < stop; ++p) {
        double* v = L.data() + size_t(p - b) * size_t(W);
        if (v[0] == 0) continue;
        double c = INFINITY;
        for (int k = 1; k < W; ++k) {
            v[k] = std::min(v[k], v[0]);
            c = std::min(c, v[0] - v[k]);
        }
        const int informative = std::min(40, e.indelInformativeCount[p - b]);
        if ((cap[0] - cap[1]) * informative < c)
            for (int k = 0; k < W; ++k) v[k] = cap[k] * informative;
    }
}

TEST(HaplotyperRefConfidence, PileupAgainstReadByReadSums) {
    // Random overlapping reads (mates among them, whose shared bases change
    // their qualities), clips cut by a window that may start inside the
    // stretch, clips with their soft-clipped bases, clips with fewer bases
    // than their span, and stretches of any length: every sum has the bits
    // of adding the reads' rows one read after another.
    const struct {
        const char* name;
        std::vector<std::string> words;
    } cases[] = {
        {"diploid", {}},
        {"haploid", {"--ploidy", "1"}},
        {"triploid", {"--ploidy", "3"}},
    };
    for (const auto& k : cases) {
        RefCase c(k.words);
        std::mt19937 rng(17);
        for (int trial = 0; trial < 12; ++trial) {
            c.reads.clear();
            std::list<Read*> reads;
            const int count = 10 + int(rng() % 60);
            for (int i = 0; i < count; ++i) {
                TestRead* r = randomRead(c, rng, "r" + std::to_string(i), 1000, 1400);
                reads.push_back(r);
                if (rng() % 4 == 0) {  // a mate overlapping it
                    TestRead* mate = randomRead(c, rng, r->nameText, r->pos, r->pos + 60);
                    mate->matePos = r->pos;
                    r->matePos = mate->pos;
                    reads.push_back(mate);
                }
            }
            // Every third trial takes qualities from the whole byte range:
            // the pileup compares them as unsigned bytes, sixteen at a time.
            std::mt19937 wide(trial);
            if (trial % 3 == 2)
                for (Read* r : reads)
                    for (uint8_t& q : static_cast<TestRead*>(r)->qualData) q = uint8_t(wide() % 256);
            const uint32_t b = 980 + uint32_t(rng() % 200), stop = b + 1 + uint32_t(rng() % 400);
            const uint32_t lo = rng() % 2 ? b + uint32_t(rng() % 60) : b - 100;
            makeReadClips(lo, stop + 100, uint8_t(c.e->minBaseQual), reads, c.clips, false);
            for (ReadClip& clip : c.clips) {
                // Some clips keep the read's soft-clipped bases in place.
                const Read& r = *clip.read;
                const uint32_t first = r.cigar[0], last = r.cigar[r.nCigar - 1];
                const uint32_t lead = (first & 0xf) == 4 ? first >> 4 : 0, tail = (last & 0xf) == 4 ? last >> 4 : 0;
                if ((lead || tail) && rng() % 2) {
                    clip.readBeg = 0;
                    clip.readEnd = r.seqLen;
                    clip.refBeg = uint32_t(r.pos) - lead;
                    clip.refEnd = uint32_t(r.end) + tail;
                }
            }
            // Some clips lose bases at either end but keep their span: the
            // positions left without a base add nothing.
            for (ReadClip& clip : c.clips)
                if (rng() % 4 == 0 && clip.readEnd - clip.readBeg > 20) {
                    clip.readBeg += int32_t(rng() % 4);
                    clip.readEnd -= int32_t(rng() % 4);
                }
            linkMateClips(c.clips);
            c.compute(b, stop);
            std::vector<double> L;
            std::vector<int32_t> depth;
            naiveRefConfidence(*c.e, c.ref, c.clips, b, stop, L, depth);
            const int W = c.e->ploidy + 1;
            int wrong = 0;
            for (uint32_t p = b; p < stop && wrong < 3; ++p) {
                const double* got = c.L(p, b);
                bool same = c.e->refDepth[p - b] == depth[p - b];
                for (int x = 0; x < W; ++x) {
                    const double want = L[size_t(p - b) * size_t(W) + size_t(x)];
                    same = same && std::bit_cast<uint64_t>(got[x]) == std::bit_cast<uint64_t>(want);
                }
                if (!same) ++wrong;
                EXPECT_TRUE(same) << k.name << " trial " << trial << " position " << p << ": depth "
                                  << c.e->refDepth[p - b] << " against " << depth[p - b] << ", first value " << got[0]
                                  << " against " << L[size_t(p - b) * size_t(W)];
            }
        }
    }
}

// Reads of one aligned operation take a shortcut past the block walk; the
// same reads with that operation cut in two take the walk. Depths,
// informative counts and likelihoods (bits) must come out the same, mates,
// windows and quality ends included.
TEST(HaplotyperRefConfidence, OneOperationReadsAsTheBlockWalk) {
    for (const char* ploidy : {"1", "2", "3"}) {
        RefCase whole({"--ploidy", ploidy}), split({"--ploidy", ploidy});
        std::mt19937 rng(29);
        for (int trial = 0; trial < 12; ++trial) {
            whole.reads.clear();
            split.reads.clear();
            std::list<Read*> one, two;
            const int count = 10 + int(rng() % 50);
            for (int i = 0; i < count; ++i) {
                const int len = 12 + int(rng() % 140), pos = 1000 + int(rng() % 400), cut = 1 + int(rng() % (len - 1));
                std::string bases = whole.at(pos, size_t(len));
                for (char& x : bases)
                    if (rng() % 12 == 0) x = "ACGT"[rng() % 4];
                const std::string name = "r" + std::to_string(i / 2);
                const char* op = rng() % 8 == 0 ? "=" : "M";
                TestRead* a = whole.read(name, pos, std::to_string(len) + op, bases);
                TestRead* b =
                    split.read(name, pos, std::to_string(cut) + op + std::to_string(len - cut) + op, bases);
                for (size_t k = 0; k < a->qualData.size(); ++k)
                    a->qualData[k] = b->qualData[k] = uint8_t(trial % 3 == 2 ? rng() % 256 : rng() % 41);
                one.push_back(a);
                two.push_back(b);
            }
            // Neighbours of one name are mates.
            for (std::deque<TestRead>* reads : {&whole.reads, &split.reads})
                for (size_t i = 0; i + 1 < reads->size(); i += 2) {
                    (*reads)[i].matePos = (*reads)[i + 1].pos;
                    (*reads)[i + 1].matePos = (*reads)[i].pos;
                }
            const uint32_t b = 980 + uint32_t(rng() % 200), stop = b + 1 + uint32_t(rng() % 400);
            const uint32_t lo = rng() % 2 ? b + uint32_t(rng() % 60) : b - 100;
            makeReadClips(lo, stop + 100, uint8_t(whole.e->minBaseQual), one, whole.clips, false);
            makeReadClips(lo, stop + 100, uint8_t(split.e->minBaseQual), two, split.clips, false);
            ASSERT_EQ(whole.clips.size(), split.clips.size());
            linkMateClips(whole.clips);
            linkMateClips(split.clips);
            whole.compute(b, stop);
            split.compute(b, stop);
            const int W = whole.e->ploidy + 1;
            int wrong = 0;
            for (uint32_t p = b; p < stop && wrong < 3; ++p) {
                bool same = whole.e->refDepth[p - b] == split.e->refDepth[p - b] &&
                            whole.e->indelInformativeCount[p - b] == split.e->indelInformativeCount[p - b];
                for (int x = 0; x < W; ++x)
                    same = same && std::bit_cast<uint64_t>(whole.L(p, b)[x]) == std::bit_cast<uint64_t>(split.L(p, b)[x]);
                if (!same) ++wrong;
                EXPECT_TRUE(same) << "ploidy " << ploidy << " trial " << trial << " position " << p << ": depth "
                                  << whole.e->refDepth[p - b] << " against " << split.e->refDepth[p - b]
                                  << ", informative " << whole.e->indelInformativeCount[p - b] << " against "
                                  << split.e->indelInformativeCount[p - b];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Realignment

Haplotype hap(const std::string& bases, int begin, const std::string& cigar, bool ref) {
    Haplotype h(bases.data(), bases.size(), GenomeLoc{0, begin, begin + int(bases.size()), "chr1"}, ref);
    for (size_t i = 0; i < cigar.size();) {
        size_t j = i;
        while (isdigit((unsigned char)cigar[j])) ++j;
        const int n = atoi(cigar.c_str() + i);
        h.cigar.add(n, CigarOperator::fromCode(int(strchr("MIDNSHP=X", cigar[j]) - "MIDNSHP=X")));
        i = j + 1;
    }
    return h;
}

TEST(HaplotyperRealign, ExactMatchesAsTheAligner) {
    // The shortcut for reads found once in the haplotype gives what the
    // aligner gives.
    std::mt19937 rng(5);
    for (int t = 0; t < 300; ++t) {
        const char* alphabet = t % 3 == 0 ? "AC" : (t % 3 == 1 ? "ACGTN" : "ACGT");
        std::string h = randomBases(rng, 60 + rng() % 80, alphabet);
        const size_t len = 10 + rng() % 40, at = rng() % (h.size() - len);
        std::string read = h.substr(at, len);
        std::string refBases = h;
        Haplotype ref = hap(refBases, 1000, std::to_string(refBases.size()) + "M", true);
        Haplotype alt = hap(h, 1000, std::to_string(h.size()) + "M", false);
        TestRead r("r", 1000 + int(at), std::to_string(len) + "M", read);
        std::vector<ReadClip> clips(1);
        clips[0].read = &r;
        clips[0].readEnd = int32_t(len);
        clips[0].refBeg = uint32_t(r.pos);
        clips[0].refEnd = uint32_t(r.end);
        std::vector<const Haplotype*> haps{&alt};
        std::vector<Allele> alleles{Allele{alt.bases, int32_t(alt.length), 0}};
        realignReadChunk(haps, alleles, {-1.0}, &ref, clips, 0, 1, 16);
        Cigar sw;
        SMITHWATERMAN::SWResult result(&sw);
        SMITHWATERMAN::SWPairwiseAlignment aligner;
        aligner.align(result, alt.bases, int(alt.length), read.data(), int(len), &CigarUtils::swParameters);
        Cigar combined, final;
        const int start = 1000 + CigarUtils::combine(sw, alt.cigar, combined, result.alignmentOffset);
        leftAlignCigarSequentially(combined, ref.bases, int(ref.length), read.data(), int(len), start - 1000, 0, final);
        EXPECT_EQ(int(clips[0].refBeg), start) << t;
        EXPECT_EQ(cigarToString(*clips[0].read), CigarUtils::cigarString(final)) << t;
        delete clips[0].read;
    }
}

TEST(HaplotyperRealign, BestHaplotypeTiesAndExcludedReads) {
    std::mt19937 rng(9);
    std::string refBases = randomBases(rng, 120);
    refBases[49] = 'A';  // the deletion cannot move left
    refBases[52] = 'C';
    // The haplotype deletes 3 bases after offset 50.
    const std::string delBases = refBases.substr(0, 50) + refBases.substr(53);
    Haplotype ref = hap(refBases, 2000, "120M", true);
    Haplotype del = hap(delBases, 2000, "50M3D67M", false);
    std::vector<const Haplotype*> haps{&del, &ref};
    std::vector<Allele> alleles{Allele{del.bases, int32_t(del.length), 0}, Allele{ref.bases, int32_t(ref.length), 1}};
    const std::string readBases = delBases.substr(30, 60);
    TestRead a("a", 2030, "60M", readBases), b("b", 2030, "60M", readBases), x("x", 2030, "60M", readBases);
    std::vector<ReadClip> clips(3);
    TestRead* reads[] = {&a, &b, &x};
    for (int i = 0; i < 3; ++i) {
        clips[size_t(i)].read = reads[i];
        clips[size_t(i)].readEnd = 60;
        clips[size_t(i)].refBeg = 2030;
        clips[size_t(i)].refEnd = 2090;
    }
    // a prefers the deletion; b ties (first wins, the deletion too); x is
    // excluded.
    std::vector<double> L{-1, -5, -2, -2, NAN, -1};
    realignReadChunk(haps, alleles, L, &ref, clips, 0, 3, 16);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(clips[size_t(i)].read, reads[i]);
        EXPECT_EQ(cigarToString(*clips[size_t(i)].read), "20M3D40M") << i;
        EXPECT_EQ(clips[size_t(i)].refBeg, 2030u);
        EXPECT_EQ(clips[size_t(i)].refEnd, 2093u);
        EXPECT_EQ(clips[size_t(i)].read->sequence(), reads[i]->sequence());
        EXPECT_EQ(clips[size_t(i)].read->readGroup, reads[i]->readGroup);
        delete clips[size_t(i)].read;
    }
    EXPECT_EQ(clips[2].read, &x);
}

TEST(HaplotyperRealign, LeadingDeletionMovesTheStart) {
    TestRead source("s", 500, "4S20M", std::string(24, 'C'));
    ReadClip clip;
    clip.read = &source;
    clip.readBeg = 4;
    clip.readEnd = 24;
    Cigar cigar;
    cigar.add(2, CigarOperator::D);
    cigar.add(20, CigarOperator::M);
    RealignedRead r(clip, 700, cigar);
    EXPECT_EQ(r.pos, 702);
    EXPECT_EQ(r.end, 722);
    EXPECT_EQ(cigarToString(r), "20M");
    EXPECT_EQ(r.seqLen, 20);
    EXPECT_EQ(r.sequence(), source.sequence() + 4);
    EXPECT_EQ(r.qualities(), source.qualities() + 4);
    EXPECT_EQ(r.name, source.name);
}

// A region at a shard's start is padded back past the engine's begin. The
// read window holds reads there that end by begin only when another algo of
// the run reaches further back (LocusCollector's readbehind), and it frees
// them as that algo moves on, while the region's task may still be queued:
// the task takes only reads that end past begin. Rows: read start, CIGAR,
// whether the region's task keeps it.
TEST(HaplotyperRegions, ShardStartRegionTakesOnlyReadsTheWindowKeeps) {
    EngineCase c;
    Haplotyper::Engine& e = *c.e;
    DriverContext& ctx = c.h.ctx;
    ctx.shard.begin = 1000;
    ctx.shard.end = 2000;
    e.beginShard();
    ASSERT_EQ(e.begin, 900u);
    const struct Row {
        int32_t pos;
        const char* cigar;
        bool kept;
    } rows[] = {
        {760, "100M", false},         // ends at 860
        {790, "110M", false},         // ends at begin
        {800, "50M60D10M", true},     // a deletion reaches past begin
        {820, "20S81M", true},        // ends one past begin
        {880, "100M", true},          {950, "100M", true},
    };
    ReadCache& cache = *c.h.reads;
    std::vector<const Read*> want;
    for (const Row& r : rows) {
        int n = 0;
        for (const char* q = r.cigar; *q;) {
            char* op;
            const long len = strtol(q, &op, 10);
            if (*op == 'M' || *op == 'S' || *op == 'I') n += int(len);
            q = op + 1;
        }
        TestRead* read = new TestRead(std::string("r") + std::to_string(r.pos), r.pos, r.cigar,
                                      c.at(r.pos, size_t(n)), 30, 0, 60, &c.h.groups[0]);
        cache.reads.push_back(read);
        if (r.kept) want.push_back(read);
    }
    // The window of a run whose other algo reaches back to 0.
    cache.windowStart = 0;
    cache.windowEnd = 3000;
    e.submitAssembly(Interval{"chr1", 850, 1100});
    ASSERT_EQ(e.pending.size(), 1u);
    const std::list<Read*>& got = e.pending.back()->reads;
    EXPECT_EQ(std::vector<const Read*>(got.begin(), got.end()), want);
}

}  // namespace
