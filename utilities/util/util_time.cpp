#include "utilities/util/util_time.h"

#include <sys/time.h>
#include <time.h>

namespace util {

std::uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::int64_t local_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm now {};
    localtime_r(&ts.tv_sec, &now);
    // The calendar fields alone, with daylight saving left to mktime to decide.
    struct tm local {};
    local.tm_year = now.tm_year;
    local.tm_mon = now.tm_mon;
    local.tm_mday = now.tm_mday;
    local.tm_hour = now.tm_hour;
    local.tm_min = now.tm_min;
    local.tm_sec = now.tm_sec;
    local.tm_isdst = -1;
    time_t secs = mktime(&local);
    return static_cast<std::int64_t>(secs) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace util
