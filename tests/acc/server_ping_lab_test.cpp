// Probing in the network lab: the prober in "client", relay nodes and ICMP
// hosts in "wan", with delays, losses and bad replies made by the node.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/support/log_capture.h"
#include "utilities/acc/server_ping.h"
#include "utilities/acc/serverfile.h"

using acc::map_ret_best_line_server;
using acc::ping_entry;
using acc::server_ping;

namespace {

constexpr std::uint16_t kPort = 7100;

peers::Rule rule(const char* text) {
    peers::Rule r;
    EXPECT_TRUE(peers::parse_rule(text, r)) << text;
    return r;
}

peers::ServerSetup node(const std::string& address, int delay_ms, int load,
                        std::vector<const char*> rules = {}) {
    peers::ServerSetup s;
    s.address = address;
    s.port = kPort;
    s.delay_ms = delay_ms;
    s.load = static_cast<std::uint8_t>(load);
    for (const char* r : rules)
        s.rules.push_back(rule(r));
    return s;
}

model::ServerInfo info(const std::string& address, const std::string& name) {
    model::ServerInfo s;
    s.ip = address;
    s.port = kPort;
    s.name = name;
    return s;
}

ping_entry icmp_entry(const std::string& address) {
    ping_entry e;
    e.type = acc::kPingIcmp;
    e.name = address;
    e.ip = inet_addr(address.c_str());
    return e;
}

// Takes CAP_NET_RAW from the calling thread alone (capabilities are per
// thread), as the unprivileged client runs.
bool drop_net_raw() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    if (syscall(SYS_capset, &header, data) != 0)
        return false;
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (raw >= 0)
        close(raw);
    return raw < 0;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

class ServerPingLab : public vlab::LabTest {
protected:
    // Relay servers in "wan", answered by one node.
    void serve(const std::vector<peers::ServerSetup>& servers) {
        for (const auto& s : servers)
            ASSERT_TRUE(lab().add_wan_host(s.address));
        node_ = lab().wan().in([&] {
            auto n = std::make_unique<peers::RelayNode>();
            for (const auto& s : servers) {
                std::string why;
                EXPECT_TRUE(n->add_server(s, &why)) << why;
            }
            return n;
        });
        ASSERT_TRUE(node_->start());
    }

    // The engine's probing, from "client".
    int engine_ping(std::vector<ping_entry>& list, map_ret_best_line_server* best, int cycles,
                    std::uint32_t bind_ip = 0) {
        return lab().client().in(
            [&] { return server_ping::ServerPing(list, bind_ip, best, cycles); });
    }

    void TearDown() override {
        if (node_)
            node_->stop();
        node_.reset();
    }

    std::unique_ptr<peers::RelayNode> node_;
};

}  // namespace

TEST_F(ServerPingLab, DelaysLossesAndLoadGiveAveragesAndTheBestServerPerLine) {
    serve({node("203.0.113.11", 60, 10, {"global:2:drop", "global:5:drop"}),
           node("203.0.113.12", 10, 20), node("203.0.113.13", 0, 30, {"any:*:drop"}),
           node("192.0.2.21", 25, 40, {"any:*:twice"})});
    std::vector<ping_entry> list;
    const std::vector<model::ServerInfo> acc_nodes{
        info("203.0.113.11", "slow"), info("203.0.113.12", "fast"), info("203.0.113.13", "dead")};
    const std::vector<model::ServerInfo> down_nodes{info("192.0.2.21", "echoing")};
    ASSERT_EQ(
        acc::ServerFile::get_ping_info(acc_nodes, down_nodes, {1, 50000}, list, nullptr, nullptr),
        0);
    ASSERT_EQ(list.size(), 4u);
    map_ret_best_line_server best;
    test_log::LogMark mark;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_ping(list, &best, 10), 0);
    const std::int64_t took = elapsed_ms(start);

    const ping_entry& slow = list[0];
    const ping_entry& fast = list[1];
    const ping_entry& dead = list[2];
    const ping_entry& echoing = list[3];
    EXPECT_EQ(slow.received, 8);
    EXPECT_EQ(slow.lost_persent, 20);
    EXPECT_EQ(slow.delay[2], 600);
    EXPECT_EQ(slow.delay[5], 600);
    EXPECT_GE(slow.average_delay, 60u);
    EXPECT_LT(slow.average_delay, 200u);
    EXPECT_EQ(slow.load, 10);
    EXPECT_EQ(fast.received, 10);
    EXPECT_EQ(fast.lost_persent, 0);
    EXPECT_GE(fast.average_delay, 10u);
    EXPECT_LT(fast.average_delay, slow.average_delay);
    EXPECT_EQ(fast.load, 20);
    EXPECT_EQ(dead.received, 0);
    EXPECT_EQ(dead.average_delay, 600u);
    EXPECT_EQ(dead.lost_persent, 100);
    EXPECT_EQ(dead.load, 0);
    EXPECT_EQ(echoing.received, 10) << "second replies are not counted";
    EXPECT_EQ(echoing.lost_persent, 0);
    EXPECT_EQ(echoing.load, 40);
    for (int c = 0; c < 10; ++c)
        EXPECT_GE(echoing.delay[c], 25) << c;

    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best.at(1).name, "fast");
    EXPECT_EQ(best.at(1).ip, inet_addr("203.0.113.12"));
    EXPECT_EQ(best.at(1).port, kPort);
    EXPECT_EQ(best.at(50000).name, "echoing");
    // Every probe left ten times, cycle by cycle.
    EXPECT_EQ(node_->seen().size(), 40u);
    EXPECT_TRUE(
        mark.has("ping global server 203.0.113.13:7100 line:1 average_delay:600 "
                 "lost_persent:100 load:0"))
        << mark.since();
    EXPECT_TRUE(mark.has("ping global server 203.0.113.11:7100 line:1 average_delay:"));
    // The dead server keeps the probing to its deadline of 1600 ms.
    EXPECT_GE(took, 1600);
    EXPECT_LT(took, 2600);
}

TEST_F(ServerPingLab, AllAnsweredEndsEarlyAndTwoCyclesGiveHalfLoss) {
    serve({node("203.0.113.11", 0, 1), node("203.0.113.12", 0, 2, {"global:1:drop"})});
    std::vector<ping_entry> list;
    ASSERT_EQ(acc::ServerFile::get_ping_info({info("203.0.113.11", "a"), info("203.0.113.12", "b")},
                                             {}, {9}, list, nullptr, nullptr),
              0);
    map_ret_best_line_server best;
    EXPECT_EQ(engine_ping(list, &best, 2, vlab::ipv4(vlab::kClientAddr)), 0);
    EXPECT_EQ(list[0].lost_persent, 0);
    EXPECT_EQ(list[1].lost_persent, 50);
    EXPECT_EQ(list[1].received, 1);
    EXPECT_EQ(list[1].delay[1], 600);

    // Everything answered: the probing ends with the last reply, well before
    // its 1600 ms deadline (the last cycle leaves at about 900 ms).
    std::vector<ping_entry> quick;
    acc::ServerFile::get_ping_info({info("203.0.113.11", "a")}, {}, {9}, quick, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_ping(quick, nullptr, 10), 0);
    const std::int64_t took = elapsed_ms(start);
    EXPECT_EQ(quick[0].received, 10);
    EXPECT_LT(took, 1500);
    EXPECT_GE(took, 900);
}

TEST_F(ServerPingLab, BadRepliesAreNotCounted) {
    serve({node("203.0.113.11", 0, 5, {"global:*:line=+1", "common:*:length=5"}),
           node("203.0.113.12", 0, 6, {"any:*:cycle=+20"}),
           node("203.0.113.13", 0, 7, {"global:*:length=4", "common:*:length=3"})});
    std::vector<ping_entry> list;
    // The client's form: a "common" and a "global" probe per node.
    ASSERT_EQ(acc::ServerFile::get_ping_info(
                  {}, {4},
                  {info("203.0.113.11", "wrong line"), info("203.0.113.12", "wrong cycle"),
                   info("203.0.113.13", "short")},
                  list),
              0);
    ASSERT_EQ(list.size(), 6u);
    map_ret_best_line_server best;
    test_log::LogMark mark;
    EXPECT_EQ(lab().client().in([&] { return server_ping::ServerPing(list, best); }), -1);
    for (const ping_entry& e : list) {
        EXPECT_EQ(e.received, 0) << e.name << " " << e.type;
        EXPECT_EQ(e.lost_persent, 100);
        EXPECT_EQ(e.load, 0);
    }
    const std::string log = mark.since();
    EXPECT_NE(log.find("ret:5 != UDP_PING_PACKAGE_LEN"), std::string::npos) << log;
    EXPECT_NE(log.find("ret:3 != UDP_PING_PACKAGE_LEN"), std::string::npos);
    EXPECT_NE(log.find("buf[1]:20 >= max_ping_time:10"), std::string::npos);
    EXPECT_NE(log.find("ping server error 203.0.113.11:7100 line:4 average_delay:600 "
                       "lost_persent:100"),
              std::string::npos);
    EXPECT_NE(log.find("ping common server 203.0.113.13:7100 line:4"), std::string::npos);
}

TEST_F(ServerPingLab, ClientFormProbesCommonAndGlobalWithoutRawSocketPrivilege) {
    serve({node("203.0.113.11", 30, 11), node("203.0.113.12", 5, 12, {"common:*:drop"})});
    model::ServerFileInfo tree;
    model::ServerEntry entry;
    entry.entry_name = acc::kAccNodeEntry;
    model::ServerGroup g;
    g.servers = {info("203.0.113.11", "one")};
    model::ServerGroup h;
    h.servers = {info("203.0.113.12", "two")};
    entry.groups = {g, h};
    tree.entrys = {entry};
    std::vector<model::ServerInfo> nodes;
    acc::ServerFile::get_node_servers(tree, acc::kAccNodeEntry, nodes);
    std::vector<ping_entry> list;
    ASSERT_EQ(acc::ServerFile::get_ping_info({}, {12}, nodes, list), 0);
    map_ret_best_line_server best;
    std::vector<ping_entry> engine_list = list;
    test_log::LogMark mark;
    int engine_result = 0;
    EXPECT_EQ(lab().client().in([&] {
        if (!drop_net_raw())
            return -2;
        engine_result = server_ping::ServerPing(engine_list, 0, nullptr, 2);
        return server_ping::ServerPing(list, best);
    }),
              0);
    EXPECT_EQ(engine_result, -1) << "the engine's probing needs its raw socket";
    EXPECT_TRUE(mark.has("create socket error:5")) << mark.since();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].type, acc::kPingCommon);
    EXPECT_EQ(list[0].lost_persent, 0);
    EXPECT_EQ(list[0].load, 11);
    EXPECT_GE(list[0].average_delay, 30u);
    EXPECT_EQ(list[2].lost_persent, 100) << "its common probes were dropped";
    EXPECT_EQ(list[3].lost_persent, 0);
    EXPECT_EQ(best.at(12).name, "two");
}

TEST_F(ServerPingLab, EqualDelaysKeepTheFirstServer) {
    // Two silent servers of one line both average 600 ms: the earlier stays.
    ASSERT_TRUE(lab().add_wan_host("203.0.113.11"));
    std::vector<ping_entry> list;
    acc::ServerFile::get_ping_info({info("203.0.113.11", "first"), info("203.0.113.12", "second")},
                                   {}, {2}, list, nullptr, nullptr);
    map_ret_best_line_server best;
    test_log::LogMark mark;
    EXPECT_EQ(engine_ping(list, &best, 1), -1);
    EXPECT_EQ(list[0].average_delay, list[1].average_delay);
    EXPECT_EQ(best.at(2).name, "first");
    EXPECT_TRUE(
        mark.has("ping server error 203.0.113.11:7100 line:2 average_delay:600 "
                 "lost_persent:100"))
        << mark.since();
}

TEST_F(ServerPingLab, EmptyListWaitsOutTheDeadline) {
    std::vector<ping_entry> list;
    map_ret_best_line_server best;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_ping(list, &best, 2), 0);
    const std::int64_t took = elapsed_ms(start);
    EXPECT_TRUE(best.empty());
    EXPECT_GE(took, 800);
    // Ends with the deadline, not at some later time-out; the bound is loose
    // because the sanitizer runs share a loaded machine.
    EXPECT_LT(took, 4000);
}

TEST_F(ServerPingLab, IcmpEchoFromWanHosts) {
    ASSERT_TRUE(lab().add_wan_host("203.0.113.30"));
    std::vector<ping_entry> list{icmp_entry("203.0.113.30"), icmp_entry(vlab::kGatewayAddr),
                                 icmp_entry("192.0.2.250")};
    EXPECT_EQ(engine_ping(list, nullptr, 3), 0);
    EXPECT_EQ(list[0].received, 3);
    EXPECT_EQ(list[0].lost_persent, 0);
    EXPECT_LT(list[0].average_delay, 100u);
    EXPECT_EQ(list[1].lost_persent, 0);
    EXPECT_EQ(list[2].lost_persent, 100) << "no host has that address";
    EXPECT_EQ(list[2].average_delay, 600u);
}

TEST_F(ServerPingLab, OwnEchoRequestsAreNoAnswers) {
    // The client's kernel stays silent; the raw socket still sees the probes
    // aimed at the client's own address, which must not count as replies.
    ASSERT_TRUE(lab().client().in([] {
        int fd = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && write(fd, "1\n", 2) == 2;
        if (fd >= 0)
            close(fd);
        return ok;
    }));
    std::vector<ping_entry> list{icmp_entry(vlab::kClientAddr)};
    EXPECT_EQ(engine_ping(list, nullptr, 2), 0);
    EXPECT_EQ(list[0].received, 0);
    EXPECT_EQ(list[0].lost_persent, 100);
}

TEST_F(ServerPingLab, UnrelatedIcmpStreamCannotHoldThePingOpen) {
    // "wan" pings the client every 10 ms: the raw socket is readable in
    // every 50 ms wait, and the probing still ends at its 800 ms deadline.
    auto flood = lab().wan().spawn({"ping", "-q", "-i", "0.01", "-w", "6", vlab::kClientAddr});
    ASSERT_TRUE(flood);
    std::vector<ping_entry> list{icmp_entry("192.0.2.250")};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_ping(list, nullptr, 2), 0);
    const std::int64_t took = elapsed_ms(start);
    EXPECT_GE(took, 800);
    EXPECT_LT(took, 1500);
    vlab::RunResult r = flood->stop();
    EXPECT_EQ(r.status, 128 + SIGTERM) << "the stream ran all along\n" << r.out << r.err;
}
