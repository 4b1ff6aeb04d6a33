// Breakends from two split records, the pass over the tumour's read-pair
// clusters, and the rescue of breakends near reported breakpoints.
#include <algorithm>
#include <cstdlib>

#include "algo/TNsv/svcalls.h"

namespace sv {

namespace {

// Passed to the tumour-pair term of the score in place of a count when the pass runs unpaired.
constexpr double kNoPairLimit = 2147483647;

// sA reads from A's anchor into its clip, sB from B's clip into its anchor.
struct OrientedPair {
    std::string sA, sB;
    long jA = 0;
};

// Puts both records into one reading direction, so that A's anchor comes first and B's anchor
// last. For A on side 'L' with clip TT and anchor ACG, TTACG is reverse complemented to CGTAA, and
// jA = 3 still marks where the anchor bases end. In sB the junction lies after B's clip length.
OrientedPair orient(const SplitRecord& A, const SplitRecord& B) {
    OrientedPair o;
    o.sA = A.side == 'L' ? ReverseComplement(A.clippedSeq + A.anchoredSeq) : A.anchoredSeq + A.clippedSeq;
    o.sB = B.side == 'R' ? ReverseComplement(B.anchoredSeq + B.clippedSeq) : B.clippedSeq + B.anchoredSeq;
    o.jA = long(A.anchoredSeq.size());
    return o;
}

// The first shift from +10 down to -10 at which the junctions match.
bool matchJunction(const OrientedPair& o, const SplitRecord& A, const SplitRecord& B, long minMatched, long flank,
                   long& shift, JunctionMatch& m) {
    // The overlap must span the longer clip and at least minMatched: clips of 30 and 55 with a
    // minimum of 40 require 55.
    long minOverlap = std::max({long(A.clippedSeq.size()), long(B.clippedSeq.size()), minMatched});
    for (long s = 10; s >= -10; --s) {
        // At s = 0 the junctions coincide: with jA = 80 and a clip of 30 in B, sB is laid from
        // base 50 of sA. A positive s leaves s bases between the anchors, a negative one makes the
        // anchors share bases.
        if (MatchAtShift(o.sA, o.sB, o.jA - long(B.clippedSeq.size()) + s, minOverlap, o.jA, flank, m)) {
            shift = s;
            return true;
        }
    }
    return false;
}

bool isFar(const SvCallParams& p, const SplitRecord& A, const SplitRecord& B, const std::string& cA,
           const std::string& cB) {
    if (cA != cB || A.side == B.side)
        return true;
    const SplitRecord& L = A.side == 'L' ? A : B;
    const SplitRecord& R = A.side == 'L' ? B : A;
    // The defaults give a near range of -1000 to 1500, both included: L at 5000 with R at 3000
    // leads by 2000 and is far. Callers demand tumour pairs or a rescue for far ends.
    int32_t lead = int32_t(L.pos - R.pos);
    return lead < p.min_isize - p.isize_margin || lead > p.max_isize + p.isize_margin;
}

// The anchored base next to the junction: pos itself for 'L', the base before pos for 'R'.
uint32_t breakpoint(const SplitRecord& r) { return r.side == 'R' ? r.pos - 1 : r.pos; }

// The terms shared by every breakend score; the caller adds the pair terms.
double breakendScore(const SVScoreModel& m, const SplitRecord& A, const SplitRecord& B, long matched, uint32_t p1,
                     uint32_t p2, bool sameContig, long shift) {
    // Distance enters negated, so ends at 1000 and 5000 give -4000; different contigs take an
    // extreme value, as if very far apart.
    double size = sameContig ? -double(std::labs(long(p1) - long(p2))) : -2147483647.0;
    return m.T(1)(std::min(A.avgMapq(), B.avgMapq())) +
           m.T(2)(double(std::min(A.anchoredSeq.size(), B.anchoredSeq.size()))) + m.T(3)(double(matched)) +
           m.T(7)(size) + m.T(8)(double(std::min(A.readCount, B.readCount))) + m.T(9)(double(shift)) / 10;
}

char ref1Of(const SplitRecord& A) { return A.side == 'L' ? FirstBase(A.anchoredSeq) : LastBase(A.anchoredSeq); }
char ref2Of(const SplitRecord& B) { return B.side == 'R' ? LastBase(B.anchoredSeq) : FirstBase(B.anchoredSeq); }

// ClusterPairs skips used pairs, so a pair that backed a call doesn't enter clusters built
// afterwards.
void markUsed(const std::vector<ReadPair*>& pairs) {
    for (ReadPair* p : pairs)
        p->used = true;
}

// Records of one contig near a cluster's range, in file order.
std::vector<SplitRecord*> nearRecords(SvCallState& st, std::vector<SplitRecord>& records, char side, uint32_t start,
                                      uint32_t end) {
    std::vector<SplitRecord*> out;
    long margin = st.params.isize_margin;
    for (SplitRecord& r : records) {
        if (!IsActive(r, st.groups) || r.readCount < 2 || r.side != side)
            continue;
        // The margin extends the range on the side where the junction is expected. For a range of
        // 10000 to 10200 and a margin of 500, 'R' accepts pos from 10000 and pos2 up to 10700,
        // while 'L' accepts pos from 9500 and pos2 up to 10200.
        bool in = side == 'R' ? r.pos >= start && long(r.pos2) <= long(end) + margin
                              : long(r.pos) >= std::max(0L, long(start) - margin) && r.pos2 <= end;
        if (in)
            out.push_back(&r);
    }
    return out;
}

}  // namespace

// Tries one pair of records as a breakend. The tests all come before the first Deactivate, so a
// false return leaves both records free for other partners and writes nothing; a true return has
// consumed both and marked the supporting tumour pairs.
bool CallBreakendFromSplits(SvCallState& st, SplitRecord& A, SplitRecord& B, const std::string& contigA,
                            const std::string& contigB, double threshold) {
    const SvCallParams& p = st.params;
    if (!IsActive(A, st.groups) || !IsActive(B, st.groups))
        return false;
    bool sameContig = contigA == contigB;
    if (sameContig && std::labs(long(A.pos) - long(B.pos)) <= p.MinSVSize)
        return false;
    OrientedPair o = orient(A, B);
    bool far = isFar(p, A, B, contigA, contigB);
    long s = 0;
    JunctionMatch m;
    if (!matchJunction(o, A, B, p.MinSVMatchedLen, 10, s, m))
        return false;
    uint32_t p1 = breakpoint(A), p2 = breakpoint(B);
    std::vector<ReadPair*> tumour, normal;
    FindBreakpointPairs(st.pairs, A.side, B.side, contigA, p1, contigB, p2, tumour, normal);
    std::string ins1, ins2;
    ExtractInsertedSequence(s, o.sA, m.start1, o.jA, m.length, A.side == 'L', B.side == 'R', ins1, ins2);
    // A negative shift means both anchors cover the same -s bases, so the first breakpoint
    // retreats into A's anchor: with s = -3, 'R' goes from 500 to 497 and 'L' from 500 to 503.
    if (s < 0)
        p1 = A.side == 'R' ? uint32_t(long(p1) + s) : uint32_t(long(p1) - s);
    // Far ends need at least one tumour pair; near ones may stand on the split reads alone.
    if (far && tumour.empty())
        return false;
    Deactivate(A, st.groups);
    Deactivate(B, st.groups);
    markUsed(tumour);
    st.usedSequences.emplace_back(A.anchoredSeq + B.anchoredSeq, A.anchoredSeq.size());
    // T(6) takes the negated distance to a reported breakpoint; a direct call has none and passes
    // the extreme value.
    double score = breakendScore(st.model, A, B, std::min(m.before, m.after), p1, p2, sameContig, s) +
                   st.model.T(4)(double(normal.size())) + st.model.T(5)(double(tumour.size())) +
                   st.model.T(6)(-2147483647.0);
    score = std::max(score, 0.0);
    WriteBNDRecord(st.out, A.side == 'L', B.side == 'R', ins1, ins2, contigA, score, threshold, contigB, p1, p2,
                   ref1Of(A), ref2Of(B), A.readCount, A.depth, B.readCount, B.depth);
    return true;
}

bool EvaluateClusterSplits(SvCallState& st, const PairCluster& K, int group, int type) {
    if (!K.contig || !K.mateContig)
        return false;
    auto c = st.splits.find(K.contig);
    auto mc = st.splits.find(K.mateContig);
    if (c == st.splits.end() || mc == st.splits.end())
        return false;
    // Forward reads (group 1) run up to a junction on their right, hence 'R'; reverse reads have
    // it on their left.
    char side = group == 1 ? 'R' : 'L';
    std::vector<SplitRecord*> near = nearRecords(st, c->second, side, K.start, K.end);
    if (near.empty())
        return false;
    // Type 1 looks for the same side at both ends, type 0 for opposite sides.
    char mateSide = type == 1 ? side : (side == 'R' ? 'L' : 'R');
    std::vector<SplitRecord*> mates = nearRecords(st, mc->second, mateSide, K.mateStart, K.mateEnd);
    // The first combination that makes a call ends the search, so a cluster yields at most one
    // breakend.
    for (SplitRecord* a : near)
        for (SplitRecord* b : mates)
            if (CallBreakendFromSplits(st, *a, *b, c->first, mc->first))
                return true;
    return false;
}

void EvaluatePairClusters(SvCallState& st, const ClusterIndex& clusters, bool fus, bool synMode) {
    const SvCallParams& p = st.params;
    if (fus) {
        for (int t = 0; t < 2; ++t)
            for (int g = 0; g < 2; ++g)
                for (auto& [contig, positions] : clusters[size_t(t)][size_t(g)])
                    for (auto& [pos, mates] : positions)
                        for (auto& [mateContig, matePositions] : mates)
                            for (auto& [matePos, K] : matePositions) {
                                // Ten pairs are required whatever MinReadPairSupport says.
                                if (K->pairs.size() < 10)
                                    continue;
                                if (!CollectClusterPairs(st.pairs[0], t, g, *K).empty())
                                    continue;  // the normal sample has such pairs here too
                                EvaluateClusterSplits(st, *K, g, t);
                            }
    }
    if (synMode)
        return;
    // Just the reverse clusters are walked, since ClusterPairs stored the forward partner's range
    // and size in them.
    for (auto& [contig, positions] : clusters[2][0]) {
        auto records = st.splits.find(contig);
        for (auto& [pos, mates] : positions) {
            auto* entry = UnmappedEntry(mates);
            if (!entry)
                continue;
            const PairCluster& K = **entry;
            // Clusters without a forward partner still have both counts at 0 and drop out here.
            if (K.count < 10 || K.mateCount < 10)
                continue;
            // Normal support here ends the pass over this contig.
            if (!CollectClusterUnmappedPairs(st.pairs[0], 0, K).empty() ||
                !CollectClusterUnmappedPairs(st.pairs[0], 1, K).empty())
                break;
            if (records == st.splits.end())
                continue;
            std::vector<SplitRecord*> left = nearRecords(st, records->second, 'L', K.start, K.end);
            std::vector<SplitRecord*> right = nearRecords(st, records->second, 'R', K.mateStart, K.mateEnd);
            for (SplitRecord* W : left)
                for (SplitRecord* V : right)
                    if (std::labs(long(V->pos) - long(W->pos)) <= 10)
                        CallInsertionFromSplits(st, true, *W, *V, contig, p.min_read_support, kQualThreshold,
                                                kQualThreshold, false, p.MinReadPairSupport);
        }
    }
}

// Measures how far an end is from the nearest reported breakpoint that faces it: an 'R' end looks
// at or below its position among the 'L' ones, an 'L' end at or above among the 'R' ones. Without
// one the result is kNoDistance.
long DistanceToReported(const BreakendEnd& end, const ReportedBreakpoints& reported) {
    if (!end.record)
        return kNoDistance;
    if (end.record->side == 'R') {
        auto l = reported.sides[0].find(end.contig);
        if (l == reported.sides[0].end())
            return kNoDistance;
        // With reported positions 400, 900 and 1200 and the end at 1000, upper_bound gives 1200
        // and the one before is 900, so the distance is 100. An equal position gives 0.
        auto it = l->second.upper_bound(end.pos);
        return it == l->second.begin() ? kNoDistance : long(end.pos) - long(std::prev(it)->first);
    }
    auto r = reported.sides[1].find(end.contig);
    if (r == reported.sides[1].end())
        return kNoDistance;
    auto it = r->second.lower_bound(end.pos);
    return it == r->second.end() ? kNoDistance : long(it->first) - long(end.pos);
}

// Both records must be set; RescueBreakends checks that. Inserted bases and positions come from
// the candidate, already shifted, and the score has the distance term but no pair terms.
void WriteRescuedBreakend(SvCallState& st, BreakendCandidate& c, long distance, double threshold) {
    BreakendEnd& e1 = c.ends[0];
    BreakendEnd& e2 = c.ends[1];
    SplitRecord& A = *e1.record;
    SplitRecord& B = *e2.record;
    Deactivate(A, st.groups);
    Deactivate(B, st.groups);
    double score = breakendScore(st.model, A, B, std::min(e1.matched, e2.matched), e1.pos, e2.pos,
                                 e1.contig == e2.contig, e1.shift) +
                   st.model.T(6)(-double(distance));
    score = std::max(score, 0.0);
    WriteBNDRecord(st.out, A.side == 'L', B.side == 'R', e1.inserted, e2.inserted, e1.contig, score, threshold,
                   e2.contig, e1.pos, e2.pos, ref1Of(A), ref2Of(B), A.readCount, A.depth, B.readCount, B.depth);
}

void RescueBreakends(SvCallState& st, long distanceLimit, double threshold) {
    for (BreakendCandidate& c : st.breakendCandidates[1]) {
        if (!c.ends[0].record || !c.ends[1].record || !IsActive(*c.ends[0].record, st.groups))
            continue;
        long d1 = DistanceToReported(c.ends[0], st.reported);
        // The first end decides if it is close enough, and the second is tried just when it is
        // not. A distance equal to the limit fails.
        if (d1 < distanceLimit) {
            WriteRescuedBreakend(st, c, d1, threshold);
            continue;
        }
        long d2 = DistanceToReported(c.ends[1], st.reported);
        if (d2 < distanceLimit)
            WriteRescuedBreakend(st, c, d2, threshold);
    }
}

void SplitBreakendPass(SvCallState& st, bool paired) {
    const SvCallParams& p = st.params;
    for (auto x = st.splits.begin(); x != st.splits.end(); ++x) {
        for (auto y = x; y != st.splits.end(); ++y) {
            bool sameContig = x == y;
            std::vector<SplitRecord>& X = x->second;
            std::vector<SplitRecord>& Y = y->second;
            for (size_t i = 0; i < X.size(); ++i) {
                SplitRecord& A = X[i];
                for (size_t j = sameContig ? i + 1 : 0; j < Y.size(); ++j) {
                    // This depends on A alone, so no later partner could pass either. The floor is
                    // exclusive: with the default of 3, four reads are needed.
                    if (!IsActive(A, st.groups) || A.readCount <= p.min_read_support)
                        break;
                    SplitRecord& B = Y[j];
                    if (!IsActive(B, st.groups) || B.readCount <= p.min_read_support)
                        continue;
                    if (sameContig) {
                        uint32_t diff = A.pos > B.pos ? A.pos - B.pos : B.pos - A.pos;
                        if (diff <= uint64_t(p.MinSVSize) || diff >= 0x80000000u)
                            continue;
                    }
                    OrientedPair o = orient(A, B);
                    bool far = isFar(p, A, B, x->first, y->first);
                    long n = 0;
                    JunctionMatch m;
                    if (!matchJunction(o, A, B, p.MinSVMatchedLen, 20, n, m))
                        continue;
                    uint32_t pos1 = breakpoint(A), pos2 = breakpoint(B);
                    std::vector<ReadPair*> tumour, normal;
                    if (paired)
                        FindBreakpointPairs(st.pairs, A.side, B.side, x->first, pos1, y->first, pos2, tumour, normal);
                    std::string ins1, ins2;
                    ExtractInsertedSequence(n, o.sA, m.start1, o.jA, m.length, A.side == 'L', B.side == 'R', ins1,
                                            ins2);
                    if (n < 0)
                        pos1 = A.side == 'R' ? uint32_t(long(pos1) + n) : uint32_t(long(pos1) - n);
                    // With tumour pairs a far match is filed under [0] and called right below.
                    // Without them it is filed under [1], both records stay active, and A goes on
                    // to its next partner. Candidates point into the split vectors, which must not
                    // be resized before the rescue.
                    if (far) {
                        BreakendCandidate c;
                        c.ends[0] = {x->first, ins1, &A, pos1, m.after, n};
                        c.ends[1] = {y->first, ins2, &B, pos2, m.before, n};
                        st.breakendCandidates[tumour.empty() ? 1 : 0].push_back(std::move(c));
                        if (tumour.empty())
                            continue;
                    }
                    Deactivate(A, st.groups);
                    Deactivate(B, st.groups);
                    markUsed(tumour);
                    st.usedSequences.emplace_back(A.anchoredSeq + B.anchoredSeq, A.anchoredSeq.size());
                    double score = breakendScore(st.model, A, B, std::min(m.before, m.after), pos1, pos2, sameContig,
                                                 n) +
                                   st.model.T(4)(double(normal.size())) +
                                   st.model.T(5)(paired ? double(tumour.size()) : kNoPairLimit) +
                                   st.model.T(6)(-2147483647.0);
                    score = std::max(score, 0.0);
                    // Just far calls that reach the quality threshold become anchors for the
                    // rescue, so weak calls can't pull in others.
                    if (far && SVQual(score) >= SVQual(kQualThreshold)) {
                        st.reported.add(A.side, x->first, pos1);
                        st.reported.add(B.side, y->first, pos2);
                    }
                    WriteBNDRecord(st.out, A.side == 'L', B.side == 'R', ins1, ins2, x->first, score, kQualThreshold,
                                   y->first, pos1, pos2, ref1Of(A), ref2Of(B), A.readCount, A.depth, B.readCount,
                                   B.depth);
                    break;  // a call ends the search for A
                }
            }
        }
    }
}

}  // namespace sv
