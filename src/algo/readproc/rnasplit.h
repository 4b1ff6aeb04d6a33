// RNASplitReadsAtJunction: rewrites RNA reads as ReadWriter does, with
// every read that spans splice junctions split into one record per aligned
// section, overhangs into introns seen in other reads clipped back to the
// junction, and optionally one mapping quality replaced by another. Counts
// the reads and distinct splices of each processing step, prints the
// largest counts at the end and can write both as histograms.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/readproc/readwriter.h"
#include "algo/readproc/rnasplitjunctions.h"

class RNASplitReadsAtJunction : public ReadWriter {
public:
    typedef std::map<int, int> StepHistogram;  // count of a step -> steps

    class Engine : public ReadWriter::Engine {
    public:
        Engine(RNASplitReadsAtJunction* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        Algo::Result* finishShard() override;
        // One step over [o, m) of the window's reads.
        virtual void splitReads(int64_t o, int64_t m, const std::list<Read*>& reads, std::vector<SplitPiece>& out);

        std::vector<char> refBases;
        int64_t refBegin = 0;
        int64_t refEnd = 0;
        JunctionSplitter splitter;
        StepHistogram readsHistogram;
        StepHistogram splicesHistogram;

    private:
        static void refreshTags(void* engine, BamRecord& record);
        RNASplitReadsAtJunction& owner_;
        int64_t stepBegin_ = 0;  // where the next step's part of the shard begins
        bool firstStep_ = true;
        std::vector<BamRecord*> records_;
        std::vector<char> tagRef_;
    };

    class Result : public ReadWriter::Result {
    public:
        StepHistogram readsHistogram;
        StepHistogram splicesHistogram;
    };

    RNASplitReadsAtJunction(DriverContext* ctx, int argc, char** argv);
    ~RNASplitReadsAtJunction() override;
    void openOutputs() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // The summary lines and the histogram files, then the reads' output.
    void finish() override;

    // The lines of a histogram file: "<first key of the bin> <total>".
    static std::string histogramText(const StepHistogram& histogram);

    int readBehind = 600;
    static constexpr int kDefaultReadAhead = 300;
    int readAhead = kDefaultReadAhead;
    int ignoreOverhang = 0;
    int overhangMaxBases = 40;
    int overhangMaxMismatches = 1;
    int mapqFrom = -1;
    int mapqTo = -1;
    std::string readsHistPath;
    std::string splicesHistPath;
    StepHistogram readsHistogram;
    StepHistogram splicesHistogram;

private:
    FILE* readsHist_ = nullptr;
    FILE* splicesHist_ = nullptr;
};
