#include "driver/logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <string>

#include "driver/sysutil.h"

namespace {
const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

// Built by a static initialiser as early as possible (line-buffered
// standard error for the whole process from the start).
[[maybe_unused]] FileLoggerEngine& g_engineAtLoad = processLoggerEngine();
}  // namespace

const char* logLevelName(int level) {
    return level >= 0 && level <= 4 ? kLevelNames[level] : "?????";
}

// Never destroyed: module loggers may still write from the exit handlers of
// other source files, and standard error must stay open for them (stdio
// flushes it at exit).
FileLoggerEngine& processLoggerEngine() {
    static FileLoggerEngine* engine = [] {
        setlinebuf(stderr);
        return new FileLoggerEngine(stderr, kLogInfo);
    }();
    return *engine;
}

FileLoggerEngine::~FileLoggerEngine() {
    if (!file) return;
    if (file == stderr || file == stdout)
        fflush(file);
    else
        fclose(file);
}

int FileLoggerEngine::log(int lineLevel, const char* message, const char* tag) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    tm local;
    char when[80];
    localtime_r(&seconds, &local);
    strftime(when, sizeof when, "%F/%T", &local);
    return fprintf(file, "%s.%06d %s %s:%s\n", when, int(tv.tv_usec), tag, logLevelName(lineLevel),
                   message);
}

Logger::Logger(const char* moduleTag) : level(0), engine(nullptr), tag(moduleTag) {
    if (!moduleTag) {
        FileLoggerEngine init(stderr, kLogError);
        init.log(kLogError, "Initial logger with NULL tag.", "INIT");
        exit(255);
    }
    attach();
}

void Logger::attach() {
    FileLoggerEngine& e = processLoggerEngine();
    engine = &e;
    level = e.level;
}

void Logger::logf(int lineLevel, const char* fmt, ...) const {
    if (level < lineLevel) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformatString(fmt, ap);
    va_end(ap);
    engine->log(lineLevel, text.c_str(), tag);
}
