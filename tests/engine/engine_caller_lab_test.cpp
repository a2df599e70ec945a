// The engine installed with its file capabilities, started by a member of the
// group "vestorila" who prepared its environment as an attacker would: its
// own programs first in PATH under the names of the tools the engine starts,
// and every setting naming a program or a file pointed at its own. The
// member's client starts the engine and asks for capture mode 4, whose
// register tools run (and whose 32-bit tool starts the 32-bit loader the
// settings name). None of the member's programs may run: they would run with
// the engine's network capabilities. Everything happens in the test's lab
// (network namespaces); root runs the test to install the engine and to act
// as the throw-away user.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/engine/capable_engine.h"
#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/support/temp_folder.h"

using namespace std::chrono_literals;

namespace {

using capable_engine::accelerating_group;
using capable_engine::copy_as;
using capable_engine::free_id;

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kRelayPort = 7000;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class EngineCallerLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(lab().add_wan_host(kRelay));
        const bool up = lab().wan().in([&] {
            if (!node_.add_server(peers::ServerSetup{kRelay, kRelayPort, 0, 5, {}}))
                return false;
            peers::TcpRelaySetup r;
            r.address = kRelay;
            r.scramble_byte = 0x5c;
            std::string why;
            if (!relay_.listen(r, &why) || !relay_.start())
                return false;
            peers::ControlSetup c;
            c.address = kRelay;
            c.port = kRelayPort;
            c.tcp_port = relay_.port();
            c.udp_port = 30002;
            c.server_list = "demo-node";
            return control_.listen(c) && control_.start();
        });
        ASSERT_TRUE(up && node_.start()) << "the relay node could not start";
    }

    peers::RelayNode node_;
    peers::TcpRelay relay_;
    peers::ControlServer control_;
};

TEST_F(EngineCallerLab, MembersProgramsNeverRunFromTheCapableEngine) {
    const gid_t group = accelerating_group();
    ASSERT_NE(group, static_cast<gid_t>(-1)) << "no group vestorila and groupadd failed";
    const uid_t member = free_id(64800);
    ASSERT_NE(member, 0u);

    // The installed layout: root's folder, the engine root:vestorila 0750
    // with its capabilities, the register tools and the interposer beside it,
    // and the administrator's settings file.
    const std::string top = test_tmp::make_folder("engine-caller");
    ASSERT_FALSE(top.empty());
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string programs = top + "/bin/";
    ASSERT_EQ(mkdir(programs.c_str(), 0755), 0);
    const std::string bin = OVE_TRIN_DIR "/";
    ASSERT_TRUE(copy_as(bin + "ove_trin", programs + "ove_trin", 0, group, 0750));
    if (const int err = capable_engine::give_capabilities(programs + "ove_trin")) {
        if (err == ENOTSUP || err == EOPNOTSUPP)
            GTEST_SKIP() << "the test folder's file system holds no file capabilities";
        FAIL() << "setxattr: " << std::strerror(err);
    }
    for (const char* tool : {"Pellimar64", "Pellimar32"})
        ASSERT_TRUE(copy_as(bin + tool, programs + tool, 0, 0, 0755)) << tool;
    ASSERT_TRUE(copy_as(PROVIDER_LIBRARY_PATH, programs + "libvprovider64.so", 0, 0, 0755));

    // The member's home, with the attacker's programs.
    const std::string home = top + "/home";
    const std::string evil = home + "/evil";
    const std::string marks = home + "/marks";
    for (const std::string& d : {home, home + "/data", home + "/data/ves_tor_ila",
                                 home + "/data/ves_tor_ila/log", evil, marks}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        ASSERT_EQ(chown(d.c_str(), member, member), 0) << d;
    }
    ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
    const std::string user_list = home + "/user-preload";
    const std::string admin_list = home + "/admin-preload";
    {
        std::ofstream(admin_list) << "";
        ASSERT_EQ(chown(admin_list.c_str(), member, member), 0);
        std::ofstream(programs + "vestorila.conf") << "relay_scramble_byte=0x5c\n"
                                                   << "resolv_conf=" << home << "/resolv.conf\n"
                                                   << "ld_preload_file=" << admin_list << "\n"
                                                   << "loader_32bit=/nonexistent/ld-linux.so.2\n";
        std::ofstream(home + "/resolv.conf") << "nameserver 192.0.2.53\n";
        ASSERT_EQ(chown((home + "/resolv.conf").c_str(), member, member), 0);
    }
    // Each planted program leaves a mark with the capabilities it ran with.
    const std::vector<std::string> planted = {
        "ip", "resolvectl", "pkexec", "sh", "devcon", "ld-linux.so.2", "Pellimar64", "Pellimar32"};
    for (const std::string& name : planted) {
        const std::string path = evil + "/" + name;
        std::ofstream(path) << "#!/bin/sh\ngrep '^Cap' /proc/self/status > " << marks << "/" << name
                            << "\nexit 0\n";
        ASSERT_EQ(chown(path.c_str(), member, member), 0);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }

    // The member's client, in the lab's client namespace: a program of its
    // own, started as the member with the environment the member prepared.
    std::vector<std::string> env_text = {
        "HOME=" + home,
        "XDG_DATA_HOME=" + home + "/data",
        "PATH=" + evil + ":/usr/sbin:/usr/bin:/sbin:/bin",
        "VESTORILA_LOADER_32BIT=" + evil + "/ld-linux.so.2",
        "VESTORILA_LD_PRELOAD_FILE=" + user_list,
        "VESTORILA_RESOLV_CONF=" + home + "/user-resolv.conf",
        "VESTORILA_TOOL_WAIT_SECONDS=5",
    };
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = getenv(kept))
            env_text.push_back(std::string(kept) + "=" + v);
    std::vector<std::string> args_text = {ENGINE_CALLER_CLIENT, programs, kRelay,
                                          std::to_string(kRelayPort)};
    std::vector<char*> envp, args;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : args_text)
        args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t child = lab().client().in([&] {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        const gid_t groups[] = {group};
        if (setgroups(1, groups) != 0 || setresgid(member, member, member) != 0 ||
            setresuid(member, member, member) != 0)
            _exit(90);
        execve(args[0], args.data(), envp.data());
        _exit(89);
    });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string log = read_text(home + "/data/ves_tor_ila/log/ove_trin.log");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "89 the client did not start, 90 no change of user, 91 engine not started, 92 not "
           "accepted, 93 start_acc not sent, 94 no result\n"
        << log;

    for (const std::string& name : planted) {
        const std::string mark = marks + "/" + name;
        EXPECT_FALSE(std::filesystem::exists(mark))
            << "the member's " << name << " ran from the engine with\n"
            << read_text(mark);
    }
    // The start went as far as the register tools, which took the list the
    // administrator's settings name, not the member's.
    EXPECT_NE(read_text(admin_list).find(programs + "libvprovider64.so"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(user_list));
    std::filesystem::remove_all(top);
}

}  // namespace
