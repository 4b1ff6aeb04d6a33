// How many bases carry each base quality.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

class QualityDistributionMetric : public ReadMetrics {
public:
    static constexpr int kQualities = 128;
    static constexpr int kLanes = 4;
    explicit QualityDistributionMetric(const bool* originalQualities)
        : oq(originalQualities), histogram(kLanes * kQualities, 0) {}
    void handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override {}
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    int64_t count() const override { return reads; }

    // Bases of one quality, over the lanes.
    int64_t countOf(int quality) const;

    // Stands for the qualities of the OQ tag: takes nothing, writes an empty table.
    const bool* oq;
    // kLanes histograms of kQualities entries: lane i % kLanes, index = quality.
    std::vector<int64_t> histogram;
    int64_t reads = 0;
};

using QualityDistributionMetricBuilder = QualityMetricBuilder<QualityDistributionMetric>;

class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(DriverContext* ctx, int argc, char** argv);
};
