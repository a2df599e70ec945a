// The engine's per-user log folder.
#pragma once

#include <string>

namespace engine {

// The per-user application folder joined with "log" ("/" throughout). Empty,
// with "get local app data path error,:%u" logged, when the user's data
// folder cannot be found.
std::string get_log_path();

}  // namespace engine
