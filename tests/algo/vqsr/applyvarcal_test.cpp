// A record rewritten by ApplyVarCal: FILTER values added by the rules, INFO
// items in key order, columns up to the last one with text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>

#include "algo/vqsr/applyvarcal.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"

namespace {

std::string rewrite(std::string text, const std::vector<std::string>& added,
                    const std::map<std::string, std::string>& keys = {}) {
    VcfLine line;
    EXPECT_EQ(parseVcfLine(line, text.data()), 0);
    EditableVcfLine record;
    record.line = &line;
    record.parse();
    for (const std::string& f : added) record.addFilter(f);
    for (const auto& [key, value] : keys) record.info.emplace(key, value);
    // One file per process: ctest runs this binary's tests side by side.
    std::string path = std::string(TEST_BINARY_DIR) + "/applyvarcal_test_" + std::to_string(getpid()) + ".txt";
    {
        std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
        record.write(out.get());
        out->close();
    }
    std::ifstream in(path);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    unlink(path.c_str());
    return written;
}

TEST(ApplyVarCal, RecordRewriting) {
    struct Case {
        const char* line;
        std::vector<std::string> added;
        const char* written;
    };
    const Case cases[] = {
        // PASS, "." and an empty FILTER give way to the decision.
        {"c\t5\t.\tA\tG\t9\tPASS\tDP=3", {"LOW_VQSLOD"}, "c\t5\t.\tA\tG\t9\tLOW_VQSLOD\tDP=3\n"},
        {"c\t5\t.\tA\tG\t9\tpass\tDP=3", {"X"}, "c\t5\t.\tA\tG\t9\tX\tDP=3\n"},
        {"c\t5\t.\tA\tG\t9\t.\tDP=3", {"PASS"}, "c\t5\t.\tA\tG\t9\tPASS\tDP=3\n"},
        // Other values stay; the decision joins them once.
        {"c\t5\t.\tA\tG\t9\tLowQual\t.", {"PASS"}, "c\t5\t.\tA\tG\t9\tLowQual;PASS\t.\n"},
        {"c\t5\t.\tA\tG\t9\tLowQual;PASS\t.", {"PASS"}, "c\t5\t.\tA\tG\t9\tLowQual;PASS\t.\n"},
        // INFO sorted by key, a repeated key merged (the later wins), an
        // empty value written as the key alone.
        {"c\t5\t.\tA\tG\t9\t.\tZ=1;A=;DP=3;DP=4;F", {}, "c\t5\t.\tA\tG\t9\t.\tA;DP=4;F;Z=1\n"},
        // Samples kept as read; a short line keeps its length.
        {"c\t5\tid\tA\tG\t9\t.\t.\tGT:DP\t0/1:3\t1/1:4", {}, "c\t5\tid\tA\tG\t9\t.\t.\tGT:DP\t0/1:3\t1/1:4\n"},
        {"c\t5\t.\tA\tG", {}, "c\t5\t.\tA\tG\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(rewrite(c.line, c.added), c.written) << c.line;
}

// The keys of a recalibration record join the record's own INFO; a missing
// INFO column (".") holds no key of its own.
TEST(ApplyVarCal, RecalibrationKeys) {
    struct Case {
        const char* line;
        const char* written;
    };
    const std::map<std::string, std::string> keys = {{"VQSLOD", "1.5"}, {"culprit", "FS"}};
    const Case cases[] = {
        {"c\t5\t.\tA\tG\t9\tPASS\t.", "c\t5\t.\tA\tG\t9\tPASS\tVQSLOD=1.5;culprit=FS\n"},
        {"c\t5\t.\tA\tG\t9\tPASS\tDP=3", "c\t5\t.\tA\tG\t9\tPASS\tDP=3;VQSLOD=1.5;culprit=FS\n"},
        {"c\t5\t.\tA\tG\t9\tPASS", "c\t5\t.\tA\tG\t9\tPASS\tVQSLOD=1.5;culprit=FS\n"},
        {"c\t5\t.\tA\tG\t9\tPASS\t.\tGT\t0/1", "c\t5\t.\tA\tG\t9\tPASS\tVQSLOD=1.5;culprit=FS\tGT\t0/1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(rewrite(c.line, {}, keys), c.written) << c.line;
}

TEST(ApplyVarCal, VariantTypes) {
    struct Case {
        const char* ref;
        const char* alt;
        int type;
    };
    const Case cases[] = {{"A", "G", 1}, {"A", ".", 1}, {"A", "*", 1}, {"A", "A", 0}, {"AC", "GT", 4},
                          {"A", "AT,C", 3}, {"ACG", "A", 2}, {"A", "C,G", 1}};
    for (const Case& c : cases) {
        std::string text = std::string("c\t5\t.\t") + c.ref + "\t" + c.alt + "\t.\t.\t.";
        VcfLine line;
        parseVcfLine(line, text.data());
        EditableVcfLine record;
        record.line = &line;
        record.parse();
        EXPECT_EQ(record.type, c.type) << c.ref << ">" << c.alt;
    }
}

}  // namespace
