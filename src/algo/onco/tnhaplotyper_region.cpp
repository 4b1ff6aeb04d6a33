// Calling one active region piece: its reference and reads over the piece
// widened by 100, assembly (read threading and/or the feature graph, by
// mode and depth), trimming to the callable span, the events of each
// haplotype, every read scored against every haplotype (chunks on the
// pool), each read realigned to its best haplotype, and the record slots.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/readthreading.h"
#include "algo/assembler/trimmer.h"
#include "algo/onco/tnhaplotyper.h"
#include "algo/vcall/haplotyper.h"
#include "algo/vcall/pairhmm.h"
#include "algo/vcall/realignedread.h"
#include "driver/fastareader.h"
#include "driver/logger.h"
#include "driver/phasetimer.h"
#include "driver/thread_coop.h"
#include "readdata/bamheader.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace {

Logger logger("Onco2Algo");

// Has to agree with the 100 in processRegions, which decides from where on reads are kept for
// regions still to come.
constexpr uint32_t kWindowPadding = 100;
constexpr int kTrimPadding = 100;
// A later haplotype takes a read from an earlier one only by this much.
constexpr double kRealignTieMargin = 1e-6;

// Lower-case letters and N are refused; an empty allele passes.
bool basesAreACGT(const char* bases, int length) {
    for (int i = 0; i < length; ++i) {
        const char c = bases[i];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    return true;
}

// Debug listing order: the reference first, then by score, shorter first,
// then bytes.
bool compareHaplotypes(const Haplotype* a, const Haplotype* b) {
    if (a->isRef != b->isRef) return a->isRef;
    if (a->score != b->score) return a->score > b->score;
    if (a->length != b->length) return a->length < b->length;
    // Reached with equal lengths only, so the comparison stays inside both sequences.
    return memcmp(a->bases, b->bases, a->length) < 0;
}

[[noreturn]] void internalError(const char* assertion) {
    throw std::logic_error(std::string("internal error: ") + assertion);
}

// A negative normalIndex means no normal sample, and every read is then shown as tumour.
char sampleLetter(const Read& read, int normalIndex) {
    return normalIndex >= 0 && readSample(read) == normalIndex ? 'N' : 'T';
}

}  // namespace

// Positions are printed 1-based and qualities with the offset 33 used in SAM text.
void printRead(FILE* out, int index, const Read& read, int normalIndex) {
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", index, sampleLetter(read, normalIndex), read.name, unsigned(read.pos + 1),
            int(read.mapq));
    const char* seq = read.sequence();
    const uint8_t* q = read.qualities();
    fwrite(seq, 1, size_t(read.seqLen), out);
    fputc('\t', out);
    for (int i = 0; i < read.seqLen; ++i) fputc(char(q[i] + 33), out);
    fputc('\t', out);
    fputs(cigarToString(read).c_str(), out);
    fputc('\n', out);
}

void printClip(FILE* out, int index, const ReadClip& clip, int normalIndex, bool quals) {
    const Read& r = *clip.read;
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, sampleLetter(r, normalIndex), r.name, clip.refBeg + 1, int(r.mapq),
            int(readFilterWord(r.extFlags, r.flag)));
    const int length = clip.readEnd - clip.readBeg;
    // A clip with its end before its start would turn into a huge size_t; it is written as empty
    // instead, and the quality loop below does not run for it.
    fwrite(r.sequence() + clip.readBeg, 1, size_t(std::max(length, 0)), out);
    if (quals) {
        fputc('\t', out);
        const uint8_t* q = r.qualities() + clip.readBeg;
        for (int i = 0; i < length; ++i) fputc(char(q[i] + 33), out);
    }
    fputc('\n', out);
}

// Collects the events of each haplotype by reference start and appends one allele per haplotype.
// The alleles point into the haplotypes' and the reference's bases instead of copying them, so
// those objects have to outlive both outputs; RegionWork holds them together.
void buildLocusEvents(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes, LocusEventMap& out,
                      std::vector<Allele>& alleles) {
    PHASE_TIMER_SCOPE(buildTimer, "build_variants");
    EventMap events;
    for (const Haplotype* hap : haplotypes) {
        // Taken before this haplotype's allele is appended, so it is the allele's future index
        // and, when alleles starts empty, its column in the likelihood rows.
        const int index = int(alleles.size());
        events.clear();
        hap->computeEvents(ref, events);
        LocusEvent* previous = nullptr;
        int previousStart = -1;
        for (const HaplotypeEvent& e : events) {
            const int refOffset = e.location.begin - ref.location.begin;
            const int refLength = e.location.end - e.location.begin;
            // Events reaching outside the reference haplotype are left out, as their reference
            // bases could not be read. The test for a negative offset comes first, because the
            // unsigned comparison would not be meaningful for it.
            if (refOffset < 0 || uint64_t(refOffset + refLength) > ref.length) continue;
            const char* refBases = ref.bases + refOffset;
            const char* altBases = e.haplotype->bases + e.offset;
            if (!basesAreACGT(refBases, refLength) || !basesAreACGT(altBases, e.alleleLength)) continue;
            // Two events of one haplotype at the same start become one entry with the longer of
            // each length. A 1/1 event followed by one with reference length 1 and alternate
            // length 3 ends as 1/3. This relies on such events following each other directly in
            // the map.
            if (previous && previousStart == e.location.begin) {
                previous->ref.length = std::max(previous->ref.length, int32_t(refLength));
                previous->alt.length = std::max(previous->alt.length, int32_t(e.alleleLength));
                continue;
            }
            std::vector<LocusEvent>& list = out[e.location.begin];
            // The top bit of the allele's third field tells anything other than a SNP from a SNP.
            const int32_t indel = e.type != HaplotypeEvent::SNP ? int32_t(0x80000000u) : 0;
            list.push_back(LocusEvent{index, Allele{refBases, int32_t(refLength), 0},
                                      Allele{altBases, int32_t(e.alleleLength), indel}});
            // The pointer into the vector is replaced at each push of this haplotype, so a later
            // reallocation does not leave it in use.
            previous = &list.back();
            previousStart = e.location.begin;
        }
        alleles.push_back(Allele{hap->bases, int32_t(hap->length), hap->isRef ? 1 : 0});
    }
}

// The list mixes reads made by the realignment with reads borrowed from the reader. The type tells
// them apart: RealignedRead objects are deleted here, the others are left to their owner.
void TNhaplotyper::Engine::releaseRealignedReads(std::vector<ReadClip>& list) {
    for (ReadClip& c : list)
        if (dynamic_cast<RealignedRead*>(c.read)) {
            delete c.read;
            c.read = nullptr;
        }
    list.clear();
}

bool TNhaplotyper::Engine::fetchRegion(const Interval& window, std::vector<char>& reference,
                                       std::list<Read*>& reads) {
    uint32_t got = 0;
    {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        reference.resize(window.end > window.begin ? window.end - window.begin : 0);
        const int n = reference.empty() ? 0
                                        : context->reference->fetch(window.contig, window.begin, window.end,
                                                                    reference.data());
        // A failed read would silently lose the region's calls.
        if (n < 0) throw std::runtime_error(algo->name + ": failed to fetch the reference of " + window.contig);
        if (n == 0) return false;
        got = uint32_t(n);
        // The fetch can stop short of the window's end; the reference is cut to what came, and the
        // reads are asked for over that part alone.
        reference.resize(got);
    }
    PHASE_TIMER_SCOPE(fetchReads, "fetch_region");
    context->reads->getReads(window.begin, window.begin + got, kSomaticReadMask, reads);
    // Decoded here: the pool tasks of neighbouring pieces share these reads.
    for (Read* r : reads) r->sequence();
    return true;
}

TNhaplotyper::Engine::RegionWork::RegionWork() = default;

TNhaplotyper::Engine::RegionWork::~RegionWork() {
    // A piece given up half-way (an error elsewhere) waits for its task.
    if (done.valid()) done.wait();
    // The trimmed haplotypes belong to the work. Realigned reads are released here as well, for a
    // piece that did not reach the end of finishRegion.
    for (Haplotype* h : trimmed) delete h;
    releaseRealignedReads(realigned);
}

// Does the steps that use state shared between pieces: the reference, the reads and the depth
// history. It runs on the worker before the piece can go to the pool, so computeRegion finds its
// input ready in the work.
void TNhaplotyper::Engine::gatherRegion(RegionWork& work, const Interval& piece) {
    work.piece = piece;
    // A piece [60, 200) gets the window [0, 300), or a shorter one at the contig's end. The sum is
    // made in 64 bits so that it cannot wrap before it is limited.
    work.window = Interval{piece.contig, piece.begin > kWindowPadding ? piece.begin - kWindowPadding : 0,
                           uint32_t(std::min<uint64_t>(uint64_t(piece.end) + kWindowPadding, contigLength))};
    work.fetched = work.window.begin < work.window.end && fetchRegion(work.window, work.reference, work.reads);
    {
        PHASE_TIMER_SCOPE(clipTimer, "clip_region");
        if (work.fetched)
            makeReadClips(work.window.begin, work.window.end, uint8_t(minBaseQual), work.reads, work.assemblyClips,
                          false);
        // The mapping quality limit applies to the assembly clips; work.reads keeps all reads, and
        // calcRegion makes its clips for scoring from those.
        const int minMapq = regionMinMapQual;
        std::vector<ReadClip>& c = work.assemblyClips;
        c.erase(std::remove_if(c.begin(), c.end(), [minMapq](const ReadClip& x) { return x.read->mapq < minMapq; }),
                c.end());
    }
    work.level = dbglocFlags(work.window);
    // The depth has to be read before the history is cut, because dropDepthBefore discards entries
    // that the piece's own windows need.
    work.depth = regionDepth(piece.begin, piece.end);
    dropDepthBefore(piece.end);
}

void TNhaplotyper::Engine::callRegions(const std::vector<Interval>& pieces) {
    // Pieces are independent until their records: the pool assembles and
    // scores them while the worker reads on and writes records in order.
    thread_coop* pool = context->pool;
    for (const Interval& piece : pieces) {
        // The work is held through a pointer, so the address given to the task stays valid while
        // the queue grows and shrinks.
        pending.push_back(std::make_unique<RegionWork>());
        RegionWork* work = pending.back().get();
        gatherRegion(*work, piece);
        // Pieces with a debug level stay off the pool and are computed in takeBack, where the lock
        // keeps their output together. Pieces without a reference have nothing worth a task.
        if (pool && work->level == 0 && work->fetched)
            work->done = pool->submit([this, work] { computeRegion(*work); });
        // Bounds the reads and haplotypes held at once: with 8 threads up to 16 pieces stay
        // pending before the worker waits for the front one.
        takeBack(size_t(2 * std::max(context->threadCount, 1)));
    }
}

// Finishes pieces strictly from the front, so records come out in the order of the pieces. It goes
// on while more than keep are pending or the front one is ready; takeBack(0) empties the queue.
void TNhaplotyper::Engine::takeBack(size_t keep) {
    thread_coop* pool = context->pool;
    auto ready = [](const RegionWork& w) {
        // Work without a future was not submitted and counts as ready, since takeBack computes it
        // itself.
        return !w.done.valid() || w.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    while (!pending.empty() && (pending.size() > keep || ready(*pending.front()))) {
        RegionWork& work = *pending.front();
        std::unique_lock<std::mutex> lock(haplotyperDebugMutex(), std::defer_lock);
        // Traced pieces print from several steps, so the lock is held from their computation until
        // their records are done; other pieces leave it alone.
        if (work.level != 0) lock.lock();
        if (work.done.valid()) {
            if (pool && !ready(work)) pool->runQueuedUnlessIdle();
            work.done.get();  // an error of the task ends the run here
        } else {
            computeRegion(work);
        }
        finishRegion(work);
        pending.pop_front();  // its reads and haplotypes are not needed any more
    }
}

// The piece may still be pending on return; takeBack(0) brings its records out.
void TNhaplotyper::Engine::callRegion(const Interval& piece) { callRegions(std::vector<Interval>{piece}); }

// Assembles, trims and scores one piece, possibly on a pool thread, with the results kept in its
// own work. Empty trimmed haplotypes are the signal that nothing is to be called, and finishRegion
// tests for the same.
void TNhaplotyper::Engine::computeRegion(RegionWork& work) {
    const int level = work.level;
    const Interval& piece = work.piece;
    if (level != 0) {
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", piece.contig, piece.begin + 1, piece.end, work.window.contig,
                work.window.begin + 1, work.window.end);
        if (level & 0x02) {
            fprintf(stderr, "org reads\n");
            int i = 0;
            for (const Read* r : work.reads) printRead(stderr, i++, *r, normalIndex);
            for (size_t k = 0; k < work.assemblyClips.size(); ++k)
                printClip(stderr, int(k), work.assemblyClips[k], normalIndex, false);
        }
    }
    if (!work.fetched) return;
    const uint32_t length = uint32_t(work.reference.size());
    const Interval& window = work.window;
    work.ref = std::make_unique<Haplotype>(
        work.reference.data(), length, GenomeLoc{0, int(window.begin), int(window.begin + length), window.contig},
        true);
    // The reference haplotype aligns to itself in one full-length match.
    work.ref->cigar.add(int32_t(length), CigarOperator::M);
    {
        // The assembly result ends with this block, before the costly scoring. The trimmed
        // haplotypes live on in the work, which deletes them.
        AssemblyResultSet set;
        {
            PHASE_TIMER_SCOPE(assembleTimer, "assemble_region");
            assembleRegion(window, *work.ref, work.assemblyClips, set, work.depth);
        }
        PHASE_TIMER_SCOPE(trimTimer, "trim_region");
        trimRegion(piece, set, work.callable, work.extended, work.trimmed);
    }
    if (work.trimmed.empty()) return;
    if (level != 0) fprintf(stderr, "#%s:%u-%u\n", work.callable.contig, work.callable.begin + 1, work.callable.end);
    PHASE_TIMER_SCOPE(calcTimer, "calc_region");
    calcRegion(work);
}

// The worker's half of a piece: loads the known variants over the extended span and has the
// records written. It runs piece by piece from takeBack, so these caches are not used from the
// pool tasks.
void TNhaplotyper::Engine::finishRegion(RegionWork& work) {
    if (work.trimmed.empty()) return;
    {
        PHASE_TIMER_SCOPE(dbTimer, "fetch_db");
        const Interval& x = work.extended;
        if (dbsnp) dbsnp->load(x.begin, x.end);
        for (VCFCache* r : cosmic) r->load(x.begin, x.end);
        for (VCFCache* r : pon) r->load(x.begin, x.end);
    }
    PHASE_TIMER_SCOPE(callTimer, "call_region");
    // When calcRegion stopped before scoring, the reads and likelihoods here are empty; in that
    // case no event starts in the callable span.
    annotateSite(work.callable, *work.ref, work.reads, work.realigned, work.alleles, work.level, work.mates,
                 work.likelihoods, work.events, work.clipstatus);
    // Also empties the list, so the later release in the destructor has nothing left to delete.
    releaseRealignedReads(work.realigned);
}

// Decides which shard calls a piece near a border. With shards [1000, 2000) and [2000, 3000),
// piece [1900, 2000) goes to the first, and [2000, 2100) follows it there because it touches it.
// [2100, 2200) goes to the second. Both shards reach the same answer as long as they see the same
// pieces in order.
bool RegionOwnership::take(const Interval& piece, uint32_t shardBegin, uint32_t shardEnd) {
    // A piece touching one that began before the shard was already taken by the preceding shard.
    // The chain is one link long: the refused piece is remembered with its own begin, which no
    // longer lies before the shard.
    const bool previousChain = previousEnd > previousBegin && previousBegin < shardBegin && previousEnd >= piece.begin;
    if (piece.begin < shardBegin || previousChain) {
        previousBegin = piece.begin;
        previousEnd = piece.end;
        return false;
    }
    // An empty span ends the chain, so the next piece is judged by its own begin.
    previousBegin = previousEnd = shardBegin;
    // Past the shard's end a piece is taken only if it touches the last taken one and that one
    // began inside the shard.
    if (piece.begin >= shardEnd && !(lastEnd > lastBegin && lastBegin < shardEnd && lastEnd >= piece.begin))
        return false;
    lastBegin = piece.begin;
    lastEnd = piece.end;
    return true;
}

// Reads per chunk for about size cells of the read by haplotype matrix; 0 means do not split. With
// size 1000, 500 reads and 4 haplotypes there are 2000 cells, so 250 reads go to a chunk. Rounding
// up gives at least one read when there are more haplotypes than cells.
unsigned TNhaplotyper::chunkReads(int size, size_t C, size_t H) {
    if (size < 1 || H == 0 || uint64_t(size) >= uint64_t(C) * H) return 0;
    return unsigned((uint64_t(size) + H - 1) / H);
}

bool TNhaplotyper::poorlyModeled(int clipLength, const double* row, size_t H, double maxErrorPerRead) {
    // Allows one error per started 50 bases, at most maxErrorPerRead, and a score of -4 for each.
    // A clip of 120 bases gives 2.4, rounded up to 3, and a threshold of -12 if the maximum is 3
    // or more.
    const double threshold = -4.0 * std::min(std::ceil(0.02 * double(clipLength)), maxErrorPerRead);
    // One haplotype reaching the threshold is enough to keep the read. An empty row or one of NaN
    // comes out as poorly modelled, so calcRegion tests for both before it asks.
    for (size_t h = 0; h < H; ++h)
        if (row[h] >= threshold) return false;
    return true;
}

void TNhaplotyper::Engine::assembleRegion(const Interval& window, const Haplotype& ref,
                                          const std::vector<ReadClip>& regionClips, AssemblyResultSet& set,
                                          uint32_t depth) {
    const int level = dbglocFlags(window);
    FILE* debug = (level & 0x04) ? stderr : nullptr;
    // A resampleDepth of 0 or less makes every region deep, even one whose depth came back as 0.
    const bool deep = depth >= uint32_t(std::max(resampleDepth, 0));
    bool readThreading = false, featureGraph = false, featureGraphIfNone = false;
    // Modes 0 and 2 fix one assembler and 3 runs both. Modes 1 and 4 use read threading in shallow
    // regions and the feature graph in deep ones; 4 also lets a shallow region fall back on the
    // feature graph. Any other value runs neither.
    switch (assembleMode) {
    case 0: readThreading = true; break;
    case 1:
        readThreading = !deep;
        featureGraph = deep;
        break;
    case 2: featureGraph = true; break;
    case 3: readThreading = featureGraph = true; break;
    case 4:
        readThreading = !deep;
        featureGraph = deep;
        featureGraphIfNone = !deep;
        break;
    default: break;
    }
    if (debug) {
        fprintf(debug, "extened active region %s:%u-%u\n", window.contig, window.begin + 1,
                window.begin + uint32_t(ref.length));
        fprintf(debug, "refHaplotype : ");
        printHaplotypeEvents(debug, ref, ref);
        fputc('\n', debug);
        logger.logf(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig,
                    int(window.begin), int(window.end), (unsigned long)regionClips.size(),
                    featureGraph ? 't' : 'f', readThreading ? 't' : 'f');
    }
    if (readThreading) {
        ReadThreadingAssembler assembler;
        assembler.debugLevel = level;
        assembler.minKmerBaseQual = uint8_t(asmMinBaseQual);
        assembler.pruneFactor = pruneFactor;
        assembler.kmerSizes = kmerSizes;
        // Somatic branches are short and rare: keep every dangling end.
        assembler.minDanglingLength = 0;
        assembler.recoverDangling = true;
        assembler.keepOnlyRefConnected = true;
        assembler.noKmerSizeRetry = false;
        std::unique_ptr<KmerGraphInput> input(assembler.addReads(regionClips, ref, {}, debug));
        assembler.assemble(input.get(), ref, set);
        if (debug)
            logger.logf(kLogInfo, "after hc assembler, got %d haplotypes on %s:%d-%d", int(set.haplotypes.size()),
                        window.contig, int(window.begin), int(window.end));
        // At most one haplotype leaves nothing to compare, so mode 4 tries the feature graph on
        // the same clips.
        if (featureGraphIfNone && set.haplotypes.size() <= 1) featureGraph = true;
    }
    if (featureGraph) {
        PHASE_TIMER_SCOPE(fgTimer, "fg_assemble");
        FeatureGraphAssembler assembler(this, level);
        // Adds to the same result set, so mode 3 trims and scores the haplotypes of both
        // assemblers together.
        assembler.assemble(ref, regionClips, set);
        if (debug)
            logger.logf(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d", int(set.haplotypes.size()),
                        window.contig, int(window.begin), int(window.end));
    }
    if (debug) {
        // Sorts a copy of the pointers: the listing must not change the order in which the set's
        // haplotypes go on to trimming.
        std::vector<const Haplotype*> sorted(set.haplotypes.begin(), set.haplotypes.end());
        std::sort(sorted.begin(), sorted.end(), compareHaplotypes);
        fprintf(debug, "haplotype after assembleReads:%lu\n", (unsigned long)sorted.size());
        for (size_t i = 0; i < sorted.size(); ++i) {
            fprintf(debug, "%d : ", int(i));
            printHaplotypeEvents(debug, *sorted[i], ref);
            fputc('\n', debug);
        }
    }
}

void TNhaplotyper::Engine::trimRegion(const Interval& piece, AssemblyResultSet& set, Interval& callable,
                                      Interval& extended, std::vector<Haplotype*>& haplotypes) {
    // Without a reference haplotype there is nothing to trim against; the list stays empty, and
    // the region ends in computeRegion.
    if (!set.refHaplotype) return;
    FILE* debug = (dbglocFlags(piece) & 0x20) ? stderr : nullptr;
    const GenomeLoc active{0, int(piece.begin), int(piece.end), piece.contig};
    GenomeLoc A = active, E = active;
    Trimmer::trimToActiveRegion(active, kTrimPadding, set.refHaplotype, set.haplotypeList(), A, E, haplotypes, false,
                                debug);
    callable = Interval{piece.contig, Locus(A.begin), Locus(A.end)};
    extended = Interval{piece.contig, Locus(E.begin), Locus(E.end)};
}

void TNhaplotyper::Engine::calcRegion(RegionWork& work) {
    const Haplotype& ref = *work.ref;
    const Interval& extended = work.extended;
    // The order of trimmed is the order of alleles and so of the likelihood columns; it must not
    // change between here and the realignment.
    work.order.assign(work.trimmed.begin(), work.trimmed.end());
    buildLocusEvents(ref, work.order, work.events, work.alleles);
    // Records start only at events inside the callable span: a region
    // without one writes nothing, so its reads need no scores (a traced
    // region still prints every step).
    const int level = dbglocFlags(work.callable);
    // The events are sorted by start, so one lookup is enough. With callable [1000, 1200) and
    // events at 990 and 1210 the search gives 1210, which lies past the end, and the region stops
    // here.
    const auto firstEvent = work.events.lower_bound(int32_t(work.callable.begin));
    if (level == 0 && work.level == 0 &&
        (firstEvent == work.events.end() || firstEvent->first >= int32_t(work.callable.end)))
        return;
    std::vector<ReadClip>& clips = work.clips;
    {
        PHASE_TIMER_SCOPE(clipTimer, "clip_region");
        if (clipByMinbq) {
            makeReadClips(extended.begin, extended.end, uint8_t(minBaseQual), work.reads, clips, false);
            // The first clip of a name is the one a later clip of it links to.
            work.mates.assign(clips.size(), -1);
            std::unordered_map<std::string_view, int> firstOfName;
            // The later clip points to the first, and the first is pointed at the latest: clips 3,
            // 7 and 9 of one name give 3 to 9, 7 to 3 and 9 to 3. Clips without a partner keep -1.
            for (size_t i = 0; i < clips.size(); ++i) {
                auto [at, added] = firstOfName.emplace(clips[i].read->name, int(i));
                if (!added) {
                    work.mates[i] = at->second;
                    work.mates[size_t(at->second)] = int(i);
                }
            }
        } else {
            collectReadClips(extended.begin, extended.end, work.reads, clips, work.mates);
        }
    }
    if (level & 0x20)
        for (size_t i = 0; i < clips.size(); ++i) printClip(stderr, int(i), clips[i], normalIndex, false);
    const size_t H = work.alleles.size();
    pairhmm(work.callable, extended, work.alleles, clips, level, work.clipstatus, work.likelihoods);
    // The realignment works on a copy, since it may put new reads into the clips. The originals
    // are still needed for the length used in the model test.
    work.realigned = clips;
    realign(ref, work.trimmed, work.alleles, work.likelihoods, level, work.order, work.realigned);
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = work.likelihoods.data() + i * H;
        // A NaN in the first column marks a read that was filtered before scoring; it gets no pass
        // bit.
        if (H > 0 && !std::isnan(row[0]) && !isPoorlyModeled(clips[i], row, H))
            work.clipstatus[i] |= CLIP_PASS_MODEL;
    }
    if (level & 0x10) {
        EventMap hapEvents;
        for (const Haplotype* h : work.order) {
            std::string text;
            hapEvents.clear();
            h->computeEvents(ref, hapEvents);
            for (const HaplotypeEvent& e : hapEvents)
                text += std::to_string(e.location.begin + 1) + ":" + e.allele() + ",";
            fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->location.begin + 1,
                    (unsigned long)h->length, text.c_str());
            fwrite(h->bases, 1, h->length, stderr);
            fputc('\n', stderr);
        }
        // Two rounds over the same list print the tumour's reads first and the normal's after
        // them.
        for (int normalPass = 0; normalPass < 2; ++normalPass) {
            for (size_t i = 0; i < work.realigned.size(); ++i) {
                if (!(work.clipstatus[i] & CLIP_PASS_MODEL)) continue;
                const ReadClip& c = work.realigned[i];
                const char letter = sampleLetter(*c.read, normalIndex);
                if ((letter == 'N') != (normalPass == 1)) continue;
                fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, c.refBeg + 1, c.readEnd - c.readBeg,
                        cigarToString(*c.read).c_str(), letter);
                for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%f", work.likelihoods[i * H + h]);
                fputc('\n', stderr);
            }
        }
    }
}

// Fills one row of H scores for each clip, read i at offset i * H. filterReads goes first and sets
// the status bits; it leaves NaN in the first column of a read that is not to be scored.
void TNhaplotyper::Engine::pairhmm(const Interval& callable, const Interval&, const std::vector<Allele>& haplotypes,
                                   const std::vector<ReadClip>& regionClips, int level, std::vector<int>& status,
                                   std::vector<double>& out) {
    const size_t C = regionClips.size(), H = haplotypes.size();
    status.assign(C, 0);
    out.assign(C * H, 0.0);
    if (H > 0) filterReads(haplotypes, regionClips, status, out);
    if (level & 0x10) {
        fprintf(stderr, "reads after filtering:\n");
        for (size_t i = 0; i < C; ++i) {
            if (H > 0 && std::isnan(out[i * H])) {
                // The status bit and the NaN say the same thing in two places; a read that passed
                // the base filter must not carry a NaN row.
                if (status[i] & CLIP_PASS_BASE_FILTER) internalError("!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            printClip(stderr, int(i), regionClips[i], normalIndex, true);
        }
    }
    const int trace = (level & 0x08) ? -1 : 0;
    if (level & 0x08)
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", callable.contig, callable.begin, callable.end, (unsigned long)C,
                (unsigned long)H);
    if (C == 0 || H == 0) return;
    thread_coop* pool = context->pool;
    const unsigned perChunk = chunkReads(phmmChunkSize, C, H);
    // Without a pool, or when chunkReads advises against splitting, all reads are scored in one
    // call on this thread.
    if (perChunk > 0 && pool) {
        if (level & 0x08)
            fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", callable.contig, callable.begin,
                    callable.end, (unsigned long)C, (unsigned long)H, (unsigned long)((C + perChunk - 1) / perChunk));
        const PairHMM* hmm = pairHMM;
        const std::vector<ReadClip>* c = &regionClips;
        const std::vector<Allele>* h = &haplotypes;
        double* rows = out.data();
        // Each chunk is given its own range of reads [b, e) and the shared start of the score
        // array. The captured pointers lead to the caller's vectors, which must stay unchanged
        // until the chunks are done.
        runChunks(pool, unsigned(C), perChunk,
                  [hmm, c, h, rows, trace](unsigned b, unsigned e) { pairhmmChunk(hmm, c, h, rows, b, e, trace); });
    } else {
        pairhmmChunk(pairHMM, &regionClips, &haplotypes, out.data(), 0, unsigned(C), trace);
    }
}

void TNhaplotyper::Engine::realign(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                   const std::vector<Allele>& alleles, const std::vector<double>& rows, int level,
                                   std::vector<const Haplotype*>& order, std::vector<ReadClip>& list) {
    order.assign(haplotypes.begin(), haplotypes.end());
    // The whole list is handled as one chunk. order has to match the columns of rows, since a
    // read's best column selects the haplotype it is aligned to.
    realignReadChunk(order, alleles, rows, &ref, list, 0, unsigned(list.size()), level, kRealignTieMargin);
}

bool TNhaplotyper::Engine::isPoorlyModeled(const ReadClip& clip, const double* row, size_t haplotypeCount) const {
    return poorlyModeled(clip.readEnd - clip.readBeg, row, haplotypeCount, maxErrorPerRead);
}
