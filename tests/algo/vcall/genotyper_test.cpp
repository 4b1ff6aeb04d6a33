// Genotyper's SNP tables and site calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "algo/vcall/genotyper.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "readdata/readcache.h"
#include "vcalltestutil.h"

namespace {

// log10 of the direct formula: sum over alleles of n(a) x S(a), S(a) = sum
// over true bases t of P(t | a) x P(b1 | t) x P(b2 | t).
double directRow(int ploidy, const std::array<int, 4>& n, int q1, int b1, int q2 = -1, int b2 = -1) {
    auto p = [](int q, int b, int t) {
        double e = std::pow(10.0, -q / 10.0);
        return b == t ? 1 - e : e / 3;
    };
    double sum = 0;
    for (int a = 0; a < 4; a++) {
        double S = 0;
        for (int t = 0; t < 4; t++) {
            double frag = ploidy == 2 ? (t == a ? 0.9999 : 0.0001 / 3) : (t == a ? 1.0 : 0.0);
            double f1 = q1 > 0 || q2 < 0 ? p(q1, b1, t) : 1.0;
            double f2 = q2 > 0 ? p(q2, b2, t) : 1.0;
            S += frag * f1 * f2;
        }
        sum += n[size_t(a)] * S;
    }
    return std::log10(sum) - std::log10(double(ploidy));
}

TEST(GenotyperLookup, RowsMatchTheirFormula) {
    std::mt19937 rng(3);
    for (int ploidy : {1, 2, 3}) {
        GenotyperLookup t;
        t.init(17, ploidy);
        EXPECT_EQ(t.genotypes, ploidy == 1 ? 4 : ploidy == 2 ? 10 : 20);
        EXPECT_EQ(t.width % 2, 0);
        for (int i = 0; i < 200; i++) {
            int q = i < 4 ? i : int(rng() % 256), b = int(rng() % 4);
            const double* row = t.singleRow(q, b);
            for (int g = 0; g < t.genotypes; g++) {
                double want = directRow(ploidy, t.baseCounts[size_t(g)], q, b);
                if (std::isinf(want)) {
                    EXPECT_TRUE(std::isinf(row[g]) && row[g] < 0) << q << " " << b << " " << g;
                    continue;
                }
                EXPECT_NEAR(row[g], want, 1e-9) << "ploidy " << ploidy << " q " << q << " b " << b << " g " << g;
            }
            if (t.width > t.genotypes) {
                EXPECT_EQ(row[t.genotypes], 0.0);
            }
            if (ploidy != 2) continue;
            int q2 = i < 8 ? i % 2 : int(rng() % 256), b2 = int(rng() % 4);
            const double* pair = t.pairRow(q, q2, b, b2);
            for (int g = 0; g < t.genotypes; g++) {
                if (q == 0 && q2 == 0) {
                    EXPECT_EQ(pair[g], 0.0);
                    continue;
                }
                double want = q == 0 ? directRow(2, t.baseCounts[size_t(g)], q2, b2) : directRow(2, t.baseCounts[size_t(g)], q, b, q2, b2);
                EXPECT_NEAR(pair[g], want, 1e-9) << q << "," << q2 << " " << b << "," << b2 << " g " << g;
            }
        }
    }
    // Diploid order AA, AC, CC, AG, CG, GG, AT, CT, GT, TT.
    GenotyperLookup t;
    t.init(17, 2);
    EXPECT_EQ(t.baseCounts[4], (std::array<int, 4>{0, 1, 1, 0}));
    alignas(16) double row[10] = {};
    addRow(row, t.singleRow(30, 2), 10);
    addRow(row, t.singleRow(30, 2), 10);
    EXPECT_DOUBLE_EQ(row[5], 2 * t.singleRow(30, 2)[5]);
}

// A Genotyper over a small reference without reads, whose engine's window
// rows the tests fill by hand.
struct SiteCall {
    std::string dir = std::string(TEST_BINARY_DIR) + "/genotyper_sites";
    std::unique_ptr<FastaReader> ref;
    std::unique_ptr<ReadCache> cache;
    DriverContext ctx = testContext();
    std::unique_ptr<Genotyper> algo;
    std::unique_ptr<RecordingEngine<Genotyper::Engine>> engine;

    SiteCall(std::vector<const char*> args, int samples = 1) {
        EXPECT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        writeTestFasta(dir + "/ref.fa", "ACGTRACGTA");
        ref = std::make_unique<FastaReader>((dir + "/ref.fa").c_str());
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>());
        ctx.reference = ref.get();
        ctx.reads = cache.get();
        args.insert(args.begin(), "Genotyper");
        args.push_back("out.vcf");
        resetOptionParser();
        algo = std::make_unique<Genotyper>(&ctx, int(args.size()), const_cast<char**>(args.data()));
        for (int s = 0; s < samples; s++) algo->header.addSample(("S" + std::to_string(s + 1)).c_str());
        algo->requestedAnnotations.clear();
        algo->init();
        engine = std::make_unique<RecordingEngine<Genotyper::Engine>>(&ctx, algo.get());
        engine->beginShard();
        engine->winBegin = 0;
        engine->refBuffer.assign({'A', 'C', 'G', 'T', 'R', 'A', 'C', 'G', 'T', 'A'});
        engine->windowRef = engine->refBuffer.data();
        engine->resetWindow(10);
    }
    // Adds n reads' worth of base b at quality q to sample s at position x.
    void bases(int s, uint32_t x, int b, int n, int q = 30) {
        for (int i = 0; i < n; i++) addRow(engine->rowAt(s, x), algo->lookup.singleRow(q, b), algo->lookup.width);
    }
    std::string call(uint32_t x) {
        engine->records.clear();
        engine->callSnpSite(x, 0, 10, engine->reads);
        return engine->records.empty() ? "" : engine->records.back();
    }
};

// The PL values of a sample column (its last field).
size_t plCount(const std::string& sample) {
    std::string pl = sample.substr(sample.rfind(':') + 1);
    return size_t(std::count(pl.begin(), pl.end(), ',')) + 1;
}

std::string fields(const std::string& line, int from, int to) {
    std::stringstream in(line);
    std::string f, out;
    for (int i = 0; std::getline(in, f, '\t'); i++)
        if (i >= from && i <= to) out += (out.empty() ? "" : " ") + f;
    return out;
}

TEST(GenotyperSites, AlleleChoiceAndLikelihoods) {
    {
        // A diploid sample heterozygous between two non-reference bases:
        // both ALTs, the smaller code first, six likelihoods.
        SiteCall c({});
        c.bases(0, 0, 2, 10);  // G at the A
        c.bases(0, 0, 3, 10);  // T
        std::string rec = c.call(0);
        EXPECT_EQ(fields(rec, 3, 4), "A G,T");
        std::string sample = fields(rec, 9, 9);
        EXPECT_EQ(sample.substr(0, 4), "1/2:");
        EXPECT_EQ(plCount(sample), 6u);
    }
    {
        // Confident mode: a confident reference site gets the placeholder
        // ALT; variant mode writes nothing; an ambiguity code is not called.
        SiteCall confident({"--emit_mode", "confident"});
        confident.bases(0, 0, 0, 20);
        confident.bases(0, 1, 1, 20);
        EXPECT_EQ(fields(confident.call(0), 3, 4), "A .");  // C dropped
        EXPECT_EQ(fields(confident.call(1), 3, 4), "C .");
        SiteCall variant({});
        variant.bases(0, 0, 0, 20);
        EXPECT_EQ(variant.call(0), "");
        variant.bases(0, 4, 2, 20);
        EXPECT_EQ(variant.call(4), "");
    }
    {
        // All mode: no data gives a record without a call.
        SiteCall all({"--emit_mode", "all"}, 2);
        EXPECT_EQ(fields(all.call(3), 3, 9), "T . . . . GT ./.");
        all.bases(1, 3, 3, 15);
        std::string rec = all.call(3);
        EXPECT_EQ(fields(rec, 3, 4), "T .");
        EXPECT_EQ(fields(rec, 9, 9), "./.:.");
        EXPECT_EQ(fields(rec, 10, 10).substr(0, 4), "0/0:");
    }
    {
        // Haploid and triploid samples.
        SiteCall one({"--ploidy", "1"});
        one.bases(0, 2, 0, 12);
        std::string rec = one.call(2);
        EXPECT_EQ(fields(rec, 3, 4), "G A");
        EXPECT_EQ(fields(rec, 9, 9).substr(0, 2), "1:");
        EXPECT_EQ(plCount(fields(rec, 9, 9)), 2u);
        SiteCall three({"--ploidy", "3"});
        three.bases(0, 2, 0, 10);
        three.bases(0, 2, 2, 20);
        rec = three.call(2);
        EXPECT_EQ(fields(rec, 3, 4), "G A");
        std::string s = fields(rec, 9, 9);
        EXPECT_EQ(s.substr(0, 6), "0/0/1:");
        EXPECT_EQ(plCount(s), 4u);  // C(3 + 1, 3)
    }
}

TEST(GenotyperSites, LikelihoodsRoundToTenths) {
    SiteCall c({});
    c.bases(0, 1, 1, 3);
    c.bases(0, 1, 3, 4, 25);
    c.call(1);
    for (const GenotypeLikelihoods& g : c.engine->samples) {
        for (double v : g.log10Likelihoods) EXPECT_NEAR(v * 10, std::round(v * 10), 1e-9);
        EXPECT_EQ(*std::max_element(g.log10Likelihoods.begin(), g.log10Likelihoods.end()), 0.0);
    }
}

}  // namespace

TEST(GenotyperSites, AReadStoredWithoutBasesAddsNoBase) {
    // A read whose SEQ is "*" keeps its CIGAR: its aligned blocks have no
    // bases to read, so they add neither depth nor a likelihood row; a read
    // with its four bases adds one of each.
    SiteCall c({});
    ReadGroup group;
    group.sampleIndex = 0;
    const uint32_t cigar[] = {4u << 4};  // 4M
    std::string bases = "GTRA";
    std::vector<uint8_t> quals(4, 30);
    struct Case {
        int32_t seqLen;
        int depth;
    } cases[] = {{0, 0}, {4, 1}};
    for (const Case& k : cases) {
        c.engine->resetWindow(10);
        Read r;
        r.pos = 2;
        r.end = 6;
        r.mapq = 60;
        r.cigar = cigar;
        r.nCigar = 1;
        r.readGroup = &group;
        r.seqLen = k.seqLen;
        r.seqCache = k.seqLen ? bases.data() : nullptr;
        r.quals = k.seqLen ? quals.data() : nullptr;
        c.engine->addReads({&r}, 0, 10);
        for (uint32_t x = 2; x < 6; x++) EXPECT_EQ(c.engine->counts[x].depth, k.depth) << k.seqLen << " at " << x;
    }
}

TEST(GenotyperSites, AMateStoredWithoutBasesAddsNoBaseWhereThePairOverlaps) {
    // Mates over [1, 5) and [3, 7), overlapping at 3 and 4. A mate whose SEQ
    // is "*" adds nothing anywhere; where they overlap the other mate counts
    // as it would alone (one depth and its single-base row).
    SiteCall c({});
    ReadGroup group;
    group.sampleIndex = 0;
    const uint32_t cigar[] = {4u << 4};  // 4M
    std::string basesA = "CGTR", basesB = "TRAC";
    std::vector<uint8_t> quals(4, 30);
    const int width = c.algo->lookup.width;
    struct Case {
        bool a, b;
    } cases[] = {{true, false}, {false, true}, {false, false}, {true, true}};
    for (const Case& k : cases) {
        Read ra, rb;
        for (auto [r, pos, bases, has] : {std::tuple{&ra, 1, &basesA, k.a}, std::tuple{&rb, 3, &basesB, k.b}}) {
            r->pos = pos;
            r->end = pos + 4;
            r->mapq = 60;
            r->cigar = cigar;
            r->nCigar = 1;
            r->readGroup = &group;
            r->seqLen = has ? 4 : 0;
            r->seqCache = has ? bases->data() : nullptr;
            r->quals = has ? quals.data() : nullptr;
        }
        // The rows the mates with bases give when added one at a time.
        c.engine->resetWindow(10);
        std::list<Read*> alone;
        if (k.a) alone.push_back(&ra);
        if (k.b) alone.push_back(&rb);
        c.engine->addReads(alone, 0, 10);
        std::vector<double> want(c.engine->rowAt(0, 0), c.engine->rowAt(0, 10));
        const auto wantCounts = c.engine->counts;
        c.engine->resetWindow(10);
        c.engine->addMatePairs({&ra, &rb}, 0, 10);
        for (uint32_t x = 0; x < 10; x++) {
            const bool overlap = x == 3 || x == 4;
            EXPECT_EQ(c.engine->counts[x].depth, wantCounts[x].depth) << k.a << k.b << " at " << x;
            if (overlap && k.a && k.b) continue;  // a pair row, not a sum of singles
            for (int j = 0; j < width; j++)
                EXPECT_DOUBLE_EQ(c.engine->rowAt(0, x)[j], want[size_t(x) * width + j]) << k.a << k.b << " at " << x;
        }
    }
}
