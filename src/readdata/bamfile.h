// The BAM implementation of BAMHandle over a BGZF stream, and its region
// iterator, registered as "BAM".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamindex.h"

class BGZFHandle;

class BAMImpl : public BAMHandle {
public:
    struct PassedBlocks;

    // Walks the chunk list the ".bai" index gives for a region; a window
    // that continues the previous one, or starts a little after its end,
    // reads on from where that one stopped (unless the index lands further
    // on).
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(BAMHandle* handle) : BAMHandle::FetchState(handle) {}
        void seek(int32_t tid, int32_t beg, int32_t end, int32_t minStart) override;
        bool next() override;
        // One linear-index window; further ahead the index is asked.
        int32_t readOnReach() const override { return lastOffset > 0 ? 1 << BamIndex::kLinearShift : 0; }
        virtual bool nextChunk();

        int32_t chunkIndex = -1;
        int64_t lastOffset = 0;
        BamIndex::ChunkList chunks;
        int32_t lastPos = -1;  // of the last record of the region read, for the order check
        // Where the index says the records of the region's contig end (all
        // bits set: it does not say).
        uint64_t indexedEnd = ~0ull;

    private:
        // The records of one block from where this iterator came into it on,
        // as it goes through them in file order.
        struct Stretch {
            int64_t block = -1;
            bool clean = false;  // one contig, in order, none at fault
            uint64_t first = 0;
            int32_t tid = -1;
            int32_t firstPos = 0;
            int32_t lastPos = 0;
            int32_t maxEnd = 0;
        };
        Stretch stretch;
        PassedBlocks* noting = nullptr;  // the clones' notes, while in use (set at each seek)
        // The record at `at` has been gone through; the stretch of a block
        // left behind is offered to the iterators of the other clones.
        void noteRecord(uint64_t at, int32_t recTid, int32_t pos, int32_t recEnd, bool clean);
        // The record at `at` begins the stretch of its block.
        void startStretch(uint64_t at, int32_t recTid, int32_t pos, int32_t recEnd, bool clean);
        // Offers the stretch noted so far, `after` being where the next record starts.
        void offerStretch(uint64_t after);
        // Moves the first chunk's start over the stretches that the clones'
        // iterators went through and found to end at or before `b`; the
        // position of the last record passed over that way (-1: none).
        int32_t passOverKnownBlocks(int32_t t, int32_t b);
        PassedBlocks* passedBlocks() const;

        // Passes over the next record without reading it out when it lies
        // whole in the loaded block, belongs to the region's contig, keeps
        // the file's order and ends before the region (or starts before
        // minStart): only its core and CIGAR are looked at. False leaves it
        // to be read whole.
        // With passedEnd set, the record's end also goes there (INT32_MIN
        // when its CIGAR holds an unknown operation).
        bool passOverInPlace(int32_t* passedEnd);
        // A record of another contig at virtual offset `at` (where it
        // starts): the region's end when it lies past the region's contig's
        // records, else the file is not sorted (or damaged) and the run
        // fails rather than lose the rest of the contig's reads.
        void checkContigChange(uint64_t at) const;
        // The record at `at` ends the region: it must not lie before the
        // first read the linear index places at its position, or the reads
        // after it in the file would never be read.
        void checkPlacement(uint64_t at) const;
        // The region's reads ran to its last chunk's end, where the index
        // says the contig's records end: one more record is read to see
        // that none of the contig follows (records the index misses, as
        // after an append to the file, would be served by some windows
        // and not by others). False: none follows.
        bool checkNothingFollows();
        // The record at `at` belongs to the region's contig but lies where
        // the index says the contig's records have ended.
        [[noreturn]] void staleIndex() const;
    };

    explicit BAMImpl(const std::string& path);
    ~BAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    BAMHandle* clone() override;
    int setThreadPool(thread_coop* pool) override;
    int readHeader() override;
    int writeHeader() override;
    int skipHeader() override;
    int seekUnmapped() override;
    int readRecord(BamRecord** record) override;
    int writeRecord(const BamRecord* record) override;
    int64_t tell() override;
    int flush() override;
    int eofMarkerLength() override { return 28; }
    std::string indexSuffix() override { return ".bai"; }
    int64_t indexedReadCount() override;
    bool hasIndexedReadCount() override { return true; }
    // Checks once, with the index loaded, that the index describes the whole
    // file: no record with a position follows the largest chunk end of the
    // index (as after more was appended to an indexed file), which would be
    // read by some regions and silently left out of others. Throws "file
    // format error" after naming the first such read. Only what follows that
    // end is read; a file without its end-of-file block, or an end at or past
    // the start of that block (older indexers ended the last chunk there or
    // at the file's end), is left to the regions' own checks.
    void checkIndexDescribesFile();
    // Writes one record whose core fields come from core and whose data block
    // is given apart; dataLength + 36, or -1.
    virtual int writeCore(const BamRecord* core, int32_t dataLength, const uint8_t* data);

    BGZFHandle* stream = nullptr;
    // The "RG" field of the record readRecord last gave (its type byte in the
    // record's data, as bam_aux_find finds it; null when it has none), seen
    // while the record was checked.
    const uint8_t* readGroupField = nullptr;

private:
    // Shared by a handle and its clones, set up by the first clone.
    std::shared_ptr<PassedBlocks> passed;

    [[noreturn]] void corrupted() const;
    // Reads exactly n bytes, across empty blocks; the count read otherwise.
    int64_t readFully(void* buffer, int64_t n);
};

// True when the file is BGZF and its first four decompressed bytes are the
// BAM magic.
bool isBamFile(const char* path);
