/*
 * Extracts structural-variant evidence from the reads of one region and writes it as tab-separated
 * lines: types 0 to 2 for read pairs, type 3 for split junctions. EvidenceScanner::scan runs fixed
 * steps that share its members. collectPairs fills the pair lists and the tumour depth;
 * collectClips sorts reads into clip clusters and support reads; buildConsensus reduces a cluster
 * to at most one record per side; applySupport lets tumour reads add counts and normal reads
 * remove records; writeSplitLines prints what remains. Clip records point into the reads'
 * sequences, so the reads must live through the scan.
 */
#include "algo/TNsv/svevidence.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "algo/TNsv/svpairs.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"

namespace sv {

namespace {

// Longest stretch of anchor compared when clips are merged outside synMode.
constexpr int32_t kCompareCap = 25;
// Per pair type: one tumour strand must hold more reads than this, so at least 3, 3 and 4.
constexpr int kPairThresholds[3] = {2, 2, 3};

// A read without a read group counts as normal.
bool isTumour(const Read& read, int tumorSampleId) {
    return read.readGroup && read.readGroup->sampleIndex == tumorSampleId;
}

// A walk over the read's CIGAR blocks of the given kinds. For a pair whose
// insert is shorter than the read (the read runs through into adapter), the
// reference window stops at the mate's end, so adapter clips are not seen.
void beginNarrowedWalk(const Read& r, Read::BlockIter& it, int kinds) {
    r.beginBlocks(it, Locus(r.pos), Locus(r.end), kinds);
    if (r.isize == 0 || (r.flag & 0xD) != 1) return;
    const bool reverse = (r.flag & 0x10) != 0, mateReverse = (r.flag & 0x20) != 0;
    if (reverse == mateReverse) return;
    if (reverse) {
        // A reverse read's fragment begins where its forward mate does: a read at 980 with the
        // mate at 1000 moves the window start to 1000. A negative matePos is excluded, as it would
        // turn into a huge unsigned value.
        if (int64_t(r.matePos) + 1 < int64_t(r.end) && r.matePos >= 0)
            it.winBeg = std::max(it.winBeg, uint32_t(r.matePos));
    } else if (int64_t(r.pos) <= int64_t(r.matePos) + int64_t(r.isize)) {
        // The fragment length caps a forward read: pos 1000 and isize 90 give a limit of 1091,
        // which replaces the window end only if it is lower.
        const int64_t limit = int64_t(r.pos) + std::abs(int64_t(r.isize)) + 1;
        if (limit < int64_t(it.winEnd)) it.winEnd = uint32_t(std::max<int64_t>(limit, 0));
    }
}

// Bytes [from, from + n) of a; n <= 0 compares equal.
bool sameBases(const char* a, const char* b, int32_t n) { return n <= 0 || memcmp(a, b, size_t(n)) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Read pairs

void WritePairCategory(int type, FILE* out, const std::vector<const Read*> (&lists)[2][2], int threshold,
                       const char* contig, const std::vector<Contig>& contigs) {
    // The tumour lists alone decide; once one strand is above the threshold, both strands of both
    // samples are written, normal reads included.
    if (int(lists[1][0].size()) <= threshold && int(lists[1][1].size()) <= threshold) return;
    for (int sample = 0; sample < 2; ++sample) {
        for (int strand = 0; strand < 2; ++strand) {
            for (const Read* r : lists[sample][strand]) {
                // A mate without a contig has no dictionary entry: "*" as SAM writes it.
                const char* mateContig = r->mateTid >= 0 && size_t(r->mateTid) < contigs.size()
                                             ? contigs[size_t(r->mateTid)].name
                                             : "*";
                fprintf(out, "%d\t%s\t%u\t%u\t%u\t%u\t%s\t%u\t%d\t%s\t%s\t%u\n", type, contig, uint32_t(r->pos),
                        uint32_t(r->end), unsigned(sample), unsigned(strand), r->name,
                        readFilterWord(r->extFlags, r->flag), int(r->mapq), cigarToString(*r).c_str(), mateContig,
                        uint32_t(r->matePos));
            }
        }
    }
}

void WriteDiscordantPairs(FILE* out, const std::vector<const Read*> (&lists)[3][2][2], const int thresholds[3],
                          const std::vector<Contig>& contigs, const char* contig) {
    for (int type = 0; type < 3; ++type) WritePairCategory(type, out, lists[type], thresholds[type], contig, contigs);
}

void EvidenceScanner::collectPairs(uint32_t begin, uint32_t end, const std::list<Read*>& reads) {
    for (auto& byType : pairs_)
        for (auto& bySample : byType)
            for (auto& list : bySample) list.clear();
    // Differences first, one pass of sums after the reads.
    depth_.assign(size_t(end - begin) + 1, 0);
    const SvEvidenceParams& p = *params_;
    for (const Read* r : reads) {
        const bool tumour = isTumour(*r, tumorSampleId_);
        const uint32_t start = uint32_t(r->pos);
        // Taking a read by its start position keeps one that spans two adjacent regions from being
        // listed in both. Mapping quality 255 means unavailable in SAM and is left out.
        if (begin <= start && start < end && r->mapq >= 6 && r->mapq <= 254 && (r->flag & 0x1) &&
            !(r->flag & 0x4)) {
            const int strand = (r->flag & 0x10) ? 0 : 1;
            int type = -1;
            if (r->flag & 0x8) {
                type = MATE_UNMAPPED;
            } else if (((r->flag & 0x10) != 0) == ((r->flag & 0x20) != 0)) {
                type = SAME_STRAND;
            } else {
                // Signed 32-bit, as the mate's contig is not consulted.
                const int32_t isize = strand ? int32_t(uint32_t(r->matePos) - start)
                                             : int32_t(start - uint32_t(r->matePos));
                if (isize >= p.maxIsize || isize <= p.minIsize) type = ABNORMAL_ISIZE;
            }
            if (type >= 0) pairs_[type][tumour ? 1 : 0][strand].push_back(r);
        }
        if (tumour) {
            // Depth counts tumour reads of any mapping quality, cut to the region. In a region
            // from 100, a read from 90 to 130 adds 1 at slot 0 and takes 1 off at slot 30.
            const uint32_t from = std::max(start, begin), to = std::min(uint32_t(r->end), end);
            if (from < to) {
                depth_[from - begin] += 1;
                depth_[to - begin] -= 1;
            }
        }
    }
    uint64_t running = 0;
    // The unsigned -1 steps wrap around, but each lies after its own +1, so the running sum comes
    // out right at every base.
    for (uint64_t& d : depth_) d = running += d;
    depth_.pop_back();
}

// ---------------------------------------------------------------------------
// Soft clips

void EvidenceScanner::addToCluster(const SoftClipRecord& rec) {
    // Files a record under the lowest existing key within gap of its position, or under its own
    // position if there is none. With gap 5 and keys 100 and 106, a clip at 105 joins 100. Keys
    // never move, so a cluster can't drift along the contig as it grows. Positions below gap keep
    // their own key, and a negative maxLocusGap acts as 0.
    const uint32_t p = rec.pos, gap = uint32_t(std::max(params_->maxLocusGap, 0));
    uint32_t key = p;
    if (gap > 0 && p >= gap) {
        auto it = clusters_.lower_bound(p - gap);
        if (it != clusters_.end() && uint64_t(it->first) <= uint64_t(p) + gap) key = it->first;
    }
    clusters_[key].side[rec.side].push_back(rec);
}

void EvidenceScanner::collectClips(uint32_t begin, uint32_t end, const std::list<Read*>& reads) {
    support_.clear();
    clusters_.clear();
    const bool syn = params_->synMode != 0;
    for (const Read* r : reads) {
        if (!isTumour(*r, tumorSampleId_)) {
            support_.push_back(r);
            continue;
        }
        const char* seq = r->sequence();
        const int32_t len = std::max(r->seqLen, 0);
        readRecords_.clear();
        // Set when a clip fails the checks in candidate. Outside synMode, such a read is not used
        // as support either if it gave no record.
        bool badlyClipped = false;
        int endBlocks = 0;
        uint32_t insertionLen = 0;
        // Builds a record for one clipped end; side 0 has the clip before the junction in the
        // read, side 1 after it. Both parts are cut at the N nearest the junction, so neither
        // holds an N.
        auto candidate = [&](uint32_t junction, int side, uint32_t blockLen) {
            const int32_t L = int32_t(std::min<uint64_t>(blockLen, uint64_t(len)));
            SoftClipRecord rec;
            rec.pos = junction;
            rec.side = side;
            if (side == 0) {
                int32_t clipStart = 0;
                for (int32_t i = L - 1; i >= 0; --i)
                    if (seq[i] == 'N') {
                        clipStart = i + 1;
                        break;
                    }
                int32_t anchorEnd = L;
                while (anchorEnd < len && seq[anchorEnd] != 'N') ++anchorEnd;
                rec.clip = seq + clipStart;
                rec.clipLen = L - clipStart;
                rec.anchor = seq + L;
                rec.anchorLen = anchorEnd - L;
            } else {
                const int32_t clipStart = len - L;
                int32_t clipEnd = clipStart;
                while (clipEnd < len && seq[clipEnd] != 'N') ++clipEnd;
                int32_t anchorBeg = clipStart;
                while (anchorBeg > 0 && seq[anchorBeg - 1] != 'N') --anchorBeg;
                rec.clip = seq + clipStart;
                rec.clipLen = clipEnd - clipStart;
                rec.anchor = seq + anchorBeg;
                rec.anchorLen = clipStart - anchorBeg;
            }
            // With an anchor of 40 a clip of 59 passes and one of 60 does not; an empty part fails
            // too.
            if (rec.clipLen > 0 && rec.anchorLen > 0 && float(rec.clipLen) < 1.5f * float(rec.anchorLen)) {
                rec.readCount = 1;
                rec.mapqSum = r->mapq;
                readRecords_.push_back(rec);
            } else {
                badlyClipped = true;
            }
        };

        Read::BlockIter it;
        beginNarrowedWalk(*r, it, Read::kBlockSoftClip | Read::kBlockInsertion);
        while (r->nextBlock(it)) {
            uint32_t L = it.readPos - it.blockReadBeg;
            // No block before this one means the read starts here. An insertion right after the
            // clip is taken into it: 10S5I85M gives a clip of 15.
            if (it.prevKind == 0) {
                ++endBlocks;
                if (it.nextKind == Read::kBlockInsertion && r->nextBlock(it)) L += it.readPos - it.blockReadBeg;
                if (begin <= uint32_t(r->pos) && uint32_t(r->pos) < end) candidate(uint32_t(r->pos), 0, L);
            } else if (it.nextKind == 0) {
                ++endBlocks;
                // The mirrored case at the read's end: for 85M5I10S the insertion was met first
                // and its 5 bases remembered, giving 15.
                if (it.prevKind == Read::kBlockInsertion) L += insertionLen;
                if (begin <= uint32_t(r->end) && uint32_t(r->end) < end) candidate(uint32_t(r->end), 1, L);
            } else if (it.kind == Read::kBlockSoftClip) {
                fprintf(stderr, "Read %s has soft clips in the middle!", r->name);
            } else {
                insertionLen = L;
            }
        }

        if (syn && endBlocks > 1) {
            support_.push_back(r);
        } else if (!readRecords_.empty()) {
            // A read with records isn't also put into support_, where it could count a second time
            // for its own consensus.
            for (const SoftClipRecord& rec : readRecords_) addToCluster(rec);
        } else if (!badlyClipped || syn) {
            support_.push_back(r);
        }
    }
}

// ---------------------------------------------------------------------------
// Consensus

void EvidenceScanner::buildSide(Cluster& cluster, int side, uint32_t& maxWidth, Consensus& out) {
    std::vector<SoftClipRecord>& recs = cluster.side[side];
    if (recs.empty()) return;
    const SvEvidenceParams& p = *params_;
    // e to f is the span the clips of this side cover. lo and hi take in the anchors as well, and
    // applySupport uses them to pick the reads that meet the cluster.
    uint32_t e = UINT32_MAX, f = 0;
    if (side == 0) {
        uint32_t hi = 0;
        for (const SoftClipRecord& r : recs) {
            e = std::min(e, r.pos - std::min(r.pos, uint32_t(r.clipLen)));
            f = std::max(f, r.pos);
            hi = std::max(hi, r.pos + uint32_t(r.anchorLen));
        }
        cluster.lo[0] = e;
        cluster.hi[0] = hi;
    } else {
        uint32_t lo = UINT32_MAX;
        for (const SoftClipRecord& r : recs) {
            e = std::min(e, r.pos);
            f = std::max(f, r.pos + uint32_t(r.clipLen));
            lo = std::min(lo, r.pos - std::min(r.pos, uint32_t(r.anchorLen)));
        }
        cluster.lo[1] = lo;
        cluster.hi[1] = f;
    }
    if (e >= f) return;
    maxWidth = std::max(maxWidth, f - e);

    // Every record is moved to one junction: the rightmost for 'L', the
    // leftmost for 'R'; the anchor bases passed over join the clip.
    for (SoftClipRecord& r : recs) {
        // State 0 is free, 1 has joined an earlier seed and can't seed itself, 2 can't be moved to
        // the common junction and is ignored.
        r.state = 0;
        if (side == 0 && r.pos < f) {
            const uint32_t d = f - r.pos;
            if (d > uint32_t(r.anchorLen)) {
                r.state = 2;
            } else {
                // Clip and anchor adjoin in the read, so moving the border is enough: a record at
                // 1000 moved to 1003 gains 3 clip bases, and its anchor starts 3 bases later.
                r.clipLen += int32_t(d);
                r.anchor += d;
                r.anchorLen -= int32_t(d);
                r.pos = f;
            }
        } else if (side == 1 && r.pos > e) {
            const uint32_t d = r.pos - e;
            if (d > uint32_t(r.anchorLen)) {
                r.state = 2;
            } else {
                r.clip -= d;
                r.clipLen += int32_t(d);
                r.anchorLen -= int32_t(d);
                r.pos = e;
            }
        }
    }

    if (int64_t(recs.size()) <= int64_t(p.initMinReadSupport)) return;
    // Stable: equal lengths keep the read order, so a run repeats itself.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const SoftClipRecord& a, const SoftClipRecord& b) { return a.clipLen > b.clipLen; });
    if (recs.front().clipLen < p.minMutLen) return;
    const int32_t cap = p.synMode ? 2147483647 : kCompareCap;
    bool haveCandidate = false;
    SoftClipRecord candidate;
    int64_t bestCount = -1;
    for (size_t s = 0; s < recs.size(); ++s) {
        SoftClipRecord& seed = recs[s];
        if (seed.clipLen < p.minMutLen || seed.state != 0) continue;
        uint32_t count = seed.readCount, mapqSum = seed.mapqSum;
        const char* anchor = seed.anchor;
        int32_t anchorLen = seed.anchorLen;
        int64_t members = 1;
        // supported ends as the clip length of member number initMinReadSupport + 1. Clips come in
        // falling length, so that many members reach it: with a minimum of 2 and matching clips of
        // 40, 35, 30 and 20 it is 30.
        int32_t supported = members == int64_t(p.initMinReadSupport) + 1 ? seed.clipLen : 0;
        for (size_t o = s + 1; o < recs.size(); ++o) {
            SoftClipRecord& other = recs[o];
            // Records that joined another seed (state 1) can still join this one; just the
            // unmovable ones are skipped.
            if (other.state == 2) continue;
            const int32_t cmpLen = std::min({seed.anchorLen, other.anchorLen, cap});
            bool match;
            if (side == 0) {
                // Left clips are aligned at their right ends, where the junction is. The sort
                // makes other.clipLen no larger than seed.clipLen, so the offset can't go
                // negative.
                match = sameBases(other.clip, seed.clip + (seed.clipLen - other.clipLen), other.clipLen) &&
                        sameBases(other.anchor, seed.anchor, cmpLen);
            } else {
                match = sameBases(other.clip, seed.clip, other.clipLen) &&
                        sameBases(other.anchor + (other.anchorLen - cmpLen), seed.anchor + (seed.anchorLen - cmpLen),
                                  cmpLen);
            }
            if (!match) continue;
            count += 1;
            mapqSum += other.mapqSum;
            other.state = 1;
            if (other.anchorLen > seed.anchorLen) {
                anchor = other.anchor;
                anchorLen = other.anchorLen;
            }
            if (++members == int64_t(p.initMinReadSupport) + 1) supported = other.clipLen;
        }
        // Strictly greater, so on a tie the earlier seed, whose clip is at least as long, stays.
        if (int64_t(count) > int64_t(p.initMinReadSupport) && int64_t(count) > bestCount) {
            haveCandidate = true;
            candidate = seed;
            candidate.anchor = anchor;
            candidate.anchorLen = anchorLen;
            candidate.readCount = count;
            candidate.mapqSum = mapqSum;
            candidate.supportedClipLen = supported;
            candidate.partialMatch = 0;
        }
        bestCount = std::max(bestCount, int64_t(count));
    }
    if (haveCandidate) out.records.push_back(candidate);
}

uint32_t EvidenceScanner::buildConsensus() {
    consensus_.clear();
    uint32_t maxWidth = 0;
    // Consensus keeps a pointer to its cluster, so clusters_ must not change until the scan is
    // done. Clusters that gave no record are dropped.
    for (auto& [key, cluster] : clusters_) {
        Consensus c{&cluster, {}};
        for (int side = 0; side < 2; ++side) buildSide(cluster, side, maxWidth, c);
        if (!c.records.empty()) consensus_.push_back(std::move(c));
    }
    return maxWidth;
}

// ---------------------------------------------------------------------------
// Support and veto

void EvidenceScanner::listTriples(const Read& read) {
    triples_.clear();
    Read::BlockIter it;
    beginNarrowedWalk(read, it,
                      Read::kBlockAligned | Read::kBlockInsertion | Read::kBlockDeletion | Read::kBlockSoftClip);
    while (read.nextBlock(it))
        if (it.kind == Read::kBlockAligned) triples_.push_back({it.blockRefBeg, it.refPos, it.blockReadBeg});
}

// Tests one support read against the consensus records it meets. A tumour read can raise readCount
// or partialMatch; a normal read can raise partialMatch or erase the record. partialMatch holds
// the longest partial run of clip bases, counted from the junction, that such a read also has.
void EvidenceScanner::applySupport(const Read& r, bool tumour) {
    const SvEvidenceParams& p = *params_;
    const char* seq = r.sequence();
    const int32_t len = std::max(r.seqLen, 0);
    const uint32_t start = uint32_t(r.pos), rend = uint32_t(r.end);
    bool listed = false;
    for (Consensus& k : consensus_) {
        const Cluster& c = *k.cluster;
        const bool meets = (c.lo[0] < c.hi[0] && c.lo[0] <= rend && c.hi[0] >= start) ||
                           (c.lo[1] < c.hi[1] && uint64_t(c.lo[1]) <= uint64_t(rend) + 1 && start < c.hi[1]);
        if (!meets) continue;
        if (!listed) {
            listTriples(r);
            listed = true;
        }
        for (size_t i = 0; i < k.records.size();) {
            SoftClipRecord& C = k.records[i];
            const int32_t n = std::min(C.clipLen, p.minMutLen);
            int32_t agreement = 0;
            bool full = false;
            bool found = false;
            if (!tumour && n > 0 && len >= n) {
                // A normal read that holds the n clip bases next to the junction anywhere in its
                // sequence counts as full agreement, whatever its alignment there.
                const char* needle = C.side == 0 ? C.clip + (C.clipLen - n) : C.clip;
                if (memmem(seq, size_t(len), needle, size_t(n))) {
                    agreement = n;
                    full = true;
                    found = true;
                }
            }
            if (!found) {
                // The junction's read offset o in this read.
                int64_t o = -1;
                if (C.side == 0) {
                    if (start <= C.pos && C.pos <= rend)
                        for (const Triple& t : triples_)
                            if (t.refBeg <= C.pos && C.pos < t.refEnd) {
                                // Offset of the junction's base in the read: a block from 1000 at
                                // read offset 5 and a junction at 1010 give 15. Clip bases are
                                // then compared leftwards from 14.
                                o = int64_t(C.pos) - t.refBeg + t.offset;
                                break;
                            }
                    if (o <= 0 || o > len) o = -1;
                } else {
                    if (start < C.pos && uint64_t(C.pos) <= uint64_t(rend) + 1)
                        for (const Triple& t : triples_)
                            if (t.refBeg <= C.pos - 1 && C.pos - 1 < t.refEnd) {
                                o = int64_t(C.pos) - 1 - t.refBeg + t.offset + 1;
                                break;
                            }
                    if (o <= 0 || o >= len) o = -1;
                }
                // A read with no aligned base at the junction, or no bases beyond it, says nothing
                // about this record.
                if (o < 0) {
                    ++i;
                    continue;
                }
                if (tumour) {
                    // A tumour read must also agree with the anchor, as far as both reach, before
                    // its clip side is compared.
                    const bool carries =
                        C.side == 0
                            ? sameBases(seq + o, C.anchor, int32_t(std::min<int64_t>(C.anchorLen, len - o)))
                            : sameBases(seq + o - std::min<int64_t>(C.anchorLen, o),
                                        C.anchor + (C.anchorLen - std::min<int64_t>(C.anchorLen, o)),
                                        int32_t(std::min<int64_t>(C.anchorLen, o)));
                    if (!carries) {
                        ++i;
                        continue;
                    }
                }
                // k2 is how many clip bases the read can show on that side, m how many of them
                // match without a break from the junction outwards. full means that the match runs
                // to the read's end or the clip's end.
                int32_t k2 = C.side == 0 ? int32_t(std::min<int64_t>(o, C.clipLen))
                                         : int32_t(std::min<int64_t>(len - o, C.clipLen));
                int32_t m = 0;
                if (C.side == 0) {
                    while (m < k2 && C.clip[C.clipLen - 1 - m] == seq[o - 1 - m]) ++m;
                } else {
                    while (m < k2 && C.clip[m] == seq[o + m]) ++m;
                }
                if (k2 == 0 || m == 0) {
                    ++i;
                    continue;
                }
                agreement = m;
                full = m == k2;
            }
            if (tumour) {
                if (full) {
                    C.readCount += 1;
                    C.mapqSum += r.mapq;
                } else {
                    C.partialMatch = std::max(C.partialMatch, agreement);
                }
                ++i;
                continue;
            }
            if (agreement == 0) {
                ++i;
                continue;
            }
            bool clippedHere = false;
            if (!triples_.empty()) {
                if (C.side == 0) {
                    const Triple& t = triples_.front();
                    clippedHere = t.refBeg == C.pos && int64_t(t.offset) > int64_t(p.minMutLen);
                } else {
                    const Triple& t = triples_.back();
                    clippedHere = t.refEnd == C.pos && int64_t(len) - int64_t(t.offset) > int64_t(p.minMutLen);
                }
            }
            // A record goes when the agreement reaches minMutLen or the clip length that enough
            // members share, or when clippedHere holds. With minMutLen 12 and supportedClipLen 30,
            // an agreement of 5 without clippedHere just raises partialMatch to at least 5.
            if (agreement >= p.minMutLen || agreement >= C.supportedClipLen || clippedHere) {
                // The next record slides into slot i, so i is not advanced.
                k.records.erase(k.records.begin() + int64_t(i));
                continue;
            }
            C.partialMatch = std::max(C.partialMatch, agreement);
            ++i;
        }
    }
}

// ---------------------------------------------------------------------------
// Split lines

bool EvidenceScanner::writeSplitLines(FILE* out, const char* contig, uint32_t contigLength, uint32_t begin,
                                      uint32_t end) {
    struct Line {
        uint32_t pos;
        const SoftClipRecord* rec;
        std::string anchored, clipped;
    };
    std::vector<Line> lines;
    const SvEvidenceParams& p = *params_;
    for (const Consensus& k : consensus_) {
        if (p.synMode) {
            // In synMode both sides together must have more than minReadSupport reads.
            uint64_t total = 0;
            for (const SoftClipRecord& c : k.records) total += c.readCount;
            if (int64_t(total) <= int64_t(p.minReadSupport)) continue;
        }
        for (const SoftClipRecord& c : k.records) {
            // partialMatch bases are to leave the clip, and minMutLen must remain: with minMutLen
            // 10 and partialMatch 4, a clip of 13 is dropped and one of 14 kept.
            if (c.partialMatch >= p.minMutLen || int64_t(c.clipLen) < int64_t(p.minMutLen) + c.partialMatch) continue;
            // The clip bases the support found on the reference move to the anchored part,
            // as far as the contig reaches: near its ends the junction stays on it.
            int32_t t = std::max(c.partialMatch, 0);
            if (c.side == 0) t = int32_t(std::min<int64_t>(t, c.pos));
            else if (c.pos < contigLength) t = int32_t(std::min<int64_t>(t, int64_t(contigLength) - 1 - c.pos));
            Line line{c.pos, &c, {}, {}};
            if (c.side == 0) {
                // For 'L' with t = 4 the last four clip bases go in front of the anchor, and a
                // junction at 1000 moves to 996; 'R' mirrors this to the right.
                line.anchored.assign(c.clip + (c.clipLen - t), size_t(t));
                line.anchored.append(c.anchor, size_t(c.anchorLen));
                line.clipped.assign(c.clip, size_t(c.clipLen - t));
                line.pos -= uint32_t(t);
            } else {
                line.anchored.assign(c.anchor, size_t(c.anchorLen));
                line.anchored.append(c.clip, size_t(t));
                line.clipped.assign(c.clip + t, size_t(c.clipLen - t));
                line.pos += uint32_t(t);
            }
            lines.push_back(std::move(line));
        }
    }
    // The shifts can upset the order of the clusters, so lines are sorted by final position.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.pos < b.pos; });
    for (const Line& l : lines) {
        // A junction outside the region, as after a shift, takes the depth of the nearest base
        // inside. depth_ can't be empty, because scan refuses an empty region.
        const size_t at = l.pos < begin ? 0 : l.pos >= end ? depth_.size() - 1 : l.pos - begin;
        // Positions are 0-based inside and 1-based in the output.
        fprintf(out, "%d\t%s\t%u\t%u\t%u\t%c\t%s\t%s\t%u\t%u\n", 3, contig, l.pos + 1, l.pos + 2, l.rec->readCount,
                l.rec->side == 0 ? 'L' : 'R', l.anchored.c_str(), l.clipped.c_str(), l.rec->mapqSum,
                uint32_t(depth_[at]));
    }
    // Reports split lines only; pair lines alone give false.
    return !lines.empty();
}

// ---------------------------------------------------------------------------

bool EvidenceScanner::scan(FILE* out, int tumorSampleId, const char* contig, uint32_t begin, uint32_t end,
                           const std::list<Read*>& reads, const SvEvidenceParams& params,
                           const std::vector<Contig>& contigs) {
    if (begin >= end) return false;
    params_ = &params;
    tumorSampleId_ = tumorSampleId;
    collectPairs(begin, end, reads);
    WriteDiscordantPairs(out, pairs_, kPairThresholds, contigs, contig);
    collectClips(begin, end, reads);
    const uint32_t maxWidth = buildConsensus();
    if (maxWidth > 0)
        for (const Read* r : support_) applySupport(*r, isTumour(*r, tumorSampleId));
    // A contig missing from the list leaves no practical upper limit for the shift in
    // writeSplitLines.
    uint32_t contigLength = UINT32_MAX;
    for (const Contig& c : contigs)
        if (c.name && strcmp(c.name, contig) == 0) contigLength = c.length;
    return writeSplitLines(out, contig, contigLength, begin, end);
}

bool CollectSVEvidence(FILE* out, int tumorSampleId, const char* contig, uint32_t begin, uint32_t end,
                       const std::list<Read*>& reads, const SvEvidenceParams& params,
                       const std::vector<Contig>& contigs) {
    // A fresh scanner per call, so nothing carries over between regions.
    EvidenceScanner scanner;
    return scanner.scan(out, tumorSampleId, contig, begin, end, reads, params, contigs);
}

}  // namespace sv
