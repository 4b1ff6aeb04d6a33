// The record a site becomes: FORMAT fields, filter, dbSNP ID.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>

#include "algo/vcall/annotator.h"
#include "readdata/readclip.h"
#include "readdata/vcfcache.h"
#include "vcalltestutil.h"

namespace {

// Empty fields between tabs are kept, so a column keeps its VCF index: 2 is ID, 4 ALT, 6 FILTER, 7
// INFO, 8 FORMAT and 9 the first sample. A tab at the very end adds no empty last column.
std::vector<std::string> columns(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

// The length is taken from the text here; tests later set it to 0 to mark an ALT as dropped, so
// the text alone does not tell whether an allele counts.
Allele allele(const char* text) { return Allele{text, int32_t(strlen(text)), 0}; }

// One caller with one engine, ready to write records. The engine is built from the caller and both
// are given the address of ctx, so the member order matters: destruction runs backwards, engine
// first and ctx last.
struct Site {
    DriverContext ctx = testContext();
    std::unique_ptr<TestCaller> caller;
    std::unique_ptr<TestCaller::Engine> engine;

    explicit Site(const std::vector<std::string>& samples = {"S1"}, double callConf = 30) {
        caller = std::make_unique<TestCaller>(&ctx, samples);
        // Settings go in before init(), and the engine is created after it. With no annotations
        // requested, the expected texts depend on the genotype and depth fields alone.
        caller->requestedAnnotations.clear();
        caller->callConf = callConf;
        caller->init();
        engine.reset(static_cast<TestCaller::Engine*>(caller->createEngine(&ctx)));
        engine->beginShard();
    }
    // The record's columns from FORMAT on.
    std::string write(const char* ref, std::vector<Allele> alts, std::vector<GenotypeLikelihoods> gls,
                      double qual = 50, const std::list<Read*>* pileup = nullptr,
                      const std::vector<ReadClip>* reads = nullptr, const double* likelihoods = nullptr) {
        Allele r = allele(ref);
        // Position 100 is 0-based, so the reads in the tests below are laid out around it and a
        // VCF line for the same site has POS 101.
        engine->annotateAndWrite(100, &r, &alts, &gls, pileup, qual, reads, likelihoods);
        // The engine appends to records, so the last entry is the one just written, even when a
        // Site is used more than once.
        std::vector<std::string> c = columns(engine->records.back());
        std::string out;
        for (size_t i = 8; i < c.size(); i++) out += (i > 8 ? "\t" : "") + c[i];
        return out;
    }
};

// Values are log10 likelihoods in VCF genotype order; for a diploid with two ALTs that is 0/0,
// 0/1, 1/1, 0/2, 1/2, 2/2. An empty vector stands for a sample without data.
GenotypeLikelihoods gl(std::vector<double> values, int ploidy = 2) {
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    g.log10Likelihoods = std::move(values);
    return g;
}

// The mask is the OR of one bit per kind of ALT: 1 for a single-base change, 2 for a length
// change, 4 for a same-length change of several bases. G and AT together give 1 + 2 = 3. An ALT
// equal to REF adds nothing, nor does one with length 0, so G with a dropped AT gives 1.
TEST(SiteOutput, VariantTypeMask) {
    Allele a = allele("A"), ac = allele("AC");
    EXPECT_EQ(variantTypeMask(a, {allele("G"), allele("AT")}), 3);
    EXPECT_EQ(variantTypeMask(ac, {allele("GT")}), 4);
    EXPECT_EQ(variantTypeMask(a, {allele("A")}), 0);
    Allele dropped = allele("AT");
    dropped.length = 0;
    EXPECT_EQ(variantTypeMask(a, {allele("G"), dropped}), 1);
}

// PL is -10 times the distance from the best log10 value: {-3, 0, -5} gives 30,0,50. GQ is the
// second-lowest PL, at most 99. For the dropped ALT only 0/0, 0/2 and 2/2 remain of the six
// values, -2, -3 and 0, hence 20,30,0, and the best one, 2/2, is written as 1/1 because T is now
// the first ALT. An infinite distance becomes the int32 maximum.
TEST(SiteOutput, FormatFieldsWithoutReads) {
    Allele dropped = allele("G");
    dropped.length = 0;
    const double inf = INFINITY;
    struct Case {
        const char* what;
        const char* ref;
        std::vector<Allele> alts;
        std::vector<GenotypeLikelihoods> gls;
        const char* want;
    } cases[] = {
        {"het", "A", {allele("G")}, {gl({-3, 0, -5})}, "GT:GQ:PL\t0/1:30:30,0,50"},
        {"no data", "A", {allele("G")}, {gl({})}, "GT\t./."},
        {"ties give GQ 0", "A", {allele("G")}, {gl({0, 0, -5})}, "GT:GQ:PL\t0/0:0:0,0,50"},
        {"hom alt over two non-ref bases", "A", {allele("C"), allele("G")},
         {gl({-9, -9, -9, -9, 0, -9})}, "GT:GQ:PL\t1/2:90:90,90,90,90,0,90"},
        {"a dropped ALT leaves GT numbering and PL", "A", {dropped, allele("T")},
         {gl({-2, -9, -9, -3, -9, 0})}, "GT:GQ:PL\t1/1:20:20,30,0"},
        {"equal likelihoods at a variant site", "A", {allele("G")}, {gl({0, 0, 0})}, "GT\t./."},
        {"no ALT: GT only", "A", {}, {gl({0})}, "GT\t0/0"},
        {"haploid", "A", {allele("C")}, {gl({-4, 0}, 1)}, "GT:GQ:PL\t1:40:40,0"},
        {"triploid", "A", {allele("C")}, {gl({-6, 0, -2, -7}, 3)}, "GT:GQ:PL\t0/0/1:20:60,0,20,70"},
        {"minus infinity saturates", "A", {allele("G")}, {gl({-inf, 0, -5})},
         "GT:GQ:PL\t0/1:50:2147483647,0,50"},
        {"only -infinity second", "A", {allele("G")}, {gl({-inf, 0, -inf})},
         "GT:GQ:PL\t0/1:99:2147483647,0,2147483647"},
    };
    for (const Case& c : cases) {
        // A fresh Site for each case keeps records and engine state of one case out of the next.
        Site site;
        EXPECT_EQ(site.write(c.ref, c.alts, c.gls), c.want) << c.what;
    }
}

TEST(SiteOutput, PLsOfManyGenotypes) {
    // Triploid over 8 alleles: 120 genotypes, no PL; diploid over 14 alleles
    // with a pileup: 105 genotypes, all written.
    static const char* bases[] = {"C", "G", "T", "CA", "CC", "CG", "CT", "GA", "GC", "GG", "GT", "TA", "TC", "TG"};
    for (int ploidy : {3, 2}) {
        // The count includes REF, so one ALT fewer is built below.
        int alleles = ploidy == 3 ? 8 : 14;
        std::vector<Allele> alts;
        for (int i = 0; i < alleles - 1; i++) alts.push_back(allele(bases[i]));
        int64_t n = GenotypeIndex::genotypeCount(alleles, ploidy);
        std::vector<double> v(size_t(n), -5.0);
        // Index 1 is the genotype with a single copy of the first ALT. It is the clear best and
        // the others sit at PL 50, so the PLs are not left out for being all equal.
        v[1] = 0;
        Site site;
        std::list<Read*> pileup;
        std::string text = site.write("A", alts, {gl(v, ploidy)}, 50, &pileup);
        size_t plCount = 0;
        std::string fields = columns(text)[0];
        // Commas are counted over the whole text, and an AD list would add its own, so the count
        // is a lower-bound check: 105 PLs alone hold 104 commas, plus 1 gives 105.
        if (fields.find("PL") != std::string::npos) plCount = size_t(std::count(text.begin(), text.end(), ',')) + 1;
        if (ploidy == 3)
            EXPECT_EQ(fields.find("PL"), std::string::npos);
        else
            EXPECT_GE(plCount, size_t(n));
    }
}

// Uses AnnotationContext directly, without an engine. The three samples have GQ 10, 20 and 30: the
// mean is 20 and the deviation, dividing by n - 1, is sqrt((100 + 0 + 100) / 2) = 10. Dividing by
// n would give about 8.16.
TEST(SiteOutput, GQMeanAndDeviation) {
    DriverContext ctx = testContext();
    TestCaller caller(&ctx, {"A", "B", "C"});
    Allele ref = allele("A");
    std::vector<Allele> alts = {allele("G")};
    std::vector<GenotypeLikelihoods> gls = {gl({-1, 0, -5}), gl({-2, 0, -5}), gl({-3, 0, -5})};
    AnnotationContext site;
    site.init(10, &ref, &alts, &gls, nullptr, 50, nullptr, nullptr, nullptr, 0, &caller.header, &ctx, nullptr);
    VariantContext record;
    site.addFormatFields(record);
    EXPECT_DOUBLE_EQ(site.gqMean, 20);
    EXPECT_DOUBLE_EQ(site.gqStdDev, 10);
    // The best genotype of the first sample is 0/1, held as copies per allele: one REF and one G.
    EXPECT_EQ(site.bestGenotypeCounts[0], (std::vector<int>{1, 1}));
}

// The filter is set only when QUAL is strictly below callConf: 29.9 fails, 30 itself passes. A NaN
// compares false with everything and so gets no filter either.
TEST(SiteOutput, LowQualFilter) {
    for (auto [qual, want] : std::vector<std::pair<double, const char*>>{{29.9, "LowQual"}, {30, "."}, {NAN, "."}}) {
        Site site({"S1"}, 30);
        site.write("A", {allele("G")}, {gl({-3, 0, -5})}, qual);
        EXPECT_EQ(columns(site.engine->records.back())[6], want) << qual;
    }
}

// AD and DP from a pileup and from reads with likelihoods (margins of
// exactly 0.2 count nowhere).
TEST(SiteOutput, AlleleDepths) {
    // The first group's reads are counted for S1 and the second's for S2.
    auto groups = testReadGroups(2);
    // Reads over position 100 (0-based): base at offset 100 - pos.
    TestRead r1("r1", 95, "10M", "AAAAAGAAAA", 30, 0, 60, &groups[0]);
    // Offset 100 - 96 = 4 is an A, the only REF base in the pileup; r1 has its G at offset 5.
    TestRead r2("r2", 96, "10M", "AAAAAAAAAA", 30, 0, 60, &groups[0]);
    TestRead r3("r3", 98, "10M", "AATAAAAAAA", 30, 0, 60, &groups[0]);  // T: neither allele
    TestRead r4("r4", 99, "10M", "ANAAAAAAAA", 30, 0, 60, &groups[0]);  // N: no DP
    // The 5M covers 92 to 96 and the 5D 97 to 101, so the read spans the site without a base
    // there.
    TestRead r5("r5", 92, "5M5D5M", "AAAAAAAAAA", 30, 0, 60, &groups[0]);  // deletion over 100
    TestRead r6("r6", 97, "10M", "AAAGAAAAAA", 30, 0, 60, &groups[1]);
    // Listed by start position, 92 to 99, not by name.
    std::list<Read*> pileup = {&r5, &r1, &r2, &r6, &r3, &r4};
    {
        Site site({"S1", "S2"});
        // S1 gets AD 1,1 from r2 and r1, and DP 3 because r3's T still counts as depth while r4's
        // N and r5's deletion do not. S2 has only r6, a G.
        std::string text = site.write("A", {allele("G")}, {gl({-3, 0, -5}), gl({-5, -1, 0})}, 50, &pileup);
        EXPECT_EQ(text, "GT:AD:DP:GQ:PL\t0/1:1,1:3:30:30,0,50\t1/1:0,1:1:10:50,10,0");
    }
    // Reads with likelihoods, diploid: DP counts every read of the sample
    // when there is a pileup, AD the informative ones.
    std::vector<ReadClip> clips(4);
    Read* rs[] = {&r1, &r2, &r3, &r6};
    for (int i = 0; i < 4; i++) clips[size_t(i)].read = rs[i];
    // Each read has a pair, REF then G, in the order of clips. r1 differs by exactly 0.2 and
    // supports neither; r2 (by 3) and r3 (by 0.25) support G, although their bases at the site are
    // A and T; r6 has a NaN and supports neither. So AD is 0,2 for S1 and 0,0 for S2.
    double lik[] = {0, -0.2, -3, 0, -0.25, 0, NAN, 0, -1, 0};
    {
        Site site({"S1", "S2"});
        std::string text =
            site.write("A", {allele("G")}, {gl({-3, 0, -5}), gl({-5, -1, 0})}, 50, &pileup, &clips, lik);
        EXPECT_EQ(text, "GT:AD:DP:GQ:PL\t0/1:0,2:3:30:30,0,50\t1/1:0,0:1:10:50,10,0");
        // With no pileup to count, DP is the number of informative reads: 2 for S1 instead of 3,
        // and 0 for S2 instead of 1.
        Site noPileup({"S1", "S2"});
        text = noPileup.write("A", {allele("G")}, {gl({-3, 0, -5}), gl({-5, -1, 0})}, 50, nullptr, &clips, lik);
        EXPECT_EQ(text, "GT:AD:DP:GQ:PL\t0/1:0,2:2:30:30,0,50\t1/1:0,0:0:10:50,10,0");
    }
}

// A read stored without bases ("*") keeps its CIGAR: it covers the site
// but has no base there, so it adds to neither AD nor DP, and no offset
// into its (absent) bases is handed out.
TEST(SiteOutput, ReadWithoutBasesHasNoBaseAtTheSite) {
    auto groups = testReadGroups(1);
    TestRead r1("r1", 95, "10M", "AAAAAGAAAA", 30, 0, 60, &groups[0]);
    TestRead none("none", 95, "10M", "", 30, 0, 60, &groups[0]);
    TestRead noneDel("noneDel", 92, "5M5D5M", "", 30, 0, 60, &groups[0]);
    // Both masks are tried because noneDel has a deletion at 100: it must give -1 whether or not
    // deletions are accepted.
    for (int kinds : {int(Read::kBlockAligned), int(Read::kBlockAligned | Read::kBlockDeletion)}) {
        EXPECT_EQ(readOffsetAt(none, 0, UINT32_MAX, 95, kinds), -1);
        EXPECT_EQ(readOffsetAt(none, 0, UINT32_MAX, 100, kinds), -1);
        EXPECT_EQ(readOffsetAt(noneDel, 0, UINT32_MAX, 100, kinds), -1);
        // The control: the same start and CIGAR as in none, but with bases, gives 100 - 95 = 5.
        EXPECT_EQ(readOffsetAt(r1, 0, UINT32_MAX, 100, kinds), 5);
    }
    // Only r1 has a base at the site, so AD is 0,1 and DP is 1 although three reads overlap it.
    std::list<Read*> pileup = {&noneDel, &none, &r1};
    Site site({"S1"});
    EXPECT_EQ(site.write("A", {allele("G")}, {gl({-3, 0, -5})}, 50, &pileup),
              "GT:AD:DP:GQ:PL\t0/1:0,1:1:30:30,0,50");
}

TEST(SiteOutput, StrandCountsInGvcf) {
    auto groups = testReadGroups(1);
    TestRead f1("f1", 95, "10M", "AAAAAAAAAA", 30, 0, 60, &groups[0]);
    // Flag 0x10 puts this read on the reverse strand; the other two are forward.
    TestRead f2("f2", 95, "10M", "AAAAAGAAAA", 30, 0x10, 60, &groups[0]);
    TestRead f3("f3", 95, "10M", "AAAAAGAAAA", 30, 0, 60, &groups[0]);
    std::vector<ReadClip> clips(3);
    clips[0].read = &f1;
    clips[1].read = &f2;
    clips[2].read = &f3;
    // REF, G, T (dropped): f3 supports G among the kept alleles and T among
    // all, so it counts in AD but not in SB.
    double lik[] = {0, -3, -3, -3, 0, -2, -3, -1, 0};
    DriverContext ctx = testContext();
    TestCaller caller(&ctx);
    caller.requestedAnnotations.clear();
    // SB is expected in this mode; the tests above leave emitMode alone and expect none.
    caller.emitMode = kEmitGVCF;
    caller.callConf = caller.emitConf = 0;
    caller.init();
    std::unique_ptr<TestCaller::Engine> engine(static_cast<TestCaller::Engine*>(caller.createEngine(&ctx)));
    engine->beginShard();
    Allele ref = allele("A");
    std::vector<Allele> alts = {allele("G"), allele("T")};
    // T keeps its column in the likelihoods and its genotypes in gls, but is left out of ALT and
    // PL.
    alts[1].length = 0;
    std::vector<GenotypeLikelihoods> gls = {gl({-3, 0, -5, -9, -9, -9})};
    engine->annotateAndWrite(100, &ref, &alts, &gls, nullptr, 50, &clips, lik);
    std::vector<std::string> c = columns(engine->records.back());
    EXPECT_EQ(c[4], "G");
    EXPECT_EQ(c[8], "GT:AD:DP:GQ:PL:SB");
    // SB lists REF forward, REF reverse, ALT forward, ALT reverse. f1 gives the first 1 and f2 the
    // last. Counting f3, a forward read that favours G over REF by 2, would make it 1,0,1,1; AD
    // does count it, hence 1,2.
    EXPECT_EQ(c[9], "0/1:1,2:3:30:30,0,50:1,0,0,1");
}

// dbSNP IDs: bytes compared as they are, symbolic ALTs by code, the first
// matching line at the position wins.
TEST(SiteOutput, DbsnpIds) {
    std::string dir = std::string(TEST_BINARY_DIR) + "/dbsnp_ids";
    // The directory is emptied first because bgzip does not silently replace a .gz left by an
    // earlier run.
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before bgzip reads it. Lines are sorted by position, as tabix requires.
    std::ofstream(dir + "/db.vcf") << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000000>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                      "chr1\t50\trsBefore\tA\tG\t.\t.\t.\n"
                                      "chr1\t101\trsLower\ta\tG\t.\t.\t.\n"
                                      "chr1\t101\trsOther\tA\tC\t.\t.\t.\n"
                                      "chr1\t101\trsFirst\tA\tT,G\t.\t.\t.\n"
                                      "chr1\t101\trsSecond\tA\tG\t.\t.\t.\n"
                                      "chr1\t201\trsSym\tC\t<NON_REF>\t.\t.\t.\n";
    // Needs bgzip and tabix on the PATH. The && makes the status non-zero if either fails.
    ASSERT_EQ(system(("bgzip " + dir + "/db.vcf && tabix -p vcf " + dir + "/db.vcf.gz").c_str()), 0);
    DriverContext ctx = testContext();
    TestCaller caller(&ctx);
    caller.requestedAnnotations.clear();
    caller.dbsnpPath = dir + "/db.vcf.gz";
    caller.init();
    std::unique_ptr<TestCaller::Engine> engine(static_cast<TestCaller::Engine*>(caller.createEngine(&ctx)));
    engine->beginShard();
    engine->dbsnp->load(0, 1000);
    // The lines are loaded and then fetched into dbsnpLines by hand, before the first record is
    // written.
    engine->dbsnp->fetch(0, 1000, engine->dbsnpLines);
    std::vector<GenotypeLikelihoods> gls = {gl({-3, 0, -5})};
    Allele a = allele("A"), c = allele("C");
    std::vector<Allele> g = {allele("G")};
    // Position 100 is POS 101. There rsLower fails on its lower-case REF and rsOther on its ALT;
    // rsFirst matches through its second ALT and wins over rsSecond, which matches too but comes
    // later.
    engine->annotateAndWrite(100, &a, &g, &gls, nullptr, 50, nullptr, nullptr);
    std::vector<Allele> sym = {nonRefAllele};
    engine->annotateAndWrite(200, &c, &sym, &gls, nullptr, 50, nullptr, nullptr);
    EXPECT_EQ(columns(engine->records[0])[2], "rsFirst");
    EXPECT_EQ(columns(engine->records[0])[7], "DB");
    EXPECT_EQ(columns(engine->records[1])[2], "rsSym");
    EXPECT_EQ(engine->dbsnpLines[0], nullptr);  // consumed
}

// Index 0 is REF and ALTs follow from 1. bestAlleleIndex passes over the dropped T, so REF wins by
// 0 - (-0.2) = 0.2; bestAlleleIndexAll includes it and picks its 5. A NaN among the kept alleles
// gives -1, no best allele.
TEST(SiteOutput, BestAlleleMargins) {
    std::vector<Allele> alts = {allele("G"), allele("T")};
    alts[1].length = 0;
    double margin = 0;
    double row1[] = {0, -0.2, 5};
    EXPECT_EQ(bestAlleleIndex(alts, row1, margin), 0);
    EXPECT_DOUBLE_EQ(margin, 0.2);
    EXPECT_EQ(bestAlleleIndexAll(alts, row1, margin), 2);
    double row2[] = {-NAN, 0, 0};
    EXPECT_EQ(bestAlleleIndex(alts, row2, margin), -1);
}

// Flag 0x1 means paired, 0x10 this read reverse, 0x20 its mate reverse. The range is half-open,
// and a 100M read at 100 covers 100 to 200. In the first case the end becomes 100 + 60 + 1 = 161.
TEST(SiteOutput, FragmentEnd) {
    struct Case {
        uint16_t flag;
        int32_t pos, matePos, isize;
        uint32_t begin, end;
    } cases[] = {
        // forward read of a 60-base fragment: cut after pos + 61
        {0x1 | 0x20, 100, 120, 60, 100, 161},
        // reverse read starting before its mate: from the mate's start on
        {0x1 | 0x10, 100, 110, -60, 110, 200},
        // long fragment, same strand, unpaired: untouched
        {0x1 | 0x20, 100, 300, 300, 100, 200},
        {0x1, 100, 120, 60, 100, 200},
        {0, 100, -1, 60, 100, 200},
    };
    for (const Case& c : cases) {
        TestRead r("r", c.pos, "100M", std::string(100, 'A'), 30, c.flag);
        r.matePos = c.matePos;
        r.isize = c.isize;
        // The range starts wider than the read on both sides, so the untouched cases also show
        // that it is narrowed to the read's own span, 100 to 200.
        uint32_t b = 0, e = 1000;
        trimToFragmentEnd(r, b, e);
        EXPECT_EQ(b, c.begin);
        EXPECT_EQ(e, c.end);
    }
}

}  // namespace
