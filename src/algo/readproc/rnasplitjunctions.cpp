/*
 * Turns the reads of one step into output pieces, cutting mapped reads at their N operators and
 * clipping ends that overhang a junction. split calls splitRead for each read; its sections go
 * through place, either straight to the output list or to addPiece. Pieces and splices arrive
 * interleaved, so addPiece checks a new piece against the known splices and recordSplice checks a
 * new splice against the held pieces. Both rely on checkOverhang, which has applyClip replace the
 * piece's read. Reads made here are raw pointers, tracked by the owned flag until split hands them
 * out.
 */
#include "algo/readproc/rnasplitjunctions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>

#include "readdata/bamrecord.h"

namespace {

inline int splitOpOf(uint32_t c) { return int(c & 0xf); }
inline int64_t splitLenOf(uint32_t c) { return int64_t(c >> 4); }
inline uint32_t splitWord(int64_t length, int op) { return uint32_t(length) << 4 | uint32_t(op); }
inline bool consumesRef(int op) { return bamrec_optype(op) & 2; }
inline bool consumesRead(int op) { return bamrec_optype(op) & 1; }

// A record filled by Read::toBam, freed on scope exit.
struct JunctionScratch {
    BamRecord rec{};
    JunctionScratch() = default;
    JunctionScratch(const JunctionScratch&) = delete;
    JunctionScratch& operator=(const JunctionScratch&) = delete;
    ~JunctionScratch() { free(rec.data); }
};

uint32_t cigarAt(const Read& read, int k) { return bamrec_cigar_at(read.cigar, k); }

// Index of the first (last) operator that is not a hard clip, -1 when none.
int firstNonHard(const Read& read) {
    for (int k = 0; k < read.nCigar; ++k)
        if (splitOpOf(cigarAt(read, k)) != kBamCigarH) return k;
    return -1;
}
int lastNonHard(const Read& read) {
    for (int k = read.nCigar - 1; k >= 0; --k)
        if (splitOpOf(cigarAt(read, k)) != kBamCigarH) return k;
    return -1;
}
int64_t leadingSoftClip(const Read& read) {
    const int k = firstNonHard(read);
    return k >= 0 && splitOpOf(cigarAt(read, k)) == kBamCigarS ? splitLenOf(cigarAt(read, k)) : 0;
}
// A CIGAR of one soft clip counts it once, as the leading one.
int64_t trailingSoftClip(const Read& read) {
    const int k = lastNonHard(read);
    return k >= 0 && k != firstNonHard(read) && splitOpOf(cigarAt(read, k)) == kBamCigarS ? splitLenOf(cigarAt(read, k)) : 0;
}
// D and N next to a hard clip join it; a padding there pads nothing (SAM
// allows it only between real operators) and is dropped.
bool foldsIntoClip(int op) { return op == kBamCigarD || op == kBamCigarN || op == kBamCigarP; }
// Summed length of the leading H and S operators.
int64_t leadingClips(const std::vector<uint32_t>& cigar) {
    int64_t n = 0;
    for (uint32_t c : cigar) {
        if (splitOpOf(c) != kBamCigarH && splitOpOf(c) != kBamCigarS) break;
        n += splitLenOf(c);
    }
    return n;
}

}  // namespace

void SplitPiece::resetRanges() {
    // Soft-clipped bases count as if they were aligned: a read at 100 with 5S45M covers 95 to 150.
    unclippedStart = int64_t(read->pos) - leadingSoftClip(*read);
    unclippedEnd = int64_t(read->end) + trailingSoftClip(*read);
    // A soft clip can reach before position 0, where the kept range has to begin; hasPendingClip
    // and applyClip both treat that gap as no clip.
    keptBegin = std::max<int64_t>(unclippedStart, 0);
    keptEnd = unclippedEnd;
}

bool SplitPiece::hasPendingClip() const {
    if (keptEnd != unclippedEnd) return true;
    if (keptBegin == unclippedStart) return false;
    return !(unclippedStart < 0 && keptBegin == 0);
}

int64_t foldClipNeighbours(std::vector<uint32_t>& cigar) {
    int64_t folded = 0;
    if (!cigar.empty() && splitOpOf(cigar.front()) == kBamCigarH) {
        // 10H3D20M becomes 13H20M and 3 is returned. makeSection adds the 3 to the position,
        // because the first aligned base lies that much further on.
        while (cigar.size() > 1 && foldsIntoClip(splitOpOf(cigar[1]))) {
            if (splitOpOf(cigar[1]) != kBamCigarP) {
                folded += splitLenOf(cigar[1]);
                cigar[0] = splitWord(splitLenOf(cigar[0]) + splitLenOf(cigar[1]), kBamCigarH);
            }
            cigar.erase(cigar.begin() + 1);
        }
    }
    if (cigar.size() > 1 && splitOpOf(cigar.back()) == kBamCigarH) {
        while (cigar.size() > 1) {
            const size_t k = cigar.size() - 2;
            if (!foldsIntoClip(splitOpOf(cigar[k]))) break;
            if (splitOpOf(cigar[k]) != kBamCigarP) cigar.back() = splitWord(splitLenOf(cigar.back()) + splitLenOf(cigar[k]), kBamCigarH);
            cigar.erase(cigar.begin() + long(k));
        }
    }
    return folded;
}

JunctionSplitter::~JunctionSplitter() {
    for (SplitPiece& p : pieces)
        if (p.owned) delete p.read;
    if (scratch_) bam_record_free(scratch_);
}

void JunctionSplitter::reset(const StepReference& ref) {
    for (SplitPiece& p : pieces)
        if (p.owned) delete p.read;
    pieces.clear();
    splices.clear();
    byStart.clear();
    byEnd.clear();
    ref_ = ref;
}

Read* JunctionSplitter::makeRead(const Read& source, int32_t pos, const std::vector<uint32_t>& cigar, int offset,
                                 int length, const BamRecord* sourceRecord) {
    if (!scratch_) {
        scratch_ = bam_record_alloc();
        if (!scratch_) throw std::bad_alloc();
    }
    // The source's aux fields, through its own record.
    JunctionScratch converted;
    if (!sourceRecord) {
        source.toBam(converted.rec);
        sourceRecord = &converted.rec;
    }
    const BamRecord& own = *sourceRecord;
    const char* bases = source.sequence();
    const uint8_t* quals = source.qualities();
    if (bam_record_set(scratch_, source.name, source.flag, source.tid, pos, source.mapq, uint32_t(cigar.size()),
                       cigar.data(), source.mateTid, source.matePos, source.isize, length,
                       bases ? bases + offset : nullptr, quals ? quals + offset : nullptr, own.l_aux,
                       bamrec_aux(&own)) < 0)
        throw std::runtime_error(std::string("cannot build a record for read ") + source.name);
    cutPerBaseFields(source.seqLen, offset, length);
    if (refreshTags) refreshTags(refreshContext, *scratch_);
    return BAMRead::make(scratch_, source.readGroup, false);
}

void JunctionSplitter::cutPerBaseFields(int sourceLength, int offset, int length) {
    // Insertion and deletion qualities hold one character per base: a
    // section keeps those of its own bases, as it keeps their qualities. A
    // field of another length does not describe the bases; it stays as is.
    if (offset == 0 && length == sourceLength) return;
    for (const char* tag : {"BI", "BD"}) {
        const uint8_t* field = bam_aux_find(scratch_, tag);
        if (!field || *field != 'Z') continue;
        const char* text = reinterpret_cast<const char*>(field + 1);
        // The search for the terminator is bounded by the record's data, so a field without one is
        // skipped instead of being read past the buffer.
        const size_t room = size_t(scratch_->data + scratch_->data_len - (field + 1));
        const void* nul = std::memchr(text, 0, room);
        if (!nul || size_t(static_cast<const char*>(nul) - text) != size_t(sourceLength)) continue;
        // The slice is copied out first because text points into the record that the replacement
        // rewrites. The length passed on includes the terminating NUL.
        fieldScratch_.assign(text + offset, size_t(length));
        bam_aux_replace(scratch_, tag, 'Z', int(fieldScratch_.size() + 1),
                        reinterpret_cast<const uint8_t*>(fieldScratch_.c_str()));
    }
}

SplitPiece JunctionSplitter::makeSection(const Read& read, int f, int t, int64_t b, int64_t d,
                                         const BamRecord* sourceRecord) {
    const int n = read.nCigar;
    int64_t length = 0;
    std::vector<uint32_t> cigar;
    int64_t spanToT = b;
    bool clipsOnly = true;
    for (int k = f; k < t; ++k) {
        const uint32_t c = cigarAt(read, k);
        cigar.push_back(c);
        if (consumesRead(splitOpOf(c))) length += splitLenOf(c);
        if (consumesRef(splitOpOf(c))) spanToT += splitLenOf(c);
        if (splitOpOf(c) != kBamCigarS && splitOpOf(c) != kBamCigarH) clipsOnly = false;
    }
    SplitPiece piece;
    // A section without bases (only deletions between two junctions) has
    // nothing to write, nor has one of clipped bases only (a soft clip
    // right before or after a junction): a record of clips alone aligns
    // nothing and is refused by SAM validators.
    if (length == 0 || clipsOnly) return piece;
    // Hard clips are measured in reference bases, introns included, so a section still spans the
    // whole read. From 10M100N20M at 1000 the first section becomes 10M120H at 1000; the second,
    // with b = 110 and d = 10, becomes 110H20M at 1110.
    if (f > 0) {
        const int64_t h = leadingSoftClip(read) + b;
        if (h > 0) cigar.insert(cigar.begin(), splitWord(h, kBamCigarH));
    }
    if (t < n - 1) {
        const int64_t h = trailingSoftClip(read) + (int64_t(read.end) - (int64_t(read.pos) + spanToT));
        if (h > 0) cigar.push_back(splitWord(h, kBamCigarH));
    }
    const int64_t folded = foldClipNeighbours(cigar);
    // A read stored without bases ("*") has none to hand to its sections
    // either: each section keeps its CIGAR and stays without bases.
    const bool hasBases = read.seqLen > 0;
    piece.read = makeRead(read, int32_t(read.pos + b + folded), cigar, hasBases ? int(d) : 0,
                          hasBases ? int(length) : 0, sourceRecord);
    piece.owned = true;
    piece.resetRanges();
    return piece;
}

void JunctionSplitter::applyClip(SplitPiece& piece) {
    if (!(piece.keptBegin < piece.keptEnd)) return;
    const Read& r = *piece.read;
    const int64_t readLength = r.seqLen;
    // front and back come from the unclipped range and then serve as offsets into the read's
    // bases. For 5S45M at 1000 kept from 1010, front is 1010 - 995 = 15.
    const int64_t front =
        std::max<int64_t>(0, (piece.unclippedStart < 0 && piece.keptBegin == 0) ? 0 : piece.keptBegin - piece.unclippedStart);
    const int64_t back = std::max<int64_t>(0, piece.unclippedEnd - piece.keptEnd);
    const int64_t keepFrom = front, keepTo = readLength - back;
    if (keepTo <= keepFrom) return;

    std::vector<uint32_t> old(size_t(r.nCigar));
    for (int k = 0; k < r.nCigar; ++k) old[size_t(k)] = cigarAt(r, k);
    int64_t oldLeadHard = 0, oldTrailHard = 0;
    for (uint32_t c : old) {
        if (splitOpOf(c) != kBamCigarH) break;
        oldLeadHard += splitLenOf(c);
    }
    for (auto it = old.rbegin(); it != old.rend() && splitOpOf(*it) == kBamCigarH; ++it) oldTrailHard += splitLenOf(*it);

    std::vector<uint32_t> kept;
    int64_t offset = 0, delBefore = 0, insBefore = 0, delAfter = 0, insAfter = 0;
    for (uint32_t c : old) {
        const int op = splitOpOf(c);
        const int64_t len = splitLenOf(c);
        if (op == kBamCigarH) continue;
        if (consumesRead(op) || op == kBamCigarN) {
            const int64_t a = offset, z = offset + len;
            const int64_t from = std::max(a, keepFrom), to = std::min(z, keepTo);
            if (to > from) kept.push_back(splitWord(to - from, op));
            if (op == kBamCigarI) {
                insBefore += std::max<int64_t>(0, std::min(z, keepFrom) - a);
                insAfter += std::max<int64_t>(0, z - std::max(a, keepTo));
            }
            offset = z;
        } else if (op == kBamCigarD || op == kBamCigarP) {
            // A deletion has no width in read bases, so the offset where it sits decides its side.
            // One exactly at keepFrom is kept here and can then be folded into the new hard clip
            // by foldClipNeighbours.
            if (offset >= keepFrom && offset < keepTo)
                kept.push_back(c);
            else if (op == kBamCigarD && offset < keepFrom)
                delBefore += len;
            else if (op == kBamCigarD)
                delAfter += len;
        }
    }
    // A clip that would leave soft-clipped bases only takes every aligned
    // base of the piece away: the piece stays as it is rather than becoming
    // a record that aligns nothing.
    if (std::all_of(kept.begin(), kept.end(), [](uint32_t c) { return splitOpOf(c) == kBamCigarS; })) {
        // Resetting the ranges drops the clip request, so split finds none pending. An empty kept
        // list ends up here too.
        piece.resetRanges();
        return;
    }
    std::vector<uint32_t> cigar;
    // The hard clip stands for the reference span removed, so cut deletions add to it and cut
    // insertions reduce it. For 10M2D40M at 1000 with front = 12, the D sits at offset 10, lead is
    // 12 + 2 = 14, the CIGAR becomes 14H38M and the position 1014, where base 12 was aligned.
    // insBefore is at most front, so lead does not go negative.
    const int64_t lead = front + oldLeadHard + delBefore - insBefore;
    const int64_t trail = back + oldTrailHard + delAfter - insAfter;
    if (lead != 0) cigar.push_back(splitWord(lead, kBamCigarH));
    cigar.insert(cigar.end(), kept.begin(), kept.end());
    if (trail != 0) cigar.push_back(splitWord(trail, kBamCigarH));
    foldClipNeighbours(cigar);
    int64_t pos = r.pos;
    // Clips the read already had lie before its position and must not move it again: from 5S45M at
    // 1000 to 15H35M the shift is 15 - 5 = 10. The new sum is taken after folding so that it
    // includes folded deletions.
    if (front > 0) pos += leadingClips(cigar) - leadingClips(old);

    // The new read is built before the old one is deleted, because r refers to the old one.
    Read* made = makeRead(r, int32_t(pos), cigar, int(keepFrom), int(keepTo - keepFrom));
    if (piece.owned) delete piece.read;
    piece.read = made;
    piece.owned = true;
    piece.resetRanges();
}

bool JunctionSplitter::checkOverhang(SplitPiece& piece, const Splice& splice) {
    int64_t length;
    bool atStart;
    // The piece has to cross one boundary and end strictly inside the intron. A section that stops
    // right at the junction, as those of the read that showed the splice do, has no overhang.
    if (piece.unclippedStart < splice.start && splice.start < piece.unclippedEnd && piece.unclippedEnd < splice.end) {
        length = piece.unclippedEnd - splice.start;
        atStart = false;
    } else if (splice.start < piece.unclippedStart && piece.unclippedStart < splice.end && splice.end < piece.unclippedEnd) {
        length = splice.end - piece.unclippedStart;
        atStart = true;
    } else {
        return false;
    }
    const Read& r = *piece.read;
    // Nor are the bases of an unmapped read clipped as an overhang.
    if (r.flag & 0x4) return false;
    // The half-read limit also turns away reads stored without bases: length is at least 1 by then
    // and seqLen / 2 is 0, so their sequence is not touched.
    if (length == 0 || length > settings.overhangMaxBases || length > r.seqLen / 2) return false;
    const int64_t from = atStart ? piece.unclippedStart : piece.unclippedEnd - length;
    if (!ref_.covers(from, from + length)) return false;
    const char* bases = r.sequence() + (atStart ? 0 : r.seqLen - length);
    const char* ref = ref_.bases + (from - ref_.begin);
    int64_t mismatches = 0;
    bool clip = false;
    for (int64_t k = 0; k < length; ++k) {
        if (bases[k] != ref[k] && ++mismatches > settings.overhangMaxMismatches) {
            clip = true;
            break;
        }
    }
    // An overhang within the mismatch limit is still clipped when at least half of it, rounded up,
    // disagrees. With a limit of 1 and one mismatch, length 2 is clipped (the threshold is 3 / 2 =
    // 1) and length 3 is kept (the threshold is 2).
    if (!clip && mismatches < (length + 1) / 2) return false;
    if (atStart)
        piece.keptBegin = splice.end;
    else
        piece.keptEnd = splice.start;
    applyClip(piece);
    return true;
}

void JunctionSplitter::recordSplice(const Splice& splice) {
    // A splice already seen has met the held pieces, and addPiece has checked the later ones
    // against it. applyClip changes a piece in place without resizing the vector, so the loop
    // below stays valid.
    if (!splices.insert(splice).second) return;
    for (SplitPiece& piece : pieces) checkOverhang(piece, splice);
    byStart[splice.start].insert(splice);
    byEnd[splice.end].insert(splice);
}

void JunctionSplitter::addPiece(SplitPiece piece) {
    std::set<Splice> near;
    // An overhang needs a splice boundary inside the piece, so one lookup by start and one by end
    // find every candidate. The set merges splices found by both. An intron that spans the whole
    // piece is no overhang.
    const int64_t lo = piece.unclippedStart - 1, hi = piece.unclippedEnd + 1;
    auto collect = [&](const std::map<int64_t, std::set<Splice>>& map) {
        for (auto it = map.lower_bound(lo); it != map.end() && it->first <= hi; ++it)
            for (const Splice& s : it->second)
                if (s.start < piece.unclippedEnd && s.end > piece.unclippedStart) near.insert(s);
    };
    collect(byStart);
    collect(byEnd);
    for (const Splice& s : near) checkOverhang(piece, s);
    pieces.push_back(piece);
}

void JunctionSplitter::place(SplitPiece piece, std::vector<SplitPiece>& direct) {
    // makeSection returns a piece without a read when a section has nothing to align.
    if (!piece.read) return;
    if (settings.ignoreOverhang)
        direct.push_back(piece);
    else
        addPiece(piece);
}

void JunctionSplitter::splitRead(Read* read, int64_t lower, int64_t upper, std::vector<SplitPiece>& direct) {
    // Sections start where the previous N ends: their reference and read
    // offsets are carried along, and the read is converted once for all of
    // its sections, so a read with many N operators costs linear time.
    int64_t r = read->pos, s = read->pos, q = 0, sq = 0;
    int lastN = -1;
    // An unmapped read aligns nothing, whatever CIGAR it still carries: it
    // is passed on whole, with no section and no splice of its own.
    const int n = (read->flag & 0x4) ? 0 : read->nCigar;
    JunctionScratch record;
    bool converted = false;
    auto section = [&](int t) {
        if (!converted) {
            read->toBam(record.rec);
            converted = true;
        }
        return makeSection(*read, lastN + 1, t, s - read->pos, sq, &record.rec);
    };
    for (int i = 0; i < n; ++i) {
        const uint32_t c = cigarAt(*read, i);
        const int op = splitOpOf(c);
        if (op == kBamCigarN) {
            // The section has to be placed before lastN, s and sq move on. For 10M100N20M at 1000
            // the N is met at r = 1010: section [1000, 1010) is placed, splice [1010, 1110) is
            // recorded, and the next section starts with s = 1110 and sq = 10.
            if (s < upper && lower < r) place(section(i), direct);
            const Splice splice{r, r + splitLenOf(c)};
            if (!settings.ignoreOverhang && lower < splice.end && r < upper) recordSplice(splice);
            lastN = i;
            r += splitLenOf(c);
            s = r;
            sq = q;
        } else {
            if (consumesRef(op)) r += splitLenOf(c);
            if (consumesRead(op)) q += splitLenOf(c);
        }
    }
    if (lastN >= 0) {
        if (s < upper && lower < r) place(section(read->nCigar), direct);
        return;
    }
    SplitPiece piece;
    // The input read is handed on uncopied and not owned; a clip puts an owned read in its place.
    piece.read = read;
    piece.owned = false;
    piece.resetRanges();
    place(piece, direct);
}

void JunctionSplitter::split(int64_t o, int64_t m, const std::list<Read*>& reads, const StepReference& ref,
                             std::vector<SplitPiece>& out, int& pieceCount, int& spliceCount) {
    reset(ref);
    out.clear();
    // Sections and splices up to readahead outside the step still take part, so overhangs near its
    // edges meet their junctions. The overlap test at the end drops the pieces that lie outside.
    const int64_t lower = std::max<int64_t>(0, o - settings.readahead), upper = m + settings.readahead;
    std::vector<SplitPiece> list;
    // Frees the reads still owned when an exception leaves the function early. On a normal end the
    // last loop has cleared every flag.
    struct Cleanup {
        std::vector<SplitPiece>& list;
        ~Cleanup() {
            for (SplitPiece& p : list)
                if (p.owned) delete p.read;
        }
    } cleanup{list};
    for (Read* read : reads) splitRead(read, lower, upper, list);
    pieceCount = settings.ignoreOverhang ? 0 : int(pieces.size());
    spliceCount = settings.ignoreOverhang ? 0 : int(splices.size());
    // Ownership moves with the copies: pieces is cleared right after, so that only list still owns
    // the reads.
    list.insert(list.end(), pieces.begin(), pieces.end());
    pieces.clear();
    for (SplitPiece& piece : list) {
        if (piece.hasPendingClip()) applyClip(piece);
        const int64_t start = piece.read->pos;
        // A read that covers no reference base still takes up one position here, so its start
        // decides whether it belongs to the step.
        const int64_t end = std::max<int64_t>(piece.read->end, start + 1);
        if (end > o && start < m) {
            // The copy in out keeps its owned flag for the caller; only the one in list is cleared
            // below.
            out.push_back(piece);
        } else if (piece.owned) {
            delete piece.read;
        }
        piece.owned = false;  // handed on or deleted
    }
}
