// What the read cache uses of a loaded base-quality recalibration table:
// which table knows a read group, the platform code of a PL value, and the
// in-place rewrite of a read's qualities. The table itself (loading, lookup
// arrays, covariates) belongs to the recalibration module; its methods are
// virtual so tests can stand in a table of their own.
#pragma once
#include <cstdint>
#include <string>

class Read;

// The read cache's link from one read group of its merged header to a table.
struct QualCalRGInfo {
    int32_t table = -1;      // position in the cache's table list; -1 none
    int32_t readGroup = -1;  // the read group's index inside that table
    int32_t platform = -1;   // platform code; -1 unknown
};

class QualCalTable {
public:
    // Loads a table file; throws std::invalid_argument
    // "Error: QualCal failed to load table file <path>".
    QualCalTable(const std::string& path, bool flag);
    virtual ~QualCalTable();
    QualCalTable(const QualCalTable&) = delete;
    QualCalTable& operator=(const QualCalTable&) = delete;

    // Position of the read-group ID in the table, -1 when unknown.
    virtual int readGroupIndex(const std::string& readGroupId) const;
    // Platform code of a PL value (independent of the table), -1 unknown.
    int platformIndex(const std::string& platform) const;
    // Rewrites the qualities, "BI" and "BD" values of a read in place;
    // false without change when nothing applies. Only reads the table, so
    // one table serves every worker at once.
    virtual bool recalibrateRead(Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                                 const QualCalRGInfo& info) const;

protected:
    QualCalTable() = default;
};
