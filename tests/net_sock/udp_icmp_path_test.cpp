// The dispatcher's UDP and ICMP paths in the network lab: the real stack port
// takes hand-built IPv4 packets from "the application" (10.6.6.8) and hands
// what the stack sends back to a capture; the dispatcher runs in "client"
// with the physical address 198.51.100.2; in "wan" the relay-node peer is the
// line (control, UDP relay, ICMP probes with an imposed delay), and a UDP
// echo server and DNS servers are the destinations. One lab serves the whole
// program, since the stack port lives as long as the process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/net_sock/acc_domain_set.h"
#include "engine/net_sock/dispatcher_listeners.h"
#include "engine/net_sock/domain_resolve_result_mgr.h"
#include "engine/net_sock/icmp_dispatcher.h"
#include "engine/net_sock/net_if_sock.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "engine/net_sock/udp_dispatcher.h"
#include "platform/process.h"
#include "tests/lab/vlab.h"
#include "tests/net_sock/dns_build.h"
#include "tests/net_sock/packets.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/udp_relay.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testpkt::Bytes;
using testpkt::ip;
using testpkt::Packet;

constexpr std::uint32_t kApp = ip(10, 6, 6, 8);
constexpr std::uint32_t kRelayHost = ip(203, 0, 113, 1);
constexpr std::uint32_t kServer = ip(203, 0, 113, 10);      // UDP echo and DNS
constexpr std::uint32_t kDirectPing = ip(203, 0, 113, 20);  // answered by wan's kernel
constexpr std::uint32_t kAccPing = ip(203, 0, 113, 30);     // pinged through the line
constexpr std::uint32_t kGoogle = ip(8, 8, 8, 8);
constexpr std::uint32_t kGoogleOther = ip(8, 8, 4, 4);  // a host of the lab's wan
constexpr std::uint16_t kEchoPort = 7000;
constexpr std::uint16_t kCtrlPort = 7100;
constexpr int kIcmpDelayMs = 40;
constexpr std::uint16_t kLine = 3;
constexpr const char* kAdapterLink = "vadp0";

std::uint32_t net(std::uint32_t host) {
    return htonl(host);
}

sockaddr_in make_sockaddr(std::uint32_t host_ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = net(host_ip);
    a.sin_port = htons(port);
    return a;
}

// Everything the stack sends toward the application, parsed.
class Capture {
public:
    void push(const std::uint8_t* data, std::size_t length) {
        Packet p = testpkt::parse(data, length);
        std::lock_guard<std::mutex> guard(lock_);
        packets_.push_back({std::move(p), std::chrono::steady_clock::now()});
        cv_.notify_all();
    }
    struct Timed {
        Packet packet;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Timed> take(const std::function<bool(const Packet&)>& match,
                              std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> guard(lock_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = packets_.begin(); it != packets_.end(); ++it) {
                if (match(it->packet)) {
                    Timed t = std::move(*it);
                    packets_.erase(it);
                    return t;
                }
            }
            if (cv_.wait_until(guard, deadline) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
        }
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Timed> packets_;
};

Capture& capture() {
    static auto* c = new Capture;
    return *c;
}

std::mutex g_unacc_mutex;
std::vector<std::uint32_t> g_unacc;
void record_unacc(std::uint32_t addr) {
    std::lock_guard<std::mutex> lock(g_unacc_mutex);
    g_unacc.push_back(addr);
}
bool unacc_called_with(std::uint32_t host) {
    std::lock_guard<std::mutex> lock(g_unacc_mutex);
    return std::find(g_unacc.begin(), g_unacc.end(), net(host)) != g_unacc.end();
}
std::size_t unacc_calls_with(std::uint32_t host) {
    std::lock_guard<std::mutex> lock(g_unacc_mutex);
    return static_cast<std::size_t>(std::count(g_unacc.begin(), g_unacc.end(), net(host)));
}

// A server thread on a UDP socket of wan, answering each datagram with fn.
class UdpServer {
public:
    using Answer = std::function<std::optional<Bytes>(const Bytes&)>;
    UdpServer(int fd, Answer answer) : fd_(fd), answer_(std::move(answer)) {
        thread_ = std::thread([this] { run(); });
    }
    ~UdpServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int received() const { return received_.load(); }

private:
    void run() {
        std::uint8_t b[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd_, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            ++received_;
            if (std::optional<Bytes> out = answer_(Bytes(b, b + n)))
                sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

int bound_udp(std::uint32_t host, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = net(host);
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return -1;
    return fd;
}

Bytes dns_query(std::uint16_t id, const std::string& name, unsigned type = 1) {
    Bytes q = dnsb::header(id, 0x0100, 1, 0, 0, 0);
    dnsb::name(q, name);
    dnsb::u16(q, type);
    dnsb::u16(q, 1);
    return q;
}

// Answers an A question with 192.0.2.55 (and 192.0.2.56 for "two.*").
std::optional<Bytes> dns_answer(const Bytes& q) {
    if (q.size() < 17)
        return std::nullopt;
    Bytes m = q;
    m[2] = 0x81;
    m[3] = 0x80;
    const bool two = q.size() > 17 && std::memcmp(q.data() + 13, "two", 3) == 0;
    m[7] = two ? 2 : 1;
    dnsb::pointer(m, 12);
    dnsb::rr_tail(m, 1, 1, 60, dnsb::ipv4(192, 0, 2, 55));
    if (two) {
        dnsb::pointer(m, 12);
        dnsb::rr_tail(m, 1, 1, 60, dnsb::ipv4(192, 0, 2, 56));
    }
    return m;
}

struct World {
    std::unique_ptr<vlab::Lab> lab;
    peers::ControlServer control;
    peers::UdpRelay relay;
    std::unique_ptr<UdpServer> echo, dns, google_dns;
    std::string own_name;
    std::string why;
    unsigned adapter = 0;  // the index of the link standing for the adapter
};

World* g_world = nullptr;

class UdpIcmpPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto* w = new World;
        w->lab = vlab::Lab::create(&w->why);
        if (!w->lab) {
            g_world = w;
            return;
        }
        vlab::Lab& lab = *w->lab;
        for (const char* host :
             {"203.0.113.1", "203.0.113.10", "203.0.113.20", "203.0.113.30", "8.8.4.4"})
            lab.add_wan_host(host, &w->why);
        lab.client().ip({"link", "set", "lo", "up"});
        // The adapter the flows come out of: the engine asks for their
        // sockets as sockets sending out of it.
        EXPECT_TRUE(
            lab.client().ip({"tuntap", "add", "mode", "tun", "name", kAdapterLink}, &w->why))
            << w->why;
        w->adapter = lab.client().in([] { return if_nametoindex(kAdapterLink); });
        EXPECT_NE(w->adapter, 0u);
        lab.wan().in([w] {
            peers::UdpRelaySetup udp;
            udp.address = "203.0.113.1";
            udp.icmp_delay_ms = kIcmpDelayMs;
            udp.dns_upstream = "203.0.113.10:53";
            EXPECT_TRUE(w->relay.listen(udp));
            EXPECT_TRUE(w->relay.start());
            peers::ControlSetup control;
            control.address = "203.0.113.1";
            control.port = kCtrlPort;
            control.tcp_port = 30001;
            control.udp_port = w->relay.port();
            EXPECT_TRUE(w->control.listen(control));
            EXPECT_TRUE(w->control.start());
            w->echo = std::make_unique<UdpServer>(bound_udp(kServer, kEchoPort),
                                                  [](const Bytes& b) { return b; });
            w->dns = std::make_unique<UdpServer>(bound_udp(kServer, 53), dns_answer);
            w->google_dns = std::make_unique<UdpServer>(bound_udp(kGoogleOther, 53), dns_answer);
            return 0;
        });
        w->own_name = plat::process_image_name(getpid());

        // This program's own flows are accelerated on the line; any other
        // owner (the default rule) goes direct, except ICMP to 203.0.113.30.
        ProcessAccConfig own;
        own.str_process_name = w->own_name;
        own.game_name = "Game";
        own.acc_udp = true;
        own.acc_line_type = own.udp_acc_line_type = kLine;
        ProcessAccConfig other;
        other.str_process_name = "other";
        other.game_name = "Game";
        other.acc_udp = false;
        other.acc_icmp = true;
        other.icmp_acc_line_type = kLine;
        other.icmp_acc_ip.push_back({net(kAccPing), 0xffffffffu});
        acc::map_ret_best_line_server best;
        best[kLine].ip = net(kRelayHost);
        best[kLine].port = kCtrlPort;
        best[kLine].line = kLine;
        const std::uint32_t local = vlab::ipv4(vlab::kClientAddr);
        EXPECT_EQ(lab.client().in([&] {
            return process_acc_info_mgr::instance().init({{w->own_name, own}}, other, {kLine}, best,
                                                         local, "");
        }),
                  0);
        EXPECT_EQ(lab.client().in([&] {
            int r = sock_dispatcher::instance().iInit(htonl(INADDR_LOOPBACK), local, 1 << 30,
                                                      1 << 30, record_unacc, w->adapter);
            if (r == 0)
                r = sock_start([](const std::uint8_t* p, std::size_t n) { capture().push(p, n); });
            return r;
        }),
                  0);
        g_world = w;
    }

    void SetUp() override {
        if (!g_world->lab) {
            if (vlab::under_ci())
                FAIL() << "network lab cannot be built under CI: " << g_world->why;
            GTEST_SKIP() << "network lab not available: " << g_world->why;
        }
        // Each case judges the direct sends of its own flows.
        std::lock_guard<std::mutex> lock(g_unacc_mutex);
        g_unacc.clear();
    }

    vlab::Lab& lab() { return *g_world->lab; }
    peers::UdpRelay& relay() { return g_world->relay; }

    // A socket of this program in "client" holding port `port` (the
    // application's socket that the owner lookup finds).
    int own_port(std::uint16_t* port) {
        return lab().client().in([port] {
            int fd = bound_udp(0, 0);
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            *port = ntohs(a.sin_port);
            return fd;
        });
    }

    static void inject(const Bytes& packet) { sock_net_if_input(packet.data(), packet.size()); }

    static std::optional<Capture::Timed> udp_back(std::uint32_t from, std::uint16_t from_port,
                                                  std::uint16_t to_port,
                                                  std::chrono::milliseconds t = 3000ms) {
        return capture().take(
            [&](const Packet& p) {
                return p.proto == 17 && p.src == from && p.dst == kApp && p.sport() == from_port &&
                       p.dport() == to_port;
            },
            t);
    }

    // The relay node serves every case of the program: src_port (non-zero)
    // keeps only the datagrams of that application socket.
    std::vector<peers::SeenRelayDatagram> relayed_to(const std::string& dest, std::size_t n,
                                                     std::uint16_t src_port = 0) {
        for (int k = 0; k < 150; ++k) {
            std::vector<peers::SeenRelayDatagram> out;
            for (const auto& d : relay().datagrams())
                if (d.destination == dest && (src_port == 0 || d.src_port == src_port))
                    out.push_back(d);
            if (out.size() >= n)
                return out;
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
};

Bytes udp_data(const Packet& p) {
    return Bytes(p.payload.begin() + 8, p.payload.end());
}

}  // namespace

// A flow of this program: one owner lookup, the datagrams sent meanwhile wait
// behind it and go out in order, relayed with type 1 to the destination, and
// the echoes come back from the destination.
TEST_F(UdpIcmpPathTest, OwnedFlowRelayedInOrderAfterOneLookup) {
    test_log::LogMark mark;
    std::uint16_t port = 0;
    int app = own_port(&port);
    ASSERT_GE(app, 0);
    for (const char* text : {"one", "two", "three"})
        inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text(text)));
    for (const char* text : {"one", "two", "three"}) {
        auto back = udp_back(kServer, kEchoPort, port);
        ASSERT_TRUE(back) << text << mark.since() << " relayed " << relay().datagrams().size()
                          << " returned " << relay().replies_returned() << " echo "
                          << g_world->echo->received();
        EXPECT_EQ(udp_data(back->packet), testpkt::text(text));
    }
    auto seen = relayed_to("203.0.113.10:7000", 3, port);
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].type, 1);
        EXPECT_EQ(seen[i].src_port, port);
    }
    EXPECT_EQ(seen[0].payload, testpkt::text("one"));
    EXPECT_EQ(seen[1].payload, testpkt::text("two"));
    EXPECT_EQ(seen[2].payload, testpkt::text("three"));
    const std::string local =
        "udp local:10.6.6.8:" + std::to_string(port) + " find process " + g_world->own_name + " !";
    EXPECT_EQ(mark.count(local), 1u);
    EXPECT_EQ(mark.count("udp req recode acc:1 local:10.6.6.8:" + std::to_string(port)), 1u);
    EXPECT_FALSE(unacc_called_with(kServer));
    close(app);
}

// A relayed session's socket takes datagrams from the line server's relay
// address alone: another wan host sending it a well-formed relay reply
// reaches nobody.
TEST_F(UdpIcmpPathTest, RelayedSessionHearsOnlyItsLine) {
    std::uint16_t port = 0;
    int app = own_port(&port);
    inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text("first")));
    ASSERT_TRUE(udp_back(kServer, kEchoPort, port));
    auto seen = relayed_to("203.0.113.10:7000", 1);
    std::string engine_end;
    for (const auto& d : seen)
        if (d.src_port == port)
            engine_end = d.peer;
    ASSERT_FALSE(engine_end.empty());
    const std::uint16_t engine_port =
        static_cast<std::uint16_t>(std::stoi(engine_end.substr(engine_end.rfind(':') + 1)));
    lab().wan().in([engine_port] {
        int fd = bound_udp(kServer, 0);
        std::uint8_t forged[13] = {1, 203, 0, 113, 99, 0x1f, 0x40, 0, 0, 'f', 'a', 'k', 'e'};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = vlab::ipv4(vlab::kClientAddr);
        to.sin_port = htons(engine_port);
        sendto(fd, forged, sizeof(forged), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(fd);
        return 0;
    });
    EXPECT_FALSE(udp_back(ip(203, 0, 113, 99), 8000, port, 300ms));
    inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text("second")));
    auto back = udp_back(kServer, kEchoPort, port);
    ASSERT_TRUE(back);
    EXPECT_EQ(udp_data(back->packet), testpkt::text("second"));
    close(app);
}

// A flow no process owns meets no rule: direct from the physical address,
// the reply from the destination. It changes no route (a sender that closes
// its socket at once is never found, and the host route would send the
// acting user's later flows to the destination past the adapter).
TEST_F(UdpIcmpPathTest, UnownedFlowGoesDirect) {
    test_log::LogMark mark;
    const std::uint16_t port = 40001;
    const std::size_t unacc = unacc_calls_with(kServer);
    inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text("direct")));
    auto back = udp_back(kServer, kEchoPort, port);
    ASSERT_TRUE(back);
    EXPECT_EQ(udp_data(back->packet), testpkt::text("direct"));
    EXPECT_EQ(unacc_calls_with(kServer), unacc);
    EXPECT_TRUE(mark.has("udp req acc:0 local:10.6.6.8:40001 des:203.0.113.10:7000"));
    EXPECT_TRUE(mark.has("get_process_info local_ip=10.6.6.8 local_port=40001"));
}

// A socket of another user held by this very program, whose name has a rule
// that accelerates: the engine acts for this program's user alone, so the
// datagram and the DNS query go direct, the rule never consulted, and the
// query's answer teaches the TCP path nothing.
TEST_F(UdpIcmpPathTest, AnotherUsersFlowGoesDirectWhateverItsProgram) {
    constexpr uid_t kOther = 64873;
    struct Case {
        const char* what;
        std::uint32_t server;
        std::uint16_t port;
        Bytes payload;
    };
    for (const Case& c :
         {Case{"datagram", kServer, kEchoPort, testpkt::text("not mine")},
          Case{"dns query", kServer, 53, dns_query(0x4343, "theirs.example.org")}}) {
        SCOPED_TRACE(c.what);
        test_log::LogMark mark;
        std::uint16_t port = 0;
        const int app = lab().client().in([&port] {
            syscall(SYS_setfsuid, kOther);
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            syscall(SYS_setfsuid, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            socklen_t len = sizeof(a);
            bind(fd, reinterpret_cast<sockaddr*>(&a), len);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
            return fd;
        });
        ASSERT_GE(app, 0);
        const std::size_t unacc = unacc_calls_with(c.server);
        inject(testpkt::udp(kApp, port, c.server, c.port, c.payload));
        auto back = udp_back(c.server, c.port, port);
        ASSERT_TRUE(back) << mark.since();
        // Not the acting user's: no host route sends the acting user's later
        // flows to that destination past the adapter.
        EXPECT_EQ(unacc_calls_with(c.server), unacc);
        EXPECT_TRUE(mark.has("is a socket of user " + std::to_string(kOther) +
                             ", not of this engine's user 0: not accelerated"))
            << mark.since();
        EXPECT_FALSE(mark.has("find process " + g_world->own_name)) << mark.since();
        for (const auto& d : relay().datagrams())
            EXPECT_NE(d.src_port, port);
        std::set<std::string> domains;
        DomainResolveResultMgr::instance().get_domains(net(ip(192, 0, 2, 55)), &domains);
        EXPECT_FALSE(domains.count("theirs.example.org"));
        close(app);
    }
}

// A session of this program's socket, relayed; the socket closes and a
// socket of another user takes its port. Once the application has been
// silent longer than the re-check interval (the precondition, not a wait for
// an event), the next datagram's owner is asked again: the other user's
// datagram and DNS query go direct, never on the session to the line.
TEST_F(UdpIcmpPathTest, SessionServesOnlyTheSocketThatOpenedIt) {
    constexpr uid_t kOther = 64875;
    std::uint16_t port = 0;
    const int app = own_port(&port);
    ASSERT_GE(app, 0);
    inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text("mine")));
    ASSERT_TRUE(udp_back(kServer, kEchoPort, port));
    ASSERT_EQ(relayed_to("203.0.113.10:7000", 1, port).size(), 1u);
    close(app);
    const int theirs = lab().client().in([port] {
        syscall(SYS_setfsuid, kOther);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        syscall(SYS_setfsuid, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    });
    ASSERT_GE(theirs, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kOwnerRecheckMs + 50));
    test_log::LogMark mark;
    const std::size_t unacc = unacc_calls_with(kServer);
    inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text("theirs")));
    ASSERT_TRUE(udp_back(kServer, kEchoPort, port)) << mark.since();
    inject(testpkt::udp(kApp, port, kServer, 53, dns_query(0x4545, "taken.example.org")));
    ASSERT_TRUE(udp_back(kServer, 53, port)) << mark.since();
    EXPECT_TRUE(
        mark.has("udp local:10.6.6.8:" + std::to_string(port) + " is held by another socket now"))
        << mark.since();
    EXPECT_TRUE(mark.has("is a socket of user " + std::to_string(kOther))) << mark.since();
    std::size_t relayed = 0;
    for (const auto& d : relay().datagrams())
        relayed += d.src_port == port ? 1 : 0;
    EXPECT_EQ(relayed, 1u) << mark.since();
    EXPECT_EQ(unacc_calls_with(kServer), unacc);
    close(theirs);
}

// Another user's socket shares this program's port through SO_REUSEADDR
// (which this program's socket has) and sends from it, to a destination the
// session never had and, after the re-check interval, to the session's own:
// bound to the adapter (found by the look-up that names the adapter), or
// bound to no link and no address while this program's socket is bound to
// the adapter's address (the kernel's look-up names this program's, the
// better match: the port's other holder decides). None of its datagrams goes
// on the line; each is answered direct. With it gone, this program's
// datagrams are relayed again.
TEST_F(UdpIcmpPathTest, SocketSharingThePortOfAnotherUserIsNeverRelayed) {
    constexpr uid_t kOther = 64876;
    struct Case {
        const char* what;
        bool bound_to_adapter;
        bool mine_on_the_address;
    };
    for (const Case& c :
         {Case{"bound to the adapter", true, false}, Case{"bound to no link", false, true}}) {
        SCOPED_TRACE(c.what);
        std::uint16_t port = 0;
        const int mine = lab().client().in([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            // The adapter's address is not on any link of the lab's client.
            setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on));
            sockaddr_in a = make_sockaddr(c.mine_on_the_address ? kApp : 0, 0);
            socklen_t len = sizeof(a);
            bind(fd, reinterpret_cast<sockaddr*>(&a), len);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
            return fd;
        });
        ASSERT_GE(mine, 0);
        inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text("mine")));
        ASSERT_TRUE(udp_back(kServer, kEchoPort, port));
        ASSERT_EQ(relayed_to("203.0.113.10:7000", 1, port).size(), 1u);

        const int theirs = lab().client().in([&] {
            syscall(SYS_setfsuid, kOther);
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            syscall(SYS_setfsuid, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            if (c.bound_to_adapter)
                setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kAdapterLink,
                           static_cast<socklen_t>(std::strlen(kAdapterLink)));
            const sockaddr_in a = make_sockaddr(0, port);
            if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        });
        ASSERT_GE(theirs, 0) << std::strerror(errno);
        test_log::LogMark mark;
        const std::size_t unacc = unacc_calls_with(kServer);
        inject(testpkt::udp(kApp, port, kServer, 53, dns_query(0x4646, "rider.example.org")));
        ASSERT_TRUE(udp_back(kServer, 53, port)) << mark.since();
        std::this_thread::sleep_for(std::chrono::milliseconds(kOwnerRecheckMs + 50));
        for (int i = 0; i < 3; ++i) {
            inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text("rider")));
            ASSERT_TRUE(udp_back(kServer, kEchoPort, port)) << mark.since();
        }
        EXPECT_TRUE(mark.has(c.bound_to_adapter ? "is a socket of user " + std::to_string(kOther)
                                                : "shares its port with a socket of user " +
                                                      std::to_string(kOther)))
            << mark.since();
        std::size_t relayed = 0;
        for (const auto& d : relay().datagrams())
            relayed += d.src_port == port ? 1 : 0;
        EXPECT_EQ(relayed, 1u) << mark.since();
        EXPECT_EQ(unacc_calls_with(kServer), unacc);

        close(theirs);
        std::this_thread::sleep_for(std::chrono::milliseconds(kOwnerRecheckMs + 50));
        inject(testpkt::udp(kApp, port, kServer, kEchoPort, testpkt::text("mine again")));
        ASSERT_TRUE(udp_back(kServer, kEchoPort, port)) << mark.since();
        EXPECT_EQ(relayed_to("203.0.113.10:7000", 2, port).size(), 2u) << mark.since();
        close(mine);
    }
}

// DNS through the line: an A query to 8.8.8.8 goes with type 2 (the line
// answers it), one to a public server with type 1 to that server; both
// answers reach the application from the server it asked, and their
// addresses are recorded for the TCP path.
TEST_F(UdpIcmpPathTest, AcceleratedDnsAnsweredFromTheServerAsked) {
    struct Case {
        std::uint32_t server;
        int type;
        std::string name;
        std::string relayed_to;
        bool line_resolved;
    };
    for (const Case& c : {Case{kGoogle, 2, "game.example.org", "8.8.8.8:53", false},
                          Case{kServer, 1, "two.example.org", "203.0.113.10:53", true}}) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        int app = own_port(&port);
        const Bytes query = dns_query(0x4242, c.name);
        inject(testpkt::udp(kApp, port, c.server, 53, query));
        auto back = udp_back(c.server, 53, port);
        ASSERT_TRUE(back);
        const Bytes answer = udp_data(back->packet);
        ASSERT_GT(answer.size(), query.size());
        EXPECT_EQ(answer[0], 0x42);
        auto seen = relayed_to(c.relayed_to, 1);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().type, c.type);
        EXPECT_EQ(seen.back().payload, query);
        EXPECT_EQ(AccDomainSet::instance().contains(c.name), c.line_resolved);
        std::set<std::string> domains;
        DomainResolveResultMgr::instance().get_domains(net(ip(192, 0, 2, 55)), &domains);
        EXPECT_TRUE(domains.count(c.name));
        close(app);
    }
}

// A direct query to 8.8.8.8 is sent to 8.8.4.4, and its answer reaches the
// application from 8.8.8.8, the address its resolver is connected to.
TEST_F(UdpIcmpPathTest, DirectQueryTo8888AnsweredFrom8888) {
    test_log::LogMark mark;
    const std::uint16_t port = 40002;
    const int before = g_world->google_dns->received();
    const std::size_t unacc = unacc_calls_with(kGoogleOther);
    inject(testpkt::udp(kApp, port, kGoogle, 53, dns_query(7, "direct.example.net")));
    auto back = udp_back(kGoogle, 53, port);
    ASSERT_TRUE(back);
    EXPECT_EQ(g_world->google_dns->received(), before + 1);
    EXPECT_EQ(unacc_calls_with(kGoogleOther), unacc);  // nobody's flow: no host route
    EXPECT_TRUE(
        mark.has("DNS resp direct.example.net domain_ip:192.0.2.55- req_type:1 "
                 "req_domain:direct.example.net srvip:8.8.4.4 srcport:53 acc:0"));
    EXPECT_FALSE(udp_back(kGoogleOther, 53, port, 100ms));
}

namespace {

// A raw ICMP socket of `uid` in "client", held by a process of its own (as a
// ping of that user holds it) until destroyed.
class RawIcmpSocketOf {
public:
    RawIcmpSocketOf(vlab::Namespace& ns, uid_t uid) {
        int ready[2], done[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0)
            return;
        pid_ = ns.in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            close(done[1]);
            syscall(SYS_setfsuid, uid);
            const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
            char byte;
            (void)!read(done[0], &byte, 1);
            _exit(0);
        });
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        char byte = 0;
        ok_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
    }
    ~RawIcmpSocketOf() {
        if (done_ >= 0)
            close(done_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool ok_ = false;
};

}  // namespace

// A ping to an accelerated destination is answered when the line answers
// its probe: an echo reply with the request's own id, sequence and data,
// from the destination, after the line's delay. The application's raw
// socket is this program's (the user the engine acts for).
TEST_F(UdpIcmpPathTest, PingAnsweredThroughTheLine) {
    const int app =
        lab().client().in([] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    ASSERT_GE(app, 0);
    const Bytes data = testpkt::text("through the line");
    for (std::uint16_t seq = 1; seq <= 3; ++seq) {
        SCOPED_TRACE(seq);
        const auto sent = std::chrono::steady_clock::now();
        inject(testpkt::ipv4(kApp, kAccPing, 1, testpkt::icmp_echo(8, 0x3131, seq, data)));
        auto back = capture().take(
            [](const Packet& p) { return p.proto == 1 && p.src == kAccPing && p.dst == kApp; });
        ASSERT_TRUE(back);
        const Packet& p = back->packet;
        EXPECT_EQ(p.payload[0], 0);
        EXPECT_EQ(testpkt::get16(p.payload, 4), 0x3131);
        EXPECT_EQ(testpkt::get16(p.payload, 6), seq);
        EXPECT_EQ(Bytes(p.payload.begin() + 8, p.payload.end()), data);
        EXPECT_EQ(testpkt::checksum(p.payload.data(), p.payload.size()), 0);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(back->at - sent).count();
        EXPECT_GE(elapsed, kIcmpDelayMs * 1000);
        std::printf("accelerated ping %u: %.3f ms for an imposed %d ms\n",
                    static_cast<unsigned>(seq), elapsed / 1000.0, kIcmpDelayMs);
    }
    ASSERT_FALSE(relay().probes().empty());
    EXPECT_EQ(relay().probes().back().line, kLine);
    EXPECT_EQ(relay().probes().back().destination, "203.0.113.30:0");
    close(app);
}

// The same ping while another user also holds a raw ICMP socket: the echo
// may be that user's, so it is never taken to the line (the default rule
// would accelerate it); it goes direct, and the destination's own reply
// comes back.
TEST_F(UdpIcmpPathTest, PingThatMayBeAnotherUsersGoesDirect) {
    const int app =
        lab().client().in([] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    ASSERT_GE(app, 0);
    RawIcmpSocketOf other(lab().client(), 64872);
    ASSERT_TRUE(other.ok());
    test_log::LogMark mark;
    const std::size_t probes = relay().probes().size();
    const std::size_t unacc = unacc_calls_with(kAccPing);
    const Bytes data = testpkt::text("not through the line");
    inject(testpkt::ipv4(kApp, kAccPing, 1, testpkt::icmp_echo(8, 0x3232, 1, data)));
    auto back = capture().take([](const Packet& p) {
        return p.proto == 1 && p.src == kAccPing && p.dst == kApp && p.payload[0] == 0;
    });
    ASSERT_TRUE(back) << mark.since();
    EXPECT_EQ(testpkt::get16(back->packet.payload, 4), 0x3232);
    EXPECT_TRUE(mark.has("new icmp ping to 203.0.113.30:0 not acc")) << mark.since();
    EXPECT_TRUE(mark.has("may be of user 64872, not of this engine's user 0")) << mark.since();
    EXPECT_EQ(unacc_calls_with(kAccPing), unacc);
    EXPECT_EQ(relay().probes().size(), probes);
    close(app);
}

// A ping to any other destination leaves from a raw socket bound to the
// physical address; the destination's own reply comes back.
TEST_F(UdpIcmpPathTest, DirectPingThroughTheRawSocket) {
    // The application's raw socket, of the acting user (this program's):
    // its direct echo routes the destination past the adapter.
    const int app =
        lab().client().in([] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    ASSERT_GE(app, 0);
    test_log::LogMark mark;
    const Bytes data = testpkt::text("direct ping");
    inject(testpkt::ipv4(kApp, kDirectPing, 1, testpkt::icmp_echo(8, 0x4141, 1, data)));
    auto back = capture().take([](const Packet& p) {
        return p.proto == 1 && p.src == kDirectPing && p.dst == kApp && p.payload[0] == 0;
    });
    ASSERT_TRUE(back);
    EXPECT_EQ(testpkt::get16(back->packet.payload, 4), 0x4141);
    EXPECT_EQ(Bytes(back->packet.payload.begin() + 8, back->packet.payload.end()), data);
    EXPECT_TRUE(unacc_called_with(kDirectPing));
    EXPECT_TRUE(mark.has("new icmp ping to 203.0.113.20:0 not acc"));
    close(app);
}

// Another program of the machine sending the listeners headed datagrams
// (as the stack port, as the owner lookup, as the provider) is refused: the
// destinations see nothing.
TEST_F(UdpIcmpPathTest, ForgedLocalSendersAreRefused) {
    test_log::LogMark mark;
    const DispatcherListeners l = dispatcher_listeners();
    const int echoes = g_world->relay.datagrams().size();
    int status = lab().client().in([l] {
        pid_t child = fork();
        if (child == 0) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            for (std::uint8_t flag : {0, 1, 2, 3}) {
                std::uint8_t d[300] = {};
                transfer_header h{};
                h.flag = flag;
                h.src_ip = htonl(kApp);
                h.src_port = htons(41000 + flag);
                h.dst_ip = htonl(kServer);
                h.dst_port = htons(kEchoPort);
                std::strcpy(h.process_name, "forged");
                std::memcpy(d, &h, sizeof(h));
                for (const ListenerAddress& to : {l.udp, l.icmp}) {
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_addr.s_addr = to.ip;
                    a.sin_port = to.port;
                    sendto(fd, d, sizeof(d), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
                }
            }
            _exit(0);
        }
        int st = -1;
        waitpid(child, &st, 0);
        return st;
    });
    ASSERT_EQ(status, 0);
    // Both refusals are logged (each path at its own pace: a slow build waits).
    for (int i = 0; i < 100 && !(mark.has("udp datagram flag 0 from 127.0.0.1:") &&
                                 mark.has("icmp datagram flag 0 from 127.0.0.1:"));
         ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);  // and nothing else follows
    EXPECT_TRUE(mark.has("udp datagram flag 0 from 127.0.0.1:")) << mark.since();
    EXPECT_TRUE(mark.has("refused: not the stack port's transfer socket"));
    EXPECT_TRUE(mark.has("icmp datagram flag 0 from 127.0.0.1:"));
    EXPECT_FALSE(mark.has("find process forged"));
    EXPECT_FALSE(mark.has("local_port=41000"));
    EXPECT_EQ(static_cast<int>(g_world->relay.datagrams().size()), echoes);
    for (std::uint16_t p = 41000; p < 41004; ++p)
        EXPECT_FALSE(udp_back(kServer, kEchoPort, p, 10ms));
}

namespace {

// The ICMP path driven directly: sends are recorded, the stack port's check
// is passed, so ids, the answer check and the raw reader can be fed exactly.
class RecordingIcmp : public IcmpDispatcher {
public:
    using IcmpDispatcher::IcmpDispatcher;
    struct Sent {
        int fd;
        Bytes data;
        sockaddr_in to;
    };
    std::vector<Sent> sent;

protected:
    void send_datagram(int fd, const std::uint8_t* data, std::size_t length,
                       const sockaddr_in& to) override {
        sent.push_back({fd, Bytes(data, data + length), to});
    }
    bool stack_sender_allowed(const sockaddr_in&) override { return true; }
    // Whose echoes these are is the owner lookup's matter (its own cases).
    bool echo_of_acting_user(std::uint32_t, std::uint16_t) override { return true; }
};

Bytes headed_echo(std::uint32_t dst, std::uint16_t id, const Bytes& data) {
    transfer_header h{};
    h.src_ip = net(kApp);
    h.dst_ip = net(dst);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
    Bytes d(p, p + sizeof(h));
    Bytes m = testpkt::icmp_echo(8, id, 1, data);
    d.insert(d.end(), m.begin(), m.end());
    d.resize(kUdpDatagramBuffer);
    return d;
}

sockaddr_in loopback_from(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

// Ids count from the injected counter and wrap from 65535 to 0; answers are
// taken only from the line server the probe went to; direct requests leave
// with the raw socket's own id, which replies get back; a raw packet with IP
// options is read from behind its whole header.
TEST_F(UdpIcmpPathTest, IcmpIdsAnswersAndIpOptions) {
    const std::uint16_t generation = sock_dispatcher::instance().generation();
    auto path = lab().client().in([generation] {
        int listener = bound_udp(ip(127, 0, 0, 1), 0);
        int acc = bound_udp(ip(127, 0, 0, 1), 0);
        return std::make_unique<RecordingIcmp>(listener, acc, generation);
    });
    path->set_request_counter(65534);
    const std::size_t header_bytes = kTransferHeaderSize + 8;
    for (int i = 0; i < 3; ++i) {
        Bytes d = headed_echo(kAccPing, 0x99, testpkt::text("x"));
        path->on_request(d.data(), header_bytes + 1, loopback_from(5000));
    }
    ASSERT_EQ(path->sent.size(), 3u);
    const std::uint16_t expected[] = {65535, 0, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes& m = path->sent[i].data;
        ASSERT_EQ(m.size(), kRelayIcmpMessageSize);
        EXPECT_EQ(m[0], 9);
        EXPECT_EQ(m[1] | (m[2] << 8), expected[i]);
        EXPECT_EQ(m[3] | (m[4] << 8), kLine);
        EXPECT_EQ(path->sent[i].to.sin_addr.s_addr, net(kRelayHost));
        EXPECT_EQ(ntohs(path->sent[i].to.sin_port), relay().port());
    }
    EXPECT_EQ(path->sessions(), 3u);

    // The answer for id 0: from a stranger it is ignored, from the line it
    // becomes the echo reply (twice for two answers).
    std::uint8_t answer[9];
    write_relay_icmp_message(answer, 0, kLine, net(kAccPing));
    sockaddr_in line = path->sent[1].to;
    sockaddr_in stranger = line;
    stranger.sin_port = htons(static_cast<std::uint16_t>(ntohs(line.sin_port) + 1));
    path->sent.clear();
    path->on_answer(answer, sizeof(answer), stranger);
    EXPECT_TRUE(path->sent.empty());
    path->on_answer(answer, sizeof(answer), line);
    path->on_answer(answer, sizeof(answer), line);
    ASSERT_EQ(path->sent.size(), 2u);
    const Bytes& reply = path->sent[0].data;
    ASSERT_EQ(reply.size(), header_bytes + 1);
    transfer_header h;
    std::memcpy(&h, reply.data(), sizeof(h));
    EXPECT_EQ(h.src_ip, net(kAccPing));
    EXPECT_EQ(h.dst_ip, net(kApp));
    EXPECT_EQ(reply[kTransferHeaderSize], 0);
    EXPECT_EQ(testpkt::checksum(reply.data() + kTransferHeaderSize, 9), 0);
    EXPECT_EQ(ntohs(path->sent[0].to.sin_port), 5000);

    // A direct request leaves the raw socket with an id of the socket's own
    // (the application ignores the kernel's copy of the reply); the reply to
    // it, and an error quoting it, get the application's id back.
    path->sent.clear();
    lab().client().in([&] {
        Bytes direct = headed_echo(kDirectPing, 0x4242, testpkt::text("d"));
        path->on_request(direct.data(), header_bytes + 1, loopback_from(5000));
        return 0;
    });
    ASSERT_EQ(path->sent.size(), 1u);
    const Bytes out = path->sent[0].data;
    ASSERT_EQ(out.size(), 9u);
    const std::uint16_t sent_id = testpkt::get16(out, 4);
    EXPECT_NE(sent_id, 0x4242);
    EXPECT_EQ(testpkt::checksum(out.data(), out.size()), 0);
    EXPECT_EQ(Bytes(out.begin() + 6, out.end()), Bytes({0, 1, 'd'}));
    const Bytes unreachable_quote = testpkt::ipv4(ip(198, 51, 100, 2), kDirectPing, 1, out);
    Bytes unreachable = {3, 1, 0, 0, 0, 0, 0, 0};
    unreachable.insert(unreachable.end(), unreachable_quote.begin(), unreachable_quote.end());
    testpkt::put16(unreachable, 2, testpkt::checksum(unreachable.data(), unreachable.size()));
    for (const Bytes& m : {testpkt::icmp_echo(0, sent_id, 1, testpkt::text("d")), unreachable}) {
        const Bytes pkt = testpkt::ipv4(kDirectPing, ip(198, 51, 100, 2), 1, m);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = net(kDirectPing);
        Bytes buffer(kUdpDatagramBuffer);
        std::copy(pkt.begin(), pkt.end(), buffer.begin() + (kTransferHeaderSize - 20));
        path->sent.clear();
        path->on_raw_packet(net(kApp), buffer.data(), pkt.size(), from);
        ASSERT_EQ(path->sent.size(), 1u);
        const Bytes back(path->sent[0].data.begin() + kTransferHeaderSize,
                         path->sent[0].data.end());
        ASSERT_EQ(back.size(), m.size());
        const std::size_t id_at = m[0] == 0 ? 4 : 8 + 20 + 4;
        EXPECT_EQ(testpkt::get16(back, id_at), 0x4242);
        EXPECT_EQ(testpkt::checksum(back.data(), back.size()), 0);
    }
    // A raw packet whose IPv4 header carries 4 bytes of options.
    Bytes buffer(kUdpDatagramBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = net(kDirectPing);
    path->sent.clear();
    const Bytes message = testpkt::icmp_echo(0, sent_id, 2, testpkt::text("opt"));
    Bytes packet = testpkt::ipv4(kDirectPing, ip(198, 51, 100, 2), 1, message);
    packet.insert(packet.begin() + 20, {1, 1, 1, 0});  // NOP, NOP, NOP, end of options
    packet[0] = 0x46;
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy(packet.begin(), packet.end(), buffer.begin() + (kTransferHeaderSize - 20));
    path->on_raw_packet(net(kApp), buffer.data(), packet.size(), from);
    ASSERT_EQ(path->sent.size(), 1u);
    EXPECT_EQ(Bytes(path->sent[0].data.begin() + kTransferHeaderSize, path->sent[0].data.end()),
              testpkt::icmp_echo(0, 0x4242, 2, testpkt::text("opt")));

    // What answers no request of the socket (another program's ping reply)
    // reaches its owner at the physical address already: not passed on.
    path->sent.clear();
    const Bytes other = testpkt::ipv4(kDirectPing, ip(198, 51, 100, 2), 1,
                                      testpkt::icmp_echo(0, 0x77, 1, testpkt::text("x")));
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy(other.begin(), other.end(), buffer.begin() + (kTransferHeaderSize - 20));
    path->on_raw_packet(net(kApp), buffer.data(), other.size(), from);
    EXPECT_TRUE(path->sent.empty());
}

namespace {

// The UDP path driven directly, with owner lookups recorded instead of run.
class RecordingUdp : public UdpDispatcher {
public:
    using UdpDispatcher::UdpDispatcher;
    int lookups = 0;

protected:
    void send_datagram(int, const std::uint8_t*, std::size_t, const sockaddr_in*) override {}
    bool stack_sender_allowed(const sockaddr_in&) override { return true; }
    void start_owner_lookup(const std::uint8_t*, std::size_t) override { ++lookups; }
};

// The UDP path with its sends recorded.
class SendRecordingUdp : public UdpDispatcher {
public:
    using UdpDispatcher::UdpDispatcher;
    std::vector<Bytes> sent;

protected:
    void send_datagram(int, const std::uint8_t* data, std::size_t length,
                       const sockaddr_in*) override {
        sent.emplace_back(data, data + length);
    }
};

}  // namespace

// Replies are made in reused receive slots: what an earlier datagram left in
// front of the reply (another flow's header, its process name, a relay
// header) never reaches the application.
TEST_F(UdpIcmpPathTest, ReplyHeadersCarryNothingOfEarlierDatagrams) {
    const std::uint16_t generation = sock_dispatcher::instance().generation();
    auto path = lab().client().in([generation] {
        return std::make_unique<SendRecordingUdp>(bound_udp(ip(127, 0, 0, 1), 0), generation);
    });
    for (bool accelerate : {false, true}) {
        UdpSession s;
        s.src_ip = net(kApp);
        s.src_port = htons(4242);
        s.reply_ip = htonl(INADDR_LOOPBACK);
        s.reply_port = htons(5000);
        s.accelerate = accelerate;
        Bytes slot(kUdpDatagramBuffer, 0xa5);
        transfer_header earlier{};
        earlier.flag = kTransferFromProvider;
        earlier.reply_ip = net(kApp + 7);
        earlier.process_id = 777;
        std::strcpy(earlier.process_name, "someone-else.exe");
        std::memcpy(slot.data(), &earlier, sizeof(earlier));
        std::size_t received = 4;
        if (accelerate) {
            write_relay_udp_header(slot.data() + kRelayUdpHeaderAt, kRelayUdpDeliver, net(kServer),
                                   htons(kEchoPort), htons(4242));
            received += kRelayUdpHeaderSize;
        }
        std::memcpy(slot.data() + kTransferHeaderSize, "data", 4);
        path->sent.clear();
        path->deliver_reply(s, slot.data(), received, loopback_from(7000));
        ASSERT_EQ(path->sent.size(), 1u) << accelerate;
        const Bytes& reply = path->sent[0];
        ASSERT_EQ(reply.size(), kTransferHeaderSize + 4) << accelerate;
        transfer_header expected{};
        expected.src_ip = accelerate ? net(kServer) : htonl(INADDR_LOOPBACK);
        expected.src_port = accelerate ? htons(kEchoPort) : htons(7000);
        expected.dst_ip = net(kApp);
        expected.dst_port = htons(4242);
        EXPECT_EQ(std::memcmp(reply.data(), &expected, sizeof(expected)), 0) << accelerate;
        EXPECT_EQ(std::string(reply.begin() + kTransferHeaderSize, reply.end()), "data");
    }
}

// A stream of invented sources starts at most 1,024 owner lookups at a time,
// each new source one lookup however many datagrams it sends, and is logged.
TEST_F(UdpIcmpPathTest, OwnerLookupsAreBoundedPerSourceAndInAll) {
    test_log::LogMark mark;
    const std::uint16_t generation = sock_dispatcher::instance().generation();
    auto path = lab().client().in([generation] {
        return std::make_unique<RecordingUdp>(bound_udp(ip(127, 0, 0, 1), 0), generation);
    });
    Bytes d(kUdpDatagramBuffer);
    for (std::uint32_t i = 0; i < kMaxOwnerLookups + 100; ++i) {
        for (int repeat = 0; repeat < 2; ++repeat) {
            transfer_header h{};
            h.src_ip = net(kApp + i);
            h.src_port = htons(1000);
            h.dst_ip = net(kServer);
            h.dst_port = htons(kEchoPort);
            std::memcpy(d.data(), &h, sizeof(h));
            path->on_listener_datagram(d.data(), kTransferHeaderSize + 4, loopback_from(5000));
        }
    }
    EXPECT_EQ(path->lookups, static_cast<int>(kMaxOwnerLookups));
    EXPECT_EQ(path->owner_lookups(), kMaxOwnerLookups);
    EXPECT_TRUE(mark.has("udp owner lookups full (1024)"));
}

namespace {

// The UDP path driven directly: owner lookups are kept, and answered by the
// test as the workers answer them (flag 3 from the lookup socket); session
// sockets are plain unbound sockets and nothing is sent.
class AnsweredUdp : public UdpDispatcher {
public:
    AnsweredUdp(int listener, std::uint16_t generation) : UdpDispatcher(listener, generation) {
        pool_addr_ = loopback_from(6000);
    }
    std::deque<Bytes> asked;
    int started = 0;

    // A datagram from the stack port, 10.6.6.8:port to dst:7000; true when
    // it started an owner lookup (not answered yet).
    bool arrive(std::uint16_t port, std::uint32_t dst) {
        Bytes d(kUdpDatagramBuffer);
        transfer_header h{};
        h.src_ip = net(kApp);
        h.src_port = htons(port);
        h.dst_ip = net(dst);
        h.dst_port = htons(kEchoPort);
        std::memcpy(d.data(), &h, sizeof(h));
        const int before = started;
        on_listener_datagram(d.data(), kTransferHeaderSize + 4, loopback_from(5000));
        return started > before;
    }
    // The same, a lookup it starts answered at once with `owner` (a process
    // name; "" another user's socket).
    void send(std::uint16_t port, std::uint32_t dst, const std::string& owner) {
        if (arrive(port, dst))
            answer(owner);
    }
    // Answers the oldest lookup.
    void answer(const std::string& owner) {
        Bytes d = asked.front();
        asked.pop_front();
        transfer_header h;
        std::memcpy(&h, d.data(), sizeof(h));
        h.flag = kTransferOwnerFound;
        std::memset(h.process_name, 0, sizeof(h.process_name));
        std::memcpy(h.process_name, owner.data(), owner.size());
        std::memcpy(d.data(), &h, sizeof(h));
        d.resize(kUdpDatagramBuffer);
        on_listener_datagram(d.data(), kTransferHeaderSize + 4, pool_addr_);
    }

protected:
    void send_datagram(int, const std::uint8_t*, std::size_t, const sockaddr_in*) override {}
    bool stack_sender_allowed(const sockaddr_in&) override { return true; }
    void start_owner_lookup(const std::uint8_t* datagram, std::size_t length) override {
        ++started;
        asked.emplace_back(datagram, datagram + length);
    }
    int open_session_socket() override { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
};

std::unique_ptr<AnsweredUdp> answered_udp(vlab::Lab& lab) {
    const std::uint16_t generation = sock_dispatcher::instance().generation();
    return lab.client().in([generation] {
        return std::make_unique<AnsweredUdp>(bound_udp(ip(127, 0, 0, 1), 0), generation);
    });
}

}  // namespace

// Sessions of sockets that are not the acting user's (the lookup names no
// process) are few: a stream of them from new ports ends the least recently
// used one for each new one, a busy one stays, and a full table ends one of
// them before it refuses a session of the user's own.
TEST_F(UdpIcmpPathTest, SessionsOfOtherOwnersTakeNoRoomFromTheUsers) {
    test_log::LogMark mark;
    auto path = answered_udp(lab());
    constexpr std::uint16_t kBusy = 19999;
    constexpr std::uint16_t kStream = 20000;
    constexpr std::uint16_t kStreamLength = kMaxUnownedUdpSessions + 300;
    path->send(kBusy, kServer, "");
    for (std::uint16_t i = 0; i < kStreamLength; ++i) {
        path->send(static_cast<std::uint16_t>(kStream + i), kServer, "");
        if (i % 16 == 0)
            path->send(kBusy, kServer, "");  // the one in use keeps its session
        if (i % 64 == 0)
            path->pass(0);
    }
    path->pass(0);
    EXPECT_EQ(path->unowned_sessions(), kMaxUnownedUdpSessions);
    EXPECT_EQ(path->live_sessions(), kMaxUnownedUdpSessions);
    EXPECT_TRUE(mark.has("ended to make room: 256 sessions not of this engine's user"))
        << mark.since();
    // The first of the stream went (its next datagram is a new flow); the
    // busy one never did (asked again, it was found the same).
    EXPECT_TRUE(path->arrive(kStream, kServer));
    path->answer("");
    path->send(kBusy, kServer, "");
    EXPECT_EQ(mark.count("udp local:10.6.6.8:19999 find process"), 1u) << mark.since();
    path->pass(0);

    // The user's own sessions fill the table but for the others' share, the
    // others take their share, and then more of the user's come: each ends
    // one of theirs before any is refused. A fresh dispatcher, and the
    // others' sessions made last, so that none of them reaches its idle time
    // (30 s) however long a loaded machine takes to fill the table.
    path.reset();
    path = answered_udp(lab());
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t want = kMaxUdpSessions + 1024;
    if (files.rlim_cur < want) {
        rlimit raised{want, std::max(files.rlim_max, want)};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "no room for " << want << " descriptors";
    }
    const std::string user = "someone.exe";
    const std::size_t others = kMaxUnownedUdpSessions;
    std::uint16_t port = 30000;
    while (path->live_sessions() + path->pending_sessions() < kMaxUdpSessions - others) {
        path->send(port++, kServer, user);
        if (port % 256 == 0)
            path->pass(0);
    }
    path->pass(0);
    for (std::uint16_t i = 0; i < others; ++i) {
        path->send(static_cast<std::uint16_t>(kStream + i), kServer, "");
        if (i % 64 == 0)
            path->pass(0);
    }
    path->pass(0);
    ASSERT_EQ(path->live_sessions(), kMaxUdpSessions);
    ASSERT_EQ(path->unowned_sessions(), others);
    for (std::size_t i = 0; i < others; ++i) {
        path->send(port++, kServer, user);
        path->pass(0);
    }
    EXPECT_EQ(path->unowned_sessions(), 0u);
    EXPECT_EQ(path->live_sessions(), kMaxUdpSessions);
    EXPECT_FALSE(mark.has("udp session table full")) << "refused while others' sessions were left";
    path->send(port++, kServer, user);
    EXPECT_TRUE(mark.has("udp session table full (8192 sessions)"));
    path.reset();
    setrlimit(RLIMIT_NOFILE, &files);
}

// A session in steady use asks for its owner again at least every
// kOwnerRecheckBusyMs and before its first datagram to a new destination,
// not only after a pause: a socket of another user that took the port while
// datagrams kept coming ends the session at that lookup.
TEST_F(UdpIcmpPathTest, BusySessionAsksForItsOwnerAgain) {
    using Clock = std::chrono::steady_clock;
    test_log::LogMark mark;
    auto path = answered_udp(lab());
    constexpr std::uint16_t kPort = 41000;
    const std::string user = "someone.exe";
    auto quick = [](Clock::time_point since) {
        return Clock::now() - since < std::chrono::milliseconds(kOwnerRecheckMs - 20);
    };
    path->send(kPort, kServer, user);
    ASSERT_EQ(path->started, 1);
    // A destination it has sent to, soon after: no lookup (where the
    // machine let the test be quick enough for the rule to apply).
    Clock::time_point at = Clock::now();
    const bool asked = path->arrive(kPort, kServer);
    if (quick(at))
        EXPECT_FALSE(asked);
    if (asked)
        path->answer(user);
    // A new destination: asked at once, then known.
    at = Clock::now();
    ASSERT_TRUE(path->arrive(kPort, kDirectPing));
    path->answer(user);
    at = Clock::now();
    const bool again = path->arrive(kPort, kDirectPing);
    if (quick(at))
        EXPECT_FALSE(again);
    if (again)
        path->answer(user);

    // Steady datagrams every 20 ms to known destinations: the owner is asked
    // again while no pause came. That lookup finds another user's socket:
    // the session ends and the datagrams go on a session of their own.
    bool busy_recheck = false;
    Clock::time_point previous = Clock::now();
    const Clock::time_point steady = previous;
    while (!busy_recheck && Clock::now() - steady < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool paused = !quick(previous);
        previous = Clock::now();
        if (!path->arrive(kPort, kServer))
            continue;
        if (paused) {
            path->answer(user);  // asked after a pause of the loaded machine
            continue;
        }
        busy_recheck = true;
        path->answer("");
    }
    ASSERT_TRUE(busy_recheck) << "the owner of a busy session was never asked again";
    EXPECT_TRUE(mark.has("udp local:10.6.6.8:41000 is held by another socket now")) << mark.since();
    path->pass(0);
    EXPECT_EQ(path->unowned_sessions(), 1u) << mark.since();
    EXPECT_EQ(path->live_sessions(), 1u);
}

TEST(RelayUdpHeader, BytesAsTheLineReadsThem) {
    std::uint8_t h[kRelayUdpHeaderSize];
    write_relay_udp_header(h, kRelayUdpDeliver, inet_addr("203.0.113.5"), htons(53), htons(999));
    const std::uint8_t expected[] = {0x01, 0xCB, 0x00, 0x71, 0x05, 0x00, 0x35, 0x03, 0xE7};
    EXPECT_EQ(0, std::memcmp(h, expected, sizeof(h)));
    std::uint8_t m[kRelayIcmpMessageSize];
    write_relay_icmp_message(m, 1, 3, inet_addr("198.51.100.7"));
    const std::uint8_t icmp[] = {0x09, 0x01, 0x00, 0x03, 0x00, 0xC6, 0x33, 0x64, 0x07};
    EXPECT_EQ(0, std::memcmp(m, icmp, sizeof(m)));
    EXPECT_EQ(udp_flow_key(0x01020304, 0x0506), 0x010203040506ull);
}

TEST(DomainResolveResultMgr, RecordsEachDomainOncePerAddress) {
    char slots[kDnsAnswerSlots][kDnsAnswerSlotSize] = {};
    std::strcpy(slots[0], "192.0.2.201");
    std::strcpy(slots[1], "192.0.2.202");
    EXPECT_EQ(join_dns_answers(2, slots), "192.0.2.201-192.0.2.202-");
    EXPECT_EQ(join_dns_answers(0, slots), "");
    DomainResolveResultMgr::instance().add(2, slots, "One.Example");
    DomainResolveResultMgr::instance().add(1, slots, "one.example");
    DomainResolveResultMgr::instance().add(1, slots, "two.example");
    std::set<std::string> d;
    DomainResolveResultMgr::instance().get_domains(inet_addr("192.0.2.201"), &d);
    EXPECT_EQ(d, (std::set<std::string>{"one.example", "two.example"}));
    DomainResolveResultMgr::instance().get_domains(inet_addr("192.0.2.202"), &d);
    EXPECT_EQ(d, (std::set<std::string>{"one.example"}));
    DomainResolveResultMgr::instance().get_domains(inet_addr("192.0.2.203"), &d);
    EXPECT_TRUE(d.empty());
}

namespace {

sockaddr_in loopback_socket(int fd, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

}  // namespace

// A transfer socket of this process is let through and remembered; another
// process's socket is refused; once this process's socket is gone and
// another process holds its port, the next check after the pause refuses it.
TEST(OwnSenderCheck, FollowsTheSocketNotThePort) {
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in listen_at = loopback_socket(listener, 0);
    int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in own_at = loopback_socket(own, 0);
    ASSERT_EQ(connect(own, reinterpret_cast<const sockaddr*>(&listen_at), sizeof(listen_at)), 0);
    OwnSenderCheck check;
    EXPECT_TRUE(check.allowed(own_at, listen_at));
    close(own);

    // A child takes the freed port (and one more), connected to the listener.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        int a = socket(AF_INET, SOCK_DGRAM, 0);
        int b = socket(AF_INET, SOCK_DGRAM, 0);
        loopback_socket(a, ntohs(own_at.sin_port));
        connect(a, reinterpret_cast<const sockaddr*>(&listen_at), sizeof(listen_at));
        const sockaddr_in other = loopback_socket(b, 0);
        connect(b, reinterpret_cast<const sockaddr*>(&listen_at), sizeof(listen_at));
        [[maybe_unused]] ssize_t w = write(ready[1], &other, sizeof(other));
        char c;
        [[maybe_unused]] ssize_t r = read(done[0], &c, 1);
        _exit(0);
    }
    sockaddr_in other{};
    ASSERT_EQ(read(ready[0], &other, sizeof(other)), static_cast<ssize_t>(sizeof(other)));
    EXPECT_FALSE(check.allowed(other, listen_at));
    std::this_thread::sleep_for(std::chrono::milliseconds(kOwnSenderRecheckMs + 100));
    EXPECT_FALSE(check.allowed(own_at, listen_at));
    EXPECT_FALSE(check.allowed(own_at, listen_at));
    [[maybe_unused]] ssize_t w = write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1], listener})
        close(fd);
}
