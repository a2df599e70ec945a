// A byte-rate limit shared by every flow that counts on it: one-second
// windows; once a window's bytes exceed the limit, the counting flow sleeps
// (holding the limiter, so every flow sharing it waits too) until the window
// has lasted a second, and a new window starts empty.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

class ByteRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // The clock and the sleep, replaceable for tests.
    struct Time {
        std::function<Clock::time_point()> now;
        std::function<void(Clock::time_point)> sleep_until;
    };

    ByteRateLimiter();
    explicit ByteRateLimiter(Time time);

    // A new limit in bytes per second; the window starts now, empty.
    void reset(double limit);
    // Counts n bytes; waits when they make the window exceed the limit.
    void add(double n);

private:
    Time time_;
    std::mutex mutex_;
    double limit_ = 0;
    Clock::time_point window_start_;
    double bytes_ = 0;
};
