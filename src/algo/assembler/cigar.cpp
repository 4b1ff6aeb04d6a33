/*
 * Holds the operator table and the plain CIGAR arithmetic: lengths, text, projecting a read
 * through its haplotype, cutting to a range of read positions and moving indels left. The
 * functions share no state that changes. They walk the elements from left to right, and the
 * consumesQuery and consumesReference flags in the table decide whether an element advances the
 * read position, the reference position or both. trimCigar and the left alignment build a separate
 * vector and swap it in at the end, while combine appends straight to the caller's vector.
 */
#include "algo/assembler/cigar.h"

#include <stdexcept>

#include "readdata/bamrecord.h"

namespace {
// In BAM code order; constant-initialised, so usable by any static
// initialiser.
constexpr CigarOperator kOperators[9] = {
    {true, true, 'M', 0},  {true, false, 'I', 1}, {false, true, 'D', 2},
    {false, true, 'N', 3}, {true, false, 'S', 4}, {false, false, 'H', 5},
    {false, false, 'P', 6}, {true, true, '=', 7}, {true, true, 'X', 8},
};
}  // namespace

// Each index here must equal the code field of its table entry, because fromCode uses a BAM code
// as an index into the same table. Comparing operators by address works only with pointers taken
// from that table.
const CigarOperator* const CigarOperator::M = &kOperators[0];
const CigarOperator* const CigarOperator::I = &kOperators[1];
const CigarOperator* const CigarOperator::D = &kOperators[2];
const CigarOperator* const CigarOperator::N = &kOperators[3];
const CigarOperator* const CigarOperator::S = &kOperators[4];
const CigarOperator* const CigarOperator::H = &kOperators[5];
const CigarOperator* const CigarOperator::P = &kOperators[6];
const CigarOperator* const CigarOperator::EQ = &kOperators[7];
const CigarOperator* const CigarOperator::X = &kOperators[8];

const CigarOperator* CigarOperator::fromCode(int code) {
    return code >= 0 && code < 9 ? &kOperators[code] : nullptr;
}

// With these scores a gap of 3 costs -260 + 2 * -11 = -282: opening is dear, lengthening is cheap.
const SWScores CigarUtils::swParameters = {200, -150, -260, -11};

int Cigar::getReadLength() const {
    int n = 0;
    for (const CigarItem& e : *this)
        if (e.op->consumesQuery) n += e.length;
    return n;
}

int Cigar::getReferenceLength() const {
    int n = 0;
    for (const CigarItem& e : *this)
        if (e.op->consumesReference && e.op != CigarOperator::P) n += e.length;
    return n;
}

std::string CigarUtils::cigarString(const Cigar& cigar) {
    std::string s;
    char buf[16];
    for (const CigarItem& e : cigar) {
        snprintf(buf, sizeof buf, "%d%c", e.length, e.op->letter);
        s += buf;
    }
    return s;
}

// Walks both CIGARs in step, each turn using up the shorter of the two current elements or the
// whole of one. A read of 4M starting at 3 on a haplotype of 5M2D5M gives 2M, 2D, 2M and returns
// 3. Pass an empty out, because the rule for a leading D tests out.empty().
int CigarUtils::combine(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int readStart) {
    // Find the haplotype element in which the read starts.
    int hapPos = 0, refPos = 0;
    size_t h = 0;
    for (; h < hapToRef.size(); ++h) {
        const CigarItem& e = hapToRef[h];
        if (e.op->consumesQuery) hapPos += e.length;
        if (e.op->consumesReference) refPos += e.length;
        if (hapPos > readStart) break;
    }
    // The read starts behind the haplotype's last base, so there is nothing to project through.
    // Its CIGAR is copied as it stands and its start shifts by the net length of the haplotype's
    // indels.
    if (h == hapToRef.size()) {
        out.insert(out.end(), readToHap.begin(), readToHap.end());
        return readStart + hapToRef.getReferenceLength() - hapToRef.getReadLength();
    }
    // Both positions stand at the end of element h, so the start is found by stepping back. For
    // 5M2D5M and readStart 6 they are 10 and 12, which gives 12 - 4 = 8. An insertion has no
    // reference bases to step back over.
    int result = hapToRef[h].op->consumesReference ? refPos - (hapPos - readStart) : refPos;
    if (readToHap.empty()) return result;

    const CigarOperator* hapOp = hapToRef[h].op;
    int hapLeft = hapPos - readStart;
    size_t r = 0;
    const CigarOperator* readOp = readToHap[0].op;
    int readLeft = readToHap[0].length;
    // A D before anything else only moves the read's start.
    auto append = [&](int len, const CigarOperator* op) {
        if (op == CigarOperator::D && out.empty())
            result += len;
        else
            out.add(len, op);
    };
    for (;;) {
        int m = std::min(readLeft, hapLeft);
        bool takeRead = false, takeHap = false;  // consume m of read / hap
        bool endRead = false, endHap = false;    // consume the whole element
        if (readOp->isMatch() || readOp == CigarOperator::D) {
            // A read base or deletion against the haplotype's element.
            const bool base = readOp != CigarOperator::D;
            if (hapOp->isMatch()) {
                append(m, base ? CigarOperator::M : CigarOperator::D);
                takeRead = takeHap = true;
            } else if (hapOp == CigarOperator::I || hapOp == CigarOperator::S) {
                // A read deletion of bases that the haplotype inserted cancels out: both sides
                // advance and nothing is written.
                if (base) append(m, CigarOperator::I);
                takeRead = takeHap = true;
            } else {
                if (hapOp == CigarOperator::D) append(hapLeft, CigarOperator::D);
                endHap = true;
            }
        } else if (readOp == CigarOperator::I || readOp == CigarOperator::S) {
            append(readLeft, readOp);
            endRead = true;
        } else {
            endRead = true;
        }
        if (takeRead) readLeft -= m;
        if (takeHap) hapLeft -= m;
        if (endRead) readLeft = 0;
        if (endHap) hapLeft = 0;

        // The read is tested before the haplotype, so a read ending exactly on the haplotype's
        // last base returns normally, and a haplotype deletion behind the read's last base is not
        // written.
        if (readLeft == 0) {
            if (++r == readToHap.size()) return result;
            readOp = readToHap[r].op;
            readLeft = readToHap[r].length;
        }
        if (hapLeft == 0) {
            if (++h == hapToRef.size()) {
                // Only insertions and clips of the read may remain.
                for (;;) {
                    if (readOp != CigarOperator::I && readOp != CigarOperator::S)
                        throw std::logic_error("o1 == CigarOperator::I || o1 == CigarOperator::S");
                    out.add(readLeft, readOp);
                    if (++r == readToHap.size()) return result;
                    readOp = readToHap[r].op;
                    readLeft = readToHap[r].length;
                }
            }
            hapOp = hapToRef[h].op;
            hapLeft = hapToRef[h].length;
        }
    }
}

// Cutting 5M2D5M to 3..7 keeps 2 bases of the first run, the deletion and 3 bases of the second:
// 2M2D3M. The result is built aside, so a throw leaves cigar as it was.
void trimCigar(Cigar& cigar, int start, int end) {
    Cigar out;
    const CigarOperator* pendingOp = nullptr;
    int pendingLen = 0;
    auto join = [&](const CigarOperator* op, int len) {
        if (pendingOp && pendingOp != op) {
            out.push_back(CigarItem{pendingLen, pendingOp});
            pendingLen = 0;
        }
        pendingLen += len;
        pendingOp = op;
    };
    int pos = 0;
    for (const CigarItem& e : cigar) {
        // A deletion directly behind the last kept base is still taken, so 5M2D5M cut to 0..4
        // gives 5M2D. Other operators past the end stop the walk before they can throw.
        if (pos > end && e.op != CigarOperator::D) break;
        if (e.op == CigarOperator::D) {
            if (pos >= start && e.length != 0) join(e.op, e.length);
        } else if (e.op->consumesQuery) {
            int overlap = std::min(end, pos + e.length - 1) - std::max(start, pos) + 1;
            if (overlap > 0) join(e.op, overlap);
            pos += e.length;
        } else {
            throw std::runtime_error("Unsupported cigar operator in trimCigar");
        }
    }
    if (pendingOp && pendingLen > 0) out.push_back(CigarItem{pendingLen, pendingOp});
    cigar.swap(out);
}

namespace {
// Shifts an [nM, kI] or [nM, kD] segment left while the bases allow.
void leftAlignSegment(Cigar& seg, const char* ref, const char* read) {
    if (seg.size() != 2 || seg[0].op != CigarOperator::M || seg[0].length < 1) return;
    const CigarOperator* indel = seg[1].op;
    if (indel != CigarOperator::I && indel != CigarOperator::D) return;
    const char* bases = indel == CigarOperator::I ? read : ref;
    int n = seg[0].length, k = seg[1].length;
    // Each step left is allowed when the base entering the indel equals the one leaving it. For
    // reference GCAAA with 4M1D the A's match twice and C stops it, so s is 2 and the result is
    // 2M1D2M.
    int s = 0;
    while (s < n && bases[n - 1 - s] == bases[n + k - 1 - s]) ++s;
    if (s == 0) return;
    Cigar moved;
    if (n - s > 0) moved.push_back(CigarItem{n - s, CigarOperator::M});
    moved.push_back(CigarItem{k, indel});
    moved.push_back(CigarItem{s, CigarOperator::M});
    seg.swap(moved);
}
}  // namespace

void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int /*refLength*/,
                                const char* read, int /*readLength*/, int refIndex,
                                int readIndex, Cigar& out) {
    int given = cigar.getReferenceLength();
    Cigar result, seg;
    for (const CigarItem& e : cigar) {
        seg.push_back(e);
        if (e.op == CigarOperator::I || e.op == CigarOperator::D) {
            leftAlignSegment(seg, ref + refIndex, read + readIndex);
            for (const CigarItem& x : seg) result.add(x.length, x.op);
            refIndex += seg.getReferenceLength();
            readIndex += seg.getReadLength();
            seg.clear();
        }
    }
    for (const CigarItem& x : seg) result.add(x.length, x.op);
    // The text is made before the swap, because out may be the same object as cigar. Shifting
    // keeps both lengths, so a changed reference length means a broken result.
    std::string text = result.getReferenceLength() != given ? CigarUtils::cigarString(cigar) : "";
    out.swap(result);
    if (out.getReferenceLength() != given)
        throw std::runtime_error("leftAlignCigarSequentially failed for " + text + " ");
}

void printCigar(FILE* f, int count, const uint32_t* elements) {
    if (count == 0) {
        fputs("*", f);
        return;
    }
    for (int i = 0; i < count; ++i) {
        uint32_t w = elements[i];
        // The low four bits hold the operator and the rest the length: the word 82 is 5 * 16 + 2,
        // a deletion of 5.
        int op = int(w & 0xf);
        fprintf(f, "%d%c", int(w >> 4), op <= 9 ? kCigarOpLetters[op] : '?');
    }
}
