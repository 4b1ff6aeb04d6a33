// Dedup: the second pass of duplicate marking. Rewrites the reads as
// ReadWriter does, with PCR and optical duplicates flagged 0x400 (or left
// out with --rmdup), using the score-info file of LocusCollector to judge
// pairs whose mates lie far away. Counts reads and duplicates per library,
// prints a summary and writes the duplication metrics. Its fixmate function
// repairs mate flags and insert sizes instead; in the non-traversal mode
// --merge sums the partial metrics of sharded runs.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/dedup/dedupmetrics.h"
#include "algo/dedup/histogram.h"
#include "algo/dedup/markdup.h"
#include "algo/dedup/mateinfo.h"
#include "algo/readproc/readwriter.h"

class VCFCache;
struct VcfLine;

class Dedup : public ReadWriter {
public:
    class Engine : public ReadWriter::Engine {
    public:
        Engine(Dedup* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        void processNoCoor() override;
        Algo::Result* finishShard() override;
        // One window: the reads that belong to [lo, hi).
        virtual void processBatch(int32_t lo, int32_t hi, std::list<Read*>& list);
        void dedupBatch(int32_t lo, int32_t hi, std::list<Read*>& list);
        void fixMateBatch(int32_t lo, int32_t hi, std::list<Read*>& list);

        std::vector<DedupCounts> counters;
        std::vector<Histogram> histograms;
        std::list<Read*> reads;
        DuplicateSet duplicates;
        FixTable fixes;
        MateInfoByVcf mates;
        std::vector<VCFCache*> scoreInfo;

    private:
        DedupWindow window(int32_t lo, int32_t hi);
        // Applies the read's repair, if any, to its record and counts it.
        void applyFix(const Read& read, BamRecord& record, DedupCounts& counts) const;

        Dedup& owner;
        DuplicateMarker marker;
        std::vector<const VcfLine*> lines;
        bool firstWindow = true;
    };

    class Result : public ReadWriter::Result {
    public:
        std::vector<DedupCounterMap> counters;
        std::vector<Histogram> histograms;
    };

    Dedup(DriverContext* ctx, int argc, char** argv);
    ~Dedup() override;
    void openOutputs() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // The summary on standard error, the metrics file, then the reads'
    // output.
    void finish() override;
    // Sums the partial metrics files of sharded runs.
    virtual void mergePartialMetrics(int n, char** paths);

    DedupParams params;
    int32_t function = 0;  // 0 dedup, 1 fixmate
    int32_t rmdup = 0;
    int32_t fixmate = 0;  // 1: the fixmate flag; +2: the fixmate function
    int32_t fixisize = 0;
    int32_t opticalDupPixDist = 100;
    int32_t opticalDupHistogram = 0;
    bool mergeMode = false;
    std::vector<DedupCounterMap> counters;
    std::vector<Histogram> histograms;
    std::string metricsPath;
    FILE* metrics = nullptr;
    std::vector<std::string> scoreInfoPaths;
    std::vector<VCFCache*> scoreInfo;
    std::vector<int32_t> libraryOfReadGroup;
    std::map<std::string, int32_t> libraryIndex;
    std::vector<std::string> libraryNames;

private:
    void printSummary() const;
    void writeMetrics();
};
