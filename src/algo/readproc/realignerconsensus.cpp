/*
 * Builds candidate consensus sequences around one realignment target, scores the reads against
 * each, and rewrites the reads that fit the best one better than their own alignment.
 * createConsensus and consensusFromRead fill a Consensus with a sequence, a CIGAR and a starting
 * offset. chooseAndRealign picks the lowest summed mismatch quality, left-aligns that indel,
 * projects it onto the reads with updateRead and keeps the result only if reducesEntropy agrees.
 * Offsets into the reference window or a consensus count from leftMostIndex. A read's newStart and
 * newCigar are only proposals until finalizeUpdate accepts them; getRecord then builds the BAM
 * record from them.
 */
#include "algo/readproc/realignerconsensus.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <new>
#include <stdexcept>
#include <utility>

#include "algo/assembler/cigar.h"
#include "algo/readproc/realigner.h"
#include "driver/phasetimer.h"
#include "driver/thread_coop.h"
#include "readdata/bamindexbuilder.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace {

// An offset is negative for a read that starts before leftMostIndex, so -1 could not mark the lack
// of one.
constexpr int kNoPair = INT_MIN;

// BAM packs an element with its length above the low four bits: 5M is 5 << 4 | 0 = 80.
inline uint32_t word(uint32_t length, int op) { return length << 4 | uint32_t(op); }
inline int opOf(uint32_t c) { return int(c & 0xf); }
inline int lenOf(uint32_t c) { return int(c >> 4); }
inline bool isMatchOp(int op) { return op == kBamCigarM || op == kBamCigarEq || op == kBamCigarX; }
// Padding counts as a clip, so a P at either end of a CIGAR travels with the clips there.
inline bool isClipOp(int op) { return op == kBamCigarS || op == kBamCigarH || op == kBamCigarP; }

uint32_t readCigar(const Read& read, int k) { return bamrec_cigar_at(read.cigar, k); }

// Appends c, merging an M into a preceding M.
void appendMerging(CigarWords& list, uint32_t c) {
    // Clearing the low four bits of c adds its length alone: 10M (160) plus 5M (80) gives 240,
    // which is 15M.
    if (!list.empty() && opOf(c) == kBamCigarM && opOf(list.back()) == kBamCigarM)
        list.back() += c & ~0xfu;
    else
        list.push_back(c);
}

// Score of a read against a consensus: the read's own score unless the
// consensus does better; pairPos is the offset it prefers, or kNoPair.
int scoreRead(const AlignedRead& read, const Consensus& consensus, int leftMostIndex, int& pairPos) {
    BestOffset best = findBestOffset(read, consensus, leftMostIndex);
    pairPos = kNoPair;
    // A best score above alignedScore rules the consensus out for this read even when it beats
    // mismatchScore; the read then adds its own mismatchScore and gets no offset.
    if (best.score > read.alignedScore) return read.mismatchScore;
    // The comparison is strict, so a tie leaves the read where it is.
    if (best.score < read.mismatchScore) {
        pairPos = best.position;
        return best.score;
    }
    return read.mismatchScore;
}

// 0x400 is the SAM duplicate flag. Duplicates add nothing to a consensus's sum but still get an
// offset, so they are realigned along with the others.
bool isDuplicate(const AlignedRead& read) { return read.read->flag & 0x400; }

// The next element of a CIGAR with M, = and X taken as one kind and
// neighbours of a kind joined: a consensus CIGAR is built of M elements,
// and a read written with = and X runs over the same bases is not moved
// by it. k is advanced past the elements taken.
template <typename At>
std::pair<int, uint64_t> nextJoined(At at, int count, int& k) {
    // With this mapping 5=1X4= is taken as a single run {M, 10}.
    auto kind = [](uint32_t c) { return isMatchOp(opOf(c)) ? kBamCigarM : opOf(c); };
    int op = kind(at(k));
    uint64_t length = 0;
    for (; k < count && kind(at(k)) == op; ++k) length += uint32_t(lenOf(at(k)));
    return {op, length};
}

// Only the CIGARs are compared, not the start positions, so a read that would merely shift counts
// as unchanged.
bool sameAlignment(const CigarWords& cigar, const Read& read) {
    auto built = [&](int k) { return cigar[size_t(k)]; };
    auto own = [&](int k) { return readCigar(read, k); };
    int a = 0, b = 0, n = int(cigar.size());
    while (a < n && b < read.nCigar)
        if (nextJoined(built, n, a) != nextJoined(own, read.nCigar, b)) return false;
    // Both CIGARs must be used up; elements left over on either side make the alignments differ.
    return a == n && b == read.nCigar;
}

}  // namespace

// ---------------------------------------------------------------------------
// AlignedRead

AlignedRead::AlignedRead(Read* r, int lead, int trail)
    : read(r), leadClip(lead), trailClip(trail), realignedMappingQual(r->mapq) {}

// The object owns its record until getRecord hands it over, which nulls the pointer.
AlignedRead::~AlignedRead() {
    if (record) bam_record_free(record);
}

// Clamped at zero so that clips longer than the read yield no bases rather than a negative count
// in the scoring loops.
int AlignedRead::alignedLength() const { return std::max(0, read->seqLen - leadClip - trailClip); }
const char* AlignedRead::bases() const { return read->sequence() + leadClip; }
const uint8_t* AlignedRead::quals() const { return read->qualities() + leadClip; }

// Sets the working CIGAR to the aligned part alone, so that it matches bases() and quals(), which
// start after the leading clip: 5S90M5S becomes 90M.
void AlignedRead::setUnclippedCigar() {
    newCigar.clear();
    int k = 0;
    while (k < read->nCigar && isClipOp(opOf(readCigar(*read, k)))) ++k;
    for (; k < read->nCigar && !isClipOp(opOf(readCigar(*read, k))); ++k) newCigar.push_back(readCigar(*read, k));
}

// c must cover just the unclipped bases. For a read of 3H5S90M2S, a c of 40M2D50M gives
// 3H5S40M2D50M2S.
void AlignedRead::setClippedCigar(const CigarWords& c) {
    // The read's clip elements go back around the new CIGAR (hard clips
    // too, which a bare soft-clip count would lose).
    int k = 0;
    // Built aside and swapped in at the end, so c stays readable even if it is newCigar itself.
    CigarWords out;
    while (k < read->nCigar && isClipOp(opOf(readCigar(*read, k)))) out.push_back(readCigar(*read, k++));
    out.insert(out.end(), c.begin(), c.end());
    // The trailing clips are those that end the CIGAR: a padding between
    // aligned elements belongs to the part c replaces (kept, it would end
    // the new CIGAR, which readers refuse).
    int t = read->nCigar;
    while (t > k && isClipOp(opOf(readCigar(*read, t - 1)))) --t;
    // The scan above stops at k, so a CIGAR made of clips alone is not copied twice.
    for (; t < read->nCigar; ++t) out.push_back(readCigar(*read, t));
    newCigar.swap(out);
}

// Decides whether the proposed alignment may replace the read's own. False means nothing changes,
// the CIGAR does not fit the read, or the start moves by more than limit bases.
bool AlignedRead::finalizeUpdate(int limit) {
    // A record built earlier holds the previous alignment; dropping it makes getRecord build a new
    // one.
    if (record) {
        bam_record_free(record);
        record = nullptr;
    }
    // updateRead leaves newCigar empty for a read lying wholly to one side of the indel, so such a
    // read is refused here.
    if (newCigar.empty() || sameAlignment(newCigar, *read)) return false;
    // Never write a CIGAR that does not cover the read's bases.
    int64_t queryLength = 0;
    // Bit 1 of the operation type marks elements that use read bases (M, I, S, = and X). 5S90M3I2S
    // therefore needs a read of 100 bases; deletions and hard clips do not count.
    for (uint32_t c : newCigar)
        if (bamrec_optype(opOf(c)) & 1) queryLength += lenOf(c);
    if (queryLength != read->seqLen) return false;
    // -1 means no new start was proposed, so the read keeps its position under the new CIGAR.
    if (newStart == -1) {
        newStart = read->pos;
        return true;
    }
    // With a limit of 200, a read at 1000 may move to anywhere from 800 to 1200; the 64-bit
    // subtraction cannot overflow.
    return std::abs(int64_t(newStart) - read->pos) <= limit;
}

// Returns the end as one past the last reference base, adding the elements that use the reference
// (bit 2): start 100 with 40M2D50M ends at 192.
int64_t AlignedRead::newEnd() const {
    int64_t end = newStart != -1 ? newStart : read->pos;
    for (uint32_t c : newCigar)
        if (bamrec_optype(opOf(c)) & 2) end += lenOf(c);
    return end;
}

// Builds the record on first use and caches it. With handOver the caller becomes the owner and
// must free it, and a later call builds another.
BamRecord* AlignedRead::getRecord(bool handOver) {
    if (!record) {
        BamRecord* rec = bam_record_alloc();
        if (!rec) throw std::bad_alloc();
        BamRecord scratch{};
        read->toBam(scratch);
        if (newCigar.empty()) {
            bam_record_copy(rec, &scratch);
        } else {
            // What follows the name and CIGAR (bases, qualities, aux fields) is copied unchanged,
            // so only the CIGAR part changes size. With data_len 300, a name of 20 and 3 elements,
            // the tail is 268; 5 new elements make 308 bytes.
            const int32_t tail = scratch.data_len - scratch.l_qname - 4 * scratch.n_cigar;
            const int64_t size = int64_t(scratch.l_qname) + 4 * int64_t(newCigar.size()) + tail;
            if (bam_record_reserve(rec, size) < 0) {
                free(scratch.data);
                bam_record_free(rec);
                throw std::bad_alloc();
            }
            // The struct assignment below overwrites data and m_data with those of scratch. Saving
            // and restoring them keeps rec on its own buffer; otherwise it would point at the
            // memory freed at the end.
            uint8_t* data = rec->data;
            const int32_t capacity = rec->m_data;
            *rec = scratch;
            rec->data = data;
            rec->m_data = capacity;
            rec->n_cigar = uint16_t(newCigar.size());
            rec->data_len = int32_t(size);
            memcpy(data, scratch.data, scratch.l_qname);
            memcpy(data + scratch.l_qname, newCigar.data(), 4 * newCigar.size());
            memcpy(data + scratch.l_qname + 4 * newCigar.size(), scratch.data + scratch.l_qname + 4 * scratch.n_cigar,
                   size_t(tail));
            if (newStart != -1) rec->pos = newStart;
            // The bin depends on both position and CIGAR, so it is recomputed once both are final.
            // At least one base is assumed, since a CIGAR of insertions alone spans no reference.
            const int32_t end = std::max(bam_ref_end(rec, bamrec_cigar(rec)), rec->pos + 1);
            rec->bin = uint16_t(baiBin(uint32_t(rec->pos), uint32_t(end)));
            if (realignedMappingQual != -1) rec->mapq = uint8_t(realignedMappingQual);
        }
        free(scratch.data);
        record = rec;
    }
    BamRecord* out = record;
    if (handOver) record = nullptr;
    return out;
}

// ---------------------------------------------------------------------------
// Consensuses

void createConsensus(const std::string& ref, int leftMostIndex, int pos, int r, const std::string& alt,
                     Consensus& out) {
    // Replaces the r reference bases at pos by alt. With a window of 100 bases at 1000, pos 1040,
    // r 1 and a three-base alt, the sequence has 40 + 3 + 59 = 102 bases and the CIGAR is
    // 41M2I59M. The replaced bases must lie inside the window, as the last M length is what
    // remains after them.
    const int len = pos - leftMostIndex;
    const int a = int(alt.size());
    // Equal lengths would need an indel element of length zero.
    if (a == r) throw std::runtime_error("altLen == refLen in createConsensus");
    const int refLength = int(ref.size());
    out.str.assign(ref, 0, size_t(len));
    out.str += alt;
    if (len + r < refLength) out.str.append(ref, size_t(len + r), std::string::npos);
    out.refPos = 0;
    out.mismatchSum = 0;
    out.cigar.clear();
    // The shorter allele's length is counted into the first M, so the indel starts after the bases
    // both alleles cover. For r 3 and a one-base alt the example window gives 41M2D57M.
    if (r < a) {
        out.cigar.push_back(word(uint32_t(len + r), kBamCigarM));
        out.cigar.push_back(word(uint32_t(a - r), kBamCigarI));
    } else {
        out.cigar.push_back(word(uint32_t(len + a), kBamCigarM));
        out.cigar.push_back(word(uint32_t(r - a), kBamCigarD));
    }
    out.cigar.push_back(word(uint32_t(refLength - r - len), kBamCigarM));
}

// Turns a read's own indel into a candidate. It expects an unclipped newCigar, as
// setUnclippedCigar leaves it, because read offsets count from after the leading clip. On false,
// out may be partly filled and must be dropped.
bool consensusFromRead(const std::string& ref, int leftMostIndex, const AlignedRead& read, Consensus& out) {
    const int start = read.newStart != -1 ? read.newStart : read.read->pos;
    if (start < 0 || start < leftMostIndex || read.newCigar.empty()) return false;
    const int refLength = int(ref.size());
    out.refPos = start - leftMostIndex;
    if (out.refPos > refLength) return false;
    out.str.assign(ref, 0, size_t(out.refPos));
    out.cigar.clear();
    out.mismatchSum = 0;
    const char* bases = read.bases();
    const int n = read.alignedLength();
    int refIndex = out.refPos, readIndex = 0, indels = 0;
    for (uint32_t c : read.newCigar) {
        const int op = opOf(c), len = lenOf(c);
        if (isMatchOp(op) || op == kBamCigarN) {
            if (op != kBamCigarN) readIndex += len;
            if (refLength < refIndex + len) return false;
            // Reference bases are taken here rather than the read's, so the read's mismatches stay
            // out of the consensus; only inserted bases come from the read.
            out.str.append(ref, size_t(refIndex), size_t(len));
            refIndex += len;
            out.cigar.push_back(word(uint32_t(len), kBamCigarM));
        } else if (op == kBamCigarI) {
            for (int k = 0; k < len; ++k) {
                // An insertion with an ambiguous base, or one running past the aligned bases,
                // cannot serve as a candidate.
                if (readIndex + k >= n || !isRegularBase(bases[readIndex + k])) return false;
                out.str += bases[readIndex + k];
            }
            readIndex += len;
            ++indels;
            out.cigar.push_back(c);
        } else if (op == kBamCigarD) {
            refIndex += len;
            ++indels;
            out.cigar.push_back(c);
        }
    }
    // Exactly one indel is required because updateRead projects only one. A deletion is not
    // checked against the window when met, and an index past the end would make the append below
    // throw.
    if (indels != 1 || refIndex > refLength) return false;
    out.str.append(ref, size_t(refIndex), std::string::npos);
    return true;
}

// Shifts a lone indel as far left as the sequence allows. refIndex and readIndex are where the
// first element begins in ref and bases. Example: ref GATTTC with 4M1D1M deletes the last T; two
// steps over equal Ts give k = 2 and the result 2M1D3M.
CigarWords leftAlignIndel(const CigarWords& cigar, const char* ref, int refLength, const char* bases, int refIndex,
                          int readIndex) {
    int indels = 0;
    for (uint32_t c : cigar) indels += opOf(c) == kBamCigarI || opOf(c) == kBamCigarD;
    if (indels != 1) return cigar;
    CigarWords out, pending;
    auto movePending = [&]() {
        for (uint32_t c : pending) {
            const int type = bamrec_optype(opOf(c));
            if (type & 2) refIndex += lenOf(c);
            if (type & 1) readIndex += lenOf(c);
            appendMerging(out, c);
        }
        pending.clear();
    };
    // Positions outside the window read as a zero byte, which ends the shift instead of reading
    // past the buffer.
    auto refAt = [&](int i) { return i >= 0 && i < refLength ? ref[i] : '\0'; };
    for (uint32_t c : cigar) {
        appendMerging(pending, c);
        const int op = opOf(c);
        if (op != kBamCigarI && op != kBamCigarD) continue;
        // A shift needs an M directly before the indel; an indel that opens the CIGAR stays put.
        if (pending.size() == 2 && isMatchOp(opOf(pending[0]))) {
            const int m = lenOf(pending[0]), l = lenOf(c);
            if (m + l <= refLength) {
                int k = 0;
                if (op == kBamCigarD) {
                    // A deletion can move one base left when the base before it equals its last
                    // deleted base, as the remaining sequence is then the same.
                    while (k < m && refAt(refIndex + m - 1 - k) != '\0' &&
                           refAt(refIndex + m - 1 - k) == refAt(refIndex + m + l - 1 - k))
                        ++k;
                } else {
                    // An insertion must also match the reference at the base it crosses, because
                    // that base becomes aligned one place further along in bases.
                    while (k < m && bases[readIndex + m - 1 - k] == bases[readIndex + m + l - 1 - k] &&
                           bases[readIndex + m - 1 - k] == refAt(refIndex + m - 1 - k))
                        ++k;
                }
                if (k > 0) {
                    pending.clear();
                    // When k equals m the leading M vanishes and the CIGAR starts with the indel.
                    // updateRead accepts that for an insertion and refuses it for a deletion.
                    if (m - k) pending.push_back(word(uint32_t(m - k), kBamCigarM));
                    pending.push_back(c);
                    pending.push_back(word(uint32_t(k), kBamCigarM));
                }
            }
        }
        movePending();
    }
    // Elements after the indel are still pending here; an M among them joins the M left behind by
    // the shift.
    movePending();
    return out;
}

// ---------------------------------------------------------------------------
// Scores

int mismatchQualSum(const AlignedRead& read, const std::string& seq, int leftMostIndex, int e, int limit) {
    const int n = read.alignedLength();
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    // e is a shift relative to the read's own position, not an offset into seq.
    const int64_t p = int64_t(read.read->pos) - leftMostIndex + e;
    const int64_t size = int64_t(seq.size());
    const char* s = seq.data();
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t j = p + i;
        if (j < 0 || j >= size) {
            // A base hanging over either end of seq costs a flat 99, so placements inside the
            // sequence are favoured.
            sum += 99;
        } else {
            // An ambiguous base on either side costs nothing.
            const char a = bases[i], b = s[j];
            if (a != b && isRegularBase(a) && isRegularBase(b)) sum += quals[i];
        }
        // The limit is tested after every fourth base. The partial sum returned is above it and
        // can only grow, so a caller looking for something lower loses nothing.
        if ((i & 3) == 3 && sum > limit) return sum;
    }
    return sum;
}

// Sums the qualities of mismatches along the read's existing alignment, block by block, whereas
// mismatchQualSum lays the read down without gaps. Offsets count from the start of the whole read,
// clips included.
int mismatchingQualities(const AlignedRead& read, const std::string& ref, int leftMostIndex) {
    const Read& r = *read.read;
    const char* bases = r.sequence();
    const uint8_t* quals = r.qualities();
    int sum = 0;
    Read::BlockIter it;
    r.beginBlocks(it, 0, Locus(r.end), Read::kBlockAligned);
    while (r.nextBlock(it)) {
        for (uint32_t k = it.blockRefBeg; k < it.refPos; ++k) {
            const int64_t idx = int64_t(k) - leftMostIndex;
            const uint32_t offset = it.blockReadBeg + (k - it.blockRefBeg);
            // Bases outside the window are skipped at no cost here, unlike the 99 charged by
            // mismatchQualSum.
            if (idx < 0 || idx >= int64_t(ref.size()) || offset >= uint32_t(r.seqLen)) continue;
            if (bases[offset] != ref[size_t(idx)]) sum += quals[offset];
        }
    }
    return sum;
}

// Tries the read without gaps at every offset where it fits inside the consensus. The read's own
// offset is scored first and replaced only by a strictly lower sum, so it wins ties, and after it
// the leftmost offset does.
BestOffset findBestOffset(const AlignedRead& read, const Consensus& consensus, int leftMostIndex) {
    const int own = read.read->pos - leftMostIndex;
    BestOffset best{own, mismatchQualSum(read, consensus.str, leftMostIndex, 0, INT_MAX)};
    // A consensus of 120 bases and a read of 100 allow offsets 0 to 20. For a read longer than the
    // consensus this is negative, and its own offset stands.
    const int last = int(consensus.str.size()) - read.alignedLength();
    for (int q = 0; q <= last && best.score != 0; ++q) {
        if (q == own) continue;
        const int s = mismatchQualSum(read, consensus.str, leftMostIndex, q - own, best.score);
        if (s < best.score) best = {q, s};
    }
    return best;
}

// ---------------------------------------------------------------------------
// Choice of the consensus

Consensus* findBestConsensus(const std::string&, int leftMostIndex, const std::vector<AlignedRead*>& reads,
                             std::vector<Consensus>& consensuses, std::vector<int>& readIndexes,
                             std::vector<int>& offsets) {
    // The result points into consensuses, so the vector must not be resized while it is in use.
    Consensus* best = nullptr;
    std::vector<int> indexes, positions;
    for (Consensus& c : consensuses) {
        indexes.clear();
        positions.clear();
        for (size_t i = 0; i < reads.size(); ++i) {
            int pos;
            const int s = scoreRead(*reads[i], c, leftMostIndex, pos);
            if (pos != kNoPair) {
                indexes.push_back(int(i));
                positions.push_back(pos);
            }
            if (!isDuplicate(*reads[i])) c.mismatchSum += s;
            // Scores are never negative, so a sum already above the best cannot recover. The index
            // list is then incomplete, but this consensus can no longer win.
            if (best && c.mismatchSum > best->mismatchSum) break;
        }
        // The strict comparison keeps the earlier consensus on a tie, as the pooled search does.
        if (!best || c.mismatchSum < best->mismatchSum) {
            best = &c;
            readIndexes = indexes;
            offsets = positions;
        }
    }
    return best;
}

// Scores consensuses first to last - 1 within one task. Each task writes just its own consensuses
// and table rows; the atomic best sum is the one thing tasks update together.
void cleanReads_findBestConChunk(const std::string&, unsigned int leftMostIndex, const std::vector<AlignedRead*>& reads,
                                 std::vector<Consensus>& consensuses, std::vector<int>& table, int first, int last,
                                 std::atomic<int>& bestMismatchSum) {
    static PhaseTimer* timer = findPhaseTimer("cleanReads_findBestConChunk");
    PhaseTimer::Scope scope(timer);
    const size_t nReads = reads.size();
    for (int ci = first; ci < last; ++ci) {
        Consensus& c = consensuses[size_t(ci)];
        int* row = table.data() + size_t(ci) * nReads;
        for (size_t i = 0; i < nReads; ++i) {
            int pos;
            const int s = scoreRead(*reads[i], c, int(leftMostIndex), pos);
            if (pos != kNoPair) row[i] = pos;
            if (!isDuplicate(*reads[i])) c.mismatchSum += s;
            // An abandoned consensus already exceeds a finished sum, and the best sum only falls,
            // so the update below never publishes a partial total.
            if (bestMismatchSum.load() < c.mismatchSum) break;
        }
        int current = bestMismatchSum.load();
        // A failed exchange reloads current, so the loop goes on only while this sum is still the
        // lower one.
        while (c.mismatchSum < current && !bestMismatchSum.compare_exchange_weak(current, c.mismatchSum)) {
        }
    }
}

Consensus* findBestConsensusCoop(thread_coop* pool, const std::string& ref, int leftMostIndex,
                                 const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                 std::vector<int>& readIndexes, std::vector<int>& offsets, int chunkSize) {
    const size_t nReads = reads.size(), nCons = consensuses.size();
    if (nCons == 0) return nullptr;
    // One row per consensus and one column per read; kNoPair stays where a read prefers its own
    // alignment.
    std::vector<int> table(nCons * nReads, kNoPair);
    std::atomic<int> bestMismatchSum(INT_MAX);
    // Consensuses per task, rounded up so that a task covers about chunkSize read-consensus pairs:
    // 10000 pairs and 30 reads give 334.
    const size_t per = std::max<size_t>(1, (size_t(chunkSize) + nReads - 1) / std::max<size_t>(nReads, 1));
    std::vector<std::future<void>> futures;
    for (size_t k = 0; k < nCons; k += per) {
        const int first = int(k), last = int(std::min(k + per, nCons));
        futures.push_back(pool->submit([&, first, last]() {
            cleanReads_findBestConChunk(ref, unsigned(leftMostIndex), reads, consensuses, table, first, last,
                                        bestMismatchSum);
        }));
    }
    // Every task reads this frame: all of them end before a failure leaves.
    std::exception_ptr failure;
    pool->runQueued();
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);

    // Partial sums of abandoned consensuses lie above the winner's, so comparing all sums is
    // sound. The lowest index wins a tie, whatever order the tasks ran in.
    size_t best = 0;
    for (size_t c = 1; c < nCons; ++c)
        if (consensuses[c].mismatchSum < consensuses[best].mismatchSum) best = c;
    readIndexes.clear();
    offsets.clear();
    const int* row = table.data() + best * nReads;
    for (size_t i = 0; i < nReads; ++i) {
        if (row[i] == kNoPair) continue;
        readIndexes.push_back(int(i));
        offsets.push_back(row[i]);
    }
    return &consensuses[best];
}

// ---------------------------------------------------------------------------
// Realignment of the reads

bool updateRead(const Consensus& c, int leftMostIndex, AlignedRead& read, int q) {
    // Projects the consensus's first indel onto a read placed at consensus offset q. False depends
    // on the consensus CIGAR alone and leaves the read untouched. Example: 41M2I59M with refPos 0
    // and a 50-base read at q 20 gives 21M2I27M, starting at leftMostIndex + 20.
    if (c.cigar.size() < 2) return false;
    const uint32_t e1 = c.cigar[0], e2 = c.cigar[1];
    int lead;
    uint32_t indel;
    if (opOf(e1) == kBamCigarI) {
        if (opOf(e2) != kBamCigarM) return false;
        lead = 0;
        indel = e1;
    } else if (opOf(e1) == kBamCigarM) {
        if (opOf(e2) != kBamCigarI && opOf(e2) != kBamCigarD) return false;
        lead = lenOf(e1);
        indel = e2;
    } else {
        return false;
    }
    const bool insertion = opOf(indel) == kBamCigarI;
    const int n = read.alignedLength();
    const int L = lenOf(indel);
    // All three are consensus offsets: where the indel begins, where the read ends, and where an
    // insertion's bases end.
    const int endFirst = c.refPos + lead, readEnd = q + n, indelEnd = endFirst + L;
    CigarWords cigar;
    if (q < endFirst) {
        read.newStart = leftMostIndex + q;
        // The read ends before the indel, so its own CIGAR stands; the empty newCigar makes
        // finalizeUpdate refuse it.
        if (readEnd <= endFirst) {
            read.newCigar.clear();
            return true;
        }
        cigar.push_back(word(uint32_t(endFirst - q), kBamCigarM));
        // A read that ends inside the insertion gets just the part it covers: with 22 bases at q
        // 20 the example gives 21M1I.
        if (insertion)
            cigar.push_back(word(uint32_t(readEnd < indelEnd ? readEnd - endFirst : L), kBamCigarI));
        else
            cigar.push_back(word(uint32_t(L), kBamCigarD));
    } else if (insertion && readEnd < indelEnd) {
        // The whole read lies inside the inserted bases, so no reference base anchors it and
        // newStart is not set.
        cigar.push_back(word(uint32_t(n), kBamCigarI));
    } else if (insertion && q < indelEnd) {
        // The read starts inside the insertion, so its first reference base is the one after it.
        // At q 42 the example gives 1I49M, starting at leftMostIndex + 41.
        read.newStart = leftMostIndex + endFirst;
        cigar.push_back(word(uint32_t(indelEnd - q), kBamCigarI));
    } else {
        // The read begins at or past the indel's end, or at or past a deletion point, and needs no
        // new CIGAR.
        read.newCigar.clear();
        return true;
    }
    // Whatever the first elements leave of the read is aligned as one last M; a deletion uses no
    // read bases.
    int used = 0;
    for (uint32_t e : cigar)
        if (opOf(e) != kBamCigarD) used += lenOf(e);
    if (n - used > 0) cigar.push_back(word(uint32_t(n - used), kBamCigarM));
    read.setClippedCigar(cigar);
    return true;
}

// Compares, per reference column, the share of quality that mismatches before and after
// realignment. The old side lays each read down without gaps from its position; the new side
// follows newCigar, or the read's CIGAR where that is empty.
bool reducesEntropy(const std::vector<AlignedRead*>& reads, const std::string& ref, int leftMostIndex, FILE* stream) {
    const int64_t size = int64_t(ref.size());
    std::vector<int> oldMis(size_t(size), 0), oldTot(size_t(size), 0), newMis(size_t(size), 0), newTot(size_t(size), 0);
    for (const AlignedRead* ar : reads) {
        const Read& r = *ar->read;
        int matches = 0;
        for (int k = 0; k < r.nCigar; ++k) matches += isMatchOp(opOf(readCigar(r, k)));
        // Reads whose own alignment is already split into several match elements are left out of
        // both sides.
        if (matches > 1) continue;
        const char* bases = ar->bases();
        const uint8_t* quals = ar->quals();
        const int n = ar->alignedLength();
        const int64_t from = int64_t(r.pos) - leftMostIndex;
        for (int i = 0; i < n; ++i) {
            const int64_t j = from + i;
            if (j < 0 || j >= size) continue;
            oldTot[size_t(j)] += quals[i];
            if (bases[i] != ref[size_t(j)]) oldMis[size_t(j)] += quals[i];
        }
        int64_t j = int64_t(ar->newStart != -1 ? ar->newStart : r.pos) - leftMostIndex;
        int i = 0;
        auto visit = [&](uint32_t c) {
            const int op = opOf(c), len = lenOf(c);
            if (isMatchOp(op)) {
                for (int k = 0; k < len; ++k, ++i, ++j) {
                    if (j >= size || i >= n) return false;
                    // Columns before the window are passed over while read and reference offsets
                    // still advance together.
                    if (j < 0) continue;
                    newTot[size_t(j)] += quals[i];
                    if (bases[i] != ref[size_t(j)]) newMis[size_t(j)] += quals[i];
                }
            } else if (op == kBamCigarI) {
                i += len;
            } else if (op == kBamCigarD) {
                j += len;
            }
            return true;
        };
        if (!ar->newCigar.empty()) {
            for (uint32_t c : ar->newCigar)
                if (!visit(c)) break;
        } else {
            for (int k = 0; k < r.nCigar; ++k)
                if (!visit(readCigar(r, k))) break;
        }
    }
    int oldColumns = 0, newColumns = 0;
    for (int64_t j = 0; j < size; ++j) {
        const int64_t om = oldMis[size_t(j)], ot = oldTot[size_t(j)], nm = newMis[size_t(j)], nt = newTot[size_t(j)];
        if (nm == om) continue;
        // A column counts as mismatching when over 15% of its quality disagrees: 40 of 200 does,
        // as 4000 > 3000.
        if (100 * om > 15 * ot) {
            ++oldColumns;
            // It still counts unless its mismatch share fell to a quarter or less. From 40 of 200,
            // a new 10 of 200 clears it (8000 > 8000 fails), while 11 does not.
            if (4 * nm * ot > om * nt) ++newColumns;
        } else if (100 * nm > 15 * nt) {
            ++newColumns;
        }
    }
    // With no mismatching column beforehand the realignment passes; otherwise the number must
    // strictly drop.
    const bool reduces = oldColumns == 0 || newColumns < oldColumns;
    if (stream) fprintf(stream, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", oldColumns, newColumns, reduces ? 't' : 'f');
    return reduces;
}

// Returns a tenth of the drop in summed mismatch quality, or -1 without a consensus, whether or
// not reads were moved. Moved reads are entered in cleaned and taken out of altReads.
double chooseAndRealign(const ConsensusChoice& choice, std::unordered_map<Read*, AlignedRead*>& cleaned) {
    const std::string& ref = *choice.ref;
    std::vector<AlignedRead*>& altReads = *choice.altReads;
    std::vector<Consensus>& consensuses = *choice.consensuses;
    std::vector<int> readIndexes, offsets;
    Consensus* best = nullptr;
    const bool coop = choice.chunkSize >= 1 && choice.pool &&
                      int32_t(uint32_t(altReads.size()) * uint32_t(consensuses.size())) > choice.chunkSize &&
                      consensuses.size() >= 2;
    if (coop) {
        static PhaseTimer* timer = findPhaseTimer("cleanReads_findBestConCoop");
        PhaseTimer::Scope scope(timer);
        best = findBestConsensusCoop(choice.pool, ref, choice.leftMostIndex, altReads, consensuses, readIndexes,
                                     offsets, choice.chunkSize);
    } else {
        static PhaseTimer* timer = findPhaseTimer("cleanReads_findBestCon");
        PhaseTimer::Scope scope(timer);
        best = findBestConsensus(ref, choice.leftMostIndex, altReads, consensuses, readIndexes, offsets);
    }
    const double improvement = best ? double(choice.totalRawMismatchSum - best->mismatchSum) * 0.1 : -1.0;
    if (choice.debug) {
        if (best) {
            fputs("bestConsensus:", choice.debug);
            printConsensus(choice.debug, *best);
        }
        fputs("\nreadIdx", choice.debug);
        for (size_t k = 0; k < readIndexes.size(); ++k) fprintf(choice.debug, ":%d-%d", readIndexes[k], offsets[k]);
        fprintf(choice.debug, "\nrealign improve:%d*0.001\n", int(std::lround(improvement * 1000)));
    }
    // The threshold of 5.0 asks for a drop of at least 50: from 300 to 240 gives 6.0 and goes on,
    // to 260 gives 4.0 and stops.
    if (!best || improvement < 5.0) return improvement;

    static PhaseTimer* realignTimer = findPhaseTimer("cleanReads_realignReads");
    PhaseTimer::Scope scope(realignTimer);
    // This must precede updateRead, which reads the shifted CIGAR. refPos serves for both indexes
    // because the consensus equals the reference up to there.
    best->cigar = leftAlignIndel(best->cigar, ref.data(), int(ref.size()), best->str.data(), best->refPos, best->refPos);
    if (choice.debug) {
        fputs("left aligned bestConsensus:", choice.debug);
        printConsensus(choice.debug, *best);
        fputs("\nupdated reads:\n", choice.debug);
    }
    // updateRead refuses on the consensus CIGAR alone, so either the first read stops this loop or
    // none does.
    size_t updated = 0;
    for (; updated < readIndexes.size(); ++updated)
        if (!updateRead(*best, choice.leftMostIndex, *altReads[size_t(readIndexes[updated])], offsets[updated])) break;
    // A read the consensus could not place keeps its alignment, not the
    // working CIGAR it was scored with (that one lacks its clips).
    for (size_t k = updated; k < readIndexes.size(); ++k) altReads[size_t(readIndexes[k])]->newCigar.clear();
    // On refusal no read enters cleaned, and altReads keeps them all.
    if (!reducesEntropy(altReads, ref, choice.leftMostIndex, choice.debug)) return improvement;
    for (int i : readIndexes) {
        AlignedRead* ar = altReads[size_t(i)];
        // A read that would move more than 200 bases or end past the contig keeps its place in
        // altReads.
        if (!ar->finalizeUpdate(200) || ar->newEnd() > choice.contigLength) continue;
        // In SAM 255 means the mapping quality is unavailable, so it is left alone, and the cap
        // keeps a raised value from reaching it: 60 becomes 70, 250 becomes 254.
        if (ar->read->mapq != 255) ar->realignedMappingQual = std::min(ar->read->mapq + 10, 254);
        if (choice.debug) printAlignedRead(choice.debug, *ar);
        cleaned[ar->read] = ar;
        // Nulling rather than erasing keeps the remaining entries of readIndexes valid; the gaps
        // are closed after the loop.
        altReads[size_t(i)] = nullptr;
    }
    altReads.erase(std::remove(altReads.begin(), altReads.end(), nullptr), altReads.end());
    return improvement;
}

// ---------------------------------------------------------------------------
// Debug printers

void printAlignedRead(FILE* out, const AlignedRead& ar) {
    const Read& r = *ar.read;
    // The start is printed 1-based, and is the proposed one if there is one.
    fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t",
            (ar.newStart != -1 ? ar.newStart : r.pos) + 1, ar.mismatchScore, ar.alignedScore, ar.realignedMappingQual);
    fprintf(out, "%s\t%.*s\t", r.name, r.seqLen, r.sequence());
    for (int i = 0; i < r.seqLen; ++i) fputc(r.qualities()[i] + 33, out);
    fputc('\t', out);
    if (!ar.newCigar.empty())
        printCigar(out, int(ar.newCigar.size()), ar.newCigar.data());
    else
        fputs(cigarToString(r).c_str(), out);
    fputc('\n', out);
}

// Writes no newline; the caller ends the line.
void printConsensus(FILE* out, const Consensus& c) {
    fprintf(out, "Consensus(%d:%s:", c.refPos, c.str.c_str());
    printCigar(out, int(c.cigar.size()), c.cigar.data());
    fprintf(out, ":%d)", c.mismatchSum);
}
