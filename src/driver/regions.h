// What the "execute" stage covers: one region per contig (or per interval of
// the interval list, clipped to its contig), and the shard regions the
// scheduler cuts into shards.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/types.h"

class Algo;
struct DriverOptions;

struct RegionLists {
    std::vector<Interval> regions;   // position = region id
    std::vector<Shard> shardRegions; // `source` points into `regions`
    int64_t totalBases = 0;
};

// Builds both lists. May append the "NO_COOR" contig to the contig list and
// set options.skipNoCoor when every algo skips those reads. Appends the
// "contig:" line to the run log. Returns false (after printing "Empty input
// intervals") when there is no region at all.
bool buildRegionLists(std::vector<Contig>& contigs, std::map<std::string, int>& contigIndex,
                      DriverOptions& options, const std::vector<Algo*>& algos, RegionLists& out,
                      std::string& runLog);
