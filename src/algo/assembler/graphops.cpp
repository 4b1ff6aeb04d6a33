#include "algo/assembler/graphops.h"

#include <deque>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "algo/assembler/kmergraph.h"

using GRAPH::kBlack;
using GRAPH::kWhite;

void trimNonRefEnds(SeqGraph& graph) {
    SeqVertex source = graph.refSource ? graph.liveRefSource() : graph.referenceSource();
    SeqVertex sink = graph.refSink ? graph.liveRefSink() : graph.referenceSink();
    if (!source || !sink) return;
    for (SeqEdge e = graph.firstEdge(); e; e = e->next) e->color = kWhite;
    // Each side: walk away from the end over non-reference edges, noting
    // them (each edge once); they go when the walk is over.
    auto strip = [&graph](SeqVertex end, bool backward) {
        std::deque<SeqEdge> work(backward ? end->in.begin() : end->out.begin(),
                                 backward ? end->in.end() : end->out.end());
        std::vector<SeqEdge> doomed;
        while (!work.empty()) {
            SeqEdge e = work.front();
            work.pop_front();
            if (e->color == kBlack) continue;
            e->color = kBlack;
            if (e->isRef) continue;
            SeqVertex next = backward ? e->source : e->target;
            auto& more = backward ? next->in : next->out;
            work.insert(work.end(), more.begin(), more.end());
            doomed.push_back(e);
        }
        for (SeqEdge e : doomed) graph.removeEdge(e);
    };
    strip(source, true);
    strip(sink, false);
    graph.removeSingletonOrphanVertices();
}

std::unique_ptr<SeqGraph> copyGraph(const SeqGraph& graph) {
    auto copy = std::make_unique<SeqGraph>(graph.kmerSize, graph.idCounter);
    // Vertex colours hold the position of each vertex's twin.
    std::vector<SeqVertex> twin;
    twin.reserve(graph.vertexCount());
    for (SeqVertex v = graph.firstVertex(); v; v = v->next) {
        SeqVertex c = copy->addVertex();
        c->annotation = v->annotation;
        c->sequence = v->sequence;
        c->id = v->id;
        v->color = int32_t(twin.size());
        twin.push_back(c);
    }
    for (SeqEdge e = graph.firstEdge(); e; e = e->next)
        copy->addOrUpdateEdge(twin[e->source->color], twin[e->target->color], *e);
    return copy;
}

namespace {
// Marks with `bit` every vertex reachable from start (forward or backward).
template <class G>
void markReachable(typename G::Vertex start, bool forward, int32_t bit, size_t reserve) {
    std::vector<typename G::Vertex> stack;
    stack.reserve(std::max<size_t>(1, reserve));
    stack.push_back(start);
    start->color |= bit;
    while (!stack.empty()) {
        auto v = stack.back();
        stack.pop_back();
        for (auto e : forward ? v->out : v->in) {
            auto w = forward ? e->target : e->source;
            if (!(w->color & bit)) {
                w->color |= bit;
                stack.push_back(w);
            }
        }
    }
}

template <class G>
void keepRefConnected(G& graph) {
    auto source = graph.referenceSource();
    auto sink = graph.referenceSink();
    if (!source || !sink) throw std::runtime_error("must have ref source and sink");
    graph.clearVertexColors();
    markReachable<G>(source, true, 1, graph.vertexCount() / 2);
    markReachable<G>(sink, false, 2, graph.vertexCount() / 2);
    // The kept ones are left white on the way.
    for (auto v = graph.firstVertex(); v;) {
        auto n = v->next;
        if (v->color != 3)
            graph.removeVertex(v);
        else
            v->color = kWhite;
        v = n;
    }
}

// The dot text of either graph.
template <class G, class Name, class Label>
void writeDot(FILE* f, const G& graph, const std::string& title, int pruneFactor, Name name, Label label) {
    // A dump on standard error is named by a first line; a file is not.
    std::string text = (title.empty() ? "" : title + "\n") + "digraph assemblyGraphs {\n";
    for (auto e = graph.firstEdge(); e; e = e->next) {
        std::string src = name(e->source), dst = name(e->target);
        const char* style = e->multiplicity >= 1 && e->multiplicity <= pruneFactor ? "style=dotted,color=grey," : "";
        text += "\t" + src + " -> " + dst + " [" + style + "label=\"" + e->getLabel() + "\"];\n";
        if (e->isRef) text += "\t" + src + " -> " + dst + " [color=red];\n";
    }
    for (auto v = graph.firstVertex(); v; v = v->next)
        text += "\t" + name(v) + " [label=\"" + label(v) + v->annotation + "\",shape=box]\n";
    text += "}\n";
    fwrite(text.data(), 1, text.size(), f);
}
}  // namespace

void keepRefConnectedVertices(SeqGraph& graph) { keepRefConnected(graph); }
void keepRefConnectedVertices(KmerGraph& graph) { keepRefConnected(graph); }

namespace {
// The bases a k-mer vertex gives its sequence vertex.
inline std::string_view sequenceOf(KmerVertex v) {
    const Kmer* k = v->kmer;
    return v->in.empty() ? std::string_view(k->bases, size_t(k->length))
                         : std::string_view(k->bases + k->length - 1, 1);
}
}  // namespace

std::unique_ptr<SeqGraph> makeSequenceGraph(const KmerGraph& graph, int32_t* seqVertexIdCounter) {
    auto seq = std::make_unique<SeqGraph>(graph.kmerSize, seqVertexIdCounter);
    std::vector<SeqVertex> twin;  // by the position kept in the k-mer vertex's colour
    twin.reserve(graph.vertexCount());
    for (KmerVertex v = graph.firstVertex(); v; v = v->next) {
        SeqVertex s = seq->addVertex();
        s->sequence.assign(sequenceOf(v));
        s->annotation = v->annotation;
        s->id = seq->nextId();
        v->color = int32_t(twin.size());
        twin.push_back(s);
    }
    for (KmerEdge e = graph.firstEdge(); e; e = e->next)
        seq->addOrUpdateEdge(twin[e->source->color], twin[e->target->color],
                             GRAPH::SimpleEdge(e->multiplicity, e->isRef));
    return seq;
}

namespace {
// Scratch of the zipped build, kept per thread (a region builds a graph per
// k-mer size). Vertices and edges are numbered by list position (kept in
// their colours); after the first two walks everything but the trimming
// and the vertices made works on these arrays, not on the nodes.
struct ZipScratch {
    std::vector<KmerVertex> vertices;
    std::vector<KmerEdge> edges;
    std::vector<int32_t> from, to;    // per edge: its ends
    std::vector<uint8_t> visited;     // per edge: reached by the trimming walk
    std::vector<uint8_t> trimmed;     // per edge: gone with the non-reference ends
    std::vector<int32_t> nIn, nOut;   // per vertex: edges left after trimming
    std::vector<int32_t> pred, succ;  // per vertex: the source of its in-edge, the target of its out-edge
    std::vector<uint8_t> refIn, refOut;  // per vertex: has a reference in-edge, out-edge
    std::vector<int32_t> chain;       // per vertex: its chain, -1 for none, -2 when trimmed away
    std::vector<int32_t> members;     // the chains' vertices, chain by chain
    std::vector<int32_t> chainBegin;  // where each chain starts in members (one more entry at the end)
    std::vector<KmerEdge> work;
    std::vector<SeqVertex> twin;      // per vertex: its sequence vertex or its chain's placeholder
    std::vector<SeqVertex> placeholder;
};

}  // namespace

std::unique_ptr<SeqGraph> makeZippedSequenceGraph(KmerGraph& graph, int32_t* seqVertexIdCounter) {
    thread_local ZipScratch z;
    const size_t N = graph.vertexCount(), E = graph.edgeCount();
    z.vertices.resize(N);
    z.nIn.resize(N);
    z.nOut.resize(N);
    size_t i = 0;
    for (KmerVertex v = graph.firstVertex(); v; v = v->next, ++i) {
        v->color = int32_t(i);
        z.vertices[i] = v;
        z.nIn[i] = int32_t(v->in.size());
        z.nOut[i] = int32_t(v->out.size());
    }
    z.edges.resize(E);
    z.from.resize(E);
    z.to.resize(E);
    z.refIn.assign(N, 0);
    z.refOut.assign(N, 0);
    size_t j = 0;
    for (KmerEdge e = graph.firstEdge(); e; e = e->next, ++j) {
        e->color = int32_t(j);
        z.edges[j] = e;
        const int32_t f = e->source->color, t = e->target->color;
        z.from[j] = f;
        z.to[j] = t;
        if (e->isRef) z.refOut[size_t(f)] = z.refIn[size_t(t)] = 1;
    }
    z.trimmed.assign(E, 0);

    // The trimming of the non-reference ends, as on the new sequence graph
    // (no recorded ends there): the ends are the first vertices that look
    // like them.
    size_t source = N, sink = N;
    for (i = 0; i < N && source == N; ++i)
        if (!z.refIn[i] && (z.refOut[i] || N == 1)) source = i;
    for (i = 0; i < N && sink == N; ++i)
        if (!z.refOut[i] && (z.refIn[i] || N == 1)) sink = i;
    const bool trim = source < N && sink < N;
    if (trim) {
        z.visited.assign(E, 0);
        auto strip = [](KmerVertex end, bool backward) {
            const auto& first = backward ? end->in : end->out;
            z.work.assign(first.begin(), first.end());
            for (size_t h = 0; h < z.work.size(); ++h) {
                KmerEdge e = z.work[h];
                if (z.visited[size_t(e->color)]) continue;
                z.visited[size_t(e->color)] = 1;
                if (e->isRef) continue;
                KmerVertex next = backward ? e->source : e->target;
                const auto& more = backward ? next->in : next->out;
                z.work.insert(z.work.end(), more.begin(), more.end());
                z.trimmed[size_t(e->color)] = 1;
                --z.nOut[size_t(e->source->color)];
                --z.nIn[size_t(e->target->color)];
            }
        };
        strip(z.vertices[source], true);
        strip(z.vertices[sink], false);
    }
    // The other end of a vertex's only in-edge and only out-edge.
    z.pred.resize(N);
    z.succ.resize(N);
    for (j = 0; j < E; ++j)
        if (!z.trimmed[j]) {
            z.succ[size_t(z.from[j])] = z.to[j];
            z.pred[size_t(z.to[j])] = z.from[j];
        }

    // The chains the zip would merge, from their starts in list order; each
    // vertex past a start has one in-edge from a vertex with one out-edge,
    // so it belongs to one chain only. A vertex left without edges goes
    // first, unless it is the last one.
    z.chain.assign(N, -1);
    z.members.clear();
    z.chainBegin.assign(1, 0);
    size_t left = N;
    for (i = 0; i < N; ++i) {
        if (z.nOut[i] != 1) {
            if (trim && z.nOut[i] == 0 && z.nIn[i] == 0 && left != 1) {
                z.chain[i] = -2;
                --left;
            }
            continue;
        }
        if (z.nIn[i] == 1 && z.nOut[size_t(z.pred[i])] <= 1) continue;
        const size_t begin = z.members.size();
        const bool mark = z.refIn[i] || z.refOut[i];
        z.members.push_back(int32_t(i));
        for (size_t last = i; z.nOut[last] == 1;) {
            const size_t t = size_t(z.succ[last]);
            if (z.nIn[t] != 1 || t == last || (z.refIn[t] || z.refOut[t]) != mark) break;
            z.members.push_back(int32_t(t));
            last = t;
        }
        if (z.members.size() - begin == 1) {
            z.members.pop_back();
            continue;
        }
        const int32_t c = int32_t(z.chainBegin.size() - 1);
        for (size_t m = begin; m < z.members.size(); ++m) {
            if (z.chain[size_t(z.members[m])] != -1) return nullptr;
            z.chain[size_t(z.members[m])] = c;
        }
        z.chainBegin.push_back(int32_t(z.members.size()));
    }
    // A chain whose last vertex leads back into it would change its
    // neighbours' edge counts when merged: the stepwise build handles it.
    // (An edge within a chain from any other vertex leads to the next one.)
    for (j = 0; j < E; ++j) {
        const int32_t f = z.from[j], c = z.chain[size_t(f)];
        if (c >= 0 && c == z.chain[size_t(z.to[j])] && !z.trimmed[j] && z.members[size_t(z.chainBegin[size_t(c) + 1] - 1)] == f)
            return nullptr;
    }

    // The graph the zip leaves: the vertices outside chains keep their ids
    // and order; each chain stands as one placeholder (a chain's inner edges
    // are dropped, its outer ones keep their places in every list) that is
    // then merged as the zip merges the chain, so that the new edges come in
    // the same order.
    const size_t nChains = z.chainBegin.size() - 1;
    auto seq = std::make_unique<SeqGraph>(graph.kmerSize, seqVertexIdCounter);
    const int32_t base = *seqVertexIdCounter;
    z.twin.resize(N);
    z.placeholder.assign(nChains, nullptr);
    for (i = 0; i < N; ++i) {
        const int32_t c = z.chain[i];
        if (c == -2) continue;
        if (c >= 0) {
            if (!z.placeholder[size_t(c)]) z.placeholder[size_t(c)] = seq->addVertex();
            z.twin[i] = z.placeholder[size_t(c)];
            continue;
        }
        SeqVertex s = seq->addVertex();
        s->sequence.assign(sequenceOf(z.vertices[i]));
        if (!z.vertices[i]->annotation.empty()) s->annotation = z.vertices[i]->annotation;
        s->id = base + int32_t(i);
        z.twin[i] = s;
    }
    for (j = 0; j < E; ++j) {
        const int32_t f = z.from[j], t = z.to[j];
        if (z.trimmed[j] || (z.chain[size_t(f)] >= 0 && z.chain[size_t(f)] == z.chain[size_t(t)])) continue;
        seq->addNewEdge(z.twin[size_t(f)], z.twin[size_t(t)], z.edges[j]->multiplicity, z.edges[j]->isRef);
    }
    *seqVertexIdCounter = base + int32_t(N);
    for (size_t c = 0; c < nChains; ++c) {
        SeqVertex p = z.placeholder[c];
        SeqVertex merged = seq->addVertex();
        // Past the first, every chain vertex has an in-edge: one base each.
        const int32_t* m = z.members.data() + z.chainBegin[c];
        const int32_t* end = z.members.data() + z.chainBegin[c + 1];
        const std::string_view head = sequenceOf(z.vertices[size_t(*m)]);
        std::string& bases = merged->sequence;
        bases.resize(head.size() + size_t(end - m - 1));
        char* out = std::copy(head.begin(), head.end(), bases.data());
        for (++m; m != end; ++m) {
            const Kmer* k = z.vertices[size_t(*m)]->kmer;
            *out++ = k->bases[k->length - 1];
        }
        merged->id = seq->nextId();
        for (SeqEdge e : p->out) seq->addOrUpdateEdge(merged, e->target, *e);
        for (SeqEdge e : p->in) seq->addOrUpdateEdge(e->source, merged, *e);
        seq->removeVertex(p);
    }
    return seq;
}

std::string kmerVertexName(KmerVertex v) {
    return "MV_" + std::to_string(v->id) + "_" + std::string(v->kmer->bases, v->kmer->length);
}

void dumpSeqGraph(FILE* f, const SeqGraph& graph, const std::string& name, int pruneFactor) {
    writeDot(
        f, graph, name, pruneFactor, [](SeqVertex v) { return "SV_" + std::to_string(v->id) + "_" + v->sequence; },
        [](SeqVertex v) { return v->sequence; });
}

void dumpKmerGraph(FILE* f, const KmerGraph& graph, const std::string& name, int pruneFactor) {
    writeDot(f, graph, name, pruneFactor, kmerVertexName, [](KmerVertex v) {
        const Kmer* k = v->kmer;
        return v->in.empty() ? std::string(k->bases, k->length) : std::string(1, k->bases[k->length - 1]);
    });
}
