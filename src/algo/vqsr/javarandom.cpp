/*
 * Turns uniform draws into Gaussians by the polar method, and reads seeds from the system.
 * nextGaussian scales a point from nextPolarPoint by polarFactor, which takes its logarithm from
 * fdlibmLog, and keeps the second value of the pair in the generator. The calls on one generator
 * must therefore keep their order, while polarFactor depends on nothing but its argument.
 */
#include "algo/vqsr/javarandom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/vqsr/datum.h"

namespace {

// The natural logarithm as fdlibm computes it (the JDK's StrictMath.log):
// glibc's log rounds differently in the last bit now and then, and a
// Gaussian draw must equal the JDK's bit for bit.
double fdlibmLog(double x) {
    // ln 2 is split so that dk * ln2_hi is exact; the small rest joins the small terms, and
    // regrouping these sums would change last bits.
    const double ln2_hi = 6.93147180369123816490e-01;
    const double ln2_lo = 1.90821492927058770002e-10;
    const double two54 = 1.80143985094819840000e+16;
    const double Lg1 = 6.666666666666735130e-01;
    const double Lg2 = 3.999999999940941908e-01;
    const double Lg3 = 2.857142874366239149e-01;
    const double Lg4 = 2.222219843214978396e-01;
    const double Lg5 = 1.818357216161805012e-01;
    const double Lg6 = 1.531383769920937332e-01;
    const double Lg7 = 1.479819860511658591e-01;

    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    int32_t hx = int32_t(bits >> 32);
    uint32_t lx = uint32_t(bits);
    int k = 0;
    if (hx < 0x00100000) {  // below 2^-1022: zero, negative or subnormal
        if (((hx & 0x7fffffff) | int32_t(lx)) == 0) return -INFINITY;
        if (hx < 0) return NAN;
        // A subnormal is scaled by 2^54 to gain a normal exponent, and k takes the 54 back.
        k -= 54;
        x *= two54;
        memcpy(&bits, &x, sizeof bits);
        hx = int32_t(bits >> 32);
    }
    if (hx >= 0x7ff00000) return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    // i is 0x100000 from fraction word 0x6a09c up, which halves x and raises k by one: 3 = 1.5 * 2
    // becomes 0.75 with k = 2.
    int32_t i = (hx + 0x95f64) & 0x100000;
    // x or x/2 normalised into [sqrt(2)/2, sqrt(2))
    bits = (uint64_t(uint32_t(hx | (i ^ 0x3ff00000))) << 32) | (bits & 0xffffffffULL);
    memcpy(&x, &bits, sizeof bits);
    k += i >> 20;
    double f = x - 1.0;
    double dk;
    if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
        if (f == 0.0) {
            if (k == 0) return 0.0;
            dk = double(k);
            return dk * ln2_hi + dk * ln2_lo;
        }
        double R = f * f * (0.5 - 0.33333333333333333 * f);
        if (k == 0) return f - R;
        dk = double(k);
        return dk * ln2_hi - ((R - dk * ln2_lo) - f);
    }
    double s = f / (2.0 + f);
    dk = double(k);
    double z = s * s;
    i = hx - 0x6147a;
    double w = z * z;
    int32_t j = 0x6b851 - hx;
    double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    // Positive only if neither i nor j is negative, that is for hx from 0x6147a to 0x6b851.
    i |= j;
    double R = t2 + t1;
    if (i > 0) {
        double hfsq = 0.5 * f * f;
        if (k == 0) return f - (hfsq - s * (hfsq + R));
        return dk * ln2_hi - ((hfsq - (s * (hfsq + R) + dk * ln2_lo)) - f);
    }
    if (k == 0) return f - s * (f - R);
    return dk * ln2_hi - ((s * (f - R) - dk * ln2_lo) - f);
}

}  // namespace

namespace JavaUtil {

double Random::nextGaussian() {
    // Every second call in a row draws nothing, so the state advances only when a new pair is
    // made.
    if (haveCached) {
        haveCached = false;
        return cached;
    }
    PolarPoint p = nextPolarPoint();
    double m = polarFactor(p.s);
    cached = p.v2 * m;
    haveCached = true;
    return p.v1 * m;
}

// Needs s in (0, 1), where the logarithm is negative and the root real: s = 0.5 gives about 1.665.
double Random::polarFactor(double s) { return std::sqrt(-2 * fdlibmLog(s) / s); }

}  // namespace JavaUtil

void shuffleData(std::vector<Datum*>& list, JavaUtil::Random* generator) { shuffleList(list, generator); }

int32_t randomSeed() {
    unsigned char bytes[4] = {0, 0, 0, 0};
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0) {
        perror("/dev/urandom");
        return 0;
    }
    size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted, so it repeats; on end of file or
    // an error the bytes not yet filled stay 0.
    while (got < sizeof bytes) {
        ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) perror("/dev/urandom");
            break;
        }
        got += size_t(n);
    }
    close(fd);
    int32_t seed;
    memcpy(&seed, bytes, sizeof seed);
    return seed;
}
