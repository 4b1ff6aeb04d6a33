// The allele statistics of TNhaplotyperNovo, the small-variant caller of
// TNscope: per read mask and locus the tumour and normal genotype
// likelihoods (with, in syn mode, the REF likelihood corrected for a
// non-reference normal genotype), high-confidence read counts per ALT with a
// threshold taken from the data, the one-sided Fisher test of a tumour ALT
// excess, QUAL, and the per-record values the region steps select and
// filter on. The functions see a locus through NovoLocus, so they run on the
// engine's matrices as well as on small tables.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

// The four settings a TNhaplotyperNovo engine copies from its algo.
struct NovoParams {
    double sigThresholdFactor = 0.5;
    double tumorAfFloor = 0;
    double normalAfFloor = 0.2;
    int32_t synLevel = 0;
};

// One locus's reads: likelihood rows (REF in column 0, ALT k in column
// k + 1; NaN for a read that takes no part) and per read its state word,
// its sample and its own mapping quality.
struct NovoLocus {
    size_t nReads = 0;
    int nAlleles = 0;
    double* lik = nullptr;  // nReads x nAlleles; calcTNInfo's REF correction writes column 0
    const int32_t* status = nullptr;
    const uint8_t* tumor = nullptr;  // 1 for a read of the tumour sample
    const int32_t* mapq = nullptr;
    bool hasNormal = false;
    // Traced locus: the lines go to trace, and printRead writes one read's
    // line (its label, name, start, length, CIGAR, sample, then its row).
    FILE* trace = nullptr;
    std::function<void(const char* label, size_t read)> printRead;

    double L(size_t read, int allele) const { return lik[read * size_t(nAlleles) + size_t(allele)]; }
    bool has(size_t read, int32_t mask) const { return (status[read] & mask) == mask; }
};

// The evidence of one read mask at one locus.
struct TNInfo {
    int32_t bestAllele1 = -1;  // best normal genotype
    int32_t bestAllele2 = -1;
    std::vector<double> af;  // per ALT
    std::vector<int32_t> ref, alt;
    std::vector<double> tumorGL, normalGL, normalGLF;  // per allele

    void reset(int nAlts);
};

// Fills info (sized by reset beforehand) from the reads that hold every
// bit of mask. At syn levels 1 to 4 a best normal genotype other than
// (0, 0) replaces the REF likelihood of those reads in the matrix.
void calcTNInfo(const NovoParams& params, const NovoLocus& locus, int32_t mask, TNInfo& info);

// High-confidence tumour ALT and REF, normal ALT and REF, high-confidence
// normal ALT and REF, for ALT k (0-based).
using AltRefCounts = std::array<int32_t, 6>;
// The tumour counts take every tumour read; the normal ones the reads with mask.
void calcAltRefCnt(const NovoParams& params, const NovoLocus& locus, int32_t mask, int altIndex, AltRefCounts& out);
// The threshold of the high-confidence counts: the mean of the tumour ALT
// margins of at least 0.1 times the factor, at least 0.1.
double novoSigThreshold(const NovoParams& params, const NovoLocus& locus, int altIndex);

// One-sided Fisher exact test of the table [[x, a], [c, b]]: the
// probability of a top-left count of x or more with the margins fixed.
double fisherExactPValue(unsigned a, unsigned b, unsigned x, unsigned c);

// QUAL of a record from its TLOD and, with a normal, its NLOD against the
// normal-LOD threshold of the locus.
double novoQual(double tlod, double minTumorLod, bool hasNormal, double nlod, double normalLodThreshold);

struct NovoSiteInfo {
    int32_t normalAltCount = 0;
    double tlod = 0, tlodMargin = 0, tlodLowmq = 0;
    double tumorAf = 0, tumorAfLowmq = 0;
    double nlod = 0, nlodMargin = 0, nlodLowmq = 0, nlodf = 0, nlodfLowmq = 0;
    double normalAf = 0, normalAfLowmq = 0;
    int32_t tumorAfDepth = 0, tumorAfDepthLowmq = 0;
    int32_t normalAfDepth = 0, normalAfDepthLowmq = 0;
    int32_t tumorAltHc = 0, normalAltHc = 0;
    int32_t tumorAltHcLowmq = 0, normalAltHcLowmq = 0;
    int32_t normalAltQsum = 0;
    int32_t ecnt = 0, minEd = 0, maxEd = 0;
    double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
    bool germlineAtRisk = false;
    std::set<std::string> filters;
};

// PV and PV2 (and, with lowmq, PVLOWMQ and PVLOWMQ2) of a record: tumour
// against normal read depth, ALT reads taken as depth x AF (rounded) and as
// the high-confidence ALT counts.
void novoPValues(NovoSiteInfo& site, bool lowmq);

// Region step of syn levels 2 to 4: germline-like records go first, then
// weak ones; at levels 3 and 4 with a normal also those whose PV or PV2 is
// above 0.2 (the p-values are computed here).
bool synDropRecord(NovoSiteInfo& site, int synLevel, bool hasNormal);

// ECNT, MIN_ED and MAX_ED of a region's records (positions in order).
// MIN_ED and MAX_ED stay 0 for a lone record, which writes them as ".".
void novoEditDistances(const std::vector<int64_t>& positions, std::vector<NovoSiteInfo*>& sites);

// The level-4 FILTER of a record from its table T (the first rule that
// matches), or null.
const char* synLevel4Filter(const NovoSiteInfo& site, const double* T, bool hasNormal);
