#include "algo/vcall/activitymap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {
ActivityMap standard() { return ActivityMap(50, 17, 1e-5); }

// The regions of a map made final, in order.
std::vector<std::pair<unsigned, unsigned>> allRegions(ActivityMap& m, unsigned minSize, unsigned maxSize) {
    std::vector<std::pair<unsigned, unsigned>> out;
    m.truncate(m.end);
    unsigned b, e;
    while (m.nextRegion(b, e, minSize, maxSize)) out.push_back({b, e});
    return out;
}

// The cutting rules over a dense array of final values.
std::vector<std::pair<unsigned, unsigned>> denseRegions(const std::vector<double>& v, unsigned base, unsigned minSize,
                                                        unsigned maxSize) {
    std::vector<std::pair<unsigned, unsigned>> out;
    size_t i = 0;
    auto at = [&](size_t j) { return j < v.size() ? v[j] : 0.0; };
    while (i < v.size()) {
        if (!(at(i) > 0.002)) {
            ++i;
            continue;
        }
        size_t b = i, e = b + 1, cut = 0;
        double dip = 1e300;
        while (e < v.size() && at(e) > 0.002 && e < b + maxSize) {
            size_t x = e;
            double c = at(x), bb = at(x - 1), a = x - 1 == b ? 0 : at(x - 2);
            if (x >= b + minSize && bb <= dip && c >= bb && a > bb) {
                cut = x;
                dip = bb;
            }
            ++e;
        }
        if (e == b + maxSize && cut) {
            size_t lim = b + maxSize;
            bool keep = lim < v.size() && v[lim] != 0 && at(lim - 1) <= dip && at(lim) >= at(lim - 1) &&
                        at(lim - 2) > at(lim - 1);
            e = keep ? lim : cut;
        }
        out.push_back({unsigned(b) + base, unsigned(e) + base});
        i = e;
    }
    return out;
}
}  // namespace

TEST(ActivityMap, Kernel) {
    ActivityMap m = standard();
    ASSERT_EQ(m.kernel.size(), 51u);
    EXPECT_NEAR(m.kernel[0], 0.02354, 1e-5);
    EXPECT_NEAR(m.kernel[50], 0.000311, 1e-6);
    EXPECT_EQ(m.lookahead(), 100);
    EXPECT_EQ(ActivityMap(50, 17, 0.01).kernel.size(), 23u);  // trimmed where weights fall below
    EXPECT_EQ(ActivityMap(50, 17, 1.0).kernel.size(), 51u);   // even weight 0 is below: kept
    // A point of 1.0 spreads weights summing to 1 over p - 50 .. p + 50,
    // never below the start.
    m.reset(1000);
    double one = 1.0;
    m.add(2000, 2001, &one, nullptr);
    double sum = 0;
    for (auto& [p, v] : m.values) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(m.values.begin()->first, 1950u);
    EXPECT_EQ(m.values.rbegin()->first, 2050u);
    m.add(1010, 1011, &one, nullptr);
    EXPECT_EQ(m.values.begin()->first, 1000u);
}

// Random sparse activity, some of it with extents, added window by window:
// the same values as a dense convolution and the same regions.
TEST(ActivityMap, AgreesWithADenseConvolution) {
    std::mt19937 rng(8);
    for (int round = 0; round < 30; ++round) {
        ActivityMap m = standard();
        const unsigned start = 5000 + rng() % 100, length = 6000;
        m.reset(start);
        std::vector<double> dense(length + 200, 0.0);
        const int R = 50;
        for (unsigned w = start; w < start + length; w += 1000) {
            std::vector<double> v(1000, 0.0);
            std::vector<int> ext(1000, 0);
            for (int k = 0; k < 12; ++k) {
                size_t i = rng() % 1000;
                v[i] = std::uniform_real_distribution<double>(0.005, 0.6)(rng);
                if (rng() % 4 == 0) ext[i] = 1 + int(rng() % 80);
            }
            m.add(w, w + 1000, v.data(), ext.data());
            for (size_t i = 0; i < v.size(); ++i) {
                if (v[i] == 0) continue;
                int spread = ext[i] >= 1 ? std::min(ext[i], 50) : 0;
                for (int d = -spread; d <= spread; ++d) {
                    long p = long(w + i) + d;
                    if (p < long(start)) continue;
                    for (int k = -R; k <= R; ++k)
                        if (p + k >= long(start)) dense[size_t(p + k - start)] += v[i] * m.kernel[size_t(std::abs(k))];
                }
            }
        }
        for (auto& [p, v] : m.values) {
            ASSERT_LT(p - start, dense.size());
            EXPECT_NEAR(v, dense[p - start], 1e-12);
        }
        dense.resize(length);  // truncated at the end
        EXPECT_EQ(allRegions(m, 50, 300), denseRegions(dense, start, 50, 300));
    }
}

TEST(ActivityMap, Regions) {
    {
        // An isolated position above the threshold: a region of one.
        ActivityMap m = standard();
        m.reset(0);
        double v = 0.002 * 1.0005 / m.kernel[0];
        std::vector<double> w(1000, 0.0);
        w[500] = v;
        m.add(0, 1000, w.data(), nullptr);
        unsigned b, e;
        ASSERT_TRUE(m.nextRegion(b, e, 50, 300));
        EXPECT_EQ(b, 500u);
        EXPECT_EQ(e, 501u);
    }
    auto run = [](double dipValue, unsigned dipAt) {
        ActivityMap m = standard();
        m.reset(0);
        for (unsigned p = 1000; p < 2000; ++p) m.values[p] = 0.5;
        if (dipAt) m.values[1000 + dipAt] = dipValue;
        m.end = 3000;
        m.finalBound = 2900;
        unsigned b, e;
        EXPECT_TRUE(m.nextRegion(b, e, 50, 300));
        EXPECT_EQ(b, 1000u);
        return e - b;
    };
    EXPECT_EQ(run(0, 0), 300u);
    EXPECT_EQ(run(0.3, 119), 120u);    // the dip is the region's last position
    EXPECT_EQ(run(0.3, 30), 300u);     // before minSize: not a cut
    EXPECT_EQ(run(0.002, 119), 119u);  // exactly 0.002 is inactive
    {
        // Nothing is final while the final bound is at most maxSize.
        ActivityMap m = standard();
        m.reset(0);
        std::vector<double> w(350, 0.3);
        m.add(0, 350, w.data(), nullptr);
        unsigned b, e;
        EXPECT_FALSE(m.nextRegion(b, e, 50, 300));
        EXPECT_EQ(m.finalBound, 250u);
        m.truncate(350);
        EXPECT_EQ(m.finalBound, 4294967295u);
        EXPECT_TRUE(m.nextRegion(b, e, 50, 300));
        EXPECT_EQ(b, 0u);
        EXPECT_EQ(e, 300u);
        EXPECT_TRUE(m.nextRegion(b, e, 50, 300));
        EXPECT_EQ(b, 300u);
        EXPECT_EQ(e, 350u);
        EXPECT_FALSE(m.nextRegion(b, e, 50, 300));
    }
}

// A value with an extent counts at each position within min(extent, 50) of
// it, each one smoothed, and nothing lands below the final bound.
TEST(ActivityMap, ExtentsStayAboveTheFinalBound) {
    ActivityMap m = standard();
    m.reset(0);
    std::vector<double> zero(1000, 0.0);
    m.add(0, 1000, zero.data(), nullptr);
    ASSERT_EQ(m.finalBound, 900u);
    double v = 0.01;
    int extent = 1000;
    m.add(1000, 1001, &v, &extent);
    EXPECT_GE(m.values.begin()->first, 900u);
    EXPECT_EQ(m.values.begin()->first, 900u);
    EXPECT_EQ(m.values.rbegin()->first, 1100u);
    double sum = 0;
    for (auto& [p, x] : m.values) sum += x;
    EXPECT_NEAR(sum, 0.01 * 101, 1e-12);
}
