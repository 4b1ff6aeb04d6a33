/*
 * Spreads activity values over neighbouring positions and hands out the active runs in ascending
 * order. add feeds addPoint and moves finalBound up to where later values can no longer reach;
 * nextRegion hands out regions up to that bound and erases them. Each interval needs reset first,
 * then add in ascending order, and truncate at its end to release the rest.
 */
#include "algo/vcall/activitymap.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {
constexpr double kActive = 0.002;

std::vector<double> gaussianKernel(int radius, double sigma) {
    std::vector<double> k(size_t(radius) + 1);
    for (int i = 0; i <= radius; ++i) k[size_t(i)] = std::exp(-double(i) * i / (2 * sigma * sigma)) / (sigma * 2.5066282746310002);
    // The centre counts once and every other weight twice, for both sides, so the full kernel sums
    // to 1.
    double sum = k[0];
    for (int i = 1; i <= radius; ++i) sum += 2 * k[size_t(i)];
    for (double& w : k) w /= sum;
    return k;
}
}  // namespace

ActivityMap::ActivityMap(int radius, double sigma, double minWeight) {
    if (radius < 0) return;
    std::vector<double> k = gaussianKernel(radius, sigma);
    int trimmed = radius;
    for (int i = radius; i >= 0; --i)
        if (k[size_t(i)] >= minWeight) {
            trimmed = i;
            break;
        }
    kernel = gaussianKernel(trimmed, sigma);
}

void ActivityMap::reset(unsigned s) {
    values.clear();
    start = s;
    end = 0;
    finalBound = 0;
}

void ActivityMap::addPoint(unsigned p, double v) {
    if (kernel.empty()) {
        values[p] += v;
        return;
    }
    const int64_t R = int64_t(kernel.size()) - 1;
    const int64_t below = int64_t(p) - int64_t(start);
    if (below < -R) return;
    // Positions before start are skipped: with start 100, p 98 and R 5, below is -2 and d runs
    // from 2 to 5, giving 100 to 103.
    const int64_t lo = -std::min(below, R);
    // Positions ascend: each one after the first is found from the last.
    auto hint = values.end();
    for (int64_t d = lo; d <= R; ++d) {
        const unsigned x = unsigned(int64_t(p) + d);
        hint = values.try_emplace(hint, x, 0.0);
        hint->second += v * kernel[size_t(std::llabs(d))];
        ++hint;
    }
}

void ActivityMap::add(unsigned begin, unsigned e, const double* v, const int* extents) {
    const int reach = kernel.empty() ? lookahead() : lookahead() - (int(kernel.size()) - 1);
    for (unsigned p = begin; p < e; ++p) {
        const double x = v[p - begin];
        if (x == 0) continue;  // NaN is added
        const int extent = extents ? extents[p - begin] : 0;
        if (extent < 1) {
            addPoint(p, x);
            continue;
        }
        // reach works out to 50, and reach plus the radius equals lookahead(), so a later position
        // cannot change one below finalBound.
        const int64_t spread = std::min(extent, reach);
        const int64_t from = std::max<int64_t>(-std::min<int64_t>(p, spread), int64_t(start) - int64_t(p));
        for (int64_t d = from; d <= spread; ++d) addPoint(unsigned(int64_t(p) + d), x);
    }
    end = e;
    finalBound = e < unsigned(lookahead()) ? 0 : e - unsigned(lookahead());
}

bool ActivityMap::nextRegion(unsigned& begin, unsigned& regionEnd, unsigned minSize, unsigned maxSize) {
    const unsigned F = finalBound;
    if (F <= maxSize) {
        begin = regionEnd = 0;
        return false;
    }
    begin = regionEnd = F;
    while (!values.empty() && values.begin()->first < F && values.begin()->second <= kActive)
        values.erase(values.begin());
    if (values.empty() || values.begin()->first >= F) return false;
    auto it = values.begin();
    begin = it->first;
    // A region of the largest size must fit below the bound, otherwise its end could still change.
    // This also keeps limit from overflowing.
    if (uint64_t(begin) + maxSize > F) {
        regionEnd = begin;
        return false;
    }
    const unsigned limit = begin + maxSize;
    unsigned e = begin + 1, cut = 0;
    double minDip = DBL_MAX;
    auto prev = it;  // value[x - 1]
    double a = 0;    // value[x - 2], 0 before the run
    for (++it; it != values.end() && it->first == e && it->second > kActive && e < limit; ++it) {
        const unsigned x = e;
        const double c = it->second, b = prev->second;
        // Position x - 1 is a local minimum and the cut falls right after it; of equal dips the
        // later wins. Values 0.5, 0.3, 0.4 at 10 to 12 with minSize 2 give cut = 12.
        if (x >= begin + minSize && b <= minDip && c >= b && a > b) {
            cut = x;
            minDip = b;
        }
        a = b;
        prev = it;
        ++e;
    }
    if (e == limit && cut) {
        // The loop stops before testing a dip at limit - 1, which needs the value at limit. If
        // that dip is the lowest, the full length is kept.
        auto at = values.find(limit);
        auto last = values.find(limit - 1), before = values.find(limit - 2);
        const bool keepWhole = at != values.end() && last != values.end() && before != values.end() &&
                               last->second <= minDip && at->second >= last->second &&
                               before->second > last->second;
        e = keepWhole ? limit : cut;
    }
    regionEnd = e;
    values.erase(values.begin(), values.lower_bound(e));
    return true;
}

void ActivityMap::truncate(unsigned bound) {
    // Smoothing also writes past end, and those positions are dropped too.
    end = std::min(bound, end);
    values.erase(values.lower_bound(end), values.end());
    finalBound = 4294967295u;
}
