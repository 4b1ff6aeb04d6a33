/*
 * Writes calibration results in three forms: a text report, a binary part and the rows of a CSV
 * plot. The text form first passes over the quality entries to get empirical qualities,
 * reported-quality estimates and the histogram for quantizing, and the tables after it depend on
 * that pass. The binary form dumps arguments, layout and raw entries slot by slot. Both read the
 * same entry arrays, where a slot without entries is a null pointer. The plot works from a
 * QualCalTable instead and sums its entries by read group, covariate value and event before
 * printing.
 */
#include "algo/readproc/qualcaltablefile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include "algo/readproc/qualcalcounts.h"
#include "driver/sysutil.h"
#include "readdata/qualcaltable.h"

namespace {
constexpr int kTableQ = qualcal::kQualityCount;
const char* const kHead = "#:BREVANTO_QCAL_TABLE";

const char* orNull(const std::string& s) { return s.empty() ? "null" : s.c_str(); }
const char* boolText(bool b) { return b ? "true" : "false"; }

// Errors are stored as whole numbers scaled by kErrorScale, which leaves room for the fractions of
// an error that BAQ puts on a base.
double errorsOf(uint64_t fixed) { return double(fixed) / QualCalEntry::kErrorScale; }

// "QualCal_print_max_error": the largest errors value of all entries.
void printMaxError(const QualCalCounts& counts) {
    if (!getenv("QualCal_print_max_error")) return;
    uint64_t most = 0;
    for (const auto& slot : counts.slots)
        if (slot)
            for (size_t i = 0; i < counts.entriesPerGroup; ++i) most = std::max(most, slot[i].errors);
    long value = long(errorsOf(most));
    // Counts the binary digits of the whole part: 1000 gives 10 bits and 0 gives 0.
    int bits = 0;
    for (unsigned long v = (unsigned long)value; v; v >>= 1) ++bits;
    fprintf(stderr, "maxError = %ld, %d bits\n", value, bits);
}

void writeArguments(std::string& out, const QualCalArguments& a) {
    // The 5 matches the number of tables in the report, and 2:17 the columns and rows of this one,
    // so adding or removing a row below means changing the 17.
    appendPrintf(out, "#:BREVANTO_QCAL_TABLE.V1:5\n%s:2:17;\n", kHead);
    appendPrintf(out, "%s:Arguments:Recalibration argument collection values used in this run\nArgument\tValue\n", kHead);
    appendPrintf(out, "binary_tag_name\t%s\n", orNull(a.binary_tag_name));
    out += "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n";
    appendPrintf(out, "default_platform\t%s\n", orNull(a.default_platform));
    appendPrintf(out, "deletions_default_quality\t%d\n", int(int8_t(a.deletions_default_quality)));
    appendPrintf(out, "force_platform\t%s\n", orNull(a.force_platform));
    appendPrintf(out, "indels_context_size\t%d\n", a.indels_context_size);
    appendPrintf(out, "insertions_default_quality\t%d\n", int(int8_t(a.insertions_default_quality)));
    appendPrintf(out, "low_quality_tail\t%d\n", int(int8_t(a.low_quality_tail)));
    appendPrintf(out, "maximum_cycle_value\t%d\n", a.maximum_cycle_value);
    appendPrintf(out, "mismatches_context_size\t%d\n", a.mismatches_context_size);
    appendPrintf(out, "mismatches_default_quality\t%d\n", int(int8_t(a.mismatches_default_quality)));
    appendPrintf(out, "no_standard_covs\t%s\n", boolText(a.no_standard_covs));
    appendPrintf(out, "quantizing_levels\t%d\n", a.quantizing_levels);
    out += "recalibration_report\tnull\n";
    appendPrintf(out, "run_without_dbsnp\t%s\n", boolText(a.run_without_dbsnp));
    out += "solid_nocall_strategy\tTHROW_EXCEPTION\nsolid_recal_mode\tSET_Q_ZERO\n\n";
}

void writeText(QualCalCounts& counts, std::ostream& stream) {
    const QualCalArguments& a = counts.arguments;
    const int maxQ = a.maximum_quality;
    const int bins = std::max(maxQ + 1, 1);
    std::string out;
    writeArguments(out, a);

    // Reported qualities per slot and event, from the quality entries,
    // whose empirical qualities also fill the histogram to quantize.
    std::vector<uint64_t> histogram(size_t(bins), 0);
    std::vector<double> reported(counts.slots.size() * 3, double(maxQ));
    for (size_t s = 0; s < counts.slots.size(); ++s) {
        QualCalEntry* entries = counts.slots[s].get();
        if (!entries) continue;
        for (int e = 0; e < 3; ++e) {
            // An event's block starts with its total and the kTableQ quality entries follow, hence
            // the + 1. Index q stands for the reported quality q - o, where o is the event's
            // offset.
            QualCalEntry* byQuality = entries + counts.blockOffset(e) + 1;
            const int o = qualcal::kEventOffset[e];
            double n = 0, expected = 0;
            for (int q = 0; q < kTableQ; ++q) {
                QualCalEntry& entry = byQuality[q];
                if (!entry.observations) continue;
                const double empirical = entry.empirical(maxQ, q - o);
                const long bin = std::lround(empirical);
                if (bin >= 0 && bin < bins) histogram[size_t(bin)] += entry.observations;
                // The estimate averages error probabilities, not qualities: 900 observations at 30
                // expect 0.9 errors and 100 at 20 expect 1, so 1.9 in 1000 gives 27.21, where the
                // plain mean would be 29.
                n += double(entry.observations);
                expected += double(entry.observations) * qualcal::phredToProb(q - o);
            }
            // Every quality of the event above the counted range: no
            // estimate from them, so the highest quality stands.
            if (n > 0) reported[s * 3 + size_t(e)] = -10.0 * std::log10(expected / n);
        }
    }

    // Has to wait until the loop above has filled the histogram from the slots.
    const std::vector<int> quantized = quantizeQualities(histogram, a.quantizing_levels, counts.minCountedQuality, maxQ);
    appendPrintf(out, "%s:3:%d\n%s:Quantized:Quality quantization map\nQualityScore\tCount\tQuantizedScore\n", kHead, bins,
            kHead);
    for (int q = 0; q < bins; ++q)
        appendPrintf(out, "%d\t%llu\t%d\n", q, (unsigned long long)histogram[size_t(q)], quantized[size_t(q)]);
    out += "\n";

    // Rows of the three RecalTables, each section counted before its head.
    auto section = [&](int columns, const char* name, const char* header, const std::string& rows, size_t count) {
        appendPrintf(out, "%s:%d:%zu\n%s:%s:\n%s\n", kHead, columns, count, kHead, name, header);
        out += rows;
        out += "\n";
    };
    std::string rows;
    size_t count = 0;
    for (size_t s = 0; s < counts.slots.size(); ++s) {
        QualCalEntry* entries = counts.slots[s].get();
        if (!entries) continue;
        for (int e = 0; e < 3; ++e) {
            QualCalEntry& total = entries[counts.blockOffset(e)];
            if (!total.observations) continue;
            const double estimated = reported[s * 3 + size_t(e)];
            appendPrintf(rows, "%s\t%c\t%.4f\t%.4f\t%llu\t%.2f\n", counts.names[s].c_str(), qualcal::kEventLetters[e],
                    total.empirical(maxQ, estimated), estimated, (unsigned long long)total.observations,
                    errorsOf(total.errors));
            ++count;
        }
    }
    section(6, "RecalTable0", "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", rows,
            count);

    rows.clear();
    count = 0;
    for (size_t s = 0; s < counts.slots.size(); ++s) {
        QualCalEntry* entries = counts.slots[s].get();
        if (!entries) continue;
        for (int e = 0; e < 3; ++e) {
            const QualCalEntry* byQuality = entries + counts.blockOffset(e) + 1;
            for (int q = 0; q < kTableQ; ++q) {
                const QualCalEntry& entry = byQuality[q];
                if (!entry.observations) continue;
                // Prints the stored empiricalQuality instead of calling empirical() again. The
                // first pass made that call for these same entries, so it has to run before this
                // table.
                appendPrintf(rows, "%s\t%d\t%c\t%.2f\t%llu\t%.2f\n", counts.names[s].c_str(), q - qualcal::kEventOffset[e],
                        qualcal::kEventLetters[e], entry.empiricalQuality, (unsigned long long)entry.observations,
                        errorsOf(entry.errors));
                ++count;
            }
        }
    }
    section(6, "RecalTable1", "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors", rows, count);

    rows.clear();
    count = 0;
    // Adds to the shared rows and count, so contexts and cycles end up in one table. The loops
    // below go through the slots once for contexts and then again for cycles, which fixes the row
    // order.
    auto covariateRow = [&](size_t s, int e, int q, const std::string& value, const char* name, QualCalEntry& entry) {
        const int o = qualcal::kEventOffset[e];
        appendPrintf(rows, "%s\t%d\t%s\t%s\t%c\t%.2f\t%llu\t%.2f\n", counts.names[s].c_str(), q - o, value.c_str(), name,
                qualcal::kEventLetters[e], entry.empirical(maxQ, q - o), (unsigned long long)entry.observations,
                errorsOf(entry.errors));
        ++count;
    };
    for (size_t s = 0; s < counts.slots.size(); ++s) {
        QualCalEntry* entries = counts.slots[s].get();
        if (!entries) continue;
        for (int e = 0; e < 3; ++e) {
            const int k = counts.contextSize(e);
            const int keys = counts.contextKeys(e) - 1;  // the invalid key is not written
            for (int q = 0; q < kTableQ; ++q)
                for (int c = 0; c < keys; ++c) {
                    QualCalEntry& entry = entries[counts.contextOffset(e, q, c)];
                    if (entry.observations) covariateRow(s, e, q, qualcal::contextString(c, k), "Context", entry);
                }
        }
    }
    for (size_t s = 0; s < counts.slots.size(); ++s) {
        QualCalEntry* entries = counts.slots[s].get();
        if (!entries) continue;
        for (int e = 0; e < 3; ++e)
            for (int q = 0; q < kTableQ; ++q)
                for (int cycle = counts.minCycle; cycle <= counts.maxCycle; ++cycle) {
                    // Cycles are stored from index 0: with minCycle -500, cycle -500 is at index 0
                    // and cycle 1 at index 501.
                    QualCalEntry& entry = entries[counts.cycleOffset(e, q, cycle - counts.minCycle)];
                    if (entry.observations) covariateRow(s, e, q, std::to_string(cycle), "Cycle", entry);
                }
    }
    section(8, "RecalTable2",
            "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors",
            rows, count);
    stream.write(out.data(), std::streamsize(out.size()));
}

// Writes, in this order, the arguments, nine int32 layout values, the slot count, and per slot an
// entry count followed by the name length, the name and the entries. Numbers and entries go out as
// they lie in memory, so a reader needs the same byte order and the same QualCalEntry layout.
void writePart(const QualCalCounts& counts, std::ostream& out) {
    counts.arguments.write(out);
    int32_t layout[9];
    QualCalCounts::layoutOf(counts.arguments, layout);
    // These three values are taken from the counts themselves, in place of what layoutOf set from
    // the arguments.
    layout[4] = counts.minCountedQuality;
    layout[7] = counts.minCycle;
    layout[8] = counts.maxCycle;
    const int32_t n = int32_t(counts.slots.size());
    out.write(reinterpret_cast<const char*>(layout), sizeof layout);
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    for (size_t s = 0; s < counts.slots.size(); ++s) {
        const QualCalEntry* entries = counts.slots[s].get();
        const int32_t m = entries ? int32_t(counts.entriesPerGroup) : 0;
        // A slot without entries is written as a bare 0, which keeps the positions of later slots.
        out.write(reinterpret_cast<const char*>(&m), sizeof m);
        if (!m) continue;
        const uint32_t length = uint32_t(counts.names[s].size());
        out.write(reinterpret_cast<const char*>(&length), sizeof length);
        out.write(counts.names[s].data(), length);
        out.write(reinterpret_cast<const char*>(entries), std::streamsize(size_t(m) * sizeof(QualCalEntry)));
    }
}
}  // namespace

// Merges neighbouring bins, cheapest pair first, until the number of levels is reached, and
// returns a score for each quality. A bin covers start up to but not including end. Bins stay
// sorted and without gaps, so candidates for a merge are neighbours in the vector.
std::vector<int> quantizeQualities(const std::vector<uint64_t>& histogram, int levels, int minQuality,
                                   int maxQuality) {
    struct Bin {
        int start, end;
        uint64_t count;
        int64_t errors;
        double level;
    };
    const int n = int(histogram.size());
    std::vector<Bin> initial;
    for (int q = 0; q < n; ++q) {
        const double p = qualcal::phredToProb(q);
        // The error count is cut to a whole number: 1050 observations at quality 20 give 10
        // errors, and the level is log10(0.01) = -2.
        initial.push_back(Bin{q, q + 1, histogram[size_t(q)], int64_t(double(histogram[size_t(q)]) * p), std::log10(p)});
    }
    std::vector<Bin> bins = initial;
    // Stops at one bin, so a levels value of 0 or less cannot empty the vector.
    while (bins.size() >= 2 && int64_t(bins.size()) > int64_t(levels)) {
        size_t best = 0;
        double bestPenalty = std::numeric_limits<double>::infinity();
        Bin bestBin{};
        for (size_t a = 0; a + 1 < bins.size(); ++a) {
            const Bin& x = bins[a];
            const Bin& y = bins[a + 1];
            Bin merged{x.start, y.end, x.count + y.count, x.errors + y.errors, 0.0};
            double penalty = 0;
            if (merged.count) {
                // The ones added keep the logarithm finite when errors is 0. Merging 1050
                // observations at 20 with 1500 at 30 gives 10 + 1 errors, so the level is log10(12
                // / 2551) = -2.33, which later rounds to a score of 23.
                merged.level = std::log10(double(merged.errors + 1) / double(merged.count + 1));
                // Qualities up to minQuality add no penalty, so merging among them is free.
                // initial must stay unmerged, as it is indexed by quality here.
                for (int q = std::max(x.start, minQuality + 1); q < y.end; ++q)
                    penalty += double(initial[size_t(q)].count) * std::fabs(initial[size_t(q)].level - merged.level);
            }
            if (penalty < bestPenalty) {
                bestPenalty = penalty;
                best = a;
                bestBin = merged;
            }
        }
        bins[best] = bestBin;
        bins.erase(bins.begin() + ptrdiff_t(best) + 1);
    }
    std::vector<int> scores(size_t(n), 0);
    for (const Bin& bin : bins) {
        int score;
        // A quality that was not merged keeps its own value. A merged bin gets the quality of its
        // level, at least 1, and one without observations gets the highest quality.
        if (bin.end - bin.start == 1)
            score = bin.start;
        else if (!bin.count)
            score = maxQuality > 0 ? maxQuality : 1;
        else
            score = int(std::clamp<long>(std::lround(-10.0 * bin.level), 1, std::max(maxQuality, 1)));
        for (int q = bin.start; q < bin.end; ++q) scores[size_t(q)] = score;
    }
    return scores;
}

void writeQualCalTable(QualCalCounts& counts, std::ostream& out, bool partFile) {
    printMaxError(counts);
    if (partFile)
        writePart(counts, out);
    else
        writeText(counts, out);
}

// An empty path means that no table is wanted. Failing to open or to write throws, and a failed
// write can leave a partial file at path.
void writeQualCalTable(QualCalCounts& counts, const std::string& path, bool partFile) {
    if (path.empty()) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::invalid_argument("Error: failed to open table file " + path);
    writeQualCalTable(counts, out, partFile);
    // Closing flushes the buffer, so a write that fails late shows in the stream state tested
    // next.
    out.close();
    if (!out) throw std::runtime_error("Error: failed to write table file " + path);
}

// ---------------------------------------------------------------------------
// Plot

namespace {
// A CSV field as RFC 4180 writes it: a read-group name may hold a comma or a
// double quote (SAM allows both), which would otherwise shift the columns.
std::string csvField(const std::string& text) {
    // Text without special characters is returned as it is. Otherwise the whole is wrapped in
    // quotes and an inner quote is doubled: a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}
}  // namespace

// The columns must stay in the order of the format string in writeQualCalPlot, which writes the
// rows but not this header.
const char* const kQualCalPlotHeader =
    "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,AverageReportedQuality,"
    "Accuracy,Recalibration";

void writeQualCalPlot(const QualCalTable& table, std::ostream& out, const std::string& label) {
    struct Aggregate {
        double reported = 0;
        int64_t observations = 0;
        int64_t errors = 0;
        // Counts of a damaged table may come near the int64 limit: the sums
        // stop there rather than wrap to negative numbers.
        static int64_t clamped(uint64_t v) { return int64_t(std::min<uint64_t>(v, INT64_MAX)); }
        static int64_t sum(int64_t a, int64_t b) {
            int64_t s;
            return __builtin_add_overflow(a, b, &s) ? INT64_MAX : s;
        }
        // The observation-weighted mean of the reported qualities, taken in
        // error-probability space.
        void add(const QualCalEntry& entry) {
            const int64_t n = clamped(entry.observations);
            // The first entry is taken over as it stands, which also avoids dividing by a count of
            // zero.
            if (observations == 0) {
                reported = entry.reportedQuality;
                observations = n;
                errors = clamped(entry.errors);
                return;
            }
            // 100 observations at 10 and 100 at 20 expect 10 + 1 errors in 200, which gives 12.60.
            // This has to come before the sums are updated, because it weighs with the old
            // observation count.
            reported = -10.0 *
                       std::log10((double(observations) * std::pow(10.0, -reported / 10.0) +
                                   double(n) * std::pow(10.0, -entry.reportedQuality / 10.0)) /
                                  (double(observations) + double(n)));
            observations = sum(observations, n);
            errors = sum(errors, clamped(entry.errors));
        }
    };
    // The numbers are map keys, so a read group's rows come out as contexts, cycles and then
    // quality scores. They also index kKindNames, whose first two places are unused.
    enum { kContext = 2, kCycle = 3, kQuality = 4 };
    static const char* const kKindNames[5] = {"", "", "Context", "Cycle", "QualityScore"};
    static const char* const kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};
    // Read group, kind, value text (in text order), event.
    std::map<std::string, std::map<int, std::map<std::string, std::map<int, Aggregate>>>> rows;
    for (const auto& [group, events] : table.qualityTotals)
        for (const auto& [e, byQuality] : events)
            for (const auto& [q, entry] : byQuality)
                rows[group][kQuality][std::to_string(int(q) - qualcal::kEventOffset[e])][e].add(entry);
    // q is not part of the key, so a context or cycle is summed over its reported qualities.
    auto byValue = [&](const auto& totals, int kind) {
        for (const auto& [group, events] : totals)
            for (const auto& [e, byQuality] : events)
                for (const auto& [q, values] : byQuality)
                    for (const auto& [value, entry] : values) rows[group][kind][value][e].add(entry);
    };
    byValue(table.contextTotals, kContext);
    byValue(table.cycleTotals, kCycle);

    std::string text;
    for (const auto& [group, kinds] : rows) {
        const std::string groupField = csvField(group);
        for (const auto& [kind, values] : kinds)
            for (const auto& [value, events] : values)
                for (const auto& [e, agg] : events) {
                    // The sum is still in the stored scale and is converted here. The accuracy
                    // column is empirical minus reported quality: 27 against 30 prints as -3.00.
                    const double errors = errorsOf(uint64_t(agg.errors));
                    const double empirical = estimateEmpiricalQuality(uint64_t(agg.observations),
                                                                      table.arguments.maximum_quality, agg.reported,
                                                                      errors);
                    appendPrintf(text, "%s,%s,%s,%s,%ld,%.2f,%.2f,%.2f,%.2f,%s\n", groupField.c_str(), value.c_str(),
                            kKindNames[kind], kEventNames[e], long(agg.observations), errors, empirical, agg.reported,
                            empirical - agg.reported, label.c_str());
                }
    }
    out.write(text.data(), std::streamsize(text.size()));
}
