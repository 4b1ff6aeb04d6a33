// CRAM forms of the read writers: shard writers whose part files hold only
// the encoded slice data of their containers (the container, compression and
// slice headers stay in memory), and the parallel writer that writes each
// part's containers into the output with the record counters continued,
// copying the slice data, and builds the output's ".crai" and ".bai".
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamindexbuilder.h"
#include "readdata/cram/cram_io.h"
#include "readdata/readwriterbase.h"

class FastaReader;
class thread_coop;

namespace cramfmt {

struct cram_fd;
struct cram_container;
class CRAMImpl;

// One ".crai" line: reference, start, span, container offset, landmark, size.
struct CraiLine {
    int32_t ref;
    int32_t start;
    int32_t span;
    int64_t offset;
    int32_t landmark;
    int32_t size;
};

// The ".crai" of an output, written in batches of 1024 lines; finish()
// compresses it (BGZF) and makes the ".bai" beside it.
class CramIndexHelper : public BamIndexBaseHelper {
public:
    CramIndexHelper(const std::string& cramPath, int32_t nrefs);
    ~CramIndexHelper() override;
    void merge_one(BamIndexBaseHelper*, int32_t, uint64_t) override;
    void merge(BamIndexBaseHelper*, uint64_t) override;
    void add(const CraiLine& line);
    void writeLines();
    // Writes the rest, compresses, converts; throws on failure.
    void finish();

    std::deque<CraiLine> queue;
    std::string path;
    std::string craiPath;
    std::string textPath;
    FILE* out = nullptr;
    int32_t nrefs = 0;
    bool failed = false;
};

class CramData : public WriterDataImpl {
public:
    ~CramData() override;
    void clear();
    std::vector<CraiLine> lines;
    std::vector<cram_container*> containers;
};

class CramWriter : public ReadWriterBase {
public:
    struct Block {
        std::future<void> future;
        cram_fd* fd = nullptr;
        cram_container* container = nullptr;
        int result = 0;
    };
    struct Pipeline {
        cram_fd* fd = nullptr;
        thread_coop* pool = nullptr;
        std::vector<std::unique_ptr<Block>> blocks;
        std::deque<Block*> inFlight;
        std::deque<Block*> free;
        size_t threads = 1;  // most containers in flight
    };

    CramWriter(const std::string& path, FastaReader* reference, const WriterOptions& options);
    ~CramWriter() override;

    void open(int shard, const BamHeader* header, int wholeFile, int indexing) override;
    void close() override;
    int write(const BamRecord* rec) override;
    void setThreadPool(thread_coop* pool) override;

    int flush(cram_fd* fd);
    int writeContainer(cram_fd* fd, cram_container* c);
    static void collectIndexLines(int64_t position, const cram_container* c, std::vector<CraiLine>& out);

    CRAMImpl* handle = nullptr;
    FastaReader* reference = nullptr;
    CramIndexHelper* indexBuilder = nullptr;
    const BamHeader* header = nullptr;
    Pipeline* pipeline = nullptr;
    CramData data;
    int64_t flushThreshold = 10485760;
    int64_t baseCount = 0;
    int64_t startBases = 0;
    int32_t partRef = -3;

private:
    // The parsed header that every part of this writer shares, and the
    // header it was parsed from.
    sam_hdr_t* partHeader = nullptr;
    const BamHeader* partHeaderOf = nullptr;
    cram_ref_table partRefs;

    void waitAndWrite(Block* b);
    // Writes every container in flight, in order, and frees their blocks.
    void drainInFlight();
    void release();
};

class ParallelCramWriter : public ParallelReadWriterBase {
public:
    ParallelCramWriter(const std::string& path, FastaReader* reference, const WriterOptions& options);
    ~ParallelCramWriter() override;
    void open(const BamHeader* header) override;
    void append(Result* part) override;
    void close() override;

    FastaReader* reference = nullptr;
    CRAMImpl* handle = nullptr;
    CramIndexHelper* indexBuilder = nullptr;
};

}  // namespace cramfmt
