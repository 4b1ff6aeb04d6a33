// The components of the recalibration's Gaussian mixture: a multivariate
// normal over the annotation space (mean, covariance, its inverse and log
// normaliser) and its variational-Bayes form with the hyper-parameters and
// the per-part accumulators of the M-step. Matrices are row-major; LAPACK
// gets the storage unchanged (it reads the transpose, and the covariances
// are symmetric).
#pragma once
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/vqsr/javarandom.h"

#include "algo/vqsr/datum.h"
#include "algo/vqsr/datumblock.h"

namespace vqsr {
// std::vector storage: uBLAS's default storage needs allocator members that
// C++20 dropped.
typedef boost::numeric::ublas::matrix<double, boost::numeric::ublas::row_major, std::vector<double>> Matrix;
typedef boost::numeric::ublas::vector<double, std::vector<double>> Vector;

// The storage of a matrix or vector (null when empty).
inline double* raw(Matrix& m) { return m.data().size() ? &m.data()[0] : nullptr; }
inline const double* raw(const Matrix& m) { return m.data().size() ? &m.data()[0] : nullptr; }
inline double* raw(Vector& v) { return v.size() ? &v[0] : nullptr; }
inline const double* raw(const Vector& v) { return v.size() ? &v[0] : nullptr; }
// n doubles of working room: on the stack up to N, else on the heap.
template <size_t N>
class Scratch {
public:
    explicit Scratch(size_t n) {
        if (n > N) large.resize(n);
    }
    double* data() { return large.empty() ? small : large.data(); }

private:
    double small[N];
    std::vector<double> large;
};

Matrix zeroMatrix(int d);
Vector zeroVector(int d);

// LAPACK on a copy: the Cholesky factor's status (dpotrf "L", 0 when it
// succeeded) and, when it did, 2 * sum of log(diag) in the given base
// function; n = 0 gives 0.
int choleskyLogDet(const Matrix& m, double (*logf)(double), double* logDet);
}  // namespace vqsr

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int d);
    virtual ~MultivariateGaussian() {}

    void randomizeMean(JavaUtil::Random& generator);
    void randomizeCovariance(JavaUtil::Random& generator);
    double squaredDistance(const double* values) const;
    void invertSigma();
    double logNormalizer10() const;
    bool regularizeSigma(double eps);

    int32_t numAnnotations;
    vqsr::Vector mu;
    vqsr::Matrix sigma;
    vqsr::Matrix sigmaInverse;
    std::vector<const double*> sigmaRows;
    double probSum = 0.0;

protected:
    void setRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    BayesianMultivariateGaussian(int d, double a, double b, double lambda);

    void prepareScoring();
    void prepareEStep(double sumLambda);
    // log10 of the (variational) density at the datum's values.
    double logDensity10(const Datum& datum) const { return logDensity10(datum.x.data()); }
    double logDensity10(const double* x) const;

    void resetAccumulators(int parts, bool maximumLikelihood);
    void finishMean(int parts, const vqsr::Vector& priorMean, double shrinkage);
    void finishCovariance(int parts, const vqsr::Vector& priorMean, const vqsr::Matrix& priorCovariance,
                          bool maximumLikelihood, double shrinkage, double dirichlet, double priorCounts);
    void dump(FILE* file, const char* prefix) const;

    double hp_a;
    double hp_b;
    double hp_lambda;
    double cachedDenomLog10 = 0.0;
    vqsr::Matrix shrinkageTerm;
    vqsr::Matrix scatterSum;
    double dataWeight = 0.0;
    double priorWeight = 0.0;
    std::vector<double> probSumParts;
    std::vector<vqsr::Vector> muParts;
    std::vector<vqsr::Matrix> sigmaParts;
};

// The M-step's range tasks: part `part` of the responsibility-weighted sums
// over data [begin, end) of components [kBegin, kEnd) (all by default),
// reading the values from `packed` (N x d) when given; only the rows
// [rBegin, rEnd) of the sums (all by default): annotations of the means
// (the weight sum goes with row 0), rows of the scatter matrix's upper
// triangle.
void accumMu_compute(const std::vector<Datum*>& data, const std::vector<vqsr::NumberArray>& responsibilities,
                     const std::vector<BayesianMultivariateGaussian*>& components, int begin, int end, int part,
                     int kBegin = 0, int kEnd = -1, const double* packed = nullptr, int rBegin = 0, int rEnd = -1);
void accumSigma_compute(const std::vector<Datum*>& data, const std::vector<vqsr::NumberArray>& responsibilities,
                        const std::vector<BayesianMultivariateGaussian*>& components, int begin, int end, int part,
                        int kBegin = 0, int kEnd = -1, const double* packed = nullptr, int rBegin = 0,
                        int rEnd = -1);
