// The one header the rest of the system sees for all read inputs of a run:
// the merged contig dictionary, the read groups and samples of every input,
// M5 checksums, program and comment lines, and per-input tables translating
// each input's contig numbers and read-group names into the merged ones.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/types.h"
#include "readdata/bamrecord.h"

class BAMHandle;

// One @RG line of one input. Texts point into the owning header's maps.
struct ReadGroup {
    const char* id = nullptr;
    std::map<std::string, std::string> fields;  // every tag, ID included
    const char* sample = nullptr;
    const char* platform = nullptr;
    const char* center = nullptr;
    const char* library = nullptr;
    int32_t index = 0;        // position in MergedBamHeader::readGroups
    int32_t sampleIndex = -1;  // position in MergedBamHeader::samples
};
using ReadGroupEntry = ReadGroup;

class MergedBamHeader {
public:
    MergedBamHeader() = default;
    // Records and names point into the header's own containers.
    MergedBamHeader(const MergedBamHeader&) = delete;
    MergedBamHeader& operator=(const MergedBamHeader&) = delete;

    // Fills an empty header from the inputs' headers. Every problem is
    // printed; then throws std::runtime_error "Invalid input BAM files".
    void merge(const std::vector<BAMHandle*>& inputs);
    // The read group of a record read from input `input`; throws for a
    // record without RG tag or with one the input does not declare.
    const ReadGroup* readGroupOf(const BamRecord* record, int input) const;
    // The same with the record's "RG" field already found (bam_aux_find's
    // answer, null when it has none).
    const ReadGroup* readGroupOf(const BamRecord* record, int input, const uint8_t* type) const;
    // Checks the merged contigs against the reference and renumbers
    // everything in reference order: 0, or -1 after printing the causes.
    int orderContigs(const std::vector<Contig>& reference);
    // Sorts contigs into reference order: 0, or -1 (contigs unchanged)
    // after printing the causes.
    static int checkContigs(std::vector<Contig>& contigs, const std::vector<Contig>& reference);
    // A new header for an output (owned by the caller); hdLine null gives
    // "@HD\tVN:1.5\tSO:coordinate".
    static BamHeader* toText(const char* hdLine, const std::vector<Contig>& contigs,
                             const std::map<std::string, std::string>& m5,
                             const std::vector<std::string>& rgLines,
                             const std::vector<std::string>& pgLines,
                             const std::vector<std::string>& coLines);

    // The merged index of target t of input i, -1 when unknown.
    int32_t mergedTid(int input, int32_t t) const {
        const auto& map = mergedTids[input];
        return t >= 0 && size_t(t) < map.size() ? map[t] : -1;
    }

    std::vector<BAMHandle*> handles;
    std::vector<std::vector<int32_t>> inputTids;
    std::vector<std::vector<const char*>> inputContigNames;
    std::map<std::string, int32_t> contigIndex;
    std::vector<Contig> contigs;
    std::map<std::string, std::string> contigM5;
    std::vector<std::map<std::string, int32_t, std::less<>>> readGroupIndex;
    std::vector<ReadGroup> readGroups;
    std::vector<std::string> readGroupLines;
    std::vector<std::string> programLines;
    std::vector<std::string> commentLines;
    std::map<std::string, int32_t> sampleIndex;
    std::vector<const char*> samples;

private:
    void rebuildInputTables();
    // Per input, indexed by the input's target id: the merged contig index.
    // Kept beside inputTids so that translating a read's mate contig needs
    // no name lookup.
    std::vector<std::vector<int32_t>> mergedTids;
    // Per input, the read groups it declares.
    std::vector<std::vector<const ReadGroup*>> inputReadGroups;
};

// "@" + type, then "\t" + key + ":" + value for each tag; no terminator.
std::string formatHeaderLine(const char* type,
                             const std::vector<std::pair<std::string, std::string>>& tags);
