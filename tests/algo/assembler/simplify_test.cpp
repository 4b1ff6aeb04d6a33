/*
 * Checks the graph simplification steps one at a time on small graphs written as text, then whole
 * cycles and full runs on random regions. The larger tests rest on one property: simplifying may
 * change vertices and edges, but neither the set of strings the graph spells nor its reference
 * string. Ids are compared too, because the steps draw them from a counter and a different order
 * of draws would show in the text. Random graphs with cycles are skipped, as their spelled strings
 * have no end.
 */
#include "algo/assembler/simplify.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "algo/assembler/bestpaths.h"
#include "algo/assembler/kmergraph.h"
#include "graphtestutil.h"

TEST(Simplify, Examples) {
    // Graphs are written as the bases of the vertices, then after the bar the edges as
    // from>to:weight, with r for a reference edge and weight 1 when none is given. In the after
    // text each vertex carries its id. The counter is the next free id, so it also shows ids drawn
    // for vertices that were not kept.
    struct Case {
        const char* graph;
        const char* step;
        bool changed;
        const char* after;
        int counter;
    } cases[] = {
        // A chain becomes one vertex; vertices of different refMark stay apart.
        {"A C G T | 0>1 1>2 2>3", "zip", true, "4:ACGT |", 5},
        {"A C G | 0>1:1r 1>2", "zip", true, "2:G 3:AC | 3>2:1", 4},
        // A diamond without shared bases changes nothing, yet draws 2 ids.
        {"A C G T | 0>1 0>2 1>3 2>3", "diamond", false, "0:A 1:C 2:G 3:T | 0>1:1 0>2:1 1>3:1 2>3:1", 6},
        {"A CTTG CAAG T | 0>1:2 0>2:3 1>3:2 2>3:3", "diamond", true,
         "0:A 3:T 6:TT 7:AA 4:C 5:G | 0>4:1 5>3:1 4>6:2 4>7:3 6>5:2 7>5:3", 8},
        // A middle that is only the shared prefix and suffix: a direct edge.
        {"A CG CTG T | 0>1:2 0>2:1 1>3:5 2>3:1", "diamond", true,
         "0:A 3:T 6:T 4:C 5:G | 0>4:1 5>3:1 4>5:7 4>6:1 6>5:1", 7},
        // Tails: nine shared bases each side are not enough, ten are.
        {"A GGGGGGGGGACTTTTTTTTT GGGGGGGGGGTTTTTTTTTT | 0>1 0>2", "tail", false,
         "0:A 1:GGGGGGGGGACTTTTTTTTT 2:GGGGGGGGGGTTTTTTTTTT | 0>1:1 0>2:1", 3},
        {"A ACTTTTTTTTTT GTTTTTTTTTTT | 0>1 0>2", "tail", true,
         "0:A 5:AC 6:GT 4:TTTTTTTTTT | 0>5:1 0>6:1 5>4:0 6>4:0", 7},
        // Splitting a common suffix: ids for the unused record, then suffix
        // before prefix per predecessor.
        {"TG AG C | 0>2 1>2", "split", true, "2:C 4:G 5:T 6:G 7:A | 5>4:1 4>2:1 7>6:1 6>2:1", 8},
        {"A C T G G | 0>3 1>4 3>2 4>2", "split", false, "0:A 1:C 2:T 3:G 4:G | 0>3:1 1>4:1 3>2:1 4>2:1", 6},
        {"G AG C X | 0>2:1r 1>2 2>3:1r", "split", false, "0:G 1:AG 2:C 3:X | 0>2:1r 1>2:1 2>3:1r", 5},
        // One predecessor with in-edges and a single out-edge merges.
        {"A C G | 0>1 1>2", "merge", true, "0:A 3:CG | 0>3:1", 4},
    };
    // Two results worth tracing: in the CG and CTG diamond the direct edge 4>5:7 is the in-edge 2
    // plus the out-edge 5 of the vanished CG. In the merged tails the suffix is 4 and the rests
    // are 5 and 6, while id 3 was drawn without leaving a vertex.
    for (const Case& c : cases) {
        TestGraph t(c.graph);
        std::string step = c.step;
        bool changed = false;
        if (step == "zip") changed = zipChains(*t.g);
        if (step == "diamond") changed = mergeDiamonds(*t.g, t.v[0]);
        if (step == "tail") changed = mergeTails(*t.g, t.v[0]);
        // Works on the third vertex of the list, so a split case must write the vertex whose
        // predecessors are compared in third place.
        if (step == "split") changed = splitCommonSuffixAt(*t.g, t.g->firstVertex()->next->next);
        if (step == "merge") changed = mergeSuffixAt(*t.g, t.v.back());
        EXPECT_EQ(changed, c.changed) << c.graph;
        EXPECT_EQ(graphText(*t.g), c.after) << c.graph;
        EXPECT_EQ(t.counter, c.counter) << c.graph;
    }
    TestGraph one("A");
    EXPECT_THROW(GRAPH::SplitSharedSequence(one.g.get(), {one.v[0]}), std::runtime_error);
    try {
        splitCommonSuffixAt(*one.g, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "v is NULL_Vertex");
    }
    // One vertex alone is refused above, but the same vertex listed twice is accepted. applySplit
    // then throws because no split has been made yet.
    GRAPH::SplitSharedSequence split(one.g.get(), {one.v[0], one.v[0]});
    try {
        split.applySplit(nullptr, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "splitGraph is NULL");
    }
}

// A cycle ends with the first family that changed the graph, with or
// without dumps; maxCycles 1 runs one cycle.
TEST(Simplify, CyclesAndDumps) {
    const char* text =
        "S CTTG CAAG T ACTTTTTTTTTT GTTTTTTTTTTT | 0>1:2r 0>2:3 1>3:2r 2>3:3 3>4 3>5";
    TestGraph plain(text), dumped(text), once(text);
    EXPECT_TRUE(simplifyCycle(*plain.g, 0, "p.", false));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(simplifyCycle(*dumped.g, 0, "p.", true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(graphText(*plain.g), graphText(*dumped.g));
    EXPECT_EQ(plain.counter, dumped.counter);
    EXPECT_NE(err.find("p.simplifyGraph.0.1.dot\ndigraph assemblyGraphs {"), std::string::npos);
    EXPECT_NE(err.find("p.simplifyGraph.0.2.diamonds.dot\n"), std::string::npos);
    EXPECT_EQ(err.find("tails.dot"), std::string::npos);
    // S, T, the shared C and G, the middles TT and AA, and two whole tails make eight. Merged
    // tails would add a vertex for their ten shared bases.
    EXPECT_EQ(plain.g->vertexCount(), 8u);  // the tails are still apart

    simplifyGraph(false, *once.g, "", 1);
    std::set<std::string> before = spelled(*TestGraph(text).g);
    EXPECT_EQ(spelled(*once.g), before);
    TestGraph all(text);
    simplifyGraph(false, *all.g, "", 2147483647);
    EXPECT_LT(all.g->vertexCount(), once.g->vertexCount());
    EXPECT_EQ(spelled(*all.g), before);
    // The r edges run through S, CTTG and T; the tails hang on unmarked edges and so are not part
    // of the reference.
    EXPECT_EQ(referenceString(*all.g), "SCTTGT");
}

namespace {
// A region's sequence graph: a reference and reads carrying a few SNPs and
// indels, threaded with k = 10.
struct RandomRegion {
    std::string ref;
    std::vector<std::string> reads;
    KmerTable table;
    KmerGraphInput input{10, 0};
    // Each region has its own counters starting at 0, so ids do not depend on the regions built
    // before it or on other threads.
    int32_t kc = 0, sc = 0;
    std::unique_ptr<SeqGraph> seq;

    explicit RandomRegion(unsigned seed) {
        std::mt19937 rng(seed);
        ref = randomBases(rng, 80 + int(rng() % 80));
        int variants = 1 + int(rng() % 5);
        for (int v = 0; v < variants; ++v) {
            std::string r = ref;
            // The variant falls between offset 15 and size - 16, and at most 9 bases are cut from
            // the front of the read, so at least 6 read bases remain before it.
            int at = 15 + int(rng() % (ref.size() - 30));
            int kind = int(rng() % 3);
            if (kind == 0) r[at] = r[at] == 'A' ? 'G' : 'A';
            if (kind == 1) r.erase(at, 1 + rng() % 4);
            if (kind == 2) r.insert(at, randomBases(rng, 1 + int(rng() % 4)));
            int b = int(rng() % 10), e = int(r.size()) - int(rng() % 10);
            reads.push_back(r.substr(b, e - b));
        }
        input.addSequence("ref", "XXX_UNNAMED_XXX", ref.data(), 0, int(ref.size()), 1, true);
        for (auto& r : reads) input.addSequence("r", "s", r.data(), 0, int(r.size()), 2, false);
        KmerGraphBuilder b(10, 1, &table, &input, false, false);
        auto kg = b.buildGraph(&kc, 0);
        // Without a k-mer graph seq stays null, and the tests pass over that seed.
        if (kg) seq = makeSequenceGraph(*kg, &sc);
    }
};

bool acyclic(const SeqGraph& g) {
    // Kahn's count over a copy of the in-degrees.
    std::map<SeqVertex, size_t> indeg;
    std::vector<SeqVertex> ready;
    // In-degrees count edges, not neighbours, so two parallel edges into a vertex are also taken
    // off one by one. A vertex on a cycle never gets down to 0, which leaves seen below the vertex
    // count.
    for (SeqVertex v = g.firstVertex(); v; v = v->next)
        if ((indeg[v] = v->in.size()) == 0) ready.push_back(v);
    size_t seen = 0;
    while (!ready.empty()) {
        SeqVertex v = ready.back();
        ready.pop_back();
        ++seen;
        for (SeqEdge e : v->out)
            if (--indeg[e->target] == 0) ready.push_back(e->target);
    }
    return seen == g.vertexCount();
}
}  // namespace

TEST(Simplify, KeepsTheSpelledStrings) {
    int tried = 0;
    // Skipped seeds do not count, so the loop goes on until 150 graphs are done. The check after
    // it fails the test if 999 seeds give fewer, instead of letting it pass on little evidence.
    for (unsigned seed = 1; tried < 150 && seed < 1000; ++seed) {
        RandomRegion r(seed);
        if (!r.seq || !acyclic(*r.seq)) continue;
        ++tried;
        std::set<std::string> before = spelled(*r.seq);
        std::string refBefore = referenceString(*r.seq);
        ASSERT_EQ(refBefore, r.ref);
        simplifyGraph(false, *r.seq, "", 2147483647);
        EXPECT_EQ(spelled(*r.seq), before) << seed;
        EXPECT_EQ(referenceString(*r.seq), refBefore) << seed;
    }
    EXPECT_EQ(tried, 150);
}

// The same region gives the same graph, ids and paths on every thread.
TEST(Simplify, SameResultOnEveryThread) {
    auto run = [](std::string& out) {
        for (unsigned seed = 1; seed < 60; ++seed) {
            RandomRegion r(seed);
            if (!r.seq || !acyclic(*r.seq)) continue;
            simplifyGraph(false, *r.seq, "", 2147483647);
            out += graphText(*r.seq) + "\n";
            std::vector<Path> paths;
            searchBestPaths(*r.seq, 128, paths, false);
            for (auto& p : paths) out += p.bases + " " + std::to_string(p.score) + "\n";
        }
    };
    std::string one;
    run(one);
    // Sized before the threads start, because each thread writes through a reference to its own
    // element.
    std::vector<std::string> each(8);
    std::vector<std::thread> threads;
    for (auto& s : each) threads.emplace_back([&run, &s] { run(s); });
    for (auto& t : threads) t.join();
    for (auto& s : each) EXPECT_EQ(s, one);
}
