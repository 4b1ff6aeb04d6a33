/*
 * Finds up to K best-scoring base sequences from the source to the sink of a SeqGraph. A path's
 * score is the sum of the log10 shares its edges have of the usable weight leaving each vertex. A
 * depth-first stack solves children before parents; each vertex keeps its list, best first, in
 * rec, and a parent merges its children's lists through PathHeap. Vertex ids are renumbered first
 * because they index rec, and they keep the new values on return.
 */
#include "algo/assembler/bestpaths.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

namespace {

struct Item {
    bool isRef;
    double logWeight;
    const std::vector<Path>* paths;
    int index;
    double priority;
    // Rounding turns differences of mere floating-point noise into ties, which the heap then
    // settles by its fixed order.
    long long rank;  // priority * 1e8, rounded half away from zero
};

// A binary max-heap on the rounded priorities with fixed tie behaviour:
// an item rises only past strictly smaller parents, and sinking prefers the
// left child unless the right one is strictly greater.
class PathHeap {
public:
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    void push(Item it) {
        it.rank = std::llround(it.priority * 1e8);
        items_.push_back(it);
        size_t i = items_.size() - 1;
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!(items_[i].rank > items_[parent].rank)) break;
            std::swap(items_[i], items_[parent]);
            i = parent;
        }
    }
    // Needs a non-empty heap; solve keeps to this by never asking for more paths than there are
    // candidates.
    Item pop() {
        Item top = items_.front();
        items_.front() = items_.back();
        items_.pop_back();
        size_t i = 0, n = items_.size();
        for (;;) {
            size_t l = 2 * i + 1, r = l + 1;
            if (l >= n) break;
            size_t c = (r < n && items_[l].rank < items_[r].rank) ? r : l;
            if (!(items_[i].rank < items_[c].rank)) break;
            std::swap(items_[i], items_[c]);
            i = c;
        }
        return top;
    }

private:
    std::vector<Item> items_;
};

struct Record {
    bool done = false;
    bool active = false;
    std::vector<Path> paths;
};

}  // namespace

void searchBestPaths(SeqGraph& g, int K, std::vector<Path>& out, bool debug) {
    std::vector<int32_t> previousIds;
    std::vector<SeqVertex> byId;
    int32_t n = 0;
    for (SeqVertex v = g.firstVertex(); v; v = v->next) {
        previousIds.push_back(v->id);
        byId.push_back(v);
        v->id = n++;
    }
    std::vector<Record> rec(static_cast<size_t>(n));
    auto hasRef = [](const auto& edges) {
        for (SeqEdge e : edges)
            if (e->isRef) return true;
        return false;
    };
    SeqVertex source = g.liveRefSource(), sink = g.liveRefSink();
    // Fallback when the graph names no refSource: the first vertex that reference edges leave but
    // none enter. A lone vertex may have no reference edge at all, hence the n == 1 case.
    for (SeqVertex v = g.firstVertex(); v && !g.refSource && !source; v = v->next)
        if ((!hasRef(v->in) && hasRef(v->out)) || n == 1) source = v;
    for (SeqVertex v = g.firstVertex(); v && !g.refSink && !sink; v = v->next)
        if ((!hasRef(v->out) && hasRef(v->in)) || n == 1) sink = v;
    // Without a source, out is left as it was.
    if (!source) return;

    PathHeap heap;
    std::vector<Item> pending;
    auto solve = [&](SeqVertex v) {
        Record& r = rec[size_t(v->id)];
        if (v->out.empty()) {
            // A dead end other than the sink keeps an empty list, and its parents skip the edges
            // that lead to it.
            if (v == sink) r.paths.push_back(Path{0.0, v->sequence, true});
        } else {
            heap.clear();
            pending.clear();
            double total = 0;
            size_t candidates = 0;
            for (SeqEdge e : v->out) {
                const std::vector<Path>& tp = rec[size_t(e->target->id)].paths;
                if (tp.empty()) continue;
                // The floor of 0.5 keeps the logarithm finite for multiplicity 0. Only edges with
                // a path to the sink enter the total, so 3 and 1 become shares 0.75 and 0.25.
                double w = std::max(double(e->multiplicity), 0.5);
                total += w;
                candidates += tp.size();
                pending.push_back(Item{e->isRef, std::log10(w), &tp, 0, std::log10(w) + tp[0].score, 0});
            }
            // Weights as fractions of the total, pushed in edge order.
            const double lt = std::log10(total);
            // With nothing pending, total is 0 and lt is infinite, but this loop is then empty and
            // want is 0.
            for (Item& it : pending) {
                it.logWeight -= lt;
                it.priority -= lt;
                heap.push(it);
            }
            size_t want = std::min(size_t(K), candidates);
            r.paths.reserve(want);
            // The child lists are sorted best first, so one heap item per edge is enough: the
            // popped item is the best one left, and the next path of the same list takes its
            // place.
            while (r.paths.size() < want) {
                Item it = heap.pop();
                const Path& p = (*it.paths)[size_t(it.index)];
                r.paths.push_back(Path{it.logWeight + p.score, v->sequence + p.bases, p.isRef && it.isRef});
                if (size_t(it.index + 1) < it.paths->size()) {
                    ++it.index;
                    it.priority = it.logWeight + (*it.paths)[size_t(it.index)].score;
                    heap.push(it);
                }
            }
            if (debug) {
                std::ostringstream text;
                text << "id v" << previousIds[size_t(v->id)] << "\n";
                for (size_t i = 0; i < r.paths.size(); ++i)
                    text << i << " bases=" << r.paths[i].bases << ",isRef=" << (r.paths[i].isRef ? 't' : 'f')
                         << ",score=" << std::round(r.paths[i].score * 1e8) << "*.00000001\n";
                fputs(text.str().c_str(), stderr);
            }
        }
        r.done = true;
    };

    // Children before parents, with an explicit stack.
    std::vector<std::pair<SeqVertex, size_t>> stack;
    stack.reserve(std::max<size_t>(1, size_t(n) / 2));
    stack.push_back({source, 0});
    rec[size_t(source->id)].active = true;
    while (!stack.empty()) {
        auto& [v, next] = stack.back();
        if (next < v->out.size()) {
            SeqVertex t = v->out[next++]->target;
            Record& tr = rec[size_t(t->id)];
            // An edge back to an active vertex adds no path, as that vertex's list is still empty
            // when v is solved.
            if (!tr.done && !tr.active) {  // an active target would be a cycle
                tr.active = true;
                stack.push_back({t, 0});
            }
            continue;
        }
        // Copied first because v refers into the stack entry that pop_back destroys.
        SeqVertex done = v;
        stack.pop_back();
        solve(done);
    }
    out = std::move(rec[size_t(source->id)].paths);
}
