#include "algo/assembler/featuregraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

#include "asmtestutil.h"
#include "readdata/readclip.h"

namespace {

// Reads given as SAM fields (0-based position, CIGAR, bases, qualities),
// each with a clip over the whole read, soft clips counted as aligned.
struct Pile {
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::unique_ptr<std::string>> names, bases;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> quals;
    std::vector<std::unique_ptr<std::vector<uint32_t>>> cigars;
    std::vector<ReadClip> clips;

    Read* add(const std::string& name, int pos, const std::string& cigar, const std::string& seq,
              std::vector<uint8_t> q = {}, int mapq = 60) {
        Cigar c = parseCigar(cigar);
        auto words = std::make_unique<std::vector<uint32_t>>();
        for (const CigarItem& e : c) words->push_back(uint32_t(e.length) << 4 | e.op->code);
        names.push_back(std::make_unique<std::string>(name));
        bases.push_back(std::make_unique<std::string>(seq));
        if (q.empty()) q.assign(seq.size(), 30);
        quals.push_back(std::make_unique<std::vector<uint8_t>>(q));
        auto r = std::make_unique<Read>();
        r->name = names.back()->c_str();
        r->seqCache = bases.back()->data();
        r->quals = quals.back()->data();
        r->seqLen = int(seq.size());
        r->mapq = uint8_t(mapq);
        r->pos = pos;
        r->end = pos + c.getReferenceLength();
        r->cigar = words->data();
        r->nCigar = int(words->size());
        cigars.push_back(std::move(words));
        const int lead = c.front().op == CigarOperator::S ? c.front().length : 0;
        const int trail = c.back().op == CigarOperator::S ? c.back().length : 0;
        ReadClip clip;
        clip.read = r.get();
        clip.readBeg = 0;
        clip.readEnd = int(seq.size());
        clip.refBeg = Locus(pos - lead);
        clip.refEnd = Locus(r->end + trail);
        clips.push_back(clip);
        reads.push_back(std::move(r));
        return reads.back().get();
    }
};

constexpr int B = 1000;

struct Window {
    std::string bases;
    Haplotype ref;
    explicit Window(unsigned seed, int n = 200) {
        std::mt19937 rng(seed);
        bases = randomBases(rng, n);
        ref = Haplotype(bases.data(), bases.size(), GenomeLoc{0, B, B + n, "c"}, true);
        ref.cigar.add(n, CigarOperator::M);
    }
    // The reference from p (absolute) for n bases, with changes.
    std::string at(int p, int n) const { return bases.substr(size_t(p - B), size_t(n)); }
};

std::string other(char b) { return b == 'A' ? "C" : "A"; }

struct Outcome {
    std::vector<std::string> haplotypes;  // bases, in the set's order
    std::string debug;
};

Outcome run(const Window& w, Pile& pile, FeatureGraphSettings s = {}, int debug = 4) {
    AssemblyResultSet set;
    FeatureGraphAssembler fg(&s, debug);
    testing::internal::CaptureStderr();
    fg.assemble(w.ref, pile.clips, set);
    Outcome o;
    o.debug = testing::internal::GetCapturedStderr();
    for (Haplotype* h : set.haplotypes) o.haplotypes.push_back(std::string(h->bases, h->length));
    return o;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

}  // namespace

TEST(FeatureGraph, Options) {
    FeatureGraphSettings s;
    EXPECT_EQ(s.fg_min_base_qual, 15);
    EXPECT_EQ(s.fg_max_haplotype, 128);
    EXPECT_TRUE(s.fg_extend_softclip);
    EXPECT_TRUE(s.set("Haplotyper", "fg_min_base_qual", "20"));
    EXPECT_EQ(s.fg_min_base_qual, 20);
    EXPECT_TRUE(s.set("Haplotyper", "fg_min_snp_ratio", "0.25x"));  // text after a number is ignored
    EXPECT_DOUBLE_EQ(s.fg_min_snp_ratio, 0.25);
    EXPECT_TRUE(s.set("Haplotyper", "fg_extend_softclip", "2"));
    EXPECT_FALSE(s.fg_extend_softclip);
    EXPECT_TRUE(s.set("Haplotyper", "fg_extend_softclip", "1"));
    EXPECT_TRUE(s.fg_extend_softclip);
    EXPECT_FALSE(s.set("Haplotyper", "prune_factor", "3"));
    struct Bad {
        const char* name;
        const char* value;
    } bad[] = {{"fg_min_base_qual", "256"}, {"fg_min_base_qual", "-1"}, {"fg_min_base_qual", "x"},
               {"fg_min_snp_ratio", "abc"}, {"fg_min_depth", ""},         {"fg_max_haplotype", "many"}};
    for (const Bad& b : bad) {
        try {
            s.set("TNhaplotyper", b.name, b.value);
            FAIL() << b.name << " " << b.value;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("TNhaplotyper: invalid ") + b.name + " " + b.value);
        }
    }
    int rows = 0;
    for (const OptionSpec* o = FeatureGraphSettings::kOptions; o->name; ++o, ++rows) EXPECT_EQ(o->help, nullptr);
    EXPECT_EQ(rows, 10);
}

// The alleles reads show: an insertion with the base after it, empty
// alleles over a deletion, no allele for a base at the quality threshold,
// quality 0 where overlapping mates disagree.
TEST(FeatureGraph, Alleles) {
    Window w(1);
    Pile pile;
    const int p = 1100;
    const std::string left = w.at(1060, 40), right = w.at(1100, 40);
    for (int i = 0; i < 6; ++i) pile.add("ref" + std::to_string(i), 1060, "80M", left + right);
    for (int i = 0; i < 6; ++i) pile.add("ins" + std::to_string(i), 1060, "40M2I40M", left + "TT" + right);
    for (int i = 0; i < 4; ++i)
        pile.add("del" + std::to_string(i), 1060, "40M2D38M", left + w.at(1102, 38));
    // Quality 15 at p: no allele there for this read.
    std::vector<uint8_t> q(80, 30);
    q[40] = 15;
    pile.add("low", 1060, "80M", left + right, q);
    Outcome o = run(w, pile);
    const char refBase = w.bases[size_t(p - B)];
    EXPECT_TRUE(has(o.debug, std::string("Features at c:1100(") + refBase + ",19) " + refBase + "(6) TT" + refBase +
                                 "(6) -(4) "))
        << o.debug;
    EXPECT_TRUE(has(o.debug, std::string("Features at c:1101(")));
    // Three alleles at 1100: one haplotype each (the reference copy dropped).
    ASSERT_EQ(o.haplotypes.size(), 3u);
    EXPECT_EQ(o.haplotypes[0], w.bases);
    std::set<std::string> made(o.haplotypes.begin(), o.haplotypes.end());
    EXPECT_TRUE(made.count(w.bases.substr(0, 100) + "TT" + w.bases.substr(100)));

    // Mates that disagree at a base: quality 0 there in both.
    Window w2(2);
    Pile mates;
    std::string a = w2.at(1050, 60), b = w2.at(1080, 60);
    b[20] = other(b[20])[0];  // position 1100
    for (int i = 0; i < 5; ++i) {
        mates.add("m" + std::to_string(i), 1050, "60M", a);
        mates.add("m" + std::to_string(i), 1080, "60M", b);
    }
    for (size_t i = 0; i + 1 < mates.clips.size(); i += 2) {
        mates.clips[i].mate = &mates.clips[i + 1];
        mates.clips[i + 1].mate = &mates.clips[i];
        mates.clips[i].overlapOffset = 30;
        mates.clips[i].overlapLength = 30;
        mates.clips[i + 1].overlapOffset = 0;
        mates.clips[i + 1].overlapLength = 30;
    }
    Outcome m = run(w2, mates);
    EXPECT_FALSE(has(m.debug, "Features at c:1100(")) << m.debug;
    EXPECT_FALSE(has(m.debug, "Single Features at c:1100("));
    ASSERT_EQ(m.haplotypes.size(), 1u);  // the reference only
}

// Two SNPs 30 apart seen together: (0,0) and (1,1) make two colors, a few
// reads with (0,1) a third.
TEST(FeatureGraph, ScaffoldsAndColors) {
    Window w(3);
    const int p1 = 1080, p2 = 1110;
    auto read = [&](bool alt1, bool alt2) {
        std::string s = w.at(1050, 100);
        if (alt1) s[size_t(p1 - 1050)] = other(s[size_t(p1 - 1050)])[0];
        if (alt2) s[size_t(p2 - 1050)] = other(s[size_t(p2 - 1050)])[0];
        return s;
    };
    std::string h11 = w.bases, h01 = w.bases;
    h11[size_t(p1 - B)] = other(h11[size_t(p1 - B)])[0];
    h11[size_t(p2 - B)] = other(h11[size_t(p2 - B)])[0];
    h01[size_t(p2 - B)] = other(h01[size_t(p2 - B)])[0];
    auto pileOf = [&](int bad) {
        auto pile = std::make_unique<Pile>();
        for (int i = 0; i < 8; ++i) pile->add("a" + std::to_string(i), 1050, "100M", read(false, false));
        for (int i = 0; i < 8; ++i) pile->add("b" + std::to_string(i), 1050, "100M", read(true, true));
        for (int i = 0; i < bad; ++i) pile->add("c" + std::to_string(i), 1050, "100M", read(false, true));
        return pile;
    };
    auto two = pileOf(0);
    Outcome o = run(w, *two);
    EXPECT_EQ(o.haplotypes, (std::vector<std::string>{w.bases, h11}));
    EXPECT_TRUE(has(o.debug, "0:1080_")) << o.debug;
    auto three = pileOf(2);
    o = run(w, *three);
    EXPECT_EQ(o.haplotypes, (std::vector<std::string>{w.bases, h11, h01}));  // best (8) before 2
    EXPECT_TRUE(has(o.debug, "Features covered by color:\n"));
    EXPECT_TRUE(has(o.debug, "INFO :2 features, 3 scaffolds, 3 colors"));
    // Only the first color after the descending sort: (1,1).
    FeatureGraphSettings one;
    one.fg_max_haplotype = 1;
    o = run(w, *three, one);
    EXPECT_EQ(o.haplotypes, (std::vector<std::string>{w.bases, h11}));
    one.fg_max_haplotype = 0;
    o = run(w, *three, one);
    EXPECT_EQ(o.haplotypes, (std::vector<std::string>{w.bases}));

    // Reads that reach only the second feature form a scaffold with first
    // = 1, merged in layer 2 into the strongest compatible color; a
    // color that does not cover a feature takes its last allele.
    auto layered = pileOf(0);
    std::string tail = w.at(1100, 60);
    tail[size_t(p2 - 1100)] = other(tail[size_t(p2 - 1100)])[0];
    for (int i = 0; i < 3; ++i) layered->add("t" + std::to_string(i), 1100, "60M", tail);
    o = run(w, *layered);
    EXPECT_EQ(o.haplotypes, (std::vector<std::string>{w.bases, h11}));
    EXPECT_TRUE(has(o.debug, "1:1110_")) << o.debug;
}

TEST(FeatureGraph, SoftClips) {
    Window w(4);
    Pile pile;
    // Trailing clips starting at 1150: ACGTT and ACG (a prefix: one group).
    std::string body = w.at(1100, 50);
    for (int i = 0; i < 3; ++i) pile.add("x" + std::to_string(i), 1100, "50M5S", body + "ACGTT");
    for (int i = 0; i < 2; ++i) pile.add("y" + std::to_string(i), 1100, "50M3S", body + "ACG");
    Outcome o = run(w, pile);
    EXPECT_TRUE(has(o.debug, "trailing softclip at c:1150 ACGTT generates")) << o.debug;
    EXPECT_FALSE(has(o.debug, "softclip at c:1150 ACG generates"));
    // A clip that matches the reference aligns at 25 per base: accepted,
    // its alleles count its reads.
    Pile match;
    for (int i = 0; i < 4; ++i) match.add("z" + std::to_string(i), 1100, "50M8S", body + w.at(1150, 8));
    o = run(w, match);
    EXPECT_TRUE(has(o.debug, "trailing softclip at c:1150 " + w.at(1150, 8) + " generates 1150:")) << o.debug;
    // A leading clip is stored nearest base first and aligned leftwards.
    Pile lead;
    for (int i = 0; i < 4; ++i) lead.add("l" + std::to_string(i), 1108, "8S50M", w.at(1100, 58));
    o = run(w, lead);
    std::string rev = w.at(1100, 8);
    std::reverse(rev.begin(), rev.end());
    EXPECT_TRUE(has(o.debug, "leading softclip at c:1108 " + rev + " generates 1100:" + w.at(1100, 1) + " 1101:"))
        << o.debug;
    FeatureGraphSettings off;
    off.fg_extend_softclip = false;
    o = run(w, match, off);
    EXPECT_FALSE(has(o.debug, "softclip"));
}
