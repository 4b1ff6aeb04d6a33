// Genotype likelihoods as every caller hands them to the calling core, the
// enumeration of genotypes in VCF order for any ploidy, and the allele-count
// result that QUAL and the annotators read.
#pragma once
#include <cstdint>
#include <vector>

// One sample's log10 likelihoods at a site, in VCF genotype order. An empty
// list means the sample has no data there.
struct GenotypeLikelihoods {
    int tag = 0;  // the caller's own use; the core never reads it
    int ploidy = 2;
    std::vector<double> log10Likelihoods;
};

// The genotypes of `ploidy` copies over counts.size() alleles in VCF order:
// a1 <= ... <= aP sits at sum over m of C(a_m + m - 1, m).
class GenotypeIndex {
public:
    // Index -1, ploidy 0, no allele (a scratch to reset before use).
    GenotypeIndex() = default;
    GenotypeIndex(int alts, int ploidy);
    // Keeps the allele count; all copies on allele 0.
    void reset(int ploidy);
    void set(int allele, int copies);
    // ploidy and index from counts.
    void recalc();
    // The next genotype in VCF order; index -1 after the last.
    void next();

    // C(ploidy + alleles - 1, ploidy), the number of genotypes.
    static int64_t genotypeCount(int alleles, int ploidy);

    int index = -1;
    int ploidy = 0;
    std::vector<int> counts;
};

struct AlleleCountResult {
    double log10LikelihoodAC0 = 0;
    double log10LikelihoodACPositive = 0;
    double log10PriorAC0 = 0;
    double log10PriorACPositive = 0;
    double log10PosteriorAC0 = 0;
    double log10PosteriorACPositive = 0;
    std::vector<int> mleAC;                          // per ALT
    std::vector<double> log10PosteriorAlleleAbsent;  // per ALT
};
