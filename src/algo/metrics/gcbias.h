// GC bias: every reference position starts a window of W bases whose share
// of G and C picks a bin from 0 to 100; per bin the windows, the aligned
// reads whose start ties them to such a window, their bases and their
// alignment errors, with AT and GC dropout in a summary file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
public:
    ReadMetrics* create() const override;
    int windowSize = 100;
};

class GCBiasMetric : public ReadMetrics {
public:
    static constexpr int kBins = 101;
    struct Row {
        int gc;
        int windows;
        int64_t readStarts;
        int meanBaseQuality;
        double normalizedCoverage;
        double errorBarWidth;
    };

    explicit GCBiasMetric(const int* windowSize) : config(windowSize) {}
    // The engine fills the metric itself; reads never come one by one.
    void handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    int64_t count() const override { return alignedReads; }
    virtual void getSummaryTitle(std::string& title);
    virtual void getSummaryLines(std::vector<std::string>& lines);

    const int* config;
    int64_t windows[kBins] = {};
    int64_t readStarts[kBins] = {};
    int64_t readBases[kBins] = {};
    int64_t errors[kBins] = {};
    int64_t totalClusters = 0;
    int64_t alignedReads = 0;
    std::vector<Row> rows;
    double atDropout = 0;
    double gcDropout = 0;
};

// The GC bin of the window starting at each position of a moving range of
// a contig, kept in a ring so that the range moves on without copying.
class GcWindowIndex {
public:
    // No bin: more than four 'N' in the window.
    static constexpr int8_t kNoBin = -1;
    // Not scored (for instance within the last W positions of a contig);
    // kept apart from bin 0, which is a real bin.
    static constexpr int8_t kUnscored = -2;

    explicit GcWindowIndex(int windowSize) : w(windowSize) {}
    // Forgets everything; the next cover starts afresh.
    void restart();
    // Makes the index cover [begin, end): positions before begin are
    // dropped, new ones are unscored. Ranges only move forward.
    void cover(uint32_t begin, uint32_t end);
    // Scores the positions from the first unscored one up to limit (not
    // included) from text, which holds the bases from textStart on and
    // reaches at least limit - 1 + W; calls counted(p, bin) for each scored
    // position with a bin.
    template <class F>
    void score(const char* text, uint32_t textStart, uint32_t limit, F&& counted);
    // The bin of the window at p, kUnscored outside the covered range.
    int bin(uint32_t p) const {
        return covers(p) ? ring[p & mask] : kUnscored;
    }
    bool covers(uint32_t p) const { return p >= base && p < base + length; }
    uint32_t coveredBegin() const { return base; }
    uint32_t coveredEnd() const { return base + length; }

private:
    int8_t slide(const char* text, uint32_t textStart, uint32_t p);
    void reserve(uint32_t size);

    int w;
    std::vector<int8_t> ring;
    uint32_t mask = 0;
    uint32_t base = 0;
    uint32_t length = 0;
    uint32_t next = 0;  // first position not scored yet
    bool fresh = true;
    // Sliding counts of the last scored window.
    bool restartCounts = true;
    int nCount = 0;
    int gcCount = 0;
    char firstBase = 0;
};

class GCBias : public ReadMetricsAlgo {
public:
    class Engine : public ReadMetricsAlgo::Engine {
    public:
        Engine(GCBias* owner, DriverContext* threadContext);
        void beginShard() override;
        void handleReads(std::list<Read*>& reads, uint32_t from, uint32_t end, uint32_t refEnd) override;

        GcWindowIndex gcIndex;
        int windowSize;
    };

    GCBias(DriverContext* ctx, int argc, char** argv);
    ~GCBias() override;
    // Opens the output, then the summary.
    void openOutputs() override;
    // Writes the summary, then the base's tables; both checked.
    void finish() override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;

    std::string summaryPath;
    FILE* summary = nullptr;
};

// Template body: scoring is the inner loop of every window.
template <class F>
void GcWindowIndex::score(const char* text, uint32_t textStart, uint32_t limit, F&& counted) {
    if (next < base) {
        next = base;
        restartCounts = true;
    }
    const uint32_t stop = limit < base + length ? limit : base + length;
    for (; next < stop; next++) {
        const int8_t b = slide(text, textStart, next);
        ring[next & mask] = b;
        if (b != kNoBin) counted(next, b);
    }
}
