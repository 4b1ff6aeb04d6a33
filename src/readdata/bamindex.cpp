/*
 * Loads, saves and queries a ".bai" index, which leads from a region of a sorted BAM file to the
 * ranges of virtual file offsets where its records may lie. Loading reads the whole file into
 * memory and decodes it into one bin map and one linear offset table per reference, which the
 * queries then read. The reference count and both arrays must keep the same length. Bins hold
 * chunks of offsets, except for a pseudo-bin that carries a reference's extent and read counts and
 * needs separate treatment wherever chunks are scanned.
 */
#include "readdata/bamindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const char kBaiMagic[4] = {'B', 'A', 'I', 1};

// Bounded little-endian reader over the loaded index bytes; every read
// checks what is left, so a short or damaged file cannot be read past.
class Cursor {
public:
    // Keeps pointers into bytes and a reference to path, so both must outlive the cursor and bytes
    // must not be resized meanwhile.
    Cursor(const std::vector<uint8_t>& bytes, const std::string& path)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), path_(path) {}
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    template <typename T>
    T get() {
        // The check comes before the copy. memcpy is used because a field may lie at an address
        // not aligned for its type.
        need(sizeof(T));
        T v;
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
        return v;
    }
    // A count of items of itemSize bytes each that must all still be there.
    int32_t count(size_t itemSize) {
        // The product is taken in 64 bits, so that a huge count cannot wrap round and pass. A
        // count of 1000 items of 16 bytes needs 16000 bytes left; checking this first also keeps a
        // damaged count from causing a huge allocation in the caller.
        int32_t n = get<int32_t>();
        if (n < 0 || static_cast<uint64_t>(n) * itemSize > left()) fail();
        return n;
    }
    void need(size_t n) const {
        if (left() < n) fail();
    }
    [[noreturn]] void fail() const {
        throw std::invalid_argument("Failed to load index file " + path_ + ", corrupted or truncated");
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    const std::string& path_;
};

// The case of the suffix does not matter, so x.BAM counts as well.
bool endsWithBam(const std::string& s) {
    return s.size() >= 4 && strcasecmp(s.c_str() + s.size() - 4, ".bam") == 0;
}

// Takes the error number as an argument, because calls made on the way, such as close, can change
// errno.
[[noreturn]] void failLoad(const std::string& path, int err) {
    throw std::invalid_argument("Failed to load index file " + path + ", " + std::strerror(err));
}

// Reads a whole file; throws the load message on failure.
std::vector<uint8_t> slurp(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) failLoad(path, errno);
    std::vector<uint8_t> bytes;
    size_t used = 0;
    // Sized by the file when it tells its size (one byte more, to see its
    // end without growing): each page taken beyond it would only be faulted
    // in and zeroed, on the run's start.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) bytes.resize(size_t(st.st_size) + 1);
    for (;;) {
        // Also reached when the size was unknown or the file has grown. A read of zero bytes would
        // return 0 and look like the end of the file, so there must be room first. A 1000-byte
        // file gets 1001 bytes: one read fills 1000, the next returns 0.
        if (bytes.size() == used) bytes.resize(used + 262144);
        ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            // A signal came before anything was read, so the same read is tried again.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            failLoad(path, err);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the spare room, so that Cursor sees just the bytes read.
    bytes.resize(used);
    return bytes;
}

}  // namespace

BamIndex::BamIndex(const std::string& path, int saveOnDestroy)
    : BamIndexBase(path), saveOnDestroy(saveOnDestroy) {}

// save throws on failure, and an exception leaving a destructor would end the program, so it is
// caught and printed. The path is used exactly as given to the constructor, while load derives its
// file name from the data path.
BamIndex::~BamIndex() {
    if (!saveOnDestroy) return;
    try {
        save(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

// Drops what was held and keeps the count and both arrays in step; n_no_coor is left alone.
void BamIndex::resize(int32_t n) {
    n_ref = n;
    bins.assign(n, BinMap());
    linear.assign(n, std::vector<uint64_t>());
}

// For x.bam this gives x.bam.bai if that exists, else x.bai whether or not it exists, so the
// caller must still test the result.
std::string BamIndex::indexPathFor(const std::string& dataPath) {
    std::string indexPath = dataPath + ".bai";
    if (access(indexPath.c_str(), F_OK) != 0 && endsWithBam(dataPath))
        indexPath = dataPath.substr(0, dataPath.size() - 4) + ".bai";
    return indexPath;
}

int BamIndex::load(const std::string& dataPath) {
    std::string indexPath = indexPathFor(dataPath);
    // Covers just the missing file. When access fails for another reason, slurp tries to open the
    // file and reports the cause.
    if (access(indexPath.c_str(), F_OK) != 0 && errno == ENOENT) {
        // Say where the index was looked for: x.bam.bai first, then x.bai.
        std::string text = "Failed to load index file " + indexPath + ", " + std::strerror(ENOENT);
        const std::string first = dataPath + ".bai";
        if (first != indexPath) text += " (tried " + first + " and " + indexPath + ")";
        // Both forms of indexPath end in ".bai", so cutting four characters is in range. For x.bam
        // without an index the names tried are x.bam.csi and x.csi.
        for (const std::string& csi : {dataPath + ".csi", indexPath.substr(0, indexPath.size() - 4) + ".csi"})
            if (access(csi.c_str(), F_OK) == 0) {
                text += "; " + csi + " is a CSI index, which is not read";
                break;
            }
        throw std::invalid_argument(text);
    }
    std::vector<uint8_t> bytes = slurp(indexPath);
    // The size is tested first, so that memcmp does not read past a tiny file.
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kBaiMagic, 4) != 0)
        throw std::invalid_argument("Incorrect bam index file format");
    Cursor in(bytes, indexPath);
    // Steps over the magic compared above.
    in.get<uint32_t>();
    // Each reference takes at least its two counts (8 bytes).
    int32_t n = in.count(8);
    resize(n);
    for (int32_t r = 0; r < n; ++r) {
        int32_t nBin = in.count(8);  // bin number and chunk count
        BinMap& map = bins[r];
        for (int32_t b = 0; b < nBin; ++b) {
            int32_t bin = static_cast<int32_t>(in.get<uint32_t>());
            int32_t nChunk = in.count(16);
            // Should a bin number occur twice in one reference, the later list replaces the
            // earlier.
            ChunkList& list = map[bin];
            list.resize(nChunk);
            for (BamChunk& c : list) {
                c.begin = in.get<uint64_t>();
                c.end = in.get<uint64_t>();
            }
        }
        int32_t nIntv = in.count(8);
        std::vector<uint64_t>& lin = linear[r];
        lin.resize(nIntv);
        for (uint64_t& v : lin) v = in.get<uint64_t>();
    }
    // The trailing count of reads without coordinates is optional in the format; with fewer than 8
    // bytes left it is taken as 0.
    n_no_coor = in.left() >= 8 ? in.get<uint64_t>() : 0;
    return 0;
}

// Writes the layout load reads, collecting it in memory and handing it on in pieces of about 1
// MiB. Throws when the file cannot be created, written or closed.
int BamIndex::save(const std::string& indexPath) const {
    FILE* f = std::fopen(indexPath.c_str(), "wb");
    if (!f)
        throw std::invalid_argument("Failed to create index file " + indexPath + ", " +
                                    std::strerror(errno));
    std::vector<uint8_t> buf;
    auto put = [&](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        buf.insert(buf.end(), b, b + n);
    };
    auto put32 = [&](uint32_t v) { put(&v, 4); };
    auto put64 = [&](uint64_t v) { put(&v, 8); };
    bool ok = true;
    // A short write clears ok, which stops the loop below at the next reference. The buffer is
    // emptied either way.
    auto drain = [&]() {
        if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) ok = false;
        buf.clear();
    };
    put(kBaiMagic, 4);
    put32(static_cast<uint32_t>(n_ref));
    for (int32_t r = 0; r < n_ref && ok; ++r) {
        const BinMap& map = bins[r];
        put32(static_cast<uint32_t>(map.size()));
        for (const auto& [bin, chunks] : map) {
            put32(static_cast<uint32_t>(bin));
            put32(static_cast<uint32_t>(chunks.size()));
            for (const BamChunk& c : chunks) {
                put64(c.begin);
                put64(c.end);
            }
        }
        put32(static_cast<uint32_t>(linear[r].size()));
        for (uint64_t v : linear[r]) put64(v);
        if (buf.size() > (1 << 20)) drain();
    }
    put64(n_no_coor);
    drain();
    // Taken before fclose, which may set errno itself.
    int err = ok ? 0 : errno;
    // fclose flushes what stdio still holds, so a full disk may show up just here. An earlier
    // error keeps its own code.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        throw std::invalid_argument("Failed to create index file " + indexPath + ", " +
                                    std::strerror(err));
    return 0;
}

// Returns 1 when result is null or belongs to another kind of index.
int BamIndex::query(int32_t tid, uint32_t beg, uint32_t end,
                    BamIndexBase::IndexQueryResult* result) {
    auto* r = dynamic_cast<BamIndex::IndexQueryResult*>(result);
    if (!r) return 1;
    return query(tid, beg, end, r->chunks);
}

// Positions are half open, from beg up to but not including end. Returns 1 for a reversed range or
// a negative tid, else 0, even when no chunk is found. Found chunks are appended, and the cleanup
// then covers the whole list, including what the caller left in it.
int BamIndex::query(int32_t tid, uint32_t beg, uint32_t end, ChunkList& chunks) const {
    if (end < beg || tid < 0) return 1;
    // A reference the index does not know (a stale index) has no chunks.
    if (tid >= n_ref || static_cast<size_t>(tid) >= bins.size()) return 0;
    const BinMap& map = bins[tid];
    const std::vector<uint64_t>& lin = linear[tid];

    // The linear table gives the lowest offset that matters for the window of beg, so chunks
    // ending before it can be skipped. A window past the table uses the last entry. A zero entry
    // tells nothing, so the nearest nonzero one before it is taken: with {100, 0, 0} and window 2
    // the result is 100.
    uint64_t minOffset = 0;
    if (!lin.empty()) {
        size_t w = beg >> kLinearShift;
        size_t n = lin.size();
        minOffset = lin[std::min(w, n - 1)];
        if (minOffset == 0) {
            for (size_t j = std::min(w, n); j-- > 0;) {
                if (lin[j]) {
                    minOffset = lin[j];
                    break;
                }
            }
        }
    }

    size_t before = chunks.size();
    auto take = [&](const ChunkList& list) {
        for (const BamChunk& c : list)
            if (c.end >= minOffset) chunks.push_back(c);
    };
    if (beg < end) {
        // Bin 0 spans the whole reference, so it is looked at for each nonempty range.
        auto it0 = map.find(0);
        if (it0 != map.end()) take(it0->second);
        static const struct { int shift; int32_t first, last; } kLevels[] = {
            {26, 1, 8}, {23, 9, 72}, {20, 73, 584}, {17, 585, 4680}, {14, 4681, 37448}};
        // Each level cuts the reference into windows of 2^shift bases, numbered from first. For
        // 100000 to 200000, shift 17 gives bins 585 to 586 and shift 14 gives bins 4687 to 4693.
        for (const auto& lv : kLevels) {
            int64_t lo = lv.first + static_cast<int64_t>(beg >> lv.shift);
            // An end beyond the range the bins cover is held to the level's last bin, so that the
            // scan does not run into the next level's numbers. end - 1 is the last base wanted.
            int64_t hi = end > (1u << 29) - 1 ? lv.last
                                               : lv.first + static_cast<int64_t>((end - 1) >> lv.shift);
            // Happens when beg itself lies beyond the covered range.
            if (lo > hi) continue;
            // Walks the bins that exist instead of trying each number, which matters for wide
            // ranges at the finest level.
            for (auto it = map.lower_bound(static_cast<int32_t>(std::min<int64_t>(lo, INT32_MAX)));
                 it != map.end() && it->first <= hi; ++it)
                take(it->second);
        }
    }
    if (chunks.size() == before) return 0;

    // Both passes below compare a chunk with the last one kept, which works just because the list
    // is sorted.
    std::sort(chunks.begin(), chunks.end());
    // Drop chunks contained in an earlier one, then join touching ones.
    size_t kept = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // For (10,50), (20,40), (50,70) the second is dropped, as 40 is not beyond 50; the next
        // pass then joins the rest into (10,70).
        if (kept == 0 || chunks[i].end > chunks[kept - 1].end) chunks[kept++] = chunks[i];
    }
    chunks.resize(kept);
    kept = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // After the first pass the ends strictly rise, so the later end can be taken without a
        // comparison.
        if (kept > 0 && chunks[i].begin <= chunks[kept - 1].end)
            chunks[kept - 1].end = chunks[i].end;
        else
            chunks[kept++] = chunks[i];
    }
    chunks.resize(kept);
    return 0;
}

// Looks at the last reference that has bins. The flag is true when the offset comes from the
// pseudo-bin or when there are no bins at all, which gives -1; it is false when the offset was
// worked out from chunks. With lastChunkBegin the result is the highest start among the bins' last
// chunks instead of an end.
std::pair<int64_t, bool> BamIndex::unmappedOffset(bool lastChunkBegin) const {
    for (int32_t r = static_cast<int32_t>(bins.size()) - 1; r >= 0; --r) {
        const BinMap& map = bins[r];
        if (map.empty()) continue;
        auto pseudo = map.find(kPseudoBin);
        if (!lastChunkBegin && pseudo != map.end() && !pseudo->second.empty())
            return {static_cast<int64_t>(pseudo->second[0].end), true};
        uint64_t best = 0;
        for (const auto& [bin, chunks] : map) {
            // In the other mode a filled pseudo-bin has already returned above, so its read counts
            // are not mistaken for offsets here.
            if (chunks.empty() || (lastChunkBegin && bin == kPseudoBin)) continue;
            best = std::max(best, lastChunkBegin ? chunks.back().begin : chunks.back().end);
        }
        return {static_cast<int64_t>(best), false};
    }
    return {-1, true};
}

// Prefers the end stored in the pseudo-bin's first chunk and otherwise takes the highest chunk
// end. 0 stands for an unknown reference or one without chunks.
uint64_t BamIndex::recordsEnd(int32_t tid) const {
    if (tid < 0 || static_cast<size_t>(tid) >= bins.size()) return 0;
    const BinMap& map = bins[tid];
    auto pseudo = map.find(kPseudoBin);
    if (pseudo != map.end() && !pseudo->second.empty()) return pseudo->second[0].end;
    uint64_t end = 0;
    for (const auto& [bin, chunks] : map)
        for (const BamChunk& c : chunks) end = std::max(end, c.end);
    return end;
}

uint64_t BamIndex::largestChunkEnd() const {
    uint64_t end = 0;
    for (const BinMap& map : bins)
        for (const auto& [bin, chunks] : map) {
            // The pseudo-bin's second chunk holds read counts.
            const size_t n = bin == kPseudoBin ? std::min<size_t>(chunks.size(), 1) : chunks.size();
            for (size_t k = 0; k < n; ++k) end = std::max(end, chunks[k].end);
        }
    return end;
}

// The pseudo-bin's second chunk holds the mapped and unmapped counts in place of offsets: 90 and
// 10, with 5 reads without coordinates, give 105. A reference without that chunk adds nothing.
uint64_t BamIndex::readCount() const {
    uint64_t n = n_no_coor;
    for (const BinMap& map : bins) {
        auto it = map.find(kPseudoBin);
        if (it != map.end() && it->second.size() >= 2) n += it->second[1].begin + it->second[1].end;
    }
    return n;
}

// Does nothing unless the environment variable is set, whatever its value. The style variable is
// read once per process, at the first call that gets that far.
void BamIndex::print(FILE* out) const {
    if (!std::getenv("bam_index_print")) return;
    static const bool cramStyle = std::getenv("cram_index_print") != nullptr;
    const char* s4 = "    ";
    const char* s8 = "        ";
    std::fprintf(out, "n = %d\n", n_ref);
    for (int32_t i = 0; i < static_cast<int32_t>(bins.size()); ++i) {
        std::fprintf(out, "i = %d\n", i);
        std::fprintf(out, "%simap[%d].size = %d\n", s4, i, static_cast<int>(bins[i].size()));
        for (const auto& [bin, chunks] : bins[i]) {
            std::fprintf(out, "%skey = %d value = \n", s8, bin);
            for (const BamChunk& c : chunks) {
                // Splits a virtual offset into the block's file position and the place within the
                // block: 65541 prints as 1/5.
                if (cramStyle)
                    std::fprintf(out, "%s%lld/%d %lld/%d\n", s8, static_cast<long long>(c.begin >> 16),
                                 static_cast<int>(c.begin & 0xffff), static_cast<long long>(c.end >> 16),
                                 static_cast<int>(c.end & 0xffff));
                else
                    std::fprintf(out, "%s%lld %lld\n", s8, static_cast<long long>(c.begin),
                                 static_cast<long long>(c.end));
            }
        }
        std::fprintf(out, "%slmap[%d].size() = %d\n", s4, i, static_cast<int>(linear[i].size()));
        for (uint64_t v : linear[i]) {
            if (cramStyle)
                std::fprintf(out, "%s%lld/%d\n", s8, static_cast<long long>(v >> 16),
                             static_cast<int>(v & 0xffff));
            else
                std::fprintf(out, "%s%lld\n", s8, static_cast<long long>(v));
        }
    }
}
