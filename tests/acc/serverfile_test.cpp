// Choosing the servers to probe and building probe lists.
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "utilities/acc/serverfile.h"

using acc::ping_entry;
using acc::ServerFile;
using model::ServerInfo;

namespace {

ServerInfo server(const std::string& ip, int port, const std::string& name) {
    ServerInfo s;
    s.ip = ip;
    s.port = port;
    s.name = name;
    return s;
}

model::ServerGroup group(const std::string& name, std::vector<ServerInfo> servers) {
    model::ServerGroup g;
    g.group_name = name;
    g.servers = std::move(servers);
    return g;
}

std::vector<std::string> names(const std::vector<ServerInfo>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers)
        out.push_back(s.name);
    return out;
}

// "type name line" of every probe, for comparing whole lists.
std::vector<std::string> describe(const std::vector<ping_entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(std::to_string(e.type) + " " + e.name + " " + std::to_string(e.line));
    return out;
}

std::vector<ServerInfo> three() {
    return {server("203.0.113.1", 7001, "a"), server("203.0.113.2", 7002, "b"),
            server("203.0.113.3", 7003, "c")};
}

}  // namespace

TEST(PickRandomServers, AtMostTwoInGroupOrderAndEveryPairOccurs) {
    EXPECT_TRUE(ServerFile::pick_random_servers({}).empty());
    EXPECT_EQ(names(ServerFile::pick_random_servers({server("1.1.1.1", 1, "x")})),
              (std::vector<std::string>{"x"}));
    EXPECT_EQ(names(ServerFile::pick_random_servers(
                  {server("1.1.1.1", 1, "x"), server("1.1.1.2", 2, "y")})),
              (std::vector<std::string>{"x", "y"}));
    std::map<std::vector<std::string>, int> seen;
    for (int i = 0; i < 300; ++i)
        ++seen[names(ServerFile::pick_random_servers(three()))];
    // Only ordered pairs of the group, and all three of them (each about a third).
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [pair, count] : seen) {
        ASSERT_EQ(pair.size(), 2u);
        EXPECT_LT(pair[0], pair[1]) << "kept in group order";
        EXPECT_GT(count, 50);
    }
    // A larger group: every server can be picked.
    std::vector<ServerInfo> five = three();
    five.push_back(server("203.0.113.4", 7004, "d"));
    five.push_back(server("203.0.113.5", 7005, "e"));
    std::set<std::string> picked;
    for (int i = 0; i < 200; ++i) {
        for (const auto& n : names(ServerFile::pick_random_servers(five)))
            picked.insert(n);
    }
    EXPECT_EQ(picked.size(), 5u);
}

TEST(GetNodeServers, FirstEntryOfTheNameGroupByGroup) {
    model::ServerFileInfo tree;
    model::ServerEntry acc;
    acc.entry_name = acc::kAccNodeEntry;
    acc.groups = {group("g1", {server("203.0.113.1", 1, "one")}), group("g2", three()),
                  group("g3", {}), group("g4", {server("203.0.113.9", 9, "nine")})};
    model::ServerEntry acc_again;
    acc_again.entry_name = acc::kAccNodeEntry;
    acc_again.groups = {group("late", {server("198.51.100.9", 9, "late")})};
    model::ServerEntry down;
    down.entry_name = acc::kDownloadNodeEntry;
    down.groups = {group("d", {server("192.0.2.1", 1, "down")})};
    tree.entrys = {down, acc, acc_again};

    const std::vector<ServerInfo> nodes = ServerFile::get_node_servers(tree, "common_acc_node");
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].name, "one");
    EXPECT_EQ(nodes[3].name, "nine");
    EXPECT_LT(nodes[1].name, nodes[2].name);
    EXPECT_EQ(names(ServerFile::get_node_servers(tree, "down_load_node")),
              (std::vector<std::string>{"down"}));
    EXPECT_TRUE(ServerFile::get_node_servers(tree, "Common_acc_node").empty());
    EXPECT_TRUE(ServerFile::get_node_servers(model::ServerFileInfo{}, "down_load_node").empty());

    // The client's form appends, and leaves the list alone for an unknown name.
    std::vector<ServerInfo> list{server("192.0.2.200", 1, "kept")};
    ServerFile::get_node_servers(tree, "no such entry", list);
    EXPECT_EQ(names(list), (std::vector<std::string>{"kept"}));
    ServerFile::get_node_servers(tree, "down_load_node", list);
    EXPECT_EQ(names(list), (std::vector<std::string>{"kept", "down"}));
}

TEST(MakePingEntry, ConvertsAddressAndPort) {
    ping_entry e = acc::make_ping_entry(acc::kPingGlobal, server("203.0.113.7", 70000, "n"), 50001);
    EXPECT_EQ(e.type, acc::kPingGlobal);
    EXPECT_EQ(e.name, "n");
    EXPECT_EQ(e.ip, htonl(0xCB007107u));
    EXPECT_EQ(e.port, 70000 - 65536) << "the low 16 bits of the record's port";
    EXPECT_EQ(e.line, 50001);
    EXPECT_EQ(e.received, 0);
    EXPECT_EQ(e.average_delay, 0u);
    EXPECT_EQ(e.lost_persent, 0);
    EXPECT_EQ(e.load, 0);
    EXPECT_EQ(e.delay[9], 0);
    EXPECT_EQ(acc::make_ping_entry(acc::kPingGlobal, server("not an address", 1, ""), 1).ip,
              INADDR_NONE);
}

TEST(GetPingInfo, EngineAndClientProbeListsTable) {
    const std::vector<ServerInfo> acc_nodes{server("203.0.113.1", 1, "a1"),
                                            server("203.0.113.2", 2, "a2")};
    const std::vector<ServerInfo> down_nodes{server("192.0.2.1", 3, "d1")};
    const ServerInfo chosen = server("203.0.113.99", 99, "pick");
    const ServerInfo chosen_down = server("192.0.2.99", 98, "dpick");
    struct Case {
        const char* what;
        std::set<std::uint16_t> lines;
        std::vector<ServerInfo> acc;
        std::vector<ServerInfo> down;
        const ServerInfo* acc_pick;
        const ServerInfo* down_pick;
        int result;
        std::vector<std::string> engine;
        std::vector<std::string> client;
        const char* log;
    };
    const Case cases[] = {
        {"lines in ascending order, nodes of each kind",
         {50000, 7},
         acc_nodes,
         down_nodes,
         nullptr,
         nullptr,
         0,
         {"2 a1 7", "2 a2 7", "2 d1 50000"},
         {"1 a1 7", "2 a1 7", "1 a2 7", "2 a2 7", "1 d1 50000", "2 d1 50000"},
         nullptr},
        {"a chosen server alone",
         {7, 50000},
         acc_nodes,
         down_nodes,
         &chosen,
         &chosen_down,
         0,
         {"2 pick 7", "2 dpick 50000"},
         {"1 a1 7", "2 a1 7", "1 a2 7", "2 a2 7", "1 d1 50000", "2 d1 50000"},
         nullptr},
        {"no lines", {}, {}, {}, nullptr, nullptr, 0, {}, {}, nullptr},
        {"49999 without acceleration nodes",
         {49999},
         {},
         down_nodes,
         &chosen,
         nullptr,
         -1,
         {},
         {},
         "acc_node_info is NULL"},
        {"50000 without download nodes: earlier lines stay",
         {50000, 3},
         acc_nodes,
         {},
         nullptr,
         nullptr,
         -1,
         {"2 a1 3", "2 a2 3"},
         {"1 a1 3", "2 a1 3", "1 a2 3", "2 a2 3"},
         "down_load_node_info is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_log::LogMark mark;
        std::vector<ping_entry> engine;
        EXPECT_EQ(
            ServerFile::get_ping_info(c.acc, c.down, c.lines, engine, c.acc_pick, c.down_pick),
            c.result);
        EXPECT_EQ(describe(engine), c.engine);
        std::vector<ping_entry> client;
        EXPECT_EQ(ServerFile::get_ping_info(c.down, c.lines, c.acc, client), c.result);
        EXPECT_EQ(describe(client), c.client);
        if (c.log) {
            EXPECT_TRUE(mark.has(c.log)) << mark.since();
        }
    }
}

TEST(GetPingServer, ChosenServerOrEveryNode) {
    const std::vector<ServerInfo> nodes{server("203.0.113.1", 1, "a1")};
    const ServerInfo chosen = server("203.0.113.99", 99, "pick");
    std::vector<ping_entry> list;
    EXPECT_EQ(ServerFile::get_ping_server(5, &chosen, list, {}), 0) << "chosen: nodes not needed";
    EXPECT_EQ(describe(list), (std::vector<std::string>{"2 pick 5"}));
    EXPECT_EQ(list[0].port, 99);

    test_log::LogMark mark;
    EXPECT_EQ(ServerFile::get_ping_server(5, nullptr, list, {}), -1);
    EXPECT_TRUE(mark.has("node is empty")) << mark.since();
    test_log::LogMark client_mark;
    EXPECT_EQ(ServerFile::get_ping_server(5, list, {}), -1);
    EXPECT_TRUE(client_mark.has("node is empty"));
    EXPECT_EQ(list.size(), 1u);

    EXPECT_EQ(ServerFile::get_ping_server(6, list, nodes), 0);
    EXPECT_EQ(describe(list), (std::vector<std::string>{"2 pick 5", "1 a1 6", "2 a1 6"}));
}
