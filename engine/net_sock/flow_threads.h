// The threads that carry the dispatcher's TCP flows. A new thread is slow to
// get its first run on a busy machine (the scheduler puts a new task behind
// the running ones: half a millisecond and more measured per flow), while a
// waiting thread that is woken runs at once. So a few threads are kept
// started and waiting: a new flow is handed to one of them, and a
// replacement is started after the hand-off, off the flow's path. A thread
// whose flow ends waits for the next one while fewer than `spare` wait;
// otherwise it ends.
//
// A thread starts in the network namespace of the thread that starts it, so
// a pool belongs to one listener: spares are started by the listener's own
// thread, and the pool is closed when the listener ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class FlowThreads : public std::enable_shared_from_this<FlowThreads> {
public:
    // `spare`: how many threads are kept waiting (at least one); each thread
    // has a stack of stack_bytes. Its threads hold the pool: it lives until
    // it is closed and the last of them has ended.
    static std::shared_ptr<FlowThreads> make(std::size_t spare, std::size_t stack_bytes);
    FlowThreads(const FlowThreads&) = delete;
    FlowThreads& operator=(const FlowThreads&) = delete;

    // Ends the waiting threads; a thread whose job ends from now on ends with
    // it, and run() starts a thread of its own for every job.
    void close();

    // Runs job on a thread of its own at once: a waiting one, or a new one
    // when none waits. A job never waits for another to end. False, with the
    // last error set, when no thread waits and none could be started; job is
    // then never run.
    bool run(std::function<void()> job);

    // Threads waiting for a job and not yet handed one.
    std::size_t waiting() const;

private:
    FlowThreads(std::size_t spare, std::size_t stack_bytes);
    void serve(std::function<void()> job);
    bool start_thread(std::function<void()> first);

    const std::size_t spare_;
    const std::size_t stack_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable handed_;
    std::deque<std::function<void()>> jobs_;  // handed, not yet taken
    std::size_t waiting_ = 0;                 // waiting threads not yet handed a job
    std::size_t starting_ = 0;                // spares started, not yet waiting
    bool closed_ = false;
};
