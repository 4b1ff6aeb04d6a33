#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>

#include "algo/assembler/bestpaths.h"
#include "algo/assembler/graph.h"
#include "algo/assembler/graphops.h"
#include "algo/assembler/kmergraph.h"
#include "algo/assembler/simplify.h"
#include "graphtestutil.h"

using GRAPH::MultiSampleEdge;
using GRAPH::SimpleEdge;

TEST(Graph, MultiSampleEdgeKeepsTheLargestSampleCounts) {
    try {
        MultiSampleEdge e(false, 1, 0);
        FAIL();
    } catch (const std::runtime_error& x) {
        EXPECT_STREQ(x.what(), "singleSampleCapacity <= 0");
    }
    MultiSampleEdge one(false, 3, 1);
    EXPECT_EQ(one.pruningMultiplicity(), 3);  // the creation count
    one.incrementMultiplicity(2);
    one.flushSingleSample();                   // [3, 5] -> the smaller goes
    EXPECT_EQ(one.pruningMultiplicity(), 5);
    one.incrementMultiplicity(1);
    one.flushSingleSample();
    EXPECT_EQ(one.pruningMultiplicity(), 5);
    EXPECT_EQ(one.multiplicity, 6);
    EXPECT_EQ(one.getLabel(), "6/5");
    MultiSampleEdge two(true, 2, 2);
    two.flushSingleSample();  // pushes the 2 counted since creation next to the 2
    EXPECT_EQ(two.sampleCounts.size(), 2u);
    EXPECT_EQ(two.pruningMultiplicity(), 2);
    // A copy restarts from the multiplicity.
    two.incrementMultiplicity(7);
    MultiSampleEdge copy(two);
    EXPECT_EQ(copy.sampleCounts.size(), 1u);
    EXPECT_EQ(copy.pruningMultiplicity(), 9);
    EXPECT_TRUE(copy.isRef);
    EXPECT_EQ(SimpleEdge(4, false).getLabel(), "4");
}

TEST(Graph, EdgesVerticesAndReferenceEnds) {
    int32_t counter = 0;
    EXPECT_THROW(SeqGraph(0, &counter), std::runtime_error);
    TestGraph t("AC CG GT TT | 0>1 1>2");
    SeqGraph& g = *t.g;
    // An existing edge becomes a reference edge; no refMark is set then.
    g.addOrUpdateEdge(t.v[0], t.v[1], SimpleEdge(2, true));
    EXPECT_EQ(graphText(g), "0:AC 1:CG 2:GT 3:TT | 0>1:3r 1>2:1");
    EXPECT_FALSE(t.v[0]->refMark);
    g.addOrUpdateEdge(t.v[2], t.v[3], SimpleEdge(1, true));
    EXPECT_TRUE(t.v[2]->refMark && t.v[3]->refMark);
    EXPECT_EQ(g.referenceSource(), t.v[0]);
    EXPECT_EQ(g.referenceSink(), t.v[1]);  // the first without a reference out-edge
    EXPECT_FALSE(g.removeVertex(nullptr));
    g.removeEdge(g.findEdge(t.v[1], t.v[2]));
    EXPECT_EQ(graphText(g), "0:AC 1:CG 2:GT 3:TT | 0>1:3r 2>3:1r");

    // A lone vertex is both reference ends and stays; of two edgeless
    // vertices the first goes, and the second is then alone.
    TestGraph lone("ACGT");
    lone.g->removeSingletonOrphanVertices();
    EXPECT_EQ(lone.g->vertexCount(), 1u);
    EXPECT_EQ(lone.g->referenceSource(), lone.v[0]);
    EXPECT_EQ(lone.g->referenceSink(), lone.v[0]);
    TestGraph pair("AC GT");
    pair.g->removeSingletonOrphanVertices();
    EXPECT_EQ(pair.g->vertexCount(), 1u);
    EXPECT_EQ(pair.g->firstVertex(), pair.v[1]);
}

TEST(Graph, TrimCopyKeepConnected) {
    // Non-reference edges into the source and out of the sink go, with
    // what they leave alone.
    TestGraph t("A C G T X Y Z | 4>0 5>4 0>1:1r 1>2:1r 2>3:1r 3>6 1>6");
    trimNonRefEnds(*t.g);
    EXPECT_EQ(graphText(*t.g), "0:A 1:C 2:G 3:T 6:Z | 0>1:1r 1>2:1r 2>3:1r 1>6:1");

    TestGraph c("A C G | 0>1:2r 1>2:5 0>2");
    auto copy = copyGraph(*c.g);
    EXPECT_EQ(graphText(*copy), graphText(*c.g));
    EXPECT_EQ(c.counter, 3);  // no id drawn
    EXPECT_TRUE(copy->firstVertex()->refMark);

    // A side branch that never reaches the sink, and one that joins the
    // reference from a vertex the source cannot reach, are removed.
    TestGraph k("A C G T X Y | 0>1:1r 1>2:1r 2>3:1r 1>4 5>2");
    keepRefConnectedVertices(*k.g);
    EXPECT_EQ(graphText(*k.g), "0:A 1:C 2:G 3:T | 0>1:1r 1>2:1r 2>3:1r");
    TestGraph none("A C | 0>1");
    try {
        keepRefConnectedVertices(*none.g);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "must have ref source and sink");
    }
}

TEST(Graph, SequenceGraphFromKmerGraphAndDotText) {
    KmerTable table;
    KmerGraphInput input(3, 10);
    const char* ref = "ACGTTGCA";
    input.addSequence("ref", "XXX_UNNAMED_XXX", ref, 0, 8, 1, true);
    KmerGraphBuilder builder(4, 1, &table, &input, false, false);
    int32_t kc = 0, sc = 100;
    auto kg = builder.buildGraph(&kc, 0);
    ASSERT_TRUE(kg);
    auto sg = makeSequenceGraph(*kg, &sc);
    EXPECT_EQ(graphText(*sg), "100:ACGT 101:T 102:G 103:C 104:A | 100>101:1r 101>102:1r 102>103:1r 103>104:1r");
    EXPECT_TRUE(sg->firstVertex()->refMark);
    EXPECT_EQ(sg->firstVertex()->annotation, "+");

    std::string kdot = captured([&](FILE* f) { dumpKmerGraph(f, *kg, "k.dot", 2); });
    EXPECT_EQ(kdot.substr(0, kdot.find("\tMV_1")),
              "k.dot\ndigraph assemblyGraphs {\n"
              "\tMV_0_ACGT -> MV_1_CGTT [style=dotted,color=grey,label=\"1/1\"];\n"
              "\tMV_0_ACGT -> MV_1_CGTT [color=red];\n");
    EXPECT_NE(kdot.find("\tMV_0_ACGT [label=\"ACGT+\",shape=box]\n\tMV_1_CGTT [label=\"T+\",shape=box]\n"),
              std::string::npos);
    EXPECT_EQ(kdot.substr(kdot.size() - 2), "}\n");
    TestGraph t("AC G | 0>1:3");
    EXPECT_EQ(captured([&](FILE* f) { dumpSeqGraph(f, *t.g, "s", 2); }),
              "s\ndigraph assemblyGraphs {\n\tSV_0_AC -> SV_1_G [label=\"3\"];\n"
              "\tSV_0_AC [label=\"AC\",shape=box]\n\tSV_1_G [label=\"G\",shape=box]\n}\n");
}

namespace {
// Everything later steps can see of a sequence graph: vertices in list order
// with id, sequence, annotation, reference mark and their edge lists in
// order (by edge-list position), then the edges.
std::string fullText(const SeqGraph& g) {
    std::map<SeqEdge, int> pos;
    for (SeqEdge e = g.firstEdge(); e; e = e->next) pos.emplace(e, int(pos.size()));
    std::string s;
    for (SeqVertex x = g.firstVertex(); x; x = x->next) {
        s += std::to_string(x->id) + ":" + x->sequence + ":" + x->annotation + (x->refMark ? ":r" : ":") + " out";
        for (SeqEdge e : x->out) s += " " + std::to_string(pos.at(e));
        s += " in";
        for (SeqEdge e : x->in) s += " " + std::to_string(pos.at(e));
        s += "\n";
    }
    return s + graphText(g);
}
}  // namespace

// The zipped build against the three steps it stands for, on random k-mer
// graphs: mostly long paths (chains), side branches, reference stretches
// with non-reference ends to trim, lone vertices, and back edges (cycles,
// some through a chain, where the zipped build must decline).
TEST(Graph, ZippedSequenceGraphEqualsBuildTrimAndZip) {
    std::mt19937 rng(11);
    int zipped = 0, declined = 0;
    for (int round = 0; round < 400; ++round) {
        KmerTable table;
        const std::string bases = randomBases(rng, 200);
        int32_t kc = 0;
        KmerGraph g(5, 1, &kc);
        std::vector<KmerVertex> v;
        const int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; ++i) {
            KmerVertex x = g.addVertex();
            x->kmer = table.records[table.idOf(bases.data() + i, 5, kmerHash(bases.data() + i, 5))].kmer;
            x->id = g.nextId();
            if (rng() % 4 == 0) x->annotation = "+";
            v.push_back(x);
        }
        const int refBegin = int(rng() % n), refEnd = refBegin + int(rng() % (n - refBegin));
        const bool cyclic = round % 3 == 0;
        std::vector<std::pair<int, int>> pairs;
        for (int i = 0; i + 1 < n; ++i)
            if (rng() % 8 != 0) pairs.push_back({i, i + 1});
        for (int e = int(rng() % (n / 3 + 2)); e > 0; --e) {
            int a = int(rng() % n), c = int(rng() % n);
            if (a == c || (!cyclic && a > c)) continue;
            pairs.push_back({a, c});
        }
        std::shuffle(pairs.begin(), pairs.end(), rng);
        for (auto [a, c] : pairs)
            g.addEdgeIfAbsent(v[size_t(a)], v[size_t(c)],
                              g.createEdge(c == a + 1 && a >= refBegin && c <= refEnd, 1 + int(rng() % 4)));

        int32_t oldCounter = 7, newCounter = 7;
        auto old = makeSequenceGraph(g, &oldCounter);
        trimNonRefEnds(*old);
        zipChains(*old);
        auto fused = makeZippedSequenceGraph(g, &newCounter);
        if (!fused) {
            ++declined;
            EXPECT_EQ(newCounter, 7);
            continue;
        }
        ++zipped;
        EXPECT_EQ(fullText(*fused), fullText(*old)) << "round " << round;
        EXPECT_EQ(newCounter, oldCounter);
        EXPECT_EQ(fused->refSource, nullptr);
        EXPECT_EQ(fused->refSink, nullptr);
    }
    EXPECT_GT(zipped, 300);
    EXPECT_GT(declined, 0);
}

TEST(BestPaths, Examples) {
    std::vector<Path> paths;
    TestGraph chain("AC G T | 0>1:1r 1>2:1r");
    searchBestPaths(*chain.g, 128, paths, false);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].bases, "ACGT");
    EXPECT_TRUE(paths[0].isRef);
    EXPECT_EQ(paths[0].score, 0.0);

    // A bubble: reference multiplicity 3 against 1; an edge of
    // multiplicity 0 weighs 0.5; a dead end gives nothing.
    TestGraph bubble("A C G T X | 0>1:3r 0>2:1 1>3:1r 2>3:1 0>4:7");
    searchBestPaths(*bubble.g, 128, paths, false);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].bases, "ACT");
    EXPECT_DOUBLE_EQ(paths[0].score, std::log10(3.0 / 4));
    EXPECT_TRUE(paths[0].isRef);
    EXPECT_EQ(paths[1].bases, "AGT");
    EXPECT_DOUBLE_EQ(paths[1].score, std::log10(1.0 / 4));
    EXPECT_FALSE(paths[1].isRef);
    TestGraph zero("A C G T | 0>1:1r 0>2:0 1>3:1r 2>3:1");
    searchBestPaths(*zero.g, 1, paths, false);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_DOUBLE_EQ(paths[0].score, std::log10(1 / 1.5));
    // Ids became list positions.
    EXPECT_EQ(zero.v[3]->id, 3);
}

// Three equal priorities leave the heap in its own order, not first in
// first out: the last pushed rises past none, and taking the top moves the
// last item up.
TEST(BestPaths, TiesFollowTheHeapNotArrivalOrder) {
    TestGraph t("S A B C E | 0>1:1r 0>2:1 0>3:1 1>4:1r 2>4:1 3>4:1");
    std::vector<Path> paths;
    searchBestPaths(*t.g, 128, paths, false);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0].bases, "SAE");
    EXPECT_EQ(paths[1].bases, "SCE");
    EXPECT_EQ(paths[2].bases, "SBE");
}

// Random DAGs against brute force: every source-to-sink path scored as
// the sum of log10(w / W) over its edges, best first where rounded scores
// differ.
TEST(BestPaths, AgreesWithEnumeration) {
    std::mt19937 rng(17);
    for (int round = 0; round < 200; ++round) {
        int n = 3 + int(rng() % 10);
        int32_t counter = 0;
        SeqGraph g(3, &counter);
        std::vector<SeqVertex> v;
        for (int i = 0; i < n; ++i) {
            SeqVertex x = g.addVertex();
            x->sequence = std::string(1, "ACGT"[i % 4]) + std::to_string(i);
            x->id = g.nextId();
            v.push_back(x);
        }
        for (int i = 0; i + 1 < n; ++i) g.addOrUpdateEdge(v[i], v[i + 1], SimpleEdge(int(rng() % 6), true));
        for (int e = 0; e < n; ++e) {
            int a = int(rng() % n), b = int(rng() % n);
            if (a == b) continue;
            if (a > b) std::swap(a, b);
            g.addOrUpdateEdge(v[a], v[b], SimpleEdge(int(rng() % 6), false));
        }
        // Brute force: weights over the edges towards vertices with paths.
        std::map<SeqVertex, bool> reaches;
        for (int i = n - 1; i >= 0; --i) {
            bool r = i == n - 1;
            for (SeqEdge e : v[i]->out) r = r || reaches[e->target];
            reaches[v[i]] = r;
        }
        std::vector<std::pair<double, std::string>> all;
        std::vector<std::tuple<SeqVertex, double, std::string>> stack{{v[0], 0.0, v[0]->sequence}};
        while (!stack.empty()) {
            auto [x, s, b] = stack.back();
            stack.pop_back();
            if (x == v[n - 1]) all.push_back({s, b});
            double W = 0;
            for (SeqEdge e : x->out)
                if (reaches[e->target]) W += std::max(e->multiplicity, 0) == 0 ? 0.5 : e->multiplicity;
            for (SeqEdge e : x->out)
                if (reaches[e->target]) {
                    double w = e->multiplicity == 0 ? 0.5 : e->multiplicity;
                    stack.push_back({e->target, s + std::log10(w / W), b + e->target->sequence});
                }
        }
        std::vector<Path> paths;
        searchBestPaths(g, 1000, paths, false);
        ASSERT_EQ(paths.size(), all.size());
        std::map<std::string, double> want;
        for (auto& [s, b] : all) want[b] = s;
        for (size_t i = 0; i < paths.size(); ++i) {
            ASSERT_TRUE(want.count(paths[i].bases)) << paths[i].bases;
            EXPECT_NEAR(paths[i].score, want[paths[i].bases], 1e-9);
            if (i) {
                EXPECT_LE(std::llround(paths[i].score * 1e8), std::llround(paths[i - 1].score * 1e8));
            }
        }
        // K = 3 keeps the three best.
        std::vector<Path> best3;
        for (SeqVertex x = g.firstVertex(); x; x = x->next) x->id = 0;
        searchBestPaths(g, 3, best3, false);
        ASSERT_EQ(best3.size(), std::min<size_t>(3, paths.size()));
        for (size_t i = 0; i < best3.size(); ++i) EXPECT_NEAR(best3[i].score, paths[i].score, 1e-9);
    }
}
