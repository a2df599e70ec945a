// The process's open-descriptor limit.
#pragma once

namespace plat {

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the new soft limit,
// or -1 when it cannot be read or set (last error set).
long raise_open_file_limit();

}  // namespace plat
