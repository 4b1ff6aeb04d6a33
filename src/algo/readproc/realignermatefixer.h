// The Realigner engine's ordered output buffer. Every read the engine hands
// on reaches it once, unchanged or realigned, in nearly coordinate order. A
// realigned read may move by up to maxPosMove bases, so records are held in
// record order until no later read can sort before them; pairs whose two
// reads pass through get their mate positions and insert sizes fixed; only
// records whose position lies in the shard itself are written.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct BamRecord;
struct DriverContext;

// The insert size that decides whether a pair's reads may move: TLEN, or,
// when TLEN is 0 ("unavailable") for two mapped mates on one contig, the
// distance between their positions. Such mates may lie further apart than
// any shard's margin, where a move of one could never reach the other.
inline int64_t movingInsertSize(uint16_t flag, int32_t tid, int32_t pos, int32_t mateTid, int32_t matePos,
                                int32_t isize) {
    if (isize != 0 || (flag & 0xD) != 0x1 || tid != mateTid) return isize;
    return int64_t(matePos) - pos;
}

class Read;
class ReadWriterBase;

class RealignMateFixer {
public:
    // Records in full record order (coordinate order first).
    struct Order {
        bool operator()(const BamRecord* a, const BamRecord* b) const;
    };
    typedef std::multiset<BamRecord*, Order> Buffer;

    RealignMateFixer(DriverContext* context, ReadWriterBase* writer, int maxInsertSize, int maxPosMove,
                     int maxRecordsInMemory);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // Forgets everything (frees without writing); emission starts at
    // position, the widened shard begin.
    void beginShard(uint32_t position);
    // isModified: a realigned record the fixer now owns; otherwise a record
    // of a read, which the fixer copies. canFlush allows the size-triggered
    // flush.
    void addRead(BamRecord* record, bool isModified, bool canFlush);
    // addRead of the read's own record, copied straight from the read.
    void addRead(const Read& read, bool canFlush);
    // Writes every held record (end of the shard).
    void flush();
    // Writes the record when its position lies in the shard, without its
    // "PG" field.
    void writeOut(BamRecord* record);
    // Paired, not both unmapped, the mate unmapped or on the own contig and
    // |insert size| <= maxInsertSize.
    bool isMovable(const BamRecord& record) const;
    // Fixes the mate fields of a pair whose two records are known.
    void setMateInfo(BamRecord* mate, BamRecord* record, bool modified);

    DriverContext* context;
    int lastLocFlushed = -1;
    int maxInsertSize;
    int maxPosMove;
    int maxRecordsInMemory;
    FILE* debug = nullptr;
    Buffer bamOutputBuff;
    // Paired reads waiting for their mate: name (the record's own bytes) ->
    // (record, isModified).
    std::unordered_map<std::string_view, std::pair<BamRecord*, bool>> forMateMatching;
    std::deque<BamRecord*> ownedRecords;
    std::unordered_set<BamRecord*> keptRecords;
    uint32_t emittedUpTo = 0;
    int addCount = 0;
    ReadWriterBase* writer;

private:
    void insertRecord(BamRecord* record, bool canFlush, bool isModified);
    // The buffer entry of this very record, or end().
    Buffer::iterator findHeld(BamRecord* record);
    void purgeUnmodifiedMates();
    void releaseWritten();
    void emitPeriodically(const BamRecord& newest);
    void trace(const char* label, const BamRecord* record);
    // Records come from a free list, so that a steady stream of reads does
    // not allocate.
    BamRecord* newRecord();
    void freeRecord(BamRecord* record);
    void freeAll();
    std::vector<BamRecord*> spare_;
};

// The 5' end of a mapped record: its last aligned base when reverse, else
// its position.
int32_t fivePrimeEnd(const BamRecord& record);
