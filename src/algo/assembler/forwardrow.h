// One row of the batch aligner's forward fill (CigarUtils::computeCigarIncremental):
// row i of the score, insertion and back-track matrices from row i - 1.
// Rows stand for haplotype bytes, columns for reference bytes; at ties the
// insertion wins over the deletion, the deletion over the diagonal.
#pragma once
#include <cstdint>

#include "algo/assembler/cigar.h"

struct ForwardRow {
    const int32_t* Sp;  // row i - 1: score, insertion value, insertion length
    const int32_t* Vp;
    const int32_t* Lp;
    int32_t* Si;  // row i: the same, and the back-track code (-insertion
    int32_t* Vi;  // length, deletion length, or 0 for the diagonal)
    int32_t* Li;
    int32_t* Bi;
    const char* ref;  // column j compares ref[j - 1]
    char base;        // the row's haplotype byte
    int n;            // columns 1..n are written; column 0 is read only
    SWScores scores;
};

// Which code fills the rows (these and the back-track aligner's): by
// default the widest the processor has, AVX-512 (kWide), AVX2 (kVector)
// or the plain one; all write the same values. A form the processor lacks
// falls back to the next narrower one.
enum class RowFill { kAuto, kPlain, kVector, kWide };
void forceRowFill(RowFill fill);  // for tests; kAuto restores the default
bool vectorRowFillAvailable();
bool wideRowFillAvailable();
RowFill chosenRowFill();  // kPlain, kVector or kWide
// Row i must not share memory with row i - 1 (a row may be written twice).
void fillForwardRow(const ForwardRow& row, RowFill fill);
// A row of the batch aligner's backward fill (rows over the reversed
// sequences): the same values, but a deletion at least equal to the best
// of the insertion and the diagonal wins, so that a cell's code says
// whether a deletion is one of its best moves.
void fillBackwardRow(const ForwardRow& row, RowFill fill);
// A row of the back-track aligner (SWPairwiseAlignmentWithAlterPath), whose
// rows stand for reference bytes and columns for alternate bytes, for
// scores with open <= ext: the same values but for one tie (a deletion
// equal to an insertion wins) and its codes, each negated (+insertion
// length, -deletion length). Vi and Li may be Vp and Lp (updated in place).
void fillBackTrackRow(const ForwardRow& row, RowFill fill);
