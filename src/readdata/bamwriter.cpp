#include "readdata/bamwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "driver/runfiles.h"
#include "driver/thread_coop.h"
#include "readdata/bamfile.h"
#include "readdata/bamindex.h"
#include "readdata/bamindexbuilder.h"
#include "readdata/bgzfhandle.h"

namespace {

std::string systemError(int err) { return std::strerror(err); }

[[noreturn]] void failWrite(const std::string& path, int err) {
    throw std::runtime_error("Failed to write to file " + path + ", " + systemError(err));
}

// Writes a finished index; a partly written one is removed.
void saveIndex(const BamIndex* index) {
    try {
        index->save(index->path);
    } catch (...) {
        unlink(index->path.c_str());
        throw;
    }
}

}  // namespace

// --- per-part index data ---------------------------------------------------

BamIndexData::~BamIndexData() { delete builder; }

void openBamOutput(const char* path, const BamHeader* header, int wholeFile, int level,
                   BAMHandle*& out, BamIndex*& index, BamIndexHelper*& builder, int indexing) {
    std::unique_ptr<BAMImpl> handle(new BAMImpl(path));
    char mode[16];
    if (level < 0)
        snprintf(mode, sizeof mode, "w");
    else
        snprintf(mode, sizeof mode, "w%d", level);
    handle->open(mode);
    if (header && wholeFile) {
        // Lend the header for writing only; the handle frees what it holds.
        handle->setHeader(const_cast<BamHeader*>(header));
        try {
            handle->writeHeader();
        } catch (...) {
            handle->setHeader(nullptr);
            throw;
        }
        handle->setHeader(nullptr);
        if (indexing) {
            // Saved explicitly once the file is complete, never from a
            // destructor: an index beside an incomplete file would hide it.
            index = new BamIndex(std::string(path) + handle->indexSuffix(), 0);
            index->resize(header->n_targets);
            builder = new BamIndexHelper(index, uint64_t(handle->tell()));
            builder->noCoorOut = &index->n_no_coor;
        }
    }
    out = handle.release();
}

void mergeIndexData(BamIndexHelper* builder, const BamIndexData* data, uint64_t shift) {
    if (!builder || !data) return;
    if (data->builder) {
        builder->merge_one(data->builder, data->builder->firstTid, shift);
        return;
    }
    for (const BamIndexEntry& e : data->queue)
        builder->bi_add(e.tid, uint32_t(e.beg), uint32_t(e.end), int32_t(e.flag), e.voff + shift,
                        nullptr);
}

// --- shard writer ----------------------------------------------------------

BamWriter::BamWriter(const std::string& path, const WriterOptions& options)
    : ReadWriterBase(path, options) {}

BamWriter::~BamWriter() { discardOutput(); }

void BamWriter::discardOutput() {
    delete out;
    out = nullptr;
    delete indexHelper;
    indexHelper = nullptr;
    delete index;
    index = nullptr;
}

void BamWriter::open(int shard, const BamHeader* hdr, int whole, int withIndex) {
    ReadWriterBase::open(shard, hdr, whole, withIndex);
    discardOutput();
    header = hdr;
    wholeFile = whole;
    filePath = shard < 0 ? outputPath : outputPath + "_" + std::to_string(shard);
    if (wholeFile) filePath += ".bam";
    if (shard >= 0) {
        if (wholeFile && indexing) registerNewTempFile(filePath + ".bai");
        TempFileCreation creating(filePath);
        openBamOutput(filePath.c_str(), header, wholeFile, level, out, index, indexHelper, indexing);
    } else {
        openBamOutput(filePath.c_str(), header, wholeFile, level, out, index, indexHelper, indexing);
    }
    indexData.queue.clear();
    nextFold = 1024;
    delete indexData.builder;
    indexData.builder = nullptr;
}

// Entries are taken by block number (the stream's blockTell): with pooled
// compression a block's place in the file is known only once it is written.
// They get their file offsets when they are folded.
BGZFHandle* BamWriter::stream() const { return static_cast<BAMImpl*>(out)->stream; }

void BamWriter::queueEntry(int32_t tid, int32_t beg, int32_t end, uint32_t flag) {
    indexData.queue.push_back(BamIndexEntry{tid, beg, end, flag, stream()->blockTell()});
    // Entries of blocks still being compressed stay queued: the next fold
    // waits for 1024 more.
    if (!indexHelper && indexData.queue.size() >= nextFold) {
        flushIndexEntries(-1);
        nextFold = indexData.queue.size() + 1024;
    }
}

int BamWriter::write(const BamRecord* rec) {
    if (indexing) {
        // Start the block a record will not fit in before taking its
        // position, so the position is where the record really starts: a
        // record larger than a block cannot be located from the next one.
        stream()->ensureRoom(size_t(rec->data_len) + 36);
        queueEntry(rec->tid, rec->pos, bam_record_end(rec), rec->flag);
    }
    return out->writeRecord(rec);
}

void BamWriter::addIndexEntry(int32_t tid, int32_t beg, int32_t end, uint32_t flag) {
    if (indexing) queueEntry(tid, beg, end, flag);
}

void BamWriter::flushIndex() {
    if (indexData.queue.empty()) return;
    if (stream()->drain() < 0) failWrite(filePath, errno);
    flushIndexEntries(int64_t(stream()->blockTell()));
}

void BamWriter::flushIndexEntries(int64_t final) {
    auto& queue = indexData.queue;
    if (!indexing || queue.empty()) return;
    size_t n = queue.size() - (final < 0 ? 1 : 0);
    for (size_t i = 0; i < n; i++) {
        uint64_t next = i + 1 < queue.size() ? queue[i + 1].voff : uint64_t(final);
        uint64_t& voff = queue[i].voff;
        // An entry taken before its record moved on to a new block names the
        // end of the old block; the next record, inside a later block, shows
        // where it went. Entries at the start of a block are exact.
        if ((voff & 0xFFFF) != 0 && (next & 0xFFFF) != 0 && (next >> 16) != (voff >> 16))
            voff = next & ~uint64_t(0xFFFF);
    }
    if (!out) return;
    // From block numbers to file offsets, as far as the blocks are written
    // (all of them once the stream is drained, as it is for a final flush).
    BGZFHandle* s = stream();
    size_t ready = 0;
    for (; ready < n; ready++) {
        const int64_t address = s->blockAddressOf(int64_t(queue[ready].voff >> 16));
        if (address < 0) break;
        queue[ready].voff = uint64_t(address) << 16 | (queue[ready].voff & 0xFFFF);
    }
    if (final >= 0 && ready < n) throw std::logic_error("BamWriter: index entries of unwritten blocks");
    if (wholeFile) return;
    if (ready == 0) return;
    if (!indexData.builder)
        indexData.builder =
            new BamIndexHelper(queue.front().tid, int32_t(uint32_t(queue.front().beg) & ~0x3FFFu));
    for (size_t i = 0; i < ready; i++) {
        const BamIndexEntry& e = queue[i];
        indexData.builder->bi_add(e.tid, uint32_t(e.beg), uint32_t(e.end), int32_t(e.flag), e.voff,
                                  nullptr);
    }
    if (final < 0) {
        queue.erase(queue.begin(), queue.begin() + ptrdiff_t(ready));
        if (!queue.empty()) s->forgetBlocksBefore(int64_t(queue.front().voff >> 16));
    } else {
        out->flush();
        if (s->drain() < 0) failWrite(filePath, errno);
        indexData.builder->finish(uint64_t(out->tell()), true);
        queue.clear();
    }
}

void BamWriter::close() {
    if (!out) return;
    if (!indexData.queue.empty()) {
        // Pending blocks land first, so that every entry's block has its place.
        if (stream()->drain() < 0) failWrite(filePath, errno);
        flushIndexEntries(int64_t(stream()->blockTell()));
    }
    out->close();
    delete out;
    out = nullptr;
    if (indexing && wholeFile) {
        mergeIndexData(indexHelper, &indexData, 0);
        struct stat st;
        if (stat(filePath.c_str(), &st) != 0)
            throw std::runtime_error("cannot get stat for file " + filePath + ", " +
                                     systemError(errno));
        indexHelper->finish(uint64_t(st.st_size) << 16, false);
        delete indexHelper;
        indexHelper = nullptr;
        saveIndex(index);
        delete index;
        index = nullptr;
        indexData.queue.clear();
    } else if (indexing) {
        auto* data = new BamIndexData;
        data->queue.swap(indexData.queue);
        data->builder = indexData.builder;
        indexData.builder = nullptr;
        delete writerData;
        writerData = data;
    }
}

void BamWriter::setThreadPool(thread_coop* pool) {
    if (out) out->setThreadPool(pool);
}

// --- background writer -----------------------------------------------------

template <class T>
void BlockingQueue<T>::push(T* item) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!item) {
        closed = true;
        notEmpty.notify_all();
        return;
    }
    notFull.wait(lock, [&] { return int64_t(items.size()) < capacity; });
    items.push_back(item);
    notEmpty.notify_one();
}

template <class T>
T* BlockingQueue<T>::pop() {
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [&] { return !items.empty() || closed; });
    if (items.empty()) return nullptr;
    T* item = items.front();
    items.pop_front();
    notFull.notify_one();
    return item;
}

template <class T>
bool BlockingQueue<T>::isClosed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}

template class BlockingQueue<WriteBuffer>;

AsyncWriteHelper::AsyncWriteHelper(FILE* f, const std::string& p)
    : file(f), path(p), pool(new thread_coop) {
    for (int i = 0; i < kBuffers; i++) freeQueue.push(new WriteBuffer);
    pool->spawn([this] { writeLoop(); });
}

AsyncWriteHelper::~AsyncWriteHelper() {
    try {
        shutdown();
    } catch (const std::exception&) {
        // Reported by the explicit shutdown of a writer that closes normally.
    }
}

void AsyncWriteHelper::writeLoop() {
    while (WriteBuffer* b = writeQueue.pop()) {
        b->written = int32_t(fwrite(b->data.get(), 1, size_t(b->count), file));
        b->error = b->written != b->count ? errno : 0;
        freeQueue.push(b);
    }
}

WriteBuffer* AsyncWriteHelper::takeFree() {
    WriteBuffer* b = freeQueue.pop();
    if (!b) throw std::runtime_error("Failed to write to file " + path + ", writer already closed");
    if (b->written != b->count) {
        int err = b->error;
        // Keep the buffer circulating so that shutdown finds all of them.
        b->count = b->written = 0;
        freeQueue.push(b);
        failWrite(path, err);
    }
    return b;
}

bool AsyncWriteHelper::queueWrite(WriteBuffer* b) {
    if (writeQueue.isClosed()) {
        giveBack(b);
        return false;
    }
    writeQueue.push(b);
    return true;
}

void AsyncWriteHelper::giveBack(WriteBuffer* b) {
    b->count = b->written = 0;
    freeQueue.push(b);
}

void AsyncWriteHelper::shutdown() {
    if (stopped) return;
    stopped = true;
    writeQueue.push(nullptr);
    pool->join();
    freeQueue.push(nullptr);
    int err = -1;
    while (WriteBuffer* b = freeQueue.pop()) {
        if (b->written != b->count && err < 0) err = b->error;
        delete b;
    }
    pool.reset();
    if (err >= 0) failWrite(path, err);
}

// --- parallel writer -------------------------------------------------------

ParallelBamWriter::ParallelBamWriter(const std::string& path, const WriterOptions& options)
    : ParallelReadWriterBase(path, options) {}

ParallelBamWriter::~ParallelBamWriter() {
    if (file && !failed) {
        try {
            close();
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n", e.what());
        }
    }
    release();
}

void ParallelBamWriter::release() {
    delete backgroundWriter;
    backgroundWriter = nullptr;
    if (file) fclose(file);
    file = nullptr;
    delete indexHelper;
    indexHelper = nullptr;
    delete index;
    index = nullptr;
}

void ParallelBamWriter::open(const BamHeader* header) {
    // The output is completed in place: it is reopened by name and its
    // end-of-file block overwritten by the parts. Standard output ("-", which
    // the BGZF stream takes as standard output but a reopening takes as a
    // file of that name) and a pipe cannot be, and would get a header-only
    // BAM that looks complete: refused before a byte is written.
    struct stat st;
    if (outputPath == "-" ||
        (stat(outputPath.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))))
        throw std::invalid_argument("cannot open file " + outputPath + ", " + systemError(ESPIPE));
    // A stale index beside the output would make a failed run's output look
    // complete; the new one is written only once the output is.
    unlink((outputPath + ".bai").c_str());
    BAMHandle* first = nullptr;
    openBamOutput(outputPath.c_str(), header, 1, level, first, index, indexHelper, 1);
    std::unique_ptr<BAMHandle> handle(first);
    int eofLength = handle->eofMarkerLength();
    handle->close();
    handle.reset();

    file = fopen(outputPath.c_str(), "r+");
    if (!file)
        throw std::invalid_argument("cannot open file " + outputPath + ", " + systemError(errno));
    if (fseeko(file, -eofLength, SEEK_END) != 0 ||
        fread(eofBlock, 1, sizeof eofBlock, file) != sizeof eofBlock ||
        fseeko(file, -eofLength, SEEK_END) != 0)
        throw std::runtime_error("corrupt file " + outputPath);
    offset = uint64_t(ftello(file));
    // Until close writes it back, the output ends without its end-of-file
    // block, so a run that fails in between never leaves a file that looks
    // complete.
    if (ftruncate(fileno(file), off_t(offset)) != 0) failWrite(outputPath, errno);
    backgroundWriter = new AsyncWriteHelper(file, outputPath);
}

void ParallelBamWriter::append(Result* part) {
    try {
        appendPart(part);
    } catch (...) {
        failed = true;
        throw;
    }
}

void ParallelBamWriter::appendPart(Result* partIn) {
    std::unique_ptr<Result> part(partIn);
    if (!backgroundWriter) throw std::runtime_error("Failed to write to file " + outputPath + ", not open");
    if (auto* data = dynamic_cast<BamIndexData*>(part->writerData))
        if (indexHelper) mergeIndexData(indexHelper, data, offset << 16);

    const std::string& path = part->partPath;
    FILE* in = fopen(path.c_str(), "r");
    if (!in) throw std::invalid_argument("cannot open file " + path + ", " + systemError(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, fclose);
    struct stat st;
    if (fstat(fileno(in), &st) != 0)
        throw std::runtime_error("cannot get stat for file " + path + ", " + systemError(errno));
    if (st.st_size < 28) throw std::runtime_error("corrupt file " + path);
    uint64_t remaining = uint64_t(st.st_size) - 28;
    offset += remaining;

    while (remaining > 0) {
        WriteBuffer* b = backgroundWriter->takeFree();
        size_t want = size_t(std::min<uint64_t>(uint64_t(b->capacity), remaining));
        errno = 0;
        size_t got = fread(b->data.get(), 1, want, in);
        if (got != want) {
            // A part that reads short would shift every later part and index
            // offset: fail instead of writing a damaged output.
            int err = errno;
            backgroundWriter->giveBack(b);
            throw std::runtime_error("Failed to read from file " + path + ", " +
                                     (err ? systemError(err) : std::string("truncated file")));
        }
        b->count = int32_t(got);
        b->written = 0;
        remaining -= got;
        if (!backgroundWriter->queueWrite(b))
            throw std::runtime_error("Failed to write to file " + outputPath + ", writer already closed");
    }
    closer.reset();
    unlink(path.c_str());
}

void ParallelBamWriter::close() {
    if (!file) return;
    // One attempt only: an output whose completion failed is never completed
    // later by the destructor.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
    file = nullptr;
    std::unique_ptr<AsyncWriteHelper> writer(backgroundWriter);
    backgroundWriter = nullptr;
    if (failed) throw std::runtime_error("Failed to write to file " + outputPath + ", a part was lost");
    writer->shutdown();
    writer.reset();

    FILE* f = closer.get();
    if (indexHelper) indexHelper->finish(uint64_t(ftello(f)) << 16, false);
    if (fwrite(eofBlock, 1, sizeof eofBlock, f) != sizeof eofBlock || fflush(f) != 0)
        failWrite(outputPath, errno);
    if (fclose(closer.release()) != 0) failWrite(outputPath, errno);

    // Publish the count of reads without coordinates, then write the index.
    delete indexHelper;
    indexHelper = nullptr;
    if (index) {
        saveIndex(index);
        delete index;
        index = nullptr;
    }
}
