// lwIP's clock: the engine's local wall-clock milliseconds, low 32 bits. lwIP
// compares its timer times modulo 2^32, so a clock set back makes the timers
// wait until it passes their due time again.
#include "lwip/sys.h"
#include "utilities/util/util_time.h"

extern "C" u32_t sys_now(void) {
    return static_cast<u32_t>(static_cast<std::uint64_t>(util::local_now_ms()));
}
