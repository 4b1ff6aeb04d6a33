/*
 * Runs whole command lines through parseDriverCommandLine and compares the returned status, the
 * filled options, the algo groups and the printed text with fixed expectations. Each test builds a
 * Parsed, whose constructor does the parse once, so the test bodies just read stored results. In
 * these cases -1 comes back for lines with an algo to run, and 0 for lines answered with help or
 * version text. The progress setting is a global shared by the whole process, so the test that
 * changes it sets it back.
 */
#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver/driveroptions.h"
#include "driver/intervallist.h"
#include "driver/optiontable.h"

namespace {
// One parse of a command line: status, options, groups and what it printed.
struct Parsed {
    // The parser wants writable char pointers, so argv points into the strings held by text. Those
    // strings must not be resized or moved once the loop has run.
    explicit Parsed(std::vector<std::string> words) : text(std::move(words)) {
        for (auto& s : text) argv.push_back(s.data());
        // Ends the array with null as main's argv does; the count passed to the parser leaves this
        // entry out.
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        status = parseDriverCommandLine(int(text.size()), argv.data(), options, groups);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }
    // The interval list belongs to whoever ran the parse. Without --interval the pointer is null
    // and delete does nothing.
    ~Parsed() { delete options.intervalList; }
    std::vector<std::string> text;
    std::vector<char*> argv;
    DriverOptions options;
    std::vector<AlgoGroup> groups;
    int status = 0;
    std::string out, err;
};

// Prints 0-based begins and exclusive ends in map order, with a space after each interval, the
// last one included.
std::string mapText(const ContigIntervalMap& map) {
    std::string s;
    for (auto& [name, ivs] : map)
        for (const Interval& iv : ivs) s += name + ":" + std::to_string(iv.begin) + "-" + std::to_string(iv.end) + " ";
    return s;
}
}  // namespace

TEST(DriverOptions, TableRows) {
    const OptionSpec* rows = driverOptionTable();
    int n = 0, listed = 0;
    // A row with a null name ends the table. Rows without help text count in n but not in listed;
    // the 9 listed ones match the 9 options of the usage text checked further down.
    for (; rows[n].name; ++n) listed += rows[n].help != nullptr;
    EXPECT_EQ(n, 21);
    EXPECT_EQ(listed, 9);
    EXPECT_STREQ(rows[0].name, "reference");
    EXPECT_STREQ(rows[20].name, "help");
}

// Reads or a reference alone give a traversal, --shard makes it a sharded one, and --passthru
// turns it off even with input. In the last case -h does not stop the run, as --passthru follows
// it and an algo is given.
TEST(DriverOptions, RunModes) {
    struct Case { std::vector<std::string> words; int mode; };
    const std::vector<Case> cases = {
        {{"driver", "-i", "a.bam", "--algo", "A"}, kModeTraversal},
        {{"driver", "-r", "ref.fa", "--algo", "A"}, kModeTraversal},
        {{"driver", "-r", "ref.fa", "--shard", "chr1:1-100", "--algo", "A"}, kModeShardedTraversal},
        {{"driver", "--algo", "A"}, kModeNonTraversal},
        {{"driver", "-i", "a.bam", "--passthru", "--algo", "A"}, kModeNonTraversal},
        {{"driver", "-h", "--passthru", "-i", "a.bam", "--algo", "A"}, kModeNonTraversal},
    };
    for (const Case& c : cases) {
        Parsed p(c.words);
        EXPECT_EQ(p.status, -1) << p.err;
        EXPECT_EQ(p.options.mode, c.mode) << c.words[1];
    }
    Parsed help({"driver", "--passthru", "-h", "-i", "a.bam"});
    EXPECT_EQ(help.options.mode, kModeHelp);
    EXPECT_EQ(help.status, 0);
    // With a start position of 0, rfind can match at the first character only, so this tests a
    // prefix.
    EXPECT_EQ(help.err.rfind("Usage: driver [options]", 0), 0u);
}

TEST(DriverOptions, GroupsAndDriverWords) {
    // Counting words from 0, groups open at 4, 9 and 10 and cover [4,9), [9,10) and [10,13).
    // "--algo=x" at 8 stays inside A's group, while an --algo directly followed by another forms a
    // group of one word.
    Parsed p({"driver", "-t", "3", "stray", "--algo", "A", "-t", "0", "--algo=x", "--algo", "--algo", "B", "o"});
    ASSERT_EQ(p.status, -1) << p.err;
    ASSERT_EQ(p.groups.size(), 3u);
    EXPECT_EQ(p.groups[0].first, 4);
    EXPECT_EQ(p.groups[0].end, 9);
    EXPECT_EQ(p.groups[1].first, 9);
    EXPECT_EQ(p.groups[1].end, 10);
    EXPECT_EQ(p.groups[2].first, 10);
    EXPECT_EQ(p.groups[2].end, 13);
    EXPECT_EQ(p.options.threadCount, 3);  // "-t 0" belongs to algo A
    EXPECT_EQ(p.options.commandLine, "driver -t 3 stray");
    EXPECT_EQ(p.err, "");
}

TEST(DriverOptions, Defaults) {
    Parsed p({"driver", "-i", "in.bam", "--algo", "A"});
    const DriverOptions& o = p.options;
    EXPECT_EQ(o.threadCount, get_nprocs());
    EXPECT_EQ(o.shardLength, 1000000u);
    EXPECT_EQ(o.windowStep, 1000u);
    EXPECT_EQ(o.shardGroupRefLen, 1);  // raised from -1
    EXPECT_EQ(o.shardGroupChrNum, 10);
    EXPECT_EQ(o.intraStealPolicy, 1);
    EXPECT_EQ(o.interStealPolicy, 2);
    EXPECT_EQ(o.schedulerCapacity, 1000000);
    // 6 * 1024^3 bytes.
    EXPECT_EQ(o.schedulerMemoryCapacity, 6442450944LL);
    EXPECT_EQ(o.intervalList, nullptr);
    EXPECT_EQ(o.skipNoCoor, 0);
}

TEST(DriverOptions, Values) {
    // Starts from 1 so that the effect of "--progress 0" can be seen.
    g_progressSetting = 1;
    Parsed p({"driver", "-r", "ref.fa", "-i", "a.bam", "--input=b.bam", "-q", "t1", "--qual_cal", "t2",
              "--thread_count=4", "--skip_no_coor", "--scheduler_capacity", "50", "--shard_group_ref_len", "0",
              "--shard_group_chr_num", "3", "--inter_shard_group_steal_policy", "MOST",
              "--intra_shard_group_steal_policy", "First", "--debug", "2", "--progress", "0",
              "--cram_read_options", "decode_md=0,verbose=1,decode_md=1", "--thread", "6",
              "--algo", "A"});
    ASSERT_EQ(p.status, -1) << p.err;
    const DriverOptions& o = p.options;
    EXPECT_EQ(o.referencePath, "ref.fa");
    EXPECT_EQ(o.inputPaths, (std::vector<std::string>{"a.bam", "b.bam"}));
    EXPECT_EQ(o.qualCalPaths, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(o.threadCount, 6);  // unique prefix, later wins
    EXPECT_EQ(o.skipNoCoor, 1);
    EXPECT_EQ(o.schedulerCapacity, 50);
    EXPECT_EQ(o.shardGroupRefLen, 1);
    EXPECT_EQ(o.shardGroupChrNum, 3);
    // Policy words become numbers, and upper or mixed case is accepted: MOST gives 1, First gives
    // 0.
    EXPECT_EQ(o.interStealPolicy, 1);
    EXPECT_EQ(o.intraStealPolicy, 0);
    EXPECT_EQ(o.debug, 2);
    EXPECT_EQ(g_progressSetting, 0);
    g_progressSetting = 1;
    // decode_md is given twice; the later value, 1, replaces the 0.
    std::map<std::string, std::string> cram = {{"decode_md", "1"}, {"verbose", "1"}};
    EXPECT_EQ(o.cramReadOptions, cram);
}

TEST(DriverOptions, MemorySizesAndShardParams) {
    struct Mem { const char* text; int64_t bytes; };
    // Suffixes count in powers of 1024, in either case and with an optional b: 512k is 512 * 1024
    // = 524288. A bare number is bytes.
    const Mem mems[] = {{"2G", 2147483648LL}, {"2g", 2147483648LL}, {"2gb", 2147483648LL},
                        {"512k", 524288}, {"3M", 3145728}, {"1000", 1000}};
    for (const Mem& m : mems) {
        Parsed p({"driver", "--scheduler_memory_capacity", m.text, "--algo", "A"});
        EXPECT_EQ(p.status, -1) << m.text;
        EXPECT_EQ(p.options.schedulerMemoryCapacity, m.bytes) << m.text;
    }
    struct Param { const char* text; uint32_t shard, window; };
    // The part after the slash is optional and leaves the window at 1000 when absent. An
    // unreadable shard length drops the whole value, so "x/7" does not set the window to 7.
    const Param params[] = {{"500000", 500000, 1000}, {"500000/100", 500000, 100}, {"x/7", 1000000, 1000}};
    for (const Param& s : params) {
        Parsed p({"driver", "--shard_param", s.text, "--algo", "A"});
        EXPECT_EQ(p.options.shardLength, s.shard) << s.text;
        EXPECT_EQ(p.options.windowStep, s.window) << s.text;
    }
}

TEST(DriverOptions, IntervalsAndShards) {
    // Padding applies after all options, whatever its position; a later
    // interval replaces an earlier one.
    Parsed p({"driver", "--interval_padding", "10", "--interval", "chrZ:1-5", "--interval",
              "chr2:100-200,chr1:50-60,chr1:65-70", "--algo", "A"});
    ASSERT_EQ(p.status, -1) << p.err;
    ASSERT_NE(p.options.intervalList, nullptr);
    // chr1:50-60 is 49-60 and grows to 39-70; chr1:65-70 is 64-70 and grows to 54-80. They now
    // overlap and merge into 39-80.
    EXPECT_EQ(mapText(p.options.intervalMap), "chr1:39-80 chr2:89-210 ");

    char tmpl[] = "/tmp/driveroptions_test.XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // the parse opens the file.
    std::ofstream(tmpl) << "chr3\t0\t10\n";
    Parsed file({"driver", "--interval", tmpl, "--algo", "A"});
    EXPECT_EQ(file.status, -1) << file.err;
    EXPECT_EQ(file.options.intervalList->kind, IntervalList::kBed);
    EXPECT_EQ(mapText(file.options.intervalMap), "chr3:0-10 ");
    unlink(tmpl);

    Parsed shards({"driver", "-i", "a.bam", "--shard", "chr1:1-100,chr2", "--shard", "chr1:201-300", "--algo", "A"});
    EXPECT_EQ(shards.status, -1) << shards.err;
    // Unlike --interval, repeated --shard options add up. chr2 has no range and so runs to the
    // whole-contig end, 2^32 - 1.
    EXPECT_EQ(mapText(shards.options.shardLoci), "chr1:0-100 chr1:200-300 chr2:0-4294967295 ");
    EXPECT_EQ(std::string(shards.argv[4]), "chr1:1-100,chr2") << "argv is left intact";
}

TEST(DriverOptions, UsageListsOptionsAndAlgos) {
    Parsed p({"driver"});
    EXPECT_EQ(p.status, 0);
    // --interval_padding is too wide for the name column, so its help text moves to the next line
    // at the same indent as the others.
    const std::string expectHead =
        "Usage: driver [options] --algo <algo_name> [algo_options]\n"
        "\nOptions:\n"
        "  -r, --reference       Reference file (FASTA)\n"
        "  -i, --input           Read sequence input file (BAM/CRAM)\n"
        "  -q, --qual_cal        Base quality calibration table\n"
        "  -t, --thread_count    Number of threads\n"
        "      --interval        Interval string or file (BED/Picard)\n"
        "      --interval_padding\n"
        "                        Amount to pad all intervals\n"
        "      --skip_no_coor    Skip unmapped reads\n"
        "      --version         Display version string\n"
        "  -h, --help            Display help information\n"
        "\nFor algo specific help information, type\n"
        "    driver --help --algo <algo_name>\n"
        "\nAvailable algos:\n";
    EXPECT_EQ(p.err.substr(0, expectHead.size()), expectHead);
    EXPECT_NE(p.err.find("\n  HelpProbe\n"), std::string::npos);
}

TEST(DriverOptions, VersionExitsAtOnce) {
    // Parsing ends at --version: the words behind it leave no message on stderr.
    Parsed p({"driver", "--version", "-t", "0", "--bogus"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "brevanto-genomics-201611\n");
    EXPECT_EQ(p.err, "");
}
