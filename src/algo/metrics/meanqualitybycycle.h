// Mean base quality per sequencing cycle: unpaired and first reads of pairs,
// then second reads of pairs under the cycles that follow.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const bool* originalQualities) : oq(originalQualities) {}
    void handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override {}
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    int64_t count() const override { return reads; }

    // Bases per cycle index of a group.
    std::vector<int64_t> counts(int group) const;

    // Stands for the qualities of the OQ tag: counts reads, writes an empty table.
    const bool* oq;
    // Group 0 every read but second reads of pairs, group 1 those. Sums of
    // base qualities by cycle - 1 (whole numbers, kept exact), and reads by
    // length, from which the bases per cycle follow.
    std::vector<int64_t> sums[2];
    std::vector<int64_t> lengths[2];
    int64_t reads = 0;

private:
    void grow(size_t length);
};

using MeanQualityByCycleMetricBuilder = QualityMetricBuilder<MeanQualityByCycleMetric>;

class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(DriverContext* ctx, int argc, char** argv);
};
