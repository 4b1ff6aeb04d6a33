/*
 * Adds the bases of reads to per-read-group rows of position counts for one window. countSingles()
 * and countPairs() let beginRead() clip each read to the window, then walk its match and deletion
 * blocks through countBlock(), or countOverlap() where two mates meet. All of them write to the
 * shared rows, so counts pile up over calls. When useRuns() is in effect, part of the depth sits
 * in the run marks until addRuns() folds it in, so the depths are complete only after that call.
 */
#include "algo/metrics/coveragewalk.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "readdata/bamheader.h"

namespace {
constexpr std::array<uint8_t, 256> makeBaseCodes() {
    std::array<uint8_t, 256> code{};
    for (int i = 0; i < 256; i++) code[size_t(i)] = kCountN;
    const char* letters = "ACGTND";
    // The letters stand in the order of the kCount constants, so k is both the position here and
    // the index into the counts. Adding 32 gives the lower-case ASCII letter.
    for (int k = 0; k < 6; k++) {
        code[uint8_t(letters[k])] = uint8_t(k);
        code[uint8_t(letters[k] + 32)] = uint8_t(k);
    }
    return code;
}

// Bases walked: match blocks (M, =, X) and deletions.
constexpr int kCountedBlocks = Read::kBlockAligned | Read::kBlockDeletion;
}  // namespace

// A constant initialiser: filled before any thread runs.
const std::array<uint8_t, 256> baseCodes = makeBaseCodes();

bool BaseCounter::allQualsPass(const uint8_t* q, int64_t n) const {
    // Bounds that no byte can satisfy are settled before the casts below, which would wrap them
    // into valid-looking values; only an empty range passes then.
    if (s.minBaseQual > 255 || s.maxBaseQual < 0 || s.minBaseQual > s.maxBaseQual) return n == 0;
    const uint8_t lo = uint8_t(std::max(s.minBaseQual, 0)), hi = uint8_t(std::min(s.maxBaseQual, 255));
    int64_t i = 0;
#ifdef __SSE2__
    // Sixteen qualities at a time: q is within [lo, hi] when max(q, lo) and
    // min(q, hi) both give q back.
    const __m128i vlo = _mm_set1_epi8(char(lo)), vhi = _mm_set1_epi8(char(hi));
    // Collects the differing bits of all blocks, so the verdict needs one test after the loop.
    // With fewer than 16 qualities it stays zero and the scalar loop decides alone.
    __m128i off = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        off = _mm_or_si128(off, _mm_xor_si128(_mm_max_epu8(v, vlo), v));
        off = _mm_or_si128(off, _mm_xor_si128(_mm_min_epu8(v, vhi), v));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(off, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
    for (; i < n; i++)
        if (q[i] < lo || q[i] > hi) return false;
    return true;
}

LocusCount* BaseCounter::rowOf(const Read* read) const {
    if (!read->readGroup) return nullptr;
    // As unsigned, a negative index becomes a huge number and fails the same test as one past the
    // last row.
    const uint32_t r = uint32_t(read->readGroup->index);
    return r < rowCount ? rows + size_t(r) * stride : nullptr;
}

bool BaseCounter::beginRead(const Read* read, Read::BlockIter& it) const {
    if (!rowOf(read)) return false;
    int64_t winBeg = std::max<int64_t>(begin, read->pos);
    int64_t winEnd = std::min<int64_t>(c, read->end);
    // Pairs with an insert shorter than a read: the bases of one mate past
    // the other mate's end are adapter, not genome.
    const int64_t t = read->isize;
    const uint16_t flag = read->flag;
    // Applies to paired reads with both mates mapped on opposite strands. Negative lengths of any
    // size get in, but a reverse read whose mate starts before it is left unchanged by the max
    // below. With length 60, a forward read at [1000, 1100) stops before 1061; with length -60 and
    // its mate at 1000, a reverse read at [960, 1060) starts at 1000.
    if (t <= 100 && t != 0 && (flag & 0x1) && !(flag & 0xC) && bool(flag & 0x10) != bool(flag & 0x20)) {
        if (flag & 0x10) {
            if (int64_t(read->matePos) + 1 < read->end) winBeg = std::max<int64_t>(winBeg, read->matePos);
        } else if (read->pos <= int64_t(read->matePos) + t) {
            winEnd = std::min<int64_t>(winEnd, read->pos + (t < 0 ? -t : t) + 1);
        }
    }
    if (winBeg >= winEnd) return false;
    read->beginBlocks(it, Locus(winBeg), Locus(winEnd), kCountedBlocks);
    return true;
}

void BaseCounter::countBlock(const Read* read, const Read::BlockIter& it, uint32_t from, uint32_t to) {
    if (!mapqPasses(read) || from >= to) return;
    LocusCount* row = rowOf(read);
    if (!row) return;
    // The unsigned offset needs from to be at or after begin, which the clipping in beginRead()
    // ensures.
    LocusCount* L = row + (from - begin);
    const uint32_t n = to - from;
    if (it.kind == Read::kBlockDeletion) {
        if (s.ignoreDelSites) return;
        // A deleted base is tallied under D either way; includeDel only decides whether it also
        // adds to the depth. There is no base quality to test here.
        const int32_t add = s.includeDel ? 1 : 0;
        for (uint32_t i = 0; i < n; i++, L++) {
            L->counts[kCountD]++;
            L->depth += add;
        }
        return;
    }
    // Steps into the block when from lies past its start: a block at reference 500 and read offset
    // 20, counted from 510, begins at read offset 30.
    const int64_t first = int64_t(it.blockReadBeg) + (from - it.blockRefBeg);
    // A CIGAR claiming more bases than the read holds stops at its end.
    const int64_t last = std::min<int64_t>(first + n, read->seqLen);
    if (first >= last) return;
    const uint8_t* q = read->qualities() + first;
    if (s.depthOnly) {
        if (runs) {
            if (allQualsPass(q, last - first)) {
                // Recovers the row index from the pointer, as run rows are one entry wider than
                // count rows. The extra entry takes the -1 of a block that ends at the window's
                // end. If one base fails its quality, the loop below counts base by base instead.
                int32_t* run = runs + (row - rows) / stride * (stride + 1);
                run[from - begin]++;
                run[from - begin + uint32_t(last - first)]--;
                return;
            }
        }
        for (int64_t i = first; i < last; i++, L++, q++) L->depth += qualPasses(*q);
        return;
    }
    const char* seq = read->sequence() + first;
    for (int64_t i = first; i < last; i++, L++, seq++, q++) {
        if (!qualPasses(*q)) continue;
        L->counts[baseCodes[uint8_t(*seq)]]++;
        L->depth++;
    }
}

void BaseCounter::countOverlap(const Read* a, const Read* b, const Read::BlockIter& ia, const Read::BlockIter& ib,
                               uint32_t u, uint32_t v) {
    const bool aPasses = mapqPasses(a), bPasses = mapqPasses(b);
    if (!aPasses && !bPasses) return;
    LocusCount* rowA = rowOf(a);
    LocusCount* rowB = rowOf(b);
    // Both mates need a row, even though each agreeing base goes to just one of them.
    if (!rowA || !rowB) return;
    const char* seqA = a->sequence();
    const char* seqB = b->sequence();
    const uint8_t* qa = a->qualities();
    const uint8_t* qb = b->qualities();
    int64_t offA = int64_t(ia.blockReadBeg) + (u - ia.blockRefBeg);
    int64_t offB = int64_t(ib.blockReadBeg) + (u - ib.blockRefBeg);
    for (uint32_t i = u; i < v; i++, offA++, offB++) {
        // Both offsets only grow, so once either read has run out no later position can match.
        if (offA >= a->seqLen || offB >= b->seqLen) return;
        const uint8_t baseA = uint8_t(seqA[offA]);
        if (baseA != uint8_t(seqB[offB])) continue;
        LocusCount* L;
        // The first mate gets the base if it passes, otherwise the second: with a minimum quality
        // of 20 and qualities 12 and 30, the base goes to b's row.
        if (aPasses && qualPasses(qa[offA])) L = rowA + (i - begin);
        else if (bPasses && qualPasses(qb[offB])) L = rowB + (i - begin);
        else continue;
        L->counts[baseCodes[baseA]]++;
        L->depth++;
    }
}

void BaseCounter::countSingles(const std::list<Read*>& reads) {
    Read::BlockIter it;
    for (const Read* read : reads) {
        if (!mapqPasses(read) || !beginRead(read, it)) continue;
        while (read->nextBlock(it)) countBlock(read, it, it.blockRefBeg, it.refPos);
    }
}

void BaseCounter::countPairs(const std::list<Read*>& pairs) {
    Read::BlockIter a, b;
    for (auto p = pairs.begin(); p != pairs.end();) {
        const Read* A = *p++;
        // A last read without a partner is not counted.
        if (p == pairs.end()) break;
        const Read* B = *p++;
        bool hasA = beginRead(A, a) && A->nextBlock(a);
        bool hasB = beginRead(B, b) && B->nextBlock(b);
        // Only the first mate counts where both cover a base.
        const bool firstOnly = s.countType == 1 || A->pos == B->pos;
        // Merges the two block lists by position. Deletions are taken first and counted for each
        // mate separately, so the overlap branch sees match blocks only.
        while (hasA || hasB) {
            if (hasA && a.kind == Read::kBlockDeletion) {
                countBlock(A, a, a.blockRefBeg, a.refPos);
                hasA = A->nextBlock(a);
            } else if (hasB && b.kind == Read::kBlockDeletion) {
                countBlock(B, b, b.blockRefBeg, b.refPos);
                hasB = B->nextBlock(b);
            } else if (!hasA) {
                countBlock(B, b, b.blockRefBeg, b.refPos);
                hasB = B->nextBlock(b);
            } else if (!hasB) {
                countBlock(A, a, a.blockRefBeg, a.refPos);
                hasA = A->nextBlock(a);
            } else if (b.blockRefBeg >= a.refPos) {
                countBlock(A, a, a.blockRefBeg, a.refPos);
                hasA = A->nextBlock(a);
            } else if (a.blockRefBeg >= b.refPos) {
                countBlock(B, b, b.blockRefBeg, b.refPos);
                hasB = B->nextBlock(b);
            } else {
                // Blocks [100, 150) and [120, 170) split into A alone over [100, 120), the overlap
                // [120, 150), and a remainder of B over [150, 170) for the next round. The empty
                // lead-in of B is dropped by countBlock().
                const uint32_t u = std::max(a.blockRefBeg, b.blockRefBeg);
                const uint32_t v = std::min(a.refPos, b.refPos);
                countBlock(A, a, a.blockRefBeg, u);
                countBlock(B, b, b.blockRefBeg, u);
                if (firstOnly) countBlock(A, a, u, v);
                else countOverlap(A, B, a, b, u, v);
                // The read offset must move before blockRefBeg, since the distance is measured
                // from the old block start.
                a.blockReadBeg += v - a.blockRefBeg;
                a.blockRefBeg = v;
                b.blockReadBeg += v - b.blockRefBeg;
                b.blockRefBeg = v;
                // v is the end of at least one block, so each round finishes a block and the loop
                // ends.
                if (v == a.refPos) hasA = A->nextBlock(a);
                if (v == b.refPos) hasB = B->nextBlock(b);
            }
        }
    }
}

void BaseCounter::addRuns() {
    if (!runs) return;
    const uint32_t n = c - begin;
    for (uint32_t r = 0; r < rowCount; r++) {
        const int32_t* run = runs + size_t(r) * (stride + 1);
        LocusCount* row = rows + size_t(r) * stride;
        int32_t depth = 0;
        for (uint32_t i = 0; i < n; i++) {
            // The running sum restores the depth: +1 at entry 3 and -1 at entry 6 give 1 at
            // entries 3, 4 and 5. The marks are not cleared, so a second call would add them
            // again.
            depth += run[i];
            row[i].depth += depth;
        }
    }
}
