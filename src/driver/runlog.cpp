/*
 * Gathers printf-style messages in one process-wide buffer while keeping is switched on, and
 * otherwise sends them straight to standard error; one mutex covers both the switch and the text.
 */
#include "driver/runlog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "driver/sysutil.h"

namespace {
struct RunLog {
    std::mutex mutex;
    bool kept = false;
    std::string text;
};

RunLog& runLog() {
    static RunLog* log = new RunLog;  // may be written from exit paths
    return *log;
}
}  // namespace

void runLogPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Formatting is done before the mutex is taken, so threads hold it only for the append or the
    // write.
    std::string text = vformatString(format, ap);
    va_end(ap);
    RunLog& log = runLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.kept)
        log.text += text;
    else
        fputs(text.c_str(), stderr);
}

void keepRunLog(bool keep) {
    RunLog& log = runLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.kept = keep;
}

std::string takeRunLog() {
    RunLog& log = runLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    std::string text;
    text.swap(log.text);
    return text;
}
