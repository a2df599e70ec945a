// The client's one pool of picture decoding threads. Every decoding of bytes
// from outside (the interface's pictures from the downloads, the check of the
// kept advertisement pictures at start) runs here: a fixed small number of
// threads, whatever the number of pictures, and a bounded queue, so many
// slow pictures cost a bounded number of threads and a bounded memory, and
// their wall time never holds a window or the start (nobody waits on a job;
// what is not decoded yet is simply not shown yet).
//
// Two kinds of job: a picture a window wants now goes before the checks of
// kept pictures, so a long queue of checks never holds what is on screen.
//
// Each job is given the pool's stop flag for its decoding (DecodeBound::stop):
// at the end every decoding under way gives up at its next piece, the queued
// jobs are dropped (each told so), and the end waits for the running ones a
// bounded time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace uikit {

class DecodePool {
public:
    // The process's pool: kThreads threads, kQueueMax jobs waiting.
    static DecodePool& instance();

    static constexpr int kThreads = 3;
    static constexpr std::size_t kQueueMax = 256;

    DecodePool(int threads, std::size_t queue_max);
    // Ends the pool (as end, waiting as long as it takes) and joins its
    // threads.
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    using Job = std::function<void(const std::atomic<bool>& stop)>;
    enum class Kind {
        kShown,  // a picture a window wants: before every check
        kCheck,  // a check nobody waits for
    };

    // Queues job (run on one of the threads, the threads started as jobs
    // come, up to their number); dropped, if given, is called instead when
    // the job is dropped at the end. False, and neither called, when the
    // queue is full or the pool has ended.
    bool submit(Job job, Kind kind = Kind::kShown, std::function<void()> dropped = nullptr);

    // Waits until no job is queued or running; false at the time-out.
    bool wait_idle(std::chrono::milliseconds timeout);

    // The end: later jobs are refused, the queued ones dropped (their dropped
    // called, on this thread), the stop flag set, and the running ones waited
    // for at most wait. False when one still runs then.
    bool end(std::chrono::milliseconds wait);
    bool ended() const { return stop_.load(); }

    // Takes jobs again after end (tests that run the program's pieces
    // one after the other in one process).
    void restart();

    // Threads started (never more than the pool's number).
    int threads() const;
    std::size_t queued() const;

private:
    struct Entry {
        Job job;
        std::function<void()> dropped;
    };
    void run_thread();

    const int max_threads_;
    const std::size_t queue_max_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Entry> shown_;
    std::deque<Entry> checks_;
    std::vector<std::thread> threads_;
    int idle_threads_ = 0;
    int running_ = 0;
    bool quit_ = false;  // the threads return (destructor)
    std::atomic<bool> stop_{false};
};

}  // namespace uikit
