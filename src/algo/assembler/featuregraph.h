// The feature-graph assembler, for deep regions: no k-mer graph. It reads
// which alleles (a base, a deletion, an insertion and its next base) each
// read shows per position, keeps the positions where reads support more
// than one allele (features) or one allele other than the reference
// (single features), links the features that single reads span together
// (scaffolds), merges compatible scaffolds into colors, and writes each
// color into the reference window as a candidate haplotype.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "driver/optiontable.h"

struct ReadClip;
class Read;

struct FeatureGraphSettings {
    int minReadLength = 10;
    int minMappingQuality = 20;
    int fg_min_base_qual = 15;
    int fg_min_depth = 0;
    int fg_min_indel_support = 2;
    double fg_min_indel_ratio = 0.01;
    int fg_min_snp_support = 2;
    double fg_min_snp_ratio = 0.01;
    int fg_min_scaffold_support = 0;
    int fg_max_haplotype = 128;
    bool alignToReference = true;
    bool fg_extend_softclip = true;
    int fg_extend_softclip_thresh = -10;

    // The hidden options of the callers, null-terminated (OptionTable::addTable).
    static const OptionSpec kOptions[];
    // Sets the option of that long name from its value and returns true;
    // false for a name that is not one of them. A value without a number
    // (or fg_min_base_qual outside 0..255) throws std::invalid_argument
    // "<algo>: invalid <option> <value>"; text after a number is ignored.
    bool set(const char* algo, const std::string& name, const char* value);
};

class FeatureGraphAssembler {
public:
    FeatureGraphAssembler(const FeatureGraphSettings* s, int debug) : settings(s), debugFlags(debug) {}
    virtual ~FeatureGraphAssembler() = default;

    // Adds the region's feature-graph haplotypes to the set (after its own
    // reference copy, best first); std exceptions escape.
    void assemble(const Haplotype& refHaplotype, const std::vector<ReadClip>& clips, AssemblyResultSet& set);

    const FeatureGraphSettings* settings;
    int debugFlags;
};
