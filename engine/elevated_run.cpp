#include "engine/elevated_run.h"

#include <limits.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "platform/win_errors.h"
#include "utilities/util/log_text.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"

extern char** environ;

namespace engine {
namespace {

constexpr int kDefaultWaitSeconds = 30;
constexpr std::uint32_t kNetworkCaps = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
constexpr const char* kSystemFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr const char* kToolPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

bool read_caps(__user_cap_header_struct& header, __user_cap_data_struct (&data)[2]) {
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

// True when the process holds both network capabilities (file capabilities
// of a non-root engine).
bool holds_network_caps() {
    __user_cap_header_struct header{};
    __user_cap_data_struct data[2] = {};
    return read_caps(header, data) && (data[0].permitted & kNetworkCaps) == kNetworkCaps;
}

// Capability sets belong to a thread, and a child inherits those of the
// thread that forks it: the two are raised into this thread's inheritable
// and ambient sets for one start, and lowered again right after it
// (lower_caps), so that no later start from this thread inherits them.
bool raise_network_caps() {
    __user_cap_header_struct header{};
    __user_cap_data_struct data[2] = {};
    if (!read_caps(header, data) || (data[0].permitted & kNetworkCaps) != kNetworkCaps)
        return false;
    data[0].inheritable |= kNetworkCaps;
    if (syscall(SYS_capset, &header, data) != 0)
        return false;
    for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW})
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            return false;
    return true;
}

void lower_caps() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{};
    __user_cap_data_struct data[2] = {};
    if (read_caps(header, data) && (data[0].inheritable || data[1].inheritable)) {
        data[0].inheritable = data[1].inheritable = 0;
        syscall(SYS_capset, &header, data);
    }
}

// The file and every folder above it are root's and nobody else may change
// them (a shared folder with the sticky bit lets only an entry's owner move
// that entry).
bool root_owned_up_to_root(const std::string& real) {
    std::string at = real;
    bool first = true;
    for (;;) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || st.st_uid != 0 || S_ISLNK(st.st_mode))
            return false;
        if (first ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
            return false;
        if ((st.st_mode & 022) != 0 && (first || (st.st_mode & S_ISVTX) == 0))
            return false;
        if (at == "/")
            return true;
        first = false;
        const std::size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Starts the tool as the engine's privilege allows (see the header).
std::uint32_t start_tool(const std::vector<std::string>& argv, ToolRights rights, pid_t* pid) {
    if (argv.empty() || argv[0].empty()) {
        plat::set_last_error(plat::kErrorInvalidParameter);
        return plat::kErrorInvalidParameter;
    }
    std::string path = trusted_tool_path(argv[0]);
    if (path.empty()) {
        plat::set_last_error(plat::kErrorAccessDenied);
        return plat::kErrorAccessDenied;
    }
    std::vector<std::string> args = argv;
    args[0] = path;
    const bool root = geteuid() == 0;
    bool direct = root || holds_network_caps();
    bool raised = false;
    if (direct && !root) {
        if (rights == ToolRights::kNetwork) {
            raised = raise_network_caps();
            direct = raised;
        }
        if (!raised)
            lower_caps();
    }
    if (!direct) {
        const std::string pkexec = trusted_tool_path("pkexec");
        if (pkexec.empty()) {
            plat::set_last_error(plat::kErrorAccessDenied);
            return plat::kErrorAccessDenied;
        }
        args.insert(args.begin(), pkexec);
        path = pkexec;
    }
    const std::uint32_t err = plat::spawn_program(path, args, tool_environment(), pid);
    if (raised)
        lower_caps();
    return err;
}

}  // namespace

std::string trusted_tool_path(const std::string& name) {
    std::string found;
    if (name.find('/') != std::string::npos) {
        if (name[0] == '/')
            found = name;
    } else if (!name.empty()) {
        for (const char* folder : kSystemFolders) {
            const std::string candidate = std::string(folder) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
                break;
            }
        }
    }
    char real[PATH_MAX];
    if (found.empty() || !realpath(found.c_str(), real)) {
        LOG_ERROR("tool %s not found", util::log_text(name).c_str());
        return {};
    }
    if (!root_owned_up_to_root(real)) {
        LOG_ERROR("tool %s refused: %s or a folder above it is not root's alone",
                  util::log_text(name).c_str(), util::log_text(real).c_str());
        return {};
    }
    return real;
}

std::vector<std::string> tool_environment() {
    std::vector<std::string> env{kToolPath, "LC_ALL=C"};
    if (plat::secure_execution())
        return env;
    // The settings the engine itself takes from its caller reach its tools
    // too (tests point the preload list at their own file), and so do the
    // sanitizers' options of a test build.
    for (char** e = environ; e && *e; ++e) {
        if (starts_with(*e, "VESTORILA_") || starts_with(*e, "ASAN_OPTIONS=") ||
            starts_with(*e, "UBSAN_OPTIONS=") || starts_with(*e, "LSAN_OPTIONS=") ||
            starts_with(*e, "TSAN_OPTIONS="))
            env.emplace_back(*e);
    }
    return env;
}

int tool_wait_ms() {
    int seconds = kDefaultWaitSeconds;
    if (auto v = util::program_setting("tool_wait_seconds")) {
        char* end = nullptr;
        long n = std::strtol(v->c_str(), &end, 10);
        if (end != v->c_str() && *end == '\0' && n > 0 && n <= 3600)
            seconds = static_cast<int>(n);
    }
    return seconds * 1000;
}

std::uint32_t run_elevated(const std::vector<std::string>& argv, ToolRights rights) {
    pid_t pid = 0;
    if (std::uint32_t err = start_tool(argv, rights, &pid))
        return err;
    std::thread([pid] { plat::wait_child(pid, -1, nullptr); }).detach();
    return 0;
}

std::uint32_t run_elevated_and_wait(const std::vector<std::string>& argv, std::uint32_t* exit_code,
                                    ToolRights rights) {
    pid_t pid = 0;
    if (std::uint32_t err = start_tool(argv, rights, &pid))
        return err;
    int status = 0;
    const int rc = plat::wait_child(pid, tool_wait_ms(), &status);
    if (rc == 0) {
        // The bound passed: end the tool (it is our unreaped child, so the
        // pid cannot name another process yet) and reap it.
        kill(pid, SIGKILL);
        plat::wait_child(pid, -1, nullptr);
        LOG_ERROR("%s did not end within %d ms and was ended", argv[0].c_str(), tool_wait_ms());
        plat::set_last_error(kErrorWaitTimeout);
        return kErrorWaitTimeout;
    }
    if (rc < 0)
        return plat::set_last_error_from_errno();
    if (exit_code)
        *exit_code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                       : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 0;
}

}  // namespace engine
