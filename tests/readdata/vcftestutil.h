// Helpers of the VCF reader and index tests: scratch folders, shell commands
// (bgzip, tabix, bcftools are the oracles) and generated VCF fixtures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class GenomeIndex;

namespace vcftest {

// A scratch folder removed when the object dies.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

struct CommandResult {
    int status = -1;
    std::string out;
};
// Runs a shell command; stdout is captured, stderr passes through.
CommandResult run(const std::string& command);
std::string quote(const std::string& text);

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

struct ContigSpec {
    std::string name;
    uint32_t length;
    int records;
};

// A sorted VCF with SNPs, insertions, REF deletions up to a few kb, symbolic
// deletions with END= up to tens of kb, several records at one position, one
// sample column, and contig lines for every contig (also those without
// records).
// Without longRecords: SNPs, insertions and short deletions only.
std::string makeVcf(const std::vector<ContigSpec>& contigs, unsigned seed, bool longRecords = true);

// "CHROM:POS:REF:ALT" of every data line of VCF text, in order.
std::vector<std::string> recordKeys(const std::string& vcfText);

// The records bcftools returns for each region ("chr:from-to", 1-based):
// one list of keys per region, from one shell run.
std::vector<std::vector<std::string>> bcftoolsRegions(const std::string& indexedVcf,
                                                      const std::vector<std::string>& regions);

// Indexes an existing VCF (plain or BGZF) line by line as a writer would,
// adding one entry per data line at the stream position after it, and saves
// the index next to it.
void indexVcf(const std::string& path, GenomeIndex& index);

}  // namespace vcftest
