#include "driver/logspacemath.h"

#include <math.h>  // lgamma_r: std::lgamma writes the global signgam

#include <algorithm>
#include <cmath>

// The two large tables of each set, computed by the build with the same
// formulas (src/driver/tablegen): 80001 Jacobian corrections and the 32640
// complements of two Phred error probabilities, the float ones rounded from
// the double ones.
namespace logspace_built {
extern const double kJacobianTable[LogSpaceMath::kJacobianCount];
extern const float kJacobianTableFloat[LogSpaceMath::kJacobianCount];
extern const double kPhredPairComplementTable[LogSpaceMath::kPhredPairCount];
extern const float kPhredPairComplementTableFloat[LogSpaceMath::kPhredPairCount];
}  // namespace logspace_built

// Constant-initialised before any code runs (the built tables in place, the
// others empty), so that filling them from the early initialiser below is
// never undone by ordinary static construction.
constinit LogSpaceTables<double> LogSpaceMath::doubleTables{
    .log10Table = {},
    .log10FactorialTable = {},
    .jacobianTable = std::span<const double>(logspace_built::kJacobianTable),
    .phredPairComplementTable = std::span<const double>(logspace_built::kPhredPairComplementTable),
    .phredToProbTable = {}};
constinit LogSpaceTables<float> LogSpaceMath::floatTables{
    .log10Table = {},
    .log10FactorialTable = {},
    .jacobianTable = std::span<const float>(logspace_built::kJacobianTableFloat),
    .phredPairComplementTable = std::span<const float>(logspace_built::kPhredPairComplementTableFloat),
    .phredToProbTable = {}};

namespace {

constexpr double kLog10E = 0.4342944819032518;

template <typename T>
constexpr T negInf() {
    return -std::numeric_limits<T>::infinity();
}

// Entries [from, n) of log10Table and log10FactorialTable; the factorial
// table is a running sum in the set's own precision.
template <typename T>
void fillLog10Tables(LogSpaceTables<T>& t, size_t from, size_t n) {
    t.log10Table.resize(n);
    t.log10FactorialTable.resize(n);
    for (size_t i = from; i < n; ++i) {
        if (i == 0) {
            t.log10Table[0] = negInf<T>();
            t.log10FactorialTable[0] = 0;
            continue;
        }
        t.log10Table[i] = static_cast<T>(std::log10(static_cast<double>(i)));
        t.log10FactorialTable[i] = t.log10FactorialTable[i - 1] + t.log10Table[i];
    }
}

// The tables of both sets that are not built in: the small ones.
void buildTables(LogSpaceTables<double>& d, LogSpaceTables<float>& f) {
    fillLog10Tables(d, 0, LogSpaceMath::kCachedCount);
    fillLog10Tables(f, 0, LogSpaceMath::kCachedCount);

    // In the set's own precision, so the float engines see float powers of 10.
    d.phredToProbTable.resize(LogSpaceMath::kPhredProbCount);
    f.phredToProbTable.resize(LogSpaceMath::kPhredProbCount);
    for (int q = 0; q < LogSpaceMath::kPhredProbCount; ++q) {
        d.phredToProbTable[q] = std::pow(10.0, -static_cast<double>(q) / 10.0);
        f.phredToProbTable[q] = std::pow(10.0f, -static_cast<float>(q) / 10.0f);
    }
}

// Runs ahead of the default-priority static initialisers of every other
// source file, so that their tables may already be built from these.
struct TableBuilder {
    TableBuilder() { buildTables(LogSpaceMath::doubleTables, LogSpaceMath::floatTables); }
};
__attribute__((init_priority(101))) TableBuilder tableBuilder;

template <typename T>
T sumImpl(const T* first, const T* last) {
    if (!(first < last)) return negInf<T>();
    const T m = *std::max_element(first, last);
    if (m < std::numeric_limits<T>::lowest()) return m;
    T sum = 0;
    for (const T* p = first; p != last; ++p) sum += std::pow(static_cast<T>(10), *p - m);
    return std::log10(sum) + m;
}

template <typename T>
T sumRange(const std::vector<T>& values, size_t from, size_t to) {
    to = std::min(to, values.size());
    if (from >= to) return negInf<T>();
    return sumImpl(values.data() + from, values.data() + to);
}

template <typename T>
T normalizeImpl(T* first, T* last, bool keepLog, bool maxOnly) {
    if (!(first < last)) return negInf<T>();
    if (maxOnly) {
        const T m = *std::max_element(first, last);
        for (T* p = first; p != last; ++p) *p -= m;
        return m;
    }
    const T t = sumImpl(first, last);
    if (keepLog) {
        for (T* p = first; p != last; ++p) *p -= t;
    } else {
        for (T* p = first; p != last; ++p) *p = std::pow(static_cast<T>(10), *p - t);
    }
    return t;
}

template <typename T>
T binomialProbabilityImpl(int n, int k, T log10p) {
    if (log10p > 1e-18) return std::numeric_limits<T>::quiet_NaN();
    // Tiny positive log10p (rounding above p = 1) counts as p = 1 here.
    const T c = log10p > 0 ? static_cast<T>(0)
                           : static_cast<T>(std::log10(1.0 - std::pow(10.0, static_cast<double>(log10p))));
    return LogSpaceMath::log10Binomial<T>(n, k) + static_cast<T>(k) * log10p + static_cast<T>(n - k) * c;
}

}  // namespace

double LogSpaceMath::log10Sum(const double* first, const double* last) { return sumImpl(first, last); }
float LogSpaceMath::log10Sum(const float* first, const float* last) { return sumImpl(first, last); }
double LogSpaceMath::log10Sum(const std::vector<double>& values, size_t from, size_t to) {
    return sumRange(values, from, to);
}
float LogSpaceMath::log10Sum(const std::vector<float>& values, size_t from, size_t to) {
    return sumRange(values, from, to);
}
double LogSpaceMath::log10Sum(const std::vector<double>& values, size_t from) {
    return sumRange(values, from, values.size());
}
float LogSpaceMath::log10Sum(const std::vector<float>& values, size_t from) {
    return sumRange(values, from, values.size());
}

double LogSpaceMath::normalizeLog10(double* first, double* last, bool keepLog, bool maxOnly) {
    return normalizeImpl(first, last, keepLog, maxOnly);
}
float LogSpaceMath::normalizeLog10(float* first, float* last, bool keepLog, bool maxOnly) {
    return normalizeImpl(first, last, keepLog, maxOnly);
}
double LogSpaceMath::normalizeLog10(std::vector<double>& values, bool keepLog, bool maxOnly) {
    return normalizeImpl(values.data(), values.data() + values.size(), keepLog, maxOnly);
}
float LogSpaceMath::normalizeLog10(std::vector<float>& values, bool keepLog, bool maxOnly) {
    return normalizeImpl(values.data(), values.data() + values.size(), keepLog, maxOnly);
}

template <typename T>
T LogSpaceMath::log10Computed(int n) {
    return static_cast<T>(std::log10(static_cast<double>(n)));
}

template <typename T>
T LogSpaceMath::log10Factorial(int n) {
    const std::vector<T>& table = tables<T>().log10FactorialTable;
    if (n < 0) return std::numeric_limits<T>::quiet_NaN();
    if (static_cast<size_t>(n) < table.size()) return table[n];
    int sign;
    return static_cast<T>(lgamma_r(n + 1.0, &sign) * kLog10E);
}

template <typename T>
T LogSpaceMath::log10Binomial(int n, int k) {
    if (n < 0 || k < 0 || n < k) return std::numeric_limits<T>::quiet_NaN();
    return log10Factorial<T>(n) - log10Factorial<T>(k) - log10Factorial<T>(n - k);
}

double LogSpaceMath::log10BinomialProbability(int n, int k, double log10p) {
    return binomialProbabilityImpl(n, k, log10p);
}
float LogSpaceMath::log10BinomialProbability(int n, int k, float log10p) {
    return binomialProbabilityImpl(n, k, log10p);
}

template <typename T>
void LogSpaceMath::ensureLog10Tables(int n) {
    LogSpaceTables<T>& t = const_cast<LogSpaceTables<T>&>(tables<T>());
    const size_t have = t.log10Table.size();
    if (n <= 0 || static_cast<size_t>(n) <= have) return;
    fillLog10Tables(t, have, static_cast<size_t>(n));
}

template double LogSpaceMath::log10Computed<double>(int);
template float LogSpaceMath::log10Computed<float>(int);
template double LogSpaceMath::log10Factorial<double>(int);
template float LogSpaceMath::log10Factorial<float>(int);
template double LogSpaceMath::log10Binomial<double>(int, int);
template float LogSpaceMath::log10Binomial<float>(int, int);
template void LogSpaceMath::ensureLog10Tables<double>(int);
template void LogSpaceMath::ensureLog10Tables<float>(int);
