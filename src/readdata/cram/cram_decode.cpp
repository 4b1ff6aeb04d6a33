// Slice decoding: data series to BAM records, with reference windows from
// the cache, mates resolved within the slice, and MD/NM regenerated.
#include <htslib/sam.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_io.h"
#include "readdata/cramref.h"

namespace cramfmt {

namespace {

// One edit of a mapped read, as decoded from the feature series. cram_decode_slice walks the list
// twice: first to find the reference span and check the positions, then to write bases, qualities
// and CIGAR. Fields that a code does not use stay zero, because each Feature is value-initialised
// before it is filled.
struct Feature {
    char code;
    int32_t pos;   // 1-based read position
    int32_t len;   // bases of I/S/b/q, length of D/N/P/H, BS code of X
    // An offset rather than a pointer, because the byte buffer grows while later features are
    // still being read and may move.
    uint32_t off;  // into the slice's feature bytes
    // The literal base for B and i; for X it holds the substitution code 0 to 3, which is turned
    // into a letter only once the reference base is known.
    uint8_t base;
    uint8_t qual;
};

// Letters to BAM 4-bit codes.
struct NtTable {
    uint8_t code[256];
    NtTable() {
        // Bytes outside the table's letters become 15, the code of N. A letter's index in the
        // string below is its code, so A is 1, C is 2, G is 4 and T is 8, in upper and lower case
        // alike.
        std::memset(code, 15, sizeof code);
        const char* letters = "=ACMGRSVTWYHKDBN";
        for (int i = 0; i < 16; ++i) {
            code[uint8_t(letters[i])] = uint8_t(i);
            code[uint8_t(std::tolower(letters[i]))] = uint8_t(i);
        }
    }
};
const NtTable kNt;

// The BAI bin of the 0-based half-open range [beg, end): the smallest bin that holds both its
// first and last base, tried from 16 kb windows upwards. For 20000..20100 the last base is 20099,
// both shift to 1 at 14 bits, and the bin is 4681 + 1 = 4682. Bin 0 takes ranges that fit no
// smaller bin.
int32_t reg2bin(int64_t beg, int64_t end) {
    --end;
    if (beg >> 14 == end >> 14) return int32_t(((1 << 15) - 1) / 7 + (beg >> 14));
    if (beg >> 17 == end >> 17) return int32_t(((1 << 12) - 1) / 7 + (beg >> 17));
    if (beg >> 20 == end >> 20) return int32_t(((1 << 9) - 1) / 7 + (beg >> 20));
    if (beg >> 23 == end >> 23) return int32_t(((1 << 6) - 1) / 7 + (beg >> 23));
    if (beg >> 26 == end >> 26) return int32_t(((1 << 3) - 1) / 7 + (beg >> 26));
    return 0;
}

// Scratch space of one slice decode, reused from record to record.
struct Scratch {
    std::vector<Feature> features;
    std::vector<uint8_t> fbytes;
    std::vector<uint8_t> name;
    std::vector<uint8_t> aux;
    // Receives base and quality arrays that are read by count, before they are copied over the
    // defaults in seq or qual. It must be cleared first, since it is reused.
    std::vector<uint8_t> value;
    std::vector<uint32_t> cigar;
    std::vector<char> seq;
    std::vector<uint8_t> qual;
    std::string md;
};

// Appends an operation, merging it with the last one when the kinds are equal. This is how matched
// gaps and X, B and b features become one M: a gap of 3, an X and a gap of 2 give 6M. Zero lengths
// are dropped, so callers can pass an empty gap unchecked.
void pushCigar(std::vector<uint32_t>& cigar, int op, uint32_t len) {
    if (len == 0) return;
    // An operation holds at most 28 bits of length; a longer run goes on in
    // the next one.
    if (!cigar.empty() && (cigar.back() & 0xf) == uint32_t(op) && (cigar.back() >> 4) + len < (1u << 28))
        cigar.back() += len << 4;
    else
        cigar.push_back(len << 4 | uint32_t(op));
}

// Read group IDs of the header in order.
std::vector<std::string> readGroupIds(sam_hdr_t* h) {
    std::vector<std::string> ids;
    if (!h) return ids;
    int n = sam_hdr_count_lines(h, "RG");
    for (int i = 0; i < n; ++i) {
        const char* id = sam_hdr_line_name(h, "RG", i);
        // A line without an ID still takes a slot, because records name their read group by its
        // index in this list.
        ids.push_back(id ? id : "");
    }
    return ids;
}

// Declared ahead of its definition further down; both unnamed namespaces in this source are the
// same one, so the two match.
bool hasTag(const std::vector<uint8_t>& aux, const char* tag);

// Length in bytes of an aux value of a type; -1 for variable or unknown.
int fixedSize(char type) {
    switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return -1;
    }
}

}  // namespace

// MD and NM of a decoded mapped record against its reference window. The
// window ends at the contig's end at the latest: as in samtools' CRAM
// decoding, the bases and deletions of a read beyond that end add nothing to
// MD or NM (its insertions still count in NM).
void cram_make_md_nm(const char* ref, int64_t refStart, int64_t refEnd, int64_t apos, const std::vector<uint32_t>& cigar,
              const char* seq, std::string& md, int& nm) {
    md.clear();
    nm = 0;
    int64_t rp = apos;
    int sp = 0;
    int run = 0;
    // x is a 1-based reference position like refStart and refEnd, which are both inclusive.
    // Positions outside the window read as N, and an N counts as a mismatch below.
    auto refAt = [&](int64_t x) -> char {
        return x >= refStart && x <= refEnd ? cram_upper(ref[x - refStart]) : 'N';
    };
    for (uint32_t c : cigar) {
        int op = int(c & 0xf);
        int len = int(c >> 4);
        switch (op) {
        case kBamCigarM:
        case kBamCigarEq:
        case kBamCigarX:
            // The range test comes first so that memcmp stays inside the window. A stretch with a
            // difference, an N or a part outside the window goes to the base-by-base loop instead.
            if (ref && rp >= refStart && rp + len - 1 <= refEnd &&
                std::memcmp(seq + sp, ref + (rp - refStart), size_t(len)) == 0 &&
                !std::memchr(seq + sp, 'N', size_t(len))) {
                // Equal bytes are equal letters in any case: one run.
                run += len;
                rp += len;
                sp += len;
                break;
            }
            for (int i = 0; i < len; ++i, ++rp, ++sp) {
                // Past the contig's end the base is skipped, but the loop header still advances
                // both positions, so later operations stay aligned with the read.
                if (rp > refEnd) continue;
                char r = refAt(rp);
                char b = cram_upper(seq[sp]);
                // An N matches nothing, not even an N of the reference, as
                // samtools decodes and calmd computes it.
                if (r == b && r != 'N') {
                    ++run;
                } else {
                    // A mismatch writes the matches before it and then the reference letter. Read
                    // ACGT against reference ACCT gives a run of 2, then \"2C\" with nm 1, and the
                    // closing run makes it \"2C1\".
                    md += std::to_string(run);
                    md += r;
                    run = 0;
                    ++nm;
                }
            }
            break;
        case kBamCigarI:
            // Inserted bases leave no mark in MD and do not break the run, so matches on both
            // sides of an insertion add up to one number.
            sp += len;
            nm += len;
            break;
        case kBamCigarS:
            sp += len;
            break;
        case kBamCigarD:
            // A deletion that starts past the end writes no caret and leaves the run open. One
            // that crosses the end writes only the letters inside: with refEnd 100 and rp 99, 5D
            // adds two letters and 2 to nm.
            if (rp > refEnd) {
                rp += len;
                break;
            }
            md += std::to_string(run);
            md += '^';
            for (int i = 0; i < len; ++i, ++rp) {
                if (rp > refEnd) continue;
                md += refAt(rp);
                ++nm;
            }
            // The run restarts at 0 and is written even when it stays 0, which keeps deleted
            // letters apart from a mismatch right behind them, as in \"^AC0T\".
            run = 0;
            break;
        case kBamCigarN:
            rp += len;
            break;
        default:
            break;
        }
    }
    // The last run is written even when it is 0, so MD ends with a number; an empty CIGAR gives
    // \"0\".
    md += std::to_string(run);
}

namespace {
// Walks the packed tags, each two letters, a type byte and a value whose size depends on the type.
// The walk has to step over every value exactly, since its bytes could otherwise be taken for a
// tag name. An unknown type has no known size, so the search ends there with false.
bool hasTag(const std::vector<uint8_t>& aux, const char* tag) {
    size_t i = 0;
    while (i + 3 <= aux.size()) {
        if (aux[i] == uint8_t(tag[0]) && aux[i + 1] == uint8_t(tag[1])) return true;
        char type = char(aux[i + 2]);
        i += 3;
        int fs = fixedSize(type);
        if (fs > 0) {
            i += size_t(fs);
        } else if (type == 'Z' || type == 'H') {
            while (i < aux.size() && aux[i]) ++i;
            // Steps over the terminating zero of the string.
            ++i;
        } else if (type == 'B') {
            if (i + 5 > aux.size()) return false;
            int es = fixedSize(char(aux[i]));
            uint32_t n;
            std::memcpy(&n, &aux[i + 1], 4);
            // A B value has a one-byte element type and a four-byte count before its elements:
            // type S with count 3 takes 5 + 2 * 3 = 11 bytes.
            i += 5 + size_t(es > 0 ? es : 1) * n;
        } else {
            return false;
        }
    }
    return false;
}

// Builds the BAM record of a decoded CRAM record.
int buildRecord(BamRecord* b, const cram_record& cr, const Scratch& s, bool noSeq, int32_t seqLen) {
    const int32_t lname = int32_t(s.name.size()) + 1;
    // The length includes the closing zero and has to fit the one-byte l_qname, so a name holds at
    // most 254 characters.
    if (lname > 255) return -1;
    // A record without stored bases gets length 0 here even though its CIGAR, built from the
    // features, may cover many bases.
    const int32_t lseq = noSeq ? 0 : seqLen;
    // More operations than the record's count field holds: the stand-in
    // "<l_qseq>S<reference length>N" and the real ones in a CG:B:I field
    // behind the decoded tags, as BAM stores them.
    const bool inTag = s.cigar.size() > 0xffff;
    uint32_t standIn[2] = {};
    if (inTag) {
        int64_t refLen = 0;
        for (uint32_t c : s.cigar)
            if (bamrec_optype(bamrec_op(c)) & 2) refLen += bamrec_oplen(c);
        if (refLen >= (int64_t(1) << 28)) return -1;
        standIn[0] = uint32_t(lseq) << 4 | kBamCigarS;
        standIn[1] = uint32_t(refLen) << 4 | kBamCigarN;
    }
    const size_t nCigar = inTag ? 2 : s.cigar.size();
    const int64_t tagLen = inTag ? 8 + 4 * int64_t(s.cigar.size()) : 0;
    // Name, CIGAR, bases packed two to a byte, qualities, tags. With a name of 5 bytes, one
    // operation, 3 bases and 10 tag bytes this is 5 + 4 + 2 + 3 + 10 = 24. The sum is taken in 64
    // bits so that the check below can see a total that does not fit data_len.
    const int64_t size =
        int64_t(lname) + 4 * int64_t(nCigar) + (lseq + 1) / 2 + lseq + int64_t(s.aux.size()) + tagLen;
    if (size > INT32_MAX || bam_record_reserve(b, size) < 0) return -1;
    b->tid = cr.ref_id;
    // CRAM positions are 1-based and BAM positions 0-based; an apos of 0 becomes -1, which means
    // no position.
    b->pos = cr.apos - 1;
    b->mapq = uint8_t(cr.mqual);
    b->flag = uint16_t(cr.flags);
    b->l_qname = uint8_t(lname);
    b->n_cigar = uint16_t(nCigar);
    b->l_qseq = lseq;
    // Defaults for a read without a mate. The decoder overwrites them afterwards, from the
    // record's own mate fields or from its chain within the slice.
    b->mtid = -1;
    b->mpos = -1;
    b->isize = 0;
    b->data_len = int32_t(size);
    uint8_t* p = b->data;
    if (!s.name.empty()) std::memcpy(p, s.name.data(), s.name.size());
    p[lname - 1] = 0;
    p += lname;
    if (inTag)
        std::memcpy(p, standIn, sizeof standIn);
    else if (!s.cigar.empty())
        std::memcpy(p, s.cigar.data(), 4 * s.cigar.size());
    p += 4 * nCigar;
    // The first base of a pair goes into the high four bits: \"AC\" becomes 0x12. An odd last base
    // fills the high half alone, so a final G is 0x40.
    for (int32_t i = 0; i + 1 < lseq; i += 2)
        *p++ = uint8_t(kNt.code[uint8_t(s.seq[size_t(i)])] << 4 | kNt.code[uint8_t(s.seq[size_t(i) + 1])]);
    if (lseq & 1) *p++ = uint8_t(kNt.code[uint8_t(s.seq[size_t(lseq) - 1])] << 4);
    if (lseq) std::memcpy(p, s.qual.data(), size_t(lseq));
    p += lseq;
    if (!s.aux.empty()) std::memcpy(p, s.aux.data(), s.aux.size());
    p += s.aux.size();
    if (inTag) {
        const uint32_t count = uint32_t(s.cigar.size());
        const uint8_t head[4] = {'C', 'G', 'B', 'I'};
        std::memcpy(p, head, 4);
        std::memcpy(p + 4, &count, 4);
        std::memcpy(p + 8, s.cigar.data(), 4 * s.cigar.size());
    }
    b->l_aux = int32_t(int64_t(s.aux.size()) + tagLen);
    // The end is worked out from the CIGAR already copied into the record, so this must stay
    // behind the copying above. Without operations the record counts as one base long.
    int64_t end = b->n_cigar ? int64_t(bam_ref_end(b, bamrec_cigar(b))) : int64_t(b->pos) + 1;
    // An unplaced record has pos -1 and end 0, for which reg2bin gives 4681 - 1 = 4680, the usual
    // bin of unplaced reads.
    if (b->pos < 0) end = b->pos + 1;
    b->bin = uint16_t(reg2bin(b->pos, end > b->pos ? end : b->pos + 1));
    return 0;
}

// Swaps the name at the front of the record's data and shifts what follows. The bytes behind the
// name are taken from a copy, because a longer name would overwrite them in place. The new name
// must belong to another record, since b's own data is rewritten here.
void replaceName(BamRecord* b, const char* name) {
    BamRecord* copy = bam_record_dup(b);
    int32_t lname = int32_t(std::strlen(name)) + 1;
    int32_t rest = b->data_len - b->l_qname;
    bam_record_reserve(b, int64_t(lname) + rest);
    std::memcpy(b->data, name, size_t(lname));
    std::memcpy(b->data + lname, copy->data + copy->l_qname, size_t(rest));
    b->l_qname = uint8_t(lname);
    b->data_len = lname + rest;
    bam_record_free(copy);
}

}  // namespace

// Fetches the slice's reference window, checking its digest.
static int sliceWindow(cram_fd* fd, cram_container* c, cram_slice* s) {
    cram_comp_hdr* h = c->comp_hdr;
    const int32_t rid = s->hdr.ref_seq_id;
    s->ref = nullptr;
    s->ref_held = false;
    // Negative IDs are slices without one single reference. Mapped records of a multi-reference
    // slice fetch their own windows later, when they see that s->ref is null.
    if (rid < 0) return 0;
    const bool wantSeq = fd->required_fields & 0x200;
    // Both ends are 1-based and inclusive: start 101 with span 50 ends at 150. The 64-bit sum
    // keeps a large start and span from overflowing.
    int64_t start = s->hdr.ref_seq_start, end = int64_t(s->hdr.ref_seq_start) + s->hdr.ref_seq_span - 1;
    // The slice brings its own reference bases in an external block. They belong to that block, so
    // ref_held stays false and dropWindow does not hand them back to the cache.
    if (s->hdr.ref_base_id >= 0) {
        cram_io_ctx io{nullptr, s};
        cram_block* b = io.external(s->hdr.ref_base_id);
        if (!b) return -1;
        s->embedded_ref = b;
        s->ref = reinterpret_cast<char*>(b->data);
        s->ref_start = start;
        s->ref_end = start + b->uncomp_size - 1;
        s->ref_id = rid;
    } else if (!fd->no_ref && h->reference_required && wantSeq) {
        if (start < 1) {
            fprintf(stderr, "Slice starts before base 1.\n");
            start = 1;
        }
        // A span may reach past the contig, so the request is cut to the contig's length. If
        // nothing is left of it, no window is fetched and the slice fails.
        if (rid < int32_t(fd->refs.refs.size()) && end > fd->refs.refs[size_t(rid)].length)
            end = fd->refs.refs[size_t(rid)].length;
        char* p = end >= start ? cram_get_ref(fd, nullptr, rid, start, end) : nullptr;
        if (!p) {
            fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", rid, s->hdr.ref_seq_start,
                    s->hdr.ref_seq_start + s->hdr.ref_seq_span - 1);
            return -1;
        }
        s->ref = p;
        // Marks the window as one to be given back with cram_ref_decr; dropWindow relies on this
        // flag.
        s->ref_held = true;
        s->ref_start = start;
        s->ref_end = end;
        s->ref_id = rid;
    } else {
        return 0;
    }
    static const uint8_t zero[16] = {};
    // The digest is compared only when bases are wanted, checking is not turned off and the header
    // carries a digest that is not all zeros. An embedded reference is checked in the same way as
    // a fetched one.
    if (major_version(fd->version) != 1 && wantSeq && !fd->ignore_md5 && std::memcmp(s->hdr.md5, zero, 16) != 0) {
        int64_t from = s->hdr.ref_seq_start, to = int64_t(s->hdr.ref_seq_start) + s->hdr.ref_seq_span - 1;
        if (from < s->ref_start) {
            fprintf(stderr, "Slice starts before base 1.\n");
            from = s->ref_start;
        }
        if (to > s->ref_end) {
            fprintf(stderr, "Slice ends beyond reference end.\n");
            to = s->ref_end;
        }
        uint8_t digest[16];
        // The digest covers the slice's stated range cut to the window, not the whole window: an
        // embedded block may hold more bases than the span.
        cram_md5(s->ref + (from - s->ref_start), size_t(to >= from ? to - from + 1 : 0), digest);
        if (std::memcmp(digest, s->hdr.md5, 16) != 0) {
            fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %lld..%lld\n", rid,
                    (long long)s->ref_start, (long long)s->ref_end);
            fprintf(stderr, "CRAM: %s\n", cram_md5_hex(s->hdr.md5).c_str());
            fprintf(stderr, "Ref : %s\n", cram_md5_hex(digest).c_str());
            // The window is still held here; the caller has to call dropWindow after a failure
            // too.
            return -1;
        }
    }
    return 0;
}

// Gives back a window taken from the cache and forgets any other. Because the pointer and flag are
// cleared, a second call does nothing more.
static void dropWindow(cram_fd* fd, cram_slice* s) {
    if (s->ref_held && s->ref) cram_ref_decr(fd, nullptr, s->ref);
    s->ref = nullptr;
    s->ref_held = false;
    s->ref_start = s->ref_end = 0;
}

namespace {
// Values of one integer series read ahead 256 records at a time.
struct Batch {
    // Borrowed from the compression header, which must outlive the slice decode.
    cram_codec* codec = nullptr;
    int32_t values[256];
    // Set when the series may be read ahead; otherwise intOf reads one value per call.
    bool on = false;
};
}  // namespace

// Decodes all records of a slice into s->crecs and s->bams, which share their indexes, and returns
// 0 or -1. Each record's series are read in a fixed order, since series may share one stream and
// each read moves it on; reordering the reads would give wrong values. Mates within the slice are
// linked in a second pass, when every record is known.
int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, sam_hdr_t* header) {
    cram_comp_hdr* h = c->comp_hdr;
    if (!h) return -1;
    const int major = major_version(fd->version);
    if (major == 1) {
        fprintf(stderr, "CRAM 1.x records are not supported\n");
        return -1;
    }
    const int32_t n = s->hdr.num_records;
    // A slice decoded before still owns its records, so they are freed before the list is cleared.
    for (BamRecord* r : s->bams) bam_record_free(r);
    s->bams.clear();
    // The records are added as they decode: the header's count alone does
    // not size the array (a damaged count would ask for any memory at all).
    s->crecs.clear();
    s->cursor = 0;
    cram_presize_slice(fd, s);
    // Blocks are unpacked and their read positions set to the start before anything is read. This
    // has to precede sliceWindow, which takes the data and size of an embedded reference from its
    // block.
    for (cram_block* b : s->blocks) {
        if (cram_uncompress_block(b) < 0) return -1;
        b->byte = 0;
        b->bit = 7;
    }
    cram_index_slice_blocks(s);
    // Stands in for a core block when the slice has none, so that the codecs are still given a
    // valid, empty one.
    cram_block emptyCore;
    cram_io_ctx io{&emptyCore, s};
    for (cram_block* b : s->blocks)
        if (b->content_type == CORE) {
            io.core = b;
            break;
        }
    if (sliceWindow(fd, c, s) < 0) {
        dropWindow(fd, s);
        return -1;
    }
    // The ID list is kept per thread from slice to slice, because parsing the header each time
    // would be wasted work. It is rebuilt when the header pointer or its length changes.
    static thread_local std::vector<std::string> rgIds;
    static thread_local const sam_hdr_t* rgHeader = nullptr;
    static thread_local size_t rgLength = 0;
    if (rgHeader != header || (header && rgLength != sam_hdr_length(header))) {
        rgIds = readGroupIds(header);
        rgHeader = header;
        rgLength = header ? sam_hdr_length(header) : 0;
    }
    Scratch sc;
    int result = 0;
    int failLine = 0;
    const bool multi = s->hdr.ref_seq_id == -2;
    const int32_t nref = int32_t(fd->refs.refs.size());
    // Running base for delta-coded positions, starting at the slice start: with start 1000, the
    // values 0, 5 and 3 give 1000, 1005 and 1008.
    int64_t last = s->hdr.ref_seq_start;
    // The order here fixes the first argument of intOf below: 0 is DS_BF, 1 is DS_CF, and so on to
    // 5 for DS_RG.
    const int fixedIds[6] = {DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG};
    Batch batch[6];
    for (int k = 0; k < 6; ++k) {
        batch[k].codec = h->codecs[fixedIds[k]].get();
        // Reading ahead is limited to series marked ds_alone, as values taken early from a shared
        // stream would be read out of turn. DS_RI is read per record only in a multi-reference
        // slice, so it is not batched elsewhere.
        batch[k].on = batch[k].codec && h->ds_alone[fixedIds[k]] && (fixedIds[k] != DS_RI || multi);
    }
    auto intOf = [&](int k, int32_t rec, int32_t* out) -> int {
        if (batch[k].on) {
            // A batch is filled only at records 0, 256, 512 and so on, so a batched series must be
            // asked for at every record in order. The last fill is cut to what remains: 600
            // records are read as 256, 256 and 88.
            if (rec % 256 == 0) {
                int m = n - rec < 256 ? n - rec : 256;
                if (batch[k].codec->decode_ints(io, batch[k].values, m) < 0) return -1;
            }
            *out = batch[k].values[rec % 256];
            return 0;
        }
        cram_codec* cc = h->codecs[fixedIds[k]].get();
        return cc ? cc->decode_int(io, out) : -1;
    };
    auto codec = [&](int ds) { return h->codecs[ds].get(); };
// Jumps to the common cleanup when a read returns a negative value, noting the line for the
// verbose message. A missing codec is passed in as -1 and so fails in the same way.
#define NEED(x)                 \
    do {                        \
        if ((x) < 0) { failLine = __LINE__; goto fail; } \
    } while (0)
    for (int32_t i = 0; i < n; ++i) {
        // The reference holds only until the next emplace_back, which comes at the start of the
        // next round.
        cram_record& cr = s->crecs.emplace_back();
        int32_t v;
        NEED(intOf(0, i, &cr.flags));
        NEED(intOf(1, i, &cr.cram_flags));
        if (multi) {
            NEED(intOf(2, i, &cr.ref_id));
        } else {
            cr.ref_id = s->hdr.ref_seq_id;
        }
        // -1 is allowed and means no reference; anything else has to index the reference list.
        if (cr.ref_id < -1 || cr.ref_id >= nref) {
            fprintf(stderr, "Requested unknown reference ID %d\n", cr.ref_id);
            { failLine = __LINE__; goto fail; }
        }
        NEED(intOf(3, i, &cr.len));
        // The upper limit is that of a CIGAR operation's 28-bit length.
        if (cr.len < 0 || cr.len >= (1 << 28)) { failLine = __LINE__; goto fail; }
        NEED(intOf(4, i, &v));
        if (h->AP_delta) {
            cr.apos = int32_t(last + v);
            last = cr.apos;
        } else {
            cr.apos = v;
        }
        if (!(cr.flags & 4) && cr.apos <= 0) {
            fprintf(stderr, "Read has alignment position %d but no unmapped flag\n", cr.apos);
            { failLine = __LINE__; goto fail; }
        }
        NEED(intOf(5, i, &cr.rg));
        sc.name.clear();
        if (h->read_names_included) NEED(codec(DS_RN) ? codec(DS_RN)->decode_bytes(io, sc.name) : -1);
        if (cr.cram_flags & 2) {
            NEED(codec(DS_MF) ? codec(DS_MF)->decode_int(io, &cr.mate_flags) : -1);
            // The mate's strand and unmapped state are stored apart from the read's flags and are
            // put back as SAM bits 0x20 and 0x08.
            if (cr.mate_flags & 1) cr.flags |= 0x20;
            if (cr.mate_flags & 2) cr.flags |= 0x08;
            // When names are not kept for all records, one is stored only for a record that
            // carries its own mate fields, and it comes behind the mate flags in reading order.
            if (!h->read_names_included) NEED(codec(DS_RN) ? codec(DS_RN)->decode_bytes(io, sc.name) : -1);
            NEED(codec(DS_NS) ? codec(DS_NS)->decode_int(io, &cr.mate_ref_id) : -1);
            if (cr.mate_ref_id < -1 || cr.mate_ref_id >= nref) {
                fprintf(stderr, "Requested unknown reference ID %d\n", cr.mate_ref_id);
                { failLine = __LINE__; goto fail; }
            }
            NEED(codec(DS_NP) ? codec(DS_NP)->decode_int(io, &cr.mate_pos) : -1);
            NEED(codec(DS_TS) ? codec(DS_TS)->decode_int(io, &cr.tlen) : -1);
        } else if (cr.cram_flags & 4) {
            NEED(codec(DS_NF) ? codec(DS_NF)->decode_int(io, &v) : -1);
            // The value counts the records between this one and its next mate: record 10 with
            // value 2 points to 13. The target must lie in the slice and always lies further on,
            // so a chain of mates cannot loop back.
            if (v < 0 || int64_t(i) + v + 1 >= n) {
                fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", int(i + v + 1), int(n - 1));
                { failLine = __LINE__; goto fail; }
            }
            cr.mate_line = i + v + 1;
        }
        if (sc.name.empty()) {
            // The number is the record's place counted from record_counter: counter 1000 and index
            // 0 end in 1001. Mates get different names here, which the mate pass replaces with
            // that of the first record of their chain.
            std::string gen = fd->prefix + ":" + std::to_string(s->hdr.record_counter + i + 1);
            sc.name.assign(gen.begin(), gen.end());
        }
        // Tags.
        sc.aux.clear();
        // cF:C holds the writer's own flags, never a tag of the read: bit 0
        // says the read had no MD, bit 1 no NM, so neither is made up.
        uint8_t cramTagFlags = 0;
        NEED(codec(DS_TL) ? codec(DS_TL)->decode_int(io, &cr.tag_line) : -1);
        if (cr.tag_line < 0 || cr.tag_line >= int32_t(h->TD.size())) {
            if (!(h->TD.empty() && cr.tag_line == 0)) { failLine = __LINE__; goto fail; }
        } else {
            for (int32_t key : h->TD[size_t(cr.tag_line)]) {
                auto it = h->tag_codecs.find(key);
                if (it == h->tag_codecs.end()) { failLine = __LINE__; goto fail; }
                // A key packs two tag letters and the type into its low three bytes, in that
                // order, which are the three bytes a BAM tag starts with. The codec then appends
                // the value behind them.
                sc.aux.push_back(uint8_t(key >> 16));
                sc.aux.push_back(uint8_t(key >> 8));
                sc.aux.push_back(uint8_t(key));
                const size_t at = sc.aux.size();
                NEED(it->second->decode_bytes(io, sc.aux));
                if (key == (('c' << 16) | ('F' << 8) | 'C') && sc.aux.size() == at + 1) {
                    cramTagFlags = sc.aux.back();
                    // Takes out the whole tag again, its value and the three bytes in front of it.
                    sc.aux.resize(at - 3);
                }
            }
        }
        const bool noSeq = cr.cram_flags & 8;
        sc.cigar.clear();
        // Defaults for what no series supplies: N for bases and 0xff for missing qualities.
        sc.seq.assign(size_t(cr.len), 'N');
        sc.qual.assign(size_t(cr.len), 0xff);
        if (!(cr.flags & 4)) {
            // Features first, then the window they need.
            int32_t nf;
            NEED(codec(DS_FN) ? codec(DS_FN)->decode_int(io, &nf) : -1);
            if (nf < 0 || nf > (1 << 28)) { failLine = __LINE__; goto fail; }
            sc.features.clear();
            sc.fbytes.clear();
            int32_t prev = 0;
            for (int32_t j = 0; j < nf; ++j) {
                Feature f{};
                uint8_t code;
                NEED(codec(DS_FC) ? codec(DS_FC)->decode_byte(io, &code) : -1);
                NEED(codec(DS_FP) ? codec(DS_FP)->decode_int(io, &v) : -1);
                f.code = char(code);
                if (int64_t(prev) + v < INT32_MIN || int64_t(prev) + v > INT32_MAX) { failLine = __LINE__; goto fail; }
                // Feature positions are stored as steps from the one before: 5 and then 3 mean
                // positions 5 and 8.
                f.pos = prev + v;
                prev = f.pos;
                f.off = uint32_t(sc.fbytes.size());
                switch (f.code) {
                case 'B':
                    NEED(codec(DS_BA) ? codec(DS_BA)->decode_byte(io, &f.base) : -1);
                    NEED(codec(DS_QS) ? codec(DS_QS)->decode_byte(io, &f.qual) : -1);
                    break;
                case 'X':
                    NEED(codec(DS_BS) ? codec(DS_BS)->decode_byte(io, &f.base) : -1);
                    // A substitution code names one of the four other bases.
                    if (f.base > 3) { failLine = __LINE__; goto fail; }
                    break;
                case 'I': NEED(codec(DS_IN) ? codec(DS_IN)->decode_bytes(io, sc.fbytes) : -1); break;
                case 'S': NEED(codec(DS_SC) ? codec(DS_SC)->decode_bytes(io, sc.fbytes) : -1); break;
                case 'b': NEED(codec(DS_BB) ? codec(DS_BB)->decode_bytes(io, sc.fbytes) : -1); break;
                case 'q': NEED(codec(DS_QQ) ? codec(DS_QQ)->decode_bytes(io, sc.fbytes) : -1); break;
                case 'D': NEED(codec(DS_DL) ? codec(DS_DL)->decode_int(io, &f.len) : -1); break;
                case 'N': NEED(codec(DS_RS) ? codec(DS_RS)->decode_int(io, &f.len) : -1); break;
                case 'P': NEED(codec(DS_PD) ? codec(DS_PD)->decode_int(io, &f.len) : -1); break;
                case 'H': NEED(codec(DS_HC) ? codec(DS_HC)->decode_int(io, &f.len) : -1); break;
                case 'i': NEED(codec(DS_BA) ? codec(DS_BA)->decode_byte(io, &f.base) : -1); break;
                case 'Q': NEED(codec(DS_QS) ? codec(DS_QS)->decode_byte(io, &f.qual) : -1); break;
                default:
                    fprintf(stderr, "unhandled feature code %c\n", f.code);
                    { failLine = __LINE__; goto fail; }
                }
                if (f.code == 'I' || f.code == 'S' || f.code == 'b' || f.code == 'q')
                    f.len = int32_t(sc.fbytes.size() - f.off);
                // Lengths of D, N, P and H come straight from the data and may be negative or too
                // long for a CIGAR operation.
                if (f.len < 0 || f.len >= (1 << 28)) { failLine = __LINE__; goto fail; }
                sc.features.push_back(f);
            }
            NEED(codec(DS_MQ) ? codec(DS_MQ)->decode_int(io, &cr.mqual) : -1);
            if ((cr.cram_flags & 1) && cr.len > 0) {
                sc.value.clear();
                // The full quality array is read after the single qualities of B and Q features,
                // which come from the same series. Those are applied later, so they overwrite the
                // array's values at their positions.
                NEED(codec(DS_QS) ? codec(DS_QS)->decode_bytes(io, sc.value, cr.len) : -1);
                std::memcpy(sc.qual.data(), sc.value.data(), size_t(cr.len));
            }
            // Reference span of the record.
            int64_t rp = 1, span = 0;
            for (const Feature& f : sc.features) {
                // rp is the next read position not yet covered, and the gap up to the feature
                // consists of bases equal to the reference. A read of 10 with X at 4 and a
                // deletion of 2 at 7 spans 3 + 1 + 2 + 2, then 4 for the rest: 12 bases.
                int64_t gap = f.pos - rp;
                if (f.code != 'q' && f.code != 'Q') {
                    // Apart from q and Q, which name a position without moving along the read,
                    // features must come in order and must not overlap.
                    if (gap < 0) { failLine = __LINE__; goto fail; }
                    span += gap;
                    rp += gap;
                }
                switch (f.code) {
                case 'X': case 'B': span += 1; rp += 1; break;
                case 'b': span += f.len; rp += f.len; break;
                case 'I': case 'S': rp += f.len; break;
                case 'i': rp += 1; break;
                case 'D': case 'N': span += f.len; break;
                default: break;
                }
            }
            // A record without stored bases ("*") still has a CIGAR: its
            // features then set the length.
            int32_t work = cr.len;
            if (rp > int64_t(work) + 1 && (noSeq || cr.len == 0)) work = int32_t(rp - 1);
            // This also bounds the second walk: rp never falls, so if its final value fits, every
            // gap copied there fits in seq too.
            if (rp > int64_t(work) + 1) { failLine = __LINE__; goto fail; }
            if (work != cr.len) {
                sc.seq.assign(size_t(work), 'N');
                sc.qual.assign(size_t(work), 0xff);
            }
            span += int64_t(work) + 1 - rp;
            // The last covered position, 1-based and inclusive. A read that covers no reference,
            // such as one made only of insertions, ends where it starts.
            cr.aend = int32_t(span > 0 ? cr.apos + span - 1 : cr.apos);
            // A record of a multi-reference slice fetches its own window,
            // up to its end however long its deletions are.
            char* ref = s->ref;
            int64_t refStart = s->ref_start, refEnd = s->ref_end;
            char* own = nullptr;
            if (!ref && !fd->no_ref && h->reference_required && cr.ref_id >= 0 && span > 0 &&
                (fd->required_fields & 0x200)) {
                int64_t e = cr.aend;
                if (cr.ref_id < int32_t(fd->refs.refs.size()) && e > fd->refs.refs[size_t(cr.ref_id)].length)
                    e = fd->refs.refs[size_t(cr.ref_id)].length;
                // The request starts at the read itself, so the window covers just this record. It
                // is held until the MD and NM of the record are made, then given back.
                if (e >= cr.apos) own = cram_get_ref(fd, nullptr, cr.ref_id, cr.apos, e);
                if (!own) {
                    fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", cr.ref_id, cr.apos, int(cr.aend));
                    { failLine = __LINE__; goto fail; }
                }
                ref = own;
                refStart = cr.apos;
                refEnd = e;
            }
            auto refAt = [&](int64_t x) -> char {
                // Without a reference the matched bases come out as N, while the CIGAR is still
                // complete.
                return ref && x >= refStart && x <= refEnd ? ref[x - refStart] : 'N';
            };
            // Bases and CIGAR.
            rp = 1;
            int64_t xp = cr.apos;
            char* seq = sc.seq.data();
            // Errors in this walk set a flag and leave the loop instead of jumping out, because a
            // window fetched for this record must be given back first.
            bool bad = false;
            for (const Feature& f : sc.features) {
                if (f.code != 'q' && f.code != 'Q') {
                    int64_t gap = f.pos - rp;
                    for (int64_t k = 0; k < gap; ++k) seq[rp - 1 + k] = refAt(xp + k);
                    pushCigar(sc.cigar, kBamCigarM, uint32_t(gap));
                    rp += gap;
                    xp += gap;
                }
                auto room = [&](int64_t len) { return rp - 1 + len <= work; };
                switch (f.code) {
                case 'X': {
                    if (!room(1)) { bad = true; break; }
                    char rb = refAt(xp);
                    // The reference base picks the row and the stored code the column, which
                    // yields the read's base; the same code means different bases over different
                    // reference letters.
                    seq[rp - 1] = h->su_decode[kBase5[uint8_t(rb)]][f.base & 3];
                    pushCigar(sc.cigar, kBamCigarM, 1);
                    ++rp;
                    ++xp;
                    break;
                }
                case 'B':
                    if (!room(1)) { bad = true; break; }
                    seq[rp - 1] = char(f.base);
                    sc.qual[size_t(rp - 1)] = f.qual;
                    pushCigar(sc.cigar, kBamCigarM, 1);
                    ++rp;
                    ++xp;
                    break;
                case 'b':
                    if (!room(f.len)) { bad = true; break; }
                    std::memcpy(seq + rp - 1, &sc.fbytes[f.off], size_t(f.len));
                    pushCigar(sc.cigar, kBamCigarM, uint32_t(f.len));
                    rp += f.len;
                    xp += f.len;
                    break;
                case 'I':
                case 'S':
                    if (!room(f.len)) { bad = true; break; }
                    if (f.len) std::memcpy(seq + rp - 1, &sc.fbytes[f.off], size_t(f.len));
                    pushCigar(sc.cigar, f.code == 'I' ? kBamCigarI : kBamCigarS, uint32_t(f.len));
                    rp += f.len;
                    break;
                case 'i':
                    if (!room(1)) { bad = true; break; }
                    seq[rp - 1] = char(f.base);
                    pushCigar(sc.cigar, kBamCigarI, 1);
                    ++rp;
                    break;
                case 'D': pushCigar(sc.cigar, kBamCigarD, uint32_t(f.len)); xp += f.len; break;
                case 'N': pushCigar(sc.cigar, kBamCigarN, uint32_t(f.len)); xp += f.len; break;
                case 'P': pushCigar(sc.cigar, kBamCigarP, uint32_t(f.len)); break;
                case 'H': pushCigar(sc.cigar, kBamCigarH, uint32_t(f.len)); break;
                case 'q':
                    // These positions are absolute and were not covered by the span check, so they
                    // are tested against the read's length here.
                    if (f.pos < 1 || f.pos - 1 + f.len > work) { bad = true; break; }
                    std::memcpy(&sc.qual[size_t(f.pos - 1)], &sc.fbytes[f.off], size_t(f.len));
                    break;
                case 'Q':
                    if (f.pos < 1 || f.pos > work) { bad = true; break; }
                    sc.qual[size_t(f.pos - 1)] = f.qual;
                    break;
                }
                if (bad) break;
            }
            if (!bad) {
                // The bases behind the last feature equal the reference. A read without features
                // passes through here alone and gets a single M.
                int64_t gap = int64_t(work) + 1 - rp;
                for (int64_t k = 0; k < gap; ++k) seq[rp - 1 + k] = refAt(xp + k);
                pushCigar(sc.cigar, kBamCigarM, uint32_t(gap));
                // Made here because the reference window is still held and the CIGAR is complete.
                // A tag that was stored with the read, or that the writer noted as absent, is not
                // made.
                if (fd->decode_md && ref && !noSeq && cr.ref_id >= 0) {
                    bool haveMd = (cramTagFlags & 1) || hasTag(sc.aux, "MD");
                    bool haveNm = (cramTagFlags & 2) || hasTag(sc.aux, "NM");
                    if (!haveMd || !haveNm) {
                        int nm;
                        cram_make_md_nm(ref, refStart, refEnd, cr.apos, sc.cigar, seq, sc.md, nm);
                        if (!haveMd) {
                            sc.aux.insert(sc.aux.end(), {'M', 'D', 'Z'});
                            sc.aux.insert(sc.aux.end(), sc.md.begin(), sc.md.end());
                            sc.aux.push_back(0);
                        }
                        if (!haveNm) {
                            uint8_t t[3] = {'N', 'M', 0};
                            sc.aux.insert(sc.aux.end(), t, t + 2);
                            // NM takes the smallest unsigned type that holds it, low byte first:
                            // 300 is stored as type S with the bytes 0x2c and 0x01.
                            if (nm < 256) {
                                sc.aux.push_back('C');
                                sc.aux.push_back(uint8_t(nm));
                            } else if (nm < 65536) {
                                sc.aux.push_back('S');
                                sc.aux.push_back(uint8_t(nm));
                                sc.aux.push_back(uint8_t(nm >> 8));
                            } else {
                                sc.aux.push_back('I');
                                for (int k = 0; k < 4; ++k) sc.aux.push_back(uint8_t(uint32_t(nm) >> (8 * k)));
                            }
                        }
                    }
                }
            }
            if (own) cram_ref_decr(fd, nullptr, own);
            if (bad) { failLine = __LINE__; goto fail; }
        } else {
            // An unmapped read covers no reference, so its end is its position, and its bases are
            // stored in full instead of as features.
            cr.aend = cr.apos;
            // A record without bases has no bytes in either series (and a
            // slice of only such records may have no block for them).
            if (!noSeq && cr.len > 0) {
                sc.value.clear();
                NEED(codec(DS_BA) ? codec(DS_BA)->decode_bytes(io, sc.value, cr.len) : -1);
                std::memcpy(sc.seq.data(), sc.value.data(), size_t(cr.len));
            }
            if ((cr.cram_flags & 1) && cr.len > 0) {
                sc.value.clear();
                NEED(codec(DS_QS) ? codec(DS_QS)->decode_bytes(io, sc.value, cr.len) : -1);
                std::memcpy(sc.qual.data(), sc.value.data(), size_t(cr.len));
            }
        }
        // The read group goes last, behind the regenerated MD and NM, where
        // samtools puts it.
        if (cr.rg >= 0 && size_t(cr.rg) < rgIds.size() && !hasTag(sc.aux, "RG")) {
            sc.aux.push_back('R');
            sc.aux.push_back('G');
            sc.aux.push_back('Z');
            sc.aux.insert(sc.aux.end(), rgIds[size_t(cr.rg)].begin(), rgIds[size_t(cr.rg)].end());
            sc.aux.push_back(0);
        }
        BamRecord* b = bam_record_alloc();
        // The record joins the slice's list before it is filled, so it is released with the slice
        // if building it fails.
        s->bams.push_back(b);
        if (buildRecord(b, cr, sc, noSeq, cr.len) < 0) { failLine = __LINE__; goto fail; }
        if (cr.cram_flags & 2) {
            b->mtid = cr.mate_ref_id;
            b->mpos = cr.mate_pos - 1;
            b->isize = cr.tlen;
        }
    }
#undef NEED
    {
        // Mates within the slice: each chain of mate lines is one template.
        std::vector<char> downstream(size_t(n), 0);
        // Marks every record that another one points to. Those left unmarked and having a mate
        // line are the heads from which whole chains are followed.
        for (int32_t i = 0; i < n; ++i)
            if (s->crecs[size_t(i)].mate_line >= 0) downstream[size_t(s->crecs[size_t(i)].mate_line)] = 1;
        std::vector<int32_t> chain;
        for (int32_t i = 0; i < n; ++i) {
            if (s->crecs[size_t(i)].mate_line < 0 || downstream[size_t(i)]) continue;
            chain.clear();
            for (int32_t j = i; j >= 0 && int32_t(chain.size()) <= n; j = s->crecs[size_t(j)].mate_line)
                chain.push_back(j);
            if (int32_t(chain.size()) > n) { failLine = __LINE__; goto fail; }
            const size_t L = chain.size();
            bool placed = true;
            int64_t left = INT64_MAX, right = INT64_MIN;
            int32_t leftRec = -1;
            // The chain is treated as a ring, each record naming the next as its mate and the last
            // naming the first: 3, 7, 9 gives 3 to 7, 7 to 9 and 9 to 3. Flags are read from
            // crecs, not from the records changed here, so the order does not matter.
            for (size_t k = 0; k < L; ++k) {
                const cram_record& cr = s->crecs[size_t(chain[k])];
                const cram_record& nx = s->crecs[size_t(chain[(k + 1) % L])];
                BamRecord* b = s->bams[size_t(chain[k])];
                b->mtid = nx.ref_id;
                b->mpos = nx.apos - 1;
                b->flag |= 0x1;
                if (nx.flags & 0x4) b->flag |= 0x8;
                if (nx.flags & 0x10) b->flag |= 0x20;
                // A template length needs all its reads mapped to one reference; a single
                // exception sets it to 0 for the whole chain.
                if ((cr.flags & 0x4) || cr.ref_id != s->crecs[size_t(chain[0])].ref_id || cr.ref_id < 0)
                    placed = false;
                // With equal positions the earlier record in the chain stays leftmost, so exactly
                // one record gets the positive length.
                if (cr.apos < left) {
                    left = cr.apos;
                    leftRec = chain[k];
                }
                if (cr.aend > right) right = cr.aend;
                if (!h->read_names_included && k > 0) replaceName(b, bamrec_qname(s->bams[size_t(chain[0])]));
            }
            // A second walk is needed because the outer ends are known only after the whole chain
            // was seen. Reads at 100..149 and 200..249 give 249 - 100 + 1 = 150 for the left one
            // and -150 for the other.
            for (size_t k = 0; k < L; ++k) {
                BamRecord* b = s->bams[size_t(chain[k])];
                if (!placed || !(fd->required_fields & 0x100))
                    b->isize = 0;
                else
                    b->isize = int32_t(chain[k] == leftRec ? right - left + 1 : -(right - left + 1));
                s->crecs[size_t(chain[k])].tlen = b->isize;
            }
        }
        // When none of the three mate fields is requested, they are reset on all records,
        // whichever way they were filled.
        if (!(fd->required_fields & (0x40 | 0x80 | 0x100)))
            for (BamRecord* b : s->bams) {
                b->isize = 0;
                b->mpos = 0;
                b->mtid = -1;
            }
    }
    dropWindow(fd, s);
    cram_account_slice(fd, s);
    return result;
// Common end of failures past the window fetch: the window is given back and the records made so
// far stay with the slice, for the caller to free. The mate pass sits in its own braces because
// C++ forbids jumping past initialised variables in the label's scope.
fail:
    if (fd->verbose) fprintf(stderr, "slice decoding failed at line %d\n", failLine);
    dropWindow(fd, s);
    fd->err = EIO;
    return -1;
}

// Frees a container and moves the file past it; -1 (err EIO) when the seek fails.
static int dropContainer(cram_fd* fd, cram_container* c) {
    // Worked out before the container is freed: file_offset 1000, offset 30 and length 500 lead to
    // 1530. The container is gone afterwards even when the seek fails, so callers must not use it
    // again.
    int64_t next = c->file_offset + c->offset + c->length;
    cram_free_container(c);
    if (cram_seek(fd, next, SEEK_SET) < 0) {
        fd->err = EIO;
        return -1;
    }
    return 0;
}

// Copies the next record into rec and returns 1, or 0 at the end of the data and -1 on an error
// with fd->err set. Each round serves a record from the current slice, or else loads the next
// slice, or else the next container, and then starts over, so slices without records are passed
// by.
int cram_get_bam_seq(cram_fd* fd, BamRecord* rec) {
    for (;;) {
        cram_container* c = fd->ctr;
        cram_slice* s = c ? c->slice : nullptr;
        if (s && s->cursor < int32_t(s->bams.size())) {
            if (!bam_record_copy(rec, s->bams[size_t(s->cursor)])) {
                fd->err = ENOMEM;
                return -1;
            }
            // The cursor moves only after the copy succeeded, so a failed copy does not lose the
            // record.
            s->cursor++;
            c->curr_rec = s->cursor;
            return 1;
        }
        if (fd->ooc) return 0;
        if (c && c->curr_slice < c->max_slice) {
            if (c->slice) {
                cram_free_slice(c->slice);
                c->slice = nullptr;
            }
            if (c->curr_slice < int32_t(c->landmark.size())) {
                int64_t at = c->file_offset + c->offset + c->landmark[size_t(c->curr_slice)];
                // Landmarks count from file_offset + offset. The seek is left out when the file
                // already stands there, as it may when slices are read one after another.
                if (int64_t(ftello(fd->fp)) != at && cram_seek(fd, at, SEEK_SET) < 0) {
                    fd->err = EIO;
                    return -1;
                }
            }
            cram_slice* ns = cram_read_slice(fd);
            if (!ns) {
                fd->err = EIO;
                return -1;
            }
            c->slice = ns;
            c->curr_slice++;
            c->curr_rec = 0;
            if (cram_decode_slice(fd, c, ns, fd->header) < 0) {
                fprintf(stderr, "failed to decode slice\n");
                cram_free_slice(ns);
                // Cleared after the free, so that neither the next call nor the freeing of the
                // container touches the slice again.
                c->slice = nullptr;
                fd->err = EIO;
                return -1;
            }
            continue;
        }
        // Next container.
        if (c) {
            // Detached first, because dropContainer frees the container even when it fails and fd
            // must not keep a pointer to it.
            fd->ctr = nullptr;
            if (dropContainer(fd, c) < 0) return -1;
        }
        for (;;) {
            c = cram_read_container(fd);
            if (!c) {
                // No container means either an error or the end of the data. Only the end sets
                // ooc, which makes later calls return 0 at once.
                if (fd->err) return -1;
                fd->ooc = 1;
                return 0;
            }
            // Empty containers are skipped, and a range on one reference
            // skips containers of others.
            if (fd->empty_container || c->num_records == 0 ||
                (fd->range.refid >= 0 && c->ref_seq_id >= 0 && c->ref_seq_id < fd->range.refid)) {
                // Only references numbered below the range's are skipped here. Containers with a
                // negative ID are not ruled out by it and are loaded.
                if (dropContainer(fd, c) < 0) return -1;
                continue;
            }
            break;
        }
        // The compression header comes before the slices and holds the codecs they need. The
        // container is stored in fd only once this has worked, so after a failure fd->ctr stays
        // null.
        if (cram_read_compression_header(fd, c) < 0) {
            cram_free_container(c);
            fd->err = EIO;
            return -1;
        }
        fd->ctr = c;
    }
}

}  // namespace cramfmt
