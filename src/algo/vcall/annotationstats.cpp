/*
 * Computes exact and approximate test statistics from plain counts and value lists. The functions
 * keep no state between calls except a memo table and sort buffers, both per thread. rankSumTest
 * uses mannWhitneyUProbability for small groups and a normal approximation for others.
 * fisherTablePValue walks all tables with the same margins and weighs each by
 * hypergeometricTableProbability.
 */
#include "algo/vcall/annotationstats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "driver/logspacemath.h"

double mannWhitneyUProbability(int m, int n, int u) {
    if (u < 0) return 0;
    // The distribution is symmetric about mn / 2, so folding u and then ordering m and n lets
    // equivalent cases share a memo entry.
    if (u > (m * n) / 2) u = m * n - u;
    if (m > n) std::swap(m, n);
    if (n == 0) return u == 0 ? 1 : 0;
    // Per thread: annotators run on every worker at once.
    static thread_local std::unordered_map<uint64_t, double> memo;
    // Each number has 21 bits, so sizes and u must stay below 2^21 to give distinct keys.
    const uint64_t key = (uint64_t(uint32_t(m)) << 42) | (uint64_t(uint32_t(n)) << 21) | uint64_t(uint32_t(u));
    auto it = memo.find(key);
    if (it != memo.end()) return it->second;
    // The largest value belongs to the group of m with chance m / (m + n) and then beats all n
    // others; otherwise it adds nothing to U. For m = n = 1 and u = 0 this gives (0 + 1) / 2.
    double p = (m * mannWhitneyUProbability(m - 1, n, u - n) + n * mannWhitneyUProbability(m, n - 1, u)) / (m + n);
    memo.emplace(key, p);
    return p;
}

double hypergeometricTableProbability(const StrandTable& t) {
    const int a = t.cell[0], b = t.cell[1], c = t.cell[2], d = t.cell[3];
    auto lf = [](int x) { return LogSpaceMath::log10Factorial(x); };
    // Log factorials avoid overflow. The table {1, 1, 1, 1} gives 2!^4 / 4! = 2/3.
    double exponent = lf(a + b) + lf(c + d) + lf(a + c) + lf(b + d) - lf(a) - lf(b) - lf(c) - lf(d) - lf(a + b + c + d);
    return std::exp(2.302585092994046 * exponent);
}

double fisherTablePValue(StrandTable& t) {
    const int n = t.sum();
    if (n > 400)
        for (int& x : t.cell) x = int(x * (200.0 / n));
    // The second walk must begin again from the observed table, as the first one ends outside the
    // valid range.
    const StrandTable start = t;
    const double p0 = hypergeometricTableProbability(t);
    // The small margin keeps tables as likely as the observed one in the sum despite rounding.
    const double threshold = p0 + 1e-10 * p0;
    double sum = p0;
    for (;;) {
        // Moving one read along both diagonals keeps every row and column total.
        t.cell[0]--, t.cell[1]++, t.cell[2]++, t.cell[3]--;
        if (t.cell[0] < 0 || t.cell[3] < 0) break;
        double p = hypergeometricTableProbability(t);
        if (p <= threshold) sum += p;
    }
    t = start;
    for (;;) {
        t.cell[0]++, t.cell[1]--, t.cell[2]--, t.cell[3]++;
        if (t.cell[1] < 0 || t.cell[2] < 0) break;
        double p = hypergeometricTableProbability(t);
        if (p <= threshold) sum += p;
    }
    return std::min(sum, 1.0);
}

double strandOddsRatio(StrandTable t) {
    // In double: products of cell counts overflow an int from ~46,000 reads.
    const double a = t.cell[0] + 1.0, b = t.cell[1] + 1.0, c = t.cell[2] + 1.0, d = t.cell[3] + 1.0;
    // Adding the inverse makes the ratio blind to the direction of the bias; the 1 added to each
    // cell prevents division by zero. {9, 9, 19, 0} gives 20.05 x 1 / 0.05 and a result of ln 401,
    // about 6.0.
    const double ratio = (a * d) / (b * c) + (b * c) / (a * d);
    const double refRatio = std::min(a, b) / std::max(a, b);
    const double altRatio = std::min(c, d) / std::max(c, d);
    return std::log(ratio * refRatio / altRatio);
}

double excessHetPValue(HetCounts& h) {
    if (h.homRef > h.homAlt) std::swap(h.homRef, h.homAlt);
    const int64_t homRare = h.homRef, homCommon = h.homAlt, het = h.het;
    const int64_t rare = het + 2 * homRare;
    const int64_t N = het + homRare + homCommon;
    const int64_t common = 2 * N - rare;
    if (rare <= 1) return 0.5;
    // In 64 bits: rare x common overflows an int in large cohorts.
    int64_t mid = rare * common / (2 * N - 1);
    // The het count is rare - 2 x homRare, so only values of rare's parity occur; this is also why
    // q is indexed by x / 2.
    if ((mid & 1) != (rare & 1)) mid++;
    std::vector<double> q(size_t(rare / 2) + 1, 0.0);
    auto at = [&](int64_t x) -> double& { return q[size_t(x / 2)]; };
    // Starts near the expected het count with weight 1 and derives the others by ratios; dividing
    // by sum at the end makes them probabilities.
    at(mid) = 1;
    double sum = 1;
    for (int64_t x = mid; x < rare; x += 2) {
        const double r2 = double(rare - x), c2 = double(common - x);
        at(x + 2) = at(x) * r2 * c2 / (double(x + 1) * double(x + 2));
        sum += at(x + 2);
    }
    for (int64_t x = mid - 2; x >= 0; x -= 2) {
        const double r2 = double(rare - x), c2 = double(common - x);
        at(x) = at(x + 2) * double(x + 1) * double(x + 2) / (r2 * c2);
        sum += at(x);
    }
    // Half the observed count's weight plus all higher ones. With 2 hets and 2 common homs the
    // weights are 1 for 2 hets and 1/6 for none, giving 0.5 / (7/6) = 3/7.
    double p = 0.5 * at(het);
    for (int64_t x = het + 2; x <= rare; x += 2) p += at(x);
    return p / sum;
}

double rankSumTest(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t nx = x.size(), ny = y.size();
    if (nx == 0 || ny == 0) return NAN;
    static thread_local std::vector<double> sx, sy;
    sx.assign(x.begin(), x.end());
    sy.assign(y.begin(), y.end());
    std::sort(sx.begin(), sx.end());
    std::sort(sy.begin(), sy.end());
    // U: for each x value, the y values below it, ties counting one half.
    double U = 0;
    size_t below = 0;
    for (size_t i = 0; i < nx;) {
        const double v = sx[i];
        size_t cx = 0;
        while (i < nx && sx[i] == v) i++, cx++;
        while (below < ny && sy[below] < v) below++;
        size_t equal = 0;
        while (below + equal < ny && sy[below + equal] == v) equal++;
        // below only moves forward because both lists are sorted. x = {2, 3} against y = {1, 2}
        // gives 1.5 + 2 = 3.5.
        U += double(cx) * (double(below) + double(equal) / 2.0);
    }
    const double P = double(nx) * double(ny);
    if (nx <= 8 && ny <= 8 && (ny <= 7 || nx <= 5)) {
        const double pu = mannWhitneyUProbability(int(nx), int(ny), int(std::round(U)));
        // Solves the normal density for z squared, given the exact probability; a negative w means
        // the probability lies above the curve's peak, and z is taken as 0.
        const double w = -std::log(pu * pu * 2 * M_PI * double(nx + ny + 2) * P / 12.0);
        if (w < 0) return 0;
        return U - P / 2 < 0 ? -std::sqrt(w) : std::sqrt(w);
    }
    return (U - (P + 1) / 2) / std::sqrt(double(nx + ny + 1) * P / 12.0);
}
