// Trimming a region's assembled haplotypes to the stretch the caller will
// genotype: the span of the variation inside the active region, padded,
// and the haplotypes cut to that span extended by the caller's padding.
#pragma once
#include <cstdio>
#include <vector>

#include "algo/assembler/haplotype.h"

class Trimmer {
public:
    // How far the largest span reaches beyond the active region.
    static constexpr int kSpanMargin = 25;
    // Padding of the callable span: without indels the caller's SNP
    // padding (Haplotyper 20, the somatic callers 50), with one 150.
    static constexpr int kHaplotyperSnpPadding = 20;
    static constexpr int kSomaticSnpPadding = 50;
    static constexpr int kIndelPadding = 150;
    // The SNP padding of calls that name none: 20 until a somatic caller is
    // built, which makes it 50 for the rest of the process (before any
    // worker starts).
    static int snpPadding;

    // Appends to out the haplotypes (new, owned by the caller) trimmed to
    // the extended active region, without duplicates, shorter first then by
    // bases, and sets the trimmed and extended active regions. Nothing
    // happens when no haplotype has an event. A haplotype that cannot be
    // trimmed is logged and left out.
    static void trimToActiveRegion(const GenomeLoc& region, int padding, const Haplotype* refHaplotype,
                                   const std::vector<Haplotype*>& haplotypes, GenomeLoc& trimmedRegion,
                                   GenomeLoc& extendedRegion, std::vector<Haplotype*>& out, bool useCallableSpan,
                                   FILE* debug, int snpPad = snpPadding);
};
