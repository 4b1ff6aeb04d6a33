// The callers' base: header, bands, annotation sets, reference blocks and
// shard results.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "driver/fastareader.h"
#include "vcalltestutil.h"

namespace {

TEST(GQBands, Lists) {
    std::vector<int> bands;
    ASSERT_TRUE(parseGQBands(bands, "1-60,60-99/10,99"));
    // A range leaves out its end: 1-60 gives 1 to 59 and 60-99/10 gives 60, 70, 80 and 90. With
    // the 99 and the closing INT_MAX that makes 59 + 4 + 1 + 1 = 65 bounds.
    ASSERT_EQ(bands.size(), 65u);
    EXPECT_EQ(bands[58], 59);
    EXPECT_EQ(std::vector<int>(bands.begin() + 59, bands.end()), (std::vector<int>{60, 70, 80, 90, 99, INT_MAX}));
    for (const char* bad : {"5,3", "0-10", "10-5", "1-10/0", "x"}) EXPECT_FALSE(parseGQBands(bands, bad)) << bad;
    // The closing INT_MAX is not added twice when the list already ends with it, and a null list
    // leaves it as the only bound, so the bounds stay strictly ascending.
    ASSERT_TRUE(parseGQBands(bands, "10,2147483647"));
    EXPECT_EQ(bands, (std::vector<int>{10, INT_MAX}));
    ASSERT_TRUE(parseGQBands(bands, nullptr));
    EXPECT_EQ(bands, (std::vector<int>{INT_MAX}));
}

std::string headerOf(VariantCallAlgo& caller) { return caller.header.toText(); }

// The assembly word is taken from the reference's file name: "v37" counts as b37 and "h38" as
// hg38, hg18 wins where b37 stands in the name too, and a name with no such word gives "unknown".
TEST(CallerHeader, AssemblyWordsAndLines) {
    std::string dir = std::string(TEST_BINARY_DIR) + "/caller_header";
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    struct Case {
        const char* file;
        const char* assembly;
    } cases[] = {{"ref_hg19.fa", "hg19"}, {"human_v37.fa", "b37"}, {"x_h38.fa", "hg38"},
                 {"hg18_b37.fa", "hg18"}, {"b36.fa", "b36"},       {"plain.fa", "unknown"}};
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.file;
        std::ofstream(path) << ">c1\nACGT\n>c2\nAC\n";
        // The index has to agree with the FASTA text byte for byte: c2's bases start at 13, after
        // 4 bytes of header, 5 of sequence and 4 of the second header.
        std::ofstream(path + ".fai") << "c1\t4\t4\t4\t5\nc2\t2\t13\t2\t3\n";
        FastaReader ref(path.c_str());
        DriverContext ctx = testContext();
        ctx.reference = &ref;
        // init() is not called here, so the contig and reference lines must already be in the
        // header once the caller is constructed with a reference in its context.
        TestCaller caller(&ctx, {});
        std::string text = headerOf(caller);
        EXPECT_NE(text.find(std::string("##contig=<ID=c1,length=4,assembly=") + c.assembly + ">\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("##reference=file://" + path + "\n"), std::string::npos);
    }
    DriverContext bare = testContext();
    TestCaller none(&bare, {});
    std::string text = headerOf(none);
    EXPECT_EQ(text.find("##contig"), std::string::npos);
    EXPECT_EQ(text.find("##reference"), std::string::npos);
}

// LowQual is declared when emitConf lies below callConf (10 under 30), or in mode 2 even with
// equal thresholds. Equal thresholds in mode 0, or an emitConf above callConf in mode 1, leave it
// out.
TEST(CallerHeader, FiltersAndGvcfAnnotations) {
    struct Case {
        double call, emit;
        int mode;
        bool lowQual;
    } cases[] = {{30, 10, 0, true}, {30, 30, 0, false}, {30, 30, 2, true}, {10, 30, 1, false}};
    for (const Case& c : cases) {
        DriverContext ctx = testContext();
        TestCaller caller(&ctx);
        caller.callConf = c.call;
        caller.emitConf = c.emit;
        caller.emitMode = c.mode;
        caller.init();
        EXPECT_EQ(headerOf(caller).find("##FILTER=<ID=LowQual,Description=\"Low quality\">") != std::string::npos,
                  c.lowQual);
    }
    DriverContext ctx = testContext();
    TestCaller gvcf(&ctx);
    gvcf.emitMode = kEmitGVCF;
    gvcf.requestedAnnotations = {"FS", "MQ", "DP"};
    gvcf.init();
    // init() rewrites the requested set in gVCF mode: the finished FS and MQ are gone, and the raw
    // SB, RAW_MQ and MIN_DP stand beside DP. The header must follow the rewritten set, hence no FS
    // line below.
    EXPECT_EQ(gvcf.requestedAnnotations, (std::set<std::string>{"DP", "MIN_DP", "RAW_MQ", "SB"}));
    std::string text = headerOf(gvcf);
    for (const char* line : {"##ALT=<ID=NON_REF,", "##INFO=<ID=END,", "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)",
                             "##GVCFBlock99-2147483647=", "##FORMAT=<ID=SB,", "##INFO=<ID=RAW_MQ,", "##FORMAT=<ID=MIN_DP,"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("##INFO=<ID=FS,"), std::string::npos);

    // A gVCF caller takes a single sample; with two, init() throws.
    DriverContext two = testContext();
    TestCaller pair(&two, {"A", "B"});
    pair.emitMode = kEmitGVCF;
    EXPECT_THROW(pair.init(), std::invalid_argument);
}

// Each algo keeps the IDs it enabled: a second caller of the run does not
// write the first one's fields.
TEST(CallerAnnotations, EnabledPerAlgo) {
    DriverContext ctx = testContext();
    TestCaller first(&ctx), second(&ctx);
    first.requestedAnnotations = {"QD", "X"};
    second.requestedAnnotations = {"DP"};
    // The capture spans both init() calls, so the exact match also shows that the unknown X is
    // reported once and that the second caller adds no message.
    testing::internal::CaptureStderr();
    first.init();
    second.init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown annotation X\n");
    EXPECT_EQ(first.enabledFields, (AnnotationFields{"QD"}));
    EXPECT_EQ(second.enabledFields, (AnnotationFields{"DP"}));
    EXPECT_EQ(first.activeAnnotators.size(), 1u);
    EXPECT_EQ(headerOf(second).find("ID=QD"), std::string::npos);
    // An input's raw fields turn into the finished ones.
    TestCaller joint(&ctx);
    // These declarations stand for a header read from gVCF inputs. Enabling a raw ID must remove
    // its declaration and enable finished fields in its place, while the unknown NOPE enables
    // nothing.
    joint.header.addInfo("RAW_MQ", "1", "Float", "\"x\"");
    joint.header.addFormat("SB", "4", "Integer", "\"x\"");
    joint.header.addFormat("MIN_DP", "1", "Integer", "\"x\"");
    for (const char* id : {"RAW_MQ", "SB", "MIN_DP", "NOPE"}) joint.enableAnnotation(id);
    EXPECT_EQ(joint.enabledFields, (AnnotationFields{"FS", "MQ", "QD", "SOR"}));
    std::string text = headerOf(joint);
    EXPECT_EQ(text.find("ID=RAW_MQ"), std::string::npos);
    EXPECT_EQ(text.find("ID=SB"), std::string::npos);
    EXPECT_EQ(text.find("ID=MIN_DP"), std::string::npos);
}

// Reference blocks of one engine.
struct Blocks {
    // The order of these members matters: caller is built with the address of ctx, and engine is
    // made by caller. Destruction runs in reverse, so the engine goes first.
    DriverContext ctx = testContext();
    TestCaller caller{&ctx};
    std::unique_ptr<TestCaller::Engine> engine;
    explicit Blocks(const char* bands = nullptr) {
        // All settings must be in place before init(), which derives the annotation set and the
        // band lines of the header from them. Without a bands argument the caller's default bands
        // apply.
        caller.requestedAnnotations.clear();
        caller.emitMode = kEmitGVCF;
        caller.callConf = caller.emitConf = 0;
        if (bands) parseGQBands(caller.gqBands, bands);
        caller.init();
        engine.reset(static_cast<TestCaller::Engine*>(caller.createEngine(&ctx)));
        engine->beginShard();
    }
    // One position at x per likelihood triple.
    void add(uint32_t x, std::vector<std::vector<double>> liks, int dp = 10) {
        // The engine takes the likelihoods as one flat array, three values per position in
        // genotype order, so row i starts at 3 * i. Every position of the call gets the same
        // depth.
        std::vector<double> flat;
        for (auto& l : liks) flat.insert(flat.end(), l.begin(), l.end());
        std::string bases(liks.size(), 'A');
        std::vector<int> depths(liks.size(), dp);
        engine->addRefConfidence(x, x + uint32_t(liks.size()), bases.data(), depths.data(), flat.data(), 2);
    }
    // Reduces each record to POS, INFO and the sample column. Only what the engine has written
    // shows up here: the shard's first block is held back in firstBlock, which is why the tests
    // add a throwaway block before the ones they check.
    std::vector<std::string> written() {
        std::vector<std::string> out;
        for (const std::string& r : engine->records) {
            std::stringstream in(r);
            std::string f[10];
            for (auto& x : f) std::getline(in, x, '\t');
            out.push_back(f[1] + " " + f[7] + " " + f[9]);
        }
        return out;
    }
};

// Rows drawn from the first `choices` kinds in runs of 1 to maxRun, each row
// with a random depth, until there are at least count.
void randomRows(const std::vector<std::vector<double>>& kinds, size_t choices, int maxRun, size_t count,
                std::vector<std::vector<double>>& rows, std::vector<int>& depths) {
    while (rows.size() < count) {
        const auto& row = kinds[size_t(rand()) % choices];
        // Counting down to 0 inclusive gives rand() % maxRun + 1 rows. Runs are not cut short, so
        // the result can exceed count by up to maxRun - 1 rows; callers must use rows.size().
        for (int k = rand() % maxRun; k >= 0; k--) {
            rows.push_back(row);
            depths.push_back(rand() % 30);
        }
    }
}

TEST(RefConfidence, BandsAndBlocks) {
    Blocks b;
    b.add(10, {{0, -9, -9}});           // a first block, held back
    // GQ 45 and 46 fall into different default bands, while 61 and 69 share the band from 60 to 70
    // and form one block with the lower PLs, 0,61,70. The row with -9.95 has PL 100 but its GQ is
    // capped at 99.
    b.add(20, {{0, -4.5, -9}, {0, -4.6, -9}, {0, -6.1, -7}, {0, -6.9, -8}, {0, -9.95, -12}, {0, 0, -3}});
    b.engine->flushGQBlock();
    EXPECT_EQ(b.engine->firstBlock.start, 10u);
    EXPECT_EQ(b.engine->firstBlock.end, 11u);
    EXPECT_EQ(b.written(), (std::vector<std::string>{"21 END=21 0/0:10:45:10:0,45,90", "22 END=22 0/0:10:46:10:0,46,90",
                                                     "23 END=24 0/0:10:61:10:0,61,70", "25 END=25 0/0:10:99:10:0,100,120",
                                                     "26 END=26 0/0:10:0:10:0,0,30"}));
}

TEST(RefConfidence, MinimumPLsAndCoveredPositions) {
    Blocks b("50");
    b.add(5, {{0, 0, 0}});
    // Both rows are below GQ 50, so they share a block, joined later by the row at 102. Each PL is
    // the minimum over the block on its own: min(30, 10, 20) = 10 and min(60, 80, 20) = 20, giving
    // 0,10,20 although no single row has these values.
    b.add(100, {{0, -3, -6}, {0, -1, -8}});
    b.add(100, {{0, -1, -1}});  // covered already: nothing
    b.add(101, {{9, 9, 9}, {0, -2, -2}});  // overlaps: continues after 101
    b.add(104, {{0, -2, -2}});  // a gap of one position
    b.engine->flushGQBlock();
    EXPECT_EQ(b.written(), (std::vector<std::string>{"101 END=103 0/0:10:10:10:0,10,20", "105 END=105 0/0:10:20:10:0,20,20"}));
}

// Long stretches in one call, rows often repeating those before them (as
// neighbouring positions do), against blocks derived position by position.
TEST(RefConfidence, RepeatedRowsAgainstPerPositionBlocks) {
    const std::vector<std::vector<double>> kinds = {
        {0, -4.5, -9}, {0, -2.1, -3}, {0, -6.1, -7}, {-0.2, 0, -12}, {0, -9.95, -12}, {0, -0.3, -0.3}};
    const std::vector<int> bands = {20, 40, 60};
    srand(7);
    for (int round = 0; round < 20; round++) {
        Blocks b("20,40,60");
        b.add(10, {{0, -9, -9}});  // the first block, held back
        std::vector<std::vector<double>> rows;
        std::vector<int> depths;
        // Odd rounds draw from the first two kinds only, GQ 45 and 21, so that equal rows often
        // follow each other even across runs; even rounds mix all six.
        randomRows(kinds, round % 2 ? 2 : kinds.size(), 9, 300, rows, depths);
        std::vector<double> flat;
        for (auto& l : rows) flat.insert(flat.end(), l.begin(), l.end());
        const std::string bases(rows.size(), 'A');
        b.engine->addRefConfidence(100, 100 + uint32_t(rows.size()), bases.data(), depths.data(), flat.data(), 2);
        b.engine->flushGQBlock();

        std::vector<std::string> want;
        size_t at = 0;
        while (at < rows.size()) {
            // The GQ that picks a row's band is the gap between its two best likelihoods,
            // truncated and capped at 99. The PLs further down are rounded instead, so -9.95 gives
            // GQ 99 but PL 100.
            auto gqOf = [&](size_t i) {
                std::vector<double> l = rows[i];
                std::sort(l.rbegin(), l.rend());
                return int(std::min(99.0, std::trunc(10.0 * (l[0] - l[1]))));
            };
            // upper_bound makes a band's lower bound inclusive: GQ 19 gives band 0, 20 gives band
            // 1 and 60 gives band 3.
            auto bandOf = [&](size_t i) { return std::upper_bound(bands.begin(), bands.end(), gqOf(i)) - bands.begin(); };
            size_t end = at;
            std::vector<int> dp;
            int minPL[3] = {INT_MAX, INT_MAX, INT_MAX};
            for (; end < rows.size() && bandOf(end) == bandOf(at); end++) {
                dp.push_back(depths[end]);
                const double best = *std::max_element(rows[end].begin(), rows[end].end());
                for (int k = 0; k < 3; k++) minPL[k] = std::min(minPL[k], int(std::lround(10.0 * (best - rows[end][size_t(k)]))));
            }
            std::vector<int> sorted = dp;
            std::sort(sorted.begin(), sorted.end());
            std::vector<int> pl(minPL, minPL + 3);
            // The block's GQ comes from its minimum PLs, not from the GQs of its rows. Rows with
            // PLs 2,0,120 and 0,3,3 have the minima 0,0,3, hence GQ 0 for the block.
            std::sort(pl.begin(), pl.end());
            // Offsets are 0-based from 100, so POS is 101 + at; the exclusive end equals the
            // 1-based last position and needs no + 1. Depth is the median, the upper one for an
            // even count (4 and 8 give 8), and the third sample value is the lowest depth.
            want.push_back(std::to_string(101 + at) + " END=" + std::to_string(100 + end) + " 0/0:" +
                           std::to_string(sorted[sorted.size() / 2]) + ":" + std::to_string(std::min(99, pl[1] - pl[0])) +
                           ":" + std::to_string(sorted[0]) + ":" + std::to_string(minPL[0]) + "," +
                           std::to_string(minPL[1]) + "," + std::to_string(minPL[2]));
            at = end;
        }
        EXPECT_EQ(b.written(), want) << "round " << round;
    }
}

// A stretch of positions with a record in it, given whole to one engine and
// to two engines that keep what lies before and after a cut: the parts
// joined as partial outputs are (the writer joining the first part's last
// block with the second part's first block) give the whole one's lines.
TEST(RefConfidence, ClippedPartsJoinToTheWhole) {
    const std::vector<std::vector<double>> kinds = {{0, -4.5, -9}, {0, -2.1, -3}, {0, -6.1, -7}, {0, -9.95, -12}};
    srand(11);
    for (int round = 0; round < 40; round++) {
        std::vector<std::vector<double>> rows;
        std::vector<int> depths;
        randomRows(kinds, round % 3 ? 2 : kinds.size(), 12, 200, rows, depths);
        const uint32_t base = 100, n = uint32_t(rows.size());
        // The record starts at 120 to 269 and the stretch has at least 200 rows from 100 on, so
        // reference positions always remain on both sides of it.
        const uint32_t recordAt = base + 20 + uint32_t(rand()) % 150;  // covers recordAt..recordAt+2
        // Cuts anywhere, often at or just around the record.
        const uint32_t cut = round % 4 == 0 ? recordAt + uint32_t(round / 4 % 4) : base + 1 + uint32_t(rand()) % (n - 1);
        // Each engine is fed the same full input; only the clip range differs, and it must be set
        // before the first position goes in. Every fourth round cuts 0 to 3 positions after the
        // record's start, which covers a cut inside the record and one right at its end.
        auto run = [&](Blocks& b, uint32_t clipBegin, uint32_t clipEnd) {
            b.engine->clipBegin = clipBegin;
            b.engine->clipEnd = clipEnd;
            auto feed = [&](uint32_t from, uint32_t to) {
                std::vector<double> flat;
                for (uint32_t x = from; x < to; x++) flat.insert(flat.end(), rows[x - base].begin(), rows[x - base].end());
                const std::string bases(to - from, 'A');
                b.engine->addRefConfidence(from, to, bases.data(), depths.data() + (from - base), flat.data(), 2);
            };
            feed(base, recordAt);
            std::vector<GenotypeLikelihoods> gls(1);
            gls[0].log10Likelihoods = {-3, 0, -5, -9, -9, -9};
            Allele ref{"ACG", 3, 0};
            std::vector<Allele> alts = {Allele{"A", 1, 0}, nonRefAllele};
            b.engine->annotateAndWrite(int(recordAt), &ref, &alts, &gls, nullptr, 50, nullptr, nullptr);
            // Starts at the record's own position, not after it: the engine itself has to skip the
            // three positions under the REF allele ACG.
            feed(recordAt, base + n);
            return std::unique_ptr<VariantCallAlgo::Result>(
                static_cast<VariantCallAlgo::Result*>(b.engine->finishShard()));
        };
        // Formats a block as written() does, so that lines from both sources compare equal. An
        // empty block gives no line, and the last character dropped from the sample column is the
        // line end.
        auto lineOf = [](Blocks& b, GQBlock block, std::vector<std::string>& out) {
            if (block.empty()) return;
            std::string buffer;
            std::stringstream in(std::string(gvcfBlockLine(buffer, block, "chr1", b.caller.header.samples)));
            std::string f[10];
            for (auto& x : f) std::getline(in, x, '\t');
            out.push_back(f[1] + " " + f[7] + " " + f[9].substr(0, f[9].size() - 1));
        };
        // Parts joined as the gVCF writer joins them: the pending block with
        // the part's first block, that with its last block; the last block
        // stays pending.
        GQBlock pending;
        auto join = [&](Blocks& b, VariantCallAlgo::Result& part, std::vector<std::string>& out) {
            mergeGQBlock(pending, part.first);
            // Needed for a part that lies inside one block or has nothing written between its two
            // blocks: both merges must come before any line is made, or a block that continues
            // would be split.
            mergeGQBlock(part.first, part.last);
            lineOf(b, pending, out);
            lineOf(b, part.first, out);
            for (const std::string& r : b.written()) out.push_back(r);
            std::swap(pending, part.last);
        };
        Blocks whole, before, after;
        auto w = run(whole, 0, UINT32_MAX);
        auto p1 = run(before, 0, cut);
        auto p2 = run(after, cut, UINT32_MAX);
        std::vector<std::string> want, got;
        pending.reset(0);
        join(whole, *w, want);
        // No part follows, so the block still pending has to be written here.
        lineOf(whole, pending, want);
        // Neither part may reach over the cut, or positions would be counted in both when the
        // blocks are joined.
        EXPECT_LE(p1->last.end, cut);
        EXPECT_GE(p2->first.start, cut);
        pending.reset(0);
        join(before, *p1, got);
        join(after, *p2, got);
        lineOf(after, pending, got);
        EXPECT_EQ(got, want) << "round " << round << ", cut at " << cut << ", record at " << recordAt;
    }
}

TEST(RefConfidence, InfiniteLikelihoodsSaturate) {
    Blocks b;
    b.add(1, {{0, 0, 0}});
    // An infinite gap gives the largest int as PL instead of overflowing. GQ still follows from
    // the two smallest PLs: capped at 99 in the first row, 50 - 0 = 50 in the second.
    b.add(3, {{0, -INFINITY, -INFINITY}, {0, -INFINITY, -5}});
    b.engine->flushGQBlock();
    EXPECT_EQ(b.written(), (std::vector<std::string>{"4 END=4 0/0:10:99:10:0,2147483647,2147483647",
                                                     "5 END=5 0/0:10:50:10:0,2147483647,50"}));
}

TEST(RefConfidence, RecordsAndShardEnds) {
    Blocks b;
    b.add(10, {{0, -9, -9}, {0, -9, -9}});
    std::vector<GenotypeLikelihoods> gls(1);
    gls[0].log10Likelihoods = {-3, 0, -5};
    Allele ref{"ACG", 3, 0};
    std::vector<Allele> alts = {Allele{"A", 1, 0}, nonRefAllele};
    // Three alleles (ACG, A and the non-reference one) make 3 * 4 / 2 = 6 diploid genotypes; the
    // second, one copy each of ACG and A, is the likeliest.
    gls[0].log10Likelihoods = {-3, 0, -5, -9, -9, -9};
    b.engine->annotateAndWrite(12, &ref, &alts, &gls, nullptr, 50, nullptr, nullptr);
    EXPECT_EQ(b.engine->firstBlock.end, 12u);  // the block before the record, held back
    b.add(13, {{0, -9, -9}, {0, -9, -9}, {0, -9, -9}});  // 13, 14 lie under the record
    EXPECT_EQ(b.engine->currentBlock.start, 15u);
    // An inner shard end keeps the open block in the result.
    Interval source{"chr1", 0, 1000};
    // The end of 500 lies before the interval's 1000, so finishShard() must not close the open
    // block: the next shard may continue it.
    b.ctx.shard.source = &source;
    b.ctx.shard.end = 500;
    std::unique_ptr<Algo::Result> r(b.engine->finishShard());
    auto* part = static_cast<VariantCallAlgo::Result*>(r.get());
    EXPECT_EQ(part->first.start, 10u);
    EXPECT_EQ(part->last.start, 15u);
    EXPECT_EQ(part->last.end, 16u);
    EXPECT_EQ(part->memoryUsage(), 1024 + 16 * 2 + 16);

    // A shard whose range lies inside one open block, and one that ends its
    // interval.
    b.engine->beginShard();
    b.add(600, {{0, -9, -9}});
    std::unique_ptr<Algo::Result> inner(b.engine->finishShard());
    auto* p2 = static_cast<VariantCallAlgo::Result*>(inner.get());
    // The only block is still open, so it is returned as the last one. The empty first block still
    // carries the start, 600.
    EXPECT_TRUE(p2->first.empty());
    EXPECT_EQ(p2->first.start, 600u);
    EXPECT_EQ(p2->last.start, 600u);
    b.engine->beginShard();
    // The shard now ends where its interval does, so nothing can continue the block and
    // finishShard() closes it.
    b.ctx.shard.end = 1000;
    b.add(700, {{0, -9, -9}});
    std::unique_ptr<Algo::Result> last(b.engine->finishShard());
    auto* p3 = static_cast<VariantCallAlgo::Result*>(last.get());
    EXPECT_EQ(p3->first.start, 700u);  // closed at the interval's end, held back
    EXPECT_TRUE(p3->last.empty());
    // A null result is ignored.
    b.caller.merge(nullptr, nullptr);
}

}  // namespace
