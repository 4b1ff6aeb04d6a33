// What base-quality recalibration counts and looks up, shared by the
// calibration side (QualCal's counts) and the table the read layer applies:
// the argument record, the count record, the covariates (context, machine
// cycle), platform codes and the Bayesian estimate of an empirical quality.
// One copy of each, so that counting and applying can never disagree.
#pragma once
#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qualcal {

// Quality values 0..93 are counted; 94 entries per quality level.
constexpr int kQualityCount = 94;
// Section names of the table file, in file order.
extern const char* const kTableNames[5];
// Event letters: mismatch, insertion, deletion (event index 0, 1, 2).
constexpr char kEventLetters[3] = {'M', 'I', 'D'};
// Quality keys of insertions and deletions are "BI"/"BD" characters.
constexpr int kEventOffset[3] = {0, 33, 33};

namespace detail {
constexpr std::array<int8_t, 256> makeBaseCode() {
    std::array<int8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = 4;
    t['A'] = t['a'] = t['*'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}
constexpr std::array<uint8_t, 256> makeComplement() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = uint8_t(i);
    t['A'] = t['a'] = 'T';
    t['C'] = t['c'] = 'G';
    t['G'] = t['g'] = 'C';
    t['T'] = t['t'] = 'A';
    return t;
}
}  // namespace detail

// 'A'/'a' 0, 'C'/'c' 1, 'G'/'g' 2, 'T'/'t' 3, '*' 0, anything else 4.
inline constexpr std::array<int8_t, 256> kBaseCode = detail::makeBaseCode();
// Identity except A<->T and C<->G (either case).
inline constexpr std::array<uint8_t, 256> kComplement = detail::makeComplement();
// prior[d] = log10(0.9 exp(-2 d^2)), d = 0..40 (the most negative double
// where that is not finite).
extern const std::array<double, 41> kQualityPrior;

// Platform codes of the PL names, walked in byte order of the names; the
// first name found anywhere in the upper-cased value wins. -1 when none.
int platformCode(const std::string& platform);
// The same for calibration: SOLID and unknown platforms are not supported,
// print "Warning: Unsupported platform: ..." and give -1.
int calibrationPlatformIndex(const std::string& platform);

// "M" 0, "I" 1, "D" 2; anything else prints "Error: invalid operation <text>"
// and gives 3.
int eventIndex(const std::string& letter);

// 10^(-x/10) from the Phred table, computed outside it.
double phredToProb(int x);

// Context string of a key: character j is "ACGT"[(key >> 2j) & 3].
std::string contextString(int key, int k);
// Key of a context string, `invalid` when a character is not a base.
int contextKeyOf(const std::string& text, int invalid);

}  // namespace qualcal

// The argument collection, written to the table's "Arguments" section and,
// in binary, at the head of a part file.
struct QualCalArguments {
    int32_t maximum_quality = 93;
    std::string binary_tag_name;
    std::vector<std::string> covariate;
    std::string default_platform;
    uint8_t deletions_default_quality = 45;
    std::string force_platform;
    int32_t indels_context_size = 3;
    uint8_t insertions_default_quality = 45;
    uint8_t low_quality_tail = 2;
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    uint8_t mismatches_default_quality = 255;
    bool no_standard_covs = false;
    int32_t quantizing_levels = 16;
    double quality_prior = -1.0;
    bool run_without_dbsnp = false;
    int32_t min_recalibrated_quality = 6;
    int32_t apply_quantization = 0;
    uint8_t context_tail_quality = 2;

    // Native byte order, fields in the order above, strings as a 4-byte
    // length and the bytes.
    void write(std::ostream& out) const;
    // False when the stream ends early or a string is longer than `limit`.
    bool read(std::istream& in, uint64_t limit = UINT32_MAX);
    bool operator==(const QualCalArguments&) const = default;
};

// One count record: observations and fractional errors (fixed point, 24
// fraction bits). 32 bytes, written as they are to part files.
struct QualCalEntry {
    double reportedQuality = 0;
    double empiricalQuality = -1.0;  // -1: not yet computed
    uint64_t observations = 0;
    uint64_t errors = 0;

    static constexpr double kErrorScale = 16777216.0;  // 2^24
    double errorCount() const { return double(errors) / kErrorScale; }
    // Computes the estimate from the counts and stores it.
    double empirical(int maxQ, double reported);
};
static_assert(sizeof(QualCalEntry) == 32, "part files hold 32-byte entries");

// Errors in fixed point, rounded to nearest.
uint64_t fixedErrors(double errors);

// The quality Q in 0..60 (at most maxQ) that best explains `errors` among
// `observations`, with a Gaussian prior around the reported quality.
double estimateEmpiricalQuality(uint64_t observations, int maxQ, double reported, double errors);

// The ends of a read that take no context: head = leading bases of quality
// at or below `tail`, middle = the span from the first to the last base
// above it (0 when there is none).
void contextSpan(const uint8_t* quals, int length, uint8_t tail, int& head, int& middle);

// Context key of every base: k bases in sequencing order, the base itself
// last and most significant; 4^k where there is no full window of bases
// inside the middle span [head, head + middle).
// Two context sizes in one pass (keysB may be null).
void contextKeys(const char* bases, int length, int head, int middle, bool reverse, int kA, int32_t* keysA, int kB,
                 int32_t* keysB);
inline void contextKeys(const char* bases, int length, int k, int head, int middle, bool reverse, int32_t* keys) {
    contextKeys(bases, length, head, middle, reverse, k, keys, 0, nullptr);
}

// Cycle keys or slots. `rows` holds four quarters of `maxCycleValue`
// entries: the keys of cycles 1..M, M..1, -1..-M and -M..-1; flow platforms
// compute cycle - minCycle, `unknown` outside [minCycle, maxCycle].
struct CycleLayout {
    const int32_t* rows = nullptr;
    int32_t maxCycleValue = 500;
    int32_t minCycle = -500;
    int32_t maxCycle = 500;
    int32_t unknown = 1001;
};
// The four quarters of a layout: key c - minCycle inside the range, else
// `unknown`.
std::vector<int32_t> buildCycleRows(int32_t maxCycleValue, int32_t minCycle, int32_t maxCycle, int32_t unknown);
// Throws std::invalid_argument "Error: cycle %d exceeding the maximum
// allowed: %d" for a discrete-cycle read longer than the maximum, and
// "Error: the specified platform index %d is not supported".
void cycleKeys(const char* bases, int length, int platform, bool second, bool reverse, const CycleLayout& layout,
               int32_t* keys);
// Whether a platform's cycles are machine cycles (one per base).
inline bool discreteCyclePlatform(int platform) { return platform >= 0 && platform <= 3; }
