#include "algo/vqsr/gmm.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "driver/phasetimer.h"
#include "driver/thread_coop.h"

namespace {
constexpr double kHalfLog10E = 0.21714724095162588;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// The largest value, scanning in order and replacing on a strictly larger one.
double largest(const double* a, size_t n) {
    double m = a[0];
    for (size_t k = 1; k < n; k++)
        if (a[k] > m) m = a[k];
    return m;
}

double logSumExp10(const double* a, size_t n) {
    if (n == 0) return -INFINITY;
    double m = largest(a, n);
    double s = 0;
    for (size_t k = 0; k < n; k++) s += std::pow(10.0, a[k] - m);
    return std::log10(s) + m;
}

bool isMissing(const Datum& d, size_t j) { return d.missing.empty() ? std::isnan(d.x[j]) : bool(d.missing[j]); }

bool hasMissing(const Datum& d) {
    for (size_t j = 0; j < d.x.size(); j++)
        if (isMissing(d, j)) return true;
    return false;
}

// The negative pass floors a score the good model left infinite, with one
// uniform draw (either sign: no density at all, or an unbounded one on a
// collapsed component).
bool floored(const Datum& d, bool negative) { return negative && std::isinf(d.lod); }

// The M-step sequence over all components with the given prior terms.
void mStepSequence(GaussianMixtureModel& model, std::vector<Datum*>& data, const vqsr::Vector& priorMean,
                   const vqsr::Matrix& priorCovariance, bool ml, double shrinkage, double dirichlet,
                   double priorCounts) {
    int parts = model.partCount(data.size());
    const double* packed = model.packedFor == &data && model.packedX.size() == data.size() * model.priorMean.size()
                               ? model.packedX.data()
                               : nullptr;
    for (BayesianMultivariateGaussian* g : model.gaussians) g->resetAccumulators(parts, ml);
    int d = int(model.priorMean.size());
    model.forSlices(data.size(), d, false, [&](const GaussianMixtureModel::Slice& s) {
        PHASE_TIMER_SCOPE(timer, "accumMu_compute");
        accumMu_compute(data, model.responsibilities, model.gaussians, s.begin, s.end, s.part, s.kBegin, s.kEnd,
                        packed, s.rBegin, s.rEnd);
    });
    for (BayesianMultivariateGaussian* g : model.gaussians) g->finishMean(parts, priorMean, shrinkage);
    model.forSlices(data.size(), d, true, [&](const GaussianMixtureModel::Slice& s) {
        PHASE_TIMER_SCOPE(timer, "accumSigma_compute");
        accumSigma_compute(data, model.responsibilities, model.gaussians, s.begin, s.end, s.part, s.kBegin, s.kEnd,
                           packed, s.rBegin, s.rEnd);
    });
    for (BayesianMultivariateGaussian* g : model.gaussians)
        g->finishCovariance(parts, priorMean, priorCovariance, ml, shrinkage, dirichlet, priorCounts);
}
}  // namespace

int64_t partSeed(int32_t g, int k) {
    uint32_t base = uint32_t(g >> 2) + (uint32_t(g) << 6) + 0x9e3779b9u;
    return int64_t(int32_t((base + uint32_t(k)) ^ uint32_t(g)));
}

void waitTasks(thread_coop* pool, std::vector<std::future<void>>& futures) {
    // Every task is waited for before a failure leaves: the tasks refer to
    // the caller's data.
    std::exception_ptr failure;
    for (std::future<void>& f : futures) {
        try {
            if (pool) pool->wait(f);
            else f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

GaussianMixtureModel::GaussianMixtureModel(int K, int d, const VarCal::Param& p, JavaUtil::Random* generator)
    : numGaussians(K),
      param(p),
      priorMean(vqsr::zeroVector(d)),
      priorCovariance(vqsr::zeroMatrix(d)),
      rng(generator) {
    for (int i = 0; i < d; i++) priorCovariance(size_t(i), size_t(i)) = 1.0 / 200;
    for (int k = 0; k < K; k++)
        gaussians.push_back(new BayesianMultivariateGaussian(d, param.prior_counts, param.shrinkage, param.dirichlet));
    mixtureWeightLog10.assign(size_t(K), std::log10(1.0 / K));
    responsibilities.assign(size_t(K), {});
}

GaussianMixtureModel::~GaussianMixtureModel() {
    for (BayesianMultivariateGaussian* g : gaussians) delete g;
}

int GaussianMixtureModel::partCount(size_t n) const {
    size_t P = size_t(param.partsize);
    return n == 0 ? 1 : int((n - 1) / P + 1);
}

int GaussianMixtureModel::workerCount() const { return pool ? int(pool->threadCount()) + 1 : 1; }

void GaussianMixtureModel::runTasks(int count, const std::function<void(int)>& fn) const {
    if (!pool) {
        for (int t = 0; t < count; t++) fn(t);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(size_t(count));
    for (int t = 0; t < count; t++) futures.push_back(pool->submit([&fn, t] { fn(t); }));
    waitTasks(pool, futures);
}

void GaussianMixtureModel::forParts(size_t n, const std::function<void(int, int, int)>& fn) const {
    size_t P = size_t(param.partsize);
    runTasks(partCount(n), [&](int p) {
        fn(p, int(std::min(n, size_t(p) * P)), int(std::min(n, size_t(p + 1) * P)));
    });
}

void GaussianMixtureModel::forSlices(size_t n, int rows, bool triangle,
                                     const std::function<void(const Slice&)>& fn) const {
    int parts = partCount(n);
    int K = int(gaussians.size());
    // About eight tasks per thread, as for the steps without sums, so that
    // a thread the machine holds back does not hold the step back.
    int target = pool ? 8 * workerCount() : 1;
    int groups = std::clamp((target + parts - 1) / parts, 1, std::max(K, 1));
    int per = K ? (K + groups - 1) / groups : 0;
    groups = per ? (K + per - 1) / per : 1;
    // Rows are cut only when parts and components give fewer tasks than
    // there are threads: each cut reads the part's data once more, which
    // costs more than a few tasks per thread finishing unevenly (4 parts x
    // 8 components on 9 threads: the M steps took 1.6 times as long with
    // rows cut in three). Cuts hold about equal numbers of sums.
    int workers = pool ? workerCount() : 1;
    int rowGroups = parts * groups < workers
                        ? std::clamp((workers + parts * groups - 1) / (parts * groups), 1, std::max(rows, 1))
                        : 1;
    int64_t total = triangle ? int64_t(rows) * (rows + 1) / 2 : rows, done = 0;
    std::vector<int> cuts{0};
    for (int r = 0; r + 1 < rows; r++) {
        done += triangle ? rows - r : 1;
        if (done * rowGroups >= total * int64_t(cuts.size())) cuts.push_back(r + 1);
    }
    cuts.push_back(std::max(rows, 0));
    int slices = int(cuts.size()) - 1;
    size_t P = size_t(param.partsize);
    runTasks(parts * groups * slices, [&](int t) {
        int p = t / (groups * slices), g = t / slices % groups, r = t % slices;
        fn(Slice{p, int(std::min(n, size_t(p) * P)), int(std::min(n, size_t(p + 1) * P)), g * per,
                 std::min(K, (g + 1) * per), cuts[size_t(r)], cuts[size_t(r) + 1]});
    });
}

void GaussianMixtureModel::forChunks(size_t n, const std::function<void(int, int)>& fn, size_t smallest) const {
    if (!pool || n == 0) {
        fn(0, int(n));
        return;
    }
    // Eight pieces per thread, none too small to be worth a task.
    size_t pieces = std::max<size_t>(1, std::min(n / std::max<size_t>(1, smallest), size_t(8 * workerCount())));
    size_t size = (n + pieces - 1) / pieces;
    runTasks(int((n + size - 1) / size), [&](int t) {
        fn(int(size_t(t) * size), int(std::min(n, size_t(t + 1) * size)));
    });
}

double GaussianMixtureModel::updateMixtureWeights() {
    size_t K = gaussians.size();
    double S = 0;
    for (BayesianMultivariateGaussian* g : gaussians) S += g->probSum;
    std::vector<double> w(K);
    for (size_t k = 0; k < K; k++) w[k] = std::log10(gaussians[k]->probSum / S);
    double m = K ? largest(w.data(), K) : 0.0;
    double T = 0;
    for (size_t k = 0; k < K; k++) {
        w[k] = std::pow(10.0, w[k] - m);
        T += w[k];
    }
    double delta = 0;
    for (size_t k = 0; k < K; k++) {
        w[k] = std::log10(w[k] / T);
        delta += std::fabs(mixtureWeightLog10[k] - w[k]);
        mixtureWeightLog10[k] = w[k];
    }
    return delta;
}

void GaussianMixtureModel::dump(FILE* file) const {
    fprintf(file, "GaussianMixtureModel: \n");
    std::vector<std::pair<double, int>> order;
    for (size_t k = 0; k < gaussians.size(); k++) order.emplace_back(mixtureWeightLog10[k], int(k));
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        // Descending by weight, then by index; NaN weights last.
        bool an = std::isnan(a.first), bn = std::isnan(b.first);
        if (an != bn) return bn;
        if (!an && a.first != b.first) return a.first > b.first;
        return a.second > b.second;
    });
    for (const auto& [weight, k] : order) {
        fprintf(file, "Gaussians[%d]:\n", k);
        fprintf(file, "    mixtureWeightLog10 = %f\n", weight);
        gaussians[size_t(k)]->dump(file, "    ");
    }
}

void GaussianMixtureModel::assignNearest(std::vector<Datum*>& data, int begin, int end) {
    for (int i = begin; i < end; i++) {
        Datum* d = data[size_t(i)];
        double best = DBL_MAX;
        BayesianMultivariateGaussian* nearest = nullptr;
        for (BayesianMultivariateGaussian* g : gaussians) {
            double dist = g->squaredDistance(d->x.data());
            if (dist < best) {
                best = dist;
                nearest = g;
            }
        }
        d->component = nearest;
    }
}

void GaussianMixtureModel::clusterSums(const std::vector<Datum*>& data, int begin, int end, std::vector<double>& sums,
                                       std::vector<int64_t>& counts) {
    size_t K = gaussians.size();
    size_t d = priorMean.size();
    sums.assign(K * d, 0.0);
    counts.assign(K, 0);
    BayesianMultivariateGaussian* const* first = gaussians.data();
    BayesianMultivariateGaussian* const* last = gaussians.data() + K;
    for (int i = begin; i < end; i++) {
        const Datum* datum = data[size_t(i)];
        // A datum has one component at most; the components are distinct.
        BayesianMultivariateGaussian* const* at = std::find(first, last, datum->component);
        if (at == last) continue;
        size_t k = size_t(at - gaussians.data());
        counts[k]++;
        const double* x = datum->x.data();
        for (size_t a = 0; a < d; a++) sums[k * d + a] += x[a];
    }
}

void GaussianMixtureModel::EStep_compute(const std::vector<Datum*>& data, int begin, int end) {
    PHASE_TIMER_SCOPE(timer, "EStep_compute");
    size_t K = gaussians.size();
    size_t dims = priorMean.size();
    double* packed = packedFor == &data && packedX.size() == data.size() * dims ? packedX.data() : nullptr;
    std::vector<double> l(K);
    for (int i = begin; i < end; i++) {
        const Datum* d = data[size_t(i)];
        if (packed) std::copy_n(d->x.data(), dims, packed + size_t(i) * dims);
        for (size_t k = 0; k < K; k++) l[k] = gaussians[k]->logDensity10(*d);
        double m = largest(l.data(), K);
        double s = 0;
        for (size_t k = 0; k < K; k++) {
            l[k] = std::pow(10.0, l[k] - m);
            s += l[k];
        }
        for (size_t k = 0; k < K; k++) responsibilities[k][size_t(i)] = l[k] / s;
    }
}

double GaussianMixtureModel::mixtureLog10(const double* x) const {
    size_t K = gaussians.size();
    vqsr::Scratch<16> room(K);
    double* a = room.data();
    for (size_t k = 0; k < K; k++) a[k] = gaussians[k]->logDensity10(x) + mixtureWeightLog10[k];
    return logSumExp10(a, K);
}

double GaussianMixtureModel::scoreDatum(Datum& datum, JavaUtil::Random* generator) const {
    if (hasMissing(datum)) return scoreDatumMarginal(datum, generator);
    return mixtureLog10(datum.x.data());
}

double GaussianMixtureModel::scoreDatumMarginal(Datum& datum, JavaUtil::Random* generator) const {
    return marginalWith(datum, *generator);
}

template <class Generator>
double GaussianMixtureModel::marginalWith(Datum& datum, Generator& generator, bool logOnUnderflow) const {
    // Found first: a drawn value replaces the NaN of a missing one.
    std::vector<size_t> at;
    for (size_t j = 0; j < datum.x.size(); j++)
        if (isMissing(datum, j)) at.push_back(j);
    size_t m = at.size();
    int n = param.iter_for_marginal;
    double S = 0;
    int64_t samples = 0;
    // Samples whose density is too small for a double are also summed in
    // log space, as 10^top * under: when every sample underflows, the
    // linear sum is 0 though no density was.
    double top = -INFINITY, under = 0;
    // 10^m * sum 10^(a_k - m): the mixture density in linear space.
    auto addSample = [&] {
        double a = mixtureLog10(datum.x.data());
        double p = std::pow(10.0, a);
        S += p;
        samples++;
        if (!logOnUnderflow || p != 0 || !std::isfinite(a)) return;
        if (a > top) {
            under = under * std::pow(10.0, top - a) + 1;
            top = a;
        } else {
            under += std::pow(10.0, a - top);
        }
    };
    if (param.iter_for_marginal_mode == 0) {
        for (size_t k = 0; k < m; k++)
            for (int i = 0; i < n; i++) {
                datum.x[at[k]] = generator.nextGaussian();
                addSample();
            }
    } else {
        int64_t total = int64_t(n) * int64_t(m);
        for (int64_t i = 0; i < total; i++) {
            for (size_t k = 0; k < m; k++) datum.x[at[k]] = generator.nextGaussian();
            addSample();
        }
    }
    if (S == 0 && under > 0) return top + std::log10(under / double(samples));
    if (logOnUnderflow && S > 0 && S / double(samples) == 0) {
        // The sum is a few subnormal samples' worth: its mean underflows,
        // so the samples in S join those in log space there.
        double ls = std::log10(S), m = std::max(ls, top);
        return m + std::log10(std::pow(10.0, ls - m) + under * std::pow(10.0, top - m)) -
               std::log10(double(samples));
    }
    return std::log10(S / double(samples));
}

size_t GaussianMixtureModel::drawCount(const Datum& datum, bool negative) const {
    size_t m = 0;
    for (size_t j = 0; j < datum.x.size(); j++) m += isMissing(datum, j);
    size_t n = size_t(std::max(0, param.iter_for_marginal));
    size_t gaussians = param.iter_for_marginal_mode == 0 ? n * m : n * m * m;
    return gaussians + floored(datum, negative);
}

MarginalTable::MarginalTable(const GaussianMixtureModel& model)
    : K(model.gaussians.size()), d(model.priorMean.size()), mu(K * d), sd(K * d), norm(K * d),
      weight(model.mixtureWeightLog10) {
    for (size_t k = 0; k < K; k++) {
        const BayesianMultivariateGaussian* g = model.gaussians[k];
        for (size_t j = 0; j < d; j++) {
            mu[k * d + j] = g->mu[j];
            sd[k * d + j] = std::sqrt(g->sigma(j, j));
            norm[k * d + j] = std::log10(kSqrtTwoPi * sd[k * d + j]);
        }
    }
}

double MarginalTable::log10(const Datum& datum, size_t j) const {
    if (isMissing(datum, j)) return NAN;
    vqsr::Scratch<64> room(K);
    double* a = room.data();
    double x = datum.x[j];
    for (size_t k = 0; k < K; k++) {
        double v = (x - mu[k * d + j]) / sd[k * d + j];
        a[k] = (-v * v * kHalfLog10E - norm[k * d + j]) + weight[k];
    }
    return logSumExp10(a, K);
}

double GaussianMixtureModel::marginalLog10(const Datum& datum, int j) const {
    return MarginalTable(*this).log10(datum, size_t(j));
}

void GaussianMixtureModel::scoreRange(std::vector<Datum*>& data, int begin, int end, bool negative,
                                      JavaUtil::Random* generator) {
    scoreSome(data, begin, end, negative, generator, nullptr, ScoreAll);
}

bool GaussianMixtureModel::draws(const Datum& datum, bool negative) {
    return hasMissing(datum) || floored(datum, negative);
}

namespace {
using DrawnNumber = GaussianMixtureModel::DrawnNumber;

// Numbers drawn before, handed out in their order; the logarithms of the
// Gaussians are taken here, by the scoring task.
struct Drawn {
    const DrawnNumber* next;
    double nextGaussian() {
        const DrawnNumber& n = *next++;
        return n.s != 0 ? n.v * JavaUtil::Random::polarFactor(n.s) : n.v;
    }
    double nextDouble() { return (next++)->v; }
};

// For a pass that scores only data that draw nothing: a draw would be a
// fault in the pass's marks.
struct NoDraws {
    [[noreturn]] static double fail() { throw std::logic_error("VarCal: a datum drew numbers in the pass without draws"); }
    double nextGaussian() { fail(); }
    double nextDouble() { fail(); }
};
}  // namespace

template <class Generator>
bool GaussianMixtureModel::scoreOne(Datum& datum, bool negative, Generator& generator) {
    // In the negative pass a bad-model density that underflows in every
    // draw is summed in log space: a linear sum of 0 would give +inf.
    double l = hasMissing(datum) ? marginalWith(datum, generator, negative) : mixtureLog10(datum.x.data());
    if (std::isnan(l)) {
        modelValid = false;
        return false;
    }
    if (!negative) {
        datum.lod = l;
    } else if (floored(datum, true)) {
        // A datum the good model cannot score gets a floor in
        // (2 min_accept_lod, min_accept_lod].
        datum.lod = param.min_accept_lod * (generator.nextDouble() + 1);
    } else {
        datum.lod = (datum.prior - l) + datum.lod;
    }
    return true;
}

void GaussianMixtureModel::scoreSome(std::vector<Datum*>& data, int begin, int end, bool negative,
                                     JavaUtil::Random* generator, std::vector<uint8_t>* marks, ScoreWhich which) {
    if (begin >= end || !modelValid) return;
    for (int i = begin; i < end; i++) {
        Datum* d = data[size_t(i)];
        // The first pass marks the data it leaves, as scoring may change
        // what draws() says of a datum.
        if (which == ScoreNonDrawing && ((*marks)[size_t(i)] = draws(*d, negative))) continue;
        if (which == ScoreDrawing && !(*marks)[size_t(i)]) continue;
        if (generator) {
            if (!scoreOne(*d, negative, *generator)) return;
        } else {
            NoDraws none;
            if (!scoreOne(*d, negative, none)) return;
        }
        if (i + 1 < end && !modelValid) return;
    }
}

void GaussianMixtureModel::scoreDrawn(std::vector<Datum*>& data, bool negative,
                                      std::vector<JavaUtil::Random>& generators, const std::vector<uint8_t>& marks) {
    int parts = partCount(data.size());
    size_t P = size_t(param.partsize);
    // Rounds of about drawBudget numbers, so that the numbers of many data
    // with missing values need not all be held at once.
    const size_t budget = std::max<size_t>(1, drawBudget / size_t(parts));
    std::vector<size_t> cursor(static_cast<size_t>(parts));
    for (int p = 0; p < parts; p++) cursor[size_t(p)] = std::min(data.size(), size_t(p) * P);
    ScoringRoom& room = scoringRoom;
    if (room.numbers.size() < size_t(parts)) room.numbers.resize(size_t(parts));
    if (room.taken.size() < size_t(parts)) room.taken.resize(size_t(parts));
    std::vector<std::vector<DrawnNumber>>& numbers = room.numbers;
    std::vector<std::vector<std::pair<Datum*, size_t>>>& taken = room.taken;
    std::vector<std::pair<Datum*, const DrawnNumber*>>& work = room.work;
    for (;;) {
        // A part's generator follows its sequence here, one part per task;
        // only the uniform draws are made, so that this serial walk stays
        // cheap (the logarithms wait for the scoring tasks).
        runTasks(parts, [&](int p) {
            size_t i = cursor[size_t(p)], end = std::min(data.size(), size_t(p + 1) * P);
            std::vector<DrawnNumber>& out = numbers[size_t(p)];
            out.clear();
            taken[size_t(p)].clear();
            JavaUtil::Random& generator = generators[size_t(p)];
            // The second Gaussian of the last point, owed to the next draw:
            // the generator's cache, deferred.
            bool owed = false;
            JavaUtil::Random::PolarPoint point{0, 0, 0};
            for (; i < end && out.size() < budget; i++) {
                if (!marks[i]) continue;
                Datum* d = data[i];
                taken[size_t(p)].emplace_back(d, out.size());
                size_t count = drawCount(*d, negative);
                size_t floor = floored(*d, negative);
                for (size_t k = floor; k < count; k++) {
                    if (owed) {
                        out.push_back({point.v2, point.s});
                        owed = false;
                    } else if (generator.haveCached) {
                        out.push_back({generator.cached, 0});
                        generator.haveCached = false;
                    } else {
                        point = generator.nextPolarPoint();
                        out.push_back({point.v1, point.s});
                        owed = true;
                    }
                }
                if (floor) out.push_back({generator.nextDouble(), 0});
            }
            if (owed) {
                generator.cached = point.v2 * JavaUtil::Random::polarFactor(point.s);
                generator.haveCached = true;
            }
            cursor[size_t(p)] = i;
        });
        work.clear();
        size_t drawn = 0;
        for (int p = 0; p < parts; p++) {
            for (const auto& [d, offset] : taken[size_t(p)]) work.emplace_back(d, numbers[size_t(p)].data() + offset);
            drawn += numbers[size_t(p)].size();
        }
        if (work.empty()) break;
        // A datum with numbers is scored about once per number: pieces of
        // about as many scorings as those of the data without numbers.
        forChunks(
            work.size(),
            [&](int b, int e) {
                for (int i = b; i < e && modelValid; i++) {
                    Drawn drawn{work[size_t(i)].second};
                    scoreOne(*work[size_t(i)].first, negative, drawn);
                }
            },
            std::max<size_t>(1, 1024 * work.size() / std::max<size_t>(1, drawn)));
        if (!modelValid) return;
    }
}

namespace VBEM {

void initRandomModel(GaussianMixtureModel& model, std::vector<Datum*>& data, int kmeansIterations) {
    PHASE_TIMER_SCOPE(timer, "VBEM::initRandomModel");
    JavaUtil::Random& rng = *model.rng;
    size_t K = model.gaussians.size();
    size_t d = model.priorMean.size();
    for (BayesianMultivariateGaussian* g : model.gaussians) g->randomizeMean(rng);
    int parts = model.partCount(data.size());
    std::vector<std::vector<double>> sums(static_cast<size_t>(parts));
    std::vector<std::vector<int64_t>> counts(static_cast<size_t>(parts));
    for (int iteration = 0; iteration < kmeansIterations; iteration++) {
        model.forChunks(data.size(), [&](int b, int e) { model.assignNearest(data, b, e); });
        for (BayesianMultivariateGaussian* g : model.gaussians) g->mu = vqsr::zeroVector(int(d));
        // One task per part for all components: a datum adds to one of
        // them, so a task per group of components would walk the whole part
        // for a few of its data.
        model.forParts(data.size(), [&](int p, int b, int e) {
            model.clusterSums(data, b, e, sums[size_t(p)], counts[size_t(p)]);
        });
        std::vector<int64_t> total(K, 0);
        for (int p = 0; p < parts; p++)
            for (size_t k = 0; k < K; k++) {
                double* mu = vqsr::raw(model.gaussians[k]->mu);
                for (size_t a = 0; a < d; a++) mu[a] += sums[size_t(p)][k * d + a];
                total[k] += counts[size_t(p)][k];
            }
        for (size_t k = 0; k < K; k++) {
            if (total[k] == 0) model.gaussians[k]->randomizeMean(rng);
            else model.gaussians[k]->mu /= double(total[k]);
        }
    }
    for (BayesianMultivariateGaussian* g : model.gaussians) {
        g->probSum = 1.0 / double(K);
        g->randomizeCovariance(rng);
    }
}

void EStep(GaussianMixtureModel& model, std::vector<Datum*>& data) {
    PHASE_TIMER_SCOPE(timer, "VBEM::EStep");
    double sumLambda = 0;
    for (BayesianMultivariateGaussian* g : model.gaussians) sumLambda += g->hp_lambda;
    for (size_t k = 0; k < model.gaussians.size(); k++) {
        model.gaussians[k]->prepareEStep(sumLambda);
        model.responsibilities[k].resize(data.size());
    }
    model.packedX.resize(data.size() * model.priorMean.size());
    model.packedFor = &data;
    model.forChunks(data.size(), [&](int b, int e) { model.EStep_compute(data, b, e); });
}

void MStep(GaussianMixtureModel& model, std::vector<Datum*>& data) {
    PHASE_TIMER_SCOPE(timer, "VBEM::MStep");
    const VarCal::Param& p = model.param;
    mStepSequence(model, data, model.priorMean, model.priorCovariance, false, p.shrinkage, p.dirichlet,
                  p.prior_counts);
}

void evaluateModelParam(GaussianMixtureModel& model, std::vector<Datum*>& data) {
    PHASE_TIMER_SCOPE(timer, "VBEM::evaluateModelParam");
    int d = int(model.priorMean.size());
    mStepSequence(model, data, vqsr::zeroVector(d), vqsr::zeroMatrix(d), true, 0.0, 0.0, 0.0);
    for (BayesianMultivariateGaussian* g : model.gaussians) g->regularizeSigma(1e-4);
    model.updateMixtureWeights();
}

void run(GaussianMixtureModel& model, std::vector<Datum*>& data) {
    const VarCal::Param& p = model.param;
    initRandomModel(model, data, p.kmeans_iter);
    fprintf(stderr, "Model after random init\n");
    model.dump(stderr);
    for (int i = 0; i < p.max_iter; i++) {
        EStep(model, data);
        MStep(model, data);
        double delta = model.updateMixtureWeights();
        fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        if (i >= p.min_iter - 1 && delta < p.prob_tol) break;
    }
    evaluateModelParam(model, data);
    model.packedX = vqsr::NumberArray();
    model.packedFor = nullptr;
    fprintf(stderr, "Model after EM\n");
    model.dump(stderr);
}

void evaluateData(GaussianMixtureModel& model, std::vector<Datum*>& data, bool negative) {
    PHASE_TIMER_SCOPE(timer, "VBEM::evaluateData");
    if (!model.precomputedForScoring) {
        for (BayesianMultivariateGaussian* g : model.gaussians) g->prepareScoring();
        model.precomputedForScoring = true;
    }
    fprintf(stderr, "evaluating %lu variants\n", (unsigned long)data.size());
    const VarCal::Param& p = model.param;
    int threads = p.nthr;
    if (threads < 1 && model.pool) threads = int(model.pool->threadCount()) - 1;
    int parts = model.partCount(data.size());
    std::vector<JavaUtil::Random> generators(static_cast<size_t>(parts));
    bool seeded = p.consistent != 0 || threads > 1;
    if (seeded) {
        model.rng->next(32);
        int32_t g = model.rng->next(32);
        for (int k = 0; k < parts; k++) generators[size_t(k)].setSeed(partSeed(g, k));
    }
    bool own = model.pool ? seeded : p.consistent != 0;
    auto score = [&](int part, int b, int e) {
        model.scoreRange(data, b, e, negative, own ? &generators[size_t(part)] : model.rng);
    };
    if (own && model.pool) {
        // Only data that draw random numbers need their part's generator in
        // data order; the rest are scored in pieces sized for the pool. A
        // datum's draws depend only on itself, so the scores are the same.
        std::vector<uint8_t>& marks = model.scoringRoom.marks;
        marks.assign(data.size(), 0);
        model.forChunks(data.size(), [&](int b, int e) {
            model.scoreSome(data, b, e, negative, nullptr, &marks, GaussianMixtureModel::ScoreNonDrawing);
        });
        model.scoreDrawn(data, negative, generators, marks);
    } else if (own) {
        model.forParts(data.size(), score);
    } else {
        // Parts that share the model's generator run one after another.
        thread_coop* pool = model.pool;
        model.pool = nullptr;
        model.forParts(data.size(), score);
        model.pool = pool;
    }
}

}  // namespace VBEM

void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad) {
    PHASE_TIMER_SCOPE(timer, "findCulprit");
    const MarginalTable positive(*good), negative(*bad);
    // The data are independent of each other: pieces sized for the pool.
    good->forChunks(data.size(), [&](int b, int e) {
        for (int i = b; i < e; i++) {
            Datum* d = data[size_t(i)];
            int best = -1;
            double c = DBL_MAX;
            for (size_t j = 0; j < d->x.size(); j++) {
                double pd = positive.log10(*d, j);
                double ne = negative.log10(*d, j);
                if (!std::isnan(pd) && !std::isnan(ne) && pd - ne < c) {
                    best = int(j);
                    c = pd - ne;
                }
            }
            d->culprit = best;
        }
    });
}
