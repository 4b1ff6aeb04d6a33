#include "readdata/bamhandle.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "readdata/bamfile.h"
#include "readdata/bamindex.h"
#include "readdata/cramimpl.h"

// ---------------------------------------------------------------------------
// Base iterator

BAMHandle::FetchState::~FetchState() { dropRecord(); }

void BAMHandle::FetchState::seek(int32_t, int32_t, int32_t, int32_t) {}

bool BAMHandle::FetchState::next() { return false; }

bool BAMHandle::FetchState::readRecord() {
    recordEnd = kUnknownEnd;
    readGroupKnown = false;
    return handle->readRecord(&record) > 0;
}

bool BAMHandle::FetchState::readUnplaced() {
    if (!readRecord()) return false;
    // Past the seek to the reads without coordinates a record with a contig
    // (say, under the stale index of a file without placed reads) would be
    // served as if it had none.
    if (record->tid >= 0) {
        std::fprintf(stderr, "Read %s in file %s is not sorted: refID %d among the reads without coordinates\n",
                     bamrec_qname(record), handle->path.c_str(), record->tid);
        throw std::runtime_error("file format error");
    }
    return true;
}

void BAMHandle::FetchState::advance() {
    if (!handle) return;
    if (tid < 0) {
        if (!readUnplaced()) dropRecord();
    } else if (!next()) {
        dropRecord();
    }
}

void BAMHandle::FetchState::dropRecord() {
    recordEnd = kUnknownEnd;
    readGroupKnown = false;
    bam_record_free(record);
    record = nullptr;
}

// ---------------------------------------------------------------------------
// Handle

BAMHandle::~BAMHandle() {
    if (ownsIndex) delete index;
    index = nullptr;
}

bool BAMHandle::setOptions(const std::map<std::string, std::string>&) { return true; }

BamHeader* BAMHandle::getHeader() {
    if (!header) readHeader();
    return header;
}

// ---------------------------------------------------------------------------
// Registry

namespace {
// Created on first use, so registrations from any static initialiser work.
std::map<std::string, FetchStateRegistry::Factory>& registry() {
    static std::map<std::string, FetchStateRegistry::Factory> map;
    return map;
}
}  // namespace

void FetchStateRegistry::add(const std::string& format, Factory factory) { registry()[format] = factory; }

FetchStateRegistry::Factory FetchStateRegistry::find(const std::string& format) {
    auto it = registry().find(format);
    return it == registry().end() ? nullptr : it->second;
}

std::shared_ptr<BAMHandle::FetchState> FetchStateRegistry::create(BAMHandle* handle) {
    Factory f = find(handle->format);
    if (!f) return nullptr;
    return std::shared_ptr<BAMHandle::FetchState>(f(handle));
}

// ---------------------------------------------------------------------------

namespace {
// An index older than its file may well be another file's: its offsets then
// lead reads astray, and the messages that follow speak of a damaged file.
void warnIfIndexOlder(const std::string& dataPath) {
    std::string indexPath = BamIndex::indexPathFor(dataPath);
    struct stat data, index;
    if (stat(dataPath.c_str(), &data) != 0 || stat(indexPath.c_str(), &index) != 0) return;
    if (index.st_mtim.tv_sec < data.st_mtim.tv_sec ||
        (index.st_mtim.tv_sec == data.st_mtim.tv_sec && index.st_mtim.tv_nsec < data.st_mtim.tv_nsec))
        fprintf(stderr, "Warning: the index file %s is older than the data file %s\n", indexPath.c_str(),
                dataPath.c_str());
}
}  // namespace

BAMHandle* openBamHandle(const char* path, FastaReader* reference, bool loadIndex) {
    if (isCramFile(path)) return openCramHandle(path, reference, loadIndex);
    std::unique_ptr<BAMImpl> handle(new BAMImpl(path));
    handle->open("r");
    if (loadIndex) {
        std::unique_ptr<BamIndex> index(new BamIndex(path, 0));
        index->load(path);
        warnIfIndexOlder(path);
        index->print(stderr);
        handle->setIndex(index.release());
        handle->checkIndexDescribesFile();
    }
    return handle.release();
}

bool bam_record_valid(const BAMHandle* handle, const BamRecord* r) {
    return bam_record_problem(r, handle ? handle->header : nullptr) == nullptr;
}
