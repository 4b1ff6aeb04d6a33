#include "readdata/numbertext.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kPow10[] = {1,      10,      100,      1000,      10000,
                               100000, 1000000, 10000000, 100000000, 1000000000};

// The integer digits of |value| * 10^decimals cannot exceed 64 bits below
// this bound; larger values go through printf.
constexpr double kFastLimit = 1e9;

// Exactly 'width' digits of v, zero-padded.
char* putPadded(char* out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; i--) {
        out[i] = char('0' + v % 10);
        v /= 10;
    }
    return out + width;
}

}  // namespace

char* formatInteger(char* out, int64_t value) {
    // Most numbers written are positions of a few million, or depths and
    // PLs below a hundred: two digits at a time. Negative and larger values
    // take the library's path.
    if (value < 0 || value > int64_t(UINT32_MAX)) return std::to_chars(out, out + 24, value).ptr;
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    uint32_t v = uint32_t(value);
    if (v < 10) {
        *out = char('0' + v);
        return out + 1;
    }
    if (v < 100) {
        memcpy(out, kPairs + 2 * v, 2);
        return out + 2;
    }
    // The digit count from the bit width (t * log10(2) is the count or one
    // less), not a chain of compares.
    const uint32_t t = uint32_t(32 - __builtin_clz(v)) * 1233 >> 12;
    const int n = int(t) + (v >= kPow10[t]);
    char* const end = out + n;
    char* p = end;
    while (v >= 100) {
        const uint32_t r = v % 100;
        v /= 100;
        p -= 2;
        memcpy(p, kPairs + 2 * r, 2);
    }
    if (v >= 10) memcpy(p - 2, kPairs + 2 * v, 2);
    else p[-1] = char('0' + v);
    return end;
}

char* formatFixed(char* out, double value, int decimals) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    bool negative = bits >> 63;
    double magnitude = negative ? -value : value;
    if (!(magnitude < kFastLimit) || decimals < 0 || decimals > 9) {
        // nan, inf and huge numbers are rare: printf's own text.
        if (decimals < 0) decimals = 0;
        if (decimals > 9) decimals = 9;
        char buffer[kNumberTextRoom + 1];
        int n = snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
        memcpy(out, buffer, size_t(n));
        return out + n;
    }
    // value = mantissa * 2^exponent exactly; scale by 10^decimals (at most
    // 2^53 * 2^30, which fits 128 bits) and round the exact quotient.
    int biased = int(bits >> 52) & 0x7ff;
    uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
    int exponent;
    if (biased == 0) {
        exponent = -1074;
    } else {
        mantissa |= uint64_t(1) << 52;
        exponent = biased - 1075;
    }
    unsigned __int128 scaled = (unsigned __int128)mantissa * kPow10[decimals];
    uint64_t rounded;
    if (exponent >= 0) {
        rounded = uint64_t(scaled << exponent);  // below 1e18 by the limit
    } else if (-exponent >= 120) {
        rounded = 0;  // below 2^-37: nowhere near one half
    } else {
        int shift = -exponent;
        unsigned __int128 whole = scaled >> shift;
        unsigned __int128 rest = scaled - (whole << shift);
        unsigned __int128 half = (unsigned __int128)1 << (shift - 1);
        if (rest > half || (rest == half && (whole & 1))) whole++;
        rounded = uint64_t(whole);
    }
    if (negative) *out++ = '-';
    uint64_t unit = kPow10[decimals];
    out = std::to_chars(out, out + 24, rounded / unit).ptr;
    if (decimals > 0) {
        *out++ = '.';
        out = putPadded(out, rounded % unit, decimals);
    }
    return out;
}
