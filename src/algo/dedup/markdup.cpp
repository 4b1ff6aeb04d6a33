/*
 * Decides which reads of a window are duplicates and which mate flags and insert sizes need
 * correcting. markDup builds a pair entry for mates found together in the list and, through the
 * score-info lookup, for reads with a distant mate; the remaining reads become fragments. Sorting
 * puts equal entries side by side with the best last, and the others are marked. Pairs must be
 * settled before fragments, because a fragment can lose to the end of a kept pair. fixMate does
 * only the corrections. The entry lists, ordinals and pair-end sets are members that each markDup
 * call clears and refills.
 */
#include "algo/dedup/markdup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string_view>

#include "algo/dedup/mateinfo.h"
#include "algo/dedup/scoreinfo.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"

// addTo uses one index for the name, the value and the present bit, so this order must match that
// of the kCount constants.
const char* const kDedupCounterNames[kDedupCounterCount] = {
    "reads",     "chimeric_paired", "secondary_supplementary", "unmapped", "paired",
    "unpaired",  "optical_dup",     "duped",                   "duped_paired", "duped_unpaired",
    "duped_chimeric_paired", "U_errors", "R_errors", "isize_errors",
};

// A counter whose present bit is clear makes no entry in the map; one whose bit is set makes an
// entry even when its value is 0.
void DedupCounts::addTo(std::map<std::string, uint64_t>& map) const {
    for (int k = 0; k < kDedupCounterCount; k++)
        if (present & (1u << k)) map[kDedupCounterNames[k]] += values[k];
}

namespace {
// A read of zero reference length still covers its start.
int64_t effectiveEnd(const Read& r) { return std::max<int64_t>(r.end, int64_t(r.pos) + 1); }

uint8_t strandOf(const Read& r) { return (r.flag & 0x10) ? 1 : 0; }
bool chimeric(const Read& r) { return r.tid != r.mateTid && r.tid >= 0 && r.mateTid >= 0; }
// Packs position and strand into one key: position 100 on the reverse strand gives 201. The cast
// through uint32_t keeps a negative unclipped position from spreading its sign over the upper
// half.
uint64_t endKey(int32_t pos, int strand) { return (uint64_t(uint32_t(pos)) << 1) | uint64_t(strand & 1); }
}  // namespace

// A read that starts before lo still counts if it reaches past lo and minStart allows its start.
// With lo 1000, a read over [950, 1050) is in and one over [950, 1000) is out.
bool DedupWindow::contains(const Read& r) const {
    return r.pos >= 0 && uint32_t(r.pos) >= minStart && uint32_t(r.pos) < hi && effectiveEnd(r) > int64_t(lo);
}

// Reads with no read group, or with an index beyond the table, are put in library 0.
int32_t libraryOf(const Read& read, const std::vector<int32_t>& libraryOfReadGroup) {
    if (!read.readGroup) return 0;
    size_t g = size_t(read.readGroup->index);
    return g < libraryOfReadGroup.size() ? libraryOfReadGroup[g] : 0;
}

// A missing contig on either side counts as the same contig. The limit itself is already far: at
// threshold 600, starts 599 apart are near and 600 apart are not. The threshold has to agree with
// the one the score-info file was made with, since only far mates have a record there.
bool mateIsNear(const Read& r, int32_t pairStartDistThr) {
    return (r.tid == r.mateTid || r.tid < 0 || r.mateTid < 0) &&
           std::llabs(int64_t(r.pos) - int64_t(r.matePos)) < int64_t(pairStartDistThr);
}

// The keys down to pos2 bring the copies of one pair together, and the score then puts the best
// copy last, where markDup keeps it. Comparing positions as unsigned sorts negative ones after the
// others, which does no harm because only the grouping matters.
bool pairEntryLess(const PairEntry& a, const PairEntry& b) {
    if (a.library != b.library) return a.library < b.library;
    if (a.pos1 != b.pos1) return uint32_t(a.pos1) < uint32_t(b.pos1);
    if (a.orientation != b.orientation) return a.orientation < b.orientation;
    if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
    if (a.pos2 != b.pos2) return uint32_t(a.pos2) < uint32_t(b.pos2);
    if (a.score != b.score) return a.score < b.score;
    // Among equal keys the last entry is kept: the earliest end A, then
    // the lowest ordinal, then the smallest name.
    int32_t startA = a.endA ? a.endA->pos : a.endB->matePos;
    int32_t startB = b.endA ? b.endA->pos : b.endB->matePos;
    if (startA != startB) return startA > startB;
    if (a.ordinal != b.ordinal) return a.ordinal > b.ordinal;
    const char* nameA = a.endA ? a.endA->name : a.endB->name;
    const char* nameB = b.endA ? b.endA->name : b.endB->name;
    return strcmp(nameA, nameB) > 0;
}

// Within one library, position and strand, reads with a mapped mate sort after those without,
// whatever their scores. markDup relies on this: the last entry outranks the ones before it.
bool fragmentEntryLess(const FragmentEntry& a, const FragmentEntry& b) {
    if (a.library != b.library) return a.library < b.library;
    if (a.pos != b.pos) return uint32_t(a.pos) < uint32_t(b.pos);
    if (a.strand != b.strand) return a.strand < b.strand;
    if (a.mappedMate != b.mappedMate) return a.mappedMate < b.mappedMate;
    if (a.score != b.score) return a.score < b.score;
    return a.ordinal > b.ordinal;
}

// Returns how many reads of a duplicate group are surplus copies of a neighbouring cluster, judged
// by the tile, x and y in the read names. Names that do not have these fields are left out of the
// count.
int32_t markOpticalDuplicates(const PairEntry* entries, int32_t n, const DedupWindow& window, int32_t dist) {
    // A group is counted once: where its first entry's end A is held.
    if (n <= 0 || !entries[0].endA || !window.contains(*entries[0].endA)) return 0;
    // Buckets go by read-group ID: each input has its own record of a group
    // that several inputs declare, and copies of one cluster may be spread
    // over them.
    struct Point {
        std::string_view readGroup;
        int16_t tile;
        int32_t x;
        int32_t y;
    };
    std::vector<Point> points;
    points.reserve(size_t(n));
    for (int32_t i = 0; i < n; i++) {
        const Read* r = entries[i].endA ? entries[i].endA : entries[i].endB;
        if (!r) continue;
        const char* name = r->name;
        size_t length = strlen(name);
        int colons = 0;
        const char* place = nullptr;
        // Searches from the right for the third colon, so the fields before the tile may vary in
        // number. For A:1:FC:2:1101:1000:2000 the place is 1101:1000:2000. The scan goes on to the
        // front because the total number of colons is tested next.
        for (size_t k = length; k-- > 1;) {
            if (name[k] != ':') continue;
            if (++colons == 3) place = name + k + 1;
        }
        if (colons <= 3) continue;
        int tile = 0, x = 0, y = 0;
        if (sscanf(place, "%d:%d:%d", &tile, &x, &y) != 3) continue;
        points.push_back({readGroupId(*r), int16_t(tile), x, y});
    }
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        if (a.readGroup != b.readGroup) return a.readGroup < b.readGroup;
        if (a.tile != b.tile) return a.tile < b.tile;
        if (a.x != b.x) return a.x < b.x;
        return a.y < b.y;
    });
    int32_t result = 0;
    std::vector<size_t> parent;
    for (size_t first = 0; first < points.size();) {
        size_t last = first;
        while (last < points.size() && points[last].readGroup == points[first].readGroup &&
               points[last].tile == points[first].tile)
            last++;
        if (points[first].tile >= 0) {
            // Clusters are the connected components of the neighbour graph
            // (both distances within dist); sorted by x, each point looks
            // forward only while x stays within reach.
            const size_t count = last - first;
            parent.resize(count);
            std::iota(parent.begin(), parent.end(), size_t(0));
            // Follows parents to the root and shortens the path on the way. A parent never has a
            // higher index than its child, because the union below keeps the smaller root, so the
            // walk ends.
            auto root = [&parent](size_t i) {
                while (parent[i] != i) i = parent[i] = parent[parent[i]];
                return i;
            };
            size_t clusters = count;
            for (size_t i = 0; i < count; i++) {
                const Point& p = points[first + i];
                for (size_t j = i + 1; j < count; j++) {
                    const Point& q = points[first + j];
                    // The points are sorted by x, so none further on can be in reach either. y is
                    // in no such order, so a miss there skips just the one point. The 64-bit sums
                    // keep extreme coordinates from overflowing.
                    if (int64_t(q.x) > int64_t(p.x) + dist) break;
                    if (std::llabs(int64_t(q.y) - int64_t(p.y)) > int64_t(dist)) continue;
                    size_t a = root(i), b = root(j);
                    if (a == b) continue;
                    parent[std::max(a, b)] = std::min(a, b);
                    clusters--;
                }
            }
            // One point of each cluster is the original and the rest are copies. With dist 100 and
            // equal y, points at x 0, 80 and 160 form one cluster through the middle point and add
            // 2.
            result += int32_t(count - clusters);
        }
        first = last;
    }
    return result;
}

// Works out flags and insert size for two mates that are both loaded. The synced flags are made on
// copies, and a read gets a table entry only if a value differs from what it holds and it lies in
// the window. The two insert sizes are equal with opposite signs, so it matters which read is
// taken as r1.
void fixMatePair(FixTable& table, const Read& a, const Read& b, const DedupWindow& window) {
    const Read& r1 = (b.flag & 0x40) ? b : a;
    const Read& r2 = &r1 == &b ? a : b;
    uint32_t f1 = r1.flag, f2 = r2.flag;
    bam_sync_mate_flags(f1, f2);
    int32_t t = bam_tlen(r1.tid, r1.flag, r1.pos, r1.end, r2.tid, r2.flag, r2.pos, r2.end);
    if ((int32_t(f1) != r1.flag || t != r1.isize) && window.contains(r1)) table[&r1] = {int32_t(f1), t};
    if (int32_t(f2) == r2.flag && r2.isize == -t) return;
    if (window.contains(r2)) table[&r2] = {int32_t(f2), -t};
}

// Does the same for one read whose mate is known only from its score-info record. The mate's start
// comes from the read's own matePos, its end and flags from the record. The change made to g is
// dropped, because the mate itself is not at hand here.
void fixMateFromEntry(FixTable& table, const Read& r, const MateInfo& mate, const DedupWindow& window) {
    if (!window.contains(r)) return;
    uint32_t f = r.flag, g = uint32_t(mate.flags) & 0xffff;
    bam_sync_mate_flags(f, g);
    int32_t t = bam_tlen(r.tid, r.flag, r.pos, r.end, r.mateTid, uint32_t(mate.flags), r.matePos, mate.end);
    if (int32_t(f) == r.flag && t == r.isize) return;
    table[&r] = {int32_t(f), t};
}

int32_t DuplicateMarker::ordinalOf(const Read* read) const {
    auto it = ordinals.find(read);
    return it == ordinals.end() ? 0 : it->second;
}

void DuplicateMarker::fixMate(const DedupParams& params, const MateInfoBase& mates, const DedupWindow& window,
                              const std::list<Read*>& reads, FixTable& fixes) {
    PHASE_TIMER_SCOPE(timer, "fixMate");
    if (reads.empty()) return;
    std::list<Read*> collected, pairList;
    for (Read* r : reads)
        if (!(r->flag & 0x900)) collected.push_back(r);
    {
        PHASE_TIMER_SCOPE(find, "find_pairEnds");
        pairMates(collected, pairList, 0);
    }
    // pairList holds mates next to each other, so it is read two at a time and must have an even
    // length.
    for (auto it = pairList.begin(); it != pairList.end();) {
        const Read* m = *it++;
        const Read* o = *it++;
        fixMatePair(fixes, *m, *o, window);
    }
    // Reads still in collected found no mate in the list. A near mate has no score-info record, so
    // such a read is left as it is.
    for (const Read* r : collected) {
        // Only paired reads have score-info records.
        if (!(r->flag & 0x1) || !window.contains(*r) || mateIsNear(*r, params.pair_start_dist_thr)) continue;
        if (const MateInfo* m = mates.lookup(*r)) fixMateFromEntry(fixes, *r, *m, window);
    }
}

void DuplicateMarker::markDup(const DedupParams& params, const MateInfoBase& mates, const DedupWindow& window,
                              const std::list<Read*>& reads, DuplicateSet& dups,
                              const std::vector<int32_t>& libraryOfReadGroup, std::vector<DedupCounts>& counters,
                              int32_t opticalDist, std::vector<Histogram>& histograms, FixTable* fixes) {
    PHASE_TIMER_SCOPE(timer, "markDup");
    // Cleared before the empty-list return, so that an empty window does not keep the entries of
    // the previous call.
    pairs.clear();
    fragments.clear();
    if (reads.empty()) return;
    // With fixes, unmapped reads stay in as well, since their flags and insert size may need
    // correcting; they are kept out of the duplicate entries further down.
    const uint32_t mask = fixes ? 0x900 : 0x904;
    const bool clip = params.clip != 0;
    auto library = [&](const Read& r) { return libraryOf(r, libraryOfReadGroup); };

    // Window ordinals count from the first read starting at or after lo.
    int32_t first = 0;
    // The list must be in order of start. With two reads before lo, the ordinals run -2, -1, 0, 1,
    // so the first read at or after lo has 0 however many reads were loaded ahead of it.
    for (const Read* r : reads) {
        if (uint32_t(r->pos) >= window.lo) break;
        first++;
    }
    resetWindowTable(ordinals);
    ordinals.reserve(reads.size());
    std::list<Read*> candidates, pairList;
    int32_t index = 0;
    for (Read* r : reads) {
        ordinals.emplace(r, index++ - first);
        // Reads outside the window are loaded only as context and are not counted. Each counted
        // read falls into exactly one of the four classes below, while the chimeric count is kept
        // besides them.
        if (window.contains(*r)) {
            DedupCounts& c = counters[size_t(library(*r))];
            c.add(kCountReads);
            if (chimeric(*r)) c.add(kCountChimericPaired);
            if (r->flag & 0x900)
                c.add(kCountSecondarySupplementary);
            else if (r->flag & 0x4)
                c.add(kCountUnmapped);
            else if ((r->flag & 0x1) && !(r->flag & 0x8))
                c.add(kCountPaired);
            else
                c.add(kCountUnpaired);
        }
        if (r->passes(mask)) candidates.push_back(r);
    }
    {
        PHASE_TIMER_SCOPE(find, "find_pairEnds");
        pairMates(candidates, pairList, fixes ? 0 : 0x8);
    }
    // What follows relies on pairMates having moved the matched reads out of candidates; a read
    // left in both lists would be judged twice.
    std::list<Read*>& leftovers = candidates;

    for (auto it = pairList.begin(); it != pairList.end();) {
        Read* m = *it++;
        Read* o = *it++;
        if (fixes) {
            fixMatePair(*fixes, *m, *o, window);
            bool mUnmapped = m->flag & 0x4, oUnmapped = o->flag & 0x4;
            // Two unmapped mates have no position to compare. If just one is unmapped, the mapped
            // one joins the leftovers, which are sorted out in the next loop.
            if (mUnmapped && oUnmapped) continue;
            if (mUnmapped || oUnmapped) {
                leftovers.push_back(mUnmapped ? o : m);
                continue;
            }
        }
        int32_t mPos = unclippedFivePrime(*m, clip), oPos = unclippedFivePrime(*o, clip);
        // End A is the end with the lower 5' position, so copies of a pair get the same key
        // whichever mate comes first. For m at 500 and o at 300, o becomes end A with pos1 300 and
        // pos2 500.
        const Read* a = oPos < mPos ? o : m;
        const Read* b = a == o ? m : o;
        PairEntry e{};
        e.library = library(*m);
        e.score = readScore(*a) + readScore(*b);
        e.pos1 = a == o ? oPos : mPos;
        e.pos2 = a == o ? mPos : oPos;
        e.ordinal = ordinalOf(a);
        e.mateContig = a->mateTid;
        e.endA = a;
        e.endB = b;
        // Bit 0 is the strand of end A and bit 1 that of end B, so A forward with B reverse gives
        // 2.
        e.orientation = uint8_t(strandOf(*a) | (strandOf(*b) << 1));
        pairs.push_back(e);
    }

    const int32_t ownContig = reads.front()->tid;
    std::vector<const Read*> fragmentReads;
    // Turns an entry built with the read as end A into one with the read as end B: the positions
    // and the two strand bits change places, so orientation 1 becomes 2. endA becomes null because
    // the mate is not loaded, which is why later code tests both pointers.
    auto swapEnds = [](PairEntry& e) {
        std::swap(e.pos1, e.pos2);
        e.orientation = uint8_t(((e.orientation & 1) << 1) | ((e.orientation >> 1) & 1));
        e.endB = e.endA;
        e.endA = nullptr;
    };
    for (const Read* r : leftovers) {
        if (!(r->flag & 0x1) || ((r->flag & 0x8) && !fixes)) {
            fragmentReads.push_back(r);
            continue;
        }
        const bool unmapped = r->flag & 0x4;
        if (mateIsNear(*r, params.pair_start_dist_thr)) {
            // An unmapped read is never judged alone.
            if (!(fixes && unmapped)) fragmentReads.push_back(r);
            continue;
        }
        const MateInfo* m = mates.lookup(*r);
        int32_t flag = r->flag;
        // With fixes, the mate's record decides rather than the read's own flags: if there is no
        // record, or it shows an unmapped mate, a mapped read is judged as a fragment.
        if (fixes) {
            if (!m) {
                if (!unmapped) fragmentReads.push_back(r);
                continue;
            }
            fixMateFromEntry(*fixes, *r, *m, window);
            if (unmapped) continue;
            if (m->flags & 0x4) {
                fragmentReads.push_back(r);
                continue;
            }
            // Bit 0x20 gives the mate's strand for the key below, so a corrected flag, where the
            // table has one, replaces the stored one.
            auto fixed = fixes->find(r);
            if (fixed != fixes->end()) flag = fixed->second.flag;
        }
        PairEntry e{};
        e.library = library(*r);
        e.pos1 = unclippedFivePrime(*r, clip);
        e.mateContig = r->mateTid;
        e.endA = r;
        e.orientation = uint8_t(strandOf(*r) | ((flag & 0x20) ? 2 : 0));
        e.ordinal = ordinalOf(r);
        // Without a record the mate's 5' end is unknown, so pos2 is only a filler and the entry is
        // kept out of the duplicate test. It still adds its own end to pairEnds, where it can
        // outrank a fragment.
        if (!m) {
            e.score = readScore(*r);
            e.pos2 = 0;
            e.mateMissing = 1;
            if (r->mateTid < ownContig) {
                swapEnds(e);
                e.ordinal = 0;
            }
        } else {
            // The mate's values come from the score-info file, any int32 a
            // damaged one holds: the sums stop at the int32 range, never wrap.
            e.score = int32_t(std::min<int64_t>(int64_t(readScore(*r)) + m->score, INT32_MAX));
            // The mate's 5' end: for a reverse mate it is the last base, one before the exclusive
            // end, so an end of 1100 gives 1099.
            e.pos2 = clip ? m->unclippedPos
                          : ((flag & 0x20) ? int32_t(std::max<int64_t>(int64_t(m->end) - 1, INT32_MIN)) : r->matePos);
            // The lower contig, or on one contig the lower 5' position, is end A, as for pairs
            // found in the list. The ordinal belongs to end A, so after the swap it comes from the
            // mate's record.
            if (r->mateTid < ownContig || (r->mateTid == ownContig && e.pos2 < e.pos1)) {
                swapEnds(e);
                e.ordinal = m->ordinal;
            }
        }
        pairs.push_back(e);
    }

    std::sort(pairs.begin(), pairs.end(), pairEntryLess);
    // Comparing each entry with its successor marks all but the last of an equal run: scores 50,
    // 60 and 70 leave the 70 unmarked.
    for (size_t i = 0; i + 1 < pairs.size(); i++) {
        const PairEntry& e = pairs[i];
        const PairEntry& next = pairs[i + 1];
        if (e.library == next.library && e.mateContig == next.mateContig && e.orientation == next.orientation &&
            e.pos1 == next.pos1 && e.pos2 == next.pos2 && !e.mateMissing && !next.mateMissing)
            pairs[i].duplicate = 1;
    }

    const size_t libraries = counters.size();
    // The vector only grows, so sets from an earlier call may still hold keys; all of them are
    // emptied before use.
    if (pairEnds.size() < libraries) pairEnds.resize(libraries);
    for (auto& set : pairEnds) resetWindowTable(set);
    optical.assign(libraries, 0);
    int32_t groupLength = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        const PairEntry& e = pairs[i];
        groupLength++;
        // The unmarked entry is the last of its group and closes it. With i = 6 and groupLength 3
        // the group is entries 4 to 6. An opticalDist of 0 turns the optical count off.
        if (!e.duplicate) {
            if (groupLength >= 2 && opticalDist > 0) {
                const PairEntry& head = pairs[i + 1 - size_t(groupLength)];
                int32_t n = markOpticalDuplicates(&head, groupLength, window, opticalDist);
                optical[size_t(head.library)] += n;
                if (n > 0) histograms[size_t(head.library)].add(n);
            }
            groupLength = 0;
        }
        // A marked pair marks both of its loaded ends. A kept pair records its ends by position
        // and strand instead, for the fragment test below; the end of an unloaded mate is skipped.
        for (int end = 0; end < 2; end++) {
            const Read* r = end == 0 ? e.endA : e.endB;
            if (!r) continue;
            if (e.duplicate)
                dups.insert(r);
            else
                pairEnds[size_t(e.library)].insert(end == 0 ? endKey(e.pos1, e.orientation & 1)
                                                            : endKey(e.pos2, (e.orientation >> 1) & 1));
        }
    }
    for (size_t lib = 0; lib < libraries; lib++) counters[lib].add(kCountOpticalDup, uint64_t(optical[lib]));

    for (const Read* r : fragmentReads) {
        FragmentEntry f{};
        f.library = library(*r);
        f.pos = unclippedFivePrime(*r, clip);
        f.strand = strandOf(*r);
        f.mappedMate = r->mateTid >= 0 && !(r->flag & 0x8);
        // A read without a mapped mate loses to a kept pair's end at the same position and strand,
        // whatever its score, and need not be sorted.
        if (!f.mappedMate && pairEnds[size_t(f.library)].count(endKey(f.pos, f.strand))) {
            dups.insert(r);
            continue;
        }
        f.score = readScore(*r);
        f.ordinal = ordinalOf(r);
        f.read = r;
        fragments.push_back(f);
    }
    std::sort(fragments.begin(), fragments.end(), fragmentEntryLess);
    // A read with a mapped mate is not marked here but still outranks the others: one without a
    // mapped mate and score 90 is marked beside one with a mapped mate and score 40.
    for (size_t i = 0; i + 1 < fragments.size(); i++) {
        const FragmentEntry& f = fragments[i];
        const FragmentEntry& next = fragments[i + 1];
        if (f.library == next.library && f.pos == next.pos && f.strand == next.strand && !f.mappedMate)
            fragments[i].duplicate = 1;
    }
    // Unlike the fix table, dups is not limited to the window: it may also receive reads loaded
    // only as context.
    for (const FragmentEntry& f : fragments)
        if (f.duplicate) dups.insert(f.read);
}
