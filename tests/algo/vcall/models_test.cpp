// Allele-count models and QUAL against a brute-force enumeration of the
// samples' genotype combinations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "algo/vcall/allelecountmodel.h"
#include "driver/logspacemath.h"
#include "vcalltestutil.h"

namespace {

// After step i, c equals C(n - k + i, i), a whole number, so each division is exact while the
// values fit a double. For C(5, 2) it goes 4, then 4 * 5 / 2 = 10.
double choose(int n, int k) {
    double c = 1;
    for (int i = 1; i <= k; i++) c = c * (n - k + i) / i;
    return c;
}

// L[k] = log10( sum over per-sample ALT counts a_j with sum k of
// prod_j 10^gl_j[a_j] C(P_j, a_j) ) - log10 C(N, k).
std::vector<double> bruteForce(const std::vector<GenotypeLikelihoods>& gls) {
    int N = 0;
    for (auto& g : gls) N += g.ploidy;
    std::vector<double> linear(size_t(N) + 1, 0.0);
    // One ALT count per sample, stepped like an odometer: a digit that passes its ploidy returns
    // to 0 and carries to the next, and a carry out of the last one ends the loop. Ploidies 2 and
    // 1 give 3 * 2 = 6 combinations.
    std::vector<int> a(gls.size(), 0);
    for (;;) {
        int k = 0;
        double p = 1;
        for (size_t j = 0; j < gls.size(); j++) {
            k += a[j];
            p *= std::pow(10.0, gls[j].log10Likelihoods[size_t(a[j])]) * choose(gls[j].ploidy, a[j]);
        }
        linear[size_t(k)] += p;
        size_t j = 0;
        while (j < gls.size() && ++a[j] > gls[j].ploidy) a[j++] = 0;
        if (j == gls.size()) break;
    }
    std::vector<double> L;
    for (int k = 0; k <= N; k++) L.push_back(std::log10(linear[size_t(k)]) - std::log10(choose(N, k)));
    return L;
}

TEST(AlleleCountModels, AgainstBruteForce) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> mild(-1.5, 0.0);
    for (int trial = 0; trial < 60; trial++) {
        int samples = 1 + trial % 4;
        // Every third trial is all diploid and runs both models on the same data; the others mix
        // ploidies 1 to 3, which only the general model takes.
        bool diploid = trial % 3 == 0;
        std::vector<GenotypeLikelihoods> gls(static_cast<size_t>(samples));
        for (auto& g : gls) {
            g.ploidy = diploid ? 2 : 1 + int(rng() % 3);
            for (int c = 0; c <= g.ploidy; c++) g.log10Likelihoods.push_back(mild(rng));
            g.log10Likelihoods[rng() % g.log10Likelihoods.size()] = -0.3;  // keep it informative
        }
        int N = 0;
        for (auto& g : gls) N += g.ploidy;
        std::vector<double> L = bruteForce(gls);
        std::vector<double> priors(size_t(N) + 1);
        double s = 0;
        // The comma keeps both steps in the loop: s collects the prior mass of the counts above 0,
        // and priors[0] then gets the rest, so that all sum to 1.
        for (int i = 1; i <= N; i++) s += 0.001 / i, priors[size_t(i)] = std::log10(0.001 / i);
        priors[0] = std::log10(1 - s);
        double total = LogSpaceMath::log10Sum(L);
        double positive = LogSpaceMath::log10Sum(L, 1);
        // max_element returns the first maximum, so a tie goes to the lower ALT count.
        int kL = int(std::max_element(L.begin(), L.end()) - L.begin());
        for (int model = 0; model < (diploid ? 2 : 1); model++) {
            AlleleCountResult r;
            if (model == 0)
                BiAllelicACModel::compute(1, gls, priors, r);
            else
                BiAllelicDiploidACModel::compute(1, gls, priors, r);
            EXPECT_NEAR(r.log10LikelihoodAC0, L[0] - total, 2e-3) << trial << " model " << model;
            EXPECT_NEAR(r.log10LikelihoodACPositive, positive - total, 2e-3) << trial;
            EXPECT_EQ(r.mleAC[0], kL) << trial;
            // The summed likelihood of all positive counts is multiplied by their summed prior,
            // not count by count. A sum over k of L[k] * prior[k] would be a different number.
            double post0 = L[0] + priors[0], postPos = positive + LogSpaceMath::log10Sum(priors, 1);
            double norm = LogSpaceMath::approxLog10Sum(post0, postPos);
            EXPECT_NEAR(r.log10PosteriorAC0, post0 - norm, 2e-3) << trial;
        }
    }
}

TEST(AlleleCountModels, EarlyStop) {
    std::vector<double> priors = {std::log10(1 - 0.0015), std::log10(0.001), std::log10(0.0005)};
    AlleleCountResult r;
    std::vector<GenotypeLikelihoods> gls(1);
    // For one diploid sample the factor C(2, k) cancels, so L is simply the genotype likelihoods.
    gls[0].log10Likelihoods = {0, -7, -14};
    BiAllelicDiploidACModel::compute(1, gls, priors, r);
    // Stops at k = 1: L = (0, -7), normalised.
    EXPECT_NEAR(r.log10LikelihoodACPositive, -7, 1e-6);
    EXPECT_EQ(r.mleAC[0], 0);
    // The tolerance is tight enough to see the k = 2 term: leaving out 10^-10 would move the
    // result by about 4e-6, more than the 1e-6 allowed.
    gls[0].log10Likelihoods = {0, -5, -10};
    BiAllelicDiploidACModel::compute(1, gls, priors, r);
    // Goes on to k = 2: log10(10^-5 + 10^-10).
    EXPECT_NEAR(r.log10LikelihoodACPositive, std::log10(1e-5 + 1e-10) - std::log10(1 + 1e-5 + 1e-10), 1e-6);
    // A sample summing to -0.05 carries no information.
    gls[0].log10Likelihoods = {0, -0.05, 0};
    // The result object is reused, so the values of the previous call must be overwritten. With
    // its only sample skipped, the site is certain to have no ALT: log10 of 1 is 0.
    BiAllelicDiploidACModel::compute(1, gls, priors, r);
    EXPECT_NEAR(r.log10LikelihoodAC0, 0, 1e-9);
    EXPECT_EQ(r.mleAC[0], 0);
    EXPECT_EQ(r.log10PosteriorAlleleAbsent[0], 0);
}

struct QualEngine {
    DriverContext ctx = testContext();
    // Members are built in this order and destroyed in reverse: the caller needs the context, and
    // the engine comes from the caller.
    TestCaller caller{&ctx};
    std::unique_ptr<TestCaller::Engine> engine{static_cast<TestCaller::Engine*>(caller.createEngine(&ctx))};
};

TEST(ComputeQual, PriorsAndModes) {
    QualEngine q;
    const std::vector<double>& p = q.engine->computePriors(2, true);
    EXPECT_DOUBLE_EQ(p[1], std::log10(0.001));
    EXPECT_DOUBLE_EQ(p[2], std::log10(0.0005));
    EXPECT_DOUBLE_EQ(p[0], std::log10(1 - 0.0015));
    EXPECT_DOUBLE_EQ(q.engine->computePriors(4, false)[1], std::log10(1.25e-4));

    auto gl = [](std::vector<double> v, int ploidy = 2) {
        GenotypeLikelihoods g;
        g.ploidy = ploidy;
        g.log10Likelihoods = std::move(v);
        return g;
    };
    std::vector<Allele> alts = {Allele{"G", 1, 0}};
    // The value -1 is a marker that shows whether the call wrote to qual. A sample without
    // likelihoods must return 0 and leave it alone.
    double qual = -1;
    EXPECT_EQ(q.engine->computeQual(alts, {gl({})}, qual, 0, true, 30, 30), 0);
    EXPECT_EQ(qual, -1);  // unchanged
    // A clear het: one kept ALT.
    EXPECT_EQ(q.engine->computeQual(alts, {gl({-10, 0, -10})}, qual, 0, true, 30, 30), 1);
    EXPECT_GT(qual, 30);
    // A clear reference site: nothing in mode variant, -1 in confident and
    // all (the ALT dropped), never 0 in all.
    for (int mode : {0, 1, 2, 3}) {
        // The list is rebuilt for each mode because computeQual drops an ALT by setting its length
        // to 0, which would carry over into the next round.
        alts = {Allele{"G", 1, 0}};
        int r = q.engine->computeQual(alts, {gl({0, -10, -20})}, qual, mode, true, 30, 30);
        EXPECT_EQ(r, mode == 1 || mode == 2 ? -1 : 0) << mode;
        EXPECT_EQ(alts[0].length, mode == 3 ? 1 : 0) << mode;
    }
    alts = {Allele{"G", 1, 0}};
    EXPECT_EQ(q.engine->computeQual(alts, {gl({0, -0.5, -1})}, qual, 2, true, 30, 30), -1);
    // Mixed ploidies: 2 + 2 + 1 chromosomes through the general model.
    alts = {Allele{"G", 1, 0}};
    EXPECT_EQ(q.engine->computeQual(alts, {gl({-10, 0, -10}), gl({-10, 0, -10}), gl({-10, 0}, 1)}, qual, 0, true,
                                    30, 30),
              1);
    // Each of the three samples is most likely to carry one ALT copy, so the best count is 3 of
    // the 5 chromosomes.
    EXPECT_EQ(q.engine->acResult.mleAC[0], 3);
}

TEST(ComputeQual, MultiAllelicRanks) {
    QualEngine q;
    // Both ALTs real. Ranks follow the alleles' posteriors, not their order
    // in the list: swapping them swaps the results (posteriors that tie
    // exactly are ordered as listed).
    std::vector<Allele> alts = {Allele{"C", 1, 0}, Allele{"G", 1, 0}};
    std::vector<GenotypeLikelihoods> gls(2);
    // Genotypes are ordered A/A, A/C, C/C, A/G, C/G, G/G, so G/G is the last entry and A/C the
    // second. The counts are then 1 for C and 2 for G.
    gls[0].log10Likelihoods = {-20, -20, -20, -20, -20, 0};  // G/G
    gls[1].log10Likelihoods = {-9, 0, -20, -20, -20, -20};   // A/C, less sure
    double qual = 0;
    EXPECT_EQ(q.engine->computeQual(alts, gls, qual, 0, true, 30, 30), 2);
    EXPECT_EQ(q.engine->acResult.mleAC, (std::vector<int>{1, 2}));
    // This has to be a copy, because the next computeQual call overwrites the engine's result.
    std::vector<double> absent = q.engine->acResult.log10PosteriorAlleleAbsent;
    EXPECT_NE(absent[0], absent[1]);
    alts = {Allele{"G", 1, 0}, Allele{"C", 1, 0}};
    // With G listed first, G/G moves to index 2 and A/C to index 3, so the data stay the same and
    // only the labels change. The two posteriors must come back swapped and exactly equal.
    gls[0].log10Likelihoods = {-20, -20, 0, -20, -20, -20};
    gls[1].log10Likelihoods = {-9, -20, -20, 0, -20, -20};
    EXPECT_EQ(q.engine->computeQual(alts, gls, qual, 0, true, 30, 30), 2);
    EXPECT_EQ(q.engine->acResult.log10PosteriorAlleleAbsent, (std::vector<double>{absent[1], absent[0]}));
}

}  // namespace
