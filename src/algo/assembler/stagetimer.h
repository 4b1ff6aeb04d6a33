// Back-to-back timed stages of one step: one time sample at each boundary
// ends a stage and starts the next, where a scope per stage would take two.
// The clock query is a system call that costs about as much as a small
// stage of a short region's assembly.
//
//   StageTimer stages;
//   STAGE_TIMER_BEGIN(stages, "build");
//   ...
//   STAGE_TIMER_BEGIN(stages, "clean");   // ends "build"
//   ...                                   // the destructor ends "clean"
#pragma once
#include "driver/phasetimer.h"

class StageTimer {
public:
    StageTimer() = default;
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;
    // Ends the running stage, also when an exception leaves the step.
    ~StageTimer() { begin(nullptr); }

    // Ends the running stage (if any) and starts one on `next` (none: null).
    void begin(PhaseTimer* next) {
        if (!running_ && !next) return;
        TimeSample now;
        takeScopeSample(&now);
        if (running_) {
            running_->user.fetch_add(now.user - start_.user, std::memory_order_relaxed);
            running_->sys.fetch_add(now.sys - start_.sys, std::memory_order_relaxed);
            running_->real.fetch_add(now.real - start_.real, std::memory_order_relaxed);
            running_->calls.fetch_add(1, std::memory_order_relaxed);
        }
        running_ = next;
        start_ = now;
    }

private:
    PhaseTimer* running_ = nullptr;
    TimeSample start_;
};

// Starts the stage of timer `name` on `stages` (looked up once per call site).
#define STAGE_TIMER_BEGIN(stages, name)                                \
    do {                                                               \
        static PhaseTimer* const stage_timer_ = findPhaseTimer(name);  \
        (stages).begin(stage_timer_);                                  \
    } while (0)
