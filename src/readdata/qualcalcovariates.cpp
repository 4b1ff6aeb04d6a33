/*
 * Turns the bases, qualities and platform of a read into the integer keys under which quality
 * recalibration counts, and turns such counts into an empirical quality. For contexts, contextSpan
 * finds the part of the read between its low-quality ends, and contextKeys takes that span as head
 * and middle. For cycles, buildCycleRows prepares the rows a CycleLayout points at, and cycleKeys
 * copies from them or walks the flow order. The argument record has a binary form whose writer and
 * reader must list the fields in the same order. Nothing is kept between calls except constant
 * tables.
 */
#include "readdata/qualcalcovariates.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "driver/logspacemath.h"

namespace qualcal {

const char* const kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};

// From d = 20 on, exp(-2 d^2) underflows to zero and its logarithm is minus infinity. Storing the
// lowest double keeps each entry finite, so such distances still add up to an ordinary, very bad
// score.
const std::array<double, 41> kQualityPrior = [] {
    std::array<double, 41> t{};
    for (int d = 0; d <= 40; ++d) {
        double v = std::log10(0.9 * std::exp(-2.0 * d * d));
        t[size_t(d)] = std::isfinite(v) ? v : std::numeric_limits<double>::lowest();
    }
    return t;
}();

// A name matches anywhere in the text, so "ls454 flx" is upper-cased, meets "454" and gives 5. An
// empty text holds none of the names and gives -1.
int platformCode(const std::string& platform) {
    // A std::map walks the names in byte order: "454" before "LS454",
    // "COMPLETE" before "COMPLETE_GENOMICS".
    static const std::map<std::string, int> names = {
        {"ILLUMINA", 0}, {"SLX", 0},   {"SOLEXA", 0}, {"SOLID", 1},      {"PACBIO", 2},    {"COMPLETE_GENOMICS", 3},
        {"COMPLETE", 3}, {"LS454", 5}, {"454", 5},    {"IONTORRENT", 6}, {"CAPILLARY", 8}, {"HELICOS", 9},
    };
    std::string upper = platform;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [name, code] : names)
        if (upper.find(name) != std::string::npos) return code;
    return -1;
}

int calibrationPlatformIndex(const std::string& platform) {
    int code = platformCode(platform);
    if (code == 1 || code < 0) {
        fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", platform.c_str());
        return -1;
    }
    return code;
}

// The 3 for a bad letter lies outside kEventLetters and kEventOffset, so a caller has to test for
// it before using it as an index.
int eventIndex(const std::string& letter) {
    for (int e = 0; e < 3; ++e)
        if (letter.size() == 1 && letter[0] == kEventLetters[e]) return e;
    fprintf(stderr, "Error: invalid operation %s\n", letter.c_str());
    return 3;
}

double phredToProb(int x) {
    if (x >= 0 && x < LogSpaceMath::kPhredProbCount) return LogSpaceMath::doubleTables.phredToProbTable[size_t(x)];
    return std::pow(10.0, -x / 10.0);
}

// The inverse of contextKeyOf: key 6 with k = 2 has the low bits 2 and then 1, giving "GC", and
// "GC" packs back as 2 | 1 << 2 = 6.
std::string contextString(int key, int k) {
    std::string text(size_t(k), 'A');
    for (int j = 0; j < k; ++j) text[size_t(j)] = "ACGT"[(key >> (2 * j)) & 3];
    return text;
}

// Two bits per character, the first character lowest; an int holds 15 of them without touching the
// sign bit. Lower case counts as upper case and '*' as A. An empty text gives 0, not `invalid`.
int contextKeyOf(const std::string& text, int invalid) {
    int key = 0;
    for (size_t j = 0; j < text.size(); ++j) {
        int code = kBaseCode[static_cast<unsigned char>(text[j])];
        if (code == 4) return invalid;
        key |= code << (2 * j);
    }
    return key;
}

}  // namespace qualcal

// ---------------------------------------------------------------------------
// Arguments

namespace {
template <class T>
void put(std::ostream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}
void putString(std::ostream& out, const std::string& s) {
    put<uint32_t>(out, uint32_t(s.size()));
    out.write(s.data(), std::streamsize(s.size()));
}
template <class T>
bool get(std::istream& in, T& value) {
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof value));
}
bool getString(std::istream& in, std::string& s, uint64_t limit) {
    uint32_t n = 0;
    // The length is checked before the string is resized, so a damaged length above the limit
    // costs no allocation.
    if (!get(in, n) || n > limit) return false;
    s.resize(n);
    return n == 0 || bool(in.read(s.data(), n));
}
}  // namespace

// The fields carry no tags or version, so read must take them in exactly this order and with these
// widths. The two bools go out as one byte each.
void QualCalArguments::write(std::ostream& out) const {
    put(out, maximum_quality);
    putString(out, binary_tag_name);
    put<uint32_t>(out, uint32_t(covariate.size()));
    for (const std::string& c : covariate) putString(out, c);
    putString(out, default_platform);
    put(out, deletions_default_quality);
    putString(out, force_platform);
    put(out, indels_context_size);
    put(out, insertions_default_quality);
    put(out, low_quality_tail);
    put(out, maximum_cycle_value);
    put(out, mismatches_context_size);
    put(out, mismatches_default_quality);
    put<uint8_t>(out, no_standard_covs);
    put(out, quantizing_levels);
    put(out, quality_prior);
    put<uint8_t>(out, run_without_dbsnp);
    put(out, min_recalibrated_quality);
    put(out, apply_quantization);
    put(out, context_tail_quality);
}

bool QualCalArguments::read(std::istream& in, uint64_t limit) {
    uint32_t n = 0;
    uint8_t flag1 = 0, flag2 = 0;
    // The limit also bounds the number of covariates, not just string lengths, before the vector
    // is sized from it.
    if (!get(in, maximum_quality) || !getString(in, binary_tag_name, limit) || !get(in, n) || n > limit) return false;
    covariate.assign(n, std::string());
    for (std::string& c : covariate)
        if (!getString(in, c, limit)) return false;
    bool ok = getString(in, default_platform, limit) && get(in, deletions_default_quality) &&
              getString(in, force_platform, limit) && get(in, indels_context_size) &&
              get(in, insertions_default_quality) && get(in, low_quality_tail) && get(in, maximum_cycle_value) &&
              get(in, mismatches_context_size) && get(in, mismatches_default_quality) && get(in, flag1) &&
              get(in, quantizing_levels) && get(in, quality_prior) && get(in, flag2) &&
              get(in, min_recalibrated_quality) && get(in, apply_quantization) && get(in, context_tail_quality);
    // Read as bytes and then compared, since a stored byte other than 0 or 1 is no valid bool.
    // After a failed read the record may be partly overwritten, so its contents count only when
    // true is returned.
    no_standard_covs = flag1 != 0;
    run_without_dbsnp = flag2 != 0;
    return ok;
}

// ---------------------------------------------------------------------------
// Counts and the estimate

uint64_t fixedErrors(double errors) { return uint64_t(std::llround(errors * QualCalEntry::kErrorScale)); }

double QualCalEntry::empirical(int maxQ, double reported) {
    empiricalQuality = estimateEmpiricalQuality(observations, maxQ, reported, errorCount());
    return empiricalQuality;
}

// Tries each whole quality from 0 to 60 and keeps the one with the best sum of log prior and log
// binomial likelihood. The counts are smoothed first: 1000 observations with 9.6 errors become
// 1002 and 10 + 1 = 11, and an empty record becomes 2 and 1, so the likelihood never sees zero
// trials.
double estimateEmpiricalQuality(uint64_t observations, int maxQ, double reported, double errors) {
    uint64_t nObs = observations + 2;
    uint64_t nErr = uint64_t(std::max(errors, 0.0) + 0.5) + 1;
    // Scales both counts by the same factor, which keeps the error rate while the observations fit
    // an int.
    if (nObs >= 2147483647u) {
        nErr = uint64_t(2147483646.0 / double(nObs) * double(nErr) + 0.5);
        nObs = 2147483646u;
    }
    // More errors than observations only comes from a damaged table; such
    // counts are held at the observations, which gives the lowest quality
    // the prior allows beside the reported one (not Q 0); the counts must
    // also fit the int arguments.
    nErr = std::min(nErr, nObs);
    const double lowest = std::numeric_limits<double>::lowest();
    auto score = [&](int q) {
        // Truncation makes the prior flat within one unit of the report: for 30.5 both 30 and 31
        // have distance 0, and 29 has distance 1.
        double diff = std::fabs(std::trunc(q - reported));
        int d = diff < 40 ? int(diff) : 40;  // also for a NaN report
        double b = LogSpaceMath::log10BinomialProbability(int(nObs), int(nErr), -q / 10.0);
        return qualcal::kQualityPrior[size_t(d)] + (std::isfinite(b) ? b : lowest);
    };
    int best = 0;
    double bestScore = score(0);
    for (int q = 1; q <= 60; ++q) {
        double s = score(q);
        // The strict comparison lets the lower quality win a tie.
        if (s > bestScore) {
            bestScore = s;
            best = q;
        }
    }
    // The cap comes after the search, so a best quality above maxQ becomes maxQ.
    return double(std::min(best, maxQ));
}

// ---------------------------------------------------------------------------
// Covariates

void contextSpan(const uint8_t* quals, int length, uint8_t tail, int& head, int& middle) {
    // Only the ends are trimmed. With tail 2, qualities 2 2 30 2 30 2 give head 2 and middle 3,
    // the low one inside staying in the span.
    int last = length - 1;
    while (last >= 0 && quals[last] <= tail) --last;
    int first = 0;
    while (first <= last && quals[first] <= tail) ++first;
    head = last < 0 ? 0 : first;
    middle = last < 0 ? 0 : last - first + 1;
}

namespace {
// Base code of the complement of each byte.
constexpr std::array<int8_t, 256> kComplementCode = [] {
    std::array<int8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[size_t(i)] = qualcal::kBaseCode[qualcal::kComplement[size_t(i)]];
    return t;
}();

// Keys of one context size over the span [begin, end) from the span's base
// codes (0-3, complemented for a reverse read), each key independent of the
// others so the loops run in vector registers: the base itself at the top,
// the bases sequenced before it below. A reverse read is sequenced from its
// end, so there the earlier bases lie at higher offsets.
void spanKeys(const uint8_t* __restrict codes, int begin, int end, bool reverse, int k, int32_t* __restrict keys) {
    // One past the largest key of k bases, so it can't collide with a real context.
    const int32_t invalid = int32_t(1) << (2 * k);
    const int n = end - begin;
    const int full = std::max(n - (k - 1), 0);  // positions with a whole window
    int32_t* __restrict out = keys + begin;
    const int first = reverse ? 0 : n - full;
    for (int i = 0; i < n; ++i) out[i] = 0;
    for (int u = 0; u < k; ++u) {
        const int shift = 2 * (k - 1 - u);
        // Pass u adds the base sequenced u steps earlier to every key. Forward codes 0 1 2 with k
        // = 2 give 1 << 2 | 0 = 4 and 2 << 2 | 1 = 9; the first position has no earlier base and
        // gets 16.
        const uint8_t* __restrict from = codes + first + (reverse ? u : -u);
        int32_t* __restrict to = out + first;
        for (int i = 0; i < full; ++i) to[i] |= int32_t(from[i]) << shift;
    }
    if (reverse)
        std::fill(out + full, out + n, invalid);
    else
        std::fill(out, out + (n - full), invalid);
}

}  // namespace

void contextKeys(const char* bases, int length, int head, int middle, bool reverse, int kA, int32_t* keysA, int kB,
                 int32_t* keysB) {
    const int32_t invalidA = int32_t(1) << (2 * kA), invalidB = keysB ? int32_t(1) << (2 * kB) : 0;
    // Clamping keeps the span inside the read, so the fills and loops below stay within the arrays
    // whatever head and middle hold.
    const int begin = std::clamp(head, 0, length), end = std::clamp(head + middle, begin, length);
    // The low-quality ends take no context.
    std::fill(keysA, keysA + begin, invalidA);
    std::fill(keysA + end, keysA + length, invalidA);
    if (keysB) {
        std::fill(keysB, keysB + begin, invalidB);
        std::fill(keysB + end, keysB + length, invalidB);
    }
    // Reads of plain bases (nearly all) take their keys from the codes of
    // the span; a non-base breaks windows, which the sliding walk below
    // handles.
    constexpr int kSpanCodes = 1024;
    if (end - begin <= kSpanCodes && kA > 0 && (!keysB || kB > 0)) {
        uint8_t codes[kSpanCodes];
        const auto& table = reverse ? kComplementCode : qualcal::kBaseCode;
        uint8_t any = 0;
        for (int i = begin; i < end; ++i) {
            const uint8_t code = uint8_t(table[static_cast<unsigned char>(bases[i])]);
            codes[i - begin] = code;
            any |= code;
        }
        // Codes 0 to 3 never set bit 2 and a non-base is 4, so one test of the combined bits
        // covers the whole span.
        if (!(any & 4)) {
            spanKeys(codes, begin, end, reverse, kA, keysA);
            if (keysB) spanKeys(codes, begin, end, reverse, kB, keysB);
            return;
        }
    }
    // One window serves both sizes, as wide as the larger. With sizes 2 and 3 it holds three
    // bases, and shiftA = 2 drops the oldest to leave the two-base key.
    const int k = keysB ? std::max(kA, kB) : kA;
    const int top = 2 * (k - 1), shiftA = 2 * (k - kA), shiftB = keysB ? 2 * (k - kB) : 0;
    // The window of the last k bases slides in sequencing order: the newest
    // base enters at the top, the oldest leaves at the bottom; a shorter
    // context is the window's top.
    uint32_t window = 0;
    int run = 0;
    auto step = [&](int i, int code) {
        // A non-base empties the window, so keys stay invalid until enough bases have followed it
        // in sequencing order.
        if (code == 4) {
            window = 0;
            run = 0;
        } else {
            window = (window >> 2) | (uint32_t(code) << top);
            ++run;
        }
        keysA[i] = run >= kA ? int32_t(window >> shiftA) : invalidA;
        if (keysB) keysB[i] = run >= kB ? int32_t(window >> shiftB) : invalidB;
    };
    if (!reverse) {
        for (int i = begin; i < end; ++i) step(i, qualcal::kBaseCode[static_cast<unsigned char>(bases[i])]);
    } else {
        for (int i = end - 1; i >= begin; --i) step(i, kComplementCode[static_cast<unsigned char>(bases[i])]);
    }
}

// With M = 3 and the range -3 to 3 the quarters are 4 5 6, 6 5 4, 2 1 0 and 0 1 2. Cycle 0 is
// never produced, though its key, 3 here, stays reserved.
std::vector<int32_t> buildCycleRows(int32_t maxCycleValue, int32_t minCycle, int32_t maxCycle, int32_t unknown) {
    const int32_t m = std::max(maxCycleValue, 0);
    std::vector<int32_t> rows(size_t(m) * 4);
    auto slot = [&](int32_t c) { return c >= minCycle && c <= maxCycle ? c - minCycle : unknown; };
    for (int32_t i = 0; i < m; ++i) {
        rows[size_t(i)] = slot(i + 1);
        rows[size_t(m + i)] = slot(m - i);
        rows[size_t(2 * m + i)] = slot(-(i + 1));
        rows[size_t(3 * m + i)] = slot(-(m - i));
    }
    return rows;
}

void cycleKeys(const char* bases, int length, int platform, bool second, bool reverse, const CycleLayout& layout,
               int32_t* keys) {
    char msg[128];
    if (discreteCyclePlatform(platform)) {
        const int32_t m = layout.maxCycleValue;
        // Must come before the copy, since a longer read would run out of its quarter of the rows.
        if (length > m) {
            snprintf(msg, sizeof msg, "Error: cycle %d exceeding the maximum allowed: %d", length, m);
            throw std::invalid_argument(msg);
        }
        // Reverse picks the descending quarter and `second` the negative half. A reverse read
        // takes the end of its quarter: with M = 500 and length 100 it copies cycles 100 down to
        // 1, so the last base stored is cycle 1.
        const int32_t* row = layout.rows + size_t(m) * size_t(int(reverse) + 2 * int(second));
        std::copy(row + (reverse ? m - length : 0), row + (reverse ? m : length), keys);
        return;
    }
    if (platform < 5 || platform > 9) {
        snprintf(msg, sizeof msg, "Error: the specified platform index %d is not supported", platform);
        throw std::invalid_argument(msg);
    }
    // Flow cycles: one cycle per round of T, A, C and G flows, in
    // sequencing order and on the bases as read (no complement).
    const int stepBy = second ? -1 : 1;
    int cycle = stepBy;
    auto slot = [&](int c) { return c >= layout.minCycle && c <= layout.maxCycle ? c - layout.minCycle : layout.unknown; };
    auto at = [&](int n) { return reverse ? length - 1 - n : n; };
    auto code = [&](int n) { return qualcal::kBaseCode[static_cast<unsigned char>(bases[at(n)])]; };
    static constexpr int kFlowOrder[4] = {3, 0, 1, 2};  // T, A, C, G
    int n = 0;
    while (n < length) {
        // Each flow takes a whole run of its base. "TTACG" fits in cycle 1, while in "GT" the T
        // has to wait for the next round and gets cycle 2.
        for (int flow : kFlowOrder)
            while (n < length && code(n) == flow) keys[at(n++)] = slot(cycle);
        cycle += stepBy;
        // No flow matches a non-base, so without this step the loop would never get past one. It
        // takes the cycle of the coming round: in "NN" the two get cycles 2 and 3.
        if (n < length && code(n) == 4) keys[at(n++)] = slot(cycle);
    }
}
