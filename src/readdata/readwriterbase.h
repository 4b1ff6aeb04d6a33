// Writers of rewritten reads, in two layers: each worker's shard writer
// writes one shard at a time into a part file named after the output and the
// shard index, with the index data of that part; the algo's parallel writer
// creates the output with its header, appends the finished parts in shard
// order and completes the output and its index. The factories choose BAM or
// CRAM from a format word.
#pragma once
#include <cstdint>
#include <map>
#include <string>

struct BamHeader;
struct BamRecord;
class FastaReader;
class thread_coop;

// Per-part data handed from a shard writer to the parallel writer (index
// entries for BAM, encoded containers for CRAM).
class WriterDataImpl {
public:
    virtual ~WriterDataImpl() {}
};

typedef std::map<std::string, std::string> WriterOptions;

class ReadWriterBase {
public:
    ReadWriterBase(const std::string& path, const WriterOptions& options);
    virtual ~ReadWriterBase();
    ReadWriterBase(const ReadWriterBase&) = delete;
    ReadWriterBase& operator=(const ReadWriterBase&) = delete;

    // Starts the file of one shard: outputPath itself for shard < 0, else
    // outputPath + "_" + shard. wholeFile: a complete file with header and
    // its own index; 0: a headerless part whose index data is collected.
    virtual void open(int shard, const BamHeader* header, int wholeFile, int indexing);
    // Finishes the file; a part's data is left in writerData. Throws on failure.
    virtual void close() = 0;
    // Writes one record (the caller keeps it); the record writer's result.
    virtual int write(const BamRecord* rec) = 0;
    // Lends the shared pool for block compression (null takes it back).
    virtual void setThreadPool(thread_coop* pool) = 0;

    // Hands the last closed part's data over; the writer keeps nothing.
    WriterDataImpl* takeWriterData() {
        WriterDataImpl* data = writerData;
        writerData = nullptr;
        return data;
    }

    std::string outputPath;
    std::string filePath;
    int wholeFile = 0;
    int indexing = 1;
    int level = -1;
    WriterDataImpl* writerData = nullptr;
    WriterOptions options;
};

class ParallelReadWriterBase {
public:
    // One finished part: its file and the data its writer collected.
    class Result {
    public:
        virtual ~Result() { delete writerData; }
        std::string partPath;
        WriterDataImpl* writerData = nullptr;
    };

    ParallelReadWriterBase(const std::string& path, const WriterOptions& options);
    virtual ~ParallelReadWriterBase() {}
    ParallelReadWriterBase(const ParallelReadWriterBase&) = delete;
    ParallelReadWriterBase& operator=(const ParallelReadWriterBase&) = delete;

    // Creates the output and writes its header.
    virtual void open(const BamHeader* header) = 0;
    // Appends one part (consumed: its file is removed and part deleted).
    virtual void append(Result* part) = 0;
    // Completes the output and its index. Errors are thrown here, where the
    // run can still fail with them; the destructor only completes an output
    // that was never closed, and can merely print what goes wrong.
    virtual void close() = 0;

    std::string outputPath;
    int level = -1;
    WriterOptions options;
};

// "bam" selects BAM; any other word selects CRAM.
ReadWriterBase* createReadWriter(const std::string& path, FastaReader* reference,
                                 const WriterOptions& options, const std::string& format);
ParallelReadWriterBase* createParallelReadWriter(const std::string& path, FastaReader* reference,
                                                 const WriterOptions& options,
                                                 const std::string& format);
