// Variable-length integers, blocks, and block compression with the choice
// of method by trials per data series.
#include <bzlib.h>
#include <libdeflate.h>
#include <htscodecs/arith_dynamic.h>
#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/rANS_static.h>
#include <htscodecs/rANS_static4x16.h>
#include <htscodecs/tokenise_name3.h>
#include <htslib/hts.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "readdata/cram/cram_io.h"
#include "readdata/deflate.h"

namespace cramfmt {

// Encodes and decodes variable-length integers, manages the memory of blocks, and turns a block's
// bytes into packed form and back. A block is filled through cram_block_grow, which draws buffers
// from one process-wide pool; cram_compress_block then swaps in the packed bytes and records
// method and sizes. With metrics it alternates between trial blocks, packed by several methods,
// and longer runs that reuse the winner, and the metrics carry that state from block to block.
// cram_uncompress_block reverses the packing. The pool is shared between threads under a mutex,
// while the compressor objects are per thread.
const char* cram_block_method2str(int m) {
    switch (m) {
    case RAW: return "RAW";
    case GZIP: return "GZIP";
    case BZIP2: return "BZIP2";
    case LZMA: return "LZMA";
    case RANS0: return "RANS0";
    case RANS1: return "RANS1";
    case GZIP_RLE: return "GZIP_RLE";
    default: return "?";
    }
}

const char* cram_content_type2str(int t) {
    switch (t) {
    case FILE_HEADER: return "FILE_HEADER";
    case COMPRESSION_HEADER: return "COMPRESSION_HEADER";
    case MAPPED_SLICE: return "MAPPED_SLICE";
    case UNMAPPED_SLICE: return "UNMAPPED_SLICE";
    case EXTERNAL: return "EXTERNAL";
    case CORE: return "CORE";
    default: return "?";
    }
}

// --- ITF8 / LTF8 ----------------------------------------------------------------

int itf8_put(uint8_t* out, int32_t value) {
    // Working on the unsigned pattern makes a negative value take the longest form: -1 becomes ff
    // ff ff ff 0f. The number of leading one bits in the first byte tells how many bytes follow,
    // so 300 (0x12c) becomes 81 2c. The caller must have room for 5 bytes.
    uint32_t v = uint32_t(value);
    if (!(v & ~0x7fu)) {
        out[0] = uint8_t(v);
        return 1;
    }
    if (!(v & ~0x3fffu)) {
        out[0] = uint8_t((v >> 8) | 0x80);
        out[1] = uint8_t(v);
        return 2;
    }
    if (!(v & ~0x1fffffu)) {
        out[0] = uint8_t((v >> 16) | 0xc0);
        out[1] = uint8_t(v >> 8);
        out[2] = uint8_t(v);
        return 3;
    }
    if (!(v & ~0x0fffffffu)) {
        out[0] = uint8_t((v >> 24) | 0xe0);
        out[1] = uint8_t(v >> 16);
        out[2] = uint8_t(v >> 8);
        out[3] = uint8_t(v);
        return 4;
    }
    // The first byte holds the top 4 bits and the last byte only the low 4, so the bytes between
    // are shifted by 20, 12 and 4 rather than by multiples of 8.
    out[0] = uint8_t(0xf0 | ((v >> 28) & 0x0f));
    out[1] = uint8_t(v >> 20);
    out[2] = uint8_t(v >> 12);
    out[3] = uint8_t(v >> 4);
    out[4] = uint8_t(v & 0x0f);
    return 5;
}

// Must keep the same limits as itf8_put, since cram_block_size adds up these lengths without
// encoding anything.
int itf8_size(int32_t value) {
    uint32_t v = uint32_t(value);
    return !(v & ~0x7fu) ? 1 : !(v & ~0x3fffu) ? 2 : !(v & ~0x1fffffu) ? 3 : !(v & ~0x0fffffffu) ? 4 : 5;
}

// Returns the bytes consumed, or 0 when the input is empty or ends inside the number; *value is
// then left as it was. Callers use 0 as their failure test, which works because a valid number
// takes at least one byte.
int itf8_get(const uint8_t* p, const uint8_t* end, int32_t* value) {
    if (p >= end) return 0;
    uint32_t b0 = p[0];
    // The first byte alone fixes the length: 0x81 lies between 0x80 and 0xc0, so two bytes are
    // needed, and 81 2c gives (0x01 << 8) | 0x2c = 300.
    int n = b0 < 0x80 ? 1 : b0 < 0xc0 ? 2 : b0 < 0xe0 ? 3 : b0 < 0xf0 ? 4 : 5;
    if (end - p < n) return 0;
    uint32_t v;
    switch (n) {
    case 1: v = b0; break;
    case 2: v = ((b0 & 0x3f) << 8) | p[1]; break;
    case 3: v = ((b0 & 0x1f) << 16) | (uint32_t(p[1]) << 8) | p[2]; break;
    case 4: v = ((b0 & 0x0f) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; break;
    default:
        v = ((b0 & 0x0f) << 28) | (uint32_t(p[1]) << 20) | (uint32_t(p[2]) << 12) | (uint32_t(p[3]) << 4) |
            (p[4] & 0x0f);
    }
    *value = int32_t(v);
    return n;
}

// Each further byte adds 7 bits of value: 300 leaves 2 after a shift by 7 and 0 after a shift by
// 14, so it takes 2 bytes. A negative value has its top bit set and takes 9.
int ltf8_size(int64_t value) {
    uint64_t v = uint64_t(value);
    int n = 1;
    for (int bits = 7; n < 9 && (v >> bits) != 0; bits += 7) ++n;
    return n;  // 1..8 by 7 bits each; 9 for anything wider than 56 bits
}

int ltf8_put(uint8_t* out, int64_t value) {
    uint64_t v = uint64_t(value);
    int n = ltf8_size(value);
    // With nine bytes the first is all ones and holds no value bits; the eight after it carry the
    // full 64 bits, highest byte first.
    if (n == 9) {
        out[0] = 0xff;
        for (int i = 0; i < 8; ++i) out[1 + i] = uint8_t(v >> (56 - 8 * i));
        return 9;
    }
    // n - 1 leading one bits, a zero, then the value's top bits; n - 1 bytes follow.
    uint8_t prefix = uint8_t(0xff00 >> (n - 1));
    // The cast to uint8_t cuts the shifted 0xff00 down to its prefix: n = 3 gives 0xc0, n = 8
    // gives 0xfe. With n = 8 the prefix fills the first byte, so no value bits go there.
    out[0] = uint8_t(prefix | (n == 8 ? 0 : (v >> (8 * (n - 1)))));
    for (int i = 1; i < n; ++i) out[i] = uint8_t(v >> (8 * (n - 1 - i)));
    return n;
}

// Counts the leading ones of the first byte to get the length, masks them off and shifts the
// following bytes in. As with itf8_get, 0 means empty or cut-off input and leaves *value alone.
int ltf8_get(const uint8_t* p, const uint8_t* end, int64_t* value) {
    if (p >= end) return 0;
    uint8_t b0 = p[0];
    int n = 1;
    while (n < 9 && (b0 & (0x80 >> (n - 1)))) ++n;
    if (end - p < n) return 0;
    uint64_t v = n == 9 ? 0 : (b0 & (0xff >> n));
    for (int i = 1; i < n; ++i) v = (v << 8) | p[i];
    *value = int64_t(v);
    return n;
}

// --- blocks ---------------------------------------------------------------------

cram_block* cram_new_block(int content_type, int content_id) {
    cram_block* b = new cram_block;
    b->content_type = content_type;
    b->content_id = content_id;
    return b;
}

namespace {

size_t roundUpPow2(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Block buffers of the power-of-two sizes the growth rule makes (256 KiB to
// 64 MiB), kept for the next blocks: an encoded container frees some thirty
// of them and the next one wants as many, and fresh memory costs a page
// fault per 4 KiB on first touch. The pool holds at most 256 MiB.
class BufferPool {
public:
    static constexpr int kFirst = 18, kLast = 26;
    static constexpr size_t kLimit = size_t(256) << 20;

    // A buffer of `size` bytes (a power of two in the pool's range), or null.
    uint8_t* take(size_t size) {
        // Only exact class sizes are served from the lists: 262144 is class 0 and 1048576 class 2,
        // while 300000 has no class and gets fresh memory. The lock covers the list work alone, so
        // a slow allocation does not hold up other threads.
        int c = sizeClass(size);
        if (c >= 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!lists[c].empty()) {
                // A recycled buffer still holds the bytes of its last user, so nobody may count on
                // zeroed memory from the pool.
                uint8_t* p = lists[c].back();
                lists[c].pop_back();
                held -= size;
                return p;
            }
        }
        return fresh(size);
    }
    // Takes back a buffer whose room is at least `size` bytes.
    void give(uint8_t* p, size_t size) {
        if (!p) return;
        int c = sizeClass(size);
        if (c >= 0) {
            std::lock_guard<std::mutex> lock(mutex);
            // `held` counts the bytes lying in the lists, not those lent out. A buffer that would
            // push it past the limit is freed instead, as is one whose size has no class.
            if (held + size <= kLimit) {
                lists[c].push_back(p);
                held += size;
                return;
            }
        }
        std::free(p);
    }
    ~BufferPool() {
        for (auto& list : lists)
            for (uint8_t* p : list) std::free(p);
    }

private:
    // Fresh memory of 2 MiB and more is asked for in huge pages: a page
    // fault then maps 2 MiB instead of 4 KiB, and the faults of first touch
    // were a tenth of the writer's time.
    static uint8_t* fresh(size_t size) {
        constexpr size_t kHuge = size_t(2) << 20;
        if (size < kHuge) return static_cast<uint8_t*>(std::malloc(size));
        void* p = nullptr;
        // Memory from posix_memalign may be passed to free(), so give() needs no record of how a
        // buffer was obtained. The madvise call is a hint, and its result does not matter to
        // correctness.
        if (posix_memalign(&p, kHuge, size) != 0) return nullptr;
        madvise(p, size, MADV_HUGEPAGE);
        return static_cast<uint8_t*>(p);
    }
    static int sizeClass(size_t size) {
        for (int c = kFirst; c <= kLast; ++c)
            if (size == size_t(1) << c) return c - kFirst;
        return -1;
    }
    std::mutex mutex;
    std::vector<uint8_t*> lists[kLast - kFirst + 1];
    size_t held = 0;
};

BufferPool& bufferPool() {
    static BufferPool* pool = new BufferPool;  // outlives every thread's last block
    return *pool;
}

}  // namespace

// Lends a pool buffer to code that handles memory outside a block. It is to come back through
// cram_pool_give with a size no larger than its real room, because the pool may later hand it out
// as having that many bytes.
uint8_t* cram_pool_take(size_t size) { return bufferPool().take(size); }

void cram_pool_give(uint8_t* p, size_t size) { bufferPool().give(p, size); }

// Leaves the block with no data and alloc 0 but keeps `byte` and the sizes, which lets
// cram_block_grow install a new buffer and carry on at the same position.
void cram_block_release_data(cram_block* b) {
    bufferPool().give(b->data, b->alloc);
    b->data = nullptr;
    b->alloc = 0;
}

void cram_free_block(cram_block* b) {
    if (!b) return;
    cram_block_release_data(b);
    delete b;
}

// Makes sure n more bytes fit after `byte`. The first buffer is at least 256 KiB and later ones
// are the next power of two: with byte = 262000 and n = 1000 the need is 263000, so 524288 is
// taken. On failure the block is unchanged. Growing moves the data, so pointers into it must not
// be kept across calls.
int cram_block_grow(cram_block* b, size_t n) {
    if (b->byte + n < b->alloc) return 0;
    size_t want = b->alloc == 0 ? 262144 : 0;
    size_t pow = roundUpPow2(b->byte + n);
    if (pow > want) want = pow;
    uint8_t* d = bufferPool().take(want);
    if (!d) return -1;
    // Only the `byte` bytes written so far are carried over, and this has to happen before the
    // release, which may let another thread take the old buffer.
    if (b->byte) std::memcpy(d, b->data, b->byte);
    cram_block_release_data(b);
    b->data = d;
    b->alloc = want;
    return 0;
}

int cram_block_append_ltf8(cram_block* b, int64_t v) {
    // Reserves the 9 bytes of the longest form, because ltf8_put writes without checking for room.
    if (cram_block_grow(b, 9) < 0) return -1;
    b->byte += ltf8_put(b->data + b->byte, v);
    return 0;
}

// Fixes both sizes from the write position, so it belongs after the last append; bytes added later
// would not be counted.
void cram_block_finish_raw(cram_block* b) {
    b->method = RAW;
    b->uncomp_size = b->comp_size = int32_t(b->byte);
}

int64_t cram_block_size(const cram_block* b, int version) {
    // One byte each for method and content type, then the three numbers, the payload, and a 4-byte
    // checksum from major version 3. A RAW block of 100 bytes with id 5 gives 2 + 1 + 1 + 1 + 100
    // = 105, or 109 with the checksum.
    int64_t n = 2 + itf8_size(b->content_id) + itf8_size(b->comp_size) + itf8_size(b->uncomp_size);
    n += b->method == RAW ? b->uncomp_size : b->comp_size;
    if (major_version(version) >= 3) n += 4;
    return n;
}

// --- MD5 ------------------------------------------------------------------------

void cram_md5(const void* data, size_t n, uint8_t out[16]) {
    unsigned int size = 16;
    // A digest that cannot be computed comes out as 16 zero bytes; there is no other sign of
    // failure.
    if (EVP_Digest(data, n, out, &size, EVP_md5(), nullptr) != 1) std::memset(out, 0, 16);
}

std::string cram_md5_hex(const uint8_t digest[16]) {
    // Room for 32 hex digits and the closing NUL that hts_md5_hex writes; the string leaves the
    // NUL out.
    char hex[33];
    hts_md5_hex(hex, digest);
    return std::string(hex, 32);
}

// --- compression ----------------------------------------------------------------

namespace {

// One compressed result: `size` bytes in a buffer of `room` bytes, from
// the block buffer pool or malloc'ed.
struct Packed {
    // Owns its buffer: the destructor, take() and set() all give the old one back first. `room` is
    // what the pool is told and may exceed `size`, since outputRoom rounds up. Moving a buffer out
    // therefore means clearing the pointer, as take() and installPacked do.
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t room = 0;
    ~Packed() { bufferPool().give(data, room); }
    void take(Packed& o) {
        bufferPool().give(data, room);
        data = o.data;
        size = o.size;
        room = o.room;
        o.data = nullptr;
        o.size = o.room = 0;
    }
    // Installs a malloc'ed result of n bytes.
    void set(uint8_t* p, size_t n) {
        bufferPool().give(data, room);
        data = p;
        size = room = n;
    }
};

// Room for a compressor's output of at most n bytes, from the pool.
uint8_t* outputRoom(size_t n, size_t* room) {
    *room = roundUpPow2(n < 262144 ? 262144 : n);
    return bufferPool().take(*room);
}

// The compressors of this thread, kept between blocks: setting one up
// costs more than compressing a small block. A reset zlib stream gives the
// same bytes as a fresh one.
struct Compressors {
    // Indexed by libdeflate level after clamping to 1..12, and filled the first time a level is
    // used.
    libdeflate_compressor* deflaters[13] = {};
    z_stream rle;
    bool haveRle = false;
    ~Compressors() {
        for (libdeflate_compressor* c : deflaters)
            if (c) libdeflate_free_compressor(c);
        if (haveRle) deflateEnd(&rle);
    }
};
thread_local Compressors compressors;

// The run-length pass: zlib at level 1 with its run-length strategy (no
// other DEFLATE has one), window bits 31 (gzip) and memory level 9.
bool rlePack(const uint8_t* in, size_t n, Packed& out) {
    z_stream& z = compressors.rle;
    if (!compressors.haveRle) {
        std::memset(&z, 0, sizeof z);
        if (deflateInit2(&z, 1, Z_DEFLATED, 31, 9, Z_RLE) != Z_OK) return false;
        compressors.haveRle = true;
    } else if (deflateReset(&z) != Z_OK) {
        return false;
    }
    // Output is limited to 5% more than the input plus 100 bytes. Data that grows beyond that
    // fails the pass, which a trial then books as a high cost.
    size_t room = size_t(double(n) * 1.05 + 100), cap = 0;
    uint8_t* buf = outputRoom(room, &cap);
    if (!buf) return false;
    z.next_in = const_cast<Bytef*>(in);
    size_t left = n;
    int r = Z_OK;
    while (left > 0 || z.avail_in > 0) {
        if (z.avail_in == 0) {
            // zlib counts input and output in 32-bit fields, so a longer input is fed in pieces;
            // `left` is what has not yet been handed over.
            z.avail_in = uInt(left < UINT_MAX ? left : UINT_MAX);
            left -= z.avail_in;
        }
        z.next_out = buf + z.total_out;
        z.avail_out = uInt(std::min<size_t>(room - z.total_out, UINT_MAX));
        if (z.avail_out == 0 || (r = deflate(&z, Z_NO_FLUSH)) != Z_OK) break;
    }
    if (r == Z_OK && left == 0 && z.avail_in == 0) {
        z.next_out = buf + z.total_out;
        z.avail_out = uInt(std::min<size_t>(room - z.total_out, UINT_MAX));
        r = deflate(&z, Z_FINISH);
        if (r == Z_STREAM_END) {
            // Returns whatever buffer `out` held before the new one is installed. The fields are
            // then set one by one because the room here is larger than the size, which set()
            // cannot express.
            out.set(nullptr, 0);
            out.data = buf;
            out.size = z.total_out;
            out.room = cap;
            return true;
        }
    }
    bufferPool().give(buf, cap);
    return false;
}

bool gzipPack(const uint8_t* in, size_t n, int level, int strategy, const uint32_t* crc, Packed& out) {
    // The level 1 run-length pass goes to the kept zlib stream. Run-length at another level, as a
    // winning GZIP_RLE is later requested through metrics->strat, goes to deflateBlock instead.
    // The crc argument is used on that second path alone.
    if (strategy == Z_RLE && level == 1) return rlePack(in, n, out);
    // The fast kit when asked for; otherwise libdeflate, which gives a
    // smaller member than zlib's filtered strategy in a fraction of the time.
    if (strategy == Z_RLE || (fastDeflateRequested() && fastDeflateCapable())) {
        uint8_t* buf = nullptr;
        size_t len = 0;
        uint8_t* r = deflateBlock(in, n, &buf, &len, level, strategy, crc);
        if (!r) return false;
        out.set(r, len);
        return true;
    }
    int l = level < 1 ? 1 : level > 12 ? 12 : level;
    libdeflate_compressor*& c = compressors.deflaters[l];
    if (!c && !(c = libdeflate_alloc_compressor(l))) return false;
    size_t cap = 0;
    uint8_t* buf = outputRoom(libdeflate_gzip_compress_bound(c, n), &cap);
    if (!buf) return false;
    size_t used = libdeflate_gzip_compress(c, in, n, buf, cap);
    // libdeflate reports output that did not fit as 0 bytes, which cannot be mistaken for a result
    // because a gzip member is never empty.
    if (used == 0) {
        bufferPool().give(buf, cap);
        return false;
    }
    out.set(nullptr, 0);
    out.data = buf;
    out.size = used;
    out.room = cap;
    return true;
}

bool bzip2Pack(const uint8_t* in, size_t n, int level, Packed& out) {
    // bzip2 documents 1% plus 600 bytes as enough for its worst case. The call overwrites `room`
    // with the packed length, which is what set() records afterwards.
    unsigned int room = (unsigned int)(double(n) * 1.01 + 600);
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(room));
    if (!buf) return false;
    int blk = level < 1 ? 1 : level > 9 ? 9 : level;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(buf), &room,
                                 const_cast<char*>(reinterpret_cast<const char*>(in)), (unsigned int)n, blk, 0,
                                 30) != BZ_OK) {
        std::free(buf);
        return false;
    }
    out.set(buf, room);
    return true;
}

bool lzmaPack(const uint8_t* in, size_t n, int level, Packed& out) {
    size_t room = lzma_stream_buffer_bound(n);
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(room));
    if (!buf) return false;
    size_t pos = 0;
    // A negative level picks preset 6, and levels above 9 are cut to 9, the highest preset liblzma
    // has.
    uint32_t preset = uint32_t(level < 0 ? 6 : level > 9 ? 9 : level);
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC32, nullptr, in, n, buf, &pos, room) != LZMA_OK) {
        std::free(buf);
        return false;
    }
    out.set(buf, pos);
    return true;
}

bool ransPack(const uint8_t* in, size_t n, int order, Packed& out) {
    unsigned int sz = 0;
    uint8_t* r = rans_compress(const_cast<uint8_t*>(in), (unsigned int)n, &sz, order);
    if (!r) return false;
    out.set(r, sz);
    return true;
}

// Compresses with one of the six choosable methods; false on failure.
bool packWith(int method, int strategy, const uint8_t* in, size_t n, int level, const uint32_t* crc,
              Packed& out) {
    switch (method) {
    case GZIP: return gzipPack(in, n, level, strategy, crc, out);
    case GZIP_RLE: return gzipPack(in, n, 1, 3, nullptr, out);
    case BZIP2: return bzip2Pack(in, n, level, out);
    case LZMA: return lzmaPack(in, n, level, out);
    case RANS0: return ransPack(in, n, 0, out);
    case RANS1: return ransPack(in, n, 1, out);
    default: return false;
    }
}

// The arrays sz, cnt and extra in the metrics, and the scale tables, are indexed by position in
// this order and not by method number. GZIP_RLE has to stay ahead of GZIP so that its checksum is
// ready for it.
const int kTrialOrder[6] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};

// Moves the packed buffer into the block and releases the raw one, so the input pointer is dead
// after this. Clearing p keeps its destructor from giving the same buffer back.
void installPacked(cram_block* b, Packed& p, int method) {
    cram_block_release_data(b);
    b->data = p.data;
    b->alloc = p.room;
    b->comp_size = int32_t(p.size);
    b->method = method;
    p.data = nullptr;
    p.size = p.room = 0;
}

}  // namespace

// Without metrics the block is packed by gzip. With them, a cycle is three trial blocks followed
// by 49 that reuse the winner, since next_trial falls from 50 and the fiftieth step starts new
// trials. The metrics are updated without a lock here, so callers sharing them between threads
// must serialise the calls. Returns -1 on failure.
int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* metrics, int method_set, int level) {
    b->uncomp_size = int32_t(b->byte);
    if (method_set == 0 || level == 0 || b->uncomp_size == 0) {
        b->method = RAW;
        b->comp_size = b->uncomp_size;
        return 0;
    }
    const size_t n = size_t(b->uncomp_size);
    Packed best;
    int bestMethod = -1;
    if (!metrics) {
        if (!gzipPack(b->data, n, level, 1, nullptr, best)) {
            fprintf(stderr, "Compression failed!\n");
            return -1;
        }
        installPacked(b, best, GZIP);
    } else {
        bool trial = metrics->trial > 0;
        if (!trial) {
            if (--metrics->next_trial > 0) {
                int m = metrics->method;
                if (m != GZIP && m != BZIP2 && m != LZMA && m != RANS0 && m != RANS1) return -1;
                if (!packWith(m, metrics->strat, b->data, n, level, nullptr, best)) return -1;
                // Both rANS orders are recorded as RANS0, because the stream itself tells its
                // order to the decoder. The metrics keep RANS1, as the compressor still has to be
                // told.
                installPacked(b, best, m == RANS1 ? RANS0 : m);
            } else {
                metrics->next_trial = 50;
                metrics->trial = 3;
                // Halving lets earlier trials count for less than the new ones without forgetting
                // them: an old sum of 3000 enters the next round as 1500.
                for (int i = 0; i < 6; ++i) metrics->sz[i] /= 2;
                trial = true;
            }
        }
        if (trial) {
            int set = metrics->revised_method ? metrics->revised_method : method_set;
            // The first trial copies method_set into the metrics; later trials start from this
            // narrowed set and no longer look at the argument.
            if (!metrics->revised_method) metrics->revised_method = method_set;
            uint32_t rleCrc = 0;
            bool haveCrc = false;
            for (int k = 0; k < 6; ++k) {
                int m = kTrialOrder[k];
                if (!(set & (1 << m))) continue;
                Packed p;
                bool ok = packWith(m, 1, b->data, n, level, haveCrc ? &rleCrc : nullptr, p);
                if (ok && m == GZIP_RLE && p.size > 2147483646) ok = false;
                // A method that failed is charged twice the input plus 1000, so for 1000 bytes it
                // adds 3000 and is unlikely to be chosen. The sum stops at INT32_MAX instead of
                // overflowing.
                int64_t cost = ok ? int64_t(p.size) : 2 * int64_t(n) + 1000;
                int64_t sum = int64_t(metrics->sz[k]) + cost;
                metrics->sz[k] = int32_t(sum > INT32_MAX ? INT32_MAX : sum);
                if (!ok) continue;
                if (m == GZIP_RLE && p.size >= 8) {
                    // A gzip member ends with its CRC32 and its length, 4 bytes each. The checksum
                    // covers the same input, so the GZIP trial after this one can reuse it.
                    std::memcpy(&rleCrc, p.data + p.size - 8, 4);
                    haveCrc = true;
                }
                // Strictly smaller, so on a tie the method tried earlier stays. The loser's buffer
                // goes back to the pool when p is destroyed.
                if (bestMethod < 0 || p.size < best.size) {
                    best.take(p);
                    bestMethod = m;
                }
            }
            if (bestMethod < 0) return -1;
            installPacked(b, best, bestMethod == GZIP_RLE ? GZIP : bestMethod == RANS1 ? RANS0 : bestMethod);
            if (--metrics->trial == 0) {
                static const double scaleLow[6] = {1, 1.04, 1, 1.02, 1.08, 1.10};
                static const double scaleMid[6] = {1, 1.02, 1, 1.01, 1.03, 1.05};
                int64_t scaled[6];
                for (int k = 0; k < 6; ++k) {
                    // At low levels the slower methods must win by a margin: at level 3 a bzip2
                    // sum of 1000 counts as 1080 and loses to a run-length sum of 1050. Above
                    // level 6 the plain sizes decide.
                    double f = fd->level <= 3 ? scaleLow[k] : fd->level <= 6 ? scaleMid[k] : 1.0;
                    scaled[k] = int64_t(double(metrics->sz[k]) * f);
                }
                int chosen = -1;
                for (int k = 0; k < 6; ++k) {
                    if (!(set & (1 << kTrialOrder[k]))) continue;
                    // A sum that has reached the cap no longer says how large the output was, so
                    // the run-length pass is then left out of the choice.
                    if (k == 0 && !(metrics->sz[0] < INT32_MAX)) continue;
                    if (chosen < 0 || scaled[k] < scaled[chosen]) chosen = k;
                }
                if (chosen >= 0) {
                    int m = kTrialOrder[chosen];
                    metrics->method = m == GZIP_RLE ? GZIP : m;
                    metrics->strat = m == GZIP_RLE ? 3 : 1;
                    int64_t bestSize = scaled[chosen] > 0 ? scaled[chosen] : 1;
                    for (int k = 0; k < 6; ++k) {
                        if (k == chosen) {
                            metrics->cnt[k] = 0;
                            metrics->extra[k] = 0;
                            continue;
                        }
                        if (!(set & (1 << kTrialOrder[k]))) continue;
                        if (scaled[k] > scaled[chosen]) {
                            // The first three lost rounds cost nothing; from the fourth on, the
                            // excess over the winner adds up until it reaches 0.20 and the method
                            // is dropped. One that is 6% larger gathers 0.06, 0.12, 0.18 and 0.24
                            // and goes at its seventh loss. Winning a round clears both counters.
                            if (++metrics->cnt[k] >= 4) metrics->extra[k] += double(scaled[k]) / bestSize - 1;
                            if (metrics->extra[k] >= 0.20) set &= ~(1 << kTrialOrder[k]);
                        }
                    }
                    metrics->revised_method = set;
                }
            }
        }
    }
    if (fd && fd->verbose)
        fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
                b->comp_size, cram_block_method2str(b->method));
    // From here on comp_size holds the packed length, and `byte` is back at the start.
    b->byte = 0;
    return 0;
}

// Unpacks into a new buffer and swaps it in only when the output has exactly uncomp_size bytes, so
// a failed call leaves the block as it was. A RAW block with data returns at once with its cursors
// untouched.
int cram_uncompress_block(cram_block* b) {
    if (b->uncomp_size == 0) {
        b->method = RAW;
        b->comp_size = 0;
        b->byte = 0;
        return 0;
    }
    if (b->method == RAW) return 0;
    uint8_t* out = nullptr;
    size_t outSize = size_t(b->uncomp_size);
    // Set by a method whose output fills the block's size exactly.
    bool ok = false;
    switch (b->method) {
    case GZIP: {
        out = static_cast<uint8_t*>(std::malloc(outSize ? outSize : 1));
        if (!out) return -1;
        z_stream z{};
        // Adding 32 to the window bits makes zlib detect a gzip or zlib header by itself.
        if (inflateInit2(&z, 15 + 32) != Z_OK) break;
        z.next_in = b->data;
        z.avail_in = uInt(b->comp_size);
        z.next_out = out;
        z.avail_out = uInt(outSize);
        // A block may hold several gzip members one after the other.
        int r;
        for (;;) {
            r = inflate(&z, Z_FINISH);
            if (r == Z_STREAM_END && z.avail_in > 0 && z.avail_out > 0) {
                // The reset keeps the input and output positions, so the next member's bytes
                // follow directly and `got` below is the total over all members.
                inflateReset(&z);
                continue;
            }
            break;
        }
        size_t got = outSize - z.avail_out;
        inflateEnd(&z);
        // The stream must end where the block's size says: output that fills
        // the room before the end of the stream (and its CRC check) is
        // damaged data.
        ok = r == Z_STREAM_END && got == outSize;
        break;
    }
    case BZIP2: {
        out = static_cast<uint8_t*>(std::malloc(outSize));
        if (!out) return -1;
        unsigned int dl = (unsigned int)outSize;
        ok = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &dl, reinterpret_cast<char*>(b->data),
                                        (unsigned int)b->comp_size, 0, 0) == BZ_OK &&
             dl == outSize;
        break;
    }
    case LZMA: {
        out = static_cast<uint8_t*>(std::malloc(outSize));
        if (!out) return -1;
        // Enough for a block packed at the strongest preset (its 64 MiB
        // dictionary), as writers with "level=9" make; a block declaring a
        // larger dictionary is still refused.
        uint64_t memlimit = lzma_easy_decoder_memusage(9 | LZMA_PRESET_EXTREME);
        size_t inPos = 0, outPos = 0;
        ok = lzma_stream_buffer_decode(&memlimit, 0, nullptr, b->data, &inPos, size_t(b->comp_size), out, &outPos,
                                       outSize) == LZMA_OK &&
             outPos == outSize;
        break;
    }
    case RANS0: {
        unsigned int sz = 0;
        out = rans_uncompress(b->data, (unsigned int)b->comp_size, &sz);
        ok = out && sz == outSize;
        break;
    }
    case RANS_PR0: {
        unsigned int sz = (unsigned int)outSize;
        out = static_cast<uint8_t*>(std::malloc(outSize));
        ok = out && rans_uncompress_to_4x16(b->data, (unsigned int)b->comp_size, out, &sz) && sz == outSize;
        break;
    }
    case ARITH_PR0: {
        unsigned int sz = (unsigned int)outSize;
        out = static_cast<uint8_t*>(std::malloc(outSize));
        ok = out && arith_uncompress_to(b->data, (unsigned int)b->comp_size, out, &sz) && sz == outSize;
        break;
    }
    case FQZ: {
        size_t sz = 0;
        out = reinterpret_cast<uint8_t*>(
            fqz_decompress(reinterpret_cast<char*>(b->data), size_t(b->comp_size), &sz, nullptr, 0));
        ok = out && sz == outSize;
        break;
    }
    case TOK3: {
        uint32_t sz = 0;
        out = tok3_decode_names(b->data, uint32_t(b->comp_size), &sz);
        ok = out && sz == outSize;
        break;
    }
    default:
        return -1;
    }
    if (!ok) {
        std::free(out);
        return -1;
    }
    // The packed input may be released only now, since the decoders above read from it.
    cram_block_release_data(b);
    b->data = out;
    // The new buffer comes from malloc. On release the pool keeps it only if outSize happens to be
    // one of its class sizes, and otherwise frees it.
    b->alloc = outSize;
    b->method = RAW;
    b->comp_size = b->uncomp_size;
    b->byte = 0;
    b->bit = 7;
    return 0;
}

}  // namespace cramfmt
