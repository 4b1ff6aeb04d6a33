// Split-read records (clusters of soft-clipped reads at one breakpoint), the
// sequence operations every split-read caller uses, and the SV score.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sv {

struct SplitRecord {
    uint32_t pos = 0;   // side L: first anchored base; side R: base after the anchor (1-based)
    uint32_t pos2 = 0;
    char side = 'L';    // L: the clip precedes the anchored part
    std::string anchoredSeq;
    std::string clippedSeq;
    int32_t readCount = 0;
    int32_t mapqSum = 0;
    int32_t depth = 0;
    bool active = true;
    int32_t group = -1;

    double avgMapq() const { return double(mapqSum) / readCount; }
};

struct SplitGroup {
    bool active = true;
    std::vector<std::pair<std::string, size_t>> members;  // (contig, index) in joining order
};

// contig -> records in file order
using SplitRecords = std::map<std::string, std::vector<SplitRecord>>;
using SplitGroups = std::vector<SplitGroup>;

bool IsActive(const SplitRecord& r, const SplitGroups& groups);
// Switches the record off, through its group when it has one.
void Deactivate(SplitRecord& r, SplitGroups& groups);

char ComplementBase(char b);
std::string ReverseComplement(const std::string& s);

// The joined sequence and the junction's offset in it.
std::pair<std::string, size_t> JoinSplitSequence(const SplitRecord& r);
// Also the reverse complement of the joined sequence and its junction.
std::pair<std::string, size_t> JoinSplitSequence(const SplitRecord& r, std::string& rc, size_t& rcJunction);

struct JunctionMatch {
    long start1 = 0;
    long start2 = 0;
    long length = 0;
    long before = 0;
    long after = 0;
};

// s1 at 0, s2 at offset; true when the overlap matches around junction j.
bool MatchAtShift(const std::string& s1, const std::string& s2, long offset, long minOverlap, long junction,
                  long flank, JunctionMatch& out);

void ExtractInsertedSequence(long shift, const std::string& s1, long start1, long junction, long length, bool flag1,
                             bool flag2, std::string& ins1, std::string& ins2);

struct OverlapPieces {
    std::string before1, after1, before2, after2;
};

// The nearest shift (s2 placed at it in s1) whose whole overlap is equal.
bool OverlapShift(const std::string& s1, size_t j1, const std::string& s2, size_t j2, long& shift);
bool FindOverlapShift(const std::string& s1, size_t j1, const std::string& s2, size_t j2, OverlapPieces& out);

bool MergeSplitRecords(SplitRecord& A, SplitRecord& B, SplitGroups& groups, const std::string& contigA, size_t indexA,
                       const std::string& contigB, size_t indexB);

uint32_t SplitSupport(std::initializer_list<const SplitRecord*> records, const SplitGroups& groups,
                      const SplitRecords& splits);

bool IsAdjacentSplitPair(const std::vector<SplitRecord>& records, size_t i, uint32_t gap, const SplitGroups& groups);

struct SVScoreTerm {
    double low, high, weight;
    double operator()(double x) const { return x <= low ? 0.0 : weight * ((x < high ? x : high) - low); }
};

// T1..T10 with the fixed values of every run.
struct SVScoreModel {
    std::array<SVScoreTerm, 10> terms;
    SVScoreModel();
    const SVScoreTerm& T(int i) const { return terms[size_t(i - 1)]; }
};

inline int SVQual(double score) { return int(score + 0.5); }

}  // namespace sv
