// ApplyVarCal: writes a call set again with the recalibration of a VarCal
// run: each record of the chosen class with a VQSLOD gets the recalibration
// file's INFO fields and a FILTER from truth-sensitivity tranches or a plain
// VQSLOD cut-off. Records are rewritten as text, shard by shard.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "driver/recordtally.h"
#include "readdata/vcfwriter.h"

class IOHandle;
class Tranche;
class VCFCache;
struct VcfLine;

// One record while it is rewritten: its class bits, FILTER values and INFO
// items.
struct EditableVcfLine {
    void parse();
    void addFilter(const std::string& value);
    void write(IOHandle* out) const;

    int32_t type = 0;
    const VcfLine* line = nullptr;
    std::vector<std::string> filters;
    std::map<std::string, std::string> info;
};

class ApplyVarCal : public Algo {
public:
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string partPath;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(ApplyVarCal* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Algo::Result* finishShard() override;

        ApplyVarCal* apply;
        std::string outputPath;
        std::string partPath;
        VCFWriter* writer = nullptr;
        VCFCache* vcfReader = nullptr;
        VCFCache* recalReader = nullptr;
        std::vector<const VcfLine*> vcfLines;
        std::vector<const VcfLine*> recalLines;

    private:
        std::multimap<uint32_t, size_t> recalByStart;
        EditableVcfLine record;
        EditableVcfLine recal;
    };

    ApplyVarCal(DriverContext* context, int argc, char** argv);
    ~ApplyVarCal() override;
    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    void finish() override;

    int32_t varType = 1;
    std::string outputPath;
    std::string vcfPath;
    std::string recalPath;
    std::string tranchesPath;
    std::vector<Tranche*> tranches;  // owned, highest target first
    std::set<std::string> ignoredFilters;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    double sensitivity = 0.0;
    double vqslodCutoff;
    VCFCache* vcfReader = nullptr;
    VCFCache* recalReader = nullptr;
    VCFWriter* writer = nullptr;
    // Records of a recalibrated class that got no VQSLOD: written unfiltered.
    RecordTally unscored;

private:
    void writeHeader();
};

// The FILTER value of a VQSLOD: a tranche band, or PASS / LOW_VQSLOD.
std::string decideFilter(const ApplyVarCal& algo, double vqslod);
