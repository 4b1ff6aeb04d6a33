// The --shard loci of a sharded run, as its partial outputs record them,
// and the checks with which a merge of partial outputs tells parts that
// overlap (their stretch would count twice) or come out of order.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/types.h"

// One locus: 0-based, end exclusive; the reads without coordinates are
// contig "NO_COOR" with an empty range.
struct ShardSpan {
    std::string contig;
    uint32_t begin = 0;
    uint32_t end = 0;
};

// The VCF header key ("##shard=<loci>") of a partial output's loci.
constexpr const char* kShardHeaderKey = "shard";

// "contig:begin-end" (1-based, inclusive) per span, or "NO_COOR", joined by
// ',': a value the --shard option takes back.
std::string shardSpansText(const std::vector<ShardSpan>& spans);
// The inverse of shardSpansText; false for a malformed text.
bool parseShardSpans(std::string_view text, std::vector<ShardSpan>& spans);

// The run's --shard loci in the order of contigs, each contig's sorted,
// joined and clipped to its length; loci of contigs not listed are left
// out, "NO_COOR" comes last.
std::vector<ShardSpan> orderedShardSpans(const ContigIntervalMap& loci, const std::vector<Contig>& contigs);

// Partial files summed in any order (tables of counts): a stretch covered
// by two files, or one file given twice, would count twice.
class ShardSpanCheck {
public:
    // Messages begin with prefix ("QualCal: ") and call a part noun
    // ("part file").
    ShardSpanCheck(std::string prefix, std::string noun) : prefix(std::move(prefix)), noun(std::move(noun)) {}
    // Throws std::invalid_argument naming both files when file is one
    // given before or covers a span an earlier file covers.
    void add(const std::string& file, const std::vector<ShardSpan>& spans);

private:
    struct Seen {
        std::string file;
        uint64_t device = 0, inode = 0;
        bool identified = false;
    };
    std::string prefix, noun;
    std::vector<Seen> files;
    // Per contig: begin -> (end, index into files) of every span seen.
    std::map<std::string, std::map<uint32_t, std::pair<uint32_t, size_t>>> covered;
};
