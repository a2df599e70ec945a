// The provider mode's start in the lab: fake register tools, the relay node's
// control and TCP relay in wan; this test process plays the interposer of a
// listed process (its own image name is listed) and of a process that only
// claims a listed name.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/lspacc.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "engine/net_sock/transfer_header.h"
#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kCtrlPort = 7100;
constexpr std::uint8_t kKey = 0x5c;

// An echo server in wan on the relay's address.
int echo_listener(std::uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = vlab::ipv4(kRelay);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0)
        return -1;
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

class LspAccLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(lab().add_wan_host(kRelay));
        char tmpl[] = "/tmp/vestorila-lsptools-XXXXXX";
        tools_ = mkdtemp(tmpl);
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
            control.udp_port = 30002;
            EXPECT_TRUE(control_.listen(control));
            EXPECT_TRUE(control_.start());
            echo_ = echo_listener(&echo_port_);
            return 0;
        });
        ASSERT_GE(echo_, 0);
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
        return c;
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

    std::string tools_;
    peers::TcpRelay relay_;
    peers::ControlServer control_;
    int echo_ = -1;
    std::uint16_t echo_port_ = 0;
    std::thread echo_thread_;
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
    EXPECT_EQ(block.tcp.ip, vlab::ipv4(vlab::kClientAddr));
    EXPECT_NE(block.tcp.port, 0);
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
    LspAcc acc("/vtest_lspx_" + std::to_string(getpid()),
               "/vtest_lspy_" + std::to_string(getpid()));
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
}

// The provider itself: a program named like a listed game is relayed, an
// unlisted one goes direct, and with its dispatcher gone the game still works.
TEST_F(LspAccLab, ProviderRelaysTheListedGameOnly) {
    const std::string data = "/vtest_lspd_" + std::to_string(getpid());
    const std::string lock = "/vtest_lspl_" + std::to_string(getpid());
    LspAcc acc(data, lock);
    ProcessAccConfigTable configs;
    configs["game.exe"] = game_config("game.exe");
    ProcessAccConfig other;
    other.str_process_name = "other";
    acc::map_ret_best_line_server best;
    best[1].ip = vlab::ipv4(kRelay);
    best[1].port = kCtrlPort;
    best[1].line = 1;
    LocalNetRecord local;
    ASSERT_EQ(lab().client().in([&] {
        return acc.start(local, configs, other, {1}, best, model::AreaGameInfo{});
    }),
              0);
    for (const char* name : {"game.exe", "unlisted"})
        std::filesystem::copy_file(PROVIDER_CLIENT_PATH, tools_ + "/" + name);
    auto run = [&](const char* program, const std::string& data_name,
                   const std::string& lock_name) {
        return lab().client().run(
            {"/usr/bin/env", std::string("LD_PRELOAD=") + PROVIDER_LIBRARY_PATH,
             "VESTORILA_SHARE_MEM=" + data_name, "VESTORILA_SHARE_MEM_LOCK=" + lock_name,
             tools_ + "/" + program, kRelay, std::to_string(echo_port_), "hello"});
    };

    std::size_t flows = relay_.flows().size();
    vlab::RunResult r = run("game.exe", data, lock);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    ASSERT_EQ(relay_.flows().size(), flows + 1);
    EXPECT_EQ(relay_.flows().back().destination,
              std::string(kRelay) + ":" + std::to_string(echo_port_));

    r = run("unlisted", data, lock);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(relay_.flows().size(), flows + 1);

    // Blocks naming a dispatcher that is gone: an engine that ended, and a
    // live engine whose listener is closed.
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    const ShareMemListener closed{vlab::ipv4(vlab::kClientAddr), htons(9)};
    const struct {
        const char* what;
        std::uint32_t pid;
    } gone[] = {{"engine ended", static_cast<std::uint32_t>(ended)},
                {"listener closed", static_cast<std::uint32_t>(getpid())}};
    for (const auto& g : gone) {
        const std::string d2 = data + "_gone", l2 = lock + "_gone";
        {
            ShareMemParam stale(d2, l2);
            ASSERT_EQ(
                stale.publish(build_share_mem_block(g.pid, closed, closed, closed, {"game.exe"})),
                0);
            r = run("game.exe", d2, l2);
            stale.unlink_names();
        }
        EXPECT_EQ(r.status, 0) << g.what << ": " << r.err;
        EXPECT_EQ(r.out, "hello") << g.what;
        EXPECT_EQ(relay_.flows().size(), flows + 1) << g.what;
    }
    shm_unlink(data.c_str());
    shm_unlink(lock.c_str());
}

}  // namespace
