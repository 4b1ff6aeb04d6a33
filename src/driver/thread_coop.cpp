/*
 * Runs a stage's functions on threads that outlive the stage, and lets each thread work off queued
 * tasks once its own function is done. spawn hands a function to a parked thread or starts one;
 * carry is the thread's outer loop, run its work within one stage, and join waits until the
 * stage's threads are all back. One mutex guards the queues and counters. Threads without tasks
 * sleep on wake, threads between stages on parkWake, and the joiner on stageDone.
 */
#include "driver/thread_coop.h"

#include "driver/phasetimer.h"

#include <exception>
#include <system_error>

thread_coop::thread_coop(PhaseTimer* timer) : idleTimer(timer) {}

// Tasks still queued are destroyed here, which breaks their promises. A
// stage left unjoined ends the process, as a joinable thread's destructor
// would.
thread_coop::~thread_coop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (busy > 0) std::terminate();
        // Set under the mutex, so a thread cannot test it, miss the change and then go to sleep
        // past the notification.
        closing = true;
    }
    parkWake.notify_all();
    for (std::thread& t : carriers) t.join();
}

// Under mutex.
void thread_coop::startCarrier(std::function<void()> fn) {
    carriers.emplace_back([this, f = std::move(fn)]() mutable { carry(std::move(f)); });
}

void thread_coop::spawn(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex);
    running += 1;
    busy += 1;
    stageFunctions += 1;
    // available is lowered here, not when the thread wakes, so two quick spawns cannot count on
    // the same parked thread.
    if (available > 0) {
        available--;
        handed.push_back(std::move(fn));
        lock.unlock();
        parkWake.notify_one();
        return;
    }
    try {
        startCarrier(std::move(fn));
    } catch (...) {
        // No thread came to be, so the counts are taken back; otherwise join would wait for a
        // function that never runs.
        running -= 1;
        busy -= 1;
        stageFunctions -= 1;
        throw;
    }
}

bool thread_coop::startThreads(int count, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    try {
        // Threads already there count towards count. An empty function sends a new one straight to
        // parking, and it is counted as available here because carry does so only after real work.
        while (int(carriers.size()) < count) {
            startCarrier(nullptr);
            available++;
        }
    } catch (const std::system_error& e) {
        error = e.code().message();
        return false;
    }
    return true;
}

void thread_coop::carry(std::function<void()> fn) {
    for (;;) {
        const bool carried = bool(fn);
        if (carried) {
            run(std::move(fn));
            fn = nullptr;  // what it holds goes before join returns
        }
        // Free in the same step as done: a stage spawned right after the
        // join hands its functions to this thread.
        std::unique_lock<std::mutex> lock(mutex);
        if (carried) {
            available++;
            if (--busy == 0) stageDone.notify_all();
        }
        parkWake.wait(lock, [this] { return closing || !handed.empty(); });
        // Handed functions go first, even while closing; a thread leaves only when there are none.
        if (handed.empty()) return;  // closing
        fn = std::move(handed.back());
        handed.pop_back();
    }
}

void thread_coop::run(std::function<void()> fn) {
    fn();
    std::unique_lock<std::mutex> lock(mutex);
    // The last function to end wakes all sleepers, so that they see running at 0 and leave the
    // stage.
    if (--running <= 0) wake.notify_all();
    for (;;) {
        while (tasks.empty() && background.empty()) {
            // While any function still runs it may queue more tasks, so an empty queue alone is no
            // reason to leave.
            if (running < 1) return;
            waitIdle(lock);
        }
        // Background work is taken only when no ordinary task waits.
        std::packaged_task<void()> task = tasks.empty() ? takeBackground() : takeFront();
        lock.unlock();
        // Run without the mutex, so a task may itself enqueue. What it throws ends up in its
        // future, not in this thread.
        task();
        lock.lock();
    }
}

void thread_coop::join() {
    std::unique_lock<std::mutex> lock(mutex);
    if (--running <= 0) wake.notify_all();
    // Waits for busy, not running: running may be 0 while threads still work on the last tasks.
    stageDone.wait(lock, [this] { return busy == 0; });
    stageFunctions = 0;
    // Takes back the count given up above, so that the next stage's threads do not leave before
    // its join.
    running += 1;
}

void thread_coop::enqueue(std::packaged_task<void()> task) {
    bool wakeOne;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Sleepers only wait on an empty queue: the empty -> non-empty
        // transition wakes one, and each thread that takes a task while more
        // are queued wakes the next (waking all at once for every small task
        // costs more than the tasks themselves).
        wakeOne = tasks.empty() && sleepers > 0;
        tasks.push_back(std::move(task));
    }
    if (wakeOne) wake.notify_one();
}

// Needs the mutex held and a non-empty tasks queue. Background entries also count as work left for
// another sleeper.
std::packaged_task<void()> thread_coop::takeFront() {
    std::packaged_task<void()> task = std::move(tasks.front());
    tasks.pop_front();
    if (!(tasks.empty() && background.empty()) && sleepers > 0) wake.notify_one();
    return task;
}

// Under mutex. Only looks at the front: a done entry behind a live one stays until it gets there.
// Entries without a flag are never dropped. A dropped task never runs, and its future reports a
// broken promise.
void thread_coop::dropDoneBackground() {
    while (!background.empty() && background.front().done &&
           background.front().done->load(std::memory_order_acquire))
        background.pop_front();
}

void thread_coop::enqueueBackground(std::packaged_task<void()> task,
                                    std::shared_ptr<const std::atomic<bool>> done) {
    bool wakeOne;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropDoneBackground();
        // Judged after the drop, so a queue that held only done entries counts as empty.
        wakeOne = tasks.empty() && background.empty() && sleepers > 0;
        background.push_back(BackgroundTask{std::move(task), std::move(done)});
    }
    if (wakeOne) wake.notify_one();
}

std::packaged_task<void()> thread_coop::takeBackground() {
    std::packaged_task<void()> task = std::move(background.front().task);
    background.pop_front();
    if (!background.empty() && sleepers > 0) wake.notify_one();
    return task;
}

void thread_coop::runQueued() { drainQueue(false); }

void thread_coop::runQueuedUnlessIdle() { drainQueue(true); }

void thread_coop::drainQueue(bool unlessIdle) {
    std::unique_lock<std::mutex> lock(mutex);
    // Checked before each task: with unlessIdle the caller stops as soon as some thread sleeps and
    // could take the rest. Background tasks are left alone.
    while (!tasks.empty() && !(unlessIdle && sleepers > 0)) {
        std::packaged_task<void()> task = takeFront();
        lock.unlock();
        task();
        lock.lock();
    }
}

// May return without cause, so the caller must test its condition again, as the loop in run does.
// sleepers changes only under the mutex, which lets enqueue rely on it.
void thread_coop::waitIdle(std::unique_lock<std::mutex>& lock) {
    PhaseTimer::Scope scope(idleTimer);
    sleepers++;
    wake.wait(lock);
    sleepers--;
}

int32_t thread_coop::runningCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

size_t thread_coop::queuedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return tasks.size();
}

size_t thread_coop::backgroundCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return background.size();
}

int32_t thread_coop::sleepingCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return sleepers;
}

size_t thread_coop::threadCount() {
    std::lock_guard<std::mutex> lock(mutex);
    // Functions spawned since the last join; one that has ended still counts.
    return size_t(stageFunctions);
}

bool canStartThreads(int count, std::string& error) {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::vector<std::thread> threads;
    threads.reserve(size_t(count > 0 ? count : 0));
    bool ok = true;
    try {
        for (int i = 0; i < count; i++)
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                // Each thread waits here until all were tried, so the count exists at the same
                // time rather than one after another.
                released.wait(lock, [&] { return done; });
            });
    } catch (const std::system_error& e) {
        error = e.code().message();
        ok = false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Reached after a failure too: the threads that did start must be released before they can
        // be joined.
        done = true;
    }
    released.notify_all();
    for (std::thread& t : threads) t.join();
    return ok;
}
