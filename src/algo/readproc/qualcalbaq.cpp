// Base alignment quality: Li's banded glocal pair-HMM, forward and backward
// with per-row scaling, over the band cells only.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algo/readproc/qualcalcounts.h"

BaqModel::BaqModel() {
    for (int q = 0; q < qualcal::kQualityCount; ++q) {
        double p = std::pow(10.0, -std::max(q, minQuality) / 10.0);
        mismatch[q] = 0.33333333333 * p;
        match[q] = 1.0 - p;
    }
}

namespace {
void normalize(const char* in, int n, std::vector<char>& out) {
    out.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        char c = char(in[i] | 0x20);
        out[size_t(i)] = c == 'a' || c == 'c' || c == 'g' || c == 't' ? c : 'n';
    }
}
}  // namespace

void baqAlign(const BaqModel& model, const char* reference, int m, const char* query, const uint8_t* quals, int l,
              int* state, uint8_t* baq, BaqScratch& s) {
    if (l <= 0) return;
    normalize(reference, m, s.reference);
    normalize(query, l, s.query);
    const char* ref = s.reference.data();
    const char* qry = s.query.data();

    const double d = model.gapOpen, e = model.gapExtension;
    const int diff = std::abs(m - l);
    const int bw = diff > model.bandWidth ? diff : std::min(model.bandWidth, std::max(m, l));
    // Cell (i, k) of row i (query base i, 1-based) lies in column
    // k - i + bw + 1; columns 0 and 2 bw + 2 stay zero, so the neighbours
    // of the band's edge cells read as empty.
    const size_t stride = size_t(2 * bw + 3);
    const size_t rowSize = stride * 3;
    s.forward.assign(size_t(l + 2) * rowSize, 0.0);
    s.backward.assign(size_t(l + 2) * rowSize, 0.0);
    s.scale.assign(size_t(l + 2), 0.0);
    auto F = [&](int i, size_t col, int st) -> double& { return s.forward[size_t(i) * rowSize + col * 3 + size_t(st)]; };
    auto B = [&](int i, size_t col, int st) -> double& { return s.backward[size_t(i) * rowSize + col * 3 + size_t(st)]; };
    auto column = [&](int i, int k) { return size_t(k - i + bw + 1); };
    auto kLow = [&](int i) { return std::max(1, i - bw); };
    auto kHigh = [&](int i) { return std::min(m, i + bw); };
    auto emission = [&](int i, int k) {
        char a = qry[i - 1], b = ref[k - 1];
        if (a == 'n' || b == 'n') return 1.0;
        int q = std::min<int>(quals[i - 1], qualcal::kQualityCount - 1);
        return a == b ? model.match[q] : model.mismatch[q];
    };

    const double sM = 1.0 / (2 * l + 2), sI = sM;
    const double mm = (1 - 2 * d) * (1 - sM), mi = d * (1 - sM), md = mi;
    const double im = (1 - e) * (1 - sI), ii = e * (1 - sI);
    const double dm = 1 - e, dd = e;
    enum { M, I, D };

    // Forward, each row divided by its sum.
    for (int i = 1; i <= l; ++i) {
        double sum = 0;
        for (int k = kLow(i); k <= kHigh(i); ++k) {
            const size_t c = column(i, k);
            double fm, fi;
            if (i == 1) {
                fm = emission(1, k) * (1 - d) / m;
                fi = d / m * 0.25;
            } else {
                fm = emission(i, k) * (F(i - 1, c, M) * mm + F(i - 1, c, I) * im + F(i - 1, c, D) * dm);
                fi = 0.25 * (F(i - 1, c + 1, M) * mi + F(i - 1, c + 1, I) * ii);
            }
            const double fd = i == 1 ? 0.0 : F(i, c - 1, M) * md + F(i, c - 1, D) * dd;
            F(i, c, M) = fm;
            F(i, c, I) = fi;
            F(i, c, D) = fd;
            sum += fm + fi + fd;
        }
        s.scale[size_t(i)] = sum;
        if (sum > 0)
            for (size_t c = 0; c < stride; ++c)
                for (int st = 0; st < 3; ++st) F(i, c, st) /= sum;
    }
    double end = 0;
    for (int k = kLow(l); k <= kHigh(l); ++k) end += (F(l, column(l, k), M) + F(l, column(l, k), I)) * sM;
    s.scale[size_t(l + 1)] = end;

    // Backward, each row divided by the forward sum of the row below.
    for (int k = kLow(l); k <= kHigh(l); ++k) {
        B(l, column(l, k), M) = end > 0 ? sM / end : 0;
        B(l, column(l, k), I) = end > 0 ? sM / end : 0;
    }
    for (int i = l - 1; i >= 1; --i) {
        for (int k = kHigh(i); k >= kLow(i); --k) {
            const size_t c = column(i, k);
            const double next = k + 1 <= m ? emission(i + 1, k + 1) * B(i + 1, c, M) : 0.0;
            const double stay = 0.25 * B(i + 1, c - 1, I);
            B(i, c, M) = mm * next + mi * stay + md * B(i, c + 1, D);
            B(i, c, I) = im * next + ii * stay;
            // No path enters a deletion before the first query base is
            // placed (the forward start has none either).
            B(i, c, D) = i > 1 ? dm * next + dd * B(i, c + 1, D) : 0.0;
        }
        const double below = s.scale[size_t(i + 1)];
        if (below > 0)
            for (size_t c = 0; c < stride; ++c)
                for (int st = 0; st < 3; ++st) B(i, c, st) /= below;
    }

    // Posterior of each query base: the best match or insertion cell, the
    // first found on ties, its share of the row giving the quality.
    for (int i = 1; i <= l; ++i) {
        double best = 0, total = 0;
        int bestState = -1;
        for (int k = kLow(i); k <= kHigh(i); ++k) {
            const size_t c = column(i, k);
            const double pm = F(i, c, M) * B(i, c, M);
            const double pi = F(i, c, I) * B(i, c, I);
            if (bestState < 0 || pm > best) {
                best = pm;
                bestState = (k - 1) << 2;
            }
            if (pi > best) {
                best = pi;
                bestState = (k - 1) << 2 | 1;
            }
            total += pm + pi;
        }
        state[i - 1] = bestState;
        int q = 0;
        if (bestState >= 0 && total > 0) {
            const double z = 1.0 - best / total;
            const double v = z > 0 ? -4.343 * std::log(z) + 0.499 : 1e9;
            q = v > 1000 ? 1000 : int(v);
            if (q > 100) q = 99;
            if (q < model.minQuality) q = model.minQuality;
        }
        baq[i - 1] = uint8_t(q);
    }
}
