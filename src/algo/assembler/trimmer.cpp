/*
 * Narrows an active region to the part where haplotypes differ from the reference and cuts the
 * haplotypes to match. trimToActiveRegion gathers the events of all haplotypes, derives from them
 * a trimmed region and a padded one, and has trimmed() cut each haplotype to the padded one
 * through its CIGAR. Haplotypes that become identical are merged, and the survivors are appended
 * to out as new objects for the caller to own. Without haplotypes or events it returns early and
 * leaves its outputs untouched.
 */
#include "algo/assembler/trimmer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>

#include "driver/logger.h"

namespace {
Logger trimmerLogger("Trimmer");

// start - d, or 0 when that would be negative.
int minusOrZero(int start, int d) { return start < d ? 0 : start - d; }

GenomeLoc span(const GenomeLoc& like, int begin, int end) {
    return GenomeLoc{like.contigIndex, begin, end, like.contig};
}

// The haplotype cut to [start, end) of its own reference coordinates.
Haplotype* trimmed(const Haplotype& h, const GenomeLoc& extended) {
    // Both are offsets from the haplotype's own start. With 10M2D10M and the window [5, 15) the
    // loop keeps 5M2D3M and haplotype bases [5, 13).
    const int start = extended.begin - h.location.begin, end = extended.end - h.location.begin;
    if (h.cigar.empty() || end <= 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
    Cigar cut;
    int refPos = 0, hapPos = 0, alnStart = -1, alnEnd = -1;
    for (const CigarItem& e : h.cigar) {
        const int L = e.length;
        if (e.op->isMatch() || e.op == CigarOperator::D) {
            const int next = refPos + L;
            const bool del = e.op == CigarOperator::D;
            if (start < next) {
                const int left = std::max(0, start - refPos), right = std::max(0, next - end);
                cut.add(L - left - right, e.op);
                // Equality holds only in the element that contains start. A deletion has no
                // haplotype bases, so the cut falls at hapPos itself. A window starting before the
                // haplotype matches nowhere and ends in the exception below.
                if (refPos + left == start) alnStart = del ? hapPos : hapPos + left;
                if (next - right == end) alnEnd = del ? hapPos : hapPos + L - right;
            }
            refPos = next;
            if (!del) hapPos += L;
        } else if (e.op == CigarOperator::I) {
            // An insertion exactly at start is kept and then makes the front an indel, which is
            // refused below; one exactly at end is not reached, because the loop has stopped by
            // then.
            if (refPos >= start) cut.add(L, e.op);
            hapPos += L;
        } else {
            throw std::runtime_error("Unsupported cigar operator in trimCigar");
        }
        if (refPos >= end) break;
    }
    if (alnStart < 0 || alnEnd < 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
    auto isIndel = [](const CigarItem& e) { return e.op == CigarOperator::D || e.op == CigarOperator::I; };
    // A window edge inside or next to an indel has no clear base to cut at, so null tells the
    // caller to drop this haplotype without logging an error.
    if (isIndel(cut.front()) || isIndel(cut.back())) return nullptr;
    Haplotype* out = new Haplotype(copyBases(h.bases + alnStart, uint64_t(alnEnd - alnStart)),
                                   uint64_t(alnEnd - alnStart), extended, h.isRef);
    out->ownsBases = true;
    out->cigar = std::move(cut);
    return out;
}

// Orders by sequence and not by address, so equal sequences count as duplicates whatever their
// CIGARs and the output order is repeatable. Equal lengths are settled first, which keeps strncmp
// within both.
struct ByLengthThenBases {
    bool operator()(const Haplotype* a, const Haplotype* b) const {
        if (a->length != b->length) return a->length < b->length;
        return strncmp(a->bases, b->bases, a->length) < 0;
    }
};
}  // namespace

int Trimmer::snpPadding = Trimmer::kHaplotyperSnpPadding;

void Trimmer::trimToActiveRegion(const GenomeLoc& R, int padding, const Haplotype* refHap,
                                 const std::vector<Haplotype*>& haplotypes, GenomeLoc& trimmedRegion,
                                 GenomeLoc& extendedRegion, std::vector<Haplotype*>& out, bool useCallableSpan,
                                 FILE* debug, int snpPad) {
    if (haplotypes.empty()) return;
    EventMap events;
    for (const Haplotype* h : haplotypes) h->computeEvents(*refHap, events);
    if (events.empty()) return;
    const GenomeLoc& ref = refHap->location;

    GenomeLoc callable = span(R, R.begin, R.end);
    bool first = true, indel = false;
    for (const HaplotypeEvent& e : events) {
        // Half-open overlap: an event that only touches an edge of R does not count. If none
        // overlaps, callable stays equal to R.
        if (!(e.location.begin < R.end && e.location.end > R.begin)) continue;
        if (first) {
            callable.begin = e.location.begin;
            callable.end = e.location.end;
            first = false;
        } else {
            callable.begin = std::min(callable.begin, e.location.begin);
            callable.end = std::max(callable.end, e.location.end);
        }
        indel = indel || e.type != HaplotypeEvent::SNP;
    }
    callable.begin = std::max(callable.begin, ref.begin);
    callable.end = std::min(callable.end, ref.end);
    const GenomeLoc maxSpan = span(R, std::max(minusOrZero(R.begin, kSpanMargin), ref.begin),
                                   std::min(R.end + kSpanMargin, ref.end));
    const int p = indel ? kIndelPadding : snpPad;
    // Padding stops at maxSpan, but the outer min and max keep callable covered. With
    // callable.begin 100 and p 20, a maxSpan.begin of 90 gives 90, while one of 110 gives 100.
    const GenomeLoc extendedSpan =
        span(R, std::min(callable.begin, std::max(minusOrZero(callable.begin, p), maxSpan.begin)),
             std::max(callable.end, std::min(callable.end + p, maxSpan.end)));
    const GenomeLoc& chosen = useCallableSpan ? callable : extendedSpan;
    const GenomeLoc A = span(R, std::max(R.begin, chosen.begin), std::min(R.end, chosen.end));
    // The same d is used on both sides, the larger need capped by padding. For A = [100, 200),
    // extendedSpan = [80, 230) and padding 25 the needs are 20 and 30, so d is 25 and E is [75,
    // 225) before clipping to ref.
    const int d = std::min(padding, std::max({0, A.begin - extendedSpan.begin, extendedSpan.end - A.end}));
    const GenomeLoc E = span(R, std::max(minusOrZero(A.begin, d), ref.begin), std::min(A.end + d, ref.end));

    std::set<Haplotype*, ByLengthThenBases> unique;
    for (const Haplotype* h : haplotypes) {
        try {
            Haplotype* t = trimmed(*h, E);
            // The set keeps the first of equal sequences; a later copy is freed here because
            // nothing else holds it.
            if (t && !unique.insert(t).second) delete t;
        } catch (const std::bad_alloc&) {
            // This handler must precede the next one, since std::bad_alloc is itself a
            // std::exception.
            throw;  // out of memory fails the run instead of dropping haplotypes
        } catch (const std::exception& x) {
            trimmerLogger.log(kLogError, x.what());
        }
    }
    out.insert(out.end(), unique.begin(), unique.end());

    if (debug && out.size() >= 2) {
        Haplotype trimmedRef(refHap->bases + (E.begin - ref.begin), uint64_t(E.end - E.begin), E, true);
        trimmedRef.cigar.add(E.end - E.begin, CigarOperator::M);
        fprintf(debug, "after trimm :\n");
        fprintf(debug, "callableSpan : %s\n", callable.toString().c_str());
        fprintf(debug, "padding      : %d\n", p);
        fprintf(debug, "maxSpan      : %s\n", maxSpan.toString().c_str());
        fprintf(debug, "extendedSpan : %s\n", extendedSpan.toString().c_str());
        fprintf(debug, "active region %s\n", A.toString().c_str());
        fprintf(debug, "extened active region %s\n", E.toString().c_str());
        fprintf(debug, "refHaplotype : ");
        printHaplotypeEvents(debug, trimmedRef, *refHap);
        fprintf(debug, "\n");
        for (size_t i = 0; i < out.size(); ++i) {
            fprintf(debug, "%d : ", int(i));
            printHaplotypeEvents(debug, *out[i], *refHap);
            fprintf(debug, "\n");
        }
    }
    // Written last, so R is still intact for the work above even if the caller passes the same
    // object for both.
    trimmedRegion = A;
    extendedRegion = E;
}
