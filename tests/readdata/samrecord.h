// Test helpers: BAM records and headers built from SAM text by htslib, so
// the fixtures do not depend on our own record code.
#pragma once
#include <memory>
#include <string>

#include "readdata/bamrecord.h"

// A header whose text and targets come from SAM header text.
BamHeader* samHeader(const std::string& text);
// One record from a SAM line (tab-separated) against SAM header text; the
// caller frees it with bam_record_free.
BamRecord* samRecord(const std::string& line, const std::string& headerText);
// Replaces tabs for readability: fields may be written separated by '|'.
std::string tabs(std::string s);

// Owns a record made by samRecord or recordFromSam.
struct RecordDeleter {
    void operator()(BamRecord* r) const { bam_record_free(r); }
};
typedef std::unique_ptr<BamRecord, RecordDeleter> RecordPtr;
