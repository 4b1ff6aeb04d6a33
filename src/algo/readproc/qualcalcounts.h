// The counts of base-quality calibration: per read group, event (mismatch,
// insertion, deletion), reported quality, context and cycle, how many bases
// were seen and how many errors they carried. QualCal owns one accumulator
// and each engine another; the engine's per-window walk finds each read's
// error events against the reference, weighs them with the base alignment
// quality (BAQ) and enters the read. Part files hold the raw counts of a
// sharded run for a later merge.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/qualcalcovariates.h"

class Read;

// The BAQ model: a banded glocal pair-HMM of a read against the reference.
struct BaqModel {
    double gapOpen = 0.0001;
    double gapExtension = 0.1;
    int bandWidth = 7;
    int minQuality = 4;
    double match[qualcal::kQualityCount];     // 1 - p
    double mismatch[qualcal::kQualityCount];  // p / 3
    BaqModel();
};

// Scratch of the alignment, grown on demand and reused.
struct BaqScratch {
    std::vector<double> fm, fi, fd, bm, bi, bd, next, post, scale;
    std::vector<int8_t> query;
    std::vector<double> codes;  // reference codes 0-4 (compared as doubles: AVX has no wide integer compare)
};

// Aligns query [0, l) with its qualities to the reference [0, m). Per query
// base: the best state ((reference index << 2) | 0 match, 1 insertion; -1
// when the band holds no cell) and the BAQ quality. False, with nothing
// written, when the band would hold more than kMaxBaqCells cells.
constexpr uint64_t kMaxBaqCells = uint64_t(1) << 20;
bool baqAlign(const BaqModel& model, const char* reference, int m, const char* query, const uint8_t* quals, int l,
              int* state, uint8_t* baq, BaqScratch& scratch);
// One read of baqAlignReads: its reference stretch, query and qualities,
// and where its states and BAQ qualities go (as baqAlign's).
struct BaqRead {
    const char* reference;
    const char* query;
    const uint8_t* quals;
    int* state;
    uint8_t* baq;
};
// Aligns count reads that share the query length l and the reference length
// m, baqReadLanes() of them at a time (one per vector lane), each with the
// bits baqAlign gives it. False, with nothing written, where baqAlign
// refuses (the same for every read of that shape).
bool baqAlignReads(const BaqModel& model, int m, int l, const BaqRead* reads, int count, BaqScratch& scratch);
int baqReadLanes();
// The same at a given lane width (2, or 4 where baqLanesAvailable(4)).
bool baqAlignReadsLanes(int lanes, const BaqModel& model, int m, int l, const BaqRead* reads, int count,
                        BaqScratch& scratch);
// The kernels behind baqAlign by vector lanes: 2 (every x86-64) and 4
// (AVX). They give the same bits; baqAlign runs the widest the processor
// has. baqLanesAvailable tells whether a width runs here.
bool baqAlignLanes(int lanes, const BaqModel& model, const char* reference, int m, const char* query,
                   const uint8_t* quals, int l, int* state, uint8_t* baq, BaqScratch& scratch);
bool baqLanesAvailable(int lanes);

// One read group's link: its slot in the accumulator and its platform.
struct QualCalLink {
    int32_t slot = -1;
    int32_t platform = -1;
};

// What prepareRead learns of a read: its blocks inside the window the
// adapter rule leaves, and the reference span its BAQ needs.
struct PreparedRead {
    bool lead = false;             // bases precede the first block
    bool tail = false;             // bases follow the last block
    bool leadClip = false;         // a soft-clip block was put first
    bool leadingDeletion = false;  // the first block is a deletion
    bool skips = false;            // the alignment skips reference (N)
    int droppedHead = 0;           // bases cut off the start by the adapter rule
    int usable = 0;                // bases left after the adapter cuts
    int leadIns = 0;
    int tailIns = 0;
    int64_t firstAligned = 0;  // first aligned reference position
    int64_t lastEnd = 0;       // end of the last block on the reference
    int64_t spanStart = 0;
    int64_t spanEnd = 0;
    // Entries the walk wrote to kinds and lengths: a dropped trailing
    // deletion or a refused read writes more than the count returned.
    int written = 0;
};

// Block kinds of the walk: the read's own, and a reference skip.
enum : int { kQcAligned = 1, kQcInsertion = 2, kQcDeletion = 4, kQcSkip = 8, kQcSoftClip = 16 };

// A part file's counts: its settings and one array per named slot.
struct QualCalPart {
    QualCalArguments arguments;
    int32_t layout[9] = {};  // the ints between the arguments and the slot count
    std::vector<std::pair<std::string, std::unique_ptr<QualCalEntry[]>>> slots;
    // The --shard loci of the run that wrote the part (a trailer after the
    // slots); empty in parts that do not name them.
    std::string shardLoci;
};

// Appends the trailer naming the --shard loci of the run to a part file
// (readers that know only the slots stop before it).
void writeQualCalPartLoci(std::ostream& out, const std::string& loci);

struct QualCalDeferred;

class QualCalCounts {
public:
    explicit QualCalCounts(int readGroups = 0) { init(readGroups); }
    ~QualCalCounts() = default;
    QualCalCounts(const QualCalCounts&) = delete;
    QualCalCounts& operator=(const QualCalCounts&) = delete;

    // Defaults, BAQ model, cycle rows, layout and n empty slots.
    void init(int readGroups);
    // The slot of a read-group ID, added (without counts) when new.
    int slotOf(const std::string& id);

    // The part of a read that is counted, from its first counted base.
    struct Part {
        const char* bases;
        const uint8_t* quals;
        const uint8_t* bi;
        const uint8_t* bd;
        const uint8_t* known;  // per-base known-site flags
        int length;
        int slot;
        int platform;
        bool reverse;
        bool second;  // second read of a pair
    };
    // Enters one read; errors[e] is null when the read has no event of
    // type e, else its per-base error values. With deferTo set, the read is
    // kept there instead, for another accumulator to count.
    void countRead(const Part& part, const double* const errors[3]);
    // Counts the reads another accumulator kept, in their order.
    void countDeferred(const QualCalDeferred& kept);
    QualCalDeferred* deferTo = nullptr;
    // Adds another accumulator into this one, slot by slot; the other's
    // slots are emptied.
    void add(QualCalCounts& other);
    // Adds a part file's slots by read-group name and empties them.
    void addBlocks(QualCalPart& part);
    // Reads a part file; null after printing why it cannot be read.
    static std::unique_ptr<QualCalPart> readPartFile(const std::string& path);
    // Takes a part's settings (context sizes, cycle range) for this table.
    void useSettings(const QualCalArguments& args);
    // The layout ints a part file written with these arguments holds.
    static void layoutOf(const QualCalArguments& args, int32_t layout[9]);

    // The per-window walk: prepares every read, finds its events against
    // the reference (refBuffer holds [low, high); regionStart lies
    // bufferOffset bytes into it), masks the known sites ([begin, end)
    // pairs as offsets from regionStart) and enters it.
    void update(int64_t regionStart, int64_t regionEnd, int64_t bufferOffset, const char* refBuffer,
                const std::pair<int32_t, int32_t>* sites, size_t siteCount, const std::list<Read*>& reads,
                int maxBlocks, uint32_t contigLength, const std::vector<QualCalLink>& links);
    // The same walk over reads [0, count): pieces of one window may be
    // walked by several accumulators at once (they only read the shared
    // reference, sites and links), their counts added up later.
    void update(int64_t regionStart, int64_t bufferOffset, const char* refBuffer,
                const std::pair<int32_t, int32_t>* sites, size_t siteCount, const Read* const* reads, size_t count,
                int maxBlocks, uint32_t contigLength, const std::vector<QualCalLink>& links);
    // The block count of a read (0: nothing to count) and what it needs;
    // with arrays, its blocks are stored there.
    int prepareRead(const Read& read, uint32_t contigLength, PreparedRead& out, int* kinds = nullptr,
                    int* lengths = nullptr) const;

    // Layout of one slot's array: blocks M, I, D, each the read-group
    // entry, 94 quality entries, 94 x contexts and 94 x cycles.
    int32_t contextKeys(int event) const { return event == 0 ? mismatchContexts : indelContexts; }
    int32_t contextSize(int event) const {
        return event == 0 ? arguments.mismatches_context_size : arguments.indels_context_size;
    }
    size_t blockOffset(int event) const;
    size_t contextOffset(int event, int quality, int key) const {
        return blockOffset(event) + 1 + qualcal::kQualityCount + size_t(quality) * size_t(contextKeys(event)) + size_t(key);
    }
    size_t cycleOffset(int event, int quality, int key) const {
        return blockOffset(event) + 1 + qualcal::kQualityCount + size_t(qualcal::kQualityCount) * size_t(contextKeys(event)) +
               size_t(quality) * size_t(cycleKeyCount) + size_t(key);
    }
    QualCalEntry* slotEntries(size_t slot) const { return slot < slots.size() ? slots[slot].get() : nullptr; }

    QualCalArguments arguments;
    BaqModel baq;
    std::vector<int32_t> cycleRows;
    int32_t minCycle = -500;
    int32_t maxCycle = 500;
    std::map<std::string, int> readGroupMap;
    std::vector<std::string> names;
    int32_t mismatchContexts = 17;  // 4^k + 1
    int32_t indelContexts = 65;
    int32_t cycleKeyCount = 1002;  // maxCycle - minCycle + 2
    int32_t blockSizes[3] = {};
    size_t entriesPerGroup = 0;
    std::vector<std::unique_ptr<QualCalEntry[]>> slots;
    int32_t minCountedQuality = 6;

private:
    void walkRead(const Read& read, int64_t regionStart, int64_t bufferOffset, const char* refBuffer,
                  const std::pair<int32_t, int32_t>* sites, size_t siteCount, uint32_t contigLength,
                  const std::vector<QualCalLink>& links);
    // The steps of the walk for one prepared read (blocks in kinds_ and
    // lengths_), on the scratch below.
    void countPrepared(const Read& read, const PreparedRead& p, int n, const QualCalLink& link, const char* ref,
                       int64_t refLength, int64_t regionStart, const std::pair<int32_t, int32_t>* sites,
                       size_t siteCount, uint32_t contigLength);
    void markKnownSites(const Read& read, const PreparedRead& p, const int* kinds, const int* lengths, int n,
                        int64_t regionStart, const std::pair<int32_t, int32_t>* sites, size_t siteCount,
                        uint8_t* flags, int length) const;
    void findEvents(const Part& part, const PreparedRead& p, const int* kinds, const int* lengths, int blocks,
                    const char* ref, int64_t refLength, uint32_t contigLength);
    // Queues the read for its BAQ, unless the BAQ is refused (the read is
    // then not counted).
    void queueBaq(const Part& part, const PreparedRead& p, const int* kinds, const int* lengths, int blocks,
                  const int events[3], int first, int end, const char* ref, int64_t refLength, int64_t refOffset,
                  uint32_t contigLength);
    // Aligns the queued reads, those of one shape several at a time, and
    // counts them (counts are integer sums: the order does not matter).
    void runBaqJobs();
    struct BaqJob;
    // Weighs a queued read's errors with its BAQ (aligned false: the band
    // was too wide, its errors count as found) and counts it.
    void finishBaqJob(BaqJob& job, bool aligned);
    std::unique_ptr<QualCalEntry[]>& slotArray(int slot);

    // Scratch, grown on demand and reused across reads.
    std::vector<int> kinds_, lengths_;
    std::vector<int32_t> cycleKeys_, indelCycleKeys_, contextKeys_, indelContextKeys_;
    std::vector<uint8_t> skip_, known_, flags_[3];
    std::vector<double> errors_[3];
    std::vector<int> lowering_;
    std::vector<char> indelDefault_;
    BaqScratch baqScratch_;
    // A read waiting for its BAQ: what the walk needs afterwards, copied
    // (the scratch above moves on to the next reads).
    struct BaqJob {
        Part part;
        std::vector<uint8_t> bytes;  // BI, BD, known flags
        std::vector<int> kinds, lengths;
        std::vector<uint8_t> flags[3];
        std::vector<int> state;
        std::vector<uint8_t> baqQuals;
        int blocks = 0;
        int events[3] = {0, 0, 0};
        int first = 0;
        int query = 0;
        const char* ref = nullptr;
        int64_t refLength = 0;
        int64_t refOffset = 0;
    };
    std::vector<std::unique_ptr<BaqJob>> jobs_;  // the first pendingJobs_ wait
    size_t pendingJobs_ = 0;
    std::vector<BaqJob*> jobOrder_;
    std::vector<BaqRead> baqReads_;
};

// Reads walked for another accumulator to count (a piece of a window walked
// on a pool thread): each read's Part, with its BI, BD and known-site bytes
// and its error values copied (the walker's scratch moves on).
struct QualCalDeferred {
    struct Entry {
        QualCalCounts::Part part;
        size_t bytes = 0;    // BI, BD, then known flags, part.length each
        size_t values = 0;   // error values of each event present, part.length each
        uint8_t events = 0;  // bit e: event e has error values
    };
    std::vector<Entry> entries;
    std::vector<uint8_t> bytes;
    std::vector<double> values;
    void clear() {
        entries.clear();
        bytes.clear();
        values.clear();
    }
};
