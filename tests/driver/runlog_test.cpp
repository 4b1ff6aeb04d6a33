/*
 * Checks that runLogPrintf() writes to stderr at once by default, and that after keepRunLog(true)
 * its text is held until takeRunLog() returns it and empties the store.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "driver/runlog.h"

TEST(RunLog, KeptOrWrittenAtOnce) {
    testing::internal::CaptureStderr();
    runLogPrintf("input file size: %ld\n", 12L);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "input file size: 12\n");

    keepRunLog(true);
    testing::internal::CaptureStderr();
    runLogPrintf("a %d\n", 1);
    std::string longLine(1000, 'x');
    runLogPrintf("%s\n", longLine.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(takeRunLog(), "a 1\n" + longLine + "\n");
    EXPECT_EQ(takeRunLog(), "");

    // Lines from many threads all arrive whole.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 1000; ++i) runLogPrintf("thread %d line %d\n", t, i);
        });
    for (auto& th : threads) th.join();
    std::string all = takeRunLog();
    size_t lines = 0;
    // 8 threads of 1000 lines make 8000; ++at steps past the match just counted.
    for (size_t at = 0; (at = all.find("line ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 8000u);
    // Puts back direct writing for whatever runs next in this process.
    keepRunLog(false);
}
