// Joint genotyping steps on hand-made gVCF lines: allele merging, the allele
// limit, genotype merging, the suffix trim and the INFO values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>

#include "algo/vcall/gvcftyper.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

// Lines parsed in place; the texts live as long as the set.
struct Lines {
    // Deques, because push_back leaves their elements where they are: the pointers add returns,
    // and the line data parsed in place, stay valid as more lines come in. A vector would move
    // both when it grows.
    std::deque<std::string> texts;
    std::deque<VcfLine> lines;

    // Tab-separated columns written with "|" for readability is not done:
    // the text is the line as in a file (tabs as "\t").
    const VcfLine* add(const std::string& text) {
        // The stored copy is parsed, not the argument, which may be a temporary that dies with the
        // call.
        texts.push_back(text);
        lines.emplace_back();
        EXPECT_EQ(parseVcfLine(lines.back(), texts.back().data()), 0);
        return &lines.back();
    }
};

// The text of an allele for comparison. The length bounds it, since an allele may point into a
// longer text; one whose length was set to 0 gives "". Symbolic alleles hold a code in their first
// byte instead of bases.
std::string bases(const Allele& a) {
    if (a.isSymbolic()) return a.bases[0] == 14 ? "<NON_REF>" : "<?>";
    return std::string(a.bases, size_t(a.length));
}

std::vector<std::string> texts(const std::vector<Allele>& alts) {
    std::vector<std::string> out;
    for (const Allele& a : alts) out.push_back(bases(a));
    return out;
}

// Events for lines (null: no line), merged at p.
struct MergePosition {
    Lines lines;
    // One event per slot, in slot order, so events[i].index speaks of slots[i].
    std::vector<GvcfEvent> events;
    AlleleMerge merged;
    // A member, so that the pointer given to the merge outlives the call.
    std::string ref;

    // p counts from 0 while the lines' POS counts from 1: records at POS 11 are merged at p = 10.
    // An empty slot keeps a default event, so later slots don't shift. Returns what the merge
    // returns, false for a position to be skipped.
    bool merge(const std::vector<const VcfLine*>& slots, uint32_t p, const std::string& refBases,
               bool variantMode = true) {
        ref = refBases;
        events.assign(slots.size(), GvcfEvent());
        for (size_t i = 0; i < slots.size(); i++)
            if (slots[i]) events[i].parse(slots[i], "in.g.vcf");
        return merged.merge(events, p, ref.data(), variantMode);
    }
};

// Two ALTs with REF make three alleles, so a diploid sample has six PLs, in the order 0/0, 0/1,
// 1/1, 0/2, 1/2, 2/2.
const char* kSnpLine = "c\t11\t.\tA\tT,<NON_REF>\t50\t.\tDP=20\tGT:AD:DP:PL\t0/1:10,10,0:20:300,0,300,330,330,660";
const char* kDelLine = "c\t11\t.\tACG\tA,<NON_REF>\t50\t.\tDP=10\tGT:AD:DP:PL\t0/1:5,5,0:10:200,0,200,230,230,460";

// A>T must be written against the longer REF ACG, so CG is appended and it becomes TCG. An event's
// index gives, for each ALT of its record, the 1-based place in the merged list; <NON_REF> gets 0.
TEST(GVCFtyperMerge, DeletionAndSnpShareTheLongestRef) {
    MergePosition pos;
    const VcfLine* del = pos.lines.add(kDelLine);
    const VcfLine* snp = pos.lines.add(kSnpLine);
    ASSERT_TRUE(pos.merge({del, snp}, 10, "ACGT"));
    EXPECT_EQ(bases(pos.merged.ref), "ACG");
    EXPECT_EQ(texts(pos.merged.alts), (std::vector<std::string>{"A", "TCG"}));
    EXPECT_TRUE(pos.merged.snp);
    EXPECT_EQ(pos.events[0].index, (std::vector<int>{1, 0}));
    EXPECT_EQ(pos.events[1].index, (std::vector<int>{2, 0}));
    // The appended CG is part of the allele's own bases, as the text above shows, so no trailing
    // reference is left to count.
    EXPECT_EQ(pos.merged.alts[1].trailingRef, 0);
}

// AC>TC is the same change as A>T with a shared C behind it. Padding the second record's T to TC
// must find the first record's allele, not add a duplicate.
TEST(GVCFtyperMerge, SameAlleleAgainstRefsOfDifferentLength) {
    MergePosition pos;
    const VcfLine* a = pos.lines.add("c\t11\t.\tAC\tTC,A,<NON_REF>\t50\t.\t.\tGT\t0/1");
    const VcfLine* b = pos.lines.add("c\t11\t.\tA\tT,<NON_REF>\t50\t.\t.\tGT\t0/1");
    ASSERT_TRUE(pos.merge({a, b}, 10, "AC"));
    EXPECT_EQ(texts(pos.merged.alts), (std::vector<std::string>{"TC", "A"}));
    EXPECT_EQ(pos.events[1].index, (std::vector<int>{1, 0}));
    EXPECT_TRUE(pos.merged.snp);
}

TEST(GVCFtyperMerge, SpanningDeletionsBecomeAStarLast) {
    MergePosition pos;
    // Starts before p = 12 and covers it: its deletion spans p.
    const VcfLine* del = pos.lines.add("c\t11\t.\tACGT\tA,<NON_REF>\t50\t.\t.\tGT\t0/1");
    const VcfLine* snp = pos.lines.add("c\t13\t.\tG\tC,<*:DEL>,<NON_REF>\t50\t.\t.\tGT\t0/1");
    ASSERT_TRUE(pos.merge({del, snp}, 12, "G"));
    EXPECT_EQ(texts(pos.merged.alts), (std::vector<std::string>{"C", "*"}));
    // -1 marks an ALT that stands for a spanning deletion. The earlier record's own deletion and
    // the other's <*:DEL> both get it and share the single star.
    EXPECT_EQ(pos.events[0].index, (std::vector<int>{-1, 0}));
    EXPECT_EQ(pos.events[1].index, (std::vector<int>{1, -1, 0}));
    EXPECT_TRUE(pos.merged.snp);
    EXPECT_FALSE(pos.merged.referenceOnly);
}

TEST(GVCFtyperMerge, ReferenceOnlyPositionsPerMode) {
    MergePosition pos;
    const VcfLine* block = pos.lines.add("c\t1\t.\tA\t<NON_REF>\t.\t.\tEND=30\tGT:DP:GQ:MIN_DP:PL\t0/0:9:27:8:0,27,300");
    // Position 11 lies inside the block 1-30, but with no real ALT there is nothing to report in
    // variant mode. The other mode keeps the position with <NON_REF> as its ALT.
    EXPECT_FALSE(pos.merge({block}, 10, "A", true));
    ASSERT_TRUE(pos.merge({block}, 10, "A", false));
    EXPECT_TRUE(pos.merged.referenceOnly);
    EXPECT_EQ(texts(pos.merged.alts), (std::vector<std::string>{"<NON_REF>"}));
}

// The lower the sum, the stronger the allele. In the first row A and G (-50) beat T (-10) and C
// (0). In the third C and G tie at -5 and C, the earlier, wins. The last row has room for all four
// and keeps their order, though T is strongest.
TEST(GVCFtyperLimit, KeepsTheStrongestTiesToTheEarlier) {
    struct Case {
        std::vector<int> sums;  // REF first
        int max;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {{0, -50, 0, -50, -10}, 2, {"A", "G"}},
        {{0, -10, -10, -10, -10}, 3, {"A", "C", "G"}},
        {{0, 0, -5, -5, -1}, 1, {"C"}},
        {{0, -1, -2, -3, -4}, 4, {"A", "C", "G", "T"}},
    };
    for (const Case& c : cases) {
        const char* names[] = {"A", "C", "G", "T"};
        std::vector<Allele> alts;
        for (const char* n : names) alts.push_back(Allele{n, 1, 0});
        std::vector<GvcfEvent> events(1);
        Lines lines;
        events[0].parse(lines.add("c\t1\t.\tN\tA,C,G,T,<NON_REF>\t.\t.\t.\tGT\t0/1"), "x");
        // Set by hand as a merge of this one record would give it.
        events[0].index = {1, 2, 3, 4, 0};
        limitAlleles(alts, events, c.sums, c.max);
        EXPECT_EQ(texts(alts), c.kept);
        // The renumbered indexes point at the kept alleles, dropped ones play no role.
        for (size_t j = 0; j < 4; j++) {
            // In the first row C is dropped, so G's index falls from 3 to 2, while C and T are
            // left with alleles of length 0.
            const int k = events[0].index[j];
            if (k > 0) {
                EXPECT_EQ(bases(alts[size_t(k - 1)]), names[j]);
            } else {
                EXPECT_EQ(events[0].alts[j].length, 0);
            }
        }
    }
}

// With room for one allele, C (-30) beats the star (-5). The record's deletion pointed at the star
// through -1, so it must be emptied too, or it would refer to an allele no longer in the list.
TEST(GVCFtyperLimit, DroppedStarDropsTheSpanningAlleles) {
    std::vector<Allele> alts = {Allele{"C", 1, 0}, starAllele};
    Lines lines;
    std::vector<GvcfEvent> events(1);
    events[0].parse(lines.add("c\t1\t.\tACG\tA,<NON_REF>\t.\t.\t.\tGT\t0/1"), "x");
    events[0].index = {-1, 0};
    limitAlleles(alts, events, {0, -30, -5}, 1);
    EXPECT_EQ(texts(alts), (std::vector<std::string>{"C"}));
    EXPECT_EQ(events[0].alts[0].length, 0);
}

TEST(GVCFtyperLimit, SumsTheBestGenotypeOfEachSample) {
    // Merged C (this record) and T (missing here: <NON_REF> stands for it).
    Lines lines;
    GvcfEvent e;
    e.parse(lines.add("c\t1\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:PL\t0/1:40,0,50,45,60,90\t1/1:90,30,0,95,35,99"), "x");
    e.index = {1, 0};
    // One sum each for REF, C and T.
    std::vector<int> sums(3, 0), scratch;
    sumLikelihoods(e, {0, 1}, sums, scratch);
    // Each sample adds its best PL minus its 0/0 PL to the alleles of its best genotype: 0/1 gives
    // 0 - 40 and 1/1 gives 0 - 90. The two copies of C in 1/1 count once.
    EXPECT_EQ(sums, (std::vector<int>{0, -40 - 90, 0}));
    // A sample whose best genotype holds <NON_REF> adds to the missing allele.
    GvcfEvent f;
    // The PL of 0 is the fourth, genotype 0/2, which is REF with <NON_REF>; so the -40 goes to T
    // and C gets nothing.
    f.parse(lines.add("c\t1\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:PL\t0/1:40,30,50,0,60,90"), "x");
    f.index = {1, 0};
    sums.assign(3, 0);
    sumLikelihoods(f, {0}, sums, scratch);
    EXPECT_EQ(sums, (std::vector<int>{0, 0, -40}));
}

struct Merge {
    Lines lines;
    GvcfEvent event;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<GenotypeAttr> attrs;
    std::vector<int> alleleMap, scratch;

    // Runs one record through mergeGenotypes. index is what an allele merge would have set,
    // nMerged counts the merged ALTs without REF, and sampleMap gives the output sample of each
    // input column.
    void run(const std::string& line, std::vector<int> index, int nMerged, std::vector<int> sampleMap = {0}) {
        event.parse(lines.add(line), "in.g.vcf");
        event.index = std::move(index);
        gls.assign(2, GenotypeLikelihoods());
        // Emptied first, so that a test finding no likelihoods afterwards knows that none were
        // written.
        for (auto& g : gls) g.log10Likelihoods.clear();
        attrs.assign(2, GenotypeAttr());
        mergeGenotypes(event, sampleMap, nMerged, alleleMap, scratch, gls, attrs);
    }
};

TEST(GVCFtyperGenotypes, NonRefStandsForTheMissingAllele) {
    Merge m;
    m.run("c\t1\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:AD:DP:PL\t0/1:7,5,1:13:0,1,2,3,4,5", {1, 0}, 2);
    // The map runs from merged allele to record allele: the second merged ALT is absent here and
    // reads the data of <NON_REF>, record allele 2.
    EXPECT_EQ(m.alleleMap, (std::vector<int>{0, 1, 2}));
    // Each value is PL / -10.
    const std::vector<double> want = {-0.0, -0.1, -0.2, -0.3, -0.4, -0.5};
    ASSERT_EQ(m.gls[0].log10Likelihoods.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_DOUBLE_EQ(m.gls[0].log10Likelihoods[i], want[i]) << i;
    EXPECT_EQ(m.attrs[0].ad, (std::vector<int>{7, 5, 1}));
    EXPECT_EQ(m.attrs[0].dp, 13);
    // T in front of C in the merged list: the map and PLs follow.
    Merge n;
    n.run("c\t1\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:PL\t0/1:0,1,2,3,4,5", {2, 0}, 2);
    EXPECT_EQ(n.alleleMap, (std::vector<int>{0, 2, 1}));
    // Genotype a/b with a <= b sits at b(b+1)/2 + a. Merged REF/T is record 0/2, at 3, hence -0.3;
    // T/T is 2/2, at 5, hence -0.5; REF/C is 0/1, at 1, hence -0.1.
    const std::vector<double> swapped = {-0.0, -0.3, -0.5, -0.1, -0.4, -0.2};
    for (size_t i = 0; i < swapped.size(); i++) EXPECT_DOUBLE_EQ(n.gls[0].log10Likelihoods[i], swapped[i]) << i;
}

TEST(GVCFtyperGenotypes, ReferenceBlockReportsItsMinimumDepth) {
    Merge m;
    m.run("c\t1\t.\tA\t<NON_REF>\t.\t.\tEND=9\tGT:DP:GQ:MIN_DP:PL\t0/0:12:21:7:0,21,300", {0}, 1);
    // MIN_DP (7) replaces the sample's DP of 12, and is still passed on as a field of its own
    // below.
    EXPECT_EQ(m.attrs[0].dp, 7);
    EXPECT_TRUE(m.attrs[0].ad.empty());
    ASSERT_EQ(m.attrs[0].other.size(), 1u);
    EXPECT_EQ(m.attrs[0].other[0].first, "MIN_DP");
    EXPECT_EQ(m.attrs[0].other[0].second, "7");
    EXPECT_EQ(m.gls[0].log10Likelihoods.size(), 3u);
}

TEST(GVCFtyperGenotypes, GenotypeTextsAndPloidy) {
    struct Case {
        const char* sample;
        size_t likelihoods;
        int ploidy;
    };
    // With one ALT a diploid genotype has three PLs and a haploid one two. The ploidy follows the
    // number of alleles in GT, whichever separator is used.
    const Case cases[] = {
        {"./.", 0, 2},             // no PL: no genotype
        {"0|1:0,3,30", 3, 2},      // phased: still diploid
        {"1:9,0", 2, 1},           // haploid
        {"0/1:.", 0, 2},           // PL "."
    };
    for (const Case& c : cases) {
        Merge m;
        m.run(std::string("c\t1\t.\tA\tC\t.\t.\t.\tGT:PL\t") + c.sample, {1}, 1);
        EXPECT_EQ(m.gls[0].log10Likelihoods.size(), c.likelihoods) << c.sample;
        // Without likelihoods the ploidy is not checked, so the 2 in those rows tests nothing.
        if (c.likelihoods) {
            EXPECT_EQ(m.gls[0].ploidy, c.ploidy) << c.sample;
        }
    }
    // A column mapped to -1 feeds nobody.
    Merge dropped;
    dropped.run("c\t1\t.\tA\tC\t.\t.\t.\tGT:PL\t0/1:0,3,30", {1}, 1, {-1});
    EXPECT_TRUE(dropped.gls[0].log10Likelihoods.empty());
}

TEST(GVCFtyperGenotypes, TriploidThroughTheGenotypeIndex) {
    Merge m;
    // Record alleles REF, C; merged REF, T, C: T takes REF's data (no <NON_REF>).
    m.run("c\t1\t.\tA\tC\t.\t.\t.\tGT:PL\t0/0/1:0,1,2,3", {2}, 2);
    // T is missing and there is no <NON_REF> to stand for it, so it falls back to record allele 0;
    // C is record allele 1.
    EXPECT_EQ(m.alleleMap, (std::vector<int>{0, 0, 1}));
    // Merged genotypes (counts of REF, T, C) in VCF order, as record genotypes.
    const std::vector<double> want = {0, 0, 0, 0, -0.1, -0.1, -0.1, -0.2, -0.2, -0.3};
    ASSERT_EQ(m.gls[0].log10Likelihoods.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(m.gls[0].log10Likelihoods[i], want[i], 1e-12) << i;
}

TEST(GVCFtyperGenotypes, MismatchedCountsStopWithTheInputAndPosition) {
    // Three PLs where three alleles need six; two AD values for three alleles; and two PLs for a
    // diploid sample, a count that no number of alleles gives (1, 3, 6, ...).
    const char* bad[] = {
        "c\t5\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:PL\t0/1:0,1,2",
        "c\t5\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:AD:PL\t0/1:3,4:0,1,2,3,4,5",
        "c\t5\t.\tA\t.\t.\t.\t.\tGT:PL\t0/0:0,3",
    };
    for (const char* line : bad) {
        Merge m;
        try {
            m.run(line, {1, 0}, 2);
            // Reached when nothing was thrown. The loop goes on, so each bad line is tried.
            ADD_FAILURE() << line;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("in input file in.g.vcf at c:5"), std::string::npos) << e.what();
        }
    }
}

TEST(GVCFtyperSite, CommonSuffix) {
    struct Case {
        const char* ref;
        std::vector<const char*> alts;  // "" for a dropped allele
        int trim;
        int nonStar;
    };
    // The trim is the number of last bases shared by REF and the ALTs. ACG, TCG and GCG share CG,
    // so 2, with the dropped allele ignored. A star forces 0, even where TCG alone would allow 2.
    // nonStar counts the ALTs that are neither dropped nor a star.
    const Case cases[] = {
        {"ACGT", {"A", "GCGT"}, 0, 2},
        {"ACG", {"", "TCG", "GCG"}, 2, 2},
        {"ACG", {"TCG", "*"}, 0, 1},
        {"ACG", {"*"}, 0, 0},
        {"AC", {"TC", "AAC"}, 1, 2},
    };
    for (const Case& c : cases) {
        std::vector<Allele> alts;
        for (const char* a : c.alts) alts.push_back(Allele{a, int(strlen(a)), 0});
        // Starts at a value no case expects, so the row with just a star proves that 0 is really
        // written.
        int nonStar = -1;
        EXPECT_EQ(commonSuffix(Allele{c.ref, int(strlen(c.ref)), 0}, alts, nonStar), c.trim) << c.ref;
        EXPECT_EQ(nonStar, c.nonStar) << c.ref;
    }
}

TEST(GVCFtyperSite, InfoValues) {
    Lines lines;
    // Filled by all four calls below and reduced to single values once, by annotateAttributes.
    VariantAttr attrs;
    // Plays the caller's part for one event: gatherInfo may change the depth, and unless it is
    // left at -1 it is added as one more DP value.
    auto gather = [&](const char* line, bool starts, int64_t sampleDepth) {
        GvcfEvent e;
        e.parse(lines.add(line), "x");
        int64_t depth = sampleDepth;
        gatherInfo(e, starts, depth, attrs);
        if (depth != -1) {
            VariantAttrEntry& dp = attrs["DP"];
            // DP is marked as an integer with its first value; the text expected below is 37,
            // without the two decimals RAW_MQ has.
            if (dp.values.empty()) dp.isInteger = true;
            dp.values.push_back(double(depth));
        }
    };
    gather("c\t5\t.\tA\tC\t.\t.\tDP=10;BaseQRankSum=1.5;MLEAC=1;X=3;DB;RAW_MQ=100.5\tGT\t0/1", true, 99);
    gather("c\t5\t.\tA\tG\t.\t.\tDP=20;BaseQRankSum=-0.5;X=4;RAW_MQ=10\tGT\t0/1", true, 99);
    // A reference block covering p: its samples' depth (MIN_DP 7), only DP read.
    gather("c\t2\t.\tA\t<NON_REF>\t.\t.\tEND=9;BaseQRankSum=9\tGT\t0/0", false, 7);
    gather("c\t5\t.\tA\tT\t.\t.\tBaseQRankSum=0.7;Flag;Text=abc\tGT\t0/1", true, 0);
    VariantContext record;
    annotateAttributes(attrs, record);
    // 10 + 20 + 7 + 0: the records with an INFO DP use it and not their sample depth of 99, while
    // the block and the record without DP add the depth passed in.
    EXPECT_EQ(record.getInfo("DP"), (VariantContext::Values{"37"}));
    // The median of -0.5, 0.7 and 1.5. The block's 9 is not among them, as the block does not
    // start here.
    EXPECT_EQ(record.getInfo("BaseQRankSum"), (VariantContext::Values{"0.70"}));
    // For an even count no average is taken: 3 and 4 give 4, not 3.5.
    EXPECT_EQ(record.getInfo("X"), (VariantContext::Values{"4"}));
    // RAW_MQ is summed, 100.5 + 10, unlike the rank sums.
    EXPECT_EQ(record.getInfo("RAW_MQ"), (VariantContext::Values{"110.50"}));
    EXPECT_TRUE(record.getInfo("MLEAC").empty());
    EXPECT_TRUE(record.getInfo("Text").empty());
    EXPECT_TRUE(record.getInfo("Flag").empty());
    // The values are used up but the keys stay, so the same map can gather the next position
    // without old values leaking in.
    for (auto& kv : attrs) EXPECT_TRUE(kv.second.values.empty()) << kv.first;
}

TEST(GVCFtyperSite, ListsAndHeaders) {
    std::vector<int> v;
    // The list ends at the colon, so the 9 of the next field is not read. Each parse replaces what
    // v held.
    parseCommaList("3,4,5:9", 5, v);
    EXPECT_EQ(v, (std::vector<int>{3, 4, 5}));
    parseSlashList("0|1/2", 5, v);
    EXPECT_EQ(v, (std::vector<int>{0, 1, 2}));

    VcfHeader out, gvcf, plain;
    out.addDefinition("contig", "c", "length", "100", (const char*)nullptr);
    // Both headers share the sample S and differ in the gVCF lines added below, which decide
    // whether an input is accepted.
    for (VcfHeader* h : {&gvcf, &plain}) {
        h->parseLine("##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop\">");
        h->addSample("S");
    }
    gvcf.parseLine("##ALT=<ID=NON_REF,Description=\"any\">");
    gvcf.parseLine("##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
    std::vector<int> map;
    // Refused before its sample is taken over: S is still new for a.g.vcf, which maps it to 0.
    EXPECT_THROW(mergeInputHeader("GVCFtyper", "p.vcf", plain, out, map, false), std::runtime_error);
    mergeInputHeader("GVCFtyper", "a.g.vcf", gvcf, out, map, false);
    EXPECT_EQ(map, (std::vector<int>{0}));
    mergeInputHeader("GVCFtyper", "b.g.vcf", gvcf, out, map, false);
    // With the last argument false, a sample name already present maps to -1 and its column is
    // ignored. With true, each repeat becomes a new sample, S:1 and then S:2.
    EXPECT_EQ(map, (std::vector<int>{-1}));
    mergeInputHeader("GVCFtyper", "b.g.vcf", gvcf, out, map, true);
    mergeInputHeader("GVCFtyper", "c.g.vcf", gvcf, out, map, true);
    EXPECT_EQ(out.samples, (std::vector<std::string>{"S", "S:1", "S:2"}));
    VcfHeader other = gvcf;
    // The output header has no contig zz, so this input cannot be placed on its reference.
    other.parseLine("##contig=<ID=zz,length=5>");
    try {
        mergeInputHeader("GVCFtyper", "z.g.vcf", other, out, map, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GVCFtyper: Incompatible input file z.g.vcf");
    }
}

}  // namespace
