#include "algo/metrics/qualdistribution.h"

#include <typeinfo>

#include "readdata/read.h"

namespace {
// Secondary, QC-failed and supplementary records are not counted.
constexpr uint16_t kSkippedFlags = 0x100 | 0x200 | 0x800;
}  // namespace

ReadMetrics* QualityDistributionMetricBuilder::create() const { return new QualityDistributionMetric(&oq); }

void QualityDistributionMetric::handleRead(const BAMRead* read, const std::string&, uint32_t) {
    if (*oq || (read->flag & kSkippedFlags)) return;
    reads++;
    const char* bases = read->sequence();
    const uint8_t* quals = read->qualities();
    int64_t* counts = histogram.data();
    for (int i = 0; i < read->seqLen; i++) {
        const char b = bases[i];
        // A quality above 127 (255 where the record stores none) has no
        // entry and is not counted.
        if (b != 'N' && b != 'n' && b != '.' && quals[i] < kQualities) counts[quals[i]]++;
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
    const QualityDistributionMetric& o = dynamic_cast<const QualityDistributionMetric&>(other);
    reads += o.reads;
    for (int q = 0; q < kQualities; q++) histogram[q] += o.histogram[q];
}

void QualityDistributionMetric::reset() {
    reads = 0;
    histogram.assign(kQualities, 0);
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) {
    titles.assign(1, *oq ? "" : "QUALITY\tCOUNT_OF_Q\t");
}

void QualityDistributionMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    lines.assign(1, {});
    if (*oq) return;
    for (int q = 0; q < kQualities; q++)
        if (histogram[q] != 0) lines[0].push_back(stringPrintf("%d\t%ld\t", q, histogram[q]));
}

QualDistribution::QualDistribution(DriverContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    if (!parseCommandLine(argc, argv,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s qd_metrics.txt\n\n",
                          nullptr, nullptr))
        return;
    output = openForWriting(outputPath);
    addFactory(new QualityDistributionMetricBuilder(false));
    addFactory(new QualityDistributionMetricBuilder(true));
}

REGISTER_ALGO(QualDistribution);
