/*
 * Writes alignment records as CRAM, either as one whole file or as shard parts that are later
 * joined, together with the .crai and .bai indexes. CramWriter gathers records in the handle's
 * current container, and flush encodes it here or on a pool thread; finished containers are
 * written in record order. For a part only the slice data goes to disk, while containers and index
 * lines travel in a CramData. ParallelCramWriter::append renumbers those containers and copies
 * their slices into the output. CramIndexHelper collects the final index lines and builds both
 * indexes once the data file is closed.
 */
#include "readdata/cramwriter.h"

#include <htslib/sam.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver/runfiles.h"
#include "driver/thread_coop.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cramimpl.h"
#include "readdata/cramref.h"

namespace cramfmt {

// --- the index builder --------------------------------------------------------------------

CramIndexHelper::CramIndexHelper(const std::string& cramPath, int32_t n)
    : path(cramPath), craiPath(cramPath + ".crai"), nrefs(n) {
    // The text goes beside the index and becomes it only once complete.
    textPath = craiPath + ".text" + std::to_string(getpid());
    registerTempFile(textPath);
    out = std::fopen(textPath.c_str(), "w");
    if (!out) throw std::invalid_argument("cannot open file " + craiPath + ", " + std::strerror(errno));
}

// An open text file means finish was not reached, so the partial text is dropped and no index
// appears.
CramIndexHelper::~CramIndexHelper() {
    if (out) {
        std::fclose(out);
        unlink(textPath.c_str());
    }
}

// Index lines arrive through add, one by one in output order, so joining finished helpers is not
// offered.
void CramIndexHelper::merge_one(BamIndexBaseHelper*, int32_t, uint64_t) {
    throw std::runtime_error("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::merge(BamIndexBaseHelper*, uint64_t) {
    throw std::runtime_error("CramIndexHelper::merge not implemented");
}

void CramIndexHelper::add(const CraiLine& line) {
    queue.push_back(line);
    // Lines go out in batches of 1024.
    if (queue.size() > 1023) writeLines();
}

// A write error is only remembered here; finish reports it.
void CramIndexHelper::writeLines() {
    for (const CraiLine& l : queue)
        if (out && fprintf(out, "%d\t%d\t%d\t%ld\t%d\t%d\n", l.ref, l.start, l.span, long(l.offset), l.landmark,
                           l.size) < 0)
            failed = true;
    queue.clear();
}

// Writes what is queued, compresses the text into the .crai and derives the .bai from it. A second
// call returns early, as out is null by then.
void CramIndexHelper::finish() {
    writeLines();
    if (!out) return;
    // Closed before compressing, so that buffered lines are on disk when gzipCompressFile reads
    // the file. An error that shows only at the close counts as a failed write too.
    int r = std::fclose(out);
    out = nullptr;
    if (r != 0 || failed) {
        unlink(textPath.c_str());
        throw std::runtime_error("Failed to write file " + craiPath);
    }
    try {
        gzipCompressFile(textPath, &craiPath);
    } catch (...) {
        unlink(textPath.c_str());
        throw;
    }
    unlink(textPath.c_str());
    // Needs the finished .crai as its input, so it comes last.
    craiToBai(craiPath, path + ".bai", nrefs);
}

// --- part data -----------------------------------------------------------------------------

CramData::~CramData() { clear(); }

// CramData owns its containers. The lines go with them because append matches the two by position.
void CramData::clear() {
    lines.clear();
    for (cram_container* c : containers) cram_free_container(c);
    containers.clear();
}

// --- shard writer --------------------------------------------------------------------------

CramWriter::CramWriter(const std::string& path, FastaReader* ref, const WriterOptions& opts)
    : ReadWriterBase(path, opts), reference(ref) {
    auto it = opts.find("bases_per_container");
    if (it != opts.end()) startBases = std::strtol(it->second.c_str(), nullptr, 10);
}

CramWriter::~CramWriter() {
    // The handle shares partHeader, so it is deleted before the header is destroyed.
    release();
    if (partHeader) sam_hdr_destroy(partHeader);
}

// Drops everything unwritten and leaves the writer ready for another open. The pipeline goes
// before the handle, because running tasks still use the handle's cram_fd.
void CramWriter::release() {
    if (pipeline) {
        // Tasks still running own their containers until they finish.
        for (Block* b : pipeline->inFlight) {
            // wait does not raise an exception thrown by the task, as get would; this code also
            // runs from the destructor.
            if (b->future.valid()) b->future.wait();
            cram_free_container(b->container);
        }
        delete pipeline;
        pipeline = nullptr;
    }
    delete handle;  // an unclosed output gets no end-of-file container
    handle = nullptr;
    delete indexBuilder;
    indexBuilder = nullptr;
    data.clear();
}

// Starts a part (shard >= 0) or the output itself. Shard 3 of "x" becomes "x_3", and an indexed
// whole file gets ".cram" added. Any pipeline is dropped, so setThreadPool has to be called after
// open.
void CramWriter::open(int shard, const BamHeader* h, int whole, int withIndex) {
    ReadWriterBase::open(shard, h, whole, withIndex);
    if (!reference) throw std::invalid_argument("CramWriter: cram output requires reference");
    release();
    wholeFile = whole;
    header = h;
    filePath = shard < 0 ? outputPath : outputPath + "_" + std::to_string(shard);
    // Stands for no record seen yet: -1 is the reference of unplaced records and -2 marks slices
    // with several references.
    partRef = -3;
    // A start value above 0 brings the first flush of this file forward; flush then counts from 0.
    baseCount = startBases;
    data.clear();
    if (wholeFile && indexing) {
        filePath += ".cram";
        indexBuilder = new CramIndexHelper(filePath, h ? h->n_targets : 0);
    }
    // A part is a new file of its own; the output itself is opened as it is.
    if (shard >= 0) registerNewTempFile(filePath);
    else registerTempFile(filePath);
    handle = new CRAMImpl(filePath);
    handle->open("w");
    handle->setReference(reference);
    handle->setOptions(options);
    if (h && !wholeFile) {
        // One parse per writer, not per part: a part costs no pass over the contigs.
        if (h != partHeaderOf) {
            sam_hdr_t* sh = CRAMImpl::parseHeader(h, filePath);
            if (partHeader) sam_hdr_destroy(partHeader);
            partHeader = sh;
            partHeaderOf = h;
            partRefs = cram_ref_table_of(sh);
        }
        // A part gets the header for encoding only and writes none into its file; the final output
        // has its own.
        handle->shareHeader(const_cast<BamHeader*>(h), partHeader, partRefs);
        handle->BAMHandle::setHeader(nullptr);
    } else if (h) {
        handle->setHeader(const_cast<BamHeader*>(h));
        if (wholeFile && handle->writeHeader() < 0)
            throw std::runtime_error("CramWriter: cannot open file " + filePath + ", " + std::strerror(errno));
        handle->BAMHandle::setHeader(nullptr);
    }
}

int CramWriter::write(const BamRecord* rec) {
    cram_fd* fd = handle->fd;
    if (!wholeFile) {
        // A part holds one reference: the merge keeps only the containers
        // it was handed, so a container cut by the layer would be lost.
        if (partRef == -3) partRef = rec->tid;
        if (rec->tid != partRef)
            throw std::runtime_error("CramWriter: records of more than one reference in part " + filePath);
    }
    int r = handle->writeRecord(rec);
    // Counts sequence bases over all records since the last flush, whatever their number.
    baseCount += rec->l_qseq;
    if (r < 0) return r;
    // The container is cut here as soon as either limit is reached, so the next record finds no
    // full container that the layer would have to flush by itself.
    if (baseCount >= flushThreshold || (fd->ctr && fd->ctr->curr_c_rec >= fd->ctr->max_c_rec)) {
        if (flush(fd) < 0) throw std::runtime_error("CramWriter: failed to encode container");
    }
    return r;
}

// Waits for one block, then writes its container. The caller has already taken the block off
// inFlight.
void CramWriter::waitAndWrite(Block* b) {
    pipeline->pool->runQueued();
    b->future.get();  // an exception of the task is raised here
    cram_container* c = b->container;
    // The block gives up the container before it is written, because writeContainer takes
    // ownership and either frees it or stores it in data.
    b->container = nullptr;
    if (b->result < 0) {
        cram_free_container(c);
        throw std::runtime_error("CramWriter: failed to encode container");
    }
    if (writeContainer(b->fd, c) < 0) throw std::runtime_error("CramWriter: failed to flush container");
}

// Goes from the oldest block to the newest, so containers reach the file in the order their
// records came.
void CramWriter::drainInFlight() {
    while (!pipeline->inFlight.empty()) {
        Block* b = pipeline->inFlight.front();
        // Moved off inFlight before the wait, so release does not meet this block again if the
        // wait throws.
        pipeline->inFlight.pop_front();
        pipeline->free.push_back(b);
        waitAndWrite(b);
    }
}

// Takes the current container and encodes it, directly or through the pool; with no container it
// does nothing. Without a pipeline an error is returned, while with one failures are thrown,
// possibly for an earlier container than the one handed in.
int CramWriter::flush(cram_fd* fd) {
    if (!fd->ctr) return 0;
    cram_container* c = fd->ctr;
    // Detached before encoding, so records written meanwhile start a new container and do not
    // touch one that a pool thread is working on.
    fd->ctr = nullptr;
    baseCount = 0;
    if (!pipeline) {
        int r = cram_encode_container(fd, c);
        if (r < 0) {
            cram_free_container(c);
            return r;
        }
        return writeContainer(fd, c);
    }
    // Applies only to parts of placed records. A whole file keeps partRef at -3 and a part of
    // unplaced records has -1, so both go through the queue below.
    if (partRef >= 0 && pipeline->pool->queuedCount() > 0) {
        // No thread is idle (work is queued already): this one encodes
        // its container now, after the one in flight, so that its records'
        // memory serves the next container instead of fresh memory.
        try {
            // Earlier containers must be in the file before this one is written.
            drainInFlight();
        } catch (...) {
            cram_free_container(c);
            throw;
        }
        int r = cram_encode_container(fd, c);
        if (r < 0) {
            cram_free_container(c);
            throw std::runtime_error("CramWriter: failed to encode container");
        }
        if (writeContainer(fd, c) < 0) throw std::runtime_error("CramWriter: failed to flush container");
        return 0;
    }
    Block* b;
    // Blocks are made as needed, up to one per pool thread: a container is
    // queued only when no work waits (above), so a part keeps more than one
    // in flight only while threads are idle, as in the last shards of a run,
    // whose containers would otherwise be encoded one after the other.
    const size_t depth = pipeline->threads;
    // With 8 threads, up to 8 containers can be in flight. The ninth finds no free block and has
    // to wait for the oldest, which is written first and so keeps the order.
    if (pipeline->free.empty() && pipeline->blocks.size() < depth) {
        pipeline->blocks.emplace_back(new Block);
        pipeline->free.push_back(pipeline->blocks.back().get());
    }
    if (!pipeline->free.empty()) {
        b = pipeline->free.front();
        pipeline->free.pop_front();
    } else {
        b = pipeline->inFlight.front();
        pipeline->inFlight.pop_front();
        try {
            waitAndWrite(b);
        } catch (...) {
            // The new container is in no block yet, so nobody else would free it.
            cram_free_container(c);
            throw;
        }
    }
    b->fd = fd;
    b->container = c;
    b->result = 0;
    // The task keeps only the block's address. Blocks are allocated one by one, so it stays valid
    // when the list of blocks grows, and result is read only after the future is ready.
    std::packaged_task<void()> task([b] { b->result = cram_encode_container(b->fd, b->container); });
    // The future has to be taken before the task is moved into the pool.
    b->future = task.get_future();
    pipeline->inFlight.push_back(b);
    pipeline->pool->enqueue(std::move(task));
    return 0;
}

// Makes the index lines of an encoded container that begins at file position p, at least one for
// each slice.
void CramWriter::collectIndexLines(int64_t p, const cram_container* c, std::vector<CraiLine>& out) {
    const int n = int(c->slices.size());
    for (int i = 0; i < n; ++i) {
        const cram_slice* s = c->slices[size_t(i)];
        // A slice reaches to the next landmark and the last one to the container's end: landmarks
        // 200 and 900 with length 1500 give sizes 700 and 600.
        int32_t size = i + 1 < n ? c->landmark[size_t(i) + 1] - c->landmark[size_t(i)] : c->length - c->landmark[size_t(i)];
        // A slice with several references gets one line per run of a reference, all with the same
        // landmark and size.
        if (s->hdr.ref_seq_id == -2 && !s->runs.empty()) {
            for (const auto& run : s->runs) out.push_back(CraiLine{run[0], run[1], run[2], p, c->landmark[size_t(i)], size});
        } else {
            out.push_back(CraiLine{s->hdr.ref_seq_id, s->hdr.ref_seq_start, s->hdr.ref_seq_span, p,
                                   c->landmark[size_t(i)], size});
        }
    }
}

// Takes ownership of c in both modes, on success as well as on failure.
int CramWriter::writeContainer(cram_fd* fd, cram_container* c) {
    // The position is read before anything is written, so the lines carry the place where the
    // container begins.
    if (indexing) collectIndexLines(int64_t(ftello(fd->fp)), c, data.lines);
    if (wholeFile) {
        int r = cram_write_container_slices(fd, c);
        cram_free_container(c);
        if (r == 0 && indexBuilder) {
            for (const CraiLine& l : data.lines) indexBuilder->add(l);
            data.lines.clear();
        }
        return r;
    }
    // The part keeps where the container's slice data begins in it.
    int r = cram_spill_slices(fd, c);
    if (r < 0) {
        cram_free_container(c);
        return r;
    }
    // Kept in memory because its header is written only when append places it in the output.
    // Containers and lines stay in the same order, which append relies on.
    data.containers.push_back(c);
    return 0;
}

// Containers in flight are finished with the old pool before the new one is set. Null goes back to
// encoding in the calling thread, and without an open handle no pipeline is made.
void CramWriter::setThreadPool(thread_coop* pool) {
    if (pipeline) {
        drainInFlight();
        delete pipeline;
        pipeline = nullptr;
    }
    if (handle) handle->fd->pool = pool;
    if (pool && handle) {
        pipeline = new Pipeline;
        pipeline->fd = handle->fd;
        pipeline->pool = pool;
        // hardware_concurrency may return 0; at least 1 is used, so that flush can always make a
        // first block.
        int threads = int(std::thread::hardware_concurrency());
        pipeline->threads = size_t(threads < 1 ? 1 : threads);
    }
}

// A second call does nothing. The last container is handed over first, then setThreadPool(nullptr)
// waits until all are written, and only then is the handle closed.
void CramWriter::close() {
    if (!handle) return;
    if (flush(handle->fd) < 0) throw std::runtime_error("CramWriter: failed to encode container");
    setThreadPool(nullptr);
    if (wholeFile && indexBuilder) {
        for (const CraiLine& l : data.lines) indexBuilder->add(l);
        data.lines.clear();
    }
    handle->close();
    delete handle;
    handle = nullptr;
    if (indexBuilder) {
        // Runs after the CRAM file is closed, so the index is built over a complete file.
        indexBuilder->finish();
        delete indexBuilder;
        indexBuilder = nullptr;
    }
    if (!wholeFile) {
        CramData* d = new CramData;
        // Swapping moves ownership, so a later release or open of this writer no longer frees the
        // part's containers.
        d->lines.swap(data.lines);
        d->containers.swap(data.containers);
        delete writerData;
        writerData = d;
    }
}

// --- parallel writer -----------------------------------------------------------------------

ParallelCramWriter::ParallelCramWriter(const std::string& path, FastaReader* ref, const WriterOptions& opts)
    : ParallelReadWriterBase(path, opts), reference(ref) {}

ParallelCramWriter::~ParallelCramWriter() {
    delete indexBuilder;  // an unfinished output gets no index and no end-of-file container
    delete handle;
}

void ParallelCramWriter::open(const BamHeader* header) {
    if (!reference) throw std::invalid_argument("CramWriter: cram output requires reference");
    // Indexes of an earlier output at this path would not match the new file, so they go before
    // writing starts.
    unlink((outputPath + ".crai").c_str());
    unlink((outputPath + ".bai").c_str());
    handle = new CRAMImpl(outputPath);
    handle->open("w");
    handle->setReference(reference);
    handle->setOptions(options);
    if (header) {
        handle->setHeader(const_cast<BamHeader*>(header));
        if (handle->writeHeader() < 0)
            throw std::runtime_error("CramWriter: cannot open file " + outputPath + ", " + std::strerror(errno));
        handle->BAMHandle::setHeader(nullptr);
    }
    indexBuilder = new CramIndexHelper(outputPath, header ? header->n_targets : 0);
}

// Adds one part at the end of the output and deletes its file. Calls must come one at a time and
// in output order, as position and record counter run on from the previous part. The Result is
// owned here and freed even on a throw.
void ParallelCramWriter::append(Result* part) {
    std::unique_ptr<Result> owned(part);
    FILE* in = std::fopen(part->partPath.c_str(), "rb");
    if (!in) throw std::invalid_argument("CramWriter: cannot open file " + part->partPath + ", " + std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> guard(in, std::fclose);
    cram_fd* fd = handle->fd;
    // A part without CramData adds no records, but its file is still removed.
    auto* d = dynamic_cast<CramData*>(part->writerData);
    // All containers of the part are shifted by the same base, so their counters are taken as
    // counted from the part's start. With base 1000 and containers of 400 and 300 records, the
    // counter ends at 1700.
    const int64_t base = fd->record_counter;
    int64_t total = 0;
    size_t slicesBefore = 0;
    if (d) {
        for (cram_container* c : d->containers) {
            if (cram_rebase_container(fd, c, base) < 0)
                throw std::runtime_error("CramWriter: failed to merge tmp file " + part->partPath + ", rebase failed");
            std::vector<CraiLine> lines;
            // Lines are made anew with the output's position, as the offsets in d->lines hold only
            // inside the part file.
            CramWriter::collectIndexLines(int64_t(ftello(fd->fp)), c, lines);
            for (const CraiLine& l : lines) indexBuilder->add(l);
            // The first line of a container tells where its slices begin in the part. If the part
            // has no lines, reading goes on from the current position.
            if (slicesBefore < d->lines.size() &&
                fseeko(in, off_t(d->lines[slicesBefore].offset), SEEK_SET) != 0)
                throw std::runtime_error("CramWriter: failed to merge tmp file " + part->partPath + ", " +
                                         std::strerror(errno));
            // Cleared so that a failure which sets no errno is reported as EIO and not with a
            // stale cause.
            errno = 0;
            if (cram_write_spilled_container(fd, c, nullptr, in) < 0)
                throw std::runtime_error("CramWriter: failed to merge tmp file " + part->partPath + ", " +
                                         std::strerror(errno ? errno : EIO));
            total += c->num_records;
            // Counts lines, not slices: two slices of which one has three runs give 4 lines, so
            // the next container starts at index 4.
            slicesBefore += lines.size();
        }
    }
    fd->record_counter = base + total;
    // Closes the part before its file is removed.
    guard.reset();
    unlink(part->partPath.c_str());
}

// The index is finished only after the output is closed. Without this call the destructor drops
// both, and no index is made.
void ParallelCramWriter::close() {
    if (!handle) return;
    handle->close();
    delete handle;
    handle = nullptr;
    indexBuilder->finish();
    delete indexBuilder;
    indexBuilder = nullptr;
}

}  // namespace cramfmt
