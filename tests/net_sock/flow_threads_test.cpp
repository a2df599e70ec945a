// The pool of flow threads: every job gets a thread of its own at once (a
// flow never waits for another to end), each runs once, and the threads kept
// waiting stay at the pool's spare count.
#include "engine/net_sock/flow_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or 10 s have passed.
template <typename Cond>
bool eventually(Cond cond) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

constexpr std::size_t kStack = 256 * 1024;

TEST(FlowThreads, JobsThatNeverEndRunAllAtOnceBeyondTheSpares) {
    // Flows are long: more of them than threads waiting must still all run,
    // none queued behind a busy thread.
    auto pool = FlowThreads::make(2, kStack);
    constexpr int kJobs = 12;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    for (int round = 0; round < 2; ++round) {
        // The second round finds threads waiting from the first.
        {
            std::lock_guard<std::mutex> lock(m);
            release = false;
        }
        running = 0;
        for (int i = 0; i < kJobs; ++i)
            ASSERT_TRUE(pool->run([&] {
                ++running;
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return release; });
                ++done;
            }));
        EXPECT_TRUE(eventually([&] { return running.load() == kJobs; }))
            << "round " << round << ": " << running.load() << " of " << kJobs << " running";
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(eventually([&] { return done.load() == (round + 1) * kJobs; }));
        EXPECT_TRUE(eventually([&] { return pool->waiting() == 2; }));
    }
    pool->close();
}

TEST(FlowThreads, EachJobRunsOnceAndTheSparesStayBounded) {
    auto pool = FlowThreads::make(3, kStack);
    std::atomic<int> runs{0};
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(pool->run([&] { ++runs; }));
        if (i % 7 == 0)
            std::this_thread::sleep_for(2ms);  // both: threads waiting, and none yet
    }
    ASSERT_TRUE(eventually([&] { return runs.load() == 60; }));
    // Threads that ended their job wait while fewer than three do; the rest end.
    EXPECT_TRUE(eventually([&] { return pool->waiting() == 3; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool->waiting(), 3u);
    EXPECT_EQ(runs.load(), 60);
    pool->close();
}

TEST(FlowThreads, ClosingEndsTheWaitingThreadsAndLetsRunningJobsFinish) {
    auto pool = FlowThreads::make(2, kStack);
    std::weak_ptr<FlowThreads> alive = pool;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> finished{false};
    ASSERT_TRUE(pool->run([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        finished = true;
    }));
    // One spare is started after each job handed.
    ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
    pool->close();
    EXPECT_EQ(pool->waiting(), 0u);
    // A job after the close still runs, on a thread of its own.
    std::atomic<bool> late{false};
    ASSERT_TRUE(pool->run([&] { late = true; }));
    EXPECT_TRUE(eventually([&] { return late.load(); }));
    pool.reset();
    // The running job's thread still holds the pool; the waiting ones left.
    EXPECT_FALSE(alive.expired());
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
    // Every thread gone: the pool with them.
    EXPECT_TRUE(eventually([&] { return alive.expired(); }));
}

}  // namespace
