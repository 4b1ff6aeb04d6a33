/*
 * Sets up and fills the scaled matrices behind the read likelihoods, with plain scalar loops for
 * both storage layouts. resize carves one block into matrices and per-position arrays, initRow
 * turns a read's qualities into factors, and compute hands the scalar loops to computeWith. split
 * compares each haplotype with the previous one and sets which columns each pass must fill. The
 * remembered haplotype and extents tie calls together, so the order is resize, then initRow for
 * each position of a read, then its computes.
 */
#include "algo/vcall/pairhmm_engine.h"

#include <algorithm>
#include <cmath>

#include "algo/vcall/pairhmm_cells.h"
#include "algo/vcall/pairhmm_engine_impl.h"
#include "driver/logspacemath.h"

namespace {

// 2^120: the deletion row 0 holds this over maxHaplotypeLength.
constexpr double kScale = 0x1p120;
// log10 of the scale in each precision, taken once at start-up.
const float kLog10ScaleFloat = std::log10(static_cast<float>(kScale));
// About 36.12. The scale itself, about 1.3e36, still fits a float, whose limit is about 3.4e38.
const double kLog10ScaleDouble = std::log10(kScale);

// The value of a free start at any haplotype position. The maximum with 1 avoids dividing by zero
// when the length limit is 0; a limit of 256 gives 2^112.
template <typename T>
T scaledStart(int maxHaplotypeLength) {
    return static_cast<T>(kScale) / static_cast<T>(std::max(maxHaplotypeLength, 1));
}

// Qualities index the 128-entry probability table.
inline int tableQual(uint8_t q) { return q > 127 ? 127 : q; }

// The values of read position i, from the tables of the engine's precision.
template <typename T>
struct PositionValues {
    // The gap-continuation quality alone sets gapToMatch, insertionToInsertion and
    // deletionToDeletion, so leaving and extending a gap sum to one up to rounding.
    T matchToMatch, gapToMatch, matchToInsertion, insertionToInsertion, matchToDeletion, deletionToDeletion;
    T priorMatch, priorMismatch;
    PositionValues(uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) {
        const LogSpaceTables<T>& t = LogSpaceMath::tables<T>();
        const T* prob = t.phredToProbTable.data();
        // Clamping keeps the lookups inside the table: a quality of 200 is read as 127.
        const int ins = tableQual(insQual), del = tableQual(delQual), gap = tableQual(gcp), base = tableQual(baseQual);
        // The larger quality goes first, so swapping the insertion and deletion qualities finds
        // the same entry.
        matchToMatch = t.phredPairComplementTable[LogSpaceMath::phredPairIndex(std::max(ins, del), std::min(ins, del))];
        gapToMatch = T(1) - prob[gap];
        matchToInsertion = prob[ins];
        insertionToInsertion = prob[gap];
        matchToDeletion = prob[del];
        deletionToDeletion = prob[gap];
        priorMatch = T(1) - prob[base];
        // The error probability is shared equally by the three other bases: an entry of 0.01 gives
        // 0.99 for a match and about 0.0033 for a mismatch.
        priorMismatch = prob[base] / T(3);
    }
};

// The cell loops of the scalar engines.
template <typename T>
struct ScalarHRKernels {
    // Fills columns b + 1 to F left to right; column b must already be valid, from the boundary or
    // an earlier call. The insertion value runs down the column in x, starting at zero for row 0.
    static void forward(const HRCells<T>& v, int b, int F) {
        for (int j = b + 1; j <= F; ++j) {
            HRColumn<T> col(v, j);
            const char h = v.hap[j - 1];
            T x = 0;
            for (int i = 1; i <= v.n; ++i) x = hrForwardCell(v, col, i, h, x);
            // x has now reached X(n, j-1). Only this last-row value is kept, one per column.
            v.X[j - 1] = x;
        }
    }
    // Column c covers the last c haplotype bases, so with m = 10 column 1 reads hap[9]. Rows run
    // upwards because each cell needs the row below it, starting from the end-of-read value in row
    // n.
    static void backward(const HRCells<T>& v, int o, int E) {
        for (int c = o + 1; c <= E; ++c) {
            HRColumn<T> col(v, c, true);
            const char h = v.hap[v.m - c];
            T u = col.BX[v.n];
            for (int p = v.n - 1; p >= 1; --p) u = hrBackwardCell(v, col, p, h, u);
            hrBackwardRow0(v, col, h);
        }
    }
};

template <typename T>
struct ScalarRHKernels {
    // X is one row updated in place, so rows must run in order and each must finish before the
    // next. y resumes from Y(i, b), kept by an earlier call or the boundary.
    static void forward(const RHCells<T>& v, int b, int F) {
        for (int i = 1; i <= v.n; ++i) {
            RHForwardRow<T> row(v, i);
            T y = row.Yc[b];
            for (int j = b + 1; j <= F; ++j) rhForwardCell(v, row, j, y);
        }
    }
    static void backward(const RHCells<T>& v, int o, int E) {
        for (int p = v.n - 1; p >= 1; --p) {
            RHBackwardRow<T> row(v, p);
            T left = row.BYc[o];
            for (int c = o + 1; c <= E; ++c) rhBackwardCell(v, row, c, left);
        }
        // Row 0 is separate because it has no position before it to supply deletion values.
        RHBackwardRow<T> row(v, 0);
        for (int c = o + 1; c <= E; ++c) rhBackwardRow0Cell(v, row, c);
    }
};

}  // namespace

template <>
double log10Scale<float>() {
    // The logarithm was rounded to float before widening, so this can differ slightly from the
    // double version.
    return kLog10ScaleFloat;
}
template <>
double log10Scale<double>() {
    return kLog10ScaleDouble;
}

PairHMM::Engine::~Engine() = default;

// Records the limits that fix the matrix strides. A negative scratch size gives an empty buffer.
void PairHMM::Engine::resize(int maxRead, int maxHaplotype, int scratchBytes) {
    maxReadLength = maxRead;
    maxHaplotypeLength = maxHaplotype;
    scratch.resize(size_t(std::max(scratchBytes, 0)));
}

uint8_t* PairHMM::Engine::sizeBlock(size_t bytes) {
    // With 1000 bytes held, a request for 1100 allocates 1500.
    if (bytes > blockCapacity) {
        // Batches grow a little at a time; grow ahead of them.
        const size_t capacity = std::max(bytes, blockCapacity + blockCapacity / 2);
        // Frees the old block first, so the two are never held together.
        block.reset();
        block.reset(new uint8_t[capacity]);
        blockCapacity = capacity;
    }
    uint8_t* p = block.get();
    // Skips up to 15 bytes, which the caller must have included in its request. An address ending
    // 8 past a multiple of 16 moves by 8; an aligned one stays.
    return p + ((16 - reinterpret_cast<uintptr_t>(p) % 16) % 16);
}

PairHMM::Engine::Split PairHMM::Engine::split(int m, const char* hap) {
    int b = 0, o = 0;
    if (previousHaplotype) {
        // Columns past the previous forward extent were not filled for that haplotype, so a longer
        // shared prefix is of no use. The suffix is limited likewise by the backward extent.
        const int prefixLimit = std::min(m, forwardExtent);
        while (b < prefixLimit && hap[b] == previousHaplotype[b]) ++b;
        const int suffixLimit = std::min(m, backwardExtent);
        while (o < suffixLimit && hap[m - 1 - o] == previousHaplotype[previousLength - 1 - o]) ++o;
    }
    Split s;
    s.b = b;
    s.o = o;
    if (b + o < m) {
        // The forward pass takes the first half, rounded up, of the bases
        // shared with neither side.
        s.F = b + (m - b - o + 1) / 2;
        // With m = 100, b = 30 and o = 20, F is 55 and E and J are 45, so each pass fills 25 new
        // columns.
        s.E = m - s.F;
        s.J = s.E;
    } else {
        // The shared ends meet or overlap, so neither pass has a column to fill. With m = 100, b =
        // 70 and o = 40, J is 30, which the kept backward columns cover.
        s.F = b;
        s.E = o;
        s.J = m - b;
    }
    previousHaplotype = hap;
    previousLength = m;
    // Columns beyond these extents may hold values of older haplotypes, so the next call must not
    // count them as shared.
    forwardExtent = s.F;
    backwardExtent = s.E;
    return s;
}

// ---- EngineMatrices ----

template <typename T>
T* EngineMatrices<T>::layOut(int maxRead, int maxHaplotype, int scratchBytes) {
    // The qualified name matters: resize is virtual, and a plain call would reach the derived
    // version, which calls layOut again without end.
    PairHMM::Engine::resize(maxRead, maxHaplotype, scratchBytes);
    const size_t cells = (size_t(maxRead) + 1) * (size_t(maxHaplotype) + 1), rows = size_t(maxRead);
    // Eight arrays per read position: two priors here and six transitions for the caller. The
    // extra 15 bytes are the slack sizeBlock uses to align.
    T* a = reinterpret_cast<T*>(sizeBlock((6 * cells + 8 * rows) * sizeof(T) + 15));
    for (T** matrix : {&forwardMatch, &forwardInsertion, &forwardDeletion, &backwardMatch, &backwardInsertion,
                       &backwardDeletion}) {
        *matrix = a;
        a += cells;
    }
    priorMatch = a;
    priorMismatch = a + rows;
    return a + 2 * rows;
}

template <typename T>
MatrixCells<T> EngineMatrices<T>::matrixCells() const {
    // The order is positional and must follow the fields of MatrixCells.
    return {forwardMatch, forwardInsertion, forwardDeletion, backwardMatch, backwardInsertion, backwardDeletion,
            priorMatch,   priorMismatch};
}

// ---- EngineHR ----

template <typename T>
void EngineHR<T>::resize(int maxRead, int maxHaplotype, int scratchBytes) {
    // Writes only the boundaries that do not depend on the read. The backward end row sits at the
    // read's length, so initRow writes it.
    T* a = this->layOut(maxRead, maxHaplotype, scratchBytes);
    const size_t rows = size_t(maxRead);
    for (T** array : {&matchToMatch, &gapToMatch, &matchToInsertion, &insertionToInsertion, &matchToDeletion,
                      &deletionToDeletion}) {
        *array = a;
        a += rows;
    }
    const size_t R = size_t(maxRead) + 1, W = size_t(maxHaplotype) + 1;
    const T start = scaledStart<T>(maxHaplotype);
    for (size_t j = 0; j < W; ++j) {
        this->forwardMatch[j * R] = 0;
        // Row 0 of each column holds the start value, so a read may begin at any haplotype
        // position.
        this->forwardDeletion[j * R] = start;
        this->forwardInsertion[j] = 0;
    }
    for (size_t i = 1; i < R; ++i) {
        this->forwardMatch[i] = 0;
        this->forwardDeletion[i] = 0;
    }
}

template <typename T>
void EngineHR<T>::initRow(int readLength, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) {
    const PositionValues<T> pv(baseQual, insQual, delQual, gcp);
    matchToMatch[i] = pv.matchToMatch;
    gapToMatch[i] = pv.gapToMatch;
    matchToInsertion[i] = pv.matchToInsertion;
    insertionToInsertion[i] = pv.insertionToInsertion;
    matchToDeletion[i] = pv.matchToDeletion;
    deletionToDeletion[i] = pv.deletionToDeletion;
    this->priorMatch[i] = pv.priorMatch;
    this->priorMismatch[i] = pv.priorMismatch;
    if (i == 0) {
        // Forgetting the haplotype makes split find nothing shared, so all columns are refilled
        // for the new read.
        this->previousHaplotype = nullptr;
        // The end of this read: a path may end in the match or insertion state.
        const size_t R = size_t(this->maxReadLength) + 1;
        // The same start value as the forward pass, so both passes carry the same scale.
        const T start = this->forwardDeletion[0];
        // Covers the longest haplotype allowed, since later computes may use any length up to it.
        for (size_t c = 0; c <= size_t(this->maxHaplotypeLength); ++c) {
            this->backwardMatch[c * R + readLength] = start;
            this->backwardInsertion[c * R + readLength] = start;
            this->backwardDeletion[c * R + readLength] = 0;
        }
    }
    // Clears column 0 again for each read: after a read of 50 bases, row 50 still holds its end
    // value, which a longer read must not see.
    this->backwardMatch[i] = 0;
    this->backwardInsertion[i] = 0;
    this->backwardDeletion[i] = 0;
}

template <typename T>
HRCells<T> EngineHR<T>::cells(int n, const char* read, int m, const char* hap) const {
    // The stride comes from the maximum read length, not n, so columns stay in place for reads of
    // different lengths.
    return HRCells<T>{this->matrixCells(), matchToMatch, gapToMatch, matchToInsertion, insertionToInsertion,
                      matchToDeletion, deletionToDeletion, this->maxReadLength + 1, n, read, m, hap};
}

template <typename T>
double EngineHR<T>::compute(int readLength, const char* readBases, int haplotypeLength, const char* haplotypeBases,
                            bool debug) {
    return computeWith(readLength, readBases, haplotypeLength, haplotypeBases, debug, ScalarHRKernels<T>());
}

// ---- EngineRH ----

template <typename T>
void EngineRH<T>::resize(int maxRead, int maxHaplotype, int scratchBytes) {
    // One array with six values side by side per position, as the row loops use them together.
    transitions = this->layOut(maxRead, maxHaplotype, scratchBytes);
    const size_t R = size_t(maxRead) + 1, W = size_t(maxHaplotype) + 1;
    const T start = scaledStart<T>(maxHaplotype);
    for (size_t j = 0; j < W; ++j) {
        this->forwardMatch[j] = 0;
        this->forwardInsertion[j] = 0;
        this->forwardDeletion[j] = start;
        // The end of the read (backward row 0).
        this->backwardMatch[j] = start;
        this->backwardInsertion[j] = start;
        this->backwardDeletion[j] = 0;
    }
    // Column 0 is zero below row 0 in both directions: no read base can be matched to an empty
    // haplotype stretch.
    for (size_t i = 1; i < R; ++i) {
        this->forwardMatch[i * W] = 0;
        this->forwardDeletion[i * W] = 0;
        this->backwardMatch[i * W] = 0;
        this->backwardDeletion[i * W] = 0;
    }
}

// The read length is unused because no boundary here depends on it.
template <typename T>
void EngineRH<T>::initRow(int, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) {
    const PositionValues<T> pv(baseQual, insQual, delQual, gcp);
    T* t = transitions + kRHTransitions * i;
    t[kRHMatchToMatch] = pv.matchToMatch;
    t[kRHGapToMatch] = pv.gapToMatch;
    t[kRHMatchToInsertion] = pv.matchToInsertion;
    t[kRHInsertionToInsertion] = pv.insertionToInsertion;
    t[kRHMatchToDeletion] = pv.matchToDeletion;
    t[kRHDeletionToDeletion] = pv.deletionToDeletion;
    this->priorMatch[i] = pv.priorMatch;
    this->priorMismatch[i] = pv.priorMismatch;
    if (i == 0) this->previousHaplotype = nullptr;
}

template <typename T>
RHCells<T> EngineRH<T>::cells(int n, const char* read, int m, const char* hap) const {
    return RHCells<T>{this->matrixCells(), transitions, this->maxHaplotypeLength + 1, n, read, m, hap};
}

template <typename T>
double EngineRH<T>::compute(int readLength, const char* readBases, int haplotypeLength, const char* haplotypeBases,
                            bool debug) {
    return computeWith(readLength, readBases, haplotypeLength, haplotypeBases, debug, ScalarRHKernels<T>());
}

// The member bodies live in this unit, so these instantiations supply the code that the header's
// extern template lines promise to other units.
template class EngineMatrices<float>;
template class EngineMatrices<double>;
template class EngineHR<float>;
template class EngineHR<double>;
template class EngineRH<float>;
template class EngineRH<double>;
