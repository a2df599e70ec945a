// Linked into every test program: before any test runs, HOME and the XDG
// folders (configuration, data, cache, state, runtime) point into a fresh
// folder of this process under $TMPDIR (default /tmp), removed when the
// program ends, and its output is line-buffered. Nothing a test does, nor
// GTK, nor an engine or peer a test starts (they inherit the environment),
// reaches the real home of the user running the suite; a test that wants its
// own folders still sets them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Plain data: set before any other initialiser of the program runs.
char g_root[4096];
pid_t g_owner = 0;

void remove_root() {
    // A forked child that ends through exit() leaves the folder to its parent.
    if (getpid() != g_owner || g_root[0] == '\0')
        return;
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

bool make(const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}

// Runs before the program's ordinary initialisers (priority 101), so that no
// initialiser reads the real home either.
__attribute__((constructor(101))) void isolate_home() {
    // Each line out as it is written: a program that ctest ends at its
    // time-out still shows how far it came.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/vestorila-home-XXXXXX";
    if (root.size() >= sizeof(g_root) || mkdtemp(root.data()) == nullptr) {
        // Running on with the real home would let the tests write into it.
        std::perror("test home: mkdtemp");
        std::_Exit(2);
    }
    std::memcpy(g_root, root.c_str(), root.size() + 1);
    g_owner = getpid();
    std::atexit(remove_root);
    // Readable by all, as a home usually is: a test child that drops to
    // another user may still read what is set up for it here.
    const std::string home = root + "/home";
    const struct {
        const char* var;
        std::string path;
        mode_t mode;
    } folders[] = {
        {"HOME", home, 0755},
        {"XDG_CONFIG_HOME", home + "/.config", 0700},
        {nullptr, home + "/.local", 0755},
        {"XDG_DATA_HOME", home + "/.local/share", 0700},
        {"XDG_STATE_HOME", home + "/.local/state", 0700},
        {"XDG_CACHE_HOME", home + "/.cache", 0700},
        {"XDG_RUNTIME_DIR", root + "/run", 0700},
    };
    if (chmod(root.c_str(), 0755) != 0) {
        std::perror("test home: chmod");
        remove_root();
        std::_Exit(2);
    }
    for (const auto& f : folders) {
        if (!make(f.path, f.mode)) {
            std::perror(("test home: " + f.path).c_str());
            remove_root();
            std::_Exit(2);
        }
        if (f.var)
            setenv(f.var, f.path.c_str(), 1);
    }
}

}  // namespace
