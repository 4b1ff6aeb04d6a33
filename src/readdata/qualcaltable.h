// A base-quality recalibration table loaded from its text file, and the
// rewrite of a read's qualities from it. Loading turns the counts of the
// file into one lookup array per read group and event (mismatch,
// insertion, deletion), so that recalibrating a base is one index
// computation and one byte load. The read cache asks a table which read
// groups it knows and the platform code of a PL value, and calls
// recalibrateRead for every read of a group the table covers; the plot of
// QualCal loads tables with their counts kept instead of arrays. Methods the
// read cache calls are virtual so tests can stand in a table of their own.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/qualcalcovariates.h"

class Read;

// The read cache's link from one read group of its merged header to a table.
struct QualCalRGInfo {
    int32_t table = -1;      // position in the cache's table list; -1 none
    int32_t readGroup = -1;  // the read group's index inside that table
    int32_t platform = -1;   // platform code; -1 unknown
};

class QualCalTable {
public:
    // Loads a table file, building the lookup arrays unless keepCounts
    // (then the count maps stay and there are no arrays). Throws
    // std::invalid_argument "Error: QualCal failed to load table file
    // <path>" after printing the cause.
    QualCalTable(const std::string& path, bool keepCounts);
    virtual ~QualCalTable();
    QualCalTable(const QualCalTable&) = delete;
    QualCalTable& operator=(const QualCalTable&) = delete;

    // Position of the read-group ID in the table, -1 when unknown.
    virtual int readGroupIndex(const std::string& readGroupId) const;
    // Platform code of a PL value (independent of the table), -1 unknown;
    // SOLID is 1 here.
    int platformIndex(const std::string& platform) const { return qualcal::platformCode(platform); }
    // Rewrites the qualities, "BI" and "BD" values of a read in place;
    // false without change when the read has no read group. Only reads the
    // table, so one table serves every worker at once. Throws the cycle
    // covariate's std::invalid_argument for a read it cannot key.
    virtual bool recalibrateRead(Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                                 const QualCalRGInfo& info) const;
    // The rewrite itself; false without change for a negative read group or
    // platform.
    bool recalibrate(int readGroup, int length, const char* bases, int platform, bool reverse, bool paired,
                     bool second, uint8_t* quals, uint8_t* bi, uint8_t* bd) const;

    using Range = std::pair<uint8_t, uint8_t>;  // (low, high) quality keys; (255, 0) none
    template <class T>
    using ByEvent = std::map<int, T>;
    template <class T>
    using ByQuality = std::map<uint8_t, T>;

    std::string path;  // the file loaded, for messages; "" when not loaded from a file
    QualCalArguments arguments;
    // The counts of the file, by read-group name, event and quality key
    // (RecalTable0, RecalTable1, and RecalTable2 by covariate value).
    std::map<std::string, ByEvent<QualCalEntry>> readGroupTotals;
    std::map<std::string, ByEvent<ByQuality<QualCalEntry>>> qualityTotals;
    std::map<std::string, ByEvent<ByQuality<std::map<std::string, QualCalEntry>>>> contextTotals;
    std::map<std::string, ByEvent<ByQuality<std::map<std::string, QualCalEntry>>>> cycleTotals;
    std::map<std::string, std::array<Range, 3>> qualityRanges;
    int32_t minCycle = 2147483647;
    int32_t maxCycle = -2147483647;
    std::vector<uint8_t> quantization;  // QuantizedScore by QualityScore
    int32_t quantizationSize = 0;

    // Built from the counts: read groups of RecalTable0 in name order.
    std::map<std::string, int32_t> readGroupIndexes;
    // arrays[3r + e]: lookup bytes of read group r and event e, empty when
    // RecalTable0 has no row for the pair. Byte 0 is the read-group value;
    // quality key q, context c (0..K, K unknown) and cycle slot s (0..C-1,
    // C-1 unknown) are at 1 + (q - low)(K + 1)C + s(K + 1) + c: cycle before
    // context, so that a read's consecutive bases (consecutive cycles) look
    // up neighbouring bytes.
    std::vector<std::vector<uint8_t>> arrays;
    std::vector<Range> ranges;
    std::vector<int32_t> cycleSlots;  // four quarters of maximum_cycle_value
    // indelPairs[r]: read group r's insertion and deletion arrays
    // interleaved (insertion byte i at 2i, deletion byte i at 2i + 1) when
    // both exist over the same range, else empty. A base's two lookups then
    // share a cache line; the arrays above stay the reference.
    std::vector<std::vector<uint8_t>> indelPairs;

    // Cycle slots C of the arrays and the slot of an unknown cycle (C - 1).
    int32_t cycleCount() const { return minCycle <= maxCycle ? maxCycle - minCycle + 2 : 1; }
    // The recalibrated byte of one cell: the read-group value for a key
    // outside the range. Throws std::out_of_range for a pair without array.
    uint8_t lookup(int readGroup, int event, int key, int context, int slot) const;

protected:
    QualCalTable() = default;

private:
    bool load(const std::string& path);
    bool parseRow(int section, const std::string& row);
    bool parseArgument(const std::vector<std::string>& fields);
    bool buildLookupArrays(const std::string& path);
};
