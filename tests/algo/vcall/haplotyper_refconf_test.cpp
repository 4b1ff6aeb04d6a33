// The indel test of the reference confidence (suffix sums of quality-weighted
// mismatches, the read shifted by 1 to 10 bases either way) against a naive
// computation from its definition, on reads the fast kernels treat apart:
// long stretches (whole vector chunks and their remainders), qualities up
// to 255 and of 0, tandem repeats where shifted reads fit as well as the
// unshifted one, and stretches cut by the read end or the reference limit.
// The counting form, which skips the suffix sums when no shifted pass can
// mark a position, must mark the same positions. The scan of the read cache
// for a stretch's reads, which resumes where the last scan left off, against
// a plain filter of the whole list.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/vcall/haplotyper.h"
#include "readdata/readcache.h"
#include "vcalltestutil.h"

namespace {

struct Stretch {
    std::string read, ref;
    std::vector<uint8_t> q;
    int ro = 0, re = 0, fo = 0, fl = 0;
};

// Summed qualities of the mismatches from j to the end of the comparable stretch.
int naiveSuffix(const Stretch& s, int ro, int fo, int j) {
    const int L = std::min(s.re - ro, s.fl - fo);
    int sum = 0;
    for (int k = j; k < L; ++k)
        if (s.read[size_t(ro + k)] != s.ref[size_t(fo + k)]) sum += s.q[size_t(ro + k)];
    return sum;
}

// The expected values: the read's own suffix sum where it is informative, -1 elsewhere.
std::vector<int> naiveInformative(const Stretch& s, int n) {
    const int f = std::min(s.re - s.ro, s.fl - s.fo);
    std::vector<int> out(size_t(n), -1);
    for (int j = 0; j < n && j < f - 10; ++j) {
        const int own = naiveSuffix(s, s.ro, s.fo, j);
        bool informative = true;
        for (int d = 1; d <= 10; ++d)
            if (own >= naiveSuffix(s, s.ro + d, s.fo, j) || own >= naiveSuffix(s, s.ro, s.fo + d, j))
                informative = false;
        if (informative) out[size_t(j)] = own;
    }
    return out;
}

std::string randomRef(std::mt19937& rng, size_t n) {
    std::string b(n, 'A');
    for (char& c : b) c = "ACGT"[rng() % 4];
    return b;
}

// A reference of the given kind, a read copied from it with some errors and
// maybe an indel, and offsets and limits near both ends.
Stretch makeStretch(std::mt19937& rng, const std::string& kind, int length, int maxQual, bool zeroQuals) {
    Stretch s;
    std::string unit = kind == "random" ? "" : kind;
    if (unit.empty())
        s.ref = randomRef(rng, size_t(length + 40));
    else
        while (s.ref.size() < size_t(length + 40)) s.ref += unit;
    // Random bases around a repeat, so that its edges are inside the stretch.
    if (!unit.empty() && rng() % 2) s.ref = randomRef(rng, 20) + s.ref.substr(0, size_t(length / 2)) + randomRef(rng, size_t(length));
    s.read = s.ref.substr(5, size_t(length));
    for (char& b : s.read)
        if (rng() % 12 == 0) b = "ACGT"[rng() % 4];
    if (rng() % 3 == 0) s.read.insert(size_t(rng() % s.read.size()), std::string(1 + rng() % 4, 'T'));
    if (rng() % 3 == 0) s.read.erase(size_t(rng() % (s.read.size() - 5)), 1 + rng() % 4);
    s.q.resize(s.read.size());
    for (uint8_t& x : s.q) x = uint8_t(rng() % (maxQual + 1));
    if (zeroQuals)
        for (uint8_t& x : s.q)
            if (rng() % 4 == 0) x = 0;
    s.ro = int(rng() % 6);
    s.re = int(s.read.size()) - int(rng() % 6);
    s.fo = 5 + s.ro + int(rng() % 3);
    s.fl = int(s.ref.size()) - int(rng() % 30);
    return s;
}

TEST(HaplotyperIndelTest, AgainstNaiveSums) {
    struct Kind {
        const char* unit;   // "random" or the repeated unit
        int minLength, maxLength, maxQual;
        bool zeroQuals;
    };
    const Kind kinds[] = {
        {"random", 12, 60, 40, false},  {"random", 100, 600, 255, false}, {"random", 30, 200, 60, true},
        {"A", 20, 150, 40, false},      {"AC", 20, 150, 41, true},        {"CAG", 40, 300, 255, false},
        {"ACGTT", 40, 200, 30, false},  {"AAAAAAAAAAAC", 40, 200, 40, false},
    };
    std::mt19937 rng(29);
    for (const Kind& k : kinds) {
        for (int trial = 0; trial < 60; ++trial) {
            const int length = k.minLength + int(rng() % unsigned(k.maxLength - k.minLength + 1));
            const Stretch s = makeStretch(rng, k.unit, length, k.maxQual, k.zeroQuals);
            const int f = std::min(s.re - s.ro, s.fl - s.fo);
            // n below, at and beyond the comparable stretch.
            for (int n : {0, 1, std::max(1, f - 11), std::max(1, f - 10), f, f + 7, int(rng() % unsigned(f + 20)) + 1}) {
                if (n < 0) continue;
                SCOPED_TRACE(std::string(k.unit) + " trial " + std::to_string(trial) + " n " + std::to_string(n));
                std::vector<int> sums(size_t(n) + 1, 12345), values(size_t(n) + 1, 12345);
                mismatchSuffixSums(s.read.data(), s.q.data(), s.ro, s.re, s.ref.data(), s.fo, s.fl, n, sums.data());
                indelInformativePositions(s.read.data(), s.q.data(), s.ro, s.re, s.ref.data(), s.fo, s.fl, n,
                                          values.data());
                for (int j = 0; j < n; ++j)
                    ASSERT_EQ(sums[size_t(j)], j < f ? naiveSuffix(s, s.ro, s.fo, j) : 0) << j;
                EXPECT_EQ(sums[size_t(n)], 12345) << "wrote past n";
                const std::vector<int> expected = naiveInformative(s, n);
                for (int j = 0; j < n; ++j) ASSERT_EQ(values[size_t(j)], expected[size_t(j)]) << j;
                EXPECT_EQ(values[size_t(n)], 12345) << "wrote past n";
                // The counting form (as dispatched, and its baseline build): a
                // prefix of informative positions, then the values.
                for (auto marksOf : {indelInformativeMarks, indelInformativeMarksBaseline}) {
                    std::vector<int> marks(size_t(n) + 1, 12345);
                    const int prefix =
                        marksOf(s.read.data(), s.q.data(), s.ro, s.re, s.ref.data(), s.fo, s.fl, n, marks.data());
                    ASSERT_GE(prefix, 0);
                    ASSERT_LE(prefix, n);
                    for (int j = 0; j < n; ++j) {
                        if (j < prefix) ASSERT_NE(expected[size_t(j)], -1) << j << " prefix " << prefix;
                        else ASSERT_EQ(marks[size_t(j)], expected[size_t(j)]) << j << " prefix " << prefix;
                    }
                    EXPECT_EQ(marks[size_t(n)], 12345) << "wrote past n";
                }
            }
        }
    }
}

// Hand cases: a perfect read in unique sequence is informative at its start
// and never in its last 10 bases; in a homopolymer nowhere; an equal shifted sum
// (quality-0 mismatches) counts as not informative.
TEST(HaplotyperIndelTest, HandCases) {
    const std::string ref = "ACGTTGCAAGCTTACGGATCCATGCAAGTCGA";
    const std::vector<uint8_t> q30(ref.size(), 30), q0(ref.size(), 0);
    std::vector<int> values(ref.size());
    const int len = int(ref.size());
    indelInformativePositions(ref.data(), q30.data(), 0, len, ref.data(), 0, len, len, values.data());
    for (int j = 0; j < len; ++j) EXPECT_EQ(values[size_t(j)], j < 10 ? 0 : j < len - 10 ? values[size_t(j)] : -1) << j;
    indelInformativePositions(ref.data(), q0.data(), 0, len, ref.data(), 0, len, len, values.data());
    for (int j = 0; j < len; ++j) EXPECT_EQ(values[size_t(j)], -1) << j;
    const std::string poly(40, 'A');
    indelInformativePositions(poly.data(), q30.data(), 0, 30, poly.data(), 0, 40, 30, values.data());
    for (int j = 0; j < 30; ++j) EXPECT_EQ(values[size_t(j)], -1) << j;
}

// Scans moving forward and back while reads join the list's back, leave its
// front (getReads past a moved window start) or all go, each against every
// read of the list that overlaps the range and the window, passes the mask
// and the mapping quality. A mark kept over a list that dropped reads would
// start at the wrong read; one kept over a start that went back would miss
// reads that end before the old start.
TEST(HaplotyperIndelTest, CachedReadsResumeAsAPlainFilter) {
    ReadCache cache({});
    ReadCache other({});
    int serial = 0;
    // A read at pos with the CIGAR; its bases follow the CIGAR's query length.
    auto addTo = [&](ReadCache& to, int pos, const char* cigar, uint16_t flag = 0, uint8_t mapq = 60) {
        int queryLength = 0;
        for (const char* c = cigar; *c;) {
            char* op;
            const long n = strtol(c, &op, 10);
            if (*op == 'M' || *op == 'I' || *op == 'S') queryLength += int(n);
            c = op + 1;
        }
        to.reads.push_back(new TestRead("r" + std::to_string(serial++), pos, cigar,
                                           std::string(size_t(queryLength), 'A'), 30, flag, mapq));
    };
    auto add = [&](int pos, const char* cigar, uint16_t flag = 0, uint8_t mapq = 60) {
        addTo(cache, pos, cigar, flag, mapq);
    };
    // Another cache whose scan leaves the mark past reads this one does not have.
    for (int k = 0; k < 40; ++k) addTo(other, 100 + k, "10M");
    addTo(other, 1500, "500M");
    other.windowEnd = 5000;
    struct Step {
        char action;  // s: scan [a, b); o: scan the other cache; f: window start a, fronts freed; c: clear; +: add a batch at a
        uint32_t a, b;
    };
    const Step steps[] = {
        {'+', 1000, 0},  {'s', 1000, 1300}, {'s', 1200, 1500}, {'s', 1250, 1260}, {'s', 1900, 2200},
        {'s', 1100, 1400},  // back
        {'s', 1500, 1800}, {'o', 1600, 1900}, {'s', 1600, 1900}, {'+', 2400, 0}, {'s', 1700, 2600},
        {'f', 1450, 0},  {'s', 1800, 2100},  // the front freed: positions moved
        {'s', 2100, 2700}, {'f', 2200, 0}, {'s', 2150, 2300}, {'s', 2500, 3000}, {'c', 0, 0},
        {'+', 900, 0},   {'s', 900, 1200},  {'s', 1000, 1100},
    };
    CacheScanMark mark;
    std::vector<Read*> got, others;
    for (const Step& step : steps) {
        const std::string what = std::string(1, step.action) + " " + std::to_string(step.a);
        if (step.action == '+') {
            // Sorted by position: short reads, one that spans far (a long
            // deletion), an insertion only (it covers its start), and reads
            // the mask or the mapping quality drop.
            for (int k = 0; k < 12; ++k) add(int(step.a) + 40 * k, "100M");
            add(int(step.a) + 470, "20M900D20M");
            add(int(step.a) + 480, "5I");
            add(int(step.a) + 490, "100M", 0x400);
            add(int(step.a) + 500, "100M", 0, 10);
            for (int k = 0; k < 8; ++k) add(int(step.a) + 510 + 30 * k, "50S60M");
            cache.windowEnd = std::max(cache.windowEnd, step.a + 2000);
        } else if (step.action == 'f') {
            cache.windowStart = step.a;
            std::list<Read*> fetched;
            cache.getReads(step.a, step.a + 1, 0, fetched);
        } else if (step.action == 'c') {
            cache.reads.freeAll();
            cache.windowStart = cache.windowEnd = 0;
        } else {
            cachedReads(step.action == 'o' ? other : cache, mark, step.a, step.b, 0x704, 20, got);
            if (step.action == 'o') continue;
            std::vector<Read*> expected;
            for (Read** it = cache.reads.begin(); it != cache.reads.end(); ++it) {
                const Read* r = *it;
                const uint32_t end = uint32_t(r->end) + (r->end == r->pos ? 1 : 0);
                if (uint32_t(r->pos) < step.b && end > step.a && end > cache.windowStart && r->passes(0x704) &&
                    r->mapq >= 20)
                    expected.push_back(*it);
            }
            EXPECT_FALSE(expected.empty()) << what;
            EXPECT_EQ(got, expected) << what;
        }
    }
}

}  // namespace
