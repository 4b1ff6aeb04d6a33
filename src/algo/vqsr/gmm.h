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
    // Sums and counts of the data's components into sums[k * d + a] and
    // counts[k] (sized to K here).
    void clusterSums(const std::vector<Datum*>& data, int begin, int end, std::vector<double>& sums,
                     std::vector<int64_t>& counts);
    void EStep_compute(const std::vector<Datum*>& data, int begin, int end);

    // Scoring.
    void scoreRange(std::vector<Datum*>& data, int begin, int end, bool negative, JavaUtil::Random* generator);
    // scoreRange over all data; or over the data that draw no random
    // numbers, marking in marks[i] those that do (missing values, or an
    // infinite lod in the negative pass); or over the marked ones.
    enum ScoreWhich { ScoreAll, ScoreDrawing, ScoreNonDrawing };
    void scoreSome(std::vector<Datum*>& data, int begin, int end, bool negative, JavaUtil::Random* generator,
                   std::vector<uint8_t>* marks, ScoreWhich which);
    static bool draws(const Datum& datum, bool negative);
    // How many numbers scoring the datum draws: the Gaussians of its
    // missing values, then one double for a floored lod.
    size_t drawCount(const Datum& datum, bool negative) const;
    // The marked data, each part's numbers drawn first by its own generator
    // in data order, then scored in pieces sized for the pool.
    void scoreDrawn(std::vector<Datum*>& data, bool negative, std::vector<JavaUtil::Random>& generators,
                    const std::vector<uint8_t>& marks);
    double scoreDatum(Datum& datum, JavaUtil::Random* generator) const;
    double scoreDatumMarginal(Datum& datum, JavaUtil::Random* generator) const;
    double marginalLog10(const Datum& datum, int j) const;

    // Runs fn(part, begin, end) for every part of n data: as pool tasks
    // when there is a pool, else in part order on this thread.
    void forParts(size_t n, const std::function<void(int, int, int)>& fn) const;
    // One task of a sum over parts: data [begin, end) of part `part`,
    // components [kBegin, kEnd) and rows [rBegin, rEnd) of their sums.
    struct Slice {
        int part, begin, end, kBegin, kEnd, rBegin, rEnd;
    };
    // Runs fn for every part, group of components and group of the rows
    // 0 .. rows - 1 of their sums (`triangle`: row r holds rows - r sums,
    // else one). Every sum over one part is still made by one task in data
    // order, so the results do not depend on the cut, which only gives
    // every thread a task when parts and components are fewer than threads.
    void forSlices(size_t n, int rows, bool triangle, const std::function<void(const Slice&)>& fn) const;
    // Runs fn(begin, end) over pieces of [0, n) sized for the pool, none
    // below `smallest` entries, for steps whose data are independent of
    // each other (no sums), where the cut cannot change a result.
    void forChunks(size_t n, const std::function<void(int, int)>& fn, size_t smallest = 1024) const;
    int partCount(size_t n) const;
    // Threads that run tasks: the pool's plus the waiting caller.
    int workerCount() const;

    int32_t numGaussians;
    VarCal::Param param;
    vqsr::Vector priorMean;
    vqsr::Matrix priorCovariance;
    std::vector<BayesianMultivariateGaussian*> gaussians;
    std::vector<double> mixtureWeightLog10;
    // Written whole by each E-step (see vqsr::NumberArray).
    std::vector<vqsr::NumberArray> responsibilities;
    bool precomputedForScoring = false;
    std::atomic<bool> modelValid{true};
    JavaUtil::Random* rng;
    thread_coop* pool = nullptr;
    // Numbers drawn ahead for scoring at most per round, over all parts.
    size_t drawBudget = size_t(1) << 22;
    // A number drawn ahead: final when s is 0, else the v1 or v2 of a
    // polar point whose factor is still to be applied.
    struct DrawnNumber {
        double v, s;
    };
    // Scoring's working arrays, kept from call to call: the plot scores a
    // small grid many times, and fresh memory is dear to touch.
    struct ScoringRoom {
        std::vector<uint8_t> marks;
        std::vector<std::vector<DrawnNumber>> numbers;
        std::vector<std::vector<std::pair<Datum*, size_t>>> taken;
        std::vector<std::pair<Datum*, const DrawnNumber*>> work;
    } scoringRoom;
    // The values x of the data of the last E-step, N x d side by side, so
    // that the M-steps read them as one stream rather than datum by datum;
    // for the list at `packedFor`, until the end of VBEM::run.
    vqsr::NumberArray packedX;
    const std::vector<Datum*>* packedFor = nullptr;

private:
    // Runs fn(0) .. fn(count - 1) as pool tasks (in order on this thread
    // without a pool) and waits for all of them.
    void runTasks(int count, const std::function<void(int)>& fn) const;
    // log10 of sum over components of 10^(log density + weight) at x.
    double mixtureLog10(const double* x) const;
    // Scoring of one datum, drawing from a generator or from numbers drawn
    // before; false when the score is NaN.
    template <class Generator>
    bool scoreOne(Datum& datum, bool negative, Generator& generator);
    // The marginal over the missing annotations. With logOnUnderflow, a
    // sum whose every sample underflows is taken in log space instead of
    // giving -inf.
    template <class Generator>
    double marginalWith(Datum& datum, Generator& generator, bool logOnUnderflow = false) const;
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

// The single-annotation densities of a model's components, prepared once
// for the culprit search: mean, standard deviation and log10 of its normal
// constant per component and annotation, and the weights.
struct MarginalTable {
    explicit MarginalTable(const GaussianMixtureModel& model);
    // marginalLog10 of the model for annotation j of the datum.
    double log10(const Datum& datum, size_t j) const;
    size_t K, d;
    std::vector<double> mu, sd, norm, weight;
};

void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad);
