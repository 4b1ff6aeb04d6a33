/*
 * Tests the Smith-Waterman aligners against hand-worked examples and against plain recurrences
 * written out here. The plain versions are slow but simple: one tries every gap length, the other
 * tracks open gaps cell by cell, and the aligners' scores, end cells and matrices must equal
 * theirs. CIGARs are checked by scoring them again, since equal scores can come from different
 * paths. Further tests reuse aligners across sizes, strategies and threads, because matrices kept
 * from an earlier alignment must not affect the next. The last one covers the memory block behind
 * the aligners.
 */
#include "algo/assembler/smithwaterman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "algo/assembler/forwardrow.h"
#include "asmtestutil.h"

using namespace SMITHWATERMAN;

namespace {

// All that an alignment reports, in one comparable value, so that two aligners can be checked
// against each other with a single expectation.
struct Aligned {
    std::string cigar;
    int offset, score, endRow, endColumn;
    bool operator==(const Aligned& o) const {
        return cigar == o.cigar && offset == o.offset && score == o.score && endRow == o.endRow &&
               endColumn == o.endColumn;
    }
};

Aligned run(SmithWaterman& sw, const std::string& ref, const std::string& alt,
            const SWScores* scores = &CigarUtils::swParameters) {
    // The result writes its CIGAR through this pointer, so the Cigar is declared first and
    // outlives it.
    Cigar c;
    SWResult r(&c);
    sw.align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), scores);
    return {str(c), r.alignmentOffset, r.score, r.endRow, r.endColumn};
}

Aligned run(OverhangStrategy s, const std::string& ref, const std::string& alt) {
    SWPairwiseAlignment sw(s);
    return run(sw, ref, alt);
}

// Substitution score of the fill: a reference byte other than A, C, G, T
// counts as N and matches only an alternate N.
int subst(char r, char a, const SWScores& sc) {
    // For example, R against R is a mismatch, while R against N is a match.
    bool acgt = r == 'A' || r == 'C' || r == 'G' || r == 'T';
    return (acgt ? a == r : a == 'N') ? sc.match : sc.mismatch;
}

// The recurrence written out with every gap length tried (cubic), and the
// end cell by the strategy's rules.
struct Naive {
    // Row i stands for i reference bases and column j for j alternate bases, with row 0 and column
    // 0 as borders, so a row is A + 1 cells wide. The cells are long so that sums cannot wrap at
    // these lengths.
    std::vector<long> S;
    int R, A, endRow, endCol;
    long score;
    long at(int i, int j) const { return S[size_t(i) * (A + 1) + j]; }
};

// Fills the borders first, then each cell from the best of the diagonal and every shorter row and
// column, which are complete by then. A gap of k costs open plus k - 1 extensions. The strategies
// that pay for leading gaps put that cost on the borders; the others leave them 0, so an alignment
// may start anywhere along them for free.
Naive naive(OverhangStrategy strategy, const std::string& ref, const std::string& alt,
            const SWScores& sc) {
    Naive n;
    n.R = int(ref.size());
    n.A = int(alt.size());
    n.S.assign(size_t(n.R + 1) * (n.A + 1), 0);
    auto S = [&](int i, int j) -> long& { return n.S[size_t(i) * (n.A + 1) + j]; };
    bool paid = strategy == BOTH_AS_INDEL || strategy == LEADING_AS_INDEL;
    auto gap = [&](int k) { return long(sc.gapOpen) + long(k - 1) * sc.gapExtend; };
    for (int j = 1; j <= n.A; ++j) S(0, j) = paid ? gap(j) : 0;
    for (int i = 1; i <= n.R; ++i) S(i, 0) = paid ? gap(i) : 0;
    for (int i = 1; i <= n.R; ++i)
        for (int j = 1; j <= n.A; ++j) {
            long best = S(i - 1, j - 1) + subst(ref[i - 1], alt[j - 1], sc);
            for (int k = 1; k <= i; ++k) best = std::max(best, S(i - k, j) + gap(k));
            for (int k = 1; k <= j; ++k) best = std::max(best, S(i, j - k) + gap(k));
            S(i, j) = best;
        }
    if (strategy == BOTH_AS_INDEL) {
        n.endRow = n.R;
        n.endCol = n.A;
    } else {
        // Looks down the last column first, and >= lets the lowest of equal rows win.
        n.endRow = 0;
        n.endCol = n.A;
        for (int i = 0; i <= n.R; ++i)
            if (S(i, n.A) >= S(n.endRow, n.A)) n.endRow = i;
        // The last row takes over with a higher score or, on a tie, with a cell nearer the main
        // diagonal. With R = 5 and A = 8, a tie between (3, 8), 5 off the diagonal, and (5, 6), 1
        // off, goes to (5, 6). LEADING_AS_INDEL skips this, so its end stays in the last column.
        if (strategy != LEADING_AS_INDEL)
            for (int j = 0; j <= n.A; ++j) {
                long s = S(n.R, j), b = S(n.endRow, n.endCol);
                if (s > b || (s == b && std::abs(n.R - j) < std::abs(n.endRow - n.endCol))) {
                    n.endRow = n.R;
                    n.endCol = j;
                }
            }
    }
    n.score = S(n.endRow, n.endCol);
    return n;
}

// The CIGAR's own score from its offset (clips free).
long rescore(const Cigar& c, int offset, const std::string& ref, const std::string& alt,
             const SWScores& sc) {
    long s = 0;
    int r = offset, a = 0;
    for (const CigarItem& e : c) {
        if (e.op == CigarOperator::M) {
            for (int k = 0; k < e.length; ++k) s += subst(ref[r + k], alt[a + k], sc);
            r += e.length;
            a += e.length;
        } else if (e.op == CigarOperator::I) {
            s += sc.gapOpen + long(e.length - 1) * sc.gapExtend;
            a += e.length;
        } else if (e.op == CigarOperator::D) {
            s += sc.gapOpen + long(e.length - 1) * sc.gapExtend;
            r += e.length;
        } else {
            a += e.length;
        }
    }
    return s;
}

// A reference and an alternate made from part of it with substitutions and
// indels, or an unrelated one; N sprinkled in both.
std::pair<std::string, std::string> randomPair(std::mt19937& rng, int maxLength) {
    // Both strings end up with at least one base, since the aligners refuse empty ones. The slice
    // b to e may be empty or lose all its bases to deletions, which is why a lone A is put in at
    // the end.
    int R = 1 + int(rng() % maxLength);
    std::string ref = randomBases(rng, R, "ACGTACGTACGTN");
    std::string alt;
    if (rng() % 4 == 0) {
        alt = randomBases(rng, 1 + int(rng() % maxLength), "ACGTN");
    } else {
        int b = int(rng() % R), e = b + int(rng() % (R - b + 1));
        // Each base has a 1 in 40 chance of being dropped, of getting 1 to 6 random bases before
        // it, or of turning into T; the last changes nothing where the base is T already.
        for (int i = b; i < e; ++i) {
            int dice = int(rng() % 40);
            if (dice == 0) continue;                                        // deletion
            if (dice == 1) alt += randomBases(rng, 1 + int(rng() % 6));    // insertion
            alt += dice == 2 ? 'T' : ref[i];
        }
        if (rng() % 3 == 0) alt = randomBases(rng, int(rng() % 8)) + alt;
        if (rng() % 3 == 0) alt += randomBases(rng, int(rng() % 8));
        if (alt.empty()) alt = "A";
    }
    return {ref, alt};
}

}  // namespace

TEST(SmithWaterman, Examples) {
    struct Case {
        OverhangStrategy strategy;
        const char* ref;
        const char* alt;
        const char* cigar;
        int offset;
    } cases[] = {
        {SOFTCLIP, "ACGTACGTAC", "ACGTACGTAC", "10M", 0},
        {SOFTCLIP, "TTTTTGACGTACCATTTTT", "GACGTACCA", "9M", 5},  // free reference flanks
        {SOFTCLIP, "CAAT", "CAAAT", "1M1I3M", 0},                 // the gap at the run's left end
        {SOFTCLIP, "ACGTACGTAC", "ACGTACGTTTTTT", "8M2D5S", 0},
        {IGNORE_OVERHANG, "ACGTACGTAC", "ACGTACGTTTTTT", "8M2D5M", 0},
        {IGNORE_OVERHANG, "ACGTACGTAC", "TTTTTACGTACGT", "13M", -5},
        {BOTH_AS_INDEL, "GGGGACGTACCATTGGGG", "ACGTACCATT", "4D10M4D", 0},
        {LEADING_AS_INDEL, "GGGGACGTACCATTGGGG", "ACGTACCATT", "4D10M", 0},
    };
    // In the first 8M2D5S case an end cell has to lie in the last row or last column. The
    // alignment therefore pays for deleting the final AC to reach the last row, and the five
    // alternate bases left over are clipped. IGNORE_OVERHANG reports the same five as M, and an
    // overhang in front as a negative offset.
    for (const Case& c : cases) {
        Aligned a = run(c.strategy, c.ref, c.alt);
        EXPECT_EQ(a.cigar, c.cigar) << c.strategy << " " << c.ref << " " << c.alt;
        EXPECT_EQ(a.offset, c.offset) << c.strategy << " " << c.ref << " " << c.alt;
    }
    Aligned same = run(SOFTCLIP, "ACGTACGTAC", "ACGTACGTAC");
    EXPECT_EQ(same.score, 10 * 200);
    EXPECT_EQ(same.endRow, 10);
    EXPECT_EQ(same.endColumn, 10);
    // A reference byte outside ACGTN is an N: only an alternate N matches it.
    EXPECT_EQ(run(BOTH_AS_INDEL, "ARA", "ARA").score, 200 - 150 + 200);
    EXPECT_EQ(run(BOTH_AS_INDEL, "ARA", "ANA").score, 3 * 200);
}

TEST(SmithWaterman, EmptySequencesAreRefused) {
    for (int which = 0; which < 3; ++which) {
        Cigar c;
        SWResult r(&c);
        std::unique_ptr<SmithWaterman> sw;
        if (which == 0) sw.reset(new SWPairwiseAlignment);
        if (which == 1) sw.reset(new SWPairwiseAlignmentWithAlterPath);
        if (which == 2) sw.reset(new SWPairwiseAlignmentPrefix(BOTH_AS_INDEL));
        try {
            sw->align(r, "", 0, "A", 1, &CigarUtils::swParameters);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "strlen(reference) == 0");
        }
        try {
            sw->align(r, "A", 1, "", 0, &CigarUtils::swParameters);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "strlen(read) == 0");
        }
        // Both calls threw before touching the result, so it still holds its starting values.
        EXPECT_EQ(r.alignmentOffset, -1);
        EXPECT_TRUE(c.empty());
    }
    SWPairwiseAlignmentWithAlterPath matrix;
    try {
        matrix.fillMatrix("A", 1, "", 0, &CigarUtils::swParameters);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "strlen(alternate) == 0");
    }
}

// Every strategy against the cubic recurrence: the same score and end cell,
// a CIGAR that re-scores to the score, and the same score matrix from the
// vector, scalar and back-track fills.
TEST(SmithWaterman, AgreesWithTheNaiveRecurrence) {
    std::mt19937 rng(7);
    const SWScores dangling{25, -50, -110, -6};
    for (OverhangStrategy s : {SOFTCLIP, BOTH_AS_INDEL, LEADING_AS_INDEL, IGNORE_OVERHANG}) {
        // The plain recurrence is cubic, so only the first four pairs go up to 300 bases and the
        // rest stop at 60.
        for (int t = 0; t < 14; ++t) {
            auto [ref, alt] = randomPair(rng, t < 4 ? 300 : 60);
            const SWScores& sc = t % 2 ? dangling : CigarUtils::swParameters;
            Naive n = naive(s, ref, alt, sc);
            std::string what = std::to_string(s) + " " + ref + " " + alt;

            SWPairwiseAlignment vec(s), scalar(s);
            SWPairwiseAlignmentWithAlterPath matrix(s);
            Aligned av = run(vec, ref, alt, &sc);
            // The fill is chosen for the class and not for one aligner, so it is set back right
            // after the scalar run. vec ran before the switch and so used the automatic choice.
            SWPairwiseAlignment::forceFill(SWPairwiseAlignment::kFillScalar);
            Aligned as = run(scalar, ref, alt, &sc);
            SWPairwiseAlignment::forceFill(SWPairwiseAlignment::kFillAuto);
            Aligned am = run(matrix, ref, alt, &sc);
            EXPECT_EQ(av, as) << what;
            for (const Aligned* a : {&av, &am}) {
                EXPECT_EQ(a->score, n.score) << what;
                EXPECT_EQ(a->endRow, n.endRow) << what;
                EXPECT_EQ(a->endColumn, n.endCol) << what;
                Cigar c = parseCigar(a->cigar);
                // Clipped bases count as read bases, so the whole alternate must be accounted for
                // under every strategy.
                EXPECT_EQ(c.getReadLength(), int(alt.size())) << what;
                // An end on row 0 (nothing beats an empty alignment) is one
                // whole-remainder step that is not scored as such.
                bool degenerate = n.endRow == 0 || n.endCol == 0;
                // IGNORE_OVERHANG is left out because its offset may be negative, like the -5 in
                // the examples, and rescore would read before the start of the reference.
                if (s != IGNORE_OVERHANG && !degenerate) {
                    EXPECT_EQ(rescore(c, a->offset, ref, alt, sc), n.score) << what;
                }
                if (s == BOTH_AS_INDEL) {
                    EXPECT_EQ(c.getReferenceLength(), int(ref.size())) << what;
                }
            }
            // Collected into one flag so that a wrong fill gives one failure and not one per cell.
            // Rows of the plain aligners lie stride() cells apart, while the back-track aligner
            // packs them at A + 1.
            bool sameS = true;
            for (int i = 0; i <= n.R; ++i)
                for (int j = 0; j <= n.A; ++j) {
                    long want = n.at(i, j);
                    sameS &= vec.scoreMatrix()[size_t(i) * vec.stride() + j] == want;
                    sameS &= scalar.scoreMatrix()[size_t(i) * scalar.stride() + j] == want;
                    sameS &= matrix.scoreMatrix()[size_t(i) * (n.A + 1) + j] == want;
                }
            EXPECT_TRUE(sameS) << what;
        }
    }
}

TEST(SmithWaterman, AReusedAlignerEqualsAFreshOne) {
    std::mt19937 rng(11);
    for (OverhangStrategy s : {SOFTCLIP, BOTH_AS_INDEL, LEADING_AS_INDEL, IGNORE_OVERHANG}) {
        SWPairwiseAlignment reused(s);
        SWPairwiseAlignmentWithAlterPath reusedMatrix(s);
        for (int t = 0; t < 30; ++t) {
            auto [ref, alt] = randomPair(rng, 200);
            SWPairwiseAlignment fresh(s);
            SWPairwiseAlignmentWithAlterPath freshMatrix(s);
            EXPECT_EQ(run(reused, ref, alt), run(fresh, ref, alt));
            EXPECT_EQ(run(reusedMatrix, ref, alt), run(freshMatrix, ref, alt));
        }
    }
}

// One aligner per thread serves every strategy: the matrices kept from a
// bigger alignment, or from one whose strategy scores the leading gaps,
// must not show through.
TEST(SmithWaterman, AReusedAlignerSwitchingStrategiesEqualsAFreshOne) {
    std::mt19937 rng(12);
    const OverhangStrategy order[] = {BOTH_AS_INDEL, SOFTCLIP, LEADING_AS_INDEL, IGNORE_OVERHANG, SOFTCLIP};
    SWPairwiseAlignment reused;
    SWPairwiseAlignmentWithAlterPath reusedMatrix;
    for (int t = 0; t < 40; ++t) {
        // Strategies repeat every 5 rounds and large pairs every 3, so within 15 rounds each
        // strategy meets both sizes, and small pairs follow large ones whose cells are still in
        // the matrix.
        const OverhangStrategy s = order[t % 5];
        auto [ref, alt] = randomPair(rng, t % 3 == 0 ? 220 : 40);
        reused.overhand_strategy = reusedMatrix.overhand_strategy = s;
        SWPairwiseAlignment fresh(s);
        SWPairwiseAlignmentWithAlterPath freshMatrix(s);
        EXPECT_EQ(run(reused, ref, alt), run(fresh, ref, alt)) << s << " " << ref << " " << alt;
        EXPECT_EQ(run(reusedMatrix, ref, alt), run(freshMatrix, ref, alt)) << s << " " << ref << " " << alt;
        // Rows are packed to the width of the current pair, so the first cells of a larger reused
        // matrix line up with those of a fresh one.
        const size_t cells = (ref.size() + 1) * (alt.size() + 1);
        EXPECT_TRUE(std::equal(freshMatrix.scoreMatrix(), freshMatrix.scoreMatrix() + cells, reusedMatrix.scoreMatrix()))
            << s << " " << ref << " " << alt;
    }
}

// The back-track fill against its recurrence written out cell by cell:
// gaps opened from the final score of the cell before (an extension wins a
// tie), the diagonal winning every tie and the horizontal gap one with the
// vertical. Low-complexity pairs and scores with open = ext make ties
// common; every row fill, every leading-gap rule, open > ext too.
TEST(SmithWaterman, BackTrackFillAgreesWithItsRecurrence) {
    std::mt19937 rng(23);
    const SWScores sets[] = {CigarUtils::swParameters, {10, -10, -5, -5}, {25, -50, -110, -6}, {25, -50, -6, -110}};
    // The plain fill is always tested; the others are added only where they are available, so the
    // test also runs on machines without them.
    std::vector<RowFill> fills{RowFill::kPlain};
    if (vectorRowFillAvailable()) fills.push_back(RowFill::kVector);
    if (wideRowFillAvailable()) fills.push_back(RowFill::kWide);
    for (OverhangStrategy strategy : {SOFTCLIP, BOTH_AS_INDEL}) {
        // Score sets turn over every 4 rounds and low-complexity pairs come every 3, so each set
        // also meets the pairs that are rich in ties.
        for (int t = 0; t < 60; ++t) {
            const SWScores& sc = sets[t % 4];
            std::string ref, alt;
            if (t % 3 == 0) {
                ref = randomBases(rng, 1 + int(rng() % 90), "AAAC");
                alt = randomBases(rng, 1 + int(rng() % 90), "AAAC");
            } else {
                std::tie(ref, alt) = randomPair(rng, t < 10 ? 250 : 70);
            }
            // A counts the border column here, so it is the row width, and the alternate has A - 1
            // bases.
            const int R = int(ref.size()), A = int(alt.size()) + 1;
            const bool leading = strategy == BOTH_AS_INDEL;
            std::vector<long> S(size_t(R + 1) * A, 0);
            std::vector<int> B(S.size(), 0);
            // B says how a cell was reached: 0 by the diagonal, a negative number by a gap of that
            // many alternate bases, a positive one by a gap of that many reference bases. On paid
            // borders the gap runs back to the corner, so column 3 of row 0 holds -3 and row 3 of
            // column 0 holds 3.
            for (int j = 1; leading && j < A; ++j) S[j] = sc.gapOpen + (j - 1) * sc.gapExtend, B[j] = -j;
            for (int i = 1; leading && i <= R; ++i)
                S[size_t(i) * A] = sc.gapOpen + (i - 1) * sc.gapExtend, B[size_t(i) * A] = i;
            // Best score of a vertical gap ending in each column, carried from row to row. The
            // horizontal one is started anew for every row.
            std::vector<long> vert(A, kMinusInf);
            std::vector<int> vlen(A, 0);
            for (int i = 1; i <= R; ++i) {
                long horiz = kMinusInf;
                int hlen = 0;
                for (int j = 1; j < A; ++j) {
                    const size_t at = size_t(i) * A + j;
                    // Plain equality is enough here, as the pairs hold only A, C, G, T and N.
                    const long diag = S[at - A - 1] + (ref[i - 1] == alt[j - 1] ? sc.match : sc.mismatch);
                    // Opening must be strictly better, so on a tie the gap gets longer instead of
                    // starting again. With open and extension both -5, a cell above and a running
                    // gap that score the same extend the gap, and its length goes into B.
                    if (S[at - A] + sc.gapOpen > vert[j] + sc.gapExtend)
                        vert[j] = S[at - A] + sc.gapOpen, vlen[j] = 1;
                    else
                        vert[j] += sc.gapExtend, ++vlen[j];
                    if (S[at - 1] + sc.gapOpen > horiz + sc.gapExtend)
                        horiz = S[at - 1] + sc.gapOpen, hlen = 1;
                    else
                        horiz += sc.gapExtend, ++hlen;
                    if (diag >= vert[j] && diag >= horiz)
                        S[at] = diag, B[at] = 0;
                    else if (horiz >= vert[j])
                        S[at] = horiz, B[at] = -hlen;
                    else
                        S[at] = vert[j], B[at] = vlen[j];
                }
            }
            for (RowFill fill : fills) {
                // The forced fill also applies to later aligners, so it goes back to automatic as
                // soon as the matrix is filled.
                forceRowFill(fill);
                SWPairwiseAlignmentWithAlterPath matrix(strategy);
                matrix.fillMatrix(ref.data(), R, alt.data(), A - 1, &sc);
                forceRowFill(RowFill::kAuto);
                bool same = true;
                for (size_t c = 0; c < S.size(); ++c)
                    same &= matrix.scoreMatrix()[c] == S[c] && matrix.backTrackMatrix()[c] == B[c];
                EXPECT_TRUE(same) << strategy << " " << t << " " << int(fill) << " " << ref << " " << alt;
            }
        }
    }
}

TEST(SmithWaterman, PrefixAligner) {
    struct Case {
        OverhangStrategy strategy;
        bool indelRoom;
        const char* ref;
        const char* alt;
        const char* cigar;
    } cases[] = {
        {SOFTCLIP, true, "NNNNNNNNNNACGTNNNNNNNNNN", "NNNNNNNNNNACGTNNNNNNNNNN", "24M"},
        {SOFTCLIP, true, "NNNNNNNNNNACGTTACGNNNNNNNNNN", "NNNNNNNNNNACGTACGNNNNNNNNNN", "13M1D14M"},
        {SOFTCLIP, true, "NNNNNNNNNNACGTACGNNNNNNNNNN", "NNNNNNNNNNACGTTACGNNNNNNNNNN", "13M1I14M"},
        {SOFTCLIP, false, "NNNNNNNNNNACGTCCGTNNNNNNNNNN", "NNNNNNNNNNACGTACGTNNNNNNNNNN", "28M"},
        {SOFTCLIP, false, "ACGTACGT", "ACGTACGTAA", "8M2S"},  // no pad: the whole pair
        {BOTH_AS_INDEL, false, "ACGTAC", "ACGTACGG", "6M2I"},   // the reference is a prefix
        {BOTH_AS_INDEL, false, "ACGTACGG", "ACGTAC", "6M"},     // the alternate is a prefix
        {LEADING_AS_INDEL, false, "ACGTTTTTTGCA", "ACGTTTGCA", "6M3D3M"},  // no suffix taken
    };
    // Taking the common prefix off first can move a gap. In the LEADING_AS_INDEL case the six
    // bases ACGTTT are matched as a block, so the deletion comes after them and not at the left
    // end of the T run. An alternate that is a prefix gives 6M alone, with no D for the last two
    // reference bases even under BOTH_AS_INDEL.
    for (const Case& c : cases) {
        SWPairwiseAlignmentPrefix sw(c.strategy, true, c.indelRoom);
        Aligned a = run(sw, c.ref, c.alt);
        EXPECT_EQ(a.cigar, c.cigar) << c.ref << " " << c.alt;
        EXPECT_EQ(a.offset, 0) << c.ref << " " << c.alt;
    }
    // The prefix is added to the middle's score; the end cell stays the middle's.
    SWPairwiseAlignmentPrefix sw(SOFTCLIP, false, true);
    // Of the 28 M columns 27 match and one, C against A after the inserted A, does not: 27 * 200 -
    // 150 - 260 = 4990.
    Aligned a = run(sw, "NNNNNNNNNNACGTCCGTNNNNNNNNNN", "NNNNNNNNNNACGTAACGTNNNNNNNNNN");
    EXPECT_EQ(a.cigar, "14M1I14M");
    EXPECT_EQ(a.score, 26 * 200 + 200 - 260 - 150);
}

TEST(SmithWaterman, ThreadsWithTheirOwnAlignersAgree) {
    std::mt19937 rng(3);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int t = 0; t < 60; ++t) pairs.push_back(randomPair(rng, 250));
    // The pairs are shared and only read; the aligners are local to each call, so no two threads
    // work on the same matrices.
    auto all = [&](std::vector<Aligned>& out) {
        SWPairwiseAlignment sw(SOFTCLIP);
        SWPairwiseAlignmentPrefix prefix(SOFTCLIP, true, true);
        for (auto& [ref, alt] : pairs) {
            out.push_back(run(sw, ref, alt));
            out.push_back(run(prefix, "NNNNNNNNNN" + ref + "NNNNNNNNNN", "NNNNNNNNNN" + alt + "NNNNNNNNNN"));
            Cigar c;
            bool ok = CigarUtils::computeCigar(ref.data(), int(ref.size()), alt.data(), int(alt.size()), c);
            // The offset field carries the success flag of computeCigar here, so a differing
            // return value shows up in the comparison as well.
            out.push_back({str(c), ok, 0, 0, 0});
        }
    };
    std::vector<Aligned> one;
    all(one);
    // Given its full size first, because the threads keep references to the elements.
    std::vector<std::vector<Aligned>> each(8);
    std::vector<std::thread> threads;
    for (auto& v : each) threads.emplace_back([&all, &v] { all(v); });
    for (auto& t : threads) t.join();
    for (auto& v : each) EXPECT_TRUE(v == one);
}

// The aligners' block: 2 MB steps on 2 MB boundaries, growing in place while
// its reserved range lasts and moving to a larger one past it (only the
// touched bytes take memory).
TEST(SmithWaterman, GrowingBlockGrowsInPlaceThenMoves) {
    constexpr size_t kHuge = size_t(2) << 20;
    GrowingBlock block;
    char* first = static_cast<char*>(block.reserve(100));
    // A mark in the first byte: if the block grows in place, the 7 must still be there after each
    // step.
    first[0] = 7;
    struct Step {
        size_t bytes;
        bool sameStart;
    };
    // One byte past 2 MB needs a second step, and the small request of 5 must neither move the
    // block nor lose its contents. The 3 GB request is the one that outgrows the reserved range.
    // The cast to size_t is needed there, as 3 << 30 does not fit an int.
    for (Step s : {Step{kHuge, true}, Step{kHuge + 1, true}, Step{10 * kHuge, true}, Step{5, true},
                   Step{size_t(3) << 30, false}}) {
        SCOPED_TRACE(s.bytes);
        char* p = static_cast<char*>(block.reserve(s.bytes));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u);
        EXPECT_GE(block.usable(), s.bytes);
        EXPECT_EQ(block.usable() % kHuge, 0u);
        EXPECT_EQ(p == first, s.sameStart);
        if (s.sameStart) {
            EXPECT_EQ(p[0], 7);
        }
        // Writing the last usable byte shows that the whole reported size can really be used, not
        // just the part asked for.
        p[block.usable() - 1] = 1;
    }
}
