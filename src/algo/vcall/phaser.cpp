/*
 * Reduces each site's ALT carriers to a set of haplotypes, oriented so that complementary sites
 * compare equal, and then groups sites by comparing the sets pairwise. addSite stores the set and
 * a signed record index, so it must run right after the site's record is appended. finish gives
 * each group a number, with the phase as its sign, and writes the result back into the same
 * records vector.
 */
#include "algo/vcall/phaser.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool isEmpty(const std::vector<bool>& partition) {
    for (bool b : partition)
        if (b) return false;
    return true;
}

}  // namespace

BuggyPhaser::BuggyPhaser(const std::vector<Allele>* haps, std::vector<VariantContext>* recs)
    : haplotypes(haps), records(recs) {
    for (size_t i = 0; i < haplotypes->size(); ++i)
        if ((*haplotypes)[i].trailingRef) {
            referenceIndex = int(i);
            break;
        }
}

void BuggyPhaser::addSite(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaplotypes) {
    if (alts.size() != 2) return;
    int allele;
    if (alts[0].length != 0)
        allele = 1;
    else if (alts[1].length != 0)
        allele = 2;
    else
        return;
    const size_t n = haplotypes->size();
    // The probe is a non-reference haplotype that fixes the orientation of each stored set. With
    // four haplotypes and the reference at 0, carriers {1,2} hold probe 1, so they are inverted to
    // {0,3} and stored as {3}, equal to the set of a site carried by {3} alone.
    const int probe = referenceIndex == 0 ? 1 : 0;
    scratch.assign(n, false);
    bool found = false;
    if (size_t(allele) < alleleHaplotypes.size())
        for (int h : alleleHaplotypes[size_t(allele)]) {
            if (h >= 0 && size_t(h) < n) scratch[size_t(h)] = true;
            found = found || h == probe;
        }
    if (found)
        for (size_t h = 0; h < n; ++h) scratch[h] = !scratch[h];
    if (referenceIndex >= 0) scratch[size_t(referenceIndex)] = false;
    sitePartitions.push_back(scratch);
    // The record is already appended, so the size is its 1-based index, which leaves the sign free
    // to mark an inverted set.
    const int c = int(records->size());
    siteRecordRefs.push_back(found ? c : -c);
}

void BuggyPhaser::finish(const char* sample) {
    const size_t n = sitePartitions.size();
    std::vector<int> group(n, 0);
    int counter = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const std::vector<bool>& a = sitePartitions[i];
            const std::vector<bool>& b = sitePartitions[j];
            const bool equal = a == b, emptyA = isEmpty(a), emptyB = isEmpty(b);
            const bool opposite = (siteRecordRefs[i] > 0) != (siteRecordRefs[j] > 0);
            // Equal sets of opposite orientation lie on complementary haplotypes and get opposite
            // phases. An empty set, from a site on all or none of the non-reference haplotypes,
            // joins any other set in the same phase.
            int sign;
            if (equal && !emptyA && !emptyB && opposite)
                sign = -1;
            else if (equal || emptyA || emptyB)
                sign = 1;
            else
                continue;
            if (group[i] == 0) {
                // Records are written only after this loop, so none of them is left half phased.
                if (group[j] != 0) return;  // the region's phasing is abandoned
                ++counter;
                group[i] = counter;
                group[j] = sign * counter;
            } else if (group[j] == 0) {
                group[j] = sign * group[i];
            }
        }
    }
    for (int g = 1; g <= counter; ++g) {
        std::string pid;
        for (size_t i = 0; i < n; ++i) {
            if (std::abs(group[i]) != g) continue;
            VariantContext& record = (*records)[size_t(std::abs(siteRecordRefs[i]) - 1)];
            // The group's lowest site names it for all members: REF A and ALT G at pos 99 give
            // 100_A_G.
            if (pid.empty()) {
                char position[16];
                snprintf(position, sizeof position, "%u_", unsigned(record.pos) + 1);
                pid = position;
                pid.append(record.ref.bases, size_t(record.ref.length));
                pid += '_';
                if (!record.alts.empty()) {
                    const Allele& alt = record.alts[0];
                    const char* text = alt.isSymbolic() ? symbolicAlleleText((unsigned char)alt.bases[0]) : nullptr;
                    if (text)
                        pid += text;
                    else
                        pid.append(alt.bases, size_t(alt.length));
                }
            }
            record.addFormat(sample, "PGT", "%s", group[i] > 0 ? "0|1" : "1|0");
            record.addFormat(sample, "PID", "%s", pid.c_str());
        }
    }
}
