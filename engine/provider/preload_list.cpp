#include "engine/provider/preload_list.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "utilities/util/program_config.h"

namespace provider {

namespace {

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The file's lines; a missing file has none. false on a read error.
bool read_lines(const std::string& path, std::vector<std::string>& lines, bool& exists) {
    lines.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        exists = false;
        return errno == ENOENT;
    }
    exists = true;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return !in.bad();
}

bool write_lines(const std::string& path, const std::vector<std::string>& lines) {
    mode_t mode = 0644;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    bool ok = fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(name.data(), path.c_str()) == 0;
    if (!ok)
        unlink(name.data());
    return ok;
}

}  // namespace

std::string preload_list_path() {
    if (auto v = util::program_setting("ld_preload_file"); v && !v->empty())
        return *v;
    return "/etc/ld.so.preload";
}

bool add_preload_line(const std::string& list, const std::string& library) {
    if (!listable_path(library)) {
        errno = EINVAL;
        return false;
    }
    std::vector<std::string> lines;
    bool exists = false;
    if (!read_lines(list, lines, exists))
        return false;
    for (const std::string& l : lines)
        if (trim(l) == library)
            return true;
    lines.push_back(library);
    return write_lines(list, lines);
}

bool remove_preload_line(const std::string& list, const std::string& library) {
    std::vector<std::string> lines;
    bool exists = false;
    if (!read_lines(list, lines, exists))
        return false;
    if (!exists)
        return true;
    std::vector<std::string> kept;
    for (const std::string& l : lines)
        if (trim(l) != library)
            kept.push_back(l);
    if (kept.size() == lines.size())
        return true;
    return write_lines(list, kept);
}

bool listable_path(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    for (unsigned char c : path)
        if (c == ' ' || c == ':' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool path_safe_up_to_root(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    const uid_t me = geteuid();
    auto trusted_owner = [me](const struct stat& st) { return st.st_uid == 0 || st.st_uid == me; };
    std::string at = path;
    while (at.size() > 1 && at.back() == '/')
        at.pop_back();
    bool first = true;
    for (;;) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !trusted_owner(st))
            return false;
        if (!first && !S_ISDIR(st.st_mode))
            return false;
        if ((st.st_mode & 022) != 0) {
            // A shared folder with the sticky bit (/tmp) lets only an entry's
            // owner move that entry; the entry below was checked already.
            if (first || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0)
                return false;
        }
        if (at == "/")
            return true;
        first = false;
        const std::size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

bool runs_32bit_programs() {
    std::string loader = "/lib/ld-linux.so.2";
    if (auto v = util::program_setting("loader_32bit"); v && !v->empty())
        loader = *v;
    if (access(loader.c_str(), X_OK) != 0)
        return false;
    // A kernel without 32-bit support refuses the loader ("Exec format error").
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{loader.data(), const_cast<char*>("--version"), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int err = posix_spawn(&pid, loader.c_str(), &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

int register_tool_main(int argc, char** argv, const std::string& library, int width) {
    std::string list = preload_list_path();
    if (argc == 3 && std::strcmp(argv[1], "check") == 0 && std::strcmp(argv[2], "install") == 0) {
        if (access(library.c_str(), R_OK) != 0 && width == 32 && !runs_32bit_programs()) {
            std::fprintf(stderr, "%s: no 32-bit program runs on this machine, nothing to install\n",
                         argv[0]);
            return kRegisterOk;
        }
        if (access(library.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "%s: interposer %s not found\n", argv[0], library.c_str());
            return kRegisterNoInterposer;
        }
        // Whatever the list names is loaded into every program, set-id ones
        // included: only a path the loader reads whole, naming a file nobody
        // else can change or replace (any folder on the way could be renamed
        // away by its owner), is listed.
        if (!listable_path(library)) {
            std::fprintf(stderr,
                         "%s: %s is not an absolute path without blanks, ':' or control "
                         "characters, not listed\n",
                         argv[0], library.c_str());
            return kRegisterUnsafe;
        }
        if (!path_safe_up_to_root(library)) {
            std::fprintf(stderr,
                         "%s: %s or a folder above it may be changed by another user, not "
                         "listed\n",
                         argv[0], library.c_str());
            return kRegisterUnsafe;
        }
        if (!add_preload_line(list, library)) {
            std::fprintf(stderr, "%s: cannot update %s: %s\n", argv[0], list.c_str(),
                         std::strerror(errno));
            return kRegisterListError;
        }
        return kRegisterOk;
    }
    // "reset" is the tools page's repair: the provider is taken out of the
    // list, so every program connects directly again; the next start of the
    // provider mode lists it anew.
    if (argc == 2 &&
        (std::strcmp(argv[1], "removeall") == 0 || std::strcmp(argv[1], "reset") == 0)) {
        if (!remove_preload_line(list, library)) {
            std::fprintf(stderr, "%s: cannot update %s: %s\n", argv[0], list.c_str(),
                         std::strerror(errno));
            return kRegisterListError;
        }
        return kRegisterOk;
    }
    std::fprintf(stderr, "usage: %s check install | removeall | reset\n",
                 argc > 0 ? argv[0] : "tool");
    return kRegisterUsage;
}

}  // namespace provider
