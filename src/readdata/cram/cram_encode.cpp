// Container encoding: BAM records to a compression header, slices and
// compressed blocks; and the record-counter rebase of encoded containers.
#include <htslib/sam.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "readdata/cram/cram_io.h"
#include "driver/thread_coop.h"
#include "readdata/cramref.h"

namespace cramfmt {

int cram_rebase_container(cram_fd* fd, cram_container* c, int64_t base) {
    c->record_counter += base;
    int64_t delta = 0;
    const int n = c->curr_slice < int(c->slices.size()) ? c->curr_slice : int(c->slices.size());
    for (int i = 0; i < n; ++i) {
        cram_slice* s = c->slices[size_t(i)];
        c->landmark[size_t(i)] += int32_t(delta);
        s->hdr.record_counter += base;
        cram_block* nb = cram_encode_slice_header(fd, &s->hdr);
        if (!nb) return -1;
        nb->content_type = s->hdr_block->content_type;
        int64_t oldSize = cram_block_size(s->hdr_block, fd->version);
        int64_t newSize = cram_block_size(nb, fd->version);
        cram_free_block(s->hdr_block);
        s->hdr_block = nb;
        s->header_size += newSize - oldSize;
        delta += newSize - oldSize;
    }
    c->length += int32_t(delta);
    return 0;
}

// --- adding records -----------------------------------------------------------------

int cram_put_bam_seq(cram_fd* fd, const BamRecord* rec) {
    cram_container* c = fd->ctr;
    const bool multi = fd->multi_seq == 1;
    if (c && c->curr_c_rec > 0 &&
        (c->curr_c_rec >= c->max_c_rec || (!multi && rec->tid != c->curr_ref))) {
        if (cram_flush(fd) < 0) return -1;
        c = nullptr;
    }
    if (!c) {
        c = cram_new_container(fd->seqs_per_slice, fd->slices_per_container);
        c->record_counter = fd->record_counter;
        c->curr_ref = rec->tid;
        fd->ctr = c;
    }
    if (!cram_container_keep_record(c, rec)) return -1;
    c->curr_c_rec++;
    fd->record_counter++;
    return 0;
}

// --- encoding -------------------------------------------------------------------------

namespace {

constexpr int32_t kEmbedId = 10000;  // content id of an embedded reference
constexpr int32_t kLenIdBit = 0x40000000;  // length blocks of byte-array tags

struct EncFeature {
    char code;
    int32_t pos;   // 1-based read position
    int32_t len;
    int32_t off;   // into the record's bases
    uint8_t base;  // X: read base; B, i: base
    uint8_t ref;   // X: reference base
    uint8_t qual;  // B
};

struct EncRecord {
    int32_t cf = 0;
    int32_t ref_id = -1;
    int32_t apos = 0;
    int32_t aend = 0;
    int32_t rg = -1;
    int32_t tl = 0;
    int32_t nf = -1;  // attached: records to skip to the mate
    int32_t firstFeature = 0;
    int32_t nFeatures = 0;
    int32_t rl = 0;  // read length: the bases, or the CIGAR's query length without them
    bool dropMD = false, dropNM = false;
    bool dropCG = false;  // the CIGAR came from the CG field
    int32_t rgField = -1;  // offset in the aux data of the RG field rg stands for
    bool downstream = false;
};

struct TagInfo {
    char type;
    bool stop = true;  // Z/H values without a tab
};

int32_t tagKey(const uint8_t* f) { return int32_t(f[0]) << 16 | int32_t(f[1]) << 8 | f[2]; }

// Size of an aux field's value (after the 3-byte key), or -1.
int auxValueSize(const uint8_t* v, const uint8_t* end, char type) {
    switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    case 'Z': case 'H': {
        const uint8_t* z = static_cast<const uint8_t*>(std::memchr(v, 0, size_t(end - v)));
        return z ? int(z - v) + 1 : -1;
    }
    case 'B': {
        if (end - v < 5) return -1;
        int es = auxValueSize(v, end, char(v[0]));
        uint32_t n;
        std::memcpy(&n, v + 1, 4);
        if (es <= 0 || es > 4) return -1;
        int64_t total = 5 + int64_t(es) * n;
        return total <= end - v ? int(total) : -1;
    }
    default: return -1;
    }
}

// Walks a record's aux fields: fn(key pointer, value pointer, value size).
template <class F>
bool forAux(const BamRecord* r, F&& fn) {
    const uint8_t* p = bamrec_aux(r);
    const uint8_t* end = r->data + r->data_len;
    while (p + 3 <= end) {
        int n = auxValueSize(p + 3, end, char(p[2]));
        if (n < 0) return false;
        fn(p, p + 3, n);
        p += 3 + n;
    }
    return true;
}

int auxInt(const uint8_t* v, char type) {
    switch (type) {
    case 'c': return int8_t(v[0]);
    case 'C': return v[0];
    case 's': { int16_t x; std::memcpy(&x, v, 2); return x; }
    case 'S': { uint16_t x; std::memcpy(&x, v, 2); return x; }
    case 'i': { int32_t x; std::memcpy(&x, v, 4); return x; }
    case 'I': { uint32_t x; std::memcpy(&x, v, 4); return int(x); }
    default: return INT32_MIN;
    }
}

// One series' choice: constant values become a zero-bit HUFFMAN code.
struct SeriesStats {
    bool used = false;
    bool constant = true;
    int32_t first = 0;
    void add(int32_t v) {
        if (!used) {
            used = true;
            first = v;
        } else if (v != first) {
            constant = false;
        }
    }
    // add() of each byte in turn; qualities come a read at a time.
    void addBytes(const uint8_t* p, size_t n) {
        if (n == 0) return;
        if (!used) {
            used = true;
            first = p[0];
        }
        if (!constant) return;
        if (first < 0 || first > 255 || !allEqual(p, n, uint8_t(first))) constant = false;
    }
    static bool allEqual(const uint8_t* p, size_t n, uint8_t v) {
        for (size_t i = 0; i < n; ++i)
            if (p[i] != v) return false;
        return true;
    }
};

struct Encoder {
    cram_fd* fd;
    cram_container* c;
    cram_comp_hdr* h;
    std::vector<EncRecord> recs;
    std::vector<EncFeature> feats;
    std::map<std::vector<int32_t>, int32_t> tdIndex;
    std::map<int32_t, TagInfo> tags;
    std::vector<std::string> rgIds;
    // The first position of each ID in rgIds: a record's group is found
    // without walking every @RG line of the header.
    std::unordered_map<std::string_view, int> rgPositions;
    SeriesStats stats[DS_END];
    int64_t substitutions[5][5] = {};
    std::string md;
    std::vector<uint32_t> ops;     // a record's CIGAR words
    std::vector<int32_t> tagList;  // a record's kept tags
    std::vector<char> letters;

    // The window of the current run of records on one contig.
    int windowFor(int k) {
        const BamRecord* r = c->bams[size_t(k)];
        if (r->tid == c->ref_id && (c->ref || fd->no_ref || r->tid < 0)) return 0;
        return cram_slice_ref_range(fd, c, k);
    }
    char refAt(int64_t x) const {  // 1-based
        return c->ref && x >= c->ref_start && x <= c->ref_end ? c->ref[x - c->ref_start] : 'N';
    }
};

// A thread's record and feature arrays, kept for its next container: fresh
// ones of some 10000 records cost a page fault per 4 KiB on first touch.
// An encoding nested on the same thread (run while waiting on the pool)
// finds the spare taken and makes its own.
struct EncoderScratch {
    std::vector<EncRecord> recs;
    std::vector<EncFeature> feats;
};
thread_local EncoderScratch spareScratch;

// Lends the thread's spare arrays to an encoder until given back.
class ScratchLoan {
public:
    explicit ScratchLoan(Encoder& e) : e(&e) {
        e.recs.swap(spareScratch.recs);
        e.feats.swap(spareScratch.feats);
        e.feats.clear();
    }
    ~ScratchLoan() { giveBack(); }
    void giveBack() {
        if (!e) return;
        e->recs.swap(spareScratch.recs);
        e->feats.swap(spareScratch.feats);
        e = nullptr;
    }

private:
    Encoder* e;
};

int rgIndex(const std::unordered_map<std::string_view, int>& positions, const char* name) {
    auto it = positions.find(name);
    return it == positions.end() ? -1 : it->second;
}

bool isTag(const uint8_t* f, char a, char b) { return f[0] == a && f[1] == b; }

// Aux fields the record leaves out, the CRAM record giving them back: the
// read group's RG field, MD and NM when decoding rebuilds them unchanged, and
// the CG field the CIGAR came from.
bool leavesOut(const EncRecord& er, const BamRecord* r, const uint8_t* f, const uint8_t* v) {
    if (isTag(f, 'R', 'G')) return f - bamrec_aux(r) == er.rgField;
    if (isTag(f, 'M', 'D')) return f[2] == 'Z' && er.dropMD;
    if (isTag(f, 'C', 'G')) return f[2] == 'B' && er.dropCG;
    if (isTag(f, 'N', 'M')) return er.dropNM && auxInt(v, char(f[2])) != INT32_MIN;
    return false;
}

int cigarMismatch(const BamRecord* r) {
    fprintf(stderr, "Read %s: CIGAR and query sequence are of different length\n", bamrec_qname(r));
    return -1;
}

// Pass 1 of a record: features, aux decisions, tag line.
int prepareRecord(Encoder& e, int k) {
    const BamRecord* r = e.c->bams[size_t(k)];
    EncRecord& er = e.recs[size_t(k)];
    er.ref_id = r->tid;
    er.apos = r->pos + 1;
    er.cf = 1;  // qualities as an array
    const bool mapped = !(r->flag & 4);
    const int32_t lq = r->l_qseq;
    e.letters.resize(size_t(lq) + 1);
    if (lq) bam_unpack_seq(r, e.letters.data(), false);
    const char* seq = e.letters.data();
    const uint8_t* qual = bamrec_qual(r);
    if (lq == 0) er.cf |= 8;
    er.rl = lq;
    er.firstFeature = int32_t(e.feats.size());
    int64_t aend = r->pos;  // 0-based exclusive
    // A CIGAR too long for a BAM record sits in its CG field behind the
    // stand-in: CRAM stores the real operations and leaves the field out.
    uint32_t nCigar = r->n_cigar;
    const uint32_t* cigar = bamrec_cigar(r);
    if (mapped) {
        if (const uint32_t* inTag = bam_cigar_in_tag(r, nCigar)) {
            cigar = inTag;
            er.dropCG = true;
        }
    }
    // A placed read with bases but no CIGAR has no CRAM form: its features
    // would decode as an alignment of all its bases that it never had.
    if (mapped && !nCigar && lq) return cigarMismatch(r);
    if (mapped && nCigar) {
        if (e.windowFor(k) < 0) return -1;
        const bool haveRef = e.c->ref != nullptr && !e.fd->no_ref;
        int32_t rp = 0;
        int64_t xp = r->pos + 1;  // 1-based
        for (int j = 0; j < int(nCigar); ++j) {
            uint32_t cw = bamrec_cigar_at(cigar, j);
            int op = bamrec_op(cw);
            int32_t len = int32_t(bamrec_oplen(cw));
            switch (op) {
            case kBamCigarM:
            case kBamCigarEq:
            case kBamCigarX:
                if (lq == 0) {
                    // No bases: the CIGAR alone is kept, matches need nothing.
                } else if (!haveRef) {
                    e.feats.push_back(EncFeature{'b', rp + 1, len, rp, 0, 0, 0});
                } else if (!(e.c->ref && xp >= e.c->ref_start && xp + len - 1 <= e.c->ref_end &&
                             std::memcmp(seq + rp, e.c->ref + (xp - e.c->ref_start), size_t(len)) == 0)) {
                    // (Bases equal to the window's own bytes match: the
                    // letters are upper case, so no feature; most runs do.)
                    for (int32_t i = 0; i < len; ++i) {
                        char rb = cram_upper(e.refAt(xp + i));
                        char b = seq[rp + i];
                        if (b == rb) continue;
                        if (kBase5[uint8_t(rb)] < 4 || rb == 'N') {
                            if (kBase5[uint8_t(b)] < 4 || b == 'N') {
                                e.feats.push_back(EncFeature{'X', rp + i + 1, 0, 0, uint8_t(b), uint8_t(rb), 0});
                                e.substitutions[kBase5[uint8_t(rb)]][kBase5[uint8_t(b)]]++;
                                continue;
                            }
                        }
                        e.feats.push_back(EncFeature{'B', rp + i + 1, 0, 0, uint8_t(b), 0, qual[rp + i]});
                    }
                }
                rp += len;
                xp += len;
                break;
            case kBamCigarI:
                if (len == 1 && lq)
                    e.feats.push_back(EncFeature{'i', rp + 1, 1, rp, uint8_t(seq[rp]), 0, 0});
                else
                    e.feats.push_back(EncFeature{'I', rp + 1, len, rp, 0, 0, 0});
                rp += len;
                break;
            case kBamCigarS:
                e.feats.push_back(EncFeature{'S', rp + 1, len, rp, 0, 0, 0});
                rp += len;
                break;
            case kBamCigarD:
            case kBamCigarN:
                e.feats.push_back(EncFeature{op == kBamCigarD ? 'D' : 'N', rp + 1, len, 0, 0, 0, 0});
                xp += len;
                break;
            case kBamCigarH:
                e.feats.push_back(EncFeature{'H', rp + 1, len, 0, 0, 0, 0});
                break;
            case kBamCigarP:
                e.feats.push_back(EncFeature{'P', rp + 1, len, 0, 0, 0, 0});
                break;
            default:
                return -1;  // B operations have no CRAM form
            }
        }
        if (lq && rp != lq) return cigarMismatch(r);
        // A read stored without bases keeps its length, else decoding
        // rebuilds its CIGAR without the matches.
        if (!lq) er.rl = rp;
        aend = xp - 1;
        // MD and NM are dropped when decoding gives them back unchanged.
        if (haveRef && lq && e.fd->decode_md) {
            std::vector<uint32_t>& ops = e.ops;
            ops.resize(size_t(nCigar));
            for (int j = 0; j < int(nCigar); ++j) ops[size_t(j)] = bamrec_cigar_at(cigar, j);
            int nm = 0;
            cram_make_md_nm(e.c->ref, e.c->ref_start, e.c->ref_end, r->pos + 1, ops, seq, e.md, nm);
            forAux(r, [&](const uint8_t* f, const uint8_t* v, int) {
                if (isTag(f, 'M', 'D') && f[2] == 'Z' && e.md == reinterpret_cast<const char*>(v)) er.dropMD = true;
                if (isTag(f, 'N', 'M') && auxInt(v, char(f[2])) == nm) er.dropNM = true;
            });
        }
    } else if (mapped) {
        aend = r->pos + 1;  // mapped without CIGAR: one base
    }
    er.aend = int32_t(aend > r->pos ? aend : r->pos + 1);
    if (!mapped || !nCigar) er.aend = er.apos;
    er.nFeatures = int32_t(e.feats.size()) - er.firstFeature;
    // Read group and tag line.
    std::vector<int32_t>& list = e.tagList;
    list.clear();
    bool ok = forAux(r, [&](const uint8_t* f, const uint8_t* v, int n) {
        if (isTag(f, 'R', 'G') && f[2] == 'Z' && er.rg < 0) {
            int idx = rgIndex(e.rgPositions, reinterpret_cast<const char*>(v));
            if (idx >= 0) {
                er.rg = idx;
                er.rgField = int32_t(f - bamrec_aux(r));
            }
        }
        if (leavesOut(er, r, f, v)) return;
        int32_t key = tagKey(f);
        list.push_back(key);
        TagInfo& t = e.tags[key];
        t.type = char(f[2]);
        if ((t.type == 'Z' || t.type == 'H') && std::memchr(v, '\t', size_t(n))) t.stop = false;
    });
    if (!ok) return -1;
    auto it = e.tdIndex.find(list);
    if (it == e.tdIndex.end()) {
        int32_t idx = int32_t(e.tdIndex.size());
        it = e.tdIndex.emplace(list, idx).first;
    }
    er.tl = it->second;
    return 0;
}

// Mates within one slice [from, to): attached only when decoding gives back
// both records' mate fields and insert sizes exactly.
void pairMates(Encoder& e, int from, int to) {
    // Names point into the container's records, which outlive the slice.
    std::unordered_map<std::string_view, int> open;
    open.reserve(size_t(to - from));
    for (int k = from; k < to; ++k) {
        const BamRecord* r = e.c->bams[size_t(k)];
        if (!(r->flag & 1) || (r->flag & 0x900) || ((r->flag & 0xC0) != 0x40 && (r->flag & 0xC0) != 0x80)) continue;
        std::string_view name(bamrec_qname(r));
        auto it = open.find(name);
        if (it == open.end()) {
            open.emplace(name, k);
            continue;
        }
        int i = it->second;
        open.erase(it);
        const BamRecord* a = e.c->bams[size_t(i)];
        const BamRecord* b = r;
        if ((a->flag & 0xC0) == (b->flag & 0xC0)) continue;
        if (a->mtid != b->tid || a->mpos != b->pos || b->mtid != a->tid || b->mpos != a->pos) continue;
        if (bool(a->flag & 0x20) != bool(b->flag & 0x10) || bool(b->flag & 0x20) != bool(a->flag & 0x10)) continue;
        if (bool(a->flag & 0x8) != bool(b->flag & 0x4) || bool(b->flag & 0x8) != bool(a->flag & 0x4)) continue;
        const EncRecord& ea = e.recs[size_t(i)];
        const EncRecord& eb = e.recs[size_t(k)];
        const bool placed = !(a->flag & 4) && !(b->flag & 4) && a->tid == b->tid && a->tid >= 0;
        int32_t ta = 0, tb = 0;
        if (placed) {
            if (ea.apos == eb.apos) continue;  // which one is leftmost is a matter of taste
            int64_t left = std::min(ea.apos, eb.apos), right = std::max(ea.aend, eb.aend);
            int32_t t = int32_t(right - left + 1);
            ta = ea.apos < eb.apos ? t : -t;
            tb = -ta;
            // The 5'-end rule must agree as well, whichever a decoder follows.
            int32_t alt = bam_tlen(a->tid, a->flag, a->pos, ea.aend, b->tid, b->flag, b->pos, eb.aend);
            if (alt != ta) continue;
        }
        if (a->isize != ta || b->isize != tb) continue;
        e.recs[size_t(i)].nf = k - i - 1;
        e.recs[size_t(k)].downstream = true;
    }
}

void buildSubstitutionMatrix(Encoder& e) {
    static const char bases[5] = {'A', 'C', 'G', 'T', 'N'};
    for (int r = 0; r < 5; ++r) {
        int others[4], n = 0;
        for (int b = 0; b < 5; ++b)
            if (b != r) others[n++] = b;
        // Most frequent substitution gets code 0.
        int order[4] = {0, 1, 2, 3};
        std::stable_sort(order, order + 4, [&](int x, int y) {
            return e.substitutions[r][others[x]] > e.substitutions[r][others[y]];
        });
        int codeOf[4];
        for (int c = 0; c < 4; ++c) codeOf[order[c]] = c;
        uint8_t byte = 0;
        for (int j = 0; j < 4; ++j) byte = uint8_t(byte | (codeOf[j] << (6 - 2 * j)));
        e.h->substitution_matrix[r] = byte;
    }
    (void)bases;
    cram_build_substitution_tables(e.h);
}

// Per-slice output state: one block per content id. The series' blocks
// (ids 1 .. DS_END) sit in a table, as every record writes a dozen values.
struct SliceOut {
    cram_slice* s;
    cram_block* core;
    std::map<int32_t, cram_block*> blocks;
    cram_block* series[DS_END + 1] = {};
    // Expected bytes of a series' block, so that it is allocated once.
    const int64_t* expect = nullptr;
    cram_block* block(int32_t id) {
        if (id >= 1 && id <= DS_END) {
            cram_block*& b = series[id];
            if (!b) b = newBlock(id);
            return b;
        }
        cram_block*& b = blocks[id];
        if (!b) b = newBlock(id);
        return b;
    }
    cram_block* newBlock(int32_t id) {
        cram_block* b = cram_new_block(EXTERNAL, id);
        if (expect && id >= 1 && id <= DS_END && expect[id] > 0) cram_block_grow(b, size_t(expect[id]));
        return b;
    }
    // Every block in content id order.
    std::vector<cram_block*> all() {
        for (int32_t id = 1; id <= DS_END; ++id)
            if (series[id]) {
                blocks[id] = series[id];
                series[id] = nullptr;
            }
        std::vector<cram_block*> out;
        out.reserve(blocks.size());
        for (auto& kv : blocks) out.push_back(kv.second);
        return out;
    }
    void free() {
        for (cram_block* b : all()) cram_free_block(b);
        blocks.clear();
        cram_free_block(core);
        core = nullptr;
    }
};

inline void putInt(SliceOut& o, int ds, int32_t v) { cram_block_append_itf8(o.block(ds + 1), v); }
inline void putByte(SliceOut& o, int ds, uint8_t v) { cram_block_append_char(o.block(ds + 1), v); }
inline void putStop(SliceOut& o, int ds, const void* p, size_t n) {
    cram_block* b = o.block(ds + 1);
    cram_block_append(b, p, n);
    cram_block_append_char(b, 0);
}

// A stop-terminated run of bases; no bases (null) stores n 'N's.
void putBases(SliceOut& o, int ds, const char* bases, size_t n) {
    cram_block* b = o.block(ds + 1);
    if (cram_block_grow(b, n + 1) < 0) return;
    if (bases) std::memcpy(b->data + b->byte, bases, n);
    else std::memset(b->data + b->byte, 'N', n);
    b->data[b->byte + n] = 0;
    b->byte += n + 1;
}

int encodeSliceRecords(Encoder& e, SliceOut& o, int from, int to, bool multi) {
    int64_t last = o.s->hdr.ref_seq_start;
    for (int k = from; k < to; ++k) {
        const BamRecord* r = e.c->bams[size_t(k)];
        EncRecord& er = e.recs[size_t(k)];
        int32_t cf = er.cf;
        if (er.nf >= 0) cf |= 4;
        else if (!er.downstream) cf |= 2;
        auto series = [&](int ds, int32_t v) {
            e.stats[ds].add(v);
            putInt(o, ds, v);
        };
        series(DS_BF, r->flag);
        series(DS_CF, cf);
        if (multi) series(DS_RI, r->tid);
        const int32_t rl = er.rl;
        series(DS_RL, rl);
        series(DS_AP, int32_t(er.apos - last));
        last = er.apos;
        series(DS_RG, er.rg);
        putStop(o, DS_RN, bamrec_qname(r), size_t(r->l_qname - 1));
        e.stats[DS_RN].used = true;
        if (cf & 2) {
            series(DS_MF, ((r->flag & 0x20) ? 1 : 0) | ((r->flag & 0x8) ? 2 : 0));
            series(DS_NS, r->mtid);
            series(DS_NP, r->mpos + 1);
            series(DS_TS, r->isize);
        } else if (cf & 4) {
            series(DS_NF, er.nf);
        }
        series(DS_TL, er.tl);
        forAux(r, [&](const uint8_t* f, const uint8_t* v, int n) {
            if (leavesOut(er, r, f, v)) return;
            int32_t key = tagKey(f);
            const TagInfo& t = e.tags[key];
            cram_block* vb = o.block(key);
            if (t.type == 'B' || ((t.type == 'Z' || t.type == 'H') && !t.stop))
                cram_block_append_itf8(o.block(key | kLenIdBit), n);
            cram_block_append(vb, v, size_t(n));
            if ((t.type == 'Z' || t.type == 'H') && t.stop) cram_block_append_char(vb, '\t');
        });
        const uint8_t* qual = bamrec_qual(r);
        if (!(r->flag & 4)) {
            series(DS_FN, er.nFeatures);
            int32_t prev = 0;
            e.letters.resize(size_t(r->l_qseq) + 1);
            if (r->l_qseq) bam_unpack_seq(r, e.letters.data(), false);
            const char* seq = e.letters.data();
            for (int32_t j = 0; j < er.nFeatures; ++j) {
                const EncFeature& f = e.feats[size_t(er.firstFeature + j)];
                e.stats[DS_FC].add(uint8_t(f.code));
                putByte(o, DS_FC, uint8_t(f.code));
                series(DS_FP, f.pos - prev);
                prev = f.pos;
                switch (f.code) {
                case 'X': {
                    uint8_t code = e.h->su_encode[kBase5[f.ref]][kBase5[f.base]];
                    e.stats[DS_BS].add(code);
                    putByte(o, DS_BS, code);
                    break;
                }
                case 'B':
                    e.stats[DS_BA].add(f.base);
                    putByte(o, DS_BA, f.base);
                    e.stats[DS_QS].add(f.qual);
                    putByte(o, DS_QS, f.qual);
                    break;
                case 'i':
                    e.stats[DS_BA].add(f.base);
                    putByte(o, DS_BA, f.base);
                    break;
                case 'I': {
                    putBases(o, DS_IN, (cf & 8) ? nullptr : seq + f.off, size_t(f.len));
                    e.stats[DS_IN].used = true;
                    break;
                }
                case 'S': {
                    putBases(o, DS_SC, (cf & 8) ? nullptr : seq + f.off, size_t(f.len));
                    e.stats[DS_SC].used = true;
                    break;
                }
                case 'b':
                    putStop(o, DS_BB, seq + f.off, size_t(f.len));
                    e.stats[DS_BB].used = true;
                    break;
                case 'D': series(DS_DL, f.len); break;
                case 'N': series(DS_RS, f.len); break;
                case 'H': series(DS_HC, f.len); break;
                case 'P': series(DS_PD, f.len); break;
                default: return -1;
                }
            }
            series(DS_MQ, r->mapq);
            if (rl) {
                const uint8_t* q = qual;
                if (!r->l_qseq) {  // no bases: qualities missing (0xff), as BAM keeps them
                    e.letters.assign(size_t(rl), char(0xff));
                    q = reinterpret_cast<const uint8_t*>(e.letters.data());
                }
                cram_block_append(o.block(DS_QS + 1), q, size_t(rl));
                e.stats[DS_QS].addBytes(q, size_t(rl));
            }
        } else if (rl) {
            std::vector<char> bases(size_t(rl) + 1);
            bam_unpack_seq(r, bases.data(), false);
            cram_block_append(o.block(DS_BA + 1), bases.data(), size_t(rl));
            e.stats[DS_BA].addBytes(reinterpret_cast<const uint8_t*>(bases.data()), size_t(rl));
            cram_block_append(o.block(DS_QS + 1), qual, size_t(rl));
            e.stats[DS_QS].addBytes(qual, size_t(rl));
        } else {
            // No bases: nothing to store, but the record still says its
            // qualities are kept, and samtools then wants the series' codec
            // even when no record of the container has a quality.
            e.stats[DS_QS].used = true;
        }
    }
    return 0;
}

}  // namespace

int cram_slice_ref_range(cram_fd* fd, cram_container* c, int first) {
    const int32_t t = c->bams[size_t(first)]->tid;
    c->ref_id = t;
    c->ref_seq_id = t;
    int64_t start = INT64_MAX, end = INT64_MIN;
    for (int k = first; k < c->curr_c_rec && c->bams[size_t(k)]->tid == t; ++k) {
        const BamRecord* r = c->bams[size_t(k)];
        if (t < 0) continue;
        start = std::min<int64_t>(start, r->pos + 1);
        end = std::max<int64_t>(end, r->n_cigar ? bam_ref_end(r, bamrec_cigar(r)) : r->pos + 1);
    }
    if (c->ref) cram_ref_decr(fd, nullptr, c->ref);
    c->ref = nullptr;
    c->ref_start = start;
    c->ref_end = end;
    if (fd->no_ref || t < 0) return 0;
    if (t < int32_t(fd->refs.refs.size()) && end > fd->refs.refs[size_t(t)].length) end = fd->refs.refs[size_t(t)].length;
    if (start < 1) start = 1;
    if (end < start) return 0;
    c->ref = cram_get_ref(fd, nullptr, t, start, end);
    if (!c->ref) {
        fprintf(stderr, "Unable to fetch reference #%d %lld..%lld\n", t, (long long)start, (long long)end);
        return -1;
    }
    c->ref_start = start;
    c->ref_end = end;
    return 0;
}

int cram_encode_container(cram_fd* fd, cram_container* c) {
    const int n = c->curr_c_rec;
    if (n == 0) return -1;
    Encoder e{fd, c, nullptr, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    delete c->comp_hdr;
    c->comp_hdr = new cram_comp_hdr;
    e.h = c->comp_hdr;
    ScratchLoan loan(e);
    e.h->reference_required = !fd->no_ref;
    if (fd->header) {
        int nrg = sam_hdr_count_lines(fd->header, "RG");
        for (int i = 0; i < nrg; ++i) {
            const char* id = sam_hdr_line_name(fd->header, "RG", i);
            e.rgIds.push_back(id ? id : "");
        }
        for (size_t i = 0; i < e.rgIds.size(); ++i) e.rgPositions.emplace(e.rgIds[i], int(i));
    }
    e.recs.assign(size_t(n), EncRecord());
    if (c->ref) cram_ref_decr(fd, nullptr, c->ref);
    c->ref = nullptr;
    c->ref_id = -3;
    int rc = 0;
    for (int k = 0; k < n && rc == 0; ++k) rc = prepareRecord(e, k);
    if (c->ref) cram_ref_decr(fd, nullptr, c->ref);
    c->ref = nullptr;
    if (rc < 0) return -1;
    buildSubstitutionMatrix(e);
    // Slices.
    const int perSlice = c->max_rec > 0 ? c->max_rec : n;
    std::vector<SliceOut> outs;
    int32_t containerRef = c->bams[0]->tid;
    int64_t cStart = INT64_MAX, cEnd = INT64_MIN, bases = 0;
    for (int from = 0; from < n; from += perSlice) {
        const int to = std::min(n, from + perSlice);
        pairMates(e, from, to);
        cram_slice* s = new cram_slice;
        c->slices.push_back(s);
        SliceOut o{s, cram_new_block(CORE, 0), {}};
        int64_t sizes[DS_END + 1] = {};
        for (int32_t id = 1; id <= DS_END; ++id) {
            double rate = fd->series_rate[id].load(std::memory_order_relaxed);
            if (rate > 0) sizes[id] = int64_t(rate * (to - from) * 1.1) + 64;
        }
        o.expect = sizes;
        int32_t ref = c->bams[size_t(from)]->tid;
        bool multi = false;
        int64_t sStart = INT64_MAX, sEnd = INT64_MIN;
        for (int k = from; k < to; ++k) {
            if (c->bams[size_t(k)]->tid != ref) multi = true;
            if (c->bams[size_t(k)]->tid >= 0) {
                sStart = std::min<int64_t>(sStart, e.recs[size_t(k)].apos);
                sEnd = std::max<int64_t>(sEnd, e.recs[size_t(k)].aend);
            }
            bases += c->bams[size_t(k)]->l_qseq;
        }
        // A read aligned past its contig's end (CIGAR off the reference)
        // makes no slice longer than the contig, as samtools writes it: an
        // embedded reference holds no bases beyond the end, and a span
        // longer than it makes the slice undecodable.
        if (!multi && ref >= 0 && ref < int32_t(fd->refs.refs.size()) && sStart != INT64_MAX &&
            sEnd > fd->refs.refs[size_t(ref)].length && fd->refs.refs[size_t(ref)].length >= sStart)
            sEnd = fd->refs.refs[size_t(ref)].length;
        if (multi || ref != containerRef) containerRef = -2;
        s->hdr.content_type = MAPPED_SLICE;
        s->hdr.ref_seq_id = multi ? -2 : ref;
        s->hdr.ref_seq_start = (multi || ref < 0 || sStart == INT64_MAX) ? 0 : int32_t(sStart);
        s->hdr.ref_seq_span = (multi || ref < 0 || sStart == INT64_MAX) ? 0 : int32_t(sEnd - sStart + 1);
        s->hdr.num_records = to - from;
        s->hdr.record_counter = c->record_counter + from;
        if (!multi && ref >= 0 && sStart != INT64_MAX) {
            cStart = std::min(cStart, sStart);
            cEnd = std::max(cEnd, sEnd);
        }
        if (multi) {
            // Index lines: one per run of one reference.
            for (int k = from; k < to;) {
                int32_t t = c->bams[size_t(k)]->tid;
                int64_t a = e.recs[size_t(k)].apos, z = e.recs[size_t(k)].aend;
                int m = k;
                for (; m < to && c->bams[size_t(m)]->tid == t; ++m) z = std::max<int64_t>(z, e.recs[size_t(m)].aend);
                if (t < 0) a = 0, z = -1;
                s->runs.push_back({t, int32_t(a), int32_t(z - a + 1)});
                k = m;
            }
        }
        if (encodeSliceRecords(e, o, from, to, multi) < 0) {
            o.free();
            return -1;
        }
        // Digest and embedded reference of the slice's span.
        if (!multi && ref >= 0 && !fd->no_ref && major_version(fd->version) != 1 && s->hdr.ref_seq_span > 0) {
            int64_t a = s->hdr.ref_seq_start, z = int64_t(s->hdr.ref_seq_start) + s->hdr.ref_seq_span - 1;
            if (ref < int32_t(fd->refs.refs.size()) && z > fd->refs.refs[size_t(ref)].length) z = fd->refs.refs[size_t(ref)].length;
            char* p = z >= a ? cram_get_ref(fd, nullptr, ref, a, z) : nullptr;
            if (!p) {
                fprintf(stderr, "Unable to fetch reference #%d %lld..%lld\n", ref, (long long)a, (long long)z);
                o.free();
                return -1;
            }
            cram_md5(p, size_t(z - a + 1), s->hdr.md5);
            if (fd->embed_ref) {
                cram_block* eb = o.block(kEmbedId);
                cram_block_append(eb, p, size_t(z - a + 1));
                s->hdr.ref_base_id = kEmbedId;
            }
            cram_ref_decr(fd, nullptr, p);
        }
        s->blocks.push_back(o.core);
        for (cram_block* b : o.all()) s->blocks.push_back(b);
        // Later slices' blocks start at this one's bytes per record.
        for (cram_block* b : s->blocks)
            if (b->content_type == EXTERNAL && b->content_id >= 1 && b->content_id <= DS_END)
                fd->series_rate[b->content_id].store(double(b->byte) / (to - from), std::memory_order_relaxed);
        outs.push_back(std::move(o));
    }
    // The records are all encoded: their memory goes back to the pool for
    // the next container while this one's blocks are compressed.
    cram_container_release_records(c);
    loan.giveBack();
    // Codecs from the statistics of the whole container.
    static const int kByteSeries[] = {DS_FC, DS_BS, DS_BA, DS_QS};
    std::vector<int32_t> dropped;
    for (int ds = 0; ds < DS_END; ++ds) {
        SeriesStats& st = e.stats[ds];
        if (!st.used) continue;
        const bool isByte = std::find(std::begin(kByteSeries), std::end(kByteSeries), ds) != std::end(kByteSeries);
        if (ds == DS_RN || ds == DS_IN || ds == DS_SC || ds == DS_BB) {
            e.h->codecs[ds].reset(cram_codec_byte_array_stop(0, ds + 1));
        } else if (st.constant && ds != DS_QS) {
            // Quality scores stay EXTERNAL even when constant (a container
            // of reads with one quality value, or none): htsjdk reads them
            // as a byte array, which has no HUFFMAN form.
            e.h->codecs[ds].reset(cram_codec_huffman_single(isByte ? T_BYTE : T_INT, st.first));
            dropped.push_back(ds + 1);
        } else {
            e.h->codecs[ds].reset(cram_codec_external(isByte ? T_BYTE : T_INT, ds + 1));
        }
    }
    for (auto& kv : e.tags) {
        const int32_t key = kv.first;
        const char type = kv.second.type;
        int fixed = type == 'A' || type == 'c' || type == 'C' ? 1 : type == 's' || type == 'S' ? 2
                  : type == 'i' || type == 'I' || type == 'f' ? 4 : 0;
        cram_codec* codec;
        if (fixed)
            codec = cram_codec_byte_array_len(cram_codec_huffman_single(T_INT, fixed), cram_codec_external(T_BYTE, key));
        else if ((type == 'Z' || type == 'H') && kv.second.stop)
            codec = cram_codec_byte_array_stop('\t', key);
        else
            codec = cram_codec_byte_array_len(cram_codec_external(T_INT, key | kLenIdBit), cram_codec_external(T_BYTE, key));
        e.h->tag_codecs[key].reset(codec);
    }
    e.h->TD.assign(e.tdIndex.size(), {});
    for (auto& kv : e.tdIndex) e.h->TD[size_t(kv.second)] = kv.first;
    c->comp_hdr_block = cram_encode_compression_header(fd, e.h);
    if (!c->comp_hdr_block) return -1;
    // Blocks: drop constant series; then each block's compressor.
    const int L = fd->level;
    int M = M_GZIP | M_GZIP_RLE;
    if (fd->use_bz2) M |= M_BZIP2;
    if (fd->use_rans && major_version(fd->version) >= 3) M |= M_RANS0 | M_RANS1;
    if (fd->use_lzma) M |= M_LZMA;
    const int MF = L > 5 ? M : (M & ~(M_GZIP | M_BZIP2 | M_LZMA));
    struct Job {
        cram_block* b;
        cram_metrics* m;
        int set;
        int level;
    };
    std::vector<Job> jobs;
    for (cram_slice* s : c->slices) {
        std::vector<cram_block*> kept;
        for (cram_block* b : s->blocks) {
            if (b->content_type == EXTERNAL && std::find(dropped.begin(), dropped.end(), b->content_id) != dropped.end()) {
                cram_free_block(b);
                continue;
            }
            kept.push_back(b);
        }
        s->blocks = kept;
        s->hdr.block_content_ids.clear();
        for (cram_block* b : s->blocks) {
            s->hdr.block_content_ids.push_back(b->content_id);
            const int id = b->content_id;
            if (b->content_type == CORE) {
                jobs.push_back({b, nullptr, L > 5 && b->byte > 500 ? M_GZIP : 0, 1});
            } else if (id == DS_RN + 1) {
                jobs.push_back({b, &c->metrics[DS_RN], M & ~(M_RANS0 | M_GZIP_RLE), L < 9 ? L : 9});
            } else if (id == DS_QS + 1 || id == DS_BA + 1 || id == DS_BB + 1 || id == DS_IN + 1) {
                int ds = id - 1;
                if (L == 0) jobs.push_back({b, nullptr, 0, 0});
                else if (L == 1 && ds == DS_QS) jobs.push_back({b, &c->metrics[ds], MF, 1});
                else jobs.push_back({b, &c->metrics[ds], M, L <= 2 ? 1 : L});
            } else if (id > DS_END && id != kEmbedId) {
                jobs.push_back({b, &c->tag_metrics[id], L == 0 ? 0 : M, L == 1 ? 1 : L});
            } else if (id == DS_NS + 1) {
                jobs.push_back({b, &c->metrics[DS_NS], M, L});
            } else {
                cram_metrics* m = id >= 1 && id <= DS_END ? &c->metrics[id - 1] : &c->metrics[DS_ref];
                jobs.push_back({b, m, MF, L});
            }
        }
    }
    // The blocks of one metrics go in slice order, as each trial informs
    // the next; such groups are independent and share the pool.
    std::vector<std::vector<size_t>> groups;
    std::vector<size_t> groupBytes;
    {
        std::map<const cram_metrics*, size_t> groupOf;
        for (size_t j = 0; j < jobs.size(); ++j) {
            size_t g;
            auto it = jobs[j].m ? groupOf.find(jobs[j].m) : groupOf.end();
            if (it != groupOf.end()) {
                g = it->second;
            } else {
                g = groups.size();
                groups.emplace_back();
                groupBytes.push_back(0);
                if (jobs[j].m) groupOf.emplace(jobs[j].m, g);
            }
            groups[g].push_back(j);
            groupBytes[g] += jobs[j].b->byte;
        }
    }
    auto runGroup = [&jobs, fd](const std::vector<size_t>& g) {
        for (size_t j : g)
            if (cram_compress_block(fd, jobs[j].b, jobs[j].m, jobs[j].set, jobs[j].level) < 0) return -1;
        return 0;
    };
    std::vector<size_t> order(groups.size());
    for (size_t g = 0; g < order.size(); ++g) order[g] = g;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return groupBytes[x] > groupBytes[y]; });
    int failed = 0;
    if (fd->pool && order.size() > 1) {
        // The largest groups are queued first; this thread takes the rest
        // of the queue, then waits for the groups others took.
        std::vector<std::future<int>> pending;
        pending.reserve(order.size());
        for (size_t g : order) pending.push_back(fd->pool->submit([&runGroup, &groups, g] { return runGroup(groups[g]); }));
        for (auto& f : pending)
            if (fd->pool->wait(f) < 0) failed = 1;
    } else {
        for (size_t g : order)
            if (runGroup(groups[g]) < 0) failed = 1;
    }
    if (failed) return -1;
    int64_t length = cram_block_size(c->comp_hdr_block, fd->version);
    c->landmark.clear();
    for (cram_slice* s : c->slices) {
        s->hdr.num_blocks = int32_t(s->blocks.size());
        s->hdr_block = cram_encode_slice_header(fd, &s->hdr);
        c->landmark.push_back(int32_t(length));
        s->header_size = cram_block_size(s->hdr_block, fd->version);
        s->data_size = 0;
        for (cram_block* b : s->blocks) s->data_size += cram_block_size(b, fd->version);
        length += s->header_size + s->data_size;
    }
    c->length = int32_t(length);
    c->num_landmarks = int32_t(c->landmark.size());
    c->curr_slice = int32_t(c->slices.size());
    c->num_records = n;
    c->num_bases = bases;
    c->num_blocks = 1;
    for (cram_slice* s : c->slices) c->num_blocks += 1 + s->hdr.num_blocks;
    c->multi_seq = containerRef == -2;
    c->ref_seq_id = containerRef;
    if (containerRef >= 0 && cStart != INT64_MAX) {
        c->ref_seq_start = int32_t(cStart);
        c->ref_seq_span = int32_t(cEnd - cStart + 1);
    } else {
        c->ref_seq_start = 0;
        c->ref_seq_span = 0;
    }
    if (containerRef == -2 && fd->verbose) fprintf(stderr, "Multi-ref container\n");
    // The records' memory serves the next containers.
    cram_container_release_records(c);
    c->curr_c_rec = 0;
    return 0;
}

}  // namespace cramfmt
