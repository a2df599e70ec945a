// lwIP's clock: a steady millisecond count (low 32 bits of the monotonic
// clock). lwIP only compares its timer times modulo 2^32, so the count must
// never go back: a wall clock set back would stop every stack timer
// (retransmissions, closes) for as long as it was set back.
#include "lwip/sys.h"
#include "utilities/util/util_time.h"

extern "C" u32_t sys_now(void) {
    return static_cast<u32_t>(static_cast<std::uint64_t>(util::monotonic_ms()));
}
