/*
 * Checks the algo framework's base class and registry, using stub algos and engines whose hooks do
 * nothing, so the results come from the framework's own code. The mode test runs init() and
 * compares error texts; the engine tests set the shard in a context and query the engine built on
 * it. The registry tests change state shared by the whole process, so they use made-up names or
 * put the real builder back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "driver/algo.h"

namespace {
class ModeAlgo : public Algo {
public:
    ModeAlgo(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {}
    void merge(const Shard*, Result* r) override { delete r; }
    Engine* createEngine(DriverContext*) override { return nullptr; }
};

// Returns the text of the error init() throws, or an empty string if it accepts the mode.
std::string initError(int mode, uint32_t modes) {
    DriverContext ctx;
    ctx.mode = mode;
    char name[] = "ModeAlgo";
    char* argv[] = {name};
    ModeAlgo algo(&ctx, 1, argv);
    algo.modes = modes;
    try {
        algo.init();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(AlgoFramework, ModeCheck) {
    struct Case { int mode; uint32_t modes; const char* error; };
    // modes is a bit mask in which bit m allows mode m: 5 has bits 0 and 2, so mode 2 passes,
    // while 1 has bit 0 alone and refuses it.
    const Case cases[] = {
        {0, 1, ""},
        {1, 3, ""},
        {1, 1, "Algo ModeAlgo does not support sharded traversal mode"},
        {2, 1, "Algo ModeAlgo does not support non-traversal mode"},
        {2, 5, ""},
        {7, 1, "Algo ModeAlgo unknown mode 7"},
        {31, 1u | (1u << 31), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(initError(c.mode, c.modes), c.error) << c.mode;
}

TEST(AlgoFramework, ShardName) {
    struct E : Algo::Engine {
        using Algo::Engine::Engine;
        void processReads(uint32_t, uint32_t) override {}
        Algo::Result* finishShard() override { return nullptr; }
    };
    DriverContext ctx;
    ctx.shard.index = 12;
    E engine(nullptr, &ctx);
    EXPECT_EQ(engine.shardName("out.vcf"), "out.vcf_12");
}

// Each read is taken once, in the window where it starts; an interval's
// first window reaches back to the end of the contig's previous interval.
TEST(AlgoFramework, FirstNewStart) {
    struct E : Algo::Engine {
        using Algo::Engine::Engine;
        void processReads(uint32_t, uint32_t) override {}
        Algo::Result* finishShard() override { return nullptr; }
    };
    // Two arrays with the same text give different pointers. Comparing pointers would take region
    // 1 for a new contig and return 0 instead of 200.
    static char chrA[] = "chrA", chrAagain[] = "chrA", chrB[] = "chrB";
    const Interval regions[] = {{chrA, 100, 200}, {chrAagain, 300, 400}, {chrB, 0, 50}, {chrB, 80, 90}};
    struct Case {
        int region;
        uint32_t window;
        uint32_t first;
    } cases[] = {
        {0, 100, 0},    // the contig's first interval: everything before it
        {0, 150, 150},  // a later window: its own begin
        {1, 300, 200},  // same contig by name, another pointer
        {1, 350, 350},
        {2, 0, 0},      // a new contig
        {3, 80, 50},
    };
    DriverContext ctx;
    E engine(nullptr, &ctx);
    for (const Case& c : cases) {
        const Interval& source = regions[c.region];
        // The previous interval can be reached only through this pointer, so it must point into
        // the regions array, not to a copy.
        ctx.shard = Shard{source.contig, source.begin, source.end, c.region, c.region, &source};
        EXPECT_EQ(engine.firstNewStart(c.window), c.first) << c.region << " " << c.window;
    }
    ctx.shard.source = nullptr;  // a shard without a source interval
    EXPECT_EQ(engine.firstNewStart(80), 80u);
}

TEST(AlgoFramework, RegistryKeepsLaterBuilder) {
    // Static because the registry keeps pointers to the builders after the test returns.
    static TemplateAlgoBuilder<ModeAlgo> first("ZZRegistryTest");
    static TemplateAlgoBuilder<ModeAlgo> second("ZZRegistryTest", false);
    EXPECT_EQ(findAlgo("ZZRegistryTest"), &second);
    EXPECT_EQ(findAlgo("ZZRegistryTes"), nullptr);
    for (auto& n : listAlgos()) EXPECT_NE(n, "ZZRegistryTest");
}

TEST(AlgoFramework, TNsvIsBuiltButNotListed) {
    // Null if no such algo is registered; otherwise kept for restoring at the end, as the next
    // line replaces it.
    AlgoBuilder* real = findAlgo("TNsv");
    static TemplateAlgoBuilder<ModeAlgo> hidden("TNsv");
    static TemplateAlgoBuilder<ModeAlgo> shown("ZZShownAlgo");
    EXPECT_EQ(findAlgo("TNsv"), &hidden);
    // Built like shown apart from the name, so the name alone keeps it off the list.
    EXPECT_FALSE(hidden.listed());
    EXPECT_TRUE(shown.listed());
    auto names = listAlgos();
    EXPECT_EQ(std::count(names.begin(), names.end(), "TNsv"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZZShownAlgo"), 1);
    if (real) registerAlgo("TNsv", real);
}
