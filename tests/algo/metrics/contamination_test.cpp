#include "algo/metrics/contamination.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

TEST(Contamination, ParsePopulationFreq) {
    struct Case {
        const char* info;
        bool ok;
        char major, minor;
        double u;
    };
    const Case cases[] = {
        {"CEU={A=0.7,G=0.3}", true, 'A', 'G', 0.3},
        {"AF=0.1;CEU={A=0.5,G=0.5};YRI={A=0.1,G=0.9}", true, 'G', 'A', 0.5},
        {"CEU={C=0.010,T=0.990}", true, 'T', 'C', 0.01},
        // "CEU" must be followed by one character and the brace.
        {"XCEU:{A=0.7,G=0.3}", true, 'A', 'G', 0.3},
        {"CEU{A=0.7,G=0.3}", false, 0, 0, 0},
        {"CEU=={A=0.7,G=0.3}", false, 0, 0, 0},
        // A later occurrence after a non-matching one.
        {"CEU_X={A=0.2,G=0.8};CEU={T=0.9,C=0.1}", true, 'T', 'C', 1 - 0.9},
        {"CEU={A=0.7}", false, 0, 0, 0},     // no comma
        {"CEU={A0.7,G=0.3}", false, 0, 0, 0},  // no "=" in the first entry
        {"CEU={A=0.7,G=0.3", false, 0, 0, 0},  // no closing brace
        {"YRI={A=0.7,G=0.3}", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        PopulationFreq f;
        EXPECT_EQ(parsePopulationFreq(c.info, "CEU", f), c.ok) << c.info;
        if (!c.ok) continue;
        EXPECT_EQ(f.major, c.major) << c.info;
        EXPECT_EQ(f.minor, c.minor) << c.info;
        EXPECT_DOUBLE_EQ(f.minorFreq, c.u) << c.info;
    }
}

TEST(Contamination, HomAltGenotype) {
    struct Case {
        const char* format;
        const char* samples;
        int index;
        bool homAlt;
    };
    const Case cases[] = {
        {"GT", "1/1", 0, true},
        {"GT:AD", "1|1:0,30", 0, true},
        {"AD:GT", "0,30:1/1", 0, true},
        {"GT", "0/1", 0, false},
        {"GT", "./.", 0, false},
        {"GT", "1/1\t0/0", 0, true},
        {"GT", "0/0\t1/1", 0, false},  // only the first sample counts (index 0)
        {"GT", "0/0\t1/1", 1, true},
        {"GT", "1/1\t0/0", -3, true},  // a negative index counts as 0
        {"GT", "0/0", 1, false},       // no such column
        {"AD", "1/1", 0, false},       // no GT key
        {"GT:AD", "30", 0, false},     // short column
        {"AD:GT", "30", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isHomAltGenotype(c.format, c.samples, c.index), c.homAlt) << c.format << " " << c.samples;
}

TEST(Contamination, SparseEvents) {
    SparseEvents e;
    e.build(100, 110, {101, 105, 109, 110});
    EXPECT_EQ(e.positions, (std::vector<uint32_t>{101, 105, 109}));
    const uint32_t expected[] = {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3};
    for (uint32_t p = 100; p <= 110; p++) EXPECT_EQ(e.getEventCntBefore(p), expected[p - 100]) << p;
    EXPECT_THROW(e.getEventCntBefore(99), std::out_of_range);
    EXPECT_THROW(e.getEventCntBefore(111), std::out_of_range);
    EXPECT_THROW(e.build(100, 110, {99}), std::out_of_range);
    EXPECT_THROW(e.build(100, 110, {105, 105}), std::runtime_error);
}

namespace {
// Records owned by the fixture; likelihoods given per bin.
struct Records {
    ContaminationData* add(std::vector<double> likelihoods, int64_t match, int64_t mismatch, double p) {
        owned.emplace_back(new ContaminationData);
        ContaminationData* r = owned.back().get();
        r->contig = "c1";
        r->pos = uint32_t(owned.size());
        r->likelihoods = std::move(likelihoods);
        r->basesMatching = match;
        r->basesMismatching = mismatch;
        r->p = p;
        list.push_back(r);
        return r;
    }
    std::vector<std::unique_ptr<ContaminationData>> owned;
    std::vector<ContaminationData*> list;
};

ContaminationSettings bins(int n, int64_t minBaseCount = 0) {
    ContaminationSettings s;
    s.bins = n;
    s.minBaseCount = minBaseCount;
    return s;
}
}  // namespace

TEST(Contamination, EstimateInterval) {
    struct Case {
        const char* what;
        std::vector<double> weights;  // one record with these as log weights
        double contamination, low, high;
    };
    // Bins of 5 run 100, 75, 50, 25, 0 percent.
    const Case cases[] = {
        {"one bin of 95% is its own interval", {0.01, 0.01, 0.96, 0.01, 0.01}, 50, 50, 50},
        {"the last bin reaches 0", {0.0, 0.0, 0.0, 0.02, 0.98}, 0, 0, 0},
        // .45, then .29 (hi), .2 (lo), then .03 on both sides: the lower.
        {"grows to the heavier neighbour", {0.03, 0.2, 0.45, 0.29, 0.03}, 50, 25, 100},
        // Candidates 0.03 and 0.03: the lower index (higher contamination).
        {"ties grow to the lower index", {0.01, 0.03, 0.93, 0.03, 0.0}, 50, 50, 75},
        {"from the first bin upwards", {0.9, 0.04, 0.03, 0.02, 0.01}, 100, 50, 100},
        // Two equal maxima: the lower index.
        {"equal maxima", {0.0, 0.45, 0.1, 0.45, 0.0}, 75, 25, 75},
    };
    for (const Case& c : cases) {
        Records r;
        std::vector<double> logs;
        for (double w : c.weights) logs.push_back(std::log(w));
        r.add(logs, 10, 0, 0);
        const ContaminationEstimate e = estimateContamination(r.list, bins(5));
        ASSERT_TRUE(e.reported) << c.what;
        EXPECT_DOUBLE_EQ(e.contamination, c.contamination) << c.what;
        EXPECT_DOUBLE_EQ(e.low, c.low) << c.what;
        EXPECT_DOUBLE_EQ(e.high, c.high) << c.what;
        EXPECT_EQ(e.sites, 1) << c.what;
    }
}

TEST(Contamination, EstimateTrimsAndCounts) {
    // Below min_basecount (counted before trimming): no row.
    {
        Records r;
        r.add({0, 0, 0}, 200, 99, 0);
        r.add({0, 0, 0}, 200, 0, 0);
        EXPECT_FALSE(estimateContamination(r.list, bins(3, 500)).reported);
        r.add({0, 0, 0}, 1, 0, 0);
        EXPECT_TRUE(estimateContamination(r.list, bins(3, 500)).reported);
    }
    // 99 sites allow no trim, 100 allow one; a site whose log weights point
    // at 100% contamination is the one dropped.
    for (int n : {99, 100}) {
        Records r;
        for (int i = 0; i < n - 1; i++) r.add({-10, -1, 0}, 10, 0, 0.0);
        r.add({0, -1000, -1000}, 0, 10, 0.999);
        const ContaminationEstimate e = estimateContamination(r.list, bins(3));
        EXPECT_EQ(e.sites, 99) << n;
        EXPECT_DOUBLE_EQ(e.contamination, n == 100 ? 0 : 100) << n;
    }
    // A site under the threshold ends the trimming though a later one is above.
    {
        ContaminationSettings s = bins(3);
        s.trimFrac = 0.5;
        Records r;
        r.add({0, 0, 0}, 5, 5, 0.97);
        r.add({0, 0, 0}, 5, 5, 0.90);
        r.add({0, 0, 0}, 5, 5, 0.96);
        r.add({0, 0, 0}, 5, 5, 0.10);
        EXPECT_EQ(estimateContamination(r.list, s).sites, 2);  // 0.97 and 0.96 sort first, both go
        Records q;
        q.add({0, 0, 0}, 5, 5, 0.97);
        q.add({0, 0, 0}, 5, 5, 0.90);
        q.add({0, 0, 0}, 5, 5, 0.10);
        q.add({0, 0, 0}, 5, 5, 0.10);
        EXPECT_EQ(estimateContamination(q.list, s).sites, 3);  // 0.90 stops after one
    }
    // Everything trimmed, or no site at all: sites 0 at 100%.
    {
        ContaminationSettings s = bins(3);
        s.trimFrac = 1;
        Records r;
        r.add({-5, 0, 0}, 5, 5, 0.99);
        const ContaminationEstimate e = estimateContamination(r.list, s);
        EXPECT_EQ(e.sites, 0);
        EXPECT_DOUBLE_EQ(e.contamination, 100);
        Records none;
        EXPECT_EQ(estimateContamination(none.list, bins(3)).sites, 0);
    }
}

// Natural-log sums make weights exp(S - max): with sums 0 and -ln 19 the
// bins weigh 95% and 5%.
TEST(Contamination, WeightsAreNaturalLog) {
    Records r;
    r.add({0, -std::log(19.0) - 1e-9, -1000}, 10, 0, 0);
    const ContaminationEstimate e = estimateContamination(r.list, bins(3));
    EXPECT_DOUBLE_EQ(e.low, e.high);  // 95% in the first bin alone
    Records q;
    q.add({0, -std::log(19.0) + 1e-9, -1000}, 10, 0, 0);
    const ContaminationEstimate f = estimateContamination(q.list, bins(3));
    EXPECT_DOUBLE_EQ(f.low, 50);
    EXPECT_DOUBLE_EQ(f.high, 100);
}

namespace {
// The log term of one base in bin l of n, straight from the model.
double naiveTerm(double U, bool minor, int q, int l, int n) {
    const double e = std::pow(10.0, -q / 10.0);
    const double c = 1.0 - double(l) / double(n - 1);
    return minor ? std::log((1 - c) * (1 - e) + c * (U * (1 - e) + (1 - U) * e / 3))
                 : std::log((1 - c) * e / 3 + c * (U * e / 3 + (1 - U) * (1 - e)));
}

// Bases of a made-up site: (minor allele << 8 | quality), a fixed mix.
std::vector<uint16_t> siteBases(size_t count, unsigned seed) {
    std::vector<uint16_t> bases;
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; i++) {
        x = x * 1103515245u + 12345;
        const int q = int((x >> 16) % 45);
        bases.push_back(uint16_t(((x >> 8) & 1) << 8 | q));
    }
    return bases;
}
}  // namespace

// The tables and the blocked sums must give every bin the bits of adding the
// bases' terms one by one from 0 in list order, whatever the bin count (tails
// past the blocks) and with several U values sharing one set of tables.
TEST(Contamination, SiteLikelihoodsMatchBaseByBaseSums) {
    for (int n : {2, 17, 1001}) {
        LikelihoodTerms terms(n);
        for (unsigned site = 0; site < 6; site++) {
            const double U = site % 2 ? 0.01 : 0.237;
            const std::vector<uint16_t> bases = siteBases(site * 7, site + unsigned(n));
            std::vector<double> got(size_t(n), -1.0);
            terms.likelihoods(U, bases, got.data());
            for (int l = 0; l < n; l++) {
                double want = 0.0;
                for (uint16_t b : bases) want += naiveTerm(U, b >> 8, b & 0xff, l, n);
                ASSERT_EQ(got[size_t(l)], want) << "n=" << n << " site=" << site << " bin=" << l;
            }
        }
    }
}

// The sums over sites: each bin takes 0 + each site's value in list order
// (a site's value being 0 + its bases' terms in list order, or its given
// bins), from the first untrimmed site on, bit for bit whatever the thread
// count, including more threads than runs of bins.
TEST(Contamination, SiteSumsMatchInOrderSumsOnAnyThreadCount) {
    for (int n : {17, 101, 1001}) {
        Records r;
        std::vector<std::vector<double>> values;  // each site's bins, naively
        for (unsigned site = 0; site < 60; site++) {
            const double U = site % 3 ? 0.01 : 0.31;
            const std::vector<uint16_t> bases = siteBases(site % 25, site + 7);
            std::vector<double> v(size_t(n), 0.0);
            for (int l = 0; l < n; l++)
                for (uint16_t b : bases) v[size_t(l)] += naiveTerm(U, b >> 8, b & 0xff, l, n);
            ContaminationData* d = r.add(site % 4 == 1 ? v : std::vector<double>{}, 0, 0, 0.5);
            d->minorFreq = U;
            d->bases = bases;
            values.push_back(v);
        }
        const size_t first = 3;
        std::vector<double> want(size_t(n), 0.0);
        for (size_t k = first; k < values.size(); k++)
            for (int l = 0; l < n; l++) want[size_t(l)] += values[k][size_t(l)];
        for (int threads : {1, 3, 8, 200}) {
            const std::vector<double> got = sumSiteLikelihoods(r.list, first, n, threads);
            ASSERT_EQ(got.size(), size_t(n));
            for (int l = 0; l < n; l++)
                ASSERT_EQ(got[size_t(l)], want[size_t(l)]) << "n=" << n << " threads=" << threads << " bin=" << l;
        }
    }
}

// Sites that keep only their bases give the estimate of the same sites with
// their bins given, on one thread or several (batches of sites made apart,
// added in order).
TEST(Contamination, EstimateFromBasesMatchesGivenBins) {
    const int n = 101;
    LikelihoodTerms terms(n);
    Records fromBases, given;
    for (unsigned site = 0; site < 700; site++) {
        const double U = site % 3 ? 0.01 : 0.2;
        const std::vector<uint16_t> bases = siteBases(5 + site % 40, site);
        int64_t minor = 0;
        for (uint16_t b : bases) minor += b >> 8;
        const double p = double(site % 11) / 10.0;  // ties and a few trimmed sites
        ContaminationData* r = fromBases.add({}, minor, int64_t(bases.size()) - minor, p);
        r->minorFreq = U;
        r->bases = bases;
        std::vector<double> siteBins(static_cast<size_t>(n));
        terms.likelihoods(U, bases, siteBins.data());
        given.add(siteBins, minor, int64_t(bases.size()) - minor, p);
    }
    ContaminationSettings s = bins(n);
    const ContaminationEstimate want = estimateContamination(given.list, s);
    for (int threads : {1, 4}) {
        s.threads = threads;
        std::vector<ContaminationData*> list = fromBases.list;
        const ContaminationEstimate got = estimateContamination(list, s);
        EXPECT_EQ(got.contamination, want.contamination) << threads;
        EXPECT_EQ(got.low, want.low) << threads;
        EXPECT_EQ(got.high, want.high) << threads;
        EXPECT_EQ(got.sites, want.sites) << threads;
    }
}
