// Read base counting for depth of coverage: which bases of which reads add
// to the per-read-group counts of a window's positions, with mapping- and
// base-quality bounds, deletions, read-through clipping of short-insert
// pairs and the ways of counting the overlap of two mates.
#pragma once
#include <array>
#include <climits>
#include <cstdint>
#include <list>
#include <vector>

#include "readdata/read.h"

// The counts of one read group at one position.
struct LocusCount {
    int32_t depth;
    int32_t counts[6];  // A, C, G, T, N, D
};

enum : int { kCountA = 0, kCountC, kCountG, kCountT, kCountN, kCountD };

// Base letter -> index in LocusCount::counts; any byte that is not one of
// A C G T N D (either case) counts as N.
extern const std::array<uint8_t, 256> baseCodes;

struct BaseCountSettings {
    int32_t minMapQual = -1;
    int32_t maxMapQual = INT32_MAX;
    int32_t minBaseQual = -1;
    int32_t maxBaseQual = 127;
    // 0: every read on its own; 1: the first mate's bases in an overlap;
    // other: one base per overlap position where the mates agree.
    int32_t countType = 0;
    bool ignoreDelSites = false;
    bool includeDel = false;
    // Only the depths are used: match bases add to the depth without
    // their letters being looked at (the base counts stay 0).
    bool depthOnly = false;
};

// Counts reads into rows of LocusCounts: row r (the read group of index r in
// the merged header) starts at rows + r * stride, entry p - begin for
// position p of the window [begin, c).
class BaseCounter {
public:
    BaseCounter(const BaseCountSettings& settings, LocusCount* rows, uint32_t rowCount, uint32_t stride,
                uint32_t begin, uint32_t c)
        : s(settings), rows(rows), rowCount(rowCount), stride(stride), begin(begin), c(c) {}
    // With depthOnly: a block whose every base passes adds +1 at its start
    // and -1 at its end here instead of 1 per base (row r at r * (stride + 1),
    // zeroed by the caller); addRuns() then folds them into the depths.
    void useRuns(int32_t* runRows) { runs = runRows; }
    void addRuns();

    void countSingles(const std::list<Read*>& reads);
    // pairs: mates one after the other, the earlier-listed mate first.
    void countPairs(const std::list<Read*>& pairs);

    // The part [from, to) of a block of a read (inside the window).
    void countBlock(const Read* read, const Read::BlockIter& it, uint32_t from, uint32_t to);
    // The overlap [u, v) of two match blocks, counted once.
    void countOverlap(const Read* a, const Read* b, const Read::BlockIter& ia, const Read::BlockIter& ib, uint32_t u,
                      uint32_t v);

private:
    bool mapqPasses(const Read* read) const { return read->mapq >= s.minMapQual && read->mapq <= s.maxMapQual; }
    bool qualPasses(uint8_t q) const { return q >= s.minBaseQual && q <= s.maxBaseQual; }
    LocusCount* rowOf(const Read* read) const;
    // Whether each of the n qualities lies within the base-quality bounds.
    bool allQualsPass(const uint8_t* q, int64_t n) const;
    // Starts the read's blocks over its counting window: false when the
    // window is empty or the read has no row.
    bool beginRead(const Read* read, Read::BlockIter& it) const;

    const BaseCountSettings& s;
    LocusCount* rows;
    int32_t* runs = nullptr;
    uint32_t rowCount;
    uint32_t stride;
    uint32_t begin, c;
};
