// The active-region loop: regions cut from the activity map, clipped to the
// interval list, gathered (reference, reads, clips) on the worker and
// assembled on the pool; finished tasks are taken back strictly in the
// order they were made, so the shard's records stay in genome order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/readthreading.h"
#include "algo/assembler/trimmer.h"
#include "algo/vcall/haplotyper.h"
#include "driver/fastareader.h"
#include "driver/logger.h"
#include "driver/phasetimer.h"
#include "driver/thread_coop.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace {

Logger logger("Haplotyper");

// Both limits go to nextRegion, and kRegionMax also caps the pieces cut from a region. Clipping to
// intervals comes after nextRegion, so a piece handed to submitAssembly can be shorter than
// kRegionMin.
constexpr uint32_t kRegionMin = 50;
constexpr uint32_t kRegionMax = 300;
// The same padding widens the fetched window, is handed to the trimmer and holds back begin in
// takeBack and regionLoop. A larger window without an equally larger hold-back would ask for reads
// that begin has already passed.
constexpr uint32_t kPadding = 100;

// Debug listing order: the reference first, then by score (in millionths),
// shorter first, then bytes.
bool compareHaplotypes(const Haplotype* a, const Haplotype* b) {
    if (a->isRef != b->isRef) return a->isRef;
    // Scores are compared as whole millionths, so 1.2345671 and 1.2345678 both become 1234567 and
    // the tie passes on to length and bytes.
    const int64_t sa = int64_t(a->score * 1000000), sb = int64_t(b->score * 1000000);
    if (sa != sb) return sa > sb;
    if (a->length != b->length) return a->length < b->length;
    // Lengths are equal here, so one length bounds both buffers.
    return memcmp(a->bases, b->bases, a->length) < 0;
}

Interval spanOf(const GenomeLoc& loc, const char* contig) { return Interval{contig, Locus(loc.begin), Locus(loc.end)}; }

}  // namespace

// The task owns its haplotypes through raw pointers. callRegion lends them to calcRegion in a list
// of const pointers, which must not outlive the task.
Haplotyper::AssemblyTask::~AssemblyTask() {
    for (Haplotype* h : haplotypes) delete h;
}

// Polls without blocking. A future that was never set counts as ready, which covers tasks run on
// the worker and gvcf tails that had nothing to submit.
bool Haplotyper::AssemblyTask::finished() const {
    auto ready = [](const std::future<void>& f) {
        return !f.valid() || f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    return ready(stretchCompletion) && ready(completion);
}

// Runs on a pool thread or, without queueing, on the worker. An early return leaves haplotypes
// empty, which callRegion answers with reference confidence in gvcf mode and with no records
// otherwise.
void Haplotyper::AssemblyTask::run() {
    // With stretchesApart set, a second pool job computes the same stretches, possibly at this
    // moment, so they must not be touched here.
    if (!stretches.empty() && !stretchesApart) engine->computeInactive(stretches);
    // The tail tasks made by regionLoop have an empty region and end here, after their stretches.
    if (region.begin >= region.end) return;
    const int level = dbglocFlags(region);
    // Taken when this region is debugged and then held until run returns, so the listings of tasks
    // on different pool threads do not mix.
    std::unique_lock<std::mutex> lock(haplotyperDebugMutex(), std::defer_lock);
    if (level > 0) {
        lock.lock();
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", region.contig, region.begin + 1, region.end, padded.contig,
                padded.begin + 1, padded.end);
        if (level & 2) dumpReadClips(stderr, clips);
    }
    if (reference.empty()) return;  // nothing fetched: no haplotype
    FILE* debug = (level & 4) ? stderr : nullptr;
    const uint32_t length = uint32_t(reference.size());
    // The end comes from the number of bases fetched rather than from padded.end, so location,
    // sequence and cigar agree in length.
    Haplotype ref(reference.data(), length, GenomeLoc{0, int(padded.begin), int(padded.begin + length), padded.contig},
                  true);
    if (length > 0) ref.cigar.add(int32_t(length), CigarOperator::M);
    if (debug) {
        fprintf(debug, "extened active region %s:%u-%u\n", padded.contig, padded.begin + 1, padded.begin + length);
        fprintf(debug, "refHaplotype : %s\n", ref.toString().c_str());
    }
    AssemblyResultSet set;
    const int mode = param->assembleMode;
    bool featureGraph = false, readThreading = false;
    switch (mode) {
    case 0: readThreading = true; break;
    case 1:
        // With resampleDepth 50, a region of depth 49 goes to read threading and one of depth 50
        // to the feature graph. A negative setting becomes 0, which no unsigned depth is below, so
        // the feature graph is used.
        readThreading = depth < uint32_t(std::max(param->resampleDepth, 0));
        featureGraph = !readThreading;
        break;
    case 2: featureGraph = true; break;
    case 3: featureGraph = readThreading = true; break;
    default: break;
    }
    if (debug && logger.level > 1)
        logger.logf(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig,
                    int(padded.begin), int(padded.end), (unsigned long)clips.size(), featureGraph ? 't' : 'f',
                    readThreading ? 't' : 'f');
    // In mode 3 both assemblers run, this one first, and add to the same result set.
    if (featureGraph) {
        PHASE_TIMER_SCOPE(fgTimer, "fg_assemble");
        FeatureGraphAssembler assembler(&param->featureGraph, level);
        assembler.assemble(ref, clips, set);
        if (debug)
            logger.logf(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d", int(set.haplotypes.size()),
                        padded.contig, int(padded.begin), int(padded.end));
    }
    if (readThreading) {
        PHASE_TIMER_SCOPE(rtTimer, "assemble_region");
        ReadThreadingAssembler assembler;
        assembler.debugLevel = level;
        assembler.minKmerBaseQual = uint8_t(param->minBaseQual);
        assembler.pruneFactor = param->pruneFactor;
        assembler.kmerSizes = param->kmerSizes;
        std::unique_ptr<KmerGraphInput> input(assembler.addReads(clips, ref, {}, debug));
        assembler.assemble(input.get(), ref, set);
        if (debug)
            logger.logf(kLogInfo, "after hc assembler, got %d haplotypes on %s:%d-%d", int(set.haplotypes.size()),
                        padded.contig, int(padded.begin), int(padded.end));
    }
    if (debug) {
        // Sorts a copy of the pointers, so debugging does not change the order the trimmer sees.
        std::vector<const Haplotype*> sorted(set.haplotypes.begin(), set.haplotypes.end());
        std::sort(sorted.begin(), sorted.end(), compareHaplotypes);
        fprintf(debug, "haplotype after assembleReads:%lu\n", (unsigned long)sorted.size());
        for (size_t i = 0; i < sorted.size(); ++i) fprintf(debug, "%d : %s\n", int(i), sorted[i]->toString().c_str());
    }
    // Without a reference haplotype there is nothing to trim against, and the task's haplotypes
    // stay empty.
    if (set.refHaplotype) {
        PHASE_TIMER_SCOPE(trimTimer, "trim_region");
        const GenomeLoc active{0, int(region.begin), int(region.end), region.contig};
        GenomeLoc A = active, E = active;
        Trimmer::trimToActiveRegion(active, int(kPadding), set.refHaplotype, set.haplotypeList(), A, E, haplotypes,
                                    gvcf, debug);
        callable = spanOf(A, region.contig);
        extended = spanOf(E, region.contig);
        if (level > 0 && !haplotypes.empty())
            fprintf(stderr, "#%s:%u-%u\n", callable.contig, callable.begin + 1, callable.end);
    }
    set.clear();
    // Debug output keeps its order on the worker.
    if (level == 0) score();
}

// ---------------------------------------------------------------------------
// The loop

void clipToIntervals(const Shard& shard, const Interval& piece, uint32_t maxLength, bool wholeWithoutSource,
                     std::vector<Interval>& out) {
    // Splits [b, e) into spans of at most maxLength: 1000-1700 with a limit of 300 gives
    // 1000-1300, 1300-1600 and 1600-1700. The 64-bit counter keeps x + maxLength from wrapping
    // near the top of the 32-bit range, and b >= e yields nothing.
    auto cut = [&](uint32_t b, uint32_t e) {
        for (uint64_t x = b; x < e; x += maxLength)
            out.push_back(Interval{piece.contig, uint32_t(x), uint32_t(std::min<uint64_t>(x + maxLength, e))});
    };
    const Interval* source = shard.source;
    if (!source) {
        if (wholeWithoutSource) cut(piece.begin, piece.end);
        return;
    }
    if (shard.region < 0 || strcmp(piece.contig, source->contig) != 0 || piece.begin >= source->end) return;
    // Relies on source being element number shard.region of one contiguous array, so stepping back
    // that far reaches the first interval.
    const Interval* first = source - shard.region;
    const Interval* from = source;
    // A piece may begin before the shard's own interval, so earlier intervals on the contig that
    // still reach past its start are included. Stopping at the first one that ends too early
    // requires a sorted list.
    while (from != first) {
        const Interval* prev = from - 1;
        if (strcmp(prev->contig, source->contig) != 0 || prev->end <= piece.begin) break;
        from = prev;
    }
    // Intervals after source are not considered. With intervals 800-1000 and 1200-1400, the latter
    // being source, a piece 900-1250 yields 900-1000 and 1200-1250, and the bases between them are
    // dropped.
    for (const Interval* iv = from; iv <= source; ++iv)
        cut(std::max(piece.begin, iv->begin), std::min(piece.end, iv->end));
}

void Haplotyper::Engine::clipToIntervals(const Interval& piece, std::vector<Interval>& out) const {
    ::clipToIntervals(context->shard, piece, kRegionMax, true, out);
}

// Returns the lowest mean depth over the sliding windows centred on the region, rounded up: with a
// window of 4 and a smallest sum of 10 the result is 3. It is 0 when the history is not longer
// than one window or no window fits. It also discards history, so regions must be asked for in
// ascending order.
uint32_t Haplotyper::Engine::regionDepth(uint32_t b, uint32_t e) {
    const uint32_t w = uint32_t(depthWindow), h = w / 2;
    uint32_t measure = 0;
    const uint64_t size = depthHistory.size();
    if (size > w) {
        const uint64_t p0 = std::max<uint64_t>(b, uint64_t(depthFirst) + h);
        // Bounds the centre so that the entry added at the window's right edge, at + w, stays
        // inside the history.
        const uint64_t last = uint64_t(depthFirst) + size - w + h;
        const uint64_t E = std::min<uint64_t>(e, last);
        if (p0 < E) {
            uint64_t at = p0 - h - depthFirst, sum = 0;
            for (uint64_t k = 0; k < w; ++k) sum += depthHistory[size_t(at + k)];
            uint64_t best = sum;
            // Moves the window one position per step by adding the entering depth and subtracting
            // the leaving one, instead of summing w values again.
            for (uint64_t p = p0 + 1; p <= E; ++p, ++at) {
                sum += depthHistory[size_t(at + w)];
                sum -= depthHistory[size_t(at)];
                best = std::min(best, sum);
            }
            measure = uint32_t((best + w - 1) / w);
        }
    }
    // The next region may start at e, and its first window reaches back h positions, so the
    // history from e - h on is kept.
    if (e > h) dropDepthBefore(e - h);
    return measure;
}

// Entry i of depthHistory belongs to position depthFirst + i, so the erase and the new depthFirst
// must go together.
void Haplotyper::Engine::dropDepthBefore(uint32_t position) {
    if (position <= depthFirst) return;
    const uint64_t drop = std::min<uint64_t>(position - depthFirst, depthHistory.size());
    depthHistory.erase(depthHistory.begin(), depthHistory.begin() + ptrdiff_t(drop));
    depthFirst = position;
}

// Turns one piece into a task: gap, padded window, depth, reads, reference and clips are gathered
// on the worker, then the assembly is queued or run at once. Pieces must arrive in genome order,
// because lastEnd, the depth history and the pending queue all build on the previous one.
void Haplotyper::Engine::submitAssembly(const Interval& piece) {
    if (piece.end <= shardBegin) return;  // the previous shard's
    // With shardEnd 10000 and a last region 9800-10100, a piece 10100-10300 is still taken. It
    // sets lastBegin to 10100, so the piece after it is refused.
    if (piece.begin >= shardEnd && !(lastEnd > lastBegin && lastBegin < shardEnd && piece.begin <= lastEnd))
        return;  // the next shard's, unless it continues this shard's chain
    auto task = std::make_unique<AssemblyTask>();
    // Must be read before lastEnd moves below. The max makes the gap empty when the piece starts
    // at or before the last end.
    task->gap = Interval{piece.contig, lastEnd, std::max(lastEnd, piece.begin)};
    task->region = piece;
    // A piece 60-260 is padded to 0-360: the start is held at 0 rather than wrapping, and the end
    // is held at the contig's length.
    task->padded = Interval{piece.contig, piece.begin > kPadding ? piece.begin - kPadding : 0,
                            uint32_t(std::min<uint64_t>(uint64_t(piece.end) + kPadding, contigLength))};
    task->gvcf = emitMode == kEmitGVCF;
    task->param = this;
    lastBegin = piece.begin;
    lastEnd = piece.end;
    task->depth = regionDepth(piece.begin, piece.end);
    prepareInactive(*task);
    if (task->padded.begin < task->padded.end && fetchRegion(task->padded, task->reads)) {
        // A region at the shard's start is padded back past this engine's
        // begin: the window may then hold reads there that end by begin only
        // because another algo reaches further back, and frees them as that
        // algo moves on, while this task may still be queued. Such reads are
        // not this engine's to take.
        const uint32_t kept = begin;
        task->reads.remove_if([kept](const Read* r) { return ReadCache::coveredEnd(r) <= kept; });
        // The task takes the buffer over, since the engine's refBuffer serves the next region
        // while this one may still be queued. callRegion moves it back.
        task->reference = std::move(refBuffer);
        refBuffer = std::vector<char>();
        // Decoded here: pool tasks of neighbouring regions share these reads.
        for (Read* r : task->reads) r->sequence();
    }
    {
        PHASE_TIMER_SCOPE(clipTimer, "clip_region");
        makeReadClips(task->padded.begin, task->padded.end, uint8_t(minBaseQual), task->reads, task->clips,
                      trimSoftClip != 0);
        linkMateClips(task->clips);
    }
    thread_coop* pool = context->pool;
    if (assembleQlen != 0 && pool) {
        // The jobs hold a bare pointer. Moving the unique_ptr into pending does not move the task
        // itself, but the task must stay there until both futures are done, which takeBack ensures
        // before the pop.
        AssemblyTask* t = task.get();
        task->pairHMM = pairHMM;
        // Set before either job is submitted, because run reads it to decide whether the stretches
        // are its own work.
        t->stretchesApart =
            std::any_of(t->stretches.begin(), t->stretches.end(), [](const InactiveStretch& s) { return s.ready; });
        if (t->stretchesApart)
            task->stretchCompletion = pool->submit([t] { t->engine->computeInactive(t->stretches); });
        task->completion = pool->submit([t] { t->run(); });
    } else {
        task->run();
    }
    pending.push_back(std::move(task));
}

// Waits for both jobs, emits the task's records and then moves begin forward. Callers pass the
// head of pending, which keeps the records in order.
void Haplotyper::Engine::takeBack(AssemblyTask* task) {
    // An assembly error ends the run here, with its own message.
    if (task->stretchCompletion.valid()) task->stretchCompletion.get();
    if (task->completion.valid()) task->completion.get();
    callRegion(*task);
    // The next region may start at this one's end and be padded back by kPadding, so an end of
    // 5000 lets begin advance to 4900 and no further. The max keeps it from moving back.
    const uint32_t progress = task->region.end > kPadding ? task->region.end - kPadding : 0;
    begin = std::max(begin, progress);
}

// Queues the regions that can be cut now, adds the gvcf tail, takes back what is finished at the
// head and then waits until the queue is within its bound. The final call has a bound of 0 and so
// empties the queue.
void Haplotyper::Engine::regionLoop(bool final) {
    PHASE_TIMER_SCOPE(regionTimer, "region");
    const Shard& shard = context->shard;
    unsigned cb = shardBegin, ce = shardEnd;
    std::vector<Interval> pieces;
    while (activity.nextRegion(cb, ce, kRegionMin, kRegionMax)) {
        pieces.clear();
        clipToIntervals(Interval{shard.contig, cb, ce}, pieces);
        for (const Interval& p : pieces) submitAssembly(p);
    }
    const bool gvcf = emitMode == kEmitGVCF;
    if (gvcf && lastEnd < ce && lastEnd < shardEnd) {
        // Reference confidence runs on through inactive stretches.
        const uint32_t stop = std::min<uint32_t>(ce, shardEnd);
        auto task = std::make_unique<AssemblyTask>();
        task->gap = Interval{shard.contig, lastEnd, stop};
        // An empty region marks a task without assembly: run, callRegion and the count of
        // assemblies below all test for it.
        task->region = Interval{shard.contig, ce, ce};
        task->padded = task->region;
        task->gvcf = true;
        task->param = this;
        // The next gap starts at stop, so no stretch is reported twice. Equal values also end the
        // chain that would let submitAssembly take a piece at or past shardEnd.
        lastBegin = lastEnd = stop;
        prepareInactive(*task);
        thread_coop* pool = context->pool;
        if (pool && !task->stretches.empty()) {
            AssemblyTask* t = task.get();
            task->completion = pool->submit([t] { t->run(); });
        }
        pending.push_back(std::move(task));
    }
    while (!pending.empty()) {
        AssemblyTask* head = pending.front().get();
        // A finished task behind an unfinished head has to wait, or its records would come out
        // early.
        if (!head->finished()) break;
        takeBack(head);
        pending.pop_front();
    }
    size_t allowed = 0;
    // A negative assembleQlen means twice the thread count, so 8 threads allow 16 assemblies in
    // flight and 32 tasks in total.
    if (!final) allowed = assembleQlen >= 0 ? size_t(assembleQlen) : size_t(2 * std::max(context->threadCount, 1));
    thread_coop* pool = context->pool;
    // The bound is on assemblies: the gvcf tasks of inactive tails (no
    // assembly, quick to finish) would otherwise take up to half the places
    // and leave the worker waiting on fewer assemblies ahead. They are
    // bounded apart, by as many again.
    const auto hasAssembly = [](const std::unique_ptr<AssemblyTask>& t) { return t->region.begin < t->region.end; };
    size_t assemblies = size_t(std::count_if(pending.begin(), pending.end(), hasAssembly));
    while (assemblies > allowed || pending.size() > 2 * allowed) {
        AssemblyTask* head = pending.front().get();
        if (hasAssembly(pending.front())) assemblies--;
        // Idle pool threads take the queued tasks: the worker's own work is
        // what the shard waits for.
        if (pool) pool->runQueuedUnlessIdle();
        if (head->completion.valid()) head->completion.wait();
        takeBack(head);
        pending.pop_front();
    }
    // Nothing in flight: reads before the inactive stretch are not needed.
    if (pending.empty() && ce > 0 && ce < shardEnd) {
        // In gvcf mode the reads past lastEnd are still needed for the reference confidence of the
        // next gap, so begin may not pass it by ce alone.
        const uint32_t known = gvcf ? std::min<uint32_t>(lastEnd, ce) : ce;
        if (known > kPadding) begin = std::max(begin, known - kPadding);
    }
}

// Emits the gap before the region, which keeps the records in genome order within one task.
void Haplotyper::Engine::callRegion(AssemblyTask& task) {
    if (task.gvcf && task.gap.begin < task.gap.end) {
        if (task.engine) {
            for (InactiveStretch& s : task.stretches) {
                // Stretches not marked ready are computed here on the worker; the others need just
                // their stored counts and likelihoods added. Their reference starts at
                // padded.begin, hence the offset.
                if (!s.ready)
                    calcInactive(s.b, s.e);
                else if (s.b < s.e)
                    addRefConfidence(s.b, s.e, s.reference.data() + (s.b - s.padded.begin), s.counts.data(),
                                     s.likelihoods.data(), ploidy);
            }
            recycleStretches(task);
        } else {
            std::vector<Interval> pieces;
            clipToIntervals(task.gap, pieces);
            for (const Interval& p : pieces) calcInactive(p.begin, p.end);
        }
    }
    if (task.region.begin >= task.region.end) return;
    // Later submissions have used the engine's reference buffer since this task was made, so
    // buffer and bounds are set back to this task's window before anything below reads them.
    refBuffer = std::move(task.reference);
    refBegin = task.padded.begin;
    refEnd = refBegin + uint32_t(refBuffer.size());
    if (!task.haplotypes.empty()) {
        // Cleared even without dbsnp, so no lines of an earlier region remain.
        dbsnpLines.clear();
        if (dbsnp) {
            PHASE_TIMER_SCOPE(dbTimer, "fetch_db");
            dbsnp->load(task.callable.begin, task.callable.end);
            dbsnp->fetch(task.callable.begin, task.callable.end, dbsnpLines);
        }
        PHASE_TIMER_SCOPE(calcTimer, "calc_region");
        std::list<const Haplotype*> haplotypes(task.haplotypes.begin(), task.haplotypes.end());
        calcRegion(task.region, task.callable, task.extended, haplotypes, task.clips, task.reads, &task);
    } else if (task.gvcf && !refBuffer.empty()) {
        PHASE_TIMER_SCOPE(inactiveTimer, "calc_inactive");
        // The fetched reference can end before the region does, and the calculation must not read
        // past it.
        const uint32_t b = task.region.begin, e = std::min(task.region.end, refEnd);
        if (b >= e) return;
        // Room is made for e - b positions first, then filled by computeRefConfidence and handed
        // on by addRefConfidence.
        resetRefConfidence(e - b);
        computeRefConfidence(b, e, b, task.padded.end, task.clips);
        addRefConfidence(b, e, refBuffer.data() + (b - refBegin), refDepth, refLikelihoods, ploidy);
    }
}
