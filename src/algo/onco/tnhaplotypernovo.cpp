// TNhaplotyperNovo: construction (its defaults, the syn level and its
// thresholds, then TNhaplotyper's options), its header lines, and its read
// filter. The records of a region are built in tnhaplotypernovo_sites.cpp.
#include "algo/onco/tnhaplotypernovo.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "algo/vcall/pairhmm.h"
#include "driver/logger.h"

namespace {

Logger novoLogger("Onco2Algo");

// These masks address single bits of param.flags. The constructor clears the third one at every
// level and sets the first two only at the syn levels, so 0x01 | 0x02 adds 0x03 and leaves the
// other bits alone.
constexpr uint8_t kNoMapqCap = 0x01;
constexpr uint8_t kIgnoreNormalLodLoc = 0x02;
constexpr uint8_t kFilterStrContraction = 0x04;

}  // namespace

TNhaplotyperNovo::TNhaplotyperNovo(DriverContext* ctx, const char* algoName, const OptionMap& options, int nOutputs,
                                   const char* const* outputs)
    : TNhaplotyper(ctx, algoName) {
    // Help mode ends construction here: no defaults are set, no options are applied and pairHMM is
    // not touched.
    if (helpMode()) {
        modes |= 1u << 31;
        return;
    }
    Param& p = param;
    // ~ works on int, so the cast brings the mask back to eight bits: ~0x04 becomes 0xFB. This
    // block and the syn block come before applyOptions, so a value that call writes replaces the
    // one set here.
    p.flags &= uint8_t(~kFilterStrContraction);
    p.perSampleRankSums = true;
    p.pcrIndelModel = int(PcrIndelModel::CONSERVATIVE);
    p.filterTAltFrac = 0.015;

    std::string warning;
    // Only the presence of syn_mode is passed on, not its value. getenv gives null when the
    // variable is unset, so resolveSynLevel has to accept null.
    novo.synLevel = resolveSynLevel(options.count("syn_mode") > 0, getenv("syndbgmode"), &warning);
    if (!warning.empty()) novoLogger.logf(kLogWarn, "%s", warning.c_str());
    if (novo.synLevel >= 1) {
        p.flags |= kNoMapqCap | kIgnoreNormalLodLoc;
        p.maxErrorPerRead = 3;
        p.pcrIndelModel = int(PcrIndelModel::NONE);
        p.minMappingQuality = p.activeMinMapQual = p.regionMinMapQual = 6;
        p.assembleMode = 4;
        thresholds.readOptions(options, name);
    }

    std::vector<char*> words;
    // applyOptions takes a list of mutable char pointers, hence the const_cast. The closing null
    // is not counted in nOutputs.
    for (int i = 0; i < nOutputs; i++) words.push_back(const_cast<char*>(outputs[i]));
    words.push_back(nullptr);
    applyOptions(options, nOutputs, words.data(), false);
    // This comes after applyOptions, so it overrides any earlier setting of the same parameter.
    pairHMM->setParam({{"filterPoorModeledRead", 0}});
}

Algo::Engine* TNhaplotyperNovo::createEngine(DriverContext* threadContext) { return new Engine(threadContext, this); }

// Both parameter sets are copied, so each engine reads its own and a later change to the owner's
// does not reach an existing engine.
TNhaplotyperNovo::Engine::Engine(DriverContext* threadContext, TNhaplotyperNovo* owner)
    : TNhaplotyper::Engine(threadContext, owner), novo(owner->novo), thresholds(owner->thresholds) {}

void TNhaplotyperNovo::headerLines() {
    TNhaplotyper::headerLines();
    addAnnotation("FS");
    addAnnotation("SOR");
    header.addFormat("AFDP", "1", "Integer", "\"Read depth to calculate AF\"");
    header.addFormat("DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\"");
    header.addFormat("ALTHC", "1", "Integer", "\"Depth of high confidence alt\"");
    header.addFormat("AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\"");
    header.addFormat("AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\"");
    header.addFormat("DPHCLOWMQ", "1", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\"");
    header.addFormat("ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\"");
    header.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    header.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    header.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    // Every syn level writes the three low-MAPQ LODs, so each declares them.
    if (novo.synLevel >= 1) {
        header.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
        header.addInfo("NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\"");
        header.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
    }
    // finishRegion writes these two only from level 3 on, and only when there is a normal sample.
    if (novo.synLevel >= 3) {
        header.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
        header.addInfo("PVLOWMQ2", "1", "Float",
                       "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
    }
}

void TNhaplotyperNovo::Engine::filterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                           std::vector<int>& clipstatus, std::vector<double>& likelihoods) {
    if (novo.synLevel == 0) {
        TNhaplotyper::Engine::filterReads(haplotypes, clips, clipstatus, likelihoods);
        return;
    }
    // At a syn level every read of either sample counts whatever its
    // mapping quality or mate; only short clips are left out.
    const size_t H = haplotypes.size();
    for (size_t i = 0; i < clips.size(); i++) {
        // A clip needs at least 30 bases: 100 to 130 passes, 100 to 129 does not. Likelihoods are
        // stored read by read, H to a row, so with H = 4 read 2 is marked by a NaN at index 8.
        // With no haplotypes there is no row to mark, and the H > 0 test avoids writing into an
        // empty vector.
        if (clips[i].readEnd - clips[i].readBeg > 29)
            clipstatus[i] |= CLIP_PASS_BASE_FILTER;
        else if (H > 0)
            likelihoods[i * H] = std::numeric_limits<double>::quiet_NaN();
    }
}
