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

// A piece of a region cut on the whole run's shards of that region, for
// algos that walk those shards (Algo::wholeShardReach): a bound within reach
// of a shard boundary moves onto it (there the whole run starts afresh, and
// the neighbouring --shard run moves its bound the same way), and each part
// of the piece carries the whole-run shard it lies in. An empty piece is
// left out: the neighbouring pieces cover it.
void cutOnShards(const Interval& region, int32_t id, Shard piece, uint32_t shardLength, uint32_t reach,
                 RegionLists& out) {
    const uint64_t length = shardLength ? shardLength : 1;
    auto snap = [&](uint32_t x) -> uint32_t {
        if (x <= region.begin || x >= region.end) return x;
        const uint64_t below = region.begin + (x - region.begin) / length * length;
        const uint64_t above = std::min<uint64_t>(below + length, region.end);
        if (x - below < reach) return uint32_t(below);
        if (above - x < reach) return uint32_t(above);
        return x;
    };
    const uint32_t b = snap(piece.begin), e = snap(piece.end);
    if (b >= e) return;
    for (uint64_t g = region.begin + (b - region.begin) / length * length; g < e; g += length) {
        const uint32_t walkEnd = uint32_t(std::min<uint64_t>(g + length, region.end));
        Shard s{region.contig, std::max(b, uint32_t(g)), std::min(e, walkEnd), id, 0, &region};
        s.walkBegin = uint32_t(g);
        s.walkEnd = walkEnd;
        out.shardRegions.push_back(s);
        out.totalBases += s.end - s.begin;
    }
}

// Cuts the regions at the shard loci: one piece per region and locus met,
// pieces of one region keeping its id.
void cutAtLoci(const std::vector<Interval>& regions, ContigIntervalMap& loci, uint32_t shardLength, uint32_t reach,
               RegionLists& out) {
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
            if (reach > 0 && region.begin < region.end && s.begin < s.end) {
                cutOnShards(region, int32_t(r), s, shardLength, reach, out);
            } else {
                out.shardRegions.push_back(s);
                out.totalBases += s.begin < s.end ? s.end - s.begin : 0;
            }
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
        uint32_t reach = 0;
        for (Algo* a : algos) reach = std::max(reach, a->wholeShardReach());
        ContigIntervalMap loci = options.shardLoci;
        cutAtLoci(out.regions, loci, options.shardLength, reach, out);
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
