// Clocks.
#pragma once

#include <cstdint>

namespace util {

// Milliseconds since 1970-01-01 00:00 UTC from the system clock: for time
// stamps only. Intervals and deadlines use monotonic_ms.
std::uint64_t now_ms();

// The engine's clock: the local calendar time (year to second) converted to
// seconds since 1970-01-01 UTC by mktime, daylight saving decided by the C
// library, times 1000, plus the milliseconds. Equals now_ms() except within
// the repeated hour when daylight saving ends. A time stamp, never a measure
// of intervals (mktime also writes the C library's time-zone state).
std::int64_t local_now_ms();

// Milliseconds of a monotonic clock: every delay, deadline and time-out.
std::int64_t monotonic_ms();

}  // namespace util
