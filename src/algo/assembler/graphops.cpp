#include "algo/assembler/graphops.h"

#include <deque>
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
    for (auto v = graph.firstVertex(); v;) {
        auto n = v->next;
        if (v->color != 3) graph.removeVertex(v);
        v = n;
    }
    graph.clearVertexColors();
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

std::unique_ptr<SeqGraph> makeSequenceGraph(const KmerGraph& graph, int32_t* seqVertexIdCounter) {
    auto seq = std::make_unique<SeqGraph>(graph.kmerSize, seqVertexIdCounter);
    std::vector<SeqVertex> twin;  // by the position kept in the k-mer vertex's colour
    twin.reserve(graph.vertexCount());
    for (KmerVertex v = graph.firstVertex(); v; v = v->next) {
        SeqVertex s = seq->addVertex();
        const Kmer* k = v->kmer;
        if (v->in.empty())
            s->sequence.assign(k->bases, k->length);
        else
            s->sequence.assign(1, k->bases[k->length - 1]);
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
