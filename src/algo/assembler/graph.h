// The assembly graphs: k-mer graphs (one vertex per threaded k-mer, edges
// counted per sample) and sequence graphs (vertices carry base strings).
//
// Every traversal of the assembler follows creation order: the vertex list
// and the edge list are in creation order, a vertex's out- and in-edges in
// attach order, and removals keep the order of the rest. Ties, first
// choices and restarts all depend on it, so these orders are the contract
// of this structure. Vertices and edges are nodes of intrusive lists carved
// from pools, so handles stay valid until their own removal and building a
// graph allocates per block of nodes, not per k-mer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

struct Kmer;

namespace GRAPH {

// Scratch marks of the searches (Boost's colour values).
enum Color : int32_t { kWhite = 0, kGray = 1, kGreen = 2, kRed = 3, kBlack = 4 };

// Fixed-size nodes in blocks with a free list; destruction is the caller's.
// A finished pool's blocks go to a per-thread spare list that the thread's
// next pools of the type draw from (a region builds several graphs).
template <class T>
class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() {
        std::vector<void*>& spare = spareBlocks().blocks;
        for (Slot* b : blocks_) {
            if (spare.size() < kSpareBlocks)
                spare.push_back(b);
            else
                ::operator delete(b);
        }
    }
    void* take() {
        if (free_) {
            Slot* s = free_;
            free_ = s->next;
            return s;
        }
        if (used_ == kBlock || blocks_.empty()) {
            std::vector<void*>& spare = spareBlocks().blocks;
            if (!spare.empty()) {
                blocks_.push_back(static_cast<Slot*>(spare.back()));
                spare.pop_back();
            } else {
                blocks_.push_back(static_cast<Slot*>(::operator new(sizeof(Slot) * kBlock)));
            }
            used_ = 0;
        }
        return &blocks_.back()[used_++];
    }
    void give(void* p) {
        Slot* s = static_cast<Slot*>(p);
        s->next = free_;
        free_ = s;
    }

private:
    static constexpr int kBlock = 128;
    static constexpr size_t kSpareBlocks = 64;
    union Slot {
        Slot* next;
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    struct Spare {
        std::vector<void*> blocks;
        ~Spare() {
            for (void* b : blocks) ::operator delete(b);
        }
    };
    static Spare& spareBlocks() {
        thread_local Spare spare;
        return spare;
    }
    std::vector<Slot*> blocks_;
    Slot* free_ = nullptr;
    int used_ = 0;
};

template <class V, class E>
class DirectedGraph {
public:
    struct EdgeNode;
    struct VertexNode : V {
        boost::container::small_vector<EdgeNode*, 2> out, in;
        VertexNode* prev = nullptr;
        VertexNode* next = nullptr;
        // Scratch of the searches; also usable on a graph that is only read.
        mutable int32_t color = kWhite;
    };
    struct EdgeNode : E {
        explicit EdgeNode(const E& e) : E(e) {}
        template <class... A>
        explicit EdgeNode(std::in_place_t, A&&... a) : E(std::forward<A>(a)...) {}
        VertexNode* source = nullptr;
        VertexNode* target = nullptr;
        EdgeNode* prev = nullptr;
        EdgeNode* next = nullptr;
        int32_t color = kWhite;
    };
    using Vertex = VertexNode*;
    using Edge = EdgeNode*;

    DirectedGraph(int k, int32_t* counter) : kmerSize(k), idCounter(counter) {
        if (k < 1) throw std::runtime_error("kmerSize must >= 1");
    }
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph() {
        for (Edge e = destroyEdges_ ? firstEdge_ : nullptr; e;) {
            Edge n = e->next;
            e->~EdgeNode();
            e = n;
        }
        for (Vertex v = firstVertex_; v;) {
            Vertex n = v->next;
            v->~VertexNode();
            v = n;
        }
    }

    Vertex firstVertex() const { return firstVertex_; }
    Edge firstEdge() const { return firstEdge_; }
    size_t vertexCount() const { return nVertices_; }
    size_t edgeCount() const { return nEdges_; }
    // The counter's value, then the counter moves on.
    int32_t nextId() { return (*idCounter)++; }

    // Appends a vertex with the record's defaults; the caller fills it.
    Vertex addVertex() {
        // Default-initialised: every member has its own initialiser, and
        // zeroing the node first (value-initialisation) costs a block fill
        // per vertex.
        Vertex v = new (vertexPool_.take()) VertexNode;
        v->prev = lastVertex_;
        (lastVertex_ ? lastVertex_->next : firstVertex_) = v;
        lastVertex_ = v;
        ++nVertices_;
        return v;
    }

    Edge findEdge(Vertex u, Vertex v) const {
        for (Edge e : u->out)
            if (e->target == v) return e;
        return nullptr;
    }

    // The edge u -> v grows by e's multiplicity (and becomes a reference
    // edge when e is one); else a copy of e is attached, and a new
    // reference edge marks both ends.
    Edge addOrUpdateEdge(Vertex u, Vertex v, const E& e) {
        if (Edge x = findEdge(u, v)) {
            x->multiplicity += e.multiplicity;
            x->isRef = x->isRef || e.isRef;
            return x;
        }
        return attach(u, v, e);
    }
    Edge addEdgeIfAbsent(Vertex u, Vertex v, const E& e) {
        if (Edge x = findEdge(u, v)) return x;
        return attach(u, v, e);
    }
    // Attaches an edge made from the arguments; for a caller that knows
    // there is no edge u -> v yet (else the same as addOrUpdateEdge with an
    // edge made from them, without the temporary and its copy).
    template <class... A>
    Edge addNewEdge(Vertex u, Vertex v, A&&... a) {
        return link(new (edgePool_.take()) EdgeNode(std::in_place, std::forward<A>(a)...), u, v);
    }

    void removeEdge(Edge e) {
        eraseFrom(e->source->out, e);
        eraseFrom(e->target->in, e);
        (e->prev ? e->prev->next : firstEdge_) = e->next;
        (e->next ? e->next->prev : lastEdge_) = e->prev;
        --nEdges_;
        e->~EdgeNode();
        edgePool_.give(e);
    }

    virtual bool removeVertex(Vertex v) {
        if (!v) return false;
        while (!v->in.empty()) removeEdge(v->in.front());
        while (!v->out.empty()) removeEdge(v->out.front());
        (v->prev ? v->prev->next : firstVertex_) = v->next;
        (v->next ? v->next->prev : lastVertex_) = v->prev;
        --nVertices_;
        // A removed recorded end stays recorded: no vertex is that end any
        // more (the node's memory may come back as another vertex).
        if (refSource == v) refSource = goneVertex();
        if (refSink == v) refSink = goneVertex();
        v->~VertexNode();
        vertexPool_.give(v);
        return true;
    }

    bool isReferenceStart(Vertex v) const {
        if (refSource) return v == refSource;
        for (Edge e : v->in)
            if (e->isRef) return false;
        for (Edge e : v->out)
            if (e->isRef) return true;
        return nVertices_ == 1;
    }
    bool isReferenceEnd(Vertex v) const {
        if (refSink) return v == refSink;
        for (Edge e : v->out)
            if (e->isRef) return false;
        for (Edge e : v->in)
            if (e->isRef) return true;
        return nVertices_ == 1;
    }
    Vertex referenceSource() const {
        for (Vertex v = firstVertex_; v; v = v->next)
            if (isReferenceStart(v)) return v;
        return nullptr;
    }
    Vertex referenceSink() const {
        for (Vertex v = firstVertex_; v; v = v->next)
            if (isReferenceEnd(v)) return v;
        return nullptr;
    }

    // Removes, in list order, every vertex without edges that is not the
    // reference start (tested when reached).
    void removeSingletonOrphanVertices() {
        for (Vertex v = firstVertex_; v;) {
            Vertex n = v->next;
            if (v->in.empty() && v->out.empty() && !isReferenceStart(v)) removeVertex(v);
            v = n;
        }
    }

    void clearVertexColors() {
        for (Vertex v = firstVertex_; v; v = v->next) v->color = kWhite;
    }

    // Stands for a recorded end that was removed; never dereferenced.
    static Vertex goneVertex() { return reinterpret_cast<Vertex>(&goneTag_); }
    // The recorded end when it is still in the graph, else null.
    Vertex liveRefSource() const { return refSource == goneVertex() ? nullptr : refSource; }
    Vertex liveRefSink() const { return refSink == goneVertex() ? nullptr : refSink; }

    int32_t kmerSize;
    // Recorded reference ends (null: none recorded).
    Vertex refSource = nullptr;
    Vertex refSink = nullptr;
    int32_t* idCounter;

protected:
    // Cleared by a graph whose edges own no memory: their destructors are
    // then not run, which spares a walk over every edge node.
    bool destroyEdges_ = true;

private:
    static void eraseFrom(boost::container::small_vector<EdgeNode*, 2>& list, Edge e) {
        // By hand: boost's erase is a call even for the one-entry list. The
        // last entry (mostly the only one) is just dropped.
        if (list.back() == e) {
            list.pop_back();
            return;
        }
        auto it = std::find(list.begin(), list.end(), e);
        std::copy(it + 1, list.end(), it);
        list.pop_back();
    }
    Edge attach(Vertex u, Vertex v, const E& e) { return link(new (edgePool_.take()) EdgeNode(e), u, v); }
    Edge link(Edge x, Vertex u, Vertex v) {
        x->source = u;
        x->target = v;
        x->prev = lastEdge_;
        (lastEdge_ ? lastEdge_->next : firstEdge_) = x;
        lastEdge_ = x;
        ++nEdges_;
        // emplace_back, not push_back: boost inlines only the former's
        // in-place case, and most lists have room.
        u->out.emplace_back(x);
        v->in.emplace_back(x);
        if (x->isRef) {
            u->refMark = true;
            v->refMark = true;
        }
        return x;
    }

    static inline char goneTag_ = 0;
    NodePool<VertexNode> vertexPool_;
    NodePool<EdgeNode> edgePool_;
    Vertex firstVertex_ = nullptr, lastVertex_ = nullptr;
    Edge firstEdge_ = nullptr, lastEdge_ = nullptr;
    size_t nVertices_ = 0, nEdges_ = 0;
};

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    SeqBaseGraph(int k, int32_t* counter) : DirectedGraph<V, E>(k, counter) {}
};

struct SeqStringVertex {
    std::string annotation;
    std::string sequence;
    bool refMark = false;
    int32_t id = -1;
};

struct MultiSampleKmerVertex {
    std::string annotation;
    const Kmer* kmer = nullptr;
    int32_t refMark = 0;
    int32_t id = -1;
    int32_t kmerId = -1;
};

struct SimpleEdge {
    SimpleEdge() = default;
    SimpleEdge(int32_t m, bool ref) : multiplicity(m), isRef(ref) {}
    std::string getLabel() const { return std::to_string(multiplicity); }
    int32_t multiplicity = 0;
    bool isRef = false;
};

// An edge of the k-mer graph: besides the total, the counts of the samples
// that passed it, of which the singleSampleCapacity largest are kept (with
// the creation count as one more entry).
struct MultiSampleEdge : SimpleEdge {
    MultiSampleEdge(bool ref, int32_t m, uint64_t capacity) { init(ref, m, capacity); }
    // A copy starts its sample counts afresh from the multiplicity.
    MultiSampleEdge(const MultiSampleEdge& o) : SimpleEdge() {
        init(o.isRef, o.multiplicity, o.singleSampleCapacity);
    }
    MultiSampleEdge& operator=(const MultiSampleEdge&) = delete;

    void incrementMultiplicity(int32_t n) {
        multiplicity += n;
        currentSampleCount += n;
    }
    void flushSingleSample() {
        // One kept count (the usual capacity): the push and pop of the heap
        // leave the larger of the two.
        if (singleSampleCapacity == 1 && sampleCounts.size() == 1) {
            sampleCounts.front() = std::max(sampleCounts.front(), uint64_t(currentSampleCount));
            currentSampleCount = 0;
            return;
        }
        sampleCounts.push_back(uint64_t(currentSampleCount));
        std::push_heap(sampleCounts.begin(), sampleCounts.end(), std::greater<uint64_t>());
        currentSampleCount = 0;
        if (sampleCounts.size() == singleSampleCapacity + 1) {
            std::pop_heap(sampleCounts.begin(), sampleCounts.end(), std::greater<uint64_t>());
            sampleCounts.pop_back();
        }
    }
    // The smallest kept count, as the pruning compares it (signed 32 bits).
    int32_t pruningMultiplicity() const { return int32_t(uint32_t(sampleCounts.front())); }
    std::string getLabel() const {
        return std::to_string(multiplicity) + "/" + std::to_string(pruningMultiplicity());
    }

    int64_t currentSampleCount = 0;
    uint64_t singleSampleCapacity = 0;
    // Holds at most the capacity plus one counts, inline up to kInlineCounts.
    static constexpr uint64_t kInlineCounts = 2;
    boost::container::small_vector<uint64_t, kInlineCounts> sampleCounts;

private:
    void init(bool ref, int32_t m, uint64_t capacity) {
        if (capacity == 0) throw std::runtime_error("singleSampleCapacity <= 0");
        isRef = ref;
        multiplicity = m;
        singleSampleCapacity = capacity;
        sampleCounts.clear();
        // GCC 12 sees an overflow in the inline buffer that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
        sampleCounts.emplace_back(uint64_t(int64_t(m)));
#pragma GCC diagnostic pop
        currentSampleCount = m;
    }
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    SeqKmerGraph(int k, int32_t capacity, int32_t* counter)
        : SeqBaseGraph(k, counter), singleSampleCapacity(capacity) {
        // Every edge gets this capacity; when its counts always fit inline
        // (the usual capacity of one), an edge frees nothing when destroyed.
        destroyEdges_ = edgeCapacity() >= MultiSampleEdge::kInlineCounts;
    }
    MultiSampleEdge createEdge(bool isRef, int32_t multiplicity) const {
        return MultiSampleEdge(isRef, multiplicity, edgeCapacity());
    }
    // The sample-count capacity every new edge of this graph gets.
    uint64_t edgeCapacity() const { return uint64_t(int64_t(singleSampleCapacity)); }
    int32_t singleSampleCapacity;
};

}  // namespace GRAPH

using SeqGraph = GRAPH::SeqBaseGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;
using SeqVertex = SeqGraph::Vertex;
using SeqEdge = SeqGraph::Edge;
using KmerGraph = GRAPH::SeqKmerGraph;
using KmerVertex = KmerGraph::Vertex;
using KmerEdge = KmerGraph::Edge;
