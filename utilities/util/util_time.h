// Clocks.
#pragma once

#include <cstdint>

namespace util {

// Milliseconds since 1970-01-01 00:00 UTC from the system clock.
std::uint64_t now_ms();

// Milliseconds of the local wall-clock time counted as if it were UTC: the
// local calendar time converted back to seconds by mktime, times 1000, plus
// the local milliseconds.
std::int64_t local_now_ms();

// Milliseconds of a monotonic clock (for delays and deadlines).
std::int64_t monotonic_ms();

}  // namespace util
