// Reference confidence of the Haplotyper: per position, the likelihoods
// that k of the P copies are not the reference, from every read base
// (bases next to a read's indel and deleted positions count against the
// reference), capped by the number of reads that would have revealed an
// indel there. They feed the gVCF blocks of inactive stretches, of regions
// without haplotypes and of the positions around called sites.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "algo/vcall/haplotyper.h"
#include "driver/fastareader.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/readcache.h"

namespace {

constexpr uint32_t kRefConfReadMask = 0x704;
constexpr int kMaxIndelSize = 10;
constexpr uint32_t kAllPasses = (1u << kMaxIndelSize) - 1;  // bit d - 1: shift by d
constexpr int kMinQual = 7;

// The quality of a base when it differs from the reference, else 0; no
// branch, as shifted comparisons mismatch at random.
inline int mismatchWeight(char a, char b, uint8_t q) { return int(q) & -int(a != b); }

#ifdef __SSE2__
// The mismatch weights of a[k] against b[k] for k in [0, 16).
inline __m128i mismatchWeights16(const char* a, const char* b, const uint8_t* q) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return _mm_andnot_si128(_mm_cmpeq_epi8(x, y), w);
}
#endif

// The summed qualities of the mismatches of a[k] against b[k] over
// [0, len). With a bound it may stop once the sum exceeds the bound: the
// result is then some value above it, else the exact sum. Inlined: the
// indel test calls it twenty times per stretch, mostly for a few bases.
__attribute__((always_inline)) inline int mismatchQualSum(const char* a, const char* b, const uint8_t* q, int len, int bound = INT_MAX) {
    int total = 0, k = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= len; k += 16) {
        const __m128i s = _mm_sad_epu8(mismatchWeights16(a + k, b + k, q + k), zero);
        total += _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
        if (total > bound) return total;
    }
#endif
    if (bound == INT_MAX) {
#ifdef __SSE2__
        // The last few bases as the last sixteen, those already summed masked out.
        if (k < len && len >= 16) {
            alignas(16) static const uint8_t kKeepLast[32] = {0,    0,    0,    0,    0,    0,    0,    0,
                                                              0,    0,    0,    0,    0,    0,    0,    0,
                                                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepLast + (len - k)));
            const __m128i s = _mm_sad_epu8(
                _mm_and_si128(keep, mismatchWeights16(a + len - 16, b + len - 16, q + len - 16)), zero);
            return total + _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
        }
#endif
        for (; k < len; ++k) total += mismatchWeight(a[k], b[k], q[k]);
        return total;
    }
    // Shifted stretches mismatch within a few bases: one test per base ends
    // most of them early.
    for (; k < len && total <= bound; ++k) total += mismatchWeight(a[k], b[k], q[k]);
    return total;
}

// One stretch of a read's bases, each adding its quality's pileup row to its
// position's likelihoods (reversed where it is not the reference base, the
// stretch's first base after an indel and last base before one included)
// and one to its depth; bases below the minimum quality count for nothing.
struct Pileup {
    const char* read;
    const char* ref;
    const uint8_t* quals;
    const double* const* rows;
    double* likelihoods;
    int32_t* depth;
    int n;
    bool afterIndel, beforeIndel;
};

// The pileup rows of the common widths (2 and 3) laid out by orientation and
// quality, four values apart: entry (nonRef << 8 | q) is row q, reversed for
// nonRef, and zeros below the minimum quality, so a base picks its row without
// a branch. Adding +0.0 leaves a sum as it was (the sums start at +0.0 and
// the rows hold no -0.0), so the sums keep their bits. One table per thread,
// remade when the engine's rows change.
struct OrientedRows {
    const double* const* source = nullptr;
    int width = 0;
    alignas(32) double values[512 * 4];
    const double* at(bool nonRef, int q) const { return values + ((size_t(nonRef) << 8 | size_t(q)) << 2); }
};

const OrientedRows& orientedRows(const double* const* rows, int width) {
    thread_local OrientedRows t;
    if (t.source != rows || t.width != width) {
        for (int o = 0; o < 2; ++o)
            for (int q = 0; q < 256; ++q) {
                double* v = t.values + ((size_t(o) << 8 | size_t(q)) << 2);
                for (int k = 0; k < 4; ++k) v[k] = 0.0;
                if (q < kMinQual) continue;
                for (int k = 0; k < width; ++k) v[k] = rows[q][o ? width - 1 - k : k];
            }
        t.source = rows;
        t.width = width;
    }
    return t;
}

// W values per position, fixed at compile time for the common ploidies
// (0: width w at run time). The sums are added value by value in read
// order, as the generic row addition does.
template <int W>
inline void addPileupBase(const Pileup& p, int width, int j, bool forced) {
    const int q = p.quals[j];
    if (q < kMinQual) return;
    const bool nonRef = forced || p.read[j] != p.ref[j];
    double* v = p.likelihoods + size_t(j) * size_t(width);
    addPileupRow(v, p.rows[q], width, nonRef);
    p.depth[j]++;
}

#ifdef __SSE2__
// Sixteen bases' table entries (quality, and 1 << 8 where the base is not the
// reference) as byte offsets of their rows (32 bytes apart), and their depth
// counts, in vectors.
__attribute__((always_inline)) inline void rowOffsets16(const char* read, const char* ref, const uint8_t* quals,
                                                        int32_t* depth, uint16_t offset[16]) {
    const __m128i one = _mm_set1_epi8(1), minQual = _mm_set1_epi8(char(kMinQual));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals));
    const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(read)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref)));
    const __m128i nonRef = _mm_andnot_si128(same, one);
    _mm_store_si128(reinterpret_cast<__m128i*>(offset), _mm_slli_epi16(_mm_unpacklo_epi8(q, nonRef), 5));
    _mm_store_si128(reinterpret_cast<__m128i*>(offset + 8), _mm_slli_epi16(_mm_unpackhi_epi8(q, nonRef), 5));
    // -1 in each lane whose quality counts (unsigned q >= kMinQual).
    const __m128i counted = _mm_cmpeq_epi8(_mm_max_epu8(q, minQual), q);
    const __m128i lo = _mm_unpacklo_epi8(counted, counted), hi = _mm_unpackhi_epi8(counted, counted);
    const __m128i add[4] = {_mm_unpacklo_epi16(lo, lo), _mm_unpackhi_epi16(lo, lo), _mm_unpacklo_epi16(hi, hi),
                            _mm_unpackhi_epi16(hi, hi)};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        __m128i* d = reinterpret_cast<__m128i*>(depth + 4 * k);
        _mm_storeu_si128(d, _mm_sub_epi32(_mm_loadu_si128(d), add[k]));
    }
}
#endif

// Bases [j, last) one by one with their oriented rows, v at base j's
// values; entry (nonRef << 8 | q) starts at table + (entry << Shift) with
// the row (32-byte aligned).
template <int W, int Shift>
__attribute__((always_inline)) inline void addOrientedBases(const Pileup& p, const double* table, int j, int last,
                                                            double* v) {
    const char* read = p.read;
    const char* ref = p.ref;
    const uint8_t* quals = p.quals;
    int32_t* depth = p.depth;
    for (; j < last; ++j, v += W) {
        const int q = quals[j];
        const double* r = table + ((size_t(read[j] != ref[j]) << 8 | size_t(q)) << Shift);
#ifdef __SSE2__
        // The first two sums in one vector addition (lane by lane, the
        // same bits as two scalar ones); rows are 32-byte aligned.
        _mm_storeu_pd(v, _mm_add_pd(_mm_loadu_pd(v), _mm_load_pd(r)));
#else
        v[0] += r[0];
        v[1] += r[1];
#endif
        if constexpr (W == 3) v[2] += r[2];
        depth[j] += q >= kMinQual;
    }
}

// The bases next to an indel apart, so the loop tests only the bases. For
// widths 2 and 3 every base adds its oriented row (zeros below the minimum
// quality) and its quality test to the depth, without a branch.
template <int W>
void addPileup(const Pileup& p, int w = W) {
    const int width = W > 0 ? W : w;
    const int first = p.afterIndel ? 1 : 0;
    const int last = p.beforeIndel && p.n > first ? p.n - 1 : p.n;
    if (first) addPileupBase<W>(p, width, 0, true);
    if constexpr (W == 2 || W == 3) {
        const OrientedRows& rows = orientedRows(p.rows, W);
        const char* read = p.read;
        const char* ref = p.ref;
        const uint8_t* quals = p.quals;
        double* v = p.likelihoods + size_t(first) * W;
        int32_t* depth = p.depth;
        int j = first;
#ifdef __SSE2__
        // Sixteen bases at a time: their offsets and depths in vectors, then
        // the sums base after base as below.
        alignas(16) uint16_t offset[16];
        const char* const table = reinterpret_cast<const char*>(rows.values);
        for (; j + 16 <= last; j += 16) {
            rowOffsets16(read + j, ref + j, quals + j, depth + j, offset);
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k, v += W) {
                const double* r = reinterpret_cast<const double*>(table + offset[k]);
                _mm_storeu_pd(v, _mm_add_pd(_mm_loadu_pd(v), _mm_load_pd(r)));
                if constexpr (W == 3) v[2] += r[2];
            }
        }
#endif
        addOrientedBases<W, 2>(p, rows.values, j, last, v);
    } else {
        for (int j = first; j < last; ++j) addPileupBase<W>(p, width, j, false);
    }
    if (last < p.n) addPileupBase<W>(p, width, last, true);
}

#ifdef __SSE2__
// The diploid rows placed for four positions at a time in 256-bit sums:
// their twelve values are three vectors, position k's row starting at
// value 3k. Entry (nonRef << 8 | q), 32 values, holds the oriented row
// shifted by 0 to 3 places with zeros around: at 0 (r0 r1 r2 0, the row
// the bases one by one take), at 4 (0 r0 r1 r2), at 8 (0 0 r0 r1 r2 0 0 0)
// and at 16 (0 0 0 r0 r1 r2 0 0).
// Two shifted rows are added first: each lane holds a value in at most one
// of them, and a value plus +0.0 is itself, so each sum still gets each
// row value added once, with the same bits.
struct PhasedRows {
    const double* const* source = nullptr;
    alignas(32) double values[512 * 32];
};

const PhasedRows& phasedRows(const double* const* rows) {
    thread_local std::unique_ptr<PhasedRows> t;
    if (!t) t = std::make_unique<PhasedRows>();
    if (t->source != rows) {
        const OrientedRows& oriented = orientedRows(rows, 3);
        std::fill(std::begin(t->values), std::end(t->values), 0.0);
        for (int e = 0; e < 512; ++e) {
            const double* r = oriented.values + size_t(e) * 4;
            double* v = t->values + size_t(e) * 32;
            for (int k = 0; k < 3; ++k) {
                v[k] = r[k];
                v[4 + 1 + k] = r[k];
                v[8 + 2 + k] = r[k];
                v[16 + 3 + k] = r[k];
            }
        }
        t->source = rows;
    }
    return *t;
}

// addPileup<3> with the sums of four positions in three 256-bit additions.
__attribute__((target("avx2"))) void addDiploidPileupAvx2(const Pileup& p) {
    const int first = p.afterIndel ? 1 : 0;
    const int last = p.beforeIndel && p.n > first ? p.n - 1 : p.n;
    if (first) addPileupBase<3>(p, 3, 0, true);
    const char* read = p.read;
    const char* ref = p.ref;
    const uint8_t* quals = p.quals;
    int32_t* depth = p.depth;
    double* v = p.likelihoods + size_t(first) * 3;
    int j = first;
    // An entry is 256 bytes, eight times its oriented row's offset.
    const double* const table = phasedRows(p.rows).values;
    alignas(16) uint16_t offset[16];
    for (; j + 16 <= last; j += 16) {
        rowOffsets16(read + j, ref + j, quals + j, depth + j, offset);
#pragma GCC unroll 4
        for (int k = 0; k < 16; k += 4, v += 12) {
            const double* a = table + offset[k];
            const double* b = table + offset[k + 1];
            const double* c = table + offset[k + 2];
            const double* d = table + offset[k + 3];
            const __m256d x = _mm256_add_pd(_mm256_load_pd(a), _mm256_load_pd(b + 16));
            const __m256d y = _mm256_add_pd(_mm256_load_pd(b + 20), _mm256_load_pd(c + 8));
            const __m256d z = _mm256_add_pd(_mm256_load_pd(c + 12), _mm256_load_pd(d + 4));
            _mm256_storeu_pd(v, _mm256_add_pd(_mm256_loadu_pd(v), x));
            _mm256_storeu_pd(v + 4, _mm256_add_pd(_mm256_loadu_pd(v + 4), y));
            _mm256_storeu_pd(v + 8, _mm256_add_pd(_mm256_loadu_pd(v + 8), z));
        }
    }
    addOrientedBases<3, 5>(p, table, j, last, v);
    if (last < p.n) addPileupBase<3>(p, 3, last, true);
}
#endif

#ifdef __SSE2__
// The shifted passes of the indel test that may mark a position: a pass's
// shifted sum at any position includes its tail from m on, so a pass whose
// tail already exceeds own (the largest of the read's own sums) marks none.
// The first kScreenSteps bases of the twenty tails are summed at once, the
// ten insertions (read shifted by d, lane d - 1) in one vector, the ten
// deletions (reference shifted by d) in another. Bit d - 1 of ins and del
// is set for a pass that may mark.
constexpr int kScreenSteps = 8;

// With each tail's steps limited (a reference that ends within the steps)
// and 16-bit sums (own of 255 or more).
void screenShiftedPassesLimited(const char* a, const char* b, const uint8_t* q, int m, int readLen, int refLen,
                                int own, uint32_t& ins, uint32_t& del) {
    ins = del = kAllPasses;
    if (own >= 32767) return;
    // The bases from m on, copied so that whole vectors can be read.
    alignas(16) char rd[48] = {}, rf[48] = {};
    alignas(16) uint8_t qs[48] = {};
    const int nr = std::min(readLen - m, 40), nf = std::min(refLen - m, 40);
    if (nr > 0) {
        memcpy(rd, a + m, size_t(nr));
        memcpy(qs, q + m, size_t(nr));
    }
    if (nf > 0) memcpy(rf, b + m, size_t(nf));
    // Lane d - 1 of each half: the steps the pass's tail has (16-bit lanes,
    // d = 1..8 low, 9..16 high; lanes past 10 never count).
    alignas(16) int16_t insLimit[16], delLimit[16];
    for (int d = 1; d <= 16; ++d) {
        const bool used = d <= kMaxIndelSize;
        insLimit[d - 1] = int16_t(used ? std::max(0, std::min(readLen - d, refLen) - m) : 0);
        delLimit[d - 1] = int16_t(used ? std::max(0, std::min(readLen, refLen - d) - m) : 0);
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i insLo = zero, insHi = zero, delLo = zero, delHi = zero;
    const __m128i insLimLo = _mm_load_si128(reinterpret_cast<const __m128i*>(insLimit));
    const __m128i insLimHi = _mm_load_si128(reinterpret_cast<const __m128i*>(insLimit + 8));
    const __m128i delLimLo = _mm_load_si128(reinterpret_cast<const __m128i*>(delLimit));
    const __m128i delLimHi = _mm_load_si128(reinterpret_cast<const __m128i*>(delLimit + 8));
    for (int k = 0; k < kScreenSteps; ++k) {
        const __m128i step = _mm_set1_epi16(int16_t(k));
        // Insertion by d: read base m + k + d against reference base m + k.
        const __m128i ins = _mm_andnot_si128(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rd + k + 1)), _mm_set1_epi8(rf[k])),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + k + 1)));
        // Deletion by d: read base m + k against reference base m + k + d.
        const __m128i del = _mm_andnot_si128(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rf + k + 1)), _mm_set1_epi8(rd[k])),
            _mm_set1_epi8(char(qs[k])));
        insLo = _mm_add_epi16(insLo, _mm_and_si128(_mm_unpacklo_epi8(ins, zero), _mm_cmpgt_epi16(insLimLo, step)));
        insHi = _mm_add_epi16(insHi, _mm_and_si128(_mm_unpackhi_epi8(ins, zero), _mm_cmpgt_epi16(insLimHi, step)));
        delLo = _mm_add_epi16(delLo, _mm_and_si128(_mm_unpacklo_epi8(del, zero), _mm_cmpgt_epi16(delLimLo, step)));
        delHi = _mm_add_epi16(delHi, _mm_and_si128(_mm_unpackhi_epi8(del, zero), _mm_cmpgt_epi16(delLimHi, step)));
    }
    // A pass may mark while its partial tail is at most own.
    const __m128i limit = _mm_set1_epi16(int16_t(own + 1));
    ins = kAllPasses & uint32_t(_mm_movemask_epi8(
                           _mm_packs_epi16(_mm_cmplt_epi16(insLo, limit), _mm_cmplt_epi16(insHi, limit))));
    del = kAllPasses & uint32_t(_mm_movemask_epi8(
                           _mm_packs_epi16(_mm_cmplt_epi16(delLo, limit), _mm_cmplt_epi16(delHi, limit))));
}

// The first and the last N of the n bytes of src into dst (N <= n <= 2N).
template <size_t N>
inline void copyEnds(char* dst, const char* src, int n) {
    char head[N], tail[N];
    memcpy(head, src, N);
    memcpy(tail, src + n - int(N), N);
    memcpy(dst, head, N);
    memcpy(dst + n - int(N), tail, N);
}

// The first n (at most 32) bytes of src into dst, reading nothing past
// them: two overlapping moves of the widest size n allows, as a library copy
// of a few bytes does, without its call (nearly every screen copies: ranges
// mostly run to their clip's end).
inline void copyShort(char* dst, const char* src, int n) {
    if (n >= 16) copyEnds<16>(dst, src, n);
    else if (n >= 8) copyEnds<8>(dst, src, n);
    else if (n >= 4) copyEnds<4>(dst, src, n);
    else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

// The common case: bases past the read count for nothing (their qualities
// are zero here), so with the reference reaching past every step and shift
// no step needs a limit, and with own below 255 byte sums that saturate at
// 255 decide the same as exact ones.
__attribute__((always_inline)) inline void screenShiftedPasses(const char* a, const char* b, const uint8_t* q, int m,
                                                               int readLen, int refLen, int own, uint32_t& ins,
                                                               uint32_t& del) {
    constexpr int kSpan = kScreenSteps + 16;  // the bytes the loads reach
    const int nr = std::min(readLen - m, kSpan), nf = std::min(refLen - m, kSpan);
    if (own >= 255 || nr <= 0 || nf < kScreenSteps + kMaxIndelSize) {
        screenShiftedPassesLimited(a, b, q, m, readLen, refLen, own, ins, del);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    // The bases from m on; copied, with zeros past them, only when read or
    // reference ends within the bytes the loads reach.
    const char* rd = a + m;
    const char* rf = b + m;
    const uint8_t* qs = q + m;
    alignas(16) char rdCopy[32], rfCopy[32];
    alignas(16) uint8_t qsCopy[32];
    if (nr < kSpan || nf < kSpan) {
        for (int k = 0; k < 32; k += 16) {
            _mm_store_si128(reinterpret_cast<__m128i*>(rdCopy + k), zero);
            _mm_store_si128(reinterpret_cast<__m128i*>(rfCopy + k), zero);
            _mm_store_si128(reinterpret_cast<__m128i*>(qsCopy + k), zero);
        }
        copyShort(rdCopy, rd, nr);
        copyShort(reinterpret_cast<char*>(qsCopy), reinterpret_cast<const char*>(qs), nr);
        copyShort(rfCopy, rf, nf);
        rd = rdCopy;
        rf = rfCopy;
        qs = qsCopy;
    }
    __m128i insSum = zero, delSum = zero;
    // Step k: position m + k; its read base, reference base and quality
    // given, as step -1 lies before the copies.
    auto step = [&](int k, char readBase, char refBase, uint8_t qual) {
        // Insertion by d: read base m + k + d against reference base m + k.
        const __m128i insDiff = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rd + k + 1)),
                                               _mm_set1_epi8(refBase));
        insSum = _mm_adds_epu8(insSum,
                               _mm_andnot_si128(insDiff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + k + 1))));
        // Deletion by d: read base m + k against reference base m + k + d.
        const __m128i delDiff = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rf + k + 1)),
                                               _mm_set1_epi8(readBase));
        delSum = _mm_adds_epu8(delSum, _mm_andnot_si128(delDiff, _mm_set1_epi8(char(qual))));
    };
    // Position m - 1 too (m > 0), the first a pass's walk compares: every
    // shifted sum below m includes its term, so a pass whose sum exceeds own
    // there marks none either. A range that runs to its clip's end has tails
    // of a base or none for the longest shifts, which that term mostly ends.
    step(-1, a[m - 1], b[m - 1], q[m - 1]);
    for (int k = 0; k < kScreenSteps; ++k) step(k, rd[k], rf[k], qs[k]);
    // A pass may mark while its partial sum is at most own.
    const __m128i limit = _mm_set1_epi8(char(own));
    ins = kAllPasses & uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(insSum, limit), limit)));
    del = kAllPasses & uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(delSum, limit), limit)));
}
#endif

}  // namespace

namespace {

// sums[j] for j in [from, to): total plus the summed qualities of the
// mismatches of a[k] against b[k] over [j, to).
void suffixSumsDown(const char* a, const char* b, const uint8_t* q, int from, int to, int total, int* sums) {
    int j = to;
#ifdef __SSE2__
    // Sixteen weights at a time: their suffix sums in 16-bit lanes (at most
    // 16 x 255), each half by three shifted additions, the upper half's sum
    // added to the lower half, then widened and put on the running total.
    const __m128i zero = _mm_setzero_si128();
    auto suffix8 = [](__m128i x) {
        x = _mm_add_epi16(x, _mm_srli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_srli_si128(x, 4));
        return _mm_add_epi16(x, _mm_srli_si128(x, 8));
    };
    while (j - from >= 16) {
        j -= 16;
        const __m128i w = mismatchWeights16(a + j, b + j, q + j);
        const __m128i hi = suffix8(_mm_unpackhi_epi8(w, zero));
        const __m128i lo = _mm_add_epi16(suffix8(_mm_unpacklo_epi8(w, zero)),
                                         _mm_set1_epi16(int16_t(_mm_extract_epi16(hi, 0))));
        const __m128i base = _mm_set1_epi32(total);
        __m128i* out = reinterpret_cast<__m128i*>(sums + j);
        _mm_storeu_si128(out, _mm_add_epi32(base, _mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_si128(out + 1, _mm_add_epi32(base, _mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_si128(out + 2, _mm_add_epi32(base, _mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_si128(out + 3, _mm_add_epi32(base, _mm_unpackhi_epi16(hi, zero)));
        total += _mm_extract_epi16(lo, 0);
    }
#endif
    while (j-- > from) {
        total += mismatchWeight(a[j], b[j], q[j]);
        sums[j] = total;
    }
}

}  // namespace

void mismatchSuffixSums(const char* read, const uint8_t* quals, int readOffset, int readEnd, const char* ref,
                        int refOffset, int refLimit, int n, int* sums) {
    const int L = std::max(0, std::min(readEnd - readOffset, refLimit - refOffset));
    for (int j = L; j < n; ++j) sums[j] = 0;
    const char* a = read + readOffset;
    const char* b = ref + refOffset;
    const uint8_t* q = quals + readOffset;
    const int top = std::min(n, L);
    suffixSumsDown(a, b, q, 0, top, mismatchQualSum(a + top, b + top, q + top, L - top), sums);
}

namespace {

// The shifted passes left alive mark the positions whose own sum (values,
// from the suffix sums, [0, m)) is not below the shifted one. The own sums
// fall with the position and marked values are -1, so the unmarked values
// are at most the one at the first unmarked position lo; once a shifted sum
// exceeds it, no position from there down to lo can be marked and the pass
// ends (the marks are those of whole passes). Every shifted stretch reaches
// past m, as d <= 10. The passes left by the screen in the same order, by
// their bits: the screen mostly leaves none, and twenty idle tests a
// stretch added up.
//
// Windowed, the own sums are known only on [floor, m), floor > 0, and own is
// the one at position 0. No walk gets to position 0 unless it leaves the
// window, so the first unmarked position stays 0 and every bound is own.
// False when a walk would leave the window: the values are then unfinished.
template <bool Windowed>
bool markShiftedPasses(const char* read, const uint8_t* quals, int readOffset, int readEnd, const char* ref,
                       int refOffset, int refLimit, int m, int* values, uint32_t alive[2], int floor = 0,
                       int own = 0) {
    int lo = 0;
    while ((alive[0] | alive[1]) != 0 && lo < m) {
        const int d = __builtin_ctz(alive[0] | alive[1]) + 1;
        const uint32_t bit = 1u << (d - 1);
        // An insertion of d bases, then a deletion of d bases.
        for (int pass = 0; pass < 2 && lo < m; ++pass) {
            if (!(alive[pass] & bit)) continue;
            const int ro = readOffset + (pass == 0 ? d : 0), fo = refOffset + (pass == 0 ? 0 : d);
            const char* a = read + ro;
            const char* b = ref + fo;
            const uint8_t* q = quals + ro;
            const int L = std::min(readEnd - ro, refLimit - fo);
            const int bound = Windowed ? own : values[lo];
            int total = mismatchQualSum(a + m, b + m, q + m, L - m, bound);
            for (int j = m - 1; j >= lo && total <= bound; --j) {
                if (Windowed && j < floor) return false;
                total += mismatchWeight(a[j], b[j], q[j]);
                values[j] = values[j] >= total ? -1 : values[j];
            }
            if (!Windowed)
                while (lo < m && values[lo] == -1) ++lo;
        }
        alive[0] &= ~bit;
        alive[1] &= ~bit;
    }
    return true;
}

// The positions below m = min(n, f - kMaxIndelSize) (f: the bases read and
// reference both have) get a value; the others are -1. Returns m, or 0 when
// no position gets one.
int comparedPositions(int f, int n, int* values) {
    if (f <= kMaxIndelSize) {
        std::fill_n(values, n, -1);
        return 0;
    }
    const int m = std::min(n, f - kMaxIndelSize);
    for (int j = std::max(m, 0); j < n; ++j) values[j] = -1;
    return m;
}

}  // namespace

void indelInformativePositions(const char* read, const uint8_t* quals, int readOffset, int readEnd, const char* ref,
                               int refOffset, int refLimit, int n, int* values) {
    const int f = std::min(readEnd - readOffset, refLimit - refOffset);
    const int m = comparedPositions(f, n, values);
    if (m <= 0) return;
    mismatchSuffixSums(read, quals, readOffset, readEnd, ref, refOffset, refLimit, m, values);
    uint32_t alive[2] = {kAllPasses, kAllPasses};  // by pass: insertions, deletions
#ifdef __SSE2__
    screenShiftedPasses(read + readOffset, ref + refOffset, quals + readOffset, m, readEnd - readOffset,
                        refLimit - refOffset, values[0], alive[0], alive[1]);
#endif
    markShiftedPasses<false>(read, quals, readOffset, readEnd, ref, refOffset, refLimit, m, values, alive);
}

namespace {

// The shifted passes' walks mostly stop within this many positions below m.
constexpr int kMarkWindow = 48;

}  // namespace

namespace {

// Inlined into a baseline and an AVX2 build of itself: the screen's byte
// broadcasts and unaligned operands take one instruction each in the latter.
__attribute__((always_inline)) inline int indelMarks(const char* read, const uint8_t* quals, int readOffset,
                                                     int readEnd, const char* ref, int refOffset, int refLimit, int n,
                                                     int* values) {
    const int f = std::min(readEnd - readOffset, refLimit - refOffset);
    const int m = comparedPositions(f, n, values);
    if (m <= 0) return 0;
#ifdef __SSE2__
    const char* a = read + readOffset;
    const char* b = ref + refOffset;
    const uint8_t* q = quals + readOffset;
    // The screen needs only the read's own sum at the first position; the
    // suffix sums below it only matter to a pass the screen leaves, which it
    // mostly does not, and then only where that pass's walk goes.
    const int own = mismatchQualSum(a, b, q, f);
    uint32_t alive[2];  // by pass: insertions, deletions
    screenShiftedPasses(a, b, q, m, readEnd - readOffset, refLimit - refOffset, own, alive[0], alive[1]);
    if ((alive[0] | alive[1]) == 0) return m;
    const int tail = mismatchQualSum(a + m, b + m, q + m, f - m);
    const int floor = std::max(0, m - kMarkWindow);
    suffixSumsDown(a, b, q, floor, m, tail, values);
    if (floor > 0) {
        uint32_t left[2] = {alive[0], alive[1]};
        if (markShiftedPasses<true>(read, quals, readOffset, readEnd, ref, refOffset, refLimit, m, values, left,
                                    floor, own))
            return floor;
        suffixSumsDown(a, b, q, 0, m, tail, values);
    }
    markShiftedPasses<false>(read, quals, readOffset, readEnd, ref, refOffset, refLimit, m, values, alive);
    return 0;
#else
    indelInformativePositions(read, quals, readOffset, readEnd, ref, refOffset, refLimit, n, values);
    return 0;
#endif
}

#ifdef __SSE2__
__attribute__((target("avx2"))) int indelMarksAvx2(const char* read, const uint8_t* quals, int readOffset,
                                                   int readEnd, const char* ref, int refOffset, int refLimit, int n,
                                                   int* values) {
    return indelMarks(read, quals, readOffset, readEnd, ref, refOffset, refLimit, n, values);
}

const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

int indelInformativeMarks(const char* read, const uint8_t* quals, int readOffset, int readEnd, const char* ref,
                          int refOffset, int refLimit, int n, int* values) {
#ifdef __SSE2__
    if (kHaveAvx2) return indelMarksAvx2(read, quals, readOffset, readEnd, ref, refOffset, refLimit, n, values);
#endif
    return indelMarks(read, quals, readOffset, readEnd, ref, refOffset, refLimit, n, values);
}

int indelInformativeMarksBaseline(const char* read, const uint8_t* quals, int readOffset, int readEnd,
                                  const char* ref, int refOffset, int refLimit, int n, int* values) {
    return indelMarks(read, quals, readOffset, readEnd, ref, refOffset, refLimit, n, values);
}

static PhaseTimer* inactiveTimer() {
    static PhaseTimer* const timer = findPhaseTimer("calc_inactive");
    return timer;
}

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) {
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const int len = c.readEnd - c.readBeg;
        if (len < 0) continue;
        buffer.resize(size_t(len) + 1);
        const uint8_t* q = getClipQuals(buffer.data(), c);
        fprintf(out, "R%d\t%s\t%u\t", int(i), c.read->name, c.refBeg + 1);
        fwrite(c.read->sequence() + c.readBeg, 1, size_t(len), out);
        fputc('\t', out);
        for (int k = 0; k < len; ++k) fputc(q[k] + 33, out);
        fputc('\n', out);
    }
}

bool Haplotyper::Engine::fetchRegion(const Interval& interval, std::list<Read*>& reads, bool timed) {
    uint32_t got = 0;
    {
        static PhaseTimer* const fetchRefTimer = findPhaseTimer("fetch_ref");
        PhaseTimer::Scope fetchRef(timed ? fetchRefTimer : nullptr);
        refBuffer.resize(interval.end > interval.begin ? interval.end - interval.begin : 0);
        const int n = fetchReference(interval.contig, interval.begin, interval.end, refBuffer.data());
        // A failed read would silently lose the stretch's calls.
        if (n < 0) throw std::runtime_error(algo->name + ": failed to fetch the reference of " + interval.contig);
        if (n == 0) return false;
        got = uint32_t(n);
        refBuffer.resize(got);
        refBegin = interval.begin;
        refEnd = interval.begin + got;
    }
    static PhaseTimer* const fetchReadsTimer = findPhaseTimer("fetch_region");
    PhaseTimer::Scope fetchReads(timed ? fetchReadsTimer : nullptr);
    context->reads->getReads(interval.begin, interval.begin + got, kRefConfReadMask, reads);
    const int minMapq = minMapQual;
    reads.remove_if([minMapq](const Read* r) { return r->mapq < minMapq; });
    return true;
}

void Haplotyper::Engine::calcInactive(uint32_t b, uint32_t e) {
    if (b >= e) return;
    // One timer over the stretch's reads, clips and likelihoods: the
    // stretches are short and many, and a timer's clock reads are not free.
    PhaseTimer::Scope inactiveScope(inactiveTimer());
    const Interval padded{context->shard.contig, b > 100 ? b - 100 : 0,
                          uint32_t(std::min<uint64_t>(contigLength, uint64_t(e) + 100))};
    scratchReads.clear();
    if (!fetchRegion(padded, scratchReads, false)) return;
    e = std::min(e, refEnd);
    if (b >= e) return;
    makeReadClips(padded.begin, padded.end, uint8_t(minBaseQual), scratchReads, scratchClips, trimSoftClip != 0);
    linkMateClips(scratchClips);
    const int flags = dbglocFlags(padded);
    std::unique_lock<std::mutex> lock(haplotyperDebugMutex(), std::defer_lock);
    if (flags) {
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", padded.contig, b + 1, e);
        fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.begin + 1, padded.end);
        if (flags & 2) dumpReadClips(stderr, scratchClips);
    }
    resetRefConfidence(e - b);
    computeRefConfidence(b, e, b, padded.end, scratchClips);
    inactiveScope.stop();
    addRefConfidence(b, e, refBuffer.data() + (b - refBegin), refDepth, refLikelihoods, ploidy);
    scratchClips.clear();
    scratchReads.clear();
}

namespace {

constexpr ptrdiff_t kScanAhead = 8;

}  // namespace

// A vector, not a list: a list takes a node per read, and a stretch has
// hundreds. The region fetch that follows frees what the window left. The
// reads in front that end by begin are passed over from where the last scan
// left them, while the list keeps them (its generation) and begin does not go
// back: stretches come in order, and a scan from the head would wait on every
// read of the window each time.
void cachedReads(ReadCache& cache, CacheScanMark& mark, uint32_t begin, uint32_t end, uint32_t mask, int minMapq,
                 std::vector<Read*>& out) {
    out.clear();
    if (cache.windowStart >= end || cache.windowEnd <= begin) return;
    Read** const first = cache.reads.begin();
    Read** const last = cache.reads.end();
    const uint64_t generation = cache.reads.generation();
    size_t skip = 0;
    if (mark.cache == &cache && mark.generation == generation && mark.begin <= begin)
        skip = std::min(mark.skip, size_t(last - first));
    Read** it = first + skip;
    // Such reads are neither kept nor end the scan below (they start before begin).
    while (it != last && (!*it || ReadCache::coveredEnd(*it) <= begin)) ++it;
    mark.cache = &cache;
    mark.generation = generation;
    mark.begin = begin;
    mark.skip = size_t(it - first);
    for (; it != last; ++it) {
        // The reads lie apart in memory and the scan waits on each: ask for
        // the fields of one a few places on.
        if (last - it > kScanAhead && it[kScanAhead]) __builtin_prefetch(&it[kScanAhead]->pos);
        Read* r = *it;
        if (!r) continue;
        const uint32_t pos = uint32_t(r->pos);
        const uint32_t effectiveEnd = ReadCache::coveredEnd(r);
        if (effectiveEnd <= cache.windowStart) continue;
        if (pos >= end) break;
        if (effectiveEnd > begin && r->passes(mask) && !(r->mapq < minMapq)) out.push_back(r);
    }
}

namespace {

// Buffers of spare stretches above this many likelihoods are let go.
constexpr size_t kSpareLikelihoods = size_t(1) << 20;

}  // namespace

void Haplotyper::Engine::recycleStretches(AssemblyTask& task) {
    for (InactiveStretch& s : task.stretches) {
        if (s.likelihoods.capacity() > kSpareLikelihoods) continue;
        s.reads.clear();
        s.clips.clear();
        spareStretches.push_back(std::move(s));
    }
    task.stretches.clear();
}

void Haplotyper::Engine::prepareInactive(AssemblyTask& task) {
    if (!task.gvcf || task.gap.begin >= task.gap.end) return;
    PhaseTimer::Scope inactiveScope(inactiveTimer());
    std::vector<Interval> pieces;
    clipToIntervals(task.gap, pieces);
    // Stretches of earlier tasks lend their buffers.
    task.stretches.clear();
    task.stretches.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (spareStretches.empty()) {
            task.stretches.emplace_back();
            continue;
        }
        task.stretches.push_back(std::move(spareStretches.back()));
        spareStretches.pop_back();
        InactiveStretch& s = task.stretches.back();
        s.ready = false;
        s.padded = Interval{};
        s.reads.clear();
        s.clips.clear();
    }
    task.engine = this;
    ReadCache& cache = *context->reads;
    for (size_t i = 0; i < pieces.size(); ++i) {
        InactiveStretch& s = task.stretches[i];
        s.b = pieces[i].begin;
        s.e = pieces[i].end;
        if (s.b >= s.e) continue;
        s.padded = Interval{context->shard.contig, s.b > 100 ? s.b - 100 : 0,
                            uint32_t(std::min<uint64_t>(contigLength, uint64_t(s.e) + 100))};
        // Reads the window has not reached yet, and debug output, leave the
        // stretch to the worker, which may see more reads when it takes the
        // task back.
        if (s.padded.end > cache.windowEnd || dbglocFlags(s.padded)) continue;
        s.reference.resize(s.padded.end - s.padded.begin);
        const int n = fetchReference(s.padded.contig, s.padded.begin, s.padded.end, s.reference.data());
        if (n < 0) throw std::runtime_error(algo->name + ": failed to fetch the reference of " + s.padded.contig);
        s.reference.resize(size_t(n));
        s.e = std::min(s.e, s.padded.begin + uint32_t(n));
        s.ready = true;
        if (s.b >= s.e) continue;  // nothing to write
        cachedReads(cache, inactiveScan, s.padded.begin, s.padded.begin + uint32_t(n), kRefConfReadMask, minMapQual, s.reads);
        // Decoded here: the pool task and its neighbours share these reads.
        for (Read* r : s.reads) r->sequence();
    }
}

void Haplotyper::Engine::computeInactive(std::vector<InactiveStretch>& stretches) const {
    // The stretches are short and many, and a timer's clock reads are not
    // free: they run back to back under one scope, which still counts a call
    // for each stretch, as a scope per stretch would.
    uint64_t computed = 0;
    for (const InactiveStretch& s : stretches) computed += s.ready && s.b < s.e;
    if (computed == 0) return;
    PhaseTimer::Scope inactiveScope(inactiveTimer());
    for (InactiveStretch& s : stretches) {
        if (!s.ready || s.b >= s.e) continue;
        makeReadClipsFromVector(s.padded.begin, s.padded.end, uint8_t(minBaseQual), s.reads, s.clips,
                                trimSoftClip != 0);
        linkMateClips(s.clips);
        const uint32_t n = s.e - s.b;
        const size_t width = size_t(ploidy + 1);
        s.likelihoods.assign(size_t(sampleCount) * n * width, 0.0);
        s.counts.assign(2 * size_t(n), 0);
        RefConfidenceTarget t{s.reference.data(), s.padded.begin, s.padded.begin + uint32_t(s.reference.size()),
                              s.likelihoods.data(), n * width, s.counts.data(), s.counts.data() + n, &s.quals,
                              &s.indelValues};
        computeRefConfidence(t, s.b, s.e, s.b, s.padded.end, s.clips);
        s.clips.clear();
        s.reads.clear();
    }
    inactiveScope.stop();
    inactiveTimer()->calls.fetch_add(computed - 1, std::memory_order_relaxed);
}

void Haplotyper::Engine::addRange(RefConfidenceTarget& t, uint32_t i0, uint32_t i1, uint32_t readOffset,
                                  bool afterIndel, bool beforeIndel, const ReadClip& clip, const uint8_t* quals,
                                  double* likelihoods, uint32_t base, uint32_t limit) const {
    // Keep the range on the clip's bases.
    const uint32_t rb = uint32_t(clip.readBeg), re = uint32_t(clip.readEnd);
    if (i1 <= i0) return;
    if (readOffset < rb) {
        if (readOffset + (i1 - i0) <= rb) return;
        i0 += rb - readOffset;
        readOffset = rb;
        afterIndel = false;
    }
    if (readOffset >= re) return;
    if (readOffset + (i1 - i0) > re) {
        i1 = i0 + (re - readOffset);
        beforeIndel = false;
    }
    const int n = int(i1 - i0);
    const char* bases = clip.read->sequence() + clip.readBeg;
    const int o = int(readOffset - rb);
    const char* ref = t.ref + (base - t.refBegin);
    const uint32_t refLimit = std::min(limit, t.refEnd);
    std::vector<int>& indelValues = *t.indelValues;
    if (indelValues.size() < size_t(n)) indelValues.resize(size_t(n));
    const int informative = indelInformativeMarks(bases, quals, o, int(re - rb), ref, int(i0 - base),
                                                  int(refLimit - base), n, indelValues.data());
    const uint32_t at = i0 - base;
    int32_t* counts = t.informative + at;
    // Positions below the prefix are informative, the others where their value is not -1.
    const int* values = indelValues.data();
    int j = 0;
#ifdef __SSE2__
    // Four counts at a time: + 1, less 1 where the value is -1.
    const __m128i one = _mm_set1_epi32(1), none = _mm_set1_epi32(-1);
    for (; j + 4 <= informative; j += 4) {
        __m128i* c = reinterpret_cast<__m128i*>(counts + j);
        _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), one));
    }
#endif
    for (; j < informative; ++j) counts[j]++;
#ifdef __SSE2__
    for (; j + 4 <= n; j += 4) {
        __m128i* c = reinterpret_cast<__m128i*>(counts + j);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + j));
        _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), _mm_add_epi32(one, _mm_cmpeq_epi32(v, none))));
    }
#endif
    for (; j < n; ++j) counts[j] += values[j] != -1;
    if (beforeIndel && (n - 1 < informative || values[n - 1] != -1)) counts[n - 1]--;
    const int W = ploidy + 1;
    const Pileup p{bases + o, ref + at, quals + o, pileupRows, likelihoods + size_t(at) * size_t(W), t.depth + at,
                   n, afterIndel, beforeIndel};
#ifdef __SSE2__
    if (W == 3 && kHaveAvx2) {
        addDiploidPileupAvx2(p);
        return;
    }
#endif
    if (W == 3) addPileup<3>(p);
    else if (W == 2) addPileup<2>(p);
    else addPileup<0>(p, W);
}

void Haplotyper::Engine::computeRefConfidence(uint32_t b, uint32_t e, uint32_t base, uint32_t limit,
                                              const std::vector<ReadClip>& clipList) {
    RefConfidenceTarget t{refBuffer.data(), refBegin, refEnd, refLikelihoods, sampleStride, refDepth,
                          indelInformativeCount, &qualBuffer, &indelValues};
    computeRefConfidence(t, b, e, base, limit, clipList);
}

void Haplotyper::Engine::computeRefConfidence(RefConfidenceTarget& t, uint32_t b, uint32_t e, uint32_t base,
                                              uint32_t limit, const std::vector<ReadClip>& clipList) const {
    if (b >= e) return;
    e = std::min(e, t.refEnd);
    const int W = ploidy + 1;
    const uint32_t indel = Read::kBlockInsertion | Read::kBlockDeletion;
    for (const ReadClip& clip : clipList) {
        // The clip's own fields first: a stretch's padding holds many clips
        // whose reads it need not touch.
        const int length = clip.readEnd - clip.readBeg;
        if (length < 10 || !(clip.refBeg < e && b < clip.refEnd)) continue;
        const Read& read = *clip.read;
        if (read.mapq < minMapQual || (read.extFlags & kExtMateOtherContig)) continue;
        const int sample = readSample(read);
        if (sample < 0 || sample >= sampleCount) continue;
        double* likelihoods = t.likelihoods + size_t(sample) * t.sampleStride;
        // Scratch that only grows: a resize up would clear the new part.
        if (t.quals->size() < size_t(length)) t.quals->resize(size_t(length));
        const uint8_t* quals = getClipQuals(t.quals->data(), clip);
        const uint32_t m = std::max(b, clip.refBeg), w = std::min(e, clip.refEnd);
        if (m >= w) continue;
        const uint32_t alignedBegin = uint32_t(read.pos), alignedEnd = uint32_t(read.end);
        if (w <= alignedBegin) {
            addRange(t, m, w, uint32_t(clip.readBeg) + (m - clip.refBeg), false, false, clip, quals, likelihoods, base,
                     limit);
            continue;
        }
        if (alignedEnd <= m) {
            addRange(t, m, w, uint32_t(clip.readEnd) - (clip.refEnd - m), false, false, clip, quals, likelihoods, base,
                     limit);
            continue;
        }
        // A read of one aligned operation (most reads): the window holds one
        // block of it, next to no indel, as the block walk below would find.
        if (m >= alignedBegin && w <= alignedEnd && read.isOneAlignedRun()) {
            addRange(t, m, w, m - alignedBegin, false, false, clip, quals, likelihoods, base, limit);
            continue;
        }
        Read::BlockIter it;
        read.beginBlocks(it, m, w, Read::kBlockAligned | Read::kBlockDeletion | Read::kBlockSoftClip);
        bool seenAligned = false;
        while (read.nextBlock(it)) {
            if (it.kind == Read::kBlockDeletion) {
                seenAligned = true;
                for (uint32_t p = it.blockRefBeg; p < it.refPos; ++p) {
                    addPileupRow(likelihoods + size_t(p - base) * size_t(W), row(30), W, true);
                    t.depth[p - base]++;
                }
                continue;
            }
            const bool after = (it.prevKind & indel) != 0, before = (it.nextKind & indel) != 0;
            if (it.kind == Read::kBlockSoftClip) {
                if (!seenAligned && m < alignedBegin && it.blockRefBeg == alignedBegin)
                    addRange(t, m, alignedBegin, uint32_t(clip.readBeg) + (m - clip.refBeg), after, before, clip, quals,
                             likelihoods, base, limit);
                else if (seenAligned && w > alignedEnd && it.blockRefBeg == alignedEnd)
                    addRange(t, alignedEnd, w, uint32_t(clip.readEnd) - (clip.refEnd - alignedEnd), after, before, clip,
                             quals, likelihoods, base, limit);
                continue;
            }
            seenAligned = true;
            const bool atStart = it.blockRefBeg == clip.refBeg && it.blockReadBeg == uint32_t(clip.readBeg);
            const bool atEnd = it.refPos == clip.refEnd && it.readPos == uint32_t(clip.readEnd);
            addRange(t, it.blockRefBeg, it.refPos, it.blockReadBeg, after && !atStart, before && !atEnd, clip, quals,
                     likelihoods, base, limit);
        }
    }
    finishRefConfidence(t, b, e, base);
}

void Haplotyper::Engine::finishRefConfidence(RefConfidenceTarget& t, uint32_t b, uint32_t e, uint32_t base) const {
    const int W = ploidy + 1;
    const double* cap = row(256);
    const double step = cap[0] - cap[1];
    // The diploid width written out; the same steps as for any width.
    auto positions = [&](auto fixedWidth) {
        constexpr int N = decltype(fixedWidth)::value;
        const int width = N > 0 ? N : W;
        for (uint32_t p = b; p < e; ++p) {
            double* L = t.likelihoods + size_t(p - base) * size_t(width);
            if (L[0] == 0) continue;
            double c = INFINITY;
            auto lower = [&](int k) {
                if (L[k] > L[0]) L[k] = L[0];
                c = std::min(c, L[0] - L[k]);
            };
            if constexpr (N == 3) {
                lower(1);
                lower(2);
            } else {
                for (int k = 1; k < width; ++k) lower(k);
            }
            const int r = std::min(40, t.informative[p - base]);
            if (step * r < c)
                for (int k = 0; k < width; ++k) L[k] = cap[k] * r;
        }
    };
    if (W == 3) positions(std::integral_constant<int, 3>());
    else positions(std::integral_constant<int, 0>());
}
