// Allele-count models: the likelihoods and posteriors of a site's total ALT
// count from all samples' genotype likelihoods, exact sums over counts with
// an early stop; the multi-allelic forms treat each ALT as a bi-allelic
// problem and weigh it by a prior that falls with its rank.
#pragma once
#include <vector>

#include "algo/vcall/genotypelikelihoods.h"

// Any ploidy; alts must be 1.
struct BiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// Every informative sample diploid (hom-REF, het, hom-ALT); alts must be 1.
struct BiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

struct MultiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

struct MultiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// log10 priors of 0..N ALT copies into priors (its size, N + 1, set by the
// caller): h / i for i >= 1, or the N given input priors when input is not
// empty; priors[0] = log10(1 - their sum), also returned. Throws (after a
// line on standard error) on an input of the wrong length or a sum above 1.
double computeAlleleCountPriors(std::vector<double>& priors, const std::vector<double>& input,
                                double heterozygosity);

// Whether a sample's likelihoods carry information (their sum below -0.1).
bool isInformative(const GenotypeLikelihoods& gl);
// Whole phred units against the best value: round(-10 (v - max)) x -0.1.
void quantizeToPL(std::vector<double>& values);
