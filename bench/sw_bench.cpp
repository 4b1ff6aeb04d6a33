// Smith-Waterman and haplotype-CIGAR figures (see bench/sw.sh):
//   1. fill throughput of the vector and the scalar fill (cells/s) on
//      read-vs-haplotype (150 x 300) and haplotype-vs-window (520 x 520)
//      pairs; the two fills give the same matrices;
//   2. computeCigar haplotypes/s on haplotypes of real windows, and the
//      batch aligner's time per haplotype against the separate one for
//      batches of 17, 64 and 128 haplotypes.
// usage: sw_bench REF.fa EVENTS.txt  (EVENTS: "contig pos ref alt" lines)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/smithwaterman.h"

using namespace SMITHWATERMAN;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

std::string randomBases(std::mt19937& rng, int n) {
    std::string s(size_t(n), 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A read-like copy: a part of the sequence with a few errors.
std::string mutated(std::mt19937& rng, const std::string& s, int len) {
    // The start is drawn from 0 to size - len inclusive, so s must hold at least len bases: 300
    // bases and len 150 give 0 to 150.
    int b = int(rng() % (s.size() - len + 1));
    std::string r = s.substr(b, len);
    // One substitution is drawn per 50 bases, 3 for a length of 150; a draw can hit the base
    // already there and change nothing.
    for (int k = 0; k < len / 50; ++k) r[rng() % len] = "ACGT"[rng() % 4];
    // A third of the copies lose two bases, at least 5 from the start, so the result has len or
    // len - 2 bases. The modulus needs len above 10.
    if (rng() % 3 == 0) r.erase(rng() % (len - 10) + 5, 2);
    return r;
}

// Times whole align calls on 16 pairs and returns nominal cells per second. The fixed seed gives
// every fill the same pairs, so that two calls with equal lengths can be compared.
double fillRate(int refLen, int altLen, SWPairwiseAlignment::Fill fill, int reps) {
    std::mt19937 rng(1);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 16; ++i) {
        std::string ref = randomBases(rng, refLen);
        pairs.push_back({ref, altLen <= refLen ? mutated(rng, ref, altLen) : ref + randomBases(rng, altLen - refLen)});
    }
    // The forced fill is a setting of the class, not of sw, so it is put back to automatic after
    // the timing; otherwise the CIGAR figures in main would run with it.
    SWPairwiseAlignment::forceFill(fill);
    SWPairwiseAlignment sw(SOFTCLIP);
    Cigar c;
    // The fastest of three rounds is kept, which filters out rounds slowed by other load.
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto t = Clock::now();
        for (int r = 0; r < reps; ++r)
            for (auto& [ref, alt] : pairs) {
                c.clear();
                SWResult res(&c);
                sw.align(res, ref.data(), int(ref.size()), alt.data(), int(alt.size()), &CigarUtils::swParameters);
            }
        best = std::min(best, seconds(t));
    }
    SWPairwiseAlignment::forceFill(SWPairwiseAlignment::kFillAuto);
    // The matrix has a border row and column: 300 x 150 counts as 301 * 151 = 45451 cells per
    // pair, even where the copy lost two bases.
    return double(refLen + 1) * (altLen + 1) * pairs.size() * reps / best;
}

// Reads the whole FASTA into memory, keyed by the contig name up to the first blank.
std::map<std::string, std::string> readFasta(const char* path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>') {
            // For ">chr1 x" the blank is at 5, so 4 characters from index 1 give "chr1". With no
            // blank, npos - 1 is still large enough to take the rest of the line.
            name = line.substr(1, line.find_first_of(" \t") - 1);
        } else {
            // Folds lower-case (soft-masked) bases to upper case; the cast is needed because
            // toupper is undefined for negative values.
            for (char& ch : line) ch = char(toupper(static_cast<unsigned char>(ch)));
            out[name] += line;
        }
    }
    return out;
}

// The position counts from the start of the contig in main's event map, but from the start of the
// window in Window::events.
struct Event {
    int pos;  // 0-based
    std::string ref, alt;
};

// Haplotypes of a 300 to 500 base window around real events: every subset
// of the window's events, then paths with one or two error-like changes,
// as an assembly graph of a real region gives them.
std::vector<std::string> windowHaplotypes(std::mt19937& rng, const std::string& ref, int wb,
                                          const std::vector<Event>& events, size_t count) {
    std::set<std::string> seen;
    std::vector<std::string> haps;
    // Repeats are discarded, so the number of tries is bounded; a window with little variety can
    // return fewer than count haplotypes.
    for (int tries = 0; haps.size() < count && tries < 200 * int(count); ++tries) {
        std::string h;
        int at = wb;
        for (const Event& e : events) {
            // An event that begins before at overlaps the last one applied and is skipped, which
            // also keeps the substr length from going negative. Try 0 takes every event that fits;
            // later tries take each with even odds.
            if (e.pos < at || (tries && rng() % 2)) continue;
            // With at = 0, an event at 40 replacing AC by A copies bases 0 to 39, adds A and moves
            // at to 42.
            h += ref.substr(at, e.pos - at) + e.alt;
            at = e.pos + int(e.ref.size());
        }
        h += ref.substr(at);
        // The first eight tries carry real events only; later ones add one or two changes, which
        // supplies the variety that large counts need.
        int changes = tries < 8 ? 0 : 1 + int(rng() % 2);
        for (int k = 0; k < changes; ++k) {
            // Stays 20 bases clear of both ends, so h has to be longer than 40.
            int p = 20 + int(rng() % (h.size() - 40));
            if (rng() % 3)
                h[p] = "ACGT"[rng() % 4];
            else
                h.erase(p, 1 + rng() % 3);
        }
        if (seen.insert(h).second) haps.push_back(h);
    }
    return haps;
}

// The assembler's batch: sorted, each call told what its neighbours share.
int alignBatch(const std::string& ref, std::vector<std::string> haps, void*& block, uint32_t& size) {
    // Sorting puts haplotypes with long common prefixes next to each other, which is what the
    // reuse lives on. haps is a copy, so the caller's order is kept.
    std::sort(haps.begin(), haps.end());
    size_t longest = 0;
    for (auto& h : haps) longest = std::max(longest, h.size());
    SWWorkspace ws;
    // block and size belong to the caller and are passed by reference, so the workspace carries
    // over from batch to batch.
    CigarUtils::prepareWorkspace(block, size, int(ref.size()), int(longest), ws);
    // 0 and 1 are the starting values for a haplotype with no usable predecessor; they are set
    // again after a failed call.
    int prevE = 0, prevC = 1, ok = 0;
    Cigar c;
    for (size_t i = 0; i < haps.size(); ++i) {
        const std::string& h = haps[i];
        // These values stand for the last haplotype, which has no successor to share anything
        // with.
        int e = 0, cc = 0, m = 0, d = int(h.size()) + 20;
        if (i + 1 < haps.size()) {
            const std::string& nx = haps[i + 1];
            size_t shorter = std::min(h.size(), nx.size()), p = 0;
            while (p < shorter && h[p] == nx[p]) ++p;
            e = 10 + int(p);
            // The cap keeps the common suffix from running into the prefix. For lengths 400 and
            // 398 with p = 150, e is 160 and the cap 397 - 160 = 237; a suffix that reaches it
            // gives cc = m = 247 and d = 420 - 247 = 173.
            int cap = std::max(0, std::min(int(h.size()) - 1, int(nx.size()) - 1) - e), s = 0;
            while (s < cap && h[h.size() - 1 - s] == nx[nx.size() - 1 - s]) ++s;
            cc = 10 + s;
            m = cc > 2 ? cc : 0;
            d = int(h.size()) + 20 - m;
        }
        // prevE and prevC describe what is shared with the previous haplotype, d and m what is
        // shared with the next, so the calls must run in sorted order.
        bool good = CigarUtils::computeCigarIncremental(ref.data(), int(ref.size()), h.data(), int(h.size()), prevE,
                                                        d, prevC, m, int(longest), c, ws);
        ok += good;
        // After a failure the next haplotype must not build on this one's values.
        prevE = good ? e : 0;
        prevC = good ? cc : 1;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: sw_bench REF.fa EVENTS.txt\n");
        return 1;
    }
    printf("fill: cells/s of the vector (SSE4.1) and the scalar fill, one core%s\n",
           SWPairwiseAlignment::vectorFillAvailable() ? "" : " (no SSE4.1 here: both scalar)");
    // The repetitions even out the work: 60 passes of 301 * 151 cells and 8 of 521 * 521 are both
    // between 2 and 3 million cells per pair.
    for (auto [r, a, reps] : {std::tuple{300, 150, 60}, std::tuple{520, 520, 8}}) {
        double v = fillRate(r, a, SWPairwiseAlignment::kFillVector, reps);
        double s = fillRate(r, a, SWPairwiseAlignment::kFillScalar, reps);
        printf("  %3d x %3d   vector %7.1f Mcells/s   scalar %7.1f Mcells/s   vector/scalar %.2fx\n", a, r, v / 1e6,
               s / 1e6, v / s);
    }

    auto genome = readFasta(argv[1]);
    std::map<std::string, std::vector<Event>> events;
    {
        std::ifstream in(argv[2]);
        std::string contig, ref, alt;
        int pos;
        // Positions in the file are 1-based. Events with several alternative alleles are left out.
        while (in >> contig >> pos >> ref >> alt)
            if (alt.find(',') == std::string::npos) events[contig].push_back({pos - 1, ref, alt});
    }
    // Windows of 300 to 500 bases around the first events of each contig.
    struct Window {
        std::string ref;
        std::vector<Event> events;
        int begin;
    };
    std::vector<Window> windows;
    std::mt19937 rng(5);
    for (auto& [contig, list] : events) {
        const std::string& seq = genome[contig];
        // Every third event centres a window, up to 40 windows over all contigs.
        for (size_t i = 0; i < list.size() && windows.size() < 40; i += 3) {
            int len = 300 + int(rng() % 200);
            int b = std::max(0, list[i].pos - len / 2);
            int e = std::min(int(seq.size()), b + len);
            Window w{seq.substr(b, e - b), {}, b};
            // Only events with at least 30 bases of window on both sides are kept, rebased to the
            // window's start.
            for (const Event& ev : list)
                if (ev.pos >= b + 30 && ev.pos + int(ev.ref.size()) + 30 <= e)
                    w.events.push_back({ev.pos - b, ev.ref, ev.alt});
            windows.push_back(w);
        }
    }
    if (windows.empty()) {
        fprintf(stderr, "sw_bench: no events\n");
        return 1;
    }
    printf("haplotype CIGARs: %zu windows of 300-500 bases around real events\n", windows.size());
    void* block = nullptr;
    uint32_t size = 0;
    for (size_t count : {size_t(17), size_t(64), size_t(128)}) {
        std::vector<std::pair<std::string, std::vector<std::string>>> sets;
        size_t total = 0;
        for (auto& w : windows) {
            // Seeding by the window's begin repeats the same draws for each count, so the 17
            // haplotypes of a window are the first of its 64.
            std::mt19937 r2(unsigned(w.begin));
            sets.push_back({w.ref, windowHaplotypes(r2, w.ref, 0, w.events, count)});
            total += sets.back().second.size();
        }
        double sep = 1e30, bat = 1e30;
        int okSep = 0, okBat = 0;
        for (int round = 0; round < 3; ++round) {
            auto t = Clock::now();
            // Reset each round, so the printed count is that of one pass, not of three.
            okSep = 0;
            Cigar c;
            for (auto& [ref, haps] : sets)
                for (auto& h : haps)
                    okSep += CigarUtils::computeCigar(ref.data(), int(ref.size()), h.data(), int(h.size()), c);
            sep = std::min(sep, seconds(t));
            t = Clock::now();
            okBat = 0;
            // The batch time includes copying and sorting the haplotypes.
            for (auto& [ref, haps] : sets) okBat += alignBatch(ref, haps, block, size);
            bat = std::min(bat, seconds(t));
        }
        printf("  %3zu per window: separate %8.0f haplotypes/s (%.1f us each, %d computed)   batch %8.0f haplotypes/s "
               "(%.1f us each, %d computed)   batch/separate time %.2fx\n",
               count, total / sep, 1e6 * sep / total, okSep, total / bat, 1e6 * bat / total, okBat, bat / sep);
    }
    free(block);
    return 0;
}
