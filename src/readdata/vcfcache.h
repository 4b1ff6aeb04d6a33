// The indexed VCF reader: keeps a window of raw lines of one contig of a
// VCF file (plain with ".idx", or BGZF with ".tbi"). Lines stay text, copied
// into pooled blocks and parsed in place; algos take the lines overlapping a
// range and parse the columns they need.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/types.h"
#include "readdata/genomeindex.h"

class IOHandle;
class VcfHeader;

// One cached line. The tabs ending CHROM to FORMAT and the newline are NULs,
// so the first nine columns are C strings; the sample columns keep their
// tabs. A column missing from a short line is an empty string.
struct VcfLine {
    enum Column { kId, kRef, kAlt, kQual, kFilter, kInfo, kFormat, kSamples };

    char* text = nullptr;  // CHROM at offset 0
    uint32_t start = 0;    // POS - 1
    uint32_t end = 0;      // INFO END when present, else start + length of REF
    int32_t offsets[8] = {};

    const char* chrom() const { return text; }
    const char* column(Column c) const { return text + offsets[c]; }
    const char* id() const { return column(kId); }
    const char* ref() const { return column(kRef); }
    const char* alt() const { return column(kAlt); }
    const char* qual() const { return column(kQual); }
    const char* filter() const { return column(kFilter); }
    const char* info() const { return column(kInfo); }
    const char* format() const { return column(kFormat); }
    const char* samples() const { return column(kSamples); }
};

// Parses a NUL-terminated line in place; -1 when it has fewer than three
// columns, -2 when POS or an INFO END is not a position (1 to 2^31 - 1, END
// not before POS).
int parseVcfLine(VcfLine& line, char* text);

// A block of line text: complete NUL-terminated lines back to back after the
// header.
struct CacheBlock {
    CacheBlock* next;
    int32_t used;
    int32_t capacity;
    uint32_t minStart;
    uint32_t maxEnd;
    char* data() { return reinterpret_cast<char*>(this + 1); }
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
    bool holds(const char* text) const { return text >= data() && text < data() + used; }
};

class VCFCache {
public:
    explicit VCFCache(const char* path);
    // A worker's copy: shares the index, reads through its own stream.
    VCFCache(const VCFCache& source);
    VCFCache& operator=(const VCFCache&) = delete;
    ~VCFCache();

    void setContig(const char* name);
    // Makes the window cover [begin, end).
    void load(uint32_t begin, uint32_t end);
    // Appends the cached lines with start < end and end > begin, in file order.
    void fetch(uint32_t begin, uint32_t end, std::vector<const VcfLine*>& out) const;

    void readHeader(VcfHeader& header);
    bool checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& refIndex, bool strict);
    bool checkHeaderContigs(const VcfHeader& header, const std::vector<Contig>& refContigs,
                            const std::map<std::string, int>& refIndex, bool strict) const;
    // A run walks the reference's contigs only: for every contig of the file's
    // index that refIndex lacks, prints on standard error how many records of
    // it the algo leaves out. Returns the number of such records.
    int64_t warnSkippedContigs(const std::map<std::string, int>& refIndex, const std::string& algo);

    void setCacheBlockSize(size_t n);
    void clearCache();
    CacheBlock* allocBlock();
    void freeBlock(CacheBlock* block);

    const GenomeIndex* genomeIndex() const { return index; }
    int32_t cacheBlockSize() const { return blockSize; }
    uint32_t windowBegin() const { return loadedBegin; }
    uint32_t windowEnd() const { return loadedEnd; }
    // Lines parsed from the file plus lines looked at by fetch: the work the
    // lookups have cost so far.
    uint64_t linesExamined() const { return examined; }

    // The longest line a reader accepts: "MAX_VCF_RECORD_SIZE" (a number with
    // an optional K, M or G), 16 MiB when unset or invalid.
    static int64_t maxRecordSize();
    static int64_t parseMaxRecordSize(const char* text);

private:
    void readRecords(uint32_t b, uint32_t e);
    // The ranges read ended at `end`, where the index ends the contig's data
    // when end reaches contig->current: a line of the contig at `pos` (the
    // index of the file before more was appended) fails the read, or some
    // windows would see it and others not. Once per contig; the stream is
    // put back.
    void checkNothingFollows(int64_t end, int64_t pos);
    // Once, with a tabix index loaded: a data line after the largest chunk
    // end of the index (the file had more appended after it was indexed)
    // fails the construction, or some windows would read it and others not.
    // Only what follows that end is read; an end at or past the start of the
    // end-of-file block (where older indexers ended it) is the file's end.
    // (An .idx holds the file's size and is refused for a longer file.)
    void checkIndexDescribesFile(const GenomeIndex& idx);
    // The words that follow a failure to read where the index points.
    std::string indexMismatch(const GenomeIndex& idx) const;
    void seekTo(int64_t position);
    void appendBlock(CacheBlock* block);
    void clearLines();
    void releasePinnedBlocks(uint32_t begin);
    void dropHeadBlock(uint32_t begin);

    std::string path;
    GenomeIndex* index = nullptr;
    IOHandle* stream = nullptr;
    bool sharedIndex = false;
    GenomeIndex::ContigIndex* contig = nullptr;
    uint32_t loadedBegin = 0;
    uint32_t loadedEnd = 0;
    std::deque<VcfLine> lines;
    // The queued lines longer than kShortSpan that end after loadedBegin, in
    // file order: fetch finds the lines reaching a range from far before it
    // here instead of walking every line since they started.
    std::vector<const VcfLine*> spanning;
    // Long lines whose block has gone while they still reach the window:
    // copies, before every queued line in file order.
    struct HeldLine {
        VcfLine line;
        std::unique_ptr<char[]> text;
    };
    std::deque<HeldLine> held;
    // The first block as last measured and the largest end of its lines no
    // longer than kShortSpan.
    const CacheBlock* measured = nullptr;
    uint32_t measuredShortEnd = 0;
    // Every queued line starts at or after the one before it (fetch may then
    // search by start).
    bool startsInOrder = true;
    // The stream stands at the line that follows the last queued one.
    bool streamFollows = false;
    bool contigEndChecked = false;
    mutable uint64_t examined = 0;
    struct {
        CacheBlock* head = nullptr;
        CacheBlock* tail = nullptr;
        int32_t count = 0;
    } cache;
    int32_t blockSize = 0;
};
