#include "engine/elevated_run.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "platform/win_errors.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"

namespace engine {
namespace {

constexpr int kDefaultWaitSeconds = 30;

// True when the tools the engine starts can act on the network directly:
// the engine is root, or it holds CAP_NET_ADMIN and has passed it on to its
// children as an ambient capability. Capability sets belong to a thread, and
// a child inherits those of the thread that forks it: they are raised here,
// on the thread that is about to spawn, at every call (a raise remembered for
// the process would leave a tool spawned from another thread without them).
bool direct_privilege() {
    if (geteuid() == 0)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const int caps[] = {CAP_NET_ADMIN, CAP_NET_RAW};
    for (int cap : caps) {
        if (!(data[0].permitted & (1u << cap)))
            return false;
        data[0].inheritable |= 1u << cap;
    }
    if (syscall(SYS_capset, &header, data) != 0)
        return false;
    for (int cap : caps) {
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            return false;
    }
    return true;
}

std::vector<std::string> command(const std::vector<std::string>& argv) {
    if (direct_privilege())
        return argv;
    std::vector<std::string> elevated{"pkexec"};
    elevated.insert(elevated.end(), argv.begin(), argv.end());
    return elevated;
}

}  // namespace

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

std::uint32_t run_elevated(const std::vector<std::string>& argv) {
    if (argv.empty())
        return plat::kErrorInvalidParameter;
    pid_t pid = 0;
    if (std::uint32_t err = plat::spawn_process(command(argv), &pid))
        return err;
    std::thread([pid] { plat::wait_child(pid, -1, nullptr); }).detach();
    return 0;
}

std::uint32_t run_elevated_and_wait(const std::vector<std::string>& argv,
                                    std::uint32_t* exit_code) {
    if (argv.empty())
        return plat::kErrorInvalidParameter;
    pid_t pid = 0;
    if (std::uint32_t err = plat::spawn_process(command(argv), &pid))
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
