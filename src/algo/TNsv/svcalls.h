// Breakend and insertion calls from split-read records and read-pair
// clusters, and the lists the caller's passes share.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/svcluster.h"
#include "algo/TNsv/svpairs.h"
#include "algo/TNsv/svsplit.h"
#include "algo/TNsv/svvcf.h"

namespace sv {

constexpr long kNoDistance = 2147483647;

// The caller's parameters that the call stages read.
struct SvCallParams {
    long MinSVSize = 150;
    long MaxSVSize = 1000000;
    long MinSVMatchedLen = 40;
    long max_isize = 1000;
    long min_isize = -500;
    long isize_margin = 500;
    long MinReadPairSupport = 10;
    long min_read_support = 3;
};

struct InsertionCandidate {
    std::string contig;
    SplitRecord* L = nullptr;
    SplitRecord* R = nullptr;
    uint32_t pos = 0;
    long forward = 0;  // tumour pairs on the forward side
    long reverse = 0;
};

struct BreakendEnd {
    std::string contig;
    std::string inserted;
    SplitRecord* record = nullptr;
    uint32_t pos = 0;
    long matched = 0;  // bases matched on this end's side of the junction
    long shift = 0;
};

struct BreakendCandidate {
    std::array<BreakendEnd, 2> ends;
};

// Reported breakpoints per side (0: L, 1: R): contig -> position -> count.
struct ReportedBreakpoints {
    std::array<std::map<std::string, std::map<uint32_t, unsigned>>, 2> sides;
    void add(char side, const std::string& contig, uint32_t pos) { ++sides[side == 'R' ? 1 : 0][contig][pos]; }
};

// What one caller run holds for its passes.
struct SvCallState {
    SvCallState(SvVcfFile& o, PairIndex& p, SplitRecords& s, SplitGroups& g) : out(o), pairs(p), splits(s), groups(g) {}

    SvVcfFile& out;
    PairIndex& pairs;
    SplitRecords& splits;
    SplitGroups& groups;
    SVScoreModel model;
    SvCallParams params;
    std::vector<std::pair<std::string, size_t>> usedSequences;
    ReportedBreakpoints reported;
    std::array<std::vector<BreakendCandidate>, 2> breakendCandidates;  // [0] with tumour pairs, [1] without
    std::array<std::vector<InsertionCandidate>, 2> insertionCandidates;
    unsigned svCounter = 0;
    int insertionCounter = 0;  // numbers the <ctg%d> of insertion records
};

constexpr double kQualThreshold = 30;
constexpr long kRescueDistance = 300;

// Insertion from two facing split records (one per side).
bool CallInsertionFromSplits(SvCallState& st, bool paired, SplitRecord& X, SplitRecord& Y, const std::string& contig,
                             long readFloor, double filterThreshold, double reportThreshold, bool defer,
                             long minPairSupport);

std::pair<long, long> DistancesToReportedInsertion(const InsertionCandidate& c, const ReportedBreakpoints& reported);

void RescueInsertions(SvCallState& st, long distanceLimit = kRescueDistance, double threshold = kQualThreshold);

// The split-read insertion pass: facing neighbours within 10 bases, deferred.
void InsertionPass(SvCallState& st, bool paired);

bool CallBreakendFromSplits(SvCallState& st, SplitRecord& A, SplitRecord& B, const std::string& contigA,
                            const std::string& contigB, double threshold = kQualThreshold);

bool EvaluateClusterSplits(SvCallState& st, const PairCluster& cluster, int group, int type);

void EvaluatePairClusters(SvCallState& st, const ClusterIndex& clusters, bool fus, bool synMode);

long DistanceToReported(const BreakendEnd& end, const ReportedBreakpoints& reported);

void WriteRescuedBreakend(SvCallState& st, BreakendCandidate& c, long distance, double threshold);

void RescueBreakends(SvCallState& st, long distanceLimit = kRescueDistance, double threshold = kQualThreshold);

// The split-read breakend pass: every two records above the read floor as
// the two ends of a breakend; far ones without tumour pairs become
// candidates for the rescue.
void SplitBreakendPass(SvCallState& st, bool paired);

}  // namespace sv
