/*
 * Checks the logger from both ends: the text FileLoggerEngine writes to a stdio stream, and the
 * messages a Logger passes on to its engine. RecordingEngine takes the place of the process-wide
 * engine, so level filtering and printf-style formatting can be compared as plain strings with no
 * timestamp. The null-tag case is a death test, because that constructor call ends the process
 * that makes it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/logger.h"

namespace {
// "YYYY-MM-DD/hh:mm:ss.uuuuuu " followed by rest, exactly.
bool stampedLine(const std::string& line, const std::string& rest) {
    // A '0' stands for any digit and every other character for itself. The size check has to come
    // first, since the loop indexes line by positions of shape.
    const std::string shape = "0000-00-00/00:00:00.000000 ";
    if (line.size() != shape.size() + rest.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !isdigit((unsigned char)line[i]) : line[i] != shape[i]) return false;
    return line.compare(shape.size(), std::string::npos, rest) == 0;
}

struct RecordingEngine : LoggerEngine {
    std::vector<std::string> lines;
    int log(int level, const char* message, const char* tag) override {
        lines.push_back(std::string(tag) + "/" + logLevelName(level) + "/" + message);
        return 0;
    }
};
}  // namespace

TEST(Logger, LineFormat) {
    FILE* f = tmpfile();
    ASSERT_TRUE(f);
    FileLoggerEngine engine(f, kLogInfo);
    EXPECT_GT(engine.log(kLogWarn, "low coverage", "Trimmer"), 0);
    // Level names are padded to five characters, so WARN has a space before the colon and ERROR
    // has none.
    engine.log(kLogError, "x", "HCAssembler");
    fflush(f);
    rewind(f);
    char line[256];
    ASSERT_TRUE(fgets(line, sizeof line, f));
    EXPECT_TRUE(stampedLine(line, "Trimmer WARN :low coverage\n")) << line;
    ASSERT_TRUE(fgets(line, sizeof line, f));
    EXPECT_TRUE(stampedLine(line, "HCAssembler ERROR:x\n")) << line;
    // The engine closes a file of its own.
}

TEST(Logger, ProcessLevelFiltersDebugAndTrace) {
    Logger logger("Haplotyper");
    EXPECT_EQ(logger.level, 2);
    EXPECT_EQ(logger.engine, &processLoggerEngine());
    EXPECT_STREQ(logger.tag, "Haplotyper");
    RecordingEngine rec;
    logger.engine = &rec;
    for (int level = kLogError; level <= kLogTrace; ++level) logger.log(level, "m");
    logger.logf(kLogInfo, "%d reads on %s", 12, "chr1");
    logger.logf(kLogDebug, "%s", "hidden");
    std::vector<std::string> expect = {"Haplotyper/ERROR/m", "Haplotyper/WARN /m",
                                       "Haplotyper/INFO /m", "Haplotyper/INFO /12 reads on chr1"};
    EXPECT_EQ(rec.lines, expect);
    EXPECT_FALSE(logger.enabled(kLogDebug));
    // All 2000 characters must arrive, so logf may not cut its text at a smaller buffer.
    std::string longText(2000, 'z');
    logger.logf(kLogWarn, "%s", longText.c_str());
    EXPECT_EQ(rec.lines.back(), "Haplotyper/WARN /" + longText);
    // attach replaces the pointer to rec with the process engine again.
    logger.attach();
    EXPECT_EQ(logger.engine, &processLoggerEngine());
}

TEST(LoggerDeathTest, NullTagEndsTheProcess) {
    EXPECT_EXIT({ Logger bad(nullptr); }, testing::ExitedWithCode(255),
                R"([0-9]\.[0-9]{6} INIT ERROR:Initial logger with NULL tag\.)");
}
