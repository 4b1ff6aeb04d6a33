// Calls per second of LogSpaceMath::approxLog10Sum on one core, beside the
// exact log10(10^a + 10^b) it replaces, on the same inputs. Build and run
// with bench/logspace.sh.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "driver/logspacemath.h"

namespace {

template <typename T>
T exactSum(T a, T b) {
    const T hi = a > b ? a : b, lo = a > b ? b : a;
    if (lo == -std::numeric_limits<T>::infinity()) return hi;
    return hi + std::log10(static_cast<T>(1) + std::pow(static_cast<T>(10), lo - hi));
}

template <typename T, typename F>
double callsPerSecond(const std::vector<T>& a, const std::vector<T>& b, int reps, bool chained, F f, double* sink) {
    const auto start = std::chrono::steady_clock::now();
    T acc = 0;
    for (int r = 0; r < reps; ++r) {
        if (chained) {
            // Each call waits for the previous one: a fold over a row.
            T s = -std::numeric_limits<T>::infinity();
            for (size_t i = 0; i < a.size(); ++i) s = f(s - static_cast<T>(0.01), a[i]);
            acc += s;
        } else {
            for (size_t i = 0; i < a.size(); ++i) acc += f(a[i], b[i]);
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *sink += acc;
    return static_cast<double>(a.size()) * reps / secs;
}

template <typename T>
void run(const char* name, double* sink) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> value(-40.0, 0.0), gap(0.0, 10.0);
    const size_t n = 4096;  // stays in L1 beside the table lines it touches
    std::vector<T> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = static_cast<T>(value(rng));
        b[i] = static_cast<T>(a[i] - gap(rng));
        if (i & 1) std::swap(a[i], b[i]);
    }
    auto approx = [](T x, T y) { return LogSpaceMath::approxLog10Sum(x, y); };
    auto exact = [](T x, T y) { return exactSum(x, y); };
    for (bool chained : {false, true}) {
        const double fast = callsPerSecond(a, b, 50000, chained, approx, sink);
        const double slow = callsPerSecond(a, b, 2000, chained, exact, sink);
        std::printf("%-6s %-11s approxLog10Sum %8.1f M calls/s   exact %7.1f M calls/s   ratio %5.1fx\n", name,
                    chained ? "dependent" : "independent", fast / 1e6, slow / 1e6, fast / slow);
    }
}

}  // namespace

int main() {
    double sink = 0;
    run<double>("double", &sink);
    run<float>("float", &sink);
    std::fprintf(stderr, "(checksum %g)\n", sink);
    return 0;
}
