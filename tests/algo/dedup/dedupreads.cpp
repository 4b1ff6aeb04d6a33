#include "dedupreads.h"

#include <sstream>

// The SAM reader of the metrics tests serves these tests too.
#include "algo/metrics/samreads.cpp"

DedupReads::DedupReads() : sam_(new SamReads) {
    contigs = {{"c1", 0, 1000000}, {"c2", 0, 1000000}};
    static const char* const ids[] = {"rg1", "rg2", "rg3"};
    static const char* const libraries[] = {"lib1", "lib1", "lib2"};
    for (int i = 0; i < 3; i++) {
        groups[i].id = ids[i];
        groups[i].library = libraries[i];
        groups[i].index = i;
    }
}

DedupReads::~DedupReads() = default;

Read* DedupReads::add(const std::string& text, int group) {
    // Blank-separated words become tab-separated fields.
    std::istringstream words(text);
    std::string line, word;
    while (words >> word) line += (line.empty() ? "" : "\t") + word;
    // The reads stay the SAM reader's; only their read group is set here.
    Read* read = const_cast<BAMRead*>(sam_->add(line));
    read->readGroup = &groups[group];
    list.push_back(read);
    return read;
}
