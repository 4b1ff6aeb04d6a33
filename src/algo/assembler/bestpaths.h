// The K best paths from the reference source to the reference sink of an
// acyclic sequence graph. A path's score is the sum over its edges of
// log10(weight / total weight leaving the same vertex towards vertices that
// have paths), weights being max(multiplicity, 0.5).
#pragma once
#include <string>
#include <vector>

#include "algo/assembler/graph.h"

struct Path {
    double score;
    std::string bases;
    bool isRef;  // every edge is a reference edge
};

// Fills out with up to K paths, best first. Renumbers the vertex ids to
// their list positions (they stay so). With debug, each solved vertex's
// paths go to standard error.
void searchBestPaths(SeqGraph& graph, int K, std::vector<Path>& out, bool debug);
