// Read-by-haplotype likelihoods for the variant callers: one entry point,
// PairHMM::computeLikelihoods, that fills a reads x haplotypes array of log10
// likelihoods. The PairHMM owns the parameter model its caller asked for
// (pairhmm_models.h); the numeric engines (pairhmm_engine.h) belong to the
// threads that compute, one pair per thread, chosen by the environment
// variable "phmm" or by the processor.
//
// This header is what callers include; it names the models and engines only.
#pragma once
#include <map>
#include <string>
#include <vector>

struct Allele;
struct ReadClip;

// PCR indel error model of the haplotype callers. A type of its own so that
// PairHMM(PcrIndelModel, normalSample) is never taken for the indel
// constructor PairHMM(gapOpen, gapContinuation).
enum class PcrIndelModel : int { NONE = 0, HOSTILE = 1, AGGRESSIVE = 2, CONSERVATIVE = 3 };

// The option text ("none", "hostile", "aggressive", "conservative", any
// case); false, model untouched, for another text.
bool parsePcrIndelModel(const char* text, PcrIndelModel& model);

class PairHMM {
public:
    class Model;
    class Engine;

    // A float likelihood below this is recomputed by the thread's double engine.
    static constexpr double kDoubleFallbackThreshold = -64.12;

    // The indel model (the Genotyper passes 45 and 10).
    PairHMM(int indelGOP, int indelGCP);
    // The haplotype callers' model.
    explicit PairHMM(PcrIndelModel pcrIndelModel);
    // Separate parameter sets for the normal sample's reads (-1: none) and
    // the others.
    PairHMM(PcrIndelModel pcrIndelModel, int normalSample);
    virtual ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    // Named numeric parameters of the model; false when one was rejected
    // (the reason is printed on standard error).
    bool setParam(const std::map<std::string, double>& params);

    // Scores reads [begin, end) against every haplotype into
    // out[a * H + h] (a: index in reads, H = haplotypes.size()). A read whose
    // first cell is NaN on entry is left out, its row untouched. A haplotype
    // whose `trailingRef` is non-zero is a reference one. debug: 0 none,
    // negative every read, d > 0 the single pair d - 1 = a * H + h.
    // Reentrant on disjoint read ranges of one array.
    void computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& haplotypes,
                            double* out, unsigned begin, unsigned end, int debug) const;

    // Makes the calling thread's engine pair when it has none.
    static void initThreadEngines();
    // Drops the calling thread's engines, so that the next call chooses again.
    static void resetThreadEngines();
    // A new engine by name ("frh", "dhr", "fhravx", ...); null for a name
    // that names none. Throws std::runtime_error when the processor lacks
    // the engine's instruction set.
    static Engine* makeEngine(const char* name);
    // Every name makeEngine knows, double engines first.
    static const std::vector<std::string>& engineNames();
    // The name the threads' engines are made from: "phmm" when set, else the
    // widest float engine this processor runs.
    static std::string engineName();
    // The engine name the processor's features choose without "phmm".
    static const char* defaultEngineName();

    Model* model = nullptr;

private:
    // Throws std::runtime_error naming the value when "phmm" names no engine
    // or one this processor cannot run, so a run fails before any output.
    static void checkEngineChoice();
};
