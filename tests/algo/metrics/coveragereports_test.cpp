/*
 * Feeds small hand-made depth statistics through CoverageReports and compares the files it leaves
 * on disk with exact text. The fixture gives each test its own directory, four depth bins and two
 * regions; statsOf turns a table of depths into one shard's statistics, which go in by mergeShard,
 * and finish ends the run before the files are read back. A gene list and the partition values,
 * where used, are set before the first shard. Further tests cover the omit options, shards without
 * counted positions and the error texts for files that cannot be opened, written or loaded.
 */
#include "algo/metrics/coveragereports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

PartitionKey sampleKey(int sample) {
    PartitionKey k;
    k.mask = 1;
    k.ids[0] = sample;
    return k;
}

// Statistics of consecutive positions: depths[v][p] is value v's depth at
// position p; the total of a position is the sum over the values.
CoverageStats statsOf(const HistogramBins& bins, const std::vector<std::vector<int64_t>>& depths) {
    // depths needs at least one value, and no row may be shorter than the first, because depths[0]
    // sets the number of positions.
    CoverageStats s;
    std::vector<DepthHistogram*> slots;
    std::vector<PartitionKey> keys;
    for (size_t v = 0; v < depths.size(); v++) keys.push_back(sampleKey(int(v)));
    // resolve fills slots in the order of keys, so slots[v] points at value v's histogram inside s
    // and adding through it changes s directly.
    s.resolve(1, keys, &bins, slots);
    for (size_t p = 0; p < depths[0].size(); p++) {
        int64_t total = 0;
        for (size_t v = 0; v < depths.size(); v++) {
            slots[v]->add(depths[v][p]);
            total += depths[v][p];
        }
        // A position counts once here however many values it has, while each histogram counts its
        // own observations. Some report columns divide by the one, some by the other.
        s.lociCount++;
        s.totalDepth += total;
    }
    return s;
}

// A file that cannot be opened reads as empty text, so a report that was not written fails the
// comparison with its expected rows.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// settings holds a pointer to bins, and shards are merged with pointers to the regions. As members
// they all outlive the CoverageReports objects made in the test bodies.
class CoverageReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test name and process id keep tests that run at the same time out of each other's files.
        dir = std::string(TEST_BINARY_DIR) + "/covreports_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid());
        ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
        bins.low = 0;
        bins.high = 3;
        bins.binCount = 3;
        bins.scale = 0;
        // check runs on the raw settings before build makes the edges from them. Depths of 3 and
        // more share the last bin.
        bins.check("CoverageMetrics");
        bins.build();  // edges 0, 1, 2, 3
        settings.algoName = "CoverageMetrics";
        settings.outputPath = dir + "/depth";
        settings.covThresh = {2};
        settings.bins = &bins;
        // The label reads only ids[0], so a library key with sample 0 is shown as S0 too.
        settings.label = [](const PartitionKey& k) { return "S" + std::to_string(k.ids[0]); };
        settings.typeName = [](int32_t mask) { return mask == 1 ? std::string("sample") : std::string("library"); };
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }
    std::string report(const char* suffix) { return slurp(dir + "/depth.sample_" + suffix); }
    void writeGenes(const std::string& text) {
        std::ofstream(dir + "/genes.txt") << text;
    }
    // Region A (chr1 [10, 14)) in two shards, then region B (chr2 [0, 2)).
    void runTwoRegions(CoverageReports& r) {
        // Both shards end up in one interval row: S0 has depths 0, 1, 2, 5 and S1 has 3 four
        // times, so the row's total is 8 + 12 = 20 over 4 positions.
        r.mergeShard(&regionA, statsOf(bins, {{0, 1}, {3, 3}}));
        r.mergeShard(&regionA, statsOf(bins, {{2, 5}, {3, 3}}));
        r.mergeShard(&regionB, statsOf(bins, {{1, 1}, {0, 0}}));
        r.finish();
    }

    std::string dir;
    HistogramBins bins;
    CoverageReportSettings settings;
    // Begins count from 0 and ends are excluded, while the reports print positions from 1: 10 to
    // 14 appears as 11-14.
    Interval regionA{"chr1", 10, 14}, regionB{"chr2", 0, 2};
};

// One begin and end pair fills the transcript, coding and exon ranges alike, which makes a gene of
// a single exon.
const char* kGeneLine =
    "0\tNM_%d\t%s\t+\t%d\t%d\t%d\t%d\t1\t%d,\t%d,\t0\t%s\tcmpl\tcmpl\t0,\n";

std::string geneLine(int n, const char* chrom, int begin, int end, const char* gene) {
    char text[256];
    snprintf(text, sizeof text, kGeneLine, n, chrom, begin, end, begin, end, begin, end, gene);
    return text;
}

TEST_F(CoverageReportsTest, WritesEveryReportInItsFormat) {
    // G1 shares only positions 12 and 13 with region A, yet its row takes the region's whole
    // depth, 20 over 4 positions: a region is assigned to a gene as a unit, not cut at the gene's
    // ends.
    writeGenes(geneLine(1, "chr1", 12, 20, "G1") + geneLine(2, "chr3", 0, 100, "G2"));
    CoverageReports r(settings);
    r.loadGeneList(dir + "/genes.txt");
    r.setPartitionValues({{1, {sampleKey(0), sampleKey(1)}}});
    EXPECT_EQ(r.reportPath(1, "summary"), dir + "/depth.sample_summary");
    runTwoRegions(r);
    // S0 has depths 0, 1, 1, 1, 2, 5 in sorted order. Q1 is the second of them, 1, reported as the
    // next edge, 2; the mean is 10 / 6 = 1.67; and depths 2 and 5 reach the threshold, 2 / 6 =
    // 33.3, so "above" includes the threshold's own bin.
    EXPECT_EQ(report("summary"),
              "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_2\n"
              "S0\t10\t1.67\t2\t2\t3\t33.3\n"
              "S1\t12\t2.00\t1\t>3\t>3\t66.7\n"
              "Total\t22\t3.67\tN/A\tN/A\tN/A\n");
    EXPECT_EQ(report("statistics"),
              "Sources_of_reads\tfrom_0_to_1)\tfrom_1_to_2)\tfrom_2_to_3)\tfrom_3_to_inf\n"
              "S0\t1\t3\t1\t1\n"
              "S1\t2\t0\t0\t4\n");
    // Each count sums the bins from that edge upwards: S0 fills its bins with 1, 3, 1, 1, which
    // gives 6, 5, 2, 1.
    EXPECT_EQ(report("cumulative_coverage_counts"),
              "\t\tgte_0\tgte_1\tgte_2\tgte_3\n"
              "S0\t6\t5\t2\t1\n"
              "S1\t6\t4\t4\t4\n");
    EXPECT_EQ(report("cumulative_coverage_proportions"),
              "\t\tgte_0\tgte_1\tgte_2\tgte_3\n"
              "S0\t1.00\t0.83\t0.33\t0.17\n"
              "S1\t1.00\t0.67\t0.67\t0.67\n");
    const std::string valueColumns =
        "\tS0_total_cvg\tS0_mean_cvg\tS0_granular_Q1\tS0_granular_median\tS0_granular_Q3\tS0_%_above_2"
        "\tS1_total_cvg\tS1_mean_cvg\tS1_granular_Q1\tS1_granular_median\tS1_granular_Q3\tS1_%_above_2\n";
    // Quartiles are taken afresh within each region: S0 has 0, 1, 2, 5 in region A, so its
    // quartiles 0, 1 and 2 read as the next edges 1, 2 and 3.
    EXPECT_EQ(report("interval_summary"),
              "Target\ttotal_coverage\taverage_coverage" + valueColumns +
                  "chr1:11-14\t20\t5.00\t8\t2.00\t1\t2\t3\t50.0\t12\t3.00\t>3\t>3\t>3\t100.0\n"
                  "chr2:1-2\t2\t1.00\t2\t1.00\t2\t2\t2\t0.0\t0\t0.00\t1\t1\t1\t0.0\n");
    // Medians: region A 3 and 1, region B 1 and 0.
    EXPECT_EQ(report("interval_statistics"),
              "\t\tdepth>=0\tdepth>=1\tdepth>=2\tdepth>=3\n"
              "At_least_1_samples\t2\t2\t1\t1\n"
              "At_least_2_samples\t2\t1\t0\t0\n");
    // G2 got no depth: no line; region B lies in no gene.
    EXPECT_EQ(report("gene_summary"),
              "Gene\ttotal_coverage\taverage_coverage" + valueColumns +
                  "UNKNOWN\t2\t1.00\t2\t1.00\t2\t2\t2\t0.0\t0\t0.00\t1\t1\t1\t0.0\n"
                  "G1\t20\t5.00\t8\t2.00\t1\t2\t3\t50.0\t12\t3.00\t>3\t>3\t>3\t100.0\n");
    EXPECT_EQ(r.total().lociCount, 6);
}

TEST_F(CoverageReportsTest, GeneMeanDividesByTheValuesOwnObservations) {
    // Two regions in one gene add up.
    writeGenes(geneLine(1, "chr1", 0, 11, "G1"));
    CoverageReports r(settings);
    r.loadGeneList(dir + "/genes.txt");
    r.setPartitionValues({{1, {sampleKey(0)}}});
    Interval a{"chr1", 5, 7}, b{"chr1", 9, 10};
    r.mergeShard(&a, statsOf(bins, {{1, 2}}));
    CoverageStats doubled = statsOf(bins, {{4}});
    doubled.byPartition[1][sampleKey(0)].add(0);  // two observations at one position
    r.mergeShard(&b, std::move(doubled));
    r.finish();
    // The histograms hold depths 1, 2, 4 and 0, so the value's mean is 7 / 4 = 1.75, while the
    // gene's average uses the 3 positions, 7 / 3 = 2.33.
    EXPECT_EQ(report("gene_summary"),
              "Gene\ttotal_coverage\taverage_coverage\tS0_total_cvg\tS0_mean_cvg\tS0_granular_Q1"
              "\tS0_granular_median\tS0_granular_Q3\tS0_%_above_2\n"
              "G1\t7\t2.33\t7\t1.75\t1\t2\t3\t50.0\n");
    // The interval summary divides by the region's positions instead.
    EXPECT_EQ(report("interval_summary").substr(report("interval_summary").find("chr1:10-10")),
              "chr1:10-10\t4\t4.00\t4\t4.00\t1\t1\t>3\t50.0\n");
}

TEST_F(CoverageReportsTest, OmitOptionsDropTheirFiles) {
    struct Case {
        bool sample, locus, interval;
        std::vector<const char*> written;
    } cases[] = {
        {true, false, false,
         {"cumulative_coverage_counts", "cumulative_coverage_proportions", "interval_summary", "interval_statistics"}},
        {false, true, false, {"summary", "statistics", "interval_summary", "interval_statistics"}},
        {false, false, true, {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions"}},
        {true, true, true, {}},
    };
    const char* all[] = {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
                         "interval_summary", "interval_statistics", "gene_summary"};
    for (const Case& c : cases) {
        // Files left by the previous case would otherwise count as written by this one.
        ASSERT_EQ(system(("rm -f " + dir + "/depth.*").c_str()), 0);
        CoverageReportSettings s = settings;
        s.omitSampleStat = c.sample;
        s.omitLocusStat = c.locus;
        s.omitIntervalStat = c.interval;
        CoverageReports r(s);
        runTwoRegions(r);
        for (const char* suffix : all) {
            bool expect = false;
            // Suffixes outside the case's list keep expect false, so an unwanted file fails as
            // well as a missing one. gene_summary is in no list because these runs load no gene
            // list.
            for (const char* w : c.written) expect = expect || std::string(w) == suffix;
            EXPECT_EQ(exists(dir + "/depth.sample_" + suffix), expect) << suffix;
        }
    }
}

TEST_F(CoverageReportsTest, RunWithoutCountedPositionsWritesOnlyGeneHeaders) {
    writeGenes(geneLine(1, "chr1", 12, 20, "G1"));
    CoverageReports r(settings);
    r.loadGeneList(dir + "/genes.txt");
    PartitionKey lib;
    lib.mask = 4;
    lib.ids[0] = 0;
    lib.ids[2] = 0;
    // The shards bring no histograms, so the columns of the gene headers can come only from the
    // values given here, with one file for each mask.
    r.setPartitionValues({{1, {sampleKey(0)}}, {4, {lib}}});
    r.mergeShard(&regionA, CoverageStats());  // all reference N
    r.mergeShard(&regionB, CoverageStats());
    r.finish();
    for (const char* suffix : {"summary", "statistics", "cumulative_coverage_counts", "interval_summary",
                               "interval_statistics"})
        EXPECT_FALSE(exists(dir + "/depth.sample_" + suffix)) << suffix;
    const char* header =
        "Gene\ttotal_coverage\taverage_coverage\tS0_total_cvg\tS0_mean_cvg\tS0_granular_Q1"
        "\tS0_granular_median\tS0_granular_Q3\tS0_%_above_2\n";
    EXPECT_EQ(report("gene_summary"), header);
    EXPECT_EQ(slurp(dir + "/depth.library_gene_summary"), header);
}

TEST_F(CoverageReportsTest, FailuresNameTheFile) {
    // A report that cannot be opened.
    ASSERT_EQ(mkdir((dir + "/depth.sample_summary").c_str(), 0755), 0);
    {
        CoverageReports r(settings);
        // The merge stands outside the try block: the error for an unusable path is expected from
        // finish, not from here.
        r.mergeShard(&regionA, statsOf(bins, {{1}}));
        try {
            r.finish();
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "CoverageMetrics: cannot open file " + dir + "/depth.sample_summary, Is a directory");
        }
    }
    // A full disk ends the run naming the file (also an interval summary).
    for (const char* suffix : {"statistics", "interval_summary"}) {
        ASSERT_EQ(system(("rm -rf " + dir + "/depth.*").c_str()), 0);
        // Opening a link to /dev/full succeeds and the failure comes from writing, which takes the
        // other error path: a runtime_error instead of the invalid_argument for a failed open.
        ASSERT_EQ(symlink("/dev/full", (dir + "/depth.sample_" + suffix).c_str()), 0);
        CoverageReports r(settings);
        r.mergeShard(&regionA, statsOf(bins, {{1}}));
        try {
            r.finish();
            ADD_FAILURE() << "no error for " << suffix;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "CoverageMetrics: failed to write file " + dir + "/depth.sample_" +
                                                 suffix + ", No space left on device");
        }
    }
    // A gene list that does not load.
    CoverageReports r(settings);
    try {
        r.loadGeneList(dir + "/missing.txt");
        ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
        // Unlike the open and write errors, this text carries no system reason after the path.
        EXPECT_EQ(std::string(e.what()), "CoverageMetrics: failed to load " + dir + "/missing.txt");
    }
}

}  // namespace
