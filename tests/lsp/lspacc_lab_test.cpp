// The provider mode's start in the lab: fake register tools, the relay node's
// control and TCP relay in wan; this test process plays the interposer of a
// listed process (its own image name is listed) and of a process that only
// claims a listed name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/accmgr.h"
#include "engine/lspacc.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "engine/net_sock/transfer_header.h"
#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/peers/relay_node/udp_relay.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kCtrlPort = 7100;
constexpr std::uint8_t kKey = 0x5c;
constexpr std::uint16_t kUdpRelayPort = 30002;

// A socket of `type` in wan on the relay's address, on a port the system
// chooses (*port); a stream socket listens. -1 on failure.
int relay_address_socket(int type, std::uint16_t* port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = vlab::ipv4(kRelay);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

std::string take(int fd, std::size_t n, int timeout_ms = 3000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        char b[4096];
        ssize_t got = recv(fd, b, std::min(sizeof(b), n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(b, static_cast<std::size_t>(got));
    }
    return out;
}

// An adapter mode whose start always fails.
class FailingMode : public CaptureMode {
public:
    int start(LocalNetRecord&, const ProcessAccConfigTable&, const ProcessAccConfig&,
              const std::set<std::uint16_t>&, const acc::map_ret_best_line_server&,
              const model::AreaGameInfo&) override {
        ++starts;
        return -1;
    }
    void stop() override {}
    int starts = 0;
};

class LspAccLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(lab().add_wan_host(kRelay));
        // The games run as another user: they, and the interposer loaded
        // into them, come from a folder every user can reach (the build's
        // may lie in a home only its owner can enter).
        tools_ = tools_folder_.path();
        ASSERT_FALSE(tools_.empty());
        provider_ = tools_folder_.copy(PROVIDER_LIBRARY_PATH);
        ASSERT_FALSE(provider_.empty());
        for (const char* name : {"Pellimar64", "Pellimar32"}) {
            const std::string path = tools_ + "/" + name;
            std::ofstream(path) << "#!/bin/sh\nexit 0\n";
            chmod(path.c_str(), 0755);
        }
        LspAcc::set_tool_dir(tools_ + "/");
        setenv("VESTORILA_RELAY_SCRAMBLE_BYTE", "0x5c", 1);
        setenv("VESTORILA_RESOLV_CONF", "/nonexistent/resolv.conf", 1);
        lab().wan().in([&] {
            peers::TcpRelaySetup relay;
            relay.address = kRelay;
            relay.scramble_byte = kKey;
            EXPECT_TRUE(relay_.listen(relay));
            EXPECT_TRUE(relay_.start());
            peers::ControlSetup control;
            control.address = kRelay;
            control.port = kCtrlPort;
            control.tcp_port = relay_.port();
            control.udp_port = kUdpRelayPort;
            EXPECT_TRUE(control_.listen(control));
            EXPECT_TRUE(control_.start());
            peers::UdpRelaySetup udp;
            udp.address = kRelay;
            udp.port = kUdpRelayPort;
            EXPECT_TRUE(udp_relay_.listen(udp));
            EXPECT_TRUE(udp_relay_.start());
            echo_ = relay_address_socket(SOCK_STREAM, &echo_port_);
            udp_echo_ = relay_address_socket(SOCK_DGRAM, &udp_echo_port_);
            return 0;
        });
        ASSERT_GE(echo_, 0);
        ASSERT_GE(udp_echo_, 0);
        udp_echo_thread_ = std::thread([this] {
            for (;;) {
                char b[2048];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                ssize_t n =
                    recvfrom(udp_echo_, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0)
                    return;
                sendto(udp_echo_, b, static_cast<std::size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        echo_thread_ = std::thread([this] {
            for (;;) {
                int c = accept(echo_, nullptr, nullptr);
                if (c < 0)
                    return;
                char b[4096];
                ssize_t n;
                while ((n = recv(c, b, sizeof(b), 0)) > 0)
                    send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    void TearDown() override {
        sock_dispatcher::set_provider_check(nullptr);
        LspAcc::set_tool_dir("");
        unsetenv("VESTORILA_RELAY_SCRAMBLE_BYTE");
        unsetenv("VESTORILA_RESOLV_CONF");
        if (udp_echo_ >= 0) {
            shutdown(udp_echo_, SHUT_RDWR);
            if (udp_echo_thread_.joinable())
                udp_echo_thread_.join();
            close(udp_echo_);
        }
        udp_relay_.stop();
        if (echo_ >= 0)
            shutdown(echo_, SHUT_RDWR);
        if (echo_thread_.joinable())
            echo_thread_.join();
        if (echo_ >= 0)
            close(echo_);
        if (!tools_.empty())
            std::filesystem::remove_all(tools_);
    }

    ProcessAccConfig game_config(const std::string& name) const {
        ProcessAccConfig c;
        c.str_process_name = name;
        c.game_name = "Game";
        c.acc_tcp = true;
        c.acc_line_type = c.tcp_acc_line_type = 1;
        c.acc_port_line.push_back({echo_port_, 1});
        c.tcp_port_encrypt_type.push_back({0, 1});
        c.acc_udp = true;
        c.udp_acc_line_type = 1;
        return c;
    }

    // Starts the mode with rules for game.exe (TCP to the echo port and all
    // UDP on line 1) and pings on line 1 for every process (they have no
    // owner: the rule "other").
    int start_for_game(LspAcc& acc) {
        ProcessAccConfigTable configs;
        configs["game.exe"] = game_config("game.exe");
        ProcessAccConfig other;
        other.str_process_name = "other";
        other.acc_icmp = true;
        other.icmp_acc_line_type = 1;
        acc::map_ret_best_line_server best;
        best[1].ip = vlab::ipv4(kRelay);
        best[1].port = kCtrlPort;
        best[1].line = 1;
        LocalNetRecord local;
        return lab().client().in(
            [&] { return acc.start(local, configs, other, {1}, best, model::AreaGameInfo{}); });
    }

    // A connection to the published TCP listener headed by a flag-1 header
    // naming `name`, as the interposer opens one.
    int provider_flow(const ShareMemContent& block, const char* name) {
        return lab().client().in([&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = block.tcp.ip;
            a.sin_port = block.tcp.port;
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                return -1;
            }
            transfer_header h{};
            h.flag = kTransferFromProvider;
            h.dst_ip = vlab::ipv4(kRelay);
            h.dst_port = htons(echo_port_);
            std::strncpy(h.process_name, name, sizeof(h.process_name) - 1);
            send(fd, &h, sizeof(h), MSG_NOSIGNAL);
            return fd;
        });
    }

    test_tmp::ReachableFolder tools_folder_{"vestorila-lsptools"};
    std::string tools_;
    std::string provider_;  // the interposer, in tools_
    peers::TcpRelay relay_;
    peers::ControlServer control_;
    int echo_ = -1;
    std::uint16_t echo_port_ = 0;
    std::thread echo_thread_;
    peers::UdpRelay udp_relay_;
    int udp_echo_ = -1;
    std::uint16_t udp_echo_port_ = 0;
    std::thread udp_echo_thread_;
};

TEST_F(LspAccLab, StartPublishesTheBlockAndRelaysOnlyListedOwners) {
    const std::string data = "/vtest_lspd_" + std::to_string(getpid());
    const std::string lock = "/vtest_lspl_" + std::to_string(getpid());
    LspAcc acc(data, lock);
    ProcessAccConfigTable configs;
    configs["lsp_lab_tests"] = game_config("lsp_lab_tests");
    configs["game.exe"] = game_config("game.exe");
    ProcessAccConfig other;
    other.str_process_name = "other";
    acc::map_ret_best_line_server best;
    best[1].ip = vlab::ipv4(kRelay);
    best[1].port = kCtrlPort;
    best[1].line = 1;
    model::AreaGameInfo area;
    LocalNetRecord local;
    test_log::LogMark mark;
    ASSERT_EQ(lab().client().in([&] { return acc.start(local, configs, other, {1}, best, area); }),
              0)
        << mark.since();
    EXPECT_EQ(local.address, vlab::kClientAddr);

    std::uint8_t bytes[kShareMemParamSize];
    ASSERT_EQ(read_share_mem(data.c_str(), lock.c_str(), 1000, bytes), 0);
    ShareMemContent block;
    ASSERT_TRUE(parse_share_mem_block(bytes, sizeof(bytes), block));
    EXPECT_EQ(block.engine_pid, static_cast<std::uint32_t>(getpid()));
    // Bound to every address, published by loopback: the interposer trusts
    // no other.
    for (const ShareMemListener& l : {block.tcp, block.udp, block.icmp}) {
        EXPECT_EQ(l.ip, htonl(INADDR_LOOPBACK));
        EXPECT_NE(l.port, 0);
    }
    EXPECT_EQ(block.names, (std::vector<std::string>{"game.exe", "lsp_lab_tests"}));

    // This process is lsp_lab_tests: its flow goes through the relay.
    int fd = provider_flow(block, "lsp_lab_tests");
    ASSERT_GE(fd, 0);
    send(fd, "hello relay", 11, MSG_NOSIGNAL);
    EXPECT_EQ(take(fd, 11), "hello relay");
    close(fd);
    bool relayed = false;
    for (int i = 0; i < 150 && !relayed; ++i) {
        for (const peers::RelayedFlow& f : relay_.flows())
            relayed = relayed || (f.header_ok && f.destination == std::string(kRelay) + ":" +
                                                                      std::to_string(echo_port_));
        if (!relayed)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(relayed);

    // Claiming a listed name it does not have: closed before anything is sent on.
    const std::size_t flows = relay_.flows().size();
    fd = provider_flow(block, "game.exe");
    ASSERT_GE(fd, 0);
    send(fd, "x", 1, MSG_NOSIGNAL);
    EXPECT_EQ(take(fd, 1, 2000), "");
    close(fd);
    EXPECT_TRUE(mark.has("transfer header flag 1 not from a listed process, closed"));
    EXPECT_EQ(relay_.flows().size(), flows);

    // A second start rewrites the same block.
    configs.erase("game.exe");
    ASSERT_EQ(lab().client().in([&] { return acc.start(local, configs, other, {1}, best, area); }),
              0);
    ASSERT_EQ(read_share_mem(data.c_str(), lock.c_str(), 1000, bytes), 0);
    ASSERT_TRUE(parse_share_mem_block(bytes, sizeof(bytes), block));
    EXPECT_EQ(block.names, std::vector<std::string>{"lsp_lab_tests"});
    shm_unlink(data.c_str());
    shm_unlink(lock.c_str());
}

TEST_F(LspAccLab, AFailingToolFailsTheStartBeforeAnythingElse) {
    std::ofstream(tools_ + "/Pellimar32") << "#!/bin/sh\nexit 1\n";
    const std::string data = "/vtest_lspx_" + std::to_string(getpid());
    const std::string lock = "/vtest_lspy_" + std::to_string(getpid());
    LspAcc acc(data, lock);
    // The block of an earlier start goes with the failed start.
    ShareMemParam earlier(data, lock);
    ASSERT_EQ(earlier.publish(build_share_mem_block(static_cast<std::uint32_t>(getpid()), {}, {},
                                                    {}, {"game.exe"})),
              0);
    ASSERT_TRUE(std::filesystem::exists("/dev/shm" + data));
    LocalNetRecord local;
    test_log::LogMark mark;
    acc::map_ret_best_line_server best;
    best[1].ip = vlab::ipv4(kRelay);
    best[1].port = kCtrlPort;
    EXPECT_EQ(lab().client().in([&] {
        return acc.start(local, {}, ProcessAccConfig{}, {1}, best, model::AreaGameInfo{});
    }),
              -1);
    EXPECT_TRUE(mark.has("install 32 bit lsp fail, " + tools_ + "/Pellimar32"));
    EXPECT_FALSE(mark.has("get local ip"));
    EXPECT_TRUE(local.address.empty());
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + data));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + lock));
}

// The provider itself: a program named like a listed game has its TCP, UDP
// and pings relayed, an unlisted one goes direct and untouched, and with its
// dispatcher gone the game still works.
TEST_F(LspAccLab, ProviderRelaysTheListedGameOnly) {
    const std::string data = "/vtest_lspd_" + std::to_string(getpid());
    const std::string lock = "/vtest_lspl_" + std::to_string(getpid());
    LspAcc acc(data, lock);
    test_log::LogMark mark;
    ASSERT_EQ(start_for_game(acc), 0) << mark.since();
    for (const char* name : {"game.exe", "unlisted"})
        std::filesystem::copy_file(PROVIDER_CLIENT_PATH, tools_ + "/" + name);
    // Datagram echo sockets for every group of the client's namespace.
    ASSERT_EQ(
        lab().client().run({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}).status, 0);
    const std::string tcp_port = std::to_string(echo_port_);
    const std::string udp_port = std::to_string(udp_echo_port_);
    // as_user: run by the ordinary user nobody instead of root.
    auto run = [&](const char* program, const std::string& data_name, const std::string& lock_name,
                   std::vector<std::string> args, bool as_user = false) {
        std::vector<std::string> argv;
        if (as_user)
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const std::string& a :
             {std::string("/usr/bin/env"), "LD_PRELOAD=" + provider_,
              "VESTORILA_SHARE_MEM=" + data_name, "VESTORILA_SHARE_MEM_LOCK=" + lock_name,
              tools_ + "/" + program})
            argv.push_back(a);
        argv.insert(argv.end(), args.begin(), args.end());
        return lab().client().run(argv);
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out;
    } uses[] = {
        {"tcp", {kRelay, tcp_port, "hello"}, "hello"},
        {"udp", {"udp", kRelay, udp_port, "hello udp"}, "hello udp"},
        {"connected udp", {"udpc", kRelay, udp_port, "hello udpc"}, "hello udpc"},
        {"ping", {"ping", kRelay, "dgram"}, std::string("echo reply from ") + kRelay},
        {"raw ping", {"ping", kRelay, "raw"}, std::string("echo reply from ") + kRelay},
    };
    auto relayed = [&] {
        return std::tuple{relay_.flows().size(), udp_relay_.datagrams().size(),
                          udp_relay_.probes().size()};
    };

    // The listed game: each use goes through the line.
    for (const auto& u : uses) {
        const auto [tcp0, udp0, icmp0] = relayed();
        vlab::RunResult r = run("game.exe", data, lock, u.args);
        EXPECT_EQ(r.status, 0) << u.what << ": " << r.err << mark.since();
        EXPECT_EQ(r.out, u.out) << u.what;
        const auto [tcp1, udp1, icmp1] = relayed();
        EXPECT_EQ(tcp1 + udp1 + icmp1, tcp0 + udp0 + icmp0 + 1) << u.what;
    }
    const std::vector<peers::SeenRelayDatagram> datagrams = udp_relay_.datagrams();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].destination, std::string(kRelay) + ":" + udp_port);
    EXPECT_EQ(std::string(datagrams[0].payload.begin(), datagrams[0].payload.end()), "hello udp");
    EXPECT_EQ(std::string(datagrams[1].payload.begin(), datagrams[1].payload.end()), "hello udpc");
    ASSERT_EQ(relay_.flows().size(), 1u);
    EXPECT_EQ(relay_.flows()[0].destination, std::string(kRelay) + ":" + tcp_port);
    ASSERT_EQ(udp_relay_.probes().size(), 2u);
    EXPECT_EQ(udp_relay_.probes()[0].destination, std::string(kRelay) + ":0");
    EXPECT_FALSE(mark.has("not from a listed process")) << mark.since();

    // The system's ping under the game's name: its echo goes through the line.
    std::filesystem::create_directory(tools_ + "/real");
    std::filesystem::copy_file("/usr/bin/ping", tools_ + "/real/game.exe");
    vlab::RunResult pinged = run("real/game.exe", data, lock, {"-n", "-c", "1", "-W", "5", kRelay});
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err;
    EXPECT_NE(pinged.out.find("1 received"), std::string::npos) << pinged.out << pinged.err;
    EXPECT_EQ(udp_relay_.probes().size(), 3u);

    // The game run by an ordinary user: the block is readable, its lock
    // usable, and the datagram and ping go through the line as well.
    chmod(tools_.c_str(), 0755);
    for (const auto& u : {uses[2], uses[3]}) {
        const auto [tcp0, udp0, icmp0] = relayed();
        vlab::RunResult r = run("game.exe", data, lock, u.args, true);
        EXPECT_EQ(r.status, 0) << "user " << u.what << ": " << r.err << mark.since();
        EXPECT_EQ(r.out, u.out) << "user " << u.what;
        const auto [tcp1, udp1, icmp1] = relayed();
        EXPECT_EQ(udp1 + icmp1, udp0 + icmp0 + 1) << "user " << u.what;
    }
    EXPECT_FALSE(mark.has("not from a listed process")) << mark.since();

    // The unlisted program, and the game whose engine ended: straight to
    // the destination, and the same answers.
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    const ShareMemListener closed{htonl(INADDR_LOOPBACK), htons(9)};
    const std::string d2 = data + "_gone", l2 = lock + "_gone";
    ShareMemParam stale(d2, l2);
    ASSERT_EQ(stale.publish(build_share_mem_block(static_cast<std::uint32_t>(ended), closed, closed,
                                                  closed, {"game.exe"})),
              0);
    const auto before = relayed();
    for (const auto& u : uses) {
        for (auto [program, d, l] :
             {std::tuple{"unlisted", data, lock}, std::tuple{"game.exe", d2, l2}}) {
            vlab::RunResult r = run(program, d, l, u.args);
            EXPECT_EQ(r.status, 0) << program << " " << u.what << ": " << r.err;
            EXPECT_EQ(r.out, u.out) << program << " " << u.what;
        }
    }
    // A live engine whose TCP listener is closed: the connection goes direct.
    ASSERT_EQ(stale.publish(build_share_mem_block(static_cast<std::uint32_t>(getpid()), closed,
                                                  closed, closed, {"game.exe"})),
              0);
    vlab::RunResult r = run("game.exe", d2, l2, uses[0].args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    stale.unlink_names();
    EXPECT_EQ(relayed(), before);
    shm_unlink(data.c_str());
    shm_unlink(lock.c_str());
}

// Makes the block `data` and a lock `lock` of 4096 zero bytes (an unlocked
// mutex) as user uid, the way any user can, both of mode: POSIX shared
// memory names, or paths (share_mem_file). true when made.
bool make_block_as(uid_t uid, const std::string& data, const std::string& lock,
                   const std::vector<std::uint8_t>& bytes, mode_t mode) {
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(1);
        int fd = open(share_mem_file(data).c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, mode);
        if (fd < 0 || fchmod(fd, mode) != 0 ||
            pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            _exit(2);
        int lfd = open(share_mem_file(lock).c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, mode);
        if (lfd < 0 || fchmod(lfd, mode) != 0 || ftruncate(lfd, kShareMemLockSize) != 0)
            _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process of user uid that waits to be killed.
pid_t sleeper_of(uid_t uid) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(1);
        for (;;)
            pause();
    }
    return child;
}

// Blocks the interposer must not follow: another user's, one others may
// write, one naming an address other than loopback or a process of another
// user, the game's user's names made by someone else, the one name every
// engine used before. Each of them names a listener of the "attacker"; a
// game following it would send its connection (and what it carries) there.
// Without a test setting the game reads its own user's engine's names, then
// root's: the names the engine gives its blocks.
TEST_F(LspAccLab, ProviderFollowsOnlyABlockOfRootOrItsOwnUser) {
    constexpr uid_t kNobody = 65534;
    std::filesystem::copy_file(PROVIDER_CLIENT_PATH, tools_ + "/game.exe");
    chmod(tools_.c_str(), 0755);
    auto listener_on = [&](const char* address, std::uint16_t* port) {
        return lab().client().in([&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = vlab::ipv4(address);
            socklen_t len = sizeof(a);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0)
                return -1;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            *port = a.sin_port;
            return fd;
        });
    };
    std::uint16_t lo_port = 0, wide_port = 0;
    const int lo_listener = listener_on("127.0.0.1", &lo_port);
    const int wide_listener = listener_on(vlab::kClientAddr, &wide_port);
    ASSERT_GE(lo_listener, 0);
    ASSERT_GE(wide_listener, 0);
    // The attacker's side: takes and closes every connection, counting them.
    std::atomic<int> seen{0};
    std::atomic<bool> done{false};
    std::thread attacker([&] {
        while (!done.load()) {
            pollfd p[2] = {{lo_listener, POLLIN, 0}, {wide_listener, POLLIN, 0}};
            poll(p, 2, 20);
            for (const pollfd& q : p)
                for (int c; (c = accept(q.fd, nullptr, nullptr)) >= 0; seen.fetch_add(1))
                    close(c);
        }
    });
    // Whatever ends the case (a failed assertion too), the attacker's thread,
    // the users' processes and the names of the case under way go with it: a
    // process left behind would hold the test's output open until its
    // time-out, and a name left in /dev/shm would stand in a later run's way.
    pid_t nobody_process = -1, squatter_process = -1;
    std::string data, lock;
    bool made = false;  // data and lock are this case's, made by it
    struct Ending {
        std::function<void()> run;
        ~Ending() { run(); }
    } const ending{[&] {
        for (pid_t p : {squatter_process, nobody_process})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        done.store(true);
        attacker.join();
        close(lo_listener);
        close(wide_listener);
        if (made) {
            shm_unlink(data.c_str());
            shm_unlink(lock.c_str());
        }
    }};
    nobody_process = sleeper_of(kNobody);
    ASSERT_GT(nobody_process, 0);
    // Another user, who makes the names the game's user would read.
    constexpr uid_t kSquatter = 64731;
    squatter_process = sleeper_of(kSquatter);
    ASSERT_GT(squatter_process, 0);
    const auto me = static_cast<std::uint32_t>(getpid());
    const ShareMemListener lo{htonl(INADDR_LOOPBACK), lo_port};
    const ShareMemListener wide{vlab::ipv4(vlab::kClientAddr), wide_port};
    // The names a case's block gets: the test's own (handed to the game by
    // the test settings), the engine's names of a user (read without any
    // setting), or the one name every engine used before.
    constexpr int kTestNames = -1, kCommonName = -2;
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::uint32_t engine;
        ShareMemListener tcp;
        uid_t victim;
        bool followed;
        int names;
    } cases[] = {
        // The block of the game's own user is its own affair: followed (the
        // proof that the attacker's listener would see the connection).
        {"own user's block", kNobody, 0644, static_cast<std::uint32_t>(nobody_process), lo, kNobody,
         true, kTestNames},
        {"another user's block", kNobody, 0644, static_cast<std::uint32_t>(nobody_process), lo, 0,
         false, kTestNames},
        {"root's block others may write", 0, 0666, me, lo, kNobody, false, kTestNames},
        {"a listener not on loopback", 0, 0644, me, wide, 0, false, kTestNames},
        {"an engine of another user", 0, 0644, static_cast<std::uint32_t>(nobody_process), lo, 0,
         false, kTestNames},
        // Without settings: the engine's names of the game's own user, then
        // root's; the same names made by another user are passed over.
        {"the user's own engine's names", kNobody, 0644, static_cast<std::uint32_t>(nobody_process),
         lo, kNobody, true, static_cast<int>(kNobody)},
        {"root's engine's names", 0, 0644, me, lo, kNobody, true, 0},
        {"the user's names made by another user", kSquatter, 0644,
         static_cast<std::uint32_t>(squatter_process), lo, kNobody, false,
         static_cast<int>(kNobody)},
        {"the one name of every engine before", kNobody, 0644,
         static_cast<std::uint32_t>(nobody_process), lo, kNobody, false, kCommonName},
    };
    int n = 0;
    for (const auto& c : cases) {
        data = "/vtest_lspa_" + std::to_string(getpid()) + "_" + std::to_string(n);
        lock = "/vtest_lspb_" + std::to_string(getpid()) + "_" + std::to_string(n++);
        if (c.names >= 0) {
            data = share_mem_param_name(static_cast<uid_t>(c.names));
            lock = share_mem_lock_name(static_cast<uid_t>(c.names));
        } else if (c.names == kCommonName) {
            data = kShareMemParamName;
            lock = kShareMemLockName;
        }
        if (c.names != kTestNames) {
            // These names are the machine's: another run of this case on the
            // same machine may hold them for a moment.
            for (int i = 0; i < 600 && (access(("/dev/shm" + data).c_str(), F_OK) == 0 ||
                                        access(("/dev/shm" + lock).c_str(), F_OK) == 0);
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(make_block_as(c.owner, data, lock,
                                  build_share_mem_block(c.engine, c.tcp, {}, {}, {"game.exe"}),
                                  c.mode))
            << c.what;
        made = true;
        std::vector<std::string> argv;
        if (c.victim != 0)
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back("/usr/bin/env");
        if (c.names == kTestNames) {
            argv.push_back("VESTORILA_SHARE_MEM=" + data);
            argv.push_back("VESTORILA_SHARE_MEM_LOCK=" + lock);
        } else {
            for (const char* unset :
                 {"-u", "VESTORILA_SHARE_MEM", "-u", "VESTORILA_SHARE_MEM_LOCK"})
                argv.push_back(unset);
        }
        argv.push_back("LD_PRELOAD=" + provider_);
        for (const std::string& a : {tools_ + "/game.exe", std::string(kRelay),
                                     std::to_string(echo_port_), std::string("secret")})
            argv.push_back(a);
        const int before = seen.load();
        vlab::RunResult r = lab().client().run(argv);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.followed) {
            EXPECT_EQ(seen.load() - before, 1) << c.what;
        } else {
            EXPECT_EQ(seen.load() - before, 0) << c.what;
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.out, "secret") << c.what;
        }
        shm_unlink(data.c_str());
        shm_unlink(lock.c_str());
        made = false;
    }
}

// A user with a runtime folder of its own (/run/user/UID) has its engine's
// blocks there, where no other user can make a name: another user who made
// the user's names in /dev/shm first, naming a listener of its own, neither
// keeps the user's games from their engine nor gets their connections. A
// runtime folder that is not the user's alone is not followed. The games run
// in a mount namespace that shows the test's folder as /run/user.
TEST_F(LspAccLab, ProviderFollowsTheBlockInItsUsersRuntimeFolder) {
    constexpr uid_t kUser = 64733;
    constexpr uid_t kSquatter = 64734;
    std::filesystem::copy_file(PROVIDER_CLIENT_PATH, tools_ + "/game.exe");
    chmod(tools_.c_str(), 0755);
    // The user's engine's listener and the other user's, each counting the
    // connections it gets.
    int listeners[2] = {-1, -1};
    ShareMemListener published[2];
    for (int i = 0; i < 2; ++i) {
        listeners[i] = lab().client().in([&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0)
                return -1;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            published[i] = {a.sin_addr.s_addr, a.sin_port};
            return fd;
        });
        ASSERT_GE(listeners[i], 0);
    }
    std::atomic<int> seen[2] = {0, 0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        while (!done.load()) {
            pollfd p[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
            poll(p, 2, 20);
            for (int i = 0; i < 2; ++i)
                for (int c; (c = accept(listeners[i], nullptr, nullptr)) >= 0; seen[i].fetch_add(1))
                    close(c);
        }
    });
    const std::string users = test_tmp::make_folder("vtest-run-user");
    const std::string own = users + "/" + std::to_string(kUser);
    const std::string shm_data = share_mem_param_name(kUser);
    const std::string shm_lock = share_mem_lock_name(kUser);
    pid_t engine = -1, squatter = -1;
    bool made = false;
    struct Ending {
        std::function<void()> run;
        ~Ending() { run(); }
    } const ending{[&] {
        for (pid_t p : {engine, squatter})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        done.store(true);
        counter.join();
        for (int fd : listeners)
            close(fd);
        if (made) {
            shm_unlink(shm_data.c_str());
            shm_unlink(shm_lock.c_str());
        }
        if (!users.empty())
            std::filesystem::remove_all(users);
    }};
    ASSERT_FALSE(users.empty());
    ASSERT_EQ(chmod(users.c_str(), 0755), 0);
    // The user's engine (a process of the user's) and the other user's.
    engine = sleeper_of(kUser);
    squatter = sleeper_of(kSquatter);
    ASSERT_GT(engine, 0);
    ASSERT_GT(squatter, 0);
    // The user's names in /dev/shm, made first by the other user. These names
    // are the machine's: another run of this case may hold them for a moment.
    for (int i = 0; i < 600 && (access(("/dev/shm" + shm_data).c_str(), F_OK) == 0 ||
                                access(("/dev/shm" + shm_lock).c_str(), F_OK) == 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    made = true;
    ASSERT_TRUE(make_block_as(kSquatter, shm_data, shm_lock,
                              build_share_mem_block(static_cast<std::uint32_t>(squatter),
                                                    published[1], {}, {}, {"game.exe"}),
                              0644));
    const std::string run_user_from_users =
        "{ [ -d /run/user ] || { mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/user; }; } "
        "&& mount --bind \"$0\" /run/user && exec \"$@\"";
    const struct {
        const char* what;
        uid_t folder_owner;
        uid_t block_owner;
        std::uint32_t engine;
        bool followed;
    } cases[] = {
        {"the user's runtime folder", kUser, kUser, static_cast<std::uint32_t>(engine), true},
        {"a runtime folder of another user", kSquatter, kSquatter,
         static_cast<std::uint32_t>(squatter), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(own);
        ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        ASSERT_EQ(chown(own.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_TRUE(make_block_as(
            c.block_owner, own + "/ShareMemParam", own + "/ShareMemLockParam",
            build_share_mem_block(c.engine, published[0], {}, {}, {"game.exe"}), 0644));
        const int before[2] = {seen[0].load(), seen[1].load()};
        const std::string user = std::to_string(kUser);
        vlab::RunResult r = lab().client().run({"unshare",
                                                "--mount",
                                                "--propagation",
                                                "private",
                                                "/bin/sh",
                                                "-c",
                                                run_user_from_users,
                                                users,
                                                "setpriv",
                                                "--reuid=" + user,
                                                "--regid=" + user,
                                                "--clear-groups",
                                                "/usr/bin/env",
                                                "-u",
                                                "VESTORILA_SHARE_MEM",
                                                "-u",
                                                "VESTORILA_SHARE_MEM_LOCK",
                                                "LD_PRELOAD=" + provider_,
                                                tools_ + "/game.exe",
                                                kRelay,
                                                std::to_string(echo_port_),
                                                "secret"});
        // A connection counted by the listener is seen within its next poll.
        for (int i = 0; i < 100 && seen[0].load() + seen[1].load() == before[0] + before[1]; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(seen[1].load(), before[1])
            << "the other user's listener got the game's connection";
        if (c.followed) {
            EXPECT_EQ(seen[0].load() - before[0], 1) << r.out << r.err;
        } else {
            EXPECT_EQ(seen[0].load(), before[0]);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "secret");
        }
    }
}

// The engine's real blocks cut short by their owner: the game carries on
// (through the line while the block is whole, else direct) and is never
// killed by a signal.
TEST_F(LspAccLab, ProviderSurvivesBlocksCutShort) {
    const std::string data = "/vtest_lspd_" + std::to_string(getpid());
    const std::string lock = "/vtest_lspl_" + std::to_string(getpid());
    LspAcc acc(data, lock);
    ASSERT_EQ(start_for_game(acc), 0);
    std::filesystem::copy_file(PROVIDER_CLIENT_PATH, tools_ + "/game.exe");
    auto run_game = [&] {
        return lab().client().run({"/usr/bin/env", "LD_PRELOAD=" + provider_,
                                   "VESTORILA_SHARE_MEM=" + data,
                                   "VESTORILA_SHARE_MEM_LOCK=" + lock, tools_ + "/game.exe", kRelay,
                                   std::to_string(echo_port_), "hi"});
    };
    auto cut = [](const std::string& name) {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        bool ok = fd >= 0 && ftruncate(fd, 0) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    };
    ASSERT_TRUE(cut(lock));
    vlab::RunResult r = run_game();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hi");
    EXPECT_EQ(relay_.flows().size(), 1u);  // two equal reads of the block
    ASSERT_TRUE(cut(data));
    r = run_game();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hi");
    EXPECT_EQ(relay_.flows().size(), 1u);  // direct
    acc.stop();
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + data));
}

// The provider mode as installed: scripts/install puts the register tools
// and the interposer, root's and 0755, into a root-owned folder; the mode
// starts with those tools, which list the installed interposer, and a game
// preloading what the list names is carried through the line.
TEST_F(LspAccLab, ModeFourFromTheInstalledLayout) {
    if (system("getent group vestorila >/dev/null") != 0) {
        if (vlab::under_ci())
            FAIL() << "the group vestorila is missing: scripts/setup makes it";
        GTEST_SKIP() << "the group vestorila is missing (scripts/setup makes it)";
    }
    const std::string top = test_tmp::make_folder("vestorila-installed");
    ASSERT_FALSE(top.empty());
    chmod(top.c_str(), 0755);
    const std::string prefix = top + "/opt";
    const std::string bin = prefix + "/bin";
    // The menu entry and icon go to the test's own folder, never the machine's.
    setenv("VESTORILA_SHARE_DIR", (top + "/share").c_str(), 1);
    const std::string install = std::string("bash '") + VESTORILA_SOURCE_DIR +
                                "/scripts/install' '" + VESTORILA_BUILD_DIR + "' '" + prefix +
                                "' >/dev/null";
    auto install_into = [](const std::string& where) {
        const std::string command = std::string("bash '") + VESTORILA_SOURCE_DIR +
                                    "/scripts/install' '" + VESTORILA_BUILD_DIR + "' '" + where +
                                    "' >/dev/null 2>&1";
        return system(command.c_str());
    };
    // Prefixes the preload list could not name safely are refused before
    // anything is installed.
    const std::string users = top + "/users";
    ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
    ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
    for (const std::string& bad : {top + "/my games", top + "/a:b", users + "/opt"}) {
        EXPECT_NE(install_into(bad), 0) << bad;
        EXPECT_FALSE(std::filesystem::exists(bad + "/bin")) << bad;
    }
    ASSERT_EQ(system(install.c_str()), 0);
    for (const char* name : {"Pellimar64", "Pellimar32", "libvprovider64.so"}) {
        struct stat st {};
        ASSERT_EQ(stat((bin + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    }

    const std::string list = top + "/preload";
    const char* saved_list = getenv("VESTORILA_LD_PRELOAD_FILE");
    const std::string restore_list = saved_list ? saved_list : "";
    setenv("VESTORILA_LD_PRELOAD_FILE", list.c_str(), 1);
    // No 32-bit program runs where the loader is missing: the 32-bit tool
    // then has nothing to list (whatever this machine has).
    setenv("VESTORILA_LOADER_32BIT", "/nonexistent/ld-linux.so.2", 1);
    LspAcc::set_tool_dir(bin + "/");
    const std::string data = "/vtest_lspd_" + std::to_string(getpid());
    const std::string lock = "/vtest_lspl_" + std::to_string(getpid());
    LspAcc acc(data, lock);
    test_log::LogMark mark;
    EXPECT_EQ(start_for_game(acc), 0) << mark.since();
    std::ifstream in(list);
    std::string listed;
    std::getline(in, listed);
    EXPECT_EQ(listed, bin + "/libvprovider64.so");

    std::filesystem::copy_file(PROVIDER_CLIENT_PATH, tools_ + "/game.exe");
    vlab::RunResult r =
        lab().client().run({"/usr/bin/env", "LD_PRELOAD=" + listed, "VESTORILA_SHARE_MEM=" + data,
                            "VESTORILA_SHARE_MEM_LOCK=" + lock, tools_ + "/game.exe", kRelay,
                            std::to_string(echo_port_), "installed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "installed");
    EXPECT_EQ(relay_.flows().size(), 1u) << mark.since();

    acc.stop();
    EXPECT_EQ(LspAcc::remove_lsp(), 0);
    std::ifstream after(list);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "");
    unsetenv("VESTORILA_LOADER_32BIT");
    if (saved_list)
        setenv("VESTORILA_LD_PRELOAD_FILE", restore_list.c_str(), 1);
    else
        unsetenv("VESTORILA_LD_PRELOAD_FILE");
    unsetenv("VESTORILA_SHARE_DIR");
    std::filesystem::remove_all(top);
}

// A datagram of flag 1 is taken only from a socket of a listed process: a
// socket of this test (not named game.exe) claiming the name is refused.
TEST_F(LspAccLab, DatagramsClaimingAListedNameAreRefused) {
    const std::string data = "/vtest_lspd_" + std::to_string(getpid());
    const std::string lock = "/vtest_lspl_" + std::to_string(getpid());
    LspAcc acc(data, lock);
    ASSERT_EQ(start_for_game(acc), 0);
    std::uint8_t bytes[kShareMemParamSize];
    ASSERT_EQ(read_share_mem(data.c_str(), lock.c_str(), 1000, bytes), 0);
    ShareMemContent block;
    ASSERT_TRUE(parse_share_mem_block(bytes, sizeof(bytes), block));
    test_log::LogMark mark;
    lab().client().in([&] {
        for (const ShareMemListener& l : {block.udp, block.icmp}) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            std::uint8_t datagram[kTransferHeaderSize + 16] = {};
            transfer_header h{};
            h.flag = kTransferFromProvider;
            h.dst_ip = vlab::ipv4(kRelay);
            h.dst_port = htons(udp_echo_port_);
            std::strncpy(h.process_name, "game.exe", sizeof(h.process_name) - 1);
            std::memcpy(datagram, &h, sizeof(h));
            datagram[kTransferHeaderSize] = 8;  // an echo request, for the ICMP listener
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = l.ip;
            to.sin_port = l.port;
            sendto(fd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            close(fd);
        }
        return 0;
    });
    for (int i = 0;
         i < 100 && !(mark.has("udp datagram flag 1") && mark.has("icmp datagram flag 1")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(mark.has("refused: not from a listed process")) << mark.since();
    EXPECT_TRUE(mark.has("udp datagram flag 1")) << mark.since();
    EXPECT_TRUE(mark.has("icmp datagram flag 1")) << mark.since();
    EXPECT_TRUE(udp_relay_.datagrams().empty());
    EXPECT_TRUE(udp_relay_.probes().empty());
    shm_unlink(data.c_str());
    shm_unlink(lock.c_str());
}

// The engine's own choice: Wintun fails, TAP fails, the provider mode starts
// and carries the listed game's connection through the line.
TEST_F(LspAccLab, EnginesChoiceFallsBackToTheProvider) {
    auto node = lab().wan().in([] {
        auto n = std::make_unique<peers::RelayNode>();
        peers::ServerSetup s;
        s.address = kRelay;
        s.port = kCtrlPort;
        std::string why;
        EXPECT_TRUE(n->add_server(s, &why)) << why;
        return n;
    });
    ASSERT_TRUE(node->start());
    const std::string data = "/vtest_lspd_" + std::to_string(getpid());
    const std::string lock = "/vtest_lspl_" + std::to_string(getpid());
    LspAcc acc(data, lock);
    FailingMode wintun, tap;
    AccMgr::instance().set_capture_mode(kModeWintun, &wintun);
    AccMgr::instance().set_capture_mode(kModeTap, &tap);
    AccMgr::instance().set_capture_mode(kModeLsp, &acc);
    AccMgr::instance().set_report_sink([](const AccPingReport&) {});
    test_log::LogMark mark;
    const int started = lab().client().in([&] {
        model::GameInfo g;
        g.game_id = 7;
        g.name = "Game";
        model::AreaGameInfo area;
        area.game_area = "asia";
        area.acc_line_type = 1;
        area.acc_mode = kModeLsp | kModeTap | kModeWintun;
        area.name = "Game";
        model::ProcessAccInfo game;
        game.str_process_name = "game.exe";
        game.acc_tcp = true;
        game.tcp_acc_line_type = 1;
        game.acc_port_line.push_back(model::PortLine{echo_port_, 1});
        area.process_info.push_back(game);
        g.area_game_info.push_back(area);
        model::ServerFileInfo t;
        model::ServerEntry e;
        e.entry_name = "common_acc_node";
        e.groups.push_back(
            model::ServerGroup{"g1", {model::ServerInfo{kRelay, kCtrlPort, "node-a"}}});
        t.entrys.push_back(e);
        std::vector<model::ProcessGroup> global;
        model::ServerInfo none;
        return AccMgr::instance().start(0, g, global, none, none, t, "asia");
    });
    EXPECT_EQ(started, 0) << mark.since();
    EXPECT_EQ(wintun.starts, 1);
    EXPECT_EQ(tap.starts, 1);
    EXPECT_TRUE(mark.has("wintun acc is error"));
    EXPECT_TRUE(mark.has("vpn acc is error"));
    EXPECT_TRUE(mark.has("lsp acc success")) << mark.since();

    std::filesystem::copy_file(PROVIDER_CLIENT_PATH, tools_ + "/game.exe");
    vlab::RunResult r = lab().client().run(
        {"/usr/bin/env", "LD_PRELOAD=" + provider_, "VESTORILA_SHARE_MEM=" + data,
         "VESTORILA_SHARE_MEM_LOCK=" + lock, tools_ + "/game.exe", kRelay,
         std::to_string(echo_port_), "through the line"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "through the line");
    ASSERT_EQ(relay_.flows().size(), 1u) << mark.since();
    EXPECT_EQ(relay_.flows()[0].destination,
              std::string(kRelay) + ":" + std::to_string(echo_port_));

    // The engine's clean-up removes the block: the list line outlives the
    // engine, and no block may be left for the interposer to follow.
    ASSERT_TRUE(std::filesystem::exists("/dev/shm" + data));
    lab().client().in([] { AccMgr::instance().clean_up(); });
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + data));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + lock));
    AccMgr::instance().end_reports();
    AccMgr::instance().set_report_sink(nullptr);
    for (std::int32_t m : {kModeLsp, kModeTap, kModeWintun})
        AccMgr::instance().set_capture_mode(m, nullptr);
    node->stop();
    shm_unlink(data.c_str());
    shm_unlink(lock.c_str());
}

}  // namespace
