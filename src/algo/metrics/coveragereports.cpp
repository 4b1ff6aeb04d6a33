/*
 * Turns per-shard depth statistics into the tab-separated report files, with a separate file for
 * each partition mask. Shards of one region accumulate in a running record. When the region
 * changes, or at the end, that record is completed: it is added to the run total, to the interval
 * histograms and to a single gene record, and may yield an interval summary line. The other
 * reports are written in the final step from these accumulated statistics, so the last region must
 * be completed first. Gene records have to be set up before the first shard arrives, because
 * rebuilding them drops their statistics.
 */
#include "algo/metrics/coveragereports.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/readmetrics.h"
#include "driver/runfiles.h"

namespace {
// The sums of the counts from each bin to the last.
std::vector<int64_t> sumsFromBin(const std::vector<int64_t>& counts) {
    // Runs from the last bin down, so one pass is enough: counts {5, 3, 2} give {10, 5, 2}.
    // Element 0 is the sum over all bins, and an empty input gives an empty result.
    std::vector<int64_t> sums(counts.size(), 0);
    int64_t running = 0;
    for (size_t i = counts.size(); i-- > 0;) {
        running += counts[i];
        sums[i] = running;
    }
    return sums;
}

// The gene query takes signed 32-bit positions, so anything above INT32_MAX becomes INT32_MAX
// instead of wrapping to a negative number.
int32_t clampToInt32(Locus position) { return position > Locus(INT32_MAX) ? INT32_MAX : int32_t(position); }

// The bins a histogram was built with; the run's for one never filled.
const HistogramBins& binsOf(const DepthHistogram& h, const HistogramBins& runBins) {
    return h.bins ? *h.bins : runBins;
}
}  // namespace

CoverageReports::CoverageReports(CoverageReportSettings s) : settings(std::move(s)) {}

CoverageReports::~CoverageReports() {
    // A slot can exist with a null file: looking up the mask creates it before the open, which may
    // throw.
    for (auto& [mask, file] : intervalSummaries)
        if (file.first) fclose(file.first);
}

std::string CoverageReports::reportPath(int32_t mask, const char* suffix) const {
    return settings.outputPath + "." + settings.typeName(mask) + "_" + suffix;
}

void CoverageReports::loadGeneList(const std::string& path) {
    // Loads into a local table and takes it over only on success, so a failed load leaves the
    // earlier genes and their records as they were.
    auto table = std::make_unique<RefSeqTable>();
    if (!table->load(path)) throw std::invalid_argument(settings.algoName + ": failed to load " + path);
    genes = std::move(table);
    makeGeneRecords();
}

std::vector<std::string> CoverageReports::geneContigs() const {
    std::vector<std::string> names;
    if (genes)
        for (const auto& [contig, transcripts] : genes->transcriptsByChrom) names.push_back(contig);
    return names;
}

void CoverageReports::makeGeneRecords() {
    // Records are shifted by one against the gene ids, so the gene at index 4 has record 5. The
    // assign discards statistics and partition values, which must then be set again.
    geneRecords.assign(genes->genesById.size() + 1, GeneRecord());
    geneRecords[0].name = "UNKNOWN";
    for (size_t i = 0; i < genes->genesById.size(); i++) geneRecords[i + 1].name = genes->genesById[i]->name;
}

void CoverageReports::setPartitionValues(const std::map<int32_t, std::vector<PartitionKey>>& keysByMask) {
    if (!genes) return;
    makeGeneRecords();
    for (GeneRecord& record : geneRecords)
        for (const auto& [mask, keys] : keysByMask) {
            ValueHistograms& values = record.stats.byPartition[mask];
            // A key without data gets a default histogram, and a key listed twice keeps its first
            // entry.
            for (const PartitionKey& key : keys) values.try_emplace(key);
        }
}

void CoverageReports::mergeShard(const Interval* source, CoverageStats&& shardStats) {
    // Regions are told apart by address, not by content, and the pointer is dereferenced when the
    // region completes, so the Interval must outlive that moment. For shards of A, A, B, the first
    // starts the record, the second is added, and the third completes A and starts B. Shards of a
    // region must arrive consecutively, or it would be completed more than once.
    if (currentRegion && source != currentRegion) {
        // Must come before the assignment below, which overwrites the finished region's
        // statistics.
        completeRegion(*currentRegion, current);
        current = std::move(shardStats);
    } else if (!currentRegion) {
        current = std::move(shardStats);
    } else {
        current.add(shardStats);
    }
    currentRegion = source;
}

void CoverageReports::completeRegion(const Interval& region, const CoverageStats& stats) {
    totalStats.add(stats);
    for (const auto& [mask, values] : stats.byPartition) {
        // Works on this region's own histograms, not on the run total, because the interval
        // statistics look at one region at a time.
        updateIntervalHistograms(values, *settings.bins, intervalHistograms[mask]);
        if (!settings.omitIntervalStat) writeIntervalSummary(region, mask, values, stats);
    }
    if (genes) {
        // One query per completed region; the first overlapping gene takes it.
        size_t record = 0;
        // Without an overlapping gene the index stays 0, so the region's depth goes to UNKNOWN.
        // With one, the whole region counts for that gene alone.
        if (genes->getOverlapGenes(region.contig, clampToInt32(region.begin), clampToInt32(region.end), overlapping))
            record = size_t(overlapping.front()->id) + 1;
        geneRecords[record].stats.add(stats);
    }
}

FILE* CoverageReports::openReport(const std::string& path) {
    registerOutputFile(path);
    FILE* file = fopen(path.c_str(), "w");
    if (!file) throw std::invalid_argument(settings.algoName + ": cannot open file " + path + ", " + strerror(errno));
    return file;
}

void CoverageReports::closeReport(FILE*& file, const std::string& path) {
    closeWrittenFile(file, path, settings.algoName);
}

FILE* CoverageReports::summaryFile(std::pair<FILE*, std::string>& slot, int32_t mask, const char* suffix,
                                   const char* firstColumn, const ValueHistograms& values) {
    auto& [file, path] = slot;
    // The header is written once, from the values of the first call. Later rows carry no keys of
    // their own, so they need the same values in the same map order to stay under their columns.
    if (file) return file;
    path = reportPath(mask, suffix);
    file = openReport(path);
    fprintf(file, "%s\ttotal_coverage\taverage_coverage", firstColumn);
    for (const auto& [key, h] : values) {
        const std::string l = settings.label(key);
        const char* s = l.c_str();
        fprintf(file, "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", s, s, s, s, s);
        // The doubled percent sign prints one: label S1 with threshold 15 gives "S1_%_above_15".
        for (int32_t t : settings.covThresh) fprintf(file, "\t%s_%%_above_%d", s, t);
    }
    fputc('\n', file);
    return file;
}

void CoverageReports::writeValueFields(FILE* file, const DepthHistogram& h, double mean) {
    // The order of quantiles and thresholds has to match the headers written by summaryFile and
    // writeSampleSummary.
    fprintf(file, "\t%ld\t%.2f\t%s\t%s\t%s", long(h.depthSum), mean, granularQuantile(h, 0.25).c_str(),
            granularQuantile(h, 0.5).c_str(), granularQuantile(h, 0.75).c_str());
    for (int32_t t : settings.covThresh) fprintf(file, "\t%.1f", percentAbove(h, t));
}

void CoverageReports::writeIntervalSummary(const Interval& region, int32_t mask, const ValueHistograms& values,
                                           const CoverageStats& stats) {
    FILE* file = summaryFile(intervalSummaries[mask], mask, "interval_summary", "Target", values);
    // Begin is zero-based and end exclusive, so adding 1 to begin alone gives a one-based
    // inclusive range: 99 and 200 print as 100-200. The 1e-12 lifts exact ties so that they round
    // up: depth 1 over 8 loci is 0.125, which would print as 0.12 but now prints as 0.13.
    fprintf(file, "%s:%u-%u\t%ld\t%.2f", region.contig, region.begin + 1, region.end, long(stats.totalDepth),
            double(stats.totalDepth) / double(stats.lociCount) + 1e-12);
    for (const auto& [key, h] : values)
        writeValueFields(file, h, h.depthSum == 0 ? 0 : double(h.depthSum) / double(stats.lociCount) + 1e-12);
    fputc('\n', file);
}

void CoverageReports::writeSampleSummary() {
    for (const auto& [mask, values] : totalStats.byPartition) {
        const std::string path = reportPath(mask, "summary");
        FILE* file = openReport(path);
        fputs("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3", file);
        for (int32_t t : settings.covThresh) fprintf(file, "\t%%_bases_above_%d", t);
        fputc('\n', file);
        for (const auto& [key, h] : values) {
            fputs(settings.label(key).c_str(), file);
            // Each value is divided by the loci of the whole run, not by its own histogram's
            // count, so the means in this report share one denominator.
            const double mean = h.depthSum == 0 ? 0 : double(h.depthSum) / double(totalStats.lociCount) + 1e-12;
            writeValueFields(file, h, mean);
            fputc('\n', file);
        }
        fprintf(file, "Total\t%ld\t%.2f\tN/A\tN/A\tN/A\n", long(totalStats.totalDepth),
                double(totalStats.totalDepth) / double(totalStats.lociCount) + 1e-12);
        closeReport(file, path);
    }
}

void CoverageReports::writeSampleStatistics() {
    for (const auto& [mask, values] : totalStats.byPartition) {
        // The header below is built from the first value, so a mask without values gets no file.
        if (values.empty()) continue;
        const std::string path = reportPath(mask, "statistics");
        FILE* file = openReport(path);
        const DepthHistogram& first = values.begin()->second;
        const HistogramBins& bins = binsOf(first, *settings.bins);
        const size_t n = first.counts.size();
        fputs("Sources_of_reads", file);
        // Prints n - 1 bounded columns, and the open-ended one after the loop makes n, one per bin
        // of the first histogram.
        for (size_t j = 1; j < n; j++) fprintf(file, "\tfrom_%d_to_%d)", bins.edge(int64_t(j) - 1), bins.edge(int64_t(j)));
        fprintf(file, "\tfrom_%d_to_inf\n", bins.edge(int64_t(n) - 1));
        for (const auto& [key, h] : values) {
            fputs(settings.label(key).c_str(), file);
            for (int64_t c : h.counts) fprintf(file, "\t%ld", long(c));
            fputc('\n', file);
        }
        closeReport(file, path);
    }
}

void CoverageReports::writeCumulativeCoverage() {
    for (const char* suffix : {"cumulative_coverage_counts", "cumulative_coverage_proportions"}) {
        // "cumulative_coverage_" is 20 characters long, so index 20 is the first letter of
        // "counts" or "proportions". Changing that prefix means changing the index.
        const bool proportions = suffix[20] == 'p';
        for (const auto& [mask, values] : totalStats.byPartition) {
            if (values.empty()) continue;
            const std::string path = reportPath(mask, suffix);
            FILE* file = openReport(path);
            const DepthHistogram& first = values.begin()->second;
            const HistogramBins& bins = binsOf(first, *settings.bins);
            const size_t n = first.counts.size();
            fputc('\t', file);
            for (size_t i = 0; i < n; i++) fprintf(file, "\tgte_%d", bins.edge(int64_t(i)));
            fputc('\n', file);
            for (const auto& [key, h] : values) {
                fputs(settings.label(key).c_str(), file);
                const std::vector<int64_t> sums = sumsFromBin(h.counts);
                for (size_t i = 0; i < n; i++) {
                    // The first value sets the number of columns; a histogram with fewer bins is
                    // filled up with zeros.
                    const int64_t s = i < sums.size() ? sums[i] : 0;
                    if (proportions)
                        fprintf(file, "\t%.2f", double(s) / double(sums.empty() ? 0 : sums[0]));
                    else
                        fprintf(file, "\t%ld", long(s));
                }
                fputc('\n', file);
            }
            closeReport(file, path);
        }
    }
}

void CoverageReports::writeIntervalStatistics() {
    for (const auto& [mask, list] : intervalHistograms) {
        if (list.empty()) continue;
        const std::string path = reportPath(mask, "interval_statistics");
        FILE* file = openReport(path);
        const HistogramBins& bins = list[0].bins ? *list[0].bins : *settings.bins;
        const size_t n = list[0].counts.size();
        fputc('\t', file);
        for (size_t i = 0; i < n; i++) fprintf(file, "\tdepth>=%d", bins.edge(int64_t(i)));
        fputc('\n', file);
        // Row k, counted from 0, is labelled with k + 1 samples, and its columns sum the intervals
        // from that depth bin upwards.
        for (size_t k = 0; k < list.size(); k++) {
            fprintf(file, "At_least_%d_samples", int(k + 1));
            const std::vector<int64_t> sums = sumsFromBin(list[k].counts);
            for (size_t i = 0; i < n; i++) fprintf(file, "\t%ld", long(i < sums.size() ? sums[i] : 0));
            fputc('\n', file);
        }
        closeReport(file, path);
    }
}

void CoverageReports::writeGeneSummary() {
    std::map<int32_t, std::pair<FILE*, std::string>> files;
    try {
        for (const GeneRecord& record : geneRecords) {
            const CoverageStats& g = record.stats;
            for (const auto& [mask, values] : g.byPartition) {
                // Called before the depth check, so the file and its header exist even when no
                // gene has any depth; such genes just get no line.
                FILE* file = summaryFile(files[mask], mask, "gene_summary", "Gene", values);
                if (g.totalDepth == 0) continue;
                fprintf(file, "%s\t%ld\t%.2f", record.name.c_str(), long(g.totalDepth),
                        double(g.totalDepth) / double(g.lociCount) + 1e-12);
                for (const auto& [key, h] : values)
                    writeValueFields(file, h,
                                     h.depthSum == 0 ? 1e-12 : double(h.depthSum) / double(h.lociCount) + 1e-12);
                fputc('\n', file);
            }
        }
        for (auto& [mask, file] : files) closeReport(file.first, file.second);
    } catch (...) {
        // After a failure the files still held are closed without a check, so that the first error
        // is the one passed on.
        for (auto& [mask, file] : files)
            if (file.first) fclose(file.first);
        throw;
    }
}

void CoverageReports::finish() {
    // No later shard will arrive to complete the last region, so it happens here, before any
    // report reads the totals. If no shard was merged, there is nothing to complete.
    if (currentRegion) {
        completeRegion(*currentRegion, current);
        currentRegion = nullptr;
        current.clear();
    }
    if (!settings.omitSampleStat) {
        writeSampleSummary();
        writeSampleStatistics();
    }
    if (!settings.omitLocusStat) writeCumulativeCoverage();
    for (auto& [mask, file] : intervalSummaries)
        if (file.first) closeReport(file.first, file.second);
    if (!settings.omitIntervalStat) writeIntervalStatistics();
    if (genes) writeGeneSummary();
}
