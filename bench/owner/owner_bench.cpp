// What one owner lookup costs, the way the dispatcher runs it for every new
// flow: the socket's inode from NETLINK_SOCK_DIAG (port filter, IPv4 and IPv6
// tables; by both ends of the flow, one exact look-up), then the process
// holding it from /proc/PID/fd, then its name.
//
// Set-up: kFillers child processes, each holding kSocketsEach loopback
// sockets (half UDP, half TCP listeners), and one "game" child started last
// (so it comes last in a scan of /proc) holding a UDP socket bound to
// 0.0.0.0 and connected, as a game's flow would be. Everything stays on
// loopback. Run: owner_bench [--benchmark_repetitions=N]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/net_sock/addrprocessmgr.h"
#include "platform/owner_lookup.h"

namespace {

constexpr int kFillers = 300;
constexpr int kSocketsEach = 8;

int open_socket(int type, bool connect_it) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(connect_it ? INADDR_ANY : INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (type == SOCK_STREAM)
        listen(fd, 1);
    if (connect_it) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(9);
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    }
    return fd;
}

struct World {
    std::vector<pid_t> children;
    pid_t game = 0;
    std::uint16_t game_port = 0;  // network order
    // The game's TCP connection (its end, the listener's end) and the raw
    // ICMP socket it pings from, as an echo check meets it.
    std::uint16_t tcp_port = 0;
    std::uint16_t listen_port = 0;
    int hold[2] = {-1, -1};

    // A child that runs fn, reports through the pipe and waits for the end.
    pid_t spawn(bool game_child, int report_fd) {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        close(hold[1]);
        if (game_child) {
            int fd = open_socket(SOCK_DGRAM, true);
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            (void)!write(report_fd, &a.sin_port, sizeof(a.sin_port));
            const int listener = open_socket(SOCK_STREAM, false);
            len = sizeof(a);
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            sockaddr_in mine{};
            len = sizeof(mine);
            getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len);
            (void)!write(report_fd, &mine.sin_port, sizeof(mine.sin_port));
            (void)!write(report_fd, &a.sin_port, sizeof(a.sin_port));
            (void)!socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        } else {
            for (int i = 0; i < kSocketsEach; ++i)
                open_socket(i % 2 ? SOCK_STREAM : SOCK_DGRAM, false);
            char ok = 1;
            (void)!write(report_fd, &ok, 1);
        }
        char c;
        (void)!read(hold[0], &c, 1);
        _exit(0);
    }

    World() {
        if (pipe2(hold, O_CLOEXEC) != 0)
            std::abort();
        int report[2];
        if (pipe(report) != 0)
            std::abort();
        for (int i = 0; i < kFillers; ++i) {
            children.push_back(spawn(false, report[1]));
            char ok;
            (void)!read(report[0], &ok, 1);
        }
        game = spawn(true, report[1]);
        (void)!read(report[0], &game_port, sizeof(game_port));
        (void)!read(report[0], &tcp_port, sizeof(tcp_port));
        (void)!read(report[0], &listen_port, sizeof(listen_port));
        children.push_back(game);
        close(report[0]);
        close(report[1]);
    }
    ~World() {
        close(hold[1]);
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

void check(benchmark::State& state, bool ok) {
    if (!ok)
        state.SkipWithError("lookup failed");
}

// The full lookup as the dispatcher makes it; after the first call the game
// is among the recently matched pids and is tried first.
void BM_OwnerLookupRecent(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        std::string name;
        std::uint32_t pid = 0;
        bool ok = AddrProcessMgr::instance().get_process_name_by_addr(
            htonl(INADDR_LOOPBACK), w.game_port, IPPROTO_UDP, &name, &pid);
        check(state, ok && pid == static_cast<std::uint32_t>(w.game));
    }
}
BENCHMARK(BM_OwnerLookupRecent)->Unit(benchmark::kMicrosecond);

// The same by both ends of the flow, as the dispatcher now asks: one exact
// look-up in the kernel instead of the port-filtered dump of both tables.
// Compare with BM_OwnerLookupRecent in the same run.
void BM_OwnerLookupByFlow(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        std::string name;
        std::uint32_t pid = 0;
        bool ok = AddrProcessMgr::instance().get_process_name_by_flow(
            htonl(INADDR_LOOPBACK), w.game_port, htonl(INADDR_LOOPBACK), htons(9), IPPROTO_UDP,
            &name, &pid);
        check(state, ok && pid == static_cast<std::uint32_t>(w.game));
    }
}
BENCHMARK(BM_OwnerLookupByFlow)->Unit(benchmark::kMicrosecond);

// A first flow of a process: no recent pid helps, every process of the
// socket's user is scanned before the owner (started last) is reached.
void BM_OwnerLookupColdScan(benchmark::State& state) {
    World& w = world();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = w.game_port;
    for (auto _ : state) {
        plat::SocketIdentity id;
        bool ok = plat::find_socket(IPPROTO_UDP, reinterpret_cast<const sockaddr*>(&local), nullptr,
                                    plat::kMatchWildcardLocal, &id) == 0;
        pid_t owner = ok ? plat::find_socket_owner(id.inode, id.uid, {}) : 0;
        check(state, owner == w.game);
    }
}
BENCHMARK(BM_OwnerLookupColdScan)->Unit(benchmark::kMicrosecond);

// The netlink part alone: both tables, filtered by port in the kernel.
void BM_SockDiagOnly(benchmark::State& state) {
    World& w = world();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = w.game_port;
    for (auto _ : state) {
        plat::SocketIdentity id;
        check(state, plat::find_socket(IPPROTO_UDP, reinterpret_cast<const sockaddr*>(&local),
                                       nullptr, plat::kMatchWildcardLocal, &id) == 0);
    }
}
BENCHMARK(BM_SockDiagOnly)->Unit(benchmark::kMicrosecond);

// The exact look-up alone (compare with BM_SockDiagOnly).
void BM_ExactSocketOnly(benchmark::State& state) {
    World& w = world();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = w.game_port;
    sockaddr_in peer = local;
    peer.sin_port = htons(9);
    for (auto _ : state)
        check(state, plat::exact_socket(IPPROTO_UDP, local, peer) == 1);
}
BENCHMARK(BM_ExactSocketOnly)->Unit(benchmark::kMicrosecond);

// The check a new TCP flow pays: one exact look-up by both ends, the
// latest owner's descriptor probed, the name.
void BM_TcpFlowCheck(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        std::string name;
        std::uint32_t pid = 0;
        const auto owner = AddrProcessMgr::instance().get_flow_owner(
            htonl(INADDR_LOOPBACK), w.tcp_port, htonl(INADDR_LOOPBACK), w.listen_port, IPPROTO_TCP,
            &name, &pid);
        check(state, owner == AddrProcessMgr::FlowOwner::kActingUser &&
                         pid == static_cast<std::uint32_t>(w.game));
    }
}
BENCHMARK(BM_TcpFlowCheck)->Unit(benchmark::kMicrosecond);

// The check each captured echo request pays (compare with BM_TcpFlowCheck):
// the game's raw ICMP socket is the only possible sender.
void BM_EchoCheck(benchmark::State& state) {
    world();
    AddrProcessMgr::instance().set_acting_uid(getuid());
    for (auto _ : state)
        check(state,
              AddrProcessMgr::instance().echo_sent_by_acting_user(htonl(INADDR_LOOPBACK), 0x1234));
}
BENCHMARK(BM_EchoCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    world();
    std::printf("%d processes holding %d sockets each, and the game (pid %d)\n", kFillers,
                kSocketsEach, static_cast<int>(world().game));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &world();
    return 0;
}
