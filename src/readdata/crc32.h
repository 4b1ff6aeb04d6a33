// CRC-32 of the gzip and zlib formats, equal to zlib's crc32() for every
// input, with a carry-less-multiplication kernel where the processor has one.
#pragma once
#include <cstddef>
#include <cstdint>

// CRC-32 of data continuing from crc (0 starts a new CRC). Any thread may
// call it at any time.
uint64_t Crc32Dispatch(uint64_t crc, const uint8_t* data, size_t length);
