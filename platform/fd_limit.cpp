#include "platform/fd_limit.h"

#include <sys/resource.h>

#include <climits>

#include "platform/win_errors.h"

namespace plat {

long raise_open_file_limit() {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        set_last_error_from_errno();
        return -1;
    }
    if (rl.rlim_cur != rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            set_last_error_from_errno();
            return -1;
        }
    }
    return rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > LONG_MAX ? LONG_MAX
                                                                  : static_cast<long>(rl.rlim_cur);
}

}  // namespace plat
