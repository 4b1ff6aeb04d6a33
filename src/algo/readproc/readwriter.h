// ReadWriter: rewrites the run's input reads into one coordinate-sorted BAM
// with a fresh header. Every worker writes its shards into part files; the
// merger joins the parts in shard order. Base of the read-rewriting algos,
// which inherit the header, the format choice, the parts and the join, and
// write their reads through Engine::writeRead.
#pragma once
#include <cstdint>
#include <string>

#include "driver/algo.h"
#include "readdata/readwriterbase.h"

struct BamHeader;
struct BamRecord;
class ReadCache;

class ReadWriter : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(ReadWriter* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        void processNoCoor() override;
        Algo::Result* finishShard() override;
        // Writes one output record; derived engines call it for every read.
        virtual void writeRead(BamRecord* record);
        // Closes the shard's part and hands it to the shard's result
        // (derived engines' finishShard).
        void closePart(ParallelReadWriterBase::Result& result);

        ReadWriterBase* shardWriter = nullptr;
    };

    class Result : public Algo::Result, public ParallelReadWriterBase::Result {};

    ReadWriter(DriverContext* ctx, int argc, char** argv);
    ~ReadWriter() override;

    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    bool skipsNoCoor() override { return false; }
    // Completes the output and its index, so that a failure still fails the run.
    void finish() override;

    // Records the output and the index files the writer may create (the
    // driver then checks them against the inputs and the other outputs).
    // Derived algos call it once outputPath and outputFormat are set.
    void recordOutputs();
    // Builds the header, chooses the format (the option, else the name) and
    // creates the output: "cannot open file <path>, <cause>" when it cannot.
    void openOutputs() override;

    BamHeader* header = nullptr;
    std::string commandLine;
    std::string outputPath;
    std::string outputFormat;
    WriterOptions writerOptions;
    ParallelReadWriterBase* writer = nullptr;

protected:
    // For derived algos, which fill the fields themselves.
    ReadWriter(DriverContext* ctx, const char* name);
    // commandLine: the run's command line, " --algo" and the group's words.
    void setCommandLine(int argc, char** argv);
    // Applies the writer options shared by the read-rewriting algos
    // (bam_compression, output_format, cram_options); false for other names.
    bool applyWriterOption(const char* option, const char* value);
};
