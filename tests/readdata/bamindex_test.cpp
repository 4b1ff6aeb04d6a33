/*
 * Tests the reading side of a BAM index: region queries, read counts, the offset of the unmapped
 * reads, loading, saving and printing. The query and count tests fill bins and linear lists by
 * hand, so expected chunks can be worked out from small numbers. The load tests take real files
 * and use samtools as the reference, comparing its counts and region output with those of the
 * loaded index and of a saved copy. The damage tests overwrite the index beside a BAM file and
 * compare the exact error text, which makes the wording of the messages part of what is checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bamtestutil.h"
#include "readdata/bamindex.h"

namespace {

// Gives the text of the std::invalid_argument thrown by load, or "" if load returns. The return
// code is not looked at, and an exception of another type passes through and fails the calling
// test.
std::string loadError(const std::string& dataPath) {
    BamIndex idx(dataPath, 0);
    try {
        idx.load(dataPath);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// An index of one reference with the given bins and linear entries.
BamIndex oneReference(const BamIndex::BinMap& bins, const std::vector<uint64_t>& linear) {
    BamIndex idx("", 0);
    // The per-reference lists must exist before bins[0] and linear[0] are assigned.
    idx.resize(1);
    idx.bins[0] = bins;
    idx.linear[0] = linear;
    return idx;
}

// Keeps the list's order, so a comparison of the text checks sorting and joining as well as the
// offsets.
std::string chunksText(const BamIndex::ChunkList& chunks) {
    std::string s;
    for (const BamChunk& c : chunks) s += "(" + std::to_string(c.begin) + "," + std::to_string(c.end) + ")";
    return s;
}

}  // namespace

TEST(BamIndex, QueryRules) {
    struct Case { const char* what; BamIndex::BinMap bins; std::vector<uint64_t> linear;
                  uint32_t beg, end; int rc; const char* chunks; };
    // The smallest bins cover 16384 bases and start at 4681; the wider levels start at 585, 73, 9,
    // 1 and 0, eight times wider at each step. Position 32768 is thus in bin 4681 + 2 = 4683 and
    // also in 585, 73, 9, 1 and 0. A linear entry is a lower bound: chunks ending before it are
    // dropped, one ending exactly at it stays. In the case beyond the list, window 9 has no entry,
    // so the last one, 50, applies and (10,40) goes while (60,80) stays.
    const Case cases[] = {
        {"empty region", {{4681, {{100, 200}}}}, {}, 10, 10, 0, ""},
        {"end before begin", {{4681, {{100, 200}}}}, {}, 10, 9, 1, ""},
        {"touching chunks join", {{4681, {{100, 200}}}, {0, {{200, 300}}}}, {}, 0, 100, 0, "(100,300)"},
        {"contained chunk dropped", {{4681, {{100, 400}}}, {0, {{150, 300}, {500, 600}}}}, {}, 0, 100, 0,
         "(100,400)(500,600)"},
        {"overlap joins", {{4681, {{100, 400}}}, {1, {{300, 700}}}}, {}, 0, 100, 0, "(100,700)"},
        {"chunk ending at the bound kept", {{4681, {{100, 500}}}, {0, {{10, 50}}}}, {50}, 0, 100, 0, "(10,50)(100,500)"},
        {"chunk ending before the bound dropped", {{4681, {{100, 500}}}, {0, {{10, 49}}}}, {50}, 0, 100, 0, "(100,500)"},
        // The region's window has no entry: the nearest earlier one bounds it.
        {"zero entry takes earlier", {{4682, {{10, 40}, {60, 80}}}}, {50, 0}, 16384, 16400, 0, "(60,80)"},
        {"no earlier entry", {{4682, {{10, 40}, {60, 80}}}}, {0, 0}, 16384, 16400, 0, "(10,40)(60,80)"},
        {"beyond the linear list uses its last entry", {{4690, {{10, 40}, {60, 80}}}}, {5, 50}, 9 * 16384, 9 * 16384 + 1,
         0, "(60,80)"},
        {"bins outside the region ignored", {{4681, {{10, 40}}}, {4683, {{60, 80}}}, {586, {{90, 95}}}}, {}, 16384,
         16400, 0, ""},
        {"levels visited", {{4683, {{60, 80}}}, {585, {{90, 95}}}, {73, {{1, 2}}}, {9, {{3, 4}}}, {1, {{5, 6}}}}, {},
         32768, 32769, 0, "(1,2)(3,4)(5,6)(60,80)(90,95)"},
        {"whole contig", {{37448, {{60, 80}}}, {8, {{90, 95}}}}, {}, 0, 4294967295u, 0, "(60,80)(90,95)"},
        {"pseudo-bin never visited", {{37450, {{60, 80}, {5, 0}}}}, {}, 0, 4294967295u, 0, ""},
    };
    for (const Case& c : cases) {
        BamIndex idx = oneReference(c.bins, c.linear);
        BamIndex::ChunkList chunks;
        EXPECT_EQ(idx.query(0, c.beg, c.end, chunks), c.rc) << c.what;
        EXPECT_EQ(chunksText(chunks), c.chunks) << c.what;
    }
    // Negative tid, and a tid beyond a stale index, give nothing.
    BamIndex idx = oneReference({{0, {{1, 2}}}}, {});
    // Shared by the next three queries without clearing, so the final emptiness check covers them
    // all. Only the negative tid is an error (1); tid 1, the first past the single reference,
    // already counts as a valid query with no result.
    BamIndex::ChunkList chunks;
    EXPECT_EQ(idx.query(-1, 0, 10, chunks), 1);
    EXPECT_EQ(idx.query(1, 0, 10, chunks), 0);
    EXPECT_EQ(idx.query(1000, 0, 10, chunks), 0);
    EXPECT_TRUE(chunks.empty());
    BamIndex::IndexQueryResult result;
    // The overload that fills a result object is called through the base class and must find the
    // same chunk.
    EXPECT_EQ(static_cast<BamIndexBase&>(idx).query(0, 0, 10, &result), 0);
    EXPECT_EQ(chunksText(result.chunks), "(1,2)");
}

TEST(BamIndex, UnmappedOffsetAndReadCount) {
    BamIndex idx("", 0);
    idx.resize(3);
    // With no bins in any reference the offset is -1, and the second member, which tells whether
    // the answer is exact, is true.
    EXPECT_EQ(idx.unmappedOffset(false), std::make_pair(int64_t(-1), true));
    idx.n_no_coor = 7;
    EXPECT_EQ(idx.readCount(), 7u);
    // The second chunk of the pseudo-bin 37450 holds counts, not offsets: 10 mapped and 2 unmapped
    // reads.
    idx.bins[0] = {{4681, {{100, 200}, {300, 400}}}, {37450, {{100, 900}, {10, 2}}}};
    idx.bins[1] = {{4681, {{1000, 1200}, {1300, 1400}}}, {0, {{1100, 1500}}}};
    // The last reference with bins decides; without a pseudo-bin the answer
    // is the largest end of the bins' last chunks, not exact.
    EXPECT_EQ(idx.unmappedOffset(false), std::make_pair(int64_t(1500), false));
    // With true the answer is a chunk's begin instead of an end: the last chunks begin at 1300 in
    // bin 4681 and 1100 in bin 0, and the larger wins. Adding a pseudo-bin below makes the false
    // answer exact but leaves this one as it is.
    EXPECT_EQ(idx.unmappedOffset(true), std::make_pair(int64_t(1300), false));
    idx.bins[1][37450] = {{1000, 1600}, {3, 1}};
    EXPECT_EQ(idx.unmappedOffset(false), std::make_pair(int64_t(1600), true));
    EXPECT_EQ(idx.unmappedOffset(true), std::make_pair(int64_t(1300), false));
    // The 7 reads without coordinates, 10 + 2 from reference 0 and 3 + 1 from reference 1.
    EXPECT_EQ(idx.readCount(), 7u + 12 + 4);
}

TEST(BamIndex, LoadMatchesSamtools) {
    std::string dir = scratchDir("bamindex_load");
    std::string bam = makeBam(dir, "s", syntheticSam(400, 3));
    for (const std::string& path : {bam, exampleBam()}) {
        BamIndex idx(path, 0);
        ASSERT_EQ(idx.load(path), 0);
        // Per-contig mapped and unmapped counts and the total equal idxstats.
        std::istringstream stats(shellOutput("samtools idxstats '" + path + "'"));
        std::string name;
        uint64_t len, mapped, unmapped, total = 0;
        int32_t tid = 0;
        while (stats >> name >> len >> mapped >> unmapped) {
            total += mapped + unmapped;
            // The "*" row counts reads without coordinates. It goes into the total but is no
            // reference, so tid must not advance.
            if (name == "*") {
                EXPECT_EQ(idx.n_no_coor, unmapped);
                continue;
            }
            // Stops the test before bins[tid] could be indexed past the end.
            ASSERT_LT(tid, idx.n_ref);
            auto it = idx.bins[tid].find(BamIndex::kPseudoBin);
            // A contig without a pseudo-bin must be one for which samtools reports no reads, so
            // both counts start at 0.
            uint64_t m = 0, u = 0;
            if (it != idx.bins[tid].end()) {
                m = it->second[1].begin;
                u = it->second[1].end;
            }
            EXPECT_EQ(m, mapped) << name;
            EXPECT_EQ(u, unmapped) << name;
            ++tid;
        }
        EXPECT_EQ(tid, idx.n_ref);
        EXPECT_EQ(idx.readCount(), total);

        // What we save, samtools reads back the same.
        std::string copy = dir + "/copy.bam";
        iotest::run("cp '" + path + "' '" + copy + "'");
        // Saved under the copy's own name plus .bai, where samtools looks for it.
        idx.save(copy + ".bai");
        EXPECT_EQ(shellOutput("samtools idxstats '" + copy + "'"), shellOutput("samtools idxstats '" + path + "'"));
        // Region views need the bins and chunks, while the counts above come from the pseudo-bins
        // alone.
        EXPECT_EQ(shellOutput("samtools view '" + copy + "' chr1:20000-30000 chrA:5000-5100 chr2 chrB:100-200 2>/dev/null | md5sum"),
                  shellOutput("samtools view '" + path + "' chr1:20000-30000 chrA:5000-5100 chr2 chrB:100-200 2>/dev/null | md5sum"));
        BamIndex again(copy, 0);
        again.load(copy);
        EXPECT_EQ(again.bins, idx.bins);
        EXPECT_EQ(again.linear, idx.linear);
        EXPECT_EQ(again.n_no_coor, idx.n_no_coor);
    }
}

TEST(BamIndex, IndexFileNames) {
    std::string dir = scratchDir("bamindex_names");
    BamIndex empty("", 0);
    empty.resize(2);
    // The count serves as a marker: the value found after loading tells which of the saved files
    // was read.
    empty.n_no_coor = 5;
    // x.bam.bai first, then x.bai (for a name ending in .bam in any case).
    empty.save(dir + "/a.bam.bai");
    empty.n_no_coor = 6;
    empty.save(dir + "/a.bai");
    empty.save(dir + "/b.bai");
    empty.save(dir + "/c.BAM.bai");
    empty.n_no_coor = 8;
    empty.save(dir + "/c.bai");
    struct Case { const char* data; uint64_t noCoor; const char* error; };
    // a.bam gets 5 from a.bam.bai although a.bai exists, and c.BAM gets 6 although c.bai holds 8.
    // For b only b.bai exists, so both spellings fall back to it. A name not ending in .bam has a
    // single candidate. No BAM file is written here, so load must manage with the index alone.
    const Case cases[] = {
        {"a.bam", 5, nullptr},
        {"b.bam", 6, nullptr},
        {"b.BAM", 6, nullptr},
        {"c.BAM", 6, nullptr},
        // A missing index names every name tried, and a CSI index found instead.
        {"d.bam", 0, "Failed to load index file DIR/d.bai, No such file or directory (tried DIR/d.bam.bai and DIR/d.bai)"},
        {"e.bam", 0,
         "Failed to load index file DIR/e.bai, No such file or directory (tried DIR/e.bam.bai and DIR/e.bai); "
         "DIR/e.bam.csi is a CSI index, which is not read"},
        {"b.cram", 0, "Failed to load index file DIR/b.cram.bai, No such file or directory"},
    };
    writeBytes(dir + "/e.bam.csi", {'C', 'S', 'I', 1});
    for (const Case& c : cases) {
        std::string data = dir + "/" + c.data;
        if (c.error) {
            std::string expect = c.error;
            // The search restarts at the front after each replacement, so the loop ends only if
            // the scratch path does not itself contain DIR.
            for (size_t at; (at = expect.find("DIR")) != std::string::npos;) expect.replace(at, 3, dir);
            EXPECT_EQ(loadError(data), expect);
            continue;
        }
        BamIndex idx(data, 0);
        ASSERT_EQ(idx.load(data), 0) << c.data;
        EXPECT_EQ(idx.n_ref, 2) << c.data;
        EXPECT_EQ(idx.n_no_coor, c.noCoor) << c.data;
    }
}

TEST(BamIndex, DamagedFilesFailCleanly) {
    std::string dir = scratchDir("bamindex_damaged");
    std::string bam = makeBam(dir, "s", syntheticSam(300, 5));
    std::vector<uint8_t> good = readBytes(bam + ".bai");
    BamIndex ref(bam, 0);
    ref.load(bam);
    const std::string truncated = "Failed to load index file " + bam + ".bai, corrupted or truncated";

    // Cut at every offset: short of the final count it is an error; a file
    // that stops right before the count loads with no reads without
    // coordinates.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        // Overwrites the real index, because load derives the index name from the BAM path. The
        // intact bytes stay in good.
        writeBytes(bam + ".bai", std::vector<uint8_t>(good.begin(), good.begin() + cut));
        std::string err = loadError(bam);
        if (cut < 4)
            EXPECT_EQ(err, "Incorrect bam index file format") << cut;
        else if (cut >= good.size() - 8)
            EXPECT_EQ(err, "") << cut;
        else
            EXPECT_EQ(err, truncated) << cut;
    }
    // Without exactly the last 8 bytes, the count of reads without coordinates, the bins must
    // still load in full.
    std::vector<uint8_t> noCount(good.begin(), good.end() - 8);
    writeBytes(bam + ".bai", noCount);
    BamIndex idx(bam, 0);
    idx.load(bam);
    EXPECT_EQ(idx.n_no_coor, 0u);
    EXPECT_EQ(idx.bins, ref.bins);

    // Counts that claim more than the file holds.
    struct Patch { size_t offset; int32_t value; };
    // In a .bai the 4-byte magic is followed by the number of references at offset 4, then for the
    // first reference its number of bins at 8, a bin number at 12 and that bin's number of chunks
    // at 16. Negative and oversized values must both end in the truncation error.
    const Patch patches[] = {{4, -1}, {4, 0x7fffffff}, {8, -5}, {8, 0x10000000}, {16, 0x7fffffff}, {16, -2}};
    for (const Patch& p : patches) {
        std::vector<uint8_t> bad = good;
        std::memcpy(bad.data() + p.offset, &p.value, 4);
        writeBytes(bam + ".bai", bad);
        EXPECT_EQ(loadError(bam), truncated) << p.offset << " " << p.value;
    }
    std::vector<uint8_t> magic = good;
    // A wrong last magic byte is reported as a wrong format, not as truncation.
    magic[3] = 2;
    writeBytes(bam + ".bai", magic);
    EXPECT_EQ(loadError(bam), "Incorrect bam index file format");
}

TEST(BamIndex, SaveFailureAndPrint) {
    BamIndex idx("", 0);
    idx.resize(1);
    // 65536 * 3 + 5 is 196613 and 65536 * 4 is 262144, the plain decimal numbers expected in the
    // printout below.
    idx.bins[0] = {{4681, {{65536 * 3 + 5, 65536 * 4}}}};
    idx.linear[0] = {65536 * 3 + 5};
    try {
        idx.save("/nonexistent-dir/x.bai");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to create index file /nonexistent-dir/x.bai, No such file or directory");
    }
    std::string dir = scratchDir("bamindex_print");
    // Opening with "w" empties the file, so the result holds the output of one call only. The file
    // is closed before it is read back, as buffered text might otherwise be missing.
    auto printed = [&]() {
        std::string path = dir + "/print.txt";
        FILE* f = std::fopen(path.c_str(), "w");
        idx.print(f);
        std::fclose(f);
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // print writes only while this variable is set, so a value inherited from the environment has
    // to go first.
    unsetenv("bam_index_print");
    EXPECT_EQ(printed(), "");
    setenv("bam_index_print", "1", 1);
    EXPECT_EQ(printed(),
              "n = 1\ni = 0\n    imap[0].size = 1\n        key = 4681 value = \n        196613 262144\n"
              "    lmap[0].size() = 1\n        196613\n");
    unsetenv("bam_index_print");
}
