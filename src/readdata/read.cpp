#include "readdata/read.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "readdata/bamheader.h"

namespace {
constexpr std::array<char, kDefaultIndelQualsLength> makeDefaultIndelQuals() {
    std::array<char, kDefaultIndelQualsLength> a{};
    for (auto& c : a) c = 'N';
    return a;
}
constexpr std::array<char, kDefaultIndelQualsLength> kDefaultIndelQualsData =
    makeDefaultIndelQuals();

// The five-level BAI bin of [beg, end].
int bamBin(int32_t beg, int32_t endInclusive) {
    if (beg >> 14 == endInclusive >> 14) return 4681 + (beg >> 14);
    if (beg >> 17 == endInclusive >> 17) return 585 + (beg >> 17);
    if (beg >> 20 == endInclusive >> 20) return 73 + (beg >> 20);
    if (beg >> 23 == endInclusive >> 23) return 9 + (beg >> 23);
    if (beg >> 26 == endInclusive >> 26) return 1 + (beg >> 26);
    return 0;
}

// Reuses out's block when it is large enough, else replaces it by one of
// exactly `size` bytes.
void reserveExact(BamRecord& out, int32_t size) {
    if (out.data && out.m_data >= size) return;
    free(out.data);
    out.data = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    if (!out.data) throw std::bad_alloc();
    out.m_data = size;
}

// The value of a "BI"/"BD" field that recalibration may rewrite in place:
// a Z string of exactly seqLen characters inside the data block; null
// when the field is absent.
const uint8_t* usableIndelField(const BamRecord* rec, const uint8_t* type) {
    if (!type || *type != 'Z') return nullptr;
    const uint8_t* value = type + 1;
    const uint8_t* limit = rec->data + rec->data_len;
    if (value + rec->l_qseq >= limit) return nullptr;
    if (memchr(value, 0, rec->l_qseq) || value[rec->l_qseq] != 0) return nullptr;
    return value;
}

// The block starts this many bytes into its allocation so that the CIGAR,
// which follows a name of any length, is 4-byte aligned for `Read::cigar`.
inline size_t cigarPad(uint8_t nameLength) { return (4 - nameLength % 4) % 4; }

// Start and end (exclusive) of the aux field whose type character is at
// `type`.
std::pair<int32_t, int32_t> auxFieldSpan(const BamRecord* rec, const uint8_t* type) {
    std::vector<uint8_t*> fields;
    bam_aux_list(rec, fields);
    int32_t start = int32_t(type - 2 - rec->data);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == type - 2)
            return {start, i + 1 < fields.size() ? int32_t(fields[i + 1] - rec->data)
                                                 : rec->data_len};
    }
    return {start, rec->data_len};
}
}  // namespace

const char* const defaultIndelQuals = kDefaultIndelQualsData.data();

// ---------------------------------------------------------------------------
// Read

void Read::fromBam(const BamRecord& rec) { fromBam(rec, bam_record_end(&rec)); }

void Read::fromBam(const BamRecord& rec, int32_t recordEnd) {
    tid = rec.tid;
    pos = rec.pos;
    mateTid = rec.mtid;
    matePos = rec.mpos;
    mapq = rec.mapq;
    flag = rec.flag;
    isize = rec.isize;
    seqLen = rec.l_qseq;
    nCigar = rec.n_cigar;
    end = recordEnd;
    extFlags = 0;
    if ((flag & 0x9) == 0x1 && mateTid != tid) extFlags |= kExtMateOtherContig;
    if (mapq == 255)
        extFlags |= kExtMapq255;
    else if (mapq == 0)
        extFlags |= kExtMapq0;
    name = reinterpret_cast<const char*>(rec.data);
    cigar = bamrec_cigar(&rec);
    uint32_t longCigar;
    if (const uint32_t* real = bam_cigar_in_tag(&rec, longCigar)) {
        // The stand-in spans the same reference, so the end stays.
        cigar = real;
        nCigar = int32_t(longCigar);
    }
    quals = bamrec_qual(&rec);
    seqCache = nullptr;
}

void Read::toBam(BamRecord& out) const {
    size_t nameLen = name ? strlen(name) : 0;
    // The BAM name length is one byte including the NUL.
    if (nameLen > 254) nameLen = 254;
    out.tid = tid;
    out.pos = pos;
    out.mtid = mateTid;
    out.mpos = matePos;
    out.mapq = mapq;
    out.flag = flag;
    out.isize = isize;
    out.bin = uint16_t(bamBin(pos, end - 1));
    out.l_qname = uint8_t(nameLen + 1);
    if (nCigar > 0xffff)
        throw std::runtime_error(std::string("Read ") + (name ? name : "") +
                                 " has more CIGAR operations than a BAM record holds");
    out.n_cigar = uint16_t(nCigar);
    out.l_qseq = seqLen;
    out.l_aux = 0;
    int32_t len = out.l_qname + 4 * nCigar + (seqLen + 1) / 2 + seqLen;
    reserveExact(out, len);
    out.data_len = len;
    uint8_t* p = out.data;
    if (nameLen) memcpy(p, name, nameLen);
    p[nameLen] = 0;
    p += out.l_qname;
    if (nCigar) memcpy(p, cigar, 4 * size_t(nCigar));
    if (const char* seq = sequence()) {
        bam_pack_seq(&out, seq, false);
    } else {
        memset(bamrec_seq(&out), 0xff, (seqLen + 1) / 2);  // all N
    }
    if (const uint8_t* q = qualities())
        memcpy(bamrec_qual(&out), q, seqLen);
    else
        memset(bamrec_qual(&out), 0xff, seqLen);
}

// ---------------------------------------------------------------------------
// BAMRead

// How a record's copy is laid out: the bytes kept from the source, the tags
// appended behind them and the room reserved after the data.
struct BAMRead::Plan {
    int32_t keptLen = 0;          // bytes of the source data copied
    const uint8_t* drop[2] = {};  // unusable "BI"/"BD" fields left out of the copy
    const uint8_t* keep[2] = {};  // usable "BI"/"BD" values copied with the data
    bool append[2] = {};          // "BI"/"BD" appended as 'N' strings
    bool longDefault = false;     // room for 'N' indel qualities of a long read
    bool indelValues = false;     // both values are kept in the block
    int64_t dataLen = 0;
    int64_t capacity = 0;
    int32_t recordEnd = 0;        // bam_record_end of the source
};

static const char kIndelTags[2][3] = {"BI", "BD"};

BAMRead::Plan BAMRead::plan(const BamRecord* rec, bool addBiBd, int32_t recordEnd) {
    Plan p;
    p.recordEnd = recordEnd;
    int64_t seqLen = rec->l_qseq > 0 ? rec->l_qseq : 0;
    p.keptLen = rec->data_len;
    int64_t appended = 0;
    if (addBiBd) {
        p.indelValues = true;
        for (int t = 0; t < 2; ++t) {
            const uint8_t* type = bam_aux_find(rec, kIndelTags[t]);
            if ((p.keep[t] = usableIndelField(rec, type))) continue;
            // A field recalibration cannot rewrite in place (wrong type or
            // length) is replaced rather than overrun.
            if (type) {
                p.drop[t] = type;
                auto span = auxFieldSpan(rec, type);
                p.keptLen -= span.second - span.first;
            }
            p.append[t] = true;
            appended += seqLen + 4;
        }
    } else if (seqLen > kDefaultIndelQualsLength) {
        p.longDefault = !usableIndelField(rec, bam_aux_find(rec, "BI")) ||
                        !usableIndelField(rec, bam_aux_find(rec, "BD"));
    }
    p.dataLen = p.keptLen + appended;
    p.capacity = p.dataLen + seqLen + (p.longDefault ? seqLen : 0);
    if (p.capacity > INT32_MAX) throw std::runtime_error("BAM record too large");
    return p;
}

void* BAMRead::operator new(size_t size) {
    if (void* p = malloc(size)) return p;
    throw std::bad_alloc();
}

void BAMRead::operator delete(void* p) { free(p); }

namespace {
// Freed single-allocation reads kept for reuse by the same thread, by size
// class; bounded so that a burst of long reads does not pin memory.
class ReadBlockPool {
public:
    static constexpr size_t kClassBytes = 64;
    static constexpr size_t kClasses = 64;  // blocks up to 4 KiB
    static constexpr size_t kMaxBytes = size_t(16) << 20;

    // Bytes actually allocated for a request of `size`.
    static size_t rounded(size_t size) {
        size_t c = (size + kClassBytes - 1) / kClassBytes;
        return c <= kClasses ? c * kClassBytes : size;
    }
    void* take(size_t size) {
        size_t r = rounded(size);
        if (r <= kClasses * kClassBytes) {
            std::vector<void*>& list = free_[r / kClassBytes - 1];
            if (!list.empty()) {
                void* p = list.back();
                list.pop_back();
                bytes_ -= r;
                return p;
            }
        }
        return malloc(r);
    }
    void give(void* p, size_t size) {
        size_t r = rounded(size);
        if (r <= kClasses * kClassBytes && bytes_ + r <= kMaxBytes) {
            free_[r / kClassBytes - 1].push_back(p);
            bytes_ += r;
        } else {
            free(p);
        }
    }
    ~ReadBlockPool() {
        for (auto& list : free_)
            for (void* p : list) free(p);
    }

private:
    std::vector<void*> free_[kClasses];
    size_t bytes_ = 0;
};

thread_local ReadBlockPool readBlockPool;
}  // namespace

void BAMRead::operator delete(BAMRead* read, std::destroying_delete_t) {
    uint8_t* base = read->record.data - cigarPad(read->record.l_qname);
    bool together = base == reinterpret_cast<uint8_t*>(read + 1);
    size_t size = sizeof(BAMRead) + cigarPad(read->record.l_qname) + size_t(read->record.m_data);
    read->~BAMRead();
    if (together)
        readBlockPool.give(read, size);
    else
        free(read);
}

BAMRead::BAMRead(const BamRecord* rec, const ReadGroup* group, bool addBiBd) {
    readGroup = group;
    Plan p = plan(rec, addBiBd, bam_record_end(rec));
    uint8_t* base = static_cast<uint8_t*>(malloc(size_t(p.capacity) + cigarPad(rec->l_qname)));
    if (!base) throw std::bad_alloc();
    build(rec, p, base + cigarPad(rec->l_qname));
}

BAMRead::BAMRead(const BamRecord* rec, const ReadGroup* group, const Plan& p, uint8_t* block) {
    readGroup = group;
    build(rec, p, block);
}

static_assert(sizeof(BAMRead) % 8 == 0, "the inline block must start aligned");

BAMRead* BAMRead::make(const BamRecord* rec, const ReadGroup* group, bool addBiBd) {
    return make(rec, group, addBiBd, bam_record_end(rec));
}

BAMRead* BAMRead::make(const BamRecord* rec, const ReadGroup* group, bool addBiBd,
                       int32_t recordEnd) {
    Plan p = plan(rec, addBiBd, recordEnd);
    size_t pad = cigarPad(rec->l_qname);
    void* mem = readBlockPool.take(sizeof(BAMRead) + pad + size_t(p.capacity));
    if (!mem) throw std::bad_alloc();
    return ::new (mem) BAMRead(rec, group, p, static_cast<uint8_t*>(mem) + sizeof(BAMRead) + pad);
}

BAMRead::~BAMRead() {
    // A block made together with the object goes with it.
    uint8_t* base = record.data - cigarPad(record.l_qname);
    if (base != reinterpret_cast<uint8_t*>(this + 1)) free(base);
}

void BAMRead::build(const BamRecord* rec, const Plan& p, uint8_t* block) {
    record = *rec;
    record.data = block;
    record.m_data = int32_t(p.capacity);
    int32_t seqLen = rec->l_qseq > 0 ? rec->l_qseq : 0;
    int32_t len;
    // Where the rewritable values land in the block, known from the plan
    // and the copy (no search of the fields just laid out).
    int32_t valueAt[2] = {};
    for (int t = 0; t < 2; ++t)
        if (p.keep[t]) valueAt[t] = int32_t(p.keep[t] - rec->data);
    if (!p.drop[0] && !p.drop[1]) {
        memcpy(block, rec->data, rec->data_len);
        len = rec->data_len;
    } else {
        // Copy around the dropped fields, in data order.
        const uint8_t* drops[2] = {p.drop[0], p.drop[1]};
        if (drops[0] && drops[1] && drops[1] < drops[0]) std::swap(drops[0], drops[1]);
        int32_t from = 0;
        len = 0;
        for (const uint8_t* d : drops) {
            if (!d) continue;
            auto span = auxFieldSpan(rec, d);
            memcpy(block + len, rec->data + from, span.first - from);
            len += span.first - from;
            record.l_aux -= span.second - span.first;
            from = span.second;
        }
        memcpy(block + len, rec->data + from, rec->data_len - from);
        len += rec->data_len - from;
    }
    for (int t = 0; t < 2; ++t) {
        if (!p.append[t]) continue;
        block[len] = uint8_t(kIndelTags[t][0]);
        block[len + 1] = uint8_t(kIndelTags[t][1]);
        block[len + 2] = 'Z';
        valueAt[t] = len + 3;
        memset(block + len + 3, 'N', seqLen);
        block[len + 3 + seqLen] = 0;
        record.l_aux += seqLen + 4;
        len += seqLen + 4;
    }
    record.data_len = len;
    if (p.indelValues) {
        // Both values now sit in the own block as rewritable strings. With
        // a field dropped, a later field of the same tag (a broken record)
        // may come first now: the first usable one is taken, as a reader
        // would, else the appended one.
        for (int t = 0; t < 2 && (p.drop[0] || p.drop[1]); ++t)
            if (const uint8_t* v = usableIndelField(&record, bam_aux_find(&record, kIndelTags[t])))
                valueAt[t] = int32_t(v - block);
        biOffset = valueAt[0];
        bdOffset = valueAt[1];
    }
    if (p.longDefault) {
        // Reads longer than the shared default get 'N' values of their own.
        uint8_t* area = block + len + seqLen;
        memset(area, 'N', seqLen);
        if (!usableIndelField(&record, bam_aux_find(&record, "BI"))) biOffset = int32_t(area - block);
        if (!usableIndelField(&record, bam_aux_find(&record, "BD"))) bdOffset = int32_t(area - block);
    }
    // The copy keeps the source's CIGAR, so its end is the source's.
    fromBam(record, p.recordEnd);
}

const char* BAMRead::sequence() const {
    if (!seqCache) {
        char* out = reinterpret_cast<char*>(record.data + record.data_len);
        bam_unpack_seq(&record, out, false);
        seqCache = out;
    }
    return seqCache;
}

const char* BAMRead::indelQuals(int32_t offset, const char tag[2]) const {
    if (offset) return reinterpret_cast<const char*>(record.data + offset);
    // A field of another type or length than one character per base is
    // read as absent: its bytes cannot key the bases they do not cover.
    if (const uint8_t* value = usableIndelField(&record, bam_aux_find(&record, tag)))
        return reinterpret_cast<const char*>(value);
    return defaultIndelQuals;
}

const char* BAMRead::biQuals() const { return indelQuals(biOffset, "BI"); }
const char* BAMRead::bdQuals() const { return indelQuals(bdOffset, "BD"); }

void BAMRead::toBam(BamRecord& out) const {
    uint8_t* keptData = out.data;
    int32_t keptCapacity = out.m_data;
    out = record;
    out.data = keptData;
    out.m_data = keptCapacity;
    out.tid = tid;
    out.mtid = mateTid;
    out.flag = flag;
    reserveExact(out, record.data_len);
    memcpy(out.data, record.data, record.data_len);
    bam_aux_drop_PG(&out);
}

// ---------------------------------------------------------------------------
// Text forms

namespace {
struct FlagLetter {
    uint16_t bit;
    char letter;
    const char* legend;
};
// Highest bit first.
constexpr FlagLetter kFlagLetters[12] = {
    {0x800, 'S', "Supplementary"}, {0x400, 'd', "dup"},       {0x200, 'q', "QC failure"},
    {0x100, 's', "secondary"},     {0x80, '2', "read2"},      {0x40, '1', "read1"},
    {0x20, 'R', "mate Reverse"},   {0x10, 'r', "reverse"},    {0x8, 'U', "mate Unmap"},
    {0x4, 'u', "unmap"},           {0x2, 'P', "Proper pair"}, {0x1, 'p', "paired"},
};
}  // namespace

void flagToText(uint16_t flag, char out[13]) {
    for (int i = 0; i < 12; ++i) out[i] = (flag & kFlagLetters[i].bit) ? kFlagLetters[i].letter : '-';
    out[12] = 0;
}

std::string flagString(const Read& read) {
    char text[13];
    flagToText(read.flag, text);
    return text;
}

void printFlagLegend() {
    fprintf(stderr, "-------------------------\n");
    fprintf(stderr, "flag desc\n");
    for (int i = 11; i >= 0; --i)
        fprintf(stderr, "%c: %s\n", kFlagLetters[i].letter, kFlagLetters[i].legend);
}

std::string cigarToString(const Read& read) {
    std::string text;
    char buf[16];
    for (int i = 0; i < read.nCigar; ++i) {
        uint32_t c = bamrec_cigar_at(read.cigar, i);
        uint32_t op = c & 0xf;
        snprintf(buf, sizeof buf, "%u%c", c >> 4, op <= 9 ? kCigarOpLetters[op] : '?');
        text += buf;
    }
    return text;
}

std::string_view readGroupId(const Read& read) {
    return read.readGroup && read.readGroup->id ? std::string_view(read.readGroup->id) : std::string_view();
}
