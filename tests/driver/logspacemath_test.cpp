/*
 * Tests base-10 log-space arithmetic, starting with the lookup tables and going on to the sums,
 * normalisation, factorials and binomials. Most tests are typed: they run once for double and once
 * for float, fetch the matching table set through tables<T>() and scale their tolerances by
 * eps<T>(). expectNear lets NaN and infinite results stand in the same case lists as finite ones.
 * The table sets are shared by the whole process and one test enlarges them, so lengths that can
 * change are read when a test runs.
 */
#include "driver/logspacemath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

// Oracles below are direct pow/log10/lgamma evaluations in double; each float
// check allows for the float rounding of the stored value.
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// log10(e), the factor from natural to base-10 logarithms: ln(10) * kLog10E = 1.
const double kLog10E = 0.4342944819032518;

template <typename T>
constexpr double eps() {
    return std::numeric_limits<T>::epsilon();
}

// log10(10^a + 10^b) evaluated relative to the larger value.
double exactSum(double a, double b) {
    // Taking the larger value out keeps the power between 0 and 1, so it cannot overflow. For -1
    // and -2 this gives -1 + log10(1.1), about -0.959.
    const double hi = std::max(a, b), lo = std::min(a, b);
    // With both arguments -inf, lo - hi would be NaN, so this case has to leave before the
    // subtraction.
    if (lo == -kInf) return hi;
    return hi + std::log10(1.0 + std::pow(10.0, lo - hi));
}

// lgamma(n + 1) is ln(n!). For n = 5 that is ln(120) = 4.787, and times kLog10E it gives 2.079 =
// log10(120).
double lnFactorial10(int n) { return std::lgamma(n + 1.0) * kLog10E; }

// Same value or both NaN.
template <typename T>
void expectNear(double expected, T actual, double tolerance, const char* what) {
    // NaN is unequal even to itself, so it needs its own branch. Infinities are compared for
    // equality, which checks the sign too and leaves the tolerance out of it.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
    } else if (std::isinf(expected)) {
        EXPECT_EQ(expected, static_cast<double>(actual)) << what;
    } else {
        EXPECT_NEAR(expected, static_cast<double>(actual), tolerance) << what;
    }
}

// Read during ordinary static initialisation of this file: the tables must
// already be there for other files' start-up tables.
const double kEarlyJacobian0 = LogSpaceMath::approxLog10Sum(1.0, 1.0) - 1.0;
// The line above reaches the double set through a sum, and this one reads the float set directly.
// Both values are only stored here and checked later inside a test body.
const size_t kEarlyFloatPairs = LogSpaceMath::floatTables.phredPairComplementTable.size();

// The fixture has no state and only carries the precision under test as TypeParam.
template <typename T>
class LogSpaceTyped : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(LogSpaceTyped, Precisions);

}  // namespace

TEST(LogSpaceMath, BuiltBeforeOtherStaticInitialisers) {
    EXPECT_NEAR(std::log10(2.0), kEarlyJacobian0, 1e-15);
    // Qualities 0 to 254 with k <= r give 255 * 256 / 2 = 32640 pairs.
    EXPECT_EQ(32640u, kEarlyFloatPairs);
}

TYPED_TEST(LogSpaceTyped, TableSizes) {
    const LogSpaceTables<TypeParam>& t = LogSpaceMath::tables<TypeParam>();
    // Only a lower bound, because EnsureLog10TablesGrows may have run before. Other tests rely on
    // index 200 being present.
    EXPECT_GE(t.log10Table.size(), 201u);
    EXPECT_EQ(t.log10Table.size(), t.log10FactorialTable.size());
    // Differences from 0 to 8 in steps of 0.0001, both ends included, make 80001 entries.
    EXPECT_EQ(80001u, t.jacobianTable.size());
    EXPECT_EQ(32640u, t.phredPairComplementTable.size());
    EXPECT_EQ(128u, t.phredToProbTable.size());
}

TYPED_TEST(LogSpaceTyped, Log10AndFactorialTables) {
    using T = TypeParam;
    const LogSpaceTables<T>& t = LogSpaceMath::tables<T>();
    // log10(0) is -inf, while log10(0!) is 0 and starts the running sum of the factorial table.
    EXPECT_EQ(-kInf, static_cast<double>(t.log10Table[0]));
    EXPECT_EQ(0.0, static_cast<double>(t.log10FactorialTable[0]));
    for (int n = 1; n <= 200; ++n) {
        // log10 is rounded once to the set's precision.
        EXPECT_EQ(static_cast<T>(std::log10(static_cast<double>(n))), t.log10Table[n]) << n;
        // A running sum in T: each step may round by half an ulp of the sum.
        const double f = lnFactorial10(n);
        // max(f, 1.0) keeps the relative part from vanishing at n = 1, where f is 0. The constant
        // 1e-13 leaves room for the error of the lgamma oracle itself.
        EXPECT_NEAR(f, static_cast<double>(t.log10FactorialTable[n]), n * eps<T>() * std::max(f, 1.0) + 1e-13) << n;
    }
}

TYPED_TEST(LogSpaceTyped, JacobianTable) {
    using T = TypeParam;
    const std::span<const T> jac = LogSpaceMath::tables<T>().jacobianTable;
    // 0.30103 is log10(2), the largest entry, found at j = 0. A bound scaled by it therefore
    // covers the whole table.
    const double tol = 4 * eps<T>() * 0.30103;
    for (int j = 0; j <= 80000; ++j) {
        const double expected = std::log10(1.0 + std::pow(10.0, -j / 10000.0));
        ASSERT_NEAR(expected, static_cast<double>(jac[j]), tol) << j;
    }
    EXPECT_NEAR(std::log10(2.0), static_cast<double>(jac[0]), tol);
    // The last entry is only about 4.3e-9, and the float tolerance of the loop, about 1.4e-7,
    // would accept even 0 for it. This bound is scaled to the entry's own size.
    EXPECT_NEAR(std::log10(1.0 + 1e-8), static_cast<double>(jac[80000]), 1e-22 + eps<T>() * 4.4e-9);
}

TYPED_TEST(LogSpaceTyped, PhredPairComplementTable) {
    using T = TypeParam;
    const std::span<const T> pair = LogSpaceMath::tables<T>().phredPairComplementTable;
    const double tol = 2 * eps<T>() + 1e-15;
    // r is the higher quality and k the lower, so the loops visit each unordered pair once.
    for (int r = 0; r < 255; ++r) {
        for (int k = 0; k <= r; ++k) {
            // The error of the higher quality is left out past 80 Phred apart.
            const double second = r - k > 80 ? 0.0 : std::pow(10.0, -r / 10.0);
            // One minus both error probabilities, held at 0 when they add up to more than 1. For
            // qualities 3 and 2 it is 1 - 0.501 - 0.631 = -0.132, so 0 is expected.
            const double expected = std::max(0.0, 1.0 - std::pow(10.0, -k / 10.0) - second);
            const T v = pair[LogSpaceMath::phredPairIndex(r, k)];
            ASSERT_GE(static_cast<double>(v), 0.0) << r << "," << k;
            ASSERT_NEAR(expected, static_cast<double>(v), tol) << r << "," << k;
        }
    }
    struct Case { int r, k; double expected; };
    const Case cases[] = {
        {0, 0, 0.0},
        {3, 3, 0.0},  // 2 * 10^-0.3 > 1
        {254, 254, 1.0},
        {200, 30, 1.0 - 1e-3},
        {81, 1, 1.0 - std::pow(10.0, -0.1) - std::pow(10.0, -8.1)},  // 80 apart: kept
        {82, 1, 1.0 - std::pow(10.0, -0.1)},                         // 81 apart: dropped
    };
    for (const Case& c : cases)
        EXPECT_NEAR(c.expected, static_cast<double>(pair[LogSpaceMath::phredPairIndex(c.r, c.k)]), tol)
            << c.r << "," << c.k;
    // Near 0.2 neighbouring floats lie about 1.5e-8 apart, wider than the 7.9e-9 between the two
    // rows compared below, so only double can be relied on to tell them apart.
    if constexpr (std::is_same_v<T, double>) {
        // Twice 10^-25.4 is far below half the spacing of doubles next to 1, so the result is
        // exactly 1.
        EXPECT_EQ(1.0, pair[LogSpaceMath::phredPairIndex(254, 254)]);
        // The kept 10^-8.1 is far above the tolerance, so the two rows differ.
        EXPECT_GT(pair[LogSpaceMath::phredPairIndex(82, 1)] - pair[LogSpaceMath::phredPairIndex(81, 1)], 7e-9);
    }
}

TYPED_TEST(LogSpaceTyped, PhredToProbTable) {
    using T = TypeParam;
    const std::vector<T>& prob = LogSpaceMath::tables<T>().phredToProbTable;
    for (int q = 0; q < 128; ++q) {
        const double expected = std::pow(10.0, -q / 10.0);
        // A float exponent -q/10 carries its own rounding into the power.
        const double tol = (2 + std::log(10.0) * q / 10) * eps<T>() * expected;
        EXPECT_NEAR(expected, static_cast<double>(prob[q]), tol) << q;
    }
    EXPECT_EQ(1.0, static_cast<double>(prob[0]));
}

// Every entry is the value of its formula, evaluated directly in double
// (in the set's own precision for the Phred powers) and rounded once to T.
TYPED_TEST(LogSpaceTyped, TablesAreTheirFormulasBitForBit) {
    using T = TypeParam;
    const LogSpaceTables<T>& t = LogSpaceMath::tables<T>();
    // The exponent is -j * 0.0001 and not -j / 10000.0 as in the JacobianTable test. The two can
    // differ in the last bit, and here the comparison is exact, so the order and kind of
    // operations matter.
    for (int j = 0; j <= 80000; ++j)
        ASSERT_EQ(static_cast<T>(std::log10(std::pow(10.0, -j * 0.0001) + 1.0)), t.jacobianTable[j]) << j;
    for (int r = 0; r < 255; ++r) {
        for (int k = 0; k <= r; ++k) {
            // s is the sum of the two error probabilities, formed as the lower quality's log error
            // plus a log correction for the second one. For r = k = 3 it is 10^(-0.3 + 0.30103),
            // about 1.002. Past 80 apart the correction is left out.
            const double s = r - k > 80 ? std::pow(10.0, -k / 10.0)
                                        : std::pow(10.0, -k / 10.0 + std::log10(1.0 + std::pow(10.0, -(r - k) / 10.0)));
            // log1p(-s) keeps the digits of a small s that forming 1 - s first would lose. The
            // test s < 1 guards it: at s = 1 the logarithm is -inf and above that NaN, and the
            // entry is 0 in both cases.
            const double v = s < 1.0 ? std::pow(10.0, kLog10E * std::log1p(-s)) : 0.0;
            ASSERT_EQ(static_cast<T>(v), t.phredPairComplementTable[LogSpaceMath::phredPairIndex(r, k)]) << r << "," << k;
        }
    }
    for (int q = 0; q < 128; ++q)
        ASSERT_EQ(std::pow(static_cast<T>(10), -static_cast<T>(q) / static_cast<T>(10)), t.phredToProbTable[q]) << q;
    // Each factorial entry is built on the previous one after that was rounded to T. In float the
    // rounding errors add up, so the recurrence can be compared exactly where log10(n!) could not.
    for (int n = 1; n <= 200; ++n)
        ASSERT_EQ(static_cast<T>(t.log10FactorialTable[n - 1] + t.log10Table[n]), t.log10FactorialTable[n]) << n;
}

TYPED_TEST(LogSpaceTyped, ApproxLog10SumCases) {
    using T = TypeParam;
    const std::span<const T> jac = LogSpaceMath::tables<T>().jacobianTable;
    // The lowest value of T itself, because the lowest double does not fit in a float. Its
    // distance to 1.0 is far too large for a table index, so the cut-off must be applied before
    // any conversion to an index.
    const double lowest = std::numeric_limits<T>::lowest();
    // exact asks for zero tolerance: the larger argument has to come back unchanged, with no table
    // entry added.
    struct Case { double a, b, expected; bool exact; const char* what; };
    const Case cases[] = {
        // The larger argument itself, bit for bit.
        {-kInf, 3.0, 3.0, true, "-inf first"},
        {3.0, -kInf, 3.0, true, "-inf second"},
        {-kInf, -kInf, -kInf, true, "both -inf"},
        {lowest, 1.0, 1.0, true, "lowest finite is far below"},
        {0.0, -8.0, 0.0, true, "difference of exactly 8"},
        {-8.0, 0.0, 0.0, true, "difference of exactly 8, swapped"},
        {5.0, -3.0, 5.0, true, "difference of exactly 8, shifted"},
        {0.0, -9.5, 0.0, true, "beyond the cut-off"},
        // The larger argument plus a table entry.
        // 79999.6 rounds to the last entry, log10(1 + 1e-8), not to the exact sum.
        {0.0, -7.99996, std::log10(1.0 + 1e-8), false, "last table entry"},
        {-2.5, -2.5, -2.5 + std::log10(2.0), false, "equal arguments"},
        {0.0, -0.00004, std::log10(2.0), false, "0.4 steps round down"},
        {0.0, -0.00006, std::log10(1.0 + std::pow(10.0, -0.0001)), false, "0.6 steps round up"},
        {-3.0, -1.0, -1.0 + std::log10(1.01), false, "larger second"},
    };
    for (const Case& c : cases) {
        const T got = LogSpaceMath::approxLog10Sum(static_cast<T>(c.a), static_cast<T>(c.b));
        // Inexact cases allow for rounding in the table entry and in the addition. The added 1
        // keeps the bound useful when the expected value is near 0.
        const double tol = c.exact ? 0.0 : eps<T>() * (std::fabs(c.expected) + 1.0) * 2 + 1e-18;
        expectNear(c.expected, got, tol, c.what);
    }
    // The rounded difference reads exactly these entries.
    EXPECT_EQ(jac[80000], LogSpaceMath::approxLog10Sum(static_cast<T>(0), static_cast<T>(-7.99996)));
    // Equal arguments have difference 0 and read entry 0, log10(2). The expected sum is formed in
    // T so that it rounds the same way.
    EXPECT_EQ(static_cast<T>(4) + jac[0], LogSpaceMath::approxLog10Sum(static_cast<T>(4), static_cast<T>(4)));
    // Mixed and integer arguments are summed in double.
    EXPECT_EQ(0.0, LogSpaceMath::approxLog10Sum(0, -8));
    // A float entry for log10(2) could not come within 1e-15, so passing shows that a float paired
    // with a double uses the double table.
    EXPECT_NEAR(std::log10(2.0), LogSpaceMath::approxLog10Sum(0.0f, 0.0), 1e-15);
}

TYPED_TEST(LogSpaceTyped, ApproxLog10SumNonFinite) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    const T one = 1;
    // A NaN difference must not become a table index.
    EXPECT_TRUE(std::isnan(LogSpaceMath::approxLog10Sum(nan, one)));
    EXPECT_TRUE(std::isnan(LogSpaceMath::approxLog10Sum(one, nan)));
    EXPECT_TRUE(std::isnan(LogSpaceMath::approxLog10Sum(nan, nan)));
    // inf - inf is NaN as well, but here the answer is inf. A NaN difference alone therefore does
    // not settle the result; the arguments have to be looked at.
    EXPECT_EQ(inf, LogSpaceMath::approxLog10Sum(inf, inf));
    EXPECT_EQ(inf, LogSpaceMath::approxLog10Sum(inf, one));
    EXPECT_EQ(inf, LogSpaceMath::approxLog10Sum(one, inf));
    EXPECT_EQ(inf, LogSpaceMath::approxLog10Sum(-inf, inf));
}

TYPED_TEST(LogSpaceTyped, ApproxLog10SumAgreesWithExactSum) {
    using T = TypeParam;
    std::mt19937_64 rng(7);
    // Gaps up to 10 run past the cut-off at 8, so about a fifth of the pairs return the larger
    // value alone. That leaves out at most log10(1 + 1e-8), about 4.3e-9, well inside the bound.
    std::uniform_real_distribution<double> value(-30.0, 5.0), gap(0.0, 10.0);
    // Half a table step times the largest slope (1/2) of log10(1 + 10^-d),
    // plus the rounding of the arguments and the result in T.
    const double bound = 0.25e-4 + 8 * eps<T>() * 30;
    // In float the rounding part of the bound is about 2.9e-5, slightly more than the 2.5e-5
    // allowed for the table step. In double the table step is practically all of it.
    double worst = 0;
    for (int i = 0; i < 200000; ++i) {
        const T a = static_cast<T>(value(rng));
        const T b = static_cast<T>(a - gap(rng));
        // The oracle gets a and b after their conversion to T, so the error measured is that of
        // the sum and not of drawing the values. Both argument orders are compared with the same
        // exact value.
        const double exact = exactSum(a, b);
        worst = std::max(worst, std::fabs(static_cast<double>(LogSpaceMath::approxLog10Sum(a, b)) - exact));
        worst = std::max(worst, std::fabs(static_cast<double>(LogSpaceMath::approxLog10Sum(b, a)) - exact));
    }
    EXPECT_LE(worst, bound);
    // Table-driven, not exact: the error reaches well past rounding.
    EXPECT_GT(worst, 1e-5);

    // The three-argument form is allowed twice the bound, one table error for each of two pairwise
    // sums.
    for (int i = 0; i < 1000; ++i) {
        const T a = static_cast<T>(value(rng)), b = static_cast<T>(a - gap(rng)), c = static_cast<T>(a - gap(rng));
        const double exact = exactSum(a, exactSum(b, c));
        EXPECT_NEAR(exact, static_cast<double>(LogSpaceMath::approxLog10Sum(a, b, c)), 2 * bound);
    }
}

TYPED_TEST(LogSpaceTyped, Log10Sum) {
    using T = TypeParam;
    struct Case { std::vector<double> values; double expected; };
    // The cases add 10 to this, giving 46 in float and 310 in double, where 10^x itself is
    // infinite. The negated cases underflow or lose digits in the same way. Both pass only if the
    // powers are taken relative to the largest value.
    const double maxExp = std::is_same_v<T, float> ? 36 : 300;  // 10^x would overflow past this
    const Case cases[] = {
        {{}, -kInf},
        {{-kInf, -kInf}, -kInf},
        {{3.5}, 3.5},
        {{-kInf, 2.0}, 2.0},
        {{0.0, 0.0}, std::log10(2.0)},
        {{-1.0, -2.0, -3.0}, std::log10(0.111)},
        {{maxExp + 10, maxExp + 10}, maxExp + 10 + std::log10(2.0)},
        {{-maxExp - 10, -maxExp - 11}, -maxExp - 10 + std::log10(1.1)},
    };
    for (const Case& c : cases) {
        std::vector<T> v(c.values.begin(), c.values.end());
        const double tol = 4 * eps<T>() * (std::fabs(c.expected) + 1.0);
        // The pointer pair and the vector overload must agree on every case, including the empty
        // one, whose sum is log10(0) = -inf.
        expectNear(c.expected, LogSpaceMath::log10Sum(v.data(), v.data() + v.size()), tol, "pointers");
        expectNear(c.expected, LogSpaceMath::log10Sum(v), tol, "vector");
    }
    const std::vector<T> v = {1, 2, 3, 4};
    const double tol = 8 * eps<T>() * 5;
    // The range is half open: {1, 3} over the values 1, 2, 3, 4 takes 2 and 3, and 10^2 + 10^3 =
    // 1100. An empty or reversed range sums to -inf.
    struct Range { size_t from, to; double expected; };
    const Range ranges[] = {
        {1, 3, std::log10(1100.0)},
        {0, 4, std::log10(11110.0)},
        {2, 99, std::log10(11000.0)},  // `to` clipped to the size
        {3, 3, -kInf},
        {3, 1, -kInf},
    };
    for (const Range& r : ranges)
        expectNear(r.expected, LogSpaceMath::log10Sum(v, r.from, r.to), tol, "range");
    // Without an end the sum runs to the last element: 10^3 + 10^4 = 11000. A start equal to the
    // size is allowed and gives the empty sum.
    expectNear(std::log10(11000.0), LogSpaceMath::log10Sum(v, 2), tol, "from");
    expectNear(-kInf, LogSpaceMath::log10Sum(v, 4), tol, "from the end");
}

TYPED_TEST(LogSpaceTyped, NormalizeLog10) {
    using T = TypeParam;
    const double half = std::log10(0.5);
    // returned is the log10 value taken out of the vector: the total, or only the maximum with
    // maxOnly. For -1, -2, -3 the total is 0.111, so the first linear value is 0.1 / 0.111 = 100 /
    // 111; with maxOnly, -1 is subtracted from each value instead.
    struct Case { std::vector<double> in; bool keepLog, maxOnly; std::vector<double> out; double returned; };
    const Case cases[] = {
        {{0, 0}, false, false, {0.5, 0.5}, std::log10(2.0)},
        {{0, 0}, true, false, {half, half}, std::log10(2.0)},
        {{0, 0}, true, true, {0, 0}, 0},
        {{-1, -2, -3}, false, true, {0, -1, -2}, -1},  // keepLog is not consulted
        {{-1, -2, -3}, false, false, {100 / 111.0, 10 / 111.0, 1 / 111.0}, std::log10(0.111)},
        {{-kInf, 5}, true, false, {-kInf, 0}, 5},
        {{-kInf, 5}, false, false, {0, 1}, 5},
        {{}, false, false, {}, -kInf},
    };
    for (const Case& c : cases) {
        std::vector<T> v(c.in.begin(), c.in.end());
        // The vector is overwritten in place, so v is compared with the expected output after the
        // call.
        const T ret = LogSpaceMath::normalizeLog10(v, c.keepLog, c.maxOnly);
        expectNear(c.returned, ret, 4 * eps<T>() * 4, "returned");
        ASSERT_EQ(c.out.size(), v.size());
        for (size_t i = 0; i < v.size(); ++i) expectNear(c.out[i], v[i], 4 * eps<T>() * 4, "value");
    }
    // A long vector through the pointer form: linear values sum to 1 and keep
    // their ratios; the log form sums to 1 after exponentiation.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> dist(-12.0, 3.0);
    std::vector<T> in(37);
    for (T& x : in) x = static_cast<T>(dist(rng));
    // Both forms work in place, so each gets its own copy and in stays as the reference.
    std::vector<T> lin = in, lg = in;
    LogSpaceMath::normalizeLog10(lin.data(), lin.data() + lin.size(), false, false);
    LogSpaceMath::normalizeLog10(lg.data(), lg.data() + lg.size(), true, false);
    double sumLin = 0, sumLog = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        sumLin += lin[i];
        sumLog += std::pow(10.0, static_cast<double>(lg[i]));
        // Normalising subtracts one constant from all log values, so differences to the first
        // element must survive it. The factor 15 is the width of the drawn range, from -12 to 3.
        EXPECT_NEAR(static_cast<double>(in[i] - in[0]), std::log10(static_cast<double>(lin[i])) - std::log10(static_cast<double>(lin[0])),
                    64 * eps<T>() * 15);
    }
    EXPECT_NEAR(1.0, sumLin, 64 * eps<T>());
    EXPECT_NEAR(1.0, sumLog, 64 * eps<T>());
}

TYPED_TEST(LogSpaceTyped, CachedLogFactorialAndBinomial) {
    using T = TypeParam;
    // The first index past the tables. It is taken from the current size because a fixed number
    // could fall inside them once they have grown.
    const int size = static_cast<int>(LogSpaceMath::tables<T>().log10Table.size());
    const double tolT = 4 * eps<T>();
    // Past the table: computed in double, then rounded to T.
    EXPECT_EQ(static_cast<T>(std::log10(static_cast<double>(size))), LogSpaceMath::log10Cached<T>(size));
    EXPECT_EQ(static_cast<T>(lnFactorial10(size)), LogSpaceMath::log10Factorial<T>(size));
    // Index 200 lies inside the tables whether or not they have grown, so the cached function must
    // return the stored entry bit for bit.
    EXPECT_EQ(LogSpaceMath::tables<T>().log10Table[200], LogSpaceMath::log10Cached<T>(200));
    EXPECT_EQ(LogSpaceMath::tables<T>().log10FactorialTable[200], LogSpaceMath::log10Factorial<T>(200));

    struct Case { const char* what; T got; double expected; double tol; };
    // Tolerances follow the largest term and not the result. log10(5000!) is about 16326, and
    // log10Binomial(52, 5) is only about 6.4 but comes from factorial terms near 68 that cancel.
    const Case cases[] = {
        {"log10Cached(-1)", LogSpaceMath::log10Cached<T>(-1), kNaN, 0},
        {"log10Cached(0)", LogSpaceMath::log10Cached<T>(0), -kInf, 0},
        {"log10Cached(1)", LogSpaceMath::log10Cached<T>(1), 0, 0},
        {"log10Cached(1000)", LogSpaceMath::log10Cached<T>(1000), 3, tolT * 3},
        {"log10Factorial(-1)", LogSpaceMath::log10Factorial<T>(-1), kNaN, 0},
        {"log10Factorial(0)", LogSpaceMath::log10Factorial<T>(0), 0, 0},
        {"log10Factorial(5)", LogSpaceMath::log10Factorial<T>(5), std::log10(120.0), tolT * 8},
        {"log10Factorial(5000)", LogSpaceMath::log10Factorial<T>(5000), lnFactorial10(5000), tolT * 16326},
        {"log10Binomial(3, 5)", LogSpaceMath::log10Binomial<T>(3, 5), kNaN, 0},
        {"log10Binomial(-1, 0)", LogSpaceMath::log10Binomial<T>(-1, 0), kNaN, 0},
        {"log10Binomial(5, -1)", LogSpaceMath::log10Binomial<T>(5, -1), kNaN, 0},
        {"log10Binomial(0, 0)", LogSpaceMath::log10Binomial<T>(0, 0), 0, 0},
        {"log10Binomial(7, 7)", LogSpaceMath::log10Binomial<T>(7, 7), 0, tolT * 8},
        {"log10Binomial(10, 3)", LogSpaceMath::log10Binomial<T>(10, 3), std::log10(120.0), tolT * 16},
        {"log10Binomial(52, 5)", LogSpaceMath::log10Binomial<T>(52, 5), std::log10(2598960.0), tolT * 200},
        // Beyond the table on both sides of the split.
        {"log10Binomial(600, 300)", LogSpaceMath::log10Binomial<T>(600, 300),
         lnFactorial10(600) - 2 * lnFactorial10(300), tolT * 2000},
    };
    for (const Case& c : cases) expectNear(c.expected, c.got, c.tol, c.what);
    // Default precision is double.
    static_assert(std::is_same_v<double, decltype(LogSpaceMath::log10Cached(3))>);
    static_assert(std::is_same_v<double, decltype(LogSpaceMath::log10Binomial(3, 1))>);
}

TYPED_TEST(LogSpaceTyped, Log10BinomialProbability) {
    using T = TypeParam;
    // Direct evaluation: log10 of C(n, k) p^k (1 - p)^(n - k).
    auto oracle = [](int n, int k, double p) {
        return lnFactorial10(n) - lnFactorial10(k) - lnFactorial10(n - k) + k * std::log10(p) +
               (n - k) * std::log10(1.0 - p);
    };
    struct Case { int n, k; double log10p, expected; const char* what; };
    // At log10p = 0 the term log10(1 - p) is -inf. With n = 5 and k = 3 it is multiplied by 2 and
    // the result is -inf; with k = 5 it is multiplied by 0, which gives NaN. The tiny positive
    // case drops that term and leaves log10(C(5, 3)) = log10(10) plus 3 * 1e-19.
    const Case cases[] = {
        {10, 3, std::log10(0.3), oracle(10, 3, 0.3), "p = 0.3"},
        {20, 0, std::log10(0.5), 20 * std::log10(0.5), "k = 0"},
        {1000, 10, -2.0, oracle(1000, 10, 0.01), "past the factorial table"},
        {62, 1, -3.0, oracle(62, 1, 0.001), "Phred 30"},
        {5, 3, 0.5, kNaN, "log10p above 1e-18"},
        {5, 3, 1e-17, kNaN, "log10p just above 1e-18"},
        // 0 < log10p <= 1e-18: the (1 - p) term is taken as 0.
        {5, 3, 1e-19, std::log10(10.0) + 3e-19, "tiny positive log10p"},
        {5, 3, 0.0, -kInf, "p = 1, k < n"},
        {5, 5, 0.0, kNaN, "p = 1, k = n"},
        {3, 5, -1.0, kNaN, "k > n"},
    };
    for (const Case& c : cases) {
        const T got = LogSpaceMath::log10BinomialProbability(c.n, c.k, static_cast<T>(c.log10p));
        // The factorial terms cancel: the error follows log10(n!), not the result.
        const double tol = 8 * eps<T>() * (lnFactorial10(c.n) + std::fabs(c.expected) + 1);
        expectNear(c.expected, got, tol, c.what);
    }
}

// Grows the tables for the rest of the process; other tests read the sizes
// they need at run time, so the order of tests does not matter.
TYPED_TEST(LogSpaceTyped, EnsureLog10TablesGrows) {
    using T = TypeParam;
    // t refers to the table set itself, so sizes read through it follow the growth below.
    const LogSpaceTables<T>& t = LogSpaceMath::tables<T>();
    // A copy of the values is needed here, since comparing the table with a view of itself would
    // prove nothing.
    const std::vector<T> jacobianBefore(t.jacobianTable.begin(), t.jacobianTable.end());
    // When the tables already hold more than 500 entries, asking for the current size must leave
    // them as they are.
    const size_t grown = std::max<size_t>(t.log10Table.size(), 500);
    LogSpaceMath::ensureLog10Tables<T>(static_cast<int>(grown));
    ASSERT_EQ(grown, t.log10Table.size());
    ASSERT_EQ(grown, t.log10FactorialTable.size());
    LogSpaceMath::ensureLog10Tables<T>(10);  // never shrinks
    LogSpaceMath::ensureLog10Tables<T>(-5);
    EXPECT_EQ(grown, t.log10Table.size());
    // The whole range is checked again, so old entries must have kept their values and new
    // factorials must continue the running sum from the old end.
    for (size_t i = 1; i < grown; ++i) {
        EXPECT_EQ(static_cast<T>(std::log10(static_cast<double>(i))), t.log10Table[i]) << i;
        const double f = lnFactorial10(static_cast<int>(i));
        EXPECT_NEAR(f, static_cast<double>(t.log10FactorialTable[i]), i * eps<T>() * std::max(f, 1.0) + 1e-12) << i;
    }
    EXPECT_EQ(t.log10Table[400], LogSpaceMath::log10Cached<T>(400));
    EXPECT_EQ(t.log10FactorialTable[400], LogSpaceMath::log10Factorial<T>(400));
    EXPECT_EQ(jacobianBefore, std::vector<T>(t.jacobianTable.begin(), t.jacobianTable.end()));
    if constexpr (std::is_same_v<T, double>) {
        // The other name grows the same double tables.
        const size_t floatSize = LogSpaceMath::floatTables.log10Table.size();
        // The argument is a number of entries, so with grown + 7 the last valid index is grown +
        // 6. The float set must keep its size, as the two sets grow independently.
        LogSpaceMath::ensureCache(static_cast<int>(grown + 7));
        EXPECT_EQ(grown + 7, t.log10Table.size());
        EXPECT_EQ(floatSize, LogSpaceMath::floatTables.log10Table.size());
        EXPECT_NEAR(lnFactorial10(static_cast<int>(grown + 6)), t.log10FactorialTable[grown + 6], 1e-10);
    }
}
