// Tranches: the VQSLOD cut for each truth-sensitivity level, with the
// counts and Ti/Tv ratios of what the cut keeps, and the tranches file that
// carries them from VarCal to ApplyVarCal.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Datum;

// Names of the variant type codes 0..4; "" for any other code.
const char* variantTypeName(int code);

class Tranche {
public:
    // Throws std::invalid_argument when the level lies outside [0, 100].
    Tranche(const std::string& name, double targetTruthSensitivity, double minVQSLod, double knownTiTv,
            double novelTiTv, int32_t numKnown, int32_t numNovel, int32_t model, int32_t accessibleTruthSites,
            int32_t callsAtTruthSites);

    std::string name;
    double targetTruthSensitivity;
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int32_t numKnown;
    int32_t numNovel;
    int32_t model;
    int32_t accessibleTruthSites;
    int32_t callsAtTruthSites;
};

class SelectionMetric {
public:
    SelectionMetric(const std::string& metricName, const std::vector<Datum*>* sorted)
        : name(metricName), data(sorted), values(sorted->size(), 0.0) {}
    virtual ~SelectionMetric() {}
    virtual double threshold(double level) const = 0;
    virtual void compute() = 0;
    virtual double valueAt(size_t i) const { return values[i]; }

    std::string name;
    const std::vector<Datum*>* data;
    std::vector<double> values;
};

class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<Datum*>* sorted, int32_t trueSites)
        : SelectionMetric("TruthSensitivity", sorted), trueSiteCount(trueSites) {}
    double threshold(double level) const override { return 1 - level / 100; }
    void compute() override;

    int32_t trueSiteCount;
};

// Data sorted by ascending VQSLOD, ties in the caller's order.
std::vector<Datum*> sortByLod(const std::vector<Datum*>& data);
std::vector<Tranche*> findTranches(const std::vector<Datum*>& data, const std::vector<double>& levels, int model);
Tranche* trancheForLevel(const std::vector<Datum*>& sorted, const SelectionMetric& metric, double level, int model);
void writeTranchesFile(const std::vector<Tranche*>& tranches, const char* path);
// Writes into f, opened for path, and closes it (also when writing fails).
void writeTranchesFile(const std::vector<Tranche*>& tranches, FILE* f, const char* path);
// Highest target first; throws std::invalid_argument on a bad file.
std::vector<Tranche*> readTranchesFile(const char* path);
