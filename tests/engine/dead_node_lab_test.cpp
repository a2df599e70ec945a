// A relay node that dies while the engine accelerates through it. The real
// ove_trin runs in the lab's "client" with capture mode 16, started by the
// client's engine controller; node-a is the relay_node program in "wan",
// killed with SIGKILL and started again, or cut off by removing its address.
// This test program is the accelerated application: its TCP to the download
// server and its UDP to the echo server are relayed on line 7.
//
//   - a download through the node ends for the application (after what had
//     arrived) soon after the node ends;
//   - while the node refuses, a new flow fails as soon as the refusal comes
//     (GetError()=10061), far inside the 10 s connect time-out;
//   - while the node's host is gone, a new flow fails after that time-out
//     (GetError()=10060);
//   - the engine stays up, and flows are relayed again once the node is back;
//   - datagrams sent while the node is down are lost: never sent direct, never
//     held back and delivered later.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/accel_lab.h"
#include "tests/lab/vlab.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDest = "203.0.113.90";  // the download server
constexpr std::uint16_t kDownloadPort = 8080;
constexpr const char* kEchoHost = "203.0.113.80";  // the UDP echo server
constexpr std::uint16_t kEchoPort = 9000;
constexpr std::uint16_t kRelayTcpPort = 7011;
constexpr std::uint16_t kRelayUdpPort = 30002;
// The engine's connect time-out toward a relay.
constexpr auto kConnectTimeOut = 10s;
// What "at once" is measured against: well under the time-out, so that a
// loaded machine passes while a wait for the time-out does not.
constexpr auto kAtOnce = 5s;

std::string self_name() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

sockaddr_in endpoint(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string address_of(const sockaddr_in& a) {
    char t[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
    return t;
}

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (check())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

// The download server in "wan": after a request line it sends without end
// until the connection fails; it records where each connection came from.
class DownloadServer {
public:
    bool start(vlab::Namespace& wan) {
        fd_ = wan.in([] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a = endpoint(kDest, kDownloadPort);
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 64) != 0) {
                close(s);
                return -1;
            }
            return s;
        });
        if (fd_ < 0)
            return false;
        accept_thread_ = std::thread([this] { accept_loop(); });
        return true;
    }
    ~DownloadServer() {
        quit_.store(true);
        if (accept_thread_.joinable())
            accept_thread_.join();
        for (std::thread& t : senders_)
            t.join();
        if (fd_ >= 0)
            close(fd_);
    }
    std::vector<std::string> peers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peers_;
    }

private:
    void accept_loop() {
        while (!quit_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                peers_.push_back(address_of(from));
            }
            senders_.emplace_back([this, c] { send_loop(c); });
        }
    }
    void send_loop(int c) {
        char request[64];
        pollfd in{c, POLLIN, 0};
        if (poll(&in, 1, 10000) == 1 && recv(c, request, sizeof(request), 0) > 0) {
            std::vector<char> block(16384, 'd');
            while (!quit_.load()) {
                pollfd out{c, POLLOUT, 0};
                const int r = poll(&out, 1, 100);
                if (r == 0)
                    continue;
                if (r < 0 || !(out.revents & POLLOUT) ||
                    send(c, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    if (errno != EAGAIN)
                        break;
                }
            }
        }
        close(c);
    }

    int fd_ = -1;
    std::atomic<bool> quit_{false};
    std::thread accept_thread_;
    std::vector<std::thread> senders_;  // joined at the end (they end with their connections)
    std::mutex mutex_;
    std::vector<std::string> peers_;
};

// The UDP echo server in "wan", recording each datagram and its source.
class EchoServer {
public:
    struct Seen {
        std::string from;
        std::string payload;
    };
    bool start(vlab::Namespace& wan) {
        fd_ = wan.in([] {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = endpoint(kEchoHost, kEchoPort);
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(s);
                return -1;
            }
            return s;
        });
        if (fd_ < 0)
            return false;
        thread_ = std::thread([this] {
            char buffer[2048];
            while (!quit_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) != 1)
                    continue;
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0)
                    continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen_.push_back({address_of(from), std::string(buffer, n)});
                }
                sendto(fd_, buffer, static_cast<std::size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        return true;
    }
    ~EchoServer() {
        quit_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> quit_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// How one new flow to the download server went, as the application sees it.
struct FlowOutcome {
    bool data = false;   // download bytes arrived
    bool ended = false;  // the connection ended (refused, reset or closed) without data
    std::int64_t ms = 0;
};

class DeadNodeLab : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bool no_lab = false;
        accel_lab::Setup setup;
        setup.wan_hosts = {kDest, kEchoHost};
        setup.in_process_node = false;
        lab_ = accel_lab::AccelLab::create(setup, &why, &no_lab);
        if (!lab_) {
            if (no_lab && !vlab::under_ci())
                GTEST_SKIP() << "network lab not available: " << why;
            FAIL() << why;
        }
        ASSERT_TRUE(download_.start(wan()));
        ASSERT_TRUE(echo_.start(wan()));
        ASSERT_TRUE(start_node(&why)) << why;
        ASSERT_TRUE(lab_->start_engine(&why)) << why << "\n" << engine_log();
        model::ProcessAccInfo rule = accel_lab::tcp_rule(self_name(), kDownloadPort);
        rule.acc_udp = true;
        rule.acc_port_line.push_back({kEchoPort, 7});
        ASSERT_TRUE(lab_->start_acc({rule}, &why)) << why << "\n" << engine_log();
    }
    void TearDown() override {
        if (lab_)
            lab_->stop_engine();
        if (node_)
            node_->stop();
    }

    vlab::Namespace& client() { return lab_->lab().client(); }
    vlab::Namespace& wan() { return lab_->lab().wan(); }

    // node-a: probes, control, TCP and UDP relay, on the addresses the engine
    // was given; true once it is ready.
    bool start_node(std::string* why) {
        const std::string at = accel_lab::kRelay;
        node_ = wan().spawn(
            {RELAY_NODE_PATH, "--listen", at + ":" + std::to_string(accel_lab::kRelayPort),
             "--delay", "5", "--control", at + ":" + std::to_string(accel_lab::kRelayPort),
             "--relay-ports", std::to_string(kRelayTcpPort) + ":" + std::to_string(kRelayUdpPort),
             "--tcp-relay", at + ":" + std::to_string(kRelayTcpPort), "--scramble-byte", "0x5c",
             "--udp-relay", at + ":" + std::to_string(kRelayUdpPort)});
        std::string line;
        while (node_ && node_->read_line(line, 20000))
            if (line == "ready")
                return true;
        *why = "the relay node did not start";
        return false;
    }
    // The node's process dies at once, as in a crash.
    void kill_node() {
        ASSERT_TRUE(node_);
        ASSERT_EQ(kill(node_->pid(), SIGKILL), 0);
        ASSERT_TRUE(node_->wait(10000));
        node_.reset();
    }
    bool engine_up() {
        const pid_t pid = lab_->engine_pid();
        return pid > 0 && kill(pid, 0) == 0;
    }
    std::string engine_log() {
        std::ifstream in(lab_->home() + "/data/ves_tor_ila/log/ove_trin.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::string connect_failure(int error) {
        return "tcp dispatcher server connect " + std::string(accel_lab::kRelay) + ":" +
               std::to_string(kRelayTcpPort) + " error, GetError()=" + std::to_string(error);
    }

    // A connection of this (accelerated) program to the download server,
    // with its request sent; -1 when it could not be made.
    int open_download() {
        return client().in([] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = endpoint(kDest, kDownloadPort);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                send(s, "GET\n", 4, MSG_NOSIGNAL) != 4) {
                close(s);
                return -1;
            }
            return s;
        });
    }
    // One new flow: whether download bytes came or the connection ended,
    // waiting up to `limit` for either.
    FlowOutcome try_flow(std::chrono::milliseconds limit) {
        FlowOutcome out;
        const auto start = Clock::now();
        const int s = open_download();
        if (s < 0) {
            out.ended = true;
            out.ms = ms_since(start);
            return out;
        }
        pollfd p{s, POLLIN, 0};
        const int left = static_cast<int>(limit.count() - ms_since(start));
        if (poll(&p, 1, left > 0 ? left : 0) == 1) {
            char b[256];
            const ssize_t n = recv(s, b, sizeof(b), 0);
            out.data = n > 0;
            out.ended = n <= 0;
        }
        out.ms = ms_since(start);
        close(s);
        return out;
    }
    // Flows are relayed once a new one gets data and the download server saw
    // no direct connection (only the node's).
    bool relayed_within(std::chrono::milliseconds limit, std::int64_t* took) {
        const auto start = Clock::now();
        const bool ok = eventually([&] { return try_flow(3s).data; }, limit);
        *took = ms_since(start);
        return ok;
    }
    bool never_direct() {
        for (const std::string& p : download_.peers())
            if (p == vlab::kClientAddr)
                return false;
        return true;
    }

    std::unique_ptr<accel_lab::AccelLab> lab_;
    std::unique_ptr<vlab::Process> node_;
    DownloadServer download_;
    EchoServer echo_;
};

// The node killed during a download, refusing while it is down, then back.
TEST_F(DeadNodeLab, KilledNodeEndsItsFlowsRefusesNewOnesAtOnceAndRelaysAgainWhenBack) {
    const int s = open_download();
    ASSERT_GE(s, 0);
    std::vector<char> buffer(65536);
    std::uint64_t before = 0;
    while (before < (1u << 20)) {
        pollfd p{s, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "the download stalled after " << before;
        const ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        before += static_cast<std::uint64_t>(n);
    }

    kill_node();
    const auto killed = Clock::now();
    // The application reads what had arrived, then sees the connection end.
    std::uint64_t after = 0;
    ssize_t last = 1;
    while (ms_since(killed) < 30000) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            continue;
        last = recv(s, buffer.data(), buffer.size(), 0);
        if (last <= 0)
            break;
        after += static_cast<std::uint64_t>(last);
    }
    const std::int64_t ended_ms = ms_since(killed);
    const int end_error = last < 0 ? errno : 0;
    close(s);
    EXPECT_EQ(last, 0) << "the download did not end in order (errno " << end_error << ")";
    EXPECT_LT(ended_ms, std::chrono::milliseconds(kAtOnce).count())
        << "read " << after << " bytes after the node ended";
    std::printf("download: %llu bytes before the kill, %llu after; ended %lld ms after it\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                static_cast<long long>(ended_ms));

    // A new flow while the node's host refuses: ended at once, never direct.
    const FlowOutcome refused = try_flow(30s);
    EXPECT_TRUE(refused.ended);
    EXPECT_FALSE(refused.data);
    EXPECT_LT(refused.ms, std::chrono::milliseconds(kAtOnce).count());
    std::printf("new flow while the node refuses: ended after %lld ms\n",
                static_cast<long long>(refused.ms));
    EXPECT_TRUE(eventually(
        [&] { return engine_log().find(connect_failure(10061)) != std::string::npos; }, 5s))
        << engine_log();
    EXPECT_EQ(count(engine_log(), connect_failure(10060)), 0u);
    EXPECT_TRUE(engine_up());

    const std::string registered =
        "protocol complete map_server addr:" + std::string(accel_lab::kRelay) + ":" +
        std::to_string(accel_lab::kRelayPort);
    const std::size_t registrations = count(engine_log(), registered);
    std::string why;
    ASSERT_TRUE(start_node(&why)) << why;
    std::int64_t took = 0;
    EXPECT_TRUE(relayed_within(15s, &took));
    // The control connection, tried again every 4 s at most, is made again.
    EXPECT_TRUE(eventually([&] { return count(engine_log(), registered) > registrations; }, 15s));
    std::printf("relayed again %lld ms after the node was back\n", static_cast<long long>(took));
    EXPECT_TRUE(never_direct());
    EXPECT_TRUE(engine_up());
}

// The node's host gone (its address removed, then the process killed, so
// nothing it sends reaches anyone): a new flow waits out the connect time-out,
// then fails; once the host and node are back, flows are relayed again.
TEST_F(DeadNodeLab, NodeWhoseHostIsGoneFailsNewFlowsAfterTheConnectTimeOut) {
    std::int64_t took = 0;
    ASSERT_TRUE(relayed_within(15s, &took));
    ASSERT_TRUE(wan().ip({"addr", "del", std::string(accel_lab::kRelay) + "/32", "dev", "lo"}));
    kill_node();

    const FlowOutcome lost = try_flow(40s);
    EXPECT_TRUE(lost.ended);
    EXPECT_FALSE(lost.data);
    EXPECT_GE(lost.ms, std::chrono::milliseconds(kConnectTimeOut).count() - 500);
    std::printf("new flow while the node's host is gone: ended after %lld ms\n",
                static_cast<long long>(lost.ms));
    EXPECT_TRUE(eventually(
        [&] { return engine_log().find(connect_failure(10060)) != std::string::npos; }, 5s))
        << engine_log();
    EXPECT_TRUE(engine_up());

    std::string why;
    ASSERT_TRUE(lab_->lab().add_wan_host(accel_lab::kRelay, &why)) << why;
    ASSERT_TRUE(start_node(&why)) << why;
    EXPECT_TRUE(relayed_within(15s, &took));
    std::printf("relayed again %lld ms after the node was back\n", static_cast<long long>(took));
    EXPECT_TRUE(never_direct());
    EXPECT_TRUE(engine_up());
}

// Datagrams of an accelerated UDP flow while the node is down are lost: not
// sent direct, not kept and delivered later; once the node is back the flow's
// datagrams are relayed again.
TEST_F(DeadNodeLab, DatagramsThroughADeadNodeAreLostAndRelayedAgainWhenBack) {
    const int s = client().in([] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = endpoint(kEchoHost, kEchoPort);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    });
    ASSERT_GE(s, 0);
    // Sends `text` and waits up to 500 ms for its echo (other echoes are skipped).
    auto echoed = [s](const std::string& text) {
        send(s, text.data(), text.size(), MSG_NOSIGNAL);
        const auto start = Clock::now();
        char b[2048];
        while (ms_since(start) < 500) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            const ssize_t n = recv(s, b, sizeof(b), 0);
            if (n > 0 && std::string(b, n) == text)
                return true;
        }
        return false;
    };
    int round = 0;
    ASSERT_TRUE(eventually([&] { return echoed("up-" + std::to_string(round++)); }, 15s));

    kill_node();
    constexpr int kDown = 300;
    int echoes_while_down = 0;
    for (int i = 0; i < kDown; ++i) {
        const std::string text = "down-" + std::to_string(i);
        send(s, text.data(), text.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(5ms);
        char b[2048];
        while (recv(s, b, sizeof(b), MSG_DONTWAIT) > 0)
            ++echoes_while_down;
    }
    EXPECT_EQ(echoes_while_down, 0);
    EXPECT_TRUE(engine_up());

    std::string why;
    ASSERT_TRUE(start_node(&why)) << why;
    round = 0;
    const auto back = Clock::now();
    EXPECT_TRUE(eventually([&] { return echoed("again-" + std::to_string(round++)); }, 15s));
    std::printf("datagrams relayed again %lld ms after the node was back\n",
                static_cast<long long>(ms_since(back)));
    // Time for anything held back to come out.
    std::this_thread::sleep_for(1s);
    close(s);

    int down_seen = 0, direct = 0, relayed = 0;
    for (const EchoServer::Seen& d : echo_.seen()) {
        down_seen += d.payload.rfind("down-", 0) == 0;
        direct += d.from == vlab::kClientAddr;
        relayed += d.from != vlab::kClientAddr;
    }
    EXPECT_EQ(down_seen, 0) << "datagrams of the down time were delivered later";
    EXPECT_EQ(direct, 0) << "datagrams went direct";
    EXPECT_GE(relayed, 2);
    EXPECT_TRUE(engine_up());
}

}  // namespace
