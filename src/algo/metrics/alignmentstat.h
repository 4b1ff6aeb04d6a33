// Alignment summary: per read category (first and second reads of pairs,
// all paired reads, unpaired reads) counts and rates of reads, aligned
// bases, mismatches, indels, pairing, chimeras, adapters and bad cycles.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

// The configuration every alignment summary metric reads.
class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    static constexpr int kAdapterMatchLength = 16;
    // The 16-base k-mers (holding at most one 'N') of the adapters.
    explicit AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters);
    ReadMetrics* create() const override;
    // Whether the first 16 bases of a read differ from some k-mer at no more
    // than one position (bytes compared exactly).
    bool isAdapter(const char* bases, int length) const;

    std::vector<std::string> adapterKmers;
    int chimeraInsertLimit = 100000;
};

class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder* builder) : config(builder) {}
    void handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    int64_t count() const override { return totalReads; }
    // merge without the type check.
    void add(const AlignmentSummaryMetric& other);

    const AlignmentSummaryMetricBuilder* config;
    int64_t adapterReads = 0;
    int64_t forwardAlignedReads = 0;
    int64_t chimeraCandidates = 0;
    int64_t chimeras = 0;
    int64_t totalBases = 0;
    int64_t indels = 0;
    int64_t mismatches = 0;
    // Index = cycle (from 1): no-calls, and mismatches in aligned blocks.
    std::vector<int64_t> cycleCounts;
    // Index = high-quality mismatches of a read: number of reads.
    std::vector<int64_t> hqMismatchHistogram;

    // Counted columns.
    int64_t totalReads = 0;
    int64_t pfReads = 0;
    int64_t pfNoiseReads = 0;
    int64_t pfReadsAligned = 0;
    int64_t pfAlignedBases = 0;
    int64_t pfHqAlignedReads = 0;
    int64_t pfHqAlignedBases = 0;
    int64_t pfHqAlignedQ20Bases = 0;
    int64_t readsAlignedInPairs = 0;
    // Derived columns.
    double pctPfReads = 0;
    double pctPfReadsAligned = 0;
    double pfHqMedianMismatches = 0;
    double pfMismatchRate = 0;
    double pfHqErrorRate = 0;
    double pfIndelRate = 0;
    double meanReadLength = 0;
    double pctReadsAlignedInPairs = 0;
    int64_t badCycles = 0;
    double strandBalance = 0;
    double pctChimeras = 0;
    double pctAdapter = 0;
};

// One metric per read category (0 UNPAIRED, 1 FIRST_OF_PAIR, 2
// SECOND_OF_PAIR, 3 PAIR): each read is examined once, into a scratch
// metric, whose counts then go to its one or two categories.
template <class M, class B>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    enum { kUnpaired, kFirstOfPair, kSecondOfPair, kPair, kCategories };
    explicit MultiCategroyReadMetric(const B* builder);
    ~MultiCategroyReadMetric() override;
    MultiCategroyReadMetric(const MultiCategroyReadMetric&) = delete;
    MultiCategroyReadMetric& operator=(const MultiCategroyReadMetric&) = delete;
    void handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int nType() const override { return categories[0]->nType(); }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    int64_t count() const override { return categories[kUnpaired]->count() + categories[kPair]->count(); }

    M* categories[kCategories];
    M* scratch;
};

typedef MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder> MultiCategroyAlignmentSummaryMetric;

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) : inner(adapters) {}
    ReadMetrics* create() const override { return new MultiCategroyAlignmentSummaryMetric(&inner); }
    AlignmentSummaryMetricBuilder inner;
};

class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(DriverContext* ctx, int argc, char** argv);
};

// The adapters used unless `adapter_seq` replaces them.
const std::vector<std::string>& defaultAdapters();
