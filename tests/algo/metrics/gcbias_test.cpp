/*
 * Checks GC binning of reference windows, the figures derived from the bins, and the engine that
 * fills them from reads. The index tests cover a range of window starts, score it, then compare
 * the bins with a plain recount. The metric tests fill the per-bin counters by hand and call
 * finalize before reading rows or text. The engine test writes a small reference to a temporary
 * directory, runs shards window by window, merges them into one metric and expects the same table
 * however the contig was cut.
 */
#include "algo/metrics/gcbias.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/fastareader.h"
#include "samreads.h"

namespace {
// With 100 bases to a window, the GC count is also the percentage and so the bin number.
constexpr int W = 100;

// Recounts one window from scratch, as the reference for the sliding index; p + W must not pass
// the end of the text. Up to 4 Ns are tolerated but stay in the divisor: 4 N and 96 G give bin 96,
// not 100.
int naiveBin(const std::string& text, size_t p) {
    int gc = 0, n = 0;
    for (size_t i = p; i < p + W; i++) {
        gc += text[i] == 'G' || text[i] == 'C';
        n += text[i] == 'N';
    }
    return n > 4 ? GcWindowIndex::kNoBin : std::min(gc * 100 / W, 100);
}

// The bin of the one window of a 100-base text.
int binOf(const std::string& text) {
    GcWindowIndex index(W);
    // The range is of window starts, not bases: [0, 1) is one window, which reads bases 0..99.
    index.cover(0, 1);
    index.score(text.data(), 0, 1, [](uint32_t, int) {});
    return index.bin(0);
}

TEST(GcWindowIndex, Bins) {
    struct Case {
        std::string text;
        int bin;
    };
    const Case cases[] = {
        {std::string(50, 'G') + std::string(50, 'C'), 100},
        {std::string(37, 'C') + std::string(63, 'A'), 37},
        {std::string(5, 'N') + std::string(95, 'G'), GcWindowIndex::kNoBin},
        {std::string(4, 'N') + std::string(96, 'G'), 96},
        {std::string(4, 'N') + std::string(96, 'T'), 0},
        {std::string(100, 'g'), 0},  // only upper-case letters count
        {std::string(100, '\0'), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(binOf(c.text), c.bin) << c.text;
}

// Windows moved on the way the engine moves them (covering [from - W, end)
// plus reads reaching further) score every position once, with the bin a
// recount gives.
TEST(GcWindowIndex, SlidingMatchesRecountAcrossWindows) {
    std::mt19937 rng(7);
    std::string text;
    // An N appears only when the first draw gives 3 and the second adds 1, about once in 200
    // bases. The compiler may evaluate the two draws in either order, so the text can differ
    // between builds; the expected bins are recounted from it, so that does no harm.
    for (int i = 0; i < 20000; i++) text += "ACGTN"[rng() % 4 + (rng() % 50 == 0)];
    // A run of Ns longer than a window, so that starts 4905..5295 at least have more than 4 Ns and
    // no bin.
    for (int i = 5000; i < 5300; i++) text[i] = 'N';
    GcWindowIndex index(W);
    std::vector<int> seen(text.size(), 0);
    // Exclusive bound on window starts, which keeps p + W inside the text for naiveBin.
    const uint32_t limitAll = uint32_t(text.size()) - W;
    uint32_t from = 0;
    while (from < limitAll) {
        // At least one past from, so the loop always advances.
        const uint32_t end = std::min<uint32_t>(from + 1 + rng() % 700, limitAll);
        // Reaches up to 299 past end, like reads that run over the window. The next e can be lower
        // than this one, since end may grow by as little as 1.
        const uint32_t e = std::min<uint32_t>(end + rng() % 300, limitAll);
        // Clamped because from - W would wrap around in unsigned arithmetic.
        const uint32_t s = from >= W ? from - W : 0;
        index.cover(s, e);
        // The callback must fire for newly scored positions only, though the covered ranges
        // overlap from step to step. Windows without a bin are not reported, so the seen count
        // stays 0 for them.
        index.score(text.data(), 0, e, [&](uint32_t p, int bin) {
            seen[p]++;
            EXPECT_EQ(bin, naiveBin(text, p)) << p;
        });
        // Looks up stored bins as well, including those scored in earlier steps and those with no
        // bin. Every 37th start keeps the recounting cheap.
        for (uint32_t p = s; p < e; p += 37) ASSERT_EQ(index.bin(p), naiveBin(text, p)) << p;
        from = end;
    }
    for (uint32_t p = 0; p < limitAll; p++)
        ASSERT_EQ(seen[p], naiveBin(text, p) == GcWindowIndex::kNoBin ? 0 : 1) << p;
}

// Three ways to be unscored: covered but past the scored end (200 to 249), outside the covered
// range (250), and scored but dropped by restart (10). Bin 0 is a real result for all-A text, so
// kUnscored has to differ from it.
TEST(GcWindowIndex, UnscoredPositionsAreNoBin) {
    GcWindowIndex index(W);
    const std::string text(300, 'A');
    index.cover(0, 250);
    index.score(text.data(), 0, 200, [](uint32_t, int) {});
    EXPECT_EQ(index.bin(199), 0);
    EXPECT_EQ(index.bin(200), GcWindowIndex::kUnscored);
    EXPECT_EQ(index.bin(249), GcWindowIndex::kUnscored);
    EXPECT_EQ(index.bin(250), GcWindowIndex::kUnscored);
    index.restart();
    EXPECT_EQ(index.bin(10), GcWindowIndex::kUnscored);
}

TEST(GCBiasMetric, RowsAndDropouts) {
    GCBiasMetricMetricBuilder builder;
    GCBiasMetric m(&builder.windowSize);
    // Bin 20: 10% of the windows, 5% of the read starts; bin 60 the
    // opposite; bin 50 as bin 20; bin 40 the rest.
    m.windows[20] = 10;
    // Windows and read starts each add up to 100, so every count below is also its percentage.
    m.readStarts[20] = 5;
    m.windows[50] = 10;
    m.readStarts[50] = 5;
    m.windows[60] = 5;
    m.readStarts[60] = 10;
    m.windows[40] = 75;
    m.readStarts[40] = 80;
    m.readBases[40] = 100000;
    m.errors[40] = 100;  // 1 in 1000
    // Read bases without errors: the quality is reported as 0, not as infinity.
    m.readBases[60] = 1000;
    m.finalize();
    // Bins left empty get no row; the others come in rising order: 20, 40, 50, 60.
    ASSERT_EQ(m.rows.size(), 4u);
    EXPECT_EQ(m.rows[1].gc, 40);
    // 100 errors in 100,000 bases is a rate of 0.001, and -10 * log10(0.001) = 30.
    EXPECT_EQ(m.rows[1].meanBaseQuality, 30);
    EXPECT_EQ(m.rows[3].meanBaseQuality, 0);  // no errors
    // Each bin adds its window share less its read-start share when that is positive: 10 - 5 for
    // bin 20 and again for bin 50. Bins 40 and 60 have more starts than windows and take nothing
    // off. Bin 50 belongs to both sums.
    EXPECT_DOUBLE_EQ(m.atDropout, 10.0);       // bins 20 and 50
    EXPECT_DOUBLE_EQ(m.gcDropout, 5.0);        // bin 50
    EXPECT_DOUBLE_EQ(m.rows[0].normalizedCoverage, 0.5);
    EXPECT_DOUBLE_EQ(m.rows[0].errorBarWidth, std::sqrt(5.0) / 10);
    std::vector<std::vector<std::string>> lines;
    m.getLines(lines);
    EXPECT_EQ(lines[0][0], "20\t10\t5\t0\t0.500000\t0.223607\t");
    m.finalize();  // a second call changes nothing
    EXPECT_EQ(m.rows.size(), 4u);
}

TEST(GCBiasMetric, NoReadStarts) {
    GCBiasMetricMetricBuilder builder;
    GCBiasMetric m(&builder.windowSize);
    m.windows[30] = 4;
    m.totalClusters = 3;
    m.finalize();
    std::vector<std::vector<std::string>> lines;
    m.getLines(lines);
    // With no read starts at all the share is 0 / 0, and both derived columns print as "-nan". The
    // row is still there because the bin has windows.
    EXPECT_EQ(lines[0], std::vector<std::string>{"30\t4\t0\t0\t-nan\t-nan\t"});
    std::vector<std::string> summary;
    m.getSummaryLines(summary);
    EXPECT_EQ(summary, std::vector<std::string>{"100\t3\t0\t0.000000\t0.000000\t"});
    // Reads reach this metric through the engine, so a direct handleRead has to throw.
    EXPECT_THROW(m.handleRead(nullptr, "", 0), std::runtime_error);
}

// A 1000-base contig c1: 300 A, 300 C, 400 A. The window at p has
// GC max(0, min(p - 200, 100, 600 - p)) for the positions that are scored.
struct GcEngineFixture {
    GcEngineFixture() {
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/gcbias_test.XXXXXX";
        dir = mkdtemp(pattern);
        const std::string seq = std::string(300, 'A') + std::string(300, 'C') + std::string(400, 'A');
        std::ofstream(dir + "/ref.fa") << ">c1\n" << seq << "\n";
        // Name, length, offset of the first base (">c1\n" is 4 bytes), bases per line, and bytes
        // per line with the newline.
        std::ofstream(dir + "/ref.fa.fai") << "c1\t1000\t4\t1000\t1001\n";
        reference.reset(new FastaReader((dir + "/ref.fa").c_str()));
        ctx.reference = reference.get();
        ctx.reads = reinterpret_cast<ReadCache*>(0x20);  // only checked for presence
        std::vector<std::string> words = {"GCBias", "--summary", dir + "/gcs.txt", dir + "/gc.txt"};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        algo.reset(new GCBias(&ctx, int(argv.size()), argv.data()));
    }
    ~GcEngineFixture() {
        // Destroyed by hand first, so that the algorithm is gone before the directory holding its
        // output paths is removed.
        algo.reset();
        std::system(("rm -rf " + dir).c_str());
    }
    // The GC stretch is [300, 600): p = 250 gives 50, p = 400 gives 100, p = 501 gives 99.
    static int expectedBin(int p) { return std::max(0, std::min({p - 200, 100, 600 - p})); }

    // Runs one shard [begin, end) in windows of the given sizes, handing each
    // read to the window where it starts, and merges the result.
    void runShard(uint32_t begin, uint32_t end, const std::vector<const BAMRead*>& reads, uint32_t step) {
        DriverContext worker = ctx;
        worker.shard.contig = "c1";
        worker.shard.begin = begin;
        worker.shard.end = end;
        Interval whole{"c1", 0, 1000};
        // Points at a local, which is enough because the engine is finished, merged and destroyed
        // before this function returns.
        worker.shard.source = &whole;
        std::unique_ptr<Algo::Engine> engine(algo->createEngine(&worker));
        auto* gcEngine = static_cast<GCBias::Engine*>(engine.get());
        engine->beginShard();
        for (uint32_t w = begin; w < end; w += step) {
            const uint32_t wEnd = std::min(end, w + step);
            const uint32_t from = w == 0 ? 0 : w;
            std::list<Read*> list;
            // Furthest end of the reads in this window; stays 0 when there are none.
            uint32_t refEnd = 0;
            for (const BAMRead* r : reads)
                if (uint32_t(r->pos) >= from && uint32_t(r->pos) < wEnd) {
                    list.push_back(const_cast<BAMRead*>(r));
                    refEnd = std::max(refEnd, uint32_t(r->end));
                }
            // Called for windows without reads too, since their reference windows still have to be
            // counted.
            gcEngine->handleReads(list, from, wEnd, refEnd);
        }
        // Merging adds the shard to metrics[0], so several runShard calls on one fixture build up
        // a single total.
        algo->merge(&worker.shard, engine->finishShard());
    }
    GCBiasMetric& metric() { return *static_cast<GCBiasMetric*>(algo->metrics[0]); }

    std::string dir;
    std::unique_ptr<FastaReader> reference;
    DriverContext ctx;
    // Declared last and so destroyed before ctx and reference, which it was built on.
    std::unique_ptr<GCBias> algo;
};

TEST(GCBiasEngine, WindowsAndReadStarts) {
    SamReads sam;
    const std::string q10(10, '5');
    const std::vector<const BAMRead*> reads = {
        sam.add("a|0|c1|1|60|10M|*|0|0|AAAAAAAAAA|" + q10),                    // window 1: bin 0
        sam.add("b|0|c1|250|60|10M|*|0|0|AAAAAAAAAA|" + q10),                  // window 250: bin 50
        sam.add("c|16|c1|401|60|50M|*|0|0|" + std::string(50, 'C') + "|" + std::string(50, '5')),  // 350: 100
        sam.add("d|16|c1|31|60|50M|*|0|0|" + std::string(50, 'A') + "|" + std::string(50, '5')),   // none
        sam.add("e|161|c1|261|60|10M|=|1|0|AAAAAAAAAA|" + q10),                // second read: bin 61
        sam.add("f|69|c1|300|0|*|=|300|0|AAAAAAAAAA|" + q10),                  // unmapped first read
        sam.add("g|0|c1|951|60|10M|*|0|0|AAAAAAAAAA|" + q10),                  // 951: last 100, bin 0
        // 5M2D5M1I4M at 500: one mismatch, a 2-base deletion, a 1-base insertion.
        sam.add("h|0|c1|501|60|5M2D5M1I4M|*|0|0|CCCCACCCCCTCCCC|" + std::string(15, '5')),
    };
    std::vector<std::vector<std::string>> tables;
    // One window, several windows, windows shorter than the reads, and two shards. With step 7
    // each mapped read runs past the window it is handed to.
    for (uint32_t step : {1000u, 250u, 7u, 333u}) {
        GcEngineFixture f;
        // The cut at 400 separates read c, which starts in the second shard, from its window at
        // 350. The bin must still be found without counting that window twice.
        if (step == 333)
            for (auto [b, e] : {std::pair{0u, 400u}, {400u, 1000u}}) f.runShard(b, e, reads, step);
        else
            f.runShard(0, 1000, reads, step);
        GCBiasMetric& m = f.metric();
        int64_t expectedWindows[GCBiasMetric::kBins] = {};
        // Window starts 0 and 900 onwards are left out of the expected histogram, leaving 899
        // windows.
        for (int p = 1; p < 900; p++) expectedWindows[GcEngineFixture::expectedBin(p)]++;
        for (int g = 0; g < GCBiasMetric::kBins; g++) ASSERT_EQ(m.windows[g], expectedWindows[g]) << "bin " << g;
        // Eight reads, less the second-of-pair read e.
        EXPECT_EQ(m.totalClusters, 7);
        // Eight reads, less the unmapped read f.
        EXPECT_EQ(m.alignedReads, 7);
        std::vector<int> starts;
        for (int g = 0; g < GCBiasMetric::kBins; g++)
            for (int k = 0; k < m.readStarts[g]; k++) starts.push_back(g);
        // The bins of the read starts in rising order. Read d is missing: it is reversed and ends
        // at 80, so a 100-base window ending there would start before the contig.
        EXPECT_EQ(starts, (std::vector<int>{0, 0, 50, 61, 99, 100}));
        // 1 mismatch, 2 deleted and 1 inserted base make 4 errors, over 5 + 5 + 1 + 4 = 15 read
        // bases.
        EXPECT_EQ(m.errors[99], 4);
        EXPECT_EQ(m.readBases[99], 15);
        EXPECT_EQ(m.errors[100], 0);
        m.finalize();
        std::vector<std::vector<std::string>> lines;
        m.getLines(lines);
        tables.push_back(lines[0]);
    }
    for (const auto& t : tables) EXPECT_EQ(t, tables[0]);
}
}  // namespace
