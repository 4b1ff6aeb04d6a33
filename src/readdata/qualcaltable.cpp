/*
 * Parses a recalibration table's text into count maps, turns the counts into byte arrays addressed
 * by quality key, cycle slot and context, and rewrites a read's values through those arrays. load
 * hands data rows to parseRow; the argument section comes first, so its limits are set before
 * later rows are checked against them. buildLookupArrays layers the estimates from coarse to fine
 * and then clears the count maps. For a read, recalibrate works out one cell offset per base, and
 * rewriteValues adds the quality block and loads the byte. The cell formula appears in
 * buildLookupArrays, lookup and rewriteValues and has to agree in all three.
 */
#include "readdata/qualcaltable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "driver/sysutil.h"
#include "readdata/read.h"

namespace {

// Sections of the file in order, with their column counts.
constexpr int kColumns[5] = {2, 3, 6, 6, 8};
// The values double as positions in kColumns and qualcal::kTableNames: load passes its loop
// counter to parseRow as the section, so this order must follow the file's.
enum Section { kArguments, kQuantized, kRecalTable0, kRecalTable1, kRecalTable2 };

// Context sizes and cycle ranges beyond these make lookup arrays no
// machine holds; a table asking for them is damaged.
constexpr int kMaxContextSize = 8;
constexpr int32_t kMaxCycleValue = 1000000;
// Limit for the array of one read group and event. The two limits above do not bound it alone:
// context size 8 gives 65537 context columns, and cycles from -1000000 to 1000000 give 2000002
// slots, about 131 GB for a single quality key.
constexpr uint64_t kMaxArrayBytes = uint64_t(1) << 32;

void message(const std::string& text) { fprintf(stderr, "%s\n", text.c_str()); }

// Numbers as strtol and strtod read them: the leading number, the rest
// ignored, 0 when there is none.
long toLong(const std::string& s) { return strtol(s.c_str(), nullptr, 10); }
double toDouble(const std::string& s) { return strtod(s.c_str(), nullptr); }

// Counts read from a row; a negative count only comes from a damaged file.
uint64_t toCount(const std::string& s) {
    long long v = strtoll(s.c_str(), nullptr, 10);
    return v < 0 ? 0 : uint64_t(v);
}
uint64_t toErrors(const std::string& s) {
    // Error counts can be fractional, so they are kept as integers scaled by kErrorScale. The
    // negated comparison also turns NaN into 0, and the cap at 9.0e18 stays below 2^63, so lrint
    // gets a value that a 64-bit long can hold.
    double v = toDouble(s) * QualCalEntry::kErrorScale;
    if (!(v >= 0)) return 0;
    return v >= 9.0e18 ? uint64_t(9.0e18) : uint64_t(std::lrint(v));
}

QualCalEntry entryOf(double reported, const std::string& observations, const std::string& errors) {
    QualCalEntry e;
    e.reportedQuality = reported;
    e.observations = toCount(observations);
    e.errors = toErrors(errors);
    return e;
}

// cells[j] += cycles[j] * keys: each base's cell from its context and cycle.
void addCycles(const int32_t* __restrict cycles, int32_t keys, int length, int32_t* __restrict cells) {
    for (int j = 0; j < length; ++j) cells[j] += cycles[j] * keys;
}

// Rewrites one event's values in place: a value below `minimum` stays, one
// outside [lo, hi] takes the read-group value (cell 0), any other the value
// of its quality block's cell `offsets[j]`. Values sit 1 << shift bytes per
// cell, this event's at `which` within it. Every base's byte is indexed in
// vector code, then loaded in a plain loop, then kept or not in vector code;
// `Index` holds the largest byte index (unsigned: the index of a value
// outside the range wraps and is masked off).
template <class Index>
void rewriteValues(uint8_t* __restrict target, int length, const int32_t* __restrict offsets, int lo, int hi,
                   uint64_t stride, uint8_t minimum, const uint8_t* __restrict values, int shift, int which,
                   Index* __restrict picks, uint8_t* __restrict found) {
    // An empty range is stored as (255, 0). Its hi - lo is negative and would wrap to a huge
    // unsigned span that accepts nearly every byte, while the array behind it holds only the
    // read-group value, so this case never reaches the index code.
    if (lo > hi) {
        for (int j = 0; j < length; ++j)
            if (target[j] >= minimum) target[j] = values[which];
        return;
    }
    const Index span = Index(hi - lo), step = Index(stride);
    for (int j = 0; j < length; ++j) {
        // One unsigned comparison tests both ends of the range. With lo 10, hi 40, stride 34 and
        // offset 5, byte 12 gives d = 2 and cell 1 + 2 * 34 + 5 = 74; byte 5 wraps to a huge d,
        // the mask becomes 0 and the pick falls back to cell 0. The shift binds tighter than the
        // mask, so `which` is added last and survives in both cases.
        const Index d = Index(target[j]) - Index(lo);
        const Index inRange = Index(0) - Index(d <= span);
        picks[j] = ((1 + d * step + Index(offsets[j])) << shift & inRange) + Index(which);
    }
#pragma GCC unroll 4
    for (int j = 0; j < length; ++j) found[j] = values[picks[j]];
    // Bytes below the minimum were looked up as well, which is harmless because their picks are
    // masked like the others; only the result is dropped here. The targets must stay unwritten
    // until this loop, since the picks are derived from them.
    for (int j = 0; j < length; ++j) {
        const uint8_t v = target[j], r = found[j];
        target[j] = v < minimum ? v : r;
    }
}

// Event 0 is the mismatch event; events 1 and 2, insertion and deletion, share one context size,
// which lets recalibrate compute a single set of cells for both.
int contextSize(const QualCalArguments& a, int event) {
    return event == 0 ? a.mismatches_context_size : a.indels_context_size;
}

}  // namespace

QualCalTable::QualCalTable(const std::string& file, bool keepCounts) : path(file) {
    // The arrays are built only after a complete load. Building empties the count maps, so a
    // caller that wants the counts has to skip it altogether.
    if (!load(path) || (!keepCounts && !buildLookupArrays(path)))
        throw std::invalid_argument("Error: QualCal failed to load table file " + path);
}

QualCalTable::~QualCalTable() {}

// The index map is filled by buildLookupArrays, so a table loaded with keepCounts answers -1 for
// every name.
int QualCalTable::readGroupIndex(const std::string& name) const {
    auto it = readGroupIndexes.find(name);
    return it == readGroupIndexes.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------
// Loading

bool QualCalTable::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        message("Error: failed to open table file " + path);
        return false;
    }
    std::string line;
    auto readLine = [&](const char* failure) {
        if (std::getline(in, line)) return true;
        message(failure + path);
        return false;
    };
    const char* kReadFailure = "Error: failed to read table file ";
    if (!readLine(kReadFailure)) return false;
    std::vector<std::string> fields = splitAll(line, ':');
    if (fields.size() < 3) {
        message("Error: wrong format for quality table");
        return false;
    }
    // Each section is a line with the column and row counts, a line with the table name, a line of
    // column headings that is read but not examined, the rows, and one closing line.
    const long sections = toLong(fields[2]);
    for (long i = 0; i < sections; ++i) {
        if (!readLine(kReadFailure)) return false;
        fields = splitAll(line, ':');
        if (fields.size() < 4) {
            message("Error: wrong format for quality table");
            return false;
        }
        const long columns = toLong(fields[2]);
        const long rows = toLong(fields[3]);
        if (!readLine(kReadFailure)) return false;
        fields = splitAll(line, ':');
        if (fields.size() < 3) {
            message("Error: wrong format for quality table");
            return false;
        }
        const std::string& name = fields[2];
        // Has to come before the name and column checks, which index five-entry tables with i.
        if (i >= 5) {
            message("Error: unsupported table " + name);
            return false;
        }
        if (name != qualcal::kTableNames[i]) {
            message("Error: expecting " + std::to_string(i) + "-th table " + qualcal::kTableNames[i] + " but got " +
                    name);
            return false;
        }
        if (!readLine(kReadFailure)) return false;
        if (columns != kColumns[i]) {
            message("Error: there should be " + std::to_string(kColumns[i]) + " columns but got " +
                    std::to_string(columns) + " in this table: " + name);
            return false;
        }
        if (i == kQuantized) {
            // Scores beyond a byte's range are never looked up: the map
            // keeps its declared size for the row check only.
            quantizationSize = int32_t(std::clamp<long>(rows, 0, INT32_MAX));
            quantization.assign(size_t(std::min<int32_t>(quantizationSize, 256)), 0);
        }
        for (long r = 0; r < rows; ++r) {
            if (!std::getline(in, line)) {
                message("Error: table file terminates prematurely: " + path);
                return false;
            }
            if (!parseRow(int(i), line)) return false;
        }
        // The closing line is required after the last section too: a file that ends right after
        // its final row fails to load.
        if (!readLine(kReadFailure)) return false;
    }
    return true;
}

// A "null" value keeps the field's default, and an unknown name is accepted without effect. Fields
// with no branch here, such as maximum_quality and min_recalibrated_quality, keep their defaults
// whatever the file says.
bool QualCalTable::parseArgument(const std::vector<std::string>& f) {
    const std::string& name = f[0];
    const std::string& value = f[1];
    if (value == "null") return true;
    // The value is checked as a long before it is narrowed, so a huge number is rejected rather
    // than wrapped. The context sizes later become shift counts (size 8 gives 1 << 16 contexts),
    // so they must be within bounds before any array is sized.
    auto setInt = [&](int32_t& field, long low, long high) {
        long v = toLong(value);
        if (v < low || v > high) {
            message("Error: the value " + value + " of " + name + " is out of range");
            return false;
        }
        field = int32_t(v);
        return true;
    };
    auto setBool = [&](bool& field) {
        if (value != "true" && value != "false") return false;
        field = value == "true";
        return true;
    };
    QualCalArguments& a = arguments;
    if (name == "binary_tag_name") a.binary_tag_name = value;
    else if (name == "default_platform") a.default_platform = value;
    else if (name == "force_platform") a.force_platform = value;
    else if (name == "covariate") a.covariate = splitAll(value, ',');
    else if (name == "indels_context_size") return setInt(a.indels_context_size, 1, kMaxContextSize);
    else if (name == "mismatches_context_size") return setInt(a.mismatches_context_size, 1, kMaxContextSize);
    else if (name == "maximum_cycle_value") return setInt(a.maximum_cycle_value, 1, kMaxCycleValue);
    else if (name == "quantizing_levels") a.quantizing_levels = int32_t(toLong(value));
    else if (name == "deletions_default_quality") a.deletions_default_quality = uint8_t(toLong(value));
    else if (name == "insertions_default_quality") a.insertions_default_quality = uint8_t(toLong(value));
    else if (name == "low_quality_tail") a.low_quality_tail = uint8_t(toLong(value));
    else if (name == "mismatches_default_quality") a.mismatches_default_quality = uint8_t(toLong(value));
    else if (name == "no_standard_covs") return setBool(a.no_standard_covs);
    else if (name == "run_without_dbsnp") return setBool(a.run_without_dbsnp);
    return true;
}

// Returning false ends the whole load. Rows that are merely out of range print a message and
// return true, so the rest of the file is still read.
bool QualCalTable::parseRow(int section, const std::string& row) {
    std::vector<std::string> f = splitAll(row, '\t');
    if (int(f.size()) != kColumns[section]) {
        message("Error: there should be " + std::to_string(kColumns[section]) + " tokens in this line: " + row);
        return false;
    }
    switch (section) {
    case kArguments:
        return parseArgument(f);
    case kQuantized: {
        long score = toLong(f[0]);
        if (score < 0 || score >= quantizationSize) {
            message("Error: the quantization level " + std::to_string(score) + " exceeds the maximum " +
                    std::to_string(quantizationSize) + " in this line: " + row);
            return true;
        }
        if (size_t(score) < quantization.size()) quantization[size_t(score)] = uint8_t(toLong(f[2]));
        return true;
    }
    case kRecalTable0: {
        int e = qualcal::eventIndex(f[1]);
        if (e > 2) return false;
        // Runs once per read group, before the next line creates its totals entry, which is what
        // the count test looks at. A default Range would be (0, 0), a valid range holding key 0,
        // so the empty marker (255, 0) has to be written explicitly.
        if (!readGroupTotals.count(f[0])) qualityRanges[f[0]].fill(Range(255, 0));
        readGroupTotals[f[0]][e] = entryOf(toDouble(f[3]), f[4], f[5]);
        return true;
    }
    default:
        break;
    }
    // RecalTable1 and RecalTable2.
    const bool byQuality = section == kRecalTable1;
    // The two tables share the leading read-group and score columns. RecalTable2 puts the
    // covariate's value and name before the event, which moves the event and the counts two
    // columns to the right.
    const int e = qualcal::eventIndex(f[byQuality ? 2 : 4]);
    if (e > 2) return false;
    // Clamped first: strtol's LONG_MAX for a damaged score must not wrap
    // into the key range when the event's offset is added.
    const long score = std::clamp(toLong(f[1]), -1024L, 1024L);
    // The key is on the byte scale of the event's own string in a read, offset included. That lets
    // rewriteValues compare raw bytes with the range without converting them first.
    const long key = score + qualcal::kEventOffset[e];
    if (key > arguments.maximum_quality || key > 255 || key < 0) {
        message("Warning: skip this large score " + f[1] + " in this line: " + row);
        return true;
    }
    // Grows the event's range to include the key: (255, 0) becomes (30, 30) after key 30 and (12,
    // 30) after key 12. A read group seen here without a RecalTable0 row gets a range but no
    // array, since the arrays are built from readGroupTotals.
    auto widen = [&] {
        auto it = qualityRanges.find(f[0]);
        if (it == qualityRanges.end()) (it = qualityRanges.emplace(f[0], std::array<Range, 3>{}).first)->second.fill(Range(255, 0));
        Range& r = it->second[size_t(e)];
        r.first = std::min<uint8_t>(r.first, uint8_t(key));
        r.second = std::max<uint8_t>(r.second, uint8_t(key));
    };
    // Happens before the covariate checks, so a row skipped for its cycle still widens the range.
    // Cells of such a key hold the read-group value unless another row fills them, the same result
    // as a key outside the range.
    widen();
    QualCalEntry entry = entryOf(double(score), f[byQuality ? 4 : 6], f[byQuality ? 5 : 7]);
    if (byQuality) {
        qualityTotals[f[0]][e][uint8_t(key)] = entry;
        return true;
    }
    const std::string& value = f[2];
    const std::string& covariate = f[3];
    if (covariate == "Cycle") {
        long cycle = toLong(value);
        if (cycle < -long(arguments.maximum_cycle_value) || cycle > arguments.maximum_cycle_value) {
            message("Warning: skip this large cycle " + std::to_string(cycle) + " in this line: " + row);
            return true;
        }
        // The extremes are shared by all read groups and events, so every array has the same
        // number of cycle slots and one cycleSlots table serves them all.
        minCycle = std::min<int32_t>(minCycle, int32_t(cycle));
        maxCycle = std::max<int32_t>(maxCycle, int32_t(cycle));
    } else if (covariate == "Context") {
        if (int(value.size()) != contextSize(arguments, e)) {
            message("Error: length of context " + value + " does not meet the requirement in this line: " + row);
            return false;
        }
        contextTotals[f[0]][e][uint8_t(key)][value] = entry;
        return true;
    }
    cycleTotals[f[0]][e][uint8_t(key)][value] = entry;
    return true;
}

// ---------------------------------------------------------------------------
// Lookup arrays

bool QualCalTable::buildLookupArrays(const std::string& path) {
    const QualCalArguments& a = arguments;
    const int maxQ = a.maximum_quality;
    // apply_quantization 0 (what every loaded table has): the Quantized
    // section is checked, not applied.
    std::vector<uint8_t> map(size_t(std::max(maxQ, 0) + 1));
    for (size_t i = 0; i < map.size(); ++i) map[i] = uint8_t(i);
    // Rounds to the nearest whole quality and keeps it between 1 and maxQ: 29.5 gives 30, and 0.2
    // gives 1 rather than 0.
    auto quantize = [&](double x) {
        double r = std::round(x);
        int q = r < 1 ? 1 : (r > maxQ ? maxQ : int(r));
        return map[size_t(std::max(q, 0))];
    };

    const int32_t c = cycleCount();
    // The extra last slot, equal to c - 1. Cycles -100 to 100 take slots 0 to 200 and an unknown
    // cycle takes 201, 202 slots in all; without any cycle rows the single slot 0 serves every
    // base.
    const int32_t unknownCycle = minCycle <= maxCycle ? maxCycle - minCycle + 1 : 0;
    cycleSlots = buildCycleRows(a.maximum_cycle_value, minCycle, maxCycle, unknownCycle);
    const size_t groups = readGroupTotals.size();
    arrays.assign(3 * groups, std::vector<uint8_t>());
    ranges.assign(3 * groups, Range(255, 0));

    int32_t r = 0;
    for (const auto& [name, events] : readGroupTotals) {
        readGroupIndexes[name] = r;
        for (const auto& [e, total] : events) {
            const int o = qualcal::kEventOffset[e];
            const int32_t k = int32_t(1) << (2 * contextSize(a, e));
            const Range range = qualityRanges[name][size_t(e)];
            const int lo = range.first, hi = range.second;
            const uint64_t stride = uint64_t(k + 1) * uint64_t(c);  // bytes per quality key
            const uint64_t size = lo <= hi ? uint64_t(hi - lo + 2) * stride + 1 : 1;
            if (size > kMaxArrayBytes) {
                message("Error: the recalibration of read group " + name + " in " + path + " is too large to build");
                return false;
            }
            std::vector<uint8_t>& array = arrays[size_t(3 * r + e)];
            // Each level's estimate is the prior of the next: the reported quality for the read
            // group, g for a quality key, and the key's p for its contexts and cycles.
            const double g = estimateEmpiricalQuality(total.observations, maxQ, total.reportedQuality,
                                                      total.errorCount());
            // Every cell starts with the read-group value, so a combination the file has no counts
            // for still yields a usable byte. The later passes overwrite from coarse to fine and
            // must keep that order.
            array.assign(size, uint8_t(quantize(g) + o));
            // With context size 1 (k + 1 = 5) and 3 cycle slots the stride is 15, so the key two
            // above lo, slot 1 and context 4 land at 1 + 30 + 5 + 4 = 40.
            auto cell = [&](int q, int32_t ctx, int32_t slot) {
                return array.data() + 1 + uint64_t(q - lo) * stride + uint64_t(slot) * uint64_t(k + 1) + uint64_t(ctx);
            };

            // Quality level, and the prior of the covariates of each key.
            std::map<int, double> prior;
            auto priorOf = [&](int q) {
                auto it = prior.find(q);
                return it == prior.end() ? g : it->second;
            };
            if (auto qt = qualityTotals.find(name); qt != qualityTotals.end() && qt->second.count(e)) {
                for (const auto& [q, entry] : qt->second.at(e)) {
                    double p = estimateEmpiricalQuality(entry.observations, maxQ, g, entry.errorCount());
                    // The prior keeps its fraction; only the stored byte is rounded, so rounding
                    // errors do not carry into the covariate estimates.
                    prior[q] = p;
                    std::fill(cell(q, 0, 0), cell(q, 0, 0) + stride, uint8_t(quantize(p) + o));
                }
            }
            // Context shifts, remembered for the cycle level.
            std::unordered_map<uint64_t, double> contextShift;
            if (auto ct = contextTotals.find(name); ct != contextTotals.end() && ct->second.count(e)) {
                for (const auto& [q, byContext] : ct->second.at(e)) {
                    const double p = priorOf(q);
                    for (const auto& [text, entry] : byContext) {
                        const int32_t x = qualcal::contextKeyOf(text, k);
                        double d = estimateEmpiricalQuality(entry.observations, maxQ, p, entry.errorCount()) - p;
                        contextShift[uint64_t(q) * uint64_t(k + 1) + uint64_t(x)] = d;
                        const uint8_t value = uint8_t(quantize(std::round(p + d)) + o);
                        // Written to every slot, the unknown one included, so a base whose cycle
                        // has no row still gets its context's correction.
                        for (int32_t slot = 0; slot < c; ++slot) *cell(q, x, slot) = value;
                    }
                }
            }
            if (auto yt = cycleTotals.find(name); yt != cycleTotals.end() && yt->second.count(e)) {
                for (const auto& [q, byCycle] : yt->second.at(e)) {
                    const double p = priorOf(q);
                    for (const auto& [text, entry] : byCycle) {
                        const long y = toLong(text);
                        const int32_t slot = y >= minCycle && y <= maxCycle ? int32_t(y - minCycle) : c - 1;
                        const double dy = estimateEmpiricalQuality(entry.observations, maxQ, p, entry.errorCount()) - p;
                        // The shifts of context and cycle add up: with p = 30, a context estimate
                        // of 28 and a cycle estimate of 31, the cell becomes 30 - 2 + 1 = 29. The
                        // loop replaces what the context pass wrote in this slot, so the shifts
                        // must already be recorded. It includes x = k, the unknown context.
                        for (int32_t x = 0; x <= k; ++x) {
                            auto it = contextShift.find(uint64_t(q) * uint64_t(k + 1) + uint64_t(x));
                            double shifted = it == contextShift.end() ? p + dy : p + it->second + dy;
                            *cell(q, x, slot) = uint8_t(quantize(std::round(shifted)) + o);
                        }
                    }
                }
            }
            ranges[size_t(3 * r + e)] = range;
        }
        ++r;
    }
    indelPairs.assign(groups, std::vector<uint8_t>());
    for (size_t g = 0; g < groups; ++g) {
        const std::vector<uint8_t>& ins = arrays[3 * g + 1];
        const std::vector<uint8_t>& del = arrays[3 * g + 2];
        // One index can address both arrays only when their ranges and sizes agree. Otherwise the
        // pair stays empty and recalibrate uses the two separate arrays.
        if (ins.empty() || ins.size() != del.size() || ranges[3 * g + 1] != ranges[3 * g + 2]) continue;
        std::vector<uint8_t>& pairs = indelPairs[g];
        pairs.resize(2 * ins.size());
        for (size_t i = 0; i < ins.size(); ++i) {
            pairs[2 * i] = ins[i];
            pairs[2 * i + 1] = del[i];
        }
    }
    readGroupTotals.clear();
    qualityTotals.clear();
    contextTotals.clear();
    cycleTotals.clear();
    qualityRanges.clear();
    return true;
}

uint8_t QualCalTable::lookup(int readGroup, int event, int key, int context, int slot) const {
    // The checked access rejects a bad pair first, so `ranges`, which has the same length, can be
    // indexed directly. A pair without an array has the empty range, so any key ends at
    // array.at(0), which throws.
    const std::vector<uint8_t>& array = arrays.at(size_t(3 * readGroup + event));
    const auto [lo, hi] = ranges[size_t(3 * readGroup + event)];
    if (key < lo || key > hi) return array.at(0);
    const uint64_t keys = (uint64_t(1) << (2 * (event == 0 ? arguments.mismatches_context_size
                                                           : arguments.indels_context_size))) + 1;
    return array.at(size_t(1 + uint64_t(key - lo) * keys * uint64_t(cycleCount()) + uint64_t(slot) * keys +
                           uint64_t(context)));
}

// ---------------------------------------------------------------------------
// Read-time recalibration

bool QualCalTable::recalibrateRead(Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                                   const QualCalRGInfo& info) const {
    if (!read.readGroup) return false;
    return recalibrate(info.readGroup, read.seqLen, read.sequence(), info.platform, read.flag & 0x10,
                       read.flag & 0x1, read.flag & 0x80, quals, bi, bd);
}

bool QualCalTable::recalibrate(int readGroup, int length, const char* bases, int platform, bool reverse,
                               bool paired, bool second, uint8_t* quals, uint8_t* bi, uint8_t* bd) const {
    // The last test also covers a table loaded with its counts kept: it has no arrays, so every
    // read is left unchanged.
    if (readGroup < 0 || platform < 0 || size_t(readGroup) * 3 >= arrays.size()) return false;
    const QualCalArguments& a = arguments;
    const int32_t c = cycleCount();
    const std::vector<uint8_t>* events[3];
    for (int e = 0; e < 3; ++e) {
        const std::vector<uint8_t>& array = arrays[size_t(3 * readGroup + e)];
        events[e] = array.empty() ? nullptr : &array;
    }
    // Per-thread scratch, grown to the longest read seen: no allocation per
    // read, and no bound on the length of flow-cycle reads.
    thread_local std::vector<int32_t> cycles, mismatchCells, indelCells;
    if (cycles.size() < size_t(length)) {
        cycles.resize(size_t(length));
        mismatchCells.resize(size_t(length));
        indelCells.resize(size_t(length));
    }
    CycleLayout layout{cycleSlots.data(), a.maximum_cycle_value, minCycle, maxCycle, c - 1};
    // The covariates are computed before anything is written, so an exception from here leaves the
    // read's values as they were.
    cycleKeys(bases, length, platform, paired && second, reverse, layout, cycles.data());
    // Read ends from the qualities before any is rewritten.
    int head = 0, middle = 0;
    contextSpan(quals, length, a.context_tail_quality, head, middle);
    // Contexts of both sizes in one pass; insertions and deletions share theirs.
    const bool indels = events[1] || events[2];
    contextKeys(bases, length, head, middle, reverse, a.mismatches_context_size, mismatchCells.data(),
                a.indels_context_size, indels ? indelCells.data() : nullptr);
    // Each base's cell within a quality block: cycle slot, then context.
    const int32_t mismatchKeys = (int32_t(1) << (2 * a.mismatches_context_size)) + 1;
    const int32_t indelKeys = (int32_t(1) << (2 * a.indels_context_size)) + 1;
    // Turns context numbers into offsets within a quality block: with 17 context columns, slot 3
    // and context 5 give 3 * 17 + 5 = 56.
    addCycles(cycles.data(), mismatchKeys, length, mismatchCells.data());
    if (indels) addCycles(cycles.data(), indelKeys, length, indelCells.data());

    // Indexed by event. When the read group has an array for an indel event, the matching pointer
    // must refer to `length` writable bytes.
    uint8_t* targets[3] = {quals, bi, bd};
    const uint8_t minimum = uint8_t(std::clamp(a.min_recalibrated_quality, 0, 255));
    thread_local std::vector<uint32_t> picks;
    thread_local std::vector<uint64_t> widePicks;
    thread_local std::vector<uint8_t> found;
    if (found.size() < size_t(length)) found.resize(size_t(length));
    // Values of one event from `values` (1 << shift bytes per cell).
    auto rewrite = [&](int e, const std::vector<uint8_t>& values, int shift, int which) {
        const auto [lo, hi] = ranges[size_t(3 * readGroup + e)];
        const int32_t keys = e == 0 ? mismatchKeys : indelKeys;
        const uint64_t stride = uint64_t(keys) * uint64_t(c);
        const int32_t* offsets = e == 0 ? mismatchCells.data() : indelCells.data();
        // Four-byte picks let the vector code handle twice as many bases at a time as eight-byte
        // ones. The wide form is needed only for arrays over 2^31 - 1 bytes, which an interleaved
        // pair reaches at half the size of a single array.
        if (values.size() <= size_t(INT32_MAX)) {
            if (picks.size() < size_t(length)) picks.resize(size_t(length));
            rewriteValues(targets[e], length, offsets, lo, hi, stride, minimum, values.data(), shift, which,
                          picks.data(), found.data());
        } else {
            if (widePicks.size() < size_t(length)) widePicks.resize(size_t(length));
            rewriteValues(targets[e], length, offsets, lo, hi, stride, minimum, values.data(), shift, which,
                          widePicks.data(), found.data());
        }
    };
    // Insertions and deletions from one interleaved copy when both exist:
    // a base's two bytes share a cache line.
    const bool interleaved = size_t(readGroup) < indelPairs.size() && !indelPairs[size_t(readGroup)].empty();
    // A record without base qualities ('*', stored as 0xff bytes) keeps
    // them missing: there is no reported quality to recalibrate.
    const bool noQualities = qualitiesMissing(quals, length);
    for (int e = 0; e < 3; ++e) {
        // An event without an array keeps its values. Missing base qualities hold back event 0
        // only; the insertion and deletion values are still rewritten.
        if (!events[e] || (e == 0 && noQualities)) continue;
        if (interleaved && e > 0)
            rewrite(e, indelPairs[size_t(readGroup)], 1, e - 1);
        else
            rewrite(e, *events[e], 0, 0);
    }
    return true;
}
