// The BAQ forward-backward over the band, W cells of a row at a time. Each
// cell is computed with the same products and sums, in the same order, as
// one cell at a time would be: only independent cells share a vector, and
// the row sums keep their two interleaved accumulators (even and odd cells
// from the band's first), so every lane width gives the same bits. Included
// by the baseline unit (2 lanes) and by a unit built for AVX (4 lanes); the
// kernel lives in an unnamed namespace so the two builds never mix.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "algo/readproc/qualcalcounts.h"

namespace {

typedef double BaqV2 __attribute__((vector_size(16)));
typedef int64_t BaqI2 __attribute__((vector_size(16)));
typedef double BaqV4 __attribute__((vector_size(32)));
typedef int64_t BaqI4 __attribute__((vector_size(32)));

template <int W>
struct BaqLanes {
    using V = std::conditional_t<W == 2, BaqV2, BaqV4>;
    using I = std::conditional_t<W == 2, BaqI2, BaqI4>;
    static V load(const double* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
    static V splat(double x) {
        V v;
        for (int k = 0; k < W; ++k) v[k] = x;
        return v;
    }
};

inline int baqMin(int a, int b) { return a < b ? a : b; }
inline int baqMax(int a, int b) { return a > b ? a : b; }

// The BAQ quality of a base from its best cell's share of the row. Below
// zCap, -4.343 ln z + 0.499 is above 101 with a wide margin: such a base
// takes the cap without a logarithm.
inline uint8_t baqQuality(const BaqModel& model, int bestState, double best, double total, double zCap) {
    int q = 0;
    if (bestState >= 0 && total > 0) {
        const double z = 1.0 - best / total;
        if (z < zCap) {
            q = 99;
        } else {
            const double v = z > 0 ? -4.343 * std::log(z) + 0.499 : 1e9;
            q = v > 1000 ? 1000 : int(v);
            if (q > 100) q = 99;
        }
        if (q < model.minQuality) q = model.minQuality;
    }
    return uint8_t(q);
}

// The glocal HMM's transition probabilities for a query of l bases (entry
// and exit sM = sI = 1 / (2l + 2)), each splatted across the lanes: match to
// match, insertion, deletion; insertion to match, insertion; deletion to
// match; and the insertion emission 1/4.
template <int W>
struct BaqTransitions {
    using V = typename BaqLanes<W>::V;
    double sM;
    V mm, mi, md, im, ii, dm, quarter;
};

template <int W>
BaqTransitions<W> baqTransitions(const BaqModel& model, int l) {
    using L = BaqLanes<W>;
    const double d = model.gapOpen, e = model.gapExtension;
    const double sM = 1.0 / (2 * l + 2), sI = sM;
    const double mi = d * (1 - sM);
    return {sM,
            L::splat((1 - 2 * d) * (1 - sM)),
            L::splat(mi),
            L::splat(mi),
            L::splat((1 - e) * (1 - sI)),
            L::splat(e * (1 - sI)),
            L::splat(1 - e),
            L::splat(0.25)};
}

template <int W>
bool baqKernel(const BaqModel& model, const char* reference, int m, const char* query, const uint8_t* quals, int l,
               int* state, uint8_t* baq, BaqScratch& s) {
    using L = BaqLanes<W>;
    using V = typename L::V;
    if (l <= 0) return true;
    const double d = model.gapOpen, e = model.gapExtension;
    const int diff = m > l ? m - l : l - m;
    const int bw = diff > model.bandWidth ? diff : baqMin(model.bandWidth, baqMax(m, l));
    // Cell (i, k) of row i (query base i, 1-based) lies in column
    // j = k - i + bw + 1; cells outside the band and outside 1 <= k <= m are
    // zero. A row computes whole vectors from its first cell, so it is
    // padded past the band's last column, and only the columns around the
    // band a neighbour reads (lo - 1, hi + 1 ... hi + W) are kept zero.
    if (uint64_t(l + 2) * uint64_t(2 * bw + 3) > kMaxBaqCells) return false;
    const int width = 2 * bw + 3;
    const int stride = width + 2 * W + 2;
    const size_t cells = size_t(l + 2) * size_t(stride);
    for (std::vector<double>* v : {&s.fm, &s.fi, &s.fd})
        if (v->size() < cells) v->resize(cells);
    for (std::vector<double>* v : {&s.bm, &s.bi, &s.bd, &s.next})
        if (v->size() < 2 * size_t(stride)) v->resize(2 * size_t(stride));
    if (s.post.size() < 4 * size_t(stride)) s.post.resize(4 * size_t(stride));
    if (s.scale.size() < size_t(l + 2)) s.scale.resize(size_t(l + 2));

    // Reference codes as lanes (4 past the end: the backward step reads one
    // code past the band, and whole vectors read up to W - 1 more).
    const int codeCount = m + W + 2;
    if (s.codes.size() < size_t(codeCount)) s.codes.resize(size_t(codeCount));
    double* codes = s.codes.data();
    for (int k = 0; k < m; ++k) {
        const unsigned char c = static_cast<unsigned char>(reference[k]);
        codes[k] = c == '*' ? 4 : qualcal::kBaseCode[c];
    }
    for (int k = m; k < codeCount; ++k) codes[k] = 4;
    if (s.query.size() < size_t(l)) s.query.resize(size_t(l));
    int8_t* qry = s.query.data();
    for (int i = 0; i < l; ++i) {
        const unsigned char c = static_cast<unsigned char>(query[i]);
        qry[i] = c == '*' ? 4 : qualcal::kBaseCode[c];
    }

    auto row = [&](std::vector<double>& v, int i) { return v.data() + size_t(i) * size_t(stride); };
    auto ring = [&](std::vector<double>& v, int i) { return v.data() + size_t(i & 1) * size_t(stride); };
    auto jLow = [&](int i) { return baqMax(1, bw + 2 - i); };
    auto jHigh = [&](int i) { return baqMin(2 * bw + 1, m - i + bw + 1); };
    auto zeroEdges = [&](double* r, int lo, int hi) {
        if (lo - 1 >= 0) r[lo - 1] = 0;
        for (int k = 1; k <= W; ++k) r[hi + k] = 0;
    };
    // Emission of the match cells of a row: query base i against the
    // reference code of each column from lo, whole vectors (the reference
    // index of column j is j + shift).
    double* emit = s.next.data() + stride;
    auto emissions = [&](int i, int lo, int hi, int shift) {
        const int code = qry[i - 1];
        const int q = baqMin(quals[i - 1], qualcal::kQualityCount - 1);
        const V one = L::splat(1.0);
        if (code == 4) {
            for (int j = lo; j <= hi; j += W) L::store(emit + j, one);
            return;
        }
        const V match = L::splat(model.match[q]), mismatch = L::splat(model.mismatch[q]);
        const V want = L::splat(code), none = L::splat(4);
        for (int j = lo; j <= hi; j += W) {
            const V c = L::load(codes + j + shift);
            V v = c == want ? match : mismatch;
            v = c == none ? one : v;
            L::store(emit + j, v);
        }
    };
    // The deletion chain of a row, x[j] = a[j] + f x[j -/+ 1]: after its
    // first four cells, x[j] = a[j] + f a[j-1] + f^2 a[j-2] + f^3 a[j-3] +
    // f^4 x[j-4], cells four apart in flight at once (W <= 4).
    const double f = e, f2 = f * f, f3 = f2 * f, f4 = f2 * f2;
    const V vf = L::splat(f), vf2 = L::splat(f2), vf3 = L::splat(f3), vf4 = L::splat(f4);
    auto chainUp = [&](double* __restrict x, const double* __restrict a, int lo, int hi) {
        int j = lo;
        double previous = x[lo - 1];
        for (int n = 0; n < 4 && j <= hi; ++n, ++j) {
            previous = a[j] + f * previous;
            x[j] = previous;
        }
        for (; j + W - 1 <= hi; j += W)
            L::store(x + j, (L::load(a + j) + vf * L::load(a + j - 1) + vf2 * L::load(a + j - 2) +
                             vf3 * L::load(a + j - 3)) +
                                vf4 * L::load(x + j - 4));
        for (; j <= hi; ++j) x[j] = (a[j] + f * a[j - 1] + f2 * a[j - 2] + f3 * a[j - 3]) + f4 * x[j - 4];
    };
    auto chainDown = [&](double* __restrict x, const double* __restrict a, int lo, int hi) {
        int j = hi;
        double previous = x[hi + 1];
        for (int n = 0; n < 4 && j >= lo; ++n, --j) {
            previous = a[j] + f * previous;
            x[j] = previous;
        }
        // Block [j - W + 1, j]: each cell reads the one four above it.
        for (; j - W + 1 >= lo; j -= W) {
            const int b = j - W + 1;
            L::store(x + b, (L::load(a + b) + vf * L::load(a + b + 1) + vf2 * L::load(a + b + 2) +
                             vf3 * L::load(a + b + 3)) +
                                vf4 * L::load(x + b + 4));
        }
        for (; j >= lo; --j) x[j] = (a[j] + f * a[j + 1] + f2 * a[j + 2] + f3 * a[j + 3]) + f4 * x[j + 4];
    };
    // Sum of a row's cells, even and odd cells from lo in two accumulators
    // (the cells past hi are zero and add nothing).
    auto rowSum = [&](const double* cm, const double* ci, const double* cd, int lo, int hi) {
        double acc[2] = {0, 0};
        if constexpr (W == 2) {
            V sum = L::splat(0.0);
            for (int j = lo; j <= hi; j += 2) sum += (L::load(cm + j) + L::load(ci + j)) + L::load(cd + j);
            acc[0] = sum[0];
            acc[1] = sum[1];
        } else {
            BaqV2 sum = {0, 0};
            for (int j = lo; j <= hi; j += W) {
                const V v = (L::load(cm + j) + L::load(ci + j)) + L::load(cd + j);
                for (int h = 0; h < W; h += 2) sum += BaqV2{v[h], v[h + 1]};
            }
            acc[0] = sum[0];
            acc[1] = sum[1];
        }
        return acc[0] + acc[1];
    };
    auto scaleRow = [&](double* x, double* y, double* z, int lo, int hi, double by) {
        if (!(by > 0)) return;
        const V inv = L::splat(1.0 / by);
        for (int j = lo; j <= hi; j += W) {
            L::store(x + j, L::load(x + j) * inv);
            L::store(y + j, L::load(y + j) * inv);
            L::store(z + j, L::load(z + j) * inv);
        }
        for (int k = 1; k <= W; ++k) x[hi + k] = y[hi + k] = z[hi + k] = 0;
    };

    const auto [sM, vmm, vmi, vmd, vim, vii, vdm, quarter] = baqTransitions<W>(model, l);

    // Forward, each row divided by its sum. The first row has no deletion:
    // a path starts by placing the first query base.
    for (int i = 1; i <= l; ++i) {
        double* __restrict cm = row(s.fm, i);
        double* __restrict ci = row(s.fi, i);
        double* __restrict cd = row(s.fd, i);
        double* __restrict a = s.next.data();
        const int lo = jLow(i), hi = jHigh(i);
        zeroEdges(cm, lo, hi);
        zeroEdges(ci, lo, hi);
        zeroEdges(cd, lo, hi);
        if (lo > hi) {
            s.scale[size_t(i)] = 0;
            continue;
        }
        emissions(i, lo, hi, i - bw - 2);
        if (i == 1) {
            for (int j = lo; j <= hi; ++j) {
                cm[j] = emit[j] * (1 - d) / m;
                ci[j] = d / m * 0.25;
                cd[j] = 0;
            }
        } else {
            const double* __restrict pm = row(s.fm, i - 1);
            const double* __restrict pi = row(s.fi, i - 1);
            const double* __restrict pd = row(s.fd, i - 1);
            for (int j = lo; j <= hi; j += W) {
                L::store(cm + j,
                         L::load(emit + j) * (L::load(pm + j) * vmm + L::load(pi + j) * vim + L::load(pd + j) * vdm));
                L::store(ci + j, quarter * (L::load(pm + j + 1) * vmi + L::load(pi + j + 1) * vii));
            }
            for (int k = 1; k <= W; ++k) cm[hi + k] = ci[hi + k] = 0;
            for (int j = lo; j <= hi; j += W) L::store(a + j, L::load(cm + j - 1) * vmd);
            chainUp(cd, a, lo, hi);
        }
        const double sum = rowSum(cm, ci, cd, lo, hi);
        s.scale[size_t(i)] = sum;
        scaleRow(cm, ci, cd, lo, hi, sum);
    }
    double end = 0;
    for (int j = jLow(l); j <= jHigh(l); ++j) end += (row(s.fm, l)[j] + row(s.fi, l)[j]) * sM;

    // Posterior of query base i from its forward and backward rows: the best
    // match or insertion cell (the first found on ties), its share of the
    // row giving the quality. Below zCap, -4.343 ln z + 0.499 is above 101
    // with a wide margin: such a base takes the cap without a logarithm.
    // Each row's sums run cell by cell in column order; two rows are taken
    // together so that their four sums are in flight at once.
    const double zCap = std::exp(-(101.0 - 0.499) / 4.343) * (1 - 1e-6);
    struct Sums {
        double bestM = -1, bestI = -1, totalM = 0, totalI = 0;
        void add(double m, double x) {
            bestM = m > bestM ? m : bestM;
            bestI = x > bestI ? x : bestI;
            totalM += m;
            totalI += x;
        }
    };
    // Products of row i into pm and pi (whole vectors from lo).
    auto products = [&](int i, const double* __restrict bm, const double* __restrict bi, double* __restrict pm,
                        double* __restrict pi) {
        const double* __restrict fm = row(s.fm, i);
        const double* __restrict fi = row(s.fi, i);
        for (int j = jLow(i), hi = jHigh(i); j <= hi; j += W) {
            L::store(pm + j, L::load(fm + j) * L::load(bm + j));
            L::store(pi + j, L::load(fi + j) * L::load(bi + j));
        }
    };
    auto finish = [&](int i, const double* pm, const double* pi, const Sums& sums) {
        const int lo = jLow(i), hi = jHigh(i);
        const double best = sums.bestM > sums.bestI ? sums.bestM : sums.bestI;
        int bestJ = lo, bestKind = 0;
        for (int j = lo; j <= hi; ++j) {
            if (pm[j] == best) break;
            if (pi[j] == best) {
                bestKind = 1;
                break;
            }
            ++bestJ;
        }
        const double total = sums.totalM + sums.totalI;
        const int bestState = lo <= hi ? (i - bw - 2 + bestJ) << 2 | bestKind : -1;
        state[i - 1] = bestState;
        baq[i - 1] = baqQuality(model, bestState, best, total, zCap);
    };
    double* __restrict postA = s.post.data();
    double* __restrict postB = postA + 2 * stride;
    auto posterior = [&](int i, const double* bm, const double* bi) {
        double* pm = postA;
        double* pi = pm + stride;
        products(i, bm, bi, pm, pi);
        Sums sums;
        for (int j = jLow(i), hi = jHigh(i); j <= hi; ++j) sums.add(pm[j], pi[j]);
        finish(i, pm, pi, sums);
    };
    // Rows i and k together; each row still sums its own cells in order.
    auto posteriorPair = [&](int i, const double* bmI, const double* biI, int k, const double* bmK,
                             const double* biK) {
        double* __restrict pmI = postA;
        double* __restrict piI = pmI + stride;
        double* __restrict pmK = postB;
        double* __restrict piK = pmK + stride;
        products(i, bmI, biI, pmI, piI);
        products(k, bmK, biK, pmK, piK);
        const int loI = jLow(i), hiI = jHigh(i), loK = jLow(k), hiK = jHigh(k);
        const int from = baqMax(loI, loK), to = baqMin(hiI, hiK);
        Sums a, b;
        int j = loI;
        for (; j < from && j <= hiI; ++j) a.add(pmI[j], piI[j]);
        for (int t = loK; t < from && t <= hiK; ++t) b.add(pmK[t], piK[t]);
        for (; j <= to; ++j) {
            a.add(pmI[j], piI[j]);
            b.add(pmK[j], piK[j]);
        }
        for (; j <= hiI; ++j) a.add(pmI[j], piI[j]);
        for (int t = baqMax(from, to + 1); t <= hiK; ++t) b.add(pmK[t], piK[t]);
        finish(i, pmI, piI, a);
        finish(k, pmK, piK, b);
    };

    // Backward, each row divided by the forward sum of the row below.
    {
        double* cm = ring(s.bm, l);
        double* ci = ring(s.bi, l);
        double* cd = ring(s.bd, l);
        std::memset(cm, 0, sizeof(double) * size_t(stride));
        std::memset(ci, 0, sizeof(double) * size_t(stride));
        std::memset(cd, 0, sizeof(double) * size_t(stride));
        for (int j = jLow(l); j <= jHigh(l); ++j) cm[j] = ci[j] = end > 0 ? sM / end : 0;
    }
    // The row whose posterior waits for the next one (rows i + 1 and i are
    // both held until row i - 1 is computed).
    int pending = l;
    auto rowDone = [&](int i) {
        if (pending) {
            posteriorPair(pending, ring(s.bm, pending), ring(s.bi, pending), i, ring(s.bm, i), ring(s.bi, i));
            pending = 0;
        } else {
            pending = i;
        }
    };
    for (int i = l - 1; i >= 1; --i) {
        double* __restrict cm = ring(s.bm, i);
        double* __restrict ci = ring(s.bi, i);
        double* __restrict cd = ring(s.bd, i);
        const double* __restrict nm = ring(s.bm, i + 1);
        const double* __restrict ni = ring(s.bi, i + 1);
        double* __restrict next = s.next.data();
        double* __restrict a = s.post.data() + stride;
        const int lo = jLow(i), hi = jHigh(i);
        zeroEdges(cm, lo, hi);
        zeroEdges(ci, lo, hi);
        zeroEdges(cd, lo, hi);
        if (lo > hi) {
            rowDone(i);
            continue;
        }
        // The match cell (i + 1, k + 1) shares column j; past the reference
        // end it is empty.
        emissions(i + 1, lo, hi, i - bw - 1);
        for (int j = lo; j <= hi; j += W) {
            const V n = L::load(emit + j) * L::load(nm + j);
            L::store(next + j, n);
            L::store(a + j, vdm * n);
        }
        // No path enters a deletion before the first query base is placed.
        if (i > 1)
            chainDown(cd, a, lo, hi);
        else
            for (int j = lo; j <= hi; ++j) cd[j] = 0;
        for (int j = lo; j <= hi; j += W) {
            const V n = L::load(next + j);
            const V stay = quarter * L::load(ni + j - 1);
            L::store(cm + j, vmm * n + vmi * stay + vmd * L::load(cd + j + 1));
            L::store(ci + j, vim * n + vii * stay);
        }
        for (int k = 1; k <= W; ++k) cm[hi + k] = ci[hi + k] = 0;
        scaleRow(cm, ci, cd, lo, hi, s.scale[size_t(i + 1)]);
        rowDone(i);
    }
    if (pending) posterior(pending, ring(s.bm, pending), ring(s.bi, pending));
    return true;
}


// The same alignment for up to W reads at once, one read per vector lane.
// The reads share the query length l and the reference length m, so their
// bands, rows and loops are the same; each lane does exactly the per-cell
// products and sums of baqKernel (same order, chains four apart after a
// row's first four cells, even and odd row sums), so the bits agree with
// it. Lanes past count repeat the first read; their results are dropped.
// Cell (i, j) of lane r is at (i * width + j) * W + r.
template <int W>
bool baqKernelReads(const BaqModel& model, int m, int l, const BaqRead* reads, int count, BaqScratch& s) {
    using L = BaqLanes<W>;
    using V = typename L::V;
    using I = typename L::I;
    if (l <= 0 || count <= 0) return true;
    const double d = model.gapOpen, e = model.gapExtension;
    const int diff = m > l ? m - l : l - m;
    const int bw = diff > model.bandWidth ? diff : baqMin(model.bandWidth, baqMax(m, l));
    if (uint64_t(l + 2) * uint64_t(2 * bw + 3) > kMaxBaqCells) return false;
    // Columns 0 ... 2 bw + 2: the band's cells and the zero edge on each side.
    const int width = 2 * bw + 3;
    const size_t rowSize = size_t(width) * W;
    const size_t cells = size_t(l + 2) * rowSize;
    for (std::vector<double>* v : {&s.fm, &s.fi, &s.fd})
        if (v->size() < cells) v->resize(cells);
    for (std::vector<double>* v : {&s.bm, &s.bi, &s.bd, &s.post})
        if (v->size() < 2 * rowSize) v->resize(2 * rowSize);
    if (s.next.size() < 3 * rowSize) s.next.resize(3 * rowSize);
    if (s.scale.size() < size_t(l + 2) * W) s.scale.resize(size_t(l + 2) * W);

    auto lane = [&](int r) -> const BaqRead& { return reads[r < count ? r : 0]; };
    // Reference codes by lane; the backward step reads one past the end.
    const size_t codeCount = size_t(m + 2) * W;
    if (s.codes.size() < codeCount) s.codes.resize(codeCount);
    double* codes = s.codes.data();
    for (int r = 0; r < W; ++r) {
        const char* reference = lane(r).reference;
        for (int k = 0; k < m; ++k) {
            const unsigned char c = static_cast<unsigned char>(reference[k]);
            codes[size_t(k) * W + r] = c == '*' ? 4 : qualcal::kBaseCode[c];
        }
        codes[size_t(m) * W + r] = codes[size_t(m + 1) * W + r] = 4;
    }

    auto row = [&](std::vector<double>& v, int i) { return v.data() + size_t(i) * rowSize; };
    auto ring = [&](std::vector<double>& v, int i) { return v.data() + size_t(i & 1) * rowSize; };
    auto jLow = [&](int i) { return baqMax(1, bw + 2 - i); };
    auto jHigh = [&](int i) { return baqMin(2 * bw + 1, m - i + bw + 1); };
    const V zero = L::splat(0.0), one = L::splat(1.0);
    auto at = [](double* r, int j) { return r + size_t(j) * W; };
    auto get = [](const double* r, int j) { return L::load(r + size_t(j) * W); };
    auto put = [](double* r, int j, V v) { L::store(r + size_t(j) * W, v); };
    // The zero edges around the band a neighbouring row reads; a row
    // without cells is zero throughout.
    auto zeroEdges = [&](double* r, int lo, int hi) {
        if (lo > hi) {
            std::memset(r, 0, sizeof(double) * rowSize);
            return;
        }
        if (lo - 1 >= 0) put(r, lo - 1, zero);
        if (hi + 1 < width) put(r, hi + 1, zero);
    };
    // Emissions of query base i of every lane against the reference codes
    // of columns [lo, hi] (reference index j + shift).
    // Scratch rows: the emissions, the terms of a deletion chain, and the
    // backward step's match products.
    double* emit = s.next.data();
    double* __restrict a = emit + rowSize;
    double* __restrict next = a + rowSize;
    auto emissions = [&](int i, int lo, int hi, int shift) {
        V want, match, mismatch;
        const V none = L::splat(4);
        for (int r = 0; r < W; ++r) {
            const BaqRead& read = lane(r);
            const unsigned char c = static_cast<unsigned char>(read.query[i - 1]);
            want[r] = c == '*' ? 4 : qualcal::kBaseCode[c];
            const int q = baqMin(read.quals[i - 1], qualcal::kQualityCount - 1);
            match[r] = model.match[q];
            mismatch[r] = model.mismatch[q];
        }
        const I unknown = want == none;
        for (int j = lo; j <= hi; ++j) {
            const V c = L::load(codes + size_t(j + shift) * W);
            V v = c == want ? match : mismatch;
            v = c == none ? one : v;
            v = unknown ? one : v;
            put(emit, j, v);
        }
    };
    const double f = e, f2 = f * f, f3 = f2 * f, f4 = f2 * f2;
    const V vf = L::splat(f), vf2 = L::splat(f2), vf3 = L::splat(f3), vf4 = L::splat(f4);
    // The deletion chains, as baqKernel's: the first four cells one after
    // another, then each from the cell four before it.
    auto chainUp = [&](double* __restrict x, const double* __restrict a, int lo, int hi) {
        int j = lo;
        V previous = get(x, lo - 1);
        for (int n = 0; n < 4 && j <= hi; ++n, ++j) {
            previous = get(a, j) + vf * previous;
            put(x, j, previous);
        }
        for (; j <= hi; ++j)
            put(x, j,
                (get(a, j) + vf * get(a, j - 1) + vf2 * get(a, j - 2) + vf3 * get(a, j - 3)) + vf4 * get(x, j - 4));
    };
    auto chainDown = [&](double* __restrict x, const double* __restrict a, int lo, int hi) {
        int j = hi;
        V previous = get(x, hi + 1);
        for (int n = 0; n < 4 && j >= lo; ++n, --j) {
            previous = get(a, j) + vf * previous;
            put(x, j, previous);
        }
        for (; j >= lo; --j)
            put(x, j,
                (get(a, j) + vf * get(a, j + 1) + vf2 * get(a, j + 2) + vf3 * get(a, j + 3)) + vf4 * get(x, j + 4));
    };
    auto rowSum = [&](const double* cm, const double* ci, const double* cd, int lo, int hi) {
        V even = zero, odd = zero;
        int j = lo;
        for (; j + 1 <= hi; j += 2) {
            even += (get(cm, j) + get(ci, j)) + get(cd, j);
            odd += (get(cm, j + 1) + get(ci, j + 1)) + get(cd, j + 1);
        }
        if (j <= hi) even += (get(cm, j) + get(ci, j)) + get(cd, j);
        return even + odd;
    };
    auto scaleRow = [&](double* x, double* y, double* z, int lo, int hi, V by) {
        const I positive = by > zero;
        const V inv = one / by;
        for (int j = lo; j <= hi; ++j) {
            put(x, j, positive ? get(x, j) * inv : get(x, j));
            put(y, j, positive ? get(y, j) * inv : get(y, j));
            put(z, j, positive ? get(z, j) * inv : get(z, j));
        }
    };

    const auto [sM, vmm, vmi, vmd, vim, vii, vdm, quarter] = baqTransitions<W>(model, l);

    // Forward.
    for (int i = 1; i <= l; ++i) {
        double* __restrict cm = row(s.fm, i);
        double* __restrict ci = row(s.fi, i);
        double* __restrict cd = row(s.fd, i);
        const int lo = jLow(i), hi = jHigh(i);
        zeroEdges(cm, lo, hi);
        zeroEdges(ci, lo, hi);
        zeroEdges(cd, lo, hi);
        double* scale = s.scale.data() + size_t(i) * W;
        if (lo > hi) {
            L::store(scale, zero);
            continue;
        }
        emissions(i, lo, hi, i - bw - 2);
        if (i == 1) {
            const V first = L::splat(1 - d), length = L::splat(double(m)), insert = L::splat(d / m * 0.25);
            for (int j = lo; j <= hi; ++j) {
                put(cm, j, get(emit, j) * first / length);
                put(ci, j, insert);
                put(cd, j, zero);
            }
        } else {
            const double* __restrict pm = row(s.fm, i - 1);
            const double* __restrict pi = row(s.fi, i - 1);
            const double* __restrict pd = row(s.fd, i - 1);
            for (int j = lo; j <= hi; ++j) {
                put(cm, j, get(emit, j) * (get(pm, j) * vmm + get(pi, j) * vim + get(pd, j) * vdm));
                put(ci, j, quarter * (get(pm, j + 1) * vmi + get(pi, j + 1) * vii));
            }
            for (int j = lo; j <= hi; ++j) put(a, j, get(cm, j - 1) * vmd);
            chainUp(cd, a, lo, hi);
        }
        const V sum = rowSum(cm, ci, cd, lo, hi);
        L::store(scale, sum);
        scaleRow(cm, ci, cd, lo, hi, sum);
    }
    V end = zero;
    {
        const V vsM = L::splat(sM);
        for (int j = jLow(l); j <= jHigh(l); ++j) end += (get(row(s.fm, l), j) + get(row(s.fi, l), j)) * vsM;
    }

    // Posterior of row i, lane by lane as baqKernel's.
    const double zCap = std::exp(-(101.0 - 0.499) / 4.343) * (1 - 1e-6);
    auto posterior = [&](int i, const double* __restrict bm, const double* __restrict bi) {
        const double* __restrict fm = row(s.fm, i);
        const double* __restrict fi = row(s.fi, i);
        double* __restrict pm = ring(s.post, 0);
        double* __restrict pi = ring(s.post, 1);
        const int lo = jLow(i), hi = jHigh(i);
        V bestM = L::splat(-1.0), bestI = bestM, totalM = zero, totalI = zero;
        for (int j = lo; j <= hi; ++j) {
            const V vm = get(fm, j) * get(bm, j), vi = get(fi, j) * get(bi, j);
            put(pm, j, vm);
            put(pi, j, vi);
            bestM = vm > bestM ? vm : bestM;
            bestI = vi > bestI ? vi : bestI;
            totalM += vm;
            totalI += vi;
        }
        for (int r = 0; r < count; ++r) {
            const double best = bestM[r] > bestI[r] ? bestM[r] : bestI[r];
            int bestJ = lo, bestKind = 0;
            for (int j = lo; j <= hi; ++j) {
                if (at(pm, j)[r] == best) break;
                if (at(pi, j)[r] == best) {
                    bestKind = 1;
                    break;
                }
                ++bestJ;
            }
            const double total = totalM[r] + totalI[r];
            const int bestState = lo <= hi ? (i - bw - 2 + bestJ) << 2 | bestKind : -1;
            reads[r].state[i - 1] = bestState;
            reads[r].baq[i - 1] = baqQuality(model, bestState, best, total, zCap);
        }
    };

    // Backward.
    {
        double* cm = ring(s.bm, l);
        double* ci = ring(s.bi, l);
        double* cd = ring(s.bd, l);
        std::memset(cm, 0, sizeof(double) * rowSize);
        std::memset(ci, 0, sizeof(double) * rowSize);
        std::memset(cd, 0, sizeof(double) * rowSize);
        const I positive = end > zero;
        const V start = positive ? L::splat(sM) / end : zero;
        for (int j = jLow(l); j <= jHigh(l); ++j) {
            put(cm, j, start);
            put(ci, j, start);
        }
        posterior(l, cm, ci);
    }
    for (int i = l - 1; i >= 1; --i) {
        double* __restrict cm = ring(s.bm, i);
        double* __restrict ci = ring(s.bi, i);
        double* __restrict cd = ring(s.bd, i);
        const double* __restrict nm = ring(s.bm, i + 1);
        const double* __restrict ni = ring(s.bi, i + 1);
        const int lo = jLow(i), hi = jHigh(i);
        zeroEdges(cm, lo, hi);
        zeroEdges(ci, lo, hi);
        zeroEdges(cd, lo, hi);
        if (lo <= hi) {
            emissions(i + 1, lo, hi, i - bw - 1);
            for (int j = lo; j <= hi; ++j) {
                const V n = get(emit, j) * get(nm, j);
                put(next, j, n);
                put(a, j, vdm * n);
            }
            if (i > 1)
                chainDown(cd, a, lo, hi);
            else
                for (int j = lo; j <= hi; ++j) put(cd, j, zero);
            for (int j = lo; j <= hi; ++j) {
                const V n = get(next, j);
                const V stay = quarter * get(ni, j - 1);
                put(cm, j, vmm * n + vmi * stay + vmd * get(cd, j + 1));
                put(ci, j, vim * n + vii * stay);
            }
            scaleRow(cm, ci, cd, lo, hi, L::load(s.scale.data() + size_t(i + 1) * W));
        }
        posterior(i, cm, ci);
    }
    return true;
}

}  // namespace
