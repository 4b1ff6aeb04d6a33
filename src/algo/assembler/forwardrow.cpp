#include "algo/assembler/forwardrow.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "algo/assembler/smithwaterman.h"

namespace {

bool processorHasAvx2() {
    __builtin_cpu_init();  // may run before the library's own constructor
    return __builtin_cpu_supports("avx2");
}

// __builtin_cpu_supports also checks that the system saves the wide registers.
bool processorHasAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

const bool kHaveAvx2 = processorHasAvx2();
const bool kHaveAvx512 = kHaveAvx2 && processorHasAvx512();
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

// Columns j..n, for the vector loops' last columns.
void insertionsPlainFrom(const ForwardRow& r, int j) {
    if (j > r.n) return;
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
    insertionsPlainFrom(r, j);
}

// Deletions run along the row: del[j] = max(S[j - 1] + open, del[j - 1] + ext),
// the extension winning ties. With open <= ext a cell whose score is its
// own deletion never opens a better one than extending it, so S' (the
// score before deletions) may stand in for S[j - 1]. Then
// del[j] = open + (j - 1) ext + max over k < j of U[k], U[k] = S'[k] - k ext,
// and its length is j - k for the first k reaching the maximum: a running
// maximum, with no choice of a cell on the chain from one column to the next.
// Ties::kBackTrack: the back-track aligner's rule, where a deletion also wins
// a tie with an insertion, and its codes (every code negated);
// Ties::kDeletion: a deletion equal to the cell's other best wins.
enum class Ties { kForward, kBackTrack, kDeletion };

template <Ties T>
void deletionsByMaximum(const ForwardRow& r, int from, int32_t best, int32_t at) {
    const int32_t open = r.scores.gapOpen, ext = r.scores.gapExtend;
    int32_t* const Si = r.Si;
    int32_t* const Bi = r.Bi;
    const int n = r.n;
    for (int j = from; j <= n; ++j) {
        const int32_t s = Si[j];
        const int32_t del = open + (j - 1) * ext + best, len = j - at;
        const bool take = T == Ties::kBackTrack ? del > s || (del == s && Bi[j] < 0)
                          : T == Ties::kDeletion  ? del >= s
                                                  : del > s;
        const int32_t takeDel = -int32_t(take);
        Si[j] = del > s ? del : s;
        const int32_t code = (len & takeDel) | (Bi[j] & ~takeDel);
        Bi[j] = T == Ties::kBackTrack ? -code : code;
        const int32_t u = s - j * ext;
        at = u > best ? j : at;
        best = u > best ? u : best;
    }
}

// The recurrence itself, for scores with open > ext.
template <Ties T>
void deletionsByRecurrence(const ForwardRow& r) {
    const int32_t open = r.scores.gapOpen, ext = r.scores.gapExtend;
    int32_t del = SMITHWATERMAN::kMinusInf, len = 0;
    for (int j = 1; j <= r.n; ++j) {
        const int32_t opened = r.Si[j - 1] + open, extended = del + ext;
        const bool opens = opened > extended;
        del = opens ? opened : extended;
        len = opens ? 1 : len + 1;
        if (T == Ties::kDeletion ? del >= r.Si[j] : del > r.Si[j]) {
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

template <Ties T>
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
        if (T == Ties::kBackTrack) {
            // del >= s where the cell holds an insertion: del > s - 1.
            const __m256i takeDel = _mm256_cmpgt_epi32(del, _mm256_add_epi32(s, _mm256_srai_epi32(codes, 31)));
            const __m256i zero = _mm256_setzero_si256();
            store(r.Bi + b, _mm256_sub_epi32(zero, _mm256_blendv_epi8(codes, len, takeDel)));
        } else if (T == Ties::kDeletion) {
            const __m256i takeDel = _mm256_cmpgt_epi32(del, _mm256_sub_epi32(s, _mm256_set1_epi32(1)));
            store(r.Bi + b, _mm256_blendv_epi8(codes, len, takeDel));
        } else {
            store(r.Bi + b, _mm256_blendv_epi8(codes, len, _mm256_cmpgt_epi32(del, s)));
        }
    }
    deletionsByMaximum<T>(r, b, _mm256_cvtsi256_si32(best), _mm256_cvtsi256_si32(at));
}

// The same two fills sixteen columns at a time, with AVX-512 masks in
// place of the blends; the last columns go to the plain code.
// GCC 12's AVX-512 header warns of its own deliberately undefined values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512i load16(const int32_t* p) { return _mm512_loadu_si512(p); }
__attribute__((target("avx512f"))) inline void store16(int32_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

__attribute__((target("avx512f"))) void insertionsAvx512(const ForwardRow& r) {
    const SWScores& sc = r.scores;
    const __m512i ext = _mm512_set1_epi32(sc.gapExtend), open = _mm512_set1_epi32(sc.gapOpen);
    const __m512i one = _mm512_set1_epi32(1), zero = _mm512_setzero_si512();
    const __m512i match = _mm512_set1_epi32(sc.match), mismatch = _mm512_set1_epi32(sc.mismatch);
    const __m512i base = _mm512_set1_epi32(static_cast<signed char>(r.base));  // as the widening below
    int j = 1;
    for (; j + 15 <= r.n; j += 16) {
        const __m512i extended = _mm512_add_epi32(load16(r.Vp + j), ext);
        const __m512i opened = _mm512_add_epi32(load16(r.Sp + j), open);
        const __mmask16 opens = _mm512_cmpgt_epi32_mask(opened, extended);
        const __m512i ins = _mm512_mask_blend_epi32(opens, extended, opened);
        const __m512i len = _mm512_mask_blend_epi32(opens, _mm512_add_epi32(load16(r.Lp + j), one), one);
        store16(r.Vi + j, ins);
        store16(r.Li + j, len);
        const __m512i bytes = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.ref + j - 1)));
        const __mmask16 same = _mm512_cmpeq_epi32_mask(bytes, base);
        const __m512i diag = _mm512_add_epi32(load16(r.Sp + j - 1), _mm512_mask_blend_epi32(same, mismatch, match));
        const __mmask16 takeIns = _mm512_cmpgt_epi32_mask(ins, diag);
        store16(r.Si + j, _mm512_mask_blend_epi32(takeIns, diag, ins));
        store16(r.Bi + j, _mm512_maskz_sub_epi32(takeIns, zero, len));
    }
    insertionsPlainFrom(r, j);
}

// One step of the block's running maximum: lanes from `by` on compare with
// the lane `by` before (shift holds those lanes, the first ones -inf), and
// the earlier column wins ties.
__attribute__((target("avx512f"))) inline void scanStep16(__m512i& u, __m512i& at, __m512i shift, int by) {
    const __m512i negInf = _mm512_set1_epi32(SMITHWATERMAN::kMinusInf);
    const __m512i su = _mm512_mask_permutexvar_epi32(negInf, __mmask16(0xffffu << by), shift, u);
    const __m512i sat = _mm512_permutexvar_epi32(shift, at);
    at = _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(u, su), sat, at);
    u = _mm512_max_epi32(u, su);
}

template <Ties T>
__attribute__((target("avx512f"))) void deletionsAvx512(const ForwardRow& r) {
    const int32_t open = r.scores.gapOpen, ext = r.scores.gapExtend;
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i laneExt = _mm512_mullo_epi32(lane, _mm512_set1_epi32(ext));
    const __m512i shift1 = _mm512_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    const __m512i shift2 = _mm512_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
    const __m512i shift4 = _mm512_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    const __m512i shift8 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i last = _mm512_set1_epi32(15);
    const __m512i openLessExt = _mm512_set1_epi32(open - ext);
    __m512i best = _mm512_set1_epi32(r.Si[0]), at = _mm512_setzero_si512();  // over k = 0
    int b = 1;
    for (; b + 15 <= r.n; b += 16) {
        const __m512i s = load16(r.Si + b);
        const __m512i k = _mm512_add_epi32(lane, _mm512_set1_epi32(b));
        const __m512i kExt = _mm512_add_epi32(laneExt, _mm512_set1_epi32(b * ext));
        __m512i u = _mm512_sub_epi32(s, kExt), uAt = k;
        scanStep16(u, uAt, shift1, 1);
        scanStep16(u, uAt, shift2, 2);
        scanStep16(u, uAt, shift4, 4);
        scanStep16(u, uAt, shift8, 8);
        // Up to column k inclusive, then shifted: lane l gets up to k - 1.
        uAt = _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(u, best), at, uAt);
        u = _mm512_max_epi32(u, best);
        const __m512i before = _mm512_mask_permutexvar_epi32(best, 0xfffe, shift1, u);
        const __m512i beforeAt = _mm512_mask_permutexvar_epi32(at, 0xfffe, shift1, uAt);
        best = _mm512_permutexvar_epi32(last, u);
        at = _mm512_permutexvar_epi32(last, uAt);
        const __m512i del = _mm512_add_epi32(before, _mm512_add_epi32(kExt, openLessExt));
        const __m512i len = _mm512_sub_epi32(k, beforeAt);
        const __m512i codes = load16(r.Bi + b);
        store16(r.Si + b, _mm512_max_epi32(del, s));
        if (T == Ties::kBackTrack) {
            // del >= s where the cell holds an insertion: del > s - 1.
            const __mmask16 takeDel =
                _mm512_cmpgt_epi32_mask(del, _mm512_add_epi32(s, _mm512_srai_epi32(codes, 31)));
            const __m512i zero = _mm512_setzero_si512();
            store16(r.Bi + b, _mm512_sub_epi32(zero, _mm512_mask_blend_epi32(takeDel, codes, len)));
        } else {
            const __mmask16 takeDel =
                T == Ties::kDeletion ? _mm512_cmpge_epi32_mask(del, s) : _mm512_cmpgt_epi32_mask(del, s);
            store16(r.Bi + b, _mm512_mask_blend_epi32(takeDel, codes, len));
        }
    }
    deletionsByMaximum<T>(r, b, _mm512_cvtsi512_si32(best), _mm512_cvtsi512_si32(at));
}

// The forward row in one pass of sixteen columns (the last block masked):
// a block's insertions and diagonals, then at once its deletions, with no
// second pass over the row. The running maximum carries its column in its
// low bits, as the unsigned (U + 2^19) * 2^12 + 4095 - k, so that a plain
// maximum also picks the earlier column at a tie. That is exact while every
// U lies in [-2^19, 2^19) and the row has fewer than 4096 columns; false
// when it does not, and the row must be filled again.
constexpr int kColumnBits = 12;
constexpr int32_t kColumnMask = (1 << kColumnBits) - 1;
constexpr int32_t kPackedOffset = 1 << 19;

struct PackedRow {
    __m512i ext, open, one, match, mismatch, base, shift1, shift2, shift4, shift8, last, openLessExt, columnMask;
    __m512i k, reversedK, kExt;  // of the block's columns; kExt less the offset
    __m512i best, high;          // the packed maximum so far; the highest U + 2^19
};

template <bool Tail>
__attribute__((target("avx512f"))) inline __m512i loadIn(__mmask16 in, const int32_t* p) {
    if constexpr (Tail)
        return _mm512_maskz_loadu_epi32(in, p);
    else
        return _mm512_loadu_si512(p);
}

template <bool Tail>
__attribute__((target("avx512f"))) inline void storeIn(int32_t* p, __mmask16 in, __m512i v) {
    if constexpr (Tail)
        _mm512_mask_storeu_epi32(p, in, v);
    else
        _mm512_storeu_si512(p, v);
}

// One step of the packed running maximum: each lane takes the maximum with
// the lane `by` before, the first ones with lane 0 (also one of their
// own columns: no -inf is needed).
__attribute__((target("avx512f"))) inline __m512i packedStep(__m512i key, __m512i shift) {
    return _mm512_max_epu32(key, _mm512_permutexvar_epi32(shift, key));
}

// Columns j..j+15 (those of `in`); refAt holds their reference bytes.
template <bool Tail, Ties T>
__attribute__((target("avx512f"))) inline void forwardBlock(const ForwardRow& r, PackedRow& c, int j,
                                                            __mmask16 in, const char* refAt) {
    const __m512i extended = _mm512_add_epi32(loadIn<Tail>(in, r.Vp + j), c.ext);
    const __m512i opened = _mm512_add_epi32(loadIn<Tail>(in, r.Sp + j), c.open);
    const __mmask16 opens = _mm512_cmpgt_epi32_mask(opened, extended);
    const __m512i ins = _mm512_mask_blend_epi32(opens, extended, opened);
    const __m512i len = _mm512_mask_blend_epi32(opens, _mm512_add_epi32(loadIn<Tail>(in, r.Lp + j), c.one), c.one);
    storeIn<Tail>(r.Vi + j, in, ins);
    storeIn<Tail>(r.Li + j, in, len);
    const __m512i bytes = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(refAt)));
    const __mmask16 same = _mm512_cmpeq_epi32_mask(bytes, c.base);
    const __m512i diag =
        _mm512_add_epi32(loadIn<Tail>(in, r.Sp + j - 1), _mm512_mask_blend_epi32(same, c.mismatch, c.match));
    const __mmask16 takeIns = _mm512_cmpgt_epi32_mask(ins, diag);
    const __m512i s = _mm512_mask_blend_epi32(takeIns, diag, ins);
    const __m512i codes = _mm512_maskz_sub_epi32(takeIns, _mm512_setzero_si512(), len);
    // Deletions: the running maximum up to each column, then shifted by
    // one, so that lane l holds the columns before its own.
    const __m512i u = _mm512_sub_epi32(s, c.kExt);  // U + 2^19
    c.high = Tail ? _mm512_mask_max_epu32(c.high, in, c.high, u) : _mm512_max_epu32(c.high, u);
    __m512i key = _mm512_or_si512(_mm512_slli_epi32(u, kColumnBits), c.reversedK);
    key = packedStep(key, c.shift1);
    key = packedStep(key, c.shift2);
    key = packedStep(key, c.shift4);
    key = packedStep(key, c.shift8);
    key = _mm512_max_epu32(key, c.best);
    const __m512i before = _mm512_alignr_epi32(key, c.best, 15);  // best is the same in every lane
    c.best = _mm512_permutexvar_epi32(c.last, key);
    const __m512i del = _mm512_add_epi32(_mm512_srli_epi32(before, kColumnBits), _mm512_add_epi32(c.kExt, c.openLessExt));
    // k - at, at = 4095 - the low bits
    const __m512i delLen = _mm512_sub_epi32(_mm512_add_epi32(c.k, _mm512_and_si512(before, c.columnMask)), c.columnMask);
    storeIn<Tail>(r.Si + j, in, _mm512_max_epi32(del, s));
    const __mmask16 takeDel =
        T == Ties::kDeletion ? _mm512_cmpge_epi32_mask(del, s) : _mm512_cmpgt_epi32_mask(del, s);
    storeIn<Tail>(r.Bi + j, in, _mm512_mask_blend_epi32(takeDel, codes, delLen));
}

template <Ties T>
__attribute__((target("avx512f"))) bool forwardRowAvx512(const ForwardRow& row) {
    if (row.n > kColumnMask) return false;
    // A copy: the stores could otherwise be taken to change the fields.
    const ForwardRow r = row;
    const SWScores& sc = r.scores;
    PackedRow c;
    c.ext = _mm512_set1_epi32(sc.gapExtend);
    c.open = _mm512_set1_epi32(sc.gapOpen);
    c.one = _mm512_set1_epi32(1);
    c.match = _mm512_set1_epi32(sc.match);
    c.mismatch = _mm512_set1_epi32(sc.mismatch);
    c.base = _mm512_set1_epi32(static_cast<signed char>(r.base));  // as the widening in the block
    c.shift1 = _mm512_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    c.shift2 = _mm512_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
    c.shift4 = _mm512_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    c.shift8 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7);
    c.last = _mm512_set1_epi32(15);
    c.openLessExt = _mm512_set1_epi32(sc.gapOpen - sc.gapExtend);
    c.columnMask = _mm512_set1_epi32(kColumnMask);
    const __m512i lane = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    c.k = lane;  // columns 1..16
    c.reversedK = _mm512_sub_epi32(c.columnMask, lane);
    c.kExt = _mm512_sub_epi32(_mm512_mullo_epi32(lane, c.ext), _mm512_set1_epi32(kPackedOffset));
    c.high = _mm512_set1_epi32(int32_t(uint32_t(r.Si[0]) + kPackedOffset));  // U over k = 0
    c.best = _mm512_or_si512(_mm512_slli_epi32(c.high, kColumnBits), c.columnMask);
    const __m512i step = _mm512_set1_epi32(16), stepExt = _mm512_set1_epi32(16 * sc.gapExtend);
    int j = 1;
    for (; j + 15 <= r.n; j += 16) {
        forwardBlock<false, T>(r, c, j, 0xffff, r.ref + j - 1);
        c.k = _mm512_add_epi32(c.k, step);
        c.reversedK = _mm512_sub_epi32(c.reversedK, step);
        c.kExt = _mm512_add_epi32(c.kExt, stepExt);
    }
    if (j <= r.n) {
        const int left = r.n - j + 1;
        alignas(16) char refTail[16] = {};  // not read past the end
        memcpy(refTail, r.ref + j - 1, size_t(left));
        forwardBlock<true, T>(r, c, j, __mmask16((1u << left) - 1), refTail);
    }
    return uint32_t(_mm512_reduce_max_epu32(c.high)) < uint32_t(2 * kPackedOffset);
}
#pragma GCC diagnostic pop

}  // namespace

void forceRowFill(RowFill fill) { forcedFill.store(fill); }
bool vectorRowFillAvailable() { return kHaveAvx2; }
bool wideRowFillAvailable() { return kHaveAvx512; }

RowFill chosenRowFill() {
    const RowFill f = forcedFill.load(std::memory_order_relaxed);
    if (f == RowFill::kPlain || !kHaveAvx2) return RowFill::kPlain;
    if (f == RowFill::kVector || !kHaveAvx512) return RowFill::kVector;
    return RowFill::kWide;
}

namespace {

// The form `fill` asks for, or the widest below it the processor has.
RowFill usable(RowFill fill) {
    if (fill == RowFill::kWide && kHaveAvx512) return RowFill::kWide;
    if ((fill == RowFill::kWide || fill == RowFill::kVector) && kHaveAvx2) return RowFill::kVector;
    return RowFill::kPlain;
}

template <Ties T>
void fillRow(const ForwardRow& row, RowFill fill) {
    const RowFill use = usable(fill);
    if (use == RowFill::kWide && row.scores.gapOpen <= row.scores.gapExtend && forwardRowAvx512<T>(row)) return;
    if (use == RowFill::kWide)
        insertionsAvx512(row);
    else if (use == RowFill::kVector)
        insertionsAvx2(row);
    else
        insertionsPlain(row);
    if (row.scores.gapOpen > row.scores.gapExtend)
        deletionsByRecurrence<T>(row);
    else if (use == RowFill::kWide)
        deletionsAvx512<T>(row);
    else if (use == RowFill::kVector)
        deletionsAvx2<T>(row);
    else
        deletionsByMaximum<T>(row, 1, row.Si[0], 0);
}

}  // namespace

void fillForwardRow(const ForwardRow& row, RowFill fill) { fillRow<Ties::kForward>(row, fill); }

void fillBackwardRow(const ForwardRow& row, RowFill fill) { fillRow<Ties::kDeletion>(row, fill); }

void fillBackTrackRow(const ForwardRow& row, RowFill fill) {
    const RowFill use = usable(fill);
    if (use == RowFill::kWide) {
        insertionsAvx512(row);
        deletionsAvx512<Ties::kBackTrack>(row);
    } else if (use == RowFill::kVector) {
        insertionsAvx2(row);
        deletionsAvx2<Ties::kBackTrack>(row);
    } else {
        insertionsPlain(row);
        deletionsByMaximum<Ties::kBackTrack>(row, 1, row.Si[0], 0);
    }
}
