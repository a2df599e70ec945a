// The engine as a desktop user starts it: the client side runs as a non-root
// uid, the engine file is installed as it is on a user's machine (owned by
// root, group "vestorila", mode 0750, cap_net_admin,cap_net_raw on the file),
// so the engine the client launches is not dumpable and its descriptor table
// is unreadable to the user. Root runs these tests (to set file capabilities
// and to take other uids); everything stays in the test's own network
// namespace. The uids used have no account entry and own nothing outside the
// test's folders, so nothing is left on the machine; the group is the one the
// set-up makes (made here too when missing, and then kept, as the set-up would).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/win_errors.h"
#include "tests/core/core_test_support.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/engine_launch.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/tools/post_queue.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;

namespace {

// The group whose members may run the engine, as the set-up script makes it.
gid_t accelerating_group() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (const group* g = getgrnam("vestorila"))
            return g->gr_gid;
        pid_t pid = 0;
        // Idempotent (-f); a parallel run may hold the lock: try again.
        if (plat::spawn_process({"/usr/sbin/groupadd", "--system", "-f", "vestorila"}, &pid) == 0)
            plat::wait_child(pid, 10000, nullptr);
        std::this_thread::sleep_for(50ms);
    }
    return static_cast<gid_t>(-1);
}

// A uid (and gid of the same number) that no account uses.
uid_t free_id(uid_t from) {
    for (uid_t id = from; id < from + 1000; ++id) {
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return id;
    }
    return 0;
}

std::string cap_net_admin_raw_blob() {
    // VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, permitted CAP_NET_ADMIN (12)
    // and CAP_NET_RAW (13), as "setcap cap_net_admin,cap_net_raw+ep" writes it.
    const std::uint32_t words[5] = {0x02000001u, (1u << 12) | (1u << 13), 0, 0, 0};
    std::string b;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
    return b;
}

// What a forked child running as another user reports back.
struct ChildResult {
    int status = -1;
    std::string text;
};

// Runs `body` in a child as uid (primary group gid, further groups); where
// given, `as_root` runs first in the child, before the identity changes.
ChildResult run_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                   const std::function<int(std::ostream& out)>& body,
                   const std::function<bool(std::ostream& out)>& as_root = {}) {
    int p[2];
    ChildResult r;
    if (pipe2(p, O_CLOEXEC) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::ostringstream out;
        int rc = 90;
        if (as_root && !as_root(out)) {
            rc = 91;
        } else if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
                   setresuid(uid, uid, uid) != 0) {
            out << "could not become uid " << uid << ": " << std::strerror(errno);
        } else {
            // An ordinary process of that user is dumpable; the change of
            // identity cleared the flag.
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            rc = body(out);
        }
        const std::string s = out.str();
        (void)!write(p[1], s.data(), s.size());
        _exit(rc);
    }
    close(p[1]);
    char buf[4096];
    for (;;) {
        pollfd pfd{p[0], POLLIN, 0};
        if (poll(&pfd, 1, 60000) <= 0)
            break;
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.text.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The effective capability set of a running process (/proc/PID/status is
// readable even where its descriptor table is not).
std::uint64_t effective_caps(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CapEff:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

class EngineAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give the engine file capabilities and to act as "
                            "other users";
        if (!coretest::in_private_netns())
            GTEST_SKIP() << "needs a network namespace of its own";
        group_ = accelerating_group();
        ASSERT_NE(group_, static_cast<gid_t>(-1)) << "no group vestorila and groupadd failed";
        member_ = free_id(64100);
        outsider_ = free_id(member_ + 1);
        ASSERT_NE(member_, 0u);
        ASSERT_NE(outsider_, 0u);
        ASSERT_FALSE(programs_.path().empty());
        ASSERT_FALSE(home_.path().empty());
        // The program folder belongs to root and anyone may enter it.
        ASSERT_EQ(chmod(programs_.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(home_.path().c_str(), 0711), 0);
    }

    // Installs `program` of the build as the engine: root:vestorila 0750
    // with cap_net_admin,cap_net_raw effective and permitted.
    void install_engine(const std::string& program) {
        const std::string to = programs_.path() + "ove_trin";
        ASSERT_TRUE(coretest::copy_program(coretest::bin_dir() + program, to));
        ASSERT_EQ(chown(to.c_str(), 0, group_), 0);
        ASSERT_EQ(chmod(to.c_str(), 0750), 0);
        const std::string caps = cap_net_admin_raw_blob();
        if (setxattr(to.c_str(), "security.capability", caps.data(), caps.size(), 0) != 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP)
                GTEST_SKIP() << "the test folder's file system holds no file capabilities";
            FAIL() << "setxattr: " << std::strerror(errno);
        }
    }

    // A home folder for `uid` with the per-user data folder and its log folder.
    std::string make_home(uid_t uid) {
        const std::string home = home_.path() + std::to_string(uid);
        for (const std::string& d :
             {home, home + "/data", home + "/data/ves_tor_ila", home + "/data/ves_tor_ila/log"}) {
            mkdir(d.c_str(), 0700);
            if (chown(d.c_str(), uid, uid) != 0)
                return {};
        }
        return home;
    }

    static void enter_home(const std::string& home) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    }

    gid_t group_ = 0;
    uid_t member_ = 0;
    uid_t outsider_ = 0;
    coretest::TempDir programs_;
    coretest::TempDir home_;
};

TEST_F(EngineAsUser, MemberLaunchesTheCapableEngineAndItsConnectionIsAccepted) {
    install_engine("ove_trin");
    const std::string home = make_home(member_);
    ASSERT_FALSE(home.empty());
    const std::string programs = programs_.path();

    const ChildResult r = run_as(member_, member_, {group_}, [&](std::ostream& out) {
        enter_home(home);
        core::PostQueue queue;
        core::OveTrinIo io(programs);  // automatic: the file's capabilities decide
        io.set_poster(&queue);
        const auto t0 = std::chrono::steady_clock::now();
        if (io.start_ove_trin() != 0) {
            out << "start_ove_trin failed, last error " << plat::get_last_error();
            return 1;
        }
        const pid_t pid = io.engine_pid();
        auto ready = queue.take(15s);
        if (!ready || ready->message != core::WM_ENGINE_READY) {
            out << "the engine was not accepted (no WM_ENGINE_READY)";
            return 2;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        // The real set-up: the engine is not dumpable, the user cannot read
        // its descriptor table, and it runs with the two capabilities.
        const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        const int dir = open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int err = errno;
        if (dir >= 0 || err != EACCES) {
            out << fd_dir << " is readable to the user; errno " << err;
            if (dir >= 0)
                close(dir);
            return 3;
        }
        const std::uint64_t caps = effective_caps(pid);
        if ((caps & ((1u << 12) | (1u << 13))) != ((1u << 12) | (1u << 13))) {
            out << "engine capabilities " << std::hex << caps;
            return 4;
        }
        io.stop_ove_trin();
        // Killed by the stop and reaped when it has ended, which on a loaded
        // machine may be after the stop's own wait.
        if (!coretest::wait_process_gone(pid, 60s)) {
            out << "the engine was not ended and reaped";
            return 5;
        }
        if (auto extra = queue.take(200ms)) {
            out << "unexpected message " << extra->message;
            return 6;
        }
        out << "accepted in " << ms << " ms";
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.text;
    // The engine wrote its log into the user's folder, as the user.
    const std::string log = home + "/data/ves_tor_ila/log/ove_trin.log";
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0) << "no engine log";
    EXPECT_EQ(st.st_uid, member_);
    EXPECT_NE(read_text(log).find(" start ["), std::string::npos);
}

TEST_F(EngineAsUser, ProcessOfTheSameUserDiallingFirstIsRefused) {
    // The stand-in engine, given the same capabilities (so it is as
    // unreadable as the real one), holds back until the intruder was seen off.
    install_engine("fake_ove_trin");
    const std::string home = make_home(member_);
    ASSERT_FALSE(home.empty());
    const std::string programs = programs_.path();

    const ChildResult r = run_as(member_, member_, {group_}, [&](std::ostream& out) {
        enter_home(home);
        const std::string go = home + "/go";
        setenv("FAKE_ENGINE_WAIT_FOR", go.c_str(), 1);
        core::PostQueue queue;
        core::OveTrinIo io(programs);
        io.set_poster(&queue);
        if (io.start_ove_trin() != 0) {
            out << "start_ove_trin failed";
            return 1;
        }
        // Another process of the same user dials and claims a result.
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return 2;
        const pid_t intruder = fork();
        if (intruder == 0) {
            close(p[0]);
            int fd = coretest::connect_loopback(io.listen_port());
            char verdict = 'x';
            if (fd >= 0) {
                const std::string f = std::string("\x33\0\0\0", 4) +
                                      R"({"acc_result":7,"ove_trin_msg_type":"acc_result"})";
                (void)!write(fd, f.data(), f.size());
                verdict = coretest::sees_close(fd, 10s) ? 'c' : 'o';
            }
            (void)!write(p[1], &verdict, 1);
            _exit(0);
        }
        close(p[1]);
        char verdict = '?';
        (void)!read(p[0], &verdict, 1);
        close(p[0]);
        waitpid(intruder, nullptr, 0);
        if (verdict != 'c') {
            out << "the intruder's connection was " << (verdict == 'o' ? "kept" : "not made");
            return 3;
        }
        std::ofstream(go) << "go";
        auto first = queue.take(15s);
        if (!first || first->message != core::WM_ENGINE_READY) {
            out << "the launched engine was not accepted after the intruder";
            return 4;
        }
        if (queue.take(core::WM_ACC_RESULT, 200ms)) {
            out << "the intruder's frame was read";
            return 5;
        }
        io.stop_ove_trin();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.text;
}

TEST_F(EngineAsUser, LeftoverEngineOfTheUserIsEndedByTheSweep) {
    // An engine left from an earlier run of the client: not dumpable, so its
    // program path is hidden from the user; the sweep still finds it.
    install_engine("fake_ove_trin");
    const std::string home = make_home(member_);
    ASSERT_FALSE(home.empty());
    const std::string programs = programs_.path();

    const ChildResult r = run_as(member_, member_, {group_}, [&](std::ostream& out) {
        enter_home(home);
        setenv("FAKE_ENGINE_WAIT_FOR", (home + "/never").c_str(), 1);
        pid_t leftover = 0;
        if (plat::spawn_process({programs + "ove_trin", "1"}, &leftover) != 0) {
            out << "could not start the leftover engine";
            return 1;
        }
        // Once it runs the engine file, its program path is hidden.
        for (int i = 0; i < 3000 && plat::process_image_name(leftover) != "ove_trin"; ++i)
            std::this_thread::sleep_for(10ms);
        if (plat::process_exe_path(leftover) != "") {
            out << "the leftover's program path is readable";
            return 2;
        }
        core::OveTrinIo io(programs);
        io.stop_ove_trin();
        // Ended by the sweep and reaped by the controller (it is this
        // process's child), once it has ended.
        if (!coretest::wait_process_gone(leftover, 60s)) {
            out << "the leftover engine was not ended";
            kill(leftover, SIGKILL);
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.text;
}

TEST_F(EngineAsUser, UserOutsideTheGroupIsToldWhatIsNeeded) {
    install_engine("ove_trin");
    const std::string home = make_home(outsider_);
    ASSERT_FALSE(home.empty());
    const std::string programs = programs_.path();
    const std::string log_dir = home + "/data/ves_tor_ila/log";

    const ChildResult r = run_as(outsider_, outsider_, {}, [&](std::ostream& out) {
        enter_home(home);
        init_log(log_dir, kMainProgramLog);
        core::PostQueue queue;
        core::OveTrinIo io(programs);
        io.set_poster(&queue);
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = io.start_ove_trin();
        const std::uint32_t err = plat::get_last_error();
        if (rc != -1 || err != plat::kErrorAccessDenied || io.engine_pid() != 0) {
            out << "start_ove_trin " << rc << ", last error " << err << ", pid " << io.engine_pid();
            return 1;
        }
        // Refused at once: no elevation prompt, nothing launched.
        if (std::chrono::steady_clock::now() - t0 > 3s) {
            out << "the refusal took too long";
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.text;
    const std::string text = read_text(log_dir + "/" + kMainProgramLog.file_name);
    EXPECT_NE(text.find("may only be run by members of the group \"vestorila\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("sudo usermod -aG vestorila " + std::to_string(outsider_)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("start ove trin error!"), std::string::npos) << text;
}

// What a failed acceleration tells each kind of user. Each case runs the
// controller as a throw-away user in a mount namespace of its own, where the
// account files name that user ("vtuser<uid>", listed in the group or not)
// and /dev/net/tun is a node of the case's mode.
struct FailureCase {
    const char* name;
    bool install;       // the engine file is there
    bool capabilities;  // ... with its two capabilities
    bool listed;        // /etc/group lists the user in the engine's group
    bool holds_group;   // the process has the group (logged in since)
    mode_t tun_mode;    // the adapter device's mode (root's)
    bool announces;     // the engine starts and answers "start_acc"
    core::AccFailureCause cause;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// The child's exit status for a cause found (below it: what went wrong).
constexpr int kCauseStatus = 10;

class AccFailureAsUser : public EngineAsUser, public ::testing::WithParamInterface<FailureCase> {
protected:
    // Account files naming `uid` as "vtuser<uid>", listed in the engine's
    // group where `listed`, and a folder of stand-in programs for PATH.
    void write_accounts(uid_t uid, bool listed) {
        const std::string name = "vtuser" + std::to_string(uid);
        std::string passwd = read_text("/etc/passwd");
        passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) +
                  "::/nonexistent:/usr/sbin/nologin\n";
        std::istringstream in(read_text("/etc/group"));
        std::string group, line;
        while (std::getline(in, line)) {
            if (listed && line.rfind("vestorila:", 0) == 0)
                line += (line.back() == ':' ? "" : ",") + name;
            group += line + "\n";
        }
        group += name + ":x:" + std::to_string(uid) + ":\n";
        std::ofstream(home_.path() + "passwd") << passwd;
        std::ofstream(home_.path() + "group") << group;
        // A stand-in pkexec that refuses, as one with no agent to ask does.
        const std::string bin = home_.path() + "bin";
        mkdir(bin.c_str(), 0755);
        std::ofstream(bin + "/pkexec") << "#!/bin/sh\nexit 126\n";
        chmod((bin + "/pkexec").c_str(), 0755);
    }

    // In the child, as root: the account files and the adapter device of
    // the case, in a mount namespace of the child's own.
    bool enter_case_mounts(std::ostream& out, mode_t tun_mode) const {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
            out << "no mount namespace: " << std::strerror(errno);
            return false;
        }
        for (const char* f : {"passwd", "group"}) {
            const std::string from = home_.path() + f, to = std::string("/etc/") + f;
            if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                out << "cannot bind " << to << ": " << std::strerror(errno);
                return false;
            }
        }
        if (mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0 ||
            mknod("/dev/net/tun", S_IFCHR | tun_mode, makedev(10, 200)) != 0 ||
            chmod("/dev/net/tun", tun_mode) != 0) {
            out << "cannot make /dev/net/tun: " << std::strerror(errno);
            return false;
        }
        return true;
    }
};

TEST_P(AccFailureAsUser, TheTipSaysTheCauseTheUserCanActOn) {
    const FailureCase& c = GetParam();
    const uid_t uid = c.holds_group ? member_ : outsider_;
    if (c.install) {
        install_engine("ove_trin");
        if (!c.capabilities) {
            ASSERT_EQ(removexattr((programs_.path() + "ove_trin").c_str(), "security.capability"),
                      0);
        }
    }
    if (HasFatalFailure() || IsSkipped())
        return;
    write_accounts(uid, c.listed);
    const std::string home = make_home(uid);
    ASSERT_FALSE(home.empty());
    const std::string programs = programs_.path();
    const std::string bin = home_.path() + "bin";
    const std::string name = "vtuser" + std::to_string(uid);
    const std::vector<gid_t> groups =
        c.holds_group ? std::vector<gid_t>{group_} : std::vector<gid_t>{};

    const ChildResult r = run_as(
        uid, uid, groups,
        [&](std::ostream& out) {
            enter_home(home);
            setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
            core::PostQueue queue;
            core::OveTrinIo io(programs);
            io.set_poster(&queue);
            std::int64_t result = -1;
            if (io.start_ove_trin() == 0) {
                if (c.announces) {
                    auto ready = queue.take(core::WM_ENGINE_READY, 30s);
                    if (!ready) {
                        out << "the engine did not announce itself";
                        return 1;
                    }
                    // No such area: the engine answers with a failure.
                    if (io.start_acc(16, model::GameInfo(), {}, "Nowhere", {}, {}, {}) != 0) {
                        out << "start_acc was not sent";
                        return 2;
                    }
                }
                auto answer = queue.take(core::WM_ACC_RESULT, 60s);
                if (!answer) {
                    out << "no acceleration result";
                    return 3;
                }
                result = answer->param;
            }
            if (result == 0) {
                out << "the acceleration started";
                return 4;
            }
            const core::AccFailure f = io.acc_failure();
            out << core::acc_failure_text(f);
            io.stop_ove_trin();
            return kCauseStatus + static_cast<int>(f.cause);
        },
        [&](std::ostream& out) { return enter_case_mounts(out, c.tun_mode); });
    EXPECT_EQ(r.status, kCauseStatus + static_cast<int>(c.cause)) << r.text;
    switch (c.cause) {
        case core::AccFailureCause::kNotInGroup:
            EXPECT_EQ(r.text,
                      "加速失败：当前用户 " + name +
                          " 不在 vestorila 组中。请让管理员执行 sudo usermod -aG vestorila " +
                          name + "，然后重新登录。");
            break;
        case core::AccFailureCause::kGroupNotActive:
            EXPECT_EQ(r.text, "加速失败：已加入 vestorila 组，但需要重新登录后才能生效。");
            break;
        case core::AccFailureCause::kAdapterUnusable:
            EXPECT_EQ(r.text, "加速失败：虚拟网卡设备 /dev/net/tun 不可用，请联系管理员。");
            break;
        case core::AccFailureCause::kEngineMissing:
        case core::AccFailureCause::kEngineIncomplete:
            EXPECT_EQ(r.text, "加速失败：加速引擎缺失或权限不完整，请重新安装。");
            break;
        case core::AccFailureCause::kLinesUnreachable:
            EXPECT_EQ(r.text, "加速失败：无法连接加速服务器，请检查网络后重新尝试。");
            break;
        case core::AccFailureCause::kOther:
            EXPECT_EQ(r.text, "") << "the road shows its usual text";
            break;
    }
}

using C = core::AccFailureCause;
INSTANTIATE_TEST_SUITE_P(
    Causes, AccFailureAsUser,
    ::testing::Values(
        FailureCase{"OutsideTheGroup", true, true, false, false, 0666, false, C::kNotInGroup},
        FailureCase{"AddedButNotLoggedInAgain", true, true, true, false, 0666, false,
                    C::kGroupNotActive},
        // The start stops at the area (before any adapter) while the device
        // is closed to the user: the device did not stop it.
        FailureCase{"MemberWithoutTheAdapterDeviceFailsOtherwise", true, true, true, true, 0600,
                    true, C::kOther},
        FailureCase{"MemberWithTheAdapterDeviceFailsOtherwise", true, true, true, true, 0666, true,
                    C::kOther},
        FailureCase{"EngineMissing", false, false, true, true, 0666, false, C::kEngineMissing},
        FailureCase{"EngineWithoutCapabilities", true, false, true, true, 0666, false,
                    C::kEngineIncomplete}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

}  // namespace
