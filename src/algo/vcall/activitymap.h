// Where the haplotype callers assemble: per-position activity smoothed by a
// Gaussian kernel, cut into active regions (runs above 0.002, split at a
// local minimum when a run grows too long). Positions are kept sparsely
// and dropped once final and inactive or handed out in a region.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

class ActivityMap {
public:
    // Half kernel for distances 0..radius, normalised, then trimmed to the
    // distances whose weight reaches minWeight.
    ActivityMap(int radius, double sigma, double minWeight);

    // Empties the map for a new interval starting at start.
    void reset(unsigned start);
    // How far beyond the last added position contributions may still land.
    int lookahead() const { return kernel.empty() ? 50 : int(kernel.size()) + 49; }
    // One value and one extent per position of [begin, end). A value with
    // an extent e >= 1 counts at every position within e' = min(e,
    // lookahead - radius) of it, so it never reaches a final position.
    void add(unsigned begin, unsigned end, const double* values, const int* extents);
    // The next final active region; the callers loop while it is true.
    bool nextRegion(unsigned& begin, unsigned& end, unsigned minSize, unsigned maxSize);
    // Drops positions at or after min(bound, end) and makes everything final.
    void truncate(unsigned bound);

    std::map<unsigned, double> values;
    std::vector<double> kernel;
    unsigned start = 0;
    unsigned end = 0;
    unsigned finalBound = 0;

private:
    void addPoint(unsigned p, double v);
};
