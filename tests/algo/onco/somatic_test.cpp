// The somatic caller's per-locus steps on hand-made reads and likelihoods:
// allele choice, priors, contamination downsampling, overlapping mates,
// LODs against sums computed here in plain doubles, per-sample fields,
// tandem repeats and the record and region filters.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/somatic.h"
#include "algo/vcall/allelecountmodel.h"
#include "algo/vcall/annotator.h"
#include "algo/vcall/vcalltestutil.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

// The length comes from strlen, so text must end in a null byte. The tests pass string literals,
// which outlive any Allele built from them.
Allele allele(const char* text) { return Allele{text, int32_t(strlen(text)), 0}; }

// Reads of a tumour (sample 0) and a normal (sample 1), one clip each over
// [100, 150), with their likelihood rows (REF, ALT...).
struct ReadTable {
    // Declared before reads because add() gives each TestRead the address of a group in here, so
    // the groups must exist first and must not move. The two entries are the tumour (0) and the
    // normal (1).
    std::deque<ReadGroup> groups = testReadGroups(2);
    // A deque rather than a vector: growing it at the back leaves earlier elements where they are,
    // so the ReadClip pointers taken in finish() point at stable objects.
    std::deque<TestRead> reads;
    std::vector<ReadClip> clips;
    // One bit set per read, in the order of add(). The functions under test set or clear bits
    // here, and the tests read their verdicts from it.
    std::vector<int> status;
    // Index of the read's mate in the same order, or -1 for none. add() never links reads, so a
    // test that needs a pair fills this in itself.
    std::vector<int> mates;
    SomaticReads view;
    SomaticLocus locus;

    // Takes at most 3 ALTs, the size of kAlts; a larger count would read past the array.
    explicit ReadTable(size_t alts = 1) {
        static const char* const kAlts[] = {"G", "T", "C"};
        for (size_t k = 0; k < alts; k++) locus.alts.push_back(allele(kAlts[k]));
        locus.maxRefLen = 1;
        locus.ref = "A";
        // The second member is the likelihood column: 0 for REF, then k + 1 for ALT k. Each row
        // given to add() has to follow the same order.
        locus.sortedAlleles.emplace_back("A", 0);
        for (size_t k = 0; k < alts; k++) locus.sortedAlleles.emplace_back(kAlts[k], int(k + 1));
    }
    // Adds a read; returns its index.
    size_t add(int sample, std::vector<double> row, uint16_t flag = 0x1 | 0x40, uint8_t mapq = 60, int state = 0x07,
               int32_t start = 100, int length = 50) {
        // Names differ for each read, so two reads are mates only through the mates table and
        // never through a shared name.
        const std::string name = "r" + std::to_string(reads.size());
        reads.emplace_back(name, start, std::to_string(length) + "M", std::string(size_t(length), 'A'), 30, flag, mapq,
                           &groups[size_t(sample)]);
        status.push_back(state);
        mates.push_back(-1);
        // Rows are stored back to back without a stored width, so each must hold exactly one value
        // for REF and one per ALT. A shorter or longer row would shift the rows of the reads after
        // it.
        locus.likelihoods.insert(locus.likelihoods.end(), row.begin(), row.end());
        return reads.size() - 1;
    }
    // Call this after the last add(): clips are built from the reads present now. Clearing them
    // first lets it be called again without doubling the clips. With normal false the view gets -1
    // as its normal sample, which means tumour only.
    void finish(bool normal = true) {
        clips.clear();
        for (TestRead& r : reads) {
            ReadClip c;
            c.read = &r;
            c.readEnd = r.seqLen;
            c.refBeg = Locus(r.pos);
            c.refEnd = Locus(r.end);
            clips.push_back(c);
        }
        // The view is handed the address of clips, so a copied ReadTable should not be used: its
        // view would still refer to the clips of the source object.
        view.assign(&clips, 0, normal ? 1 : -1);
        view.tumorName = "TUMOR";
        view.normalName = "NORMAL";
    }
};

TEST(Somatic, BestTwoAllelesTies) {
    struct Case {
        std::vector<double> row;
        int best, second;
    } cases[] = {
        {{}, -1, -1},
        {{-1}, 0, -1},
        {{1, 1 + 5e-7, 0}, 0, 1},  // within 1e-6: the lower index stays best
        {{0, 2e-6}, 1, 0},
        {{3, 1, 2}, 0, 2},
        {{-2, -2, -2}, 0, 1},
        {{-5, 0, -1 + 4e-7, -1}, 1, 2},
    };
    for (const Case& c : cases) {
        // Starting from 9, an index no row here has, shows up an output that was not written,
        // including the -1 expected for an empty row.
        int best = 9, second = 9;
        bestTwoAlleles(c.row.data(), int(c.row.size()), best, second);
        EXPECT_EQ(best, c.best) << ::testing::PrintToString(c.row);
        EXPECT_EQ(second, c.second) << ::testing::PrintToString(c.row);
    }
}

TEST(Somatic, AlleleCountPriors) {
    // Index i is the prior for i ALT chromosomes, so three entries mean two chromosomes.
    std::vector<double> p(3);
    // Without input priors, entry i gets h / i: 0.001 and 0.0005 here. REF keeps the rest, 1 -
    // 0.0015 = 0.9985, and values are stored as log10.
    EXPECT_DOUBLE_EQ(computeAlleleCountPriors(p, {}, 0.001), std::log10(0.9985));
    EXPECT_DOUBLE_EQ(p[1], -3);
    EXPECT_DOUBLE_EQ(p[2], std::log10(0.0005));
    p.assign(3, 0);
    // Given priors replace the h / i values for counts 1 and 2, and REF again takes the rest: 1 -
    // 0.1 - 0.2 = 0.7. The old contents of p do not matter.
    computeAlleleCountPriors(p, {0.1, 0.2}, 0.001);
    EXPECT_DOUBLE_EQ(p[0], std::log10(0.7));
    EXPECT_DOUBLE_EQ(p[2], std::log10(0.2));
    std::vector<double> one(1, 5);
    // With no chromosomes there is no ALT mass to subtract, so REF has probability 1 and its log10
    // is 0.
    EXPECT_EQ(computeAlleleCountPriors(one, {}, 0.001), 0);

    // The limit printed is h divided by the ALT sum. For h = 0.9 the sum is 0.9 + 0.45 = 1.35 and
    // 0.9 / 1.35 = 0.666667; for priors 0.6 and 0.5 it is 0.001 / 1.1 = 0.000909091, though h was
    // not used to build that sum.
    struct Case {
        std::vector<double> input;
        double h;
        const char* stderrText;
        const char* what;
    } failures[] = {
        {{0.1}, 0.001, "Input priors length != #chromosomes\n", "Invalid input priors"},
        {{}, 0.9, "The heterozygosity value is set too high, please reduce it to below 0.666667\n",
         "Invalid sum of priors"},
        {{0.6, 0.5}, 0.001, "The heterozygosity value is set too high, please reduce it to below 0.000909091\n",
         "Invalid sum of priors"},
    };
    for (const Case& c : failures) {
        p.assign(3, 0);
        ::testing::internal::CaptureStderr();
        // Stays empty if nothing is thrown, so a missing exception fails the comparison of the
        // message below.
        std::string what;
        try {
            computeAlleleCountPriors(p, c.input, c.h);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        // This also ends the capture. It has to run in each round, because gtest allows a single
        // stderr capture at a time.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_EQ(what, c.what);
    }
}

// 20 REF and 5 ALT informative tumour reads at 10% contamination: 2 reads go,
// both of the ALT (what is left looks least like a mixture).
TEST(Somatic, ContaminationDownsampling) {
    // Which two ALT reads go depends on the mode, while the number does not. Mode 7 must pick the
    // same reads as mode 1.
    struct Case {
        int mode;
        std::vector<int> droppedAlt;  // which ALT reads (in clip order) go
    } cases[] = {{0, {0, 1}}, {1, {2, 3}}, {7, {2, 3}}};
    for (const Case& c : cases) {
        ReadTable p;
        std::vector<size_t> alt;
        for (int i = 0; i < 3; i++) p.add(0, {0, -0.2});  // margin 0.2: never dropped
        for (int i = 0; i < 25; i++) {
            // True for i = 2, 7, 12, 17 and 22, which spreads the 5 ALT reads among the 20 REF
            // ones. The alt list keeps their read indexes, so the expected values are positions 0
            // to 4 in that list.
            if (i % 5 == 2)
                alt.push_back(p.add(0, {-4, 0}));
            else
                p.add(0, {0, -4});
        }
        p.add(1, {-4, 0});  // a normal read: the other side
        p.add(0, {-4, 0}, 0x1, 60, 0x03);  // not covering the locus
        p.finish();
        p.status.back() = 0x03;
        // The rates are 0.1 for the tumour and 0 for the normal, so the normal's ALT read must
        // survive although it looks like the dropped ones.
        applyContamination(p.view, p.status, 0.1, 0, c.mode, false, p.locus);
        std::vector<int> dropped;
        for (size_t k = 0; k < alt.size(); k++)
            if (!(p.status[alt[k]] & CLIP_ALLELE_PASS)) dropped.push_back(int(k));
        EXPECT_EQ(dropped, c.droppedAlt) << "mode " << c.mode;
        int kept = 0;
        for (size_t i = 0; i < p.status.size(); i++) kept += (p.status[i] & CLIP_ALLELE_PASS) != 0;
        // There are 3 + 25 + 2 = 30 reads; one does not cover the locus and two are dropped,
        // leaving 27. As the two dropped ones were found among the ALT reads, this also shows that
        // no REF, low-margin or normal read was lost.
        EXPECT_EQ(kept, int(p.status.size()) - 1 - 2);
        EXPECT_FALSE(p.status.back() & CLIP_ALLELE_PASS);
    }
    // Without contamination every covering read passes.
    ReadTable p;
    for (int i = 0; i < 10; i++) p.add(i % 2, {0, -4});
    p.finish();
    applyContamination(p.view, p.status, 0, 0, 1, false, p.locus);
    for (int s : p.status) EXPECT_TRUE(s & CLIP_ALLELE_PASS);
    // A likelihood table of the wrong shape is an internal error, not a crash.
    p.locus.likelihoods.pop_back();
    // Ten reads with two alleles need 20 likelihoods and 19 are left. The size check has to come
    // before rows are indexed, or the last row would be read past its end.
    EXPECT_THROW(contaminationDownsample(p.view, p.status, 7, true, 0.5, 1, false, p.locus), std::logic_error);
}

TEST(Somatic, OverlappingMates) {
    struct Case {
        int sample;
        std::vector<double> first, second;
        int32_t secondStart;
        bool firstKept, secondKept;
    } cases[] = {
        {0, {0, -3}, {-3, 0}, 100, false, false},  // tumour mates disagree: neither counts
        {1, {0, -3}, {-3, 0}, 100, false, true},   // normal: the ALT one stays
        {1, {-3, 0}, {0, -3}, 100, true, false},
        {0, {-1, -3}, {-2, -3}, 100, true, false},  // agree: the weaker best goes
        {0, {-2, -3}, {-1, -3}, 100, false, true},
        {0, {-1, -3}, {-1, -3}, 100, false, true},  // equal: the earlier one goes
        {0, {0, -3}, {-3, 0}, 130, true, true},     // the second does not cover 120
        {0, {0, -0.0005}, {-3, 0}, 100, false, true},  // one uninformative: equal bests
    };
    for (const Case& c : cases) {
        ReadTable p;
        p.add(c.sample, c.first);
        p.add(0, {0, -3});  // an unpaired read in between
        // The mates sit at indexes 0 and 2, with another read between them, so pairing must follow
        // the mates table and not adjacency. Only this one's start varies: from 130 it spans [130,
        // 180) and misses the locus at 120.
        p.add(c.sample, c.second, 0x1 | 0x80, 60, 0x07, c.secondStart);
        p.finish();
        p.mates = {2, -1, 0};
        // Only reads that passed the contamination step are candidates, so the bit
        // applyContamination would set is put in by hand. The function then records its own
        // verdict in CLIP_ALLELE_PASS_OVERLAP.
        for (int& s : p.status) s |= CLIP_ALLELE_PASS;
        removeOverlappingMates(120, p.view, p.mates, p.status, p.locus, false);
        EXPECT_EQ(bool(p.status[0] & CLIP_ALLELE_PASS_OVERLAP), c.firstKept);
        EXPECT_EQ(bool(p.status[2] & CLIP_ALLELE_PASS_OVERLAP), c.secondKept);
        EXPECT_TRUE(p.status[1] & CLIP_ALLELE_PASS_OVERLAP);
        EXPECT_EQ(p.mates[0], 2);  // linked both ways again
        EXPECT_EQ(p.mates[2], 0);
    }
    ReadTable p;
    p.add(0, {std::nan(""), 0});
    p.finish();
    p.status[0] |= CLIP_ALLELE_PASS;
    // The read has no mate, yet the NaN in its row must still be reported, so likelihoods are
    // checked for passing reads whether or not they overlap another.
    EXPECT_THROW(removeOverlappingMates(120, p.view, p.mates, p.status, p.locus, false), std::logic_error);
}

// log10 sum in plain doubles.
double log10Sum(double a, double b) { return std::log10(std::pow(10, a) + std::pow(10, b)); }

TEST(Somatic, TumorAndNormalLods) {
    ReadTable p(2);
    // A read enters the tumour counts only with all of these bits set, so the tests below compare
    // the masked status with the whole mask rather than with zero.
    const int counted = 0x07 | CLIP_ALLELE_PASS | CLIP_ALLELE_PASS_OVERLAP;
    for (int i = 0; i < 30; i++) p.add(0, {-0.1, -2.5, -2.6}, 0x1, 60, counted);
    for (int i = 0; i < 8; i++) p.add(0, {-2.8, -0.2, -3}, 0x1, 60, counted);
    for (int i = 0; i < 6; i++) p.add(0, {-3, -3, 0}, 0x1, 60, counted);
    for (int i = 0; i < 2; i++) p.add(0, {-1.0, -1.05, -0.2}, 0x1, 60, counted);  // near: REF vs G not counted
    p.add(0, {-3, 0, -3}, 0x1, 60, 0x07);  // not counted
    for (int i = 0; i < 20; i++) p.add(1, {-0.1, -2.5, -2.5}, 0x1, 60, counted);
    p.add(1, {-3, -3, 0}, 0x1, 60, counted);
    p.add(1, {-3, -3, 0}, 0x1, 0, counted);                     // MAPQ 0, no mate
    const size_t mq0b = p.add(1, {-3, -3, 0}, 0x1, 0, counted);  // MAPQ 0, later mate passes
    // This mate is not counted itself and its NaN must not leak into a sum. It serves only through
    // its MAPQ of 60, which lets the MAPQ 0 read linked to it stay in the normal LOD.
    const size_t mate = p.add(1, {std::nan(""), 0, 0}, 0x1, 60, 0x01);
    p.finish();
    p.mates[mq0b] = int(mate);

    // The oracle: fractions with one shared REF counter, then the sums.
    int ref = 0, alt[2] = {0, 0};
    // Each read is compared once per ALT, and a REF win adds to the same counter for both. The 30
    // REF reads give 60 and the 8 G reads beat T by 0.2 for REF, so ref = 68. G has 8 wins; T has
    // 6 plus the 2 near reads, also 8.
    for (size_t i = 0; i < p.reads.size(); i++) {
        const double* L = p.locus.row(i);
        if (p.view.samples[i] != 0 || (p.status[i] & counted) != counted) continue;
        for (int k = 0; k < 2; k++)
            if (std::fabs(L[0] - L[k + 1]) >= 0.1) (L[0] > L[k + 1] ? ref : alt[k])++;
    }
    double f[2], tumor[3] = {0, 0, 0}, normal[3] = {0, 0, 0};
    // The denominator uses the shared REF counter, not the REF wins against this ALT alone: 8 /
    // (68 + 8) for both ALTs.
    for (int k = 0; k < 2; k++) f[k] = double(alt[k]) / (ref + alt[k]);
    for (size_t i = 0; i < p.reads.size(); i++) {
        const double* L = p.locus.row(i);
        if ((p.status[i] & counted) != counted) continue;
        if (p.view.samples[i] == 0) {
            tumor[0] += L[0];
            // The tumour model is a mixture: each read comes from the ALT with probability f and
            // from REF otherwise. tumor[0] is the same sum with f = 0.
            for (int k = 0; k < 2; k++) tumor[k + 1] += std::log10(f[k] * std::pow(10, L[k + 1]) + (1 - f[k]) * std::pow(10, L[0]));
        } else if (p.reads[i].mapq > 0 || i == mq0b) {
            // A normal read with MAPQ 0 adds to the LOD only if its mate rescues it. Of the two
            // such reads here, just the linked one does.
            normal[0] += L[0];
            // The normal's ALT model is a heterozygous germline site: both alleles weigh one half,
            // which is the log10(2) taken off. The measured fraction plays no part.
            for (int k = 0; k < 2; k++) normal[k + 1] += log10Sum(L[k + 1], L[0]) - std::log10(2);
        }
    }
    SomaticLod lod;
    // 4.0 is the TLOD threshold and -100 the NLOD threshold, set so low that the normal cannot
    // reject either ALT.
    computeSomaticLod(p.view, p.status, p.mates, p.locus, 4.0, -100, lod, false);
    for (int k = 0; k < 2; k++) {
        EXPECT_NEAR(lod.fraction[k], f[k], 1e-12);
        EXPECT_NEAR(lod.tlod[k], tumor[k + 1] - tumor[0], 1e-3);
        // The sign is turned round compared with the TLOD: the NLOD is REF over ALT, so a high
        // value speaks against a germline variant.
        EXPECT_NEAR(lod.nlod[k], normal[0] - normal[k + 1], 1e-3);
    }
    EXPECT_NEAR(f[0], 8.0 / 76, 1e-12);
    // Both ALTs pass here; the later one is called.
    EXPECT_EQ(lod.numPass, 2);
    EXPECT_EQ(lod.callAlt, 1);
    // Normal fraction of the called ALT: its ALT reads against every REF
    // win of any ALT comparison (two per REF read here).
    EXPECT_EQ(lod.normalAlt, 3);
    // The 20 REF reads win against both ALTs, giving 40. The 3 ALT reads include the MAPQ 0 read
    // without a mate, so this count does not apply the MAPQ rule of the NLOD.
    EXPECT_EQ(lod.normalRef, 40);
    EXPECT_NEAR(lod.normalFraction, 3.0 / 43, 1e-12);

    // Tumour only: no NLOD, no normal test.
    ReadTable t;
    for (int i = 0; i < 5; i++) t.add(0, {-3, 0}, 0x1, 60, counted);
    for (int i = 0; i < 5; i++) t.add(1, {-3, 0}, 0x1, 60, counted);
    t.finish(false);
    // Each tumour read is ALT, so f = 1 and the TLOD is 5 * 3 = 15, above 4. The NLOD threshold of
    // 1000 could not be met by an NLOD of 0, so passing shows that the test is skipped.
    computeSomaticLod(t.view, t.status, t.mates, t.locus, 4.0, 1000, lod, false);
    EXPECT_EQ(lod.nlod[0], 0);
    EXPECT_EQ(lod.numPass, 1);
    EXPECT_EQ(lod.callAlt, 0);
    // lod still held 3 / 43 from the call before, so the function has to reset its result and not
    // just leave the normal fields alone.
    EXPECT_EQ(lod.normalFraction, 0);
    // Every tumour read too close to call: f = 0, TLOD 0.
    ReadTable z;
    for (int i = 0; i < 5; i++) z.add(0, {-1, -1.05}, 0x1, 60, counted);
    z.finish();
    // A gap of 0.05 is under the 0.1 needed to count, so both counters are 0 and the fraction must
    // become 0 rather than 0 / 0. The TLOD of 0 then misses even a threshold of 0.001.
    computeSomaticLod(z.view, z.status, z.mates, z.locus, 0.001, -100, lod, false);
    EXPECT_EQ(lod.fraction[0], 0);
    EXPECT_EQ(lod.tlod[0], 0);
    EXPECT_EQ(lod.numPass, 0);
}

TEST(Somatic, FilterReads) {
    // Both samples need 30 bases. The MAPQ limit, which includes 20 itself, and the test for a
    // mate on another contig apply to the tumour alone.
    struct Case {
        int sample;
        int length;
        uint8_t mapq;
        uint8_t ext;
        bool kept;
    } cases[] = {
        {1, 29, 60, 0, false},  // a 29-base normal clip
        {1, 30, 0, 0, true},    // MAPQ 0 normal kept
        {1, 30, 0, kExtMateOtherContig, true},
        {0, 30, 19, 0, false},  // low-MAPQ tumour
        {0, 30, 20, 0, true},
        {0, 29, 60, 0, false},
        {0, 30, 60, kExtMateOtherContig, false},
    };
    ReadTable p;
    for (const Case& c : cases) p.add(c.sample, {0, 0}, 0x1, c.mapq, 0x02, 100, c.length);
    for (size_t i = 0; i < p.reads.size(); i++) p.reads[i].extFlags = cases[i].ext;
    p.finish();
    // Two haplotype likelihoods per read, stored row after row, so read i starts at 2 * i.
    std::vector<double> hap(p.reads.size() * 2, -1.0);
    filterSomaticReads(p.view, 20, p.status, hap.data(), 2);
    for (size_t i = 0; i < p.reads.size(); i++) {
        EXPECT_EQ(bool(p.status[i] & CLIP_PASS_BASE_FILTER), cases[i].kept) << i;
        // A rejected read is marked by a NaN in the first value of its row alone. Code that reads
        // the row has to test that one; the second keeps its old number.
        EXPECT_EQ(std::isnan(hap[2 * i]), !cases[i].kept) << i;
        EXPECT_EQ(hap[2 * i + 1], -1.0);
        EXPECT_TRUE(p.status[i] & CLIP_PASS_MODEL);
    }
}

TEST(Somatic, FindRepeatUnit) {
    struct Case {
        const char* bases;
        int unit;
    } cases[] = {{"ACACAC", 2}, {"AAA", 1}, {"ACG", 3}, {"A", 1}, {"ACGACG", 3}, {"ACACA", 5}, {"AAAC", 4}};
    // The unit is the shortest prefix whose whole copies fill the string. ACACA gives 5 and not 2,
    // because 5 bases are not a whole number of ACs.
    for (const Case& c : cases) EXPECT_EQ(findRepeatUnit(c.bases, int(strlen(c.bases))), c.unit) << c.bases;
}

TEST(Somatic, TandemRepeats) {
    // T at 102, then three copies of AC.
    const char* window = "GGTACACACGTT";
    struct Case {
        const char* ref;
        const char* alt;
        int unitLength;
        const char* unit;
        int refCount, altCount;
    } cases[] = {
        {"TAC", "T", 2, "AC", 3, 2},
        {"T", "TAC", 2, "AC", 3, 4},
        {"T", "TACAC", 2, "AC", 3, 5},
        {"T", "TGG", 0, "", 0, 2},  // inserted bases not repeated after
        {"T", "G", 0, "", 0, 0},
        {"TACACAC", "T", 0, "", 3, 0},  // every copy gone: no annotation
    };
    // The window starts at 100, so the tract begins at 103, one past the record's anchor base.
    // TAC>T removes one AC, 3 to 2, and T>TACAC adds two, 3 to 5. For T>TGG the inserted GG is two
    // copies of G, hence altCount 2 with nothing matching in the reference.
    for (const Case& c : cases) {
        TandemRepeat r = tandemRepeat(102, allele(c.ref), allele(c.alt), window, 12, 100);
        EXPECT_EQ(r.unitLength, c.unitLength) << c.ref << ">" << c.alt;
        EXPECT_EQ(r.unit, c.unit) << c.ref << ">" << c.alt;
        EXPECT_EQ(r.refCount, c.refCount) << c.ref << ">" << c.alt;
        EXPECT_EQ(r.altCount, c.altCount) << c.ref << ">" << c.alt;
    }
    // At the window's end: no tract to read.
    TandemRepeat r = tandemRepeat(111, allele("T"), allele("TAC"), window, 12, 100);
    // Position 111 is the last of the 12 window bases, so the tract would start at 112, outside
    // the window. It must give zero copies instead of reading on.
    EXPECT_EQ(r.refCount, 0);
}

// Joins the values with commas as in a VCF column. A sample or key the record does not have gives
// an empty string, which the tumour-only checks rely on.
std::string field(const VariantContext& record, const char* sample, const char* key) {
    const VariantContext::Values& v = record.getFormat(sample, key);
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Reads of the called record: 3 ALT reads in F2R1 and 1 in F1R2, 2 REF
// reads, plus reads that must not count.
struct RecordReads : ReadTable {
    RecordReads() {
        // Orientation follows from flags 0x40 (first of pair), 0x80 (second) and 0x10 (reverse
        // strand): first forward or second reverse is F1R2, first reverse or second forward is
        // F2R1.
        const int call = 0x07 | 0x08 | 0x40 | CLIP_ALLELE_PASS_OVERLAP_CALL;
        add(0, {-3, 0}, 0x1 | 0x80, 60, call);         // F2R1 ALT
        add(0, {-3, 0}, 0x1 | 0x40 | 0x10, 60, call);  // F2R1 ALT
        add(0, {-3, 0}, 0x1 | 0x80, 60, call);         // F2R1 ALT
        add(0, {-3, 0}, 0x1 | 0x40, 60, call);         // F1R2 ALT
        add(0, {0, -3}, 0x1 | 0x40, 60, call);         // F1R2 REF
        add(0, {0, -3}, 0x1 | 0x80 | 0x10, 60, call);  // F1R2 REF
        add(0, {0, -0.2}, 0x1 | 0x40, 60, call);       // margin 0.2: neither
        add(0, {-3, 0}, 0x1 | 0x40, 0, call);          // MAPQ 0: AD only
        add(0, {-3, 0}, 0x1 | 0x40, 255, call);        // MAPQ 255: AD only
        add(0, {-3, 0}, 0x40, 60, call);               // unpaired: no orientation
        add(0, {-3, 0}, 0x1 | 0x40, 60, 0x07 | 0x08 | 0x40);  // not on the record
        add(0, {std::nan(""), 0}, 0x1 | 0x40, 60, call);
        add(1, {-3, 0}, 0x1 | 0x40, 0, call);  // normal MAPQ 0 counts everywhere
        add(1, {0, -3}, 0x1 | 0x80, 60, call);
        finish();
        // Reads start at 100, so offset 20 is the locus at 120. The quality differs for each read,
        // so a wrong read in a sum changes the total.
        for (size_t i = 0; i < reads.size(); i++) reads[i].qualData[20] = uint8_t(10 + i);
    }
    // The result points into this object, so it must not outlive it. Later changes to view, status
    // or locus are seen through it.
    SomaticRecordEvidence evidence() {
        SomaticRecordEvidence ev;
        ev.reads = &view;
        ev.status = &status;
        ev.locus = &locus;
        ev.calledAlt = 0;
        return ev;
    }
};

TEST(Somatic, OrientationCounts) {
    // Of the 4 oriented ALT reads 3 are F2R1. For REF C or A the value is the F2R1 share, 3 / 4;
    // for G or T it is the F1R2 share, 1 / 4. Anything but a single-base substitution gives ".".
    struct Case {
        const char* ref;
        const char* alt;
        const char* foxog;
    } cases[] = {{"C", "A", "0.750"}, {"A", "G", "0.750"}, {"G", "T", "0.250"}, {"T", "C", "0.250"},
                 {"CA", "AC", "."}, {"CA", "C", "."}};
    for (const Case& c : cases) {
        RecordReads p;
        VariantContext record;
        record.pos = 120;
        record.end = 120 + int(strlen(c.ref));
        record.ref = allele(c.ref);
        record.alts = {allele(c.alt)};
        addStrandOrientationCounts(record, p.evidence(), 0, "TUMOR", false);
        EXPECT_EQ(field(record, "TUMOR", "FOXOG"), c.foxog) << c.ref << ">" << c.alt;
        EXPECT_EQ(field(record, "TUMOR", "ALT_F1R2"), "1");
        EXPECT_EQ(field(record, "TUMOR", "ALT_F2R1"), "3");
        EXPECT_EQ(field(record, "TUMOR", "REF_F1R2"), "2");
        EXPECT_EQ(field(record, "TUMOR", "REF_F2R1"), "0");
    }
    // No reads: zero counts and ".".
    ReadTable empty;
    empty.finish();
    VariantContext record;
    record.ref = allele("C");
    record.alts = {allele("A")};
    SomaticRecordEvidence ev;
    ev.reads = &empty.view;
    ev.status = &empty.status;
    ev.locus = &empty.locus;
    addStrandOrientationCounts(record, ev, 0, "TUMOR", false);
    EXPECT_EQ(field(record, "TUMOR", "FOXOG"), ".");
    EXPECT_EQ(field(record, "TUMOR", "ALT_F2R1"), "0");
}

TEST(Somatic, SampleAnnotations) {
    RecordReads p;
    VariantContext record;
    record.pos = 120;
    record.end = 121;
    record.ref = allele("C");
    record.alts = {allele("A")};
    p.locus.ref = "C";
    p.locus.alts = {allele("A")};
    const char* window = "CCCCCCCCCCCC";
    SomaticSiteInfo info;
    SomaticRecordEvidence ev = p.evidence();
    ev.perSampleRankSums = true;
    addSampleAnnotations(record, ev, allele("C"), window, 12, 115, info);
    // Base quality at offset 20 is 10 + read index: ALT reads 0-3, REF 4-5.
    EXPECT_EQ(field(record, "TUMOR", "QSS"), std::to_string(14 + 15) + "," + std::to_string(10 + 11 + 12 + 13 + 19));
    // ALT counts reads 0 to 3 and 7 to 9. Reads 7 and 8, with MAPQ 0 and 255, are in AD but not in
    // QSS, whose ALT sum ends with the 19 of the unpaired read 9.
    EXPECT_EQ(field(record, "TUMOR", "AD"), "2,7");
    EXPECT_EQ(field(record, "NORMAL", "QSS"), "23,22");
    EXPECT_EQ(field(record, "NORMAL", "AD"), "1,1");
    EXPECT_EQ(field(record, "NORMAL", "ALT_F1R2"), "1");
    EXPECT_EQ(info.normalAltCount, 1);
    EXPECT_EQ(info.normalAltQualSum, 22);
    EXPECT_EQ(info.repeat.unitLength, 0);
    EXPECT_FALSE(record.hasInfo("RU"));
    // Every read sits at offset 20 of 50: read position 20, mean 20.
    EXPECT_EQ(field(record, "TUMOR", "ReadPosEndDistPS"), "20.000");
    EXPECT_FALSE(field(record, "TUMOR", "MQRankSumPS").empty());
    EXPECT_FALSE(field(record, "NORMAL", "BaseQRankSumPS").empty());
    // Tumour only: no normal column, nothing returned for it.
    ev.perSampleRankSums = false;
    // ev.reads points at p.view, so this turns the same evidence into a tumour-only one without
    // rebuilding it.
    p.view.normal = -1;
    VariantContext alone;
    alone.pos = 120;
    alone.end = 121;
    alone.ref = allele("C");
    alone.alts = {allele("A")};
    addSampleAnnotations(alone, ev, allele("C"), window, 12, 115, info);
    // info held 1 from the first call, so the count is reset when there is no normal.
    EXPECT_EQ(info.normalAltCount, 0);
    EXPECT_EQ(field(alone, "NORMAL", "AD"), "");
    EXPECT_EQ(field(alone, "TUMOR", "MQRankSumPS"), "");
}

TEST(Somatic, RepeatInfo) {
    RecordReads p;
    const char* window = "GGTACACACGTT";
    p.locus.alts = {allele("T")};
    VariantContext record;
    record.pos = 102;
    record.end = 105;
    record.ref = allele("TAC");
    record.alts = {allele("T")};
    SomaticSiteInfo info;
    addSampleAnnotations(record, p.evidence(), allele("TAC"), window, 12, 100, info);
    EXPECT_EQ(record.getInfo("RU").front(), "AC");
    EXPECT_TRUE(record.hasInfo("STR"));
    EXPECT_EQ(record.getInfo("RPA").front(), "3,2");
    SomaticFilterParam param;
    addRecordFilters(info, 10, false, param);
    // The tract shrinks by exactly one unit, 3 copies to 2, which sets this filter. The TLOD of 10
    // and the absence from the panel keep the others out.
    EXPECT_EQ(info.filters, std::set<std::string>{"str_contraction"});
}

// A region's records by position, with their normal ALT counts and whether
// alt_allele_in_normal or t_lod_fstar is already set.
TEST(Somatic, RegionFilters) {
    struct Site {
        int pos;
        int normalAlt;
        bool altInNormal;
    };
    // clustered_events depends on the spread: 5 sets it, 2 does not. homologous_mapping_event
    // needs three records and skips the one already carrying alt_allele_in_normal. With two
    // records, multi_event_alt_allele_in_normal goes to the one with normal ALT reads. detectPon
    // turns these filters off.
    struct Case {
        std::vector<Site> sites;
        bool detectPon;
        std::vector<std::string> filters;
        std::string minEd, maxEd;
    } cases[] = {
        {{{100, 0, false}}, false, {"PASS"}, ".", "."},
        {{{100, 0, false}, {102, 0, false}}, false, {"PASS", "PASS"}, "2", "2"},
        {{{100, 0, false}, {102, 1, false}}, false, {"PASS", "multi_event_alt_allele_in_normal"}, "2", "2"},
        {{{100, 0, false}, {101, 0, false}, {105, 0, false}},
         false,
         {"clustered_events;homologous_mapping_event", "clustered_events;homologous_mapping_event",
          "clustered_events;homologous_mapping_event"},
         "1",
         "5"},
        {{{100, 0, false}, {101, 0, false}, {102, 0, false}},
         false,
         {"homologous_mapping_event", "homologous_mapping_event", "homologous_mapping_event"},
         "1",
         "2"},
        {{{100, 2, true}, {101, 0, false}, {105, 0, false}},
         false,
         {"alt_allele_in_normal;clustered_events", "clustered_events;homologous_mapping_event",
          "clustered_events;homologous_mapping_event"},
         "1",
         "5"},
        {{{100, 2, false}, {101, 0, false}, {105, 0, false}}, true, {"PASS", "PASS", "PASS"}, "1", "5"},
    };
    for (const Case& c : cases) {
        // records and infos are parallel, one entry per site, in rising position. MIN_ED is the
        // smallest gap and MAX_ED the distance from first to last, so 100, 101, 105 give 1 and 5;
        // a lone record has neither.
        std::vector<VariantContext> records(c.sites.size());
        std::vector<SomaticSiteInfo> infos(c.sites.size());
        for (size_t i = 0; i < c.sites.size(); i++) {
            records[i].pos = c.sites[i].pos;
            infos[i].normalAltCount = c.sites[i].normalAlt;
            if (c.sites[i].altInNormal) infos[i].filters.insert("alt_allele_in_normal");
        }
        finishRegionRecords(records, infos, c.detectPon);
        for (size_t i = 0; i < records.size(); i++) {
            EXPECT_EQ(records[i].filter, c.filters[i]) << c.sites.size() << " sites, record " << i;
            EXPECT_EQ(records[i].getInfo("ECNT").front(), std::to_string(c.sites.size()));
            EXPECT_EQ(records[i].getInfo("MIN_ED").front(), c.minEd);
            EXPECT_EQ(records[i].getInfo("MAX_ED").front(), c.maxEd);
        }
    }
    // Filters of the record itself join in byte order.
    std::vector<VariantContext> records(2);
    std::vector<SomaticSiteInfo> infos(2);
    // With the first record left at its default position the spread is 3, which already counts as
    // clustered, while the spread of 2 in the table above does not.
    records[1].pos = 3;
    SomaticFilterParam param;
    addRecordFilters(infos[0], 5.0, false, param);
    addRecordFilters(infos[1], 7.0, false, param);
    finishRegionRecords(records, infos, false);
    EXPECT_EQ(records[0].filter, "clustered_events;t_lod_fstar");
    EXPECT_EQ(records[1].filter, "clustered_events");
}

TEST(Somatic, RecordFilters) {
    // alt_allele_in_normal needs enough ALT reads (2) or a high enough fraction (0.03), and in
    // both cases a quality sum over 20. With detectPon set, neither this filter nor
    // panel_of_normals is applied. The TLOD limit lies between 6.2 and 6.3.
    struct Case {
        double tlod;
        bool pon;
        int normalAlt;
        double normalAf;
        int normalQsum;
        bool detectPon;
        double tumorAf;
        std::set<std::string> filters;
    } cases[] = {
        {6.3, false, 0, 0, 0, false, 0.2, {}},
        {6.2, false, 0, 0, 0, false, 0.2, {"t_lod_fstar"}},
        {9, true, 0, 0, 0, false, 0.2, {"panel_of_normals"}},
        {9, true, 2, 0.01, 21, true, 0.2, {}},
        {9, false, 2, 0.01, 21, false, 0.2, {"alt_allele_in_normal"}},
        {9, false, 1, 0.03, 21, false, 0.2, {"alt_allele_in_normal"}},
        {9, false, 1, 0.02, 21, false, 0.2, {}},
        {9, false, 2, 0.5, 20, false, 0.2, {}},  // the quality sum must exceed 20
        {9, false, 0, 0, 0, false, 0.04, {"low_t_alt_frac"}},
    };
    for (const Case& c : cases) {
        SomaticFilterParam param;
        param.detectPon = c.detectPon;
        param.filterTAltFrac = 0.05;
        SomaticSiteInfo info;
        info.normalAltCount = c.normalAlt;
        info.normalFraction = c.normalAf;
        info.normalAltQualSum = c.normalQsum;
        info.tumorFraction = c.tumorAf;
        addRecordFilters(info, c.tlod, c.pon, param);
        EXPECT_EQ(info.filters, c.filters) << c.tlod << " " << c.normalAlt;
    }
}

// Known sites: dbSNP alone puts a site at germline risk, COSMIC lifts it;
// the ID needs the same REF and one of the record's ALTs.
TEST(Somatic, KnownSites) {
    const std::string dir = std::string(TEST_BINARY_DIR) + "/somatic_known_sites";
    // Leftovers of an earlier run have to go, because bgzip does not silently replace an existing
    // .gz file.
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before bgzip reads it.
    std::ofstream(dir + "/db.vcf") << head << "chr1\t101\trsA\tA\tG\t.\t.\t.\n"
                                   << "chr1\t201\trsB\tC\tT\t.\t.\t.\n"
                                   << "chr1\t300\trsSpan\tGAC\tG\t.\t.\t.\n"
                                   << "chr1\t401\trsTwo\tT\tA,TGG\t.\t.\t.\n";
    std::ofstream(dir + "/cosmic.vcf") << head << "chr1\t201\tCOSM1\tC\tT\t.\t.\t.\n";
    // Needs bgzip and tabix on the PATH. The ASSERT ends the test here if either fails, since the
    // caches below would have no indexed file to open.
    ASSERT_EQ(system(("cd " + dir + " && bgzip db.vcf && tabix -p vcf db.vcf.gz && bgzip cosmic.vcf && " +
                      "tabix -p vcf cosmic.vcf.gz")
                         .c_str()),
              0);
    VCFCache db((dir + "/db.vcf.gz").c_str());
    VCFCache cosmic((dir + "/cosmic.vcf.gz").c_str());
    // Positions passed to the caches are 0-based, so the VCF line at POS 101 is found at 100.
    for (VCFCache* c : {&db, &cosmic}) {
        c->setContig("chr1");
        c->load(0, 1000);
    }
    std::vector<VCFCache*> cosmics = {&cosmic};
    std::vector<const VcfLine*> lines;
    struct Case {
        uint32_t pos;
        bool risk;
    } risks[] = {{100, true}, {200, false}, {300, false}, {299, true}, {500, false}};
    // A site counts only where a dbSNP record starts: 299 is at risk but 300, deeper in the same
    // deletion, is not. Position 200 is in both files, so COSMIC clears it.
    for (const Case& c : risks) EXPECT_EQ(isGermlineAtRisk(&db, cosmics, c.pos, lines, false), c.risk) << c.pos;
    // Without a dbSNP file nothing is at risk, even at 100, which was at risk above.
    EXPECT_FALSE(isGermlineAtRisk(nullptr, cosmics, 100, lines, false));
    EXPECT_TRUE(hasRecordOver(&db, 300, lines));  // inside rsSpan
    EXPECT_FALSE(hasRecordAt(&db, 300, lines));

    struct Id {
        uint32_t pos;
        const char* ref;
        const char* alt;
        const char* id;
    } ids[] = {{100, "A", "G", "rsA"},  {100, "A", "T", ""},    {100, "AC", "G", ""},
               {400, "T", "TGG", "rsTwo"}, {400, "T", "A", "rsTwo"}, {299, "GAC", "G", "rsSpan"}};
    // REF has to match in full, so AC>G finds nothing at 100. For a line with several ALTs either
    // one is enough: T>A and T>TGG both give rsTwo.
    for (const Id& c : ids) {
        VariantContext record;
        annotateDbsnpId(&db, c.pos, record, allele(c.ref), allele(c.alt), lines);
        EXPECT_EQ(record.id, c.id) << c.pos << c.ref << ">" << c.alt;
        // The DB flag goes with the ID: expected exactly when the ID string is not empty.
        EXPECT_EQ(record.hasInfo("DB"), *c.id != 0);
    }
}

// The somatic IDs are known to the registry; declaring one twice leaves one
// header line; the empty depth annotator owns no ID.
TEST(Somatic, AnnotatorIds) {
    for (const char* id : {"RPA", "RU", "STR", "QSS", "BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS",
                           "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS", "ALT_F1R2", "ALT_F2R1", "FOXOG",
                           "REF_F1R2", "REF_F2R1"})
        EXPECT_NE(findAnnotator(id), nullptr) << id;
    EXPECT_EQ(findAnnotator("DepthPerAllele"), nullptr);
    // Ranks must rise strictly from RU to QSS to FOXOG, so the registry keeps a fixed order
    // between these annotations.
    EXPECT_LT(findAnnotator("RU")->rank, findAnnotator("QSS")->rank);
    EXPECT_LT(findAnnotator("QSS")->rank, findAnnotator("FOXOG")->rank);
    VcfHeader header;
    AnnotationFields enabled;
    findAnnotator("QSS")->enable("QSS", header, enabled);
    findAnnotator("QSS")->enable("QSS", header, enabled);
    const std::string text = header.toText();
    size_t count = 0;
    // The comma in the search text stops a longer ID that merely begins with QSS from being
    // counted. Searching on from at + 1 moves past each hit.
    for (size_t at = text.find("##FORMAT=<ID=QSS,"); at != std::string::npos; at = text.find("##FORMAT=<ID=QSS,", at + 1))
        count++;
    EXPECT_EQ(count, 1u);
    EXPECT_NE(text.find("##FORMAT=<ID=QSS,Number=.,Type=Integer,Description=\"Sum of base quality scores for each "
                        "allele\">"),
              std::string::npos);
}

}  // namespace
