// Insertions from an L-side and an R-side split record facing each other,
// and the rescue of insertions that lacked read-pair support.
#include <algorithm>
#include <cstdlib>

#include "algo/TNsv/svcalls.h"

namespace sv {

namespace {

// Stands in for both tumour strand counts when the run has no read pairs, so that a pair minimum
// up to this value is met without asking the pair lists.
constexpr long kUnlimitedPairs = 2147483647;

// The terms every insertion score has (all but the normal pairs).
double insertionScore(const SVScoreModel& m, const SplitRecord& L, const SplitRecord& R, long forward, long reverse) {
    // The counts are divided as integers, so 37 pairs enter the model as 3. Each strand's term is
    // at least 10, and the lower of the two is used, so one strong strand cannot make up for a
    // weak one.
    double pairTerm = std::min(std::max(10.0, m.T(5)(double(reverse / 10))), std::max(10.0, m.T(5)(double(forward / 10))));
    return m.T(1)(std::min(L.avgMapq(), R.avgMapq())) +
           m.T(2)(double(std::min(L.anchoredSeq.size(), R.anchoredSeq.size()))) +
           m.T(10)(double(std::min(L.clippedSeq.size(), R.clippedSeq.size()))) + pairTerm +
           m.T(8)(double(std::min(L.readCount, R.readCount))) +
           m.T(9)(double(std::labs(long(L.pos) - long(R.pos)))) / 10;
}

bool writeInsertion(SvCallState& st, const InsertionCandidate& c, double score, double threshold) {
    return WriteINSRecord(st.out, FirstBase(c.L->clippedSeq), c.contig, c.pos, FirstBase(c.L->anchoredSeq),
                          c.L->readCount, score, threshold, c.L->depth, c.R->readCount, c.R->depth,
                          st.insertionCounter);
}

}  // namespace

// Takes the two records in either order but relies on the caller for one of each side. True means
// that both records are used up; false leaves their state as it was. With `defer` set, a pair may
// be kept for RescueInsertions even when the result is false. The candidate holds pointers to the
// records, so their vectors must not be resized before the rescue.
bool CallInsertionFromSplits(SvCallState& st, bool paired, SplitRecord& X, SplitRecord& Y, const std::string& contig,
                             long readFloor, double filterThreshold, double reportThreshold, bool defer,
                             long minPairSupport) {
    SplitRecord* R = &X;
    SplitRecord* L = &Y;
    if (X.side != 'R')
        std::swap(R, L);
    // Records already used by a call make no other one (the cluster pass
    // would otherwise write an insertion the split-read pass wrote already).
    if (!IsActive(*L, st.groups) || !IsActive(*R, st.groups))
        return false;
    if (!(L->readCount > readFloor && R->readCount > readFloor))
        return false;
    if (L->clippedSeq.size() < 20 || R->clippedSeq.size() < 20)
        return false;
    // L at 101 and R at 103 give 100. An L position of 0 wraps to the largest unsigned value, so
    // R's position is taken.
    uint32_t w = L->pos - 1u < R->pos ? L->pos - 1u : R->pos;
    long tumourForward = kUnlimitedPairs, tumourReverse = kUnlimitedPairs, normalForward = 0, normalReverse = 0;
    if (paired) {
        StrandPairLists tumour, normal;
        FindUnmappedMatePairs(st.pairs, contig, w, tumour, normal);
        tumourReverse = long(tumour[0].size());
        tumourForward = long(tumour[1].size());
        normalReverse = long(normal[0].size());
        normalForward = long(normal[1].size());
    }
    // This test comes before the candidate is stored, so the rescue cannot bring back a pair
    // rejected for its normal reads.
    if (normalForward + normalReverse >= 2)
        return false;
    // One weak strand is enough: with a minimum of 3, counts of 5 and 2 put the pair in list 1,
    // which the rescue reads.
    bool lacking = tumourForward < minPairSupport || tumourReverse < minPairSupport;
    InsertionCandidate c{contig, L, R, w, tumourForward, tumourReverse};
    if (defer)
        st.insertionCandidates[lacking ? 1 : 0].push_back(c);
    if (lacking)
        return false;
    double score = insertionScore(st.model, *L, *R, tumourForward, tumourReverse) +
                   st.model.T(4)(double(normalForward)) + st.model.T(4)(double(normalReverse));
    score = std::max(score, 0.0);
    // Calls below the report threshold are still written below, but do not become neighbours that
    // can support a rescue.
    if (defer && SVQual(score) >= SVQual(reportThreshold)) {
        st.reported.add('L', contig, w);
        st.reported.add('R', contig, w);
    }
    Deactivate(*L, st.groups);
    Deactivate(*R, st.groups);
    writeInsertion(st, c, score, filterThreshold);
    return true;
}

// The first distance looks back and the second ahead, both counting a breakpoint at the same
// position as 0. With 90 and 120 reported on both sides, a candidate at 100 gets {10, 20}; a
// direction without a neighbour keeps kNoDistance.
std::pair<long, long> DistancesToReportedInsertion(const InsertionCandidate& c, const ReportedBreakpoints& reported) {
    long before = kNoDistance, after = kNoDistance;
    auto l = reported.sides[0].find(c.contig);
    if (l != reported.sides[0].end()) {
        auto it = l->second.upper_bound(c.pos);
        if (it != l->second.begin())
            before = long(c.pos) - long(std::prev(it)->first);
    }
    auto r = reported.sides[1].find(c.contig);
    if (r != reported.sides[1].end()) {
        auto it = r->second.lower_bound(c.pos);
        if (it != r->second.end())
            after = long(it->first) - long(c.pos);
    }
    return {before, after};
}

// Must run after InsertionPass has gone through the contigs, because a neighbour that supports a
// candidate may be reported later than the candidate was stored. Rescued insertions are not added
// to the reported breakpoints, so one rescue does not support the next.
void RescueInsertions(SvCallState& st, long distanceLimit, double threshold) {
    long minPairs = st.params.MinReadPairSupport;
    for (InsertionCandidate& c : st.insertionCandidates[1]) {
        // Candidates can share a record, and other calls may have used it since, so the first one
        // to pass takes it.
        if (!IsActive(*c.L, st.groups) || !IsActive(*c.R, st.groups))
            continue;
        auto [before, after] = DistancesToReportedInsertion(c, st.reported);
        // A near neighbour replaces the missing pairs of one strand: one at or before the position
        // for forward, one at or after it for reverse. With a minimum of 3 and a limit of 500, 1
        // forward pair and a neighbour 200 bases back pass.
        bool forwardOk = c.forward >= minPairs || before < distanceLimit;
        bool reverseOk = c.reverse >= minPairs || after < distanceLimit;
        if (!forwardOk || !reverseOk)
            continue;
        Deactivate(*c.L, st.groups);
        Deactivate(*c.R, st.groups);
        double score = std::max(insertionScore(st.model, *c.L, *c.R, c.forward, c.reverse), 0.0);
        writeInsertion(st, c, score, threshold);
    }
}

void InsertionPass(SvCallState& st, bool paired) {
    for (auto& [contig, records] : st.splits) {
        for (size_t i = 1; i < records.size(); ++i)
            if (IsAdjacentSplitPair(records, i - 1, 10, st.groups))
                CallInsertionFromSplits(st, paired, records[i - 1], records[i], contig, st.params.min_read_support,
                                        kQualThreshold, kQualThreshold, true, st.params.MinReadPairSupport);
    }
}

}  // namespace sv
