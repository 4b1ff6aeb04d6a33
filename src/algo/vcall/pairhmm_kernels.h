// Plain views of a pair-HMM engine's matrices, handed to its cell loops.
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
};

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
};

// Offsets of the interleaved transitions.
enum : int { kRHMatchToMatch, kRHGapToMatch, kRHMatchToInsertion, kRHInsertionToInsertion,
             kRHMatchToDeletion, kRHDeletionToDeletion, kRHTransitions };
