// A route backend that holds every route creation until released and records
// what was asked, so a test can see callers wait for a route call under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/virtualcardimpl.h"

class GateRoutes : public RouteBackend {
public:
    explicit GateRoutes(std::uint32_t answer) : answer_(answer) {}
    std::uint32_t create_route(const RouteRow& row) override {
        std::unique_lock<std::mutex> lock(mutex_);
        tried.push_back(row);
        entered.notify_all();
        open_.wait(lock, [&] { return released_; });
        return answer_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        open_.notify_all();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tried.size();
    }
    bool wait_entered(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return entered.wait_for(lock, std::chrono::seconds(5), [&] { return tried.size() >= n; });
    }
    std::vector<RouteRow> tried;
    std::condition_variable entered;

private:
    std::mutex mutex_;
    std::condition_variable open_;
    bool released_ = false;
    std::uint32_t answer_;
};
