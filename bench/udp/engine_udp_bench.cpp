// UDP and ping through the whole engine in the network lab: the real
// ove_trin started by a "start_acc" with capture mode 16 (TUN adapter, MTU
// 1500), "the application" is this program in the "client" namespace, the
// relay-node peer and a UDP echo server live in "wan". Measured, each
// several times (the median is printed last):
//   - 64-byte UDP datagrams per second delivered back (the echo) at paced
//     offered rates, with the loss, relayed (type 1 through the peer) and
//     direct (from the physical address);
//   - request-response latency at 1,000 requests per second (p50, p99);
//   - the error of pings through the line against the peer's imposed delay;
// and, in the same run before the engine starts, the same echo through
// kernel routing alone (the reference). Last, the figures of the whole-engine
// benchmark's table as "row<TAB>figure<TAB>direct<TAB>engine" lines.
//
//   engine_udp_bench [--runs N] [--seconds S] [--rates R1,R2,...] [--hold]
//                    [--engine PATH]
// As root, in a tree configured with tests on. --hold waits for a line on
// standard input after the start (to attach a profiler to the engine);
// --engine runs another build of ove_trin (its libwintun.so beside it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/vlab.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/udp_relay.h"
#include "tests/support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kRelayPort = 7000;
constexpr std::uint16_t kUdpRelayPort = 30002;
constexpr const char* kEchoHost = "203.0.113.80";
constexpr std::uint16_t kRelayedPort = 9000;  // accelerated by the rule
constexpr std::uint16_t kDirectPort = 9001;   // a pass port of the rule
constexpr const char* kAccPing = "203.0.113.30";
constexpr int kIcmpDelayMs = 20;
constexpr std::size_t kPayload = 64;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

sockaddr_in endpoint(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

void big_buffers(int fd) {
    const int size = 8 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The echo server of wan: every datagram back to its sender, in batches.
class Echo {
public:
    explicit Echo(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { run(); }) {}
    ~Echo() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }

private:
    void run() {
        constexpr int kSlots = 64;
        std::vector<std::uint8_t> storage(kSlots * 2048);
        iovec iov[kSlots];
        mmsghdr msgs[kSlots];
        sockaddr_in from[kSlots];
        std::vector<pollfd> p;
        for (int fd : fds_)
            p.push_back({fd, POLLIN, 0});
        while (!stop_) {
            if (poll(p.data(), p.size(), 50) <= 0)
                continue;
            for (const pollfd& e : p) {
                if (!(e.revents & POLLIN))
                    continue;
                for (int round = 0; round < 64; ++round) {
                    for (int i = 0; i < kSlots; ++i) {
                        iov[i] = {storage.data() + i * 2048, 2048};
                        msgs[i] = mmsghdr{};
                        msgs[i].msg_hdr.msg_iov = &iov[i];
                        msgs[i].msg_hdr.msg_iovlen = 1;
                        msgs[i].msg_hdr.msg_name = &from[i];
                        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                    }
                    const int n = recvmmsg(e.fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
                    if (n <= 0)
                        break;
                    for (int i = 0; i < n; ++i)
                        iov[i].iov_len = msgs[i].msg_len;
                    int done = 0;
                    while (done < n) {
                        const int s = sendmmsg(e.fd, msgs + done, n - done, 0);
                        done += s > 0 ? s : 1;
                    }
                    if (n < kSlots)
                        break;
                }
            }
        }
    }
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One flow of the application: a connected socket to the echo server.
struct Flow {
    int fd = -1;
    std::uint32_t run = 0;
};

struct Payload {
    std::uint32_t run;
    std::uint32_t seq;
    std::int64_t sent_ns;
    std::uint8_t pad[kPayload - 16];
};
static_assert(sizeof(Payload) == kPayload);

// Offered `rate` datagrams/s for `seconds`: delivered per second and loss.
struct RateResult {
    double delivered = 0;
    double loss = 0;
};

RateResult rate_run(Flow& flow, double rate, double seconds) {
    const std::uint32_t run = ++flow.run;
    const std::size_t n = static_cast<std::size_t>(rate * seconds);
    std::vector<std::uint8_t> seen(n, 0);
    std::atomic<std::size_t> got{0};
    std::atomic<bool> sending{true};
    std::thread receiver([&] {
        constexpr int kSlots = 64;
        Payload in[kSlots];
        iovec iov[kSlots];
        mmsghdr msgs[kSlots];
        std::int64_t quiet_since = 0;
        for (;;) {
            pollfd p{flow.fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                if (sending)
                    continue;
                if (quiet_since == 0)
                    quiet_since = now_ns();
                if (now_ns() - quiet_since > 300'000'000)
                    return;
                continue;
            }
            quiet_since = 0;
            for (int i = 0; i < kSlots; ++i) {
                iov[i] = {&in[i], sizeof(Payload)};
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int k = recvmmsg(flow.fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < k; ++i) {
                if (msgs[i].msg_len != sizeof(Payload) || in[i].run != run || in[i].seq >= n)
                    continue;
                if (!seen[in[i].seq]) {
                    seen[in[i].seq] = 1;
                    ++got;
                }
            }
        }
    });
    constexpr std::size_t kBatch = 16;
    Payload out[kBatch] = {};
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    const std::int64_t start = now_ns();
    for (std::size_t i = 0; i < n; i += kBatch) {
        const std::int64_t due = start + static_cast<std::int64_t>(i * 1e9 / rate);
        while (now_ns() < due) {
        }
        const std::size_t count = std::min(kBatch, n - i);
        for (std::size_t j = 0; j < count; ++j) {
            out[j].run = run;
            out[j].seq = static_cast<std::uint32_t>(i + j);
            iov[j] = {&out[j], sizeof(Payload)};
            msgs[j] = mmsghdr{};
            msgs[j].msg_hdr.msg_iov = &iov[j];
            msgs[j].msg_hdr.msg_iovlen = 1;
        }
        std::size_t done = 0;
        while (done < count) {
            const int s = sendmmsg(flow.fd, msgs + done, static_cast<unsigned>(count - done), 0);
            done += s > 0 ? static_cast<std::size_t>(s) : 1;
        }
    }
    sending = false;
    receiver.join();
    RateResult r;
    r.delivered = static_cast<double>(got.load()) / seconds;
    r.loss = 100.0 * (1.0 - static_cast<double>(got.load()) / static_cast<double>(n));
    return r;
}

struct Latency {
    double p50 = 0, p99 = 0;
    std::size_t answered = 0, asked = 0;
};

// `count` requests at 1,000 per second, each answered before the next.
Latency latency_run(Flow& flow, int count) {
    const std::uint32_t run = ++flow.run;
    std::vector<double> us;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
        Payload p{};
        p.run = run;
        p.seq = static_cast<std::uint32_t>(i);
        p.sent_ns = now_ns();
        send(flow.fd, &p, sizeof p, 0);
        for (;;) {
            pollfd w{flow.fd, POLLIN, 0};
            if (poll(&w, 1, 100) <= 0)
                break;
            Payload in{};
            if (recv(flow.fd, &in, sizeof in, 0) == static_cast<ssize_t>(sizeof in) &&
                in.run == run && in.seq == p.seq) {
                us.push_back(static_cast<double>(now_ns() - in.sent_ns) / 1000.0);
                break;
            }
        }
    }
    Latency l;
    l.asked = static_cast<std::size_t>(count);
    l.answered = us.size();
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        l.p50 = us[us.size() / 2];
        l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    return l;
}

std::uint16_t checksum(const std::uint8_t* d, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
    if (n & 1)
        sum += static_cast<std::uint32_t>(d[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Round-trip times (ms) of `count` echo requests to `to`, gap_ms apart, from
// a raw ICMP socket of the calling thread's namespace.
std::vector<double> ping_times(const char* to, int count, int gap_ms = 50) {
    std::vector<double> ms;
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return ms;
    const sockaddr_in dst = endpoint(to, 0);
    const std::uint16_t id = static_cast<std::uint16_t>(getpid() ^ 0x5a5a);
    for (int seq = 1; seq <= count; ++seq) {
        std::uint8_t m[64] = {8,
                              0,
                              0,
                              0,
                              static_cast<std::uint8_t>(id >> 8),
                              static_cast<std::uint8_t>(id & 0xff),
                              static_cast<std::uint8_t>(seq >> 8),
                              static_cast<std::uint8_t>(seq & 0xff)};
        const std::uint16_t sum = checksum(m, sizeof m);
        m[2] = static_cast<std::uint8_t>(sum >> 8);
        m[3] = static_cast<std::uint8_t>(sum & 0xff);
        const std::int64_t sent = now_ns();
        sendto(fd, m, sizeof m, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
        const std::int64_t deadline = sent + 1'000'000'000;
        while (now_ns() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>((deadline - now_ns()) / 1'000'000) + 1) <= 0)
                break;
            std::uint8_t b[1500];
            const ssize_t r = recv(fd, b, sizeof b, 0);
            const std::int64_t at = now_ns();
            if (r < 28)
                continue;
            const std::size_t hl = (b[0] & 0x0f) * 4u;
            if (static_cast<std::size_t>(r) >= hl + 8 && b[hl] == 0 &&
                (b[hl + 4] << 8 | b[hl + 5]) == id && (b[hl + 6] << 8 | b[hl + 7]) == seq) {
                ms.push_back(static_cast<double>(at - sent) / 1e6);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    close(fd);
    return ms;
}

// Times (ms) of `count` ICMP probes sent straight to the relay peer's UDP
// port, 50 ms apart: the peer's own delay, without the engine.
std::vector<double> probe_times(int count) {
    std::vector<double> ms;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = endpoint(kRelay, kUdpRelayPort);
    for (int id = 1; id <= count; ++id) {
        std::uint8_t m[9] = {9, static_cast<std::uint8_t>(id), 0, 7, 0, 203, 0, 113, 30};
        const std::int64_t sent = now_ns();
        sendto(fd, m, sizeof m, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        std::uint8_t b[64];
        if (poll(&p, 1, 1000) == 1 && recv(fd, b, sizeof b, 0) == 9 && b[1] == id)
            ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
    return ms;
}

// CPU time (user + system) of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::stringstream rest(text.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t g_engine = 0;
// The client namespace, where the engine's adapter lives (set once it runs).
const vlab::Namespace* g_client = nullptr;

// Packets the kernel could not queue to the engine's adapter so far (its
// transmit drops in the client namespace's /proc/net/dev); -1 when unknown.
double adapter_drops() {
    if (g_client == nullptr)
        return -1;
    return g_client->in([] {
        std::ifstream dev("/proc/thread-self/net/dev");
        std::string line;
        while (std::getline(dev, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos ||
                line.substr(0, colon).find("vestorilatun") == std::string::npos)
                continue;
            std::istringstream fields(line.substr(colon + 1));
            double v[12] = {};
            for (double& x : v)
                fields >> x;
            return v[11];  // transmit: bytes packets errs drop
        }
        return -1.0;
    });
}

double load_average() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string self_name() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

std::string start_acc_text() {
    return R"({"game_area":"asia","game_info":{"game_id":7,"name":"demo","area_game_info":[)"
           R"({"game_area":"asia","acc_line_type":7,"acc_mode":16,"name":"demo",)"
           R"("acc_net_limit":1073741824,"process_info":[)"
           R"({"str_process_name":")" +
           self_name() +
           R"(","acc_tcp":false,"acc_udp":true,"acc_icmp":false,)"
           R"("acc_port_line":[{"port":9000,"line":7}],"udp_pass_port":[9001]},)"
           R"({"str_process_name":"other","acc_tcp":false,"acc_udp":false,"acc_icmp":true,)"
           R"("icmp_acc_ip":[{"ip":"203.0.113.30","mask":"255.255.255.255"}]}]}]},)"
           R"("global_process":[],"select_acc_server":{"ip":"","name":"","port":0},)"
           R"("select_down_load_server":{"ip":"","name":"","port":0},"select_mode":16,)"
           R"("server_file_info":{"entrys":[{"entry_name":"common_acc_node","groups":[)"
           R"({"group_name":"g","servers":[{"ip":"203.0.113.10","port":7000,"name":"node-a"}]}]}]},)"
           R"("ove_trin_msg_type":"start_acc"})";
}

bool send_frame(int fd, const std::string& text) {
    std::string f(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i)
        f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    f += text;
    return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

// The text of the next frame whose type is `type` (others skipped).
std::optional<std::string> read_type(int fd, const std::string& type, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string buffer;
    while (Clock::now() < deadline) {
        while (buffer.size() >= 4) {
            const std::uint32_t n =
                static_cast<std::uint8_t>(buffer[0]) | static_cast<std::uint8_t>(buffer[1]) << 8 |
                static_cast<std::uint8_t>(buffer[2]) << 16 |
                static_cast<std::uint32_t>(static_cast<std::uint8_t>(buffer[3])) << 24;
            if (buffer.size() < 4 + n)
                break;
            std::string text = buffer.substr(4, n);
            buffer.erase(0, 4 + n);
            if (text.find("\"ove_trin_msg_type\":\"" + type + "\"") != std::string::npos)
                return text;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char b[65536];
        const ssize_t r = recv(fd, b, sizeof b, 0);
        if (r <= 0)
            return std::nullopt;
        buffer.append(b, static_cast<std::size_t>(r));
    }
    return std::nullopt;
}

Flow open_flow(vlab::Lab& lab, std::uint16_t port) {
    Flow f;
    f.fd = lab.client().in([port] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        big_buffers(fd);
        const sockaddr_in to = endpoint(kEchoHost, port);
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return fd;
    });
    return f;
}

// Sends until one echo comes back (the session and its owner lookup made).
bool warm(Flow& flow) {
    for (int i = 0; i < 50; ++i) {
        Latency l = latency_run(flow, 1);
        if (l.answered == 1)
            return true;
    }
    return false;
}

struct Options {
    int runs = 3;
    double seconds = 1.0;
    std::vector<double> rates = {25000, 50000, 100000, 120000, 150000, 200000};
    bool hold = false;
    std::string engine = OVE_TRIN_PATH;
};

// What one path reached: the most datagrams per second delivered at an
// offered rate whose median loss stayed under 1 %, and the request-response
// latency at 1000/s.
struct Reached {
    double rate_under_1pct = 0;
    double rr_p50 = 0;
    double rr_p99 = 0;
};

Reached measure(const char* what, Flow& flow, const Options& o) {
    Reached reached;
    for (double rate : o.rates) {
        std::vector<double> delivered, loss, cost;
        for (int r = 0; r < o.runs; ++r) {
            const double cpu_before = g_engine ? cpu_seconds(g_engine) : 0;
            const double drops_before = adapter_drops();
            const RateResult res = rate_run(flow, rate, o.seconds);
            const double cpu = g_engine ? cpu_seconds(g_engine) - cpu_before : 0;
            const double drops = adapter_drops() - drops_before;
            // The engine's CPU time per echo delivered (both directions).
            const double us = res.delivered > 0 ? cpu * 1e6 / (res.delivered * o.seconds) : 0;
            delivered.push_back(res.delivered);
            loss.push_back(res.loss);
            cost.push_back(us);
            std::printf(
                "  %-9s offered %7.0f/s run %d: delivered %8.0f/s, loss %6.2f%%, engine "
                "CPU %.1f us per echo",
                what, rate, r + 1, res.delivered, res.loss, us);
            if (g_client != nullptr && drops >= 0)
                std::printf(", adapter queue drops %.0f", drops);
            std::printf("\n");
        }
        std::printf(
            "%-9s offered %7.0f/s: median delivered %8.0f/s, median loss %6.2f%%, engine "
            "CPU %.1f us per echo, load %.1f\n",
            what, rate, median(delivered), median(loss), median(cost), load_average());
        std::fflush(stdout);
        if (median(loss) < 1.0)
            reached.rate_under_1pct = std::max(reached.rate_under_1pct, median(delivered));
    }
    std::vector<double> p50, p99;
    for (int r = 0; r < o.runs; ++r) {
        const Latency l = latency_run(flow, 3000);
        p50.push_back(l.p50);
        p99.push_back(l.p99);
        std::printf(
            "  %-9s request-response at 1000/s run %d: p50 %4.0f us, p99 %5.0f us (%zu of "
            "%zu answered)\n",
            what, r + 1, l.p50, l.p99, l.answered, l.asked);
    }
    std::printf("%-9s request-response at 1000/s: median p50 %4.0f us, median p99 %5.0f us\n", what,
                median(p50), median(p99));
    std::fflush(stdout);
    reached.rr_p50 = median(p50);
    reached.rr_p99 = median(p99);
    return reached;
}

// The figures as rows for the whole-engine benchmark's table:
// "row<TAB>figure<TAB>direct path<TAB>engine".
void print_rows(const Reached& kernel, const Reached& relayed) {
    std::printf("row\tudp 64 B /s under 1%% loss\t%.0f\t%.0f\n", kernel.rate_under_1pct,
                relayed.rate_under_1pct);
    std::printf("row\tudp rr 1000/s p50 us\t%.1f\t%.1f\n", kernel.rr_p50, relayed.rr_p50);
    std::printf("row\tudp rr 1000/s p99 us\t%.1f\t%.1f\n", kernel.rr_p99, relayed.rr_p99);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            o.runs = std::atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--rates" && i + 1 < argc) {
            o.rates.clear();
            std::stringstream s(argv[++i]);
            std::string item;
            while (std::getline(s, item, ','))
                o.rates.push_back(std::atof(item.c_str()));
        } else if (a == "--hold") {
            o.hold = true;
        } else if (a == "--engine" && i + 1 < argc) {
            o.engine = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: engine_udp_bench [--runs N] [--seconds S] [--rates R,...] "
                         "[--hold] [--engine PATH]\n");
            return 2;
        }
    }
    std::string why;
    auto lab = vlab::Lab::create(&why);
    if (!lab) {
        std::fprintf(stderr, "engine_udp_bench: no lab: %s\n", why.c_str());
        return 1;
    }
    for (const char* host : {kRelay, kEchoHost, kAccPing})
        lab->add_wan_host(host);
    peers::RelayNode node;
    peers::ControlServer control;
    peers::UdpRelay relay;
    std::unique_ptr<Echo> echo;
    const bool ready = lab->wan().in([&] {
        if (!node.add_server(peers::ServerSetup{kRelay, kRelayPort, 0, 1, {}}))
            return false;
        peers::UdpRelaySetup udp;
        udp.address = kRelay;
        udp.port = kUdpRelayPort;
        udp.icmp_delay_ms = kIcmpDelayMs;
        udp.record = false;
        if (!relay.listen(udp) || !relay.start())
            return false;
        peers::ControlSetup c;
        c.address = kRelay;
        c.port = kRelayPort;
        c.tcp_port = 30001;
        c.udp_port = kUdpRelayPort;
        if (!control.listen(c) || !control.start())
            return false;
        std::vector<int> fds;
        for (std::uint16_t port : {kRelayedPort, kDirectPort}) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            big_buffers(fd);
            const sockaddr_in a = endpoint(kEchoHost, port);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
                return false;
            fds.push_back(fd);
        }
        echo = std::make_unique<Echo>(fds);
        return true;
    });
    if (!ready || !node.start()) {
        std::fprintf(stderr, "engine_udp_bench: wan set-up failed\n");
        return 1;
    }
    std::printf("load average at start: %.2f (%u cores)\n", load_average(),
                std::thread::hardware_concurrency());

    // The reference: kernel routing alone, the same flows, no engine.
    Reached kernel;
    {
        Flow flow = open_flow(*lab, kRelayedPort);
        warm(flow);
        kernel = measure("kernel", flow, o);
        close(flow.fd);
        const std::vector<double> t = lab->client().in([] { return ping_times(kEchoHost, 20); });
        std::printf("kernel    ping rtt: median %.3f ms (%zu of 20)\n", median(t), t.size());
        std::vector<double> p = lab->client().in([] { return probe_times(20); });
        for (double& v : p)
            v -= kIcmpDelayMs;
        std::printf(
            "peer      probe answered straight, imposed %d ms: median error %.3f ms (%zu "
            "of 20)\n",
            kIcmpDelayMs, median(p), p.size());
    }

    const std::string home = test_tmp::make_folder("engine-udp-bench");
    if (home.empty())
        return 1;
    std::filesystem::create_directories(home + "/data/ves_tor_ila/log");
    { std::ofstream(home + "/resolv.conf") << "nameserver 203.0.113.53\n"; }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("VESTORILA_RESOLV_CONF", (home + "/resolv.conf").c_str(), 1);
    setenv("VESTORILA_DNS_RESOLVERS", "203.0.113.53", 1);
    const int listener = lab->client().in([] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0)
            return -1;
        return fd;
    });
    sockaddr_in la{};
    socklen_t len = sizeof la;
    getsockname(listener, reinterpret_cast<sockaddr*>(&la), &len);
    auto engine = lab->client().spawn({o.engine, std::to_string(la.sin_port)});
    pollfd lp{listener, POLLIN, 0};
    if (!engine || poll(&lp, 1, 10000) != 1) {
        std::fprintf(stderr, "engine_udp_bench: the engine did not connect\n");
        return 1;
    }
    const int channel = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (!read_type(channel, "ove_trin_ok", 10000) || !send_frame(channel, start_acc_text())) {
        std::fprintf(stderr, "engine_udp_bench: no ove_trin_ok\n");
        return 1;
    }
    auto result = read_type(channel, "acc_result", 30000);
    if (!result || result->find("\"acc_result\":0") == std::string::npos) {
        std::fprintf(stderr, "engine_udp_bench: start failed: %s\n",
                     result ? result->c_str() : "no acc_result");
        return 1;
    }
    std::printf("engine pid %d started (mode 16)\n", static_cast<int>(engine->pid()));
    g_engine = engine->pid();
    g_client = &lab->client();
    std::fflush(stdout);
    // Line reports keep coming: read them away so the channel never fills.
    std::atomic<bool> done{false};
    std::thread reports([&] {
        char b[65536];
        while (!done) {
            pollfd p{channel, POLLIN, 0};
            if (poll(&p, 1, 100) == 1 && recv(channel, b, sizeof b, 0) <= 0)
                return;
        }
    });

    Flow relayed = open_flow(*lab, kRelayedPort);
    Flow direct = open_flow(*lab, kDirectPort);
    if (!warm(relayed) || !warm(direct)) {
        std::fprintf(stderr, "engine_udp_bench: no echo through the engine\n");
        return 1;
    }
    if (o.hold) {
        std::printf("holding: press enter to measure\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    const Reached through = measure("relayed", relayed, o);
    measure("direct", direct, o);
    std::vector<double> errors;
    for (int r = 0; r < o.runs; ++r) {
        std::vector<double> t = lab->client().in([] { return ping_times(kAccPing, 41); });
        if (!t.empty())
            t.erase(t.begin());  // the first probe is not steady state
        for (double& v : t)
            v -= kIcmpDelayMs;
        std::vector<double> sorted = t;
        std::sort(sorted.begin(), sorted.end());
        if (!sorted.empty())
            std::printf(
                "  ping through the line run %d, imposed %d ms: error p50 %.3f ms, max "
                "%.3f ms, min %.3f ms (%zu of 40)\n",
                r + 1, kIcmpDelayMs, median(sorted), sorted.back(), sorted.front(), sorted.size());
        errors.push_back(median(sorted));
    }
    std::printf("ping through the line, imposed %d ms: median error %.3f ms\n", kIcmpDelayMs,
                median(errors));
    {
        // The engine's CPU per relayed echo: echoes one after another, the
        // engine's idle rate (its timers) over as long taken off.
        constexpr int kEchoes = 200;
        const double idle0 = cpu_seconds(g_engine);
        const std::int64_t i0 = now_ns();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idle_rate =
            (cpu_seconds(g_engine) - idle0) / (static_cast<double>(now_ns() - i0) / 1e9);
        const double cpu0 = cpu_seconds(g_engine);
        const std::int64_t t0 = now_ns();
        const std::vector<double> t =
            lab->client().in([] { return ping_times(kAccPing, kEchoes, 0); });
        const double wall = static_cast<double>(now_ns() - t0) / 1e9;
        const double cpu = cpu_seconds(g_engine) - cpu0 - idle_rate * wall;
        const double per_echo = t.empty() ? 0 : cpu * 1e6 / static_cast<double>(t.size());
        std::printf(
            "engine CPU per relayed echo: %.1f us (%zu of %d echoes back to back, idle %.1f ms/s "
            "taken off)\n",
            per_echo, t.size(), kEchoes, idle_rate * 1000);
        std::printf("row\ticmp echo engine cpu us\t0\t%.1f\n", per_echo);
    }
    std::printf("load average at end: %.2f\n", load_average());
    print_rows(kernel, through);
    std::fflush(stdout);
    done = true;
    send_frame(channel, R"({"ove_trin_msg_type":"stop_acc"})");
    read_type(channel, "stop_acc_result", 10000);
    reports.join();
    close(relayed.fd);
    close(direct.fd);
    engine.reset();
    echo.reset();
    control.stop();
    relay.stop();
    node.stop();
    std::filesystem::remove_all(home);
    return 0;
}
