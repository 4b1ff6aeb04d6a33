/*
 * Calls inversions, deletions and duplications from split records on one contig by checking that
 * the records' sequences fit each other across the junction. Each pass walks a contig's record
 * list and offers combinations to a call function, which rejects a misfit before it changes any
 * state. An accepted combination deactivates its records, so the order of the passes and of their
 * loops decides which call gets a record. Accepted calls also leave their junction sequences in
 * the shared call state. Calls with well-mapped ends are written directly if their size is in
 * range, while those with a low mapping quality go to the realignment lists instead.
 */
#include "algo/TNsv/svinvdel.h"

#include <algorithm>
#include <cstdlib>

namespace sv {

// Lays `u` over `s` with its first base at index `o` of `s` and compares the overlap; a negative
// `o` skips the first -o bases of `u`. "ACGT" and "GTCC" at 2 compare "GT" with "GT" and agree. An
// overlap of length zero counts as agreement.
bool CompareAtOffset(const std::string& s, const std::string& u, long o) {
    long ss = std::max(o, 0L), su = std::max(-o, 0L);
    long len = std::min(long(s.size()) - ss, long(u.size()) - su);
    // Has to precede the compare, which throws when a start index lies past the end of its string.
    if (len < 0)
        return false;
    return s.compare(size_t(ss), size_t(len), u, size_t(su), size_t(len)) == 0;
}

// Finds the index in U that falls on index p of Q, or -1. It tries n - 1 first and goes down to 1,
// so the largest fitting index wins. For Q "ACGTAC", U "TACG" and p 5, index 3 fails and index 2
// fits: "TAC" lies on Q from 3 on, and U[2] is Q[5].
long FindReverseOverlap(const std::string& Q, const std::string& U, long p) {
    long n = long(U.size());
    if (n < 2)
        return -1;
    for (long i = 0; i <= n - 2; ++i) {
        long c = p - (n - 1) + i;
        if (CompareAtOffset(Q, U, c))
            return p - c;
    }
    return -1;
}

namespace {

// X[p, end) and X[0, p) with p kept inside X.
std::string from(const std::string& x, long p) {
    return x.substr(size_t(std::clamp(p, 0L, long(x.size()))));
}
std::string prefix(const std::string& x, long p) {
    return x.substr(0, size_t(std::clamp(p, 0L, long(x.size()))));
}

long len(const std::string& s) { return long(s.size()); }

// The first `count` bases of a and b[offset...] agree over the shorter.
bool agreeFrom(const std::string& a, const std::string& b, long offset) {
    // An offset past the end leaves an empty tail, which agrees with anything.
    std::string tail = from(b, offset);
    size_t n = std::min(a.size(), tail.size());
    return a.compare(0, n, tail, 0, n) == 0;
}

size_t junctionIn(const std::string& s, long j) { return size_t(std::clamp(j, 0L, len(s))); }

}  // namespace

// Builds the two junction sequences of an inversion: seq1 from S and U, the R records of the two
// ends, and seq2 from T and V, the L records. `flag` says that S and T belong to the first end;
// either way the first end's part comes first in the result. `a`, `value`, `b` and `c` are the
// junction indexes in S, T, U and V. A missing record is an empty string, and its partner then
// supplies the whole sequence. False means that two present records do not overlap.
bool BuildInversionSequences(const std::string& S, const std::string& T, const std::string& U, const std::string& V,
                             long a, long value, long b, long c, bool flag, InversionJunctions& out) {
    // Reversing S moves its junction from a to len(S) - a: 60 in 100 bases becomes 40. The search
    // turns that into the matching index in U, which need not equal U's own junction `b`.
    long t1 = !S.empty() && !U.empty() ? FindReverseOverlap(ReverseComplement(S), U, len(S) - a) : len(S) - a;
    if (t1 < 0)
        return false;
    long t2 = !T.empty() && !V.empty() ? FindReverseOverlap(ReverseComplement(T), V, len(T) - value) : len(T) - value;
    if (t2 < 0)
        return false;
    if (!S.empty() && !U.empty()) {
        if (flag) {
            out.seq1 = prefix(S, a) + ReverseComplement(prefix(U, t1));
            out.j1 = a;
        } else {
            out.seq1 = prefix(U, t1) + ReverseComplement(prefix(S, a));
            out.j1 = t1;
        }
    } else if (!S.empty()) {
        out.seq1 = flag ? S : ReverseComplement(S);
        out.j1 = flag ? a : len(S) - a;
    } else {
        out.seq1 = flag ? ReverseComplement(U) : U;
        out.j1 = flag ? len(U) - b : b;
    }
    if (!T.empty() && !V.empty()) {
        if (flag) {
            out.seq2 = ReverseComplement(from(T, value)) + from(V, t2);
            out.j2 = len(T) - value;
        } else {
            out.seq2 = ReverseComplement(from(V, t2)) + from(T, value);
            out.j2 = len(V) - t2;
        }
    } else if (!T.empty()) {
        out.seq2 = flag ? ReverseComplement(T) : T;
        out.j2 = flag ? len(T) - value : value;
    } else {
        out.seq2 = flag ? V : ReverseComplement(V);
        out.j2 = flag ? c : len(V) - c;
    }
    return true;
}

namespace {

double avgMapq(const SplitRecord* r) { return r ? r->avgMapq() : 0.0; }

std::string joined(const SplitRecord* r) { return r ? JoinSplitSequence(*r).first : std::string(); }
long anchoredLength(const SplitRecord* r) { return r ? len(r->anchoredSeq) : 0; }
long clippedLength(const SplitRecord* r) { return r ? len(r->clippedSeq) : 0; }

// The records of one end: L and R by side.
void endRecords(std::vector<SplitRecord>& records, size_t i, bool single, SplitRecord*& L, SplitRecord*& R) {
    // A side without a record stays null, which the caller reads as a single record at that end.
    L = R = nullptr;
    for (size_t x = i; x < records.size() && x <= (single ? i : i + 1); ++x)
        (records[x].side == 'L' ? L : R) = &records[x];
}

}  // namespace

// Tests one inversion whose first end is at record i and second at k, each either a single record
// or an adjacent pair. False leaves the records and the shared state untouched, so the caller can
// try the next k. True means that the records are used up, whether a line was written, a candidate
// was queued or the size was out of range.
bool CallInversionFromSplits(InvDelContext& cx, std::vector<SplitRecord>& records, size_t i, size_t k,
                             const std::string& contig, bool singleFirst, bool singleSecond, long gap) {
    SvCallState& st = cx.st;
    SplitRecord *L1, *R1, *L2, *R2;
    endRecords(records, i, singleFirst, L1, R1);
    endRecords(records, k, singleSecond, L2, R2);
    // A record already used by a call is not used again (the searches test
    // the pairs and the single first record, not the single second one).
    for (SplitRecord* r : {L1, R1, L2, R2})
        if (r && !IsActive(*r, st.groups))
            return false;
    bool pair1 = L1 && R1, pair2 = L2 && R2;
    if (!(L1 || R1) || !(L2 || R2))
        return false;
    // The unsigned difference is cast to signed so that an R before its L gives a small negative
    // number: L at 500 and R at 497 give -3. An end without a pair gets -1, which also keeps it
    // from being tight.
    long I = pair1 ? long(int32_t(R1->pos - L1->pos)) : -1;
    long J = pair2 ? long(int32_t(R2->pos - L2->pos)) : -1;
    if (std::labs(I) > gap || std::labs(J) > gap)
        return false;
    bool tight1 = pair1 && I >= 0 && I <= 10, tight2 = pair2 && J >= 0 && J <= 10;

    InversionJunctions jx;
    if (tight1 && tight2) {
        if (!agreeFrom(ReverseComplement(L1->clippedSeq), L2->anchoredSeq, J) ||
            !CompareAtOffset(R2->anchoredSeq, ReverseComplement(R1->clippedSeq),
                             len(R2->anchoredSeq) - J - len(R1->clippedSeq)) ||
            !agreeFrom(ReverseComplement(L2->clippedSeq), L1->anchoredSeq, I) ||
            !CompareAtOffset(R1->anchoredSeq, ReverseComplement(R2->clippedSeq),
                             len(R1->anchoredSeq) - I - len(R2->clippedSeq)))
            return false;
        // The shared bases are cut from both anchors, so that they do not appear twice: an R1
        // anchor of 60 bases with I = 4 gives 56 bases and a junction at 56.
        jx.seq1 = prefix(R1->anchoredSeq, len(R1->anchoredSeq) - I) +
                  ReverseComplement(prefix(R2->anchoredSeq, len(R2->anchoredSeq) - J));
        jx.j1 = len(R1->anchoredSeq) - I;
        jx.seq2 = ReverseComplement(from(L1->anchoredSeq, I)) + from(L2->anchoredSeq, J);
        jx.j2 = len(L1->anchoredSeq) - I;
    } else if (tight1 || tight2 || !pair1 || !pair2) {
        // The tight pair supplies S and T; when the first end is not tight, the second end takes
        // that role, even if it is a single record. Two complete pairs that are both not tight are
        // rejected below.
        bool ok = tight1 ? BuildInversionSequences(joined(R1), joined(L1), joined(R2), joined(L2), anchoredLength(R1),
                                                   clippedLength(L1), anchoredLength(R2), clippedLength(L2), true, jx)
                         : BuildInversionSequences(joined(R2), joined(L2), joined(R1), joined(L1), anchoredLength(R2),
                                                   clippedLength(L2), anchoredLength(R1), clippedLength(L1), false, jx);
        if (!ok)
            return false;
    } else {
        return false;
    }

    st.usedSequences.emplace_back(jx.seq1, junctionIn(jx.seq1, jx.j1));
    st.usedSequences.emplace_back(jx.seq2, junctionIn(jx.seq2, jx.j2));
    long pos1 = L1 ? long(L1->pos) : long(R1->pos);
    long pos2 = (L2 ? long(L2->pos2) : long(R2->pos2)) - 1;
    double m[4] = {avgMapq(L1), avgMapq(R1), avgMapq(L2), avgMapq(R2)};
    // An end is low only if both its records are below 5. A missing record counts as 0, so a
    // single record decides alone: 3 with no partner is low, 3 beside 40 is not.
    bool low1 = m[0] < 5 && m[1] < 5, low2 = m[2] < 5 && m[3] < 5;
    for (SplitRecord* r : {L1, R1, L2, R2})
        if (r)
            Deactivate(*r, st.groups);
    int32_t support = int32_t(SplitSupport({L1, R1, L2, R2}, st.groups, st.splits));
    std::vector<float> D1 = cx.depth.around(uint32_t(std::max(pos1, 0L)), contig);
    std::vector<float> D2 = cx.depth.around(uint32_t(std::max(pos2, 0L)), contig);
    float r1 = float(DepthRatio(D1)), r2 = float(DepthRatio(D2));
    // Without L1, its first base is read from the second end: L2's clipped part is the reverse
    // complement of L1's anchor, so its last base is the complement of that base.
    char refBase = L1 ? FirstBase(L1->anchoredSeq) : L2 ? ComplementBase(LastBase(L2->clippedSeq)) : 'N';

    if (low1 || low2) {
        RealignCandidate c;
        c.contig = contig;
        c.support = support;
        c.mapq = {m[0], m[1], m[2], m[3]};
        c.depth1 = D1;
        c.depth2 = D2;
        c.refBase = refBase;
        // Swapping halves between the junction sequences undoes the inversion: `left` is the
        // unbroken sequence around the first end, `right` that around the second. With seq1 of 100
        // bases and j1 at 60, the breakpoint is at 60 in `left` and at 40 in `right`.
        long j1 = long(junctionIn(jx.seq1, jx.j1)), j2 = long(junctionIn(jx.seq2, jx.j2));
        std::string left = prefix(jx.seq1, j1) + ReverseComplement(prefix(jx.seq2, j2));
        std::string right = ReverseComplement(from(jx.seq1, j1)) + from(jx.seq2, j2);
        if (low1 && low2) {
            c.seq1 = left;
            c.seq2 = right;
            c.end1 = int32_t(pos1);
            c.end2 = int32_t(pos2);
            c.offset1 = int32_t(j1);
            c.offset2 = int32_t(len(jx.seq1) - j1);
            c.orientation = 0;
            c.ratio1 = r1;
            c.ratio2 = r2;
            cx.lists.ID.push_back(std::move(c));
        } else if (low2) {
            c.seq1 = right;
            c.end1 = int32_t(pos2);
            c.end2 = int32_t(pos1);
            c.offset1 = int32_t(len(jx.seq1) - j1);
            c.orientation = 1;
            c.ratio1 = r2;
            cx.lists.IS.push_back(std::move(c));
        } else {
            c.seq1 = left;
            c.end1 = int32_t(pos1);
            c.end2 = int32_t(pos2);
            c.offset1 = int32_t(j1);
            c.orientation = -1;
            c.ratio1 = r1;
            cx.lists.IS.push_back(std::move(c));
        }
        return true;
    }
    // Both positions count: 101 to 200 is a size of 100.
    long size = std::labs(pos2 - pos1 + 1);
    if (size >= cx.MinSVSize && size <= cx.MaxSVSize)
        WriteImpreciseSVRecord(st.out, "INV", contig, uint32_t(pos1), uint32_t(pos2), st.svCounter, refBase);
    return true;
}

// The sign of `shift` is the reverse of the overlap found by the caller. With p 1000, q 1500 and
// shift -3, e is 1504, the size 504, and a DEL from 1000 to 1503 is written. The type follows from
// p and q before the shift; equal positions give DUP.
bool WriteDelDupRecord(SvVcfFile& out, const std::string& contig, long p, long q, long shift, unsigned& svCounter,
                       long MinSVSize, long MaxSVSize, char refBase) {
    long e = q - shift + 1;
    long size = std::labs(e - p);
    if (size < MinSVSize || size > MaxSVSize)
        return false;
    return WriteImpreciseSVRecord(out, p < q ? "DEL" : "DUP", contig, uint32_t(std::min(p, e)),
                                  uint32_t(std::max(p, e) - 1), svCounter, refBase);
}

// Accepts an R record A and an L record B whose joined sequences agree around a common junction.
// The passes offer records without looking at their sides, so the side test here is what filters
// them.
bool CallDelDupFromSplits(InvDelContext& cx, SplitRecord& A, SplitRecord& B, const std::string& contig) {
    SvCallState& st = cx.st;
    if (!IsActive(A, st.groups) || !IsActive(B, st.groups) || A.side != 'R' || B.side != 'L')
        return false;
    std::string sA = A.anchoredSeq + A.clippedSeq;
    std::string sB = B.clippedSeq + B.anchoredSeq;
    // At this offset the two junctions coincide; each step moves sB one base left, for up to 10
    // bases that both anchors contain. Anchors of 60 and a clip of 25 give 35, and a fit at 33 is
    // a shift of 2. The smallest fitting shift wins.
    long base = len(A.anchoredSeq) - len(B.clippedSeq);
    long shift = -1;
    for (long i = 0; i <= 10 && shift < 0; ++i)
        if (CompareAtOffset(sA, sB, base - i))
            shift = i;
    if (shift < 0)
        return false;
    Deactivate(A, st.groups);
    Deactivate(B, st.groups);
    st.usedSequences.emplace_back(A.anchoredSeq + B.anchoredSeq, A.anchoredSeq.size());
    double mA = A.avgMapq(), mB = B.avgMapq();
    int32_t support = int32_t(SplitSupport({&A}, st.groups, st.splits));
    char refBase = FirstBase(B.anchoredSeq);
    if (mA < 5 || mB < 5) {
        RealignCandidate c;
        c.contig = contig;
        c.support = support;
        c.offset1 = int32_t(-shift);
        c.mapq = {mA, 0, mB, 0};
        c.refBase = refBase;
        // Here seq1 is the anchor of the poorly mapped record, while end1 is the position of the
        // other one, unlike in the inversion lists. The orientation tells which record was poor: 1
        // for B, -1 for A.
        if (mA >= 5) {
            c.seq1 = B.anchoredSeq;
            c.end1 = int32_t(A.pos);
            c.end2 = int32_t(B.pos);
            c.orientation = 1;
            cx.lists.DS.push_back(std::move(c));
        } else if (mB >= 5) {
            c.seq1 = A.anchoredSeq;
            c.end1 = int32_t(B.pos);
            c.end2 = int32_t(A.pos);
            c.orientation = -1;
            cx.lists.DS.push_back(std::move(c));
        } else {
            c.seq1 = A.anchoredSeq;
            c.seq2 = B.anchoredSeq;
            c.end1 = int32_t(A.pos);
            c.end2 = int32_t(B.pos);
            c.orientation = 1;
            cx.lists.DD.push_back(std::move(c));
        }
        return true;
    }
    WriteDelDupRecord(st.out, contig, long(A.pos), long(B.pos), -shift, st.svCounter, cx.MinSVSize, cx.MaxSVSize,
                      refBase);
    return true;
}

// Tries the combinations with the most evidence first, so that single records are matched from
// what the pairs left over. In each search the second end starts after the records of the first,
// so no record serves both ends. `gaptolinit` applies to the search for two pairs; the others use
// a gap of 10.
void InversionPass(InvDelContext& cx, long gaptolinit) {
    const SplitGroups& groups = cx.st.groups;
    for (auto& [contig, recs] : cx.st.splits) {
        const size_t n = recs.size();
        auto adjacent = [&](size_t x, long gap) { return IsAdjacentSplitPair(recs, x, uint32_t(gap), groups); };
        // Two pairs.
        if (n > 3)
            for (size_t j = 0; j + 3 < n; ++j)
                if (adjacent(j, gaptolinit))
                    for (size_t k = j + 2; k + 1 < n; ++k)
                        if (adjacent(k, gaptolinit) &&
                            CallInversionFromSplits(cx, recs, j, k, contig, false, false, gaptolinit))
                            break;
        // A single first record, then a pair.
        if (n > 2)
            for (size_t j = 1; j + 1 < n; ++j)
                if (IsActive(recs[j - 1], groups))
                    for (size_t k = j; k + 1 < n; ++k)
                        if (adjacent(k, 10) && CallInversionFromSplits(cx, recs, j - 1, k, contig, true, false, 10))
                            break;
        // A pair, then a single second record.
        if (n > 2)
            for (size_t j = 0; j + 2 < n; ++j)
                if (adjacent(j, 10))
                    for (size_t k = j + 2; k < n; ++k)
                        if (CallInversionFromSplits(cx, recs, j, k, contig, false, true, 10))
                            break;
    }
}

// Deletions go first and so have first claim on a record that would also fit a duplication. Both
// searches start at the nearest partner and move away from it.
void DelDupPass(InvDelContext& cx) {
    const SplitGroups& groups = cx.st.groups;
    for (auto& [contig, recs] : cx.st.splits) {
        const size_t n = recs.size();
        if (n < 2)
            continue;
        // Deletions: an R record with a later L record.
        for (size_t j = 0; j + 1 < n; ++j)
            if (IsActive(recs[j], groups))
                for (size_t k = j + 1; k < n; ++k)
                    if (CallDelDupFromSplits(cx, recs[j], recs[k], contig))
                        break;
        // Duplications: an R record with an earlier L record.
        for (size_t k = 1; k < n; ++k)
            if (IsActive(recs[k], groups))
                for (size_t j = k; j-- > 0;)
                    if (CallDelDupFromSplits(cx, recs[k], recs[j], contig))
                        break;
    }
}

}  // namespace sv
