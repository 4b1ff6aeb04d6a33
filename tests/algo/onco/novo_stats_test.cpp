// TNscope's small-variant statistics: the one-sided Fisher test against
// values from scipy.stats.fisher_exact(alternative='greater'), QUAL, the
// high-confidence counts, the genotype likelihoods against exact log sums,
// the REF correction of a non-reference normal, and the syn levels'
// selection and filter rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/onco/novostats.h"
#include "algo/onco/synthresholds.h"

namespace {

constexpr int32_t kPass = 0x40;   // the read counts at the locus
constexpr int32_t kLowmq = 0x10;  // the read counts when low MAPQ is allowed

// A locus built from rows of {tumour?, mapq, status, L(REF), L(ALT1), ...}.
struct LocusTable {
    std::vector<double> lik;
    std::vector<int32_t> status, mapq;
    std::vector<uint8_t> tumor;
    NovoLocus locus;

    // Row positions 0 to 2 hold the tumour mark, MAPQ and status; likelihoods start at 3 and go
    // into lik row by row, nAlleles to a read. A row needs at least 3 + nAlleles values, as its
    // length is not checked.
    LocusTable(int nAlleles, bool hasNormal, const std::vector<std::vector<double>>& rows) {
        for (const auto& row : rows) {
            tumor.push_back(uint8_t(row[0]));
            mapq.push_back(int32_t(row[1]));
            status.push_back(int32_t(row[2]));
            for (int a = 0; a < nAlleles; a++) lik.push_back(row[size_t(3 + a)]);
        }
        locus.nReads = tumor.size();
        locus.nAlleles = nAlleles;
        // The pointers are taken after the last push_back, which could still have moved the
        // vectors. They also tie the locus to this object: a copied LocusTable would keep pointing
        // at the original's data.
        locus.lik = lik.data();
        locus.status = status.data();
        locus.tumor = tumor.data();
        locus.mapq = mapq.data();
        locus.hasNormal = hasNormal;
    }
};

// Factors out the larger exponent, so very negative inputs do not underflow to 0: two values of
// -1000 give -1000 + log10(2). With both at minus infinity a - m would be NaN, hence the early
// return.
double log10SumExact(double a, double b) {
    double m = std::max(a, b);
    if (std::isinf(m)) return m;
    return m + std::log10(std::pow(10.0, a - m) + std::pow(10.0, b - m));
}

TEST(NovoFisher, MatchesScipyOneSided) {
    // {a, b, x, c, p}: the table [[x, a], [c, b]], generated once with
    // scipy.stats.fisher_exact([[x, a], [c, b]], alternative='greater').
    struct Case {
        unsigned a, b, x, c;
        double p;
    };
    // The p-value is the chance of x or more with the margins held. For [[1, 1], [1, 1]] that is 1
    // - 1/6 = 0.8333, and an all-zero table gives 1. Counts of 12 and 3 give 0.029, but swapped
    // they give nearly 1, since only an excess in the first row counts.
    const Case cases[] = {
        {10, 10, 0, 0, 1},
        {0, 10, 5, 0, 0.000333000333000333},
        {30, 25, 8, 0, 0.012627116362828391},
        {30, 25, 8, 1, 0.052086854996667119},
        {40, 40, 12, 3, 0.029000066719436422},
        {40, 40, 3, 12, 0.99407508837834713},
        {100, 80, 5, 0, 0.056466491575945278},
        {12, 0, 3, 0, 1},
        {0, 0, 0, 0, 1},
        {1, 1, 1, 1, 0.83333333333333337},
        {50, 60, 20, 2, 5.282210880376611e-05},
        {60, 50, 2, 20, 0.99999604795763708},
        {25, 30, 25, 0, 3.4784213036652664e-07},
        {500, 300, 40, 2, 1.4781441454775115e-06},
        {450, 420, 60, 15, 9.8821206984167141e-07},
        {7, 3, 2, 1, 0.79720279720279719},
        {15, 15, 0, 4, 1},
        {3, 9, 4, 2, 0.1165158371040724},
        {200, 10, 30, 3, 0.9171775222173244},
        {35, 28, 6, 2, 0.25621797478838687},
        {80, 75, 10, 9, 0.56393031008102179},
        {1000, 900, 120, 5, 3.9483069433439135e-26},
    };
    for (const Case& k : cases) {
        double p = fisherExactPValue(k.a, k.b, k.x, k.c);
        EXPECT_NEAR(p, k.p, 1e-9 * k.p + 1e-15) << k.a << "," << k.b << "," << k.x << "," << k.c;
    }
    // With 5 of 5 in the first row and 0 of 10 in the second, just one arrangement is as extreme,
    // out of C(15, 5) = 3003.
    EXPECT_DOUBLE_EQ(fisherExactPValue(0, 10, 5, 0), 1.0 / 3003);
}

TEST(NovoQual, FromLods) {
    // The limits are floats widened to double, so 6.3f is not exactly 6.3. Using the same values
    // for tlod makes the excess exactly 0 where a case asks for it.
    const double minTumorLod = 6.3f;
    const double minNormalLod = 2.2f;  // 2.2000000476837158
    // The expected values follow p = s / (1 + s), where s adds 10^-(LOD - limit) for the tumour
    // and, if there is one, for the normal. At both limits s = 1 + 1 = 2 and p = 2/3, so QUAL is
    // 10 log10(1.5) = 1.7609. Two above and one above give s = 0.01 + 0.1 = 0.11. An excess of 400
    // makes s 0, where a plain log10 would be infinite; 4000 is expected instead.
    struct Case {
        double tlod;
        bool hasNormal;
        double nlod, qual;
    } cases[] = {
        {minTumorLod, false, 0, 10 * std::log10(2.0)},             // p = 1/2
        {minTumorLod, true, minNormalLod, 10 * std::log10(1.5)},   // p = 2/3
        {minTumorLod + 400, false, 0, 4000},                       // s underflows: p = 0
        {minTumorLod + 1, false, 0, -10 * std::log10(0.1 / 1.1)},  // s = 0.1
        {minTumorLod + 2, true, minNormalLod + 1, -10 * std::log10(0.11 / 1.11)},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(novoQual(c.tlod, minTumorLod, c.hasNormal, c.nlod, minNormalLod), c.qual, 1e-9) << c.tlod;
    EXPECT_NEAR(novoQual(minTumorLod, minTumorLod, false, 0, 0), 3.0103, 5e-5);
    EXPECT_NEAR(novoQual(minTumorLod, minTumorLod, true, minNormalLod, minNormalLod), 1.7609, 5e-5);
    // A TLOD far below the threshold: p tends to 1, not NaN.
    EXPECT_EQ(novoQual(-1000, minTumorLod, true, 0, minNormalLod), 0.0);
}

TEST(NovoAltRefCnt, ThresholdFromTumourMargins) {
    NovoParams params;
    // Tumour d = L(ALT) - L(REF): 1.0, 0.6, 0.2, -0.5, 0.05; a NaN row; the
    // tumour counts ignore the mask. Normal rows count only with the mask.
    LocusTable t(2, true,
                 {{1, 60, 0, -2.0, -1.0},
                  {1, 60, kPass, -2.0, -1.4},
                  {1, 60, kPass, -2.0, -1.8},
                  {1, 60, kPass, -2.0, -2.5},
                  {1, 60, kPass, -2.0, -1.95},
                  {1, 60, kPass, NAN, NAN},
                  {0, 60, kPass, -3.0, -2.0},   // normal ALT, high confidence
                  {0, 60, kPass, -3.0, -2.8},   // normal ALT (0.2), not high confidence
                  {0, 60, kPass, -2.0, -2.05},  // neither
                  {0, 0, kPass, -1.0, -4.0},    // normal REF, high confidence
                  {0, 60, 0, -3.0, -1.0}});     // without the mask
    // The margins of at least 0.1 are 1.0, 0.6 and 0.2; their median and mean are both 0.6, and
    // half of that is 0.3. The NaN row must not take part.
    EXPECT_DOUBLE_EQ(novoSigThreshold(params, t.locus, 0), 0.3);
    AltRefCounts c;
    calcAltRefCnt(params, t.locus, kPass, 0, c);
    // With a threshold of 0.3 the tumour has 2 ALT reads (1.0, 0.6) and 1 REF read (-0.5). The
    // normal has 2 ALT reads, 1.0 and 0.2, of which the first alone is high confidence; the REF
    // read at -3.0 counts both ways in spite of its MAPQ of 0.
    EXPECT_EQ(c, (AltRefCounts{2, 1, 2, 1, 1, 1}));

    // Without a normal the normal counters stay 0.
    t.locus.hasNormal = false;
    calcAltRefCnt(params, t.locus, kPass, 0, c);
    EXPECT_EQ(c, (AltRefCounts{2, 1, 0, 0, 0, 0}));

    // No read favours the ALT by 0.1: sig = 0.1.
    LocusTable none(2, false, {{1, 60, kPass, -1.0, -1.05}, {1, 60, kPass, -1.0, -3.0}});
    EXPECT_DOUBLE_EQ(novoSigThreshold(params, none.locus, 0), 0.1);
    calcAltRefCnt(params, none.locus, kPass, 0, c);
    EXPECT_EQ(c, (AltRefCounts{0, 1, 0, 0, 0, 0}));
}

// Tumour and normal GLs written out with exact log sums and the rules of
// the counts: each ALT its own REF counter; the normal GL only from reads
// with a mapping quality, the GL at tumour fraction from all of them.
TEST(NovoTNInfo, LikelihoodsAgainstExactSums) {
    NovoParams params;
    LocusTable t(3, true,
                 {{1, 60, kPass, -1.0, -5.0, -6.0},   // REF against both ALTs
                  {1, 60, kPass, -5.0, -1.0, -6.0},   // ALT1
                  {1, 60, kPass, -5.0, -6.0, -1.0},   // ALT2
                  {1, 60, kPass, -2.0, -1.0, -2.05},  // ALT1, and ALT2 too close
                  {1, 60, 0, -9.0, -1.0, -1.0},       // without the mask
                  {0, 60, kPass, -1.0, -4.0, -4.0},
                  {0, 0, kPass, -1.5, -3.0, -2.0}});  // MAPQ 0: normalGLF only
    TNInfo info;
    // The argument is the number of ALT alleles, one less than nAlleles.
    info.reset(2);
    calcTNInfo(params, t.locus, kPass, info);
    // Against ALT1, rows 1 and 3 favour REF and rows 2 and 4 the ALT. Against ALT2, rows 1 and 2
    // favour REF and row 3 the ALT, while row 4 differs by only 0.05. The fractions are ALT / (ALT
    // + REF): 2/4 and 1/3.
    EXPECT_EQ(info.ref, (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(info.alt, (std::vector<int32_t>{2, 1}));
    std::vector<double> af = {0.5, 1.0 / 3};
    for (int k = 0; k < 2; k++) EXPECT_DOUBLE_EQ(info.af[size_t(k)], af[size_t(k)]);
    EXPECT_EQ(info.bestAllele1, 0);
    EXPECT_EQ(info.bestAllele2, 0);

    std::vector<double> tumorGL(3, 0.0), normalGL(3, 0.0), normalGLF(3, 0.0);
    for (size_t r = 0; r < t.locus.nReads; r++) {
        if (!(t.status[r] & kPass)) continue;
        double lr = t.locus.L(r, 0);
        if (t.tumor[r]) tumorGL[0] += lr;
        if (!t.tumor[r]) normalGLF[0] += lr;
        if (!t.tumor[r] && t.mapq[r]) normalGL[0] += lr;
        for (int k = 0; k < 2; k++) {
            double lk = t.locus.L(r, k + 1);
            // The normal's mix uses the tumour fraction but at least 0.2; here 0.5 and 1/3 are
            // above that.
            double fn = std::max(af[size_t(k)], 0.2);
            if (t.tumor[r]) {
                tumorGL[size_t(k) + 1] += std::log10(af[size_t(k)] * std::pow(10, lk) + (1 - af[size_t(k)]) * std::pow(10, lr));
            } else {
                normalGLF[size_t(k) + 1] += std::log10(fn * std::pow(10, lk) + (1 - fn) * std::pow(10, lr));
                // The normal's own GL assumes a heterozygous site: REF and ALT weigh one half
                // each, hence minus log10(2).
                if (t.mapq[r]) normalGL[size_t(k) + 1] += log10SumExact(lk, lr) - std::log10(2.0);
            }
        }
    }
    for (size_t a = 0; a < 3; a++) {
        EXPECT_NEAR(info.tumorGL[a], tumorGL[a], 1e-3) << a;
        EXPECT_NEAR(info.normalGL[a], normalGL[a], 1e-3) << a;
        EXPECT_NEAR(info.normalGLF[a], normalGLF[a], 1e-3) << a;
    }
}

TEST(NovoTNInfo, ZeroFractionGivesReferenceTerm) {
    // No read separates REF from ALT by 0.1: af 0, the ALT's tumour GL is
    // the REF sum exactly; the normal's GL at tumour fraction still uses 0.2.
    NovoParams params;
    LocusTable t(2, true, {{1, 60, kPass, -1.0, -1.05}, {1, 60, kPass, -2.0, -2.02}, {0, 30, kPass, -1.0, -3.0}});
    TNInfo info;
    info.reset(1);
    calcTNInfo(params, t.locus, kPass, info);
    EXPECT_EQ(info.af[0], 0.0);
    // An exact comparison: with af 0 the REF values themselves have to be summed, since an
    // approximate log sum could differ in the last digits.
    EXPECT_EQ(info.tumorGL[1], info.tumorGL[0]);
    // 0.2 * 10^-3 + 0.8 * 10^-1 = 0.0802, about -1.096 in log10.
    EXPECT_NEAR(info.normalGLF[1], std::log10(0.2 * 1e-3 + 0.8 * 1e-1), 1e-3);
}

// A hom-ALT normal: at a syn level the masked reads' REF cells take the
// ALT cells (so the tumour shows no excess and TLOD is 0); the other rows
// and syn level 0 keep the matrix; a het normal averages REF and ALT.
TEST(NovoTNInfo, RefCorrectionForNonReferenceNormal) {
    // The fourth tumour row carries kLowmq alone, so a call with mask kPass leaves it out; the
    // last normal row has both bits and takes part. Both normal rows favour the ALT by more than
    // 4, which makes the normal homozygous ALT.
    auto build = [](bool withNormal) {
        std::vector<std::vector<double>> rows = {{1, 60, kPass, -5.0, -1.0},
                                                 {1, 60, kPass, -4.0, -1.5},
                                                 {1, 60, kPass, -1.0, -3.0},
                                                 {1, 60, kLowmq, -6.0, -1.0}};
        if (withNormal) {
            rows.push_back({0, 60, kPass, -6.0, -1.0});
            rows.push_back({0, 60, kPass | kLowmq, -5.5, -1.2});
        }
        return rows;
    };
    struct Case {
        int level;
        bool withNormal;
        bool corrected;
    } cases[] = {{1, true, true}, {4, true, true}, {0, true, false}, {1, false, false}};
    for (const Case& c : cases) {
        LocusTable t(2, true, build(c.withNormal));
        // calcTNInfo writes the correction through the locus into t.lik, so the matrix is copied
        // first.
        const std::vector<double> before = t.lik;
        NovoParams params;
        params.synLevel = c.level;
        TNInfo info;
        info.reset(1);
        calcTNInfo(params, t.locus, kPass, info);
        SCOPED_TRACE(testing::Message() << "level " << c.level << " normal " << c.withNormal);
        EXPECT_EQ(info.bestAllele1, c.withNormal ? 1 : 0);
        EXPECT_EQ(info.bestAllele2, c.withNormal ? 1 : 0);
        for (size_t r = 0; r < t.locus.nReads; r++) {
            bool masked = t.status[r] & kPass;
            // A masked tumour row takes its own ALT value: the first row changes from -5 to -1,
            // while the kLowmq row keeps -6.
            double expectRef = c.corrected && masked ? before[2 * r + 1] : before[2 * r];
            EXPECT_EQ(t.lik[2 * r], expectRef) << r;
            EXPECT_EQ(t.lik[2 * r + 1], before[2 * r + 1]) << r;
        }
        if (c.corrected) {
            // With equal cells the mix of REF and ALT is the same whatever the fraction, so the
            // two sums must match exactly.
            EXPECT_EQ(info.tumorGL[1] - info.tumorGL[0], 0.0);
        }
    }

    // Het normal at a syn level: REF becomes log10((10^L0 + 10^L1) / 2).
    LocusTable het(2, true,
                   {{1, 60, kPass, -5.0, -1.0},
                    {0, 60, kPass, -1.0, -5.0},
                    {0, 60, kPass, -5.0, -1.0},
                    {0, 60, kPass, -1.2, -1.1}});
    // The normal's first two reads point opposite ways, so neither homozygous sum, -7.2 for REF
    // and -7.1 for ALT, comes near the heterozygous one of about -3.75.
    const std::vector<double> before = het.lik;
    NovoParams params;
    params.synLevel = 2;
    TNInfo info;
    info.reset(1);
    calcTNInfo(params, het.locus, kPass, info);
    EXPECT_EQ(info.bestAllele1, 0);
    EXPECT_EQ(info.bestAllele2, 1);
    for (size_t r = 0; r < het.locus.nReads; r++)
        EXPECT_NEAR(het.lik[2 * r], log10SumExact(before[2 * r], before[2 * r + 1]) - std::log10(2.0), 1e-4) << r;
}

TEST(SynThresholds, DefaultsOptionsAndTables) {
    SynThresholds s;
    using S = SynThresholds;
    struct Cell {
        S::Table t;
        S::Name n;
        double v;
    } cells[] = {
        {S::kSnv, S::kMinTlodLowmq, 16.8},      {S::kIndel, S::kMinTlodLowmq, 20.55},
        {S::kSnvChrX, S::kMinTlodLowmq, 12.3},  {S::kIndelChrX, S::kMinTafLowmq, 0},
        {S::kIndel, S::kMinNlodLowmqDb, 11.95}, {S::kSnvChrX, S::kAltInNormalQss, 40},
        {S::kIndel, S::kClusterMinEd, 17},      {S::kIndelChrX, S::kClusterMinEd, 0},
        {S::kIndel, S::kHomologousEcnt, 7.5},   {S::kIndelChrX, S::kHomologousEcnt, 4.5},
        {S::kIndel, S::kMultiEventsAltInNormalNhcLowmq, 3.5},
    };
    for (const Cell& c : cells) EXPECT_EQ(s.value[c.t][c.n], c.v) << S::prefixes[c.t] << S::names[c.n];

    // A prefix chooses the table and the rest names the threshold. syn_max_pv without a prefix
    // belongs to no table and min_mapq is no threshold, so both are ignored; 1e1 is read as 10.
    OptionMap opts = {{"indel:chrx:syn_cluster_min_ed", "3"}, {"snv:syn_homologuous_ecnt", "1e1"},
                      {"syn_max_pv", "0.5"}, {"min_mapq", "20"}};
    s.readOptions(opts, "TNscope");
    SynThresholds d;
    for (int t = 0; t < S::kTables; t++)
        for (int n = 0; n < S::kNames; n++) {
            double expect = d.value[size_t(t)][size_t(n)];
            if (t == S::kIndelChrX && n == S::kClusterMinEd) expect = 3;
            if (t == S::kSnv && n == S::kHomologousEcnt) expect = 10;
            EXPECT_EQ(s.value[size_t(t)][size_t(n)], expect) << S::prefixes[size_t(t)] << S::names[size_t(n)];
        }

    // The text must be a number from start to end: an empty value and a number with a tail, 1.5x,
    // are refused like abc.
    for (const char* bad : {"0,01", "", "abc", "1.5x"}) {
        SynThresholds b;
        try {
            b.readOptions({{"snv:syn_max_pv", bad}}, "TNscope");
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("TNscope: Invalid snv:syn_max_pv ") + bad);
        }
    }

    // Equal lengths select an SNV table, even 2 and 2. The contig must be X or x, with or without
    // a lower-case chr; CHRX, chrXY, chrX_random and Xchr get the tables of the other contigs.
    struct Pick {
        const char* contig;
        size_t refLen, altLen;
        S::Table t;
    } picks[] = {{"chr1", 1, 1, S::kSnv},       {"chrX", 1, 1, S::kSnvChrX},   {"X", 3, 1, S::kIndelChrX},
                 {"x", 2, 2, S::kSnvChrX},      {"chrx", 1, 4, S::kIndelChrX}, {"chrX_random", 1, 1, S::kSnv},
                 {"CHRX", 1, 1, S::kSnv},       {"chrXY", 2, 1, S::kIndel},    {"Xchr", 1, 1, S::kSnv}};
    for (const Pick& p : picks) EXPECT_EQ(s.tableFor(p.contig, p.refLen, p.altLen), p.t) << p.contig;
}

TEST(SynThresholds, LevelFromOptionAndEnvironment) {
    // A variable of 0 to 4 beats syn_mode in both directions. The other values here, the empty
    // string, a leading blank and 2.0 included, keep the option's level, 4 or 0, and warn. An
    // unset variable gives no warning.
    struct Case {
        bool synMode;
        const char* env;
        int level;
        bool warns;
    } cases[] = {
        {false, nullptr, 0, false}, {true, nullptr, 4, false}, {true, "0", 0, false},  {false, "3", 3, false},
        {true, "7", 4, true},       {true, "-1", 4, true},     {false, "abc", 0, true}, {true, "", 4, true},
        {false, "2.0", 0, true},    {false, " 2", 0, true},    {false, "4", 4, false},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so a call that has nothing to warn about must clear it.
        std::string warning = "stale";
        EXPECT_EQ(resolveSynLevel(c.synMode, c.env, &warning), c.level) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(!warning.empty(), c.warns) << (c.env ? c.env : "(unset)");
    }
}

// A record that passes every level-4 rule; each case changes a field.
NovoSiteInfo passingSite() {
    NovoSiteInfo s;
    // Values are set together with their Lowmq twins, so a case can weaken one and leave the other
    // strong. Fields not named here keep the defaults of NovoSiteInfo.
    s.tlod = s.tlodLowmq = 30;
    s.tumorAf = s.tumorAfLowmq = 0.3;
    s.nlodf = s.nlodfLowmq = 10;
    s.nlod = s.nlodLowmq = 10;
    s.tumorAfDepth = s.tumorAfDepthLowmq = 40;
    s.normalAfDepth = s.normalAfDepthLowmq = 40;
    s.ecnt = 1;
    return s;
}

TEST(SynRules, Level4FirstMatchingRule) {
    SynThresholds th;
    const double* snv = th.table(th.tableFor("chr1", 1, 1));
    const double* snvX = th.table(th.tableFor("chrX", 1, 1));
    const double* snvXr = th.table(th.tableFor("chrX_random", 1, 1));
    // A low-MAPQ TLOD of 14 lies between the kMinTlodLowmq of kSnv, 16.8, and that of kSnvChrX,
    // 12.3, so it fails on chr1 and passes on chrX. An NLODFLOWMQ of 3 fails only at a site at
    // risk, 0.4 also elsewhere, unless there is no normal. A normalAltQsum of 40 equals chrX's
    // kAltInNormalQss and does not trip the rule. Two events 5 apart are clustered; 0 or 13 apart
    // they are not.
    struct Case {
        const char* what;
        std::function<void(NovoSiteInfo&)> change;
        const double* T;
        bool hasNormal;
        const char* filter;
    } cases[] = {
        {"passing", [](NovoSiteInfo&) {}, snv, true, nullptr},
        {"weak lowmq on chr1", [](NovoSiteInfo& s) { s.tlodLowmq = 14, s.tumorAfLowmq = 0.1; }, snv, true, "t_lod_fstar"},
        {"weak lowmq on chrX_random", [](NovoSiteInfo& s) { s.tlodLowmq = 14, s.tumorAfLowmq = 0.1; }, snvXr, true,
         "t_lod_fstar"},
        {"weak lowmq on chrX", [](NovoSiteInfo& s) { s.tlodLowmq = 14, s.tumorAfLowmq = 0.1; }, snvX, true, nullptr},
        {"low AF lowmq", [](NovoSiteInfo& s) { s.tumorAfLowmq = 0.05; }, snv, true, "t_lod_fstar"},
        {"NLODFLOWMQ 3 at risk", [](NovoSiteInfo& s) { s.nlodfLowmq = 3, s.germlineAtRisk = true; }, snv, true,
         "germline_risk"},
        {"NLODFLOWMQ 3 not at risk", [](NovoSiteInfo& s) { s.nlodfLowmq = 3; }, snv, true, nullptr},
        {"NLODFLOWMQ 0.4", [](NovoSiteInfo& s) { s.nlodfLowmq = 0.4; }, snv, true, "germline_risk"},
        {"NLODFLOWMQ 0.4 tumour only", [](NovoSiteInfo& s) { s.nlodfLowmq = 0.4; }, snv, false, nullptr},
        {"PV", [](NovoSiteInfo& s) { s.pv = 0.008; }, snv, true, "germline_risk"},
        {"PV2", [](NovoSiteInfo& s) { s.pv2 = 0.008; }, snv, true, "germline_risk"},
        {"PV within chrX's", [](NovoSiteInfo& s) { s.pv = 0.04; }, snvX, true, nullptr},
        {"normal ALT fraction", [](NovoSiteInfo& s) { s.normalAltQsum = 1, s.normalAltHcLowmq = 1; }, snv, true,
         "alt_allele_in_normal"},
        {"normal ALT without quality", [](NovoSiteInfo& s) { s.normalAltHcLowmq = 1; }, snv, true, nullptr},
        {"normal ALT count", [](NovoSiteInfo& s) { s.normalAltQsum = 50, s.normalAltHcLowmq = 2,
                                                   s.normalAfDepthLowmq = 400; }, snv, true, "alt_allele_in_normal"},
        {"normal ALT qsum below chrX's", [](NovoSiteInfo& s) { s.normalAltQsum = 40, s.normalAltHcLowmq = 2; }, snvX,
         true, nullptr},
        {"clustered", [](NovoSiteInfo& s) { s.ecnt = 2, s.minEd = 5, s.maxEd = 5; }, snv, true, "clustered_events"},
        {"same position", [](NovoSiteInfo& s) { s.ecnt = 2, s.minEd = 0; }, snv, true, nullptr},
        {"far apart", [](NovoSiteInfo& s) { s.ecnt = 2, s.minEd = 13, s.maxEd = 13; }, snv, true, nullptr},
        {"three events", [](NovoSiteInfo& s) { s.ecnt = 3, s.minEd = 20; }, snv, true, "homologous_mapping_event"},
        {"two events, normal ALT", [](NovoSiteInfo& s) { s.ecnt = 2, s.minEd = 20, s.normalAltHcLowmq = 1; }, snv,
         true, "multi_event_alt_allele_in_normal"},
        {"two events, normal ALT, tumour only", [](NovoSiteInfo& s) { s.ecnt = 2, s.minEd = 20,
                                                                     s.normalAltHcLowmq = 1; }, snv, false, nullptr},
        {"first rule wins", [](NovoSiteInfo& s) { s.tlodLowmq = 1, s.pv = 1, s.ecnt = 5, s.minEd = 1; }, snv, true,
         "t_lod_fstar"},
    };
    for (const Case& c : cases) {
        NovoSiteInfo s = passingSite();
        c.change(s);
        const char* f = synLevel4Filter(s, c.T, c.hasNormal);
        // Null means that no rule matched; "" stands for it on both sides, so a failure prints
        // readable text.
        EXPECT_STREQ(f ? f : "", c.filter ? c.filter : "") << c.what;
    }
}

TEST(SynRules, RegionDrops) {
    // NLODF or NLODFLOWMQ alone can drop a record, but only with a normal. The tumour's values
    // work in pairs: the record goes when both LODs or both fractions are weak, and one strong
    // value keeps it. The comparison with the normal starts at level 3, so the same 2 of 40
    // against 20 of 400, 5% each, is dropped there and kept at level 2.
    struct Case {
        const char* what;
        std::function<void(NovoSiteInfo&)> change;
        int level;
        bool hasNormal;
        bool drop;
    } cases[] = {
        {"passing", [](NovoSiteInfo&) {}, 2, true, false},
        {"NLODF 0.3", [](NovoSiteInfo& s) { s.nlodf = 0.3; }, 2, true, true},
        {"NLODF 0.3 tumour only", [](NovoSiteInfo& s) { s.nlodf = 0.3; }, 2, false, false},
        {"NLODFLOWMQ 0.3", [](NovoSiteInfo& s) { s.nlodfLowmq = 0.3; }, 2, true, true},
        {"three HC normal ALT", [](NovoSiteInfo& s) { s.normalAltHc = 3; }, 2, true, true},
        {"normal AF 0.06", [](NovoSiteInfo& s) { s.normalAf = 0.06; }, 2, true, true},
        {"weak both LODs", [](NovoSiteInfo& s) { s.tlod = 3.9, s.tlodLowmq = 3.9; }, 2, false, true},
        {"one LOD strong", [](NovoSiteInfo& s) { s.tlod = 3.9; }, 2, false, false},
        {"weak both AFs", [](NovoSiteInfo& s) { s.tumorAf = 0.03, s.tumorAfLowmq = 0.039; }, 2, false, true},
        {"one AF strong", [](NovoSiteInfo& s) { s.tumorAf = 0.03; }, 2, false, false},
        // 2 of 40 tumour ALT reads against 20 of 400 normal: no excess (the
        // normal AF stays at 0.05, not germline-like by AF alone).
        {"no tumour excess at level 3", [](NovoSiteInfo& s) { s.normalAfDepth = 400, s.normalAf = 0.05,
                                                              s.tumorAf = 0.05, s.tumorAfDepth = 40; }, 3, true, true},
        {"no tumour excess at level 2", [](NovoSiteInfo& s) { s.normalAfDepth = 400, s.normalAf = 0.05,
                                                              s.tumorAf = 0.05, s.tumorAfDepth = 40; }, 2, true, false},
        {"tumour excess at level 4", [](NovoSiteInfo& s) { s.tumorAltHc = 12; }, 4, true, false},
    };
    for (const Case& c : cases) {
        NovoSiteInfo s = passingSite();
        c.change(s);
        EXPECT_EQ(synDropRecord(s, c.level, c.hasNormal), c.drop) << c.what;
    }
}

TEST(SynRules, PValuesFromRoundedCounts) {
    NovoSiteInfo s = passingSite();
    s.tumorAfDepth = 30;
    s.tumorAf = 11.5 / 30;  // 11.5 reads: rounds away from zero to 12
    s.normalAfDepth = 20;
    s.normalAf = 0.1;  // 2 reads
    s.tumorAltHc = 9;
    s.normalAltHc = 1;
    s.tumorAfDepthLowmq = 50;
    s.tumorAfLowmq = 0.2;
    s.normalAfDepthLowmq = 25;
    s.normalAfLowmq = 0.04;
    s.tumorAltHcLowmq = 7;
    s.normalAltHcLowmq = 0;
    // Fills the four p-values: pv from fraction times depth, rounded, and pv2 from the
    // high-confidence counts. The Lowmq pair is built the same way, with 50 * 0.2 = 10 and 25 *
    // 0.04 = 1 reads.
    novoPValues(s, true);
    EXPECT_DOUBLE_EQ(s.pv, fisherExactPValue(30, 20, 12, 2));
    EXPECT_DOUBLE_EQ(s.pv2, fisherExactPValue(30, 20, 9, 1));
    EXPECT_DOUBLE_EQ(s.pvLowmq, fisherExactPValue(50, 25, 10, 1));
    EXPECT_DOUBLE_EQ(s.pvLowmq2, fisherExactPValue(50, 25, 7, 0));
}

TEST(SynRules, EditDistances) {
    // minEd is the distance to the nearest other record: for 100, 110, 113, 150 it is 10, 3, 3,
    // 37. maxEd is the span from first to last, 50, the same for all of them. A lone record gets
    // 0, as do two at one position.
    struct Case {
        std::vector<int64_t> pos;
        std::vector<int32_t> minEd;
        int32_t maxEd;
    } cases[] = {
        {{100}, {0}, 0},
        {{100, 100}, {0, 0}, 0},
        {{100, 102}, {2, 2}, 2},
        {{100, 110, 113, 150}, {10, 3, 3, 37}, 50},
        {{100, 100, 130}, {0, 0, 30}, 30},
    };
    for (const Case& c : cases) {
        std::vector<NovoSiteInfo> sites(c.pos.size());
        std::vector<NovoSiteInfo*> ptrs;
        for (auto& s : sites) ptrs.push_back(&s);
        novoEditDistances(c.pos, ptrs);
        for (size_t i = 0; i < sites.size(); i++) {
            EXPECT_EQ(sites[i].ecnt, int32_t(c.pos.size()));
            EXPECT_EQ(sites[i].minEd, c.minEd[i]) << i;
            EXPECT_EQ(sites[i].maxEd, c.maxEd) << i;
        }
    }
}

}  // namespace
