#include "readdata/crc32.h"

#include <isa-l/crc.h>
#include <zlib.h>

// Below this length the set-up of the folding kernel does not pay; zlib's
// byte-wise loop is faster.
static constexpr size_t kShortPiece = 32;

uint64_t Crc32Dispatch(uint64_t crc, const uint8_t* data, size_t length) {
    if (length < kShortPiece) return crc32(uLong(crc), data, uInt(length));
    // ISA-L picks its PCLMULQDQ kernel (or a table fallback) at run time and
    // uses the same pre- and post-inversion as zlib, so values chain freely.
    return crc32_gzip_refl(uint32_t(crc), data, length);
}
