#include "engine/net_sock/task_queue.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

TaskQueue::TaskQueue(int worker_count) {
    for (int i = 0; i < worker_count; ++i)
        workers_.emplace_back([this] { worker_loop(); });
}

TaskQueue::~TaskQueue() {
    stop();
}

void TaskQueue::push(Task task) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_)
            throw std::runtime_error("TaskQueue is stopped.");
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool TaskQueue::pop(Task& task) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (stopped_ && tasks_.empty())
            return false;
        if (!tasks_.empty())
            break;
        wake_.wait(guard);
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
}

void TaskQueue::worker_loop() {
    for (;;) {
        Task task;
        if (!pop(task))
            return;
        try {
            task();  // an empty task throws std::bad_function_call
        } catch (const std::exception& e) {
            std::cerr << "Exception in thread: " << e.what() << std::endl;
        }
    }
}

void TaskQueue::stop() {
    if (joined_.load())
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable())
            worker.join();
    }
    joined_.store(true);
}
