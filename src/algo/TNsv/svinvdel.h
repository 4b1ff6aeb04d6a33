// Inversions, deletions and duplications from split-read records of one
// contig: written as imprecise records, or kept for realignment when the
// reads at an end map poorly.
#pragma once

#include <string>
#include <vector>

#include "algo/TNsv/svcalls.h"
#include "algo/TNsv/svrealign.h"

namespace sv {

// Equal when the overlap of s and u (u placed at offset o in s) is identical.
bool CompareAtOffset(const std::string& s, const std::string& u, long o);

// Places U so that from n - 1 down to 1 of its bases lie before p in Q; the
// count of the first exact placement, or -1.
long FindReverseOverlap(const std::string& Q, const std::string& U, long p);

struct InversionJunctions {
    std::string seq1, seq2;
    long j1 = 0, j2 = 0;
};

// S, U: joined R-side sequences; T, V: joined L-side ones (empty when absent).
// a, b: anchored lengths of the R records; value, c: clipped lengths of the L
// records.
bool BuildInversionSequences(const std::string& S, const std::string& T, const std::string& U, const std::string& V,
                             long a, long value, long b, long c, bool flag, InversionJunctions& out);

// The caller's state the inversion and deletion/duplication evaluations use.
struct InvDelContext {
    SvCallState& st;
    DepthTable& depth;
    RealignLists& lists;
    long MinSVSize = 150;
    long MaxSVSize = 1000000;
};

// The first end is record i (with i + 1 unless singleFirst), the second
// record k (with k + 1 unless singleSecond). True when accepted.
bool CallInversionFromSplits(InvDelContext& cx, std::vector<SplitRecord>& records, size_t i, size_t k,
                             const std::string& contig, bool singleFirst, bool singleSecond, long gap);

// A: side R, B: side L of one contig. True when accepted.
bool CallDelDupFromSplits(InvDelContext& cx, SplitRecord& A, SplitRecord& B, const std::string& contig);

bool WriteDelDupRecord(SvVcfFile& out, const std::string& contig, long p, long q, long shift, unsigned& svCounter,
                       long MinSVSize, long MaxSVSize, char refBase);

// The searches over each contig's records (inversions, then deletions and
// duplications).
void InversionPass(InvDelContext& cx, long gaptolinit);
void DelDupPass(InvDelContext& cx);

}  // namespace sv
