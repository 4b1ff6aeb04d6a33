// Until the recalibration module provides table loading, no table file can
// be loaded: the constructor refuses every path with the loader's message.
#include "readdata/qualcaltable.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

QualCalTable::QualCalTable(const std::string& path, bool) {
    throw std::invalid_argument("Error: QualCal failed to load table file " + path);
}

QualCalTable::~QualCalTable() {}

int QualCalTable::readGroupIndex(const std::string&) const { return -1; }

bool QualCalTable::recalibrateRead(Read&, uint8_t*, uint8_t*, uint8_t*,
                                   const QualCalRGInfo&) const {
    return false;
}

int QualCalTable::platformIndex(const std::string& platform) const {
    // Walked in byte order of the names: the first one found anywhere in
    // the upper-cased value wins (so "COMPLETE" before "COMPLETE_GENOMICS").
    static const std::map<std::string, int> kPlatforms = {
        {"454", 5},     {"CAPILLARY", 8}, {"COMPLETE", 3},   {"COMPLETE_GENOMICS", 3},
        {"HELICOS", 9}, {"ILLUMINA", 0},  {"IONTORRENT", 6}, {"LS454", 5},
        {"PACBIO", 2},  {"SLX", 0},       {"SOLEXA", 0},     {"SOLID", 1},
    };
    std::string upper = platform;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    for (const auto& [name, code] : kPlatforms)
        if (upper.find(name) != std::string::npos) return code;
    return -1;
}
