#include "algo/assembler/kmergraph.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "algo/assembler/graphops.h"
#include "algo/assembler/stagetimer.h"
#include "driver/logger.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"

namespace {
Logger kmerGraphLogger("KmerGraphBuilder");

struct BaseCodeTable {
    uint8_t code[256];
    constexpr BaseCodeTable() : code() {
        for (int i = 0; i < 256; ++i) code[i] = 4;
        code['A'] = code['a'] = 0;
        code['C'] = code['c'] = 1;
        code['G'] = code['g'] = 2;
        code['T'] = code['t'] = 3;
    }
};
constexpr BaseCodeTable kCodes;

constexpr size_t kRunPad = 16;
constexpr uint8_t kNoNextId = 0xFF;
// Bit 5 cleared: upper case; of all bytes only a and A give A, and so on for
// C, G and T, and none gives kNoNextId.
constexpr uint8_t kFoldCase = 0xDF;

constexpr int kRecordsPerBlock = 256;
constexpr size_t kBlockBytes = 6144;
static_assert(sizeof(Kmer) * kRecordsPerBlock == kBlockBytes);

int64_t signedByte(char b) { return int64_t(static_cast<signed char>(b)); }

// Spare k-mer blocks of the thread, at most kSpareBlocks (1.5 MB).
constexpr size_t kSpareBlocks = 256;
struct SpareBlocks {
    std::vector<Kmer*> blocks;
    ~SpareBlocks() {
        for (Kmer* b : blocks) free(b);
    }
};
thread_local SpareBlocks spareBlocks;

// The buffers of the thread's last k-mer table and builder.
struct SpareTableBuffers {
    std::vector<uint64_t> hashes, grownHashes;
    std::vector<uint32_t> ids, grownIds;
    std::vector<KmerRecord> records;
    std::vector<uint8_t> nextIdBase;
};
thread_local SpareTableBuffers spareTable;
struct SpareBuilderBuffers {
    std::vector<int32_t> repeatCounts;
    std::vector<KmerVertex> uniqueVertex;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::vector<uint64_t> ids;
    std::vector<KmerEdge> chainEdge;
    std::vector<int64_t> pendingCounts;
};
thread_local SpareBuilderBuffers spareBuilder;
}  // namespace

uint64_t kmerHash(const char* bases, int length) {
    uint64_t h = 0;
    for (int i = 0; i < length; ++i) h = h * 33 + uint64_t(signedByte(bases[i]));
    return h;
}

int kmerBaseCode(char b) { return kCodes.code[uint8_t(b)]; }

namespace {
thread_local std::vector<PendingSequence> sparePending;
}  // namespace

KmerGraphInput::KmerGraphInput(int minSegment, uint8_t minQual)
    : minSegmentLength(minSegment), minBaseQuality(minQual) {
    pending.swap(sparePending);
}

KmerGraphInput::~KmerGraphInput() {
    pending.clear();
    if (pending.capacity() > sparePending.capacity()) pending.swap(sparePending);
}

void KmerGraphInput::addSequence(const std::string& name, const std::string& sampleName, const char* bases,
                                 int start, int stop, int count, bool isRef) {
    pending.push_back(PendingSequence{sampleName, name, bases, start, stop, count, isRef});
}

namespace {
// Names as 1024-byte buffers would hold them: at most 1023 characters.
std::string capped(std::string s) {
    if (s.size() > 1023) s.resize(1023);
    return s;
}
}  // namespace

std::string PendingSequence::name() const {
    if (!read) return label;
    return capped(std::string(read->name ? read->name : "") + "_" + std::to_string(start) + "_" +
                  std::to_string(stop));
}

namespace {
// The first position in [i, n) whose base is N or whose quality is below
// minQual (Bad), or that is neither (!Bad); n when there is none. Sixteen
// positions at a time (SSE2, in every x86-64).
template <bool Bad>
int scanSegment(const char* bases, const uint8_t* quals, int i, int n, uint8_t minQual) {
    const __m128i nBase = _mm_set1_epi8('N');
    // Unsigned order by signed compares: both sides with the top bit flipped.
    const __m128i flip = _mm_set1_epi8(char(0x80));
    const __m128i minFlipped = _mm_set1_epi8(char(minQual ^ 0x80));
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + i));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + i));
        const __m128i low = _mm_cmplt_epi8(_mm_xor_si128(q, flip), minFlipped);
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, nBase), low)));
        if (!Bad) mask = ~mask & 0xffffu;
        if (mask) return i + __builtin_ctz(mask);
    }
    for (; i < n; ++i)
        if ((bases[i] == 'N' || quals[i] < minQual) == Bad) return i;
    return n;
}
}  // namespace

void KmerGraphInput::addRead(const Read& read, int from, int to, const uint8_t* quals) {
    const char* window = read.sequence() + from;
    const int n = to - from;
    std::string sample;
    // Segments are the maximal runs without an N or a low quality.
    for (int i = 0; i < n;) {
        const int s = scanSegment<false>(window, quals, i, n, minBaseQuality);
        if (s >= n) break;
        const int e = scanSegment<true>(window, quals, s + 1, n, minBaseQuality);
        if (e - s >= minSegmentLength) {
            if (sample.empty())
                sample = capped(read.readGroup && read.readGroup->sample
                                    ? std::string(read.readGroup->sample)
                                    : "sample" + std::to_string(read.readGroup ? read.readGroup->index + 1 : 0));
            pending.emplace_back(sample, std::string(), window, s, e, 1, false, &read);
        }
        i = e + 1;
    }
}

KMerFactory::KMerFactory() { allocateBuff(); }

KMerFactory::~KMerFactory() {
    std::vector<Kmer*>& spare = spareBlocks.blocks;
    for (Kmer* b : blocks_) {
        if (spare.size() < kSpareBlocks)
            spare.push_back(b);
        else
            free(b);
    }
}

void KMerFactory::allocateBuff() {
    static PhaseTimer* const timer = findPhaseTimer("\"KMerFactory::allocateBuff\"");
    std::vector<Kmer*>& spare = spareBlocks.blocks;
    if (!spare.empty()) {
        // Taking a spare block costs far less than the two clock queries
        // that would time it (a system call each, five tables a region):
        // the call is counted, its time taken as nothing.
        current_ = spare.back();
        spare.pop_back();
        timer->calls.fetch_add(1, std::memory_order_relaxed);
    } else {
        PhaseTimer::Scope scope(timer);
        current_ = static_cast<Kmer*>(malloc(kBlockBytes));
    }
    if (!current_) throw std::bad_alloc();
    blocks_.push_back(current_);
    used_ = 0;
}

void KMerFactory::commit() {
    if (++used_ == kRecordsPerBlock) allocateBuff();
}

KmerTable::KmerTable() : mask_(2047) {
    swapSpareBuffers();
    // An empty bucket is one without an id; its hash is never read, so the
    // hashes are not cleared (nor shrunk: growing them again would clear).
    if (hashes_.size() < 2048) hashes_.resize(2048);
    ids_.assign(2048, 0);
    records.clear();
    records.reserve(1024);
    nextIdBase.assign(kRunPad, kNoNextId);
}

KmerTable::~KmerTable() { swapSpareBuffers(); }

void KmerTable::swapSpareBuffers() {
    SpareTableBuffers& t = spareTable;
    auto spare = std::tie(t.hashes, t.ids, t.grownHashes, t.grownIds, t.records, t.nextIdBase);
    std::tie(hashes_, ids_, grownHashes_, grownIds_, records, nextIdBase).swap(spare);
}

void KmerTable::grow() {
    std::vector<uint64_t>& hashes = grownHashes_;
    std::vector<uint32_t>& ids = grownIds_;
    const size_t buckets = ids_.size() * 2;
    if (hashes.size() < buckets) hashes.resize(buckets);
    ids.assign(buckets, 0);
    const uint64_t mask = buckets - 1;
    for (size_t b = 0; b < ids_.size(); ++b) {
        if (!ids_[b]) continue;
        uint64_t i = hashes_[b] & mask;
        while (ids[i]) i = (i + 1) & mask;
        hashes[i] = hashes_[b];
        ids[i] = ids_[b];
    }
    hashes_.swap(hashes);
    ids_.swap(ids);
    mask_ = mask;
}

uint64_t KmerTable::idOf(const char* bases, int length, uint64_t hash) {
    uint64_t i = hash & mask_;
    for (; ids_[i]; i = (i + 1) & mask_) {
        if (hashes_[i] != hash) continue;
        const Kmer* k = records[ids_[i] - 1].kmer;
        if (k->bases == bases || memcmp(k->bases, bases, size_t(length)) == 0) return ids_[i] - 1;
    }
    Kmer* slot = factory.freeSlot();
    *slot = Kmer{uint64_t(length), bases, hash};
    factory.commit();
    const uint64_t id = kmerCount++;
    records.push_back(KmerRecord{slot, {-1, -1, -1, -1, -1}});
    nextIdBase.push_back(kNoNextId);  // the padding moves up by one id
    hashes_[i] = hash;
    ids_[i] = uint32_t(id + 1);
    if (kmerCount * 2 > ids_.size()) grow();
    return id;
}

void KmerTable::cacheSuccessor(uint64_t from, int code, uint64_t id) {
    records[from].successor[code] = int32_t(id);
    const uint8_t base = uint8_t("ACGT"[code]);
    if (id == from + 1)
        nextIdBase[from] = base;
    else if (nextIdBase[from] == base)  // another k-mer of the same code (other case)
        nextIdBase[from] = kNoNextId;
}

const char* KmerTable::own(std::string s) {
    owned_.push_back(std::move(s));
    return owned_.back().c_str();
}

void KmerGraphBuilder::swapSpareBuffers() {
    SpareBuilderBuffers& b = spareBuilder;
    auto spare = std::tie(b.repeatCounts, b.uniqueVertex, b.runs, b.ids, b.chainEdge, b.pendingCounts);
    std::tie(repeatCounts, uniqueVertex, runs_, ids_, chainEdge_, pendingCounts_).swap(spare);
}

namespace {
// How many of the first n bytes of in, case folded, equal those of expect;
// expect is readable 16 bytes at a time up to the first difference.
size_t agreeingPrefix(const uint8_t* in, const uint8_t* expect, size_t n) {
    const __m128i fold = _mm_set1_epi8(char(kFoldCase));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), fold);
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(expect + i));
        const unsigned differ = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(b, e))) & 0xffffu;
        if (differ) return i + unsigned(__builtin_ctz(differ));
    }
    while (i < n && uint8_t(in[i] & kFoldCase) == expect[i]) ++i;
    return i;
}

// out[i] = first + i for i < n, four at a time.
void fillConsecutive(uint64_t* out, size_t n, uint64_t first) {
    __m128i a = _mm_set_epi64x(int64_t(first + 1), int64_t(first));
    __m128i b = _mm_add_epi64(a, _mm_set1_epi64x(2));
    const __m128i four = _mm_set1_epi64x(4);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2), b);
        a = _mm_add_epi64(a, four);
        b = _mm_add_epi64(b, four);
    }
    for (; i < n; ++i) out[i] = first + i;
}
}  // namespace

uint64_t KmerGraphBuilder::hashAt(const char* bases) const {
    // The same sum as kmerHash's h * 33 + b, term by term: the products do
    // not wait for each other, where the running form waits a multiply and
    // an add per base.
    const uint64_t* power = powers_.data();
    uint64_t h0 = 0, h1 = 0;
    int i = 0;
    for (; i + 1 < kmerSize; i += 2) {
        h0 += uint64_t(signedByte(bases[i])) * power[i];
        h1 += uint64_t(signedByte(bases[i + 1])) * power[i + 1];
    }
    if (i < kmerSize) h0 += uint64_t(signedByte(bases[i])) * power[i];
    return h0 + h1;
}

void KmerGraphBuilder::computeIds(Prepared& p) {
    const PendingSequence& s = *p.seq;
    const int k = kmerSize;
    const int last = s.stop - k;
    p.first = idsUsed_;
    p.count = size_t(last) + 1;
    idsUsed_ += p.count;
    // Every id is written below: the list only grows (doubling) and is not
    // cleared between builds, so its entries are zeroed once per thread.
    if (ids_.size() < idsUsed_) ids_.resize(std::max(idsUsed_, 2 * ids_.size()));
    uint64_t* ids = ids_.data() + p.first;
    const char* bases = s.bases;
    KmerTable& table = *kmerTable;
    uint64_t h = hashAt(bases);
    uint64_t prev = table.idOf(bases, k, h);
    ids[0] = prev;
    runs_.clear();
    uint64_t runFirst = prev;
    // The table's records move only when a lookup adds one.
    KmerRecord* records = table.records.data();
    bool increasing = true;
    // The reference never takes a successor from the cache; other sequences
    // do whenever one is there. successor[4] (every byte but ACGT) is never
    // set, so such a byte always falls through to the lookup.
    const bool useCache = !s.isRef;
    for (int pos = 1; pos <= last;) {
        if (useCache) {
            // Ids are handed out in first-seen order, so along the reference
            // and along any earlier sequence the next id is mostly the
            // previous one plus one: such a run is where the sequence's bases
            // agree with the table's next-id bases from the previous id on.
            const uint8_t* in = reinterpret_cast<const uint8_t*>(bases) + pos + k - 1;
            const size_t run = agreeingPrefix(in, table.nextIdBase.data() + prev, size_t(last + 1 - pos));
            fillConsecutive(ids + pos, run, prev + 1);
            prev += run;
            pos += int(run);
            if (pos > last) break;
            const int32_t cached = records[prev].successor[kCodes.code[in[run]]];
            if (cached != -1) {
                increasing = increasing && uint64_t(cached) > prev;
                if (uint64_t(cached) != prev + 1) {
                    runs_.emplace_back(runFirst, prev);
                    runFirst = uint64_t(cached);
                }
                ids[pos] = prev = uint64_t(cached);
                ++pos;
                continue;
            }
            // A lookup after successors taken from the cache: the hash is
            // computed afresh.
            h = hashAt(bases + pos);
        } else {
            h = (h - rollOut_ * uint64_t(signedByte(bases[pos - 1]))) * 33 + uint64_t(signedByte(bases[pos + k - 1]));
        }
        // Lookups of consecutive k-mers roll the hash along.
        for (;;) {
            const int code = kCodes.code[uint8_t(bases[pos + k - 1])];
            const uint64_t id = table.idOf(bases + pos, k, h);
            ids[pos] = id;
            records = table.records.data();
            if (code != 4) table.cacheSuccessor(prev, code, id);
            increasing = increasing && id > prev;
            if (id != prev + 1) {
                runs_.emplace_back(runFirst, prev);
                runFirst = id;
            }
            prev = id;
            if (++pos > last) break;
            if (useCache && records[prev].successor[kCodes.code[uint8_t(bases[pos + k - 1])]] != -1) break;
            h = (h - rollOut_ * uint64_t(signedByte(bases[pos - 1]))) * 33 + uint64_t(signedByte(bases[pos + k - 1]));
        }
    }
    runs_.emplace_back(runFirst, prev);
    p.increasing = increasing;
}

bool KmerGraphBuilder::countRepeats() {
    const size_t n = kmerTable->kmerCount;
    if (repeatCounts.size() < n) repeatCounts.resize(std::max(n, 2 * repeatCounts.size()), 0);
    // Within a run the ids differ, so an id is held twice or more exactly
    // where runs overlap. In order of their first ids, the ids of a run up
    // to the furthest reach of the runs before it are repeats; those not
    // counted yet (all above the last counted one) are counted.
    std::sort(runs_.begin(), runs_.end());
    bool any = false;
    uint64_t reach = runs_[0].second;
    uint64_t countedTo = 0;  // ids below it are counted
    for (size_t i = 1; i < runs_.size(); ++i) {
        const auto [first, last] = runs_[i];
        const uint64_t from = std::max(first, countedTo), to = std::min(last, reach);
        if (from <= to) {
            for (uint64_t id = from; id <= to; ++id) {
                ++repeatCounts[id];
                // A reference k-mer holding an N (a gap of the assembly)
                // is no repeat that refuses the graph: no read segment
                // holds an N, so its vertices only ever carry the
                // reference, one vertex per position.
                if (!any) {
                    const Kmer* kmer = kmerTable->records[id].kmer;
                    any = !memchr(kmer->bases, 'N', kmer->length);
                }
            }
            countedTo = to + 1;
        }
        reach = std::max(reach, last);
    }
    return any;
}

KmerVertex KmerGraphBuilder::newVertex(KmerGraph& g, uint64_t id) {
    KmerVertex v = g.addVertex();
    v->kmer = kmerTable->records[id].kmer;
    v->id = g.nextId();
    v->kmerId = int32_t(id);
    return v;
}

// b(offset) is a base of the start vertex's k-mer throughout: walking up,
// each in-edge whose source ends in the base expected there gets the count.
// While the graph is being threaded, every edge joins the k-mers of two
// consecutive positions of one sequence, so a source's k-mer is its target's
// shifted by one base: the source d steps up ends in b(k - 1 - d), the base
// expected there, and the test always holds. It is not made: it would cost
// two dependent loads per step (the k-mer record, then its bases).
void KmerGraphBuilder::raiseCountsBackwardFrom(KmerVertex v, uint64_t id, int offset, int count) {
    if (raiseThroughBranches) {
        if (offset < 0) return;
        for (KmerEdge e : v->in) {
            e->incrementMultiplicity(count);
            raiseCountsBackwardFrom(e->source, 0, offset - 1, count);
        }
        return;
    }
    // Through vertices with a single in-edge only: a walk up one chain.
    // While that edge is the recorded one into id's registered vertex, its
    // source is the registered vertex of id - 1 and its count can wait in
    // pendingCounts_: the step then loads neither the edge nor its source
    // through it.
    const KmerVertex* const registry = uniqueVertex.data();
    const KmerEdge* const chain = chainEdge_.data();
    int64_t* const pending = pendingCounts_.data();
    const uint64_t top = id;
    for (; offset >= 0 && v->in.size() == 1; --offset) {
        KmerEdge e = v->in.front();
        if (id == 0 || e != chain[id - 1]) break;
        v = registry[--id];
    }
    if (id != top) {
        pending[id] += count;
        pending[top] -= count;
    }
    for (; offset >= 0 && v->in.size() == 1; --offset) {
        KmerEdge e = v->in.front();
        e->incrementMultiplicity(count);
        v = e->source;
    }
}

KmerVertex KmerGraphBuilder::extendChain(KmerGraph& g, KmerVertex v, const PendingSequence& s, uint64_t id) {
    KmerVertex next;
    KmerVertex known = uniqueVertex[id];
    if (int64_t(id) != int64_t(refSourceKmerId) && known) {
        if (s.isRef)
            throw std::runtime_error("unique vertex merged into the reference graph " + kmerVertexName(v) + " -> " +
                                     kmerVertexName(known));
        next = known;
    } else {
        next = newVertex(g, id);
        if (repeatCounts[id] == 0 && !known) uniqueVertex[id] = next;
    }
    // The caller found no edge from v to a vertex of this k-mer, so there is
    // none to update.
    g.addNewEdge(v, next, s.isRef, s.count, g.edgeCapacity());
    return next;
}

void KmerGraphBuilder::threadOneSequence(KmerGraph& g, const Prepared& p) {
    const PendingSequence& s = *p.seq;
    const uint64_t* ids = idsOf(p);
    const int k = kmerSize;
    int start = 0;
    if (!s.isRef) {
        start = -1;
        for (int pos = s.start; pos <= s.stop - k - 1; ++pos) {
            uint64_t id = ids[pos];
            if (startOnlyAtKnownVertex ? uniqueVertex[id] != nullptr : repeatCounts[id] == 0) {
                start = pos;
                break;
            }
        }
        if (start < 0) return;
    }
    uint64_t startId = ids[start];
    KmerVertex v = uniqueVertex[startId];
    if (!v) {
        v = newVertex(g, startId);
        if (repeatCounts[startId] == 0) uniqueVertex[startId] = v;
    }
    KmerVertex first = v;
    if (raiseCountsBackward) raiseCountsBackwardFrom(v, startId, k - 2, s.count);
    // Kept in locals: the edge counts written in the loop could otherwise
    // be taken to change them. The registry is not resized while threading.
    KmerVertex* const registry = uniqueVertex.data();
    KmerEdge* const chain = chainEdge_.data();
    int64_t* const pending = pendingCounts_.data();
    const int32_t refStartId = refSourceKmerId;
    const int32_t count = s.count;
    const uint64_t* const end = ids + (s.stop - k) + 1;
    for (const uint64_t* at = ids + start + 1; at < end; ++at) {
        const uint64_t from = at[-1];
        if (const KmerEdge c = chain[from]; c && c->source == v && *at == from + 1) {
            uint64_t last = from + 1;
            while (at + 1 < end && at[1] == last + 1 && chain[last]) {
                ++last;
                ++at;
            }
            pending[from] += count;
            pending[last] -= count;
            v = registry[last];
            continue;
        }
        const int32_t want = int32_t(*at);
        KmerVertex next = nullptr;
        KmerEdge step = nullptr;
        // A registered vertex is the only one of its k-mer, except for the
        // reference start's k-mer: the edge to it is the one sought, and the
        // next step need not wait for this one's edge to be loaded.
        const KmerVertex known = want != refStartId ? registry[size_t(want)] : nullptr;
        if (known) {
            // The next vertex is taken from the registry, not from the edge
            // found: the next step then does not wait for the edge's load.
            for (KmerEdge e : v->out)
                if (e->target == known) {
                    e->incrementMultiplicity(count);
                    next = known;
                    step = e;
                    break;
                }
        } else {
            for (KmerEdge e : v->out)
                if (e->target->kmerId == want) {
                    e->incrementMultiplicity(count);
                    next = e->target;
                    break;
                }
        }
        if (!next) {
            next = extendChain(g, v, s, *at);
            if (next == known) step = v->out.back();
        }
        if (step && uint64_t(want) == from + 1 && v == registry[from]) chain[from] = step;
        v = next;
    }
    if (s.isRef) {
        if (refSourceKmerId != -1) {
            char buf[64];
            snprintf(buf, sizeof buf, "%d%s%d%s", refSourceKmerId, ", new: ", first->kmerId, " ");
            throw std::runtime_error(std::string("Found two refSources! prev: ") + buf + kmerVertexName(first));
        }
        refSourceKmerId = int32_t(ids[s.start]);
        if (refSourceKmerId > 0) {
            applyPendingCounts();  // none may stay on the edge given up
            chainEdge_[size_t(refSourceKmerId) - 1] = nullptr;
        }
        g.refSource = first;
        g.refSink = v;
    }
}

void KmerGraphBuilder::applyPendingCounts() {
    int64_t sum = 0;
    for (size_t i = 0; i < chainEdge_.size(); ++i) {
        sum += pendingCounts_[i];
        pendingCounts_[i] = 0;
        if (sum) {
            KmerEdge e = chainEdge_[i];
            // As that many single increments: the total wraps in 32 bits.
            e->multiplicity = int32_t(uint32_t(e->multiplicity) + uint32_t(uint64_t(sum)));
            e->currentSampleCount += sum;
        }
    }
}

std::unique_ptr<KmerGraph> KmerGraphBuilder::buildGraph(int32_t* idCounter, int dumpFlags) {
    refSourceKmerId = -1;
    dotCounter = 0;
    repeatCounts.clear();
    uniqueVertex.clear();
    idsUsed_ = 0;
    auto graph = std::make_unique<KmerGraph>(kmerSize, singleSampleCapacity, idCounter);

    // Sequences grouped by sample, in order of first appearance: the first
    // nGroups entries of the thread's store, whose lists keep their memory
    // from build to build.
    thread_local std::vector<std::pair<const std::string*, std::vector<Prepared>>> groups;
    size_t nGroups = 0;
    // 33^(k-1), to roll the outgoing base out of the hash.
    powers_.resize(size_t(kmerSize));
    rollOut_ = 1;
    for (int i = kmerSize - 1; i >= 0; --i) {
        powers_[size_t(i)] = rollOut_;
        if (i) rollOut_ *= 33;
    }
    // Once per sequence for every id it holds twice or more, counted as
    // soon as its ids are computed, from the runs of consecutive ids noted
    // on the way.
    bool refRepeats = false;  // in a sequence of the first group
    StageTimer stages;
    STAGE_TIMER_BEGIN(stages, "\"assemble_kg_build_prepare\"");
    for (auto it = input_->pending.begin(); it != input_->pending.end(); ++it) {
        const PendingSequence& s = *it;
        if (s.stop - s.start < kmerSize) continue;
        auto g = std::find_if(groups.begin(), groups.begin() + nGroups,
                              [&](auto& x) { return *x.first == s.sampleName; });
        if (g == groups.begin() + nGroups) {
            // Repeats in the reference's group end the build when they are
            // not allowed: when that group's sequences all come first, they
            // are looked at before any other sequence's ids are computed.
            if (nGroups == 1 && skipIdsAfterRefRepeats && !allowRepeatsInReference && refRepeats &&
                std::none_of(std::next(it), input_->pending.end(), [&](const PendingSequence& t) {
                    return t.stop - t.start >= kmerSize && t.sampleName == *groups[0].first;
                }))
                break;
            if (nGroups == groups.size()) groups.emplace_back();
            g = groups.begin() + nGroups++;
            g->first = &s.sampleName;
            g->second.clear();
        }
        Prepared& p = g->second.emplace_back(Prepared{&s, 0, 0, false});
        computeIds(p);
        // Ids that only grow along a sequence hold none twice.
        if (p.count >= 2 && !p.increasing && countRepeats() && g == groups.begin()) refRepeats = true;
    }
    STAGE_TIMER_BEGIN(stages, "\"assemble_kg_build_calcsize\"");
    repeatCounts.resize(kmerTable->kmerCount, 0);
    uniqueVertex.assign(kmerTable->kmerCount, nullptr);
    chainEdge_.assign(kmerTable->kmerCount, nullptr);
    // Zero throughout, as every application of the counts leaves it (a
    // build ends with one): only a part past the last size is new.
    if (pendingCounts_.size() < kmerTable->kmerCount) pendingCounts_.resize(kmerTable->kmerCount);
    if (refRepeats && !allowRepeatsInReference) {
        STAGE_TIMER_BEGIN(stages, "\"assemble_kg_build_clear\"");
        return nullptr;
    }
    STAGE_TIMER_BEGIN(stages, "\"assemble_kg_build_threading\"");
    try {
        for (size_t i = 0; i < nGroups; ++i) {
            const auto& [sample, seqs] = groups[i];
            for (const Prepared& p : seqs) {
                threadOneSequence(*graph, p);
                if (dumpFlags & 0x20) {
                    applyPendingCounts();
                    char name[2048];
                    snprintf(name, sizeof name, "threading_%d.%d.%s.%s.dot", kmerSize, dotCounter++,
                             sample->c_str(), p.seq->name().c_str());
                    dumpKmerGraph(stderr, *graph, name, 0);
                }
            }
            applyPendingCounts();
            for (KmerEdge e = graph->firstEdge(); e; e = e->next) e->flushSingleSample();
        }
    } catch (...) {
        std::fill(pendingCounts_.begin(), pendingCounts_.end(), 0);  // for the thread's next build
        throw;
    }
    stages.begin(nullptr);  // the marks are no stage of their own
    for (KmerVertex v : uniqueVertex)
        if (v) v->annotation.push_back('+');
    STAGE_TIMER_BEGIN(stages, "\"assemble_kg_build_clear\"");
    return graph;
}

void pruneLowWeightChains(KmerGraph& graph, int pruneFactor) {
    // An edge lies on one chain at most; the weak chains' edges are noted
    // as they are found, so that only edges on no chain (a cycle through
    // vertices of one in- and one out-edge) need a walk of the edge list.
    std::vector<KmerEdge> chain, weak;
    size_t onChains = 0;
    for (KmerVertex v = graph.firstVertex(); v; v = v->next) {
        if (!(v->out.size() > 1 || v->in.size() > 1 || (!v->out.empty() && v->in.empty()))) continue;
        for (KmerEdge first : v->out) {
            chain.clear();
            bool strong = false;
            for (KmerEdge e = first;;) {
                chain.push_back(e);
                strong = strong || e->isRef || e->pruningMultiplicity() >= pruneFactor;
                KmerVertex t = e->target;
                if (t->in.size() > 1 || t->out.size() != 1) break;
                e = t->out.front();
            }
            onChains += chain.size();
            if (strong)
                for (KmerEdge e : chain) e->color = GRAPH::kBlack;
            else
                weak.insert(weak.end(), chain.begin(), chain.end());
        }
    }
    // Which edge goes first makes no difference: each list keeps the order
    // of the rest.
    for (KmerEdge e : weak) graph.removeEdge(e);
    if (onChains != graph.edgeCount() + weak.size()) {
        for (KmerEdge e = graph.firstEdge(); e;) {
            KmerEdge n = e->next;
            if (e->color != GRAPH::kBlack) graph.removeEdge(e);
            e = n;
        }
    }
    graph.removeSingletonOrphanVertices();
}
