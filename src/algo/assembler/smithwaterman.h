// Affine-gap alignment of an alternate sequence (haplotype, graph path or
// read) against a reference: global on the alternate's side, free on the
// reference's, with the alternate's overhangs written as the strategy says.
// Scores are never floored at 0: this is not the textbook local alignment.
//
// Matrices have one row per reference position and one column per
// alternate position; endRow/endColumn of the result are in those terms.
#pragma once
#include <cstddef>
#include <cstdint>

#include "algo/assembler/cigar.h"

namespace SMITHWATERMAN {

enum OverhangStrategy : int32_t {
    SOFTCLIP = 0,
    BOTH_AS_INDEL = 1,
    LEADING_AS_INDEL = 2,
    IGNORE_OVERHANG = 3,
};

// A block of at least `bytes` for matrices kept from call to call: from
// 2 MB on, on 2 MB boundaries with transparent huge pages (one fault per
// 2 MB, not one per 4 KB). Freed with free(); null when out of memory.
void* allocateMatrixBlock(size_t bytes);

// A kept aligner's block that grows in place, in 2 MB steps on transparent
// huge pages. Its addresses are reserved once, so a growth keeps the pages
// already touched: a thread's matrices of a few hundred KB, taken afresh at
// every growth and faulted in 4 KB at a time, cost more in page faults than
// one zeroed 2 MB page.
class GrowingBlock {
public:
    GrowingBlock() = default;
    ~GrowingBlock();
    GrowingBlock(const GrowingBlock&) = delete;
    GrowingBlock& operator=(const GrowingBlock&) = delete;
    // The block's start, with at least `bytes` usable; throws
    // std::bad_alloc. Callers write every byte they read after a growth.
    void* reserve(size_t bytes);
    size_t usable() const { return usable_; }

private:
    char* base_ = nullptr;
    size_t reserved_ = 0;
    size_t usable_ = 0;
};

// Minus infinity of the gap recurrences.
constexpr int32_t kMinusInf = -1073741824;

struct SWResult {
    explicit SWResult(Cigar* c) : cigar(c) {}
    Cigar* cigar;  // appended to; callers empty it first
    int32_t alignmentOffset = -1;
    int32_t score = 0;
    int32_t endRow = -1;
    int32_t endColumn = -1;
};

class SmithWaterman {
public:
    virtual void align(SWResult& result, const char* ref, int refLength, const char* alt,
                       int altLength, const SWScores* scores) = 0;
    virtual ~SmithWaterman() {}
};

// The fill keeps three score matrices (S, deletion V, insertion H) and the
// traceback derives each step from them. The buffer is kept across calls.
class SWPairwiseAlignment : public SmithWaterman {
public:
    explicit SWPairwiseAlignment(OverhangStrategy strategy = SOFTCLIP) : overhand_strategy(strategy) {}
    ~SWPairwiseAlignment() override;
    SWPairwiseAlignment(const SWPairwiseAlignment&) = delete;
    SWPairwiseAlignment& operator=(const SWPairwiseAlignment&) = delete;

    // Throws std::runtime_error "strlen(reference) == 0" / "strlen(read) == 0".
    void align(SWResult& result, const char* ref, int refLength, const char* alt, int altLength,
               const SWScores* scores) override;

    OverhangStrategy overhand_strategy;

    // Which fill align uses: the vector one when the processor has SSE4.1
    // (the default), else the scalar one; both give the same matrices.
    enum Fill { kFillAuto, kFillScalar, kFillVector };
    static void forceFill(Fill f);
    static bool vectorFillAvailable();
    // The calling thread's aligner, shared by the haplotype aligners so that
    // one buffer, not one per caller, grows to the largest matrices.
    static SWPairwiseAlignment& ofThread();

    // The matrices of the last align (rows of W entries, W = stride()),
    // for tests that compare fills.
    const int32_t* scoreMatrix() const { return s_; }
    int stride() const { return w_; }

protected:
    int32_t* buffer = nullptr;
    uint32_t capacity = 0;
    GrowingBlock block_;  // holds buffer, at least capacity entries

private:
    int32_t* s_ = nullptr;
    int w_ = 0;
};

// The same alignment through a full back-track matrix, with the matrix
// fill's own tie rules.
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
public:
    explicit SWPairwiseAlignmentWithAlterPath(OverhangStrategy strategy = SOFTCLIP)
        : SWPairwiseAlignment(strategy) {}
    void align(SWResult& result, const char* ref, int refLength, const char* alt, int altLength,
               const SWScores* scores) override;

    // The score and back-track matrices, (refLength + 1) x (altLength + 1),
    // of the last fill; throws "strlen(reference) == 0" or
    // "strlen(alternate) == 0" on an empty sequence.
    void fillMatrix(const char* ref, int refLength, const char* alt, int altLength,
                    const SWScores* scores);
    const int32_t* scoreMatrix() const { return matS_; }
    // 0 diagonal, n > 0 a vertical gap of n, -n a horizontal one.
    const int32_t* backTrackMatrix() const { return matB_; }

    SWPairwiseAlignmentWithAlterPath(const SWPairwiseAlignmentWithAlterPath&) = delete;
    SWPairwiseAlignmentWithAlterPath& operator=(const SWPairwiseAlignmentWithAlterPath&) = delete;
    ~SWPairwiseAlignmentWithAlterPath() override;

private:
    // One block for both matrices and the per-column gap values, grown
    // without copying or clearing: the fill writes every cell it reads.
    GrowingBlock cells_;
    int32_t* matS_ = nullptr;
    int32_t* matB_ = nullptr;
};

// Writes the common prefix and suffix of a haplotype and the reference as
// match runs and aligns only the differing middle.
class SWPairwiseAlignmentPrefix : public SmithWaterman {
public:
    explicit SWPairwiseAlignmentPrefix(OverhangStrategy strategy = SOFTCLIP, bool alterPath = false,
                                       bool indelRoom = false)
        : overhand_strategy(strategy),
          useAlterPath{alterPath, alterPath, alterPath},
          keepIndelRoom(indelRoom) {}
    void align(SWResult& result, const char* ref, int refLength, const char* alt, int altLength,
               const SWScores* scores) override;

    OverhangStrategy overhand_strategy;
    bool useAlterPath[3];
    bool keepIndelRoom;
};

}  // namespace SMITHWATERMAN
