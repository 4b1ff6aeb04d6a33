/*
 * Sorts reference windows and read starts by the GC percentage of the window, to show how coverage
 * depends on GC content. For each batch of reads the engine fetches the reference, extends and
 * scores its GcWindowIndex, and only then looks up a bin for each read. The index carries scores
 * and running base counts from batch to batch and is restarted for each shard. GCBiasMetric holds
 * plain sums that merge() can add up; finalize() turns them into rows and dropouts and must run
 * before the lines are read.
 */
#include "algo/metrics/gcbias.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "readdata/read.h"

// ---- GC index -------------------------------------------------------------

void GcWindowIndex::restart() {
    // The ring keeps its memory; the fresh flag makes the next cover() start over at its own
    // begin, and restartCounts makes the next slide() tally a whole window.
    base = length = next = 0;
    fresh = true;
    restartCounts = true;
    nCount = gcCount = 0;
    firstBase = 0;
}

void GcWindowIndex::reserve(uint32_t size) {
    if (size <= ring.size()) return;
    // The capacity stays a power of two, so that position & mask can stand in for a modulo.
    size_t capacity = ring.empty() ? 4096 : ring.size();
    while (capacity < size) capacity *= 2;
    std::vector<int8_t> grown(capacity, kUnscored);
    const uint32_t newMask = uint32_t(capacity - 1);
    // Entries change slots when the mask grows: position 5000 sits in slot 904 of 4096 but in slot
    // 5000 of 8192. So the covered positions are copied one by one.
    for (uint32_t p = base; p != base + length; p++) grown[p & newMask] = ring[p & mask];
    ring.swap(grown);
    mask = newMask;
}

void GcWindowIndex::cover(uint32_t begin, uint32_t end) {
    const uint32_t oldEnd = base + length;
    // A gap after the covered range makes the old scores and running counts useless. A begin equal
    // to oldEnd is no gap and keeps them.
    if (fresh || begin > oldEnd) {
        fresh = false;
        base = begin;
        length = 0;
        next = begin;
        restartCounts = true;
    } else if (begin > base) {
        length -= begin - base;
        base = begin;
    }
    // The covered end never moves back. With [100, 150) covered, cover(120, 200) drops 100 to 119,
    // keeps the scores of 120 to 149 and adds 150 to 199 as unscored.
    const uint32_t coveredEnd = std::max(end, base + length);
    // Must come before the new length is set, because reserve() copies base to base + length and
    // only the old positions hold scores.
    reserve(coveredEnd - base);
    // These slots may still hold bins of positions dropped earlier, which would pass for scores.
    for (uint32_t p = base + length; p != coveredEnd; p++) ring[p & mask] = kUnscored;
    length = coveredEnd - base;
}

int8_t GcWindowIndex::slide(const char* text, uint32_t textStart, uint32_t p) {
    const char* window = text + (p - textStart);
    auto tally = [this](char c, int sign) {
        if (c == 'C' || c == 'G') gcCount += sign;
        else if (c == 'N') nCount += sign;
    };
    if (restartCounts) {
        restartCounts = false;
        nCount = gcCount = 0;
        for (int i = 0; i < w; i++) tally(window[i], 1);
    } else {
        // Adds the base that enters and takes off the first base of the previous window, so calls
        // must go through consecutive positions. That base is remembered in firstBase because the
        // text passed now may begin after it.
        tally(window[w - 1], 1);
        tally(firstBase, -1);
    }
    firstBase = window[0];
    // Tested after the counts are updated, so the next window can still slide on from this one.
    if (nCount > 4) return kNoBin;
    // Whole-number division rounds down: 50 G or C bases in a window of 150 give bin 33. Up to
    // four N bases stay in the divisor.
    return int8_t(std::min(gcCount * 100 / w, 100));
}

// ---- metric ---------------------------------------------------------------

ReadMetrics* GCBiasMetricMetricBuilder::create() const { return new GCBiasMetric(&windowSize); }

// Reads are counted in batches by the engine's handleReads(), which has the reference windows at
// hand.
void GCBiasMetric::handleRead(const BAMRead*, const std::string&, uint32_t) {
    throw std::runtime_error("Not support handleRead in GCBiasMetric");
}

void GCBiasMetric::merge(const ReadMetrics& other) {
    // The cast throws std::bad_cast for a different kind of metric. Only the raw sums are merged,
    // so merging belongs before finalize().
    const GCBiasMetric& o = dynamic_cast<const GCBiasMetric&>(other);
    for (int g = 0; g < kBins; g++) {
        windows[g] += o.windows[g];
        readStarts[g] += o.readStarts[g];
        readBases[g] += o.readBases[g];
        errors[g] += o.errors[g];
    }
    totalClusters += o.totalClusters;
    alignedReads += o.alignedReads;
}

void GCBiasMetric::reset() {
    for (int g = 0; g < kBins; g++) windows[g] = readStarts[g] = readBases[g] = errors[g] = 0;
    totalClusters = alignedReads = 0;
}

void GCBiasMetric::finalize() {
    // Rows already built are kept, so a repeated call does not append them twice.
    if (!rows.empty()) return;
    int64_t windowTotal = 0, startTotal = 0;
    for (int g = 0; g < kBins; g++) {
        windowTotal += windows[g];
        startTotal += readStarts[g];
    }
    // Read starts per window over all bins, the level that counts as a normalized coverage of 1.
    // With 200 starts in 1000 windows the mean is 0.2, and a bin with 30 starts in 100 windows
    // gets 0.3 / 0.2 = 1.5.
    const double mean = double(startTotal) / double(windowTotal);
    for (int g = 0; g < kBins; g++) {
        if (windows[g] == 0) continue;
        Row row;
        row.gc = g;
        row.windows = int(windows[g]);
        row.readStarts = readStarts[g];
        row.meanBaseQuality = 0;
        // Phred scale: 20 errors in 20000 bases are a rate of 0.001 and give 30. A bin without
        // errors keeps 0, as the logarithm of zero is not finite.
        if (errors[g] != 0) {
            const double rate = std::max(double(errors[g]) / double(readBases[g]), 1e-20);
            row.meanBaseQuality = int(std::round(-10.0 * std::log10(rate)));
        }
        row.normalizedCoverage = (double(readStarts[g]) / double(windows[g])) / mean;
        row.errorBarWidth = (std::sqrt(double(readStarts[g])) / double(windows[g])) / mean;
        rows.push_back(row);
    }
    atDropout = gcDropout = 0;
    for (const Row& row : rows) {
        // The share of windows minus the share of read starts, in percent points: a bin with 10%
        // of the windows and 7% of the starts adds 3. Bins with a surplus are left out rather than
        // offset against the others, and bin 50 counts towards both dropouts.
        const double d = (double(row.windows) / double(windowTotal) - double(row.readStarts) / double(startTotal)) * 100;
        if (d > 0) {
            if (row.gc <= 50) atDropout += d;
            if (row.gc >= 50) gcDropout += d;
        }
    }
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) {
    // The column order has to match the format in getLines().
    titles.assign(1, "GC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\tERROR_BAR_WIDTH\t");
}

void GCBiasMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    lines.assign(1, {});
    for (const Row& r : rows)
        lines[0].push_back(stringPrintf("%d\t%d\t%ld\t%d\t%lf\t%lf\t", r.gc, r.windows, r.readStarts, r.meanBaseQuality,
                                        r.normalizedCoverage, r.errorBarWidth));
}

void GCBiasMetric::getSummaryTitle(std::string& title) {
    title = "WINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t";
}

void GCBiasMetric::getSummaryLines(std::vector<std::string>& lines) {
    lines.assign(1, stringPrintf("%d\t%ld\t%ld\t%lf\t%lf\t", *config, totalClusters, alignedReads, atDropout, gcDropout));
}

// ---- engine ---------------------------------------------------------------

GCBias::Engine::Engine(GCBias* owner, DriverContext* threadContext)
    : ReadMetricsAlgo::Engine(owner, threadContext),
      gcIndex(static_cast<GCBiasMetricMetricBuilder*>(owner->factories[0])->windowSize),
      windowSize(static_cast<GCBiasMetricMetricBuilder*>(owner->factories[0])->windowSize) {}

void GCBias::Engine::beginShard() {
    ReadMetricsAlgo::Engine::beginShard();
    // Scores belong to positions of the previous shard and must not be taken for positions of this
    // one.
    gcIndex.restart();
}

void GCBias::Engine::handleReads(std::list<Read*>& reads, uint32_t from, uint32_t end, uint32_t refEnd) {
    GCBiasMetric* metric = static_cast<GCBiasMetric*>(metrics[0]);
    const uint32_t w = uint32_t(windowSize);
    uint32_t e = std::max(end, refEnd);
    // A forward read uses the window one past its start, which lies beyond
    // its own end when it covers a single reference base; cover that window
    // too, so that such a read gets the same bin wherever the window cuts.
    for (const Read* read : reads)
        if (!(read->flag & 0x14) && read->tid >= 0 && read->pos >= 0) e = std::max(e, uint32_t(read->pos) + 2);
    // A reverse read uses the window that starts W before its end, so windows up to W before from
    // may be looked up. Near the contig start this is cut to 0.
    const uint32_t s = from >= w ? from - w : 0;

    // The bases of [s, e + W): every window that starts in [s, e).
    const int fetched = fetchReference(s, e + w, refText);
    if (fetched >= 0) refText.resize(size_t(fetched));  // the contig ends
    const uint32_t textEnd = s + uint32_t(refText.size());

    gcIndex.cover(s, e);
    // Signed, because text shorter than a window gives a negative limit: a text end of 80 with W
    // 100 gives -20, and nothing is scored.
    const int64_t scoreLimit = std::min<int64_t>(e, int64_t(textEnd) - w);
    if (scoreLimit > 0) {
        const uint32_t shardBegin = context->shard.begin, shardEnd = context->shard.end;
        gcIndex.score(refText.data(), s, uint32_t(scoreLimit), [&](uint32_t p, int bin) {
            // The covered range can reach beyond the shard, so only windows starting inside it are
            // counted, which keeps neighbouring shards from counting one twice. Window 0 is left
            // out here just as reads with a window start of 0 are skipped below.
            if (p >= shardBegin && p < shardEnd && p != 0) metric->windows[bin]++;
        });
    }

    for (Read* read : reads) {
        const uint16_t flag = read->flag;
        // Counts unpaired reads and first mates, so that a pair is one cluster. Unmapped reads are
        // included, as they are skipped only afterwards.
        if ((flag & 0x41) != 0x1) metric->totalClusters++;
        if (flag & 0x4) continue;
        metric->alignedReads++;
        // With W 100, a reverse read ending at 1150 uses the window [1050, 1150), and a forward
        // read at 1000 uses [1001, 1101).
        const int64_t windowStart = (flag & 0x10) ? int64_t(read->end) - w : int64_t(read->pos) + 1;
        if (windowStart <= 0) continue;
        int bin = gcIndex.bin(uint32_t(windowStart));
        // A covered window left unscored lies within the last W positions
        // of the contig: its read counts in bin 0, as picard counts it.
        if (bin == GcWindowIndex::kUnscored && gcIndex.covers(uint32_t(windowStart))) bin = 0;
        if (bin < 0) continue;  // no bin
        metric->readStarts[bin]++;
        metric->readBases[bin] += read->seqLen;

        // Errors are counted in bases, not events: 3 mismatches, an insertion of 2 and a deletion
        // of 4 make 9.
        int64_t readErrors = 0;
        const char* bases = read->sequence();
        const uint32_t length = uint32_t(read->seqLen);
        Read::BlockIter it;
        read->beginBlocks(it, Locus(read->pos), std::min<Locus>(Locus(read->end), textEnd),
                          Read::kBlockAligned | Read::kBlockInsertion | Read::kBlockDeletion);
        while (read->nextBlock(it)) {
            if (it.kind == Read::kBlockInsertion) {
                readErrors += it.readPos - it.blockReadBeg;
            } else if (it.kind == Read::kBlockDeletion) {
                readErrors += it.refPos - it.blockRefBeg;
            } else if (it.blockReadBeg < length) {
                // The unsigned offset needs the block to start at or after s, so no read in the
                // batch may start more than W before from.
                const char* r = refText.data() + (it.blockRefBeg - s);
                const char* b = bases + it.blockReadBeg;
                // The read may hold fewer bases than its blocks claim. The test of blockReadBeg
                // above keeps the unsigned subtraction from wrapping.
                const uint32_t n = std::min(it.refPos - it.blockRefBeg, length - it.blockReadBeg);
                for (uint32_t k = 0; k < n; k++) readErrors += baseMismatch(b[k], r[k]);
            }
        }
        metric->errors[bin] += readErrors;
    }
}

// ---- algo -----------------------------------------------------------------

namespace {
const OptionSpec kGCBiasOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {nullptr, 0, 0, nullptr},
};
}  // namespace

GCBias::GCBias(DriverContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    OptionTable table;
    table.addTable(kGCBiasOptions);
    auto onOption = [&](const char*, const char* arg) { summaryPath = arg ? arg : ""; };
    if (!parseCommandLine(argc, argv,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n",
                          &table, onOption))
        return;
    if (summaryPath.empty()) throw std::invalid_argument(name + ": missing option --summary");
    recordOutput(summaryPath, "--summary output");
    // The engine constructor and handleReads() cast factories[0] and metrics[0] without a check,
    // so this factory has to come first.
    addFactory(new GCBiasMetricMetricBuilder);
}

void GCBias::openOutputs() {
    // The output first: when the summary cannot be opened the output has
    // been created and stays empty.
    ReadMetricsAlgo::openOutputs();
    summary = openForWriting(summaryPath);
}

Algo::Engine* GCBias::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

void GCBias::finish() {
    if (summary) {
        if (!metrics.empty()) {
            GCBiasMetric* metric = static_cast<GCBiasMetric*>(metrics[0]);
            // The dropouts in the summary line are computed here, so this must come before
            // getSummaryLines().
            metric->finalize();
            std::string title;
            std::vector<std::string> lines;
            metric->getSummaryTitle(title);
            metric->getSummaryLines(lines);
            fprintf(summary, "%s\n", title.c_str());
            for (const std::string& line : lines) fprintf(summary, "%s\n", line.c_str());
            fputc('\n', summary);
        }
        closeWritten(summary, summaryPath);
    }
    ReadMetricsAlgo::finish();
}

GCBias::~GCBias() {
    // A run that opens the summary but never reaches finish() leaves it to be closed here.
    if (summary) fclose(summary);
}

REGISTER_ALGO(GCBias);
