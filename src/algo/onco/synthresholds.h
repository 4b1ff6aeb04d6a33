// The "syn" mode of the TNscope small-variant caller: its level (0 off, 1 to
// 4 ever stricter record selection) and the 56 thresholds of the level-4
// rules, one table of 14 per variant kind (SNV or indel) and contig kind
// (chrX or any other). The algo holds one set and copies it into each
// engine, so two callers in one process never share thresholds.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "algo/TNsv/optionmap.h"

struct SynThresholds {
    static constexpr int kNames = 14;
    enum Table : int { kSnv = 0, kIndel = 1, kSnvChrX = 2, kIndelChrX = 3, kTables = 4 };
    enum Name : int {
        kMinTlodLowmq = 0,
        kMinTafLowmq,
        kMinNlodfLowmq,
        kMinNlodLowmqDb,
        kMaxPv,
        kMaxPv2,
        kAltInNormalQss,
        kAltInNormalNafhcLowmq,
        kAltInNormalNhcLowmq,
        kClusterEcnt,
        kClusterMinEd,
        kHomologousEcnt,
        kMultiEventsAltInNormalEcnt,
        kMultiEventsAltInNormalNhcLowmq,
    };
    // Option names behind their prefix (spelling as users type them).
    static const std::array<const char*, kNames> names;
    // "snv:", "indel:", "snv:chrx:", "indel:chrx:", in Table order.
    static const std::array<const char*, kTables> prefixes;

    SynThresholds();  // the defaults

    // Every one of the 56 "<prefix><name>" options present in the map sets
    // its entry; a value that is not a number throws std::invalid_argument
    // "<owner>: Invalid <prefix><name> <text>".
    void readOptions(const OptionMap& options, const std::string& owner);

    // The chrX tables serve exactly the contigs X, x, chrX and chrx.
    static bool isChrX(std::string_view contig);
    // The table of a record: SNV when REF and ALT have the same length.
    Table tableFor(std::string_view contig, size_t refLength, size_t altLength) const;
    const double* table(Table t) const { return value[t].data(); }

    std::array<std::array<double, kNames>, kTables> value;
};

// The syn level: 4 with the syn_mode option, else 0; then the environment
// variable syndbgmode (envValue, null when unset) replaces it when it is a
// whole number from 0 to 4. Any other text is ignored: *warning then holds
// why (empty otherwise).
int resolveSynLevel(bool synModeOption, const char* envValue, std::string* warning);
