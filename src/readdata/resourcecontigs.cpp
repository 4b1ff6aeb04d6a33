/*
 * Compares the contig names of a side file with the reference's by exact string match and turns
 * the outcome into silence, a warning on stderr or a std::invalid_argument. The checks rest on one
 * list of missing names: when it is as long as the file's own list nothing matches, and when it is
 * shorter the file is used in part. For a VCF the names come from its index, and the overload
 * taking a path opens the file and passes it on to the one taking an open VCFCache.
 */
#include "readdata/resourcecontigs.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "driver/fastareader.h"
#include "readdata/vcfcache.h"

namespace {

constexpr size_t kListedNames = 5;

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The callback turns an element into text, so strings and Contigs share the loop. Seven names give
// the first five and then ", …"; exactly five give no ellipsis.
template <typename List, typename Name>
std::string joinNames(const List& list, Name name) {
    std::string text;
    for (size_t i = 0; i < list.size() && i < kListedNames; ++i) {
        if (i) text += ", ";
        text += name(list[i]);
    }
    if (list.size() > kListedNames) text += ", …";
    return text;
}

}  // namespace

std::string contigNameList(const std::vector<std::string>& names) {
    return joinNames(names, [](const std::string& n) { return n; });
}

std::string contigNameList(const std::vector<Contig>& contigs) {
    return joinNames(contigs, [](const Contig& c) { return std::string(c.name ? c.name : ""); });
}

// Repeated names stay repeated in the result, so callers can compare its size with that of the
// input to learn whether nothing matched.
std::vector<std::string> missingContigs(const std::vector<std::string>& contigs, const std::vector<Contig>& reference) {
    std::unordered_set<std::string> known;
    for (const Contig& c : reference)
        if (c.name) known.insert(c.name);
    std::vector<std::string> missing;
    for (const std::string& name : contigs)
        if (!known.count(name)) missing.push_back(name);
    return missing;
}

std::string noSharedContigMessage(const std::string& option, const std::string& file,
                                  const std::vector<std::string>& contigs, const std::vector<Contig>& reference) {
    return option + " " + file + ": none of its contigs (" + contigNameList(contigs) + ") is in the reference (" +
           contigNameList(reference) + ")";
}

void warnMissingContigs(const std::string& option, const std::string& file, const std::vector<std::string>& missing) {
    if (missing.empty()) return;
    const bool one = missing.size() == 1;
    fprintf(stderr, "Warning: %s %s: %zu of its contigs %s not in the reference and %s left out: %s\n", option.c_str(),
            file.c_str(), missing.size(), one ? "is" : "are", one ? "is" : "are", contigNameList(missing).c_str());
}

void checkResourceContigs(const std::string& option, const std::string& file, const std::vector<std::string>& contigs,
                          const std::vector<Contig>& reference, bool warnMissing) {
    const std::vector<std::string> missing = missingContigs(contigs, reference);
    // With three contigs, three missing throw and two missing only warn. The empty test is needed
    // because 0 missing of 0 would also count as a full mismatch.
    if (!contigs.empty() && missing.size() == contigs.size())
        throw std::invalid_argument(noSharedContigMessage(option, file, contigs, reference));
    if (warnMissing) warnMissingContigs(option, file, missing);
}

std::vector<std::string> vcfRecordContigs(const VCFCache& vcf) {
    std::vector<std::string> names;
    const GenomeIndex* index = vcf.genomeIndex();
    // Without an index the list is empty, which the checks below let pass.
    if (!index) return names;
    // The contig list may also hold the header's dictionary (".idx"): only
    // the contigs with an index of their own have records.
    for (const Contig& c : index->contigs)
        if (c.name && index->find(c.name)) names.push_back(c.name);
    return names;
}

void checkResourceVcf(const std::string& option, const std::string& path, const VCFCache& vcf,
                      const std::vector<Contig>& reference, ResourceVcfRule rule, bool warnMissing) {
    const std::vector<std::string> contigs = vcfRecordContigs(vcf);
    if (rule == ResourceVcfRule::kRequired) {
        checkResourceContigs(option, path, contigs, reference, warnMissing);
        return;
    }
    // The same test as in checkResourceContigs, but a full mismatch warns once per path instead of
    // throwing.
    const std::vector<std::string> missing = missingContigs(contigs, reference);
    if (!contigs.empty() && missing.size() == contigs.size())
        warnUnmatchedVcf(path, false);
    else if (warnMissing)
        warnMissingContigs(option, path, missing);
}

void checkResourceVcf(const std::string& option, const std::string& path, FastaReader* reference,
                      ResourceVcfRule rule, bool warnMissing) {
    if (!reference || !readable(path) || !(readable(path + ".tbi") || readable(path + ".idx"))) return;
    std::unique_ptr<VCFCache> vcf;
    // Only the opening is guarded. The check itself runs after the try block, so its
    // std::invalid_argument reaches the caller.
    try {
        vcf = std::make_unique<VCFCache>(path.c_str());
    } catch (const std::runtime_error&) {
        return;
    }
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reference->getContigs(contigs, byName);
    checkResourceVcf(option, path, *vcf, contigs, rule, warnMissing);
}

void warnUnmatchedVcf(const std::string& path, bool always) {
    static std::mutex lock;
    static std::set<std::string> warned;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The insert stands first so that a forced warning is recorded too: a later call for the
        // same path without always then stays silent. The lock covers the set, which all threads
        // share.
        if (!warned.insert(path).second && !always) return;
    }
    fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n", path.c_str());
}
