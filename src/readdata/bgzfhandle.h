// BGZF streams: the blocked gzip format of BAM, bgzipped VCF and .tbi files.
// Positions are virtual offsets: the block's file offset shifted left 16
// bits, OR the offset inside the block's uncompressed data.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "readdata/iohandle.h"

struct libdeflate_decompressor;
class thread_coop;
struct PreadState;

class BGZFHandle : public IOHandle {
public:
    // Bits of the error word.
    static constexpr int kZlibError = 1;
    static constexpr int kHeaderError = 2;
    static constexpr int kIOError = 4;
    static constexpr int kUsageError = 8;

    // One slot of pooled compression: a block being compressed on the pool.
    struct Block {
        std::future<void> result;
        // Whoever sets it first compresses the block: the pool task, or the
        // writer while it waits. One flag per queued block, shared with its task.
        std::shared_ptr<std::atomic<bool>> claimed;
        bool compressedHere = false;  // the writer claimed and compressed it
        uint8_t* input = nullptr;   // 65536 bytes, owned
        uint8_t* output = nullptr;  // 65536 bytes, owned
        int32_t inputLength = 0;
        int32_t outputLength = 0;  // -1: compression failed; 0: written
        int32_t level = -1;
        bool fast = false;
    };

    // A prototype, not open.
    BGZFHandle();
    ~BGZFHandle() override;
    BGZFHandle(const BGZFHandle&) = delete;
    BGZFHandle& operator=(const BGZFHandle&) = delete;

    // Opens path ("-" is standard input or output). Mode: r or R reads; w or
    // W writes at the level of the first digit in mode (u: 0, stored
    // blocks). 0 or -1.
    int openFile(const char* path, const char* mode);

    IOHandle* clone() override;
    IOHandle* open(const char* path, const char* mode) override;
    ssize_t read(void* buffer, size_t length) override;
    ssize_t write(const void* buffer, size_t length) override;
    off_t seek(off_t offset, int whence) override;
    ssize_t read_until(void* buffer, size_t length, char delimiter) override;
    ssize_t read_across(void* buffer, size_t length) override;
    ssize_t read_until_across(void* buffer, size_t length, char delimiter) override;
    // The next `length` bytes in place when they lie whole in one block
    // (loading it when the position is at a block's start), so that a reader
    // can look at data it may pass over without copying it; null when they
    // do not (read them with read), at the end of the file or after an
    // error (error_code then says so). The bytes stay valid until the
    // handle moves on.
    const uint8_t* peek(size_t length);
    // Moves on by `length` bytes that the last peek gave.
    void skip(size_t length);
    int flush() override;
    int copy_range(IOHandle* source, off_t begin, off_t end, BlockMap* map) override;
    int error_code() override { return errorFlags; }
    const char* error_text() override;
    // Finishes and closes the file (a writer's pending blocks, then the
    // end-of-file block); 0, or -1 with the error bits set.
    int close() override;

    // Flushes when the waiting bytes plus length would not fit in one block,
    // so that a record that fits in a block never straddles two.
    int ensureRoom(size_t length);
    // 1 when the file ends with the end-of-file block; the position is kept.
    int eofPresent();
    // The file's size when it ends with the end-of-file block, else -1: an
    // index offset between that block and the file's end (older indexers
    // ended a contig's last chunk at the end of the file) then marks the end
    // of the data. The position is kept.
    int64_t completeSize();
    // Whether an index chunk [begin, end) (virtual offsets) whose reading met
    // the end of the data may end there: the file is complete and both lie
    // within it. A chunk of a longer file, or of one cut short, does not.
    bool chunkEndsWithFile(uint64_t begin, uint64_t end);
    // Appends everything from the read position to the end of the file to
    // destination, whole blocks raw.
    int copyRest(BGZFHandle* destination);
    // Compresses each further block as a task on pool (null: on the calling
    // thread), after writing the blocks still pending; with background, as
    // tasks for threads with nothing else to do. 0 or -1.
    int setThreadPool(thread_coop* pool, bool background = false);
    // Writes the blocks that follow at level (0: stored, uncompressed; the
    // blocks are cut where they would be at any level). 0 or -1.
    int setLevel(int level);
    // While set, copy_range inflates the source's whole blocks and compresses
    // them again at this stream's level as tasks on pool (null: whole blocks
    // are copied raw). Parts written stored thus join as the blocks a
    // compressing writer would have made, compressed by whoever waits while
    // they are joined rather than by the workers that wrote them.
    void recompressCopies(thread_coop* pool) { recompressPool = pool; }

    // A writer's position by block number: the number of blocks compressed
    // since the file was opened (the block being filled) shifted left 16
    // bits, OR the offset in it. Known at once, while pooled blocks before
    // it may still wait for their place in the file (blocks copied raw get
    // no number).
    uint64_t blockTell() const { return uint64_t(blockSerial) << 16 | blockOffset; }
    // File offset of block number serial: known once the block is written,
    // and for the block being filled when none is pending; else -1. Numbers
    // below the last forgetBlocksBefore are gone (-1).
    int64_t blockAddressOf(int64_t serial) const;
    // The offsets of blocks numbered below serial are not asked for again.
    void forgetBlocksBefore(int64_t serial);
    // Writes every pending block (the pool stays attached). 0 or -1.
    int drain() { return drainPending(); }

    // Blocks inflated since the handle was opened; lets tests see that the
    // kept block spares a decompression.
    uint64_t inflatedBlocks() const { return inflateCount; }

private:
    struct Pool;
    struct SharedBlocks;
    struct SharedBuffer;

    int initCodec();
    void releaseCodec();
    void resetPositions();
    void zeroBuffers();
    void shareBuffers();
    void ownBuffers(bool replace = true);
    int loadNextBlock();
    void inflateAhead(SharedBlocks* cache);
    int ensureLoaded();
    void keepCurrentBlock();
    void swapInKept();
    void moveOn();
    int moveFile(int64_t offset);
    int rawBlockAt(uint8_t* into, const uint8_t** raw, int* cause);
    int readBlockRaw(uint8_t* into, const uint8_t** raw, int* blockSize);
    int inflateBlock(const uint8_t* raw, int blockSize);
    int compressAndWrite();
    int writeRaw(const uint8_t* data, size_t length);
    int copyTail(BGZFHandle* source, uint32_t tailOffset);
    int copyBlocksAgain(BGZFHandle* source, int64_t tailAddress, BlockMap* map);
    int queueBlock();
    static bool slotDone(Block* slot);
    Block* waitOldest();
    void waitOrHelp(Block* slot);
    int writeSlot(Block* slot);
    int drainPending();
    int setIOError(int cause);
    template <class Find>
    ssize_t readWith(void* buffer, size_t length, Find find);
    template <class Read>
    ssize_t readAcross(uint8_t* out, size_t length, int delimiter, Read read);

    FILE* file = nullptr;
    // A clone's stream state: its blocks are read from it in place, never
    // through file (which owns it).
    PreadState* direct = nullptr;
    int errorFlags = 0;
    int level = -1;
    bool fastCompress = false;
    libdeflate_decompressor* inflater = nullptr;  // read mode
    uint8_t* block = nullptr;
    uint8_t* compressed = nullptr;
    uint32_t blockLength = 0;
    uint32_t blockOffset = 0;
    int64_t blockAddress = 0;
    int64_t nextAddress = 0;
    // The file stands at nextAddress unless fileBehind: a block taken from
    // the kept one or the shared cache needs no read, so the file is moved
    // there only before the next raw read (moving a stream drops its buffer
    // and reads it again at once).
    bool fileBehind = false;
    uint8_t* previous = nullptr;
    uint32_t previousLength = 0;
    int64_t previousAddress = 0;
    int64_t previousNext = 0;
    Pool* pool = nullptr;
    thread_coop* recompressPool = nullptr;
    uint64_t inflateCount = 0;
    // Inflated blocks shared by a handle and its clones (threads reading
    // neighbouring regions of one file), set up by the first clone.
    std::shared_ptr<SharedBlocks> shared;
    // While the cache is in use, block and previous are the data of these
    // referenced buffers (null: the handle's own arrays).
    SharedBuffer* blockRef = nullptr;
    SharedBuffer* previousRef = nullptr;
    std::unique_ptr<uint8_t[]> ahead;  // raw block of inflateAhead
    SharedBuffer* aheadRef = nullptr;  // its inflated data, handed to a cache slot
    int64_t blockSerial = 0;           // blocks compressed (written or pending)
    int64_t firstKnownSerial = 0;      // number of blockStarts.front()
    std::deque<int64_t> blockStarts;  // file offsets of written blocks, by number
};

// 1 when path opens and its first 16 bytes are exactly the header of a
// written block (stricter than the reader: MTIME 0, XFL 0, OS 255).
int isBgzfFile(const char* path);
