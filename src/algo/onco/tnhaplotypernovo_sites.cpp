// The records of TNhaplotyperNovo: per event start, the tumour and normal
// evidence of every ALT under two read masks (reads that count, and at the
// syn levels also those of low mapping quality), one record per passing
// ALT with its counts, annotations, filters and QUAL; then per region the
// syn levels' selection, the p-values, the event distances and the level-4
// filters, and the write in position order.
#include <cfloat>
#include <cmath>

#include "algo/assembler/haplotype.h"
#include "algo/onco/somatic.h"
#include "algo/onco/tnhaplotypernovo.h"
#include "readdata/read.h"

namespace {

// The locus's alleles and the haplotypes behind each.
void printLocusAlleles(const SomaticLocus& locus) {
    // Positions are held 0-based and printed 1-based, so 99 shows as 100. Allele text is printed
    // by length because the allele carries its length beside the pointer.
    fprintf(stderr, "Events at loc %d\n[%.*s*", int(locus.pos) + 1, locus.maxRefLen, locus.ref);
    for (const Allele& a : locus.alts) fprintf(stderr, ", %.*s", a.length, a.bases);
    fputs("]\n", stderr);
    // The line break is printed with the last haplotype of a list, so an allele with no haplotypes
    // leaves no line at all.
    for (const std::vector<int>& haplotypes : locus.alleleHaplotypes)
        for (size_t h = 0; h < haplotypes.size(); h++)
            fprintf(stderr, h + 1 < haplotypes.size() ? "%d " : "%d\n", haplotypes[h]);
}

}  // namespace

// Works through the region one event start at a time: it collects the alleles, marks which reads
// count under each mask, turns the likelihoods into LODs, and adds one record for each ALT that
// clears the initial LODs. What the region-wide steps need later is kept in a NovoSiteInfo at the
// same index as the record, and finishRegion consumes both lists.
void TNhaplotyperNovo::Engine::annotateSite(const Interval& callable, const Haplotype& ref,
                                            const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                                            const std::vector<Allele>& haplotypes, int level,
                                            const std::vector<int>& mates, const std::vector<double>& likelihoods,
                                            LocusEventMap& events, std::vector<int>& clipstatus) {
    const int synLevel = novo.synLevel;
    beginRegionRecords(s, clips, mates);
    sites.clear();
    const bool hasNormal = s.reads.hasNormal();
    const size_t H = haplotypes.size();
    const char* window = ref.bases;
    const uint32_t windowStart = uint32_t(ref.location.begin), windowLength = uint32_t(ref.length);
    // Both arrays run parallel to clips and are filled once for the region. Each locus's NovoLocus
    // points into them, so they must not be resized inside the loop below.
    tumorOf.resize(clips.size());
    mapqOf.resize(clips.size());
    for (size_t i = 0; i < clips.size(); i++) {
        tumorOf[i] = s.reads.isTumor(i) ? 1 : 0;
        mapqOf[i] = clips[i].read->mapq;
    }

    collectCandidates(callable, events, s.candidates, s.alleleBuffer);

    for (const auto& [pos, entries] : s.candidates) {
        // Bit 0x100 of level switches on the stderr trace; it does not change which records are
        // made.
        const bool trace = level & 0x100;
        SomaticLocus& locus = s.locus;
        collectLocusAlleles(pos, entries, H, s.reads, likelihoods.data(), H, clipstatus, s.alleleBuffer, locus);
        if (trace) printLocusAlleles(locus);
        if (trace)
            printSomaticRows("org read likelihoods per allele\n", s.reads, locus, clipstatus,
                      CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL | CLIP_ALLELE);
        applyContamination(s.reads, clipstatus, tumorContaminationFrac, normalContaminationFrac,
                           contaminationDownsampleMode, trace, locus);
        if (synLevel == 0) {
            removeOverlappingMates(pos, s.reads, s.mates, clipstatus, locus, trace);
        } else {
            // Both mates of an overlapping pair count; low mapping quality
            // only under the second mask.
            for (size_t i = 0; i < clips.size(); i++) {
                // The second mask is a superset of the first. With regionMinMapQual at 6, a read
                // of mapping quality 3 gets only the LOWMQ bit, while one of quality 20 gets both.
                // A read without CLIP_ALLELE_PASS gets neither.
                if (!(clipstatus[i] & CLIP_ALLELE_PASS)) continue;
                clipstatus[i] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
                if (mapqOf[i] >= regionMinMapQual) clipstatus[i] |= CLIP_ALLELE_PASS_OVERLAP;
            }
        }

        const int nAlts = int(locus.alts.size());
        // NovoLocus holds pointers into the locus, clipstatus and the per-read arrays, not copies,
        // so it is rebuilt for each start once the alleles are collected. Allele 0 is REF and ALT
        // k is allele k + 1, hence nAlts + 1 alleles.
        NovoLocus nl;
        nl.nReads = clips.size();
        nl.nAlleles = nAlts + 1;
        nl.lik = locus.likelihoods.data();
        nl.status = clipstatus.data();
        nl.tumor = tumorOf.data();
        nl.mapq = mapqOf.data();
        nl.hasNormal = hasNormal;
        if (trace) {
            nl.trace = stderr;
            // The lambda captures the current locus by reference, so it is good only within this
            // pass of the loop.
            nl.printRead = [&](const char* label, size_t i) {
                printSomaticRow(stderr, label, s.reads, locus, i);
            };
        }
        infoH.reset(nAlts);
        infoL.reset(nAlts);
        if (trace) fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
        calcTNInfo(novo, nl, CLIP_ALLELE_PASS_OVERLAP, infoH);
        if (trace) fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
        // The second mask is evaluated at level 0 too, but its results go into the record only
        // from level 1 on.
        calcTNInfo(novo, nl, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, infoL);
        if (trace)
            printSomaticRows("recover filtered reads\n", s.reads, locus, clipstatus, CLIP_ALLELE, CLIP_PASS_BASE_FILTER);

        // Without a normal the threshold stays at -DBL_MAX, so the normal sets no bar. With one, a
        // position judged at germline risk is measured against minDbsnpNormalLod and the others
        // against minNormalLod.
        double threshold = -DBL_MAX;
        bool atRisk = false;
        if (hasNormal) {
            atRisk = isGermlineAtRisk(dbsnp, cosmic, pos, s.lines, trace);
            threshold = atRisk ? double(minDbsnpNormalLod) : minNormalLod;
        }
        int numPass = 0, lastPass = -1;
        passing.assign(size_t(nAlts), 0);
        for (int k = 0; k < nAlts; k++) {
            // The two differences run in opposite directions: a high tlod means the tumour favours
            // ALT, a high nlod that the normal favours REF. With tumour values of -50 for REF and
            // -40 for ALT, tlod is 10; with normal values of -5 and -12, nlod is 7.
            const double tlod = infoH.tumorGL[size_t(k) + 1] - infoH.tumorGL[0];
            const double nlod = infoH.normalGL[0] - infoH.normalGL[size_t(k) + 1];
            // These initial limits decide whether a record exists at all. The stricter-sounding
            // minTumorLod and threshold do not remove an ALT here; they feed the margins, the
            // filters and QUAL. A value equal to the limit passes, and a NaN does not.
            if (tlod >= double(minInitTumorLod) && (!hasNormal || nlod >= minInitNormalLod)) {
                passing[size_t(k)] = 1;
                numPass++;
                lastPass = k;
            }
        }
        if (trace) {
            fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
            fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, lastPass);
        }
        if (numPass == 0) continue;

        altLengths.clear();
        for (const Allele& a : locus.alts) altLengths.push_back(a.length);
        // This REF spans the longest event at the start. The annotators get it, while the record
        // itself carries the REF of its own event.
        const Allele locusRef{locus.ref, locus.maxRefLen, 0};
        for (int j = 0; j < nAlts; j++) {
            if (!passing[size_t(j)]) continue;
            const size_t k = size_t(j);
            // Each record sees its own ALT as collected, whatever the
            // records before it at this start zeroed for their annotators.
            for (size_t a = 0; a < locus.alts.size(); a++) locus.alts[a].length = altLengths[a];
            // CL is zeroed because calcAltRefCnt fills it only at the syn levels, yet the site
            // fields below copy from it at every level. As used below, slots 0 and 1 are the
            // tumour's high-confidence ALT and REF, 2 and 3 the normal's ALT and REF, and 4 and 5
            // the normal's high-confidence ALT and REF.
            AltRefCounts C, CL{};
            if (trace) fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
            calcAltRefCnt(novo, nl, CLIP_ALLELE_PASS_OVERLAP, j, C);
            if (synLevel >= 1) {
                if (trace) fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
                calcAltRefCnt(novo, nl, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, j, CL);
            }

            const SiteAllele& event = *locus.events[k];
            // Records and sites must grow together, because finishRegion pairs them by index. The
            // references taken here serve this ALT only, since the next emplace_back may move the
            // elements.
            s.records.emplace_back();
            sites.emplace_back();
            VariantContext& record = s.records.back();
            NovoSiteInfo& site = sites.back();
            record.chrom = callable.contig;
            record.pos = int32_t(pos);
            // The end is exclusive: a 3-base REF at position 100 ends at 103. The read overlap
            // test further down relies on this.
            record.end = int32_t(pos) + event.refLength;
            record.ref = Allele{event.ref, event.refLength, 0};
            // The bases come from the locus's ALT but the length from the event, so the record
            // takes only as many bases as its own event has.
            record.alts.assign(1, Allele{locus.alts[k].bases, event.altLength, 0});

            site.tlod = infoH.tumorGL[k + 1] - infoH.tumorGL[0];
            site.nlod = infoH.normalGL[0] - infoH.normalGL[k + 1];
            site.nlodf = infoH.normalGLF[0] - infoH.normalGLF[k + 1];
            site.tlodLowmq = infoL.tumorGL[k + 1] - infoL.tumorGL[0];
            site.nlodLowmq = infoL.normalGL[0] - infoL.normalGL[k + 1];
            site.nlodfLowmq = infoL.normalGLF[0] - infoL.normalGLF[k + 1];
            // Margins are signed distances from the thresholds, negative when the LOD falls short.
            // The germline_risk test below is strict, so an nlod exactly at the threshold is not
            // filtered.
            site.tlodMargin = site.tlod - double(minTumorLod);
            site.nlodMargin = site.nlod - threshold;
            if (hasNormal && threshold > site.nlod) site.filters.insert("germline_risk");
            // numPass is at least 1 here, so this marks each record of a start where two or more
            // ALTs passed. From level 2 on finishRegion discards this filter along with the others
            // set in this method.
            if (numPass != 1) site.filters.insert("triallelic_site");
            record.addInfo("HCNT", int(locus.alleleHaplotypes[k + 1].size()));
            record.addInfo("NLOD", site.nlod);
            record.addInfo("NLODF", site.nlodf);
            record.addInfo("TLOD", site.tlod);
            if (synLevel >= 1) {
                record.addInfo("TLODLOWMQ", site.tlodLowmq);
                record.addInfo("NLODLOWMQ", site.nlodLowmq);
                record.addInfo("NLODFLOWMQ", site.nlodfLowmq);
            }

            const char* tumorName = s.reads.tumorName.c_str();
            // The fraction and its depth come from calcTNInfo, while the high-confidence counts
            // come from calcAltRefCnt, so ALTHC and AFDP are not parts of one tally.
            site.tumorAf = infoH.af[k];
            site.tumorAfDepth = infoH.ref[k] + infoH.alt[k];
            site.tumorAltHc = C[0];
            site.tumorAfLowmq = infoL.af[k];
            site.tumorAfDepthLowmq = infoL.ref[k] + infoL.alt[k];
            site.tumorAltHcLowmq = CL[0];
            record.addFormat(tumorName, "GT", "%s", "0/1");
            record.addFormat(tumorName, "AF", "%0.3f", site.tumorAf);
            record.addFormat(tumorName, "AFDP", site.tumorAfDepth);
            record.addFormat(tumorName, "ALTHC", C[0]);
            record.addFormat(tumorName, "DPHC", C[0] + C[1]);
            if (synLevel >= 1) {
                record.addFormat(tumorName, "AFLOWMQ", "%0.3f", site.tumorAfLowmq);
                record.addFormat(tumorName, "AFDPLOWMQ", site.tumorAfDepthLowmq);
                record.addFormat(tumorName, "ALTHCLOWMQ", CL[0]);
                record.addFormat(tumorName, "DPHCLOWMQ", CL[0] + CL[1]);
            }

            for (size_t i = 0; i < clips.size(); i++) {
                int& st = clipstatus[i];
                // The CALL bit is rebuilt for each ALT because events at one start can have
                // different ends; a bit left from the previous ALT would let in reads that miss
                // this one.
                st &= ~CLIP_ALLELE_PASS_OVERLAP_CALL;
                // A read that passed the base filter must also have passed the model. One without
                // the base filter bit is let through on CLIP_ALLELE and overlap alone.
                const bool scored = !(st & CLIP_PASS_BASE_FILTER) || (st & CLIP_PASS_MODEL);
                const Read& r = *clips[i].read;
                // Overlap with the half-open span: for a record from 100 to 103, a read whose end
                // is 100 is out and a read starting at 102 is in.
                if ((st & CLIP_ALLELE) && scored && r.pos < record.end && r.end > record.pos)
                    st |= CLIP_ALLELE_PASS_OVERLAP_CALL;
            }
            if (trace)
                printSomaticRows("annotation read likelihoods per allele\n", s.reads, locus, clipstatus,
                          CLIP_ALLELE_PASS_OVERLAP_CALL);

            if (hasNormal) {
                const char* normalName = s.reads.normalName.c_str();
                const int depth = C[2] + C[3], depthL = CL[2] + CL[3];
                site.normalAfDepth = depth;
                // A normal with no counted reads gets a fraction of 0 instead of a division by
                // zero. With 2 ALT and 38 REF reads the depth is 40 and the fraction 0.05. At
                // level 0 CL is all zero, so the low-MAPQ fraction is 0 as well.
                site.normalAf = depth >= 1 ? double(C[2]) / depth : 0.0;
                site.normalAltCount = C[2];
                site.normalAltHc = C[4];
                site.normalAfDepthLowmq = depthL;
                site.normalAfLowmq = depthL >= 1 ? double(CL[2]) / depthL : 0.0;
                site.normalAltHcLowmq = CL[4];
                site.germlineAtRisk = atRisk;
                record.addFormat(normalName, "GT", "%s", "0/0");
                record.addFormat(normalName, "AF", "%0.3f", site.normalAf);
                record.addFormat(normalName, "AFDP", depth);
                record.addFormat(normalName, "ALTHC", C[4]);
                record.addFormat(normalName, "DPHC", C[4] + C[5]);
                if (synLevel >= 1) {
                    record.addFormat(normalName, "AFLOWMQ", "%0.3f", site.normalAfLowmq);
                    record.addFormat(normalName, "AFDPLOWMQ", depthL);
                    record.addFormat(normalName, "ALTHCLOWMQ", CL[4]);
                    record.addFormat(normalName, "DPHCLOWMQ", CL[4] + CL[5]);
                }
            }

            SomaticSiteInfo somatic;
            somatic.tumorFraction = site.tumorAf;
            somatic.normalAltCount = site.normalAltCount;
            somatic.normalFraction = site.normalAf;
            SomaticRecordEvidence ev;
            ev.reads = &s.reads;
            ev.status = &clipstatus;
            ev.locus = &locus;
            ev.calledAlt = j;
            ev.perSampleRankSums = perSampleRankSums;
            addSampleAnnotations(record, ev, locusRef, window, windowLength, windowStart, somatic);
            // addSampleAnnotations counted the normal's AD ALT reads; the
            // filters take this caller's own count.
            somatic.normalAltCount = site.normalAltCount;
            // The quality sum is kept as addSampleAnnotations left it, unlike the count, so this
            // copy has to follow that call.
            site.normalAltQsum = somatic.normalAltQualSum;

            // The NaN marks stay for the ALTs that follow.
            const Allele called =
                annotateCalledAlt(record, pos, locus, k, reads, clips, clipstatus, annotationSite);
            // The filters read the somatic values, so they run after the count has been put back
            // and the annotators have finished. Their results join germline_risk and
            // triallelic_site in the site's own set.
            addSomaticFilters(somatic, site.tlod, pos, s.lines);
            site.filters.insert(somatic.filters.begin(), somatic.filters.end());
            annotateDbsnpId(dbsnp, pos, record, locusRef, called, s.lines);
            record.qual = novoQual(site.tlod, double(minTumorLod), hasNormal, site.nlod, threshold);
        }
    }
    // This waits for the last start because the event count and distances depend on all the
    // records the region keeps.
    finishRegion();
}

// Works in three passes whose order matters: drop records and close the gaps, measure distances
// among the survivors, then filter and write. Measuring earlier would let dropped records count as
// neighbours.
void TNhaplotyperNovo::Engine::finishRegion() {
    const int synLevel = novo.synLevel;
    const bool hasNormal = normalIndex >= 0;
    size_t kept = 0;
    for (size_t i = 0; i < s.records.size(); i++) {
        NovoSiteInfo& site = sites[i];
        VariantContext& record = s.records[i];
        if (synLevel >= 2) {
            // A dropped record skips kept++, so its slot is free for the next survivor.
            if (synDropRecord(site, synLevel, hasNormal)) continue;
            // The filters gathered in annotateSite end here from level 2 on. Levels 2 and 3
            // therefore write PASS for each record they keep, and level 4 starts from an empty set
            // before consulting its table.
            site.filters.clear();
            if (synLevel >= 3 && hasNormal) {
                // The p-values are read from the site as it stands after synDropRecord, so that
                // call must stay ahead of these lines. They are written with two decimals, against
                // four at levels 0 and 1: 0.034 appears as 0.03 here and as 0.0340 there.
                record.addInfo("PV", "%.2f", site.pv);
                record.addInfo("PV2", "%.2f", site.pv2);
                record.addInfo("PVLOWMQ", "%.2f", site.pvLowmq);
                record.addInfo("PVLOWMQ2", "%.2f", site.pvLowmq2);
            }
        } else if (hasNormal) {
            novoPValues(site, false);
            record.addInfo("PV", "%.4f", site.pv);
            record.addInfo("PV2", "%.4f", site.pv2);
        }
        // Survivors move forward in order. If record 0 of three is dropped, record 1 swaps into
        // slot 0 and record 2 into slot 1, leaving the dropped one last for resize to remove. The
        // record and site must be swapped together, and after the swap the two references above
        // name the slot's new content, so INFO has to be added before it.
        if (kept != i) {
            std::swap(s.records[kept], s.records[i]);
            std::swap(sites[kept], sites[i]);
        }
        kept++;
    }
    s.records.resize(kept);
    sites.resize(kept);

    // Pointers to the sites are taken only after the resize, and the vector must keep its size
    // until novoEditDistances has used them. Two ALTs kept at one start put the same position in
    // the list twice.
    positions.clear();
    sitePointers.clear();
    for (size_t i = 0; i < kept; i++) {
        positions.push_back(s.records[i].pos);
        sitePointers.push_back(&sites[i]);
    }
    novoEditDistances(positions, sitePointers);
    for (size_t i = 0; i < kept; i++) {
        VariantContext& record = s.records[i];
        NovoSiteInfo& site = sites[i];
        record.addInfo("ECNT", site.ecnt);
        // A lone record has no other event to measure against, so both distances are written as a
        // missing value.
        if (kept == 1) {
            record.addInfo("MIN_ED", "%s", ".");
            record.addInfo("MAX_ED", "%s", ".");
        } else {
            record.addInfo("MIN_ED", site.minEd);
            record.addInfo("MAX_ED", site.maxEd);
        }
        if (synLevel == 4) {
            // The threshold table is picked per record from its contig and its REF and ALT
            // lengths. synLevel4Filter returns a filter name, or null when it has none to add, so
            // this step adds at most one filter.
            const double* T = thresholds.table(thresholds.tableFor(record.chrom, size_t(record.ref.length),
                                                      size_t(record.alts[0].length)));
            if (const char* f = synLevel4Filter(site, T, hasNormal)) site.filters.insert(f);
        }
        // FILTER is rebuilt from the site's set, so anything put directly into record.filter
        // earlier is lost. PASS is added only when that set is empty.
        record.filter.clear();
        for (const std::string& f : site.filters) record.addFilter(f.c_str());
        if (site.filters.empty()) record.addFilter("PASS");
        writeCalledRecord(record);
    }
    // Both lists are emptied together after the write, so the next region starts with matching
    // indexes and no record is written twice.
    s.records.clear();
    sites.clear();
}
