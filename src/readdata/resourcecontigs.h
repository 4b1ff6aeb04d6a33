// The contigs of a file an algo reads beside the reads (known sites, a panel
// of normals, given alleles, a gene list) against the reference's. A run
// walks the reference's contigs only, so a file naming its contigs another
// way ("1" for "chr1") would be passed over without a word and the run
// would give a plainly wrong result.
#pragma once
#include <string>
#include <vector>

#include "driver/types.h"

class FastaReader;
class VCFCache;

// At most five names, comma-separated, then "…" when there are more.
std::string contigNameList(const std::vector<std::string>& names);
std::string contigNameList(const std::vector<Contig>& contigs);

// The names of contigs that the reference lacks, in their order.
std::vector<std::string> missingContigs(const std::vector<std::string>& contigs, const std::vector<Contig>& reference);

// "<option> <file>: none of its contigs (A, B, …) is in the reference
// (chrA, chrB, …)".
std::string noSharedContigMessage(const std::string& option, const std::string& file,
                                  const std::vector<std::string>& contigs, const std::vector<Contig>& reference);

// One warning naming the contigs of the file that the reference lacks
// (nothing when none is missing).
void warnMissingContigs(const std::string& option, const std::string& file, const std::vector<std::string>& missing);

// The check of a file whose contigs are given as names: none in the
// reference throws std::invalid_argument with noSharedContigMessage; some
// missing give one warning unless warnMissing is off (for a caller that
// reports them its own way). A file without contigs passes.
void checkResourceContigs(const std::string& option, const std::string& file, const std::vector<std::string>& contigs,
                          const std::vector<Contig>& reference, bool warnMissing = true);

// The contigs of an indexed VCF that hold records, in the index's order.
std::vector<std::string> vcfRecordContigs(const VCFCache& vcf);

// How a VCF that shares no contig with the reference is taken.
enum class ResourceVcfRule {
    kRequired,  // the run is refused
    kDbsnp,     // the dbSNP warning "Contigs in the vcf file … do not match
                // any contigs in the reference", and the run goes on
};

// checkResourceContigs over the record contigs of an indexed VCF.
void checkResourceVcf(const std::string& option, const std::string& path, const VCFCache& vcf,
                      const std::vector<Contig>& reference, ResourceVcfRule rule = ResourceVcfRule::kRequired,
                      bool warnMissing = true);
// The same, opening the VCF; nothing without a reference. A file that is
// not there, lacks its index or fails to open is not checked here: the algo
// reports that where it opens the file for its work (some in their "init"
// stage), so a check made early changes no error.
void checkResourceVcf(const std::string& option, const std::string& path, FastaReader* reference,
                      ResourceVcfRule rule = ResourceVcfRule::kRequired, bool warnMissing = true);

// "Warning: Contigs in the vcf file <path> do not match any contigs in the
// reference": always when always is set (the header check prints it every
// time), else only when not yet printed for the path in this run.
void warnUnmatchedVcf(const std::string& path, bool always);
