// A read realigned to its most likely haplotype and, through that
// haplotype's own alignment, to the reference: the per-site filters and the
// annotations of the haplotype callers see each read where its best
// haplotype places it. It shares the source read's name, bases and
// qualities (from the clip's first base) and owns its new CIGAR.
#pragma once
#include <cstdint>
#include <vector>

#include "algo/assembler/cigar.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/variant.h"

class Haplotype;

class RealignedRead : public Read {
public:
    // The clip's read with the given CIGAR placed at position; a leading
    // deletion is not written and moves the start forward.
    RealignedRead(const ReadClip& clip, uint32_t position, const Cigar& cigar);
    ~RealignedRead() override;
    RealignedRead(const RealignedRead&) = delete;
    RealignedRead& operator=(const RealignedRead&) = delete;

private:
    uint32_t* ownedCigar = nullptr;
};

// Realigns the clips [begin, end) to their best haplotypes (the first of
// the highest likelihoods; a later haplotype must beat the best so far by
// more than tieMargin), replacing each clip by one over a
// RealignedRead. Clips whose row starts with a NaN, or that find no
// haplotype or no alignment, stay as they are. Bit 16 of debug checks that
// every CIGAR keeps the clip's length.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<Allele>& haplotypeAlleles,
                      const std::vector<double>& readHapLikelihoods, const Haplotype* ref,
                      std::vector<ReadClip>& clips, unsigned int begin, unsigned int end, int debug,
                      double tieMargin = 0);
