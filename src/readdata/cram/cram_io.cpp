// The open CRAM file: opening and closing, options, the SAM header
// container, blocks and containers on the stream with their CRC32, slices,
// and the two-stage container writing of the shard writers.
#include "readdata/cram/cram_io.h"

#include <htslib/sam.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "readdata/crc32.h"
#include "readdata/cramref.h"

namespace cramfmt {

// Opens, reads, writes and closes CRAM streams and manages the memory of containers and slices.
// Reading goes from the file definition to the SAM header, then container header, compression
// header and slices, each call continuing where the previous one left the stream. Writing either
// encodes and writes a container in one go, or first spills the data blocks and later copies them
// behind finished headers. The version held in fd selects the integer encodings and whether
// checksums are present, so it must be set before any of this runs. The two byte tables are the
// end markers cram_close writes.
const uint8_t kEof30[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                            0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                            0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
// cram_close writes this one for versions below 3.
const uint8_t kEof21[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                            0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                            0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

// --- slices and containers in memory ------------------------------------------------

cram_block* cram_io_ctx::external(int32_t id) const {
    // Ids 0 to 1023 are looked up directly in an array and the rest, negative ones included, in a
    // map. An id without a block gives null either way.
    if (id >= 0 && id < 1024) return slice->block_by_id[id];
    auto it = slice->block_map.find(id);
    return it == slice->block_map.end() ? nullptr : it->second;
}

// Rebuilds both lookup tables from the block list. They borrow the pointers, so this has to run
// again whenever the blocks change. If two external blocks share an id, the later one wins.
void cram_index_slice_blocks(cram_slice* s) {
    std::memset(s->block_by_id, 0, sizeof s->block_by_id);
    s->block_map.clear();
    for (cram_block* b : s->blocks) {
        if (b->content_type != EXTERNAL) continue;
        if (b->content_id >= 0 && b->content_id < 1024)
            s->block_by_id[b->content_id] = b;
        else
            s->block_map[b->content_id] = b;
    }
}

// Frees the blocks and records but keeps the slice header, its block and the measured sizes, which
// cram_write_spilled_container still needs after a spill. The lookup tables are cleared too, as
// they point at the freed blocks.
void cram_release_slice_blocks(cram_slice* s) {
    for (cram_block* b : s->blocks) cram_free_block(b);
    s->blocks.clear();
    std::memset(s->block_by_id, 0, sizeof s->block_by_id);
    s->block_map.clear();
    s->crecs.clear();
    s->crecs.shrink_to_fit();
    for (BamRecord* r : s->bams) bam_record_free(r);
    s->bams.clear();
    s->cursor = 0;
    s->embedded_ref = nullptr;
}

void cram_free_slice(cram_slice* s) {
    if (!s) return;
    cram_release_slice_blocks(s);
    cram_free_block(s->hdr_block);
    delete s;
}

// Moves the cursors back to the first record; the decoded records stay, so nothing is read again.
// The container must not be null, the slice may be.
void cram_rewind_slice(cram_container* c, cram_slice* s) {
    c->curr_rec = 0;
    if (s) s->cursor = 0;
}

// The container's total capacity is the product of both arguments: 10000 records per slice and 2
// slices give 20000.
cram_container* cram_new_container(int records_per_slice, int slices) {
    cram_container* c = new cram_container;
    c->max_slice = slices;
    c->max_rec = records_per_slice;
    c->max_c_rec = records_per_slice * slices;
    return c;
}

void cram_free_container(cram_container* c) {
    if (!c) return;
    delete c->comp_hdr;
    cram_free_block(c->comp_hdr_block);
    for (cram_slice* s : c->slices) cram_free_slice(s);
    // The current slice may also be in the list just freed. Only one found outside it is freed
    // here, which avoids a double free.
    if (c->slice && std::find(c->slices.begin(), c->slices.end(), c->slice) == c->slices.end())
        cram_free_slice(c->slice);
    cram_container_release_records(c);
    delete c;
}

// Copies a record into chunks owned by the container, laying the struct and its data side by side.
// The copy lives until cram_container_release_records and must not be freed or have its data
// reallocated on its own. Null means the pool gave no memory, and the container is then unchanged.
BamRecord* cram_container_keep_record(cram_container* c, const BamRecord* rec) {
    constexpr size_t kChunk = size_t(2) << 20;  // one huge page of the buffer pool
    // Sizes are rounded up to a multiple of 8 so that the data and the next record start aligned:
    // 45 becomes 48, and 48 stays.
    const size_t head = (sizeof(BamRecord) + 7) & ~size_t(7);
    const size_t need = head + ((size_t(rec->data_len > 0 ? rec->data_len : 0) + 7) & ~size_t(7));
    // Records never span chunks; what is left at the end of a full chunk stays unused.
    if (c->record_chunks.empty() || c->chunk_used + need > c->record_chunks.back().second) {
        // An oversized record doubles the chunk until it fits: 5 MiB needs 8 MiB, by way of 4.
        size_t size = kChunk;
        while (size < need) size <<= 1;
        uint8_t* p = cram_pool_take(size);
        if (!p) return nullptr;
        c->record_chunks.emplace_back(p, size);
        c->chunk_used = 0;
    }
    uint8_t* at = c->record_chunks.back().first + c->chunk_used;
    c->chunk_used += need;
    auto* r = reinterpret_cast<BamRecord*>(at);
    *r = *rec;
    // The struct copy above still points at the caller's data, so the pointer is moved to this
    // record's own bytes.
    r->data = at + head;
    r->m_data = rec->data_len;
    if (rec->data_len > 0) std::memcpy(r->data, rec->data, size_t(rec->data_len));
    c->bams.push_back(r);
    return r;
}

// Every record pointer handed out for this container becomes invalid here. Chunks go back to the
// pool with the size they were taken with.
void cram_container_release_records(cram_container* c) {
    for (auto& chunk : c->record_chunks) cram_pool_give(chunk.first, chunk.second);
    c->record_chunks.clear();
    c->chunk_used = 0;
    c->bams.clear();
}

// --- opening, options, closing --------------------------------------------------------

cram_fd* cram_open(const char* path, const char* mode) {
    char m[4] = {mode[0] == 'r' ? 'r' : 'w', 0, 0, 0};
    if (mode[0] && (mode[1] == 'b' || mode[1] == 'c')) m[1] = 'b';
    FILE* fp = std::fopen(path, m);
    if (!fp) return nullptr;
    cram_fd* fd = cram_dopen(fp, path, mode);
    // cram_dopen leaves the stream open when it fails, so whoever opened it closes it. After
    // success cram_close does that.
    if (!fd) std::fclose(fp);
    return fd;
}

cram_fd* cram_dopen(FILE* fp, const char* path, const char* mode) {
    cram_fd* fd = new cram_fd;
    fd->fp = fp;
    fd->mode = mode[0];
    // The first digit in the mode becomes the compression level, so "wc7" gives 7. Without a digit
    // the default stays.
    for (const char* p = mode; *p; ++p)
        if (*p >= '0' && *p <= '9') {
            fd->level = *p - '0';
            break;
        }
    const char* slash = std::strrchr(path, '/');
    fd->prefix = slash ? slash + 1 : path;
    if (fd->mode == 'r') {
        uint8_t def[26];
        if (std::fread(def, 1, 26, fp) != 26 || std::memcmp(def, "CRAM", 4) != 0) {
            delete fd;
            return nullptr;
        }
        if (def[4] > 3) {
            fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", def[4], def[5]);
            delete fd;
            return nullptr;
        }
        std::memcpy(fd->file_def, def, 26);
        fd->first_container = 26;
        // The major version is in the high byte, so 2.1 is 0x201 and 3.0 is 0x300. It has to be
        // set before the SAM header is read, since the layout of that header depends on it.
        fd->version = def[4] * 256 + def[5];
        fd->use_rans = major_version(fd->version) >= 3;
        fd->header = cram_read_SAM_hdr(fd);
        if (!fd->header) {
            delete fd;
            return nullptr;
        }
        fd->eof = 0;
    } else {
        // Writing starts with version 2.1 and an id of at most 20 bytes from the path. The
        // definition is only prepared in memory here, not written.
        std::memcpy(fd->file_def, "CRAM", 4);
        size_t n = std::strlen(path);
        std::memcpy(fd->file_def + 6, path, n < 20 ? n : 20);
        fd->version = 0x201;
    }
    cram_rebuild_refs(fd);
    return fd;
}

// Entries follow the header's order, so an entry's position is the reference id that cram_get_ref
// looks up. A null header gives an empty table.
cram_ref_table cram_ref_table_of(const sam_hdr_t* header) {
    std::vector<cram_ref_entry> entries;
    if (!header) return cram_ref_table();
    // sam_hdr_* take a non-const header but only read it here.
    sam_hdr_t* h = const_cast<sam_hdr_t*>(header);
    int n = sam_hdr_nref(h);
    entries.reserve(size_t(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) {
        cram_ref_entry e;
        const char* name = sam_hdr_tid2name(h, i);
        e.name = name ? name : "";
        e.length = sam_hdr_tid2len(h, i);
        entries.push_back(std::move(e));
    }
    return cram_ref_table(std::move(entries));
}

// Only the name and length table is replaced; the sequence cache beside it is left as it is.
int cram_rebuild_refs(cram_fd* fd) {
    fd->refs.refs = cram_ref_table_of(fd->header);
    return 0;
}

// Takes its own reference on the header, so the caller keeps its own, and copies a ready table
// instead of building one. The table must therefore belong to that header. If the header is
// already set, nothing changes, not even the table.
void cram_share_header(cram_fd* fd, sam_hdr_t* header, const cram_ref_table& refs) {
    if (fd->header == header) return;
    if (fd->header) sam_hdr_destroy(fd->header);
    sam_hdr_incr_ref(header);
    fd->header = header;
    fd->refs.refs = refs;
}

// Unlike cram_share_header this takes over the caller's reference, which cram_close later drops.
// Passing the header already in place just rebuilds the table, which is needed after its reference
// lines change.
int cram_set_header(cram_fd* fd, sam_hdr_t* header) {
    if (fd->header && fd->header != header) sam_hdr_destroy(fd->header);
    fd->header = header;
    return cram_rebuild_refs(fd);
}

// Accepts 1.0, 2.0, 2.1 and 3.0; other text leaves fd unchanged. Choosing 3.0 also turns rANS on,
// but choosing a lower version does not turn it off.
static int setVersion(cram_fd* fd, const char* text) {
    int major, minor;
    if (std::sscanf(text, "%d.%d", &major, &minor) != 2) {
        fprintf(stderr, "Malformed version string %s\n", text);
        return -1;
    }
    if (!((major == 1 && minor == 0) || (major == 2 && (minor == 0 || minor == 1)) || (major == 3 && minor == 0))) {
        fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
        return -1;
    }
    fd->version = major * 256 + minor;
    if (major == 3) fd->use_rans = 1;
    return 0;
}

// The type of the argument is fixed by the code and cannot be checked here, so a caller must pass
// exactly the int or pointer that the matching case reads.
int cram_set_option(cram_fd* fd, int code, ...) {
    va_list args;
    va_start(args, code);
    int r = 0;
    switch (code) {
    case CRAM_OPT_DECODE_MD: fd->decode_md = va_arg(args, int); break;
    case CRAM_OPT_PREFIX: fd->prefix = va_arg(args, const char*); break;
    case CRAM_OPT_VERBOSITY: fd->verbose = va_arg(args, int); break;
    case CRAM_OPT_SEQS_PER_SLICE: fd->seqs_per_slice = va_arg(args, int); break;
    case CRAM_OPT_SLICES_PER_CONTAINER: fd->slices_per_container = va_arg(args, int); break;
    case CRAM_OPT_RANGE: {
        const cram_range* range = va_arg(args, const cram_range*);
        fd->range = *range;
        // The seek needs a loaded index and gives -1 without one; the range is stored in either
        // case.
        r = cram_seek_to_refpos(fd, range->refid, range->start);
        break;
    }
    case CRAM_OPT_VERSION: r = setVersion(fd, va_arg(args, const char*)); break;
    case CRAM_OPT_EMBED_REF: fd->embed_ref = va_arg(args, int); break;
    case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = va_arg(args, int); break;
    case CRAM_OPT_MULTI_SEQ_PER_SLICE: fd->multi_seq = va_arg(args, int); break;
    case CRAM_OPT_NO_REF: fd->no_ref = va_arg(args, int); break;
    case CRAM_OPT_USE_BZIP2: fd->use_bz2 = va_arg(args, int); break;
    case CRAM_OPT_SHARED_REF: {
        fd->shared_ref = 1;
        const cram_ref_list* list = va_arg(args, const cram_ref_list*);
        // A null list or fd's own list sets just the flag and keeps the present references.
        if (list && list != &fd->refs) fd->refs = *list;
        break;
    }
    case CRAM_OPT_USE_LZMA: fd->use_lzma = va_arg(args, int); break;
    case CRAM_OPT_USE_RANS: fd->use_rans = va_arg(args, int); break;
    case CRAM_OPT_REQUIRED_FIELDS: fd->required_fields = va_arg(args, int); break;
    default:
        fprintf(stderr, "Unknown CRAM option code %d\n", code);
        r = -1;
    }
    va_end(args);
    return r;
}

int cram_flush(cram_fd* fd) {
    if (fd->mode != 'w' || !fd->ctr) return 0;
    cram_container* c = fd->ctr;
    // Detached before encoding, so a failed flush still frees the container and a later close
    // cannot write it again.
    fd->ctr = nullptr;
    int r = cram_flush_container(fd, c);
    cram_free_container(c);
    return r;
}

// Carries on after an error so that everything is released, and reports -1 at the end. In write
// mode the pending container goes out first and the end marker follows it. After this call fd is
// gone whatever the result.
int cram_close(cram_fd* fd) {
    if (!fd) return 0;
    int r = 0;
    if (fd->mode == 'w') {
        if (fd->ctr && cram_flush(fd) < 0) r = -1;
        if (fd->ctr) {
            cram_free_container(fd->ctr);
            fd->ctr = nullptr;
        }
        if (major_version(fd->file_def[4] ? fd->version : fd->version) >= 3) {
            if (std::fwrite(kEof30, 1, sizeof kEof30, fd->fp) != sizeof kEof30) r = -1;
        } else if (std::fwrite(kEof21, 1, sizeof kEof21, fd->fp) != sizeof kEof21) {
            r = -1;
        }
    }
    cram_free_container(fd->ctr);
    fd->ctr = nullptr;
    if (fd->fp && std::fclose(fd->fp) != 0) r = -1;
    fd->fp = nullptr;
    if (fd->header) sam_hdr_destroy(fd->header);
    delete fd;
    return r;
}

void cram_abandon(cram_fd* fd) {
    if (!fd) return;
    // In read mode cram_close neither flushes the pending container nor writes an end marker, so
    // an abandoned output stays without one.
    fd->mode = 'r';
    cram_close(fd);
}

// Where the stream cannot seek, a forward move from the current position is done by reading and
// discarding. Skipping 150000 bytes takes reads of 65536, 65536 and 18928. Other moves fail there.
int cram_seek(cram_fd* fd, int64_t offset, int whence) {
    fd->ooc = 0;
    if (fseeko(fd->fp, off_t(offset), whence) == 0) return 0;
    if (whence != SEEK_CUR || offset < 0) return -1;
    char buf[65536];
    while (offset > 0) {
        size_t n = offset > int64_t(sizeof buf) ? sizeof buf : size_t(offset);
        if (std::fread(buf, 1, n, fd->fp) != n) return -1;
        offset -= int64_t(n);
    }
    return 0;
}

int64_t cram_tell(cram_fd* fd) { return int64_t(ftello(fd->fp)); }

// --- references ------------------------------------------------------------------------

char* cram_get_ref(cram_fd* fd, CramRef* override, int id, int64_t start, int64_t end) {
    // An id outside the table gives null instead of a lookup. The override, if given, replaces
    // fd's own cache.
    if (id < 0 || id >= int(fd->refs.refs.size())) return nullptr;
    return cram_ref_cache_get(override ? override : fd->refs.cache, fd->refs.refs[size_t(id)].name.c_str(), start,
                              end);
}

// The pointer must go back to the cache it came from, so pass the same override as in
// cram_get_ref.
void cram_ref_decr(cram_fd* fd, CramRef* override, const char* pointer) {
    cram_ref_cache_release(override ? override : fd->refs.cache, pointer);
}

// --- blocks on the stream -----------------------------------------------------------

namespace {

// Reads bytes of a header field by field, keeping them for the CRC.
struct HeaderReader {
    explicit HeaderReader(FILE* f) : fp(f) {}
    FILE* fp;
    uint8_t buf[1024];
    int used = 0;
    bool ok = true;

    int byte() {
        int c = std::getc(fp);
        if (c == EOF) {
            ok = false;
            return -1;
        }
        // A byte that no longer fits clears ok, because the checksum is computed from this buffer
        // and would miss it. Headers are thus limited to 1024 bytes.
        if (used < int(sizeof buf)) buf[used++] = uint8_t(c);
        else ok = false;
        return c;
    }
    // The first byte gives the length: below 0x80 it is one byte, below 0xc0 two, and so on up to
    // five. The bytes 0x81 0x00 give 256. A failed read returns 0, so callers must look at ok and
    // not at the value.
    int32_t itf8() {
        int c0 = byte();
        if (c0 < 0) return 0;
        uint8_t tmp[5] = {uint8_t(c0)};
        int n = c0 < 0x80 ? 1 : c0 < 0xc0 ? 2 : c0 < 0xe0 ? 3 : c0 < 0xf0 ? 4 : 5;
        for (int i = 1; i < n; ++i) {
            int c = byte();
            if (c < 0) return 0;
            tmp[i] = uint8_t(c);
        }
        int32_t v = 0;
        itf8_get(tmp, tmp + n, &v);
        return v;
    }
    int64_t ltf8() {
        int c0 = byte();
        if (c0 < 0) return 0;
        uint8_t tmp[9] = {uint8_t(c0)};
        // The length is one more than the number of leading one bits: 0xc0 starts 3 bytes and 0xff
        // starts 9.
        int n = 1;
        while (n < 9 && (c0 & (0x80 >> (n - 1)))) ++n;
        for (int i = 1; i < n; ++i) {
            int c = byte();
            if (c < 0) return 0;
            tmp[i] = uint8_t(c);
        }
        int64_t v = 0;
        ltf8_get(tmp, tmp + n, &v);
        return v;
    }
    // Little-endian with a fixed width. These bytes enter the buffer as well, so a caller checking
    // a CRC must note the used count before reading it.
    uint32_t int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int c = byte();
            if (c < 0) return 0;
            v |= uint32_t(c) << (8 * i);
        }
        return v;
    }
};

// Reads past HeaderReader, so the value does not become part of the checksummed bytes. It clears
// ok on a short read but never sets it, so the caller starts with true.
uint32_t readLE32(FILE* fp, bool& ok) {
    uint8_t b[4];
    if (std::fread(b, 1, 4, fp) != 4) {
        ok = false;
        return 0;
    }
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Bytes left in the file from the current position; -1 when unknown.
int64_t bytesLeft(FILE* fp) {
    struct stat st;
    // Pipes and other streams that are not regular files have no known size; callers then skip
    // their length check.
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    off_t here = ftello(fp);
    if (here < 0) return -1;
    return int64_t(st.st_size) - int64_t(here);
}

}  // namespace

cram_block* cram_read_block(cram_fd* fd) {
    HeaderReader in(fd->fp);
    int method = in.byte();
    int type = in.byte();
    int32_t id = in.itf8();
    int32_t csize = in.itf8();
    int32_t usize = in.itf8();
    if (!in.ok || method < 0 || type < 0 || csize < 0 || usize < 0) return nullptr;
    // A raw block is stored at its uncompressed size, whatever the compressed size field says.
    int32_t payload = method == RAW ? usize : csize;
    int64_t left = bytesLeft(fd->fp);
    // Checked before allocating, so a damaged size in a regular file does not ask for up to 2 GiB.
    if (left >= 0 && payload > left) return nullptr;
    cram_block* b = cram_new_block(type, id);
    b->method = b->orig_method = method;
    b->comp_size = csize;
    b->uncomp_size = usize;
    // The extra byte keeps the allocation non-empty for a block without payload, where malloc(0)
    // might return null and look like a failure.
    b->data = static_cast<uint8_t*>(std::malloc(size_t(payload) + 1));
    b->alloc = size_t(payload) + 1;
    if (!b->data || std::fread(b->data, 1, size_t(payload), fd->fp) != size_t(payload)) {
        cram_free_block(b);
        return nullptr;
    }
    // Makes both sizes agree, as cram_write_block asserts for raw blocks.
    if (method == RAW) b->comp_size = usize;
    if (major_version(fd->version) >= 3) {
        bool ok = true;
        uint32_t crc = readLE32(fd->fp, ok);
        if (!ok) {
            cram_free_block(b);
            return nullptr;
        }
        b->crc32 = crc;
        if (!fd->ignore_crc32) {
            // The checksum runs over the header bytes as read and then the payload, still
            // compressed.
            uint64_t c = Crc32Dispatch(0, in.buf, size_t(in.used));
            c = Crc32Dispatch(c, b->data, size_t(payload));
            if (uint32_t(c) != crc) {
                fprintf(stderr, "Block CRC32 failure\n");
                cram_free_block(b);
                return nullptr;
            }
        }
    }
    b->byte = 0;
    b->bit = 7;
    return b;
}

int cram_write_block(cram_fd* fd, cram_block* b) {
    assert(b->method != RAW || (b->comp_size == b->uncomp_size));
    // Room for the worst case: two single bytes and three ITF8 numbers of up to five bytes each.
    uint8_t head[17];
    int n = 0;
    head[n++] = uint8_t(b->method);
    head[n++] = uint8_t(b->content_type);
    n += itf8_put(head + n, b->content_id);
    n += itf8_put(head + n, b->comp_size);
    n += itf8_put(head + n, b->uncomp_size);
    size_t payload = size_t(b->method == RAW ? b->uncomp_size : b->comp_size);
    if (std::fwrite(head, 1, size_t(n), fd->fp) != size_t(n)) return -1;
    if (payload && std::fwrite(b->data, 1, payload, fd->fp) != payload) return -1;
    if (major_version(fd->version) >= 3) {
        uint64_t c = Crc32Dispatch(0, head, size_t(n));
        if (payload) c = Crc32Dispatch(c, b->data, payload);
        b->crc32 = uint32_t(c);
        uint8_t le[4] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
        if (std::fwrite(le, 1, 4, fd->fp) != 4) return -1;
    }
    return 0;
}

// --- containers on the stream ---------------------------------------------------------

static int encodeContainerHeader(const cram_fd* fd, const cram_container* c, std::vector<uint8_t>& out) {
    const int major = major_version(fd->version);
    out.assign(size_t(55 + 5 * c->num_landmarks), 0);
    uint8_t* p = out.data();
    int n = 0;
    // Version 1 stores the length as ITF8, later ones as four fixed bytes, little-endian.
    if (major == 1) {
        n += itf8_put(p + n, c->length);
    } else {
        uint32_t len = uint32_t(c->length);
        for (int i = 0; i < 4; ++i) p[n++] = uint8_t(len >> (8 * i));
    }
    // A multi-reference container has no single range, so -2, 0, 0 goes out and the container's
    // own reference fields are ignored.
    if (c->multi_seq) {
        n += itf8_put(p + n, -2);
        n += itf8_put(p + n, 0);
        n += itf8_put(p + n, 0);
    } else {
        n += itf8_put(p + n, c->ref_seq_id);
        n += itf8_put(p + n, c->ref_seq_start);
        n += itf8_put(p + n, c->ref_seq_span);
    }
    n += itf8_put(p + n, c->num_records);
    // The record counter is a 32-bit ITF8 in version 2 and a 64-bit LTF8 from version 3 on.
    // Version 1 has neither counter nor base count.
    if (major == 2) {
        n += itf8_put(p + n, int32_t(c->record_counter));
        n += ltf8_put(p + n, c->num_bases);
    } else if (major >= 3) {
        n += ltf8_put(p + n, c->record_counter);
        n += ltf8_put(p + n, c->num_bases);
    }
    n += itf8_put(p + n, c->num_blocks);
    n += itf8_put(p + n, c->num_landmarks);
    for (int i = 0; i < c->num_landmarks; ++i) n += itf8_put(p + n, c->landmark[size_t(i)]);
    if (major >= 3) {
        // Covers every header byte written so far, the length included, so it has to come last.
        uint32_t crc = uint32_t(Crc32Dispatch(0, p, size_t(n)));
        for (int i = 0; i < 4; ++i) p[n++] = uint8_t(crc >> (8 * i));
    }
    out.resize(size_t(n));
    return n;
}

// Encodes the header and throws the bytes away, as the size depends on the values: a landmark of
// 100 takes one byte, one of 200 takes two. From version 3 on the CRC is included.
int cram_container_header_size(const cram_container* c, int version) {
    cram_fd tmp;
    tmp.version = version;
    std::vector<uint8_t> out;
    return encodeContainerHeader(&tmp, c, out);
}

int cram_write_container(cram_fd* fd, cram_container* c) {
    std::vector<uint8_t> out;
    int n = encodeContainerHeader(fd, c, out);
    if (major_version(fd->version) >= 3) std::memcpy(&c->crc32, out.data() + n - 4, 4);
    return std::fwrite(out.data(), 1, size_t(n), fd->fp) == size_t(n) ? 0 : -1;
}

// Null means either the end of the file, with err 0 and eof set, or a damaged header, with err set
// to EIO; callers have to check err. On success the stream stands at the container body, and the
// caller owns the container.
cram_container* cram_read_container(cram_fd* fd) {
    fd->err = 0;
    fd->eof = 0;
    const int major = major_version(fd->version);
    int64_t pos = int64_t(ftello(fd->fp));
    HeaderReader in(fd->fp);
    int32_t length;
    if (major == 1) {
        int c0 = std::getc(fd->fp);
        if (c0 == EOF) {
            fd->eof = 1;
            return nullptr;
        }
        std::ungetc(c0, fd->fp);
        length = in.itf8();
    } else {
        // Looking at one byte first separates a clean end of the file from a header cut short.
        int c0 = std::getc(fd->fp);
        if (c0 == EOF) {
            // An end is complete (1) if the last container was the end marker, or in version 2.0,
            // where none is required. Otherwise eof is 2.
            fd->eof = fd->last_was_eof || fd->version == 0x200 ? 1 : 2;
            return nullptr;
        }
        std::ungetc(c0, fd->fp);
        length = int32_t(in.int32());
    }
    cram_container* c = new cram_container;
    c->file_offset = pos;
    c->length = length;
    c->ref_seq_id = in.itf8();
    c->ref_seq_start = in.itf8();
    c->ref_seq_span = in.itf8();
    c->num_records = in.itf8();
    if (major == 2) {
        c->record_counter = in.itf8();
        c->num_bases = in.ltf8();
    } else if (major >= 3) {
        c->record_counter = in.ltf8();
        c->num_bases = in.ltf8();
    }
    c->num_blocks = in.itf8();
    c->num_landmarks = in.itf8();
    // The landmark count is checked before it sizes the vector below.
    if (!in.ok || c->num_landmarks < 0 || c->num_landmarks > 100000 || c->length < 0) {
        fd->err = EIO;
        delete c;
        return nullptr;
    }
    c->landmark.resize(size_t(c->num_landmarks));
    for (int i = 0; i < c->num_landmarks; ++i) c->landmark[size_t(i)] = in.itf8();
    if (major >= 3) {
        // Noted before the stored CRC is read, because reading it adds four more bytes to the
        // buffer.
        int used = in.used;
        uint32_t crc = in.int32();
        if (!in.ok) {
            fd->err = EIO;
            delete c;
            return nullptr;
        }
        c->crc32 = crc;
        if (!fd->ignore_crc32 && uint32_t(Crc32Dispatch(0, in.buf, size_t(used))) != crc) {
            fprintf(stderr, "Container header CRC32 failure\n");
            fd->err = EIO;
            delete c;
            return nullptr;
        }
    }
    if (!in.ok) {
        fd->err = EIO;
        delete c;
        return nullptr;
    }
    // The header's size with its CRC. file_offset + offset is where the body starts and where
    // landmarks count from.
    c->offset = in.used;
    c->max_slice = c->num_landmarks;
    c->curr_slice = 0;
    if (c->ref_seq_id == -2) {
        c->multi_seq = true;
        fd->multi_seq = 1;
    }
    fd->empty_container = c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == 0x454F46;
    // Remembered for the next call, which may find the end of the file and must know what came
    // before it.
    fd->last_was_eof = fd->empty_container;
    return c;
}

int cram_read_compression_header(cram_fd* fd, cram_container* c) {
    cram_block* b = cram_read_block(fd);
    if (!b) return -1;
    // The container owns the block from here on, so on the errors below the caller frees it
    // together with the container.
    c->comp_hdr_block = b;
    if (b->content_type != COMPRESSION_HEADER) {
        fprintf(stderr, "Unexpected block of type %s\n", cram_content_type2str(b->content_type));
        return -1;
    }
    if (cram_uncompress_block(b) < 0) return -1;
    c->comp_hdr = new cram_comp_hdr;
    return cram_decode_compression_header(fd, b, c->comp_hdr);
}

// --- the SAM header container ----------------------------------------------------------

sam_hdr_t* cram_read_SAM_hdr(cram_fd* fd) {
    std::string text;
    if (major_version(fd->version) == 1) {
        bool ok = true;
        uint32_t len = readLE32(fd->fp, ok);
        int64_t left = bytesLeft(fd->fp);
        if (!ok || int32_t(len) < 0 || (left >= 0 && int64_t(len) > left)) return nullptr;
        text.resize(len);
        if (len && std::fread(&text[0], 1, len, fd->fp) != len) return nullptr;
        // Version 1 has the bare text after the 26-byte definition: a text of 1000 bytes puts the
        // first container at 26 + 4 + 1000 = 1030.
        fd->first_container += 4 + int64_t(len);
    } else {
        cram_container* c = cram_read_container(fd);
        if (!c) return nullptr;
        std::unique_ptr<cram_container, void (*)(cram_container*)> guard(c, cram_free_container);
        if (c->num_blocks < 1) return nullptr;
        int64_t start = int64_t(ftello(fd->fp));
        cram_block* b = cram_read_block(fd);
        if (!b) return nullptr;
        std::unique_ptr<cram_block, void (*)(cram_block*)> bguard(b, cram_free_block);
        if (cram_uncompress_block(b) < 0 || b->uncomp_size < 4) return nullptr;
        int32_t len;
        std::memcpy(&len, b->data, 4);
        // The block begins with the text's length, which must fit in the bytes after those four;
        // the block may be longer than the text.
        if (len < 0 || len > b->uncomp_size - 4) return nullptr;
        text.assign(reinterpret_cast<char*>(b->data) + 4, size_t(len));
        for (int i = 1; i < c->num_blocks; ++i) {
            cram_block* extra = cram_read_block(fd);
            if (!extra) return nullptr;
            cram_free_block(extra);
        }
        int64_t used = int64_t(ftello(fd->fp)) - start;
        // The container may be longer than its blocks. With a length of 10000 and 7000 bytes of
        // blocks read, the remaining 3000 are skipped to reach the next container.
        if (c->length > 0 && c->length > used && cram_seek(fd, c->length - used, SEEK_CUR) < 0) return nullptr;
        fd->first_container = int64_t(ftello(fd->fp));
        fd->last_was_eof = 0;
    }
    // The text may end in NULs (padding); the parser wants lines only.
    size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    sam_hdr_t* h = sam_hdr_parse(text.size(), text.c_str());
    if (!h) return nullptr;
    return h;
}

// --- slices on the stream ---------------------------------------------------------------

namespace {

// The slice header block, then its num_blocks blocks: kept in the slice, or
// only measured when the caller wants the sizes alone.
cram_slice* readSlice(cram_fd* fd, bool keepBlocks) {
    int64_t start = int64_t(ftello(fd->fp));
    cram_block* hb = cram_read_block(fd);
    if (!hb) return nullptr;
    cram_slice* s = new cram_slice;
    // Attached straight away, so cram_free_slice releases the header block on each error path
    // below.
    s->hdr_block = hb;
    if (hb->content_type != MAPPED_SLICE && hb->content_type != UNMAPPED_SLICE) {
        fprintf(stderr, "Unexpected block of type %s\n", cram_content_type2str(hb->content_type));
        cram_free_slice(s);
        return nullptr;
    }
    if (cram_uncompress_block(hb) < 0 || cram_decode_slice_header(fd, hb, &s->hdr) < 0) {
        cram_free_slice(s);
        return nullptr;
    }
    int64_t afterHeader = int64_t(ftello(fd->fp));
    // Size of the whole header block as stored. A slice at 500 whose header ends at 560 and whose
    // blocks end at 5560 has header_size 60 and data_size 5000.
    s->header_size = afterHeader - start;
    if (s->hdr.num_blocks < 0 || s->hdr.num_blocks > 1000000) {
        cram_free_slice(s);
        return nullptr;
    }
    for (int i = 0; i < s->hdr.num_blocks; ++i) {
        cram_block* b = cram_read_block(fd);
        if (!b) {
            cram_free_slice(s);
            return nullptr;
        }
        if (keepBlocks)
            s->blocks.push_back(b);
        else
            cram_free_block(b);
    }
    s->data_size = int64_t(ftello(fd->fp)) - afterHeader;
    return s;
}

}  // namespace

cram_slice* cram_read_slice(cram_fd* fd) {
    cram_slice* s = readSlice(fd, true);
    if (s) cram_index_slice_blocks(s);
    return s;
}

// Blocks are still read and checksum-tested, but each is freed before the next, so memory stays at
// one block. The slice comes back with an empty block list.
cram_slice* cram_read_slice_sizes(cram_fd* fd) { return readSlice(fd, false); }

// --- writing containers ---------------------------------------------------------------------

int cram_flush_container(cram_fd* fd, cram_container* c) {
    if (cram_encode_container(fd, c) < 0) return -1;
    return cram_write_container_slices(fd, c);
}

// The order is fixed: container header, compression header, then each slice header followed by its
// blocks. Landmarks and length must already be right, as the header goes out first.
int cram_write_container_slices(cram_fd* fd, cram_container* c) {
    if (cram_write_container(fd, c) < 0) return -1;
    if (cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
    for (cram_slice* s : c->slices) {
        if (cram_write_block(fd, s->hdr_block) < 0) return -1;
        for (cram_block* b : s->blocks)
            if (cram_write_block(fd, b) < 0) return -1;
    }
    // Flushing brings buffered write errors out now instead of at closing time.
    return std::fflush(fd->fp) == 0 ? 0 : -1;
}

// First stage of the two-stage writing: only the data blocks go to the stream, without slice
// headers, and their size is noted in data_size. The blocks are then freed, while the header
// blocks stay in memory for cram_write_spilled_container.
int cram_spill_slices(cram_fd* fd, cram_container* c) {
    for (cram_slice* s : c->slices) {
        int64_t before = int64_t(ftello(fd->fp));
        for (cram_block* b : s->blocks)
            if (cram_write_block(fd, b) < 0) return -1;
        s->data_size = int64_t(ftello(fd->fp)) - before;
        cram_release_slice_blocks(s);
    }
    return std::fflush(fd->fp) == 0 ? 0 : -1;
}

// Copies exactly count bytes from the current positions; input that ends early is an error. A
// count of zero or less copies nothing.
int cram_copy_bytes(FILE* from, FILE* to, int64_t count) {
    char buf[16384];
    while (count > 0) {
        size_t n = count > int64_t(sizeof buf) ? sizeof buf : size_t(count);
        if (std::fread(buf, 1, n, from) != n) return -1;
        if (std::fwrite(buf, 1, n, to) != n) return -1;
        count -= int64_t(n);
    }
    return 0;
}

// Second stage: writes the headers from memory and fetches each slice's data from the other
// stream, which must stand at the first slice and hold them in the same order. Spilled data has no
// headers in between, so skip is null; when copying from a CRAM file it gives the size of each old
// header to step over.
int cram_write_spilled_container(cram_fd* fd, cram_container* c, const int64_t* skip, FILE* from) {
    if (cram_write_container(fd, c) < 0) return -1;
    if (cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
    for (size_t i = 0; i < c->slices.size(); ++i) {
        cram_slice* s = c->slices[i];
        if (cram_write_block(fd, s->hdr_block) < 0) return -1;
        if (skip && fseeko(from, off_t(skip[i]), SEEK_CUR) != 0) return -1;
        if (cram_copy_bytes(from, fd->fp, s->data_size) < 0) return -1;
    }
    return std::fflush(fd->fp) == 0 ? 0 : -1;
}

// --- pre-sizing -------------------------------------------------------------------------

void cram_presize_slice(cram_fd* fd, cram_slice* s) {
    // Nothing is reserved until cram_account_slice has counted a first slice. Relaxed order is
    // enough because no other data is published through this counter.
    int64_t total = fd->tot_records.load(std::memory_order_relaxed);
    if (total == 0 || s->hdr.num_records == 0) return;
    double x = double(s->hdr.num_records) / double(total) * 1.25;
    // A read slice's count is not trusted beyond a million records.
    const size_t room = size_t(std::min<int32_t>(s->hdr.num_records, 1 << 20));
    s->crecs.reserve(room);
    s->bams.reserve(room);
    (void)x;
}

void cram_account_slice(cram_fd* fd, cram_slice* s) {
    // An atomic addition, so slices counted from several threads do not lose updates.
    fd->tot_records.fetch_add(s->hdr.num_records, std::memory_order_relaxed);
}

}  // namespace cramfmt
