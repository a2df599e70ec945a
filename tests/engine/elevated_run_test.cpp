// The engine installed with file capabilities runs as its user with
// CAP_NET_ADMIN and CAP_NET_RAW; the tools it starts (ip, resolvectl) must
// get them whichever of the engine's threads starts them: capability sets
// belong to a thread, and the console-signal thread's clean-up runs tools as
// well as the channel's thread.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "engine/elevated_run.h"

namespace {

// The tool: ends with 0 only when it runs with both capabilities effective.
const std::vector<std::string> kCapabilityCheck = {
    "/bin/sh", "-c", "grep -q '^CapEff:[[:space:]]*0*3000$' /proc/self/status"};

// In a forked child: drops to a throw-away user keeping only CAP_NET_ADMIN
// and CAP_NET_RAW (as the file capabilities give them), then runs the check
// tool from a first thread and from a second one that the first did not make.
// Exit 0 when both tools had the capabilities; else 10 + which one failed.
int engine_like_child(uid_t user) {
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
        return 2;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    const std::uint32_t net = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
    data[0].permitted = net;
    data[0].effective = net;
    if (syscall(SYS_capset, &header, data) != 0)
        return 3;
    int failed = 0;
    for (int round = 1; round <= 2 && failed == 0; ++round) {
        std::thread tool([&] {
            std::uint32_t code = 1;
            if (engine::run_elevated_and_wait(kCapabilityCheck, &code) != 0 || code != 0)
                failed = 10 + round;
        });
        tool.join();
    }
    return failed;
}

TEST(ElevatedRun, ToolsGetTheCapabilitiesFromEveryThreadAsAUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a user holding only the network capabilities";
    uid_t user = 64500;
    while (getpwuid(user) != nullptr)
        ++user;
    const pid_t pid = fork();
    if (pid == 0)
        _exit(engine_like_child(user));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "0 both tools had the capabilities; 11 the first thread's did not, 12 the second's";
}

}  // namespace
