// Throughput and packet rate through the stack port alone. Runs inside the
// network namespace that run.sh creates: a kernel TCP client (the
// "application") connects to 198.51.100.1, routed into a TUN device; this
// program reads the TUN, feeds every packet to sock_net_if_input, writes what
// the stack sends back to the TUN, and plays the dispatcher behind the
// loopback relay: a sink that counts (upload) or a source that sends
// (download). Every run checks the bytes received against the bytes sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/net_sock/dispatcher_listeners.h"
#include "engine/net_sock/net_if_sock.h"

namespace {

constexpr const char* kRemote = "198.51.100.1";
constexpr std::uint16_t kRemotePort = 5001;

std::atomic<std::uint64_t> g_tun_in{0};   // packets read from the TUN (application -> stack)
std::atomic<std::uint64_t> g_tun_out{0};  // packets written to the TUN (stack -> application)
int g_tun = -1;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::fflush(stdout);
    _exit(2);
}

int open_tun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        die("open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0)
        die("TUNSETIFF");
    return fd;
}

// The adapter input thread: one read per packet, one loopback datagram each.
void tun_reader() {
    pthread_setname_np(pthread_self(), "tun_reader");
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = read(g_tun, buf.data(), buf.size());
        if (n <= 0)
            continue;
        g_tun_in.fetch_add(1, std::memory_order_relaxed);
        sock_net_if_input(buf.data(), static_cast<std::size_t>(n));
    }
}

void tun_output(const std::uint8_t* data, std::size_t length) {
    g_tun_out.fetch_add(1, std::memory_order_relaxed);
    if (write(g_tun, data, length) < 0) {
        // a full device queue drops the packet, as an adapter would
    }
}

int loopback_socket(int type, sockaddr_in& bound) {
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0)
        die("bind loopback");
    socklen_t len = sizeof(bound);
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    return s;
}

bool read_exact(int fd, void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, p + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int connect_client() {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kRemotePort);
    inet_pton(AF_INET, kRemote, &to.sin_addr);
    if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
        die("connect through the TUN");
    return c;
}

struct Counters {
    std::uint64_t in;
    std::uint64_t out;
    double cpu;
    std::chrono::steady_clock::time_point t0;
    static Counters now() {
        return {g_tun_in.load(), g_tun_out.load(), cpu_seconds(), std::chrono::steady_clock::now()};
    }
};

void report(const char* mode, std::uint64_t sent, std::uint64_t received, const Counters& c0) {
    const double secs = seconds_since(c0.t0);
    const double cpu = cpu_seconds() - c0.cpu;
    const std::uint64_t in = g_tun_in.load() - c0.in;
    const std::uint64_t out = g_tun_out.load() - c0.out;
    std::printf(
        "%-5s sent=%llu received=%llu %s  %.2f s  %.3f Gbit/s  tun_in=%.0f pkt/s  "
        "tun_out=%.0f pkt/s  cpu=%.0f%%\n",
        mode, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
        sent == received ? "OK" : "MISMATCH", secs, static_cast<double>(received) * 8 / secs / 1e9,
        static_cast<double>(in) / secs, static_cast<double>(out) / secs, 100 * cpu / secs);
    std::fflush(stdout);
}

// Application -> relay -> sink.
bool run_upload(int tcp_listener, std::uint64_t bytes) {
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> done{false};
    std::thread sink([&] {
        pthread_setname_np(pthread_self(), "sink");
        const int fd = accept4(tcp_listener, nullptr, nullptr, SOCK_CLOEXEC);
        char header[kTransferHeaderSize];
        if (fd < 0 || !read_exact(fd, header, sizeof(header)))
            die("sink header");
        std::vector<char> buf(1 << 20);
        while (received.load() < bytes) {
            const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            received += static_cast<std::uint64_t>(r);
        }
        done = true;
        close(fd);
    });
    const Counters c0 = Counters::now();
    const int c = connect_client();
    std::vector<char> chunk(256 * 1024, 'u');
    std::uint64_t sent = 0;
    while (sent < bytes) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
        const ssize_t w = send(c, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0)
            die("client send");
        sent += static_cast<std::uint64_t>(w);
    }
    sink.join();
    report("up", sent, received.load(), c0);
    close(c);
    return sent == received.load();
}

// Source -> relay -> application.
bool run_download(int tcp_listener, std::uint64_t bytes) {
    std::thread source([&] {
        pthread_setname_np(pthread_self(), "source");
        const int fd = accept4(tcp_listener, nullptr, nullptr, SOCK_CLOEXEC);
        char header[kTransferHeaderSize];
        if (fd < 0 || !read_exact(fd, header, sizeof(header)))
            die("source header");
        std::vector<char> chunk(256 * 1024, 'd');
        std::uint64_t sent = 0;
        while (sent < bytes) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
            const ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += static_cast<std::uint64_t>(w);
        }
        close(fd);  // the relay ends and the application sees FIN
    });
    const Counters c0 = Counters::now();
    const int c = connect_client();
    std::vector<char> buf(1 << 20);
    std::uint64_t received = 0;
    for (;;) {
        const ssize_t r = recv(c, buf.data(), buf.size(), 0);
        if (r <= 0)
            break;
        received += static_cast<std::uint64_t>(r);
    }
    source.join();
    report("down", bytes, received, c0);
    close(c);
    return bytes == received;
}

// Small UDP datagrams from the application to the dispatcher's UDP listener:
// the captured-packet rate of the whole input path.
bool run_udp(int udp_listener, std::uint64_t datagrams) {
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread sink([&] {
        std::vector<char> buf(65536);
        while (!stop.load()) {
            pollfd p{udp_listener, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            while (recv(udp_listener, buf.data(), buf.size(), MSG_DONTWAIT) > 0)
                ++received;
        }
    });
    const int c = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, kRemote, &to.sin_addr);
    const Counters c0 = Counters::now();
    char payload[64] = {};
    std::uint64_t sent = 0;
    // Paced in bursts so that the rate measured is the one the port keeps up with.
    while (sent < datagrams) {
        for (int i = 0; i < 256 && sent < datagrams; ++i, ++sent)
            sendto(c, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        while (sent - received.load() > 1024)
            std::this_thread::yield();
    }
    for (int i = 0; i < 200 && received.load() < sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double secs = seconds_since(c0.t0);
    stop = true;
    sink.join();
    std::printf("udp   sent=%llu received=%llu %s  %.2f s  %.0f datagrams/s  cpu=%.0f%%\n",
                static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(received.load()),
                sent == received.load() ? "OK" : "MISMATCH", secs,
                static_cast<double>(received.load()) / secs, 100 * (cpu_seconds() - c0.cpu) / secs);
    close(c);
    return sent == received.load();
}

}  // namespace

int main(int argc, char** argv) {
    std::string tun = "vsb0";
    std::string mode = "all";
    std::uint64_t bytes = 512ull << 20;
    std::uint64_t datagrams = 500000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--tun")
            tun = argv[i + 1];
        else if (key == "--mode")
            mode = argv[i + 1];
        else if (key == "--bytes")
            bytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (key == "--datagrams")
            datagrams = std::strtoull(argv[i + 1], nullptr, 10);
    }
    g_tun = open_tun(tun);

    DispatcherListeners listeners;
    sockaddr_in a{};
    const int tcp_listener = loopback_socket(SOCK_STREAM, a);
    listen(tcp_listener, 16);
    listeners.tcp = {a.sin_addr.s_addr, a.sin_port};
    const int udp_listener = loopback_socket(SOCK_DGRAM, a);
    const int big = 8 << 20;
    setsockopt(udp_listener, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    listeners.udp = {a.sin_addr.s_addr, a.sin_port};
    const int icmp_listener = loopback_socket(SOCK_DGRAM, a);
    listeners.icmp = {a.sin_addr.s_addr, a.sin_port};
    (void)icmp_listener;
    publish_dispatcher_listeners(listeners);

    if (sock_start(tun_output) != 0)
        die("sock_start");
    std::thread(tun_reader).detach();

    bool ok = true;
    if (mode == "up" || mode == "all")
        ok = run_upload(tcp_listener, bytes) && ok;
    if (mode == "down" || mode == "all")
        ok = run_download(tcp_listener, bytes) && ok;
    if (mode == "udp" || mode == "all")
        ok = run_udp(udp_listener, datagrams) && ok;
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
}
