/*
 * Runs the one-second window on the steady clock with real sleeps by default, while the Time
 * constructor takes both callbacks so that tests can control them.
 */
#include "engine/net_sock/byte_rate_limiter.h"

#include <thread>

namespace {

ByteRateLimiter::Time real_time() {
    return {[] { return ByteRateLimiter::Clock::now(); },
            [](ByteRateLimiter::Clock::time_point t) { std::this_thread::sleep_until(t); }};
}

}  // namespace

ByteRateLimiter::ByteRateLimiter() : ByteRateLimiter(real_time()) {}

ByteRateLimiter::ByteRateLimiter(Time time) : time_(std::move(time)) {
    window_start_ = time_.now();
}

void ByteRateLimiter::reset(double limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    window_start_ = time_.now();
    bytes_ = 0;
}

void ByteRateLimiter::add(double n) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = time_.now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        bytes_ = 0;
    }
    bytes_ += n;
    // Example: with a limit of 1000, adding 600 and then 500 in one window makes the second add
    // sleep, with the mutex held, until a second after the window began; it then starts a new,
    // empty window.
    if (bytes_ > limit_) {
        time_.sleep_until(window_start_ + std::chrono::seconds(1));
        window_start_ = time_.now();
        bytes_ = 0;
    }
}
