// BAM forms of the read writers: headerless shard parts with the index data
// of each part, and the parallel writer that joins parts by copying their
// compressed blocks unchanged (each part's end-of-file block left out),
// shifts each part's index data by the part's place in the output and
// merges it into the output's ".bai".
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "readdata/readwriterbase.h"

class BAMHandle;
class BGZFHandle;
class BamIndex;
class BamIndexHelper;

// What the index needs of one written record.
struct BamIndexEntry {
    int32_t tid;
    int32_t beg;
    int32_t end;  // exclusive reference end; pos + 1 without CIGAR
    uint32_t flag;
    uint64_t voff;  // virtual offset of the record in its file
};

// Index data of one part: entries not yet folded, and the part's builder.
class BamIndexData : public WriterDataImpl {
public:
    BamIndexData() = default;
    ~BamIndexData() override;
    BamIndexData(const BamIndexData&) = delete;
    BamIndexData& operator=(const BamIndexData&) = delete;

    std::deque<BamIndexEntry> queue;
    BamIndexHelper* builder = nullptr;  // owned
};

// Creates and opens a BAM output: mode "w" (level < 0) or "w<level>". With
// wholeFile and a header, writes the header and, with indexing, makes the
// file's index (saved as path + ".bai") and a builder over it.
void openBamOutput(const char* path, const BamHeader* header, int wholeFile, int level,
                   BAMHandle*& out, BamIndex*& index, BamIndexHelper*& builder, int indexing);

// Folds a part's index data into builder with its offsets moved by shift.
void mergeIndexData(BamIndexHelper* builder, const BamIndexData* data, uint64_t shift);

class BamWriter : public ReadWriterBase {
public:
    BamWriter(const std::string& path, const WriterOptions& options);
    ~BamWriter() override;

    void open(int shard, const BamHeader* header, int wholeFile, int indexing) override;
    void close() override;
    int write(const BamRecord* rec) override;
    void setThreadPool(thread_coop* pool) override;

    // Folds queued entries into the part's builder, those whose blocks are
    // written. final < 0: the last entry stays queued (its real place is
    // known only once the next one exists); otherwise final is the position
    // after the last record as a block number (BGZFHandle::blockTell), every
    // block must be written, and the part's builder is finished.
    void flushIndexEntries(int64_t final);
    void flushIndex();
    // Queues an index entry at the current position without a record.
    void addIndexEntry(int32_t tid, int32_t beg, int32_t end, uint32_t flag);

    BAMHandle* out = nullptr;
    const BamHeader* header = nullptr;
    BamIndex* index = nullptr;
    BamIndexHelper* indexHelper = nullptr;
    BamIndexData indexData;

private:
    size_t nextFold = 1024;  // queue length that folds entries next
    BGZFHandle* stream() const;
    void queueEntry(int32_t tid, int32_t beg, int32_t end, uint32_t flag);
    void discardOutput();
};

// A queue between the thread that appends parts and the background writer.
template <class T>
class BlockingQueue {
public:
    // A null item closes the queue.
    void push(T* item);
    // The front item; null once the queue is closed and empty.
    T* pop();
    bool isClosed();

private:
    std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    int32_t capacity = 2147483647;
    bool closed = false;
    std::deque<T*> items;
};

struct WriteBuffer {
    static constexpr int32_t kCapacity = 262144;
    std::unique_ptr<uint8_t[]> data{new uint8_t[kCapacity]};
    int32_t capacity = kCapacity;
    int32_t count = 0;
    int32_t written = 0;
    int error = 0;  // errno of a short write
};

class thread_coop;

// Writes filled buffers to the output on a thread of its own, so that
// reading the next piece of a part overlaps writing the previous one.
class AsyncWriteHelper {
public:
    static constexpr int kBuffers = 16;

    AsyncWriteHelper(FILE* file, const std::string& path);
    ~AsyncWriteHelper();
    AsyncWriteHelper(const AsyncWriteHelper&) = delete;
    AsyncWriteHelper& operator=(const AsyncWriteHelper&) = delete;

    void writeLoop();
    // Writes every queued buffer, stops the thread and frees the buffers;
    // throws when any write fell short. Only the first call does anything.
    void shutdown();

    // A buffer to fill; throws when its previous write fell short.
    WriteBuffer* takeFree();
    // Queues a filled buffer; false when the writer has stopped.
    bool queueWrite(WriteBuffer* buffer);
    // Hands an unused buffer back.
    void giveBack(WriteBuffer* buffer);

    FILE* file;
    std::string path;
    BlockingQueue<WriteBuffer> freeQueue;
    BlockingQueue<WriteBuffer> writeQueue;
    std::unique_ptr<thread_coop> pool;

private:
    bool stopped = false;
};

class ParallelBamWriter : public ParallelReadWriterBase {
public:
    ParallelBamWriter(const std::string& path, const WriterOptions& options);
    ~ParallelBamWriter() override;

    void open(const BamHeader* header) override;
    void append(Result* part) override;
    void close() override;

    AsyncWriteHelper* backgroundWriter = nullptr;
    FILE* file = nullptr;
    uint64_t offset = 0;
    uint8_t eofBlock[28] = {};
    BamIndex* index = nullptr;
    BamIndexHelper* indexHelper = nullptr;

private:
    void appendPart(Result* part);
    void release();

    bool failed = false;  // a part could not be appended
};
