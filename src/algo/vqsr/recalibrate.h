// The end-of-run work of VarCal: normalisation, the two models, VQSLOD and
// culprit of every variant, and the recalibration, tranches and plot files.
#pragma once
#include <string>
#include <vector>

#include "algo/vqsr/varcal.h"

class GaussianMixtureModel;
class VcfHeader;

namespace vqsr {
void recalibrate(VarCal& algo);
void normalizeData(VarCal& algo, JavaUtil::Random* generator);
void createTranches(VarCal& algo, std::vector<Datum*>& data);
}  // namespace vqsr

void reorderByIndex(std::vector<double>& values, const std::vector<int>& order);
void reorderByIndex(std::vector<std::string>& values, const std::vector<int>& order);
void reorderByIndex(std::vector<bool>& values, const std::vector<int>& order);

// The recalibration file: one record per scored datum, indexed over the
// variant's own span.
void writeRecalFile(VarCal& algo, std::vector<Datum*>& data);
void addRecalInfoHeader(VcfHeader& header);
const char* assemblyName(const char* referencePath);
// The INFO text of a datum's record.
std::string recalInfo(const std::vector<std::string>& annotations, const VariantDatum& datum);
void writePlotData(VarCal& algo, std::vector<Datum*>& sample, GaussianMixtureModel* good, GaussianMixtureModel* bad);
void denormalizeData(VarCal& algo, std::vector<Datum*>& data);
