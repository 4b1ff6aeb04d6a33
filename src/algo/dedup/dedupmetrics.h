// The duplication metrics file: one picard-style row per library with the
// library-size estimate (and, for a single library, the table of expected
// unique pairs as more is sequenced); in a sharded run the raw counters
// instead, which a later merge run sums.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

typedef std::map<std::string, uint64_t> DedupCounterMap;

// The library size that explains `unique` distinct pairs among `pairs`
// pairs (both after optical duplicates are taken out of pairs); 0 when
// there is no estimate (no duplicates, or nothing unique).
int64_t estimateLibrarySize(int64_t pairs, int64_t unique);

// The text of the metrics file: the partial form when sharded (with a
// "#SHARD <loci>" line naming the run's --shard loci when given), else the
// full form.
std::string formatDedupMetrics(const std::vector<DedupCounterMap>& counters, bool sharded,
                               const std::vector<std::string>& libraryNames, const std::string& shardLoci = "");

// Sums one partial metrics file (already open) into counters; appends its
// library names to names. maxIndex gets the highest library index met (-1
// for none). With shardLoci, the file's "#SHARD" loci go there (empty when
// it has none). Throws std::invalid_argument "Dedup: cannot read file <path>".
void readPartialMetrics(FILE* in, const std::string& path, std::vector<DedupCounterMap>& counters,
                        std::vector<std::string>& names, int32_t& maxIndex, std::string* shardLoci = nullptr);
