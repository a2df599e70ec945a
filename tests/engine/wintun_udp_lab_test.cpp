// The real engine program in the network lab with capture mode 16, for UDP,
// DNS and ping: a "start_acc" with select_mode 16 over the channel, then
//   - a UDP echo from a process matched by a rule (this test program) relayed
//     with type 1 through the relay-node peer and back;
//   - an A query to the adapter's DNS server 8.8.8.8 from a connected socket,
//     relayed with type 2 and answered from 8.8.8.8;
//   - dig (relayed, type 1 to the lab's resolver), getent through glibc with
//     the resolver file the engine wrote (relayed, type 2), nslookup without
//     a rule (direct from the physical address, 8.8.8.8 sent on to 8.8.4.4,
//     the answer shown from 8.8.8.8);
//   - ping through the line, its time the peer's imposed delay, and a direct
//     ping from the physical address through the raw socket.
// Every resolver and destination is a host of the lab's "wan" namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/udp_relay.h"
#include "tests/support/channel_frames.h"
#include "tests/support/engine_folder.h"
#include "tests/support/temp_folder.h"
#include "utilities/util/json.h"

namespace {

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kRelayPort = 7000;
constexpr std::uint16_t kUdpRelayPort = 30002;
constexpr const char* kEchoHost = "203.0.113.80";  // UDP echo, reached through the relay
constexpr std::uint16_t kEchoPort = 9000;
constexpr const char* kResolverHost = "203.0.113.53";  // the lab's resolver
constexpr const char* kOtherGoogleDns = "8.8.4.4";     // the lab's stand-in, in wan
constexpr const char* kAccPing = "203.0.113.30";       // answered by the line
constexpr const char* kDirectPing = "203.0.113.90";    // answered by wan's kernel
constexpr const char* kAnswer = "192.0.2.77";          // every A answer of the resolver
constexpr int kIcmpDelayMs = 30;
// What the line may add to the peer's delay on a loaded machine in a
// sanitizer build.
constexpr double kSlackMs = 100;

std::string self_name() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

std::string udp_rule(const std::string& name) {
    return R"({"str_process_name":")" + name +
           R"(","acc_tcp":false,"acc_udp":true,"acc_icmp":false,)"
           R"("acc_port_line":[{"port":53,"line":7},{"port":9000,"line":7}]})";
}

std::string start_acc_text() {
    return R"({"game_area":"asia","game_info":{"game_id":7,"name":"demo","area_game_info":[)"
           R"({"game_area":"asia","acc_line_type":7,"acc_mode":16,"name":"demo",)"
           R"("process_info":[)" +
           udp_rule(self_name()) + "," + udp_rule("dig") + "," + udp_rule("getent") +
           R"(,{"str_process_name":"other","acc_tcp":false,"acc_udp":false,"acc_icmp":true,)"
           R"("icmp_acc_ip":[{"ip":"203.0.113.30","mask":"255.255.255.255"}]}]}]},)"
           R"("global_process":[],"select_acc_server":{"ip":"","name":"","port":0},)"
           R"("select_down_load_server":{"ip":"","name":"","port":0},"select_mode":16,)"
           R"("server_file_info":{"entrys":[{"entry_name":"common_acc_node","groups":[)"
           R"({"group_name":"g","servers":[{"ip":"203.0.113.10","port":7000,"name":"node-a"}]}]}]},)"
           R"("ove_trin_msg_type":"start_acc"})";
}

using test_channel::read_exact;
using test_channel::read_frame;
using test_channel::read_type;
using test_channel::send_frame;

sockaddr_in endpoint(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string text_of(const sockaddr_in& a) {
    char t[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
    return std::string(t) + ":" + std::to_string(ntohs(a.sin_port));
}

int bound_udp(const char* ip, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = endpoint(ip, port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A small server thread over one or more sockets of wan, recording who sent.
class Server {
public:
    using Handler = std::function<void(int fd, const std::uint8_t* data, std::size_t length,
                                       const sockaddr_in& from)>;
    Server(std::vector<int> fds, Handler handler)
        : fds_(std::move(fds)), handler_(std::move(handler)), thread_([this] { run(); }) {}
    ~Server() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    std::vector<std::string> peers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peers_;
    }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_)
                p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0)
                continue;
            for (const pollfd& e : p) {
                if (!(e.revents & POLLIN))
                    continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(e.fd, buf.data(), buf.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0)
                    continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    peers_.push_back(text_of(from));
                }
                handler_(e.fd, buf.data(), static_cast<std::size_t>(n), from);
            }
        }
    }
    std::vector<int> fds_;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> peers_;
    std::thread thread_;
};

// The answer of the lab's resolver: every A question gets kAnswer, any other
// question an empty answer.
std::vector<std::uint8_t> dns_answer(const std::uint8_t* q, std::size_t n) {
    if (n < 12)
        return {};
    std::size_t at = 12;
    while (at < n && q[at] != 0)
        at += q[at] + 1u;
    if (at + 5 > n)
        return {};
    const std::size_t question_end = at + 5;
    const bool a_record = q[at + 1] == 0 && q[at + 2] == 1;
    std::vector<std::uint8_t> r(q, q + question_end);
    r[2] = 0x81;  // response, recursion desired
    r[3] = 0x80;  // recursion available, no error
    r[6] = 0;
    r[7] = a_record ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (a_record) {
        const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        in_addr a{};
        inet_pton(AF_INET, kAnswer, &a);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
        r.insert(r.end(), b, b + 4);
    }
    return r;
}

// An A query for name with the id.
std::vector<std::uint8_t> dns_query(std::uint16_t id, const std::string& name) {
    std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id & 0xff),
                                   1,
                                   0,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// Times (ms) of ping's replies, in order.
std::vector<double> ping_times(const std::string& out) {
    std::vector<double> t;
    for (auto at = out.find("time="); at != std::string::npos; at = out.find("time=", at + 1))
        t.push_back(std::strtod(out.c_str() + at + 5, nullptr));
    return t;
}

class WintunUdpLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* host :
             {kRelay, kEchoHost, kResolverHost, kOtherGoogleDns, kAccPing, kDirectPing})
            ASSERT_TRUE(lab().add_wan_host(host));
        ASSERT_TRUE(lab().wan().in([&] {
            node_ = std::make_unique<peers::RelayNode>();
            if (!node_->add_server(peers::ServerSetup{kRelay, kRelayPort, 0, 5, {}}))
                return false;
            peers::UdpRelaySetup udp;
            udp.address = kRelay;
            udp.port = kUdpRelayPort;
            udp.icmp_delay_ms = kIcmpDelayMs;
            udp.dns_upstream = std::string(kResolverHost) + ":53";
            if (!udp_relay_.listen(udp) || !udp_relay_.start())
                return false;
            peers::ControlSetup control;
            control.address = kRelay;
            control.port = kRelayPort;
            control.tcp_port = 30001;
            control.udp_port = kUdpRelayPort;
            if (!control_.listen(control) || !control_.start())
                return false;
            const int echo = bound_udp(kEchoHost, kEchoPort);
            const int dns = bound_udp(kResolverHost, 53);
            const int dns_other = bound_udp(kOtherGoogleDns, 53);
            if (echo < 0 || dns < 0 || dns_other < 0)
                return false;
            echo_ = std::make_unique<Server>(
                std::vector<int>{echo},
                [](int fd, const std::uint8_t* d, std::size_t n, const sockaddr_in& from) {
                    sendto(fd, d, n, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
                });
            resolver_ = std::make_unique<Server>(
                std::vector<int>{dns, dns_other},
                [](int fd, const std::uint8_t* d, std::size_t n, const sockaddr_in& from) {
                    const std::vector<std::uint8_t> r = dns_answer(d, n);
                    if (!r.empty())
                        sendto(fd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                               sizeof from);
                });
            // Every ICMP packet that reaches wan, to see where direct pings come from.
            icmp_seen_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
            return icmp_seen_ >= 0;
        }));
        ASSERT_TRUE(node_->start());
        home_ = test_tmp::make_folder("wintun-udp-lab");
        ASSERT_FALSE(home_.empty());
        std::filesystem::create_directories(home_ + "/data/ves_tor_ila/log");
        { std::ofstream(home_ + "/resolv.conf") << "nameserver " << kResolverHost << "\n"; }
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
        setenv("VESTORILA_RESOLV_CONF", (home_ + "/resolv.conf").c_str(), 1);
        setenv("VESTORILA_DNS_RESOLVERS", kResolverHost, 1);
    }
    void TearDown() override {
        if (channel_ >= 0)
            close(channel_);
        if (listener_ >= 0)
            close(listener_);
        engine_.reset();
        echo_.reset();
        resolver_.reset();
        if (icmp_seen_ >= 0)
            close(icmp_seen_);
        control_.stop();
        udp_relay_.stop();
        if (node_)
            node_->stop();
        unsetenv("VESTORILA_DNS_RESOLVERS");
        if (!home_.empty())
            std::filesystem::remove_all(home_);
    }

    void start() {
        listener_ = lab().client().in([] { return test_channel::listen_loopback(); });
        ASSERT_GE(listener_, 0);
        // A copy of the engine and its tools where root alone may change them
        // (it refuses tools from anywhere else; the build's folder may be a
        // normal user's).
        ASSERT_FALSE(programs_.path().empty()) << "the program folder could not be copied";
        engine_ = lab().client().spawn(
            {programs_.path() + "ove_trin", test_channel::port_argument(listener_)});
        ASSERT_TRUE(engine_);
        channel_ = test_channel::accept_channel(listener_, 10000);
        ASSERT_GE(channel_, 0);
        ASSERT_TRUE(read_type(channel_, "ove_trin_ok", 10000));
        ASSERT_TRUE(send_frame(channel_, start_acc_text()));
        auto result = read_type(channel_, "acc_result", 30000);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->value("acc_result", 1), 0) << log_text();
    }

    void stop() {
        ASSERT_TRUE(send_frame(channel_, R"({"ove_trin_msg_type":"stop_acc"})"));
        ASSERT_TRUE(read_type(channel_, "stop_acc_result", 10000));
    }

    std::string log_text() {
        std::ifstream in(home_ + "/data/ves_tor_ila/log/ove_trin.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Echo requests that reached wan from `from` to `to`.
    std::size_t echo_requests_seen(const char* from, const char* to) {
        std::size_t n = 0;
        std::uint8_t buf[2048];
        for (;;) {
            const ssize_t r = recv(icmp_seen_, buf, sizeof buf, 0);
            if (r < 28)
                return n;
            const std::size_t hl = (buf[0] & 0x0f) * 4u;
            in_addr src{}, dst{};
            std::memcpy(&src, buf + 12, 4);
            std::memcpy(&dst, buf + 16, 4);
            char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &src, s, sizeof s);
            inet_ntop(AF_INET, &dst, d, sizeof d);
            if (static_cast<std::size_t>(r) > hl && buf[hl] == ICMP_ECHO &&
                std::string(s) == from && std::string(d) == to)
                ++n;
        }
    }

    std::unique_ptr<peers::RelayNode> node_;
    peers::UdpRelay udp_relay_;
    peers::ControlServer control_;
    std::unique_ptr<Server> echo_, resolver_;
    std::unique_ptr<vlab::Process> engine_;
    int icmp_seen_ = -1;
    const test_tmp::EngineFolder programs_{
        std::filesystem::path(OVE_TRIN_PATH).parent_path().string() + "/",
        test_tmp::EngineFolder::Parts::kToolsAndEngine};
    std::string home_;
    int listener_ = -1;
    int channel_ = -1;
};

// UDP from a matched process is relayed (type 1) both ways; an A query to
// the adapter's DNS server is relayed with type 2 and answered from the
// server asked, so that a connected socket takes it.
TEST_F(WintunUdpLab, RelaysUdpEchoAndDnsFromMatchedProcess) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Outcome {
        std::vector<std::string> echoed;
        std::string echo_from;
        std::vector<std::uint8_t> answer;
        std::string answer_from;
    };
    const Outcome got = lab().client().in([] {
        Outcome o;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const sockaddr_in to = endpoint(kEchoHost, kEchoPort);
        for (int i = 0; i < 5; ++i) {
            std::string text = "datagram " + std::to_string(i) + std::string(100 + i * 300, 'x');
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                break;
            o.echoed.emplace_back(buf, static_cast<std::size_t>(n));
            o.echo_from = text_of(from);
        }
        close(fd);

        int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setsockopt(dns, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const sockaddr_in google = endpoint("8.8.8.8", 53);
        connect(dns, reinterpret_cast<const sockaddr*>(&google), sizeof google);
        const std::vector<std::uint8_t> q = dns_query(0x4242, "game.lab.test");
        send(dns, q.data(), q.size(), 0);
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(dns, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
            o.answer.assign(buf, buf + n);
            o.answer_from = text_of(from);
        }
        close(dns);
        return o;
    });

    ASSERT_EQ(got.echoed.size(), 5u) << log_text();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got.echoed[i], "datagram " + std::to_string(i) + std::string(100 + i * 300, 'x'));
    EXPECT_EQ(got.echo_from, std::string(kEchoHost) + ":9000");
    // The echo server saw the relay, not the machine.
    for (const std::string& p : echo_->peers())
        EXPECT_EQ(p.rfind(std::string(kRelay) + ":", 0), 0u) << p;

    ASSERT_GE(got.answer.size(), 16u) << log_text();
    EXPECT_EQ(got.answer[0], 0x42);
    EXPECT_EQ(got.answer[1], 0x42);
    EXPECT_EQ(got.answer[7], 1);  // one answer
    EXPECT_EQ(got.answer_from, "8.8.8.8:53");
    const std::uint8_t want[4] = {192, 0, 2, 77};
    EXPECT_TRUE(std::equal(want, want + 4, got.answer.end() - 4));

    std::size_t echo_datagrams = 0, type2 = 0;
    for (const peers::SeenRelayDatagram& d : udp_relay_.datagrams()) {
        EXPECT_EQ(d.peer.rfind(std::string(vlab::kClientAddr) + ":", 0), 0u) << d.peer;
        if (d.destination == std::string(kEchoHost) + ":9000") {
            EXPECT_EQ(d.type, 1);
            ++echo_datagrams;
        }
        if (d.destination == "8.8.8.8:53") {
            EXPECT_EQ(d.type, 2);
            ++type2;
        }
    }
    EXPECT_EQ(echo_datagrams, 5u);
    EXPECT_EQ(type2, 1u);
    const std::string log = log_text();
    EXPECT_NE(log.find("DNS req game.lab.test"), std::string::npos);
    EXPECT_NE(log.find("DNS resp game.lab.test domain_ip:192.0.2.77-"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stop());
}

// dig and a glibc lookup of matched processes through the line; nslookup of
// no rule straight from the physical address.
TEST_F(WintunUdpLab, DigGetentAndDirectLookupEndToEnd) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The engine pointed the resolver file at the adapter's DNS server.
    EXPECT_NE(log_text().size(), 0u);
    {
        std::ifstream in(home_ + "/resolv.conf");
        std::stringstream s;
        s << in.rdbuf();
        ASSERT_NE(s.str().find("nameserver 8.8.8.8"), std::string::npos) << s.str();
    }
    auto dig = lab().client().run({"dig", "+time=3", "+tries=2", "+short",
                                   std::string("@") + kResolverHost, "dig.lab.test", "A"},
                                  15000);
    EXPECT_EQ(dig.status, 0) << dig.out << dig.err;
    EXPECT_EQ(dig.out, std::string(kAnswer) + "\n") << dig.err << log_text();

    // getent in a mount namespace of its own whose /etc/resolv.conf is the
    // file the engine wrote.
    auto getent = lab().client().run(
        {"sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec getent ahostsv4 getent.lab.test",
         home_ + "/resolv.conf"},
        15000);
    EXPECT_EQ(getent.status, 0) << getent.out << getent.err << log_text();
    EXPECT_EQ(getent.out.rfind(std::string(kAnswer) + " ", 0), 0u) << getent.out;

    auto nslookup =
        lab().client().run({"nslookup", "-timeout=3", "direct.lab.test", "8.8.8.8"}, 15000);
    EXPECT_EQ(nslookup.status, 0) << nslookup.out << nslookup.err << log_text();
    EXPECT_NE(nslookup.out.find(std::string("Address: ") + kAnswer), std::string::npos)
        << nslookup.out;

    bool dig_relayed = false, getent_relayed = false;
    for (const peers::SeenRelayDatagram& d : udp_relay_.datagrams()) {
        if (d.destination == std::string(kResolverHost) + ":53" && d.type == 1)
            dig_relayed = true;
        if (d.destination == "8.8.8.8:53" && d.type == 2)
            getent_relayed = true;
        EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()).find("direct"),
                  std::string::npos);
    }
    EXPECT_TRUE(dig_relayed);
    EXPECT_TRUE(getent_relayed);
    // The direct query reached 8.8.4.4 from the physical address.
    bool direct = false;
    for (const std::string& p : resolver_->peers())
        if (p.rfind(std::string(vlab::kClientAddr) + ":", 0) == 0)
            direct = true;
    EXPECT_TRUE(direct);
    const std::string log = log_text();
    EXPECT_NE(log.find("process_name:dig acc:1"), std::string::npos);
    EXPECT_NE(log.find("process_name:getent acc:1"), std::string::npos);
    EXPECT_NE(log.find("process_name:nslookup acc:0"), std::string::npos);
    EXPECT_NE(log.find("add unacc ip:8.8.4.4 route success"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stop());
}

// A ping through the line takes the peer's imposed delay; a ping of no rule
// goes out of the raw socket from the physical address.
TEST_F(WintunUdpLab, PingThroughLineAndDirect) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto acc =
        lab().client().run({"ping", "-n", "-c", "8", "-i", "0.2", "-W", "3", kAccPing}, 15000);
    EXPECT_EQ(acc.status, 0) << acc.out << acc.err << log_text();
    std::vector<double> t = ping_times(acc.out);
    ASSERT_EQ(t.size(), 8u) << acc.out;
    t.erase(t.begin());  // the first probe pays for the set-up
    // The time is the line's: never below the peer's delay, and its median
    // near it. How near is measured by the benchmark (bench/udp), not here:
    // this build and a loaded machine add their own time to every hop.
    for (double ms : t)
        EXPECT_GE(ms, kIcmpDelayMs - 0.05) << acc.out;
    std::sort(t.begin(), t.end());
    EXPECT_LE(t[t.size() / 2], kIcmpDelayMs + kSlackMs) << acc.out;
    EXPECT_EQ(udp_relay_.probes().size(), 8u);
    for (const peers::SeenIcmpProbe& p : udp_relay_.probes()) {
        EXPECT_EQ(p.line, 7);
        EXPECT_EQ(p.destination, std::string(kAccPing) + ":0");
    }
    EXPECT_EQ(echo_requests_seen(vlab::kClientAddr, kAccPing), 0u);

    auto direct =
        lab().client().run({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "3", kDirectPing}, 15000);
    EXPECT_EQ(direct.status, 0) << direct.out << direct.err << log_text();
    // One reply each: the kernel's copy of the destination's reply does not
    // reach ping besides the one passed back through the adapter.
    EXPECT_EQ(ping_times(direct.out).size(), 3u) << direct.out;
    // After the first (which makes the raw socket and the host route) the
    // direct replies do not wait for the line.
    const std::vector<double> direct_times = ping_times(direct.out);
    for (std::size_t i = 1; i < direct_times.size(); ++i)
        EXPECT_LT(direct_times[i], kIcmpDelayMs) << direct.out;
    EXPECT_EQ(direct.out.find("DUP"), std::string::npos) << direct.out;
    EXPECT_EQ(echo_requests_seen(vlab::kClientAddr, kDirectPing), 3u);
    EXPECT_EQ(udp_relay_.probes().size(), 8u);
    const std::string log = log_text();
    EXPECT_NE(log.find(std::string("new icmp ping to ") + kAccPing + ":0 acc"), std::string::npos);
    EXPECT_NE(log.find(std::string("new icmp ping to ") + kDirectPing + ":0 not acc"),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
