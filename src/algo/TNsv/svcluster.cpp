/*
 * Groups one sample's discordant pairs into clusters and finds the pairs that fall into a given
 * cluster's ranges. ClusterPairs rebuilds the owning lists and the lookup index together: types 0
 * and 1 are joined by start and mate position, type 2 by start alone, and then reverse
 * mate-unmapped clusters are linked to forward ones. The joins go through the two Find functions,
 * which see just the clusters built so far. The collect functions take a finished cluster and
 * apply its ranges to a pair index, which may be another sample's.
 */
#include "algo/TNsv/svcluster.h"

#include <algorithm>

namespace sv {

// Both lower bounds clamp at zero through max(pos, gap) - gap, so a position smaller than gap
// doesn't wrap: pos 300 with gap 500 searches from 0. If the mate contig is absent under the
// chosen start, the result is null and ClusterPairs opens a new cluster.
PairCluster* FindPairCluster(const ClusterMap& map, const std::string& contig, uint32_t pos,
                             const std::string& mateContig, uint32_t matePos, uint32_t gap) {
    auto c = map.find(contig);
    if (c == map.end())
        return nullptr;
    // Only the oldest cluster start within gap below pos is examined.
    auto p = c->second.lower_bound(std::max(pos, gap) - gap);
    if (p == c->second.end())
        return nullptr;
    auto mc = p->second.find(mateContig);
    if (mc == p->second.end())
        return nullptr;
    auto m = mc->second.lower_bound(std::max(matePos, gap) - gap);
    if (m == mc->second.end())
        return nullptr;
    return uint64_t(matePos) < uint64_t(m->first) + gap ? m->second : nullptr;
}

PairCluster* FindUnmappedMateCluster(const ClusterMap& map, const std::string& contig, uint32_t from) {
    auto c = map.find(contig);
    if (c == map.end())
        return nullptr;
    for (auto p = c->second.lower_bound(from); p != c->second.end(); ++p)
        if (auto* k = UnmappedEntry(p->second))
            return *k;
    return nullptr;
}

void ClusterPairs(SamplePairIndex& sampleIndex, ClusterLists& lists, ClusterIndex& index, uint32_t gap) {
    // The index holds raw pointers to clusters the lists own, so both are emptied before anything
    // is looked up.
    lists.clear();
    for (auto& t : index)
        for (auto& g : t)
            g.clear();
    for (size_t t = 0; t < 2; ++t) {
        for (size_t g = 0; g < 2; ++g) {
            ClusterMap& cmap = index[t][g];
            for (auto& [contig, entries] : sampleIndex[t][g]) {
                // one key (start, mate contig, mate start) at a time
                for (size_t k = 0; k < entries.size();) {
                    const PairEntry& key = entries[k];
                    const uint32_t pos = key.start, matePos = key.mateStart;
                    const std::string& mateContig = *key.mateContig;
                    PairCluster* J = FindPairCluster(cmap, contig, pos, mateContig, matePos, gap);
                    for (; k < entries.size() && entries[k].start == pos && entries[k].mateStart == matePos &&
                           *entries[k].mateContig == mateContig;
                         ++k) {
                        ReadPair* p = entries[k].pair;
                        // A pair joins only through an entry whose start is that of PEs[0]; an
                        // entry keyed by another start doesn't count it.
                        if (p->used || p->PEs.empty() || !p->PEs[0] || p->PEs[0]->start != pos)
                            continue;
                        const LocalRead* e = p->PEs[0];
                        if (!J) {
                            auto c = std::make_unique<PairCluster>();
                            // Borrowed from the read's strings, which must outlive the cluster.
                            c->contig = e->contig->c_str();
                            c->mateContig = e->mateContig->c_str();
                            // For types 0 and 1, end is the largest read start; type 2 below uses
                            // read ends instead.
                            c->start = c->end = e->start;
                            c->mateStart = e->mateStart;
                            c->mateEnd = e->mateEnd;
                            J = c.get();
                            // The key stays at the first pair's positions even when the ranges
                            // widen later, so lookups measure gap from the founding pair.
                            cmap[contig][pos][mateContig][matePos] = J;
                            lists.lists[t][g].push_back(std::move(c));
                        } else {
                            J->end = std::max(J->end, e->start);
                            J->mateStart = std::min(J->mateStart, e->mateStart);
                            J->mateEnd = std::max(J->mateEnd, e->mateEnd);
                        }
                        J->pairs.push_back(p);
                    }
                }
            }
        }
    }
    for (size_t g = 0; g < 2; ++g) {
        ClusterMap& cmap = index[2][g];
        for (auto& [contig, entries] : sampleIndex[2][g]) {
            for (size_t k = 0; k < entries.size();) {
                const uint32_t pos = entries[k].start;
                PairCluster* J = FindUnmappedMateCluster(cmap, contig, pos < gap ? 0 : pos - gap);
                for (; k < entries.size() && entries[k].start == pos; ++k) {
                    ReadPair* p = entries[k].pair;
                    if (p->used || p->PEs.size() != 1)
                        continue;
                    const LocalRead* e = p->PEs[0];
                    if (!J) {
                        auto c = std::make_unique<PairCluster>();
                        c->contig = e->contig->c_str();
                        c->start = e->start;
                        c->end = e->end;
                        // No mate range yet: the last step fills it for a reverse cluster that
                        // finds a forward partner. Otherwise count and mateCount stay 0.
                        c->mateStart = c->mateEnd = kUnpairedMate;
                        J = c.get();
                        cmap[contig][pos][""][0] = J;
                        lists.lists[2][g].push_back(std::move(c));
                    } else {
                        J->end = std::max(J->end, e->end);
                    }
                    J->pairs.push_back(p);
                }
            }
        }
    }
    // Insertions: a reverse mate-unmapped cluster with a forward one ending
    // next to its start.
    for (auto& [contig, revPositions] : index[2][0]) {
        auto fwd = index[2][1].find(contig);
        if (fwd == index[2][1].end())
            continue;
        for (auto& [rpos, rmates] : revPositions) {
            PairCluster* R = *UnmappedEntry(rmates);
            // The window is 10 bases each way: a reverse start of 1005 accepts forward ends from
            // 995 to 1015. The lower edge stops at 0.
            uint32_t lo = R->start < 10 ? 0 : R->start - 10;
            uint64_t hi = uint64_t(R->start) + 10;
            for (auto& [fpos, fmates] : fwd->second) {
                PairCluster* F = *UnmappedEntry(fmates);
                if (F->start > hi)
                    break;  // every later forward cluster ends after hi
                if (F->end >= lo && F->end <= hi) {
                    // The first fitting forward cluster in start order wins; its range is copied
                    // into R's mate fields, and F itself stays unchanged.
                    R->count = uint32_t(R->pairs.size());
                    R->mateCount = uint32_t(F->pairs.size());
                    R->mateStart = F->start;
                    R->mateEnd = F->end;
                    break;
                }
            }
        }
    }
}

// K.contig must be set, as it becomes the map key. An unknown contig gives an empty list.
std::vector<ReadPair*> CollectClusterPairs(const SamplePairIndex& sampleIndex, int type, int group,
                                           const PairCluster& K) {
    std::vector<ReadPair*> out;
    const PairContigMap& map = sampleIndex[size_t(type)][size_t(group)];
    auto c = map.find(K.contig);
    if (c == map.end())
        return out;
    // A linked reverse cluster carries its forward partner's range in the mate fields, so the
    // forward group is searched there.
    bool mateRange = type == 2 && group == 1;
    uint32_t lo = mateRange ? K.mateStart : K.start, hi = mateRange ? K.mateEnd : K.end;
    ForEntries(c->second, lo, hi, [&](const PairEntry& e) {
        // type 2 holds mate-unmapped pairs only, all under "" and 0
        if (type == 2 || (K.mateContig && e.mateStart >= K.mateStart && e.mateStart <= K.mateEnd &&
                          *e.mateContig == K.mateContig))
            out.push_back(e.pair);
    });
    return out;
}

std::vector<ReadPair*> CollectClusterUnmappedPairs(const SamplePairIndex& sampleIndex, int group,
                                                   const PairCluster& K) {
    // The type-2 collect: [start, end] for group 0, the mate range for group 1.
    return CollectClusterPairs(sampleIndex, 2, group, K);
}

}  // namespace sv
