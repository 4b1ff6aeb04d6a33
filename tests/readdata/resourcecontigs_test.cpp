/*
 * Pins how a resource file's contig names are matched against the reference: sharing no name is an
 * error, or only a warning under the dbSNP rule, a partial match gives one warning, and a full
 * match or an empty list is silent. The name check runs first on plain lists, then on small VCFs
 * that are written, indexed and checked through checkResourceVcf, and last the dbSNP warning is
 * called by itself. Messages are captured from stderr or the exception and compared whole, so
 * wording, name order and the cut of long lists all matter.
 */
#include "readdata/resourcecontigs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driver/fastareader.h"
#include "readdata/linearindex.h"
#include "readdata/vcfcache.h"
#include "vcftestutil.h"

namespace {

// Each Contig is given a pointer into the caller's strings, so names has to outlive the result;
// the test below keeps refNames as a local for that.
std::vector<Contig> referenceOf(const std::vector<std::string>& names) {
    std::vector<Contig> contigs;
    for (const std::string& n : names) contigs.push_back({n.c_str(), 0, 1000});
    return contigs;
}

// What the check does with a file's contigs: the exception's text, or the
// warning printed ("" for neither).
struct Outcome {
    std::string error, warning;
};
// The capture is ended after the catch, so it is closed on both the normal and the
// std::invalid_argument path, and a case that both warned and threw would show both texts.
Outcome checkNames(const std::vector<std::string>& contigs, const std::vector<Contig>& reference) {
    Outcome o;
    testing::internal::CaptureStderr();
    try {
        checkResourceContigs("--pon", "pon.vcf.gz", contigs, reference);
    } catch (const std::invalid_argument& e) {
        o.error = e.what();
    }
    o.warning = testing::internal::GetCapturedStderr();
    return o;
}

}  // namespace

TEST(ResourceContigs, NoneSharedRefusesSomeMissingWarnOnce) {
    // Six names, one more than a message lists, so the reference part of each expected error stops
    // at chrE and ends in "…".
    const std::vector<std::string> refNames = {"chrA", "chrB", "chrC", "chrD", "chrE", "chrF"};
    const std::vector<Contig> reference = referenceOf(refNames);
    struct Case {
        std::vector<std::string> contigs;
        Outcome want;
    } cases[] = {
        {{"chrA", "chrB"}, {"", ""}},
        {{}, {"", ""}},
        {{"A", "B"}, {"--pon pon.vcf.gz: none of its contigs (A, B) is in the reference (chrA, chrB, chrC, chrD, chrE, …)", ""}},
        {{"1", "2", "3", "4", "5"},
         {"--pon pon.vcf.gz: none of its contigs (1, 2, 3, 4, 5) is in the reference (chrA, chrB, chrC, chrD, chrE, …)", ""}},
        {{"1", "2", "3", "4", "5", "6"},
         {"--pon pon.vcf.gz: none of its contigs (1, 2, 3, 4, 5, …) is in the reference (chrA, chrB, chrC, chrD, chrE, …)",
          ""}},
        {{"chrA", "B"}, {"", "Warning: --pon pon.vcf.gz: 1 of its contigs is not in the reference and is left out: B\n"}},
        {{"X", "chrA", "Y"},
         {"", "Warning: --pon pon.vcf.gz: 2 of its contigs are not in the reference and are left out: X, Y\n"}},
        {{"1", "2", "chrF", "3", "4", "5", "6"},
         {"", "Warning: --pon pon.vcf.gz: 6 of its contigs are not in the reference and are left out: 1, 2, 3, 4, 5, …\n"}},
        // Names are compared exactly.
        {{"chra"}, {"--pon pon.vcf.gz: none of its contigs (chra) is in the reference (chrA, chrB, chrC, chrD, chrE, …)", ""}},
    };
    for (const Case& c : cases) {
        // Labels a failure with the case's names, as the cases have no titles.
        SCOPED_TRACE(contigNameList(c.contigs));
        const Outcome got = checkNames(c.contigs, reference);
        EXPECT_EQ(got.error, c.want.error);
        EXPECT_EQ(got.warning, c.want.warning);
    }
    // A reference without contigs shares none with any file.
    EXPECT_EQ(checkNames({"A"}, {}).error, "--pon pon.vcf.gz: none of its contigs (A) is in the reference ()");
}

// The contigs of a VCF are those its index holds records of: header lines
// alone do not count, a contig without a header line does.
TEST(ResourceContigs, VcfContigsAreThoseWithRecords) {
    vcftest::TempDir dir;
    const std::string fa = dir.file("ref.fa");
    vcftest::writeFile(fa, ">chrA\nACGTACGTAC\n>chrB\nACGT\n");
    // The offsets must fit the FASTA above: ">chrA\n" takes 6 bytes, so chrA's bases start at 6;
    // its 11-byte line and the next 6-byte header put chrB's at 6 + 11 + 6 = 23.
    vcftest::writeFile(fa + ".fai", "chrA\t10\t6\t10\t11\nchrB\t4\t23\t4\t5\n");
    FastaReader ref(fa.c_str());
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=10>\n##contig=<ID=chrB,length=4>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    struct Case {
        const char* records;
        // With no shared contig, kRequired throws while kDbsnp only warns; with some shared, both
        // print the same "left out" warning.
        ResourceVcfRule rule;
        // '@' stands for the VCF's path, which is known only once the loop has named the file.
        std::string error, warning;
    } cases[] = {
        {"chrA\t2\t.\tC\tA\t.\t.\t.\n", ResourceVcfRule::kRequired, "", ""},
        {"A\t2\t.\tC\tA\t.\t.\t.\nB\t1\t.\tA\tG\t.\t.\t.\n", ResourceVcfRule::kRequired,
         "-k @: none of its contigs (A, B) is in the reference (chrA, chrB)", ""},
        {"chrA\t2\t.\tC\tA\t.\t.\t.\nB\t1\t.\tA\tG\t.\t.\t.\n", ResourceVcfRule::kRequired, "",
         "Warning: -k @: 1 of its contigs is not in the reference and is left out: B\n"},
        {"A\t2\t.\tC\tA\t.\t.\t.\n", ResourceVcfRule::kDbsnp, "",
         "Warning: Contigs in the vcf file @ do not match any contigs in the reference\n"},
        {"chrB\t2\t.\tC\tA\t.\t.\t.\nZ\t1\t.\tA\tG\t.\t.\t.\n", ResourceVcfRule::kDbsnp, "",
         "Warning: -k @: 1 of its contigs is not in the reference and is left out: Z\n"},
        {"", ResourceVcfRule::kRequired, "", ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A new name per case keeps the once-per-file dbSNP warning of one case from silencing
        // another; v1.vcf is used again after the loop.
        const std::string f = dir.file("v" + std::to_string(i++) + ".vcf");
        SCOPED_TRACE(c.records);
        vcftest::writeFile(f, head + c.records);
        // The extra parentheses make this a variable; without them it would declare a function.
        LinearIndex idx((GenomeIndex::Options()));
        vcftest::indexVcf(f, idx);
        auto expand = [&](std::string text) {
            // Each search starts again at the front, so the loop ends only if f itself contains no
            // '@'.
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, f);
            return text;
        };
        std::string error;
        // Capturing starts after the file is indexed, so only output of the check is compared.
        testing::internal::CaptureStderr();
        try {
            checkResourceVcf("-k", f, &ref, c.rule);
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expand(c.warning));
        EXPECT_EQ(error, expand(c.error));
    }
    // Without a reference nothing is checked; a file that is not there or
    // lacks its index is left to the algo's own opening, without a word.
    const std::string unindexed = dir.file("u.vcf");
    vcftest::writeFile(unindexed, head + "A\t2\t.\tC\tA\t.\t.\t.\n");
    testing::internal::CaptureStderr();
    // v1.vcf has records on A and B only and was refused in the loop above, so the silence here
    // comes from the null reference.
    EXPECT_NO_THROW(checkResourceVcf("-k", dir.file("v1.vcf"), nullptr));
    EXPECT_NO_THROW(checkResourceVcf("-k", dir.file("none.vcf"), &ref));
    EXPECT_NO_THROW(checkResourceVcf("-k", unindexed, &ref));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The dbSNP warning comes once per file, whether the header check or the
// record check found the mismatch first; the header check prints it each time.
TEST(ResourceContigs, DbsnpWarningOncePerFile) {
    const std::string path = "/no/such/dbsnp-once.vcf.gz";
    const std::string line = "Warning: Contigs in the vcf file " + path + " do not match any contigs in the reference\n";
    testing::internal::CaptureStderr();
    warnUnmatchedVcf(path, true);
    warnUnmatchedVcf(path, false);
    warnUnmatchedVcf(path, true);
    // Of the three calls, the first and third print because they pass true; the second passes
    // false for a path already reported and adds nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    testing::internal::CaptureStderr();
    // The changed path has not been reported yet, so the first call prints even with false and the
    // second stays silent.
    warnUnmatchedVcf(path + "2", false);
    warnUnmatchedVcf(path + "2", false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Contigs in the vcf file " + path +
                                                          "2 do not match any contigs in the reference\n");
}
