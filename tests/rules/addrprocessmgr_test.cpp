// Owner lookup against a real child process named like a game.
#include "engine/net_sock/addrprocessmgr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ostream>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// game_helper copied into a temporary folder as "game.exe".
class GameCopy {
public:
    GameCopy() {
        dir_ = test_tmp::make_folder("vestorila-game");
        if (dir_.empty())
            return;
        path_ = dir_ + "/game.exe";
        std::error_code ec;
        fs::copy_file(RULES_GAME_HELPER, path_, ec);
        if (ec || chmod(path_.c_str(), 0755) != 0)
            path_.clear();
    }
    ~GameCopy() {
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// A running game.exe holding one socket; ends when destroyed.
class Game {
public:
    Game(const std::string& exe, const char* kind, std::uint16_t peer_port,
         const char* extra = nullptr) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const std::string port = std::to_string(peer_port);
            execl(exe.c_str(), exe.c_str(), kind, port.c_str(), extra, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        char buf[32] = {};
        std::size_t got = 0;
        while (got < sizeof(buf) - 1) {
            ssize_t n = read(out[0], buf + got, 1);
            if (n <= 0 || buf[got] == '\n')
                break;
            got += static_cast<std::size_t>(n);
        }
        close(out[0]);
        port_ = static_cast<std::uint16_t>(std::atoi(buf));
    }
    ~Game() {
        if (stdin_ >= 0)
            close(stdin_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback TCP listener or UDP socket for the game to connect to.
class Peer {
public:
    explicit Peer(int type) {
        fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        if (type == SOCK_STREAM)
            listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() { close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

struct OwnerCase {
    const char* kind;  // game_helper's socket kind
    int protocol;
    bool connected;
    const char* asked;  // local address asked for
};

// A case prints as its kind and form, so that test names stay the same from
// build to build (the default printer shows the record's bytes).
void PrintTo(const OwnerCase& c, std::ostream* os) {
    *os << c.kind << (c.connected ? "_connected" : "_bound");
}

class OwnerLookup : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerLookup, FindsTheGame) {
    const OwnerCase& c = GetParam();
    GameCopy copy;
    ASSERT_FALSE(copy.path().empty());
    Peer peer(c.protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM);
    Game game(copy.path(), c.kind, c.connected ? peer.port() : 0);
    ASSERT_GT(game.pid(), 0);
    ASSERT_NE(game.port(), 0) << "the game did not open its socket";

    std::string name;
    std::uint32_t pid = 0;
    test_log::LogMark mark;
    ASSERT_TRUE(AddrProcessMgr::instance().get_process_name_by_addr(
        inet_addr(c.asked), htons(game.port()), c.protocol, &name, &pid));
    EXPECT_EQ(name, "game.exe");
    EXPECT_EQ(pid, static_cast<std::uint32_t>(game.pid()));
    EXPECT_EQ(mark.since(), "");

    // Asked again, the pid is tried first and gives the same answer.
    std::string again;
    std::uint32_t pid2 = 0;
    ASSERT_TRUE(AddrProcessMgr::instance().get_process_name_by_addr(
        inet_addr(c.asked), htons(game.port()), c.protocol, &again, &pid2));
    EXPECT_EQ(pid2, pid);

    // By both ends of the flow: the kernel's one socket where it holds the
    // pair (the IPv4 sockets connected to the peer), else the local end's
    // owner as above; an other end the socket never saw changes nothing.
    for (std::uint16_t remote_port : {peer.port(), static_cast<std::uint16_t>(9)}) {
        std::string by_flow;
        std::uint32_t pid3 = 0;
        ASSERT_TRUE(AddrProcessMgr::instance().get_process_name_by_flow(
            inet_addr(c.asked), htons(game.port()), inet_addr("127.0.0.1"), htons(remote_port),
            c.protocol, &by_flow, &pid3))
            << remote_port;
        EXPECT_EQ(by_flow, "game.exe") << remote_port;
        EXPECT_EQ(pid3, pid) << remote_port;
    }
    EXPECT_EQ(mark.since(), "");
}

INSTANTIATE_TEST_SUITE_P(Sockets, OwnerLookup,
                         ::testing::Values(OwnerCase{"tcp4", IPPROTO_TCP, true, "127.0.0.1"},
                                           OwnerCase{"udp4", IPPROTO_UDP, true, "127.0.0.1"},
                                           OwnerCase{"udp4", IPPROTO_UDP, false, "192.168.1.5"},
                                           OwnerCase{"tcp4", IPPROTO_TCP, false, "192.168.1.5"},
                                           OwnerCase{"tcp6", IPPROTO_TCP, true, "127.0.0.1"},
                                           OwnerCase{"udp6", IPPROTO_UDP, true, "127.0.0.1"},
                                           OwnerCase{"udp6", IPPROTO_UDP, false, "192.168.1.5"}),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) {
                             return std::string(info.param.kind) +
                                    (info.param.connected ? "_connected" : "_bound");
                         });

// Flow after flow from one process, as a game opens them: each new socket is
// named by the process that holds it, whether it took the next descriptor
// number, a lower one freed meanwhile, or is another process's socket while
// this one was the latest owner.
TEST(OwnerLookupLatest, EachNewSocketIsNamedByItsHolder) {
    GameCopy copy;
    ASSERT_FALSE(copy.path().empty());
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    AddrProcessMgr mgr;
    auto owner_of = [&](int fd) {
        sockaddr_in here{};
        socklen_t n = sizeof(here);
        getsockname(fd, reinterpret_cast<sockaddr*>(&here), &n);
        std::string name;
        std::uint32_t pid = 0;
        EXPECT_TRUE(mgr.get_process_name_by_flow(here.sin_addr.s_addr, here.sin_port,
                                                 at.sin_addr.s_addr, at.sin_port, IPPROTO_TCP,
                                                 &name, &pid));
        return static_cast<pid_t>(pid);
    };
    auto open_one = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        return fd;
    };
    std::vector<int> mine;
    for (int i = 0; i < 12; ++i) {
        mine.push_back(open_one());
        EXPECT_EQ(owner_of(mine.back()), getpid()) << "socket " << i;
    }
    close(mine[2]);
    mine[2] = open_one();  // the freed, lower number
    EXPECT_EQ(owner_of(mine[2]), getpid());

    Game game(copy.path(), "tcp4", ntohs(at.sin_port));
    ASSERT_GT(game.pid(), 0);
    ASSERT_NE(game.port(), 0);
    std::string name;
    std::uint32_t pid = 0;
    ASSERT_TRUE(mgr.get_process_name_by_addr(htonl(INADDR_LOOPBACK), htons(game.port()),
                                             IPPROTO_TCP, &name, &pid));
    EXPECT_EQ(pid, static_cast<std::uint32_t>(game.pid()));
    EXPECT_EQ(name, "game.exe");

    mine.push_back(open_one());
    EXPECT_EQ(owner_of(mine.back()), getpid());
    for (int fd : mine)
        close(fd);
    close(listener);
}

// The socket was made by root, the process now runs as another user: found
// after the processes of the socket's user.
TEST(OwnerLookupUsers, OwnerOfAnotherUserIsFound) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change the game's user";
    GameCopy copy;
    ASSERT_FALSE(copy.path().empty());
    Peer peer(SOCK_DGRAM);
    Game game(copy.path(), "udp4", peer.port(), "drop");
    ASSERT_NE(game.port(), 0);
    std::string name;
    std::uint32_t pid = 0;
    ASSERT_TRUE(AddrProcessMgr().get_process_name_by_addr(
        inet_addr("127.0.0.1"), htons(game.port()), IPPROTO_UDP, &name, &pid));
    EXPECT_EQ(pid, static_cast<std::uint32_t>(game.pid()));
    EXPECT_EQ(name, "game.exe");
}

// A port that no socket holds: inside a network namespace of its own, made
// for this check, no socket exists at all. (A port just freed on the host is
// free only for UDP, and any test running beside this one may take it.)
TEST(OwnerLookupErrors, NoSocketIsLoggedOnce) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace of its own";
    constexpr std::uint16_t kPort = 5000;
    for (int protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
        std::string name = "unchanged";
        std::uint32_t pid = 0;
        int found = -1;
        test_log::LogMark mark;
        // The lookup's netlink socket is made in the calling thread's namespace.
        std::thread([&] {
            if (unshare(CLONE_NEWNET) != 0)
                return;
            found = AddrProcessMgr::instance().get_process_name_by_addr(
                        inet_addr("127.0.0.1"), htons(kPort), protocol, &name, &pid)
                        ? 1
                        : 0;
        }).join();
        ASSERT_NE(found, -1) << "unshare(CLONE_NEWNET) failed";
        EXPECT_EQ(found, 0);
        EXPECT_EQ(name, "unchanged");
        EXPECT_EQ(pid, 0u);
        const std::string expect =
            std::string(protocol == IPPROTO_TCP ? "tcp" : "udp") +
            " pkg can not find process name pid is 0, local:127.0.0.1:" + std::to_string(kPort) +
            " [";
        EXPECT_EQ(mark.count(expect), 1u) << mark.since();
        EXPECT_EQ(mark.count("ERROR"), 1u) << mark.since();
    }
}

}  // namespace
