#include "algo/dedup/mateinfo.h"

#include <cstring>

#include "readdata/read.h"
#include "readdata/vcfcache.h"

int32_t mateNameHash(const char* name) {
    uint32_t hash = 0;
    for (const char* p = name; *p; ++p) hash = hash * 131u + uint32_t(int32_t(static_cast<signed char>(*p)));
    return int32_t(hash);
}

bool MateKeyLess::operator()(const MateKey& a, const MateKey& b) const {
    if (a.position != b.position) return a.position < b.position;
    if (a.code != b.code) return a.code < b.code;
    return strcmp(a.name, b.name) < 0;
}

MateInfoByVcf::~MateInfoByVcf() {
    for (char* block : blocks) delete[] block;
}

void MateInfoByVcf::clear() {
    entries.clear();
    blocksUsed = 0;
    fill = 0;
}

char* MateInfoByVcf::copyName(const char* name, size_t length) {
    // The first name of a window starts a block, as does one that does not
    // fit the rest of the current block.
    if (blocksUsed == 0 || fill + length + 1 > kBlockSize) {
        if (blocksUsed == blocks.size()) blocks.push_back(new char[kBlockSize]);
        blocksUsed++;
        fill = 0;
    }
    char* copy = blocks[blocksUsed - 1] + fill;
    memcpy(copy, name, length + 1);
    fill += length + 1;
    return copy;
}

void MateInfoByVcf::parseScoreInfo(const std::vector<const VcfLine*>& lines) {
    clear();
    if (lines.empty()) {
        // A window without records holds no blocks.
        for (char* block : blocks) delete[] block;
        blocks.clear();
        return;
    }
    char buffer[kScoreInfoBufferSize];
    for (const VcfLine* line : lines) {
        MateInfo info;
        const char* name = nullptr;
        decodeScoreInfo(line->info(), buffer, info, name);
        size_t length = strlen(name);
        // The key's bit is the first-of-pair bit of the mate that will look
        // the record up: the complement of the recorded read's.
        int32_t bit = (info.flags & 0x40) ? 0 : 1;
        MateKey probe{line->start, int32_t(uint32_t(mateNameHash(name)) << 1) | bit, name};
        if (entries.find(probe) != entries.end()) continue;
        probe.name = copyName(name, length);
        entries.emplace(probe, info);
    }
}

const MateInfo* MateInfoByVcf::lookup(const Read& read) const {
    if (entries.empty()) return nullptr;
    MateKey key{uint32_t(read.pos), int32_t(uint32_t(mateNameHash(read.name)) << 1) | ((read.flag & 0x40) ? 1 : 0),
                read.name};
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}
