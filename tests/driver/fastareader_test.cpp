/*
 * Writes small FASTA files with their indexes into temporary directories and checks what
 * FastaReader fetches from them or how it refuses them. Ranges are 0-based with an exclusive end;
 * fetch fills the caller's buffer and returns the number of bases, or -1 on failure. The expected
 * bases come from samtools for random ranges and from known sequences elsewhere. Two tests run
 * samtools through the shell and so need it on the path; the others write their index by hand,
 * which lets them make it wrong on purpose.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/fastareader.h"
#include "tempdir.h"

namespace {
// Cuts each sequence into lines of widths[i] bases, the last one possibly shorter. widths needs a
// nonzero entry per contig, since the loop advances by it. The header line ends in "\n" even when
// eol is "\r\n", so the first contig's bases start at the same offset in both styles.
std::string fastaText(const std::vector<std::pair<std::string, std::string>>& contigs,
                      const std::vector<size_t>& widths, const char* eol = "\n") {
    std::string out;
    for (size_t i = 0; i < contigs.size(); i++) {
        out += ">" + contigs[i].first + " description\n";
        const std::string& seq = contigs[i].second;
        for (size_t p = 0; p < seq.size(); p += widths[i]) out += seq.substr(p, widths[i]) + eol;
    }
    return out;
}

std::string randomBases(std::mt19937& rng, size_t n) {
    // Lower case is mixed in because fetched bases are expected in upper case. The modulus below
    // must equal the number of letters here.
    static const char alphabet[] = "ACGTNacgtn";
    std::string s(n, 'A');
    for (char& c : s) c = alphabet[rng() % 10];
    return s;
}

// Builds a reader, returning what it printed and whether it threw.
std::string openError(const std::string& fasta) {
    testing::internal::CaptureStderr();
    try {
        FastaReader reader(fasta.c_str());
    } catch (const std::invalid_argument& e) {
        // The exception text is the same for different causes; the details are what went to
        // stderr.
        EXPECT_STREQ(e.what(), "Invalid input file");
        return testing::internal::GetCapturedStderr();
    }
    // Ends the capture on success too: gtest allows one stderr capture at a time, so the next one
    // would otherwise abort.
    testing::internal::GetCapturedStderr();
    return "opened";
}

// Begin is 0-based and end is exclusive, as fetch takes them.
struct Range {
    std::string contig;
    uint32_t begin, end;
};

// What samtools faidx prints for each range (upper-cased, joined).
std::vector<std::string> samtoolsFetch(const TempDir& dir, const std::string& fasta, const std::vector<Range>& ranges) {
    std::string list;
    // samtools regions are 1-based with an inclusive end, so begin gains 1 and end stays: {chrA,
    // 0, 5000} becomes chrA:1-5000.
    for (const Range& r : ranges) list += r.contig + ":" + std::to_string(r.begin + 1) + "-" + std::to_string(r.end) + "\n";
    std::string regions = dir.file("regions.txt", list);
    std::string out = dir.path() + "/samtools.out";
    EXPECT_EQ(std::system(("samtools faidx " + fasta + " -r " + regions + " > " + out + " 2>/dev/null").c_str()), 0);
    std::ifstream in(out);
    std::vector<std::string> seqs;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Each header line opens the next result and the wrapped lines after it are joined, so
        // results line up with the ranges by index.
        if (line[0] == '>') {
            seqs.emplace_back();
            continue;
        }
        for (char& c : line) c = char(toupper((unsigned char)c));
        seqs.back() += line;
    }
    return seqs;
}
}  // namespace

// Random ranges (inside, across line ends, past the contig end) against
// samtools, through the reader and through clones on 8 threads at once.
TEST(FastaReader, RandomRangesMatchSamtools) {
    TempDir dir;
    // A fixed seed gives the same contigs and ranges on each run, so a reported range index can be
    // looked up again.
    std::mt19937 rng(20161130);
    std::vector<std::pair<std::string, std::string>> contigs = {
        {"chrA", randomBases(rng, 5000)}, {"chrB", randomBases(rng, 777)}, {"chrC", randomBases(rng, 12345)}};
    // The widths cover different layouts: chrB's 777 bases fill exactly 111 lines of 7, and chrC's
    // 12345 bases fit on one line of 13000.
    std::string fasta = dir.file("ref.fa", fastaText(contigs, {60, 7, 13000}));
    ASSERT_EQ(std::system(("samtools faidx " + fasta).c_str()), 0);

    std::vector<Range> ranges;
    for (int i = 0; i < 400; i++) {
        const auto& c = contigs[rng() % contigs.size()];
        uint32_t len = uint32_t(c.second.size());
        // Begin lies inside the contig and the range holds 1 to 3000 bases, so none is empty,
        // while the end may pass the contig's end.
        uint32_t b = rng() % len;
        uint32_t e = b + 1 + rng() % (i % 4 == 0 ? 200 : 3000);
        ranges.push_back({c.first, b, e});
    }
    ranges.push_back({"chrA", 0, 5000});
    // Begins at the last base of chrB and ends past it, so one base is expected.
    ranges.push_back({"chrB", 776, 800});
    std::vector<std::string> expected = samtoolsFetch(dir, fasta, ranges);
    ASSERT_EQ(expected.size(), ranges.size());

    // Collects the indexes of failing ranges instead of asserting, so that each thread can report
    // into its own vector. The buffer exceeds the longest possible result, the 5000 bases of chrA.
    auto check = [&](FastaReader& reader, std::vector<int>& failures) {
        std::vector<char> buf(20000);
        for (size_t i = 0; i < ranges.size(); i++) {
            int n = reader.fetch(ranges[i].contig.c_str(), ranges[i].begin, ranges[i].end, buf.data());
            // A negative count must be caught first, as the cast to size_t would turn it into a
            // huge length.
            if (n < 0 || std::string(buf.data(), size_t(n)) != expected[i]) failures.push_back(int(i));
        }
    };
    FastaReader reader(fasta.c_str());
    std::vector<int> failures;
    check(reader, failures);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(failures.empty()) << "first failing range " << failures.front();

    // Sized before the threads start, with one slot each, so no lock is needed.
    std::vector<std::vector<int>> threadFailures(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // Each thread copies the reader for itself; the original does no fetching while the
            // threads run.
            FastaReader clone(reader);
            for (int round = 0; round < 3; round++) check(clone, threadFailures[t]);
        });
    // Joining must come before the results are read, and before the locals that the threads hold
    // by reference go away.
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; t++) EXPECT_TRUE(threadFailures[t].empty()) << "thread " << t;
    // The clones read at their own offsets: the owner still reads correctly.
    failures.clear();
    check(reader, failures);
    EXPECT_TRUE(failures.empty());
}

// Hand-made index: 1000 bases at offset 6, 60 per line; "\n" and "\r\n" lines.
TEST(FastaReader, LineLayoutAndClipping) {
    for (const char* eol : {"\n", "\r\n"}) {
        TempDir dir;
        std::mt19937 rng(7);
        std::string seq = randomBases(rng, 1000);
        std::string text = ">c1 x\n";
        for (size_t p = 0; p < seq.size(); p += 60) text += seq.substr(p, 60) + eol;
        std::string fasta = dir.file("ref.fa", text);
        dir.file("ref.fa.fai", "c1\t1000\t6\t60\t" + std::to_string(60 + strlen(eol)) + "\n");
        FastaReader reader(fasta.c_str());
        std::string upper = seq;
        for (char& c : upper) c = char(toupper((unsigned char)c));
        char buf[64];
        struct Case { uint32_t begin, end; int count; };
        // Ends past the contig are clipped: 995-1010 gives 5 bases. A begin at the contig end, an
        // empty range and a reversed one give 0, which is not an error.
        for (Case c : {Case{995, 1010, 5}, Case{1000, 1010, 0}, Case{10, 10, 0}, Case{58, 62, 4}, Case{0, 60, 60},
                       Case{59, 61, 2}, Case{20, 5, 0}}) {
            ASSERT_EQ(reader.fetch("c1", c.begin, c.end, buf), c.count) << c.begin << "-" << c.end;
            EXPECT_EQ(std::string(buf, size_t(c.count > 0 ? c.count : 0)), upper.substr(c.begin, size_t(c.count > 0 ? c.count : 0)));
        }
        testing::internal::CaptureStderr();
        // An unknown contig is reported by the return value alone, with nothing printed.
        EXPECT_EQ(reader.fetch("c2", 0, 10, buf), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(FastaReader, OpenErrors) {
    TempDir dir;
    const std::string fa = ">c1\nACGT\n";
    // The columns are name, length, offset of the first base, bases per line and bytes per line.
    const std::string fai = "c1\t4\t4\t4\t5\n";
    // An empty faiName means that no index is written. "%s" in the message stands for the FASTA
    // path, which is known only once the directory exists.
    struct Case { std::string fasta, faiName, faiText, message; };
    // The index may be named by adding .fai or by replacing .fa with it. Spaces instead of tabs, a
    // missing column, a non-number, zero bases per line and a repeated name are refused, but an
    // empty index opens.
    std::vector<Case> cases = {
        {"ref.fa", "ref.fa.fai", fai, "opened"},
        {"ref.fa", "ref.fai", fai, "opened"},
        {"ref.fa", "", "", "Failed to find FASTA index file for %s\n"},
        {"reffile", "", "", "Failed to find FASTA index file for %s\n"},
        {"ref.fa", "ref.fa.fai", "c1\t4\t4\t4\n", "Malformed FASTA index entry at line 1\n"},
        {"ref.fa", "ref.fa.fai", "c1 4 4 4 5\n", "Malformed FASTA index entry at line 1\n"},
        {"ref.fa", "ref.fa.fai", fai + "c2\t4\tx\t4\t5\n", "Malformed FASTA index entry at line 2\n"},
        {"ref.fa", "ref.fa.fai", fai + "c2\t4\t4\t0\t5\n", "Malformed FASTA index entry at line 2\n"},
        {"ref.fa", "ref.fa.fai", fai + "c1\t4\t4\t4\t5\n", "Duplicate FASTA index entry at line 2\n"},
        {"ref.fa", "ref.fa.fai", "", "opened"},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        // Each case needs a fresh directory: an index left by an earlier case would be found by
        // the ones that expect none.
        TempDir d;
        std::string fasta = d.file(c.fasta, fa);
        if (!c.faiName.empty()) d.file(c.faiName, c.faiText);
        std::string expected = c.message;
        if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, fasta);
        EXPECT_EQ(openError(fasta), expected) << "case " << i;
    }
    // Compares the start only; the reason after the colon is left open.
    EXPECT_EQ(openError(dir.path() + "/missing.fa").rfind("Failed to open FASTA file " + dir.path() + "/missing.fa: ", 0), 0u);
}

TEST(FastaReader, TruncatedContig) {
    TempDir dir;
    std::string fasta = dir.file("ref.fa", ">c1\nACGTACGTAC\nACG");
    // The index promises 30 bases, while the file holds 10 + 3 = 13. Fetching 0-12 therefore
    // works, but 5-20 runs out of data.
    dir.file("ref.fa.fai", "c1\t30\t4\t10\t11\n");
    FastaReader reader(fasta.c_str());
    char buf[32];
    EXPECT_EQ(reader.fetch("c1", 0, 12, buf), 12);
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.fetch("c1", 5, 20, buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Truncated contig c1 in FASTA file " + fasta + "\n");
    // A clone prints the same message for itself, and the failures do not spoil the original,
    // which then still fetches 2-6.
    FastaReader clone(reader);
    testing::internal::CaptureStderr();
    EXPECT_EQ(clone.fetch("c1", 0, 30, buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Truncated contig c1 in FASTA file " + fasta + "\n");
    EXPECT_EQ(reader.fetch("c1", 2, 6, buf), 4);
    EXPECT_EQ(std::string(buf, 4), "GTAC");
}

TEST(FastaReader, ContigsAndSave) {
    TempDir dir;
    std::string fasta = dir.file("ref.fa", ">zz\nAC\n>aa\nGTT\n");
    ASSERT_EQ(std::system(("samtools faidx " + fasta).c_str()), 0);
    FastaReader reader(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reader.getContigs(contigs, byName);
    // The second call must replace the earlier contents, not add to them: the size stays 2.
    reader.getContigs(contigs, byName);
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_STREQ(contigs[0].name, "zz");
    EXPECT_EQ(contigs[0].length, 2u);
    EXPECT_STREQ(contigs[1].name, "aa");
    EXPECT_EQ(contigs[1].length, 3u);
    EXPECT_EQ(byName["aa"], 1);

    std::string saved = dir.path() + "/saved.fai";
    ASSERT_EQ(reader.index->save(saved.c_str()), 0);
    std::ifstream in(saved);
    std::stringstream text;
    text << in.rdbuf();
    // Contigs come back in file order, but the saved index is sorted by name. aa starts at 11:
    // ">zz\nAC\n" takes 7 bytes and ">aa\n" 4 more.
    EXPECT_EQ(text.str(), "aa\t3\t11\t3\t4\nzz\t2\t4\t2\t3\n");
}

// An index that does not describe the file (shifted, or made for the file
// with other line ends) fails the contig's first fetch instead of handing
// out the wrong bases.
TEST(FastaReader, IndexThatDoesNotMatchTheFile) {
    TempDir dir;
    const std::string seq = "ACGTACGTACGTACGTACGTAC";  // 22 bases, lines of 10
    // With "\n" the 22 bases take 11 + 11 + 3 = 25 bytes, so c2's bases start at 16 + 25 + 16 =
    // 57.
    const std::string lf = fastaText({{"c1", seq}, {"c2", seq}}, {10, 10});
    const std::string crlf = fastaText({{"c1", seq}, {"c2", seq}}, {10, 10}, "\r\n");
    // c1 starts after ">c1 description\n" (16 bytes); c2 after c1's 3 lines.
    const std::string lfIndex = "c1\t22\t16\t10\t11\nc2\t22\t57\t10\t11\n";
    const std::string crlfIndex = "c1\t22\t16\t10\t12\nc2\t22\t59\t10\t12\n";
    struct Case {
        std::string name, fasta, fai;
        bool ok;
    } cases[] = {
        {"lf", lf, lfIndex, true},
        {"crlf", crlf, crlfIndex, true},
        {"shifted", lf, "c1\t22\t17\t10\t11\nc2\t22\t58\t10\t11\n", false},
        {"early", lf, "c1\t22\t15\t10\t11\nc2\t22\t56\t10\t11\n", false},
        {"crlf_file_lf_index", crlf, lfIndex, false},
        {"lf_file_crlf_index", lf, crlfIndex, false},
        {"longer", lf, "c1\t23\t16\t10\t11\nc2\t22\t57\t10\t11\n", false},
        {"shorter", lf, "c1\t21\t16\t10\t11\nc2\t22\t57\t10\t11\n", false},
    };
    for (const Case& c : cases) {
        // All cases share one directory, so each uses its own file name to keep the indexes apart.
        const std::string fasta = dir.file(c.name + ".fa", c.fasta);
        dir.file(c.name + ".fa.fai", c.fai);
        FastaReader reader(fasta.c_str());
        char out[32];
        testing::internal::CaptureStderr();
        // Asks for the 22 bases the file really has. The "longer" case must still fail, although
        // every base asked for exists, because its index claims 23.
        const int got = reader.fetch("c1", 0, 22, out);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(got, 22) << c.name;
            EXPECT_EQ(std::string(out, 22), seq) << c.name;
            EXPECT_EQ(err, "") << c.name;
        } else {
            EXPECT_EQ(got, -1) << c.name;
            EXPECT_NE(err.find("Malformed FASTA index entry at line 1\n"), std::string::npos) << c.name << ": " << err;
            // Once found, the contig stays refused without looking again.
            testing::internal::CaptureStderr();
            EXPECT_EQ(reader.fetch("c1", 0, 5, out), -1) << c.name;
            testing::internal::GetCapturedStderr();
        }
    }
}
