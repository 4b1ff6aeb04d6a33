// The CRAM input handle (the CRAM form of BAMHandle) with its region
// iterator, registered as "CRAM", and its index (".crai", or a ".bai" whose
// offsets address slices).
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "readdata/bamhandle.h"
#include "readdata/bamindex.h"
#include "readdata/cram/cram_io.h"

// True when the file opens and its first 26 bytes (the CRAM file
// definition) can be read and begin with "CRAM"; never an error.
bool isCramFile(const char* path);

// Opens a CRAM input for reading with its reference (required) and, with
// loadIndex, its index. Throws on failure.
BAMHandle* openCramHandle(const char* path, FastaReader* reference, bool loadIndex);

namespace cramfmt {

class CramRef;

class CramIndex : public BamIndexBase {
public:
    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
    public:
        const cram_index* entry = nullptr;
        BamIndex::ChunkList chunks;
        // A .bai of a file whose every read lacks coordinates: its reads
        // begin with the first container.
        bool fromFirstContainer = false;
    };

    // Loads the ".crai" (or ".bai") of the CRAM file; level "2" or more
    // rebuilds both first. Throws std::invalid_argument when none loads.
    CramIndex(const char* path, FastaReader* reference, const char* level);
    ~CramIndex() override;
    int query(int32_t tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) override;

    int level = 0;
    cram_index_lists lists;
    BamIndex* bai = nullptr;
};

// Makes a ".bai" from a (BGZF) ".crai": offsets are container << 16 | slice.
void craiToBai(const std::string& crai, const std::string& bai, int32_t nrefs);

class CRAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(BAMHandle* handle) : BAMHandle::FetchState(handle) {}
        ~FetchState() override;
        void seek(int32_t tid, int32_t beg, int32_t end, int32_t minStart) override;
        bool next() override;
        bool readRecord() override { return next(); }
        void dropRecord() override;

        BamRecord* kept = nullptr;

    private:
        bool keptFits() const;
        void store(int32_t t, int32_t b, int32_t e, int32_t m);
    };

    explicit CRAMImpl(const std::string& path);
    ~CRAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    void setReference(FastaReader* reader) override;
    bool setOptions(const std::map<std::string, std::string>& options) override;
    BAMHandle* clone() override;
    int setThreadPool(thread_coop*) override { return 0; }
    int readHeader() override;
    int writeHeader() override;
    int skipHeader() override;
    int seekUnmapped() override;
    int readRecord(BamRecord** record) override;
    int writeRecord(const BamRecord* record) override;
    int64_t tell() override;
    int flush() override;
    void setIndex(BamIndexBase* idx) override;
    void setHeader(BamHeader* h) override;
    // Like setHeader, with a header already parsed and its contig table,
    // both shared with other outputs rather than copied.
    void shareHeader(BamHeader* h, sam_hdr_t* parsed, const cram_ref_table& refs);
    // The text of h parsed for a CRAM file at path; throws when it does not parse.
    static sam_hdr_t* parseHeader(const BamHeader* h, const std::string& path);
    int eofMarkerLength() override { return 38; }
    std::string indexSuffix() override { return ".crai"; }

    int seek(int32_t tid, int32_t beg, int32_t end);
    bool buildIndex();

    cram_fd* fd = nullptr;
    int seekResult = 0;
    uint8_t modeFlags = 0;  // 1: writing; 8: owns the header it built
    CramRef* cache = nullptr;

private:
    void release();
    // Both seeks: the range, the index query and the move to its slice.
    int seekIndexed(int32_t tid, uint32_t beg, uint32_t end, int64_t start, bool orFirstContainer);
    // Takes h as the handle's header, freeing a header it built itself.
    void keepHeader(BamHeader* h);
};

// Prints the keys of one side of the CRAM options to standard error.
void printCramOptionHelp(bool write);

}  // namespace cramfmt
