// The dispatcher's TCP path in a network namespace of the test's own, over
// its loopback: this test process plays the stack port (its sockets are the
// dispatcher's own-process peers), the relay-node peer the line's control and
// TCP relay, and echo servers the destinations.
#include "engine/net_sock/sock_dispatcher.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/net_sock/dispatcher_listeners.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "tests/lab/vlab.h"
#include "tests/net_sock/dns_build.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kKey = 0x5c;
constexpr std::uint16_t kCtrlPort = 7100;

std::uint32_t lo() {
    return htonl(INADDR_LOOPBACK);
}

// An echo server on 127.0.0.1 that keeps what it received and who sent it.
class EchoServer {
public:
    EchoServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = lo();
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int connections() const { return connections_.load(); }

private:
    void run() {
        std::vector<std::thread> workers;
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                break;
            ++connections_;
            workers.emplace_back([this, c] {
                char b[4096];
                for (;;) {
                    pollfd p{c, POLLIN, 0};
                    if (poll(&p, 1, 100) == 0) {
                        if (stop_)
                            break;
                        continue;
                    }
                    ssize_t n = recv(c, b, sizeof(b), 0);
                    if (n <= 0)
                        break;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        received_.append(b, static_cast<std::size_t>(n));
                    }
                    send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
                close(c);
            });
        }
        for (auto& w : workers)
            w.join();
    }
    int fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

std::vector<std::uint32_t>& unacc_calls() {
    static std::vector<std::uint32_t> calls;
    return calls;
}
std::mutex& unacc_mutex() {
    static std::mutex m;
    return m;
}
void record_unacc(std::uint32_t addr) {
    std::lock_guard<std::mutex> lock(unacc_mutex());
    unacc_calls().push_back(addr);
}

void put(int fd, const Bytes& b) {
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}
void put(int fd, const std::string& s) {
    put(fd, Bytes(s.begin(), s.end()));
}

std::string take(int fd, std::size_t n, int timeout_ms = 3000) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1)
            break;
        char b[4096];
        ssize_t got = recv(fd, b, std::min(sizeof(b), n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(b, static_cast<std::size_t>(got));
    }
    return out;
}

bool closed_by_peer(int fd, int timeout_ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, timeout_ms) == 1 && recv(fd, &c, 1, 0) <= 0;
}

class DispatcherTest : public ::testing::Test {
protected:
    template <class F>
    auto in(F&& f) {
        return ns_->in(std::forward<F>(f));
    }

    void SetUp() override {
        ns_ = std::make_unique<vlab::Namespace>("disp");
        if (!ns_->ok()) {
            if (vlab::under_ci())
                FAIL() << "network namespaces are needed under CI";
            GTEST_SKIP() << "network namespaces not available (needs root)";
        }
        ASSERT_TRUE(ns_->ip({"link", "set", "lo", "up"}));
        setenv("VESTORILA_RELAY_SCRAMBLE_BYTE", "0x5c", 1);
        in([&] {
            echo_ = std::make_unique<EchoServer>();
            echo2_ = std::make_unique<EchoServer>();
            peers::TcpRelaySetup relay;
            relay.address = "127.0.0.1";
            relay.scramble_byte = kKey;
            EXPECT_TRUE(relay_.listen(relay));
            EXPECT_TRUE(relay_.start());
            peers::ControlSetup control;
            control.address = "127.0.0.1";
            control.port = kCtrlPort;
            control.tcp_port = relay_.port();
            control.udp_port = 30002;
            EXPECT_TRUE(control_.listen(control));
            EXPECT_TRUE(control_.start());
            return 0;
        });

        ProcessAccConfig d;
        d.str_process_name = "other";
        d.game_name = "Game";
        d.acc_tcp = true;
        d.acc_line_type = d.tcp_acc_line_type = 1;
        d.acc_domain_line.push_back({0, "game.example.org", 1});
        d.acc_port_line.push_back({echo2_->port(), 1});
        d.tcp_pass_port.push_back(echo_->port());
        d.tcp_port_encrypt_type.push_back({0, 1});
        acc::map_ret_best_line_server best;
        best[1].ip = lo();
        best[1].port = kCtrlPort;
        best[1].line = 1;
        ASSERT_EQ(
            in([&] { return process_acc_info_mgr::instance().init({}, d, {1}, best, lo(), ""); }),
            0);
        ASSERT_EQ(in([] {
                      return sock_dispatcher::instance().iInit(lo(), lo(), 1 << 30, 1 << 30,
                                                               record_unacc);
                  }),
                  0);
        // Calls of an earlier case's flows are not this case's.
        std::lock_guard<std::mutex> lock(unacc_mutex());
        unacc_calls().clear();
    }
    void TearDown() override { unsetenv("VESTORILA_RELAY_SCRAMBLE_BYTE"); }

    // A connection to the dispatcher's TCP listener, as the stack port opens one.
    int dial() {
        ListenerAddress l = dispatcher_listeners().tcp;
        return in([l] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = l.ip;
            a.sin_port = l.port;
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        });
    }

    // A transfer_header whose source is fd's own end (owned by this process).
    static Bytes header_for(int fd, std::uint16_t dst_port, std::uint8_t flag = 0) {
        sockaddr_in self{};
        socklen_t len = sizeof(self);
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
        transfer_header h{};
        h.flag = flag;
        h.src_ip = self.sin_addr.s_addr;
        h.src_port = self.sin_port;
        h.dst_ip = lo();
        h.dst_port = htons(dst_port);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
        return Bytes(p, p + sizeof(h));
    }

    peers::RelayedFlow relayed(std::size_t i) {
        for (int k = 0; k < 150; ++k) {
            auto f = relay_.flows();
            if (f.size() > i && f[i].header_ok)
                return f[i];
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    std::unique_ptr<vlab::Namespace> ns_;
    std::unique_ptr<EchoServer> echo_, echo2_;
    peers::TcpRelay relay_;
    peers::ControlServer control_;
};

}  // namespace

// HTTP with "Host: name:port": the port is cut, the name matches the domain
// rule, the flow goes through the relay with every byte scrambled (type 2),
// and the destination sees the plain bytes.
TEST_F(DispatcherTest, AcceleratedFlowThroughTheRelay) {
    test_log::LogMark mark;
    int c = dial();
    ASSERT_GE(c, 0);
    put(c, header_for(c, echo_->port()));
    std::string request = "GET / HTTP/1.1\r\nHost: game.example.org:8080\r\n\r\n";
    put(c, request);
    EXPECT_EQ(take(c, request.size()), request);
    put(c, std::string("more bytes"));
    EXPECT_EQ(take(c, 10), "more bytes");
    // After small messages, a bulk block: reads of every size on the way
    // (the flow's copies grow), each byte still scrambled and in order.
    std::string bulk(100000, '\0');
    for (std::size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    put(c, bulk);
    EXPECT_EQ(take(c, bulk.size()), bulk);
    close(c);

    peers::RelayedFlow f = relayed(0);
    EXPECT_EQ(f.destination, "127.0.0.1:" + std::to_string(echo_->port()));
    EXPECT_EQ(f.scramble_type, 2);
    EXPECT_EQ(f.tag, "Game+other");
    EXPECT_EQ(echo_->received(), request + "more bytes" + bulk);
    EXPECT_TRUE(mark.has("domain:game.example.org  acc=1 acc_line=1"));
    std::lock_guard<std::mutex> lock(unacc_mutex());
    EXPECT_TRUE(unacc_calls().empty());
}

// No name, a port from the rule's port lines and the port list {0: type 1}:
// only the first byte is scrambled on the way to the relay.
TEST_F(DispatcherTest, FirstByteScrambling) {
    int c = dial();
    ASSERT_GE(c, 0);
    put(c, header_for(c, echo2_->port()));
    put(c, std::string("GET"));
    EXPECT_EQ(take(c, 3), "GET");
    put(c, std::string("xyz"));
    EXPECT_EQ(take(c, 3), "xyz");
    close(c);
    EXPECT_EQ(relayed(0).scramble_type, 1);
    EXPECT_EQ(echo2_->received(), "GETxyz");
}

// Bulk both ways on flows whose bytes are passed on unchanged after their
// start (a direct flow, and a relayed one whose first byte alone is
// scrambled): once a read fills the flow's buffer the bytes take another way
// through the engine; every byte still arrives once and in order, in both
// directions, and the flow still ends with its application.
TEST_F(DispatcherTest, BulkOfUnchangedFlowsArrivesWholeBothWays) {
    struct Case {
        const char* what;
        std::uint16_t port;
        bool relayed;
    };
    const Case cases[] = {{"direct", echo_->port(), false}, {"first byte", echo2_->port(), true}};
    std::string bulk(3 << 20, '\0');
    for (std::size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string before = (k.relayed ? echo2_ : echo_)->received();
        const std::size_t flows_before = relay_.flows().size();
        int c = dial();
        ASSERT_GE(c, 0);
        put(c, header_for(c, k.port));
        put(c, std::string("GET"));
        EXPECT_EQ(take(c, 3), "GET");
        // Written from a thread of its own while the echo is read here: the
        // loopback buffers do not hold the whole block.
        std::thread writer([&] {
            for (std::size_t at = 0; at < bulk.size();) {
                const std::size_t n = std::min<std::size_t>(70001, bulk.size() - at);
                const ssize_t w = send(c, bulk.data() + at, n, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                at += static_cast<std::size_t>(w);
            }
        });
        const std::string back = take(c, bulk.size(), 20000);
        writer.join();
        EXPECT_EQ(back.size(), bulk.size());
        EXPECT_TRUE(back == bulk) << "the echo differs";
        put(c, std::string("tail"));
        EXPECT_EQ(take(c, 4), "tail");
        close(c);
        const std::string got = (k.relayed ? echo2_ : echo_)->received().substr(before.size());
        EXPECT_TRUE(got == "GET" + bulk + "tail") << "the destination got " << got.size();
        if (k.relayed) {
            peers::RelayedFlow f = relayed(flows_before);
            for (int i = 0; i < 1500 && f.bytes_up < 3 + bulk.size() + 4; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                f = relayed(flows_before);
            }
            EXPECT_EQ(f.scramble_type, 1);
            EXPECT_EQ(f.bytes_up, 3 + bulk.size() + 4);
        } else {
            EXPECT_EQ(relay_.flows().size(), flows_before);
        }
    }
}

// A server-first flow on a passed port: decided after one 50 ms poll without
// data, connected directly after the host-route callback.
TEST_F(DispatcherTest, DirectFlowAfterTheCallback) {
    test_log::LogMark mark;
    int c = dial();
    ASSERT_GE(c, 0);
    put(c, header_for(c, echo_->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    put(c, std::string("ping"));
    EXPECT_EQ(take(c, 4), "ping");
    close(c);
    EXPECT_TRUE(mark.has("acc=0 acc_line=0"));
    EXPECT_TRUE(mark.has("not acc connect des:127.0.0.1:" + std::to_string(echo_->port())));
    EXPECT_TRUE(relay_.flows().empty());
    std::lock_guard<std::mutex> lock(unacc_mutex());
    ASSERT_EQ(unacc_calls().size(), 1u);
    EXPECT_EQ(unacc_calls()[0], lo());
}

// A flow the default rule would accelerate (port of its port lines) but
// whose source socket is not of the user the engine acts for: another
// user's, or none at all (the owner cannot be established). It meets no
// rule and goes straight to its destination, never to the relay.
TEST_F(DispatcherTest, FlowsNotOfTheActingUserGoDirect) {
    for (const bool another_user : {true, false}) {
        SCOPED_TRACE(another_user ? "another user's socket" : "no socket holds the source");
        test_log::LogMark mark;
        // The application's socket, connected to the destination: made with
        // another file-system uid (so the kernel's table gives that user).
        int app = in([this, another_user] {
            if (another_user)
                syscall(SYS_setfsuid, 64874);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            syscall(SYS_setfsuid, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = lo();
            to.sin_port = htons(echo2_->port());
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            return fd;
        });
        ASSERT_GE(app, 0);
        Bytes header = header_for(app, echo2_->port());
        if (!another_user)
            close(app);  // its end is then held by nobody
        int c = dial();
        ASSERT_GE(c, 0);
        put(c, header);
        put(c, std::string("theirs"));
        EXPECT_EQ(take(c, 6), "theirs") << mark.since();
        close(c);
        EXPECT_TRUE(mark.has("acc=0 acc_line=0")) << mark.since();
        EXPECT_TRUE(mark.has(another_user ? "is a socket of user 64874, not of this engine's user 0"
                                          : "pkg can not find process name"))
            << mark.since();
        EXPECT_TRUE(relay_.flows().empty());
        // Not the acting user's: its destination is not routed past the
        // adapter for every later flow, the acting user's included.
        {
            std::lock_guard<std::mutex> lock(unacc_mutex());
            EXPECT_TRUE(unacc_calls().empty());
        }
        if (another_user)
            close(app);
    }
}

// The first read is one TLS record holding a ClientHello (captured from
// openssl s_client -servername game.example.org): its name decides the flow.
TEST_F(DispatcherTest, TlsServerNameDecides) {
    const Bytes hello = dnsb::hex(
        "16030100d0010000cc030324a63bbc699b1ed9743c2c2be620a1c32c6d3115f537297e7df6607a0562a2310000"
        "38c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d"
        "009c003d003c0035002f00ff0100006b00000015001300001067616d652e6578616d706c652e6f7267000b0004"
        "03000102000a000c000a001d0017001e00190018002300000016000000170000000d002a002804030503060308"
        "0708080809080a080b080408050806040105010601030303010302040205020602");
    int c = dial();
    ASSERT_GE(c, 0);
    put(c, header_for(c, echo_->port()));
    put(c, hello);
    std::string back = take(c, hello.size());
    EXPECT_EQ(Bytes(back.begin(), back.end()), hello);
    close(c);
    peers::RelayedFlow f = relayed(0);
    EXPECT_EQ(f.scramble_type, 2);
    EXPECT_EQ(f.bytes_up, hello.size());
}

// A direct flow with a sniffed name that no line resolved, under the default
// rule: the engine looks the name up itself and connects to the answer, not
// to the header's address (127.0.0.2, where nothing listens).
TEST_F(DispatcherTest, DirectFlowConnectsToTheEnginesOwnAnswer) {
    setenv("VESTORILA_DNS_RESOLVERS", "127.0.9.53", 1);
    int dns = in([] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, "127.0.9.53", &a.sin_addr);
        return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? fd : -1;
    });
    ASSERT_GE(dns, 0);
    std::thread resolver([dns] {
        pollfd p{dns, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return;
        std::uint8_t q[512];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(dns, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12)
            return;
        Bytes m(q, q + n);
        m[2] = 0x81;
        m[3] = 0x80;
        m[7] = 1;
        dnsb::pointer(m, 12);
        dnsb::rr_tail(m, 1, 1, 60, dnsb::ipv4(127, 0, 0, 1));
        sendto(dns, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    test_log::LogMark mark;
    int c = dial();
    ASSERT_GE(c, 0);
    Bytes h = header_for(c, echo_->port());
    reinterpret_cast<transfer_header*>(h.data())->dst_ip = htonl(0x7f000002);
    put(c, h);
    std::string request = "GET / HTTP/1.1\r\nHost: direct.example.net\r\n\r\n";
    put(c, request);
    EXPECT_EQ(take(c, request.size()), request);
    close(c);
    resolver.join();
    close(dns);
    unsetenv("VESTORILA_DNS_RESOLVERS");
    EXPECT_TRUE(mark.has("tcp dns parse direct.example.net domain_ip:127.0.0.1-"));
    EXPECT_TRUE(mark.has("not acc connect des:127.0.0.1:" + std::to_string(echo_->port())));
    EXPECT_TRUE(relay_.flows().empty());
}

// The header may arrive in pieces; it is gathered whole before it is read.
TEST_F(DispatcherTest, HeaderGatheredAcrossReads) {
    int c = dial();
    ASSERT_GE(c, 0);
    Bytes h = header_for(c, echo_->port());
    put(c, Bytes(h.begin(), h.begin() + 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    put(c, Bytes(h.begin() + 100, h.end()));
    put(c, std::string("after"));
    EXPECT_EQ(take(c, 5), "after");
    close(c);
}

// A connection that is not one of this process's sockets, and a header flag
// this mode never sends, are refused.
TEST_F(DispatcherTest, ForgedConnectionsAreRefused) {
    test_log::LogMark mark;
    ListenerAddress l = dispatcher_listeners().tcp;
    std::uint16_t port = echo_->port();
    int status = in([l, port] {
        pid_t child = fork();
        if (child == 0) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = l.ip;
            a.sin_port = l.port;
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
                _exit(2);
            transfer_header h{};
            h.dst_ip = htonl(INADDR_LOOPBACK);
            h.dst_port = htons(port);
            send(fd, &h, sizeof(h), MSG_NOSIGNAL);
            send(fd, "x", 1, MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            char b;
            bool closed = poll(&p, 1, 3000) == 1 && recv(fd, &b, 1, 0) <= 0;
            _exit(closed ? 0 : 1);
        }
        int st = -1;
        waitpid(child, &st, 0);
        return st;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(mark.has("is not the stack port's, closed"));

    int c = dial();
    ASSERT_GE(c, 0);
    put(c, header_for(c, echo_->port(), 3));
    EXPECT_TRUE(closed_by_peer(c));
    close(c);
    EXPECT_TRUE(mark.has("transfer header flag 3 is not sent in this mode, closed"));
    EXPECT_EQ(echo_->connections(), 0);
}

// A line whose node answers its control but refuses relay connections (its
// relay is down): an accelerated flow fails as soon as the refusal arrives,
// with the refusal's own error in the log, not after the connect time-out.
TEST_F(DispatcherTest, RelayThatRefusesFailsTheFlowAtOnce) {
    constexpr std::uint16_t kRefusingCtrlPort = kCtrlPort + 1;
    peers::ControlServer refusing;
    const int closed = in([&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // holds a port, no listener
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = lo();
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        peers::ControlSetup control;
        control.address = "127.0.0.1";
        control.port = kRefusingCtrlPort;
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        control.tcp_port = ntohs(a.sin_port);
        control.udp_port = 30002;
        EXPECT_TRUE(refusing.listen(control));
        EXPECT_TRUE(refusing.start());
        return fd;
    });
    ASSERT_GE(closed, 0);
    sockaddr_in held{};
    socklen_t len = sizeof(held);
    getsockname(closed, reinterpret_cast<sockaddr*>(&held), &len);

    ProcessAccConfig d;
    d.str_process_name = "other";
    d.game_name = "Game";
    d.acc_tcp = true;
    d.acc_line_type = d.tcp_acc_line_type = 1;
    d.acc_port_line.push_back({echo2_->port(), 1});
    acc::map_ret_best_line_server best;
    best[1].ip = lo();
    best[1].port = kRefusingCtrlPort;
    best[1].line = 1;
    ASSERT_EQ(in([&] { return process_acc_info_mgr::instance().init({}, d, {1}, best, lo(), ""); }),
              0);

    test_log::LogMark mark;
    int c = dial();
    ASSERT_GE(c, 0);
    const auto start = std::chrono::steady_clock::now();
    put(c, header_for(c, echo2_->port()));
    put(c, std::string("GET"));
    EXPECT_TRUE(closed_by_peer(c, 15000));
    // Well under the 10 s time-out, even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(c);
    EXPECT_TRUE(mark.has("tcp dispatcher server connect 127.0.0.1:" +
                         std::to_string(ntohs(held.sin_port)) + " error, GetError()=10061"))
        << mark.since();
    EXPECT_EQ(echo2_->connections(), 0);
    close(closed);
}

// A second iInit raises the generation: the old listener and its flows end.
TEST_F(DispatcherTest, NewGenerationEndsTheOldThreads) {
    int c = dial();
    ASSERT_GE(c, 0);
    put(c, header_for(c, echo_->port()));
    put(c, std::string("one"));
    EXPECT_EQ(take(c, 3), "one");
    ListenerAddress old = dispatcher_listeners().tcp;
    ASSERT_EQ(in([] {
                  return sock_dispatcher::instance().iInit(lo(), lo(), 1 << 30, 1 << 30,
                                                           record_unacc);
              }),
              0);
    EXPECT_TRUE(closed_by_peer(c, 1000));
    close(c);
    ListenerAddress now = dispatcher_listeners().tcp;
    EXPECT_NE(now.port, old.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int refused = in([old] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = old.ip;
        a.sin_port = old.port;
        int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        close(fd);
        return r;
    });
    EXPECT_NE(refused, 0);
    int c2 = dial();
    ASSERT_GE(c2, 0);
    put(c2, header_for(c2, echo_->port()));
    put(c2, std::string("two"));
    EXPECT_EQ(take(c2, 3), "two");
    close(c2);
}

namespace {

// Voluntary context switches of the flow threads ("tcp_flow") now, and how
// many there are.
std::pair<long, int> flow_thread_switches() {
    long switches = 0;
    int threads = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string dir = std::string("/proc/self/task/") + e->d_name;
            std::string name;
            if (FILE* f = fopen((dir + "/comm").c_str(), "r")) {
                char b[32] = {};
                if (fgets(b, sizeof(b), f))
                    name = b;
                fclose(f);
            }
            if (name != "tcp_flow\n")
                continue;
            ++threads;
            if (FILE* f = fopen((dir + "/status").c_str(), "r")) {
                char line[256];
                while (fgets(line, sizeof(line), f))
                    if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
                        switches += std::atol(line + 24);
                fclose(f);
            }
        }
        closedir(d);
    }
    return {switches, threads};
}

}  // namespace

// Decided flows with nothing to carry sleep: their threads do not wake
// every poll period (a thousand open flows would otherwise wake the engine
// 20,000 times a second), yet they still carry the next byte at once and
// end as soon as a new generation starts.
TEST_F(DispatcherTest, IdleFlowsSleepUntilTheyHaveWork) {
    constexpr int kFlows = 8;
    std::vector<int> conns;
    for (int i = 0; i < kFlows; ++i) {
        int c = dial();
        ASSERT_GE(c, 0);
        put(c, header_for(c, echo_->port()));
        put(c, std::string("x"));
        EXPECT_EQ(take(c, 1), "x");
        conns.push_back(c);
    }
    const auto before = flow_thread_switches();
    ASSERT_GE(before.second, kFlows);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto after = flow_thread_switches();
    // Polling every 50 ms would be about 20 a second per flow.
    EXPECT_LE(after.first - before.first, 2 * kFlows);
    put(conns[3], std::string("y"));
    EXPECT_EQ(take(conns[3], 1, 1000), "y");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(in([] {
                  return sock_dispatcher::instance().iInit(lo(), lo(), 1 << 30, 1 << 30,
                                                           record_unacc);
              }),
              0);
    for (int c : conns) {
        EXPECT_TRUE(closed_by_peer(c, 1000));
        close(c);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

namespace {

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

bool game_only(std::uint32_t, std::uint16_t, int, const char* name) {
    return std::strcmp(name, "game.exe") == 0;
}

}  // namespace

// In the provider mode any local user reaches the listener. Connections that
// never send their header wait on the listener's thread, not on one thread
// each, and one user has at most kMaxHeaderWaitsPerUser of them waiting: the
// rest are closed at once, and the flows of other users go on.
TEST_F(DispatcherTest, IdleConnectionsOfAUserAreBoundedAndHoldNoThreads) {
    test_log::LogMark mark;
    ASSERT_EQ(in([] {
                  return sock_dispatcher::instance().iInit(0, lo(), 1 << 30, 1 << 30, record_unacc);
              }),
              0);
    sock_dispatcher::set_provider_check(game_only);
    const ListenerAddress l = dispatcher_listeners().tcp;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int threads_before = thread_count();
    constexpr int kIdle = 400;
    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = in([&] {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        close(report[0]);
        close(hold[1]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        std::vector<int> fds;
        for (int i = 0; i < kIdle; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = l.ip;
            a.sin_port = l.port;
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
                fds.push_back(fd);
        }
        sleep(2);
        int open_ones = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (!(poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0))
                ++open_ones;
        }
        if (write(report[1], &open_ones, sizeof(open_ones)) != sizeof(open_ones))
            _exit(2);
        char c;
        (void)!read(hold[0], &c, 1);  // the connections stay until the test ends
        _exit(0);
    });
    ASSERT_GT(child, 0);
    close(report[1]);
    close(hold[0]);
    int open_ones = -1;
    ASSERT_EQ(read(report[0], &open_ones, sizeof(open_ones)),
              static_cast<ssize_t>(sizeof(open_ones)));
    EXPECT_EQ(open_ones, static_cast<int>(sock_dispatcher::kMaxHeaderWaitsPerUser));
    // A thread per waiting connection would add about 128; the dispatcher's
    // own threads of a loaded (ThreadSanitizer) run may add a few.
    EXPECT_LT(thread_count() - threads_before, 64);
    EXPECT_TRUE(mark.has("connections of user 65534")) << mark.since();

    // This process's own flow is served meanwhile.
    int c = dial();
    ASSERT_GE(c, 0);
    Bytes h = header_for(c, echo_->port(), kTransferFromProvider);
    std::strcpy(reinterpret_cast<transfer_header*>(h.data())->process_name, "game.exe");
    put(c, h);
    put(c, std::string("served"));
    EXPECT_EQ(take(c, 6), "served") << mark.since();
    close(c);

    close(hold[1]);
    waitpid(child, nullptr, 0);
    close(report[0]);
    sock_dispatcher::set_provider_check(nullptr);
}

TEST(EncryptType, PortsNamesAndTheRuleList) {
    const std::vector<PortEncryptEntry> none;
    for (std::uint16_t p : {80, 443, 8080, 8443})
        EXPECT_EQ(choose_encrypt_type(p, false, none), 2) << p;
    EXPECT_EQ(choose_encrypt_type(8444, false, none), 0);
    EXPECT_EQ(choose_encrypt_type(8444, true, none), 2);
    EXPECT_EQ(choose_encrypt_type(8444, false, {{0, 1}}), 1);
    EXPECT_EQ(choose_encrypt_type(8444, false, {{8444, 0}, {0, 2}}), 0);
    EXPECT_EQ(choose_encrypt_type(8444, false, {{9000, 2}, {0, 1}}), 1);
    EXPECT_EQ(choose_encrypt_type(8444, false, {{9000, 2}}), 0);
}

namespace {

std::atomic<int> g_checks{0};
bool counting_check(std::uint32_t, std::uint16_t port, int, const char* name) {
    ++g_checks;
    return port == htons(1000) && std::strcmp(name, "game.exe") == 0;
}

}  // namespace

// The provider check (an owner lookup through sock_diag and /proc) runs once
// per sending socket and name, not at every datagram of the UDP and ICMP
// threads; another name, another socket, a new check or the end of the
// verdict's time ask again.
TEST(ProviderVerdicts, OneCheckPerSendingSocket) {
    auto from = [](std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    };
    auto header = [](const char* name) {
        transfer_header h{};
        h.flag = kTransferFromProvider;
        std::strncpy(h.process_name, name, sizeof(h.process_name) - 1);
        return h;
    };
    sock_dispatcher::set_provider_check(counting_check);
    g_checks = 0;
    transfer_header game = header("game.exe");
    transfer_header other = header("other.exe");
    for (int i = 0; i < 500; ++i) {
        EXPECT_TRUE(sock_dispatcher::provider_sender_listed(from(1000), IPPROTO_UDP, game));
        EXPECT_FALSE(sock_dispatcher::provider_sender_listed(from(1001), IPPROTO_UDP, game));
    }
    EXPECT_EQ(g_checks.load(), 2);
    // The same socket claiming another name is asked about anew.
    EXPECT_FALSE(sock_dispatcher::provider_sender_listed(from(1000), IPPROTO_UDP, other));
    EXPECT_EQ(g_checks.load(), 3);
    // A new check (a new start of the mode) forgets every verdict.
    sock_dispatcher::set_provider_check(counting_check);
    EXPECT_TRUE(sock_dispatcher::provider_sender_listed(from(1000), IPPROTO_UDP, game));
    EXPECT_EQ(g_checks.load(), 4);
    // A verdict lasts its time only (the socket may have gone and its port
    // been taken by another process).
    std::this_thread::sleep_for(
        std::chrono::milliseconds(sock_dispatcher::kProviderVerdictMs + 50));
    EXPECT_TRUE(sock_dispatcher::provider_sender_listed(from(1000), IPPROTO_UDP, game));
    EXPECT_EQ(g_checks.load(), 5);
    sock_dispatcher::set_provider_check(nullptr);
    EXPECT_FALSE(sock_dispatcher::provider_sender_listed(from(1000), IPPROTO_UDP, game));
}
