#include "driver/regions.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "driver/algo.h"
#include "driver/driveroptions.h"
#include "driver/intervallist.h"

namespace {
void buildRegions(const std::vector<Contig>& contigs, const ContigIntervalMap& intervalMap,
                  std::vector<Interval>& regions) {
    if (intervalMap.empty()) {
        for (const Contig& c : contigs) regions.push_back(Interval{c.name, c.start, c.length});
        return;
    }
    // Which entries were taken is noted rather than erased from a copy: a
    // copy of thousands of intervals is fresh memory, faulted in page by page.
    size_t total = 0;
    for (const auto& entry : intervalMap) total += entry.second.size();
    regions.reserve(total);
    std::set<const std::string*> taken;
    for (const Contig& c : contigs) {
        auto it = intervalMap.find(c.name);
        if (it == intervalMap.end() || !taken.insert(&it->first).second) continue;
        for (const Interval& iv : it->second)
            regions.push_back(Interval{c.name, std::max(iv.begin, c.start), std::min(iv.end, c.length)});
    }
    for (const auto& entry : intervalMap)
        if (!taken.count(&entry.first)) fprintf(stderr, "Unknown contig %s, ignored\n", entry.first.c_str());
}

// Cuts the regions at the shard loci: one piece per region and locus met,
// pieces of one region keeping its id.
void cutAtLoci(const std::vector<Interval>& regions, ContigIntervalMap& loci, RegionLists& out) {
    normalizeContigMap(loci);
    std::vector<Interval> current;
    size_t cursor = 0;
    const char* previous = nullptr;
    for (size_t r = 0; r < regions.size(); r++) {
        const Interval& region = regions[r];
        if (r == 0 || region.contig != previous) {
            current.clear();
            auto it = loci.find(region.contig);
            if (it != loci.end()) {
                current = std::move(it->second);
                loci.erase(it);
            }
            cursor = 0;
            previous = region.contig;
        }
        auto piece = [&](const Interval& locus) {
            return Shard{region.contig, std::max(locus.begin, region.begin), std::min(locus.end, region.end),
                         int32_t(r), 0, &region};
        };
        if (isNoCoorContig(region.contig)) {
            if (cursor < current.size()) out.shardRegions.push_back(piece(current[cursor]));
            continue;
        }
        while (cursor < current.size() && current[cursor].end <= region.begin) cursor++;
        while (cursor < current.size() && current[cursor].begin < region.end) {
            Shard s = piece(current[cursor]);
            out.shardRegions.push_back(s);
            out.totalBases += s.begin < s.end ? s.end - s.begin : 0;
            if (current[cursor].end > region.end) break;
            cursor++;
        }
    }
}
}  // namespace

bool buildRegionLists(std::vector<Contig>& contigs, std::map<std::string, int>& contigIndex,
                      DriverOptions& options, const std::vector<Algo*>& algos, RegionLists& out,
                      std::string& runLog) {
    bool allSkip = true;
    for (Algo* a : algos) allSkip = allSkip && a->skipsNoCoor();
    if (allSkip) options.skipNoCoor = 1;
    if (!options.skipNoCoor && !contigIndex.count(kNoCoorName)) {
        contigIndex[kNoCoorName] = int(contigs.size());
        contigs.push_back(Contig{kNoCoorName, 0, 0});
    }

    out = RegionLists();
    buildRegions(contigs, options.intervalMap, out.regions);
    if (options.shardLoci.empty()) {
        out.shardRegions.reserve(out.regions.size());
        for (size_t r = 0; r < out.regions.size(); r++) {
            const Interval& region = out.regions[r];
            out.shardRegions.push_back(Shard{region.contig, region.begin, region.end, int32_t(r), 0, &region});
            out.totalBases += region.begin < region.end ? region.end - region.begin : 0;
        }
    } else {
        // As for intervals: a locus on a contig the run does not know is
        // said, not silently dropped.
        for (const auto& [name, loci] : options.shardLoci)
            if (!contigIndex.count(name)) fprintf(stderr, "Unknown contig %s, ignored\n", name.c_str());
        ContigIntervalMap loci = options.shardLoci;
        cutAtLoci(out.regions, loci, out);
    }

    if (out.totalBases > 0) {
        runLog += "contig: " + std::to_string(out.regions.size()) + " intervals " +
                  std::to_string(out.totalBases) + " bases\n";
    } else if (out.regions.empty()) {
        fprintf(stderr, "Empty input intervals\n");
        return false;
    }
    return true;
}
