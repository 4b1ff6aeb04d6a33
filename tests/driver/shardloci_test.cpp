#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driver/shardloci.h"
#include "tempdir.h"

namespace {

std::string roundTrip(const std::string& text) {
    std::vector<ShardSpan> spans;
    if (!parseShardSpans(text, spans)) return "malformed";
    return shardSpansText(spans);
}

// The message of the first refused file of a list of (file, loci), or "".
std::string check(const std::vector<std::pair<std::string, std::string>>& parts) {
    ShardSpanCheck once("T: ", "part");
    try {
        for (const auto& [file, loci] : parts) {
            std::vector<ShardSpan> spans;
            EXPECT_TRUE(parseShardSpans(loci, spans)) << loci;
            once.add(file, spans);
        }
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ShardLoci, TextRoundTripAndMalformed) {
    struct Case {
        const char* text;
        const char* back;
    } cases[] = {
        {"", ""},
        {"chrA:1-137011", "chrA:1-137011"},
        {"chrA:1-1,chrB:2-800000,NO_COOR", "chrA:1-1,chrB:2-800000,NO_COOR"},
        // Contig names may hold ':' and '-': the range is what follows the last ':'.
        {"HLA-A*01:01:01:01:5-9", "HLA-A*01:01:01:01:5-9"},
        {"chrA:1-4294967295", "chrA:1-4294967295"},
        {"chrA", "malformed"},
        {"chrA:0-5", "malformed"},
        {"chrA:5-4", "malformed"},
        {":1-2", "malformed"},
        {"chrA:1-", "malformed"},
        {"chrA:1-2x", "malformed"},
        {"chrA:+1-2", "malformed"},
        {"chrA:1-4294967296", "malformed"},
        {"chrA:1-2,", "malformed"},
        {"chrA:1-2,,chrB:1-2", "malformed"},
    };
    for (const Case& c : cases) EXPECT_EQ(roundTrip(c.text), c.back) << c.text;
    std::vector<ShardSpan> spans;
    ASSERT_TRUE(parseShardSpans("chrB:11-20", spans));
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].contig, "chrB");
    EXPECT_EQ(spans[0].begin, 10u);  // 0-based, end exclusive
    EXPECT_EQ(spans[0].end, 20u);
}

TEST(ShardLoci, OrderedAsTheContigsClippedAndJoined) {
    ContigIntervalMap loci;
    auto add = [&](const char* contig, uint32_t begin, uint32_t end) {
        auto it = loci.try_emplace(contig).first;
        it->second.push_back({it->first.c_str(), begin, end});
    };
    add("chrB", 500, 600);
    add("chrB", 0, 100);
    add("chrB", 90, 200);  // overlaps the one before: joined
    add("chrB", 200, 250);  // touches it: joined
    add("chrA", 1000, kWholeContigEnd);  // to the contig's end
    add("chrZ", 0, 10);  // not a contig of the run
    add("NO_COOR", 0, kWholeContigEnd);
    add("chrC", 70, 90);  // wholly past the contig's end
    const std::vector<Contig> contigs = {{"chrA", 0, 5000}, {"chrB", 0, 550}, {"chrC", 0, 60}};
    EXPECT_EQ(shardSpansText(orderedShardSpans(loci, contigs)), "chrA:1001-5000,chrB:1-250,chrB:501-550,NO_COOR");
    EXPECT_EQ(shardSpansText(orderedShardSpans(ContigIntervalMap(), contigs)), "");
}

TEST(ShardLoci, CheckRefusesOverlapsAndRepeats) {
    TempDir dir;
    const std::string a = dir.file("a", "x"), b = dir.file("b", "y"), link = dir.path() + "/link";
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    struct Case {
        std::vector<std::pair<std::string, std::string>> parts;
        std::string message;
    } cases[] = {
        // Any order, touching loci, loci that only name other contigs.
        {{{b, "chrA:101-200,chrB:1-5"}, {a, "chrA:1-100,chrB:6-9,NO_COOR"}}, ""},
        {{{a, "chrA:1-100"}, {b, "chrA:100-200"}},
         "T: part " + b + " covers chrA:100-200, which part " + a + " covers too (chrA:1-100): give each stretch once"},
        // A span inside an earlier one, and one reaching over several.
        {{{a, "chrA:50-60"}, {b, "chrA:1-100"}},
         "T: part " + b + " covers chrA:1-100, which part " + a + " covers too (chrA:50-60): give each stretch once"},
        {{{a, "chrA:1-10,chrA:21-30"}, {b, "chrA:11-20,chrA:30-40"}},
         "T: part " + b + " covers chrA:30-40, which part " + a + " covers too (chrA:21-30): give each stretch once"},
        {{{a, "NO_COOR"}, {b, "chrA:1-5,NO_COOR"}},
         "T: part " + b + " covers NO_COOR, which part " + a + " covers too (NO_COOR): give each stretch once"},
        // Files that name no loci (older parts) are told apart only as files.
        {{{a, ""}, {b, ""}}, ""},
        {{{a, ""}, {a, ""}}, "T: part " + a + " is given twice"},
        {{{a, ""}, {link, ""}}, "T: part " + link + " is given twice (also as " + a + ")"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.parts), c.message) << c.message;
}
