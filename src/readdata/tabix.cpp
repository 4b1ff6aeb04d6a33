/*
 * Builds, joins, queries, saves and loads .tbi indices, which lead from a reference range to the
 * file offsets of the records in it. For each contig an Index keeps lists of offset chunks by bin,
 * in six levels of bin width, and a linear table with one offset per 16 kb window. Records must be
 * added by rising start and parts merged in file order, since both tables rely on offsets that
 * grow with position. A query collects chunks from the bins and uses the linear table to drop
 * those that end too early. Saving first folds small bins into their parents; loading checks the
 * structure as it rebuilds the tables.
 */
#include "readdata/tabix.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"

namespace {

const char kTabixMagic[4] = {'T', 'B', 'I', 1};
// Bin widths as powers of two, from one bin of 2^29 bases down to 16384 bases; each level is eight
// times finer than the one before it.
const int kLevelShifts[6] = {29, 26, 23, 20, 17, 14};
// Bins above this are not part of the scheme; htslib stores per-contig
// statistics in the pseudo-bin 37450.
const uint32_t kMaxBin = 4681 + 32768 - 1;

// The number of bins in all wider levels, which are numbered first: shift 29 gives 0, shift 26
// gives 1, shift 17 gives 4095 / 7 = 585 and shift 14 gives 32767 / 7 = 4681.
inline uint32_t firstBinOfShift(int shift) { return ((1u << (29 - shift)) - 1) / 7; }

// Sorts chunks and joins those that overlap or touch (close decides).
template <class Close>
void sortAndMerge(Tabix::ChunkList& list, Close close) {
    // Also keeps an empty list empty, which the resize to kept + 1 at the end would not.
    if (list.size() < 2) return;
    std::sort(list.begin(), list.end());
    size_t kept = 0;
    for (size_t i = 1; i < list.size(); ++i) {
        if (close(list[kept], list[i])) {
            list[kept].second = std::max(list[kept].second, list[i].second);
        } else {
            list[++kept] = list[i];
        }
    }
    list.resize(kept + 1);
}

}  // namespace

// Gives the smallest bin that holds the whole half-open range; an empty range counts as one base.
// For 20000 to 40000 the 16 kb windows are 1 and 2, which differ, but both ends lie in window 0 of
// shift 17, so the bin is 585. A range that crosses a border at every level falls into bin 0.
uint32_t tabixBin(uint32_t begin, uint32_t end) {
    uint32_t last = end > begin ? end - 1 : begin;
    for (int level = 5; level >= 1; --level) {
        int shift = kLevelShifts[level];
        if (begin >> shift == last >> shift) return firstBinOfShift(shift) + (begin >> shift);
    }
    return 0;
}

// ---- Tabix::Index ----------------------------------------------------------

void Tabix::Index::add(uint32_t begin, uint32_t end, off_t position) {
    // Records must come by rising start. The record's data runs from current, where the previous
    // call ended, to position.
    GENOME_INDEX_CHECK(begin >= lastBegin, "s >= pos");
    uint32_t last = end > begin ? end - 1 : begin;
    // Tested before either table changes, so a refused record leaves the index as it was.
    if (last >= kTabixMaxPosition) {
        throw std::runtime_error("Cannot index contig " + name + " at position " + std::to_string(begin + 1) +
                                 ": a .tbi index holds positions up to " + std::to_string(kTabixMaxPosition));
    }
    // Windows before the first record are not stored; a first record at 40000 gives base 2.
    if (linear.empty()) linearBase = (int32_t)(begin >> 14);
    int64_t need = (int64_t)(last >> 14) - linearBase + 1;
    // This record is the first to reach the new windows, so they get the offset where it starts;
    // windows already present keep their earlier offset. With base 2 and one entry, a record from
    // 60000 to 70000 ends in window 4, so need is 3 and windows 3 and 4 are added.
    if (need > (int64_t)linear.size()) linear.resize(need, current);

    uint32_t bin = tabixBin(begin, end);
    if (lastBin == (int64_t)bin) {
        // A run of records in one bin is one chunk, which just grows at its end. The cached list
        // spares the lookup; it is null after a merge or fold, and then the bin is looked up
        // again.
        ChunkList& list = lastList.list ? *lastList.list : bins[bin];
        list.back().second = position;
        lastList.list = &list;
    } else {
        ChunkList& list = bins[bin];
        list.emplace_back(current, position);
        lastBin = bin;
        lastList.list = &list;
    }
    current = position;
    lastBegin = begin;
    ++count;
}

// Appends the index of the part that follows in the file. The offsets of the other index go
// through the translator before they are stored, and an index without records adds nothing. An
// index of another type makes the cast throw.
void Tabix::Index::add(const ContigIndex& otherBase, const BlockMap& map) {
    const Index& other = dynamic_cast<const Index&>(otherBase);
    if (other.count < 1) return;
    count += other.count;
    PositionTranslator translate(map, other.start, current);

    if (!other.linear.empty()) {
        int64_t from = (int64_t)linearBase + (int64_t)linear.size();
        int64_t to = (int64_t)other.linearBase + (int64_t)other.linear.size();  // exclusive
        // Windows that both parts cover keep this index's offset, as its records come first. Those
        // between the two take the other's first entry: with own windows 0 to 2 and the other's 5
        // and 6, the loop fills 3 to 6, and 3, 4 and 5 get the same offset.
        for (int64_t i = from; i < to; ++i) {
            int64_t v = i < other.linearBase ? other.linear.front() : other.linear[i - other.linearBase];
            if (i - linearBase >= (int64_t)linear.size()) linear.resize(i - linearBase + 1, 0);
            linear[i - linearBase] = translate(v);
        }
    }
    // The next record or part continues from the translated end of this one.
    current = translate(other.current);

    for (const auto& b : other.bins) {
        if (b.second.empty()) continue;
        ChunkList& mine = bins[b.first];
        for (const auto& c : b.second) {
            int64_t first = translate(c.first);
            int64_t second = translate(c.second);
            mine.emplace_back(first, second);
        }
    }
    lastBin = bins.empty() ? -1 : (int64_t)bins.rbegin()->first;
    lastList.list = nullptr;
}

// Appends the chunks that may hold records of the half-open range and returns 1, or returns 0 and
// leaves chunks unchanged when there are none. Chunks may also hold records outside the range,
// which the reader has to skip.
int Tabix::Index::query(uint32_t begin, uint32_t end, Chunks* chunks) const {
    if (end > kTabixMaxPosition) end = kTabixMaxPosition;
    if (begin >= end) return 0;
    int64_t minOffset = 0;
    if (!linear.empty()) {
        int64_t w = (int64_t)(begin >> 14) - linearBase;
        // A begin before the first stored window uses the first entry, one past the last uses the
        // last. No record that overlaps the range starts before this offset, so chunks ending at
        // or before it can be left out.
        w = std::clamp<int64_t>(w, 0, (int64_t)linear.size() - 1);
        minOffset = linear[w];
    }
    size_t before = chunks->size();
    for (int shift : kLevelShifts) {
        uint32_t first = firstBinOfShift(shift);
        // Bins of one level that touch the range have consecutive numbers. For 20000 to 40000
        // these are 4682 and 4683 at shift 14, and 585 at shift 17. Wider levels must be searched
        // too, since records that cross a border are stored there.
        auto it = bins.lower_bound(first + (begin >> shift));
        auto stop = bins.upper_bound(first + ((end - 1) >> shift));
        for (; it != stop; ++it) {
            for (const auto& c : it->second) {
                // Offsets are unsigned 64-bit values kept in signed fields, hence the casts here
                // and in the sort.
                if ((uint64_t)c.second > (uint64_t)minOffset) chunks->emplace_back(c.first, c.second);
            }
        }
    }
    if (chunks->size() == before) return 0;
    // Chunks were gathered level by level, not in file order. Only those of this query are sorted;
    // what the caller already had in the vector stays in front.
    ChunkList found(chunks->begin() + before, chunks->end());
    std::sort(found.begin(), found.end(), [](const std::pair<int64_t, int64_t>& a, const std::pair<int64_t, int64_t>& b) {
        return (uint64_t)a.first != (uint64_t)b.first ? (uint64_t)a.first < (uint64_t)b.first
                                                       : (uint64_t)a.second < (uint64_t)b.second;
    });
    chunks->resize(before);
    for (const auto& c : found) {
        // Joins chunks that overlap or touch, so that no stretch of the file is read twice: (100,
        // 200), (150, 300) and (300, 400) become (100, 400).
        if (chunks->size() > before && (uint64_t)c.first <= (uint64_t)chunks->back().second) {
            if ((uint64_t)c.second > (uint64_t)chunks->back().second) chunks->back().second = c.second;
        } else {
            chunks->emplace_back(c.first, c.second);
        }
    }
    return 1;
}

// Takes the first records off the front of the contig, with position as the offset where the
// remaining ones begin. Linear entries rise, so the loop can stop at the first that is not below
// position.
void Tabix::Index::trim(int records, off_t position) {
    count -= records;
    for (auto& v : linear) {
        if (v >= position) break;
        v = position;
    }
    for (auto& b : bins) {
        ChunkList& list = b.second;
        size_t drop = 0;
        while (drop < list.size() && list[drop].second <= position) ++drop;
        // Chunks wholly before position go, and one that spans it is cut to start there. A bin may
        // be left with an empty list, which merging skips and fold erases.
        list.erase(list.begin(), list.begin() + drop);
        if (!list.empty() && list.front().first <= position) list.front().first = position;
    }
    start = position;
}

// Moves the chunks of bins that span little of the file into their parent bins, so that the index
// has fewer bins. A threshold of 0 turns this off.
void Tabix::Index::fold(int64_t threshold, bool bgzf) {
    if (threshold == 0 || bins.size() <= 1) return;
    auto close = [bgzf](const std::pair<int64_t, int64_t>& kept, const std::pair<int64_t, int64_t>& c) {
        // In BGZF offsets the upper 48 bits are the address of the compressed block. Chunks that
        // meet in one block are joined, because that block must be decompressed whole anyway.
        return bgzf ? (kept.second >> 16) >= (c.first >> 16) : kept.second >= c.first;
    };
    // The finest level goes first, so a parent already holds what its children gave it when its
    // own span is measured.
    for (int level = 5; level >= 1; --level) {
        int shift = kLevelShifts[level];
        uint32_t first = firstBinOfShift(shift);
        uint32_t limit = first + (1u << (29 - shift));
        auto it = bins.lower_bound(first);
        while (it != bins.end() && it->first < limit) {
            ChunkList& list = it->second;
            if (list.empty()) {
                it = bins.erase(it);
                continue;
            }
            int64_t span = bgzf ? (list.back().second >> 16) - (list.front().first >> 16)
                                : list.back().second - list.front().first;
            if (span >= threshold) {
                ++it;
                continue;
            }
            // Eight neighbouring bins share a parent: 4682 goes to 585, and 585 to 73. The
            // parent's number lies below this level's range, so adding it does not disturb the
            // walk.
            ChunkList& parent = bins[(it->first - 1) / 8];
            parent.insert(parent.end(), list.begin(), list.end());
            // The parent must be in file order again, since its span is taken from its first and
            // last chunk.
            sortAndMerge(parent, close);
            it = bins.erase(it);
        }
    }
    lastBin = bins.empty() ? -1 : (int64_t)bins.rbegin()->first;
    lastList.list = nullptr;
}

// ---- Tabix -----------------------------------------------------------------

Tabix::Tabix(const Options& opts) : GenomeIndex(opts), foldThreshold(opts.sharded ? 0 : 65536) {}

// The copy gets the contigs, header and fold threshold but none of the indexed records. The
// threshold is set by hand because the constructor derives it from the default options passed
// here.
GenomeIndex* Tabix::clone() const {
    Tabix* t = new Tabix(Options());
    t->setContigs(contigs);
    t->header = header;
    t->foldThreshold = foldThreshold;
    return t;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) const { return new Index(name); }

namespace {

std::string baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

struct Preset {
    const char* name;
    int32_t format, col_seq, col_beg, col_end, meta;
};
// Columns count from 1. The sam and vcf rows name one column for both begin and end, as these
// formats have no plain end column.
const Preset kPresets[] = {
    {"sam", 1, 3, 4, 4, '@'},
    {"vcf", 2, 1, 2, 2, '#'},
    {"bed", 0x10000, 1, 2, 3, '#'},
    {"gff", 0, 1, 4, 5, '#'},
};

const char* handleReason(IOHandle* h) { return h->error_code() ? h->error_text() : "file truncated"; }

// Set when a read of the loader met the end of the file.
thread_local bool shortRead = false;

// Reads exactly n bytes; false on a short read or an error.
bool readExact(IOHandle* h, void* buffer, size_t n) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        ssize_t r = h->read_across(p, n);
        // Lets load tell a truncated file from a corrupted one when no I/O error is set.
        if (r == 0) shortRead = true;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool readInt32(IOHandle* h, int32_t& v) {
    unsigned char b[4];
    if (!readExact(h, b, 4)) return false;
    v = (int32_t)readLE32(b);
    return true;
}

bool readInt64(IOHandle* h, int64_t& v) {
    unsigned char b[8];
    if (!readExact(h, b, 8)) return false;
    v = (int64_t)readLE64(b);
    return true;
}

}  // namespace

// Writes path + ".tbi" through BGZF. After the file is open, a failure prints its reason and skips
// the later steps, but the handle is still closed and deleted.
bool Tabix::save(const char* path) {
    std::string indexPath = std::string(path) + ".tbi";
    BGZFHandle prototype;
    IOHandle* out = prototype.open(indexPath.c_str(), "w");
    if (!out) {
        fprintf(stderr, "Failed to create tabix file %s: %s\n", indexPath.c_str(), strerror(errno));
        return false;
    }

    std::string base = baseName(path);
    bool bgzfData = false;
    // Without the suffix the real extension shows: "a.vcf.gz" gives "vcf". A name without a dot
    // counts as vcf, and an extension outside the presets leaves the header's defaults. The flag
    // also tells fold how to measure offsets.
    if (endsWith(base, ".gz")) {
        base.resize(base.size() - 3);
        bgzfData = true;
    }
    std::string formatName = options.format;
    if (formatName.empty()) {
        size_t dot = base.rfind('.');
        formatName = dot == std::string::npos ? "vcf" : base.substr(dot + 1);
    }

    header = Header();
    memcpy(&header.magic, kTabixMagic, 4);
    for (const Preset& p : kPresets) {
        if (strcasecmp(p.name, formatName.c_str()) == 0) {
            header.format = p.format;
            header.col_seq = p.col_seq;
            header.col_beg = p.col_beg;
            header.col_end = p.col_end;
            header.meta = p.meta;
            break;
        }
    }
    // The file ties names to index blocks by position alone, so both are written from this one
    // list. The name length includes the closing nulls: "chr1" and "chr2" give 2 names and 10
    // bytes.
    std::vector<Index*> listed;
    std::string names;
    for (const Contig& c : contigs) {
        auto it = indices.find(c.name);
        if (it == indices.end() || !it->second) continue;
        listed.push_back(static_cast<Index*>(it->second));
        names.append(c.name);
        names.push_back('\0');
    }
    header.n_ref = (int32_t)listed.size();
    header.l_nm = (int32_t)names.size();

    // Folding changes the indices in memory and must come before the bin counts are written.
    for (Index* idx : listed) idx->fold(foldThreshold, bgzfData);

    bool ok = true;
    std::string buf(kTabixMagic, 4);
    for (int32_t v : {header.n_ref, header.format, header.col_seq, header.col_beg, header.col_end, header.meta,
                      header.skip, header.l_nm})
        appendLE32(buf, (uint32_t)v);
    if (out->write(buf.data(), buf.size()) != (ssize_t)buf.size()) {
        fprintf(stderr, "Failed to save header to tabix file %s: %s\n", indexPath.c_str(), handleReason(out));
        ok = false;
    }

    if (ok) {
        buf = names;
        for (Index* idx : listed) {
            appendLE32(buf, (uint32_t)idx->bins.size());
            for (const auto& b : idx->bins) {
                appendLE32(buf, b.first);
                appendLE32(buf, (uint32_t)b.second.size());
                for (const auto& c : b.second) {
                    appendLE64(buf, (uint64_t)c.first);
                    appendLE64(buf, (uint64_t)c.second);
                }
            }
            // The file's windows start at 0, so those before linearBase are written with the first
            // offset. Base 2 with three entries gives five windows, the first three of them equal.
            int32_t nIntv = idx->linear.empty() ? 0 : idx->linearBase + (int32_t)idx->linear.size();
            appendLE32(buf, (uint32_t)nIntv);
            for (int32_t j = 0; j < nIntv; ++j) {
                int64_t v = j < idx->linearBase ? idx->linear.front() : idx->linear[j - idx->linearBase];
                appendLE64(buf, (uint64_t)v);
            }
            // Keep the buffer small on large genomes.
            if (buf.size() > (1u << 20)) {
                if (out->write(buf.data(), buf.size()) != (ssize_t)buf.size()) break;
                buf.clear();
            }
        }
        if (out->error_code() || out->write(buf.data(), buf.size()) != (ssize_t)buf.size()) {
            fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", indexPath.c_str(), handleReason(out));
            ok = false;
        }
    }

    if (ok) {
        buf.clear();
        appendLE64(buf, n_no_coor);
        if (out->write(buf.data(), buf.size()) != (ssize_t)buf.size()) {
            fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", indexPath.c_str(), handleReason(out));
            ok = false;
        }
    }
    // The buffered blocks and the end-of-file block are written here: a full
    // disk must not leave a truncated index behind a successful save.
    if (out->close() < 0 && ok) {
        fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", indexPath.c_str(), handleReason(out));
        ok = false;
    }
    delete out;
    return ok;
}

// Reads the names and then one block per contig in the same order. After false, contigs and
// indices may hold a partly read state, and the indices made so far stay in the map.
bool loadIndices(IOHandle* handle, std::vector<Contig>& contigs,
                 std::map<std::string, GenomeIndex::ContigIndex*>& indices, const Tabix::Header& header) {
    if (header.n_ref < 0 || header.l_nm < 0 || (header.n_ref > 0) != (header.l_nm > 0)) return false;

    // Names: read in pieces so that a bogus length cannot make us allocate
    // more than the file holds.
    std::string names;
    while ((int64_t)names.size() < header.l_nm) {
        size_t piece = std::min<size_t>(header.l_nm - names.size(), 65536);
        size_t old = names.size();
        names.resize(old + piece);
        if (!readExact(handle, &names[old], piece)) return false;
    }
    std::vector<Tabix::Index*> order;
    size_t pos = 0;
    while ((int32_t)order.size() < header.n_ref && pos < names.size()) {
        size_t nul = names.find('\0', pos);
        if (nul == std::string::npos) return false;
        std::string name = names.substr(pos, nul - pos);
        pos = nul + 1;
        auto ins = indices.emplace(name, nullptr);
        // The contig's name borrows the key inside the map, which keeps its address while the
        // entry exists. A name already in the map without an index is filled in but not listed a
        // second time.
        if (ins.second) {
            Contig c;
            c.name = ins.first->first.c_str();
            contigs.push_back(c);
        } else if (ins.first->second) {
            return false;  // a contig named twice
        }
        Tabix::Index* idx = new Tabix::Index(name.c_str());
        // Start and current begin at opposite extremes and close in on the lowest and highest
        // offset of the chunks read below.
        idx->start = std::numeric_limits<int64_t>::max();
        idx->current = 0;
        ins.first->second = idx;
        order.push_back(idx);
    }
    // Left-over name bytes or too few names mean that the two header counts disagree with the
    // data.
    if (pos != names.size() || (int32_t)order.size() != header.n_ref) return false;

    for (Tabix::Index* idx : order) {
        int32_t nBin;
        if (!readInt32(handle, nBin) || nBin < 0) return false;
        for (int32_t i = 0; i < nBin; ++i) {
            int32_t bin, nChunk;
            if (!readInt32(handle, bin) || !readInt32(handle, nChunk) || nChunk < 0) return false;
            bool real = (uint32_t)bin <= kMaxBin;
            Tabix::ChunkList* list = real ? &idx->bins[(uint32_t)bin] : nullptr;
            for (int32_t k = 0; k < nChunk; ++k) {
                int64_t first, second;
                if (!readInt64(handle, first) || !readInt64(handle, second)) return false;
                // The pairs of a bin outside the scheme must still be read to reach the next bin,
                // but they are statistics and would spoil the offset range.
                if (!real) continue;
                if ((uint64_t)second < (uint64_t)first) return false;  // a chunk that ends before it begins
                list->emplace_back(first, second);
                if ((uint64_t)first < (uint64_t)idx->start) idx->start = first;
                if ((uint64_t)second > (uint64_t)idx->current) idx->current = second;
            }
            // After loading, count holds chunks rather than records. It is above zero once the
            // contig has data, which is what merging tests.
            if (real) idx->count += nChunk;
        }
        int32_t nIntv;
        if (!readInt32(handle, nIntv) || nIntv < 0) return false;
        idx->linearBase = 0;
        for (int32_t j = 0; j < nIntv; ++j) {
            int64_t v;
            if (!readInt64(handle, v)) return false;
            idx->linear.push_back(v);
        }
        // Each 16 kb window's entry is the offset of the first record that
        // overlaps it: rising (0 for none) and inside the contig's data. A
        // larger one makes a query pass over the window's records.
        uint64_t last = 0;
        for (int64_t v : idx->linear) {
            if (v == 0) continue;
            if ((uint64_t)v < last || (uint64_t)v > (uint64_t)idx->current) return false;
            last = (uint64_t)v;
        }
    }
    return true;
}

// Reads the parts in the order in which save writes them. The result is false, with a message, on
// an open or read error and on a malformed file.
bool Tabix::load(const char* path) {
    std::string indexPath = std::string(path) + ".tbi";
    BGZFHandle prototype;
    IOHandle* in = prototype.open(indexPath.c_str(), "r");
    if (!in) {
        fprintf(stderr, "Failed to open tabix file %s: %s\n", indexPath.c_str(), strerror(errno));
        return false;
    }
    struct Closer {
        IOHandle* h;
        ~Closer() { delete h; }
    } closer{in};

    char magic[4];
    ssize_t got = in->read_across(magic, 4);
    if (got < 0) {
        fprintf(stderr, "Failed to load header from tabix file %s: %s\n", indexPath.c_str(), handleReason(in));
        return false;
    }
    if (got != 4 || memcmp(magic, kTabixMagic, 4) != 0) {
        fprintf(stderr, "File %s is not a tabix file\n", indexPath.c_str());
        return false;
    }
    memcpy(&header.magic, magic, 4);
    // The order is that of the file and must match the list in save.
    int32_t* fields[] = {&header.n_ref, &header.format, &header.col_seq, &header.col_beg,
                         &header.col_end, &header.meta,  &header.skip,    &header.l_nm};
    for (int32_t* f : fields) {
        if (!readInt32(in, *f)) {
            fprintf(stderr, "Failed to load header from tabix file %s: %s\n", indexPath.c_str(), handleReason(in));
            return false;
        }
    }
    // The flag bit is cleared so that it does not hide the format number. Formats other than 1 and
    // 2 leave options.format alone.
    int32_t fmt = header.format & ~0x10000;
    if (fmt == 1) options.format = "sam";
    if (fmt == 2) options.format = "vcf";
    std::string base = baseName(path);
    bool gvcf = options.format == "vcf" && (endsWith(base, ".g.vcf.gz") || endsWith(base, ".gvcf.gz"));

    // The flag is kept per thread and may still be set from an earlier load.
    shortRead = false;
    if (!loadIndices(in, contigs, indices, header)) {
        fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", indexPath.c_str(),
                in->error_code() ? in->error_text() : shortRead ? "file truncated" : "file corrupted");
        return false;
    }
    count = 0;
    for (auto& it : indices) {
        if (!it.second) continue;
        Index* idx = static_cast<Index*>(it.second);
        count += idx->count;
        // Bins of a gVCF that span less than 256 KiB of compressed data are folded, in memory
        // only, so that queries visit fewer bins.
        if (gvcf && idx->bins.size() > 1) idx->fold(0x40000, true);
    }

    unsigned char trailer[8];
    got = in->read_across(trailer, 8);
    // The trailer is optional: a file that ends before it still loads, and only a read error
    // fails.
    if (got == 8) {
        n_no_coor = readLE64(trailer);
    } else if (in->error_code()) {
        fprintf(stderr, "Failed to load trailer from tabix file %s: %s\n", indexPath.c_str(), in->error_text());
        return false;
    }
    return true;
}
