/*
 * Rewrites a sequence graph in place so that bases shared by neighbouring branches are stored
 * once. simplifyGraph zips first, then repeats simplifyCycle, which tries diamonds, tails, suffix
 * splitting, suffix merging and zipping in that order and stops at the first pass that changes the
 * graph. Diamonds and tails go through SplitSharedSequence: its constructor measures the shared
 * ends, buildSplitGraph lays out the replacement in a separate graph and applySplit swaps it in,
 * so the three must run in that order. Passes replace vertices instead of editing their sequences,
 * and new ids come from the graph's counter.
 */
#include "algo/assembler/simplify.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "algo/assembler/graphops.h"
#include "driver/logger.h"

namespace {
Logger simplifyLogger("SeqGraphUtil");

// A new vertex of the graph with its sequence and the next id.
SeqVertex newVertex(SeqGraph& g, std::string sequence) {
    SeqVertex v = g.addVertex();
    v->sequence = std::move(sequence);
    v->id = g.nextId();
    return v;
}

// A vertex copied from another graph, with the same id.
SeqVertex copyVertex(SeqGraph& g, SeqVertex from) {
    SeqVertex v = g.addVertex();
    v->annotation = from->annotation;
    v->sequence = from->sequence;
    // Keeping the id draws nothing from the counter; the split graph was built on the main graph's
    // counter, so a copied id cannot clash there.
    v->id = from->id;
    return v;
}

// Runs op on every vertex in list order, starting again from the first
// after every success, until a whole pass changes nothing.
template <class Op>
bool untilNoChange(SeqGraph& g, Op op) {
    bool any = false;
    for (SeqVertex v = g.firstVertex(); v;) {
        if (op(v)) {
            any = true;
            // A successful op may have removed v or its neighbours, so v->next must not be
            // followed; the walk restarts from the list head.
            v = g.firstVertex();
        } else {
            v = v->next;
        }
    }
    return any;
}
}  // namespace

namespace GRAPH {

// Measures the prefix and suffix common to all the vertices but leaves the graph alone, so a
// caller can look at the two strings and back out. If one sequence is empty, both stay empty.
SplitSharedSequence::SplitSharedSequence(SeqGraph* g, std::vector<SeqVertex> vertices)
    : graph(g), toSplit(std::move(vertices)) {
    if (toSplit.size() < 2) throw std::runtime_error("number of toSplits < 2");
    size_t m = toSplit[0]->sequence.size();
    for (SeqVertex v : toSplit) m = std::min(m, v->sequence.size());
    if (m < 1) return;
    const std::string& first = toSplit[0]->sequence;
    size_t p = 0;
    while (p < m && std::all_of(toSplit.begin(), toSplit.end(), [&](SeqVertex v) { return v->sequence[p] == first[p]; }))
        ++p;
    // The suffix may use only what the prefix left of the shortest sequence, or the two would
    // overlap. For ATA and ATCATA the prefix is AT, so the suffix is capped at one base, A,
    // although three match; the remainders are nothing and CAT.
    size_t s = 0;
    if (p < m)
        while (s < m - p && std::all_of(toSplit.begin(), toSplit.end(), [&](SeqVertex v) {
                   return v->sequence[v->sequence.size() - 1 - s] == first[first.size() - 1 - s];
               }))
            ++s;
    prefix = first.substr(0, p);
    suffix = first.substr(first.size() - s);
}

// Builds prefix, middles and suffix as a graph of their own, reading edge data from toSplit, so it
// must run while those vertices are still in the main graph.
void SplitSharedSequence::buildSplitGraph() {
    splitGraph = std::make_unique<SeqGraph>(graph->kmerSize, graph->idCounter);
    newMiddles.clear();
    prefixVertex = newVertex(*splitGraph, prefix);
    suffixVertex = newVertex(*splitGraph, suffix);
    for (SeqVertex x : toSplit) {
        // Only a single edge can be carried over as it is; with none or several, a
        // zero-multiplicity edge keeps just the vertex's reference mark.
        SimpleEdge toX = x->in.size() == 1 ? SimpleEdge(*x->in.front()) : SimpleEdge(0, x->refMark);
        SimpleEdge fromX = x->out.size() == 1 ? SimpleEdge(*x->out.front()) : SimpleEdge(0, x->refMark);
        const int r = int(x->sequence.size()) - int(prefix.size()) - int(suffix.size());
        if (r < 1) {
            // Nothing is left between prefix and suffix, so the vertex becomes a direct edge. Its
            // two edges fold into one: multiplicities 3 and 4 give 7, and it is reference if
            // either was.
            splitGraph->addOrUpdateEdge(prefixVertex, suffixVertex,
                                        SimpleEdge(toX.multiplicity + fromX.multiplicity, toX.isRef || fromX.isRef));
        } else {
            SeqVertex mid = newVertex(*splitGraph, x->sequence.substr(prefix.size(), size_t(r)));
            newMiddles.push_back(mid);
            splitGraph->addOrUpdateEdge(prefixVertex, mid, toX);
            splitGraph->addOrUpdateEdge(mid, suffixVertex, fromX);
        }
    }
}

void SplitSharedSequence::applySplit(SeqVertex top, SeqVertex bottom) {
    if (!splitGraph) throw std::runtime_error("splitGraph is NULL");
    // The old vertices can go first because buildSplitGraph has already copied their sequences and
    // edge data.
    for (SeqVertex x : toSplit) graph->removeVertex(x);
    // Split-graph vertices are mapped to graph vertices through the colour
    // of the split graph's vertices (an index into `twin`).
    std::vector<SeqVertex> twin;
    auto map = [&](SeqVertex from, SeqVertex to) {
        from->color = int32_t(twin.size());
        twin.push_back(to);
    };
    for (SeqVertex m : newMiddles) map(m, copyVertex(*graph, m));
    // True when every split vertex collapsed into the direct edge, which leaves no middles to hold
    // together.
    const bool onlyDirect = prefixVertex->out.size() == 1 && prefixVertex->out.front()->target == suffixVertex;
    // An empty prefix or suffix is normally dropped and the middles join top or bottom directly.
    // With no such neighbour, an empty vertex is still made to tie the middles together: tails
    // that share ten leading bases and then differ as G and T both end in an empty suffix vertex.
    const bool needPrefix = !prefix.empty() || (!top && !onlyDirect);
    const bool needSuffix = !suffix.empty() || (!bottom && !onlyDirect);
    SeqVertex upper = top, lower = bottom;
    if (needPrefix) {
        upper = copyVertex(*graph, prefixVertex);
        bool ref = std::any_of(prefixVertex->out.begin(), prefixVertex->out.end(), [](SeqEdge e) { return e->isRef; });
        // The joining edge gets multiplicity 1 and is reference if any branch below it is, so the
        // reference path stays connected.
        if (top) graph->addOrUpdateEdge(top, upper, SimpleEdge(1, ref));
    }
    map(prefixVertex, upper);
    if (needSuffix) {
        lower = copyVertex(*graph, suffixVertex);
        bool ref = std::any_of(suffixVertex->in.begin(), suffixVertex->in.end(), [](SeqEdge e) { return e->isRef; });
        if (bottom) graph->addOrUpdateEdge(lower, bottom, SimpleEdge(1, ref));
    }
    map(suffixVertex, lower);
    if (upper)
        for (SeqEdge e : prefixVertex->out) {
            if (e->target == suffixVertex) {
                if (lower) graph->addOrUpdateEdge(upper, lower, *e);
            } else {
                graph->addOrUpdateEdge(upper, twin[e->target->color], *e);
            }
        }
    if (lower)
        for (SeqEdge e : suffixVertex->in)
            if (e->source != prefixVertex) graph->addOrUpdateEdge(twin[e->source->color], lower, *e);
}

}  // namespace GRAPH

// Collects the chain heads first, then replaces each run of two or more vertices by one that holds
// their joined sequences. A closed ring without branches has no head and is left as it is.
bool zipChains(SeqGraph& g) {
    std::vector<SeqVertex> starts;
    for (SeqVertex v = g.firstVertex(); v; v = v->next) {
        if (v->out.size() != 1) continue;
        // The sole predecessor leads only here, so this vertex is the inside of a chain, not its
        // head.
        if (v->in.size() == 1 && v->in.front()->source->out.size() <= 1) continue;
        starts.push_back(v);
    }
    bool any = false;
    std::vector<SeqVertex> chain;
    // Chains grow only through vertices the test above kept out of starts, so merging one chain
    // never deletes a later head.
    for (SeqVertex start : starts) {
        chain.assign(1, start);
        for (SeqVertex last = start; last->out.size() == 1;) {
            SeqVertex t = last->out.front()->target;
            // Stops at a vertex that other edges enter, at a self-loop, and where the reference
            // mark changes, so a merged vertex does not mix marked and unmarked bases.
            if (t->in.size() != 1 || t == last || t->refMark != start->refMark) break;
            chain.push_back(t);
            last = t;
        }
        if (chain.size() == 1) continue;
        std::string seq;
        size_t length = 0;
        for (SeqVertex v : chain) length += v->sequence.size();
        seq.reserve(length);
        for (SeqVertex v : chain) seq += v->sequence;
        SeqVertex merged = newVertex(g, std::move(seq));
        // The outer edges are copied to the merged vertex before the chain is removed, while their
        // data can still be read.
        for (SeqEdge e : chain.back()->out) g.addOrUpdateEdge(merged, e->target, *e);
        for (SeqEdge e : chain.front()->in) g.addOrUpdateEdge(e->source, merged, *e);
        for (SeqVertex v : chain) g.removeVertex(v);
        any = true;
    }
    return any;
}

// Handles a top whose branches all meet again at one bottom. All checks come before the first
// change, so returning false leaves vertices and edges as they were.
bool mergeDiamonds(SeqGraph& g, SeqVertex top) {
    if (top->out.size() < 2) return false;
    std::vector<SeqVertex> middles;
    SeqVertex bottom = nullptr;
    for (SeqEdge e : top->out) {
        SeqVertex m = e->target;
        // A middle entered from elsewhere, or one that leads nowhere, would lose or gain paths if
        // it were split.
        if (m->in.size() != 1 || m->out.empty()) return false;
        for (SeqEdge o : m->out) {
            if (bottom && o->target != bottom) return false;
            bottom = o->target;
        }
        middles.push_back(m);
    }
    // Another edge into bottom means that the middles are not its only predecessors.
    if (bottom->in.size() != middles.size()) return false;
    GRAPH::SplitSharedSequence split(&g, middles);
    if (split.prefix.empty() && split.suffix.empty()) {
        g.nextId();  // the split graph's two vertices are drawn all the same
        g.nextId();
        return false;
    }
    split.buildSplitGraph();
    split.applySplit(top, bottom);
    return true;
}

// Like mergeDiamonds, but for branches that end right after top, so there is no bottom to join.
bool mergeTails(SeqGraph& g, SeqVertex top) {
    if (top->out.size() < 2) return false;
    std::vector<SeqVertex> tails;
    for (SeqEdge e : top->out) {
        SeqVertex t = e->target;
        if (!t->out.empty() || t->in.size() > 1) return false;
        tails.push_back(t);
    }
    GRAPH::SplitSharedSequence split(&g, tails);
    // One shared end must reach ten bases by itself: a prefix of 9 with a suffix of 4 is refused,
    // a prefix of 10 alone is enough.
    if (split.prefix.size() < 10 && split.suffix.size() < 10) return false;
    split.buildSplitGraph();
    split.applySplit(top, nullptr);
    return true;
}

// Splits the longest common suffix off all predecessors of v. Each gets its own copy of the suffix
// vertex; mergeSuffixAt can later fold these equal copies into v. For GGAC and TAC this gives GG
// to AC and T to AC, both leading to v.
bool splitCommonSuffixAt(SeqGraph& g, SeqVertex v) {
    if (!v) throw std::runtime_error("v is NULL_Vertex");
    if (v->in.size() < 2) return false;
    std::vector<SeqVertex> toSplit;
    for (SeqEdge e : v->in) {
        SeqVertex x = e->source;
        // Each predecessor must lead only to v and have no edge back from it. This also means that
        // no vertex in toSplit precedes another, so the incoming edges moved below never start at
        // a vertex about to be removed.
        if (x == v || x->out.size() != 1 || x->out.front()->target != v || g.findEdge(v, x)) return false;
        toSplit.push_back(x);
    }
    size_t shortest = toSplit[0]->sequence.size();
    for (SeqVertex x : toSplit) shortest = std::min(shortest, x->sequence.size());
    size_t s = 0;
    const std::string& first = toSplit[0]->sequence;
    while (s < shortest && std::all_of(toSplit.begin(), toSplit.end(), [&](SeqVertex x) {
               return x->sequence[x->sequence.size() - 1 - s] == first[first.size() - 1 - s];
           }))
        ++s;
    g.nextId();  // the suffix vertex's record is made whether or not it is used
    if (s == 0) return false;
    for (SeqVertex x : toSplit)
        if (g.isReferenceStart(x)) {
            // The reference start must keep bases of its own in front of the suffix, so the split
            // is refused if the suffix would use it up.
            if (x->sequence.size() == s) return false;
            break;
        }
    // If every predecessor is exactly the suffix, a split would only swap them for equal copies
    // and still report a change.
    if (std::all_of(toSplit.begin(), toSplit.end(), [&](SeqVertex x) { return x->sequence.size() == s; }))
        return false;
    const std::string suffix = first.substr(first.size() - s);
    std::vector<SeqEdge> doomed;
    for (SeqVertex x : toSplit) {
        SeqEdge out = x->out.front();
        SeqVertex suffixVertex = newVertex(g, suffix);
        // A predecessor equal to the suffix leaves no front part, so its incoming edges go
        // straight to the suffix vertex.
        SeqVertex inTarget = suffixVertex;
        if (x->sequence.size() > s) {
            inTarget = newVertex(g, x->sequence.substr(0, x->sequence.size() - s));
            g.addOrUpdateEdge(inTarget, suffixVertex, GRAPH::SimpleEdge(1, out->isRef));
            doomed.push_back(out);
        }
        g.addOrUpdateEdge(suffixVertex, out->target, *out);
        for (SeqEdge e : x->in) {
            g.addOrUpdateEdge(e->source, inTarget, *e);
            doomed.push_back(e);
        }
    }
    // Removal waits until here because the loops above are still walking these edge lists.
    for (SeqEdge e : doomed) g.removeEdge(e);
    for (SeqVertex x : toSplit) g.removeVertex(x);
    return true;
}

bool splitSuffixes(SeqGraph& g) {
    std::set<int32_t> tried;
    // Each id is tried once per call, even though the walk restarts after a success; vertices made
    // by a split carry new ids and so get their own try.
    return untilNoChange(g, [&](SeqVertex v) { return tried.insert(v->id).second && splitCommonSuffixAt(g, v); });
}

// Folds the predecessors of v into v when they all carry the same sequence and lead only to v: two
// AC vertices before v = GT become one ACGT that takes over the incoming edges of both. A single
// predecessor qualifies too.
bool mergeSuffixAt(SeqGraph& g, SeqVertex v) {
    if (v->in.empty()) return false;
    std::vector<SeqVertex> preds;
    for (SeqEdge e : v->in) {
        SeqVertex p = e->source;
        // A predecessor without incoming edges is a source of the graph and is kept apart.
        if (p->out.size() != 1 || p->out.front()->target != v || p->in.empty() || p == v) return false;
        if (!preds.empty() && p->sequence != preds[0]->sequence) return false;
        preds.push_back(p);
    }
    SeqVertex merged = newVertex(g, preds[0]->sequence + v->sequence);
    std::vector<SeqEdge> doomed;
    for (SeqVertex p : preds)
        for (SeqEdge e : p->in) {
            g.addOrUpdateEdge(e->source, merged, *e);
            doomed.push_back(e);
        }
    for (SeqEdge e : v->out) g.addOrUpdateEdge(merged, e->target, *e);
    for (SeqEdge e : doomed) g.removeEdge(e);
    for (SeqVertex p : preds) g.removeVertex(p);
    g.removeVertex(v);
    return true;
}

bool mergeSuffixes(SeqGraph& g) {
    return untilNoChange(g, [&](SeqVertex v) { return mergeSuffixAt(g, v); });
}

bool sameStructure(const SeqGraph& g, const SeqGraph& c) {
    if (g.kmerSize != c.kmerSize || g.vertexCount() != c.vertexCount() || g.edgeCount() != c.edgeCount())
        return false;
    std::vector<SeqVertex> partner;  // by the position kept in c's vertex colours
    partner.reserve(g.vertexCount());
    // Equal vertex counts, checked above, let both lists be walked in step with only one end test.
    // The colours of c's vertices are overwritten, although c is const.
    for (SeqVertex a = g.firstVertex(), b = c.firstVertex(); a; a = a->next, b = b->next) {
        if (a->id != b->id) return false;
        b->color = int32_t(partner.size());
        partner.push_back(a);
    }
    for (SeqEdge a = g.firstEdge(), b = c.firstEdge(); a; a = a->next, b = b->next)
        if (a->multiplicity != b->multiplicity || a->isRef != b->isRef || partner[b->source->color] != a->source ||
            partner[b->target->color] != a->target)
            return false;
    return true;
}

// Returns as soon as one pass changes something, so a later pass runs only on a graph where the
// earlier ones found nothing to do. The result tells simplifyGraph whether to go on.
bool simplifyCycle(SeqGraph& g, int cycle, const std::string& prefix, bool dumpFlag, int pruneFactor) {
    auto dump = [&](const char* step) {
        if (!dumpFlag) return;
        char name[64];
        // The step text is itself the format string and takes the cycle number.
        snprintf(name, sizeof name, step, cycle);
        dumpSeqGraph(stderr, g, prefix + name, pruneFactor);
    };
    dump("simplifyGraph.%d.1.dot");
    bool changed = untilNoChange(g, [&](SeqVertex v) { return mergeDiamonds(g, v); });
    dump("simplifyGraph.%d.2.diamonds.dot");
    if (changed) return true;
    changed = untilNoChange(g, [&](SeqVertex v) { return mergeTails(g, v); });
    dump("simplifyGraph.%d.2.tails.dot");
    if (changed) return true;
    changed = splitSuffixes(g);
    dump("simplifyGraph.%d.3.split_suffix.dot");
    if (changed) return true;
    changed = mergeSuffixes(g);
    dump("simplifyGraph.%d.4.merge_suffix.dot");
    if (changed) return true;
    return zipChains(g);
}

void simplifyGraph(bool dumpFlag, SeqGraph& g, const std::string& prefix, int maxCycles, int pruneFactor) {
    // This zip runs even when maxCycles is zero or negative.
    zipChains(g);
    if (maxCycles <= 0) return;
    std::unique_ptr<SeqGraph> copy;
    for (int i = 0;;) {
        if (!simplifyCycle(g, i, prefix, dumpFlag, pruneFactor)) break;
        // The first copy is taken after cycle 6, so comparing starts with cycle 7, each time
        // against the graph one cycle earlier.
        if (i > 5) {
            // A structure that came back is a loop that will not end.
            if (copy && sameStructure(g, *copy)) break;
            copy = copyGraph(g);
        }
        if (i + 1 == maxCycles) break;
        // Cycles count from 0, so the error comes after 101 cycles that all changed the graph; a
        // maxCycles from 1 to 101 ends the loop before that.
        if (++i > 100) {
            if (simplifyLogger.enabled(kLogWarn))
                simplifyLogger.log(kLogWarn,
                           "Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot");
            if (FILE* f = fopen((prefix + "debugMeMark.dot").c_str(), "w")) {
                dumpSeqGraph(f, g, "", pruneFactor);
                fclose(f);
            }
            char msg[96];
            snprintf(msg, sizeof msg, "Infinite loop detected in simplification routines for kmer graph %d", g.kmerSize);
            throw std::runtime_error(msg);
        }
    }
}
