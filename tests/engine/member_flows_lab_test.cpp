// A group member accelerates with the default process "other" (TCP port 80,
// every datagram, every echo request) through the engine installed with its
// file capabilities, in capture mode 16 and in mode 8. Meanwhile another
// user and root, in the same network namespace, fetch from the same web
// server, send a datagram, ask a DNS server and ping: none of it may reach
// the member's relay line (which could read, change or drop it); it goes
// direct from the client's own address. The member's own fetch, datagram
// and ping still go through the line. Everything happens in the test's lab;
// root runs the test to install the engine and to act as the throw-away
// users.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Each party has destinations of its own: a destination one flow went to
// directly is routed past the adapter from then on (the engine's host route),
// so a shared one would carry every later flow direct whoever sent it.
enum Party { kMember, kStranger, kRoot, kParties };
std::string web_host(int party) {
    return "203.0.113." + std::to_string(20 + party);
}
std::string datagram_host(int party) {
    return "203.0.113." + std::to_string(30 + party);
}
std::string dns_host(int party) {
    return "203.0.113." + std::to_string(50 + party);
}
std::string ping_host(int party) {
    return "203.0.113." + std::to_string(60 + party);
}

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
        for (int party = 0; party < kParties; ++party)
            for (const std::string& host :
                 {web_host(party), datagram_host(party), dns_host(party), ping_host(party)})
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
            for (int party = 0; party < kParties; ++party) {
                const int web = accel_lab::listen_on(web_host(party).c_str(), 80);
                if (web < 0)
                    return false;
                web_[party] = std::make_unique<accel_lab::FileServer>(web, 1000);
            }
            return true;
        });
        ASSERT_TRUE(up && node_.start()) << "the relay node or the web servers could not start";
        for (int party = 0; party < kParties; ++party) {
            ASSERT_TRUE(
                datagrams_[party].open(lab().wan(), datagram_host(party), kDatagramPort, true));
            ASSERT_TRUE(dns_[party].open(lab().wan(), dns_host(party), 53, false));
        }
    }

    // Runs argv in "client" as uid (root: 0), without a shell; its exit
    // status, or -1.
    int run_as(uid_t uid, const std::vector<std::string>& argv) {
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (std::string& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t child = lab().client().in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            dup2(null, 0);
            dup2(null, 1);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
                _exit(120);
            char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                           const_cast<char*>("HOME=/"), nullptr};
            execve(args[0], args.data(), env);
            _exit(121);
        });
        int status = 0;
        if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    // Where the web server saw the fetch of the party (as uid) come from.
    std::string fetch_as(int party, uid_t uid) {
        const int rc = run_as(uid, {"/usr/bin/curl", "-s", "--max-time", "30", "-o", "/dev/null",
                                    "http://" + web_host(party) + "/"});
        return rc == 0 ? web_[party]->last_peer() : "curl failed with " + std::to_string(rc);
    }

    // Where the party's datagram came from ("" when none arrived). The
    // sender keeps its socket until the echo is back (or 20 s passed), as an
    // application does while it waits for its answer.
    std::string datagram_as(int party, uid_t uid) {
        const std::size_t seen = datagrams_[party].count();
        run_as(uid,
               {"/bin/bash", "-c",
                "exec 3<>/dev/udp/" + datagram_host(party) + "/" + std::to_string(kDatagramPort) +
                    " && echo datagram >&3 && timeout 20 dd bs=2048 count=1 status=none "
                    "<&3 >/dev/null"});
        return datagrams_[party].next_source(seen);
    }

    // Where the party's DNS query came from ("" when none arrived). Nobody
    // answers: only the query is looked at.
    std::string dns_query_as(int party, uid_t uid) {
        const std::size_t seen = dns_[party].count();
        run_as(uid, {"/usr/bin/dig", "+tries=1", "+time=2", "@" + dns_host(party),
                     "lab.example.org", "A"});
        return dns_[party].next_source(seen);
    }

    // Whether the line was asked for an echo to the party's host while the
    // party pinged it once.
    bool ping_probed_as(int party, uid_t uid) {
        const std::string host = ping_host(party);
        run_as(uid, {"/usr/bin/ping", "-c", "1", "-W", "5", host});
        for (const auto& p : udp_relay_.probes())
            if (p.destination.rfind(host + ":", 0) == 0)
                return true;
        return false;
    }

    peers::RelayNode node_;
    peers::TcpRelay tcp_relay_;
    peers::UdpRelay udp_relay_;
    peers::ControlServer control_;
    std::unique_ptr<accel_lab::FileServer> web_[kParties];
    Recorder datagrams_[kParties];
    Recorder dns_[kParties];
};

TEST_P(MemberFlowsLab, OtherUsersAndRootGoDirectWhileTheMembersOwnAreRelayed) {
    const int mode = GetParam();
    const gid_t group = accelerating_group();
    ASSERT_NE(group, static_cast<gid_t>(-1)) << "no group vestorila and groupadd failed";
    const uid_t member = free_id(64900);
    const uid_t stranger = free_id(member + 1);
    ASSERT_NE(member, 0u);
    ASSERT_NE(stranger, 0u);

    // The installed layout: root's folder, the engine root:vestorila 0750
    // with its capabilities, the adapter library and the TAP installer
    // beside it, and the administrator's settings file.
    const std::string top = test_tmp::make_folder("member-flows");
    ASSERT_FALSE(top.empty());
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string programs = top + "/bin/";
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

    // The member's home.
    const std::string home = top + "/home";
    for (const std::string& d :
         {home, home + "/data", home + "/data/ves_tor_ila", home + "/data/ves_tor_ila/log"}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        ASSERT_EQ(chown(d.c_str(), member, member), 0) << d;
    }
    {
        std::ofstream(programs + "vestorila.conf")
            << "relay_scramble_byte=0x5c\n"
            << "resolv_conf=" << home << "/resolv.conf\n"
            << "ld_preload_file=" << home << "/ld.so.preload\n";
        std::ofstream(home + "/resolv.conf") << "nameserver 192.0.2.53\n";
        std::ofstream(home + "/ld.so.preload") << "";
        for (const char* f : {"/resolv.conf", "/ld.so.preload"})
            ASSERT_EQ(chown((home + f).c_str(), member, member), 0);
    }

    // The member's client in "client", accelerating until its input closes.
    std::vector<std::string> env_text = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = getenv(kept))
            env_text.push_back(std::string(kept) + "=" + v);
    std::vector<std::string> args_text = {MEMBER_ACC_CLIENT,
                                          std::to_string(member),
                                          std::to_string(member),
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
    const pid_t client = lab().client().in([&] {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        dup2(input[0], 0);
        dup2(output[1], 1);
        execve(args[0], args.data(), envp.data());
        _exit(88);
    });
    ASSERT_GT(client, 0);
    close(input[0]);
    close(output[1]);
    std::string said;
    {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        char c;
        pollfd p{output[0], POLLIN, 0};
        while (said.find("accelerating\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 100) > 0 && read(output[0], &c, 1) == 1)
                said.push_back(c);
            else if (p.revents & POLLHUP)
                break;
        }
    }
    const std::string log_path = home + "/data/ves_tor_ila/log/ove_trin.log";
    if (said.find("accelerating\n") == std::string::npos) {
        close(input[1]);
        int status = 0;
        waitpid(client, &status, 0);
        FAIL() << "the member's acceleration did not start (client exit "
               << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n"
               << read_text(log_path);
    }
    const std::string client_address = vlab::kClientAddr;

    // Another user and root: direct, whatever the default rule says.
    for (const auto& [party, uid] : {std::pair{kStranger, stranger}, std::pair{kRoot, uid_t{0}}}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        EXPECT_EQ(fetch_as(party, uid), client_address) << read_text(log_path);
        EXPECT_EQ(datagram_as(party, uid), client_address) << read_text(log_path);
        EXPECT_EQ(dns_query_as(party, uid), client_address) << read_text(log_path);
        EXPECT_FALSE(ping_probed_as(party, uid)) << read_text(log_path);
    }
    // The member's own: through the line.
    {
        SCOPED_TRACE("the member");
        EXPECT_EQ(fetch_as(kMember, member), kRelay) << read_text(log_path);
        EXPECT_EQ(datagram_as(kMember, member), kRelay) << read_text(log_path);
        EXPECT_EQ(dns_query_as(kMember, member), kRelay) << read_text(log_path);
        EXPECT_TRUE(ping_probed_as(kMember, member)) << read_text(log_path);
    }
    const std::string log = read_text(log_path);
    EXPECT_NE(log.find("is a socket of user " + std::to_string(stranger) +
                       ", not of this engine's user " + std::to_string(member)),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("is a socket of user 0, not of this engine's user " + std::to_string(member)),
        std::string::npos)
        << log;

    close(input[1]);
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    close(output[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(log_path);
    std::filesystem::remove_all(top);
}

INSTANTIATE_TEST_SUITE_P(Modes, MemberFlowsLab, ::testing::Values(16, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

}  // namespace
