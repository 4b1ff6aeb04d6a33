// The record slots of the TNhaplotyper engine: which reads keep their
// likelihoods, and the somatic records of a called region (genotyping per
// event start, FORMAT fields, filters, then the region's fields and the
// write in position order).
#include <cmath>
#include <limits>

#include "algo/assembler/haplotype.h"
#include "algo/onco/somatic.h"
#include "algo/onco/tnhaplotyper.h"
#include "readdata/read.h"

namespace {

// What annotateSite keeps from region to region on its worker (cleared,
// not freed).
struct SiteScratch : SomaticRegionScratch {
    SomaticLod lod;
    // Runs parallel to the inherited records: a called locus appends one entry to each, so index i
    // in both means the same call. finishRegionRecords is given the pair, so they must grow and be
    // cleared together.
    std::vector<SomaticSiteInfo> infos;
};

// One instance per thread, so no lock is needed. The reference is to shared state, so a nested use
// on the same thread would overwrite the region in progress.
SiteScratch& scratch() {
    static thread_local SiteScratch s;
    return s;
}

// Allele bases are printed by explicit length. The haplotype lines begin with the reference
// allele's, since alt k is entry k + 1 of alleleHaplotypes.
void printEvents(const SomaticLocus& locus) {
    fprintf(stderr, "Events at loc %d\n[%.*s*", int(locus.pos) + 1, locus.maxRefLen, locus.ref);
    for (const Allele& a : locus.alts) fprintf(stderr, ", %.*s", a.length, a.bases);
    fprintf(stderr, "]\n");
    for (const std::vector<int>& haps : locus.alleleHaplotypes) {
        // Haplotypes 0, 2 and 5 print as "0 2 5"; an allele without haplotypes leaves a blank
        // line.
        for (size_t h = 0; h < haps.size(); h++) fprintf(stderr, h ? " %d" : "%d", haps[h]);
        fputc('\n', stderr);
    }
}

}  // namespace

// The outcome goes back through clipstatus and the likelihoods, which are handed over as a flat
// array together with the haplotype count.
void TNhaplotyper::Engine::filterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                       std::vector<int>& clipstatus, std::vector<double>& likelihoods) {
    SomaticReads reads;
    reads.assign(&clips, tumorIndex, normalIndex);
    filterSomaticReads(reads, regionMinMapQual, clipstatus, likelihoods.data(), haplotypes.size());
}

// Works in two passes: the loop builds at most one record per candidate locus, then the records
// are finished as a group and written. Within the loop the order matters, because the steps share
// clipstatus and the locus, and later ones read what earlier ones left there.
void TNhaplotyper::Engine::annotateSite(const Interval& callable, const Haplotype& ref, const std::list<Read*>& reads,
                                        std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes, int level,
                                        const std::vector<int>& mates, const std::vector<double>& likelihoods,
                                        LocusEventMap& events, std::vector<int>& clipstatus) {
    SiteScratch& s = scratch();
    beginRegionRecords(s, clips, mates);
    // beginRegionRecords sees only the base scratch and clears the records, so their partner
    // vector is cleared here.
    s.infos.clear();
    const bool hasNormal = s.reads.hasNormal();
    const size_t H = haplotypes.size();
    const char* window = ref.bases;
    const uint32_t windowStart = uint32_t(ref.location.begin), windowLength = uint32_t(ref.length);

    // The germline caller's candidate sites, whose allele building this
    // shares.
    collectCandidates(callable, events, s.candidates, s.alleleBuffer);

    for (const auto& [pos, entries] : s.candidates) {
        // Bit 8 of level switches the trace on: 0x101 traces, 0xFF does not.
        const bool trace = level & 0x100;
        SomaticLocus& locus = s.locus;
        collectLocusAlleles(pos, entries, H, s.reads, likelihoods.data(), H, clipstatus, s.alleleBuffer, locus);
        if (trace) {
            printEvents(locus);
            printSomaticRows("org read likelihoods per allele\n", s.reads, locus, clipstatus,
                             CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL | CLIP_ALLELE);
        }
        // Contamination and mate overlap are dealt with before computeSomaticLod, which works from
        // the same clipstatus and locus.
        applyContamination(s.reads, clipstatus, tumorContaminationFrac, normalContaminationFrac,
                           contaminationDownsampleMode, trace, locus);
        removeOverlappingMates(pos, s.reads, s.mates, clipstatus, locus, trace);
        SomaticLod& lod = s.lod;
        computeSomaticLod(s.reads, clipstatus, s.mates, locus, double(minInitTumorLod), minInitNormalLod, lod, trace);
        // Worked out before the numPass test, so a traced locus shows its threshold even when it
        // yields no record.
        const double threshold = normalLodThreshold(hasNormal, dbsnp, cosmic, pos, s.lines, trace, minNormalLod,
                                                    double(minDbsnpNormalLod));
        if (trace) {
            fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
            fprintf(stderr, "numPass %d call_alt_idx %d\n", lod.numPass, lod.callAlt);
        }
        // Nothing has been appended yet, so leaving here keeps records and infos the same length.
        if (lod.numPass == 0) continue;

        // Index among the alts, without the reference. With callAlt 1 the call uses alts[1],
        // tlod[1] and nlod[1], but alleleHaplotypes[2], where entry 0 is the reference.
        const size_t k = size_t(lod.callAlt);
        s.records.emplace_back();
        s.infos.emplace_back();
        VariantContext& record = s.records.back();
        // Refers into a vector that the next locus may reallocate, so it must not be kept beyond
        // this iteration.
        SomaticSiteInfo& info = s.infos.back();
        record.chrom = callable.contig;
        record.pos = int32_t(pos);
        record.alts.resize(1);
        calledAlleles(locus, k, record.ref, record.alts[0]);
        // Needs record.ref, which calledAlleles has just set. The end is exclusive: position 100
        // with a reference of 3 bases gives 103.
        record.end = int32_t(pos) + record.ref.length;
        // The filter only labels the record, which is still written. A normal LOD equal to the
        // threshold passes.
        if (hasNormal && threshold > lod.nlod[k]) info.filters.insert("germline_risk");
        // Zero was ruled out above, so this means two or more alts passed; the record still
        // carries only the called one.
        if (lod.numPass != 1) info.filters.insert("triallelic_site");
        record.addInfo("HCNT", int(locus.alleleHaplotypes[k + 1].size()));
        record.addInfo("NLOD", lod.nlod[k]);
        record.addInfo("TLOD", lod.tlod[k]);
        // Takes the record's span, so pos and end must be set first. annotateCalledAlt later keeps
        // reads by CLIP_ALLELE_PASS_OVERLAP_CALL in this clipstatus.
        markRecordReads(s.reads, clipstatus, record.pos, record.end);
        if (trace)
            printSomaticRows("annotation read likelihoods per allele\n", s.reads, locus, clipstatus,
                             CLIP_ALLELE_PASS_OVERLAP_CALL);
        countNormalAlleles(s.reads, clipstatus, locus, lod, trace);
        const char* tumorName = s.reads.tumorName.c_str();
        record.addFormat(tumorName, "GT", "%s", "0/1");
        record.addFormat(tumorName, "AF", "%0.3f", lod.fraction[k]);
        info.tumorFraction = lod.fraction[k];
        if (hasNormal) {
            const char* normalName = s.reads.normalName.c_str();
            record.addFormat(normalName, "GT", "%s", "0/0");
            // A normal without counted reads keeps its GT but gets no AF, and info.normalFraction
            // stays as it was initialised.
            if (lod.normalRef + lod.normalAlt > 0) {
                record.addFormat(normalName, "AF", "%0.3f", lod.normalFraction);
                info.normalFraction = lod.normalFraction;
            }
        }
        SomaticRecordEvidence ev;
        ev.reads = &s.reads;
        ev.status = &clipstatus;
        ev.locus = &locus;
        ev.calledAlt = lod.callAlt;
        ev.perSampleRankSums = perSampleRankSums;
        // Covers the longest reference allele of the locus, whereas record.ref was set for the
        // called alt alone.
        const Allele locusRef{locus.ref, locus.maxRefLen, 0};
        // Must come before annotateCalledAlt, which overwrites likelihoods and empties the other
        // alts in the locus that ev points to.
        addSampleAnnotations(record, ev, locusRef, window, windowLength, windowStart, info);

        static thread_local AnnotationContext site;
        const Allele called = annotateCalledAlt(record, pos, locus, k, reads, clips, clipstatus, site);
        addSomaticFilters(info, lod.tlod[k], pos, s.lines);
        annotateDbsnpId(dbsnp, pos, record, locusRef, called, s.lines);
    }

    // Takes the whole region's calls at once, so it waits for the loop to end and precedes the
    // first write.
    finishRegionRecords(s.records, s.infos, detectPon);
    for (VariantContext& record : s.records) writeCalledRecord(record);
    s.records.clear();
    s.infos.clear();
}

void TNhaplotyper::Engine::beginRegionRecords(SomaticRegionScratch& s, const std::vector<ReadClip>& clips,
                                              const std::vector<int>& mates) const {
    s.reads.assign(&clips, tumorIndex, normalIndex);
    s.reads.tumorName = owner->tumorSample;
    s.reads.normalName = owner->normalSample;
    s.mates = mates;
    s.records.clear();
}

// Keeps events whose start lies in the half-open callable range: for 100 to 200, a start of 100
// stays and 200 is dropped. The entries point at the events' bases, so events must outlive them.
void TNhaplotyper::Engine::collectCandidates(const Interval& callable, const LocusEventMap& events,
                                             CandidateSite& sites, std::vector<char>& alleleBuffer) {
    sites.clear();
    for (const auto& [start, list] : events) {
        // The sign is tested before the cast, which would turn -1 into 4294967295.
        if (start < 0 || uint32_t(start) < callable.begin || uint32_t(start) >= callable.end) continue;
        std::vector<SiteAllele>& entries = sites[uint32_t(start)];
        for (const LocusEvent& e : list)
            entries.push_back(SiteAllele{e.haplotype, e.ref.bases, e.ref.length, e.alt.bases, e.alt.length,
                                         e.alt.trailingRef != 0 ? 1 : 0});
    }
    // Every rebuilt ALT of the region stays where it is until the records
    // are written.
    alleleBuffer.clear();
    // Reserved in one go because growth would move bytes that alleles already point to. A need of
    // 300 bytes reserves at least 1024, a need of 5000 at least 5000.
    alleleBuffer.reserve(std::max<size_t>(rebuiltAlleleBytes(sites, callable.begin, callable.end), 1024));
}

// Narrows the locus to the called alt and the marked reads, then runs the annotators on it. The
// locus is changed for good, so anything needing all its alleles or likelihoods must run earlier.
Allele TNhaplotyper::Engine::annotateCalledAlt(VariantContext& record, uint32_t pos, SomaticLocus& locus, size_t k,
                                               const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                                               const std::vector<int>& clipstatus, AnnotationContext& site) {
    // NaN in the first column marks a read as left out; the row itself stays, so row i still
    // belongs to clips[i].
    for (size_t i = 0; i < clips.size(); i++)
        if (!(clipstatus[i] & CLIP_ALLELE_PASS_OVERLAP_CALL))
            locus.row(i)[0] = std::numeric_limits<double>::quiet_NaN();
    const Allele called = locus.alts[k];
    // The other alts are emptied, not erased, so indices still match the likelihood columns. With
    // k = 1 of three alts, 0 and 2 get length 0 and alt 1 stays at index 1.
    for (size_t a = 0; a < locus.alts.size(); a++)
        if (a != k) locus.alts[a].length = 0;
    if (!activeAnnotators->empty()) {
        // The context outlives this call but is given pointers to the current record and locus, so
        // it has to be set up again for each call.
        site.init(int(pos), &record.ref, &locus.alts, nullptr, &reads, NAN, &clips, locus.likelihoods.data(),
                  nullptr, emitMode, header, context, enabledFields);
        for (const Annotator* a : *activeAnnotators) a->annotate(record, site);
    }
    return called;
}

// Expects info to hold the sample fractions and annotations already, so it is called after they
// are filled in.
void TNhaplotyper::Engine::addSomaticFilters(SomaticSiteInfo& info, double tlod, uint32_t pos,
                                             std::vector<const VcfLine*>& lines) const {
    SomaticFilterParam filters;
    filters.minTumorLod = double(minTumorLod);
    filters.maxNormalAltFrac = maxNormalAltFrac;
    filters.maxNormalAltCnt = maxNormalAltCnt;
    filters.maxNormalAltQsum = maxNormalAltQsum;
    filters.filterTAltFrac = filterTAltFrac;
    filters.detectPon = detectPon;
    filters.filterStrContraction = filterStrContraction();
    bool ponHit = false;
    // In detectPon mode the panels are not searched and ponHit stays false. Otherwise one hit is
    // enough, and the remaining panels are not queried.
    if (!detectPon)
        for (const VCFCache* c : pon) ponHit = ponHit || hasRecordOver(c, pos, lines);
    addRecordFilters(info, tlod, ponHit, filters);
}
