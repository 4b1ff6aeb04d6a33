#include <gtest/gtest.h>
#include <time.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/phasetimer.h"

namespace {
std::string report() {
    std::ostringstream out;
    dumpPhaseTimers(out, false);
    return out.str();
}

// The report line of one timer, without its newline; "" when absent.
std::string lineOf(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 2, name + ": ") == 0) return line;
    return "";
}
}  // namespace

TEST(PhaseTimer, LineFormatTruncatesToMilliseconds) {
    struct Case { const char* name; uint64_t user, sys, real, calls; const char* line; };
    const Case cases[] = {
        {"pt_fmt_a", 1234567, 999999, 4999999, 3, "pt_fmt_a: 3 calls 1.234 user 0.999 sys 4.999 real"},
        {"pt_fmt_b", 999, 0, 1000, 1, "pt_fmt_b: 1 calls 0.000 user 0.000 sys 0.001 real"},
        {"pt_fmt_c", 0, 0, 0, 0, "pt_fmt_c: 0 calls 0.000 user 0.000 sys 0.000 real"},
    };
    for (const Case& c : cases) {
        PhaseTimer* t = findPhaseTimer(c.name);
        t->user = c.user;
        t->sys = c.sys;
        t->real = c.real;
        t->calls = c.calls;
    }
    std::string text = report();
    for (const Case& c : cases) EXPECT_EQ(lineOf(text, c.name), c.line);
    // The overall line closes the report.
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last.rfind("overall: ", 0), 0u) << last;
    EXPECT_NE(last.find(" mem "), std::string::npos);
    for (const Case& c : cases) erasePhaseTimer(c.name);
    EXPECT_EQ(lineOf(report(), "pt_fmt_a"), "");
}

TEST(PhaseTimer, ReportInByteOrderOfNames) {
    findPhaseTimer("advance");
    findPhaseTimer("CRAMImpl::seek");
    std::string text = report();
    size_t upper = text.find("CRAMImpl::seek: "), lower = text.find("advance: ");
    ASSERT_NE(upper, std::string::npos);
    ASSERT_NE(lower, std::string::npos);
    EXPECT_LT(upper, lower);
    erasePhaseTimer("advance");
    erasePhaseTimer("CRAMImpl::seek");
}

TEST(PhaseTimer, ScopeCountsOnceAndSurvivesExceptions) {
    PhaseTimer* t = findPhaseTimer("pt_scope");
    EXPECT_EQ(findPhaseTimer("pt_scope"), t);
    t->calls = 0;
    {
        PhaseTimer::Scope s(t);
        s.stop();
        s.stop();
    }
    EXPECT_EQ(t->calls.load(), 1u);
    try {
        PhaseTimer::Scope s(t);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(t->calls.load(), 2u);
    {
        PhaseTimer::Scope none(nullptr);
        EXPECT_FALSE(none.running);
    }
    for (int i = 0; i < 3; ++i) {
        PHASE_TIMER_SCOPE(site, "pt_scope");
    }
    EXPECT_EQ(t->calls.load(), 5u);
}

// Scopes of one timer from many threads: every call is counted.
TEST(PhaseTimer, ConcurrentScopesLoseNoCalls) {
    const int threads = 8, perThread = 125000;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([] {
            for (int k = 0; k < perThread; ++k) {
                PHASE_TIMER_SCOPE(loop, "pt_hot_loop");
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(findPhaseTimer("pt_hot_loop")->calls.load(), uint64_t(threads) * perThread);
}

TEST(PhaseTimer, PrintWithPrefix) {
    findPhaseTimer("pt_print")->calls = 2;
    testing::internal::CaptureStderr();
    printPhaseTimers(false, "shard 3");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("shard 3\tpt_print: 2 calls 0.000 user"), std::string::npos) << err;
    EXPECT_EQ(err.find("overall:"), std::string::npos);
}

// Clearing invalidates every timer pointer, so it runs in a child process.
TEST(PhaseTimer, ClearEmptiesTheRegistry) {
    EXPECT_EXIT(
        {
            findPhaseTimer("pt_clear");
            std::ostringstream out;
            dumpPhaseTimers(out, true);
            bool had = lineOf(out.str(), "pt_clear") != "";
            exit(had && lineOf(report(), "pt_clear") == "" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

namespace {
// Spins until the calling thread has used `micros` more of CPU time.
void spinCpu(long micros) {
    timespec a, b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    } while ((b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000 < micros);
}
}  // namespace

// Back-to-back scopes share readings of the thread's times: what they add up
// to is still the thread's time over the loop (the kernel's figures move on
// in ticks of a few milliseconds, so a few ticks may fall between scopes or
// outside the loop), and a long scope takes its own reading.
TEST(PhaseTimer, SharedReadingsAddUpToTheThreadsTime) {
    struct Case { const char* name; int scopes; long spinMicros; };
    const Case cases[] = {
        {"pt_share_short", 4000, 25},  // boundaries closer than a reading is shared
        {"pt_share_mixed", 400, 250},
        {"pt_share_long", 4, 40000},  // each scope spans several ticks
    };
    for (const Case& c : cases) {
        PhaseTimer* t = findPhaseTimer(c.name);
        TimeSample before, after;
        takeTimeSample(&before);
        for (int i = 0; i < c.scopes; ++i) {
            PhaseTimer::Scope scope(t);
            spinCpu(c.spinMicros);
            if (i % 3 == 0) {
                PhaseTimer::Scope inner(t);  // nested: shares its outer scope's boundaries
            }
        }
        takeTimeSample(&after);
        const uint64_t thread = (after.user + after.sys) - (before.user + before.sys);
        const uint64_t timed = t->user.load() + t->sys.load();
        const uint64_t spun = uint64_t(c.scopes) * uint64_t(c.spinMicros);
        EXPECT_EQ(uint64_t(c.scopes + (c.scopes + 2) / 3), t->calls.load()) << c.name;
        EXPECT_GE(thread + 12000, spun) << c.name;
        // Each scope's figures are differences of readings taken in order:
        // never more than the thread used, never wrapped below zero.
        EXPECT_LE(timed, 2 * thread) << c.name;  // nested scopes count twice at most
        EXPECT_GE(timed + 16000, thread) << c.name;
        EXPECT_GE(t->real.load(), spun) << c.name;
        erasePhaseTimer(c.name);
    }
}
