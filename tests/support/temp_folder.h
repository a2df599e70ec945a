// A fresh private folder for a test under $TMPDIR (default /tmp). scripts/test
// gives its run a temporary folder of its own as $TMPDIR and removes it at the
// end, so what a test's late writer (an engine or a logging thread that
// outlives the fixture's tear-down) makes there again is not left in /tmp.
#pragma once

#include <stdlib.h>

#include <cstdlib>

#include <string>

namespace test_tmp {

// Returns the folder's path (mode 0700), or an empty string when it cannot be
// made.
inline std::string make_folder(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr)
        return std::string();
    return path;
}

}  // namespace test_tmp
