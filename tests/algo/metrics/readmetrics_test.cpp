/*
 * Tests the frame that runs read metrics as command line algos: argument checks, usage text,
 * supported modes, merging of partial results and the files written at the end. Algos are looked
 * up by name and built from words as on a command line, then have their outputs opened unless in
 * help mode. Results are handed over with merge, and finish writes the tables. Files go to a
 * temporary directory and are read back once the algo is destroyed.
 */
#include "algo/metrics/readmetrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/meanqualitybycycle.h"
#include "algo/metrics/qualdistribution.h"
#include "samreads.h"

namespace {
// The constructors only check that a reference and read inputs are there;
// these stand-ins are never used.
FastaReader* const kSomeReference = reinterpret_cast<FastaReader*>(0x10);
ReadCache* const kSomeReads = reinterpret_cast<ReadCache*>(0x20);

// Owns a fresh directory and deletes it with its contents at scope end. Declare it before the
// algos that write there, so that they are destroyed first.
struct TempDir {
    TempDir() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a literal.
        char pattern[] = "/tmp/metrics_test.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A path that cannot be opened also gives an empty string, so an empty result alone does not prove
// that the file exists.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Builds a registered algo from its words (the first being its name) and,
// as the driver does, opens its outputs.
std::unique_ptr<Algo> build(DriverContext& ctx, std::vector<std::string> words) {
    // argv is laid out as for main: writable strings and a closing null that the argument count
    // leaves out. The words are a local copy, so these pointers are valid only until build
    // returns.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    AlgoBuilder* builder = findAlgo(words[0]);
    if (!builder) throw std::logic_error("not registered: " + words[0]);
    std::unique_ptr<Algo> algo(builder->create(&ctx, int(words.size()), argv.data()));
    // In help mode no output is opened, so asking for usage never creates or truncates a file.
    if (!algo->helpMode()) algo->openOutputs();
    return algo;
}

// Passes the presence checks for reference and reads; the mode stays at its default.
DriverContext fullContext() {
    DriverContext ctx;
    ctx.reference = kSomeReference;
    ctx.reads = kSomeReads;
    return ctx;
}

TEST(ReadMetricsAlgo, ConstructorMessages) {
    TempDir dir;
    const std::string out = dir.file("out.txt");
    struct Case {
        std::vector<std::string> words;
        // Whether the context gets a reference and reads.
        bool reference, reads;
        std::string message;
    };
    // The cases also fix which error wins and how words are read. MeanQualityByCycle takes "--x"
    // as its output name, so the next word is the extra one. AlignmentStat gives the same message
    // for an unknown option as for --adapter_seq without a value, even after the output name.
    // GCBias without --summary is refused although its output is given.
    const Case cases[] = {
        {{"MeanQualityByCycle"}, true, true, "MeanQualityByCycle: missing output file"},
        {{"MeanQualityByCycle", "--x", out}, true, true, "MeanQualityByCycle: extra argument after output"},
        {{"QualDistribution", out, out}, true, true, "QualDistribution: extra argument after output"},
        {{"InsertSizeMetricAlgo", "--help", out}, true, true, "InsertSizeMetricAlgo: extra argument after output"},
        {{"AlignmentStat", "--bogus", out}, true, true, "AlignmentStat: invalid option ?"},
        {{"AlignmentStat", out, "--adapter_seq"}, true, true, "AlignmentStat: invalid option ?"},
        {{"AlignmentStat", "--adapter_seq", "A", out, "x"}, true, true, "AlignmentStat: extra argument after output"},
        {{"AlignmentStat", out}, false, true, "AlignmentStat: missing reference"},
        {{"QualDistribution", out}, false, false, "QualDistribution: missing reference and bam input"},
        {{"InsertSizeMetricAlgo", out}, true, false, "InsertSizeMetricAlgo: missing bam input"},
        {{"GCBias", out}, true, true, "GCBias: missing option --summary"},
        {{"GCBias", "--summary", dir.file("s.txt")}, true, true, "GCBias: missing output file"},
        {{"GCBias", "--summary", dir.file("s.txt"), out}, false, true, "GCBias: missing reference"},
        {{"MeanQualityByCycle", "/nonexistent/dir/mq.txt"}, true, true,
         "cannot open file /nonexistent/dir/mq.txt, No such file or directory"},
        {{"GCBias", "--summary", "/nonexistent/s.txt", out}, true, true,
         "cannot open file /nonexistent/s.txt, No such file or directory"},
    };
    for (const Case& c : cases) {
        DriverContext ctx;
        ctx.reference = c.reference ? kSomeReference : nullptr;
        ctx.reads = c.reads ? kSomeReads : nullptr;
        // Keeps diagnostics out of the test log. GoogleTest allows one stderr capture at a time,
        // so the matching get call has to run in each round, also after a caught exception.
        testing::internal::CaptureStderr();
        try {
            build(ctx, c.words);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            // Only std::invalid_argument is accepted, for bad words and unopenable files alike;
            // another exception type would escape and fail the test.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        testing::internal::GetCapturedStderr();
    }
    // The summary could not be opened: the output was created first (a run
    // removes it).
    EXPECT_TRUE(fileExists(out));
    EXPECT_EQ(fileText(out), "");
}

TEST(ReadMetricsAlgo, HelpModePrintsUsageOnly) {
    TempDir dir;
    struct Case {
        std::string name, tail;
        // Whether an options section must follow the usage text.
        bool options;
    };
    const Case cases[] = {
        {"AlignmentStat", " [algo_options] aln_metrics.txt", true},
        {"MeanQualityByCycle", " mq_metrics.txt", false},
        {"QualDistribution", " qd_metrics.txt", false},
        {"GCBias", " --summary gc_summary.txt gc_metrics.txt", true},
        {"InsertSizeMetricAlgo", " is_metrics", false},
    };
    for (const Case& c : cases) {
        // Reference and reads stay unset: help has to work without any input.
        DriverContext ctx;
        ctx.mode = kModeHelp;
        testing::internal::CaptureStderr();
        std::unique_ptr<Algo> algo = build(ctx, {c.name, dir.file("out")});
        // Destroyed before the capture ends, so that output from the destructor is included and a
        // file it created would be noticed below.
        algo.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        std::string usage = "Usage for " + c.name + ":\n  driver -i input.bam -r reference.fasta [driver_options] \\\n" +
                            "         --algo " + c.name + c.tail + "\n\n";
        // Only the start is compared, because option descriptions may follow.
        EXPECT_EQ(err.substr(0, usage.size()), usage);
        EXPECT_EQ(err.find("Options for " + c.name + ":\n") != std::string::npos, c.options) << c.name;
        EXPECT_FALSE(fileExists(dir.file("out"))) << c.name;
    }
}

TEST(ReadMetricsAlgo, RunsOnlyInTraversalAndKeepsReadsWithoutCoordinates) {
    TempDir dir;
    DriverContext ctx = fullContext();
    std::unique_ptr<Algo> algo = build(ctx, {"QualDistribution", dir.file("qd.txt")});
    // Reads without coordinates must reach these metrics, since the quality tables count unmapped
    // reads too.
    EXPECT_FALSE(algo->skipsNoCoor());
    EXPECT_NO_THROW(algo->init());
    // init sees this change although the algo is already built, so it reads the mode through the
    // context pointer given at creation. The context therefore has to outlive the algo.
    ctx.mode = kModeShardedTraversal;
    try {
        algo->init();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Algo QualDistribution does not support sharded traversal mode");
    }
    ctx.mode = kModeTraversal;
}

TEST(ReadMetricsAlgo, MergesShardsAndWritesTables) {
    TempDir dir;
    DriverContext ctx = fullContext();
    SamReads sam;
    {
        // The inner scope destroys the algo, and with it its output streams, before the file is
        // read back.
        std::unique_ptr<Algo> algo = build(ctx, {"MeanQualityByCycle", dir.file("mq.txt")});
        // The cast is unchecked; it holds only for names registered with an algo derived from
        // ReadMetricsAlgo.
        ReadMetricsAlgo* frame = static_cast<ReadMetricsAlgo*>(algo.get());
        ASSERT_EQ(frame->factories.size(), 2u);
        for (const char* quals : {"??", "+5"}) {
            ReadMetricsAlgo::Result* result = new ReadMetricsAlgo::Result;
            // Each partial result gets one metric per factory, in factory order. Kinds must line
            // up when merged, as a metric of another kind throws std::bad_cast.
            for (ReadMetricsFactory* f : frame->factories) result->metrics.push_back(f->create());
            for (ReadMetrics* m : result->metrics)
                m->handleRead(sam.add(std::string("u|4|*|0|0|*|*|0|0|AC|") + quals), "", 0);
            algo->merge(nullptr, result);
        }
        algo->finish();
    }
    // Cycle 1 averages 30 and 10, cycle 2 averages 30 and 20. A blank line closes each table; the
    // second table has an empty title and no rows, which leaves the run of newlines at the end.
    EXPECT_EQ(fileText(dir.file("mq.txt")), "CYCLE\tMEAN_QUALITY\t\n1\t20.000000\t\n2\t25.000000\t\n\n\n\n");
}

TEST(ReadMetricsAlgo, GcAndInsertSizeTablesWithoutReads) {
    TempDir dir;
    DriverContext ctx = fullContext();
    {
        std::unique_ptr<Algo> algo = build(ctx, {"InsertSizeMetricAlgo", dir.file("is.txt")});
        std::unique_ptr<Algo> gc = build(ctx, {"GCBias", "--summary", dir.file("gcs.txt"), dir.file("gc.txt")});
        // finish is called with nothing merged, so the files show what an input without reads
        // produces.
        algo->finish();
        gc->finish();
    }
    EXPECT_EQ(fileText(dir.file("is.txt")).substr(0, 19), "MEDIAN_INSERT_SIZE\t");
    // The last 15 characters are two newlines, the 11 letters of insert_size and two more
    // newlines: the summary table has no rows, and neither has the size table.
    EXPECT_EQ(fileText(dir.file("is.txt")).substr(fileText(dir.file("is.txt")).size() - 15), "\n\ninsert_size\n\n");
    EXPECT_EQ(fileText(dir.file("gc.txt")),
              "GC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\tERROR_BAR_WIDTH\t\n\n");
    // Unlike the GC table, the summary has a row even without reads, with zero totals and dropouts
    // instead of -nan.
    EXPECT_EQ(fileText(dir.file("gcs.txt")),
              "WINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t\n"
              "100\t0\t0\t0.000000\t0.000000\t\n\n");
}

TEST(ReadMetricsAlgo, MergingAnotherKindFails) {
    TempDir dir;
    DriverContext ctx = fullContext();
    std::unique_ptr<Algo> algo = build(ctx, {"MeanQualityByCycle", dir.file("mq.txt")});
    ReadMetricsAlgo* frame = static_cast<ReadMetricsAlgo*>(algo.get());
    QualityDistributionMetricBuilder other(false);
    std::unique_ptr<ReadMetrics> wrong(other.create());
    // The metric itself refuses the wrong kind, so a mix-up ends in an exception and not in
    // misread data.
    EXPECT_THROW(frame->metrics[0]->merge(*wrong), std::bad_cast);
}
}  // namespace

// A table that cannot be written fails the run instead of leaving a short
// file behind a successful exit; so does a summary that cannot be written.
TEST(ReadMetricsAlgo, FailedTableWritesAreReported) {
    TempDir dir;
    DriverContext ctx = fullContext();
    // Opening /dev/full succeeds, but writing to it fails with "No space left on device". The
    // error can thus only surface once data is written.
    const std::string full = "/dev/full";
    struct Case { std::vector<std::string> words; std::string message; };
    // GCBias appears twice so that a failure of either of its two files is noticed while the other
    // one is writable.
    const Case cases[] = {
        {{"QualDistribution", full}, "QualDistribution: failed to write file /dev/full, No space left on device"},
        {{"GCBias", "--summary", full, dir.file("gc.txt")}, "GCBias: failed to write file /dev/full, No space left on device"},
        {{"GCBias", "--summary", dir.file("gcs.txt"), full}, "GCBias: failed to write file /dev/full, No space left on device"},
    };
    for (const Case& c : cases) {
        // Built outside the try block: opening has to succeed here, and the error is expected from
        // finish, as std::runtime_error with the algo's name in front.
        std::unique_ptr<Algo> algo = build(ctx, c.words);
        try {
            algo->finish();
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}
