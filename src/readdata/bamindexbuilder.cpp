/*
 * Collects the tables of a BAM index in one pass over sorted records. bi_add keeps one open chunk
 * in saveTid, saveBin and saveOffset, writes it out when the bin or the reference changes, and
 * notes which record first touches a linear window. finish closes what is still open and, for a
 * whole file, compacts the tables. Builders of file parts are joined in file order by merge_one or
 * merge, which rely on windows still marked kUnset. BamIndex::build runs the sequence for one
 * file: header, placed records, finish, then a check of the tail.
 */
#include "readdata/bamindexbuilder.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "readdata/bamfile.h"

namespace {

// The presence of the variable decides, so an empty value or "0" turns the switch on too.
bool g_disableBamMaxBin = getenv("disable_bam_max_bin") != nullptr;

// Read at the first bi_add of the process.
bool bamIndexDump() {
    static const bool dump = getenv("bam_index_dump") != nullptr;
    return dump;
}

[[noreturn]] void throwf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off by vsnprintf, so a long read name shortens the message
// instead of overrunning the buffer.
void throwf(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw std::runtime_error(text);
}

}  // namespace

bool disableBamMaxBin() { return g_disableBamMaxBin; }
void setDisableBamMaxBin(bool on) { g_disableBamMaxBin = on; }

// Tries windows from 2^14 up to 2^26 bases and takes the first size at which the first and last
// base share a window. The fraction is the number of the first bin of that size: 4681 for shift
// 14, 585 for 17. Example: [16000, 17000) crosses 16384, so shift 14 fails, shift 17 puts both
// ends in window 0 and the result is 585. A range that fits no level gets bin 0.
int32_t baiBin(uint32_t beg, uint32_t end) {
    // end is exclusive, so the last covered base is compared; otherwise [0, 16384) would leave its
    // 16 kb bin.
    uint32_t e = end - 1;
    for (int s = 14; s <= 26; s += 3)
        if (beg >> s == e >> s) return int32_t(((1u << (29 - s)) - 1) / 7 + (beg >> s));
    return 0;
}

// The table pointers refer to members of this same object, so a copied builder would still write
// into its source; copying is deleted for that. refBegin stays 0, which makes the first pseudo-bin
// span start at the part's own offset 0, ready for the shift in merge_one.
BamIndexHelper::BamIndexHelper(int32_t firstTid, int32_t base)
    : firstTid(firstTid), nRefs(1), base(base), ownBins(1), ownLinear(1) {
    bins = &ownBins;
    linear = &ownLinear;
}

// refBegin must start at startOffset because bi_add sets it only when it leaves a reference, not
// when it enters the first one.
BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t startOffset)
    : firstTid(0), nRefs(index->n_ref), saveOffset(startOffset), refBegin(startOffset),
      refEnd(startOffset), nNoCoor(index->n_no_coor), bins(&index->bins),
      linear(&index->linear) {
    bins->resize(size_t(nRefs));
    linear->resize(size_t(nRefs));
}

// The target of noCoorOut must outlive the builder, as it is written here and not in finish.
BamIndexHelper::~BamIndexHelper() {
    if (noCoorOut) *noCoorOut = nNoCoor;
}

size_t BamIndexHelper::slot(int32_t tid) const {
    // A caller that strays outside the builder's references would corrupt
    // memory; say so instead.
    if (!covers(tid))
        throwf("BAM index builder: reference %d outside [%d, %d)", tid, firstTid,
               firstTid + nRefs);
    return size_t(tid - firstTid);
}

void BamIndexHelper::addChunk(int32_t tid, int32_t bin, uint64_t begin, uint64_t end) {
    // Chunks of the reads without coordinates have no reference to go to.
    if (tid < 0) return;
    binsOf(tid)[bin].push_back(BamChunk{begin, end});
}

// Stores two entries whose order merge_one and finish rely on: first the file span, then the
// mapped and unmapped counts in the shape of a chunk. The counters are read here, so they may be
// reset only after this call.
void BamIndexHelper::addPseudoBin(int32_t tid, uint64_t begin, uint64_t end) {
    if (tid < 0 || disableBamMaxBin()) return;
    auto& chunks = binsOf(tid)[BamIndex::kPseudoBin];
    chunks.push_back(BamChunk{begin, end});
    chunks.push_back(BamChunk{nMapped, nUnmapped});
}

int BamIndexHelper::bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t flag,
                           uint64_t offset, const char* name) {
    if (bamIndexDump())
        fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, int(beg), int(end), flag,
                (long long)offset);
    // A record the index cannot hold is refused, as samtools refuses it: an
    // index that silently loses it would answer region queries wrongly.
    if (tid >= 0 && (end > kBaiMaxPosition || beg >= kBaiMaxPosition))
        throwf("%s%s on refID %d ends at position %u, past %u, the last position a .bai index can hold",
               name ? "Read " : "A read", name ? name : "", tid, end, kBaiMaxPosition);
    // A placed record that covers no reference base (a CIGAR of clips and
    // insertions only) stands at its position, as samtools indexes it: left
    // empty, it would set no linear window, and a region starting in its
    // window would skip it when it is the window's first record.
    if (tid >= 0 && end <= beg) end = beg + 1;
    // A bin is computed for reads without coordinates too; it takes part in the change test below,
    // but addChunk drops their chunks.
    int32_t bin = baiBin(beg, end);
    if (tid < 0) {
        nNoCoor++;
        if (firstNoCoorOffset == kUnset) firstNoCoorOffset = offset;
    }

    // Setting lastBin to -1 forces the open chunk to be closed below even when the new reference
    // starts in the same bin number. Positions are not compared here, since they start over with a
    // new reference.
    if (tid > lastTid || (tid < 0 && lastTid >= 0)) {
        lastTid = tid;
        lastBin = -1;
        firstBin = bin;
    } else if (tid >= 0 && tid < lastTid) {
        throwf("Read %s is not sorted: refID %d > refID %d\n", name ? name : "", lastTid, tid);
    } else if (tid >= 0) {
        if (lastCoor > int32_t(beg))
            throwf("Read %s is not sorted: %u > %u on refID %d\n", name ? name : "",
                   uint32_t(lastCoor), beg, tid);
        if (firstBin == -1) firstBin = bin;
    } else {
        if (uint32_t(tid) < uint32_t(lastTid))
            throwf("Read %s is not sorted: refID %d > refID %d\n", name ? name : "", lastTid,
                   tid);
        if (firstBin == -1) firstBin = bin;
    }

    if (tid >= 0) {
        // Windows count from base. With base 0, a record on [16000, 33000) touches windows 0 to 2,
        // because its last base 32999 lies in window 2.
        int64_t w0 = (int64_t(beg) - base) >> 14;
        int64_t w1 = (int64_t(end) - base - 1) >> 14;
        if (w1 >= w0 && w0 >= 0) {
            auto& lin = linearOf(tid);
            if (lin.size() < size_t(w1 + 1)) lin.resize(size_t(w1 + 1), kUnset);
            // Records come in file order, so the first one to touch a window has the lowest
            // offset; later ones must not replace it.
            for (int64_t w = w0; w <= w1; w++)
                if (lin[size_t(w)] == kUnset) lin[size_t(w)] = offset;
        }
    }

    // A chunk runs from the first record of a run of one bin to the start of the record that
    // breaks it. Records of bins 4681, 4681, 4682 at offsets 100, 200, 300 with finish at 400 give
    // [100, 300) and [300, 400).
    if (bin != lastBin) {
        if (saveBin != -1) addChunk(saveTid, saveBin, saveOffset, offset);
        // lastBin is -1 here just after a change of reference, so this closes the former
        // reference's pseudo-bin. It has to run before lastBin is set again, and the counters are
        // cleared only once they are stored.
        if (lastBin == -1 && saveTid != -1) {
            refEnd = offset;
            addPseudoBin(saveTid, refBegin, offset);
            nMapped = nUnmapped = 0;
            refBegin = offset;
        }
        saveOffset = offset;
        lastBin = saveBin = bin;
        saveTid = tid;
        if (tid < 0) return -1;
    }
    if (flag & 0x4)
        nUnmapped++;
    else
        nMapped++;
    lastCoor = int32_t(beg);
    return 0;
}

void BamIndexHelper::finish(uint64_t endOffset, bool partial) {
    // The last reference ends where the reads without coordinates begin, if some were seen, so
    // that their bytes stay out of its chunks.
    uint64_t c = firstNoCoorOffset != kUnset ? firstNoCoorOffset : endOffset;
    if (saveTid >= 0) {
        addChunk(saveTid, saveBin, saveOffset, c);
        addPseudoBin(saveTid, refBegin, c);
    } else if (lastTid >= 0 && !disableBamMaxBin()) {
        // References that arrived by merge only: stretch their last chunk and
        // their span to the end of the records.
        auto& map = binsOf(lastTid);
        auto last = map.find(lastBin);
        if (last != map.end() && !last->second.empty()) last->second.back().end = c;
        auto pseudo = map.find(BamIndex::kPseudoBin);
        if (pseudo != map.end() && !pseudo->second.empty()) pseudo->second.front().end = c;
    }
    // A partial builder keeps its kUnset gaps, which merge_one needs to tell an untouched window
    // from a real offset.
    if (partial) return;

    for (auto& map : *bins) {
        for (auto& [bin, chunks] : map) {
            if (bin == BamIndex::kPseudoBin || chunks.empty()) continue;
            size_t kept = 0;
            // The upper 48 bits of a virtual offset locate the BGZF block. A chunk that begins in
            // the block where the kept one ends is absorbed: an end of 0x50010 and a begin of
            // 0x50200 share block 5. The pseudo-bin is left out because its second entry holds
            // counts.
            for (size_t i = 1; i < chunks.size(); i++) {
                if (chunks[i].begin >> 16 == chunks[kept].end >> 16)
                    chunks[kept].end = chunks[i].end;
                else
                    chunks[++kept] = chunks[i];
            }
            chunks.resize(kept + 1);
        }
    }
    for (auto& lin : *linear) {
        if (lin.empty()) continue;
        // Gaps take the value to their left, and a leading gap becomes 0: unset, 700, unset, 900
        // turns into 0, 700, 700, 900.
        if (lin[0] == kUnset) lin[0] = 0;
        for (size_t i = 1; i < lin.size(); i++)
            if (lin[i] == kUnset) lin[i] = lin[i - 1];
    }
}

void BamIndexHelper::merge_one(BamIndexBaseHelper* otherBase, int32_t tid, uint64_t shift) {
    auto* other = dynamic_cast<BamIndexHelper*>(otherBase);
    if (!other) throw std::runtime_error("BAM index builder: cannot merge another kind of index");
    // Added for placed references as well, so a caller that passes several references one by one
    // must have the count in just one of the calls, as merge does.
    nNoCoor += other->nNoCoor;
    if (tid < 0) {
        if (firstNoCoorOffset == kUnset && other->firstNoCoorOffset != kUnset)
            firstNoCoorOffset = other->firstNoCoorOffset + shift;
        return;
    }
    if (tid > lastTid) {
        lastTid = tid;
        lastBin = -1;
    } else if (tid < lastTid) {
        throwf("Reads are not sorted: refID %d > refID %d\n", lastTid, tid);
    } else if (lastCoor > other->lastCoor) {
        throwf("Reads are not sorted: %u > %u on refID %d\n", uint32_t(lastCoor),
               uint32_t(other->lastCoor), tid);
    }

    const auto& theirLinear = other->linearOf(other->firstTid);
    if (!theirLinear.empty()) {
        // Their window 0 lies at base: with base 32768 it lands in window 2 here. Windows already
        // set keep their value, since an earlier part has lower offsets.
        size_t k = size_t(other->base >> 14);
        auto& lin = linearOf(tid);
        if (lin.size() < k + theirLinear.size()) lin.resize(k + theirLinear.size(), kUnset);
        for (size_t j = 0; j < theirLinear.size(); j++)
            if (lin[k + j] == kUnset && theirLinear[j] != kUnset) lin[k + j] = theirLinear[j] + shift;
    }

    auto& map = binsOf(tid);
    for (const auto& [bin, theirs] : other->binsOf(other->firstTid)) {
        if (theirs.empty()) continue;
        auto mine = map.find(bin);
        size_t from = 0;
        if (bin == BamIndex::kPseudoBin) {
            if (mine != map.end() && mine->second.size() >= 2) {
                // The span only moves its end, and the counts are summed without shift because
                // they are not offsets.
                mine->second[0].end = theirs[0].end + shift;
                if (theirs.size() >= 2) {
                    mine->second[1].begin += theirs[1].begin;
                    mine->second[1].end += theirs[1].end;
                }
                continue;
            }
            auto& chunks = map[bin];
            chunks.push_back(BamChunk{theirs[0].begin + shift, theirs[0].end + shift});
            for (size_t i = 1; i < theirs.size(); i++) chunks.push_back(theirs[i]);
            continue;
        }
        // A run of one bin that was cut by the part boundary becomes one chunk again, as a single
        // pass would have made it. This needs lastBin and firstBin to describe the two sides of
        // the cut.
        if (bin == lastBin && bin == other->firstBin && mine != map.end() && !mine->second.empty()) {
            mine->second.back().end = theirs[0].end + shift;
            from = 1;
        }
        auto& chunks = map[bin];
        for (size_t i = from; i < theirs.size(); i++)
            chunks.push_back(BamChunk{theirs[i].begin + shift, theirs[i].end + shift});
    }
    lastBin = other->lastBin;
    lastCoor = other->lastCoor;
}

void BamIndexHelper::merge(BamIndexBaseHelper* otherBase, uint64_t shift) {
    auto* other = dynamic_cast<BamIndexHelper*>(otherBase);
    if (!other) throw std::runtime_error("BAM index builder: cannot merge another kind of index");
    for (int32_t i = 0; i < other->nRefs; i++) {
        int32_t tid = other->firstTid + i;
        const auto& theirBins = (*other->bins)[size_t(i)];
        if (theirBins.empty()) continue;
        // The temporary builder has no firstBin and an nNoCoor of 0, so merge_one appends its
        // chunks without extending one, and the unplaced reads are not counted once per reference.
        BamIndexHelper one(tid, 0);
        one.ownBins[0] = theirBins;
        one.ownLinear[0] = (*other->linear)[size_t(i)];
        one.lastCoor = other->lastCoor;
        merge_one(&one, tid, shift);
    }
    if (other->nNoCoor > 0) merge_one(other, -1, shift);
}

int BamIndex::build(const std::string& dataPath) {
    BAMImpl in(dataPath);
    in.open("r");
    in.readHeader();
    if (!in.header) return 1;
    // Must come before the builder, whose constructor takes the number of references from n_ref.
    resize(in.header->n_targets);
    n_no_coor = 0;

    std::unique_ptr<BamRecord, void (*)(BamRecord*)> rec(bam_record_alloc(), bam_record_free);
    BamRecord* r = rec.get();
    uint64_t stop;
    {
        BamIndexHelper builder(this, uint64_t(in.tell()));
        for (;;) {
            // Taken before the read, so on leaving the loop stop is the end of the last placed
            // record, whether the loop ended at the end of the data or at a read without
            // coordinates.
            stop = uint64_t(in.tell());
            if (in.readRecord(&r) <= 0) break;
            if (builder.bi_add(r->tid, uint32_t(r->pos), uint32_t(bam_record_end(r)), r->flag, stop,
                               bamrec_qname(r)) == -1) {
                // Counted here because the builder's own nNoCoor is not written back: noCoorOut
                // stays null.
                n_no_coor++;
                break;
            }
        }
        builder.finish(stop, false);
    }
    // Once a read without coordinates has come, the rest of the file must be of the same kind; a
    // file that ended above gives no further record.
    while (in.readRecord(&r) > 0) {
        n_no_coor++;
        if (r->tid >= 0)
            throw std::runtime_error("BAM file " + dataPath +
                                     " is not sorted: reads without coordinates  precedes reads "
                                     "with coordinates.");
    }
    in.close();
    return 0;
}
