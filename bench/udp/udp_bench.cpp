// The dispatcher's UDP and ICMP paths behind the real stack port, in the
// network lab: "the application" (10.6.6.8) is packets handed to the stack
// port, the dispatcher runs in "client" (198.51.100.2), the relay-node peer
// and a UDP echo server in "wan". Measures, for relayed and direct flows:
//   - 64-byte datagrams per second delivered back (the echo) at a paced
//     offered rate, with the loss;
//   - request-response latency at 1,000 requests per second (p50, p99);
//   - the error of accelerated pings against the peer's imposed delay;
// and, as reference, the same echo from a plain socket of "client" straight
// to the echo server (no stack port, no dispatcher).
// The adapter (TUN) is not part of this path: the packets enter the stack
// port as the adapter's input thread would hand them over.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/net_sock/net_if_sock.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "platform/process.h"
#include "tests/lab/vlab.h"
#include "tests/net_sock/packets.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/udp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using testpkt::Bytes;
using testpkt::ip;

constexpr std::uint32_t kApp = ip(10, 6, 6, 8);
constexpr std::uint32_t kServer = ip(203, 0, 113, 10);
constexpr std::uint32_t kAccPing = ip(203, 0, 113, 30);
constexpr std::uint16_t kEchoPort = 7000;
constexpr std::uint16_t kLine = 3;
constexpr int kIcmpDelayMs = 20;

// Arrival times of echoes, by the first 8 payload bytes (a sequence number).
struct Arrivals {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Clock::time_point> at;  // by sequence
    std::atomic<std::uint64_t> count{0};
    Clock::time_point ping_at{};
    bool ping = false;
};
Arrivals g_arrivals;

// Called by the stack port with each IP packet it hands back toward the application, as registered
// through sock_start below. Packets shorter than a 20-byte IPv4 header are ignored. The header
// length is the low nibble of byte 0 times 4, so 0x45 gives 20. Byte 9 is the protocol: 1 is ICMP
// and 17 is UDP.
void on_output(const std::uint8_t* p, std::size_t n) {
    const auto now = Clock::now();
    if (n < 20)
        return;
    const std::size_t hl = static_cast<std::size_t>(p[0] & 15) * 4;
    // Any ICMP packet counts as the ping reply. main clears the flag before each ping and waits
    // for it.
    if (p[9] == 1) {
        std::lock_guard<std::mutex> g(g_arrivals.lock);
        g_arrivals.ping = true;
        g_arrivals.ping_at = now;
        g_arrivals.cv.notify_all();
        return;
    }
    // A UDP packet must hold the 8-byte UDP header plus the 8-byte sequence number; otherwise it
    // is dropped.
    if (p[9] != 17 || n < hl + 16)
        return;
    std::uint64_t seq = 0;
    // The sequence is read in host byte order, as datagram() wrote it, so the echo server must
    // return the payload unchanged.
    std::memcpy(&seq, p + hl + 8, 8);
    std::lock_guard<std::mutex> g(g_arrivals.lock);
    // Only the first arrival of an in-range sequence is timed and counted. Duplicates and numbers
    // at or past the size set by reset() are ignored, so count never exceeds the number sent.
    if (seq < g_arrivals.at.size() && g_arrivals.at[seq] == Clock::time_point{}) {
        g_arrivals.at[seq] = now;
        ++g_arrivals.count;
    }
    // Waiters are woken even when nothing was recorded; their predicates re-check the state.
    g_arrivals.cv.notify_all();
}

// A host of 0 with port 0 binds any address on an ephemeral port. The socket belongs to the
// network namespace of the thread that calls this.
int bound_udp(std::uint32_t host, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

void echo_loop(int fd, std::atomic<bool>* stop) {
    std::uint8_t b[2048];
    // The 50 ms poll timeout bounds how long the loop takes to notice stop. Each datagram goes
    // back to its sender unchanged.
    while (!*stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
            sendto(fd, b, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

Bytes datagram(std::uint16_t sport, std::uint64_t seq) {
    // A 64-byte zero payload whose first 8 bytes carry seq, matching what on_output parses.
    Bytes payload(64, 0);
    std::memcpy(payload.data(), &seq, 8);
    return testpkt::udp(kApp, sport, kServer, kEchoPort, payload);
}

// Must run before sending: it sizes the slot table to n, so sequences 0 to n-1 are recorded, and
// clears the count.
void reset(std::size_t n) {
    std::lock_guard<std::mutex> g(g_arrivals.lock);
    g_arrivals.at.assign(n, Clock::time_point{});
    g_arrivals.count = 0;
}

// Offered `rate` datagrams/s for `seconds`; delivered per second and loss.
void rate_run(const char* what, std::uint16_t sport, double rate, double seconds) {
    // For example, 20000/s for 1.0 s gives 20,000 datagrams, with sequences 0 to 19,999.
    const std::size_t n = static_cast<std::size_t>(rate * seconds);
    reset(n);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        // Datagram i is due at i*1e9/rate ns after start; at 50000/s that is every 20,000 ns.
        // Because that spacing is sub-millisecond, the wait spins instead of sleeping.
        const auto due =
            start + std::chrono::nanoseconds(static_cast<std::int64_t>(i * 1e9 / rate));
        while (Clock::now() < due) {
        }
        Bytes d = datagram(sport, i);
        sock_net_if_input(d.data(), d.size());
    }
    // Allows 500 ms for late echoes before counting. The delivered rate divides by the nominal
    // seconds, not by the elapsed time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double got = static_cast<double>(g_arrivals.count.load());
    // Loss is 1 - got/n. For example, 19,900 echoes out of 20,000 prints 0.50%.
    std::printf("%-9s offered %8.0f/s: delivered %8.0f/s, loss %.2f%%\n", what, rate, got / seconds,
                100.0 * (1.0 - got / static_cast<double>(n)));
}

// Sends one request per millisecond and waits up to 200 ms for its echo before sending the next. A
// slow echo therefore delays later sends, and sleep_until returns at once for a due time already
// past.
void latency_run(const char* what, std::uint16_t sport, int count) {
    reset(static_cast<std::size_t>(count));
    std::vector<double> us;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto due = start + std::chrono::milliseconds(i);  // 1,000 requests/s
        std::this_thread::sleep_until(due);
        Bytes d = datagram(sport, static_cast<std::uint64_t>(i));
        const auto sent = Clock::now();
        sock_net_if_input(d.data(), d.size());
        std::unique_lock<std::mutex> g(g_arrivals.lock);
        // The wait ends when on_output stamps slot i. Requests that time out are left out of the
        // percentiles but still appear in the answered count.
        if (g_arrivals.cv.wait_for(g, std::chrono::milliseconds(200), [&] {
                return g_arrivals.at[static_cast<std::size_t>(i)] != Clock::time_point{};
            }))
            us.push_back(std::chrono::duration<double, std::micro>(
                             g_arrivals.at[static_cast<std::size_t>(i)] - sent)
                             .count());
    }
    // With 2000 answers, p50 is index 1000 and p99 is index 1980.
    std::sort(us.begin(), us.end());
    if (us.empty())
        return;
    std::printf("%-9s request-response at 1000/s: p50 %.0f us, p99 %.0f us (%zu of %d answered)\n",
                what, us[us.size() / 2], us[us.size() * 99 / 100], us.size(), count);
}

void reference_run(vlab::Lab& lab) {
    lab.client().in([] {
        // Runs inside "client", so the socket goes straight to the echo server with no stack port
        // involved.
        int fd = bound_udp(0, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kServer);
        to.sin_port = htons(kEchoPort);
        std::vector<double> us;
        std::uint8_t b[64] = {};
        for (int i = 0; i < 2000; ++i) {
            const auto sent = Clock::now();
            sendto(fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) == 1 && recv(fd, b, sizeof(b), 0) > 0)
                us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            // The 500 µs pause spaces the requests.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        std::sort(us.begin(), us.end());
        std::printf("reference socket echo without the engine: p50 %.0f us, p99 %.0f us\n",
                    us[us.size() / 2], us[us.size() * 99 / 100]);
        close(fd);
        return 0;
    });
}

}  // namespace

int main() {
    std::string why;
    auto lab = vlab::Lab::create(&why);
    if (!lab) {
        std::fprintf(stderr, "udp_bench: no lab: %s\n", why.c_str());
        return 1;
    }
    // These are the relay's address, the echo server and the ping target.
    for (const char* host : {"203.0.113.1", "203.0.113.10", "203.0.113.30"})
        lab->add_wan_host(host);
    // iInit below is given the loopback address of "client".
    lab->client().ip({"link", "set", "lo", "up"});
    peers::UdpRelay relay;
    peers::ControlServer control;
    std::atomic<bool> stop{false};
    std::thread echo;
    // Runs in "wan", so the relay, the control server and the echo socket all live there. The echo
    // thread serves the socket created in that namespace.
    lab->wan().in([&] {
        peers::UdpRelaySetup udp;
        udp.address = "203.0.113.1";
        udp.icmp_delay_ms = kIcmpDelayMs;
        relay.listen(udp);
        relay.start();
        peers::ControlSetup c;
        c.address = "203.0.113.1";
        c.port = 7100;
        c.tcp_port = 30001;
        // The relay's port is read after listen() and handed to the control server.
        c.udp_port = relay.port();
        control.listen(c);
        control.start();
        echo = std::thread(echo_loop, bound_udp(kServer, kEchoPort), &stop);
        return 0;
    });
    // The UDP rule names this process's own image name. "other" is the configuration for every
    // other process, and it enables ICMP acceleration.
    const std::string own = plat::process_image_name(getpid());
    ProcessAccConfig mine;
    mine.str_process_name = own;
    mine.acc_udp = true;
    mine.udp_acc_line_type = kLine;
    ProcessAccConfig other;
    other.str_process_name = "other";
    other.acc_icmp = true;
    other.icmp_acc_line_type = kLine;
    acc::map_ret_best_line_server best;
    best[kLine].ip = htonl(ip(203, 0, 113, 1));
    best[kLine].port = 7100;
    best[kLine].line = kLine;
    const std::uint32_t local = vlab::ipv4(vlab::kClientAddr);
    int held_port = -1;
    std::uint16_t acc_port = 0;
    const int ok = lab->client().in([&] {
        if (process_acc_info_mgr::instance().init({{own, mine}}, other, {kLine}, best, local, "") !=
            0)
            return -1;
        if (sock_dispatcher::instance().iInit(htonl(INADDR_LOOPBACK), local, 1LL << 40, 1LL << 40,
                                              nullptr) != 0)
            return -1;
        // This socket is kept open and never closed, so its port stays owned by this process.
        // Datagrams using it as their source port match the UDP rule and are relayed.
        held_port = bound_udp(0, 0);
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(held_port, reinterpret_cast<sockaddr*>(&a), &len);
        acc_port = ntohs(a.sin_port);
        // Registers on_output. Its result decides whether set-up succeeded.
        return sock_start(on_output);
    });
    if (ok != 0) {
        std::fprintf(stderr, "udp_bench: set-up failed\n");
        return 1;
    }
    const std::uint16_t direct_port = 40001;  // owned by nobody: the default rule, direct
    // First datagrams create the sessions (owner lookup included).
    latency_run("relayed", acc_port, 50);
    latency_run("direct", direct_port, 50);

    latency_run("relayed", acc_port, 2000);
    latency_run("direct", direct_port, 2000);
    // Each rate is run relayed and then direct, one second apiece.
    for (double rate : {20000.0, 50000.0, 100000.0}) {
        rate_run("relayed", acc_port, rate, 1.0);
        rate_run("direct", direct_port, rate, 1.0);
    }
    reference_run(*lab);

    std::vector<double> err;
    for (std::uint16_t seq = 1; seq <= 50; ++seq) {
        {
            std::lock_guard<std::mutex> g(g_arrivals.lock);
            // The flag is cleared before sending, so the wait below ends only on a reply stamped
            // after this point.
            g_arrivals.ping = false;
        }
        // An ICMP echo request (type 8, id 1, sequence seq) with a 56-byte payload, inside IPv4
        // protocol 1.
        Bytes p = testpkt::ipv4(kApp, kAccPing, 1, testpkt::icmp_echo(8, 1, seq, Bytes(56, 0)));
        const auto sent = Clock::now();
        sock_net_if_input(p.data(), p.size());
        std::unique_lock<std::mutex> g(g_arrivals.lock);
        // Pings with no answer within one second are left out; the printout reports how many of
        // the 50 were answered.
        if (g_arrivals.cv.wait_for(g, std::chrono::milliseconds(1000),
                                   [] { return g_arrivals.ping; }))
            err.push_back(
                std::chrono::duration<double, std::milli>(g_arrivals.ping_at - sent).count() -
                kIcmpDelayMs);
    }
    std::sort(err.begin(), err.end());
    if (!err.empty())
        std::printf("accelerated ping, imposed %d ms: error p50 %.3f ms, max %.3f ms (%zu of 50)\n",
                    kIcmpDelayMs, err[err.size() / 2], err.back(), err.size());
    // Stops the echo thread and waits for it, within one poll interval.
    stop = true;
    echo.join();
    std::fflush(stdout);
    // _Exit skips static destructors and atexit handlers and does not flush stdio, hence the
    // explicit flush first.
    std::_Exit(0);
}
