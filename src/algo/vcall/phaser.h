// Physical phasing of one region's calls: sites whose ALT sits on the same
// haplotypes, or on complementary ones, form a phase group; each record of
// a group gets PGT ("0|1" or "1|0") and PID (made from the group's first
// site). Only sites with one ALT allele (besides <NON_REF>) take part.
#pragma once
#include <string>
#include <vector>

#include "readdata/variant.h"

class Phaser {
public:
    virtual ~Phaser() {}
    // After each called site's record has joined the records: its ALT list
    // (an ALT of length 0 is left out of the record) and, per allele (REF
    // first), the haplotypes that carry it.
    virtual void addSite(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaplotypes) = 0;
    // Writes PGT and PID of the groups into the records of that sample.
    virtual void finish(const char* sample) = 0;
};

class BuggyPhaser : public Phaser {
public:
    BuggyPhaser(const std::vector<Allele>* haplotypes, std::vector<VariantContext>* records);

    void addSite(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaplotypes) override;
    void finish(const char* sample) override;

    const std::vector<Allele>* haplotypes;
    std::vector<VariantContext>* records;
    int mode = 2;
    int referenceIndex = -1;
    std::vector<bool> scratch;
    std::vector<std::vector<bool>> sitePartitions;
    std::vector<int> siteRecordRefs;  // +/- the 1-based record index
};
