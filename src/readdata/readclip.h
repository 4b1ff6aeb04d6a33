// Clipped views of reads for calling in a region: which read bases and which
// reference span a caller trusts after the window cut, low-quality ends, soft
// clips and adapter read-through are taken into account, and the link
// between the clips of two overlapping mates.
//
// Positions are 0-based reference positions compared as unsigned 32-bit
// values; read offsets count bases in stored (forward) orientation. The
// builders are members of Read: Read::clipToWindow, Read::getClip and
// Read::computeClip (read.h).
#pragma once
#include <cstdint>
#include <list>
#include <vector>

#include "driver/types.h"
#include "readdata/read.h"

struct ReadClip {
    Read* read = nullptr;  // borrowed
    int32_t readBeg = 0;   // first read offset of the clip
    int32_t readEnd = 0;   // read offset just past the clip
    Locus refBeg = 0;
    Locus refEnd = 0;  // exclusive
    // Set by linkMateClips: the mate's clip when the two overlap, where the
    // overlap starts inside this clip (from readBeg) and how many bases.
    ReadClip* mate = nullptr;
    int32_t overlapOffset = 0;
    int32_t overlapLength = 0;
    // Reference positions at which the clip's CIGAR frame starts and ends.
    Locus alignBeg = 0;
    Locus alignEnd = 0;

    // Links the two clips both ways when their reference spans overlap;
    // false (nothing changed) when they do not.
    bool linkMate(ReadClip& other);
};

// The clip's base qualities from readBeg. Without a mate, a pointer into the
// read's own qualities; with one, a copy in `buffer` (at least the clip's
// length) where bases shared with the mate get min(q, 20) when both reads
// agree and 0 when they differ.
const uint8_t* getClipQuals(uint8_t* buffer, const ReadClip& clip);

// Reference start, then the reads' order (Read::compare).
bool ReadClipLess(const ReadClip& a, const ReadClip& b);

// One Read::getClip per read that yields one, sorted by ReadClipLess.
void makeReadClips(Locus beg, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, bool alignedOnly);
// The same from reads in a vector.
void makeReadClipsFromVector(Locus beg, Locus end, uint8_t minQual, const std::vector<Read*>& reads,
                             std::vector<ReadClip>& clips, bool alignedOnly);
// makeReadClips of two windows from one pass over the reads.
void makeReadClipsOfTwoWindows(Locus beg1, Locus end1, Locus beg2, Locus end2, uint8_t minQual,
                               const std::list<Read*>& reads, std::vector<ReadClip>& first,
                               std::vector<ReadClip>& second, bool alignedOnly);
// One Read::clipToWindow per read that yields one, sorted; mates[i] is the
// index of a clip of the same read name, else -1.
void collectReadClips(Locus beg, Locus end, const std::list<Read*>& reads,
                      std::vector<ReadClip>& clips, std::vector<int>& mates);
// Links the clips of mates (one name, one sample) in a sorted vector.
// The clips point at each other: the vector must not reallocate while the
// links are used.
void linkMateClips(std::vector<ReadClip>& clips);
