// Named timers of user, system and wall time and call counts. A call site
// looks its timer up once and brackets each step with a PhaseTimer::Scope:
//
//   PHASE_TIMER_SCOPE(scope, "calc_region");
//
// After the first lookup a scope takes no lock and allocates nothing, so
// timers can wrap inner loops.
#pragma once
#include <atomic>
#include <cstdint>
#include <ostream>

// Microseconds of user CPU, system CPU and wall-clock time.
struct TimeSample {
    uint64_t user = 0;
    uint64_t sys = 0;
    uint64_t real = 0;
};

// User and system time of the calling thread, wall time of the clock; a
// failing query leaves its figures at 0.
void takeTimeSample(TimeSample* sample);

// The same for the boundaries of timed scopes: a boundary with no tick of
// the coarse clock since the thread's last reading shares that reading of
// the user and system times (the kernel moves them on only at ticks, and at
// switches, whose time the next reading catches up on); the wall time is
// always read afresh.
void takeScopeSample(TimeSample* sample);

class PhaseTimer {
public:
    // A timed scope; its destructor stops it, so a scope left by an
    // exception is still counted.
    class Scope {
    public:
        explicit Scope(PhaseTimer* t) : timer(t) {
            if (timer) {
                takeScopeSample(&start);
                running = true;
            }
        }
        ~Scope() { stop(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // Adds the elapsed times and one call to the timer; only once.
        void stop();

        PhaseTimer* timer;
        TimeSample start;
        bool running = false;
        TimeSample stopSample;
    };

    // Each counter is updated by its own atomic add: concurrent scopes never
    // lose time or calls (the four are not updated as one unit).
    std::atomic<uint64_t> user{0};
    std::atomic<uint64_t> sys{0};
    std::atomic<uint64_t> real{0};
    std::atomic<uint64_t> calls{0};
};

// The timer of this name, created (all zeros) on first use. Pointers stay
// valid until the registry is cleared. Throws std::system_error when the
// registry mutex cannot be locked.
PhaseTimer* findPhaseTimer(const char* name);

// Every timer's line in byte order of the names, then the overall line of
// the process; empties the registry afterwards when clear is set.
void dumpPhaseTimers(std::ostream& out, bool clear);

// Every timer's line on standard error, each after prefix and a tab when
// prefix is not null; no overall line.
void printPhaseTimers(bool clear, const char* prefix);

void erasePhaseTimer(const char* name);

// A scope named `var` over the timer `name`, looked up once per call site.
#define PHASE_TIMER_SCOPE(var, name)                                   \
    static PhaseTimer* const var##_phase_timer_ = findPhaseTimer(name); \
    PhaseTimer::Scope var(var##_phase_timer_)
