// The window of reads through which every algo sees the read inputs: the
// reads of one contig overlapping a moving range, merged from all inputs in
// coordinate order, each a BAMRead with its read group, its contigs numbered
// in the merged dictionary and its qualities recalibrated when a table
// applies. One per worker (and one in the entry point, never advanced).
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamheader.h"
#include "readdata/qualcaltable.h"
#include "readdata/read.h"

// The cached reads in merge order. Reads are appended at the back and
// mostly released from the front, so a vector with a moving head serves
// both without a node allocation per read.
class ReadList {
public:
    size_t size() const { return items_.size() - head_; }
    bool empty() const { return head_ == items_.size(); }
    Read** begin() { return items_.data() + head_; }
    Read** end() { return items_.data() + items_.size(); }
    void push_back(Read* read) { items_.push_back(read); }
    // Deletes every read.
    void freeAll();
    // Drops the `removed` null entries among the first `prefix` ones,
    // keeping the order of the others.
    void compactPrefix(size_t prefix, size_t removed);
    // Changes whenever reads leave the list, so a position a scan kept
    // (counted from begin()) still names the same read while it stays.
    uint64_t generation() const { return generation_; }

private:
    std::vector<Read*> items_;
    size_t head_ = 0;
    uint64_t generation_ = 0;
};

class ReadCache {
public:
    // The inputs must be open; they are not owned. Throws what the header
    // merge throws.
    explicit ReadCache(const std::vector<BAMHandle*>& inputs);
    virtual ~ReadCache();
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;

    // Links recalibration tables (not owned) to the read groups; throws
    // std::invalid_argument "Conflicting QualCal tables". With report, warns
    // of every read group that keeps its qualities (the run's cache does;
    // the workers' caches, linking the same groups again, stay quiet).
    void setQualCal(const std::vector<QualCalTable*>& tables, bool report = true);
    // Selects a contig by name: its merged entry, or null (and no contig)
    // for a null or unknown name.
    const Contig* setContig(const char* name);
    // Moves the window to [start, end), fetching what is missing and freeing
    // the reads wholly before start. reach is
    // the furthest end the caller asks for before it moves elsewhere (the end
    // of its shard): reading ahead stops there, as reads past it would be
    // made for a stretch that is likely another worker's.
    void advance(uint32_t start, uint32_t end, uint32_t reach = UINT32_MAX);
    // Appends the cached reads overlapping [begin, end) that pass the mask;
    // frees reads wholly before the window start on the way. Returns the
    // size of out, or 0 when the range lies outside the window.
    int64_t getReads(uint32_t begin, uint32_t end, uint32_t mask, std::list<Read*>& out);
    // The same into a vector, for callers that take a region's reads again
    // and again: no list node per read.
    int64_t getReads(uint32_t begin, uint32_t end, uint32_t mask, std::vector<Read*>& out);
    // The end of the reference span a read counts as covering here: a read
    // whose CIGAR covers no reference base covers the single base at pos.
    static uint32_t coveredEnd(const Read* r) { return uint32_t(r->end) + (r->end == r->pos ? 1 : 0); }
    int64_t getAllReads(uint32_t mask, std::list<Read*>& out);
    // Replaces the content with the next at most count reads without
    // coordinates; returns how many were made.
    int fillUnmapped(int count);
    int64_t indexedReadCount() const;
    void clear();

    int32_t contig = -1;
    uint32_t windowStart = 0;
    uint32_t windowEnd = 0;
    ReadList reads;
    std::vector<QualCalTable*> tables;
    std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates;
    std::vector<QualCalRGInfo> rgInfo;
    MergedBamHeader header;
    int64_t readCount = 0;

private:
    // One input's iterator in the merge heap.
    struct HeapEntry {
        BAMHandle::FetchState* state;
        int input;
    };
    void fill(uint32_t start, uint32_t end, uint32_t minStart);
    // Frees the cached reads that end at or before start: before reads are
    // taken, and whenever the window moves, as a window may move along a
    // whole contig without any engine taking reads (engines that read only
    // variants, or take reads only at sparse sites).
    void releaseBefore(uint32_t start);
    template <class Out>
    int64_t collectReads(uint32_t begin, uint32_t end, uint32_t mask, Out& out);
    // Whether every input of the contig reads on from the window's end over
    // `gap` bases without a seek through the index.
    bool readsOnOver(uint32_t gap) const;
    // A read from the iterator's current record, with what the iterator
    // already knows of it.
    void makeRead(const BAMHandle::FetchState& state, int input);
    // Makes reads from the heap in merge order, at most `limit` of them.
    int64_t drainHeap(int64_t limit);

    std::vector<HeapEntry> heap_;
    uint32_t askedEnd_ = 0;  // the furthest end asked for on this contig
};
