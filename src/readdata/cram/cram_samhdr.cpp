// The start of a written CRAM file: the file definition and the SAM header
// container, after adding the M5 digest of every reference line that lacks
// one (computed on sixteen threads, each with its own reference cache).
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/sam.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "readdata/cram/cram_io.h"
#include "readdata/cramref.h"

namespace cramfmt {

namespace {

// Both the number of threads started and the number of ranges the contigs are cut into. Thread k
// reads ranges[k], so the two counts have to stay equal.
constexpr int kDigestThreads = 16;
constexpr int64_t kPiece = 4194304;

struct DigestJob {
    int index = 0;
    int status = 0;  // 0 not done, 1 done, -1 failed
    std::string digest;
};

// Any result other than 0 counts as missing, a failed lookup included, so such a contig gets its
// digest computed. The value found is discarded; only its presence matters.
bool hasM5(sam_hdr_t* h, const char* name) {
    kstring_t ks = {0, 0, nullptr};
    int r = sam_hdr_find_tag_id(h, "SQ", "SN", name, "M5", &ks);
    std::free(ks.s);
    return r == 0;
}

// MD5 of a whole contig as hex text; "" on failure.
std::string contigDigest(cram_fd* fd, FastaDigester& digester, int id) {
    uint8_t digest[16];
    if (digester.digest(fd->refs.refs[size_t(id)].name.c_str(), digest) < 0) return "";
    return cram_md5_hex(digest);
}

// Works in three steps: mark the contigs without M5, let the threads fill jobs[] for them, then
// update the header on the calling thread in contig order. Returns -1 at the first contig that has
// no digest or whose line can't be updated; lines updated before it keep their new M5.
int addDigests(cram_fd* fd, sam_hdr_t* h) {
    const int n = int(fd->refs.refs.size());
    std::vector<DigestJob> jobs(static_cast<size_t>(n));
    std::vector<char> needed(static_cast<size_t>(n));
    // The header is only read by the threads: decide here which lines need one.
    for (int i = 0; i < n; ++i) {
        jobs[size_t(i)].index = i;
        needed[size_t(i)] = !hasM5(h, fd->refs.refs[size_t(i)].name.c_str());
    }
    int64_t sum = 0;
    for (const auto& r : fd->refs.refs) sum += r.length;
    // Ranges are balanced by bases, not by contig count. Lengths 100, 50 and 10 give sum 160 and
    // share 10, so each contig closes its own range and a fourth, empty range takes the tail. The
    // floor of 1 keeps a sum below 16 from giving a share of 0, which even contigs of length 0
    // would reach.
    int64_t share = sum / kDigestThreads;
    if (share < 1) share = 1;
    struct Range {
        int first = 0, end = 0;
        CramRef* cache = nullptr;
    };
    std::vector<Range> ranges(kDigestThreads);
    int closed = 0, first = 0;
    int64_t running = 0;
    for (int i = 0; i < n && closed < kDigestThreads; ++i) {
        running += fd->refs.refs[size_t(i)].length;
        if (running >= share) {
            ranges[size_t(closed)].first = first;
            ranges[size_t(closed)].end = i + 1;
            ++closed;
            first = i + 1;
            running = 0;
        }
    }
    int used = closed;
    // Fewer than sixteen ranges closed, so one more takes whatever follows the last closed one.
    // With all sixteen closed there is no slot left, and trailing contigs stay at status 0 for the
    // serial loop below.
    if (closed < kDigestThreads) {
        ranges[size_t(closed)].first = first;
        ranges[size_t(closed)].end = n;
        used = closed + 1;
    }
    for (int k = 0; k < used; ++k) ranges[size_t(k)].cache = cram_ref_cache_clone(fd->refs.cache);
    std::vector<std::thread> threads;
    threads.reserve(kDigestThreads);
    try {
        for (int k = 0; k < kDigestThreads; ++k)
            threads.emplace_back([&, k] {
                const Range& r = ranges[size_t(k)];
                // Null for the unused ranges and for a clone that failed. The contigs of a failed
                // clone keep status 0 and are retried after the join.
                if (!r.cache) return;
                FastaDigester digester(r.cache->reader());
                for (int i = r.first; i < r.end; ++i) {
                    if (!needed[size_t(i)]) continue;
                    std::string d = contigDigest(fd, digester, i);
                    // No lock is needed: ranges don't overlap, so each jobs element is written by
                    // one thread at most and read only after the join.
                    jobs[size_t(i)].digest = d;
                    jobs[size_t(i)].status = d.empty() ? -1 : 1;
                }
            });
    } catch (const std::exception&) {
        perror("pthread_create failed");
        for (auto& t : threads) t.join();
        for (auto& r : ranges) cram_ref_cache_free(r.cache);
        return -1;
    }
    for (auto& t : threads) t.join();
    int rc = 0;
    // Contigs left after the last range: a private reader, as the threads had.
    std::unique_ptr<CramRef, void (*)(CramRef*)> rest(nullptr, cram_ref_cache_free);
    std::unique_ptr<FastaDigester> restDigester;
    for (int i = 0; i < n && rc == 0; ++i) {
        if (!needed[size_t(i)]) continue;
        DigestJob& j = jobs[size_t(i)];
        // Reached by contigs beyond the sixteenth range or in a range without a cache. With 17
        // contigs of length 1 the share is 1, sixteen ranges take contigs 0 to 15, and contig 16
        // is digested here.
        if (j.status == 0) {
            if (!restDigester) {
                rest.reset(cram_ref_cache_clone(fd->refs.cache));
                if (!rest) {
                    rc = -1;
                    break;
                }
                restDigester.reset(new FastaDigester(rest->reader()));
            }
            j.digest = contigDigest(fd, *restDigester, i);
            j.status = j.digest.empty() ? -1 : 1;
        }
        if (j.status < 0) {
            rc = -1;
            break;
        }
        const char* name = fd->refs.refs[size_t(i)].name.c_str();
        if (sam_hdr_update_line(h, "SQ", "SN", name, "M5", j.digest.c_str(), NULL) < 0) rc = -1;
    }
    for (auto& r : ranges) cram_ref_cache_free(r.cache);
    return rc;
}

}  // namespace

int cram_write_SAM_hdr(cram_fd* fd, sam_hdr_t* h) {
    const int major = major_version(fd->version);
    // A major version byte of 0 means the 26-byte file definition has not been written yet;
    // setting it keeps a second call from writing it again.
    if (fd->file_def[4] == 0) {
        fd->file_def[4] = uint8_t(major);
        fd->file_def[5] = uint8_t(minor_version(fd->version));
        if (std::fwrite(fd->file_def, 1, 26, fd->fp) != 26) return -1;
    }
    if (major == 1) {
        kstring_t ks = {0, 0, nullptr};
        if (sam_hdr_find_line_id(h, "RG", "ID", "UNKNOWN", &ks) != 0 &&
            sam_hdr_add_line(h, "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", NULL) < 0) {
            std::free(ks.s);
            return -1;
        }
        std::free(ks.s);
    }
    if (fd->header != h) cram_set_header(fd, h);
    if (!fd->refs.refs.empty() && !fd->no_ref && addDigests(fd, h) < 0) return -1;
    // Taken only after the digests are added, because the text must include the new M5 tags and
    // changing the header invalidates a string obtained earlier.
    const char* text = sam_hdr_str(h);
    if (!text) return -1;
    const int32_t len = int32_t(sam_hdr_length(h));
    if (major == 1) {
        uint8_t le[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
        if (std::fwrite(le, 1, 4, fd->fp) != 4 || std::fwrite(text, 1, size_t(len), fd->fp) != size_t(len)) return -1;
        fd->first_container = 26 + 4 + len;
        return std::fflush(fd->fp) == 0 ? 0 : -1;
    }
    cram_block* b = cram_new_block(FILE_HEADER, 0);
    std::unique_ptr<cram_block, void (*)(cram_block*)> guard(b, cram_free_block);
    // The text is preceded by its length as four little-endian bytes: 300 becomes 2C 01 00 00.
    uint8_t le[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    cram_block_append(b, le, 4);
    cram_block_append(b, text, size_t(len));
    cram_block_finish_raw(b);
    cram_container c;
    if (major >= 3) {
        if (fd->level > 0) {
            int set = M_GZIP | (fd->use_bz2 ? M_BZIP2 : 0) | (fd->use_lzma ? M_LZMA : 0);
            b->byte = size_t(b->uncomp_size);
            if (cram_compress_block(fd, b, nullptr, set, fd->level) < 0) return -1;
        }
        // The container header goes out before its blocks, so its length has to be worked out in
        // advance from the final, possibly compressed, size of the header block. The padding is
        // half that size, at most 10000 bytes.
        const int64_t L = cram_block_size(b, fd->version);
        int32_t P = int32_t(L / 2 < 10000 ? L / 2 : 10000);
        c.num_blocks = 2;
        c.num_landmarks = 2;
        c.landmark = {0, int32_t(L)};
        // The terms after L and P are the padding block's own framing: method and content type
        // (2), CRC (4), content id 0, and the two sizes. For L 6000 and P 3000 that is 6000 + 3000
        // + 2 + 4 + 1 + 2 * 2 = 9011. It must match what cram_write_block emits for the padding.
        c.length = int32_t(L + P + 2 + 4 + itf8_size(0) + 2 * itf8_size(P));
        c.ref_seq_id = 0;
        if (cram_write_container(fd, &c) < 0 || cram_write_block(fd, b) < 0) return -1;
        cram_block* pad = cram_new_block(FILE_HEADER, 0);
        std::unique_ptr<cram_block, void (*)(cram_block*)> padGuard(pad, cram_free_block);
        pad->data = static_cast<uint8_t*>(std::calloc(size_t(P) + 1, 1));
        pad->alloc = size_t(P) + 1;
        pad->byte = size_t(P);
        cram_block_finish_raw(pad);
        if (cram_write_block(fd, pad) < 0) return -1;
    } else {
        // Before 3.0 the padding sits in the header block itself, after the text; the length
        // prefix tells a reader where the text ends. The block is finished again before its size
        // is taken for the container.
        std::vector<uint8_t> zeros(10000, 0);
        b->byte = size_t(b->uncomp_size);
        cram_block_append(b, zeros.data(), zeros.size());
        cram_block_finish_raw(b);
        c.num_blocks = 1;
        c.num_landmarks = 1;
        c.landmark = {0};
        c.length = int32_t(cram_block_size(b, fd->version));
        c.ref_seq_id = 0;
        if (cram_write_container(fd, &c) < 0 || cram_write_block(fd, b) < 0) return -1;
    }
    // Data containers start here; skipHeader and buildIndex seek to this offset.
    fd->first_container = int64_t(ftello(fd->fp));
    return std::fflush(fd->fp) == 0 ? 0 : -1;
}

}  // namespace cramfmt
