// One cell of each pair-HMM pass, in the scalar engines' order of
// operations: the scalar engines' loops and the vector kernels' leftover
// cells both use these. Everything here has internal linkage (an unnamed
// namespace), so a unit compiled for a wider instruction set gets copies of
// its own and never lends one to the rest of the program.
#pragma once
#include <cstddef>

#include "algo/vcall/pairhmm_kernels.h"

namespace {

// The emission rule: the same byte, or 'N' on either side.
inline bool basesMatch(char r, char h) { return (r == h) | (r == 'N') | (h == 'N'); }

// priorMatch[k] or priorMismatch[k] by the rule, choosing the array rather
// than branching on the bases (which match or not at random).
template <typename T>
inline T prior(const T* match, const T* mismatch, int k, char r, char h) {
    return (basesMatch(r, h) ? match : mismatch)[k];
}

// Column j of the haplotype-major matrices and the column before it
// (forward: M and Y; backward: BM, BX and BY).
template <typename T>
struct HRColumn {
    T* cur;
    const T* prev;
    T* cur2;
    const T* prev2;
    T* BX;
    HRColumn() = default;
    HRColumn(const HRCells<T>& v, int j, bool backward = false) {
        const size_t at = size_t(j) * size_t(v.R), before = at - size_t(v.R);
        cur = (backward ? v.BM : v.M) + at;
        prev = (backward ? v.BM : v.M) + before;
        cur2 = (backward ? v.BY : v.Y) + at;
        prev2 = (backward ? v.BY : v.Y) + before;
        BX = v.BX + at;
    }
};

// Forward cell (i, j) of the column with its emission factor; x is
// X(i-1, j-1), the result X(i, j-1).
template <typename T>
inline T hrForwardCell(const HRCells<T>& v, const HRColumn<T>& col, int i, T emit, T x) {
    const int k = i - 1;
    const T mPrev = col.prev[k];
    col.cur[i] = emit * (mPrev * v.matchToMatch[k] + (x + col.prev2[k]) * v.gapToMatch[k]);
    col.cur2[i] = col.prev[i] * v.matchToDeletion[k] + col.prev2[i] * v.deletionToDeletion[k];
    return mPrev * v.matchToInsertion[k] + x * v.insertionToInsertion[k];
}
template <typename T>
inline T hrForwardCell(const HRCells<T>& v, const HRColumn<T>& col, int i, char h, T x) {
    return hrForwardCell(v, col, i, prior(v.priorMatch, v.priorMismatch, i - 1, v.read[i - 1], h), x);
}

// Backward cell (p, c), 1 <= p < n, with its emission factor q; u is
// BX(p+1, c), the result BX(p, c).
template <typename T>
inline T hrBackwardCell(const HRCells<T>& v, const HRColumn<T>& col, int p, T q, T u) {
    const T next = col.prev[p + 1] * q;
    const T left = col.prev2[p];
    col.cur[p] = next * v.matchToMatch[p] + u * v.matchToInsertion[p] + left * v.matchToDeletion[p - 1];
    col.cur2[p] = next * v.gapToMatch[p] + left * v.deletionToDeletion[p - 1];
    return next * v.gapToMatch[p] + u * v.insertionToInsertion[p];
}
template <typename T>
inline T hrBackwardCell(const HRCells<T>& v, const HRColumn<T>& col, int p, char h, T u) {
    return hrBackwardCell(v, col, p, prior(v.priorMatch, v.priorMismatch, p, v.read[p], h), u);
}

// Row 0 of a backward column: the start state moves only to a match.
template <typename T>
inline void hrBackwardRow0(const HRCells<T>& v, const HRColumn<T>& col, T q) {
    col.cur2[0] = col.prev[1] * q * v.gapToMatch[0];
}
template <typename T>
inline void hrBackwardRow0(const HRCells<T>& v, const HRColumn<T>& col, char h) {
    hrBackwardRow0(v, col, prior(v.priorMatch, v.priorMismatch, 0, v.read[0], h));
}

// Forward row i of the read-major matrices with its read position's values.
template <typename T>
struct RHForwardRow {
    const T* Mp;
    T* Mc;
    const T* Xp;  // X(i-1, .): M's row 0 (zeros) for the first row
    const T* Yp;
    T* Yc;
    const T* t;
    T pm, pmm;
    char r;
    RHForwardRow() = default;
    RHForwardRow(const RHCells<T>& v, int i) {
        const size_t W = size_t(v.W);
        Mp = v.M + size_t(i - 1) * W;
        Mc = v.M + size_t(i) * W;
        Xp = i == 1 ? v.M : v.X;
        Yp = v.Y + size_t(i - 1) * W;
        Yc = v.Y + size_t(i) * W;
        t = v.transitions + kRHTransitions * (i - 1);
        pm = v.priorMatch[i - 1];
        pmm = v.priorMismatch[i - 1];
        r = v.read[i - 1];
    }
};

// Forward cell (i, j) with its emission factor; y is Y(i, j-1) and becomes
// Y(i, j) (the chain along the row stays in a register).
template <typename T>
inline void rhForwardCell(const RHCells<T>& v, const RHForwardRow<T>& row, int j, T emit, T& y) {
    const T mPrev = row.Mp[j - 1], xPrev = row.Xp[j - 1];
    row.Mc[j] = emit * (mPrev * row.t[kRHMatchToMatch] + (xPrev + row.Yp[j - 1]) * row.t[kRHGapToMatch]);
    v.X[j - 1] = mPrev * row.t[kRHMatchToInsertion] + xPrev * row.t[kRHInsertionToInsertion];
    y = row.Mc[j - 1] * row.t[kRHMatchToDeletion] + y * row.t[kRHDeletionToDeletion];
    row.Yc[j] = y;
}
template <typename T>
inline void rhForwardCell(const RHCells<T>& v, const RHForwardRow<T>& row, int j, T& y) {
    rhForwardCell(v, row, j, *(basesMatch(row.r, v.hap[j - 1]) ? &row.pm : &row.pmm), y);
}

// Backward row p of the read-major matrices (stored at n - p).
template <typename T>
struct RHBackwardRow {
    const T* BMn;  // row p + 1
    T* BMc;
    const T* BXn;  // BX(p + 1, .): BM's end-of-read row for the row below the end
    T* BYc;
    const T* t;
    T md, dd;  // deletion values of position p - 1 (unused in row 0)
    T pm, pmm;
    char r;
    RHBackwardRow() = default;
    RHBackwardRow(const RHCells<T>& v, int p) {
        const size_t W = size_t(v.W);
        BMc = v.BM + size_t(v.n - p) * W;
        BMn = BMc - W;
        BXn = p == v.n - 1 ? v.BM : v.BX;
        BYc = v.BY + size_t(v.n - p) * W;
        t = v.transitions + kRHTransitions * p;
        md = p > 0 ? t[kRHMatchToDeletion - kRHTransitions] : T(0);
        dd = p > 0 ? t[kRHDeletionToDeletion - kRHTransitions] : T(0);
        pm = v.priorMatch[p];
        pmm = v.priorMismatch[p];
        r = v.read[p];
    }
};

// Backward cell (p, c), 1 <= p < n, with its emission factor q; left is
// BY(p, c-1) and becomes BY(p, c).
template <typename T>
inline void rhBackwardCell(const RHCells<T>& v, const RHBackwardRow<T>& row, int c, T q, T& left) {
    const T next = row.BMn[c - 1] * q;
    const T below = row.BXn[c];
    row.BMc[c] = next * row.t[kRHMatchToMatch] + below * row.t[kRHMatchToInsertion] + left * row.md;
    v.BX[c] = next * row.t[kRHGapToMatch] + below * row.t[kRHInsertionToInsertion];
    left = next * row.t[kRHGapToMatch] + left * row.dd;
    row.BYc[c] = left;
}
template <typename T>
inline void rhBackwardCell(const RHCells<T>& v, const RHBackwardRow<T>& row, int c, T& left) {
    rhBackwardCell(v, row, c, *(basesMatch(row.r, v.hap[v.m - c]) ? &row.pm : &row.pmm), left);
}

template <typename T>
inline void rhBackwardRow0Cell(const RHBackwardRow<T>& row, int c, T q) {
    row.BYc[c] = row.BMn[c - 1] * q * row.t[kRHGapToMatch];
}
template <typename T>
inline void rhBackwardRow0Cell(const RHCells<T>& v, const RHBackwardRow<T>& row, int c) {
    rhBackwardRow0Cell(row, c, *(basesMatch(row.r, v.hap[v.m - c]) ? &row.pm : &row.pmm));
}

}  // namespace
