// The interface through which the rest of the system reads and writes an
// alignment file, whatever its format, the per-handle region iterator
// (fetch state) with its registry of factories by format name, and the
// interface of a read index.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "readdata/bamrecord.h"

class FastaReader;
class thread_coop;

// A read index held by an input handle.
class BamIndexBase {
public:
    // The polymorphic result of a query (a chunk list for ".bai").
    class IndexQueryResult {
    public:
        virtual ~IndexQueryResult() = default;
    };

    explicit BamIndexBase(const std::string& path) : path(path) {}
    virtual ~BamIndexBase() = default;
    virtual int query(int32_t tid, uint32_t beg, uint32_t end, IndexQueryResult* result) = 0;

    std::string path;
};

class BAMHandle {
public:
    // An iterator over the records of one region of one handle. The current
    // record is owned by the iterator and reused from one read to the next.
    class FetchState {
    public:
        explicit FetchState(BAMHandle* handle) : handle(handle) {}
        virtual ~FetchState();
        virtual void seek(int32_t tid, int32_t beg, int32_t end, int32_t minStart);
        virtual bool next();
        virtual bool readRecord();
        virtual void advance();
        virtual void dropRecord();
        // How far past the end of its last window a seek on the same contig
        // reads on from where that window stopped instead of asking the
        // index (0: never).
        virtual int32_t readOnReach() const { return 0; }
        // Reads the next record among those without coordinates; one with a
        // contig there means the index does not describe the file.
        bool readUnplaced();

        BAMHandle* handle = nullptr;
        BamRecord* record = nullptr;
        int32_t tid = 0;
        int32_t beg = -1;
        int32_t end = -1;
        int32_t minStart = -1;
        // bam_record_end of `record` when the iterator worked it out to test
        // the record against its region, so that a read made from the record
        // need not walk the CIGAR again; else kUnknownEnd.
        static constexpr int32_t kUnknownEnd = INT32_MIN;
        int32_t recordEnd = kUnknownEnd;
        // Likewise bam_aux_find(record, "RG") when the iterator has it from
        // the record's check (readGroupKnown), so that it need not be looked
        // up again.
        bool readGroupKnown = false;
        const uint8_t* recordReadGroup = nullptr;
    };

    BAMHandle(const std::string& path, const std::string& format) : path(path), format(format) {}
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;
    virtual ~BAMHandle();

    virtual int open(const char* mode) = 0;
    virtual int close() = 0;
    virtual void setReference(FastaReader* reader) { reference = reader; }
    virtual bool setOptions(const std::map<std::string, std::string>& options);
    virtual BAMHandle* clone() = 0;
    virtual int setThreadPool(thread_coop* pool) = 0;
    virtual int readHeader() = 0;
    virtual int writeHeader() = 0;
    virtual int skipHeader() = 0;
    virtual int seekUnmapped() = 0;
    virtual int readRecord(BamRecord** record) = 0;
    virtual int writeRecord(const BamRecord* record) = 0;
    virtual int64_t tell() = 0;
    virtual int flush() = 0;
    virtual void setIndex(BamIndexBase* idx) {
        if (ownsIndex && index != idx) delete index;
        index = idx;
        ownsIndex = 1;
    }
    virtual void setHeader(BamHeader* h) { header = h; }
    virtual int eofMarkerLength() = 0;
    virtual std::string indexSuffix() = 0;
    virtual int64_t indexedReadCount() { return 0; }
    virtual bool hasIndexedReadCount() { return false; }

    // The held header, read first when none is held.
    BamHeader* getHeader();

    std::string path;
    std::string format;
    BamHeader* header = nullptr;
    BamIndexBase* index = nullptr;
    int ownsIndex = 0;
    FastaReader* reference = nullptr;
};

// Process-wide map from format name ("BAM", "CRAM") to the factory of that
// format's region iterator; filled by static initialisers before main.
class FetchStateRegistry {
public:
    typedef BAMHandle::FetchState* (*Factory)(BAMHandle* handle);
    // Registers (or replaces) the factory of a format.
    static void add(const std::string& format, Factory factory);
    // The factory of a format, null when none is registered.
    static Factory find(const std::string& format);
    // A new iterator on the handle through its format's factory; null when
    // the format has none.
    static std::shared_ptr<BAMHandle::FetchState> create(BAMHandle* handle);
};

// Registers a factory from a static initialiser.
struct FetchStateRegistration {
    FetchStateRegistration(const char* format, FetchStateRegistry::Factory factory) {
        FetchStateRegistry::add(format, factory);
    }
};

// Opens an input for reading: CRAM by content, else BAM; with loadIndex the
// index is loaded and owned by the handle. Throws on failure; the caller
// owns the handle.
BAMHandle* openBamHandle(const char* path, FastaReader* reference, bool loadIndex);

// Drops the cached CRAM reference segments of one reference reader.
void freeCramRefCache(const FastaReader* reference);

// Sanity of a record against its handle's header (bam_record_problem).
bool bam_record_valid(const BAMHandle* handle, const BamRecord* record);
