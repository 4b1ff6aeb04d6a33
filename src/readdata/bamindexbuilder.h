// Builds the bins, chunks, pseudo-bins and linear index of a ".bai" from the
// record positions of a coordinate-sorted BAM stream, checking the sort order
// on the way. A builder either fills a BamIndex directly, or covers one
// reference of one shard part and is later merged into the whole file's
// builder with its virtual offsets shifted to the part's place in the file.
#pragma once
#include <cstdint>
#include <vector>

#include "readdata/bamindex.h"

class BamIndexBaseHelper {
public:
    virtual ~BamIndexBaseHelper() {}
    // Adds reference tid of other (its only one) or, for tid < 0, its reads
    // without coordinates, moving its virtual offsets by shift.
    virtual void merge_one(BamIndexBaseHelper* other, int32_t tid, uint64_t shift) = 0;
    // merge_one for every reference of other, then its reads without coordinates.
    virtual void merge(BamIndexBaseHelper* other, uint64_t shift) = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
public:
    static constexpr uint64_t kUnset = ~uint64_t(0);

    // One reference starting at firstTid, with its own tables; base is the
    // position of linear window 0 (a multiple of 16384).
    BamIndexHelper(int32_t firstTid, int32_t base);
    // Fills index (all its references); records start at startOffset, the
    // virtual offset right after the header.
    BamIndexHelper(BamIndex* index, uint64_t startOffset);
    ~BamIndexHelper() override;
    BamIndexHelper(const BamIndexHelper&) = delete;
    BamIndexHelper& operator=(const BamIndexHelper&) = delete;

    void merge_one(BamIndexBaseHelper* other, int32_t tid, uint64_t shift) override;
    void merge(BamIndexBaseHelper* other, uint64_t shift) override;

    // Closes the open chunk and reference at endOffset; unless partial, also
    // joins chunks that meet in one BGZF block and fills the linear index.
    void finish(uint64_t endOffset, bool partial);
    // Adds one record in file order: 0, or -1 for the first record without
    // coordinates. Throws std::runtime_error on a sort-order violation; name
    // (may be null) only appears in that message.
    int bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t flag, uint64_t offset,
               const char* name);

    // Bin and linear tables of the builder's reference tid (firstTid based).
    BamIndex::BinMap& binsOf(int32_t tid) { return (*bins)[slot(tid)]; }
    std::vector<uint64_t>& linearOf(int32_t tid) { return (*linear)[slot(tid)]; }

    int32_t firstTid = 0;
    int32_t nRefs = 1;
    int32_t lastBin = -1;
    int32_t saveBin = -1;
    int32_t firstBin = -1;
    int32_t lastCoor = -1;
    int32_t lastTid = -1;
    int32_t saveTid = -1;
    uint64_t saveOffset = 0;
    uint64_t nMapped = 0;
    uint64_t nUnmapped = 0;
    uint64_t refBegin = 0;
    uint64_t refEnd = 0;
    uint64_t nNoCoor = 0;
    uint64_t firstNoCoorOffset = kUnset;
    int32_t base = 0;
    uint64_t* noCoorOut = nullptr;  // receives nNoCoor on destruction

private:
    size_t slot(int32_t tid) const;
    bool covers(int32_t tid) const { return tid >= firstTid && tid - firstTid < nRefs; }
    void addChunk(int32_t tid, int32_t bin, uint64_t begin, uint64_t end);
    void addPseudoBin(int32_t tid, uint64_t begin, uint64_t end);

    std::vector<BamIndex::BinMap>* bins;
    std::vector<std::vector<uint64_t>>* linear;
    // The tables of a standalone builder; a builder over an index borrows its.
    std::vector<BamIndex::BinMap> ownBins;
    std::vector<std::vector<uint64_t>> ownLinear;
};

// The standard BAI bin of [beg, end).
int32_t baiBin(uint32_t beg, uint32_t end);

// Positions a .bai can hold: [0, 2^29). Beyond, the bins of the scheme run
// into the pseudo-bin and past the last one, and readers miss the records.
constexpr uint32_t kBaiMaxPosition = 1u << 29;

// "disable_bam_max_bin": read from the environment at start-up; when on, no
// pseudo-bins are made. Tests switch it with this setter.
bool disableBamMaxBin();
void setDisableBamMaxBin(bool on);
