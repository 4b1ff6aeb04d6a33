#include "readdata/bamfile.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "readdata/bgzfhandle.h"

namespace {

const char kBamMagic[4] = {'B', 'A', 'M', 1};
const int kCoreSize = 32;
// Blocks of variable length claimed by a file are read in pieces of at
// most this size beyond what has arrived, so a damaged length never makes
// a large allocation before the bytes are there.
const int64_t kGrowStep = 1 << 20;

template <typename T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

BAMHandle::FetchState* makeFetchState(BAMHandle* handle) { return new BAMImpl::FetchState(handle); }
FetchStateRegistration registerBam("BAM", makeFetchState);

// A read with a position where the index says the records have ended.
[[noreturn]] void failStaleIndex(const char* read, const std::string& path, int32_t tid) {
    std::fprintf(stderr,
                 "Read %s in file %s lies past the reads of refID %d in its index: the index does not describe "
                 "the file\n",
                 read, path.c_str(), tid);
    throw std::runtime_error("file format error");
}

// A seek to a place the index gives failed: the file is shorter than its
// index says, or damaged there.
[[noreturn]] void failSeek(const std::string& path, uint64_t virtualOffset) {
    throw std::runtime_error("bam seek error: " + path + ": truncated or corrupted BAM (seek failed at " +
                             std::to_string(virtualOffset >> 16) + ")");
}

struct HeaderDeleter {
    void operator()(BamHeader* h) const { bam_header_free(h); }
};

}  // namespace

// What the clones' iterators noted of the records they went through, by
// block (one slot per offset hash; a later block takes the slot over):
// from which record to which, their contig, first and last position and
// furthest end. Workers on short regions read on over the stretches between
// their own regions, which the other workers have just read for theirs; a
// stretch whose records all end before a window would be passed over record
// by record, so it is stepped over without loading its blocks.
struct BAMImpl::PassedBlocks {
    struct Summary {
        int64_t block = -1;
        uint64_t first = 0;  // virtual offset of the first record noted
        uint64_t after = 0;  // virtual offset of the record after the last
        int32_t tid = -1;
        int32_t firstPos = 0;
        int32_t lastPos = 0;
        int32_t maxEnd = 0;  // the furthest end of its records
    };
    static constexpr size_t kSlots = 4096;
    static constexpr size_t kLocks = 64;
    // Clones reading through the table; with one nobody could use a note.
    std::atomic<int> readers{0};
    std::mutex locks[kLocks];
    Summary slots[kSlots];

    static size_t slotOf(int64_t block) { return size_t(uint64_t(block) * 0x9E3779B97F4A7C15ull >> 52); }
    bool find(int64_t block, Summary& out) {
        const size_t s = slotOf(block);
        std::lock_guard<std::mutex> lock(locks[s % kLocks]);
        if (slots[s].block != block) return false;
        out = slots[s];
        return true;
    }
    void keep(const Summary& x) {
        const size_t s = slotOf(x.block);
        std::lock_guard<std::mutex> lock(locks[s % kLocks]);
        Summary& e = slots[s];
        if (e.block != x.block) {
            e = x;
            return;
        }
        // Notes of one block that overlap, or meet in order, join: readers
        // come into a block where they land and stop where their windows end.
        const Summary& lo = x.first < e.first ? x : e;
        const Summary& hi = x.first < e.first ? e : x;
        if (hi.first > lo.after || hi.tid != lo.tid || (hi.first == lo.after && hi.firstPos < lo.lastPos)) {
            if (x.after - x.first > e.after - e.first) e = x;
            return;
        }
        Summary joined = lo;
        if (hi.after > lo.after) {
            joined.after = hi.after;
            joined.lastPos = hi.lastPos;
        }
        joined.maxEnd = std::max(lo.maxEnd, hi.maxEnd);
        e = joined;
    }
};

BAMImpl::BAMImpl(const std::string& path) : BAMHandle(path, "BAM") {}

BAMImpl::~BAMImpl() {
    bam_header_free(header);
    header = nullptr;
    // A destructor cannot throw: a failure is told here (close() is the
    // checked way out).
    try {
        if (stream && stream->close() < 0)
            std::fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), stream->error_text());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), e.what());
    }
    delete stream;
    stream = nullptr;
}

void BAMImpl::corrupted() const {
    std::fprintf(stderr, "Failed to read from %s: corrupted or truncated\n", path.c_str());
    throw std::runtime_error("file read error");
}

int64_t BAMImpl::readFully(void* buffer, int64_t n) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    int64_t got = 0;
    while (got < n) {
        // Empty blocks inside the file (any number in a row) are read past.
        ssize_t r = stream->read_across(p + got, static_cast<size_t>(n - got));
        if (r <= 0) return r < 0 ? -1 : got;
        got += r;
    }
    return got;
}

namespace {
// Whether the file begins with a gzip member header carrying extra fields,
// as every BGZF block does (other files fail later with their own message).
bool startsLikeBgzf(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    unsigned char m[4];
    bool bgzf = fread(m, 1, 4, f) == 4 && m[0] == 0x1f && m[1] == 0x8b && m[2] == 8 && (m[3] & 4);
    fclose(f);
    return bgzf;
}
}  // namespace

int BAMImpl::open(const char* mode) {
    delete stream;
    stream = new BGZFHandle();
    int rc = stream->openFile(path.c_str(), mode);
    if (rc < 0) {
        char buf[4096];
        std::snprintf(buf, sizeof buf, "Failed to open %s: %s\n", path.c_str(), stream->error_text());
        delete stream;
        stream = nullptr;
        throw std::runtime_error(buf);
    }
    // A BAM cut at a block boundary reads as a shorter, valid file; say so
    // rather than let a run over half the reads look complete.
    if (mode[0] == 'r' && startsLikeBgzf(path.c_str()) && !stream->eofPresent())
        fprintf(stderr, "Warning: %s has no end-of-file marker, the file may be truncated\n", path.c_str());
    return rc;
}

int BAMImpl::close() {
    if (!stream) return 0;
    if (stream->close() < 0) {
        char buf[4096];
        std::snprintf(buf, sizeof buf, "Failed to write to %s: %s\n", path.c_str(), stream->error_text());
        throw std::runtime_error(buf);
    }
    delete stream;
    stream = nullptr;
    return 0;
}

BAMHandle* BAMImpl::clone() {
    if (!stream) return nullptr;
    IOHandle* s = stream->clone();
    if (!s || s->error_code()) {
        const char* why = s ? s->error_text() : stream->error_text();
        char buf[4096];
        std::snprintf(buf, sizeof buf, "Failed to re-open %s: %s\n", path.c_str(), why);
        delete s;
        throw std::runtime_error(buf);
    }
    BAMImpl* c = new BAMImpl(path);
    {
        // Workers clone their inputs all at once as they start.
        static std::mutex cloning;
        std::lock_guard<std::mutex> lock(cloning);
        if (!passed) passed = std::make_shared<PassedBlocks>();
        c->passed = passed;
        c->passed->readers.fetch_add(1, std::memory_order_relaxed);
    }
    c->stream = static_cast<BGZFHandle*>(s);
    c->index = index;
    c->ownsIndex = 0;
    return c;
}

int BAMImpl::setThreadPool(thread_coop* pool) { return stream ? stream->setThreadPool(pool) : 0; }

int BAMImpl::readHeader() {
    if (stream->seek(0, SEEK_SET) < 0) {
        std::fprintf(stderr, "Failed to rewind file %s: %s\n", path.c_str(), stream->error_text());
        throw std::runtime_error("file seek error");
    }
    auto readFailed = [&]() {
        std::fprintf(stderr, "Failed to read file %s: %s\n", path.c_str(), stream->error_text());
        throw std::runtime_error("file read error");
    };
    char magic[4];
    int64_t n = readFully(magic, 4);
    if (n < 0) readFailed();
    if (n < 4 || std::memcmp(magic, kBamMagic, 4) != 0) {
        std::fprintf(stderr, "Invalid BAM header from file %s\n", path.c_str());
        throw std::runtime_error("file format error");
    }
    // Every length is checked against what the file holds: a damaged or
    // cut header is reported, never trusted for an allocation or a read.
    auto need = [&](void* p, int64_t len) {
        int64_t got = readFully(p, len);
        if (got < 0) readFailed();
        if (got < len) corrupted();
    };
    // Reads len bytes into a malloc'd, NUL-terminated buffer, growing it
    // only as the bytes arrive.
    auto readBytes = [&](int64_t len) {
        int64_t cap = std::min(len, kGrowStep) + 1;
        char* buf = static_cast<char*>(std::calloc(cap, 1));
        int64_t got = 0;
        while (got < len) {
            int64_t want = std::min(len, std::max(got * 2, kGrowStep));
            if (want + 1 > cap) {
                char* grown = static_cast<char*>(std::realloc(buf, want + 1));
                if (!grown) {
                    std::free(buf);
                    throw std::bad_alloc();
                }
                buf = grown;
                cap = want + 1;
            }
            int64_t r = readFully(buf + got, want - got);
            if (r < want - got) {
                std::free(buf);
                if (r < 0) readFailed();
                corrupted();
            }
            got = want;
        }
        buf[len] = 0;
        return buf;
    };

    std::unique_ptr<BamHeader, HeaderDeleter> h(bam_header_alloc());
    int32_t lText;
    need(&lText, 4);
    if (lText < 0) corrupted();
    h->text = readBytes(lText);
    h->l_text = static_cast<uint32_t>(lText);
    int32_t nRef;
    need(&nRef, 4);
    if (nRef < 0) corrupted();
    std::vector<char*> names;
    std::vector<uint32_t> lengths;
    try {
        for (int32_t i = 0; i < nRef; ++i) {
            int32_t lName;
            need(&lName, 4);
            if (lName <= 0) corrupted();
            names.push_back(nullptr);
            names.back() = readBytes(lName);
            if (names.back()[lName - 1] != 0) corrupted();
            uint32_t len;
            need(&len, 4);
            lengths.push_back(len);
        }
    } catch (...) {
        for (char* s : names) std::free(s);
        throw;
    }
    h->n_targets = nRef;
    if (nRef > 0) {
        h->target_name = static_cast<char**>(std::malloc(sizeof(char*) * nRef));
        h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * nRef));
        std::copy(names.begin(), names.end(), h->target_name);
        std::copy(lengths.begin(), lengths.end(), h->target_len);
    }
    if (stream->error_code()) readFailed();
    header = h.release();
    return 0;
}

int BAMImpl::writeHeader() {
    const BamHeader* h = header;
    int32_t lText = static_cast<int32_t>(h->l_text);
    stream->write(kBamMagic, 4);
    stream->write(&lText, 4);
    if (lText > 0) stream->write(h->text, lText);
    stream->write(&h->n_targets, 4);
    for (int32_t i = 0; i < h->n_targets; ++i) {
        int32_t lName = static_cast<int32_t>(std::strlen(h->target_name[i])) + 1;
        stream->write(&lName, 4);
        stream->write(h->target_name[i], lName);
        stream->write(&h->target_len[i], 4);
    }
    if (stream->flush() < 0 || stream->error_code()) {
        std::fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), stream->error_text());
        throw std::runtime_error("file write error");
    }
    return 0;
}

int BAMImpl::skipHeader() {
    BamHeader* kept = header;
    header = nullptr;
    int rc;
    try {
        rc = readHeader();
    } catch (...) {
        header = kept;
        throw;
    }
    bam_header_free(header);
    header = kept;
    return rc;
}

int BAMImpl::seekUnmapped() {
    auto* idx = dynamic_cast<BamIndex*>(index);
    if (!idx) return -1;
    auto [offset, exact] = idx->unmappedOffset(false);
    if (exact && offset < 0) return skipHeader();
    // An offset in or after the end-of-file block of a complete file (older
    // indexers ended the last contig's records at the file's end): no read
    // follows.
    const int64_t size = stream->completeSize();
    const int64_t marker = size - eofMarkerLength();
    if (marker >= 0 && uint64_t(offset) >> 16 >= uint64_t(marker) && uint64_t(offset) >> 16 <= uint64_t(size))
        return stream->seek(off_t(uint64_t(marker) << 16), SEEK_SET) < 0 ? -1 : 0;
    if (exact) return stream->seek(offset, SEEK_SET) < 0 ? -1 : 0;
    if (stream->seek(offset, SEEK_SET) < 0) return -1;
    // The index only bounds the last placed reads: read past them.
    BamRecord* scratch = nullptr;
    int64_t after = offset;
    int rc = 0;
    try {
        for (;;) {
            int64_t at = tell();
            if (readRecord(&scratch) <= 0) {
                rc = stream->seek(after, SEEK_SET) < 0 ? -1 : 0;
                break;
            }
            if (scratch->tid < 0) {
                rc = stream->seek(at, SEEK_SET) < 0 ? -1 : 0;
                break;
            }
            after = tell();
        }
    } catch (...) {
        bam_record_free(scratch);
        throw;
    }
    bam_record_free(scratch);
    return rc;
}

int BAMImpl::readRecord(BamRecord** rp) {
    if (!*rp) {
        *rp = bam_record_alloc();
        if (!*rp) throw std::bad_alloc();
    }
    BamRecord* r = *rp;
    uint8_t buf[4 + kCoreSize];
    int64_t n = readFully(buf, sizeof buf);
    if (n == 0) return 0;
    if (n != static_cast<int64_t>(sizeof buf)) corrupted();
    int32_t blockSize = load<int32_t>(buf);
    if (blockSize < kCoreSize) corrupted();
    uint32_t binMqNl = load<uint32_t>(buf + 12);
    uint32_t flagNc = load<uint32_t>(buf + 16);
    int32_t lSeq = load<int32_t>(buf + 20);
    int32_t dataLen = blockSize - kCoreSize;
    uint8_t lQname = static_cast<uint8_t>(binMqNl & 0xff);
    uint16_t nCigar = static_cast<uint16_t>(flagNc & 0xffff);
    // The lengths must describe a block no larger than the one given.
    if (lQname == 0 || lSeq < 0 ||
        static_cast<int64_t>(lQname) + 4LL * nCigar + (static_cast<int64_t>(lSeq) + 1) / 2 + lSeq > dataLen)
        corrupted();
    r->tid = load<int32_t>(buf + 4);
    r->pos = load<int32_t>(buf + 8);
    r->bin = static_cast<uint16_t>(binMqNl >> 16);
    r->mapq = static_cast<uint8_t>(binMqNl >> 8);
    r->l_qname = lQname;
    r->flag = static_cast<uint16_t>(flagNc >> 16);
    r->n_cigar = nCigar;
    r->l_qseq = lSeq;
    r->mtid = load<int32_t>(buf + 24);
    r->mpos = load<int32_t>(buf + 28);
    r->isize = load<int32_t>(buf + 32);
    if (dataLen <= r->m_data) {
        if (readFully(r->data, dataLen) != dataLen) corrupted();
    } else {
        int64_t got = 0;
        while (got < dataLen) {
            int64_t want = std::min<int64_t>(dataLen, std::max(got * 2, kGrowStep));
            if (bam_record_reserve(r, want) < 0) throw std::bad_alloc();
            if (readFully(r->data + got, want - got) != want - got) corrupted();
            got = want;
        }
    }
    if (r->data[lQname - 1] != 0) corrupted();
    r->data_len = dataLen;
    r->l_aux = dataLen - bamrec_core_len(r);
    // A damaged record fails the run here rather than being passed on, where
    // it would be dropped without a word or written out unreadable.
    if (const char* problem = bam_record_problem(r, header, &readGroupField)) {
        std::fprintf(stderr, "Invalid BAM record %s in file %s: %s\n", bamrec_qname(r), path.c_str(), problem);
        corrupted();
    }
    return blockSize + 4;
}

int BAMImpl::writeRecord(const BamRecord* record) {
    int rc = writeCore(record, record->data_len, record->data);
    if (rc < 0) {
        std::fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), stream->error_text());
        throw std::runtime_error("file write error");
    }
    return rc;
}

int BAMImpl::writeCore(const BamRecord* c, int32_t dataLength, const uint8_t* data) {
    if (stream->ensureRoom(static_cast<size_t>(dataLength) + 36) < 0) return -1;
    uint8_t buf[4 + kCoreSize];
    store<int32_t>(buf, dataLength + kCoreSize);
    store<int32_t>(buf + 4, c->tid);
    store<int32_t>(buf + 8, c->pos);
    store<uint32_t>(buf + 12, static_cast<uint32_t>(c->bin) << 16 | static_cast<uint32_t>(c->mapq) << 8 | c->l_qname);
    store<uint32_t>(buf + 16, static_cast<uint32_t>(c->flag) << 16 | c->n_cigar);
    store<int32_t>(buf + 20, c->l_qseq);
    store<int32_t>(buf + 24, c->mtid);
    store<int32_t>(buf + 28, c->mpos);
    store<int32_t>(buf + 32, c->isize);
    stream->write(buf, sizeof buf);
    if (dataLength > 0) stream->write(data, dataLength);
    return stream->error_code() == 0 ? dataLength + 36 : -1;
}

int64_t BAMImpl::tell() { return stream ? stream->seek(0, SEEK_CUR) : 0; }

int BAMImpl::flush() {
    if (!stream) return 0;
    if (stream->flush() < 0) {
        std::fprintf(stderr, "Failed to flush file %s: %s\n", path.c_str(), stream->error_text());
        throw std::runtime_error("file write error");
    }
    return 0;
}

void BAMImpl::checkIndexDescribesFile() {
    const auto* idx = dynamic_cast<const BamIndex*>(index);
    if (!idx || !stream) return;
    const int64_t size = stream->completeSize();
    if (size < 0) return;
    const uint64_t end = idx->largestChunkEnd();
    if ((end >> 16) >= uint64_t(size - eofMarkerLength())) return;
    // A handle of its own: this one's stream and header stay as they are.
    BAMImpl probe(path);
    probe.open("r");
    if (end == 0)
        probe.skipHeader();
    else if (probe.stream->seek(off_t(end), SEEK_SET) < 0)
        return;
    uint8_t core[4 + kCoreSize];
    // The end of the data, or damage the regions report.
    if (probe.readFully(core, sizeof core) != int64_t(sizeof core)) return;
    const int32_t tid = load<int32_t>(core + 4);
    // Reads without coordinates follow the placed ones, outside every chunk;
    // in a sorted file nothing placed comes after them.
    if (tid < 0) return;
    char name[256];
    const int64_t nameLength = core[12];
    std::string read = "?";
    if (nameLength > 0 && probe.readFully(name, nameLength) == nameLength) read.assign(name, strnlen(name, nameLength));
    failStaleIndex(read.c_str(), path, tid);
}

int64_t BAMImpl::indexedReadCount() {
    auto* idx = dynamic_cast<BamIndex*>(index);
    return idx ? static_cast<int64_t>(idx->readCount()) : 0;
}

// ---------------------------------------------------------------------------
// Region iterator

void BAMImpl::FetchState::seek(int32_t t, int32_t b, int32_t e, int32_t m) {
    if (!handle) return;
    auto* idx = dynamic_cast<BamIndex*>(handle->index);
    if (!idx) {
        std::fprintf(stderr, "Index not loaded for BAM file %s\n", handle->path.c_str());
        throw std::runtime_error("bam seek error");
    }
    if (t < 0) {
        if (tid >= 0) {
            if (handle->seekUnmapped() < 0) {
                std::fprintf(stderr, "Cannot skip to unmapped reads\n");
                failSeek(handle->path, uint64_t(std::max<int64_t>(idx->unmappedOffset(false).first, 0)));
            }
            if (!readUnplaced()) dropRecord();
        }
        tid = t;
        beg = end = minStart = 0;
        chunkIndex = -1;
        return;
    }
    chunks.clear();
    if (t == tid && m == end && b >= m && int64_t(b) - m < readOnReach()) {
        // Reading on passes over every record of the gap; when the window
        // starts in a later linear-index window than the last one ended, the
        // index may land past some of them.
        if (b >> BamIndex::kLinearShift > m >> BamIndex::kLinearShift)
            idx->query(t, static_cast<uint32_t>(b), static_cast<uint32_t>(e), chunks);
        if (chunks.empty() || chunks.front().begin <= static_cast<uint64_t>(lastOffset))
            chunks.assign(1, BamChunk{static_cast<uint64_t>(lastOffset), ~0ull});
    } else {
        idx->query(t, static_cast<uint32_t>(b), static_cast<uint32_t>(e), chunks);
    }
    tid = t;
    beg = b;
    end = e;
    minStart = m;
    chunkIndex = -1;
    lastOffset = 0;
    noting = passedBlocks();
    indexedEnd = idx->recordsEnd(t);
    if (indexedEnd == 0) indexedEnd = ~0ull;
    lastPos = chunks.empty() ? -1 : passOverKnownBlocks(t, b);
    if (!nextChunk()) dropRecord();
}

BAMImpl::PassedBlocks* BAMImpl::FetchState::passedBlocks() const {
    PassedBlocks* p = static_cast<BAMImpl*>(handle)->passed.get();
    return p && p->readers.load(std::memory_order_relaxed) > 1 ? p : nullptr;
}

int32_t BAMImpl::FetchState::passOverKnownBlocks(int32_t t, int32_t b) {
    int32_t passedPos = -1;
    PassedBlocks* p = noting;
    if (!p) return passedPos;
    BamChunk& chunk = chunks.front();
    PassedBlocks::Summary s;
    // Every record of such a block keeps the order after the last one passed
    // over and ends at or before b, so reading on would pass over each of
    // them (they were seen to be passable in place, or were read whole
    // without fault).
    while (p->find(int64_t(chunk.begin >> 16), s) && chunk.begin >= s.first && s.after > chunk.begin &&
           s.after < chunk.end && s.tid == t && s.firstPos >= passedPos && s.maxEnd <= b) {
        chunk.begin = s.after;
        passedPos = s.lastPos;
    }
    return passedPos;
}

void BAMImpl::FetchState::offerStretch(uint64_t after) {
    if (stretch.block >= 0 && stretch.clean && noting)
        noting->keep(
            {stretch.block, stretch.first, after, stretch.tid, stretch.firstPos, stretch.lastPos, stretch.maxEnd});
}

void BAMImpl::FetchState::startStretch(uint64_t at, int32_t recTid, int32_t pos, int32_t recEnd, bool clean) {
    offerStretch(at);
    stretch = {int64_t(at >> 16), clean, at, recTid, pos, pos, recEnd};
}

inline void BAMImpl::FetchState::noteRecord(uint64_t at, int32_t recTid, int32_t pos, int32_t recEnd, bool clean) {
    if (int64_t(at >> 16) != stretch.block) return startStretch(at, recTid, pos, recEnd, clean);
    stretch.clean = stretch.clean && clean && recTid == stretch.tid && pos >= stretch.lastPos;
    stretch.lastPos = pos;
    stretch.maxEnd = std::max(stretch.maxEnd, recEnd);
}

void BAMImpl::FetchState::checkContigChange(uint64_t at) const {
    const char* name = bamrec_qname(record);
    if (record->tid >= 0 && record->tid < tid) {
        std::fprintf(stderr, "Read %s in file %s is not sorted: refID %d > refID %d\n", name,
                     handle->path.c_str(), tid, record->tid);
        throw std::runtime_error("file format error");
    }
    auto* idx = dynamic_cast<BamIndex*>(handle->index);
    if (idx && at < idx->recordsEnd(tid)) {
        std::fprintf(stderr, "Read %s in file %s is not sorted: refID %d among the reads of refID %d\n", name,
                     handle->path.c_str(), record->tid, tid);
        throw std::runtime_error("file format error");
    }
}

void BAMImpl::FetchState::checkPlacement(uint64_t at) const {
    auto* idx = dynamic_cast<BamIndex*>(handle->index);
    // Unmapped reads placed beside their mates stay out of the linear index.
    if (!idx || tid < 0 || (record->flag & 0x4) || static_cast<size_t>(tid) >= idx->linear.size()) return;
    const std::vector<uint64_t>& lin = idx->linear[tid];
    if (lin.empty()) return;
    const size_t w = static_cast<uint32_t>(record->pos) >> BamIndex::kLinearShift;
    const uint64_t first = w < lin.size() ? lin[w] : ~0ull;
    if (first == 0 || at >= first) return;
    std::fprintf(stderr,
                 "Read %s in file %s is not sorted: position %d on refID %d lies before the reads the index "
                 "places there\n",
                 bamrec_qname(record), handle->path.c_str(), record->pos, tid);
    throw std::runtime_error("file format error");
}

void BAMImpl::FetchState::staleIndex() const { failStaleIndex(bamrec_qname(record), handle->path, tid); }

bool BAMImpl::FetchState::checkNothingFollows() {
    if (!readRecord()) return false;
    if (record->tid == tid) staleIndex();
    return false;
}

bool BAMImpl::FetchState::nextChunk() {
    ++chunkIndex;
    if (chunkIndex >= static_cast<int32_t>(chunks.size())) return false;
    auto* impl = static_cast<BAMImpl*>(handle);
    uint64_t at = chunks[chunkIndex].begin;
    stretch = Stretch();
    if (impl->stream->seek(static_cast<off_t>(at), SEEK_SET) < 0) {
        // The index names a place past the end of the file: the file was cut
        // short or the index belongs to another. Ending the region here would
        // drop its reads without a word.
        std::fprintf(stderr, "Error to set file offset %ld\n", static_cast<long>(at >> 16));
        failSeek(handle->path, at);
    }
    return next();
}

bool BAMImpl::FetchState::passOverInPlace(int32_t* passedEnd) {
    BGZFHandle* stream = static_cast<BAMImpl*>(handle)->stream;
    const uint8_t* core = stream->peek(4 + kCoreSize);
    if (!core) {
        if (stream->error_code()) static_cast<BAMImpl*>(handle)->corrupted();
        return false;
    }
    const int32_t blockSize = load<int32_t>(core);
    BamRecord r{};
    r.tid = load<int32_t>(core + 4);
    r.pos = load<int32_t>(core + 8);
    if (blockSize < kCoreSize || r.tid != tid || r.pos < lastPos || r.pos >= end) return false;
    // A record starting inside the region overlaps it.
    if (r.pos >= beg && r.pos >= minStart) return false;
    const uint8_t* whole = stream->peek(4 + size_t(blockSize));
    if (!whole) return false;
    // Lengths that do not fit the block, a name without its NUL or an
    // unknown CIGAR operation: read whole, where it is reported.
    const uint8_t lQname = core[12];
    r.n_cigar = load<uint16_t>(core + 16);
    const int32_t lSeq = load<int32_t>(core + 20);
    if (lQname == 0 || lSeq < 0 ||
        int64_t(lQname) + 4LL * r.n_cigar + (int64_t(lSeq) + 1) / 2 + lSeq > blockSize - kCoreSize ||
        whole[4 + kCoreSize + lQname - 1] != 0)
        return false;
    if (r.pos >= minStart || passedEnd) {
        const uint32_t* cigar = reinterpret_cast<const uint32_t*>(whole + 4 + kCoreSize + lQname);
        bool known = true;
        for (int k = 0; k < r.n_cigar; ++k)
            if (bamrec_op(bamrec_cigar_at(cigar, k)) > kBamCigarB) {
                known = false;
                break;
            }
        int32_t recEnd = INT32_MIN;
        if (known) {
            recEnd = r.n_cigar ? bam_ref_end(&r, cigar) : r.pos + 1;
            if (recEnd == r.pos) recEnd = r.pos + 1;
        }
        if (r.pos >= minStart && (!known || recEnd > beg)) return false;
        if (passedEnd) *passedEnd = recEnd;
    }
    lastPos = r.pos;
    stream->skip(4 + size_t(blockSize));
    return true;
}

bool BAMImpl::FetchState::next() {
    // Nothing to read before a seek or once the chunks are used up.
    if (chunkIndex < 0 || chunkIndex >= static_cast<int32_t>(chunks.size())) return false;
    for (;;) {
        const uint64_t at = static_cast<uint64_t>(handle->tell());
        if (at >= chunks[chunkIndex].end) {
            if (noting) offerStretch(at);
            // The last record read (lastPos) lies past the region: done.
            if (lastPos >= end) return false;
            if (chunkIndex + 1 == static_cast<int32_t>(chunks.size()) && chunks[chunkIndex].end >= indexedEnd)
                return checkNothingFollows();
            return nextChunk();
        }
        int32_t passedEnd = INT32_MIN;
        // Records where the contig's should have ended are read whole, to be checked.
        if (at < indexedEnd && passOverInPlace(noting ? &passedEnd : nullptr)) {
            if (noting) noteRecord(at, tid, lastPos, passedEnd, passedEnd != INT32_MIN);
            continue;
        }
        if (!readRecord()) {
            // The data ended inside a chunk (a record cut short has failed
            // already). Besides the open-ended chunk of a continuing window,
            // only a chunk run to the end of a complete file may do so, as
            // older indexers wrote a contig's last one; otherwise the file
            // was cut short, or the index belongs to another file.
            auto* impl = static_cast<BAMImpl*>(handle);
            const BamChunk& c = chunks[chunkIndex];
            if (c.end != ~0ull && !impl->stream->chunkEndsWithFile(c.begin, c.end)) impl->corrupted();
            return false;
        }
        if (record->tid != tid) {
            if (noting) noteRecord(at, record->tid, record->pos, 0, false);
            checkContigChange(at);
            return false;
        }
        if (at >= indexedEnd) staleIndex();
        // Records come in file order, which in a sorted file is position
        // order, across every chunk of the region.
        if (record->pos < lastPos) {
            std::fprintf(stderr, "Read %s in file %s is not sorted: %d > %d on refID %d\n", bamrec_qname(record),
                         handle->path.c_str(), lastPos, record->pos, tid);
            throw std::runtime_error("file format error");
        }
        lastPos = record->pos;
        recordEnd = bam_record_end(record);
        readGroupKnown = true;
        recordReadGroup = static_cast<BAMImpl*>(handle)->readGroupField;
        int32_t recEnd = recordEnd == record->pos ? record->pos + 1 : recordEnd;
        if (noting) noteRecord(at, tid, record->pos, recEnd, true);
        if (record->pos >= end) {
            checkPlacement(at);
            if (noting) offerStretch(static_cast<uint64_t>(handle->tell()));
            return false;
        }
        if (recEnd <= beg || record->pos < minStart) continue;
        // Past the region's start every later chunk is covered by reading on.
        if (record->pos >= beg) chunks.resize(chunkIndex + 1);
        lastOffset = handle->tell();
        return true;
    }
}

bool isBamFile(const char* path) {
    if (!isBgzfFile(path)) return false;
    BGZFHandle s;
    if (s.openFile(path, "r") < 0) return false;
    char magic[4];
    bool ok = s.read_across(magic, 4) == 4 && std::memcmp(magic, kBamMagic, 4) == 0;
    s.close();
    return ok;
}
