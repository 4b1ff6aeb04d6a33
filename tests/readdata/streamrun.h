// Runs of the VariantStream engines without the driver: shards cut at any
// size, written by two alternating part writers and merged in shard order,
// so that the writers' joins can be compared with a run of one shard.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e/testalgos/variantstream.h"
#include "readdata/gvcfwriter.h"
#include "readdata/vcfheader.h"

namespace streamrun {

struct Piece {
    std::string contig;
    uint32_t begin;
    uint32_t end;
};

struct Genome {
    std::vector<std::string> names;
    std::vector<uint32_t> lengths;
    std::vector<Contig> contigs() const {
        std::vector<Contig> list;
        for (size_t i = 0; i < names.size(); i++) list.push_back(Contig{names[i].c_str(), 0, lengths[i]});
        return list;
    }
    std::vector<Piece> whole() const {
        std::vector<Piece> pieces;
        for (size_t i = 0; i < names.size(); i++) pieces.push_back({names[i], 0, lengths[i]});
        return pieces;
    }
    uint32_t length(const std::string& name) const {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name) return lengths[i];
        return 0;
    }
};

inline GenomeIndex::Options writerOptions(bool sharded, bool gvcf) {
    GenomeIndex::Options options;
    options.format = "vcf";
    options.sharded = sharded;
    options.gvcf = gvcf;
    return options;
}

// Writes the pieces' shards (cut every shardSize positions) into out; a
// sharded run writes a partial output. A shard closes its block when it ends
// its contig, the region the driver cuts without an interval list. With a
// pool, the parts compress their blocks on it; with a storedBacklog limit as
// well, parts are stored and compressed on the pool as they are joined, each
// one shard late (so that a part opens while the one before waits). The
// last compressedLast parts are compressed while they are written, whatever
// the limit; storedBytes, when given, gets each part's stored size.
inline void run(const std::string& out, const variantstream::Settings& settings, const Genome& genome,
                const std::vector<Piece>& pieces, uint32_t shardSize, bool sharded,
                thread_coop* pool = nullptr, int64_t storedBacklog = -1, int compressedLast = 0,
                std::vector<int64_t>* storedBytes = nullptr) {
    GVCFWriter writer("VariantStream", writerOptions(sharded, settings.gvcf));
    writer.open(out.c_str());
    const bool late = pool && storedBacklog >= 0;
    if (late) writer.compressPartsOnJoin(pool, storedBacklog);
    VcfHeader header;
    std::vector<Contig> contigs = genome.contigs();
    variantstream::makeHeader(settings, contigs, &header);
    writer.genomeIndex()->setContigs(contigs);
    writer.writeHeader(header);
    std::unique_ptr<VCFWriter> parts[2] = {std::unique_ptr<VCFWriter>(writer.clone()),
                                           std::unique_ptr<VCFWriter>(writer.clone())};
    for (auto& part : parts) part->setThreadPool(pool);
    variantstream::ShardWriter engines[2] = {{settings, parts[0].get(), "VariantStream"},
                                             {settings, parts[1].get(), "VariantStream"}};
    int index = 0;
    int shardCount = 0;
    for (const Piece& p : pieces)
        for (uint32_t b = p.begin; b < p.end; b += shardSize) shardCount++;
    std::unique_ptr<GVCFWriter::Result> waiting;
    std::string waitingPart;
    auto join = [&] {
        if (!waiting) return;
        writer.mergeTempFile(waiting.get(), waitingPart.c_str());
        unlink(waitingPart.c_str());
        waiting.reset();
    };
    for (const Piece& p : pieces) {
        for (uint32_t b = p.begin; b < p.end; b += shardSize) {
            uint32_t e = std::min(p.end, b + shardSize);
            std::string part = out + "_" + std::to_string(index);
            auto result = std::make_unique<GVCFWriter::Result>();
            parts[index % 2]->compressWhileWriting(index >= shardCount - compressedLast);
            engines[index % 2].writeShard(p.contig.c_str(), b, e, e == genome.length(p.contig), part, result.get());
            if (storedBytes) storedBytes->push_back(result->storedBytes);
            join();  // the part before, joined a shard late
            waiting = std::move(result);
            waitingPart = part;
            if (!late) join();
            index++;
        }
    }
    join();
    writer.close();
}

}  // namespace streamrun
