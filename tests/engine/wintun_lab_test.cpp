// The real engine program in the network lab with capture mode 16: a
// "start_acc" with select_mode 16 over the channel brings up the adapter
// through the engine's own libwintun.so and the stack port; TCP from a process
// matched by a rule (curl, openssl) is relayed through the relay-node peer to
// its destination, which sees the relay's address; TCP from another process
// (wget) goes straight from the physical address with one host route; line
// reports arrive; "stop_acc" leaves no route, rule or adapter behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/support/channel_frames.h"
#include "tests/support/engine_folder.h"
#include "tests/support/temp_folder.h"
#include "utilities/util/json.h"

namespace {

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kRelayPort = 7000;
constexpr const char* kAccDest = "203.0.113.80";     // reached through the relay
constexpr const char* kDirectDest = "203.0.113.90";  // reached directly
constexpr std::uint16_t kHttpPort = 8080;
constexpr std::uint16_t kTlsPort = 8443;
constexpr std::uint8_t kScramble = 0x5c;
constexpr const char* kResolver = "nameserver 192.0.2.53\n";

// The start_acc request: game 7 with one area entry of line type 7 and mode 16, rules for the
// processes curl on port 8080 and openssl on port 8443, and one server group holding
// kRelay:kRelayPort named node-a. The address, port and name are written out literally here, so
// they must change together with the constants above and the node_name check in the test.
std::string start_acc_text() {
    return R"({"game_area":"asia","game_info":{"game_id":7,"name":"demo","area_game_info":[)"
           R"({"game_area":"asia","acc_line_type":7,"acc_mode":16,"name":"demo",)"
           R"("process_info":[)"
           R"({"str_process_name":"curl","acc_port_line":[{"port":8080,"line":7}]},)"
           R"({"str_process_name":"openssl","acc_port_line":[{"port":8443,"line":7}]}]}]},)"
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

// An HTTP server answering every POST with its body (and a GET with a fixed
// body), recording the peer address of every connection.
class EchoHttp {
public:
    // run() starts from the initializer list. That works because fd_, stop_, mutex_ and peers_ are
    // declared before thread_, so they are already initialized when the thread first touches them.
    explicit EchoHttp(int listen_fd) : fd_(listen_fd), thread_([this] { run(); }) {}
    // shutdown wakes the accept blocked in run(), which then fails and lets the loop see stop_.
    // The listening descriptor is closed only after the join, so run() never calls accept on a
    // closed descriptor.
    ~EchoHttp() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    // Returns a copy taken under the lock, because run() appends to peers_ from its own thread
    // while the test reads.
    std::vector<std::string> peers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peers_;
    }

private:
    // Connections are served one after another on this single thread. A failed accept, including
    // the one caused by shutdown, simply loops back to test stop_.
    void run() {
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                peers_.push_back(text);
            }
            serve(c);
            close(c);
        }
    }
    // Reads until the blank line ending the headers, then reads the body up to Content-Length. A
    // read error or the 10 s receive timeout drops the connection with no reply. For example, a
    // 300000-byte POST is answered with the same 300000 bytes, while a GET without a length gets
    // the fixed 13-byte direct reply.
    static void serve(int c) {
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[65536];
        std::size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t r = recv(c, buf, sizeof buf, 0);
            if (r <= 0)
                return;
            in.append(buf, static_cast<std::size_t>(r));
        }
        std::size_t length = 0;
        // Only this exact header spelling is recognised, and only inside the header block. 16 is
        // the length of "Content-Length: ", so strtoul starts at the digits.
        const std::size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < head_end)
            length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
        // Bytes that arrived in the same reads as the headers already belong to the body.
        std::string body = in.substr(head_end + 4);
        while (body.size() < length) {
            const ssize_t r = recv(c, buf, sizeof buf, 0);
            if (r <= 0)
                return;
            body.append(buf, static_cast<std::size_t>(r));
        }
        // A request with no body is answered with the fixed text that the wget checks compare
        // against.
        if (length == 0)
            body = "direct reply\n";
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test
        // process.
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> peers_;
    std::thread thread_;
};

// Returns a listening TCP socket bound to one address and port, or -1 when bind or listen fails.
// It is called inside the WAN namespace after add_wan_host, so the address is local there.
int listen_on(const char* address, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class WintunLab : public vlab::LabTest {
protected:
    // Everything on the WAN side is set up inside lab().wan().in: the relay node's server, the TCP
    // relay, the control server that announces the relay's TCP port, and both HTTP servers. Any
    // false return from that lambda fails SetUp.
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* host : {kRelay, kAccDest, kDirectDest})
            ASSERT_TRUE(lab().add_wan_host(host));
        ASSERT_TRUE(lab().wan().in([&] {
            node_ = std::make_unique<peers::RelayNode>();
            if (!node_->add_server(peers::ServerSetup{kRelay, kRelayPort, 0, 5, {}}))
                return false;
            peers::TcpRelaySetup relay;
            relay.address = kRelay;
            relay.scramble_byte = kScramble;
            if (!relay_.listen(relay) || !relay_.start())
                return false;
            peers::ControlSetup control;
            control.address = kRelay;
            control.port = kRelayPort;
            control.tcp_port = relay_.port();
            control.udp_port = 30002;
            if (!control_.listen(control) || !control_.start())
                return false;
            const int acc_fd = listen_on(kAccDest, kHttpPort);
            const int direct_fd = listen_on(kDirectDest, kHttpPort);
            if (acc_fd < 0 || direct_fd < 0)
                return false;
            acc_http_ = std::make_unique<EchoHttp>(acc_fd);
            direct_http_ = std::make_unique<EchoHttp>(direct_fd);
            return true;
        }));
        ASSERT_TRUE(node_->start());
        home_ = test_tmp::make_folder("wintun-lab");
        ASSERT_FALSE(home_.empty());
        // log_text later reads the engine's log from this folder, which lies under the
        // XDG_DATA_HOME set below.
        std::filesystem::create_directories(home_ + "/data/ves_tor_ila/log");
        { std::ofstream(home_ + "/resolv.conf") << kResolver; }
        // These variables are set in this process before launch() spawns the engine. The scramble
        // byte is the same value as kScramble, which the relay was given.
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
        setenv("VESTORILA_RESOLV_CONF", (home_ + "/resolv.conf").c_str(), 1);
        setenv("VESTORILA_RELAY_SCRAMBLE_BYTE", "0x5c", 1);
        // A TLS destination answering each line reversed.
        const std::string key = home_ + "/key.pem", cert = home_ + "/cert.pem";
        // Creates a one-day self-signed P-256 certificate in the WAN namespace. s_server runs with
        // -rev, so it sends each line back reversed, which the s_client check looks for.
        auto made = lab().wan().run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=lab",
                                     "-days", "1", "-keyout", key, "-out", cert});
        ASSERT_EQ(made.status, 0) << made.err;
        tls_ = lab().wan().spawn({"openssl", "s_server", "-quiet", "-rev", "-accept",
                                  std::string(kAccDest) + ":" + std::to_string(kTlsPort), "-key",
                                  key, "-cert", cert});
        ASSERT_TRUE(tls_);
    }
    // The channel and listener are closed and the engine is stopped before the peers it talks to.
    // When SetUp ended early, members can still be empty or -1, and each check and reset below
    // allows for that.
    void TearDown() override {
        if (channel_ >= 0)
            close(channel_);
        if (listener_ >= 0)
            close(listener_);
        engine_.reset();
        tls_.reset();
        acc_http_.reset();
        direct_http_.reset();
        control_.stop();
        relay_.stop();
        if (node_)
            node_->stop();
        unsetenv("VESTORILA_RELAY_SCRAMBLE_BYTE");
        if (!home_.empty())
            std::filesystem::remove_all(home_);
    }

    // Listens on loopback in the client namespace and starts the copied engine with that port as
    // its argument. It then accepts the engine's connection within 10 s and waits for ove_trin_ok;
    // every later frame goes over channel_.
    void launch() {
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
    }

    // Runs ip -j in the client namespace. Empty output parses as an empty array, so the counters
    // below see zero entries instead of failing to parse.
    util::Json ip_json(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip", "-j"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = lab().client().run(argv);
        return util::Json::parse(r.out.empty() ? "[]" : r.out);
    }
    // Counts routes in all tables whose protocol field reads 211. The test expects at least 256
    // while the adapter is up and none after stop_acc.
    std::size_t own_routes() {
        std::size_t n = 0;
        for (const auto& r : ip_json({"route", "show", "table", "all"}))
            if (r.value("protocol", "") == "211")
                ++n;
        return n;
    }
    // Counts rules pointing at table 2661 or 2662, or with priority 2664. After stop_acc none may
    // remain.
    std::size_t own_rules() {
        std::size_t n = 0;
        for (const auto& r : ip_json({"rule", "show"}))
            if (r.value("table", "") == "2661" || r.value("table", "") == "2662" ||
                r.value("priority", 0) == 2664)
                ++n;
        return n;
    }
    // True only for a route to dst with protocol 211 whose gateway is the lab gateway, meaning the
    // path leaves by the physical interface rather than the adapter.
    bool host_route(const std::string& dst) {
        for (const auto& r : ip_json({"route", "show", "table", "all"}))
            if (r.value("dst", "") == dst && r.value("protocol", "") == "211" &&
                r.value("gateway", "") == vlab::kGatewayAddr)
                return true;
        return false;
    }
    std::string log_text() {
        std::ifstream in(home_ + "/data/ves_tor_ila/log/ove_trin.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The next search starts one past the previous hit, so overlapping matches are counted too.
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    std::unique_ptr<peers::RelayNode> node_;
    peers::TcpRelay relay_;
    peers::ControlServer control_;
    std::unique_ptr<EchoHttp> acc_http_, direct_http_;
    std::unique_ptr<vlab::Process> engine_, tls_;
    const test_tmp::EngineFolder programs_{
        std::filesystem::path(OVE_TRIN_PATH).parent_path().string() + "/",
        test_tmp::EngineFolder::Parts::kToolsAndEngine};
    std::string home_;
    int listener_ = -1;
    int channel_ = -1;
};

TEST_F(WintunLab, RelaysMatchedFlowsSendsOthersDirectAndCleansUp) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(send_frame(channel_, start_acc_text()));
    auto result = read_type(channel_, "acc_result", 30000);
    ASSERT_TRUE(result);
    // The fallback value is 1, so a reply that lacks the field fails the check just like a nonzero
    // result does.
    ASSERT_EQ(result->value("acc_result", 1), 0) << log_text();
    auto report = read_type(channel_, "acc_ping_info", 6000);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["mode"], 16);
    EXPECT_EQ((*report)["node_name"], "node-a");
    // The adapter is up with its address, the tunnel routes point at it.
    const util::Json links = ip_json({"addr", "show", "dev", "vestorilatun"});
    ASSERT_EQ(links.size(), 1u) << log_text();
    EXPECT_NE(links.dump().find("10.6.6.8"), std::string::npos);
    EXPECT_GE(own_routes(), 256u);
    EXPECT_TRUE(host_route(kRelay));

    // curl (matched): 300 kB up, the same back, through the relay.
    std::string upload(300000, '\0');
    // Letters step by 7 modulo 26, shifted by one more every 251 bytes, so a lost or reordered
    // chunk changes the content. For example, i=0 gives a, i=1 gives h, and i=251 gives
    // (1757+1)%26=16, which is q.
    for (std::size_t i = 0; i < upload.size(); ++i)
        upload[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const std::string up_file = home_ + "/up.bin", down_file = home_ + "/down.bin";
    { std::ofstream(up_file, std::ios::binary) << upload; }
    auto curl =
        lab().client().run({"curl", "-sS", "--max-time", "20", "--data-binary", "@" + up_file, "-H",
                            "Content-Type: application/octet-stream", "-o", down_file,
                            std::string("http://") + kAccDest + ":8080/echo"},
                           25000);
    ASSERT_EQ(curl.status, 0) << curl.err << log_text();
    std::ifstream down(down_file, std::ios::binary);
    std::stringstream got;
    got << down.rdbuf();
    // Compared with == instead of EXPECT_EQ so that a failure prints only the size, not 300 kB of
    // text.
    EXPECT_TRUE(got.str() == upload) << "echoed " << got.str().size() << " bytes";
    ASSERT_FALSE(acc_http_->peers().empty());
    // back() is the most recent connection, which is the curl upload.
    EXPECT_EQ(acc_http_->peers().back(), kRelay);  // the destination sees the relay

    // openssl s_client (matched): a TLS session through the relay. Its input
    // stays open until the reversed line is back (or 20 s have passed): at
    // the input's end s_client quits, and under a loaded sanitizer run the
    // handshake through the relay may take longer than any fixed pause.
    const std::string tls_out = home_ + "/tls.out";
    // $1 is the output file and $2 the address. The subshell keeps s_client's input open until the
    // reversed word appears in the file, or for 200 rounds of 0.1 s (20 s), and cat then puts the
    // file into tls.out.
    auto tls = lab().client().run(
        {"sh", "-c",
         "(echo vestorila; i=0; while [ $i -lt 200 ] && ! grep -q alirotsev \"$1\"; do "
         "sleep 0.1; i=$((i + 1)); done) | openssl s_client -quiet -no_ign_eof -connect \"$2\" "
         ">\"$1\" 2>/dev/null; cat \"$1\"",
         "sh", tls_out, std::string(kAccDest) + ":8443"},
        30000);
    EXPECT_FALSE(tls.timed_out);
    EXPECT_NE(tls.out.find("alirotsev"), std::string::npos) << tls.out << tls.err;

    // The byte counts are at least the upload size rather than equal to it, because HTTP headers
    // travel in both directions as well.
    bool curl_flow = false, tls_flow = false;
    for (const peers::RelayedFlow& f : relay_.flows()) {
        if (f.destination == std::string(kAccDest) + ":8080") {
            curl_flow = true;
            EXPECT_EQ(f.scramble_type, 2);
            EXPECT_EQ(f.tag.find("curl") != std::string::npos, true) << f.tag;
            EXPECT_GE(f.bytes_up, upload.size());
            EXPECT_GE(f.bytes_down, upload.size());
        }
        if (f.destination == std::string(kAccDest) + ":8443")
            tls_flow = true;
    }
    EXPECT_TRUE(curl_flow);
    EXPECT_TRUE(tls_flow);

    // wget (no rule): straight from the physical address, one host route.
    for (int i = 0; i < 2; ++i) {
        auto wget = lab().client().run(
            {"wget", "-q", "-T", "10", "-O", "-", std::string("http://") + kDirectDest + ":8080/"},
            15000);
        EXPECT_EQ(wget.status, 0) << wget.err;
        EXPECT_EQ(wget.out, "direct reply\n");
    }
    ASSERT_EQ(direct_http_->peers().size(), 2u);
    EXPECT_EQ(direct_http_->peers()[0], vlab::kClientAddr);
    EXPECT_TRUE(host_route(kDirectDest));
    const std::string log = log_text();
    EXPECT_EQ(count(log, std::string("add unacc ip:") + kDirectDest + " route success"), 1u);
    // rfind(x, 0) == 0 is a prefix test: no relayed flow may lead to the direct destination on any
    // port.
    for (const peers::RelayedFlow& f : relay_.flows())
        EXPECT_NE(f.destination.rfind(kDirectDest, 0), 0u) << f.destination;

    ASSERT_TRUE(send_frame(channel_, R"({"ove_trin_msg_type":"stop_acc"})"));
    ASSERT_TRUE(read_type(channel_, "stop_acc_result", 10000));
    EXPECT_EQ(own_routes(), 0u);
    EXPECT_EQ(own_rules(), 0u);
    // ip link show exits nonzero once the adapter no longer exists.
    EXPECT_EQ(lab().client().run({"ip", "link", "show", "vestorilatun"}).status != 0, true);
    // Exactly one default route must remain after stop_acc.
    EXPECT_EQ(ip_json({"route", "show", "default"}).size(), 1u);
}

}  // namespace
