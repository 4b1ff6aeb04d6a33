// The text of a gVCF block record written straight from the block, against
// the record the generic path builds (VariantContext::fromGQBlock, then
// toText) on a table of blocks: ploidies 1 to 3, tied and single PLs, odd
// and even lengths, lower-case and ambiguous REF bases, extra or no
// samples, an unnamed contig, numbers of every count of digits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algo/vcall/variantcallalgo.h"
#include "readdata/gqblock.h"
#include "readdata/variant.h"

namespace {

struct BlockCase {
    const char* contig;
    uint32_t start;
    std::vector<int32_t> dp, gq, minPL;
    char base;
    std::vector<std::string> samples;
};

GQBlock makeBlock(const BlockCase& c) {
    GQBlock b;
    b.start = c.start;
    b.end = c.start + uint32_t(c.dp.size());
    b.dp.assign(c.dp);
    b.gq.assign(c.gq);
    b.minPL = c.minPL;
    b.bases.push_back(c.base);
    if (!c.dp.empty()) b.bases.append('T', c.dp.size() - 1);
    return b;
}

TEST(GvcfBlockLineTest, SameTextAsTheRecord) {
    const std::vector<std::string> one{"S1"};
    const std::vector<BlockCase> cases = {
        {"chr1", 0, {5}, {15}, {0, 15, 198}, 'A', one},
        {"chr1", 99, {7, 3, 9, 3}, {9, 9, 9, 9}, {0, 9, 100}, 'c', one},
        {"chrB", 12345678, {30, 31, 29, 30, 33}, {90, 90, 91, 95, 99}, {0, 90, 1200}, 'N', one},
        {"c", 4, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 'g', one},
        {"c", 4, {2, 1}, {3, 6}, {0, 3}, 'a', one},                       // haploid
        {"c", 4, {12, 14, 11}, {20, 20, 21}, {0, 20, 45, 70}, 'R', one},  // triploid
        {"c", 4, {1}, {0}, {3, 3, 10}, 't', one},                          // tied lowest PLs
        {"c", 4, {4}, {99}, {0}, 'G', one},                                // a single PL
        {"c", 4, {8, 6}, {21, 24}, {0, 21, 300}, 'A', {"S1", "S2", "S3"}},
        {"", 4, {8, 6}, {21, 24}, {0, 21, 300}, 'A', one},
        {"c", 4, {8, 6}, {21, 24}, {0, 21, 300}, 'A', {}},
        {"c", 2147483000u, {2147483647, 5, -3}, {1, 1, 1}, {0, 2147483647, -7}, 'C', one},
        // numbers on either side of each count of digits
        {"c", 8, {9, 10, 99}, {9, 9, 9}, {0, 99, 100}, 'A', one},
        {"c", 98, {100, 999, 1000}, {9, 9, 9}, {0, 1000, 9999}, 'A', one},
        {"c", 999999, {10000, 99999}, {9, 9}, {0, 100000, 999999}, 'A', one},
        {"c", 99999998, {1000000}, {9}, {0, 9999999, 10000000}, 'A', one},
        {"c", 999999999, {99999999, 100000000}, {9, 9}, {0, 999999999, 1000000000}, 'A', one},
        {"c", 2147483645u, {2147483646, 2147483647}, {9, 9}, {1, 2147483647, 2147483646}, 'A', one},
    };
    std::string buffer;  // reused: a shorter line after a longer one
    for (size_t i = 0; i < cases.size(); ++i) {
        const BlockCase& c = cases[i];
        GQBlock a = makeBlock(c), b = makeBlock(c);
        VariantContext record;
        VariantContext::fromGQBlock(a, c.contig, c.samples.empty() ? "S1" : c.samples.front().c_str(), record);
        std::string expected;
        record.toText(expected, c.samples);
        EXPECT_EQ(gvcfBlockLine(buffer, b, c.contig, c.samples), expected) << "case " << i;
    }
}

TEST(GvcfBlockLineTest, DepthRanksOfLongBlocks) {
    // Depths drawn from short and long ranges (counted, or partitioned),
    // with ties, negative values and the int limits, at odd and even
    // lengths up to a few hundred positions.
    const int32_t spans[] = {1, 2, 40, 255, 256, 257, 511, 513, 100000, 2147483647};
    uint64_t seed = 7;
    auto next = [&](uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    for (int round = 0; round < 400; ++round) {
        const int32_t span = spans[round % 10];
        const size_t length = 1 + next(300);
        const int64_t low = round % 3 == 0 ? -int64_t(next(1000)) : int64_t(next(100));
        BlockCase c{"chr2", uint32_t(next(1000000)), {}, {}, {0, 30, 400}, 'A', {"S1"}};
        for (size_t i = 0; i < length; ++i) {
            int64_t v = low + int64_t(next(uint64_t(span)));
            if (span == 2147483647) v = next(2) ? INT32_MAX - int64_t(next(5)) : INT32_MIN + int64_t(next(5));
            c.dp.push_back(int32_t(v));
            c.gq.push_back(30);
        }
        GQBlock a = makeBlock(c), b = makeBlock(c);
        VariantContext record;
        VariantContext::fromGQBlock(a, c.contig, "S1", record);
        std::string expected, buffer;
        record.toText(expected, c.samples);
        ASSERT_EQ(gvcfBlockLine(buffer, b, c.contig, c.samples), expected) << "round " << round;
    }
}

}  // namespace
