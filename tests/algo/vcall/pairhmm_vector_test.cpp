// The vector pair-HMM engines against the scalar engine of their layout and
// precision (run under flush-to-zero too), and the processor checks behind
// the engine choice, with the processor queries replaced.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm_naive.h"
#include "algo/vcall/pairhmm_testutil.h"
#include "algo/vcall/pairhmm_vector.h"

using namespace hmmtest;
using naivehmm::Position;

namespace {

constexpr unsigned kFlushToZero = 0x8000;

struct VectorKind {
    const char* name;
    const char* scalar;
    int lanes;
    bool hr;  // haplotype-major layout
};
const VectorKind kKinds[] = {
    {"fhrsse", "fhr", 4, true}, {"dhrsse", "dhr", 2, true}, {"frhsse", "frh", 4, false}, {"drhsse", "drh", 2, false},
    {"fhravx", "fhr", 8, true}, {"dhravx", "dhr", 4, true}, {"frhavx", "frh", 8, false}, {"drhavx", "drh", 4, false},
};

std::unique_ptr<PairHMM::Engine> tryEngine(const char* name) {
    try {
        return engineNamed(name);
    } catch (const std::runtime_error&) {
        return nullptr;  // not on this processor
    }
}

// The forward values both engines keep after a compute, in one order:
// M and Y of rows 0..n, columns 0..F, then X(n, j) for j < F.
template <typename T>
std::vector<T> forwardValues(const PairHMM::Engine& e, bool hr, int n) {
    const auto& m = static_cast<const EngineMatrices<T>&>(e);
    const size_t R = size_t(e.maxReadLength) + 1, W = size_t(e.maxHaplotypeLength) + 1;
    std::vector<T> out;
    for (const T* matrix : {m.forwardMatch, m.forwardDeletion})
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= e.forwardExtent; ++j) out.push_back(hr ? matrix[j * R + i] : matrix[i * W + j]);
    for (int j = 0; j < e.forwardExtent; ++j) out.push_back(m.forwardInsertion[j]);
    return out;
}

bool sameBits(const void* a, const void* b, size_t bytes) { return memcmp(a, b, bytes) == 0; }

// The shared suffix the engines reuse (the split of compute), to tell when a
// read-major backward pass forms no group.
int sharedSuffix(const std::string& hap, const std::string* prev, int backwardExtent) {
    if (!prev) return 0;
    const int m = int(hap.size()), limit = std::min(m, backwardExtent);
    int o = 0;
    while (o < limit && hap[m - 1 - o] == (*prev)[prev->size() - 1 - o]) ++o;
    return o;
}

// Haplotypes for one read: a base, copies with edits, a repeat, one-base
// haplotypes, a prefix and a suffix; sorted as the front end sorts them
// when asked.
std::vector<std::string> haplotypes(std::mt19937& rng, int m, bool sorted) {
    const std::string base = randomBases(rng, m, "ACGTNn");
    std::vector<std::string> haps = {base, mutate(rng, base, 2), base, "A", "N"};
    if (m > 4) {
        haps.push_back(base.substr(0, size_t(m) / 2));
        haps.push_back(base.substr(size_t(m) / 3));
    }
    for (int k = 0; k < 3; ++k) haps.push_back(mutate(rng, base, 1 + int(rng() % 3)));
    if (sorted)
        std::sort(haps.begin(), haps.end(), [](const std::string& a, const std::string& b) {
            const int c = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
            return c != 0 ? c < 0 : a.size() < b.size();
        });
    return haps;
}

template <typename T>
void compareEngines(const VectorKind& kind, PairHMM::Engine& vec, PairHMM::Engine& sca, unsigned seed) {
    std::mt19937 rng(seed);
    const bool isDouble = sizeof(T) == 8;
    // Read lengths around the lane count, its square (where the kernels run
    // lines side by side) and a typical read.
    const int L = kind.lanes;
    const int lengths[] = {1, 2, L - 1, L, L + 1, 2 * L + 3, L * L - 1, L * L, L * L + 5, 150};
    for (int n : lengths) {
        if (n < 1) continue;
        for (int m : {1, 9, 4 * L + 3, 70, 260}) {
            const std::string read = randomBases(rng, n, "ACGTNn");
            std::vector<Position> pos(static_cast<size_t>(n));
            for (Position& p : pos) p = {6 + int(rng() % 35), 10 + int(rng() % 36), 10 + int(rng() % 36), 10};
            const std::vector<std::string> haps = haplotypes(rng, m, (n + m) % 2 == 0);
            int maxHap = 0;
            for (const std::string& h : haps) maxHap = std::max(maxHap, int(h.size()));
            vec.resize(n + 2, maxHap, n + 2);
            sca.resize(n + 2, maxHap, n + 2);
            load(vec, pos);
            load(sca, pos);
            const std::string* prev = nullptr;
            double prevValue = 0;
            for (const std::string& h : haps) {
                const int o = sharedSuffix(h, prev, vec.backwardExtent);
                const unsigned mode = _mm_getcsr();
                _mm_setcsr(mode | kFlushToZero);
                const double ws = sca.compute(n, read.data(), int(h.size()), h.data(), false);
                _mm_setcsr(mode);
                const double wv = vec.compute(n, read.data(), int(h.size()), h.data(), false);
                ASSERT_EQ(_mm_getcsr(), mode) << kind.name << ": the thread's floating-point mode changed";
                const std::string where = std::string(kind.name) + " n=" + std::to_string(n) + " m=" +
                                          std::to_string(m) + " hap=" + h.substr(0, 20);
                ASSERT_EQ(vec.forwardExtent, sca.forwardExtent) << where;
                const std::vector<T> fv = forwardValues<T>(vec, kind.hr, n), fs = forwardValues<T>(sca, kind.hr, n);
                ASSERT_TRUE(sameBits(fv.data(), fs.data(), fv.size() * sizeof(T))) << where << ": forward values differ";

                // No backward group, now or in the columns kept from earlier
                // haplotypes: the kernels' cells are the scalar cells.
                const bool exact = (kind.hr && n <= L) || (!kind.hr && o == 0 && vec.backwardExtent < L) ||
                                   (h.size() == 1 && !prev);
                if (prev && *prev == h) {
                    EXPECT_TRUE(sameBits(&wv, &prevValue, sizeof wv)) << where << ": a repeat";
                } else if (exact || std::isinf(ws)) {
                    EXPECT_TRUE(sameBits(&wv, &ws, sizeof wv)) << where << ": " << wv << " vs " << ws;
                } else {
                    EXPECT_NEAR(wv, ws, (isDouble ? 1e-12 : 1e-5) * std::fabs(ws)) << where;
                }
                prev = &h;
                prevValue = wv;
            }
        }
    }
}

// Presents a processor: the highest basic leaf, ECX of leaf 1 and XCR0.
struct FakeCpu {
    static uint32_t maxLeaf, ecx;
    static uint64_t xcr0;
    static void cpuid(uint32_t leaf, uint32_t, uint32_t regs[4]) {
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
        if (leaf == 0) regs[0] = maxLeaf;
        if (leaf == 1) regs[2] = ecx;
    }
    static uint64_t xgetbv(uint32_t) { return xcr0; }
};
uint32_t FakeCpu::maxLeaf, FakeCpu::ecx;
uint64_t FakeCpu::xcr0;

class PresentCpu {
public:
    PresentCpu(uint32_t maxLeaf, uint32_t ecx, uint64_t xcr0) {
        FakeCpu::maxLeaf = maxLeaf;
        FakeCpu::ecx = ecx;
        FakeCpu::xcr0 = xcr0;
        PairHMMCpu::cpuid = FakeCpu::cpuid;
        PairHMMCpu::xgetbv = FakeCpu::xgetbv;
    }
    ~PresentCpu() {
        PairHMMCpu::cpuid = savedCpuid;
        PairHMMCpu::xgetbv = savedXgetbv;
    }

private:
    CpuidQuery savedCpuid = PairHMMCpu::cpuid;
    uint64_t (*savedXgetbv)(uint32_t) = PairHMMCpu::xgetbv;
};

constexpr uint32_t kSSE41 = 1u << 19, kOSXSAVE = 1u << 27, kAVX = 1u << 28;

std::string constructionError(const char* name) {
    try {
        std::unique_ptr<PairHMM::Engine> e(PairHMM::makeEngine(name));
        return e ? "" : "no engine";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

}  // namespace

// Each vector engine this processor runs against its scalar engine: forward
// values bit for bit, results bit for bit where no backward group forms, for
// a one-base haplotype and for a repeat, and otherwise within rounding;
// 'N' and 'n' in reads and haplotypes, sorted and unsorted batches.
TEST(PairHMMVector, EnginesMatchScalarEngines) {
    int tested = 0;
    for (const VectorKind& kind : kKinds) {
        std::unique_ptr<PairHMM::Engine> vec = tryEngine(kind.name);
        if (!vec) continue;
        std::unique_ptr<PairHMM::Engine> sca = engineNamed(kind.scalar);
        if (kind.name[0] == 'd') {
            compareEngines<double>(kind, *vec, *sca, 100 + unsigned(tested));
        } else {
            compareEngines<float>(kind, *vec, *sca, 100 + unsigned(tested));
        }
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "no vector engine runs on this processor";
}

// The default engine follows the processor; a named engine the processor
// cannot run fails with the exact message, also when the PairHMM is built.
TEST(PairHMMVector, ProcessorChecks) {
    struct Case {
        const char* what;
        uint32_t maxLeaf, ecx;
        uint64_t xcr0;
        const char* engine;
        bool sse, avx;
    } cases[] = {
        {"SSE4.1 and AVX", 13, kSSE41 | kAVX | kOSXSAVE, 7, "fhravx", true, true},
        {"SSE4.1 only", 13, kSSE41, 7, "frhsse", true, false},
        {"neither", 13, 0, 7, "frh", false, false},
        {"no leaf above 0", 0, kSSE41 | kAVX | kOSXSAVE, 7, "frh", false, false},
        {"AVX without OSXSAVE", 13, kSSE41 | kAVX, 7, "frhsse", true, false},
        {"AVX state not saved", 13, kSSE41 | kAVX | kOSXSAVE, 3, "frhsse", true, false},
    };
    for (const Case& c : cases) {
        PresentCpu cpu(c.maxLeaf, c.ecx, c.xcr0);
        EXPECT_STREQ(PairHMM::defaultEngineName(), c.engine) << c.what;
        for (const char* name : {"fhrsse", "dhrsse", "frhsse", "drhsse"})
            EXPECT_EQ(constructionError(name), c.sse ? "" : "SSE4.1 instructions are not supported") << c.what;
        for (const char* name : {"fhravx", "dhravx", "frhavx", "drhavx"})
            EXPECT_EQ(constructionError(name), c.avx ? "" : "AVX instructions are not supported") << c.what;
    }
    PresentCpu none(13, kSSE41, 7);
    setenv("phmm", "dhravx", 1);
    try {
        PairHMM hmm(PcrIndelModel::CONSERVATIVE);
        ADD_FAILURE() << "an AVX engine was accepted without AVX";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AVX instructions are not supported");
    }
    unsetenv("phmm");
}
