// The control protocol against the test relay node's control side, in the
// network lab: the engine's end in "client", the servers in "wan".
#include "engine/net_sock/server_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/net_sock/process_acc_info_mgr.h"
#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/support/log_capture.h"
#include "utilities/util/util_time.h"

namespace {

constexpr const char* kServerA = "203.0.113.10";
constexpr const char* kServerB = "203.0.113.11";
constexpr const char* kUnreachable = "203.0.113.99";  // no host in "wan" has it
constexpr std::uint16_t kCtrlPort = 7100;

class ControlLab : public vlab::LabTest {
protected:
    // A control server in "wan" on address:kCtrlPort.
    peers::ControlServer& add_server(const char* address, peers::ControlFault fault,
                                     std::uint16_t tcp_port = 30001, std::uint16_t udp_port = 30002,
                                     const std::string& list = "relay-node") {
        EXPECT_TRUE(lab().add_wan_host(address));
        auto server = std::make_unique<peers::ControlServer>();
        peers::ControlSetup setup;
        setup.address = address;
        setup.port = kCtrlPort;
        setup.tcp_port = tcp_port;
        setup.udp_port = udp_port;
        setup.server_list = list;
        setup.fault = fault;
        std::string why;
        EXPECT_TRUE(lab().wan().in([&] { return server->listen(setup, &why); })) << why;
        EXPECT_TRUE(server->start());
        servers_.push_back(std::move(server));
        return *servers_.back();
    }

    int pro_init(server_protocol& proto, std::map<std::uint16_t, LineServerAddr> lines,
                 std::uint32_t area = 1001, const std::string& name = "AB") {
        return lab().client().in([&] { return proto.pro_init(area, bind_ip(), lines, name, ""); });
    }

    // Runs passes over `table` in "client" until done() or timeout_ms.
    bool passes_until(server_protocol& proto, LineServerTable& table,
                      const std::function<bool()>& done, int timeout_ms = 5000) {
        return lab().client().in([&] {
            const std::int64_t end = util::monotonic_ms() + timeout_ms;
            while (util::monotonic_ms() < end) {
                proto.poll_loop(table, 1001, bind_ip(), "AB", "");
                if (done())
                    return true;
            }
            return false;
        });
    }

    static LineServerTable one_line(const char* address, std::uint16_t line) {
        LineServerTable table;
        LineServerState& s = table[line];
        s.server_addr = inet_addr(address);
        s.ctrl_port = kCtrlPort;
        s.line = line;
        return table;
    }

    static std::uint32_t bind_ip() { return inet_addr(vlab::kClientAddr); }

    static bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
        const std::int64_t end = util::monotonic_ms() + timeout_ms;
        while (util::monotonic_ms() < end) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }

    // Destroyed before the lab: the servers stop first.
    std::vector<std::unique_ptr<peers::ControlServer>> servers_;
    void TearDown() override { servers_.clear(); }
};

TEST_F(ControlLab, RegistersAndPublishesTheRelayPorts) {
    peers::ControlServer& server = add_server(kServerA, peers::ControlFault::kNone, 30001, 30002,
                                              std::string("node-a\0hidden", 13));
    server_protocol proto;
    EXPECT_FALSE(proto.get_line_server(3).has_value());
    test_log::LogMark mark;
    ASSERT_EQ(pro_init(proto, {{3, {inet_addr(kServerA), kCtrlPort}}}), 0);

    const std::vector<peers::ControlRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::vector<std::uint8_t> expect = {0x14, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0xE9, 0x03, 0x00, 0x00,
                                              0x02, 0x00, 0x41, 0x42, 0x00, 0x00};
    EXPECT_EQ(seen[0].bytes, expect);

    auto state = proto.get_line_server(3);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->server_addr, inet_addr(kServerA));
    EXPECT_EQ(ntohs(state->tcp_port), 30001);
    EXPECT_EQ(ntohs(state->udp_port), 30002);
    EXPECT_EQ(state->ctrl_socket_status, kCtrlComplete);
    EXPECT_FALSE(proto.get_line_server(4).has_value());

    EXPECT_TRUE(
        mark.has("INFO  pro_init map_server addr:203.0.113.10:7100 line:3 extern_data:AB ["));
    EXPECT_TRUE(mark.has("INFO  ctrl_socket bind addr:198.51.100.2:0 success ["));
    EXPECT_TRUE(
        mark.has("INFO  protocol complete map_server addr:203.0.113.10:7100 line:3 "
                 "udp_port:30002 tcp_port:30001 server_list:node-a ["));
    EXPECT_TRUE(mark.has("INFO  all server protocol complete ["));

    // The connection is kept: no new registration while it stands.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(ControlLab, SplitReplyIsGathered) {
    peers::ControlServer& server = add_server(kServerA, peers::ControlFault::kSplit);
    server_protocol proto;
    test_log::LogMark mark;
    ASSERT_EQ(pro_init(proto, {{3, {inet_addr(kServerA), kCtrlPort}}}), 0);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(mark.has("too short"));
    ASSERT_TRUE(proto.get_line_server(3).has_value());
    EXPECT_EQ(ntohs(proto.get_line_server(3)->udp_port), 30002);
}

TEST_F(ControlLab, ShortReplyResetsAtTheStepTimeOut) {
    peers::ControlServer& server = add_server(kServerA, peers::ControlFault::kShort);
    server_protocol proto;
    LineServerTable table = one_line(kServerA, 5);
    LineServerState& s = table[5];
    // Sent, answered short: still waiting for the rest.
    ASSERT_TRUE(passes_until(proto, table, [&] { return server.replies_sent() == 1; }));
    ASSERT_TRUE(passes_until(
        proto, table, [&] { return !s.reply.empty(); }, 2000));
    passes_until(
        proto, table, [] { return false; }, 300);
    EXPECT_EQ(s.ctrl_socket_status, kCtrlRequestSent);
    EXPECT_FALSE(proto.get_line_server(5).has_value());

    // The step's 8,000 ms pass: the short reply is given up and the line
    // registers again in the same pass.
    test_log::LogMark mark;
    server.set_fault(peers::ControlFault::kNone);
    s.step_time -= kCtrlStepTimeoutMs;
    passes_until(proto, table, [] { return true; });
    EXPECT_TRUE(
        mark.has("ERROR recv ret=17 error, GetError()=0, acc_line_type:5, "
                 "error_info:protocol len is too short! ["))
        << mark.since();
    EXPECT_TRUE(
        mark.has("ERROR protocl time_out, itor->second.ctrl_socket_status=2, connect "
                 "addr:203.0.113.10:7100 line:5 bind_ip:198.51.100.2 ["));
    EXPECT_NE(s.ctrl_socket_status, kCtrlIdle);
    ASSERT_TRUE(passes_until(proto, table, [&] { return s.ctrl_socket_status == kCtrlComplete; }));
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(ControlLab, ServerListOf600IsRefusedAndRetriedAfterAWait) {
    peers::ControlServer& server = add_server(kServerA, peers::ControlFault::kLongList);
    server_protocol proto;
    LineServerTable table = one_line(kServerA, 5);
    LineServerState& s = table[5];
    test_log::LogMark mark;
    ASSERT_TRUE(passes_until(proto, table, [&] { return server.replies_sent() >= 1; }));
    ASSERT_TRUE(passes_until(proto, table, [&] { return s.ctrl_socket_status == kCtrlIdle; }));
    EXPECT_TRUE(
        mark.has("ERROR recv ret=608 error, GetError()=0, acc_line_type:5, "
                 "error_info:server list info len is too long! ["));
    EXPECT_FALSE(proto.get_line_server(5).has_value());
    // A refused registration waits before the next one: one second of
    // passes makes only a few attempts.
    passes_until(
        proto, table, [] { return false; }, 1000);
    EXPECT_LE(server.connections_accepted(), 4u);
    EXPECT_GE(server.connections_accepted(), 2u);

    server.set_fault(peers::ControlFault::kNone);
    ASSERT_TRUE(passes_until(proto, table, [&] { return s.ctrl_socket_status == kCtrlComplete; }));
    EXPECT_TRUE(proto.get_line_server(5).has_value());
}

TEST_F(ControlLab, SilentServerTimesOutAndRegistersAgain) {
    peers::ControlServer& server = add_server(kServerA, peers::ControlFault::kSilent);
    server_protocol proto;
    LineServerTable table = one_line(kServerA, 6);
    LineServerState& s = table[6];
    ASSERT_TRUE(passes_until(proto, table, [&] { return server.requests().size() == 1; }));
    passes_until(
        proto, table, [] { return false; }, 200);
    EXPECT_EQ(s.ctrl_socket_status, kCtrlRequestSent);

    test_log::LogMark mark;
    s.step_time -= kCtrlStepTimeoutMs;
    ASSERT_TRUE(passes_until(proto, table, [&] { return server.requests().size() == 2; }));
    EXPECT_TRUE(
        mark.has("ERROR protocl time_out, itor->second.ctrl_socket_status=2, connect "
                 "addr:203.0.113.10:7100 line:6 bind_ip:198.51.100.2 ["));
    EXPECT_FALSE(mark.has("too short"));
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(ControlLab, ClosedAfterAGoodReplyRegistersAgainAtOnce) {
    peers::ControlServer& server = add_server(kServerA, peers::ControlFault::kCloseAfterReply);
    server_protocol proto;
    test_log::LogMark mark;
    ASSERT_EQ(pro_init(proto, {{3, {inet_addr(kServerA), kCtrlPort}}}), 0);
    // The keep thread notices the close and registers again at once, over
    // and over; the published ports stay readable throughout.
    ASSERT_TRUE(wait_for([&] { return server.requests().size() >= 3; }, 3000));
    EXPECT_TRUE(
        mark.has("ERROR recv error, GetError()=0, acc_line_type:3 server:203.0.113.10:7100 ["));
    auto state = proto.get_line_server(3);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(ntohs(state->tcp_port), 30001);
}

TEST_F(ControlLab, RefusedConnectsBackOff) {
    ASSERT_TRUE(lab().add_wan_host(kServerB));  // a host without a control server
    server_protocol proto;
    LineServerTable table = one_line(kServerB, 8);
    test_log::LogMark mark;
    passes_until(
        proto, table, [] { return false; }, 1500);
    const std::size_t attempts = mark.count("ctrl_socket bind addr:198.51.100.2:0 success");
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 6u) << "a refused line is retried without a pause";
    EXPECT_TRUE(
        mark.has("ERROR recv error, GetError()=10061, acc_line_type:8 server:203.0.113.11:7100 ["))
        << mark.since();
}

TEST(ServerProtocol, PassWithNothingToWaitOnSleeps) {
    server_protocol proto;
    LineServerTable empty;
    const std::int64_t start = util::monotonic_ms();
    for (int i = 0; i < 4; ++i)
        proto.poll_loop(empty, 0, 0, "", "");
    EXPECT_GE(util::monotonic_ms() - start, 160);
}

TEST(ServerProtocol, RequestFormat) {
    EXPECT_EQ(build_server_protocol_request(3, 0, 1001, "AB", ""),
              (std::vector<std::uint8_t>{0x14, 0, 1, 0, 3, 0, 0,    0,    0, 0,
                                         0xE9, 3, 0, 0, 2, 0, 0x41, 0x42, 0, 0}));
    const auto r = build_server_protocol_request(1, 0, 7, "n", "xyz");
    EXPECT_EQ(r.size(), 22u);
    EXPECT_EQ(r[17], 3);
    EXPECT_EQ(r[19], 'x');
    // Texts beyond the 2,000-byte buffer are cut, the second text first.
    const auto big = build_server_protocol_request(1, 0, 7, std::string(1990, 'g'), "s");
    EXPECT_EQ(big.size(), 2000u);
    EXPECT_EQ(big[0] | (big[1] << 8), 2000);
    EXPECT_EQ(big[14] | (big[15] << 8), 1982);
    EXPECT_EQ(big[16 + 1982] | (big[17 + 1982] << 8), 0);
}

TEST(ServerProtocol, NoLineCompletesAtOnce) {
    server_protocol proto;
    test_log::LogMark mark;
    const std::int64_t start = util::monotonic_ms();
    EXPECT_EQ(proto.pro_init(1, 0, {}, "G", ""), 0);
    EXPECT_LT(util::monotonic_ms() - start, 1000);
    EXPECT_TRUE(mark.has("INFO  all server protocol complete ["));
}

// Three lines, one of whose servers cannot be reached: after the full
// 30 s the two others are published, init fails, and the keep thread goes on.
TEST_F(ControlLab, ThreeLinesOneUnreachableIsPart) {
    peers::ControlServer& a = add_server(kServerA, peers::ControlFault::kNone, 31001, 31002);
    peers::ControlServer& b = add_server(kServerB, peers::ControlFault::kNone, 32001, 32002);
    acc::map_ret_best_line_server best;
    best[1].ip = inet_addr(kServerA);
    best[1].port = kCtrlPort;
    best[2].ip = inet_addr(kServerB);
    best[2].port = kCtrlPort;
    best[3].ip = inet_addr(kUnreachable);
    best[3].port = kCtrlPort;
    ProcessAccConfigTable configs;
    configs["game.exe"].str_process_name = "game.exe";
    ProcessAccConfig def;
    def.str_process_name = "other";
    def.area_game_id = 1001;
    def.game_name = "AB";

    process_acc_info_mgr mgr;
    test_log::LogMark mark;
    const std::int64_t start = util::monotonic_ms();
    EXPECT_EQ(lab().client().in([&] {
        return mgr.init(configs, def, {1, 2, 3}, best, bind_ip(), "");
    }),
              -1);
    EXPECT_GE(util::monotonic_ms() - start, kCtrlInitWaitMs - 100);
    EXPECT_TRUE(mark.has("ERROR part server protocol complete ["));
    EXPECT_TRUE(mark.has("ERROR server protocaol mgr init error ["));
    EXPECT_TRUE(
        mark.has("ERROR protocl time_out, itor->second.ctrl_socket_status=1, connect "
                 "addr:203.0.113.99:7100 line:3 bind_ip:198.51.100.2 ["));
    EXPECT_EQ(mgr.find("game.exe"), nullptr);  // no rules
    ASSERT_TRUE(mgr.protocol()->get_line_server(1).has_value());
    EXPECT_EQ(ntohs(mgr.protocol()->get_line_server(2)->tcp_port), 32001);
    EXPECT_EQ(mgr.protocol()->get_line_server(3)->ctrl_socket_status, kCtrlConnecting);
    EXPECT_EQ(a.requests().at(0).area_game_id, 1001u);
    EXPECT_EQ(b.requests().at(0).game_name, "AB");
}

}  // namespace
