#include "algo/vcall/annotators.h"

#include <cstring>

#include "readdata/variant.h"
#include "readdata/vcfheader.h"

namespace {

const AnnotationDescriptor kAlleleCount[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDescriptor kCoverage[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDescriptor kGQStat[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDescriptor kInbreeding[] = {
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDescriptor kMQZero[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDescriptor kRankSum[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDescriptor kStrandBias[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

AlleleCountAnnotator::AlleleCountAnnotator() : Annotator(kAlleleCount, kRankAlleleCount) {}
CoverageAnnotator::CoverageAnnotator() : Annotator(kCoverage, kRankCoverage) {}
GQStatAnnotator::GQStatAnnotator() : Annotator(kGQStat, kRankGQStat) {}
InbreedingAnnotator::InbreedingAnnotator() : Annotator(kInbreeding, kRankInbreeding) {}
MQZeroAnnotator::MQZeroAnnotator() : Annotator(kMQZero, kRankMQZero) {}
RankSumAnnotator::RankSumAnnotator() : Annotator(kRankSum, kRankRankSum) {}
StrandBiasAnnotator::StrandBiasAnnotator() : Annotator(kStrandBias, kRankStrandBias) {}

void CoverageAnnotator::enable(const char* id, VcfHeader& header, AnnotationFields& enabled) const {
    if (strcmp(id, "MIN_DP") == 0) {
        header.removeFormat("MIN_DP");
        enableField("QD", header, enabled);
    } else if (strcmp(id, "RAW_MQ") == 0) {
        header.removeInfo("RAW_MQ");
        enableField("MQ", header, enabled);
    } else {
        Annotator::enable(id, header, enabled);
    }
}

void StrandBiasAnnotator::enable(const char* id, VcfHeader& header, AnnotationFields& enabled) const {
    if (strcmp(id, "SB") == 0) {
        header.removeFormat("SB");
        enableField("FS", header, enabled);
        enableField("SOR", header, enabled);
    } else {
        Annotator::enable(id, header, enabled);
    }
}

void AlleleCountAnnotator::annotate(VariantContext&, const AnnotationContext&) const {}
void CoverageAnnotator::annotate(VariantContext&, const AnnotationContext&) const {}
void GQStatAnnotator::annotate(VariantContext&, const AnnotationContext&) const {}
void InbreedingAnnotator::annotate(VariantContext&, const AnnotationContext&) const {}
void MQZeroAnnotator::annotate(VariantContext&, const AnnotationContext&) const {}
void RankSumAnnotator::annotate(VariantContext&, const AnnotationContext&) const {}
void StrandBiasAnnotator::annotate(VariantContext&, const AnnotationContext&) const {}

// Constructed in this order, each registering its IDs.
static const AlleleCountAnnotator alleleCountAnnotator;
static const CoverageAnnotator coverageAnnotator;
static const GQStatAnnotator gqStatAnnotator;
static const InbreedingAnnotator inbreedingAnnotator;
static const MQZeroAnnotator mqZeroAnnotator;
static const RankSumAnnotator rankSumAnnotator;
static const StrandBiasAnnotator strandBiasAnnotator;
