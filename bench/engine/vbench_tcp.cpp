// vbench_tcp: the application and the destination of the whole-engine
// benchmark. The engine accelerates this program by its name, so the client
// side runs as its own process in the lab's "client" namespace; the server
// side runs in "wan".
//
//   vbench_tcp serve ADDR PORT
//   vbench_tcp send  ADDR PORT BYTES        upload BYTES, checked by the server
//   vbench_tcp recv  ADDR PORT BYTES        download BYTES, checked here
//   vbench_tcp rr    ADDR PORT SECONDS RATE SIZE
//                    request-response of SIZE bytes; RATE per second, 0 = back to back
//   vbench_tcp hold  ADDR PORT N            opens N connections one after another, each
//                    answers once; prints the p50/p99 open time of each hundred
//                    ("opened K ..."), then "held N ..." and keeps them until it is ended
//   vbench_tcp burst ADDR PORT N        N connections at once (each: connect, 2 bytes, a
//                                       1-byte answer, close); "burst n=N ok=K p50_us=..
//                                       p99_us=.. max_us=.. batch_us=.."
//   vbench_tcp seq   ADDR PORT N        the same N times one after another; "seq n=N ..."
//   vbench_tcp fds   N                  holds N open sockets ("holding N") until ended
//
// Every connection opens with one byte that names what it is for; sizes and
// counts travel as 8-byte little-endian numbers. Results go to standard output
// as "key=value" words on one line; exit 0 when the bytes were right.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The content: pseudo-random bytes repeating every 65,521 bytes (a prime, so
// no segment or buffer size lines up with it); a lost, doubled or moved piece
// shows.
constexpr std::size_t kPeriod = 65521;

const std::vector<std::uint8_t>& period() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(kPeriod);
        std::uint32_t x = 2463534242u;
        for (auto& b : t) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        return t;
    }();
    return table;
}

void fill(std::uint8_t* out, std::size_t n, std::uint64_t at) {
    const auto& t = period();
    std::size_t pos = static_cast<std::size_t>(at % kPeriod);
    while (n > 0) {
        const std::size_t k = std::min(n, kPeriod - pos);
        std::memcpy(out, t.data() + pos, k);
        out += k;
        n -= k;
        pos = 0;
    }
}

bool send_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool recv_all(int fd, void* data, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool send_u64(int fd, std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return send_all(fd, b, 8);
}

bool recv_u64(int fd, std::uint64_t& v) {
    std::uint8_t b[8];
    if (!recv_all(fd, b, 8))
        return false;
    v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return true;
}

sockaddr_in address(const char* ip, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        std::fprintf(stderr, "vbench_tcp: not an IPv4 address: %s\n", ip);
        std::exit(2);
    }
    return a;
}

int connect_to(const sockaddr_in& a, char kind) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::perror("vbench_tcp: connect");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (!send_all(fd, &kind, 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- the destination ----

void serve_one(int fd) {
    char kind = 0;
    if (!recv_all(fd, &kind, 1)) {
        close(fd);
        return;
    }
    if (kind == 'B') {
        // One byte in, one byte out, then the end.
        char b = 0;
        if (recv_all(fd, &b, 1))
            send_all(fd, &b, 1);
        close(fd);
        return;
    }
    if (kind == 'H') {
        // Answers one byte, then holds the connection until the client ends it.
        char b[512];
        if (recv_all(fd, b, 1) && send_all(fd, b, 1))
            while (recv(fd, b, sizeof b, 0) > 0) {
            }
        close(fd);
        return;
    }
    std::vector<std::uint8_t> buf(256 * 1024);
    std::vector<std::uint8_t> want(buf.size());
    std::uint64_t n = 0;
    if (kind == 'S' && recv_u64(fd, n)) {
        // The client's bytes, checked against the pattern.
        std::uint64_t at = 0;
        bool same = true;
        while (at < n) {
            const ssize_t r = recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), n - at), 0);
            if (r <= 0)
                break;
            fill(want.data(), static_cast<std::size_t>(r), at);
            same = same && std::memcmp(buf.data(), want.data(), static_cast<std::size_t>(r)) == 0;
            at += static_cast<std::uint64_t>(r);
        }
        const char verdict = (same && at == n) ? 'K' : 'X';
        send_all(fd, &verdict, 1);
    } else if (kind == 'R' && recv_u64(fd, n)) {
        for (std::uint64_t at = 0; at < n;) {
            const std::size_t k =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - at));
            fill(buf.data(), k, at);
            if (!send_all(fd, buf.data(), k))
                break;
            at += k;
        }
    } else if (kind == 'E' && recv_u64(fd, n) && n > 0 && n <= buf.size()) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (recv_all(fd, buf.data(), n) && send_all(fd, buf.data(), n)) {
        }
    }
    close(fd);
}

int serve(const sockaddr_in& a) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
        std::perror("vbench_tcp: listen");
        return 2;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        try {
            std::thread(serve_one, c).detach();
        } catch (...) {
            close(c);
        }
    }
}

// ---- the application ----

int upload(const sockaddr_in& a, std::uint64_t n) {
    const auto t0 = Clock::now();
    const int fd = connect_to(a, 'S');
    if (fd < 0 || !send_u64(fd, n))
        return 1;
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::uint64_t at = 0; at < n;) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - at));
        fill(buf.data(), k, at);
        if (!send_all(fd, buf.data(), k))
            return 1;
        at += k;
    }
    char verdict = 0;
    const bool ok = recv_all(fd, &verdict, 1) && verdict == 'K';
    const double s = since(t0);
    std::printf("bytes=%llu seconds=%.3f gbps=%.3f content=%s\n",
                static_cast<unsigned long long>(n), s, static_cast<double>(n) * 8 / s / 1e9,
                ok ? "checked" : "WRONG");
    close(fd);
    return ok ? 0 : 1;
}

int download(const sockaddr_in& a, std::uint64_t n) {
    const auto t0 = Clock::now();
    const int fd = connect_to(a, 'R');
    if (fd < 0 || !send_u64(fd, n))
        return 1;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::vector<std::uint8_t> want(buf.size());
    std::uint64_t at = 0;
    bool same = true;
    while (at < n) {
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0)
            break;
        fill(want.data(), static_cast<std::size_t>(r), at);
        same = same && std::memcmp(buf.data(), want.data(), static_cast<std::size_t>(r)) == 0;
        at += static_cast<std::uint64_t>(r);
    }
    const bool ok = same && at == n;
    const double s = since(t0);
    std::printf("bytes=%llu seconds=%.3f gbps=%.3f content=%s\n",
                static_cast<unsigned long long>(at), s, static_cast<double>(at) * 8 / s / 1e9,
                ok ? "checked" : "WRONG");
    close(fd);
    return ok ? 0 : 1;
}

int request_response(const sockaddr_in& a, double seconds, double rate, std::size_t size) {
    const int fd = connect_to(a, 'E');
    if (fd < 0 || !send_u64(fd, size))
        return 1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> out(size);
    std::vector<std::uint8_t> in(size);
    std::vector<double> rtt_us;
    const auto t0 = Clock::now();
    auto next = t0;
    const auto gap =
        rate > 0
            ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
            : Clock::duration::zero();
    bool ok = true;
    for (std::uint64_t i = 0; since(t0) < seconds; ++i) {
        if (rate > 0) {
            std::this_thread::sleep_until(next);
            next += gap;
        }
        fill(out.data(), size, i);
        const auto s = Clock::now();
        if (!send_all(fd, out.data(), size) || !recv_all(fd, in.data(), size)) {
            ok = false;
            break;
        }
        rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        ok = ok && in == out;
    }
    close(fd);
    if (rtt_us.empty())
        return 1;
    std::sort(rtt_us.begin(), rtt_us.end());
    auto at = [&](double q) {
        return rtt_us[std::min(rtt_us.size() - 1, static_cast<std::size_t>(q * rtt_us.size()))];
    };
    std::printf("requests=%zu rate=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f content=%s\n",
                rtt_us.size(), static_cast<double>(rtt_us.size()) / since(t0), at(0.50), at(0.99),
                rtt_us.back(), ok ? "checked" : "WRONG");
    return ok ? 0 : 1;
}

int hold(const sockaddr_in& a, int n) {
    std::vector<int> fds;
    // Each open is timed from the connect to the answer: what an application
    // waits before its first reply.
    std::vector<double> open_us;
    auto at = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
    };
    for (int i = 0; i < n; ++i) {
        const auto s = Clock::now();
        const int fd = connect_to(a, 'H');
        char b = 'h';
        if (fd < 0 || !send_all(fd, &b, 1) || !recv_all(fd, &b, 1) || b != 'h') {
            std::printf("held %d of %d\n", i, n);
            return 1;
        }
        open_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        fds.push_back(fd);
        if (fds.size() % 100 == 0 || static_cast<int>(fds.size()) == n) {
            const std::size_t from = (fds.size() - 1) / 100 * 100;
            const std::vector<double> part(open_us.begin() + static_cast<std::ptrdiff_t>(from),
                                           open_us.end());
            std::printf("opened %zu p50_us=%.1f p99_us=%.1f max_us=%.1f\n", fds.size(),
                        at(part, 0.5), at(part, 0.99), *std::max_element(part.begin(), part.end()));
            std::fflush(stdout);
        }
    }
    std::printf("held %d p50_us=%.1f p99_us=%.1f\n", n, at(open_us, 0.5), at(open_us, 0.99));
    std::fflush(stdout);
    for (;;)
        pause();  // until ended by a signal
}

// One short connection: connect, the kind byte and one byte, the answer,
// close. Its time in microseconds, or -1.
double short_connection(const sockaddr_in& a) {
    const auto s = Clock::now();
    const int fd = connect_to(a, 'B');
    char b = 'b';
    const bool ok = fd >= 0 && send_all(fd, &b, 1) && recv_all(fd, &b, 1) && b == 'b';
    if (fd >= 0)
        close(fd);
    return ok ? std::chrono::duration<double, std::micro>(Clock::now() - s).count() : -1;
}

void print_times(const char* what, int n, std::vector<double> us, double batch_us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us.empty() ? 0.0
                          : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    std::printf("%s n=%d ok=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f batch_us=%.1f\n", what, n,
                us.size(), at(0.5), at(0.99), us.empty() ? 0.0 : us.back(), batch_us);
    std::fflush(stdout);
}

// n connections at once: every thread started and waiting, then released
// together.
int burst(const sockaddr_in& a, int n) {
    std::vector<double> us(static_cast<std::size_t>(n), -1);
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    int ready = 0;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(m);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [&] { return go; });
            }
            us[static_cast<std::size_t>(i)] = short_connection(a);
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ready == n; });
    }
    const auto t0 = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread& t : threads)
        t.join();
    const double batch = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::vector<double> ok;
    for (double v : us)
        if (v >= 0)
            ok.push_back(v);
    print_times("burst", n, ok, batch);
    return static_cast<int>(ok.size()) == n ? 0 : 1;
}

int sequence(const sockaddr_in& a, int n) {
    std::vector<double> ok;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        const double v = short_connection(a);
        if (v >= 0)
            ok.push_back(v);
    }
    print_times("seq", n, ok, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return static_cast<int>(ok.size()) == n ? 0 : 1;
}

// Another program of the same user with many descriptors open (a browser).
int hold_descriptors(int n) {
    int held = 0;
    for (int i = 0; i < n; ++i)
        held += socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) >= 0 ? 1 : 0;
    std::printf("holding %d\n", held);
    std::fflush(stdout);
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    rlimit files{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &files);
    if (argc == 3 && std::string(argv[1]) == "fds")
        return hold_descriptors(std::atoi(argv[2]));
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: vbench_tcp serve|send|recv|rr|hold|burst|seq ADDR PORT ... | fds N\n");
        return 2;
    }
    const std::string mode = argv[1];
    const sockaddr_in a = address(argv[2], argv[3]);
    if (mode == "serve")
        return serve(a);
    if (mode == "send" && argc == 5)
        return upload(a, std::strtoull(argv[4], nullptr, 10));
    if (mode == "recv" && argc == 5)
        return download(a, std::strtoull(argv[4], nullptr, 10));
    if (mode == "rr" && argc == 7)
        return request_response(a, std::atof(argv[4]), std::atof(argv[5]),
                                std::strtoul(argv[6], nullptr, 10));
    if (mode == "hold" && argc == 5)
        return hold(a, std::atoi(argv[4]));
    if (mode == "burst" && argc == 5)
        return burst(a, std::atoi(argv[4]));
    if (mode == "seq" && argc == 5)
        return sequence(a, std::atoi(argv[4]));
    std::fprintf(stderr, "vbench_tcp: bad arguments\n");
    return 2;
}
