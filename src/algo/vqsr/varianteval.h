// VariantEvaluator: counts the records of evaluation call sets against
// comparison sets per stratum and writes one "#:GATKReport.v1.1" report of
// eight tables. Engines pair the records that start in each window; shard
// results are merged in shard order; the report is written at the end.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "readdata/variant.h"

class VCFCache;
struct VcfLine;

// One track's view of one record; nothing is copied out of the line.
struct EvalSite {
    EvalSite() = default;
    EvalSite(const VcfLine* line, int32_t track);

    const VcfLine* line = nullptr;
    int32_t track = -1;
    int32_t type = 0;      // 1 SNP, 2 indel, 4 MNP, 8 symbolic
    int32_t altCount = 0;  // ALT alleles other than "."
    Allele ref;
    Allele alt;  // the first ALT
};

struct SitePair {
    EvalSite eval;
    EvalSite comp;
};

struct ColumnSpec {
    const char* name;
    const char* format;
};

class VariantEvaluator : public Algo {
public:
    class Evaluation {
    public:
        virtual ~Evaluation() {}
    };

    class Stratifier {
    public:
        virtual ~Stratifier() {}
        virtual const char* name() const = 0;
        virtual const std::vector<std::string>& states() const = 0;
        virtual void assign(const SitePair& pair, std::vector<bool>& selected) const = 0;
    };

    class Evaluator {
    public:
        virtual ~Evaluator() {}
        virtual const char* name() const = 0;
        virtual const char* description() const = 0;
        virtual void update(Evaluation*& counter, const SitePair& pair) const = 0;
        virtual void merge(Evaluation*& into, Evaluation*& from) const = 0;
        virtual const std::vector<ColumnSpec>& columns() const = 0;
        virtual int32_t rowCount() const { return 1; }
        virtual void printRow(FILE* out, const Evaluation* counter, unsigned row) const = 0;
    };

    class Result : public Algo::Result {
    public:
        ~Result() override;
        uint64_t processedLoci = 0;
        std::vector<Evaluation*> counters;  // null: nothing counted there
    };

    class Engine : public Algo::Engine {
    public:
        Engine(VariantEvaluator* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Algo::Result* finishShard() override;

    private:
        void count(const SitePair& pair);

        VariantEvaluator* evaluator;
        std::vector<VCFCache*> evalReaders;
        std::vector<VCFCache*> compReaders;
        std::vector<Evaluation*> counters;
        uint64_t processedLoci = 0;
        std::vector<const VcfLine*> lines;
        std::map<uint32_t, std::vector<SitePair>> sites;
        std::vector<std::vector<bool>> selected;
    };

    VariantEvaluator(DriverContext* context, int argc, char** argv);
    ~VariantEvaluator() override;
    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    void finish() override;

    std::vector<std::string> evalPaths;
    std::vector<std::string> evalNames;
    std::vector<std::string> compPaths;
    std::vector<std::string> compNames;
    std::set<int32_t> knownTracks;
    std::string outputPath;
    std::vector<Evaluator*> evaluators;
    std::vector<Stratifier*> stratifiers;
    std::vector<std::vector<std::string>> stateNames;
    int32_t counterCount = 0;
    Result accumulated;
    std::vector<VCFCache*> evalReaders;
    std::vector<VCFCache*> compReaders;

private:
    void writeReport();
    FILE* report = nullptr;
};

// 0 no match, 1 a match of type, 2 also equal REF and first ALT.
int siteMatch(const EvalSite& eval, const EvalSite& comp);

// The stratifiers and evaluators of a run, in report order.
std::vector<VariantEvaluator::Stratifier*> makeStratifiers(const std::vector<std::string>* compNames,
                                                           const std::vector<std::string>* evalNames,
                                                           const std::set<int32_t>* knownTracks);
std::vector<VariantEvaluator::Evaluator*> makeEvaluators(const uint64_t* processedLoci);

// Helpers of the evaluators.
bool filterPasses(const VcfLine& line);
std::vector<int> genotypeClasses(const VcfLine& line);
std::vector<Allele> alleleList(const EvalSite& site);
bool sameAlleles(const EvalSite& eval, const EvalSite& comp);
bool isTransition(char alt, char ref);
