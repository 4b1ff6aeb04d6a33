// The scalar pair-HMM engines against the plain recursion in long double,
// and the reuse of columns between consecutive haplotypes against fresh
// engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm_naive.h"
#include "algo/vcall/pairhmm_testutil.h"

using namespace hmmtest;
using naivehmm::Position;

namespace {

const char* const kScalarEngines[] = {"drh", "dhr", "frh", "fhr"};

bool isDouble(const char* name) { return name[0] == 'd'; }

std::vector<Position> randomPositions(std::mt19937& rng, int n) {
    std::vector<Position> pos(static_cast<size_t>(n));
    for (Position& p : pos) {
        p.baseQual = 2 + int(rng() % 40);
        p.insQual = 10 + int(rng() % 40);
        p.delQual = 10 + int(rng() % 40);
        p.gcp = 10;
    }
    return pos;
}

double computeFresh(const char* name, int maxRead, int maxHap, const std::vector<Position>& pos,
                    const std::string& read, const std::string& hap) {
    auto e = engineNamed(name);
    e->resize(maxRead, maxHap, maxRead);
    load(*e, pos);
    return e->compute(int(read.size()), read.data(), int(hap.size()), hap.data(), false);
}

// The haplotype order of the front end: bytes, then the shorter first.
void sortLikeFrontEnd(std::vector<std::string>& haps) {
    std::sort(haps.begin(), haps.end(), [](const std::string& a, const std::string& b) {
        const int c = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return c != 0 ? c < 0 : a.size() < b.size();
    });
}

}  // namespace

// Each engine scores each case within 1e-9 (double) or 1e-4 (float) of the
// plain recursion, including 'N' (matches anything), 'n' (an ordinary byte),
// one-base haplotypes and reads, gap-open qualities more than 80 apart and
// matrices sized for longer haplotypes than the one scored.
TEST(PairHMMEngine, ScalarEnginesMatchPlainRecursion) {
    struct Case {
        const char* what;
        std::string read, hap;
        int extraHap;  // columns beyond the haplotype's length
    };
    std::mt19937 rng(7);
    const std::string h60 = randomBases(rng, 60);
    std::vector<Case> cases = {
        {"identical", h60.substr(10, 30), h60, 0},
        {"read inside, matrices wider", h60.substr(5, 40), h60, 300},
        {"edited haplotype", h60.substr(0, 50), mutate(rng, h60, 3), 7},
        {"N in read and haplotype", "ACGNTTAGCN", "TTACGTTTAGNATT", 0},
        {"lower-case n is a base", "ACGnTTAGC", "ACGNTTAGCnACGT", 0},
        {"one-base haplotype", "ACGTA", "A", 0},
        {"one-base read", "G", "ACGTGGA", 0},
        {"both one base", "T", "T", 3},
        {"read longer than haplotype", h60.substr(0, 45), h60.substr(20, 12), 0},
        {"random", randomBases(rng, 101), randomBases(rng, 250), 50},
    };
    for (const Case& c : cases) {
        const int n = int(c.read.size()), m = int(c.hap.size());
        std::vector<Position> pos = randomPositions(rng, n);
        if (n > 2) pos[1].insQual = 10, pos[1].delQual = 100, pos[2].gcp = 127;
        const double expect = naivehmm::log10Likelihood(pos, c.read.data(), n, c.hap.data(), m);
        for (const char* name : kScalarEngines) {
            const double got = computeFresh(name, n + 3, m + c.extraHap, pos, c.read, c.hap);
            EXPECT_NEAR(got, expect, isDouble(name) ? 1e-9 : 1e-4) << c.what << " engine " << name;
        }
    }
}

// Sorted batches with shared prefixes and suffixes, repeats, one-base and
// mixed-length haplotypes: each value equals a fresh engine's, and the two
// layouts agree.
TEST(PairHMMEngine, ReuseAcrossHaplotypesEqualsFreshEngines) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 12; ++trial) {
        const std::string base = randomBases(rng, 80 + int(rng() % 200));
        std::vector<std::string> haps = {base, base, "A", "C", base.substr(0, base.size() / 2),
                                         base.substr(base.size() / 3)};
        for (int k = 0; k < 10; ++k) haps.push_back(mutate(rng, base, 1 + int(rng() % 3)));
        if (trial % 2) sortLikeFrontEnd(haps);  // unsorted batches too
        int maxHap = 0;
        for (const std::string& h : haps) maxHap = std::max(maxHap, int(h.size()));
        const int n = 20 + int(rng() % 130);
        const std::string read = base.substr(rng() % (base.size() - 20), size_t(n)) + randomBases(rng, 3);
        const std::vector<Position> pos = randomPositions(rng, int(read.size()));
        const int maxRead = int(read.size()) + 5;

        std::vector<std::vector<double>> byEngine;
        for (const char* name : kScalarEngines) {
            auto e = engineNamed(name), other = engineNamed(name);
            e->resize(maxRead, maxHap, maxRead);
            other->resize(maxRead, maxHap, maxRead);
            load(*e, pos);
            std::vector<double> values;
            for (const std::string& h : haps) {
                const double got = e->compute(int(read.size()), read.data(), int(h.size()), h.data(), false);
                // Loading the read again starts from no previous haplotype.
                load(*other, pos);
                const double fresh = other->compute(int(read.size()), read.data(), int(h.size()), h.data(), false);
                if (isDouble(name))
                    EXPECT_NEAR(got, fresh, 1e-12 * std::fabs(fresh)) << name << " trial " << trial << " " << h;
                else if (std::isinf(fresh))  // a float underflow: the front end recomputes it in double
                    EXPECT_EQ(got, fresh) << name << " trial " << trial << " " << h;
                else
                    EXPECT_NEAR(got, fresh, 1e-4) << name << " trial " << trial << " " << h;
                values.push_back(got);
            }
            byEngine.push_back(values);
        }
        for (size_t k = 0; k < haps.size(); ++k) {
            EXPECT_NEAR(byEngine[0][k], byEngine[1][k], 1e-12 * std::fabs(byEngine[0][k])) << "drh vs dhr";
            if (std::isinf(byEngine[2][k]))
                EXPECT_EQ(byEngine[2][k], byEngine[3][k]) << "frh vs fhr";
            else
                EXPECT_NEAR(byEngine[2][k], byEngine[3][k], 1e-5 * std::fabs(byEngine[2][k])) << "frh vs fhr";
        }
    }
}

// The same haplotype twice computes no new column and returns exactly the
// first value; so does a copy of it at another address.
TEST(PairHMMEngine, RepeatedHaplotypeReturnsTheSameValue) {
    std::mt19937 rng(3);
    const std::string hap = randomBases(rng, 120), copy = hap, read = hap.substr(30, 60);
    const std::vector<Position> pos = randomPositions(rng, int(read.size()));
    for (const char* name : kScalarEngines) {
        auto e = engineNamed(name);
        e->resize(int(read.size()), 200, int(read.size()));
        load(*e, pos);
        const double first = e->compute(int(read.size()), read.data(), int(hap.size()), hap.data(), false);
        EXPECT_EQ(e->compute(int(read.size()), read.data(), int(hap.size()), hap.data(), false), first) << name;
        EXPECT_EQ(e->compute(int(read.size()), read.data(), int(copy.size()), copy.data(), false), first) << name;
    }
}

// The debug trace: the forward sum's columns, the join rows, the start
// columns and the sum, with the same text from both layouts.
TEST(PairHMMEngine, DebugTraceLines) {
    const std::string read = "ACGTTGCA", hap = "TTACGATGCAGG";
    std::mt19937 rng(5);
    const std::vector<Position> pos = randomPositions(rng, int(read.size()));
    std::string traces[2];
    int k = 0;
    for (const char* name : {"dhr", "drh"}) {
        auto e = engineNamed(name);
        e->resize(8, 12, 8);
        load(*e, pos);
        testing::internal::CaptureStderr();
        e->compute(8, read.data(), 12, hap.data(), true);
        traces[k++] = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(traces[0], traces[1]);
    // F = 6, J = 6: 2F forward lines, 2 (n - 1) join lines, J start lines, the sum.
    const std::string& t = traces[0];
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2 * 6 + 2 * 7 + 6 + 1) << t;
    EXPECT_EQ(t.rfind("fx[8,0] = ", 0), 0u) << t;
    EXPECT_NE(t.find("\nfm[8,6] = "), std::string::npos);
    EXPECT_NE(t.find("\nfm[7,6] = "), std::string::npos);
    EXPECT_NE(t.find("\tbm[1,6] = "), std::string::npos);
    EXPECT_NE(t.find("\nfy[1,6] = "), std::string::npos);
    EXPECT_NE(t.find("\tby[7,6] = "), std::string::npos);
    EXPECT_NE(t.find("\nby[8,6] = "), std::string::npos);
    EXPECT_NE(t.find("\nsum = "), std::string::npos);
}
