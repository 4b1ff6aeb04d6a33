// The text of a gVCF block record written straight from the block, against
// the record the generic path builds (VariantContext::fromGQBlock, then
// toText) on a table of blocks: ploidies 1 to 3, tied and single PLs, odd
// and even lengths, lower-case and ambiguous REF bases, extra or no
// samples, an unnamed contig.
#include <gtest/gtest.h>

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
    b.dp = c.dp;
    b.gq = c.gq;
    b.minPL = c.minPL;
    b.bases.assign(c.dp.size(), 'T');
    b.bases[0] = c.base;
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
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const BlockCase& c = cases[i];
        GQBlock a = makeBlock(c), b = makeBlock(c);
        VariantContext record;
        VariantContext::fromGQBlock(a, c.contig, c.samples.empty() ? "S1" : c.samples.front().c_str(), record);
        std::string expected, line;
        record.toText(expected, c.samples);
        gvcfBlockLine(line, b, c.contig, c.samples);
        EXPECT_EQ(line, expected) << "case " << i;
    }
}

}  // namespace
