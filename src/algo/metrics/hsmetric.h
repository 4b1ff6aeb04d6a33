// Hybrid-selection (capture) metrics: reads and bases on, near and off the
// baits, on-target bases and per-base depth of every target a read touches,
// and the summary derived from them (coverage, fold-80 penalty, dropouts,
// library size and sequencing-effort penalties), as one 43-column table.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"
#include "driver/intervallist.h"

class FastaReader;

typedef std::vector<std::vector<IntervalList::Entry>> PerContigIntervals;

// What every metric of a run shares about the bait set.
struct BaitSetInfo {
    std::string name;
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    // Per contig (reference order), the GC fraction of each target in list order.
    std::vector<std::vector<double>> targetGC;
    // Per contig, the key of its first target (targets numbered over the
    // whole list, contig by contig), made once for all the run's metrics:
    // one per shard, each building its own, would cost shards x contigs.
    std::shared_ptr<const std::vector<uint32_t>> contigKeyBase;
};

// The key of each contig's first target in list (see BaitSetInfo).
std::shared_ptr<const std::vector<uint32_t>> targetKeyBases(const std::vector<std::vector<IntervalList::Entry>>& list);

// The GC share of [begin, end) of a contig (clipped to it): 0.5 when the
// clipped window is empty. Throws when the reference cannot be read.
double gcFraction(FastaReader& reference, const char* contig, uint32_t contigLength, uint32_t begin,
                  uint32_t end);

// The BAIT_SET name of a baits path: cut before its last ".", then the part
// after its last "/".
std::string baitSetName(const std::string& path);

// Picard's library-size estimate from n read pairs of which c are unique.
// Throws "Invalid values for pairs and unique pairs: n, c" for inputs that
// cannot come from duplicates.
int64_t librarySizeEstimate(int64_t n, int64_t c);

// The interval indexes of list (one contig's sorted, merged intervals)
// that overlap [readBegin, readEnd) once widened by w on both sides; the
// scan starts at cursor, which moves forward past intervals the read (and
// every later read of the contig) lies beyond.
void collectOverlaps(int32_t readBegin, int32_t readEnd, const std::vector<IntervalList::Entry>& list,
                     uint32_t& cursor, int32_t w, std::vector<uint32_t>& out);

class TargetMetric : public ReadMetrics {
public:
    // Depth of one target, one count per base, saturating at kMaxDepth.
    typedef std::vector<int16_t> DepthArray;
    static constexpr int kMaxDepth = 32767;

    TargetMetric(const int32_t* near, const BaitSetInfo* baitInfo, const PerContigIntervals* targetList,
                 int64_t targetCount, const PerContigIntervals* baitList);

    void handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override { summarize(); }
    int64_t count() const override { return TOTAL_READS; }

    // Derives the twenty summary values from the counters and depths.
    void summarize();
    // Adds the depths of [begin, end) to a target's array (made on first use).
    void addDepth(uint32_t targetKey, const IntervalList::Entry& target, uint32_t begin, uint32_t end);
    // Targets longer than this keep, per metric, only the stretch of bases
    // their reads reached, so that a shard touching a long target holds and
    // hands on an array the size of its own reach, not of the target.
    static constexpr uint32_t kWholeArrayLimit = 1u << 16;

    const int32_t* nearDistance;
    const BaitSetInfo* info;
    const PerContigIntervals* targets;
    int64_t targetIntervalCount;
    const PerContigIntervals* baits;

    int64_t TOTAL_READS = 0, PF_READS = 0, PF_BASES = 0, PF_UNIQUE_READS = 0, PF_SELECTED_PAIRS = 0,
            PF_SELECTED_UNIQUE_PAIRS = 0, PF_UQ_READS_ALIGNED = 0, PF_UQ_BASES_ALIGNED = 0, ON_BAIT_BASES = 0,
            NEAR_BAIT_BASES = 0, OFF_BAIT_BASES = 0, ON_TARGET_BASES = 0, ON_TARGET_FROM_PAIR_BASES = 0;
    // Keyed by the target's place over the whole list (contig by contig, in
    // list order), so every metric of the run names a target alike and the
    // map walks targets in genome order.
    std::map<uint32_t, DepthArray> targetDepth;
    // The targets whose array holds only a stretch of their bases: the
    // offset of the array's first entry from the target's begin. A target
    // missing here has an array over all its bases (or none).
    std::map<uint32_t, uint32_t> depthOffset;

    double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0, PCT_SELECTED_BASES = 0,
           PCT_OFF_BAIT = 0, ON_BAIT_VS_SELECTED = 0, MEAN_BAIT_COVERAGE = 0, FOLD_ENRICHMENT = 0,
           MEAN_TARGET_COVERAGE = 0, ZERO_CVG_TARGETS_PCT = 0, FOLD_80_BASE_PENALTY = 0,
           PCT_TARGET_BASES_2X = 0, PCT_TARGET_BASES_10X = 0, PCT_TARGET_BASES_20X = 0, PCT_TARGET_BASES_30X = 0,
           PCT_TARGET_BASES_40X = 0, PCT_TARGET_BASES_50X = 0, PCT_TARGET_BASES_100X = 0, AT_DROPOUT = 0,
           GC_DROPOUT = 0;

    uint32_t targetCursor = 0;
    uint32_t baitCursor = 0;

protected:
    // First key of each contig's targets: the run's shared table when the
    // bait set info has one for these targets.
    std::shared_ptr<const std::vector<uint32_t>> contigKeyBase;

private:
    void resetDerived();
    // The target of a key.
    const IntervalList::Entry& targetOf(uint32_t targetKey) const;
    // Makes the array of a target cover [offset, offset + length) of its
    // bases, the new ones at 0; returns the array's first covered offset.
    uint32_t growDepth(uint32_t targetKey, uint32_t targetLength, uint32_t offset, uint32_t length);
    // Turns every stretch into an array over all the target's bases.
    void widenDepths();
    // "contig:begin+1-end:sum:d1, d2, ..." per target with depth, on stderr.
    void dumpDepths() const;

    // Scratch of handleRead, kept to spare allocations.
    std::vector<uint32_t> overlapTargets, nearBaits;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
};

class HsMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;
    void reset() override;
    void finalize() override;
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;

    double BAIT_DESIGN_EFFICIENCY = 0, PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
    int64_t HS_LIBRARY_SIZE = 0;
    double HS_PENALTY_10X = 0, HS_PENALTY_20X = 0, HS_PENALTY_30X = 0, HS_PENALTY_40X = 0, HS_PENALTY_50X = 0,
           HS_PENALTY_100X = 0;
};

// The fold over-sequencing needed for goal coverage on 80% of the target
// bases, from the library size and the metric's counters; -1 when it cannot
// be found, 0 without a library size.
double hsPenalty(int64_t librarySize, const BaitSetInfo& info, const TargetMetric& metric, int goal);

class HsMetricBuilder : public ReadMetricsFactory {
public:
    HsMetricBuilder(std::shared_ptr<IntervalList> targetList, std::shared_ptr<IntervalList> baitList,
                    BaitSetInfo baitInfo);
    ReadMetrics* create() const override;

    int32_t nearDistance = 250;
    std::shared_ptr<IntervalList> targets;  // one list may serve as both
    std::shared_ptr<IntervalList> baits;
    BaitSetInfo info;
};

class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(DriverContext* ctx, int argc, char** argv);
    // Opens the output; its message begins with the algo's name.
    void openOutputs() override;

private:
    // Loads one list, refuses any kind but a Picard list, normalizes it.
    std::shared_ptr<IntervalList> loadList(const std::string& path);
};
