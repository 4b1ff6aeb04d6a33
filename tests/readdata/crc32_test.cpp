/*
 * Checks Crc32Dispatch against a known CRC and against zlib's crc32, which serves as the reference
 * for random data. The running CRC is passed in and returned, so the tests cover fresh starts,
 * continued values and long chains of pieces. The random data comes from fixed seeds, so a failure
 * repeats with the same bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "readdata/crc32.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data) b = uint8_t(rng());
    return data;
}

}  // namespace

TEST(Crc32Dispatch, CheckValueAndEmptyStart) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc32Dispatch(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(Crc32Dispatch(0, nullptr, 0), 0u);
    // A zero length must hand the running CRC back unchanged.
    EXPECT_EQ(Crc32Dispatch(0x12345678, check, 0), 0x12345678u);
}

// Every length that switches kernels, at every alignment, from a new CRC and
// continued from an earlier one.
TEST(Crc32Dispatch, MatchesZlibAtEveryLengthAndAlignment) {
    // The 16 spare bytes keep the longest length inside the buffer at alignment 15.
    std::vector<uint8_t> data = randomBytes(65280 + 16, 7);
    for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 4096, 65280}) {
        for (size_t align = 0; align < 16; align++) {
            const uint8_t* p = data.data() + align;
            EXPECT_EQ(Crc32Dispatch(0, p, length), crc32(0, p, uInt(length)))
                << "length " << length << " align " << align;
            EXPECT_EQ(Crc32Dispatch(0xdeadbeef, p, length), crc32(0xdeadbeef, p, uInt(length)))
                << "continued, length " << length << " align " << align;
        }
    }
}

TEST(Crc32Dispatch, ChainedPiecesGiveTheWholeCrc) {
    std::vector<uint8_t> data = randomBytes(200000, 11);
    uLong whole = crc32(0, data.data(), uInt(data.size()));
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; trial++) {
        uint64_t crc = Crc32Dispatch(0, nullptr, 0);
        size_t at = 0;
        while (at < data.size()) {
            // Mostly short pieces, some long ones, so both kernels chain.
            size_t piece = std::min(data.size() - at, size_t(rng() % 4 == 0 ? rng() % 70000 : rng() % 40));
            crc = Crc32Dispatch(crc, data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(crc, whole) << "trial " << trial;
    }
}
