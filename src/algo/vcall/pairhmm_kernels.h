// Plain views of a pair-HMM engine's matrices, handed to its cell loops, and
// the vector cell loops. Those are compiled in units of their own with
// SSE4.1 or AVX enabled (pairhmm_sse.cpp, pairhmm_avx.cpp), which include
// this header and the cells' (all internal linkage) and nothing else of
// ours, so no code shared with the rest of the program is ever compiled
// there with instructions a baseline processor lacks.
#pragma once

// The six matrices and the two priors, in both layouts.
template <typename T>
struct MatrixCells {
    T* M;
    T* X;
    T* Y;
    T* BM;
    T* BX;
    T* BY;
    const T* priorMatch;
    const T* priorMismatch;
};

// Haplotype-major layout: forward cell (i, j) at j * R + i, backward cell
// (p, c) at c * R + p; X holds X(n, j) at index j; the per-position values
// are separate arrays.
template <typename T>
struct HRCells : MatrixCells<T> {
    const T* matchToMatch;
    const T* gapToMatch;
    const T* matchToInsertion;
    const T* insertionToInsertion;
    const T* matchToDeletion;
    const T* deletionToDeletion;
    int R;  // maxReadLength + 1
    int n;
    const char* read;
    int m;
    const char* hap;
    // Vector kernels only (null in the scalar engines): the prior of read
    // position i against the base "ACGTN"[k], at k * hrStride(n) + i, made
    // once per read, and room for the priors of columns with another byte,
    // hrStride(n) values a slot.
    const T* priorByBase = nullptr;
    T* spare = nullptr;
    // The transitions a group of the pipelined loops reads, interleaved by
    // group (kBlockValues lines of L values), so that one offset per slot
    // finds them all: forward group of rows g..g+L-1 (g a multiple of L) at
    // kBlockValues * g; backward group of rows g..g+L-1 at kBlockValues *
    // (g - r - 1), r = (n - 1) mod L. Each pass's G blocks are followed by
    // the same G again, so that a slot's block is a fixed distance from one
    // pointer per step, whichever group it is on (see hrForward).
    const T* forwardBlocks = nullptr;
    const T* backwardBlocks = nullptr;
};

// The lines of a transition block: forward matchToInsertion of the rows
// below (g + 1.., 0 past the read's end), the others of the group's rows
// g..; backward matchToDeletion, deletionToDeletion and the second
// gapToMatch of the rows above (g - 1..), the others of g... (The forward
// blocks leave the second gapToMatch unused.)
enum : int { kBlockMatchToInsertion, kBlockMatchToMatch, kBlockGapToMatch, kBlockMatchToDeletion,
             kBlockDeletionToDeletion, kBlockGapToMatchAbove, kBlockValues };

// Per-read lines of the vector kernels' working space: whole groups of 8,
// so that every line starts where its first group is aligned.
inline int hrStride(int n) { return (n + 7) & ~7; }

// Read-major layout: forward cell (i, j) at i * W + j, backward cell (p, c)
// at (n - p) * W + c; X and BX are single rows of W values updated in place;
// the six transitions of read position i are interleaved at 6 * i.
template <typename T>
struct RHCells : MatrixCells<T> {
    const T* transitions;  // matchToMatch, gapToMatch, matchToInsertion, insertionToInsertion, matchToDeletion, deletionToDeletion
    int W;                 // maxHaplotypeLength + 1
    int n;
    const char* read;
    int m;
    const char* hap;
    // Vector kernels only: room for the lane masks of the call's new
    // columns against each base, rhMaskValues(W) values.
    T* masks = nullptr;
};

// The lane masks of rhMaskValues: forward (by haplotype position) and
// backward (by backward column), each for the bases "ACGTN", then a row for
// each of 8 slots whose read base is another byte.
constexpr int kMaskBases = 5;
inline int rhMaskStride(int W) { return W + 16; }
inline int rhMaskValues(int W) { return (2 * kMaskBases + 8) * rhMaskStride(W); }

// Offsets of the interleaved transitions.
enum : int { kRHMatchToMatch, kRHGapToMatch, kRHMatchToInsertion, kRHInsertionToInsertion,
             kRHMatchToDeletion, kRHDeletionToDeletion, kRHTransitions };

// The vector cell loops. forward: columns b+1..F of rows 1..n (and X of
// columns b..F-1); backward: columns o+1..E of rows n-1..1 and BY of row 0.
// Backward column 0 and the steps around the passes stay with compute. The
// haplotype-major loops take working space for 2n + 64 values.
void forwardSSE(const HRCells<float>& v, int b, int F, float* table);
void forwardSSE(const HRCells<double>& v, int b, int F, double* table);
void forwardSSE(const RHCells<float>& v, int b, int F);
void forwardSSE(const RHCells<double>& v, int b, int F);
void backwardSSE(const HRCells<float>& v, int o, int E, float* table);
void backwardSSE(const HRCells<double>& v, int o, int E, double* table);
void backwardSSE(const RHCells<float>& v, int o, int E);
void backwardSSE(const RHCells<double>& v, int o, int E);
void forwardAVX(const HRCells<float>& v, int b, int F, float* table);
void forwardAVX(const HRCells<double>& v, int b, int F, double* table);
void forwardAVX(const RHCells<float>& v, int b, int F);
void forwardAVX(const RHCells<double>& v, int b, int F);
void backwardAVX(const HRCells<float>& v, int o, int E, float* table);
void backwardAVX(const HRCells<double>& v, int o, int E, double* table);
void backwardAVX(const RHCells<float>& v, int o, int E);
void backwardAVX(const RHCells<double>& v, int o, int E);
