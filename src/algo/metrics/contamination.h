// Cross-individual contamination: at sites where a population VCF gives two
// allele frequencies and the genotype VCF says the sample is homozygous for
// the minor allele, reads showing the major allele are errors or come from
// another individual. Each group of reads (all, per sample, per read group)
// sums per-site log-likelihoods over a grid of contamination fractions; the
// heaviest bin with its 95% interval is the estimate.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "driver/algo.h"

class Read;
class VCFCache;
struct VcfLine;

struct PopulationFreq {
    char major = 0;
    char minor = 0;
    double minorFreq = 0;  // U
};

// Reads "<population>?{X=f,Y=...}" from an INFO text: the first listed
// allele is the major one when f > 0.5, else the minor one (U = f).
bool parsePopulationFreq(const char* info, const char* population, PopulationFreq& out);
// Whether the GT field of the sample column (0-based; negative counts as 0)
// is "1/1" or "1|1".
bool isHomAltGenotype(const char* format, const char* samples, int sampleIndex);

// The informative positions of [start, end] and the number of them below
// each position of it.
class SparseEvents {
public:
    // positions: strictly rising; those in [start, end) are kept.
    void build(uint32_t start, uint32_t end, const std::vector<uint32_t>& positions);
    // The number of kept positions below pos, for start <= pos <= end.
    uint32_t getEventCntBefore(uint32_t pos) const;

    uint32_t start = 0, end = 0;
    std::vector<uint32_t> positions;

private:
    std::vector<uint32_t> before;
};

// One informative site of one group.
struct ContaminationData {
    const char* contig = nullptr;
    uint32_t pos = 0;  // 0-based
    std::vector<double> likelihoods;  // natural log, bin l: contamination 1 - l / (n - 1)
    int64_t basesMatching = 0;        // the minor (own) allele
    int64_t basesMismatching = 0;     // the major allele
    double populationFit = 0;
    double p = 0;  // P(mismatch fraction >= 0.5)
};

// The estimate of one group, in percent.
struct ContaminationEstimate {
    bool reported = false;  // false: fewer bases than min_basecount
    double contamination = 0, low = 0, high = 0;
    int64_t sites = 0;
};

struct ContaminationSettings {
    double trimFrac = 0.01;
    double trimThresh = 0.95;
    int64_t minBaseCount = 500;
    int bins = 1001;
    int dbglevel = 0;
};

// Trims the sites that most likely carry a wrong genotype, sums the rest and
// finds the heaviest bin and the narrowest run of bins around it holding 95%
// of the weight. Sorts records (by p, highest first, stable).
ContaminationEstimate estimateContamination(std::vector<ContaminationData*>& records,
                                            const ContaminationSettings& settings);

class ContaminationAssessment : public Algo {
public:
    enum Type { kMeta, kSample, kReadGroup };

    class Result : public Algo::Result {
    public:
        ~Result() override;
        int64_t memoryUsage() override;
        std::string partPath;
        std::vector<std::vector<ContaminationData*>> groups;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(ContaminationAssessment* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Result* finishShard() override;

    private:
        struct SiteBase {
            const Read* read;
            uint8_t code;
            uint8_t qual;
            uint8_t flags;  // 1: passes the quality bounds, 2: counted for the current group
        };
        struct SiteInfo {
            char ref = 'N';
            char genotypeAlt = 0;
            PopulationFreq freq;
        };
        void loadSites(VCFCache& reader, uint32_t begin, uint32_t end, bool genotypes);
        void collectSiteBases(uint32_t begin, uint32_t end, const std::list<Read*>& reads);
        void accumulateSiteLikelihood(uint32_t begin);
        void dumpPileup(FILE* out, const std::vector<SiteBase>& list, uint8_t required) const;
        int groupOf(const Read* read) const;
        void writePart(const std::string& line);

        ContaminationAssessment* owner;
        std::unique_ptr<VCFCache> population, genotypes;
        std::unique_ptr<Result> result;
        FILE* part = nullptr;
        std::vector<uint32_t> siteFlags;
        std::vector<SiteInfo> siteInfo;
        SparseEvents events;
        std::vector<std::vector<SiteBase>> siteBases;
        std::vector<const VcfLine*> lines;
        std::string refText;
        std::list<Read*> reads;
        std::vector<uint32_t> informative;
        // Per site, the log term of each bin for one (allele, quality),
        // made on first use: one logarithm per bin and distinct pair.
        std::vector<double> terms;
        std::vector<int32_t> termSlot;
        std::vector<uint32_t> termStamp;
        uint32_t stamp = 0;
    };

    ContaminationAssessment(DriverContext* ctx, int argc, char** argv);
    ~ContaminationAssessment() override;
    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // Estimates each group and writes the table; checks both outputs.
    void finish() override;

    Type type = kMeta;
    int minBq = 20, minMapq = 20;
    int64_t minDepth = 0;
    double precision = 0.1;
    ContaminationSettings settings;
    std::string popVcf, genotypeVcf, baseReport, outputPath;
    static constexpr const char* kPopulation = "CEU";

    std::vector<std::string> groupNames;
    // Group of each read group of the merged header (by its index).
    std::vector<int> groupOfReadGroup;

    std::unique_ptr<VCFCache> population, genotypes;
    Result accumulated;
    FILE* output = nullptr;
    FILE* report = nullptr;
};
