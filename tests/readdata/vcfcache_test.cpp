// The indexed VCF reader: windows of bgzipped VCFs with ".tbi" (made by
// tabix and by us) and of plain VCFs with ".idx" (made by us and by htsjdk
// through picard) must return exactly what bcftools returns for the same
// regions; bad files get the reader's messages.
#include <gtest/gtest.h>
#include <htslib/hts.h>
#include <htslib/tbx.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "driver/fastareader.h"
#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "vcftestutil.h"

using vcftest::quote;
using vcftest::run;
using vcftest::TempDir;

namespace {

// Identifies a record by contig, 1-based position, REF and ALT. The lists of expected records use
// the same form, so the two can be compared as strings.
std::string key(const VcfLine* l) {
    return std::string(l->chrom()) + ":" + std::to_string(l->start + 1) + ":" + l->ref() + ":" + l->alt();
}

struct Window {
    std::string contig;
    // Zero-based and half-open, as load and fetch take them. region() adds 1 to begin only: 0 to
    // 10000 becomes "chr1:1-10000", the 1-based inclusive form that bcftools and tabix expect.
    uint32_t begin, end;
    std::string region() const { return contig + ":" + std::to_string(begin + 1) + "-" + std::to_string(end); }
};

// Shows the order the reader needs: choose the contig, load the range, then fetch from it. The
// keys are copied out as strings because the line pointers refer to the reader's own storage,
// which a later load may replace.
std::vector<std::string> readWindow(VCFCache& r, const Window& w) {
    r.setContig(w.contig.c_str());
    r.load(w.begin, w.end);
    std::vector<const VcfLine*> lines;
    r.fetch(w.begin, w.end, lines);
    std::vector<std::string> keys;
    for (const VcfLine* l : lines) keys.push_back(key(l));
    return keys;
}

// The lines htslib's tabix reader (that of the tabix program, with the index
// it finds next to the file) returns for each window, one string per window;
// false when the file, its index or a read fails.
bool tabixWindows(const std::string& gz, const std::vector<Window>& grid, std::vector<std::string>& out) {
    out.clear();
    htsFile* fp = hts_open(gz.c_str(), "r");
    if (!fp) return false;
    tbx_t* tbx = tbx_index_load(gz.c_str());
    bool ok = tbx != nullptr;
    // htslib allocates and grows this buffer as it reads lines, so one buffer serves all windows
    // and is released with free() at the end.
    kstring_t line = {0, 0, nullptr};
    for (size_t i = 0; ok && i < grid.size(); ++i) {
        std::string text;
        // A null iterator is not treated as a failure: a contig without records, such as chr3, is
        // not in the index, and its windows yield an empty string.
        if (hts_itr_t* itr = tbx_itr_querys(tbx, grid[i].region().c_str())) {
            int got;
            while ((got = tbx_itr_next(fp, tbx, itr, &line)) >= 0) text.append(line.s, line.l).push_back('\n');
            // tbx_itr_next returns -1 at the normal end and a lower value on a read error, so
            // anything else stops the loop and makes the function return false.
            ok = got == -1;
            tbx_itr_destroy(itr);
        }
        out.push_back(text);
    }
    free(line.s);
    if (tbx) tbx_destroy(tbx);
    hts_close(fp);
    return ok;
}

// Windows as the workers ask for them: consecutive 10 kb and 3777 bp windows
// per contig, then jumps forward and back.
std::vector<Window> windowGrid(const std::vector<vcftest::ContigSpec>& contigs) {
    std::vector<Window> grid;
    // The fixed seed gives the same jumps in each run, so a failing window number stays
    // meaningful.
    std::mt19937 rng(11);
    for (const auto& c : contigs) {
        // The bound is length + step, so the last window begins at or beyond the contig's end.
        // With 300000 and 10000 it is 300000-310000, which must simply be empty.
        for (uint32_t step : {10000u, 3777u})
            for (uint32_t b = 0; b < c.length + step; b += step) grid.push_back({c.name, b, b + step});
        for (int i = 0; i < 25; ++i) {
            // Start and length are drawn independently, so successive windows may overlap, go
            // backwards or run past the contig's end.
            uint32_t b = std::uniform_int_distribution<uint32_t>(0, c.length)(rng);
            uint32_t len = std::uniform_int_distribution<uint32_t>(1, 60000)(rng);
            grid.push_back({c.name, b, b + len});
        }
    }
    return grid;
}

// Each entry is name, length and number of records. chr3 has none, so it is queried but missing
// from the indexes, and chrM is a short contig at the end.
const std::vector<vcftest::ContigSpec> kContigs = {
    {"chr1", 300000, 2500}, {"chr2", 150000, 900}, {"chr3", 60000, 0}, {"chrM", 16569, 40}};

// Asks the shell whether the program is on the path, without running it.
bool haveTool(const char* name) { return run(std::string("command -v ") + name + " >/dev/null").status == 0; }

// Opens the file and returns the exception's text, or an empty string when opening succeeds. Only
// runtime_error is caught, so another kind of exception fails the test by itself.
std::string constructionError(const std::string& path) {
    try {
        VCFCache r(path.c_str());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Walks one contig in windows of 5000 up to 400000, well past the last record of the files used
// here, so that a fault anywhere in the data is reached. An error from the constructor is returned
// the same way.
std::string readError(const std::string& path, const char* contig) {
    try {
        VCFCache r(path.c_str());
        r.setContig(contig);
        for (uint32_t b = 0; b < 400000; b += 5000) r.load(b, b + 5000);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(VcfLineTest, ParsesColumnsInPlace) {
    // Result 0 means parsed, -1 too few columns and -2 an invalid POS or END. The start is POS -
    // 1, and the end is start plus REF's length unless INFO has an END: POS 100 with ACG gives 99
    // and 102, and END=150 gives 150. XEND must not be taken for END. Among the refused values,
    // 4294967297 would wrap to position 1 and END=4294967396 to 100.
    struct Case {
        std::string line;
        int result;
        uint32_t start, end;
        const char* format;
        const char* samples;
    } cases[] = {
        {"chr1\t100\trs1\tACG\tA\t50\tPASS\tDP=10", 0, 99, 102, "", ""},
        {"chr1\t100\trs1\tACG\tA\t50\tPASS\tDP=10;END=150", 0, 99, 150, "", ""},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=5000\tGT:DP\t0/1:3\t1/1:4", 0, 99, 5000, "GT:DP", "0/1:3\t1/1:4"},
        {"chr1\t100\t.\tA\tC\t.\t.\tXEND=5;DP=1", 0, 99, 100, "", ""},
        {"chr1\t100\t.\tAT", 0, 99, 101, "", ""},
        {"chr1\t100", -1, 0, 0, "", ""},
        {"chr1", -1, 0, 0, "", ""},
        // Positions that would wrap the 32-bit start or end, and END before POS.
        {"chr1\t2147483647\t.\tA\tC", 0, 2147483646, 2147483647, "", ""},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=100", 0, 99, 100, "", ""},
        {"chr1\t0\t.\tA\tC", -2, 0, 0, "", ""},
        {"chr1\t-5\t.\tA\tC", -2, 0, 0, "", ""},
        {"chr1\t\t.\tA\tC", -2, 0, 0, "", ""},
        {"chr1\t12x\t.\tA\tC", -2, 0, 0, "", ""},
        {"chr1\t2147483648\t.\tA\tC", -2, 0, 0, "", ""},
        {"chr1\t4294967297\t.\tA\tC", -2, 0, 0, "", ""},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=99", -2, 0, 0, "", ""},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tDP=1;END=-1", -2, 0, 0, "", ""},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=.", -2, 0, 0, "", ""},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=4294967396", -2, 0, 0, "", ""},
    };
    for (Case& c : cases) {
        VcfLine l;
        // The parser works inside the buffer it is given, so it gets a copy and c.line stays whole
        // for the failure messages.
        std::string text = c.line;
        ASSERT_EQ(parseVcfLine(l, &text[0]), c.result) << c.line;
        // After a failure the fields have no defined content here, so only the result is compared.
        if (c.result) continue;
        EXPECT_STREQ(l.chrom(), "chr1");
        EXPECT_EQ(l.start, c.start) << c.line;
        EXPECT_EQ(l.end, c.end) << c.line;
        // Columns the line does not have read as empty strings, not as null pointers.
        EXPECT_STREQ(l.format(), c.format);
        EXPECT_STREQ(l.samples(), c.samples);
    }
    VcfLine l;
    std::string text = "chr1\t100\trs1\tACG\tA\t50\tPASS\tDP=10";
    parseVcfLine(l, &text[0]);
    EXPECT_STREQ(l.id(), "rs1");
    EXPECT_STREQ(l.ref(), "ACG");
    EXPECT_STREQ(l.alt(), "A");
    EXPECT_STREQ(l.qual(), "50");
    EXPECT_STREQ(l.filter(), "PASS");
    EXPECT_STREQ(l.info(), "DP=10");
    EXPECT_EQ(l.format(), l.samples());  // both at the line's end
}

// The size takes an optional K, M or G in either case, with or without a B; a bare number counts
// bytes. Unset, zero, non-numeric text and an unknown suffix all fall back to 16 MiB, so a bad
// setting does not switch the limit off.
TEST(VcfCacheTest, MaxRecordSizeSetting) {
    struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {nullptr, 16 << 20}, {"0", 16 << 20}, {"abc", 16 << 20}, {"5X", 16 << 20},
        {"1g", 1 << 30},     {"32K", 32768},  {"16MB", 16 << 20}, {"100000", 100000},
    };
    for (const auto& c : cases) EXPECT_EQ(VCFCache::parseMaxRecordSize(c.text), c.value) << (c.text ? c.text : "unset");
}

TEST(VcfCacheTest, WindowsMatchBcftoolsWithEveryIndexKind) {
    TempDir dir;
    std::string text = vcftest::makeVcf(kContigs, 7);
    std::string plain = dir.file("calls.vcf"), gz = dir.file("calls.vcf.gz"), ours = dir.file("ours.vcf.gz");
    vcftest::writeFile(plain, text);
    ASSERT_EQ(run("bgzip -c " + quote(plain) + " > " + quote(gz) + " && tabix -p vcf " + quote(gz)).status, 0);
    // The compressed file is copied without its index, so that the next block can give the copy an
    // index of our own.
    ASSERT_EQ(run("cp " + quote(gz) + " " + quote(ours)).status, 0);
    {
        // The extra parentheses are needed: without them this line would declare a function named
        // tbi instead of creating an object. Each indexVcf call leaves its index next to the data
        // file, where the reader looks for it.
        Tabix tbi((GenomeIndex::Options()));
        vcftest::indexVcf(ours, tbi);
        LinearIndex idx((GenomeIndex::Options()));
        vcftest::indexVcf(plain, idx);
    }

    std::vector<Window> grid = windowGrid(kContigs);
    std::vector<std::string> regions;
    for (const Window& w : grid) regions.push_back(w.region());
    std::vector<std::vector<std::string>> expected = vcftest::bcftoolsRegions(gz, regions);
    // The sizes must agree before the loop below uses one index for both lists.
    ASSERT_EQ(expected.size(), grid.size());
    // bcftools reads our tabix index the same way.
    ASSERT_EQ(vcftest::bcftoolsRegions(ours, regions), expected);

    std::vector<std::string> files = {gz, ours, plain};
    size_t nonEmpty = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        VCFCache reader(f.c_str());
        VCFCache copy(reader);  // a worker's copy shares the index
        for (size_t i = 0; i < grid.size(); ++i) {
            // Alternating windows between the two readers means that each skips every other
            // window, and that the copy's progress must not disturb the original's position.
            VCFCache& r = i % 2 ? copy : reader;
            std::vector<std::string> got = readWindow(r, grid[i]);
            ASSERT_EQ(got, expected[i]) << grid[i].region() << " (window " << i << ")";
            nonEmpty += !got.empty();
        }
    }
    // Empty answers on both sides would also compare equal. Over the three files this asks for
    // more non-empty windows than the grid has entries, so over a third of them must hold records.
    EXPECT_GT(nonEmpty, grid.size());
}

// htsjdk writes a linear ".idx" for plain VCF output (picard SortVcf); it
// picks an interval-tree index instead when records are long, so this
// fixture has short records only.
TEST(VcfCacheTest, HtsjdkLinearIndexesAreRead) {
    if (!haveTool("PicardCommandLine")) GTEST_SKIP() << "picard is not installed";
    TempDir dir;
    std::vector<vcftest::ContigSpec> contigs = {{"chr1", 200000, 1500}, {"chr2", 80000, 400}};
    std::string plain = dir.file("in.vcf"), sorted = dir.file("sorted.vcf"), gz = dir.file("sorted.vcf.gz");
    vcftest::writeFile(plain, vcftest::makeVcf(contigs, 13, false));
    // picard writes the sorted file and its index in one go; the same output is then compressed
    // and indexed by tabix, so that bcftools answers from identical records.
    ASSERT_EQ(run("PicardCommandLine SortVcf I=" + quote(plain) + " O=" + quote(sorted) +
                  " CREATE_INDEX=true VERBOSITY=ERROR QUIET=true >/dev/null 2>&1 && bgzip -c " + quote(sorted) +
                  " > " + quote(gz) + " && tabix -p vcf " + quote(gz))
                  .status,
              0);
    std::vector<Window> grid;
    std::vector<std::string> regions;
    for (const auto& c : contigs)
        for (uint32_t b = 0; b < c.length; b += 10000) {
            grid.push_back({c.name, b, b + 10000});
            regions.push_back(grid.back().region());
        }
    std::vector<std::vector<std::string>> expected = vcftest::bcftoolsRegions(gz, regions);
    VCFCache r(sorted.c_str());
    // The index carries the record count, 1500 + 400.
    ASSERT_EQ(r.genomeIndex()->count, 1900);
    for (size_t i = 0; i < grid.size(); ++i) ASSERT_EQ(readWindow(r, grid[i]), expected[i]) << grid[i].region();
}

TEST(VcfCacheTest, OurTabixIndexAnswersLikeTabixOwn) {
    TempDir dir;
    std::string text = vcftest::makeVcf(kContigs, 21);
    std::string plain = dir.file("x.vcf"), theirs = dir.file("theirs.vcf.gz"), ours = dir.file("ours.vcf.gz");
    vcftest::writeFile(plain, text);
    // The copy is made before tabix runs, so both files hold the same bytes and differ only in who
    // built the index.
    ASSERT_EQ(run("bgzip -c " + quote(plain) + " > " + quote(theirs) + " && cp " + quote(theirs) + " " + quote(ours) +
                  " && tabix -p vcf " + quote(theirs))
                  .status,
              0);
    Tabix tbi((GenomeIndex::Options()));
    vcftest::indexVcf(ours, tbi);

    vcftest::CommandResult listed = run("tabix -l " + quote(ours));
    ASSERT_EQ(listed.status, 0);
    // chr3 has no records and therefore does not appear in the list.
    EXPECT_EQ(listed.out, "chr1\nchr2\nchrM\n");
    // Every window read through each index, in one process (a tabix run
    // per window cost some 30 s of process starts).
    const std::vector<Window> grid = windowGrid(kContigs);
    std::vector<std::string> a, b;
    // Both calls must succeed in full before the results are compared: after a failed read the
    // list would be shorter than the grid.
    ASSERT_TRUE(tabixWindows(theirs, grid, a));
    ASSERT_TRUE(tabixWindows(ours, grid, b));
    ASSERT_EQ(a.size(), grid.size());
    ASSERT_EQ(b.size(), grid.size());
    int n = 0, nonEmpty = 0;
    for (size_t i = 0; i < grid.size(); ++i, ++n) {
        EXPECT_EQ(a[i], b[i]) << "region " << n << " " << grid[i].region();
        nonEmpty += !a[i].empty();
    }
    // These two lower bounds keep the comparison from passing on a short grid or on windows that
    // are nearly all empty.
    EXPECT_GT(n, 100);
    EXPECT_GT(nonEmpty, 100);

    // The index read back holds what was built.
    Tabix loaded((GenomeIndex::Options()));
    // load takes the path of the data file, not that of the index.
    ASSERT_TRUE(loaded.load(ours.c_str()));
    EXPECT_EQ(loaded.options.format, "vcf");
    // Tabix uses format code 2 for VCF; the sequence name is in column 1 and the position in
    // column 2, counted from 1.
    EXPECT_EQ(loaded.header.format, 2);
    EXPECT_EQ(loaded.header.col_seq, 1);
    EXPECT_EQ(loaded.header.col_beg, 2);
    EXPECT_EQ(loaded.header.col_end, 2);
    EXPECT_EQ(loaded.header.meta, '#');
    ASSERT_EQ(loaded.contigs.size(), 3u);
    // chrM is third because chr3, having no records, takes no slot.
    EXPECT_STREQ(loaded.contigs[2].name, "chrM");
}

TEST(VcfCacheTest, HtslibIndexesLoadWithoutTheirStatisticsBin) {
    TempDir dir;
    std::string plain = dir.file("s.vcf"), gz = dir.file("s.vcf.gz");
    vcftest::writeFile(plain, vcftest::makeVcf({{"chr1", 200000, 800}, {"chr2", 90000, 300}}, 5));
    ASSERT_EQ(run("bgzip -c " + quote(plain) + " > " + quote(gz) + " && tabix -p vcf " + quote(gz)).status, 0);
    Tabix theirs((GenomeIndex::Options()));
    ASSERT_TRUE(theirs.load(gz.c_str()));
    Tabix ours((GenomeIndex::Options()));
    {
        // Our own index of the same file tells where each contig's data is.
        std::string copy = dir.file("c.vcf.gz");
        // Indexing a copy keeps the index that tabix wrote for the first file from being
        // overwritten.
        run("cp " + quote(gz) + " " + quote(copy));
        Tabix build((GenomeIndex::Options()));
        vcftest::indexVcf(copy, build);
        ASSERT_TRUE(ours.load(copy.c_str()));
    }
    for (const char* name : {"chr1", "chr2"}) {
        auto* t = static_cast<Tabix::Index*>(theirs.find(name));
        auto* o = static_cast<Tabix::Index*>(ours.find(name));
        ASSERT_TRUE(t && o);
        // The binning scheme has bins 0 to 37448. htslib stores its statistics under a number
        // above that, and such an entry would otherwise be taken for a bin with file positions.
        for (const auto& b : t->bins) EXPECT_LE(b.first, 37448u) << name;
        // Both indexes must agree on where the contig's data begins and ends in the file. If the
        // statistics entry were counted as data, this range could come out different.
        EXPECT_EQ(t->start, o->start) << name;
        EXPECT_EQ(t->current, o->current) << name;
    }
}

TEST(VcfCacheTest, WindowBookkeeping) {
    TempDir dir;
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Records sit at positions 1, 11, 21 and so on up to 4991, so their zero-based starts are the
    // multiples of 10 and the counts below can be worked out by hand.
    for (int p = 1; p <= 5000; p += 10) text += "c1\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n";
    text += "c1\t6000\t.\tA\t<DEL>\t.\t.\tEND=9000\n";
    text += "c1\t6500\t.\tA\tT\t.\t.\t.\n";
    std::string f = dir.file("w.vcf");
    vcftest::writeFile(f, text);
    LinearIndex idx((GenomeIndex::Options()));
    vcftest::indexVcf(f, idx);

    VCFCache r(f.c_str());
    r.setContig("c1");
    r.load(100, 200);
    // load reads ahead: for a request of 100-200 the window reaches at least 2100, which is what
    // lets the next call be served without reading.
    EXPECT_GE(r.windowEnd(), 2100u);
    std::vector<const VcfLine*> lines;
    r.fetch(100, 200, lines);
    // The starts 100, 110, up to 190 make ten lines. The record starting at 90 ends at 91 and is
    // left out.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0]->start, 100u);
    const VcfLine* first = lines[0];
    uint32_t end = r.windowEnd();
    r.load(150, 1000);  // inside the window: nothing read, lines stay put
    EXPECT_EQ(r.windowEnd(), end);
    lines.clear();
    r.fetch(150, 1000, lines);
    EXPECT_EQ(lines[0]->start, 150u);
    r.load(50, 100);  // backwards: the window restarts
    // A request before the window's begin cannot be served from what is held, so the window now
    // starts at 50. The fetch that follows gives the five starts from 50 to 90.
    EXPECT_EQ(r.windowBegin(), 50u);
    lines.clear();
    r.fetch(50, 100, lines);
    ASSERT_EQ(lines.size(), 5u);
    (void)first;

    // A line that starts before the range but ends inside it is returned; a
    // line ending exactly at the range's begin is not.
    r.load(8000, 8100);
    lines.clear();
    r.fetch(8000, 8100, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->end, 9000u);
    // Ranges are half-open, so a record with end 9000 covers base 8999 as its last and does not
    // touch a range that begins at 9000.
    r.load(9000, 9100);
    lines.clear();
    r.fetch(9000, 9100, lines);
    EXPECT_TRUE(lines.empty());

    // A contig the index does not list has no lines.
    r.setContig("c9");
    r.load(0, 100000);
    lines.clear();
    r.fetch(0, 100000, lines);
    EXPECT_TRUE(lines.empty());
}

TEST(VcfCacheTest, CopiesReadOnOtherThreads) {
    TempDir dir;
    std::string gz = dir.file("t.vcf.gz");
    vcftest::writeFile(dir.file("t.vcf"), vcftest::makeVcf({{"chr1", 200000, 1500}}, 9));
    ASSERT_EQ(run("bgzip -c " + quote(dir.file("t.vcf")) + " > " + quote(gz) + " && tabix -p vcf " + quote(gz)).status, 0);
    // The original reads the whole contig once to give the reference list; the threads then copy
    // it while its window is loaded.
    VCFCache main(gz.c_str());
    std::vector<std::string> all;
    main.setContig("chr1");
    main.load(0, 200000);
    std::vector<const VcfLine*> lines;
    main.fetch(0, 200000, lines);
    for (auto* l : lines) all.push_back(key(l));
    ASSERT_EQ(all.size(), 1500u);

    // The vector has its full size before the threads start, and each thread writes only to its
    // own element, so no lock is needed.
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running.
        threads.emplace_back([&, t]() {
            VCFCache copy(main);
            for (int pass = 0; pass < 2; ++pass) {
                got[t].clear();
                // The first pass switches to an unknown contig and back, the second sets the same
                // contig twice. In both, reading has to start again from position 0, although the
                // second pass comes after the reader has reached the contig's end.
                copy.setContig(pass ? "chr1" : "none");
                copy.setContig("chr1");
                for (uint32_t b = 0; b < 200000; b += 7000) {
                    copy.load(b, b + 7000);
                    std::vector<const VcfLine*> w;
                    // A line that crosses a window border is returned by both windows. Counting it
                    // only where it starts keeps the list free of duplicates and equal to the one
                    // from the single large window.
                    copy.fetch(b, b + 7000, w);
                    for (auto* l : w)
                        if (l->start >= b) got[t].push_back(key(l));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_EQ(g, all);
}

TEST(VcfCacheTest, LongLinesGrowTheBlocks) {
    TempDir dir;
    // The value makes one line longer than 65536 bytes, with a short record on each side to show
    // that neither neighbour is lost when the block grows.
    std::string info(100000, 'x');
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    text += "c1\t10\t.\tA\tC\t.\t.\tDP=1\n";
    text += "c1\t20\t.\tA\tC\t.\t.\tX=" + info + "\n";
    text += "c1\t30\t.\tA\tC\t.\t.\tDP=2\n";
    std::string f = dir.file("long.vcf");
    vcftest::writeFile(f, text);
    LinearIndex idx((GenomeIndex::Options()));
    vcftest::indexVcf(f, idx);
    VCFCache r(f.c_str());
    r.setContig("c1");
    r.load(0, 100);
    std::vector<const VcfLine*> lines;
    r.fetch(0, 100, lines);
    ASSERT_EQ(lines.size(), 3u);
    // The two extra characters are the "X=" before the value.
    EXPECT_EQ(std::string(lines[1]->info()).size(), info.size() + 2);
    // 131072 is the first power of two that can hold the line of a little over 100000 bytes.
    EXPECT_EQ(r.cacheBlockSize(), 131072);
}

TEST(VcfCacheTest, RecordSizeLimitFromTheEnvironment) {
    TempDir dir;
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // The line is over 40000 bytes, more than the 32768 allowed by the 32K setting in the child
    // process.
    text += "c1\t20\t.\tA\tC\t.\t.\tX=" + std::string(40000, 'x') + "\n";
    std::string f = dir.file("limit.vcf");
    vcftest::writeFile(f, text);
    LinearIndex idx((GenomeIndex::Options()));
    vcftest::indexVcf(f, idx);
    // The limit is read once per process: check it in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("MAX_VCF_RECORD_SIZE", "32K", 1);
            try {
                VCFCache r(f.c_str());
                r.setContig("c1");
                r.load(0, 100);
            } catch (const std::runtime_error& e) {
                // The exit check compares its pattern with what the child writes to stderr, so the
                // message is printed there. Code 3 stands for the expected exception; a child that
                // reads the file without one leaves with 0 and fails the check.
                fprintf(stderr, "%s\n", e.what());
                exit(3);
            }
            exit(0);
        },
        testing::ExitedWithCode(3), "Cannot handle vcf lines longer than 32743 in file .*limit.vcf");
}

TEST(VcfCacheTest, BadFilesGetTheReaderMessages) {
    TempDir dir;
    const std::string header = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto rec = [](const char* chrom, int pos) {
        return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\t.\n";
    };
    // Writes a file and indexes it while its content is still as given. Several cases below then
    // overwrite the data and keep this index, so that the fault is found by the reader and not by
    // the indexer.
    auto plainIndexed = [&](const std::string& name, const std::string& text) {
        std::string f = dir.file(name);
        vcftest::writeFile(f, text);
        LinearIndex idx((GenomeIndex::Options()));
        vcftest::indexVcf(f, idx);
        return f;
    };

    // Construction.
    std::string empty = dir.file("empty.vcf");
    vcftest::writeFile(empty, "");
    EXPECT_EQ(constructionError(empty), "Empty vcf file " + empty);
    std::string notVcf = dir.file("notvcf.vcf");
    // This file has no index either, yet the message is about its format: the content is checked
    // before the index is looked for.
    vcftest::writeFile(notVcf, "hello world\n");
    EXPECT_EQ(constructionError(notVcf), "Unrecognized format for vcf file " + notVcf);
    std::string v3 = dir.file("v3.vcf");
    vcftest::writeFile(v3, "##fileformat=VCFv3.3\n");
    EXPECT_EQ(constructionError(v3), "Unsupported format v3.3 for vcf file " + v3);
    EXPECT_EQ(constructionError(dir.file("missing.vcf")), "Failed to open vcf file " + dir.file("missing.vcf"));
    std::string noIndex = dir.file("noindex.vcf");
    vcftest::writeFile(noIndex, header + rec("c1", 5));
    EXPECT_EQ(constructionError(noIndex), "Failed to load index for " + noIndex);
    std::string noIndexGz = dir.file("noindex.vcf.gz");
    run("bgzip -c " + quote(noIndex) + " > " + quote(noIndexGz));
    EXPECT_EQ(constructionError(noIndexGz), "Failed to load index for " + noIndexGz);

    // Reading.
    std::string body;
    // About 3000 valid records come before the cut line, so the fault is not in the first lines
    // the reader sees.
    for (int p = 1; p < 3000; ++p) body += rec("c1", p * 10);
    // The last line has no newline, and that alone marks the file as truncated, even though its
    // columns up to ALT can be parsed.
    std::string truncated = plainIndexed("trunc.vcf", header + body + "c1\t40000\t.\tA\tC");
    EXPECT_EQ(readError(truncated, "c1"), "Truncated vcf file " + truncated);
    // The middle line stops after POS, which the parser refuses for lack of columns.
    std::string shortLine = plainIndexed("short.vcf", header + rec("c1", 5) + "c1\t10\n" + rec("c1", 20));
    EXPECT_EQ(readError(shortLine, "c1"), "Corrupted vcf file " + shortLine);
    // A position that is not one, after the file was indexed: a wrapped start
    // would end every window at that line.
    std::string badPos = plainIndexed("badpos.vcf", header + rec("c1", 5) + rec("c1", 10) + rec("c1", 20));
    // "-1" takes as many bytes as the "10" it replaces, so the file positions in the index still
    // fit and only the position itself is wrong.
    vcftest::writeFile(badPos, header + rec("c1", 5) + "c1\t-1\t.\tA\tC\t.\t.\t.\n" + rec("c1", 20));
    EXPECT_EQ(readError(badPos, "c1"), "Corrupted vcf file " + badPos + ", invalid POS or END in the record at c1:-1");

    // Two records swapped after indexing (same length): out of order.
    std::string sorted = header + rec("c1", 1000) + rec("c1", 2000) + rec("c1", 3000);
    std::string unsorted = plainIndexed("unsorted.vcf", sorted);
    // The record at 1000 now follows the one at 2000, which the reader must notice from the order
    // of the starts.
    std::string swapped = header + rec("c1", 2000) + rec("c1", 1000) + rec("c1", 3000);
    vcftest::writeFile(unsorted, swapped);
    EXPECT_EQ(readError(unsorted, "c1"), "Unsorted vcf file " + unsorted);

    // Another contig's lines inside this contig's indexed range.
    std::string mixed = plainIndexed("mixed.vcf", header + rec("c1", 100) + rec("c2", 100) + rec("c2", 200));
    // c3 replaces c2 in one record without changing any length. When c2 is read, the index leads
    // to a line of another contig, and the message blames the index, not the order.
    std::string renamed = header + rec("c1", 100) + rec("c3", 100) + rec("c2", 200);
    vcftest::writeFile(mixed, renamed);
    EXPECT_EQ(readError(mixed, "c2"),
              "Corrupted index for " + mixed + ": " + mixed + ".idx: index does not match the file (re-index it)");

    // BGZF cut in the middle, and a damaged block.
    std::string big;
    // The 39999 records reach position 119997, within the range that readError walks, and make a
    // compressed file large enough to be hit in its middle.
    for (int p = 1; p < 40000; ++p) big += rec("c1", p * 3);
    std::string gz = dir.file("big.vcf.gz");
    vcftest::writeFile(dir.file("big.vcf"), header + big);
    ASSERT_EQ(run("bgzip -c " + quote(dir.file("big.vcf")) + " > " + quote(gz) + " && tabix -p vcf " + quote(gz)).status, 0);
    std::string cut = dir.file("cut.vcf.gz"), bad = dir.file("bad.vcf.gz");
    std::string bytes = vcftest::readFile(gz);
    vcftest::writeFile(cut, bytes.substr(0, bytes.size() / 2));
    std::string damaged = bytes;
    // Flipping bits in 64 bytes at the middle keeps the file's size, so this copy differs from the
    // cut one: all blocks are there, but one no longer decompresses correctly.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) damaged[i] ^= 0x5a;
    vcftest::writeFile(bad, damaged);
    for (const std::string& f : {cut, bad}) {
        // The index of the intact file is used for both, so that opening succeeds and the error
        // comes from reading the data.
        run("cp " + quote(gz + ".tbi") + " " + quote(f + ".tbi"));
        std::string msg = readError(f, "c1");
        // Only the beginning of the message is compared, since the detail after the comma depends
        // on the kind of damage. rfind with position 0 is a test for a prefix.
        EXPECT_EQ(msg.rfind("Error reading vcf file " + f + ", ", 0), 0u) << msg;
    }
}

TEST(VcfCacheTest, ContigChecksAgainstTheReference) {
    TempDir dir;
    std::string f = dir.file("h.vcf");
    // chrU gives no length and so matches any length in the reference. chr9 is not in the
    // reference and its line names another assembly than chr1's.
    vcftest::writeFile(f, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000,assembly=b37>\n"
                          "##contig=<ID=chr2,length=500>\n##contig=<ID=chrU>\n"
                          "##contig=<ID=chr9,length=10,assembly=hg19>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t5\t.\tA\tC\t.\t.\t.\n");
    LinearIndex idx((GenomeIndex::Options()));
    vcftest::indexVcf(f, idx);
    VCFCache r(f.c_str());
    std::string n1 = "chr1", n2 = "chr2", nu = "chrU";
    std::vector<Contig> ref = {{n1.c_str(), 0, 1000}, {n2.c_str(), 0, 500}, {nu.c_str(), 0, 77}};
    std::map<std::string, int> byName = {{"chr1", 0}, {"chr2", 1}, {"chrU", 2}};
    // Passes even in strict mode: chr9 is not reported, while chr2, which has no assembly, is
    // refused below once it is missing from the map.
    EXPECT_TRUE(r.checkContigs(ref, byName, true));

    std::vector<Contig> shorter = ref;
    // A differing length is an error without strict mode too: 400 here against 500 in the file.
    shorter[1].length = 400;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.checkContigs(shorter, byName, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig chr2 has a different size in the vcf file " + f + " than in the reference\n");

    // Contigs are looked up in the map by name, so leaving chr2 out of it is enough to make it
    // unknown, though the list still has it. Non-strict mode accepts this silently because other
    // contigs match.
    std::map<std::string, int> noChr2 = {{"chr1", 0}, {"chrU", 2}};
    EXPECT_TRUE(r.checkContigs(ref, noChr2, false));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.checkContigs(ref, noChr2, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig chr2 from the vcf file " + f + " is not present in the reference\n");

    // With no match at all, non-strict mode still accepts the file but prints a warning, as the
    // names may follow another convention.
    std::map<std::string, int> none;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(r.checkContigs(ref, none, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Contigs in the vcf file " + f + " do not match any contigs in the reference\n");
}

// Third-party files: read all their records, or refuse with a reader
// message; never crash.
TEST(VcfCacheTest, ForeignExampleFilesAreReadOrRefusedClearly) {
    std::vector<std::string> found;
    for (const char* d : {"/usr/share/doc/python3-vcf/test", "/usr/share/htslib-test/test",
                          "/usr/share/htslib-test/test/tabix"}) {
        // Patterns that match nothing only cause messages from ls, which are discarded, so
        // directories that are not installed simply add no files.
        vcftest::CommandResult r = run(std::string("ls ") + d + "/*.vcf " + d + "/*.vcf.gz 2>/dev/null");
        std::istringstream in(r.out);
        std::string f;
        while (std::getline(in, f)) found.push_back(f);
    }
    if (found.empty()) GTEST_SKIP() << "no example files installed";
    TempDir dir;
    // The beginnings of the messages that count as a clear refusal. Another text, or an exception
    // of another type, fails the test.
    const char* known[] = {"Empty vcf file", "Unrecognized format", "Unsupported format", "Failed to load index",
                           "Failed to read vcf file", "Error reading vcf file", "Truncated vcf file",
                           "Corrupted vcf file", "Corrupted index for", "Unsorted vcf file",
                           "Cannot handle vcf lines"};
    int read = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(found[i]);
        std::string gz = dir.file("f" + std::to_string(i) + ".vcf.gz");
        // Re-compress so that every file is BGZF, and let tabix index it.
        bool indexed = run("(zcat -f " + quote(found[i]) + " | bgzip -c > " + quote(gz) + ") 2>/dev/null && tabix -f -p vcf " +
                           quote(gz) + " 2>/dev/null")
                           .status == 0;
        // The exit status of this pipeline is that of wc, so whether bcftools read the file
        // without error has to be asked in a separate run.
        vcftest::CommandResult expect = run("bcftools view -H " + quote(gz) + " 2>/dev/null | wc -l");
        vcftest::CommandResult ok = run("bcftools view -H " + quote(gz) + " >/dev/null 2>&1; echo $?");
        try {
            VCFCache r(gz.c_str());
            size_t n = 0;
            for (const Contig& c : r.genomeIndex()->contigs) {
                r.setContig(c.name);
                // The largest 32-bit end loads the whole contig as one window, whatever its
                // length.
                r.load(0, 0xffffffffu);
                std::vector<const VcfLine*> lines;
                r.fetch(0, 0xffffffffu, lines);
                n += lines.size();
            }
            // The counts are compared only where tabix and bcftools both accept the file;
            // otherwise there is no trustworthy number to compare with.
            if (indexed && ok.out == "0\n") {
                EXPECT_EQ(std::to_string(n) + "\n", expect.out);
            }
            ++read;
        } catch (const std::runtime_error& e) {
            std::string m = e.what();
            bool clear = std::any_of(std::begin(known), std::end(known), [&](const char* k) { return m.rfind(k, 0) == 0; });
            EXPECT_TRUE(clear) << m;
        }
    }
    // Refusing is allowed for single files, so this bound makes sure that a reader which refused
    // nearly all of them would not pass.
    EXPECT_GT(read, 20);
}

// Files joined with `cat` keep an end-of-file block in the middle; a file cut
// at a block boundary decompresses cleanly but lacks what its index lists.
TEST(VcfCacheTest, ConcatenatedAndBlockCutBgzfFiles) {
    TempDir dir;
    std::string text = vcftest::makeVcf({{"chr1", 200000, 3000}}, 17);
    // Header lines begin with '#', so the first "chr1" after a newline starts the first record.
    size_t dataStart = text.find("\nchr1") + 1;
    // The search begins halfway through the records and moves on to the next line start, so both
    // parts consist of whole lines.
    size_t middle = text.find("\nchr1", dataStart + (text.size() - dataStart) / 2) + 1;
    vcftest::writeFile(dir.file("a.vcf"), text.substr(0, middle));
    vcftest::writeFile(dir.file("b.vcf"), text.substr(middle));
    std::string joined = dir.file("joined.vcf.gz");
    // The second output is appended to the first, which puts the first part's end-of-file block in
    // the middle. tabix then indexes the joined file.
    ASSERT_EQ(run("bgzip -c " + quote(dir.file("a.vcf")) + " > " + quote(joined) + " && bgzip -c " +
                  quote(dir.file("b.vcf")) + " >> " + quote(joined) + " && tabix -p vcf " + quote(joined))
                  .status,
              0);
    std::vector<Window> grid;
    std::vector<std::string> regions;
    for (uint32_t b = 0; b < 200000; b += 10000) {
        grid.push_back({"chr1", b, b + 10000});
        regions.push_back(grid.back().region());
    }
    std::vector<std::vector<std::string>> expected = vcftest::bcftoolsRegions(joined, regions);
    VCFCache r(joined.c_str());
    for (size_t i = 0; i < grid.size(); ++i) ASSERT_EQ(readWindow(r, grid[i]), expected[i]) << grid[i].region();

    // Cut the single-file version at the block boundary nearest its middle.
    std::string whole = dir.file("whole.vcf.gz"), cut = dir.file("cut.vcf.gz");
    vcftest::writeFile(dir.file("w.vcf"), text);
    ASSERT_EQ(run("bgzip -c " + quote(dir.file("w.vcf")) + " > " + quote(whole) + " && tabix -p vcf " + quote(whole)).status, 0);
    std::string bytes = vcftest::readFile(whole);
    size_t off = 0, boundary = 0;
    // Walks from block to block. In BGZF, bytes 16 and 17 of a block hold its size minus one, low
    // byte first, so the next block is that value plus one further on. boundary trails by one step
    // and ends at the start of the last block that begins before the middle.
    while (off + 18 <= bytes.size() && off < bytes.size() / 2) {
        boundary = off;
        off += (uint8_t)bytes[off + 16] + 256 * (uint8_t)bytes[off + 17] + 1;
    }
    // A boundary of 0 would mean an empty cut file and test something else.
    ASSERT_GT(boundary, 0u);
    vcftest::writeFile(cut, bytes.substr(0, boundary));
    // The index still lists data beyond the cut, and that is how the reader can tell that records
    // are missing although each remaining block is intact.
    run("cp " + quote(whole + ".tbi") + " " + quote(cut + ".tbi"));
    EXPECT_EQ(readError(cut, "chr1"), "Truncated vcf file " + cut);
}

TEST(VcfCacheTest, CheckVcfContigsUsesTheReferenceIndex) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    vcftest::writeFile(fa, ">c1\nACGTACGTAC\n>c2\nACGT\n");
    vcftest::writeFile(fa + ".fai", "c1\t10\t4\t10\t11\nc2\t4\t19\t4\t5\n");
    FastaReader ref(fa.c_str());
    const std::string head = "##fileformat=VCFv4.2\n";
    const std::string body = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t2\t.\tC\tA\t.\t.\t.\n";
    // A wrong length fails even when not strict. An unknown contig fails only in strict mode, and
    // a header without contig lines passes in strict mode as well.
    struct Case {
        const char* contigs;
        bool strict;
        int result;
    } cases[] = {
        {"##contig=<ID=c1,length=10>\n##contig=<ID=c2,length=4>\n", true, 1},
        {"##contig=<ID=c1,length=11>\n", false, 0},
        {"##contig=<ID=c1,length=10>\n##contig=<ID=c3,length=4>\n", false, 1},
        {"##contig=<ID=c1,length=10>\n##contig=<ID=c3,length=4>\n", true, 0},
        {"", true, 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string f = dir.file("v" + std::to_string(i++) + ".vcf");
        vcftest::writeFile(f, head + c.contigs + body);
        LinearIndex idx((GenomeIndex::Options()));
        vcftest::indexVcf(f, idx);
        // Captured and then discarded, only to keep the expected messages out of the test's
        // output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(checkVcfContigs(&ref, f.c_str(), c.strict), c.result) << c.contigs;
        testing::internal::GetCapturedStderr();
        // Without a reference there is nothing to compare with, so even the cases that fail above
        // return 1.
        EXPECT_EQ(checkVcfContigs(nullptr, f.c_str(), c.strict), 1);
    }
    // A file that cannot be opened is reported by an exception, not by the result 0 that stands
    // for a contig mismatch.
    EXPECT_THROW(checkVcfContigs(&ref, dir.file("none.vcf").c_str(), true), std::runtime_error);
}

TEST(VcfCacheTest, CacheBlockSizeRoundsUpToAPowerOfTwo) {
    TempDir dir;
    std::string f = dir.file("b.vcf");
    vcftest::writeFile(f, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tC\t.\t.\t.\n");
    LinearIndex idx((GenomeIndex::Options()));
    vcftest::indexVcf(f, idx);
    VCFCache r(f.c_str());
    // The result is a power of two larger than the request: 20000 gives 32768, and so does 16384,
    // which is not kept as it is. The small requests 100 and 8191 give 0.
    struct {
        size_t n;
        int32_t size;
    } cases[] = {{16384, 32768}, {20000, 32768}, {100, 0}, {8191, 0}, {70000, 131072}};
    for (const auto& c : cases) {
        r.setCacheBlockSize(c.n);
        EXPECT_EQ(r.cacheBlockSize(), c.size) << c.n;
    }
    r.setContig("c1");
    r.load(0, 10);
    // The size is fixed once lines have been loaded, since the blocks in use were made for the old
    // one.
    EXPECT_THROW(r.setCacheBlockSize(65536), std::logic_error);
}

// A deletion or a symbolic record reaching far keeps its block, and every
// later one, in the window until the window passes its end. A lookup must
// still cost about the lines it returns: neither walk every line kept since
// the long record began nor read the file again from it after a jump.
TEST(VcfCacheTest, LongRecordsKeepLookupsInProportionToTheirLines) {
    TempDir dir;
    struct Rec {
        uint32_t start, end;
        std::string key;
    };
    std::vector<Rec> recs;
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=200000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Writes the record to the file text and its expected counterpart to recs, so the two lists
    // stay in the same order. An end of 0 means no END in INFO; the record then covers its single
    // REF base, from pos - 1 to pos.
    auto add = [&](uint32_t pos, const char* alt, uint32_t end) {
        std::string info = end ? "END=" + std::to_string(end) : std::string(".");
        text += "c1\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t.\t.\t" + info + "\n";
        recs.push_back({pos - 1, end ? end : pos, "c1:" + std::to_string(pos) + ":A:" + alt});
    };
    for (uint32_t p = 8; p <= 196000; p += 8) {
        add(p, "C", 0);
        // The long records are added right after the ordinary one at the same position, which
        // keeps the file sorted. Together they reach over most of the contig, and between 60000
        // and 180000 both are open at once.
        if (p == 1000) add(p, "<DEL>", 180000);
        if (p == 60000) add(p, "<DUP>", 190000);
    }
    std::string gz = dir.file("db.vcf.gz");
    vcftest::writeFile(dir.file("db.vcf"), text);
    ASSERT_EQ(run("bgzip -c " + quote(dir.file("db.vcf")) + " > " + quote(gz) + " && tabix -p vcf " + quote(gz)).status, 0);

    // Consecutive windows as the Genotyper asks for them; short windows far
    // apart as the Haplotyper asks for its active regions, each a jump that
    // queries the index (whose 16 kb bins hold about 2000 lines here).
    struct Walk {
        uint32_t step, length, allowancePerWindow;
    };
    // The second walk gets a larger allowance because each window jumps: one index bin of 16384
    // bases holds 2048 of these records, which may all be parsed to reach the few that the window
    // needs.
    for (const Walk& walk : {Walk{1000, 1000, 300}, Walk{5000, 300, 2500}}) {
        SCOPED_TRACE("step " + std::to_string(walk.step));
        // A new reader for each walk starts with its own count of examined lines.
        VCFCache r(gz.c_str());
        r.setContig("c1");
        uint64_t returned = 0, windows = 0;
        for (uint32_t b = 0; b < 200000; b += walk.step, ++windows) {
            const uint32_t e = b + walk.length;
            r.load(b, e);
            std::vector<const VcfLine*> lines;
            r.fetch(b, e, lines);
            std::vector<std::string> got, expected;
            for (const VcfLine* l : lines) got.push_back(key(l));
            // The expected lines come from testing every record for overlap, without any index: it
            // must start before the window's end and end after its begin.
            for (const Rec& rec : recs)
                if (rec.start < e && rec.end > b) expected.push_back(rec.key);
            ASSERT_EQ(got, expected) << b << "-" << e;
            returned += lines.size();
        }
        // Each line of the file parsed about once, each returned line looked
        // at about once, and a bounded number of lines around each window.
        EXPECT_LE(r.linesExamined(), 2 * recs.size() + 2 * returned + windows * walk.allowancePerWindow)
            << returned << " lines returned in " << windows << " windows";
    }
}
