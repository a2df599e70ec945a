// What an engine undoes at its start is steered by nothing a member of the
// group "vestorila" controls, and never reaches another engine's
// acceleration. A throw-away member (an id outside the machine's users)
// writes its own state folder as an attacker would and starts its
// capability-bearing copy of the engine in the lab's "client" namespace, the
// way a bare "ove_trin 1" does (no channel, no start: the start-up
// restore alone), or with its own client asking for a start; root's engine
// there is the real ove_trin accelerating in mode 16 through the lab's relay
// node, started by the client's engine controller; a throw-away user outside
// the group squats on the claim's old name. A root engine acting for
// the member (as under pkexec) runs in a mount namespace of its own whose
// /etc/resolv.conf is a file of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/accel_lab.h"
#include "tests/engine/capable_engine.h"
#include "tests/support/temp_folder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDest = "203.0.113.90";

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The engine's marks in a namespace: policy rules 2661/2662 and 2664/2665
// (the rules of other users' sockets), routes of protocol 211 (any table) and
// the records of links whose IPv6 it switched off (rules 2663 of protocol
// 211).
struct Own {
    std::size_t rules = 0;
    std::size_t routes = 0;
    std::size_t records = 0;
    bool operator==(const Own& o) const {
        return rules == o.rules && routes == o.routes && records == o.records;
    }
};

std::ostream& operator<<(std::ostream& out, const Own& o) {
    return out << "{rules " << o.rules << ", routes " << o.routes << ", ipv6 records " << o.records
               << "}";
}

Own own_in(const vlab::Namespace& ns) {
    Own o;
    o.rules = accel_lab::count_own(ns, {"rule", "show"}, "table", {"2661", "2662"}) +
              accel_lab::count_own(ns, {"rule", "show", "priority", "2664"}, "protocol", {"211"});
    o.routes = accel_lab::count_own(ns, {"route", "show", "table", "all"}, "protocol", {"211"});
    o.records = accel_lab::count_own(ns, {"rule", "show", "priority", "2663"}, "protocol", {"211"});
    return o;
}

// Waits up to `bound` for the child and gives its exit status (-1 when it did
// not end in time: it is killed, or ended by a signal). Its output is read
// from `out_fd` meanwhile (closed here).
int wait_child(pid_t pid, int out_fd, std::string* out, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pollfd p{out_fd, POLLIN, 0};
        if (out_fd >= 0 && poll(&p, 1, 100) == 1) {
            char buffer[4096];
            const ssize_t n = read(out_fd, buffer, sizeof buffer);
            if (n > 0 && out)
                out->append(buffer, static_cast<std::size_t>(n));
            if (n <= 0) {
                close(out_fd);
                out_fd = -1;
            }
            continue;
        }
        int status = 0;
        const pid_t done = waitpid(pid, &status, out_fd >= 0 ? WNOHANG : 0);
        if (done == pid) {
            if (out_fd >= 0)
                close(out_fd);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            if (out_fd >= 0)
                close(out_fd);
            return -1;
        }
        if (out_fd < 0)
            std::this_thread::sleep_for(50ms);
    }
}

class MemberRestore : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for the lab and to act as a throw-away member";
        std::string why;
        bool no_lab = false;
        accel_lab::Setup setup;
        setup.wan_hosts = {kDest};
        lab_ = accel_lab::AccelLab::create(setup, &why, &no_lab);
        if (!lab_) {
            if (no_lab && !vlab::under_ci())
                GTEST_SKIP() << "network lab not available: " << why;
            FAIL() << why;
        }
        group_ = capable_engine::accelerating_group();
        ASSERT_NE(group_, static_cast<gid_t>(-1)) << "no group vestorila and groupadd failed";
        member_ = capable_engine::free_id(64900);
        ASSERT_NE(member_, 0u);

        // The installed layout: root's folders, the engine root:vestorila 0750
        // with its capabilities and the administrator's settings beside it.
        top_ = reachable_.path();
        ASSERT_FALSE(top_.empty());
        programs_ = top_ + "/bin/";
        ASSERT_EQ(mkdir(programs_.c_str(), 0755), 0);
        ASSERT_TRUE(capable_engine::copy_as(OVE_TRIN_DIR "/ove_trin", programs_ + "ove_trin", 0,
                                            group_, 0750));
        if (const int err = capable_engine::give_capabilities(programs_ + "ove_trin")) {
            if (err == ENOTSUP || err == EOPNOTSUPP)
                GTEST_SKIP() << "the test folder's file system holds no file capabilities";
            FAIL() << "setxattr: " << std::strerror(err);
        }
        home_ = top_ + "/home";
        data_ = home_ + "/.local/share/ves_tor_ila";
        for (const std::string& d : {home_, home_ + "/.local", home_ + "/.local/share", data_,
                                     data_ + "/log", data_ + "/state"}) {
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
            ASSERT_EQ(chown(d.c_str(), member_, member_), 0) << d;
        }
        // The member's own resolver file: the capability engine never reaches
        // a file of the machine.
        std::ofstream(programs_ + "vestorila.conf") << "relay_scramble_byte=0x5c\n"
                                                    << "resolv_conf=" << home_ << "/resolv.conf\n";
        std::ofstream(home_ + "/resolv.conf") << "nameserver 192.0.2.53\n";
        ASSERT_EQ(chown((home_ + "/resolv.conf").c_str(), member_, member_), 0);
    }

    void TearDown() override { lab_.reset(); }

    vlab::Namespace& client() { return lab_->lab().client(); }

    // The member's file in its state folder, written as the member would.
    void plant(const std::string& name, const std::string& text) {
        const std::string path = data_ + "/state/" + name;
        std::ofstream(path) << text;
        ASSERT_EQ(chown(path.c_str(), member_, member_), 0);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }

    std::string engine_log() { return read_text(data_ + "/log/ove_trin.log"); }

    // Runs argv as the member (in the group) in "client", with the
    // environment the member's session gives; the exit status, or -1.
    int run_as_member(const std::vector<std::string>& argv, std::string* out = nullptr) {
        std::vector<std::string> env_text = {"HOME=" + home_,
                                             "XDG_DATA_HOME=" + home_ + "/.local/share",
                                             "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = getenv(kept))
                env_text.push_back(std::string(kept) + "=" + v);
        std::vector<std::string> args_text = argv;
        std::vector<char*> envp, args;
        for (std::string& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : args_text)
            args.push_back(a.data());
        args.push_back(nullptr);
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            return -1;
        const gid_t group = group_;
        const uid_t member = member_;
        const pid_t child = client().in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            dup2(pipe_fds[1], STDOUT_FILENO);
            const gid_t groups[] = {group};
            if (setgroups(1, groups) != 0 || setresgid(member, member, member) != 0 ||
                setresuid(member, member, member) != 0)
                _exit(90);
            execve(args[0], args.data(), envp.data());
            _exit(89);
        });
        close(pipe_fds[1]);
        if (child <= 0) {
            close(pipe_fds[0]);
            return -1;
        }
        return wait_child(child, pipe_fds[0], out, 120s);
    }

    // The member's engine started bare: "ove_trin 1".
    int member_engine_start() { return run_as_member({programs_ + "ove_trin", "1"}); }

    std::string ipv6_off(const std::string& link) {
        return read_text("/proc/sys/net/ipv6/conf/" + link + "/disable_ipv6");
    }
    std::string ipv6_in_client(const std::string& link) {
        return client().in([&] { return ipv6_off(link); });
    }
    void switch_ipv6_in_client(const std::string& link, const char* value) {
        client().in([&] {
            std::ofstream(("/proc/sys/net/ipv6/conf/" + link + "/disable_ipv6").c_str()) << value;
            return 0;
        });
    }
    std::string client_namespace_id() {
        return client().in([] {
            struct stat st {};
            stat("/proc/thread-self/ns/net", &st);
            return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                   std::to_string(static_cast<unsigned long long>(st.st_ino));
        });
    }

    // Root's engine accelerating in mode 16 in "client".
    void start_roots_acceleration() {
        std::string why;
        ASSERT_TRUE(lab_->start_engine(&why)) << why;
        ASSERT_TRUE(lab_->start_acc({accel_lab::tcp_rule("curl", 80)}, &why)) << why;
    }

    // While root's engine (*engine, its marks *running) accelerates, the
    // member's engine starts (restore alone): root's routes, rules and IPv6
    // switch-off stay, and the skipped restore names root's engine.
    void members_start_beside_roots_acceleration(pid_t* engine, Own* running) {
        ASSERT_NO_FATAL_FAILURE(start_roots_acceleration());
        *engine = lab_->engine_pid();
        *running = own_in(client());
        ASSERT_GT(running->rules, 0u) << *running;
        ASSERT_GT(running->routes, 0u) << *running;

        EXPECT_EQ(member_engine_start(), 0) << engine_log();
        EXPECT_EQ(own_in(client()), *running) << engine_log();
        EXPECT_EQ(ipv6_in_client(vlab::kClientLink), "1\n") << engine_log();
        EXPECT_NE(engine_log().find("restore of what an ended engine left skipped: another "
                                    "acceleration runs in this network namespace (process " +
                                    std::to_string(*engine) + " of user 0)"),
                  std::string::npos)
            << engine_log();
    }

    bool engine_gone(pid_t pid, std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (kill(pid, 0) != 0 && errno == ESRCH)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The member's programs and folders, where the member can reach them.
    const test_tmp::ReachableFolder reachable_{"member-restore"};
    std::unique_ptr<accel_lab::AccelLab> lab_;
    gid_t group_ = 0;
    uid_t member_ = 0;
    std::string top_, programs_, home_, data_;
};

// Root's engine was killed while accelerating (its IPv6 switch-off of the
// lab's adapter, its routes and rules are left); the member then plants an
// IPv6 journal naming the namespace-wide settings, the loopback and a link
// the engine never switched, all of which the administrator has off. The
// member's start gives the dead engine's leftovers back and nothing else.
TEST_F(MemberRestore, AMembersStartUndoesADeadEnginesLeftoversAndNothingItsJournalNames) {
    std::string why;
    ASSERT_TRUE(client().ip({"link", "add", "dm9", "type", "veth", "peer", "name", "dm9p"}, &why))
        << why;
    ASSERT_NO_FATAL_FAILURE(start_roots_acceleration());
    ASSERT_EQ(ipv6_in_client(vlab::kClientLink), "1\n") << "the engine switched IPv6 off";
    const Own running = own_in(client());
    ASSERT_GT(running.rules, 0u) << running;
    ASSERT_GT(running.routes, 0u) << running;
    EXPECT_EQ(running.records, 1u) << running;

    const pid_t engine = lab_->engine_pid();
    ASSERT_GT(engine, 0);
    ASSERT_EQ(kill(engine, SIGKILL), 0);
    ASSERT_TRUE(engine_gone(engine, 60s));

    const std::vector<std::string> foreign = {"all", "default", "lo", "dm9"};
    std::string journal;
    for (const std::string& link : foreign) {
        switch_ipv6_in_client(link, "1");
        journal += client_namespace_id() + " " + link + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(plant("ipv6_off", journal));
    ASSERT_NO_FATAL_FAILURE(plant("acc_running", "running\n"));

    EXPECT_EQ(member_engine_start(), 0) << engine_log();
    for (const std::string& link : foreign)
        EXPECT_EQ(ipv6_in_client(link), "1\n") << link << " was switched on\n" << engine_log();
    EXPECT_EQ(ipv6_in_client(vlab::kClientLink), "0\n") << engine_log();
    EXPECT_EQ(own_in(client()), Own{}) << engine_log();
    // The member's own state is done with: nothing is left to restore.
    EXPECT_FALSE(fs::exists(data_ + "/state/ipv6_off"));
    EXPECT_FALSE(fs::exists(data_ + "/state/acc_running"));
}

// While root's engine accelerates, the member's engine starts (restore
// alone), then asks for a start of its own: root's routes, rules and IPv6
// switch-off stay, the member's start is refused with a message naming the
// running engine, and root's engine keeps running until its own stop, which
// undoes everything.
TEST_F(MemberRestore, ARunningAccelerationOutlivesAMembersStartsAndEndsByItsOwnStop) {
    pid_t engine = 0;
    Own running;
    ASSERT_NO_FATAL_FAILURE(members_start_beside_roots_acceleration(&engine, &running));

    // The member's client: a copy the member can reach.
    const std::string members_client = reachable_.copy(ENGINE_CALLER_CLIENT);
    ASSERT_FALSE(members_client.empty());
    std::string out;
    EXPECT_EQ(run_as_member({members_client, programs_, accel_lab::kRelay,
                             std::to_string(accel_lab::kRelayPort), "--print-result"},
                            &out),
              0)
        << engine_log();
    EXPECT_NE(out.find("acc_result=-1"), std::string::npos) << out << "\n" << engine_log();
    EXPECT_NE(engine_log().find("another acceleration runs in this network namespace (process " +
                                std::to_string(engine) +
                                " of user 0): this start is refused, that acceleration goes on"),
              std::string::npos)
        << engine_log();
    EXPECT_EQ(own_in(client()), running) << engine_log();
    EXPECT_EQ(ipv6_in_client(vlab::kClientLink), "1\n");
    EXPECT_EQ(kill(engine, 0), 0) << "root's engine ended";
    EXPECT_EQ(lab_->engine_pid(), engine);

    EXPECT_TRUE(lab_->stop_acc());
    EXPECT_EQ(own_in(client()), Own{});
    EXPECT_EQ(ipv6_in_client(vlab::kClientLink), "0\n");
}

// A throw-away user outside the group squats, without any capability, on
// the local socket name that was the acceleration claim before root's engine
// starts accelerating; the member's engine then starts (restore alone).
// Neither start goes on "without the claim": root's engine holds it, and
// the member's restore leaves its routes and rules while it runs.
TEST_F(MemberRestore, ASquatterLetsNoStartUndoARunningAcceleration) {
    const uid_t squatter_id = capable_engine::free_id(member_ + 1);
    ASSERT_NE(squatter_id, 0u);
    const capable_engine::Squatter squatter([&](auto f) { return client().in(f); }, squatter_id,
                                            capable_engine::Squat::kPlain);
    ASSERT_GT(squatter.pid(), 0);
    ASSERT_EQ(squatter.report(), "br")
        << "b: the name bound, r: the claim link refused to the squatter";

    pid_t engine = 0;
    Own running;
    ASSERT_NO_FATAL_FAILURE(members_start_beside_roots_acceleration(&engine, &running));
    EXPECT_EQ(kill(engine, 0), 0) << "root's engine ended";
    EXPECT_TRUE(lab_->stop_acc());
    EXPECT_EQ(own_in(client()), Own{});
}

// A root engine acting for the member (PKEXEC_UID, as under pkexec) in a
// mount namespace whose /etc/resolv.conf is the test's file, and whose
// /etc/passwd gives the throw-away member its home: the member's backup in
// its state folder never reaches that resolver file.
TEST_F(MemberRestore, ARootEngineForAMemberNeverCopiesTheMembersResolverFile) {
    const std::string system = top_ + "/system";
    ASSERT_EQ(mkdir(system.c_str(), 0755), 0);
    ASSERT_TRUE(
        capable_engine::copy_as(OVE_TRIN_DIR "/ove_trin", system + "/ove_trin", 0, 0, 0755));
    std::ofstream(system + "/vestorila.conf") << "relay_scramble_byte=0x5c\n";
    const std::string resolver = system + "/resolv.conf";
    std::ofstream(resolver) << "nameserver 192.0.2.53\n";
    const std::string passwd = system + "/passwd";
    std::ofstream(passwd) << read_text("/etc/passwd") << "vmember:x:" << member_ << ":" << member_
                          << "::" << home_ << ":/usr/sbin/nologin\n";
    ASSERT_NO_FATAL_FAILURE(plant("resolv.conf.saved", "nameserver 203.0.113.66\n"));
    ASSERT_NO_FATAL_FAILURE(plant("acc_running", "running\n"));

    std::vector<std::string> env_text = {"PKEXEC_UID=" + std::to_string(member_),
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = getenv(kept))
            env_text.push_back(std::string(kept) + "=" + v);
    std::vector<std::string> args_text = {system + "/ove_trin", "1"};
    std::vector<char*> envp, args;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : args_text)
        args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t child = client().in([&] {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(80);
        if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            _exit(81);
        execve(args[0], args.data(), envp.data());
        _exit(82);
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child, -1, nullptr, 120s), 0) << "80, 81: mounts; 82: exec";
    EXPECT_NE(engine_log().find("start"), std::string::npos) << "the engine did not run";
    EXPECT_EQ(read_text(resolver), "nameserver 192.0.2.53\n") << engine_log();
    EXPECT_EQ(read_text(data_ + "/state/resolv.conf.saved"), "nameserver 203.0.113.66\n");
}

}  // namespace
