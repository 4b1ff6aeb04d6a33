// The SV VCF (fixed v4.1 header, imprecise, breakend and insertion records),
// the svtype list and the per-contig ".bpu" depth files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sv {

constexpr unsigned SV_DEL = 1, SV_INV = 2, SV_DUP = 4, SV_FUS = 8, SV_ALL = ~0u;

extern const char* const kSVVcfHeader;

// The output stream of one caller run. Every write is checked: a failed one
// marks the file failed, and close() reports it.
class SvVcfFile {
public:
    SvVcfFile() = default;
    SvVcfFile(const SvVcfFile&) = delete;
    SvVcfFile& operator=(const SvVcfFile&) = delete;
    ~SvVcfFile();

    bool open(const std::string& path);
    // The header and the column line; the normal column follows when
    // normalSample is given and not empty.
    bool writeHeader(const std::string& tumorSample, const char* normalSample);
    bool print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Flushes and closes; false when any write or the close failed.
    bool close();

    const std::string& path() const { return path_; }
    bool failed() const { return failed_; }
    bool hasNormalColumn = false;

private:
    FILE* fp_ = nullptr;
    std::string path_;
    bool failed_ = false;
};

bool WriteImpreciseSVRecord(SvVcfFile& out, const char* type, const std::string& contig, uint32_t p1, uint32_t p2,
                            unsigned& svCounter, char refBase);

bool WriteBNDRecord(SvVcfFile& out, bool firstIsL, bool secondIsR, const std::string& ins1, const std::string& ins2,
                    const std::string& contig1, double score, double threshold, const std::string& contig2,
                    uint32_t pos1, uint32_t pos2, char ref1, char ref2, int alt1, int depth1, int alt2, int depth2);

bool WriteINSRecord(SvVcfFile& out, char altBase, const std::string& contig, uint32_t pos, char refBase, int altL,
                    double score, double threshold, int depthL, int altR, int depthR, int& contigCounter);

// "PASS", or the rounded threshold as "q%d" when the rounded score is below it.
std::string SVFilter(double score, double threshold);

unsigned ParseSVTypeWord(const char* word, size_t length);
unsigned ParseSVTypeList(const std::string& text);

// First or last base of a sequence, 'N' for an empty one.
inline char FirstBase(const std::string& s) { return s.empty() ? 'N' : s.front(); }
inline char LastBase(const std::string& s) { return s.empty() ? 'N' : s.back(); }

struct DepthFile {
    uint64_t size = 0;  // bytes
    FILE* fp = nullptr;
};

// The depth files of one prefix, opened at most once per contig.
class DepthCache {
public:
    DepthCache() = default;
    DepthCache(const DepthCache&) = delete;
    DepthCache& operator=(const DepthCache&) = delete;
    DepthCache(DepthCache&& o) noexcept : files(std::move(o.files)) { o.files.clear(); }
    ~DepthCache() { closeAll(); }
    void closeAll();
    std::map<std::string, DepthFile> files;
};

const DepthFile& OpenDepthFile(DepthCache& cache, const std::string& prefix, const std::string& contig);

std::vector<float> MeanDepths(std::vector<DepthCache>& caches, const std::vector<std::string>& prefixes, uint32_t a,
                              uint32_t b, const std::string& contig, const std::string& otherContig);

std::vector<float> MeanDepthsAround(std::vector<DepthCache>& caches, const std::vector<std::string>& prefixes,
                                    uint32_t position, const std::string& contig);

// Entry 1 / entry 0 of a two-entry list, else -1.
double DepthRatio(const std::vector<float>& depths);

}  // namespace sv
