/*
 * Checks a RefSeqTable from the outside: lines of text go into a temporary file, the file is
 * loaded, and the resulting maps, gene numbers, overlap answers and exact messages on standard
 * error are compared with expected ones. Tx builds a line that loads by default, so a test varies
 * only the fields it is about. RefSeqFile holds the file path and the captured message, which its
 * load replaces on every call. parseIntList is tested alone, without a file.
 */
#include "algo/metrics/refseqtable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One refGene line: bin, name, chrom, strand, txStart, txEnd, cdsStart,
// cdsEnd, exonCount, exonStarts, exonEnds, score, name2, cdsStartStat,
// cdsEndStat, exonFrames.
struct Tx {
    // The defaults describe a transcript that loads: exons [100, 200) and [300, 400), a coding
    // range of 120 to 380 and both ends complete. The lists end in a comma, so the loader has to
    // cope with the empty piece after it.
    std::string name = "NM_1", chrom = "chrA";
    int txStart = 100, txEnd = 400, cdsStart = 120, cdsEnd = 380, exonCount = 2;
    std::string starts = "100,300,", ends = "200,400,", gene = "G1";
    std::string startStat = "cmpl", endStat = "cmpl", frames = "0,1,";

    // Bin, strand and score are fixed at 585, + and 0. The result has no newline, so a caller can
    // append extra columns before ending the line.
    std::string line() const {
        return "585\t" + name + "\t" + chrom + "\t+\t" + std::to_string(txStart) + "\t" + std::to_string(txEnd) + "\t" +
               std::to_string(cdsStart) + "\t" + std::to_string(cdsEnd) + "\t" + std::to_string(exonCount) + "\t" +
               starts + "\t" + ends + "\t0\t" + gene + "\t" + startStat + "\t" + endStat + "\t" + frames;
    }
};

Tx tx(std::string name, std::string chrom, std::string gene) {
    Tx t;
    t.name = std::move(name);
    t.chrom = std::move(chrom);
    t.gene = std::move(gene);
    return t;
}

class RefSeqFile : public ::testing::Test {
protected:
    // The test name and process id keep tests that run side by side in separate processes from
    // writing the same file.
    void SetUp() override {
        path = std::string(TEST_BINARY_DIR) + "/refseq_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()) +
               ".txt";
    }
    void TearDown() override { unlink(path.c_str()); }
    // Writes text and loads it; the message printed on standard error goes
    // to `message`.
    bool load(RefSeqTable& table, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the buffered text, so it must come before table.load opens the same
        // path.
        fclose(f);
        ::testing::internal::CaptureStderr();
        bool ok = table.load(path);
        // Ends the capture started above; it has to run whether the load succeeded or not, or
        // standard error would stay redirected.
        message = ::testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string path, message;
};

std::vector<std::string> geneNames(const std::vector<const RefSeqGene*>& genes) {
    std::vector<std::string> names;
    for (const RefSeqGene* g : genes) names.push_back(g->name);
    return names;
}

// Commas separate entries rather than end them, so there is one entry more than there are commas:
// "100,200," gives 100, 200 and a 0 for the empty last piece. A piece is read as a leading
// integer: " 7x" gives 7, "abc" gives 0, and 99999999999 is held at the int32_t maximum.
TEST(RefSeqIntList, CutsAtCommas) {
    struct Case {
        const char* text;
        std::vector<int32_t> values;
    };
    const Case cases[] = {
        {"100,200,", {100, 200, 0}},
        {"100,200", {100, 200}},
        {"", {0}},
        {",", {0, 0}},
        {" 7x,-3,abc", {7, -3, 0}},
        {"99999999999", {2147483647}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        // The old 42 must be gone afterwards: the function replaces the list instead of appending
        // to it.
        std::vector<int32_t> list = {42};
        EXPECT_EQ(parseIntList(text.data(), list), int(c.values.size())) << c.text;
        EXPECT_EQ(list, c.values) << c.text;
    }
}

TEST_F(RefSeqFile, LoadsOrRefusesLines) {
    // PATH and LINE are placeholders, filled in for each case below once the path and the bad line
    // are known.
    const std::string columns =
        "Failed to parse transcripts in RefSeq file PATH, expecting at least 16 columns\n";
    const std::string keyword = "Unknown cds stat descr at line \"LINE\" in RefSeq file PATH\n";
    const std::string counts =
        "Exon starts or ends or frames count does not match exonCount at line \"LINE\" in RefSeq file PATH\n";
    auto with = [](auto edit) {
        Tx t;
        edit(t);
        return t.line();
    };
    struct Case {
        const char* what;
        std::string bad;        // the line under test, after one good line
        std::string message;    // "" when the load succeeds
        int genes;              // genes after a successful load
    };
    // The exon count is a minimum: a surplus start is accepted, a missing one refused. The single
    // start is written "100" without a comma, since parseIntList counts "100," as two entries.
    // Fifteen tabs make 16 empty columns, which pass the column count and fail at the empty
    // keyword. Lines with none or unk, or with cdsEnd equal to cdsStart, load without a message
    // but add no gene.
    const Case cases[] = {
        {"trailing comma", with([](Tx&) {}), "", 1},
        {"no trailing comma", with([](Tx& t) { t.starts = "100,300"; t.ends = "200,400"; t.frames = "0,1"; }), "", 1},
        {"three starts for two exons", with([](Tx& t) { t.starts = "100,300,500"; }), "", 1},
        {"extra columns", with([](Tx&) {}) + "\textra\tmore", "", 1},
        {"one start for two exons", with([](Tx& t) { t.starts = "100"; }), counts, 0},
        {"one frame for two exons", with([](Tx& t) { t.frames = "0"; }), counts, 0},
        {"negative exon count", with([](Tx& t) { t.exonCount = -1; }), counts, 0},
        {"upper-case keyword", with([](Tx& t) { t.startStat = "Cmpl"; }), keyword, 0},
        {"unknown end keyword", with([](Tx& t) { t.endStat = "complete"; }), keyword, 0},
        {"keyword checked before counts", with([](Tx& t) { t.endStat = "x"; t.starts = "1"; }), keyword, 0},
        {"blank line", "", columns, 0},
        {"15 columns", "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15", columns, 0},
        {"16 empty columns", std::string(15, '\t'), keyword, 0},
        {"none at the start", with([](Tx& t) { t.startStat = "none"; }), "", 0},
        {"unk at the end", with([](Tx& t) { t.endStat = "unk"; }), "", 0},
        {"incmpl both ends", with([](Tx& t) { t.startStat = t.endStat = "incmpl"; }), "", 1},
        {"no coding length", with([](Tx& t) { t.cdsEnd = t.cdsStart; }), "", 0},
        {"no exons", with([](Tx& t) { t.exonCount = 0; t.starts = t.ends = t.frames = ""; }), "", 1},
    };
    for (const Case& c : cases) {
        Tx first = tx("NM_0", "chrB", "G0");
        RefSeqTable table;
        std::string text = "#bin\tname\n" + first.line() + "\n" + c.bad + "\n";
        bool ok = load(table, text);
        std::string expected = c.message;
        // An expected "" contains neither placeholder and stays empty, so a successful load must
        // print nothing.
        for (auto [key, value] : {std::pair<std::string, std::string>{"PATH", path}, {"LINE", c.bad}})
            if (size_t at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
        EXPECT_EQ(message, expected) << c.what;
        EXPECT_EQ(ok, c.message.empty()) << c.what;
        // The good line before a bad one stays loaded.
        ASSERT_TRUE(table.genesByName.count("G0")) << c.what;
        if (ok) {
            // The 1 stands for G0; c.genes adds G1 where the tested line is kept.
            EXPECT_EQ(table.genesById.size(), size_t(1 + c.genes)) << c.what;
            EXPECT_EQ(table.genesByName.count("G1"), size_t(c.genes)) << c.what;
        }
    }
}

// Lists longer than exonCount are cut to it: starts has a third value, 500, and the trailing
// commas of ends and frames make a third entry, 0. Without the cut the transcript would have three
// entries for two exons.
TEST_F(RefSeqFile, KeepsTheExonCountEntries) {
    Tx t;
    t.starts = "100,300,500";
    t.ends = "200,400,";
    RefSeqTable table;
    ASSERT_TRUE(load(table, t.line() + "\n"));
    const RefSeqTranscript* kept = table.genesByName.at("G1").transcripts.at(0);
    EXPECT_EQ(kept->exonStarts, (std::vector<int32_t>{100, 300}));
    EXPECT_EQ(kept->exonEnds, (std::vector<int32_t>{200, 400}));
    EXPECT_EQ(kept->exonFrames, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(kept->cdsStartStat, 3);
    EXPECT_STREQ(kept->chrom, "chrA");
}

TEST_F(RefSeqFile, EmptyTables) {
    for (const char* text : {"", "# only a comment\n#another\n"}) {
        RefSeqTable table;
        ASSERT_TRUE(load(table, text)) << text;
        EXPECT_TRUE(table.genesById.empty());
        // Starts with a null entry, so the lookup has to empty the output even when it finds
        // nothing.
        std::vector<const RefSeqGene*> genes{nullptr};
        EXPECT_FALSE(table.getOverlapGenes("chrA", 0, 1000000, genes));
        EXPECT_TRUE(genes.empty());
    }
}

TEST_F(RefSeqFile, UnreadableFiles) {
    // A folder opens but cannot be read: no empty table passes for it.
    const std::pair<std::string, const char*> cases[] = {{path + ".absent", "No such file or directory"},
                                                         {TEST_BINARY_DIR, "Is a directory"}};
    for (const auto& [file, error] : cases) {
        // The fixture's load does not fit here, since it writes path first and loads nothing else.
        RefSeqTable table;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(table.load(file));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to open RefSeq file " + file + ", " + error + "\n");
    }
}

TEST_F(RefSeqFile, NumbersGenesInFirstKeptOrder) {
    // This line is first in the file but is not kept, so GZ gets its place only from NM_3, after
    // GB: the ids are GB 0, GZ 1, GA 2.
    Tx droppedZ = tx("NM_1", "chrA", "GZ");
    droppedZ.startStat = "none";
    const std::string text = droppedZ.line() + "\n" + tx("NM_2", "chr2", "GB").line() + "\n" +
                             tx("NM_3", "chr10", "GZ").line() + "\n" + tx("NM_4", "chrA", "GA").line() + "\n" +
                             tx("NM_5", "chr10", "GB").line() + "\n";
    RefSeqTable table;
    ASSERT_TRUE(load(table, text));
    ASSERT_EQ(table.genesById.size(), 3u);
    EXPECT_EQ(table.genesById[0]->name, "GB");
    EXPECT_EQ(table.genesById[1]->name, "GZ");
    EXPECT_EQ(table.genesById[2]->name, "GA");
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(table.genesById[i]->id, int32_t(i));
    // One gene over two chromosomes; its transcripts in file order.
    ASSERT_EQ(table.genesById[0]->transcripts.size(), 2u);
    EXPECT_EQ(table.genesById[0]->transcripts[0]->name, "NM_2");
    EXPECT_EQ(table.genesById[0]->transcripts[1]->name, "NM_5");
    std::vector<std::string> chroms;
    for (auto& [chrom, list] : table.transcriptsByChrom) chroms.push_back(chrom);
    // The keys compare as text, so chr10 comes before chr2.
    EXPECT_EQ(chroms, (std::vector<std::string>{"chr10", "chr2", "chrA"}));
    EXPECT_EQ(table.transcriptsByChrom.at("chrA").size(), 1u);  // the dropped line left nothing
}

TEST_F(RefSeqFile, FindsGenesByExon) {
    // G1: one exon [100, 200). G2: exons [150, 160) and [300, 400), listed
    // after G3's transcript that also covers [150, 160). G4 only on chr1.
    Tx g1 = tx("NM_1", "chrA", "G1");
    g1.txStart = 100, g1.txEnd = 200, g1.exonCount = 1, g1.starts = "100,", g1.ends = "200,", g1.frames = "0,";
    Tx g3 = tx("NM_3", "chrA", "G3");
    g3.txStart = 140, g3.txEnd = 170, g3.exonCount = 1, g3.starts = "140,", g3.ends = "170,", g3.frames = "0,";
    Tx g2 = tx("NM_2", "chrA", "G2");
    g2.txStart = 150, g2.txEnd = 400, g2.starts = "150,300,", g2.ends = "160,400,";
    Tx g2b = g2;
    g2b.name = "NM_2b";
    Tx g4 = tx("NM_4", "chr1", "G4");
    Tx none = tx("NM_5", "chrA", "G5");
    // Spans [0, 1000) but has no exon, so G5 appears in none of the lookups below: only exons
    // count.
    none.exonCount = 0, none.starts = none.ends = none.frames = "", none.txStart = 0, none.txEnd = 1000;
    RefSeqTable table;
    ASSERT_TRUE(load(table, g1.line() + "\n" + g3.line() + "\n" + g2.line() + "\n" + g2b.line() + "\n" +
                                g4.line() + "\n" + none.line() + "\n"));
    struct Case {
        const char* chrom;
        int begin, end;
        std::vector<std::string> genes;
    };
    // Ranges are half-open on both sides: 50 to 100 misses G1's exon [100, 200), while 50 to 101
    // shares base 100 with it. For 155 to 156 the genes come in file order, G1, G3, G2, not sorted
    // by name.
    const Case cases[] = {
        {"chrA", 200, 300, {}},            // G1 ends where it begins; G2's intron
        {"chrA", 199, 300, {"G1"}},
        {"chrA", 50, 100, {}},
        {"chrA", 50, 101, {"G1"}},
        {"chrA", 155, 156, {"G1", "G3", "G2"}},
        {"chrA", 165, 300, {"G1", "G3"}},  // inside G2's intron
        {"chrA", 399, 5000, {"G2"}},       // two transcripts, one gene
        {"chrA", 400, 5000, {}},
        {"chr1", 100, 101, {"G4"}},
        {"1", 100, 101, {}},               // contig names are matched exactly
        {"chrB", 0, 1000, {}},
    };
    for (const Case& c : cases) {
        std::vector<const RefSeqGene*> genes;
        bool found = table.getOverlapGenes(c.chrom, c.begin, c.end, genes);
        EXPECT_EQ(geneNames(genes), c.genes) << c.chrom << ":" << c.begin << "-" << c.end;
        EXPECT_EQ(found, !c.genes.empty());
    }
    std::vector<const RefSeqTranscript*> transcripts;
    ASSERT_TRUE(table.getOverlapTranscripts("chrA", 399, 5000, transcripts));
    ASSERT_EQ(transcripts.size(), 2u);
    EXPECT_EQ(transcripts[0]->name, "NM_2");
    EXPECT_EQ(transcripts[1]->name, "NM_2b");
    const RefSeqTranscript* noExon = table.genesByName.at("G5").transcripts.at(0);
    EXPECT_FALSE(noExon->overlaps(0, 1000));
}

}  // namespace
