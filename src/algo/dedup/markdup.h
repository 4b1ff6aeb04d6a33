// Which reads of a window are duplicates, decided per library. Two pairs
// are duplicates when both ends start at the same unclipped 5' positions
// with the same orientations and mate contig: the best-scoring pair is kept.
// A fragment (no mapped mate) is a duplicate when a kept pair has an end at
// its position and strand, or a better fragment starts there. A pair whose
// mate lies far away is judged with the mate's values from the score-info
// file. Also the optical clustering of each duplicate group and mate repair
// (mate-unmapped and mate-reverse bits, insert size).
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/dedup/histogram.h"

class Read;
class MateInfoBase;
struct MateInfo;

struct DedupParams {
    int32_t pair_start_dist_thr = 600;
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t clip = 1;
};

// The per-library counters, by name in the summary and the metrics.
enum DedupCounter : int {
    kCountReads,
    kCountChimericPaired,
    kCountSecondarySupplementary,
    kCountUnmapped,
    kCountPaired,
    kCountUnpaired,
    kCountOpticalDup,
    kCountDuped,
    kCountDupedPaired,
    kCountDupedUnpaired,
    kCountDupedChimericPaired,
    kCountUErrors,
    kCountRErrors,
    kCountIsizeErrors,
    kDedupCounterCount
};
extern const char* const kDedupCounterNames[kDedupCounterCount];

// One library's counters; one never incremented is absent from the map.
struct DedupCounts {
    uint64_t values[kDedupCounterCount] = {};
    uint32_t present = 0;
    void add(int counter, uint64_t n = 1) {
        values[counter] += n;
        present |= 1u << counter;
    }
    void clear() { *this = DedupCounts(); }
    // Adds the present counters into map by name.
    void addTo(std::map<std::string, uint64_t>& map) const;
};

// The reads a window handles: start in [minStart, hi), end above lo.
struct DedupWindow {
    uint32_t minStart = 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
    bool contains(const Read& read) const;
};

// A mate repair: the corrected flag and insert size of one read.
struct MateFix {
    int32_t flag;
    int32_t isize;
};
typedef std::unordered_map<const Read*, MateFix> FixTable;
typedef std::unordered_set<const Read*> DuplicateSet;

// Empties a per-window hash table. clear() keeps the buckets, and wiping
// them costs their number: after one deep pile every later window of the
// engine would pay for the pile again. Past a few thousand buckets the
// table starts afresh.
template <class Table>
void resetWindowTable(Table& table) {
    if (table.bucket_count() > 8192)
        Table().swap(table);
    else
        table.clear();
}

struct PairEntry {
    int32_t library;
    int32_t score;
    int32_t pos1;
    int32_t pos2;
    int32_t ordinal;
    int32_t mateContig;
    const Read* endA;
    const Read* endB;
    uint8_t orientation;  // bit 0: end A reverse; bit 1: end B reverse
    uint8_t duplicate;
    uint8_t mateMissing;
};

struct FragmentEntry {
    int32_t library;
    int32_t pos;
    int32_t score;
    int32_t ordinal;
    uint8_t strand;
    uint8_t duplicate;
    uint8_t mappedMate;
    const Read* read;
};

// The tie order of pair entries: true when a sorts before b.
bool pairEntryLess(const PairEntry& a, const PairEntry& b);
bool fragmentEntryLess(const FragmentEntry& a, const FragmentEntry& b);

// The number of optical duplicates among the n entries of one duplicate
// group, counted only where the group's first end A is held in the window.
int32_t markOpticalDuplicates(const PairEntry* entries, int32_t n, const DedupWindow& window, int32_t dist);

// Mate repair of a pair of held reads, and of a read from its far mate's
// record; entries only for reads of the window whose fields change.
void fixMatePair(FixTable& table, const Read& a, const Read& b, const DedupWindow& window);
void fixMateFromEntry(FixTable& table, const Read& read, const MateInfo& mate, const DedupWindow& window);

// Whether a read's mate is near enough to be in the window's reads (no
// record of it was written then).
bool mateIsNear(const Read& read, int32_t pairStartDistThr);

// The marking of one window, with buffers kept between windows.
class DuplicateMarker {
public:
    // reads: every read fetched for the window, in cache order. Adds the
    // duplicates to dups and counts into counters (and histograms, by
    // library). With fixes, mate repair takes part (the fix table is filled).
    void markDup(const DedupParams& params, const MateInfoBase& mates, const DedupWindow& window,
                 const std::list<Read*>& reads, DuplicateSet& dups, const std::vector<int32_t>& libraryOfReadGroup,
                 std::vector<DedupCounts>& counters, int32_t opticalDist, std::vector<Histogram>& histograms,
                 FixTable* fixes);
    // Mate repair alone: fills fixes for the reads of the window.
    void fixMate(const DedupParams& params, const MateInfoBase& mates, const DedupWindow& window,
                 const std::list<Read*>& reads, FixTable& fixes);

    // The entries of the last markDup, sorted, for tests.
    std::vector<PairEntry> pairs;
    std::vector<FragmentEntry> fragments;

private:
    int32_t ordinalOf(const Read* read) const;

    std::unordered_map<const Read*, int32_t> ordinals;
    std::vector<std::unordered_set<uint64_t>> pairEnds;
    std::vector<int64_t> optical;
};

// The library of a read: by its read group, 0 without one.
int32_t libraryOf(const Read& read, const std::vector<int32_t>& libraryOfReadGroup);
