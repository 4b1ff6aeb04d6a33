// Realignment targets: per-position evidence of a scanned stretch (known
// indels and SNPs, read deletions and insertions) turned into events and
// merged into targets.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>

#include "algo/readproc/realigner.h"
#include "driver/types.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace {

// Unmapped, secondary, QC-failed and duplicate reads, reads whose mate lies
// on another contig, and reads of mapping quality 0 or 255 add no evidence.
constexpr uint32_t kTargetReadMask = 0xd0704;

// Cuts the ALT column at its commas, so "A,TG" gives "A" and "TG". A "." or an empty string leaves
// out empty, and variantType then answers kVariantNone. Two adjacent commas or a trailing one
// yield an empty allele.
void splitAlts(const char* alt, std::vector<std::string>& out) {
    out.clear();
    if (strcmp(alt, ".") == 0 || *alt == 0) return;
    const char* p = alt;
    for (;;) {
        const char* comma = strchr(p, ',');
        out.emplace_back(p, comma ? size_t(comma - p) : strlen(p));
        if (!comma) break;
        p = comma + 1;
    }
}

}  // namespace

// An event starts as a single position. One with the indel bit gets a start and stop at once; a
// pure point event records only its position, and merge later turns it into an interval if another
// point or an indel joins it.
RealignEvent::RealignEvent(const char* c, uint32_t start, uint32_t stop, int32_t farest, int t)
    : contig(c), locStart(start), locStop(stop), farestPos(farest), type(t) {
    if (type & kIndelType) {
        eventStart = int32_t(locStart);
        eventStop = int32_t(locStop);
    }
    if (type & kPointType) pointEvents.push_back(int(locStart));
}

// Folds a later event into this target. The events must come in ascending position, since the stop
// is overwritten by an indel and distances are taken from the last point only.
void RealignEvent::merge(const RealignEvent& next) {
    if (next.type & kIndelType) {
        if (eventStart == -1) eventStart = next.eventStart;
        eventStop = next.eventStop;
        farestPos = next.farestPos;
    }
    if (next.type & kPointType) {
        const int q = next.pointEvents.front();
        // Two points open an interval only when at most 9 bases apart: after a point at 100, one
        // at 109 gives start 100 and stop 109, while one at 110 is merely remembered and leaves
        // farestPos alone.
        if (!pointEvents.empty() && q - pointEvents.back() <= 9) {
            farestPos = next.farestPos;
            eventStop = std::max(eventStop, int32_t(q));
            // When next is both indel and point, the branch above may already have set eventStart
            // to next's own position; the minimum pulls it back to the earlier point.
            eventStart = eventStart == -1 ? pointEvents.back() : std::min(eventStart, int32_t(pointEvents.back()));
        }
        pointEvents.push_back(q);
    }
}

// Classifies by allele lengths alone; the bases are not compared. With a one-base reference, "T"
// is a SNP and "TG" an indel, so the two together are mixed. With two reference bases, "AC" is an
// MNP.
int variantType(const char*, int refLength, const std::vector<std::string>& alts) {
    int type = kVariantNone;
    for (const std::string& alt : alts) {
        int t;
        if (refLength == 1)
            t = alt.size() == 1 ? kVariantSnp : kVariantIndel;
        else
            t = int(alt.size()) == refLength ? kVariantMnp : kVariantIndel;
        if (type == kVariantNone)
            type = t;
        else if (type != t)
            return kVariantMixed;
    }
    return type;
}

// Gathers evidence for the half-open window [b, e), then walks it once to create events.
// pendingTargets outlives the call, so a target begun in one window can still absorb events of the
// next; windows must therefore arrive in ascending order.
void Realigner::Engine::execCreateTarget(uint32_t b, uint32_t e) {
    if (e < b + 1) return;
    const Shard& shard = context->shard;
    if (hasTargetList) {
        if (!contigIntervals || size_t(intervalCursor) >= contigIntervals->size()) return;
        // The cursor only moves forward, which relies on sorted intervals. A window that touches
        // no interval returns here, before any site or read is fetched.
        while (size_t(intervalCursor) < contigIntervals->size() && (*contigIntervals)[size_t(intervalCursor)].end <= b)
            ++intervalCursor;
        if (size_t(intervalCursor) >= contigIntervals->size()) return;
        if ((*contigIntervals)[size_t(intervalCursor)].begin >= e) return;
    }
    // Known sites are applied before reads: sites assign farestPos outright, while reads only ever
    // raise it.
    evidence.assign(e - b, LocusEvidence());
    auto at = [&](uint32_t p) -> LocusEvidence& { return evidence[p - b]; };
    const bool marks = realignDebugLevel & 16;
    auto inShard = [&](uint32_t p) { return p >= shard.begin && p < shard.end; };

    // Known sites.
    lines_.clear();
    for (VCFCache* cache : knownSites) cache->fetch(b, e, lines_);
    std::vector<std::string> alts;
    for (const VcfLine* line : lines_) {
        if (!(b < line->end && line->start < e)) continue;
        const uint32_t s = line->start;
        const int r = int(strlen(line->ref()));
        const char* altText = line->alt();
        const int a = int(strlen(altText));
        const bool inside = s >= b && s < e;
        // The length test covers the whole ALT text, commas included, so only a site with a single
        // one-base allele passes here; "A,T" has length 3 and goes through splitAlts.
        if (r == 1 && a == 1 && strcmp(altText, ".") != 0) {
            if (inside) {
                LocusEvidence& ev = at(s);
                ev.flags |= LocusEvidence::kPoint;
                // A point by itself does not set farestPos. A known SNP that no read covers
                // therefore keeps -1 and is dropped when events are made, whereas a known indel
                // brings its own reach.
                if (ev.flags & LocusEvidence::kIndel) ev.farestPos = int32_t(s + 1);
                if (marks && inShard(s)) fprintf(stderr, "locus:%d set point event by event %s\n", int(s + 1), line->id());
            }
            continue;
        }
        splitAlts(altText, alts);
        const int t = variantType(line->ref(), r, alts);
        // The reference span [s, s + r) is clipped to the window; the sum is taken in 64 bits so
        // that it cannot wrap.
        const uint32_t lo = std::max(s, b), hi = uint32_t(std::min<uint64_t>(uint64_t(s) + uint64_t(r), e));
        if (t == kVariantSnp || t == kVariantIndel || t == kVariantMixed) {
            // One reference base with a single longer allele is an insertion: only the base before
            // it is marked, and kInsertion later widens the event's locStop by one.
            if (r == 1 && t == kVariantIndel && alts.size() == 1) {
                if (inside) {
                    LocusEvidence& ev = at(s);
                    ev.flags |= LocusEvidence::kIndel | LocusEvidence::kInsertion;
                    ev.farestPos = int32_t(s + 1);
                    if (marks && inShard(s))
                        fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", int(s + 1), line->id(),
                                ev.farestPos);
                }
                continue;
            }
            // Each reference base of the site is marked, the leading one included. With s = 99,
            // REF "ACG" and ALT "A", positions 99 to 101 become indel positions with farestPos
            // 102.
            for (uint32_t p = lo; p < hi; ++p) {
                LocusEvidence& ev = at(p);
                if (t == kVariantSnp || t == kVariantMixed) {
                    if (t == kVariantSnp && (ev.flags & LocusEvidence::kIndel)) ev.farestPos = int32_t(p + 1);
                    ev.flags |= LocusEvidence::kPoint;
                    if (marks && inShard(p)) fprintf(stderr, "locus:%d set point event by event %s\n", int(p + 1), line->id());
                }
                if (t == kVariantIndel || t == kVariantMixed) {
                    ev.flags |= LocusEvidence::kIndel;
                    ev.farestPos = int32_t(s + uint32_t(r));
                    if (marks && inShard(p))
                        fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", int(p + 1), line->id(),
                                ev.farestPos);
                }
            }
        } else {
            // MNPs and sites without alleles create no evidence. They only reset the reach of
            // positions that an earlier site already marked as indel.
            for (uint32_t p = lo; p < hi; ++p) {
                LocusEvidence& ev = at(p);
                if (!(ev.flags & LocusEvidence::kIndel)) continue;
                ev.farestPos = int32_t(s + uint32_t(r));
                if (marks && inShard(p))
                    fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(p + 1), line->id(), ev.farestPos);
            }
        }
    }

    // Reads.
    std::list<Read*> reads;
    context->reads->getReads(b, e, kTargetReadMask, reads);
    for (Read* read : reads) {
        uint32_t winBegin = std::max(b, uint32_t(read->pos));
        uint32_t winEnd = std::min(e, uint32_t(read->end));
        const uint16_t f = read->flag;
        // A short fragment: the read's tail past its mate's start is
        // adaptor, whose indels are no evidence.
        if ((f & 0x1) && !(f & 0xC) && bool(f & 0x10) != bool(f & 0x20) && read->isize != 0 && read->isize < 101) {
            if (f & 0x10) {
                if (int64_t(read->matePos) + 1 < read->end) winBegin = std::max(winBegin, uint32_t(std::max(read->matePos, 0)));
            } else if (int64_t(read->pos) <= int64_t(read->matePos) + read->isize) {
                // For a forward read at 1000 with insert size 80 the cut is 1081, so positions up
                // to 1080 still count.
                const int64_t cut = int64_t(read->pos) + std::abs(int64_t(read->isize)) + 1;
                winEnd = uint32_t(std::min<int64_t>(winEnd, cut));
            }
        }
        if (winBegin >= winEnd) continue;
        const int32_t readEnd = read->end;
        Read::BlockIter it;
        // Insertions cover no reference and are not asked for as blocks; they are noticed through
        // nextKind of the block before them.
        read->beginBlocks(it, winBegin, winEnd, Read::kBlockAligned | Read::kBlockDeletion);
        while (read->nextBlock(it)) {
            const uint32_t blockBegin = it.blockRefBeg, blockEnd = it.refPos;
            if (!(blockBegin < e && blockEnd > b)) continue;
            const uint32_t from = std::max(blockBegin, b), to = std::min(blockEnd, e);
            if (it.kind == Read::kBlockDeletion) {
                for (uint32_t p = from; p < to; ++p) {
                    LocusEvidence& ev = at(p);
                    ev.flags |= LocusEvidence::kIndel;
                    ev.farestPos = std::max(ev.farestPos, readEnd);
                    if (marks && inShard(p))
                        fprintf(stderr, "locus:%d set del by read %s farestPos=%d\n", int(p + 1), read->name, ev.farestPos);
                }
            } else {
                // Aligned bases set no flag, but they stretch farestPos to the read's end. This is
                // what lets a known SNP under a read become an event, and what makes events
                // spanned by one read merge.
                for (uint32_t p = from; p < to; ++p) {
                    LocusEvidence& ev = at(p);
                    if (ev.farestPos < readEnd) {
                        ev.farestPos = readEnd;
                        if (marks && inShard(p))
                            fprintf(stderr, "locus:%d update farestPos by read %s farestPos=%d\n", int(p + 1),
                                    read->name, ev.farestPos);
                    }
                }
            }
            if (it.nextKind == Read::kBlockInsertion && blockEnd <= e && blockEnd > b) {
                // The insertion is charged to the last reference base before it, as with known
                // insertions. A block ending exactly at e still belongs to this window, because
                // its last base is e - 1.
                const uint32_t p = blockEnd - 1;
                if (p < b) continue;
                LocusEvidence& ev = at(p);
                ev.flags |= LocusEvidence::kIndel | LocusEvidence::kInsertion;
                ev.farestPos = std::max(ev.farestPos, readEnd);
                if (marks && inShard(p))
                    fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", int(p + 1), read->name,
                            ev.farestPos);
            }
        }
    }

    // Events.
    const bool events = realignDebugLevel & 8;
    // Positions are visited in ascending order, as merge requires. With a target list, positions
    // between intervals are skipped, and the walk ends once the intervals run out.
    for (uint32_t p = b; p < e; ++p) {
        if (hasTargetList) {
            while (size_t(intervalCursor) < contigIntervals->size() && (*contigIntervals)[size_t(intervalCursor)].end <= p)
                ++intervalCursor;
            if (size_t(intervalCursor) >= contigIntervals->size()) break;
            if ((*contigIntervals)[size_t(intervalCursor)].begin > p) continue;
        }
        const LocusEvidence& ev = at(p);
        const bool indel = ev.flags & LocusEvidence::kIndel, point = ev.flags & LocusEvidence::kPoint;
        // An event needs both a flag and a reach; -1 means that neither a read nor a known indel
        // gave the position one.
        if (!(indel || point) || ev.farestPos == -1) continue;
        const bool insertion = ev.flags & LocusEvidence::kInsertion;
        const int type = indel && point ? 3 : indel ? 2 : 1;
        RealignEvent event(shard.contig, p, insertion ? p + 1 : p, ev.farestPos, type);
        if (events && inShard(p)) {
            fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", shard.contig, int(p + 1),
                    int(event.locStop + 1), indel ? 't' : 'f', point ? 't' : 'f', insertion ? 't' : 'f', ev.farestPos);
            fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", event.eventStart == -1 ? -1 : event.eventStart + 1,
                    event.eventStop == -1 ? -1 : event.eventStop + 1, event.farestPos);
        }
        // The event joins the last target while it lies before that target's farestPos, which is
        // exclusive: with farestPos 150, an event at 149 merges and one at 150 opens a new target.
        if (!pendingTargets.empty() && pendingTargets.back().farestPos > 0 &&
            pendingTargets.back().farestPos > int32_t(p))
            pendingTargets.back().merge(event);
        else
            pendingTargets.push_back(std::move(event));
    }
}
