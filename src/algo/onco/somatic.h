// The per-locus steps of the somatic haplotype caller, over plain inputs:
// the alleles of an event start and each read's likelihood per allele, the
// tumour allele fractions with the tumour and normal LODs, the choice of the
// reads that count (contamination downsampling, one read per overlapping
// pair), the per-sample FORMAT fields and tandem-repeat INFO of a record,
// and the record and region filters. The engine of the caller strings them
// together per region.
#pragma once
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/tnhaplotyper.h"
#include "algo/vcall/haplotyper.h"
#include "readdata/readclip.h"
#include "readdata/variant.h"

class VCFCache;
struct VcfLine;

// Indices of the largest and second-largest of count values (-1 when
// none); a value must beat the one it displaces by more than 1e-6, so ties
// keep the lower index.
void bestTwoAlleles(const double* row, int count, int& best, int& second);

// The reads of a region as the per-locus steps see them.
struct SomaticReads {
    const std::vector<ReadClip>* clips = nullptr;
    std::vector<int> samples;  // per clip, the read's sample (-1 without one)
    int tumor = -1;            // sample indices, -1 when absent
    int normal = -1;
    std::string tumorName;
    std::string normalName;

    size_t size() const { return clips ? clips->size() : 0; }
    const ReadClip& clip(size_t i) const { return (*clips)[i]; }
    bool isTumor(size_t i) const { return samples[i] == tumor; }
    bool hasNormal() const { return normal >= 0; }
    // Fills samples from the clips' reads.
    void assign(const std::vector<ReadClip>* regionClips, int tumorIndex, int normalIndex);
};

// "name\t1-based start\tclip length\tCIGAR\tN|T" of a trace line.
void printSomaticRead(FILE* out, const SomaticReads& reads, size_t i, bool withSample = true);

// One event start of a region: its alleles and the reads' likelihoods of
// them, kept by the engine from locus to locus (cleared, not freed).
struct SomaticLocus {
    uint32_t pos = 0;
    int maxRefLen = 0;
    const char* ref = nullptr;  // the representative (longest) REF
    std::vector<Allele> alts;
    std::vector<const SiteAllele*> events;  // per ALT, the first event behind it
    std::vector<std::vector<int>> alleleHaplotypes;  // REF first
    std::vector<std::pair<std::string, int>> sortedAlleles;  // REF, then ALTs by text
    std::vector<double> likelihoods;  // per clip, REF then each ALT (log10)

    size_t width() const { return alts.size() + 1; }
    const double* row(size_t i) const { return likelihoods.data() + i * width(); }
    double* row(size_t i) { return likelihoods.data() + i * width(); }
};

// What the record slots of a region keep from region to region (cleared,
// not freed): the reads, the locus, the candidate events by start with the
// buffer of their rebuilt ALTs, the mate links, the records and the lines
// of a VCF lookup.
struct SomaticRegionScratch {
    SomaticReads reads;
    SomaticLocus locus;
    CandidateSite candidates;
    std::vector<char> alleleBuffer;
    std::vector<int> mates;
    std::vector<VariantContext> records;
    std::vector<const VcfLine*> lines;
};

// Trace: one read's line after label, then its allele row.
void printSomaticRow(FILE* out, const char* label, const SomaticReads& reads, const SomaticLocus& locus, size_t i);
// Trace on stderr: title, then the reads with all of bits and none of
// without, tumour first, each by printSomaticRow.
void printSomaticRows(const char* title, const SomaticReads& reads, const SomaticLocus& locus,
                      const std::vector<int>& status, int bits, int without = 0);

// Alleles of one locus (ALTs rebuilt into buffer, sized beforehand) and the
// reads' allele likelihoods from their haplotype likelihoods (H per clip).
// Sets CLIP_ALLELE on the reads that overlap it, after clearing the
// per-locus bits. Returns the longest REF length.
int collectLocusAlleles(uint32_t pos, const std::vector<SiteAllele>& entries, size_t haplotypeCount,
                        const SomaticReads& reads, const double* readHapLikelihoods, size_t H,
                        std::vector<int>& status, std::vector<char>& buffer, SomaticLocus& locus);

// The record's REF and ALT of ALT k: its first event's own REF, and the
// ALT as rebuilt but without the REF bases appended to it.
void calledAlleles(const SomaticLocus& locus, size_t k, Allele& ref, Allele& alt);
// CLIP_ALLELE_PASS_OVERLAP_CALL on the reads over the locus whose
// alignment meets [pos, end) (reads filtered out before scoring included).
void markRecordReads(const SomaticReads& reads, std::vector<int>& status, int32_t pos, int32_t end);

// Contamination downsampling of one side: informative reads (with all of
// required) are removed so that what remains looks least like a mixture.
// mode 0 drops in clip order; any other mode by a fixed pseudo-random
// sequence. The kept reads get CLIP_ALLELE_PASS.
void contaminationDownsample(const SomaticReads& reads, std::vector<int>& status, int required, bool tumorSide,
                             double fraction, int mode, bool trace, const SomaticLocus& locus);
void applyContamination(const SomaticReads& reads, std::vector<int>& status, double tumorFraction,
                        double normalFraction, int mode, bool trace, const SomaticLocus& locus);
// One read per pair of overlapping mates counts at pos
// (CLIP_ALLELE_PASS_OVERLAP). mates: per clip the mate's clip or -1,
// rewritten meanwhile and linked both ways again at the end.
void removeOverlappingMates(uint32_t pos, const SomaticReads& reads, std::vector<int>& mates,
                            std::vector<int>& status, const SomaticLocus& locus, bool trace);

// The tumour and normal evidence of one locus.
struct SomaticLod {
    std::vector<double> fraction;  // tumour, per ALT
    std::vector<double> tumorGL;   // REF, then per ALT
    std::vector<double> normalGL;
    std::vector<double> tlod;  // per ALT
    std::vector<double> nlod;
    int numPass = 0;
    int callAlt = -1;  // the last passing ALT
    int normalRef = 0;
    int normalAlt = 0;
    double normalFraction = 0;
};
// Fractions, genotype likelihoods, LODs and the candidate test.
void computeSomaticLod(const SomaticReads& reads, const std::vector<int>& status, const std::vector<int>& mates,
                       const SomaticLocus& locus, double minInitTumorLod, double minInitNormalLod, SomaticLod& out,
                       bool trace);
// The normal's REF reads and reads of the called ALT, and its fraction.
void countNormalAlleles(const SomaticReads& reads, const std::vector<int>& status, const SomaticLocus& locus,
                        SomaticLod& out, bool trace);

// findRepeatUnit of bases: the shortest period dividing the length.
int findRepeatUnit(const char* bases, int length);

struct TandemRepeat {
    int unitLength = 0;
    std::string unit;
    int refCount = 0;
    int altCount = 0;
};
// The repeat unit of an indel and the repeat counts of REF and ALT, with
// the reference window from windowStart; the unit length stays 0 when
// either count is 0 (and for a SNV).
TandemRepeat tandemRepeat(uint32_t pos, const Allele& ref, const Allele& alt, const char* window,
                          uint32_t windowLength, uint32_t windowStart);

// Per record: what the per-sample annotations tell the filters.
struct SomaticSiteInfo {
    double tumorFraction = 0;
    int normalAltCount = 0;
    double normalFraction = 0;
    int normalAltQualSum = 0;
    TandemRepeat repeat;
    std::set<std::string> filters;  // byte order, each once
};

// What the per-sample annotations read of one record.
struct SomaticRecordEvidence {
    const SomaticReads* reads = nullptr;
    const std::vector<int>* status = nullptr;
    const SomaticLocus* locus = nullptr;
    int calledAlt = 0;
    bool perSampleRankSums = false;
};

// ALT_F1R2, ALT_F2R1, REF_F1R2, REF_F2R1 and FOXOG of one sample column.
void addStrandOrientationCounts(VariantContext& record, const SomaticRecordEvidence& ev, int sample,
                                const char* name, bool normal);
// The per-sample rank sums of one sample column.
void addSampleRankSums(VariantContext& record, const SomaticRecordEvidence& ev, int sample, const char* name,
                       bool normal);
// QSS ("REF,ALT") of one column; returns the ALT sum.
int addQualitySums(VariantContext& record, const SomaticRecordEvidence& ev, int sample, const char* name,
                   bool normal);
// AD ("REF,ALT") of one column; returns the ALT count.
int addAlleleDepths(VariantContext& record, const SomaticRecordEvidence& ev, int sample, const char* name);
// Every per-sample field of the tumour (and normal) column and the
// tandem-repeat INFO; fills the repeat and the normal ALT sums of info.
void addSampleAnnotations(VariantContext& record, const SomaticRecordEvidence& ev, const Allele& locusRef,
                          const char* window, uint32_t windowLength, uint32_t windowStart, SomaticSiteInfo& info);

// Filter thresholds of the records.
struct SomaticFilterParam {
    double minTumorLod = 6.3;
    double maxNormalAltFrac = 0.03;
    int maxNormalAltCnt = 2;
    int maxNormalAltQsum = 20;
    double filterTAltFrac = 0;
    bool detectPon = false;
    bool filterStrContraction = true;
};
// The filters of one record after its annotations (ponHit: a panel-of-
// normals record overlaps the position).
void addRecordFilters(SomaticSiteInfo& info, double tlod, bool ponHit, const SomaticFilterParam& param);
// ECNT, MIN_ED and MAX_ED of a region's records, the region-level filters
// and the FILTER column.
void finishRegionRecords(std::vector<VariantContext>& records, std::vector<SomaticSiteInfo>& infos,
                         bool detectPon);

// Reads that keep their likelihoods get CLIP_PASS_BASE_FILTER; the others
// NaN against the first haplotype (rows of H).
void filterSomaticReads(const SomaticReads& reads, int minMapq, std::vector<int>& status, double* readHapLikelihoods,
                        size_t H);

// Whether a loaded cache holds a record starting at pos.
bool hasRecordAt(const VCFCache* cache, uint32_t pos, std::vector<const VcfLine*>& lines);
// Whether a loaded cache holds a record overlapping pos.
bool hasRecordOver(const VCFCache* cache, uint32_t pos, std::vector<const VcfLine*>& lines);
// The normal LOD a site must reach: the lowest double without a normal,
// the dbSNP threshold at a dbSNP site that COSMIC does not hold, else the
// plain one.
double normalLodThreshold(bool hasNormal, const VCFCache* dbsnp, const std::vector<VCFCache*>& cosmic, uint32_t pos,
                          std::vector<const VcfLine*>& lines, bool trace, double minNormalLod,
                          double minDbsnpNormalLod);
// In dbSNP and not in COSMIC at pos.
bool isGermlineAtRisk(const VCFCache* dbsnp, const std::vector<VCFCache*>& cosmic, uint32_t pos,
                      std::vector<const VcfLine*>& lines, bool trace);
// ID and DB from the first dbSNP record at pos with ref and alt among its
// alleles.
void annotateDbsnpId(const VCFCache* dbsnp, uint32_t pos, VariantContext& record, const Allele& ref,
                     const Allele& alt, std::vector<const VcfLine*>& lines);
