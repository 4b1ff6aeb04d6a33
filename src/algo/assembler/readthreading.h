// The read-threading assembler: per k-mer size, thread the reference window
// and the reads into a k-mer graph, reject cyclic or repetitive graphs,
// prune weak chains, rejoin dangling branches, keep what connects to the
// reference, simplify the sequence graph; retry with larger sizes when no
// size gives a graph; then turn each graph's best paths into haplotypes
// with CIGARs against the window.
//
// One object per region, built by the caller with its settings, used from
// one thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/bestpaths.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/kmergraph.h"

struct ReadClip;

class ReadThreadingAssembler {
public:
    ReadThreadingAssembler() = default;
    ReadThreadingAssembler(const ReadThreadingAssembler&) = delete;
    ReadThreadingAssembler& operator=(const ReadThreadingAssembler&) = delete;
    // Frees the alignment workspace.
    ~ReadThreadingAssembler();

    // The region's sequences: the reference, the given alleles (count
    // 1000), then the usable segments of every clip (mate overlaps with
    // their merged qualities). The caller owns the input; the clips' reads
    // and the reference must outlive it.
    KmerGraphInput* addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                             const std::vector<Haplotype*>& givenAlleles, FILE* debug);
    // Fills the set: the reference haplotype first, then each checked
    // graph's haplotypes with its result.
    void assemble(KmerGraphInput* input, const Haplotype& refHaplotype, AssemblyResultSet& set);

    void buildGraphs(KmerGraphInput* input, const Haplotype& refHaplotype, std::vector<AssemblyResult*>& out);
    AssemblyResult* buildGraphForKmerSize(KmerGraphInput* input, const Haplotype& refHaplotype, int k,
                                          bool allowLowComplexity, bool allowRepeatedRefKmers);
    int tidySequenceGraph(SeqGraph& graph);
    // The clean-up after the zip (for a graph built zipped).
    int tidyZippedGraph(SeqGraph& graph);
    // Throws when the graph has no reference ends or its reference path
    // does not spell the reference window.
    void checkGraph(const SeqGraph& graph, const Haplotype& refHaplotype) const;
    void collectHaplotypes(const std::vector<SeqGraph*>& graphs, const Haplotype& refHaplotype,
                           const std::map<SeqGraph*, AssemblyResult*>& results, AssemblyResultSet& set);
    void addHaplotypesFromPaths(AssemblyResult* result, const std::vector<Path>& paths, AssemblyResultSet& set,
                                const GenomeLoc& refLocation, const char* refBases, int refLength);

    void dumpKmerGraph(const KmerGraph& graph, const std::string& name) const;
    void dumpSeqGraph(const SeqGraph& graph, const std::string& name) const;

    // Settings (the Haplotyper's values as defaults).
    void* alignWorkspace = nullptr;
    uint32_t alignWorkspaceSize = 0;
    int maxSeparateHaplotypes = 16;
    int debugLevel = 0;
    int maxPathsPerGraph = 128;
    bool recoverDangling = true;
    int minDanglingLength = 4;
    uint8_t minKmerBaseQual = 10;
    int pruneFactor = 2;
    std::vector<int> kmerSizes{10, 25};
    bool noKmerSizeRetry = false;
    int singleSampleCapacity = 1;
    bool keepOnlyRefConnected = true;
    bool skipSeqGraphCleanup = false;
    bool allowRepeatedRefKmers = false;
    int32_t kmerVertexIdCounter = 0;
    int32_t seqVertexIdCounter = 0;

private:
    bool dumping() const { return (debugLevel & 4) != 0; }
    std::vector<uint8_t> qualBuffer_;
};
