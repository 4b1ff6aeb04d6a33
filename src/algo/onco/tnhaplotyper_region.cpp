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

constexpr uint32_t kReadMask = 0x704;
constexpr uint32_t kWindowPadding = 100;
constexpr int kTrimPadding = 100;
// A later haplotype takes a read from an earlier one only by this much.
constexpr double kRealignTieMargin = 1e-6;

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
    return memcmp(a->bases, b->bases, a->length) < 0;
}

[[noreturn]] void internalError(const char* assertion) {
    throw std::logic_error(std::string("internal error: ") + assertion);
}

char sampleLetter(const Read& read, int normalIndex) {
    return normalIndex >= 0 && readSample(read) == normalIndex ? 'N' : 'T';
}

}  // namespace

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
    fwrite(r.sequence() + clip.readBeg, 1, size_t(std::max(length, 0)), out);
    if (quals) {
        fputc('\t', out);
        const uint8_t* q = r.qualities() + clip.readBeg;
        for (int i = 0; i < length; ++i) fputc(char(q[i] + 33), out);
    }
    fputc('\n', out);
}

void buildLocusEvents(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes, LocusEventMap& out,
                      std::vector<Allele>& alleles) {
    PHASE_TIMER_SCOPE(buildTimer, "build_variants");
    EventMap events;
    for (const Haplotype* hap : haplotypes) {
        const int index = int(alleles.size());
        events.clear();
        hap->computeEvents(ref, events);
        LocusEvent* previous = nullptr;
        int previousStart = -1;
        for (const HaplotypeEvent& e : events) {
            const int refOffset = e.location.begin - ref.location.begin;
            const int refLength = e.location.end - e.location.begin;
            if (refOffset < 0 || uint64_t(refOffset + refLength) > ref.length) continue;
            const char* refBases = ref.bases + refOffset;
            const char* altBases = e.haplotype->bases + e.offset;
            if (!basesAreACGT(refBases, refLength) || !basesAreACGT(altBases, e.alleleLength)) continue;
            if (previous && previousStart == e.location.begin) {
                previous->ref.length = std::max(previous->ref.length, int32_t(refLength));
                previous->alt.length = std::max(previous->alt.length, int32_t(e.alleleLength));
                continue;
            }
            std::vector<LocusEvent>& list = out[e.location.begin];
            const int32_t indel = e.type != HaplotypeEvent::SNP ? int32_t(0x80000000u) : 0;
            list.push_back(LocusEvent{index, Allele{refBases, int32_t(refLength), 0},
                                      Allele{altBases, int32_t(e.alleleLength), indel}});
            previous = &list.back();
            previousStart = e.location.begin;
        }
        alleles.push_back(Allele{hap->bases, int32_t(hap->length), hap->isRef ? 1 : 0});
    }
}

void TNhaplotyper::Engine::releaseRealignedReads(std::vector<ReadClip>& list) {
    for (ReadClip& c : list)
        if (dynamic_cast<RealignedRead*>(c.read)) {
            delete c.read;
            c.read = nullptr;
        }
    list.clear();
}

bool TNhaplotyper::Engine::fetchRegion(const Interval& window, std::list<Read*>& reads) {
    uint32_t got = 0;
    {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        refBuffer.resize(window.end > window.begin ? window.end - window.begin : 0);
        const int n = refBuffer.empty() ? 0
                                        : context->reference->fetch(window.contig, window.begin, window.end,
                                                                    refBuffer.data());
        // A failed read would silently lose the region's calls.
        if (n < 0) throw std::runtime_error(algo->name + ": failed to fetch the reference of " + window.contig);
        if (n == 0) return false;
        got = uint32_t(n);
        refBuffer.resize(got);
        refBegin = window.begin;
        refEnd = window.begin + got;
    }
    PHASE_TIMER_SCOPE(fetchReads, "fetch_region");
    context->reads->getReads(window.begin, window.begin + got, kReadMask, reads);
    return true;
}

void TNhaplotyper::Engine::callRegion(const Interval& piece) {
    const Shard& shard = context->shard;
    if (piece.end <= shard.begin) return;  // the previous shard's
    // A piece past the shard's end is called only as the continuation of a
    // chain of regions this shard began.
    if (piece.begin >= shard.end && !(lastEnd > lastBegin && lastBegin < shard.end && lastEnd >= piece.begin)) return;
    lastBegin = piece.begin;
    lastEnd = piece.end;
    const Interval window{piece.contig, piece.begin > kWindowPadding ? piece.begin - kWindowPadding : 0,
                          uint32_t(std::min<uint64_t>(uint64_t(piece.end) + kWindowPadding, contigLength))};
    regionReads.clear();
    const bool fetched = window.begin < window.end && fetchRegion(window, regionReads);
    {
        PHASE_TIMER_SCOPE(clipTimer, "clip_region");
        assemblyClips.clear();
        if (fetched) makeReadClips(window.begin, window.end, uint8_t(minBaseQual), regionReads, assemblyClips, false);
        const int minMapq = regionMinMapQual;
        assemblyClips.erase(std::remove_if(assemblyClips.begin(), assemblyClips.end(),
                                           [minMapq](const ReadClip& c) { return c.read->mapq < minMapq; }),
                            assemblyClips.end());
    }
    const int level = dbglocFlags(window);
    std::unique_lock<std::mutex> lock(haplotyperDebugMutex(), std::defer_lock);
    if (level != 0) {
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", piece.contig, piece.begin + 1, piece.end);
        fprintf(stderr, "%s:%u-%u\n", window.contig, window.begin + 1, window.end);
        if (level & 0x02) {
            fprintf(stderr, "org reads\n");
            int i = 0;
            for (const Read* r : regionReads) printRead(stderr, i++, *r, normalIndex);
            for (size_t k = 0; k < assemblyClips.size(); ++k)
                printClip(stderr, int(k), assemblyClips[k], normalIndex, false);
        }
    }
    const uint32_t depth = regionDepth(piece.begin, piece.end);
    dropDepthBefore(piece.end);
    if (!fetched) return;
    const uint32_t length = uint32_t(refBuffer.size());
    Haplotype ref(refBuffer.data(), length, GenomeLoc{0, int(window.begin), int(window.begin + length), window.contig},
                  true);
    ref.cigar.add(int32_t(length), CigarOperator::M);
    AssemblyResultSet set;
    {
        PHASE_TIMER_SCOPE(assembleTimer, "assemble_region");
        assembleRegion(window, ref, assemblyClips, set, depth);
    }
    Interval callable, extended;
    std::vector<Haplotype*> trimmed;
    {
        PHASE_TIMER_SCOPE(trimTimer, "trim_region");
        trimRegion(piece, set, callable, extended, trimmed);
    }
    struct Owned {
        std::vector<Haplotype*>& list;
        ~Owned() {
            for (Haplotype* h : list) delete h;
        }
    } owned{trimmed};
    if (trimmed.empty()) return;
    if (level != 0) fprintf(stderr, "#%s:%u-%u\n", callable.contig, callable.begin + 1, callable.end);
    PHASE_TIMER_SCOPE(calcTimer, "calc_region");
    calcRegion(callable, extended, ref, trimmed, regionReads);
}

void TNhaplotyper::Engine::assembleRegion(const Interval& window, const Haplotype& ref,
                                          const std::vector<ReadClip>& regionClips, AssemblyResultSet& set,
                                          uint32_t depth) {
    const int level = dbglocFlags(window);
    FILE* debug = (level & 0x04) ? stderr : nullptr;
    const bool deep = depth >= uint32_t(std::max(resampleDepth, 0));
    bool readThreading = false, featureGraph = false, featureGraphIfNone = false;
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
        if (featureGraphIfNone && set.haplotypes.size() <= 1) featureGraph = true;
    }
    if (featureGraph) {
        PHASE_TIMER_SCOPE(fgTimer, "fg_assemble");
        FeatureGraphAssembler assembler(this, level);
        assembler.assemble(ref, regionClips, set);
        if (debug)
            logger.logf(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d", int(set.haplotypes.size()),
                        window.contig, int(window.begin), int(window.end));
    }
    if (debug) {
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
    if (!set.refHaplotype) return;
    FILE* debug = (dbglocFlags(piece) & 0x20) ? stderr : nullptr;
    const GenomeLoc active{0, int(piece.begin), int(piece.end), piece.contig};
    GenomeLoc A = active, E = active;
    Trimmer::trimToActiveRegion(active, kTrimPadding, set.refHaplotype, set.haplotypeList(), A, E, haplotypes, false,
                                debug);
    callable = Interval{piece.contig, Locus(A.begin), Locus(A.end)};
    extended = Interval{piece.contig, Locus(E.begin), Locus(E.end)};
}

void TNhaplotyper::Engine::calcRegion(const Interval& callable, const Interval& extended, const Haplotype& ref,
                                      const std::vector<Haplotype*>& haplotypes, const std::list<Read*>& reads) {
    {
        PHASE_TIMER_SCOPE(dbTimer, "fetch_db");
        if (dbsnp) dbsnp->load(extended.begin, extended.end);
        for (VCFCache* r : cosmic) r->load(extended.begin, extended.end);
        for (VCFCache* r : pon) r->load(extended.begin, extended.end);
    }
    events.clear();
    haplotypeAlleles.clear();
    haplotypeOrder.assign(haplotypes.begin(), haplotypes.end());
    buildLocusEvents(ref, haplotypeOrder, events, haplotypeAlleles);
    {
        PHASE_TIMER_SCOPE(clipTimer, "clip_region");
        clips.clear();
        mates.clear();
        if (clipByMinbq) {
            makeReadClips(extended.begin, extended.end, uint8_t(minBaseQual), reads, clips, false);
            // The first clip of a name is the one a later clip of it links to.
            mates.assign(clips.size(), -1);
            std::unordered_map<std::string_view, int> firstOfName;
            for (size_t i = 0; i < clips.size(); ++i) {
                auto [at, added] = firstOfName.emplace(clips[i].read->name, int(i));
                if (!added) {
                    mates[i] = at->second;
                    mates[size_t(at->second)] = int(i);
                }
            }
        } else {
            collectReadClips(extended.begin, extended.end, reads, clips, mates);
        }
    }
    const int level = dbglocFlags(callable);
    if (level & 0x20)
        for (size_t i = 0; i < clips.size(); ++i) printClip(stderr, int(i), clips[i], normalIndex, false);
    const size_t H = haplotypeAlleles.size();
    pairhmm(callable, extended, haplotypeAlleles, clips, level, clipstatus, likelihoods);
    struct Release {
        std::vector<ReadClip>& list;
        ~Release() { releaseRealignedReads(list); }
    } release{realigned};
    realigned = clips;
    realign(ref, haplotypes, haplotypeAlleles, likelihoods, level, haplotypeOrder, realigned);
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = likelihoods.data() + i * H;
        if (H > 0 && !std::isnan(row[0]) && !isPoorlyModeled(clips[i], row, H)) clipstatus[i] |= CLIP_PASS_MODEL;
    }
    if (level & 0x10) {
        EventMap hapEvents;
        for (const Haplotype* h : haplotypeOrder) {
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
        for (int normalPass = 0; normalPass < 2; ++normalPass) {
            for (size_t i = 0; i < realigned.size(); ++i) {
                if (!(clipstatus[i] & CLIP_PASS_MODEL)) continue;
                const ReadClip& c = realigned[i];
                const char letter = sampleLetter(*c.read, normalIndex);
                if ((letter == 'N') != (normalPass == 1)) continue;
                fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, c.refBeg + 1, c.readEnd - c.readBeg,
                        cigarToString(*c.read).c_str(), letter);
                for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%f", likelihoods[i * H + h]);
                fputc('\n', stderr);
            }
        }
    }
    PHASE_TIMER_SCOPE(callTimer, "call_region");
    annotateSite(callable, ref, reads, realigned, haplotypeAlleles, level, mates, likelihoods, events, clipstatus);
}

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
    if (phmmChunkSize >= 1 && uint64_t(phmmChunkSize) < uint64_t(C) * H && pool) {
        const unsigned perChunk = unsigned((uint64_t(phmmChunkSize) + H - 1) / H);
        if (level & 0x08)
            fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", callable.contig, callable.begin,
                    callable.end, (unsigned long)C, (unsigned long)H, (unsigned long)((C + perChunk - 1) / perChunk));
        const PairHMM* hmm = pairHMM;
        const std::vector<ReadClip>* c = &regionClips;
        const std::vector<Allele>* h = &haplotypes;
        double* rows = out.data();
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
    realignReadChunk(order, alleles, rows, &ref, list, 0, unsigned(list.size()), level, kRealignTieMargin);
}

bool TNhaplotyper::Engine::isPoorlyModeled(const ReadClip& clip, const double* row, size_t haplotypeCount) const {
    const double length = double(clip.readEnd - clip.readBeg);
    const double threshold = -4.0 * std::min(std::ceil(0.02 * length), maxErrorPerRead);
    for (size_t h = 0; h < haplotypeCount; ++h)
        if (row[h] >= threshold) return false;
    return true;
}
