// VCF header model: parsing lines, building, merging, contig groups and the
// written text, which bcftools must accept.
#include <gtest/gtest.h>
#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "vcftestutil.h"

namespace {

// Lines go in one by one and in order, without their newline, so each test spells out exactly what
// parseLine sees.
VcfHeader parsed(const std::vector<std::string>& lines) {
    VcfHeader h;
    for (const std::string& l : lines) h.parseLine(l);
    return h;
}

}  // namespace

TEST(VcfHeaderTest, DefinitionLinesKeepFieldsAndWriteIdFirst) {
    // The input mixes the awkward cases: an ID that isn't the first field, a comma inside quotes,
    // a meta line with no value and a line that still ends in a carriage return.
    VcfHeader h = parsed({
        "##fileformat=VCFv4.1",
        "##INFO=<Number=1,ID=DP,Type=Integer,Description=\"Total depth, all reads\">",
        "##source",
        "##reference=file:///ref.fa\r",
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
    });
    ASSERT_EQ(h.definitions["INFO"].size(), 1u);
    const VcfHeader::Definition& d = h.definitions["INFO"][0];
    EXPECT_EQ(d.id, "DP");
    // Fields are split at every comma, even a quoted one, so the one Description fills two
    // entries. The id is held apart in d.id and left out here. Joining the entries with commas
    // again restores the text exactly, which is why the space before "all reads" must survive.
    EXPECT_EQ(d.fields, (std::vector<std::string>{"Number=1", "Type=Integer", "Description=\"Total depth", " all reads\""}));
    // The fileformat line isn't kept in meta, and the carriage return is gone from the reference
    // line.
    EXPECT_EQ(h.meta, (std::vector<std::string>{"source", "reference=file:///ref.fa"}));
    EXPECT_TRUE(h.samples.empty());
    // The version written is 4.2 although 4.1 was read. The definition precedes the meta lines,
    // with its ID moved to the front.
    EXPECT_EQ(h.toText(),
              "##fileformat=VCFv4.2\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth, all reads\">\n"
              "##source\n"
              "##reference=file:///ref.fa\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    const char *number, *type, *description;
    ASSERT_TRUE(h.getInfoDefinition("DP", number, type, description));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    // INFO and FORMAT ids are looked up separately. A failed lookup also clears the output
    // pointers: number still pointed at "1" from the call above and must now be null.
    EXPECT_FALSE(h.getFormatDefinition("DP", number, type, description));
    EXPECT_EQ(number, nullptr);
}

TEST(VcfHeaderTest, IdInsideAQuotedValueIsText) {
    // Each line keeps its id, and is written back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"##INFO=<ID=FOO,Number=1,Type=String,Description=\"see,ID=x\">", "FOO"},
        {"##FORMAT=<ID=ZZ,Number=.,Type=String,Description=\"quote \\\"a,ID=b\\\", c=d\">", "ZZ"},
        {"##INFO=<ID=Q,Number=1,Type=Float,Description=\"a \\\\\",Source=\"s,ID=t\">", "Q"},
        {"##FILTER=<ID=F1,Description=\"low, ,ID=q\">", "F1"},
    };
    vcftest::TempDir dir;
    // The second case has escaped quotes, which don't end the value, so its ID=b is still text. In
    // the third the backslash before the quote is itself escaped, so that quote does close
    // Description, and ID=t then sits inside the newly opened Source value.
    for (const auto& [line, id] : cases) {
        VcfHeader h = parsed({line, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"});
        // The type is what stands between "##" and the first "=": for "##INFO=<..." the "=" is at
        // 6, so 4 characters from offset 2 give "INFO".
        const std::string text = h.toText(), type = std::string(line).substr(2, std::string(line).find('=') - 2);
        ASSERT_EQ(h.definitions[type].size(), 1u) << line;
        EXPECT_EQ(h.definitions[type][0].id, id) << line;
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << text;
        // bcftools reads the written header as it reads the line itself.
        vcftest::writeFile(dir.file("in.vcf"), "##fileformat=VCFv4.2\n" + std::string(line) +
                                                   "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        vcftest::writeFile(dir.file("out.vcf"), text);
        // The pattern cuts each line off after its id, so only ids are compared. PASS is dropped
        // because bcftools adds that FILTER line to its output by itself.
        const std::string ids = " 2>&1 | grep -o '^##" + type + "=<ID=[^,>]*' | grep -v ID=PASS";
        vcftest::CommandResult in = vcftest::run("bcftools view -h " + vcftest::quote(dir.file("in.vcf")) + ids);
        vcftest::CommandResult out = vcftest::run("bcftools view -h " + vcftest::quote(dir.file("out.vcf")) + ids);
        // Comparing with the output for the untouched line shows that rewriting changed nothing
        // for bcftools; the next check then pins the id itself, so two equally empty outputs can't
        // pass.
        EXPECT_EQ(out.out, in.out) << line;
        EXPECT_EQ(out.out, "##" + type + "=<ID=" + id + "\n") << line;
    }
}

TEST(VcfHeaderTest, ColumnLineGivesSamples) {
    EXPECT_EQ(parsed({"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC"}).samples,
              (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(parsed({"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"}).samples.empty());
    // Names count as samples only when the ninth column is FORMAT; with FOO in its place, A isn't
    // taken as one.
    EXPECT_TRUE(parsed({"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFOO\tA"}).samples.empty());
    EXPECT_TRUE(parsed({"# a comment"}).meta.empty());
}

TEST(VcfHeaderTest, LongLinesAreKeptWhole) {
    // Wide cohorts have column lines far beyond any fixed buffer.
    std::string column = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        names.push_back("SAMPLE_" + std::to_string(i));
        column += "\t" + names.back();
    }
    std::string longMeta = "##note=" + std::string(6000, 'n');
    VcfHeader h = parsed({longMeta, column});
    EXPECT_EQ(h.samples, names);
    ASSERT_EQ(h.meta.size(), 1u);
    // Only the leading "##" is stripped: 6007 characters in, 6005 kept.
    EXPECT_EQ(h.meta[0].size(), longMeta.size() - 2);

    VcfHeader built;
    std::string value(300, 'v');
    built.addMeta("key", value.c_str());
    EXPECT_EQ(built.meta[0], "key=" + value);
}

TEST(VcfHeaderTest, BuildingRemovingAndFinding) {
    VcfHeader h;
    h.addInfo("MQ", "1", "Float", "\"mapping quality\"");
    h.addInfo("DP", "1", "Integer", "\"depth\"");
    h.addInfo("AC", "A", "Integer", "\"count\"");
    // The null pointer ends the list of key and value pairs.
    h.addDefinition("FILTER", "Z", "Description", "\"z\"", (const char*)nullptr);
    h.addDefinition("FILTER", "A", "Description", "\"a\"", (const char*)nullptr);
    h.addDefinition("contig", "chr1", "length", "500", (const char*)nullptr);
    h.addDefinition("contig", "chr2", "length", "600", (const char*)nullptr);
    // A repeated id replaces the earlier line where it stands: chr1 gets length 1000 and stays
    // ahead of chr2.
    h.addDefinition("contig", "chr1", "length", "1000", (const char*)nullptr);
    h.addStandardFormat("GT");
    // XX has no standard definition, so no line is added for it. DP below is already defined, and
    // the expected text shows its own description "depth" kept.
    h.addStandardFormat("XX");
    h.addStandardInfo("DP");
    h.addMeta("source", "test");
    h.addMeta("sourceVersion", "1");
    h.addSample("S1");
    // INFO lines come out sorted by id (AC, DP, MQ), while FILTER and contig lines keep the order
    // they were added in, Z before A. The FORMAT column appears although only a sample was added.
    EXPECT_EQ(h.toText(),
              "##fileformat=VCFv4.2\n"
              "##FILTER=<ID=Z,Description=\"z\">\n"
              "##FILTER=<ID=A,Description=\"a\">\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"count\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
              "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"mapping quality\">\n"
              "##contig=<ID=chr1,length=1000>\n"
              "##contig=<ID=chr2,length=600>\n"
              "##source=test\n"
              "##sourceVersion=1\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");

    // pos is a cursor that findMeta moves past each hit, so repeated calls walk the matches; it
    // must be set back to 0 before a new search. The second call finds nothing because the key has
    // to match whole: "source" doesn't match "sourceVersion=1".
    size_t pos = 0;
    EXPECT_STREQ(h.findMeta("source", pos), "test");
    EXPECT_EQ(h.findMeta("source", pos), nullptr);
    pos = 0;
    // With a null key every meta line matches, and the whole line is returned instead of just the
    // value.
    EXPECT_STREQ(h.findMeta(nullptr, pos), "source=test");
    EXPECT_STREQ(h.findMeta(nullptr, pos), "sourceVersion=1");
    pos = 0;
    EXPECT_EQ(h.findDefinition("contig", "chr2", pos)->fields[0], "length=600");
    h.removeMeta("source");
    EXPECT_EQ(h.meta, (std::vector<std::string>{"sourceVersion=1"}));
    h.removeInfo("DP");
    // A null id removes all definitions of the type, and the type's entry in the map goes too.
    // Removing from an unknown type does nothing.
    h.removeDefinition("FILTER", nullptr);
    h.removeDefinition("NOPE", "x");
    // This asks with count because operator[] would itself create the missing entry.
    EXPECT_EQ(h.definitions.count("FILTER"), 0u);
    EXPECT_EQ(h.definitions["INFO"].size(), 2u);
}

TEST(VcfHeaderTest, MergeSamplesMetaAndDefinitions) {
    VcfHeader a = parsed({"##x=1", "##contig=<ID=chr1,length=10>", "##INFO=<ID=DP,Number=1>",
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS2\tS3"});
    VcfHeader b = parsed({"##x=1", "##y=2", "##contig=<ID=chr1,length=99>", "##INFO=<ID=DP,Number=2>",
                          "##INFO=<ID=AF,Number=A>", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2"});
    // Both merges work on copies, so a stays as parsed for the second mode and for the failing
    // merge at the end.
    VcfHeader plain = a, unique = a;
    std::vector<int> index;
    ASSERT_TRUE(plain.merge(b, index, false));
    EXPECT_EQ(plain.samples, (std::vector<std::string>{"S2", "S3", "S1"}));
    // index has one entry per sample of b, giving its column in the merged header. S1 is appended
    // as column 2; S2 exists already and gets -1, meaning it was not added.
    EXPECT_EQ(index, (std::vector<int>{2, -1}));
    EXPECT_EQ(plain.meta, (std::vector<std::string>{"x=1", "y=2"}));
    EXPECT_EQ(plain.definitions["INFO"].size(), 2u);
    EXPECT_EQ(plain.definitions["INFO"][0].fields[0], "Number=1");  // ours kept
    EXPECT_EQ(plain.definitions["contig"][0].fields[0], "length=10");

    ASSERT_TRUE(unique.merge(b, index, true));
    // In unique mode a clashing name is added under a new one instead: S2 becomes "S2:1" in column
    // 3. The index vector is reused, and the two entries expected below show that merge drops its
    // old contents.
    EXPECT_EQ(unique.samples, (std::vector<std::string>{"S2", "S3", "S1", "S2:1"}));
    EXPECT_EQ(index, (std::vector<int>{2, 3}));

    // chrX is not among the contigs of a, and that alone makes the merge fail.
    VcfHeader c = parsed({"##contig=<ID=chrX,length=5>"});
    EXPECT_FALSE(a.merge(c, index, false));
}

// A reference of many short contigs (a draft assembly) puts one contig line
// per contig in every header: adding and merging them must not cost a scan
// of the lines already there per line (hours for a million contigs). A
// limit of 120 s of processor time (seconds here; a loaded host stretches
// the wall time, not the work) ends a quadratic build long before ctest's
// own timeout.
TEST(VcfHeaderTest, ManyContigsAddAndMergeWithoutRescanning) {
    // Lowers the soft processor time limit for this test only. The destructor puts the old limit
    // back on every way out, including the early return of a failed ASSERT, so later tests in the
    // same process aren't cut short.
    struct CpuLimit {
        rlimit was{};
        CpuLimit(rlim_t seconds) {
            getrlimit(RLIMIT_CPU, &was);
            rusage used{};
            getrusage(RUSAGE_SELF, &used);
            rlimit cap = was;
            // The limit counts all time the process has used since it started, so what earlier
            // tests spent is added first: after 3 s used, the soft limit becomes 123 s. It may not
            // exceed the hard limit, hence the min. The hard limit itself stays unchanged, since
            // an ordinary process couldn't raise it again.
            cap.rlim_cur = std::min<rlim_t>(was.rlim_max, rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + seconds);
            setrlimit(RLIMIT_CPU, &cap);
        }
        ~CpuLimit() { setrlimit(RLIMIT_CPU, &was); }
    } limit(120);
    constexpr int n = 200000;
    auto name = [](int i) { return "k" + std::to_string(i); };
    VcfHeader h;
    for (int i = 0; i < n; i++)
        h.addDefinition("contig", name(i).c_str(), "length", std::to_string(i + 1).c_str(), (const char*)nullptr);
    // Lines added otherwise in between are found too.
    h.parseLine("##contig=<ID=parsed,length=7>");
    // This id came in through parseLine, not addDefinition, and must still be found and replaced,
    // not added twice.
    h.addDefinition("contig", "parsed", "length", "8", (const char*)nullptr);
    for (int i = 0; i < n; i += 1000) h.addDefinition("contig", name(i).c_str(), "length", "5", (const char*)nullptr);
    // Removing k7 moves every later contig down one place, so positions remembered from before are
    // off by one. Adding it again must put it at the end.
    h.removeDefinition("contig", "k7");
    h.addDefinition("contig", "k7", "length", "9", (const char*)nullptr);
    std::vector<VcfHeader::Definition>& list = h.definitions["contig"];
    // The n generated contigs plus "parsed" make n + 1; the replacements add nothing, and k7 was
    // removed once and added once.
    ASSERT_EQ(list.size(), size_t(n) + 1);
    EXPECT_EQ(list[0].id, "k0");
    EXPECT_EQ(list[0].fields, std::vector<std::string>{"length=5"});
    EXPECT_EQ(list[1].fields, std::vector<std::string>{"length=2"});
    // "parsed" was added at index n and moved to n - 1 when k7 was taken out, which leaves n for
    // the new k7.
    EXPECT_EQ(list[n - 1].id, "parsed");
    EXPECT_EQ(list[n - 1].fields, std::vector<std::string>{"length=8"});
    EXPECT_EQ(list[n].id, "k7");

    // Merging a header of the same contigs adds none; one more contig fails.
    VcfHeader same = h, other;
    // The contigs come in reverse order and with other lengths, so they can only be matched by id.
    // This header also lacks "parsed", which doesn't stop the merge: only a contig unknown to the
    // receiving header does.
    for (int i = n - 1; i >= 0; i--) other.parseLine("##contig=<ID=" + name(i) + ",length=1>");
    std::vector<int> index;
    ASSERT_TRUE(same.merge(other, index, false));
    EXPECT_EQ(same.definitions["contig"].size(), size_t(n) + 1);
    EXPECT_EQ(same.definitions["contig"][1].fields, std::vector<std::string>{"length=2"});
    other.parseLine("##contig=<ID=new,length=1>");
    EXPECT_FALSE(same.merge(other, index, false));
}

TEST(VcfHeaderTest, RedefiningAfterWritingReplacesTheSameId) {
    // Writing sorts INFO and FORMAT lines in place; a later definition of an
    // existing id must still replace that id's line, not another one.
    VcfHeader h;
    h.addInfo("MQ", "1", "Float", "\"mapping quality\"");
    h.addInfo("DP", "1", "Integer", "\"depth\"");
    h.addInfo("AC", "A", "Integer", "\"count\"");
    // Called only for its side effect: the lines go from MQ, DP, AC to AC, DP, MQ, so MQ moves
    // from index 0 to 2. Replacing at its old index would overwrite AC.
    h.toText();
    h.addInfo("MQ", "1", "Float", "\"new mapping quality\"");
    h.addInfo("QD", "1", "Float", "\"quality by depth\"");
    std::string text = h.toText();
    for (const char* want : {"##INFO=<ID=AC,Number=A,Type=Integer,Description=\"count\">",
                             "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">",
                             "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"new mapping quality\">",
                             "##INFO=<ID=QD,Number=1,Type=Float,Description=\"quality by depth\">"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(h.definitions["INFO"].size(), 4u) << text;
}

TEST(VcfHeaderTest, ContigGroupsByAssembly) {
    // chr2 names no assembly and is expected in the b37 group, that of the line before it.
    VcfHeader h = parsed({"##contig=<ID=chr1,length=100,assembly=b37>", "##contig=<ID=chr2,length=200>",
                          "##contig=<ID=chrM,assembly=hg19>"});
    VcfHeader::ContigGroups g = h.getContigs();
    ASSERT_EQ(g.size(), 2u);
    ASSERT_EQ(g["b37"].size(), 2u);
    EXPECT_STREQ(g["b37"][1].name, "chr2");
    EXPECT_EQ(g["b37"][1].length, 200u);
    ASSERT_EQ(g["hg19"].size(), 1u);
    // A contig without a length reports the largest 32-bit value, not 0.
    EXPECT_EQ(g["hg19"][0].length, 0xffffffffu);
}

TEST(VcfHeaderTest, WrittenHeaderIsAcceptedByBcftoolsAndKeepsEveryLine) {
    vcftest::TempDir dir;
    std::string fixture = vcftest::makeVcf({{"chr1", 50000, 5}, {"chr2", 40000, 0}}, 3);
    VcfHeader a;
    // Feeds in only the leading "#" lines, each without its newline, and stops at the first
    // record.
    for (size_t from = 0; from < fixture.size() && fixture[from] == '#';) {
        size_t nl = fixture.find('\n', from);
        a.parseLine(fixture.substr(from, nl - from));
        from = nl + 1;
    }
    VcfHeader b = parsed({"##source=other", "##FILTER=<ID=LowQual,Description=\"Low quality\">",
                          "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths, ref and alt\">",
                          "##contig=<ID=chr1,length=50000>", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS9"});
    std::vector<int> index;
    // The second header lists only chr1, a subset of the contigs in a, so the merge is allowed.
    ASSERT_TRUE(a.merge(b, index, false));
    a.addMeta("note", "merged");
    std::string text = a.toText();
    vcftest::writeFile(dir.file("h.vcf"), text);
    vcftest::CommandResult r = vcftest::run("bcftools view -h " + vcftest::quote(dir.file("h.vcf")) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* want : {"##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant\">",
                             "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths, ref and alt\">",
                             "##FILTER=<ID=LowQual,Description=\"Low quality\">", "##contig=<ID=chr2,length=40000>",
                             "##ALT=<ID=DEL,Description=\"Deletion\">", "##source=other", "##note=merged",
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS9"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    // Writing twice gives the same text.
    EXPECT_EQ(a.toText(), text);
}

TEST(VcfHeaderTest, ParseReadsThroughTheFirstDataLineOfPlainAndBgzfFiles) {
    vcftest::TempDir dir;
    std::string column = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    // The 1500 names alone take 7890 bytes, so the column line is a long one for the file reader
    // too.
    for (int i = 0; i < 1500; ++i) column += "\tS" + std::to_string(i);
    std::string text = "##fileformat=VCFv4.1\n##contig=<ID=c1,length=9>\n" + column + "\nc1\t1\t.\tA\tC\t.\t.\t.\tGT\n";
    std::string plain = dir.file("h.vcf"), gz = dir.file("h.vcf.gz");
    vcftest::writeFile(plain, text);
    ASSERT_EQ(vcftest::run("bgzip -c " + vcftest::quote(plain) + " > " + vcftest::quote(gz)).status, 0);
    for (const std::string& f : {plain, gz}) {
        IOHandle* in = openIOHandle(f.c_str(), "r");
        ASSERT_NE(in, nullptr);
        VcfHeader h;
        h.parse(in);
        EXPECT_EQ(h.samples.size(), 1500u) << f;
        EXPECT_EQ(h.samples.back(), "S1499");
        EXPECT_EQ(h.definitions["contig"].size(), 1u);
        char rest[8];
        // parse has to read one line past the header to see where it ends. The file has a single
        // record, so nothing is left; a caller can't expect to read that first record from the
        // handle afterwards.
        EXPECT_EQ(in->read(rest, sizeof rest), 0) << "the first data line is consumed";
        // The handle still belongs to the caller after parse.
        delete in;
        EXPECT_TRUE(isVcfFile(f.c_str()));
    }
    std::string tiny = dir.file("tiny.vcf");
    // The 12 characters "##fileformat" are enough, with no version or newline, while one character
    // fewer is not. A column line without them doesn't count as VCF either.
    vcftest::writeFile(tiny, "##fileformat");
    EXPECT_TRUE(isVcfFile(tiny.c_str()));
    vcftest::writeFile(tiny, "##fileforma");
    EXPECT_FALSE(isVcfFile(tiny.c_str()));
    vcftest::writeFile(tiny, "#CHROM\tPOS\n");
    EXPECT_FALSE(isVcfFile(tiny.c_str()));
}
