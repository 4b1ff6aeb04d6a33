// Sequence graphs for the tests, written as text:
//   "ACG CT G | 0>1:3r 0>2:1 1>2"
// vertices are sequences in list order (ids from the counter); an edge is
// source>target, then :multiplicity (default 1) and r for a reference edge.
#pragma once
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/graph.h"
#include "algo/assembler/graphops.h"
#include "asmtestutil.h"

struct TestGraph {
    int32_t counter = 0;
    std::unique_ptr<SeqGraph> g;
    std::vector<SeqVertex> v;

    explicit TestGraph(const std::string& text, int k = 3) : g(std::make_unique<SeqGraph>(k, &counter)) {
        std::istringstream in(text);
        std::string w;
        bool edges = false;
        while (in >> w) {
            if (w == "|") {
                edges = true;
                continue;
            }
            if (!edges) {
                SeqVertex x = g->addVertex();
                x->sequence = w == "-" ? "" : w;
                x->id = g->nextId();
                v.push_back(x);
                continue;
            }
            size_t gt = w.find('>'), colon = w.find(':');
            int a = std::stoi(w.substr(0, gt));
            int b = std::stoi(w.substr(gt + 1, colon == std::string::npos ? std::string::npos : colon - gt - 1));
            int m = 1;
            bool ref = !w.empty() && w.back() == 'r';
            if (colon != std::string::npos) m = std::stoi(w.substr(colon + 1));
            g->addOrUpdateEdge(v[size_t(a)], v[size_t(b)], GRAPH::SimpleEdge(m, ref));
        }
    }
};

// The graph as text: vertices "id:sequence" in list order, then edges
// "id>id:multiplicity" (r for reference) in edge-list order.
inline std::string graphText(const SeqGraph& g) {
    std::string s;
    for (SeqVertex x = g.firstVertex(); x; x = x->next)
        s += std::to_string(x->id) + ":" + (x->sequence.empty() ? "-" : x->sequence) + " ";
    s += "|";
    for (SeqEdge e = g.firstEdge(); e; e = e->next)
        s += " " + std::to_string(e->source->id) + ">" + std::to_string(e->target->id) + ":" +
             std::to_string(e->multiplicity) + (e->isRef ? "r" : "");
    return s;
}

// Every string spelled along a path from a vertex without in-edges to one
// without out-edges.
inline std::set<std::string> spelled(const SeqGraph& g) {
    std::set<std::string> out;
    std::vector<std::pair<SeqVertex, std::string>> stack;
    for (SeqVertex x = g.firstVertex(); x; x = x->next)
        if (x->in.empty()) stack.push_back({x, x->sequence});
    while (!stack.empty()) {
        auto [x, s] = stack.back();
        stack.pop_back();
        if (x->out.empty()) out.insert(s);
        for (SeqEdge e : x->out) stack.push_back({e->target, s + e->target->sequence});
    }
    return out;
}

// The string of the reference path: from the reference source along the
// first reference edge of each vertex.
inline std::string referenceString(const SeqGraph& g) {
    SeqVertex x = g.referenceSource();
    std::string s;
    while (x) {
        s += x->sequence;
        SeqVertex next = nullptr;
        for (SeqEdge e : x->out)
            if (e->isRef) {
                next = e->target;
                break;
            }
        x = next;
    }
    return s;
}
