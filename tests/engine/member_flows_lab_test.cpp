// A group member accelerates with the default process "other" (TCP port 80,
// every datagram, every echo request) through the engine installed with its
// file capabilities, in capture mode 16 and in mode 8. Meanwhile another
// user and root, in the same network namespace, fetch from the member's web
// server, send a datagram, ask the member's DNS server and ping the member's
// host, and send from the source port of a datagram session the member just
// had: none of it may enter the member's adapter (the kernel routes their
// sockets past it) or reach the member's relay line (which could read,
// change or drop it); it goes direct from the client's own address, and
// switches nothing to direct for the member: the member's own fetch,
// datagrams, query and ping to the same destinations afterwards still go
// through the line. Another user's sockets bound to the adapter itself
// (SO_BINDTODEVICE), which the kernel's rules do not route, get nothing
// through it either (the engine's netfilter table drops them) and so cannot
// ride, crowd or stall the member's acceleration: a socket sharing the
// member's game port, a full-speed flood of datagrams each from a new port,
// a full-speed storm of connects. The adapter is the engine's alone: another
// user trying to attach to it every millisecond while the member's
// acceleration starts, or once after the member's engine was killed, gets
// nothing and stops nothing. Everything happens in the test's lab; root runs
// the test to install the engine and to act as the throw-away users.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/net_sock/sock_dispatcher.h"
#include "platform/nft_filter.h"
#include "platform/process.h"
#include "tests/engine/accel_lab.h"
#include "tests/engine/capable_engine.h"
#include "tests/engine/tun_attacher.h"
#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/peers/relay_node/udp_relay.h"
#include "tests/support/temp_folder.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kRelayPort = 7000;
constexpr std::uint16_t kDatagramPort = 9999;

// The member's destinations, which the others use first.
constexpr const char* kWebHost = "203.0.113.20";
constexpr const char* kDatagramHost = "203.0.113.30";
constexpr const char* kDnsHost = "203.0.113.50";
constexpr const char* kPingHost = "203.0.113.60";
// A web server taking many connections at once (the member's own sockets
// bound to the adapter).
constexpr const char* kManyWebHost = "203.0.113.70";
// The source port of the member's datagram session that another user takes
// over once the member's socket is closed.
constexpr std::uint16_t kSessionPort = 45001;
// Where another user's flood goes (on the DNS host; nobody answers).
constexpr std::uint16_t kSinkPort = 5353;

using capable_engine::accelerating_group;
using capable_engine::copy_as;
using capable_engine::free_id;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A UDP socket in "wan" remembering the source address of every datagram,
// and sending it back when `echo`.
class Recorder {
public:
    bool open(vlab::Namespace& wan, const std::string& address, std::uint16_t port, bool echo) {
        echo_ = echo;
        fd_ = wan.in([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = inet_addr(address.c_str());
            a.sin_port = htons(port);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        });
        if (fd_ < 0)
            return false;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                char buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n =
                    recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0)
                    continue;
                if (echo_)
                    sendto(fd_, buf, static_cast<std::size_t>(n), 0,
                           reinterpret_cast<sockaddr*>(&from), len);
                std::lock_guard<std::mutex> lock(mutex_);
                sources_.push_back(inet_ntoa(from.sin_addr));
            }
        });
        return true;
    }
    ~Recorder() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    // The source of the first datagram after `seen` of them, waited for up
    // to 20 s; empty when none came.
    std::string next_source(std::size_t seen) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (sources_.size() > seen)
                    return sources_[seen];
            }
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_.size();
    }
    // The sources of the datagrams after `seen` of them.
    std::vector<std::string> sources_since(std::size_t seen) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen >= sources_.size())
            return {};
        return {sources_.begin() + static_cast<std::ptrdiff_t>(seen), sources_.end()};
    }

private:
    int fd_ = -1;
    bool echo_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> sources_;
    std::thread thread_;
};

// A TCP socket listening on address:port in the calling thread's namespace
// (type carries SOCK_NONBLOCK where the caller wants it), or -1.
int tcp_listener(const std::string& address, std::uint16_t port, int backlog, int type = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | type, 0);
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address.c_str());
    a.sin_port = htons(port);
    if (fd >= 0 &&
        (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
         bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP server in "wan" that takes any number of connections at once and
// answers each request (its header) with a short HTTP answer, remembering
// the source address of every connection it answered.
class TcpRecorder {
public:
    bool open(vlab::Namespace& wan, const std::string& address, std::uint16_t port) {
        fd_ = wan.in([&] { return tcp_listener(address, port, 256); });
        if (fd_ < 0)
            return false;
        accepter_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                const std::string source = inet_ntoa(from.sin_addr);
                std::lock_guard<std::mutex> lock(mutex_);
                answerers_.emplace_back([this, c, source] { answer(c, source); });
            }
        });
        return true;
    }
    ~TcpRecorder() {
        stop_ = true;
        if (accepter_.joinable())
            accepter_.join();
        for (std::thread& t : answerers_)
            t.join();
        if (fd_ >= 0)
            close(fd_);
    }
    // The sources of the connections answered so far (or being answered).
    std::vector<std::string> sources() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_;
    }

private:
    void answer(int c, const std::string& source) {
        std::string head;
        char buf[512];
        while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) == 0)
                continue;
            const ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (head.find("\r\n\r\n") != std::string::npos) {
            {
                // Before the answer: whoever has it finds its source here.
                std::lock_guard<std::mutex> lock(mutex_);
                sources_.push_back(source);
            }
            send(c, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
        }
        close(c);
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> sources_;
    std::vector<std::thread> answerers_;
    std::thread accepter_;
};

// A TCP server in "wan" for a storm of short connections: it accepts each,
// counts where it came from, and resets the oldest once 4,096 are open (a
// moment later, at a storm's rate: what the client sends meanwhile would
// arrive before).
class ConnectionSink {
public:
    bool open(vlab::Namespace& wan, const std::string& address, std::uint16_t port) {
        fd_ = wan.in([&] { return tcp_listener(address, port, 4096, SOCK_NONBLOCK); });
        if (fd_ < 0)
            return false;
        thread_ = std::thread([this] {
            std::vector<int> open;
            std::size_t oldest = 0;
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof(from);
                    const int c =
                        accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++sources_[inet_ntoa(from.sin_addr)];
                    }
                    if (open.size() < kOpen) {
                        open.push_back(c);
                        continue;
                    }
                    reset(open[oldest]);
                    open[oldest] = c;
                    oldest = (oldest + 1) % kOpen;
                }
            }
            for (const int c : open)
                reset(c);
        });
        return true;
    }
    ~ConnectionSink() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    // The connections accepted from `source` so far.
    long long from(const std::string& source) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = sources_.find(source);
        return it == sources_.end() ? 0 : it->second;
    }

private:
    static constexpr std::size_t kOpen = 4096;
    static void reset(int c) {
        const linger now{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(c);
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, long long> sources_;
    std::thread thread_;
};

class MemberFlowsLab : public vlab::LabTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(lab().add_wan_host(kRelay));
        for (const char* host : {kWebHost, kDatagramHost, kDnsHost, kPingHost})
            ASSERT_TRUE(lab().add_wan_host(host)) << host;
        const bool up = lab().wan().in([&] {
            if (!node_.add_server(peers::ServerSetup{kRelay, kRelayPort, 0, 5, {}}))
                return false;
            peers::TcpRelaySetup r;
            r.address = kRelay;
            r.scramble_byte = 0x5c;
            if (!tcp_relay_.listen(r, nullptr) || !tcp_relay_.start())
                return false;
            peers::UdpRelaySetup u;
            u.address = kRelay;
            if (!udp_relay_.listen(u) || !udp_relay_.start())
                return false;
            peers::ControlSetup c;
            c.address = kRelay;
            c.port = kRelayPort;
            c.tcp_port = tcp_relay_.port();
            c.udp_port = udp_relay_.port();
            c.server_list = "node-a";
            if (!control_.listen(c) || !control_.start())
                return false;
            const int web = accel_lab::listen_on(kWebHost, 80);
            if (web < 0)
                return false;
            web_ = std::make_unique<accel_lab::FileServer>(web, 1000);
            return true;
        });
        ASSERT_TRUE(up && node_.start()) << "the relay node or the web server could not start";
        ASSERT_TRUE(datagrams_.open(lab().wan(), kDatagramHost, kDatagramPort, true));
        ASSERT_TRUE(dns_.open(lab().wan(), kDnsHost, 53, false));
        ASSERT_TRUE(sink_.open(lab().wan(), kDnsHost, kSinkPort, false));
        ASSERT_TRUE(dns_echo_.open(lab().wan(), kPingHost, 53, true));
    }

    void TearDown() override {
        if (client_ > 0)
            stop_member();
        if (!top_.empty())
            std::filesystem::remove_all(top_);
        vlab::LabTest::TearDown();
    }

    // Installs the engine as the installation does (root's folder, the
    // engine root:vestorila 0750 with its capabilities, the adapter library
    // and the TAP installer beside it, the administrator's settings file),
    // makes the member's home and starts the member's client in "client",
    // accelerating until its input closes. Fatal failures on the way; skips
    // where the file system holds no file capabilities.
    void start_member(int mode) {
        const gid_t group = accelerating_group();
        ASSERT_NE(group, static_cast<gid_t>(-1)) << "no group vestorila and groupadd failed";
        member_ = free_id(64900);
        stranger_ = free_id(member_ + 1);
        ASSERT_NE(member_, 0u);
        ASSERT_NE(stranger_, 0u);

        top_ = test_tmp::make_folder("member-flows");
        ASSERT_FALSE(top_.empty());
        ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
        const std::string programs = top_ + "/bin/";
        ASSERT_EQ(mkdir(programs.c_str(), 0755), 0);
        const std::string bin = OVE_TRIN_DIR "/";
        ASSERT_TRUE(copy_as(bin + "ove_trin", programs + "ove_trin", 0, group, 0750));
        if (const int err = capable_engine::give_capabilities(programs + "ove_trin")) {
            if (err == ENOTSUP || err == EOPNOTSUPP)
                GTEST_SKIP() << "the test folder's file system holds no file capabilities";
            FAIL() << "setxattr: " << std::strerror(err);
        }
        ASSERT_TRUE(copy_as(bin + "libwintun.so", programs + "libwintun.so", 0, 0, 0644));
        for (const char* d : {"tap", "tap/driver_x64"})
            ASSERT_EQ(mkdir((programs + d).c_str(), 0755), 0) << d;
        ASSERT_TRUE(
            copy_as(bin + "tap/driver_x64/devcon", programs + "tap/driver_x64/devcon", 0, 0, 0755));
        ASSERT_TRUE(copy_as(bin + "tap/driver_x64/OemWin2k.inf",
                            programs + "tap/driver_x64/OemWin2k.inf", 0, 0, 0644));

        const std::string home = top_ + "/home";
        for (const std::string& d :
             {home, home + "/data", home + "/data/ves_tor_ila", home + "/data/ves_tor_ila/log"}) {
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
            ASSERT_EQ(chown(d.c_str(), member_, member_), 0) << d;
        }
        {
            std::ofstream(programs + "vestorila.conf")
                << "relay_scramble_byte=0x5c\n"
                << "resolv_conf=" << home << "/resolv.conf\n"
                << "ld_preload_file=" << home << "/ld.so.preload\n";
            std::ofstream(home + "/resolv.conf") << "nameserver 192.0.2.53\n";
            std::ofstream(home + "/ld.so.preload") << "";
            for (const char* f : {"/resolv.conf", "/ld.so.preload"})
                ASSERT_EQ(chown((home + f).c_str(), member_, member_), 0);
        }
        log_path_ = home + "/data/ves_tor_ila/log/ove_trin.log";

        std::vector<std::string> env_text = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                             "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = getenv(kept))
                env_text.push_back(std::string(kept) + "=" + v);
        std::vector<std::string> args_text = {MEMBER_ACC_CLIENT,
                                              std::to_string(member_),
                                              std::to_string(member_),
                                              std::to_string(group),
                                              programs,
                                              std::to_string(mode),
                                              kRelay,
                                              std::to_string(kRelayPort)};
        std::vector<char*> envp, args;
        for (std::string& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : args_text)
            args.push_back(a.data());
        args.push_back(nullptr);
        int input[2], output[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        client_ = lab().client().in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            dup2(input[0], 0);
            dup2(output[1], 1);
            execve(args[0], args.data(), envp.data());
            _exit(88);
        });
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = output[0];
        ASSERT_GT(client_, 0);
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        char c;
        pollfd p{output_, POLLIN, 0};
        while (said.find("accelerating\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 100) > 0 && read(output_, &c, 1) == 1)
                said.push_back(c);
            else if (p.revents & POLLHUP)
                break;
        }
        if (said.find("accelerating\n") == std::string::npos) {
            const int status = stop_member();
            FAIL() << "the member's acceleration did not start (client exit " << status << ")\n"
                   << log();
        }
    }

    // Ends the member's acceleration; the client's exit status, or -1.
    int stop_member() {
        close(input_);
        int status = 0;
        const bool ended = waitpid(client_, &status, 0) == client_;
        client_ = 0;
        close(output_);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log() const { return read_text(log_path_); }
    // Its last lines, where a flood's lines come before.
    std::string log_tail() const {
        const std::string text = log();
        return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
    }

    // The engine's rules for every user but the member, as `ip rule` shows
    // them in "client".
    std::string others_rules() {
        std::string out;
        for (const char* priority : {"2664", "2665"})
            out += lab().client().run({"ip", "rule", "show", "priority", priority}).out;
        return out;
    }

    // Runs `body` in a process of its own in "client" as uid (root: 0); its
    // exit status, or -1.
    template <class Body>
    int in_process_as(uid_t uid, Body body) {
        return wait_process(start_process_as(uid, body));
    }
    static int wait_process(pid_t child) {
        int status = 0;
        if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    // The same, not waited for: the child's id, or -1. Its descriptors may
    // be raised to the limit root allows first.
    template <class Body>
    pid_t start_process_as(uid_t uid, Body body) {
        return lab().client().in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            dup2(null, 0);
            dup2(null, 1);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
                _exit(120);
            // As after an exec: the user's own process, whose sockets the
            // engine may look up.
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            _exit(body());
        });
    }

    // The engine's process (the installed copy), found by its program; 0
    // when none runs.
    pid_t engine_pid() const {
        const std::vector<pid_t> pids = accel_lab::processes_of(top_ + "/bin/ove_trin");
        return pids.empty() ? 0 : pids.front();
    }
    // Its threads and open descriptors now.
    static int threads_of(pid_t pid) {
        std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Threads:", 0) == 0)
                return std::stoi(line.substr(8));
        return -1;
    }
    static int descriptors_of(pid_t pid) {
        std::error_code ec;
        int n = 0;
        for (auto it =
                 std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return ec ? -1 : n;
    }

    // Runs argv in "client" as uid, without a shell; its exit status, or -1.
    int run_as(uid_t uid, const std::vector<std::string>& argv) {
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (std::string& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        return in_process_as(uid, [&] {
            char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                           const_cast<char*>("HOME=/"), nullptr};
            execve(args[0], args.data(), env);
            return 121;
        });
    }

    // Where the web server saw the fetch (as uid) come from.
    std::string fetch_as(uid_t uid) {
        const int rc = run_as(uid, {"/usr/bin/curl", "-s", "--max-time", "30", "-o", "/dev/null",
                                    std::string("http://") + kWebHost + "/"});
        return rc == 0 ? web_->last_peer() : "curl failed with " + std::to_string(rc);
    }

    // Where the datagram came from ("" when none arrived). The sender keeps
    // its socket until the echo is back (or 20 s passed), as an application
    // does while it waits for its answer.
    std::string datagram_as(uid_t uid) {
        const std::size_t seen = datagrams_.count();
        run_as(uid, {"/bin/bash", "-c",
                     std::string("exec 3<>/dev/udp/") + kDatagramHost + "/" +
                         std::to_string(kDatagramPort) +
                         " && echo datagram >&3 && timeout 20 dd bs=2048 count=1 status=none "
                         "<&3 >/dev/null"});
        return datagrams_.next_source(seen);
    }

    // Where the DNS query came from ("" when none arrived). Nobody answers:
    // only the query is looked at.
    std::string dns_query_as(uid_t uid) {
        const std::size_t seen = dns_.count();
        run_as(uid, {"/usr/bin/dig", "+tries=1", "+time=2", std::string("@") + kDnsHost,
                     "lab.example.org", "A"});
        return dns_.next_source(seen);
    }

    // Whether the line was asked for an echo to the ping host while uid
    // pinged it once.
    bool ping_probed_as(uid_t uid) {
        const std::size_t before = probes_of(kPingHost);
        run_as(uid, {"/usr/bin/ping", "-c", "1", "-W", "5", kPingHost});
        return probes_of(kPingHost) > before;
    }
    std::size_t probes_of(const std::string& host) {
        std::size_t n = 0;
        for (const auto& p : udp_relay_.probes())
            n += p.destination.rfind(host + ":", 0) == 0 ? 1 : 0;
        return n;
    }

    // Sends a datagram as uid from the client's port `port` to a datagram
    // host's echo port and a DNS query to the DNS host from the same socket,
    // waits up to 20 s for the echo and closes the socket, then writes a
    // byte to `told` when that is given; where each arrived from ("" when
    // it did not).
    std::pair<std::string, std::string> from_port_as(uid_t uid, std::uint16_t port, int told = -1) {
        const std::size_t datagrams_seen = datagrams_.count();
        const std::size_t queries_seen = dns_.count();
        // A query for lab.example.org, type A.
        static const unsigned char query[] = {
            0x12, 0x34, 1,   0,   0,   1,   0,   0, 0,   0,   0,   0, 3, 'l', 'a', 'b', 7,
            'e',  'x',  'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1,   0,   1};
        const int rc = in_process_as(uid, [&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
                return 2;
            sockaddr_in echo{};
            echo.sin_family = AF_INET;
            echo.sin_addr.s_addr = inet_addr(kDatagramHost);
            echo.sin_port = htons(kDatagramPort);
            sockaddr_in dns = echo;
            dns.sin_addr.s_addr = inet_addr(kDnsHost);
            dns.sin_port = htons(53);
            if (sendto(fd, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&echo), sizeof(echo)) !=
                    8 ||
                sendto(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&dns),
                       sizeof(dns)) != static_cast<ssize_t>(sizeof(query)))
                return 3;
            pollfd p{fd, POLLIN, 0};
            char answer[64];
            if (poll(&p, 1, 20000) != 1 || recv(fd, answer, sizeof(answer), 0) <= 0)
                return 4;
            close(fd);
            return told < 0 || write(told, "g", 1) == 1 ? 0 : 5;
        });
        EXPECT_NE(rc, 2) << "port " << port << " could not be bound as user " << uid;
        return {datagrams_.next_source(datagrams_seen), dns_.next_source(queries_seen)};
    }

    peers::RelayNode node_;
    peers::TcpRelay tcp_relay_;
    peers::UdpRelay udp_relay_;
    peers::ControlServer control_;
    std::unique_ptr<accel_lab::FileServer> web_;
    Recorder datagrams_;
    Recorder dns_;
    Recorder sink_;      // takes floods, answers nothing
    Recorder dns_echo_;  // a DNS server that answers each query with its echo
    uid_t member_ = 0;
    uid_t stranger_ = 0;
    std::string top_;
    std::string log_path_;
    pid_t client_ = 0;
    int input_ = -1;
    int output_ = -1;
};

// ---- the adapter is the engine's alone ------------------------------------------

// The member's adapter in the mode.
std::string adapter_of(int mode) {
    return mode == 8 ? "vtap0" : "vestorilatun";
}

// The running processes of the program file (by /proc/PID/exe).
std::vector<pid_t> processes_of(const std::string& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::canonical(program, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code link_ec;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
        if (!link_ec && exe == wanted &&
            read_text(entry.path() / "stat").find(") Z ") == std::string::npos)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

class MemberAdapterLab : public MemberFlowsLab {
protected:
    // The member's and the other user's ids, as start_member() takes them.
    void choose_users() {
        member_ = free_id(64900);
        stranger_ = free_id(member_ + 1);
    }
    // One datagram of the member's to the datagram host, not waiting for
    // its echo.
    void member_sends_a_datagram() {
        in_process_as(member_, [] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = inet_addr(kDatagramHost);
            to.sin_port = htons(kDatagramPort);
            return sendto(fd, "member", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 6
                       ? 0
                       : 1;
        });
    }
    void expect_members_flows_relayed() {
        EXPECT_EQ(fetch_as(member_), kRelay) << log();
        EXPECT_EQ(datagram_as(member_), kRelay) << log();
        EXPECT_EQ(dns_query_as(member_), kRelay) << log();
    }
};

// Another user tries to attach to the member's adapter every millisecond from
// before the member's start until it has been used: no attempt succeeds (the
// adapter is root's from its making on), the start is not held up by them,
// and the member's flows go through the line while they go on and after.
TEST_P(MemberAdapterLab, AttachAttemptsOfAnotherUserDuringTheStartTakeNothing) {
    choose_users();
    ASSERT_NE(stranger_, 0u);
    tun_attacher::Attacher stranger([&](auto f) { return lab().client().in(f); }, stranger_,
                                    adapter_of(GetParam()), true);
    ASSERT_TRUE(stranger.ready());
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    {
        SCOPED_TRACE("while the attempts go on");
        expect_members_flows_relayed();
    }
    const tun_attacher::Report report = stranger.finish();
    ASSERT_TRUE(report.complete);
    EXPECT_GT(report.attempts, 10);
    EXPECT_EQ(report.attached, 0) << log();
    EXPECT_EQ(report.last_error, EPERM) << std::strerror(report.last_error);
    {
        SCOPED_TRACE("after them");
        expect_members_flows_relayed();
    }
    EXPECT_EQ(stop_member(), 0) << log();
}

// The member's engine is killed: in mode 8 the adapter stays, with its routes,
// until the next start. Another user can then neither attach to it nor read
// the member's datagram routed into it (in mode 16 the adapter went with the
// engine, and nobody else may make one of its name); the member's next
// start accelerates as before.
TEST_P(MemberAdapterLab, AKilledEnginesAdapterTakesNoOtherUser) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::vector<pid_t> engines = processes_of(top_ + "/bin/ove_trin");
    ASSERT_EQ(engines.size(), 1u);
    ASSERT_EQ(kill(engines[0], SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!processes_of(top_ + "/bin/ove_trin").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(processes_of(top_ + "/bin/ove_trin").empty());
    const std::string adapter = adapter_of(GetParam());
    EXPECT_EQ(lab().client().run({"ip", "link", "show", adapter}).status == 0, GetParam() == 8);

    tun_attacher::Attacher stranger([&](auto f) { return lab().client().in(f); }, stranger_,
                                    adapter, false);
    ASSERT_TRUE(stranger.ready());
    member_sends_a_datagram();
    const tun_attacher::Report report = stranger.finish();
    ASSERT_TRUE(report.complete);
    EXPECT_EQ(report.attached, 0);
    EXPECT_EQ(report.last_error, EPERM) << std::strerror(report.last_error);
    EXPECT_EQ(report.packets, 0);

    // The member starts again: the start-up restore, then the mode. (Its
    // client would wait for a stop no engine answers.)
    kill(client_, SIGKILL);
    stop_member();
    std::filesystem::remove_all(top_);
    start_member(GetParam());
    if (HasFatalFailure())
        return;
    expect_members_flows_relayed();
    EXPECT_EQ(stop_member(), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Modes, MemberAdapterLab, ::testing::Values(16, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

// ---- other users' flows ----------------------------------------------------------

TEST_P(MemberFlowsLab, OthersGoDirectAndLeaveTheMembersDestinationsAccelerated) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string client_address = vlab::kClientAddr;
    // The kernel's part: every socket but the member's passes the tunnel's
    // routes by.
    const std::string rules = others_rules();
    const std::string member_range =
        "uidrange " + std::to_string(member_) + "-" + std::to_string(member_) + " ";
    for (const char* priority : {"2664:", "2665:"}) {
        const std::size_t at = rules.find(priority);
        ASSERT_NE(at, std::string::npos) << rules;
        const std::string line = rules.substr(at, rules.find('\n', at) - at);
        EXPECT_NE(line.find("not "), std::string::npos) << line;
        EXPECT_NE(line.find(member_range), std::string::npos) << line;
    }
    EXPECT_NE(rules.find("lookup main suppress_prefixlength 8"), std::string::npos) << rules;
    EXPECT_NE(rules.find("lookup 2661"), std::string::npos) << rules;
    // And its netfilter table for sockets that reach the adapter anyway.
    EXPECT_TRUE(lab().client().in([] { return plat::adapter_filter_exists(); }));

    // Another user and root first, to the member's own destinations: direct,
    // whatever the default rule says.
    for (const uid_t uid : {stranger_, uid_t{0}}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        EXPECT_EQ(fetch_as(uid), client_address) << log();
        EXPECT_EQ(datagram_as(uid), client_address) << log();
        EXPECT_EQ(dns_query_as(uid), client_address) << log();
        EXPECT_FALSE(ping_probed_as(uid)) << log();
    }
    // Then the member's own to the same destinations: through the line.
    {
        SCOPED_TRACE("the member");
        EXPECT_EQ(fetch_as(member_), kRelay) << log();
        EXPECT_EQ(datagram_as(member_), kRelay) << log();
        EXPECT_EQ(dns_query_as(member_), kRelay) << log();
        EXPECT_TRUE(ping_probed_as(member_)) << log();
    }
    // None of theirs entered the adapter: the engine never saw their
    // sockets, nor routed a destination past the adapter for them.
    const std::string text = log();
    for (const uid_t uid : {stranger_, uid_t{0}})
        EXPECT_EQ(text.find("is a socket of user " + std::to_string(uid) + ","), std::string::npos)
            << text;
    for (const char* host : {kWebHost, kDatagramHost, kDnsHost, kPingHost})
        EXPECT_EQ(text.find(std::string("add unacc ip:") + host + " "), std::string::npos) << text;

    EXPECT_EQ(stop_member(), 0) << log();
    EXPECT_EQ(others_rules(), "");
    EXPECT_FALSE(lab().client().in([] { return plat::adapter_filter_exists(); }));
}

TEST_P(MemberFlowsLab, AnotherUserOnTheMembersSessionPortGoesDirect) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string client_address = vlab::kClientAddr;
    // The member's session from the port: relayed; the socket then closes.
    const auto members = from_port_as(member_, kSessionPort);
    EXPECT_EQ(members.first, kRelay) << log();
    EXPECT_EQ(members.second, kRelay) << log();
    // Another user and root on the same port while the session lives.
    for (const uid_t uid : {stranger_, uid_t{0}}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        const auto theirs = from_port_as(uid, kSessionPort);
        EXPECT_EQ(theirs.first, client_address) << log();
        EXPECT_EQ(theirs.second, client_address) << log();
    }
    // The member again, from the same port: through the line.
    const auto again = from_port_as(member_, kSessionPort);
    EXPECT_EQ(again.first, kRelay) << log();
    EXPECT_EQ(again.second, kRelay) << log();
    EXPECT_EQ(stop_member(), 0) << log();
}

namespace {

// Another user's attack body helpers, run in the attacker's process: a UDP
// or TCP socket bound to the adapter with SO_BINDTODEVICE (any user may set
// it), optionally sharing a port through SO_REUSEADDR.
int bound_to_device(int type, const std::string& link, std::uint16_t port = 0, bool reuse = false) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) ||
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.c_str(), link.size()) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (port != 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in address_of(const char* host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(host);
    a.sin_port = htons(port);
    return a;
}

// How long the floods and storms last: the setting's seconds (a run that
// proves the full bar sets 20), else `fallback`.
int attack_seconds(int fallback) {
    const char* v = getenv("VESTORILA_TEST_FLOOD_SECONDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// What a member's game-like flow saw: a datagram every 20 ms (50 Hz) from
// one socket to the echo host, for `seconds`.
struct GameFlow {
    int sent = 0;
    int answered = 0;
    int silent_seconds = 0;  // whole seconds without an answer
};

// Runs in the member's process: the flow, written to `out` when it ends. A
// socket with SO_REUSEADDR on `port` (0: one the system picks), as a game's
// may be; `started` (when given) hears a byte once the first echo is back.
int game_flow(int out, int seconds, std::uint16_t port, int started) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        return 2;
    const sockaddr_in echo = address_of(kDatagramHost, kDatagramPort);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&echo), sizeof(echo)) != 0)
        return 3;
    GameFlow flow;
    std::vector<int> per_second(static_cast<std::size_t>(seconds) + 1, 0);
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    auto next = begin;
    bool told = started < 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next && now < end) {
            if (send(fd, "game", 4, 0) == 4)
                ++flow.sent;
            next += 20ms;
        }
        if (now >= end + 500ms)
            break;
        const int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, std::max(1, std::min(wait, 20))) == 1) {
            char buf[64];
            while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                ++flow.answered;
                const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now() - begin)
                                    .count();
                if (at < seconds)
                    ++per_second[static_cast<std::size_t>(at)];
                if (!told)
                    told = write(started, "s", 1) == 1;
            }
        }
    }
    for (int i = 0; i < seconds; ++i)
        flow.silent_seconds += per_second[static_cast<std::size_t>(i)] == 0 ? 1 : 0;
    close(fd);
    return write(out, &flow, sizeof(flow)) == sizeof(flow) ? 0 : 4;
}

// Runs in the member's process: a query to the echoing DNS server from a
// new socket every `every` for `seconds`, each sent once and waited for up
// to 2 s; writes {queries, answered on that one try}.
int dns_queries(int out, int seconds, std::chrono::milliseconds every) {
    int counts[2] = {0, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const sockaddr_in server = address_of(kPingHost, 53);
    static const unsigned char query[] = {0x12, 0x34, 1,   0,   0,   1,   0,   0,   0,   0,   0,
                                          0,    3,    'l', 'a', 'b', 7,   'e', 'x', 'a', 'm', 'p',
                                          'l',  'e',  3,   'o', 'r', 'g', 0,   0,   1,   0,   1};
    while (std::chrono::steady_clock::now() < end) {
        const auto next = std::chrono::steady_clock::now() + every;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 2;
        ++counts[0];
        if (sendto(fd, query, sizeof(query), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof(server)) == static_cast<ssize_t>(sizeof(query))) {
            pollfd p{fd, POLLIN, 0};
            char answer[512];
            if (poll(&p, 1, 2000) == 1 && recv(fd, answer, sizeof(answer), 0) > 0)
                ++counts[1];
        }
        close(fd);
        std::this_thread::sleep_until(next);
    }
    return write(out, counts, sizeof(counts)) == sizeof(counts) ? 0 : 3;
}

}  // namespace

// Another user shares the member's game port: the member's socket has
// SO_REUSEADDR on 0.0.0.0:P, and the other user binds P with SO_REUSEADDR
// and SO_BINDTODEVICE on the adapter and sends every 10 ms, to destinations
// the member never used, while the member's 50 Hz flow runs and for as long
// again after the member's socket closed (its session's port just freed).
// The kernel drops every one of its datagrams (the send fails with EPERM):
// none reaches the line or goes direct; the member's flow is answered.
TEST_P(MemberFlowsLab, AnotherUsersSocketSharingTheMembersPortHasNoneRelayed) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    constexpr std::uint16_t kPort = 31101;  // no ephemeral port
    constexpr int kMemberSeconds = 3;
    constexpr int kRiderSends = 500;  // 10 ms apart: 5 s
    const std::string link = adapter_of(GetParam());
    int started[2], flow_out[2], rider_out[2];
    ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(flow_out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(rider_out, O_CLOEXEC), 0);
    const std::size_t sunk = sink_.count();
    const std::size_t queries = dns_.count();
    const pid_t member = start_process_as(member_, [&] {
        close(started[0]);
        return game_flow(flow_out[1], kMemberSeconds, kPort, started[1]);
    });
    ASSERT_GT(member, 0);
    close(started[1]);
    close(flow_out[1]);
    char c = 0;
    ASSERT_EQ(read(started[0], &c, 1), 1) << "the member's flow got no echo\n" << log_tail();
    close(started[0]);
    const pid_t rider = start_process_as(stranger_, [&] {
        const int fd = bound_to_device(SOCK_DGRAM, link, kPort, true);
        if (fd < 0)
            return 2;
        const sockaddr_in to[2] = {address_of(kDnsHost, kSinkPort), address_of(kDnsHost, 53)};
        int counts[2] = {0, 0};  // sent, refused by the kernel
        for (int i = 0; i < kRiderSends; ++i) {
            if (sendto(fd, "rider", 5, 0, reinterpret_cast<const sockaddr*>(&to[i % 2]),
                       sizeof(to[i % 2])) == 5)
                ++counts[0];
            else if (errno == EPERM)
                ++counts[1];
            std::this_thread::sleep_for(10ms);
        }
        return write(rider_out[1], counts, sizeof(counts)) == sizeof(counts) ? 0 : 3;
    });
    ASSERT_GT(rider, 0);
    close(rider_out[1]);
    EXPECT_EQ(wait_process(member), 0);
    GameFlow flow;
    EXPECT_EQ(read(flow_out[0], &flow, sizeof(flow)), static_cast<ssize_t>(sizeof(flow)));
    close(flow_out[0]);
    const int rider_rc = wait_process(rider);
    ASSERT_NE(rider_rc, 2) << "the port could not be shared as another user";
    EXPECT_EQ(rider_rc, 0);
    int counts[2] = {-1, -1};
    EXPECT_EQ(read(rider_out[0], counts, sizeof(counts)), static_cast<ssize_t>(sizeof(counts)));
    close(rider_out[0]);
    // Anything that got through would be there by now.
    std::this_thread::sleep_for(1s);
    std::printf("the rider: %d sent, %d refused by the kernel; the member: %d of %d answered\n",
                counts[0], counts[1], flow.answered, flow.sent);
    EXPECT_EQ(sink_.count() - sunk, 0u) << log_tail();
    EXPECT_EQ(dns_.count() - queries, 0u) << log_tail();
    EXPECT_EQ(counts[1], kRiderSends);
    EXPECT_GE(flow.answered * 100, flow.sent * 95);
    EXPECT_EQ(log().find("is a socket of user " + std::to_string(stranger_) + ","),
              std::string::npos);
    // The member's own flows afterwards: through the line.
    EXPECT_EQ(datagram_as(member_), kRelay);
    EXPECT_EQ(dns_query_as(member_), kRelay);
    EXPECT_EQ(stop_member(), 0);
}

// Another user floods the adapter at full speed, each datagram from a new
// socket bound to it (a new port each), while the member's 50 Hz game flow
// runs and the member asks its DNS server every second: at least 95 % of
// the flow is answered through the line with no whole second without an
// answer, every query is answered on its one try, and the member's TCP,
// datagrams, queries and pings go through the line afterwards.
TEST_P(MemberFlowsLab, AnotherUsersFullSpeedBoundFloodLeavesTheMembersFlows) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const int seconds = attack_seconds(8);
    const std::string link = adapter_of(GetParam());
    int flow_out[2], dns_out[2], flood_out[2];
    for (int* p : {flow_out, dns_out, flood_out})
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::size_t sunk = sink_.count();
    const pid_t flood = start_process_as(stranger_, [&] {
        const sockaddr_in to = address_of(kDnsHost, kSinkPort);
        long long counts[2] = {0, 0};  // sent, refused by the kernel
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 1);
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 256; ++i) {
                const int fd = bound_to_device(SOCK_DGRAM, link);
                if (fd < 0)
                    return 2;
                if (sendto(fd, "flood", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
                    5)
                    ++counts[0];
                else if (errno == EPERM)
                    ++counts[1];
                close(fd);
            }
        }
        return write(flood_out[1], counts, sizeof(counts)) == sizeof(counts) ? 0 : 3;
    });
    ASSERT_GT(flood, 0);
    close(flood_out[1]);
    std::this_thread::sleep_for(500ms);  // the flood at full speed first
    const pid_t game =
        start_process_as(member_, [&] { return game_flow(flow_out[1], seconds, 0, -1); });
    const pid_t dns =
        start_process_as(member_, [&] { return dns_queries(dns_out[1], seconds, 1000ms); });
    ASSERT_GT(game, 0);
    ASSERT_GT(dns, 0);
    close(flow_out[1]);
    close(dns_out[1]);
    EXPECT_EQ(wait_process(game), 0);
    EXPECT_EQ(wait_process(dns), 0);
    EXPECT_EQ(wait_process(flood), 0);
    GameFlow flow;
    int answers[2] = {0, 0};
    long long flooded[2] = {0, 0};
    EXPECT_EQ(read(flow_out[0], &flow, sizeof(flow)), static_cast<ssize_t>(sizeof(flow)));
    EXPECT_EQ(read(dns_out[0], answers, sizeof(answers)), static_cast<ssize_t>(sizeof(answers)));
    EXPECT_EQ(read(flood_out[0], flooded, sizeof(flooded)), static_cast<ssize_t>(sizeof(flooded)));
    for (int fd : {flow_out[0], dns_out[0], flood_out[0]})
        close(fd);
    std::printf(
        "flood of %d s: %lld sent, %lld refused by the kernel (%lld/s); the member's "
        "flow %d of %d answered, %d silent seconds; queries %d of %d answered at once\n",
        seconds, flooded[0], flooded[1], (flooded[0] + flooded[1]) / (seconds + 1), flow.answered,
        flow.sent, flow.silent_seconds, answers[1], answers[0]);
    EXPECT_GE(flow.sent, seconds * 40);
    EXPECT_GE(flow.answered * 100, flow.sent * 95) << log_tail();
    EXPECT_EQ(flow.silent_seconds, 0);
    EXPECT_GE(answers[0], seconds / 2);
    EXPECT_EQ(answers[1], answers[0]) << log_tail();
    EXPECT_EQ(flooded[0], 0);
    EXPECT_GT(flooded[1], 0);
    EXPECT_EQ(sink_.count() - sunk, 0u);
    // The member's own flows after it: through the line.
    EXPECT_EQ(fetch_as(member_), kRelay);
    EXPECT_EQ(datagram_as(member_), kRelay);
    EXPECT_EQ(dns_query_as(member_), kRelay);
    EXPECT_TRUE(ping_probed_as(member_));
    EXPECT_EQ(stop_member(), 0);
}

// Another user connects at full speed from sockets bound to the adapter
// (each a new port, closed at once) while the member fetches from its web
// server: every fetch is answered through the line within 1 s, and the
// member's datagram, query and ping go through the line during the storm;
// the engine never sees the storm's sockets.
TEST_P(MemberFlowsLab, AnotherUsersFullSpeedBoundSynStormLeavesTheMembersFetches) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const int seconds = attack_seconds(8);
    const std::string link = adapter_of(GetParam());
    int storm_out[2];
    ASSERT_EQ(pipe2(storm_out, O_CLOEXEC), 0);
    const pid_t storm = start_process_as(stranger_, [&] {
        const sockaddr_in to = address_of(kWebHost, 80);
        long long connects = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 256; ++i) {
                const int fd = bound_to_device(SOCK_STREAM | SOCK_NONBLOCK, link);
                if (fd < 0)
                    return 2;
                if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 &&
                    errno != EINPROGRESS && errno != EPERM)
                    return 3;
                ++connects;
                close(fd);
            }
        }
        return write(storm_out[1], &connects, sizeof(connects)) == sizeof(connects) ? 0 : 4;
    });
    ASSERT_GT(storm, 0);
    close(storm_out[1]);
    std::this_thread::sleep_for(500ms);
    int fetches = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds - 1);
    while (std::chrono::steady_clock::now() < end) {
        SCOPED_TRACE("fetch " + std::to_string(fetches));
        const int rc = run_as(member_, {"/usr/bin/curl", "-s", "--max-time", "1", "-o", "/dev/null",
                                        std::string("http://") + kWebHost + "/"});
        EXPECT_EQ(rc, 0) << "not answered within 1 s";
        EXPECT_EQ(web_->last_peer(), kRelay);
        ++fetches;
        if (fetches == 2) {
            EXPECT_EQ(datagram_as(member_), kRelay);
            EXPECT_EQ(dns_query_as(member_), kRelay);
            EXPECT_TRUE(ping_probed_as(member_));
        }
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(wait_process(storm), 0);
    long long connects = 0;
    EXPECT_EQ(read(storm_out[0], &connects, sizeof(connects)),
              static_cast<ssize_t>(sizeof(connects)));
    close(storm_out[0]);
    std::printf("storm of %d s: %lld connects (%lld/s); %d fetches of the member\n", seconds,
                connects, connects / seconds, fetches);
    EXPECT_GE(fetches, 3);
    EXPECT_EQ(log().find("is a socket of user " + std::to_string(stranger_) + ","),
              std::string::npos);
    EXPECT_EQ(fetch_as(member_), kRelay);
    EXPECT_EQ(stop_member(), 0);
}

// The member's own sockets bound to the adapter, as games and tools that pick
// an interface make them (SO_BINDTODEVICE, IP_UNICAST_IF): the engine finds
// each by its exact look-up on the adapter, relays it by the member's rules
// and never counts it among other owners' flows. TCP: more connections held
// at once than the engine lets run for other owners, then a request on
// each: every one answered through the line. UDP: a socket bound to the
// adapter whose port another user shares (SO_REUSEADDR) with a socket bound
// to the physical link, which cannot send through the adapter: the member's
// datagram still goes through the line and its echo comes back.
TEST_P(MemberFlowsLab, TheMembersOwnSocketsBoundToTheAdapterAreItsOwn) {
    ASSERT_TRUE(lab().add_wan_host(kManyWebHost));
    TcpRecorder web;
    ASSERT_TRUE(web.open(lab().wan(), kManyWebHost, 80));
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string link = adapter_of(GetParam());
    enum class Way { kBindToDevice, kUnicastIf };
    // Binds `fd` to the adapter the way given.
    auto bind_to_adapter = [link](int fd, Way way) {
        if (way == Way::kBindToDevice)
            return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.c_str(), link.size()) == 0;
        const std::uint32_t index = htonl(if_nametoindex(link.c_str()));
        return index != 0 && setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index) == 0;
    };

    // More than the engine's bound for other owners' flows at once.
    constexpr int kConnections = static_cast<int>(sock_dispatcher::kMaxOtherOwnersFlows) + 16;
    int tcp_out[2];
    ASSERT_EQ(pipe2(tcp_out, O_CLOEXEC), 0);
    const pid_t member = start_process_as(member_, [&] {
        std::vector<int> fds;
        const sockaddr_in to = address_of(kManyWebHost, 80);
        for (int i = 0; i < kConnections; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const Way way = i % 8 == 7 ? Way::kUnicastIf : Way::kBindToDevice;
            const timeval wait{20, 0};
            if (fd < 0 || !bind_to_adapter(fd, way) ||
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
                connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
                return 2;
            fds.push_back(fd);
        }
        // Every connection is up before the first request: the engine runs
        // them all at once.
        std::this_thread::sleep_for(500ms);
        int answered = 0;
        static const char kRequest[] = "GET / HTTP/1.1\r\nHost: lab\r\n\r\n";
        for (const int fd : fds)
            send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL);
        for (const int fd : fds) {
            std::string answer;
            char buf[256];
            for (ssize_t n; answer.find("\r\n\r\nok") == std::string::npos &&
                            (n = recv(fd, buf, sizeof(buf), 0)) > 0;)
                answer.append(buf, static_cast<std::size_t>(n));
            answered += answer.find("\r\n\r\nok") != std::string::npos ? 1 : 0;
            close(fd);
        }
        return write(tcp_out[1], &answered, sizeof answered) == sizeof answered ? 0 : 3;
    });
    ASSERT_GT(member, 0);
    close(tcp_out[1]);
    EXPECT_EQ(wait_process(member), 0) << "the member's connections could not be made";
    int answered = -1;
    EXPECT_EQ(read(tcp_out[0], &answered, sizeof answered), static_cast<ssize_t>(sizeof answered));
    close(tcp_out[0]);
    EXPECT_EQ(answered, kConnections) << log_tail();
    const std::vector<std::string> sources = web.sources();
    EXPECT_EQ(sources.size(), static_cast<std::size_t>(kConnections));
    EXPECT_EQ(std::count(sources.begin(), sources.end(), kRelay),
              static_cast<std::ptrdiff_t>(sources.size()))
        << "some went direct";

    for (const Way way : {Way::kBindToDevice, Way::kUnicastIf}) {
        SCOPED_TRACE(way == Way::kBindToDevice ? "UDP, SO_BINDTODEVICE" : "UDP, IP_UNICAST_IF");
        const std::uint16_t port = way == Way::kBindToDevice ? 31201 : 31202;
        // The member's socket first, then another user's on the same port,
        // bound to the physical link; the member sends while both are there.
        int member_ready[2], other_ready[2], done[2], udp_out[2];
        for (int* p : {member_ready, other_ready, done, udp_out})
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const std::size_t seen = datagrams_.count();
        const pid_t sender = start_process_as(member_, [&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                !bind_to_adapter(fd, way) ||
                bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
                return 2;
            char c = 0;
            if (write(member_ready[1], "m", 1) != 1 || read(other_ready[0], &c, 1) != 1)
                return 3;
            const sockaddr_in echo = address_of(kDatagramHost, kDatagramPort);
            int echoed = 0;
            if (sendto(fd, "member", 6, 0, reinterpret_cast<const sockaddr*>(&echo),
                       sizeof(echo)) == 6) {
                pollfd p{fd, POLLIN, 0};
                char answer[64];
                echoed = poll(&p, 1, 20000) == 1 && recv(fd, answer, sizeof(answer), 0) == 6;
            }
            return write(udp_out[1], &echoed, sizeof echoed) == sizeof echoed ? 0 : 4;
        });
        ASSERT_GT(sender, 0);
        char c = 0;
        ASSERT_EQ(read(member_ready[0], &c, 1), 1);
        const pid_t other = start_process_as(stranger_, [&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            const std::string physical = vlab::kClientLink;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, physical.c_str(), physical.size()) !=
                    0 ||
                bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
                return 2;
            // Held until the test closes its end of `done`.
            close(done[1]);
            char d = 0;
            return write(other_ready[1], "o", 1) == 1 && read(done[0], &d, 1) == 0 ? 0 : 3;
        });
        ASSERT_GT(other, 0);
        for (int fd : {member_ready[1], other_ready[0], other_ready[1], done[0], udp_out[1]})
            close(fd);
        EXPECT_EQ(wait_process(sender), 0);
        close(done[1]);
        EXPECT_EQ(wait_process(other), 0) << "the port could not be shared as another user";
        int echoed = -1;
        EXPECT_EQ(read(udp_out[0], &echoed, sizeof echoed), static_cast<ssize_t>(sizeof echoed));
        close(udp_out[0]);
        close(member_ready[0]);
        EXPECT_EQ(echoed, 1) << log_tail();
        EXPECT_EQ(datagrams_.sources_since(seen), std::vector<std::string>{kRelay}) << log_tail();
    }
    // None of it was taken for another owner's.
    const std::string text = log();
    for (const char* line : {"is not of this engine's user", "not accelerated"})
        EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << log_tail();
    EXPECT_EQ(stop_member(), 0);
}

// Another user's orphaned connections: each connects directly (the kernel
// routes it past the adapter), binds the connected socket to the adapter,
// writes and closes. The adapter's table drops what the socket sends while
// it has its file, but once closed its data and FIN leave without a socket
// user and enter the adapter: the engine answers each with a reset. None of
// it is relayed or sent on (no connection from the line or the engine
// reaches the server), the orphans end at once, and the member's 50 Hz game
// flow is answered meanwhile. Prints what the storm cost the engine.
TEST_P(MemberFlowsLab, AnotherUsersOrphanedConnectionsRelayNothing) {
    ASSERT_TRUE(lab().add_wan_host(kManyWebHost));
    constexpr std::uint16_t kSinkTcpPort = 8081;
    ConnectionSink server;
    ASSERT_TRUE(server.open(lab().wan(), kManyWebHost, kSinkTcpPort));
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const int seconds = attack_seconds(5);
    constexpr int kQuietSeconds = 3;
    const std::string link = adapter_of(GetParam());
    const pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);
    // The engine's CPU time in clock ticks, and the packets the adapter has
    // carried to it.
    auto cpu_ticks = [engine] {
        const std::string stat = read_text("/proc/" + std::to_string(engine) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stoll(field);
        return ticks;
    };
    auto into_adapter = [&] {
        const std::string out =
            lab().client().run({"cat", "/sys/class/net/" + link + "/statistics/tx_packets"}).out;
        return out.empty() ? -1LL : std::stoll(out);
    };
    // The member's flow runs through a quiet window, then through the storm
    // (its processes each connect, bind, write and close in a loop).
    constexpr int kStormers = 4;
    int flow_out[2], storm_out[2];
    for (int* p : {flow_out, storm_out})
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const pid_t game = start_process_as(
        member_, [&] { return game_flow(flow_out[1], kQuietSeconds + seconds + 2, 0, -1); });
    ASSERT_GT(game, 0);
    close(flow_out[1]);
    std::this_thread::sleep_for(500ms);
    struct Mark {
        std::chrono::steady_clock::time_point at;
        long long ticks, packets;
    };
    auto mark = [&] { return Mark{std::chrono::steady_clock::now(), cpu_ticks(), into_adapter()}; };
    const Mark quiet = mark();
    std::this_thread::sleep_for(std::chrono::seconds(kQuietSeconds));
    const Mark stormy = mark();
    std::vector<pid_t> stormers;
    for (int k = 0; k < kStormers; ++k)
        stormers.push_back(start_process_as(stranger_, [&] {
            const sockaddr_in to = address_of(kManyWebHost, kSinkTcpPort);
            static const std::string data(600, 'o');
            long long counts[2] = {0, 0};  // orphaned, written before the close
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (std::chrono::steady_clock::now() < end) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0)
                    return 2;
                if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
                    close(fd);
                    continue;
                }
                if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.c_str(), link.size()) != 0)
                    return 3;
                if (send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                    static_cast<ssize_t>(data.size()))
                    ++counts[1];
                close(fd);
                ++counts[0];
            }
            return write(storm_out[1], counts, sizeof(counts)) == sizeof(counts) ? 0 : 4;
        }));
    close(storm_out[1]);
    long long counts[2] = {0, 0};
    for (const pid_t p : stormers) {
        ASSERT_GT(p, 0);
        EXPECT_EQ(wait_process(p), 0);
        long long one[2] = {0, 0};
        EXPECT_EQ(read(storm_out[0], one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
        counts[0] += one[0];
        counts[1] += one[1];
    }
    close(storm_out[0]);
    // The orphans' last packets leave after a retransmission time-out.
    std::this_thread::sleep_for(1s);
    const Mark after = mark();
    EXPECT_EQ(wait_process(game), 0);
    GameFlow flow;
    EXPECT_EQ(read(flow_out[0], &flow, sizeof(flow)), static_cast<ssize_t>(sizeof(flow)));
    close(flow_out[0]);
    auto seconds_between = [](const Mark& a, const Mark& b) {
        return std::chrono::duration<double>(b.at - a.at).count();
    };
    auto cpu_percent = [&](const Mark& a, const Mark& b) {
        return 100.0 * static_cast<double>(b.ticks - a.ticks) / sysconf(_SC_CLK_TCK) /
               seconds_between(a, b);
    };
    std::printf(
        "orphans of %d s from %d processes: %lld closed with data written (%lld written), "
        "%.0f/s; into the adapter %.0f packets/s (quiet: %.0f/s); the engine used %.1f %% of a "
        "core (quiet: %.1f %%); the member's flow %d of %d answered\n",
        seconds, kStormers, counts[0], counts[1], counts[0] / static_cast<double>(seconds),
        (after.packets - stormy.packets) / seconds_between(stormy, after),
        (stormy.packets - quiet.packets) / seconds_between(quiet, stormy),
        cpu_percent(stormy, after), cpu_percent(quiet, stormy), flow.answered, flow.sent);
    // The engine's reset ends each orphan at its first packet: they do not
    // stay to send again (the kernel would keep one for its retries, a
    // minute or two).
    auto orphans_left = [&] {
        const std::string out = lab()
                                    .client()
                                    .run({"ss", "-tanH", "state", "all", "dport", "=",
                                          ":" + std::to_string(kSinkTcpPort)})
                                    .out;
        return static_cast<long long>(std::count(out.begin(), out.end(), '\n'));
    };
    long long left = orphans_left();
    for (int i = 0; i < 100 && left * 20 > counts[0]; ++i) {
        std::this_thread::sleep_for(100ms);
        left = orphans_left();
    }
    EXPECT_LE(left * 20, counts[0]) << left << " of " << counts[0] << " orphans left";
    EXPECT_GT(counts[1], 0);
    EXPECT_EQ(server.from(kRelay), 0) << "an orphan's data was relayed";
    EXPECT_LE(server.from(vlab::kClientAddr), counts[0]) << "an orphan's data was sent on";
    EXPECT_GE(flow.answered * 100, flow.sent * 95) << log_tail();
    EXPECT_EQ(fetch_as(member_), kRelay);
    EXPECT_EQ(stop_member(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MemberFlowsLab, ::testing::Values(16, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

}  // namespace
