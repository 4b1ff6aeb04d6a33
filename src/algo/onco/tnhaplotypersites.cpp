// The record slots of the TNhaplotyper engine. Until somatic genotyping and
// the record writer are in place, every clip keeps its likelihoods and a
// region writes no record. The genotyping and record work replaces this
// file with its own definitions.
#include "algo/onco/tnhaplotyper.h"

void TNhaplotyper::Engine::filterReads(const std::vector<Allele>&, const std::vector<ReadClip>& clips,
                                       std::vector<int>& clipstatus, std::vector<double>&) {
    for (size_t i = 0; i < clips.size(); ++i) clipstatus[i] |= CLIP_PASS_BASE_FILTER;
}

void TNhaplotyper::Engine::annotateSite(const Interval&, const Haplotype&, const std::list<Read*>&,
                                        std::vector<ReadClip>&, const std::vector<Allele>&, int,
                                        const std::vector<int>&, const std::vector<double>&, LocusEventMap&,
                                        std::vector<int>&) {}
