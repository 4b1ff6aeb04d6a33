// Threading a region's sequences into a k-mer graph: the input record, the
// k-mer table (ids in first-seen order, records carved from blocks), the
// builder with its per-sample counting, and the pruning of weak chains.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/graph.h"

class Read;

struct Kmer {
    uint64_t length;
    const char* bases;  // not owned
    uint64_t hash;
};

// A k-mer's hash: h = h * 33 + b over its bytes taken as signed chars.
uint64_t kmerHash(const char* bases, int length);
// The successor code of a byte: 0..3 for ACGT (either case), 4 otherwise.
int kmerBaseCode(char b);

struct PendingSequence {
    std::string sampleName;
    // The given name, or for a read's segment (read set) none: its name
    // is made only when asked for, which is seldom (dumps).
    std::string label;
    const char* bases;  // the sequence's window; not owned
    int32_t start;
    int32_t stop;  // exclusive
    int32_t count;
    bool isRef;
    const Read* read = nullptr;
    // The label, or "<read name>_<start>_<stop>" (at most 1023 characters).
    std::string name() const;
};

class KmerGraphInput {
public:
    // The list keeps its memory per thread: it takes the thread's spare
    // when made and leaves it there, emptied, when destroyed (a region
    // makes one input, of as many sequences as it has reads).
    KmerGraphInput(int minSegment, uint8_t minQual);
    ~KmerGraphInput();
    KmerGraphInput(const KmerGraphInput&) = delete;
    KmerGraphInput& operator=(const KmerGraphInput&) = delete;
    void addSequence(const std::string& name, const std::string& sampleName, const char* bases, int start,
                     int stop, int count, bool isRef);
    // The usable segments of read bases [from, to) (no N, no quality below
    // the minimum, at least minSegmentLength long), each a sequence of the
    // read's sample. quals[i] is the quality of read base from + i.
    void addRead(const Read& read, int from, int to, const uint8_t* quals);

    int32_t minSegmentLength;
    uint8_t minBaseQuality;
    // A vector, not a list: a region adds a few hundred segments, and a node
    // each cost an allocation. Nothing points into it while it grows.
    std::vector<PendingSequence> pending;
};

// The k-mer store: records carved 256 at a time from fixed blocks, so that
// graph vertices can point at them.
// The blocks of a finished table go to a per-thread spare list, from which
// the next tables of the thread take theirs: a region builds one table per
// k-mer size, so fresh blocks would be allocated and freed by the dozen.
class KMerFactory {
public:
    KMerFactory();
    ~KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;
    Kmer* freeSlot() { return current_ + used_; }
    // The free slot becomes a record; the next one is free.
    void commit();

private:
    void allocateBuff();
    std::vector<Kmer*> blocks_;
    Kmer* current_ = nullptr;
    int used_ = 0;
};

struct KmerRecord {
    const Kmer* kmer;
    int32_t successor[5];
};

class KmerTable {
public:
    // The buckets and records take the buffers of the thread's last table,
    // so that their memory is allocated once per thread, not per table.
    KmerTable();
    ~KmerTable();
    KmerTable(const KmerTable&) = delete;
    KmerTable& operator=(const KmerTable&) = delete;
    // The k-mer's id, a new one (the next number) when it was not seen. The
    // bases must outlive the table.
    uint64_t idOf(const char* bases, int length, uint64_t hash);
    // Keeps a string alive as long as the table (bases of k-mers it makes).
    const char* own(std::string s);

    // Sets records[from].successor[code] (code 0..3, of base "ACGT"[code]).
    void cacheSuccessor(uint64_t from, int code, uint64_t id);

    KMerFactory factory;
    std::vector<KmerRecord> records;
    uint64_t kmerCount = 0;
    // Per id, the upper-case base whose cached successor is the next id
    // (0xFF when none), and 16 bytes of 0xFF past the last id: a run of
    // successors that are each the previous id plus one is then found by
    // comparing a sequence's bases (case folded) with this array, 16 at a
    // time, instead of one dependent load per base.
    std::vector<uint8_t> nextIdBase;

private:
    void grow();
    // Exchanges the buffers with the thread's spares (when made and when
    // destroyed).
    void swapSpareBuffers();
    // Open addressing over (hash, id + 1); 0 marks an empty bucket.
    std::vector<uint64_t> hashes_;
    std::vector<uint32_t> ids_;
    // The buckets being grown into; the old ones stay as the next spare.
    std::vector<uint64_t> grownHashes_;
    std::vector<uint32_t> grownIds_;
    uint64_t mask_;
    std::list<std::string> owned_;
};

class KmerGraphBuilder {
public:
    KmerGraphBuilder(int k, int32_t capacity, KmerTable* table, KmerGraphInput* input, bool allowRepeatsInRef,
                     bool startOnlyAtKnown)
        : kmerSize(k),
          singleSampleCapacity(capacity),
          kmerTable(table),
          allowRepeatsInReference(allowRepeatsInRef),
          startOnlyAtKnownVertex(startOnlyAtKnown),
          input_(input) {
        swapSpareBuffers();
        repeatCounts.clear();
        uniqueVertex.clear();
    }
    ~KmerGraphBuilder() { swapSpareBuffers(); }
    KmerGraphBuilder(const KmerGraphBuilder&) = delete;
    KmerGraphBuilder& operator=(const KmerGraphBuilder&) = delete;

    // The graph of every pending sequence, or null when the reference has
    // a repeated k-mer and repeats are not allowed. Bit 0x20 of dumpFlags
    // writes a dot dump after every threaded sequence.
    std::unique_ptr<KmerGraph> buildGraph(int32_t* idCounter, int dumpFlags);

    int32_t kmerSize;
    int32_t singleSampleCapacity;
    KmerTable* kmerTable;
    int32_t dotCounter = 0;
    // Per k-mer id: in how many sequences it occurs more than once, and the
    // one vertex standing for it when it never repeats.
    std::vector<int32_t> repeatCounts;
    std::vector<KmerVertex> uniqueVertex;
    bool raiseCountsBackward = true;
    bool raiseThroughBranches = false;
    int32_t refSourceKmerId = -1;
    bool allowRepeatsInReference;
    bool startOnlyAtKnownVertex;
    // For a caller that drops the table with a graph refused for repeats
    // in the reference: the ids of the other samples' sequences are then
    // not computed (the table holds only the reference group's k-mers).
    bool skipIdsAfterRefRepeats = false;

private:
    // A sequence's k-mer ids (of window positions 0 .. stop - k) are
    // ids_[first, first + count).
    struct Prepared {
        const PendingSequence* seq;
        size_t first;
        size_t count;
        bool increasing;  // every id greater than the one before
    };
    const uint64_t* idsOf(const Prepared& p) const { return ids_.data() + p.first; }
    void computeIds(Prepared& p);
    // Adds one to repeatCounts for every id the sequence holds twice or
    // more, from the runs of the sequence whose ids were computed last;
    // whether there is one whose k-mer holds no N.
    bool countRepeats();
    // The per-id vectors and the id list keep their memory per thread:
    // exchanged with the thread's spares when made and when destroyed.
    void swapSpareBuffers();
    void threadOneSequence(KmerGraph& g, const Prepared& s);
    KmerVertex newVertex(KmerGraph& g, uint64_t id);
    KmerVertex extendChain(KmerGraph& g, KmerVertex v, const PendingSequence& s, uint64_t id);
    // v is id's registered vertex or one without in-edges (the id is not
    // used when raising through branches).
    void raiseCountsBackwardFrom(KmerVertex v, uint64_t id, int offset, int count);

    // Adds the counts noted in pendingCounts_ to their edges and clears them.
    void applyPendingCounts();

    KmerGraphInput* input_;
    // Per k-mer id i: the edge from i's registered vertex to that of i + 1,
    // once threading has passed it (never one into the reference start's
    // k-mer, which is reached by search). A run of a sequence along such
    // edges adds its count at the run's first id and takes it off at its
    // last in pendingCounts_, whose prefix sums are then each edge's
    // increment: a run costs a test per step, not an edge search and two
    // additions.
    std::vector<KmerEdge> chainEdge_;
    std::vector<int64_t> pendingCounts_;
    // The last computed sequence's ids as runs of consecutive ids (first,
    // last), in sequence order.
    std::vector<std::pair<uint64_t, uint64_t>> runs_;
    std::vector<uint64_t> ids_;
    size_t idsUsed_ = 0;  // ids_ beyond this are left from earlier builds
    uint64_t rollOut_ = 1;  // 33^(k-1)
    std::vector<uint64_t> powers_;  // 33^(k-1-i) for base i of a k-mer
    // kmerHash of the k-mer at bases.
    uint64_t hashAt(const char* bases) const;
};

// Keeps whole chains (runs between branch points) that hold at least one
// reference edge or one edge whose pruning multiplicity reaches the
// factor; the rest of the edges go, then the vertices left alone. The
// edges must be white, as every edge is made.
void pruneLowWeightChains(KmerGraph& graph, int pruneFactor);
