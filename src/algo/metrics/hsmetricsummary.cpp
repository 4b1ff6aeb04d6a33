// The summary of the hybrid-selection counters: rates, coverage of baits
// and targets, fold-80 penalty, GC dropouts, library size and penalties.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/metrics/hsmetric.h"

// Fills in the derived rates from the raw counters. The divisions by read, bait, selected-base and
// territory totals are guarded, so a zero denominator leaves the field as resetDerived() left it.
// The steps build on each other: the fold-80 penalty divides the mean target coverage and must
// follow it, and finalize() needs both results of this method before it can work out penalties.
void TargetMetric::summarize() {
    resetDerived();
    if (TOTAL_READS == 0) return;
    widenDepths();
    PCT_PF_READS = double(PF_READS) / double(TOTAL_READS);
    PCT_PF_UQ_READS = double(PF_UNIQUE_READS) / double(TOTAL_READS);
    if (PF_UNIQUE_READS > 0) PCT_PF_UQ_READS_ALIGNED = double(PF_UQ_READS_ALIGNED) / double(PF_UNIQUE_READS);

    // On-bait and near-bait bases together count as selected. With 60 on, 20 near and 20 off bait,
    // PCT_SELECTED_BASES is 0.8, PCT_OFF_BAIT 0.2 and ON_BAIT_VS_SELECTED 60 / 80 = 0.75.
    const int64_t selected = ON_BAIT_BASES + NEAR_BAIT_BASES;
    const int64_t all = selected + OFF_BAIT_BASES;
    if (all > 0) {
        PCT_SELECTED_BASES = double(selected) / double(all);
        PCT_OFF_BAIT = double(OFF_BAIT_BASES) / double(all);
    }
    if (selected > 0) ON_BAIT_VS_SELECTED = double(ON_BAIT_BASES) / double(selected);
    if (info->baitTerritory > 0) {
        MEAN_BAIT_COVERAGE = double(ON_BAIT_BASES) / double(info->baitTerritory);
        // Enrichment is the on-bait share of the bases over the bait share of the genome. If 60 of
        // 100 bases are on bait and baits make up 1% of the genome, it is 0.6 / 0.01 = 60.
        if (info->genomeSize > 0 && all > 0)
            FOLD_ENRICHMENT = (double(ON_BAIT_BASES) / double(all)) /
                              (double(info->baitTerritory) / double(info->genomeSize));
    }

    // Only the presence of the variable counts: an empty value also turns the dump on.
    if (getenv("debugDump")) dumpDepths();

    // Target coverage: targets in genome order; a target whose deepest base
    // has depth 1 or less counts as not covered and keeps its bases out of
    // the histogram and the mean.
    std::vector<int64_t> histogram(1024, 0);
    int64_t territory = 0, zeroCoverage = 0, coveredBases = 0, depthSum = 0;
    int64_t above[7] = {};
    // Strictly greater than 1, 9, 19 and so on means at least 2, 10, 20 and so on. The order must
    // match the field list in pct below, since both are walked with the same k.
    static const int kThresholds[7] = {1, 9, 19, 29, 39, 49, 99};  // d > these
    for (size_t c = 0; c < targets->size(); c++) {
        const auto& list = (*targets)[c];
        for (size_t t = 0; t < list.size(); t++) {
            // Every target adds to the territory, covered or not, so the PCT_TARGET_BASES fields
            // are shares of the whole target area, while the mean is taken over covered targets
            // only.
            territory += uint32_t(list[t].end - list[t].begin);
            // The key is the contig's base plus the index of the target in its list. Reordering a
            // list without rebuilding the keys would pair targets with the wrong depths.
            auto found = targetDepth.find((*contigKeyBase)[c] + uint32_t(t));
            const DepthArray* depth = found == targetDepth.end() ? nullptr : &found->second;
            bool covered = false;
            if (depth)
                for (int16_t d : *depth)
                    if (d > 1) {
                        covered = true;
                        break;
                    }
            if (!covered) {
                zeroCoverage++;
                continue;
            }
            coveredBases += int64_t(depth->size());
            for (int16_t d : *depth) {
                // The depth is used as an index, so it must not be negative. Being 16 bits wide,
                // it can grow the histogram to 32,768 entries at most.
                if (size_t(d) >= histogram.size()) histogram.resize(size_t(d) + 1, 0);
                histogram[size_t(d)]++;
                depthSum += d;
                for (int k = 0; k < 7; k++) above[k] += d > kThresholds[k];
            }
        }
    }
    if (coveredBases > 0) MEAN_TARGET_COVERAGE = double(depthSum) / double(coveredBases);

    int64_t histogramTotal = 0;
    for (int64_t n : histogram) histogramTotal += n;
    // A fifth of the covered bases. The loop below finds the smallest depth i at which a fifth of
    // them have depth i or less, so four fifths are at that depth or above. For ten bases, one at
    // depth 5, one at 8 and eight at 30, g is 2, i is 8 and the penalty is 25.3 / 8, about 3.16.
    const int64_t g = int64_t(0.2 * double(histogramTotal));
    // If a fifth of the bases have depth 0, the wanted depth would be 0 and the division
    // impossible, so the penalty keeps its reset value. The same holds for fewer than five bases,
    // where g is 0.
    if (histogram[0] < g) {
        int64_t cumulative = histogram[0];
        for (size_t i = 1; i < histogram.size(); i++) {
            cumulative += histogram[i];
            if (cumulative >= g) {
                FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / double(i);
                break;
            }
        }
    }
    if (targetIntervalCount > 0) ZERO_CVG_TARGETS_PCT = double(zeroCoverage) / double(targetIntervalCount);
    if (territory != 0) {
        double* pct[7] = {&PCT_TARGET_BASES_2X,  &PCT_TARGET_BASES_10X, &PCT_TARGET_BASES_20X, &PCT_TARGET_BASES_30X,
                          &PCT_TARGET_BASES_40X, &PCT_TARGET_BASES_50X, &PCT_TARGET_BASES_100X};
        for (int k = 0; k < 7; k++) *pct[k] = double(above[k]) / double(territory);
    }

    // GC dropout: target bases and coverage per GC percent.
    int64_t gcBases[101] = {}, gcCoverage[101] = {};
    for (size_t c = 0; c < targets->size(); c++) {
        const auto& list = (*targets)[c];
        for (size_t t = 0; t < list.size(); t++) {
            // The GC fraction must lie between 0 and 1 for the bin to stay within the 101 entries.
            const int bin = int(std::round(100.0 * info->targetGC[c][t]));
            if (list[t].end > list[t].begin) gcBases[bin] += list[t].end - list[t].begin;
            auto found = targetDepth.find((*contigKeyBase)[c] + uint32_t(t));
            if (found == targetDepth.end()) continue;
            // 64-bit: a saturated target over 65,537 bases long passes 2^31.
            for (int16_t d : found->second) gcCoverage[bin] += d;
        }
    }
    int64_t totalBases = 0, totalCoverage = 0;
    for (int j = 0; j <= 100; j++) {
        totalBases += gcBases[j];
        totalCoverage += gcCoverage[j];
    }
    for (int j = 0; j <= 100; j++) {
        // Compares a bin's share of the coverage with its share of the target bases, in percentage
        // points. A bin with 10% of the bases but 4% of the coverage gives -6 and adds 6 to a
        // dropout. Without any coverage the quotient is a not-a-number, the test below fails and
        // both dropouts stay as reset.
        const double diff = (double(gcCoverage[j]) / double(totalCoverage) - double(gcBases[j]) / double(totalBases)) * 100;
        if (diff < 0) {
            // Bin 50 adds to both dropouts.
            if (j <= 50) AT_DROPOUT -= diff;
            if (j >= 50) GC_DROPOUT -= diff;
        }
    }
}

// Writes one line per target with a positive depth sum to stderr: contig, range, sum, then the
// depth of each base. The start is printed 1-based.
void TargetMetric::dumpDepths() const {
    for (size_t c = 0; c < targets->size(); c++) {
        const auto& list = (*targets)[c];
        for (size_t t = 0; t < list.size(); t++) {
            auto found = targetDepth.find((*contigKeyBase)[c] + uint32_t(t));
            if (found == targetDepth.end()) continue;
            int64_t sum = 0;
            for (int16_t d : found->second) sum += d;
            if (sum <= 0) continue;
            std::string line = stringPrintf("%s:%u-%u:%ld:", list[t].contig, list[t].begin + 1, list[t].end, sum);
            for (size_t i = 0; i < found->second.size(); i++)
                appendPrintf(line, i ? ", %d" : "%d", int(found->second[i]));
            line += '\n';
            fputs(line.c_str(), stderr);
            fflush(stderr);
        }
    }
}

// Estimates the number of distinct molecules X from n pairs, c of them unique, by solving c / X =
// 1 - exp(-n / X). The unknown x is X in units of c. Without duplicates the equation has no finite
// solution, so the result is 0. For n = 100 and c = 80 the root lies between 215 and 216, and 215
// is returned.
int64_t librarySizeEstimate(int64_t n, int64_t c) {
    if (n - c <= 0 || n <= 0) return 0;
    const double pairs = double(n), unique = double(c);
    auto f = [&](double x) { return unique / (unique * x) - 1 + std::exp(-pairs / (unique * x)); };
    if (f(1.0) < 0)
        throw std::runtime_error(stringPrintf("Invalid values for pairs and unique pairs: %ld, %ld", n, c));
    // f is positive below the root and negative above it, so m grows until it lies beyond the root
    // and the bisection has a bracket.
    double m = 100;
    while (f(m) >= 0) m *= 10;
    double lo = 1, hi = m;
    for (int i = 0; i < 40; i++) {
        const double mid = (lo + hi) * 0.5;
        const double v = f(mid);
        if (v == 0) break;
        if (v > 0) lo = mid;
        else if (v < 0) hi = mid;
    }
    return int64_t((lo + hi) * unique * 0.5);
}

// Finds how many times the present pairs must be sequenced for the goal depth, then turns the
// unique yield at that point into a penalty. Returns 0 without a library size and -1 when no
// usable answer is found.
double hsPenalty(int64_t librarySize, const BaitSetInfo& info, const TargetMetric& metric, int goal) {
    if (librarySize <= 0) return 0;
    const double L = double(librarySize);
    const double mean =
        info.targetTerritory > 0 ? double(metric.ON_TARGET_FROM_PAIR_BASES) / double(info.targetTerritory) : 0;
    const double fold = metric.FOLD_80_BASE_PENALTY;
    const double onTarget =
        metric.PF_UQ_BASES_ALIGNED > 0 ? double(metric.ON_TARGET_BASES) / double(metric.PF_UQ_BASES_ALIGNED) : 0;
    double m = 0;
    bool up = false;
    if (mean > 0) {
        // The factor by which unique coverage must grow, with unevenness included: goal 30, mean
        // 20 and fold 2 give 3.
        m = double(goal) / mean * fold;
        // Unique yield levels off, so for m above 1 the yield at t = m falls short and the search
        // starts upwards; below 1 it starts downwards. Setting the direction first keeps the first
        // step from being halved.
        up = m >= 1;
    }
    const double pairs = double(metric.PF_SELECTED_PAIRS), unique = double(metric.PF_SELECTED_UNIQUE_PAIRS);
    double t = m, step = 1;
    for (int i = 0; i < 10000; i++) {
        const double v = pairs * t;
        // Expected unique pairs after v pairs drawn from L molecules, relative to the unique pairs
        // now.
        const double w = L * (1 - std::exp(-v / L)) / unique;
        if (std::fabs(w - m) <= 0.001 * m) {
            if (t == -1 || v <= 0) return -1;
            const double x = m * unique / v;
            if (!(x > 0) || !(onTarget > 0)) return -1;
            return (1 / x) * fold * (1 / onTarget);
        }
        if (w > m) {
            if (up) {
                // The step is halved whenever the direction turns, so the search closes in on the
                // crossing.
                step /= 2;
                up = false;
            }
            t -= step;
        } else if (w < m) {
            if (!up) {
                step /= 2;
                up = true;
            }
            t += step;
        } else {
            t += up ? step : -step;
        }
    }
    return -1;
}

void HsMetric::finalize() {
    // summarize() must come first, as the penalties read FOLD_80_BASE_PENALTY, and the library
    // size must be set before the loop that passes it on.
    summarize();
    BAIT_DESIGN_EFFICIENCY = PCT_USABLE_BASES_ON_BAIT = PCT_USABLE_BASES_ON_TARGET = 0;
    if (info->baitTerritory > 0) BAIT_DESIGN_EFFICIENCY = double(info->targetTerritory) / double(info->baitTerritory);
    if (PF_BASES > 0) {
        PCT_USABLE_BASES_ON_BAIT = double(ON_BAIT_BASES) / double(PF_BASES);
        PCT_USABLE_BASES_ON_TARGET = double(ON_TARGET_BASES) / double(PF_BASES);
    }
    HS_LIBRARY_SIZE = librarySizeEstimate(PF_SELECTED_PAIRS, PF_SELECTED_UNIQUE_PAIRS);
    double* penalties[6] = {&HS_PENALTY_10X, &HS_PENALTY_20X, &HS_PENALTY_30X,
                            &HS_PENALTY_40X, &HS_PENALTY_50X, &HS_PENALTY_100X};
    const int goals[6] = {10, 20, 30, 40, 50, 100};
    for (int k = 0; k < 6; k++) *penalties[k] = hsPenalty(HS_LIBRARY_SIZE, *info, *this, goals[k]);
}
