// CIGAR walks, the read-offset range of a window, the block iterator, clip
// quality counts and the list operations that bring pairs together.
#include "readdata/cigarwalk.h"

#include <string_view>

#include "readdata/bamheader.h"
#include "readdata/bamrecord.h"
#include "readdata/matetable.h"
#include "readdata/read.h"

namespace {
enum : uint32_t { kConsumesRead = 1, kConsumesRef = 2 };

// Codes 0..8: M I D N S H P = X; anything above consumes nothing.
inline uint32_t consumes(uint32_t code) {
    static constexpr uint8_t table[9] = {3, 1, 2, 2, 1, 0, 0, 3, 3};
    return code < 9 ? table[code] : 0;
}

inline uint32_t blockKind(uint32_t code) {
    static constexpr uint8_t table[9] = {1, 2, 4, 0, 16, 0, 0, 1, 1};
    return code < 9 ? table[code] : 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// CigarWalk

CigarWalk::CigarWalk(const uint32_t* cigar, int nCigar, Locus frameStart)
    : cigar_(cigar), n_(nCigar), frame_(frameStart), r_(frameStart) {}

CigarWalk::CigarWalk(const Read& read) : CigarWalk(read.cigar, read.nCigar, Locus(read.pos)) {}

void CigarWalk::restartIfBehind(Kind kind, int64_t target) {
    if (kind != lastKind_ || target < lastTarget_) {
        op_ = 0;
        r_ = frame_;
        q_ = 0;
    }
    lastKind_ = kind;
    lastTarget_ = target;
    inDeletion_ = false;
}

int CigarWalk::walkQ(Locus xu, bool prime) {
    int64_t x = xu;
    restartIfBehind(prime ? kQPrime : kQ, x);
    for (; op_ < n_; ++op_) {
        uint32_t c = bamrec_cigar_at(cigar_, op_);
        uint32_t code = c & 0xf;
        int64_t len = c >> 4;
        switch (code) {
        case 0: case 7: case 8:  // M = X
            if (x < r_ + len) return int(q_ + (x - r_));
            r_ += len;
            q_ += len;
            break;
        case 1:  // I
            if (prime && x == r_) return int(q_);
            q_ += len;
            break;
        case 4:  // S
            q_ += len;
            break;
        case 2: case 3:  // D N
            if (x < r_ + len) {
                inDeletion_ = code == 2 && r_ < x;
                return int(q_);
            }
            r_ += len;
            break;
        default:
            break;
        }
    }
    return int(q_ + (x - r_));
}

Locus CigarWalk::walkP(int k64, bool prime) {
    int64_t k = k64;
    restartIfBehind(prime ? kPPrime : kP, k);
    for (; op_ < n_; ++op_) {
        uint32_t c = bamrec_cigar_at(cigar_, op_);
        uint32_t code = c & 0xf;
        int64_t len = c >> 4;
        switch (code) {
        case 0: case 7: case 8:
            if (k < q_ + len) return Locus(r_ + (k - q_));
            r_ += len;
            q_ += len;
            break;
        case 1: case 4:
            if (k < q_ + len) return Locus(r_);
            q_ += len;
            break;
        case 2:
            if (prime && k == q_) return Locus(r_);
            r_ += len;
            break;
        case 3:
            r_ += len;
            break;
        default:
            break;
        }
    }
    return Locus(r_ + (k - q_));
}

// ---------------------------------------------------------------------------
// Windows and blocks

bool Read::getAlignment(Locus beg, Locus endPos, int& readBeg, int& readEnd) const {
    if (Locus(pos) >= endPos || Locus(end) <= beg) return false;
    Locus wBeg = beg > Locus(pos) ? beg : Locus(pos);
    Locus wEnd = endPos < Locus(end) ? endPos : Locus(end);
    CigarWalk walk(*this);
    int b = walk.readOffset(wBeg);
    int e = walk.readOffset(wEnd);
    // A CIGAR that claims more bases than the read holds (or a read stored
    // without bases) must not send callers past its arrays.
    auto clamp = [this](int v) { return v < 0 ? 0 : (v > seqLen ? seqLen : v); };
    readBeg = clamp(b);
    readEnd = clamp(e);
    return true;
}

void Read::beginBlocks(BlockIter& it, Locus beg, Locus endPos, int kindMask) const {
    it.blockRefBeg = Locus(pos);
    it.refPos = Locus(pos);
    it.winBeg = beg > Locus(pos) ? beg : Locus(pos);
    it.winEnd = endPos < Locus(end) ? endPos : Locus(end);
    it.blockReadBeg = 0;
    it.readPos = 0;
    it.opIndex = 0;
    it.kindMask = uint32_t(kindMask);
    it.kind = 0;
    it.prevKind = 0;
    it.nextKind = 0;
}

bool Read::nextBlock(BlockIter& it) const {
    while (it.opIndex < uint32_t(nCigar) && it.refPos <= it.winEnd) {
        it.blockRefBeg = it.refPos;
        it.blockReadBeg = it.readPos;
        it.prevKind = it.kind;
        it.nextKind = 0;
        uint32_t op = bamrec_cigar_at(cigar, int(it.opIndex++));
        uint32_t code = op & 0xf, len = op >> 4, use = consumes(code);
        // A zero-length operation (as in 50M0M50M) holds no base: walk past
        // it as if it were not there, rather than end the walk on it.
        if (len == 0) continue;
        if (use & kConsumesRef) it.refPos += len;
        if (use & kConsumesRead) it.readPos += len;
        it.kind = blockKind(code);
        if (!(it.kind & it.kindMask)) continue;
        if (it.winBeg > it.refPos) continue;
        // At the window start only a block without reference length (an
        // insertion or clip sitting there) belongs to the window.
        if (it.winBeg == it.refPos && it.refPos != it.blockRefBeg) continue;
        if (it.blockRefBeg < it.winBeg) {
            if (use & kConsumesRead) it.blockReadBeg += it.winBeg - it.blockRefBeg;
            it.blockRefBeg = it.winBeg;
            it.prevKind = it.kind;
        }
        if (it.refPos > it.winEnd) {
            if (use & kConsumesRead) it.readPos -= it.refPos - it.winEnd;
            it.refPos = it.winEnd;
            it.nextKind = it.kind;
            it.opIndex = uint32_t(nCigar);
        } else {
            uint32_t at = it.opIndex;
            while (at < uint32_t(nCigar) && (bamrec_cigar_at(cigar, int(at)) >> 4) == 0) ++at;
            if (at < uint32_t(nCigar)) {
                uint32_t next = blockKind(bamrec_cigar_at(cigar, int(at)) & 0xf);
                it.nextKind = next ? next : uint32_t(kBlockNone);
            }
        }
        return it.refPos > it.blockRefBeg || it.readPos > it.blockReadBeg;
    }
    return false;
}

void Read::countClipQuals(int& nLeading, int& nTrailing, uint8_t minQual) const {
    auto clipLength = [this](int from, int step) {
        int64_t total = 0;
        for (int i = from; i >= 0 && i < nCigar; i += step) {
            uint32_t c = bamrec_cigar_at(cigar, i);
            uint32_t code = c & 0xf;
            if (code == 5) continue;  // H
            if (code != 4) break;     // S
            total += c >> 4;
        }
        return total > seqLen ? seqLen : int(total);
    };
    int s1 = clipLength(0, 1), s2 = clipLength(nCigar - 1, -1);
    nLeading = nTrailing = 0;
    if (!quals) return;
    for (int i = 0; i < s1; ++i) nLeading += quals[i] >= minQual;
    for (int i = seqLen - s2; i < seqLen; ++i) nTrailing += quals[i] >= minQual;
}

// ---------------------------------------------------------------------------
// Pairing reads of one name

namespace {
typedef std::list<Read*>::iterator ReadIt;

// Mates share their name and their sample: reads of one name in two
// samples (two runs copied or simulated with one name prefix) are
// strangers, and pairing them would hand one sample's bases to the other.
struct MateKey {
    std::string_view name;
    int32_t sample;
    bool operator==(const MateKey& o) const { return sample == o.sample && name == o.name; }
};
struct MateKeyHash {
    size_t operator()(const MateKey& k) const {
        return std::hash<std::string_view>()(k.name) ^ (size_t(uint32_t(k.sample)) * 0x9e3779b97f4a7c15ULL);
    }
};

// Walks `in` once; `takesPart` selects the reads considered and `decide`
// tells, for a read and the remembered read of its name and sample,
// whether they pair (true) or the new read replaces the remembered one
// (false).
template <class TakesPart, class Decide>
void pairByName(std::list<Read*>& in, std::list<Read*>& out, TakesPart takesPart, Decide decide) {
    MateTable<MateKey, ReadIt, MateKeyHash> table(10);
    for (ReadIt it = in.begin(); it != in.end();) {
        ReadIt cur = it++;
        Read* r = *cur;
        if (!takesPart(r)) continue;
        const MateKey key{std::string_view(r->name), sampleOf(*r)};
        const ReadIt* mate = table.meet(key, cur, [&](ReadIt m) { return sameNameStrangers(*r, **m); });
        if (!mate) continue;
        const ReadIt kept = *mate;
        if (!decide(r, *kept)) {
            // The remembered read's name view may belong to it: rekey.
            table.replace(key, cur);
            continue;
        }
        table.forget();
        out.splice(out.end(), in, kept);
        out.splice(out.end(), in, cur);
    }
}
}  // namespace

int32_t sampleOf(const Read& read) { return read.readGroup ? read.readGroup->sampleIndex : -1; }

bool sameNameStrangers(const Read& a, const Read& b) {
    const uint16_t segment = a.flag & 0xc0;
    if (segment == 0 || segment != (b.flag & 0xc0) || a.readGroup == b.readGroup) return false;
    return readGroupId(a) != readGroupId(b);
}

void pairOverlappingMates(std::list<Read*>& in, std::list<Read*>& out) {
    pairByName(
        in, out, [](const Read* r) { return r->matePos != -1 && r->matePos < r->end; },
        [](const Read*, const Read*) { return true; });
}

void pairOverlappingPairs(std::list<Read*>& in, std::list<Read*>& out) {
    pairByName(
        in, out, [](const Read* r) { return (r->flag & 0x1) != 0; },
        [](const Read* r, const Read* kept) { return r->pos < kept->end; });
}

void pairMates(std::list<Read*>& in, std::list<Read*>& out, uint32_t mask) {
    pairByName(
        in, out, [mask](const Read* r) { return (r->flag & 0x1) && r->passes(mask); },
        [](const Read*, const Read*) { return true; });
}
