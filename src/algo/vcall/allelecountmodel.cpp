/*
 * Works out how many ALT copies a site's samples carry and turns that into posteriors and a QUAL.
 * Engine::computeQual counts chromosomes, fetches cached priors and picks a model by ploidy. The
 * bi-allelic models fill one column per count k, whose entry j is the log10 likelihood of k copies
 * among the first j informative samples, and finishResult condenses the last entries. The
 * multi-allelic models reduce the samples to a bi-allelic problem per ALT, and once more for the
 * site total, and run the same code on each. Work buffers are static per thread, so a running
 * model must not be entered again on its thread.
 */
#include "algo/vcall/allelecountmodel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "algo/vcall/variantcallalgo.h"
#include "driver/logspacemath.h"

namespace {

constexpr double kNegInf = -INFINITY;
constexpr double kEarlyStop = 6.0;
// A finite log10 value for as good as impossible. As an absence posterior its phred form is ten
// million, so computeQual passes such an ALT at ordinary emit thresholds.
constexpr double kNoCount = -1000000.0;

double lg(int n) { return LogSpaceMath::log10Cached(n); }

// The common last step of the bi-allelic models.
void finishResult(const std::vector<double>& L, int kL, int kP, const std::vector<double>& priors,
                  AlleleCountResult& r) {
    const size_t K = L.size() - 1;
    r.log10LikelihoodAC0 = L[0];
    // K is 0 only when numChr is 0, since the first column cannot fall below its own best; there
    // is then no L[1] to sum.
    r.log10LikelihoodACPositive = K > 0 ? LogSpaceMath::log10Sum(L, 1) : kNoCount;
    r.log10PriorAC0 = priors[0];
    // Sums the whole prior vector, including counts the early stop never reached.
    r.log10PriorACPositive = LogSpaceMath::log10Sum(priors, 1);
    r.log10PosteriorAC0 = r.log10LikelihoodAC0 + r.log10PriorAC0;
    // Multiplies two totals; the prior of a single count k matters only for kP.
    r.log10PosteriorACPositive = r.log10LikelihoodACPositive + r.log10PriorACPositive;
    double lik[2] = {r.log10LikelihoodAC0, r.log10LikelihoodACPositive};
    LogSpaceMath::normalizeLog10(lik, lik + 2, true, false);
    r.log10LikelihoodAC0 = lik[0];
    r.log10LikelihoodACPositive = lik[1];
    double post[2] = {r.log10PosteriorAC0, r.log10PosteriorACPositive};
    LogSpaceMath::normalizeLog10(post, post + 2, true, false);
    r.log10PosteriorAC0 = post[0];
    r.log10PosteriorACPositive = post[1];
    r.mleAC.assign(1, kL);
    // A best posterior count of 0 gives absence log10 1 = 0, which is phred 0.
    r.log10PosteriorAlleleAbsent.assign(1, kP < 1 ? 0.0 : kNoCount);
}

// Tracks the maxima of L[k] and L[k] + prior[k] and tells when to stop.
struct CountTracker {
    double bestL = kNegInf, bestP = kNegInf;
    int kL = 0, kP = 0;
    bool first = true;
    // Adds L[k]; true when the programme should stop after it.
    bool add(int k, double l, const std::vector<double>& priors) {
        double p = l + priors[size_t(k)];
        // Strict comparisons keep the smaller count on a tie.
        if (first || l > bestL) {
            bestL = l;
            kL = k;
        }
        if (first || p > bestP) {
            bestP = p;
            kP = k;
        }
        first = false;
        // Judges the likelihood alone, without the prior. After a best of -2.0, a column of -8.5
        // stops the programme and one of -7.9 does not.
        return l < bestL - kEarlyStop;
    }
};

// Runs the count programme: column(k) gives L[k]; stops after the first
// L[k] more than 6 below the best so far, or at numChr.
template <class Column>
void countProgramme(int numChr, const std::vector<double>& priors, AlleleCountResult& result, Column column) {
    static thread_local std::vector<double> L;
    L.clear();
    CountTracker track;
    // The counts must come in rising order without gaps, because each column is built from the
    // ones just before it.
    for (int k = 0;; k++) {
        const double l = column(k);
        L.push_back(l);
        // The column that triggers the stop is already in L and takes part in the sums.
        if (track.add(k, l, priors) || k >= numChr) break;
    }
    finishResult(L, track.kL, track.kP, priors, result);
}

// Stores pointers into gl, so they hold only while the caller's vector is alive and unchanged.
template <class Range>
void informativeSamples(const std::vector<GenotypeLikelihoods>& gl, Range& out) {
    out.clear();
    for (const GenotypeLikelihoods& g : gl)
        if (isInformative(g)) out.push_back(&g);
}

// The per-allele and site-total problems of the multi-allelic models.
template <class BiModel, class Split>
void multiAllelic(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& priors,
                  AlleleCountResult& result, Split split) {
    // These entries are overwritten for every allele, so split has to reset whatever an earlier
    // allele left in them.
    std::vector<GenotypeLikelihoods> reduced(gl.size());
    std::vector<double> ac0(static_cast<size_t>(alts)), acPos(ac0), postPos(ac0);
    AlleleCountResult scratch;
    result.mleAC.clear();
    result.log10PosteriorAlleleAbsent.assign(size_t(alts), 0.0);
    for (int a = 1; a <= alts; a++) {
        for (size_t s = 0; s < gl.size(); s++) split(gl[s], a, alts, reduced[s]);
        // The absence posterior that this call leaves in scratch is not used; the ranking below
        // computes one per ALT.
        BiModel::compute(1, reduced, priors, scratch);
        result.mleAC.push_back(scratch.mleAC[0]);
        ac0[size_t(a - 1)] = scratch.log10LikelihoodAC0;
        acPos[size_t(a - 1)] = scratch.log10LikelihoodACPositive;
        postPos[size_t(a - 1)] = scratch.log10PosteriorACPositive;
    }
    const double S = LogSpaceMath::log10Sum(priors, 1);
    std::vector<int> order(static_cast<size_t>(alts));
    std::iota(order.begin(), order.end(), 0);
    // The ALTs are ranked by their posterior of being present, ties keeping ALT order. Rank r gets
    // the prior 10^S to the power r: with S = -2 the first has 0.01 and the second 0.0001, so each
    // further ALT needs stronger evidence.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return postPos[size_t(x)] > postPos[size_t(y)]; });
    for (int r = 1; r <= alts; r++) {
        const size_t a = size_t(order[size_t(r - 1)]);
        double p1 = r * S;
        // The complement of that prior, 0.99 for rank 1 with S = -2. It is finite only while S is
        // below 0.
        double p0 = std::log10(1.0 - std::pow(10.0, p1));
        double pair[2] = {p0, p1};
        LogSpaceMath::normalizeLog10(pair, pair + 2, true, false);
        double post[2] = {pair[0] + ac0[a], pair[1] + acPos[a]};
        LogSpaceMath::normalizeLog10(post, post + 2, true, false);
        result.log10PosteriorAlleleAbsent[a] = post[0];
    }
    // Allele 0 makes split count all non-REF copies together. The run goes through scratch so that
    // the per-ALT mleAC and absence posteriors already in result survive.
    for (size_t s = 0; s < gl.size(); s++) split(gl[s], 0, alts, reduced[s]);
    BiModel::compute(1, reduced, priors, scratch);
    result.log10LikelihoodAC0 = scratch.log10LikelihoodAC0;
    result.log10LikelihoodACPositive = scratch.log10LikelihoodACPositive;
    result.log10PriorAC0 = scratch.log10PriorAC0;
    result.log10PriorACPositive = scratch.log10PriorACPositive;
    result.log10PosteriorAC0 = scratch.log10PosteriorAC0;
    result.log10PosteriorACPositive = scratch.log10PosteriorACPositive;
}

}  // namespace

// Likelihoods of {0, 0, -0.1} sum to exactly -0.1 and do not count as informative; {0, 0, -0.2}
// do.
bool isInformative(const GenotypeLikelihoods& gl) {
    if (gl.log10Likelihoods.empty()) return false;
    double sum = 0;
    for (double v : gl.log10Likelihoods) sum += v;
    return sum < -0.1;
}

void quantizeToPL(std::vector<double>& values) {
    if (values.empty()) return;
    const double m = *std::max_element(values.begin(), values.end());
    // {-1.23, -0.5, -4.0} becomes {-0.7, 0, -3.5}: the best value moves to 0 and the others to
    // whole tenths below it.
    for (double& v : values) v = std::round(-10.0 * (v - m)) * -0.1;
}

// Handles samples of differing ploidy by adding them one at a time. Each step weighs the sample's
// own copy number a by the hypergeometric chance that its chromosomes hold a of the k ALT copies
// seen so far.
void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                               const std::vector<double>& priors, AlleleCountResult& result) {
    assert(alts == 1 && "alts == 1");
    (void)alts;
    static thread_local std::vector<const GenotypeLikelihoods*> samples;
    informativeSamples(gl, samples);
    const size_t n = samples.size();
    int numChr = 0, maxPloidy = 0;
    for (const GenotypeLikelihoods* g : samples) {
        assert(int(g->log10Likelihoods.size()) == g->ploidy + 1 && "(int)gl.size() == ploidy+1");
        numChr += g->ploidy;
        maxPloidy = std::max(maxPloidy, g->ploidy);
    }
    assert(int(priors.size()) >= numChr + 1 && "(int)log10Priors.size() >= numChr+1");

    // Ring of the last maxPloidy + 1 columns, each of n + 1 entries.
    const size_t ring = size_t(maxPloidy) + 1;
    static thread_local std::vector<double> columns;
    columns.assign(ring * (n + 1), 0.0);
    // Column k looks back at most maxPloidy columns, so a slot is overwritten only once nothing
    // needs its old content.
    auto col = [&](int k) { return columns.data() + size_t(k) % ring * (n + 1); };
    countProgramme(numChr, priors, result, [&](int k) {
        double* c = col(k);
        // With no samples, 0 copies is certain and any other count impossible.
        c[0] = k == 0 ? 0.0 : kNegInf;
        int H = 0;
        for (size_t j = 1; j <= n; j++) {
            const std::vector<double>& g = samples[j - 1]->log10Likelihoods;
            // H chromosomes precede this sample and T include it.
            const int J = samples[j - 1]->ploidy, T = H + J;
            if (k == 0) {
                // Without ALT copies there is one way to share them out, so the weight is 1.
                c[j] = c[j - 1] + g[0];
            } else {
                double sum = kNegInf;
                // The bounds keep both binomials valid and leave the sum at minus infinity when k
                // exceeds T. For H = 2, J = 2, k = 3, a runs from 1 to 2 with weights 3 and 3 over
                // C(4,2) = 6, one half each. For a = 0 the column read is the current one, whose
                // entry j - 1 is already filled.
                for (int a = std::max(0, k - H); a <= std::min(J, k); a++)
                    sum = LogSpaceMath::approxLog10Sum(sum, col(k - a)[j - 1] + g[size_t(a)] +
                                                                  LogSpaceMath::log10Binomial(k, a) +
                                                                  LogSpaceMath::log10Binomial(T - k, J - a));
                c[j] = sum == kNegInf ? kNegInf : sum - LogSpaceMath::log10Binomial(T, J);
            }
            H = T;
        }
        return c[n];
    });
}

// The same recurrence with the binomials written out for ploidy 2, so three columns suffice. It
// reads three likelihoods from every informative sample without checking their number.
void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                                      const std::vector<double>& priors, AlleleCountResult& result) {
    assert(alts == 1 && "alts == 1");
    (void)alts;
    static thread_local std::vector<const GenotypeLikelihoods*> samples;
    informativeSamples(gl, samples);
    const size_t n = samples.size();
    const int numChr = int(2 * n);
    assert(int(priors.size()) >= numChr + 1 && "(int)log10Priors.size() >= numChr+1");

    static thread_local std::vector<double> columns;
    columns.assign(3 * (n + 1), 0.0);
    auto col = [&](int k) { return columns.data() + size_t(k % 3) * (n + 1); };
    const double lg2 = lg(2);
    countProgramme(numChr, priors, result, [&](int k) {
        double* c = col(k);
        c[0] = k == 0 ? 0.0 : kNegInf;
        const double* c1 = k >= 1 ? col(k - 1) : nullptr;
        const double* c2 = k >= 2 ? col(k - 2) : nullptr;
        for (size_t j = 1; j <= n; j++) {
            const double* g = samples[j - 1]->log10Likelihoods.data();
            if (k == 0) {
                c[j] = c[j - 1] + g[0];
                continue;
            }
            const int T = int(2 * j);
            // The guards keep lg away from 0 and negative arguments: hom-REF needs two REF
            // chromosomes among the T, het needs one.
            double aa = k < T - 1 ? lg(T - k) + lg(T - k - 1) + c[j - 1] + g[0] : kNegInf;
            double ab = k < T ? lg2 + lg(k) + lg(T - k) + c1[j - 1] + g[1] : kNegInf;
            double sum;
            if (k >= 2) {
                double bb = lg(k) + lg(k - 1) + c2[j - 1] + g[2];
                sum = LogSpaceMath::approxLog10Sum(aa, LogSpaceMath::approxLog10Sum(ab, bb));
            } else {
                sum = LogSpaceMath::approxLog10Sum(aa, ab);
            }
            // For T = 4 and k = 2 the weights are 2 x 1, 2 x 2 x 2 and 2 x 1; their sum 12 equals
            // T(T - 1), so they are chances of 1/6, 2/3 and 1/6.
            c[j] = sum - (lg(T) + lg(T - 1));
        }
        return c[n];
    });
}

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                                         const std::vector<double>& priors, AlleleCountResult& result) {
    if (alts < 2) return BiAllelicDiploidACModel::compute(alts, gl, priors, result);
    // a > 0: copies of ALT a; a = 0: copies of anything but REF.
    auto split = [](const GenotypeLikelihoods& in, int a, int, GenotypeLikelihoods& out) {
        out.ploidy = 2;
        out.log10Likelihoods.clear();
        // Empty likelihoods make the bi-allelic model skip the sample.
        if (!isInformative(in)) return;
        static thread_local std::vector<double> groups[3];
        for (auto& g : groups) g.clear();
        const std::vector<double>& v = in.log10Likelihoods;
        // Walks genotypes in VCF order: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. For a = 1 they fall into
        // groups 0, 1, 2, 0, 1, 0; for a = 0 into 0, 1, 2, 1, 2, 2.
        for (size_t i = 0, at = 0; at < v.size(); i++) {
            for (size_t j = 0; j <= i && at < v.size(); j++, at++) {
                int copies = a > 0 ? int(i == size_t(a)) + int(j == size_t(a)) : int(i != 0) + int(j != 0);
                groups[copies].push_back(v[at]);
            }
        }
        out.log10Likelihoods.resize(3);
        for (int c = 0; c < 3; c++) out.log10Likelihoods[size_t(c)] = LogSpaceMath::log10Sum(groups[c]);
        // Rounding can level the three values, and the sample then drops out for this allele
        // alone.
        quantizeToPL(out.log10Likelihoods);
    };
    multiAllelic<BiAllelicDiploidACModel>(alts, gl, priors, result, split);
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                                  const std::vector<double>& priors, AlleleCountResult& result) {
    if (alts < 2) return BiAllelicACModel::compute(alts, gl, priors, result);
    auto split = [](const GenotypeLikelihoods& in, int a, int nAlts, GenotypeLikelihoods& out) {
        const int P = in.ploidy;
        out.ploidy = P;
        // All zeros sum to 0, which marks the sample as uninformative if the next line returns.
        out.log10Likelihoods.assign(size_t(P) + 1, 0.0);
        if (!isInformative(in)) return;
        // Minus infinity is the neutral start of a log10 sum; the zeros above would each add a
        // probability of 1.
        std::fill(out.log10Likelihoods.begin(), out.log10Likelihoods.end(), kNegInf);
        GenotypeIndex g(nAlts, P);
        for (; g.index >= 0 && size_t(g.index) < in.log10Likelihoods.size(); g.next()) {
            // counts[0] is the REF count, so P minus it gives the copies of all ALTs together.
            int copies = a > 0 ? g.counts[size_t(a)] : P - g.counts[0];
            double& slot = out.log10Likelihoods[size_t(copies)];
            slot = LogSpaceMath::approxLog10Sum(slot, in.log10Likelihoods[size_t(g.index)]);
        }
        quantizeToPL(out.log10Likelihoods);
    };
    multiAllelic<BiAllelicACModel>(alts, gl, priors, result, split);
}

// ---------------------------------------------------------------------------
// Priors and QUAL

double computeAlleleCountPriors(std::vector<double>& priors, const std::vector<double>& input, double h) {
    if (priors.empty()) return 0;
    const size_t n = priors.size() - 1;
    double sum = 0;
    if (!input.empty()) {
        if (input.size() != n) {
            fprintf(stderr, "Input priors length != #chromosomes\n");
            throw std::runtime_error("Invalid input priors");
        }
        for (size_t i = 1; i <= n; i++) {
            priors[i] = std::log10(input[i - 1]);
            sum += input[i - 1];
        }
    } else {
        for (size_t i = 1; i <= n; i++) {
            priors[i] = std::log10(h / double(i));
            sum += h / double(i);
        }
    }
    // For h / i priors, h / sum is the largest h allowed: with n = 2 the sum is 1.5 h and the
    // limit 0.667. By now priors[1..n] are overwritten, so a caller must discard them on a throw.
    if (sum > 1) {
        fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
        throw std::runtime_error("Invalid sum of priors");
    }
    // With h = 0.001 and n = 2 the sum is 0.0015, so this is log10 0.9985, about -0.00065.
    priors[0] = std::log10(1 - sum);
    return priors[0];
}

const std::vector<double>& VariantCallAlgo::Engine::computePriors(int n, bool snp) {
    // The lookup inserts an empty vector for a new n, and empty means not yet computed.
    std::vector<double>& values = (snp ? snpPriorCache : indelPriorCache)[n];
    if (!values.empty()) return values;
    values.assign(size_t(n) + 1, 0.0);
    try {
        computeAlleleCountPriors(values, {}, snp ? 0.001 : 1.25e-4);
    } catch (...) {
        // Without this a half-filled vector would be taken for a finished one at the next call.
        values.clear();
        throw;
    }
    return values;
}

// Returns the number of ALTs that passed, or 0 or -1 when none did or QUAL is too low. qual stays
// untouched if no sample has likelihoods.
int VariantCallAlgo::Engine::computeQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                                         double& qual, int mode, bool snp, double call, double emit) {
    int n = 0, common = -1;
    bool mixed = false;
    for (const GenotypeLikelihoods& g : gls) {
        if (g.log10Likelihoods.empty()) continue;
        // Uninformative samples count too, so the priors are at least as long as the models
        // require.
        n += g.ploidy;
        if (common < 0)
            common = g.ploidy;
        else if (common != g.ploidy)
            mixed = true;
    }
    if (n == 0) return 0;
    const std::vector<double>& priors = computePriors(n, snp);
    if (!mixed && common == 2)
        MultiAllelicDiploidACModel::compute(int(alts.size()), gls, priors, acResult);
    else
        MultiAllelicACModel::compute(int(alts.size()), gls, priors, acResult);

    int passed = 0;
    for (size_t i = 0; i < alts.size(); i++) {
        // With emit = 30 an ALT passes when its log10 absence posterior is below -3. A failing ALT
        // is dropped by a zero length, except in gVCF mode or with given alleles.
        if (-10.0 * acResult.log10PosteriorAlleleAbsent[i] > emit)
            passed++;
        else if (mode != kEmitGVCF && !givenAlleles)
            alts[i].length = 0;
    }
    // + 0.0: a posterior of exactly 1 is QUAL 0, not -0.
    if (passed > 0 || givenAlleles)
        qual = -10.0 * acResult.log10PosteriorAC0 + 0.0;
    else
        qual = -10.0 * acResult.log10PosteriorACPositive + 0.0;
    // QUAL must be below both thresholds to end here: with call 30 and emit 10, a QUAL of 20 goes
    // on and 5 returns 0.
    if (mode != kEmitAll && call > qual && emit > qual) return 0;
    if (passed) return passed;
    return mode == kEmitConfident || mode == kEmitAll ? -1 : 0;
}
