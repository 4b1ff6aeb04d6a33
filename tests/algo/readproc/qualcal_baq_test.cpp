// BAQ against htslib's probaln_glocal, an independent implementation of the
// same banded glocal pair-HMM, on random reads with mismatches, indels and N.
#include <gtest/gtest.h>
#include <htslib/hts.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcounts.h"

namespace {

struct Case {
    std::string ref, query;
    std::vector<uint8_t> quals;
};

// A read cut from a random reference, then mutated: substitutions, short
// insertions and deletions, and N in either sequence.
Case randomCase(std::mt19937& rng) {
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const char* bases = "ACGT";
    Case c;
    int m = 20 + pick(120);
    for (int i = 0; i < m; ++i) c.ref += bases[pick(4)];
    if (pick(4) == 0) c.ref[size_t(pick(m))] = 'N';
    int from = 3, to = m - 3;
    std::string read;
    for (int i = from; i < to; ++i) {
        int roll = pick(100);
        if (roll < 3) continue;  // deletion of one base
        if (roll < 6) read += bases[pick(4)];  // insertion before it
        read += roll < 12 ? bases[pick(4)] : c.ref[size_t(i)];
    }
    if (pick(3) == 0) read[size_t(pick(int(read.size())))] = 'N';
    c.query = read;
    for (size_t i = 0; i < read.size(); ++i) c.quals.push_back(uint8_t(4 + pick(57)));
    return c;
}

std::vector<uint8_t> coded(const std::string& s) {
    std::vector<uint8_t> out;
    for (char ch : s) out.push_back(uint8_t(std::string("ACGT").find(ch) == std::string::npos ? 4 : std::string("ACGT").find(ch)));
    return out;
}

}  // namespace

TEST(QualCalBaq, MatchesHtslibGlocalAlignment) {
    std::mt19937 rng(20240611);
    BaqModel model;
    BaqScratch scratch;
    probaln_par_t par{1e-4f, 0.1f, 7};
    int compared = 0, lowered = 0;
    for (int t = 0; t < 400; ++t) {
        Case c = randomCase(rng);
        const int l = int(c.query.size()), m = int(c.ref.size());
        const size_t n = static_cast<size_t>(l);
        std::vector<int> ours(n), theirs(n);
        std::vector<uint8_t> ourQ(n), theirQ(n);
        baqAlign(model, c.ref.data(), m, c.query.data(), c.quals.data(), l, ours.data(), ourQ.data(), scratch);
        std::vector<uint8_t> r = coded(c.ref), q = coded(c.query);
        ASSERT_NE(probaln_glocal(r.data(), m, q.data(), l, c.quals.data(), &par, theirs.data(), theirQ.data()), INT_MIN);
        for (int i = 0; i < l; ++i) {
            EXPECT_EQ(ours[size_t(i)], theirs[size_t(i)]) << "case " << t << " base " << i;
            // Ours is floored at 4 and caps values above 100 at 99.
            int expected = std::max<int>(theirQ[size_t(i)], 4);
            if (expected > 100) expected = 99;
            EXPECT_NEAR(ourQ[size_t(i)], expected, 1) << "case " << t << " base " << i;
            ++compared;
            lowered += ourQ[size_t(i)] < c.quals[size_t(i)];
        }
    }
    // The cases exercise both confident and doubtful bases.
    EXPECT_GT(compared, 20000);
    EXPECT_GT(lowered, compared / 50);
}

// The BAQ kernels against a cell-by-cell reference: one cell at a time,
// rows cleared whole, every product and sum in the order the kernels must
// keep. Every kernel width must give its states and qualities bit for bit.
namespace cellbycell {

struct RefScratch {
    std::vector<double> fm, fi, fd, bm, bi, bd, next, post, scale;
    std::vector<int8_t> query, reference;
};

// Base codes 0-3, and 4 for anything that is not a, c, g or t in either case.
void encode(const char* in, int n, std::vector<int8_t>& out, int pad) {
    out.resize(size_t(n + pad));
    for (int i = 0; i < n; ++i) {
        int8_t code = qualcal::kBaseCode[static_cast<unsigned char>(in[i])];
        out[size_t(i)] = in[i] == '*' ? 4 : code;
    }
    std::fill(out.begin() + n, out.end(), int8_t(4));
}

bool referenceBaq(const BaqModel& model, const char* reference, int m, const char* query, const uint8_t* quals,
                  int l, int* state, uint8_t* baq, RefScratch& s) {
    if (l <= 0) return true;
    // One spare reference code past the end, read by the backward step at
    // the band's last column.
    encode(reference, m, s.reference, 1);
    encode(query, l, s.query, 0);
    const int8_t* ref = s.reference.data();
    const int8_t* qry = s.query.data();

    const double d = model.gapOpen, e = model.gapExtension;
    const int diff = std::abs(m - l);
    const int bw = diff > model.bandWidth ? diff : std::min(model.bandWidth, std::max(m, l));
    // Cell (i, k) of row i (query base i, 1-based) lies in column
    // j = k - i + bw + 1; columns 0 and 2 bw + 2 and every cell outside
    // 1 <= k <= m stay zero, so the neighbours of the band's edge cells read
    // as empty.
    // A band as wide as a long deletion would hold more cells than a read is
    // worth (a 50 kb deletion, some hundred megabytes): not aligned.
    if (uint64_t(l + 2) * uint64_t(2 * bw + 3) > kMaxBaqCells) return false;
    const int width = 2 * bw + 3;
    const size_t cells = size_t(l + 2) * size_t(width);
    // Grown, never cleared: each row zeroes the columns it does not compute.
    // The backward pass keeps two rows: each row's posterior is taken as
    // soon as it is known.
    for (std::vector<double>* v : {&s.fm, &s.fi, &s.fd})
        if (v->size() < cells) v->resize(cells);
    for (std::vector<double>* v : {&s.bm, &s.bi, &s.bd})
        if (v->size() < 2 * size_t(width)) v->resize(2 * size_t(width));
    for (std::vector<double>* v : {&s.next, &s.post})
        if (v->size() < 2 * size_t(width)) v->resize(2 * size_t(width));
    if (s.scale.size() < size_t(l + 2)) s.scale.resize(size_t(l + 2));
    auto row = [&](std::vector<double>& v, int i) { return v.data() + size_t(i) * size_t(width); };
    auto ring = [&](std::vector<double>& v, int i) { return v.data() + size_t(i & 1) * size_t(width); };
    auto jLow = [&](int i) { return std::max(1, bw + 2 - i); };
    auto jHigh = [&](int i) { return std::min(2 * bw + 1, m - i + bw + 1); };
    auto refIndex = [&](int i, int j) { return i - bw - 2 + j; };  // k - 1
    auto clearOutside = [&](double* r, int lo, int hi) {
        std::fill(r, r + std::max(lo, 0), 0.0);
        std::fill(r + std::max(hi + 1, std::max(lo, 0)), r + width, 0.0);
    };
    // Emission of a match state by the reference code, for query base i.
    auto emissions = [&](int i, double* table) {
        const int code = qry[i - 1];
        const int q = std::min<int>(quals[i - 1], qualcal::kQualityCount - 1);
        for (int c = 0; c < 4; ++c) table[c] = code == 4 ? 1.0 : code == c ? model.match[q] : model.mismatch[q];
        table[4] = 1.0;
    };
    // The deletion chain of a row, x[j] = a[j] + f x[j -/+ 1]: after its
    // first four cells, x[j] = a[j] + f a[j-1] + f^2 a[j-2] + f^3 a[j-3] +
    // f^4 x[j-4], so that four cells are in flight at once.
    auto chain = [](double* __restrict x, const double* __restrict a, int lo, int hi, int step, double f) {
        if (lo > hi) return;
        int j = step > 0 ? lo : hi;
        const int stop = step > 0 ? hi + 1 : lo - 1;
        double previous = x[j - step];  // the zero edge
        for (int n = 0; n < 4 && j != stop; ++n, j += step) {
            previous = a[j] + f * previous;
            x[j] = previous;
        }
        const double f2 = f * f, f3 = f2 * f, f4 = f2 * f2;
        for (; j != stop; j += step)
            x[j] = (a[j] + f * a[j - step] + f2 * a[j - 2 * step] + f3 * a[j - 3 * step]) + f4 * x[j - 4 * step];
    };
    auto scaleRow = [](double* __restrict x, double* __restrict y, double* __restrict z, int lo, int hi, double by) {
        if (!(by > 0)) return;
        const double inv = 1.0 / by;
        for (int j = lo; j <= hi; ++j) {
            x[j] *= inv;
            y[j] *= inv;
            z[j] *= inv;
        }
    };

    const double sM = 1.0 / (2 * l + 2), sI = sM;
    const double mm = (1 - 2 * d) * (1 - sM), mi = d * (1 - sM), md = mi;
    const double im = (1 - e) * (1 - sI), ii = e * (1 - sI);
    const double dm = 1 - e, dd = e;
    double table[5];

    // Forward, each row divided by its sum. The first row has no deletion:
    // a path starts by placing the first query base.
    for (int i = 1; i <= l; ++i) {
        emissions(i, table);
        double* __restrict cm = row(s.fm, i);
        double* __restrict ci = row(s.fi, i);
        double* __restrict cd = row(s.fd, i);
        double* __restrict a = ring(s.next, 0);
        const int lo = jLow(i), hi = jHigh(i);
        clearOutside(cm, lo, hi);
        clearOutside(ci, lo, hi);
        clearOutside(cd, lo, hi);
        if (i == 1) {
            for (int j = lo; j <= hi; ++j) {
                cm[j] = table[ref[refIndex(i, j)]] * (1 - d) / m;
                ci[j] = d / m * 0.25;
                cd[j] = 0;
            }
        } else {
            const double* __restrict pm = row(s.fm, i - 1);
            const double* __restrict pi = row(s.fi, i - 1);
            const double* __restrict pd = row(s.fd, i - 1);
            for (int j = lo; j <= hi; ++j) {
                cm[j] = table[ref[refIndex(i, j)]] * (pm[j] * mm + pi[j] * im + pd[j] * dm);
                ci[j] = 0.25 * (pm[j + 1] * mi + pi[j + 1] * ii);
            }
            for (int j = lo; j <= hi; ++j) a[j] = cm[j - 1] * md;
            chain(cd, a, lo, hi, 1, dd);
        }
        double even = 0, odd = 0;
        int j = lo;
        for (; j + 1 <= hi; j += 2) {
            even += cm[j] + ci[j] + cd[j];
            odd += cm[j + 1] + ci[j + 1] + cd[j + 1];
        }
        if (j <= hi) even += cm[j] + ci[j] + cd[j];
        const double sum = even + odd;
        s.scale[size_t(i)] = sum;
        scaleRow(cm, ci, cd, lo, hi, sum);
    }
    double end = 0;
    for (int j = jLow(l); j <= jHigh(l); ++j) end += (row(s.fm, l)[j] + row(s.fi, l)[j]) * sM;

    // Posterior of query base i from its forward and backward rows: the best
    // match or insertion cell (the first found on ties; selected, not
    // branched on, as the winner depends on the data), its share of the row
    // giving the quality.
    auto posterior = [&](int i, const double* __restrict bm, const double* __restrict bi) {
        const double* __restrict fm = row(s.fm, i);
        const double* __restrict fi = row(s.fi, i);
        double* __restrict pm = s.post.data();
        double* __restrict pi = pm + width;
        const int lo = jLow(i), hi = jHigh(i);
        // The largest product (match and insertion cells in two independent
        // chains), then the first cell that holds it, in the order the cells
        // are examined.
        double bestM = -1, bestI = -1, totalM = 0, totalI = 0;
        for (int j = lo; j <= hi; ++j) {
            pm[j] = fm[j] * bm[j];
            pi[j] = fi[j] * bi[j];
            bestM = pm[j] > bestM ? pm[j] : bestM;
            bestI = pi[j] > bestI ? pi[j] : bestI;
            totalM += pm[j];
            totalI += pi[j];
        }
        const double best = bestM > bestI ? bestM : bestI;
        int bestJ = lo, bestKind = 0;
        for (int j = lo; j <= hi; ++j) {
            if (pm[j] == best) break;
            if (pi[j] == best) {
                bestKind = 1;
                break;
            }
            ++bestJ;
        }
        const double total = totalM + totalI;
        const int bestState = lo <= hi ? refIndex(i, bestJ) << 2 | bestKind : -1;
        state[i - 1] = bestState;
        int q = 0;
        if (bestState >= 0 && total > 0) {
            const double z = 1.0 - best / total;
            const double v = z > 0 ? -4.343 * std::log(z) + 0.499 : 1e9;
            q = v > 1000 ? 1000 : int(v);
            if (q > 100) q = 99;
            if (q < model.minQuality) q = model.minQuality;
        }
        baq[i - 1] = uint8_t(q);
    };

    // Backward, each row divided by the forward sum of the row below.
    {
        double* cm = ring(s.bm, l);
        double* ci = ring(s.bi, l);
        double* cd = ring(s.bd, l);
        std::fill(cm, cm + width, 0.0);
        std::fill(ci, ci + width, 0.0);
        std::fill(cd, cd + width, 0.0);
        for (int j = jLow(l); j <= jHigh(l); ++j) cm[j] = ci[j] = end > 0 ? sM / end : 0;
        posterior(l, cm, ci);
    }
    for (int i = l - 1; i >= 1; --i) {
        emissions(i + 1, table);
        double* __restrict cm = ring(s.bm, i);
        double* __restrict ci = ring(s.bi, i);
        double* __restrict cd = ring(s.bd, i);
        const double* __restrict nm = ring(s.bm, i + 1);
        const double* __restrict ni = ring(s.bi, i + 1);
        double* __restrict next = ring(s.next, 0);
        double* __restrict a = ring(s.next, 1);
        const int lo = jLow(i), hi = jHigh(i);
        clearOutside(cm, lo, hi);
        clearOutside(ci, lo, hi);
        clearOutside(cd, lo, hi);
        // The match cell (i + 1, k + 1) shares column j; past the reference
        // end it is empty.
        for (int j = lo; j <= hi; ++j) {
            next[j] = table[ref[refIndex(i, j) + 1]] * nm[j];
            a[j] = dm * next[j];
        }
        // No path enters a deletion before the first query base is placed.
        if (i > 1)
            chain(cd, a, lo, hi, -1, dd);
        else
            std::fill(cd + lo, cd + hi + 1, 0.0);
        for (int j = lo; j <= hi; ++j) {
            const double stay = 0.25 * ni[j - 1];
            cm[j] = mm * next[j] + mi * stay + md * cd[j + 1];
            ci[j] = im * next[j] + ii * stay;
        }
        scaleRow(cm, ci, cd, lo, hi, s.scale[size_t(i + 1)]);
        posterior(i, cm, ci);
    }
    return true;
}

}  // namespace cellbycell

// What the kernel comparisons share: a seeded generator, the model, the
// cell-by-cell scratch and, per lane width (2, and 4 only where the processor
// runs it), a scratch reused across cases of every size, as the walk reuses
// it. Cases come in bands from the default 7 up to reads far shorter or
// longer than the reference stretch, with N, '*' and lower-case bases and
// qualities 0 to 255.
struct KernelCases {
    explicit KernelCases(unsigned seed) : rng(seed) {
        if (baqLanesAvailable(4)) widths.push_back(4);
        scratch.resize(widths.size());
    }
    int pick(int n) { return int(rng() % unsigned(n)); }
    // Case t's read length l and reference stretch m.
    void shape(int t, int& l, int& m) {
        l = 1 + pick(t % 10 == 0 ? 400 : 160);
        const int form = pick(6);
        m = form == 0 ? l + pick(60) : form == 1 ? std::max(1, l - pick(30)) : std::max(1, l + pick(15) - 7);
        if (form == 2) m = 1 + pick(5);
    }
    // A reference stretch of m bases, a read of l bases drawn mostly from
    // it, and the read's qualities.
    void read(int m, int l, std::string& ref, std::string& query, std::vector<uint8_t>& quals) {
        const char* letters = "ACGTACGTACGTacgtN*";
        for (int k = 0; k < m; ++k) ref += letters[pick(pick(8) == 0 ? 18 : 4)];
        for (int i = 0; i < l; ++i)
            query += pick(5) == 0 || i >= m ? letters[pick(18)] : ref[size_t(std::min(i + pick(3), m - 1))];
        quals.resize(size_t(l));
        for (uint8_t& q : quals) q = uint8_t(pick(10) == 0 ? pick(256) : pick(45));
    }
    std::mt19937 rng;
    BaqModel model;
    cellbycell::RefScratch reference;
    std::vector<int> widths = {2};
    std::vector<BaqScratch> scratch;
    BaqScratch chosen;
};

TEST(QualCalBaq, EveryKernelGivesTheCellByCellBits) {
    KernelCases cases(7130);
    BaqModel& model = cases.model;
    const std::vector<int>& widths = cases.widths;
    for (int t = 0; t < 1500; ++t) {
        int l, m;
        cases.shape(t, l, m);
        std::string ref, query;
        std::vector<uint8_t> quals;
        cases.read(m, l, ref, query, quals);
        const size_t n = size_t(l);
        std::vector<int> want(n, -7), got(n, -7);
        std::vector<uint8_t> wantQ(n, 1), gotQ(n, 1);
        const bool aligned = cellbycell::referenceBaq(model, ref.data(), m, query.data(), quals.data(), l, want.data(),
                                                      wantQ.data(), cases.reference);
        for (size_t w = 0; w < widths.size(); ++w) {
            std::fill(got.begin(), got.end(), -7);
            std::fill(gotQ.begin(), gotQ.end(), 1);
            ASSERT_EQ(baqAlignLanes(widths[w], model, ref.data(), m, query.data(), quals.data(), l, got.data(),
                                    gotQ.data(), cases.scratch[w]),
                      aligned);
            ASSERT_EQ(got, want) << "width " << widths[w] << " case " << t << " l " << l << " m " << m;
            ASSERT_EQ(gotQ, wantQ) << "width " << widths[w] << " case " << t << " l " << l << " m " << m;
        }
        ASSERT_EQ(baqAlign(model, ref.data(), m, query.data(), quals.data(), l, got.data(), gotQ.data(), cases.chosen),
                  aligned);
        ASSERT_EQ(gotQ, wantQ);
    }
}

TEST(QualCalBaq, ReadsInVectorLanesGiveTheCellByCellBits) {
    KernelCases cases(9021);
    BaqModel& model = cases.model;
    const std::vector<int>& widths = cases.widths;
    for (int t = 0; t < 300; ++t) {
        // Groups of 1 to 9 reads of one shape (a partly filled last vector,
        // several vectors), each read with its own reference stretch.
        int l, m;
        cases.shape(t, l, m);
        const int count = 1 + cases.pick(9);
        const size_t reads = static_cast<size_t>(count), bases = static_cast<size_t>(l);
        std::vector<std::string> refs(reads), queries(reads);
        std::vector<std::vector<uint8_t>> quals(reads);
        std::vector<std::vector<int>> want(reads, std::vector<int>(bases)), got = want;
        std::vector<std::vector<uint8_t>> wantQ(reads, std::vector<uint8_t>(bases)), gotQ = wantQ;
        bool aligned = true;
        for (int r = 0; r < count; ++r) {
            cases.read(m, l, refs[size_t(r)], queries[size_t(r)], quals[size_t(r)]);
            aligned = cellbycell::referenceBaq(model, refs[size_t(r)].data(), m, queries[size_t(r)].data(),
                                               quals[size_t(r)].data(), l, want[size_t(r)].data(),
                                               wantQ[size_t(r)].data(), cases.reference);
        }
        for (size_t w = 0; w <= widths.size(); ++w) {
            std::vector<BaqRead> lanes;
            for (int r = 0; r < count; ++r) {
                std::fill(got[size_t(r)].begin(), got[size_t(r)].end(), -7);
                std::fill(gotQ[size_t(r)].begin(), gotQ[size_t(r)].end(), 1);
                lanes.push_back({refs[size_t(r)].data(), queries[size_t(r)].data(), quals[size_t(r)].data(),
                                 got[size_t(r)].data(), gotQ[size_t(r)].data()});
            }
            // Every width, then the one baqAlignReads picks.
            const bool done = w < widths.size()
                                  ? baqAlignReadsLanes(widths[w], model, m, l, lanes.data(), count, cases.scratch[w])
                                  : baqAlignReads(model, m, l, lanes.data(), count, cases.chosen);
            ASSERT_EQ(done, aligned) << "case " << t;
            if (!aligned) continue;
            for (int r = 0; r < count; ++r) {
                ASSERT_EQ(got[size_t(r)], want[size_t(r)]) << "width " << w << " case " << t << " read " << r;
                ASSERT_EQ(gotQ[size_t(r)], wantQ[size_t(r)]) << "width " << w << " case " << t << " read " << r;
            }
        }
    }
}
