#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/forwardrow.h"
#include "asmtestutil.h"
#include "driver/tempdir.h"

namespace {

struct Computed {
    bool ok;
    std::string cigar;
    bool operator==(const Computed& o) const { return ok == o.ok && cigar == o.cigar; }
};

Computed single(const std::string& ref, const std::string& hap) {
    Cigar c;
    bool ok = CigarUtils::computeCigar(ref.data(), int(ref.size()), hap.data(), int(hap.size()), c);
    return {ok, str(c)};
}

// The batch protocol of the assembler: haplotypes sorted by bases, each
// call told how much it shares with the previous and the next one. With
// reuse false every call gets 0 and 1 (nothing shared).
std::vector<Computed> batch(const std::string& ref, std::vector<std::string> haps, bool reuse) {
    std::sort(haps.begin(), haps.end());
    size_t longest = 0;
    for (auto& h : haps) longest = std::max(longest, h.size());
    void* block = nullptr;
    uint32_t size = 0;
    SWWorkspace ws;
    CigarUtils::prepareWorkspace(block, size, int(ref.size()), int(longest), ws);
    const int P = 10;
    std::vector<Computed> out;
    int prevE = 0, prevC = 1;
    for (size_t i = 0; i < haps.size(); ++i) {
        const std::string& h = haps[i];
        int e = 0, c = 0, m = 0, d = int(h.size()) + 2 * P;
        if (i + 1 < haps.size()) {
            const std::string& nx = haps[i + 1];
            size_t shorter = std::min(h.size(), nx.size());
            int prefix = 0;
            while (size_t(prefix) < shorter && h[prefix] == nx[prefix]) ++prefix;
            e = P + prefix;
            int cap = std::max(0, std::min(int(h.size()) - 1, int(nx.size()) - 1) - e);
            int suffix = 0;
            while (suffix < cap && h[h.size() - 1 - suffix] == nx[nx.size() - 1 - suffix]) ++suffix;
            c = P + suffix;
            m = c > 2 ? c : 0;
            d = int(h.size()) + 2 * P - m;
        }
        Cigar cig;
        bool ok = CigarUtils::computeCigarIncremental(ref.data(), int(ref.size()), h.data(), int(h.size()),
                                                      reuse ? prevE : 0, d, reuse ? prevC : 1, m,
                                                      int(longest), cig, ws);
        out.push_back({ok, str(cig)});
        prevE = ok ? e : 0;
        prevC = ok ? c : 1;
    }
    free(block);
    return out;
}

// The batch result computed directly: one whole forward fill (insertion
// before deletion before diagonal at ties), the end cell on the last row
// or column, then the same finishing steps.
Computed fullForward(const std::string& ref, const std::string& hap) {
    const SWScores& sc = CigarUtils::swParameters;
    const std::string R = "NNNNNNNNNN" + ref + "NNNNNNNNNN", H = "NNNNNNNNNN" + hap + "NNNNNNNNNN";
    const int n = int(R.size()), h = int(H.size());
    std::vector<std::vector<int>> S(h + 1, std::vector<int>(n + 1, 0)), B = S;
    std::vector<int> V(n + 1, -1073741824), VL(n + 1, 0);
    for (int i = 1; i <= h; ++i) {
        int del = -1073741824, dl = 0;
        for (int j = 1; j <= n; ++j) {
            if (S[i - 1][j] + sc.gapOpen > V[j] + sc.gapExtend)
                V[j] = S[i - 1][j] + sc.gapOpen, VL[j] = 1;
            else
                V[j] += sc.gapExtend, ++VL[j];
            if (S[i][j - 1] + sc.gapOpen > del + sc.gapExtend)
                del = S[i][j - 1] + sc.gapOpen, dl = 1;
            else
                del += sc.gapExtend, ++dl;
            int diag = S[i - 1][j - 1] + (H[i - 1] == R[j - 1] ? sc.match : sc.mismatch);
            if (V[j] >= del && V[j] > diag)
                S[i][j] = V[j], B[i][j] = -VL[j];
            else if (del > diag)
                S[i][j] = del, B[i][j] = dl;
            else
                S[i][j] = diag, B[i][j] = 0;
        }
    }
    int bi = h, bj = 1;
    for (int j = 1; j <= n; ++j)
        if (S[h][j] >= S[bi][bj]) bj = j;
    for (int i = 1; i <= h; ++i)
        if (S[i][n] > S[bi][bj] || (S[i][n] == S[bi][bj] && std::abs(n - i) < std::abs(bj - bi))) bi = i, bj = n;
    Cigar rev;
    rev.add(h - bi, CigarOperator::S);
    int i = bi, j = bj;
    while (i > 0 && j > 0) {
        int b = B[i][j];
        if (b < 0) {
            rev.add(-b, CigarOperator::I), i += b;
        } else if (b > 0) {
            rev.add(b, CigarOperator::D), j -= b;
        } else {
            rev.add(1, CigarOperator::M), --i, --j;
        }
    }
    rev.add(i, CigarOperator::S);
    Cigar c;
    for (auto it = rev.rbegin(); it != rev.rend(); ++it)
        if (it->length) c.add(it->length, it->op);
    if (j >= 1) return {false, str(c)};
    for (auto& e : c)
        if (e.op == CigarOperator::S) return {false, str(c)};
    trimCigar(c, 10, 10 + int(hap.size()) - 1);
    int covered = c.getReferenceLength();
    if (covered > int(ref.size())) return {false, str(c)};
    if (covered < int(ref.size())) c.add(int(ref.size()) - covered, CigarOperator::D);
    leftAlignCigarSequentially(c, ref.data(), int(ref.size()), hap.data(), int(hap.size()), 0, 0, c);
    return {true, str(c)};
}

// Haplotypes of one window: each carries a random subset of a few events,
// so that sorted neighbours share long prefixes and suffixes.
std::vector<std::string> haplotypeSet(std::mt19937& rng, const std::string& ref, int count) {
    struct Event {
        int pos, del;
        std::string ins;
    };
    std::vector<Event> events;
    for (int p = 15 + int(rng() % 20); p < int(ref.size()) - 20; p += 12 + int(rng() % 30)) {
        int kind = int(rng() % 3);
        if (kind == 0) events.push_back({p, 1, std::string(1, "ACGT"[rng() % 4])});
        if (kind == 1) events.push_back({p, 1 + int(rng() % 6), ""});
        if (kind == 2) events.push_back({p, 0, randomBases(rng, 1 + int(rng() % 8))});
    }
    std::set<std::string> seen;
    std::vector<std::string> haps;
    for (int tries = 0; int(haps.size()) < count && tries < 50 * count; ++tries) {
        std::string h;
        int at = 0;
        for (const Event& e : events) {
            if (rng() % 2) continue;
            h += ref.substr(at, e.pos - at) + e.ins;
            at = e.pos + e.del;
        }
        h += ref.substr(at);
        if (tries % 7 == 3) h = h.substr(0, h.size() - 1 - rng() % 5);  // a missing tail
        if (h != ref && seen.insert(h).second) haps.push_back(h);
    }
    return haps;
}

}  // namespace

TEST(HaplotypeCigar, Examples) {
    const std::string ref = "ACGTTGCATGCCAGTAAAAAAGCTTACGGATCCATGCA";
    struct Case {
        std::string hap;
        const char* cigar;
    } cases[] = {
        {ref, "38M"},
        {ref.substr(0, 16) + ref.substr(17), "15M1D22M"},      // one A less: the D at the run's start
        {ref.substr(0, 16) + "A" + ref.substr(16), "15M1I23M"},
        {ref.substr(0, 33), "33M5D"},                          // the missing tail as a final D
        {ref.substr(0, 10) + "T" + ref.substr(11), "38M"},     // a SNP
        {"", "38D"},
    };
    for (const Case& c : cases) {
        Computed got = single(ref, c.hap);
        EXPECT_TRUE(got.ok) << c.hap;
        EXPECT_EQ(got.cigar, c.cigar) << c.hap;
    }
    // A long unrelated tail would need a soft clip.
    std::mt19937 rng(5);
    EXPECT_FALSE(single(ref, ref + randomBases(rng, 200)).ok);
    // Leading Ns align over the reference's pad: the trimmed CIGAR would be
    // longer than the window, and a negative D is no CIGAR.
    EXPECT_FALSE(single(ref, "NNNNN" + ref).ok);
}

TEST(HaplotypeCigar, OnlyTheSoftClipStrategyIsIncremental) {
    void* block = nullptr;
    uint32_t size = 0;
    SWWorkspace ws;
    CigarUtils::prepareWorkspace(block, size, 10, 10, ws);
    Cigar c;
    try {
        CigarUtils::computeCigarIncremental("ACGTACGTAC", 10, "ACGTACGTAC", 10, 0, 30, 1, 0, 10, c, ws, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
    }
    EXPECT_TRUE(CigarUtils::computeCigarIncremental("ACGTACGTAC", 10, "ACGTACGTAC", 10, 0, 30, 1, 0, 10, c, ws));
    EXPECT_EQ(str(c), "10M");
    // The workspace grows by half again and keeps its block when big enough.
    EXPECT_GE(size, 45u * 31 * 31 + 12 * 31 + 40);
    uint32_t before = size;
    CigarUtils::prepareWorkspace(block, size, 8, 8, ws);
    EXPECT_EQ(size, before);
    free(block);
}

// 17 to 128 haplotypes: the protocol's reuse, no reuse and a whole forward
// fill per haplotype give the same CIGARs, with either row fill.
TEST(HaplotypeCigar, BatchReuseChangesNothing) {
    for (RowFill fill : {RowFill::kPlain, RowFill::kVector, RowFill::kWide}) {
    SCOPED_TRACE(fill == RowFill::kPlain ? "plain rows" : fill == RowFill::kVector ? "vector rows" : "wide rows");
    forceRowFill(fill);
    std::mt19937 rng(21);
    for (int count : {17, 40, 128}) {
        for (int t = 0; t < 2; ++t) {
            std::string ref = randomBases(rng, 120 + int(rng() % 200));
            std::vector<std::string> haps = haplotypeSet(rng, ref, count);
            ASSERT_GE(haps.size(), 17u);
            std::vector<Computed> reused = batch(ref, haps, true), fresh = batch(ref, haps, false);
            std::sort(haps.begin(), haps.end());
            ASSERT_EQ(reused.size(), haps.size());
            int accepted = 0;
            for (size_t i = 0; i < haps.size(); ++i) {
                EXPECT_EQ(reused[i], fresh[i]) << haps[i];
                EXPECT_EQ(reused[i], fullForward(ref, haps[i])) << haps[i];
                accepted += reused[i].ok;
                if (reused[i].ok) {
                    EXPECT_EQ(parseCigar(reused[i].cigar).getReferenceLength(), int(ref.size()));
                }
            }
            EXPECT_GT(accepted, int(haps.size()) / 2);
        }
    }
    }
    forceRowFill(RowFill::kAuto);
}

namespace {

// Haplotypes of one window for the shared-suffix join: a few edits each
// (substitutions, gaps, a repeat unit more, a base moved), some cut short,
// with a clipped start or end, or a start missing; over two or three
// letters ties abound.
std::vector<std::string> editedHaplotypes(std::mt19937& rng, const std::string& ref, const char* alphabet) {
    const std::string junk = randomBases(rng, 20 + int(rng() % 30), alphabet);
    std::set<std::string> seen;
    std::vector<std::string> haps;
    for (int k = 0; k < 40; ++k) {
        std::string h = ref;
        for (int e = 0, edits = 1 + int(rng() % 3); e < edits; ++e) {
            const int at = 5 + int(rng() % (h.size() - 10));
            switch (rng() % 5) {
            case 0: h[at] = alphabet[rng() % strlen(alphabet)]; break;
            case 1: h.erase(at, 1 + rng() % 6); break;
            case 2: h.insert(at, randomBases(rng, 1 + int(rng() % 6), alphabet)); break;
            case 3: h.insert(at, h.substr(at, 1 + rng() % 3)); break;
            default: h.erase(at, 1), h.insert(at + int(rng() % 5), "A"); break;
            }
        }
        switch (rng() % 12) {
        case 0: h = h.substr(0, h.size() - 1 - rng() % 12); break;  // a prefix of others
        case 1: h = junk.substr(0, 10 + rng() % 20) + h; break;     // a start that needs a clip
        case 2: h += randomBases(rng, 5 + int(rng() % 30), alphabet); break;
        case 3: h = h.substr(3 + rng() % 10); break;
        case 4: h += "NNNNN"; break;  // more of the pad's bytes
        }
        if (h != ref && seen.insert(h).second) haps.push_back(h);
    }
    return haps;
}

}  // namespace

// The rows of a shared suffix are kept as backward rows and joined to the
// forward ones: on 300 random batches and three hand-made ones (haplotypes
// that are a prefix of the next; gaps in a run; long shared suffixes), each
// CIGAR equals that of one whole forward fill, with every row fill; with
// one fill also that of a batch that reuses nothing and of the single form.
TEST(HaplotypeCigar, SharedSuffixJoinMatchesTheWholeForwardFill) {
    struct Case {
        std::string ref;
        std::vector<std::string> haps;
    };
    std::vector<Case> cases;
    const std::string run = "GATTACAGGCTTAGCAAAAAAAAAACCGTAGGCTATCCGATCAGT";
    cases.push_back({run, {run.substr(0, 30), run.substr(0, 35), run.substr(0, 40), run.substr(0, 44), run + "A",
                           run + "AC"}});
    cases.push_back({run,
                     {run.substr(0, 16) + run.substr(17), run.substr(0, 16) + run.substr(18),
                      run.substr(0, 16) + "A" + run.substr(16), run.substr(0, 16) + "AA" + run.substr(16),
                      run.substr(0, 16) + "T" + run.substr(17), run.substr(0, 25) + "T" + run.substr(26),
                      run.substr(0, 5) + "C" + run.substr(6), run.substr(0, 40) + "G" + run.substr(41)}});
    {
        // Long shared suffixes: the join reaches some 700 cells a call.
        std::mt19937 rng(3);
        const std::string ref = randomBases(rng, 700);
        std::vector<std::string> haps;
        for (int at = 5; at < 60; at += 3) {
            std::string h = ref;
            h[at] = h[at] == 'A' ? 'C' : 'A';
            haps.push_back(h);
            haps.push_back(ref.substr(0, at) + ref.substr(at + 1 + at % 4));
        }
        cases.push_back({ref, haps});
    }
    for (int seed = 0; seed < 300; ++seed) {
        std::mt19937 rng(seed);
        const char* alphabet = seed % 3 == 0 ? "AC" : seed % 3 == 1 ? "ACGT" : "AAAC";
        std::string ref = randomBases(rng, 40 + int(rng() % 80), alphabet);
        cases.push_back({ref, editedHaplotypes(rng, ref, alphabet)});
    }
    // The whole forward fill of each haplotype, computed once for all row fills.
    std::vector<std::vector<Computed>> wholes(cases.size());
    for (RowFill fill : {RowFill::kWide, RowFill::kVector, RowFill::kPlain}) {
        forceRowFill(fill);
        for (size_t n = 0; n < cases.size(); ++n) {
            const Case& c = cases[n];
            SCOPED_TRACE("batch " + std::to_string(n) +
                         (fill == RowFill::kPlain ? ", plain rows" : fill == RowFill::kVector ? ", vector rows" : ", wide rows"));
            std::vector<std::string> haps = c.haps;
            std::vector<Computed> reused = batch(c.ref, haps, true), fresh;
            if (fill == RowFill::kWide) fresh = batch(c.ref, haps, false);
            std::sort(haps.begin(), haps.end());
            ASSERT_EQ(reused.size(), haps.size());
            if (wholes[n].empty())
                for (const std::string& hap : haps) wholes[n].push_back(fullForward(c.ref, hap));
            for (size_t i = 0; i < haps.size(); ++i) {
                const Computed& whole = wholes[n][i];
                EXPECT_EQ(reused[i], whole) << haps[i];
                if (fill != RowFill::kWide) continue;
                EXPECT_EQ(reused[i], fresh[i]) << haps[i];
                if (whole.ok) {
                    EXPECT_EQ(reused[i], single(c.ref, haps[i])) << haps[i];
                }
            }
        }
    }
    forceRowFill(RowFill::kAuto);
}

// Calls outside the assembler's protocol values: a shared suffix below 3
// (no backward rows), a repeat of the same haplotype with every row kept,
// and a call after a rejected one that keeps nothing.
TEST(HaplotypeCigar, SharedSuffixRowCountsAtTheirLimits) {
    const std::string ref = "CCTAGGATCAGTTTTTTGCATCGATTACGGCTAGCATCAGGATCC";
    const std::string a = ref.substr(0, 20) + "G" + ref.substr(21), b = ref.substr(0, 30) + ref.substr(31);
    void* block = nullptr;
    uint32_t size = 0;
    SWWorkspace ws;
    CigarUtils::prepareWorkspace(block, size, int(ref.size()), int(ref.size()) + 40, ws);
    // forwardEnd = h - backwardEnd, or h when no suffix is kept.
    struct Call {
        std::string hap;
        int forwardValid, backwardValid, backwardEnd;
    } calls[] = {
        {a, 0, 1, 24},   // fills backward rows 1..23
        {a, 30, 24, 24}, // the same haplotype: every row kept
        {a, 30, 24, 2},  // a suffix below 3: forward over all rows
        {b, 30, 1, 14},
        {ref + std::string(39, 'G'), 0, 1, 12},                // rejected (its end needs a clip)
        {ref.substr(0, 40) + "T" + ref.substr(41), 0, 1, 11},  // after it: nothing kept
    };
    for (const Call& c : calls) {
        Cigar cig;
        const int hl = int(c.hap.size()), h = hl + 20;
        const int forwardEnd = c.backwardEnd > 2 ? h - c.backwardEnd : h;
        bool ok = CigarUtils::computeCigarIncremental(ref.data(), int(ref.size()), c.hap.data(), hl,
                                                      c.forwardValid, forwardEnd, c.backwardValid,
                                                      c.backwardEnd, int(ref.size()) + 40, cig, ws);
        EXPECT_EQ((Computed{ok, str(cig)}), fullForward(ref, c.hap)) << c.hap;
    }
    free(block);
}

// One forward row from random rows before it, against the three-way choice
// cell by cell (insertion, then deletion, then diagonal at ties). Small
// score ranges make ties common; every length up to 70 checks the last
// columns of both vector widths; the last score set has an open above the
// extension. Where open <= ext the back-track row of each vector form
// matches the plain one's too.
TEST(HaplotypeCigar, ForwardRowFillsMatchTheCellRecurrence) {
    struct Case {
        SWScores scores;
        int spread;  // values of the row before lie in [centre - spread, centre + spread]
        int32_t centre = 0;
    } cases[] = {
        {CigarUtils::swParameters, 3000},
        {CigarUtils::swParameters, 300},
        {{2, -2, -3, -1}, 4},
        {{1, -1, -2, -2}, 3},  // open == ext
        {{5, -4, -1, -3}, 6},  // open > ext
        // Scores about +-2^19, where a fill that packs a column into a
        // score's low bits no longer holds both.
        {CigarUtils::swParameters, 400, (1 << 19) - 300},
        {CigarUtils::swParameters, 400, -(1 << 19) + 500},
    };
    std::mt19937 rng(7);
    const struct {
        RowFill fill;
        const char* name;
        bool available;
    } fills[] = {{RowFill::kPlain, "plain", true},
                 {RowFill::kVector, "vector", vectorRowFillAvailable()},
                 {RowFill::kWide, "wide", wideRowFillAvailable()}};
    std::vector<int> lengths{133, 300, 4100};  // and one longer than 4095 columns
    for (int n = 1; n <= 70; ++n) lengths.push_back(n);
    for (const Case& c : cases) {
        for (int n : lengths) {
            for (int t = 0; t < 20; ++t) {
                std::vector<int32_t> Sp(n + 1), Vp(n + 1), Lp(n + 1);
                for (int j = 0; j <= n; ++j) {
                    Sp[j] = c.centre + int32_t(rng() % (2 * c.spread + 1)) - c.spread;
                    Vp[j] = t % 4 == 0 ? -1073741824 : c.centre + int32_t(rng() % (2 * c.spread + 1)) - c.spread;
                    Lp[j] = t % 4 == 0 ? 0 : 1 + int32_t(rng() % 9);
                }
                const std::string ref = randomBases(rng, n, "ACGTN");
                const char base = "ACGT"[rng() % 4];
                const int32_t column0 = int32_t(rng() % 5) - 2;
                // The cell recurrence.
                std::vector<int32_t> S(n + 1), V(n + 1), L(n + 1), B(n + 1);
                S[0] = column0;
                int32_t del = -1073741824, dlen = 0;
                for (int j = 1; j <= n; ++j) {
                    const SWScores& k = c.scores;
                    if (Sp[j] + k.gapOpen > Vp[j] + k.gapExtend)
                        V[j] = Sp[j] + k.gapOpen, L[j] = 1;
                    else
                        V[j] = Vp[j] + k.gapExtend, L[j] = Lp[j] + 1;
                    if (S[j - 1] + k.gapOpen > del + k.gapExtend)
                        del = S[j - 1] + k.gapOpen, dlen = 1;
                    else
                        del += k.gapExtend, ++dlen;
                    const int32_t diag = Sp[j - 1] + (base == ref[j - 1] ? k.match : k.mismatch);
                    if (V[j] >= del && V[j] > diag)
                        S[j] = V[j], B[j] = -L[j];
                    else if (del > diag)
                        S[j] = del, B[j] = dlen;
                    else
                        S[j] = diag, B[j] = 0;
                }
                // The back-track row by the plain fill, for the vector forms.
                std::vector<int32_t> plainBack[4];
                for (const auto& f : fills) {
                    if (!f.available) continue;
                    std::vector<int32_t> Si(n + 1, 12345), Vi(n + 1, 12345), Li(n + 1, 12345), Bi(n + 1, 12345);
                    Si[0] = column0;
                    ForwardRow row{Sp.data(), Vp.data(), Lp.data(), Si.data(), Vi.data(), Li.data(), Bi.data(),
                                   ref.data(), base, n, c.scores};
                    fillForwardRow(row, f.fill);
                    for (int j = 1; j <= n; ++j) {
                        ASSERT_EQ(S[j], Si[j]) << f.name << " n=" << n << " j=" << j;
                        ASSERT_EQ(V[j], Vi[j]) << f.name << " n=" << n << " j=" << j;
                        ASSERT_EQ(L[j], Li[j]) << f.name << " n=" << n << " j=" << j;
                        ASSERT_EQ(B[j], Bi[j]) << f.name << " n=" << n << " j=" << j;
                    }
                    ASSERT_EQ(column0, Si[0]) << f.name;
                    if (c.scores.gapOpen > c.scores.gapExtend) continue;
                    for (std::vector<int32_t>* v : {&Si, &Vi, &Li, &Bi}) std::fill(v->begin() + 1, v->end(), 12345);
                    fillBackTrackRow(row, f.fill);
                    const std::vector<int32_t> back[4] = {Si, Vi, Li, Bi};
                    if (f.fill == RowFill::kPlain) {
                        std::copy(back, back + 4, plainBack);
                        continue;
                    }
                    for (int m = 0; m < 4; ++m)
                        ASSERT_EQ(plainBack[m], back[m]) << "back-track " << f.name << " n=" << n << " matrix " << m;
                }
            }
        }
    }
}

// bcftools as the oracle of left-alignment: a single indel in a homopolymer
// or dinucleotide run, written as VCF from our CIGAR, is already where
// bcftools norm puts it.
TEST(HaplotypeCigar, IndelsSitWhereBcftoolsNormalisesThem) {
    std::mt19937 rng(99);
    TempDir dir;
    std::string fasta, vcf = "##fileformat=VCFv4.2\n";
    std::string records;
    int made = 0;
    for (int w = 0; made < 1000; ++w) {
        std::string unit = rng() % 2 ? std::string(1, "ACGT"[rng() % 4]) : randomBases(rng, 2);
        if (unit.size() == 2 && unit[0] == unit[1]) continue;
        int units = unit.size() == 1 ? 3 + int(rng() % 10) : 3 + int(rng() % 6);
        std::string run;
        for (int k = 0; k < units; ++k) run += unit;
        std::string left = randomBases(rng, 20 + int(rng() % 40)), right = randomBases(rng, 20 + int(rng() % 40));
        std::string ref = left + run + right;
        int k = int(unit.size()) * (1 + int(rng() % 2));
        int at = int(left.size()) + int(unit.size()) * int(rng() % units);
        std::string hap = rng() % 2 ? ref.substr(0, at) + ref.substr(at + k)
                                    : ref.substr(0, at) + ref.substr(at, k) + ref.substr(at);
        Cigar c;
        if (!CigarUtils::computeCigar(ref.data(), int(ref.size()), hap.data(), int(hap.size()), c)) continue;
        int r = 0, h = 0, indels = 0;
        std::string name = "w" + std::to_string(w);
        for (const CigarItem& e : c) {
            if (e.op == CigarOperator::D) {
                records += name + "\t" + std::to_string(r) + "\t.\t" + ref.substr(r - 1, e.length + 1) + "\t" +
                           ref.substr(r - 1, 1) + "\t.\t.\t.\n";
                ++indels;
            } else if (e.op == CigarOperator::I) {
                records += name + "\t" + std::to_string(r) + "\t.\t" + ref.substr(r - 1, 1) + "\t" +
                           ref.substr(r - 1, 1) + hap.substr(h, e.length) + "\t.\t.\t.\n";
                ++indels;
            }
            if (e.op->consumesReference) r += e.length;
            if (e.op->consumesQuery) h += e.length;
        }
        ASSERT_EQ(indels, 1) << ref << " " << hap << " " << str(c);
        fasta += ">" + name + "\n" + ref + "\n";
        vcf += "##contig=<ID=" + name + ",length=" + std::to_string(ref.size()) + ">\n";
        ++made;
    }
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + records;
    std::string fa = dir.file("win.fa", fasta), in = dir.file("in.vcf", vcf);
    std::string cmd = "bcftools norm -f " + fa + " " + in + " -o /dev/null 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
    EXPECT_EQ(pclose(p), 0) << text;
    EXPECT_NE(text.find("total/split/realigned/skipped:\t1000/0/0/0"), std::string::npos) << text;
}
