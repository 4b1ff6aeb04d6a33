// The pair-HMM front end: engine choice, haplotype order, the double
// fallback, skipped reads, the reference index and the debug lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/pairhmm_models.h"
#include "algo/vcall/pairhmm_naive.h"
#include "algo/vcall/pairhmm_testutil.h"
#include "readdata/variant.h"

using namespace hmmtest;

namespace {

// Sets "phmm" for one test and makes the thread choose its engines again.
class EngineChoice {
public:
    explicit EngineChoice(const char* name) {
        if (name)
            setenv("phmm", name, 1);
        else
            unsetenv("phmm");
        PairHMM::resetThreadEngines();
    }
    ~EngineChoice() {
        unsetenv("phmm");
        PairHMM::resetThreadEngines();
    }
};

// Reads drawn from the haplotypes (the first one, when asked, unrelated to
// them: it scores far below the float engines' range), and the haplotypes as
// alleles, the first flagged as the reference.
struct Region {
    std::vector<std::string> haps;
    std::vector<std::unique_ptr<HmmRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<Allele> alleles;

    explicit Region(unsigned seed, int readCount = 12, bool unrelated = false) {
        std::mt19937 rng(seed);
        const std::string ref = randomBases(rng, 300);
        haps = {ref, mutate(rng, ref, 2), mutate(rng, ref, 3), ref, mutate(rng, ref, 1)};
        for (int k = 0; k < readCount; ++k) {
            const std::string& src = haps[rng() % haps.size()];
            const int len = 60 + int(rng() % 91);
            std::string bases = src.substr(rng() % (src.size() - len), size_t(len));
            if (k == 0 && unrelated) bases = randomBases(rng, 150);  // scores near -90
            std::vector<uint8_t> quals(bases.size());
            for (uint8_t& q : quals) q = uint8_t(10 + rng() % 31);
            reads.push_back(std::make_unique<HmmRead>("r" + std::to_string(k), bases, quals, 60));
            clips.push_back(clipOf(*reads.back(), int(rng() % 5), len - int(rng() % 5)));
        }
        for (const std::string& h : haps) alleles.push_back(Allele{h.data(), int32_t(h.size()), 0});
        alleles[0].trailingRef = 1;
    }
    std::vector<double> fresh() const { return std::vector<double>(clips.size() * haps.size(), 0.0); }
};

// What the front end should write: the plain recursion on the qualities the
// model chose, then the model's post-processing.
std::vector<double> expected(const PairHMM& hmm, const Region& r, int refIndex) {
    std::vector<double> out = r.fresh();
    const size_t H = r.haps.size();
    for (size_t a = 0; a < r.clips.size(); ++a) {
        naivehmm::RecordingHmm e;
        const ReadClip& clip = r.clips[a];
        const int n = clip.readEnd - clip.readBeg;
        e.resize(n, 1, n);
        hmm.model->prepareRead(clip, e, false);
        for (size_t h = 0; h < H; ++h)
            out[a * H + h] = naivehmm::log10Likelihood(e.positions, clip.read->sequence() + clip.readBeg, n,
                                                       r.haps[h].data(), int(r.haps[h].size()));
        hmm.model->finishRead(clip, out.data() + a * H, int(H), refIndex);
    }
    return out;
}

}  // namespace

// Every scalar engine through the front end against the plain recursion:
// 1e-9 for double engines, 1e-4 for float ones, whose results below -64.12
// come from the double engine (1e-9 again).
TEST(PairHMM, LikelihoodsMatchPlainRecursionUnderEveryEngine) {
    Region r(21, 12, true);
    PairHMM hmm(PcrIndelModel::CONSERVATIVE);
    // Raw values: no floor, no flag.
    ASSERT_TRUE(hmm.setParam({{"log10MismapRate", -1e300}, {"filterPoorModeledRead", 0}}));
    const std::vector<double> expect = expected(hmm, r, 0);
    ASSERT_LT(expect[0], PairHMM::kDoubleFallbackThreshold);
    for (const char* name : {"drh", "dhr", "frh", "fhr"}) {
        EngineChoice choice(name);
        std::vector<double> out = r.fresh();
        hmm.computeLikelihoods(r.clips, r.alleles, out.data(), 0, unsigned(r.clips.size()), 0);
        for (size_t k = 0; k < out.size(); ++k) {
            const bool exact = name[0] == 'd' || expect[k] < PairHMM::kDoubleFallbackThreshold - 1e-3;
            EXPECT_NEAR(out[k], expect[k], exact ? 1e-9 : 1e-4) << name << " cell " << k;
        }
    }
}

// The indel model and the somatic model reach the engines the same way.
TEST(PairHMM, IndelAndTumorNormalModels) {
    Region r(4, 6);
    EngineChoice choice("drh");
    PairHMM indel(45, 10), tn(PcrIndelModel::HOSTILE, -1);
    for (PairHMM* hmm : {&indel, &tn}) {
        const std::vector<double> expect = expected(*hmm, r, 0);
        std::vector<double> out = r.fresh();
        hmm->computeLikelihoods(r.clips, r.alleles, out.data(), 0, unsigned(r.clips.size()), 0);
        for (size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(out[k], expect[k], 1e-9) << k;
    }
}

// Only the range is written; a read whose row starts with NaN keeps its row.
TEST(PairHMM, RangeAndSkippedReads) {
    Region r(8);
    PairHMM hmm(PcrIndelModel::NONE);
    const size_t H = r.haps.size();
    const double left = -std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(r.clips.size() * H, 7.0);
    hmm.computeLikelihoods(r.clips, r.alleles, out.data(), 3, 3, 0);
    EXPECT_EQ(out, std::vector<double>(out.size(), 7.0));

    out[4 * H] = left;
    hmm.computeLikelihoods(r.clips, r.alleles, out.data(), 2, 6, 0);
    for (size_t a = 0; a < r.clips.size(); ++a) {
        for (size_t h = 0; h < H; ++h) {
            const double v = out[a * H + h];
            if (a < 2 || a >= 6 || (a == 4 && h > 0))
                EXPECT_EQ(v, 7.0) << a << " " << h;
            else if (a == 4)
                EXPECT_TRUE(std::isnan(v) && std::signbit(v));
            else
                EXPECT_LT(v, 0.0) << a << " " << h;
        }
    }
}

// Identical haplotypes score the same; the last flagged haplotype is the
// reference the model leaves out of the floor.
TEST(PairHMM, IdenticalHaplotypesAndLastReference) {
    Region r(13);
    PairHMM hmm(PcrIndelModel::CONSERVATIVE);
    const size_t H = r.haps.size();
    std::vector<double> out = r.fresh();
    hmm.computeLikelihoods(r.clips, r.alleles, out.data(), 0, unsigned(r.clips.size()), 0);
    for (size_t a = 0; a < r.clips.size(); ++a) EXPECT_EQ(out[a * H + 0], out[a * H + 3]) << a;

    // A perfect haplotype flagged first and an unrelated one flagged last:
    // only the last is the reference, so the perfect one sets the floor.
    HmmRead read("x", r.haps[1].substr(40, 100), std::vector<uint8_t>(100, 30));
    std::vector<ReadClip> clips = {clipOf(read)};
    std::mt19937 rng(2);
    const std::string other = randomBases(rng, 200);
    std::vector<Allele> haps = {{r.haps[1].data(), int32_t(r.haps[1].size()), 1}, {other.data(), 200, 1}, {other.data(), 200, 0}};
    std::vector<double> row(3, 0.0);
    hmm.computeLikelihoods(clips, haps, row.data(), 0, 1, 0);
    EXPECT_NEAR(row[1], row[0] - 4.5, 1e-12);
    EXPECT_NEAR(row[2], row[0] - 4.5, 1e-12);
}

TEST(PairHMM, DebugLines) {
    Region r(5, 3);
    PairHMM hmm(PcrIndelModel::NONE);
    const size_t H = r.haps.size();
    auto headerLines = [](const std::string& err) {
        int n = 0;
        for (size_t at = 0; (at = err.find('\n', at)) != std::string::npos; ++at)
            if (err.compare(at + 1, 4, "REF\t") == 0 || err.compare(at + 1, 4, "HAP\t") == 0) ++n;
        return n + (err.rfind("REF\t", 0) == 0 || err.rfind("HAP\t", 0) == 0);
    };
    // Pair (read 1, haplotype 0): the read's dump and traces, one header.
    std::vector<double> out = r.fresh();
    testing::internal::CaptureStderr();
    hmm.computeLikelihoods(r.clips, r.alleles, out.data(), 0, 3, int(1 * H + 0 + 1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(headerLines(err), 1) << err;
    EXPECT_NE(err.find("\nREF\t" + r.haps[0] + "\n"), std::string::npos);
    EXPECT_EQ(err.rfind("r1\t", 0), 0u);
    EXPECT_EQ(err.find("r0\t"), std::string::npos);
    // Every read and haplotype.
    out = r.fresh();
    testing::internal::CaptureStderr();
    hmm.computeLikelihoods(r.clips, r.alleles, out.data(), 0, 3, -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(headerLines(err), int(3 * H));
}

// A name that names no engine fails when the PairHMM is built, naming it.
TEST(PairHMM, EngineNames) {
    for (const char* name : {"drh", "dhr", "frh", "fhr"}) {
        std::unique_ptr<PairHMM::Engine> e(PairHMM::makeEngine(name));
        EXPECT_NE(e, nullptr) << name;
    }
    for (const char* name : {"", "FRH", "frhx", "hr", "xrh"}) {
        EXPECT_EQ(std::unique_ptr<PairHMM::Engine>(PairHMM::makeEngine(name)), nullptr) << name;
        EngineChoice choice(name);
        try {
            PairHMM hmm(45, 10);
            ADD_FAILURE() << "accepted " << name;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("phmm=") + name + " "), std::string::npos) << e.what();
        }
    }
    EngineChoice none(nullptr);
    EXPECT_EQ(PairHMM::engineName(), PairHMM::defaultEngineName());
}

// Threads scoring disjoint ranges of one array write what one call writes.
TEST(PairHMM, ThreadsOnDisjointRanges) {
    Region r(17, 24);
    PairHMM hmm(PcrIndelModel::CONSERVATIVE);
    std::vector<double> one = r.fresh(), four = r.fresh();
    hmm.computeLikelihoods(r.clips, r.alleles, one.data(), 0, 24, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { hmm.computeLikelihoods(r.clips, r.alleles, four.data(), 6 * t, 6 * t + 6, 0); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
}
