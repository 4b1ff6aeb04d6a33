// Block compression for BGZF and the CRAM layer: the normal compressor
// (libdeflate, raw DEFLATE), the fast one (ISA-L's igzip) where the processor
// qualifies, the BGZF block framing, and whole-buffer gzip compression.
#pragma once
#include <cstddef>
#include <cstdint>

struct libdeflate_compressor;

// Sizes of the BGZF format.
static constexpr int kBgzfBlockSize = 0x10000;       // largest block, header and trailer included
static constexpr int kBgzfMaxBlockData = 0xff00;     // uncompressed bytes a written block holds
static constexpr int kBgzfHeaderSize = 18;
static constexpr int kBgzfTrailerSize = 8;
static constexpr int kBgzfMaxPayload = kBgzfBlockSize - kBgzfHeaderSize - kBgzfTrailerSize;

// The 16 header bytes every written block starts with (BSIZE follows), and
// the 28-byte end-of-file block.
extern const uint8_t kBgzfHeader[16];
extern const uint8_t kBgzfEofBlock[28];

// Start-up flags of the fast compressor: the processor has AVX, SSE4.2,
// SSSE3 and AES (capable), and the environment variable "use_igzip" exists
// (requested). A block goes through the fast compressor when (it asks for
// it, or requested) and capable.
bool fastDeflateCapable();
bool fastDeflateRequested();
// Replaces both flags; for tests, which must force either path.
void overrideFastDeflate(bool capable, bool requested);

// Compresses BGZF blocks with one compression level. Not shared between
// threads; each writer and each pool thread has its own.
class BgzfBlockCompressor {
public:
    // level: -1 (zlib's default, 6) or 0 to 9.
    explicit BgzfBlockCompressor(int level);
    ~BgzfBlockCompressor();
    BgzfBlockCompressor(const BgzfBlockCompressor&) = delete;
    BgzfBlockCompressor& operator=(const BgzfBlockCompressor&) = delete;

    bool ok() const { return deflater != nullptr; }
    // Makes one BGZF block of n <= 65280 bytes in out (65536 bytes of room);
    // fast: the block asks for the fast compressor. Returns the block's size,
    // or -1 on failure.
    int compress(const uint8_t* data, size_t n, uint8_t* out, bool fast);

    // This thread's compressor for level, made on first use; pool threads
    // compress blocks of any writer with it.
    static BgzfBlockCompressor* forThread(int level);

private:
    libdeflate_compressor* deflater = nullptr;
};

// One gzip member in BGZF framing made by the fast compressor. When *out is
// null or *outSize is 26 or less a buffer of (int)(length * 1.05 + 100) bytes
// is malloc'ed; the buffer grows (realloc) when the data does not fit. On
// return *out is the buffer and *outSize the member's size; the buffer is
// returned (null when allocation fails). crc, when given, is the CRC-32 of
// data.
uint8_t* fastBgzfBlock(const uint8_t* data, size_t length, uint8_t** out, size_t* outSize,
                       const uint32_t* crc);

// Gzip-compresses a whole buffer (CRAM's gzip blocks). A strategy of 10 or
// more asks for the fast compressor (10 is then taken off). With *out null a
// buffer of (int)(length * 1.05 + 100) bytes is malloc'ed. Returns the buffer
// with *outLength the member's size, or null on failure after printing the
// cause; on failure a buffer allocated here is freed and *out left as given.
uint8_t* deflateBlock(const uint8_t* data, size_t length, uint8_t** out, size_t* outLength,
                      int level, int strategy, const uint32_t* crc);
