/*
 * Fits and evaluates the Gaussian components of a mixture. An M-step runs in a fixed order:
 * resetAccumulators, the accumMu_compute tasks, finishMean, the accumSigma_compute tasks,
 * finishCovariance; each stage reads what the one before left in the component. Tasks write to
 * per-part sums, which the finish methods add in part order, so rounding does not depend on thread
 * timing. Before logDensity10 can be called, prepareEStep or prepareScoring must turn sigma into
 * an inverse, row pointers and a cached constant, and again whenever sigma changes.
 */
#include "algo/vqsr/gaussian.h"

#include <boost/math/special_functions/digamma.hpp>
#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info);
// gfortran passes the length of a character argument as a hidden trailing
// argument.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLength);
}

namespace {
using vqsr::Matrix;
using vqsr::raw;
using vqsr::Vector;

constexpr double kLog10TwoPi = 0.798179868358115;
// Base-10 and natural logarithms of the smallest normal double, used in place of a log determinant
// when the Cholesky factorization fails.
constexpr double kLog10MinNormal = -307.6526555685888;
constexpr double kLnMinNormal = -708.3964185322641;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
constexpr double kMinusHalfLog10E = -0.21714724095162588;

typedef boost::math::policies::policy<boost::math::policies::domain_error<boost::math::policies::throw_on_error>,
                                      boost::math::policies::pole_error<boost::math::policies::throw_on_error>,
                                      boost::math::policies::overflow_error<boost::math::policies::throw_on_error>>
    ThrowingPolicy;

// Throws at the poles 0, -1, -2 and so on, so a bad hyper-parameter stops the run instead of
// spreading NaN.
double digamma(double x) { return boost::math::digamma(x, ThrowingPolicy()); }

// Overwrites its argument with the factor, so callers pass a copy. A positive result i means that
// the leading minor of order i, counted from 1, is not positive definite.
int cholesky(Matrix& copy) {
    int n = int(copy.size1());
    int info = 0;
    if (n > 0) dpotrf_("L", &n, raw(copy), &n, &info, 1);
    return info;
}

void reportCholesky(int info) { fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info); }
}  // namespace

namespace vqsr {
Matrix zeroMatrix(int d) { return Matrix(size_t(d), size_t(d), 0.0); }
Vector zeroVector(int d) { return Vector(size_t(d), 0.0); }

// The determinant is the squared product of the factor's diagonal. For a diagonal covariance of 4
// and 9 the factor has 2 and 3, and log10 gives 2 * (0.301 + 0.477) = 1.556, the log10 of 36. On
// failure logDet is left untouched, so the caller has to supply a value.
int choleskyLogDet(const Matrix& m, double (*logf)(double), double* logDet) {
    Matrix copy = m;
    int info = cholesky(copy);
    if (info != 0) return info;
    double sum = 0.0;
    for (size_t i = 0; i < copy.size1(); i++) sum += logf(copy(i, i));
    *logDet = 2 * sum;
    return 0;
}
}  // namespace vqsr

// The row pointers stay null until setRows runs, so a new component cannot evaluate a density yet.
MultivariateGaussian::MultivariateGaussian(int d)
    : numAnnotations(d),
      mu(vqsr::zeroVector(d)),
      sigma(vqsr::zeroMatrix(d)),
      sigmaInverse(vqsr::zeroMatrix(d)),
      sigmaRows(size_t(d), nullptr) {}

void MultivariateGaussian::randomizeMean(JavaUtil::Random& generator) {
    // A draw in [0, 1) maps to [-4, 4); 0.75 gives 2.
    for (int k = 0; k < numAnnotations; k++) mu[size_t(k)] = 8 * generator.nextDouble() - 4;
}

// Builds a lower triangular t with no zero on its diagonal and sets sigma to t times its
// transpose, which makes sigma symmetric and positive definite. The generator is shared with the
// rest of the model, so the order of the draws (magnitude, then sign, column by column) is part of
// a reproducible result.
void MultivariateGaussian::randomizeCovariance(JavaUtil::Random& generator) {
    size_t d = size_t(numAnnotations);
    Matrix t = vqsr::zeroMatrix(numAnnotations);
    for (size_t i = 0; i < d; i++) {
        for (size_t j = i; j < d; j++) {
            double u = generator.nextDouble();
            bool negative = generator.nextBoolean();
            // Magnitudes start at 0.55 and stay below 1.8, which keeps the diagonal away from
            // zero.
            t(j, i) = (1.25 * u + 0.55) * (negative ? -1 : 1);
            if (j != i) t(i, j) = 0;
        }
    }
    for (size_t i = 0; i < d; i++) {
        for (size_t j = 0; j < d; j++) {
            double s = 0;
            for (size_t k = 0; k < d; k++) s += t(i, k) * t(j, k);
            sigma(i, j) = s;
        }
    }
}

// No square root is taken: assignNearest only compares distances, and the order is the same.
double MultivariateGaussian::squaredDistance(const double* values) const {
    double s = 0;
    for (int i = 0; i < numAnnotations; i++) {
        double diff = mu[size_t(i)] - values[i];
        s += diff * diff;
    }
    return s;
}

// LU factorization followed by inversion in place. LAPACK sees the transpose of the row-major
// storage, but the inverse of a transpose is the transpose of the inverse, so the result is laid
// out correctly.
void MultivariateGaussian::invertSigma() {
    Matrix copy = sigma;
    int n = int(copy.size1());
    if (n > 0) {
        std::vector<int> pivots(size_t(n) + 1);
        std::vector<double> work(size_t(n) * size_t(n));
        int lwork = n * n;
        int info = 0;
        dgetrf_(&n, &n, raw(copy), &n, pivots.data(), &info);
        dgetri_(&n, raw(copy), &n, pivots.data(), work.data(), &lwork, &info);
    }
    sigmaInverse = copy;
}

// Log10 of (2 pi)^(-d/2) * det(sigma)^(-1/2). With d = 2 and an identity covariance this is
// -0.798. If the factorization fails, the substituted determinant adds about 153.8 to the result.
double MultivariateGaussian::logNormalizer10() const {
    double c = 0.5 * (-numAnnotations) * kLog10TwoPi;
    double logDet = 0.0;
    int info = vqsr::choleskyLogDet(sigma, [](double v) { return std::log10(v); }, &logDet);
    if (info != 0) {
        reportCholesky(info);
        logDet = kLog10MinNormal;
    }
    return c - 0.5 * logDet;
}

bool MultivariateGaussian::regularizeSigma(double eps) {
    size_t n = sigma.size1();
    // A component that received no weight in the maximum-likelihood pass arrives with NaN in mu
    // and sigma from 0/0, so both are replaced. The tiny positive weight keeps its log10 finite in
    // updateMixtureWeights.
    if (probSum <= 1e-20) {
        probSum = 1e-20;
        mu = vqsr::zeroVector(int(n));
        sigma = vqsr::zeroMatrix(int(n));
        for (size_t i = 0; i < n; i++) sigma(i, i) = eps;
    }
    for (size_t attempt = 0; attempt < n; attempt++) {
        Matrix copy = sigma;
        int info = cholesky(copy);
        if (info == 0) return true;
        if (info < 0) return false;
        // Only the diagonal entry where the factorization stopped is raised; info = 3 raises
        // sigma(2, 2). The next attempt factors a fresh copy.
        sigma(size_t(info - 1), size_t(info - 1)) += eps;
    }
    return false;
}

// The pointers refer to this object's own sigmaInverse storage, so they must be set again after
// the inverse is assigned or the object is copied.
void MultivariateGaussian::setRows() {
    for (size_t i = 0; i < sigmaRows.size(); i++) sigmaRows[i] = raw(sigmaInverse) + i * sigmaInverse.size2();
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int d, double a, double b, double lambda)
    : MultivariateGaussian(d),
      hp_a(a),
      hp_b(b),
      hp_lambda(lambda),
      shrinkageTerm(vqsr::zeroMatrix(d)),
      scatterSum(vqsr::zeroMatrix(d)) {}

// For the plain normal density: expects the sigma that the maximum-likelihood pass has divided by
// probSum.
void BayesianMultivariateGaussian::prepareScoring() {
    invertSigma();
    setRows();
    cachedDenomLog10 = logNormalizer10();
}

// Here sigma is the undivided scale matrix from finishCovariance, so hp_a times its inverse is the
// expected precision. sumLambda must be the sum of hp_lambda over all components of the mixture.
void BayesianMultivariateGaussian::prepareEStep(double sumLambda) {
    invertSigma();
    sigmaInverse *= hp_a;
    setRows();
    int d = numAnnotations;
    double digammaSum = 0;
    // hp_a should exceed d - 1: with hp_a = 3 and d = 4, j = 3 asks for digamma(0), which throws.
    for (int j = 0; j < d; j++) digammaSum += digamma((hp_a - j) * 0.5);
    double lnDet = 0.0;
    int info = vqsr::choleskyLogDet(sigma, [](double v) { return std::log(v); }, &lnDet);
    if (info != 0) {
        reportCholesky(info);
        lnDet = kLnMinNormal;
    }
    // The expected log weight, half the expected log determinant of the precision and the -d / (2
    // hp_b) term, converted from natural to base-10 logarithms. The 2 pi term is left out: it is
    // equal for all components and cancels when EStep_compute normalizes.
    cachedDenomLog10 =
        ((digamma(hp_lambda) - digamma(sumLambda)) + 0.5 * (d * kLn2 + (digammaSum - lnDet)) + (-d) / (2 * hp_b)) /
        kLn10;
}

double BayesianMultivariateGaussian::logDensity10(const double* x) const {
    size_t d = size_t(numAnnotations);
    vqsr::Scratch<32> room(d);
    double* r = room.data();
    const double* m = raw(mu);
    for (size_t i = 0; i < d; i++) r[i] = x[i] - m[i];
    double q = 0;
    // Accumulates the quadratic form r' * sigmaInverse * r one row at a time.
    for (size_t i = 0; i < d; i++) {
        const double* row = sigmaRows[i];
        double t = 0;
        for (size_t j = 0; j < d; j++) t += row[j] * r[j];
        q += t * r[i];
    }
    // The inverse of a nearly singular covariance (a component fitted to a
    // handful of data) can lose its positive definiteness to rounding, and
    // the form then comes out negative, up to -inf: the density would
    // exceed the component's peak without bound. No point is nearer than
    // the mean.
    if (q < 0) q = 0;
    // The factor turns exp(-q / 2) into log10; q = 2 contributes -0.434. A NaN in x passes the
    // test above and reaches the caller as NaN.
    return q * kMinusHalfLog10E + cachedDenomLog10;
}

void BayesianMultivariateGaussian::resetAccumulators(int parts, bool maximumLikelihood) {
    int d = numAnnotations;
    // The small start keeps finishMean from dividing 0 by 0 for a component without data. The
    // maximum-likelihood pass starts at exactly 0 and leaves such a component to regularizeSigma.
    probSum = maximumLikelihood ? 0.0 : 1e-10;
    mu = vqsr::zeroVector(d);
    sigma = vqsr::zeroMatrix(d);
    shrinkageTerm = vqsr::zeroMatrix(d);
    scatterSum = vqsr::zeroMatrix(d);
    probSumParts.assign(size_t(parts), 0.0);
    muParts.assign(size_t(parts), vqsr::zeroVector(d));
    sigmaParts.assign(size_t(parts), vqsr::zeroMatrix(d));
}

// Leaves mu as the pure data mean, because accumSigma_compute centres the data on it; the prior
// mean is blended in later. With probSum = 30 and shrinkage = 10, dataWeight is 0.75, priorWeight
// 0.25 and k 7.5.
void BayesianMultivariateGaussian::finishMean(int parts, const Vector& priorMean, double shrinkage) {
    for (int p = 0; p < parts; p++) {
        probSum += probSumParts[size_t(p)];
        mu += muParts[size_t(p)];
    }
    mu /= probSum;
    dataWeight = probSum / (shrinkage + probSum);
    priorWeight = 1 - dataWeight;
    double k = dataWeight * shrinkage;
    size_t d = size_t(numAnnotations);
    for (size_t i = 0; i < d; i++) {
        double di = mu[i] - priorMean[i];
        for (size_t j = 0; j < d; j++) shrinkageTerm(i, j) = (k * di) * (mu[j] - priorMean[j]);
    }
}

void BayesianMultivariateGaussian::finishCovariance(int parts, const Vector& priorMean, const Matrix& priorCovariance,
                                                    bool maximumLikelihood, double shrinkage, double dirichlet,
                                                    double priorCounts) {
    for (int p = 0; p < parts; p++) scatterSum += sigmaParts[size_t(p)];
    size_t d = size_t(numAnnotations);
    // The tasks fill only the upper triangle; mirror it before sigma is used as a full matrix.
    for (size_t i = 0; i < d; i++)
        for (size_t j = 0; j < i; j++) scatterSum(i, j) = scatterSum(j, i);
    sigma += scatterSum;
    sigma += priorCovariance;
    sigma += shrinkageTerm;
    // Must wait until the scatter is summed around the unblended mean. With shrinkage 0 the data
    // weight is 1 and mu keeps its value.
    for (size_t i = 0; i < d; i++) mu[i] = priorWeight * priorMean[i] + dataWeight * mu[i];
    // This pass wants a true covariance, and leaves the hyper-parameters as the last variational
    // step set them.
    if (maximumLikelihood) {
        sigma /= probSum;
        return;
    }
    hp_a = priorCounts + probSum;
    hp_b = shrinkage + probSum;
    hp_lambda = probSum + dirichlet;
}

void BayesianMultivariateGaussian::dump(FILE* file, const char* prefix) const {
    int n = numAnnotations;
    double det = 1.0;
    if (n > 0) {
        Matrix copy = sigma;
        std::vector<int> pivots(size_t(n) + 1);
        int info = 0;
        dgetrf_(&n, &n, raw(copy), &n, pivots.data(), &info);
        // Pivots count from 1, and each one that differs from its own row marks a swap that flips
        // the sign; pivots 2, 2 give one flip.
        for (int i = 0; i < n; i++) det *= (pivots[size_t(i)] == i + 1 ? 1.0 : -1.0) * copy(size_t(i), size_t(i));
    }
    fprintf(file, "%shp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n", prefix,
            hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
    // Room for the longest %5.6f output: a double near 1.8e308 prints 309 digits before the point.
    char number[400];
    std::string line = std::string(prefix) + "mu = [ ";
    for (int i = 0; i < n; i++) {
        snprintf(number, sizeof number, "%5.6f\t", mu[size_t(i)]);
        line += number;
    }
    // Turns the last tab into a space; with no annotations it rewrites the space after the
    // bracket.
    line.back() = ' ';
    line += ']';
    fprintf(file, "%s\n", line.c_str());
    for (int i = 0; i < n; i++) {
        line = i == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
        for (int j = 0; j < n; j++) {
            snprintf(number, sizeof number, "%5.6f\t", sigma(size_t(i), size_t(j)));
            line += number;
        }
        line.pop_back();
        fprintf(file, "%s\n", line.c_str());
    }
}

void accumMu_compute(const std::vector<Datum*>& data, const std::vector<vqsr::NumberArray>& responsibilities,
                     const std::vector<BayesianMultivariateGaussian*>& components, int begin, int end, int part,
                     int kBegin, int kEnd, const double* packed, int rBegin, int rEnd) {
    // Sums kept in the task's own memory: parts of neighbouring tasks lie
    // side by side, and writing them per datum would share cache lines.
    if (kEnd < 0) kEnd = int(components.size());
    size_t k0 = size_t(kBegin), K = size_t(kEnd - kBegin);
    size_t d = K ? size_t(components[k0]->numAnnotations) : 0;
    size_t a0 = size_t(rBegin), w = (rEnd < 0 ? d : size_t(rEnd)) - a0;
    // Only the slice that starts at row 0 adds the weights; otherwise rows cut in three would
    // count probSum three times.
    bool weights = rBegin == 0;
    // One block holds K weight sums followed by K rows of w mean sums; 8 components with 10
    // annotations need 88 doubles and stay on the stack.
    vqsr::Scratch<16 * 17> room(K * (w + 1));
    double* sums = room.data();
    std::fill(sums, sums + K * (w + 1), 0.0);
    double* mus = sums + K;
    for (int i = begin; i < end; i++) {
        // The packed rows are indexed by the datum's position in the whole data set, not relative
        // to begin.
        const double* x = (packed ? packed + size_t(i) * d : data[size_t(i)]->x.data()) + a0;
        for (size_t j = 0; j < K; j++) {
            double r = responsibilities[k0 + j][size_t(i)];
            if (weights) sums[j] += r;
            double* m = mus + j * w;
            for (size_t a = 0; a < w; a++) m[a] += r * x[a];
        }
    }
    // Tasks of the same part may run at once, but they differ in components or rows, so these
    // additions touch separate elements.
    for (size_t j = 0; j < K; j++) {
        if (weights) components[k0 + j]->probSumParts[size_t(part)] += sums[j];
        double* m = raw(components[k0 + j]->muParts[size_t(part)]) + a0;
        for (size_t a = 0; a < w; a++) m[a] += mus[j * w + a];
    }
}

void accumSigma_compute(const std::vector<Datum*>& data, const std::vector<vqsr::NumberArray>& responsibilities,
                        const std::vector<BayesianMultivariateGaussian*>& components, int begin, int end, int part,
                        int kBegin, int kEnd, const double* packed, int rBegin, int rEnd) {
    if (kEnd < 0) kEnd = int(components.size());
    size_t k0 = size_t(kBegin), K = size_t(kEnd - kBegin);
    if (K == 0) return;
    size_t d = size_t(components[k0]->numAnnotations);
    size_t a0 = size_t(rBegin), a1 = rEnd < 0 ? d : size_t(rEnd);
    // The task's sums, one d x d upper triangle per component (rows a0 to
    // a1 used), and the components' means side by side.
    std::vector<double> sums(K * d * d, 0.0), means(K * d), r(d);
    // Reads the means that finishMean has completed; they must not change while these tasks run.
    for (size_t j = 0; j < K; j++) std::copy_n(raw(components[k0 + j]->mu), d, means.data() + j * d);
    for (int i = begin; i < end; i++) {
        const double* x = packed ? packed + size_t(i) * d : data[size_t(i)]->x.data();
        for (size_t j = 0; j < K; j++) {
            double w = responsibilities[k0 + j][size_t(i)];
            const double* m = means.data() + j * d;
            // Row a needs the columns from a to the end, so the differences run to d even when the
            // slice stops at a1.
            for (size_t a = a0; a < d; a++) r[a] = x[a] - m[a];
            double* s = sums.data() + j * d * d;
            for (size_t a = a0; a < a1; a++) {
                double h = r[a] * w;
                double* row = s + a * d;
                for (size_t b = a; b < d; b++) row[b] += r[b] * h;
            }
        }
    }
    for (size_t j = 0; j < K; j++) {
        double* out = raw(components[k0 + j]->sigmaParts[size_t(part)]);
        const double* s = sums.data() + j * d * d;
        // Copies rather than adds, so one call must cover all data of the part for a given
        // component and row; a second call would replace the first one's sums.
        for (size_t a = a0; a < a1; a++) std::copy(s + a * d + a, s + a * d + d, out + a * d + a);
    }
}
