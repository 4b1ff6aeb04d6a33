// The CRAM file layer: the open file, containers, compression and slice
// headers, blocks, the data-series codecs, slice decoding and container
// encoding, written from the published CRAM 2.1/3.0/3.1 format. Everything is
// in namespace cram: libhts exports C functions of the same names, which
// globals of ours would interpose.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"

struct sam_hdr_t;

class thread_coop;

namespace cramfmt {

class CramRef;

// --- versions, methods, content types ---------------------------------------
inline int major_version(int v) { return v >> 8; }
inline int minor_version(int v) { return v & 0xff; }

enum cram_block_method : int {
    RAW = 0, GZIP = 1, BZIP2 = 2, LZMA = 3, RANS0 = 4,
    RANS_PR0 = 5, ARITH_PR0 = 6, FQZ = 7, TOK3 = 8,
    RANS1 = 10, GZIP_RLE = 11,  // only while choosing a method
};
const char* cram_block_method2str(int method);

enum cram_content_type : int {
    FILE_HEADER = 0, COMPRESSION_HEADER = 1, MAPPED_SLICE = 2, UNMAPPED_SLICE = 3,
    EXTERNAL = 4, CORE = 5,
};
const char* cram_content_type2str(int type);

// Data series; the enum value + 1 is the external block id our encoder uses.
enum cram_DS : int {
    DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG, DS_RN, DS_MF, DS_NS, DS_NP, DS_TS, DS_NF, DS_TL,
    DS_FN, DS_FC, DS_FP, DS_DL, DS_BB, DS_QQ, DS_BS, DS_IN, DS_RS, DS_PD, DS_HC, DS_SC, DS_MQ,
    DS_BA, DS_QS, DS_TC, DS_TN, DS_END,
    DS_aux = DS_END,  // metrics of tag blocks are kept per tag, see cram_container
    DS_ref = DS_END + 1,
    DS_METRICS = 47,
};
extern const char* const kDataSeriesNames[DS_END];

// --- variable-length integers --------------------------------------------------
// Encoders write into out (at least 5 / 9 bytes) and return the byte count.
int itf8_put(uint8_t* out, int32_t value);
int ltf8_put(uint8_t* out, int64_t value);
int itf8_size(int32_t value);
int ltf8_size(int64_t value);
// Decoders read from [p, end); return the bytes used, 0 when cut short.
int itf8_get(const uint8_t* p, const uint8_t* end, int32_t* value);
int ltf8_get(const uint8_t* p, const uint8_t* end, int64_t* value);

// --- blocks ------------------------------------------------------------------
struct cram_block {
    int32_t method = RAW;
    int32_t orig_method = RAW;
    int32_t content_type = 0;
    int32_t content_id = 0;
    int32_t comp_size = 0;
    int32_t uncomp_size = 0;
    uint32_t crc32 = 0;
    uint8_t* data = nullptr;
    size_t alloc = 0;
    size_t byte = 0;  // bytes used (writing) or read position (reading)
    int bit = 7;      // bit position in data[byte], most significant first
};

cram_block* cram_new_block(int content_type, int content_id);
void cram_free_block(cram_block* b);
// Frees the payload (its room goes back to the block buffer pool) and
// leaves the block empty.
void cram_block_release_data(cram_block* b);
// Room for n more bytes: 256 KiB first, then powers of two. -1 when out of memory.
int cram_block_grow(cram_block* b, size_t n);
// Memory of the block buffer pool: sizes that are powers of two from 256 KiB
// to 64 MiB are kept for reuse, others are plain malloc and free.
uint8_t* cram_pool_take(size_t size);
void cram_pool_give(uint8_t* p, size_t size);
// The appends are inline: the encoder makes several per record.
inline int cram_block_append(cram_block* b, const void* data, size_t n) {
    if (b->byte + n >= b->alloc && cram_block_grow(b, n) < 0) return -1;
    if (n) std::memcpy(b->data + b->byte, data, n);
    b->byte += n;
    return 0;
}
inline int cram_block_append_char(cram_block* b, uint8_t c) {
    if (b->byte + 1 >= b->alloc && cram_block_grow(b, 1) < 0) return -1;
    b->data[b->byte++] = c;
    return 0;
}
inline int cram_block_append_itf8(cram_block* b, int32_t v) {
    if (b->byte + 5 >= b->alloc && cram_block_grow(b, 5) < 0) return -1;
    b->byte += size_t(itf8_put(b->data + b->byte, v));
    return 0;
}
int cram_block_append_ltf8(cram_block* b, int64_t v);
// Sets uncomp_size = comp_size = bytes used (a RAW block ready to write).
void cram_block_finish_raw(cram_block* b);
// Bytes the block takes on disk in a file of the given version.
int64_t cram_block_size(const cram_block* b, int version);

// --- metrics for the method choice ---------------------------------------------
struct cram_metrics {
    int trial = 2;
    int next_trial = 50;
    int32_t sz[6] = {0, 0, 0, 0, 0, 0};  // GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA
    int method = RAW;
    int strat = 0;
    int cnt[6] = {0, 0, 0, 0, 0, 0};
    int revised_method = 0;
    double extra[6] = {0, 0, 0, 0, 0, 0};
};

// Method set bits.
enum : int {
    M_GZIP = 1 << GZIP, M_BZIP2 = 1 << BZIP2, M_LZMA = 1 << LZMA, M_RANS0 = 1 << RANS0,
    M_RANS1 = 1 << RANS1, M_GZIP_RLE = 1 << GZIP_RLE,
};

struct cram_fd;
int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* metrics, int method_set, int level);
// Replaces a compressed block's payload by its uncompressed bytes.
int cram_uncompress_block(cram_block* b);

// --- codecs -------------------------------------------------------------------
enum cram_encoding : int {
    E_NULL = 0, E_EXTERNAL = 1, E_GOLOMB = 2, E_HUFFMAN = 3, E_BYTE_ARRAY_LEN = 4,
    E_BYTE_ARRAY_STOP = 5, E_BETA = 6, E_SUBEXP = 7, E_GOLOMB_RICE = 8, E_GAMMA = 9,
};
enum cram_value_type : int { T_INT = 1, T_BYTE = 3, T_BYTE_ARRAY = 4 };

struct cram_slice;

// Where a record's values are read from or written to: the core bit stream
// and the slice's external blocks by content id.
struct cram_io_ctx {
    cram_block* core = nullptr;
    cram_slice* slice = nullptr;
    cram_block* external(int32_t id) const;
};

struct cram_codec {
    int codec = E_NULL;
    int type = T_INT;
    int32_t ext_id = 0;   // EXTERNAL, BYTE_ARRAY_STOP
    int32_t offset = 0;   // BETA, SUBEXP, GAMMA, GOLOMB, GOLOMB_RICE
    int32_t param = 0;    // BETA bits, SUBEXP k, GOLOMB M, GOLOMB_RICE log2 M
    uint8_t stop = 0;     // BYTE_ARRAY_STOP
    // HUFFMAN, canonical: symbols sorted by (length, value).
    std::vector<int32_t> symbols;
    std::vector<int32_t> lengths;
    std::vector<uint32_t> codes;
    std::vector<int32_t> firstIndex;  // per length: index of its first symbol, -1 none
    std::vector<uint32_t> firstCode;  // per length: code of its first symbol
    std::vector<int32_t> countOf;     // per length: symbols of that length
    int maxLength = 0;
    std::map<int32_t, int> symbolIndex;  // encoder: symbol -> entry
    std::unique_ptr<cram_codec> len_codec, val_codec;  // BYTE_ARRAY_LEN

    // Decoding. 0 or -1.
    int decode_int(cram_io_ctx& io, int32_t* out);
    int decode_byte(cram_io_ctx& io, uint8_t* out);
    // Appends one byte array to out; with n >= 0, exactly n bytes (an array
    // of another length fails).
    int decode_bytes(cram_io_ctx& io, std::vector<uint8_t>& out, int n = -1);
    // Decodes n integers at once (EXTERNAL only).
    int decode_ints(cram_io_ctx& io, int32_t* out, int n);
    // Encoding. 0 or -1.
    int encode_int(cram_io_ctx& io, int32_t v);
    int encode_byte(cram_io_ctx& io, uint8_t v);
    int encode_bytes(cram_io_ctx& io, const uint8_t* data, int n);
    // Writes the encoding (id, size, parameters) to a block.
    int store(cram_block* b) const;
};

// Reads one encoding from [p, end): the codec or null; *used: bytes taken.
cram_codec* cram_decode_codec(const uint8_t* p, const uint8_t* end, int type, int* used);
// Builders for the encoder.
cram_codec* cram_codec_external(int type, int32_t id);
cram_codec* cram_codec_huffman_single(int type, int32_t symbol);
cram_codec* cram_codec_huffman(int type, const std::vector<int32_t>& symbols, const std::vector<int32_t>& lengths);
cram_codec* cram_codec_byte_array_len(cram_codec* len, cram_codec* val);
cram_codec* cram_codec_byte_array_stop(uint8_t stop, int32_t id);

// --- compression header ---------------------------------------------------------
struct cram_comp_hdr {
    bool read_names_included = true;
    bool AP_delta = true;
    bool reference_required = true;
    uint8_t substitution_matrix[5] = {0x1b, 0x1b, 0x1b, 0x1b, 0x1b};
    char su_decode[5][4] = {};  // ref base (ACGTN) x code -> base
    uint8_t su_encode[5][5] = {};  // ref base x read base (ACGTN) -> code
    std::vector<std::vector<int32_t>> TD;  // tag lists, each tag (c1 << 16 | c2 << 8 | type)
    std::unique_ptr<cram_codec> codecs[DS_END];
    std::map<int32_t, std::unique_ptr<cram_codec>> tag_codecs;
    // Which series hold their external block alone (decode batching).
    bool ds_alone[DS_END] = {};
};
int cram_decode_compression_header(cram_fd* fd, cram_block* b, cram_comp_hdr* hdr);
cram_block* cram_encode_compression_header(cram_fd* fd, cram_comp_hdr* hdr);
void cram_build_substitution_tables(cram_comp_hdr* hdr);
// ASCII upper case without the locale call (bases are compared in hot loops).
inline char cram_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }
// Index 0..4 of A, C, G, T, N (either case); 4 for anything else.
extern const uint8_t kBase5[256];

// --- slices ---------------------------------------------------------------------
struct cram_slice_hdr {
    int content_type = MAPPED_SLICE;
    int32_t ref_seq_id = 0;
    int32_t ref_seq_start = 0;
    int32_t ref_seq_span = 0;
    int32_t num_records = 0;
    int64_t record_counter = 0;
    int32_t num_blocks = 0;
    std::vector<int32_t> block_content_ids;
    int32_t ref_base_id = -1;
    uint8_t md5[16] = {};
    std::vector<uint8_t> tags;
};
int cram_decode_slice_header(cram_fd* fd, cram_block* b, cram_slice_hdr* hdr);
cram_block* cram_encode_slice_header(cram_fd* fd, const cram_slice_hdr* hdr);

// One record of a slice while decoding or encoding.
struct cram_record {
    int32_t ref_id = -1;
    int32_t flags = 0;       // BAM flags
    int32_t cram_flags = 0;
    int32_t len = 0;
    int32_t apos = 0;        // 1-based
    int32_t rg = -1;
    int32_t mate_line = -1;
    int32_t mate_ref_id = -1;
    int32_t mate_pos = 0;    // 1-based
    int32_t tlen = INT32_MIN;
    int32_t aend = 0;        // 1-based inclusive
    int32_t mqual = 0;
    int32_t mate_flags = 0;  // 1 mate reverse, 2 mate unmapped
    int32_t ntags = 0;
    int32_t tag_line = 0;
};

struct cram_slice {
    cram_slice_hdr hdr;
    cram_block* hdr_block = nullptr;
    std::vector<cram_block*> blocks;  // data blocks (first may be CORE)
    cram_block* block_by_id[1024] = {};
    std::map<int32_t, cram_block*> block_map;  // ids outside 0..1023
    std::vector<cram_record> crecs;
    int64_t header_size = 0;
    int64_t data_size = 0;
    // Reference window (1-based inclusive), held from the cache.
    char* ref = nullptr;
    int64_t ref_start = 0, ref_end = 0;
    int32_t ref_id = -1;
    bool ref_held = false;
    cram_block* embedded_ref = nullptr;
    // Decoded records.
    std::vector<BamRecord*> bams;
    int32_t cursor = 0;
    int64_t last_apos = 0;
    // Encoder: the runs of one reference of a multi-reference slice
    // (reference, start, span), for its index lines.
    std::vector<std::array<int32_t, 3>> runs;
};
void cram_free_slice(cram_slice* s);
void cram_release_slice_blocks(cram_slice* s);
void cram_index_slice_blocks(cram_slice* s);

// --- containers -----------------------------------------------------------------
struct cram_container {
    int32_t length = 0;
    int32_t ref_seq_id = 0;
    int32_t ref_seq_start = 0;
    int32_t ref_seq_span = 0;
    int32_t num_records = 0;
    int64_t record_counter = 0;
    int64_t num_bases = 0;
    int32_t num_blocks = 0;
    int32_t num_landmarks = 0;
    std::vector<int32_t> landmark;
    int64_t file_offset = 0;  // where the container header starts (when read)
    int32_t offset = 0;       // bytes of the container header
    uint32_t crc32 = 0;
    cram_comp_hdr* comp_hdr = nullptr;
    cram_block* comp_hdr_block = nullptr;
    // Slices.
    int32_t max_slice = 0;
    int32_t curr_slice = 0;
    int32_t max_rec = 0;       // records per slice (writing)
    int32_t curr_rec = 0;      // record cursor in the current slice (reading)
    int32_t max_c_rec = 0;     // record capacity (writing)
    int32_t curr_c_rec = 0;    // records held (writing)
    int32_t curr_ref = -2;
    int64_t last_pos = 0;
    std::vector<cram_slice*> slices;
    cram_slice* slice = nullptr;  // current slice (reading)
    bool multi_seq = false;
    // Encoder. The records' copies are packed into chunks of pool memory
    // (no allocation per record), which go back whole once encoded.
    std::vector<BamRecord*> bams;
    std::vector<std::pair<uint8_t*, size_t>> record_chunks;
    size_t chunk_used = 0;
    int64_t ref_start = 0, ref_end = 0;
    int64_t first_base = 0, last_base = 0;
    int32_t ref_id = -2;
    char* ref = nullptr;
    cram_metrics metrics[DS_METRICS];
    std::map<int32_t, cram_metrics> tag_metrics;
};
cram_container* cram_new_container(int records_per_slice, int slices);
// Copies a record into the container (appended to bams); null when out of memory.
BamRecord* cram_container_keep_record(cram_container* c, const BamRecord* rec);
// Drops the container's records and gives their memory back to the pool.
void cram_container_release_records(cram_container* c);
void cram_free_container(cram_container* c);
// Bytes of the container header as written for the version.
int cram_container_header_size(const cram_container* c, int version);

// --- the index (list form) ----------------------------------------------------------
struct cram_index {
    std::vector<cram_index> children;
    int32_t refid = 0;
    int32_t start = 0;
    int32_t end = 0;
    int32_t slice = 0;  // landmark
    int32_t len = 0;
    int64_t offset = 0;
};
typedef std::vector<cram_index> cram_index_lists;  // entry r + 1 for reference r

// --- the open file ------------------------------------------------------------------
struct cram_ref_entry {
    std::string name;
    int64_t length = 0;
};

// The contig table of an open file, read-only once built. The parts of one
// output share a single table: opening a part must not cost a pass over
// every contig of the header, or many small contigs make the run quadratic.
class cram_ref_table {
public:
    cram_ref_table() = default;
    explicit cram_ref_table(std::vector<cram_ref_entry> entries)
        : list(std::make_shared<const std::vector<cram_ref_entry>>(std::move(entries))) {}
    size_t size() const { return list ? list->size() : 0; }
    bool empty() const { return size() == 0; }
    const cram_ref_entry& operator[](size_t i) const { return (*list)[i]; }
    std::vector<cram_ref_entry>::const_iterator begin() const { return list ? list->begin() : none.begin(); }
    std::vector<cram_ref_entry>::const_iterator end() const { return list ? list->end() : none.end(); }

private:
    static inline const std::vector<cram_ref_entry> none{};
    std::shared_ptr<const std::vector<cram_ref_entry>> list;
};

struct cram_ref_list {
    CramRef* cache = nullptr;
    cram_ref_table refs;
};

struct cram_range {
    int32_t refid = -2;
    int64_t start = 0;
    int64_t end = 0;
};

struct cram_fd {
    FILE* fp = nullptr;
    char mode = 'r';
    int version = 0x201;
    uint8_t file_def[26] = {};
    sam_hdr_t* header = nullptr;
    std::string prefix;
    int64_t record_counter = 0;
    int err = 0;
    cram_container* ctr = nullptr;
    int64_t first_base = -1, last_base = -1;
    cram_ref_list refs;
    int level = 5;
    int decode_md = 1;
    int verbose = 0;
    int seqs_per_slice = 10000;
    int slices_per_container = 1;
    int embed_ref = 0;
    int no_ref = 0;
    int ignore_md5 = 0;
    int use_bz2 = 0;
    int use_rans = 0;
    int use_lzma = 0;
    int shared_ref = 0;
    int required_fields = 0x7fffffff;
    cram_range range;
    const cram_index_lists* index = nullptr;  // shared with the index object
    int64_t first_container = 0;
    int eof = 1;
    int last_slice = 0;
    int multi_seq = -1;
    int unsorted = 0;
    int empty_container = 0;
    int last_was_eof = 0;
    int ooc = 0;
    int slice_bam_cache_max = 0;
    int ignore_crc32 = 0;
    // The run's pool, when the writer has one: the series of a container
    // are compressed on it side by side.
    thread_coop* pool = nullptr;
    // Usage totals for pre-sizing.
    std::atomic<int64_t> tot_records{0};
    std::atomic<int64_t> tot_cigar{0};
    std::atomic<int64_t> tot_features{0};
    std::atomic<int64_t> tot_bytes{0};
    // Bytes per record of each series' block in the last slice encoded
    // (indexed by content id), to allocate the next ones at their size.
    std::atomic<double> series_rate[DS_END + 1] = {};
};

cram_fd* cram_open(const char* path, const char* mode);
cram_fd* cram_dopen(FILE* fp, const char* path, const char* mode);
int cram_close(cram_fd* fd);
int cram_flush(cram_fd* fd);
int cram_seek(cram_fd* fd, int64_t offset, int whence);
int64_t cram_tell(cram_fd* fd);
int cram_set_option(cram_fd* fd, int code, ...);
int cram_set_header(cram_fd* fd, sam_hdr_t* header);
int cram_rebuild_refs(cram_fd* fd);
// The contig table of a header.
cram_ref_table cram_ref_table_of(const sam_hdr_t* header);
// Gives fd a header and its contig table that other open files share: the
// header gains a reference (sam_hdr_destroy drops it), the table is not copied.
void cram_share_header(cram_fd* fd, sam_hdr_t* header, const cram_ref_table& refs);
// Reference window hooks: bases start..end (1-based, inclusive) of contig id.
char* cram_get_ref(cram_fd* fd, CramRef* override, int id, int64_t start, int64_t end);
void cram_ref_decr(cram_fd* fd, CramRef* override, const char* pointer);

sam_hdr_t* cram_read_SAM_hdr(cram_fd* fd);
int cram_write_SAM_hdr(cram_fd* fd, sam_hdr_t* header);

cram_block* cram_read_block(cram_fd* fd);
int cram_write_block(cram_fd* fd, cram_block* b);
cram_container* cram_read_container(cram_fd* fd);
int cram_write_container(cram_fd* fd, cram_container* c);
// Reads the compression header block of a container just read.
int cram_read_compression_header(cram_fd* fd, cram_container* c);
cram_slice* cram_read_slice(cram_fd* fd);
cram_slice* cram_read_slice_sizes(cram_fd* fd);
void cram_rewind_slice(cram_container* c, cram_slice* s);
int cram_flush_container(cram_fd* fd, cram_container* c);
int cram_write_container_slices(cram_fd* fd, cram_container* c);
int cram_spill_slices(cram_fd* fd, cram_container* c);
int cram_write_spilled_container(cram_fd* fd, cram_container* c, const int64_t* skip, FILE* from);
int cram_copy_bytes(FILE* from, FILE* to, int64_t count);
void cram_presize_slice(cram_fd* fd, cram_slice* s);
void cram_account_slice(cram_fd* fd, cram_slice* s);
// The end-of-file containers.
extern const uint8_t kEof30[38];
extern const uint8_t kEof21[30];

// Decoding and encoding.
int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, sam_hdr_t* header);
// Next decoded record into rec (grown as needed): 1, 0 at the end, -1 on
// error (fd->err set).
int cram_get_bam_seq(cram_fd* fd, BamRecord* rec);
int cram_put_bam_seq(cram_fd* fd, const BamRecord* rec);
int cram_encode_container(cram_fd* fd, cram_container* c);
int cram_rebase_container(cram_fd* fd, cram_container* c, int64_t base);
int cram_slice_ref_range(cram_fd* fd, cram_container* c, int first);
// MD text and NM count of a mapped record's bases against a reference window
// (1-based, inclusive bounds, ending at the contig's end at the latest):
// positions before the window count as 'N', bases and deletions after its
// end add nothing (insertions there still count in NM). An N of the read or
// of the reference is always a mismatch.
void cram_make_md_nm(const char* ref, int64_t refStart, int64_t refEnd, int64_t apos,
                     const std::vector<uint32_t>& cigar, const char* seq, std::string& md, int& nm);
// Frees a file opened for writing without writing anything more (no pending
// container, no end-of-file container): an output that was not completed.
void cram_abandon(cram_fd* fd);

// Positioning, index and merge.
int cram_seek_to_slice(cram_fd* fd, int64_t offset, int value, int landmarkMode);
int cram_merge_file(cram_fd* target, cram_fd* source, FILE* crai);
int cram_index_load(cram_index_lists& lists, const char* path);
const cram_index* cram_index_query(const cram_index_lists& lists, int refid, int64_t pos,
                                   const cram_index* from);
int cram_seek_to_refpos(cram_fd* fd, int refid, int64_t pos);
int cram_index_build(cram_fd* fd, const char* path);

// Option codes.
enum cram_option : int {
    CRAM_OPT_DECODE_MD = 0, CRAM_OPT_PREFIX = 1, CRAM_OPT_VERBOSITY = 2, CRAM_OPT_SEQS_PER_SLICE = 3,
    CRAM_OPT_SLICES_PER_CONTAINER = 4, CRAM_OPT_RANGE = 5, CRAM_OPT_VERSION = 6, CRAM_OPT_EMBED_REF = 7,
    CRAM_OPT_IGNORE_MD5 = 8, CRAM_OPT_MULTI_SEQ_PER_SLICE = 10, CRAM_OPT_NO_REF = 11,
    CRAM_OPT_USE_BZIP2 = 12, CRAM_OPT_SHARED_REF = 13, CRAM_OPT_USE_LZMA = 16, CRAM_OPT_USE_RANS = 17,
    CRAM_OPT_REQUIRED_FIELDS = 18,
};

// MD5 of bytes as 16 raw bytes; lower-case hex of 16 raw bytes.
void cram_md5(const void* data, size_t n, uint8_t out[16]);
std::string cram_md5_hex(const uint8_t digest[16]);

}  // namespace cramfmt
