// Graph operations shared by the assembler's stages: trimming non-reference
// ends, copies, keeping what lies between the reference ends, converting a
// k-mer graph into a sequence graph, and the dot text of both graphs.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "algo/assembler/graph.h"

// Removes the non-reference edges that lead into the reference source or
// out of the reference sink over non-reference edges, then the vertices
// left without edges (the reference source excepted).
void trimNonRefEnds(SeqGraph& graph);

// Same vertex order, edge order and ids; no id is drawn.
std::unique_ptr<SeqGraph> copyGraph(const SeqGraph& graph);

// Removes every vertex not on a path from the reference source to the
// reference sink. Throws "must have ref source and sink".
void keepRefConnectedVertices(SeqGraph& graph);
void keepRefConnectedVertices(KmerGraph& graph);

// One sequence vertex per k-mer vertex: the whole k-mer for a vertex
// without in-edges, else its last base. Ids from the given counter.
std::unique_ptr<SeqGraph> makeSequenceGraph(const KmerGraph& graph, int32_t* seqVertexIdCounter);
// The same graph after trimNonRefEnds and zipChains, built without the
// single-base vertices the zip would merge: the same vertex order, edge
// order, per-vertex edge orders and ids (every id the two steps would draw).
// Null, with no id drawn, for a graph where a chain leads back into itself;
// the caller then takes the steps one by one. Uses the k-mer graph's
// colours as scratch.
std::unique_ptr<SeqGraph> makeZippedSequenceGraph(KmerGraph& graph, int32_t* seqVertexIdCounter);

// Dot text: the name line, then the graph. Edges whose multiplicity is 1 to
// pruneFactor are drawn dotted and grey; reference edges get a red twin.
void dumpSeqGraph(FILE* f, const SeqGraph& graph, const std::string& name, int pruneFactor);
void dumpKmerGraph(FILE* f, const KmerGraph& graph, const std::string& name, int pruneFactor);
// A k-mer vertex's display text: "MV_<id>_<k-mer>".
std::string kmerVertexName(KmerVertex v);
