#include "engine/net_sock/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A gate that tasks wait on until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait(guard, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(TaskQueueTest, DestructorRunsEveryQueuedTaskFirst) {
    std::atomic<int> ran{0};
    {
        TaskQueue queue(2);
        for (int i = 0; i < 200; ++i)
            queue.push([&ran] {
                std::this_thread::sleep_for(100us);
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 200);
}

TEST(TaskQueueTest, ThrowingTaskIsReportedAndTheWorkerGoesOn) {
    std::thread::id first;
    std::thread::id second;
    std::promise<void> done;
    testing::internal::CaptureStderr();
    {
        TaskQueue queue(1);
        queue.push([&first] {
            first = std::this_thread::get_id();
            throw std::runtime_error("boom at 7");
        });
        queue.push(TaskQueue::Task());  // an empty task throws as well
        queue.push([&second, &done] {
            second = std::this_thread::get_id();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Exception in thread: boom at 7\n"), std::string::npos) << err;
    int reports = 0;
    for (auto at = err.find("Exception in thread: "); at != std::string::npos;
         at = err.find("Exception in thread: ", at + 1))
        ++reports;
    EXPECT_EQ(reports, 2) << "the empty task is reported as well: " << err;
    EXPECT_EQ(first, second);
}

TEST(TaskQueueTest, TaskBeyondTheWorkerCountWaitsForAFreeWorker) {
    constexpr int kWorkers = 30;
    Gate gate;
    std::atomic<int> started{0};
    std::promise<void> last_started;
    TaskQueue queue(kWorkers);
    for (int i = 0; i < kWorkers; ++i)
        queue.push([&] {
            ++started;
            gate.wait();
        });
    queue.push([&] { last_started.set_value(); });
    auto last = last_started.get_future();
    for (int i = 0; i < 1000 && started.load() < kWorkers; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started.load(), kWorkers);
    EXPECT_EQ(last.wait_for(200ms), std::future_status::timeout);
    gate.open();
    EXPECT_EQ(last.wait_for(10s), std::future_status::ready);
}

TEST(TaskQueueTest, PushAfterStopThrowsAndNeverRuns) {
    std::atomic<bool> ran{false};
    TaskQueue queue(3);
    queue.stop();
    try {
        queue.push([&ran] { ran = true; });
        FAIL() << "push after stop must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TaskQueue is stopped.");
    }
    queue.stop();  // a second stop does nothing
    EXPECT_FALSE(ran.load());
}

}  // namespace
