// Discordant read pairs of the SV evidence file: the ends, the pairs they
// form by read name, and the index the clustering and the call stages query.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

enum DISCORDANTREADPAIRCOMB : uint8_t {
    ABNORMAL_ISIZE = 0,
    SAME_STRAND = 1,
    MATE_UNMAPPED = 2,
    ALL_DISCORDANT = 4,
};

// The contig of an end not read from a file.
inline const std::string kNoContig;

// One read end of a pair line (positions 0-based, ends exclusive). A run
// holds millions of them, so the record is one cache line: the name and the
// CIGAR point into the evidence's text (NUL-terminated), the contig names
// are the evidence's one copy of each.
struct LocalRead {
    std::string_view name;
    const char* cigar = "";
    const std::string* contig = &kNoContig;
    const std::string* mateContig = &kNoContig;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t mateStart = 0;
    uint32_t mateEnd = 0;
    uint16_t flag = 0;
    uint8_t mapq = 0;
    // The line's pair type and sample, for filing the end under its name.
    int8_t lineType = 0;
    int8_t lineSample = 0;

    uint32_t getAlignmentStart() const { return start; }
    uint32_t getMateAlignmentStart() const { return mateStart; }
    bool forward() const { return (flag & 0x10) == 0; }
};
static_assert(sizeof(LocalRead) <= 64);

// The ends of one pair: two in place; more only when several reads share a
// name (such a pair is left out by FilterPairs).
class PairEnds {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const LocalRead*& operator[](size_t i) { return i < 2 ? inPlace_[i] : (*more_)[i - 2]; }
    const LocalRead* operator[](size_t i) const { return i < 2 ? inPlace_[i] : (*more_)[i - 2]; }
    void push_back(const LocalRead* r);
    void resize(size_t n, const LocalRead* fill);

private:
    const LocalRead* inPlace_[2] = {nullptr, nullptr};
    std::unique_ptr<std::vector<const LocalRead*>> more_;
    uint32_t size_ = 0;
};

struct ReadPair {
    PairEnds PEs;
    const char* name = nullptr;
    int8_t NormalFlag = -1;
    int8_t ForwardFlag = -1;
    DISCORDANTREADPAIRCOMB DisType = ALL_DISCORDANT;
    bool used = false;
    // Set when an end broke the pair's invariants (two reads sharing one
    // name); FilterPairs leaves such a pair out.
    bool broken = false;

    // Adds one end; false (and the pair marked broken) when the end cannot
    // belong to this pair.
    bool AddPE(const LocalRead* pe, DISCORDANTREADPAIRCOMB type, int NF);
};

// Nodes come from the evidence's pool (see PairEvidence): no allocation per
// pair. Keys are the ends' names in the evidence's text.
using PairMap = std::pmr::map<std::string_view, ReadPair, std::less<>>;

// One end's entry in the pair index. The entries of a contig are kept sorted
// by (start, mate contig, mate start), pairs of one key in the order they were
// filed: the order of nested maps contig -> start -> mate contig -> mate
// start -> pairs, in flat memory.
struct PairEntry {
    uint32_t start;
    uint32_t mateStart;
    const std::string* mateContig;  // "" for mate-unmapped pairs
    ReadPair* pair;
};
using PairEntries = std::vector<PairEntry>;
using PairContigMap = std::map<std::string, PairEntries>;
// [type][strand group] of one sample
using SamplePairIndex = std::array<std::array<PairContigMap, 2>, 3>;
// [sample: 0 normal, 1 tumour]
using PairIndex = std::array<SamplePairIndex, 2>;

// Calls fn for each entry with start in [lo, hi], in index order.
template <typename Fn>
void ForEntries(const PairEntries& entries, uint32_t lo, uint32_t hi, Fn fn) {
    auto it = std::lower_bound(entries.begin(), entries.end(), lo,
                               [](const PairEntry& e, uint32_t x) { return e.start < x; });
    for (; it != entries.end() && it->start <= hi; ++it)
        fn(*it);
}

// The list or cluster a mate-unmapped pair is filed under (mate contig ""
// and mate position 0), or null.
template <typename MateMap>
auto UnmappedEntry(MateMap& mates) -> decltype(&mates.begin()->second.begin()->second) {
    auto mc = mates.find("");
    if (mc == mates.end())
        return nullptr;
    auto m = mc->second.find(0);
    return m == mc->second.end() ? nullptr : &m->second;
}

// The LocalRead objects of a run, in large chunks: stable addresses for the
// pairs' pointers, and far fewer allocations and page faults than one
// allocation per end on evidence files of millions of lines.
class LocalReadArena {
public:
    LocalReadArena() = default;
    LocalReadArena(const LocalReadArena&) = delete;
    LocalReadArena& operator=(const LocalReadArena&) = delete;
    ~LocalReadArena();
    LocalRead& emplace_back();
    size_t size() const { return count_; }
    LocalRead& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }

private:
    static constexpr size_t kChunkBytes = 4 << 20;
    static constexpr size_t kChunk = kChunkBytes / sizeof(LocalRead);
    std::vector<LocalRead*> chunks_;
    size_t count_ = 0;
};

// Text that lives as long as the evidence: large blocks, no allocation per
// string.
class TextArena {
public:
    // A NUL-terminated copy of n bytes.
    const char* store(const char* s, size_t n);

private:
    static constexpr size_t kBlock = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    size_t left_ = 0;
};

// The ends of every pair line; owns the LocalRead objects the pairs point to,
// their names and CIGARs, and the contig names.
struct PairEvidence {
    LocalReadArena reads;
    TextArena text;
    // The one copy of a contig name.
    const std::string* contigName(std::string_view name);
    std::set<std::string, std::less<>> contigNames;
    const std::string* lastContig = nullptr;
    // Released with the evidence; erased pairs' nodes stay until then.
    std::pmr::monotonic_buffer_resource pairPool{size_t(1) << 20};
    PairMap pairs{&pairPool};
};

// Splits a writable line in place at every tab.
std::vector<char*> SplitTabs(char* line);
// The same into a list the caller reuses (cleared first).
void SplitTabs(char* line, std::vector<char*>& fields);

// Drops incomplete or inconsistent pairs and completes the mates' ends.
void FilterPairs(PairMap& pairs, bool verbose);

void GenerateSortedMates(PairMap& pairs, PairIndex& index);

// Window extents used by the caller for both queries.
constexpr uint32_t kPairWindowD = 500, kPairWindowE = 20, kPairWindowF = 100;

std::vector<ReadPair*> CollectBreakpointPairs(const SamplePairIndex& sampleIndex, char side, char mateSide,
                                              const std::string& contig, uint32_t pos,
                                              const std::string& mateContig, uint32_t matePos, uint32_t d,
                                              uint32_t e, uint32_t f);

void FindBreakpointPairs(const PairIndex& index, char side, char mateSide, const std::string& contig, uint32_t pos,
                         const std::string& mateContig, uint32_t matePos, std::vector<ReadPair*>& tumourOut,
                         std::vector<ReadPair*>& normalOut, uint32_t d = kPairWindowD, uint32_t e = kPairWindowE,
                         uint32_t f = kPairWindowF);

// [reverse, forward]
using StrandPairLists = std::array<std::vector<ReadPair*>, 2>;

StrandPairLists CollectUnmappedMatePairs(const SamplePairIndex& sampleIndex, const std::string& contig, uint32_t pos,
                                         uint32_t b, uint32_t c, uint32_t d);

void FindUnmappedMatePairs(const PairIndex& index, const std::string& contig, uint32_t pos,
                           StrandPairLists& tumourOut, StrandPairLists& normalOut, uint32_t b = kPairWindowD,
                           uint32_t c = kPairWindowE, uint32_t d = kPairWindowF);

}  // namespace sv
