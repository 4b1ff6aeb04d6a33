/*
 * Works on BAM records held as fixed fields plus one heap block with the name, CIGAR, packed
 * bases, qualities and optional fields, in that order. The parts are found through offsets
 * computed from l_qname, n_cigar and l_qseq, so code that changes a length must move what follows
 * and keep data_len and l_aux in step. Comparison, checks, text output and edits of optional
 * fields share one way of sizing a field, auxFieldSize. Growing a block may move it, which ends
 * the life of pointers into it. The last part copies, frees and compares headers.
 */
#include "readdata/bamrecord.h"

#include "readdata/bamindexbuilder.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

const char kCigarOpLetters[] = "MIDNSHP=XB";
// The index is the 4-bit base code, with one bit each for A, C, G and T (1, 2, 4, 8); M, meaning A
// or C, is therefore 3. The table builders below repeat this order and must change with it.
const char kBaseLetters[] = "=ACMGRSVTWYHKDBN";
// Indexed by the code of the original base, not by its letter: entry 3 (M) holds K.
const char kBaseComplements[] = "=TGKCYWBASRDMHVN";

namespace {

// Clamp a wide difference into an int without changing its sign.
inline int clampDiff(int64_t d) {
    // A plain cast could flip the order: 2147483647 minus -1 is 2^31, which would turn negative as
    // an int.
    return d > INT_MAX ? INT_MAX : (d < INT_MIN ? INT_MIN : static_cast<int>(d));
}

// Copies through memcpy because values inside optional fields have no alignment. The bytes are
// taken in the processor's order, which is little-endian on x86 like the file format.
template <typename T>
inline T loadLE(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Letter -> 4-bit code; letters outside the table pack as 0 ('=').
constexpr std::array<uint8_t, 256> makeBaseCodes() {
    // Zero initialisation gives the letters not listed code 0; lowercase letters are among them.
    std::array<uint8_t, 256> t{};
    const char* s = "=ACMGRSVTWYHKDBN";
    for (int i = 0; i < 16; ++i) t[static_cast<uint8_t>(s[i])] = static_cast<uint8_t>(i);
    return t;
}
constexpr std::array<uint8_t, 256> kBaseCode = makeBaseCodes();

// Code -> code of its complement.
constexpr std::array<uint8_t, 16> makeComplementCodes() {
    std::array<uint8_t, 16> t{};
    const char* comp = "=TGKCYWBASRDMHVN";
    const std::array<uint8_t, 256> codes = makeBaseCodes();
    // Goes through the complement's letter: code 1 (A) gives T, whose code is 8.
    for (int i = 0; i < 16; ++i) t[i] = codes[static_cast<uint8_t>(comp[i])];
    return t;
}
constexpr std::array<uint8_t, 16> kComplementCode = makeComplementCodes();

// Packed byte -> its two letters, so unpacking costs one lookup per byte.
constexpr std::array<std::array<char, 2>, 256> makeBasePairs() {
    std::array<std::array<char, 2>, 256> t{};
    const char* s = "=ACMGRSVTWYHKDBN";
    // The high nibble is the earlier base, so 0x12 unpacks to "AC".
    for (int i = 0; i < 256; ++i) t[i] = {s[i >> 4], s[i & 15]};
    return t;
}
constexpr std::array<std::array<char, 2>, 256> kBasePairs = makeBasePairs();

// Groups types that can be compared with each other: the integer widths share class 1, Z and H
// share class 5. Types left at 0 include the array type B.
constexpr std::array<uint8_t, 128> makeAuxClasses() {
    std::array<uint8_t, 128> t{};
    for (const char* p = "cCsSiI"; *p; ++p) t[static_cast<uint8_t>(*p)] = 1;
    t['f'] = 2;
    t['d'] = 3;
    t['A'] = 4;
    t['Z'] = 5;
    t['H'] = 5;
    return t;
}
constexpr std::array<uint8_t, 128> kAuxClass = makeAuxClasses();

// Size of an array element by its subtype character.
inline int arrayElementSize(uint8_t subtype) {
    switch (subtype) {
    case 'c': case 'C': case 'A': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': case 'F': return 4;
    // An unknown subtype counts as 0 bytes per element, so auxFieldSize then covers just the
    // array's header.
    default: return 0;
    }
}

// Size of the aux field starting (at its tag) at p, or -1 when the field
// does not fit before end. Inlined into the walks: every read made for the
// read window looks up its read group through them.
inline __attribute__((always_inline)) int64_t auxFieldSize(const uint8_t* p, const uint8_t* end) {
    // The result includes the two tag bytes and the type byte, hence the added 3 and the smallest
    // room of 3. Callers step by it, so a result is at least 3 and a walk cannot stall.
    int64_t room = end - p;
    if (room < 3) return -1;
    int64_t value = 0;
    switch (p[2] | 0x20) {  // type compared without regard to case
    case 'a': case 'c': value = 1; break;
    case 's': value = 2; break;
    case 'i': case 'f': value = 4; break;
    case 'd': value = 8; break;
    case 'z': case 'h': {
        // The search is bounded by the block, so a string without its NUL is reported as not
        // fitting; the NUL belongs to the size.
        const void* nul = std::memchr(p + 3, 0, room - 3);
        if (!nul) return -1;
        value = static_cast<const uint8_t*>(nul) - (p + 3) + 1;
        break;
    }
    case 'b': {
        if (room < 8) return -1;
        int32_t count = loadLE<int32_t>(p + 4);
        if (count < 0) return -1;
        // The 5 bytes are the subtype and the 32-bit count. Three elements of subtype S make 5 + 3
        // * 2 = 11, and 14 with tag and type. The product is 64-bit, so a huge count fails the
        // room test instead of wrapping.
        value = 5 + static_cast<int64_t>(count) * arrayElementSize(p[3]);
        break;
    }
    // A field of unknown type is taken as 3 bytes long, so a walk goes on directly behind its type
    // byte.
    default: value = 0; break;
    }
    return value + 3 <= room ? value + 3 : -1;
}

inline const uint8_t* dataEnd(const BamRecord* r) { return r->data + r->data_len; }

// First aux field, or null when the fixed part already overruns the block.
inline uint8_t* auxBegin(const BamRecord* r) {
    if (!r->data || bamrec_core_len(r) > r->data_len) return nullptr;
    return bamrec_aux(r);
}

// Hands f the start of a field, at its tag, until f returns false or a field does not fit; what
// lies behind such a field is not visited. f must not resize or move the block, as p and end are
// kept across calls.
template <typename F>
void forEachAux(const BamRecord* r, F&& f) {
    uint8_t* p = auxBegin(r);
    if (!p) return;
    const uint8_t* end = dataEnd(r);
    while (p < end) {
        int64_t size = auxFieldSize(p, end);
        if (size < 0) return;
        if (!f(p)) return;
        p += size;
    }
}

int ensureCapacity(BamRecord* r, int64_t size) {
    if (size <= r->m_data) return 0;
    return bam_record_reserve(r, size);
}

}  // namespace

// Rounds up to a power of two by copying the highest set bit of n - 1 into the bits below it: 100
// becomes 99, then 127, then 128, while 128 stays 128. Above 2^31 the sum wraps to 0, which
// bam_record_reserve handles.
uint32_t bam_round_capacity(uint32_t n) {
    if (n <= 1) return n;
    --n;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n + 1;
}

// Zeroed memory means a null block with capacity 0, which realloc in bam_record_reserve accepts as
// a first allocation.
BamRecord* bam_record_alloc() { return static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))); }

// The block goes back through free, so data must come from the malloc family.
void bam_record_free(BamRecord* record) {
    if (!record) return;
    std::free(record->data);
    std::free(record);
}

// Makes room for size bytes without touching data_len. On success the block may have moved, so
// pointers into it have to be taken again; on -1 the record and its old block are unchanged.
int bam_record_reserve(BamRecord* r, int64_t size) {
    if (size <= r->m_data) return 0;
    if (size > INT32_MAX) return -1;
    uint64_t cap = bam_round_capacity(static_cast<uint32_t>(size));
    // A size above 2^30 rounds up to 2^31, which m_data cannot hold, so the capacity is capped at
    // INT32_MAX; that is still enough, as size passed the test above.
    if (cap == 0 || cap > static_cast<uint64_t>(INT32_MAX)) cap = INT32_MAX;
    void* p = std::realloc(r->data, cap);
    if (!p) return -1;
    r->data = static_cast<uint8_t*>(p);
    r->m_data = static_cast<int32_t>(cap);
    return 0;
}

// ---------------------------------------------------------------------------
// Order and comparison

int bam_coord_cmp(const BamRecord* a, const BamRecord* b, bool ignoreTid, uint32_t mask) {
    // The unsigned comparison turns tid -1 into the largest value, which puts reads without a
    // reference last.
    if (!ignoreTid && a->tid != b->tid)
        return static_cast<uint32_t>(a->tid) < static_cast<uint32_t>(b->tid) ? -1 : 1;
    if (a->pos != b->pos) return clampDiff(static_cast<int64_t>(a->pos) - b->pos);
    // At one position forward reads come before reverse ones, and the name decides after that.
    bool ra = a->flag & 0x10, rb = b->flag & 0x10;
    if (ra != rb) return ra ? 1 : -1;
    int c = std::strcmp(bamrec_qname(a), bamrec_qname(b));
    if (c) return c;
    // Flag bits set in mask take no part in the order, so records that differ just in those bits
    // go on to the next criterion.
    int fa = a->flag & ~mask, fb = b->flag & ~mask;
    if (fa != fb) return fa - fb;
    if (a->mapq != b->mapq) return a->mapq - b->mapq;
    if (a->mtid != b->mtid)
        return static_cast<uint32_t>(a->mtid) < static_cast<uint32_t>(b->mtid) ? -1 : 1;
    if (a->mpos != b->mpos) return clampDiff(static_cast<int64_t>(a->mpos) - b->mpos);
    // Any one of these three mask bits leaves isize out of the order.
    if (mask & (0x20000 | 0x40000 | 0x100000)) return 0;
    return clampDiff(static_cast<int64_t>(a->isize) - b->isize);
}

namespace {

// Compares two aux values of fields with the same tag (pointers at the
// type character) by type class, then value.
int compareAuxValues(const uint8_t* ta, const uint8_t* tb) {
    int ca = bam_aux_type_class(*ta), cb = bam_aux_type_class(*tb);
    // Different classes are ordered by class number, so an integer field sorts before a string
    // field whatever their contents.
    if (ca != cb) return ca - cb;
    switch (ca) {
    // Compared by value across widths: a c field holding 5 equals an i field holding 5.
    case 1: return clampDiff(static_cast<int64_t>(bam_aux_int(ta)) - bam_aux_int(tb));
    case 4: return static_cast<int>(ta[1]) - static_cast<int>(tb[1]);
    case 5: return std::strcmp(reinterpret_cast<const char*>(ta + 1),
                               reinterpret_cast<const char*>(tb + 1));
    // Floats, doubles and arrays of the same class count as equal here, whatever their values.
    default: return 0;
    }
}

void checkBiBd(const BamRecord* r, const uint8_t* type, const std::string& tag, const char* which) {
    if (tag != "BI" && tag != "BD") return;
    // The field needs its type byte, one character per base and the NUL, hence l_qseq + 2 bytes
    // from type.
    if (type + r->l_qseq + 2 > dataEnd(r))
        throw std::runtime_error("corrupt aux data for tag " + tag + " in the " + which +
                                 " bam file, read name " + bamrec_qname(r));
}

}  // namespace

int bam_full_cmp(const BamRecord* a, const BamRecord* b, int level,
                 const std::vector<std::string>* tags, int* coordResult, bool ignoreTid,
                 uint32_t mask) {
    // The coordinate order goes first, and its result is reported through coordResult even when a
    // later stage decides. Level 1 adds CIGAR, bases and qualities; 2 and 3 add the listed tags; 4
    // adds the fields outside the list; other levels, and 2 or 3 without a list, compare the
    // optional fields byte by byte.
    int c = bam_coord_cmp(a, b, ignoreTid, mask);
    if (coordResult) *coordResult = c;
    if (c != 0 || level <= 0) return c;

    // CIGAR, packed bases and qualities lie next to each other behind the name, so one memcmp
    // covers them. One operation and 100 bases make 4 + 100 + 50 = 154 bytes. Equal lengths are
    // required first, as memcmp reads la bytes from both blocks.
    int64_t la = 4LL * a->n_cigar + a->l_qseq + (a->l_qseq + 1) / 2;
    int64_t lb = 4LL * b->n_cigar + b->l_qseq + (b->l_qseq + 1) / 2;
    if (la != lb) return clampDiff(la - lb);
    c = std::memcmp(a->data + a->l_qname, b->data + b->l_qname, la);
    if (c != 0 || level <= 1) return c;

    if ((level == 2 || level == 3) && tags) {
        for (const std::string& tag : *tags) {
            if (tag.size() < 2) continue;
            const uint8_t* ta = bam_aux_find(a, tag.c_str());
            const uint8_t* tb = bam_aux_find(b, tag.c_str());
            if (ta) checkBiBd(a, ta, tag, "first");
            if (tb) checkBiBd(b, tb, tag, "second");
            // A tag that both records lack says nothing; a record lacking it alone sorts first.
            if (!ta && !tb) continue;
            if (!tb) return 1;
            if (!ta) return -1;
            c = compareAuxValues(ta, tb);
            if (c) return c;
        }
        return 0;
    }

    if (level == 4) {
        std::vector<uint8_t*> fa, fb;
        bam_aux_list(a, fa);
        bam_aux_list(b, fb);
        if (tags) {
            for (const std::string& tag : *tags) {
                if (tag.size() < 2) continue;
                // Takes out the first field of that tag from each list, so a repeated tag leaves
                // its further copies in the comparison.
                for (std::vector<uint8_t*>* list : {&fa, &fb}) {
                    auto it = std::find_if(list->begin(), list->end(), [&](const uint8_t* f) {
                        return f[0] == static_cast<uint8_t>(tag[0]) &&
                               f[1] == static_cast<uint8_t>(tag[1]);
                    });
                    if (it != list->end()) list->erase(it);
                }
            }
        }
        if (fa.size() != fb.size())
            return clampDiff(static_cast<int64_t>(fa.size()) - static_cast<int64_t>(fb.size()));
        // Sorting by tag makes the order of the fields within a record irrelevant at this level,
        // unlike in the byte comparison at the end.
        auto byTag = [](const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, 2) < 0; };
        std::sort(fa.begin(), fa.end(), byTag);
        std::sort(fb.begin(), fb.end(), byTag);
        for (size_t i = 0; i < fa.size(); ++i) {
            c = std::memcmp(fa[i], fb[i], 2);
            if (c) return c;
            c = compareAuxValues(fa[i] + 2, fb[i] + 2);
            if (c) return c;
        }
        return 0;
    }

    // Here field order and integer width matter, since the raw bytes are compared.
    if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
    const uint8_t* xa = auxBegin(a);
    const uint8_t* xb = auxBegin(b);
    if (!xa || !xb || a->l_aux <= 0) return 0;
    return std::memcmp(xa, xb, a->l_aux);
}

// ---------------------------------------------------------------------------
// Positions and lengths

int32_t bam_ref_end(const BamRecord* record, const uint32_t* cigar) {
    int n = record->n_cigar;
    // Summed in 64 bits, since operation lengths of up to 2^28 - 1 could overflow an int; the
    // result is narrowed on return.
    int64_t end = record->pos;
    for (int k = 0; k < n; ++k) {
        int op = bamrec_op(bamrec_cigar_at(cigar, k));
        int64_t len = bamrec_oplen(bamrec_cigar_at(cigar, k));
        if (op != kBamCigarB) {
            // Bit 2 of the operation type means it covers reference bases, bit 1 that it uses
            // query bases.
            if (bamrec_optype(op) & 2) end += len;
            continue;
        }
        if (k == n - 1) break;  // a trailing back operation means nothing
        // Walk back over `len` query bases and move the end back by the
        // reference they covered.
        int64_t u = 0, v = 0;
        // Example with pos 100 and 10M4B10M: the end is 110 after the first operation, the walk
        // finds 4 query bases inside it and moves back to 106, and the last operation brings the
        // end to 116.
        int l = k - 1;
        for (; l >= 0; --l) {
            int op1 = bamrec_op(bamrec_cigar_at(cigar, l));
            int64_t len1 = bamrec_oplen(bamrec_cigar_at(cigar, l));
            if (bamrec_optype(op1) & 1) {
                if (u + len1 >= len) {
                    // Just the part of this operation still needed is counted, so the walk may
                    // stop in its middle.
                    if (bamrec_optype(op1) & 2) v += len - u;
                    break;
                }
                u += len1;
            }
            if (bamrec_optype(op1) & 2) v += len1;
        }
        // l below 0 means the walk ran out of operations before it had len query bases; the end
        // then falls back to the record's start.
        end = l < 0 ? record->pos : end - v;
    }
    return static_cast<int32_t>(end);
}

// Sums the operations that use query bases, soft clips included: 5S10M2D3M gives 18.
uint32_t bam_cigar_qlen(const BamRecord* record, const uint32_t* cigar) {
    uint32_t n = 0;
    for (int k = 0; k < record->n_cigar; ++k)
        if (bamrec_optype(bamrec_op(bamrec_cigar_at(cigar, k))) & 1) n += bamrec_oplen(bamrec_cigar_at(cigar, k));
    return n;
}

// The reference counterpart of bam_cigar_qlen: 5S10M2D3M gives 15, with the deletion counted and
// the clip left out.
uint32_t bam_cigar_rlen(const BamRecord* record, const uint32_t* cigar) {
    uint32_t n = 0;
    for (int k = 0; k < record->n_cigar; ++k)
        if (bamrec_optype(bamrec_op(bamrec_cigar_at(cigar, k))) & 2) n += bamrec_oplen(bamrec_cigar_at(cigar, k));
    return n;
}

// Measures between the two 5' ends, which for a reverse read is its last base, and widens the
// distance by one so that both end bases count. A forward read at 100 with a reverse mate ending
// at 250 gives 249 - 100 + 1 = 150, and the mate gets -150. Equal 5' ends, an unmapped read or
// different references give 0.
int32_t bam_tlen(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                 uint32_t flag2, int32_t pos2, int32_t end2) {
    if ((flag1 & 4) || (flag2 & 4) || tid1 != tid2) return 0;
    int64_t own5 = (flag1 & 0x10) ? static_cast<int64_t>(end1) - 1 : pos1;
    int64_t mate5 = (flag2 & 0x10) ? static_cast<int64_t>(end2) - 1 : pos2;
    int64_t d = mate5 - own5;
    if (d > 0) return static_cast<int32_t>(d + 1);
    if (d < 0) return static_cast<int32_t>(d - 1);
    return 0;
}

int32_t bam_record_tlen(const BamRecord* read, const BamRecord* mate) {
    return bam_tlen(read->tid, read->flag, read->pos, bam_record_end(read), mate->tid, mate->flag,
                    mate->pos, bam_record_end(mate));
}

// Sets the mate bits of both flags from the other read's own bits: 0x8 from 0x4 and 0x20 from
// 0x10. The source bits are not changed, so the order of the four calls does not matter.
void bam_sync_mate_flags(uint32_t& readFlag, uint32_t& mateFlag) {
    auto copyBit = [](uint32_t& dst, uint32_t dstBit, uint32_t src, uint32_t srcBit) {
        bool want = src & srcBit;
        if (static_cast<bool>(dst & dstBit) != want) dst ^= dstBit;
    };
    copyBit(mateFlag, 0x8, readFlag, 0x4);
    copyBit(readFlag, 0x8, mateFlag, 0x4);
    copyBit(mateFlag, 0x20, readFlag, 0x10);
    copyBit(readFlag, 0x20, mateFlag, 0x10);
}

// ---------------------------------------------------------------------------
// Record checks

namespace {
// Whether the aux fields fill the rest of the block exactly, each of a known
// type with its value inside the block.
// readGroup: the type byte of the first "RG" field, else null.
bool auxFieldsValid(const BamRecord* r, const uint8_t*& readGroup) {
    readGroup = nullptr;
    const uint8_t* p = auxBegin(r);
    if (!p) return false;
    const uint8_t* end = dataEnd(r);
    while (p < end) {
        // Noted before the type is checked, so readGroup may be set even when the function then
        // returns false; bam_record_problem passes it on just for a valid record.
        if (!readGroup && p[0] == 'R' && end - p >= 2 && p[1] == 'G') readGroup = p + 2;
        // One or two bytes left over cannot be a field, which enforces that the fields fill the
        // block exactly.
        if (end - p < 3) return false;
        const uint8_t type = p[2];
        // Stricter than auxFieldSize, which folds case and lets unknown types pass: here the type
        // letter must match exactly.
        switch (type) {
        case 'A': case 'c': case 'C': case 's': case 'S': case 'i': case 'I': case 'f': case 'd':
        case 'Z': case 'H':
            break;
        case 'B':
            // strchr also matches the terminator of its string, so a subtype of 0 needs its own
            // test.
            if (end - p < 8 || !std::strchr("cCsSiIf", p[3]) || p[3] == 0) return false;
            break;
        default:
            return false;
        }
        const int64_t size = auxFieldSize(p, end);
        if (size < 0) return false;
        p += size;
    }
    return true;
}
}  // namespace

const char* bam_record_problem(const BamRecord* r, const BamHeader* h, const uint8_t** readGroup) {
    // The first NUL must be the last byte of the name, which rules out both a missing terminator
    // and one inside the name. This and the next test come first because the later ones read parts
    // of the block by these lengths.
    if (r->l_qname == 0 || r->l_qname > r->data_len || !r->data ||
        std::memchr(r->data, 0, r->l_qname) != r->data + r->l_qname - 1)
        return "malformed read name";
    if (r->l_qseq < 0 || bamrec_core_len(r) > r->data_len) return "fields longer than the record";
    // Without a header the ids have no real upper bound, and the contig length test below is left
    // out.
    const int32_t n = h ? h->n_targets : INT32_MAX;
    if (r->tid < -1 || r->tid >= n) return "contig id out of range";
    if (r->mtid < -1 || r->mtid >= n) return "mate contig id out of range";
    // The mate's position is left alone, as htslib leaves it: files in use
    // carry negative ones.
    if (r->pos < -1) return "negative position";
    if (h && r->tid >= 0 && h->target_len && r->pos >= 0 && uint32_t(r->pos) >= h->target_len[r->tid])
        return "position past the end of its contig";
    const uint32_t* cigar = bamrec_cigar(r);
    // 64-bit because 65535 operations of up to 2^28 - 1 bases exceed 32 bits; a wrapped sum could
    // match l_qseq by accident.
    uint64_t qlen = 0;
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t c = bamrec_cigar_at(cigar, k);
        if (bamrec_op(c) > kBamCigarB) return "invalid CIGAR operation";
        if (bamrec_optype(bamrec_op(c)) & 1) qlen += bamrec_oplen(c);
    }
    // As htslib: a mapped read with bases must have as many as its CIGAR.
    if (r->n_cigar > 0 && r->l_qseq > 0 && !(r->flag & 0x4) && qlen != uint64_t(r->l_qseq))
        return "CIGAR and query sequence lengths differ";
    // Checked last, as the walk depends on the fixed part fitting the block. The caller's pointer
    // is written on success alone and points into the record's block.
    const uint8_t* group;
    if (!auxFieldsValid(r, group)) return "malformed optional field";
    if (readGroup) *readGroup = group;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Optional fields

int bam_aux_type_class(uint8_t type) { return type < 128 ? kAuxClass[type] : 0; }

// n_cigar has 16 bits, so a longer CIGAR is kept in the CG field, while the record itself carries
// one soft clip over the whole read and one skip over the reference span. Returns the field's
// operations and sets n, or returns null with n untouched when something does not agree. The
// result points into the block and lives as long as the block stays in place.
const uint32_t* bam_cigar_in_tag(const BamRecord* record, uint32_t& n) {
    if (record->n_cigar != 2 || record->tid < 0 || record->pos < 0) return nullptr;
    const uint32_t* standIn = bamrec_cigar(record);
    const uint32_t clip = bamrec_cigar_at(standIn, 0), skip = bamrec_cigar_at(standIn, 1);
    if (bamrec_op(clip) != kBamCigarS || bamrec_oplen(clip) != uint32_t(record->l_qseq) ||
        bamrec_op(skip) != kBamCigarN)
        return nullptr;
    const uint8_t* type = bam_aux_find(record, "CG");
    if (!type || type[0] != 'B' || (type[1] != 'I' && type[1] != 'i')) return nullptr;
    const uint8_t* blockEnd = record->data + record->data_len;
    // Type, subtype and the 32-bit count take 6 bytes before the first operation.
    if (blockEnd - type < 6) return nullptr;
    uint32_t count;
    std::memcpy(&count, type + 2, 4);
    const uint8_t* values = type + 6;
    // The count is bounded before the loop and compared with the bytes left in 64 bits, so it
    // cannot lead the loop past the block.
    if (count < 2 || count >= (1u << 29) || uint64_t(blockEnd - values) < 4 * uint64_t(count)) return nullptr;
    const uint32_t* cigar = reinterpret_cast<const uint32_t*>(values);
    uint64_t queryLen = 0, refLen = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t c = bamrec_cigar_at(cigar, int(k));
        // The back operation, which bam_ref_end understands, is refused here, so the plain sums
        // below are the full lengths.
        if (bamrec_op(c) > kBamCigarX) return nullptr;
        const int consumes = bamrec_optype(bamrec_op(c));
        if (consumes & 1) queryLen += bamrec_oplen(c);
        if (consumes & 2) refLen += bamrec_oplen(c);
    }
    // A record without bases ("*") keeps the CIGAR's query length only.
    if ((record->l_qseq && queryLen != uint64_t(record->l_qseq)) || refLen != bamrec_oplen(skip)) return nullptr;
    n = count;
    return cigar;
}

// Returns the type byte of the first field with this tag, two bytes behind the field's start, or
// null. The accessors such as bam_aux_int take this pointer; it goes stale once the block is moved
// or an earlier field changes size.
uint8_t* bam_aux_find(const BamRecord* record, const char tag[2]) {
    uint8_t* found = nullptr;
    forEachAux(record, [&](uint8_t* p) {
        if (p[0] == static_cast<uint8_t>(tag[0]) && p[1] == static_cast<uint8_t>(tag[1])) {
            found = p + 2;
            return false;
        }
        return true;
    });
    return found;
}

// Appends without looking for the same tag; bam_aux_replace is the variant that does. length must
// include the NUL for a string and the subtype and count for an array. bytes must not point into
// this record's block, which may move before the copy.
void bam_aux_add(BamRecord* record, const char tag[2], char type, int length,
                 const uint8_t* bytes) {
    int64_t need = static_cast<int64_t>(record->data_len) + length + 3;
    if (ensureCapacity(record, need) < 0) throw std::bad_alloc();
    uint8_t* p = record->data + record->data_len;
    p[0] = static_cast<uint8_t>(tag[0]);
    p[1] = static_cast<uint8_t>(tag[1]);
    p[2] = static_cast<uint8_t>(type);
    if (length > 0) std::memcpy(p + 3, bytes, length);
    // Both totals grow together, because l_aux is the part of data_len taken by the optional
    // fields.
    record->data_len += length + 3;
    record->l_aux += length + 3;
}

int bam_aux_remove(BamRecord* record, uint8_t* typePointer) {
    // Expects the pointer bam_aux_find returns and steps back over the tag. Later fields slide
    // down, so pointers to them no longer match.
    uint8_t* start = typePointer - 2;
    uint8_t* end = record->data + record->data_len;
    int64_t size = auxFieldSize(start, end);
    if (size < 0) size = end - start;  // a damaged last field goes whole
    std::memmove(start, start + size, end - (start + size));
    record->data_len -= static_cast<int32_t>(size);
    record->l_aux -= static_cast<int32_t>(size);
    return 0;
}

uint8_t* bam_aux_drop_PG(BamRecord* record) {
    uint8_t* p = bam_aux_find(record, "PG");
    if (!p) return nullptr;
    bam_aux_remove(record, p);
    // After the removal this address holds the next field, or the end of the data when the PG
    // field was the last. One field is dropped per call.
    return p - 2;
}

// Null and types that are not integers give 0, so a caller that must tell a missing field from a
// zero has to test the pointer or type itself.
int bam_aux_int(const uint8_t* t) {
    if (!t) return 0;
    switch (t[0]) {
    case 'c': return static_cast<int8_t>(t[1]);
    case 'C': return t[1];
    case 's': return loadLE<int16_t>(t + 1);
    case 'S': return loadLE<uint16_t>(t + 1);
    case 'i': return loadLE<int32_t>(t + 1);
    // Values above INT_MAX come out negative.
    case 'I': return static_cast<int>(loadLE<uint32_t>(t + 1));
    default: return 0;
    }
}

// The stored type must match exactly: a d field read here gives 0, with no conversion.
float bam_aux_float(const uint8_t* t) { return t && t[0] == 'f' ? loadLE<float>(t + 1) : 0.0f; }
double bam_aux_double(const uint8_t* t) { return t && t[0] == 'd' ? loadLE<double>(t + 1) : 0.0; }
char bam_aux_char(const uint8_t* t) { return t && t[0] == 'A' ? static_cast<char>(t[1]) : 0; }
const char* bam_aux_string(const uint8_t* t) {
    return t && (t[0] == 'Z' || t[0] == 'H') ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

// The entries point at the tag, unlike the result of bam_aux_find, which points at the type;
// compareAuxValues is therefore called with + 2 in bam_full_cmp. The pointers are tied to the
// current block.
void bam_aux_list(const BamRecord* record, std::vector<uint8_t*>& list) {
    list.clear();
    forEachAux(record, [&](uint8_t* p) {
        list.push_back(p);
        return true;
    });
}

int bam_aux_format(char* buffer, size_t size, const uint8_t* f) {
    int n;
    char t = static_cast<char>(f[2]);
    switch (t) {
    case 'A': n = std::snprintf(buffer, size, "%c%c:%c:%c", f[0], f[1], t, f[3]); break;
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        // The integer types are written under the one letter i, as SAM text does.
        n = std::snprintf(buffer, size, "%c%c:i:%d", f[0], f[1], bam_aux_int(f + 2));
        break;
    case 'f':
        n = std::snprintf(buffer, size, "%c%c:%c:%f", f[0], f[1], t, bam_aux_float(f + 2));
        break;
    case 'd':
        n = std::snprintf(buffer, size, "%c%c:%c:%lf", f[0], f[1], t, bam_aux_double(f + 2));
        break;
    case 'Z': case 'H':
        n = std::snprintf(buffer, size, "%c%c:%c:%s", f[0], f[1], t, bam_aux_string(f + 2));
        break;
    // Array contents are not written out; a dash takes their place.
    case 'B': n = std::snprintf(buffer, size, "%c%c:%c:-", f[0], f[1], t); break;
    default: return 0;
    }
    if (n < 0) return 0;
    if (size == 0) return 0;
    // snprintf returns the length it wanted, so a cut text is reported by what fits: 20 characters
    // into size 10 give 9. The NUL is not counted.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

// INT_MAX sets no real limit, so the caller must provide room for the whole field and its NUL.
int bam_aux_sprint(char* buffer, const uint8_t* field) {
    return bam_aux_format(buffer, INT_MAX, field);
}

// ---------------------------------------------------------------------------
// Bases, copies and text

namespace {
// Sixteen packed bytes at a time: both nibbles looked up in one shuffle
// each, then interleaved high first. Returns the bytes done.
__attribute__((target("ssse3"))) int unpackPairsSsse3(const uint8_t* seq, int pairs, char* out) {
    // The 16 letters serve as the shuffle's lookup table, with the base code as index.
    const __m128i letters = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBaseLetters));
    const __m128i low = _mm_set1_epi8(0x0f);
    int i = 0;
    for (; i + 16 <= pairs; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seq + i));
        // The shift works on 16-bit lanes and drags in bits of the neighbouring byte; the mask
        // removes them. It also keeps the top bit clear, for which the shuffle would give 0
        // instead of a letter.
        const __m128i hi = _mm_shuffle_epi8(letters, _mm_and_si128(_mm_srli_epi16(v, 4), low));
        const __m128i lo = _mm_shuffle_epi8(letters, _mm_and_si128(v, low));
        // 16 packed bytes become 32 letters, written in two halves of 16.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
    }
    return i;
}

bool processorHasSsse3() {
    __builtin_cpu_init();  // may run before the library's own constructor
    return __builtin_cpu_supports("ssse3");
}
// Set during static initialisation; a call before that finds false and takes the table route with
// the same result.
const bool kHaveSsse3 = processorHasSsse3();
}  // namespace

// Writes l_qseq letters without a NUL, so the caller terminates the text if needed.
// reverseComplement has an effect on records with flag 0x10 alone and turns their bases back to
// the order in which they were read.
void bam_unpack_seq(const BamRecord* record, char* out, bool reverseComplement) {
    const uint8_t* seq = bamrec_seq(record);
    int n = record->l_qseq;
    if (reverseComplement && (record->flag & 0x10)) {
        for (int i = 0; i < n; ++i)
            out[n - 1 - i] = kBaseComplements[bamrec_base(seq, i)];
        return;
    }
    int pairs = n >> 1;
    // The vector loop does whole groups of 16 pairs and the table finishes. 150 bases are 75
    // pairs: 64 by vector, 11 by table.
    int i = kHaveSsse3 ? unpackPairsSsse3(seq, pairs, out) : 0;
    for (; i < pairs; ++i) std::memcpy(out + 2 * i, kBasePairs[seq[i]].data(), 2);
    // An odd last base sits in the high nibble of the byte after the full pairs.
    if (n & 1) out[n - 1] = kBaseLetters[seq[pairs] >> 4];
}

// The counterpart of bam_unpack_seq. l_qseq must be set and the block large enough beforehand,
// since the target is found and sized by the record's fields. With reversal, the letters "AAC" are
// stored as "GTT".
void bam_pack_seq(BamRecord* record, const char* letters, bool reverseComplement) {
    uint8_t* seq = bamrec_seq(record);
    int n = record->l_qseq;
    // The loop combines nibbles with OR, so old bits must be gone; this also leaves 0 in the
    // unused low nibble of an odd length.
    std::memset(seq, 0, (n + 1) / 2);
    bool rc = reverseComplement && (record->flag & 0x10);
    for (int i = 0; i < n; ++i) {
        uint8_t c = rc ? kComplementCode[kBaseCode[static_cast<uint8_t>(letters[n - 1 - i])]]
                       : kBaseCode[static_cast<uint8_t>(letters[i])];
        // The shift is 4 for even i and 0 for odd i, which puts the earlier base in the high
        // nibble.
        seq[i >> 1] |= c << ((~i & 1) << 2);
    }
}

// Returns a record with a block of its own, exactly data_len bytes large, to be released with
// bam_record_free.
BamRecord* bam_record_dup(const BamRecord* record) {
    BamRecord* r = bam_record_alloc();
    if (!r) throw std::bad_alloc();
    *r = *record;
    // Cut off from the source's block before the allocation, so the two records do not share it.
    r->data = nullptr;
    r->m_data = record->data_len;
    if (record->data_len > 0) {
        r->data = static_cast<uint8_t*>(std::malloc(record->data_len));
        if (!r->data) {
            std::free(r);
            throw std::bad_alloc();
        }
        std::memcpy(r->data, record->data, record->data_len);
    }
    return r;
}

BamRecord* bam_record_copy(BamRecord* dst, const BamRecord* src) {
    // Without this the copy would go from a block onto itself.
    if (dst == src) return dst;
    if (ensureCapacity(dst, src->data_len) < 0) throw std::bad_alloc();
    // The struct assignment overwrites the pointer and capacity too. Saving and restoring them
    // keeps dst on its own block; otherwise that block would leak and the source's would be freed
    // twice.
    uint8_t* data = dst->data;
    int32_t cap = dst->m_data;
    *dst = *src;
    dst->data = data;
    dst->m_data = cap;
    if (src->data_len > 0) std::memcpy(dst->data, src->data, src->data_len);
    return dst;
}

namespace {
// Replaces one base and keeps the other nibble, which the OR in bam_pack_seq could not do on bytes
// in use.
inline void setSeqi(uint8_t* seq, int i, int c) {
    int shift = (~i & 1) << 2;
    seq[i >> 1] = static_cast<uint8_t>((seq[i >> 1] & ~(0xf << shift)) | (c << shift));
}
}  // namespace

// Rewrites a record whose CIGAR steps back over query bases into one without such steps, merging
// the bases read twice. Example: 10M4B10M over 20 bases becomes 16M over 16 bases, with bases 6 to
// 9 merged from both readings. Returns 0 when done or nothing is to do, and -1 with the record
// marked unmapped when a step goes back past the first base.
int bam_strip_B_ops(BamRecord* b) {
    if (b->flag & 0x4) return 0;
    int n = b->n_cigar;
    const uint32_t* cigar = bamrec_cigar(b);
    int k = 0;
    while (k < n && bamrec_op(bamrec_cigar_at(cigar, k)) != kBamCigarB) ++k;
    if (k == n) return 0;
    if (bamrec_op(bamrec_cigar_at(cigar, 0)) == kBamCigarB) {
        b->flag |= 0x4;
        return -1;
    }
    // The new CIGAR is built in a scratch area at the end of the block.
    if (static_cast<int64_t>(b->data_len) + 4LL * (n + 1) > b->m_data) {
        if (bam_record_reserve(b, static_cast<int64_t>(b->data_len) + 4LL * n) < 0)
            throw std::bad_alloc();
    }
    // The pointers are taken after the reserve, which may have moved the block.
    uint32_t* cig = bamrec_cigar(b);
    // These last 4 * n bytes of the capacity lie behind data_len, so writing operations there
    // leaves the optional fields intact.
    uint32_t* out = reinterpret_cast<uint32_t*>(b->data + (b->m_data - 4 * n));
    uint8_t* seq = bamrec_seq(b);
    uint8_t* qual = bamrec_qual(b);
    // Remembered now because merging rewrites the quality bytes; the mark is put back after the
    // loop.
    const bool noQual = qualitiesMissing(qual, b->l_qseq);
    // i is the next base to read, j the next to write, l the number of operations kept; overlapEnd
    // is the write position before the last step back.
    int i = 0, j = 0, overlapEnd = -1, l = 0;
    for (k = 0; k < n; ++k) {
        uint32_t c;
        std::memcpy(&c, cig + k, 4);
        int op = bamrec_op(c);
        int len = static_cast<int>(bamrec_oplen(c));
        if (op == kBamCigarB) {
            if (k == n - 1) break;
            if (len > j) {
                b->flag |= 0x4;
                return -1;
            }
            // Takes len query bases off the end of the operations written so far. Those passed
            // over are dropped, and the one in which the count is reached is shortened; in the
            // example 10M becomes 6M.
            int t = l - 1, u = 0;
            for (; t >= 0; --t) {
                uint32_t c1;
                std::memcpy(&c1, out + t, 4);
                int len1 = static_cast<int>(bamrec_oplen(c1));
                if (bamrec_optype(bamrec_op(c1)) & 1) {
                    if (u + len1 >= len) {
                        // The length sits above the 4 operation bits, so the difference is shifted
                        // by 4.
                        c1 -= static_cast<uint32_t>(len - u) << 4;
                        std::memcpy(out + t, &c1, 4);
                        break;
                    }
                    u += len1;
                }
            }
            if (t >= 0) {
                uint32_t c1;
                std::memcpy(&c1, out + t, 4);
                // An operation cut down to nothing is dropped as well.
                if (bamrec_oplen(c1) == 0) --t;
            }
            l = t + 1;
            // The old write position marks where the bases already written end; writing resumes
            // len bases earlier, so the range between is read a second time.
            overlapEnd = j;
            j -= len;
            continue;
        }
        std::memcpy(out + l++, &c, 4);
        if (!(bamrec_optype(op) & 1)) continue;
        // Before the first step back both positions agree and the bases are in place already.
        if (i != j) {
            for (int u = 0; u < len; ++u) {
                int cb = bamrec_base(seq, i + u);
                if (j + u < overlapEnd) {
                    int c0 = bamrec_base(seq, j + u);
                    if (cb != c0) {
                        // On a disagreement the base with the higher quality wins and keeps the
                        // difference: 30 against 20 leaves 10. A tie keeps the earlier base with
                        // quality 0. Agreeing bases keep the higher quality.
                        if (qual[j + u] < qual[i + u]) {
                            setSeqi(seq, j + u, cb);
                            qual[j + u] = static_cast<uint8_t>(qual[i + u] - qual[j + u]);
                        } else {
                            qual[j + u] = static_cast<uint8_t>(qual[j + u] - qual[i + u]);
                        }
                    } else {
                        qual[j + u] = std::max(qual[j + u], qual[i + u]);
                    }
                } else {
                    setSeqi(seq, j + u, cb);
                    qual[j + u] = qual[i + u];
                }
            }
        }
        i += len;
        j += len;
    }
    if (noQual) qual[0] = 0xff;
    // Join neighbours of one kind, then drop empty operations.
    // (out is not aligned when the block's capacity is not a power of two.)
    std::vector<uint32_t> ops(l);
    if (l > 0) std::memcpy(ops.data(), out, 4 * static_cast<size_t>(l));
    for (int m = 1; m < l; ++m) {
        if (bamrec_op(ops[m]) == bamrec_op(ops[m - 1])) {
            // The left length is added to the right operation and the left one emptied, so a run
            // of several adds up in its last member: 6M 10M becomes 0M 16M, and the loop below
            // drops the 0M.
            ops[m] += ops[m - 1] >> 4 << 4;
            ops[m - 1] &= 0xf;
        }
    }
    int kept = 0;
    for (int m = 0; m < l; ++m)
        if (ops[m] >> 4) ops[kept++] = ops[m];
    // Read before n_cigar and l_qseq change, because the position of the optional fields is
    // computed from them.
    const uint8_t* aux = bamrec_aux(b);
    int32_t lAux = b->l_aux;
    // The parts move to lower or equal addresses, front to back, so a part is not overwritten
    // before it has been moved.
    if (kept > 0) std::memcpy(cig, ops.data(), 4 * static_cast<size_t>(kept));
    uint8_t* p = b->data + b->l_qname + 4 * kept;
    std::memmove(p, seq, (j + 1) >> 1);
    p += (j + 1) >> 1;
    std::memmove(p, qual, j);
    p += j;
    std::memmove(p, aux, lAux);
    p += lAux;
    b->n_cigar = static_cast<uint16_t>(kept);
    b->l_qseq = j;
    b->data_len = static_cast<int32_t>(p - b->data);
    return 0;
}

const char* bam_tid_name(char* const* names, int32_t count, int32_t tid) {
    if (tid < 0) return "*";
    if (tid >= count) return "INVALID_TID";
    return names[tid];
}

void bam_text_header(char* buffer, bool full) {
    std::strcpy(buffer, full ? "#qname flag tid pos qual cigar mtid mpos isize bases quals"
                             : "#tid pos end flag qname qual mtid mpos isize");
}

// Mode 0 writes the short listing, other modes a SAM-like line, and from 2 on the optional fields
// follow. The buffer's size is not known here, so the caller must have room for the whole line.
// Returns the length without the NUL. Positions are stored from 0 and printed from 1.
int bam_to_text(const BamRecord* r, char* buffer, int mode, char* const* names, int32_t count) {
    const char* contig = bam_tid_name(names, count, r->tid);
    const char* mateContig = bam_tid_name(names, count, r->mtid);
    const uint32_t* cigar = bamrec_cigar(r);
    if (mode == 0) {
        uint32_t end = static_cast<uint32_t>(bam_record_end(r)) + 1;
        return std::sprintf(buffer, "%s %u %u %d %s %d %s %d %d", contig,
                            static_cast<uint32_t>(r->pos) + 1, end, r->flag, bamrec_qname(r),
                            r->mapq, mateContig, r->mpos + 1, r->isize);
    }
    char* p = buffer;
    p += std::sprintf(p, "%s\t%d\t%s\t%d\t%d\t", bamrec_qname(r), r->flag, contig, r->pos + 1,
                      r->mapq);
    if (r->n_cigar == 0) {
        *p++ = '*';
    } else {
        for (int k = 0; k < r->n_cigar; ++k) {
            int op = bamrec_op(bamrec_cigar_at(cigar, k));
            p += std::sprintf(p, "%u%c", bamrec_oplen(bamrec_cigar_at(cigar, k)), op < 10 ? kCigarOpLetters[op] : '?');
        }
    }
    p += std::sprintf(p, "\t%s\t%d\t%d\t", r->mtid == r->tid ? "=" : mateContig, r->mpos + 1,
                      r->isize);
    // The letters come without a NUL, so p is advanced by the number of bases.
    bam_unpack_seq(r, p, false);
    p += r->l_qseq;
    *p++ = '\t';
    const uint8_t* qual = bamrec_qual(r);
    // Qualities are stored as plain numbers and written as characters starting at '!', 33.
    for (int i = 0; i < r->l_qseq; ++i) *p++ = static_cast<char>(qual[i] + 33);
    *p = 0;
    if (mode >= 2) {
        forEachAux(r, [&](uint8_t* f) {
            *p++ = '\t';
            p += bam_aux_sprint(p, f);
            return true;
        });
        *p = 0;
    }
    return static_cast<int>(p - buffer);
}

// Reverses the bytes of the CIGAR and of multi-byte optional values in place; bases and qualities
// are single bytes and stay. The data must be in the processor's byte order on entry, because
// array counts are read from it, and the record's own lengths must already be usable.
void bam_swap_data(BamRecord* record, int32_t dataLength, uint8_t* data) {
    auto swap = [](uint8_t* p, int size) { std::reverse(p, p + size); };
    int64_t cigarStart = record->l_qname;
    int64_t auxStart = cigarStart + 4LL * record->n_cigar + (record->l_qseq + 1) / 2 + record->l_qseq;
    for (int k = 0; k < record->n_cigar && cigarStart + 4LL * (k + 1) <= dataLength; ++k)
        swap(data + cigarStart + 4 * k, 4);
    if (auxStart > dataLength) return;
    uint8_t* p = data + auxStart;
    uint8_t* end = data + dataLength;
    while (p < end) {
        // Taken before anything in the field is reversed, since it depends on the array count.
        int64_t size = auxFieldSize(p, end);
        if (size < 0) return;
        switch (p[2]) {
        case 's': case 'S': swap(p + 3, 2); break;
        case 'i': case 'I': case 'f': swap(p + 3, 4); break;
        case 'd': swap(p + 3, 8); break;
        case 'B': {
            int es = arrayElementSize(p[3]);
            int32_t count = loadLE<int32_t>(p + 4);
            if (es > 1)
                for (int32_t e = 0; e < count; ++e) swap(p + 8 + static_cast<int64_t>(e) * es, es);
            // The count goes last: the loop above still needs its readable form.
            swap(p + 4, 4);
            break;
        }
        default: break;
        }
        p += size;
    }
}

// ---------------------------------------------------------------------------
// Building and rewriting

int bam_record_set(BamRecord* r, const char* qname, uint16_t flag, int32_t tid, int32_t pos, uint8_t mapq,
                   uint32_t n_cigar, const uint32_t* cigar, int32_t mtid, int32_t mpos, int32_t isize,
                   int32_t l_seq, const char* seq, const uint8_t* qual, int32_t l_aux, const uint8_t* aux) {
    const size_t nameLength = std::strlen(qname);
    // l_qname is one byte and includes the NUL, so 254 characters is the longest name; n_cigar has
    // 16 bits. These refusals, like a failed reserve, leave the record's fields as they were.
    if (nameLength > 254 || n_cigar > 0xffff || l_seq < 0 || l_aux < 0) return -1;
    const int64_t size = int64_t(nameLength + 1) + 4 * int64_t(n_cigar) + (int64_t(l_seq) + 1) / 2 + l_seq + l_aux;
    if (size > INT32_MAX || ensureCapacity(r, size) < 0) return -1;
    r->tid = tid;
    r->pos = pos;
    r->mapq = mapq;
    r->l_qname = static_cast<uint8_t>(nameLength + 1);
    r->flag = flag;
    r->n_cigar = static_cast<uint16_t>(n_cigar);
    r->l_qseq = l_seq;
    r->mtid = mtid;
    r->mpos = mpos;
    r->isize = isize;
    r->l_aux = l_aux;
    // The lengths must be in place before the parts are copied, because the positions of bases,
    // qualities and optional fields are computed from them.
    r->data_len = static_cast<int32_t>(size);
    uint8_t* p = r->data;
    std::memcpy(p, qname, nameLength + 1);
    if (n_cigar) std::memcpy(p + r->l_qname, cigar, 4 * size_t(n_cigar));
    if (seq) {
        bam_pack_seq(r, seq, false);
    } else {
        // Missing bases become 0xff, two codes of 15, which read as N; missing qualities become
        // 0xff as well.
        std::memset(bamrec_seq(r), 0xff, (size_t(l_seq) + 1) / 2);
    }
    if (qual)
        std::memcpy(bamrec_qual(r), qual, size_t(l_seq));
    else
        std::memset(bamrec_qual(r), 0xff, size_t(l_seq));
    if (l_aux) std::memcpy(bamrec_aux(r), aux, size_t(l_aux));
    // A CIGAR that covers no reference base still gets one base of width, so that the range for
    // the bin is not empty.
    const int32_t end = n_cigar ? std::max(bam_ref_end(r, bamrec_cigar(r)), pos + 1) : pos + 1;
    // 4680 is what the bin formula gives in signed arithmetic for [-1, 0): 4681 + (-1 >> 14).
    // baiBin works unsigned and would not give it.
    r->bin = static_cast<uint16_t>(pos < 0 ? 4680 : baiBin(static_cast<uint32_t>(pos), static_cast<uint32_t>(end)));
    return 0;
}

// Overwrites the first field with this tag where it stands, or appends one, so the order of the
// fields is kept. bytes must not point into the record's block, which may move or shift before
// they are copied.
void bam_aux_replace(BamRecord* r, const char tag[2], char type, int length, const uint8_t* bytes) {
    int64_t at = -1, oldSize = 0;
    forEachAux(r, [&](uint8_t* p) {
        if (p[0] != static_cast<uint8_t>(tag[0]) || p[1] != static_cast<uint8_t>(tag[1])) return true;
        // Kept as an offset, since a pointer would not survive a move of the block in
        // ensureCapacity.
        at = p - r->data;
        oldSize = auxFieldSize(p, dataEnd(r));
        return false;
    });
    if (at < 0) {
        bam_aux_add(r, tag, type, length, bytes);
        return;
    }
    const int64_t newSize = int64_t(length) + 3;
    // Negative when the field shrinks. Replacing a one-byte integer (4 bytes in total) by a 4-byte
    // one (7) gives 3.
    const int64_t grow = newSize - oldSize;
    if (grow > 0 && ensureCapacity(r, r->data_len + grow) < 0) throw std::bad_alloc();
    uint8_t* p = r->data + at;
    // The fields behind are moved before the new value is written, which would otherwise run over
    // them when the field grows.
    std::memmove(p + newSize, p + oldSize, size_t(r->data_len - at - oldSize));
    p[0] = static_cast<uint8_t>(tag[0]);
    p[1] = static_cast<uint8_t>(tag[1]);
    p[2] = static_cast<uint8_t>(type);
    if (length > 0) std::memcpy(p + 3, bytes, size_t(length));
    r->data_len += static_cast<int32_t>(grow);
    r->l_aux += static_cast<int32_t>(grow);
}

// Returns true, with *end set, when the caller has to supply the reference bases [pos, *end) to
// bam_update_nm_md. Records without either field, unmapped or without a CIGAR need nothing, and
// *end is then not written.
bool bam_nm_md_needs_reference(BamRecord* record, int32_t* end) {
    if (!bam_aux_find(record, "NM") && !bam_aux_find(record, "MD")) return false;
    if (record->n_cigar == 0 || (record->flag & 0x4)) return false;
    *end = bam_ref_end(record, bamrec_cigar(record));
    if (*end > record->pos) return true;
    // The alignment has no reference span, so the fields can be brought up to date at once with an
    // empty window.
    bam_update_nm_md(record, nullptr, record->pos, record->pos);
    return false;
}

// Recomputes whichever of NM and MD the record has, with ref[0] standing for position refStart.
// False means that [refStart, refEnd) does not cover the alignment and nothing was changed; true
// also covers records with nothing to update. Example: ACGTA against ACCTA with 5M gives NM 1 and
// MD 2C2.
bool bam_update_nm_md(BamRecord* r, const char* ref, int32_t refStart, int32_t refEnd) {
    uint8_t* nmField = bam_aux_find(r, "NM");
    uint8_t* mdField = bam_aux_find(r, "MD");
    if ((!nmField && !mdField) || (r->flag & 0x4) || r->n_cigar == 0) return true;
    const int32_t end = bam_ref_end(r, bamrec_cigar(r));
    if (r->pos < refStart || end > refEnd) return false;
    const uint8_t* seq = bamrec_seq(r);
    const uint32_t* cigar = bamrec_cigar(r);
    std::string md;
    int64_t nm = 0;
    int matches = 0;
    int32_t x = r->pos, y = 0;
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t c = bamrec_cigar_at(cigar, k);
        const int op = bamrec_op(c);
        const int32_t len = static_cast<int32_t>(bamrec_oplen(c));
        if (op == kBamCigarM || op == kBamCigarEq || op == kBamCigarX) {
            for (int32_t j = 0; j < len; ++j) {
                const int readBase = bamrec_base(seq, y + j);
                const int refBase = kBaseCode[static_cast<uint8_t>(ref[x + j - refStart])];
                // An N on either side counts as a mismatch, even against another N.
                if (readBase == refBase && readBase != 15 && refBase != 15) {
                    ++matches;
                } else {
                    // The count is written even when it is 0, so two mismatches in a row are kept
                    // apart by a 0.
                    md += std::to_string(matches);
                    md += kBaseLetters[refBase];
                    matches = 0;
                    ++nm;
                }
            }
            x += len;
            y += len;
        } else if (op == kBamCigarD) {
            // Deleted bases are listed in MD behind a caret and counted in NM. Insertions count in
            // NM alone, and skips and clips in neither.
            md += std::to_string(matches);
            md += '^';
            for (int32_t j = 0; j < len; ++j) md += kBaseLetters[kBaseCode[static_cast<uint8_t>(ref[x + j - refStart])]];
            matches = 0;
            x += len;
            nm += len;
        } else if (op == kBamCigarI) {
            y += len;
            nm += len;
        } else if (op == kBamCigarS) {
            y += len;
        } else if (op == kBamCigarN) {
            x += len;
        }
    }
    // Closes the string with the matches since the last difference, so MD ends in a number even
    // when that is 0.
    md += std::to_string(matches);
    if (nmField) {
        const int32_t value = static_cast<int32_t>(nm);
        // Written with type i whatever width the field had. This may move the block, so mdField
        // below serves just as a yes or no, and bam_aux_replace finds the field anew.
        bam_aux_replace(r, "NM", 'i', 4, reinterpret_cast<const uint8_t*>(&value));
    }
    if (mdField) bam_aux_replace(r, "MD", 'Z', static_cast<int>(md.size() + 1), reinterpret_cast<const uint8_t*>(md.c_str()));
    return true;
}

// ---------------------------------------------------------------------------
// Header

BamHeader* bam_header_alloc() { return static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader))); }

// Copies names, lengths and text into memory of its own, to be released with bam_header_free; null
// gives null. Missing names stay null and missing lengths become 0.
BamHeader* bam_header_dup(const BamHeader* h) {
    if (!h) return nullptr;
    BamHeader* d = bam_header_alloc();
    if (!d) throw std::bad_alloc();
    d->n_targets = h->n_targets;
    d->l_text = h->l_text;
    if (h->n_targets > 0) {
        d->target_name = static_cast<char**>(std::calloc(h->n_targets, sizeof(char*)));
        d->target_len = static_cast<uint32_t*>(std::calloc(h->n_targets, sizeof(uint32_t)));
        for (int32_t i = 0; i < h->n_targets; ++i) {
            d->target_name[i] = h->target_name && h->target_name[i] ? strdup(h->target_name[i]) : nullptr;
            d->target_len[i] = h->target_len ? h->target_len[i] : 0;
        }
    }
    if (h->text) {
        // One byte more than l_text, so the copy ends in a NUL and can be used as a C string.
        d->text = static_cast<char*>(std::malloc(h->l_text + 1));
        std::memcpy(d->text, h->text, h->l_text);
        d->text[h->l_text] = 0;
    }
    return d;
}

// Frees the contents but not the struct. The pointers are set to null, so a second release, or
// bam_header_free afterwards, does not free them twice.
void bam_header_release(BamHeader* h) {
    if (!h) return;
    if (h->target_name) {
        for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
        std::free(h->target_name);
    }
    std::free(h->target_len);
    std::free(h->text);
    h->target_name = nullptr;
    h->target_len = nullptr;
    h->text = nullptr;
}

void bam_header_free(BamHeader* h) {
    bam_header_release(h);
    std::free(h);
}

// Orders headers contig by contig, by length first and then by name. A header without names sorts
// before one with names. 0 means that the contigs of a match the first ones of b, which may have
// more.
int bam_header_cmp(const BamHeader* a, const BamHeader* b) {
    if (!a->target_name) return b->target_name ? -1 : 0;
    if (!b->target_name) return 1;
    for (int32_t i = 0; i < a->n_targets; ++i) {
        if (i >= b->n_targets) return 1;
        if (a->target_len[i] != b->target_len[i]) return a->target_len[i] < b->target_len[i] ? -1 : 1;
        int c = std::strcmp(a->target_name[i], b->target_name[i]);
        if (c) return c;
    }
    return 0;
}
