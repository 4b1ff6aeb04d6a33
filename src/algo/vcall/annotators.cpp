/*
 * Turns the evidence at a variant site into INFO values of its VCF record, with one annotator for
 * each family of related values. Each annotator hands its descriptor table to the base class, and
 * the static objects at the end register them at start-up. annotate() draws on the read pileup, on
 * read clips scored against the alleles, or, for a merged record with neither, on fields it
 * already holds; the coverage and strand annotators then fold helper fields in and erase them. An
 * ALT of length 0 is a dropped allele: it keeps its index in the per-allele arrays but gets no
 * value.
 */
#include "algo/vcall/annotators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "algo/vcall/annotationstats.h"
#include "algo/vcall/genotypelikelihoods.h"
#include "driver/logspacemath.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/variant.h"
#include "readdata/vcfheader.h"

namespace {

// Columns follow a VCF header line: ID, Number, Type and a Description with its own quotes. The
// leading 1 goes with INFO fields and 2 with the FORMAT fields MIN_DP and SB; the row of zero and
// nulls ends the table. Fields with Number A get one value per kept ALT.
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

// MIN_DP and RAW_MQ are used up by annotate() on merged records: MIN_DP of hom-REF samples
// corrects the depth and RAW_MQ supplies the squares for MQ. A request for one therefore drops its
// header line and switches on a result field instead.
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

// The per-sample SB tables of merged records are summed into FS and SOR and then erased, so asking
// for SB enables both results and removes the FORMAT line.
void StrandBiasAnnotator::enable(const char* id, VcfHeader& header, AnnotationFields& enabled) const {
    if (strcmp(id, "SB") == 0) {
        header.removeFormat("SB");
        enableField("FS", header, enabled);
        enableField("SOR", header, enabled);
    } else {
        Annotator::enable(id, header, enabled);
    }
}

namespace {

bool isCalled(const AnnotationContext& site, size_t s) {
    return s < site.genotypeLikelihoods->size() && !(*site.genotypeLikelihoods)[s].log10Likelihoods.empty();
}

// Called, with a best genotype that is not all REF.
bool isNonRef(const AnnotationContext& site, size_t s) {
    if (!isCalled(site, s) || s >= site.bestGenotypeCounts.size()) return false;
    // Index 0 counts the REF copies, so a diploid best genotype of {1, 1} is non-REF and {2, 0} is
    // not. An uncalled sample is neither this nor isHomRef().
    const std::vector<int>& best = site.bestGenotypeCounts[s];
    return !best.empty() && best[0] != (*site.genotypeLikelihoods)[s].ploidy;
}

bool isHomRef(const AnnotationContext& site, size_t s) {
    if (!isCalled(site, s) || s >= site.bestGenotypeCounts.size()) return false;
    const std::vector<int>& best = site.bestGenotypeCounts[s];
    return !best.empty() && best[0] == (*site.genotypeLikelihoods)[s].ploidy;
}

size_t altCount(const AnnotationContext& site) { return site.alts ? site.alts->size() : 0; }

bool hasKeptAlt(const AnnotationContext& site) {
    for (size_t j = 0; j < altCount(site); j++)
        if ((*site.alts)[j].length > 0) return true;
    return false;
}

// A row holds REF first and then one value per ALT, dropped ones included: with two ALTs clip 3
// starts at element 9.
const double* rowOf(const AnnotationContext& site, size_t k) {
    return site.readAlleleLikelihoods + k * (altCount(site) + 1);
}

// A clip whose row begins with a NaN without its sign bit was dropped as
// poorly modelled; one with the sign bit was left out before scoring and
// still counts.
bool isCounted(const AnnotationContext& site, size_t k) {
    const double v = rowOf(site, k)[0];
    return !(std::isnan(v) && !std::signbit(v));
}

// The best allele over all alleles when the clip is informative, else -1.
int informativeAllele(const AnnotationContext& site, size_t k) {
    static const std::vector<Allele> none;
    double margin = 0;
    int best = bestAlleleIndexAll(site.alts ? *site.alts : none, rowOf(site, k), margin);
    // A lead of 0.2 or less counts as a tie: such a clip supports no allele, and callers must test
    // for -1 before using the result as an index.
    return best >= 0 && margin > 0.2 ? best : -1;
}

// The pileup reads that start at or before the site, in order; f gets those
// whose span (narrowed to the fragment) covers it.
template <class F>
void forCoveringReads(const AnnotationContext& site, F f) {
    const uint32_t pos = uint32_t(site.pos);
    for (const Read* r : *site.pileup) {
        // Stopping here relies on the pileup being sorted by start; the unsigned cast turns a
        // negative start into a huge one, which also ends the loop.
        if (uint32_t(r->pos) > pos) break;
        if (uint32_t(r->end) <= pos) continue;
        uint32_t b = pos, e = pos + 1;
        // b and e form the half-open one-base span of the site; if the trim empties it, the base
        // lies outside the fragment and the read is skipped.
        trimToFragmentEnd(*r, b, e);
        if (b < e) f(*r);
    }
}

// The integers of a FORMAT field, whether its list came as one value per
// entry or as one comma-separated text (as read from an input record), into
// out (emptied first; a per-thread list keeps its storage across sites).
void intValues(const VariantContext::Values& values, std::vector<int>& out) {
    out.clear();
    // Both {"10", "3"} and {"10,3"} give 10 and 3. An empty text still yields one 0, so a
    // non-empty field never leaves the list empty and callers can read its first entry.
    for (const std::string& v : values)
        for (size_t at = 0; at <= v.size();) {
            out.push_back(atoi(v.c_str() + at));
            const size_t comma = v.find(',', at);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
}

// The index of the one genotype whose normalised probability rounds to 1,
// all others rounding to 0, when the log10 likelihoods show it without the
// powers of ten: every other one at least 1 (more past 5 genotypes) below
// it leaves it above 0.7 and each other below 0.1, far from 0.5 for any
// rounding of the sums. SIZE_MAX when they do not (NaN, infinities, close
// values).
size_t clearlyBest(const std::vector<double>& log10Likelihoods) {
    const size_t k = log10Likelihoods.size();
    if (k == 0) return SIZE_MAX;
    const size_t best = size_t(std::max_element(log10Likelihoods.begin(), log10Likelihoods.end()) -
                               log10Likelihoods.begin());
    const double top = log10Likelihoods[best];
    if (!std::isfinite(top)) return SIZE_MAX;
    // k - 1 others each at most 10^gap of the best: at most 0.4 together.
    const double gap = k <= 5 ? -1.0 : -1.0 - std::log10(double(k - 1));
    // With 10 genotypes the gap is -1 - log10(9), about -1.95, so the nine others add up to at
    // most 0.1 of the best. The negated comparison also rejects a NaN.
    for (size_t j = 0; j < k; j++)
        if (j != best && !(log10Likelihoods[j] - top <= gap)) return SIZE_MAX;
    return best;
}

// Position of a read offset from the nearer end of the read.
int positionValue(int o, int length) { return o < length / 2 ? o : length - o - 1; }

}  // namespace

// Counts allele copies in the samples' best genotypes. Two called diploid samples, 0/1 and 1/1,
// give AN 4, AC 3 and AF 0.750. The record stays untouched when no ALT is kept or no sample is
// called.
void AlleleCountAnnotator::annotate(VariantContext& record, const AnnotationContext& site) const {
    if (!hasKeptAlt(site) || site.header->samples.empty()) return;
    int an = 0;
    const size_t n = site.header->samples.size();
    for (size_t s = 0; s < n; s++)
        if (isCalled(site, s)) an += (*site.genotypeLikelihoods)[s].ploidy;
    if (an == 0) return;
    for (size_t j = 0; j < altCount(site); j++) {
        if ((*site.alts)[j].length == 0) continue;
        int ac = 0;
        // Index 0 of a best genotype is REF, hence j + 1. Each called sample needs an entry in
        // bestGenotypeCounts.
        for (size_t s = 0; s < n; s++)
            if (isCalled(site, s) && j + 1 < site.bestGenotypeCounts[s].size()) ac += site.bestGenotypeCounts[s][j + 1];
        addInfoIfEnabled(record, site, "AC", ac);
        addInfoIfEnabled(record, site, "AF", "%.3f", double(ac) / an);
        if (site.acResult && j < site.acResult->mleAC.size()) {
            const int mle = site.acResult->mleAC[j];
            addInfoIfEnabled(record, site, "MLEAC", mle);
            addInfoIfEnabled(record, site, "MLEAF", "%.3f", double(mle) / an);
        }
    }
    addInfoIfEnabled(record, site, "AN", an);
}

// Works in three steps: depths from AD, then read totals or merged sums, then QD. The AD pass has
// to come first, because countRead() and the merged branch add to depth[] only where AD gave no
// value.
void CoverageAnnotator::annotate(VariantContext& record, const AnnotationContext& site) const {
    const std::vector<std::string>& samples = site.header->samples;
    const size_t n = samples.size();
    static thread_local std::vector<int64_t> depth;
    // depth[s] carries two kinds of value: 0 or more is an AD sum, negative is -1 minus the reads
    // counted instead. Three reads on a non-REF sample without AD take it from -1 to -4, which the
    // fallback below decodes as 3.
    depth.assign(n, -1);
    int64_t variantDepth = 0;
    for (size_t s = 0; s < n; s++) {
        if (!isNonRef(site, s)) continue;
        const VariantContext::Values& ad = record.getFormat(samples[s].c_str(), "AD");
        if (ad.empty()) continue;
        static thread_local std::vector<int> v;
        intValues(ad, v);
        int64_t sum = 0;
        for (int x : v) sum += x;
        depth[s] = sum;
        // A sample counts here only with at least two reads beyond REF: AD 10,2 gives 12 > 11 and
        // counts, AD 10,1 gives 11 and does not.
        if (sum > v[0] + 1) variantDepth += sum;
    }
    int64_t total = 0, mqCount = 0, dp = -1;
    double mqSquareSum = 0;
    auto countRead = [&](const Read& r) {
        total++;
        // Mapping quality 255 means unavailable in SAM, so such a read adds to the depth but not
        // to the RMS.
        if (r.mapq != 255) {
            mqCount++;
            mqSquareSum += double(r.mapq) * r.mapq;
        }
        const int s = sampleOf(r);
        if (s >= 0 && size_t(s) < n && isNonRef(site, size_t(s)) && depth[size_t(s)] < 0) depth[size_t(s)]--;
    };
    const bool merged = !site.pileup && !site.reads;
    if (site.pileup) {
        forCoveringReads(site, countRead);
        if (total == 0) return;
    } else if (site.reads) {
        for (size_t k = 0; k < site.reads->size(); k++)
            if (isCounted(site, k) && (*site.reads)[k].read) countRead(*(*site.reads)[k].read);
        if (total == 0) return;
    } else {
        const VariantContext::Values& info = record.getInfo("DP");
        const VariantContext::Values& raw = record.getInfo("RAW_MQ");
        // When MQ is already present dp stays -1, which stops the code below from writing another.
        if (!record.hasInfo("MQ") && !info.empty() && !raw.empty()) {
            dp = atoll(info[0].c_str());
            mqSquareSum = double(int64_t(strtod(raw[0].c_str(), nullptr)));
        }
        record.eraseInfo("RAW_MQ");
        for (size_t s = 0; s < n; s++) {
            const char* name = samples[s].c_str();
            // The squares are divided by the depth without the hom-REF samples: DP 110 less a
            // MIN_DP of 10 leaves 100, and RAW_MQ 360000 then gives MQ sqrt(3600) = 60.
            if (isHomRef(site, s) && dp >= 0) {
                const VariantContext::Values& minDp = record.getFormat(name, "MIN_DP");
                if (!minDp.empty()) dp -= atoll(minDp[0].c_str());
            }
            if (isNonRef(site, s) && depth[s] < 0) {
                const VariantContext::Values& fdp = record.getFormat(name, "DP");
                if (!fdp.empty()) depth[s] -= atoll(fdp[0].c_str());
            }
            record.eraseFormat(name, "MIN_DP");
        }
    }
    if (!merged) addInfoIfEnabled(record, site, "DP", int(total));
    if (site.emitMode == 3) {
        addInfoIfEnabled(record, site, "RAW_MQ", mqSquareSum);
    } else if (!merged) {
        addInfoIfEnabled(record, site, "MQ", mqCount ? std::sqrt(mqSquareSum / double(mqCount)) : 0.0);
    } else if (dp >= 0) {
        addInfoIfEnabled(record, site, "MQ", dp ? std::sqrt(mqSquareSum / double(dp)) : 0.0);
    }
    // Falls back to all non-REF samples when none passed the two-read test; a negative entry
    // decodes as -depth - 1, so an untouched -1 adds 0.
    if (variantDepth == 0)
        for (size_t s = 0; s < n; s++) variantDepth += depth[s] >= 0 ? depth[s] : -depth[s] - 1;
    if (variantDepth < 1 || site.typeMask == 0) return;
    double f = 1;
    // For type masks other than 1, QUAL is also divided by a third of the mean change per ALT
    // copy, but by no less than 1. ALTs that differ from REF by 12 and 3 bases, with one copy
    // each, give 15 / 2 / 3 = 2.5.
    if (site.typeMask != 1 && site.pileup && site.reads) {
        double weighted = 0, copies = 0;
        for (size_t j = 0; j < altCount(site); j++) {
            const Allele& alt = (*site.alts)[j];
            if (alt.length == 0) continue;
            int d = std::abs(site.ref->length - alt.length);
            if (d == 0)
                for (int i = 0; i < alt.length; i++) d += site.ref->bases[i] != alt.bases[i];
            int c = 0;
            for (size_t s = 0; s < n; s++)
                if (isCalled(site, s) && j + 1 < site.bestGenotypeCounts[s].size()) c += site.bestGenotypeCounts[s][j + 1];
            weighted += double(d) * c;
            copies += c;
        }
        if (copies > 0) f = std::max(1.0, weighted / copies / 3);
    }
    double qd = site.qual / (double(variantDepth) * f);
    // Ratios of 35 and above are all written as 30, so 34.9 can appear in the output but 36
    // cannot.
    if (qd >= 35) qd = 30.0;
    addInfoIfEnabled(record, site, "QD", qd);
}

// Mean and deviation arrive ready in the site, where NaN means there is none to write; NCC is
// offered even when it is 0.
void GQStatAnnotator::annotate(VariantContext& record, const AnnotationContext& site) const {
    int noCall = 0;
    for (size_t s = 0; s < site.header->samples.size(); s++) noCall += !isCalled(site, s);
    addInfoIfEnabled(record, site, "NCC", noCall);
    if (!std::isnan(site.gqMean)) addInfoIfEnabled(record, site, "GQ_MEAN", site.gqMean);
    if (!std::isnan(site.gqStdDev)) addInfoIfEnabled(record, site, "GQ_STDDEV", site.gqStdDev);
}

void InbreedingAnnotator::annotate(VariantContext& record, const AnnotationContext& site) const {
    if (site.typeMask == 0) return;
    const size_t nAlleles = altCount(site) + 1;
    static thread_local std::vector<int> number;  // per allele: its number among the kept, or -1
    number.assign(nAlleles, -1);
    int kept = 0;
    for (size_t a = 0; a < nAlleles; a++)
        if (a == 0 || (*site.alts)[a - 1].length > 0) number[a] = kept++;
    static thread_local std::vector<double> probs;
    // Fewer than ten samples write no InbreedingCoeff: only the rounded
    // probabilities count then.
    const bool roundsOnly = site.header->samples.size() < 10;
    int n = 0;
    HetCounts counts;
    double homRefSum = 0, hetSum = 0, homVarSum = 0;
    for (size_t s = 0; s < site.header->samples.size(); s++) {
        if (!isCalled(site, s)) continue;
        const GenotypeLikelihoods& g = (*site.genotypeLikelihoods)[s];
        if (g.ploidy != 2) continue;
        const std::vector<int>& best = site.bestGenotypeCounts[s];
        int a = -1, b = -1;
        bool droppedCopy = false;
        // After the loop a and b are the two allele numbers: 0/2 gives a = 0 and b = 2, and 1/1
        // gives 1 for both. Alleles come in ascending order, so b is the larger.
        for (size_t x = 0; x < best.size() && x < nAlleles; x++) {
            if (best[x] == 0) continue;
            if (number[x] < 0) droppedCopy = true;
            if (best[x] == 2) a = b = number[x];
            else if (a == -1) a = number[x];
            else b = number[x];
        }
        // A best genotype holding a dropped allele has no place in the
        // kept alleles' genotypes: the sample is left out.
        if (droppedCopy) continue;
        n++;
        // REF hets and homozygotes go by their likelihoods. A genotype of two different ALTs skips
        // them and counts as one full hom-ALT in the else branch.
        if (a == 0 || b == 0 || a == b) {
            probs.clear();
            for (size_t j = 0; j < nAlleles; j++) {
                for (size_t k = 0; k <= j; k++) {
                    // VCF order puts diploid genotype k/j at k + j(j+1)/2. Skipping pairs with a
                    // dropped allele keeps that order, so probs can be indexed by the new numbers.
                    const size_t at = k + j * (j + 1) / 2;
                    if (number[j] >= 0 && number[k] >= 0 && at < g.log10Likelihoods.size())
                        probs.push_back(g.log10Likelihoods[at]);
                }
            }
            // r is the ALT compared with REF; a hom-REF sample takes ALT 1. For r = 2 the het 0/2
            // sits at 3 and the hom-ALT 2/2 at 5.
            const int r = a == 0 && b == 0 ? 1 : b;
            const size_t het = size_t(r * (r + 1) / 2), homVar = size_t(r + r * (r + 1) / 2);
            if (homVar >= probs.size()) {
                // Undoes the count: with too few likelihoods, or no kept ALT at all, there is no
                // hom-ALT entry to read.
                n--;
                continue;
            }
            const size_t best = roundsOnly ? clearlyBest(probs) : SIZE_MAX;
            if (best != SIZE_MAX) {
                counts.homRef += best == 0;
                counts.het += best == het;
                counts.homAlt += best == homVar;
                continue;
            }
            LogSpaceMath::normalizeLog10(probs, false, false);
            homRefSum += probs[0];
            hetSum += probs[het];
            homVarSum += probs[homVar];
            // Rounding can leave a sample out of all three counts: 0.4, 0.35 and 0.25 each round
            // to 0.
            counts.homRef += int(std::round(probs[0]));
            counts.het += int(std::round(probs[het]));
            counts.homAlt += int(std::round(probs[homVar]));
        } else {
            counts.homAlt++;
            homVarSum += 1.0;
        }
    }
    if (n >= 10) {
        // p is the REF allele frequency. Ten samples with sums 5, 2 and 3 give p = 0.6 and 4.8
        // expected hets, so the coefficient is 1 - 2 / 4.8 = 0.5833.
        const double p = (homRefSum + 0.5 * hetSum) / (homRefSum + hetSum + homVarSum);
        // Deep hom-var samples leave no REF probability that a double holds:
        // with no heterozygosity to expect the coefficient is 0 / 0 and is
        // not written.
        const double expectedHet = 2.0 * n * p * (1 - p);
        if (expectedHet > 0) addInfoIfEnabled(record, site, "InbreedingCoeff", "%.4f", 1 - hetSum / expectedHet);
    }
    if (n >= 1) {
        // log10(0) would be minus infinity, so a p-value of 0 is written as 2147483647; 0.01 gives
        // 20.
        const double x = excessHetPValue(counts);
        addInfoIfEnabled(record, site, "ExcessHet", "%.4f", x == 0 ? 2147483647.0 : -10 * std::log10(x));
    }
}

// Type masks 0 and 1 count the pileup reads over the site and others the scored clips; without a
// pileup all use the clips. A source that yields no reads writes nothing.
void MQZeroAnnotator::annotate(VariantContext& record, const AnnotationContext& site) const {
    int total = 0, mq0 = 0;
    if ((site.typeMask == 0 || site.typeMask == 1) && site.pileup) {
        forCoveringReads(site, [&](const Read& r) {
            total++;
            mq0 += r.mapq == 0;
        });
        if (total == 0) return;
    } else if (site.reads) {
        for (size_t k = 0; k < site.reads->size(); k++) {
            if (!isCounted(site, k) || !(*site.reads)[k].read) continue;
            total++;
            mq0 += (*site.reads)[k].read->mapq == 0;
        }
        if (total == 0) return;
    }
    addInfoIfEnabled(record, site, "MQ0", mq0);
}

namespace {
// Small tables stay out of above2, which feeds the Fisher test behind FS, but still enter total,
// which feeds SOR: a sample with 2 reads affects SOR only.
void addTable(const StrandTable& t, StrandTable& total, StrandTable& above2) {
    if (t.sum() > 0) total.add(t);
    if (t.sum() > 2) above2.add(t);
}
}  // namespace

// Builds one 2x2 table per sample, with cells in the order REF forward, REF reverse, ALT forward,
// ALT reverse, and pools them over the samples.
void StrandBiasAnnotator::annotate(VariantContext& record, const AnnotationContext& site) const {
    const std::vector<std::string>& samples = site.header->samples;
    StrandTable total, above2, totalQ;
    double p = 1;
    if (site.typeMask == 1 && site.pileup) {
        const uint32_t pos = uint32_t(site.pos);
        int64_t siteReads = 0;
        for (size_t s = 0; s < samples.size(); s++) {
            StrandTable t, tq;
            for (const Read* r : site.pileupOf(s)) {
                siteReads++;
                if (r->mapq < 1 || r->mapq > 254) continue;
                const int o = readOffsetAt(*r, 0, UINT32_MAX, pos, Read::kBlockAligned);
                if (o < 0) continue;
                const int bq = r->qualities()[o];
                if (bq < 6) continue;
                const char base = r->sequence()[o];
                int cell;
                // Only the first base of each allele is compared; a read base that matches neither
                // REF nor a kept ALT is left out of the table.
                if (base == site.ref->bases[0]) {
                    cell = 0;
                } else {
                    bool alt = false;
                    for (size_t j = 0; j < altCount(site) && !alt; j++)
                        alt = (*site.alts)[j].length > 0 && (*site.alts)[j].bases[0] == base;
                    if (!alt) continue;
                    cell = 2;
                }
                cell += (r->flag & 0x10) ? 1 : 0;
                t.cell[cell]++;
                // The stricter table takes a read only if both its base and its mapping quality
                // exceed 16.
                if (std::min<int>(bq, r->mapq) > 16) tq.cell[cell]++;
            }
            addTable(t, total, above2);
            if (tq.sum() > 2) totalQ.add(tq);
        }
        if (siteReads == 0) return;
        StrandTable a = totalQ, b = above2;
        // The larger p-value is the weaker evidence, so bias must show in both the strict and the
        // plain table.
        p = std::max(fisherTablePValue(a), fisherTablePValue(b));
    } else if (site.reads) {
        int64_t siteReads = 0;
        for (size_t s = 0; s < samples.size(); s++) {
            StrandTable t;
            for (size_t k : site.readsOf(s)) {
                const Read* r = (*site.reads)[k].read;
                siteReads++;
                const int best = informativeAllele(site, k);
                if (best < 0) continue;
                // Support for a dropped ALT belongs to neither row of the table.
                if (best > 0 && (*site.alts)[size_t(best) - 1].length == 0) continue;
                t.cell[(best == 0 ? 0 : 2) + ((r->flag & 0x10) ? 1 : 0)]++;
            }
            addTable(t, total, above2);
        }
        if (siteReads == 0) return;
        StrandTable b = above2;
        p = fisherTablePValue(b);
    } else {
        int counted = 0;
        for (size_t s = 0; s < samples.size(); s++) {
            const char* name = samples[s].c_str();
            const VariantContext::Values& sb = record.getFormat(name, "SB");
            if (isCalled(site, s) && !sb.empty()) {
                StrandTable t;
                static thread_local std::vector<int> v;
                intValues(sb, v);
                for (size_t i = 0; i < 4 && i < v.size(); i++) t.cell[i] = v[i];
                addTable(t, total, above2);
                counted++;
            }
            record.eraseFormat(name, "SB");
        }
        if (counted == 0) return;
        StrandTable b = above2;
        p = fisherTablePValue(b);
    }
    // The max keeps FS at 0.000 for p = 1, where the product is -0.0, and for a p rounded to just
    // above 1, where it would be negative. p = 0.001 gives 30.000.
    addInfoIfEnabled(record, site, "FS", "%.3f", std::max(0.0, -10 * std::log10(p)));
    addInfoIfEnabled(record, site, "SOR", "%.3f", strandOddsRatio(total));
}

void RankSumAnnotator::annotate(VariantContext& record, const AnnotationContext& site) const {
    // The first four names must stay in the order of values[] below, which is indexed with the
    // same i.
    static const char* const kFields[] = {"BaseQRankSum", "ClippingRankSum", "MQRankSum",
                                          "ReadPosRankSum", "ReadPosEndDist", "NBQ"};
    if (site.typeMask == 0) {
        if (!site.reads && !site.pileup)
            for (const char* f : kFields) record.eraseInfo(f);
        return;
    }
    // [0] REF, [1] ALT.
    static thread_local std::vector<double> baseQ[2], mapQ[2], readPos[2], clipping[2];
    // The lists outlive the call; unless emptied, they would mix in reads of an earlier site on
    // this thread.
    for (int g = 0; g < 2; g++) baseQ[g].clear(), mapQ[g].clear(), readPos[g].clear(), clipping[g].clear();
    double endDistSum = 0, nbqSum = 0;
    int64_t endDistCount = 0, nbqCount = 0;
    const uint32_t pos = uint32_t(site.pos);
    auto addRead = [&](const Read& r, int group, int o) {
        const int L = r.seqLen;
        const uint8_t* q = r.qualities();
        baseQ[group].push_back(q[o]);
        mapQ[group].push_back(r.mapq);
        readPos[group].push_back(positionValue(o, L));
        if (group == 1) {
            // Sums up to 11 base qualities, the one at the site included; at offset 2 the window
            // is cut to offsets 0 to 7.
            for (int i = std::max(0, o - 5); i <= std::min(L - 1, o + 5); i++) nbqSum += q[i], nbqCount++;
            endDistCount++;
            endDistSum += positionValue(o, L);
        }
    };
    if (site.reads) {
        for (size_t k = 0; k < site.reads->size(); k++) {
            const ReadClip& clip = (*site.reads)[k];
            if (!clip.read || clip.read->mapq < 1 || clip.read->mapq > 254) continue;
            const int best = informativeAllele(site, k);
            if (best < 0) continue;
            const int group = best == 0 ? 0 : 1;
            // Deletion blocks are accepted here too, so a read with a deletion over the site can
            // still contribute; the pileup branch takes aligned bases only.
            const int o = readOffsetAt(*clip.read, 0, UINT32_MAX, pos, Read::kBlockAligned | Read::kBlockDeletion);
            if (o >= 0) addRead(*clip.read, group, o);
            // Number of read bases outside the clip: a 150-base read with a 140-base clip gives
            // 10. It is recorded even if the site has no offset in the read, unlike the other
            // lists.
            if (!site.pileup) clipping[group].push_back(clip.read->seqLen - (clip.readEnd - clip.readBeg));
        }
    } else if (site.pileup) {
        for (const Read* r : *site.pileup) {
            if (uint32_t(r->pos) > pos) break;
            if (uint32_t(r->end) <= pos || r->mapq < 1 || r->mapq > 254) continue;
            const int o = readOffsetAt(*r, 0, UINT32_MAX, pos, Read::kBlockAligned);
            if (o < 0 || r->qualities()[o] < 6) continue;
            // A base that differs from the first REF base goes to the ALT group, whether or not it
            // is a listed ALT.
            addRead(*r, r->sequence()[o] == site.ref->bases[0] ? 0 : 1, o);
        }
    }
    const double values[] = {rankSumTest(baseQ[1], baseQ[0]), rankSumTest(clipping[1], clipping[0]),
                             rankSumTest(mapQ[1], mapQ[0]), rankSumTest(readPos[1], readPos[0])};
    for (int i = 0; i < 4; i++)
        if (!std::isnan(values[i])) addInfoIfEnabled(record, site, kFields[i], "%.3f", values[i]);
    if (endDistCount > 0) addInfoIfEnabled(record, site, "ReadPosEndDist", "%.3f", endDistSum / double(endDistCount));
    if (nbqCount > 0) addInfoIfEnabled(record, site, "NBQ", "%.3f", nbqSum / double(nbqCount));
}

// Constructed in this order, each registering its IDs.
static const AlleleCountAnnotator alleleCountAnnotator;
// Objects in one source file are constructed in order of definition, so moving a line changes the
// registration order.
static const CoverageAnnotator coverageAnnotator;
static const GQStatAnnotator gqStatAnnotator;
static const InbreedingAnnotator inbreedingAnnotator;
static const MQZeroAnnotator mqZeroAnnotator;
static const RankSumAnnotator rankSumAnnotator;
static const StrandBiasAnnotator strandBiasAnnotator;
