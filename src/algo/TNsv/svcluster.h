// Clusters of one sample's discordant read pairs that start close together
// and whose mates lie close together.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/svpairs.h"

namespace sv {

constexpr uint32_t kUnpairedMate = 2147483647;

struct PairCluster {
    const char* contig = nullptr;
    const char* mateContig = nullptr;  // types 0 and 1 only
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t mateStart = 0;
    uint32_t mateEnd = 0;
    std::vector<ReadPair*> pairs;
    uint32_t count = 0;      // type 2: pairs once paired with a forward cluster
    uint32_t mateCount = 0;  // type 2: the paired forward cluster's pairs
};

// contig -> position -> mate contig -> mate position -> cluster
using ClusterMap = std::map<std::string, std::map<uint32_t, std::map<std::string, std::map<uint32_t, PairCluster*>>>>;
using ClusterIndex = std::array<std::array<ClusterMap, 2>, 3>;

// The clusters in creation order per [type][strand group]; owns them.
struct ClusterLists {
    std::array<std::array<std::vector<std::unique_ptr<PairCluster>>, 2>, 3> lists;
    void clear() {
        for (auto& t : lists)
            for (auto& g : t)
                g.clear();
    }
};

void ClusterPairs(SamplePairIndex& sampleIndex, ClusterLists& lists, ClusterIndex& index, uint32_t gap);

PairCluster* FindPairCluster(const ClusterMap& map, const std::string& contig, uint32_t pos,
                             const std::string& mateContig, uint32_t matePos, uint32_t gap);

PairCluster* FindUnmappedMateCluster(const ClusterMap& map, const std::string& contig, uint32_t from);

std::vector<ReadPair*> CollectClusterPairs(const SamplePairIndex& sampleIndex, int type, int group,
                                           const PairCluster& cluster);

std::vector<ReadPair*> CollectClusterUnmappedPairs(const SamplePairIndex& sampleIndex, int group,
                                                   const PairCluster& cluster);

}  // namespace sv
