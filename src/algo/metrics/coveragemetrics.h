// Depth of coverage: for every position of the traversed regions, the depth
// and base counts per read group, summed per partition value of the read
// groups (by sample, read group, library, platform, center or combinations),
// written as one line per position, and depth histograms per partition value
// gathered per shard for the coverage reports.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/coveragereports.h"
#include "algo/metrics/coveragestats.h"
#include "algo/metrics/coveragewalk.h"
#include "driver/algo.h"

// Hand formatting of the per-locus lines, equal to printf's.
namespace locusformat {
// "%ld" of v (negative values through printf); returns the end.
char* putNegative(char* out, int64_t v);
inline char* putInt(char* out, int64_t v) {
    if (v < 0) return putNegative(out, v);
    uint64_t u = uint64_t(v);
    int n = 1;
    for (uint64_t t = u; t >= 10; t /= 10) n++;
    char* end = out + n;
    do {
        *--end = char('0' + u % 10);
        u /= 10;
    } while (u);
    return out + n;
}
// The "%.2f" texts of total / n for small totals, made once by printf.
class Average {
public:
    explicit Average(int32_t n);
    // "%.2f" of (double)total / n.
    char* put(char* out, int64_t total) const;

private:
    static constexpr int kCached = 2048;
    int32_t n;
    std::vector<std::array<char, 16>> cache;  // text, then zeros
    std::vector<uint8_t> length;
};
}  // namespace locusformat

class CoverageMetrics : public Algo {
public:
    // Partition types by index: sample, readgroup, library, platform, center.
    static constexpr int kTypeCount = 5;
    struct ValueDictionary {
        std::map<std::string, int32_t> index;
        std::vector<std::string> names;
        void add(const char* text);
    };
    struct ReadGroupKey {
        int32_t ids[kTypeCount];
    };

    class Result : public Algo::Result {
    public:
        std::string partPath;  // empty when no part was written
        CoverageStats stats;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(CoverageMetrics* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Algo::Result* finishShard() override;

    private:
        // Lines, histogram observations and counts of [from, to) from the rows.
        void countPositions(uint32_t from, uint32_t to);
        char* putLine(char* out, uint32_t pos, int64_t total);
        void flushPart();

        CoverageMetrics* owner;
        std::string refText;
        uint32_t refBegin = 0;
        std::vector<LocusCount> rows;
        std::vector<int32_t> runs;  // depth runs of whole blocks (depths only)
        uint32_t stride = 0;
        std::list<Read*> reads, pairs;
        std::string partPath;
        FILE* part = nullptr;
        std::vector<char> lineBuffer;
        size_t lineUsed = 0;
        std::string contigPrefix;  // "<contig>:", zero-padded to whole 16-byte pieces
        size_t contigPrefixLength = 0;
        size_t lineMax = 0;
        CoverageStats stats;
        std::vector<DepthHistogram*> slots;  // one per value column, once per shard
        std::vector<LocusCount> columns;     // the value columns of one position
    };

    CoverageMetrics(DriverContext* ctx, int argc, char** argv);
    ~CoverageMetrics() override;
    // Opens the per-locus output and writes its header.
    void openOutputs() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // Completes the reports, then checks and closes the per-locus output.
    void finish() override;

    // The partition key of read group rg (merged-header index) for a mask.
    PartitionKey keyOf(size_t rg, int32_t mask) const;
    // The sample text (or "null"), then "_<tag>_<text>" per other type of the mask.
    std::string partitionLabel(const PartitionKey& key) const;
    // The long names of the mask's types in bit order, joined by "_".
    static std::string partitionTypeName(int32_t mask);
    // Adds the mask of a --partition text: 0, -1 for an unknown piece, -2
    // for readgroup combined with another type.
    static int parsePartition(const std::string& text, std::vector<int32_t>& masks);

    // Options.
    BaseCountSettings counting;
    bool printBaseCounts = false, omitBaseOutput = false, omitLocusStat = false, omitIntervalStat = false,
         omitSampleStat = false, includeRefN = false;
    std::string geneListPath;
    std::vector<int32_t> masks;  // ascending
    std::vector<int32_t> covThresh;
    HistogramBins bins;
    std::string outputPath;

    // Partition values.
    ValueDictionary dictionaries[kTypeCount];
    std::vector<ReadGroupKey> readGroupKeys;               // by read-group index
    std::map<int32_t, std::vector<PartitionKey>> keysByMask;  // distinct values in key order
    // Value column (masks ascending, values in key order) of read group rg
    // for the mask of index m: columnOf[rg * masks.size() + m].
    std::vector<uint32_t> columnOf;
    uint32_t columnCount = 0;
    std::vector<locusformat::Average> averages;  // per mask: total / its value count

    // The reports of the run; the merger hands each shard's statistics to it.
    std::unique_ptr<CoverageReports> reports;
    FILE* output = nullptr;

private:
    // Appends a part's bytes to the output; throws naming the file that failed.
    void appendPart(FILE* in, const std::string& partPath);
};
