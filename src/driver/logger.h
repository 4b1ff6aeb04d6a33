// Module loggers: each module keeps one static Logger with its tag; lines go
// through the one process-wide FileLoggerEngine to standard error as
//   2016-11-30/14:05:09.123456 Trimmer WARN :message
#pragma once
#include <cstdint>
#include <cstdio>

enum LogLevel : int {
    kLogError = 0,
    kLogWarn = 1,
    kLogInfo = 2,
    kLogDebug = 3,
    kLogTrace = 4,
};

// The five-character name of a level ("ERROR", "WARN ", ...); "?????" for
// a level outside 0 to 4.
const char* logLevelName(int level);

class LoggerEngine {
public:
    virtual ~LoggerEngine() {}
    virtual int log(int level, const char* message, const char* tag) = 0;
};

class FileLoggerEngine : public LoggerEngine {
public:
    FileLoggerEngine(FILE* f, int32_t threshold) : file(f), level(threshold) {}
    // Flushes; closes the file unless it is standard error or output, which
    // must stay open for whatever the exit handlers still report.
    ~FileLoggerEngine() override;
    // One line, one fprintf call: lines from several threads never mix.
    int log(int level, const char* message, const char* tag) override;

    FILE* file;
    int32_t level;
};

// The process-wide engine on standard error at level 2; it exists before
// the first module logger is built, whatever the order of initialisation.
FileLoggerEngine& processLoggerEngine();

class Logger {
public:
    // Binds to the process-wide engine; a null tag ends the process (255).
    explicit Logger(const char* tag);
    // Binds again to the process-wide engine and takes its level.
    void attach();

    bool enabled(int lineLevel) const { return level >= lineLevel; }
    void log(int lineLevel, const char* message) const {
        if (level >= lineLevel) engine->log(lineLevel, message, tag);
    }
    // printf-style; the text is composed only when the line is written.
    __attribute__((format(printf, 3, 4))) void logf(int lineLevel, const char* fmt, ...) const;

    int32_t level;
    LoggerEngine* engine;
    const char* tag;
};
