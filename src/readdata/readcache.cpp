/*
 * Keeps a sliding window of reads from several BAM inputs, merged into one coordinate-ordered
 * list. setContig picks the contig, advance moves the window and fills it through fill, drainHeap
 * and makeRead, and getReads then hands out pointers to the reads that overlap a range. Unplaced
 * reads take a shorter path: fillUnmapped loads a batch and getAllReads returns it. The reads stay
 * owned by the cache, so pointers handed out die once advance, clear or a new batch frees them.
 * The release and lookup loops stop at the first read past their bound, so they rely on the list
 * staying sorted by position.
 */
#include "readdata/readcache.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

// ---------------------------------------------------------------------------
// ReadList

void ReadList::freeAll() {
    for (Read** r = begin(); r != end(); ++r) delete *r;
    items_.clear();
    head_ = 0;
    ++generation_;
}

// Closes the holes left by freed reads among the first `prefix` slots; `removed` must equal the
// number of null slots there. Survivors slide towards the back, so the reads behind the prefix are
// not moved. For [a, null, b, null, c] with prefix 5 and removed 2, the slots become [.., .., a,
// b, c] and head_ grows by 2.
void ReadList::compactPrefix(size_t prefix, size_t removed) {
    if (!removed) return;
    ++generation_;
    Read** base = begin();
    size_t write = prefix;
    // Walking backwards keeps the order and is what makes the move work in place: write stays at
    // or above k, so no slot is overwritten before it is read.
    for (size_t k = prefix; k-- > 0;)
        if (base[k]) base[--write] = base[k];
    head_ += removed;
    if (head_ == items_.size()) {
        items_.clear();
        head_ = 0;
    } else if (head_ >= 4096 && head_ * 2 >= items_.size()) {
        // Reclaim the released front once it outweighs the live reads.
        items_.erase(items_.begin(), items_.begin() + ptrdiff_t(head_));
        head_ = 0;
    }
}

// ---------------------------------------------------------------------------
// ReadCache

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs) {
    header.merge(inputs);
    // One state per input, in input order: the index i is also used for header.inputTids[i] and as
    // the input number given to makeRead.
    for (BAMHandle* h : inputs) fetchStates.push_back(FetchStateRegistry::create(h));
    rgInfo.resize(header.readGroups.size());
    heap_.reserve(inputs.size());
}

ReadCache::~ReadCache() { reads.freeAll(); }

// Chooses for each read group the table, and the group and platform numbers inside it, that
// makeRead looks up later. A group that cannot be matched keeps a default entry. `report` silences
// the warnings only; a group found in two tables still prints its error and throws.
void ReadCache::setQualCal(const std::vector<QualCalTable*>& list, bool report) {
    tables = list;
    rgInfo.assign(header.readGroups.size(), QualCalRGInfo());
    bool conflict = false;
    int recalibrated = 0;
    // A table made from other reads (or before a group had its PL) covers
    // only some groups: each group left as it is gets its own warning, or a
    // partial mismatch would pass unseen beside the groups recalibrated.
    std::vector<std::string> unrecalibrated;
    std::string names;
    for (size_t t = 0; t < tables.size(); ++t)
        names += (t ? " or " : "") + (tables[t]->path.empty() ? "the QualCal table" : tables[t]->path);
    auto known = [&](const std::string& id) {
        return std::any_of(tables.begin(), tables.end(),
                           [&](const QualCalTable* t) { return t->readGroupIndex(id) >= 0; });
    };
    for (const ReadGroup& r : header.readGroups) {
        QualCalRGInfo& e = rgInfo[r.index];
        if (tables.empty()) continue;
        if (!r.platform) {
            unrecalibrated.push_back(std::string("read group ") + r.id +
                                     (known(r.id) ? " has no platform (PL)" : " is not in " + names));
            continue;
        }
        int tableIndex = -1;
        int rgIndex = -1;
        std::string id = r.id;
        for (size_t t = 0; t < tables.size(); ++t) {
            int k = tables[t]->readGroupIndex(id);
            if (k < 0) continue;
            // The loop carries on after a conflict so that the other conflicting groups are
            // printed too before the throw below.
            if (tableIndex >= 0) {
                fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", r.id);
                conflict = true;
            }
            tableIndex = int(t);
            rgIndex = k;
        }
        if (tableIndex < 0) {
            unrecalibrated.push_back(std::string("read group ") + r.id + " is not in " + names);
            continue;
        }
        int platform = tables[tableIndex]->platformIndex(r.platform);
        if (platform < 0) {
            if (report)
                fprintf(stderr,
                        "Warning: read group %s has an unknown platform %s, quality correction will "
                        "not be applied\n",
                        r.id, r.platform);
            continue;
        }
        e.table = tableIndex;
        e.readGroup = rgIndex;
        e.platform = platform;
        ++recalibrated;
    }
    if (conflict) throw std::invalid_argument("Conflicting QualCal tables");
    if (!report) return;
    for (const std::string& what : unrecalibrated)
        fprintf(stderr, "Warning: %s: its qualities are left as they are\n", what.c_str());
    if (recalibrated == 0)
        fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
}

// Selecting the current contig again keeps the loaded window. A null or unknown name empties the
// cache and leaves contig at -1, the state in which fill does nothing and makeRead treats reads as
// unplaced.
const Contig* ReadCache::setContig(const char* name) {
    auto it = name ? header.contigIndex.find(name) : header.contigIndex.end();
    if (it == header.contigIndex.end()) {
        contig = -1;
        clear();
        return nullptr;
    }
    if (it->second != contig) {
        clear();
        contig = it->second;
    }
    return &header.contigs[contig];
}

void ReadCache::clear() {
    reads.freeAll();
    windowStart = 0;
    windowEnd = 0;
    askedEnd_ = 0;
}

// Moves the window to begin at `start` and makes sure reads are loaded up to `end` at least.
// `reach` caps how far the fetch may run ahead, but not below `end`. From an empty cache, start
// 100, end 200 and a large reach load up to 16384; a later window 10000 to 10100 then needs no
// fetch.
void ReadCache::advance(uint32_t start, uint32_t end, uint32_t reach) {
    uint32_t oldStart = windowStart, oldEnd = windowEnd;
    if (start < windowStart) {
        // Going back: start over from nothing.
        reads.freeAll();
        oldStart = oldEnd = 0;
        windowEnd = 0;
        askedEnd_ = 0;
    }
    // Must be worked out before askedEnd_ takes in the new end. It compares with what callers
    // asked for, not with windowEnd, which the fetch ahead may have pushed much further.
    const bool skipping = askedEnd_ > 0 && start > askedEnd_;
    askedEnd_ = std::max(askedEnd_, end);
    windowStart = std::max(oldStart, start);
    if (windowStart > oldStart) releaseBefore(windowStart);
    if (oldEnd < end) {
        // Fetch well ahead so that each input is sought at most once per
        // 16384 bases, however short the windows.
        uint64_t ahead = uint64_t(oldEnd) + 0x4000;
        // Windows that skip stretches (sparse intervals, or the shards
        // between went to other workers) get only what they ask for when
        // every input reads on over the gap without the index: the skipped
        // records are passed over, not made into reads nobody asks for.
        if (skipping && readsOnOver(start > oldEnd ? start - oldEnd : 0)) ahead = end;
        ahead = std::min<uint64_t>(ahead, std::max(reach, end));
        uint32_t fillEnd = uint32_t(std::min<uint64_t>(std::max<uint64_t>(ahead, end), UINT32_MAX));
        // Begins where the last fill stopped, or at the window start after a jump. oldEnd goes
        // along as well, because a read that starts inside the jumped gap may still reach into the
        // window.
        fill(std::max(windowStart, oldEnd), fillEnd, oldEnd);
        windowEnd = fillEnd;
    }
}

// Frees reads that end at or before `start`. A long read that still covers it stays while shorter
// ones behind it go: with start 1000, reads 900-1000, 910-1200 and 950-990 leave only the second.
// A position of -1 turns into the largest unsigned value and ends the loop, so unplaced reads are
// not freed here.
void ReadCache::releaseBefore(uint32_t start) {
    Read** base = reads.begin();
    size_t n = reads.size(), k = 0, freed = 0;
    for (; k < n; ++k) {
        Read* r = base[k];
        if (uint32_t(r->pos) >= start) break;
        if (coveredEnd(r) <= start) {
            delete r;
            base[k] = nullptr;
            ++freed;
        }
    }
    reads.compactPrefix(k, freed);
}

// advance calls this before it updates windowEnd, so the test is whether each input's state
// stopped exactly where the previous fill ended. Inputs without the contig do not count.
bool ReadCache::readsOnOver(uint32_t gap) const {
    if (contig < 0) return false;
    for (size_t i = 0; i < fetchStates.size(); ++i) {
        const BAMHandle::FetchState* fs = fetchStates[i].get();
        if (header.inputTids[i][contig] < 0) continue;
        if (!fs || fs->tid != header.inputTids[i][contig] || fs->end != int32_t(windowEnd) ||
            int64_t(gap) >= fs->readOnReach())
            return false;
    }
    return true;
}

namespace {
// Merge order: true when a's record comes after b's (a min-heap on order).
struct HeapAfter {
    template <class Entry>
    bool operator()(const Entry& a, const Entry& b) const {
        int c = bam_coord_cmp(a.state->record, b.state->record, true, 0);
        // Equal records are ordered by input number, which makes the merge order repeatable.
        return c != 0 ? c > 0 : a.input > b.input;
    }
};
}  // namespace

// Turns up to `limit` records from the states in heap_ into reads, smallest first, and returns how
// many. Callers put in only states that hold a record.
int64_t ReadCache::drainHeap(int64_t limit) {
    int64_t made = 0;
    if (heap_.size() == 1) {
        // One input: its records are already in order.
        HeapEntry e = heap_[0];
        while (made < limit && e.state->record) {
            makeRead(*e.state, e.input);
            e.state->advance();
            ++made;
        }
        if (!e.state->record) heap_.clear();
        return made;
    }
    HeapAfter after;
    std::make_heap(heap_.begin(), heap_.end(), after);
    while (made < limit && !heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), after);
        HeapEntry& e = heap_.back();
        // The read has to be made before the state advances, as advancing replaces the record
        // being copied. pop_heap has moved this entry to the back, where it is either pushed again
        // with its next record or dropped.
        makeRead(*e.state, e.input);
        e.state->advance();
        ++made;
        if (e.state->record)
            std::push_heap(heap_.begin(), heap_.end(), after);
        else
            heap_.pop_back();
    }
    return made;
}

void ReadCache::fill(uint32_t start, uint32_t end, uint32_t minStart) {
    if (contig < 0) return;
    heap_.clear();
    for (size_t i = 0; i < fetchStates.size(); ++i) {
        BAMHandle::FetchState* fs = fetchStates[i].get();
        int32_t t = header.inputTids[i][contig];
        if (!fs || t < 0) continue;
        fs->seek(t, int32_t(start), int32_t(end), int32_t(minStart));
        if (fs->record) heap_.push_back(HeapEntry{fs, int(i)});
    }
    drainHeap(INT64_MAX);
}

// Replaces the cached reads with up to `count` reads without coordinates; fewer come back only
// when the inputs ran out. contig must be -1, as setContig(nullptr) leaves it, or makeRead would
// stamp the current contig on them.
int ReadCache::fillUnmapped(int count) {
    reads.freeAll();
    heap_.clear();
    for (size_t i = 0; i < fetchStates.size(); ++i) {
        BAMHandle::FetchState* fs = fetchStates[i].get();
        if (!fs) continue;
        fs->seek(-1, 0, 0, 0);
        if (fs->record) heap_.push_back(HeapEntry{fs, int(i)});
    }
    return int(drainHeap(count));
}

void ReadCache::makeRead(const BAMHandle::FetchState& state, int input) {
    const BamRecord* record = state.record;
    const ReadGroup* group = state.readGroupKnown ? header.readGroupOf(record, input, state.recordReadGroup)
                                                  : header.readGroupOf(record, input);
    int32_t recordEnd = state.recordEnd;
    const QualCalRGInfo& info = rgInfo[group->index];
    const QualCalTable* table = info.table >= 0 ? tables[info.table] : nullptr;
    if (recordEnd == BAMHandle::FetchState::kUnknownEnd) recordEnd = bam_record_end(record);
    // Room for the "BI"/"BD" tags is requested only when a table applies, since recalibrateRead
    // below writes them in place. The unique_ptr frees the read if a later step throws.
    std::unique_ptr<BAMRead> read(BAMRead::make(record, group, table != nullptr, recordEnd));
    const bool knownInput = input >= 0 && size_t(input) < fetchStates.size();
    // A mate contig the merged header cannot name leaves the mate unmapped.
    auto mergeMateTid = [&] {
        int32_t merged = knownInput ? header.mergedTid(input, read->mateTid) : -1;
        if (merged >= 0) {
            read->mateTid = merged;
        } else {
            read->flag |= 0x8;
            read->mateTid = -1;
        }
    };
    // The mate is compared while both numbers are still the input's own, so tid is overwritten
    // last. If the input calls the contig 3 and the merged header 5, a mate on 3 becomes 5 without
    // a lookup.
    if (contig >= 0) {
        // From the input's contig numbers to the merged ones.
        if (read->mateTid == read->tid) {
            read->mateTid = contig;
        } else if (read->mateTid != -1) {
            mergeMateTid();
        }
        read->tid = contig;
    } else if (knownInput) {
        // A read without coordinates may still name contigs (its mate's, or
        // its own when it is placed but unmapped) by the input's numbering,
        // which differs from the merged one when the inputs' dictionaries
        // differ; the output header is the merged one.
        if (read->tid >= 0) {
            int32_t merged = header.mergedTid(input, read->tid);
            if (merged >= 0) read->tid = merged;
        }
        if (read->mateTid >= 0) mergeMateTid();
    }
    if (table) {
        uint8_t* data = read->record.data;
        table->recalibrateRead(*read, read->quals, data + read->biOffset, data + read->bdOffset,
                               info);
    }
    reads.push_back(read.release());
    ++readCount;
}

int64_t ReadCache::getReads(uint32_t begin, uint32_t end, uint32_t mask, std::list<Read*>& out) {
    return collectReads(begin, end, mask, out);
}

int64_t ReadCache::getReads(uint32_t begin, uint32_t end, uint32_t mask, std::vector<Read*>& out) {
    return collectReads(begin, end, mask, out);
}

// Appends the reads that overlap [begin, end) and pass the mask. The result is the size of `out`,
// so entries the caller already had in it are counted; a range outside the window returns 0 and
// leaves `out` alone.
template <class Out>
int64_t ReadCache::collectReads(uint32_t begin, uint32_t end, uint32_t mask, Out& out) {
    if (windowStart >= end || windowEnd <= begin) return 0;
    releaseBefore(windowStart);
    for (Read** p = reads.begin(); p != reads.end(); ++p) {
        Read* r = *p;
        if (uint32_t(r->pos) >= end) break;
        if (coveredEnd(r) > begin && r->passes(mask)) out.push_back(r);
    }
    return int64_t(out.size());
}

// Applies no range, which suits the batch from fillUnmapped: collectReads would stop at the first
// read whose position is -1.
int64_t ReadCache::getAllReads(uint32_t mask, std::list<Read*>& out) {
    for (Read** r = reads.begin(); r != reads.end(); ++r)
        if ((*r)->passes(mask)) out.push_back(*r);
    return int64_t(out.size());
}

int64_t ReadCache::indexedReadCount() const {
    int64_t total = 0;
    for (BAMHandle* h : header.handles) total += h->indexedReadCount();
    return total;
}
