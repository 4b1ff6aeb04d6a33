/*
 * Counts the bases at each quality value over the accepted reads. handleRead() spreads the counts
 * over four lanes by base position, merge() adds histograms entry by entry, and getLines() sums
 * the lanes through countOf(). A metric whose oq flag is set counts nothing and yields an empty
 * table.
 */
#include "algo/metrics/qualdistribution.h"

#include <typeinfo>

#include "readdata/read.h"

namespace {
// Secondary, QC-failed and supplementary records are not counted.
constexpr uint16_t kQualDistSkippedFlags = 0x100 | 0x200 | 0x800;
}  // namespace

void QualityDistributionMetric::handleRead(const BAMRead* read, const std::string&, uint32_t) {
    if (*oq || (read->flag & kQualDistSkippedFlags)) return;
    reads++;
    const char* bases = read->sequence();
    const uint8_t* quals = read->qualities();
    // Consecutive bases mostly share a quality: four lanes keep the
    // increments of neighbours independent.
    int64_t* lane = histogram.data();
    for (int i = 0; i < read->seqLen; i++) {
        const char b = bases[i];
        // A quality above 127 (255 where the record stores none) has no
        // entry and is not counted.
        const bool counted = b != 'N' && b != 'n' && b != '.' && quals[i] < kQualities;
        // The mask keeps the index inside the lane for any byte, and uncounted bases add 0. Base 5
        // with quality 30 goes to lane 1, entry 128 + 30 = 158; quality 255 lands on entry 127 and
        // adds nothing.
        lane[(i & 3) * kQualities + (quals[i] & (kQualities - 1))] += counted;
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
    const QualityDistributionMetric& o = dynamic_cast<const QualityDistributionMetric&>(other);
    reads += o.reads;
    for (size_t k = 0; k < histogram.size(); k++) histogram[k] += o.histogram[k];
}

void QualityDistributionMetric::reset() {
    reads = 0;
    // The size is kept, because handleRead() writes to fixed positions without checking it.
    histogram.assign(histogram.size(), 0);
}

int64_t QualityDistributionMetric::countOf(int quality) const {
    int64_t n = 0;
    for (int l = 0; l < kLanes; l++) n += histogram[l * kQualities + quality];
    return n;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) {
    titles.assign(1, *oq ? "" : "QUALITY\tCOUNT_OF_Q\t");
}

void QualityDistributionMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    lines.assign(1, {});
    if (*oq) return;
    // Qualities that no base has get no row.
    for (int q = 0; q < kQualities; q++)
        if (const int64_t n = countOf(q)) lines[0].push_back(stringPrintf("%d\t%ld\t", q, n));
}

QualDistribution::QualDistribution(DriverContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    if (!parseCommandLine(argc, argv,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s qd_metrics.txt\n\n",
                          nullptr, nullptr))
        return;
    addFactory(new QualityDistributionMetricBuilder(false));
    addFactory(new QualityDistributionMetricBuilder(true));
}

REGISTER_ALGO(QualDistribution);
