// Training and scoring of the mixture model: planted clusters are found,
// the trained model does not depend on the thread count, and the scoring
// rules hold at their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "algo/vqsr/gmm.h"
#include "driver/thread_coop.h"
#include "vqsrtestutil.h"

namespace {

// A pool with n idle threads that serve the queue until it is joined.
struct TestPool {
    explicit TestPool(int n) {
        for (int i = 0; i < n; i++) pool.spawn([] {});
    }
    ~TestPool() { pool.join(); }
    thread_coop pool;
};

struct Planted {
    std::vector<VariantDatum> store;
    std::vector<Datum*> data;
    double means[3][3] = {{-2.0, 0.0, 1.0}, {2.0, 2.0, -1.0}, {0.0, -2.5, 0.0}};
    double weights[3] = {0.5, 0.3, 0.2};

    explicit Planted(int n) {
        JavaUtil::Random r(99);
        store.resize(size_t(n));
        for (int i = 0; i < n; i++) {
            double u = r.nextDouble();
            int c = u < weights[0] ? 0 : u < weights[0] + weights[1] ? 1 : 2;
            double sd = 0.3 + 0.1 * c;
            for (int a = 0; a < 3; a++) store[size_t(i)].x.push_back(means[c][a] + sd * r.nextGaussian());
            data.push_back(&store[size_t(i)]);
        }
    }
};

std::string dumpText(const GaussianMixtureModel& m) {
    return captureFile([&](FILE* f) { m.dump(f); });
}

std::string train(Planted& p, int threads, int partsize) {
    VarCal::Param param;
    param.max_gaussians = 8;
    param.partsize = partsize;
    JavaUtil::Random rng(47382911);
    GaussianMixtureModel model(8, 3, param, &rng);
    if (threads > 0) {
        TestPool pool(threads);
        model.pool = &pool.pool;
        VBEM::run(model, p.data);
    } else {
        VBEM::run(model, p.data);
    }
    return dumpText(model);
}

TEST(MixtureModel, FindsPlantedClusters) {
    Planted p(20000);
    VarCal::Param param;
    param.partsize = 1000;
    JavaUtil::Random rng(47382911);
    GaussianMixtureModel model(3, 3, param, &rng);
    VBEM::run(model, p.data);
    for (int c = 0; c < 3; c++) {
        // The heaviest component near the planted mean.
        int best = -1;
        for (int k = 0; k < 3; k++) {
            double d = model.gaussians[size_t(k)]->squaredDistance(p.means[c]);
            if (d < 0.05 * 0.05 * 3 &&
                (best < 0 || model.mixtureWeightLog10[size_t(k)] > model.mixtureWeightLog10[size_t(best)]))
                best = k;
        }
        ASSERT_GE(best, 0) << "cluster " << c;
        for (int a = 0; a < 3; a++) EXPECT_NEAR(model.gaussians[size_t(best)]->mu[size_t(a)], p.means[c][a], 0.05);
        EXPECT_NEAR(std::pow(10.0, model.mixtureWeightLog10[size_t(best)]), p.weights[c], 0.01) << c;
    }
}

TEST(MixtureModel, SameModelOnAnyNumberOfThreads) {
    // The default size, K = 8, over parts of 500 and of the default size.
    Planted p(5000);
    std::string one = train(p, 0, 500);
    EXPECT_EQ(train(p, 1, 500), one);
    EXPECT_EQ(train(p, 7, 500), one);
    std::string whole = train(p, 0, 131072);
    EXPECT_EQ(train(p, 7, 131072), whole);
    // One part of 8 components on 16 workers: rows of the sums cut in two.
    EXPECT_EQ(train(p, 15, 131072), whole);
}

TEST(MixtureModel, TrainingEdges) {
    VarCal::Param param;
    JavaUtil::Random rng(5);
    // No data: every component ends empty with a tiny identity covariance.
    std::vector<Datum*> none;
    GaussianMixtureModel empty(3, 2, param, &rng);
    VBEM::run(empty, none);
    for (const BayesianMultivariateGaussian* g : empty.gaussians) {
        EXPECT_EQ(g->probSum, 1e-20);
        EXPECT_EQ(g->mu[0], 0.0);
        EXPECT_EQ(g->sigma(0, 0), 1e-4);
        EXPECT_EQ(g->sigma(0, 1), 0.0);
    }
    // One component: every responsibility is 1, the weight stays 0.
    Planted p(300);
    GaussianMixtureModel single(1, 3, param, &rng);
    VBEM::EStep(single, p.data);
    for (double r : single.responsibilities[0]) EXPECT_EQ(r, 1.0);
    VBEM::MStep(single, p.data);
    EXPECT_EQ(single.updateMixtureWeights(), 0.0);
    EXPECT_EQ(single.mixtureWeightLog10[0], 0.0);
    // Equal distances go to the lower index.
    GaussianMixtureModel two(2, 1, param, &rng);
    two.gaussians[0]->mu[0] = -1;
    two.gaussians[1]->mu[0] = 1;
    VariantDatum mid;
    mid.x = {0.0};
    std::vector<Datum*> list = {&mid};
    two.assignNearest(list, 0, 1);
    EXPECT_EQ(mid.component, two.gaussians[0]);
    mid.x = {NAN};
    two.assignNearest(list, 0, 1);
    EXPECT_EQ(mid.component, nullptr);
    // The dump lists equal weights with the higher index first.
    std::string text = dumpText(two);
    EXPECT_LT(text.find("Gaussians[1]"), text.find("Gaussians[0]"));
}

// A trained-looking model over d annotations with unit covariances.
struct Scored {
    VarCal::Param param;
    JavaUtil::Random rng{3};
    GaussianMixtureModel model;
    Scored(int K, int d) : model(K, d, param, &rng) {
        for (BayesianMultivariateGaussian* g : model.gaussians) {
            for (int i = 0; i < d; i++) g->sigma(size_t(i), size_t(i)) = 1.0;
            g->probSum = 1;
        }
    }
};

TEST(MixtureModel, ScoringRules) {
    Scored s(2, 2);
    VariantDatum d;
    d.x = {0.3, -0.2};
    d.missing = {false, false};
    std::vector<Datum*> list = {&d};
    VBEM::evaluateData(s.model, list, false);
    // Two identical components: m + log10 2.
    double one = s.model.gaussians[0]->logDensity10(d) + s.model.mixtureWeightLog10[0];
    EXPECT_NEAR(d.lod, one + std::log10(2.0), 1e-12);
    EXPECT_TRUE(s.model.precomputedForScoring);

    // The negative pass: prior - bad + good; an infinite good score, of
    // either sign, gets the floor (+inf reached the file as "inf").
    VariantDatum lo, hi, mid;
    for (VariantDatum* v : {&lo, &hi, &mid}) {
        v->x = d.x;
        v->missing = d.missing;
        v->prior = 0.5;
    }
    lo.lod = -INFINITY;
    hi.lod = INFINITY;
    mid.lod = -3;
    std::vector<Datum*> three = {&lo, &hi, &mid};
    VBEM::evaluateData(s.model, three, true);
    EXPECT_GT(lo.lod, -4000.0);
    EXPECT_LE(lo.lod, -2000.0);
    EXPECT_GT(hi.lod, -4000.0);
    EXPECT_LE(hi.lod, -2000.0);
    EXPECT_NEAR(mid.lod, 0.5 - d.lod + -3, 1e-12);

    // No marginal draws: the score is not a number and the model invalid.
    Scored t(1, 2);
    t.model.param.iter_for_marginal = 0;
    VariantDatum gap;
    gap.x = {0.1, 0.0};
    gap.missing = {false, true};
    std::vector<Datum*> g = {&gap};
    VBEM::evaluateData(t.model, g, false);
    EXPECT_FALSE(t.model.modelValid);
}

// The negative pass over one datum whose second annotation is missing,
// with prior 0.5 and a good score of -3.
VariantDatum badPassOnMissingSecond(Scored& bad, double first) {
    VariantDatum d;
    d.x = {first, NAN};
    d.missing = {false, true};
    d.prior = 0.5;
    d.lod = -3;
    std::vector<Datum*> list = {&d};
    VBEM::evaluateData(bad.model, list, true);
    return d;
}

TEST(MixtureModel, BadModelMarginalUnderflowStaysFinite) {
    // A bad model tight around 5 in the missing annotation: every draw near
    // 0 has a density below the smallest double, yet a finite log.
    Scored bad(1, 2);
    bad.model.gaussians[0]->sigma(1, 1) = 1e-3;
    bad.model.gaussians[0]->mu[1] = 5.0;
    VariantDatum d = badPassOnMissingSecond(bad, 0.0);
    EXPECT_TRUE(bad.model.modelValid);
    ASSERT_TRUE(std::isfinite(d.lod)) << d.lod;
    // Each draw lies at least 1.2 from 5: log10 density below -300.
    EXPECT_GT(d.lod, 0.5 + 300 - 3);
    EXPECT_LT(d.lod, 1e7);
}

TEST(MixtureModel, BadModelMarginalAtTheSubnormalEdgeStaysFinite) {
    // Data whose sampled bad-model densities straddle the smallest
    // subnormal double: some draws underflow to 0, the others leave a sum
    // of a subnormal or two, whose mean over the draws underflows in turn.
    // Whatever the mix, the score is finite and about as low as the
    // densities.
    Scored bad(1, 2);
    const double peak = -std::log10(2 * M_PI);  // unit variances
    for (double top = -322.0; top >= -325.5; top -= 0.01) {
        VariantDatum d = badPassOnMissingSecond(bad, std::sqrt((peak - top) / 0.21714724095162588));
        ASSERT_TRUE(bad.model.modelValid);
        ASSERT_TRUE(std::isfinite(d.lod)) << "log10 density at the mean " << top << ": " << d.lod;
        // The draws only lower the density below its value at z = 0, which
        // a subnormal may round up by as much as a factor of 2.
        EXPECT_GE(d.lod, 0.5 - top - 3 - std::log10(2.0) - 1e-9) << top;
        EXPECT_LT(d.lod, 0.5 - top - 3 + 20) << top;
    }
}

TEST(MixtureModel, MarginalUsesTheStandardDeviation) {
    Scored s(1, 2);
    s.model.gaussians[0]->sigma(1, 1) = 4.0;
    s.model.gaussians[0]->mu[1] = 1.0;
    VariantDatum d;
    d.x = {0.0, 2.0};
    d.missing = {false, false};
    // N(2; 1, sd 2)
    double want = std::log10(std::exp(-0.125) / (2 * std::sqrt(2 * M_PI)));
    EXPECT_NEAR(s.model.marginalLog10(d, 1), want, 1e-12);
    d.missing[1] = true;
    EXPECT_TRUE(std::isnan(s.model.marginalLog10(d, 1)));
}

TEST(MixtureModel, CulpritTakesTheLowerIndexOnTies) {
    Scored good(1, 4), bad(1, 4);
    VariantDatum d;
    d.x = {0.0, 1.5, 0.0, 1.5};
    d.missing = {false, false, false, false};
    std::vector<Datum*> list = {&d};
    for (int j = 0; j < 4; j++) bad.model.gaussians[0]->mu[size_t(j)] = d.x[size_t(j)];
    findCulprit(list, &good.model, &bad.model);
    EXPECT_EQ(d.culprit, 1);
    d.missing = {true, true, true, true};
    findCulprit(list, &good.model, &bad.model);
    EXPECT_EQ(d.culprit, -1);
}

TEST(MixtureModel, TaskFailuresReachTheCaller) {
    TestPool pool(3);
    VarCal::Param param;
    param.partsize = 10;
    JavaUtil::Random rng(1);
    GaussianMixtureModel model(1, 1, param, &rng);
    model.pool = &pool.pool;
    std::atomic<int> done{0};
    auto step = [&](int part, int, int) {
        if (part == 3) throw std::runtime_error("part 3");
        done++;
    };
    EXPECT_THROW(model.forParts(100, step), std::runtime_error);
    EXPECT_EQ(done, 9);  // the other parts finished before the failure left
}

TEST(MixtureModel, SliceCutsMakeEverySumOnce) {
    // Each sum (part, component, row) is made by one task over its whole
    // part; rows are cut only when parts x component groups are fewer than
    // the workers (pool threads + the caller).
    struct Case {
        int threads, n, partsize, K, rows;
        bool triangle, rowCut;
    } cases[] = {
        {7, 6000, 1000, 8, 5, true, false},    // 6 parts x 8 components on 8 workers
        {7, 3000, 1000, 8, 5, false, false},   // 3 x 8
        {7, 5000, 131072, 8, 5, true, false},  // one part, 8 tasks for 8 workers
        {15, 5000, 131072, 8, 3, true, true},  // one part, 8 components, 16 workers
        {7, 5000, 131072, 2, 5, true, true},   // one part, 2 components
        {7, 5000, 131072, 1, 5, false, true},  // one part, one component
        {2, 1000, 1000, 2, 5, true, true},     // 2 of 3 workers
        {2, 1000, 1000, 3, 5, true, false},    // 3 of 3
        {0, 5000, 1000, 8, 5, true, false},    // no pool: one task per part
        {7, 0, 1000, 4, 5, false, true},       // no data: one empty part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, n " << c.n << ", parts of " << c.partsize
                                        << ", K " << c.K << ", rows " << c.rows);
        VarCal::Param param;
        param.partsize = c.partsize;
        JavaUtil::Random rng(1);
        GaussianMixtureModel model(c.K, 2, param, &rng);
        std::optional<TestPool> pool;
        if (c.threads > 0) model.pool = &pool.emplace(c.threads).pool;
        std::mutex lock;
        std::vector<GaussianMixtureModel::Slice> slices;
        model.forSlices(size_t(c.n), c.rows, c.triangle, [&](const GaussianMixtureModel::Slice& s) {
            std::lock_guard<std::mutex> hold(lock);
            slices.push_back(s);
        });
        int parts = model.partCount(size_t(c.n));
        std::vector<int> made(size_t(parts * c.K * c.rows), 0);
        bool cut = false;
        for (const GaussianMixtureModel::Slice& s : slices) {
            ASSERT_TRUE(s.part >= 0 && s.part < parts);
            EXPECT_EQ(s.begin, std::min(c.n, s.part * c.partsize));
            EXPECT_EQ(s.end, std::min(c.n, (s.part + 1) * c.partsize));
            ASSERT_TRUE(0 <= s.kBegin && s.kBegin < s.kEnd && s.kEnd <= c.K);
            ASSERT_TRUE(0 <= s.rBegin && s.rBegin < s.rEnd && s.rEnd <= c.rows);
            cut |= s.rEnd - s.rBegin < c.rows;
            for (int k = s.kBegin; k < s.kEnd; k++)
                for (int r = s.rBegin; r < s.rEnd; r++) made[size_t((s.part * c.K + k) * c.rows + r)]++;
        }
        EXPECT_EQ(std::count(made.begin(), made.end(), 1), std::ptrdiff_t(made.size()));
        EXPECT_EQ(cut, c.rowCut);
    }
}

TEST(MixtureModel, PartSeeds) {
    EXPECT_EQ(partSeed(0, 0), int64_t(int32_t(0x9e3779b9u)));
    EXPECT_EQ(partSeed(0, 5), int64_t(int32_t(0x9e3779beu)));
    EXPECT_LT(partSeed(0, 0), 0);
    // g = -1: base = -1 + (-64) + 0x9e3779b9, then xor with all ones.
    EXPECT_EQ(partSeed(-1, 0), int64_t(int32_t(~(0x9e3779b9u - 65u))));
}

TEST(MixtureModel, ScoresOfMissingValuesIgnoreThreads) {
    Planted p(3000);
    VarCal::Param param;
    param.partsize = 500;
    JavaUtil::Random trainRng(1);
    GaussianMixtureModel model(3, 3, param, &trainRng);
    VBEM::run(model, p.data);
    // Both marginal modes, one or two missing values, and numbers drawn
    // ahead in one round or in many small ones; an odd number of draws
    // per datum leaves the second Gaussian of a pair to the next datum, or
    // to the next round.
    struct Case {
        int mode;
        bool twoMissing;
        size_t budget;
        int iterations;
    } cases[] = {{0, false, size_t(1) << 22, 20}, {1, true, size_t(1) << 22, 20}, {0, true, 50, 20},
                 {1, false, 7, 20},  {0, false, 7, 3},  {0, false, size_t(1) << 22, 3}};
    for (const Case& c : cases) {
        model.param.iter_for_marginal_mode = c.mode;
        model.param.iter_for_marginal = c.iterations;
        model.drawBudget = c.budget;
        auto scores = [&](int threads) {
            // Missing values flagged, holding a value as after normalising,
            // so that both passes draw for them.
            Planted q(3000);
            for (size_t i = 0; i < q.store.size(); i++) {
                q.store[i].missing.assign(3, false);
                q.store[i].missing[1] = i % 3 == 0;
                q.store[i].missing[2] = c.twoMissing && i % 6 == 0;
            }
            JavaUtil::Random rng(77);
            model.rng = &rng;
            TestPool pool(threads);
            model.pool = threads > 0 ? &pool.pool : nullptr;
            VBEM::evaluateData(model, q.data, false);
            // The negative pass also draws for the data it floors.
            for (size_t i = 0; i < q.store.size(); i += 7) q.store[i].lod = -INFINITY;
            VBEM::evaluateData(model, q.data, true);
            model.pool = nullptr;
            std::vector<double> lods;
            for (const VariantDatum& d : q.store) lods.push_back(d.lod);
            return lods;
        };
        std::vector<double> serial = scores(0);
        EXPECT_EQ(scores(6), serial) << "mode " << c.mode << ", two missing " << c.twoMissing << ", budget "
                                     << c.budget << ", iterations " << c.iterations;
        EXPECT_TRUE(model.modelValid);
        EXPECT_TRUE(std::isfinite(serial[1]));
        EXPECT_LE(serial[7], param.min_accept_lod);  // floored
    }
}

}  // namespace
