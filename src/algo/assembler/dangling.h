// Rejoining dangling branches of a k-mer graph: a tail (a vertex without
// out-edges that is not the reference end) or a head (without in-edges, not
// the reference start) is traced back to the reference path, its bases are
// aligned to the reference path's, and when the alignment ends (tails) or
// starts (heads) in a match one new edge reconnects it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/graph.h"

class KmerTable;

struct DanglingMergeCandidate {
    std::vector<KmerVertex> altPath;
    std::vector<KmerVertex> refPath;
    std::string altBases;
    std::string refBases;
    Cigar cigar;
};

class DanglingRecovery {
public:
    DanglingRecovery(int32_t mismatches, KmerTable* table, KmerGraph* graph)
        : maxMismatches(mismatches), kmerTable(table), graph(graph) {}
    // Both return how many branches were reconnected.
    int recoverDanglingTails(int pruneFactor, int minDanglingBranchLength);
    int recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength);

    // The steps, public for tests.
    bool recoverDanglingTail(KmerVertex v, int pruneFactor, int minDanglingBranchLength);
    bool recoverDanglingHead(KmerVertex v, int pruneFactor, int minDanglingBranchLength);
    bool joinDanglingTail(DanglingMergeCandidate& c);
    bool joinDanglingHead(DanglingMergeCandidate& c);

    int32_t maxMismatches;  // -1: one per k-mer length of the match
    KmerTable* kmerTable;
    KmerGraph* graph;

private:
    bool alignAndJoin(DanglingMergeCandidate& c, bool head);
    int lastMismatchWithin(const std::string& ref, const std::string& alt, int n) const;
    bool extendHeadAlongReference(DanglingMergeCandidate& c, int n);
};
