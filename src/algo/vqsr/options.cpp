/*
 * Option handling shared by several algos: startOptions loads the rows into the table, then
 * nextOption is called until it returns null. The other helpers check or convert single values,
 * and bad input is reported by exceptions that begin with the algo's name.
 */
#include "algo/vqsr/options.h"

#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "driver/algo.h"
#include "driver/optiontable.h"
#include "driver/sysutil.h"
#include "readdata/vcfheader.h"

namespace vqsr {

bool startOptions(Algo& algo, OptionTable& table, const OptionSpec* rows, const char* usage) {
    // Of the earlier mode bits only bit 31 survives.
    algo.modes = 1 | (1u << kModeShardedTraversal) | (algo.modes & (1u << 31));
    table.addTable(rows);
    if (!algo.helpMode()) return true;
    printAlgoHelp(usage, algo.name.c_str(), &table);
    return false;
}

const char* nextOption(OptionTable& table, int argc, char** argv, const std::string& algo) {
    int longIndex = 0;
    int c = table.parse(argc, argv, &longIndex);
    if (c == -1) return nullptr;
    // Zero means that longIndex, not a letter, identifies the row.
    if (c == 0) return table.specs[size_t(longIndex)].name;
    for (const OptionSpec& row : table.specs)
        if (c != '?' && row.shortOpt == c) return row.name;
    throw std::invalid_argument(algo + ": unknown option");
}

void requireCompatibleContigs(FastaReader* reference, const char* path, bool strict, const std::string& algo) {
    if (!checkVcfContigs(reference, path, strict))
        throw std::invalid_argument(algo + ": Contigs in vcf " + path + " are not compatible with reference");
}

// Adds to what the set already holds, so repeated options accumulate and duplicates collapse.
void addFilterNames(const char* text, std::set<std::string>& names) {
    std::vector<std::string> pieces;
    splitString(text, ",", pieces);
    for (const std::string& p : pieces)
        if (p != ".") names.insert(p);
}

std::string inputIndexPath(const std::string& path) {
    std::string tbi = path + ".tbi";
    // Tests only that the .tbi exists; the .idx path is returned unchecked.
    return access(tbi.c_str(), F_OK) == 0 ? tbi : path + ".idx";
}

}  // namespace vqsr
