// The frame shared by the read-metrics algos: each engine makes fresh
// metrics from the algo's factories at every shard, hands every read once
// (in the window where it starts) with the reference around it to each
// metric, and passes the shard's metrics to the merger; the algo adds them
// up in shard order and writes their tables at the end of the run.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "driver/sysutil.h"  // stringPrintf, appendPrintf

class BAMRead;
class Read;
class OptionTable;

// One kind of metric over reads.
class ReadMetrics {
public:
    virtual ~ReadMetrics() {}
    // Adds one read; ref holds the reference bases from refStart on.
    virtual void handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) = 0;
    // Adds the counts of a metric of the same class (std::bad_cast otherwise).
    virtual void merge(const ReadMetrics& other) = 0;
    virtual void reset() = 0;
    // Derives the summary values from the counts; called before output.
    virtual void finalize() = 0;
    // Number of tables written.
    virtual int nType() const = 0;
    // One title row per table.
    virtual void getTitles(std::vector<std::string>& titles) = 0;
    // Per table, its data rows.
    virtual void getLines(std::vector<std::vector<std::string>>& lines) = 0;
    // Reads (or windows) taken in.
    virtual int64_t count() const = 0;
};

// Holds the configuration of one metric kind; shared read-only by every
// worker's metrics.
class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() {}
    virtual ReadMetrics* create() const = 0;
};

// The factory of a metric over base qualities M, made once for the stored
// qualities and once standing for those of the OQ tag (oq); each M keeps a
// pointer to the flag.
template <class M>
class QualityMetricBuilder : public ReadMetricsFactory {
public:
    explicit QualityMetricBuilder(bool originalQualities) : oq(originalQualities) {}
    ReadMetrics* create() const override { return new M(&oq); }
    bool oq;
};

class ReadMetricsAlgo : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(ReadMetricsAlgo* owner, DriverContext* threadContext);
        // The metrics belong to the shard's result, not to the engine.
        ~Engine() override {}
        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        void processNoCoor() override;
        Algo::Result* finishShard() override;
        // The reads that start in [from, end); refEnd is their largest end.
        virtual void handleReads(std::list<Read*>& reads, uint32_t from, uint32_t end, uint32_t refEnd);

        std::vector<ReadMetrics*> metrics;
        const std::vector<ReadMetricsFactory*>* factories;

    protected:
        // Reference bases of [begin, end) of the shard's contig into text
        // (resized to end - begin, zero bytes where nothing is delivered):
        // the number of bases delivered, -1 without a reference or without
        // coordinates. A failed fetch throws "cannot fetch ref in contig".
        int fetchReference(uint32_t begin, uint32_t end, std::string& text) const;

        std::list<Read*> readList;
        std::string refText;
    };

    class Result : public Algo::Result {
    public:
        ~Result() override;
        std::vector<ReadMetrics*> metrics;
    };

    ReadMetricsAlgo(DriverContext* ctx, int argc, char** argv);
    // Releases the metrics; an output still open (the run did not reach
    // "done") is closed without its tables.
    ~ReadMetricsAlgo() override;
    // Opens the output (created or truncated), before "init".
    void openOutputs() override;
    // Writes the tables and closes the output, checked: a failed write ends
    // the run instead of leaving a short table behind a successful exit.
    void finish() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    bool skipsNoCoor() override { return false; }
    virtual void mergeMetrics(Algo::Result* result);

    std::string outputPath;
    FILE* output = nullptr;
    std::vector<ReadMetrics*> metrics;
    std::vector<ReadMetricsFactory*> factories;

protected:
    // The common construction steps. In help mode: prints usage (a format
    // whose %s are the name) and the table's options, returns false.
    // Otherwise parses the options (onOption gets the table row and its
    // argument), takes and records the one positional output path and
    // checks the reference and read inputs; throws std::invalid_argument on
    // errors. Nothing is opened: openOutputs does that.
    bool parseCommandLine(int argc, char** argv, const char* usage, OptionTable* table,
                          const std::function<void(const char* option, const char* arg)>& onOption);
    // Opens a path for writing or throws "cannot open file <path>, <why>".
    FILE* openForWriting(const std::string& path);
    // Closes a written table file; throws naming the algo and the file when
    // any write or the close failed.
    void closeWritten(FILE*& file, const std::string& path);
    // Adds a factory and the algo's merged metric made by it.
    void addFactory(ReadMetricsFactory* factory);
};

// Whether a read base and a reference character differ, letter case aside;
// a zero byte (a base the reference did not deliver) matches nothing.
inline bool baseMismatch(char readBase, char refBase) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
    return upper(readBase) != upper(refBase);
}

// Closes a written file; throws "<owner>: failed to write file <path>, <why>"
// when any write or the close failed.
void closeWrittenFile(FILE*& file, const std::string& path, const std::string& owner);
