// Writes the two large tables of LogSpaceMath, in double and in float, as a
// C++ source file: the Jacobian correction log10(1 + 10^(-j/10000)) and the
// complements of two Phred error probabilities. The build runs it once, with
// the same compiler flags and libm as the program, so the program starts
// with the tables in its read-only data (paged in only where read) instead
// of computing 113 thousand pow and log10 calls at every start. The float
// tables are the double values rounded to float.
#include <cmath>
#include <cstdio>

#include "driver/logspacemath.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;

// 1 - s through log1p to keep the digits of a tiny s; 0 once the errors add
// up to 1 or more.
double complementOf(double s) { return s < 1.0 ? std::pow(10.0, kLog10E * std::log1p(-s)) : 0.0; }

// Hexadecimal literals: every value is written exactly.
bool writeArrays(FILE* out, const char* name, const double* values, int count) {
    fprintf(out, "extern const double %s[%d] = {\n", name, count);
    for (int i = 0; i < count; ++i) fprintf(out, "%a,%s", values[i], i % 4 == 3 ? "\n" : " ");
    fprintf(out, "};\nextern const float %sFloat[%d] = {\n", name, count);
    for (int i = 0; i < count; ++i)
        fprintf(out, "%af,%s", static_cast<double>(static_cast<float>(values[i])), i % 4 == 3 ? "\n" : " ");
    fprintf(out, "};\n");
    return !ferror(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    static double jacobian[LogSpaceMath::kJacobianCount];
    for (int j = 0; j < LogSpaceMath::kJacobianCount; ++j) jacobian[j] = std::log10(std::pow(10.0, -j * 0.0001) + 1.0);

    // One minus the two error probabilities of Phred qualities r >= k. Past a
    // log10 difference of 8 the smaller error is left out, as approxLog10Sum
    // would, and the value depends on k alone. The correction for the
    // second error, log10(1 + 10^(-(r - k)/10)), depends on r - k alone.
    constexpr int kKeptApart = 80;
    double secondError[kKeptApart + 1];
    for (int gap = 0; gap <= kKeptApart; ++gap) secondError[gap] = std::log10(1.0 + std::pow(10.0, -gap / 10.0));
    double loneError[LogSpaceMath::kPhredPairRows];
    for (int k = 0; k < LogSpaceMath::kPhredPairRows; ++k) loneError[k] = complementOf(std::pow(10.0, -k / 10.0));
    static double pair[LogSpaceMath::kPhredPairCount];
    for (int r = 0; r < LogSpaceMath::kPhredPairRows; ++r)
        for (int k = 0; k <= r; ++k)
            pair[LogSpaceMath::phredPairIndex(r, k)] =
                r - k > kKeptApart ? loneError[k] : complementOf(std::pow(10.0, -k / 10.0 + secondError[r - k]));

    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out, "// Made by logspacetables_gen at build time; not to be edited.\n");
    fprintf(out, "namespace logspace_built {\n");
    bool ok = writeArrays(out, "kJacobianTable", jacobian, LogSpaceMath::kJacobianCount) &&
              writeArrays(out, "kPhredPairComplementTable", pair, LogSpaceMath::kPhredPairCount);
    fprintf(out, "}  // namespace logspace_built\n");
    if (fclose(out) != 0 || !ok) {
        perror(argv[1]);
        remove(argv[1]);
        return 1;
    }
    return 0;
}
