/*
 * Reconnects branches of a k-mer graph that end or begin away from the reference path. Each
 * recover step walks from the loose end to the reference, collects the branch and the matching
 * stretch of reference as two vertex paths, and hands them to alignAndJoin, which turns them into
 * text, aligns them and lets the join step pick the two vertices for the new edge. In both
 * directions index 0 is the vertex shared by the two paths, and the joins rely on text index i
 * belonging to path vertex i. Heads run upward, so their text is reversed.
 */
#include "algo/assembler/dangling.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/kmergraph.h"
#include "algo/assembler/smithwaterman.h"

namespace {

// Under these scores a gap of 3 costs -110 + 2 * -6 = -122, a little less than five matches earn.
const SWScores kDanglingScores{25, -50, -110, -6};

// The first reference successor; else the only successor not reached
// over a blacklisted edge.
KmerVertex nextReferenceVertex(KmerVertex v, KmerEdge blacklisted) {
    // A reference edge wins even if it is the blacklisted one. Without one, two or more remaining
    // successors are ambiguous and end the path with null.
    for (KmerEdge e : v->out)
        if (e->isRef) return e->target;
    KmerVertex only = nullptr;
    int n = 0;
    for (KmerEdge e : v->out)
        if (e != blacklisted) {
            only = e->target;
            ++n;
        }
    return n == 1 ? only : nullptr;
}

// Last bases of the path; with expandSource a vertex without in-edges
// gives its whole k-mer, reversed (the paths of heads run upward).
std::string pathBases(const std::vector<KmerVertex>& path, bool expandSource) {
    // One base per vertex keeps text and path indices equal. The whole k-mer of a source comes
    // last, so only indices past the path's end fall inside it. With k = 3 the upward path CGT,
    // ACG, TAC gives T, G, CAT, which is TACGT reversed.
    std::string s;
    for (KmerVertex v : path) {
        const Kmer* k = v->kmer;
        if (expandSource && v->in.empty())
            for (size_t i = k->length; i-- > 0;) s += k->bases[i];
        else
            s += k->bases[k->length - 1];
    }
    return s;
}

// Compares backwards from ref[last] and from the end of alt. For ref ACGTT with last 3 and alt
// CCGT the bases T, G and C agree and A against C stops it, so the result is 3.
int commonSuffixLength(const std::string& ref, const std::string& alt, int last) {
    const int L = int(alt.size());
    if (L == 0 || last < 0) return 0;
    int n = 0;
    while (last - n >= 0 && L - 1 - n >= 0 && last - n < int(ref.size()) && ref[last - n] == alt[L - 1 - n]) ++n;
    return n;
}

}  // namespace

// Aligns the branch's bases to the reference path's (a trailing D dropped)
// and joins when the alignment of one to three elements ends (tails) or
// starts (heads) in a match.
bool DanglingRecovery::alignAndJoin(DanglingMergeCandidate& c, bool head) {
    c.refBases = pathBases(c.refPath, head);
    c.altBases = pathBases(c.altPath, head);
    SMITHWATERMAN::SWPairwiseAlignment& sw = SMITHWATERMAN::SWPairwiseAlignment::ofThread();
    // The aligner is shared by the thread, so the strategy is set before each use.
    sw.overhand_strategy = SMITHWATERMAN::LEADING_AS_INDEL;
    c.cigar.clear();
    SMITHWATERMAN::SWResult r(&c.cigar);
    sw.align(r, c.refBases.data(), int(c.refBases.size()), c.altBases.data(), int(c.altBases.size()),
             &kDanglingScores);
    // A trailing deletion is only reference running on past the branch's last base; left in place,
    // it would hide the match that a tail must end in.
    if (!c.cigar.empty() && c.cigar.back().op == CigarOperator::D) c.cigar.pop_back();
    if (c.cigar.empty() || c.cigar.size() > 3) return false;
    if (head) return c.cigar.front().op == CigarOperator::M && joinDanglingHead(c);
    return c.cigar.back().op == CigarOperator::M && joinDanglingTail(c);
}

int DanglingRecovery::lastMismatchWithin(const std::string& ref, const std::string& alt, int n) const {
    if (n < 1) return -1;
    // Without a positive limit, one mismatch is allowed per full k-mer length and at least one: 60
    // bases with k = 25 allow 2. One more gives -1, the same answer as no mismatch.
    const int allowed = maxMismatches > 0 ? maxMismatches : std::max(1, n / graph->kmerSize);
    int mismatches = 0, last = -1;
    for (int i = 0; i < n; ++i) {
        if (ref[i] == alt[i]) continue;
        if (++mismatches > allowed) return -1;
        last = i;
    }
    return last;
}

int DanglingRecovery::recoverDanglingTails(int pruneFactor, int minDanglingBranchLength) {
    int joined = 0;
    for (KmerVertex v = graph->firstVertex(); v; v = v->next)
        if (v->out.empty() && !graph->isReferenceEnd(v))
            joined += recoverDanglingTail(v, pruneFactor, minDanglingBranchLength);
    return joined;
}

bool DanglingRecovery::recoverDanglingTail(KmerVertex v, int pruneFactor, int minDanglingBranchLength) {
    if (!v->out.empty()) throw std::runtime_error("recover dangling tail for vertex out-degree > 0");
    DanglingMergeCandidate c;
    // Up to the first branching ancestor; a weak edge drops what lies below it.
    std::vector<KmerVertex> collected;
    KmerVertex u = v;
    // Each vertex passed has the previous one as its only successor, so this walk cannot circle.
    while (u->in.size() == 1 && u->out.size() <= 1) {
        KmerEdge e = u->in.front();
        if (e->pruningMultiplicity() < pruneFactor)
            collected.clear();
        else
            collected.push_back(u);
        u = e->source;
    }
    // The walk stopped at a vertex that does not branch, so there is no other way on to align
    // against.
    if (u->out.size() < 2 || graph->isReferenceStart(u)) return false;
    c.altPath.push_back(u);
    c.altPath.insert(c.altPath.end(), collected.rbegin(), collected.rend());
    // The path counts the shared ancestor too, so a minimum of 4 needs 5 vertices.
    if (int(c.altPath.size()) < std::max(1, minDanglingBranchLength) + 1) return false;

    KmerEdge intoBranch = c.altPath[1]->in.front();
    for (KmerVertex r = u; r; r = nextReferenceVertex(r, intoBranch)) {
        c.refPath.push_back(r);
        if (c.refPath.size() > graph->vertexCount()) return false;  // only a cycle can get here
    }
    return alignAndJoin(c, false);
}

bool DanglingRecovery::joinDanglingTail(DanglingMergeCandidate& c) {
    // The edge leads from the last branch vertex before the matching suffix to the first reference
    // vertex inside it. For ACGTA against ACCTA with 5M the suffix TA has length 2, so altPath[2],
    // the differing C, is joined to refPath[3].
    if (c.cigar.empty() || c.cigar.back().op != CigarOperator::M) throw std::runtime_error("The last cigar is not M");
    const int lastRefIndex = c.cigar.getReferenceLength() - 1;
    const int matchingSuffix =
        std::min(commonSuffixLength(c.refBases, c.altBases, lastRefIndex), int(c.cigar.back().length));
    if (matchingSuffix == 0) return false;
    const int altIndex = std::max(c.cigar.getReadLength() - matchingSuffix - 1, 0);
    // With 2D4M and a full match altIndex is held at 0, so the ancestor's own base is the one
    // matched to refPath[2]. The edge must then go to the vertex after it, refPath[3].
    int refIndex = lastRefIndex - matchingSuffix + 1;
    // A leading deletion that covers the ancestor's base.
    if (c.cigar.front().op == CigarOperator::D && c.cigar.front().length + matchingSuffix == lastRefIndex + 1)
        ++refIndex;
    // Index 0 is the ancestor itself, and an edge back to it would close a cycle.
    if (refIndex == 0 || refIndex >= int(c.refPath.size())) return false;
    graph->addEdgeIfAbsent(c.altPath[altIndex], c.refPath[refIndex], graph->createEdge(false, 1));
    return true;
}

int DanglingRecovery::recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength) {
    // Listed first: extending a head adds vertices.
    std::vector<KmerVertex> heads;
    for (KmerVertex v = graph->firstVertex(); v; v = v->next)
        if (v->in.empty() && !graph->isReferenceStart(v)) heads.push_back(v);
    int joined = 0;
    for (KmerVertex v : heads) joined += recoverDanglingHead(v, pruneFactor, minDanglingBranchLength);
    return joined;
}

bool DanglingRecovery::recoverDanglingHead(KmerVertex v, int pruneFactor, int minDanglingBranchLength) {
    DanglingMergeCandidate c;
    std::vector<KmerVertex> collected;
    KmerVertex u = v;
    size_t steps = 0;
    while (!u->refMark && u->out.size() == 1) {
        KmerEdge e = u->out.front();
        // A weak edge discards the vertices above it, so the path kept is the unbroken part next
        // to the reference.
        if (e->pruningMultiplicity() < pruneFactor)
            collected.clear();
        else
            collected.push_back(u);
        u = e->target;
        if (++steps > graph->vertexCount()) return false;  // only a cycle can get here
    }
    collected.push_back(u);
    if (!u->refMark) return false;
    c.altPath.assign(collected.rbegin(), collected.rend());
    if (graph->isReferenceEnd(c.altPath[0]) || int(c.altPath.size()) <= minDanglingBranchLength) return false;

    for (KmerVertex r = c.altPath[0]; r;) {
        c.refPath.push_back(r);
        if (c.refPath.size() > graph->vertexCount()) return false;
        KmerVertex up = nullptr;
        for (KmerEdge e : r->in)
            if (e->isRef) {
                up = e->source;
                break;
            }
        r = up;
    }
    return alignAndJoin(c, true);
}

bool DanglingRecovery::joinDanglingHead(DanglingMergeCandidate& c) {
    if (c.cigar.empty() || c.cigar.front().op != CigarOperator::M)
        throw std::runtime_error("The first Cigar element is not M");
    // The new edge enters the branch at its topmost accepted mismatch: with index 3, refPath[4] is
    // joined to altPath[3]. Everything above that point is left to the reference path.
    const int index = lastMismatchWithin(c.refBases, c.altBases, c.cigar.front().length);
    if (index <= 0 || index >= int(c.refPath.size()) - 1) return false;
    // The mismatch lies inside the source's k-mer, where no vertex exists yet. With 5 vertices and
    // index 6, n is 3 and the path grows to 5 - 1 + 3 = 7, so that altPath[6] exists.
    if (index >= int(c.altPath.size()) && !extendHeadAlongReference(c, index - int(c.altPath.size()) + 2))
        return false;
    graph->addEdgeIfAbsent(c.refPath[index + 1], c.altPath[index], graph->createEdge(false, 1));
    return true;
}

// Grows the head upward by n new vertices whose k-mers continue it with
// the reference bases above the matched stretch.
bool DanglingRecovery::extendHeadAlongReference(DanglingMergeCandidate& c, int n) {
    const int r = int(c.altPath.size()) - 1 + n;
    if (r >= int(c.refPath.size())) return false;
    // The new bases come from one reference k-mer: no more than k of them.
    if (n > graph->kmerSize) return false;
    KmerVertex h = c.altPath.back();
    c.altPath.pop_back();
    const int k = graph->kmerSize;
    const Kmer* top = c.refPath[r]->kmer;
    // The text is n reference bases followed by the head's k-mer. Offset n is the head's own
    // k-mer, so the first new vertex replaces the head, and offsets n - 1 down to 1 lead upward
    // from it.
    std::string s(top->bases, size_t(std::max(0, n)));
    s.append(h->kmer->bases, h->kmer->length);
    const char* bases = kmerTable->own(std::move(s));
    // Target and multiplicity are read before the edge is removed, and the new chain then carries
    // the same multiplicity.
    KmerEdge e = h->out.front();
    KmerVertex t = e->target;
    const int32_t m = e->multiplicity;
    graph->removeEdge(e);
    for (int i = n; i >= 1; --i) {
        uint64_t id = kmerTable->idOf(bases + i, k, kmerHash(bases + i, k));
        KmerVertex x = graph->addVertex();
        x->kmer = kmerTable->records[id].kmer;
        x->id = graph->nextId();
        x->kmerId = int32_t(id);
        graph->addEdgeIfAbsent(x, t, graph->createEdge(false, 1))->multiplicity = m;
        c.altPath.push_back(x);
        t = x;
    }
    return true;
}
