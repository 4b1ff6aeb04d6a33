#include "algo/TNsv/detectsvs.h"

#include <stdexcept>

namespace sv {

int DetectSVs(const std::string& evidencePath, const std::string& vcfPath, const OptionMap& params,
              const char* mapCmd, const std::string& referencePath, const std::string& tmpPrefix,
              const std::vector<std::string>& pileupPrefixes, bool verbose) {
    (void)evidencePath, (void)vcfPath, (void)params, (void)mapCmd, (void)referencePath, (void)tmpPrefix,
        (void)pileupPrefixes, (void)verbose;
    throw std::runtime_error("the SV caller is not built yet");
}

}  // namespace sv
