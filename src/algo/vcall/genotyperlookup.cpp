// The SNP stage of Genotyper: log10 genotype likelihoods over the four bases
// precomputed per (quality, base) and per pair of overlapping mates' bases,
// and the pileup that adds one row per read base.
#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/vcall/genotyper.h"
#include "driver/logspacemath.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"

namespace {

// Built at compile time. Just the four upper-case letters get codes 0 to 3; lower-case letters, N
// and the rest stay 4, so callers test for b <= 3 before using a code as an index.
struct BaseCodes {
    uint8_t code[256];
    constexpr BaseCodes() : code() {
        for (int i = 0; i < 256; i++) code[i] = 4;
        code[int('A')] = 0;
        code[int('C')] = 1;
        code[int('G')] = 2;
        code[int('T')] = 3;
    }
};
constexpr BaseCodes kCodes;

// This is log10(3), about 0.477, so it is subtracted: an error of probability e is split evenly
// over the three other bases.
const double kLog10Third = std::log10(3.0);

bool lookupRefIsN(char c) { return c == 'N' || c == 'n'; }

}  // namespace

const uint8_t kBaseCode[256] = {
#define R4(x) kCodes.code[x], kCodes.code[x + 1], kCodes.code[x + 2], kCodes.code[x + 3]
#define R16(x) R4(x), R4(x + 4), R4(x + 8), R4(x + 12)
#define R64(x) R16(x), R16(x + 16), R16(x + 32), R16(x + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

// Both pointers must be 16-byte aligned and width even, because the loads and stores are aligned
// and take two doubles at a time. Width 10 is the diploid case, 4 * 5 / 2 genotypes of four bases,
// and is unrolled.
void addRow(double* dst, const double* src, int width) {
    if (width == 10) {
        _mm_store_pd(dst, _mm_add_pd(_mm_load_pd(dst), _mm_load_pd(src)));
        _mm_store_pd(dst + 2, _mm_add_pd(_mm_load_pd(dst + 2), _mm_load_pd(src + 2)));
        _mm_store_pd(dst + 4, _mm_add_pd(_mm_load_pd(dst + 4), _mm_load_pd(src + 4)));
        _mm_store_pd(dst + 6, _mm_add_pd(_mm_load_pd(dst + 6), _mm_load_pd(src + 6)));
        _mm_store_pd(dst + 8, _mm_add_pd(_mm_load_pd(dst + 8), _mm_load_pd(src + 8)));
        return;
    }
    for (int i = 0; i < width; i += 2) _mm_store_pd(dst + i, _mm_add_pd(_mm_load_pd(dst + i), _mm_load_pd(src + i)));
}

GenotyperLookup::~GenotyperLookup() { free(values); }

// S[a] is the linear likelihood of the observation given base a. A genotype's likelihood is the
// mean of S over its ploidy copies: for a diploid A/C, counts 1,1,0,0 give log10((S[0] + S[1]) /
// 2). The padding column is not written.
void GenotyperLookup::fillRow(double* row, const double S[4]) const {
    const double log10Ploidy = LogSpaceMath::log10Cached(ploidy);
    for (int k = 0; k < genotypes; k++) {
        const std::array<int, 4>& n = baseCounts[size_t(k)];
        double sum = n[0] * S[0] + n[1] * S[1] + n[2] * S[2] + n[3] * S[3];
        row[k] = std::log10(sum) - log10Ploidy;
    }
}

// The order of steps matters: fillRow reads ploidy, genotypes and baseCounts, and the row
// addresses need width, so all four are set before the first row is made.
void GenotyperLookup::init(int minQual, int p) {
    PHASE_TIMER_SCOPE(timer, "init_lookup");
    ploidy = p;
    minBaseQual = minQual;
    baseCounts.clear();
    GenotypeIndex g(3, p);
    for (; g.index >= 0; g.next()) baseCounts.push_back({g.counts[0], g.counts[1], g.counts[2], g.counts[3]});
    genotypes = int(baseCounts.size());
    // Rounded up to even so that addRow can work in pairs and each row starts on a 16-byte
    // boundary. Ploidy 2 has 10 genotypes and width 10; ploidy 4 has 35 and width 36.
    width = genotypes + (genotypes & 1);
    const size_t rowCount = kSingleRows + (p == 2 ? kPairRows : 0);
    free(values);
    // calloc: zero rows (the odd genotype count's padding, the pair of two
    // missing bases) for free, and pages of pair rows never made are never
    // touched. glibc aligns it to 16 bytes.
    values = static_cast<double*>(calloc(rowCount * size_t(width), sizeof(double)));
    if (!values || (reinterpret_cast<uintptr_t>(values) & 15) != 0) throw std::bad_alloc();

    // One fragment error rate for diploid samples only.
    for (int a = 0; a < 4; a++)
        for (int t = 0; t < 4; t++)
            fragment[a][t] = p == 2 ? (t == a ? -4.3431619807505604e-05 : -4.477121254719663) : (t == a ? 0.0 : -INFINITY);
    // A match has probability 1 - e and a mismatch e / 3. Quality 20 gives log10(0.99), about
    // -0.0044, and -2.477. Quality 0 gives minus infinity for a match, which std::pow later turns
    // back into 0.
    for (int q = 0; q < 256; q++)
        for (int b = 0; b < 4; b++)
            for (int t = 0; t < 4; t++)
                baseLikelihood[q][b][t] = b == t ? std::log10(1.0 - std::pow(10.0, -q / 10.0)) : -q / 10.0 - kLog10Third;
    for (int q = 0; q < 256; q++) {
        for (int b = 0; b < 4; b++) {
            double S[4];
            for (int a = 0; a < 4; a++) {
                S[a] = 0;
                // Sums over the base t the fragment may really carry: P(t given a) times P(read b
                // given t). For other ploidies than 2 the terms with t != a are 10 to the minus
                // infinity, so they vanish and just t == a counts.
                for (int t = 0; t < 4; t++) S[a] += std::pow(10.0, fragment[a][t] + baseLikelihood[q][b][t]);
            }
            fillRow(values + size_t(q * 4 + b) * width, S);
        }
    }
    // Other ploidies got no room for pair rows above, so pairs must not be looked up for them.
    if (p != 2) return;
    // One state for each ordered pair of qualities. The blocks are filled on demand by
    // makePairBlock. The relaxed stores order nothing between threads, so init has to finish
    // before the table is shared.
    pairState.reset(new std::atomic<uint8_t>[65536]);
    for (size_t i = 0; i < 65536; i++) pairState[i].store(kMissing, std::memory_order_relaxed);
    pairState[0].store(kReady, std::memory_order_relaxed);  // two missing bases: rows of zeros
}

// Fills the 16 rows of one quality pair, once, whichever thread comes first. It is const but
// writes through the values and pairState pointers.
void GenotyperLookup::makePairBlock(int q1, int q2) const {
    std::atomic<uint8_t>& state = pairState[size_t(q1) * 256 + size_t(q2)];
    uint8_t expected = kMissing;
    // One thread moves the state from missing to making and does the work. The others spin until
    // it is ready, and return at once if it already was; their acquire load makes the finished
    // rows visible.
    if (!state.compare_exchange_strong(expected, kMaking, std::memory_order_acq_rel)) {
        while (state.load(std::memory_order_acquire) != kReady) _mm_pause();
        return;
    }
    // Quality 0 stands for a mate that gives no base.
    for (int b1 = 0; b1 < 4; b1++) {
        for (int b2 = 0; b2 < 4; b2++) {
            double S[4];
            for (int a = 0; a < 4; a++) {
                S[a] = 0;
                for (int t = 0; t < 4; t++) {
                    // A log factor of 0.0 is a likelihood of 1 for every t, so an absent mate does
                    // not change the sum. Reading baseLikelihood[0] instead would bring in the
                    // minus infinity of a match.
                    const double f1 = q1 ? baseLikelihood[q1][b1][t] : 0.0, f2 = q2 ? baseLikelihood[q2][b2][t] : 0.0;
                    // Both mates read the same fragment base t, so a fragment error is paid once.
                    // Two A's at quality 30 against a = C give about 3.3e-5, mostly from t = A;
                    // multiplying two single rows' values would give about 1.3e-7.
                    S[a] += std::pow(10.0, fragment[a][t] + f1 + f2);
                }
            }
            const size_t block = size_t(q1) * 256 + size_t(q2);
            fillRow(values + (kSingleRows + (block * 4 + size_t(b1)) * 4 + size_t(b2)) * width, S);
        }
    }
    // Must follow the last fillRow: the release store is what publishes the rows to waiting
    // threads.
    state.store(kReady, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The pileup

void Genotyper::Engine::resetWindow(uint32_t length) {
    const size_t nSamples = samples.size();
    const size_t width = size_t(lookup->width);
    // Reuse is decided by length alone, so the sample count and the lookup's width must not change
    // while the buffer lives.
    if (capacity < length || !rows) {
        free(rows);
        // Cleared before allocating, so that a throw leaves no dangling pointer and the next call
        // allocates again whatever capacity says.
        rows = nullptr;
        void* mem = nullptr;
        size_t bytes = std::max<size_t>(1, nSamples * length * width * sizeof(double));
        if (posix_memalign(&mem, 16, bytes) != 0) throw std::bad_alloc();
        rows = static_cast<double*>(mem);
        capacity = length;
    }
    // Clears the first length rows of each sample; with a larger capacity, rows past them keep old
    // values.
    for (size_t s = 0; s < nSamples; s++) memset(rowAt(int(s), 0), 0, length * width * sizeof(double));
    counts.assign(length, PileCount{0, 0});
}

void Genotyper::Engine::addAligned(const Read& read, int s, uint32_t refPos, uint32_t readPos, uint32_t n) {
    const char* seq = read.sequence();
    const uint8_t* qual = read.qualities();
    const int width = lookup->width;
    const int minQ = lookup->lowestUsedQuality();
    // A read stored without bases ("*") still has a CIGAR: no base past its last.
    if (int64_t(readPos) + n > read.seqLen) n = readPos < uint32_t(read.seqLen) ? uint32_t(read.seqLen) - readPos : 0;
    for (uint32_t i = 0; i < n; i++) {
        // An index into the window. The subtraction is unsigned, so the caller must have clipped
        // the block to the window.
        const uint32_t x = refPos + i - winBegin;
        if (lookupRefIsN(windowRef[x])) continue;
        // Depth is counted ahead of the base and quality tests, so an N or a low-quality base
        // raises it without adding a likelihood row. The counts are shared by all samples.
        counts[x].depth++;
        const int b = kBaseCode[(uint8_t)seq[readPos + i]];
        // A base is trusted no more than its read's mapping: mapq 20 with base quality 35 counts
        // as 20.
        const int q = std::min<int>(read.mapq, qual[readPos + i]);
        if (b <= 3 && q >= minQ) addRow(rowAt(s, x), lookup->singleRow(q, b), width);
    }
}

void Genotyper::Engine::countDeletion(uint32_t refPos, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t x = refPos + i - winBegin;
        if (!lookupRefIsN(windowRef[x])) counts[x].deletions++;
    }
}

void Genotyper::Engine::addSingle(const Read& read, int s, uint32_t b, uint32_t e) {
    // b and e may be narrowed here, hence the test for an empty range that follows.
    trimToFragmentEnd(read, b, e);
    if (b >= e) return;
    Read::BlockIter it;
    read.beginBlocks(it, b, e, Read::kBlockAligned | Read::kBlockDeletion);
    while (read.nextBlock(it)) {
        if (it.kind == Read::kBlockDeletion)
            countDeletion(it.blockRefBeg, it.refPos - it.blockRefBeg);
        else
            addAligned(read, s, it.blockRefBeg, it.blockReadBeg, it.refPos - it.blockRefBeg);
    }
}

void Genotyper::Engine::addReads(const std::list<Read*>& list, uint32_t b, uint32_t e) {
    for (const Read* r : list) {
        // Reads without a read group, or with a sample index outside this engine's samples, add
        // nothing, not even depth.
        const int s = r->readGroup ? r->readGroup->sampleIndex : -1;
        if (s < 0 || size_t(s) >= samples.size()) continue;
        addSingle(*r, s, b, e);
    }
}

namespace {
// One read's M and D blocks inside its trimmed window, one at a time; an
// aligned block may be consumed from its front.
struct BlockCursor {
    const Read* read;
    Read::BlockIter it;
    bool valid = false;
    uint32_t refBeg = 0, refEnd = 0, readBeg = 0;
    bool deletion = false;

    BlockCursor(const Read* r, uint32_t b, uint32_t e) : read(r) {
        trimToFragmentEnd(*r, b, e);
        if (b >= e) return;
        r->beginBlocks(it, b, e, Read::kBlockAligned | Read::kBlockDeletion);
        advance();
    }
    // Copies the block into the cursor's own fields so skipTo can move its front. Once valid is
    // false the other fields are stale.
    void advance() {
        valid = read->nextBlock(it);
        if (!valid) return;
        refBeg = it.blockRefBeg;
        refEnd = it.refPos;
        readBeg = it.blockReadBeg;
        deletion = it.kind == Read::kBlockDeletion;
    }
    // Drops the block's positions below x.
    void skipTo(uint32_t x) {
        if (x <= refBeg) return;
        readBeg += x - refBeg;
        refBeg = x;
        if (refBeg >= refEnd) advance();
    }
};
}  // namespace

// The list holds mates next to each other, first with second, third with fourth; a last read
// without a partner is ignored. Both cursors are swept along the reference, and the sample is
// taken from the first mate.
void Genotyper::Engine::addMatePairs(const std::list<Read*>& list, uint32_t b, uint32_t e) {
    const int width = lookup->width;
    const int minQ = lookup->lowestUsedQuality();
    for (auto it = list.begin(); it != list.end(); ++it) {
        const Read* ra = *it;
        if (++it == list.end()) break;
        const Read* rb = *it;
        const int s = ra->readGroup ? ra->readGroup->sampleIndex : -1;
        if (s < 0 || size_t(s) >= samples.size()) continue;
        BlockCursor A(ra, b, e), B(rb, b, e);
        const char *seqA = ra->sequence(), *seqB = rb->sequence();
        const uint8_t *qualA = ra->qualities(), *qualB = rb->qualities();
        while (A.valid || B.valid) {
            // Deletions are taken off first, so the overlap steps below see aligned blocks only.
            // If both mates delete a position it is counted twice.
            if (A.valid && A.deletion) {
                countDeletion(A.refBeg, A.refEnd - A.refBeg);
                A.advance();
                continue;
            }
            if (B.valid && B.deletion) {
                countDeletion(B.refBeg, B.refEnd - B.refBeg);
                B.advance();
                continue;
            }
            // Ends are exclusive, so blocks that merely touch do not overlap and the earlier one
            // is added alone.
            if (!B.valid || (A.valid && A.refEnd <= B.refBeg)) {
                addAligned(*ra, s, A.refBeg, A.readBeg, A.refEnd - A.refBeg);
                A.advance();
                continue;
            }
            if (!A.valid || B.refEnd <= A.refBeg) {
                addAligned(*rb, s, B.refBeg, B.readBeg, B.refEnd - B.refBeg);
                B.advance();
                continue;
            }
            // With A at 100 to 150 and B at 130 to 180, o1 is 130 and o2 is 150: A's 100 to 130 is
            // added alone, 130 to 150 as pairs, and B's 150 to 180 stays for the next round.
            const uint32_t o1 = std::max(A.refBeg, B.refBeg), o2 = std::min(A.refEnd, B.refEnd);
            if (A.refBeg < o1) addAligned(*ra, s, A.refBeg, A.readBeg, o1 - A.refBeg);
            if (B.refBeg < o1) addAligned(*rb, s, B.refBeg, B.readBeg, o1 - B.refBeg);
            const uint32_t offA = A.readBeg + (o1 - A.refBeg), offB = B.readBeg + (o1 - B.refBeg);
            for (uint32_t i = 0; i < o2 - o1; i++) {
                const uint32_t x = o1 + i - winBegin;
                if (lookupRefIsN(windowRef[x])) continue;
                // A mate stored without bases ("*") has no base here: the
                // other one counts alone, as in addAligned.
                const bool hasA = int64_t(offA) + i < ra->seqLen, hasB = int64_t(offB) + i < rb->seqLen;
                counts[x].depth += int(hasA) + int(hasB);
                const int bA = hasA ? kBaseCode[(uint8_t)seqA[offA + i]] : kBaseCode[uint8_t('N')];
                const int bB = hasB ? kBaseCode[(uint8_t)seqB[offB + i]] : kBaseCode[uint8_t('N')];
                int qA = hasA ? std::min<int>(ra->mapq, qualA[offA + i]) : 0;
                int qB = hasB ? std::min<int>(rb->mapq, qualB[offB + i]) : 0;
                // Quality 0 makes pairRow treat the mate as giving no base. If both drop to 0, the
                // row added is all zeros.
                if (qA < minQ) qA = 0;
                if (qB < minQ) qB = 0;
                // An unknown base has no pair row, so the other mate then counts alone if its
                // quality was kept.
                if (bA <= 3 && bB <= 3)
                    addRow(rowAt(s, x), lookup->pairRow(qA, qB, bA, bB), width);
                else if (bA <= 3 && qA >= minQ)
                    addRow(rowAt(s, x), lookup->singleRow(qA, bA), width);
                else if (bB <= 3 && qB >= minQ)
                    addRow(rowAt(s, x), lookup->singleRow(qB, bB), width);
            }
            // At least one block ends at o2, so at least one cursor loads its next block and the
            // loop moves on.
            A.skipTo(o2);
            B.skipTo(o2);
        }
    }
}
