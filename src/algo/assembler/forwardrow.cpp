#include "algo/assembler/forwardrow.h"

#include <immintrin.h>

#include <atomic>

#include "algo/assembler/smithwaterman.h"

namespace {

bool processorHasAvx2() {
    __builtin_cpu_init();  // may run before the library's own constructor
    return __builtin_cpu_supports("avx2");
}

const bool kHaveAvx2 = processorHasAvx2();
std::atomic<RowFill> forcedFill{RowFill::kAuto};

// Insertions and diagonals need only the row before, so every column is
// independent: the best of the two goes to Si and Bi, deletions come later.
// At a tie the diagonal wins here, and an insertion equal to the deletion
// still wins below, which is the order of the three-way choice.
void insertionsPlain(const ForwardRow& r) {
    const SWScores& sc = r.scores;
    for (int j = 1; j <= r.n; ++j) {
        const int32_t extended = r.Vp[j] + sc.gapExtend, opened = r.Sp[j] + sc.gapOpen;
        const bool opens = opened > extended;
        const int32_t ins = opens ? opened : extended;
        const int32_t len = opens ? 1 : r.Lp[j] + 1;
        r.Vi[j] = ins;
        r.Li[j] = len;
        const int32_t diag = r.Sp[j - 1] + (r.base == r.ref[j - 1] ? sc.match : sc.mismatch);
        const bool takeIns = ins > diag;
        r.Si[j] = takeIns ? ins : diag;
        r.Bi[j] = takeIns ? -len : 0;
    }
}

__attribute__((target("avx2"))) inline __m256i load(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void store(int32_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) void insertionsAvx2(const ForwardRow& r) {
    const SWScores& sc = r.scores;
    const __m256i ext = _mm256_set1_epi32(sc.gapExtend), open = _mm256_set1_epi32(sc.gapOpen);
    const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
    const __m256i match = _mm256_set1_epi32(sc.match), mismatch = _mm256_set1_epi32(sc.mismatch);
    const __m128i base = _mm_set1_epi8(r.base);
    int j = 1;
    for (; j + 7 <= r.n; j += 8) {
        const __m256i extended = _mm256_add_epi32(load(r.Vp + j), ext);
        const __m256i opened = _mm256_add_epi32(load(r.Sp + j), open);
        const __m256i opens = _mm256_cmpgt_epi32(opened, extended);
        const __m256i ins = _mm256_blendv_epi8(extended, opened, opens);
        const __m256i len = _mm256_blendv_epi8(_mm256_add_epi32(load(r.Lp + j), one), one, opens);
        store(r.Vi + j, ins);
        store(r.Li + j, len);
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.ref + j - 1));
        const __m256i same = _mm256_cvtepi8_epi32(_mm_cmpeq_epi8(bytes, base));
        const __m256i diag = _mm256_add_epi32(load(r.Sp + j - 1), _mm256_blendv_epi8(mismatch, match, same));
        const __m256i takeIns = _mm256_cmpgt_epi32(ins, diag);
        store(r.Si + j, _mm256_blendv_epi8(diag, ins, takeIns));
        store(r.Bi + j, _mm256_and_si256(takeIns, _mm256_sub_epi32(zero, len)));
    }
    if (j <= r.n) {
        ForwardRow rest = r;
        // The plain loop starts at column 1: shift the row so that it
        // starts at column j (column j - 1 is read only).
        const int shift = j - 1;
        rest.Sp += shift, rest.Vp += shift, rest.Lp += shift;
        rest.Si += shift, rest.Vi += shift, rest.Li += shift, rest.Bi += shift;
        rest.ref += shift;
        rest.n -= shift;
        insertionsPlain(rest);
    }
}

// Deletions run along the row: del[j] = max(S[j - 1] + open, del[j - 1] + ext),
// the extension winning ties. With open <= ext a cell whose score is its
// own deletion never opens a better one than extending it, so S' (the
// score before deletions) may stand in for S[j - 1]. Then
// del[j] = open + (j - 1) ext + max over k < j of U[k], U[k] = S'[k] - k ext,
// and its length is j - k for the first k reaching the maximum: a running
// maximum, with no choice of a cell on the chain from one column to the next.
// BackTrack: the back-track aligner's rule, where a deletion also wins a tie
// with an insertion, and its codes (every code negated).
template <bool BackTrack>
void deletionsByMaximum(const ForwardRow& r, int from, int32_t best, int32_t at) {
    const int32_t open = r.scores.gapOpen, ext = r.scores.gapExtend;
    int32_t* const Si = r.Si;
    int32_t* const Bi = r.Bi;
    const int n = r.n;
    for (int j = from; j <= n; ++j) {
        const int32_t s = Si[j];
        const int32_t del = open + (j - 1) * ext + best, len = j - at;
        const bool take = BackTrack ? del > s || (del == s && Bi[j] < 0) : del > s;
        const int32_t takeDel = -int32_t(take);
        Si[j] = del > s ? del : s;
        const int32_t code = (len & takeDel) | (Bi[j] & ~takeDel);
        Bi[j] = BackTrack ? -code : code;
        const int32_t u = s - j * ext;
        at = u > best ? j : at;
        best = u > best ? u : best;
    }
}

// The recurrence itself, for scores with open > ext.
void deletionsByRecurrence(const ForwardRow& r) {
    const int32_t open = r.scores.gapOpen, ext = r.scores.gapExtend;
    int32_t del = SMITHWATERMAN::kMinusInf, len = 0;
    for (int j = 1; j <= r.n; ++j) {
        const int32_t opened = r.Si[j - 1] + open, extended = del + ext;
        const bool opens = opened > extended;
        del = opens ? opened : extended;
        len = opens ? 1 : len + 1;
        if (del > r.Si[j]) {
            r.Si[j] = del;
            r.Bi[j] = len;
        }
    }
}

// deletionsByMaximum eight columns at a time: the running maximum of each
// block by three shifted maxima (the earlier column winning ties), then
// the maximum of the columns before the block.
__attribute__((target("avx2"))) inline void scanStep(__m256i& u, __m256i& at, __m256i shift, int fillMask) {
    const __m256i negInf = _mm256_set1_epi32(SMITHWATERMAN::kMinusInf);
    __m256i su = _mm256_permutevar8x32_epi32(u, shift);
    __m256i sat = _mm256_permutevar8x32_epi32(at, shift);
    switch (fillMask) {  // the blend takes an immediate
    case 1: su = _mm256_blend_epi32(su, negInf, 0x01); break;
    case 2: su = _mm256_blend_epi32(su, negInf, 0x03); break;
    default: su = _mm256_blend_epi32(su, negInf, 0x0f); break;
    }
    at = _mm256_blendv_epi8(sat, at, _mm256_cmpgt_epi32(u, su));
    u = _mm256_max_epi32(u, su);
}

template <bool BackTrack>
__attribute__((target("avx2"))) void deletionsAvx2(const ForwardRow& r) {
    const int32_t open = r.scores.gapOpen, ext = r.scores.gapExtend;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i laneExt = _mm256_mullo_epi32(lane, _mm256_set1_epi32(ext));
    const __m256i shift1 = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    const __m256i shift2 = _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5);
    const __m256i shift4 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3);
    const __m256i last = _mm256_set1_epi32(7);
    const __m256i openLessExt = _mm256_set1_epi32(open - ext);
    __m256i best = _mm256_set1_epi32(r.Si[0]), at = _mm256_setzero_si256();  // over k = 0
    int b = 1;
    for (; b + 7 <= r.n; b += 8) {
        const __m256i s = load(r.Si + b);
        const __m256i k = _mm256_add_epi32(lane, _mm256_set1_epi32(b));
        const __m256i kExt = _mm256_add_epi32(laneExt, _mm256_set1_epi32(b * ext));
        __m256i u = _mm256_sub_epi32(s, kExt), uAt = k;
        scanStep(u, uAt, shift1, 1);
        scanStep(u, uAt, shift2, 2);
        scanStep(u, uAt, shift4, 4);
        // Up to column k inclusive, then shifted: lane l gets up to k - 1.
        uAt = _mm256_blendv_epi8(at, uAt, _mm256_cmpgt_epi32(u, best));
        u = _mm256_max_epi32(u, best);
        const __m256i before = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(u, shift1), best, 0x01);
        const __m256i beforeAt = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(uAt, shift1), at, 0x01);
        best = _mm256_permutevar8x32_epi32(u, last);
        at = _mm256_permutevar8x32_epi32(uAt, last);
        const __m256i del = _mm256_add_epi32(before, _mm256_add_epi32(kExt, openLessExt));
        const __m256i len = _mm256_sub_epi32(k, beforeAt);
        const __m256i codes = load(r.Bi + b);
        store(r.Si + b, _mm256_max_epi32(del, s));
        if (BackTrack) {
            // del >= s where the cell holds an insertion: del > s - 1.
            const __m256i takeDel = _mm256_cmpgt_epi32(del, _mm256_add_epi32(s, _mm256_srai_epi32(codes, 31)));
            const __m256i zero = _mm256_setzero_si256();
            store(r.Bi + b, _mm256_sub_epi32(zero, _mm256_blendv_epi8(codes, len, takeDel)));
        } else {
            store(r.Bi + b, _mm256_blendv_epi8(codes, len, _mm256_cmpgt_epi32(del, s)));
        }
    }
    deletionsByMaximum<BackTrack>(r, b, _mm256_cvtsi256_si32(best), _mm256_cvtsi256_si32(at));
}

}  // namespace

void forceRowFill(RowFill fill) { forcedFill.store(fill); }
bool vectorRowFillAvailable() { return kHaveAvx2; }

RowFill chosenRowFill() {
    const RowFill f = forcedFill.load(std::memory_order_relaxed);
    if (f == RowFill::kPlain || !kHaveAvx2) return RowFill::kPlain;
    return RowFill::kVector;
}

void fillForwardRow(const ForwardRow& row, RowFill fill) {
    const bool vector = fill == RowFill::kVector && kHaveAvx2;
    if (vector)
        insertionsAvx2(row);
    else
        insertionsPlain(row);
    if (row.scores.gapOpen > row.scores.gapExtend)
        deletionsByRecurrence(row);
    else if (vector)
        deletionsAvx2<false>(row);
    else
        deletionsByMaximum<false>(row, 1, row.Si[0], 0);
}

void fillBackTrackRow(const ForwardRow& row, RowFill fill) {
    if (fill == RowFill::kVector && kHaveAvx2) {
        insertionsAvx2(row);
        deletionsAvx2<true>(row);
    } else {
        insertionsPlain(row);
        deletionsByMaximum<true>(row, 1, row.Si[0], 0);
    }
}
