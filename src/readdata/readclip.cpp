// Read clips: the three clip builders, mate links with the quality fix over
// shared bases, the clip order and the per-region clip vectors.
//
// Reference positions are unsigned 32-bit (Locus) and read offsets signed
// 32-bit; where the two meet in one expression the arithmetic is unsigned
// and wraps, and position comparisons are unsigned, so the results match the
// callers' own position arithmetic to the bit.
#include "readdata/readclip.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "readdata/bamrecord.h"
#include "readdata/cigarwalk.h"

namespace {

inline uint32_t opCode(const Read& r, int i) { return bamrec_op(bamrec_cigar_at(r.cigar, i)); }
inline Locus opLength(const Read& r, int i) { return bamrec_oplen(bamrec_cigar_at(r.cigar, i)); }

// The read's soft clips counted as if aligned: the leading clip would start
// at clipStart (never below 0; `beforeZero` of its bases would lie before
// position 0) and the trailing clip would end at clipEnd.
struct SoftClipFrame {
    Locus clipStart;
    Locus clipEnd;
    int beforeZero;
};

SoftClipFrame softClipFrame(const Read& r) {
    SoftClipFrame f{Locus(r.pos), Locus(r.end), 0};
    for (int i = 0; i < r.nCigar; ++i) {
        uint32_t code = opCode(r, i);
        if (code == kBamCigarH) continue;
        if (code != kBamCigarS) break;
        Locus n = opLength(r, i);
        if (n > f.clipStart) {
            f.beforeZero = std::max(f.beforeZero, int(n - f.clipStart));
            f.clipStart = 0;
        } else {
            f.clipStart -= n;
        }
    }
    for (int i = r.nCigar - 1; i >= 0; --i) {
        uint32_t code = opCode(r, i);
        if (code == kBamCigarH) continue;
        if (code != kBamCigarS) break;
        f.clipEnd += opLength(r, i);
    }
    return f;
}

inline bool isReverse(const Read& r) { return (r.flag & 0x10) != 0; }

// Paired with both reads mapped, mates on opposite strands and an insert
// size: the fragment's ends are known, so bases read past them are adapter.
inline bool facesMate(const Read& r) {
    return r.isize != 0 && (r.flag & 0xd) == 0x1 && ((r.flag & 0x20) != 0) != isReverse(r);
}

// Whether the fragment end lies where the read could run past it: a reverse
// read ends after its mate's start, a forward read starts no later than its
// mate's start plus the insert size.
inline bool readsIntoAdapter(const Read& r) {
    if (isReverse(r)) return Locus(r.matePos) + 1 < Locus(r.end);
    return int64_t(Locus(r.pos)) <= int64_t(Locus(r.matePos)) + r.isize;
}

inline Locus absIsize(const Read& r) {
    return r.isize < 0 ? 0u - Locus(r.isize) : Locus(r.isize);
}

// Bases past the fragment's end are adapter: a reverse read's limits start
// no earlier than its mate, a forward read's end within the insert size.
inline void limitToFragment(const Read& r, Locus& startLim, Locus& endLim) {
    if (isReverse(r)) {
        if (startLim < Locus(r.matePos)) startLim = Locus(r.matePos);
    } else {
        endLim = std::min(endLim, startLim + absIsize(r) + 1);
    }
}

// Where a start walk to x stopped at a deletion the clip starts after it.
inline Locus startAfterDeletion(const Read& r, const CigarWalk& w, Locus x) {
    int s = w.stopOp();
    if (s < r.nCigar && opCode(r, s) == kBamCigarD) return w.stopRef() + opLength(r, s);
    return x;
}

// Where an end walk to x stopped inside a deletion, or right after one, the
// clip ends where the deletion starts.
inline Locus endBeforeDeletion(const Read& r, const CigarWalk& w, Locus x) {
    if (w.inDeletion()) return w.stopRef();
    int s = w.stopOp();
    if (w.stopRef() == x && s > 0 && s <= r.nCigar && opCode(r, s - 1) == kBamCigarD)
        return x - opLength(r, s - 1);
    return x;
}

// The read laid over the reference with its soft clips counted as aligned
// from clipStart to clipEnd: bases before alignBeg and after alignEnd map
// linearly, the rest through the CIGAR from alignBeg.
struct ClipMap {
    const Read& read;
    CigarWalk walk;
    Locus clipStart, clipEnd, alignBeg, alignEnd;
    int seqLen;

    // Read offset of position x. An insertion right before a start belongs
    // to it; a start that falls on a deletion moves to its end, an end that
    // falls inside or right after one moves to its start.
    int offsetOf(Locus& x, bool isStart) {
        if (x <= alignBeg) return int(x - clipStart);
        if (x >= alignEnd) return int(Locus(seqLen) + x - clipEnd);
        if (isStart) {
            int k = walk.readOffsetWithInsertion(x);
            x = startAfterDeletion(read, walk, x);
            return k;
        }
        int k = walk.readOffset(x);
        x = endBeforeDeletion(read, walk, x);
        return k;
    }
    // Position of read offset k; an end leaves out a deletion right before k.
    Locus positionOf(int k, bool isStart) {
        if (Locus(k) <= alignBeg - clipStart) return clipStart + Locus(k);
        if (Locus(k) >= Locus(seqLen) + alignEnd - clipEnd) return Locus(k) + clipEnd - Locus(seqLen);
        return isStart ? walk.refPosition(k) : walk.refPositionBeforeDeletion(k);
    }
};

// The fields every builder sets; the mate link starts empty.
inline void setClip(ReadClip& out, const Read* read, int readBeg, int readEnd, Locus refBeg,
                    Locus refEnd) {
    out.read = const_cast<Read*>(read);
    out.readBeg = readBeg;
    out.readEnd = readEnd;
    out.refBeg = refBeg;
    out.refEnd = refEnd;
    out.mate = nullptr;
}

// Offsets handed out never leave the read, whatever its CIGAR claims.
inline int clampOffset(int v, int seqLen) {
    return v < 0 ? 0 : (v > seqLen ? std::max(seqLen, 0) : v);
}

}  // namespace

bool Read::clipToWindow(Locus beg, Locus endPos, ReadClip& out) const {
    const Locus start = Locus(pos), stop = Locus(end);
    const Locus wBeg = std::max(beg, start), wEnd = std::min(endPos, stop);
    if (wBeg >= wEnd) return false;
    CigarWalk walk(*this);
    int readBeg = 0;
    Locus refBeg = wBeg;
    if (start < wBeg) {
        readBeg = walk.readOffsetWithInsertion(wBeg);
        refBeg = startAfterDeletion(*this, walk, wBeg);
    } else if (nCigar > 0 && opCode(*this, 0) == kBamCigarD) {
        // The walk sits on the first operation, so a leading soft clip
        // belongs to the clip and a leading deletion is skipped.
        refBeg = start + opLength(*this, 0);
    }
    if (refBeg >= wEnd) return false;
    int readEnd = walk.readOffset(wEnd);
    Locus refEnd = endBeforeDeletion(*this, walk, wEnd);

    setClip(out, this, clampOffset(readBeg, seqLen), clampOffset(readEnd, seqLen), refBeg, refEnd);
    out.alignBeg = refBeg;
    out.alignEnd = refEnd;
    return true;
}

bool Read::getClip(Locus beg, Locus endPos, uint8_t minQual, ReadClip& out,
                   bool alignedOnly) const {
    const int L = seqLen;
    if (L <= 0) return false;
    // Low-quality ends; a base of exactly minQual is good.
    const uint8_t* q = qualities();
    int lo = 0, hi = L;
    auto trimLowQualityEnds = [&] {
        while (lo < L && q[lo] < minQual) ++lo;
        while (hi > lo && q[hi - 1] < minQual) --hi;
        return lo < hi;
    };

    // Most reads are one aligned stretch over all their bases: no soft clip
    // and no frame shift, and offsets and positions map one to one, as the
    // walk below would map them. Their span does not depend on the
    // qualities, so a read beside the window is turned down before its
    // qualities are read (most reads of a region lie beside a small window).
    if (isOneAlignedRun()) {
        const Locus start = Locus(pos);
        Locus startLim = start, endLim = Locus(end);
        if (facesMate(*this) && readsIntoAdapter(*this)) limitToFragment(*this, startLim, endLim);
        Locus refBeg = std::max(startLim, beg), refEnd = std::min(endPos, endLim);
        if (refBeg >= refEnd) return false;
        if (!trimLowQualityEnds()) return false;
        int readBeg = int(refBeg - start);
        if (readBeg < lo) {
            readBeg = lo;
            refBeg = start + Locus(lo);
            if (refBeg >= refEnd) return false;
        }
        int readEnd = int(refEnd - start);
        if (readEnd > hi) {
            readEnd = hi;
            refEnd = start + Locus(hi);
        }
        if (readBeg >= readEnd) return false;
        setClip(out, this, readBeg, readEnd, refBeg, refEnd);
        out.alignBeg = start;
        out.alignEnd = Locus(end);
        return true;
    }

    if (!trimLowQualityEnds()) return false;
    const SoftClipFrame f = softClipFrame(*this);
    lo = std::max(lo, f.beforeZero);
    Locus clipStart = f.clipStart, clipEnd = f.clipEnd;
    Locus alignBeg = Locus(pos), alignEnd = Locus(end);
    // When every good base lies inside the leading soft clip, shift the frame
    // so that the last good base ends where the alignment starts.
    const Locus leadingClip = Locus(pos) - clipStart;
    if (Locus(hi) < leadingClip) {
        Locus d = leadingClip - Locus(hi);
        clipStart += d;
        clipEnd += d;
        alignBeg += d;
        alignEnd += d;
    }

    Locus startLim = alignBeg, endLim = alignEnd;
    if (facesMate(*this) && readsIntoAdapter(*this)) {
        // Soft-clipped bases inside the fragment are usable; adapter is not.
        if (!alignedOnly) {
            startLim = clipStart;
            endLim = clipEnd;
        }
        limitToFragment(*this, startLim, endLim);
    }

    Locus refBeg = std::max(startLim, beg), refEnd = std::min(endPos, endLim);
    if (refBeg >= refEnd) return false;

    ClipMap map{*this, CigarWalk(cigar, nCigar, alignBeg), clipStart, clipEnd, alignBeg,
                alignEnd, L};
    int readBeg = map.offsetOf(refBeg, true);
    if (readBeg < lo) {
        readBeg = lo;
        refBeg = map.positionOf(lo, true);
        if (refBeg >= refEnd) return false;
    }
    int readEnd = map.offsetOf(refEnd, false);
    if (readEnd > hi) {
        readEnd = hi;
        refEnd = map.positionOf(hi, false);
    }
    // lo <= readBeg and readEnd <= hi <= L: the clip stays inside the read.
    if (readBeg >= readEnd) return false;

    setClip(out, this, readBeg, readEnd, refBeg, refEnd);
    out.alignBeg = alignBeg;
    out.alignEnd = alignEnd;
    return true;
}

// The span of the read usable around a candidate indel of signed length
// eventLen at locus. Anchors: read offset m lies at position h (leading
// part), read offset L at position l (trailing part); g and o limit the span.
bool Read::computeClip(Locus beg, Locus endPos, Locus locus, int32_t eventLen, uint8_t minQual,
                       ReadClip& out) const {
    const Locus start = Locus(pos), stop = Locus(end);
    const SoftClipFrame f = softClipFrame(*this);
    int L = seqLen;
    Locus h = f.clipStart;
    int m = f.beforeZero;
    Locus l = f.clipEnd;
    Locus g = start, o = stop;
    CigarWalk walk(*this);

    if (facesMate(*this)) {
        if (isReverse(*this)) {
            const Locus mate = Locus(matePos);
            if (mate + 1 < stop) {
                g = std::max(start, mate);
                if (mate > start) {
                    m = int(Locus(m) + (mate - h));
                    h = mate;
                }
            }
        } else if (readsIntoAdapter(*this)) {
            o = std::min(stop, start + absIsize(*this) + 1);
        }
        if (o < stop) {
            L = int(Locus(L) - l + o);
            l = o;
        }
    }

    // Window end.
    if (h + 1 < endPos && endPos < Locus(L) + h - Locus(m)) {
        const int F = int(Locus(m) + endPos - h);
        if (Locus(F) <= g + Locus(m) - beg) {
            l = endPos;
            L = F;
            o = endPos;
        } else if (Locus(F) > Locus(L) - l + o) {
            l += Locus(F) - Locus(L);
            L = F;
        } else {
            o = l = walk.refPositionBeforeDeletion(F);
            L = F;
        }
    }

    // Window start.
    if (h + 1 < beg && beg < l) {
        if (beg < g) {
            m = int(Locus(m) + (beg - h));
            h = beg;
        } else if (beg >= o) {
            return false;
        } else {
            m = walk.readOffset(beg);
            h = g = beg;
        }
    }

    // Quality: the first and last bases above minQual inside [m, L).
    const uint8_t* q = qualities();
    const int scanEnd = std::min(L, seqLen);
    int j = std::max(m, 0);
    while (j < scanEnd && q[j] <= minQual) ++j;
    if (j >= scanEnd) return false;
    int k = scanEnd;
    while (q[k - 1] <= minQual) --k;

    Locus hj;  // position of j
    if (Locus(j) < Locus(m) + g - h) {
        hj = h + Locus(j) - Locus(m);
    } else if (Locus(j) >= Locus(L) - l + o) {
        hj = Locus(j) + l - Locus(L);
        g = hj;
    } else {
        hj = walk.refPosition(j);
        g = hj;
    }
    Locus w;  // position of k
    if (Locus(k) <= Locus(j) + g - hj) {
        w = hj + Locus(k) - Locus(j);
        o = w;
    } else if (Locus(k) > Locus(L) - l + o) {
        w = l + Locus(k) - Locus(L);
    } else {
        w = walk.refPositionBeforeDeletion(k);
        o = w;
    }
    if (g >= o) g = o = w;

    // Near the event the trimmed ends are kept whole; elsewhere the read
    // range shrinks to the limits.
    const Locus ev = Locus(eventLen);
    if ((locus - ev <= g && g <= locus + 1) || (locus < o && o <= locus + ev + 1)) {
        g = hj;
        o = w;
    } else {
        j = int(Locus(j) + (g - hj));
        k = int(Locus(k) + (o - w));
    }
    if (k <= j) return false;
    j = clampOffset(j, seqLen);
    k = clampOffset(k, seqLen);
    if (k <= j) return false;

    const Locus absEvent = eventLen < 0 ? 0u - ev : ev;
    Locus refBeg = g < absEvent ? 0 : g - absEvent;
    if (hj == start && nCigar > 0 && opCode(*this, 0) == kBamCigarI) {
        Locus n = opLength(*this, 0);
        refBeg = refBeg < n ? 0 : refBeg - n;
    }
    Locus refEnd = o + absEvent;
    if (w == stop && nCigar > 0 && opCode(*this, nCigar - 1) == kBamCigarI)
        refEnd += opLength(*this, nCigar - 1);

    // alignBeg and alignEnd are left as they were: these clips are scored
    // alone and never linked.
    setClip(out, this, j, k, refBeg, refEnd);
    return true;
}

bool ReadClip::linkMate(ReadClip& other) {
    ReadClip* a = this;
    ReadClip* b = &other;
    if (b->refBeg >= a->refEnd || b->refEnd <= a->refBeg) return false;
    if (a->refBeg > b->refBeg) std::swap(a, b);
    int t;  // where b starts inside a
    if (b->refBeg == a->refBeg) {
        t = 0;
    } else if (a->alignBeg >= b->refBeg) {
        t = int(b->refBeg - a->refBeg);
    } else if (a->alignEnd > b->refBeg) {
        CigarWalk walk(a->read->cigar, a->read->nCigar, a->alignBeg);
        t = walk.readOffset(b->refBeg) - a->readBeg;
    } else {
        t = int(b->refBeg - a->refEnd) + (a->readEnd - a->readBeg);
    }
    const int len = int(std::min(int64_t(a->readEnd) - a->readBeg - t,
                                 int64_t(b->readEnd) - b->readBeg));
    a->mate = b;
    a->overlapOffset = t;
    a->overlapLength = len;
    b->mate = a;
    b->overlapOffset = 0;
    b->overlapLength = len;
    return true;
}

const uint8_t* getClipQuals(uint8_t* buffer, const ReadClip& clip) {
    const uint8_t* own = clip.read->qualities() + clip.readBeg;
    const ReadClip* mate = clip.mate;
    if (!mate) return own;
    const int n = clip.readEnd - clip.readBeg;
    if (n <= 0) return buffer;
    std::memcpy(buffer, own, size_t(n));
    const int64_t off = clip.overlapOffset, mateOff = mate->overlapOffset;
    // Only bases inside both clips; linked clips always keep to them.
    const int64_t from = std::max<int64_t>({0, -off, -mateOff});
    const int64_t to = std::min<int64_t>(
        {clip.overlapLength, n - off, int64_t(mate->readEnd) - mate->readBeg - mateOff});
    const char* mine = clip.read->sequence() + clip.readBeg;
    const char* theirs = mate->read->sequence() + mate->readBeg;
    for (int64_t i = from; i < to; ++i) {
        uint8_t& qual = buffer[off + i];
        qual = mine[off + i] == theirs[mateOff + i] ? std::min<uint8_t>(qual, 20) : 0;
    }
    return buffer;
}

namespace {

// ReadClipLess as a three-way comparison: < 0, 0 (equivalent) or > 0.
inline int clipOrder(const ReadClip& a, const ReadClip& b) {
    if (a.refBeg != b.refBeg) return a.refBeg < b.refBeg ? -1 : 1;
    return a.read->compare(*b.read);
}

// ReadClipLess for the sorts here, where it can be inlined.
constexpr auto clipLess = [](const ReadClip& a, const ReadClip& b) { return clipOrder(a, b) < 0; };

}  // namespace

bool ReadClipLess(const ReadClip& a, const ReadClip& b) { return clipLess(a, b); }

namespace {

// Sorts clips that come nearly in order (reads in position order): a clip
// not after the one before goes into the sorted prefix by binary search.
// Without equivalent clips the sorted order is unique, so this is
// std::sort's result; false, clips partly moved, when two are equivalent
// (the same read twice), whose order std::sort alone decides, or when the
// clips are far from order and moving them would cost more than sorting.
bool sortNearlySorted(std::vector<ReadClip>& clips) {
    size_t movesLeft = 8 * clips.size() + 256;
    for (size_t i = 1; i < clips.size(); ++i) {
        const int c = clipOrder(clips[i - 1], clips[i]);
        if (c < 0) continue;
        if (c == 0) return false;
        const ReadClip moving = clips[i];
        auto at = std::upper_bound(clips.begin(), clips.begin() + ptrdiff_t(i), moving, clipLess);
        if (at != clips.begin() && clipOrder(*(at - 1), moving) == 0) return false;
        const size_t moves = size_t(clips.begin() + ptrdiff_t(i) - at);
        if (moves > movesLeft) return false;
        movesLeft -= moves;
        std::move_backward(at, clips.begin() + ptrdiff_t(i), clips.begin() + ptrdiff_t(i) + 1);
        *at = moving;
    }
    return true;
}

template <class Reads>
void makeClips(Locus beg, Locus end, uint8_t minQual, const Reads& reads, std::vector<ReadClip>& clips,
               bool alignedOnly) {
    clips.clear();
    if (reads.empty()) return;
    clips.reserve(reads.size());
    ReadClip clip;
    auto collect = [&] {
        for (Read* r : reads)
            if (r->getClip(beg, end, minQual, clip, alignedOnly)) clips.push_back(clip);
    };
    collect();
    if (sortNearlySorted(clips)) return;
    // std::sort from the reads' order, as always.
    clips.clear();
    collect();
    std::sort(clips.begin(), clips.end(), clipLess);
}

}  // namespace

void makeReadClipsOfTwoWindows(Locus beg1, Locus end1, Locus beg2, Locus end2, uint8_t minQual,
                               const std::list<Read*>& reads, std::vector<ReadClip>& first,
                               std::vector<ReadClip>& second, bool alignedOnly) {
    first.clear();
    second.clear();
    if (reads.empty()) return;
    first.reserve(reads.size());
    second.reserve(reads.size());
    ReadClip clip;
    for (Read* r : reads) {
        if (r->getClip(beg1, end1, minQual, clip, alignedOnly)) first.push_back(clip);
        if (r->getClip(beg2, end2, minQual, clip, alignedOnly)) second.push_back(clip);
    }
    // Either window's clips as makeReadClips sorts them, std::sort from the
    // reads' order included.
    if (!sortNearlySorted(first)) makeClips(beg1, end1, minQual, reads, first, alignedOnly);
    if (!sortNearlySorted(second)) makeClips(beg2, end2, minQual, reads, second, alignedOnly);
}

void makeReadClips(Locus beg, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, bool alignedOnly) {
    makeClips(beg, end, minQual, reads, clips, alignedOnly);
}

void makeReadClipsFromVector(Locus beg, Locus end, uint8_t minQual, const std::vector<Read*>& reads,
                             std::vector<ReadClip>& clips, bool alignedOnly) {
    makeClips(beg, end, minQual, reads, clips, alignedOnly);
}

void collectReadClips(Locus beg, Locus end, const std::list<Read*>& reads,
                      std::vector<ReadClip>& clips, std::vector<int>& mates) {
    clips.clear();
    mates.clear();
    if (reads.empty()) return;
    clips.reserve(reads.size());
    ReadClip clip;
    for (Read* r : reads)
        if (r->clipToWindow(beg, end, clip)) clips.push_back(clip);
    std::sort(clips.begin(), clips.end(), ReadClipLess);
    mates.assign(clips.size(), -1);
    // The first clip of a name stays in the table, so a third one pairs
    // with it too.
    std::unordered_map<std::string_view, int> first(10);
    for (int i = 0; i < int(clips.size()); ++i) {
        auto [it, inserted] = first.try_emplace(std::string_view(clips[i].read->name), i);
        if (inserted) continue;
        mates[i] = it->second;
        mates[it->second] = i;
    }
}

namespace {

// A hash of a read name for the mate table: eight bytes at a time, the few
// left one by one (names are short; only equal names must meet).
inline size_t mateNameHash(std::string_view name) {
    const size_t n = name.size();
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, name.data() + k, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    if (k < n) {
        uint64_t w = 0;
        for (size_t i = k; i < n; ++i) w |= uint64_t(uint8_t(name[i])) << (8 * (i - k));
        h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
        h ^= h >> 29;
    }
    return size_t(h);
}

// The name hash's upper half, made once per read (never 0: 0 means not yet).
inline uint32_t cachedNameHash(const Read& r) {
    uint32_t h = r.nameHash.load();
    if (h != 0) return h;
    h = uint32_t(uint64_t(mateNameHash(std::string_view(r.name))) >> 32);
    h += h == 0;
    r.nameHash.store(h);
    return h;
}

}  // namespace

void linkMateClips(std::vector<ReadClip>& clips) {
    // Open addressing on the read name, reused between calls. A slot keeps
    // its name once taken, as the index of a clip of that name: its clip
    // index while the name is open, -3 - the index once paired, so a third
    // clip of the name opens it again (as erasing would). Eight bytes a slot
    // keep the table of a region's clips in the nearest cache.
    struct Slot {
        uint32_t hash;  // the name's (cachedNameHash)
        int32_t clip;   // -2: never taken
    };
    thread_local std::vector<Slot> slots;
    size_t capacity = 16;
    while (capacity < 2 * clips.size()) capacity <<= 1;
    slots.assign(capacity, Slot{0, -2});
    const size_t mask = capacity - 1;
    for (int i = 0; i < int(clips.size()); ++i) {
        const Read* r = clips[i].read;
        if (r->matePos == -1 || Locus(r->matePos) >= clips[i].refEnd) continue;
        const uint32_t tag = cachedNameHash(*r);
        size_t k = tag & mask;
        for (;; k = (k + 1) & mask) {
            const Slot& slot = slots[k];
            if (slot.clip == -2) break;
            if (slot.hash != tag) continue;
            const int named = slot.clip >= 0 ? slot.clip : -3 - slot.clip;
            // Mates share their sample; a read of the same name in another
            // sample (a copied or simulated run) is a stranger, and so is
            // one of another read group that is the same segment of its
            // template (sameNameStrangers): each keeps a slot of its own.
            const Read* other = clips[size_t(named)].read;
            if (sampleOf(*other) == sampleOf(*r) && strcmp(r->name, other->name) == 0 &&
                !sameNameStrangers(*r, *other))
                break;
        }
        Slot& slot = slots[k];
        if (slot.clip < 0) {
            slot = Slot{tag, i};
            continue;
        }
        const int j = slot.clip;
        // A paired slot names its later read: a stranger of that read (the
        // same segment in another read group) probes on.
        slot.clip = -3 - i;
        clips[j].linkMate(clips[i]);
    }
}
