// Number text of the VCF writers against printf, which it must match byte
// for byte: rounding ties, values next to them, signs, extremes.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#include <string>

#include "readdata/numbertext.h"

namespace {

std::string fixedText(double value, int decimals) {
    char buf[kNumberTextRoom];
    return std::string(buf, formatFixed(buf, value, decimals));
}

std::string printfText(double value, int decimals) {
    char buf[512];
    snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace

TEST(NumberTextTest, IntegersAsPrintf) {
    std::vector<int64_t> cases = {0, 1, -1, 9, 10, 99, 100, -100, 999999999, 1000000000, INT32_MAX, INT32_MIN,
                                  INT64_MAX, INT64_MIN, 4294967295LL, 4294967296LL, 1234567890LL};
    // Either side of every count of digits.
    for (int64_t p = 10; p <= 100000000000LL; p *= 10)
        for (int64_t v : {p - 1, p, p + 1, p + 37}) cases.push_back(v);
    for (int64_t v : cases) {
        char ours[32], theirs[32];
        *formatInteger(ours, v) = 0;
        snprintf(theirs, sizeof theirs, "%lld", (long long)v);
        EXPECT_STREQ(theirs, ours);
    }
}

TEST(NumberTextTest, FixedPointEdgesAsPrintf) {
    struct Case {
        double value;
        int decimals;
        const char* expect;
    } cases[] = {
        {45.678, 2, "45.68"},     {3.14159, 2, "3.14"},  {0.125, 2, "0.12"},   // a tie: half to even
        {0.375, 2, "0.38"},       {2.5, 0, "2"},         {3.5, 0, "4"},        {2.675, 2, "2.67"},  // 2.67499999...
        {1.005, 2, "1.00"},       {0.995, 2, "0.99"},    {-0.001, 2, "-0.00"}, {-0.0, 2, "-0.00"},
        {0.0, 2, "0.00"},         {3, 2, "3.00"},        {-12.345, 1, "-12.3"}, {999999999.995, 2, "1000000000.00"},
        {1e10, 2, "10000000000.00"}, {5e-324, 2, "0.00"}, {-5e-324, 9, "-0.000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expect, fixedText(c.value, c.decimals)) << c.value;
        EXPECT_EQ(printfText(c.value, c.decimals), fixedText(c.value, c.decimals)) << c.value;
    }
    // What printf writes for values that are not numbers or do not fit the
    // fast path.
    const double others[] = {INFINITY, -INFINITY, NAN, -NAN, 1e300, -DBL_MAX, 1e9, 123456789012.345};
    for (double v : others)
        for (int d : {0, 2, 9}) EXPECT_EQ(printfText(v, d), fixedText(v, d)) << v;
}

TEST(NumberTextTest, FixedPointSweepAsPrintf) {
    std::mt19937_64 random(12345);
    auto check = [](double v) {
        for (int d = 0; d <= 9; d++) ASSERT_EQ(printfText(v, d), fixedText(v, d)) << std::hexfloat << v << " " << d;
    };
    for (int i = 0; i < 4000; i++) {
        // Decimal ties and their neighbours one unit in the last place away,
        // where rounding the binary value exactly matters.
        double tie = double(int64_t(random() % 20000000) - 10000000) / 1000.0 + 0.0005;
        check(tie);
        check(std::nextafter(tie, 0.0));
        check(std::nextafter(tie, 1e18));
        // Eighths are exact binary ties for two decimals.
        check(double(int64_t(random() % 100000)) / 8.0);
        // Any bit pattern of a moderate magnitude.
        uint64_t bits = (random() & 0x800fffffffffffffULL) | (uint64_t(900 + random() % 240) << 52);
        double any;
        memcpy(&any, &bits, sizeof any);
        check(any);
    }
}
