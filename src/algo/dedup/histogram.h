// A binned histogram of doubles: bin k counts the values in
// (min + (k - 1) * binsize, min + k * binsize], values above cap fall into
// cap's bin. Dedup keeps one per library for the optical duplicates of its
// duplicate groups (min 1, binsize 1: bin k counts the value k + 1).
#pragma once
#include <cstdint>
#include <vector>

class Histogram {
public:
    Histogram() = default;
    Histogram(double min, double binsize, double cap) : binsize(binsize), min(min), cap(cap), maxSeen(min) {}

    void add(double x);
    // Both histograms have the same min and binsize.
    Histogram& operator+=(const Histogram& other);
    // Empties the counts; maxSeen goes back to min.
    void reset();

    std::vector<int32_t> counts;
    double binsize = 1;
    double min = 1;
    double cap = 2147483647;
    double maxSeen = 1;
};
