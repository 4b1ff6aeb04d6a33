// Exact statistics of the annotations: the Mann-Whitney U null
// distribution, Fisher's exact test and the odds ratio of a 2x2 strand
// table, the exact test of excess heterozygosity, and the rank-sum z-score.
#pragma once
#include <vector>

// REF forward, REF reverse, ALT forward, ALT reverse.
struct StrandTable {
    int cell[4] = {0, 0, 0, 0};
    int sum() const { return cell[0] + cell[1] + cell[2] + cell[3]; }
    void add(const StrandTable& o) {
        for (int i = 0; i < 4; i++) cell[i] += o.cell[i];
    }
};

// Hom-REF, het, hom-ALT counts.
struct HetCounts {
    int homRef = 0;
    int het = 0;
    int homAlt = 0;
};

// P(U = u) for sample sizes m and n under the null hypothesis (memoised).
double mannWhitneyUProbability(int m, int n, int u);
double hypergeometricTableProbability(const StrandTable& t);
// Two-sided; tables of more than 400 reads are scaled down to about 200.
// Changes t (callers pass a copy).
double fisherTablePValue(StrandTable& t);
double strandOddsRatio(StrandTable t);
// Mid-p of the het count; may swap the hom counts.
double excessHetPValue(HetCounts& h);
// z-score of the first group against the second; NaN when either is empty.
double rankSumTest(const std::vector<double>& first, const std::vector<double>& second);
