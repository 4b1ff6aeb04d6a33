/*
 * Joins the clipped and anchored parts of split-read records, compares joined sequences around
 * their junctions, and merges two records that overlap exactly into one group. MergeSplitRecords
 * joins both records, tries FindOverlapShift on B as it is and then on its reverse complement, and
 * gives both records new pieces. Once a record has a group, its active state and read support come
 * from that group. Members are stored as contig and index, so the record vectors must keep their
 * order after merging.
 */
#include "algo/TNsv/svsplit.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace sv {

// A valid group index overrides the record's own flag; a negative or out-of-range index falls back
// to that flag.
bool IsActive(const SplitRecord& r, const SplitGroups& groups) {
    if (r.group >= 0 && size_t(r.group) < groups.size())
        return groups[size_t(r.group)].active;
    return r.active;
}

void Deactivate(SplitRecord& r, SplitGroups& groups) {
    if (r.group >= 0 && size_t(r.group) < groups.size())
        groups[size_t(r.group)].active = false;
    else
        r.active = false;
}

namespace {

// Knows upper-case letters only. On false, out is left unwritten, so the caller must supply the
// base.
bool complementKnown(char b, char& out) {
    switch (b) {
    case 'A': out = 'T'; return true;
    case 'C': out = 'G'; return true;
    case 'G': out = 'C'; return true;
    case 'T': out = 'A'; return true;
    case 'N': out = 'N'; return true;
    default: return false;
    }
}

void reportBase(char b) {
    fprintf(stderr, "unrecognized base %c\n", b);
}

}  // namespace

char ComplementBase(char b) {
    char c;
    if (complementKnown(b, c))
        return c;
    reportBase(b);
    return 'N';
}

std::string ReverseComplement(const std::string& s) {
    std::string out(s.size(), 'N');
    size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        char b = s[n - 1 - i];
        if (!complementKnown(b, out[i])) {
            reportBase(b);
            out[i] = b;  // kept as it is, unlike ComplementBase
        }
    }
    return out;
}

// The junction is the length of whichever part comes first: on side L, clip AC and anchor GTT give
// ACGTT with junction 2.
std::pair<std::string, size_t> JoinSplitSequence(const SplitRecord& r) {
    if (r.side == 'L')
        return {r.clippedSeq + r.anchoredSeq, r.clippedSeq.size()};
    return {r.anchoredSeq + r.clippedSeq, r.anchoredSeq.size()};
}

std::pair<std::string, size_t> JoinSplitSequence(const SplitRecord& r, std::string& rc, size_t& rcJunction) {
    auto joined = JoinSplitSequence(r);
    rc = ReverseComplement(joined.first);
    rcJunction = joined.first.size() - joined.second;
    return joined;
}

bool MatchAtShift(const std::string& s1, const std::string& s2, long offset, long minOverlap, long j, long flank,
                  JunctionMatch& out) {
    long l1 = long(s1.size()), l2 = long(s2.size());
    // A negative offset skips the start of s2 instead of s1: offset -3 compares s1 from 0 with s2
    // from 3.
    long st1 = std::max(offset, 0L), st2 = std::max(-offset, 0L);
    long len = std::min(l1 - st1, l2 - st2);
    if (len < minOverlap || len < 0)
        return false;
    out.start1 = st1;
    out.start2 = st2;
    out.length = len;
    if (s1.compare(size_t(st1), size_t(len), s2, size_t(st2), size_t(len)) == 0) {
        out.after = std::max(st1 + len, j) - j;
        out.before = j < st1 ? 0 : j - st1;
        return true;
    }
    // When the overlap is not fully equal, it must reach flank bases to both sides of j, and an
    // equal run around j is then measured; bases beyond that run may differ.
    if (j < st1 + flank || st1 + len < j + flank)
        return false;
    long after = 0;
    for (long a = j, b = st2 + j - st1; a < l1 && b >= 0 && b < l2 && s1[size_t(a)] == s2[size_t(b)]; ++a, ++b)
        ++after;
    if (after < flank)
        return false;
    long k = j - 1;
    while (k >= st1 && s1[size_t(k)] == s2[size_t(st2 + k - st1)])
        --k;
    long before = j - k;
    if (before < flank || before + after < minOverlap)
        return false;
    out.before = before;
    out.after = after;
    return true;
}

void ExtractInsertedSequence(long shift, const std::string& s1, long start1, long junction, long length, bool flag1,
                             bool flag2, std::string& ins1, std::string& ins2) {
    ins1.clear();
    ins2.clear();
    // Overlap bases from the junction onwards. No more than these are taken, so shift 5 with 3
    // left gives 3 bases.
    long b = start1 + length - junction;
    if (shift <= 0 || b <= 0 || junction < 0 || junction > long(s1.size()))
        return;
    std::string p = s1.substr(size_t(junction), size_t(std::min(shift, b)));
    ins1 = flag1 ? ReverseComplement(p) : p;
    ins2 = flag1 == flag2 ? p : ReverseComplement(p);
}

bool OverlapShift(const std::string& s1, size_t j1, const std::string& s2, size_t j2, long& shift) {
    long len1 = long(s1.size()), len2 = long(s2.size()), J1 = long(j1), J2 = long(j2);
    // t is where s2 starts in s1. These exclusive bounds keep each junction inside the other
    // sequence, past its first base and before its last.
    long lowT = -std::min(J2, len2 - J1 - 1), highT = std::min(J1, len1 - J2 - 1);
    long kEnd = std::max(std::min(len1 - J1 - 1, J2), std::min(J1, len2 - J2 - 1));
    auto matches = [&](long t) {
        long a = std::max(0L, t), b = std::min(len1, t + len2);
        return b > a && s1.compare(size_t(a), size_t(b - a), s2, size_t(a - t), size_t(b - a)) == 0;
    };
    // Shifts are tried outwards from the one that lines the junctions up: J1 5 and J2 3 give 2, 3,
    // 1, 4, 0. The first equal overlap wins, so at the same distance the larger shift is
    // preferred.
    for (long k = 0; k < kEnd; ++k) {
        for (int sign : {1, -1}) {
            if (k == 0 && sign < 0)
                continue;
            long t = J1 - J2 + sign * k;
            if (t <= lowT || t >= highT || !matches(t))
                continue;
            shift = t;
            return true;
        }
    }
    return false;
}

bool FindOverlapShift(const std::string& s1, size_t j1, const std::string& s2, size_t j2, OverlapPieces& out) {
    long t;
    if (!OverlapShift(s1, j1, s2, j2, t))
        return false;
    long len1 = long(s1.size()), len2 = long(s2.size()), J1 = long(j1), J2 = long(j2);
    // Moves coordinates so the leftmost sequence starts at 0: with t -3, s2 goes to 0, s1 to 3,
    // and both junctions gain 3 in s1 coordinates. The overlap is not empty, so no N filler
    // remains.
    long base = std::min(0L, t);
    std::string merged(size_t(std::max(len1, t + len2) - base), 'N');
    merged.replace(size_t(t - base), size_t(len2), s2);
    merged.replace(size_t(-base), size_t(len1), s1);
    size_t cut1 = size_t(J1 - base), cut2 = size_t(t + J2 - base);
    out.before1 = merged.substr(0, cut1);
    out.after1 = merged.substr(cut1);
    out.before2 = merged.substr(0, cut2);
    out.after2 = merged.substr(cut2);
    return true;
}

namespace {

void takePieces(SplitRecord& r, std::string before, std::string after) {
    if (r.side == 'L') {
        r.clippedSeq = std::move(before);
        r.anchoredSeq = std::move(after);
    } else {
        r.anchoredSeq = std::move(before);
        r.clippedSeq = std::move(after);
    }
}

}  // namespace

bool MergeSplitRecords(SplitRecord& A, SplitRecord& B, SplitGroups& groups, const std::string& contigA, size_t indexA,
                       const std::string& contigB, size_t indexB) {
    if (A.group >= 0 && B.group >= 0)
        return false;
    auto [sA, jA] = JoinSplitSequence(A);
    auto [sB, jB] = JoinSplitSequence(B);
    OverlapPieces pieces;
    if (!FindOverlapShift(sA, jA, sB, jB, pieces)) {
        if (!FindOverlapShift(sA, jA, ReverseComplement(sB), sB.size() - jB, pieces))
            return false;
        // B's pieces back in B's own orientation.
        std::string before2 = ReverseComplement(pieces.after2);
        std::string after2 = ReverseComplement(pieces.before2);
        pieces.before2 = std::move(before2);
        pieces.after2 = std::move(after2);
    }
    int32_t g = A.group >= 0 ? A.group : B.group;
    // Created only after an overlap was found, so a failed merge changes neither the records nor
    // the groups.
    if (g < 0) {
        groups.emplace_back();
        g = int32_t(groups.size() - 1);
    }
    // Taken after emplace_back, because growing the vector may move its elements and leave an
    // earlier reference dangling.
    SplitGroup& group = groups[size_t(g)];
    takePieces(A, std::move(pieces.before1), std::move(pieces.after1));
    if (A.group != g) {
        group.members.emplace_back(contigA, indexA);
        A.group = g;
    }
    takePieces(B, std::move(pieces.before2), std::move(pieces.after2));
    if (B.group != g) {
        group.members.emplace_back(contigB, indexB);
        B.group = g;
    }
    return true;
}

// Null records are ignored and a group counts once with all its members: A (4) and B (3) in one
// group plus an ungrouped 5 give 12.
uint32_t SplitSupport(std::initializer_list<const SplitRecord*> records, const SplitGroups& groups,
                      const SplitRecords& splits) {
    uint32_t sum = 0;
    std::set<int32_t> seen;
    for (const SplitRecord* r : records) {
        if (!r)
            continue;
        if (r->group < 0 || size_t(r->group) >= groups.size()) {
            sum += uint32_t(r->readCount);
            continue;
        }
        if (!seen.insert(r->group).second)
            continue;
        for (auto& [contig, index] : groups[size_t(r->group)].members) {
            auto c = splits.find(contig);
            if (c != splits.end() && index < c->second.size())
                sum += uint32_t(c->second[index].readCount);
        }
    }
    return sum;
}

bool IsAdjacentSplitPair(const std::vector<SplitRecord>& records, size_t i, uint32_t gap, const SplitGroups& groups) {
    if (i + 1 >= records.size())
        return false;
    const SplitRecord& a = records[i];
    const SplitRecord& b = records[i + 1];
    // The unsigned difference wraps to a huge value when b lies before a, so the records are
    // expected in position order.
    return IsActive(a, groups) && IsActive(b, groups) && uint32_t(b.pos - a.pos) <= gap && a.side != b.side;
}

// Rows are low, high and weight: zero up to low, then weight per unit, flat from high on. The
// first row levels off at 34 * 0.3235 = 11, the fourth at -30.
SVScoreModel::SVScoreModel()
    : terms{{{6, 40, 0.3235294117647059},
             {20, 40, 0.1},
             {10, 20, 1.4},
             {0, 2, -15},
             {0, 10, 3.2},
             {-600, 0, 1.0 / 60},
             {-1000, -500, 0.02},
             {5, 10, 0.2},
             {0, 20, -1.5},
             {20, 50, 1.0 / 3}}} {}

}  // namespace sv
