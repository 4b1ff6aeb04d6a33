/*
 * Covers the text and file forms of interval lists: how loci are parsed, how a file's kind is
 * found, what each loader accepts or reports, and how lists are padded, merged and compared with
 * reference contigs. Locus text and Picard rows are 1-based with an inclusive end, while BED rows
 * and the stored intervals are 0-based with an exclusive end. Most checks flatten a list or map to
 * one string with describe, and loadReport does the same for a load's result and its messages. One
 * test compares against Picard's own converter and is skipped where that is not installed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver/intervallist.h"
#include "tempdir.h"

namespace {

// "contig:begin-end" per interval (0-based, exclusive), map order.
std::string describe(const ContigIntervalMap& map) {
    std::string s;
    for (auto& [name, ivs] : map)
        for (const Interval& iv : ivs) {
            // On two char pointers EXPECT_EQ compares addresses, not text, so an equal name stored
            // elsewhere fails.
            EXPECT_EQ(iv.contig, name.c_str());  // intervals point at their key
            s += name + ":" + std::to_string(iv.begin) + "-" + std::to_string(iv.end) + " ";
        }
    return s;
}

// The map lives only in this call; the result is a string of its own, so no interval outlives the
// key it points at.
std::string describe(const IntervalList& list) {
    ContigIntervalMap map;
    list.toContigMap(map);
    return describe(map);
}

// Loads path; returns what the load printed, with "ok"/"failed" in front.
std::string loadReport(IntervalList& list, const std::string& path) {
    testing::internal::CaptureStderr();
    bool ok = list.load(path.c_str());
    return (ok ? "ok|" : "failed|") + testing::internal::GetCapturedStderr();
}

const char* kPicardHeader = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
}  // namespace

TEST(Locus, ParseForms) {
    const Locus kEnd = kWholeContigEnd;
    struct Case { const char* text; bool ok; const char* contig; Locus begin, end; };
    // Begin drops by 1 and end stays: 100-200 is 99-200. "+10" is a length, so 100+10 ends at 99 +
    // 10 = 109. 100-99 is an empty interval and allowed, 100-98 is refused, and so is position 0.
    // A missing end means the whole-contig end, and NO_COOR ignores its range.
    const Case cases[] = {
        {"chr1", true, "chr1", 0, kEnd},
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+10", true, "chr1", 99, 109},
        {"chr1:100-", true, "chr1", 99, kEnd},
        {"chr1:100+", true, "chr1", 99, kEnd},
        {"chr1:", true, "chr1", 0, kEnd},
        {"chr1:100-99", true, "chr1", 99, 99},
        {"NO_COOR", true, "NO_COOR", 0, kEnd},
        {"NO_COOR:5-10", true, "NO_COOR", 0, kEnd},
        {"NO_CO:5-10", true, "NO_CO", 4, 10},
        {"chr1:0-10", false, nullptr, 0, 0},
        {"chr1:abc", false, nullptr, 0, 0},
        {"chr1:100x200", false, nullptr, 0, 0},
        {"chr1:100-98", false, nullptr, 0, 0},
        {"", true, "", 0, kEnd},
        // Braces name a contig whose name holds ':' or looks like a range.
        {"{HLA-A*01:01:01:01}", true, "HLA-A*01:01:01:01", 0, kEnd},
        {"{HLA-A*01:01:01:01}:5-10", true, "HLA-A*01:01:01:01", 4, 10},
        {"{chr1:100}", true, "chr1:100", 0, kEnd},
        {"{chr1:100}:", true, "chr1:100", 0, kEnd},
        {"{chr1}:7", true, "chr1", 6, 7},
        {"{chr1:100}:0-5", false, nullptr, 0, 0},
        {"{chr1:100", false, nullptr, 0, 0},
        {"{}", false, nullptr, 0, 0},
        {"{chr1}5", false, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // parseLocus takes writable text, so each case works on a copy. The copy stays in scope
        // while iv.contig is read.
        std::string text = c.text;
        Interval iv;
        ASSERT_EQ(parseLocus(iv, text.data()), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(text, c.text) << "a failed parse leaves the text alone";
            continue;
        }
        EXPECT_STREQ(iv.contig, c.contig) << c.text;
        EXPECT_EQ(iv.begin, c.begin) << c.text;
        EXPECT_EQ(iv.end, c.end) << c.text;
    }
    Interval iv{"chrX", 99, 200};
    // Formatting adds the 1 back to begin, so the text parses to the same bounds again.
    EXPECT_EQ(formatLocus(iv), "chrX:100-200");
    std::string back = formatLocus(iv);
    Interval again;
    ASSERT_TRUE(parseLocus(again, back.data()));
    EXPECT_EQ(again.begin, 99u);
    EXPECT_EQ(again.end, 200u);
}

// The same bases named three ways give the same interval.
TEST(IntervalList, LocusBedAndPicardAgree) {
    TempDir dir;
    IntervalList fromText, fromBed, fromPicard, fromLocusFile;
    ASSERT_TRUE(fromText.parseText("chr1:100-200"));
    // BED counts from 0, so it writes 99 where the locus text and the Picard row write 100. The
    // track line and the columns after the third do not matter.
    EXPECT_EQ(loadReport(fromBed, dir.file("a.bed", "track name=t\nchr1\t99\t200\tfeature\t0\t+\n")), "ok|");
    EXPECT_EQ(loadReport(fromPicard, dir.file("a.interval_list",
                                              std::string(kPicardHeader) + "chr1\t100\t200\t+\tname\n")),
              "ok|");
    EXPECT_EQ(loadReport(fromLocusFile, dir.file("a.list", "# loci\nchr1:100-200\n")), "ok|");
    EXPECT_EQ(fromText.kind, IntervalList::kLocusList);
    EXPECT_EQ(fromBed.kind, IntervalList::kBed);
    EXPECT_EQ(fromPicard.kind, IntervalList::kPicard);
    EXPECT_EQ(fromLocusFile.kind, IntervalList::kLocusList);
    for (IntervalList* l : {&fromText, &fromBed, &fromPicard, &fromLocusFile})
        EXPECT_EQ(describe(*l), "chr1:99-200 ");
    // The first index picks the contig and the second the entry within it.
    EXPECT_EQ(fromPicard.targets()[0][0].name, "name");
    EXPECT_EQ(fromPicard.count, 1);
    // targets() is refused with an exception for the BED list.
    EXPECT_THROW(fromBed.targets(), std::runtime_error);
}

TEST(IntervalList, KindDetection) {
    TempDir dir;
    struct Case { const char* content; int kind; };
    // The kind follows from the content; the file names carry no extension. Comment lines are
    // skipped, @HD marks a Picard list, and @SQ without @HD does not. An empty file counts as a
    // locus list.
    const Case cases[] = {
        {"#c\n@HD\tVN:1.6\n", IntervalList::kPicard},
        {"chr1:1-10\nchr2\n", IntervalList::kLocusList},
        {"track name=x\nchr1 1 2\n", IntervalList::kBed},
        {"browser position chr1\n", IntervalList::kBed},
        {"@SQ\tSN:chr1\tLN:10\nchr1\t1\t10\t+\tn\n", IntervalList::kBed},
        {"", IntervalList::kLocusList},
    };
    int i = 0;
    for (const Case& c : cases) {
        IntervalList list;
        // The report is ignored because a load may fail, as with the BED row split by spaces; the
        // kind is set all the same.
        loadReport(list, dir.file("k" + std::to_string(i++), c.content));
        EXPECT_EQ(list.kind, c.kind) << c.content;
    }
}

// A header line keeps no CR or LF in its last field, whichever key ends it.
TEST(IntervalList, PicardHeaderLineEndsDoNotLeakIntoFields) {
    TempDir dir;
    // SN or LN comes last in turn, with either line end, so each has to be parsed with a CR or LF
    // right behind it.
    const char* headers[] = {
        "@HD\tVN:1.6\r\n@SQ\tSN:chr1\tLN:1000\r\n",
        "@HD\tVN:1.6\n@SQ\tLN:1000\tSN:chr1\n",
        "@HD\tVN:1.6\r\n@SQ\tLN:1000\tSN:chr1\r\n",
    };
    for (const char* header : headers) {
        IntervalList list;
        std::string body = std::string(header) + "chr1\t11\t20\t-\tt1\r\n";
        ASSERT_EQ(loadReport(list, dir.file("crlf.interval_list", body)), "ok|") << header;
        ASSERT_EQ(list.headerContigs.size(), 1u);
        EXPECT_STREQ(list.headerContigs[0].name, "chr1");
        EXPECT_EQ(list.headerContigs[0].length, 1000u);
        EXPECT_EQ(describe(list), "chr1:10-20 ");
        // A minus strand is stored as 1.
        EXPECT_EQ(list.targets()[0][0].strand, 1);
        EXPECT_EQ(list.targets()[0][0].name, "t1");
        Contig ref{"chr1", 0, 1000};
        testing::internal::CaptureStderr();
        // Mode 0 compares names and lengths exactly, so a CR left in the name would show up as a
        // mismatch.
        bool same = list.checkContigs({ref}, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(same) << err;
    }
}

// Lines are read whole, however long the contig name: the 1017-character
// name puts the 1,024th byte of its BED line inside the end column.
TEST(IntervalList, LongLinesReadWhole) {
    TempDir dir;
    // With 1022 characters, the tab is byte 1023 and the begin column's "9" is byte 1024; 5000
    // goes far beyond that.
    for (size_t length : {1017, 1022, 5000}) {
        const std::string name = std::string(length - 1, 'c') + "1";
        const std::string want = name + ":9-2000 ";
        IntervalList bed, picard, locus;
        EXPECT_EQ(loadReport(bed, dir.file("l.bed", name + "\t9\t2000\n")), "ok|") << length;
        EXPECT_EQ(describe(bed), want) << length;
        // The 2000-character M5 field makes the header line long as well, even after a name of
        // 1017.
        const std::string header = "@HD\tVN:1.6\n@SQ\tSN:" + name + "\tLN:5000\tM5:" + std::string(2000, 'f') + "\n";
        EXPECT_EQ(loadReport(picard, dir.file("l.interval_list", header + name + "\t10\t2000\t+\t" + name + "\n")),
                  "ok|")
            << length;
        EXPECT_EQ(describe(picard), want) << length;
        ASSERT_EQ(picard.headerContigs.size(), 1u);
        EXPECT_EQ(picard.headerContigs[0].length, 5000u);
        EXPECT_EQ(picard.targets()[0][0].name, name);
        EXPECT_EQ(loadReport(locus, dir.file("l.list", name + ":10-2000\n")), "ok|") << length;
        EXPECT_EQ(describe(locus), want) << length;
        Interval iv{name.c_str(), 9, 2000};
        EXPECT_EQ(formatLocus(iv), name + ":10-2000");
    }
}

TEST(IntervalList, FileFailures) {
    TempDir dir;
    std::string picard = kPicardHeader;
    std::string longLine = "chr1:5-6" + std::string(1100, ' ') + "\n";
    // "%P" in the report stands for the path of the file written for the case.
    struct Case { const char* name; std::string content; std::string report; };
    // One load reports all three faulty @SQ lines. Line numbers count comments, blanks and track
    // lines. A blank line is an error in a Picard list, but is passed over in BED and locus files.
    // A target beyond its contig, such as 600 on chr2 with length 500, only warns. Reversed bounds
    // fail, but a Picard 10-9 is an empty interval and loads.
    const std::vector<Case> cases = {
        {"no_sn", "@HD\tVN:1.6\n@SQ\tLN:10\n@SQ\tSN:a\n@SQ\tSN:a\tLN:5\n",
         "failed|Missing SN in @SQ line at line 2\nMissing LN in @SQ line at line 3\n"
         "Duplicated SN in @SQ line at line 4\nFailed to load Picard style interval list %P\n"},
        {"four", picard + "chr1\t1\t10\t+\n",
         "failed|5 tab separated columns expected, got 4 at line 4\nFailed to load Picard style interval list %P\n"},
        {"six", picard + "chr1\t1\t10\t+\tn\tx\n",
         "failed|5 tab separated columns expected, got 6 at line 4\nFailed to load Picard style interval list %P\n"},
        {"blank", picard + "chr1\t1\t10\t+\tn\n\n",
         "failed|5 tab separated columns expected, got 1 at line 5\nFailed to load Picard style interval list %P\n"},
        {"contig", picard + "# note\nchr3\t1\t10\t+\tn\n",
         "failed|Cannot find contig chr3 at line 5\nFailed to load Picard style interval list %P\n"},
        {"strand", picard + "chr1\t1\t10\t.\tn\n",
         "failed|Invalid strand flag . at line 4\nFailed to load Picard style interval list %P\n"},
        {"bound", picard + "chr2\t1\t600\t+\tn\n", "ok|Warning: target out of bound at line 4\n"},
        {"locus", "chr1:1-10\n\nchr1:x\n",
         "failed|Failed to parse string chr1:x at line 3\nFailed to load intervals from file %P\n"},
        {"long", longLine + "chr2:1-2\n", "ok|"},
        {"crlf", "chr1:5-6 \r\n", "ok|"},
        {"trailing", "chr1:5-6x\n", "failed|Failed to parse string chr1:5-6x at line 1\nFailed to load intervals from file %P\n"},
        {"zero_start", picard + "chr1\t0\t10\t+\tn\n",
         "failed|Invalid interval chr1:0-10 at line 4\nFailed to load Picard style interval list %P\n"},
        {"end_before_start", picard + "chr1\t10\t8\t+\tn\n",
         "failed|Invalid interval chr1:10-8 at line 4\nFailed to load Picard style interval list %P\n"},
        {"empty_range", picard + "chr1\t10\t9\t+\tn\n", "ok|"},
        {"bed_reversed", "track x\nchr1\t500\t100\n",
         "failed|Invalid interval chr1:500-100 at line 2\nFailed to load BED file %P\n"},
        {"bed_text", "chr1\t1x\t100\n", "failed|Invalid interval chr1:1x-100 at line 1\nFailed to load BED file %P\n"},
        {"bed_short", "chr1\t1\t100\n\nbrowser y\nchr1 5 9\n",
         "failed|3 tab separated columns expected, got 1 at line 4\nFailed to load BED file %P\n"},
        {"bed_two", "chr1\t1\t100\tx\t0\t+\nchr2\t5 \n",
         "failed|3 tab separated columns expected, got 2 at line 2\nFailed to load BED file %P\n"},
        {"bed_named", "chr2\t1\t100\nchr1\t9\t5\tname\t0\n",
         "failed|Invalid interval chr1:9-5 at line 2\nFailed to load BED file %P\n"},
    };
    for (const Case& c : cases) {
        IntervalList list;
        std::string path = dir.file(c.name, c.content);
        std::string expect = c.report;
        if (size_t at = expect.find("%P"); at != std::string::npos) expect.replace(at, 2, path);
        EXPECT_EQ(loadReport(list, path), expect) << c.name;
    }
    IntervalList missing;
    EXPECT_EQ(loadReport(missing, dir.path() + "/none.bed"),
              "failed|Failed to open file " + dir.path() + "/none.bed: No such file or directory\n");
    // A directory can be opened but not read, so the failure is reported by the header read and
    // not by the open.
    IntervalList directory;
    EXPECT_EQ(loadReport(directory, dir.path()),
              "failed|Failed to read header at line 0: Is a directory\n");
    IntervalList text;
    testing::internal::CaptureStderr();
    // The message names just the item that failed, not the whole list.
    EXPECT_FALSE(text.parseText("chr1:1-5,chr2:0-3"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr2:0-3\n");
}

TEST(IntervalList, PadAndNormalize) {
    struct Case { const char* loci; int pad; const char* result; };
    // Bounds are clamped at 0: c:51-200 is 50-200, and a pad of 100 gives 0-300. A negative pad
    // narrows, so -100 would turn it into 150-100, and it is dropped. An open end stays at its
    // maximum while begin still moves, from 999 to 899.
    const Case cases[] = {
        {"c:11-20,c:21-30", 0, "c:10-30 "},                  // touching
        {"c:11-20,c:22-30", 0, "c:10-20 c:21-30 "},          // one base apart
        {"c:21-30,c:11-25,c:6-5", 0, "c:10-30 "},            // unsorted, empty dropped
        {"c:51-200", 100, "c:0-300 "},
        {"c:1000-", 100, "c:899-4294967295 "},               // whole-contig end stays
        {"c:51-200", -100, ""},                              // narrowed away
        {"c:51-400,c:6-5", -100, "c:150-300 "},              // empty entries untouched
        {"c:11-20,c:41-50", 10, "c:0-60 "},                  // padding makes them meet
        {"b:5,a:1-3,b:1-2", 0, "a:0-3 b:0-2 b:4-5 "},
    };
    for (const Case& c : cases) {
        IntervalList list;
        ASSERT_TRUE(list.parseText(c.loci)) << c.loci;
        // Padding has to come before normalizing: 10-20 and 40-50 grow to 0-30 and 30-60 and join
        // only then.
        list.pad(c.pad);
        list.normalize();
        EXPECT_EQ(describe(list), c.result) << c.loci << " pad " << c.pad;
    }
}

TEST(IntervalList, MergedPicardNames) {
    TempDir dir;
    IntervalList list;
    // Stored as 9-20, 14-30, 30-40 and 99-110. The first two overlap and the third touches at 30,
    // so three rows become 9-40 and the last stays apart.
    std::string content = std::string(kPicardHeader) + "chr1\t10\t20\t-\ta\nchr1\t15\t30\t+\tb\n" +
                          "chr1\t31\t40\t+\tc\nchr1\t100\t110\t+\td\n";
    ASSERT_EQ(loadReport(list, dir.file("m.interval_list", content)), "ok|");
    list.normalize();
    const auto& t = list.targets()[0];
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].name, "a|b|c");
    EXPECT_EQ(t[0].strand, 1);  // the first entry's strand
    EXPECT_EQ(t[0].begin, 9u);
    EXPECT_EQ(t[0].end, 40u);
    EXPECT_EQ(t[1].name, "d");
    IntervalList::Entry e;
    e.mergeName("");
    // An empty name adds no separator, whether it comes first or after another name.
    EXPECT_EQ(e.name, "");
    e.mergeName("x");
    e.mergeName("");
    EXPECT_EQ(e.name, "x");
}

TEST(IntervalList, PicardHeaderOnly) {
    TempDir dir;
    IntervalList list;
    EXPECT_EQ(loadReport(list, dir.file("h.interval_list", kPicardHeader)), "ok|");
    EXPECT_EQ(list.count, 0);
    // The header alone creates a slot per contig, so there are 2 slots with 0 entries.
    EXPECT_EQ(list.perContig.size(), 2u);
    EXPECT_EQ(describe(list), "");
}

TEST(IntervalList, CheckContigs) {
    TempDir dir;
    IntervalList list;
    ASSERT_EQ(loadReport(list, dir.file("c.interval_list", "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n"
                                                          "@SQ\tSN:chr2\tLN:500\n@SQ\tSN:chr3\tLN:300\n")),
              "ok|");
    Contig c1{"chr1", 0, 1000}, c2{"chr2", 0, 500}, c3{"chr3", 0, 300};
    Contig c2long{"chr2", 0, 501}, other{"chrZ", 0, 5};
    struct Case { std::vector<Contig> contigs; int mode; std::string message; };
    // Mode 0 wants the same contigs as the header, in number, order, name and length. Mode 1
    // accepts a subset, so chr1 and chr3 pass, but they must keep the header's order and lengths.
    // The index in the name message counts from 0.
    const std::vector<Case> cases = {
        {{c1, c2, c3}, 0, ""},
        {{c1, c2}, 0, "interval list header and ref contigs have different number of contigs, 3 vs 2\n"},
        {{c1, c3, c2}, 0, "interval list header and ref contigs have different contig name for contig 1, chr2 vs chr3\n"},
        {{c1, c2long, c3}, 0, "interval list header and ref contigs have different length for contig chr2, 500 vs 501\n"},
        {{c1, c3}, 1, ""},
        {{c3, c1}, 1, "Contig chr1 in bam files is out of order compared to interval list file header\n"},
        {{c1, other}, 1, "Contig chrZ in bam files is not in interval list file header\n"},
        {{c2long}, 1, "Contig chr2 in bam file has different size then in the interval list file header\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        bool ok = list.checkContigs(c.contigs, c.mode);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // A failure must print something and a success nothing, so the empty message doubles as
        // the expected result.
        EXPECT_EQ(ok, c.message.empty()) << c.message;
    }
    // A list made from text has no header to compare, so it passes in both modes even though chrQ
    // is not among the contigs.
    IntervalList plain;
    ASSERT_TRUE(plain.parseText("chrQ:1-5"));
    EXPECT_TRUE(plain.checkContigs({c1}, 0));
    EXPECT_TRUE(plain.checkContigs({c1}, 1));
}

TEST(ContigMap, ParseListAndNormalize) {
    ContigIntervalMap map;
    // The arrays are writable because the parser takes a char pointer. The empty item between the
    // two commas is skipped.
    char first[] = "chr2:1-10,chr1:5-9,,chr2:5-20";
    ASSERT_TRUE(parseLocusListToMap(first, map));
    char second[] = "chr1:20-30,chr3:7-6";
    ASSERT_TRUE(parseLocusListToMap(second, map));
    // Null and empty text succeed and add nothing.
    EXPECT_TRUE(parseLocusListToMap(nullptr, map));
    char empty[] = "";
    EXPECT_TRUE(parseLocusListToMap(empty, map));
    // Parsing adds to the map without merging: chr2 keeps both overlapping intervals, and chr3:7-6
    // stays as the empty 6-6.
    EXPECT_EQ(describe(map), "chr1:4-9 chr1:19-30 chr2:0-10 chr2:4-20 chr3:6-6 ");
    // Returns the number of intervals left. chr2's pair merges into 0-20 and the empty chr3 entry
    // goes, which leaves 3.
    EXPECT_EQ(normalizeContigMap(map), 3u);
    EXPECT_EQ(describe(map), "chr1:4-9 chr1:19-30 chr2:0-20 ");
    char bad[] = "chr1:1-2,chr1:7x8";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseLocusListToMap(bad, map));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:7x8\n");
}

TEST(SplitFields, TrimsAndCuts) {
    // Starts with two slots although the line has four fields, so the call has to grow the vector.
    std::vector<char*> f = {nullptr, nullptr};
    char line[] = "  a\tb\t\tc \r\n";
    ASSERT_EQ(splitFields(line, f), 4);
    EXPECT_STREQ(f[0], "a");
    EXPECT_STREQ(f[1], "b");
    // Two tabs in a row give an empty field, so later columns keep their positions.
    EXPECT_STREQ(f[2], "");
    EXPECT_STREQ(f[3], "c");
    char blank[] = " \n";
    // A blank line counts as one empty field, not zero. The result is the return value, as the
    // vector may still hold slots from the earlier line.
    EXPECT_EQ(splitFields(blank, f), 1);
    EXPECT_STREQ(f[0], "");
}

// Picard's own BED converter writes the list we must read to the same
// intervals as the BED itself.
TEST(IntervalList, PicardConvertedBedMatchesBed) {
    if (std::system("command -v PicardCommandLine >/dev/null 2>&1") != 0) GTEST_SKIP() << "no picard";
    TempDir dir;
    std::string dict = dir.file("ref.dict", "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n");
    // The rows are out of order and two overlap on chr1: 99-200 and 150-300 merge to 99-300, while
    // 400-450 stays apart.
    std::string bed = dir.file("t.bed", "chr1\t99\t200\tx\nchr2\t0\t10\ty\nchr1\t150\t300\tz\nchr1\t400\t450\tw\n");
    std::string il = dir.path() + "/t.interval_list";
    std::string cmd = "PicardCommandLine BedToIntervalList I=" + bed + " O=" + il + " SD=" + dict +
                      " >" + dir.path() + "/picard.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    IntervalList fromBed, fromPicard;
    ASSERT_EQ(loadReport(fromBed, bed), "ok|");
    ASSERT_EQ(loadReport(fromPicard, il), "ok|");
    EXPECT_EQ(fromPicard.kind, IntervalList::kPicard);
    // Both lists are normalized first, so that row order and overlaps do not affect the
    // comparison.
    fromBed.normalize();
    fromPicard.normalize();
    EXPECT_EQ(describe(fromPicard), describe(fromBed));
    EXPECT_EQ(describe(fromBed), "chr1:99-300 chr1:400-450 chr2:0-10 ");
    // The names of the two merged chr1 rows must survive the conversion and be joined in order of
    // position.
    EXPECT_EQ(fromPicard.targets()[0][0].name, "x|z");
}
