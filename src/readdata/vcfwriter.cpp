/*
 * Writes a variant file together with its index, either directly or by joining part files that
 * other writers made. A part writer shares the main writer's index object and hands its finished
 * contig index over in a Result. The main writer then copies the part's data range to the end of
 * its own stream and translates the index positions to where the data landed. The order is open,
 * header, contigs or merges, then close, which saves the index last. Separately, copyAndIndexVcf
 * builds an index from the text itself, line by line, optionally copying the input as it goes.
 */
#include "readdata/vcfwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/runfiles.h"
#include "driver/shardloci.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"

void VCFWriter::IndexEntry::commit() {
    if (done) return;
    // Set before the call, so that when addIndexEntry throws, the destructor does not try the same
    // entry again.
    done = true;
    writer->addIndexEntry(begin, end);
}

// Call this right after the record's bytes are written: the stream's position at this moment is
// stored as the end of the record. With a pooled stream the block's place in the file may not be
// known yet, so the entry waits in held.
void VCFWriter::addIndexEntry(uint32_t begin, uint32_t end) {
    if (!current) return;
    if (pooled)
        holdEntry(begin, end);
    else
        current->add(begin, end, out->seek(0, SEEK_CUR));
}

// Commits an entry that was not committed by hand, and may throw to report a failure. When more
// exceptions are in flight than unwinding counts, a second one leaving the destructor would
// terminate the program, so it is swallowed.
VCFWriter::IndexEntry::~IndexEntry() noexcept(false) {
    if (done) return;
    if (std::uncaught_exceptions() > unwinding) {
        // The run is failing already; the entry no longer matters.
        try {
            commit();
        } catch (...) {
        }
        return;
    }
    commit();
}

VCFWriter::VCFWriter(const std::string& owner, const GenomeIndex::Options& opts) : name(owner), options(opts) {}

VCFWriter::~VCFWriter() {
    delete current;
    delete out;
    // A part's index pointer is borrowed from the writer that made it (see asPart), so a part must
    // not delete it.
    if (!isPart) delete index;
}

void VCFWriter::fail(const std::string& text, IOHandle* stream) {
    throw std::runtime_error(name + text + ", " + (stream ? stream->error_text() : strerror(errno)));
}

void VCFWriter::failWrite(const std::string& text) {
    throw std::runtime_error(name + text + ": write failed: " + (out ? out->error_text() : strerror(errno)));
}

// Room for the last parts of a run (the gVCF part of a 1 Mb shard at 30x is
// about 14 MB) without letting stored parts pile up on disk when joining
// falls behind.
int64_t VCFWriter::defaultStoredBacklog() {
    // 32 MB for each hardware thread, so 8 threads allow 256 MB. hardware_concurrency() may return
    // 0 when the count is unknown, hence the minimum of 1.
    static const int64_t limit = (int64_t(32) << 20) * std::max(1u, std::thread::hardware_concurrency());
    return limit;
}

VCFWriter* VCFWriter::clone() { return asPart(new VCFWriter(name, options)); }

// The part borrows out and index, so call this after open() and keep this writer open while the
// part is in use. Parts share one storedBacklog through the pointer, and it is passed on only if
// compressPartsOnJoin was called first.
VCFWriter* VCFWriter::asPart(VCFWriter* part) {
    part->prototype = out;
    part->index = index;
    part->isPart = true;
    part->backlog = joinPool ? &storedBacklog : nullptr;
    part->backlogLimit = backlogLimit;
    return part;
}

// open() looks at the pool for part writers only, so set it on the part before opening it.
void VCFWriter::setThreadPool(thread_coop* threads) { pool = threads; }

void VCFWriter::compressPartsOnJoin(thread_coop* threads, int64_t limit) {
    // Needs an open stream: a null or uncompressed out gives a null joinPool, and parts made
    // afterwards are then never stored.
    joinPool = dynamic_cast<BGZFHandle*>(out) ? threads : nullptr;
    backlogLimit = limit;
}

void VCFWriter::holdEntry(uint32_t begin, uint32_t end) {
    // blockTell() gives a block number above the low 16 bits and the place inside the block within
    // them; placeEntries later swaps the number for a file address.
    held.push_back(HeldEntry{begin, end, pooled->blockTell()});
    // Tried in batches: until a pooled block is written, nothing behind it
    // can be placed.
    if (held.size() >= nextPlacing) {
        placeEntries(false);
        nextPlacing = held.size() + 1024;
    }
}

// Moves held entries into the contig index, in order, as the addresses of their blocks become
// known. With drain, pending blocks are written first. The entries belong to current, so this must
// run before current is finished or replaced.
void VCFWriter::placeEntries(bool drain) {
    if (!pooled) return;
    if (drain && pooled->drain() < 0) failWrite(": failed to write to file " + path);
    size_t i = heldFirst;
    for (; i < held.size(); ++i) {
        const HeldEntry& e = held[i];
        const int64_t address = pooled->blockAddressOf(int64_t(e.blockPosition >> 16));
        // Stops instead of skipping, because entries must reach the index in the order they were
        // held.
        if (address < 0) break;
        // Block number 3 with place 100, written at address 5000, becomes 5000 * 65536 + 100 =
        // 327680100.
        if (current) current->add(e.begin, e.end, off_t(uint64_t(address) << 16 | (e.blockPosition & 0xffff)));
    }
    // Addresses before the first entry still waiting are not asked for again. With nothing
    // waiting, the block now being filled is the first one needed.
    pooled->forgetBlocksBefore(int64_t((i < held.size() ? held[i].blockPosition : pooled->blockTell()) >> 16));
    if (i == held.size()) {
        held.clear();
        i = 0;
    } else if (i > 4096 && 2 * i > held.size()) {
        // Placed entries are cut off only when they exceed 4096 and make up over half the list,
        // which keeps the moving of the rest cheap. With 5000 placed of 9000 the list shrinks to
        // 4000; with 5000 of 12000 heldFirst just steps over them.
        held.erase(held.begin(), held.begin() + ptrdiff_t(i));
        i = 0;
    }
    heldFirst = i;
    nextPlacing = held.size() + 1024;
}

// Can be called again for another file: the old stream and its held entries are dropped first,
// without being flushed or placed here, so close() has to come before a reopen.
void VCFWriter::open(const char* outputPath) {
    delete out;
    out = nullptr;
    pooled = nullptr;
    held.clear();
    heldFirst = 0;
    nextPlacing = 0;
    if (isPart) {
        TempFileCreation creating(outputPath);
        // Opening through the prototype gives the part the joined output's kind of stream, which
        // copy_range needs in appendPart.
        out = prototype ? prototype->open(outputPath, "w") : openIOHandle(outputPath, "w");
    } else {
        out = prototype ? prototype->open(outputPath, "w") : openIOHandle(outputPath, "w");
    }
    if (!out) throw std::runtime_error(name + ": failed to open output file " + outputPath);
    path = outputPath;
    auto* stream = dynamic_cast<BGZFHandle*>(out);
    // Decided once per file. The backlog grows only when endContig reports a part's size, so parts
    // being written at the same time are not counted yet and the limit can be passed by their
    // sizes.
    stored = isPart && backlog && stream && *backlog < backlogLimit && !compressNow;
    if (stored) {
        // Storing costs a copy: no pool.
        if (stream->setLevel(0) < 0) fail(": failed to open output file " + path, out);
    } else if (isPart && pool && stream) {
        // A part that could have been stored leaves its blocks to threads
        // without other work, as the join would have.
        if (stream->setThreadPool(pool, compressNow && backlog) < 0)
            fail(": failed to open output file " + path, out);
        pooled = stream;
    }
    if (!isPart) {
        delete index;
        // Cleared before create(), so that a throw there does not leave the destructor a pointer
        // that is already deleted.
        index = nullptr;
        index = GenomeIndex::create(outputPath, options);
    }
}

void VCFWriter::writeHeader(VcfHeader& header) {
    // The result of write is not needed: a failure shows in the stream's error code, tested next.
    header.write(out);
    if (out->error_code()) failWrite(": failed to write vcf header to file " + path);
}

void VCFWriter::startContig(const std::string& contig) {
    // The position below is the file's once no block is pending.
    placeEntries(true);
    // An unfinished contig index is discarded here. To keep it, call endContig or endCurrentContig
    // first.
    delete current;
    // Null while newContigIndex runs, so that a throw cannot lead to a second delete in the
    // destructor.
    current = nullptr;
    current = index->newContigIndex(contig.c_str());
    current->setStart(out->seek(0, SEEK_CUR));
}

void VCFWriter::beginContig(const char* contig) { startContig(contig); }

void VCFWriter::startMergedContig(const std::string& contig) {
    // The output index holds one contig index per contig: data of a contig
    // that already ended (files or parts out of order) cannot be appended.
    if (index->find(contig))
        throw std::runtime_error(name + ": contig " + contig + " comes again after another contig");
    startContig(contig);
}

// Finishes the contig and passes its index to result, which owns it from then on; an index already
// there is deleted. Without a current contig, result stays as it was.
void VCFWriter::endContig(Result* result) {
    if (!current) return;
    placeEntries(true);
    if (stored) {
        // The high 48 bits of the position are a block address in the file, so the shift leaves
        // the bytes written up to that block. mergeTempFile later takes the same number off the
        // backlog.
        result->storedBytes = int64_t(uint64_t(out->seek(0, SEEK_CUR)) >> 16);
        *backlog += result->storedBytes;
    }
    current->finish();
    delete result->ci;
    result->ci = current;
    current = nullptr;
}

void VCFWriter::endCurrentContig() {
    if (!current) return;
    std::unique_ptr<GenomeIndex::ContigIndex> ended(current);
    current = nullptr;
    // A contig without records is left out of the index unless the output is sharded.
    if (ended->count > 0 || options.sharded) {
        ended->finish();
        index->addContigIndex(ended.get());
        // Given up only after addContigIndex has returned, so a throw before that still frees the
        // contig index here.
        ended.release();
    }
}

// Copies the data range of s to the end of out and adds its entries to current, with map telling
// where each copied piece went. The caller must have made current the index of the same contig.
void VCFWriter::appendPart(GenomeIndex::ContigIndex* s, IOHandle* part) {
    if (s->count <= 0) return;
    BlockMap map;
    // Read before the copy, since copying moves the position.
    off_t destination = out->seek(0, SEEK_CUR);
    // A stored part's blocks are compressed as they are copied.
    struct Recompress {
        BGZFHandle* stream;
        Recompress(BGZFHandle* stream, thread_coop* threads) : stream(stream) {
            if (stream) stream->recompressCopies(threads);
        }
        ~Recompress() {
            // Runs when copy_range fails too, so recompression does not stay on for later copies
            // into the same stream.
            if (stream) stream->recompressCopies(nullptr);
        }
    } recompress(joiningPart && joinPool ? dynamic_cast<BGZFHandle*>(out) : nullptr, joinPool);
    int rc = out->copy_range(part, s->start, s->current, &map);
    if (rc == -1) throw std::runtime_error(name + ": Incompatible temp file format");
    if (rc == -2) throw std::runtime_error(name + ": failed to read from temp file, " + part->error_text());
    // Must come after the tests for -1 and -2, as it takes the remaining negative results as write
    // failures.
    if (rc < 0) failWrite(": failed to read write to file " + path);
    // Plain streams leave the map empty: the part landed at destination.
    if (map.empty()) map[uint64_t(s->start)] = uint64_t(destination);
    current->add(*s, map);
}

// Consecutive results of one contig go into one contig index, so two parts of chr1 are joined as a
// single run. A change of name ends the current contig and starts the next. A null result, or one
// without an index, only ends the current contig, which is how close() uses it.
void VCFWriter::merge(Result* result, IOHandle* part) {
    GenomeIndex::ContigIndex* s = result ? result->ci : nullptr;
    if (!(s && current && current->name == s->name)) {
        endCurrentContig();
        if (!s) return;
        startMergedContig(s->name);
    }
    appendPart(s, part);
}

void VCFWriter::mergeTempFile(Result* result, const char* partPath) {
    std::unique_ptr<IOHandle> part(out->open(partPath, "r"));
    if (!part) throw std::runtime_error(name + ": failed to open temp file " + partPath + ", " + strerror(errno));
    // Stored parts are compressed as they are copied, on joinPool.
    joiningPart = result && result->storedBytes > 0;
    struct Joining {
        VCFWriter& writer;
        int64_t bytes;
        // The backlog goes down even when the join throws. The byte count was copied beforehand,
        // so result is not read again here.
        ~Joining() {
            writer.joiningPart = false;
            writer.storedBacklog -= bytes;
        }
    } joining{*this, result ? result->storedBytes : 0};
    merge(result, part.get());
}

// The caller owns the returned index. Null means that the file has no records, unless keepEmpty
// asks for the empty index.
GenomeIndex* VCFWriter::loadFileIndex(const char* file, bool keepEmpty) {
    std::unique_ptr<GenomeIndex> fileIndex(GenomeIndex::create(file, options));
    if (!fileIndex->load(file)) throw std::runtime_error(name + ": failed to load index for file " + file);
    checkIndexedData(file, *fileIndex);
    if (fileIndex->count == 0 && !keepEmpty) return nullptr;
    // The first file with records gives the output its kind of index.
    if (index->count == 0 && !(current && current->count > 0)) {
        // Cloned before the old index is deleted, so a throw leaves index pointing at a live
        // object.
        GenomeIndex* adopted = fileIndex->clone();
        delete index;
        index = adopted;
    }
    return fileIndex.release();
}

// Compares the end position of each contig's data with the file's size, so that a file cut short
// is reported before any of it is copied.
void VCFWriter::checkIndexedData(const char* file, const GenomeIndex& fileIndex) const {
    struct stat st;
    if (stat(file, &st) != 0) return;  // the open that follows says why
    const uint64_t size = uint64_t(st.st_size);
    // Files are read with the output's kind of stream: a compressed one
    // addresses data by block address (the high 48 bits) and place in the
    // block, which must then exist.
    const bool blocks = dynamic_cast<BGZFHandle*>(out) != nullptr;
    for (const Contig& contig : fileIndex.contigs) {
        const GenomeIndex::ContigIndex* s = fileIndex.find(contig.name);
        if (!s || s->count <= 0) continue;
        const uint64_t end = uint64_t(s->current);
        // For a compressed file of 1000 bytes, block address 1000 with place 0 is the very end and
        // is accepted; address 1000 with place 5, or address 1001, lies past it. In a plain file
        // the position is a byte offset and is compared directly.
        const bool past = blocks ? (end >> 16) > size || ((end >> 16) == size && (end & 0xffff) != 0) : end > size;
        if (past)
            throw std::runtime_error(name + ": partial output " + file + " ends before the data its index places on " +
                                     contig.name + " (a truncated file?)");
    }
}

namespace {

bool isShardLine(const char* text, size_t length) {
    const std::string prefix = std::string("##") + kShardHeaderKey + "=";
    // The length is tested first, so memcmp does not read beyond a short line.
    return length >= prefix.size() && memcmp(text, prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Reads the leading '#' lines and leaves part at the first line that is not one, or at the "#FGQB"
// line when stopAtBlock is set. lines receives every header line without its newline, including
// the shard line that is not copied.
void VCFWriter::copyHeader(IOHandle* part, const char* partPath, bool stopAtBlock, bool copy,
                           std::vector<std::string>* lines) {
    // Only an empty output takes a header, so when several files are joined the later headers are
    // read past but not written.
    copy = copy && out->seek(0, SEEK_CUR) == 0;
    char piece[1024];
    auto readPiece = [&]() {
        ssize_t n = part->read_until(piece, sizeof piece - 1, '\n');
        if (n < 0)
            throw std::runtime_error(name + ": failed to read from file " + partPath + ", " + part->error_text());
        return n;
    };
    for (;;) {
        // Remembered so that the line ending the header can be given back with a seek, since it is
        // recognised only after it was read.
        off_t mark = part->seek(0, SEEK_CUR);
        ssize_t n = readPiece();
        if (n == 0) break;
        if (piece[0] != '#' || (stopAtBlock && n >= 6 && memcmp(piece, "#FGQB\t", 6) == 0)) {
            if (part->seek(mark, SEEK_SET) < 0)
                throw std::runtime_error(name + ": failed to read from file " + partPath + ", " +
                                         part->error_text());
            break;
        }
        // The loci of a partial output are not those of the joined file.
        const bool copyLine = copy && !isShardLine(piece, size_t(n));
        if (copyLine) out->write(piece, size_t(n));
        if (lines) lines->emplace_back(piece, size_t(n));
        // A line longer than the 1023 bytes asked for comes in several pieces, and the choice made
        // on its first piece holds for the rest.
        while (piece[n - 1] != '\n') {
            n = readPiece();
            // The file ended without a newline. Leaving here also keeps piece[n - 1] from being
            // evaluated with n at 0.
            if (n == 0) break;
            if (copyLine) out->write(piece, size_t(n));
            if (lines) lines->back().append(piece, size_t(n));
        }
        if (lines && !lines->back().empty() && lines->back().back() == '\n') lines->back().pop_back();
        if (n == 0) break;
    }
    if (out->error_code()) failWrite(": failed to write to file " + path);
}

void VCFWriter::merge(const char* file) {
    std::unique_ptr<GenomeIndex> fileIndex(loadFileIndex(file, false));
    // A file without records adds nothing, not even its header; the output's header comes from the
    // first file that has some.
    if (!fileIndex) return;
    std::unique_ptr<IOHandle> in(out->open(file, "r"));
    if (!in) throw std::runtime_error(name + ": failed to open file " + file);
    copyHeader(in.get(), file, false);
    // Data is found through the index's start and end positions, so the contigs are joined in the
    // order the file's index lists them.
    for (const Contig& contig : fileIndex->contigs) {
        GenomeIndex::ContigIndex* s = fileIndex->find(contig.name);
        if (!s || s->count <= 0) continue;
        Result borrowed;
        mergeBorrowed(borrowed, s, in.get());
    }
}

void VCFWriter::mergeBorrowed(Result& result, GenomeIndex::ContigIndex* ci, IOHandle* part) {
    struct GiveBack {
        Result& result;
        // ci still belongs to the caller's index. Clearing the pointer on every way out, a throw
        // included, keeps result from holding something it does not own.
        ~GiveBack() { result.ci = nullptr; }
    } giveBack{result};
    result.ci = ci;
    merge(&result, part);
}

// The order matters: held entries need the open stream, the last contig must be ended before the
// index is saved, and the index is saved only once the data is closed without error. A part stops
// after closing its stream, because its index is shared.
void VCFWriter::close() {
    if (out) {
        placeEntries(true);
        if (!isPart) merge(nullptr, prototype);
        // Data that cannot be written (a full disk) shows up here at the
        // latest; the output must not be taken for complete.
        if (out->flush() < 0 || out->close() < 0) failWrite(": failed to close output file " + path);
        delete out;
        out = nullptr;
        pooled = nullptr;
    }
    if (!isPart && index) {
        bool saved = index->save(path.c_str());
        delete index;
        index = nullptr;
        if (!saved) throw std::runtime_error(name + ": failed to save index for file " + path);
    }
}

namespace {

// The 0-based span of a data line split into fields: POS - 1 to POS - 1 +
// the length of REF, or to INFO's END when it has one.
void recordSpan(const std::vector<std::string_view>& fields, int64_t* start, int64_t* end) {
    *start = strtoll(std::string(fields[1]).c_str(), nullptr, 10) - 1;
    *end = *start + int64_t(fields[3].size());
    // POS 100 with REF ACG spans 99 to 102. END=150 makes the end 150 unchanged, because a 1-based
    // inclusive end equals a 0-based exclusive one.
    if (fields.size() < 8) return;
    std::string_view info = fields[7];
    for (size_t at = 0; at < info.size();) {
        // Compared only where a key begins, so a key such as CIEND does not match. In
        // "DP=9;END=150" the second round starts at 5, just after the semicolon.
        if (info.compare(at, 4, "END=") == 0) {
            *end = strtoll(std::string(info.substr(at + 4)).c_str(), nullptr, 10);
            return;
        }
        size_t next = info.find(';', at);
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
}

// Splits at tabs into at most limit fields (the last keeps the rest).
void splitFields(std::string_view line, size_t limit, std::vector<std::string_view>* fields) {
    // The fields are views into line and are valid only as long as its text is.
    fields->clear();
    size_t at = 0;
    // With a limit of 3, "a", "b", "c", "d" separated by tabs give "a", "b" and one last field
    // holding both "c" and "d".
    while (fields->size() + 1 < limit) {
        size_t tab = line.find('\t', at);
        if (tab == std::string_view::npos) break;
        fields->push_back(line.substr(at, tab - at));
        at = tab + 1;
    }
    fields->push_back(line.substr(at));
}

}  // namespace

// False, with the outputs untouched, when there are fewer than four fields. contig is a view into
// line. POS is not validated: text that is not a number gives a start of -1.
bool parseRecordStart(std::string_view line, std::string_view* contig, int64_t* start, int64_t* end) {
    std::vector<std::string_view> fields;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    splitFields(line, 8, &fields);
    if (fields.size() < 4) return false;
    *contig = fields[0];
    recordSpan(fields, start, end);
    return true;
}

// With outPath the input is copied there and the copy is indexed; without it, inPath is indexed
// where it is. Throws if records are out of order, a contig comes back after another, or a data
// line lacks its newline or has fewer than four fields.
void copyAndIndexVcf(const char* inPath, const char* outPath, FILE* input) {
    std::unique_ptr<IOHandle> out, in;
    if (outPath) {
        out.reset(openIOHandle(outPath, "w"));
        if (!out) throw std::runtime_error(std::string("Failed to create file ") + outPath + ", " + strerror(errno));
        if (input || strcmp(inPath, "-") == 0) {
            // A duplicate descriptor, so that closing in leaves the caller's FILE or standard
            // input open.
            int fd = dup(input ? fileno(input) : 0);
            if (fd >= 0) in.reset(new POSIXIOHandle(fd));
        } else {
            in.reset(openIOHandle(inPath, "r"));
        }
    } else {
        in.reset(openIOHandle(inPath, "r"));
    }
    if (!in) throw std::runtime_error(std::string("Failed to open file ") + inPath + ", " + strerror(errno));

    GenomeIndex::Options options;
    options.format = "vcf";
    const char* indexed = outPath ? outPath : inPath;
    std::unique_ptr<GenomeIndex> index(GenomeIndex::create(indexed, options));
    // Index positions must be those of the file being indexed, which is the copy when there is
    // one.
    IOHandle* positions = outPath ? out.get() : in.get();
    VcfHeader header;
    if (!outPath) {
        header.parse(in.get());
        // parse() has consumed the first data line as well, so the loop starts over from the
        // beginning.
        if (in->seek(0, SEEK_SET) < 0)
            throw std::runtime_error(std::string("Failed to read from file ") + inPath + ", " + in->error_text());
    }

    auto readFailed = [&]() {
        throw std::runtime_error(std::string("Failed to read from file ") + inPath + ", " + in->error_text());
    };
    auto writeFailed = [&]() {
        throw std::runtime_error(std::string("Failed to write to file ") + outPath + ", " + out->error_text());
    };
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    bool contigsSet = false;
    long lineNumber = 0;
    char piece[1024];
    std::string line;
    std::vector<std::string_view> fields;
    for (;;) {
        // Taken before the line is read or copied, because it becomes the contig's start if this
        // is its first record.
        off_t lineStart = positions->seek(0, SEEK_CUR);
        ssize_t n = in->read_until(piece, sizeof piece - 1, '\n');
        if (n < 0) readFailed();
        if (n == 0) break;
        lineNumber++;
        line.assign(piece, size_t(n));
        if (out && out->write(piece, size_t(n)) < 0) writeFailed();
        while (line.back() != '\n') {
            n = in->read_until(piece, sizeof piece - 1, '\n');
            if (n < 0) readFailed();
            if (n == 0) break;
            line.append(piece, size_t(n));
            if (out && out->write(piece, size_t(n)) < 0) writeFailed();
        }
        if (line[0] == '#') continue;
        // A data line cut off at the end of the input is refused; by then its bytes are already in
        // the copy.
        if (line.back() != '\n') throw std::runtime_error(std::string("Truncated file ") + inPath);

        std::string_view text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        splitFields(text, 8, &fields);
        if (fields.size() < 4) throw std::runtime_error("Too few fields at line " + std::to_string(lineNumber));
        int64_t start, end;
        recordSpan(fields, &start, &end);
        std::string contig(fields[0]);
        auto unsorted = [&]() {
            throw std::runtime_error(std::string("Input file ") + inPath + " is not sorted at line " +
                                     std::to_string(lineNumber) + " (" + contig + ":" + std::to_string(start + 1) +
                                     ")");
        };

        // The previous contig is finished and handed to the index before the lookup below, which
        // therefore sees each contig that has ended.
        if (!ci || ci->name != contig) {
            if (ci) {
                ci->finish();
                index->addContigIndex(ci.get());
                ci.release();
            }
            // A contig whose records come in two runs cannot be indexed.
            if (index->find(contig)) unsorted();
            if (!contigsSet) {
                contigsSet = true;
                if (out) {
                    // The header is read back through a second stream on outPath, which sees only
                    // what has been flushed.
                    if (out->flush() < 0) writeFailed();
                    std::unique_ptr<IOHandle> back(out->open(outPath, "r"));
                    if (back) header.parse(back.get());
                }
                for (const auto& group : header.getContigs()) {
                    bool has = false;
                    for (const Contig& c : group.second) has = has || contig == c.name;
                    if (has) {
                        // The first contig group naming this record's contig is used for the whole
                        // index, and it is set before the first contig index is created.
                        index->setContigs(group.second);
                        break;
                    }
                }
            }
            ci.reset(index->newContigIndex(contig.c_str()));
            ci->setStart(lineStart);
        }
        off_t after = positions->seek(0, SEEK_CUR);
        // An empty or reversed span is copied but not indexed: POS 100 with END=50 gives 99 to 50.
        if (start < end) {
            // POS 0 gives a start of -1, which would wrap to 4294967295 as uint32_t.
            if (start < 0) start = 0;
            // Equal starts are allowed. lastBegin is consulted only once the contig has an entry.
            if (ci->count > 0 && uint64_t(start) < ci->lastBegin) unsorted();
            ci->add(uint32_t(start), uint32_t(end), after);
        }
    }
    if (ci) {
        ci->finish();
        index->addContigIndex(ci.get());
        ci.release();
    }
    if (out) {
        // Closed before the index is saved, so a late write failure throws and no index is saved
        // for an incomplete copy.
        if (out->close() < 0) writeFailed();
        out.reset();
    }
    if (!index->save(indexed)) throw std::runtime_error("Failed to save index");
}
