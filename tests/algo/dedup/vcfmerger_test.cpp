/*
 * Checks how shard files of records keyed by contig and position are merged into one sorted VCF
 * with its index. The merging tests feed shard text through addFile and then call finish, which
 * writes the output and removes the temporary group files beside it; the grouping of contigs and
 * the sorting of one group file are also checked on their own. finish may run without a pool or as
 * a pool task with helpers, and the output must be the same bytes either way. Each test uses its
 * own scratch directory, so the files left there can be listed exactly.
 */
#include "algo/dedup/vcfmerger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/thread_coop.h"

namespace fs = std::filesystem;

namespace {

// Empties the directory as well as creating it, because the cases of a loop reuse one name and
// files of the previous round would show up in leftovers().
std::string scratch(const std::string& name) {
    std::string dir = std::string(TEST_BINARY_DIR) + "/scratch_" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// names is filled completely before the first c_str() is taken, because growing the vector would
// move the strings and invalidate the pointers. It belongs to the caller, so that the pointers
// outlive this call; a second call with the same vector ends the use of the first result.
std::vector<Contig> makeContigs(int n, std::vector<std::string>& names) {
    names.clear();
    for (int i = 0; i < n; i++) names.push_back("c" + std::to_string(i));
    std::vector<Contig> contigs;
    for (const std::string& name : names) contigs.push_back({name.c_str(), 0, 1000000});
    return contigs;
}

// Feeds a shard file's text to the merger.
void feed(VcfMerger& merger, const std::string& text) {
    // The stream is opened for reading only, so the const text is not written through this
    // pointer.
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    merger.addFile(in);
    fclose(in);
}

// Runs finish() as the "done" stage does: on a pool thread, threads - 1
// idle pool threads helping with its tasks (threads 0: no pool at all).
void finishOnPool(VcfMerger& merger, thread_coop* pool, int threads) {
    std::exception_ptr error;
    if (!pool) {
        merger.finish();
        return;
    }
    for (int i = 0; i < threads - 1; i++) pool->spawn([] {});
    pool->spawn([&] {
        // The exception is stored in the task and rethrown on the calling thread, where
        // EXPECT_THROW can see it.
        try {
            merger.finish();
        } catch (...) {
            error = std::current_exception();
        }
    });
    // join must come before error is read and before the function returns, as the task refers to
    // local variables.
    pool->join();
    if (error) std::rethrow_exception(error);
}

// Files of dir other than the output and its index.
std::vector<std::string> leftovers(const std::string& dir, const std::string& output) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name != output && name != output + ".idx" && name != output + ".tbi") names.push_back(name);
    }
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// The comment, the record of a contig that is not in the list and the line without a tab are
// dropped without an error, so three of these lines reach the output.
const char kShard1[] =
    "#comment\n"
    "c1\t20\t*\t*\t*\t*\t*\t9;1\n"
    "c0\t7\t*\t*\t*\t*\t*\t10;1\n"
    "c0\t7\t*\t*\t*\t*\t*\t-1;1\n"
    "unknown\t5\t*\t*\t*\t*\t*\t1\n"
    "no tab here\n";
const char kShard2[] =
    "c0\t7\t*\t*\t*\t*\t*\t9;1\n"
    "c0\t3\t*\t*\t*\t*\t*\t1;1\n"
    "c1\t2\t*\t*\t*\t*\t*\t1;1\n";
// Contig and position decide first; the three records at c0 7 then compare as bytes, so -1 comes
// before 10 and 10 before 9.
const char kSorted[] =
    "c0\t3\t*\t*\t*\t*\t*\t1;1\n"
    "c0\t7\t*\t*\t*\t*\t*\t-1;1\n"
    "c0\t7\t*\t*\t*\t*\t*\t10;1\n"
    "c0\t7\t*\t*\t*\t*\t*\t9;1\n"
    "c1\t2\t*\t*\t*\t*\t*\t1;1\n"
    "c1\t20\t*\t*\t*\t*\t*\t9;1\n";

}  // namespace

// The larger lists are spread over 256 groups. With 300 contigs the 44 beyond 256 double up the
// first 44 groups: contig 87 is in group 87 / 2 = 43, and from 88 on a group holds one contig, so
// 299 is in 299 - 44 = 255.
TEST(VcfMerger, ContigGroups) {
    std::vector<std::string> names;
    struct Case {
        int contigs;
        std::vector<std::pair<int, int>> contigToGroup;
    } cases[] = {
        {25, {{0, 0}, {24, 24}}},
        {256, {{0, 0}, {255, 255}}},
        {300, {{0, 0}, {1, 0}, {2, 1}, {87, 43}, {88, 44}, {89, 45}, {299, 255}}},
        // 38 groups of 14, then 218 of 13.
        {3366, {{0, 0}, {13, 0}, {14, 1}, {531, 37}, {532, 38}, {544, 38}, {545, 39}, {3365, 255}}},
    };
    for (const Case& c : cases) {
        std::vector<Contig> contigs = makeContigs(c.contigs, names);
        VcfMerger merger(contigs, scratch("groups") + "/out", 10, nullptr);
        for (auto [contig, group] : c.contigToGroup) EXPECT_EQ(merger.groupOf(contig), group) << c.contigs << " " << contig;
    }
    EXPECT_THROW(VcfMerger(makeContigs(2, names), "x", 0, nullptr), std::invalid_argument);
}

TEST(VcfMerger, SortsByContigPositionAndLineBytes) {
    std::vector<std::string> names;
    // 300 contigs put c0 and c1 into the same group, so the sorting inside a group has to tell
    // contigs apart as well.
    std::vector<Contig> contigs = makeContigs(300, names);
    std::string expectedHeader;
    std::string first;
    // Shard order, block size and threads change nothing.
    struct Case {
        bool swapped;
        int32_t blockSize;
        int threads;
    } cases[] = {{false, 1000000, 0}, {true, 1000000, 4}, {false, 1, 1}, {true, 2, 3}};
    for (const Case& c : cases) {
        std::string dir = scratch("sort");
        thread_coop pool;
        {
            // The inner scope destroys the merger before the files are examined, while the pool
            // outlives it.
            VcfMerger merger(contigs, dir + "/out.txt", c.blockSize, c.threads ? &pool : nullptr);
            feed(merger, c.swapped ? kShard2 : kShard1);
            feed(merger, c.swapped ? kShard1 : kShard2);
            finishOnPool(merger, c.threads ? &pool : nullptr, c.threads);
        }
        std::string out = slurp(dir + "/out.txt");
        // The first case, without a pool, is checked in full; the later ones have to match its
        // bytes.
        if (first.empty()) {
            first = out;
            ASSERT_NE(out.find("##fileformat=VCFv4.2\n##contig=<ID=c0,length=1000000,assembly=unknown>\n"),
                      std::string::npos);
            ASSERT_NE(out.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);
            EXPECT_EQ(out.substr(out.find("#CHROM")), std::string("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n") + kSorted);
        }
        EXPECT_EQ(out, first) << c.swapped << " " << c.blockSize;
        EXPECT_TRUE(fs::exists(dir + "/out.txt.idx"));
        EXPECT_EQ(leftovers(dir, "out.txt"), std::vector<std::string>());
    }
}

// Records are read whole whatever their contig names: one past the 1 KiB
// line buffer, one past the 512 KiB block of a merge input.
TEST(VcfMerger, RecordsOfAnyLength) {
    const std::string medium(1500, 'm'), huge(600000, 'h');
    const std::vector<Contig> contigs = {{"c0", 0, 1000000}, {medium.c_str(), 0, 1000000}, {huge.c_str(), 0, 1000000}};
    auto record = [](const std::string& contig, int pos) { return contig + "\t" + std::to_string(pos) + "\t*\t1;1\n"; };
    const std::string want = record("c0", 4) + record(medium, 3) + record(medium, 9) + record(huge, 1) + record(huge, 5);
    for (int32_t blockSize : {1000000, 1}) {
        std::string dir = scratch("long");
        {
            VcfMerger merger(contigs, dir + "/out.txt", blockSize, nullptr);
            feed(merger, record(huge, 5) + record(medium, 9) + record("c0", 4));
            feed(merger, record(medium, 3) + record(huge, 1));
            finishOnPool(merger, nullptr, 0);
        }
        std::string out = slurp(dir + "/out.txt");
        ASSERT_NE(out.find("#CHROM"), std::string::npos);
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing strings of over a
        // megabyte. The nested find skips to the line after the column header.
        EXPECT_TRUE(out.substr(out.find('\n', out.find("#CHROM")) + 1) == want) << blockSize;
    }
}

TEST(VcfMerger, EmptyRunsAndCompressedOutputs) {
    std::vector<std::string> names;
    std::vector<Contig> contigs = makeContigs(3, names);
    std::string dir = scratch("empty");
    {
        // Nothing is fed before finish: the header and the index are written all the same.
        VcfMerger merger(contigs, dir + "/out.vcf", 5, nullptr);
        finishOnPool(merger, nullptr, 0);
    }
    std::string out = slurp(dir + "/out.vcf");
    EXPECT_EQ(out.substr(out.find("#CHROM")), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    EXPECT_TRUE(fs::exists(dir + "/out.vcf.idx"));
    {
        thread_coop pool;
        // The .gz ending selects compressed output, and the index is then a .tbi instead of an
        // .idx.
        VcfMerger merger(contigs, dir + "/out.vcf.gz", 1, &pool);
        feed(merger, "c2\t9\t*\t*\t*\t*\t*\t1;2\nc0\t1\t*\t*\t*\t*\t*\t1;2\n");
        finishOnPool(merger, &pool, 2);
    }
    EXPECT_TRUE(fs::exists(dir + "/out.vcf.gz.tbi"));
    EXPECT_EQ(slurp(dir + "/out.vcf.gz").substr(0, 2), "\x1f\x8b");
    std::vector<std::string> left = leftovers(dir, "out.vcf.gz");
    // The plain files of the first merge share the directory and are expected here; a temporary
    // file of either merge would add a name.
    EXPECT_EQ(left, std::vector<std::string>({"out.vcf", "out.vcf.idx"}));
}

TEST(VcfMerger, AGroupFileWithoutTabIsCorrupted) {
    std::vector<std::string> names;
    std::vector<Contig> contigs = makeContigs(2, names);
    std::map<std::string, int32_t, std::less<>> index{{"c0", 0}, {"c1", 1}};
    std::string dir = scratch("corrupt");
    std::string file = dir + "/g_tmp_0_0";
    // The unnamed stream closes at the end of the statement, so the file is complete before it is
    // sorted. A line without a tab is skipped in a shard, but in a group file it is an error.
    std::ofstream(file) << "c1\t5\t*\n#skip\nc0\t9\t*\nno tab\n";
    try {
        VcfMerger::sortGroupFile(contigs, index, file);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "VcfMerger: " + file + " is in incorrect format or corrupted");
    }
    std::ofstream(file) << "c1\t5\t*\n#skip\nc0\t9\t*\nc9\t1\t*\nc0\t10\t*\n";
    VcfMerger::sortGroupFile(contigs, index, file);
    // The file is rewritten in place, without the comment and the unknown contig c9. Positions
    // compare as numbers, so 9 comes before 10.
    EXPECT_EQ(slurp(file), "c0\t9\t*\nc0\t10\t*\nc1\t5\t*\n");
}

TEST(VcfMerger, AFailingGroupEndsTheMergeWithoutWaitingForEver) {
    std::vector<std::string> names;
    // Three contigs give three groups of one contig each, so c1's record is alone in group 1.
    std::vector<Contig> contigs = makeContigs(3, names);
    // 0 runs finish without a pool, 1 runs it on a pool without helpers, 4 adds three helpers.
    for (int threads : {0, 1, 4}) {
        std::string dir = scratch("failing");
        thread_coop pool;
        VcfMerger merger(contigs, dir + "/out.vcf", 1, threads ? &pool : nullptr);
        feed(merger, "c0\t1\t*\t*\t*\t*\t*\t1;2\nc1\t1\t*\t*\t*\t*\t*\t1;2\nc2\t1\t*\t*\t*\t*\t*\t1;2\n");
        // Group 1's file becomes a directory: its task fails before its
        // turn; group 2 must still pass and finish must end.
        std::string victim = vcfMergerGroupFileName(dir + "/out.vcf", 1, 0);
        // The file has to go first, since a directory cannot be created in its place while it
        // exists.
        fs::remove(victim);
        fs::create_directory(victim);
        EXPECT_THROW(finishOnPool(merger, threads ? &pool : nullptr, threads), std::exception);
        // The directory is the test's own obstacle and is removed by hand, so that the list below
        // shows just what finish itself left behind.
        fs::remove(victim);
        EXPECT_EQ(leftovers(dir, "out.vcf"), std::vector<std::string>()) << threads;
        EXPECT_FALSE(fs::exists(dir + "/out.vcf")) << threads;
    }
}
