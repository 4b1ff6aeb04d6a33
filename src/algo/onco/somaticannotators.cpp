// The INFO and FORMAT IDs of the somatic callers. The callers write their
// values themselves, per sample; these annotators only make the IDs known,
// so that a request for one is accepted and declares its header line.
#include "algo/vcall/annotator.h"

namespace {

// A leading 1 marks an ID written through addInfo or setInfoFlag, a 2 one written through
// addFormat; the row of 0 and null pointers closes a table. RPA, RU and STR are written together
// or not at all.
const AnnotationDescriptor kTandemRepeat[] = {
    {1, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Holds the closing row alone, so no header line comes from here; TNhaplotyper::headerLines adds
// AD itself with addStandardFormat.
const AnnotationDescriptor kDepthPerAllele[] = {
    {0, nullptr, nullptr, nullptr, nullptr},
};

// addQualitySums writes two numbers whatever the count of alternates: the reference sum, then the
// called alternate's.
const AnnotationDescriptor kBaseQualSumPerAllele[] = {
    {2, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// addSampleRankSums leaves a field out when its statistic cannot be had, so a reader of these IDs
// must expect gaps.
const AnnotationDescriptor kRankSumPerSample[] = {
    {2, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {2, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {2, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {2, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {2, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {2, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The four counts are written even when zero, while FOXOG becomes a dot for anything but a
// single-base substitution with ALT reads.
const AnnotationDescriptor kOxoGReadCounts[] = {
    {2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Declares its IDs; the values come from the caller.
class DeclaringAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // Leaves the record as it is: addSampleAnnotations fills these fields while the reads and
    // likelihoods are at hand.
    void annotate(VariantContext&, const AnnotationContext&) const override {}
};

// Constructed in this order, each registering its IDs.
const DeclaringAnnotator oxoGReadCountsAnnotator(kOxoGReadCounts, kRankOxoGReadCounts);
const DeclaringAnnotator rankSumPerSampleAnnotator(kRankSumPerSample, kRankRankSumPerSample);
const DeclaringAnnotator baseQualSumPerAlleleAnnotator(kBaseQualSumPerAllele, kRankBaseQualSumPerAllele);
const DeclaringAnnotator depthPerAlleleAnnotator(kDepthPerAllele, kRankDepthPerAllele);
const DeclaringAnnotator tandemRepeatAnnotator(kTandemRepeat, kRankTandemRepeat);

}  // namespace
