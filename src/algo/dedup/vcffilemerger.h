// Merges VCF text files that are each sorted by (contig in reference order,
// POS, line bytes) into one sorted file with its index. Each input is read
// in blocks of bounded size; the inputs meet in a priority queue.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/types.h"

class IOHandle;
class VcfHeader;

// One input file of a merge.
class VcfHandle {
public:
    // One parsed line: text points into its state's block, NUL-terminated.
    struct Entry {
        int32_t contig = -1;
        int32_t pos = 0;
        int32_t length = 0;       // bytes with the newline
        int32_t thirdLength = 0;  // bytes of the third column
        const char* text = nullptr;
    };

    // The read state of one handle: a block of lines and their entries.
    class FetchState {
    public:
        explicit FetchState(VcfHandle* handle) : handle(handle) {}
        ~FetchState() { release(); }
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        // Reads the next block; false when it holds no entry.
        bool fill();
        // Moves to the following entry; false at the end of the input.
        bool next();
        // Frees the buffers and lets go of the handle.
        void release();

        VcfHandle* handle;
        Entry current;

    private:
        // Parses a line of length L (with its NUL) into the block.
        void parse(const char* line, int32_t length);

        // Makes the (empty) block hold at least length bytes.
        void fitBlock(int64_t length);

        std::vector<char> lineBuffer;
        std::string pending;
        std::unique_ptr<char[]> block;
        int64_t blockSize = 0;
        std::deque<Entry> entries;
        int32_t used = 0;
        size_t nextIndex = 0;
    };

    // Ordered so that std::priority_queue keeps the smallest entry on top.
    struct iterator {
        std::shared_ptr<FetchState> state;
        bool operator<(const iterator& other) const;
    };

    static constexpr int32_t kBlockSize = 524288;
    static constexpr int32_t kLineSize = 1024;

    // Throws std::runtime_error "VcfHandle: Cannot not open file ..." when
    // the file cannot be opened.
    VcfHandle(const std::vector<Contig>& contigs, const std::string& path);
    virtual ~VcfHandle();
    VcfHandle(const VcfHandle&) = delete;
    VcfHandle& operator=(const VcfHandle&) = delete;

    IOHandle* input = nullptr;
    std::string path;
    const std::vector<Contig>& contigs;
    std::unordered_map<std::string_view, int32_t> contigIndex;
};

// Order of entries: contig, POS (both signed), then the line bytes as
// unsigned bytes.
int compareEntries(const VcfHandle::Entry& a, const VcfHandle::Entry& b);

class VcfFileMerger {
public:
    // Writes the merge of inputs to output (BGZF with ".tbi" for a ".gz"
    // name, else plain with ".idx"), header first when given. Lines of
    // unknown contigs and "#" lines are dropped. Throws on failure.
    static void merge(const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                      const std::string& output, VcfHeader* header);
};
