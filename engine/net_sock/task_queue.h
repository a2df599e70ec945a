// A fixed pool of worker threads fed from one first-in, first-out queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class TaskQueue {
public:
    using Task = std::function<void()>;

    // Creates the empty queue, then worker_count threads running worker_loop.
    explicit TaskQueue(int worker_count);
    // Stops the pool (unless already stopped): every task queued before runs first.
    ~TaskQueue();

    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Appends a task and wakes one worker. Throws std::runtime_error
    // "TaskQueue is stopped." once the pool has been stopped.
    void push(Task task);

    // Waits for a task; false only when the pool is stopped and none is left.
    bool pop(Task& task);

    // Stops the pool and joins the workers; runs at most once. Must not be
    // called from a worker.
    void stop();

private:
    void worker_loop();

    std::list<std::thread> workers_;
    std::deque<Task> tasks_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::atomic<bool> joined_{false};
};
