#include "driver/phasetimer.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {
uint64_t microseconds(const timeval& tv) {
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

uint64_t wallClockMicros() {
    timeval tv;
    return gettimeofday(&tv, nullptr) == 0 ? microseconds(tv) : 0;
}

// The last reading of this thread's user and system times, with the wall
// clock and the coarse clock's tick just before it was taken.
struct UsageReading {
    uint64_t user = 0;
    uint64_t sys = 0;
    uint64_t real = 0;  // 0: no reading to share
    int64_t tick = 0;
};
thread_local UsageReading t_lastReading;

// The kernel moves a thread's user and system times on only at its scheduler
// ticks and switches (tick-based accounting: the figures are the tick counts
// scaled to the runtime noted at those events), yet each reading is a system
// call, as costly as a short timed step. So every scope boundary within one
// tick of the coarse clock shares the thread's first reading in it: a fresh
// reading could differ only by what the kernel noted since (at a switch, or
// at this processor's tick when it lags the clock's), which the next fresh
// reading counts instead, so time moves between neighbouring scopes by no
// more than the tick the figures are counted in anyway.
int64_t coarseTick() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct PhaseRegistry {
    std::mutex mutex;
    std::map<std::string, PhaseTimer> timers;
};

// Never freed: a worker may still stop a scope while the process exits
// after a failed stage, and must not touch a destroyed map.
PhaseRegistry& phaseRegistry() {
    static PhaseRegistry* r = new PhaseRegistry;
    return *r;
}

// Wall clock when the program started; user and system start at 0.
const TimeSample& startSample() {
    static const TimeSample s = [] {
        TimeSample t;
        t.real = wallClockMicros();
        return t;
    }();
    return s;
}

// Taken by a static initialiser, before the entry point runs.
[[maybe_unused]] const TimeSample& g_startAtLoad = startSample();

// Seconds and milliseconds, truncated.
void splitSeconds(uint64_t us, unsigned long long& sec, unsigned long long& ms) {
    sec = us / 1000000u;
    ms = (us % 1000000u) / 1000u;
}

std::string timerLine(const std::string& name, const PhaseTimer& t) {
    unsigned long long us, um, ss, sm, rs, rm;
    splitSeconds(t.user.load(std::memory_order_relaxed), us, um);
    splitSeconds(t.sys.load(std::memory_order_relaxed), ss, sm);
    splitSeconds(t.real.load(std::memory_order_relaxed), rs, rm);
    char buf[1024];
    snprintf(buf, sizeof buf, "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
             name.c_str(), (unsigned long long)t.calls.load(std::memory_order_relaxed), us, um,
             ss, sm, rs, rm);
    return buf;
}

std::string overallLine() {
    unsigned long long mem = 0, user = 0, sys = 0, real = 0;
    const TimeSample& start = startSample();
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        mem = (unsigned long long)ru.ru_maxrss * 1024u;
        user = microseconds(ru.ru_utime) - start.user;
        sys = microseconds(ru.ru_stime) - start.sys;
    }
    if (uint64_t now = wallClockMicros()) real = now - start.real;
    unsigned long long us, um, ss, sm, rs, rm;
    splitSeconds(user, us, um);
    splitSeconds(sys, ss, sm);
    splitSeconds(real, rs, rm);
    char buf[1024];
    snprintf(buf, sizeof buf, "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
             mem, us, um, ss, sm, rs, rm);
    return buf;
}
}  // namespace

namespace {
// This thread's user and system times into the sample; false (and zeros)
// when the query fails.
bool readThreadUsage(TimeSample* sample) {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        sample->user = microseconds(ru.ru_utime);
        sample->sys = microseconds(ru.ru_stime);
        return true;
    }
    sample->user = sample->sys = 0;
    return false;
}
}  // namespace

void takeTimeSample(TimeSample* sample) {
    readThreadUsage(sample);
    sample->real = wallClockMicros();
}

void takeScopeSample(TimeSample* sample) {
    UsageReading& last = t_lastReading;
    const uint64_t real = wallClockMicros();
    const int64_t tick = coarseTick();
    sample->real = real;
    if (last.real != 0 && real >= last.real && tick == last.tick && tick != -1) {
        sample->user = last.user;
        sample->sys = last.sys;
        return;
    }
    if (readThreadUsage(sample))
        last = {sample->user, sample->sys, real, tick};
    else
        last.real = 0;
}

void PhaseTimer::Scope::stop() {
    if (!running || !timer) return;
    takeScopeSample(&stopSample);
    timer->user.fetch_add(stopSample.user - start.user, std::memory_order_relaxed);
    timer->sys.fetch_add(stopSample.sys - start.sys, std::memory_order_relaxed);
    timer->real.fetch_add(stopSample.real - start.real, std::memory_order_relaxed);
    timer->calls.fetch_add(1, std::memory_order_relaxed);
    running = false;
}

PhaseTimer* findPhaseTimer(const char* name) {
    PhaseRegistry& r = phaseRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return &r.timers[name];
}

void dumpPhaseTimers(std::ostream& out, bool clear) {
    PhaseRegistry& r = phaseRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [name, timer] : r.timers) out << timerLine(name, timer);
    out << overallLine();
    if (clear) r.timers.clear();
}

void printPhaseTimers(bool clear, const char* prefix) {
    PhaseRegistry& r = phaseRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [name, timer] : r.timers) {
        if (prefix)
            fprintf(stderr, "%s\t%s", prefix, timerLine(name, timer).c_str());
        else
            fputs(timerLine(name, timer).c_str(), stderr);
    }
    if (clear) r.timers.clear();
}

void erasePhaseTimer(const char* name) {
    PhaseRegistry& r = phaseRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.timers.erase(name);
}
