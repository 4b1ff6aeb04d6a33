// The pair-HMM numeric engines: the log10 likelihood of one read given one
// haplotype, computed as a forward pass up to a split column plus a backward
// pass down to it. Both passes stay valid between calls for one read, so the
// next haplotype recomputes only the columns it does not share with the
// previous one (the front end sorts haplotypes to make that most of them).
//
// EngineHR stores the matrices haplotype-major (the read rows of a column
// together), EngineRH read-major; each exists in float and double. Stored
// values are scaled: the deletion row 0 holds S' = 2^120 / maxHaplotypeLength
// rather than 1 / m, so columns do not depend on the haplotype's length.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmm_kernels.h"

class PairHMM::Engine {
public:
    Engine() = default;
    virtual ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Sizes the matrices for reads up to maxReadLength and haplotypes up to
    // maxHaplotypeLength bases and the scratch buffer to scratchBytes, and
    // writes the boundary values. Every read must then be loaded with
    // initRow before its first compute.
    virtual void resize(int maxReadLength, int maxHaplotypeLength, int scratchBytes);
    // Loads read position i (qualities are Phred values up to 127); i = 0
    // starts a new read, with no reuse.
    virtual void initRow(int readLength, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                         uint8_t gcp) = 0;
    // log10 P(read | haplotype). The haplotype's bytes must stay put until
    // the read's last compute (the next call compares against them).
    virtual double compute(int readLength, const char* readBases, int haplotypeLength,
                           const char* haplotypeBases, bool debug) = 0;

    // Working memory for the models, at least the scratchBytes of resize.
    uint8_t* scratchBuffer() { return scratch.data(); }

    // The shared prefix (b) and suffix (o) with the previous haplotype, the
    // forward (F) and backward (E) extents of this call and the join column J.
    struct Split {
        int b, o, F, E, J;
    };

protected:
    // Steps of every compute before the passes: measures the reuse, chooses
    // the split and records this haplotype as the previous one.
    Split split(int m, const char* hap);
    // `bytes` bytes of block, 16-byte aligned. Grows the allocation when
    // needed, never shrinks it; contents are not kept across a growth (the
    // boundary values are rewritten after every resize anyway).
    uint8_t* sizeBlock(size_t bytes);

public:
    std::unique_ptr<uint8_t[]> block;
    size_t blockCapacity = 0;
    std::vector<uint8_t> scratch;
    int maxReadLength = 0;
    int maxHaplotypeLength = 0;
    int forwardExtent = 0;
    int backwardExtent = 0;
    int previousLength = 0;
    const char* previousHaplotype = nullptr;
};

// log10 of the scale 2^120 as the engines of each precision subtract it.
template <typename T>
double log10Scale();

// What both layouts share: the six matrices and the two priors, in this
// order at the start of the block.
template <typename T>
class EngineMatrices : public PairHMM::Engine {
public:
    using Value = T;
    T* forwardMatch = nullptr;
    T* forwardInsertion = nullptr;
    T* forwardDeletion = nullptr;
    T* backwardMatch = nullptr;
    T* backwardInsertion = nullptr;
    T* backwardDeletion = nullptr;
    T* priorMatch = nullptr;
    T* priorMismatch = nullptr;

protected:
    // Sizes the block and scratch and lays out the matrices and priors;
    // returns where the 6 x maxReadLength transition values go.
    T* layOut(int maxRead, int maxHaplotype, int scratchBytes);
    MatrixCells<T> matrixCells() const;
    // The join, the start term and the scaling, with their trace, on the
    // lines of the layout (pairhmm_engine_impl.h).
    template <class Lines>
    double finish(const Split& s, int n, int m, double sum, Lines at, bool debug) const;
};

template <typename T>
class EngineHR : public EngineMatrices<T> {
public:
    void resize(int maxReadLength, int maxHaplotypeLength, int scratchBytes) override;
    void initRow(int readLength, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) override;
    double compute(int readLength, const char* readBases, int haplotypeLength, const char* haplotypeBases,
                   bool debug) override;

protected:
    // compute with the given cell loops (kernels.forward, kernels.backward).
    template <class Kernels>
    double computeWith(int n, const char* read, int m, const char* hap, bool debug, const Kernels& kernels);
    HRCells<T> cells(int n, const char* read, int m, const char* hap) const;

public:
    T* matchToMatch = nullptr;
    T* gapToMatch = nullptr;
    T* matchToInsertion = nullptr;
    T* insertionToInsertion = nullptr;
    T* matchToDeletion = nullptr;
    T* deletionToDeletion = nullptr;
};

template <typename T>
class EngineRH : public EngineMatrices<T> {
public:
    void resize(int maxReadLength, int maxHaplotypeLength, int scratchBytes) override;
    void initRow(int readLength, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) override;
    double compute(int readLength, const char* readBases, int haplotypeLength, const char* haplotypeBases,
                   bool debug) override;

protected:
    template <class Kernels>
    double computeWith(int n, const char* read, int m, const char* hap, bool debug, const Kernels& kernels);
    RHCells<T> cells(int n, const char* read, int m, const char* hap) const;

public:
    // Forward and backward X are single rows, updated in place.
    T* transitions = nullptr;  // six per read position, see RHCells
};

extern template class EngineMatrices<float>;
extern template class EngineMatrices<double>;
extern template class EngineHR<float>;
extern template class EngineHR<double>;
extern template class EngineRH<float>;
extern template class EngineRH<double>;
