/*
 * Walks and numbers genotypes in VCF order. next() steps counts and index together, while recalc()
 * rebuilds the index from counts.
 */
#include "algo/vcall/genotypelikelihoods.h"

#include <cassert>
#include <cstddef>

namespace {
// C(n, k) for the small arguments of genotype indexing.
int64_t choose(int64_t n, int64_t k) {
    if (k < 0 || n < k) return 0;
    if (k > n - k) k = n - k;
    int64_t c = 1;
    // The division is exact, as c is C(n - k + i, i) after each step: C(5, 2) goes 4, then 4 * 5 /
    // 2 = 10.
    for (int64_t i = 1; i <= k; i++) c = c * (n - k + i) / i;
    return c;
}
}  // namespace

GenotypeIndex::GenotypeIndex(int alts, int p) : counts(size_t(alts + 1), 0) { reset(p); }

void GenotypeIndex::reset(int p) {
    for (int& c : counts) c = 0;
    ploidy = p;
    if (!counts.empty()) counts[0] = p;
    index = p == 0 || counts.empty() ? -1 : 0;
}

// Leaves ploidy and index stale until recalc() is called.
void GenotypeIndex::set(int allele, int copies) {
    assert(copies >= 0 && "c >= 0");
    counts[size_t(allele)] = copies;
}

void GenotypeIndex::recalc() {
    int p = 0;
    int64_t at = 0;
    for (size_t a = 0; a < counts.size(); a++) {
        for (int c = 0; c < counts[a]; c++) {
            p++;
            at += choose(int64_t(a) + p - 1, p);
        }
    }
    ploidy = p;
    index = int(at);
    assert(index >= 0 && "index >= 0");
}

void GenotypeIndex::next() {
    const size_t n = counts.size();
    if (n >= 2 && counts[0] > 0) {
        counts[0]--;
        counts[1]++;
        index++;
        return;
    }
    size_t i = 1;
    while (i < n && counts[i] == 0) i++;
    // All copies sit on the last allele, so this was the final genotype.
    if (i + 1 >= n) {
        if (n > 0) counts[n - 1] = 0;
        index = -1;
        return;
    }
    // For three alleles, 1/1 as {0, 2, 0} becomes 0/2 as {1, 0, 1}, index 2 to 3.
    counts[0] = counts[i] - 1;
    counts[i] = 0;
    counts[i + 1]++;
    index++;
}

int64_t GenotypeIndex::genotypeCount(int alleles, int p) { return choose(int64_t(p) + alleles - 1, p); }
