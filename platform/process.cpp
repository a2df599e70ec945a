/*
 * Lists processes from /proc, starts programs with posix_spawn and waits for children.
 * list_processes walks the numeric /proc entries, taking each owner from the directory's uid and
 * each name from cmdline and the exe link. The three spawn entry points check their arguments and
 * hand on to one helper, which builds the argument array, resets the child's signal state and, for
 * the detached case, replaces standard input and closes inherited descriptors; a failure becomes
 * an error value that is also left as the thread's last error. wait_child reaps without blocking
 * first, then waits on a pidfd, or on waitpid alone when no pidfd can be opened.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/win_errors.h"

extern char** environ;

namespace plat {
namespace {

// Both separators count, so a Windows-style argv[0] such as "C:\games\x.exe" gives "x.exe", and a
// name without either separator is returned whole.
std::string base_after_separator(const std::string& path) {
    auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// The last four characters are compared after lower-casing, so "GAME.EXE" matches as "game.exe"
// does; a name shorter than four characters never matches.
bool ends_with_exe(const std::string& name) {
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".exe";
}

// cmdline holds the arguments separated by NUL bytes, so reading up to the first NUL gives
// argv[0]; the result is empty when the file cannot be opened or is empty.
std::string read_argv0(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in)
        return {};
    std::string arg0;
    std::getline(in, arg0, '\0');
    return arg0;
}

}  // namespace

std::string process_exe_path(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    // readlink does not terminate the buffer, so the returned length n is used to build the
    // string, and any failure gives an empty path.
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    // A replaced or deleted file keeps its old path with this suffix.
    const std::string deleted = " (deleted)";
    // The suffix is cut only when something comes before it, so "/usr/bin/x (deleted)" becomes
    // "/usr/bin/x".
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// An argv[0] ending in ".exe" is taken before the exe link; otherwise the link's base name is
// used, and argv[0]'s base name only when the link cannot be read.
std::string process_image_name(pid_t pid) {
    std::string arg0 = base_after_separator(read_argv0(pid));
    if (ends_with_exe(arg0))
        return arg0;
    std::string exe = process_exe_path(pid);
    if (!exe.empty())
        return base_after_separator(exe);
    return arg0;
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    DIR* dir = opendir("/proc");
    if (!dir)
        return out;
    while (dirent* ent = readdir(dir)) {
        const char* name = ent->d_name;
        // Only names starting with a digit 1 to 9 can be pids, and strtol must consume the whole
        // name, so entries such as "self" are skipped.
        if (*name < '1' || *name > '9')
            continue;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (!end || *end != '\0')
            continue;
        struct stat st {};
        std::string path = std::string("/proc/") + name;
        // The owner is the uid of the /proc/PID directory; a process that ended after readdir
        // fails here and is left out.
        if (stat(path.c_str(), &st) != 0)
            continue;
        ProcessEntry e;
        e.pid = static_cast<pid_t>(pid);
        e.uid = st.st_uid;
        e.image_name = process_image_name(e.pid);
        if (e.image_name.empty())
            continue;  // gone, or a kernel thread
        out.push_back(std::move(e));
    }
    closedir(dir);
    // readdir gives entries in no defined order, hence the sort by pid.
    std::sort(out.begin(), out.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

namespace {

// search selects posix_spawnp, which looks the name up in PATH. args points into the caller's
// strings, which must stay alive until the spawn returns.
std::uint32_t spawn_with(const std::vector<std::string>& argv, const char* path, bool search,
                         char* const* envp, pid_t* pid, bool alone = false) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // The child starts with an empty signal mask and every signal at its default action, whatever
    // this process blocks or ignores.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // For a detached child, standard input is reopened on /dev/null and every descriptor from 3 up
    // is closed in the child before exec, whether or not it is marked close-on-exec.
    if (alone) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    pid_t child = 0;
    int rc = search ? posix_spawnp(&child, path, &actions, &attr, args.data(), envp)
                    : posix_spawn(&child, path, &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number rather than setting errno, so rc itself is converted.
    if (rc != 0) {
        std::uint32_t code = error_from_errno(rc);
        set_last_error(code);
        return code;
    }
    if (pid)
        *pid = child;
    return 0;
}

}  // namespace

std::uint32_t spawn_process(const std::vector<std::string>& argv, pid_t* pid) {
    if (pid)
        *pid = 0;
    if (argv.empty() || argv[0].empty()) {
        set_last_error(kErrorInvalidParameter);
        return kErrorInvalidParameter;
    }
    // A name without '/' such as "xdg-open" is searched in PATH; "./x" or "/usr/bin/x" is used as
    // given.
    return spawn_with(argv, argv[0].c_str(), argv[0].find('/') == std::string::npos, environ, pid);
}

std::uint32_t spawn_process_alone(const std::vector<std::string>& argv, pid_t* pid) {
    if (pid)
        *pid = 0;
    if (argv.empty() || argv[0].empty()) {
        set_last_error(kErrorInvalidParameter);
        return kErrorInvalidParameter;
    }
    return spawn_with(argv, argv[0].c_str(), argv[0].find('/') == std::string::npos, environ, pid,
                      true);
}

std::uint32_t spawn_program(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, pid_t* pid) {
    if (pid)
        *pid = 0;
    if (path.empty() || path[0] != '/' || argv.empty()) {
        set_last_error(kErrorInvalidParameter);
        return kErrorInvalidParameter;
    }
    // The environment is passed as a NULL-terminated array of the caller's "NAME=value" strings,
    // so the child gets exactly these entries and no others.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return spawn_with(argv, path.c_str(), false, envp.data(), pid);
}

bool secure_execution() {
    return getauxval(AT_SECURE) != 0;
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int wait_child(pid_t pid, int timeout_ms, int* status) {
    int st = 0;
    // The first non-blocking reap settles the quick cases: 1 when the child has already ended, -1
    // when pid is not a child, 0 at once for a zero timeout.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        if (status)
            *status = st;
        return 1;
    }
    if (r < 0)
        return -1;
    if (timeout_ms == 0)
        return 0;
    // With no pidfd, a negative timeout blocks in waitpid, while any positive timeout gets one
    // more non-blocking check and returns at once.
    int fd = open_pidfd(pid);
    if (fd < 0) {
        r = waitpid(pid, &st, timeout_ms < 0 ? 0 : WNOHANG);
        if (r == pid && status)
            *status = st;
        return r == pid ? 1 : (r < 0 ? -1 : 0);
    }
    struct pollfd p {
        fd, POLLIN, 0
    };
    int pr;
    do {
        // The pidfd becomes readable when the process ends; poll is restarted after EINTR with the
        // full timeout again.
        pr = poll(&p, 1, timeout_ms);
    } while (pr < 0 && errno == EINTR);
    close(fd);
    // Whether poll timed out or saw the end, this last non-blocking waitpid decides the answer and
    // reaps the child.
    r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        if (status)
            *status = st;
        return 1;
    }
    return r < 0 ? -1 : 0;
}

}  // namespace plat
