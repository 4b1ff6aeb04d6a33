// Somatic activity: per position of a window, the tumour's reference and
// non-reference base counts, its allele fraction, a tumour LOD under one
// fixed base error and a normal LOD where the tumour passes; positions that
// pass all three inside the shard's intervals are active. Runs of active
// positions become regions, cut to the intervals and called one by one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/onco/tnhaplotyper.h"
#include "algo/vcall/annotator.h"
#include "algo/vcall/haplotyper.h"
#include "driver/fastareader.h"
#include "driver/logspacemath.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/readcache.h"

namespace {

// Both bounds go to activity.nextRegion in processRegions; the upper one is passed again to
// clipToIntervals when a region is cut.
constexpr uint32_t kRegionMin = 50;
constexpr uint32_t kRegionMax = 300;
// CIGAR neighbours that make an aligned base count as non-reference.
constexpr uint32_t kIndelOrClip = Read::kBlockInsertion | Read::kBlockDeletion | Read::kBlockSoftClip;
// Level bit 0x80 (per-read traces) as stored in a position's flag word.
constexpr uint32_t kReadTraceBit = 0x80u << 1;

// Every counted base is scored with the error of quality 30, whatever its
// own quality: the quality only decides whether it is counted.
struct Q30Terms {
    double logCorrect;      // log10(1 - e)
    double logHetRef;       // log10((1 - e)/2 + e/6)
    double logErrorThird;   // log10(e/3)
    double correct;         // 1 - e
    double correctThird;    // (1 - e)/3
    double errorThird;      // e/3
    double logHetAlt;       // log10(2(1 - e)/3)
};

// The table is built at the first call and shared afterwards; a function-local static is
// initialised once even when several threads arrive together. With e = 0.001 logCorrect is about
// -0.00043, logErrorThird -3.477, logHetRef -0.3013 and logHetAlt -0.1765.
const Q30Terms& q30() {
    static const Q30Terms terms = [] {
        const double e = std::pow(10.0, -3.0);
        Q30Terms t;
        t.logCorrect = std::log10(1 - e);
        t.logHetRef = LogSpaceMath::approxLog10Sum(std::log10(1 - e) - std::log10(2.0),
                                                   std::log10(e / 3) - std::log10(2.0));
        t.logErrorThird = std::log10(e / 3);
        t.correct = 1 - e;
        t.correctThird = (1 - e) / 3;
        t.errorThird = e / 3;
        t.logHetAlt = std::log10(2 * (1 - e) / 3);
        return t;
    }();
    return terms;
}

bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// Walks the aligned and deleted bases of a read over [b, e): fn(position,
// deleted, read offset, non-reference by its CIGAR neighbours).
template <class F>
void walkBases(const Read& read, uint32_t b, uint32_t e, F fn) {
    if (read.isOneAlignedRun()) {
        // Most reads: one aligned block without neighbours.
        const uint32_t from = std::max(b, uint32_t(read.pos)), to = std::min(e, uint32_t(read.end));
        // With a single aligned block the read offset is just the distance from read.pos, so no
        // block iterator is needed.
        for (uint32_t p = from; p < to; ++p) fn(p, false, int(p - uint32_t(read.pos)), false);
        return;
    }
    Read::BlockIter it;
    read.beginBlocks(it, b, e, Read::kBlockAligned | Read::kBlockDeletion);
    while (read.nextBlock(it)) {
        if (it.kind == Read::kBlockDeletion) {
            // A deleted position has no base, hence offset -1: callbacks have to test the deleted
            // flag before they index bases or qualities.
            for (uint32_t p = it.blockRefBeg; p < it.refPos; ++p) fn(p, true, -1, true);
            continue;
        }
        const uint32_t last = it.refPos - 1;
        for (uint32_t p = it.blockRefBeg, o = it.blockReadBeg; p < it.refPos; ++p, ++o) {
            // A block's first base is an edge after an insertion, deletion or soft clip, its last
            // base before one. For 5M1I5M starting at 100 the aligned blocks are [100, 105) and
            // [105, 110), so 104 and 105 are edges even where their bases match the reference.
            const bool edge = (p == it.blockRefBeg && (it.prevKind & kIndelOrClip)) ||
                              (p == last && (it.nextKind & kIndelOrClip) && it.nextKind != Read::kBlockNone);
            fn(p, false, int(o), edge);
        }
    }
}

// Narrows [b, e) (the window) to the read's fragment when the read's own span
// in the window holds a candidate by the running count (n + 1 entries).
bool candidateWindow(const Read& read, const std::vector<int>& count, uint32_t& b, uint32_t& e) {
    const uint32_t start = b;
    const uint32_t sb = std::max<uint32_t>(uint32_t(read.pos), b);
    const uint32_t se = std::min<uint32_t>(uint32_t(read.end), e);
    // count[k] holds the candidates among the first k positions, so equal values at both ends mean
    // none between them. With one candidate at offset 1 of a three-base window the counts are 0,
    // 0, 1, 1; a read over offset 2 alone compares 1 with 1 and is skipped before the fragment is
    // looked at.
    if (sb >= se || count[se - start] == count[sb - start]) return false;
    trimToFragmentEnd(read, b, e);
    return b < e;
}

// candidateWindow, and the cursor at the first of the candidates (ascending,
// ending with the window end) from the narrowed b.
bool readCandidates(const Read& read, const std::vector<int>& count, const std::vector<int>& candidates, uint32_t& b,
                    uint32_t& e, std::vector<int>::const_iterator& cursor) {
    if (!candidateWindow(read, count, b, e)) return false;
    // The candidates come in order with the read's positions: one cursor.
    cursor = std::lower_bound(candidates.begin(), candidates.end(), int(b));
    return true;
}

// walkBases at the candidates only, the cursor moving along:
// fn(position, deleted, read offset, edge, index of the candidate).
template <class F>
void walkCandidates(const Read& read, uint32_t b, uint32_t e, const std::vector<int>& candidates,
                    std::vector<int>::const_iterator cursor, F fn) {
    // Needs positions in ascending order, as walkBases gives them: the cursor moves forward and is
    // not reset. The closing window end stops the inner loop without a bounds test. The index
    // handed to fn lets the second pass find the candidate's entries in altTerms.
    walkBases(read, b, e, [&](uint32_t p, bool deleted, int o, bool edge) {
        while (*cursor < int(p)) ++cursor;
        if (*cursor == int(p)) fn(p, deleted, o, edge, size_t(cursor - candidates.begin()));
    });
}

}  // namespace

bool TNhaplotyper::Engine::isTumor(const Read& read) const { return readSample(read) == tumorIndex; }

// Runs the passes in a fixed order over arrays indexed by position minus refBegin. The first
// counts tumour bases, markCandidates filters by fraction, the second sums tumour likelihoods,
// selectTumorCandidates filters by LOD, and the third with checkNormal lets the normal object. A
// mark of 0 means the position has passed so far; each filter writes its own mark for a position
// it rejects.
void TNhaplotyper::Engine::calcActivity(uint32_t start, uint32_t stop) {
    if (stop <= start) return;
    const char* contig = context->shard.contig;
    uint32_t n = stop - start;
    {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        refBuffer.resize(n);
        const int got = context->reference->fetch(contig, start, stop, refBuffer.data());
        // A failed read would silently lose every call of the window.
        if (got < 0) throw std::runtime_error(algo->name + ": failed to fetch the reference of " + contig);
        if (got == 0) return;
        // The fetch may return fewer bases than asked for; everything below is sized by the bases
        // received, not by stop.
        n = uint32_t(got);
        refBegin = start;
        refEnd = start + n;
    }
    windowReads.clear();
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        context->reads->getReads(start, start + n, kSomaticReadMask, windowReads);
    }
    // The passes add to these fields, so each window has to start from zeroed entries.
    loci.assign(n, LocusActivity{});
    marks.assign(n, 0);
    fractionCandidates.clear();
    lodCandidates.clear();
    activityValues.assign(n, 0.0);
    activityExtents.assign(n, 0);
    depths.assign(n, 0);
    windowLevel = dbglocFlags(Interval{contig, start, start + n});
    // The per-position lookup is made only when the window as a whole has one of the two trace
    // bits. Levels are stored shifted left by one because bit 0 of the flag word is kept for "a
    // normal read covers this position"; level 0x80 is therefore stored as 0x100.
    if (windowLevel & 0xc0)
        for (uint32_t i = 0; i < n; ++i)
            loci[i].flags = uint32_t(dbglocFlags(Interval{contig, start + i, start + i + 1})) << 1;
    if (!windowReads.empty()) {
        PHASE_TIMER_SCOPE(calc, "calc");
        lociCalcSingleRead1(windowReads);
        markCandidates();
        lociCalcSingleRead2(windowReads);
        selectTumorCandidates();
        // When the normal is ignored, the third pass is left out: bit 0 of the flags stays clear
        // and the depths hold tumour reads alone.
        if (!ignoreNormalLodLoc()) {
            lociCalcSingleRead3(windowReads);
            checkNormal();
        }
    } else {
        // Nothing counted: every position is marked, none active.
        for (uint32_t i = 0; i < n; ++i) marks[i] = isACGT(refBuffer[i]) ? kMarkNoBase : kMarkNotACGT;
    }
    // Positions inside the shard's interval and the preceding intervals of
    // its contig that reach into the window.
    inInterval.assign(n, 0);
    const Shard& shard = context->shard;
    const Interval* source = shard.source;
    // shard.region is used as the index of source among the intervals, so stepping back by it
    // gives the first interval, where the walk has to end.
    if (source && shard.region >= 0 && strcmp(source->contig, contig) == 0 && source->end > start) {
        const Interval* first = source - shard.region;
        for (const Interval* iv = source;; --iv) {
            // The walk goes backwards and stops at the first interval of another contig or one
            // ending at or before the window; it relies on the intervals being in order.
            if (strcmp(iv->contig, contig) != 0 || iv->end <= start) break;
            // The overlap is clamped to the window: interval [900, 1050) on window [1000, 1300)
            // sets offsets 0 to 49. An interval starting past the window gives b > e and sets
            // nothing.
            const uint32_t b = std::max(iv->begin, start), e = std::min(iv->end, start + n);
            for (uint32_t p = b; p < e; ++p) inInterval[p - start] = 1;
            if (iv == first) break;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        // A position is active when it lies inside an interval and no filter has marked it. The
        // depth is kept for positions outside the intervals too, since the sliding mean of
        // minWindowDepth reaches beyond a region's ends.
        if (inInterval[i] && marks[i] == 0) activityValues[i] = 1.0;
        depths[i] = loci[i].depth;
    }
    if (windowLevel & 0x40) {
        for (uint32_t i = 0; i < n; ++i) {
            const LocusActivity& a = loci[i];
            if (!inInterval[i] || (a.flags >> 1) == 0) continue;
            const int m = marks[i];
            const int pos = int(start + i + 1);
            // The trace follows a position as far as it got: nothing for those rejected by base or
            // fraction, the tumour line for the rest, and the normal line only once the tumour LOD
            // has passed.
            if (m & (kMarkNotACGT | kMarkLowFraction | kMarkNoBase)) continue;
            fprintf(stderr, "At locus %s:%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", contig, pos, a.tumorFrac,
                    a.tumorAltLL, a.tumorRefLL, a.tumorLod);
            if (m & kMarkLowLod) continue;
            fprintf(stderr, "At locus %s:%d nonRefInNormal=%d normalLOD=%.6f - %.6f=%.6f\n", contig, pos,
                    a.normalAltCount, a.normalRefLL, a.normalHetLL, a.normalLod);
            if (m & kMarkNormal) continue;
            // Bit 0 tells whether a normal read covered the position, which separates a site the
            // normal agreed to from one it said nothing about.
            if (a.flags & 1)
                fprintf(stderr, "Locus %s:%d is active after check normal.\n", contig, pos);
            else
                fprintf(stderr, "Locus %s:%d is active without normal.\n", contig, pos);
        }
    }
    PHASE_TIMER_SCOPE(tracker, "tracker");
    // Activity and depths are handed on for the same range, so that a region cut later from the
    // activity finds its depths in the history.
    activity.add(start, start + n, activityValues.data(), activityExtents.data());
    storeDepths(start, start + n, depths.data());
}

// First pass: depth, reference and non-reference counts from tumour reads that reach
// activeMinMapQual. Its counts feed markCandidates, and the second pass repeats its read and base
// tests so that both rest on the same evidence.
void TNhaplotyper::Engine::lociCalcSingleRead1(const std::list<Read*>& reads) {
    const bool traceWindow = windowLevel & 0x80;
    const int minQual = minBaseQual;
    const uint32_t start = refBegin, stop = refEnd;
    // A deletion has no quality of its own and is taken as quality 30. Bases count when their
    // quality is above minBaseQual, so deletions count up to a setting of 29 and drop out at 30.
    const bool deletionsCount = minBaseQual <= 29;
    for (const Read* r : reads) {
        if (!isTumor(*r) || r->mapq < activeMinMapQual) continue;
        uint32_t b = start, e = stop;
        trimToFragmentEnd(*r, b, e);
        if (b >= e) continue;
        const char* seq = r->sequence();
        const uint8_t* qual = r->qualities();
        if (!traceWindow && r->isOneAlignedRun()) {
            // Most reads, in a tight loop: no neighbours, no trace.
            const uint32_t from = std::max(b, uint32_t(r->pos)), to = std::min(e, uint32_t(r->end));
            // The three offsets line up read, counts and reference. For a read at 990 and a window
            // from 1000, from is 1000, o0 is 10, and both at and ref point to entry 0.
            const int o0 = int(from) - r->pos;
            LocusActivity* at = loci.data() + (from - start);
            const char* ref = refBuffer.data() + (from - start);
            for (uint32_t k = 0; k < to - from; ++k) {
                // Depth goes up before the quality test: a low-quality base adds to the depth but
                // not to the counts that make the fraction.
                at[k].depth++;
                if (qual[o0 + int(k)] <= minQual) continue;
                if (seq[o0 + int(k)] != ref[k])
                    at[k].altCount++;
                else
                    at[k].refCount++;
            }
            continue;
        }
        walkBases(*r, b, e, [&](uint32_t p, bool deleted, int o, bool edge) {
            LocusActivity& a = loci[p - start];
            a.depth++;
            const bool trace = traceWindow && (a.flags & kReadTraceBit);
            if (deleted) {
                if (deletionsCount) a.altCount++;
                if (trace) fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d N\n", r->name, r->mapq, 'D', 30);
                return;
            }
            const int q = qual[o];
            if (q <= minBaseQual) return;
            // At an edge even a matching base is evidence for a variant, because the indel or clip
            // beside it is what differs from the reference.
            const bool nonRef = edge || seq[o] != refBuffer[p - start];
            if (nonRef)
                a.altCount++;
            else
                a.refCount++;
            if (trace)
                fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d %c\n", r->name, r->mapq, seq[o], q, nonRef ? 'N' : 'R');
        });
    }
}

// Turns the counts into marks and prepares the second pass: the candidate list, its running count
// and two likelihood terms per candidate. altTerms grows in step with fractionCandidates, so
// candidate k owns entries 2k and 2k + 1.
void TNhaplotyper::Engine::markCandidates() {
    const uint32_t n = uint32_t(loci.size());
    fractionCount.assign(n + 1, 0);
    altTerms.clear();
    for (uint32_t i = 0; i < n; ++i) {
        LocusActivity& a = loci[i];
        const unsigned char c = static_cast<unsigned char>(refBuffer[i]);
        if (!isACGT(char(c))) {
            // The tests go from cheapest to last; the one for no counted base must come before the
            // division that would otherwise be by zero.
            marks[i] = kMarkNotACGT;
        } else if (a.refCount + a.altCount == 0) {
            marks[i] = kMarkNoBase;
        } else {
            // 38 reference and 2 other bases give 0.05. A fraction equal to the minimum passes.
            a.tumorFrac = double(a.altCount) / double(a.refCount + a.altCount);
            if (a.tumorFrac < double(minTumorAlleleFrac)) {
                marks[i] = kMarkLowFraction;
            } else {
                fractionCandidates.push_back(int(refBegin + i));
                // The position's two tumour ALT terms, once.
                const Q30Terms& t = q30();
                const double f = a.tumorFrac;
                // The even entry scores a reference base, the odd one a non-reference base. Both
                // arguments stay above zero for fractions from 0 to 1, so neither logarithm
                // becomes infinite.
                altTerms.push_back(std::log10(t.errorThird * f + t.correct * (1 - f)));
                altTerms.push_back(std::log10(t.correct * f + t.correctThird * (1 - f)));
            }
        }
        fractionCount[i + 1] = fractionCount[i] + (marks[i] == 0);
    }
    // The window end closes the list as a stop value for the cursors. It has no entries in
    // altTerms, and loops over real candidates leave it out.
    fractionCandidates.push_back(int(refBegin + n));
}

// Second pass: sums, at the fraction candidates, the tumour likelihood with and without the
// variant. Depth is left alone, since the first pass has already counted these reads.
void TNhaplotyper::Engine::lociCalcSingleRead2(const std::list<Read*>& reads) {
    const bool traceWindow = windowLevel & 0x80;
    const uint32_t start = refBegin, stop = refEnd;
    const Q30Terms& t = q30();
    const bool deletionsCount = minBaseQual <= 29;
    // One tumour base at a candidate, with the candidate's ALT terms.
    auto addTumorBase = [&t](LocusActivity& a, const double* terms, bool nonRef) {
        if (nonRef) {
            a.tumorAltLL += terms[1];
            a.tumorRefLL += t.logErrorThird;
        } else {
            a.tumorAltLL += terms[0];
            a.tumorRefLL += t.logCorrect;
        }
    };
    for (const Read* r : reads) {
        if (!isTumor(*r) || r->mapq < activeMinMapQual) continue;
        uint32_t b = start, e = stop;
        std::vector<int>::const_iterator cursor;
        if (!readCandidates(*r, fractionCount, fractionCandidates, b, e, cursor)) continue;
        const char* seq = r->sequence();
        const uint8_t* qual = r->qualities();
        if (!traceWindow && r->isOneAlignedRun()) {
            // Most reads: straight to their candidates.
            const int to = int(std::min(e, uint32_t(r->end)));
            for (; *cursor < to; ++cursor) {
                const int o = *cursor - r->pos;
                if (qual[o] <= minBaseQual) continue;
                // The cursor's distance from the list start is the candidate's index, and twice
                // that is the place of its pair of terms.
                addTumorBase(loci[uint32_t(*cursor) - start], altTerms.data() + 2 * (cursor - fractionCandidates.begin()),
                             seq[o] != refBuffer[uint32_t(*cursor) - start]);
            }
            continue;
        }
        walkCandidates(*r, b, e, fractionCandidates, cursor, [&](uint32_t p, bool deleted, int o, bool edge, size_t k) {
            LocusActivity& a = loci[p - start];
            const bool trace = traceWindow && (a.flags & kReadTraceBit);
            const double* terms = altTerms.data() + 2 * k;
            if (deleted) {
                if (deletionsCount) addTumorBase(a, terms, true);
                if (trace) fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d N\n", r->name, r->mapq, 'D', 30);
                return;
            }
            const int q = qual[o];
            if (q <= minBaseQual) return;
            const bool nonRef = edge || seq[o] != refBuffer[p - start];
            addTumorBase(a, terms, nonRef);
            if (trace)
                fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d %c\n", r->name, r->mapq, seq[o], q, nonRef ? 'N' : 'R');
        });
    }
}

void TNhaplotyper::Engine::selectTumorCandidates() {
    const uint32_t n = uint32_t(loci.size());
    for (size_t k = 0; k + 1 < fractionCandidates.size(); ++k) {
        const uint32_t i = uint32_t(fractionCandidates[k]) - refBegin;
        if (marks[i] != 0) continue;
        LocusActivity& a = loci[i];
        // For 38 reference and 2 other bases the ALT sum is about -1.735 and the reference sum
        // -6.971, which gives a LOD near 5.24. The LOD has to exceed the threshold; equality is
        // rejected.
        a.tumorLod = a.tumorAltLL - a.tumorRefLL;
        if (a.tumorLod > double(minInitTumorLod))
            lodCandidates.push_back(int(refBegin + i));
        else
            marks[i] = kMarkLowLod;
    }
    lodCandidates.push_back(int(refBegin + n));
    // The running count is rebuilt from the marks, which now leave just the LOD candidates at 0,
    // so that the third pass can skip reads covering none of them.
    lodCount.assign(n + 1, 0);
    for (uint32_t i = 0; i < n; ++i) lodCount[i + 1] = lodCount[i] + (marks[i] == 0);
}

// Third pass: scores the reads that are not the tumour's at the LOD candidates. No mapping quality
// threshold is applied here, unlike in the two tumour passes.
void TNhaplotyper::Engine::lociCalcSingleRead3(const std::list<Read*>& reads) {
    const bool traceWindow = windowLevel & 0x80;
    const uint32_t start = refBegin, stop = refEnd;
    const bool deletionsCount = minBaseQual <= 29;
    for (const Read* r : reads) {
        if (isTumor(*r)) continue;
        uint32_t b = start, e = stop;
        std::vector<int>::const_iterator cursor;
        if (!readCandidates(*r, lodCount, lodCandidates, b, e, cursor)) continue;
        const char* seq = r->sequence();
        const uint8_t* qual = r->qualities();
        if (!traceWindow && r->isOneAlignedRun()) {
            for (; *cursor < int(e); ++cursor) {
                const int o = *cursor - r->pos;
                LocusActivity& a = loci[uint32_t(*cursor) - start];
                // Set before the quality test, so a low-quality base or an uncounted deletion
                // still marks the position as covered, which decides the outcome in normalAllows.
                a.flags |= 1;
                // The depth of a LOD candidate thus becomes tumour plus normal, while other
                // positions keep the tumour's depth alone.
                a.depth++;
                if (qual[o] > minBaseQual) addNormalBase(a, seq[o] != refBuffer[uint32_t(*cursor) - start]);
            }
            continue;
        }
        walkCandidates(*r, b, e, lodCandidates, cursor, [&](uint32_t p, bool deleted, int o, bool edge, size_t) {
            LocusActivity& a = loci[p - start];
            const bool trace = traceWindow && (a.flags & kReadTraceBit);
            a.flags |= 1;
            a.depth++;
            if (deleted) {
                if (deletionsCount) addNormalBase(a, true);
                if (trace) fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d N\n", r->name, r->mapq, 'D', 30);
                return;
            }
            const int q = qual[o];
            if (q <= minBaseQual) return;
            const bool nonRef = edge || seq[o] != refBuffer[p - start];
            addNormalBase(a, nonRef);
            if (trace)
                fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d %c\n", r->name, r->mapq, seq[o], q, nonRef ? 'N' : 'R');
        });
    }
}

// Scores one normal base under homozygous reference and under a heterozygous site. A reference
// base moves the LOD up by about 0.30, a non-reference base moves it down by about 3.30, so 20
// reference bases and one other give roughly 2.72.
void TNhaplotyper::addNormalBase(LocusActivity& a, bool nonRef) {
    const Q30Terms& t = q30();
    if (nonRef) {
        a.normalHetLL += t.logHetAlt;
        a.normalRefLL += t.logErrorThird;
        a.normalAltCount++;
    } else {
        a.normalRefLL += t.logCorrect;
        a.normalHetLL += t.logHetRef;
    }
}

bool TNhaplotyper::normalAllows(LocusActivity& a, double minLod, int maxAlt, bool tumorOnly) {
    a.normalLod = a.normalRefLL - a.normalHetLL;
    // Both limits are strict: the LOD has to exceed minLod, and the number of non-reference bases
    // has to stay below maxAlt.
    if (a.normalLod > minLod && a.normalAltCount < maxAlt) return true;
    // The normal speaks against the site only where it was read.
    return tumorOnly || !(a.flags & 1);
}

void TNhaplotyper::Engine::checkNormal() {
    for (size_t k = 0; k + 1 < lodCandidates.size(); ++k) {
        const uint32_t i = uint32_t(lodCandidates[k]) - refBegin;
        if (marks[i] == 0 && !normalAllows(loci[i], minNormalLodActive, maxNormalAltActive, tumorOnly))
            marks[i] = kMarkNormal;
    }
}

void TNhaplotyper::Engine::storeDepths(uint32_t b, uint32_t e, const int* values) {
    if (e <= depthFirst) return;
    // Entry i belongs to position depthFirst + i. Growing fills a gap with zeros; an end lower
    // than the present one cuts the tail. With depthFirst 1000 and a window [900, 1300) the
    // history gets 300 entries, and values[100] goes to entry 0.
    depthHistory.resize(e - depthFirst, 0);
    for (uint32_t p = std::max(b, depthFirst); p < e; ++p) depthHistory[p - depthFirst] = values[p - b];
}

// Smallest mean depth of the width-sized windows centred on positions of the piece, rounded up.
// Returns 0 when the history is no longer than one window or no full window fits.
uint32_t minWindowDepth(const std::deque<int>& depths, uint32_t first, int width, uint32_t b, uint32_t e) {
    const uint64_t w = uint64_t(std::max(width, 1)), h = w / 2;
    const uint64_t size = depths.size();
    if (size <= w) return 0;
    const uint64_t p0 = std::max<uint64_t>(b, first + h);
    // A window around p covers [p - h, p - h + w); the two bounds keep it inside the history at
    // both ends.
    const uint64_t last = std::min<uint64_t>(e, first + size - w + h);
    if (p0 > last) return 0;
    uint64_t at = p0 - h - first, sum = 0;
    for (uint64_t k = 0; k < w; ++k) sum += uint64_t(depths[size_t(at + k)]);
    uint64_t best = sum;
    for (uint64_t p = p0 + 1; p <= last; ++p, ++at) {
        // Slides by one position: the entry at + w comes in, the entry at goes out, and the loop
        // then moves at along.
        sum += uint64_t(depths[size_t(at + w)]);
        sum -= uint64_t(depths[size_t(at)]);
        best = std::min(best, sum);
    }
    // Width 3 over depths 4, 5, 9, 2 gives sums 18 and 16; the smaller one yields (16 + 2) / 3 =
    // 6.
    return uint32_t((best + w - 1) / w);
}

uint32_t TNhaplotyper::Engine::regionDepth(uint32_t b, uint32_t e) const {
    return minWindowDepth(depthHistory, depthFirst, depthWidth, b, e);
}

void TNhaplotyper::Engine::dropDepthBefore(uint32_t p) {
    // A window centred on p reaches half a width back, so that many entries before p have to stay.
    // The guard below also keeps p - h from wrapping and depthFirst from moving back.
    const uint32_t h = uint32_t(depthWidth / 2);
    if (p < h || p - h <= depthFirst) return;
    // This is the number of entries erased, limited to those there are. With h 50, p 1200 and
    // depthFirst 1000 it is 150, and the history then starts at 1150.
    const size_t kept = size_t(std::min<uint64_t>(p - h - depthFirst, depthHistory.size()));
    depthHistory.erase(depthHistory.begin(), depthHistory.begin() + ptrdiff_t(kept));
    depthFirst = p - h;
}

// Takes the finished regions off the activity, cuts them, keeps the pieces this shard owns and
// hands them on in order; a final call also drains what is still pending. At the end it moves
// begin up to release reads.
void TNhaplotyper::Engine::processRegions(bool final) {
    PHASE_TIMER_SCOPE(regionTimer, "region");
    const Shard& shard = context->shard;
    unsigned cb = shard.begin, ce = shard.end;
    std::vector<Interval> pieces, owned;
    while (activity.nextRegion(cb, ce, kRegionMin, kRegionMax)) {
        pieces.clear();
        clipToIntervals(shard, Interval{shard.contig, cb, ce}, kRegionMax, false, pieces);
        // Every piece has to pass through take in order, the refused ones too, because its answer
        // depends on the pieces seen before.
        for (const Interval& p : pieces)
            if (regions.take(p, shard.begin, shard.end)) owned.push_back(p);
    }
    callRegions(owned);
    if (final) takeBack(0);
    // Reads before the unfinished region's padding are no longer needed,
    // nor those before the first pending piece's window.
    uint32_t needed = ce > 100 ? ce - 100 : 0;
    // Pieces are queued in order, so the front one has the earliest window. Reads of pending
    // pieces are held by pointer and must outlast the pool tasks using them.
    if (!pending.empty()) needed = std::min(needed, pending.front()->window.begin);
    // begin moves forward or stays: a smaller value computed here does not bring it back.
    if (ce > 0) begin = std::max(begin, needed);
}
