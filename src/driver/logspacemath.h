// Probabilities held as base-10 logarithms: exact and table-driven sums,
// normalisation, cached log10(n) and log10(n!), binomial terms and the Phred
// tables of the pair-HMM. Every operation exists in double and in float; each
// precision reads its own tables, so single-precision engines never convert.
//
// The tables are built before main() (and before any other static
// initialiser of the program) and are read-only afterwards, except for
// ensureLog10Tables, which may only run while no other thread reads them.
// The two large ones are computed by the build and sit in read-only data.
#pragma once
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

template <typename T>
struct LogSpaceTables {
    std::vector<T> log10Table;                // log10(n); entry 0 is -infinity
    std::vector<T> log10FactorialTable;       // log10(n!), a running sum in T
    std::span<const T> jacobianTable;             // log10(1 + 10^(-j/10000)), j = 0..80000
    std::span<const T> phredPairComplementTable;  // 1 - 10^(-lo/10) - 10^(-hi/10), at hi*(hi+1)/2 + lo
    std::vector<T> phredToProbTable;          // 10^(-q/10), q = 0..127
};

class LogSpaceMath {
public:
    // Entries the log10 and log10-factorial tables start with (n = 0..200).
    static constexpr int kCachedCount = 201;
    // approxLog10Sum returns the larger argument from this difference on.
    static constexpr double kJacobianMaxDiff = 8.0;
    static constexpr int kJacobianSteps = 10000;  // table entries per log10 unit
    static constexpr int kJacobianCount = 80001;
    // Qualities 0..254 index the pair table; 255 is computed by the caller.
    static constexpr int kPhredPairRows = 255;
    static constexpr int kPhredPairCount = kPhredPairRows * (kPhredPairRows + 1) / 2;
    static constexpr int kPhredProbCount = 128;

    static LogSpaceTables<double> doubleTables;
    static LogSpaceTables<float> floatTables;

    template <typename T>
    static const LogSpaceTables<T>& tables() {
        if constexpr (std::is_same_v<T, float>)
            return floatTables;
        else
            return doubleTables;
    }

    // Index of the pair (hi, lo), hi >= lo, in phredPairComplementTable.
    static constexpr int phredPairIndex(int hi, int lo) { return hi * (hi + 1) / 2 + lo; }

    // log10(10^a + 10^b) to within the table step: the larger argument when
    // either is -infinity or they differ by 8 or more, else the larger plus
    // the tabulated correction at the difference rounded to 1e-4.
    static double approxLog10Sum(double a, double b) { return approxSum(doubleTables.jacobianTable.data(), a, b); }
    static float approxLog10Sum(float a, float b) { return approxSum(floatTables.jacobianTable.data(), a, b); }
    // Mixed or integer arguments are summed in double.
    template <typename A, typename B>
        requires(std::is_arithmetic_v<A> && std::is_arithmetic_v<B> &&
                 !(std::is_same_v<A, B> && std::is_floating_point_v<A>))
    static double approxLog10Sum(A a, B b) {
        return approxLog10Sum(static_cast<double>(a), static_cast<double>(b));
    }
    static double approxLog10Sum(double a, double b, double c) { return approxLog10Sum(a, approxLog10Sum(b, c)); }
    static float approxLog10Sum(float a, float b, float c) { return approxLog10Sum(a, approxLog10Sum(b, c)); }

    // Exact log10(sum of 10^x) over [first, last); -infinity when empty.
    static double log10Sum(const double* first, const double* last);
    static float log10Sum(const float* first, const float* last);
    // Over the elements [from, to) of a vector (`to` is clipped to its size).
    static double log10Sum(const std::vector<double>& values, size_t from, size_t to);
    static float log10Sum(const std::vector<float>& values, size_t from, size_t to);
    static double log10Sum(const std::vector<double>& values, size_t from = 0);
    static float log10Sum(const std::vector<float>& values, size_t from = 0);

    // In place. maxOnly: subtract the maximum. Otherwise subtract the log10 sum
    // t (keepLog) or replace each x by 10^(x - t) (linear, summing to 1).
    // Returns what was subtracted (the maximum or t); -infinity when empty.
    static double normalizeLog10(double* first, double* last, bool keepLog, bool maxOnly);
    static float normalizeLog10(float* first, float* last, bool keepLog, bool maxOnly);
    static double normalizeLog10(std::vector<double>& values, bool keepLog, bool maxOnly);
    static float normalizeLog10(std::vector<float>& values, bool keepLog, bool maxOnly);

    // log10(n): NaN for n < 0, -infinity for 0, from the table while it
    // covers n, computed in double otherwise. T = float reads the float set.
    template <typename T = double>
    static T log10Cached(int n) {
        const std::vector<T>& table = tables<T>().log10Table;
        if (n < 0) return std::numeric_limits<T>::quiet_NaN();
        if (static_cast<size_t>(n) < table.size()) return table[n];
        return log10Computed<T>(n);
    }
    // log10(n!): NaN for n < 0, from the table while it covers n, else
    // lgamma(n + 1) * log10(e) in double.
    template <typename T = double>
    static T log10Factorial(int n);
    // log10 C(n, k); NaN when n < 0, k < 0 or n < k.
    template <typename T = double>
    static T log10Binomial(int n, int k);
    // log10(C(n, k) p^k (1 - p)^(n - k)) with p = 10^log10p; NaN when
    // log10p > 1e-18, and the (n - k) term is 0 when 0 < log10p <= 1e-18.
    static double log10BinomialProbability(int n, int k, double log10p);
    static float log10BinomialProbability(int n, int k, float log10p);

    // Grows log10Table and log10FactorialTable of the T set to at least n
    // entries. Reallocates: call only while no other thread reads them.
    template <typename T = double>
    static void ensureLog10Tables(int n);
    static void ensureCache(int n) { ensureLog10Tables<double>(n); }

private:
    template <typename T>
    static T approxSum(const T* jacobian, T a, T b) {
        T small = a, large = b;
        if (a > b) {
            small = b;
            large = a;
        }
        const T diff = large - small;
        const T lowest = std::numeric_limits<T>::lowest();
        // Written so that a NaN difference (a NaN argument, or two +infinities)
        // never reaches the table index below.
        if (small < lowest || large < lowest || !(diff < static_cast<T>(kJacobianMaxDiff))) {
            if (small < lowest || large < lowest || diff >= static_cast<T>(kJacobianMaxDiff))
                return large;
            return a + b;  // NaN in, NaN out; +infinity for two +infinities
        }
        const double x = static_cast<double>(diff) * kJacobianSteps;
        const int index = x > 0 ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5);
        return large + jacobian[index];
    }

    template <typename T>
    static T log10Computed(int n);
};
