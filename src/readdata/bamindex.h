// The ".bai" index of a coordinate-sorted BAM file: the standard binning
// scheme with chunks of BGZF virtual offsets, a linear index of 16384-base
// windows, a pseudo-bin per reference (file span, mapped and unmapped
// counts) and the count of reads without coordinates.
#pragma once
#include <cstdint>
#include <map>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bamhandle.h"

// A range [begin, end) of BGZF virtual offsets, compared unsigned.
struct BamChunk {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool operator<(const BamChunk& o) const {
        return begin != o.begin ? begin < o.begin : end < o.end;
    }
    bool operator==(const BamChunk& o) const { return begin == o.begin && end == o.end; }
};

class BamIndex : public BamIndexBase {
public:
    static constexpr int32_t kPseudoBin = 37450;
    static constexpr int kLinearShift = 14;

    typedef std::vector<BamChunk> ChunkList;
    typedef std::map<int32_t, ChunkList> BinMap;

    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
    public:
        ChunkList chunks;
    };

    BamIndex(const std::string& path, int saveOnDestroy);
    ~BamIndex() override;

    // Loads the index of the BAM file dataPath (dataPath + ".bai", else the
    // name with ".bam" replaced by ".bai"). Returns 0; throws
    // std::invalid_argument when the file is missing, not an index, or cut
    // short or damaged.
    int load(const std::string& dataPath);
    // Writes the index; returns 0, throws std::invalid_argument when the file
    // cannot be created or written.
    int save(const std::string& indexPath) const;
    // Appends the chunks of [beg, end) on tid: 1 when end < beg or tid < 0,
    // else 0 (nothing for a reference the index does not have).
    int query(int32_t tid, uint32_t beg, uint32_t end, ChunkList& chunks) const;
    int query(int32_t tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) override;
    // Where the reads without coordinates start, and whether it is exact.
    std::pair<int64_t, bool> unmappedOffset(bool lastChunkBegin) const;
    // The virtual offset just past the last record of reference tid (the
    // pseudo-bin's end, else the largest chunk end), 0 when it has none.
    uint64_t recordsEnd(int32_t tid) const;
    // The largest end of any chunk (the pseudo-bins' file spans included):
    // where the indexed records end; 0 when the index has none.
    uint64_t largestChunkEnd() const;
    // n_no_coor plus the mapped and unmapped counts of every pseudo-bin.
    uint64_t readCount() const;
    // Debug listing, only when "bam_index_print" is set.
    void print(FILE* out) const;
    // Sizes the per-reference tables for n references (a writer's index).
    void resize(int32_t n);
    // Builds the index from the BAM file dataPath: 0, or 1 when it has no
    // header; throws on unsorted records (bamindexbuilder.cpp).
    int build(const std::string& dataPath);

    // The index file name load() uses for a BAM file.
    static std::string indexPathFor(const std::string& dataPath);

    int saveOnDestroy = 0;
    int32_t n_ref = 0;
    uint64_t n_no_coor = 0;
    std::vector<BinMap> bins;
    std::vector<std::vector<uint64_t>> linear;
};
