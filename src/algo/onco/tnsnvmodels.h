// The numbers behind the pileup somatic SNV caller: per-quality tables, the
// allele-fraction likelihood of one base and its LOD over a pileup, diploid
// genotype models (plain and cached), and power tables (the chance that a
// true event at a depth would reach a LOD threshold).
//
// Base codes are A 0, C 1, G 2, T 3, anything else 4; a base quality is
// 0..255 and tables keep 257 rows. Logarithms are base 10.
#pragma once
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class Read;

namespace tnsnv {

constexpr int kQualRows = 257;
constexpr int kGenotypes = 10;
constexpr int kPowerTableSize = 1024;
// Single-precision constants of the model, widened to double as stored.
constexpr double kPowerError = 0.0010000000474974513;
constexpr double kLog10Half = -0.3010299956639812;
constexpr double kLog10Three = 0.47712125471966244;

// 'A' 0, 'C' 1, 'G' 2, 'T' 3, every other byte 4 (upper case only).
extern const std::array<uint8_t, 256> kBaseCode;
extern const char kBaseLetter[5];
// Genotype g = (first, second) allele codes, in the order AA, AC, CC, AG,
// CG, GG, AT, CT, GT, TT; and the genotype of an unordered pair.
extern const uint8_t kGenotypeAlleles[kGenotypes][2];
extern const uint8_t kGenotypeOf[4][4];

// One element of a position's pileup.
struct PileupElement {
    uint32_t flags;
    double error;  // 10^(-q/10); 1e-6 for a deletion
    const Read* read;
    uint8_t base;  // code; 0 for a deletion
    uint8_t qual;
};
using Pileup = std::vector<PileupElement>;

// Pileup flag bits.
enum : uint32_t {
    kPeTumor = 0x001,
    kPeForward = 0x002,
    kPeReverse = 0x004,
    kPeKept = 0x008,
    kPeQual = 0x010,
    kPeMapq = 0x020,
    kPeGoodRead = 0x040,
    kPeBase = 0x080,
    kPeNearDel = 0x100,
    kPeNearIns = 0x200,
};

// Per-quality tables and T0, filled by buildQualityTables.
struct QualityTables {
    double error[kQualRows];
    double neither[kQualRows];  // log10(2 e / 3)
    // T0[r][a][b][q]: base b under the reference-only model.
    double t0[4][4][4][kQualRows];
};
extern QualityTables gTables;
void buildQualityTables();

// Formula A: log-likelihood of base b (quality q) with reference r and the
// alternate a present at fraction x.
double alleleFractionLogLikelihood(int r, int a, int b, int q, double x);
// Formula B: sum over elements carrying every bit of mask.
double pileupLod(const Pileup& pileup, uint32_t mask, int r, int a, double x);

class DiploidLikelihoodModel {
public:
    virtual void add(int r, int b, int q, double* genotypes) const = 0;
    virtual ~DiploidLikelihoodModel() {}
};

class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModel(double x, double substitution);
    void add(int r, int b, int q, double* genotypes) const override;
    double w1[4][kGenotypes];
    double w2[4][kGenotypes];
    double s;
};

class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModelWithCache() = default;
    void fill(double x, double substitution);
    void add(int r, int b, int q, double* genotypes) const override {
        const double* c = cache[r][b][q];
        for (int g = 0; g < kGenotypes; g++) genotypes[g] += c[g];
    }
    double cache[4][4][kQualRows][kGenotypes];
};

void setAlleleWeights(double w1[4][kGenotypes], double w2[4][kGenotypes], double x);

// Formula D: (k, frac); k = -1 when no alternate count reaches the threshold.
std::pair<int, double> minAltCountForLod(int n, double e, double f0, double threshold);
// Formula E.
double normalPower(int n, double e, double threshold);
// Sum over j = k..n of the binomial probability at p, plus the fractional
// term for k - 1.
double powerSum(int n, int k, double frac, double p);

class TumorPowerTable {
public:
    void init(int size, double error, double contamination, double lod, double alleleFrac);
    double power(int n) const;
private:
    double compute(int n) const;
    std::vector<double> table;
    double error = 0, contamination = 0, lod = 0, alleleFrac = 0;
};

class NormalPowerTable {
public:
    void init(int size, double error, double lod);
    double power(int n) const;
private:
    std::vector<double> table;
    double error = 0, lod = 0;
};

class StrandPowerTable {
public:
    void init(int size, double error, double lod);
    double power(int n, double f) const;
private:
    std::vector<int> minCount;
    std::vector<double> frac;
    double error = 0, lod = 0;
};

}  // namespace tnsnv
