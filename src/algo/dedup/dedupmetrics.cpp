/*
 * Turns per-library duplicate counters into text and reads the partial form back. A sharded run's
 * counters are written raw, one line of index, name and value each, so that readPartialMetrics can
 * add several files into one set. Otherwise formatDedupMetrics derives a table of pairs,
 * duplicates and library sizes, the latter from estimateLibrarySize, which solves its equation by
 * bisection.
 */
#include "algo/dedup/dedupmetrics.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver/sysutil.h"

namespace {

// The partial file's line of the run's --shard loci.
const char* const kShardLine = "#SHARD ";

uint64_t counter(const DedupCounterMap& map, const char* name) {
    auto it = map.find(name);
    return it == map.end() ? 0 : it->second;
}

// Bisection of f over [lo, hi], where f changes sign: halves the bracket
// until it is at most 1e-10 wide, stopping early on an exact root.
template <class F>
double bisect(F f, double lo, double hi) {
    double flo = f(lo), fhi = f(hi);
    if (flo == 0) return lo;
    if (fhi == 0) return hi;
    while (hi - lo > 1e-10) {
        double mid = (lo + hi) / 2;
        // For large values neighbouring doubles lie further apart than 1e-10 (about 1.9e-9 near
        // 1e7), so the width test alone might never end the loop.
        if (mid == lo || mid == hi) break;
        double fmid = f(mid);
        if (fmid == 0) return mid;
        if ((fmid < 0) != (flo < 0)) {
            hi = mid;
        } else {
            lo = mid;
            flo = fmid;
        }
    }
    return (lo + hi) / 2;
}

}  // namespace

// Solves unique = size * (1 - exp(-n / size)), the distinct pairs expected from n random draws,
// with x = size / n. For n = 1000 and unique = 800, x is about 2.154 and the size about 2154.
// Without duplicates the size would be infinite, and 0 is returned.
int64_t estimateLibrarySize(int64_t n, int64_t unique) {
    // Without a unique pair the equation has no root.
    if (n <= unique || n <= 0 || unique <= 0) return 0;
    const double r = double(unique) / double(n);
    auto f = [r](double x) { return r / x - 1 + std::exp(-1 / x); };
    double lower = 1;
    // f is positive left of the root and negative right of it. At x = 1 it is r - 0.632, so a
    // ratio of 0.5 needs a smaller lower end: 0.1 gives about 4.
    while (f(lower) <= 0) {
        lower *= 0.1;
        if (!(lower > 0)) return 0;
    }
    double upper = 1000000;
    // Few duplicates push the root far out: one in ten million pairs puts it near 5 million, so
    // upper grows to 1e7.
    while (f(upper) >= 0) {
        upper *= 10;
        if (!std::isfinite(upper)) return 0;
    }
    return int64_t(std::nearbyint(bisect(f, lower, upper) * double(n)));
}

std::string formatDedupMetrics(const std::vector<DedupCounterMap>& counters, bool sharded,
                               const std::vector<std::string>& libraryNames, const std::string& shardLoci) {
    std::string out;
    if (sharded) {
        // A comment to readers that only sum counters.
        if (!shardLoci.empty()) out += kShardLine + shardLoci + "\n";
        // The names must precede the counts, because readPartialMetrics rejects an index that no
        // library read so far covers.
        for (const std::string& name : libraryNames) appendPrintf(out, "#LIBRARY %s\n", name.c_str());
        for (size_t j = 0; j < counters.size(); j++)
            for (const auto& [name, value] : counters[j])
                appendPrintf(out, "%d %s %zd\n", int(j), name.c_str(), ssize_t(value));
        return out;
    }
    out +=
        "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\t"
        "READ_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n";
    int64_t firstEstimate = 0;
    int64_t firstPairs = 0, firstUnique = 0;
    for (size_t i = 0; i < libraryNames.size(); i++) {
        static const DedupCounterMap none;
        const DedupCounterMap& c = i < counters.size() ? counters[i] : none;
        const uint64_t paired = counter(c, "paired"), unpaired = counter(c, "unpaired");
        const uint64_t examined = paired + unpaired;
        // A fraction, not multiplied by 100: 5 duplicates in 100 reads print as 0.050000.
        const double percent = examined ? double(counter(c, "duped")) / double(examined) : 0.0;
        // The paired counters count reads and are halved, while optical_dup already counts pairs.
        // With paired 2000, duped_paired 400 and optical_dup 50 there are 1000 pairs, 800 of them
        // unique, and the estimate uses 950 and 800.
        const int64_t pairs = int64_t(paired / 2);
        const int64_t unique = pairs - int64_t(counter(c, "duped_paired") / 2);
        const int64_t estimate = estimateLibrarySize(pairs - int64_t(counter(c, "optical_dup")), unique);
        if (i == 0) {
            firstEstimate = estimate;
            firstPairs = pairs;
            firstUnique = unique;
        }
        appendPrintf(out, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", libraryNames[i].c_str(), long(unpaired),
                long(paired / 2), long(counter(c, "unmapped")), long(counter(c, "duped_unpaired")),
                long(counter(c, "duped_paired") / 2), long(counter(c, "optical_dup")), percent,
                (long long)estimate);
    }
    if (libraryNames.size() == 1 && firstEstimate != 0 && firstUnique > 0) {
        out += "\n#HISTOGRAM\nBIN\tVALUE\n";
        const double s = double(firstEstimate), p = double(firstPairs), u = double(firstUnique);
        // The unique pairs expected from i times the present sequencing, relative to those found
        // now. With s = 2154, p = 1000 and u = 800, bin 1 is about 1.0 and bin 2 about 1.63, and
        // the curve levels off at s / u, about 2.69.
        for (int i = 1; i <= 100; i++) appendPrintf(out, "%.1f\t%f\n", double(i), (1 - std::exp(-i * p / s)) * s / u);
    }
    return out;
}

// Adds to counters and appends to names, so an exception can leave part of a file counted.
// maxIndex stays -1 when the file has no count line.
void readPartialMetrics(FILE* in, const std::string& path, std::vector<DedupCounterMap>& counters,
                        std::vector<std::string>& names, int32_t& maxIndex, std::string* shardLoci) {
    maxIndex = -1;
    if (shardLoci) shardLoci->clear();
    auto unreadable = [&path]() { return std::invalid_argument("Dedup: cannot read file " + path); };
    char* line = nullptr;
    size_t capacity = 0;
    // Holds a reference, not a copy, because getline may move the buffer as it grows; it is freed
    // on a throw too.
    struct Freer {
        char*& p;
        ~Freer() { free(p); }
    } freer{line};
    ssize_t length;
    while ((length = getline(&line, &capacity, in)) > 0) {
        if (strncmp(line, "#LIBRARY", 8) == 0) {
            char name[4096] = "";
            // An empty library name leaves nothing to scan and is kept as an empty entry, so the
            // later indexes still match.
            if (sscanf(line + 8, "%4095s", name) != 1) name[0] = 0;
            names.emplace_back(name);
            continue;
        }
        if (shardLoci && strncmp(line, kShardLine, strlen(kShardLine)) == 0) {
            shardLoci->assign(line + strlen(kShardLine));
            while (!shardLoci->empty() && (shardLoci->back() == '\n' || shardLoci->back() == '\r'))
                shardLoci->pop_back();
            continue;
        }
        if (line[0] == '#') continue;
        int index = 0;
        char name[256];
        ssize_t count = 0;
        if (sscanf(line, "%d %255s %zd", &index, name, &count) != 3 || index < 0 || count < 0) throw unreadable();
        // The index is that of a library this file or an earlier one named:
        // a damaged one must not grow the counters by billions of entries.
        if (size_t(index) >= std::max(names.size(), counters.size())) throw unreadable();
        if (counters.size() < size_t(index) + 1) counters.resize(size_t(index) + 1);
        counters[size_t(index)][name] += uint64_t(count);
        if (index > maxIndex) maxIndex = index;
    }
    // getline ends the loop alike at the end of the file and on a read error; this tells them
    // apart.
    if (ferror(in)) throw unreadable();
}
