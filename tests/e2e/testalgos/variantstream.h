// A deterministic stream of variant records and GQ-banded reference blocks,
// written shard by shard the way the variant callers' engines write theirs:
// each shard's records go to a part file, its first closed block and its
// still open last block go to the shard's result, and the writer joins them.
// Everything is a function of the contig name and the position, so a run
// gives the same output whatever its shards.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "driver/types.h"
#include "readdata/gvcfwriter.h"
#include "readdata/variant.h"

class VcfHeader;

namespace variantstream {

struct Settings {
    bool gvcf = false;
    // One candidate position in four carries a variant with probability
    // 1 / density.
    uint32_t density = 40;
    std::string sample = "S1";
    // Band bounds: [0, 10), [10, 20), ..., [99, 2147483647).
    std::vector<int32_t> bands = {0, 10, 20, 40, 60, 99};
    // Builds every record but writes none (what the stream itself costs).
    bool buildOnly = false;
};

// What the stream holds at a position of a contig.
struct Site {
    bool covered = false;   // positions without coverage get nothing
    bool variant = false;   // a record starts here
    uint32_t refLength = 0; // of the record
    int32_t gq = 0;
    int32_t dp = 0;
    char base = 'N';
};
Site siteAt(uint64_t contigKey, uint32_t position, const Settings& settings);
uint64_t contigKey(const char* contig);

// The header of the stream's outputs.
void makeHeader(const Settings& settings, const std::vector<Contig>& contigs, VcfHeader* header);

// One worker's engine: writes shards through a part writer (a clone of the
// output's writer) and fills the shard results.
class ShardWriter {
public:
    ShardWriter(const Settings& settings, VCFWriter* partWriter, const std::string& owner);
    // Writes the shard [begin, end) of contig into partPath; closesInterval:
    // the shard ends where its region ends, so its last block is complete.
    void writeShard(const char* contig, uint32_t begin, uint32_t end, bool closesInterval,
                    const std::string& partPath, GVCFWriter::Result* result);

private:
    void addRefConfidence(uint32_t x, const Site& site);
    void flushBlock();
    void writeVariant(uint32_t x, const Site& site);
    void writeRecord(const VariantContext& record);

    Settings settings;
    VCFWriter* writer;
    std::string name;
    std::string contig;
    uint64_t key = 0;
    GQBlock first;
    bool firstSet = false;
    GQBlock current;
    std::vector<std::string> samples;
    VariantContext record;
    VariantContext blockRecord;  // reference blocks, refilled per block
    char bases[8];
};

}  // namespace variantstream
