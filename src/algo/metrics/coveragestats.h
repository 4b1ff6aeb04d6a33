// Depth statistics of CoverageMetrics: the key of a partition value, the
// depth bins shared by every histogram of a run, the depth histogram of one
// partition value, the statistics of a shard, region, gene or run, and what
// the reports read off a histogram (quantiles, percent above a threshold,
// region medians). Plain in-memory data; no input or output.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Partition types: index into PartitionKey::ids; the type's bit is 1 << index.
enum PartitionType : int { kPartSample = 0, kPartReadGroup, kPartLibrary, kPartPlatform, kPartCenter, kPartTypes };

// One partition value: the ids (dictionary indexes, -1 for a missing tag) of
// the read group that created it, and the mask of the fields that count.
// Fields outside the mask take part in neither order nor equality.
struct PartitionKey {
    int32_t ids[kPartTypes] = {-1, -1, -1, -1, -1};
    int32_t mask = 0;
};

// Mask first, then the masked fields in type order, each as a signed int
// (-1, a missing tag, first).
inline bool operator<(const PartitionKey& a, const PartitionKey& b) {
    if (a.mask != b.mask) return a.mask < b.mask;
    for (int f = 0; f < kPartTypes; f++)
        if ((a.mask >> f) & 1 && a.ids[f] != b.ids[f]) return a.ids[f] < b.ids[f];
    return false;
}
inline bool operator==(const PartitionKey& a, const PartitionKey& b) { return !(a < b) && !(b < a); }

// The depth bins of a run. Bin i starts at edges[i]; the last bin is open
// upwards. The first edge is always 0 once check() has passed.
struct HistogramBins {
    int32_t low = 1;         // histogram_low
    int32_t high = 500;      // histogram_high
    int32_t binCount = 499;  // histogram_bin_count; the linear build may lower it
    int32_t scale = 1;       // 1 log, 0 linear
    std::vector<int32_t> edges;
    // Bin of each depth 0, 1, ... below the last edge, then one more entry.
    // int32 rather than int16: a linear scale with many bins passes 32767.
    std::vector<int32_t> binOfDepth;

    // Refuses, naming the option, the settings that give no usable bins: a
    // negative low, a high not above the low (not above 1 on the log scale,
    // which lifts a low of 0 to 1), a bin count below 1, and a lookup or bin
    // count too large to hold. Throws std::invalid_argument(algoName + ": ...").
    void check(const std::string& algoName) const;
    // Fills edges and the lookup.
    void build();

    int binOf(int64_t depth) const {
        if (depth < 0) return 0;
        if (depth < high) return binOfDepth[size_t(depth)];
        return int(edges.size()) - 1;
    }
    int32_t edge(int64_t k) const {
        if (k < 0) return 0;
        if (k < int64_t(edges.size())) return edges[size_t(k)];
        return high;
    }
};

// Depth histogram of one partition value. Empty (no counts, no bins) until
// its first observation or merge.
struct DepthHistogram {
    std::vector<int64_t> counts;  // one per bin
    int64_t lociCount = 0;        // observations
    const HistogramBins* bins = nullptr;
    int64_t depthSum = 0;

    // Sets the bins and zero counts for every bin, ready for add().
    void start(const HistogramBins* b) {
        bins = b;
        counts.assign(b->edges.size(), 0);
    }
    // One observation; start() first.
    void add(int64_t depth) {
        counts[size_t(bins->binOf(depth))]++;
        lociCount++;
        depthSum += depth;
    }
    // Adds s into this one: a copy of s when this one is empty, else bin by bin.
    void merge(const DepthHistogram& s);
};

// Histograms of one partition type: value -> histogram, in key order.
typedef std::map<PartitionKey, DepthHistogram> ValueHistograms;

// Statistics of a shard, a region, a gene or the run.
struct CoverageStats {
    int64_t lociCount = 0;   // positions counted
    int64_t totalDepth = 0;  // sum of their total depth over all read groups
    std::map<int32_t, ValueHistograms> byPartition;  // mask (ascending) -> values

    // Adds other into this one, creating missing values under copies of
    // other's keys.
    void add(const CoverageStats& other);
    void clear() {
        lociCount = 0;
        totalDepth = 0;
        byPartition.clear();
    }
    // Creates the histograms of keys under mask when missing (started with
    // bins) and appends pointers to them to out, in the order of keys. The
    // pointers stay valid until the statistics are cleared or moved from; a
    // caller resolves once per shard and adds per position through them.
    void resolve(int32_t mask, const std::vector<PartitionKey>& keys, const HistogramBins* bins,
                 std::vector<DepthHistogram*>& out);
};

// The first edge above the bin holding the q-quantile of the observations:
// "1" for a histogram that never got data, ">high" past the last bin.
std::string granularQuantile(const DepthHistogram& h, double q);
// Percent of observations in the bin holding threshold and above (the whole
// bin counts), + 1e-12; 1e-12 without observations.
double percentAbove(const DepthHistogram& h, int32_t threshold);
// The lower edge of the bin holding the median observation.
double regionMedian(const DepthHistogram& h);

// Over the completed regions, entry k of a partition type's list collects
// the (k + 1)-th highest region median of its partition values.
struct IntervalDepthHistogram {
    std::vector<int64_t> counts;  // one per bin
    int64_t regionCount = 0;
    const HistogramBins* bins = nullptr;
};

// Files one completed region's medians (values: the region's histograms of
// one partition type) into that type's list, creating its entries at the
// first region.
void updateIntervalHistograms(const ValueHistograms& values, const HistogramBins& bins,
                              std::vector<IntervalDepthHistogram>& list);
