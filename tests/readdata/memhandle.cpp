/*
 * Serves records parsed from SAM text through a fetch state registered under the name the handle
 * passes to its base. A new region is scanned from the first record, and advancing resumes after
 * the last match. The handle owns the parsed records; the fetch state fills its own copy.
 */
#include "memhandle.h"

#include <stdexcept>

#include "samrecord.h"

namespace {
// Region iterator over a MemHandle's records, in file order.
class MemFetchState : public BAMHandle::FetchState {
public:
    explicit MemFetchState(BAMHandle* h) : FetchState(h) {}

    void seek(int32_t t, int32_t b, int32_t e, int32_t minS) override {
        MemHandle* h = static_cast<MemHandle*>(handle);
        h->seeks.push_back({t, b, e, minS});
        // Position and current record stay put; started_ keeps a first seek from passing for a
        // repeat.
        if (t < 0 && tid < 0 && started_) return;  // keep going among the unplaced
        tid = t;
        beg = b;
        end = e;
        minStart = minS;
        started_ = true;
        next_ = 0;
        advance();
    }

    void advance() override {
        MemHandle* h = static_cast<MemHandle*>(handle);
        while (next_ < h->records.size()) {
            const BamRecord* r = h->records[next_++];
            bool take;
            if (tid < 0) {
                take = r->tid < 0;
            } else {
                // With beg 100 and end 200, a record at pos 200 or one ending at 100 is left out;
                // minStart 100 also drops one starting at 99.
                take = r->tid == tid && r->pos < end && bam_record_end(r) > beg && r->pos >= minStart;
            }
            if (take) {
                if (!record) record = bam_record_alloc();
                bam_record_copy(record, r);
                return;
            }
        }
        dropRecord();
    }

private:
    size_t next_ = 0;
    bool started_ = false;
};

BAMHandle::FetchState* makeMemFetchState(BAMHandle* h) { return new MemFetchState(h); }
FetchStateRegistration registerMem("MEMTEST", makeMemFetchState);
}  // namespace

MemHandle::MemHandle(const std::string& path, const std::string& headerText,
                     const std::vector<std::string>& lines)
    : BAMHandle(path, "MEMTEST"), headerText_(tabs(headerText)) {
    for (const std::string& l : lines) records.push_back(samRecord(tabs(l), headerText_));
}

MemHandle::~MemHandle() {
    for (BamRecord* r : records) bam_record_free(r);
    bam_header_free(header);
    // The base destructor runs next and must not see the freed pointer.
    header = nullptr;
}

int MemHandle::readHeader() {
    if (headerFails) throw std::runtime_error("file read error");
    header = samHeader(headerText_);
    return 0;
}
