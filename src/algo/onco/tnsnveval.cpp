// TNsnv site evaluation and its outputs: mate-overlap resolution, the
// contamination, normal and tumour models, the artefact tests, and the
// call-stats line, VCF record and wiggle values of a position.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "algo/onco/tnsnv.h"
#include "driver/logspacemath.h"
#include "readdata/iohandle.h"
#include "readdata/matetable.h"
#include "readdata/read.h"
#include "readdata/vcfcache.h"


namespace tnsnv {

// Both results come from the same rule, so an even count averages the two middle values. The
// offsets 3, 5, 10, 20 give a median of 7.5, deviations 2.5, 2.5, 4.5, 12.5 and a MAD of 3.5. The
// empty result of -1 is below any offset threshold, so callers must test for an empty list before
// comparing it.
std::pair<double, double> medianAndMad(std::vector<int>& values) {
    if (values.empty()) return {-1, -1};
    std::sort(values.begin(), values.end());
    auto median = [](const std::vector<double>& v) {
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    std::vector<double> sorted(values.begin(), values.end());
    const double m = median(sorted);
    std::vector<double> deviations;
    deviations.reserve(sorted.size());
    // The deviations lose the sorted order of the values, because those below the median run
    // downwards, so they need a sort of their own.
    for (double v : sorted) deviations.push_back(std::fabs(v - m));
    std::sort(deviations.begin(), deviations.end());
    return {m, median(deviations)};
}

// Walks the pileup once and clears kPeKept on the losers instead of erasing them, so element
// indexes stay valid and the dropped elements remain visible to masks without that bit. ref is a
// base code. keepNonRef decides whether disagreeing mates cancel each other or leave the
// non-reference one.
void resolveMateOverlap(Pileup& pileup, int ref, bool keepNonRef) {
    // One remembered element per name: the kept one, and the one it was
    // resolved against. An element of a read that is a stranger of either
    // is remembered beside it.
    struct Met {
        size_t kept;
        size_t partner;  // SIZE_MAX until resolved against another
    };
    thread_local MateTable<std::string_view, Met> table;
    // The table outlives the call, and its entries hold indexes into one pileup, so entries from
    // an earlier site would point at unrelated elements.
    table.clear();
    for (PileupElement& e : pileup) e.flags |= kPeKept;
    // An element without a base gets 255, which differs from the four base codes. A deletion
    // therefore agrees with another deletion and counts as non-reference against a base.
    auto baseOf = [](const PileupElement& e) { return (e.flags & kPeBase) ? int(e.base) : 255; };
    auto stranger = [&](const PileupElement& e, const Met& m) {
        return sameNameStrangers(*e.read, *pileup[m.kept].read) ||
               (m.partner != SIZE_MAX && sameNameStrangers(*e.read, *pileup[m.partner].read));
    };
    for (size_t i = 0; i < pileup.size(); i++) {
        PileupElement& e = pileup[i];
        const std::string_view name(e.read->name);
        // The lookup either finds an earlier element of the same name that is no stranger, or
        // remembers this one and leaves nothing to resolve yet.
        Met* mate = table.meet(name, Met{i, SIZE_MAX}, [&](const Met& m) { return stranger(e, m); });
        if (!mate) continue;
        PileupElement& p = pileup[mate->kept];
        if (baseOf(e) == baseOf(p)) {
            // Agreeing mates keep the higher quality. On equal quality the later element wins:
            // with 30 and 30 the earlier one is dropped and the entry moves on to index i.
            if (e.qual < p.qual) {
                e.flags &= ~kPeKept;
                mate->partner = i;
            } else {
                p.flags &= ~kPeKept;
                *mate = Met{i, mate->kept};
            }
        } else if (!keepNonRef) {
            // Disagreeing mates both lose, and the entry is forgotten so that a further element of
            // that name is not compared with one already dropped.
            e.flags &= ~kPeKept;
            p.flags &= ~kPeKept;
            table.forget();
        } else if (baseOf(e) == ref) {
            // A reference base yields to whatever non-reference element was kept before it.
            e.flags &= ~kPeKept;
            mate->partner = i;
        } else {
            // Here the new element is non-reference, so it replaces the kept one even when that
            // was a different non-reference base.
            p.flags &= ~kPeKept;
            *mate = Met{i, mate->kept};
        }
    }
}

// Steps from item to item at each semicolon and sums the list of the first AC key it meets.
// "AN=50;AC=3,4" skips one item and returns 3 + 4 = 7. A null or empty text, or one without the
// key, gives 0.
int observedInNormals(const char* info) {
    // The key must start an INFO item: "AC=" inside "MLEAC=" is another key.
    const char* p = info;
    while (p && *p) {
        if (strncmp(p, "AC=", 3) == 0) {
            int sum = 0;
            const char* v = p + 3;
            while (true) {
                char* end;
                sum += int(strtol(v, &end, 10));
                // strtol leaves end at the first character it did not use, so a comma means
                // another count follows and anything else ends the list.
                if (*end != ',') break;
                v = end + 1;
            }
            return sum;
        }
        p = strchr(p, ';');
        if (p) p++;
    }
    return 0;
}

}  // namespace tnsnv

namespace {

// The masks Kept, Qual, Final and Good are nested, each adding one bit to the one before. Fwd and
// Rev have all of Good's bits except 0x08, the mate-overlap bit, plus a strand bit, so an element
// dropped against its mate is still counted on its own strand.
constexpr uint32_t kMaskKept = 0x88, kMaskQual = 0x98, kMaskFinal = 0xb8, kMaskGood = 0xf8, kMaskFwd = 0xf2,
                   kMaskRev = 0xf4;

// Every bit of the mask must be set, so a mask of 0 selects the whole pileup.
inline bool matches(const tnsnv::PileupElement& e, uint32_t mask) { return (e.flags & mask) == mask; }

// log10(10^a + 10^b). Summed directly while the sum is a normal double;
// deep pileups put genotype likelihoods thousands of orders below one, where
// that sum underflows to 0 (a LOD of -inf or +inf), so the exact log-space
// sum (the larger term factored out) is taken there instead.
double log10SumPow(double a, double b) {
    const double sum = pow(10, a) + pow(10, b);
    // For a = b = -400 both powers are 0, so the log-space sum is used and gives about -399.7. A
    // sum that overflows from finite terms goes the same way. NaN and infinite inputs stay on the
    // direct path, where log10 passes them through.
    if ((sum >= DBL_MIN && sum <= DBL_MAX) || std::isnan(sum) || std::isinf(std::max(a, b))) return log10(sum);
    const double terms[2] = {a, b};
    return LogSpaceMath::log10Sum(terms, terms + 2);
}

// The title is itself the format string and must contain exactly one %d for the position.
void printPileup(const char* title, long long p, const tnsnv::Pileup& pileup, uint32_t mask) {
    fprintf(stderr, title, int(p));
    std::vector<std::string> lines;
    char buf[512];
    for (const tnsnv::PileupElement& e : pileup) {
        if (!matches(e, mask)) continue;
        // Masking the base with 3 keeps the letter lookup within four entries even for elements
        // that carry no base. The last letter is N for a read with the reverse-strand flag 0x10
        // and P otherwise.
        snprintf(buf, sizeof buf, "%s %c %d %c\n", e.read->name, tnsnv::kBaseLetter[e.base & 3], e.qual,
                 (e.read->flag & 0x10) ? 'N' : 'P');
        lines.push_back(buf);
    }
    // Sorting makes the listing independent of the pileup order, so a listing taken before the
    // quality sort can be compared with one taken after it.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) fputs(l.c_str(), stderr);
    fprintf(stderr, "Total cnt = %d\n", int(lines.size()));
}

}  // namespace

// Multiplies the tumour and normal powers as independent chances, or returns the tumour power
// alone when there is no normal sample. It uses the depths stored in the site record, whereas
// computePowers uses those of the final pileup.
double TNsnv::Engine::sitePower(const tnsnv::SiteRecord& s) const {
    const double t = snv->tumorPower.power(int(s.tumorDepth));
    if (snv->normalSample.empty()) return t;
    // The mask 3 covers the dbSNP and COSMIC bits, so this holds for sites in dbSNP but not in
    // COSMIC. A site in both uses the ordinary normal table.
    const bool germline = (s.flags & 3) == tnsnv::kSiteDbsnp;
    const double n = germline ? snv->dbsnpPower.power(int(s.normalDepth)) : snv->normalPower.power(int(s.normalDepth));
    return t * n;
}

// Appends one value per open track, so calls must come in rising position order. A gap starts a
// new fixedStep run in all open tracks at once: after 100, position 101 simply continues, while
// 105 first writes start=106, as wiggle coordinates are 1-based.
void TNsnv::Engine::writeWiggle(const tnsnv::SiteRecord& s) {
    const int64_t p = s.position;
    // The first position of a shard writes no fixedStep line, even in verbose mode. Its start is
    // kept only in runStart, and the part begins with bare values.
    if (nothingWritten) {
        runStart = p;
        nothingWritten = false;
    } else if (p != nextExpected || param.verboseWiggle) {
        // The loop relies on the output enum listing the wiggle tracks last, from kStdCov onwards.
        for (int i = kStdCov; i < kOutputs; i++)
            if (files[i]) fprintf(files[i], "fixedStep chrom=%s start=%lld step=1\n", context->shard.contig, (long long)p + 1);
    }
    if (files[kStdCov]) fputs((s.flags & tnsnv::kSiteCovered) ? "1\n" : "0\n", files[kStdCov]);
    if (files[kQ20Cov]) fputs(s.tumorQ20 >= 20 && s.normalQ20 >= 20 ? "1\n" : "0\n", files[kQ20Cov]);
    if (files[kPower]) fprintf(files[kPower], "%.6f\n", sitePower(s));
    if (files[kTumorDepth]) fprintf(files[kTumorDepth], "%d\n", int(s.tumorDepth));
    if (files[kNormalDepth]) fprintf(files[kNormalDepth], "%d\n", int(s.normalDepth));
    nextExpected = p + 1;
}

// Needs the final depths from countSample. Until it runs, the powers in the record are the zeros
// left by the memset.
void TNsnv::Engine::computePowers(tnsnv::CallRecord& c) const {
    const bool haveNormal = !snv->normalSample.empty();
    const bool germline = (c.site.flags & 3) == tnsnv::kSiteDbsnp;
    c.tumorPower = snv->tumorPower.power(int(c.tumorFinalDepth));
    c.normalPowerNsp = snv->normalPower.power(int(c.normalFinalDepth));
    c.normalPowerWsp = snv->dbsnpPower.power(int(c.normalFinalDepth));
    c.normalPower = germline ? c.normalPowerWsp : c.normalPowerNsp;
    c.power = haveNormal ? c.tumorPower * c.normalPower : c.tumorPower;
    // A tumour depth of 14 with a normal depth of 10 is covered at an ordinary site, but not at
    // one known only to dbSNP, which needs 19. Without a normal sample just the tumour depth
    // counts.
    const bool covered =
        c.tumorFinalDepth >= 14 && (!haveNormal || c.normalFinalDepth >= (germline ? 19 : 8));
    // The flag is set or cleared in the record's own copy of the site, and the entry in sites
    // keeps its value.
    if (covered) c.site.flags |= tnsnv::kSiteCovered;
    else c.site.flags &= uint8_t(~tnsnv::kSiteCovered);
}

// Judges each surviving position in a fixed order: resolve mate overlaps, count both samples, sort
// the tumour pileup, test each alternate, then choose one to report. An alternate leaves early by
// getting a nonzero state, while the artefact tests only set failure bits, so a failed alternate
// can still be reported as rejected.
void TNsnv::Engine::evaluateSomaticSite() {
    const bool haveNormal = !snv->normalSample.empty();
    // The last entry of survivors2 is not evaluated. Writing the bound as k + 1 also avoids the
    // unsigned wrap that size() - 1 would cause on an empty list.
    for (size_t k = 0; k + 1 < survivors2.size(); k++) {
        const int64_t p = survivors2[k];
        tnsnv::SiteRecord& site = sites[size_t(p - wb)];
        const int r = tnsnv::kBaseCode[uint8_t(site.refLetter)];
        tnsnv::Pileup& tumor = tumorPileups[k];
        tnsnv::Pileup& normal = normalPileups[k];
        const bool dbg = site.debugLevel & 1, dbg2 = site.debugLevel & 2;
        if (dbg) printPileup("c org tumor pileup at %d\n", p, tumor, 0);
        // Overlap must be resolved before any count, because the masks test kPeKept. If one mate
        // shows the reference and the other an alternate, the tumour drops both (unless detectPon
        // is set) while the normal keeps the alternate, so doubtful evidence counts against a
        // somatic call in both samples.
        tnsnv::resolveMateOverlap(tumor, r, param.detectPon);
        tnsnv::resolveMateOverlap(normal, r, true);
        if (dbg) {
            printPileup("c noOverlapPileup tumor pileup at %d\n", p, tumor, 0x08);
            printPileup("c qualityScoreFilteredPileup tumor pileup at %d\n", p, tumor, kMaskQual);
            printPileup("c qualityScoreFilteredPileup normal pileup at %d\n", p, normal, kMaskQual);
            printPileup("c final tumor pileup at %d\n", p, tumor, kMaskFinal);
            printPileup("c final normal pileup at %d\n", p, normal, kMaskFinal);
            printPileup("c finalPileupPositiveStrand tumor pileup at %d\n", p, tumor, 0xb2);
            printPileup("c finalPileupNegativeStrand tumor pileup at %d\n", p, tumor, 0xb4);
            printPileup("c finalPileupPositiveStrand normal pileup at %d\n", p, normal, 0xb2);
            printPileup("c finalPileupNegativeStrand normal pileup at %d\n", p, normal, 0xb4);
        }

        tnsnv::CallRecord& c = call;
        // The record is a member reused for every site, and the counters and failure bits below
        // are only added to, so they must start at zero. Clearing by bytes works only while
        // CallRecord holds plain data.
        memset(static_cast<void*>(&c), 0, sizeof c);
        c.site = site;
        for (int a = 0; a < 4; a++) {
            tnsnv::AlleleCall& ac = c.alleles[a];
            // The state carries over what earlier stages decided, so an allele they excluded for a
            // lasting reason is skipped below.
            ac.state = site.state[a];
            ac.tumorFraction = site.fraction[a];
            ac.score = site.initLod[a];
            ac.altLetter = tnsnv::kBaseLetter[a];
        }
        c.tumorSize = int64_t(tumor.size());
        c.normalSize = int64_t(normal.size());
        if (dbg) fprintf(stderr, "c tumor ins reads at %d\n", int(p));
        int listed = 0;
        for (const tnsnv::PileupElement& e : tumor) {
            // 0x208 is the kept bit plus the insertion mark. No quality bit is required, so
            // low-quality bases count as well.
            if (!matches(e, 0x208)) continue;
            c.tumorInsReads++;
            if (dbg) debugRead(listed++, e.read);
        }
        if (dbg) fprintf(stderr, "c tumor del reads at %d\n", int(p));
        listed = 0;
        for (const tnsnv::PileupElement& e : tumor) {
            // An element counts when its read has a deletion near the position or has no base
            // there at all, provided it was kept.
            if (!(e.flags & tnsnv::kPeKept) || !((e.flags & tnsnv::kPeNearDel) || !(e.flags & tnsnv::kPeBase)))
                continue;
            c.tumorDelReads++;
            if (dbg) debugRead(listed++, e.read);
        }
        // Fills one sample's counters. totalReads and mapq0Reads add up over both samples, so each
        // pileup must be passed exactly once per record.
        auto countSample = [&](const tnsnv::Pileup& pileup, bool isTumor) {
            int64_t& kept = isTumor ? c.tumorKept : c.normalKept;
            int64_t& qual = isTumor ? c.tumorQual : c.normalQual;
            int64_t& mapq0 = isTumor ? c.tumorMapq0 : c.normalMapq0;
            int64_t& finalDepth = isTumor ? c.tumorFinalDepth : c.normalFinalDepth;
            int64_t& q20 = isTumor ? c.tumorQ20 : c.normalQ20;
            int64_t& badRead = isTumor ? c.tumorBadRead : c.normalBadRead;
            int64_t* baseCount = isTumor ? c.tumorBaseCount : c.normalBaseCount;
            int64_t* baseSum = isTumor ? c.tumorBaseSum : c.normalBaseSum;
            for (const tnsnv::PileupElement& e : pileup) {
                if (matches(e, kMaskKept)) kept++;
                if (matches(e, kMaskQual)) {
                    c.totalReads++;
                    qual++;
                    if (e.read->mapq == 0) {
                        c.mapq0Reads++;
                        mapq0++;
                    }
                    // Tumour bases need a nonzero mapping quality and a base quality above the
                    // limit: at the default of 13, quality 13 is left out and 14 counts. Normal
                    // bases are taken without this filter.
                    if (!isTumor || (e.read->mapq > 0 && e.qual > param.tumorCountQual)) {
                        baseCount[e.base]++;
                        baseSum[e.base] += e.qual;
                    }
                }
                if (matches(e, kMaskFinal)) {
                    finalDepth++;
                    if (e.qual > 19) q20++;
                    // Counts final elements without bit 6, the ones that the Good mask leaves out.
                    // The RSC value is their share of the final depth.
                    if (!(e.flags & tnsnv::kPeGoodRead)) badRead++;
                }
            }
        };
        countSample(normal, false);
        countSample(tumor, true);

        // Best quality comes first, because the contamination step below credits the first
        // alternate bases it meets to the contaminant. The stable sort keeps full ties in pileup
        // order, so repeated runs agree.
        std::stable_sort(tumor.begin(), tumor.end(), [](const tnsnv::PileupElement& x, const tnsnv::PileupElement& y) {
            if (x.qual != y.qual) return x.qual > y.qual;
            if (x.base != y.base) return x.base < y.base;
            return x.read->mapq > y.read->mapq;
        });
        int64_t nFinal = 0;
        for (const tnsnv::PileupElement& e : tumor) nFinal += matches(e, kMaskFinal);

        const int gRR = tnsnv::kGenotypeOf[r][r];
        for (int a = 0; a < 4; a++) {
            tnsnv::AlleleCall& ac = c.alleles[a];
            // These two verdicts came from earlier counts and are tested again on the resolved
            // pileup. Other states stay and end the work on this allele.
            ac.state &= ~(tnsnv::kStateLowFraction | tnsnv::kStateLowLod);
            if (ac.state != 0) continue;
            // Fraction and initial LOD on the final pileup.
            int64_t nr = 0, na = 0;
            for (const tnsnv::PileupElement& e : tumor) {
                if (!matches(e, kMaskFinal)) continue;
                nr += e.base == r;
                na += e.base == a;
            }
            // With outAllLocus an allele passes the three limits below whatever its values, hence
            // the guard against dividing by zero in the next step.
            if (nr + na == 0 && !param.outAllLocus) {
                ac.state |= tnsnv::kStateLowFraction;
                continue;
            }
            ac.tumorFraction = nr + na ? double(na) / double(nr + na) : 0;
            if (dbg)
                fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", tnsnv::kBaseLetter[r], tnsnv::kBaseLetter[a],
                        ac.tumorFraction);
            if (ac.tumorFraction < param.minTumorAlleleFrac && !param.outAllLocus) {
                ac.state |= tnsnv::kStateLowFraction;
                continue;
            }
            // This score only screens the allele. The diploid LOD computed further down overwrites
            // it.
            ac.score = tnsnv::pileupLod(tumor, kMaskFinal, r, a, ac.tumorFraction);
            if (dbg)
                fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", tnsnv::kBaseLetter[r],
                        tnsnv::kBaseLetter[a], ac.tumorFraction, ac.score);
            if (ac.score < param.minInitTumorLod && !param.outAllLocus) {
                ac.state |= tnsnv::kStateLowLod;
                continue;
            }
            // This check holds even with outAllLocus: an alternate without a single tumour base
            // above the counting limits is not reported.
            if (c.tumorBaseCount[a] == 0) {
                ac.state |= tnsnv::kStateNoGoodAlt;
                continue;
            }
            const int gRA = tnsnv::kGenotypeOf[r][a], gAA = tnsnv::kGenotypeOf[a][a];
            auto trace = [&](const tnsnv::PileupElement& e, int b, int cnt, const double* g) {
                if (!dbg2) return;
                fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n",
                        tnsnv::kBaseLetter[b], e.qual, e.read->mapq, cnt);
                for (int i = 0; i < tnsnv::kGenotypes; i++) fprintf(stderr, "%.6f ", g[i]);
                fputc('\n', stderr);
            };

            // Contamination: only the first readsToKeep alternate bases of the
            // best-quality order can be explained by a contaminant.
            const int64_t readsToKeep = int64_t(double(nFinal) * param.effectiveContamination);
            std::unique_ptr<tnsnv::VarAlleleDiploidModel> onTheFly;
            const tnsnv::DiploidLikelihoodModel* model = snv->contaminationModel;
            // When the observed fraction is below the contamination level, a model for that
            // fraction replaces the shared one. onTheFly owns it and must outlive the raw pointer
            // in model.
            if (param.effectiveContamination > ac.tumorFraction) {
                onTheFly = std::make_unique<tnsnv::VarAlleleDiploidModel>(ac.tumorFraction, 0);
                model = onTheFly.get();
            }
            if (dbg2)
                fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", int(p),
                        tnsnv::kBaseLetter[a], int(readsToKeep));
            double g[tnsnv::kGenotypes] = {};
            int64_t seenAlt = 0;
            int cnt = 0;
            for (const tnsnv::PileupElement& e : tumor) {
                if (!matches(e, kMaskFinal)) continue;
                int b = e.base;
                // Alternates past the limit are scored as reference bases with their own quality.
                // With readsToKeep 2 and five alternates, the two best stay alternates and the
                // other three turn into reference. Third bases pass unchanged.
                if (b == a) b = seenAlt++ < readsToKeep ? a : r;
                model->add(r, b, e.qual, g);
                trace(e, b, cnt++, g);
            }
            // Log10 odds of the contaminated reference/alternate genotype over pure reference. The
            // tumour LOD has to beat it in the contamination test.
            ac.contaminantLod = g[gRA] - g[gRR];

            // Normal.
            ac.normalAlt = c.normalBaseCount[a];
            ac.normalRef = c.normalBaseCount[r];
            ac.normalAltSum = c.normalBaseSum[a];
            ac.normalRefSum = c.normalBaseSum[r];
            // The minimum acts as a floor, and the division is reached only with at least one
            // alternate, so its divisor is never zero.
            ac.normalFraction = std::max<double>(
                param.minNormalAlleleFrac,
                ac.normalAlt ? double(ac.normalAlt) / double(ac.normalAlt + ac.normalRef) : 0.0);
            if (dbg2) fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", int(p), tnsnv::kBaseLetter[a]);
            std::fill(g, g + tnsnv::kGenotypes, 0.0);
            cnt = 0;
            for (const tnsnv::PileupElement& e : normal) {
                // The normal is scored with the wider Qual mask, so bases that the Final mask
                // would exclude can still speak for a germline variant.
                if (!matches(e, kMaskQual)) continue;
                snv->normalModel->add(r, e.base, e.qual, g);
                trace(e, e.base, cnt++, g);
            }
            double best = g[0];
            int64_t bestGt = 0;
            for (int i = 0; i < tnsnv::kGenotypes; i++) {
                // Genotypes within 1e-8 of the best count as ties and the later index wins, while
                // best itself never drops. With no normal bases all values are 0 and the last
                // genotype is chosen.
                if (g[i] >= best - 1e-8) {
                    bestGt = i;
                    if (g[i] >= best) best = g[i];
                }
            }
            ac.normalBestGt = bestGt;
            // Positive values favour the reference genotype. Without any usable normal base this
            // is -log10(2), about -0.3.
            ac.normalLod = g[gRR] - log10SumPow(g[gRA], g[gAA]);
            if (dbg2) {
                fprintf(stderr, "c normal likelihood at locus %d alt %c\n", int(p), tnsnv::kBaseLetter[a]);
                fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", g[gRR], g[gRA], g[gAA], ac.normalLod);
            }
            if (haveNormal)
                ac.normalLodMargin =
                    ac.normalLod - ((site.flags & tnsnv::kSiteDbsnp) ? double(param.minDbsnpNormalLod) : param.minNormalLod);

            // Diploid tumour LOD and the final counters.
            if (dbg2) fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", int(p), tnsnv::kBaseLetter[a]);
            std::fill(g, g + tnsnv::kGenotypes, 0.0);
            int64_t fwdDepth = 0, revDepth = 0;
            cnt = 0;
            for (const tnsnv::PileupElement& e : tumor) {
                // The strand tests below are separate ifs because their masks do not require the
                // kept bit, so an element can count for a strand without counting here. tumorDepth
                // includes third bases and may exceed tumorAlt + tumorRef.
                if (matches(e, kMaskGood)) {
                    snv->normalModel->add(r, e.base, e.qual, g);
                    trace(e, e.base, cnt++, g);
                    ac.tumorDepth++;
                    if (e.base == a) {
                        ac.tumorAlt++;
                        ac.tumorAltSum += e.qual;
                    } else if (e.base == r) {
                        ac.tumorRef++;
                        ac.tumorRefSum += e.qual;
                    }
                }
                if (matches(e, kMaskFwd)) {
                    fwdDepth++;
                    // strandCounts holds forward reference, reverse reference, forward alternate
                    // and reverse alternate, in that order.
                    if (e.base == r) ac.strandCounts[0]++;
                    if (e.base == a) ac.strandCounts[2]++;
                }
                if (matches(e, kMaskRev)) {
                    revDepth++;
                    if (e.base == r) ac.strandCounts[1]++;
                    if (e.base == a) ac.strandCounts[3]++;
                }
            }
            // The evidence for either genotype with the alternate, against pure reference.
            // Log-likelihoods of -3, -8 and -12 give about -3 + 12 = 9. The reported alternate is
            // chosen by this score.
            ac.score = log10SumPow(g[gRA], g[gAA]) - g[gRR];
            if (dbg2)
                fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", int(p), tnsnv::kBaseLetter[a], ac.score);
            if (dbg) printPileup((std::string("c t2 pileup at %d for alt ") + tnsnv::kBaseLetter[a] + "\n").c_str(), p,
                                 tumor, kMaskGood);
            if (ac.tumorDepth == 0 && !param.outAllLocus) {
                ac.state |= tnsnv::kStateNoFinal;
                continue;
            }

            // Fraction LODs and strand powers.
            ac.tumorFraction = ac.tumorAlt ? double(ac.tumorAlt) / double(ac.tumorAlt + ac.tumorRef) : 0;
            ac.fwdFraction = ac.strandCounts[2] > 0
                                 ? double(ac.strandCounts[2]) / double(ac.strandCounts[2] + ac.strandCounts[0])
                                 : 0;
            ac.revFraction = ac.strandCounts[3] > 0
                                 ? double(ac.strandCounts[3]) / double(ac.strandCounts[3] + ac.strandCounts[1])
                                 : 0;
            // Each LOD uses the fraction observed under its own mask, so a strand without
            // alternates is scored at fraction 0.
            ac.fractionLod = tnsnv::pileupLod(tumor, kMaskGood, r, a, ac.tumorFraction);
            ac.fwdLod = tnsnv::pileupLod(tumor, kMaskFwd, r, a, ac.fwdFraction);
            ac.revLod = tnsnv::pileupLod(tumor, kMaskRev, r, a, ac.revFraction);
            ac.fractionLodMargin = ac.fractionLod - param.minTumorLod;
            // The powers are crossed: posStrandPower comes from the reverse depth and
            // negStrandPower from the forward depth. The strand test depends on this, as it pairs
            // negStrandPower with fwdLod and posStrandPower with revLod.
            ac.posStrandPower = snv->strandPower.power(int(revDepth), ac.tumorFraction);
            ac.negStrandPower = snv->strandPower.power(int(fwdDepth), ac.tumorFraction);

            // Positions of the alternate bases in their reads.
            fwdOffsets.clear();
            revOffsets.clear();
            for (const tnsnv::PileupElement& e : tumor) {
                if (!matches(e, kMaskGood)) continue;
                if (e.base == r) ac.maxRefMapq = std::max(ac.maxRefMapq, e.read->mapq);
                if (e.base == a) {
                    ac.maxAltMapq = std::max(ac.maxAltMapq, e.read->mapq);
                    // Both offsets are 0-based distances to the ends of the aligned span. A read
                    // covering [100, 200) gives 10 and 89 for position 110.
                    fwdOffsets.push_back(int(p - e.read->pos));
                    revOffsets.push_back(int(e.read->end - 1 - p));
                }
            }
            std::tie(ac.fwdMedian, ac.fwdMad) = tnsnv::medianAndMad(fwdOffsets);
            std::tie(ac.revMedian, ac.revMad) = tnsnv::medianAndMad(revOffsets);
            if (dbg) {
                fprintf(stderr, "c forwardOffset at locus %d alt %c \n", int(p), tnsnv::kBaseLetter[a]);
                for (int v : fwdOffsets) fprintf(stderr, "%d ", v);
                fputc('\n', stderr);
                fprintf(stderr, "c reverseOffset at locus %d alt %c \n", int(p), tnsnv::kBaseLetter[a]);
                for (int v : revOffsets) fprintf(stderr, "%d ", v);
                fputc('\n', stderr);
            }

            // Artefact tests.
            int32_t& f = ac.failures;
            // Each bit number is an index into kFailureNames, so the bits and that table must
            // change together.
            if (ac.fractionLod < param.minTumorLod) f |= 1 << 0;
            // In panel-of-normals mode the LOD test is the only artefact test applied to an
            // allele.
            if (param.detectPon) continue;
            if (c.tumorDelReads >= param.maxIndel || c.tumorInsReads >= param.maxIndel) f |= 1 << 1;
            // A negative contaminant LOD counts as 0, so it cannot lower the bar. With 2.1 and the
            // default 6.3, a tumour LOD of 8.0 fails because it must exceed 8.4.
            if (param.effectiveContamination > 0 &&
                ac.fractionLod <= std::max(ac.contaminantLod, 0.0) + param.minTumorLod)
                f |= 1 << 2;
            if (haveNormal) {
                // At a site known only to dbSNP, a normal LOD of 4 fails this stricter default
                // limit of 5.5 but passes the general 2.2 below. A LOD of 2 sets both bits.
                if ((site.flags & 3) == tnsnv::kSiteDbsnp && ac.normalLod < param.minDbsnpNormalLod) f |= 1 << 3;
                if (ac.normalLod < param.minNormalLod) f |= 1 << 4;
            }
            // Many or frequent normal alternates fail only if their summed quality is high enough
            // too. By default two of quality 10 sum to 20 and pass, while two of quality 30 fail.
            if ((ac.normalAlt >= param.maxNormalAltCnt || ac.normalFraction >= param.maxNormalAltFrac) &&
                ac.normalAltSum > param.maxNormalAltQsum)
                f |= 1 << 5;
            // Alternates bunched near one read end fail: start offsets 8, 9, 11 have median 9 and
            // MAD 1, within the default 10 and 3. The empty checks matter because the -1 of an
            // empty list would meet both limits.
            if ((!fwdOffsets.empty() && param.minPirMedian >= ac.fwdMedian && param.minPirMad >= ac.fwdMad) ||
                (!revOffsets.empty() && param.minPirMedian >= ac.revMedian && param.minPirMad >= ac.revMad))
                f |= 1 << 6;
            if (ac.maxAltMapq < param.maxAltMapq) f |= 1 << 9;
            // A weak LOD on one strand counts as bias only if that strand had enough power to show
            // the alternate.
            if ((ac.negStrandPower >= param.minStrandBiasPower && ac.fwdLod < param.minStrandBiasLod) ||
                (ac.posStrandPower >= param.minStrandBiasPower && ac.revLod < param.minStrandBiasLod))
                f |= 1 << 7;
            if (c.totalReads > 0 && param.maxMapq0Frac <= float(c.mapq0Reads) / float(c.totalReads)) f |= 1 << 8;
            // A panel-of-normals hit fails the allele unless the site is also in COSMIC.
            if ((site.flags & (tnsnv::kSitePon | tnsnv::kSiteCosmic)) == tnsnv::kSitePon) f |= 1 << 10;
        }

        // Choice and report.
        int passing = 0, best = -1;
        bool powersDone = false;
        for (int a = 0; a < 4; a++) {
            tnsnv::AlleleCall& ac = c.alleles[a];
            if (ac.state != 0) continue;
            if (dbg) {
                fprintf(stderr, "candidate score = %.6f\n", ac.score);
                writeCallStats(stderr, p, c, ac);
            }
            // In this mode each remaining allele gets a call-stats line but none becomes best, so
            // no VCF record is written. The powers belong to the site and are computed once, on
            // first need.
            if (param.outAllAllele) {
                if (files[kCallStats]) {
                    if (!powersDone) computePowers(c);
                    powersDone = true;
                    writeCallStats(files[kCallStats], p, c, ac);
                }
                continue;
            }
            if (ac.fractionLod >= param.minTumorLod) passing++;
            // On equal scores the later letter wins.
            if (best < 0 || ac.score >= c.alleles[best].score) best = a;
        }
        // Two or more alternates with enough LOD mark every allele of the site. This must come
        // before the next check, which would otherwise let the best one through as passing.
        if (passing > 1)
            for (tnsnv::AlleleCall& ac : c.alleles) ac.failures |= 1 << 11;
        if (best >= 0 && (c.alleles[best].failures == 0 || !param.outOnlyPass)) {
            // The powers and the covered flag go into the call-stats line, so they must be set
            // before writeCall.
            computePowers(c);
            writeCall(p, c, c.alleles[best]);
            if (dbg) writeCallStats(stderr, p, c, c.alleles[best]);
        }
    }
}

// Writes one tab-separated line whose values follow the format string strictly by position. A null
// file is accepted, so callers need not check whether the table was requested.
void TNsnv::Engine::writeCallStats(FILE* out, int64_t p, const tnsnv::CallRecord& c, const tnsnv::AlleleCall& a) const {
    if (!out) return;
    const tnsnv::SiteRecord& s = c.site;
    char ctxText[8];
    for (int i = 0; i < 3; i++) {
        const int64_t before = p - 3 + i, after = p + 1 + i;
        // The context for position 10 is bases 7 to 9, an x, then 11 to 13. A dash stands for
        // positions before the contig start and N for those outside the reference buffer. The
        // contig start is tested first, as such positions also lie before the buffer.
        ctxText[i] = before < 0 ? '-' : before < refBegin ? 'N' : refAt(before);
        ctxText[4 + i] = after < refBegin + int64_t(refBases.size()) ? refAt(after) : 'N';
    }
    ctxText[3] = 'x';
    ctxText[7] = '\0';
    const bool db = s.flags & tnsnv::kSiteDbsnp, cosmicSite = s.flags & tnsnv::kSiteCosmic;
    const char* site = db && cosmicSite ? "DBSNP+COSMIC" : cosmicSite ? "COSMIC" : db ? "DBSNP" : "NOVEL";
    const char* normalName = snv->normalSample.empty() ? "none" : snv->normalSample.c_str();
    const int gt = int(a.normalBestGt);
    std::string reasons;
    for (int i = 0; i < tnsnv::kFailureCount; i++) {
        if (!(a.failures & (1 << i))) continue;
        if (!reasons.empty()) reasons += ',';
        reasons += tnsnv::kFailureNames[i];
    }
    auto pir = [](double median, double mad, char* buf, size_t size) {
        // A negative median means there were no offsets. Two n/a fields are written so that the
        // column count stays the same.
        if (median < 0) snprintf(buf, size, "n/a\tn/a");
        else snprintf(buf, size, "%.6f\t%.6f", median, mad);
    };
    char fpir[80], rpir[80];
    pir(a.fwdMedian, a.fwdMad, fpir, sizeof fpir);
    pir(a.revMedian, a.revMad, rpir, sizeof rpir);
    // The 64-bit counters are cast because %d takes an int from the argument list. The position is
    // written 1-based.
    fprintf(out,
            "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%d\t%d\t%.6f\t%.6f\t%.6f\t%.6f\t"
            "%.6f\t%.6f\t%.6f\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%c%c\t%.6f\t%.6f\t%d\t%d\t%d\t%d\t%d\t%.6f\t%.6f\t"
            "(%d,%d,%d,%d)\t%s\t%s\t%d\t%s\t%s\n",
            context->shard.contig, int(p + 1), ctxText, s.refLetter, a.altLetter, snv->tumorSample.c_str(),
            normalName, 0, site, (s.flags & tnsnv::kSiteCovered) ? "COVERED" : "UNCOVERED", c.power, c.tumorPower,
            c.normalPower, c.normalPowerNsp, c.normalPowerWsp, int(c.totalReads), int(c.mapq0Reads), a.score,
            a.fractionLod, a.fwdLod, a.revLod, a.tumorFraction, double(param.contaminationFrac), a.contaminantLod,
            int(c.tumorQ20), int(a.tumorRef), int(a.tumorAlt), int(a.tumorRefSum), int(a.tumorAltSum),
            int(a.maxRefMapq), int(a.maxAltMapq), int(c.tumorInsReads), int(c.tumorDelReads),
            tnsnv::kBaseLetter[tnsnv::kGenotypeAlleles[gt][0]], tnsnv::kBaseLetter[tnsnv::kGenotypeAlleles[gt][1]],
            a.normalLod,
            a.normalFraction, int(c.normalQ20), int(a.normalRef), int(a.normalAlt), int(a.normalRefSum),
            int(a.normalAltSum), a.posStrandPower, a.negStrandPower, int(a.strandCounts[0]), int(a.strandCounts[1]),
            int(a.strandCounts[2]), int(a.strandCounts[3]), fpir, rpir,
            s.ponRecord ? tnsnv::observedInNormals(s.ponRecord->info()) : 0, reasons.c_str(),
            a.failures ? "REJECT" : "KEEP");
}

// Writes the call-stats line first, so that table does not depend on a VCF being requested. The
// VCF record is then built in a reused member and written to the shard's part.
void TNsnv::Engine::writeCall(int64_t p, tnsnv::CallRecord& c, const tnsnv::AlleleCall& a) {
    writeCallStats(files[kCallStats], p, c, a);
    if (!writer) return;
    const tnsnv::SiteRecord& s = c.site;
    VariantContext& v = record;
    v.clear();
    v.chrom = context->shard.contig;
    v.pos = int32_t(p);
    v.end = int32_t(p + 1);
    v.ref = Allele{&s.refLetter, 1, 0};
    v.alts.assign(1, Allele{&a.altLetter, 1, 0});
    if (s.flags & tnsnv::kSiteDbsnp) {
        v.setInfoFlag("DB", true);
        v.id = s.dbsnpId ? s.dbsnpId : ".";
    }
    if (param.moreInfoInVcf) {
        if (!a.failures) v.addFilter("PASS");
        for (int i = 0; i < tnsnv::kFailureCount; i++)
            if (a.failures & (1 << i)) v.addFilter(tnsnv::kFailureNames[i]);
    } else {
        // Without moreInfoInVcf the single filter REJECT stands for all failures, and the reasons
        // appear only in the call-stats line.
        v.addFilter(a.failures ? "REJECT" : "PASS");
    }
    if (!a.failures) {
        v.addInfo("VT", "%s", "SNP");
        v.setInfoFlag("SOMATIC", true);
    }
    const char* tumorName = snv->tumorSample.c_str();
    // The genotypes are fixed at 0/1 for the tumour and 0/0 for the normal. They state the somatic
    // claim and are not taken from the likelihoods.
    v.addFormat(tumorName, "GT", "%s", "0/1");
    v.addFormat(tumorName, "AD", "%d,%d", int(a.tumorRef), int(a.tumorAlt));
    v.addFormat(tumorName, "FA", "%0.3f", a.tumorFraction);
    v.addFormat(tumorName, "DP", int(a.tumorDepth));
    // The mean quality is an integer division, so 95 over 3 bases gives 31. With outAllLocus an
    // allele can arrive without alternates, and the field is then left out.
    if (a.tumorAlt) v.addFormat(tumorName, "BQ", int(a.tumorAltSum / a.tumorAlt));
    const bool haveNormal = !snv->normalSample.empty();
    const char* normalName = snv->normalSample.c_str();
    if (haveNormal) {
        v.addFormat(normalName, "GT", "%s", "0/0");
        v.addFormat(normalName, "AD", "%d,%d", int(a.normalRef), int(a.normalAlt));
        v.addFormat(normalName, "FA", "%0.3f", a.normalFraction);
        // This depth uses the Final mask while the normal AD counts use the wider Qual mask, so AD
        // may add up to more than DP.
        v.addFormat(normalName, "DP", int(c.normalFinalDepth));
        v.addFormat(normalName, "BQ", "%s", ".");
    }
    if (!a.failures) {
        v.addFormat(tumorName, "SS", 2);
        if (haveNormal) v.addFormat(normalName, "SS", 0);
    }
    if (param.moreInfoInVcf) {
        auto ratio = [](int64_t num, int64_t den) { return den ? float(num) / float(den) : 0.0f; };
        auto extras = [&](const char* sample, int64_t kept, int64_t qual, int64_t mapq0, int64_t bad, int64_t depth) {
            // The share of kept elements that fail the Qual mask: 50 kept and 45 passing give
            // 0.100. An empty denominator gives 0.
            v.addFormat(sample, "RLOWBQ", "%0.3f", double(ratio(kept - qual, kept)));
            v.addFormat(sample, "RMAPQ0", "%0.3f", double(ratio(mapq0, qual)));
            v.addFormat(sample, "RSC", "%0.3f", double(ratio(bad, depth)));
        };
        extras(tumorName, c.tumorKept, c.tumorQual, c.tumorMapq0, c.tumorBadRead, c.tumorFinalDepth);
        if (haveNormal) extras(normalName, c.normalKept, c.normalQual, c.normalMapq0, c.normalBadRead, c.normalFinalDepth);
        v.addInfo("NLOD", a.normalLod);
        v.addInfo("TLOD", a.fractionLod);
        // Turns the margins over the LOD limits into an error chance. A tumour margin of 2 alone
        // gives t = 0.01, b = 0.0099 and a quality of about 20.04. A normal margin of 3 adds m =
        // 0.001 and lowers it to about 19.6.
        const double t = pow(10, -a.fractionLodMargin);
        double b;
        if (!haveNormal) {
            b = t / (1 + t);
        } else {
            const double m = pow(10, -a.normalLodMargin);
            b = (t + m) / (1 + t + m);
        }
        // A LOD margin past a few hundred takes t or m out of range (b is
        // then 0 or inf / inf): b from the logs of t and m instead.
        if (b > 0) {
            v.qual = -10 * log10(b);
        } else {
            const double x = haveNormal ? log10SumPow(-a.fractionLodMargin, -a.normalLodMargin) : -a.fractionLodMargin;
            v.qual = -10 * (x - log10SumPow(0, x));
        }
    }
    IOHandle* out = writer->output();
    // The index entry is set up before the write and committed only after the error check, so a
    // failed write throws without committing it.
    VCFWriter::IndexEntry entry(writer, uint32_t(p), uint32_t(p + 1));
    v.write(out, snv->header.samples);
    if (out->error_code())
        throw std::runtime_error(snv->name + ": failed to write to temp file " + parts[kVcf] + ", " +
                                 out->error_text());
    entry.commit();
    v.clear();
}
