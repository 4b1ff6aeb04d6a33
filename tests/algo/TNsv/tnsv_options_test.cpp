// The option-map constructor another algo uses to build TNsv: the keys
// only it accepts, syn_mode by presence, the strict flag, and the checks it
// shares with the command line.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "algo/TNsv/TNsv.h"
#include "driver/fastareader.h"
#include "readdata/bamhandle.h"
#include "readdata/readcache.h"

namespace {

// The path is built from the place of this source file, so the tests do not depend on the working
// directory. It needs __FILE__ to have a directory before tests, as an absolute path does.
std::string example(const char* file) {
    std::string here = __FILE__;  // tests/algo/TNsv/tnsv_options_test.cpp
    return here.substr(0, here.rfind("/tests/")) + "/examples/" + file;
}

// The example BAM holds one sample, SAMPLE1, in two read groups.
struct RunContext {
    // The cache is given the raw pointer held by input, so input has to be declared before cache:
    // members are built in that order and destroyed in reverse. The context in turn points into
    // this object, which must therefore stay in place and outlive each TNsv built from it.
    RunContext()
        : input(openBamHandle(example("sample.bam").c_str(), nullptr, true)),
          cache({input.get()}),
          reference(example("ref.fa").c_str()) {
        context.reads = &cache;
        context.reference = &reference;
    }
    // Returns the message of the invalid_argument, or an empty string when construction succeeds.
    // Other exceptions pass through and fail the test. nOutputs may be at most 2, the size of the
    // outputs array.
    std::string build(const OptionMap& options, bool strict, std::unique_ptr<TNsv>& algo, int nOutputs = 1) {
        const char* outputs[] = {"novo_sv.data", "extra"};
        try {
            // If the constructor throws, reset is not reached and algo keeps what it held before.
            algo.reset(new TNsv(&context, "TNscope", options, nOutputs, outputs, strict));
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    }
    std::unique_ptr<BAMHandle> input;
    ReadCache cache;
    FastaReader reference;
    DriverContext context;
};

TEST(TNsvOptions, OptionMapConstructor) {
    RunContext run;
    std::unique_ptr<TNsv> algo;
    ASSERT_EQ(run.build({{"tumor_sample", "SAMPLE1"}, {"syn_mode", "0"}, {"max_isize", "2000"},
                         {"min_isize", "-300"}, {"min_mut_len", "12"}, {"max_seq_padding", "99"}},
                        false, algo),
              "");
    EXPECT_EQ(algo->params.synMode, 1);  // present: on, whatever the value
    EXPECT_EQ(algo->params.maxIsize, 2000);
    EXPECT_EQ(algo->params.minIsize, -300);
    EXPECT_EQ(algo->params.minMutLen, 12);
    EXPECT_EQ(algo->params.maxSeqPadding, 99);
    // No option above sets this value or the next two, so they show what TNsv uses by itself.
    EXPECT_EQ(algo->params.minReadSupport, 3);
    EXPECT_EQ(algo->params.initMinReadSupport, 1);
    EXPECT_EQ(algo->params.maxLocusGap, 0);
    EXPECT_EQ(algo->outputPath, "novo_sv.data");
    // Sample ids count from 0, and the BAM has one sample; -1 marks the normal sample that was not
    // named.
    EXPECT_EQ(algo->tumorSampleId, 0);
    EXPECT_EQ(algo->normalSampleId, -1);
    EXPECT_EQ(algo->modes, 3u);
    ASSERT_EQ(algo->outputFiles.size(), 1u);
    EXPECT_EQ(algo->outputFiles[0].path, "novo_sv.data");

    // The first two cases differ only in strict: the same unknown key is ignored without it and
    // rejected with it. A normal sample alone is not enough, and having neither sample gives its
    // own message, not the one for a missing tumor.
    const struct {
        OptionMap options;
        bool strict;
        int nOutputs;
        std::string error;
    } cases[] = {
        {{{"tumor_sample", "SAMPLE1"}, {"pcr_indel_model", "none"}}, false, 1, ""},
        {{{"tumor_sample", "SAMPLE1"}, {"pcr_indel_model", "none"}}, true, 1, "TNscope: unknown option"},
        {{{"tumor_sample", "SAMPLE1"}}, false, 0, "TNscope: missing output file"},
        {{{"tumor_sample", "SAMPLE1"}}, false, 2, "TNscope: extra argument after output"},
        {{{"tumor_sample", "SAMPLE1"}, {"max_isize", "1e3"}}, false, 1, "TNscope: Invalid max_isize 1e3"},
        {{{"tumor_sample", "SAMPLE1"}, {"normal_sample", "SAMPLE2"}}, false, 1,
         "TNscope: normal sample id not initialized"},
        {{{"normal_sample", "SAMPLE1"}}, false, 1, "TNscope: tumor sample id not initialized"},
        {{}, false, 1, "TNscope: unmatched sample name"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TNsv> a;
        EXPECT_EQ(run.build(c.options, c.strict, a, c.nOutputs), c.error) << c.error;
    }
}

TEST(TNsvOptions, ReferenceAndReadsAreRequired) {
    RunContext run;
    const char* outputs[] = {"ev.txt"};
    const OptionMap options = {{"tumor_sample", "SAMPLE1"}};
    // Builds TNsv with the given inputs, either of which may be null, and returns the error text.
    // Both missing must be reported in one message, not just the first one found.
    auto error = [&](FastaReader* reference, ReadCache* reads) -> std::string {
        DriverContext context;
        context.reference = reference;
        context.reads = reads;
        try {
            TNsv algo(&context, "TNsv", options, 1, outputs, false);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error(nullptr, &run.cache), "TNsv: missing reference");
    EXPECT_EQ(error(nullptr, nullptr), "TNsv: missing reference and bam input");
    EXPECT_EQ(error(&run.reference, nullptr), "TNsv: missing bam input");
    EXPECT_EQ(error(&run.reference, &run.cache), "");
}

}  // namespace
