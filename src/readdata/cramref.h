// The CRAM reference cache: reference-counted segments of contig bases,
// one cache per reference reader, so that consecutive slices on a contig
// share one read of the FASTA file. The CRAM file layer reaches it only
// through the cram_ref_cache_* hooks. Also the in-place BGZF compression of
// finished text files used by the CRAM index code.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

class FastaReader;

namespace cramfmt {

class CramRef {
public:
    struct Segment {
        int wholeContig = 0;
        int contigId = 0;
        int references = 0;
        int64_t start = 0;
        int64_t end = 0;
        char* bases = nullptr;
    };
    typedef std::tuple<int, int64_t, int64_t> Key;

    explicit CramRef(FastaReader* reader, bool ownsReader = false);
    ~CramRef();
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;

    // The registered cache of reader, created on first use.
    static CramRef* getOrCreate(FastaReader* reader);
    // Drops the reader's cache (none: nothing happens). No handle may still
    // use it.
    static void dropCache(const FastaReader* reader);

    // Bases start..end (1-based, inclusive) of a contig; the pointer
    // addresses base start. Null when the reference yields nothing.
    char* get(const char* name, int64_t start, int64_t end);
    // Hands one holding of a pointer from get back; null is ignored.
    void release(const char* pointer);

    // Settings from the environment (read once at start-up); tests change them.
    static int64_t cacheSize;
    static int64_t lenMin;
    static int64_t totalLenMax;

    size_t segmentCount() const { return segments.size(); }
    int64_t totalLength() const { return total; }
    FastaReader* reader() const { return fasta; }

private:
    void evict();
    void freeSegment(std::map<Key, Segment*>::iterator it);
    void reportHeld() const;

    std::map<Key, Segment*> segments;
    std::map<const char*, std::pair<Segment*, int>> holdings;
    FastaReader* fasta;
    bool ownsReader;
    int64_t total = 0;
    std::mutex mutex;
};

// Hooks of the file layer.
char* cram_ref_cache_get(CramRef* cache, const char* name, int64_t start, int64_t end);
void cram_ref_cache_release(CramRef* cache, const char* pointer);
// A private cache over a copy of the cache's reader (for one digest thread).
CramRef* cram_ref_cache_clone(CramRef* cache);
void cram_ref_cache_free(CramRef* cache);

// MD5 digests of whole contigs read straight from the FASTA file in bounded
// pieces: bases upper-cased, line ends and any other byte outside '!'..'~'
// left out (the @SQ M5 rule). Its own descriptor and buffers serve every
// contig it digests; one per thread.
class FastaDigester {
public:
    explicit FastaDigester(FastaReader* reader);
    ~FastaDigester();
    FastaDigester(const FastaDigester&) = delete;
    FastaDigester& operator=(const FastaDigester&) = delete;

    // 0 with the digest in out, or -1 with the cause printed.
    int digest(const char* contig, uint8_t out[16]);

    // Bytes of FASTA text read per piece (tests make it small).
    static size_t pieceBytes;

private:
    FastaReader* fasta;
    int fd = -1;
    std::vector<char> text, bases;
};

// Compresses a file into BGZF (output null: input + ".gz"). Equal paths
// replace the file; the data goes to a temporary file renamed over the
// output only once complete. Throws std::runtime_error on failure.
int bgzfCompressFile(const std::string& input, const std::string* output);
// The same as one gzip member: the form of a ".crai" that every reader
// takes, as htslib's reads only the first member of a BGZF file.
int gzipCompressFile(const std::string& input, const std::string* output);

}  // namespace cramfmt
