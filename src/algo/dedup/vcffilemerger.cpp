/*
 * Merges sorted text files by always writing the smallest current line among them. Each input's
 * state fills a block with whole lines, steps through their entries and refills when they run out;
 * a priority queue holds one iterator per input that still has entries. Entries point into the
 * block, which a refill overwrites, so a line must be written before its state advances. Each
 * change of contig closes one index section and opens the next.
 */
#include "algo/dedup/vcffilemerger.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <stdexcept>

#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

VcfHandle::VcfHandle(const std::vector<Contig>& list, const std::string& name) : path(name), contigs(list) {
    input = openIOHandle(path.c_str(), "r");
    if (!input) throw std::runtime_error("VcfHandle: Cannot not open file " + path + ", " + strerror(errno));
    // The keys are views of the caller's contig names, so that list must outlive the handle
    // unchanged. For a repeated name the first index stays.
    for (size_t i = 0; i < contigs.size(); i++) contigIndex.emplace(contigs[i].name, int32_t(i));
}

VcfHandle::~VcfHandle() { delete input; }

int compareEntries(const VcfHandle::Entry& a, const VcfHandle::Entry& b) {
    if (a.contig != b.contig) return a.contig < b.contig ? -1 : 1;
    if (a.pos != b.pos) return a.pos < b.pos ? -1 : 1;
    return strcmp(a.text, b.text);
}

bool VcfHandle::iterator::operator<(const iterator& other) const {
    return compareEntries(state->current, other.state->current) > 0;
}

// Swapping with an empty vector gives the memory back, which clear() would not. With handle null,
// a later fill() or next() returns false.
void VcfHandle::FetchState::release() {
    std::vector<char>().swap(lineBuffer);
    block.reset();
    blockSize = 0;
    entries.clear();
    pending.clear();
    handle = nullptr;
}

// The caller has made sure the line fits behind used. Since used moves only at the end, a line of
// an unknown contig is overwritten by the next one and takes no room.
void VcfHandle::FetchState::parse(const char* line, int32_t length) {
    char* copy = block.get() + used;
    memcpy(copy, line, size_t(length));
    const char* tab = static_cast<const char*>(memchr(copy, '\t', size_t(length)));
    auto corrupted = [this]() {
        return std::runtime_error("VcfHandle: " + handle->path + " is in incorrect format or corrupted");
    };
    if (!tab) throw corrupted();
    auto it = handle->contigIndex.find(std::string_view(copy, size_t(tab - copy)));
    if (it == handle->contigIndex.end()) return;
    const char* second = strchr(tab + 1, '\t');
    const char* third = second ? strchr(second + 1, '\t') : nullptr;
    if (!third) throw corrupted();
    Entry e;
    e.contig = it->second;
    e.pos = int32_t(strtol(tab + 1, nullptr, 10));
    e.length = length - 1;
    e.thirdLength = int32_t(third - second - 1);
    e.text = copy;
    entries.push_back(e);
    used += length;
}

// Growing drops the old bytes and would leave entries dangling, so fill() calls this only while
// used is 0. A 600000-byte line gets a block of that size, which is then kept for later fills.
void VcfHandle::FetchState::fitBlock(int64_t length) {
    if (block && length <= blockSize) return;
    blockSize = std::max<int64_t>(kBlockSize, length);
    block.reset(new char[size_t(blockSize)]);
}

bool VcfHandle::FetchState::fill() {
    if (!handle) return false;
    fitBlock(0);
    entries.clear();
    used = 0;
    nextIndex = 0;
    // The line that did not fit the previous block opens this one, ahead of anything newly read,
    // to keep the file's order.
    if (!pending.empty()) {
        fitBlock(int64_t(pending.size()));
        parse(pending.data(), int32_t(pending.size()));
        pending.clear();
    }
    for (;;) {
        // Whole lines: a record is as long as its contig and read names make
        // it, and contig names have no length limit.
        size_t n = 0;
        for (;;) {
            // One byte is held back for the NUL set below: the first read asks for at most 1023
            // bytes, and a longer line doubles the buffer to 2048, then 4096.
            if (lineBuffer.size() < n + kLineSize) lineBuffer.resize(std::max(2 * lineBuffer.size(), n + kLineSize));
            ssize_t got = handle->input->read_until_across(lineBuffer.data() + n, lineBuffer.size() - n - 1, '\n');
            if (got < 0)
                throw std::runtime_error("VcfHandle: failed to read file " + handle->path + ", " +
                                         handle->input->error_text());
            n += size_t(got);
            if (got == 0 || lineBuffer[n - 1] == '\n') break;
        }
        if (n == 0) break;
        char* line = lineBuffer.data();
        // A line that does not end in a newline is cut: the file is truncated.
        if (line[n - 1] != '\n')
            throw std::runtime_error("VcfHandle: " + handle->path + " is in incorrect format or corrupted");
        if (line[0] == '#') continue;
        // The length with its NUL is n + 1 and must still fit an int32_t.
        if (n >= size_t(INT32_MAX))
            throw std::runtime_error("VcfHandle: " + handle->path + " is in incorrect format or corrupted");
        line[n] = 0;
        int32_t length = int32_t(n) + 1;
        // With 524000 bytes used, a 500-byte line would pass 524288, so it waits in pending and
        // ends the block. If the block is still empty it grows instead, so a long line cannot
        // stall the reading.
        if (used + int64_t(length) > blockSize) {
            if (used > 0) {
                pending.assign(line, size_t(length));
                break;
            }
            fitBlock(length);
        }
        parse(line, length);
    }
    // A line goes to pending only when the block already holds an entry, so having none here means
    // the input is used up.
    if (entries.empty()) return false;
    current = entries[0];
    nextIndex = 1;
    return true;
}

bool VcfHandle::FetchState::next() {
    if (nextIndex >= entries.size()) return fill();
    current = entries[nextIndex++];
    return true;
}

void VcfFileMerger::merge(const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                          const std::string& output, VcfHeader* header) {
    std::vector<std::unique_ptr<VcfHandle>> handles;
    for (const std::string& path : inputs) handles.emplace_back(new VcfHandle(contigs, path));

    GenomeIndex::Options options;
    options.format = "vcf";
    VCFWriter writer("Dedup", options);
    writer.open(output.c_str());
    writer.genomeIndex()->setContigs(contigs);
    if (header) writer.writeHeader(*header);

    std::priority_queue<VcfHandle::iterator> queue;
    for (auto& handle : handles) {
        // A FetchState cannot be copied, so the queue shuffles shared pointers to it. Inputs
        // without entries stay out, as the queue's order reads current.
        auto state = std::make_shared<VcfHandle::FetchState>(handle.get());
        if (state->fill())
            queue.push({state});
        else
            state->release();
    }

    IOHandle* out = writer.output();
    int32_t contig = -1;
    auto endContig = [&]() {
        VCFWriter::Result ended;
        writer.endContig(&ended);
        if (ended.ci) {
            writer.genomeIndex()->addContigIndex(ended.ci);
            ended.ci = nullptr;
        }
    };
    while (!queue.empty()) {
        VcfHandle::iterator top = queue.top();
        const VcfHandle::Entry e = top.state->current;
        // Sorted inputs bring each contig's lines in one run, so a contig is opened once, and one
        // without lines not at all.
        if (e.contig != contig) {
            if (contig >= 0) endContig();
            contig = e.contig;
            writer.beginContig(contigs[size_t(contig)].name);
        }
        if (out->write(e.text, size_t(e.length)) != ssize_t(e.length))
            throw std::invalid_argument("VcfFileMerger: failed to write to file " + output + ", " + out->error_text());
        // The entry's text lives in the state's block until it advances.
        if (GenomeIndex::ContigIndex* ci = writer.contigIndex()) {
            // POS counts from 1 and the index range from 0: POS 1000 with a third column of "*"
            // gives 999 to 1000. The offset is taken after the write and so marks the line's end.
            uint32_t begin = uint32_t(e.pos - 1);
            ci->add(begin, begin + uint32_t(e.thirdLength), out->seek(0, SEEK_CUR));
        }
        // The iterator leaves the queue before its state advances, because changing current inside
        // the heap would break its order. The copy in top keeps the state alive meanwhile.
        queue.pop();
        if (top.state->next())
            queue.push(top);
        else
            top.state->release();
    }
    // The last contig has no successor to close it; contig is still -1 when no input had an entry.
    if (contig >= 0) endContig();
    writer.close();
}
