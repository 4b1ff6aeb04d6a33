/*
 * Puts CRAM files behind the BAMHandle interface: opening, options, header conversion, indexed
 * seeks, record reading and writing, and index loading or building. A region request enters
 * through FetchState::seek, which reuses a set-aside record, rewinds the current slice, or asks
 * CRAMImpl to query its CramIndex and move to a slice; next() then filters what readRecord
 * decodes. The index answers either with a .crai entry or with .bai chunks whose offsets pack
 * container and slice. A handle must be opened before its reference, options, index or header are
 * set, because those calls pass their values on to fd. A failed index lookup is remembered in
 * seekResult, which keeps readRecord silent until the handle is positioned again.
 */
#include "readdata/cramimpl.h"

#include <htslib/sam.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "driver/phasetimer.h"
#include "driver/sysutil.h"
#include "readdata/bamindexbuilder.h"
#include "readdata/cramref.h"

bool isCramFile(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char head[26];
    bool cram = std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, "CRAM", 4) == 0;
    std::fclose(f);
    return cram;
}

void freeCramRefCache(const FastaReader* reference) { cramfmt::CramRef::dropCache(reference); }

// The handle is opened first because setReference and setIndex only reach fd when it exists. Level
// "0" loads an index that is already there and never rebuilds it. The unique_ptr frees the handle
// if a later step throws.
BAMHandle* openCramHandle(const char* path, FastaReader* reference, bool loadIndex) {
    std::unique_ptr<cramfmt::CRAMImpl> h(new cramfmt::CRAMImpl(path));
    h->open("r");
    if (!reference) throw std::invalid_argument("cram input needs reference");
    h->setReference(reference);
    if (loadIndex) h->setIndex(new cramfmt::CramIndex(path, nullptr, "0"));
    return h.release();
}

namespace cramfmt {

namespace {

const char* const kReadKeys[] = {"verbose", "decode_md", "ignore_md5", "slice_bam_cache_max", "ignore_crc32"};
const char* const kWriteKeys[] = {"verbose",   "prefix",  "reads_per_slice",    "slices_per_container",
                                  "bases_per_container", "embed_ref", "no_ref", "use_bzip2",
                                  "use_rans",  "use_lzma", "version",           "multi_ref_per_slice",
                                  "compression_level"};

// Runs at program start-up and ties the iterator to the name "CRAM", the same name the CRAMImpl
// constructor passes to BAMHandle. The two strings have to agree.
FetchStateRegistration registration("CRAM", [](BAMHandle* h) -> BAMHandle::FetchState* {
    return new CRAMImpl::FetchState(h);
});

// A file that can't be reopened counts as complete, so no misleading warning is printed; one
// shorter than the marker fails the seek and counts as truncated.
bool endsWithEof(const std::string& path, int version) {
    const uint8_t* marker = major_version(version) >= 3 ? kEof30 : kEof21;
    const size_t n = major_version(version) >= 3 ? sizeof kEof30 : sizeof kEof21;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return true;
    uint8_t tail[38];
    // The cast comes before the minus sign: negating the unsigned n would give a huge positive
    // offset.
    bool ok = fseeko(f, -off_t(n), SEEK_END) == 0 && std::fread(tail, 1, n, f) == n &&
              std::memcmp(tail, marker, n) == 0;
    std::fclose(f);
    return ok;
}

// A .crai without a single entry beside a file whose first container holds
// records is stale: every query would find nothing, and the run would end
// with status 0 and none of the file's reads.
void refuseEmptyIndex(const cram_index_lists& lists, const std::string& path) {
    // One entry in any list settles the matter, so the CRAM file is opened again only for an index
    // that is entirely empty. An empty index beside a file without records is accepted.
    for (const cram_index& list : lists)
        if (!list.children.empty()) return;
    CRAMImpl h(path);
    if (h.open("r") < 0) return;  // the handle's own open reports the file
    cram_container* c = cram_read_container(h.fd);
    const bool records = c && c->num_records > 0;
    if (c) cram_free_container(c);
    h.close();
    if (records)
        throw std::invalid_argument("failed to load index file " + path +
                                    ".crai, it lists no container of a file that holds records");
}

}  // namespace

void printCramOptionHelp(bool write) {
    fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    std::set<std::string> keys;
    if (write)
        keys.insert(std::begin(kWriteKeys), std::end(kWriteKeys));
    else
        keys.insert(std::begin(kReadKeys), std::end(kReadKeys));
    for (const auto& k : keys) fprintf(stderr, "\t%s\n", k.c_str());
}

// --- the handle -------------------------------------------------------------------

CRAMImpl::CRAMImpl(const std::string& path) : BAMHandle(path, "CRAM") {}

CRAMImpl::~CRAMImpl() { release(); }

// Shared by the destructor and close(), and harmless when repeated, since each pointer is cleared
// once it is dealt with. The reference cache comes from CramRef::getOrCreate, so it is detached
// before fd is closed. Only a header marked with bit 8 is freed; any other belongs to the caller.
void CRAMImpl::release() {
    if (fd) {
        fd->refs.cache = nullptr;
        // An output not closed is not completed: no end-of-file container.
        if (modeFlags & 1)
            cram_abandon(fd);
        else
            cram_close(fd);
        fd = nullptr;
    }
    if ((modeFlags & 8) && header) {
        bam_header_free(header);
        header = nullptr;
        modeFlags &= uint8_t(~8);
    }
}

int CRAMImpl::open(const char* mode) {
    fd = cram_open(path.c_str(), mode);
    if (!fd) throw std::runtime_error("cannot open cram file " + path);
    if (mode[0] != 'r') modeFlags |= 1;
    fd->slices_per_container = 10;
    // Version 2.0 is left out because it defines no end-of-file marker. A missing marker only
    // warns; the handle stays usable.
    if (!(modeFlags & 1) && fd->version != 0x200 && !endsWithEof(path, fd->version))
        fprintf(stderr, "Warning: %s has no end-of-file marker, the file may be truncated\n", path.c_str());
    return 0;
}

int CRAMImpl::close() {
    if (fd) {
        fd->refs.cache = nullptr;
        int r = cram_close(fd);
        // Cleared before the result is checked, so that release() doesn't touch the closed fd
        // again and only has the header left to free.
        fd = nullptr;
        if (r < 0) {
            release();
            throw std::runtime_error("Failed to write to " + path);
        }
    }
    release();
    return 0;
}

void CRAMImpl::setReference(FastaReader* reader) {
    reference = reader;
    if (reader) {
        cache = CramRef::getOrCreate(reader);
        if (fd) fd->refs.cache = cache;
    }
}

// Needs an open handle: the mode chosen in open() selects the accepted keys, and values go
// straight into fd. All unknown keys are gathered and reported before any option is applied, so a
// rejected map changes nothing.
bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
    const bool write = modeFlags & 1;
    std::set<std::string> accepted;
    if (write)
        accepted.insert(std::begin(kWriteKeys), std::end(kWriteKeys));
    else
        accepted.insert(std::begin(kReadKeys), std::end(kReadKeys));
    // Accepted for reading and writing alike but not applied here, and not listed by
    // printCramOptionHelp.
    accepted.insert("bam_compression");
    std::string unknown;
    for (const auto& kv : options)
        if (!accepted.count(kv.first)) unknown += " " + kv.first;
    if (!unknown.empty()) {
        printCramOptionHelp(write);
        throw std::invalid_argument(std::string("Unknown cram ") + (write ? "write" : "read") + " option key:" +
                                    unknown);
    }
    // Leaves out untouched when the key is absent. A key given without a value means "1", so a
    // bare no_ref switches the option on.
    auto value = [&](const char* key, std::string& out) {
        auto it = options.find(key);
        if (it == options.end()) return false;
        out = it->second.empty() ? "1" : it->second;
        return true;
    };
    // Text that doesn't start with a number gives 0, which for an on/off option means off.
    auto integer = [](const std::string& v) { return int(std::strtol(v.c_str(), nullptr, 10)); };
    std::string v;
    if (!write) {
        if (value("verbose", v)) cram_set_option(fd, CRAM_OPT_VERBOSITY, integer(v));
        if (value("decode_md", v)) cram_set_option(fd, CRAM_OPT_DECODE_MD, integer(v));
        if (value("ignore_md5", v)) cram_set_option(fd, CRAM_OPT_IGNORE_MD5, integer(v));
        if (value("slice_bam_cache_max", v)) fd->slice_bam_cache_max = integer(v);
        if (value("ignore_crc32", v)) fd->ignore_crc32 = integer(v);
        return true;
    }
    if (value("verbose", v)) cram_set_option(fd, CRAM_OPT_VERBOSITY, integer(v));
    if (value("prefix", v) && cram_set_option(fd, CRAM_OPT_PREFIX, v.c_str()) < 0)
        throw std::runtime_error("cram set option error");
    if (value("reads_per_slice", v)) cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, integer(v));
    if (value("embed_ref", v)) cram_set_option(fd, CRAM_OPT_EMBED_REF, integer(v));
    if (value("no_ref", v)) cram_set_option(fd, CRAM_OPT_NO_REF, integer(v));
    if (value("use_bzip2", v)) cram_set_option(fd, CRAM_OPT_USE_BZIP2, integer(v));
    if (value("use_rans", v)) cram_set_option(fd, CRAM_OPT_USE_RANS, integer(v));
    if (value("use_lzma", v)) cram_set_option(fd, CRAM_OPT_USE_LZMA, integer(v));
    if (value("version", v)) {
        if (cram_set_option(fd, CRAM_OPT_VERSION, v.c_str()) < 0) throw std::runtime_error("cram set option error");
        // The 1.x record layout is not written: a file labelled 1.0 would hold
        // the later layout, and no reader (samtools, ours) would read it.
        if (major_version(fd->version) == 1) {
            std::fprintf(stderr, "CRAM version %s is not written; use 2.0, 2.1 or 3.0\n", v.c_str());
            throw std::runtime_error("cram set option error");
        }
    }
    if (value("multi_ref_per_slice", v)) cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, integer(v));
    if (value("compression_level", v)) fd->level = integer(v);
    return true;
}

// The clone gets its own stream and decoder but borrows the index, so the original's index has to
// outlive it. Read options are copied one by one; a new read option must be added here too.
// Reference, cache and header are not carried over.
BAMHandle* CRAMImpl::clone() {
    FILE* f = fd ? fopenPread(fd->fp, 4194304) : nullptr;
    if (!f) throw std::runtime_error("Failed to clone cram handle for file " + path);
    std::unique_ptr<CRAMImpl> c(new CRAMImpl(path));
    c->fd = cram_dopen(f, path.c_str(), "r");
    if (!c->fd) {
        // Until cram_dopen succeeds the stream still belongs to this function, and the new
        // handle's destructor would not close it.
        std::fclose(f);
        throw std::runtime_error("Failed to clone cram handle for file " + path);
    }
    c->fd->index = fd->index;
    // Bit 8 is dropped because the clone has built no header of its own to free.
    c->modeFlags = modeFlags & uint8_t(~8);
    c->index = index;
    c->ownsIndex = 0;
    c->fd->decode_md = fd->decode_md;
    c->fd->verbose = fd->verbose;
    c->fd->ignore_md5 = fd->ignore_md5;
    c->fd->slice_bam_cache_max = fd->slice_bam_cache_max;
    c->fd->ignore_crc32 = fd->ignore_crc32;
    return c.release();
}

// Builds a separate BamHeader from the parsed header, copying names and text, so the result
// doesn't depend on fd->header staying alive. Bit 8 marks it as owned; a header built by an
// earlier call is freed first.
int CRAMImpl::readHeader() {
    if (!fd || !fd->header) throw std::runtime_error("Failed to read header from cram file " + path);
    sam_hdr_t* sh = fd->header;
    BamHeader* bh = bam_header_alloc();
    const int n = sam_hdr_nref(sh);
    bh->n_targets = n;
    if (n > 0) {
        bh->target_name = static_cast<char**>(std::calloc(size_t(n), sizeof(char*)));
        bh->target_len = static_cast<uint32_t*>(std::calloc(size_t(n), sizeof(uint32_t)));
        for (int i = 0; i < n; ++i) {
            bh->target_name[i] = strdup(sam_hdr_tid2name(sh, i));
            bh->target_len[i] = uint32_t(sam_hdr_tid2len(sh, i));
        }
    }
    const char* text = sam_hdr_str(sh);
    bh->l_text = uint32_t(sam_hdr_length(sh));
    // One byte more than the text for the terminating zero, which also makes an empty header a
    // valid empty string.
    bh->text = static_cast<char*>(std::malloc(bh->l_text + 1));
    if (bh->l_text) std::memcpy(bh->text, text, bh->l_text);
    bh->text[bh->l_text] = 0;
    if ((modeFlags & 8) && header) bam_header_free(header);
    header = bh;
    modeFlags |= 8;
    return 0;
}

int CRAMImpl::writeHeader() { return fd && fd->header ? cram_write_SAM_hdr(fd, fd->header) : -1; }

// Returns to the first data container and undoes an earlier seek: the current container is
// dropped, range -2 removes the reference filter, and seekResult 0 lets readRecord deliver again
// after a failed lookup.
int CRAMImpl::skipHeader() {
    if (!fd) return -1;
    cram_free_container(fd->ctr);
    fd->ctr = nullptr;
    fd->ooc = 0;
    fd->range.refid = -2;
    seekResult = 0;
    return cram_seek(fd, fd->first_container, SEEK_SET);
}

// Coordinates come in 0-based, while the decoder's range starts at a 1-based position, hence beg +
// 1.
int CRAMImpl::seek(int32_t tid, int32_t beg, int32_t end) {
    return seekIndexed(tid, uint32_t(beg), uint32_t(end), int64_t(beg) + 1, false);
}

int CRAMImpl::seekUnmapped() { return seekIndexed(-1, uint32_t(-1), uint32_t(-1), 0, true); }

// Tid -1 reads every record from where the index points (range -2: no
// reference filter). Only the unmapped seek may start at the first
// container when a .bai names no slice; a plain seek of tid -1 then
// reads nothing.
int CRAMImpl::seekIndexed(int32_t tid, uint32_t beg, uint32_t end, int64_t start, bool orFirstContainer) {
    static PhaseTimer* timer = findPhaseTimer("CRAMImpl::seek");
    PhaseTimer::Scope scope(timer);
    fd->range.refid = tid == -1 ? -2 : tid;
    fd->range.start = start;
    // The range has no upper limit; FetchState::next() ends a region by looking at the records.
    fd->range.end = INT_MAX;
    auto* idx = dynamic_cast<CramIndex*>(index);
    CramIndex::IndexQueryResult q;
    if (idx) idx->query(tid, beg, end, &q);
    int r;
    if (q.entry) {
        r = cram_seek_to_slice(fd, q.entry->offset, q.entry->slice, 1);
    } else if (!q.chunks.empty()) {
        // A .bai offset holds the container's file offset in the upper 48 bits and the slice
        // number in the lower 16: 65536003 is slice 3 of the container at 1000.
        uint64_t v = q.chunks[0].begin;
        r = cram_seek_to_slice(fd, int64_t(v >> 16), int(v & 0xffff), 0);
    } else if (orFirstContainer && q.fromFirstContainer) {
        r = cram_seek_to_slice(fd, fd->first_container, 0, 0);
    } else {
        // Nothing indexed for this request is not an error: readRecord returns 0 until the next
        // successful seek. A slice that was found but can't be reached throws instead.
        seekResult = -1;
        return -1;
    }
    if (r < 0) throw std::runtime_error("cram seek error");
    fd->ooc = 0;
    seekResult = r;
    return r;
}

int CRAMImpl::readRecord(BamRecord** rec) {
    if (seekResult < 0 || !fd) return 0;
    if (!*rec) *rec = bam_record_alloc();
    int r = cram_get_bam_seq(fd, *rec);
    if (r > 0) {
        BamRecord* b = *rec;
        // The decoder's record gives only the total data length, so the optional fields are what
        // remains after CIGAR, name, qualities and packed bases. With data_len 200, 2 CIGAR
        // operations, a 10-byte name and 101 bases: 200 - 8 - 10 - 101 - 51 = 30. It has to be set
        // before bam_record_problem examines the record.
        b->l_aux = b->data_len - 4 * b->n_cigar - b->l_qname - b->l_qseq - (b->l_qseq + 1) / 2;
        // A slice that decodes to a damaged record (an optional field of an
        // unknown type, say) fails the run as a damaged BAM record does,
        // rather than being written out where no reader takes it.
        if (const char* problem = bam_record_problem(b, header)) {
            std::fprintf(stderr, "Invalid CRAM record %s in file %s: %s\n", bamrec_qname(b), path.c_str(), problem);
            throw std::runtime_error("Failed to read from " + path + ": corrupted or truncated");
        }
        return 1;
    }
    // A negative result without fd->err is the ordinary end of the data.
    if (r < 0 && fd->err) throw std::runtime_error("Failed to read from " + path + ": corrupted or truncated");
    return 0;
}

int CRAMImpl::writeRecord(const BamRecord* record) { return cram_put_bam_seq(fd, record); }

int64_t CRAMImpl::tell() { return fd ? int64_t(ftello(fd->fp)) : -1; }

int CRAMImpl::flush() {
    int r = cram_flush(fd);
    if (r < 0) throw std::runtime_error("Failed to flush cram file " + path);
    return r;
}

void CRAMImpl::setIndex(BamIndexBase* idx) {
    BAMHandle::setIndex(idx);
    auto* ci = dynamic_cast<CramIndex*>(idx);
    // fd gets a pointer into the index object, so that object must stay alive while fd uses it. A
    // null index or one backed by a .bai clears the pointer, as there are no .crai lists to
    // follow.
    if (fd) fd->index = ci && !ci->bai ? &ci->lists : nullptr;
}

sam_hdr_t* CRAMImpl::parseHeader(const BamHeader* h, const std::string& path) {
    sam_hdr_t* sh = sam_hdr_parse(h->l_text, h->text ? h->text : "");
    if (!sh) throw std::runtime_error("Failed to parse header for cram file " + path);
    return sh;
}

// Bit 8 is cleared only when a self-built header is replaced. Handing the handle its own header
// back leaves the bit set, so release() still frees it.
void CRAMImpl::keepHeader(BamHeader* h) {
    if ((modeFlags & 8) && header && header != h) {
        bam_header_free(header);
        modeFlags &= uint8_t(~8);
    }
    header = h;
}

void CRAMImpl::setHeader(BamHeader* h) {
    keepHeader(h);
    if (h && fd) cram_set_header(fd, parseHeader(h, path));
}

void CRAMImpl::shareHeader(BamHeader* h, sam_hdr_t* parsed, const cram_ref_table& refs) {
    keepHeader(h);
    if (h && fd) cram_share_header(fd, parsed, refs);
}

bool CRAMImpl::buildIndex() {
    if (!fd || cram_seek(fd, fd->first_container, SEEK_SET) < 0) return false;
    return cram_index_build(fd, path.c_str()) == 0;
}

// --- the region iterator -------------------------------------------------------------

CRAMImpl::FetchState::~FetchState() {
    bam_record_free(kept);
    kept = nullptr;
    bam_record_free(record);
    record = nullptr;
}

// For a region on a contig the current record is set aside rather than freed: next() stops on the
// first record past the region, and that record may open the following one. It can't be read again
// without moving back.
void CRAMImpl::FetchState::dropRecord() {
    bam_record_free(kept);
    kept = nullptr;
    if (tid >= 0)
        kept = record;
    else
        bam_record_free(record);
    record = nullptr;
}

void CRAMImpl::FetchState::store(int32_t t, int32_t b, int32_t e, int32_t m) {
    tid = t;
    beg = b;
    end = e;
    minStart = m;
}

// Applies the same tests as next() to the record set aside: right contig, start within [minStart,
// end), and an end past beg.
bool CRAMImpl::FetchState::keptFits() const {
    if (!kept) return false;
    if (tid < 0) return kept->tid < 0;
    return kept->tid == tid && kept->pos < end && kept->pos >= minStart && bam_record_end(kept) > beg;
}

// Relies on coordinate order: a later contig, an unplaced read or a start at or past end finishes
// the region, whereas records before it are skipped. The record that finished it stays in record
// for dropRecord.
bool CRAMImpl::FetchState::next() {
    for (;;) {
        if (handle->readRecord(&record) <= 0) return false;
        const BamRecord* r = record;
        if (tid >= 0) {
            if (r->tid < 0 || r->tid > tid) return false;
            if (r->tid < tid) continue;
            if (r->pos >= end) return false;
            if (bam_record_end(r) <= beg) continue;
            // With beg and minStart both 100, a read covering 90 to 120 overlaps the region but is
            // skipped, so a caller walking adjacent regions gets it only once, from the earlier
            // one.
            if (r->pos < minStart) continue;
            return true;
        }
        if (r->tid >= 0) continue;
        return true;
    }
}

// Chooses the cheapest way to the new region. Paths that move the handle free kept, or reach it
// through a new read, and call advance() for the first record; paths that read on from the current
// place fall through to the end, where the kept record may become the first one.
void CRAMImpl::FetchState::seek(int32_t t, int32_t b, int32_t e, int32_t m) {
    auto* h = static_cast<CRAMImpl*>(handle);
    if (!h || !h->fd) return;
    if (t < 0) {
        // Only a change from a contig to the unplaced reads needs a seek; if the previous request
        // was already for unplaced reads, reading simply goes on.
        if (tid >= 0) {
            if (h->seekUnmapped() >= 0) {
                store(t, b, e, m);
                advance();
                return;
            }
            bam_record_free(record);
            record = nullptr;
        }
        // The region directly continues the last one and wants only reads starting in it, so no
        // seek is needed. After [0, 100) stopped at a read at 250, [100, 200) is empty and the
        // read stays kept; [200, 300) then starts with it.
        store(t, b, e, m);
    } else if (!record && t == tid && b == end && m == end) {
        store(t, b, e, m);
    } else {
        cram_container* c = h->fd->ctr;
        if (!record && t == tid && b >= end && c && c->slice) {
            h->fd->range.refid = t;
            h->fd->range.start = int64_t(b) + 1;
            h->fd->range.end = INT_MAX;
            const cram_slice_hdr& sh = c->slice->hdr;
            // Slice starts are 1-based. A slice starting at 1001 with span 500 covers 1001 to
            // 1500, so b = 1000 can use it and b = 1500 can't.
            if (sh.ref_seq_id == t && int64_t(b) + 1 >= sh.ref_seq_start &&
                int64_t(b) + 1 < int64_t(sh.ref_seq_start) + sh.ref_seq_span) {
                cram_rewind_slice(c, c->slice);
                h->fd->ooc = 0;
                // The rewound slice is decoded from its start again, so a record kept from it
                // could otherwise be delivered out of turn.
                bam_record_free(kept);
                kept = nullptr;
                store(t, b, e, m);
                advance();
                return;
            }
        }
        const bool bai = dynamic_cast<CramIndex*>(h->index) && static_cast<CramIndex*>(h->index)->bai;
        bam_record_free(kept);
        kept = nullptr;
        if (h->seek(t, b, bai ? INT_MAX : e) < 0) {
            bam_record_free(record);
            record = nullptr;
        }
        store(t, b, e, m);
        advance();
        return;
    }
    if (!record && keptFits()) {
        record = kept;
        kept = nullptr;
    }
}

// --- the index ---------------------------------------------------------------------------

CramIndex::CramIndex(const char* p, FastaReader* reference, const char* levelText)
    : BamIndexBase(p), level(int(std::strtol(levelText, nullptr, 10))) {
    const std::string crai = path + ".crai", baiPath = path + ".bai";
    // The rebuild writes the .crai and then derives the .bai from it, so the order is fixed. The
    // contig count is copied out first because close() frees the header. Loading then proceeds as
    // for any existing index.
    if (level > 1) {
        CRAMImpl h(path);
        h.open("r");
        if (reference) h.setReference(reference);
        h.readHeader();
        const int32_t n = h.header->n_targets;
        if (!h.buildIndex()) throw std::invalid_argument("failed to build index file " + crai);
        h.close();
        craiToBai(crai, baiPath, n);
    }
    // Read once per process, so later changes to the variable have no effect. Unset means the
    // .crai is preferred; 0 or text that isn't a number prefers the .bai, with the .crai as
    // fallback when there is no .bai.
    static const long craiFirst = [] {
        const char* v = std::getenv("cram_index_crai_first");
        return v ? std::strtol(v, nullptr, 10) : 1L;
    }();
    auto exists = [](const std::string& f) { return access(f.c_str(), F_OK) == 0; };
    auto loadCrai = [&] {
        if (cram_index_load(lists, path.c_str()) < 0)
            throw std::invalid_argument("failed to load index file " + path + ".crai");
        refuseEmptyIndex(lists, path);
    };
    if (craiFirst && exists(crai)) {
        loadCrai();
        return;
    }
    if (!exists(baiPath)) {
        if (exists(crai)) {
            loadCrai();
            return;
        }
        throw std::invalid_argument("failed to find index file, either .crai or .bai");
    }
    // Held by a unique_ptr until it is loaded, because a constructor that throws doesn't run
    // ~CramIndex.
    std::unique_ptr<BamIndex> b(new BamIndex(path, 0));
    b->load(path);
    b->print(stderr);
    bai = b.release();
}

CramIndex::~CramIndex() { delete bai; }

int CramIndex::query(int32_t tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) {
    auto* r = dynamic_cast<IndexQueryResult*>(result);
    if (!r) return 1;
    if (!bai) {
        // Only the start matters for a .crai; end is ignored. The cast back to int32_t makes the
        // unplaced request work: uint32_t(-1) becomes -1 and is looked up at position 0.
        r->entry = cram_index_query(lists, tid, int64_t(int32_t(beg)) + 1, nullptr);
        return r->entry ? 0 : 1;
    }
    if (tid >= 0) return bai->query(tid, beg, end, r->chunks);
    // The result stays empty when the index counts no unplaced reads, and seekIndexed takes that
    // as nothing to read.
    if (bai->n_no_coor == 0) return 0;
    // Start from the last slice holding placed reads and read on: other
    // writers (htsjdk) fill the pseudo-bins of a CRAM .bai with values that
    // address no slice.
    auto [v, exact] = bai->unmappedOffset(true);
    (void)exact;
    if (v >= 0) r->chunks.push_back(BamChunk{uint64_t(v), uint64_t(v)});
    else r->fromFirstContainer = true;
    return 0;
}

// Each .crai line becomes one .bai entry addressed by container and slice number. The .crai stores
// a slice's byte position, not its number, so the number is counted from the order of the lines.
void craiToBai(const std::string& crai, const std::string& baiPath, int32_t nrefs) {
    gzFile in = gzopen(crai.c_str(), "rb");
    if (!in) throw std::runtime_error("cannot open file " + crai + ", " + std::strerror(errno));
    BamIndex idx(baiPath, 0);
    idx.resize(nrefs);
    uint64_t lastOffset = 0;
    bool lastMapped = false;
    {
        BamIndexHelper helper(&idx, 0);
        // The count of unplaced reads goes straight into the index; CramIndex::query uses it to
        // decide whether there are any to look for.
        helper.noCoorOut = &idx.n_no_coor;
        char line[1024];
        long prevOffset = -1;
        int prevLandmark = -1, slice = 0;
        while (gzgets(in, line, sizeof line)) {
            int refid, start, span, landmark, len;
            long offset;
            if (std::sscanf(line, "%d%d%d%ld%d%d", &refid, &start, &span, &offset, &landmark, &len) != 6) continue;
            // The .crai holds any position; a .bai cannot hold a slice past
            // its last one, and one that lost the slice would hide its reads.
            // No .bai then, nor a stale one from an earlier file.
            if (refid >= 0 && int64_t(start) - 1 + span > int64_t(kBaiMaxPosition)) {
                gzclose(in);
                unlink(baiPath.c_str());
                fprintf(stderr, "Warning: no index %s written: a slice ends past position %u, the last a .bai can hold; %s covers it\n",
                        baiPath.c_str(), kBaiMaxPosition, crai.c_str());
                return;
            }
            // Offsets 500, 500, 900 with landmarks 200, 4000, 210 give slices 0, 1, 0. Several
            // lines with the same offset and landmark describe one slice holding several contigs
            // and share its number.
            if (offset != prevOffset)
                slice = 0;
            else if (landmark != prevLandmark)
                ++slice;
            prevOffset = offset;
            prevLandmark = landmark;
            lastOffset = uint64_t(offset) << 16 | uint64_t(slice);
            // The .crai start is 1-based; the index takes a 0-based, half-open interval, so start
            // 1001 with span 500 becomes 1000 to 1500.
            helper.bi_add(refid, uint32_t(start - 1), uint32_t(start - 1 + span), 0, lastOffset, nullptr);
            lastMapped = refid >= 0;
            if (refid < 0) break;
        }
        // Chunks end before their end offset. The records end with the last
        // slice, so its chunk ends at the slice after it: ended at its own
        // offset, the chunk is empty and readers that honour chunk ends
        // (htsjdk) find none of the last reference's reads.
        helper.finish(lastMapped ? lastOffset + 1 : lastOffset, false);
    }
    gzclose(in);
    idx.save(baiPath);
}

}  // namespace cramfmt
