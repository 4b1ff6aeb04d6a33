// Sequence-graph simplification: linear chains zipped into one vertex,
// shared bases of parallel branches (diamonds, tails) factored into common
// prefix and suffix vertices, common suffixes split off converging
// vertices, identical predecessors merged, until nothing changes. The graph
// spells the same paths with fewer vertices.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph.h"

namespace GRAPH {

// Factors the common prefix and suffix out of a set of vertices, through a
// small split graph that is then spliced into the graph.
class SplitSharedSequence {
public:
    // Throws "number of toSplits < 2".
    SplitSharedSequence(SeqGraph* graph, std::vector<SeqVertex> toSplit);
    virtual ~SplitSharedSequence() = default;
    void buildSplitGraph();
    // Replaces the vertices by prefix, middles and suffix; top and bottom
    // (either may be null) are the neighbours to join them to.
    void applySplit(SeqVertex top, SeqVertex bottom);

    SeqGraph* graph;
    std::string prefix, suffix;
    SeqVertex prefixVertex = nullptr;
    SeqVertex suffixVertex = nullptr;
    std::vector<SeqVertex> toSplit;
    std::unique_ptr<SeqGraph> splitGraph;
    std::vector<SeqVertex> newMiddles;
};

}  // namespace GRAPH

// Runs cycles until nothing changes (or maxCycles). Bit dumpFlag writes the
// graph's dot text to standard error at each step; pruneFactor only styles
// those dumps. Throws "Infinite loop detected in simplification routines
// for kmer graph %d" after cycle 100, having written prefix +
// "debugMeMark.dot".
void simplifyGraph(bool dumpFlag, SeqGraph& graph, const std::string& prefix, int maxCycles, int pruneFactor = 0);
bool simplifyCycle(SeqGraph& graph, int cycle, const std::string& prefix, bool dumpFlag, int pruneFactor = 0);

bool zipChains(SeqGraph& graph);
bool mergeDiamonds(SeqGraph& graph, SeqVertex top);
bool mergeTails(SeqGraph& graph, SeqVertex top);
bool splitSuffixes(SeqGraph& graph);
bool splitCommonSuffixAt(SeqGraph& graph, SeqVertex v);
bool mergeSuffixes(SeqGraph& graph);
bool mergeSuffixAt(SeqGraph& graph, SeqVertex v);
// Same k-mer size, vertex ids in order, and edges in order between the
// same vertices with the same multiplicity and reference flag.
bool sameStructure(const SeqGraph& graph, const SeqGraph& copy);
