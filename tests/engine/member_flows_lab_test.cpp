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
// through the line. Another user's sockets bound to the adapter's address
// (which still enter the adapter) cannot crowd, ride or stall the member's
// acceleration: a flood of datagrams from thousands of ports, a socket that
// takes the member's session port and keeps sending, a storm of connects to
// an address that drops them. The adapter is the engine's alone: another
// user trying to attach to it every millisecond while the member's
// acceleration starts, or once after the member's engine was killed, gets
// nothing and stops nothing. Everything happens in the test's lab; root runs
// the test to install the engine and to act as the throw-away users.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
// The source port of the member's datagram session that another user takes
// over once the member's socket is closed.
constexpr std::uint16_t kSessionPort = 45001;
// The adapter's address: another user's socket bound to it enters the
// adapter whatever the kernel's rules for that user say.
constexpr const char* kAdapterAddress = "10.6.6.8";
// No host of the lab: "wan" forwards nothing and drops what comes for it.
constexpr const char* kDroppingHost = "203.0.113.99";
// Where another user's flood goes (on the DNS host; nobody answers).
constexpr std::uint16_t kSinkPort = 5353;
// How often the bounded re-check of a busy session's owner comes
// (kOwnerRecheckBusyMs of the engine).
constexpr int kBusyRecheckMs = 500;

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
    Recorder sink_;  // takes floods, answers nothing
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
// or TCP socket bound to the adapter's address on a port the system picks.
int bound_to_adapter(int type, std::uint16_t port = 0) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(kAdapterAddress);
    local.sin_port = htons(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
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

// Raises the process's descriptor limit to what its hard limit allows;
// false when that is below `want`.
bool descriptors_for(rlim_t want) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < want)
        return false;
    files.rlim_cur = files.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

}  // namespace

// Another user floods the adapter with datagrams from thousands of ports
// (sockets bound to its address): first each socket closed at once, then
// ten thousand held open, which fill a table of 8,192 sessions when nothing
// bounds theirs. The member's new datagram and query right after each flood
// still go through the line (and its fetch and ping after both), and the
// engine holds a bounded number of descriptors for the other user's
// sessions.
TEST_P(MemberFlowsLab, AnotherUsersDatagramFloodLeavesTheMemberRoom) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);
    const int descriptors_before = descriptors_of(engine);
    struct Flood {
        int ports;
        bool keep_open;
    };
    // Below the ephemeral ports, which the engine's session sockets take.
    std::uint16_t member_port = 31001;
    for (const Flood flood : {Flood{3000, false}, Flood{10000, true}}) {
        SCOPED_TRACE(std::to_string(flood.ports) + (flood.keep_open ? " held" : " closed at once"));
        const int rc = in_process_as(stranger_, [&] {
            if (flood.keep_open && !descriptors_for(static_cast<rlim_t>(flood.ports) + 64))
                return 5;
            // To a recorder that answers nothing: the sessions stay until
            // they are ended or time out.
            const sockaddr_in to = address_of(kDnsHost, kSinkPort);
            std::vector<int> held;
            for (int i = 0; i < flood.ports; ++i) {
                const int fd = bound_to_adapter(SOCK_DGRAM);
                if (fd < 0)
                    return 2;
                if (sendto(fd, "flood", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) !=
                    5)
                    return 3;
                if (flood.keep_open)
                    held.push_back(fd);
                else
                    close(fd);
                // A pace the engine's owner lookups keep up with, so that
                // the sessions are made rather than the datagrams dropped.
                if (i % 100 == 99)
                    std::this_thread::sleep_for(30ms);
            }
            for (int fd : held)
                close(fd);
            return 0;
        });
        if (rc == 5)
            GTEST_SKIP() << "no room for the flood's descriptors";
        ASSERT_EQ(rc, 0);
        // The engine has taken the flood in once nothing more of it reaches
        // the sink for a second (a slow build may still be at it when the
        // sender ends; its owner lookups are shared by every flow).
        std::size_t reached = sink_.count();
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(1s);
            const std::size_t now = sink_.count();
            if (now == reached)
                break;
            reached = now;
        }
        // The member's new socket: its datagram and query through the line.
        const auto members = from_port_as(member_, member_port++);
        EXPECT_EQ(members.first, kRelay) << log_tail();
        EXPECT_EQ(members.second, kRelay) << log_tail();
        EXPECT_EQ(dns_query_as(member_), kRelay);
    }
    // The member's TCP and ping after them: through the line as well.
    EXPECT_EQ(fetch_as(member_), kRelay);
    EXPECT_TRUE(ping_probed_as(member_));
    // Their sessions hold a few hundred descriptors at most.
    const int descriptors = descriptors_of(engine);
    std::printf("engine descriptors %d before the floods, %d after\n", descriptors_before,
                descriptors);
    EXPECT_LT(descriptors, descriptors_before + 600) << "before the floods: " << descriptors_before;
    EXPECT_EQ(stop_member(), 0);
}

// The member's socket closes and another user at once binds its port on the
// adapter's address and sends every 50 ms for 2 s, in turn to the two
// destinations the member's session sent to: at most the datagrams of the
// first re-check interval go through the member's line, the rest go direct.
TEST_P(MemberFlowsLab, RiderOnTheMembersPortIsCarriedAtMostOneInterval) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    constexpr std::uint16_t kPort = 31101;  // no ephemeral port
    constexpr int kSends = 40;
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const std::size_t datagrams_seen = datagrams_.count();
    const std::size_t queries_seen = dns_.count();
    const pid_t rider = start_process_as(stranger_, [&] {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1)
            return 2;
        const int fd = bound_to_adapter(SOCK_DGRAM, kPort);
        if (fd < 0)
            return 3;
        const sockaddr_in to[2] = {address_of(kDatagramHost, kDatagramPort),
                                   address_of(kDnsHost, 53)};
        for (int i = 0; i < kSends; ++i) {
            if (sendto(fd, "rider", 5, 0, reinterpret_cast<const sockaddr*>(&to[i % 2]),
                       sizeof(to[i % 2])) != 5)
                return 4;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    });
    ASSERT_GT(rider, 0);
    close(go[0]);
    // The member's session: a datagram and a query from the port, the echo
    // waited for, the socket closed, and the rider told at once.
    const auto members = from_port_as(member_, kPort, go[1]);
    close(go[1]);
    EXPECT_EQ(members.first, kRelay);
    EXPECT_EQ(members.second, kRelay);
    EXPECT_EQ(wait_process(rider), 0);
    // The member's two, then the rider's forty, wherever they came from.
    for (int i = 0;
         i < 500 && datagrams_.count() + dns_.count() < datagrams_seen + queries_seen + 2 + kSends;
         ++i)
        std::this_thread::sleep_for(20ms);
    std::vector<std::string> sources = datagrams_.sources_since(datagrams_seen);
    const std::vector<std::string> queries = dns_.sources_since(queries_seen);
    ASSERT_FALSE(sources.empty());
    ASSERT_FALSE(queries.empty());
    sources.erase(sources.begin());
    sources.insert(sources.end(), queries.begin() + 1, queries.end());
    int relayed = 0;
    int direct = 0;
    for (const std::string& from : sources) {
        relayed += from == kRelay ? 1 : 0;
        direct += from == vlab::kClientAddr ? 1 : 0;
    }
    std::printf("the rider's datagrams: %d through the line, %d direct\n", relayed, direct);
    // One interval's worth, counted from the member's session (a little
    // over, for the sends around its edges).
    EXPECT_LE(relayed, kBusyRecheckMs / 50 + 2) << log_tail();
    EXPECT_GE(direct, kSends - (kBusyRecheckMs / 50 + 2) - 4) << "relayed " << relayed;
    EXPECT_EQ(stop_member(), 0);
}

// The member's socket has SO_REUSEADDR on 0.0.0.0 and stays open; another
// user binds the same port with SO_REUSEADDR and SO_BINDTODEVICE on the
// adapter and sends every 50 ms, in turn to the member's destination and to
// a DNS server the member never asked: the engine's look-up finds that socket
// (it names the adapter), so none of them goes through the member's line.
// The member's next datagram from its socket is relayed again.
TEST_P(MemberFlowsLab, SocketSharingTheMembersPortIsNeverCarried) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    constexpr std::uint16_t kPort = 31103;  // no ephemeral port
    constexpr int kSends = 20;
    const std::string adapter = adapter_of(GetParam());
    const sockaddr_in echo = address_of(kDatagramHost, kDatagramPort);
    const auto send_and_hear = [&echo](int fd, const char* text) {
        if (sendto(fd, text, std::strlen(text), 0, reinterpret_cast<const sockaddr*>(&echo),
                   sizeof(echo)) != static_cast<ssize_t>(std::strlen(text)))
            return false;
        pollfd p{fd, POLLIN, 0};
        char answer[64];
        return poll(&p, 1, 20000) == 1 && recv(fd, answer, sizeof(answer), 0) > 0;
    };
    int ready[2], again[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(again, O_CLOEXEC), 0);
    const std::size_t seen_first = datagrams_.count();
    const pid_t member = start_process_as(member_, [&] {
        close(ready[0]);
        close(again[1]);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        const sockaddr_in local = address_of("0.0.0.0", kPort);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
            return 2;
        if (!send_and_hear(fd, "member") || write(ready[1], "r", 1) != 1)
            return 3;
        char c;
        if (read(again[0], &c, 1) != 1)
            return 4;
        return send_and_hear(fd, "member again") ? 0 : 5;
    });
    ASSERT_GT(member, 0);
    close(ready[1]);
    close(again[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(datagrams_.next_source(seen_first), kRelay);

    const std::size_t datagrams_seen = datagrams_.count();
    const std::size_t queries_seen = dns_.count();
    const int rider = in_process_as(stranger_, [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, adapter.c_str(),
                       static_cast<socklen_t>(adapter.size())) != 0)
            return 2;
        const sockaddr_in local = address_of("0.0.0.0", kPort);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
            return 3;
        const sockaddr_in to[2] = {echo, address_of(kDnsHost, 53)};
        // Past the member's session's re-check interval: the window a
        // socket taking a just-closed port has is not what is tried here.
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRecheckMs + 200));
        for (int i = 0; i < kSends; ++i) {
            if (sendto(fd, "rider", 5, 0, reinterpret_cast<const sockaddr*>(&to[i % 2]),
                       sizeof(to[i % 2])) != 5)
                return 4;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    });
    EXPECT_EQ(rider, 0);
    for (int i = 0; i < 500 && datagrams_.count() + dns_.count() <
                                   datagrams_seen + queries_seen + static_cast<std::size_t>(kSends);
         ++i)
        std::this_thread::sleep_for(20ms);
    std::vector<std::string> sources = datagrams_.sources_since(datagrams_seen);
    const std::vector<std::string> queries = dns_.sources_since(queries_seen);
    sources.insert(sources.end(), queries.begin(), queries.end());
    int relayed = 0;
    int direct = 0;
    for (const std::string& from : sources) {
        relayed += from == kRelay ? 1 : 0;
        direct += from == vlab::kClientAddr ? 1 : 0;
    }
    std::printf("the sharing socket's datagrams: %d through the line, %d direct\n", relayed,
                direct);
    EXPECT_EQ(relayed, 0) << log_tail();
    EXPECT_GE(direct, kSends - 2);

    // Once the other user's session is due for its re-check, the port is
    // the member's alone again.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRecheckMs + 200));
    const std::size_t seen_again = datagrams_.count();
    ASSERT_EQ(write(again[1], "g", 1), 1);
    close(again[1]);
    EXPECT_EQ(wait_process(member), 0);
    EXPECT_EQ(datagrams_.next_source(seen_again), kRelay) << log_tail();
    EXPECT_EQ(stop_member(), 0);
}

// Another user opens a few thousand non-blocking connects from sockets
// bound to the adapter's address, to an address that drops them, and holds
// them: the engine's threads and descriptors stay bounded while they hang,
// and the member's fetch, datagram, query and ping meanwhile go through the
// line.
TEST_P(MemberFlowsLab, AnotherUsersConnectStormLeavesTheMembersFlows) {
    start_member(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);
    const int threads_before = threads_of(engine);
    const int descriptors_before = descriptors_of(engine);
    constexpr int kConnects = 3000;
    int hold[2], ready[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t storm = start_process_as(stranger_, [&] {
        close(hold[1]);
        close(ready[0]);
        if (!descriptors_for(kConnects + 64))
            return 5;
        const sockaddr_in to = address_of(kDroppingHost, 80);
        std::vector<int> held;
        for (int i = 0; i < kConnects; ++i) {
            const int fd = bound_to_adapter(SOCK_STREAM | SOCK_NONBLOCK);
            if (fd < 0)
                return 2;
            if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 &&
                errno != EINPROGRESS)
                return 3;
            held.push_back(fd);
        }
        if (write(ready[1], "r", 1) != 1)
            return 4;
        char c;
        (void)!read(hold[0], &c, 1);  // held until the test is done
        return 0;
    });
    ASSERT_GT(storm, 0);
    close(hold[0]);
    close(ready[1]);
    char c = 0;
    const bool stormed = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    int most_threads = 0;
    int most_descriptors = 0;
    auto sample = [&] {
        most_threads = std::max(most_threads, threads_of(engine));
        most_descriptors = std::max(most_descriptors, descriptors_of(engine));
    };
    if (stormed) {
        // While the connects hang, for two seconds; then the member's flows.
        for (int i = 0; i < 20; ++i) {
            sample();
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(fetch_as(member_), kRelay) << log_tail();
        sample();
        EXPECT_EQ(datagram_as(member_), kRelay);
        EXPECT_EQ(dns_query_as(member_), kRelay);
        EXPECT_TRUE(ping_probed_as(member_));
        sample();
    }
    close(hold[1]);
    const int rc = wait_process(storm);
    if (rc == 5)
        GTEST_SKIP() << "no room for the storm's descriptors";
    ASSERT_EQ(rc, 0);
    // Their flows: at most 64 direct connects, each a thread and a few
    // descriptors, beside a few short-lived ones.
    std::printf("engine threads %d, descriptors %d before the storm; at most %d and %d in it\n",
                threads_before, descriptors_before, most_threads, most_descriptors);
    EXPECT_LT(most_threads, threads_before + 64 + 40);
    EXPECT_LT(most_descriptors, descriptors_before + 1500);
    EXPECT_EQ(stop_member(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MemberFlowsLab, ::testing::Values(16, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

}  // namespace
