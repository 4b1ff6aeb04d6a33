#include "algo/vcall/pairhmm_vector.h"

#include <cpuid.h>
#include <xmmintrin.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "algo/vcall/pairhmm_cells.h"
#include "algo/vcall/pairhmm_engine_impl.h"

namespace {

void hardwareCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

uint64_t hardwareXgetbv(uint32_t index) {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (uint64_t(hi) << 32) | lo;
}

constexpr uint32_t kSSE41 = 1u << 19, kOSXSAVE = 1u << 27, kAVX = 1u << 28;
// XCR0: the SSE and AVX register state, both saved by the system.
constexpr uint64_t kXmmYmmState = 6;
// MXCSR flush-to-zero.
constexpr unsigned kFlushToZero = 0x8000;

// ECX of leaf 1, or 0 when the processor reports no leaf above 0.
uint32_t leaf1Ecx() {
    uint32_t r[4];
    PairHMMCpu::cpuid(0, 0, r);
    if (r[0] == 0) return 0;
    PairHMMCpu::cpuid(1, 0, r);
    return r[2];
}

// The haplotype-major kernels' per-read lines in the scratch buffer, each
// hrStride(n) values from an aligned start: the priors against "ACGTN",
// the spare priors of 8 slots, copies of the six transitions, and the
// forward and backward transition blocks.
enum : size_t { kPriorLines = 5, kSpareLines = 8, kTransitionLines = 6, kBlockLines = 4 * kBlockValues };
constexpr size_t kReadLines = kPriorLines + kSpareLines + kTransitionLines + kBlockLines;

// Values per group of an instruction set.
template <VectorISA isa, typename T>
constexpr int kLanes = (isa == VectorISA::SSE41 ? 16 : 32) / int(sizeof(T));

// The cell loops of an instruction set, for both layouts, with their
// working space in the scratch buffer: the chain table of the
// haplotype-major loops, then the read's lines (haplotype-major) or the
// lane masks of the call (read-major).
template <VectorISA isa, typename T>
struct VectorKernels {
    T* table;
    T* extra;
    // The haplotype-major view on the read's lines.
    HRCells<T> lines(const HRCells<T>& v) const {
        const size_t S = size_t(hrStride(v.n));
        HRCells<T> w = v;
        w.priorByBase = extra;
        w.spare = extra + kPriorLines * S;
        T* t = extra + (kPriorLines + kSpareLines) * S;
        for (const T** line : {&w.matchToMatch, &w.gapToMatch, &w.matchToInsertion, &w.insertionToInsertion,
                               &w.matchToDeletion, &w.deletionToDeletion}) {
            *line = t;
            t += S;
        }
        w.forwardBlocks = t;
        w.backwardBlocks = t + 2 * kBlockValues * S;
        return w;
    }
    void forward(const HRCells<T>& v, int b, int F) const {
        const HRCells<T> w = lines(v);
        if constexpr (isa == VectorISA::SSE41)
            forwardSSE(w, b, F, table);
        else
            forwardAVX(w, b, F, table);
    }
    void backward(const HRCells<T>& v, int o, int E) const {
        const HRCells<T> w = lines(v);
        if constexpr (isa == VectorISA::SSE41)
            backwardSSE(w, o, E, table);
        else
            backwardAVX(w, o, E, table);
    }
    void forward(const RHCells<T>& v, int b, int F) const {
        RHCells<T> w = v;
        w.masks = extra;
        if constexpr (isa == VectorISA::SSE41)
            forwardSSE(w, b, F);
        else
            forwardAVX(w, b, F);
    }
    void backward(const RHCells<T>& v, int o, int E) const {
        RHCells<T> w = v;
        w.masks = extra;
        if constexpr (isa == VectorISA::SSE41)
            backwardSSE(w, o, E);
        else
            backwardAVX(w, o, E);
    }
};

// The read's lines of the haplotype-major loops: the emission factor of
// every read position against each of "ACGTN" (what the loops load instead
// of matching bases), and the transitions, copied where their groups are
// aligned.
template <typename T>
void readLines(const EngineHR<T>& e, int n, const char* read, T* out, int L) {
    const size_t S = size_t(hrStride(n));
    for (size_t k = 0; k < kPriorLines; ++k)
        for (int i = 0; i < n; ++i) out[k * S + i] = prior(e.priorMatch, e.priorMismatch, i, read[i], "ACGTN"[k]);
    T* t = out + (kPriorLines + kSpareLines) * S;
    for (const T* line : {e.matchToMatch, e.gapToMatch, e.matchToInsertion, e.insertionToInsertion,
                          e.matchToDeletion, e.deletionToDeletion}) {
        std::copy(line, line + n, t);
        t += S;
    }
    // A block's lines in the order of kBlock*, with the row shift of each,
    // at block and again `again` values on.
    const auto blocks = [&](T* block, size_t again, int g, const T* const (&lines)[kBlockValues],
                            const int (&shift)[kBlockValues]) {
        for (int l = 0; l < kBlockValues; ++l)
            for (int k = 0; k < L; ++k) {
                const int i = g + k - shift[l];
                block[l * L + k] = block[again + size_t(l * L + k)] = i < n ? lines[l][i] : T(0);
            }
    };
    const T* const lines[kBlockValues] = {e.matchToInsertion, e.matchToMatch, e.gapToMatch, e.matchToDeletion,
                                          e.deletionToDeletion, e.gapToMatch};
    const size_t forwardGroups = size_t(n / L), backwardGroups = size_t((n - 1) / L);
    for (int g = 0; g + L <= n; g += L)
        blocks(t + kBlockValues * g, kBlockValues * L * forwardGroups, g, lines, {-1, 0, 0, 0, 0, 0});
    const int r = (n - 1) % L;
    for (int g = r + 1; g + L <= n; g += L)
        blocks(t + kBlockValues * (2 * S + size_t(g - r - 1)), kBlockValues * L * backwardGroups, g, lines,
               {0, 0, 0, 1, 1, 1});
}
template <typename T>
void readLines(const EngineRH<T>&, int, const char*, T*, int) {}

}  // namespace

CpuidQuery PairHMMCpu::cpuid = hardwareCpuid;
uint64_t (*PairHMMCpu::xgetbv)(uint32_t) = hardwareXgetbv;

bool PairHMMCpu::hasSSE41() { return (leaf1Ecx() & kSSE41) != 0; }

bool PairHMMCpu::hasAVX() {
    // The AVX bit alone is not enough: without the system saving the 256-bit
    // registers (OSXSAVE and XCR0) the first AVX instruction faults.
    const uint32_t ecx = leaf1Ecx();
    if ((ecx & (kAVX | kOSXSAVE)) != (kAVX | kOSXSAVE)) return false;
    return (xgetbv(0) & kXmmYmmState) == kXmmYmmState;
}

template <class Scalar, VectorISA isa>
VectorEngine<Scalar, isa>::VectorEngine() {
    if constexpr (isa == VectorISA::SSE41) {
        if (!PairHMMCpu::hasSSE41()) throw std::runtime_error("SSE4.1 instructions are not supported");
    } else {
        if (!PairHMMCpu::hasAVX()) throw std::runtime_error("AVX instructions are not supported");
    }
}

template <class Scalar, VectorISA isa>
double VectorEngine<Scalar, isa>::compute(int readLength, const char* readBases, int haplotypeLength,
                                          const char* haplotypeBases, bool debug) {
    // Flush to zero only while the kernels run: other work on this thread
    // (pool tasks of other algos) keeps the default mode. Denormals-are-zero
    // stays as it was.
    using T = typename Scalar::Value;
    constexpr bool haplotypeMajor = std::is_same_v<Scalar, EngineHR<T>>;
    // The models are done with the scratch buffer once the read is loaded,
    // and a read is loaded anew (initRow of position 0) before its first
    // haplotype: the read's priors are made then and kept for the others.
    const size_t chain = size_t(hrStride(2 * readLength + 64));
    const size_t extra = haplotypeMajor ? kReadLines * size_t(hrStride(readLength))
                                        : size_t(rhMaskValues(this->maxHaplotypeLength + 1));
    const size_t bytes = (chain + extra) * sizeof(T);
    const bool newRead = this->previousHaplotype == nullptr;
    if (this->scratch.size() < bytes) this->scratch.resize(bytes);
    T* const work = reinterpret_cast<T*>(this->scratch.data());
    if (newRead) readLines(*this, readLength, readBases, work + chain, kLanes<isa, T>);
    const VectorKernels<isa, T> kernels{work, work + chain};
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | kFlushToZero);
    const double w = this->computeWith(readLength, readBases, haplotypeLength, haplotypeBases, debug, kernels);
    _mm_setcsr(saved);
    return w;
}

template class VectorEngine<EngineHR<float>, VectorISA::SSE41>;
template class VectorEngine<EngineHR<double>, VectorISA::SSE41>;
template class VectorEngine<EngineRH<float>, VectorISA::SSE41>;
template class VectorEngine<EngineRH<double>, VectorISA::SSE41>;
template class VectorEngine<EngineHR<float>, VectorISA::AVX>;
template class VectorEngine<EngineHR<double>, VectorISA::AVX>;
template class VectorEngine<EngineRH<float>, VectorISA::AVX>;
template class VectorEngine<EngineRH<double>, VectorISA::AVX>;
