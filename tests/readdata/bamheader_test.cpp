/*
 * Checks how several BAM headers are merged into one, how the merged contigs are put in reference
 * order, how a record finds its read group, and how the output header text is built. Most tests
 * feed header strings through makeHandles into mergeMessages, which runs the merge and returns the
 * stderr text, and then inspect the tables left in the MergedBamHeader. The contig reordering and
 * the read group lookup read those tables, so a successful merge has to come first. The contig
 * check and the text output are called without a merged object. Header text is written with '|'
 * between fields, and expected lines pass through tabs() before they are compared.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memhandle.h"
#include "readdata/bamheader.h"
#include "samrecord.h"

namespace {
const char* kHD = "@HD|VN:1.6|SO:coordinate\n";
const char* kSQ12 = "@SQ|SN:chr1|LN:1000\n@SQ|SN:chr2|LN:2000\n";

// Owns the in-memory inputs. A Handles must stay alive while the pointers taken from it by raw()
// are in use.
typedef std::vector<std::unique_ptr<MemHandle>> Handles;

// Inputs are named from 1, so headers[0] becomes "in1.bam". The expected messages rely on these
// names, while the per-input tables count from 0: in2.bam is input 1.
Handles makeHandles(const std::vector<std::string>& headers) {
    Handles hs;
    for (size_t i = 0; i < headers.size(); ++i)
        hs.push_back(std::make_unique<MemHandle>("in" + std::to_string(i + 1) + ".bam", headers[i]));
    return hs;
}

std::vector<BAMHandle*> raw(const Handles& hs) {
    std::vector<BAMHandle*> v;
    for (auto& h : hs) v.push_back(h.get());
    return v;
}

// Merges and returns what was printed; `ok` tells whether it succeeded.
std::string mergeMessages(MergedBamHeader& m, const Handles& hs, bool& ok) {
    // The capture starts before the try block and is read after it, so whatever merge printed
    // before throwing is still returned.
    testing::internal::CaptureStderr();
    ok = true;
    try {
        m.merge(raw(hs));
    } catch (const std::runtime_error& e) {
        ok = false;
        // The exception text is the same for each kind of bad input; the details are found only in
        // the stderr output.
        EXPECT_STREQ(e.what(), "Invalid input BAM files");
    }
    return testing::internal::GetCapturedStderr();
}

// The names stay pointers to the caller's string literals, which live as long as the program, so
// nothing needs freeing.
std::vector<Contig> contigList(std::vector<std::pair<const char*, uint32_t>> v) {
    std::vector<Contig> out;
    for (auto& [n, l] : v) out.push_back(Contig{n, 0, l});
    return out;
}
}  // namespace

TEST(MergedBamHeader, HeaderErrors) {
    std::string rg1 = "@RG|ID:g1|SM:s1|LB:l1\n";
    // Each case has at least one defect and lists the entire stderr output, so wording, order and
    // line ends all count. Merging goes on after a problem: "several at once" expects four
    // messages, with the contig clash ahead of the sorting and read group complaints. When read
    // group attributes differ, all inputs declaring that ID are named, even in3.bam, which agrees
    // with in1.bam. M5 values are compared with case, so abc and ABC clash.
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        std::string messages;
    } cases[] = {
        {"no @HD", {std::string(kSQ12) + rg1},
         "The header line (@HD) is missing in BAM file in1.bam\n"},
        {"bare @HD line", {std::string("@HD\n") + kSQ12 + rg1},
         "The header line (@HD) is missing in BAM file in1.bam\n"},
        {"no @RG", {std::string(kHD) + kSQ12},
         "There is no readgroup (@RG) in BAM file in1.bam\n"},
        {"unsorted",
         {std::string("@HD|VN:1.6|SO:unsorted\n") + kSQ12 + rg1,
          std::string("@HD|VN:1.6\n") + kSQ12 + rg1},
         "BAM file in1.bam is not sorted by coordinate\n"
         "BAM file in2.bam is not sorted by coordinate\n"},
        {"queryname", {std::string("@HD|VN:1.6|SO:queryname\n") + kSQ12 + rg1},
         "BAM file in1.bam is not sorted by coordinate\n"},
        {"contig length clash",
         {std::string(kHD) + kSQ12 + rg1, std::string(kHD) + "@SQ|SN:chr2|LN:2001\n" + rg1},
         "Incompatible contig length (chr2) among input BAM files\n"},
        {"RG without SM", {std::string(kHD) + kSQ12 + "@RG|ID:g1|LB:l1\n"},
         "Readgroup g1 from BAM file in1.bam has no SM tag\n"},
        {"RG without ID", {std::string(kHD) + kSQ12 + "@RG|SM:s1\n" + rg1},
         "Readgroup from in1.bam does not have ID"},
        {"duplicate RG", {std::string(kHD) + kSQ12 + rg1 + "@RG|ID:g1|SM:s2\n"},
         "Readgroup g1 occurred more than once in BAM file in1.bam\n"},
        {"RG attributes differ",
         {std::string(kHD) + kSQ12 + rg1, std::string(kHD) + kSQ12 + "@RG|ID:g1|SM:s1|LB:l2\n",
          std::string(kHD) + kSQ12 + rg1},
         "Readgroup g1 with different attributes is present in multiple bam files:  "
         "in1.bam, in2.bam, in3.bam.\n"},
        {"M5 mismatch",
         {std::string(kHD) + "@SQ|SN:chr1|LN:1000|M5:abc\n" + rg1,
          std::string(kHD) + "@SQ|SN:chr1|LN:1000|M5:ABC\n" + rg1},
         "BAM file in2.bam @SQ SN:chr1 M5:ABC does not match M5:abc from previous input files\n"},
        {"several at once",
         {std::string("@HD|VN:1.6|SO:unsorted\n") + kSQ12,
          std::string(kHD) + "@SQ|SN:chr1|LN:999\n" + "@RG|ID:x\n"},
         "Incompatible contig length (chr1) among input BAM files\n"
         "BAM file in1.bam is not sorted by coordinate\n"
         "There is no readgroup (@RG) in BAM file in1.bam\n"
         "Readgroup x from BAM file in2.bam has no SM tag\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handles hs = makeHandles(c.headers);
        MergedBamHeader m;
        bool ok;
        // This call also sets ok, so it must come before the check on the next line.
        EXPECT_EQ(mergeMessages(m, hs, ok), c.messages);
        EXPECT_FALSE(ok);
    }
}

TEST(MergedBamHeader, UnreadableHeaderLeavesInputOut) {
    Handles hs = makeHandles({std::string(kHD) + kSQ12 + "@RG|ID:g1|SM:s1\n", std::string(kHD)});
    // This input also has no @RG line, yet one message is expected: once reading the header fails,
    // its content is not checked.
    hs[1]->headerFails = true;
    MergedBamHeader m;
    bool ok;
    EXPECT_EQ(mergeMessages(m, hs, ok), "Cannot read header from BAM file in2.bam\n");
    EXPECT_FALSE(ok);
}

TEST(MergedBamHeader, MergesInputsInOrder) {
    Handles hs = makeHandles({
        std::string(kHD) + "@SQ|SN:chr1|LN:1000|M5:abc\n@SQ|SN:chr2|LN:2000\n" +
            "@RG|ID:g1|SM:s1|PL:ILLUMINA|LB:l1|CN:c\n" +
            "@RG|ID:g2|SM:s2|foo|CL:a:b\n@PG|ID:bwa|PN:bwa\n@CO|first comment\n",
        std::string(kHD) + "@SQ|SN:chr2|LN:2000\n@SQ|SN:chr3|LN:3000\n" +
            "@RG|ID:g1|LB:l1|CN:c|PL:ILLUMINA|SM:s1\n@RG|ID:g3|SM:s1\n" +
            "@PG|ID:samtools|PN:samtools\n@CO|second\n",
    });
    MergedBamHeader m;
    bool ok;
    EXPECT_EQ(mergeMessages(m, hs, ok), "");
    ASSERT_TRUE(ok);
    // Contigs are numbered by first appearance: chr1 and chr2 come from the first input, and the
    // second adds only chr3.
    ASSERT_EQ(m.contigs.size(), 3u);
    EXPECT_STREQ(m.contigs[2].name, "chr3");
    EXPECT_EQ(m.contigs[2].length, 3000u);
    EXPECT_EQ(m.contigIndex.at("chr3"), 2);
    // The position is the merged contig number and the value is that input's own number, with -1
    // where the input lacks the contig. For the second input, chr1 is absent, chr2 is 0 and chr3
    // is 1.
    EXPECT_EQ(m.inputTids[0], (std::vector<int32_t>{0, 1, -1}));
    EXPECT_EQ(m.inputTids[1], (std::vector<int32_t>{-1, 0, 1}));
    EXPECT_STREQ(m.inputContigNames[1][0], "chr2");
    EXPECT_EQ(m.contigM5, (std::map<std::string, std::string>{{"chr1", "abc"}}));
    // g1 is declared alike by both inputs: two records, one line.
    ASSERT_EQ(m.readGroups.size(), 4u);
    // The second g1 lists its attributes in another order and still counts as equal; the line kept
    // is the one from the first input.
    EXPECT_EQ(m.readGroupLines,
              (std::vector<std::string>{tabs("@RG|ID:g1|SM:s1|PL:ILLUMINA|LB:l1|CN:c"),
                                        tabs("@RG|ID:g2|SM:s2|foo|CL:a:b"),
                                        tabs("@RG|ID:g3|SM:s1")}));
    // Lookup is per input, but the result is a position in the shared readGroups list. The first
    // input fills 0 and 1, so the second input's g1 is 2.
    EXPECT_EQ(m.readGroupIndex[1].at("g1"), 2);
    const ReadGroup& g1b = m.readGroups[2];
    EXPECT_STREQ(g1b.id, "g1");
    EXPECT_STREQ(g1b.sample, "s1");
    EXPECT_STREQ(g1b.platform, "ILLUMINA");
    EXPECT_STREQ(g1b.library, "l1");
    EXPECT_STREQ(g1b.center, "c");
    EXPECT_EQ(g1b.index, 2);
    // Both g1 records and g3 use sample s1, which is stored once and so keeps index 0.
    EXPECT_EQ(g1b.sampleIndex, 0);
    const ReadGroup& g2 = m.readGroups[1];
    EXPECT_EQ(g2.platform, nullptr);
    // A field without a colon is kept with an empty value, and CL:a:b is split at its first colon
    // only.
    EXPECT_EQ(g2.fields.at("foo"), "");
    EXPECT_EQ(g2.fields.at("CL"), "a:b");
    EXPECT_EQ(m.samples.size(), 2u);
    EXPECT_STREQ(m.samples[1], "s2");
    EXPECT_EQ(m.programLines, (std::vector<std::string>{tabs("@PG|ID:bwa|PN:bwa"),
                                                       tabs("@PG|ID:samtools|PN:samtools")}));
    EXPECT_EQ(m.commentLines,
              (std::vector<std::string>{tabs("@CO|first comment"), tabs("@CO|second")}));
}

TEST(MergedBamHeader, OrdersContigsAgainstReference) {
    const std::string rg = "@RG|ID:g|SM:s\n";
    auto header = [&](const char* sq) { return std::string(kHD) + sq + rg; };
    // chr0 is in no input. It must not appear in the ordered contigs, which hold only what the
    // inputs declare.
    auto fullReference = contigList({{"chr0", 10}, {"chr1", 1000}, {"chr2", 2000}, {"chr3", 3000}});
    const std::string stepBack =
        "Contigs in bam file in2.bam are not in the same order as the reference contigs. The "
        "input bam file need be sorted in the reference order.\n";
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        std::vector<Contig> reference;
        int result;
        std::string messages;
        std::vector<const char*> order;
        // Expected inputTids of the second input after reordering. In "step back" the merged order
        // is chr1, chr2, chr3 while the input has chr3 as 0 and chr2 as 1, giving {-1, 1, 0}. In
        // the other case chr1 is merely missing, which is a gap and not an order error.
        std::vector<int32_t> secondInputTids;
    } cases[] = {
        // The second input lacks chr1 and lists chr3 before chr2.
        {"step back", {header("@SQ|SN:chr1|LN:1000\n"), header("@SQ|SN:chr3|LN:3000\n@SQ|SN:chr2|LN:2000\n")},
         fullReference, -1, stepBack, {"chr1", "chr2", "chr3"}, {-1, 1, 0}},
        {"reference order", {header("@SQ|SN:chr3|LN:3000\n@SQ|SN:chr1|LN:1000\n"),
                             header("@SQ|SN:chr3|LN:3000\n@SQ|SN:chr2|LN:2000\n")},
         contigList({{"chr3", 3000}, {"chr1", 1000}, {"chr2", 2000}}), 0, "",
         {"chr3", "chr1", "chr2"}, {0, -1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handles hs = makeHandles(c.headers);
        MergedBamHeader m;
        bool ok;
        mergeMessages(m, hs, ok);
        ASSERT_TRUE(ok);
        // A new capture can start here because mergeMessages has already ended its own; GoogleTest
        // allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(m.orderContigs(c.reference), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        // Renumbered either way: names, indexes and per-input tables agree.
        ASSERT_EQ(m.contigs.size(), c.order.size());
        for (size_t i = 0; i < c.order.size(); ++i) {
            EXPECT_STREQ(m.contigs[i].name, c.order[i]);
            EXPECT_EQ(m.contigIndex.at(c.order[i]), int32_t(i));
        }
        EXPECT_EQ(m.inputTids[1], c.secondInputTids);
        // Going from an input's number to the merged number and back must return the starting
        // number.
        for (size_t t = 0; t < m.inputContigNames[1].size(); ++t)
            EXPECT_EQ(m.inputTids[1][m.mergedTid(1, int32_t(t))], int32_t(t));
        // The second input has two contigs, numbered 0 and 1, so 2 is out of range and maps to -1.
        EXPECT_EQ(m.mergedTid(1, 2), -1);
    }
}

TEST(MergedBamHeader, CheckContigsAgainstReference) {
    auto reference = contigList({{"chr1", 1000}, {"chr2", 2000}});
    // Two separate faults, an unknown name and a length of 999 against 1000, show that checking
    // continues after the first one.
    auto contigs = contigList({{"chr2", 2000}, {"chrX", 5}, {"chr1", 999}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(MergedBamHeader::checkContigs(contigs, reference), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig chrX from the bam files is not present in the reference\n"
              "Contig chr1 has different size in the bam files than in the reference\n");
    EXPECT_STREQ(contigs[0].name, "chr2");  // unchanged on failure
    auto good = contigList({{"chr2", 2000}, {"chr1", 1000}});
    EXPECT_EQ(MergedBamHeader::checkContigs(good, reference), 0);
    // On success the list is reordered in place to follow the reference.
    EXPECT_STREQ(good[0].name, "chr1");
}

TEST(MergedBamHeader, ReadGroupOfRecords) {
    // The second input declares many groups, the first one only.
    std::string many = std::string(kHD) + kSQ12 + "@RG|ID:g2|SM:s\n";
    for (int k = 3; k <= 12; ++k) many += "@RG|ID:g" + std::to_string(k) + "|SM:s\n";
    Handles hs = makeHandles({std::string(kHD) + kSQ12 + "@RG|ID:g1|SM:s\n", many});
    MergedBamHeader m;
    bool ok;
    mergeMessages(m, hs, ok);
    ASSERT_TRUE(ok);
    std::string header = std::string(kHD) + kSQ12;
    auto rec = [&](const char* line) { return samRecord(tabs(line), tabs(header)); };
    BamRecord* a = rec("ra|0|chr1|1|30|4M|*|0|0|ACGT|IIII|RG:Z:g2");
    BamRecord* b = rec("rb|0|chr1|1|30|4M|*|0|0|ACGT|IIII");
    // g22 begins with the declared ID g2, so a lookup that matched only a prefix would wrongly
    // accept it.
    BamRecord* c = rec("rc|0|chr1|1|30|4M|*|0|0|ACGT|IIII|RG:Z:g22");
    BamRecord* d = rec("rd|0|chr1|1|30|4M|*|0|0|ACGT|IIII|RG:Z:g1");
    // Compares addresses: the lookup returns a pointer into m.readGroups, not a copy, so it is
    // valid only while that vector is left unchanged.
    EXPECT_EQ(m.readGroupOf(a, 1), &m.readGroups[1]);
    EXPECT_EQ(m.readGroupOf(d, 0), &m.readGroups[0]);
    // The same record can be fine for one input and an error for another: g2 is declared by the
    // second input only, so record a fails against input 0 even though that input has just one
    // group to choose from.
    struct Case {
        BamRecord* r;
        int input;
        const char* message;
    } cases[] = {
        {a, 0, "Read (ra from in1.bam) has a readgroup (g2) not present in the BAM header"},
        {b, 1, "Read (rb from in2.bam) has no readgroup"},
        {c, 1, "Read (rc from in2.bam) has a readgroup (g22) not present in the BAM header"},
        {c, 0, "Read (rc from in1.bam) has a readgroup (g22) not present in the BAM header"},
    };
    for (const Case& c : cases) {
        try {
            m.readGroupOf(c.r, c.input);
            // Without this line, a lookup that returned normally would let the case pass
            // unnoticed.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Freed by name and not by walking the table, where c appears twice and d not at all.
    bam_record_free(a);
    bam_record_free(b);
    bam_record_free(c);
    bam_record_free(d);
}

TEST(MergedBamHeader, OutputHeaderText) {
    // With a null @HD line, a default one with coordinate order is written. The M5 value is
    // matched to its contig by name.
    BamHeader* h = MergedBamHeader::toText(nullptr, contigList({{"chr1", 1000}}), {{"chr1", "abc"}},
                                           {}, {}, {});
    EXPECT_EQ(std::string(h->text, h->l_text),
              "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\tM5:abc\n");
    EXPECT_EQ(h->n_targets, 1);
    EXPECT_STREQ(h->target_name[0], "chr1");
    bam_header_free(h);
    // 4294967295 is the largest 32-bit unsigned length; printing it as a signed number would give
    // -1.
    h = MergedBamHeader::toText("@HD\tVN:1.6", contigList({{"a", 4294967295u}, {"b", 2}}), {},
                                {"@RG\tID:x"}, {"@PG\tID:p"}, {"@CO\tc"});
    EXPECT_EQ(std::string(h->text),
              "@HD\tVN:1.6\n@SQ\tSN:a\tLN:4294967295\n@SQ\tSN:b\tLN:2\n@RG\tID:x\n@PG\tID:p\n@CO\tc\n");
    // The stored length excludes the terminating NUL, so both ways of reading the text agree.
    EXPECT_EQ(h->l_text, strlen(h->text));
    bam_header_free(h);
    // Fields keep the order given, ID before CL, and a tag without fields gets no trailing tab.
    EXPECT_EQ(formatHeaderLine("PG", {{"ID", "driver"}, {"CL", "a b"}}), "@PG\tID:driver\tCL:a b");
    EXPECT_EQ(formatHeaderLine("CO", {}), "@CO");
}
