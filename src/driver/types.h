// Basic genome coordinates shared by every part of the driver.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// A reference position (0-based).
typedef uint32_t Locus;

// A range of a contig: 0-based, end exclusive. The whole contig is
// [0, 4294967295).
struct Interval {
    const char* contig = nullptr;
    Locus begin = 0;
    Locus end = 0;
};

static constexpr Locus kWholeContigEnd = 4294967295u;

// A reference contig, in reference order. `name` points into the list that
// produced it (the reference index or a merged BAM header).
struct Contig {
    const char* name = nullptr;
    uint32_t start = 0;
    uint32_t length = 0;
};

// One unit of work: a range of a contig ("NO_COOR" for reads without
// coordinates), the region it belongs to and its sequence number over the run.
struct Shard {
    const char* contig = nullptr;
    uint32_t begin = 0;
    uint32_t end = 0;
    int32_t region = 0;
    int32_t index = 0;
    const Interval* source = nullptr;
    // The whole run's shard this one was cut from, when a run over --shard
    // loci cuts that shard short (walkEnd 0: the shard itself). The engines
    // of an algo whose output depends on where its shards begin walk all of
    // it, as the whole run does, and keep only what lies in [begin, end).
    uint32_t walkBegin = 0;
    uint32_t walkEnd = 0;
};

inline uint32_t walkBeginOf(const Shard& s) { return s.walkEnd ? s.walkBegin : s.begin; }
inline uint32_t walkEndOf(const Shard& s) { return s.walkEnd ? s.walkEnd : s.end; }

// Contig name -> its intervals: the form of the driver's regions and shard loci.
typedef std::map<std::string, std::vector<Interval>> ContigIntervalMap;

// Run modes.
enum RunMode : int {
    kModeTraversal = 0,
    kModeShardedTraversal = 1,
    kModeNonTraversal = 2,
    kModeHelp = 31,
};

// Name of the contig of reads without coordinates.
static constexpr const char* kNoCoorName = "NO_COOR";
// Whether a contig name is that one (the whole name).
inline bool isNoCoorContig(const char* contig) { return strcmp(contig, kNoCoorName) == 0; }
