// The annotation statistics against exact values computed in fractions by
// stats_oracle.py (full enumeration of tables, of rank assignments and of
// het counts).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/annotationstats.h"

namespace {

// Sends one query per line to the Python script beside this source and reads one number per line
// back, in the same order. A script that cannot run gives too few values, so callers compare the
// count before they index.
std::vector<double> oracle(const std::string& input) {
    // One input file per test: the tests run in parallel.
    std::string dir = std::string(TEST_BINARY_DIR) + "/stats_oracle";
    // EXPECT rather than ASSERT, since gtest's fatal checks work only in functions that return
    // void.
    EXPECT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    std::string in = dir + "/" + testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the script reads it.
    std::ofstream(in) << input;
    std::string cmd = std::string("/usr/bin/python3 ") + __FILE__;
    cmd = cmd.substr(0, cmd.rfind('/')) + "/stats_oracle.py < " + in;
    std::vector<double> out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        // Output lines must fit in 127 characters including the newline; fgets would split a
        // longer one into two values.
        char line[128];
        while (fgets(line, sizeof line, p)) out.push_back(strtod(line, nullptr));
        EXPECT_EQ(pclose(p), 0);
    }
    return out;
}

TEST(AnnotationStats, FisherAgainstEnumeration) {
    std::vector<std::vector<int>> tables = {{10, 10, 10, 10}, {0, 0, 0, 0}, {5, 0, 0, 5},  {12, 3, 1, 9},
                                            {30, 2, 0, 17},  {1, 0, 0, 0}, {0, 7, 3, 0},  {200, 300, 150, 350},
                                            {900, 50, 40, 10}, {3, 3, 3, 2}, {20, 0, 0, 20}};
    std::string in;
    for (auto& t : tables) in += "fisher " + std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + " " + std::to_string(t[3]) + "\n";
    std::vector<double> want = oracle(in);
    ASSERT_EQ(want.size(), tables.size());
    for (size_t i = 0; i < tables.size(); i++) {
        StrandTable t;
        for (int k = 0; k < 4; k++) t.cell[k] = tables[i][size_t(k)];
        // The tolerance is absolute up to an expected value of 1 and relative above it.
        EXPECT_NEAR(fisherTablePValue(t), want[i], 1e-9 * std::max(1.0, want[i])) << in;
    }
    StrandTable equal;
    for (int& c : equal.cell) c = 10;
    EXPECT_EQ(fisherTablePValue(equal), 1.0);
}

// The function gives the probability of exactly this U, not of U or less. With 2 and 2 values
// there are 6 arrangements: one has U = 0, giving 1/6, and two have U = 2, giving 1/3. A U outside
// the range has probability 0.
TEST(AnnotationStats, MannWhitneyAgainstRankAssignments) {
    std::string in;
    std::vector<std::vector<int>> cases;
    // The step 1 + m * n / 5 keeps at most five U values per size: 6 by 6 tries 0, 8, 16, 24 and
    // 32.
    for (int m = 1; m <= 6; m++)
        for (int n = 1; n <= 6; n++)
            for (int u = 0; u <= m * n; u += 1 + m * n / 5) cases.push_back({m, n, u});
    cases.push_back({8, 7, 20});
    cases.push_back({8, 8, 31});
    for (auto& c : cases) in += "mwu " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + "\n";
    std::vector<double> want = oracle(in);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_NEAR(mannWhitneyUProbability(cases[i][0], cases[i][1], cases[i][2]), want[i], 1e-12)
            << cases[i][0] << " " << cases[i][1] << " " << cases[i][2];
    EXPECT_DOUBLE_EQ(mannWhitneyUProbability(1, 1, 0), 0.5);
    EXPECT_DOUBLE_EQ(mannWhitneyUProbability(2, 2, 0), 1.0 / 6);
    EXPECT_DOUBLE_EQ(mannWhitneyUProbability(2, 2, 2), 1.0 / 3);
    EXPECT_EQ(mannWhitneyUProbability(2, 2, -1), 0.0);
}

TEST(AnnotationStats, ExcessHetAgainstExactDistribution) {
    std::vector<std::vector<int>> cases = {{10, 1, 0}, {0, 12, 0}, {5, 5, 2},   {50, 40, 10},
                                           {3, 0, 9},  {0, 1, 0},  {100, 3, 0}, {200, 150, 30}};
    std::string in;
    for (auto& c : cases) in += "exchet " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + "\n";
    std::vector<double> want = oracle(in);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        HetCounts h{cases[i][0], cases[i][1], cases[i][2]};
        // Purely relative, so that very small p-values must agree in their leading digits too.
        EXPECT_NEAR(excessHetPValue(h), want[i], 1e-9 * want[i]) << i;
    }
    // With one het among 11 samples the rarer allele occurs once, so one het is the only possible
    // count; 0.5 is half of its probability of 1.
    HetCounts one{10, 1, 0};
    EXPECT_EQ(excessHetPValue(one), 0.5);
}

TEST(AnnotationStats, OddsRatioAndLargeCounts) {
    // Each cell is raised by 1 before the ratio, so an empty table gives (1 + 1) * 1 / 1, whose
    // logarithm is log 2.
    EXPECT_DOUBLE_EQ(strandOddsRatio(StrandTable()), std::log(2.0));
    // Counts whose products overflow an int give the value of doubles.
    StrandTable big;
    big.cell[0] = 60000, big.cell[1] = 50000, big.cell[2] = 70000, big.cell[3] = 40000;
    // The cells plus 1. Already a * d, about 2.4e9, is beyond a 32-bit int.
    double a = 60001, b = 50001, c = 70001, d = 40001;
    double want = std::log(((a * d) / (b * c) + (b * c) / (a * d)) * (b / a) / (d / c));
    EXPECT_NEAR(strandOddsRatio(big), want, 1e-12);
    HetCounts cohort{40000, 30000, 20000};
    double p = excessHetPValue(cohort);
    // Only the range is checked here; a NaN would fail it as well, since both comparisons are
    // false for it.
    EXPECT_TRUE(p >= 0 && p <= 1) << p;
}

TEST(AnnotationStats, RankSumForms) {
    // 8 and 7 values: the exact form; 8 and 8: the normal form with ties
    // counting one half.
    std::vector<double> x = {30, 31, 32, 33, 34, 35, 36, 37}, y7 = {20, 21, 22, 23, 24, 25, 30};
    double U = 7 * 8 - 0.5;  // every x above every y but the tie at 30
    // U is 55.5 and rounds up to 56, the largest possible value, reached by one of the 6435
    // arrangements.
    double pu = mannWhitneyUProbability(8, 7, int(std::round(U)));
    // Solves the normal density for the z-score at which it equals pu, here about 3.37.
    double w = -std::log(pu * pu * 2 * M_PI * (8 + 7 + 2) * 56 / 12.0);
    EXPECT_NEAR(rankSumTest(x, y7), std::sqrt(w), 1e-12);
    std::vector<double> y8 = {20, 21, 22, 23, 24, 25, 26, 30};
    U = 64 - 0.5;
    // (63.5 - 32.5) / 9.52, about 3.26.
    EXPECT_NEAR(rankSumTest(x, y8), (U - 65.0 / 2) / std::sqrt(17 * 64 / 12.0), 1e-12);
    EXPECT_TRUE(std::isnan(rankSumTest(x, {})));
    // The sign follows the first argument: lower values there give a negative score.
    EXPECT_LT(rankSumTest(y8, x), 0);
}

}  // namespace
