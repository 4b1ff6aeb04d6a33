// The linear feature index (".idx", "TIDX" type 1 version 3): per contig one
// file offset per fixed-width bin of positions, for plain VCF and gVCF files.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genomeindex.h"

class LinearIndex : public GenomeIndex {
public:
    class ChrIndex : public GenomeIndex::ContigIndex {
    public:
        ChrIndex(const char* contigName, int32_t width) : ContigIndex(contigName), binWidth(width) {}
        int query(uint32_t begin, uint32_t end, Chunks* ranges) const override;
        void finish() override { bins.push_back(current); }
        void add(uint32_t begin, uint32_t end, off_t offset) override;
        void add(const ContigIndex& other, const BlockMap& map) override;
        void trim(int records, off_t offset) override;
        // Merges neighbouring bins so that the biggest bin holds about as many
        // bytes as threshold average records.
        void optimize(double threshold);

        int32_t firstBin = 0;
        int32_t binWidth;
        int32_t longest = 0;
        std::vector<int64_t> bins;
    };

    explicit LinearIndex(const Options& options);

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) const override;
    bool load(const char* path) override;
    bool save(const char* path) override;

    int32_t magic = 0;
    int32_t type = 0;
    int32_t version = 0;
    std::string indexedFile;
    int64_t indexedFileSize = 0;
    int64_t indexedFileTime = 0;
    std::string md5;
    int32_t flags = 0;
    std::vector<std::pair<std::string, std::string>> properties;
    int32_t binWidth;
    double optimizeThreshold;
};

static constexpr int32_t kLinearIndexMagic = 0x58444954;  // "TIDX"
static constexpr int32_t kGvcfBinWidth = 128000;
static constexpr int32_t kVcfBinWidth = 8000;
