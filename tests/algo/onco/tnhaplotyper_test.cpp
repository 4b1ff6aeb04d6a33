// The somatic haplotype caller's small rules against values worked out by
// hand: the normal check of an active candidate, the fragment window of a
// read, the read-length depth measure, the shard-edge ownership of region
// pieces, the pair-HMM chunking, realignment ties, the poorly-modelled test,
// the allele-count priors, the k-mer list and the option map.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/trimmer.h"
#include "algo/onco/tnhaplotyper.h"
#include "algo/vcall/annotator.h"
#include "algo/vcall/realignedread.h"

namespace {

using Activity = TNhaplotyper::LocusActivity;

// A normal position with the given reference and non-reference bases.
Activity normalPosition(int refBases, int altBases, bool covered) {
    Activity a{};
    for (int i = 0; i < refBases; ++i) TNhaplotyper::addNormalBase(a, false);
    for (int i = 0; i < altBases; ++i) TNhaplotyper::addNormalBase(a, true);
    a.flags = covered ? 1u : 0u;
    return a;
}

TEST(TNhaplotyperActivity, NormalCheck) {
    // Q30 terms: reference base log10(0.999) against log10(0.49983...),
    // non-reference log10(0.001/3) against log10(0.666).
    const double refTerm = std::log10(0.999) - std::log10(0.999 / 2 + 0.001 / 6);
    const double altTerm = std::log10(0.001 / 3) - std::log10(2 * 0.999 / 3);
    struct Case {
        int ref, alt;
        bool covered, tumorOnly, active;
    } cases[] = {
        {20, 1, true, false, true},    // LOD 2.7 > 1, one ALT < 4
        {20, 4, true, false, false},   // four ALTs in the normal
        {20, 3, true, false, false},   // LOD 20 x 0.301 - 9.9 < 1
        {2, 0, true, false, false},    // LOD 0.6: too little normal evidence
        {20, 4, false, false, true},   // the normal does not cover it
        {20, 4, true, true, true},     // no normal named
        {0, 0, false, false, true},    // nothing in the normal
    };
    for (const Case& c : cases) {
        Activity a = normalPosition(c.ref, c.alt, c.covered);
        EXPECT_EQ(TNhaplotyper::normalAllows(a, 1.0, 4, c.tumorOnly), c.active) << c.ref << " ref, " << c.alt << " alt";
        EXPECT_NEAR(a.normalLod, c.ref * refTerm + c.alt * altTerm, 1e-6);
        EXPECT_EQ(a.normalAltCount, c.alt);
    }
    Activity one = normalPosition(20, 1, true);
    TNhaplotyper::normalAllows(one, 1.0, 4, false);
    EXPECT_NEAR(one.normalLod, 2.7, 0.05);
}

// A read of 100 aligned bases at pos with the given pairing.
Read pairedRead(int pos, uint16_t flag, int matePos, int isize) {
    Read r;
    r.pos = pos;
    r.end = pos + 100;
    r.flag = flag;
    r.matePos = matePos;
    r.isize = isize;
    return r;
}

TEST(TNhaplotyperActivity, FragmentWindow) {
    struct Case {
        const char* what;
        Read read;
        uint32_t begin, end;
    } cases[] = {
        {"unpaired: its alignment", pairedRead(1000, 0, 0, 0), 1000, 1100},
        {"proper pair, insert 150: its alignment", pairedRead(1000, 0x1 | 0x20, 1050, 150), 1000, 1100},
        {"forward, insert 80: the fragment end", pairedRead(1000, 0x1 | 0x20, 1000, 80), 1000, 1081},
        {"reverse, mate inside: from the mate start", pairedRead(1000, 0x1 | 0x10, 1030, -70), 1030, 1100},
        {"same strand: its alignment", pairedRead(1000, 0x1, 1000, 80), 1000, 1100},
        {"mate unmapped: its alignment", pairedRead(1000, 0x1 | 0x8 | 0x20, 1000, 80), 1000, 1100},
    };
    for (const Case& c : cases) {
        uint32_t b = 900, e = 1200;
        trimToFragmentEnd(c.read, b, e);
        EXPECT_EQ(b, c.begin) << c.what;
        EXPECT_EQ(e, c.end) << c.what;
    }
}

TEST(TNhaplotyperRegions, MinWindowDepth) {
    // Depths 10 at positions 100..109, 2 at 110..119, width 4 (h = 2).
    std::deque<int> depths;
    for (int i = 0; i < 10; ++i) depths.push_back(10);
    for (int i = 0; i < 10; ++i) depths.push_back(2);
    struct Case {
        uint32_t b, e, want;
    } cases[] = {
        {102, 105, 10},   // windows [100,104) .. [103,107)
        {102, 102, 10},   // one window is counted
        {108, 110, 6},    // [106,110) 10,10,10,10 .. [108,112) 10,10,2,2 -> ceil(24/4)
        {114, 200, 2},    // up to the last whole window [116,120)
        {119, 200, 0},    // no window centred there
        {0, 102, 10},     // from the first centre, 102
        {0, 101, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(minWindowDepth(depths, 100, 4, c.b, c.e), c.want) << c.b << "-" << c.e;
    std::deque<int> short_(4, 7);
    EXPECT_EQ(minWindowDepth(short_, 100, 4, 100, 104), 0u) << "no more entries than the width";
}

TEST(TNhaplotyperRegions, ShardEdgeOwnership) {
    // Pieces of two shards [1000, 2000) and [2000, 3000): each shard sees
    // the pieces around its range; together they call each piece once.
    const std::vector<Interval> pieces = {
        {"c", 700, 800},   {"c", 900, 1000},  {"c", 950, 1100},  {"c", 1900, 2000}, {"c", 1950, 2250},
        {"c", 2250, 2400}, {"c", 2400, 2600}, {"c", 2980, 3100}, {"c", 3100, 3300}, {"c", 3300, 3400},
    };
    std::map<uint32_t, int> calls;
    RegionOwnership first, second;
    first.reset(1000);
    second.reset(2000);
    std::vector<uint32_t> firstCalls;
    for (const Interval& p : pieces)
        if (p.end > 900 && first.take(p, 1000, 2000)) {
            calls[p.begin]++;
            firstCalls.push_back(p.begin);
        }
    for (const Interval& p : pieces)
        if (p.end > 1900 && second.take(p, 2000, 3000)) calls[p.begin]++;
    // 950-1100 begins before the first shard: its predecessor's. The piece
    // ending at the shard begin is not called there; 1950-2250 crosses the
    // edge and chains on to 2250-2400, which the first shard finishes.
    EXPECT_EQ(firstCalls, (std::vector<uint32_t>{1900, 1950, 2250}));
    EXPECT_EQ(calls, (std::map<uint32_t, int>{
                         {1900, 1}, {1950, 1}, {2250, 1}, {2400, 1}, {2980, 1}, {3100, 1}}));
}

TEST(TNhaplotyperRegions, ChunksTiesAndPoorModels) {
    struct Chunk {
        int size;
        size_t reads, haplotypes;
        unsigned want;
    } chunks[] = {
        {12800, 10000, 3, 4267}, {12800, 4266, 3, 0}, {12800, 4267, 3, 4267},
        {0, 100000, 2, 0},       {-5, 100000, 2, 0},  {64, 100, 3, 22},
    };
    for (const Chunk& c : chunks)
        EXPECT_EQ(TNhaplotyper::chunkReads(c.size, c.reads, c.haplotypes), c.want) << c.size << " " << c.reads;

    const double ninf = -std::numeric_limits<double>::infinity();
    struct Tie {
        std::vector<double> row;
        double margin;
        int want;
    } ties[] = {
        {{-5.0, -5.0 + 5e-7}, 1e-6, 0},   // within the margin: the earlier one
        {{-5.0, -5.0 + 2e-6}, 1e-6, 1},
        {{-5.0, -5.0 + 5e-7}, 0, 1},      // the germline caller takes any gain
        {{ninf, ninf}, 1e-6, -1},
        {{ninf, -9.0, -9.0}, 1e-6, 1},
    };
    for (const Tie& t : ties)
        EXPECT_EQ(bestHaplotypeIndex(t.row.data(), t.row.size(), t.margin), t.want) << t.row[1];

    struct Model {
        int length;
        std::vector<double> row;
        double maxError;
        bool poor;
    } models[] = {
        {100, {-8.1, -9.0}, 2.0, true},   // min(ceil(2.0), 2) x -4 = -8
        {100, {-8.1, -8.0}, 2.0, false},
        {300, {-8.5}, 2.0, true},         // min(6, 2): still -8
        {300, {-12.5}, 3.0, true},        // min(6, 3) x -4 = -12
        {300, {-11.9}, 3.0, false},
        {49, {-4.0}, 2.0, false},         // ceil(0.98) = 1: -4
        {49, {-4.01}, 2.0, true},
        {100, {}, 2.0, true},             // no haplotype
    };
    for (const Model& m : models)
        EXPECT_EQ(TNhaplotyper::poorlyModeled(m.length, m.row.data(), m.row.size(), m.maxError), m.poor)
            << m.length << " " << (m.row.empty() ? 0.0 : m.row[0]);
}

TEST(TNhaplotyperOptions, PriorsAndKmers) {
    std::vector<double> priors(3);
    EXPECT_NEAR(computeAlleleCountPriors(priors, {}, 0.001), std::log10(0.9985), 1e-12);
    EXPECT_NEAR(priors[1], -3.0, 1e-12);
    EXPECT_NEAR(priors[2], std::log10(0.0005), 1e-12);
    std::vector<double> four(5);
    computeAlleleCountPriors(four, {0.1, 0.1, 0.1, 0.1}, 0);
    EXPECT_NEAR(four[0], std::log10(0.6), 1e-12);
    EXPECT_THROW(computeAlleleCountPriors(four, {0.1}, 0), std::runtime_error);
    EXPECT_THROW(computeAlleleCountPriors(priors, {}, 0.9), std::runtime_error);

    struct Kmers {
        const char* text;
        bool ok;
        std::vector<int> want;
    } kmers[] = {
        {"+35", true, {10, 25, 35}}, {"35", true, {35}},        {"0x10,010", true, {16, 8}},
        {"20,20", true, {20, 20}},   {"15,", true, {15}},       {"10,x", false, {}},
        {"10,,25", false, {}},       {"0", false, {}},          {"-5", false, {}},
        {"", false, {}},             {"+", false, {}},          {",", false, {}},
    };
    for (const Kmers& k : kmers) {
        std::vector<int> sizes{10, 25};
        EXPECT_EQ(TNhaplotyper::parseKmerSizes(k.text, sizes), k.ok) << k.text;
        if (k.ok) {
            EXPECT_EQ(sizes, k.want) << k.text;
        }
    }
}

// applyOptions on an algo without inputs: every option is applied before
// the inputs are checked.
std::string applied(TNhaplotyper& algo, const std::map<std::string, const char*>& options, bool strict) {
    char out[] = "out.vcf.gz";
    char* words[] = {out};
    try {
        algo.applyOptions(options, 1, words, strict);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(TNhaplotyperOptions, OptionMap) {
    Trimmer::snpPadding = Trimmer::kHaplotyperSnpPadding;
    TNhaplotyper algo(nullptr, "TNhaplotyperNovo");
    EXPECT_EQ(Trimmer::snpPadding, 50) << "somatic SNP padding, process-wide";
    EXPECT_EQ(algo.param.pcrIndelModel, 1) << "HOSTILE";
    EXPECT_EQ(algo.param.kmerSizes, (std::vector<int>{10, 25}));
    EXPECT_EQ(algo.param.minNormalLod, double(2.2f));
    EXPECT_EQ(algo.tumorIndex, -1);
    EXPECT_EQ(applied(algo,
                      {{"min_mapq", "30"}, {"no_mapq_cap", "2"}, {"filter_str_contraction", "0"},
                       {"ignore_normal_lod_loc", "1"}, {"kmer_sizes", "+35"}, {"min_tumor_allele_frac", "0.0005"},
                       {"fg_min_depth", "3"}, {"clip_by_minbq", "5"}, {"pcr_indel_model", "Conservative"},
                       {"min_base_qual", "12"}, {"cosmic", "a.vcf.gz"}, {"bogus", "1"}},
                      false),
              "TNhaplotyperNovo: missing reference and bam input");
    const TNhaplotyper::Param& p = algo.param;
    EXPECT_EQ(p.minMappingQuality, 30);
    EXPECT_EQ(p.activeMinMapQual, 30);
    EXPECT_EQ(p.regionMinMapQual, 30);
    EXPECT_EQ(p.flags, 0x02) << "2 leaves bit 0 clear; 0 clears bit 2";
    EXPECT_EQ(p.kmerSizes, (std::vector<int>{10, 25, 35}));
    EXPECT_EQ(p.minTumorAlleleFrac, 0.0005f);
    EXPECT_LT(double(p.minTumorAlleleFrac), 0.001) << "1 ALT in 1000+ reads stays below the float";
    EXPECT_EQ(p.fg_min_depth, 3);
    EXPECT_TRUE(p.clipByMinbq);
    EXPECT_EQ(p.pcrIndelModel, 3);
    EXPECT_EQ(p.minBaseQual, 12);
    EXPECT_EQ(p.asmMinBaseQual, 12);
    EXPECT_EQ(algo.cosmicPaths, (std::vector<std::string>{"a.vcf.gz"}));

    TNhaplotyper strict(nullptr, "TNhaplotyper");
    EXPECT_EQ(applied(strict, {{"bogus", "1"}}, true), "TNhaplotyper: unknown option");
    EXPECT_EQ(applied(strict, {{"phasing", "1"}}, true), "TNhaplotyper: unknown option");
    // Name order: the first failing name is reported.
    EXPECT_EQ(applied(strict, {{"pcr_indel_model", "x"}, {"min_base_qual", "256"}}, true),
              "TNhaplotyper: invalid min_base_qual 256");
    EXPECT_EQ(applied(strict, {{"pcr_indel_model", "x"}}, true), "TNhaplotyper: invalid PCR indel model x");
    EXPECT_EQ(applied(strict, {{"kmer_sizes", "+10,x"}}, true), "TNhaplotyper: kmer size list 10,x");
    EXPECT_EQ(applied(strict, {{"resample_read_len", "0"}}, true), "TNhaplotyper: invalid resample_read_len 0");
    char* none[] = {nullptr};
    EXPECT_THROW(strict.applyOptions({}, 0, none, true), std::invalid_argument);
}

TEST(TNhaplotyperOptions, SampleColumns) {
    TNhaplotyper algo(nullptr, "TNhaplotyper");
    algo.tumorSample = "T1";
    algo.normalSample = "N1";
    algo.header.addSample("other");
    algo.headerLines();
    EXPECT_EQ(algo.header.samples, (std::vector<std::string>{"T1"})) << "no normal index: tumour only";
    algo.normalIndex = 1;
    algo.headerLines();
    EXPECT_EQ(algo.header.samples, (std::vector<std::string>{"T1", "N1"}));
    EXPECT_TRUE(algo.requestedAnnotations.count("FOXOG"));
    EXPECT_FALSE(algo.requestedAnnotations.count("BaseQRankSumPS"));
}

}  // namespace
