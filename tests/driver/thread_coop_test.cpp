#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/sysutil.h"
#include "driver/thread_coop.h"

TEST(ThreadCoop, JoinWithoutThreadsKeepsOwnerShare) {
    thread_coop pool;
    pool.join();
    pool.join();
    EXPECT_EQ(pool.runningCount(), 1);
}

TEST(ThreadCoop, QueuedTasksWithoutThreadsRunOnlyInRunQueued) {
    thread_coop pool;
    std::atomic<int> done{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 5; i++) futures.push_back(pool.submit([&] { done++; }));
    EXPECT_EQ(pool.queuedCount(), 5u);
    EXPECT_EQ(done.load(), 0);
    pool.runQueued();
    EXPECT_EQ(done.load(), 5);
    for (auto& f : futures) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// A stage function that splits work into tasks, whose tasks split again,
// and waits for all of it: must finish with one pool thread and with many.
TEST(ThreadCoop, NestedWaitsNeverDeadlock) {
    for (int threads : {1, 2, 8}) {
        thread_coop pool;
        std::atomic<long> sum{0};
        for (int t = 0; t < threads - 1; t++) pool.spawn([] {});
        pool.spawn([&] {
            std::vector<std::future<long>> outer;
            for (int i = 0; i < 20; i++)
                outer.push_back(pool.submit([&pool, i] {
                    std::vector<std::future<long>> inner;
                    for (int j = 0; j < 10; j++) inner.push_back(pool.submit([i, j] { return long(i * 10 + j); }));
                    long s = 0;
                    for (auto& f : inner) s += pool.wait(f);
                    return s;
                }));
            for (auto& f : outer) sum += pool.wait(f);
        });
        pool.join();
        EXPECT_EQ(sum.load(), 199L * 200 / 2) << threads;
        EXPECT_EQ(pool.runningCount(), 1);
        EXPECT_EQ(pool.queuedCount(), 0u);
    }
}

// Tasks queued by a function that does not wait for them are still run by
// the pool before join returns, on whichever thread is free.
TEST(ThreadCoop, JoinServesTasksLeftBehind) {
    thread_coop pool;
    std::atomic<int> done{0};
    for (int t = 0; t < 4; t++)
        pool.spawn([&pool, &done] {
            for (int i = 0; i < 1000; i++) pool.enqueue(std::packaged_task<void()>([&done] { done++; }));
        });
    pool.join();
    EXPECT_EQ(done.load(), 4000);
    EXPECT_EQ(pool.queuedCount(), 0u);
    // The pool can run a second stage.
    pool.spawn([&] { pool.enqueue(std::packaged_task<void()>([&done] { done++; })); });
    pool.join();
    EXPECT_EQ(done.load(), 4001);
}

// runQueuedUnlessIdle runs the queue on the caller only while no pool thread
// sleeps. With two asleep, one task wakes one of them (the other sleeps on:
// nothing is left to wake it for), so the caller must leave the task alone.
TEST(ThreadCoop, RunQueuedUnlessIdleLeavesTasksToSleepers) {
    for (int sleepers : {0, 2}) {
        thread_coop pool;
        for (int t = 0; t < sleepers; t++) pool.spawn([] {});
        while (pool.sleepingCount() < sleepers) std::this_thread::yield();
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::future<std::thread::id>> futures;
        const int tasks = sleepers ? 1 : 20;
        for (int i = 0; i < tasks; i++) futures.push_back(pool.submit([] { return std::this_thread::get_id(); }));
        pool.runQueuedUnlessIdle();
        if (!sleepers) {
            EXPECT_EQ(pool.queuedCount(), 0u);
        }
        for (auto& f : futures) {
            if (sleepers)
                EXPECT_NE(f.get(), caller);
            else
                EXPECT_EQ(f.get(), caller);
        }
        pool.join();
    }
}

// Background tasks go to threads with nothing else to do: a thread waiting
// for its own tasks (runQueued) leaves them, a thread whose function has
// returned takes them after every ordinary task, and join serves them.
TEST(ThreadCoop, BackgroundTasksWaitForFreeThreads) {
    thread_coop pool;
    std::mutex mutex;
    std::vector<char> order;
    auto task = [&](char c) {
        return std::packaged_task<void()>([&, c] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(c);
        });
    };
    pool.enqueueBackground(task('b'));
    pool.enqueue(task('o'));
    pool.runQueued();
    EXPECT_EQ(order, std::vector<char>{'o'});
    // One free thread: ordinary work first, whenever it was queued.
    pool.enqueue(task('p'));
    pool.spawn([] {});
    pool.join();
    EXPECT_EQ(order, (std::vector<char>{'o', 'p', 'b'}));
    // Queued while a thread sleeps: it is woken for it.
    pool.spawn([] {});
    while (pool.sleepingCount() < 1) std::this_thread::yield();
    std::packaged_task<void()> last = task('c');
    std::future<void> done = last.get_future();
    pool.enqueueBackground(std::move(last));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    pool.join();
    EXPECT_EQ(order.back(), 'c');
}

// A background task whose owner has done the work is dropped unrun once it
// stands first in the queue; tasks behind one still needed wait their turn.
TEST(ThreadCoop, BackgroundTasksWhoseWorkIsDoneAreDropped) {
    thread_coop pool;
    std::atomic<int> ran{0};
    auto task = [&ran] { return std::packaged_task<void()>([&ran] { ran++; }); };
    auto doneEarly = std::make_shared<std::atomic<bool>>(false);
    auto doneLate = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 5; i++) pool.enqueueBackground(task(), doneEarly);
    pool.enqueueBackground(task());  // without a flag: always run
    for (int i = 0; i < 3; i++) pool.enqueueBackground(task(), doneLate);
    doneEarly->store(true);
    doneLate->store(true);
    pool.enqueueBackground(task());
    EXPECT_EQ(pool.backgroundCount(), 5u);  // the flagless one, the three behind it, the new one
    pool.spawn([] {});
    pool.join();
    EXPECT_EQ(pool.backgroundCount(), 0u);
    EXPECT_EQ(ran.load(), 5);  // tasks taken are run: their own flag check is their owner's
}

// Threads are kept between stages and carry later stages' functions: each
// join still waits for all of its stage's functions and the tasks they left,
// a stage with more functions than parked threads starts more, and parked
// threads take no task queued between stages.
TEST(ThreadCoop, KeptThreadsCarryLaterStages) {
    thread_coop pool;
    std::string why;
    ASSERT_TRUE(pool.startThreads(2, why)) << why;
    std::mutex mutex;
    std::set<std::thread::id> seen;
    size_t threadsBefore = 2;
    for (int functions : {2, 1, 5, 3}) {
        std::atomic<int> done{0};
        for (int f = 0; f < functions; f++)
            pool.spawn([&] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                pool.enqueue(std::packaged_task<void()>([&done] { done++; }));
                done++;
            });
        EXPECT_EQ(pool.threadCount(), size_t(functions));
        pool.join();
        EXPECT_EQ(done.load(), 2 * functions) << functions;
        EXPECT_EQ(pool.runningCount(), 1);
        EXPECT_EQ(pool.threadCount(), 0u);
        // No more system threads than the largest stage needed.
        threadsBefore = std::max(threadsBefore, size_t(functions));
        EXPECT_LE(seen.size(), threadsBefore) << functions;

        std::atomic<int> between{0};
        pool.enqueue(std::packaged_task<void()>([&between] { between++; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(between.load(), 0) << "a parked thread took a task";
        EXPECT_EQ(pool.queuedCount(), 1u);
        pool.runQueued();
        EXPECT_EQ(between.load(), 1);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(ThreadCoop, TaskExceptionReachesFuture) {
    thread_coop pool;
    auto f = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
    EXPECT_THROW(pool.wait(f), std::runtime_error);
}

TEST(ThreadCoop, DestroyedQueueBreaksPromises) {
    std::future<int> f;
    {
        thread_coop pool;
        f = pool.submit([] { return 1; });
    }
    try {
        f.get();
        FAIL() << "no exception";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(ThreadCoop, StartableThreads) {
    std::string why;
    EXPECT_TRUE(canStartThreads(16, why));
    EXPECT_EQ(why, "");
    EXPECT_TRUE(canStartThreads(0, why));
    // The system's own bound is far above what a run of this size needs.
    EXPECT_GT(systemThreadLimit(), 16);
}
