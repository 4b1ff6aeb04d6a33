// BAQ against htslib's probaln_glocal, an independent implementation of the
// same banded glocal pair-HMM, on random reads with mismatches, indels and N.
#include <gtest/gtest.h>
#include <htslib/hts.h>

#include <random>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcounts.h"

namespace {

struct Case {
    std::string ref, query;
    std::vector<uint8_t> quals;
};

// A read cut from a random reference, then mutated: substitutions, short
// insertions and deletions, and N in either sequence.
Case randomCase(std::mt19937& rng) {
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const char* bases = "ACGT";
    Case c;
    int m = 20 + pick(120);
    for (int i = 0; i < m; ++i) c.ref += bases[pick(4)];
    if (pick(4) == 0) c.ref[size_t(pick(m))] = 'N';
    int from = 3, to = m - 3;
    std::string read;
    for (int i = from; i < to; ++i) {
        int roll = pick(100);
        if (roll < 3) continue;  // deletion of one base
        if (roll < 6) read += bases[pick(4)];  // insertion before it
        read += roll < 12 ? bases[pick(4)] : c.ref[size_t(i)];
    }
    if (pick(3) == 0) read[size_t(pick(int(read.size())))] = 'N';
    c.query = read;
    for (size_t i = 0; i < read.size(); ++i) c.quals.push_back(uint8_t(4 + pick(57)));
    return c;
}

std::vector<uint8_t> coded(const std::string& s) {
    std::vector<uint8_t> out;
    for (char ch : s) out.push_back(uint8_t(std::string("ACGT").find(ch) == std::string::npos ? 4 : std::string("ACGT").find(ch)));
    return out;
}

}  // namespace

TEST(QualCalBaq, MatchesHtslibGlocalAlignment) {
    std::mt19937 rng(20240611);
    BaqModel model;
    BaqScratch scratch;
    probaln_par_t par{1e-4f, 0.1f, 7};
    int compared = 0, lowered = 0;
    for (int t = 0; t < 400; ++t) {
        Case c = randomCase(rng);
        const int l = int(c.query.size()), m = int(c.ref.size());
        const size_t n = static_cast<size_t>(l);
        std::vector<int> ours(n), theirs(n);
        std::vector<uint8_t> ourQ(n), theirQ(n);
        baqAlign(model, c.ref.data(), m, c.query.data(), c.quals.data(), l, ours.data(), ourQ.data(), scratch);
        std::vector<uint8_t> r = coded(c.ref), q = coded(c.query);
        ASSERT_NE(probaln_glocal(r.data(), m, q.data(), l, c.quals.data(), &par, theirs.data(), theirQ.data()), INT_MIN);
        for (int i = 0; i < l; ++i) {
            EXPECT_EQ(ours[size_t(i)], theirs[size_t(i)]) << "case " << t << " base " << i;
            // Ours is floored at 4 and caps values above 100 at 99.
            int expected = std::max<int>(theirQ[size_t(i)], 4);
            if (expected > 100) expected = 99;
            EXPECT_NEAR(ourQ[size_t(i)], expected, 1) << "case " << t << " base " << i;
            ++compared;
            lowered += ourQ[size_t(i)] < c.quals[size_t(i)];
        }
    }
    // The cases exercise both confident and doubtful bases.
    EXPECT_GT(compared, 20000);
    EXPECT_GT(lowered, compared / 50);
}
