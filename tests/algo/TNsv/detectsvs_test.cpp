// The caller's entry point: malformed evidence with and without verbose, and
// skipped through the hooks; random bytes; an empty evidence file.
#include <gtest/gtest.h>

#include <unistd.h>

#include "algo/TNsv/detectsvs.h"
#include "svfixture.h"

using namespace sv;
using namespace svtest;

// Runs one bad file three ways, and the order matters: the two runs that throw must leave no VCF
// at the path, so the run through the hooks, which does write one, comes last.
TEST(DetectSVs, MalformedLineWithVerbose) {
    // The expected echo depends on the first field. A line starting with 3 loses that field and
    // gets blanks for tabs, so "3\tchr1\t100\t101" gives " chr1 100 101"; the others are echoed as
    // they stand, tabs included.
    struct Case {
        std::string line;
        std::string reported;  // after "Wrong line from: PATH"
    } cases[] = {
        {"no tab here", " no tab here"},
        {"7\tchr1\t1", " 7\tchr1\t1"},
        {"-1\tchr1\t1", " -1\tchr1\t1"},
        {"3\tchr1\t100\t101", " chr1 100 101"},
        {"3\tchr1\t100\t101\t0\tL\tACGT\tACGT\t5\t30", " chr1 100 101 0 L ACGT ACGT 5 30"},  // no reads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        std::string ev = dir.file("ev.txt", "3\tchr1\t100\t101\t4\tR\tACGT\tACGT\t100\t30\n" + c.line + "\n");
        std::string vcf = dir.path() + "/out.vcf";
        OptionMap params{{"tumor_sample", "T"}};
        testing::internal::CaptureStderr();
        EXPECT_THROW(DetectSVs(ev, vcf, params, nullptr, "", dir.path() + "/tmp", {}, true), std::runtime_error);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Wrong line from: " + ev + c.reported + "\n"), std::string::npos) << err;
        EXPECT_NE(access(vcf.c_str(), F_OK), 0) << "a VCF was written";

        // TNscope's call: the first such line fails it, named by its number.
        testing::internal::CaptureStderr();
        try {
            DetectSVs(ev, vcf, params, nullptr, "", dir.path() + "/tmp", {}, false);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "malformed line 2 in the evidence file " + ev + ": " + c.line);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_NE(access(vcf.c_str(), F_OK), 0) << "a VCF was written";

        // Through the harness's hooks without verbose the line is skipped.
        DetectSVsHooks hooks;
        testing::internal::CaptureStderr();
        EXPECT_EQ(DetectSVs(ev, vcf, params, nullptr, "", dir.path() + "/tmp", {}, false, &hooks), 0);
        err = testing::internal::GetCapturedStderr();
        // Comparing the whole of stderr also shows that the skipped line was not echoed; here only
        // the hooks' counter tells of it.
        EXPECT_EQ(err, "SV detections with FUS \n");
        EXPECT_EQ(hooks.malformed, 1u);
        EXPECT_EQ(access(vcf.c_str(), F_OK), 0);
    }
}

// Bytes that are no text: shown as '?', the line cut to 200 bytes.
TEST(DetectSVs, RandomBytesNameTheirLine) {
    TempDir dir;
    // The NUL is added as a char because a string built from a literal would end at it.
    std::string bytes = std::string("3\tchr1\t1") + '\0' + "\x01\xff" + std::string(300, 'z');
    std::string ev = dir.file("ev.txt", "3\tchr1\t100\t101\t4\tR\tACGT\tACGT\t100\t30\n\n" + bytes);
    std::string vcf = dir.path() + "/out.vcf";
    OptionMap params{{"tumor_sample", "T"}};
    testing::internal::CaptureStderr();
    try {
        DetectSVs(ev, vcf, params, nullptr, "", dir.path() + "/tmp", {}, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "malformed line 2 in the evidence file " + ev + ": ");
    }
    // Without the empty line: the bytes' line.
    ev = dir.file("ev.txt", "3\tchr1\t100\t101\t4\tR\tACGT\tACGT\t100\t30\n" + bytes);
    try {
        DetectSVs(ev, vcf, params, nullptr, "", dir.path() + "/tmp", {}, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The limit counts shown characters: "3\tchr1\t1" is 8 and the three bytes after it become
        // one '?' each, 11 in all, which leaves room for 189 of the 300 z's before the dots.
        EXPECT_EQ(std::string(e.what()), "malformed line 2 in the evidence file " + ev + ": 3\tchr1\t1???" +
                                             std::string(200 - 11, 'z') + "...");
    }
    // One capture spans both runs and must be ended here, since googletest allows a single stderr
    // capture at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(access(vcf.c_str(), F_OK), 0) << "a VCF was written";
}

TEST(DetectSVs, EmptyEvidence) {
    TempDir dir;
    std::string ev = dir.file("ev.txt", "");
    std::string vcf = dir.path() + "/out.vcf";
    OptionMap params{{"tumor_sample", "T"}, {"normal_sample", "N"}, {"syn_mode", nullptr}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(DetectSVs(ev, vcf, params, nullptr, "", dir.path() + "/tmp", {}, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SV detections with DEL INV DUP \n");
    std::ifstream in(vcf);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Equality over the whole file: the fixed header, the tumour and normal names as last columns,
    // and no record after them.
    EXPECT_EQ(text, std::string(kSVVcfHeader) + "\tT\tN\n");
}
