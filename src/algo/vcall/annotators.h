// The seven annotators of the callers' INFO fields.
#pragma once
#include "algo/vcall/annotator.h"

class AlleleCountAnnotator : public Annotator {
public:
    AlleleCountAnnotator();
    void annotate(VariantContext& record, const AnnotationContext& site) const override;
};

// annotate() reads the record's FORMAT AD, so AD has to be in place before it runs.
class CoverageAnnotator : public Annotator {
public:
    CoverageAnnotator();
    void annotate(VariantContext& record, const AnnotationContext& site) const override;
    void enable(const char* id, VcfHeader& header, AnnotationFields& enabled) const override;
};

class GQStatAnnotator : public Annotator {
public:
    GQStatAnnotator();
    void annotate(VariantContext& record, const AnnotationContext& site) const override;
};

// Only called diploid samples enter the statistics; a sample whose best genotype holds a dropped
// allele is left out.
class InbreedingAnnotator : public Annotator {
public:
    InbreedingAnnotator();
    void annotate(VariantContext& record, const AnnotationContext& site) const override;
};

class MQZeroAnnotator : public Annotator {
public:
    MQZeroAnnotator();
    void annotate(VariantContext& record, const AnnotationContext& site) const override;
};

// annotate() keeps its work lists per thread, so one shared const object can serve several
// threads, each with its own record.
class RankSumAnnotator : public Annotator {
public:
    RankSumAnnotator();
    void annotate(VariantContext& record, const AnnotationContext& site) const override;
};

// On merged records annotate() erases each sample's SB after summing it, so a second call finds
// none and writes nothing.
class StrandBiasAnnotator : public Annotator {
public:
    StrandBiasAnnotator();
    void annotate(VariantContext& record, const AnnotationContext& site) const override;
    void enable(const char* id, VcfHeader& header, AnnotationFields& enabled) const override;
};
