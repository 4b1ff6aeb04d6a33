/*
 * Averages base quality by sequencing cycle, with second reads of pairs kept apart from all
 * others. handleRead() adds qualities to a sum per cycle and notes only the length of the read;
 * counts() later derives the number of bases per cycle from those lengths. getLines() divides the
 * two and lists the second reads after the longest cycle of either group.
 */
#include "algo/metrics/meanqualitybycycle.h"

#include <typeinfo>

#include "readdata/read.h"

namespace {
// Secondary, QC-failed and supplementary records count in neither table.
constexpr uint16_t kCycleSkippedFlags = 0x100 | 0x200 | 0x800;
// Both bits are required, so an unpaired record with a stray 0x80 stays in group 0.
constexpr uint16_t kSecondOfPair = 0x1 | 0x80;
}  // namespace

// Both groups grow together, so the size of sums[0] holds for both. lengths is one entry longer
// because it is indexed by the length itself.
void MeanQualityByCycleMetric::grow(size_t length) {
    if (sums[0].size() >= length) return;
    for (int g = 0; g < 2; g++) {
        sums[g].resize(length, 0);
        lengths[g].resize(length + 1, 0);
    }
}

std::vector<int64_t> MeanQualityByCycleMetric::counts(int group) const {
    // Bases at cycle j + 1: the reads longer than j.
    std::vector<int64_t> c(sums[group].size(), 0);
    int64_t longer = 0;
    for (size_t j = c.size(); j-- > 0;) {
        // Summed from the longest length down: two reads of 3 bases and one of 2 give {3, 3, 2}.
        longer += lengths[group][j + 1];
        c[j] = longer;
    }
    return c;
}

void MeanQualityByCycleMetric::handleRead(const BAMRead* read, const std::string&, uint32_t) {
    if (read->flag & kCycleSkippedFlags) return;
    // Counted before the checks below, so reads without qualities are in count() too.
    reads++;
    if (*oq) return;
    const int length = read->seqLen;
    const uint8_t* quals = read->qualities();
    // A record without stored qualities (all bytes 255) has no quality to
    // average: counting 255 per base would make up values.
    if (read->qualitiesMissing()) return;
    grow(size_t(length));
    if (length <= 0) return;
    const int g = (read->flag & kSecondOfPair) == kSecondOfPair ? 1 : 0;
    // Taken after grow(), which may move the data.
    int64_t* sum = sums[g].data();
    lengths[g][length]++;
    if (read->flag & 0x10) {
        // Reverse-strand records are stored turned round, so the last stored base was sequenced
        // first. For 100 bases, quals[0] belongs to cycle 100.
        for (int i = 0; i < length; i++) sum[length - 1 - i] += quals[i];
    } else {
        for (int i = 0; i < length; i++) sum[i] += quals[i];
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
    const MeanQualityByCycleMetric& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    reads += o.reads;
    grow(o.sums[0].size());
    for (int g = 0; g < 2; g++) {
        for (size_t j = 0; j < o.sums[g].size(); j++) sums[g][j] += o.sums[g][j];
        for (size_t j = 0; j < o.lengths[g].size(); j++) lengths[g][j] += o.lengths[g][j];
    }
}

void MeanQualityByCycleMetric::reset() {
    reads = 0;
    for (int g = 0; g < 2; g++) {
        sums[g].clear();
        lengths[g].clear();
    }
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) {
    titles.assign(1, *oq ? "" : "CYCLE\tMEAN_QUALITY\t");
}

void MeanQualityByCycleMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    lines.assign(1, {});
    if (*oq) return;
    const size_t n = sums[0].size();
    const std::vector<int64_t> first = counts(0), second = counts(1);
    // A cycle without bases prints 0/0, as a not-a-number.
    for (size_t j = 0; j < n; j++)
        lines[0].push_back(stringPrintf("%d\t%lf\t", int(j + 1), double(sums[0][j]) / double(first[j])));
    // No second read had a base, so the second half is left out.
    if (n == 0 || second[0] == 0) return;
    for (size_t j = 0; j < n; j++)
        lines[0].push_back(stringPrintf("%d\t%lf\t", int(n + 1 + j), double(sums[1][j]) / double(second[j])));
}

MeanQualityByCycle::MeanQualityByCycle(DriverContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    if (!parseCommandLine(argc, argv,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s mq_metrics.txt\n\n",
                          nullptr, nullptr))
        return;
    // Each factory yields a table of its own, written in the order added.
    addFactory(new MeanQualityByCycleMetricBuilder(false));
    addFactory(new MeanQualityByCycleMetricBuilder(true));
}

REGISTER_ALGO(MeanQualityByCycle);
