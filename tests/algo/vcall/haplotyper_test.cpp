// The Haplotyper algo's settings and the pure parts of its calling: option
// grammars and errors, the derived ALT limit, the pileup table against its
// closed form, site alleles, the ALT cap, genotype likelihoods against a
// brute-force sum, the REF-tail trim and the phaser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/haplotyper.h"
#include "algo/vcall/phaser.h"
#include "haplotypertestutil.h"

namespace {

// The expected values are the largest ALT count A for which the C(A + P, P) genotypes of ploidy P
// do not exceed 1,000,000. For P = 2, A = 1412 gives 1413 * 1414 / 2 = 998,991, while 1413 would
// give 1,000,405. For P = 100000 one ALT already makes 100,001 genotypes and two make billions, so
// the limit is 1.
TEST(HaplotyperOptions, DerivedMaxAltAlleles) {
    EXPECT_EQ(Haplotyper::derivedMaxAltAlleles(1), 999999);
    EXPECT_EQ(Haplotyper::derivedMaxAltAlleles(2), 1412);
    EXPECT_EQ(Haplotyper::derivedMaxAltAlleles(3), 179);
    EXPECT_EQ(Haplotyper::derivedMaxAltAlleles(4), 67);
    EXPECT_EQ(Haplotyper::derivedMaxAltAlleles(100000), 1);
}

// Numbers follow the C base prefixes, so 0x20 is 32, 010 is 8 and 08 is an error. A leading plus
// appends to the current list, otherwise the list is replaced. One trailing comma is accepted and
// an empty text succeeds with an empty list, which the option handling later rejects (see the
// Errors test).
TEST(HaplotyperOptions, KmerSizeGrammar) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> sizes;
    } cases[] = {
        {"+35", true, {10, 25, 35}},   {"20,0x20", true, {20, 32}}, {"010,11", true, {8, 11}},
        {"30,", true, {30}},           {"", true, {}},             {"20x", false, {}},
        {"20,,30", false, {}},         {" 20", false, {}},         {"0x", false, {}},
        {"99999999999", false, {}},    {"08", false, {}},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh non-empty list, since that is what tells appending from
        // replacing: "+35" must keep 10 and 25, while "30," must drop them.
        std::vector<int> sizes{10, 25};
        EXPECT_EQ(Haplotyper::parseKmerSizes(c.text, sizes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(sizes, c.sizes) << c.text;
        }
    }
}

TEST(HaplotyperOptions, PhmmParamGrammar) {
    std::map<std::string, double> p;
    // The trailing comma is part of the check: one is accepted at the end, while a comma alone or
    // two in a row fail below.
    EXPECT_TRUE(Haplotyper::parsePhmmParam("mapQualCap=45,log10MismapRate=-3.5,", p));
    EXPECT_EQ(p["mapQualCap"], 45);
    EXPECT_EQ(p["log10MismapRate"], -3.5);
    // A repeated key is no error, and the last value wins.
    EXPECT_TRUE(Haplotyper::parsePhmmParam("a=1,a=2", p));
    EXPECT_EQ(p["a"], 2);
    // In "a=1,,b=2" and "a=1,b" the first pair is well formed, so one bad item has to fail the
    // whole text. What a failed parse leaves in the map is not checked.
    for (const char* bad : {"a", "a=", "a=1x", "a=1,,b=2", ",", "a=1,b"})
        EXPECT_FALSE(Haplotyper::parsePhmmParam(bad, p)) << bad;
}

TEST(HaplotyperOptions, Errors) {
    HaplotyperHarness h;
    // The words go to the constructor after the algo's name, and the message must match in full.
    // The kmer cases show two details: the message leaves out the leading plus, and an empty list
    // followed by "+" is still empty and still refused.
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"--bogus", "o.vcf"}, "Haplotyper: unknown option"},
        {{"--emit_mode", "most", "o.vcf"}, "Haplotyper: unknown emit mode most"},
        {{"--min_base_qual", "256", "o.vcf"}, "Haplotyper: invalid min_base_qual 256"},
        {{"--min_base_qual", "-1", "o.vcf"}, "Haplotyper: invalid min_base_qual -1"},
        {{"--min_map_qual", "3x", "o.vcf"}, "Haplotyper: invalid min_map_qual 3x"},
        {{"--max_alt_alleles", "-2", "o.vcf"}, "Haplotyper: invalid max_alt_alleles -2"},
        {{"--gq_bands", "5,3", "o.vcf"}, "Haplotyper: invalid GQ bands 5,3"},
        {{"--pcr_indel_model", "wild", "o.vcf"}, "Haplotyper: invalid PCR indel model wild"},
        {{"--ploidy", "0", "o.vcf"}, "Haplotyper: invalid ploidy 0"},
        {{"--kmer_sizes", "+20x", "o.vcf"}, "Haplotyper: kmer size list 20x"},
        {{"--kmer_sizes", "", "o.vcf"}, "Haplotyper: kmer size list "},
        {{"--kmer_sizes", "", "--kmer_sizes", "+", "o.vcf"}, "Haplotyper: kmer size list "},
        {{"--emit_mode", "gvcf", "--kmer_sizes", "", "o.g.vcf"}, "Haplotyper: kmer size list "},
        {{"--fg_min_base_qual", "300", "o.vcf"}, "Haplotyper: invalid fg_min_base_qual 300"},
        {{"--resample_read_len", "0", "o.vcf"}, "Haplotyper: invalid resample_read_len 0"},
        {{}, "Haplotyper: missing output file"},
        {{"o.vcf", "p.vcf"}, "Haplotyper: extra argument after output"},
        {{"--merge", "o.vcf", "p.vcf"}, "Haplotyper: --merge must not have input reference or bam files"},
        {{"--emit_mode", "gvcf", "--ploidy", "3", "--phasing", "1", "o.vcf"},
         "Haplotyper: phasing is only support for diploid samples"},
        {{"--phmm_param", "mapQualCap", "o.vcf"}, "Haplotyper: invalid phmm_param format mapQualCap"},
        {{"--phmm_param", "mapQualCap=300", "o.vcf"}, "Haplotyper: invalid phmm_param settings mapQualCap=300"},
        {{"--call_conf", "x", "o.vcf"}, "Haplotyper: Invalid call_conf x"},
    };
    for (const Case& c : cases) {
        try {
            // build() frees the previous Haplotyper before it constructs the next, so a
            // constructor that throws leaves nothing behind for the following case. An exception
            // of another type is not caught here and fails the test.
            h.build(c.words);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The harness context has a reference and a read cache, which would hide both of these errors,
    // so they need a context without inputs.
    DriverContext bare;
    bare.mode = kModeNonTraversal;
    for (auto [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--merge", "o.vcf"}, "Haplotyper: no partial files for merge"},
             {{"o.vcf"}, "Haplotyper: missing reference and bam input"}}) {
        try {
            h.build(words, &bare);
            ADD_FAILURE() << "no error for " << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(HaplotyperOptions, ModesAnnotationsAndPhasing) {
    HaplotyperHarness h;
    // Joins the names of the phasing FORMAT fields that the header defines, so "PGT PID" means
    // both and an empty string neither. The three pointers only receive outputs that are not
    // looked at.
    auto formats = [](Haplotyper& a) {
        const char *number, *type, *description;
        return std::string(a.header.getFormatDefinition("PGT", number, type, description) ? "PGT " : "") +
               (a.header.getFormatDefinition("PID", number, type, description) ? "PID" : "");
    };
    // build() destroys the previous Haplotyper, so every check on one of these references has to
    // come before the next build() call. The mode name is given in capitals here and in small
    // letters further down, and both are accepted.
    Haplotyper& gvcf = h.build({"--emit_mode", "GVCF", "--annotation", "AC,MQ0", "o.g.vcf"});
    EXPECT_EQ(gvcf.emitMode, kEmitGVCF);
    EXPECT_EQ(gvcf.callConf, 0);
    EXPECT_EQ(gvcf.emitConf, 0);
    // AC and MQ0 are asked for by name above and still must be absent in GVCF mode.
    for (const char* gone : {"AC", "AF", "AN", "QD", "MQ0"}) EXPECT_FALSE(gvcf.requestedAnnotations.count(gone)) << gone;
    EXPECT_EQ(gvcf.param.phasing, -1);
    EXPECT_NE(formats(gvcf).find("PGT PID"), std::string::npos);

    // Outside GVCF mode, phasing asked for at ploidy 3 is turned off without an error, whereas the
    // same request in GVCF mode throws (see the Errors test). The ALT limit follows the ploidy:
    // 179 for three.
    Haplotyper& variant = h.build({"--phasing", "1", "--ploidy", "3", "--pcr_indel_model", "none", "o.vcf"});
    EXPECT_EQ(variant.param.phasing, 0);
    EXPECT_EQ(formats(variant).find("PGT"), std::string::npos);
    EXPECT_EQ(variant.param.pcrIndelModel, 0);
    EXPECT_EQ(variant.param.maxAltAlleles, 179);

    // With no explicit --phasing, a triploid GVCF run is valid and simply has phasing off.
    Haplotyper& triploid = h.build({"--emit_mode", "gvcf", "--ploidy", "3", "o.g.vcf"});
    EXPECT_EQ(triploid.param.phasing, 0);
    EXPECT_EQ(formats(triploid).find("PGT"), std::string::npos);

    // "none" drops the default set, so only DP is left; MQ0 from the second option does not reach
    // the final set either.
    Haplotyper& only = h.build({"--annotation", "none,DP", "--annotation", "MQ0", "o.vcf"});
    EXPECT_EQ(only.requestedAnnotations, (std::set<std::string>{"DP"}));
    // An exclamation mark removes one annotation and keeps the other defaults, such as SOR. A
    // limit of 0 selects the derived one, 1412 for a diploid.
    Haplotyper& less = h.build({"--annotation", "!FS", "--max_alt_alleles", "0", "o.vcf"});
    EXPECT_FALSE(less.requestedAnnotations.count("FS"));
    EXPECT_TRUE(less.requestedAnnotations.count("SOR"));
    EXPECT_EQ(less.param.maxAltAlleles, 1412);
}

// The pileup table against log10(((P - k)(1 - e) + k e') / P) in long double.
TEST(HaplotyperPileupTable, ClosedForm) {
    HaplotyperHarness h;
    for (int P = 1; P <= 3; ++P) {
        Haplotyper& a = h.build({"--ploidy", std::to_string(P), "o.vcf"});
        // Checks one row, where entry k is for k of the chromosomes not carrying the read's base.
        // For ploidy 2, q 20 and k 1 the value is log10((0.99 + 0.00333) / 2), about -0.304.
        auto expect = [&](const double* row, int ploidy, long double e, long double eAlt, int q) {
            for (int k = 0; k <= ploidy; ++k) {
                long double v = std::log10(((ploidy - k) * (1 - e) + k * eAlt) / ploidy);
                // Quality 0 means e = 1, so entry 0 is log10(0). It needs its own check because
                // EXPECT_NEAR would subtract two infinities and get NaN.
                if (k == 0 && e == 1) {
                    EXPECT_TRUE(std::isinf(row[0]) && row[0] < 0);
                    continue;
                }
                EXPECT_NEAR(row[k], double(v), 2e-5) << "P " << P << " q " << q << " k " << k;
            }
        };
        for (int q = 0; q < 256; ++q) {
            const long double e = std::pow(10.0L, -q / 10.0L);
            expect(a.pileupRows[size_t(q)], P, e, e / 3, q);
            // Rows 257 to 512 repeat the qualities for a ploidy of at least 2, so they differ from
            // the first block only when the ploidy is 1.
            expect(a.pileupRows[size_t(257 + q)], std::max(P, 2), e, e / 3, q);
            if (P >= 2) {
                // This compares pointers, not values: from ploidy 2 on, the second block has to
                // share the storage of the first.
                EXPECT_EQ(a.pileupRows[size_t(257 + q)], a.pileupRows[size_t(q)]);
            }
        }
        // Row 256 lies outside the quality range and uses one error, 10^-4.5, for both terms
        // instead of a third of it for the ALT. Entry P is therefore log10(e), exactly -4.5.
        const long double e = std::pow(10.0L, -4.5L);
        expect(a.pileupRows[256], P, e, e, 256);
        EXPECT_EQ(a.pileupRows[256][0], -0.000013733814532412263);
        EXPECT_EQ(a.pileupRows[256][P], -4.5);
        // There are 257 rows of P + 1 entries. Haploid calling adds 256 diploid rows of 3 entries,
        // which is 768, so P = 1 needs 514 + 768 = 1282 and P = 2 needs 771.
        EXPECT_EQ(a.pileupBuffer.size(), size_t(257 * (P + 1) + (P == 1 ? 768 : 0)));
    }
}

// ---------------------------------------------------------------------------
// Site alleles

SiteAllele entry(int hap, const char* ref, int refLength, const char* alt, int altLength, int mark) {
    return SiteAllele{hap, ref, refLength, alt, altLength, mark};
}

std::string text(const Allele& a) {
    if (isNonRefAllele(a)) return "<NON_REF>";
    return std::string(a.bases, size_t(a.length));
}

TEST(HaplotyperSites, TwoDeletionLengthsAndSnpWithDeletion) {
    const char* ref = "ACGTTG";
    std::vector<char> buffer;
    // An extended ALT such as AG occurs neither in ref nor in its entry, so its bases need storage
    // of their own. With the room reserved, appending to the buffer cannot move bytes that alleles
    // already point at.
    buffer.reserve(64);
    std::vector<Allele> alts;
    std::vector<std::vector<int>> haps;
    bool allSnp = true;
    // Haplotype 1 deletes CG, haplotype 2 deletes C: REF spans the longer.
    int U = buildSiteAlleles({entry(1, ref, 3, "A", 1, 1), entry(2, ref, 2, "A", 1, 1)}, 4, false, buffer, alts,
                             haps, allSnp);
    EXPECT_EQ(U, 3);
    EXPECT_FALSE(allSnp);
    ASSERT_EQ(alts.size(), 2u);
    EXPECT_EQ(text(alts[0]), "A");
    EXPECT_EQ(text(alts[1]), "AG");  // the base the shorter deletion keeps
    EXPECT_EQ(alts[1].trailingRef, 1);
    // The first list belongs to REF and takes the haplotypes without an entry, here 0 and 3 of the
    // four; the others follow the order of alts.
    EXPECT_EQ(haps, (std::vector<std::vector<int>>{{0, 3}, {1}, {2}}));

    // A SNP and a two-base deletion, then the same SNP again: one ALT for it.
    buffer.clear();
    // The outputs still hold the first site and must be replaced, not appended to. REF becomes
    // ACG, so the SNP's T is extended with CG to TCG and has 2 trailing reference bases. All three
    // haplotypes carry an ALT, which leaves the REF list empty, and <NON_REF> has no carriers.
    U = buildSiteAlleles({entry(0, ref, 1, "T", 1, 0), entry(1, ref, 3, "A", 1, 1), entry(2, ref, 1, "T", 1, 0)}, 3,
                         true, buffer, alts, haps, allSnp);
    EXPECT_EQ(U, 3);
    ASSERT_EQ(alts.size(), 3u);
    EXPECT_EQ(text(alts[0]), "TCG");
    EXPECT_EQ(alts[0].trailingRef, 2);
    EXPECT_EQ(text(alts[1]), "A");
    EXPECT_EQ(text(alts[2]), "<NON_REF>");
    EXPECT_EQ(haps, (std::vector<std::vector<int>>{{}, {0, 2}, {1}, {}}));

    // Trim: with the deletion left out (length 0) the shared tail goes.
    std::vector<Allele> copy = alts;
    // A length of 0 marks an ALT as left out. Only TCG then counts, its 2 trailing bases go, and
    // REF shrinks from 3 to 1. With the deletion present, whose trailing count is 0, nothing can
    // be trimmed.
    copy[1].length = 0;
    EXPECT_EQ(trimSharedTail(copy, U, true), 1);
    EXPECT_EQ(text(copy[0]), "T");
    EXPECT_EQ(copy[0].trailingRef, 0);
    copy = alts;
    EXPECT_EQ(trimSharedTail(copy, U, true), 3);
    EXPECT_EQ(text(copy[0]), "TCG");
    // Without a passing ALT every ALT counts.
    copy = alts;
    copy[1].length = 0;
    copy[0].length = 0;
    EXPECT_EQ(trimSharedTail(copy, U, false), 3);
}

// The cap keeps the ALTs with the highest totals, prefers the earlier one on a tie, and leaves the
// survivors in list order. In the fourth case the last ALT scores best but still comes second. REF
// does not count towards the limit.
TEST(HaplotyperSites, AltCap) {
    struct Case {
        std::vector<double> totals;  // REF first
        size_t max;
        std::vector<int> kept;  // ALT indexes, 0-based
    } cases[] = {
        {{0, -5, -5, -9}, 2, {0, 1}},
        {{0, -9, -5, -5}, 2, {1, 2}},
        {{0, -5, -5, -5}, 2, {0, 1}},
        {{0, -5, -9, 0}, 2, {0, 2}},  // <NON_REF>'s 0 counts as one
        {{0, -1, -2}, 5, {0, 1}},
        {{0, -3, -1, -2}, 1, {1}},
    };
    for (const Case& c : cases) {
        const size_t A = c.totals.size() - 1, reads = 2;
        std::vector<Allele> alts;
        std::vector<std::vector<int>> haps{{0}};
        // Each allele points at its own letter, so subtracting the array start from a surviving
        // pointer gives its original index.
        static const char names[] = "abcdefgh";
        std::vector<double> rows;
        for (size_t m = 0; m < reads; ++m)
            for (size_t l = 0; l <= A; ++l) rows.push_back(double(10 * m + l));
        for (size_t k = 0; k < A; ++k) {
            alts.push_back(Allele{names + k, 1, 0});
            haps.push_back({int(k) + 1});
        }
        capSiteAlleles(c.max, c.totals, reads, rows, alts, haps);
        std::vector<int> kept;
        for (const Allele& a : alts) kept.push_back(int(a.bases - names));
        EXPECT_EQ(kept, c.kept);
        ASSERT_EQ(rows.size(), reads * (kept.size() + 1));
        // Values are 10 * read + column, so a misplaced one shows. When ALTs 1 and 2 are kept,
        // read 1 must shrink from 10, 11, 12, 13 to 10, 12, 13, with the REF column always staying
        // first.
        for (size_t m = 0; m < reads; ++m) {
            EXPECT_EQ(rows[m * (kept.size() + 1)], double(10 * m));
            for (size_t j = 0; j < kept.size(); ++j)
                EXPECT_EQ(rows[m * (kept.size() + 1) + j + 1], double(10 * m + size_t(kept[j]) + 1));
        }
        EXPECT_EQ(haps.size(), kept.size() + 1);
    }
}

TEST(HaplotyperSites, GenotypeLikelihoodsAgainstBruteForce) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-8, 0);
    for (int P = 1; P <= 4; ++P) {
        for (size_t W = 2; W <= 4; ++W) {
            const size_t reads = 12;
            std::vector<double> rows(reads * W);
            std::vector<int> samples(reads);
            for (size_t m = 0; m < reads; ++m) {
                for (size_t l = 0; l < W; ++l) rows[m * W + l] = value(rng);
                samples[m] = int(m % 3);
                // NAN in the first column alone marks a read to skip. Sample 1 owns reads 1, 4, 7
                // and 10, and read 4 is marked, so three reads contribute.
                if (m % 5 == 4) rows[m * W] = NAN;  // not informative
            }
            std::vector<double> got;
            siteGenotypeLikelihoods(rows.data(), reads, W, P, samples.data(), 1, got);
            std::vector<long double> want;
            // The result has to be in the order in which GenotypeIndex walks the genotypes. For
            // each one, a read's likelihood is the mean over the P chromosomes, and the reads'
            // log10 values are summed.
            for (GenotypeIndex g(int(W) - 1, P); g.index >= 0; g.next()) {
                long double sum = 0;
                for (size_t m = 0; m < reads; ++m) {
                    if (samples[m] != 1 || std::isnan(rows[m * W])) continue;
                    long double inner = 0;
                    for (size_t k = 0; k < W; ++k) inner += g.counts[k] * std::pow(10.0L, rows[m * W + k]);
                    sum += std::log10(inner / P);
                }
                want.push_back(sum);
            }
            ASSERT_EQ(got.size(), want.size()) << "P " << P << " W " << W;
            // The function returns values relative to the best genotype, so the brute-force sums
            // are shifted by their maximum before comparing. The tolerance is 0.063 for 12 reads.
            long double best = *std::max_element(want.begin(), want.end());
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(got[i], double(want[i] - best), 0.051 + 1e-3 * reads) << "P " << P << " W " << W << " " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Phasing

struct PhaserCase {
    std::vector<Allele> haplotypes;
    std::vector<VariantContext> records;
    // The phaser gets the addresses of the two members above, so a PhaserCase must not be copied:
    // the copy's phaser would still use the original's vectors.
    BuggyPhaser phaser{&haplotypes, &records};

    explicit PhaserCase(int count) : haplotypes(size_t(count), Allele{"A", 1, 0}) {
        haplotypes[0].trailingRef = 1;
        phaser.referenceIndex = 0;
    }
    // A site at pos whose ALT (C) the haplotypes carry.
    void site(int pos, std::vector<int> carriers, int altCount = 1) {
        records.emplace_back();
        VariantContext& r = records.back();
        r.pos = pos;
        r.ref = Allele{"T", 1, 0};
        r.alts.push_back(Allele{"C", 1, 0});
        // altCount changes only the list given to the phaser; the record keeps a single ALT.
        // <NON_REF> is added each time, so an ordinary site has two entries here and still counts
        // as having one ALT.
        std::vector<Allele> alts(size_t(altCount), Allele{"C", 1, 0});
        alts.push_back(nonRefAllele);
        std::vector<std::vector<int>> haps{{}, carriers};
        for (int h = 0; h < int(haplotypes.size()); ++h)
            if (std::find(carriers.begin(), carriers.end(), h) == carriers.end()) haps[0].push_back(h);
        phaser.addSite(alts, haps);
    }
    std::string phase(size_t i) {
        const VariantContext::Values& pgt = records[i].getFormat("S1", "PGT");
        const VariantContext::Values& pid = records[i].getFormat("S1", "PID");
        if (pgt.empty()) return "-";
        return pgt[0] + " " + pid[0];
    }
};

TEST(HaplotyperPhasing, EdgeCases) {
    {  // Reference and one other haplotype: every site in one group.
        // The group's name comes from its first site: position 100 counted from 1, then REF and
        // ALT. The site at 120 therefore also reads 101_T_C.
        PhaserCase c(2);
        c.site(100, {1});
        c.site(120, {1});
        c.phaser.finish("S1");
        EXPECT_EQ(c.phase(0), "0|1 101_T_C");
        EXPECT_EQ(c.phase(1), "0|1 101_T_C");
    }
    {  // Complementary haplotypes: opposite phases of one group.
        PhaserCase c(3);
        c.site(10, {1});
        c.site(20, {2});
        c.site(30, {1, 2});
        c.phaser.finish("S1");
        EXPECT_EQ(c.phase(0), "0|1 11_T_C");
        EXPECT_EQ(c.phase(1), "1|0 11_T_C");
        EXPECT_EQ(c.phase(2), "0|1 11_T_C");  // empty partition: joins the group
    }
    {  // A site with two ALT alleles is not taken.
        // The skipped site has the same carriers as its neighbours, so only its ALT count can keep
        // it out, and the sites on either side must still join.
        PhaserCase c(3);
        c.site(10, {1});
        c.site(20, {1}, 2);
        c.site(30, {1});
        c.phaser.finish("S1");
        EXPECT_EQ(c.phase(1), "-");
        EXPECT_EQ(c.phase(2), "0|1 11_T_C");
    }
    {  // a and b differ, c is empty: (a, c) group, then (b, c) abandons.
        // Haplotype 3 carries neither a nor b, so unlike in the three-haplotype case above they
        // are not complementary. Site c fits with both, and the contradiction removes the phase of
        // all three sites, including the pair already grouped.
        PhaserCase c(4);
        c.site(10, {1});
        c.site(20, {2});
        c.site(30, {1, 2, 3});
        c.phaser.finish("S1");
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c.phase(i), "-") << i;
    }
}

}  // namespace
