/*
 * Turns the per-kind option names into table entries and picks the table that fits a record. The
 * constructor fills in the defaults, readOptions then overwrites the entries whose option is
 * present, and tableFor chooses a row by contig and allele lengths. Names, prefixes and values are
 * tied together by position, so they must keep the order of the Name and Table enums.
 */
#include "algo/onco/synthresholds.h"

#include "driver/optiontable.h"

const std::array<const char*, SynThresholds::kNames> SynThresholds::names = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

const std::array<const char*, SynThresholds::kTables> SynThresholds::prefixes = {
    "snv:", "indel:", "snv:chrx:", "indel:chrx:"};

SynThresholds::SynThresholds()
    : value{{
          // snv
          {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5},
          // indel
          {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0, 0.02, 1.5, 0.5, 17, 7.5, 2.5, 3.5},
          // snv on chrX
          {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5},
          // indel on chrX
          {20.3, 0, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 0, 4.5, 1.5, 0.5},
      }} {}

void SynThresholds::readOptions(const OptionMap& options, const std::string& owner) {
    for (int t = 0; t < kTables; t++) {
        for (int i = 0; i < kNames; i++) {
            std::string key = std::string(prefixes[size_t(t)]) + names[size_t(i)];
            auto it = options.find(key);
            if (it == options.end()) continue;
            // An option that is absent leaves its default, so a user may change a single entry of
            // one table.
            value[size_t(t)][size_t(i)] = parseOptionNumber<double>(it->second, key, owner);
        }
    }
}

bool SynThresholds::isChrX(std::string_view contig) {
    return contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
}

SynThresholds::Table SynThresholds::tableFor(std::string_view contig, size_t refLength, size_t altLength) const {
    // Equal lengths count as SNV even for several bases: AC to GT uses the SNV table.
    bool snv = refLength == altLength;
    if (isChrX(contig)) return snv ? kSnvChrX : kIndelChrX;
    return snv ? kSnv : kIndel;
}

int resolveSynLevel(bool synModeOption, const char* envValue, std::string* warning) {
    int level = synModeOption ? 4 : 0;
    if (warning) warning->clear();
    if (!envValue) return level;
    int env = -1;
    // A valid variable wins in both directions: 0 switches off a level set by syn_mode, while 7 or
    // 2x falls back to the option's level.
    if (parseNumber<int>(envValue, env) && env >= 0 && env <= 4) return env;
    if (warning) *warning = std::string("syndbgmode=") + envValue + " ignored: the syn level is a whole number from 0 to 4";
    return level;
}
