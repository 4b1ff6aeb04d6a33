// The Gaussian mixture model of the recalibration, its variational-Bayes EM
// training and its scoring. Every data-parallel step cuts the data into
// parts of `partsize` and runs one pool task per part; results are summed
// in part order, so a trained model depends on the part size but not on the
// number of threads.
#pragma once
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <vector>

#include "algo/vqsr/gaussian.h"
#include "algo/vqsr/varcal.h"

class thread_coop;

class GaussianMixtureModel {
public:
    GaussianMixtureModel(int K, int d, const VarCal::Param& param, JavaUtil::Random* generator);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    double updateMixtureWeights();
    void dump(FILE* file) const;

    // Part tasks of the k-means start.
    void assignNearest(std::vector<Datum*>& data, int begin, int end);
    void clusterSums(const std::vector<Datum*>& data, int begin, int end, std::vector<double>& sums,
                     std::vector<int64_t>& counts);
    void EStep_compute(const std::vector<Datum*>& data, int begin, int end);

    // Scoring.
    void scoreRange(std::vector<Datum*>& data, int begin, int end, bool negative, JavaUtil::Random* generator);
    double scoreDatum(Datum& datum, JavaUtil::Random* generator) const;
    double scoreDatumMarginal(Datum& datum, JavaUtil::Random* generator) const;
    double marginalLog10(const Datum& datum, int j) const;

    // Runs fn(part, begin, end) for every part of n data: as pool tasks
    // when there is a pool, else in part order on this thread.
    void forParts(size_t n, const std::function<void(int, int, int)>& fn) const;
    int partCount(size_t n) const;

    int32_t numGaussians;
    VarCal::Param param;
    vqsr::Vector priorMean;
    vqsr::Matrix priorCovariance;
    std::vector<BayesianMultivariateGaussian*> gaussians;
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibilities;
    bool precomputedForScoring = false;
    std::atomic<bool> modelValid{true};
    JavaUtil::Random* rng;
    thread_coop* pool = nullptr;

private:
    // log10 of sum over components of 10^(log density + weight) at x.
    double mixtureLog10(const double* x) const;
};

// Waits for every future in order, running queued pool work meanwhile;
// rethrows the first task failure once all have finished.
void waitTasks(thread_coop* pool, std::vector<std::future<void>>& futures);

namespace VBEM {
void run(GaussianMixtureModel& model, std::vector<Datum*>& data);
void initRandomModel(GaussianMixtureModel& model, std::vector<Datum*>& data, int kmeansIterations);
void EStep(GaussianMixtureModel& model, std::vector<Datum*>& data);
void MStep(GaussianMixtureModel& model, std::vector<Datum*>& data);
void evaluateModelParam(GaussianMixtureModel& model, std::vector<Datum*>& data);
void evaluateData(GaussianMixtureModel& model, std::vector<Datum*>& data, bool negative);
}  // namespace VBEM

// The seed of scoring part k from the draw g: the hash-combine of g with
// the part number in 32-bit arithmetic, sign-extended.
int64_t partSeed(int32_t g, int k);

void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad);
