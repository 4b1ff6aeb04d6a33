// The engines' compute around their cell loops: reuse and split, forward
// sum, backward column 0, join, start term, scaling and the debug trace.
// Included by the units that instantiate an engine with its cell loops (the
// scalar engines, and the vector engines beside their kernels).
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "algo/vcall/pairhmm_engine.h"

// Values of one matrix line (a row or a column in either layout).
template <typename T>
struct Strided {
    const T* at;
    ptrdiff_t step;
    T operator[](int k) const { return at[k * step]; }
};

// Step 4: s = sum over j < F of (M(n, j+1) + X(n, j)), each pair added in T.
template <typename T>
double forwardSum(int F, int n, Strided<T> x, Strided<T> lastMatch, bool debug) {
    double sum = 0;
    for (int j = 0; j < F; ++j) {
        const T xj = x[j], mj = lastMatch[j];
        sum += static_cast<double>(mj + xj);
        if (debug) {
            fprintf(stderr, "fx[%d,%d] = %f\n", n, j, static_cast<double>(xj));
            fprintf(stderr, "fm[%d,%d] = %f\n", n, j + 1, static_cast<double>(mj));
        }
    }
    return sum;
}

// Steps 6 to 8, in double: every path through column F at a read row
// between the ends (forward times backward, over S' once), the paths that
// start right of F, and the scale taken off.
template <typename T>
template <class Lines>
double EngineMatrices<T>::finish(const Split& s, int n, int m, double sum, Lines at, bool debug) const {
    const double scale = static_cast<double>(forwardDeletion[0]);  // Y(0, 0) = S'
    for (int p = n - 1; p >= 1; --p) {
        const T fm = at.fm[p], fy = at.fy[p], bm = at.bm[p], by = at.by[p];
        sum = static_cast<double>(by) / scale * static_cast<double>(fy) +
              (static_cast<double>(bm) / at.matchScale * static_cast<double>(fm) + sum);
        if (debug) {
            fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", p, s.F, static_cast<double>(fm), n - p, s.J,
                    static_cast<double>(bm));
            fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", p, s.F, static_cast<double>(fy), n - p, s.J,
                    static_cast<double>(by));
        }
    }
    for (int c = 1; c <= s.J; ++c) {
        const T start = at.start[c];
        sum += static_cast<double>(start);
        if (debug) fprintf(stderr, "by[%d,%d] = %f\n", n, c, static_cast<double>(start));
    }
    if (debug) fprintf(stderr, "sum = %f\n", sum);
    return std::log10(sum / m * this->maxHaplotypeLength) - log10Scale<T>();
}

// The lines the join reads: M and Y of column F and BM and BY of column J
// by read row, BY of row 0 by column, and the divisor of the match term.
template <typename T>
struct JoinLines {
    Strided<T> fm, fy, bm, by, start;
    double matchScale;
};

template <typename T>
template <class Kernels>
double EngineHR<T>::computeWith(int n, const char* read, int m, const char* hap, bool debug,
                                const Kernels& kernels) {
    const PairHMM::Engine::Split s = this->split(m, hap);
    const HRCells<T> v = cells(n, read, m, hap);
    const ptrdiff_t R = v.R;

    kernels.forward(v, s.b, s.F);
    const double sum = forwardSum<T>(s.F, n, {this->forwardInsertion, 1}, {this->forwardMatch + R + n, R}, debug);

    // Column 0: no haplotype base left, the rest of the read is inserted.
    if (s.o == 0) {
        T u = this->backwardInsertion[n];
        for (int p = n - 1; p >= 0; --p) {
            this->backwardMatch[p] = u * matchToInsertion[p];
            u = u * insertionToInsertion[p];
            this->backwardInsertion[p] = u;
        }
    }
    kernels.backward(v, s.o, s.E);

    const JoinLines<T> at{{this->forwardMatch + s.F * R, 1},
                          {this->forwardDeletion + s.F * R, 1},
                          {this->backwardMatch + s.J * R, 1},
                          {this->backwardDeletion + s.J * R, 1},
                          {this->backwardDeletion, R},
                          static_cast<double>(this->forwardDeletion[0])};
    return this->finish(s, n, m, sum, at, debug);
}

template <typename T>
template <class Kernels>
double EngineRH<T>::computeWith(int n, const char* read, int m, const char* hap, bool debug,
                                const Kernels& kernels) {
    const PairHMM::Engine::Split s = this->split(m, hap);
    const RHCells<T> v = cells(n, read, m, hap);
    const ptrdiff_t W = v.W;

    kernels.forward(v, s.b, s.F);
    const double sum =
        forwardSum<T>(s.F, n, {this->forwardInsertion, 1}, {this->forwardMatch + n * W + 1, 1}, debug);

    // Column 0: no haplotype base left, the rest of the read is inserted.
    // The first row reads the end of the read from BM's row, which keeps S'.
    if (s.o == 0) {
        for (int p = n - 1; p >= 0; --p) {
            const T* t = transitions + kRHTransitions * p;
            const T u = p == n - 1 ? this->backwardMatch[0] : this->backwardInsertion[0];
            this->backwardMatch[(n - p) * W] = u * t[kRHMatchToInsertion];
            this->backwardInsertion[0] = u * t[kRHInsertionToInsertion];
        }
    }
    kernels.backward(v, s.o, s.E);

    // Backward row p is stored at n - p.
    const JoinLines<T> at{{this->forwardMatch + s.F, W},
                          {this->forwardDeletion + s.F, W},
                          {this->backwardMatch + n * W + s.J, -W},
                          {this->backwardDeletion + n * W + s.J, -W},
                          {this->backwardDeletion + n * W, 1},
                          static_cast<double>(this->backwardMatch[s.J])};
    return this->finish(s, n, m, sum, at, debug);
}
