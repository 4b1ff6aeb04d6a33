// The score-info file that carries, from LocusCollector to Dedup, what the
// second pass must know of a read when it meets that read's mate far away:
// one VCF-shaped line per read, filed under the mate's position, whose INFO
// holds the read's unclipped 5' position, end, quality score, flag word,
// ordinal and name. Also the per-read values both passes compute alike.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>

#include "driver/types.h"

class Read;

// Lengths of the leading and trailing soft clips: hard clips are passed
// over, the walk stops at the first other operation.
void softClipLengths(const Read& read, int32_t& leading, int32_t& trailing);

// The read's 5' end as if nothing were clipped: start - leading soft clip
// for a forward read, end + trailing soft clip - 1 for a reverse one. With
// clip false the soft clips do not count. May be negative.
int32_t unclippedFivePrime(const Read& read, bool clip = true);

// Sum of the read's base qualities that are 15 or more. A read without
// qualities (stored as 0xff) scores 0.
int32_t readScore(const Read& read);

// Writes the records of the reads of one window that start in [begin, end)
// (see the file comment; `reads` also supplies the neighbours of the
// reduction test); contigs is the read window's contig list, which names
// the mates' contigs. fixmate non-zero records unmapped reads and reads with
// unmapped mates too, without reduction. False when a write failed.
bool writeScoreInfo(const std::vector<Contig>& contigs, int32_t begin, int32_t end, const std::list<Read*>& reads,
                    int32_t pairStartDistThr, int32_t scoreInfoReduce, FILE* out, int32_t fixmate);

// The values of one record, of the recorded read.
struct MateInfo {
    int32_t end = 0;
    int32_t unclippedPos = 0;
    int32_t flags = 0;
    int32_t score = 0;
    int32_t ordinal = 0;
};

// Decodes the INFO text of one record into info, and sets name to the
// read name (its ';' and '%' decoded) inside buffer (which receives a copy of the text and
// must hold kScoreInfoBufferSize bytes). Throws std::runtime_error with the
// format-changed or the corrupted-record message.
constexpr int kScoreInfoBufferSize = 4096;
void decodeScoreInfo(const char* infoText, char* buffer, MateInfo& info, const char*& name);

extern const char kScoreInfoFormatChanged[];
extern const char kScoreInfoCorrupted[];
