// VarCal: learns from one call set which combinations of annotation values
// mark true variants and which mark artefacts, and scores every variant.
// Engines collect the input's records shard by shard with their training
// labels; the finish step trains the Gaussian mixtures and writes the
// recalibration, tranches and plot files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/vqsr/datum.h"
#include "algo/vqsr/datumblock.h"
#include "algo/vqsr/javarandom.h"
#include "driver/algo.h"

class VCFCache;
class VCFWriter;
struct VcfLine;

class VarCal : public Algo {
public:
    // Copied whole by the mixture model; field order as declared.
    struct Param {
        double shrinkage = 1.0;
        double dirichlet = 0.001;
        double prior_counts = 20.0;
        double max_mq = 0.0;
        int32_t max_gaussians = -1;
        int32_t max_neg_gaussians = 2;
        int32_t kmeans_iter = 100;
        int32_t max_iter = 150;
        int32_t min_iter = 2;
        int32_t min_training_variants = 1000;
        int32_t iter_for_marginal = 20;
        int32_t iter_for_marginal_mode = 0;
        double std_thresh = 10.0;
        double prob_tol = 0.002;
        double min_accept_lod = -2000.0;
        double bad_lod_thresh = -5.0;
        int32_t nthr = -1;
        int32_t consistent = 1;
        int32_t partsize = 131072;
    };

    class Resource {
    public:
        // Parses "name,key=value,..."; opens nothing.
        Resource(const std::string& path, const std::string& parameters);
        // A worker's copy with its own reader over the same index.
        Resource(const Resource& other);
        Resource& operator=(const Resource&) = delete;
        ~Resource();
        void open();

        std::string path;
        VCFCache* reader = nullptr;  // owned
        bool known = false;
        bool training = false;
        bool bad = false;
        bool truth = false;
        bool consensus = false;
        double prior = 0.0;
        std::string name;
    };

    class Result : public Algo::Result {
    public:
        // The shard's data in order, in the blocks they were collected in.
        std::vector<vqsr::DatumBlock> blocks;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(VarCal* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Algo::Result* finishShard() override;
        void collectData(uint32_t begin, uint32_t end, const std::vector<const VcfLine*>& lines,
                         vqsr::DatumBlock& out, bool aggregate);

        VarCal* varcal;
        std::vector<VCFCache*> aggregates;
        std::vector<Resource*> resources;
        VCFCache* input = nullptr;
        std::vector<const VcfLine*> lines;
        // The block being filled; `full` holds the shard's earlier blocks.
        vqsr::DatumBlock data;
        std::vector<vqsr::DatumBlock> full;

    private:
        void matchResources(uint32_t begin, uint32_t end, size_t windowFirst);
        // Room in `data` for n more data: a full block is set aside whole
        // rather than moved into a larger one (the data never move, and no
        // page is touched twice). Blocks grow from small ones, so that a
        // sparse shard stays small, to about 4 MiB.
        void makeRoom(size_t n);
        std::vector<std::vector<const VcfLine*>> aggregateLines;
        // This window's data by start (stable: equal starts in data order).
        std::vector<std::pair<uint32_t, size_t>> byPos;
        std::vector<const VcfLine*> resourceLines;
    };

    VarCal(DriverContext* context, int argc, char** argv);
    ~VarCal() override;
    // Opens the recalibration, tranches and plot files, so that a path that
    // cannot be written fails the run before the records are read.
    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    void finish() override;
    // Moves the merged shard data into `data`, in merge order (one move per
    // datum instead of one per growth of a single vector).
    void gatherData();

    int32_t varType = 1;
    std::string varTypeText = "SNP";
    int32_t plot_sample_size = 1000;
    int32_t plot_simu_steps = 60;
    std::vector<std::string> annotations;
    std::string outputPath;
    std::string plotPath;
    std::string vcfPath;
    std::string tranchesPath;
    // Opened by openOutputs, written and closed by finish.
    std::unique_ptr<VCFWriter> recalWriter;
    FILE* tranchesFile = nullptr;
    FILE* plotFile = nullptr;
    std::vector<double> tranches;
    std::set<std::string> ignoredFilters;
    std::vector<std::string> aggregatePaths;
    std::vector<std::pair<std::string, std::string>> resourcePairs;
    vqsr::DatumBlock data;
    // Shard results in merge order until gatherData joins them into data.
    std::vector<vqsr::DatumBlock> mergedParts;
    std::vector<double> means;
    std::vector<double> sigmas;
    Param param;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<JavaUtil::Random> random;
    std::vector<VCFCache*> aggregateReaders;
    std::vector<Resource*> resources;
    VCFCache* inputReader = nullptr;

protected:
    void releaseReaders();
};

// Variant type mask of REF against the comma-separated ALT text: 1 SNP,
// 2 INDEL, 4 MNP; the ALT piece count (empty pieces included) in altCount.
int16_t getVariantType(const char* ref, const char* alts, int16_t* altCount);
// Fills a datum from one record; false when its FILTER rejects it.
bool fillVariantDatum(const VcfLine& line, VariantDatum& datum, const std::vector<std::string>* annotations,
                      const std::map<std::string, int>& contigs, const std::set<std::string>* ignoredFilters);
// A var_type argument: SNP, INDEL, BOTH in any case, else a decimal number
// (anything else is refused naming the algo).
int32_t parseVarType(const char* text, const std::string& algo);
// A FILTER value that lets a record through: empty, "." or PASS in any case.
bool isPassFilter(const std::string& value);
