// The Haplotyper engine's shard lifecycle, the pileup activity profile that
// feeds its activity map, the depth history, and the record output that
// holds a phased region's records back.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/haplotyper.h"
#include "driver/fastareader.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/readcache.h"

namespace {

constexpr uint32_t kActivityReadMask = 0x704;  // unmapped, secondary, QC-failed, duplicate
// The sign bit of a refDepth entry flags a position where some read disagreed with the reference;
// the lower 31 bits stay a plain depth count. Mask it off before using the depth as a number.
constexpr int32_t kNonRefMark = int32_t(0x80000000u);
constexpr uint32_t kMargin = 100;  // max(look-ahead, 100)
constexpr uint32_t kShardReferenceMargin = 1000;

}  // namespace

// pairHMM and pileupRows are borrowed from the Haplotyper, which must outlive its engines. The
// samples vector gets one slot per header sample, so a sample index below sampleCount can index it
// directly.
Haplotyper::Engine::Engine(DriverContext* threadContext, Haplotyper* algo)
    : VariantCallAlgo::Engine(threadContext, algo),
      Param(algo->param),
      owner(algo),
      activity(50, 17.0, 1e-5),
      pairHMM(algo->pairHMM.get()),
      pileupRows(algo->pileupRows.data()),
      sampleCount(int(header->samples.size())) {
    samples.resize(size_t(sampleCount));
    for (GenotypeLikelihoods& g : samples) g.ploidy = ploidy;
    paddedAlleleBuffer.reserve(1024);
}

Haplotyper::Engine::~Engine() { free(windowBlock); }

// The four per-position arrays share one allocation that is replaced when n outgrows it, and old
// contents are not carried over. The doubles come first so that the int32 arrays behind them stay
// aligned. With 2 samples, ploidy 2 and 100 positions the width is 3, giving 2 * 100 * 3 + 100 =
// 700 doubles and then 200 integers.
void Haplotyper::Engine::resetRefConfidence(uint32_t n, int stride) {
    // At least 3 values per position, because calcActivity evaluates a haploid sample with the
    // diploid stride of 3.
    const size_t width = size_t(std::max(3, ploidy + 1));
    if (n > capacity || !windowBlock) {
        const uint32_t c = std::max<uint32_t>(n, 1);
        const size_t doubles = size_t(sampleCount) * c * width + c;
        // The new block is obtained before the old one is freed, so a throw leaves the pointers
        // and the capacity consistent.
        void* block = malloc(doubles * sizeof(double) + size_t(c) * 2 * sizeof(int32_t));
        if (!block) throw std::bad_alloc();
        free(windowBlock);
        windowBlock = block;
        capacity = c;
        // The distance between samples follows the capacity, not n, so it stays put until the next
        // growth.
        sampleStride = size_t(c) * width;
        refLikelihoods = static_cast<double*>(block);
        softClipMean = refLikelihoods + size_t(sampleCount) * sampleStride;
        refDepth = reinterpret_cast<int32_t*>(softClipMean + c);
        indelInformativeCount = refDepth + c;
    }
    // A stride of zero or less selects ploidy + 1 values per position, the spacing callSites uses
    // when it indexes refLikelihoods.
    valueStride = stride > 0 ? stride : ploidy + 1;
    for (int s = 0; s < sampleCount; ++s)
        std::fill_n(refLikelihoods + size_t(s) * sampleStride, size_t(n) * width, 0.0);
    std::fill_n(softClipMean, n, 0.0);
    std::fill_n(refDepth, n, 0);
    std::fill_n(indelInformativeCount, n, 0);
}

uint32_t Haplotyper::wholeShardReach() const {
    // A shard's output begins with the regions that cross its begin (at most
    // 300 bases each) and ends with the chain past its end, cut from
    // activity up to its read range's end (kMargin + 600 bases on) and
    // padded by 100: 2000 bases is well past both.
    return 2000;
}

void Haplotyper::Engine::beginShard() {
    VariantCallAlgo::Engine::beginShard();
    const Shard& shard = context->shard;
    contigLength = context->contig ? context->contig->length : shardEnd;
    activity.reset(shard.source ? shard.source->begin : shardBegin);
    // Reads and activity reach beyond the shard on both sides: a shard of 1000-2000 gets the range
    // 900-2700, unless the contig ends sooner. The end is summed in 64 bits so that it cannot
    // wrap.
    rangeBegin = shardBegin > kMargin ? shardBegin - kMargin : 0;
    rangeEnd = uint32_t(std::min<uint64_t>(uint64_t(shardEnd) + kMargin + 600, contigLength));
    // An interval wholly past its contig's end leaves an inverted shard, and
    // its range would run backwards: it holds nothing.
    rangeEnd = std::max(rangeEnd, rangeBegin);
    begin = rangeBegin;
    end = std::max(rangeEnd, shardEnd);
    lastBegin = lastEnd = shardBegin;
    depthHistory.clear();
    depthWindow = resampleReadLen;
    // Regions and their padding reach a little past the read range; a
    // failed read leaves the fetches to the reader, which reports it.
    shardReferenceBegin = rangeBegin > kShardReferenceMargin ? rangeBegin - kShardReferenceMargin : 0;
    // The wanted stretch may run past the contig's end; the buffer is sized for all of it and then
    // cut to what the fetch delivered. An empty buffer makes fetchReference go to the reader each
    // time.
    const uint64_t stop = uint64_t(rangeEnd) + kShardReferenceMargin;
    shardReference.resize(size_t(stop - shardReferenceBegin));
    const int got = shardBegin < shardEnd && context->reference
                        ? context->reference->fetch(shard.contig, shardReferenceBegin,
                                                    uint32_t(std::min<uint64_t>(stop, UINT32_MAX)), shardReference.data())
                        : -1;
    shardReference.resize(got > 0 ? size_t(got) : 0);
    const uint32_t half = uint32_t(resampleReadLen / 2);
    depthFirst = rangeBegin > half ? rangeBegin - half : 0;
}

// Activity trails the reads by kMargin bases, and the call that reaches the shard's end also
// covers the rest up to rangeEnd. For a shard of 1000-2000 handled in one call the stretches are
// 900-1900 and 1900-2700; they abut, so no position is counted twice.
void Haplotyper::Engine::processReads(uint32_t a, uint32_t b) {
    const uint32_t a1 = a > kMargin ? a - kMargin : 0;
    const uint32_t b1 = b > kMargin ? b - kMargin : 0;
    if (a == shardBegin && rangeBegin < a1) calcActivity(rangeBegin, a1);
    calcActivity(a1, b1);
    if (b == shardEnd && b1 < rangeEnd) calcActivity(b1, rangeEnd);
    regionLoop(false);
}

Algo::Result* Haplotyper::Engine::finishShard() {
    const Shard& shard = context->shard;
    // The profile has been computed up to rangeEnd, so its end must be set before the last region
    // loop. Where the shard has a source interval, that interval's end is used instead of the
    // shard's.
    activity.truncate(shard.source ? shard.source->end : shardEnd);
    regionLoop(true);
    return VariantCallAlgo::Engine::finishShard();
}

int Haplotyper::Engine::fetchReference(const char* contig, uint32_t b, uint32_t e, char* out) {
    const uint32_t held = uint32_t(shardReference.size());
    // The held bases serve a request that lies wholly inside them and on the shard's contig.
    // Testing b against shardReferenceBegin first keeps the unsigned subtractions from wrapping.
    if (b < e && b >= shardReferenceBegin && e - shardReferenceBegin <= held &&
        strcmp(contig, context->shard.contig) == 0) {
        memcpy(out, shardReference.data() + (b - shardReferenceBegin), e - b);
        return int(e - b);
    }
    return context->reference->fetch(contig, b, e, out);
}

// Turns one stretch into activity and depth. The steps depend on each other: the arrays are
// cleared, the reference fetched, the reads piled up, positions outside the intervals zeroed, and
// the results handed to the profile and the depth history.
void Haplotyper::Engine::calcActivity(uint32_t s, uint32_t e) {
    if (e <= s) return;
    const int V = std::max(ploidy, 2) + 1;
    uint32_t n = e - s;
    resetRefConfidence(n, V);
    {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        refBuffer.resize(n);
        const int got = fetchReference(context->shard.contig, s, e, refBuffer.data());
        // A failed read would silently lose every call of the stretch.
        if (got < 0)
            throw std::runtime_error(algo->name + ": failed to fetch the reference of " + context->shard.contig);
        // The fetch may return fewer bases than asked; from here on the stretch is only as long as
        // the reference that was read.
        n = uint32_t(got);
        if (n == 0) return;
        refBegin = s;
        refEnd = s + n;
    }
    scratchReads.clear();
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        context->reads->getReads(s, s + n, kActivityReadMask, scratchReads);
    }
    const bool haveReads = !scratchReads.empty();
    if (haveReads) {
        PHASE_TIMER_SCOPE(calc, "calc");
        pileupLikelihoods(scratchReads, s, n);
    }
    // Only positions of the interval list count: the source interval and
    // the earlier ones of its contig that reach into the stretch.
    const Shard& shard = context->shard;
    // The flags overwrite the bases in refBuffer, so this must follow pileupLikelihoods, which
    // compares reads with them.
    if (shard.source && shard.region >= 0) {
        char* marks = refBuffer.data();
        std::fill_n(marks, n, 0);
        // shard.region is the source's index in its interval array, so this is the array's first
        // element, where the backward walk has to stop.
        const Interval* first = shard.source - shard.region;
        for (const Interval* iv = shard.source;; --iv) {
            const uint32_t lo = std::max(iv->begin, s), hi = std::min<uint32_t>(iv->end, s + n);
            for (uint32_t p = lo; p < hi; ++p) marks[p - s] = 1;
            if (iv == first) break;
            const Interval* prev = iv - 1;
            // Stopping at the first interval that ends by s relies on the still earlier ones
            // ending no later than it does.
            if (prev->contig != shard.source->contig || prev->end <= s) break;
        }
        // Zeroing the depth also drops the non-reference mark, so the position gets activity 0 as
        // well as depth 0.
        for (uint32_t i = 0; i < n; ++i)
            if (!marks[i]) refDepth[i] = 0;
    }
    if (haveReads) {
        PHASE_TIMER_SCOPE(active, "active");
        activityFromLikelihoods(n);
    }
    {
        PHASE_TIMER_SCOPE(tracker, "tracker");
        // By now softClipMean holds activity values and indelInformativeCount holds extents.
        // Without reads both are still zero from the reset, and they are added all the same so
        // that the profile has no gap.
        activity.add(s, s + n, softClipMean, indelInformativeCount);
        trackDepth(s, n);
    }
    scratchReads.clear();
}

void Haplotyper::Engine::pileupLikelihoods(const std::list<Read*>& reads, uint32_t s, uint32_t n) {
    const int V = std::max(ploidy, 2) + 1;
    const char* ref = refBuffer.data();
    for (Read* read : reads) {
        if (read->mapq < minMapQual) continue;
        const int sample = readSample(*read);
        if (sample < 0 || sample >= sampleCount) continue;
        uint32_t wb = s, we = s + n;
        trimToFragmentEnd(*read, wb, we);
        if (wb >= we) continue;
        // Depth counts the read's whole trimmed window, including deleted bases and bases whose
        // quality is too low for the likelihoods.
        for (uint32_t p = wb; p < we; ++p) refDepth[p - s]++;
        int leading = 0, trailing = 0;
        read->countClipQuals(leading, trailing, 29);
        const double clipCount = double(leading + trailing);
        const char* bases = read->sequence();
        const uint8_t* quals = read->qualities();
        Read::BlockIter it;
        read->beginBlocks(it, wb, we, Read::kBlockAligned | Read::kBlockDeletion);
        while (read->nextBlock(it)) {
            if (it.kind == Read::kBlockDeletion) {
                // A deleted base is scored as if it had quality 30, so a minBaseQual of 30 or more
                // drops it, just as the test below drops aligned bases with q <= minBaseQual.
                if (minBaseQual >= 30) continue;
                for (uint32_t p = it.blockRefBeg; p < it.refPos; ++p) {
                    addPileupRow(likelihoodsAt(sample, p - s), row(257 + 30), V, true);
                    refDepth[p - s] |= kNonRefMark;
                }
                continue;
            }
            const uint32_t len = it.refPos - it.blockRefBeg;
            const bool afterEvent = it.prevKind & (Read::kBlockInsertion | Read::kBlockDeletion | Read::kBlockSoftClip);
            const bool beforeEvent = it.nextKind & (Read::kBlockInsertion | Read::kBlockDeletion | Read::kBlockSoftClip);
            const bool afterClip = it.prevKind == Read::kBlockSoftClip;
            const bool beforeClip = it.nextKind == Read::kBlockSoftClip;
            for (uint32_t j = 0; j < len; ++j) {
                const uint32_t ro = it.blockReadBeg + j;
                if (ro >= uint32_t(read->seqLen)) break;
                const int q = quals[ro];
                if (q <= minBaseQual) continue;
                const uint32_t i = it.blockRefBeg + j - s;
                const bool first = j == 0, last = j + 1 == len;
                // A base that matches still counts as non-reference when it touches an insertion,
                // deletion or soft clip. In a 5-base block followed by a clip, that is the base at
                // j = 4.
                const bool nonRef = bases[ro] != ref[i] || (first && afterEvent) || (last && beforeEvent);
                addPileupRow(likelihoodsAt(sample, i), row(257 + q), V, nonRef);
                if (!nonRef) continue;
                refDepth[i] |= kNonRefMark;
                if ((first && afterClip) || (last && beforeClip)) {
                    const int count = ++indelInformativeCount[i];
                    // Running mean of the clip counts, with indelInformativeCount as the number of
                    // reads so far: counts of 10 and then 20 give 10 and then 15.
                    softClipMean[i] += (clipCount - softClipMean[i]) / count;
                }
            }
        }
    }
}

void Haplotyper::Engine::activityFromLikelihoods(uint32_t n) {
    const int V = std::max(ploidy, 2) + 1;
    alts.assign(1, nonRefAllele);
    // The thresholds are capped at 4 here, so a callConf of 30 does not hide weak positions from
    // the activity profile; callSites applies the uncapped values.
    const double call = std::min(callConf, 4.0), emit = std::min(emitConf, 4.0);
    for (uint32_t i = 0; i < n; ++i) {
        double value = 0;
        int extent = 0;
        if (refDepth[i] & kNonRefMark) {
            refDepth[i] &= ~kNonRefMark;
            bool any = false;
            for (int s = 0; s < sampleCount; ++s) {
                GenotypeLikelihoods& g = samples[size_t(s)];
                const double* L = likelihoodsAt(s, i);
                // A first cell still at zero is taken to mean that the sample has no scored base
                // here, and an empty vector stands for that.
                if (L[0] == 0.0) {
                    g.log10Likelihoods.clear();
                    continue;
                }
                const double best = *std::max_element(L, L + V);
                g.log10Likelihoods.resize(size_t(V));
                // Values are made relative to the best and rounded to steps of 0.1: one lying
                // 1.234 below it becomes -1.2.
                for (int k = 0; k < V; ++k) g.log10Likelihoods[size_t(k)] = std::round((L[k] - best) * -10.0) * -0.1;
                g.ploidy = V - 1;
                any = true;
            }
            if (any) {
                alts[0].length = nonRefAllele.length;
                double qual = 0;
                if (computeQual(alts, samples, qual, kEmitVariant, true, call, emit) > 0) {
                    // Phred quality turned into a probability: 10 gives 0.9 and 20 gives 0.99.
                    value = 1.0 - std::pow(10.0, -qual / 10.0);
                    if (softClipMean[i] > 6.0) extent = int(softClipMean[i]);
                }
            }
        }
        // The inputs at i are used up, so the same arrays now carry the results back to
        // calcActivity.
        softClipMean[i] = value;
        indelInformativeCount[i] = extent;
    }
}

void Haplotyper::Engine::trackDepth(uint32_t s, uint32_t n) {
    if (uint64_t(s) + n <= depthFirst) return;
    // Index 0 stands for depthFirst. Stretches must come in rising order, since a lower end would
    // cut off history already stored; skipped positions read as 0.
    depthHistory.resize(size_t(s + n - depthFirst), 0);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t p = s + i;
        if (p >= depthFirst) depthHistory[p - depthFirst] = uint32_t(refDepth[i] & ~kNonRefMark);
    }
}

void Haplotyper::Engine::writeRecord(VariantContext& record) {
    const bool block = !record.alts.empty() && isNonRefAllele(record.alts[0]);
    // A block record that arrives while nothing is held can go straight out, since no earlier
    // record is waiting. Later ones must queue to keep the output order.
    if (!recordBufferOn || (block && recordBuffer.empty())) {
        VariantCallAlgo::Engine::writeRecord(record);
        return;
    }
    recordBuffer.push_back(record);
    if (block && record.ref.length > 0) {
        // The block record's REF is a view of storage the next block reuses.
        heldBlockBases.push_back(record.ref.bases[0]);
        // The held REF points into heldBlockBases, so that container must not move its elements as
        // it grows and must outlive the held records.
        recordBuffer.back().ref = Allele{&heldBlockBases.back(), 1, 0};
    }
}
