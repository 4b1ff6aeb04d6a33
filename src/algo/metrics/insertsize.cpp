/*
 * Counts read pairs by insert size in one histogram per orientation and reports their spread.
 * Reads go through handleRead(), and merge() adds up the histograms of separate metrics.
 * finalize() then fixes the pair totals and summarizes the orientations that hold a large enough
 * share, which also trims their histograms. getTitles() and getLines() use those totals, summaries
 * and trimmed histograms, so finalize() has to run before them.
 */
#include "algo/metrics/insertsize.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <typeinfo>

#include "readdata/read.h"

namespace {
// Indexed by PairOrientation, as is the next table: a change to the enum's order must be made in
// both.
const char* const kOrientationNames[] = {"FR", "TANDEM", "RF"};
const char* const kCountColumns[] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};

// Paired, and none of: unmapped, mate unmapped, first of pair, secondary,
// duplicate, supplementary. Each pair counts once, through its second read.
constexpr uint16_t kSkippedFlags = 0x4 | 0x8 | 0x40 | 0x100 | 0x400 | 0x800;

// The values at ranks lo and hi (1-based) of a histogram holding n items:
// n/2 + 1 twice for odd n, n/2 and n/2 + 1 for even n.
template <class K>
void medianPair(const std::map<K, int64_t>& histogram, int64_t n, K& low, K& high) {
    const int64_t lowRank = n % 2 ? n / 2 + 1 : n / 2, highRank = n / 2 + 1;
    int64_t running = 0;
    bool haveLow = false;
    for (const auto& [value, count] : histogram) {
        running += count;
        if (!haveLow && running >= lowRank) {
            low = value;
            haveLow = true;
        }
        if (running >= highRank) {
            high = value;
            return;
        }
    }
}

int64_t totalCount(const InsertSizeHistogram& histogram) {
    int64_t n = 0;
    for (const auto& entry : histogram) n += entry.second;
    return n;
}
}  // namespace

double insertSizeMedian(const InsertSizeHistogram& histogram) {
    const int64_t n = totalCount(histogram);
    if (n == 0) return 0;
    if (n == 1) return histogram.begin()->first;
    int32_t low = 0, high = 0;
    medianPair(histogram, n, low, high);
    return (double(low) + double(high)) * 0.5;
}

void InsertSizeMetric::handleRead(const BAMRead* read, const std::string&, uint32_t) {
    const uint16_t flag = read->flag;
    if (!(flag & 0x1) || (flag & kSkippedFlags)) return;
    // TLEN -2147483648 has no 32-bit magnitude: it counts as the largest.
    const int32_t size = int32_t(std::min<int64_t>(std::llabs(int64_t(read->isize)), INT32_MAX));
    // A zero length tells nothing about the distance between the mates, so the pair is left out.
    if (size == 0) return;
    int orientation;
    const bool reverse = flag & 0x10;
    // Both mates on the same strand.
    if (reverse == bool(flag & 0x20)) {
        orientation = TANDEM;
    } else if (!reverse) {
        // The mate's 5' end lies at pos + isize: after pos is FR. Signed,
        // so that a mate end before position 0 is not taken for a huge one.
        orientation = int64_t(read->pos) + read->isize > int64_t(read->pos) ? FR : RF;
    } else {
        // A reverse read is FR when its mate starts before this read ends: with the mate at 100
        // and this read ending at 400 the two face each other.
        orientation = uint32_t(read->matePos) < uint32_t(read->end) ? FR : RF;
    }
    histograms[orientation][size]++;
}

void InsertSizeMetric::merge(const ReadMetrics& other) {
    // The reference cast throws if the other metric is of a different type.
    const InsertSizeMetric& o = dynamic_cast<const InsertSizeMetric&>(other);
    for (int k = 0; k < kOrientations; k++) {
        InsertSizeHistogram& to = histograms[k];
        // Both maps are sorted, so the place of one size is a good hint for the next. A poor hint
        // costs time but does not change the result.
        auto hint = to.begin();
        for (const auto& [size, count] : o.histograms[k]) {
            hint = to.try_emplace(hint, size, 0);
            hint->second += count;
        }
    }
}

void InsertSizeMetric::reset() {
    for (InsertSizeHistogram& histogram : histograms) histogram.clear();
}

bool InsertSizeMetric::reported(int orientation) const {
    // The share is cut to a whole number and must be exceeded: of 1000 pairs at 0.05, an
    // orientation needs 51. An orientation without pairs is not reported. The test uses
    // pairCounts, not the histogram, so trimming does not change the answer.
    const int32_t m = int32_t(double(total) * minimumFraction);
    return pairCounts[orientation] > m;
}

// The order matters: extremes, median, deviation and widths describe the full histogram, and only
// then is it trimmed for the mean and standard deviation.
InsertSizeSummary InsertSizeMetric::summarize(InsertSizeHistogram& h, double deviations) {
    InsertSizeSummary s;
    s.pairs = totalCount(h);
    if (h.empty()) return s;
    s.minimum = h.begin()->first;
    s.maximum = h.rbegin()->first;
    s.median = insertSizeMedian(h);

    // Keyed by double, because the median of an even number of pairs can end in .5.
    std::map<double, int64_t> deviationHistogram;
    for (const auto& [size, count] : h) deviationHistogram[std::fabs(size - s.median)] += count;
    if (s.pairs == 1) {
        s.medianAbsoluteDeviation = deviationHistogram.begin()->first;
    } else {
        double low = 0, high = 0;
        medianPair(deviationHistogram, s.pairs, low, high);
        // The picked deviations count by their whole part.
        s.medianAbsoluteDeviation = (double(int64_t(low)) + double(int64_t(high))) * 0.5;
    }

    static const double thresholds[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    // A window grows evenly around the whole part of the median, and widths[k] gets its width d
    // when the share inside first reaches threshold k. For {100: 1, 103: 8, 105: 1} it starts at
    // 103 with 80% and width 1, reaches 105 with 90% at width 5, and 100 with all pairs at width
    // 7.
    int64_t low = int64_t(s.median), high = low, d = 1;
    double covered = 0;
    auto countAt = [&](int64_t size) {
        // The window may run past the known sizes on one side while the other still grows.
        if (size < s.minimum || size > s.maximum) return 0.0;
        auto it = h.find(int32_t(size));
        return it == h.end() ? 0.0 : double(it->second);
    };
    while (low >= s.minimum || high <= s.maximum) {
        covered += countAt(low);
        // The first window is a single position, which must not be counted twice.
        if (high != low) covered += countAt(high);
        const double r = covered / double(s.pairs);
        // Zero marks a width not yet set, which works because d starts at 1. One step can pass
        // several thresholds.
        for (int k = 0; k < 9; k++)
            if (s.widths[k] == 0 && r >= thresholds[k]) s.widths[k] = d;
        if (r >= 0.99 && s.widths[9] == 0) {
            s.widths[9] = d;
            break;
        }
        // Nothing changes until the window reaches the next size present on
        // either side: go there at once, so that a few far outliers do not
        // cost a step per position in between.
        int64_t step = INT64_MAX;
        if (low > s.minimum) step = low - std::prev(h.lower_bound(int32_t(low)))->first;
        if (high < s.maximum) step = std::min<int64_t>(step, h.upper_bound(int32_t(high))->first - high);
        // Neither side has a size left to reach.
        if (step == INT64_MAX) break;
        low -= step;
        high += step;
        d += 2 * step;
    }

    // Only the long side is cut. With median 300, deviation 20 and a multiplier of 10 the cut is
    // 500: size 500 stays and 501 goes. As long as the multiplier is not negative, the lower
    // middle size survives, so n below is not 0.
    const int64_t cut = int64_t(s.median + s.medianAbsoluteDeviation * deviations);
    h.erase(h.upper_bound(int32_t(std::min<int64_t>(cut, INT32_MAX))), h.end());
    if (cut < INT32_MIN) h.clear();
    double n = 0, sum = 0;
    for (const auto& [size, count] : h) {
        n += double(count);
        sum += double(size) * double(count);
    }
    s.mean = sum / n;
    double squares = 0;
    for (const auto& [size, count] : h) squares += double(count) * (size - s.mean) * (size - s.mean);
    // One kept pair divides 0 by 0: a not-a-number, as intended.
    s.standardDeviation = std::sqrt(squares / (n - 1));
    return s;
}

void InsertSizeMetric::finalize() {
    // A second pass would take its counts from trimmed histograms.
    if (finalized) return;
    finalized = true;
    total = 0;
    // The counts of all orientations must be complete before the next loop, because reported()
    // compares each with the total.
    for (int k = 0; k < kOrientations; k++) {
        pairCounts[k] = totalCount(histograms[k]);
        total += pairCounts[k];
    }
    for (int k = 0; k < kOrientations; k++)
        if (reported(k)) summaries[k] = summarize(histograms[k], deviationMultiplier);
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) {
    titles.resize(2);
    titles[0] =
        "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
        "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
        "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
        "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT";
    titles[1] = "insert_size";
    for (int k = 0; k < kOrientations; k++)
        if (reported(k)) titles[1] += kCountColumns[k];
}

void InsertSizeMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    lines.assign(2, {});
    // New rows start with zeros, so a size seen in one orientation prints 0 for the others.
    // Columns follow the same order and the same reported() test as in getTitles().
    std::map<int32_t, std::array<int64_t, kOrientations>> rows;
    for (int k = 0; k < kOrientations; k++) {
        if (!reported(k)) continue;
        const InsertSizeSummary& s = summaries[k];
        const int64_t* w = s.widths;
        lines[0].push_back(stringPrintf(
            "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", s.median,
            s.medianAbsoluteDeviation, s.minimum, s.maximum, s.mean, s.standardDeviation, s.pairs,
            kOrientationNames[k], w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]));
        for (const auto& [size, count] : histograms[k]) rows[size][k] = count;
    }
    for (const auto& [size, counts] : rows) {
        std::string row = stringPrintf("%d", size);
        for (int k = 0; k < kOrientations; k++)
            if (reported(k)) appendPrintf(row, "\t%ld", counts[k]);
        lines[1].push_back(row);
    }
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(DriverContext* ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv) {
    // In help mode no factory is added, so no metric is created.
    if (!parseCommandLine(argc, argv,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s is_metrics\n\n",
                          nullptr, nullptr))
        return;
    addFactory(new InsertSizeMetricBuilder);
}

REGISTER_ALGO(InsertSizeMetricAlgo);
