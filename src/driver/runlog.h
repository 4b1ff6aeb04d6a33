// The run log: the text the entry point prints on standard error after the
// algos are built and again at the end of the run. Algos add lines to it
// with runLogPrintf from any thread.
#pragma once
#include <string>

// printf-style: appends to the run log while one is kept, else writes to
// standard error at once.
__attribute__((format(printf, 1, 2))) void runLogPrintf(const char* format, ...);

// The entry point starts keeping a run log (true) or stops (false); text
// gathered so far stays until taken.
void keepRunLog(bool keep);
// The text gathered so far; the run log is empty afterwards.
std::string takeRunLog();
