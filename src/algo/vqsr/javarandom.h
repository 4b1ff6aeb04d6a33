// The random numbers of the variant recalibration: java.util.Random's 48-bit
// linear congruential generator, its 53-bit doubles and its polar-method
// Gaussians, so that a run with a fixed seed draws the same sequence as the
// published generator, draw for draw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct Datum;

namespace JavaUtil {

class Random {
public:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kAddend = 0xBULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

    explicit Random(int64_t seed = 0) { setSeed(seed); }

    void setSeed(int64_t seed) {
        state = int64_t((uint64_t(seed) ^ kMultiplier) & kMask);
        haveCached = false;
    }
    // One step of the recurrence; the top `bits` (1 to 32) of the new state.
    int32_t next(int bits) {
        state = int64_t((uint64_t(state) * kMultiplier + kAddend) & kMask);
        return int32_t(uint32_t(uint64_t(state) >> (48 - bits)));
    }
    // Advances the state without producing values.
    void skip(int steps) {
        for (int i = 0; i < steps; i++) state = int64_t((uint64_t(state) * kMultiplier + kAddend) & kMask);
    }
    double nextDouble() {
        int64_t a = next(26);
        int64_t b = next(27);
        return double((a << 27) + b) * 0x1.0p-53;
    }
    bool nextBoolean() { return next(1) != 0; }
    double nextGaussian();
    // The polar method in two steps: the draws of a new pair of Gaussians
    // (the accepted point, s = v1^2 + v2^2 in (0, 1)), then the factor that
    // makes v1 and v2 the pair. The first step is cheap and must follow the
    // sequence; the second, with the logarithm, can be done anywhere later.
    struct PolarPoint {
        double v1, v2, s;
    };
    PolarPoint nextPolarPoint() {
        PolarPoint p;
        do {
            p.v1 = 2 * nextDouble() - 1;
            p.v2 = 2 * nextDouble() - 1;
            p.s = p.v1 * p.v1 + p.v2 * p.v2;
        } while (p.s >= 1 || p.s == 0);
        return p;
    }
    static double polarFactor(double s);

    int64_t state = 0;
    bool haveCached = false;
    double cached = 0.0;
};

}  // namespace JavaUtil

// Shuffles in place: for i = 1 .. n-1, swaps entry i with entry
// (int)(nextDouble() * (i + 1)).
void shuffleData(std::vector<Datum*>& list, JavaUtil::Random* generator);
// The same walk over any list (the draws depend only on the length).
template <class T>
void shuffleList(std::vector<T>& list, JavaUtil::Random* generator) {
    for (size_t i = 1; i < list.size(); i++) {
        int k = int(i) + 1;
        int j = int(generator->nextDouble() * k) % k;
        std::swap(list[i], list[size_t(j)]);
    }
}

// Four bytes of /dev/urandom as a signed integer (0 when nothing is read).
int32_t randomSeed();
