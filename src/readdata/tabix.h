// The tabix index (".tbi"): hierarchical bins of six levels over 16 KiB
// windows plus a linear index of the windows, for a position-sorted BGZF
// text file.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genomeindex.h"

class IOHandle;

class Tabix : public GenomeIndex {
public:
    // The nine 32-bit fields at the top of the file.
    struct Header {
        int32_t magic = 0;
        int32_t n_ref = 0;
        int32_t format = 0;
        int32_t col_seq = 0;
        int32_t col_beg = 0;
        int32_t col_end = 0;
        int32_t meta = 0;
        int32_t skip = 0;
        int32_t l_nm = 0;
    };

    typedef std::vector<std::pair<int64_t, int64_t>> ChunkList;

    class Index : public GenomeIndex::ContigIndex {
    public:
        explicit Index(const char* contigName) : ContigIndex(contigName) {}
        int query(uint32_t begin, uint32_t end, Chunks* chunks) const override;
        void add(uint32_t begin, uint32_t end, off_t position) override;
        void add(const ContigIndex& other, const BlockMap& map) override;
        void trim(int records, off_t position) override;
        // Moves the chunks of bins spanning less than threshold bytes (BGZF
        // blocks when bgzf) into their parents, finest level first.
        void fold(int64_t threshold, bool bgzf);

        int32_t linearBase = 0;
        std::vector<int64_t> linear;
        std::map<uint32_t, ChunkList> bins;
        int64_t lastBin = -1;  // the bin of the latest chunk; -1: none
        // bins[lastBin] as add() last left it, so records of one bin skip the
        // map lookup; null whenever anything else set lastBin, and in a copy
        // (whose bins are other nodes).
        struct ListHint {
            ChunkList* list = nullptr;
            ListHint() = default;
            ListHint(const ListHint&) {}
            ListHint& operator=(const ListHint&) {
                list = nullptr;
                return *this;
            }
        };
        ListHint lastList;
    };

    explicit Tabix(const Options& options);

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) const override;
    bool load(const char* path) override;
    bool save(const char* path) override;

    Header header;
    uint64_t n_no_coor = 0;
    int64_t foldThreshold;
};

// Coordinates the format can hold: [0, 2^29).
static constexpr uint32_t kTabixMaxPosition = 1u << 29;

// The bin of the record [begin, end) (end exclusive; an empty record is
// binned as [begin, begin + 1)).
uint32_t tabixBin(uint32_t begin, uint32_t end);

// Reads the names and the per-contig data of a ".tbi" whose header has been
// read; fills indices (and contigs, for names not listed yet).
bool loadIndices(IOHandle* handle, std::vector<Contig>& contigs,
                 std::map<std::string, GenomeIndex::ContigIndex*>& indices, const Tabix::Header& header);
