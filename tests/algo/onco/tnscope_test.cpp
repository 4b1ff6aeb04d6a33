/*
 * Tests the merge of small-variant and structural-variant (SV) call sets and the option parsing
 * that feeds both callers. The interval cases pin how far an SV record reaches once widened by the
 * mask; the merge cases depend on those intervals, since a small call that overlaps one is
 * dropped. Merge tests write two VCF files to a temporary directory, run the merge and compare the
 * output text line by line. Option tests turn word lists into argv arrays and look at which of two
 * parameter maps each option lands in.
 */
#include "algo/onco/tnscope.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/optiontable.h"
#include "driver/tempdir.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfwriter.h"

namespace {

// ---------------------------------------------------------------- intervals

struct IntervalCase {
    const char* what;
    // A whole record with real tabs, without FORMAT or sample columns, as the interval is worked
    // out from POS, REF and INFO alone.
    const char* line;  // CHROM POS ID REF ALT QUAL FILTER INFO
    // Bases added on each side of the interval; 0 leaves it as the record gives it.
    int mask;
    // Expected half-open interval, counted from 0: POS 4001 with END=5000 and mask 0 gives 4000 to
    // 5000.
    int64_t start, end;
};

// The start is POS - 1 and the end is END, or start plus REF length where there is no END;
// IMPRECISE adds the first CIPOS and the second CIEND number, then the mask widens both sides. In
// the first row the start is 999 - 50 - 1000 = -51, raised to 0, and the end is 2000 + 40 + 1000 =
// 3040.
TEST(TNscopeInterval, WidenedIntervalOfEachKindOfRecord) {
    // The row with large negative offsets shows why the order of steps matters. Its start 100 -
    // 500 and end 200 - 900 both become 0, and only then does the mask of 5 apply, giving -5,
    // raised to 0, and 5. Raising to 0 only after the widening would leave an end of 0 instead of
    // 5.
    const IntervalCase cases[] = {
        {"imprecise deletion: CIPOS first number, CIEND second, floor 0", "c\t1000\t.\tN\t<DEL>\t.\tPASS\t"
         "SVTYPE=DEL;END=2000;IMPRECISE;CIPOS=-50,50;CIEND=-40,40", 1000, 0, 3040},
        {"precise record with END", "c\t4001\t.\tN\t<DUP>\t.\tPASS\tSVTYPE=DUP;END=5000", 1000, 3000, 6000},
        {"breakend: POS - 1 to the end of REF", "c\t5001\t.\tA\tA]c:9000]\t.\tPASS\tSVTYPE=BND", 1000, 4000, 6001},
        {"breakend near the contig start", "c\t500\t.\tA\tA]c:9000]\t.\tPASS\tSVTYPE=BND", 1000, 0, 1500},
        {"mask 0: no widening", "c\t4001\t.\tN\t<DUP>\t.\tPASS\tSVTYPE=DUP;END=5000", 0, 4000, 5000},
        {"CIPOS and CIEND without IMPRECISE are not read",
         "c\t4001\t.\tN\t<DEL>\t.\tPASS\tEND=5000;CIPOS=-50,50;CIEND=-40,40", 10, 3990, 5010},
        {"large negative CIPOS and CIEND: raised to 0 before widening",
         "c\t101\t.\tN\t<DEL>\t.\tPASS\tIMPRECISE;END=200;CIPOS=-500,0;CIEND=-10,-900", 5, 0, 5},
        {"an END inside another key is not the end", "c\t101\t.\tNNN\t<INS>\t.\tPASS\tSVEND=900;SVTYPE=INS", 0,
         100, 103},
        {"IMPRECISE anywhere in INFO, the first CIEND comma", "c\t2001\t.\tN\t<INV>\t.\tPASS\t"
         "END=3000;CIEND=7,100;XIMPRECISEX;CIPOS=-1,1", 0, 1999, 3100},
    };
    for (const IntervalCase& c : cases) {
        // The parser takes a writable buffer, which a string literal is not, so each row is copied
        // first.
        std::string text = c.line;
        VcfLine line;
        // ASSERT rather than EXPECT: the interval call below needs a line that was parsed.
        ASSERT_EQ(parseVcfLine(line, text.data()), 0) << c.what;
        // No row expects -1, so a bound left unset by the call shows up as a failure.
        int64_t start = -1, end = -1;
        scope::svIntervalFromInfo(line, c.mask, start, end);
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

// ---------------------------------------------------------------- merge

const char* const kContigNames[] = {"chr1", "chr2", "chr3"};

// The order of this list, not the order of names in a file, decides how merged records are sorted.
// The lengths match the contig lines of the small-variant header.
std::vector<Contig> dictionary() {
    std::vector<Contig> contigs;
    for (const char* n : kContigNames) {
        Contig c;
        c.name = n;
        c.length = 1000000;
        contigs.push_back(c);
    }
    return contigs;
}

// Differs from the SV header on purpose: its END has another description, so a test can tell whose
// definition was kept, and only this header has contig lines and the AD definition.
const char* const kHapHeader =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Small caller's own END\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##contig=<ID=chr1,length=1000000>\n##contig=<ID=chr2,length=1000000>\n##contig=<ID=chr3,length=1000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
// Has no contig lines, so when it is the only input header, contig lines in the output must come
// from the dictionary. SVTYPE and the DEL allele are defined only here, which makes them the lines
// a merge has to add.
const char* const kSvHeader =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// A small record at POS (1-based) with a REF of length refLen.
std::string snv(const char* contig, int pos, int refLen = 1) {
    // The record covers POS - 1 to POS - 1 + refLen, so a long REF can reach into an interval that
    // its first base misses: POS 3990 with refLen 20 covers 3989 to 4009.
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + std::string(size_t(refLen), 'A') +
           "\tC\t50\tPASS\tTLOD=9\tGT:AD\t0/1:5,5\t0/0:9,0";
}
// The ID has no part in the sort; it makes records with the same start distinguishable when the
// order of ties is checked.
std::string del(const char* contig, int pos, int end, const char* id = ".") {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t" + id + "\tN\t<DEL>\t40\tPASS\tSVTYPE=DEL;END=" +
           std::to_string(end) + "\tGT\t0/1\t0/0";
}
// Carries no END, so its interval is the single REF base before widening.
std::string bnd(const char* contig, int pos, const char* id = ".") {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t" + id +
           "\tA\tA]chr3:5000]\t40\tq30\tSVTYPE=BND\tGT:AD\t./.:1,2\t./.:.,.";
}

struct MergeRun {
    std::string header;               // the output's header lines
    std::vector<std::string> records;  // its record lines, without newlines
    // When this is set, header and records stay empty, because the run returns before reading any
    // output.
    std::string error;                 // the error thrown, if any
};

// Writes the two inputs (hap null: no small-variant file), merges them into
// a plain VCF and reads it back.
MergeRun runMerge(const std::vector<std::string>* hap, const std::vector<std::string>& sv, int mask,
                  const std::string& hapHeader = kHapHeader) {
    // Has to outlive the read at the end of the function, as both inputs and the output are kept
    // in this directory.
    TempDir dir;
    auto write = [&](const char* name, const std::string& header, const std::vector<std::string>& lines) {
        std::string text = header;
        for (const std::string& l : lines) text += l + "\n";
        return dir.file(name, text);
    };
    // An empty path stands for the missing small-variant file and goes with a null handle below.
    const std::string hapPath = hap ? write("novo_hap.vcf", hapHeader, *hap) : "";
    const std::string svPath = write("novo_sv.vcf", kSvHeader, sv);
    const std::string outPath = dir.path() + "/out.vcf";
    MergeRun run;
    {
        // The handles and the writer live only in this block, so the writer is destroyed before
        // the output is opened for reading.
        std::unique_ptr<IOHandle> hapIn(hap ? openIOHandle(hapPath.c_str(), "r") : nullptr);
        std::unique_ptr<IOHandle> svIn(openIOHandle(svPath.c_str(), "r"));
        VcfHeader own;
        char arg0[] = "TNscope", arg1[] = "out.vcf";
        char* argv[] = {arg0, arg1};
        // These two calls build the caller's own header lines, which the header test looks for
        // between those of the two files.
        own.addCommandLine("TNscope", "driver -r ref.fa", 2, argv);
        own.addDefinition("FILTER", "q30", "Description", "\"Quality below 30\"", (const char*)nullptr);
        GenomeIndex::Options options;
        options.format = "vcf";
        VCFWriter writer("TNscope", options);
        writer.open(outPath.c_str());
        try {
            scope::mergeCallSets("TNscope", hapIn.get(), hapPath, svIn.get(), svPath, own, mask, dictionary(),
                                 writer);
        } catch (const std::runtime_error& e) {
            // The path is replaced by its last component so that expected messages can be fixed
            // strings. An empty path must be skipped: searching for an empty string matches at 0
            // every time, and the loop would not end.
            run.error = e.what();
            // Paths differ per run: keep the file name only.
            for (const std::string& p : {hapPath, svPath})
                if (!p.empty())
                    for (size_t at; (at = run.error.find(p)) != std::string::npos;)
                        run.error.replace(at, p.size(), p.substr(p.rfind('/') + 1));
            return run;
        }
    }
    std::ifstream in(outPath);
    for (std::string line; std::getline(in, line);) {
        // An empty output line would be kept as a record, since index 0 of an empty string is the
        // null character; a stray blank line therefore fails the comparison.
        if (line[0] == '#')
            run.header += line + "\n";
        else
            run.records.push_back(line);
    }
    return run;
}

struct MergeCase {
    const char* what;
    std::vector<std::string> hap;
    std::vector<std::string> sv;
    // Passed on as the widening; 0 also turns the dropping off, so small records inside an SV are
    // kept.
    int mask;
    std::vector<std::string> expected;
};

// Small records must arrive sorted, while SV records may come in any order and are sorted by the
// merge. Each expected list holds every SV record, as only small ones are dropped.
TEST(TNscopeMerge, RecordsInDictionaryOrderWithSmallCallsNearAnSvDropped) {
    // In the row about both sides, the deletion 5001-6000 widens to 4000-7000, half-open. POS 3999
    // covers 3998-3999 and stays, 4001 and 7000 lie inside, and 7001 starts at 7000 and stays. In
    // the nested row, POS 30000 is past the inner interval, which ends at 2110, but within the
    // outer one, which ends at 100010; checking only the nearest SV would wrongly keep it.
    const std::vector<MergeCase> cases = {
        {"no SV records: every small record", {snv("chr1", 100), snv("chr2", 50)}, {}, 1000,
         {snv("chr1", 100), snv("chr2", 50)}},
        {"no small records: SV records sorted by contig order then start, stable on ties",
         {},
         {del("chr2", 100, 500), del("chr1", 9000, 9500, "b"), del("chr1", 9000, 9600, "a"), bnd("chr1", 20)},
         1000,
         {bnd("chr1", 20), del("chr1", 9000, 9500, "b"), del("chr1", 9000, 9600, "a"), del("chr2", 100, 500)}},
        {"a small record at the start of an SV record comes after it", {snv("chr1", 5000)},
         {del("chr1", 5000, 6000)}, 0, {del("chr1", 5000, 6000), snv("chr1", 5000)}},
        {"mask 0 keeps every small record, interleaved",
         {snv("chr1", 10), snv("chr1", 5200), snv("chr2", 7)},
         {del("chr1", 5000, 6000), del("chr2", 5, 100)}, 0,
         {snv("chr1", 10), del("chr1", 5000, 6000), snv("chr1", 5200), del("chr2", 5, 100), snv("chr2", 7)}},
        {"the widened interval reaches both sides; a record just outside stays",
         {snv("chr1", 3999), snv("chr1", 4001), snv("chr1", 7000), snv("chr1", 7001)},
         {del("chr1", 5001, 6000)}, 1000,
         {snv("chr1", 3999), del("chr1", 5001, 6000), snv("chr1", 7001)}},
        {"a small record past a nested SV but inside a large one is dropped",
         {snv("chr1", 2050), snv("chr1", 30000), snv("chr1", 200000)},
         {del("chr1", 1000, 100000), del("chr1", 2000, 2100)}, 10,
         {del("chr1", 1000, 100000), del("chr1", 2000, 2100), snv("chr1", 200000)}},
        {"after the last SV record, the second-last interval still drops; an older one that ends before does not",
         {snv("chr1", 500), snv("chr1", 9500), snv("chr1", 9900)},
         {del("chr1", 100, 600), del("chr1", 9000, 9800), del("chr1", 9100, 9200)}, 50,
         {del("chr1", 100, 600), del("chr1", 9000, 9800), del("chr1", 9100, 9200), snv("chr1", 9900)}},
        {"intervals only mask their own contig", {snv("chr2", 5500)}, {del("chr1", 5000, 6000)}, 1000,
         {del("chr1", 5000, 6000), snv("chr2", 5500)}},
        {"a deletion's REF span overlapping an interval drops it", {snv("chr1", 3990, 20)},
         {del("chr1", 5001, 6000)}, 1000, {del("chr1", 5001, 6000)}},
    };
    for (const MergeCase& c : cases) {
        MergeRun run = runMerge(&c.hap, c.sv, c.mask);
        // Checked first, so a merge that threw shows its message beside the empty record list.
        EXPECT_EQ(run.error, "") << c.what;
        EXPECT_EQ(run.records, c.expected) << c.what;
    }
}

TEST(TNscopeMerge, HeaderTakesTheSmallFilesLinesThenOwnThenTheSvFilesMissingOnes) {
    const std::vector<std::string> hap = {snv("chr1", 10)};
    // The small call at 10 lies inside the breakend's widened interval, 0 to 1020, and is dropped;
    // this test reads only the header, which must be complete all the same.
    MergeRun run = runMerge(&hap, {bnd("chr1", 20)}, 1000);
    ASSERT_EQ(run.error, "");
    // Some entries are only the start or the end of a line: the AD row stops at its key, and the
    // command line is split around its date, which changes from run to run.
    for (const char* line : {
             "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Small caller's own END\">",
             "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">",
             "##FORMAT=<ID=AD,", "##ALT=<ID=DEL,Description=\"Deletion\">",
             "##FILTER=<ID=q30,Description=\"Quality below 30\">",
             "##BrevantoCommandLine.TNscope=<ID=TNscope,Version=\"brevanto-genomics-201611\",Date=\"",
             "CommandLine=\"driver -r ref.fa --algo TNscope out.vcf\">",
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n"})
        EXPECT_NE(run.header.find(line), std::string::npos) << line << "\n" << run.header;
    EXPECT_EQ(run.header.find("End position of the variant"), std::string::npos) << "H1's END stays";
    EXPECT_EQ(run.header.find("##fileformat="), run.header.rfind("##fileformat=")) << "one fileformat line";

    // Without a small-variant file: the SV file's header, with contig lines
    // from the dictionary.
    run = runMerge(nullptr, {bnd("chr1", 20)}, 1000);
    ASSERT_EQ(run.error, "");
    EXPECT_NE(run.header.find("##contig=<ID=chr2,length=1000000>"), std::string::npos) << run.header;
    EXPECT_EQ(run.records, std::vector<std::string>{bnd("chr1", 20)});
}

TEST(TNscopeMerge, LinesOfAnyLengthAreCopiedWhole) {
    // 70,000 bytes: past any 64 KB read buffer.
    const std::string longInfo(70000, 'x');
    // Each file gets a long line followed by a short one, so leftover bytes of the long line taken
    // as a new record would show up in the comparison.
    std::string smallLong = snv("chr1", 10);
    smallLong.replace(smallLong.find("TLOD=9"), 6, "LONG=" + longInfo);
    std::string svLong = del("chr1", 5000, 5100);
    svLong.replace(svLong.find("SVTYPE=DEL"), 10, "SVTYPE=DEL;LONG=" + longInfo);
    const std::vector<std::string> hap = {smallLong, snv("chr1", 20000)};
    // The widened deletions span 3999-6100 and 28999-31100, so the small calls at 10 and 20000 are
    // both clear of them and all four lines must survive.
    MergeRun run = runMerge(&hap, {svLong, del("chr1", 30000, 30100)}, 1000);
    ASSERT_EQ(run.error, "");
    const std::vector<std::string> expected = {smallLong, svLong, snv("chr1", 20000), del("chr1", 30000, 30100)};
    EXPECT_EQ(run.records, expected);
}

// Position order is checked within the small file only, and going back to an earlier contig counts
// as unsorted even if the position grows: chr2:10 then chr1:50 fails at chr1:50.
TEST(TNscopeMerge, BadInputFailsNamingTheFile) {
    struct Case {
        std::vector<std::string> hap, sv;
        std::string error;
    } cases[] = {
        {{snv("chrZ", 10)}, {}, "TNscope: contig chrZ of novo_hap.vcf is not in the reference"},
        {{snv("chr1", 10)}, {del("chrZ", 10, 100)}, "TNscope: contig chrZ of novo_sv.vcf is not in the reference"},
        {{snv("chr1", 10), snv("chr1", 5)}, {}, "TNscope: records of novo_hap.vcf are not sorted at chr1:5"},
        {{snv("chr2", 10), snv("chr1", 50)}, {}, "TNscope: records of novo_hap.vcf are not sorted at chr1:50"},
        {{"chr1\tx\t.\tA\tC"}, {}, "TNscope: malformed record in novo_hap.vcf: chr1\tx\t.\tA\tC"},
    };
    for (const Case& c : cases) EXPECT_EQ(runMerge(&c.hap, c.sv, 1000).error, c.error);

    // SV lines are copied as they are: their sample columns must come first
    // in the small file too.
    std::string swapped = kHapHeader;
    // 12 is the length of the two names with the tab between them.
    swapped.replace(swapped.find("TUMOR\tNORMAL"), 12, "NORMAL\tTUMOR");
    const std::vector<std::string> hap = {snv("chr1", 10)};
    EXPECT_EQ(runMerge(&hap, {}, 1000, swapped).error,
              "TNscope: the samples of novo_sv.vcf are not the first ones of novo_hap.vcf");
    // An extra sample after the shared ones is accepted, because the SV file's columns still line
    // up with the first ones.
    std::string more = kHapHeader;
    more.replace(more.find("TUMOR\tNORMAL"), 12, "TUMOR\tNORMAL\tOTHER");
    EXPECT_EQ(runMerge(&hap, {}, 1000, more).error, "");
}

// ---------------------------------------------------------------- options

struct Words {
    std::vector<std::string> text;
    // Points into the strings of text, so text must not change once this is filled.
    std::vector<char*> argv;
    explicit Words(std::vector<std::string> words) : text(std::move(words)) {
        // The program name goes in before any pointer is taken; inserting later would shift the
        // strings and leave the pointers wrong.
        text.insert(text.begin(), "TNscope");
        for (std::string& w : text) argv.push_back(w.data());
        // Ends the array with a null as main's argv does; the count passed to the parser is
        // text.size(), which leaves it out.
        argv.push_back(nullptr);
    }
};

// The maps hold pointers into the words, as they do into argv in a run: the
// words of every parse live as long as the test program.
scope::Options parse(std::vector<std::string> words) {
    // A deque builds each element in place and does not move the earlier ones when it grows, so
    // pointers held by Options from previous calls stay valid.
    static std::deque<Words> kept;
    Words& w = kept.emplace_back(std::move(words));
    // Needed before every parse, as many word lists are parsed in one process and each must start
    // afresh.
    resetOptionParser();
    scope::Options o;
    scope::parseOptions("TNscope", int(w.text.size()), w.argv.data(), o);
    return o;
}

// Returns an empty string when parsing succeeds. Only invalid_argument is caught, so another
// exception type fails the calling test.
std::string parseError(std::vector<std::string> words) {
    try {
        parse(std::move(words));
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// The map's entries as "key=value" ("key" for a flag), in key order.
std::string entries(const OptionMap& m) {
    std::string out;
    // A null value marks a flag and prints the bare key, while an empty argument would print as
    // "key=", so the two can be told apart.
    for (const auto& [k, v] : m) out += (out.empty() ? "" : " ") + k + (v ? std::string("=") + v : "");
    return out;
}

// Sample names, mapping quality and insert-size limits go to both maps, SV-only and
// small-variant-only options to one. The short -d is stored under dbsnp, a repeated option keeps
// its last value, and the options in the last row reach neither map.
TEST(TNscopeOptions, EachRowReachesItsMaps) {
    struct Case {
        std::vector<std::string> words;
        std::string sv, hap;
    } cases[] = {
        {{"--normal_sample", "N", "--tumor_sample", "T", "o.vcf"}, "normal_sample=N tumor_sample=T",
         "normal_sample=N tumor_sample=T"},
        {{"--MinReadPairSupport", "5", "--max_locus_gap", "7", "o.vcf"}, "MinReadPairSupport=5 max_locus_gap=7", ""},
        {{"--syn_mode", "--min_mapq", "3", "--max_isize", "900", "--min_isize", "-90", "o.vcf"},
         "max_isize=900 min_isize=-90 min_mapq=3 syn_mode", "max_isize=900 min_isize=-90 min_mapq=3 syn_mode"},
        {{"--min_base_qual", "7", "--kmer_sizes", "10,25", "--max_normalAlt_active", "4", "o.vcf"}, "",
         "kmer_sizes=10,25 max_normalAlt_active=4 min_base_qual=7"},
        {{"-d", "a.vcf", "o.vcf"}, "", "dbsnp=a.vcf"},
        {{"--dbsnp", "b.vcf", "o.vcf"}, "", "dbsnp=b.vcf"},
        {{"--snv:syn_max_pv", "0.1", "--indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq", "2", "o.vcf"}, "",
         "indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq=2 snv:syn_max_pv=0.1"},
        {{"--tumor_sample", "A", "--tumor_sample", "B", "o.vcf"}, "tumor_sample=B", "tumor_sample=B"},
        {{"--sv_mask_ext", "5", "--sv_map_cmd", "./map.sh", "--sv_only", "--tmp_dir", "d", "o.vcf"}, "", ""},
    };
    for (const Case& c : cases) {
        scope::Options o = parse(c.words);
        EXPECT_EQ(entries(o.svParams), c.sv) << c.words[0];
        EXPECT_EQ(entries(o.hapParams), c.hap) << c.words[0];
        EXPECT_EQ(o.outputPath, "o.vcf");
    }
}

TEST(TNscopeOptions, OwnOptionsAndErrors) {
    scope::Options o = parse({"--sv_map_cmd", "./map.sh", "--output_sv_pileup", "--sv_debug", "--merge_only",
                              "--sv_only", "--snv_indel_only", "--tmp_dir", "keep//", "out.vcf.gz", "extra"});
    EXPECT_STREQ(o.svMapCmd, "./map.sh");
    EXPECT_TRUE(o.outputSvPileup && o.svDebug && o.mergeOnly && o.svOnly && o.snvIndelOnly);
    // Trailing slashes are removed, but a lone "/" is kept, as the check further down shows;
    // stripping it would leave an empty path.
    EXPECT_EQ(o.tmpDir, "keep");
    EXPECT_EQ(o.outputPath, "out.vcf.gz") << "a word after the output is ignored";
    EXPECT_EQ(o.svMaskExt, 1000);
    EXPECT_EQ(parse({"--tmp_dir", "/", "o"}).tmpDir, "/");

    // "-1" is accepted and stored as 0, while "-2" is an error. A trailing letter, an empty word
    // and a number too large for an int are errors too, each quoted in the message as typed.
    struct Mask {
        const char* text;
        int value;
        const char* error;
    } masks[] = {
        {"0", 0, ""}, {"500", 500, ""}, {"-1", 0, ""},
        {"1k", 0, "TNscope: Invalid sv_mask_ext 1k"}, {"-2", 0, "TNscope: Invalid sv_mask_ext -2"},
        {"", 0, "TNscope: Invalid sv_mask_ext "}, {"99999999999", 0, "TNscope: Invalid sv_mask_ext 99999999999"},
    };
    for (const Mask& m : masks) {
        EXPECT_EQ(parseError({"--sv_mask_ext", m.text, "o"}), m.error) << m.text;
        // Rows with an error are not parsed again here, since parse would throw out of the test.
        if (!*m.error) {
            EXPECT_EQ(parse({"--sv_mask_ext", m.text, "o"}).svMaskExt, m.value) << m.text;
        }
    }
    // The message ends after the space without naming the option, and a known option that lacks
    // its argument gives the same text.
    EXPECT_EQ(parseError({"--no_such_option", "o"}), "TNscope: unknown option ");
    EXPECT_EQ(parseError({"--detect_pon", "o"}), "TNscope: unknown option ") << "TNhaplotyper's own row";
    EXPECT_EQ(parseError({"--tumor_sample"}), "TNscope: unknown option ") << "missing argument";
    EXPECT_EQ(parseError({"--tumor_sample", "T"}), "TNscope: missing output file");
}

TEST(TNscopeOptions, TableRowsAndHelp) {
    const std::vector<OptionSpec>& rows = scope::optionRows();
    // ASSERT, because the checks below index up to row 130 and would read past the end of a
    // shorter table.
    ASSERT_EQ(rows.size(), 131u) << "129 rows, tmp_dir, the terminator";
    // The checks pin single rows at the edges of groups, so a row added or removed shifts the
    // later ones and the first failing index narrows down where. Rows 66 to 121, for example, are
    // a run of 56 that starts with a snv: name and ends with an indel:chrx: one.
    EXPECT_STREQ(rows[15].name, "MinReadPairSupport");
    EXPECT_STREQ(rows[19].name, "syn_mode");
    EXPECT_EQ(rows[19].hasArg, 0);
    EXPECT_STREQ(rows[40].name, "normal_sample");
    EXPECT_STREQ(rows[41].name, "tumor_sample");
    EXPECT_EQ(rows[42].shortOpt, 'd');
    EXPECT_STREQ(rows[65].name, "max_normalAlt_active");
    EXPECT_STREQ(rows[66].name, "snv:syn_min_tlod_lowmq");
    EXPECT_STREQ(rows[121].name, "indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq");
    EXPECT_STREQ(rows[122].name, "sv_mask_ext");
    EXPECT_STREQ(rows[128].name, "snv_indel_only");
    EXPECT_EQ(rows[128].hasArg, 0);
    // The terminator is recognised by its null name, which puts tmp_dir at row 129.
    EXPECT_EQ(rows[130].name, nullptr);
    int listed = 0;
    // The comparison adds 1 for each row that has help text; rows without it are still accepted by
    // the parser but are not counted here.
    for (const OptionSpec& r : rows) listed += r.help != nullptr;
    EXPECT_EQ(listed, 16) << "13 small-variant rows, sv_mask_ext, sv_map_cmd, tmp_dir";
}

}  // namespace
