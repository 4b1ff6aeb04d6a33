// The mixture components against a textbook variational-Bayes model run
// with numpy/scipy (vb_reference.py), and the edge cases of the component
// operations.
#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <cstdio>

#include "algo/vqsr/gaussian.h"
#include "algo/vqsr/gmm.h"
#include "vqsrtestutil.h"

namespace {

// The script runs once, on the first call, through the static local; later calls share the same
// map, so the references that ref returns stay valid for the whole process.
const std::map<std::string, std::vector<double>>& oracle() {
    static auto values = runPythonOracle("vb_reference.py");
    return values;
}

// An unknown name throws and fails the test with that name, so no comparison runs on absent
// reference values.
const std::vector<double>& ref(const char* name) {
    auto it = oracle().find(name);
    if (it == oracle().end()) throw std::runtime_error(std::string("oracle lacks ") + name);
    return it->second;
}

// Reads v in row order, so v must hold at least size1 * size2 numbers: in a 2 x 2 matrix, m(1, 0)
// takes v[2].
void setMatrix(vqsr::Matrix& m, const double* v) {
    for (size_t i = 0; i < m.size1(); i++)
        for (size_t j = 0; j < m.size2(); j++) m(i, j) = v[i * m.size2() + j];
}

std::string dumpText(const BayesianMultivariateGaussian& g, const char* prefix) {
    return captureFile([&](FILE* f) { g.dump(f, prefix); });
}

TEST(Gaussian, LinearAlgebraMatchesNumpy) {
    BayesianMultivariateGaussian g(3, 20, 1, 0.001);
    setMatrix(g.sigma, ref("spd").data());
    g.invertSigma();
    const std::vector<double>& inv = ref("inverse");
    for (size_t k = 0; k < 9; k++) EXPECT_TRUE(closeRel(g.sigmaInverse.data()[k], inv[k], 1e-12)) << k;
    // The expected value is -d/2 * log10(2 pi) - 1/2 * log10(det). With d = 3 the first factor is
    // 1.5, and 0.798179868358115 is log10(2 pi).
    EXPECT_TRUE(closeRel(g.logNormalizer10(), -1.5 * 0.798179868358115 - 0.5 * ref("logdet10")[0], 1e-12));
    double lnDet = 0;
    // The caller picks the logarithm, here the natural one. A nonzero return means the
    // factorisation failed, so the test stops before it compares lnDet.
    ASSERT_EQ(vqsr::choleskyLogDet(g.sigma, [](double v) { return std::log(v); }, &lnDet), 0);
    EXPECT_TRUE(closeRel(lnDet, ref("lndet_cholesky")[0], 1e-12));
    const std::vector<double>& xs = ref("digamma_x");
    for (size_t k = 0; k < xs.size(); k++)
        EXPECT_TRUE(closeRel(boost::math::digamma(xs[k]), ref("digamma")[k], 1e-12)) << xs[k];
}

TEST(Gaussian, OneVariationalStepMatchesTextbook) {
    VarCal::Param param;
    param.partsize = 7;  // several parts, summed in order
    JavaUtil::Random rng(1);
    GaussianMixtureModel model(2, 2, param, &rng);
    const std::vector<double>& points = ref("points");
    size_t n = points.size() / 2;
    // Sized once and never grown afterwards, because data keeps pointers to its elements.
    std::vector<VariantDatum> store(n);
    std::vector<Datum*> data;
    for (size_t i = 0; i < n; i++) {
        store[i].x = {points[2 * i], points[2 * i + 1]};
        data.push_back(&store[i]);
    }
    // Replaces the starting state with the reference's own, so both sides take the step from the
    // same numbers. The arrays are flat, with strides of 2 for means, 4 for covariances and 3 for
    // hyperparameters: component 1 has its covariance at offset 4.
    for (size_t k = 0; k < 2; k++) {
        BayesianMultivariateGaussian& g = *model.gaussians[k];
        g.mu[0] = ref("start_mu")[2 * k];
        g.mu[1] = ref("start_mu")[2 * k + 1];
        setMatrix(g.sigma, ref("start_sigma").data() + 4 * k);
        g.hp_a = ref("start_hp")[3 * k];
        g.hp_b = ref("start_hp")[3 * k + 1];
        g.hp_lambda = ref("start_hp")[3 * k + 2];
    }
    // The E step has to come first, since the M step weights the data by these responsibilities.
    VBEM::EStep(model, data);
    const std::vector<double>& resp = ref("resp");
    // The reference stores all n values of component 0, then those of component 1, hence k * n +
    // i.
    for (size_t k = 0; k < 2; k++)
        for (size_t i = 0; i < n; i++)
            ASSERT_TRUE(closeRel(model.responsibilities[k][i], resp[k * n + i], 1e-9))
                << k << " " << i << " " << model.responsibilities[k][i] << " vs " << resp[k * n + i];
    VBEM::MStep(model, data);
    for (size_t k = 0; k < 2; k++) {
        const BayesianMultivariateGaussian& g = *model.gaussians[k];
        for (size_t a = 0; a < 2; a++) EXPECT_TRUE(closeRel(g.mu[a], ref("mstep_mu")[2 * k + a], 1e-9)) << k;
        for (size_t a = 0; a < 4; a++)
            EXPECT_TRUE(closeRel(g.sigma.data()[a], ref("mstep_sigma")[4 * k + a], 1e-9)) << k << " " << a;
        EXPECT_TRUE(closeRel(g.hp_a, ref("mstep_hp")[3 * k], 1e-9));
        EXPECT_TRUE(closeRel(g.hp_b, ref("mstep_hp")[3 * k + 1], 1e-9));
        EXPECT_TRUE(closeRel(g.hp_lambda, ref("mstep_hp")[3 * k + 2], 1e-9));
    }
}

TEST(Gaussian, EdgeCases) {
    // No annotation at all.
    BayesianMultivariateGaussian empty(0, 20, 1, 0.001);
    // With d = 0 the 2 pi term vanishes and the empty determinant is 1, whose log is 0.
    EXPECT_EQ(empty.logNormalizer10(), 0.0);
    empty.prepareScoring();
    VariantDatum none;
    EXPECT_EQ(empty.logDensity10(none), empty.cachedDenomLog10);
    EXPECT_EQ(dumpText(empty, ""),
              "hp_a = 20.000000, hp_b = 1.000000, hp_lambda = 0.001000, probSum = 0.000000, cachedDenomLog10 = "
              "0.000000, det = 1.000000\nmu = [ ]\n");

    // A zero diagonal: the failed factorisation's floor.
    BayesianMultivariateGaussian flat(2, 20, 1, 0.001);
    // For d = 2 the first term is -log10(2 pi). The second is half of 307.6526555685888, the
    // negated log10 of the smallest normal double, which stands in for the determinant.
    EXPECT_NEAR(flat.logNormalizer10(), -0.798179868358115 + 153.8263277842944, 1e-12);

    // Regularisation of an empty component and of a singular covariance.
    flat.probSum = 0;
    // A nonzero mean, so that the check for 0 below shows a real reset.
    flat.mu[0] = 3;
    EXPECT_TRUE(flat.regularizeSigma(1e-4));
    EXPECT_EQ(flat.probSum, 1e-20);
    EXPECT_EQ(flat.mu[0], 0.0);
    EXPECT_EQ(flat.sigma(0, 0), 1e-4);
    EXPECT_EQ(flat.sigma(0, 1), 0.0);
    BayesianMultivariateGaussian singular(2, 20, 1, 0.001);
    singular.probSum = 1;
    double ones[] = {1, 1, 1, 1};
    setMatrix(singular.sigma, ones);
    EXPECT_TRUE(singular.regularizeSigma(1e-4));
    // The first pivot is 1 and passes; the second is 1 - 1 * 1 = 0, so only that diagonal entry
    // gains 1e-4. The determinant becomes 1.0001 - 1 = 1e-4.
    EXPECT_EQ(singular.sigma(1, 1), 1.0001);
    EXPECT_EQ(singular.sigma(0, 0), 1.0);

    // Random covariances are symmetric positive definite.
    JavaUtil::Random rng(11);
    for (int t = 0; t < 50; t++) {
        BayesianMultivariateGaussian g(5, 20, 1, 0.001);
        g.randomizeCovariance(rng);
        double det;
        // A return of 0 shows positive definiteness; symmetry is compared separately, and exactly,
        // below.
        EXPECT_EQ(vqsr::choleskyLogDet(g.sigma, [](double v) { return std::log(v); }, &det), 0);
        for (size_t i = 0; i < 5; i++)
            for (size_t j = 0; j < 5; j++) EXPECT_EQ(g.sigma(i, j), g.sigma(j, i));
    }

    // The dump's mean line.
    BayesianMultivariateGaussian two(2, 20, 1, 0.001);
    two.mu[0] = 1;
    two.mu[1] = -0.5;
    std::string text = dumpText(two, "    ");
    EXPECT_NE(text.find("\n    mu = [ 1.000000\t-0.500000 ]\n"), std::string::npos) << text;

    // A shrinkage of 0 in the maximum-likelihood pass keeps the data mean.
    two.resetAccumulators(1, true);
    // Stands in for the sums of a single part: weight 4 and weighted total 8 give the mean 8 / 4 =
    // 2, replacing the 1 set earlier.
    two.probSumParts[0] = 4;
    two.muParts[0][0] = 8;
    two.finishMean(1, vqsr::zeroVector(2), 0.0);
    EXPECT_EQ(two.dataWeight, 1.0);
    EXPECT_EQ(two.mu[0], 2.0);
    EXPECT_EQ(two.shrinkageTerm(0, 0), 0.0);
}

}  // namespace
