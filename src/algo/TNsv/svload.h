// Reads an SV evidence file into read pairs and split-read records.
#pragma once

#include <cstddef>
#include <string>

#include "algo/TNsv/svpairs.h"
#include "algo/TNsv/svsplit.h"

namespace sv {

struct SvEvidence {
    PairEvidence pairs;
    SplitRecords splits;
    size_t splitKept = 0;
    size_t malformed = 0;  // lines skipped as malformed
    std::string malformedLine;  // with stopAtMalformed: the line that stopped the load, as reported
    // The first malformed line: its number (from 1) and its text, cut to 200
    // bytes, bytes that are not printable shown as '?'.
    size_t firstMalformed = 0;
    std::string firstMalformedText;
};

struct SvLoadOptions {
    bool synMode = false;  // keep every split record whatever its mapping quality
    float minMapq = 6;
    bool stopAtMalformed = false;  // stop at the first malformed line
};

// Parses one evidence line (its line end already removed; the text is
// changed in place). False when the line is malformed.
bool ParseEvidenceLine(char* line, const SvLoadOptions& opt, SvEvidence& ev);

// False, with the reason in error, when the file cannot be read.
bool LoadSVEvidence(const std::string& path, const SvLoadOptions& opt, SvEvidence& ev, std::string& error);

}  // namespace sv
