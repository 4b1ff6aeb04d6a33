/*
 * Runs the end of VarCal: it gathers the data, adjusts some annotation values, normalises them,
 * fits a good and a bad model, and writes the recalibration, tranches and plot files. The good
 * model is trained first because its scores choose the data that train the bad one. The steps pass
 * lists of pointers into algo.data, so that vector must not grow or move while they run. They also
 * draw from one shared random generator, so changing the order of steps changes the numbers each
 * of them gets.
 */
#include "algo/vqsr/recalibrate.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "algo/vqsr/gmm.h"
#include "algo/vqsr/tranches.h"
#include "driver/phasetimer.h"

namespace {
// How many of the lowest-scoring calls train the negative model when none
// scores below --bad_lod_thresh.
constexpr size_t kFallbackNegatives = 1000;

template <class T>
void reorder(std::vector<T>& values, const std::vector<int>& order) {
    // Position i receives the value at order[i]: order {2, 0, 1} turns a, b, c into c, a, b. order
    // needs a valid index for each element of values.
    std::vector<T> result;
    result.reserve(values.size());
    for (size_t i = 0; i < values.size(); i++) result.push_back(values[size_t(order[i])]);
    values.swap(result);
}

std::string format3(const char* format, const std::string& a, const std::string& b) {
    // a fills the first and third %s of the format and b the second; text beyond 1023 characters
    // is cut off.
    char text[1024];
    snprintf(text, sizeof text, format, a.c_str(), b.c_str(), a.c_str());
    return text;
}

// Indexes of the annotations named name, ignoring case.
void appendMatching(const std::vector<std::string>& names, const char* name, std::vector<size_t>& out) {
    for (size_t j = 0; j < names.size(); j++)
        if (strcasecmp(names[j].c_str(), name) == 0) out.push_back(j);
}
}  // namespace

void reorderByIndex(std::vector<double>& values, const std::vector<int>& order) { reorder(values, order); }
void reorderByIndex(std::vector<std::string>& values, const std::vector<int>& order) { reorder(values, order); }
void reorderByIndex(std::vector<bool>& values, const std::vector<int>& order) { reorder(values, order); }

void VarCal::finish() {
    Algo::finish();
    if (helpMode()) return;
    gatherData();
    fprintf(stderr, "data size = %lu\n", (unsigned long)data.size());
    // Annotations whose exact zeros would make a degenerate cluster get a
    // little noise there.
    std::vector<size_t> jitter;
    for (const char* n : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"}) appendMatching(annotations, n, jitter);
    int mq = -1;
    for (size_t j = 0; j < annotations.size(); j++)
        if (strcasecmp(annotations[j].c_str(), "MQ") == 0) mq = int(j);
    double maxMq = param.max_mq;
    // The logit that an MQ equal to the cap gets. For max_mq 60 it is log(60.01 / 0.01), about
    // 8.70, while an MQ of 30 maps to 0. Values within 0.01 of capLogit get noise below, since
    // many calls sharing the cap would form a cluster without width.
    double capLogit = maxMq > 0 ? std::log((maxMq + 0.01) / ((maxMq + 0.01) - maxMq)) : 0.0;
    double seenMq = 0.0;
    JavaUtil::Random& rng = *random;
    for (VariantDatum& d : data) {
        // NaN is left alone, because recalibrate recognises a missing value by it.
        for (size_t i : jitter)
            if (!std::isnan(d.x[i]) && std::fabs(d.x[i]) < 0.01) d.x[i] += 0.01 * rng.nextGaussian();
        if (mq < 0 || std::isnan(d.x[size_t(mq)])) continue;
        double& v = d.x[size_t(mq)];
        if (maxMq > 0) {
            seenMq = std::max(seenMq, v);
            // An MQ above the cap becomes NaN and so counts as missing, which also keeps the
            // divisor in the logit positive.
            if (v >= maxMq + 1e-6) {
                v = NAN;
            } else {
                v = std::log((v + 0.01) / ((maxMq + 0.01) - v));
                if (std::fabs(v - capLogit) < 0.01) v += 0.05 * rng.nextGaussian();
            }
        } else if (maxMq == 0 && std::fabs(v) < 0.01) {
            v += 0.05 * rng.nextGaussian();
        }
    }
    if (maxMq > 0 && seenMq >= maxMq + 1e-6)
        fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", seenMq, maxMq);
    // This call still draws from random, so the reset has to come after it. When it writes a plot
    // it leaves plotFile null, and the close below is skipped.
    vqsr::recalibrate(*this);
    // Without training data the plot file stays as opened: empty.
    if (plotFile && fclose(std::exchange(plotFile, nullptr)) != 0)
        throw std::runtime_error(name + ": failed to write plot file " + plotPath + ", " + strerror(errno));
    random.reset();
    releaseReaders();
}

namespace vqsr {

// Scales each annotation by the mean and sigma of its training values, where sigma divides by the
// count: training values 1 and 3 give mean 2 and sigma 1, so a 5 becomes 3. It throws when an
// annotation has no training value or a nearly constant one. The missing flags must be set before
// the call.
void normalizeData(VarCal& algo, JavaUtil::Random* generator) {
    size_t n = algo.annotations.size();
    vqsr::DatumBlock& data = algo.data;
    algo.means.assign(n, NAN);
    algo.sigmas.assign(n, NAN);
    for (size_t j = 0; j < n; j++) {
        double sum = 0;
        int64_t count = 0;
        for (const VariantDatum& d : data)
            if (d.training && !d.missing[j]) {
                sum += d.x[j];
                count++;
            }
        // The mean stays NaN, which the check further down turns into an exception.
        if (count == 0) continue;
        double mean = sum / double(count);
        double squares = 0;
        for (const VariantDatum& d : data)
            if (d.training && !d.missing[j]) squares += (d.x[j] - mean) * (d.x[j] - mean);
        algo.means[j] = mean;
        algo.sigmas[j] = std::sqrt(squares / double(count));
    }
    for (size_t j = 0; j < n; j++) {
        for (VariantDatum& d : data) {
            // A missing value becomes small noise around 0, the training mean, and its missing
            // flag stays set.
            if (d.missing[j]) d.x[j] = 0.1 * generator->nextGaussian();
            else d.x[j] = (d.x[j] - algo.means[j]) / algo.sigmas[j];
        }
    }
    for (size_t j = 0; j < n; j++) {
        const std::string& name = algo.annotations[j];
        fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", int(j), name.c_str(), algo.means[j], algo.sigmas[j]);
        if (std::isnan(algo.means[j]))
            throw std::runtime_error(format3(
                "There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n",
                name, algo.varTypeText));
        if (algo.sigmas[j] < 1e-5)
            throw std::runtime_error(format3(
                "Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n",
                name, algo.varTypeText));
    }
    // One annotation beyond std_thresh is enough. An outlier trains neither model but isn't
    // dropped from scoring.
    for (VariantDatum& d : data)
        for (size_t j = 0; j < n; j++)
            if (std::fabs(d.x[j]) > algo.param.std_thresh) d.outlier = true;

    // Annotations whose unlabelled data lie farthest from the training data
    // (whose normalised mean is 0) come first.
    std::vector<std::pair<double, int>> keys;
    for (size_t j = 0; j < n; j++) {
        double sum = 0;
        int64_t count = 0;
        for (const VariantDatum& d : data)
            if (!d.training && !d.missing[j]) {
                sum += d.x[j];
                count++;
            }
        double m2 = count ? sum / double(count) : NAN;
        // Negated so that an ascending sort puts the farthest first: means 0.5, -2 and NaN give
        // keys -0.5, -2 and NaN, hence the order 1, 0, 2. NaN stands for an annotation without
        // unlabelled values and goes last.
        keys.emplace_back(-std::fabs(m2), int(j));
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        bool an = std::isnan(a.first), bn = std::isnan(b.first);
        if (an != bn) return bn;
        if (!an && a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    std::vector<int> order;
    for (const auto& k : keys) order.push_back(k.second);
    // Index j must mean the same annotation in all of these lists, since culprit, denormalizeData
    // and the plot columns use it across them.
    reorderByIndex(algo.means, order);
    reorderByIndex(algo.sigmas, order);
    reorderByIndex(algo.annotations, order);
    for (VariantDatum& d : data) {
        reorderByIndex(d.x, order);
        reorderByIndex(d.missing, order);
    }
    fprintf(stderr, "reorder annotations by order of ");
    for (size_t j = 0; j < n; j++) fprintf(stderr, "%s(%f) ", algo.annotations[j].c_str(), algo.sigmas[j]);
    fprintf(stderr, "\n");
}

void createTranches(VarCal& algo, std::vector<Datum*>& data) {
    if (algo.tranchesPath.empty()) return;
    if (algo.tranches.empty()) algo.tranches = {100.0, 99.9, 99.0, 90.0};
    PHASE_TIMER_SCOPE(timer, "vqsr::createTranches");
    std::vector<Tranche*> tranches = findTranches(data, algo.tranches, algo.varType);
    try {
        FILE* f = algo.tranchesFile;
        // writeTranchesFile closes the stream even when it fails, so the member is cleared first
        // and keeps no closed handle.
        algo.tranchesFile = nullptr;
        writeTranchesFile(tranches, f, algo.tranchesPath.c_str());
    } catch (...) {
        for (Tranche* t : tranches) delete t;
        throw;
    }
    for (Tranche* t : tranches) delete t;
}

void recalibrate(VarCal& algo) {
    PHASE_TIMER_SCOPE(timer, "vqsr::recalibrate");
    size_t n = algo.annotations.size();
    for (VariantDatum& d : algo.data) {
        d.missing.assign(n, false);
        // Has to come before normalizeData, which overwrites NaN with noise.
        for (size_t j = 0; j < n; j++) d.missing[j] = std::isnan(d.x[j]);
    }
    if (algo.data.empty()) {
        std::vector<Datum*> none;
        // Without data the recalibration file holds just its header, and so does the tranches file
        // if one was asked for.
        writeRecalFile(algo, none);
        createTranches(algo, none);
        fprintf(stderr, "could not find training data. Skip the recalibration.\n");
        return;
    }
    {
        PHASE_TIMER_SCOPE(normalizeTimer, "vqsr::normalizeData");
        normalizeData(algo, algo.random.get());
    }
    std::vector<Datum*> all, positive;
    for (VariantDatum& d : algo.data) {
        all.push_back(&d);
        if (d.training && !d.outlier) positive.push_back(&d);
    }
    fprintf(stderr, "positive training data size %lu%s\n", (unsigned long)positive.size(),
            positive.size() < size_t(std::max(0, algo.param.min_training_variants))
                ? " (Warning: too few training variants sites!)"
                : "");
    int d = int(algo.data[0].x.size());
    GaussianMixtureModel good(algo.param.max_gaussians, d, algo.param, algo.random.get());
    good.pool = algo.context->pool;
    {
        PHASE_TIMER_SCOPE(goodTimer, "vqsr::trainGoodModel");
        VBEM::run(good, positive);
        VBEM::evaluateData(good, all, false);
    }
    std::vector<Datum*> negative, scored;
    for (VariantDatum& v : algo.data) {
        // lod comes from the good model alone at this point. A training variant can fall below the
        // threshold too and then carries both marks.
        if (!v.outlier && std::isfinite(v.lod) && v.lod < algo.param.bad_lod_thresh) {
            v.bad = true;
            negative.push_back(&v);
        }
        // Data with aggre set can train the models, but they get no record and count in no
        // tranche.
        if (!v.aggre) scored.push_back(&v);
    }
    // A negative model trained on nothing is a narrow fixed Gaussian at the
    // origin, under which every VQSLOD grows with the distance from the
    // typical call: the most unusual calls would rank first. When no call
    // scores below the threshold, the lowest-scoring calls train it instead.
    if (negative.empty()) {
        std::vector<Datum*> candidates;
        for (VariantDatum& v : algo.data)
            if (!v.outlier && std::isfinite(v.lod)) candidates.push_back(&v);
        // Of 2500 candidates 1000 are taken, of 40 all 40. The stable sort gives ties at the cut
        // to the earlier datum.
        size_t n = std::min(candidates.size(), kFallbackNegatives);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Datum* a, const Datum* b) { return a->lod < b->lod; });
        candidates.resize(n);
        // Back into data order, the order the threshold gives.
        std::sort(candidates.begin(), candidates.end());
        for (Datum* p : candidates) static_cast<VariantDatum*>(p)->bad = true;
        negative = std::move(candidates);
        fprintf(stderr,
                "no variant scores below --bad_lod_thresh %f: the negative model takes the %lu lowest-scoring "
                "variants\n",
                algo.param.bad_lod_thresh, (unsigned long)n);
    }
    fprintf(stderr, "negative training data size %lu\n", (unsigned long)negative.size());
    GaussianMixtureModel bad(std::min(algo.param.max_neg_gaussians, algo.param.max_gaussians), d, algo.param,
                             algo.random.get());
    bad.pool = algo.context->pool;
    {
        PHASE_TIMER_SCOPE(badTimer, "vqsr::trainBadModel");
        VBEM::run(bad, negative);
        VBEM::evaluateData(bad, scored, true);
    }
    // Checked before any record is written, so an invalid model leaves no results behind.
    if (!good.modelValid || !bad.modelValid) throw std::runtime_error("VarCal failed");
    // Has to precede writeRecalFile, which prints the culprit of each datum.
    findCulprit(scored, &good, &bad);
    writeRecalFile(algo, scored);
    createTranches(algo, scored);

    std::vector<Datum*> unlabelled;
    for (VariantDatum& v : algo.data)
        if (!v.training && !v.bad && !v.outlier) unlabelled.push_back(&v);
    PHASE_TIMER_SCOPE(plotTimer, "vqsr::plot");
    std::vector<Datum*> sample;
    size_t size = size_t(std::max(0, algo.plot_sample_size));
    // Shuffling and taking the front draws at random without repeats, up to size from each list:
    // with size 1000, lists of 5000, 300 and 1000 give 2300 entries.
    for (std::vector<Datum*>* list : {&unlabelled, &positive, &negative}) {
        shuffleData(*list, algo.random.get());
        sample.insert(sample.end(), list->begin(), list->begin() + std::min(size, list->size()));
    }
    // The data live in one vector: address order is data order.
    std::sort(sample.begin(), sample.end());
    // A variant can sit in both positive and negative. unique drops neighbours only, hence the
    // sort by address before it.
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    shuffleData(sample, algo.random.get());
    // Comes last because it denormalises the sampled data in place, inside algo.data.
    if (!algo.plotPath.empty()) writePlotData(algo, sample, &good, &bad);
}

}  // namespace vqsr
