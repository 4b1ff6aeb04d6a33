// gVCF reference-confidence blocks: a run of positions whose genotype
// quality stays in one band. A block that may continue in the neighbouring
// shard travels with the shard's result, and one that must be stored before
// it is complete is written as a "#FGQB" line, which readers of VCF data
// skip like any other line beginning with '#'.
#pragma once
#include <cstdint>
#include <vector>

class IOHandle;

struct GQBlock {
    int32_t lo = -1;  // band's lower GQ bound, inclusive; -1: no band
    int32_t hi = -1;  // band's upper GQ bound, exclusive; -1: no band
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
    std::vector<int32_t> minPL;  // per genotype, the smallest PL seen
    std::vector<int32_t> gq;     // per position
    std::vector<int32_t> dp;     // per position
    std::vector<char> bases;     // per position, the reference base

    bool empty() const { return start >= end; }
    // Makes the block empty at position (vectors keep their capacity).
    void reset(uint32_t position);

    // One "#FGQB" line; true when the stream reports no error afterwards.
    bool write(IOHandle* out, const char* contig) const;
    // Reads one "#FGQB" line and its contig name (into size bytes). A line
    // that is not a block line leaves the stream where it was, the block
    // empty and contig ""; it returns true like a valid block line. false
    // for a malformed block line (the block is then unusable).
    bool read(IOHandle* in, char* contig, int size);
};

// Integer lists in run-length form: "10x3+12x2" and a tab.
void writeRunLengthList(IOHandle* out, const std::vector<int32_t>& values);
// Fills values, already sized to the expected count; false unless the list
// ends with a tab and fills exactly that many entries.
bool readRunLengthList(IOHandle* in, std::vector<int32_t>& values);
// A signed decimal number read byte by byte. *look is the pending byte (0:
// none); it receives the byte that ended the number (-1 at the end).
int readIntField(IOHandle* in, int* look);
