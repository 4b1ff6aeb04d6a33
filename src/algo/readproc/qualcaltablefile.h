// The files of base-quality calibration: the recalibration table (text,
// loaded back by QualCalTable), the binary part file of a sharded run, and
// the plot CSV that compares tables.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class QualCalCounts;
class QualCalTable;

// Writes the text table (or with partFile the binary part file) to path,
// replacing it; an empty path writes nothing. Stores the empirical
// qualities it computes into the counts. Throws std::invalid_argument
// "Error: failed to open table file <path>" and std::runtime_error when a
// write fails.
void writeQualCalTable(QualCalCounts& counts, const std::string& path, bool partFile);
// The same to an open stream (binary mode for a part file).
void writeQualCalTable(QualCalCounts& counts, std::ostream& out, bool partFile);

// The quantized score of each quality 0..histogram.size()-1: adjacent bins
// merged, the least costly pair first, until `levels` remain.
std::vector<int> quantizeQualities(const std::vector<uint64_t>& histogram, int levels, int minQuality,
                                   int maxQuality);

// The header line of the plot CSV.
extern const char* const kQualCalPlotHeader;
// Appends one table's plot rows (table loaded with its counts kept).
void writeQualCalPlot(const QualCalTable& table, std::ostream& out, const std::string& label);
