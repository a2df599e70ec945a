// Owner lookup against a real child process named like a game.
#include "engine/net_sock/addrprocessmgr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ostream>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/owner_lookup.h"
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

// A socket of the calling thread's network namespace whose owner (the
// kernel's uid of the socket) is `uid`: made with the thread's file-system
// uid set to it, as a process of that user would make it.
int socket_of(uid_t uid, int type, int protocol) {
    syscall(SYS_setfsuid, uid);
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    syscall(SYS_setfsuid, 0);
    return fd;
}

sockaddr_in loopback_end(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (peer)
        getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    else
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

// A captured flow is named only when its socket is of the user the engine
// acts for. Another user's socket (a member's engine seeing root's or a third
// user's flow; a root engine acting for a member seeing root's own) is
// kOtherUser at once, its holder never looked for, whatever the engine could
// read of it.
TEST(FlowOwnerUsers, OnlyTheActingUsersSocketsAreNamed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make sockets of other users";
    constexpr uid_t kMember = 64870;
    struct Case {
        int type;
        uid_t socket_uid;
        uid_t acting;
        AddrProcessMgr::FlowOwner expect;
    } cases[] = {
        {SOCK_STREAM, kMember, 0, AddrProcessMgr::FlowOwner::kOtherUser},
        {SOCK_DGRAM, kMember, 0, AddrProcessMgr::FlowOwner::kOtherUser},
        {SOCK_STREAM, 0, kMember, AddrProcessMgr::FlowOwner::kOtherUser},
        {SOCK_DGRAM, 0, kMember, AddrProcessMgr::FlowOwner::kOtherUser},
        {SOCK_STREAM, kMember, kMember, AddrProcessMgr::FlowOwner::kActingUser},
        {SOCK_DGRAM, kMember, kMember, AddrProcessMgr::FlowOwner::kActingUser},
    };
    for (const Case& c : cases) {
        const int protocol = c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        SCOPED_TRACE(std::string(c.type == SOCK_STREAM ? "tcp" : "udp") + " socket of uid " +
                     std::to_string(c.socket_uid) + ", engine acting for uid " +
                     std::to_string(c.acting));
        Peer peer(c.type);
        const int fd = socket_of(c.socket_uid, c.type, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(peer.port());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        const sockaddr_in local = loopback_end(fd, false);
        AddrProcessMgr mgr;
        mgr.set_acting_uid(c.acting);
        std::string name = "unchanged";
        std::uint32_t pid = 0;
        test_log::LogMark mark;
        const AddrProcessMgr::FlowOwner owner =
            mgr.get_flow_owner(local.sin_addr.s_addr, local.sin_port, to.sin_addr.s_addr,
                               to.sin_port, protocol, &name, &pid);
        EXPECT_EQ(owner, c.expect) << mark.since();
        if (c.expect == AddrProcessMgr::FlowOwner::kActingUser) {
            EXPECT_EQ(pid, static_cast<std::uint32_t>(getpid()));
            EXPECT_FALSE(name.empty());
        } else {
            EXPECT_EQ(name, "unchanged");
            EXPECT_EQ(pid, 0u);
            EXPECT_TRUE(mark.has("is a socket of user " + std::to_string(c.socket_uid) +
                                 ", not of this engine's user " + std::to_string(c.acting) +
                                 ": not accelerated"))
                << mark.since();
            EXPECT_FALSE(mark.has("can not find process name")) << mark.since();
        }
        // The lookup of the provider mode's check (by the local end alone)
        // names any user's process, as before.
        EXPECT_TRUE(mgr.get_process_name_by_addr(local.sin_addr.s_addr, local.sin_port, protocol,
                                                 &name, &pid));
        close(fd);
    }
}

// New flows of several programs and of another user, looked up at once (as
// a burst of connections is): each program's flow is named as that program,
// another user's is kOtherUser, whatever the other look-ups running.
TEST(FlowOwnerUsers, ConcurrentFlowsOfSeveralProgramsAndUsersEachGetTheirOwnVerdict) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make sockets of other users";
    constexpr uid_t kOther = 64872;
    GameCopy copy;
    ASSERT_FALSE(copy.path().empty());
    Peer games_peer(SOCK_STREAM);
    Peer others_peer(SOCK_STREAM);
    std::vector<std::unique_ptr<Game>> games;
    for (int i = 0; i < 4; ++i) {
        games.push_back(std::make_unique<Game>(copy.path(), "tcp4", games_peer.port()));
        ASSERT_GT(games.back()->pid(), 0);
        ASSERT_NE(games.back()->port(), 0);
    }
    struct Flow {
        sockaddr_in local;
        std::uint16_t peer_port;
        pid_t expect_pid;  // 0: another user's
    };
    std::vector<Flow> flows;
    for (const auto& g : games) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(g->port());
        flows.push_back({local, games_peer.port(), g->pid()});
    }
    std::vector<int> others;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket_of(kOther, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(others_peer.port());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        others.push_back(fd);
        flows.push_back({loopback_end(fd, false), others_peer.port(), 0});
    }
    AddrProcessMgr mgr;
    mgr.set_acting_uid(0);
    // Each flow asked by three threads at once.
    constexpr int kAsks = 3;
    std::vector<AddrProcessMgr::FlowOwner> verdict(flows.size() * kAsks);
    std::vector<std::string> names(verdict.size());
    std::vector<std::uint32_t> pids(verdict.size(), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < verdict.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            const Flow& f = flows[i / kAsks];
            verdict[i] = mgr.get_flow_owner(f.local.sin_addr.s_addr, f.local.sin_port,
                                            htonl(INADDR_LOOPBACK), htons(f.peer_port), IPPROTO_TCP,
                                            &names[i], &pids[i]);
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < verdict.size(); ++i) {
        const Flow& f = flows[i / kAsks];
        SCOPED_TRACE("flow " + std::to_string(i / kAsks) + ", ask " + std::to_string(i % kAsks));
        if (f.expect_pid != 0) {
            EXPECT_EQ(verdict[i], AddrProcessMgr::FlowOwner::kActingUser);
            EXPECT_EQ(pids[i], static_cast<std::uint32_t>(f.expect_pid));
            EXPECT_EQ(names[i], "game.exe");
        } else {
            EXPECT_EQ(verdict[i], AddrProcessMgr::FlowOwner::kOtherUser);
            EXPECT_EQ(pids[i], 0u);
        }
    }
    for (int fd : others)
        close(fd);
}

// An echo request names no socket in any kernel table: it is the acting
// user's only when every socket of the namespace that may have written it
// belongs to that user. A datagram ("ping") socket may have written only its
// own identifier; a raw one any. The engine's own raw sockets (its line
// pings, under the member's uid; a root engine's direct echoes) write nothing
// into the adapter and are left out before anything is counted, so an echo
// whose sender closed before the check, with only the engine's sockets left,
// goes direct. The programs' sockets are held by another process.
TEST(EchoOwnerUsers, OnlyAnEchoEverySenderOfWhichIsTheActingUsersIsOwned) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace and raw sockets of other users";
    constexpr uid_t kOther = 64871;
    constexpr std::uint16_t kIdent = 0x2727;
    const std::uint32_t source = inet_addr("10.6.6.8");
    struct Sock {
        bool raw;
        uid_t uid;
        std::uint16_t ident;  // ping sockets
        const char* bound;    // raw sockets: bound address, or nullptr
        bool engine;          // a raw socket the engine opened (plat::open_own_raw_socket)
    };
    struct Case {
        const char* what;
        std::vector<Sock> sockets;
        bool owned;
    } cases[] = {
        {"no socket at all", {}, false},
        {"a raw socket of the user", {{true, 0, 0, nullptr, false}}, true},
        {"a raw socket of another user", {{true, kOther, 0, nullptr, false}}, false},
        {"raw sockets of both",
         {{true, 0, 0, nullptr, false}, {true, kOther, 0, nullptr, false}},
         false},
        {"the user's ping socket of that identifier", {{false, 0, kIdent, nullptr, false}}, true},
        {"another user's ping socket of that identifier",
         {{true, 0, 0, nullptr, false}, {false, kOther, kIdent, nullptr, false}},
         false},
        {"another user's ping socket of another identifier",
         {{false, 0, kIdent, nullptr, false}, {false, kOther, kIdent + 1, nullptr, false}},
         true},
        {"another user's raw socket bound to another address",
         {{true, 0, 0, nullptr, false}, {true, kOther, 0, "192.0.2.1", false}},
         true},
        {"the engine's own raw socket of another user",
         {{true, 0, 0, nullptr, false}, {true, kOther, 0, nullptr, true}},
         true},
        {"only the engine's own raw socket of the user: the sender closed before the check",
         {{true, 0, 0, nullptr, true}},
         false},
        {"the engine's own raw socket of the user and another user's ping socket of that "
         "identifier",
         {{true, 0, 0, nullptr, true}, {false, kOther, kIdent, nullptr, false}},
         false},
        {"the engine's own raw socket of the user and another user's ping socket of another "
         "identifier: the sender closed",
         {{true, 0, 0, nullptr, true}, {false, kOther, kIdent + 1, nullptr, false}},
         false},
        {"the engine's own raw socket and the user's ping socket of that identifier",
         {{true, 0, 0, nullptr, true}, {false, 0, kIdent, nullptr, false}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int verdict = -1;
        std::string failed;
        std::thread([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                failed = "unshare";
                return;
            }
            // Ping sockets for every group of this namespace of the test's own.
            const int range = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
            if (range < 0 || write(range, "0 2147483647", 12) != 12) {
                failed = "ping_group_range";
                return;
            }
            close(range);
            std::vector<int> here, elsewhere;
            for (const Sock& k : c.sockets) {
                int fd = -1;
                if (k.engine) {
                    syscall(SYS_setfsuid, k.uid);
                    fd = plat::open_own_raw_socket(IPPROTO_ICMP);
                    syscall(SYS_setfsuid, 0);
                } else {
                    fd = socket_of(k.uid, k.raw ? SOCK_RAW : SOCK_DGRAM, IPPROTO_ICMP);
                }
                if (fd < 0) {
                    failed = std::string("socket: ") + std::strerror(errno);
                    return;
                }
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = k.raw ? 0 : htons(k.ident);
                if (k.bound) {
                    a.sin_addr.s_addr = inet_addr(k.bound);
                    const int on = 1;  // no link of this namespace holds it
                    setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on));
                }
                if ((!k.raw || k.bound) &&
                    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                    failed = std::string("bind: ") + std::strerror(errno);
                    return;
                }
                (k.engine ? here : elsewhere).push_back(fd);
            }
            // Another process of the machine keeps the other sockets.
            int hold[2];
            if (pipe2(hold, O_CLOEXEC) != 0) {
                failed = "pipe";
                return;
            }
            const pid_t holder = fork();
            if (holder == 0) {
                close(hold[1]);
                char byte;
                (void)!read(hold[0], &byte, 1);
                _exit(0);
            }
            for (int fd : elsewhere)
                close(fd);
            AddrProcessMgr mgr;
            mgr.set_acting_uid(0);
            verdict = mgr.echo_sent_by_acting_user(source, kIdent) ? 1 : 0;
            close(hold[1]);
            close(hold[0]);
            waitpid(holder, nullptr, 0);
            for (int fd : here)
                plat::close_own_raw_socket(fd);
        }).join();
        ASSERT_TRUE(failed.empty()) << failed;
        EXPECT_EQ(verdict, c.owned ? 1 : 0);
    }
}

}  // namespace
