// TNscope's small-variant caller built from an option map: its defaults,
// the syn level from syn_mode and syndbgmode, explicit options over the syn
// defaults, its thresholds held per caller, refused threshold values, and
// the header lines each level declares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/onco/tnhaplotypernovo.h"
#include "driver/fastareader.h"
#include "readdata/bamhandle.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

// The examples folder is found from __FILE__: everything before the last "/tests/" is taken as the
// root. Without such a part rfind gives npos and the whole path is kept.
std::string novoExample(const char* file) {
    std::string here = __FILE__;  // tests/algo/onco/novo_options_test.cpp
    return here.substr(0, here.rfind("/tests/")) + "/examples/" + file;
}

// The example BAM holds one sample, SAMPLE1: a tumour-only run.
struct NovoRun {
    NovoRun()
        : input(openBamHandle(novoExample("sample.bam").c_str(), nullptr, true)),
          cache({input.get()}),
          reference(novoExample("ref.fa").c_str()) {
        // The context points at members of this object, so a copied NovoRun would still refer to
        // the original's cache and reference.
        context.reads = &cache;
        context.reference = &reference;
    }
    // The caller, or the text of the error that refused it.
    std::string build(OptionMap options, std::unique_ptr<TNhaplotyperNovo>& algo, const char* env = nullptr) {
        // emplace adds the sample only if the test has not set tumor_sample itself.
        options.emplace("tumor_sample", "SAMPLE1");
        const char* outputs[] = {"novo_hap.vcf"};
        if (env)
            setenv("syndbgmode", env, 1);
        else
            unsetenv("syndbgmode");
        std::string error;
        try {
            // A constructor that throws leaves algo as it was; an exception of another type than
            // invalid_argument passes through and fails the test.
            algo.reset(new TNhaplotyperNovo(&context, "TNscope", options, 1, outputs));
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        // The variable is process-wide, so it is removed again before other tests run.
        unsetenv("syndbgmode");
        return error;
    }
    // Declaration order matters: cache is built from input and, being declared later, is also
    // destroyed before it.
    std::unique_ptr<BAMHandle> input;
    ReadCache cache;
    FastaReader reference;
    DriverContext context;
};

TEST(NovoOptions, LevelsAndDefaults) {
    NovoRun run;
    const OptionMap syn = {{"syn_mode", nullptr}};
    // A variable of 0 to 4 wins over syn_mode, so "0" switches syn off; 7, -1 and abc leave the
    // level the option gave. In the last case explicit options replace single syn defaults: mapq
    // goes from 6 to 20, pcr from 0 to 1, and flags from 0x03 to 0x06, losing bit 0x01 and gaining
    // 0x04, while assemble 4 and maxError 3.0 stay.
    struct Case {
        const char* what;
        OptionMap options;
        const char* env;
        int level;
        int mapq, pcr, assemble;
        double maxError;
        uint8_t flags;
    } cases[] = {
        {"defaults", {}, nullptr, 0, 20, 3, 1, 2.0, 0x00},
        {"syn_mode", syn, nullptr, 4, 6, 0, 4, 3.0, 0x03},
        {"syndbgmode 2", {}, "2", 2, 6, 0, 4, 3.0, 0x03},
        {"syndbgmode 0 over syn_mode", syn, "0", 0, 20, 3, 1, 2.0, 0x00},
        {"syndbgmode 7 ignored", syn, "7", 4, 6, 0, 4, 3.0, 0x03},
        {"syndbgmode -1 ignored", syn, "-1", 4, 6, 0, 4, 3.0, 0x03},
        {"syndbgmode abc ignored", {}, "abc", 0, 20, 3, 1, 2.0, 0x00},
        {"explicit options over syn defaults",
         {{"syn_mode", nullptr}, {"min_mapq", "20"}, {"pcr_indel_model", "hostile"}, {"no_mapq_cap", "0"},
          {"filter_str_contraction", "1"}},
         nullptr, 4, 20, 1, 4, 3.0, 0x06},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TNhaplotyperNovo> algo;
        ASSERT_EQ(run.build(c.options, algo, c.env), "") << c.what;
        const TNhaplotyper::Param& p = algo->param;
        EXPECT_EQ(algo->novo.synLevel, c.level) << c.what;
        EXPECT_EQ(p.minMappingQuality, c.mapq) << c.what;
        // One option, min_mapq, sets all three mapping-quality limits.
        EXPECT_EQ(p.activeMinMapQual, c.mapq) << c.what;
        EXPECT_EQ(p.regionMinMapQual, c.mapq) << c.what;
        EXPECT_EQ(p.pcrIndelModel, c.pcr) << c.what;
        EXPECT_EQ(p.assembleMode, c.assemble) << c.what;
        EXPECT_EQ(p.maxErrorPerRead, c.maxError) << c.what;
        EXPECT_EQ(p.flags, c.flags) << c.what;
        EXPECT_TRUE(p.perSampleRankSums) << c.what;
        EXPECT_EQ(p.filterTAltFrac, 0.015) << c.what;
        EXPECT_EQ(algo->novo.sigThresholdFactor, 0.5);
        EXPECT_EQ(algo->novo.tumorAfFloor, 0.0);
        EXPECT_EQ(algo->novo.normalAfFloor, 0.2);
        EXPECT_EQ(algo->outputPath, "novo_hap.vcf");
    }
}

// The changed caller is built first, so a table shared between callers would show the 3 in second
// as well.
TEST(NovoOptions, ThresholdsPerCaller) {
    NovoRun run;
    std::unique_ptr<TNhaplotyperNovo> first, second;
    ASSERT_EQ(run.build({{"syn_mode", nullptr}, {"indel:chrx:syn_cluster_min_ed", "3"}}, first), "");
    ASSERT_EQ(run.build({{"syn_mode", nullptr}}, second), "");
    const SynThresholds defaults;
    for (int t = 0; t < SynThresholds::kTables; t++)
        for (int n = 0; n < SynThresholds::kNames; n++) {
            // The option's prefix picks the table: only the cell for indels on chrX may differ.
            const bool changed = t == SynThresholds::kIndelChrX && n == SynThresholds::kClusterMinEd;
            EXPECT_EQ(first->thresholds.value[size_t(t)][size_t(n)], changed ? 3 : defaults.value[size_t(t)][size_t(n)]);
            EXPECT_EQ(second->thresholds.value[size_t(t)][size_t(n)], defaults.value[size_t(t)][size_t(n)]);
        }

    std::unique_ptr<TNhaplotyperNovo> bad;
    // A decimal comma is refused instead of being read as 0.
    EXPECT_EQ(run.build({{"syn_mode", nullptr}, {"snv:syn_max_pv", "0,01"}}, bad),
              "TNscope: Invalid snv:syn_max_pv 0,01");
    // Here syn is on through the environment alone, at level 2, and the tables are read just the
    // same.
    EXPECT_EQ(run.build({{"indel:syn_homologuous_ecnt", "many"}}, bad, "2"),
              "TNscope: Invalid indel:syn_homologuous_ecnt many");
    // Syn off: the tables are not read.
    EXPECT_EQ(run.build({{"indel:syn_homologuous_ecnt", "many"}}, bad), "");
    // Names that are not thresholds are ignored, as every unknown option.
    EXPECT_EQ(run.build({{"snv:syn_no_such_threshold", "x"}, {"TNscope_only_option", "1"}}, bad), "");
}

TEST(NovoOptions, HeaderLinesPerLevel) {
    NovoRun run;
    for (const char* env : {"0", "1", "2", "3", "4"}) {
        std::unique_ptr<TNhaplotyperNovo> algo;
        ASSERT_EQ(run.build({}, algo, env), "");
        // Declares the lines in algo->header; the lookups below depend on this call.
        algo->headerLines();
        const int level = env[0] - '0';
        const char *number, *type, *description;
        for (const char* id : {"NLODF", "PV", "PV2", "TLOD", "NLOD"})
            EXPECT_TRUE(algo->header.getInfoDefinition(id, number, type, description)) << id << " level " << level;
        for (const char* id : {"AFDP", "DPHC", "ALTHC", "AFLOWMQ", "AFDPLOWMQ", "DPHCLOWMQ", "ALTHCLOWMQ"})
            EXPECT_TRUE(algo->header.getFormatDefinition(id, number, type, description)) << id << " level " << level;
        // The expected result is a comparison, so a line declared at too low a level fails as well
        // as a missing one.
        for (const char* id : {"TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ"})
            EXPECT_EQ(algo->header.getInfoDefinition(id, number, type, description), level >= 1)
                << id << " level " << level;
        for (const char* id : {"PVLOWMQ", "PVLOWMQ2"})
            EXPECT_EQ(algo->header.getInfoDefinition(id, number, type, description), level >= 3)
                << id << " level " << level;
        EXPECT_TRUE(algo->requestedAnnotations.count("FS"));
        EXPECT_TRUE(algo->requestedAnnotations.count("SOR"));
        EXPECT_TRUE(algo->requestedAnnotations.count("NBQPS"));
    }
}

}  // namespace

namespace {

// The read filter: at level 0 TNhaplotyper's (a tumour-only run holds every
// read to the tumour's rules: MAPQ and mate contig); at a syn level only the
// clip length counts. A read left out gets NaN against the first haplotype.
TEST(NovoOptions, ReadFilterPerLevel) {
    // The rows sit on both sides of the limits: length 30 stays and 29 goes at every level, MAPQ
    // 20 stays and 19 goes at level 0 only. A mate on another contig matters at level 0 only.
    NovoRun run;
    struct Row {
        int length, mapq;
        uint8_t extFlags;
        bool keep0, keepSyn;
    } rows[] = {
        {30, 60, 0, true, true},    {29, 60, 0, false, false}, {100, 19, 0, false, true},
        {100, 20, 0, true, true},   {100, 0, 0, false, true},  {100, 60, kExtMateOtherContig, false, true},
        {31, 6, 0, false, true},
    };
    // Sized once, since the clips point at the elements.
    std::vector<Read> reads(std::size(rows));
    std::vector<ReadClip> clips(std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        reads[i].mapq = uint8_t(rows[i].mapq);
        reads[i].extFlags = rows[i].extFlags;
        clips[i].read = &reads[i];
        // The clip starts at 5, so its length differs from its end: the 29-base clip ends at 34
        // and must still be refused.
        clips[i].readBeg = 5;
        clips[i].readEnd = 5 + rows[i].length;
    }
    const std::vector<Allele> haplotypes(2);
    for (const char* env : {"0", "1", "4"}) {
        std::unique_ptr<TNhaplotyperNovo> algo;
        ASSERT_EQ(run.build({}, algo, env), "");
        // engine is declared after algo and therefore destroyed before it.
        std::unique_ptr<Algo::Engine> engine(algo->createEngine(&run.context));
        auto* novo = dynamic_cast<TNhaplotyperNovo::Engine*>(engine.get());
        ASSERT_NE(novo, nullptr);
        std::vector<int> status(clips.size(), 0);
        // Two values for each clip, one per haplotype, row by row; -1.0 marks a cell the filter
        // has not touched.
        std::vector<double> likelihoods(clips.size() * 2, -1.0);
        novo->filterReads(haplotypes, clips, status, likelihoods);
        for (size_t i = 0; i < std::size(rows); i++) {
            const bool keep = env[0] == '0' ? rows[i].keep0 : rows[i].keepSyn;
            EXPECT_EQ(status[i], keep ? CLIP_PASS_BASE_FILTER : 0) << "level " << env << " row " << i;
            EXPECT_EQ(std::isnan(likelihoods[2 * i]), !keep) << "level " << env << " row " << i;
            // Only the first haplotype's cell may become NaN.
            EXPECT_EQ(likelihoods[2 * i + 1], -1.0);
        }
    }
}

}  // namespace
