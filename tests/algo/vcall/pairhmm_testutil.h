// Reads, clips and random sequences for the pair-HMM tests.
#pragma once
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_naive.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace hmmtest {

// A read that owns its bases, qualities and optional BI/BD texts.
class HmmRead : public Read {
public:
    HmmRead(std::string readName, std::string bases, std::vector<uint8_t> qualities, uint8_t mappingQuality = 60,
             std::string bi = "", std::string bd = "")
        : name_(std::move(readName)), seq_(std::move(bases)), quals_(std::move(qualities)), bi_(std::move(bi)),
          bd_(std::move(bd)) {
        name = name_.c_str();
        seqCache = seq_.data();
        quals = quals_.data();
        seqLen = int32_t(seq_.size());
        mapq = mappingQuality;
        pos = 1000;
        end = pos + seqLen;
    }
    const char* biQuals() const override { return bi_.empty() ? defaultIndelQuals : bi_.c_str(); }
    const char* bdQuals() const override { return bd_.empty() ? defaultIndelQuals : bd_.c_str(); }

private:
    std::string name_, seq_;
    std::vector<uint8_t> quals_;
    std::string bi_, bd_;
};

// The clip of read offsets [beg, end) (the whole read by default).
inline ReadClip clipOf(Read& read, int beg = 0, int end = -1) {
    ReadClip clip;
    clip.read = &read;
    clip.readBeg = beg;
    clip.readEnd = end < 0 ? read.seqLen : end;
    clip.refBeg = Locus(read.pos + beg);
    clip.refEnd = Locus(read.pos + clip.readEnd);
    return clip;
}

inline std::string randomBases(std::mt19937& rng, int n, const char* alphabet = "ACGT") {
    const int k = int(std::char_traits<char>::length(alphabet));
    std::string s(size_t(n), 'A');
    for (char& c : s) c = alphabet[rng() % unsigned(k)];
    return s;
}

// A copy of s with a few substitutions, insertions and deletions.
inline std::string mutate(std::mt19937& rng, const std::string& s, int edits) {
    std::string t = s;
    for (int e = 0; e < edits && !t.empty(); ++e) {
        const size_t at = rng() % t.size();
        switch (rng() % 3) {
        case 0: t[at] = "ACGT"[rng() % 4]; break;
        case 1: t.insert(at, randomBases(rng, 1 + int(rng() % 4))); break;
        default: t.erase(at, std::min<size_t>(1 + rng() % 4, t.size() - 1)); break;
        }
    }
    return t;
}

inline std::unique_ptr<PairHMM::Engine> engineNamed(const char* name) {
    return std::unique_ptr<PairHMM::Engine>(PairHMM::makeEngine(name));
}

// Loads one read's per-position qualities into an engine's rows.
inline void load(PairHMM::Engine& e, const std::vector<naivehmm::Position>& pos) {
    for (size_t i = 0; i < pos.size(); ++i)
        e.initRow(int(pos.size()), int(i), uint8_t(pos[i].baseQual), uint8_t(pos[i].insQual),
                  uint8_t(pos[i].delQual), uint8_t(pos[i].gcp));
}

}  // namespace hmmtest
