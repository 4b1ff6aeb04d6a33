// The per-read walk of calibration: the part of a read that is counted,
// its error events against the reference, the known sites it covers, and
// the BAQ weighing of its errors.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "algo/readproc/qualcalcounts.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"

namespace {
// Reference bases on each side of a read that its BAQ sees: half the band.
constexpr int kBandHalf = 7 / 2;

int code(char base) { return qualcal::kBaseCode[static_cast<unsigned char>(base)]; }

void unknownKind(int step, int kind) { fprintf(stderr, "Error: unrecognized CIGAR operator%d %d\n", step, kind); }

// The read index of a reference offset from the first aligned base: the
// matching base of an aligned block, the base before a deletion or skip;
// insertions advance the read only. Past the blocks: the read length.
int readIndexOf(int64_t offset, const int* kinds, const int* lengths, int n) {
    // r and g are the read and reference offsets at which the current block starts. With 5
    // aligned, 2 inserted and 5 aligned bases, offset 6 passes the first block (g = 5) and the
    // insertion (r = 7), then gives 7 + (6 - 5) = 8.
    int64_t r = 0, g = 0;
    for (int j = 0; j < n; ++j) {
        const int len = lengths[j];
        switch (kinds[j]) {
        case kQcAligned:
        case kQcSoftClip:
            if (offset < g + len) return int(r + (offset - g));
            r += len;
            g += len;
            break;
        case kQcDeletion:
        case kQcSkip:
            // Deleted positions have no base of their own: after 5 aligned bases, offsets 5 and 6
            // of a deletion of 2 both give index 4. The max covers a gap with no base before it.
            if (offset < g + len) return int(std::max<int64_t>(r - 1, 0));
            g += len;
            break;
        case kQcInsertion:
            r += len;
            break;
        default:
            unknownKind(3, kinds[j]);
        }
    }
    return int(r);
}
}  // namespace

// Cuts the read to its usable window, writes its blocks to kinds and lengths, and fills p with the
// values countPrepared works from. Returns the number of blocks, or 0 for a read that cannot be
// counted. With kinds null nothing is stored, but p.written still tells how many places are
// needed.
int QualCalCounts::prepareRead(const Read& read, uint32_t contigLength, PreparedRead& p, int* kinds,
                               int* lengths) const {
    p = PreparedRead();
    // Adapter rule: a pair whose insert is shorter than the read reads into
    // the adapter past its mate's end.
    int64_t windowStart = read.pos, windowEnd = read.end;
    const uint16_t f = read.flag;
    const bool reverse = f & 0x10;
    // The rule needs both mates mapped, on opposite strands, and a non-zero insert size. A forward
    // read at 100 with insert size 60 and end 200 has its window end cut to 100 + 1 + 60 = 161; a
    // reverse read has its window start raised to the mate's position.
    if (read.isize != 0 && (f & 0x1) && !(f & 0xC) && reverse != bool(f & 0x20)) {
        if (!reverse) {
            if (int64_t(read.pos) <= int64_t(read.matePos) + read.isize)
                windowEnd = std::min<int64_t>(windowEnd, int64_t(read.pos) + 1 + std::llabs(int64_t(read.isize)));
        } else if (int64_t(read.matePos) + 1 < int64_t(read.end)) {
            windowStart = std::max<int64_t>(windowStart, read.matePos);
        }
    }

    int n = 0;
    auto push = [&](int kind, int len) {
        if (kinds) {
            kinds[n] = kind;
            lengths[n] = len;
        }
        ++n;
        // Kept as a high-water mark because n goes down again when a trailing deletion is dropped,
        // although its place has already been written.
        p.written = std::max(p.written, n);
    };
    Read::BlockIter it;
    read.beginBlocks(it, Locus(windowStart), Locus(windowEnd), kQcAligned | kQcInsertion | kQcDeletion);
    bool any = false;
    int64_t previousEnd = 0;
    int lastReadEnd = 0, firstKind = 0, firstLength = 0, lastKind = 0, lastLength = 0;
    while (read.nextBlock(it)) {
        const int kind = int(it.kind);
        const int64_t refBegin = it.blockRefBeg, refEnd = it.refPos;
        const int readBegin = int(it.blockReadBeg);
        const int len = kind == kQcInsertion ? int(it.readPos) - readBegin : int(refEnd - refBegin);
        if (!any) {
            p.firstAligned = refBegin;
            if (readBegin > 0) {
                p.lead = true;
                // Bases before the first block have one of two causes. If the block starts right
                // of read.pos, the window cut them off and they are dropped; otherwise they are a
                // leading clip, stored as a block so that read offsets still add up.
                if (refBegin > read.pos) {
                    p.droppedHead = readBegin;
                } else {
                    p.leadClip = true;
                    push(kQcSoftClip, readBegin);
                }
            }
            firstKind = kind;
            firstLength = len;
            any = true;
        } else if (refBegin > previousEnd) {
            // Reference skipped (N): kept as a block so positions stay true.
            p.skips = true;
            push(kQcSkip, int(refBegin - previousEnd));
        }
        push(kind, len);
        previousEnd = refEnd;
        lastReadEnd = int(it.readPos);
        lastKind = kind;
        lastLength = len;
    }
    if (!any || lastReadEnd > read.seqLen) return 0;
    p.lastEnd = previousEnd;
    int droppedTail = 0;
    if (const int trailing = read.seqLen - lastReadEnd; trailing > 0) {
        p.tail = true;
        if (previousEnd < read.end) {
            droppedTail = trailing;
            // A deletion at the cut has no counted base after it, so its block is taken back. With
            // lastEnd 161 and a deletion of 2, lastEnd becomes 159 and n falls by one.
            if (lastKind == kQcDeletion) {
                p.lastEnd -= lastLength;
                --n;
            }
        } else {
            push(kQcSoftClip, trailing);
        }
    }
    // The deletion's block stays in the arrays and countPrepared steps over it. firstAligned has
    // to move along, so that reference offsets start at the first block that is counted.
    if (firstKind == kQcDeletion) {
        p.leadingDeletion = true;
        p.firstAligned += firstLength;
    }
    p.usable = read.seqLen - p.droppedHead - droppedTail;
    p.leadIns = !p.lead && firstKind == kQcInsertion ? firstLength : 0;
    p.tailIns = !p.tail && lastKind == kQcInsertion ? lastLength : 0;
    // The span is clamped to the contig. Aligned bases from 1000 to 1100 without edge insertions
    // give 997 to 1103; a first aligned base at 2 gives a start of 0, which leaves 2 reference
    // bases before the read instead of 3.
    p.spanStart = std::max<int64_t>(0, p.firstAligned - kBandHalf - p.leadIns);
    p.spanEnd = std::min<int64_t>(contigLength, p.lastEnd + kBandHalf + p.tailIns);
    return n;
}

// Works in two phases: walkRead counts a read, queues it for BAQ or leaves it out, and runBaqJobs
// then aligns and counts the queued ones. Queued jobs point into the reads and refBuffer, so both
// have to stay in place until runBaqJobs returns.
void QualCalCounts::update(int64_t regionStart, int64_t, int64_t bufferOffset, const char* refBuffer,
                           const std::pair<int32_t, int32_t>* sites, size_t siteCount, const std::list<Read*>& reads,
                           int maxBlocks, uint32_t contigLength, const std::vector<QualCalLink>& links) {
    // prepareRead writes into these arrays through plain pointers, so maxBlocks must cover the
    // largest number of blocks a read of this call can push, clips and skips included.
    if (kinds_.size() < size_t(maxBlocks)) {
        kinds_.resize(size_t(maxBlocks));
        lengths_.resize(size_t(maxBlocks));
    }
    pendingJobs_ = 0;
    for (const Read* read : reads)
        walkRead(*read, regionStart, bufferOffset, refBuffer, sites, siteCount, contigLength, links);
    runBaqJobs();
}

void QualCalCounts::update(int64_t regionStart, int64_t bufferOffset, const char* refBuffer,
                           const std::pair<int32_t, int32_t>* sites, size_t siteCount, const Read* const* reads,
                           size_t count, int maxBlocks, uint32_t contigLength, const std::vector<QualCalLink>& links) {
    if (kinds_.size() < size_t(maxBlocks)) {
        kinds_.resize(size_t(maxBlocks));
        lengths_.resize(size_t(maxBlocks));
    }
    pendingJobs_ = 0;
    for (size_t i = 0; i < count; ++i)
        walkRead(*reads[i], regionStart, bufferOffset, refBuffer, sites, siteCount, contigLength, links);
    runBaqJobs();
}

void QualCalCounts::walkRead(const Read& read, int64_t regionStart, int64_t bufferOffset, const char* refBuffer,
                             const std::pair<int32_t, int32_t>* sites, size_t siteCount, uint32_t contigLength,
                             const std::vector<QualCalLink>& links) {
    if (!read.readGroup || size_t(read.readGroup->index) >= links.size()) return;
    const QualCalLink& link = links[size_t(read.readGroup->index)];
    if (link.slot < 0 || link.platform < 0) return;
    // A record without stored qualities ('*', every byte 255) has no
    // reported quality to calibrate: its bases are not observations.
    if (read.qualitiesMissing()) return;
    PreparedRead p;
    const int n = prepareRead(read, contigLength, p, kinds_.data(), lengths_.data());
    if (n == 0) return;
    // refBuffer[bufferOffset] holds the base at regionStart. With regionStart 1000, bufferOffset
    // 500 and a span from 997 the pointer is at index 497, so the buffer has to cover the span on
    // both sides.
    const char* ref = refBuffer + bufferOffset + (p.spanStart - regionStart);
    countPrepared(read, p, n, link, ref, p.spanEnd - p.spanStart, regionStart, sites, siteCount, contigLength);
}

// Sets a flag for the counted bases that a known site covers. Sites are half-open intervals
// relative to regionStart. kinds and lengths must begin at p.firstAligned, or readIndexOf would
// return the wrong bases.
void QualCalCounts::markKnownSites(const Read& read, const PreparedRead& p, const int* kinds, const int* lengths,
                                   int n, int64_t regionStart, const std::pair<int32_t, int32_t>* sites,
                                   size_t siteCount, uint8_t* flags, int length) const {
    std::fill(flags, flags + length, 0);
    for (size_t s = 0; s < siteCount; ++s) {
        const int64_t begin = regionStart + sites[s].first, end = regionStart + sites[s].second;
        if (begin >= read.end || end <= read.pos) continue;
        if (begin >= p.lastEnd || end <= p.firstAligned) continue;
        // A site that starts left of the first aligned base marks from index 0, which takes in a
        // leading insertion. With 50 aligned bases from 1000, the site 1005 to 1006 gives from 5
        // and to 6. A site inside a deletion marks the base before the gap.
        int from = begin < p.firstAligned ? 0 : readIndexOf(begin - p.firstAligned, kinds, lengths, n);
        int to = end > p.lastEnd ? length : readIndexOf(end - 1 - p.firstAligned, kinds, lengths, n) + 1;
        from = std::clamp(from, 0, length);
        to = std::clamp(to, from, length);
        std::fill(flags + from, flags + to, 1);
    }
}

// Narrows a prepared read to the bases that count and gathers what findEvents needs into a Part.
// For 100 bases with clips of 5 at both ends, usable is 100, length starts as 95, and the scan for
// the trailing clip brings it to 90.
void QualCalCounts::countPrepared(const Read& read, const PreparedRead& p, int n, const QualCalLink& link,
                                  const char* ref, int64_t refLength, int64_t regionStart,
                                  const std::pair<int32_t, int32_t>* sites, size_t siteCount,
                                  uint32_t contigLength) {
    // The blocks after a put-first clip and a leading deletion; the read
    // is counted from its first aligned (or inserted) base.
    const int skipped = int(p.leadClip) + int(p.leadingDeletion);
    const int leadClip = p.leadClip ? lengths_[0] : 0;
    const int* kinds = kinds_.data() + skipped;
    const int* lengths = lengths_.data() + skipped;
    int blocks = n - skipped;
    int length = p.usable - leadClip;
    if (length <= 0) return;
    if (known_.size() < size_t(length)) known_.resize(size_t(length));
    // Runs before the trailing clip is cut off, so length and blocks still include it here; marks
    // on the clip fall away once length shrinks.
    markKnownSites(read, p, kinds, lengths, blocks, regionStart, sites, siteCount, known_.data(), length);

    // The trailing clip ends the counted part.
    int r = 0;
    for (int j = 0; j < blocks; ++j) {
        const int kind = kinds[j];
        if (kind == kQcSoftClip) {
            length = r;
            blocks = j;
            break;
        }
        if (kind == kQcAligned || kind == kQcInsertion) r += lengths[j];
        else if (kind != kQcDeletion && kind != kQcSkip) {
            unknownKind(0, kind);
            blocks = j;
            break;
        }
    }
    if (length <= 0) return;

    const int offset = p.droppedHead + leadClip;
    const char* bi = read.biQuals();
    const char* bd = read.bdQuals();
    // Reads without "BI"/"BD" tags count the default 'N' for every base,
    // whatever their length.
    if (bi == defaultIndelQuals || bd == defaultIndelQuals) {
        if (indelDefault_.size() < size_t(read.seqLen)) indelDefault_.assign(size_t(read.seqLen), 'N');
        if (bi == defaultIndelQuals) bi = indelDefault_.data();
        if (bd == defaultIndelQuals) bd = indelDefault_.data();
    }
    Part part;
    part.bases = read.sequence() + offset;
    part.quals = read.quals + offset;
    part.bi = reinterpret_cast<const uint8_t*>(bi) + offset;
    part.bd = reinterpret_cast<const uint8_t*>(bd) + offset;
    part.known = known_.data();
    part.length = length;
    part.slot = link.slot;
    part.platform = link.platform;
    part.reverse = read.flag & 0x10;
    part.second = (read.flag & 0x1) && (read.flag & 0x80);
    findEvents(part, p, kinds, lengths, blocks, ref, refLength, contigLength);
}

// Marks error events base by base in flags_: 0 for mismatches, 1 for insertions, 2 for deletions.
// A read without events or with skips is counted directly; the others are passed to queueBaq.
void QualCalCounts::findEvents(const Part& part, const PreparedRead& p, const int* kinds, const int* lengths,
                               int blocks, const char* ref, int64_t refLength, uint32_t contigLength) {
    if (part.platform < 0) return;
    const int length = part.length;
    for (auto& flags : flags_) {
        if (flags.size() < size_t(length)) flags.resize(size_t(length));
        std::fill(flags.begin(), flags.begin() + length, 0);
    }
    const int64_t refOffset = p.firstAligned - p.spanStart;
    int events[3] = {0, 0, 0};
    int64_t r = 0, g = 0;
    int firstQuery = -1, queryEnd = 0;
    // A base is counted once per event type even if two blocks point at it, and an index off
    // either end is ignored. A reverse read that ends in an insertion relies on this, as r then
    // equals length.
    auto flag = [&](int e, int64_t i) {
        if (i >= 0 && i < length && !flags_[e][size_t(i)]) {
            flags_[e][size_t(i)] = 1;
            ++events[e];
        }
    };
    for (int j = 0; j < blocks; ++j) {
        const int len = lengths[j];
        switch (kinds[j]) {
        case kQcAligned:
            for (int t = 0; t < len && r + t < length; ++t) {
                const int64_t at = refOffset + g + t;
                const int refCode = at >= 0 && at < refLength ? code(ref[at]) : 4;
                if (code(part.bases[r + t]) != refCode) flag(0, r + t);
            }
            if (firstQuery < 0) firstQuery = int(r);
            r += len;
            g += len;
            queryEnd = int(r);
            break;
        case kQcInsertion:
            if (firstQuery < 0) firstQuery = int(r);
            // An insertion is charged to the neighbour that was sequenced before it: the left base
            // on a forward read, the right base on a reverse one. For 5 aligned, 2 inserted and 3
            // aligned bases that is index 4 forward and 7 reverse.
            if (!part.reverse && r > 0) flag(1, r - 1);
            r += len;
            if (part.reverse) flag(1, r);
            queryEnd = int(r);
            break;
        case kQcDeletion:
            // Same rule for a deletion, which uses no read bases: after 5 aligned bases it marks
            // index 4 forward and 5 reverse.
            if (j > 0) flag(2, part.reverse ? r : r - 1);
            g += len;
            break;
        case kQcSkip:
            g += len;
            break;
        case kQcSoftClip:
            r += len;
            break;
        default:
            unknownKind(1, kinds[j]);
        }
    }

    const double* errors[3] = {nullptr, nullptr, nullptr};
    if (events[0] + events[1] + events[2] > 0) {
        for (int e = 0; e < 3; ++e) {
            if (!events[e]) continue;
            if (errors_[e].size() < size_t(length)) errors_[e].resize(size_t(length));
            std::copy(flags_[e].begin(), flags_[e].begin() + length, errors_[e].begin());
            errors[e] = errors_[e].data();
        }
        // A spliced alignment is not one banded alignment: its errors count
        // as found.
        if (!p.skips) {
            queueBaq(part, p, kinds, lengths, blocks, events, firstQuery, queryEnd, ref, refLength, refOffset,
                     contigLength);
            return;
        }
    }
    countRead(part, errors);
}

// Stores what finishBaqJob needs to count this read later. A read turned away here is not counted
// at all, since findEvents returns right after the call.
void QualCalCounts::queueBaq(const Part& part, const PreparedRead& p, const int* kinds, const int* lengths,
                             int blocks, const int events[3], int first, int end, const char* ref, int64_t refLength,
                             int64_t refOffset, uint32_t contigLength) {
    // The half band has to fit on the contig to the right of the read. On a contig of 10000, a
    // read with lastEnd 9998 and no trailing insertion needs 10001 and is left out.
    if (int64_t(contigLength) < kBandHalf + p.lastEnd + p.tailIns) return;
    if (first < 0 || first == end) return;
    if (end - first == 1) {
        fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return;
    }
    if (jobs_.size() <= pendingJobs_) jobs_.emplace_back(new BaqJob);
    BaqJob& job = *jobs_[pendingJobs_++];
    const size_t n = size_t(part.length);
    job.part = part;
    // bi, bd and known may point into buffers that the next read overwrites, so they are copied,
    // and the pointers are set after the resize. With n = 100, bi takes bytes 0 to 99, bd 100 to
    // 199 and known 200 to 299. Bases and qualities still point into the read.
    job.bytes.resize(3 * n);
    std::copy(part.bi, part.bi + n, job.bytes.begin());
    std::copy(part.bd, part.bd + n, job.bytes.begin() + std::ptrdiff_t(n));
    std::copy(part.known, part.known + n, job.bytes.begin() + std::ptrdiff_t(2 * n));
    job.part.bi = job.bytes.data();
    job.part.bd = job.bytes.data() + n;
    job.part.known = job.bytes.data() + 2 * n;
    job.kinds.assign(kinds, kinds + blocks);
    job.lengths.assign(lengths, lengths + blocks);
    job.blocks = blocks;
    for (int e = 0; e < 3; ++e) {
        job.events[e] = events[e];
        // Flags of an event type without errors are not copied, so job.flags[e] may hold an
        // earlier read's data; test events[e] before using it.
        if (events[e]) job.flags[e].assign(flags_[e].begin(), flags_[e].begin() + std::ptrdiff_t(n));
    }
    job.first = first;
    job.query = end - first;
    if (job.state.size() < size_t(job.query)) {
        job.state.resize(size_t(job.query));
        job.baqQuals.resize(size_t(job.query));
    }
    job.ref = ref;
    job.refLength = refLength;
    job.refOffset = refOffset;
}

// Sorts the queued jobs by shape, aligns a run of equal shapes in one call and then finishes its
// jobs one at a time.
void QualCalCounts::runBaqJobs() {
    if (!pendingJobs_) return;
    jobOrder_.clear();
    for (size_t k = 0; k < pendingJobs_; ++k) jobOrder_.push_back(jobs_[k].get());
    pendingJobs_ = 0;
    // Reads of one shape (query and reference lengths) share a vector.
    std::stable_sort(jobOrder_.begin(), jobOrder_.end(), [](const BaqJob* a, const BaqJob* b) {
        return a->query != b->query ? a->query < b->query : a->refLength < b->refLength;
    });
    for (size_t from = 0; from < jobOrder_.size();) {
        size_t to = from + 1;
        while (to < jobOrder_.size() && jobOrder_[to]->query == jobOrder_[from]->query &&
               jobOrder_[to]->refLength == jobOrder_[from]->refLength)
            ++to;
        const BaqJob& head = *jobOrder_[from];
        bool aligned;
        if (to - from == 1) {
            aligned = baqAlign(baq, head.ref, int(head.refLength), head.part.bases + head.first,
                               head.part.quals + head.first, head.query, jobOrder_[from]->state.data(),
                               jobOrder_[from]->baqQuals.data(), baqScratch_);
        } else {
            baqReads_.clear();
            for (size_t k = from; k < to; ++k) {
                BaqJob& job = *jobOrder_[k];
                baqReads_.push_back({job.ref, job.part.bases + job.first, job.part.quals + job.first,
                                     job.state.data(), job.baqQuals.data()});
            }
            aligned = baqAlignReads(baq, int(head.refLength), head.query, baqReads_.data(), int(to - from),
                                    baqScratch_);
        }
        for (size_t k = from; k < to; ++k) finishBaqJob(*jobOrder_[k], aligned);
        from = to;
    }
}

// Turns the alignment into fractional errors and counts the read. errors_ and lowering_ are shared
// between jobs, so a job has to be counted before the next one is started.
void QualCalCounts::finishBaqJob(BaqJob& job, bool aligned) {
    const Part& part = job.part;
    const int length = part.length;
    const int* kinds = job.kinds.data();
    const int* lengths = job.lengths.data();
    const int blocks = job.blocks;
    const int* events = job.events;
    const int first = job.first;
    const int64_t refOffset = job.refOffset;
    const double* errors[3] = {nullptr, nullptr, nullptr};
    for (int e = 0; e < 3; ++e) {
        if (!events[e]) continue;
        if (errors_[e].size() < size_t(length)) errors_[e].resize(size_t(length));
        std::copy(job.flags[e].begin(), job.flags[e].begin() + length, errors_[e].begin());
        errors[e] = errors_[e].data();
    }
    // Beyond the band a read is worth aligning, its errors count as found.
    if (!aligned) {
        countRead(part, errors);
        return;
    }
    if (lowering_.size() < size_t(length)) lowering_.resize(size_t(length));
    std::fill(lowering_.begin(), lowering_.begin() + length, 0);
    int64_t r = 0, g = 0;
    for (int j = 0; j < blocks; ++j) {
        const int len = lengths[j];
        switch (kinds[j]) {
        case kQcAligned:
            for (int t = 0; t < len && r + t < length; ++t) {
                const int i = int(r + t);
                const int state = job.state[size_t(i - first)];
                const int q = part.quals[i];
                // A state holds a reference index above its two low bits, which are 0 for a base
                // aligned to a reference base. With refOffset 3 and g + t = 10, state 13 * 4 = 52
                // means that the base stays where the CIGAR put it.
                const bool kept = state >= 0 && (state & 3) == 0 && (state >> 2) == refOffset + g + t;
                // A kept base of quality 30 is lowered by 10 if its BAQ quality is 20 and by 0 if
                // it is 40. A moved base is treated as having baq.minQuality.
                lowering_[size_t(i)] = kept ? q - std::min(q, int(job.baqQuals[size_t(i - first)])) : q - baq.minQuality;
            }
            r += len;
            g += len;
            break;
        case kQcInsertion:
            r += len;
            break;
        case kQcSoftClip:
            r += len;
            g += len;
            break;
        case kQcDeletion:
        case kQcSkip:
            g += len;
            break;
        default:
            unknownKind(2, kinds[j]);
            return;
        }
    }
    // When the blocks do not add up to the counted length, the lowerings are dropped and the
    // errors stay as found.
    if (r != length) std::fill(lowering_.begin(), lowering_.begin() + length, 0);

    // Each run of lowered bases, with the base before and the base after
    // it, shares its errors evenly; a later stretch overwrites a shared base.
    for (int i = 0; i < length;) {
        if (lowering_[size_t(i)] == 0) {
            ++i;
            continue;
        }
        const int runStart = i;
        while (i < length && lowering_[size_t(i)] != 0) ++i;
        const int from = std::max(runStart - 1, 0), to = std::min(i + 1, length);
        for (int e = 0; e < 3; ++e) {
            if (!events[e]) continue;
            int count = 0;
            // Counts come from job.flags and not from errors_, which an earlier stretch may have
            // overwritten. Lowered bases 10 to 12 give the stretch 9 to 13, and one flagged base
            // in it puts 1 / 5 = 0.2 on each of the five.
            for (int t = from; t < to; ++t) count += job.flags[e][size_t(t)];
            const double value = double(count) / double(to - from);
            std::fill(errors_[e].begin() + from, errors_[e].begin() + to, value);
        }
    }
    countRead(part, errors);
}
