// The indel test of the reference confidence (suffix sums of quality-weighted
// mismatches, the read shifted by 1 to 10 bases either way) against a naive
// computation from its definition, on reads the fast kernels treat apart:
// long stretches (whole vector chunks and their remainders), qualities up
// to 255 and of 0, tandem repeats where shifted reads fit as well as the
// unshifted one, and stretches cut by the read end or the reference limit.
// The counting form, which skips the suffix sums when no shifted pass can
// mark a position, must mark the same positions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/vcall/haplotyper.h"

namespace {

struct Stretch {
    std::string read, ref;
    std::vector<uint8_t> q;
    int ro = 0, re = 0, fo = 0, fl = 0;
};

// Summed qualities of the mismatches from j to the end of the comparable stretch.
int naiveSuffix(const Stretch& s, int ro, int fo, int j) {
    const int L = std::min(s.re - ro, s.fl - fo);
    int sum = 0;
    for (int k = j; k < L; ++k)
        if (s.read[size_t(ro + k)] != s.ref[size_t(fo + k)]) sum += s.q[size_t(ro + k)];
    return sum;
}

// The expected values: the read's own suffix sum where it is informative, -1 elsewhere.
std::vector<int> naiveInformative(const Stretch& s, int n) {
    const int f = std::min(s.re - s.ro, s.fl - s.fo);
    std::vector<int> out(size_t(n), -1);
    for (int j = 0; j < n && j < f - 10; ++j) {
        const int own = naiveSuffix(s, s.ro, s.fo, j);
        bool informative = true;
        for (int d = 1; d <= 10; ++d)
            if (own >= naiveSuffix(s, s.ro + d, s.fo, j) || own >= naiveSuffix(s, s.ro, s.fo + d, j))
                informative = false;
        if (informative) out[size_t(j)] = own;
    }
    return out;
}

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string b(n, 'A');
    for (char& c : b) c = "ACGT"[rng() % 4];
    return b;
}

// A reference of the given kind, a read copied from it with some errors and
// maybe an indel, and offsets and limits near both ends.
Stretch makeStretch(std::mt19937& rng, const std::string& kind, int length, int maxQual, bool zeroQuals) {
    Stretch s;
    std::string unit = kind == "random" ? "" : kind;
    if (unit.empty())
        s.ref = randomBases(rng, size_t(length + 40));
    else
        while (s.ref.size() < size_t(length + 40)) s.ref += unit;
    // Random bases around a repeat, so that its edges are inside the stretch.
    if (!unit.empty() && rng() % 2) s.ref = randomBases(rng, 20) + s.ref.substr(0, size_t(length / 2)) + randomBases(rng, size_t(length));
    s.read = s.ref.substr(5, size_t(length));
    for (char& b : s.read)
        if (rng() % 12 == 0) b = "ACGT"[rng() % 4];
    if (rng() % 3 == 0) s.read.insert(size_t(rng() % s.read.size()), std::string(1 + rng() % 4, 'T'));
    if (rng() % 3 == 0) s.read.erase(size_t(rng() % (s.read.size() - 5)), 1 + rng() % 4);
    s.q.resize(s.read.size());
    for (uint8_t& x : s.q) x = uint8_t(rng() % (maxQual + 1));
    if (zeroQuals)
        for (uint8_t& x : s.q)
            if (rng() % 4 == 0) x = 0;
    s.ro = int(rng() % 6);
    s.re = int(s.read.size()) - int(rng() % 6);
    s.fo = 5 + s.ro + int(rng() % 3);
    s.fl = int(s.ref.size()) - int(rng() % 30);
    return s;
}

TEST(HaplotyperIndelTest, AgainstNaiveSums) {
    struct Kind {
        const char* unit;   // "random" or the repeated unit
        int minLength, maxLength, maxQual;
        bool zeroQuals;
    };
    const Kind kinds[] = {
        {"random", 12, 60, 40, false},  {"random", 100, 600, 255, false}, {"random", 30, 200, 60, true},
        {"A", 20, 150, 40, false},      {"AC", 20, 150, 41, true},        {"CAG", 40, 300, 255, false},
        {"ACGTT", 40, 200, 30, false},  {"AAAAAAAAAAAC", 40, 200, 40, false},
    };
    std::mt19937 rng(29);
    for (const Kind& k : kinds) {
        for (int trial = 0; trial < 60; ++trial) {
            const int length = k.minLength + int(rng() % unsigned(k.maxLength - k.minLength + 1));
            const Stretch s = makeStretch(rng, k.unit, length, k.maxQual, k.zeroQuals);
            const int f = std::min(s.re - s.ro, s.fl - s.fo);
            // n below, at and beyond the comparable stretch.
            for (int n : {0, 1, std::max(1, f - 11), std::max(1, f - 10), f, f + 7, int(rng() % unsigned(f + 20)) + 1}) {
                if (n < 0) continue;
                SCOPED_TRACE(std::string(k.unit) + " trial " + std::to_string(trial) + " n " + std::to_string(n));
                std::vector<int> sums(size_t(n) + 1, 12345), values(size_t(n) + 1, 12345);
                mismatchSuffixSums(s.read.data(), s.q.data(), s.ro, s.re, s.ref.data(), s.fo, s.fl, n, sums.data());
                indelInformativePositions(s.read.data(), s.q.data(), s.ro, s.re, s.ref.data(), s.fo, s.fl, n,
                                          values.data());
                for (int j = 0; j < n; ++j)
                    ASSERT_EQ(sums[size_t(j)], j < f ? naiveSuffix(s, s.ro, s.fo, j) : 0) << j;
                EXPECT_EQ(sums[size_t(n)], 12345) << "wrote past n";
                const std::vector<int> expected = naiveInformative(s, n);
                for (int j = 0; j < n; ++j) ASSERT_EQ(values[size_t(j)], expected[size_t(j)]) << j;
                EXPECT_EQ(values[size_t(n)], 12345) << "wrote past n";
                // The counting form: a prefix of informative positions, then the values.
                std::vector<int> marks(size_t(n) + 1, 12345);
                const int prefix = indelInformativeMarks(s.read.data(), s.q.data(), s.ro, s.re, s.ref.data(), s.fo,
                                                         s.fl, n, marks.data());
                ASSERT_GE(prefix, 0);
                ASSERT_LE(prefix, n);
                for (int j = 0; j < n; ++j) {
                    if (j < prefix) ASSERT_NE(expected[size_t(j)], -1) << j << " prefix " << prefix;
                    else ASSERT_EQ(marks[size_t(j)], expected[size_t(j)]) << j << " prefix " << prefix;
                }
                EXPECT_EQ(marks[size_t(n)], 12345) << "wrote past n";
            }
        }
    }
}

// Hand cases: a perfect read in unique sequence is informative at its start
// and never in its last 10 bases; in a homopolymer nowhere; an equal shifted sum
// (quality-0 mismatches) counts as not informative.
TEST(HaplotyperIndelTest, HandCases) {
    const std::string ref = "ACGTTGCAAGCTTACGGATCCATGCAAGTCGA";
    const std::vector<uint8_t> q30(ref.size(), 30), q0(ref.size(), 0);
    std::vector<int> values(ref.size());
    const int len = int(ref.size());
    indelInformativePositions(ref.data(), q30.data(), 0, len, ref.data(), 0, len, len, values.data());
    for (int j = 0; j < len; ++j) EXPECT_EQ(values[size_t(j)], j < 10 ? 0 : j < len - 10 ? values[size_t(j)] : -1) << j;
    indelInformativePositions(ref.data(), q0.data(), 0, len, ref.data(), 0, len, len, values.data());
    for (int j = 0; j < len; ++j) EXPECT_EQ(values[size_t(j)], -1) << j;
    const std::string poly(40, 'A');
    indelInformativePositions(poly.data(), q30.data(), 0, 30, poly.data(), 0, 40, 30, values.data());
    for (int j = 0; j < 30; ++j) EXPECT_EQ(values[size_t(j)], -1) << j;
}

}  // namespace
