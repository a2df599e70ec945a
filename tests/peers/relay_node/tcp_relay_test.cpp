// The relay node's TCP relay on loopback: headers gathered whole, the three
// scrambling types, relay to the destination, malformed headers refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/relay_node/tcp_relay.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kKey = 0x5c;

// An echo server on 127.0.0.1 that keeps what it received.
class EchoServer {
public:
    EchoServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, 8);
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

private:
    void run() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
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
        }
    }
    int fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

Bytes header(std::uint16_t port, std::uint8_t type, const std::string& tag,
             const std::string& text = "") {
    Bytes h;
    std::size_t total = 14 + text.size() + tag.size();
    h.push_back(static_cast<std::uint8_t>(total));
    h.push_back(static_cast<std::uint8_t>(total >> 8));
    h.push_back(0);
    h.insert(h.end(), {127, 0, 0, 1});
    h.push_back(static_cast<std::uint8_t>(port >> 8));
    h.push_back(static_cast<std::uint8_t>(port));
    h.push_back(type);
    h.push_back(static_cast<std::uint8_t>(text.size()));
    h.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    h.insert(h.end(), text.begin(), text.end());
    h.push_back(static_cast<std::uint8_t>(tag.size()));
    h.push_back(static_cast<std::uint8_t>(tag.size() >> 8));
    h.insert(h.end(), tag.begin(), tag.end());
    return h;
}

Bytes xored(const std::string& s) {
    Bytes b(s.begin(), s.end());
    for (auto& c : b)
        c ^= kKey;
    return b;
}

class TcpRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        peers::TcpRelaySetup setup;
        setup.address = "127.0.0.1";
        setup.scramble_byte = kKey;
        setup.header_timeout_ms = 500;
        ASSERT_TRUE(relay_.listen(setup));
        ASSERT_TRUE(relay_.start());
    }

    int dial() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(relay_.port());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return fd;
    }

    static void put(int fd, const Bytes& b) {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // Up to n bytes within timeout_ms; what came (empty on end or time-out).
    static Bytes take(int fd, std::size_t n, int timeout_ms = 2000) {
        Bytes out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1)
                break;
            std::uint8_t b[4096];
            ssize_t got = recv(fd, b, std::min(sizeof(b), n - out.size()), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), b, b + got);
        }
        return out;
    }

    static bool closed(int fd, int timeout_ms = 2000) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return poll(&p, 1, timeout_ms) == 1 && recv(fd, &c, 1, 0) <= 0;
    }

    peers::RelayedFlow flow(std::size_t i) {
        for (int k = 0; k < 100; ++k) {
            auto f = relay_.flows();
            if (f.size() > i && f[i].ended)
                return f[i];
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto f = relay_.flows();
        return f.size() > i ? f[i] : peers::RelayedFlow{};
    }

    peers::TcpRelay relay_;
};

}  // namespace

TEST_F(TcpRelayTest, ScramblingTypes) {
    EchoServer echo;
    {  // type 0: nothing changes; the header may come in pieces
        int c = dial();
        Bytes h = header(echo.port(), 0, "Game+game.exe");
        put(c, Bytes(h.begin(), h.begin() + 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        put(c, Bytes(h.begin() + 5, h.end()));
        put(c, Bytes{'p', 'l', 'a', 'i', 'n'});
        EXPECT_EQ(take(c, 5), (Bytes{'p', 'l', 'a', 'i', 'n'}));
        close(c);
    }
    EXPECT_EQ(echo.received(), "plain");
    {  // type 1: only the client's first byte
        int c = dial();
        put(c, header(echo.port(), 1, "Game+game.exe"));
        Bytes get = {static_cast<std::uint8_t>('G' ^ kKey), 'E', 'T'};
        put(c, get);
        EXPECT_EQ(take(c, 3), (Bytes{'G', 'E', 'T'}));
        put(c, Bytes{'!', '!'});
        EXPECT_EQ(take(c, 2), (Bytes{'!', '!'}));
        close(c);
    }
    EXPECT_EQ(echo.received(), "plainGET!!");
    {  // type 2: every byte both ways
        int c = dial();
        put(c, header(echo.port(), 2, "Game+game.exe", "tx"));
        put(c, xored("secret"));
        EXPECT_EQ(take(c, 6), xored("secret"));
        close(c);
    }
    EXPECT_EQ(echo.received(), "plainGET!!secret");

    auto f = flow(2);
    EXPECT_TRUE(f.header_ok);
    EXPECT_EQ(f.destination, "127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(f.scramble_type, 2);
    EXPECT_EQ(f.tag, "Game+game.exe");
    EXPECT_EQ(f.text, "tx");
    EXPECT_EQ(f.bytes_up, 6u);
    EXPECT_EQ(f.bytes_down, 6u);
    EXPECT_EQ(flow(0).tag, "Game+game.exe");
}

TEST_F(TcpRelayTest, MalformedHeadersAndDeadDestinations) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    Bytes lengths = header(9, 0, "tag");
    lengths[12] = 9;  // tag length past the header
    Bytes type3 = header(9, 3, "tag");
    const Case cases[] = {
        {"length below 14", {5, 0, 0}, "header length 5 below 14"},
        {"lengths do not add up", lengths, "header lengths do not add up"},
        {"unknown type", type3, "unknown scrambling type 3"},
        {"cut short", Bytes{20, 0, 0, 127}, "header cut short"},
    };
    std::size_t i = 0;
    for (const Case& c : cases) {
        int fd = dial();
        put(fd, c.bytes);
        EXPECT_TRUE(closed(fd)) << c.what;
        close(fd);
        EXPECT_EQ(flow(i).error, c.error) << c.what;
        ++i;
    }
    // A destination that refuses: the client's connection is closed.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);  // a port nobody listens on
    int fd = dial();
    put(fd, header(ntohs(a.sin_port), 0, "t"));
    EXPECT_TRUE(closed(fd));
    close(fd);
    auto f = flow(i);
    EXPECT_TRUE(f.header_ok);
    EXPECT_FALSE(f.connected);
    EXPECT_NE(f.error.find("connect"), std::string::npos) << f.error;
}
