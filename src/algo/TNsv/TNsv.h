// TNsv: collects structural-variant evidence (discordant read pairs and
// consensus soft clips) from a tumour sample and, optionally, a normal
// sample, into the evidence file the SV caller reads. Not listed in the
// usage: TNscope builds it through the option-map constructor. Each shard's
// evidence goes to a part file named after the output, and the parts are
// appended to the output in shard order.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/TNsv/optionmap.h"
#include "algo/TNsv/svevidence.h"
#include "driver/algo.h"
#include "readdata/vcfwriter.h"

class TNsv : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(TNsv* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Algo::Result* finishShard() override;

        TNsv* owner;
        std::string tempPath;
        FILE* tempFile = nullptr;
        uint32_t windowBegin = 0, windowEnd = 0;
        uint32_t fetchBegin = 0, fetchEnd = 0;
        uint32_t refStart = 0;
        std::vector<char> refBuffer;
        sv::EvidenceScanner scanner;
    };

    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string tempPath;
    };

    // Command line: the seven options, then the one output.
    TNsv(DriverContext* ctx, int argc, char** argv);
    // From another algo: its options by name, its outputs; with strict, an
    // option this algo does not know is refused.
    TNsv(DriverContext* ctx, const char* algoName, const OptionMap& options, int nOutputs,
         const char* const* outputs, bool strict);
    ~TNsv() override;

    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // Closes the evidence file and checks that every byte reached it.
    void finish() override;

    sv::SvEvidenceParams params;
    std::string tumorSample;
    std::string normalSample;
    int tumorSampleId = -1;
    int normalSampleId = -1;
    std::string outputPath;
    FILE* output = nullptr;

private:
    void checkOptions(const OptionMap& options, int nOutputs, const char* const* outputs, bool strict);
};
