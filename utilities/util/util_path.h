// Path helpers. "/" is the separator; a "\" in a path is taken as one too, and
// results carry "/" only.
#pragma once

#include <string>

namespace util {

// folder, "/" unless the folder ends in "/" or "\", then name; every "\" of the
// result becomes "/". An empty folder gives "/" + name.
std::string path_join(const std::string& folder, const std::string& name);

// Folder of the running program's file, ending in "/"; empty when unknown.
std::string exe_dir();

// True when the folder exists afterwards: it existed, or it and its missing
// parents were created top-down. False when a creation fails or a component of
// the path exists but is not a folder (last error set).
bool create_dir_recursive(const std::string& path);

}  // namespace util
