// The vector cell loops of the pair-HMM engines, written once over a lane
// type V (pairhmm_sse.cpp and pairhmm_avx.cpp define the lane types and
// instantiate these for their instruction set).
//
// A group is L neighbouring cells of one line of a pass (L read rows of a
// haplotype-major column, L haplotype columns of a read-major row). Its
// independent values are vectors; the one chained value per cell (X or BX
// down a column, Y or BY along a row) runs lane by lane, one multiply and
// one add, carried from group to group. That chain is the long pole: one
// line's cells wait on it one after the other. So the kernels run L lines
// at once in a pipeline: slot k takes lines k, k + L, k + 2L, ..., one
// group per step, a step behind slot k - 1 (a line's group needs the same
// group of the line before), and the L chains of a step run together as one
// vector, lane k for slot k, turned into and out of chain order by
// transposes (with four lanes or fewer the kernels take 2L lines, two
// chains side by side: see pipelineSlots). Every cell is
// computed by the same operations as in the one-line kernels below, which
// serve lines too short for the pipeline. Cells that do not fill a group
// use the scalar engines' cells, after the pipeline, line by line.
//
// Everything here has internal linkage: each unit that includes it gets
// its own copies, compiled for its own instruction set.
#pragma once
#include <smmintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "algo/vcall/pairhmm_cells.h"

namespace {

// Bytes that are 0xFF exactly where the two bases match: a lane's base
// equals the shared one, or either is 'N'. The shared base comes combined
// with 'N' by exclusive or, and so are the lanes' bases here, which makes
// 'N' a zero byte; the two sign transfers then clear a byte wherever either
// side is zero.
inline __m128i matchBytes(__m128i bases, __m128i sharedN) {
    const __m128i basesN = _mm_xor_si128(bases, _mm_set1_epi8('N'));
    const __m128i differ = _mm_sign_epi8(_mm_sign_epi8(_mm_xor_si128(basesN, sharedN), basesN), sharedN);
    return _mm_cmpeq_epi8(differ, _mm_setzero_si128());
}

// Always inlined: as an ordinary inline function GCC dropped its calls in
// the pipelined read-major kernels before inlining it, so their rows went
// without the prefetch.
template <typename T>
__attribute__((always_inline)) inline void prefetchLine(const T* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// The bases with a table of their own: "ACGT" in the haplotype-major
// priors, "ACGTN" in the read-major masks; any other byte (rare) is
// matched in the kernel.
inline int baseClass(char c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    case 'N': return 4;
    default: return kMaskBases;
    }
}

// The priors of a haplotype-major column whose haplotype base is h, by read
// position: the read's table for h, or for a byte without one, made in
// spare.
template <typename T>
inline const T* columnPriors(const HRCells<T>& v, char h, T* spare) {
    const int k = baseClass(h);
    if (k < kMaskBases) return v.priorByBase + size_t(k) * size_t(hrStride(v.n));
    for (int i = 0; i < v.n; ++i) spare[i] = prior(v.priorMatch, v.priorMismatch, i, v.read[i], h);
    return spare;
}

// The lane masks of one read base against a read-major pass's new columns
// first..last, column j's at out[j - first]: the groups as the vector loops
// take them, and after them the remainder's columns as one more group, its
// bases gathered in column order, so that the cells computed singly pick
// their factor without a branch on the bases (see remainderPrior). Forward
// column j has haplotype base j - 1, backward column c base m - c. Inlined,
// with the direction fixed, so the vector loop carries no test of it.
template <class V, bool backward>
__attribute__((always_inline)) inline void passMasks(typename V::T* out, const RHCells<typename V::T>& v,
                                                     typename V::Shared s, int first, int last) {
    constexpr int L = V::L;
    int j = first;
    for (; j + L - 1 <= last; j += L)
        if constexpr (backward)
            V::store(out + (j - first), V::maskReversed(v.hap + v.m - j - L + 1, s));
        else
            V::store(out + (j - first), V::mask(v.hap + j - 1, s));
    if (j > last) return;
    char bases[16] = {};
    for (int k = 0; k <= last - j; ++k) bases[k] = backward ? v.hap[v.m - j - k] : v.hap[j - 1 + k];
    V::store(out + (j - first), V::mask(bases, s));
}
template <class V>
void forwardMasks(const RHCells<typename V::T>& v, int b, int F) {
    for (int k = 0; k < kMaskBases; ++k)
        passMasks<V, false>(v.masks + size_t(k) * size_t(rhMaskStride(v.W)) + b, v, V::shared("ACGTN"[k]), b + 1, F);
}
template <class V>
void backwardMasks(const RHCells<typename V::T>& v, int o, int E) {
    for (int k = 0; k < kMaskBases; ++k)
        passMasks<V, true>(v.masks + size_t(kMaskBases + k) * size_t(rhMaskStride(v.W)) + o + 1, v,
                           V::shared("ACGTN"[k]), o + 1, E);
}
// The masks of a row whose read base is r: the call's set for r, or for a
// byte without one, made for the row in spare slot k (rare, and out of
// line: a call would have the pipelines keep their vectors on the stack
// around it at every row).
template <class V>
__attribute__((noinline, cold)) const typename V::T* otherForwardRowMasks(const RHCells<typename V::T>& v, char r,
                                                                          int b, int F, int k) {
    typename V::T* out = v.masks + size_t(2 * kMaskBases + k) * size_t(rhMaskStride(v.W));
    passMasks<V, false>(out + b, v, V::shared(r), b + 1, F);
    return out;
}
template <class V>
__attribute__((noinline, cold)) const typename V::T* otherBackwardRowMasks(const RHCells<typename V::T>& v, char r,
                                                                           int o, int E, int k) {
    typename V::T* out = v.masks + size_t(2 * kMaskBases + k) * size_t(rhMaskStride(v.W));
    passMasks<V, true>(out + o + 1, v, V::shared(r), o + 1, E);
    return out;
}
template <class V>
inline const typename V::T* forwardRowMasks(const RHCells<typename V::T>& v, char r, int b, int F, int k) {
    const int base = baseClass(r);
    if (__builtin_expect(base < kMaskBases, 1)) return v.masks + size_t(base) * size_t(rhMaskStride(v.W));
    return otherForwardRowMasks<V>(v, r, b, F, k);
}
template <class V>
inline const typename V::T* backwardRowMasks(const RHCells<typename V::T>& v, char r, int o, int E, int k) {
    const int base = baseClass(r);
    if (__builtin_expect(base < kMaskBases, 1))
        return v.masks + size_t(kMaskBases + base) * size_t(rhMaskStride(v.W));
    return otherBackwardRowMasks<V>(v, r, o, E, k);
}

// The emission factor of a cell computed singly, by its column's lane mask
// (see passMasks): priors holds the row's priorMismatch and priorMatch.
template <typename T>
inline T remainderPrior(const T* mask, const T (&priors)[2]) {
    unsigned char bits;
    __builtin_memcpy(&bits, mask, 1);
    return priors[bits & 1];
}

// The last cells c0..E (fewer than L) of backward row p, 1 <= p < n, as one
// group where the row has room for it (c0 + L - 1 <= W - 1), else singly:
// each formed by the single cell's operations in its order (the emission
// factor first, BM's match and insertion terms before the deletion term),
// the chain lane by lane. The lanes past E write only BX, of dead columns
// (see forwardGroups). Returns the chain's BY(p, E).
template <class V>
__attribute__((always_inline)) inline typename V::T rhBackwardTail(const RHCells<typename V::T>& v,
                                                                   const RHBackwardRow<typename V::T>& row,
                                                                   const typename V::T* masks, int c0, int E,
                                                                   typename V::T left) {
    using T = typename V::T;
    constexpr int L = V::L;
    if (c0 > E) return left;
    if (c0 + L - 1 > v.W - 1) {
        const T priors[2] = {row.pmm, row.pm};
        for (int c = c0; c <= E; ++c) rhBackwardCell(v, row, c, remainderPrior(masks + c, priors), left);
        return left;
    }
    const auto q = V::select(V::load(masks + c0), V::set1(row.pm), V::set1(row.pmm));
    const auto next = V::mul(V::load(row.BMn + c0 - 1), q);
    const auto below = V::load(row.BXn + c0);
    const auto gaps = V::mul(next, V::set1(row.t[kRHGapToMatch]));
    V::store(v.BX + c0, V::add(gaps, V::mul(below, V::set1(row.t[kRHInsertionToInsertion]))));
    alignas(32) T matched[L], opened[L];
    V::storeAligned(matched, V::add(V::mul(next, V::set1(row.t[kRHMatchToMatch])),
                                    V::mul(below, V::set1(row.t[kRHMatchToInsertion]))));
    V::storeAligned(opened, gaps);
    for (int k = 0; k <= E - c0; ++k) {
        row.BMc[c0 + k] = matched[k] + left * row.md;
        left = opened[k] + left * row.dd;
        row.BYc[c0 + k] = left;
    }
    return left;
}

// A read-major row's per-position values repeated in every lane, made when
// a pipeline slot takes the row rather than at each of its groups (without
// AVX a repeat is two instructions).
template <class V>
struct RowValues {
    typename V::Reg pm, pmm, mm, gm, mi, ii, md;
    RowValues() = default;
    template <class Row>
    RowValues(const Row& row, typename V::T deletion)
        : pm(V::set1(row.pm)), pmm(V::set1(row.pmm)), mm(V::set1(row.t[kRHMatchToMatch])),
          gm(V::set1(row.t[kRHGapToMatch])), mi(V::set1(row.t[kRHMatchToInsertion])),
          ii(V::set1(row.t[kRHInsertionToInsertion])), md(V::set1(deletion)) {}
};

// ---- One line at a time ----

// Rows r..1 and row 0 of a backward column, one at a time; u is BX(r+1, c).
template <typename T>
inline void singleBackwardRows(const HRCells<T>& v, const HRColumn<T>& col, int r, const T* priors, T u) {
    for (int p = r; p >= 1; --p) u = hrBackwardCell(v, col, p, priors[p], u);
    hrBackwardRow0(v, col, priors[0]);
}

// Forward columns b+1..F of the haplotype-major layout: groups of L read
// rows from row 1 down, the last n mod L rows singly.
template <class V>
void hrForwardByColumn(const HRCells<typename V::T>& v, int b, int F) {
    using T = typename V::T;
    constexpr int L = V::L;
    const int n = v.n;
    for (int j = b + 1; j <= F; ++j) {
        const HRColumn<T> col(v, j);
        const char h = v.hap[j - 1];
        const T* priors = columnPriors(v, h, v.spare);
        T x = 0;  // X(i-1, j-1), down the column
        int i = 1;
        for (; i + L - 1 <= n; i += L) {
            const int g = i - 1;
            const auto mPrev = V::load(col.prev + g);
            alignas(32) T t[L];
            V::storeAligned(t, V::mul(mPrev, V::loadLine(v.matchToInsertion + g)));
            alignas(32) T xs[L];
#pragma GCC unroll 8
            for (int k = 0; k < L; ++k) {
                xs[k] = x;
                x = x * v.insertionToInsertion[g + k] + t[k];
            }
            const auto prior = V::loadLine(priors + g);
            const auto match = V::add(V::mul(mPrev, V::loadLine(v.matchToMatch + g)),
                                      V::mul(V::add(V::fromArray(xs), V::load(col.prev2 + g)), V::loadLine(v.gapToMatch + g)));
            V::store(col.cur + i, V::mul(prior, match));
            V::store(col.cur2 + i, V::add(V::mul(V::load(col.prev + i), V::loadLine(v.matchToDeletion + g)),
                                          V::mul(V::load(col.prev2 + i), V::loadLine(v.deletionToDeletion + g))));
        }
        for (; i <= n; ++i) x = hrForwardCell(v, col, i, priors[i - 1], x);
        v.X[j - 1] = x;
    }
}

// Backward columns o+1..E of the haplotype-major layout: with r = (n-1) mod
// L, groups of L rows from n-L..n-1 down to r+1..r+L, then rows r..1 singly,
// then row 0.
template <class V>
void hrBackwardByColumn(const HRCells<typename V::T>& v, int o, int E) {
    using T = typename V::T;
    constexpr int L = V::L;
    const int n = v.n, r = (n - 1) % L;
    for (int c = o + 1; c <= E; ++c) {
        const HRColumn<T> col(v, c, true);
        const char h = v.hap[v.m - c];
        const T* priors = columnPriors(v, h, v.spare);
        T u = col.BX[n];  // BX(p+1, c), up the column
        for (int g = n - L; g >= r + 1; g -= L) {
            const auto next = V::load(col.prev + g + 1);
            const auto q = V::load(priors + g);
            const auto t = V::mul(V::mul(next, V::load(v.gapToMatch + g)), q);
            alignas(32) T ts[L];
            V::storeAligned(ts, t);
            alignas(32) T us[L];
#pragma GCC unroll 8
            for (int k = L - 1; k >= 0; --k) {
                us[k] = u;
                u = u * v.insertionToInsertion[g + k] + ts[k];
            }
            const auto left = V::load(col.prev2 + g);
            const auto gaps = V::add(V::mul(V::fromArray(us), V::load(v.matchToInsertion + g)),
                                     V::mul(left, V::load(v.matchToDeletion + g - 1)));
            V::store(col.cur + g, V::add(V::mul(V::mul(next, V::load(v.matchToMatch + g)), q), gaps));
            V::store(col.cur2 + g, V::add(t, V::mul(left, V::load(v.deletionToDeletion + g - 1))));
        }
        singleBackwardRows(v, col, r, priors, u);
    }
}

// Groups of a read-major forward pass over columns b+1..F. The columns past
// F are dead once the pass is done: the next haplotype's pass starts at or
// before F and computes every column it reads past its start, the join
// reads column F and the forward sum X below F. So where the row has room,
// the last (F - b) mod L columns run as one more whole group, whose lanes
// past F compute values nobody reads: a group's lane computes its cell by
// the single cell's operations (the row's chain runs lane by lane in column
// order), so the columns up to F come out as they would singly.
inline int forwardGroups(int L, int b, int F, int W) {
    const int whole = (F - b) / L, all = (F - b + L - 1) / L;
    return b + all * L <= W - 1 ? all : whole;
}

// Forward rows 1..n of the read-major layout: groups of L columns from
// b+1, the last (F - b) mod L columns singly (see forwardGroups).
template <class V>
void rhForwardByRow(const RHCells<typename V::T>& v, int b, int F) {
    using T = typename V::T;
    constexpr int L = V::L;
    const int G = forwardGroups(L, b, F, v.W);
    for (int i = 1; i <= v.n; ++i) {
        const RHForwardRow<T> row(v, i);
        prefetchLine(row.Mp + b);
        prefetchLine(row.Mc + b);
        prefetchLine(row.Xp + b);
        prefetchLine(v.X + b);
        prefetchLine(row.Yp + b);
        prefetchLine(row.Yc + b);
        const RowValues<V> r(row, row.t[kRHMatchToDeletion]);
        const T md = row.t[kRHMatchToDeletion], dd = row.t[kRHDeletionToDeletion];
        const T* masks = forwardRowMasks<V>(v, row.r, b, F, 0);
        T y = row.Yc[b];      // Y(i, j-1), along the row
        T mLeft = row.Mc[b];  // M(i, j-1)
        int j = b + 1;
        for (int g = 0; g < G; ++g, j += L) {
            const auto mPrev = V::load(row.Mp + j - 1), xPrev = V::load(row.Xp + j - 1);
            const auto prior = V::select(V::load(masks + j - 1), r.pm, r.pmm);
            const auto match = V::mul(prior, V::add(V::mul(mPrev, r.mm), V::mul(V::add(xPrev, V::load(row.Yp + j - 1)), r.gm)));
            V::store(row.Mc + j, match);
            V::store(v.X + j - 1, V::add(V::mul(mPrev, r.mi), V::mul(xPrev, r.ii)));
            alignas(32) T ms[L];
            V::storeAligned(ms, match);
#pragma GCC unroll 8
            for (int k = 0; k < L; ++k) {
                const T d = mLeft * md;
                y = y * dd + d;
                row.Yc[j + k] = y;
                mLeft = ms[k];
            }
        }
        const T priors[2] = {row.pmm, row.pm};
        for (; j <= F; ++j) rhForwardCell(v, row, j, remainderPrior(masks + j - 1, priors), y);
    }
}

// Backward rows n-1..0 of the read-major layout: groups of L columns from
// o+1, the last (E - o) mod L columns singly. A group's haplotype bases
// h[m-c-k] are one load from m - c - L + 1, lanes taken in reverse.
template <class V>
void rhBackwardByRow(const RHCells<typename V::T>& v, int o, int E) {
    using T = typename V::T;
    constexpr int L = V::L;
    for (int p = v.n - 1; p >= 1; --p) {
        const RHBackwardRow<T> row(v, p);
        prefetchLine(row.BMn + o);
        prefetchLine(row.BMc + o);
        prefetchLine(row.BXn + o);
        prefetchLine(v.BX + o);
        prefetchLine(row.BYc + o);
        const RowValues<V> r(row, row.md);
        const T dd = row.dd;
        const T* masks = backwardRowMasks<V>(v, row.r, o, E, 0);
        T left = row.BYc[o];  // BY(p, c-1), along the row
        int c = o + 1;
        for (; c + L - 1 <= E; c += L) {
            const auto next = V::load(row.BMn + c - 1);
            const auto q = V::select(V::load(masks + c), r.pm, r.pmm);
            const auto t = V::mul(V::mul(next, r.gm), q);
            alignas(32) T ts[L];
            V::storeAligned(ts, t);
            alignas(32) T ls[L];
#pragma GCC unroll 8
            for (int k = 0; k < L; ++k) {
                ls[k] = left;
                left = left * dd + ts[k];
                row.BYc[c + k] = left;
            }
            const auto below = V::load(row.BXn + c);
            const auto gaps = V::add(V::mul(below, r.mi), V::mul(V::fromArray(ls), r.md));
            V::store(row.BMc + c, V::add(V::mul(V::mul(next, r.mm), q), gaps));
            V::store(v.BX + c, V::add(t, V::mul(below, r.ii)));
        }
        rhBackwardTail<V>(v, row, masks, c, E, left);
    }
}

// Backward row 0 of the read-major layout: the start state, BY only,
// nothing chained.
template <class V>
void rhBackwardRow0(const RHCells<typename V::T>& v, int o, int E) {
    using T = typename V::T;
    constexpr int L = V::L;
    const RHBackwardRow<T> row(v, 0);
    prefetchLine(row.BMn + o);
    prefetchLine(row.BYc + o);
    const auto gm = V::set1(row.t[kRHGapToMatch]);
    const auto pm = V::set1(row.pm), pmm = V::set1(row.pmm);
    const T* masks = backwardRowMasks<V>(v, row.r, o, E, 0);
    int c = o + 1;
    for (; c + L - 1 <= E; c += L) {
        const auto q = V::select(V::load(masks + c), pm, pmm);
        V::store(row.BYc + c, V::mul(V::mul(V::load(row.BMn + c - 1), gm), q));
    }
    // The last cells as one more group where the row has room, by the
    // single cell's operations (see rhBackwardTail); its lanes past E write
    // BY of dead columns (the join reads this row up to J <= E).
    if (c <= E && c + L - 1 <= v.W - 1) {
        const auto q = V::select(V::load(masks + c), pm, pmm);
        V::store(row.BYc + c, V::mul(V::mul(V::load(row.BMn + c - 1), q), gm));
        return;
    }
    const T priors[2] = {row.pmm, row.pm};
    for (; c <= E; ++c) rhBackwardRow0Cell(row, c, remainderPrior(masks + c, priors));
}

// ---- L lines at a time ----

// Which line and group each slot is on. Of the L slots, K = min(L, groups)
// take lines: slot k starts at step Lag x k and moves to line + K after its
// last group, so line l + 1 runs at least Lag steps behind line l (it needs
// the same group of line l). Slot k is on group (step - Lag x k) mod groups,
// and at most one slot starts a line, and at most one ends one, per step.
// Window: keep the window of the haplotype-major chain tables (the
// read-major pipelines have none). Slots: K where the caller knows it (calls
// of few groups), so that the idle slots' work drops out of the unrolled
// steps, transposes included. Lag: 2 lets a step's loads and chain inputs
// go ahead while the step before still runs its chain, since they need the
// stores of two steps back; it needs groups >= Lag x L, and the callers
// take it only then.
template <int L, bool Window = true, int Slots = L, int Lag = 1>
struct Pipeline {
    int lines, groups, slots, steps;
    int step = 0, phase = 0;  // phase = step mod groups
    int line[L];
    int fullEnd;              // the first step after fullness, when line `lines` would start
    int starting, ending;     // the slot on the first (last) group of its line, or -1
    bool full;                // all L slots have a group this step
    int window;               // (groups - 1 - step) mod groups, see chainTable (kept with Window only)
    // The groups and the slots that take lines: with fewer slots than L
    // fixed by the caller, both are Slots (K = groups < L), known here.
    __attribute__((always_inline)) int G() const {
        if constexpr (Slots < L)
            return Slots;
        else
            return groups;
    }
    __attribute__((always_inline)) int K() const {
        if constexpr (Slots < L)
            return Slots;
        else
            return slots;
    }
    // The slots that take lines once the pipeline is full: L, or the
    // caller's Slots (then K = groups: see G()).
    __attribute__((always_inline)) static constexpr int fullSlots() { return Slots < L ? Slots : L; }
    static_assert(Lag == 1 || (!Window && Slots == L));
    __attribute__((always_inline)) Pipeline(int lineCount, int groupCount)
        : lines(lineCount), groups(groupCount), slots(groupCount < L ? groupCount : L), window(groupCount - 1) {
        for (int k = 0; k < L; ++k) line[k] = k < K() ? k : lines;
        const int last = lines - 1;
        steps = Lag * (last % K()) + (last / K()) * G() + G();
        // Line l starts at step Lag x (l mod K) + (l / K) groups, later for
        // every later line; with all L slots (or the caller's Slots) taking
        // lines the pipeline is full from step Lag x (K - 1) until the line
        // after the last would start.
        fullEnd = K() == fullSlots() ? Lag * (lines % K()) + (lines / K()) * G() : 0;
        flags();
    }
    __attribute__((always_inline)) bool more() const { return step < steps; }
    __attribute__((always_inline)) bool active(int k) const { return step >= Lag * k && line[k] < lines; }
    // The slot on group 0 (with p = phase) or on the last group (p = the
    // phase after), if one of the first `count` slots is: slot k is there
    // when Lag x k = p.
    __attribute__((always_inline)) static int slotAt(int p, int count) {
        if constexpr (Lag == 1)
            return p < count ? p : -1;
        else
            return p % Lag == 0 && p / Lag < count ? p / Lag : -1;
    }
    // The slot on group 0 this step, line or no line.
    __attribute__((always_inline)) int phaseSlot() const { return slotAt(phase, K()); }
    __attribute__((always_inline)) void advance() {
        ++step;
        if (++phase == G()) phase = 0;
        if constexpr (Window) window = window == 0 ? G() - 1 : window - 1;
        if (const int k = phaseSlot(); k >= 0 && step >= G() + phase) line[k] += K();
        flags();
    }
    __attribute__((always_inline)) void flags() {
        full = step >= Lag * (fullSlots() - 1) && step < fullEnd;
        const int e = phase + 1 == G() ? 0 : phase + 1;
        if (full) {
            // Every slot is on a line: the slot on group 0 starts one, the
            // slot on the last group ends one.
            starting = slotAt(phase, fullSlots());
            ending = slotAt(e, fullSlots());
        } else {
            const int ks = slotAt(phase, K()), ke = slotAt(e, K());
            starting = ks >= 0 && step >= phase && line[ks] < lines ? ks : -1;
            ending = ke >= 0 && step >= e + G() - 1 && line[ke] < lines ? ke : -1;
        }
    }
    // f(k) for every slot with a group this step: all that take lines,
    // unrolled, in a full step (Full, which the caller has tested); idle(k)
    // for the others.
    template <bool Full, bool Few = false, class F, class Idle>
    __attribute__((always_inline)) void forSlots(F f, Idle idle) const {
        forSlotRange<Full, Few, 0, L>(f, idle);
    }
    template <bool Full, bool Few = false, class F>
    __attribute__((always_inline)) void forSlots(F f) const {
        forSlots<Full, Few>(f, [](int) {});
    }
    // The same for slots First..First+Count-1 only.
    template <bool Full, bool Few, int First, int Count, class F, class Idle>
    __attribute__((always_inline)) void forSlotRange(F f, Idle idle) const {
        if constexpr (Full) {
#pragma GCC unroll 8
            for (int k = First; k < First + Count; ++k) {
                if (k < fullSlots())
                    f(k);
                else
                    idle(k);
            }
        } else if constexpr (Few) {
            // Unrolled, so that the slots' vectors stay in registers.
#pragma GCC unroll 8
            for (int k = First; k < First + Count; ++k) {
                if (k < Slots && active(k))
                    f(k);
                else
                    idle(k);
            }
        } else {
            for (int k = First; k < First + Count; ++k) {
                if (active(k))
                    f(k);
                else
                    idle(k);
            }
        }
    }
    template <bool Full, bool Few, int First, int Count, class F>
    __attribute__((always_inline)) void forSlotRange(F f) const {
        forSlotRange<Full, Few, First, Count>(f, [](int) {});
    }
    // step(std::true_type) when all slots have a group, else
    // step(std::false_type): the full steps, nearly all of them, get code
    // of their own, with no test per slot and nothing kept for idle slots.
    template <class Step>
    __attribute__((always_inline)) void run(Step step) {
        while (more()) {
            if (full) {
                // A run of full steps, up to fullEnd, where the flags
                // follow from the phase alone.
                do {
                    step(std::true_type{});
                    advanceFull();
                } while (this->step < fullEnd);
                flags();
            } else {
                step(std::false_type{});
                advance();
            }
        }
    }
    // advance within a run of full steps (see flags).
    __attribute__((always_inline)) void advanceFull() {
        ++step;
        if (++phase == G()) phase = 0;
        if constexpr (Window) window = window == 0 ? G() - 1 : window - 1;
        const int e = phase + 1 == G() ? 0 : phase + 1;
        starting = slotAt(phase, fullSlots());
        ending = slotAt(e, fullSlots());
        if (starting >= 0 && step >= G() + phase) line[starting] += K();
    }
};

// f(std::integral_constant<int, c>) for the chains c = 0..NC-1 in turn.
template <int NC, class F>
__attribute__((always_inline)) inline void forChains(F f) {
    f(std::integral_constant<int, 0>{});
    if constexpr (NC > 1) f(std::integral_constant<int, 1>{});
    static_assert(NC <= 2);
}

// f(std::integral_constant<int, c>) for the chain c of slot k only. The
// chains' vectors are then only ever indexed by constants, so they can stay
// in registers from step to step: indexed by k / L, they would be kept in
// memory, stored at the end of every step and loaded back at the start of
// the next, on the chain's path.
template <int NC, int L, class F>
__attribute__((always_inline)) inline void forChainOf(int k, F f) {
    if constexpr (NC == 1)
        f(std::integral_constant<int, 0>{});
    else if (k < L)
        f(std::integral_constant<int, 0>{});
    else
        f(std::integral_constant<int, 1>{});
    static_assert(NC <= 2);
}

// Whether lines of G whole groups go through the pipeline: with two lanes
// a step holds too few cells to pay for its bookkeeping, and a single line
// or a single group has nothing to run beside.
inline bool pipelined(int L, int groups, int lines) { return L >= 4 && groups >= 2 && lines >= 2; }

// Slots of a pipeline of L lanes: with four lanes or fewer
// one chain of L steps is short beside the rest of a step, so 2L slots run
// two chains side by side (slots L..2L-1 in a second vector), which halves
// the chain's share of a step.
constexpr int pipelineSlots(int L) { return L <= 4 ? 2 * L : L; }

// Chain coefficients of a haplotype-major pipeline of S slots, laid out so
// that the slots of a step (slot k on group (s - k) mod G) read those of
// chain step l with one load per L of them: table[l * stride + u] =
// coef(group (G - 1 - u) mod G, step l) for u < 2G, the window starting at
// the pipeline's window. The table takes L * (2G + S) <= 2n + L * S values
// (2n + 64 at most).
constexpr int chainStride(int G, int S) { return 2 * G + S; }
template <typename T, class Coef>
void chainTable(int G, int L, T* table, Coef coef, int S) {
    for (int l = 0; l < L; ++l) {
        T* line = table + l * chainStride(G, S);
        for (int g = 0; g < G; ++g) line[G - 1 - g] = line[2 * G - 1 - g] = coef(g, l);
        // A window reaches S values: with fewer groups than slots the idle
        // lanes read these.
        for (int u = 2 * G; u < chainStride(G, S); ++u) line[u] = 0;
    }
}

// p moved by d values, as an address. The pipelines keep each slot's lines
// moved back by the rows (or blocks) its line has gone through before the
// step it started, so that one index per step, shared by all slots, finds
// every slot's group; a moved line itself can lie outside the buffer and is
// only ever read back moved by at least as much.
template <typename T>
inline T* movedBy(T* p, ptrdiff_t d) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(d) * sizeof(T));
}

// p, opaque to the optimiser: a load through it is made again rather than
// taken from an earlier load of the same cells, which would have to wait
// in a spill slot across the chain (an extra store, and no fewer loads).
template <typename T>
inline T* reloaded(T* p) {
    __asm__("" : "+r"(p));
    return p;
}

// Forward columns b+1..F of the haplotype-major layout in a pipeline of
// columns, groups of rows from row 1 down. table: see chainTable.
template <class V>
void hrForward(const HRCells<typename V::T>& v, int b, int F, typename V::T* table) {
    using T = typename V::T;
    using Reg = typename V::Reg;
    constexpr int L = V::L, S = pipelineSlots(L), NC = S / L;
    const int n = v.n, G = n / L, C = F - b;
    if (!pipelined(L, G, C)) return hrForwardByColumn<V>(v, b, F);
    chainTable(G, L, table, [&](int g, int l) { return v.insertionToInsertion[g * L + l]; }, S);
    // Each slot's column j as the offset of column j - 1 in the matrices
    // (cell (i, j) at j * R + i), and its priors.
    T* const M = v.M;
    T* const Y = v.Y;
    const ptrdiff_t R = v.R;
    const T* const blocks = v.forwardBlocks;
    ptrdiff_t before[S];
    const T* priors[S];
    // Each slot's lines, moved back by L rows for every step before its
    // column started (see movedBy): at index L x step they hold its group,
    // M from column j - 1 (and Y, dY values on) and the priors from the
    // group's first row. Slot k's transition block is group (phase - k) mod
    // G of the doubled blocks, k blocks before group phase + G.
    T* mp[S];
    const T* pp[S];
    const ptrdiff_t dY = ptrdiff_t(reinterpret_cast<uintptr_t>(Y) - reinterpret_cast<uintptr_t>(M)) / ptrdiff_t(sizeof(T));
    constexpr ptrdiff_t kBlock = kBlockValues * L;
    Pipeline<S> pipe(C, G);
    Reg x[NC];  // lane k of chain c: X(i-1, j-1) of slot cL + k's column
    // Lane k of chain c: the chain input of the first row of slot cL + k's
    // group, M(i-1, j-1) x matchToInsertion, made by the step before. A step
    // reads M of the rows after its group's first, which the step before
    // stored as one vector: a load of exactly that store is forwarded from
    // it, where one shifted by a row would wait for both stores to reach
    // the cache.
    Reg first[NC];
    for (int c = 0; c < NC; ++c) x[c] = first[c] = V::zero();
    pipe.run([&](auto full) __attribute__((always_inline)) {
        constexpr bool Full = decltype(full)::value;
        if (const int k = pipe.starting; k >= 0) {
            const int j = b + 1 + pipe.line[k];
            before[k] = ptrdiff_t(j - 1) * R;
            priors[k] = columnPriors(v, v.hap[j - 1], v.spare + size_t(k) * size_t(hrStride(n)));
            const ptrdiff_t s0 = ptrdiff_t(L) * pipe.step;
            mp[k] = movedBy(M + before[k], -s0);
            pp[k] = movedBy(priors[k], -s0);
            x[k / L] = V::withLane(x[k / L], k % L, T(0));
            first[k / L] = V::withLane(first[k / L], k % L, M[before[k]] * v.matchToInsertion[0]);
        }
        // Each slot's group: rows s + 1.. of its lines (its first row - 1).
        const ptrdiff_t s = ptrdiff_t(L) * pipe.step;
        const T* const blockAt = blocks + kBlock * (pipe.phase + G);
        Reg t[S];  // chain inputs of rows g + 2..g + L + 1 (the next group's first)
        pipe.template forSlots<Full>(
            [&](int k) __attribute__((always_inline)) {
                t[k] = V::mul(V::load(movedBy(mp[k], s + 1)), V::loadLine(blockAt - kBlock * k));
            },
            [&](int k) { t[k] = V::zero(); });
        for (int c = 0; c < NC; ++c) V::transpose(t + c * L);
        Reg xs[S];
        // Chain step l's coefficients, one line of the table further each
        // step (one add, where offsets l x stride would be kept in spill
        // slots).
        const T* coef = table + pipe.window;
#pragma GCC unroll 8
        for (int l = 0; l < L; ++l) {
            for (int c = 0; c < NC; ++c) {
                xs[c * L + l] = x[c];
                x[c] = V::add(V::mul(x[c], V::load(coef + c * L)), l == 0 ? first[c] : t[c * L + l - 1]);
            }
            coef = reloaded(coef + chainStride(G, S));
        }
        for (int c = 0; c < NC; ++c) {
            first[c] = t[c * L + L - 1];
            V::transpose(xs + c * L);
        }
        const ptrdiff_t sy = s + dY, cur = s + R + 1, ycur = sy + R + 1;
        pipe.template forSlots<Full>([&](int k) __attribute__((always_inline)) {
            const T* block = blockAt - kBlock * k;
            T* const m = reloaded(mp[k]);
            const auto prior = V::loadLine(movedBy(pp[k], s));
            const auto match =
                V::add(V::mul(V::load(movedBy(m, s)), V::loadLine(block + kBlockMatchToMatch * L)),
                       V::mul(V::add(xs[k], V::load(movedBy(m, sy))), V::loadLine(block + kBlockGapToMatch * L)));
            V::store(movedBy(m, cur), V::mul(prior, match));
            V::store(movedBy(m, ycur),
                     V::add(V::mul(V::load(movedBy(m, s + 1)), V::loadLine(block + kBlockMatchToDeletion * L)),
                            V::mul(V::load(movedBy(m, sy + 1)), V::loadLine(block + kBlockDeletionToDeletion * L))));
        });
        // A column's single rows follow its last group at once: their
        // scalar cells (the column before is done, a step or more ago) run
        // beside the next steps' chains instead of in a pass of their own.
        if (const int k = pipe.ending; k >= 0) {
            const int j = b + 1 + pipe.line[k];
            const HRColumn<T> col(v, j);
            T xj = V::lane(x[k / L], k % L);
            for (int i = G * L + 1; i <= n; ++i) xj = hrForwardCell(v, col, i, priors[k][i - 1], xj);
            v.X[j - 1] = xj;
        }
    });
}

// Backward columns o+1..E of the haplotype-major layout in a pipeline of
// columns, groups of rows from n-L..n-1 down to r+1 (r = (n-1) mod L); then
// rows r..1 and row 0 of each column. table: see chainTable.
template <class V>
void hrBackward(const HRCells<typename V::T>& v, int o, int E, typename V::T* table) {
    using T = typename V::T;
    using Reg = typename V::Reg;
    constexpr int L = V::L, S = pipelineSlots(L), NC = S / L;
    const int n = v.n, r = (n - 1) % L, G = (n - 1) / L, C = E - o;
    if (!pipelined(L, G, C)) return hrBackwardByColumn<V>(v, o, E);
    // Group h holds rows n-(h+1)L .. n-hL-1; chain step l runs up from its
    // last row.
    chainTable(G, L, table, [&](int h, int l) { return v.insertionToInsertion[n - 1 - h * L - l]; }, S);
    // Each slot's column c as the offset of column c - 1 in the matrices
    // (cell (p, c) at c * R + p), and its priors.
    T* const BM = v.BM;
    T* const BY = v.BY;
    const ptrdiff_t R = v.R;
    const T* const blocks = v.backwardBlocks;
    ptrdiff_t before[S];
    const T* priors[S];
    // Each slot's lines, moved on by L rows for every step before its
    // column started (see movedBy; the groups go up the column): at index
    // -L x step they hold its group, BM from column c - 1 (and BY, dY values
    // on) and the priors from the group's first row. Slot k's transition
    // block is group (window + k) of the doubled blocks.
    T* mp[S];
    const T* pp[S];
    const ptrdiff_t dY = ptrdiff_t(reinterpret_cast<uintptr_t>(BY) - reinterpret_cast<uintptr_t>(BM)) / ptrdiff_t(sizeof(T));
    constexpr ptrdiff_t kBlock = kBlockValues * L;
    Pipeline<S> pipe(C, G);
    Reg u[NC];  // lane k of chain c: BX(p+1, c) of slot cL + k's column
    // Lane k of chain c: the chain input of the last row of slot cL + k's
    // group, made by the step before (see hrForward: the step's chain
    // inputs come from a load of exactly what the step before stored, BM of
    // the group's rows, which give those of the rows one up).
    Reg last[NC];
    for (int c = 0; c < NC; ++c) u[c] = last[c] = V::zero();
    pipe.run([&](auto full) __attribute__((always_inline)) {
        constexpr bool Full = decltype(full)::value;
        if (const int k = pipe.starting; k >= 0) {
            const int c = o + 1 + pipe.line[k];
            before[k] = ptrdiff_t(c - 1) * R;
            priors[k] = columnPriors(v, v.hap[v.m - c], v.spare + size_t(k) * size_t(hrStride(n)));
            const ptrdiff_t s0 = ptrdiff_t(L) * pipe.step;
            mp[k] = movedBy(BM + before[k] + (n - L), s0);
            pp[k] = movedBy(priors[k] + (n - L), s0);
            u[k / L] = V::withLane(u[k / L], k % L, v.BX[before[k] + R + n]);
            last[k / L] = V::withLane(last[k / L], k % L,
                                      BM[before[k] + n] * v.gapToMatch[n - 1] * priors[k][n - 1]);
        }
        // Each slot's group: rows -s.. of its lines (its first row).
        const ptrdiff_t s = -ptrdiff_t(L) * pipe.step;
        const T* const blockAt = blocks + kBlock * pipe.window;
        Reg ts[S];  // chain inputs of rows g - 1..g + L - 2
        pipe.template forSlots<Full>(
            [&](int k) __attribute__((always_inline)) {
                ts[k] = V::mul(V::mul(V::load(movedBy(mp[k], s)),
                                      V::loadLine(blockAt + kBlock * k + kBlockGapToMatchAbove * L)),
                               V::load(movedBy(pp[k], s - 1)));
            },
            [&](int k) { ts[k] = V::zero(); });
        for (int c = 0; c < NC; ++c) V::transpose(ts + c * L);
        Reg us[S];  // by row offset in the group: BX of the row below
        // Chain step l's coefficients, one line of the table further each
        // step (one add, where offsets l x stride would be kept in spill
        // slots).
        const T* coef = table + pipe.window;
#pragma GCC unroll 8
        for (int l = 0; l < L; ++l) {
            for (int c = 0; c < NC; ++c) {
                us[c * L + L - 1 - l] = u[c];
                u[c] = V::add(V::mul(u[c], V::load(coef + c * L)), l == 0 ? last[c] : ts[c * L + L - l]);
            }
            coef = reloaded(coef + chainStride(G, S));
        }
        for (int c = 0; c < NC; ++c) {
            last[c] = ts[c * L];
            V::transpose(us + c * L);
        }
        const ptrdiff_t sy = s + dY, cur = s + R, ycur = sy + R;
        pipe.template forSlots<Full>([&](int k) __attribute__((always_inline)) {
            const T* block = blockAt + kBlock * k;
            const auto next = V::load(movedBy(mp[k], s + 1)), q = V::load(movedBy(pp[k], s));
            const auto t = V::mul(V::mul(next, V::loadLine(block + kBlockGapToMatch * L)), q);
            const auto left = V::load(movedBy(mp[k], sy));
            const auto gaps = V::add(V::mul(us[k], V::loadLine(block + kBlockMatchToInsertion * L)),
                                     V::mul(left, V::loadLine(block + kBlockMatchToDeletion * L)));
            V::store(movedBy(mp[k], cur),
                     V::add(V::mul(V::mul(next, V::loadLine(block + kBlockMatchToMatch * L)), q), gaps));
            V::store(movedBy(mp[k], ycur), V::add(t, V::mul(left, V::loadLine(block + kBlockDeletionToDeletion * L))));
        });
        // A column's single rows follow its last group at once (see
        // hrForward).
        if (const int k = pipe.ending; k >= 0)
            singleBackwardRows(v, HRColumn<T>(v, o + 1 + pipe.line[k], true), r, priors[k], V::lane(u[k / L], k % L));
    });
}

// Forward rows 1..n of the read-major layout in a pipeline of rows, groups
// of columns from b+1. Each row's chain runs with its own deletion values,
// held lane by lane. Cell (i, j) is at i * W + j.
template <class V, bool Few, int S = pipelineSlots(V::L), int K = S, int Lag = 1>
void rhForwardPipelined(const RHCells<typename V::T>& v, int b, int F) {
    using T = typename V::T;
    using Reg = typename V::Reg;
    constexpr int L = V::L, NC = S / L;
    const int n = v.n, G = forwardGroups(L, b, F, v.W);
    const bool singles = b + G * L < F;
    T* const M = v.M;
    T* const Y = v.Y;
    T* const X = v.X;
    const ptrdiff_t W = v.W;
    // Each slot's lines, moved back by L columns for every step before its
    // row started (see movedBy): at index L x step they hold its group's
    // first column j, less one: M(i-1, .) (and Y, dY values on), the row's
    // masks, and X(i-1, .), where the row leaves X(i, .) in its place.
    T* mp[S];
    const T* mq[S];
    T* xo[S];
    const T* rowMasks[S];  // as they are, for the row's single columns
    // The first row reads X(0, .) from M's row 0: copied to X over the
    // grouped columns, so that every row finds it at its own X, which the
    // first row then overwrites as any other.
    __builtin_memcpy(X + b, M + b, sizeof(T) * size_t(G) * size_t(L));
    const ptrdiff_t dY = ptrdiff_t(reinterpret_cast<uintptr_t>(Y) - reinterpret_cast<uintptr_t>(M)) / ptrdiff_t(sizeof(T));
    RowValues<V> values[S];
    Pipeline<S, false, K, Lag> pipe(n, G);
    // Lane k of chain c, for slot cL + k's row: Y(i, j-1), M(i, j-1) and
    // the row's deletion values.
    Reg y[NC], mLeft[NC], md[NC], dd[NC];
    for (int c = 0; c < NC; ++c) y[c] = mLeft[c] = md[c] = dd[c] = V::zero();
    pipe.run([&](auto full) __attribute__((always_inline)) {
        constexpr bool Full = decltype(full)::value;
        if (const int k = pipe.starting; k >= 0) {
            const RHForwardRow<T> row(v, 1 + pipe.line[k]);
            const ptrdiff_t s0 = ptrdiff_t(L) * pipe.step;
            mp[k] = movedBy(M + (row.Mp - M) + b, -s0);
            xo[k] = movedBy(X + b, -s0);
            prefetchLine(row.Mp + b);
            prefetchLine(row.Mc + b);
            prefetchLine(row.Yp + b);
            prefetchLine(row.Yc + b);
            rowMasks[k] = forwardRowMasks<V>(v, row.r, b, F, k);
            mq[k] = movedBy(rowMasks[k] + b, -s0);
            values[k] = RowValues<V>(row, row.t[kRHMatchToDeletion]);
            // The row's lane of each chain value, by blends with one mask.
            const Reg lane = V::laneMask(k % L);
            forChainOf<NC, L>(k, [&](auto chain) __attribute__((always_inline)) {
                constexpr int c = decltype(chain)::value;
                y[c] = V::select(lane, V::set1(row.Yc[b]), y[c]);
                mLeft[c] = V::select(lane, V::set1(row.Mc[b]), mLeft[c]);
                md[c] = V::select(lane, V::set1(row.t[kRHMatchToDeletion]), md[c]);
                dd[c] = V::select(lane, V::set1(row.t[kRHDeletionToDeletion]), dd[c]);
            });
        }
        // Each slot's group: columns s + 1.. of its lines.
        const ptrdiff_t s = ptrdiff_t(L) * pipe.step;
        const ptrdiff_t sy = s + dY, cur = s + W + 1, ycur = sy + W + 1;
        Reg ms[S];
        pipe.template forSlots<Full, Few>(
            [&](int k) __attribute__((always_inline)) {
                T* const m = mp[k];
                const RowValues<V>& r = values[k];
                const auto mPrev = V::load(movedBy(m, s)), xPrev = V::load(movedBy(xo[k], s));
                const auto prior = V::select(V::load(movedBy(mq[k], s)), r.pm, r.pmm);
                ms[k] = V::mul(prior, V::add(V::mul(mPrev, r.mm), V::mul(V::add(xPrev, V::load(movedBy(m, sy))), r.gm)));
                V::store(movedBy(m, cur), ms[k]);
                V::store(movedBy(xo[k], s), V::add(V::mul(mPrev, r.mi), V::mul(xPrev, r.ii)));
            },
            [&](int k) { ms[k] = V::zero(); });
        for (int c = 0; c < NC; ++c) V::transpose(ms + c * L);
        Reg ys[S];
#pragma GCC unroll 8
        for (int l = 0; l < L; ++l) {
            for (int c = 0; c < NC; ++c) {
                y[c] = V::add(V::mul(y[c], dd[c]), V::mul(mLeft[c], md[c]));
                ys[c * L + l] = y[c];
                mLeft[c] = ms[c * L + l];
            }
        }
        for (int c = 0; c < NC; ++c) V::transpose(ys + c * L);
        pipe.template forSlots<Full, Few>([&](int k) __attribute__((always_inline)) {
            V::store(movedBy(mp[k], ycur), ys[k]);
        });
        // A row's single columns follow its last group at once (see
        // hrForward); the row before has done its own. Mostly there are
        // none (see forwardGroups).
        if (const int k = pipe.ending; k >= 0 && singles) {
            const RHForwardRow<T> row(v, 1 + pipe.line[k]);
            T yi;
            forChainOf<NC, L>(k, [&](auto chain) __attribute__((always_inline)) {
                yi = V::lane(y[decltype(chain)::value], k % L);
            });
            const T priors[2] = {row.pmm, row.pm};
            for (int j = b + G * L + 1; j <= F; ++j)
                rhForwardCell(v, row, j, remainderPrior(rowMasks[k] + j - 1, priors), yi);
        }
    });
}

// Backward rows n-1..1 of the read-major layout in a pipeline of rows,
// groups of columns from o+1; then row 0. Cell (p, c) is at (n - p) * W + c.
template <class V, bool Few, int S = pipelineSlots(V::L), int K = S, int Lag = 1>
void rhBackwardPipelined(const RHCells<typename V::T>& v, int o, int E) {
    using T = typename V::T;
    using Reg = typename V::Reg;
    constexpr int L = V::L, NC = S / L;
    const int n = v.n, G = (E - o) / L;
    T* const BM = v.BM;
    T* const BY = v.BY;
    T* const BX = v.BX;
    const ptrdiff_t W = v.W;
    // Each slot's lines, moved back by L columns for every step before its
    // row started (see movedBy): at index L x step they hold its group's
    // first column c, less one: BM(p+1, .) (and BY, dY values on), and one
    // on the row's masks and BX(p+1, .), where the row leaves BX(p, .).
    T* bp[S];
    const T* mq[S];
    T* xo[S];
    const T* rowMasks[S];  // as they are, for the row's single columns
    // The last row reads BX(n, .) from BM's end-of-read row: copied to BX
    // over the grouped columns (as in rhForwardPipelined).
    __builtin_memcpy(BX + o + 1, BM + o + 1, sizeof(T) * size_t(G) * size_t(L));
    const ptrdiff_t dY = ptrdiff_t(reinterpret_cast<uintptr_t>(BY) - reinterpret_cast<uintptr_t>(BM)) / ptrdiff_t(sizeof(T));
    RowValues<V> values[S];
    Pipeline<S, false, K, Lag> pipe(n - 1, G);
    // Without Few, a slot with no row (before its first, after its last)
    // runs the full step's code all the same, on lines whose values nobody
    // keeps, so that every step is a full one. Its lane of the chain is
    // never read, and the step's other slots compute as before. Its BX goes
    // to its spare mask line, which it does not use while it has no row.
    // Before its first row (fewer than Lag x S steps, G >= Lag x S here),
    // it reads the end-of-read row and writes the first row's BM and BY a
    // group ahead of that row, which writes them again a step later. After
    // its last row (fewer than G steps) it reads BM(1, .), which the last
    // row has written by then, and writes BM(0, .) and BY(0, .): nobody
    // reads the first and rhBackwardRow0 writes the second afterwards. Either way it stays in
    // the grouped columns.
    constexpr bool idleRuns = !Few;
    // Slot k's lines with BM(p+1, .) at `from` in BM.
    const auto idle = [&](int k, ptrdiff_t from, ptrdiff_t s0) __attribute__((always_inline)) {
        bp[k] = movedBy(BM + from + o, -s0);
        mq[k] = bp[k];
        xo[k] = movedBy(v.masks + size_t(2 * kMaskBases + k) * size_t(rhMaskStride(v.W)) + o + 1, -s0);
    };
    if constexpr (idleRuns) {
        for (int k = 0; k < S; ++k) {
            // Finite values until the slot's first row.
            values[k].pm = values[k].pmm = values[k].mm = values[k].gm = values[k].mi = values[k].ii =
                values[k].md = V::zero();
            idle(k, 0, -ptrdiff_t(L));
        }
    }
    // Lane k of chain c, for slot cL + k's row: BY(p, c-1) and the row's
    // deletion continuation.
    Reg left[NC], dd[NC];
    for (int c = 0; c < NC; ++c) left[c] = dd[c] = V::zero();
    pipe.run([&](auto full) __attribute__((always_inline)) {
        constexpr bool Full = decltype(full)::value || idleRuns;
        if constexpr (idleRuns && !decltype(full)::value) {
            // The slot whose line would start now has no line left.
            if (const int k = pipe.phaseSlot(); k >= 0 && pipe.step >= G + pipe.phase && pipe.line[k] >= n - 1)
                idle(k, ptrdiff_t(n - 1) * W, ptrdiff_t(L) * pipe.step);
        }
        if (const int k = pipe.starting; k >= 0) {
            const RHBackwardRow<T> row(v, n - 1 - pipe.line[k]);
            const ptrdiff_t s0 = ptrdiff_t(L) * pipe.step;
            bp[k] = movedBy(BM + (row.BMn - BM) + o, -s0);
            xo[k] = movedBy(BX + o + 1, -s0);
            prefetchLine(row.BMn + o);
            prefetchLine(row.BMc + o);
            prefetchLine(row.BYc + o);
            rowMasks[k] = backwardRowMasks<V>(v, row.r, o, E, k);
            mq[k] = movedBy(rowMasks[k] + o + 1, -s0);
            values[k] = RowValues<V>(row, row.md);
            const Reg lane = V::laneMask(k % L);
            left[k / L] = V::select(lane, V::set1(row.BYc[o]), left[k / L]);
            dd[k / L] = V::select(lane, V::set1(row.dd), dd[k / L]);
        }
        // Each slot's group: columns s + 1.. of its lines.
        const ptrdiff_t s = ptrdiff_t(L) * pipe.step;
        // Of the chain a group needs only BY(p, c-1), for the last term of
        // BM's sum: the rest is done before the chain, BX stored at once
        // (the row before has read its BX(p + 1) a step ago, and no other
        // slot is on these columns) and BM's two other terms kept, rather
        // than its inputs kept across the chain.
        const ptrdiff_t cur = s + W + 1, ycur = cur + dY;
        // One chain's slots at a time, from their loads to their stores:
        // the chains are independent, and with two of them side by side
        // their values would not fit the registers.
        forChains<NC>([&](auto chain) __attribute__((always_inline)) {
            constexpr int c = decltype(chain)::value, k0 = c * L;
            Reg ts[L], inserted[L], matched[L];
            pipe.template forSlotRange<Full, Few, k0, L>(
                [&](int k) __attribute__((always_inline)) {
                    const RowValues<V>& r = values[k];
                    const auto next = V::load(movedBy(bp[k], s));
                    const auto q = V::select(V::load(movedBy(mq[k], s)), r.pm, r.pmm);
                    const auto t = V::mul(V::mul(next, r.gm), q);
                    ts[k - k0] = t;
                    const auto x = V::load(movedBy(xo[k], s));
                    inserted[k - k0] = V::mul(x, r.mi);
                    matched[k - k0] = V::mul(V::mul(next, r.mm), q);
                    V::store(movedBy(xo[k], s), V::add(t, V::mul(x, r.ii)));
                },
                [&](int k) { ts[k - k0] = inserted[k - k0] = matched[k - k0] = V::zero(); });
            V::transpose(ts);
            Reg ls[L], ys[L];
#pragma GCC unroll 8
            for (int l = 0; l < L; ++l) {
                ls[l] = left[c];
                left[c] = V::add(V::mul(left[c], dd[c]), ts[l]);
                ys[l] = left[c];
            }
            V::transpose(ls);
            V::transpose(ys);
            pipe.template forSlotRange<Full, Few, k0, L>([&](int k) __attribute__((always_inline)) {
                V::store(movedBy(bp[k], cur),
                         V::add(matched[k - k0], V::add(inserted[k - k0], V::mul(ls[k - k0], values[k].md))));
                V::store(movedBy(bp[k], ycur), ys[k - k0]);
            });
        });
        if (const int k = pipe.ending; k >= 0) {
            const RHBackwardRow<T> row(v, n - 1 - pipe.line[k]);
            rhBackwardTail<V>(v, row, rowMasks[k], o + G * L + 1, E, V::lane(left[k / L], k % L));
        }
    });
    rhBackwardRow0<V>(v, o, E);
}

// The read-major pipelines. Calls of fewer groups than slots, where every
// step is part empty, get code of their own with the slots unrolled (and
// their steps with each of the K slots on a line run as full steps of K
// slots, with no test per slot); the full steps of the other calls keep
// theirs. With two chains (four float
// lanes) such calls run one chain of L slots instead: fewer than 2L groups
// would leave lanes of the second chain idle in every step, and a step of
// one chain costs less than one of two. Each cell is computed as before, by
// the same operations; only which step takes which line changes. Not for
// AVX's double lanes: the extra code made GCC compile the AVX float
// pipelines worse (2% more instructions executed).
template <class V>
constexpr int fewGroupSlots() {
    return std::is_same_v<typename V::T, float> ? V::L : pipelineSlots(V::L);
}
// f(std::integral_constant<int, K>) for K = min(groups, S), groups >= 2:
// the slots that take lines, fixed for the few-group pipelines of one
// chain. With two chains there is one K, S.
template <class V, int K = 2, class F>
__attribute__((always_inline)) inline void withFewSlots(int groups, F f) {
    constexpr int S = fewGroupSlots<V>();
    if constexpr (S != V::L) {
        f(std::integral_constant<int, S>{});
    } else if constexpr (K < S) {
        if (groups > K) return withFewSlots<V, K + 1>(groups, f);
        f(std::integral_constant<int, K>{});
    } else {
        f(std::integral_constant<int, K>{});
    }
}
// The lag of the read-major pipelines of S slots over G >= S groups: two
// for float lanes where the groups allow it (a step of theirs waits on the
// chain of the step before); the double lanes keep one.
template <class V>
constexpr int fullPipelineLag(int G) {
    constexpr int S = pipelineSlots(V::L);
    return std::is_same_v<typename V::T, float> && G >= 2 * S ? 2 : 1;
}
template <class V>
void rhForward(const RHCells<typename V::T>& v, int b, int F) {
    constexpr int L = V::L, S = pipelineSlots(L);
    const int G = forwardGroups(L, b, F, v.W);
    forwardMasks<V>(v, b, F);
    if (!pipelined(L, G, v.n)) return rhForwardByRow<V>(v, b, F);
    if (G < S)
        return withFewSlots<V>(G, [&](auto K) {
            rhForwardPipelined<V, true, fewGroupSlots<V>(), decltype(K)::value>(v, b, F);
        });
    if (fullPipelineLag<V>(G) == 2) return rhForwardPipelined<V, false, S, S, 2>(v, b, F);
    rhForwardPipelined<V, false>(v, b, F);
}
template <class V>
void rhBackward(const RHCells<typename V::T>& v, int o, int E) {
    constexpr int L = V::L, S = pipelineSlots(L);
    const int G = (E - o) / L;
    backwardMasks<V>(v, o, E);
    if (!pipelined(L, G, v.n - 1)) {
        rhBackwardByRow<V>(v, o, E);
        return rhBackwardRow0<V>(v, o, E);
    }
    // Fewer rows than slots take the Few code too: there a slot can be idle
    // longer than G steps, which idle slots' lines could not follow.
    if (G < S || v.n - 1 < S)
        return withFewSlots<V>(G, [&](auto K) {
            rhBackwardPipelined<V, true, fewGroupSlots<V>(), decltype(K)::value>(v, o, E);
        });
    if (fullPipelineLag<V>(G) == 2) return rhBackwardPipelined<V, false, S, S, 2>(v, o, E);
    rhBackwardPipelined<V, false>(v, o, E);
}

}  // namespace
