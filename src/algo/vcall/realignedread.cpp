/*
 * Places reads on the reference by way of their best haplotypes. For each clip, realignReadChunk
 * picks a haplotype from the likelihood row, aligns the clip's bases to it by a unique exact match
 * or else by Smith-Waterman, merges that CIGAR with the haplotype's own and left-aligns the
 * result. A RealignedRead built from it then replaces the clip's read. That read points into the
 * bases and qualities of its source, so the source has to outlive it.
 */
#include "algo/vcall/realignedread.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/smithwaterman.h"
#include "driver/phasetimer.h"

RealignedRead::RealignedRead(const ReadClip& clip, uint32_t position, const Cigar& newCigar) : Read(*clip.read) {
    const int length = clip.readEnd - clip.readBeg;
    seqCache = const_cast<char*>(clip.read->sequence()) + clip.readBeg;
    quals = const_cast<uint8_t*>(clip.read->qualities()) + clip.readBeg;
    seqLen = length;
    ownedCigar = new uint32_t[newCigar.empty() ? 1 : newCigar.size()];
    int32_t n = 0;
    uint32_t start = position, stop = position;
    for (const CigarItem& e : newCigar) {
        const uint32_t len = uint32_t(e.length);
        const uint8_t code = e.op->code;
        if (code > 8) continue;
        // Code 2 is a deletion. For 5D10M at position 100 both ends move to 105, only 10M is
        // stored, and the read spans 105 to 115.
        if (code == 2 && n == 0) {
            start += len;
            stop += len;
            continue;
        }
        ownedCigar[n++] = (len << 4) | code;
        // M, D, N, = and X are the operators that consume reference bases, so end stays exclusive.
        if (code == 0 || code == 2 || code == 3 || code == 7 || code == 8) stop += len;
    }
    cigar = ownedCigar;
    nCigar = n;
    pos = int32_t(start);
    end = int32_t(stop);
}

RealignedRead::~RealignedRead() { delete[] ownedCigar; }

namespace {

// Where the read occurs in the haplotype, when it occurs exactly once: the
// aligner's own answer then, since no other alignment scores as high.
int uniqueExactOffset(const char* hap, int hapLength, const char* read, int length) {
    if (length <= 0 || length > hapLength) return -1;
    int found = -1;
    const char* from = hap;
    const char* stop = hap + hapLength - length;
    while (from <= stop) {
        const char* hit = static_cast<const char*>(memchr(from, read[0], size_t(stop - from + 1)));
        if (!hit) break;
        if (memcmp(hit, read, size_t(length)) == 0) {
            if (found >= 0) return -1;
            found = int(hit - hap);
        }
        // Moving on by a single base lets overlapping occurrences count: AA in AAA is found at 0
        // and at 1, so the answer is -1.
        from = hit + 1;
    }
    return found;
}

void checkLength(const Cigar& cigar, int length, const char* what) {
    if (cigar.getReadLength() != length) throw std::runtime_error(what);
}

}  // namespace

void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<Allele>& haplotypeAlleles,
                      const std::vector<double>& readHapLikelihoods, const Haplotype* ref,
                      std::vector<ReadClip>& clips, unsigned int begin, unsigned int end, int debug,
                      double tieMargin) {
    PHASE_TIMER_SCOPE(realignTimer, "realign");
    const size_t H = haplotypeAlleles.size();
    if (H == 0 || haplotypes.empty()) return;
    // The thread's kept aligner (its block grows in place), not one per chunk.
    SMITHWATERMAN::SWPairwiseAlignment& aligner = SMITHWATERMAN::SWPairwiseAlignment::ofThread();
    Cigar swCigar, combined, final;
    for (unsigned a = begin; a < end; ++a) {
        const double* row = readHapLikelihoods.data() + size_t(a) * H;
        if (std::isnan(row[0])) continue;
        int best = -1;
        double top = -std::numeric_limits<double>::infinity();
        // With a margin of 0.5, the row -10, -9.8, -9.4 skips the second value, which is not above
        // -9.5, and takes the third. A row of nothing but -infinity leaves best at -1, and the
        // clip is skipped.
        for (size_t h = 0; h < H; ++h)
            if (row[h] > top + tieMargin) {
                top = row[h];
                best = int(h);
            }
        if (best < 0) continue;
        ReadClip& clip = clips[a];
        const Haplotype* hap = haplotypes[size_t(best)];
        const int length = clip.readEnd - clip.readBeg;
        const char* bases = clip.read->sequence() + clip.readBeg;
        swCigar.clear();
        int offset = uniqueExactOffset(hap->bases, int(hap->length), bases, length);
        if (offset >= 0) {
            swCigar.add(length, CigarOperator::M);
        } else {
            SMITHWATERMAN::SWResult result(&swCigar);
            aligner.overhand_strategy = SMITHWATERMAN::SOFTCLIP;
            aligner.align(result, hap->bases, int(hap->length), bases, length, &CigarUtils::swParameters);
            offset = result.alignmentOffset;
            if (offset < 0) continue;
        }
        combined.clear();
        // The value combine returns counts from the haplotype's first base, so adding
        // location.begin gives a reference position. Left alignment indexes ref->bases and needs
        // the same start counted from the reference haplotype's begin.
        const int start = hap->location.begin + CigarUtils::combine(swCigar, hap->cigar, combined, offset);
        final.clear();
        leftAlignCigarSequentially(combined, ref->bases, int(ref->length), bases, length, start - ref->location.begin,
                                   0, final);
        if (debug & 16) {
            checkLength(swCigar, length, "swCigar.getReadLength() == len");
            checkLength(combined, length, "cigar1.getReadLength() == len");
            checkLength(final, length, "cigar2.getReadLength() == len");
        }
        RealignedRead* read = new RealignedRead(clip, uint32_t(start), final);
        // The constructor has already used the old readBeg, so these fields change only after it.
        // The new read begins at the clip's first base, and its bounds come from pos and end
        // because a leading deletion may have moved them past start.
        clip.read = read;
        clip.readBeg = 0;
        clip.readEnd = length;
        clip.refBeg = Locus(read->pos);
        clip.refEnd = Locus(read->end);
    }
}
