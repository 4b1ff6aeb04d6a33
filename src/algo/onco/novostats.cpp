/*
 * Turns the log10 allele likelihoods of the reads at one locus into tumour and normal evidence,
 * and the summary of a record into p-values, QUAL and drop or filter decisions. The likelihood
 * matrix is shared state: calcTNInfo may rewrite its REF column in syn mode, so calls that follow
 * on the same locus measure reads against the corrected reference. The record functions work on a
 * NovoSiteInfo filled beforehand. The level-4 filter only reads the p-values and event distances,
 * so novoPValues and novoEditDistances have to run before it.
 */
#include "algo/onco/novostats.h"

#include <algorithm>
#include <boost/math/distributions/hypergeometric.hpp>
#include <cmath>

#include "algo/onco/synthresholds.h"
#include "driver/logspacemath.h"

namespace {

// Halves a likelihood in log10 space, for the equal weight of the two alleles of a genotype.
const double kLog10Two = std::log10(2.0);

void traceValues(FILE* f, const char* label, const std::vector<double>& v) {
    fputs(label, f);
    for (double x : v) fprintf(f, "\t%.6f", x);
    fputc('\n', f);
}

}  // namespace

// The likelihood vectors have one entry more than the ALT vectors, for REF in entry 0. They start
// at 0 because log10 likelihoods are summed into them.
void TNInfo::reset(int nAlts) {
    bestAllele1 = bestAllele2 = -1;
    af.assign(size_t(nAlts), 0.0);
    ref.assign(size_t(nAlts), 0);
    alt.assign(size_t(nAlts), 0);
    tumorGL.assign(size_t(nAlts) + 1, 0.0);
    normalGL.assign(size_t(nAlts) + 1, 0.0);
    normalGLF.assign(size_t(nAlts) + 1, 0.0);
}

void calcTNInfo(const NovoParams& params, const NovoLocus& locus, int32_t mask, TNInfo& info) {
    const int nAlleles = locus.nAlleles;
    const int nAlts = nAlleles - 1;

    // Best normal genotype (a <= b), first strict maximum in row order.
    std::vector<double> genotypes(size_t(nAlleles) * size_t(nAlleles), 0.0);
    // Each normal read adds log10((10^La + 10^Lb) / 2), which for a == b comes down to about La.
    // Only cells with a <= b are filled and read.
    for (size_t r = 0; r < locus.nReads; r++) {
        if (locus.tumor[r] || !locus.has(r, mask)) continue;
        for (int a = 0; a < nAlleles; a++)
            for (int b = a; b < nAlleles; b++)
                genotypes[size_t(a * nAlleles + b)] +=
                    LogSpaceMath::approxLog10Sum(locus.L(r, a) - kLog10Two, locus.L(r, b) - kLog10Two);
    }
    // Starting from hom-REF with a strict comparison lets REF win ties; without usable normal
    // reads all sums are 0 and the genotype stays (0, 0), so no correction follows.
    int bestA = 0, bestB = 0;
    double best = genotypes[0];
    for (int a = 0; a < nAlleles; a++)
        for (int b = a; b < nAlleles; b++)
            if (genotypes[size_t(a * nAlleles + b)] > best) {
                best = genotypes[size_t(a * nAlleles + b)];
                bestA = a;
                bestB = b;
            }
    info.bestAllele1 = bestA;
    info.bestAllele2 = bestB;
    if (locus.trace) fprintf(locus.trace, "besti=%d bestj=%d bestL=%f\n", bestA, bestB, best);

    // A normal that is not hom-REF here makes its genotype the reference
    // every read is measured against, for the rest of the locus.
    if (params.synLevel >= 1 && params.synLevel <= 4 && (bestA != 0 || bestB != 0)) {
        // Tumour reads are corrected as well as normal ones. Both likelihoods are read before
        // column 0 is written, since the genotype may itself contain REF. For genotype (0, 1) and
        // a read with -5 for REF and 0 for ALT, the new REF value is about -0.301.
        for (size_t r = 0; r < locus.nReads; r++) {
            if (!locus.has(r, mask)) continue;
            double la = locus.L(r, bestA), lb = locus.L(r, bestB);
            locus.lik[r * size_t(nAlleles)] =
                bestA == bestB ? la : LogSpaceMath::approxLog10Sum(la - kLog10Two, lb - kLog10Two);
        }
    }

    for (size_t r = 0; r < locus.nReads; r++) {
        if (!locus.tumor[r] || !locus.has(r, mask)) continue;
        double lr = locus.L(r, 0);
        for (int k = 0; k < nAlts; k++) {
            double lk = locus.L(r, k + 1);
            // A margin below 0.1, a likelihood ratio under about 1.26, tells the alleles too
            // poorly apart, so the read counts for neither side. Each ALT is compared with REF
            // alone: 3 ALT and 9 REF reads give a fraction of 0.25.
            if (std::fabs(lr - lk) >= 0.1) {
                if (lr > lk)
                    info.ref[size_t(k)]++;
                else
                    info.alt[size_t(k)]++;
            }
        }
    }
    for (int k = 0; k < nAlts; k++) {
        int32_t n = info.ref[size_t(k)] + info.alt[size_t(k)];
        info.af[size_t(k)] = n > 0 ? double(info.alt[size_t(k)]) / n : 0.0;
    }

    std::vector<double> tumorLogF(static_cast<size_t>(nAlts)), tumorLog1F(static_cast<size_t>(nAlts));
    std::vector<double> normalLogF(static_cast<size_t>(nAlts)), normalLog1F(static_cast<size_t>(nAlts));
    for (int k = 0; k < nAlts; k++) {
        // Both fractions come from the tumour reads; only the floors differ. With the default
        // normal floor, a tumour fraction of 0.05 is tested in the normal as 0.2.
        double ft = std::max(info.af[size_t(k)], params.tumorAfFloor);
        double fn = std::max(info.af[size_t(k)], params.normalAfFloor);
        tumorLogF[size_t(k)] = std::log10(ft);
        tumorLog1F[size_t(k)] = std::log10(1 - ft);
        normalLogF[size_t(k)] = std::log10(fn);
        normalLog1F[size_t(k)] = std::log10(1 - fn);
    }
    for (size_t r = 0; r < locus.nReads; r++) {
        if (!locus.has(r, mask)) continue;
        double lr = locus.L(r, 0);
        if (locus.tumor[r]) {
            info.tumorGL[0] += lr;
            // Every read is modelled as a mixture, f times the ALT likelihood plus 1 - f times the
            // REF likelihood, added up in log10.
            for (int k = 0; k < nAlts; k++)
                info.tumorGL[size_t(k) + 1] += LogSpaceMath::approxLog10Sum(
                    tumorLogF[size_t(k)] + locus.L(r, k + 1), tumorLog1F[size_t(k)] + lr);
        } else {
            // Normal reads of mapping quality 0 are kept out of normalGL, whose ALT entries assume
            // an even REF/ALT mix, but still count in normalGLF, which uses the floored fraction.
            if (locus.mapq[r] != 0) {
                info.normalGL[0] += lr;
                for (int k = 0; k < nAlts; k++)
                    info.normalGL[size_t(k) + 1] += LogSpaceMath::approxLog10Sum(locus.L(r, k + 1), lr) - kLog10Two;
            }
            info.normalGLF[0] += lr;
            for (int k = 0; k < nAlts; k++)
                info.normalGLF[size_t(k) + 1] += LogSpaceMath::approxLog10Sum(
                    normalLogF[size_t(k)] + locus.L(r, k + 1), normalLog1F[size_t(k)] + lr);
        }
    }
    if (locus.trace) {
        traceValues(locus.trace, "Calculated allelic fraction :", info.af);
        traceValues(locus.trace, "Calculated tumorGLs :", info.tumorGL);
        traceValues(locus.trace, "Calculated normalGLs :", info.normalGL);
        traceValues(locus.trace, "Calculated normalGLFs :", info.normalGLF);
    }
}

double novoSigThreshold(const NovoParams& params, const NovoLocus& locus, int altIndex) {
    double sum = 0;
    int n = 0;
    for (size_t r = 0; r < locus.nReads; r++) {
        if (!locus.tumor[r]) continue;
        // A NaN row fails the comparison below and so drops out of the mean. Margins of 4 and 6
        // with factor 0.5 give a threshold of 2.5; with no supporting read the result is 0.1.
        double d = locus.L(r, altIndex + 1) - locus.L(r, 0);
        if (d >= 0.1) {
            sum += d;
            n++;
        }
    }
    double mean = n > 0 ? sum / n : 0.0;
    return std::max(mean * params.sigThresholdFactor, 0.1);
}

void calcAltRefCnt(const NovoParams& params, const NovoLocus& locus, int32_t mask, int altIndex, AltRefCounts& c) {
    c.fill(0);
    const int k = altIndex + 1;
    double sig = novoSigThreshold(params, locus, altIndex);
    if (locus.trace) fprintf(locus.trace, "call_alt_idx = %d sig_thresh = %f\n", altIndex, sig);
    for (size_t r = 0; r < locus.nReads; r++) {
        if (!locus.tumor[r]) continue;
        double lk = locus.L(r, k), lr = locus.L(r, 0), d = lk - lr;
        if (locus.trace && locus.printRead && d >= 0.1) locus.printRead("tumorAlt ", r);
        if (std::fabs(d) >= sig) c[lk > lr ? 0 : 1]++;
    }
    if (locus.trace) fprintf(locus.trace, "high confidence tumor alt cnt = %d, depth = %d\n", c[0], c[0] + c[1]);
    // Without a normal, entries 2 to 5 keep the zeros from fill.
    if (!locus.hasNormal) return;
    for (size_t r = 0; r < locus.nReads; r++) {
        if (locus.tumor[r] || !locus.has(r, mask)) continue;
        double lk = locus.L(r, k), lr = locus.L(r, 0), d = lk - lr;
        // The normal is counted twice, at the fixed 0.1 and at the tumour-derived threshold. As
        // the latter is never below 0.1, c[4] cannot exceed c[2], nor c[5] exceed c[3].
        if (std::fabs(d) >= 0.1) {
            if (lr > lk) {
                c[3]++;
            } else {
                c[2]++;
                if (locus.trace && locus.printRead) locus.printRead("normalAlt ", r);
            }
        }
        if (std::fabs(d) >= sig) c[lk > lr ? 4 : 5]++;
    }
    if (locus.trace) fprintf(locus.trace, "high confidence normal alt cnt = %d, depth = %d\n", c[4], c[4] + c[5]);
}

double fisherExactPValue(unsigned a, unsigned b, unsigned x, unsigned c) {
    unsigned r = x + a, n = x + c, total = x + a + b + c;
    if (total == 0) return 1.0;  // the empty table is its own whole distribution
    boost::math::hypergeometric_distribution<double> dist(r, n, total);
    double p = 0;
    // The top-left cell can grow only until a or c is used up. For x = 2, b = 2 and a = c = 0 the
    // sum has a single term, 1/6.
    for (unsigned i = x, last = x + std::min(a, c); i <= last; i++) p += boost::math::pdf(dist, i);
    return p;
}

double novoQual(double tlod, double minTumorLod, bool hasNormal, double nlod, double normalLodThreshold) {
    // Treats the shortfall from each threshold as error odds s, turned into a probability by s /
    // (1 + s). A TLOD 2 above the minimum gives s = 0.01 and a QUAL of about 20.04; with a normal
    // that also clears its threshold by 2, the odds add up and QUAL is about 17.1.
    double s = std::pow(10.0, -(tlod - minTumorLod));
    double p;
    if (!hasNormal) {
        // Infinite odds would give infinity over infinity, a NaN, so the probability is set to its
        // limit of 1, which makes QUAL 0.
        p = std::isinf(s) ? 1.0 : s / (1 + s);
    } else {
        double n = std::pow(10.0, -(nlod - normalLodThreshold));
        p = std::isinf(s) || std::isinf(n) ? 1.0 : (s + n) / (s + 1 + n);
    }
    // When the odds underflow to 0 the logarithm would be infinite; for tiny s the formula tends
    // to ten times the margin, which is returned instead.
    if (p == 0) return 10 * (tlod - minTumorLod);
    return -10 * std::log10(p);
}

void novoPValues(NovoSiteInfo& s, bool lowmq) {
    // Negative values are held at 0 before the cast, which would otherwise wrap them to huge
    // counts. A depth of 40 with AF 0.12 gives 4.8, taken as 5 reads.
    auto u = [](double v) { return unsigned(std::max(0L, std::lround(v))); };
    s.pv = fisherExactPValue(u(s.tumorAfDepth), u(s.normalAfDepth), u(s.tumorAfDepth * s.tumorAf),
                             u(s.normalAfDepth * s.normalAf));
    s.pv2 = fisherExactPValue(u(s.tumorAfDepth), u(s.normalAfDepth), u(s.tumorAltHc), u(s.normalAltHc));
    if (!lowmq) return;
    s.pvLowmq = fisherExactPValue(u(s.tumorAfDepthLowmq), u(s.normalAfDepthLowmq),
                                  u(s.tumorAfDepthLowmq * s.tumorAfLowmq), u(s.normalAfDepthLowmq * s.normalAfLowmq));
    s.pvLowmq2 = fisherExactPValue(u(s.tumorAfDepthLowmq), u(s.normalAfDepthLowmq), u(s.tumorAltHcLowmq),
                                   u(s.normalAltHcLowmq));
}

bool synDropRecord(NovoSiteInfo& s, int synLevel, bool hasNormal) {
    bool germline = hasNormal && (s.nlodf < 0.5 || s.nlodfLowmq < 0.5 || s.normalAltHc > 2 || s.normalAf > 0.05);
    if (germline) return true;
    // A measure is weak only if both its plain and its lowmq value fall short: a TLOD of 3 passes
    // when the lowmq TLOD is 5.
    bool weak = (s.tlod < 4 && s.tlodLowmq < 4) || (s.tumorAf < 0.04 && s.tumorAfLowmq < 0.04);
    if (weak) return true;
    if (synLevel >= 3 && hasNormal) {
        // All four p-values are stored in the record as a side effect; a record dropped earlier
        // leaves without them.
        novoPValues(s, true);
        if (s.pv > 0.2 || s.pv2 > 0.2) return true;
    }
    return false;
}

void novoEditDistances(const std::vector<int64_t>& pos, std::vector<NovoSiteInfo*>& sites) {
    const size_t n = pos.size();
    for (size_t i = 0; i < n; i++) {
        NovoSiteInfo& s = *sites[i];
        s.ecnt = int32_t(n);
        s.minEd = s.maxEd = 0;
        if (n < 2) continue;
        int64_t maxEd = 0;
        // The span from the first position is the same for each record, while the minimum looks
        // only at direct neighbours, which suffices for sorted positions. Positions 100, 110 and
        // 150 give a maximum of 50 and minimums of 10, 10 and 40.
        for (size_t j = 1; j < n; j++) maxEd = std::max(maxEd, pos[j] - pos[0]);
        int64_t minEd = INT64_MAX;
        if (i > 0) minEd = std::min(minEd, pos[i] - pos[i - 1]);
        if (i + 1 < n) minEd = std::min(minEd, pos[i + 1] - pos[i]);
        s.maxEd = int32_t(maxEd);
        s.minEd = int32_t(minEd);
    }
}

const char* synLevel4Filter(const NovoSiteInfo& s, const double* T, bool hasNormal) {
    using S = SynThresholds;
    // The order of the rules decides which name a record gets when several match. Here either
    // shortfall is enough.
    if (T[S::kMinTlodLowmq] > s.tlodLowmq || T[S::kMinTafLowmq] > s.tumorAfLowmq) return "t_lod_fstar";
    if (hasNormal) {
        if (s.nlodfLowmq < T[s.germlineAtRisk ? S::kMinNlodLowmqDb : S::kMinNlodfLowmq]) return "germline_risk";
        if (s.pv > T[S::kMaxPv] || s.pv2 > T[S::kMaxPv2]) return "germline_risk";
        // Needs a high ALT quality sum in the normal and, besides, too many ALT reads, by share of
        // depth or by number. Taking the depth as at least 1 keeps the share limit from collapsing
        // to 0 at an uncovered locus.
        if (s.normalAltQsum > T[S::kAltInNormalQss] &&
            (s.normalAltHcLowmq > std::max<double>(s.normalAfDepthLowmq, 1) * T[S::kAltInNormalNafhcLowmq] ||
             s.normalAltHcLowmq > T[S::kAltInNormalNhcLowmq]))
            return "alt_allele_in_normal";
    }
    // The minEd > 0 test leaves out lone records and records sharing a position with a neighbour.
    if (s.ecnt > T[S::kClusterEcnt] && s.minEd > 0 && s.minEd < T[S::kClusterMinEd]) return "clustered_events";
    if (s.ecnt >= T[S::kHomologousEcnt]) return "homologous_mapping_event";
    if (hasNormal && s.ecnt > T[S::kMultiEventsAltInNormalEcnt] &&
        s.normalAltHcLowmq > T[S::kMultiEventsAltInNormalNhcLowmq])
        return "multi_event_alt_allele_in_normal";
    return nullptr;
}
