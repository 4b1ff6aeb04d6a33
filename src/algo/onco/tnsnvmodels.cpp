/*
 * Computes log10 likelihoods for pileup bases and the detection power of tumor, normal and strand
 * tests at a given depth. Base letters become codes 0 to 3, which index the shared tables in
 * gTables together with a quality. The LOD sum and the diploid models read those tables, so
 * buildQualityTables must run before either is used. The power tables find the smallest count that
 * reaches a LOD threshold, then sum binomial terms from that count upward.
 */
#include "algo/onco/tnsnvmodels.h"

#include <cmath>
#include <tuple>

#include "driver/logspacemath.h"

namespace tnsnv {

namespace {
// Lowercase letters and anything else outside A, C, G and T get code 4, which kBaseLetter turns
// back into N.
constexpr std::array<uint8_t, 256> makeBaseCodes() {
    std::array<uint8_t, 256> code{};
    for (uint8_t& c : code) c = 4;
    code['A'] = 0;
    code['C'] = 1;
    code['G'] = 2;
    code['T'] = 3;
    return code;
}
}  // namespace

const std::array<uint8_t, 256> kBaseCode = makeBaseCodes();
const char kBaseLetter[5] = {'A', 'C', 'G', 'T', 'N'};

// An unordered pair i <= j sits at index j(j+1)/2 + i, so {1, 3} is at 6 + 1 = 7. kGenotypeOf is
// the symmetric inverse, and the two must change together.
const uint8_t kGenotypeAlleles[kGenotypes][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2},
                                                 {2, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
const uint8_t kGenotypeOf[4][4] = {{0, 1, 3, 6}, {1, 2, 4, 7}, {3, 4, 5, 8}, {6, 7, 8, 9}};

QualityTables gTables;

void buildQualityTables() {
    for (int q = 0; q < kQualRows; q++) {
        gTables.error[q] = pow(10, q / -10.0);
        gTables.neither[q] = log10(2 * gTables.error[q] / 3);
    }
    for (int r = 0; r < 4; r++)
        for (int a = 0; a < 4; a++)
            for (int b = 0; b < 4; b++)
                for (int q = 0; q < kQualRows; q++) {
                    const double e = gTables.error[q];
                    double v;
                    if (b == r) v = log10(1 - e);
                    else if (b == a) v = log10(e / 3);
                    else v = gTables.neither[q];
                    gTables.t0[r][a][b][q] = v;
                }
    // The binomial terms of the power tables read log10(n!) up to the table size.
    LogSpaceMath::ensureCache(kPowerTableSize + 1);
}

double alleleFractionLogLikelihood(int r, int a, int b, int q, double x) {
    const double e = gTables.error[q];
    if (b == r) return log10(x * e / 3 + (1 - x) * (1 - e));
    if (b == a) return log10((1 - e) * x + (1 - x) * e / 3);
    return gTables.neither[q];
}

// Sums log10 of the likelihood at alt fraction x over that at fraction 0. At quality 30 and x =
// 0.5 an alt base adds about 3.18 and a reference base about -0.30.
double pileupLod(const Pileup& pileup, uint32_t mask, int r, int a, double x) {
    double lod = 0;
    for (const PileupElement& p : pileup) {
        // Every bit in mask must be set for an element to count.
        if ((p.flags & mask) != mask) continue;
        lod += alleleFractionLogLikelihood(r, a, p.base, p.qual, x) - gTables.t0[r][a][p.base & 3][p.qual];
    }
    return lod;
}

void setAlleleWeights(double w1[4][kGenotypes], double w2[4][kGenotypes], double x) {
    for (int r = 0; r < 4; r++)
        for (int g = 0; g < kGenotypes; g++) {
            const int g1 = kGenotypeAlleles[g][0], g2 = kGenotypeAlleles[g][1];
            // In a heterozygote that contains r, the r allele weighs 1 - x and the other x. All
            // other genotypes split evenly, which for a homozygote leaves the likelihood of its
            // single allele.
            if (g1 != g2 && r == g1) {
                w1[r][g] = log10(1 - x);
                w2[r][g] = log10(x);
            } else if (g1 != g2 && r == g2) {
                w1[r][g] = log10(x);
                w2[r][g] = log10(1 - x);
            } else {
                w1[r][g] = w2[r][g] = kLog10Half;
            }
        }
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double x, double substitution) : s(substitution) {
    setAlleleWeights(w1, w2, x);
}

void VarAlleleDiploidModel::add(int r, int b, int q, double* genotypes) const {
    double l[4];
    if (q == 0) {
        l[0] = l[1] = l[2] = l[3] = 0;  // the base carries no information
    } else {
        const double match = 1 - gTables.error[q];
        const double mismatch = pow(10, -q / 10.0 - kLog10Three);
        for (int t = 0; t < 4; t++) {
            double p = 0;
            // Sums over the base u that was really read: it equals allele t with chance 1 - s, or
            // is one of the other three with s / 3 each.
            for (int u = 0; u < 4; u++) p += (u == t ? 1 - s : s / 3) * (b == u ? match : mismatch);
            l[t] = log10(p);
        }
    }
    for (int g = 0; g < kGenotypes; g++) {
        const int g1 = kGenotypeAlleles[g][0], g2 = kGenotypeAlleles[g][1];
        genotypes[g] += log10(pow(10, l[g1] + w1[r][g]) + pow(10, l[g2] + w2[r][g]));
    }
}

void VarAlleleDiploidModelWithCache::fill(double x, double substitution) {
    VarAlleleDiploidModel model(x, substitution);
    for (int r = 0; r < 4; r++)
        for (int b = 0; b < 4; b++)
            for (int q = 0; q < kQualRows; q++) {
                // Each entry starts at zero because add() accumulates, so it ends up holding the
                // increment for one single base.
                double* c = cache[r][b][q];
                for (int g = 0; g < kGenotypes; g++) c[g] = 0;
                model.add(r, b, q, c);
            }
}

std::pair<int, double> minAltCountForLod(int n, double e, double f0, double threshold) {
    if (n <= 0) return {-1, 0.0};
    double previous = 0;  // LOD(-1)
    for (int i = 0; i <= n; i++) {
        const double f = double(i) / n;
        // The null fraction is capped at the observed one, so the LOD stays 0 until f exceeds f0.
        const double fn = f0 < f ? f0 : f;
        auto logRef = [e](double x) { return log10(e * x + (1 - e) * (1 - x)); };
        auto logAlt = [e](double x) { return log10((1 - e) * x + e * (1 - x)); };
        const double lod = (n - i) * logRef(f) + i * logAlt(f) - ((n - i) * logRef(fn) + i * logAlt(fn));
        if (lod >= threshold) return {i, 1 - (threshold - previous) / (lod - previous)};
        previous = lod;
    }
    return {-1, 0.0};
}

double powerSum(int n, int k, double frac, double p) {
    const double lp = log10(p);
    double power = 0;
    for (int j = k; j <= n; j++) power += pow(10, LogSpaceMath::log10BinomialProbability(n, j, lp));
    // Credits part of the k - 1 term, so power does not jump as sharply when the required count
    // changes with depth.
    if (k >= 1) power += pow(10, LogSpaceMath::log10BinomialProbability(n, k - 1, lp)) * frac;
    return power;
}

// Here i counts reference bases, and the LOD compares a pure reference site with one at alt
// fraction one half. For n = 10, e = 0.001 and threshold 2.3, lod(9) is 0.006 and lod(10) is
// 3.006, so i = 10 and about 0.24 of the nine-reference term is added.
double normalPower(int n, double e, double threshold) {
    const double le = log10(e), l1e = log10(1 - e);
    auto lod = [&](int i) { return i * l1e + (n - i) * le - n * kLog10Half; };
    int i = 0;
    while (i <= n && lod(i) < threshold) i++;
    if (i > n) return 0;
    double power = 0;
    // j reference bases mean n - j errors, hence the binomial in e.
    for (int j = i; j <= n; j++) power += pow(10, LogSpaceMath::log10BinomialProbability(n, n - j, le));
    if (i >= 1)
        power += pow(10, LogSpaceMath::log10BinomialProbability(n, n - i + 1, le)) *
                 (1 - (threshold - lod(i - 1)) / (lod(i) - lod(i - 1)));
    return power;
}

void TumorPowerTable::init(int size, double e, double c, double threshold, double f) {
    error = e;
    contamination = c;
    lod = threshold;
    alleleFrac = f;
    table.resize(size_t(size));
    // compute() reads the fields set above, so they must be assigned before this loop.
    for (int n = 0; n < size; n++) table[size_t(n)] = compute(n);
}

double TumorPowerTable::compute(int n) const {
    auto [k, frac] = minAltCountForLod(n, error, contamination, lod);
    if (k < 0) return 0;
    // The last argument is the chance that a read shows alt: a true alt read correctly, or a
    // reference misread.
    return powerSum(n, k, frac, (1 - error) * alleleFrac + (1 - alleleFrac) * error);
}

double TumorPowerTable::power(int n) const {
    if (n >= 0 && size_t(n) < table.size()) return table[size_t(n)];
    // Depths beyond the table use the same formula, so table size affects speed only.
    return compute(n);
}

void NormalPowerTable::init(int size, double e, double threshold) {
    error = e;
    lod = threshold;
    table.resize(size_t(size));
    for (int n = 0; n < size; n++) table[size_t(n)] = normalPower(n, error, lod);
}

double NormalPowerTable::power(int n) const {
    if (n >= 0 && size_t(n) < table.size()) return table[size_t(n)];
    return normalPower(n, error, lod);
}

// Only the count and fraction are stored, because they do not depend on the allele fraction, which
// power() receives on each call.
void StrandPowerTable::init(int size, double e, double threshold) {
    error = e;
    lod = threshold;
    minCount.resize(size_t(size));
    frac.resize(size_t(size));
    for (int n = 0; n < size; n++) {
        auto [k, f] = minAltCountForLod(n, error, 0, lod);
        minCount[size_t(n)] = k;
        frac[size_t(n)] = f;
    }
}

double StrandPowerTable::power(int n, double f) const {
    int k;
    double part;
    if (n >= 0 && size_t(n) < minCount.size()) {
        k = minCount[size_t(n)];
        part = frac[size_t(n)];
    } else {
        std::tie(k, part) = minAltCountForLod(n, error, 0, lod);
    }
    if (k < 0) return 0;
    return powerSum(n, k, part, (1 - error) * f + (1 - f) * error);
}

}  // namespace tnsnv
