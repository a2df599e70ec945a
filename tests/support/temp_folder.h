// A fresh private folder for a test under $TMPDIR (default /tmp). scripts/test
// gives its run a temporary folder of its own as $TMPDIR and removes it at the
// end, so what a test's late writer (an engine or a logging thread that
// outlives the fixture's tear-down) makes there again is not left in /tmp.
//
// A test that runs something as another user copies what that user runs or
// reads (a test program, the engine, a peer, a library, a fixture file) into a
// `ReachableFolder` first: the checkout and its build tree may lie in a home
// only its owner can enter (0700, Debian's default), so nothing another user
// runs may be taken from there. So does a test whose privileged code (the
// engine, in the test or as a process) runs tools: it runs them only from
// folders root alone may change (see engine_folder.h).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_tmp {

inline std::string tmp_base() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
}

// Returns the folder's path (mode 0700), or an empty string when it cannot be
// made.
inline std::string make_folder(const std::string& prefix) {
    std::string path = tmp_base() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr)
        return std::string();
    return path;
}

// True when every user may enter `path` and every folder above it.
inline bool enterable_by_all(const std::string& path) {
    std::filesystem::path p = std::filesystem::weakly_canonical(path);
    for (;;) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0)
            return false;
        if (p == p.root_path() || !p.has_relative_path())
            return true;
        p = p.parent_path();
    }
}

// True when nobody but root may change `path` or a folder above it: each is
// root's and writable by root alone, or sticky (where only an entry's owner
// may move that entry).
inline bool roots_alone(const std::string& path) {
    std::filesystem::path p = std::filesystem::weakly_canonical(path);
    for (;;) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || st.st_uid != 0 ||
            ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0))
            return false;
        if (p == p.root_path() || !p.has_relative_path())
            return true;
        p = p.parent_path();
    }
}

// A folder every user may enter and read (0755), made under $TMPDIR when every
// user can reach that, else under /tmp; removed with all it holds when the
// object goes. Made by root, it goes under $TMPDIR only where root alone may
// change every folder above it (else under /tmp): what a test lets privileged
// code run from there (the engine, its tools) must lie in such folders, the
// only ones the product runs tools from.
class ReachableFolder {
public:
    explicit ReachableFolder(const std::string& prefix) {
        const std::string tmp = tmp_base();
        const bool usable = enterable_by_all(tmp) && (geteuid() != 0 || roots_alone(tmp));
        const std::string base = usable ? tmp : "/tmp";
        std::string path = base + "/" + prefix + "-XXXXXX";
        if (mkdtemp(path.data()) == nullptr)
            return;
        if (chmod(path.c_str(), 0755) == 0)
            path_ = path;
        else
            rmdir(path.c_str());
    }
    ~ReachableFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    ReachableFolder(const ReachableFolder&) = delete;
    ReachableFolder& operator=(const ReachableFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }

    // Copies the file or folder `from` (links followed) into this folder as
    // `name` (its own name when empty); every copy is readable by all, and
    // executable by all where the original is by its owner. Returns the
    // copy's path, or an empty string on failure.
    std::string copy(const std::string& from, const std::string& name = {}) const {
        if (path_.empty())
            return {};
        namespace fs = std::filesystem;
        const fs::path source(from);
        const fs::path to = fs::path(path_) / (name.empty() ? source.filename() : fs::path(name));
        std::error_code ec;
        fs::copy(source, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
        if (ec || !open_to_all(to))
            return {};
        return to.string();
    }

private:
    static bool open_to_all(const std::filesystem::path& p) {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (!fs::is_directory(p, ec))
            return give_all(p);
        if (!give_all(p))
            return false;
        for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
            if (!it->is_symlink() && !give_all(it->path()))
                return false;
        return !ec;
    }
    static bool give_all(const std::filesystem::path& p) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0)
            return false;
        const bool runs = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0;
        return chmod(p.c_str(), runs ? 0755 : 0644) == 0;
    }

    std::string path_;
};

}  // namespace test_tmp
