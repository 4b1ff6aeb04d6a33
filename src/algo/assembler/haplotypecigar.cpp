// The haplotype-to-reference CIGAR: padded alignment, pad trimmed off, a
// missing reference tail written as a deletion, indels left-aligned.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/forwardrow.h"
#include "algo/assembler/smithwaterman.h"


namespace {

constexpr int kPad = int(CigarUtils::swPad.size());

// An alignment that starts past the reference's first base or needs a
// soft clip cannot anchor the haplotype at both ends.
bool alignmentFails(const SMITHWATERMAN::SWResult& r) {
    if (r.alignmentOffset >= 1) return true;
    for (const CigarItem& e : *r.cigar)
        if (e.op == CigarOperator::S) return true;
    return false;
}

void writePadded(char* out, const char* bases, int length) {
    memcpy(out, CigarUtils::swPad.data(), kPad);
    memcpy(out + kPad, bases, size_t(length));
    memcpy(out + kPad + length, CigarUtils::swPad.data(), kPad);
}

// Steps after the alignment: drop the pad, complete the reference tail,
// left-align.
bool finishCigar(Cigar& cigar, const char* ref, int refLength, const char* hap, int hapLength) {
    trimCigar(cigar, kPad, kPad + hapLength - 1);
    int covered = cigar.getReferenceLength();
    // Longer than the window: a negative deletion would be appended.
    if (covered > refLength) return false;
    if (covered < refLength) cigar.add(refLength - covered, CigarOperator::D);
    leftAlignCigarSequentially(cigar, ref, refLength, hap, hapLength, 0, 0, cigar);
    return true;
}

struct EndCell {
    int row = 0, column = 0;
    int32_t score = 0;
};

// Rows from to to of one fill, each from the row before: the forward fill
// over H' and R', or the backward one over both reversed. byteOf(i) is
// row i's haplotype byte.
template <class ByteOf>
void fillRows(int32_t* S, int32_t* V, int32_t* L, int32_t* B, size_t C, const char* ref, int n, int from, int to,
              ByteOf byteOf, void (*fill)(const ForwardRow&, RowFill), RowFill rowFill) {
    ForwardRow row{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ref, 0, n, CigarUtils::swParameters};
    for (int i = from; i <= to; ++i) {
        row.Sp = S + (i - 1) * C;
        row.Vp = V + (i - 1) * C;
        row.Lp = L + (i - 1) * C;
        row.Si = S + i * C;
        row.Vi = V + i * C;
        row.Li = L + i * C;
        row.Bi = B + i * C;
        row.Si[0] = 0;
        row.base = byteOf(i);
        fill(row, rowFill);
    }
}

// Forward rows from + 1 to to.
void fillForwardRows(SWWorkspace& ws, int n, int from, int to, RowFill rowFill) {
    const char* hap = ws.hapBytes;
    fillRows(ws.sf, ws.vf, ws.insLenF, ws.bf, size_t(ws.columns), ws.refBytes, n, from + 1, to,
             [hap](int i) { return hap[i - 1]; }, fillForwardRow, rowFill);
}

// Backward rows up to end - 1 over the reversed sequences: row i stands
// for the last i haplotype bytes, column j for the last j reference bytes,
// and S_b there is the best score of the rest of an alignment from the
// matching forward cell to its end (last row or last column). The rows
// below `valid` are the previous haplotype's, which ended in the same bytes.
void fillBackwardRows(SWWorkspace& ws, int n, int h, int valid, int end, RowFill rowFill) {
    // The reversed reference, in the unused candidate area, once a batch.
    char* reversed = reinterpret_cast<char*>(ws.cand1);
    if (!ws.reversedReference) {
        for (int j = 0; j < n; ++j) reversed[j] = ws.refBytes[n - 1 - j];
        ws.reversedReference = true;
    }
    const char* hap = ws.hapBytes;
    const int from = std::clamp(valid, 1, ws.backwardRows);
    fillRows(ws.sb, ws.vb, ws.insLenB, ws.bb, size_t(ws.columns), reversed, n, from, end - 1,
             [hap, h](int i) { return hap[h - i]; }, fillBackwardRow, rowFill);
    ws.backwardRows = std::max(from, end);
}

// The end cell of the forward fill: the whole haplotype aligned (last row,
// the later column at a tie), else the reference used up (last column)
// with a trailing clip.
EndCell forwardEndCell(const SWWorkspace& ws, int n, int h) {
    const size_t C = size_t(ws.columns);
    EndCell e{h, 1, ws.sf[size_t(h) * C + 1]};
    for (int j = 2; j <= n; ++j) {
        int32_t s = ws.sf[size_t(h) * C + j];
        if (s >= e.score) e = {h, j, s};
    }
    for (int i = 1; i <= h; ++i) {
        int32_t s = ws.sf[size_t(i) * C + n];
        if (s > e.score || (s == e.score && std::abs(n - i) < std::abs(e.column - e.row))) e = {i, n, s};
    }
    return e;
}

// The cells the join reached: a few a row, kept in a small set per thread
// (a flag matrix in the workspace would touch huge pages that are each
// cleared on their first touch). Empty between calls.
struct CellSet {
    static constexpr uint32_t kEmpty = UINT32_MAX;
    std::vector<uint32_t> slots = std::vector<uint32_t>(1024, kEmpty);
    std::vector<uint32_t> cells, used;  // in insertion order; their slots

    // True when at was not in the set.
    bool insert(uint32_t at) {
        if (2 * (cells.size() + 1) > slots.size()) grow();
        const size_t i = find(at);
        if (slots[i] == at) return false;
        slots[i] = at;
        cells.push_back(at);
        used.push_back(uint32_t(i));
        return true;
    }
    void clear() {
        for (uint32_t i : used) slots[i] = kEmpty;
        cells.clear();
        used.clear();
    }

private:
    size_t find(uint32_t at) const {
        const size_t mask = slots.size() - 1;
        size_t i = (size_t(at) * 2654435761u) & mask;
        while (slots[i] != kEmpty && slots[i] != at) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        slots.assign(2 * slots.size(), kEmpty);
        for (size_t k = 0; k < cells.size(); ++k) {
            used[k] = uint32_t(find(cells[k]));
            slots[used[k]] = cells[k];
        }
    }
};

struct JoinQueue {
    std::vector<uint32_t> heap;       // reached cells to visit, by index: (row, column) order
    std::vector<int> lastColumnRows;  // reached end cells of the last column
    std::vector<int> crossings;       // boundary columns of the best crossing
    CellSet reached;
};

JoinQueue& joinQueue() {
    thread_local JoinQueue q;
    return q;
}

// Which of two moves into a cell with the same score the forward fill
// records: the diagonal, then an insertion, then a deletion, the longer
// gap of a kind (codes: 0 diagonal, -length insertion, +length deletion).
bool forwardPrefers(int32_t code, int32_t recorded) {
    if (recorded == 0) return false;
    if (code == 0) return true;
    if (code < 0) return recorded > 0 || code < recorded;
    return recorded > 0 && code > recorded;
}

// The forward fill's scores and codes past the boundary, for the cells on
// best alignments only. Every alignment crosses from forward row F (or an
// insertion through it) into the backward part, where S_b tells which
// moves stay on a best alignment; a cell on one gets from its best
// predecessors, all on best alignments too, the score and code the forward
// fill gives it. False when a best alignment could avoid that crossing
// (ending at or before row F, or starting at column 0 after it): the
// caller then fills the forward rows.
bool joinFrom(SWWorkspace& ws, int n, int h, int F, EndCell& end, JoinQueue& q);

// The join writes the scores and codes of the cells it reaches into the
// forward matrices (rows past F, which it leaves invalid otherwise).
bool joinAtBoundary(SWWorkspace& ws, int n, int h, int F, EndCell& end) {
    JoinQueue& q = joinQueue();
    q.heap.clear();
    q.lastColumnRows.clear();
    const bool joined = joinFrom(ws, n, h, F, end, q);
    q.reached.clear();
    return joined;
}

bool joinFrom(SWWorkspace& ws, int n, int h, int F, EndCell& end, JoinQueue& q) {
    const SWScores& sc = CigarUtils::swParameters;
    const size_t C = size_t(ws.columns);
    const char* R = ws.refBytes;
    const char* H = ws.hapBytes;
    auto sub = [&sc](char x, char y) { return x == y ? sc.match : sc.mismatch; };
    const int t = h - F - 1;  // backward row of forward row F + 1
    const int32_t* SF = ws.sf + size_t(F) * C;
    const int32_t* VF = ws.vf + size_t(F) * C;
    const int32_t* LF = ws.insLenF + size_t(F) * C;
    const int32_t* SB = ws.sb + size_t(t) * C;
    const int32_t* VB = ws.vb + size_t(t) * C;
    const char a = H[F];
    // An insertion through the boundary byte: from row F or above, then
    // on into the backward part or not.
    auto through = [&](int k, int32_t& value, int32_t& length) {
        const int32_t extended = VF[k] + sc.gapExtend, opened = SF[k] + sc.gapOpen;
        value = opened > extended ? opened : extended;
        length = opened > extended ? 1 : LF[k] + 1;
    };
    int32_t best = sub(a, R[0]) + SB[n - 1];  // from column 0 of row F: must lose
    int32_t cross = SMITHWATERMAN::kMinusInf;
    q.crossings.clear();
    for (int k = 1; k < n; ++k) {
        int32_t vx, lx;
        through(k, vx, lx);
        const int32_t diag = SF[k] + sub(a, R[k]) + SB[n - k - 1];
        const int32_t ins = vx + std::max(SB[n - k], VB[n - k] - sc.gapOpen + sc.gapExtend);
        const int32_t here = std::max(diag, ins);
        if (here < cross) continue;
        if (here > cross) q.crossings.clear();
        cross = here;
        q.crossings.push_back(k);
    }
    // Ends at or before row F (row 0: an insertion down the last column
    // from there), and starts at column 0 after it.
    for (int i = 0; i <= F; ++i) best = std::max(best, ws.sf[size_t(i) * C + n]);
    for (int b = 1; b <= t; ++b) best = std::max(best, ws.sb[size_t(b) * C + n]);
    if (cross <= best) return false;
    best = cross;

    auto offer = [&](size_t at, int32_t score, int32_t code) {
        if (q.reached.insert(uint32_t(at))) {
            ws.sf[at] = score;
            ws.bf[at] = code;
            q.heap.push_back(uint32_t(at));
            std::push_heap(q.heap.begin(), q.heap.end(), std::greater<uint32_t>());
        } else if (score > ws.sf[at] || (score == ws.sf[at] && forwardPrefers(code, ws.bf[at]))) {
            ws.sf[at] = score;
            ws.bf[at] = code;
        }
    };
    for (int k : q.crossings) {
        const int32_t d = sub(a, R[k]);
        if (SF[k] + d + SB[n - k - 1] == best) offer(size_t(F + 1) * C + k + 1, SF[k] + d, 0);
        int32_t vx, lx;
        through(k, vx, lx);
        if (vx + SB[n - k] == best) offer(size_t(F + 1) * C + k, vx, -lx);
        const int32_t cont = VB[n - k] - sc.gapOpen + sc.gapExtend;
        if (vx + cont != best) continue;
        // On into the backward part: L more rows, each a best one.
        const int32_t* lenB = ws.insLenB + size_t(t) * C;
        for (int L = 1; L <= lenB[n - k]; ++L)
            if (sc.gapOpen + (L - 1) * sc.gapExtend + ws.sb[size_t(t - L) * C + n - k] == VB[n - k])
                offer(size_t(F + 1 + L) * C + k, vx + L * sc.gapExtend, -(lx + L));
    }

    int lastRowColumn = 0;
    while (!q.heap.empty()) {
        std::pop_heap(q.heap.begin(), q.heap.end(), std::greater<uint32_t>());
        const size_t at = q.heap.back();
        q.heap.pop_back();
        const int I = int(at / C), J = int(at % C);
        const int32_t S = ws.sf[at];
        const int bi = h - I, bj = n - J;
        if (bi == 0 || bj == 0) {
            if (S != best) return false;
            if (bi == 0) lastRowColumn = J;  // in column order: the later wins
            if (bj == 0) q.lastColumnRows.push_back(I);
            continue;
        }
        const size_t b = size_t(bi) * C + bj;
        const int32_t cont = ws.sb[b];
        const int32_t d = sub(H[I], R[J]);
        if (ws.sb[b - C - 1] + d == cont) offer(at + C + 1, S + d, 0);
        if (ws.vb[b] == cont)
            for (int L = 1; L <= ws.insLenB[b]; ++L)
                if (sc.gapOpen + (L - 1) * sc.gapExtend + ws.sb[b - L * C] == cont)
                    offer(at + L * C, S + sc.gapOpen + (L - 1) * sc.gapExtend, -L);
        for (int L = 1; L <= ws.bb[b]; ++L)
            if (sc.gapOpen + (L - 1) * sc.gapExtend + ws.sb[b - L] == cont)
                offer(at + L, S + sc.gapOpen + (L - 1) * sc.gapExtend, L);
    }
    // The forward end cell's choice among cells of the best score: the
    // last row's, then the last column's in row order when strictly
    // nearer the diagonal end (or when the last row has none).
    bool haveEnd = lastRowColumn > 0;
    if (haveEnd) end = EndCell{h, lastRowColumn, best};
    for (int I : q.lastColumnRows)
        if (!haveEnd || std::abs(n - I) < std::abs(end.column - end.row)) {
            end = EndCell{I, n, best};
            haveEnd = true;
        }
    return haveEnd;
}

struct PaddedPair {
    std::string ref, hap;
};

}  // namespace

bool CigarUtils::computeCigar(const char* ref, int refLength, const char* hap, int hapLength,
                              Cigar& out) {
    out.clear();
    if (hapLength == 0) {
        out.add(refLength, CigarOperator::D);
        return true;
    }
    // Kept per thread: haplotypes come by the hundred per region.
    thread_local PaddedPair padded;
    padded.ref.resize(size_t(refLength) + 2 * kPad);
    padded.hap.resize(size_t(hapLength) + 2 * kPad);
    writePadded(padded.ref.data(), ref, refLength);
    writePadded(padded.hap.data(), hap, hapLength);
    const int n = refLength + 2 * kPad, h = hapLength + 2 * kPad;

    SMITHWATERMAN::SWResult result(&out);
    SMITHWATERMAN::SWPairwiseAlignmentPrefix prefix(SMITHWATERMAN::SOFTCLIP, true, true);
    prefix.align(result, padded.ref.data(), n, padded.hap.data(), h, &swParameters);
    if (alignmentFails(result)) return false;
    if (out.size() >= 4) {
        out.clear();
        SMITHWATERMAN::SWPairwiseAlignment& plain = SMITHWATERMAN::SWPairwiseAlignment::ofThread();
        plain.overhand_strategy = SMITHWATERMAN::SOFTCLIP;
        SMITHWATERMAN::SWResult again(&out);
        plain.align(again, padded.ref.data(), n, padded.hap.data(), h, &swParameters);
        if (alignmentFails(again)) return false;
    }
    return finishCigar(out, ref, refLength, hap, hapLength);
}

void CigarUtils::prepareWorkspace(void*& block, uint32_t& size, int refLength, int maxHapLength,
                                  SWWorkspace& ws) {
    const size_t rows = size_t(maxHapLength) + 2 * kPad + 1;
    const size_t columns = size_t(refLength) + 2 * kPad + 1;
    const size_t cells = rows * columns;
    const size_t big = std::max(rows, columns);
    // The 3 bytes: the items after the padded sequences start on a 4-byte
    // boundary.
    const size_t needed = 45 * cells + 12 * big + size_t(refLength) + size_t(maxHapLength) + 4 * kPad + 3;
    if (size < needed) {
        free(block);
        block = nullptr;
        size = 0;
        size_t grown = needed + needed / 2;
        if (grown > UINT32_MAX) throw std::bad_alloc();
        block = SMITHWATERMAN::allocateMatrixBlock(grown);
        if (!block) throw std::bad_alloc();
        size = uint32_t(grown);
    }
    char* p = static_cast<char*>(block);
    auto take32 = [&p](size_t n) {
        int32_t* r = reinterpret_cast<int32_t*>(p);
        p += n * sizeof(int32_t);
        return r;
    };
    // The matrices the fills read or write come first, the forward ones
    // (every row) before the backward ones (the first rows): whatever the
    // batch's size, the pages it touches stay at the block's start, and a
    // thread's block touches a part of its size over all the regions it
    // serves. The join's items are not used (it keeps its cells per thread).
    ws.sf = take32(cells);
    ws.vf = take32(cells);
    ws.bf = take32(cells);
    ws.insLenF = take32(cells);
    ws.refBytes = p;
    p += size_t(refLength) + 2 * kPad;
    ws.hapBytes = p;
    p += size_t(maxHapLength) + 2 * kPad;
    // Realigned for the items below (the 3 bytes of `needed`).
    p += (4 - reinterpret_cast<uintptr_t>(p) % 4) % 4;
    ws.cand1 = take32(big);
    ws.sb = take32(cells);
    ws.vb = take32(cells);
    ws.insLenB = take32(cells);
    ws.bb = take32(cells);
    ws.join = take32(cells);
    ws.tb = take32(cells);
    ws.joinB = take32(cells);
    ws.cand2 = take32(big);
    ws.cand3 = take32(big);
    ws.reached = reinterpret_cast<uint8_t*>(p);
    ws.rows = int32_t(rows);
    ws.columns = int32_t(columns);
    ws.validRows = 0;
    ws.backwardRows = 1;
    ws.reversedReference = false;

    // Row 0 of both fills; column 0 of every other row is written as the
    // row is filled (writing it here would touch every page of S_f and S_b).
    for (size_t j = 0; j < columns; ++j) {
        ws.vf[j] = SMITHWATERMAN::kMinusInf;
        ws.sf[j] = 0;
        ws.insLenF[j] = 0;
        ws.vb[j] = SMITHWATERMAN::kMinusInf;
        ws.sb[j] = 0;
        ws.insLenB[j] = 0;
    }
}

bool CigarUtils::computeCigarIncremental(const char* ref, int refLength, const char* hap,
                                         int hapLength, int forwardValid, int forwardEnd,
                                         int backwardValid, int backwardEnd,
                                         int /*maxHapLength*/, Cigar& out, SWWorkspace& ws,
                                         int overhangStrategy) {
    if (overhangStrategy != SMITHWATERMAN::SOFTCLIP)
        throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
    out.clear();
    if (hapLength == 0) {
        out.add(refLength, CigarOperator::D);
        return true;
    }
    const int n = refLength + 2 * kPad, h = hapLength + 2 * kPad;
    if (n + 1 > ws.columns || h + 1 > ws.rows)
        throw std::runtime_error("computeCigarIncremental: workspace too small");
    writePadded(ws.refBytes, ref, refLength);
    writePadded(ws.hapBytes, hap, hapLength);
    const size_t C = size_t(ws.columns);
    const RowFill rowFill = chosenRowFill();
    // Rows the caller says are shared but no call filled are filled again.
    const int kept = std::clamp(forwardValid, 0, ws.validRows);
    // The rows of the shared suffix are kept backward rows; the forward
    // fill stops before the boundary byte H'[forwardEnd]. The deletion
    // maximum of the row fill needs open <= ext.
    const bool split = backwardEnd > 2 && forwardEnd == h - backwardEnd && forwardEnd >= 1 &&
                       swParameters.gapOpen <= swParameters.gapExtend;
    const int F = split ? forwardEnd : h;
    fillForwardRows(ws, n, kept, F, rowFill);
    if (split)
        fillBackwardRows(ws, n, h, backwardValid, backwardEnd, rowFill);
    else  // the rows this haplotype shares with the previous one stay valid
        ws.backwardRows = std::clamp(backwardValid, 1, ws.backwardRows);
    EndCell end;
    const bool joined = split && joinAtBoundary(ws, n, h, F, end);
    if (!joined) {
        // A join that gave up may have written rows past F: all are filled.
        fillForwardRows(ws, n, split ? F : std::max(kept, F), h, rowFill);
        end = forwardEndCell(ws, n, h);
    }
    ws.validRows = joined ? std::max(kept, F) : h;

    Cigar rev;
    if (h - end.row > 0) rev.add(h - end.row, CigarOperator::S);
    int i = end.row, j = end.column;
    do {
        int32_t b = ws.bf[size_t(i) * C + j];
        if (b < 0) {
            rev.add(-b, CigarOperator::I);
            i += b;
        } else if (b > 0) {
            rev.add(b, CigarOperator::D);
            j -= b;
        } else {
            rev.add(1, CigarOperator::M);
            --i;
            --j;
        }
    } while (i > 0 && j > 0);
    if (i > 0) rev.add(i, CigarOperator::S);
    for (auto it = rev.rbegin(); it != rev.rend(); ++it) out.add(it->length, it->op);
    SMITHWATERMAN::SWResult result(&out);
    result.alignmentOffset = j;
    result.score = end.score;
    result.endRow = end.row;
    result.endColumn = end.column;
    if (alignmentFails(result)) return false;
    return finishCigar(out, ref, refLength, hap, hapLength);
}
