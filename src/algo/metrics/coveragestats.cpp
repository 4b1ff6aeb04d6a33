/*
 * Sorts depth observations into bins and reads quantiles, percentages and medians back out of the
 * bin counts. HistogramBins has to pass check() before build() fills the edges and the depth
 * lookup; the histograms then point at those bins, which must outlive them. resolve() hands out
 * histograms to fill, add() folds one set of statistics into another through
 * DepthHistogram::merge(), and the reading functions see only binned counts, so their answers are
 * no finer than the bins.
 */
#include "algo/metrics/coveragestats.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace {
// Bounds that keep the bins in memory: the lookup holds one entry per depth
// below the high edge, every histogram one count per bin.
constexpr int32_t kMaxHigh = 10000000;
constexpr int64_t kMaxBins = 100000;
}  // namespace

void HistogramBins::check(const std::string& algoName) const {
    auto refuse = [&](const std::string& what) { throw std::invalid_argument(algoName + ": " + what); };
    if (low < 0) refuse("histogram_low must not be negative");
    if (scale != 0 && high <= std::max(low, 1))
        refuse("histogram_high must be greater than histogram_low and than 1 on the log scale");
    if (high <= low) refuse("histogram_high must be greater than histogram_low");
    if (binCount < 1) refuse("histogram_bin_count must be at least 1");
    if (high > kMaxHigh) refuse("histogram_high must be at most " + std::to_string(kMaxHigh));
    // Mirrors the choice build() makes: a linear step below 1 becomes one bin per depth, so low 0,
    // high 100 and 1000 requested bins are judged as 100 bins. The division relies on the earlier
    // refusal of a bin count below 1.
    int64_t bins = binCount;
    if (scale == 0 && double(high - low) / binCount < 1.0) bins = int64_t(high) - low;
    if (bins > kMaxBins)
        refuse("histogram_bin_count gives more than " + std::to_string(kMaxBins) + " bins");
}

void HistogramBins::build() {
    edges.clear();
    binOfDepth.clear();
    if (scale == 0) {
        double step = double(high - low) / binCount;
        if (step < 1.0) {
            binCount = high - low;
            step = 1.0;
        }
        for (int32_t i = 0; binCount >= 0 && i <= binCount; i++) edges.push_back(low + int32_t(std::rint(i * step)));
        // Depths below low need a bin too: low 1, high 11 and 5 bins give the edges 0, 1, 3, 5, 7,
        // 9, 11.
        if (low > 0) edges.insert(edges.begin(), 0);
    } else {
        edges.push_back(0);
        if (low == 0) low = 1;
        edges.push_back(low);
        // Edges grow by powers of ten above low: low 1, high 101 and 4 bins give a step of 0.5 and
        // the edges 0, 1, 2, 4, 11, 101.
        const double step = std::log10(double(high - low)) / binCount;
        int32_t previous = low;
        for (int32_t i = 1; i <= binCount - 1; i++) {
            int32_t e = low + int32_t(std::trunc(std::pow(10.0, (i - 1) * step)));
            // Near low several powers truncate to the same depth; moving at least one past the
            // previous edge keeps these bins from being empty.
            previous = std::max(e, previous + 1);
            edges.push_back(previous);
        }
        edges.push_back(high);
    }
    const size_t n = edges.size();
    for (size_t i = 0; i + 1 < n; i++)
        for (int32_t d = edges[i]; d < edges[i + 1]; d++) binOfDepth.push_back(int32_t(i));
    binOfDepth.push_back(int32_t(n) - 1);
}

void DepthHistogram::merge(const DepthHistogram& s) {
    if (counts.empty()) {
        counts = s.counts;
        lociCount = s.lociCount;
        bins = s.bins;
    } else {
        // Counts are added by index, so both histograms must use the same bins.
        if (counts.size() < s.counts.size()) counts.resize(s.counts.size(), 0);
        for (size_t i = 0; i < s.counts.size(); i++) counts[i] += s.counts[i];
        lociCount += s.lociCount;
    }
    depthSum += s.depthSum;
}

void CoverageStats::add(const CoverageStats& other) {
    lociCount += other.lociCount;
    totalDepth += other.totalDepth;
    for (const auto& [mask, values] : other.byPartition) {
        ValueHistograms& mine = byPartition[mask];
        for (const auto& [key, histogram] : values) mine[key].merge(histogram);
    }
}

void CoverageStats::resolve(int32_t mask, const std::vector<PartitionKey>& keys, const HistogramBins* bins,
                            std::vector<DepthHistogram*>& out) {
    ValueHistograms& values = byPartition[mask];
    for (const PartitionKey& key : keys) {
        auto [it, created] = values.try_emplace(key);
        // Only a histogram without counts is started, because start() zeroes the counts and would
        // wipe earlier observations.
        if (created || it->second.counts.empty()) it->second.start(bins);
        out.push_back(&it->second);
    }
}

namespace {
// Index of the bin where the running sum of the counts first reaches
// target (the last bin when it never does).
size_t binReaching(const std::vector<int64_t>& counts, double target) {
    int64_t sum = 0;
    for (size_t i = 0; i < counts.size(); i++) {
        sum += counts[i];
        if (double(sum) >= target) return i;
    }
    return counts.empty() ? 0 : counts.size() - 1;
}
}  // namespace

std::string granularQuantile(const DepthHistogram& h, double q) {
    if (!h.bins) return "1";
    const double target = double(h.lociCount) * q;
    // The + 1 moves from the bin holding the quantile to the edge above it. With edges 0, 1, 2, 3,
    // counts 0, 4, 6, 0 and q 0.5, the target 5 is reached in bin 2 and the answer is "3".
    const size_t idx = target <= 0 ? 1 : binReaching(h.counts, target) + 1;
    if (idx >= h.counts.size()) return ">" + std::to_string(h.bins->high);
    return std::to_string(h.bins->edge(int64_t(idx)));
}

double percentAbove(const DepthHistogram& h, int32_t threshold) {
    if (h.lociCount == 0 || !h.bins) return 1e-12;
    const size_t from = size_t(h.bins->binOf(threshold));
    int64_t sum = 0;
    for (size_t i = from; i < h.counts.size(); i++) sum += h.counts[i];
    return 100.0 * double(sum) / double(h.lociCount) + 1e-12;
}

double regionMedian(const DepthHistogram& h) {
    if (!h.bins) return 0;
    const double target = double(h.lociCount) * 0.5;
    const size_t i = target <= 0 ? 0 : binReaching(h.counts, target);
    return double(h.bins->edge(int64_t(i)));
}

void updateIntervalHistograms(const ValueHistograms& values, const HistogramBins& bins,
                              std::vector<IntervalDepthHistogram>& list) {
    std::vector<double> medians;
    medians.reserve(values.size());
    for (const auto& [key, histogram] : values) medians.push_back(regionMedian(histogram));
    // Ranking drops the partition keys: medians 12, 30 and 7 go to entries 0, 1 and 2 as 30, 12
    // and 7.
    std::sort(medians.begin(), medians.end(), std::greater<double>());
    // Every region with data lists the same values; a longer one (never
    // expected) gets fresh entries rather than a write past the list.
    while (list.size() < medians.size()) {
        IntervalDepthHistogram entry;
        entry.bins = &bins;
        entry.counts.assign(bins.edges.size(), 0);
        list.push_back(std::move(entry));
    }
    for (size_t k = 0; k < medians.size(); k++) {
        list[k].counts[size_t(bins.binOf(int64_t(medians[k])))]++;
        list[k].regionCount++;
    }
}
