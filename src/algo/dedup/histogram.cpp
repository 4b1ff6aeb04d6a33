/*
 * Fills, adds up and empties the bins; counts grows only as far as the highest bin reached.
 */
#include "algo/dedup/histogram.h"

#include <algorithm>
#include <cmath>

void Histogram::add(double x) {
    maxSeen = std::max(maxSeen, x);
    double v = std::min(cap, x);
    double bin = std::ceil((v - min) / binsize);
    // With min 1 and binsize 1, x = 3 gives bin 2; values at or below min land in bin 0.
    size_t k = bin > 0 ? size_t(bin) : 0;
    if (counts.size() < k + 1) counts.resize(k + 1, 0);
    counts[k] += 1;
}

Histogram& Histogram::operator+=(const Histogram& other) {
    if (counts.size() < other.counts.size()) counts.resize(other.counts.size(), 0);
    for (size_t k = 0; k < other.counts.size(); k++) counts[k] += other.counts[k];
    maxSeen = std::max(maxSeen, other.maxSeen);
    return *this;
}

void Histogram::reset() {
    counts.clear();
    maxSeen = min;
}
