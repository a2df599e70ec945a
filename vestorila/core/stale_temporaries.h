// At start, before anything of this run writes: the temporary files a run
// that was killed while saving or downloading left in the client's own
// folders. Only the names the client itself makes are removed:
//   ".<name>.XXXXXX"       a settings or data file being replaced
//   ".<name>.part-XXXXXX"  a download under way
//   "<name>.part"          a picture being fetched
//   "registry.tmpPID"      the registry store being replaced
// (X: a letter or digit), regular files only, never through a link.
#pragma once

#include <string>
#include <vector>

namespace core {

// Whether name is one of the temporary names above.
bool is_stale_temporary_name(const std::string& name);

// Removes such files in folder and, with depth > 0, in its folders down to
// depth levels (links to folders are not followed). Returns the paths removed.
std::vector<std::string> remove_stale_temporaries(const std::string& folder, int depth);

}  // namespace core
