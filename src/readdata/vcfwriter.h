// VCF output with its index (".tbi" or ".idx"), written in shard parts.
// Each engine writes its shards into part files through a clone of the
// writer; the merger appends the parts in shard order by copying their bytes
// (whole BGZF blocks raw) and moves each part's index entries into the
// output's index through the copy's block map, without re-reading records.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/genomeindex.h"

class BGZFHandle;
class IOHandle;
class VcfHeader;
class thread_coop;

class VCFWriter {
public:
    // The writer's share of a shard result: the part's contig index, whose
    // start and current positions delimit the contig's data in the part.
    class Result {
    public:
        Result() {}
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        virtual ~Result() { delete ci; }
        GenomeIndex::ContigIndex* ci = nullptr;  // owned
        int64_t storedBytes = 0;  // a part written stored: its size
    };

    // Adds one record's index entry (begin, end, output position after the
    // line) to the writer's current contig index when it completes. Make it
    // before writing the line; it also runs when the write fails and the
    // caller raises an error.
    class IndexEntry {
    public:
        IndexEntry(VCFWriter* writer, uint32_t begin, uint32_t end) : writer(writer), begin(begin), end(end) {}
        IndexEntry(const IndexEntry&) = delete;
        IndexEntry& operator=(const IndexEntry&) = delete;
        ~IndexEntry() noexcept(false);
        void commit();

    private:
        VCFWriter* writer;
        uint32_t begin;
        uint32_t end;
        bool done = false;
        int unwinding = std::uncaught_exceptions();
    };

    VCFWriter(const std::string& name, const GenomeIndex::Options& options);
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;
    // Frees what is left; a writer that was not closed is not completed
    // (no index is saved).
    virtual ~VCFWriter();

    // A writer of shard parts: opens its parts with this writer's kind of
    // stream and makes its contig indexes from this writer's index.
    virtual VCFWriter* clone();
    virtual void open(const char* path);
    // Completes the output: the last contig, the end of the stream, the index.
    virtual void close();
    virtual void beginContig(const char* contig);
    virtual void endContig(Result* result);
    // Appends one part's contig data; no result: no part follows, the
    // current contig ends.
    virtual void merge(Result* result, IOHandle* part);
    // Appends a whole indexed VCF file (a partial output of another run).
    virtual void merge(const char* path);

    // A part writer compresses the blocks of its BGZF parts as tasks on pool
    // (null: on its own thread), from its next open on. Its index entries
    // are then taken by block number and get their file positions once
    // their blocks are written, so parts and index are the same either way.
    void setThreadPool(thread_coop* pool);
    // For a part writer of a main writer that compresses parts on join: its
    // next part is compressed while it is written, by pool threads with
    // nothing else to do, instead of stored. For the last shards of a run:
    // a stored part is compressed when it is joined, after its shard ends,
    // while the run waits for it.
    void compressWhileWriting(bool on) { compressNow = on; }
    // For a main writer of compressed output, before its parts are made:
    // parts are written as stored blocks, and each part's blocks are
    // compressed as tasks on pool when the part is joined. The workers then
    // leave compression to whoever is free while the parts are joined
    // (threads without a shard near the end of a run). The output's bytes
    // are the same. Stored parts not yet joined are bounded (by default 32
    // MB per processor): parts opened beyond that are compressed as they
    // are written.
    void compressPartsOnJoin(thread_coop* pool, int64_t backlogLimit = defaultStoredBacklog());
    static int64_t defaultStoredBacklog();

    // Adds the entry of a record just written (what IndexEntry does once
    // committed), for a caller that throws no exception between the write
    // and this call.
    void addIndexEntry(uint32_t begin, uint32_t end);

    void writeHeader(VcfHeader& header);
    // Appends the part file at partPath (opened as the output's kind); the
    // owner removes the file afterwards.
    void mergeTempFile(Result* result, const char* partPath);

    IOHandle* output() const { return out; }
    GenomeIndex* genomeIndex() const { return index; }
    GenomeIndex::ContigIndex* contigIndex() const { return current; }
    const std::string& outputPath() const { return path; }

protected:
    // Makes part, a new writer of this writer's kind, write this writer's parts.
    VCFWriter* asPart(VCFWriter* part);
    // Ends the current contig: into the output index when it holds records
    // or the output is sharded, else dropped.
    void endCurrentContig();
    // Starts a new current contig index at the output position.
    void startContig(const std::string& contig);
    // The same for a contig of merged data, which must be new to the output.
    void startMergedContig(const std::string& contig);
    // Copies the records of s from part and moves its index entries.
    void appendPart(GenomeIndex::ContigIndex* s, IOHandle* part);
    // Copies the header lines at part's position ('#' lines, stopping before
    // a "#FGQB" line when stopAtBlock) unless the output has data already or
    // copy is false, in which case they are read past. part is left at the
    // first line that was neither copied nor passed. With lines, every
    // header line read (without its newline) is added to it as well.
    void copyHeader(IOHandle* part, const char* partPath, bool stopAtBlock, bool copy = true,
                    std::vector<std::string>* lines = nullptr);
    // Merges a contig index that stays its owner's (a loaded file index's)
    // through result, which gives it back however the merge ends.
    void mergeBorrowed(Result& result, GenomeIndex::ContigIndex* ci, IOHandle* part);
    // Loads the index of the file at path; null when it holds no records
    // (and keepEmpty is false).
    GenomeIndex* loadFileIndex(const char* path, bool keepEmpty);
    // A file cut short (a copy or a transfer that stopped early) keeps the
    // index of the whole: the data the index places past the file's end
    // would read as missing and be left out without a word. Throws then.
    void checkIndexedData(const char* file, const GenomeIndex& fileIndex) const;
    // Throws name + text + path + ", " + the stream's error text.
    [[noreturn]] void fail(const std::string& text, IOHandle* stream);
    // The same for data the output stream could not take (a full disk):
    // name + text + path + ": write failed: " + the stream's error text.
    [[noreturn]] void failWrite(const std::string& text);
    // Adds the entries whose blocks are written to the current contig index
    // (all of them when drain: the pending blocks are written first).
    void placeEntries(bool drain);

    std::string name;
    std::string path;
    IOHandle* out = nullptr;        // owned
    IOHandle* prototype = nullptr;  // the main writer's output, in a part writer
    GenomeIndex* index = nullptr;   // owned by the main writer
    GenomeIndex::ContigIndex* current = nullptr;
    GenomeIndex::Options options;
    bool isPart = false;

private:
    // An index entry waiting for its block's file offset.
    struct HeldEntry {
        uint32_t begin;
        uint32_t end;
        uint64_t blockPosition;  // block number << 16 | offset in the block
    };
    void holdEntry(uint32_t begin, uint32_t end);

    thread_coop* pool = nullptr;
    BGZFHandle* pooled = nullptr;  // out, when its blocks go to the pool
    thread_coop* joinPool = nullptr;  // main writer: compresses stored parts
    bool joiningPart = false;         // main writer: in mergeTempFile
    // Bytes of stored parts written and not yet joined: the main writer's,
    // shared by its parts (null: parts are not stored).
    std::atomic<int64_t> storedBacklog{0};
    std::atomic<int64_t>* backlog = nullptr;
    int64_t backlogLimit = 0;
    bool stored = false;  // this part is written stored
    bool compressNow = false;  // the next part is not stored
    std::vector<HeldEntry> held;
    size_t heldFirst = 0;     // entries before it are placed
    size_t nextPlacing = 0;   // held size at which placing is tried again
};

// Copies a VCF to outPath (or, without outPath, indexes inPath in place)
// while building its index and checking that records are sorted. The input
// is input's descriptor when given, standard input for "-", else inPath.
void copyAndIndexVcf(const char* inPath, const char* outPath, FILE* input);

// The contig and 0-based span (POS - 1 to the end of REF, or INFO's END) of
// a VCF data line; false for a line of fewer than four fields.
bool parseRecordStart(std::string_view line, std::string_view* contig, int64_t* start, int64_t* end);
