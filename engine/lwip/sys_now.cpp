// lwIP's clock: milliseconds of the monotonic clock, low 32 bits. lwIP only
// measures intervals with it (timer due times, compared modulo 2^32), so a
// change of the system time never stalls or hurries the stack's timers.
#include "lwip/sys.h"
#include "utilities/util/util_time.h"

extern "C" u32_t sys_now(void) {
    return static_cast<u32_t>(static_cast<std::uint64_t>(util::monotonic_ms()));
}
