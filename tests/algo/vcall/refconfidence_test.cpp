// The text of a gVCF block record written straight from the block, against
// the record the generic path builds (VariantContext::fromGQBlock, then
// toText) on a table of blocks: ploidies 1 to 3, tied and single PLs, odd
// and even lengths, lower-case and ambiguous REF bases, extra or no
// samples, an unnamed contig, numbers of every count of digits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// The blocks closed inside a stretch, made ahead, against blocks derived
// position by position: each position's GQ (10 x best minus second best,
// truncated, at most 99) and PLs (rounded), its band the count of bounds at
// or below its GQ, blocks the runs of one band, each line the record the
// generic path writes. The first and last runs stay open (they may join
// their neighbours), so they have no line.
TEST(InnerBlockLinesTest, AgainstPositionByPositionBlocks) {
    std::vector<int> defaults;
    for (int b = 1; b < 60; ++b) defaults.push_back(b);
    for (int b = 60; b < 99; b += 10) defaults.push_back(b);
    defaults.push_back(99);
    const struct {
        int ploidy;
        std::vector<int> bands;
    } cases[] = {{2, defaults}, {2, {10, 20, 30}}, {1, defaults}, {3, defaults}, {3, {50}}, {2, {}}};
    const std::vector<std::string> samples{"S1"};
    uint64_t seed = 3;
    auto next = [&](uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    for (const auto& c : cases) {
        const int W = c.ploidy + 1;
        for (int round = 0; round < 40; ++round) {
            const uint32_t begin = 1000 + uint32_t(next(5000)), n = 1 + uint32_t(next(600));
            std::vector<double> L;
            std::vector<int> dp;
            std::string ref;
            for (uint32_t i = 0; i < n; ++i) {
                // Rows repeat in runs; ties of the best two now and then.
                if (i == 0 || next(4) == 0) {
                    const int top = int(next(uint64_t(W)));
                    for (int k = 0; k < W; ++k)
                        L.push_back(k == top ? -double(next(3)) * 0.01 : -double(next(1300)) * 0.01);
                    if (W > 1 && next(10) == 0) L[L.size() - W + size_t((top + 1) % W)] = L[L.size() - W + size_t(top)];
                } else {
                    for (int k = 0; k < W; ++k) L.push_back(L[L.size() - size_t(W)]);
                }
                dp.push_back(int(next(60)));
                ref.push_back("ACGTNacgt"[next(9)]);
            }
            std::vector<int> band(n);
            std::vector<std::vector<int32_t>> pl(n);
            for (uint32_t i = 0; i < n; ++i) {
                std::vector<double> row(L.begin() + long(i) * W, L.begin() + long(i + 1) * W);
                std::vector<double> sorted = row;
                std::sort(sorted.rbegin(), sorted.rend());
                const double best = sorted[0], second = W > 1 ? sorted[1] : sorted[0];
                const int gq = std::min(99, int(10.0 * (best - second)));
                band[i] = int(std::upper_bound(c.bands.begin(), c.bands.end(), gq) - c.bands.begin());
                for (double l : row) pl[i].push_back(int32_t(std::round(10.0 * (best - l))));
            }
            std::vector<uint32_t> starts;  // of every run
            for (uint32_t i = 0; i < n; ++i)
                if (i == 0 || band[i] != band[i - 1]) starts.push_back(i);
            std::string expected;
            std::vector<std::pair<uint32_t, uint32_t>> spans;
            for (size_t r = 1; r + 1 < starts.size(); ++r) {
                GQBlock b;
                b.start = begin + starts[r];
                b.end = begin + starts[r + 1];
                b.minPL.assign(size_t(W), INT32_MAX);
                for (uint32_t i = starts[r]; i < starts[r + 1]; ++i) {
                    b.dp.push_back(dp[i]);
                    b.gq.push_back(0);
                    b.bases.push_back(ref[i]);
                    for (int k = 0; k < W; ++k) b.minPL[size_t(k)] = std::min(b.minPL[size_t(k)], pl[i][size_t(k)]);
                }
                VariantContext record;
                VariantContext::fromGQBlock(b, "chr3", "S1", record);
                record.toText(expected, samples);
                spans.emplace_back(b.start, b.end);
            }
            InnerBlocks got;
            got.text = "stale";
            innerBlockLines(c.bands, begin, begin + n, ref.data(), dp.data(), L.data(), c.ploidy, "chr3", samples,
                            got);
            const std::string what = "ploidy " + std::to_string(c.ploidy) + " bands " +
                                     std::to_string(c.bands.size()) + " round " + std::to_string(round);
            ASSERT_EQ(got.text, expected) << what;
            ASSERT_EQ(got.lines.size(), spans.size()) << what;
            for (size_t i = 0; i < spans.size(); ++i) {
                EXPECT_EQ(got.lines[i].start, spans[i].first) << what;
                EXPECT_EQ(got.lines[i].end, spans[i].second) << what;
            }
            if (!got.lines.empty()) EXPECT_EQ(got.lines.back().textEnd, got.text.size()) << what;
            EXPECT_EQ(got.firstChange, starts.size() > 1 ? begin + starts[1] : begin + n) << what;
            EXPECT_EQ(got.lastChange, starts.size() > 1 ? begin + starts.back() : begin + n) << what;
        }
    }
}

}  // namespace
