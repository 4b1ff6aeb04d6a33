// The covariates and the empirical-quality estimate shared by calibration
// and recalibration.
#include "readdata/qualcalcovariates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<int32_t> contexts(const std::string& bases, int k, bool reverse, const std::vector<uint8_t>& quals = {}) {
    std::vector<uint8_t> q = quals.empty() ? std::vector<uint8_t>(bases.size(), 30) : quals;
    int head = 0, middle = 0;
    contextSpan(q.data(), int(bases.size()), 2, head, middle);
    std::vector<int32_t> keys(bases.size());
    contextKeys(bases.data(), int(bases.size()), k, head, middle, reverse, keys.data());
    return keys;
}

std::vector<int32_t> cycles(const std::string& bases, int platform, bool second, bool reverse, int maxCycle = 500) {
    std::vector<int32_t> rows = buildCycleRows(maxCycle, -maxCycle, maxCycle, 2 * maxCycle + 1);
    CycleLayout layout{rows.data(), maxCycle, -maxCycle, maxCycle, 2 * maxCycle + 1};
    std::vector<int32_t> keys(bases.size());
    cycleKeys(bases.data(), int(bases.size()), platform, second, reverse, layout, keys.data());
    // Back to cycles, 0 for the invalid key.
    for (int32_t& k : keys) k = k == 2 * maxCycle + 1 ? 0 : k - maxCycle;
    return keys;
}

// log10 of C(n, k) p^k (1 - p)^(n - k) from lgamma, the textbook way.
double naiveLog10Binomial(double n, double k, double q) {
    double p = std::pow(10.0, -q / 10.0);
    double logC = (std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1)) / std::log(10.0);
    return logC + k * std::log10(p) + (n - k) * std::log10(1 - p);
}

// The estimate written out directly: the Q in 0..60 maximising prior plus
// binomial likelihood of nErr = errors + 1 errors in nObs = observations + 2.
int naiveEstimate(double observations, double reported, double errors) {
    double n = observations + 2, k = std::floor(errors + 0.5) + 1;
    int best = 0;
    double bestScore = -INFINITY;
    for (int q = 0; q <= 60; ++q) {
        int d = std::min(40, int(std::fabs(std::trunc(q - reported))));
        double prior = std::log10(0.9) - 2.0 * d * d / std::log(10.0);
        double score = prior + (q == 0 ? -INFINITY : naiveLog10Binomial(n, k, q));
        if (score > bestScore + 1e-9) {
            bestScore = score;
            best = q;
        }
    }
    return best;
}

}  // namespace

TEST(QualCalCovariates, ContextKeysReadTheWindowInSequencingOrder) {
    struct Case {
        std::string bases;
        int k;
        bool reverse;
        std::vector<uint8_t> quals;
        std::vector<int32_t> keys;
    } cases[] = {
        {"ACGT", 2, false, {}, {16, 4, 9, 14}},
        {"ACGT", 2, true, {}, {14, 9, 4, 16}},
        // A non-base breaks the window on both sides.
        {"ACNGTA", 2, false, {}, {16, 4, 16, 16, 14, 3}},
        {"acgt", 3, false, {}, {64, 64, 0 + 1 * 4 + 2 * 16, 1 + 2 * 4 + 3 * 16}},
        // Low-quality ends (at or below 2) take no context, and the window
        // starts again after them.
        {"ACGTAC", 2, false, {2, 30, 30, 30, 30, 1}, {16, 16, 9, 14, 3, 16}},
        {"ACGTAC", 2, true, {2, 30, 30, 30, 30, 1}, {16, 9, 4, 3, 16, 16}},
        // Nothing above the tail quality: no context at all.
        {"ACGT", 2, false, {2, 2, 1, 0}, {16, 16, 16, 16}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contexts(c.bases, c.k, c.reverse, c.quals), c.keys) << c.bases << " k=" << c.k << " rev=" << c.reverse;
    EXPECT_EQ(qualcal::contextString(14, 2), "GT");
    EXPECT_EQ(qualcal::contextKeyOf("GT", 16), 14);
    EXPECT_EQ(qualcal::contextKeyOf("GN", 16), 16);
}

TEST(QualCalCovariates, ContextKeysOfRandomReadsAgreeWithTheirDefinition) {
    // The key of base i from its definition: the k bases sequenced up to
    // and including i (rightwards, complemented, on the reverse strand),
    // all bases and all inside the span of qualities above 2; the base
    // itself most significant.
    auto naive = [](const std::string& bases, const std::vector<uint8_t>& quals, int k, bool reverse) {
        const int n = int(bases.size());
        int first = 0, last = n - 1;
        while (last >= 0 && quals[size_t(last)] <= 2) --last;
        while (first <= last && quals[size_t(first)] <= 2) ++first;
        auto code = [&](int j) {
            const std::string plain = "ACGTacgt*", complement = "TGCAtgca*";
            const size_t at = (reverse ? complement : plain).find(bases[size_t(j)]);
            return at == std::string::npos ? -1 : int(at % 4);
        };
        std::vector<int32_t> keys(size_t(n), int32_t(1) << (2 * k));
        for (int i = first; i <= last; ++i) {
            int32_t key = 0;
            bool whole = true;
            for (int u = 0; u < k && whole; ++u) {
                const int j = reverse ? i + u : i - u;
                whole = j >= first && j <= last && code(j) >= 0;
                if (whole) key |= int32_t(code(j)) << (2 * (k - 1 - u));
            }
            if (whole) keys[size_t(i)] = key;
        }
        return keys;
    };
    uint32_t seed = 7;
    auto draw = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const std::pair<int, int> sizes[] = {{2, 3}, {3, 2}, {1, 4}, {4, 1}, {8, 2}};
    for (int length : {1, 2, 3, 9, 150, 151, 1023, 1024, 1025, 1500}) {
        for (int trial = 0; trial < 6; ++trial) {
            // Half the reads have a non-base or a lower-case letter in them.
            const std::string alphabet = trial % 2 ? "ACGTacgt*N" : "ACGT";
            std::string bases;
            std::vector<uint8_t> quals;
            for (int j = 0; j < length; ++j) {
                bases += alphabet[draw(uint32_t(alphabet.size()))];
                quals.push_back(uint8_t(draw(40)));
            }
            if (trial >= 4)
                for (int j = 0; j < length / 5; ++j) quals[size_t(j)] = quals[size_t(length - 1 - j)] = uint8_t(draw(3));
            int head = 0, middle = 0;
            contextSpan(quals.data(), length, 2, head, middle);
            for (const auto& [kA, kB] : sizes)
                for (bool reverse : {false, true}) {
                    std::vector<int32_t> a(static_cast<size_t>(length)), b(static_cast<size_t>(length));
                    contextKeys(bases.data(), length, head, middle, reverse, kA, a.data(), kB, b.data());
                    EXPECT_EQ(a, naive(bases, quals, kA, reverse)) << bases << " k=" << kA << " rev=" << reverse;
                    EXPECT_EQ(b, naive(bases, quals, kB, reverse)) << bases << " k=" << kB << " rev=" << reverse;
                    EXPECT_EQ(contexts(bases, kA, reverse, quals), a);
                }
        }
    }
}

TEST(QualCalCovariates, CycleKeysOfDiscreteAndFlowPlatforms) {
    EXPECT_EQ(cycles("ACGTA", 0, false, false), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(cycles("ACGTA", 0, false, true), (std::vector<int32_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(cycles("ACGTA", 3, true, false), (std::vector<int32_t>{-1, -2, -3, -4, -5}));
    EXPECT_EQ(cycles("ACGTA", 2, true, true), (std::vector<int32_t>{-5, -4, -3, -2, -1}));
    // Flow platforms: one cycle per round of T, A, C, G flows; a non-base
    // takes the next cycle and is passed over.
    EXPECT_EQ(cycles("TACGTTGA", 5, false, false), (std::vector<int32_t>{1, 1, 1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(cycles("GATNCA", 6, false, false), (std::vector<int32_t>{1, 2, 3, 4, 4, 5}));
    EXPECT_EQ(cycles("TACGTTGA", 9, true, true), (std::vector<int32_t>{-5, -4, -3, -2, -2, -2, -1, -1}));
    // Flow cycles past the maximum are unknown, however long the read.
    std::string flow(3000, 'T');
    for (size_t i = 1; i < flow.size(); i += 2) flow[i] = 'G';
    std::vector<int32_t> longKeys = cycles(flow, 8, false, false, 500);
    EXPECT_EQ(longKeys[998], 500);
    EXPECT_EQ(longKeys[1000], 0);

    try {
        cycles(std::string(501, 'A'), 0, false, false);
        ADD_FAILURE() << "a 501-base read was keyed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Error: cycle 501 exceeding the maximum allowed: 500");
    }
    EXPECT_EQ(cycles(std::string(500, 'A'), 1, false, true).front(), 500);
    for (int platform : {4, 10, -1}) {
        try {
            cycles("ACGT", platform, false, false);
            ADD_FAILURE() << "platform " << platform << " was keyed";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error: the specified platform index " + std::to_string(platform) + " is not supported");
        }
    }
}

TEST(QualCalCovariates, PlatformCodes) {
    struct Case {
        const char* pl;
        int code;         // the table's (read-time) code
        int calibration;  // calibration's, -1 with a warning
    } cases[] = {
        {"ILLUMINA", 0, 0},       {"illumina-x", 0, 0}, {"Illumina", 0, 0},   {"LS454", 5, 5},  {"ls454", 5, 5},
        {"COMPLETE_GENOMICS", 3, 3}, {"PACBIO_RS", 2, 2}, {"IONTORRENT", 6, 6}, {"SOLID", 1, -1}, {"ONT", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qualcal::platformCode(c.pl), c.code) << c.pl;
        testing::internal::CaptureStderr();
        EXPECT_EQ(qualcal::calibrationPlatformIndex(c.pl), c.calibration) << c.pl;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.calibration < 0 ? std::string("Warning: Unsupported platform: ") + c.pl +
                                               ", no recalibration will be performed. \n"
                                         : "")
            << c.pl;
    }
}

TEST(QualCalCovariates, EstimateAgreesWithTheTextbookFormula) {
    EXPECT_DOUBLE_EQ(qualcal::kQualityPrior[0], -0.045757490560675115);
    struct Case {
        double observations, reported, errors;
    } cases[] = {
        {0, 30, 0},      {10, 30, 0},       {1000, 20, 10},    {1000, 20, 10.4},  {100000, 25, 316},
        {100000, 40, 316}, {5000000, 30, 5000}, {200, 10, 20},   {50, 45, 0},       {30, 7, 5.5},
        {1e6, 60, 0},    {3, 0, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(estimateEmpiricalQuality(uint64_t(c.observations), 93, c.reported, c.errors),
                  naiveEstimate(c.observations, c.reported, c.errors))
            << c.observations << " " << c.reported << " " << c.errors;
    // The maximum caps the answer.
    EXPECT_EQ(estimateEmpiricalQuality(1000000, 40, 60, 0), 40);
    // Counts past 2^31 are scaled down to that many observations.
    EXPECT_EQ(estimateEmpiricalQuality(4000000000ull, 93, 30, 4000000.0), naiveEstimate(2147483646 - 2, 30, 2147483.0));
}
