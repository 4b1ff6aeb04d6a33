/*
 * Builds ReadWriter algos from lists of words and checks two stages: what construction alone
 * records, and which output format holds once the outputs are opened. Both tests go through a
 * context that owns the input handle, the read cache over it and the driver context pointing at
 * that cache. Its build step turns words into an argv and a construction error into a returned
 * string, so one table can mix good and refused command lines.
 */
#include "algo/readproc/readwriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/readcache.h"

namespace {

// Cuts __FILE__ at its last "/tests/", so the compiler must be given a path with a directory
// before that part: /src/tests/algo/x.cpp leads to /src/examples/sample.bam.
std::string exampleBam() {
    std::string here = __FILE__;  // tests/algo/readproc/readwriter_test.cpp
    return here.substr(0, here.rfind("/tests/")) + "/examples/sample.bam";
}

// Emptied first, because the tests check that some files do not exist and leftovers of an earlier
// run would fail them.
std::string scratch(const std::string& name) {
    std::string dir = std::string(TEST_BINARY_DIR) + "/scratch_" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A run context over the example BAM, as the entry point builds it.
struct RunContext {
    RunContext() : input(openBamHandle(exampleBam().c_str(), nullptr, true)), cache({input.get()}) {
        context.reads = &cache;
        context.commandLine = "driver -i sample.bam";
    }
    // Builds the algo from its words, or returns the construction error.
    std::string build(std::vector<std::string> words, std::unique_ptr<ReadWriter>& algo) {
        // The pointers lead into words, which is taken by value so that the strings are writable
        // and live until the constructor returns.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        // getopt keeps its position in a global; 0 makes glibc start its scan afresh for each new
        // argv.
        optind = 0;
        try {
            // If the constructor throws, reset is not reached and algo stays null, which the
            // callers test for.
            algo.reset(new ReadWriter(&context, int(argv.size()), argv.data()));
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    }
    // Declaration order matters: the cache is built from input.get(), and destruction in reverse
    // order lets the handle outlive it.
    std::unique_ptr<BAMHandle> input;
    ReadCache cache;
    DriverContext context;
};

}  // namespace

TEST(ReadWriter, OptionsFillTheWriterOptionsInCommandLineOrder) {
    std::string dir = scratch("readwriter_options");
    std::string out = dir + "/out.bam";
    // The later word wins between the two ways to set a key: 3 and then bam_compression=5 leaves
    // 5, while 5 and then 2 leaves 2. The format is kept as typed, "Cram", at this stage.
    struct Case {
        std::vector<std::string> words;
        std::string error;
        WriterOptions options;
        std::string format;
    } cases[] = {
        {{"ReadWriter", out}, "", {}, ""},
        {{"ReadWriter", "--bam_compression", "3", "--cram_options", "bam_compression=5,use_rans=1", out},
         "",
         {{"bam_compression", "5"}, {"use_rans", "1"}},
         ""},
        {{"ReadWriter", "--cram_options", "bam_compression=5", "--bam_compression", "2", "--output_format",
          "Cram", out},
         "",
         {{"bam_compression", "2"}},
         "Cram"},
        {{"ReadWriter"}, "ReadWriter: missing output file", {}, ""},
        {{"ReadWriter", out, out}, "ReadWriter: extra argument after output", {}, ""},
        {{"ReadWriter", "--bam_compresion", "1", out}, "ReadWriter: unknown option", {}, ""},
    };
    RunContext run;
    for (const Case& c : cases) {
        std::unique_ptr<ReadWriter> algo;
        EXPECT_EQ(run.build(c.words, algo), c.error);
        if (!algo) continue;
        EXPECT_EQ(algo->writerOptions, c.options);
        EXPECT_EQ(algo->outputFormat, c.format);
        EXPECT_EQ(algo->outputPath, out);
        EXPECT_EQ(algo->modes, 3u);  // traversal and sharded traversal
        std::string words;
        for (const auto& w : c.words) words += " " + w;
        EXPECT_EQ(algo->commandLine, "driver -i sample.bam --algo" + words);
        EXPECT_FALSE(algo->skipsNoCoor());
        // Recorded, for the driver to check and open: the output and the
        // indexes its writer may make.
        std::vector<std::string> recorded;
        for (const Algo::FileUse& f : algo->outputFiles) recorded.push_back(f.path + " " + f.use);
        // The .bai entry is expected for every accepted case; the Cram case adds a third entry
        // after it.
        std::vector<std::string> expected = {out + " output", out + ".bai output index"};
        if (c.format == "Cram") expected.push_back(out + ".crai output index");
        EXPECT_EQ(recorded, expected);
    }
    // Construction opens nothing.
    EXPECT_NE(access(out.c_str(), F_OK), 0);

    std::unique_ptr<ReadWriter> algo;
    // The words are valid, so the null reads pointer alone must bring the error.
    run.context.reads = nullptr;
    EXPECT_EQ(run.build({"ReadWriter", out}, algo), "ReadWriter: missing bam input");
}

TEST(ReadWriter, OutputFormatComesFromTheOptionOrTheName) {
    std::string dir = scratch("readwriter_format");
    const std::string noCram = "CramWriter: cram output requires reference";
    const std::string sam = "ReadWriter: SAM output is not written; name the output .bam or .cram";
    // An option beats the name's ending, and case is ignored: e.cram with bAm gives bam. A leading
    // dot, or a dot in a directory name, is no ending, so .hidden and v1.2/out fall back to bam.
    struct Case {
        std::string name;
        std::string option;
        std::string format;   // after init
        std::string error;    // what init throws (a part of it)
        std::string refusal = "";  // of construction: an ending the writers do not make
    } cases[] = {
        {"a.bam", "", "bam", ""},        {"b.CRAM", "", "cram", noCram},
        {"c.cram", "", "cram", noCram},  {"d.bam", "CRAM", "cram", noCram},
        {"e.cram", "bAm", "bam", ""},    {"f.bam", "sam", "sam", "ReadWriter: Invalid output_format sam"},
        {"g.BAM", "", "bam", ""},        {"plain", "", "bam", ""},
        {".hidden", "", "bam", ""},      {"v1.2/out", "", "bam", ""},
        {"h.sam", "", "", "", sam},      {"i.SAM", "BAM", "", "", sam},
        {"j.sam.gz", "", "", "", "ReadWriter: GZ output is not written; name the output .bam or .cram"},
        {"k.fastq", "CRAM", "", "", "ReadWriter: FASTQ output is not written; name the output .bam or .cram"},
    };
    std::filesystem::create_directories(dir + "/v1.2");
    RunContext run;
    for (const Case& c : cases) {
        std::unique_ptr<ReadWriter> algo;
        std::vector<std::string> words = {"ReadWriter"};
        if (!c.option.empty()) words.insert(words.end(), {"--output_format", c.option});
        words.push_back(dir + "/" + c.name);
        ASSERT_EQ(run.build(words, algo), c.refusal) << c.name;
        if (!algo) {
            EXPECT_NE(access((dir + "/" + c.name).c_str(), F_OK), 0) << c.name << ": refused, yet made";
            continue;
        }
        // Any of the three calls may throw. The format is compared even then, so it has to be
        // settled before the cram error for the lacking reference.
        std::string error;
        try {
            algo->openOutputs();
            algo->init();
            algo->finish();
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        EXPECT_EQ(algo->outputFormat, c.format) << c.name;
        // An empty expectation needs its own branch, since find("") succeeds in any string and
        // would hide an error.
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.name;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

