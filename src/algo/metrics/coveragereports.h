// The coverage reports of CoverageMetrics: the statistics of the run, of
// each region and of each gene become tab-separated text files, one set per
// partition type. The merger hands every shard's statistics over in shard
// order; a region completes when a shard of another region arrives, and the
// last one at the end of the run. The interval summary is written region by
// region; every other report at the end.
#pragma once
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/coveragestats.h"
#include "algo/metrics/refseqtable.h"
#include "driver/types.h"

struct CoverageReportSettings {
    std::string algoName;    // leads every message
    std::string outputPath;  // report names start with it
    std::vector<int32_t> covThresh = {15};
    bool omitSampleStat = false;    // summary, statistics
    bool omitLocusStat = false;     // cumulative coverage counts and proportions
    bool omitIntervalStat = false;  // interval summary, interval statistics
    const HistogramBins* bins = nullptr;
    // Label of a partition value, and the name of a partition type (mask).
    std::function<std::string(const PartitionKey&)> label;
    std::function<std::string(int32_t mask)> typeName;
};

class CoverageReports {
public:
    explicit CoverageReports(CoverageReportSettings settings);
    // Closes what is still open, unchecked (a run that failed).
    ~CoverageReports();
    CoverageReports(const CoverageReports&) = delete;
    CoverageReports& operator=(const CoverageReports&) = delete;

    // The output path, ".", the type name of mask, "_" and suffix.
    std::string reportPath(int32_t mask, const char* suffix) const;

    // Loads a gene list, replacing an earlier one; the table prints its
    // message, then this throws std::invalid_argument("<algo>: failed to
    // load <path>").
    void loadGeneList(const std::string& path);
    bool hasGenes() const { return genes != nullptr; }
    // The contigs the gene list has genes on.
    std::vector<std::string> geneContigs() const;
    // With a gene list: gives every gene record (0 "UNKNOWN", then the genes
    // by id) every partition value, so their reports list them all even
    // without data. keysByMask: each mask with its values' keys.
    void setPartitionValues(const std::map<int32_t, std::vector<PartitionKey>>& keysByMask);

    // One shard's statistics, in shard order; source identifies its region.
    void mergeShard(const Interval* source, CoverageStats&& shardStats);
    // Completes the last region, writes the reports and closes every file,
    // checked: a failed write throws naming the file.
    void finish();

    const CoverageStats& total() const { return totalStats; }

private:
    struct GeneRecord {
        CoverageStats stats;
        std::string name;
    };

    // Record 0 "UNKNOWN", then one per gene id, without values yet.
    void makeGeneRecords();
    void completeRegion(const Interval& region, const CoverageStats& stats);
    void writeIntervalSummary(const Interval& region, int32_t mask, const ValueHistograms& values,
                              const CoverageStats& stats);
    void writeSampleSummary();
    void writeSampleStatistics();
    void writeCumulativeCoverage();
    void writeIntervalStatistics();
    void writeGeneSummary();
    // Opens a report ("w") or throws "<algo>: cannot open file <path>, <why>".
    FILE* openReport(const std::string& path);
    void closeReport(FILE*& file, const std::string& path);
    // The interval or gene summary of a mask (slot: its file and path),
    // opened with its header on first use.
    FILE* summaryFile(std::pair<FILE*, std::string>& slot, int32_t mask, const char* suffix, const char* firstColumn,
                      const ValueHistograms& values);
    // One value's columns of those summaries with the given mean.
    void writeValueFields(FILE* file, const DepthHistogram& h, double mean);

    CoverageReportSettings settings;
    CoverageStats totalStats;
    CoverageStats current;
    const Interval* currentRegion = nullptr;
    // Per mask: the open interval summary and its path; the interval histograms.
    std::map<int32_t, std::pair<FILE*, std::string>> intervalSummaries;
    std::map<int32_t, std::vector<IntervalDepthHistogram>> intervalHistograms;
    std::unique_ptr<RefSeqTable> genes;
    std::vector<GeneRecord> geneRecords;
    std::vector<const RefSeqGene*> overlapping;
};
