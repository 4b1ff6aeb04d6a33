// The aligned read every read-based algo sees: core fields copied out of a
// BAM record, pointers into the record's data block for the name, CIGAR and
// qualities, lazily decoded bases, and a derived flag byte so that one 32-bit
// mask filters by SAM flag bits and mapping facts together.
#pragma once
#include <cstddef>
#include <string_view>
#include <cstdint>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "driver/types.h"
#include "readdata/bamrecord.h"

struct ReadGroup;
struct ReadClip;

// Derived flag bits (`Read::extFlags`); shifted left by 16 in a filter mask.
enum : uint8_t {
    kExtMateOtherContig = 0x01,  // paired, mate mapped, on another contig
    kExtMapq255 = 0x04,
    kExtMapq0 = 0x08,
};

// A read is skipped when the mask shares a bit with this word.
inline uint32_t readFilterWord(uint8_t extFlags, uint16_t flag) {
    return (uint32_t(extFlags) << 16) | flag;
}

// 'N' indel qualities handed out for reads that carry no "BI"/"BD" tag.
static constexpr int kDefaultIndelQualsLength = 4096;
extern const char* const defaultIndelQuals;

class Read {
public:
    // One CIGAR block inside a reference window (see beginBlocks/nextBlock).
    struct BlockIter {
        uint32_t blockRefBeg;
        uint32_t refPos;
        uint32_t winBeg;
        uint32_t winEnd;
        uint32_t blockReadBeg;
        uint32_t readPos;
        uint32_t opIndex;
        uint32_t kindMask;
        uint32_t kind;
        uint32_t prevKind;
        uint32_t nextKind;
    };
    // Block kinds of the CIGAR operations; kNone for N, H, P and unknown codes.
    enum : uint32_t {
        kBlockAligned = 1,
        kBlockInsertion = 2,
        kBlockDeletion = 4,
        kBlockSoftClip = 16,
        kBlockNone = 0x80000000u,
    };

    Read() = default;
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read() {}

    virtual const char* sequence() const { return seqCache; }
    virtual const uint8_t* qualities() const { return quals; }
    // The record stores no base qualities (see ::qualitiesMissing).
    bool qualitiesMissing() const { return ::qualitiesMissing(qualities(), seqLen); }
    virtual const char* biQuals() const { return defaultIndelQuals; }
    virtual const char* bdQuals() const { return defaultIndelQuals; }
    virtual void toBam(BamRecord& out) const;
    // Loads the fields from a record whose data block the read then borrows:
    // the block must stay put while the read lives.
    virtual void fromBam(const BamRecord& rec);
    // fromBam for a record whose bam_record_end is already known.
    void fromBam(const BamRecord& rec, int32_t recordEnd);

    // Inline: the clip sorts call it for every pair of clips of one start.
    int compare(const Read& other) const {
        const bool rev = flag & 0x10, otherRev = other.flag & 0x10;
        if (rev != otherRev) return rev ? 1 : -1;
        if (const int c = strcmp(name, other.name)) return c;
        if (flag != other.flag) return int(flag) - int(other.flag);
        if (mapq != other.mapq) return int(mapq) - int(other.mapq);
        if (mateTid != other.mateTid) return mateTid - other.mateTid;
        if (matePos != other.matePos) return matePos - other.matePos;
        return isize - other.isize;
    }
    bool passes(uint32_t mask) const { return (mask & readFilterWord(extFlags, flag)) == 0; }

    // Read-offset range [readBeg, readEnd) of the window [beg, end); false
    // (outputs untouched) when the read does not overlap the window.
    bool getAlignment(Locus beg, Locus end, int& readBeg, int& readEnd) const;
    // One aligned operation (M, = or X) over all its bases, most reads: read
    // offsets and reference positions map one to one, with no clip or indel.
    bool isOneAlignedRun() const {
        if (nCigar != 1) return false;
        const uint32_t op = bamrec_cigar_at(cigar, 0);
        const int code = bamrec_op(op);
        return (code == kBamCigarM || code == kBamCigarEq || code == kBamCigarX) &&
               int64_t(bamrec_oplen(op)) == seqLen && int64_t(end) - int64_t(pos) == seqLen;
    }
    void beginBlocks(BlockIter& it, Locus beg, Locus end, int kindMask) const;
    bool nextBlock(BlockIter& it) const;
    // Bases of quality >= minQual in the leading and trailing soft clips.
    void countClipQuals(int& nLeading, int& nTrailing, uint8_t minQual) const;

    // Clipped views of the read inside the window [beg, end); false when
    // nothing usable is left (see readclip.h).
    bool clipToWindow(Locus beg, Locus end, ReadClip& out) const;
    bool getClip(Locus beg, Locus end, uint8_t minQual, ReadClip& out, bool alignedOnly) const;
    bool computeClip(Locus beg, Locus end, Locus locus, int32_t eventLen, uint8_t minQual,
                     ReadClip& out) const;

    const char* name = nullptr;
    mutable char* seqCache = nullptr;
    uint8_t* quals = nullptr;
    int32_t seqLen = 0;
    uint8_t mapq = 0;
    uint8_t extFlags = 0;
    uint16_t flag = 0;
    int32_t tid = -1;
    int32_t pos = -1;
    int32_t end = -1;
    int32_t mateTid = -1;
    int32_t matePos = -1;
    int32_t isize = 0;
    // 4-byte aligned in a BAMRead; a read borrowing a record (fromBam) sees
    // the record's own alignment (read it with bamrec_cigar_at then).
    const uint32_t* cigar = nullptr;
    int32_t nCigar = 0;
    // A hash of name for pairing mates, 0 until first asked for (readclip),
    // then kept: a read's name does not change once it is made. Reads are
    // shared between threads, so every access is a relaxed atomic one, the
    // copy of a read (which another thread may be hashing) included.
    struct CachedHash {
        uint32_t value = 0;
        CachedHash() = default;
        CachedHash(const CachedHash& other) : value(other.load()) {}
        CachedHash& operator=(const CachedHash& other) {
            store(other.load());
            return *this;
        }
        uint32_t load() const { return __atomic_load_n(&value, __ATOMIC_RELAXED); }
        void store(uint32_t h) { __atomic_store_n(&value, h, __ATOMIC_RELAXED); }
    };
    mutable CachedHash nameHash;
    // The read's group in the run's merged header (its sample is
    // readGroup->sampleIndex); null when the read names none or a form was
    // built without one.
    const ReadGroup* readGroup = nullptr;
};

// The read form the read window builds: it owns a private copy of the
// record's data block, sized so that the decoded bases and, when
// recalibration applies, "BI"/"BD" tags fit without another allocation.
class BAMRead : public Read {
public:
    // Copies the record (kept neither by reference nor by ownership). With
    // addBiBd, "BI"/"BD" Z tags of 'N' are appended where the record lacks
    // them, so recalibration can rewrite them in place.
    BAMRead(const BamRecord* rec, const ReadGroup* readGroup, bool addBiBd);
    ~BAMRead() override;
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;

    // The same read built with a single allocation holding both the object
    // and its data block; delete it like any other read. Such allocations
    // are recycled per thread, so a read window that makes and frees reads
    // all along reuses the same few blocks.
    static BAMRead* make(const BamRecord* rec, const ReadGroup* readGroup, bool addBiBd);
    // The same for a record whose bam_record_end the caller already has.
    static BAMRead* make(const BamRecord* rec, const ReadGroup* readGroup, bool addBiBd,
                         int32_t recordEnd);

    const char* sequence() const override;
    const char* biQuals() const override;
    const char* bdQuals() const override;
    void toBam(BamRecord& out) const override;

    static void* operator new(size_t size);
    // Destroys, then frees or recycles the allocation (which make() sized).
    static void operator delete(BAMRead* read, std::destroying_delete_t);
    // Frees the memory of a construction that threw.
    static void operator delete(void* p);

    BamRecord record{};
    int32_t biOffset = 0;
    int32_t bdOffset = 0;

private:
    struct Plan;
    static Plan plan(const BamRecord* rec, bool addBiBd, int32_t recordEnd);
    BAMRead(const BamRecord* rec, const ReadGroup* readGroup, const Plan& plan, uint8_t* block);
    void build(const BamRecord* rec, const Plan& plan, uint8_t* block);
    const char* indelQuals(int32_t offset, const char tag[2]) const;
};

// 12 letters, highest flag bit first, '-' for a clear bit; NUL-terminated.
void flagToText(uint16_t flag, char out[13]);
std::string flagString(const Read& read);
void printFlagLegend();
// The ID of the read's group, empty without one. Each input of a run has its
// own record of a read group that several inputs declare alike, so reads are
// matched by this text, not by their record.
std::string_view readGroupId(const Read& read);
std::string cigarToString(const Read& read);

// The sample of a read's group (-1 without one): mates share it as they
// share their name.
int32_t sampleOf(const Read& read);
// Two reads of one name and sample that are no mates: they lie in two read
// groups (by ID) and both are the same segment of their template (both
// first or both last), as a run copied into another read group of the
// sample, or a second simulation with the same name prefix, gives.
bool sameNameStrangers(const Read& a, const Read& b);
// Pair the reads of one name and sample, moving each pair (earlier read
// first) to the end of `out`; reads left unpaired stay in `in` in their
// order.
void pairOverlappingMates(std::list<Read*>& in, std::list<Read*>& out);
void pairOverlappingPairs(std::list<Read*>& in, std::list<Read*>& out);
void pairMates(std::list<Read*>& in, std::list<Read*>& out, uint32_t mask);
