// The vector cell loops for SSE4.1: four float or two double lanes. This
// unit alone is compiled with -msse4.1; it includes no header of ours but
// the kernels' plain views and cells (internal linkage), so nothing built
// here serves baseline code.
#include <smmintrin.h>

#include <cstdint>

#include "algo/vcall/pairhmm_kernels.h"
#include "algo/vcall/pairhmm_simd.h"

namespace {

struct FloatLanes {
    using T = float;
    using Reg = __m128;
    using Shared = __m128i;
    static constexpr int L = 4;
    static Reg load(const T* p) { return _mm_loadu_ps(p); }
    // A group of the read's lines, which start aligned: the load can be
    // an operand of the arithmetic.
    static Reg loadLine(const T* p) { return _mm_load_ps(p); }
    static void store(T* p, Reg a) { _mm_storeu_ps(p, a); }
    static void storeAligned(T* p, Reg a) { _mm_store_ps(p, a); }
    static Reg fromArray(const T* a) { return _mm_setr_ps(a[0], a[1], a[2], a[3]); }
    static Reg set1(T a) { return _mm_set1_ps(a); }
    static Reg zero() { return _mm_setzero_ps(); }
    static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
    static Reg mul(Reg a, Reg b) { return _mm_mul_ps(a, b); }
    static Reg select(Reg matchMask, Reg match, Reg mismatch) { return _mm_blendv_ps(mismatch, match, matchMask); }
    static T lane(Reg a, int k) {
        alignas(16) T t[L];
        _mm_store_ps(t, a);
        return t[k];
    }
    // All bits of lane k set, the others clear.
    static Reg laneMask(int k) {
        alignas(16) static const int32_t masks[L][L] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};
        return _mm_load_ps(reinterpret_cast<const float*>(masks[k]));
    }
    // a with lane k replaced by x.
    static Reg withLane(Reg a, int k, T x) {
        const __m128 m = laneMask(k);
        return _mm_or_ps(_mm_and_ps(m, _mm_set1_ps(x)), _mm_andnot_ps(m, a));
    }
    static void transpose(Reg* r) { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }
    static Shared shared(char base) { return _mm_set1_epi8(char(base ^ 'N')); }
    static Reg spread(const char* bases, Shared s, __m128i pattern) {
        int32_t word;
        __builtin_memcpy(&word, bases, sizeof word);
        return _mm_castsi128_ps(_mm_shuffle_epi8(matchBytes(_mm_set1_epi32(word), s), pattern));
    }
    // Lane k takes byte k, or byte L - 1 - k for bases read from the end.
    static Reg mask(const char* bases, Shared s) {
        return spread(bases, s, _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
    }
    static Reg maskReversed(const char* bases, Shared s) {
        return spread(bases, s, _mm_setr_epi8(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0));
    }
};

// Two lanes: each mask is the scalar engines' test, inserted into its lane.
struct DoubleLanes {
    using T = double;
    using Reg = __m128d;
    using Shared = char;
    static constexpr int L = 2;
    static Reg load(const T* p) { return _mm_loadu_pd(p); }
    static Reg loadLine(const T* p) { return _mm_load_pd(p); }
    static void store(T* p, Reg a) { _mm_storeu_pd(p, a); }
    static void storeAligned(T* p, Reg a) { _mm_store_pd(p, a); }
    static Reg fromArray(const T* a) { return _mm_setr_pd(a[0], a[1]); }
    static Reg set1(T a) { return _mm_set1_pd(a); }
    static Reg zero() { return _mm_setzero_pd(); }
    static Reg add(Reg a, Reg b) { return _mm_add_pd(a, b); }
    static Reg mul(Reg a, Reg b) { return _mm_mul_pd(a, b); }
    static Reg select(Reg matchMask, Reg match, Reg mismatch) { return _mm_blendv_pd(mismatch, match, matchMask); }
    static T lane(Reg a, int k) { return k == 0 ? _mm_cvtsd_f64(a) : _mm_cvtsd_f64(_mm_unpackhi_pd(a, a)); }
    static Reg laneMask(int k) {
        alignas(16) static const int64_t masks[L][L] = {{-1, 0}, {0, -1}};
        return _mm_load_pd(reinterpret_cast<const double*>(masks[k]));
    }
    static Reg withLane(Reg a, int k, T x) {
        return k == 0 ? _mm_move_sd(a, _mm_set_sd(x)) : _mm_unpacklo_pd(a, _mm_set_sd(x));
    }
    static void transpose(Reg* r) {
        const Reg lo = _mm_unpacklo_pd(r[0], r[1]), hi = _mm_unpackhi_pd(r[0], r[1]);
        r[0] = lo;
        r[1] = hi;
    }
    static Shared shared(char base) { return base; }
    static Reg lanes(bool lane0, bool lane1) {
        const __m128i m = _mm_insert_epi64(_mm_cvtsi64_si128(-int64_t(lane0)), -int64_t(lane1), 1);
        return _mm_castsi128_pd(m);
    }
    static Reg mask(const char* bases, Shared s) { return lanes(basesMatch(bases[0], s), basesMatch(bases[1], s)); }
    static Reg maskReversed(const char* bases, Shared s) {
        return lanes(basesMatch(bases[1], s), basesMatch(bases[0], s));
    }
};

}  // namespace

void forwardSSE(const HRCells<float>& v, int b, int F, float* table) { hrForward<FloatLanes>(v, b, F, table); }
void forwardSSE(const HRCells<double>& v, int b, int F, double* table) { hrForward<DoubleLanes>(v, b, F, table); }
void forwardSSE(const RHCells<float>& v, int b, int F) { rhForward<FloatLanes>(v, b, F); }
void forwardSSE(const RHCells<double>& v, int b, int F) { rhForward<DoubleLanes>(v, b, F); }
void backwardSSE(const HRCells<float>& v, int o, int E, float* table) { hrBackward<FloatLanes>(v, o, E, table); }
void backwardSSE(const HRCells<double>& v, int o, int E, double* table) { hrBackward<DoubleLanes>(v, o, E, table); }
void backwardSSE(const RHCells<float>& v, int o, int E) { rhBackward<FloatLanes>(v, o, E); }
void backwardSSE(const RHCells<double>& v, int o, int E) { rhBackward<DoubleLanes>(v, o, E); }
