// The run's thread pool: whole functions on their own threads (a stage, the
// merger, the workers) plus a queue of small tasks that every waiting thread
// helps to run, so no thread sits idle while work is queued. A thread whose
// stage is joined is kept, parked, and carries a function of a later stage:
// starting and ending system threads (their stacks given back and faulted
// in again) costs more than a short stage. A parked thread serves nothing,
// so between stages the pool acts as one without threads.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class PhaseTimer;

// Whether `count` threads can exist at once beside the caller: starts them
// (each waits until all are started or one could not be), then joins them.
// On failure `error` holds the system's reason.
bool canStartThreads(int count, std::string& error);

class thread_coop {
public:
    explicit thread_coop(PhaseTimer* idleTimer = nullptr);
    // Ends the parked threads; the owner has joined the last stage.
    ~thread_coop();
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Runs fn on a parked thread, or on a new one when none is parked; the
    // thread then serves the queue until every spawned function has
    // returned, the owner joins and the queue is empty. Throws
    // std::system_error when a thread cannot be started.
    void spawn(std::function<void()> fn);
    // Starts parked threads until `count` exist, all at once: false, with
    // the system's reason in `error`, when one cannot be started.
    bool startThreads(int count, std::string& error);
    // The body of every pool thread.
    void run(std::function<void()> fn);
    // Ends a stage: waits until every thread spawned since the last join
    // has done with it (parked again).
    void join();
    // Queues a task; the caller keeps its future.
    void enqueue(std::packaged_task<void()> task);
    // Queues a task for threads with nothing else to do: a thread whose
    // function has returned takes it when no task of enqueue waits, and a
    // thread waiting for its own tasks never does. For work whose owner
    // does it itself when no one else has (or one that can wait). Once
    // `done` is set (the owner did the work), the task is dropped unrun the
    // next time it stands first in the queue, so tasks that owners overtake
    // while every thread is busy do not pile up until the end of the run.
    void enqueueBackground(std::packaged_task<void()> task,
                           std::shared_ptr<const std::atomic<bool>> done = nullptr);
    // Runs queued tasks (anyone's) on the calling thread until none is left.
    void runQueued();
    // The same while no pool thread sleeps: a sleeping thread is woken for
    // queued work, so a caller whose own progress holds up the run (a worker
    // about to wait for one task of its own) leaves the rest to it rather
    // than take on someone else's long task.
    void runQueuedUnlessIdle();

    // Queues fn and returns the future of its result.
    template <class F>
    auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        if constexpr (std::is_void_v<R>) {
            std::packaged_task<void()> task(std::forward<F>(fn));
            auto future = task.get_future();
            enqueue(std::move(task));
            return future;
        } else {
            std::packaged_task<R()> inner(std::forward<F>(fn));
            auto future = inner.get_future();
            enqueue(std::packaged_task<void()>([t = std::move(inner)]() mutable { t(); }));
            return future;
        }
    }
    // Waits for one of our own tasks, running queued work first so that a
    // single thread never waits on a task only it could run.
    template <class T>
    T wait(std::future<T>& future) {
        runQueued();
        return future.get();
    }

    // Functions still running plus the owner's share (1 between stages).
    int32_t runningCount();
    size_t queuedCount();  // tasks of enqueue
    size_t backgroundCount();  // tasks of enqueueBackground still held
    // Pool threads asleep for want of queued work.
    int32_t sleepingCount();
    // Threads started for the current stage (their number during a stage).
    size_t threadCount();

private:
    // The life of one kept thread: fn (none: park first), then each
    // function handed to it, until the pool closes.
    void carry(std::function<void()> fn);
    void startCarrier(std::function<void()> fn);
    void waitIdle(std::unique_lock<std::mutex>& lock);
    std::packaged_task<void()> takeFront();
    std::packaged_task<void()> takeBackground();
    // Runs queued tasks on the calling thread until none is left (or, with
    // unlessIdle, until a pool thread sleeps).
    void drainQueue(bool unlessIdle);

    std::vector<std::thread> carriers;  // every thread the pool started
    std::vector<std::function<void()>> handed;  // spawned, for a parked thread to take
    int32_t available = 0;       // threads without a function, less the functions handed to them
    int32_t busy = 0;            // spawned functions whose thread has not parked again
    int32_t stageFunctions = 0;  // functions spawned since the last join
    bool closing = false;
    std::condition_variable parkWake;   // parked threads: a function is handed, or the pool closes
    std::condition_variable stageDone;  // the owner in join: busy fell to 0
    int32_t running = 1;
    std::list<std::packaged_task<void()>> tasks;
    struct BackgroundTask {
        std::packaged_task<void()> task;
        std::shared_ptr<const std::atomic<bool>> done;
    };
    // Drops the tasks at the front whose owner has done their work.
    void dropDoneBackground();
    std::list<BackgroundTask> background;
    std::mutex mutex;
    std::condition_variable wake;
    PhaseTimer* idleTimer;
    int32_t sleepers = 0;  // threads waiting on `wake`
};
