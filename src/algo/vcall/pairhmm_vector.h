// The vector pair-HMM engines: each runs its scalar engine's algorithm
// unchanged but computes L neighbouring cells of a pass at once, with SSE4.1
// (4 float or 2 double lanes) or AVX (8 or 4). Only compute is their own;
// the layout, resize and initRow are the scalar engine's. A constructor
// throws std::runtime_error when the processor lacks the instruction set.
#pragma once
#include <cstdint>

#include "algo/vcall/pairhmm_engine.h"
#include "driver/sysutil.h"

// The processor queries behind the engine choice and the vector engines'
// checks; tests replace them to present any processor.
struct PairHMMCpu {
    // CPUID (leaf, sub-leaf) -> EAX..EDX.
    static CpuidQuery cpuid;
    // XGETBV of an extended control register; only asked when the processor
    // reports OSXSAVE.
    static uint64_t (*xgetbv)(uint32_t index);
    // Leaf 0 reports a leaf above 0 and leaf 1 has ECX bit 19.
    static bool hasSSE41();
    // Leaf 1 has ECX bit 28 (AVX) and bit 27 (OSXSAVE), and the system saves
    // the 256-bit registers (XCR0 bits 1 and 2).
    static bool hasAVX();
};

enum class VectorISA { SSE41, AVX };

// A scalar engine (EngineHR<T> or EngineRH<T>) with the cell loops of an
// instruction set.
template <class Scalar, VectorISA isa>
class VectorEngine : public Scalar {
public:
    VectorEngine();
    // Runs with flush-to-zero on the thread and gives the thread its
    // floating-point mode back on return.
    double compute(int readLength, const char* readBases, int haplotypeLength, const char* haplotypeBases,
                   bool debug) override;
};

template <typename T>
using EngineHRSSE = VectorEngine<EngineHR<T>, VectorISA::SSE41>;
template <typename T>
using EngineRHSSE = VectorEngine<EngineRH<T>, VectorISA::SSE41>;
template <typename T>
using EngineHRAVX = VectorEngine<EngineHR<T>, VectorISA::AVX>;
template <typename T>
using EngineRHAVX = VectorEngine<EngineRH<T>, VectorISA::AVX>;

extern template class VectorEngine<EngineHR<float>, VectorISA::SSE41>;
extern template class VectorEngine<EngineHR<double>, VectorISA::SSE41>;
extern template class VectorEngine<EngineRH<float>, VectorISA::SSE41>;
extern template class VectorEngine<EngineRH<double>, VectorISA::SSE41>;
extern template class VectorEngine<EngineHR<float>, VectorISA::AVX>;
extern template class VectorEngine<EngineHR<double>, VectorISA::AVX>;
extern template class VectorEngine<EngineRH<float>, VectorISA::AVX>;
extern template class VectorEngine<EngineRH<double>, VectorISA::AVX>;
