// Linked into every test program: the register tools, and the adapter modes
// that run them, edit the preload list file named by VESTORILA_LD_PRELOAD_FILE
// (default /etc/ld.so.preload, which every program on the machine loads).
// Before any test runs, that name is pointed at a file of the build tree, so
// no test can reach the machine's list, whether or not it sets its own.
#include <cstdlib>
#include <cstring>

namespace {

const bool kPreloadListGuarded = [] {
    const char* set = std::getenv("VESTORILA_LD_PRELOAD_FILE");
    if (!set || !*set || std::strcmp(set, "/etc/ld.so.preload") == 0)
        setenv("VESTORILA_LD_PRELOAD_FILE", VESTORILA_TEST_PRELOAD_LIST, 1);
    return true;
}();

}  // namespace
