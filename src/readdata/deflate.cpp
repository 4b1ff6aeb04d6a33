#include "readdata/deflate.h"

#include <atomic>
#include <climits>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <memory>
#include <zlib.h>

#include "readdata/crc32.h"

const uint8_t kBgzfHeader[16] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};
const uint8_t kBgzfEofBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                   0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

bool processorQualifies() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d) || a < 1) return false;
    __cpuid(1, a, b, c, d);
    const unsigned need = bit_AVX | bit_SSE4_2 | bit_SSSE3 | bit_AES;
    return (c & need) == need;
}

// Set before main runs and only replaced by tests.
std::atomic<bool> fastCapable{processorQualifies()};
std::atomic<bool> fastRequested{getenv("use_igzip") != nullptr};

// igzip's level 0, the original igzip. Its level 1 compresses about 12%
// smaller at the same speed, but its output for a block changes now and then
// between runs of the same program (with the addresses it runs at), so blocks
// would not be the same for every thread count.
constexpr int kFastLevel = 0;

// Raw DEFLATE of data into out with the fast compressor; 0 when it does not
// fit in room bytes. Its state is on the stack, so any thread may call.
size_t fastDeflate(const uint8_t* data, size_t length, uint8_t* out, size_t room) {
    if (length > UINT32_MAX || room > UINT32_MAX) return 0;
    // The initialiser leaves fields (the window size among them) as it finds
    // them, and stack garbage there changes the output, so that a block would
    // depend on the thread that compressed it.
    isal_zstream stream;
    memset(&stream, 0, sizeof(stream));
    isal_deflate_stateless_init(&stream);
    stream.level = kFastLevel;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    stream.next_in = const_cast<uint8_t*>(data);
    stream.avail_in = uint32_t(length);
    stream.next_out = out;
    stream.avail_out = uint32_t(room);
    if (isal_deflate_stateless(&stream) != COMP_OK) return 0;
    return stream.total_out;
}

void putLE16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void putLE32(uint8_t* p, uint32_t v) {
    putLE16(p, v);
    putLE16(p + 2, v >> 16);
}

// Header (with BSIZE) and trailer around payload bytes already at out + 18.
size_t frameBlock(uint8_t* out, size_t payload, uint32_t crc, size_t length) {
    size_t size = payload + kBgzfHeaderSize + kBgzfTrailerSize;
    memcpy(out, kBgzfHeader, sizeof(kBgzfHeader));
    putLE16(out + 16, uint32_t(size - 1));
    putLE32(out + size - 8, crc);
    putLE32(out + size - 4, uint32_t(length));
    return size;
}

}  // namespace

bool fastDeflateCapable() { return fastCapable.load(std::memory_order_relaxed); }
bool fastDeflateRequested() { return fastRequested.load(std::memory_order_relaxed); }

void overrideFastDeflate(bool capable, bool requested) {
    fastCapable.store(capable);
    fastRequested.store(requested);
}

namespace {

// zlib's default level is 6, which libdeflate's scale shares.
int effectiveLevel(int level) { return level < 0 || level > 9 ? 6 : level; }

}  // namespace

BgzfBlockCompressor::BgzfBlockCompressor(int level)
    : deflater(libdeflate_alloc_compressor(effectiveLevel(level))) {}

BgzfBlockCompressor::~BgzfBlockCompressor() { libdeflate_free_compressor(deflater); }

BgzfBlockCompressor* BgzfBlockCompressor::forThread(int level) {
    thread_local std::unique_ptr<BgzfBlockCompressor> byLevel[10];
    std::unique_ptr<BgzfBlockCompressor>& slot = byLevel[effectiveLevel(level)];
    if (!slot) slot.reset(new BgzfBlockCompressor(level));
    return slot.get();
}

int BgzfBlockCompressor::compress(const uint8_t* data, size_t n, uint8_t* out, bool askFast) {
    if (!deflater || n > size_t(kBgzfMaxBlockData)) return -1;
    uint8_t* payload = out + kBgzfHeaderSize;
    size_t used = 0;
    if ((askFast || fastDeflateRequested()) && fastDeflateCapable())
        used = fastDeflate(data, n, payload, kBgzfMaxPayload);
    // The normal compressor also serves a fast block that would not fit.
    if (used == 0) used = libdeflate_deflate_compress(deflater, data, n, payload, kBgzfMaxPayload);
    if (used == 0) return -1;
    return int(frameBlock(out, used, uint32_t(Crc32Dispatch(0, data, n)), n));
}

uint8_t* fastBgzfBlock(const uint8_t* data, size_t length, uint8_t** out, size_t* outSize,
                       const uint32_t* crc) {
    uint8_t* buffer = *out;
    size_t size = *outSize;
    if (!buffer || size <= kBgzfHeaderSize + kBgzfTrailerSize) {
        size = size_t(int(double(length) * 1.05 + 100));
        buffer = static_cast<uint8_t*>(malloc(size));
        if (!buffer) return nullptr;
    }
    uint32_t sum = crc ? *crc : uint32_t(Crc32Dispatch(0, data, length));
    size_t used;
    // The stateless compressor cannot resume, so a member that does not fit
    // is made again in a buffer of twice the size.
    while ((used = fastDeflate(data, length, buffer + kBgzfHeaderSize,
                               size - kBgzfHeaderSize - kBgzfTrailerSize)) == 0) {
        size *= 2;
        uint8_t* grown = static_cast<uint8_t*>(realloc(buffer, size));
        if (!grown) {
            if (buffer != *out) free(buffer);
            return nullptr;
        }
        buffer = grown;
    }
    *out = buffer;
    *outSize = frameBlock(buffer, used, sum, length);
    return buffer;
}

namespace {

const char* zlibText(const z_stream& stream, int result) {
    return stream.msg ? stream.msg : zError(result);
}

}  // namespace

uint8_t* deflateBlock(const uint8_t* data, size_t length, uint8_t** out, size_t* outLength,
                      int level, int strategy, const uint32_t* crc) {
    bool wantFast = false;
    if (strategy >= 10) {
        wantFast = true;
        strategy -= 10;
    }
    if ((wantFast || fastDeflateRequested()) && fastDeflateCapable() && strategy != Z_RLE)
        return fastBgzfBlock(data, length, out, outLength, crc);

    uint8_t* buffer = *out;
    size_t size = *outLength;
    if (!buffer) {
        size = size_t(int(double(length) * 1.05 + 100));
        buffer = static_cast<uint8_t*>(malloc(size));
        if (!buffer) return nullptr;
    }
    auto fail = [&](z_stream* stream) -> uint8_t* {
        if (stream) deflateEnd(stream);
        if (buffer != *out) free(buffer);
        return nullptr;
    };

    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    int result = deflateInit2(&stream, level, Z_DEFLATED, 31, 9, strategy);
    if (result != Z_OK) {
        fprintf(stderr, "zlib deflateInit2 error: %s\n", zlibText(stream, result));
        return fail(nullptr);
    }
    stream.next_in = const_cast<Bytef*>(data);
    size_t inputLeft = length;
    while (inputLeft > 0 || stream.avail_in > 0) {
        size_t room = size - stream.total_out;
        if (room == 0) {
            fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
            return fail(&stream);
        }
        if (stream.avail_in == 0) {
            stream.avail_in = uInt(inputLeft < UINT_MAX ? inputLeft : UINT_MAX);
            inputLeft -= stream.avail_in;
        }
        stream.next_out = buffer + stream.total_out;
        stream.avail_out = uInt(room < UINT_MAX ? room : UINT_MAX);
        result = deflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK) {
            fprintf(stderr, "zlib deflate error: %s\n", zlibText(stream, result));
            return fail(&stream);
        }
    }
    size_t room = size - stream.total_out;
    stream.next_out = buffer + stream.total_out;
    stream.avail_out = uInt(room < UINT_MAX ? room : UINT_MAX);
    result = deflate(&stream, Z_FINISH);
    if (result != Z_STREAM_END) {
        // Z_OK here means the member did not fit in what room was left.
        fprintf(stderr, "zlib deflate error: %s\n", zlibText(stream, result == Z_OK ? Z_BUF_ERROR : result));
        return fail(&stream);
    }
    size_t produced = stream.total_out;
    result = deflateEnd(&stream);
    if (result != Z_OK) {
        fprintf(stderr, "zlib deflate error: %s\n", zlibText(stream, result));
        if (buffer != *out) free(buffer);
        return nullptr;
    }
    *out = buffer;
    *outLength = produced;
    return buffer;
}
