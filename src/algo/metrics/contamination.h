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
#include <unordered_map>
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

// The log term of each contamination bin for one base (allele, quality) at a
// site of population frequency U; it depends on nothing else, so one table
// per U serves every site of that U (sites mostly share a few U values).
// Bins [lo, hi) of the n bins only (default all), index 0 being bin lo.
class LikelihoodTerms {
public:
    explicit LikelihoodTerms(int bins) : LikelihoodTerms(bins, 0, bins) {}
    LikelihoodTerms(int bins, int lo, int hi) : bins(bins), lo(lo), width(hi - lo) {}
    // The bins' terms of a base showing the minor (1) or major (0) allele.
    const double* terms(double U, int minor, uint8_t qual);
    // likelihood[l] = the sum of the bases' terms, added in list order.
    void likelihoods(double U, const std::vector<uint16_t>& bases, double* likelihood);

private:
    struct Table {
        std::vector<int32_t> slot;  // per (allele, quality): first bin's index in terms, or -1
        std::vector<double> terms;
    };
    Table& tableOf(double U);
    int bins, lo, width;
    std::unordered_map<uint64_t, Table> tables;
    Table* last = nullptr;
    uint64_t lastU = 0;
    size_t doubles = 0;
    std::vector<size_t> offsets;
};

// One informative site of one group.
struct ContaminationData {
    const char* contig = nullptr;
    uint32_t pos = 0;  // 0-based
    // Natural log, bin l: contamination 1 - l / (n - 1). Empty: made from
    // bases when the estimate needs them (a site keeps a few bytes per base
    // instead of the bins until the end of the run).
    std::vector<double> likelihoods;
    double minorFreq = 0;          // U
    std::vector<uint16_t> bases;   // counted bases in pileup order: quality | minor allele << 8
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
    int threads = 1;  // for making the sites' likelihoods
};

// sum[l] = the sites' likelihoods of bin l added in list order from records
// [first, end), on up to `threads` threads (each taking a run of bins through
// all sites): the same bits whatever the thread count.
std::vector<double> sumSiteLikelihoods(const std::vector<ContaminationData*>& records, size_t first, int bins,
                                       int threads);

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
        // Single-base population records looked at, and those of them with
        // the population's frequencies.
        int64_t populationRecords = 0, populationFrequencies = 0;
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
        std::unique_ptr<LikelihoodTerms> terms;  // debug output only
        std::vector<double> likelihood;
    };

    ContaminationAssessment(DriverContext* ctx, int argc, char** argv);
    ~ContaminationAssessment() override;
    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // Estimates each group and writes the table; checks both outputs.
    void finish() override;
    // Warns when the genotype VCF's first column, the one read, is not a
    // sample of the reads; fails when it has no column.
    void checkGenotypeColumn();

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
