// What the BAM layer needs of CRAM inputs until the CRAM subsystem is in:
// recognising a CRAM file, and refusing to open one.
#pragma once

#include "readdata/bamhandle.h"

// True when the file opens, its first 26 bytes can be read and they begin
// with "CRAM"; false otherwise (never an error).
bool isCramFile(const char* path);

// Opens a CRAM input. Not supported yet: throws std::invalid_argument naming
// the file, so the run ends with a clear message instead of misreading it.
BAMHandle* openCramHandle(const char* path, FastaReader* reference, bool loadIndex);
