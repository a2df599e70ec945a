#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"
#include "utilities/util/util_path.h"
#include "utilities/util/util_process.h"
#include "utilities/util/util_socket.h"
#include "utilities/util/util_text.h"
#include "utilities/util/util_time.h"

namespace fs = std::filesystem;
using namespace util;

namespace {

struct TempDir {
    fs::path path;
    TempDir() { path = test_tmp::make_folder("vestorila-test"); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

TEST(TextHelpers, CaseInsensitiveComparisons) {
    struct Case {
        const char* a;
        const char* b;
        bool equals;
        bool contains;
    } cases[] = {
        {"ABC", "abd", false, false},
        {"abc", "abcd", false, false},
        {"ABC", "abc", true, true},
        {"Steam.EXE", "steam", false, true},
        {"", "", true, false},
        {"abc", "", false, true},
        {"xSTEAMx", "Steam", false, true},
        {"st", "steam", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equals) << c.a << " / " << c.b;
        EXPECT_EQ(icontains(c.a, c.b), c.contains) << c.a << " / " << c.b;
    }
}

TEST(PathHelpers, JoinAlwaysUsesForwardSlashes) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {
        {"C:\\a\\", "b\\c.txt", "C:/a/b/c.txt"},
        {"d", "e", "d/e"},
        {"C:\\data", "game.qb", "C:/data/game.qb"},
        {"/home/u/", "x", "/home/u/x"},
        {"", "x", "/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_join(c.folder, c.name), c.joined);
}

TEST(PathHelpers, ExeDirIsTheTestBinaryFolder) {
    std::string dir = exe_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(fs::exists(dir + "util_tests"));
}

TEST(PathHelpers, CreateDirRecursiveMakesEveryMissingParent) {
    TempDir t;
    std::string deep = (t.path / "x" / "y" / "z").string();
    EXPECT_TRUE(create_dir_recursive(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_dir_recursive(deep));  // existing is fine
    EXPECT_TRUE(create_dir_recursive(deep + "/"));
}

// The folders it makes are private to the user whatever the umask; a folder
// that exists already keeps its mode.
TEST(PathHelpers, CreateDirRecursiveMakesPrivateFoldersOnly) {
    TempDir t;
    const mode_t old_mask = umask(0022);
    ASSERT_EQ(mkdir((t.path / "shared").c_str(), 0755), 0);
    const std::string deep = (t.path / "shared" / "a" / "b").string();
    const bool made = create_dir_recursive(deep);
    umask(old_mask);
    ASSERT_TRUE(made);
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    EXPECT_EQ(mode_of(t.path / "shared"), 0755u);
    EXPECT_EQ(mode_of(t.path / "shared" / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
}

TEST(PathHelpers, CreateDirRecursiveFailsWhereAFileStands) {
    TempDir t;
    std::ofstream(t.path / "file") << "x";
    EXPECT_FALSE(create_dir_recursive((t.path / "file").string()));
    EXPECT_FALSE(create_dir_recursive((t.path / "file" / "sub" / "deeper").string()));
    EXPECT_FALSE(fs::exists(t.path / "file" / "sub"));
    EXPECT_EQ(plat::get_last_error(), plat::kErrorAlreadyExists);
}

TEST(TimeHelpers, NowMsFollowsTheSystemClock) {
    auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto ours = static_cast<long long>(now_ms());
    EXPECT_LE(std::llabs(ours - sys), 1000);
}

TEST(TimeHelpers, LocalNowMsCountsLocalWallClockAsUtc) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC-8", 1);  // eight hours east of UTC
    tzset();
    auto utc = static_cast<long long>(now_ms());
    auto local = local_now_ms();
    // mktime gives back the same instant; only the milliseconds part differs in source.
    EXPECT_LE(std::llabs(local - utc), 1000);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SocketHelpers, PollTimesOutWhenNothingIsReady) {
    int fd = eventfd(0, EFD_CLOEXEC);
    PollEntry e{fd, kPollIn | kPollErrors, 123};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(poll_sockets(&e, 1, 150), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_EQ(e.revents, 0);
    close(fd);
}

TEST(SocketHelpers, PollReportsWritableAtOnceAndReadableData) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    PollEntry out{sv[0], kPollOut, 0};
    EXPECT_EQ(poll_sockets(&out, 1, 1500), 1);
    EXPECT_EQ(out.revents, kPollOut);

    ASSERT_EQ(write(sv[1], "x", 1), 1);
    PollEntry in{sv[0], kPollIn | kPollErrors, 0};
    EXPECT_EQ(poll_sockets(&in, 1, 1000), 1);
    EXPECT_EQ(in.revents, kPollIn);
    close(sv[0]);
    close(sv[1]);
}

TEST(SocketHelpers, PollReportsHangUpAsErrorAndReadableNeverWritable) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    close(sv[1]);
    PollEntry e{sv[0], kPollIn | kPollOut | kPollErrors, 0};
    EXPECT_GT(poll_sockets(&e, 1, 1000), 0);
    EXPECT_TRUE(e.revents & kPollIn);
    EXPECT_FALSE(e.revents & kPollOut);
    EXPECT_EQ(e.revents & kPollErrors, kPollErrors);
    close(sv[0]);
}

TEST(SocketHelpers, PollWaitsOutConditionsThatWereNotAskedFor) {
    // A hung-up socket asked only for writability has nothing to report: the
    // wait must last its time-out, not return "nothing" at once (callers loop).
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    close(sv[1]);
    int ready = eventfd(0, EFD_CLOEXEC);
    PollEntry e[2] = {{sv[0], kPollOut, 0}, {ready, kPollIn, 0}};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(poll_sockets(e, 2, 150), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    EXPECT_EQ(e[0].revents, 0);

    // Another entry that becomes ready during the wait is still reported.
    std::thread writer([ready] {
        usleep(50000);
        std::uint64_t one = 1;
        (void)!write(ready, &one, sizeof(one));
    });
    EXPECT_EQ(poll_sockets(e, 2, 5000), 1);
    EXPECT_EQ(e[1].revents, kPollIn);
    writer.join();
    close(sv[0]);
    close(ready);
}

TEST(SocketHelpers, PollFailsOnSomethingThatIsNoDescriptor) {
    int fd = eventfd(0, EFD_CLOEXEC);
    close(fd);  // now names nothing
    PollEntry e{fd, kPollIn, 0};
    EXPECT_EQ(poll_sockets(&e, 1, 1000), -1);
    EXPECT_EQ(e.revents, 0);
    EXPECT_EQ(plat::get_last_error(), plat::kWsaENotSock);
}

TEST(SocketHelpers, PollHasNoSetCapacity) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const std::size_t n = 2000;
    if (lim.rlim_cur < n + 64) {
        rlimit raised = lim;
        raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, n + 256);
        setrlimit(RLIMIT_NOFILE, &raised);
        getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < n + 64)
            GTEST_SKIP() << "descriptor limit too low";
    }
    std::vector<PollEntry> entries;
    for (std::size_t i = 0; i < n; ++i)
        entries.push_back(PollEntry{eventfd(0, EFD_CLOEXEC), kPollIn, 0});
    ASSERT_GE(entries.back().fd, 1024);  // beyond what select could take
    std::uint64_t one = 1;
    ASSERT_EQ(write(entries.back().fd, &one, sizeof(one)), 8);
    EXPECT_EQ(poll_sockets(entries.data(), entries.size(), 1000), 1);
    EXPECT_EQ(entries.back().revents, kPollIn);
    EXPECT_EQ(entries.front().revents, 0);
    for (auto& e : entries)
        close(e.fd);
}

namespace {

// A TCP socket bound to a free loopback port; listening with `backlog` unless
// it is negative (then a connect to the port is refused).
int loopback_port_socket(int backlog, sockaddr_in& where) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    where = sockaddr_in{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(where);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

}  // namespace

// The connect wait ends when the connection's fate is known: a refusal is
// reported with its own error as soon as it arrives (not after the time-out),
// a made connection is left blocking, and only a peer that never answers
// lasts the whole time-out.
TEST(SocketHelpers, ConnectWithinEndsWithTheConnectionsOwnOutcome) {
    sockaddr_in closed{};
    const int bound_only = loopback_port_socket(-1, closed);  // holds the port, no listener
    ASSERT_GE(bound_only, 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_FALSE(connect_within(fd, closed, 10000));
    // Well under the time-out, even on a loaded machine.
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(plat::get_last_error(), plat::kWsaEConnRefused);
    EXPECT_EQ(plat::get_last_error(), 10061u);
    close(fd);
    close(bound_only);

    sockaddr_in open{};
    const int listener = loopback_port_socket(8, open);
    ASSERT_GE(listener, 0);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(connect_within(fd, open, 10000));
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    close(fd);
    close(listener);

    // A listener whose queue is full drops further SYNs unanswered: the wait
    // runs out and says so.
    sockaddr_in full{};
    const int busy = loopback_port_socket(0, full);
    ASSERT_GE(busy, 0);
    const int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(connect_within(first, full, 10000));
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connect_within(fd, full, 300));
    EXPECT_GE(elapsed_ms(start), 290);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(plat::get_last_error(), plat::kWsaETimedOut);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    close(first);
    close(busy);
}

TEST(SocketHelpers, NonBlockingSwitch) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(set_non_blocking(fd));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    EXPECT_FALSE(set_non_blocking(-1));
    EXPECT_TRUE(wsa_startup());
}

TEST(ProcessHelpers, FindProcessMatchesImageNameIgnoringCase) {
    // A name of this test process's own: other tests run "game.exe" children
    // at the same time, and the first match (lowest pid) would be theirs.
    const std::string name = "game-" + std::to_string(getpid()) + ".exe";
    std::u16string upper;
    for (char c : name)
        upper += static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    TempDir t;
    fs::path game = t.path / name;
    fs::copy_file("/bin/sleep", game);
    pid_t child = 0;
    ASSERT_EQ(plat::spawn_process({game.string(), "30"}, &child), 0u);
    pid_t found = 0;
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {  // the child execs shortly after the spawn returns
        ok = find_process(upper, &found) && found == child;
        if (!ok)
            usleep(10000);
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(found, child);
    kill(child, SIGKILL);
    EXPECT_EQ(plat::wait_child(child, 5000, nullptr), 1);

    pid_t none = 77;
    EXPECT_FALSE(find_process(u"no-such-program-here.exe", &none));
    EXPECT_EQ(none, 0);
}

TEST(ProcessHelpers, WineHostedProgramKeepsItsWindowsName) {
    // A process whose argv[0] is a Windows path, as Wine sets it.
    pid_t child = 0;
    ASSERT_EQ(plat::spawn_process({"/bin/bash", "-c", "exec -a 'C:\\Games\\Foo\\Foo.exe' sleep 30"},
                                  &child),
              0u);
    std::string name;
    for (int i = 0; i < 100 && name != "Foo.exe"; ++i) {
        name = plat::process_image_name(child);
        if (name != "Foo.exe")
            usleep(10000);
    }
    EXPECT_EQ(name, "Foo.exe");
    kill(child, SIGKILL);
    plat::wait_child(child, 5000, nullptr);
}

TEST(ProcessHelpers, RunAsAdminStartsDirectlyWhenRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: otherwise it would ask pkexec";
    bool admin = false;
    EXPECT_EQ(is_admin(&admin), 0u);
    EXPECT_TRUE(admin);
    pid_t pid = 0;
    ASSERT_EQ(run_as_admin("/bin/sh", {"-c", "exit 7"}, 0, &pid), 0u);
    int status = 0;
    ASSERT_EQ(plat::wait_child(pid, 5000, &status), 1);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_NE(run_as_admin("/no/such/program", {}, 0, &pid), 0u);
}

TEST(ProcessHelpers, PidfdSignalReachesOnlyTheProcessItNames) {
    pid_t child = 0;
    ASSERT_EQ(plat::spawn_process({"/bin/sleep", "30"}, &child), 0u);
    const int pidfd = plat::open_pidfd(child);
    ASSERT_GE(pidfd, 0);
    EXPECT_EQ(plat::pidfd_signal(pidfd, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(plat::wait_child(child, 5000, &status), 1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Reaped: its pid is free for anyone, but the pidfd still names the old process.
    errno = 0;
    EXPECT_EQ(plat::pidfd_signal(pidfd, SIGKILL), -1);
    EXPECT_EQ(errno, ESRCH);
    close(pidfd);
}
