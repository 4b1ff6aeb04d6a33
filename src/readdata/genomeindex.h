// The index of a text data file sorted by genome position: one contig index
// per contig mapping genome ranges to ranges of file positions (byte offsets
// of a plain file, virtual offsets of a BGZF file). `Tabix` (".tbi") and
// `LinearIndex` (".idx") implement it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/types.h"
#include "readdata/iohandle.h"  // BlockMap

class GenomeIndex {
public:
    struct Options {
        std::string format;    // data format name ("vcf"); empty: from the file name
        bool sharded = false;  // a partial output of a sharded run
        bool gvcf = false;
    };

    typedef std::vector<std::pair<off_t, off_t>> Chunks;

    class ContigIndex {
    public:
        explicit ContigIndex(const char* contigName) : name(contigName ? contigName : "") {}
        virtual ~ContigIndex() {}
        // Appends the file ranges that together hold every record overlapping
        // [begin, end); 1 when at least one range was appended, else 0.
        virtual int query(uint32_t begin, uint32_t end, Chunks* chunks) const = 0;
        virtual void setStart(off_t position) { start = current = position; }
        virtual void finish() {}
        // One record covering [begin, end) whose bytes run from current to
        // position. Records come in non-decreasing begin order.
        virtual void add(uint32_t begin, uint32_t end, off_t position) = 0;
        // Appends the entries of another contig index of the same format whose
        // data was copied behind this one's, translating its positions
        // through map (or by current - other.start when map is empty).
        virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
        // The leading records up to position were removed from the data.
        virtual void trim(int records, off_t position) = 0;

        std::string name;
        int64_t start = 0;
        int64_t current = 0;
        uint32_t lastBegin = 0;
        int32_t count = 0;
    };

    explicit GenomeIndex(const Options& opts) : options(opts) {}
    virtual ~GenomeIndex();
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;

    virtual GenomeIndex* clone() const = 0;
    virtual ContigIndex* newContigIndex(const char* name) const = 0;
    virtual bool load(const char* path) = 0;
    virtual bool save(const char* path) = 0;

    // Takes ownership; a contig gets its index once.
    void addContigIndex(ContigIndex* index);
    // Replaces the contig list (normally the reference's order).
    void setContigs(const std::vector<Contig>& list);
    // The contig index of a contig, or null.
    ContigIndex* find(const std::string& name) const;

    // The index for the data file path: an existing ".idx" or ".tbi" decides
    // the kind, else the file name (".gz" gets a tabix index).
    static GenomeIndex* create(const char* path, const Options& options);

    Options options;
    // Contig names point at the keys of `indices`, which live as long as the
    // index does.
    std::vector<Contig> contigs;
    std::map<std::string, ContigIndex*> indices;
    int32_t count = 0;

protected:
    // The entry of a contig, created (and appended to the contig list) when new.
    std::map<std::string, ContigIndex*>::iterator entry(const std::string& name, uint32_t length);
};

// Caller errors of the index builders (records out of order, joining
// incompatible indexes). The text names the broken condition.
void genomeIndexCheckFailed(const char* condition);
#define GENOME_INDEX_CHECK(cond, text) \
    do {                               \
        if (!(cond)) genomeIndexCheckFailed(text); \
    } while (0)

// Translates positions of a copied piece of data to positions in the file it
// was appended to: through a BlockMap's segments, or by one constant shift
// when the map is empty. Consecutive lookups in one segment cost nothing.
class PositionTranslator {
public:
    // sourceStart and destination: where the piece began and where it was
    // appended, used only when map is empty.
    PositionTranslator(const BlockMap& map, int64_t sourceStart, int64_t destination);
    int64_t operator()(int64_t position);

private:
    const BlockMap& map_;
    int64_t segBegin_;
    int64_t segEnd_;
    int64_t shift_;
};

// Little-endian integers of the index files.
void appendLE32(std::string& out, uint32_t value);
void appendLE64(std::string& out, uint64_t value);
uint32_t readLE32(const void* bytes);
uint64_t readLE64(const void* bytes);
