/*
 * Checks GenotypeIndex against a brute-force list of allele multisets. The helper builds that list
 * by recursion and sorts it into VCF order; the first test walks the index along it for several
 * ploidies and allele counts, and turns each set of counts back into its index. The second test
 * pins the diploid order and the edge cases with literal values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "algo/vcall/genotypelikelihoods.h"

namespace {

// Every multiset of `ploidy` alleles out of n, each as sorted allele lists,
// in VCF order: the last allele varies slowest (sorted by the reversed list).
std::vector<std::vector<int>> multisets(int n, int ploidy) {
    std::vector<std::vector<int>> all;
    std::vector<int> cur;
    std::function<void(int)> rec = [&](int from) {
        if (int(cur.size()) == ploidy) {
            all.push_back(cur);
            return;
        }
        for (int a = from; a < n; a++) {
            cur.push_back(a);
            // Passing a rather than a + 1 lets an allele repeat, as in a homozygous genotype.
            rec(a);
            cur.pop_back();
        }
    };
    rec(0);
    // The lists are taken by value because they are reversed for the comparison: {1,1} sorts
    // before {0,2}, as 1,1 is less than 2,0.
    std::sort(all.begin(), all.end(), [](std::vector<int> a, std::vector<int> b) {
        std::reverse(a.begin(), a.end());
        std::reverse(b.begin(), b.end());
        return a < b;
    });
    return all;
}

TEST(GenotypeIndex, EnumeratesMultisetsInVcfOrder) {
    for (int ploidy = 1; ploidy <= 4; ploidy++) {
        for (int n = 2; n <= 6; n++) {
            auto expected = multisets(n, ploidy);
            // The first argument is the highest allele number, not the number of alleles.
            GenotypeIndex g(n - 1, ploidy);
            size_t seen = 0;
            for (; g.index >= 0; g.next(), seen++) {
                ASSERT_LT(seen, expected.size());
                EXPECT_EQ(g.index, int(seen));
                std::vector<int> counts(size_t(n), 0);
                for (int a : expected[seen]) counts[size_t(a)]++;
                EXPECT_EQ(g.counts, counts) << "ploidy " << ploidy << " alleles " << n << " at " << seen;
                // recalc gives the same index back from the counts.
                GenotypeIndex r(n - 1, 0);
                // Starts from ploidy 0, so recalc() has to derive both index and ploidy from the
                // counts.
                for (int a = 0; a < n; a++) r.set(a, counts[size_t(a)]);
                r.recalc();
                EXPECT_EQ(r.index, int(seen));
                EXPECT_EQ(r.ploidy, ploidy);
            }
            EXPECT_EQ(seen, expected.size());
            EXPECT_EQ(GenotypeIndex::genotypeCount(n, ploidy), int64_t(expected.size()));
        }
    }
}

TEST(GenotypeIndex, DiploidOrderAndEdges) {
    GenotypeIndex g(2, 2);
    std::vector<std::vector<int>> order;
    for (; g.index >= 0; g.next()) order.push_back(g.counts);
    std::vector<std::vector<int>> want = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}};
    EXPECT_EQ(order, want);
    GenotypeIndex triploid(1, 3);
    int n = 0;
    for (; triploid.index >= 0; triploid.next()) n++;
    EXPECT_EQ(n, 4);
    // Ploidy 0 has no genotype to visit: the index is negative from the start.
    EXPECT_EQ(GenotypeIndex(3, 0).index, -1);
    GenotypeIndex reset(2, 2);
    reset.next();
    reset.reset(3);
    EXPECT_EQ(reset.counts, (std::vector<int>{3, 0, 0}));
    EXPECT_EQ(reset.index, 0);
}

}  // namespace
