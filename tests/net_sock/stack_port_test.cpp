// The stack port at the lwIP level, without any device: hand-built IPv4
// packets go in through sock_net_if_input, what the stack sends is captured
// from the output callback, and a fake dispatcher on loopback stands behind
// the relays and transfer sockets.
#include "engine/net_sock/net_if_sock.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/net_sock/dispatcher_listeners.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "platform/owner_lookup.h"
#include "tests/net_sock/packets.h"

namespace {

using namespace std::chrono_literals;
using testpkt::Bytes;
using testpkt::ip;
using testpkt::Packet;

constexpr std::uint32_t kApp = ip(10, 6, 6, 8);

// Everything the stack sends, parsed. Process-wide: the work thread outlives
// every test fixture.
class Capture {
public:
    void push(const std::uint8_t* data, std::size_t length) {
        Packet p = testpkt::parse(data, length);
        std::lock_guard<std::mutex> guard(lock_);
        if (!p.header_ok)
            ++malformed_;
        packets_.push_back(std::move(p));
        cv_.notify_all();
    }

    // Takes the first packet that matches, waiting up to timeout.
    std::optional<Packet> take(const std::function<bool(const Packet&)>& match,
                               std::chrono::milliseconds timeout = 2000ms) {
        std::unique_lock<std::mutex> guard(lock_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = packets_.begin(); it != packets_.end(); ++it) {
                if (match(*it)) {
                    Packet p = std::move(*it);
                    packets_.erase(it);
                    return p;
                }
            }
            if (cv_.wait_until(guard, deadline) == std::cv_status::timeout) {
                for (auto it = packets_.begin(); it != packets_.end(); ++it) {
                    if (match(*it)) {
                        Packet p = std::move(*it);
                        packets_.erase(it);
                        return p;
                    }
                }
                return std::nullopt;
            }
        }
    }

    int malformed() {
        std::lock_guard<std::mutex> guard(lock_);
        return malformed_;
    }

    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        packets_.clear();
        malformed_ = 0;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Packet> packets_;
    int malformed_ = 0;
};

Capture& capture() {
    static auto* instance = new Capture;
    return *instance;
}

void inject(const Bytes& packet) {
    sock_net_if_input(packet.data(), packet.size());
}

sockaddr_in loopback(std::uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int bound_socket(int type) {
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback();
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return -1;
    return s;
}

sockaddr_in address_of(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// The dispatcher's three listeners, on loopback.
class FakeDispatcher {
public:
    FakeDispatcher() {
        tcp_ = bound_socket(SOCK_STREAM);
        udp_ = bound_socket(SOCK_DGRAM);
        icmp_ = bound_socket(SOCK_DGRAM);
    }
    ~FakeDispatcher() {
        for (int s : {tcp_, udp_, icmp_})
            close(s);
    }

    // Before listen, so that accepted sockets inherit it.
    void small_receive_buffer() {
        const int size = 4096;
        setsockopt(tcp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }

    void publish() {
        listen(tcp_, 64);
        DispatcherListeners l;
        for (auto [s, out] : {std::pair{tcp_, &l.tcp}, {udp_, &l.udp}, {icmp_, &l.icmp}}) {
            const sockaddr_in a = address_of(s);
            out->ip = a.sin_addr.s_addr;
            out->port = a.sin_port;
        }
        publish_dispatcher_listeners(l);
    }

    int accept_one(int timeout_ms = 2000) {
        if (!readable(tcp_, timeout_ms))
            return -1;
        return accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int udp() const { return udp_; }
    int icmp() const { return icmp_; }

private:
    int tcp_ = -1;
    int udp_ = -1;
    int icmp_ = -1;
};

// The inode of the relay socket at the other end of an accepted connection.
std::uint64_t relay_inode(int accepted) {
    sockaddr_in here{};
    sockaddr_in peer{};
    socklen_t len = sizeof(here);
    getsockname(accepted, reinterpret_cast<sockaddr*>(&here), &len);
    len = sizeof(peer);
    getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
    return plat::exact_socket_inode(IPPROTO_TCP, peer, here);
}

// Whether the stack port stops naming inode as its relay socket within 30 s.
bool relay_socket_forgotten(std::uint64_t inode) {
    for (int i = 0; i < 3000 && is_stack_relay_socket(inode); ++i)
        std::this_thread::sleep_for(10ms);
    return !is_stack_relay_socket(inode);
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n, int timeout_ms = 2000) {
    std::size_t got = 0;
    while (got < n) {
        if (!readable(fd, timeout_ms))
            return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

struct Datagram {
    Bytes data;
    sockaddr_in from{};
};

std::optional<Datagram> receive_datagram(int s, int timeout_ms = 2000) {
    if (!readable(s, timeout_ms))
        return std::nullopt;
    Datagram d;
    d.data.resize(70000);
    socklen_t len = sizeof(d.from);
    const ssize_t r =
        recvfrom(s, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    if (r < 0)
        return std::nullopt;
    d.data.resize(static_cast<std::size_t>(r));
    return d;
}

transfer_header header_of(const Bytes& data) {
    transfer_header h;
    std::memcpy(&h, data.data(), sizeof(h));
    return h;
}

Bytes headed(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
             const Bytes& payload) {
    transfer_header h{};
    h.src_ip = htonl(src);
    h.src_port = htons(sport);
    h.dst_ip = htonl(dst);
    h.dst_port = htons(dport);
    Bytes out(sizeof(h) + payload.size());
    std::memcpy(out.data(), &h, sizeof(h));
    std::copy(payload.begin(), payload.end(), out.begin() + sizeof(h));
    return out;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// A fresh application port per connection, so that leftovers of earlier
// cases in the same process never match.
std::uint16_t next_app_port() {
    static std::atomic<int> port{20000};
    return static_cast<std::uint16_t>(port++);
}

// The application's side of one TCP connection, played by the test.
struct AppConn {
    std::uint32_t app = kApp;
    std::uint16_t app_port = 0;
    std::uint32_t remote = 0;
    std::uint16_t remote_port = 0;
    std::uint32_t snd_nxt = 1000;
    std::uint32_t rcv_nxt = 0;

    bool from_remote(const Packet& p) const {
        return p.proto == 6 && p.src == remote && p.dst == app && p.payload.size() >= 20 &&
               p.sport() == remote_port && p.dport() == app_port;
    }
    void send(std::uint8_t flags, const Bytes& data = {}, std::uint16_t window = 65535) {
        inject(testpkt::tcp(app, app_port, remote, remote_port, snd_nxt, rcv_nxt, flags, window,
                            data));
        snd_nxt += static_cast<std::uint32_t>(data.size()) + ((flags & testpkt::kFin) ? 1 : 0);
    }
    std::optional<Packet> expect(const std::function<bool(const Packet&)>& extra,
                                 std::chrono::milliseconds timeout = 2000ms) {
        return capture().take([&](const Packet& p) { return from_remote(p) && extra(p); }, timeout);
    }
};

// SYN, SYN-ACK, ACK (optionally carrying data and a window).
std::optional<AppConn> handshake(std::uint32_t remote, std::uint16_t remote_port,
                                 const Bytes& data_on_ack = {}, std::uint16_t window = 65535,
                                 std::uint16_t syn_window = 65535) {
    AppConn c;
    c.app_port = next_app_port();
    c.remote = remote;
    c.remote_port = remote_port;
    c.send(testpkt::kSyn, {}, syn_window);
    c.snd_nxt += 1;
    auto synack = c.expect([&](const Packet& p) {
        return p.flags() == (testpkt::kSyn | testpkt::kAck) && p.ack() == c.snd_nxt;
    });
    if (!synack)
        return std::nullopt;
    c.rcv_nxt = synack->seq() + 1;
    c.send(testpkt::kAck | (data_on_ack.empty() ? 0 : testpkt::kPsh), data_on_ack, window);
    return c;
}

class StackPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture().clear();
        if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
                .find("Bounded") != std::string::npos)
            dispatcher_.small_receive_buffer();
        dispatcher_.publish();
        ASSERT_EQ(sock_start([](const std::uint8_t* d, std::size_t n) { capture().push(d, n); }),
                  0);
    }
    void TearDown() override {
        EXPECT_EQ(capture().malformed(), 0) << "a packet reached the adapter cut or malformed";
    }

    // Accepts the relay's loopback connection and reads its transfer_header.
    int accept_relay(transfer_header& header) {
        const int fd = dispatcher_.accept_one();
        if (fd < 0)
            return -1;
        Bytes raw(kTransferHeaderSize);
        if (!read_exact(fd, raw.data(), raw.size())) {
            close(fd);
            return -1;
        }
        header = header_of(raw);
        return fd;
    }

    FakeDispatcher dispatcher_;
};

TEST_F(StackPortTest, SynToAnyAddressAndPortIsAcceptedAsThatAddressAndPort) {
    struct Case {
        std::uint32_t ip;
        std::uint16_t port;
    };
    for (const Case& c : {Case{ip(203, 0, 113, 9), 443}, Case{ip(8, 8, 8, 8), 53},
                          Case{ip(198, 51, 100, 200), 1}, Case{ip(192, 0, 2, 1), 65535}}) {
        SCOPED_TRACE(c.port);
        auto conn = handshake(c.ip, c.port);
        ASSERT_TRUE(conn) << "no SYN-ACK from the destination";
        transfer_header h{};
        const int fd = accept_relay(h);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(h.flag, 0);
        EXPECT_EQ(ntohl(h.src_ip), kApp);
        EXPECT_EQ(ntohs(h.src_port), conn->app_port);
        EXPECT_EQ(ntohl(h.dst_ip), c.ip);
        EXPECT_EQ(ntohs(h.dst_port), c.port);
        EXPECT_EQ(h.reply_ip, 0u);
        EXPECT_EQ(h.reply_port, 0);
        EXPECT_EQ(h.process_id, 0u);
        EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(h.process_name), 256));
        EXPECT_TRUE(all_zero(h.pad0, 3) && all_zero(h.pad1, 2) && all_zero(h.pad2, 2) &&
                    all_zero(h.pad3, 2));
        close(fd);
    }
}

TEST_F(StackPortTest, TwoSynsFromDifferentSourcePortsGetTwoRelays) {
    const std::uint32_t remote = ip(203, 0, 113, 20);
    auto first = handshake(remote, 8080);
    auto second = handshake(remote, 8080);
    ASSERT_TRUE(first && second);
    transfer_header h1{};
    transfer_header h2{};
    const int fd1 = accept_relay(h1);
    const int fd2 = accept_relay(h2);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_NE(h1.src_port, h2.src_port);
    // Each relay carries its own connection's bytes.
    AppConn& a = ntohs(h1.src_port) == first->app_port ? *first : *second;
    AppConn& b = &a == &*first ? *second : *first;
    a.send(testpkt::kAck | testpkt::kPsh, testpkt::text("to-one"));
    b.send(testpkt::kAck | testpkt::kPsh, testpkt::text("to-two"));
    std::uint8_t got[6];
    ASSERT_TRUE(read_exact(fd1, got, 6));
    EXPECT_EQ(Bytes(got, got + 6), testpkt::text("to-one"));
    ASSERT_TRUE(read_exact(fd2, got, 6));
    EXPECT_EQ(Bytes(got, got + 6), testpkt::text("to-two"));
    close(fd1);
    close(fd2);
}

TEST_F(StackPortTest, RelayCarriesBothDirectionsHeaderFirst) {
    // The data rides on the handshake's ACK: it reaches the stack before the
    // loopback connect can have completed, and must still follow the header.
    auto conn = handshake(ip(198, 51, 100, 7), 5000, testpkt::text("early"));
    ASSERT_TRUE(conn);
    transfer_header h{};
    const int fd = accept_relay(h);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ntohs(h.dst_port), 5000);
    // The dispatcher's listener knows the relay socket as the stack port's
    // for as long as it is open (the relay ends below).
    const std::uint64_t inode = relay_inode(fd);
    ASSERT_NE(inode, 0u);
    EXPECT_TRUE(is_stack_relay_socket(inode));
    std::uint8_t got[5];
    ASSERT_TRUE(read_exact(fd, got, 5));
    EXPECT_EQ(Bytes(got, got + 5), testpkt::text("early"));

    conn->send(testpkt::kAck | testpkt::kPsh, testpkt::text("later"));
    ASSERT_TRUE(read_exact(fd, got, 5));
    EXPECT_EQ(Bytes(got, got + 5), testpkt::text("later"));

    // The application's FIN does not end the relay: the dispatcher's data
    // still reaches the application.
    conn->send(testpkt::kAck | testpkt::kFin);
    ASSERT_EQ(send(fd, "reply", 5, MSG_NOSIGNAL), 5);
    auto data = conn->expect([](const Packet& p) { return !p.tcp_data().empty(); });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->tcp_data(), testpkt::text("reply"));
    EXPECT_TRUE(data->transport_checksum_ok());
    EXPECT_EQ(data->ttl, 255);
    conn->rcv_nxt = data->seq() + 5;
    conn->send(testpkt::kAck);

    // The dispatcher's end of stream closes the application's connection.
    close(fd);
    EXPECT_TRUE(conn->expect([](const Packet& p) { return p.flags() & testpkt::kFin; }));
    EXPECT_TRUE(relay_socket_forgotten(inode));
}

// A connection the stack closed first stays in TIME-WAIT on the stack's side
// while the application's system, which closed second, keeps no socket and
// may reuse the port at once (a program opening connection after
// connection). Its new SYN starts a new connection: a SYN-ACK at once, the
// relay made, not an ACK of the old connection until the connect gives up.
TEST_F(StackPortTest, NewConnectionOnThePortsOfOneInTimeWaitIsAccepted) {
    auto conn = handshake(ip(198, 51, 100, 9), 6000, testpkt::text("hi"));
    ASSERT_TRUE(conn);
    transfer_header h{};
    int fd = accept_relay(h);
    ASSERT_GE(fd, 0);
    std::uint8_t got[5];
    ASSERT_TRUE(read_exact(fd, got, 2));
    close(fd);  // the far end ends first: the stack sends its FIN
    auto fin = conn->expect([](const Packet& p) { return p.flags() & testpkt::kFin; });
    ASSERT_TRUE(fin);
    conn->rcv_nxt = fin->seq() + 1;
    conn->send(testpkt::kAck | testpkt::kFin);
    ASSERT_TRUE(conn->expect([&](const Packet& p) {
        return (p.flags() & testpkt::kAck) && p.ack() == conn->snd_nxt;
    })) << "the stack acknowledges the application's FIN (TIME-WAIT)";

    for (std::uint32_t ahead : {100000u, 10u}) {
        SCOPED_TRACE("the new SYN " + std::to_string(ahead) + " beyond the old connection");
        AppConn again = *conn;
        again.snd_nxt = conn->snd_nxt + ahead;
        again.rcv_nxt = 0;
        again.send(testpkt::kSyn);
        again.snd_nxt += 1;
        auto synack = again.expect([&](const Packet& p) {
            return p.flags() == (testpkt::kSyn | testpkt::kAck) && p.ack() == again.snd_nxt;
        });
        ASSERT_TRUE(synack) << "no SYN-ACK for a new connection on the ports of the old one";
        again.rcv_nxt = synack->seq() + 1;
        again.send(testpkt::kAck | testpkt::kPsh, testpkt::text("again"));
        fd = accept_relay(h);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ntohs(h.src_port), again.app_port);
        ASSERT_TRUE(read_exact(fd, got, 5));
        EXPECT_EQ(Bytes(got, got + 5), testpkt::text("again"));
        // Closed by the stack first again, for the next round.
        close(fd);
        fin = again.expect([](const Packet& p) { return p.flags() & testpkt::kFin; });
        ASSERT_TRUE(fin);
        again.rcv_nxt = fin->seq() + 1;
        again.send(testpkt::kAck | testpkt::kFin);
        ASSERT_TRUE(again.expect([&](const Packet& p) {
            return (p.flags() & testpkt::kAck) && p.ack() == again.snd_nxt;
        }));
        *conn = again;
    }
}

TEST_F(StackPortTest, ResetFromTheApplicationRemovesTheRelay) {
    auto conn = handshake(ip(203, 0, 113, 30), 7000);
    ASSERT_TRUE(conn);
    transfer_header h{};
    const int fd = accept_relay(h);
    ASSERT_GE(fd, 0);
    const std::uint64_t inode = relay_inode(fd);
    EXPECT_TRUE(is_stack_relay_socket(inode));
    conn->send(testpkt::kRst);
    ASSERT_TRUE(readable(fd, 2000));
    char byte;
    EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "the relay's loopback socket must be closed";
    EXPECT_TRUE(relay_socket_forgotten(inode));
    close(fd);
}

TEST_F(StackPortTest, SegmentHeldInSeveralBuffersReachesTheAdapterWhole) {
    // A zero window keeps the dispatcher's first bytes unsent, so the second
    // write is chained onto the same segment.
    auto conn = handshake(ip(203, 0, 113, 40), 9000, {}, 0);
    ASSERT_TRUE(conn);
    transfer_header h{};
    const int fd = accept_relay(h);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "abc", 3, MSG_NOSIGNAL), 3);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(send(fd, "def", 3, MSG_NOSIGNAL), 3);
    std::this_thread::sleep_for(50ms);
    conn->send(testpkt::kAck);  // window opens
    auto data = conn->expect([](const Packet& p) { return !p.tcp_data().empty(); });
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->header_ok);
    EXPECT_EQ(data->tcp_data(), testpkt::text("abcdef"));
    EXPECT_TRUE(data->transport_checksum_ok());
    close(fd);
}

struct UdpCase {
    const char* name;
    std::size_t payload;
    bool fragmented;
};

TEST_F(StackPortTest, UdpDatagramsReachTheDispatcherHeaded) {
    const std::uint32_t remote = ip(203, 0, 113, 50);
    for (const UdpCase& c : {UdpCase{"plain", 100, false}, UdpCase{"empty", 0, false},
                             UdpCase{"fragmented", 3000, true}}) {
        SCOPED_TRACE(c.name);
        Bytes payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
        const std::uint16_t sport = next_app_port();
        if (!c.fragmented) {
            inject(testpkt::udp(kApp, sport, remote, 27015, payload));
        } else {
            // Two fragments, the second first: reassembled before the hook.
            const Bytes whole = testpkt::udp_payload(sport, 27015, payload, kApp, remote);
            const Bytes part1(whole.begin(), whole.begin() + 1480);
            const Bytes part2(whole.begin() + 1480, whole.end());
            inject(testpkt::ipv4(kApp, remote, 17, part2, 77, 1480 / 8));
            inject(testpkt::ipv4(kApp, remote, 17, part1, 77, 0x2000));
        }
        auto d = receive_datagram(dispatcher_.udp());
        ASSERT_TRUE(d);
        ASSERT_EQ(d->data.size(), kTransferHeaderSize + c.payload);
        const transfer_header h = header_of(d->data);
        EXPECT_EQ(h.flag, 0);
        EXPECT_EQ(ntohl(h.src_ip), kApp);
        EXPECT_EQ(ntohs(h.src_port), sport);
        EXPECT_EQ(ntohl(h.dst_ip), remote);
        EXPECT_EQ(ntohs(h.dst_port), 27015);
        EXPECT_EQ(h.reply_ip, 0u);
        EXPECT_EQ(Bytes(d->data.begin() + kTransferHeaderSize, d->data.end()), payload);
    }
    // An incomplete UDP header goes nowhere.
    inject(testpkt::ipv4(kApp, remote, 17, Bytes(7, 1)));
    EXPECT_FALSE(receive_datagram(dispatcher_.udp(), 200));
}

TEST_F(StackPortTest, UdpRepliesAreInjectedFromTheRemoteParty) {
    const std::uint32_t remote = ip(198, 51, 100, 60);
    const std::uint16_t sport = next_app_port();
    inject(testpkt::udp(kApp, sport, remote, 3478, testpkt::text("ask")));
    auto d = receive_datagram(dispatcher_.udp());
    ASSERT_TRUE(d);
    const sockaddr_in transfer = d->from;

    const int replier = dispatcher_.udp();
    auto reply_from = [&](int s, const Bytes& datagram) {
        sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&transfer),
               sizeof(transfer));
    };
    auto is_reply = [&](const Packet& p) {
        return p.proto == 17 && p.src == remote && p.dst == kApp;
    };
    for (std::size_t size : {std::size_t{5}, std::size_t{1}, std::size_t{1400}}) {
        SCOPED_TRACE(size);
        Bytes payload(size, 0x5A);
        payload[0] = static_cast<std::uint8_t>(size);
        reply_from(replier, headed(remote, 3478, kApp, sport, payload));
        auto p = capture().take(is_reply);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->header_ok);
        EXPECT_EQ(p->ttl, 255);
        EXPECT_EQ(p->raw[1], 0) << "TOS";
        EXPECT_EQ(p->sport(), 3478);
        EXPECT_EQ(p->dport(), sport);
        EXPECT_EQ(testpkt::get16(p->payload, 4), size + 8);
        EXPECT_NE(testpkt::get16(p->payload, 6), 0) << "a checksum is always given";
        EXPECT_TRUE(p->transport_checksum_ok());
        EXPECT_EQ(Bytes(p->payload.begin() + 8, p->payload.end()), payload);
    }
    // A burst larger than one batch of the stack port's reads (100 sent at
    // once, an empty one among them): every other reply reaches the
    // application once and in order.
    for (int i = 0; i < 100; ++i) {
        Bytes payload = i == 50 ? Bytes{} : Bytes{static_cast<std::uint8_t>(i), 0x42};
        reply_from(replier, headed(remote, 3478, kApp, sport, payload));
    }
    for (int i = 0; i < 100; ++i) {
        if (i == 50)
            continue;
        auto p = capture().take(is_reply);
        ASSERT_TRUE(p) << "reply " << i;
        EXPECT_EQ(Bytes(p->payload.begin() + 8, p->payload.end()),
                  (Bytes{static_cast<std::uint8_t>(i), 0x42}));
    }
    // A reply carrying nothing behind its header injects nothing, and neither
    // does a datagram from any socket but the dispatcher's listener.
    reply_from(replier, headed(remote, 3478, kApp, sport, {}));
    const int stranger = bound_socket(SOCK_DGRAM);
    reply_from(stranger, headed(remote, 3478, kApp, sport, testpkt::text("forged")));
    EXPECT_FALSE(capture().take(is_reply, 300ms));
    close(stranger);
}

TEST_F(StackPortTest, IcmpEchoGoesToTheDispatcherAndRepliesComeBack) {
    const std::uint32_t remote = ip(8, 8, 4, 4);
    const Bytes request = testpkt::icmp_echo(8, 0x1234, 7, testpkt::text("ping-data"));
    inject(testpkt::ipv4(kApp, remote, 1, request));
    auto d = receive_datagram(dispatcher_.icmp());
    ASSERT_TRUE(d);
    const transfer_header h = header_of(d->data);
    EXPECT_EQ(h.flag, 0);
    EXPECT_EQ(ntohl(h.src_ip), kApp);
    EXPECT_EQ(ntohl(h.dst_ip), remote);
    EXPECT_EQ(h.src_port, 0);
    EXPECT_EQ(h.dst_port, 0);
    EXPECT_EQ(Bytes(d->data.begin() + kTransferHeaderSize, d->data.end()), request);

    // An echo reply from the application is dropped silently.
    inject(testpkt::ipv4(kApp, remote, 1, testpkt::icmp_echo(0, 1, 1, {})));
    EXPECT_FALSE(receive_datagram(dispatcher_.icmp(), 200));

    const Bytes answer = testpkt::icmp_echo(0, 0x1234, 7, testpkt::text("ping-data"));
    auto send_back = [&](const Bytes& datagram) {
        sendto(dispatcher_.icmp(), datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&d->from), sizeof(d->from));
    };
    auto is_answer = [&](const Packet& p) {
        return p.proto == 1 && p.src == remote && p.dst == kApp;
    };
    send_back(headed(remote, 0, kApp, 0, Bytes(7, 0)));  // too short: ignored
    EXPECT_FALSE(capture().take(is_answer, 200ms));
    send_back(headed(remote, 0, kApp, 0, answer));
    auto p = capture().take(is_answer);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->header_ok);
    EXPECT_EQ(p->ttl, 255);
    EXPECT_EQ(p->payload, answer);
}

TEST_F(StackPortTest, UnknownProtocolGetsProtocolUnreachableFromItsDestination) {
    const std::uint32_t remote = ip(198, 51, 100, 47);
    const Bytes gre = testpkt::ipv4(kApp, remote, 47, Bytes(24, 0xAB), 99);
    inject(gre);
    auto p = capture().take(
        [&](const Packet& q) { return q.proto == 1 && q.dst == kApp && q.payload[0] == 3; });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->src, remote) << "sent from the address the application addressed";
    EXPECT_TRUE(p->header_ok);
    EXPECT_EQ(p->payload[1], 2) << "protocol unreachable";
    EXPECT_EQ(testpkt::checksum(p->payload.data(), p->payload.size()), 0);
    // Quotes the offending header and the first 8 bytes behind it.
    ASSERT_EQ(p->payload.size(), 8u + 20u + 8u);
    EXPECT_EQ(Bytes(p->payload.begin() + 8, p->payload.end()),
              Bytes(gre.begin(), gre.begin() + 28));

    // Never for broadcast or multicast destinations.
    inject(testpkt::ipv4(kApp, ip(255, 255, 255, 255), 47, Bytes(8, 1)));
    inject(testpkt::ipv4(kApp, ip(224, 0, 0, 5), 47, Bytes(8, 1)));
    EXPECT_FALSE(
        capture().take([](const Packet& q) { return q.proto == 1 && q.dst == kApp; }, 300ms));
}

TEST_F(StackPortTest, SecondStartKeepsOneInterfaceAndOneListener) {
    FakeDispatcher second;
    second.publish();
    ASSERT_EQ(sock_start([](const std::uint8_t* d, std::size_t n) { capture().push(d, n); }), 0);
    int interfaces = 0;
    for (netif* n = netif_list; n != nullptr; n = n->next)
        ++interfaces;
    int listeners = 0;
    for (tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next)
        ++listeners;
    EXPECT_EQ(interfaces, 1);
    EXPECT_EQ(listeners, 1);
    // The restarted port serves the new dispatcher.
    auto conn = handshake(ip(203, 0, 113, 70), 25565, testpkt::text("hi"));
    ASSERT_TRUE(conn);
    const int fd = second.accept_one();
    ASSERT_GE(fd, 0);
    std::uint8_t got[kTransferHeaderSize + 2];
    ASSERT_TRUE(read_exact(fd, got, sizeof(got)));
    EXPECT_EQ(Bytes(got + kTransferHeaderSize, got + sizeof(got)), testpkt::text("hi"));
    close(fd);
    const std::uint16_t sport = next_app_port();
    inject(testpkt::udp(kApp, sport, ip(203, 0, 113, 70), 9, testpkt::text("u")));
    EXPECT_TRUE(receive_datagram(second.udp()));
}

// The application sends faster than the dispatcher reads: the relay stops
// opening the window once it holds a few windows' worth, and every byte
// still arrives, once and in order, when the dispatcher reads again.
TEST_F(StackPortTest, RelayMemoryIsBoundedAndNoByteIsLost) {
    auto conn = handshake(ip(203, 0, 113, 80), 6000);
    ASSERT_TRUE(conn);
    transfer_header h{};
    const int fd = accept_relay(h);
    ASSERT_GE(fd, 0);

    constexpr std::size_t kSegment = 1460;
    constexpr std::size_t kCap = 4 * 1024 * 1024;
    constexpr std::size_t kTotal = 6 * 1024 * 1024;
    auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>((i * 7 + 3) % 251); };
    const std::uint32_t start = conn->snd_nxt;
    std::uint32_t right_edge = start + 65535;
    std::size_t sent = 0;

    auto note_acks = [&](std::chrono::milliseconds wait) {
        bool any = false;
        while (auto p = conn->expect([](const Packet& q) { return q.flags() & testpkt::kAck; },
                                     any ? 0ms : wait)) {
            any = true;
            const std::uint32_t edge = p->ack() + p->window();
            if (static_cast<std::int32_t>(edge - right_edge) > 0)
                right_edge = edge;
        }
        return any;
    };
    // Sends while the window allows, up to limit; false when it stalled.
    auto pump = [&](std::size_t limit) {
        while (sent < limit) {
            const std::size_t n = std::min(kSegment, limit - sent);
            if (static_cast<std::int32_t>(right_edge - (conn->snd_nxt + n)) >= 0) {
                Bytes data(n);
                for (std::size_t i = 0; i < n; ++i)
                    data[i] = pattern(sent + i);
                conn->send(testpkt::kAck | testpkt::kPsh, data);
                sent += n;
                if (sent % (16 * kSegment) == 0)
                    note_acks(0ms);
                continue;
            }
            if (!note_acks(700ms))
                return false;
        }
        return true;
    };

    EXPECT_FALSE(pump(kCap)) << "the window never closed: the relay grows without bound";
    EXPECT_LT(sent, kCap);
    EXPECT_GE(sent, 350400u) << "the window closed before the relay held a few windows";

    std::atomic<std::size_t> received{0};
    std::atomic<bool> intact{true};
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(65536);
        while (received < kTotal) {
            if (!readable(fd, 5000))
                break;
            const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            for (ssize_t i = 0; i < r; ++i)
                if (buf[static_cast<std::size_t>(i)] !=
                    pattern(received + static_cast<std::size_t>(i)))
                    intact = false;
            received += static_cast<std::size_t>(r);
        }
    });
    EXPECT_TRUE(pump(kTotal)) << "sending stalled after the dispatcher drained the relay";
    reader.join();
    EXPECT_EQ(received.load(), sent);
    EXPECT_EQ(sent, kTotal);
    EXPECT_TRUE(intact.load());
    close(fd);
}

// An application that never offers more than a 600-byte window gets segments
// of at most 300 bytes (half its largest window): a 64 KB write of the
// dispatcher then needs far more segments than at the full MSS, and the relay
// must read no more than the send queue can take, never resetting the
// connection.
TEST_F(StackPortTest, SmallWindowPeerGetsEveryByteOfALargeWrite) {
    constexpr std::uint16_t kWindow = 600;
    auto conn = handshake(ip(203, 0, 113, 90), 6100, {}, kWindow, kWindow);
    ASSERT_TRUE(conn);
    transfer_header h{};
    const int fd = accept_relay(h);
    ASSERT_GE(fd, 0);

    constexpr std::size_t kTotal = 3 * 65536;
    auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>((i * 13 + 5) % 251); };
    Bytes sent(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i)
        sent[i] = pattern(i);
    std::thread writer([&] {
        for (std::size_t off = 0; off < kTotal;) {
            const ssize_t n = send(fd, sent.data() + off, kTotal - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += static_cast<std::size_t>(n);
        }
    });

    Bytes received;
    std::size_t largest = 0;
    bool reset = false;
    while (received.size() < kTotal) {
        auto p = conn->expect(
            [](const Packet& q) { return !q.tcp_data().empty() || (q.flags() & testpkt::kRst); });
        if (!p)
            break;
        if (p->flags() & testpkt::kRst) {
            reset = true;
            break;
        }
        const Bytes data = p->tcp_data();
        largest = std::max(largest, data.size());
        if (p->seq() == conn->rcv_nxt) {
            received.insert(received.end(), data.begin(), data.end());
            conn->rcv_nxt += static_cast<std::uint32_t>(data.size());
        }
        conn->send(testpkt::kAck, {}, kWindow);
    }
    shutdown(fd, SHUT_RDWR);  // a writer still blocked gives up
    writer.join();
    EXPECT_FALSE(reset) << "the relay was reset after " << received.size() << " bytes";
    EXPECT_EQ(received.size(), kTotal);
    EXPECT_TRUE(received == sent) << "bytes lost, doubled or out of order";
    EXPECT_LE(largest, kWindow / 2u);
    close(fd);
}

// A burst of small segments of several flows, mixed with UDP datagrams of
// varying sizes, is taken in by the work thread in batches and written out
// after each batch: every relay still gets all of its own bytes in order,
// and the dispatcher every datagram whole and in the order sent.
TEST_F(StackPortTest, BurstOfSmallSegmentsAndDatagramsArrivesWholeAndInOrder) {
    constexpr int kFlows = 4;
    constexpr int kRounds = 150;
    const std::uint32_t remote = ip(203, 0, 113, 95);
    std::vector<AppConn> conns;
    std::vector<int> fds(kFlows, -1);
    for (int f = 0; f < kFlows; ++f) {
        auto conn = handshake(remote, static_cast<std::uint16_t>(6200 + f));
        ASSERT_TRUE(conn);
        conns.push_back(*conn);
        transfer_header h{};
        const int fd = accept_relay(h);
        ASSERT_GE(fd, 0);
        // Relays are accepted in any order: file each under its flow.
        const int flow = ntohs(h.dst_port) - 6200;
        ASSERT_TRUE(flow >= 0 && flow < kFlows && fds[flow] < 0);
        fds[flow] = fd;
    }
    std::vector<Bytes> expected(kFlows);
    std::vector<Bytes> datagrams;
    const std::uint16_t udp_port = next_app_port();
    for (int r = 0; r < kRounds; ++r) {
        for (int f = 0; f < kFlows; ++f) {
            // 1 to 40 bytes, a pattern that tells flow, round and position apart.
            Bytes data(static_cast<std::size_t>(1 + (r * 7 + f * 3) % 40));
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(f * 61 + r * 5 + i);
            conns[f].send(testpkt::kAck | testpkt::kPsh, data);
            expected[f].insert(expected[f].end(), data.begin(), data.end());
        }
        if (r % 2 == 0) {
            Bytes payload(static_cast<std::size_t>((r * 37) % 1200));
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<std::uint8_t>(r + i * 3);
            if (!payload.empty())
                payload[0] = static_cast<std::uint8_t>(r);  // tells the datagrams apart
            inject(testpkt::udp(kApp, udp_port, remote, 27016, payload));
            datagrams.push_back(payload);
        }
    }
    for (int f = 0; f < kFlows; ++f) {
        SCOPED_TRACE(f);
        Bytes got(expected[f].size());
        ASSERT_TRUE(read_exact(fds[f], got.data(), got.size()));
        EXPECT_TRUE(got == expected[f]) << "bytes lost, doubled or out of order";
        EXPECT_FALSE(readable(fds[f], 50)) << "more bytes than the flow sent";
        close(fds[f]);
    }
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        SCOPED_TRACE(i);
        auto d = receive_datagram(dispatcher_.udp());
        ASSERT_TRUE(d);
        const transfer_header h = header_of(d->data);
        EXPECT_EQ(ntohs(h.src_port), udp_port);
        EXPECT_EQ(ntohs(h.dst_port), 27016);
        EXPECT_TRUE(Bytes(d->data.begin() + kTransferHeaderSize, d->data.end()) == datagrams[i]);
    }
    EXPECT_FALSE(receive_datagram(dispatcher_.udp(), 100));
}

}  // namespace

TEST_F(StackPortTest, ShortSegmentIsAcknowledgedAtOnce) {
    // An application that holds its next small write back until the last one
    // is acknowledged (Nagle) must not wait for the delayed-ACK timer: the
    // ACK leaves with the batch that took the segment in (before its bytes
    // reach the relay), so it is out before the stack answers a packet
    // injected once the relay has the byte.
    auto conn = handshake(ip(198, 51, 100, 9), 5009);
    ASSERT_TRUE(conn);
    transfer_header h{};
    const int fd = accept_relay(h);
    ASSERT_GE(fd, 0);
    conn->send(testpkt::kAck | testpkt::kPsh, testpkt::text("H"));
    const std::uint32_t acked = conn->snd_nxt;
    std::uint8_t got = 0;
    ASSERT_TRUE(read_exact(fd, &got, 1));
    EXPECT_EQ(got, 'H');
    inject(testpkt::ipv4(kApp, ip(198, 51, 100, 48), 47, Bytes(24, 0xAB), 99));
    ASSERT_TRUE(capture().take(
        [&](const Packet& q) { return q.proto == 1 && q.dst == kApp && q.payload[0] == 3; }));
    EXPECT_TRUE(conn->expect([&](const Packet& p) { return p.ack() == acked; }, 0ms))
        << "the short segment's ACK was held back";
    close(fd);
}
