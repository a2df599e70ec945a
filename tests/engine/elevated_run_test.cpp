// The engine installed with file capabilities runs as its user with
// CAP_NET_ADMIN and CAP_NET_RAW; the network tools it starts (ip, devcon)
// must get them whichever of the engine's threads starts them: capability
// sets belong to a thread, and the console-signal thread's clean-up runs
// tools as well as the channel's thread. Any other program it starts (the
// provider's register tools) must not, not even from a thread that started a
// network tool before; and a tool is started only from a file root owns in
// folders nobody else may change, never found through PATH.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/elevated_run.h"
#include "tests/support/temp_folder.h"

namespace {

// The tool: ends with 0 only when it runs with both capabilities effective.
const std::vector<std::string> kCapabilityCheck = {
    "/bin/sh", "-c", "grep -q '^CapEff:[[:space:]]*0*3000$' /proc/self/status"};
// The opposite: ends with 0 only when it runs with no capability at all.
const std::vector<std::string> kNoCapabilityCheck = {
    "sh", "-c",
    "grep -q '^CapEff:[[:space:]]*0*$' /proc/self/status && "
    "grep -q '^CapAmb:[[:space:]]*0*$' /proc/self/status && "
    "grep -q '^CapInh:[[:space:]]*0*$' /proc/self/status"};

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
            // The same thread then starts a program that is no network tool.
            code = 1;
            if (failed == 0 && (engine::run_elevated_and_wait(kNoCapabilityCheck, &code,
                                                              engine::ToolRights::kNone) != 0 ||
                                code != 0))
                failed = 20 + round;
        });
        tool.join();
    }
    // Nothing of a network tool's start stays in this thread's sets.
    if (failed == 0 && engine::run_elevated_and_wait(kCapabilityCheck) == 0 &&
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_ADMIN, 0, 0) != 0)
        failed = 30;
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
        << "0 as it should be; 11 the first thread's network tool lacked the capabilities, "
           "12 the second's; 21/22 the register tool of that thread had some; 30 the ambient "
           "set kept them";
}

// Where a tool is started from: only a root-owned file in root-owned folders
// nobody else may write, a bare name only from the system's folders.
TEST(ElevatedRun, ToolsComeOnlyFromRootsOwnFilesNeverFromPath) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    const std::string top = test_tmp::make_folder("tools");
    ASSERT_FALSE(top.empty());
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    auto tool_in = [&](const std::string& folder, mode_t folder_mode, uid_t owner) {
        std::filesystem::create_directories(top + "/" + folder);
        chmod((top + "/" + folder).c_str(), folder_mode);
        const std::string path = top + "/" + folder + "/tool";
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        chmod(path.c_str(), 0755);
        if (chown(path.c_str(), owner, owner) != 0)
            return std::string();
        return path;
    };
    const std::string good = tool_in("good", 0755, 0);
    const std::string users_file = tool_in("users-file", 0755, 64501);
    const std::string shared = tool_in("shared", 0777, 0);
    const std::string group_writable = tool_in("group", 0775, 0);
    const std::string in_users_folder = tool_in("users-folder", 0755, 0);
    ASSERT_EQ(chown((top + "/users-folder").c_str(), 64501, 64501), 0);
    ASSERT_EQ(symlink("/usr/bin/sh", (top + "/good/link").c_str()), 0);
    char sh[PATH_MAX];
    ASSERT_NE(realpath("/usr/bin/sh", sh), nullptr);

    // A planted "sh" first in PATH is never what a bare name finds.
    const std::string planted = tool_in("planted", 0755, 0);
    ASSERT_EQ(rename(planted.c_str(), (top + "/planted/sh").c_str()), 0);
    const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (top + "/planted:" + saved_path).c_str(), 1);

    const struct {
        std::string name;
        std::string expected;  // empty: refused
    } cases[] = {
        {good, good},
        {top + "/good/link", sh},
        {"sh", sh},
        {users_file, ""},
        {shared, ""},
        {group_writable, ""},
        {in_users_folder, ""},
        {"good/tool", ""},
        {"no-such-tool-anywhere", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine::trusted_tool_path(c.name), c.expected) << c.name;
    // A refused tool is not started.
    std::uint32_t code = 99;
    EXPECT_EQ(engine::run_elevated_and_wait({users_file}, &code), 5u);
    EXPECT_EQ(code, 99u);
    setenv("PATH", saved_path.c_str(), 1);
    std::filesystem::remove_all(top);
}

// The tools' environment is the engine's own: a fixed PATH, and of the
// caller's only the settings the engine itself takes from it (this process
// is no secure execution).
TEST(ElevatedRun, ToolsGetAFixedEnvironment) {
    const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("VESTORILA_SOME_SETTING", "x", 1);
    setenv("SOME_CALLER_VARIABLE", "y", 1);
    setenv("PATH", "/home/someone/bin:/usr/bin", 1);
    const std::vector<std::string> env = engine::tool_environment();
    auto has = [&](const std::string& e) {
        return std::find(env.begin(), env.end(), e) != env.end();
    };
    EXPECT_TRUE(has("PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
    EXPECT_TRUE(has("VESTORILA_SOME_SETTING=x"));
    EXPECT_FALSE(has("SOME_CALLER_VARIABLE=y"));
    EXPECT_FALSE(has("PATH=/home/someone/bin:/usr/bin"));
    unsetenv("VESTORILA_SOME_SETTING");
    unsetenv("SOME_CALLER_VARIABLE");
    setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
