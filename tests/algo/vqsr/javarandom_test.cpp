// The generator against the JDK's java.util.Random (a golden file made by
// JavaRandomGolden.java) and the published values of VarCal's seeding.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "algo/vqsr/datum.h"
#include "algo/vqsr/javarandom.h"

namespace {

// Gives the raw bits as lowercase hex without leading zeros, so 1.0 becomes 3ff0000000000000.
// Comparing these strings demands exact equality, down to the last bit and the sign of zero.
std::string hexBits(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    std::ostringstream s;
    s << std::hex << bits;
    return s.str();
}

// Hashes data handed over in pieces. hex() finishes the digest, so it is called once, after the
// last update(). The object owns its context and must not be copied, or two destructors would free
// it.
class Sha256 {
public:
    Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex() {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        std::string s;
        char b[3];
        for (unsigned i = 0; i < n; i++) {
            snprintf(b, sizeof b, "%02x", md[i]);
            s += b;
        }
        return s;
    }

private:
    EVP_MD_CTX* ctx;
};

// Low byte first whatever the host's byte order: 0x01020304 in 4 bytes gives 04 03 02 01. The
// digests depend on this order.
void littleEndian(uint64_t v, int bytes, unsigned char* out) {
    for (int k = 0; k < bytes; k++) out[k] = (unsigned char)(v >> (8 * k));
}

TEST(JavaRandom, MatchesJdkGoldenFile) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/vqsr/javarandom.golden");
    ASSERT_TRUE(in.good());
    std::string line;
    int64_t seed = 0;
    int seeds = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        // A seed line holds for the lines after it, up to the next seed line.
        if (kind == "seed") {
            words >> seed;
            seeds++;
            continue;
        }
        // Each line gets a new generator, so its values start at the seed's first draw whatever
        // lines came before.
        JavaUtil::Random r(seed);
        if (kind == "next32") {
            int64_t want;
            // The number of draws is set by the golden line: extraction fails at its end and stops
            // the loop.
            for (int i = 0; words >> want; i++) ASSERT_EQ(r.next(32), want) << "seed " << seed << " draw " << i;
        } else if (kind == "double") {
            std::string want;
            for (int i = 0; words >> want; i++) ASSERT_EQ(hexBits(r.nextDouble()), want) << "seed " << seed << " " << i;
        } else if (kind == "gaussian") {
            std::string want;
            for (int i = 0; words >> want; i++)
                ASSERT_EQ(hexBits(r.nextGaussian()), want) << "seed " << seed << " " << i;
        } else if (kind == "shuffle") {
            std::vector<int32_t> p(1000);
            for (int i = 0; i < 1000; i++) p[size_t(i)] = i;
            shuffleList(p, &r);
            // The first ten positions are compared one by one for a readable failure; the digest
            // then covers all 1000.
            for (int i = 0; i < 10; i++) {
                int want;
                words >> want;
                ASSERT_EQ(p[size_t(i)], want) << "seed " << seed;
            }
            std::string digest;
            words >> digest;
            Sha256 sha;
            for (int32_t v : p) {
                unsigned char b[4];
                littleEndian(uint32_t(v), 4, b);
                sha.update(b, 4);
            }
            EXPECT_EQ(sha.hex(), digest) << "seed " << seed;
        } else if (kind == "gaussian_sha256") {
            // glibc's log against the JDK's StrictMath.log over a million draws.
            std::string digest;
            words >> digest;
            Sha256 sha;
            for (int i = 0; i < 1000000; i++) {
                double g = r.nextGaussian();
                uint64_t bits;
                memcpy(&bits, &g, sizeof bits);
                unsigned char b[8];
                littleEndian(bits, 8, b);
                sha.update(b, 8);
            }
            EXPECT_EQ(sha.hex(), digest) << "seed " << seed;
        }
    }
    // Without this count an empty or shortened golden file would pass, having compared little or
    // nothing.
    EXPECT_EQ(seeds, 5);
}

TEST(JavaRandom, SeedingAndCache) {
    JavaUtil::Random r(0);
    // Java XORs the seed with 0x5DEECE66D, so seed 0 leaves that constant itself as the state.
    EXPECT_EQ(r.state, 0x5DEECE66DLL);
    // VarCal's default seed and warm-up.
    r.setSeed(47382911);
    r.skip(801);
    EXPECT_EQ(r.state, 128003566711637LL);
    // Draws from a copy, so r stays at the warmed-up state and the Gaussian below starts from
    // there.
    JavaUtil::Random d = r;
    EXPECT_EQ(d.nextDouble(), 0.8991115004368746);
    double g = r.nextGaussian();
    EXPECT_EQ(g, -0.9741736629464579);
    int64_t state = r.state;
    EXPECT_EQ(r.nextGaussian(), 0.8513899048764422);
    EXPECT_EQ(r.state, state);  // the cached value takes no step
    // The first pair is used up, so this call computes a new pair and leaves its second value
    // cached. setSeed must drop that value, or the first Gaussian after reseeding would still come
    // from the old seed.
    r.nextGaussian();
    EXPECT_TRUE(r.haveCached);
    r.setSeed(5);
    EXPECT_FALSE(r.haveCached);
}

TEST(JavaRandom, ShuffleOfTwoSwapsBelowOneHalf) {
    VariantDatum a, b;
    for (int64_t seed = 0; seed < 40; seed++) {
        JavaUtil::Random probe(seed), r(seed);
        // The probe makes the one draw the shuffle is expected to make from the same seed, which
        // predicts the outcome.
        double u = probe.nextDouble();
        std::vector<Datum*> list = {&a, &b};
        shuffleData(list, &r);
        EXPECT_EQ(list[0] == &b, u < 0.5) << seed;
        EXPECT_EQ(r.state, probe.state);  // one double drawn
    }
    std::vector<Datum*> one = {&a}, none;
    JavaUtil::Random r(3);
    int64_t state = r.state;
    shuffleData(one, &r);
    shuffleData(none, &r);
    EXPECT_EQ(r.state, state);
}

TEST(JavaRandom, RandomSeedsDiffer) {
    int32_t a = randomSeed(), b = randomSeed(), c = randomSeed();
    // Two equal seeds can happen by chance, so only three equal ones fail.
    EXPECT_FALSE(a == b && b == c);
}

}  // namespace
