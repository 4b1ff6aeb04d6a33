/*
 * Keeps read ends and their text in memory that never moves, groups the ends by read name into
 * pairs, and indexes those pairs for breakpoint searches. AddPE takes the ends one at a time and
 * marks a pair broken as soon as they disagree. FilterPairs then erases broken and incomplete
 * pairs, and GenerateSortedMates files the rest by sample, type, strand and contig, sorted by
 * start. Index entries point at pairs inside the map, so filter first: erasing a pair after
 * indexing leaves its entries dangling. The Collect functions turn a breakpoint into position
 * windows and look those up.
 */
#include "algo/TNsv/svpairs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace sv {

// Chunks are raw aligned_alloc memory, so the count_ reads constructed in them are destroyed by
// hand before the chunks are freed.
LocalReadArena::~LocalReadArena() {
    for (size_t i = 0; i < count_; ++i)
        chunks_[i / kChunk][i % kChunk].~LocalRead();
    for (LocalRead* c : chunks_)
        free(c);
}

LocalRead& LocalReadArena::emplace_back() {
    // True when every chunk is full and also on the first call, when there are none. Growth adds a
    // chunk and leaves the old ones in place, so pointers to earlier reads stay valid.
    if (count_ == chunks_.size() * kChunk) {
        // 2 MB aligned so the kernel can back a chunk with huge pages.
        void* mem = aligned_alloc(2 << 20, kChunkBytes);
        if (!mem)
            throw std::bad_alloc();
        madvise(mem, kChunkBytes, MADV_HUGEPAGE);  // a hint: failure changes nothing
        chunks_.push_back(static_cast<LocalRead*>(mem));
    }
    LocalRead* r = new (&chunks_[count_ / kChunk][count_ % kChunk]) LocalRead();
    ++count_;
    return *r;
}

const char* TextArena::store(const char* s, size_t n) {
    // The extra byte is for the terminator. What is left of the current block is abandoned, and a
    // text longer than kBlock gets a block of its own size. Blocks are never reallocated, so
    // returned pointers last as long as the arena.
    if (n + 1 > left_) {
        const size_t size = std::max(kBlock, n + 1);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        next_ = blocks_.back().get();
        left_ = size;
    }
    char* out = next_;
    memcpy(out, s, n);
    out[n] = '\0';
    next_ += n + 1;
    left_ -= n + 1;
    return out;
}

// Equal names give the same pointer, which lets the index sort skip most text comparisons. The
// last name is tried first, so a run of lines on one contig needs no lookup.
const std::string* PairEvidence::contigName(std::string_view name) {
    if (lastContig && *lastContig == name)
        return lastContig;
    auto it = contigNames.find(name);
    if (it == contigNames.end())
        it = contigNames.emplace(name).first;
    return lastContig = &*it;
}

void PairEnds::push_back(const LocalRead* r) {
    if (size_ < 2) {
        // The third end and later ones go to more_, which is allocated only when needed.
        inPlace_[size_] = r;
    } else {
        if (!more_)
            more_ = std::make_unique<std::vector<const LocalRead*>>();
        more_->push_back(r);
    }
    ++size_;
}

void PairEnds::resize(size_t n, const LocalRead* fill) {
    while (size_ > n) {
        // Tested before size_ drops: above two, the last end lives in more_; otherwise lowering
        // size_ is enough.
        if (size_ > 2)
            more_->pop_back();
        --size_;
    }
    while (size_ < n)
        push_back(fill);
}

// The first end fixes the pair's type and sample; later ends must match both. A mismatch breaks
// the pair for good: further ends are refused, and FilterPairs erases it.
bool ReadPair::AddPE(const LocalRead* pe, DISCORDANTREADPAIRCOMB type, int NF) {
    if (broken)
        return false;
    if (type >= ALL_DISCORDANT || (DisType != ALL_DISCORDANT && DisType != type) ||
        (NormalFlag != -1 && NormalFlag != NF)) {
        broken = true;
        return false;
    }
    DisType = type;
    NormalFlag = int8_t(NF);
    name = pe->name.data();  // NUL-terminated in the evidence's text
    int forward = pe->forward() ? 1 : 0;
    if (type == ABNORMAL_ISIZE) {
        // The slot is the strand: 0 reverse, 1 forward. A missing end stays null, which is how
        // FilterPairs recognises an incomplete pair.
        PEs.resize(2, nullptr);
        // A filled slot means a second read of the same strand under this name.
        if ((ForwardFlag != -1 && forward == ForwardFlag) || PEs[size_t(forward)]) {
            broken = true;
            return false;
        }
        PEs[size_t(forward)] = pe;
    } else {
        // For the other types all ends must share one strand, so ForwardFlag describes the whole
        // pair.
        if (ForwardFlag != -1 && forward != ForwardFlag) {
            broken = true;
            return false;
        }
        PEs.push_back(pe);
    }
    ForwardFlag = int8_t(forward);
    return true;
}

// Cuts the line in place; the fields point into it and live only as long as it does. Empty fields
// are kept: "a", tab, tab, "b" gives "a", "" and "b", and an empty line gives one empty field.
void SplitTabs(char* line, std::vector<char*>& fields) {
    fields.clear();
    fields.push_back(line);
    for (char* p = line; *p; ++p) {
        if (*p == '\t') {
            *p = '\0';
            fields.push_back(p + 1);
        }
    }
}

std::vector<char*> SplitTabs(char* line) {
    std::vector<char*> fields;
    SplitTabs(line, fields);
    return fields;
}

void FilterPairs(PairMap& pairs, bool verbose) {
    if (verbose)
        fprintf(stderr, "Before filtering, there are %zu pair ends\n", pairs.size());
    size_t leftOut = 0;
    for (auto it = pairs.begin(); it != pairs.end();) {
        ReadPair& p = it->second;
        bool erase = false;
        if (p.broken) {
            erase = true;
            ++leftOut;
        } else if (p.DisType == ABNORMAL_ISIZE || p.DisType == SAME_STRAND) {
            // An absent mate is not an inconsistency, so these pairs go without being counted in
            // the warning.
            if (p.PEs.size() != 2 || !p.PEs[0] || !p.PEs[1]) {
                erase = true;
            } else {
                LocalRead* a = const_cast<LocalRead*>(p.PEs[0]);
                LocalRead* b = const_cast<LocalRead*>(p.PEs[1]);
                // Each end must name the other's start: starts 100 and 500 need mate starts 500
                // and 100.
                if (a->mateStart != b->start || b->mateStart != a->start) {
                    // Two reads that share a name but are not mates.
                    erase = true;
                    ++leftOut;
                } else {
                    // An end's own line gives only its mate's start, so the mate's end can be
                    // filled in only here, with both ends at hand.
                    a->mateEnd = b->end;
                    b->mateEnd = a->end;
                }
            }
        } else if (p.DisType == MATE_UNMAPPED && p.PEs.size() != 1) {
            erase = true;
            ++leftOut;
        }
        it = erase ? pairs.erase(it) : std::next(it);
    }
    if (leftOut)
        fprintf(stderr, "Warning: %zu read names with inconsistent pair lines left out\n", leftOut);
    if (verbose)
        fprintf(stderr, "After filtering, there are %zu pair ends\n", pairs.size());
}

void GenerateSortedMates(PairMap& pairs, PairIndex& index) {
    static const std::string noMate;
    for (auto& sample : index)
        for (auto& type : sample)
            for (auto& group : type)
                group.clear();
    for (auto& [name, p] : pairs) {
        if (p.NormalFlag < 0 || p.NormalFlag > 1)
            continue;
        SamplePairIndex& s = index[size_t(p.NormalFlag)];
        switch (p.DisType) {
        case ABNORMAL_ISIZE:
        case SAME_STRAND:
            if (p.PEs.size() != 2 || !p.PEs[0] || !p.PEs[1])
                continue;
            // The pair is filed once under each end, so a search can begin at either breakpoint.
            for (size_t i = 0; i < 2; ++i) {
                const LocalRead* t = p.PEs[i];
                const LocalRead* m = p.PEs[1 - i];
                // Slots of an ABNORMAL_ISIZE pair already are strands; the ends of a SAME_STRAND
                // pair share ForwardFlag.
                size_t g = p.DisType == ABNORMAL_ISIZE ? i : size_t(p.ForwardFlag);
                s[size_t(p.DisType)][g][*t->contig].push_back({t->start, m->start, m->contig, &p});
            }
            break;
        case MATE_UNMAPPED: {
            if (p.PEs.size() != 1)
                continue;
            const LocalRead* t = p.PEs[0];
            // noMate is static, so the sort can dereference mateContig here too.
            s[2][size_t(p.ForwardFlag)][*t->contig].push_back({t->start, 0, &noMate, &p});
            break;
        }
        default:
            fprintf(stderr, "Unrecognized pair mode: %d\n", int(p.DisType));
            break;
        }
    }
    // Stable: the pairs of one key stay in the order they were filed.
    for (auto& sample : index)
        for (auto& type : sample)
            for (auto& group : type)
                for (auto& [contig, entries] : group)
                    std::stable_sort(entries.begin(), entries.end(), [](const PairEntry& a, const PairEntry& b) {
                        if (a.start != b.start)
                            return a.start < b.start;
                        if (a.mateContig != b.mateContig) {
                            int c = a.mateContig->compare(*b.mateContig);
                            if (c != 0)
                                return c < 0;
                        }
                        return a.mateStart < b.mateStart;
                    });
}

namespace {

// Both bounds are inclusive.
struct Window {
    uint32_t lo, hi;
};

uint32_t addClamped(uint32_t a, uint64_t b) {
    uint64_t s = uint64_t(a) + b;
    return s > UINT32_MAX ? UINT32_MAX : uint32_t(s);
}

// Reads on the left of a breakpoint: [pos - e - 1, pos + d - 1].
Window leftWindow(uint32_t pos, uint32_t d, uint32_t e) {
    // With pos 1000, d 300 and e 10 the window is 989 to 1299. When pos <= e the unsigned
    // subtraction would wrap, so the window starts at 0.
    uint32_t lo = pos <= e ? 0 : pos - e - 1;
    uint64_t hi = uint64_t(pos) + d;
    return {lo, hi == 0 ? 0 : addClamped(0, hi - 1)};
}

// Reads on the right of a breakpoint: [pos - d - f, pos + e].
Window rightWindow(uint32_t pos, uint32_t d, uint32_t e, uint32_t f) {
    // Summed in 64 bits so that d + f cannot wrap. With pos 1000, d 300, e 10 and f 100 the window
    // is 600 to 1010.
    uint64_t back = uint64_t(d) + f;
    uint32_t lo = pos < back ? 0 : uint32_t(pos - back);
    return {lo, addClamped(pos, e)};
}

}  // namespace

std::vector<ReadPair*> CollectBreakpointPairs(const SamplePairIndex& sampleIndex, char side, char mateSide,
                                              const std::string& contig, uint32_t pos,
                                              const std::string& mateContig, uint32_t matePos, uint32_t d,
                                              uint32_t e, uint32_t f) {
    std::vector<ReadPair*> out;
    // Equal sides mean ends on one strand, type 1; different sides mean opposite strands, type 0.
    // Side R selects forward reads, matching the groups GenerateSortedMates fills.
    size_t type = side == mateSide ? 1 : 0;
    size_t group = side == 'R' ? 1 : 0;
    const PairContigMap& map = sampleIndex[type][group];
    auto c = map.find(contig);
    if (c == map.end())
        return out;
    Window w = side == 'L' ? leftWindow(pos, d, e) : rightWindow(pos, d, e, f);
    Window mw = mateSide == 'R' ? rightWindow(matePos, d, e, f) : leftWindow(matePos, d, e);
    ForEntries(c->second, w.lo, w.hi, [&](const PairEntry& e) {
        // The contig is compared as text, since the caller's string need not be the shared one
        // from contigName.
        if (e.mateStart >= mw.lo && e.mateStart <= mw.hi && *e.mateContig == mateContig)
            out.push_back(e.pair);
    });
    return out;
}

void FindBreakpointPairs(const PairIndex& index, char side, char mateSide, const std::string& contig, uint32_t pos,
                         const std::string& mateContig, uint32_t matePos, std::vector<ReadPair*>& tumourOut,
                         std::vector<ReadPair*>& normalOut, uint32_t d, uint32_t e, uint32_t f) {
    // Sample 1 is the tumour and sample 0 the normal; both output lists are replaced, not
    // extended.
    tumourOut = CollectBreakpointPairs(index[1], side, mateSide, contig, pos, mateContig, matePos, d, e, f);
    normalOut = CollectBreakpointPairs(index[0], side, mateSide, contig, pos, mateContig, matePos, d, e, f);
}

StrandPairLists CollectUnmappedMatePairs(const SamplePairIndex& sampleIndex, const std::string& contig, uint32_t pos,
                                         uint32_t b, uint32_t c, uint32_t d) {
    StrandPairLists out;
    for (size_t g = 0; g < 2; ++g) {
        const PairContigMap& map = sampleIndex[2][g];
        auto it = map.find(contig);
        if (it == map.end())
            continue;
        // b, c and d act as d, e and f do in CollectBreakpointPairs; reverse reads use the left
        // window and forward reads the right one. A contig without reads on a strand leaves that
        // list empty.
        Window w = g == 0 ? leftWindow(pos, b, c) : rightWindow(pos, b, c, d);
        ForEntries(it->second, w.lo, w.hi, [&](const PairEntry& e) { out[g].push_back(e.pair); });
    }
    return out;
}

void FindUnmappedMatePairs(const PairIndex& index, const std::string& contig, uint32_t pos,
                           StrandPairLists& tumourOut, StrandPairLists& normalOut, uint32_t b, uint32_t c,
                           uint32_t d) {
    tumourOut = CollectUnmappedMatePairs(index[1], contig, pos, b, c, d);
    normalOut = CollectUnmappedMatePairs(index[0], contig, pos, b, c, d);
}

}  // namespace sv
