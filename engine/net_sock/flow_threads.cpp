#include "engine/net_sock/flow_threads.h"

#include <utility>

#include "platform/thread_start.h"

FlowThreads::FlowThreads(std::size_t spare, std::size_t stack_bytes)
    : spare_(spare > 0 ? spare : 1), stack_bytes_(stack_bytes) {}

std::shared_ptr<FlowThreads> FlowThreads::make(std::size_t spare, std::size_t stack_bytes) {
    return std::shared_ptr<FlowThreads>(new FlowThreads(spare, stack_bytes));
}

void FlowThreads::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    waiting_ = 0;
    handed_.notify_all();
}

bool FlowThreads::run(std::function<void()> job) {
    bool handed = false;
    bool top_up = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_ > 0 && !closed_) {
            // Each job handed matches one waiting thread that has not been
            // handed one yet: it is taken at once.
            --waiting_;
            jobs_.push_back(std::move(job));
            handed_.notify_one();
            handed = true;
        }
        top_up = !closed_ && waiting_ + starting_ < spare_;
        if (top_up)
            ++starting_;
    }
    // The flow's own thread first; the replacement spare after it.
    const bool ok = handed || start_thread(std::move(job));
    if (top_up && !start_thread(nullptr)) {
        std::lock_guard<std::mutex> lock(mutex_);
        --starting_;
    }
    return ok;
}

std::size_t FlowThreads::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

bool FlowThreads::start_thread(std::function<void()> first) {
    return plat::start_detached_thread(
        stack_bytes_, [self = shared_from_this(), first = std::move(first)]() mutable {
            self->serve(std::move(first));
        });
}

void FlowThreads::serve(std::function<void()> job) {
    if (!job) {
        // A spare: waiting from now on.
        std::lock_guard<std::mutex> lock(mutex_);
        --starting_;
        if (closed_ || waiting_ >= spare_)
            return;
        ++waiting_;
    } else {
        job();
        job = nullptr;  // what the job holds goes before the wait
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || waiting_ >= spare_)
            return;
        ++waiting_;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Jobs handed before the pool closed are still taken.
            handed_.wait(lock, [this] { return !jobs_.empty() || closed_; });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        job = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || waiting_ >= spare_)
            return;
        ++waiting_;
    }
}
