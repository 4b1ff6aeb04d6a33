// An oracle for the pair-HMM engines, written apart from them: the plain
// forward recursion over full matrices in long double, with the
// probabilities computed from the Phred values rather than read from the
// program's tables. A recording engine captures what a model hands an
// engine (initRow), so the oracle scores exactly the qualities a model chose.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "algo/vcall/pairhmm_engine.h"

namespace naivehmm {

struct Position {
    int baseQual, insQual, delQual, gcp;
};

// Keeps the qualities of every initRow; computes nothing.
class RecordingHmm : public PairHMM::Engine {
public:
    void initRow(int readLength, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) override {
        if (i == 0) positions.clear();
        positions.resize(size_t(readLength));
        positions[size_t(i)] = Position{baseQual, insQual, delQual, gcp};
    }
    double compute(int, const char*, int, const char*, bool) override {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::vector<Position> positions;
};

inline long double phredProb(int q) { return std::pow(10.0L, -static_cast<long double>(q) / 10.0L); }

// log10 P(read | haplotype) by the plain recursion: the alignment may start
// in any haplotype column (1/m each) and must consume the whole read. Row i
// needs only row i - 1, so two rows are kept.
inline double log10Likelihood(const std::vector<Position>& pos, const char* read, int n, const char* hap, int m) {
    const size_t W = size_t(m) + 1;
    std::vector<long double> M0(W, 0.0L), X0(W, 0.0L), Y0(W, 1.0L / m), M1(W), X1(W), Y1(W);
    for (int i = 1; i <= n; ++i) {
        const Position& p = pos[size_t(i - 1)];
        const int lo = std::min(p.insQual, p.delQual), hi = std::max(p.insQual, p.delQual);
        // Gap-open probabilities 8 orders apart: the smaller is left out.
        const long double open = phredProb(lo) + (hi - lo > 80 ? 0.0L : phredProb(hi));
        const long double mm = open < 1.0L ? 1.0L - open : 0.0L;
        const long double gm = 1.0L - phredProb(p.gcp), mi = phredProb(p.insQual), ii = phredProb(p.gcp);
        const long double md = phredProb(p.delQual), dd = phredProb(p.gcp);
        const long double err = phredProb(p.baseQual);
        M1[0] = X1[0] = Y1[0] = 0.0L;
        for (size_t j = 1; j < W; ++j) {
            const char r = read[i - 1], h = hap[j - 1];
            const long double prior = (r == h || r == 'N' || h == 'N') ? 1.0L - err : err / 3.0L;
            M1[j] = prior * (M0[j - 1] * mm + (X0[j - 1] + Y0[j - 1]) * gm);
            X1[j] = M0[j] * mi + X0[j] * ii;
            Y1[j] = M1[j - 1] * md + Y1[j - 1] * dd;
        }
        std::swap(M0, M1);
        std::swap(X0, X1);
        std::swap(Y0, Y1);
    }
    long double sum = 0;
    for (size_t j = 1; j < W; ++j) sum += M0[j] + X0[j];
    return static_cast<double>(std::log10(sum));
}

}  // namespace naivehmm
