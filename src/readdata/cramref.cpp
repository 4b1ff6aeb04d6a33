/*
 * Shares stretches of contig bases in memory between callers, computes MD5 digests of whole
 * contigs, and compresses finished files. A process-wide map with its own mutex ties one CramRef
 * to each registered reader; a clone stays outside that map and owns a copy of the reader.
 * CramRef::get finds or fetches a segment and notes the returned pointer in holdings, where
 * release looks it up, so each successful get needs one release of the same pointer. Segments
 * nobody holds are freed by later calls once a limit is passed. FastaDigester bypasses the cache
 * and reads the FASTA file through its own descriptor.
 */
#include "readdata/cramref.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "driver/fastareader.h"
#include "driver/phasetimer.h"
#include "readdata/bgzfhandle.h"

namespace cramfmt {

namespace {

// A value that does not start with a number counts as 0, as strtol has it, and not as the
// fallback.
int64_t envSetting(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : fallback;
}

// Being a function static, the mutex is built on first use, so it is ready even for a call made
// during static initialisation.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// registryMutex must be held for as long as the map or a reference into it is used.
std::map<const FastaReader*, CramRef*>& registry() {
    static std::map<const FastaReader*, CramRef*> map;
    return map;
}

}  // namespace

int64_t CramRef::cacheSize = envSetting("cram_ref_cache_size", 16);
int64_t CramRef::lenMin = envSetting("cram_ref_cache_len_min", 16384);
// With the default of 0, any cached bases put total above the limit, so the next miss first frees
// the segments nobody holds.
int64_t CramRef::totalLenMax = envSetting("cram_ref_cache_total_len_max", 0);

CramRef::CramRef(FastaReader* reader, bool owns) : fasta(reader), ownsReader(owns) {}

// Segments still held are reported on stderr and then freed like the others, so pointers from get
// end with the cache.
CramRef::~CramRef() {
    reportHeld();
    for (auto& kv : segments) {
        std::free(kv.second->bases);
        delete kv.second;
    }
    if (ownsReader) delete fasta;
}

void CramRef::reportHeld() const {
    for (const auto& kv : segments)
        if (kv.second->references > 0)
            fprintf(stderr, "ref %d:%lld-%lld refcnt %d\n", kv.second->contigId, (long long)kv.second->start,
                    (long long)kv.second->end, kv.second->references);
}

// The lookup and the creation happen under one lock, so two threads asking for the same reader get
// the same cache. The lock covers the map only; work on the cache itself is guarded by its own
// mutex.
CramRef* CramRef::getOrCreate(FastaReader* reader) {
    std::lock_guard<std::mutex> lock(registryMutex());
    CramRef*& slot = registry()[reader];
    if (!slot) slot = new CramRef(reader);
    return slot;
}

// The cache is deleted but the reader is not, as getOrCreate builds its caches without ownership
// of the reader.
void CramRef::dropCache(const FastaReader* reader) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(reader);
    if (it == registry().end()) return;
    delete it->second;
    registry().erase(it);
}

// The caller holds the mutex and passes a segment with no references, since an entry in holdings
// would otherwise point at freed memory. The size is taken off total before the segment is
// deleted, and the iterator is invalid afterwards.
void CramRef::freeSegment(std::map<Key, Segment*>::iterator it) {
    total -= it->second->end - it->second->start;
    std::free(it->second->bases);
    delete it->second;
    segments.erase(it);
}

// Frees unheld segments in key order, that is by contig index and then start, not by age. The
// caller holds the mutex.
void CramRef::evict() {
    for (auto it = segments.begin(); it != segments.end();) {
        if (it->second->references > 0) {
            ++it;
            continue;
        }
        // The successor is taken first because freeSegment erases the element the iterator stands
        // on.
        auto next = std::next(it);
        freeSegment(it);
        it = next;
        // Tested only after a segment has gone, so a call made because of the segment count frees
        // one even when total is within its limit. With totalLenMax at 0 the loop goes on until
        // only held segments are left.
        if (total <= totalLenMax) break;
    }
}

// Looks for a cached segment that covers the whole request and fetches a new one if there is none.
// An unknown contig throws, while a failed allocation or fetch returns null and leaves nothing to
// release.
char* CramRef::get(const char* name, int64_t start, int64_t end) {
    if (!fasta) throw std::runtime_error("CramRef missing reference");
    const FastaIndex::Entry* entry = fasta->index ? fasta->index->find(name) : nullptr;
    if (!entry) throw std::runtime_error(std::string("CramRef unknow reference ") + name);
    static PhaseTimer* timer = findPhaseTimer("CramRef::get");
    PhaseTimer::Scope scope(timer);
    const int id = entry->index;
    const int64_t length = entry->length;
    // From here on the range is 0-based and half-open: a request for 101..200 becomes s = 100 and
    // end = 200, which is 100 bases.
    const int64_t s = start - 1;
    // A request past the contig end could never hit a segment (none reaches
    // beyond the end): ask for what the contig has.
    if (end > length) end = length;
    std::lock_guard<std::mutex> lock(mutex);
    Segment* hit = nullptr;
    // Keys sort by contig, start and end, so the scan begins at the contig's first segment and can
    // stop at the first one that starts after s. The first segment found that also reaches end is
    // used.
    for (auto it = segments.lower_bound(Key(id, INT64_MIN, INT64_MIN));
         it != segments.end() && std::get<0>(it->first) == id && it->second->start <= s; ++it)
        if (it->second->end >= end) {
            hit = it->second;
            break;
        }
    if (!hit) {
        // Eviction comes before the fetch, so the new segment is not a candidate and the limits
        // can be exceeded until a later call.
        if (int64_t(segments.size()) > cacheSize || total > totalLenMax) evict();
        // Short requests are widened to lenMin so that neighbouring ones hit the same segment,
        // then cut at the contig end. With lenMin 16384 and a contig of 10000 bases, a request for
        // 101..200 fetches 9900 bases from s = 100.
        int64_t size = end - s > lenMin ? end - s : lenMin;
        if (size > length - s) size = length - s;
        if (size <= 0) return nullptr;
        char* bases = static_cast<char*>(std::malloc(size_t(size)));
        if (!bases) return nullptr;
        int got = fasta->fetch(name, Locus(s), Locus(s + size), bases);
        if (got <= 0) {
            std::free(bases);
            return nullptr;
        }
        // Key, end and total follow the number of bases delivered, so freeSegment later subtracts
        // exactly what was added here.
        size = got;
        Key key(id, s, s + size);
        auto dup = segments.find(key);
        if (dup != segments.end()) {
            // Same range cached but not usable as a hit (cannot happen once
            // ends are clamped); keep the cached one.
            std::free(bases);
            hit = dup->second;
        } else {
            hit = new Segment;
            hit->contigId = id;
            hit->start = s;
            hit->end = s + size;
            hit->bases = bases;
            // Marks a segment that spans the contig from its first base to its last; release frees
            // such a segment as soon as nobody holds it.
            hit->wholeContig = s == 0 && size == length;
            segments[key] = hit;
            total += size;
        }
    }
    hit->references++;
    // The pointer addresses the requested start inside the segment: for s = 150 in a segment that
    // starts at 100 it is bases + 50.
    char* p = hit->bases + (s - hit->start);
    // Requests with the same start in one segment return the same pointer, so holdings counts them
    // and keeps the entry until the last is released.
    auto& h = holdings[p];
    h.first = hit;
    h.second++;
    return p;
}

// Takes the exact pointer get returned; an address further inside a segment is not in holdings and
// throws.
void CramRef::release(const char* pointer) {
    if (!pointer) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = holdings.find(pointer);
    if (it == holdings.end()) {
        char text[1024];
        snprintf(text, sizeof text, "CramRef: try to release unknown ref ptr %p", (const void*)pointer);
        throw std::runtime_error(text);
    }
    // The segment is read out before the entry is erased, because the iterator may be gone after
    // the next line.
    Segment* seg = it->second.first;
    if (--it->second.second == 0) holdings.erase(it);
    seg->references--;
    // A whole contig can be large, so it is not kept for reuse. Other segments stay cached at zero
    // references until evict takes them.
    if (seg->wholeContig && seg->references == 0) {
        auto s = segments.find(Key(seg->contigId, seg->start, seg->end));
        if (s != segments.end() && s->second == seg) freeSegment(s);
    }
    if (int64_t(segments.size()) > cacheSize) evict();
}

char* cram_ref_cache_get(CramRef* cache, const char* name, int64_t start, int64_t end) {
    if (!cache) throw std::runtime_error("CramRef: missing reference");
    return cache->get(name, start, end);
}

void cram_ref_cache_release(CramRef* cache, const char* pointer) {
    if (!cache) throw std::runtime_error("CramRef: missing reference");
    cache->release(pointer);
}

// The caller owns the clone and ends it with cram_ref_cache_free. It is not in the registry, so
// dropCache does not find it.
CramRef* cram_ref_cache_clone(CramRef* cache) {
    if (!cache || !cache->reader()) return nullptr;
    return new CramRef(new FastaReader(*cache->reader()), true);
}

// Meant for clones: a cache from getOrCreate deleted here would leave a dangling pointer in the
// registry.
void cram_ref_cache_free(CramRef* cache) { delete cache; }

size_t FastaDigester::pieceBytes = size_t(1) << 16;

FastaDigester::FastaDigester(FastaReader* reader) : fasta(reader) {}

FastaDigester::~FastaDigester() {
    if (fd >= 0) ::close(fd);
}

namespace {

// Upper-cases n bytes into out and returns how many were written: all of
// them, unless some lie outside '!'..'~' (then those are left out).
size_t upperBases(const char* __restrict in, size_t n, char* __restrict out) {
    // The first pass assumes ordinary bases and only notes whether an odd byte turned up. If one
    // did, the slower loop below writes out again from the start, so out needs room for n bytes in
    // either case.
    bool odd = false;
    size_t i = 0;
#ifdef __SSE2__
    // Sixteen at a time: the compiler keeps this loop scalar at -O2.
    __m128i oddBytes = _mm_setzero_si128();
    const __m128i below = _mm_set1_epi8(33), above = _mm_set1_epi8(126);
    const __m128i a = _mm_set1_epi8('a' - 1), z = _mm_set1_epi8('z' + 1), caseBit = _mm_set1_epi8(32);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Signed compares: bytes from 128 up count as below '!'.
        oddBytes = _mm_or_si128(oddBytes, _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpgt_epi8(v, above)));
        // Only bytes strictly between the two bounds, 'a' to 'z', get the mask, and only they have
        // 32 subtracted.
        __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, a), _mm_cmplt_epi8(v, z));
        v = _mm_sub_epi8(v, _mm_and_si128(lower, caseBit));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    }
    odd = _mm_movemask_epi8(oddBytes) != 0;
#endif
    for (; i < n; ++i) {
        const uint8_t c = uint8_t(in[i]);
        // One unsigned compare tests both ends of the range: '!' gives 0 and '~' gives 93, while a
        // space wraps round to 255 and 127 gives 94.
        odd |= uint8_t(c - 33) > 93;
        out[i] = char(c - (uint8_t(c - 'a') < 26 ? 32 : 0));
    }
    if (!odd) return n;
    size_t m = 0;
    for (i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(in[i]);
        if (uint8_t(c - 33) > 93) continue;
        out[m++] = char(c - (uint8_t(c - 'a') < 26 ? 32 : 0));
    }
    return m;
}

// Frees the context on every return path of digest; EVP_MD_CTX_free accepts null.
struct Md5Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Md5Context() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Reads the contig's text in pieces, strips line ends by counting positions within a line, and
// feeds the rest to MD5. A contig of length 0 reads nothing and yields the digest of an empty
// message.
int FastaDigester::digest(const char* contig, uint8_t out[16]) {
    const FastaIndex::Entry* e = fasta && fasta->index ? fasta->index->find(contig) : nullptr;
    if (!e) {
        fprintf(stderr, "CramRef unknow reference %s\n", contig);
        return -1;
    }
    // The reader's own checks of the index entry against the file.
    char first;
    if (e->length > 0 && fasta->fetch(contig, 0, 1, &first) != 1) return -1;
    // Opened on the first digest and kept for later contigs; the destructor closes it.
    if (fd < 0) {
        fd = ::open(fasta->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "Failed to open FASTA file %s: %s\n", fasta->path.c_str(), strerror(errno));
            return -1;
        }
    }
    const uint64_t L = e->basesPerLine, W = e->bytesPerLine;
    if (e->length > 0 && (L == 0 || W < L)) {
        fprintf(stderr, "Malformed FASTA index entry at line %d\n", e->index + 1);
        return -1;
    }
    Md5Context md5;
    if (!md5.ctx || EVP_DigestInit_ex(md5.ctx, EVP_md5(), nullptr) != 1) return -1;
    // The text from the first base to the last, line ends included.
    const uint64_t total = e->length ? (e->length - 1) / L * W + (e->length - 1) % L + 1 : 0;
    // linePos carries over from piece to piece, so a line may be cut anywhere. With 60 bases in 61
    // bytes and pieces of 100, the second piece starts at linePos 39 and takes 21 more bases.
    uint64_t done = 0, linePos = 0;
    while (done < total) {
        const size_t want = size_t(total - done < pieceBytes ? total - done : pieceBytes);
        if (text.size() < want) {
            text.resize(want);
            bases.resize(want);
        }
        size_t got = 0;
        // pread may deliver less than asked for, so it is repeated until the piece is full. Zero
        // bytes mean the file ends before the contig does.
        while (got < want) {
            ssize_t r = pread(fd, text.data() + got, want - got, off_t(e->offset + done + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r < 0)
                    fprintf(stderr, "Error reading FASTA file %s: %s\n", fasta->path.c_str(), strerror(errno));
                else
                    fprintf(stderr, "Truncated contig %s in FASTA file %s\n", contig, fasta->path.c_str());
                return -1;
            }
            got += size_t(r);
        }
        size_t kept = 0;
        for (size_t i = 0; i < want;) {
            // The first L bytes of a line are bases and the rest up to W must be line ends.
            // Compacted bases never overtake the text read, so a buffer of the same size is
            // enough.
            if (linePos < L) {
                const size_t n = size_t(L - linePos < want - i ? L - linePos : want - i);
                kept += upperBases(text.data() + i, n, bases.data() + kept);
                i += n;
                linePos += n;
            } else {
                const size_t n = size_t(W - linePos < want - i ? W - linePos : want - i);
                for (size_t j = i; j < i + n; ++j)
                    if (text[j] != '\n' && text[j] != '\r') {
                        fprintf(stderr, "The FASTA index %s does not match contig %s of %s\n",
                                fasta->indexPath.c_str(), contig, fasta->path.c_str());
                        fprintf(stderr, "Malformed FASTA index entry at line %d\n", e->index + 1);
                        return -1;
                    }
                i += n;
                linePos += n;
            }
            if (linePos == W) linePos = 0;
        }
        if (EVP_DigestUpdate(md5.ctx, bases.data(), kept) != 1) return -1;
        done += want;
    }
    unsigned int size = 16;
    return EVP_DigestFinal_ex(md5.ctx, out, &size) == 1 ? 0 : -1;
}

namespace {

// Compresses input into out as BGZF blocks or as one gzip member; see the
// header's two callers.
int compressFile(const std::string& input, const std::string* output, bool bgzfBlocks) {
    const std::string out = output ? *output : input + ".gz";
    FILE* in = std::fopen(input.c_str(), "rb");
    if (!in) throw std::runtime_error("Failed to open file " + input);
    std::unique_ptr<FILE, int (*)(FILE*)> inGuard(in, std::fclose);
    // Written beside the output and renamed over it when complete, so a
    // failure leaves the input (and any old output) in place.
    const std::string tmp = out + ".tmp" + std::to_string(getpid());
    BGZFHandle bgzf;
    gzFile gz = nullptr;
    if (bgzfBlocks ? bgzf.openFile(tmp.c_str(), "w") < 0 : !(gz = gzopen(tmp.c_str(), "wb")))
        throw std::runtime_error("Failed to open file " + out);
    std::vector<char> buffer(16384);
    size_t n;
    bool failed = false;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
        if (bgzfBlocks ? bgzf.write(buffer.data(), n) < 0 : gzwrite(gz, buffer.data(), unsigned(n)) != int(n)) {
            failed = true;
            break;
        }
    if (std::ferror(in)) failed = true;
    // The close runs even after a failed write, to give the handle back, and its result counts
    // because buffered data may reach the file only then.
    if (bgzfBlocks ? bgzf.close() < 0 : gzclose(gz) != Z_OK) failed = true;
    if (failed || std::rename(tmp.c_str(), out.c_str()) != 0) {
        unlink(tmp.c_str());
        throw std::runtime_error("Failed to write file " + out);
    }
    return 0;
}

}  // namespace

int bgzfCompressFile(const std::string& input, const std::string* output) {
    return compressFile(input, output, true);
}

int gzipCompressFile(const std::string& input, const std::string* output) {
    return compressFile(input, output, false);
}

}  // namespace cramfmt
