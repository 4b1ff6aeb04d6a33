// The in-memory BAM alignment record and header, and the plain functions
// over them: ordering, optional ("aux") fields, base packing, CIGAR lengths,
// insert size, copies and a text form for debugging.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One alignment. The variable part (name, CIGAR, bases, qualities, aux
// fields) lives in one block allocated with the C allocator and owned by the
// record; the block only grows, so a record reused for reading allocates
// nothing once it is large enough.
struct BamRecord {
    int32_t tid;
    int32_t pos;
    uint16_t bin;
    uint8_t mapq;
    uint8_t l_qname;   // includes the terminating NUL
    uint16_t flag;
    uint16_t n_cigar;
    int32_t l_qseq;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
    int32_t l_aux;
    int32_t data_len;
    int32_t m_data;
    uint8_t* data;
};

// The binary part of a BAM header and its text. Allocated zero-filled; the
// name and length arrays exist only when there are targets.
struct BamHeader {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    uint32_t l_text;
    char* text;
};

// --- layout of the data block -------------------------------------------
inline char* bamrec_qname(const BamRecord* r) { return reinterpret_cast<char*>(r->data); }
// The CIGAR words follow the name, whose length is arbitrary, so they are
// usually not 4-byte aligned: read them with bamrec_cigar_at, never cigar[k].
inline uint32_t* bamrec_cigar(const BamRecord* r) {
    return reinterpret_cast<uint32_t*>(r->data + r->l_qname);
}
inline uint32_t bamrec_cigar_at(const uint32_t* cigar, int k) {
    uint32_t c;
    __builtin_memcpy(&c, reinterpret_cast<const uint8_t*>(cigar) + 4 * static_cast<size_t>(k), 4);
    return c;
}
inline void bamrec_cigar_set(uint32_t* cigar, int k, uint32_t c) {
    __builtin_memcpy(reinterpret_cast<uint8_t*>(cigar) + 4 * static_cast<size_t>(k), &c, 4);
}
inline uint8_t* bamrec_seq(const BamRecord* r) { return r->data + r->l_qname + 4 * r->n_cigar; }
inline uint8_t* bamrec_qual(const BamRecord* r) { return bamrec_seq(r) + (r->l_qseq + 1) / 2; }
inline uint8_t* bamrec_aux(const BamRecord* r) { return bamrec_qual(r) + r->l_qseq; }
// A record stores no base qualities ('*' in SAM) as 0xff in every quality
// byte: the first one tells.
inline bool qualitiesMissing(const uint8_t* qual, int64_t length) {
    return length > 0 && qual && qual[0] == 0xff;
}
// Bytes of the block before the aux fields.
inline int32_t bamrec_core_len(const BamRecord* r) {
    return r->l_qname + 4 * r->n_cigar + (r->l_qseq + 1) / 2 + r->l_qseq;
}
inline int bamrec_base(const uint8_t* seq, int i) { return (seq[i >> 1] >> ((~i & 1) << 2)) & 0xf; }

// CIGAR operations: codes 0..9 are "MIDNSHP=XB".
enum : int {
    kBamCigarM = 0, kBamCigarI = 1, kBamCigarD = 2, kBamCigarN = 3, kBamCigarS = 4,
    kBamCigarH = 5, kBamCigarP = 6, kBamCigarEq = 7, kBamCigarX = 8, kBamCigarB = 9,
};
extern const char kCigarOpLetters[];  // "MIDNSHP=XB"
extern const char kBaseLetters[];     // "=ACMGRSVTWYHKDBN"
extern const char kBaseComplements[]; // "=TGKCYWBASRDMHVN"
inline int bamrec_op(uint32_t c) { return c & 0xf; }
inline uint32_t bamrec_oplen(uint32_t c) { return c >> 4; }
// Bit 0: consumes the query; bit 1: consumes the reference.
inline int bamrec_optype(int op) { return (0x3C1A7 >> (op << 1)) & 3; }

// --- allocation ------------------------------------------------------------
BamRecord* bam_record_alloc();          // zeroed record without a data block
void bam_record_free(BamRecord* record);  // frees the block and the record
// Grows the block to hold `size` bytes (capacity: next power of two);
// keeps the bytes already there. Returns 0, -1 when out of memory.
int bam_record_reserve(BamRecord* record, int64_t size);
// Smallest power of two >= n (n itself when it already is one).
uint32_t bam_round_capacity(uint32_t n);

// --- order and comparison -----------------------------------------------
int bam_coord_cmp(const BamRecord* a, const BamRecord* b, bool ignoreTid, uint32_t mask);
int bam_full_cmp(const BamRecord* a, const BamRecord* b, int level,
                 const std::vector<std::string>* tags, int* coordResult, bool ignoreTid,
                 uint32_t mask);

// --- positions and lengths -------------------------------------------------
int32_t bam_ref_end(const BamRecord* record, const uint32_t* cigar);
// The exclusive end the index and the region reader use: bam_ref_end, or
// pos + 1 for a record without CIGAR operations.
inline int32_t bam_record_end(const BamRecord* record) {
    return record->n_cigar ? bam_ref_end(record, bamrec_cigar(record)) : record->pos + 1;
}
uint32_t bam_cigar_qlen(const BamRecord* record, const uint32_t* cigar);
// A CIGAR of more than 65535 operations does not fit the record's count
// field: writers store the stand-in "<l_qseq>S<reference length>N" and put
// the real operations in a CG:B:I field. Those operations (n set to their
// count) when the record holds them so and they agree with the stand-in
// (same query and reference lengths); null for any other record.
const uint32_t* bam_cigar_in_tag(const BamRecord* record, uint32_t& n);
uint32_t bam_cigar_rlen(const BamRecord* record, const uint32_t* cigar);
int32_t bam_tlen(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                 uint32_t flag2, int32_t pos2, int32_t end2);
int32_t bam_record_tlen(const BamRecord* read, const BamRecord* mate);
void bam_sync_mate_flags(uint32_t& readFlag, uint32_t& mateFlag);

// --- checks ----------------------------------------------------------------
// What is wrong with a record read from a file, null when nothing: the name,
// the lengths against the block, contig and mate contig ids against the
// header (when given), a position inside its contig, CIGAR operations and
// their query length against the bases (as htslib checks it), and every
// optional field's type and extent. With readGroup, a record without a
// problem also gets what bam_aux_find(record, "RG") would give, found on the
// way through its fields.
const char* bam_record_problem(const BamRecord* record, const BamHeader* header,
                               const uint8_t** readGroup = nullptr);

// --- optional fields -------------------------------------------------------
// Field walks stop at the end of the data block: a field that claims to run
// past it ends the walk, so a damaged record is never read out of bounds.
uint8_t* bam_aux_find(const BamRecord* record, const char tag[2]);
void bam_aux_add(BamRecord* record, const char tag[2], char type, int length,
                 const uint8_t* bytes);
int bam_aux_remove(BamRecord* record, uint8_t* typePointer);
uint8_t* bam_aux_drop_PG(BamRecord* record);
int bam_aux_int(const uint8_t* typePointer);
float bam_aux_float(const uint8_t* typePointer);
double bam_aux_double(const uint8_t* typePointer);
char bam_aux_char(const uint8_t* typePointer);
const char* bam_aux_string(const uint8_t* typePointer);
void bam_aux_list(const BamRecord* record, std::vector<uint8_t*>& list);
int bam_aux_format(char* buffer, size_t size, const uint8_t* field);
int bam_aux_sprint(char* buffer, const uint8_t* field);
// Type class of an aux type character: 1 integer, 2 float, 3 double,
// 4 character, 5 string, 0 anything else.
int bam_aux_type_class(uint8_t type);

// --- bases, copies and text ------------------------------------------------
void bam_unpack_seq(const BamRecord* record, char* out, bool reverseComplement);
void bam_pack_seq(BamRecord* record, const char* letters, bool reverseComplement);
BamRecord* bam_record_dup(const BamRecord* record);
BamRecord* bam_record_copy(BamRecord* dst, const BamRecord* src);
int bam_strip_B_ops(BamRecord* record);
const char* bam_tid_name(char* const* names, int32_t count, int32_t tid);
void bam_text_header(char* buffer, bool full);
int bam_to_text(const BamRecord* record, char* buffer, int mode, char* const* names,
                int32_t count);
void bam_swap_data(BamRecord* record, int32_t dataLength, uint8_t* data);

// --- building and rewriting ------------------------------------------------
// Fills a record from its fields, as htslib's bam_set1 does: l_seq bases as
// letters (null: all N), binary qualities (null: 0xff each), aux bytes as
// they are, the bin from the position and the CIGAR's reference end. The
// record's block is reused. -1 (record unchanged) for a name longer than
// 254 bytes or a record that does not fit.
int bam_record_set(BamRecord* record, const char* qname, uint16_t flag, int32_t tid, int32_t pos,
                   uint8_t mapq, uint32_t n_cigar, const uint32_t* cigar, int32_t mtid, int32_t mpos,
                   int32_t isize, int32_t l_seq, const char* seq, const uint8_t* qual, int32_t l_aux,
                   const uint8_t* aux);
// Replaces the field of that tag where it stands, or appends it.
void bam_aux_replace(BamRecord* record, const char tag[2], char type, int length, const uint8_t* bytes);
// Recomputes the NM and MD fields the record has (absent ones are not
// added) as samtools calmd does, from the bases of [refStart, refEnd) in
// ref. False, with nothing changed, when they do not cover the alignment.
bool bam_update_nm_md(BamRecord* record, const char* ref, int32_t refStart, int32_t refEnd);
// The steps every rewriter of reads takes before refreshing a record's NM
// and MD from the reference: false when there is nothing to refresh (no
// such field, an unmapped record or no CIGAR) or the record covers no
// reference base (its insertions alone, whose fields follow from the CIGAR
// and are refreshed here); else true, with the alignment's end in end.
bool bam_nm_md_needs_reference(BamRecord* record, int32_t* end);

// --- header ----------------------------------------------------------------
BamHeader* bam_header_alloc();  // zero-filled
BamHeader* bam_header_dup(const BamHeader* header);
void bam_header_release(BamHeader* header);
void bam_header_free(BamHeader* header);  // release and free the structure
int bam_header_cmp(const BamHeader* a, const BamHeader* b);
