// Insert sizes of read pairs, per pair orientation: summary statistics and
// the histogram, trimmed around the median.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

enum PairOrientation { FR = 0, TANDEM = 1, RF = 2 };

struct InsertSizeSummary {
    int64_t pairs = 0;
    int32_t maximum = 0;
    int32_t minimum = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    int64_t widths[10] = {};  // 10, 20, ..., 90 and 99 percent
};

typedef std::map<int32_t, int64_t> InsertSizeHistogram;

class InsertSizeMetric : public ReadMetrics {
public:
    static constexpr int kOrientations = 3;
    void handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int nType() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    int64_t count() const override { return total; }

    // Whether an orientation holds more than the minimum share of all pairs.
    bool reported(int orientation) const;
    // The summary of one (untrimmed) histogram; trims it afterwards and
    // takes mean and standard deviation over what is kept.
    static InsertSizeSummary summarize(InsertSizeHistogram& histogram, double deviations);

    InsertSizeHistogram histograms[kOrientations];
    int64_t pairCounts[kOrientations] = {};
    int64_t total = 0;
    InsertSizeSummary summaries[kOrientations];
    double deviationMultiplier = 10.0;
    double minimumFraction = 0.05;
    bool finalized = false;
};

// Median of a histogram by the ranks n/2 (+1): 0 when empty.
double insertSizeMedian(const InsertSizeHistogram& histogram);

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    ReadMetrics* create() const override { return new InsertSizeMetric; }
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(DriverContext* ctx, int argc, char** argv);
};
