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

TEST(AlgoFramework, RegistryKeepsLaterBuilder) {
    static TemplateAlgoBuilder<ModeAlgo> first("ZZRegistryTest");
    static TemplateAlgoBuilder<ModeAlgo> second("ZZRegistryTest", false);
    EXPECT_EQ(findAlgo("ZZRegistryTest"), &second);
    EXPECT_EQ(findAlgo("ZZRegistryTes"), nullptr);
    for (auto& n : listAlgos()) EXPECT_NE(n, "ZZRegistryTest");
}

TEST(AlgoFramework, TNsvIsBuiltButNotListed) {
    AlgoBuilder* real = findAlgo("TNsv");
    static TemplateAlgoBuilder<ModeAlgo> hidden("TNsv");
    static TemplateAlgoBuilder<ModeAlgo> shown("ZZShownAlgo");
    EXPECT_EQ(findAlgo("TNsv"), &hidden);
    EXPECT_FALSE(hidden.listed());
    EXPECT_TRUE(shown.listed());
    auto names = listAlgos();
    EXPECT_EQ(std::count(names.begin(), names.end(), "TNsv"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZZShownAlgo"), 1);
    if (real) registerAlgo("TNsv", real);
}
