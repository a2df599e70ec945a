// The clock of the kit's timers; tests put in a clock of their own.
#pragma once

#include <atomic>
#include <cstdint>

namespace uikit {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a clock that never goes back.
    virtual std::uint64_t now_ms() = 0;
};

class SteadyClock : public Clock {
public:
    std::uint64_t now_ms() override;
};

// A clock that moves only when told (tests).
class ManualClock : public Clock {
public:
    std::uint64_t now_ms() override { return now_.load(); }
    void advance(std::uint64_t ms) { now_ += ms; }

private:
    std::atomic<std::uint64_t> now_{1000};
};

}  // namespace uikit
