// The vector cell loops for AVX: eight float or four double lanes, with the
// first-generation instruction set only (byte work on 128-bit halves, no
// AVX2, no fused multiply-add). This unit alone is compiled with -mavx; it
// includes no header of ours but the kernels' plain views and cells
// (internal linkage), so nothing built here serves baseline code.
#include <immintrin.h>

#include <cstdint>

#include "algo/vcall/pairhmm_kernels.h"
#include "algo/vcall/pairhmm_simd.h"

namespace {

// Lane operations handed as a template argument to the shared loops hrForward, rhForward,
// hrBackward and rhBackward. All members are static, so the type carries no state.
struct FloatLanes {
    using T = float;
    using Reg = __m256;
    using Shared = __m128i;
    static constexpr int L = 8;
    static Reg load(const T* p) { return _mm256_loadu_ps(p); }
    // The read's lines start 16-byte aligned only; AVX arithmetic takes
    // unaligned operands anyway.
    static Reg loadLine(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, Reg a) { _mm256_storeu_ps(p, a); }
    // p must be 32-byte aligned here: the aligned store faults on other addresses, while store
    // takes any address.
    static void storeAligned(T* p, Reg a) { _mm256_store_ps(p, a); }
    // a[0] lands in lane 0, so the result equals load(a).
    static Reg fromArray(const T* a) { return _mm256_setr_ps(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); }
    static Reg set1(T a) { return _mm256_set1_ps(a); }
    static Reg zero() { return _mm256_setzero_ps(); }
    static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
    static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
    // Written as the instruction: without AVX2 the compiler rewrites the
    // intrinsic lane by lane, with a branch per lane. The match values can
    // come straight from memory (a row's values kept for its slot).
    static Reg select(Reg matchMask, Reg match, Reg mismatch) {
        Reg r;
        // The operands run mask, match, mismatch, result. The instruction looks only at the top
        // bit of each mask lane: set takes match, clear takes mismatch. Only match may be a memory
        // operand in this encoding, hence "xm" for it and plain "x" for the others.
        __asm__("vblendvps %3, %2, %1, %0" : "=x"(r) : "x"(mismatch), "xm"(match), "x"(matchMask));
        return r;
    }
    // Goes through memory because k is a run-time value, while the extracting instructions need a
    // constant index. k must lie in 0 to L - 1.
    static T lane(Reg a, int k) {
        alignas(32) T t[L];
        _mm256_store_ps(t, a);
        return t[k];
    }
    // All bits of lane k set, the others clear.
    static Reg laneMask(int k) {
        // Each row is 32 bytes long, so aligning the table aligns every row for the aligned load
        // below.
        alignas(32) static const int32_t masks[L][L] = {
            {-1, 0, 0, 0, 0, 0, 0, 0}, {0, -1, 0, 0, 0, 0, 0, 0}, {0, 0, -1, 0, 0, 0, 0, 0}, {0, 0, 0, -1, 0, 0, 0, 0},
            {0, 0, 0, 0, -1, 0, 0, 0}, {0, 0, 0, 0, 0, -1, 0, 0}, {0, 0, 0, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0, 0, 0, -1}};
        // The cast keeps the bits as they are. A set lane reads as a NaN, so the result is for
        // selecting, not for arithmetic.
        return _mm256_load_ps(reinterpret_cast<const float*>(masks[k]));
    }
    // a with lane k replaced by x.
    static Reg withLane(Reg a, int k, T x) { return select(laneMask(k), _mm256_set1_ps(x), a); }
    // Transposes the 8 x 8 block in place: lane j of r[i] moves to lane i of r[j]. With rows a to
    // h, t0 is a0 b0 a1 b1 | a4 b4 a5 b5, since AVX unpacks within each 128-bit half.
    static void transpose(Reg* r) {
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        // 0x44 joins the low pairs of both inputs and 0xEE the high pairs, so u0 is a0 b0 c0 d0 |
        // a4 b4 c4 d4.
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        // 0x20 joins the two low halves, giving a0 to h0 from u0 and u4. 0x31 below joins the high
        // halves, giving a4 to h4 for r[4].
        r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
        r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
        r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
        r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
        r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
        r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
        r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
        r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
    }
    // matchBytes expects the base already XORed with 'N', not the raw byte. An 'N' becomes zero in
    // each byte, and 'A' (0x41) becomes 0x0F.
    static Shared shared(char base) { return _mm_set1_epi8(char(base ^ 'N')); }
    // Turns eight bases into eight 32-bit lane masks. The comparison is done once on bytes, then
    // low and high name the byte copied into each place of lanes 0-3 and 4-7.
    static Reg spread(const char* bases, Shared s, __m128i low, __m128i high) {
        int64_t word;
        // Reads exactly eight bytes at any alignment, so all eight must be readable even if the
        // caller needs fewer lanes.
        __builtin_memcpy(&word, bases, sizeof word);
        const __m128i match = matchBytes(_mm_set1_epi64x(word), s);
        // The cast leaves the upper half undefined; the insert on the next line fills it.
        const __m256 lo = _mm256_castps128_ps256(_mm_castsi128_ps(_mm_shuffle_epi8(match, low)));
        return _mm256_insertf128_ps(lo, _mm_castsi128_ps(_mm_shuffle_epi8(match, high)), 1);
    }
    // Lane k takes byte k, or byte L - 1 - k for bases read from the end.
    static Reg mask(const char* bases, Shared s) {
        // Each index appears four times because a byte result must fill a whole 32-bit lane.
        return spread(bases, s, _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
                      _mm_setr_epi8(4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7));
    }
    // bases still points at the lowest address of the eight bytes; only the lane order is turned
    // round, so lane 0 gets bases[7].
    static Reg maskReversed(const char* bases, Shared s) {
        return spread(bases, s, _mm_setr_epi8(7, 7, 7, 7, 6, 6, 6, 6, 5, 5, 5, 5, 4, 4, 4, 4),
                      _mm_setr_epi8(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0));
    }
};

// The same interface as FloatLanes with half the lanes, so the same loops compile for either
// precision. Here a base mask is 64 bits wide and only four bases are read at a time.
struct DoubleLanes {
    using T = double;
    using Reg = __m256d;
    using Shared = __m128i;
    static constexpr int L = 4;
    static Reg load(const T* p) { return _mm256_loadu_pd(p); }
    static Reg loadLine(const T* p) { return _mm256_loadu_pd(p); }
    static void store(T* p, Reg a) { _mm256_storeu_pd(p, a); }
    static void storeAligned(T* p, Reg a) { _mm256_store_pd(p, a); }
    static Reg fromArray(const T* a) { return _mm256_setr_pd(a[0], a[1], a[2], a[3]); }
    static Reg set1(T a) { return _mm256_set1_pd(a); }
    static Reg zero() { return _mm256_setzero_pd(); }
    static Reg add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
    static Reg mul(Reg a, Reg b) { return _mm256_mul_pd(a, b); }
    static Reg select(Reg matchMask, Reg match, Reg mismatch) {
        Reg r;
        // As for floats, the top bit of each lane decides, now one bit per 64-bit lane.
        __asm__("vblendvpd %3, %2, %1, %0" : "=x"(r) : "x"(mismatch), "xm"(match), "x"(matchMask));
        return r;
    }
    static T lane(Reg a, int k) {
        alignas(32) T t[L];
        _mm256_store_pd(t, a);
        return t[k];
    }
    static Reg laneMask(int k) {
        alignas(32) static const int64_t masks[L][L] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};
        return _mm256_load_pd(reinterpret_cast<const double*>(masks[k]));
    }
    static Reg withLane(Reg a, int k, T x) {
        const __m256d m = laneMask(k);
        // Keeps a outside lane k and x inside it. This needs mask lanes that are all ones or all
        // zeros, which laneMask supplies.
        return _mm256_or_pd(_mm256_and_pd(m, _mm256_set1_pd(x)), _mm256_andnot_pd(m, a));
    }
    // Two stages are enough for 4 x 4. With rows a to d, t0 is a0 b0 | a2 b2 and t2 is c0 d0 | c2
    // d2; their low halves form r[0] and their high halves r[2].
    static void transpose(Reg* r) {
        const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
        const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
        r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
    static Shared shared(char base) { return _mm_set1_epi8(char(base ^ 'N')); }
    static Reg spread(const char* bases, Shared s, __m128i low, __m128i high) {
        int32_t word;
        // Reads four bytes, not eight, to match L.
        __builtin_memcpy(&word, bases, sizeof word);
        const __m128i match = matchBytes(_mm_set1_epi32(word), s);
        const __m256d lo = _mm256_castpd128_pd256(_mm_castsi128_pd(_mm_shuffle_epi8(match, low)));
        return _mm256_insertf128_pd(lo, _mm_castsi128_pd(_mm_shuffle_epi8(match, high)), 1);
    }
    static Reg mask(const char* bases, Shared s) {
        // Eight copies of each index widen one byte result to a 64-bit lane.
        return spread(bases, s, _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
                      _mm_setr_epi8(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    }
    static Reg maskReversed(const char* bases, Shared s) {
        // Lane 0 gets bases[3] and lane 3 gets bases[0].
        return spread(bases, s, _mm_setr_epi8(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2),
                      _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
    }
};

}  // namespace

// The type of the cells picks the lane set by overload, so callers need no lane types. table is
// handed to the loops unchanged and has the precision of the cells.
void forwardAVX(const HRCells<float>& v, int b, int F, float* table) { hrForward<FloatLanes>(v, b, F, table); }
void forwardAVX(const HRCells<double>& v, int b, int F, double* table) { hrForward<DoubleLanes>(v, b, F, table); }
// The read-major loops take no table argument.
void forwardAVX(const RHCells<float>& v, int b, int F) { rhForward<FloatLanes>(v, b, F); }
void forwardAVX(const RHCells<double>& v, int b, int F) { rhForward<DoubleLanes>(v, b, F); }
// o and E count haplotype bases from the end, as in the scalar backward loops, where b and F count
// from the start.
void backwardAVX(const HRCells<float>& v, int o, int E, float* table) { hrBackward<FloatLanes>(v, o, E, table); }
void backwardAVX(const HRCells<double>& v, int o, int E, double* table) { hrBackward<DoubleLanes>(v, o, E, table); }
void backwardAVX(const RHCells<float>& v, int o, int E) { rhBackward<FloatLanes>(v, o, E); }
void backwardAVX(const RHCells<double>& v, int o, int E) { rhBackward<DoubleLanes>(v, o, E); }
