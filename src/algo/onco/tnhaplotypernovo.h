// TNhaplotyperNovo: the small-variant caller TNscope runs. Region detection
// and region calling are TNhaplotyper's; it differs in its defaults, in its
// own read filter, and in its records: one per ALT that passes at a locus,
// with tumour and normal likelihoods per read mask, high-confidence counts,
// Fisher p-values and a QUAL. Its "syn" levels 1 to 4 count low-MAPQ reads
// as a second body of evidence, correct the REF likelihood for a
// non-reference normal, and from level 2 on drop records (level 4 filters
// the rest by its threshold tables).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "algo/TNsv/optionmap.h"
#include "algo/onco/novostats.h"
#include "algo/onco/somatic.h"
#include "algo/onco/synthresholds.h"
#include "algo/onco/tnhaplotyper.h"

class TNhaplotyperNovo : public TNhaplotyper {
public:
    class Engine : public TNhaplotyper::Engine {
    public:
        Engine(DriverContext* threadContext, TNhaplotyperNovo* owner);

        void filterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                         std::vector<int>& clipstatus, std::vector<double>& likelihoods) override;
        void annotateSite(const Interval& callable, const Haplotype& ref, const std::list<Read*>& reads,
                          std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes, int level,
                          const std::vector<int>& mates, const std::vector<double>& likelihoods,
                          LocusEventMap& events, std::vector<int>& clipstatus) override;

        // The syn levels' selection, p-values, distances and level-4
        // filters of the region's records, then their write.
        void finishRegion();

        NovoParams novo;
        SynThresholds thresholds;

        // Region and locus working state, reused (cleared, not freed).
        SomaticRegionScratch s;
        std::vector<uint8_t> tumorOf;
        std::vector<int32_t> mapqOf;
        TNInfo infoH, infoL;
        std::vector<uint8_t> passing;
        std::vector<int32_t> altLengths;
        AnnotationContext annotationSite;
        std::vector<NovoSiteInfo> sites;
        std::vector<int64_t> positions;
        std::vector<NovoSiteInfo*> sitePointers;
    };

    // options: TNscope's option map (unknown names are ignored); outputs:
    // the one output path.
    TNhaplotyperNovo(DriverContext* ctx, const char* algoName, const OptionMap& options, int nOutputs,
                     const char* const* outputs);

    Algo::Engine* createEngine(DriverContext* threadContext) override;
    void headerLines() override;

    NovoParams novo;
    SynThresholds thresholds;
};
