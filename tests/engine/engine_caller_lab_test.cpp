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
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Puts the engine into the folder programs (root's) as the installation
// does: root:vestorila 0750, with its file capabilities when `capable`.
// "" when done, else why not; "no file capabilities" where the file system
// holds none.
std::string install_engine(const std::string& programs, gid_t group, bool capable) {
    const std::string engine = programs + "ove_trin";
    if (!copy_as(std::string(OVE_TRIN_DIR "/ove_trin"), engine, 0, group, 0750))
        return "cannot copy the engine";
    if (!capable)
        return {};
    const int err = capable_engine::give_capabilities(engine);
    if (err == 0)
        return {};
    if (err == ENOTSUP || err == EOPNOTSUPP)
        return "no file capabilities";
    return std::string("setxattr: ") + std::strerror(err);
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
    const test_tmp::ReachableFolder reachable("engine-caller");
    const std::string top = reachable.path();
    ASSERT_FALSE(top.empty());
    const std::string programs = top + "/bin/";
    ASSERT_EQ(mkdir(programs.c_str(), 0755), 0);
    const std::string bin = OVE_TRIN_DIR "/";
    const std::string installed = install_engine(programs, group, true);
    if (installed == "no file capabilities")
        GTEST_SKIP() << "the test folder's file system holds no file capabilities";
    ASSERT_EQ(installed, "");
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
    // own (a copy the member can reach), started as the member with the
    // environment the member prepared.
    const std::string client = reachable.copy(ENGINE_CALLER_CLIENT);
    ASSERT_FALSE(client.empty());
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
    std::vector<std::string> args_text = {client, programs, kRelay, std::to_string(kRelayPort)};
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
}

// Another user makes the member's shared memory names in /dev/shm before the
// member accelerates in mode 4 (a name there is removed only by its maker or
// root). The member has a runtime folder of its own (the test's folder shown
// as /run/user in the client's mount namespace): its capability-bearing
// engine keeps its blocks there and starts the mode all the same.
TEST_F(EngineCallerLab, AMembersModeFourStartsThoughAnotherUserMadeItsNamesFirst) {
    const gid_t group = accelerating_group();
    ASSERT_NE(group, static_cast<gid_t>(-1)) << "no group vestorila and groupadd failed";
    const uid_t member = free_id(64820);
    const uid_t squatter = free_id(member + 1);
    ASSERT_NE(member, 0u);
    ASSERT_NE(squatter, 0u);
    const std::string shm_names[] = {"/ShareMemParam_" + std::to_string(member),
                                     "/ShareMemLockParam_" + std::to_string(member)};
    const test_tmp::ReachableFolder reachable("engine-blocks");
    const std::string top = reachable.path();
    struct Ending {
        std::function<void()> run;
        ~Ending() { run(); }
    } const ending{[&] {
        for (const std::string& name : shm_names)
            unlink(("/dev/shm" + name).c_str());
    }};
    ASSERT_FALSE(top.empty());

    // The installed layout, as the installation makes it.
    const std::string programs = top + "/bin/";
    ASSERT_EQ(mkdir(programs.c_str(), 0755), 0);
    const std::string installed = install_engine(programs, group, true);
    if (installed == "no file capabilities")
        GTEST_SKIP() << "the test folder's file system holds no file capabilities";
    ASSERT_EQ(installed, "");
    for (const char* tool : {"Pellimar64", "Pellimar32"})
        ASSERT_TRUE(copy_as(std::string(OVE_TRIN_DIR "/") + tool, programs + tool, 0, 0, 0755));
    ASSERT_TRUE(copy_as(PROVIDER_LIBRARY_PATH, programs + "libvprovider64.so", 0, 0, 0755));
    const std::string home = top + "/home";
    for (const std::string& d :
         {home, home + "/data", home + "/data/ves_tor_ila", home + "/data/ves_tor_ila/log"}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        ASSERT_EQ(chown(d.c_str(), member, member), 0) << d;
    }
    const std::string preload_list = home + "/preload";
    std::ofstream(preload_list) << "";
    ASSERT_EQ(chown(preload_list.c_str(), member, member), 0);
    std::ofstream(programs + "vestorila.conf") << "relay_scramble_byte=0x5c\n"
                                               << "resolv_conf=/nonexistent/resolv.conf\n"
                                               << "ld_preload_file=" << preload_list << "\n"
                                               << "loader_32bit=/nonexistent/ld-linux.so.2\n";
    // The member's runtime folder.
    const std::string users = top + "/run-user";
    const std::string own = users + "/" + std::to_string(member);
    ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), member, member), 0);

    // The other user's names, made first.
    const pid_t maker = fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(squatter, squatter, squatter) != 0 ||
            setresuid(squatter, squatter, squatter) != 0)
            _exit(1);
        for (const std::string& name : shm_names) {
            const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
            if (fd < 0)
                _exit(2);
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(maker, &status, 0), maker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the names were not made";

    std::vector<std::string> env_text = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = getenv(kept))
            env_text.push_back(std::string(kept) + "=" + v);
    // The member's client: a copy the member can reach.
    const std::string client = reachable.copy(ENGINE_CALLER_CLIENT);
    ASSERT_FALSE(client.empty());
    std::vector<std::string> args_text = {client, programs, kRelay, std::to_string(kRelayPort)};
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
        struct stat st {};
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (stat("/run/user", &st) != 0 && (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                                             mkdir("/run/user", 0755) != 0)) ||
            mount(users.c_str(), "/run/user", nullptr, MS_BIND, nullptr) != 0)
            _exit(88);
        const gid_t groups[] = {group};
        if (setgroups(1, groups) != 0 || setresgid(member, member, member) != 0 ||
            setresuid(member, member, member) != 0)
            _exit(90);
        execve(args[0], args.data(), envp.data());
        _exit(89);
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string log = read_text(home + "/data/ves_tor_ila/log/ove_trin.log");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "88 no mount namespace, 89 the client did not start, 90 no change of user, 91 engine "
           "not started, 92 not accepted, 93 start_acc not sent, 94 no result\n"
        << log;
    EXPECT_NE(log.find("result=0"), std::string::npos) << "the mode did not start\n" << log;
    EXPECT_EQ(log.find("create share memory"), std::string::npos) << log;
    const std::string runtime = "/run/user/" + std::to_string(member);
    EXPECT_NE(log.find("share memory " + runtime + "/ShareMemParam with its lock " + runtime +
                       "/ShareMemLockParam"),
              std::string::npos)
        << log;
    // The other user's names are as they were.
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + shm_names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, squatter);
}

// The engine's libraries read switches of their own from the environment
// while they load, before main: libnl its debugging (NLDBG, NLCB), GLib its
// G_DEBUG and G_SLICE ("help" prints their values). A member who sets them
// for the capability-bearing engine must see none of them take effect,
// while the engine still finds the member's folders (its log). The same
// engine file without capabilities keeps its caller's environment, and shows
// that the switches work.
using EngineEnvironmentLab = vlab::LabTest;

TEST_F(EngineEnvironmentLab, CallersSwitchesReachNoLibraryOfTheCapableEngine) {
    const gid_t group = accelerating_group();
    ASSERT_NE(group, static_cast<gid_t>(-1)) << "no group vestorila and groupadd failed";
    const uid_t member = free_id(64850);
    ASSERT_NE(member, 0u);
    const std::string top = test_tmp::make_folder("engine-environment");
    ASSERT_FALSE(top.empty());
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string home = top + "/home";
    const std::string log_folder = home + "/data/ves_tor_ila/log";
    for (const std::string& d : {home, home + "/data", home + "/data/ves_tor_ila", log_folder}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        ASSERT_EQ(chown(d.c_str(), member, member), 0) << d;
    }
    std::vector<std::string> env_text = {
        "HOME=" + home,
        "XDG_DATA_HOME=" + home + "/data",
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "NLDBG=4",
        "NLCB=debug",
        "G_DEBUG=help",
        "G_SLICE=help",
    };
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = getenv(kept))
            env_text.push_back(std::string(kept) + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const struct {
        const char* what;
        bool capable;
    } cases[] = {{"the engine with its capabilities", true},
                 {"the same engine without them", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string programs = top + "/bin" + std::to_string(n++) + "/";
        ASSERT_EQ(mkdir(programs.c_str(), 0755), 0);
        const std::string installed = install_engine(programs, group, c.capable);
        if (installed == "no file capabilities")
            GTEST_SKIP() << "the test folder's file system holds no file capabilities";
        ASSERT_EQ(installed, "");
        const std::string log = log_folder + "/ove_trin.log";
        unlink(log.c_str());
        // Its standard output and error, and a channel port nobody listens on:
        // the engine starts, logs, cannot reach its client and ends.
        const std::string out_file = top + "/out" + std::to_string(n);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        std::string engine = programs + "ove_trin";
        std::string port = "1";
        char* args[] = {engine.data(), port.data(), nullptr};
        const pid_t child = lab().client().in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            const gid_t groups[] = {group};
            if (dup2(out, 1) != 1 || dup2(out, 2) != 2 || setgroups(1, groups) != 0 ||
                setresgid(member, member, member) != 0 || setresuid(member, member, member) != 0)
                _exit(90);
            execve(args[0], args, envp.data());
            _exit(89);
        });
        close(out);
        ASSERT_GT(child, 0);
        int status = 0;
        if (plat::wait_child(child, 60000, &status) != 1) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            FAIL() << "the engine did not end";
        }
        const std::string said_whole = read_text(out_file);
        const std::string said = said_whole.substr(0, 3000);
        ASSERT_TRUE(WIFEXITED(status)) << said;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "89 not started, 90 no change of user\n" << said;
        const bool libnl = said_whole.find("DBG<") != std::string::npos;
        const bool glib = said_whole.find("Supported debug values") != std::string::npos;
        EXPECT_EQ(libnl, !c.capable) << said;
        EXPECT_EQ(glib, !c.capable) << said;
        // HOME and XDG_DATA_HOME reach the engine: its log is in the member's
        // folder.
        EXPECT_NE(read_text(log).find("start"), std::string::npos) << said;
    }
    std::filesystem::remove_all(top);
}

}  // namespace
