// The per-window index of score-info records through which Dedup learns
// about a read's far mate: records are filed under the mate's position and
// keyed by the name and the first-of-pair bit of the read that will look
// them up, so a read finds its mate's values at its own position.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "algo/dedup/scoreinfo.h"

class Read;
struct VcfLine;

struct MateKey {
    uint32_t position;
    int32_t code;  // name hash << 1 | first-of-pair bit of the looking read
    const char* name;
};

// Hash of a name: each byte, as a signed char, added after multiplying by
// 131, in wrapping 32-bit arithmetic.
int32_t mateNameHash(const char* name);

struct MateKeyLess {
    bool operator()(const MateKey& a, const MateKey& b) const;
};

class MateInfoBase {
public:
    virtual ~MateInfoBase() {}
    // What was recorded for the read's mate, or null.
    virtual const MateInfo* lookup(const Read& read) const = 0;
};

class MateInfoByVcf : public MateInfoBase {
public:
    MateInfoByVcf() = default;
    ~MateInfoByVcf() override;
    MateInfoByVcf(const MateInfoByVcf&) = delete;
    MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

    // Replaces the content with the records of lines (first of equal keys
    // kept). Throws std::runtime_error on a malformed record.
    void parseScoreInfo(const std::vector<const VcfLine*>& lines);
    const MateInfo* lookup(const Read& read) const override;

    size_t size() const { return entries.size(); }
    // Name blocks holding the current names.
    size_t blockCount() const { return blocksUsed; }

    static constexpr size_t kBlockSize = 1048576;

private:
    char* copyName(const char* name, size_t length);
    void clear();

    std::map<MateKey, MateInfo, MateKeyLess> entries;
    // Blocks stay allocated for the next window; only the first blocksUsed
    // hold names.
    std::vector<char*> blocks;
    size_t blocksUsed = 0;
    size_t fill = 0;
};
