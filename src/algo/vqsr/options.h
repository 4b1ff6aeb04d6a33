// Command-line pieces the recalibration and evaluation algos share.
#pragma once
#include <set>
#include <string>

class Algo;
class FastaReader;
class OptionTable;
struct OptionSpec;

namespace vqsr {
// The start of each algo's construction: both traversal modes supported,
// the option rows loaded; in help mode prints the usage and the options
// and returns false.
bool startOptions(Algo& algo, OptionTable& table, const OptionSpec* rows, const char* usage);
// The next option's long name (a short letter gives its row's name), null
// when the options end; anything the table lacks, or a missing value,
// throws algo + ": unknown option". The value is in optarg.
const char* nextOption(OptionTable& table, int argc, char** argv, const std::string& algo);
// Throws algo + ": Contigs in vcf <path> are not compatible with reference"
// when the VCF's contigs disagree with the reference's.
void requireCompatibleContigs(FastaReader* reference, const char* path, bool strict, const std::string& algo);
// The comma-separated FILTER names of an option value, "." left out.
void addFilterNames(const char* text, std::set<std::string>& names);
// The index a VCF input is read with: an existing ".tbi", else ".idx".
std::string inputIndexPath(const std::string& path);
}  // namespace vqsr
