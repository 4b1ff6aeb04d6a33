/*
 * Aligns an alternate sequence to a reference with affine gaps and writes the chosen path as
 * CIGAR, offset and score. The score-matrix aligner fills S, V and H row by row, scalar or SSE4.1,
 * takes an end cell from chooseEnd and lets traceBack infer the steps by comparing scores. The
 * back-track aligner records step lengths during the fill but shares the end choice and the walk.
 * The prefix aligner writes shared ends as match runs and passes the middle to one of those two,
 * kept per thread. Matrix memory is reused, so a later call overwrites earlier matrices.
 */
#include "algo/assembler/smithwaterman.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "algo/assembler/forwardrow.h"

namespace SMITHWATERMAN {
namespace {

// Profile row of a reference byte: A, C, G, T; everything else scores as N.
struct BaseCodes {
    // Lower-case letters and ambiguity codes such as 'R' get 4, the N row, which scores a match
    // only where the alternate itself holds 'N'.
    uint8_t code[256];
    constexpr BaseCodes() : code() {
        for (int i = 0; i < 256; ++i) code[i] = 4;
        code['A'] = 0;
        code['C'] = 1;
        code['G'] = 2;
        code['T'] = 3;
    }
};
constexpr BaseCodes kBaseCodes;
// The order must agree with the codes above: letter b is compared with the alternate to build
// profile row b.
constexpr char kProfileBases[5] = {'A', 'C', 'G', 'T', 'N'};

// Leaf 0 returns the highest supported leaf in a, so leaf 1, which carries the SSE4.1 bit in ECX,
// is queried only when it exists.
bool processorHasSse41() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d) || a < 1) return false;
    __cpuid(1, a, b, c, d);
    return (c & bit_SSE4_1) != 0;
}

// Set during dynamic initialisation. An alignment run from another file's static initialiser may
// still read false and then takes the scalar fill.
const bool kHaveSse41 = processorHasSse41();
// Shared by all threads. An alignment loads it once, so a change applies from the next alignment
// on and not halfway through a matrix.
std::atomic<int> forcedFill{SWPairwiseAlignment::kFillAuto};

// True where leading overhangs cost a gap: row 0 and column 0 then hold gap scores instead of 0,
// which ties the path to the top left corner.
bool leadingPaid(OverhangStrategy s) { return s == BOTH_AS_INDEL || s == LEADING_AS_INDEL; }

// The matrices of one vector-path alignment: rows are reference positions.
struct Matrices {
    int32_t* S;
    int32_t* V;
    int32_t* H;
    const int32_t* profile;  // five rows
    int W;
    int refLength;
    int altLength;
};

// Insertions run along the row: H[c + 1] = max(S[c] + open, H[c] + ext)
// with S[c] = max(S[c], H[c]), one column after the other.
void horizontalScalar(int32_t* Si, int32_t* Hi, int altLength, int32_t open, int32_t ext) {
    // No insertion can end before the first alternate base, so column 0 holds a value that real
    // scores beat.
    Hi[0] = kMinusInf;
    int32_t h = kMinusInf;
    for (int c = 0; c < altLength; ++c) {
        int32_t s = std::max(Si[c], h);
        Si[c] = s;
        h = std::max(s + open, h + ext);
        Hi[c + 1] = h;
    }
    // The loop stops one column early because column altLength + 1 may already belong to the next
    // row; the last column still has to take the gap that reaches it.
    Si[altLength] = std::max(Si[altLength], h);
}

// Row i and the row before it of S and V.
struct RowPair {
    const int32_t* Sp;
    const int32_t* Vp;
    int32_t* Si;
    int32_t* Vi;
    RowPair(const Matrices& m, int i)
        : Sp(m.S + size_t(i - 1) * m.W),
          Vp(m.V + size_t(i - 1) * m.W),
          Si(m.S + size_t(i) * m.W),
          Vi(m.V + size_t(i) * m.W) {}
};

void fillRowScalar(const Matrices& m, int i, int32_t init, int32_t open, int32_t ext,
                   const int32_t* prof) {
    const int W = m.W;
    auto [Sp, Vp, Si, Vi] = RowPair(m, i);
    for (int c = 0; c < W; ++c) {
        // A deletion extends the one above or opens from the finished S above. That S already
        // includes insertions, so a deletion can directly follow an insertion.
        int32_t v = std::max(Vp[c] + ext, Sp[c] + open);
        Vi[c] = v;
        int32_t diag = c ? Sp[c - 1] + prof[c - 1] : init;
        Si[c] = std::max(v, diag);
    }
    Si[0] = init;  // column 0 keeps its initial value
    horizontalScalar(Si, m.H + size_t(i) * W, m.altLength, open, ext);
}

// With open <= ext (every score set here) an open after an insertion never
// beats extending it, so H[c] = open + (c - 1) ext + max over k < c of
// (S'[k] - k ext), S' being the row before insertions: a running maximum,
// four columns at a time. The matrices equal the scalar fill's.
__attribute__((target("sse4.1"))) void horizontalVector(int32_t* Si, int32_t* Hi, int altLength,
                                                        int W, int32_t open, int32_t ext) {
    const __m128i negInf = _mm_set1_epi32(kMinusInf);
    const __m128i step4 = _mm_set1_epi32(4 * ext);
    __m128i kExt = _mm_setr_epi32(0, ext, 2 * ext, 3 * ext);  // k * ext of the block's lanes
    __m128i openK = _mm_add_epi32(kExt, _mm_set1_epi32(open));
    __m128i carry = negInf;  // running maximum before the block
    alignas(16) int32_t tail[4];
    for (int c = 0; c < altLength; c += 4) {
        // With open = -10, ext = -1 and S' = 5, 0 the differences are 5, 1 and their running
        // maximum 5, 5; adding openK (-10, -11) gives H[1] = -5 and H[2] = -6, as the scalar loop
        // does.
        __m128i u = _mm_sub_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(Si + c)), kExt);
        // Shifting by one lane and then by two makes each lane the maximum of itself and the lanes
        // before it. The vacated lanes take minus infinity, since zeros could win over negative
        // scores.
        u = _mm_max_epi32(u, _mm_alignr_epi8(u, negInf, 12));
        u = _mm_max_epi32(u, _mm_alignr_epi8(u, negInf, 8));
        u = _mm_max_epi32(u, carry);
        // Lane 3 covers all columns so far; copied to the four lanes, it brings that maximum into
        // the next block.
        carry = _mm_shuffle_epi32(u, 0xff);
        // H[c + 1 + lane] from the maximum up to column c + lane.
        __m128i h = _mm_add_epi32(u, openK);
        if (c + 4 <= altLength) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(Hi + c + 1), h);
        } else {
            // A full store here could pass the end of the row. With altLength 3 and W 4 it would
            // write H[4], the next row's first entry or, after the last row, the start of the
            // profile.
            _mm_store_si128(reinterpret_cast<__m128i*>(tail), h);
            for (int k = c; k < altLength; ++k) Hi[k + 1] = tail[k - c];
        }
        kExt = _mm_add_epi32(kExt, step4);
        openK = _mm_add_epi32(openK, step4);
    }
    Hi[0] = kMinusInf;
    // Minus infinity in the padding makes the maximum below leave S there as the row fill wrote
    // it.
    for (int c = altLength + 1; c < W; ++c) Hi[c] = kMinusInf;
    for (int c = 0; c < W; c += 4) {
        __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(Si + c));
        __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(Hi + c));
        _mm_store_si128(reinterpret_cast<__m128i*>(Si + c), _mm_max_epi32(s, h));
    }
}

__attribute__((target("sse4.1"))) void fillRowVector(const Matrices& m, int i, int32_t init,
                                                     int32_t open, int32_t ext,
                                                     const int32_t* prof) {
    const int W = m.W;
    auto [Sp, Vp, Si, Vi] = RowPair(m, i);
    const __m128i vOpen = _mm_set1_epi32(open), vExt = _mm_set1_epi32(ext);
    // Columns 0..3: the diagonal of column 0 is the row's initial value.
    {
        // This block cannot load from Sp - 1, which for row 1 lies before the matrix. Shifting by
        // 4 bytes moves each value one column to the right instead, and init then replaces lane 0.
        __m128i sp = _mm_load_si128(reinterpret_cast<const __m128i*>(Sp));
        __m128i vp = _mm_load_si128(reinterpret_cast<const __m128i*>(Vp));
        __m128i v = _mm_max_epi32(_mm_add_epi32(vp, vExt), _mm_add_epi32(sp, vOpen));
        _mm_store_si128(reinterpret_cast<__m128i*>(Vi), v);
        __m128i pr = _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prof)), 4);
        __m128i diag = _mm_add_epi32(_mm_slli_si128(sp, 4), pr);
        diag = _mm_insert_epi32(diag, init, 0);
        _mm_store_si128(reinterpret_cast<__m128i*>(Si), _mm_max_epi32(v, diag));
    }
    for (int c = 4; c < W; c += 4) {
        __m128i sp = _mm_load_si128(reinterpret_cast<const __m128i*>(Sp + c));
        __m128i vp = _mm_load_si128(reinterpret_cast<const __m128i*>(Vp + c));
        __m128i v = _mm_max_epi32(_mm_add_epi32(vp, vExt), _mm_add_epi32(sp, vOpen));
        _mm_store_si128(reinterpret_cast<__m128i*>(Vi + c), v);
        // Column c pairs with column c - 1 of the row before, so these two loads are off the
        // 16-byte boundary and must be the unaligned kind.
        __m128i spd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Sp + c - 1));
        __m128i pr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prof + c - 1));
        __m128i diag = _mm_add_epi32(spd, pr);
        _mm_store_si128(reinterpret_cast<__m128i*>(Si + c), _mm_max_epi32(v, diag));
    }
    Si[0] = init;  // column 0 keeps its initial value
    // The running maximum holds only for open <= ext. With open = -1 and ext = -2, opening again
    // after an inserted base beats extending, and only the column by column loop follows that.
    if (open <= ext)
        horizontalVector(Si, m.H + size_t(i) * W, m.altLength, W, open, ext);
    else
        horizontalScalar(Si, m.H + size_t(i) * W, m.altLength, open, ext);
}

// The alignment's end cell and the trailing overhang of the alternate.
struct EndCell {
    int row, col, score;
};

// With both overhangs paid the path must end in the corner. Otherwise the last column is scanned
// first, from row 0 down, and >= gives equal scores to the larger row.
template <class ScoreAt>
EndCell chooseEnd(OverhangStrategy strategy, int refLength, int altLength, ScoreAt S) {
    if (strategy == BOTH_AS_INDEL) return {refLength, altLength, S(refLength, altLength)};
    EndCell best{0, altLength, S(0, altLength)};
    for (int i = 1; i <= refLength; ++i) {
        int32_t s = S(i, altLength);
        if (s >= best.score) best = {i, altLength, s};
    }
    // SOFTCLIP and IGNORE_OVERHANG may also end on the last row with alternate bases left over.
    // Ties go to the cell nearer the main diagonal: with refLength 8 and altLength 10, (8, 7) at
    // distance 1 replaces an equal (4, 10) at distance 6.
    if (strategy != LEADING_AS_INDEL) {
        for (int c = 0; c <= altLength; ++c) {
            int32_t s = S(refLength, c);
            if (s > best.score ||
                (s == best.score && std::abs(refLength - c) < std::abs(best.row - best.col)))
                best = {refLength, c, s};
        }
    }
    return best;
}

// Walks back from the end cell with step(i, c, op, len) and writes the
// CIGAR, offset, score and end cell.
template <class Step>
void traceBack(SWResult& result, OverhangStrategy strategy, const EndCell& end, int altLength,
               Step step) {
    result.score = end.score;
    result.endRow = end.row;
    result.endColumn = end.col;
    // The walk yields operations from the end to the start, so they collect here and are appended
    // in reverse order at the bottom.
    Cigar rev;
    auto emit = [&rev](int len, const CigarOperator* op) {
        if (len > 0) rev.add(len, op);
    };
    // Above zero only for an end on the last row short of the last column, which chooseEnd returns
    // just for the two strategies tested below.
    int overhang = altLength - end.col;
    if (strategy == SOFTCLIP) emit(overhang, CigarOperator::S);
    if (strategy == IGNORE_OVERHANG) emit(overhang, CigarOperator::M);
    int i = end.row, c = end.col;
    if (i > 0 && c > 0) {
        do {
            const CigarOperator* op;
            int len;
            step(i, c, op, len);
            emit(len, op);
            if (op != CigarOperator::I) i -= len;
            if (op != CigarOperator::D) c -= len;
        } while (i > 0 && c > 0);
    } else if (c > 0) {
        emit(c, CigarOperator::I);  // a degenerate end on row 0
        c = 0;
    } else if (i > 0) {
        emit(i, CigarOperator::D);  // a degenerate end on column 0
        i = 0;
    }
    // At least one of i and c is 0 here; the other is what the path left unaligned at the start.
    switch (strategy) {
    case SOFTCLIP:
        emit(c, CigarOperator::S);
        result.alignmentOffset = i;
        break;
    case IGNORE_OVERHANG:
        if (c > 0) {
            if (rev.empty())
                rev.push_back(CigarItem{c, CigarOperator::M});
            else
                rev.back().length += c;
        }
        // Leading alternate bases are counted as matches lying before the reference, so the offset
        // can be negative: i = 0 and c = 3 give -3.
        result.alignmentOffset = i - c;
        break;
    default:
        if (i > 0)
            emit(i, CigarOperator::D);
        else
            emit(c, CigarOperator::I);
        result.alignmentOffset = 0;
        break;
    }
    for (auto it = rev.rbegin(); it != rev.rend(); ++it) result.cigar->add(it->length, it->op);
}

void checkCounts(int refLength, int altLength, const char* altText) {
    if (refLength <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (altLength <= 0) throw std::runtime_error(altText);
}

// A transparent huge page, and a size or address rounded up to whole ones.
constexpr size_t kHuge = size_t(2) << 20;
// The mask works because kHuge is a power of two: 3 MB becomes 4 MB, and 4 MB stays as it is.
size_t toHugePages(size_t n) { return (n + kHuge - 1) & ~(kHuge - 1); }

}  // namespace

void* allocateMatrixBlock(size_t bytes) {
    if (bytes < kHuge) return malloc(bytes);
    // aligned_alloc expects a multiple of the alignment, hence the rounding. The madvise below is
    // only a hint, so its result is not needed for the block to be usable.
    const size_t rounded = toHugePages(bytes);
    void* p = aligned_alloc(kHuge, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

GrowingBlock::~GrowingBlock() {
    if (base_) munmap(base_, reserved_);
}

// While the rounded size fits the reserved range, base_ stays put and more of the range is made
// accessible. Beyond it a new range replaces the old one and the contents are dropped, not copied,
// so callers must take the returned pointer and fill the block again.
void* GrowingBlock::reserve(size_t bytes) {
    if (bytes <= usable_) return base_;
    const size_t want = toHugePages(bytes);
    if (want > reserved_) {
        // Addresses only: memory is committed by the mprotect below. 64 MB,
        // as much as a thread's malloc heap reserves, hold an aligner's
        // matrices for all but the longest haplotypes, and keep a run under a
        // limit on its address space.
        const size_t range = std::max(want * 2, size_t(64) << 20);
        void* p = mmap(nullptr, range + kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        char* raw = static_cast<char*>(p);
        // mmap promises only ordinary page alignment, so kHuge extra bytes are mapped and the
        // unaligned head and the tail are given back. start lies less than kHuge after raw, so the
        // tail is never empty, a length munmap would reject.
        char* start = reinterpret_cast<char*>(toHugePages(reinterpret_cast<uintptr_t>(raw)));
        if (start > raw) munmap(raw, size_t(start - raw));
        munmap(start + range, size_t(raw + kHuge - start));
        madvise(start, range, MADV_HUGEPAGE);
        // The old range goes only once the new one exists, so a failed mmap throws with this
        // object unchanged.
        if (base_) munmap(base_, reserved_);
        base_ = start;
        reserved_ = range;
        usable_ = 0;
    }
    // Only the part beyond usable_ needs opening. usable_ rises after success, so a failure leaves
    // it describing memory that is really accessible.
    if (mprotect(base_ + usable_, want - usable_, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
    usable_ = want;
    return base_;
}

void SWPairwiseAlignment::forceFill(Fill f) { forcedFill.store(f); }
bool SWPairwiseAlignment::vectorFillAvailable() { return kHaveSse41; }

SWPairwiseAlignment::~SWPairwiseAlignment() = default;

// No locking is needed because each thread gets its own instance. Its overhand_strategy is
// whatever the last user left, so set it before each align.
SWPairwiseAlignment& SWPairwiseAlignment::ofThread() {
    thread_local SWPairwiseAlignment aligner;
    return aligner;
}

void SWPairwiseAlignment::align(SWResult& result, const char* ref, int refLength, const char* alt,
                                int altLength, const SWScores* scores) {
    checkCounts(refLength, altLength, "strlen(read) == 0");
    // Rounded up to a multiple of 4 so that rows start on 16-byte boundaries: altLength 5 needs 6
    // columns and gets 8, altLength 8 needs 9 and gets 12.
    const int W = (altLength + 1 + 3) & ~3;
    const size_t rows = size_t(refLength) + 1;
    // Three matrices, five profile rows and 4 spare entries that let base move up to a 16-byte
    // boundary, which the aligned vector loads require.
    const size_t needed = (rows * 3 + 5) * size_t(W) + 4;
    if (capacity < needed) {
        // The 512 extra entries let slightly larger alignments reuse the buffer. The block may
        // move here, so the matrix pointers are taken afterwards.
        buffer = static_cast<int32_t*>(block_.reserve((needed + 512) * sizeof(int32_t)));
        capacity = uint32_t(needed + 512);
    }
    int32_t* base = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(buffer) + 15) & ~uintptr_t(15));
    Matrices m{base, base + rows * W, base + 2 * rows * W, base + 3 * rows * W, W, refLength, altLength};
    s_ = m.S;
    w_ = W;
    const int32_t match = scores->match, mismatch = scores->mismatch;
    const int32_t open = scores->gapOpen, ext = scores->gapExtend;
    const OverhangStrategy strategy = overhand_strategy;

    int32_t* profile = base + 3 * rows * W;
    // Scoring the alternate against the five letters once lets the fills read a row of scores
    // instead of comparing bytes in each cell. Padding entries are 0 so that vector loads read
    // defined values.
    for (int b = 0; b < 5; ++b) {
        int32_t* row = profile + size_t(b) * W;
        for (int j = 0; j < W; ++j)
            row[j] = j < altLength ? (alt[j] == kProfileBases[b] ? match : mismatch) : 0;
    }
    // Row 0 and the initial column.
    for (int c = 0; c < W; ++c) {
        // With open = -10 and ext = -1 a paid row 0 reads 0, -10, -11, -12. H needs no row 0, as
        // the fill and the trace use it from row 1 on.
        m.S[c] = leadingPaid(strategy) && c ? open + (c - 1) * ext : 0;
        m.V[c] = kMinusInf;
    }
    int fill = forcedFill.load(std::memory_order_relaxed);
    bool vec = fill == kFillVector || (fill == kFillAuto && kHaveSse41);
    // Even a forced vector fill gives way here, since the processor could not execute its
    // instructions.
    if (!kHaveSse41) vec = false;
    for (int i = 1; i <= refLength; ++i) {
        const int32_t init = leadingPaid(strategy) ? open + (i - 1) * ext : 0;
        const int32_t* prof = profile + size_t(kBaseCodes.code[uint8_t(ref[i - 1])]) * W;
        if (vec)
            fillRowVector(m, i, init, open, ext, prof);
        else
            fillRowScalar(m, i, init, open, ext, prof);
    }

    auto S = [&](int i, int c) { return m.S[size_t(i) * W + c]; };
    EndCell end = chooseEnd(strategy, refLength, altLength, S);
    traceBack(result, strategy, end, altLength,
              [&](int i, int c, const CigarOperator*& op, int& len) {
                  const int32_t s = S(i, c);
                  const int32_t* prof = profile + size_t(kBaseCodes.code[uint8_t(ref[i - 1])]) * W;
                  // The fill records no directions, so the step is the first candidate whose score
                  // equals s. The order settles ties: diagonal, then insertion, then deletion.
                  if (s == S(i - 1, c - 1) + prof[c - 1]) {
                      op = CigarOperator::M;
                      len = 1;
                  } else if (s == m.H[size_t(i) * W + c]) {
                      // Counts back while H differs by exactly one extension per column. With ext
                      // = -1 and H ending in -10, -11, -12 at c, columns c - 1 and c - 2 fit and
                      // the length is 3.
                      int k = 1;
                      while (k < c && m.H[size_t(i) * W + c - k] == s - k * ext) ++k;
                      op = CigarOperator::I;
                      len = k;
                  } else {
                      int k = 1;
                      while (k < i && m.V[size_t(i - k) * W + c] == s - k * ext) ++k;
                      op = CigarOperator::D;
                      len = k;
                  }
              });
}

SWPairwiseAlignmentWithAlterPath::~SWPairwiseAlignmentWithAlterPath() = default;

void SWPairwiseAlignmentWithAlterPath::fillMatrix(const char* ref, int refLength, const char* alt,
                                                  int altLength, const SWScores* scores) {
    checkCounts(refLength, altLength, "strlen(alternate) == 0");
    const int A = altLength + 1;
    const size_t cells = size_t(refLength + 1) * A;
    // Kept from call to call: the fill writes every cell but those of row 0
    // and column 0, which are set here.
    const size_t entries = 2 * cells + 2 * size_t(A);
    // One block holds S, B and then the per-column vert and vlen. Pointers from an earlier fill
    // must not be kept, because the block may move when it grows.
    int32_t* S = matS_ = static_cast<int32_t*>(cells_.reserve(entries * sizeof(int32_t)));
    int32_t* B = matB_ = S + cells;
    std::fill_n(S, A, 0);
    std::fill_n(B, A, 0);
    for (int i = 1; i <= refLength; ++i) S[size_t(i) * A] = B[size_t(i) * A] = 0;
    const int32_t match = scores->match, mismatch = scores->mismatch;
    const int32_t open = scores->gapOpen, ext = scores->gapExtend;
    if (leadingPaid(overhand_strategy)) {
        for (int j = 1; j <= altLength; ++j) {
            S[j] = open + (j - 1) * ext;
            // A gap along the border runs back to the corner, so its length is the column number
            // here and the row number below.
            B[j] = -j;
        }
        for (int i = 1; i <= refLength; ++i) {
            S[size_t(i) * A] = open + (i - 1) * ext;
            B[size_t(i) * A] = i;
        }
    }
    int32_t* vert = B + cells;
    int32_t* vlen = vert + A;
    std::fill_n(vert, A, kMinusInf);
    std::fill_n(vlen, A, 0);
    if (open <= ext) {
        // The batch aligner's rows with the reference byte standing for its
        // haplotype byte: the diagonals and vertical gaps from the row
        // before, the horizontal gaps from a running maximum.
        const RowFill fill = chosenRowFill();
        // The null pointers and the zero base are set for each row below, while vert and vlen
        // carry the vertical gaps from one row to the next.
        ForwardRow w{nullptr, vert, vlen, nullptr, vert, vlen, nullptr, alt, 0, altLength,
                     *scores};
        for (int i = 1; i <= refLength; ++i) {
            w.Si = S + size_t(i) * A;
            w.Sp = w.Si - A;
            w.Bi = B + size_t(i) * A;
            w.base = ref[i - 1];
            fillBackTrackRow(w, fill);
        }
        return;
    }
    // Here open > ext, so a new gap may start right after another. horiz opens from the finished
    // Si[j - 1], which may itself end in a gap, and hlen then restarts at 1; columns must
    // therefore go left to right.
    for (int i = 1; i <= refLength; ++i) {
        int32_t horiz = kMinusInf, hlen = 0;
        int32_t* Si = S + size_t(i) * A;
        const int32_t* Sp = Si - A;
        int32_t* Bi = B + size_t(i) * A;
        const char r = ref[i - 1];
        for (int j = 1; j <= altLength; ++j) {
            int32_t diag = Sp[j - 1] + (r == alt[j - 1] ? match : mismatch);
            vert[j] += ext;
            // A tie extends the gap. With open = -1, ext = -2, vert[j] = -3 and Sp[j] = -4 both
            // choices give -5, and vlen[j] grows instead of returning to 1.
            if (Sp[j] + open > vert[j]) {
                vert[j] = Sp[j] + open;
                vlen[j] = 1;
            } else {
                ++vlen[j];
            }
            horiz += ext;
            if (Si[j - 1] + open > horiz) {
                horiz = Si[j - 1] + open;
                hlen = 1;
            } else {
                ++hlen;
            }
            // The diagonal wins ties with either gap, and a horizontal gap wins a tie with a
            // vertical one because this test is strict.
            if (vert[j] > horiz) {
                if (diag >= vert[j]) {
                    Si[j] = diag;
                    Bi[j] = 0;
                } else {
                    Si[j] = vert[j];
                    Bi[j] = vlen[j];
                }
            } else if (diag >= horiz) {
                Si[j] = diag;
                Bi[j] = 0;
            } else {
                Si[j] = horiz;
                Bi[j] = -hlen;
            }
        }
    }
}

void SWPairwiseAlignmentWithAlterPath::align(SWResult& result, const char* ref, int refLength,
                                             const char* alt, int altLength,
                                             const SWScores* scores) {
    checkCounts(refLength, altLength, "strlen(read) == 0");
    fillMatrix(ref, refLength, alt, altLength, scores);
    const int A = altLength + 1;
    const int32_t* S = matS_;
    const int32_t* B = matB_;
    auto Sat = [&](int i, int c) { return S[size_t(i) * A + c]; };
    EndCell end = chooseEnd(overhand_strategy, refLength, altLength, Sat);
    traceBack(result, overhand_strategy, end, altLength,
              [&](int i, int c, const CigarOperator*& op, int& len) {
                  // The stored length covers the whole gap, so one step crosses it without looking
                  // at scores again.
                  int32_t b = B[size_t(i) * A + c];
                  if (b > 0) {
                      op = CigarOperator::D;
                      len = b;
                  } else if (b < 0) {
                      op = CigarOperator::I;
                      len = -b;
                  } else {
                      op = CigarOperator::M;
                      len = 1;
                  }
              });
}

namespace {
// Puts n of M before the CIGAR, growing a first M run.
void prependMatch(Cigar& cigar, int n) {
    if (n <= 0) return;
    if (!cigar.empty() && cigar.front().op == CigarOperator::M)
        cigar.front().length += n;
    else
        cigar.insert(cigar.begin(), CigarItem{n, CigarOperator::M});
}
}  // namespace

void SWPairwiseAlignmentPrefix::align(SWResult& result, const char* ref, int refLength,
                                      const char* alt, int altLength, const SWScores* scores) {
    checkCounts(refLength, altLength, "strlen(read) == 0");
    const OverhangStrategy strategy = overhand_strategy;
    // The aligners keep their matrices per thread: haplotypes come by the
    // dozen per region.
    SWPairwiseAlignment& byScores = SWPairwiseAlignment::ofThread();
    thread_local SWPairwiseAlignmentWithAlterPath byBackTrack;
    // The fallback for inputs the shortcut cannot take: whole sequences, the caller's strategy,
    // and the score-matrix aligner even when useAlterPath is set.
    auto plain = [&]() {
        byScores.overhand_strategy = strategy;
        byScores.align(result, ref, refLength, alt, altLength, scores);
    };
    auto inner = [&](OverhangStrategy s, const char* r, int rl, const char* a, int al) {
        if (useAlterPath[0] || useAlterPath[1] || useAlterPath[2]) {
            byBackTrack.overhand_strategy = s;
            byBackTrack.align(result, r, rl, a, al, scores);
        } else {
            byScores.overhand_strategy = s;
            byScores.align(result, r, rl, a, al, scores);
        }
    };
    bool stripSuffix;
    if (strategy == BOTH_AS_INDEL) {
        stripSuffix = true;
    } else if (strategy == LEADING_AS_INDEL) {
        // The alignment may end at any reference row under this strategy, so a suffix shared with
        // the reference's end cannot be assumed to belong to the path.
        stripSuffix = false;
    } else {
        const std::string_view pad = CigarUtils::swPad;
        // For the remaining strategies the shortcut is taken only when the reference starts with
        // swPad; the length test must come first to keep memcmp inside ref.
        if (refLength < int(pad.size()) || memcmp(ref, pad.data(), pad.size()) != 0) {
            plain();
            return;
        }
        stripSuffix = true;
    }
    const int shorter = std::min(refLength, altLength);
    int p0 = 0;
    while (p0 < shorter && ref[p0] == alt[p0]) ++p0;
    if (p0 == altLength) {
        result.cigar->add(altLength, CigarOperator::M);
        result.alignmentOffset = 0;
        return;
    }
    // The alternate continues past the whole reference, and its rest becomes an insertion: ACGT
    // against ACGTTT gives 4M2I.
    if (p0 == refLength) {
        result.cigar->add(refLength, CigarOperator::M);
        result.cigar->add(altLength - refLength, CigarOperator::I);
        result.alignmentOffset = 0;
        return;
    }
    int p = p0;
    if (keepIndelRoom) {
        // Gives back as many prefix bases as the lengths differ, so that the inner alignment can
        // place an indel further left. A prefix of 20 with lengths differing by 3 is cut to 17.
        int diff = std::abs(refLength - altLength);
        if (diff >= p0) {
            plain();
            return;
        }
        p = p0 - diff;
    }
    if (p == 0) {
        plain();
        return;
    }
    if (stripSuffix && ref[refLength - 1] == alt[altLength - 1]) {
        int f = 0;
        while (f < shorter && ref[refLength - 1 - f] == alt[altLength - 1 - f]) ++f;
        // Prefix and suffix may not share bases of the shorter sequence. For ACAAG against ACAG
        // the prefix is 3 and the suffix 2, so p drops to 4 - 2 = 2, leaving one reference base:
        // 2M1D2M.
        p = std::min(p, shorter - f);
        const int refMid = refLength - p - f, altMid = altLength - p - f;
        if (refMid == 0) {
            if (altMid > 0) result.cigar->add(altMid, CigarOperator::I);
        } else if (altMid == 0) {
            result.cigar->add(refMid, CigarOperator::D);
        } else {
            // Both sides of the middle touch matched runs, so its overhangs must be paid as gaps
            // whatever the caller's strategy.
            inner(BOTH_AS_INDEL, ref + p, refMid, alt + p, altMid);
            result.score += (p + f) * scores->match;
        }
        // The prefix goes to the very front, which is why the CIGAR has to be empty on entry.
        prependMatch(*result.cigar, p);
        if (f > 0) result.cigar->add(f, CigarOperator::M);
        result.alignmentOffset = 0;
        return;
    }
    // The start is tied to the prefix, so leading bases are paid, while the end may fall on any
    // reference row.
    inner(LEADING_AS_INDEL, ref + p, refLength - p, alt + p, altLength - p);
    result.alignmentOffset = 0;
    prependMatch(*result.cigar, p);
    result.score += p * scores->match;
}

}  // namespace SMITHWATERMAN
