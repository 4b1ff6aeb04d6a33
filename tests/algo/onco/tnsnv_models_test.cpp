// The pileup somatic caller's models against values computed here
// independently (textbook diploid likelihoods, direct binomial sums), and
// its small per-position rules: mate choices, offsets statistics, the PON
// AC sum and the read-through clip.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/onco/tnsnv.h"
#include "algo/onco/tnsnvmodels.h"
#include "readdata/read.h"

using namespace tnsnv;

namespace {

struct Tables : ::testing::Test {
    static void SetUpTestSuite() { buildQualityTables(); }
};

double binom(int n, int k, double p) {
    return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
                    (n - k) * std::log1p(-p));
}

// Formula E written out with plain sums.
double naiveNormalPower(int n, double e, double threshold) {
    auto lod = [&](int i) { return i * log10(1 - e) + (n - i) * log10(e) - n * log10(0.5); };
    int i = 0;
    while (i <= n && lod(i) < threshold) i++;
    if (i > n) return 0;
    double power = 0;
    for (int j = i; j <= n; j++) power += binom(n, n - j, e);
    if (i >= 1) power += binom(n, n - i + 1, e) * (1 - (threshold - lod(i - 1)) / (lod(i) - lod(i - 1)));
    return power;
}

}  // namespace

TEST_F(Tables, QualityTablesAndFractionModel) {
    EXPECT_DOUBLE_EQ(gTables.error[30], 0.001);
    EXPECT_DOUBLE_EQ(gTables.neither[20], log10(2 * 0.01 / 3));
    for (int q : {1, 2, 13, 30, 60, 256})
        for (int b = 0; b < 4; b++) {
            // x = 0: no alternate allele, the reference-only model.
            EXPECT_NEAR(alleleFractionLogLikelihood(1, 3, b, q, 0.0), gTables.t0[1][3][b][q], 1e-12) << q << b;
        }
    const double e = 0.01;
    EXPECT_NEAR(alleleFractionLogLikelihood(0, 2, 2, 20, 0.25), log10(0.99 * 0.25 + 0.75 * e / 3), 1e-12);
    EXPECT_NEAR(alleleFractionLogLikelihood(0, 2, 0, 20, 0.25), log10(0.25 * e / 3 + 0.75 * 0.99), 1e-12);

    // Formula B sums only the elements carrying the whole mask.
    Pileup pileup = {{0xb8, 0, nullptr, 2, 30}, {0xb8, 0, nullptr, 0, 30}, {0x98, 0, nullptr, 2, 30}};
    const double alt = alleleFractionLogLikelihood(0, 2, 2, 30, 0.5) - gTables.t0[0][2][2][30];
    const double ref = alleleFractionLogLikelihood(0, 2, 0, 30, 0.5) - gTables.t0[0][2][0][30];
    EXPECT_NEAR(pileupLod(pileup, 0xb8, 0, 2, 0.5), alt + ref, 1e-12);
    EXPECT_EQ(pileupLod({}, 0xb8, 0, 2, 0.5), 0.0);
}

TEST_F(Tables, GenotypeModels) {
    double w1[4][kGenotypes], w2[4][kGenotypes];
    setAlleleWeights(w1, w2, 0.5);
    for (int r = 0; r < 4; r++)
        for (int g = 0; g < kGenotypes; g++) EXPECT_DOUBLE_EQ(w1[r][g], kLog10Half);
    setAlleleWeights(w1, w2, 0.02);
    // Reference C, genotype AC (index 1): C is the second allele.
    EXPECT_DOUBLE_EQ(w1[1][1], log10(0.02));
    EXPECT_DOUBLE_EQ(w2[1][1], log10(0.98));
    EXPECT_DOUBLE_EQ(w1[1][3], kLog10Half);  // AG holds no C

    VarAlleleDiploidModelWithCache normal, contamination;
    normal.fill(0.5, 0);
    contamination.fill(0.02, 0);
    for (const auto* m : {&normal, &contamination}) {
        double g[kGenotypes] = {};
        m->add(2, 1, 0, g);  // a quality-0 base carries nothing
        for (double v : g) EXPECT_NEAR(v, 0.0, 1e-12);
    }
    // The normal model is the textbook diploid model with e(q).
    for (int q : {10, 30}) {
        const double e = pow(10, -q / 10.0);
        for (int b = 0; b < 4; b++) {
            double g[kGenotypes] = {};
            normal.add(0, b, q, g);
            for (int i = 0; i < kGenotypes; i++) {
                auto p = [&](int t) { return t == b ? 1 - e : e / 3; };
                const double want = log10(0.5 * p(kGenotypeAlleles[i][0]) + 0.5 * p(kGenotypeAlleles[i][1]));
                EXPECT_NEAR(g[i], want, 1e-12) << q << " " << b << " " << i;
            }
        }
    }
    // The cache equals the model it was filled from.
    VarAlleleDiploidModel direct(0.02, 0);
    double a[kGenotypes] = {}, c[kGenotypes] = {};
    direct.add(3, 1, 27, a);
    contamination.add(3, 1, 27, c);
    for (int i = 0; i < kGenotypes; i++) EXPECT_DOUBLE_EQ(a[i], c[i]);
    EXPECT_EQ(kGenotypeOf[2][1], 4);  // CG
    EXPECT_EQ(kBaseCode['G'], 2);
    EXPECT_EQ(kBaseCode['g'], 4);
}

TEST_F(Tables, PowersAndThresholds) {
    const double e = kPowerError;
    // Each reference read adds about 0.3006: 2.2 needs 8, 5.5 needs 19.
    NormalPowerTable normal, dbsnp;
    normal.init(kPowerTableSize, e, 2.200000047683716);
    dbsnp.init(kPowerTableSize, e, 5.5);
    for (int n = 0; n < 8; n++) EXPECT_EQ(normal.power(n), 0.0) << n;
    EXPECT_GT(normal.power(8), 0.99);
    for (int n = 0; n < 19; n++) EXPECT_EQ(dbsnp.power(n), 0.0) << n;
    EXPECT_GT(dbsnp.power(19), 0.98);
    for (int n : {8, 30, 200}) EXPECT_NEAR(normal.power(n), naiveNormalPower(n, e, 2.200000047683716), 1e-9);
    // Past the table: computed on demand with the same formula.
    EXPECT_NEAR(normal.power(1500), naiveNormalPower(1500, e, 2.200000047683716), 1e-9);

    EXPECT_EQ(minAltCountForLod(0, e, 0.02, 6.3).first, -1);
    EXPECT_EQ(minAltCountForLod(3, e, 0.02, 60).first, -1);
    // LOD(-1) is 0: at depth 1 the fraction runs from 0.
    auto [k1, frac1] = minAltCountForLod(1, e, 0, 2.0);
    ASSERT_EQ(k1, 1);
    const double lod1 = log10(1 - e) - log10(e);
    EXPECT_NEAR(frac1, 1 - 2.0 / lod1, 1e-12);

    TumorPowerTable tumor;
    const double fp = 0.30000001192092896;
    tumor.init(kPowerTableSize, e, 0.02, 6.300000190734863, fp);
    EXPECT_EQ(tumor.power(0), 0.0);
    for (int n : {10, 40, 100}) {
        auto [k, frac] = minAltCountForLod(n, e, 0.02, 6.300000190734863);
        ASSERT_GE(k, 1);
        const double p = (1 - e) * fp + (1 - fp) * e;
        double want = binom(n, k - 1, p) * frac;
        for (int j = k; j <= n; j++) want += binom(n, j, p);
        EXPECT_NEAR(tumor.power(n), want, 1e-9) << n;
    }
    EXPECT_GT(tumor.power(100), 0.99);
    EXPECT_NEAR(tumor.power(1023), 1.0, 1e-9);
    EXPECT_NEAR(tumor.power(1024), 1.0, 1e-9);

    StrandPowerTable strand;
    strand.init(kPowerTableSize, e, 2.0);
    EXPECT_EQ(strand.power(0, 0.3), 0.0);
    EXPECT_GT(strand.power(40, 0.3), 0.9);
    for (int n : {3, 12}) {
        auto [k, frac] = minAltCountForLod(n, e, 0, 2.0);
        ASSERT_GE(k, 1);
        const double p = (1 - e) * 0.05 + 0.95 * e;
        double want = binom(n, k - 1, p) * frac;
        for (int j = k; j <= n; j++) want += binom(n, j, p);
        EXPECT_NEAR(strand.power(n, 0.05), want, 1e-9) << n;
    }
}

TEST(TnsnvRules, MateChoices) {
    const int A = 0, C = 1, N = 4;
    struct Case {
        int rBase, rQual;
        bool rDel;
        int mBase, mQual;
        bool mDel;
        bool resolve;
        int want;
    } cases[] = {
        {A, 30, false, A, 20, false, false, 1},  // same letter: better quality
        {A, 20, false, A, 30, false, false, 2},
        {A, 30, false, A, 30, false, false, 1},  // tie: the first read
        {A, 30, false, C, 30, false, false, 0},  // disagreeing tumour mates: neither
        {A, 30, false, C, 30, false, true, 2},   // resolved: the non-reference one (ref A)
        {C, 30, false, A, 30, false, true, 1},
        {A, 30, false, N, 0, true, true, 0},     // the mate deletes here
        {A, 30, false, N, 0, false, false, 1},
        {N, 0, false, C, 30, false, false, 2},
        {N, 0, true, C, 30, false, false, 0},    // the first read deletes here
        {N, 0, true, C, 30, false, true, 2},     // unless resolving a non-reference base
        {N, 0, true, A, 30, false, true, 0},
        {N, 0, false, N, 0, false, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pickMate(c.rBase, c.rQual, c.rDel, c.mBase, c.mQual, c.mDel, A, c.resolve), c.want)
            << c.rBase << c.rQual << c.rDel << c.mBase << c.mQual << c.mDel << c.resolve;
}

TEST(TnsnvRules, OverlapResolutionInPileups) {
    Read r1, r2, r3;
    r1.name = "pair1";
    r2.name = "pair2";
    r3.name = "single";
    auto make = [](const Read* read, int base, int qual) {
        return PileupElement{kPeBase, 0, read, uint8_t(base), uint8_t(qual)};
    };
    // pair1 agrees (A 20, A 30); pair2 disagrees (A ref, G alt).
    Pileup p = {make(&r1, 0, 20), make(&r2, 0, 30), make(&r3, 2, 30), make(&r1, 0, 30), make(&r2, 2, 25)};
    Pileup tumor = p, normal = p;
    resolveMateOverlap(tumor, 0, false);
    resolveMateOverlap(normal, 0, true);
    auto kept = [](const Pileup& x) {
        std::string s;
        for (const PileupElement& e : x) s += (e.flags & kPeKept) ? '1' : '0';
        return s;
    };
    EXPECT_EQ(kept(tumor), "00110");   // both disagreeing tumour mates dropped
    EXPECT_EQ(kept(normal), "00111");  // the normal keeps the non-reference mate
    // A deletion element never equals a base.
    Pileup d = {make(&r1, 0, 30), {0, 1e-6, &r1, 0, 60}};
    resolveMateOverlap(d, 0, true);
    EXPECT_EQ(kept(d), "01");
}

TEST(TnsnvRules, OffsetsPonCountsAndSpans) {
    std::vector<int> empty;
    EXPECT_EQ(medianAndMad(empty), std::make_pair(-1.0, -1.0));
    std::vector<int> odd = {9, 1, 5};
    EXPECT_EQ(medianAndMad(odd), std::make_pair(5.0, 4.0));
    std::vector<int> even = {10, 2, 4, 6};
    EXPECT_EQ(medianAndMad(even), std::make_pair(5.0, 2.0));

    EXPECT_EQ(observedInNormals("DP=3;AC=2,3;AF=0.5"), 5);
    EXPECT_EQ(observedInNormals("DP=3;AC=2,3"), 5);
    EXPECT_EQ(observedInNormals("MLEAC=7;DP=3"), 0);  // another key
    EXPECT_EQ(observedInNormals("MLEAC=7;AC=1"), 1);
    EXPECT_EQ(observedInNormals("."), 0);

    // A forward read of a pair with insert size 80 starting at its mate's
    // position counts bases up to start + 81 only; the reverse mate from the
    // forward read's start.
    Read fwd;
    fwd.flag = 0x1 | 0x20;
    fwd.pos = 1000;
    fwd.end = 1150;
    fwd.matePos = 1000;
    fwd.isize = 80;
    int64_t s, e;
    usableSpan(&fwd, 0, 5000, s, e);
    EXPECT_EQ(s, 1000);
    EXPECT_EQ(e, 1081);
    Read rev = fwd;
    rev.flag = 0x1 | 0x10;
    rev.pos = 930;
    rev.end = 1080;
    rev.isize = -80;
    usableSpan(&rev, 0, 5000, s, e);
    EXPECT_EQ(s, 1000);
    EXPECT_EQ(e, 1080);
    Read longInsert = fwd;
    longInsert.isize = 400;
    usableSpan(&longInsert, 1100, 1120, s, e);
    EXPECT_EQ(s, 1100);
    EXPECT_EQ(e, 1120);
}
