// The haplotype-to-reference CIGAR: padded alignment, pad trimmed off, a
// missing reference tail written as a deletion, indels left-aligned.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/assembler/cigar.h"
#include "algo/assembler/forwardrow.h"
#include "algo/assembler/smithwaterman.h"

using namespace SMITHWATERMAN;

namespace {

constexpr int kPad = int(CigarUtils::swPad.size());

// An alignment that starts past the reference's first base or needs a
// soft clip cannot anchor the haplotype at both ends.
bool alignmentFails(const SWResult& r) {
    if (r.alignmentOffset >= 1) return true;
    for (const CigarItem& e : *r.cigar)
        if (e.op == CigarOperator::S) return true;
    return false;
}

void writePadded(char* out, const char* bases, int length) {
    memcpy(out, CigarUtils::swPad.data(), kPad);
    memcpy(out + kPad, bases, size_t(length));
    memcpy(out + kPad + length, CigarUtils::swPad.data(), kPad);
}

// Steps after the alignment: drop the pad, complete the reference tail,
// left-align.
bool finishCigar(Cigar& cigar, const char* ref, int refLength, const char* hap, int hapLength) {
    trimCigar(cigar, kPad, kPad + hapLength - 1);
    int covered = cigar.getReferenceLength();
    // Longer than the window: a negative deletion would be appended.
    if (covered > refLength) return false;
    if (covered < refLength) cigar.add(refLength - covered, CigarOperator::D);
    leftAlignCigarSequentially(cigar, ref, refLength, hap, hapLength, 0, 0, cigar);
    return true;
}

struct PaddedPair {
    std::string ref, hap;
};

}  // namespace

bool CigarUtils::computeCigar(const char* ref, int refLength, const char* hap, int hapLength,
                              Cigar& out) {
    out.clear();
    if (hapLength == 0) {
        out.add(refLength, CigarOperator::D);
        return true;
    }
    // Kept per thread: haplotypes come by the hundred per region.
    thread_local PaddedPair padded;
    padded.ref.resize(size_t(refLength) + 2 * kPad);
    padded.hap.resize(size_t(hapLength) + 2 * kPad);
    writePadded(padded.ref.data(), ref, refLength);
    writePadded(padded.hap.data(), hap, hapLength);
    const int n = refLength + 2 * kPad, h = hapLength + 2 * kPad;

    SWResult result(&out);
    SWPairwiseAlignmentPrefix prefix(SOFTCLIP, true, true);
    prefix.align(result, padded.ref.data(), n, padded.hap.data(), h, &swParameters);
    if (alignmentFails(result)) return false;
    if (out.size() >= 4) {
        out.clear();
        SWPairwiseAlignment& plain = SWPairwiseAlignment::ofThread();
        plain.overhand_strategy = SOFTCLIP;
        SWResult again(&out);
        plain.align(again, padded.ref.data(), n, padded.hap.data(), h, &swParameters);
        if (alignmentFails(again)) return false;
    }
    return finishCigar(out, ref, refLength, hap, hapLength);
}

void CigarUtils::prepareWorkspace(void*& block, uint32_t& size, int refLength, int maxHapLength,
                                  SWWorkspace& ws) {
    const size_t rows = size_t(maxHapLength) + 2 * kPad + 1;
    const size_t columns = size_t(refLength) + 2 * kPad + 1;
    const size_t cells = rows * columns;
    const size_t big = std::max(rows, columns);
    // The 3 bytes: the items after the padded sequences start on a 4-byte
    // boundary.
    const size_t needed = 45 * cells + 12 * big + size_t(refLength) + size_t(maxHapLength) + 4 * kPad + 3;
    if (size < needed) {
        free(block);
        block = nullptr;
        size = 0;
        size_t grown = needed + needed / 2;
        if (grown > UINT32_MAX) throw std::bad_alloc();
        block = allocateMatrixBlock(grown);
        if (!block) throw std::bad_alloc();
        size = uint32_t(grown);
    }
    char* p = static_cast<char*>(block);
    auto take32 = [&p](size_t n) {
        int32_t* r = reinterpret_cast<int32_t*>(p);
        p += n * sizeof(int32_t);
        return r;
    };
    // The forward matrices, the only ones the fill reads or writes, come
    // first: whatever the batch's size, the pages it touches stay at the
    // block's start, and a thread's block touches about a third of its
    // size over all the regions it serves.
    ws.sf = take32(cells);
    ws.vf = take32(cells);
    ws.bf = take32(cells);
    ws.insLenF = take32(cells);
    ws.refBytes = p;
    p += size_t(refLength) + 2 * kPad;
    ws.hapBytes = p;
    p += size_t(maxHapLength) + 2 * kPad;
    // Realigned for the items below (the 3 bytes of `needed`).
    p += (4 - reinterpret_cast<uintptr_t>(p) % 4) % 4;
    ws.join = take32(cells);
    ws.sb = take32(cells);
    ws.bb = take32(cells);
    ws.vb = take32(cells);
    ws.insLenB = take32(cells);
    ws.tb = take32(cells);
    ws.joinB = take32(cells);
    ws.cand1 = take32(big);
    ws.cand2 = take32(big);
    ws.cand3 = take32(big);
    ws.reached = reinterpret_cast<uint8_t*>(p);
    ws.rows = int32_t(rows);
    ws.columns = int32_t(columns);
    ws.validRows = 0;

    // The forward fill reaches every haplotype: the backward, join and
    // candidate items are never read, and left unwritten (writing column 0
    // of S_b alone would touch every page of it).
    for (size_t j = 0; j < columns; ++j) {
        ws.vf[j] = kMinusInf;
        ws.sf[j] = 0;
        ws.insLenF[j] = 0;
    }
    for (size_t i = 0; i < rows; ++i) ws.sf[i * columns] = 0;
}

bool CigarUtils::computeCigarIncremental(const char* ref, int refLength, const char* hap,
                                         int hapLength, int forwardValid, int /*forwardEnd*/,
                                         int /*backwardValid*/, int /*backwardEnd*/,
                                         int /*maxHapLength*/, Cigar& out, SWWorkspace& ws,
                                         int overhangStrategy) {
    if (overhangStrategy != SOFTCLIP)
        throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
    out.clear();
    if (hapLength == 0) {
        out.add(refLength, CigarOperator::D);
        return true;
    }
    const int n = refLength + 2 * kPad, h = hapLength + 2 * kPad;
    if (n + 1 > ws.columns || h + 1 > ws.rows)
        throw std::runtime_error("computeCigarIncremental: workspace too small");
    writePadded(ws.refBytes, ref, refLength);
    writePadded(ws.hapBytes, hap, hapLength);
    const size_t C = size_t(ws.columns);

    // Forward fill of the rows the previous haplotype did not share. The
    // rows stand for haplotype bytes, the columns for reference bytes.
    // Rows the caller says are shared but no call filled are filled again.
    const RowFill rowFill = chosenRowFill();
    ForwardRow row{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ws.refBytes, 0, n,
                   swParameters};
    for (int i = std::clamp(forwardValid, 0, ws.validRows) + 1; i <= h; ++i) {
        row.Sp = ws.sf + (i - 1) * C;
        row.Vp = ws.vf + (i - 1) * C;
        row.Lp = ws.insLenF + (i - 1) * C;
        row.Si = ws.sf + i * C;
        row.Vi = ws.vf + i * C;
        row.Li = ws.insLenF + i * C;
        row.Bi = ws.bf + i * C;
        row.base = ws.hapBytes[i - 1];
        fillForwardRow(row, rowFill);
    }

    ws.validRows = h;

    // End cell: the whole haplotype aligned (last row), else the reference
    // used up (last column) with a trailing clip.
    int bestRow = h, bestCol = 1;
    int32_t best = ws.sf[size_t(h) * C + 1];
    for (int j = 2; j <= n; ++j) {
        int32_t s = ws.sf[size_t(h) * C + j];
        if (s >= best) {
            best = s;
            bestCol = j;
        }
    }
    for (int i = 1; i <= h; ++i) {
        int32_t s = ws.sf[size_t(i) * C + n];
        if (s > best || (s == best && std::abs(n - i) < std::abs(bestCol - bestRow))) {
            best = s;
            bestRow = i;
            bestCol = n;
        }
    }
    Cigar rev;
    if (h - bestRow > 0) rev.add(h - bestRow, CigarOperator::S);
    int i = bestRow, j = bestCol;
    do {
        int32_t b = ws.bf[size_t(i) * C + j];
        if (b < 0) {
            rev.add(-b, CigarOperator::I);
            i += b;
        } else if (b > 0) {
            rev.add(b, CigarOperator::D);
            j -= b;
        } else {
            rev.add(1, CigarOperator::M);
            --i;
            --j;
        }
    } while (i > 0 && j > 0);
    if (i > 0) rev.add(i, CigarOperator::S);
    for (auto it = rev.rbegin(); it != rev.rend(); ++it) out.add(it->length, it->op);
    SWResult result(&out);
    result.alignmentOffset = j;
    result.score = best;
    result.endRow = bestRow;
    result.endColumn = bestCol;
    if (alignmentFails(result)) return false;
    return finishCigar(out, ref, refLength, hap, hapLength);
}
