// One point of the variant recalibration: the annotation values of a called
// variant with its labels, prior and score.
#pragma once
#include <cstdint>
#include <vector>

class BayesianMultivariateGaussian;

struct Datum {
    Datum() = default;
    // Vectors of data grow by moving, not copying, their values.
    Datum(const Datum&) = default;
    Datum(Datum&&) noexcept = default;
    Datum& operator=(const Datum&) = default;
    Datum& operator=(Datum&&) noexcept = default;
    virtual ~Datum() {}
    // n values (new ones 0.0) and n missing flags (new ones set).
    virtual void resize(int n) {
        x.resize(size_t(n), 0.0);
        missing.resize(size_t(n), true);
    }

    double prior = 2.0;  // Phred while collecting, log10 odds after the shard
    double lod = 0.0;    // good-model log-likelihood, then VQSLOD
    BayesianMultivariateGaussian* component = nullptr;
    int32_t culprit = -1;
    std::vector<double> x;
    std::vector<bool> missing;
};

struct VariantDatum : Datum {
    bool known = false;
    bool truth = false;
    bool training = false;
    bool bad = false;
    bool ti = false;
    bool snp = false;
    bool outlier = false;
    bool aggre = false;
    int32_t cc = 0;
    int16_t varType = 1;
    int16_t altCount = 1;
    double qual = 0.0;
    uint32_t pos = 0;
    int32_t len = 0;
    int32_t contig = 0;
};
