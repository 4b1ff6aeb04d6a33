// Annotations: each annotator computes one family of INFO fields of a called
// site from the site's context and declares their header lines. Annotators
// are process-wide objects found by annotation ID in a registry; the IDs an
// algo enables are that algo's own, so two callers of one run never write
// each other's fields.
#pragma once
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "readdata/variant.h"

class Read;
class VcfHeader;
struct AlleleCountResult;
struct DriverContext;
struct GenotypeLikelihoods;
struct ReadClip;
struct VcfLine;

struct AnnotationDescriptor {
    int kind;  // 1 INFO, 2 FORMAT; a null id ends a table
    const char* id;
    const char* number;
    const char* type;
    const char* description;  // with its double quotes, as written
};

// The annotation IDs one algo writes, in byte order (looked up per field
// per site: IDs are a few bytes, compared inline).
typedef std::set<std::string, KeyLess> AnnotationFields;

// Everything an annotator may read of one site.
struct AnnotationContext {
    int pos = 0;
    const Allele* ref = nullptr;
    const std::vector<Allele>* alts = nullptr;  // length 0: a dropped ALT
    double qual = 0;
    std::vector<GenotypeLikelihoods>* genotypeLikelihoods = nullptr;
    const std::list<Read*>* pileup = nullptr;
    const std::vector<ReadClip>* reads = nullptr;
    // Per entry of reads, alts->size() + 1 log10 likelihoods (REF first).
    const double* readAlleleLikelihoods = nullptr;
    int emitMode = 0;
    int typeMask = 0;
    // Per sample, the allele counts of its best genotype (addFormatFields).
    std::vector<std::vector<int>> bestGenotypeCounts;
    double gqMean = 0;
    double gqStdDev = 0;
    const AlleleCountResult* acResult = nullptr;
    const VcfHeader* header = nullptr;
    const DriverContext* ctx = nullptr;
    const AnnotationFields* enabled = nullptr;

    void init(int pos, const Allele* ref, const std::vector<Allele>* alts,
              std::vector<GenotypeLikelihoods>* genotypeLikelihoods, const std::list<Read*>* pileup, double qual,
              const std::vector<ReadClip>* reads, const double* readAlleleLikelihoods,
              const AlleleCountResult* acResult, int emitMode, const VcfHeader* header, const DriverContext* ctx,
              const AnnotationFields* enabled);
    // CHROM, POS, end, REF, the kept ALTs and QUAL.
    void toVariantContext(VariantContext& record) const;
    // GT, PL, GQ, AD, DP (and SB in gVCF); fills bestGenotypeCounts, gqMean
    // and gqStdDev, and empties the likelihoods of uninformative samples.
    void addFormatFields(VariantContext& record);
    // Of header sample s, in their order: the pileup reads that cover pos,
    // and the indexes in reads of its reads. Gathered in one pass per site,
    // as a walk over every read for each sample grows with the square of
    // the sample count.
    const std::vector<const Read*>& pileupOf(size_t s) const;
    const std::vector<size_t>& readsOf(size_t s) const;

private:
    void gatherBySample() const;
    mutable bool gathered = false;
    mutable std::vector<std::vector<const Read*>> samplePileups;
    mutable std::vector<std::vector<size_t>> sampleReads;
};

// The order in which an algo's annotators annotate a record.
enum AnnotatorRank : int {
    kRankStrandBias,
    kRankRankSum,
    kRankMQZero,
    kRankInbreeding,
    kRankGQStat,
    kRankCoverage,
    kRankAlleleCount,
    kRankTandemRepeat,
    kRankDepthPerAllele,
    kRankBaseQualSumPerAllele,
    kRankRankSumPerSample,
    kRankOxoGReadCounts,
};

class Annotator {
public:
    // Registers every ID of the table (a later annotator takes an ID over).
    Annotator(const AnnotationDescriptor* table, AnnotatorRank rank);
    virtual ~Annotator() {}
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    // Adds the enabled fields of this annotator for one site; never fails.
    virtual void annotate(VariantContext& record, const AnnotationContext& site) const = 0;
    // An ID met in an input header: replaces its line by the fields this
    // annotator derives from it.
    virtual void enable(const char* id, VcfHeader& header, AnnotationFields& enabled) const;
    // Enables the ID and declares its line, for each descriptor with that ID.
    void enableField(const std::string& id, VcfHeader& header, AnnotationFields& enabled) const;

    static bool isEnabled(const AnnotationContext& site, const char* id);
    static void addInfoIfEnabled(VariantContext& record, const AnnotationContext& site, const char* id, int value);
    static void addInfoIfEnabled(VariantContext& record, const AnnotationContext& site, const char* id,
                                 double value);
    static void addInfoIfEnabled(VariantContext& record, const AnnotationContext& site, const char* id,
                                 const char* format, ...) __attribute__((format(printf, 4, 5)));

    const AnnotationDescriptor* descriptors;
    AnnotatorRank rank;
};

// The annotator that produces an ID, or null.
const Annotator* findAnnotator(const std::string& id);

struct AnnotatorRankLess {
    bool operator()(const Annotator* a, const Annotator* b) const { return a->rank < b->rank; }
};
typedef std::set<const Annotator*, AnnotatorRankLess> AnnotatorSet;

// An algo's position of an annotator in the annotation order.
inline int annotatorRank(const Annotator* annotator) { return annotator->rank; }

// Site helpers shared by the output step and the annotators.

// OR over the ALTs of non-zero length: 1 SNP, 2 indel, 4 MNP.
int variantTypeMask(const Allele& ref, const std::vector<Allele>& alts);
// An allele text of a VCF column as an Allele: "<...>" becomes its code.
Allele siteColumnAllele(const char* text, int length);
// Same non-empty bases.
bool sameBases(const Allele& a, const Allele& b);
// A VCF line with REF ref and one of the n alts among its ALTs.
bool lineHasAlleles(const VcfLine& line, const Allele& ref, const Allele* alts, size_t n);
// Index of the best allele among REF and the kept ALTs (all alleles with
// All) in one read's likelihood row, and its margin over the second; -1
// when the row begins with a NaN.
int bestAlleleIndex(const std::vector<Allele>& alts, const double* likelihoods, double& margin);
int bestAlleleIndexAll(const std::vector<Allele>& alts, const double* likelihoods, double& margin);
// Narrows [begin, end) to the read and, for a short fragment, to the part
// before the fragment's end.
void trimToFragmentEnd(const Read& read, uint32_t& begin, uint32_t& end);
// The read offset of the base at pos among the read's blocks of kindMask
// inside [begin, end); -1 when none covers it or the offset is past the
// read's stored bases. A deletion block gives its read start - 1.
int readOffsetAt(const Read& read, uint32_t begin, uint32_t end, uint32_t pos, int kindMask);
