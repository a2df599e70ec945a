// Per-process configurations built from a game, its area and the global
// groups, and the rules looked up by process name.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/accmgr.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "tests/support/log_capture.h"

namespace {

model::ProcessAccInfo entry(const std::string& name) {
    model::ProcessAccInfo p;
    p.str_process_name = name;
    return p;
}

model::ProcessGroup group(const std::string& name, std::vector<model::ProcessAccInfo> entries) {
    model::ProcessGroup g;
    g.name = name;
    g.process_info = std::move(entries);
    return g;
}

struct Built {
    ProcessAccConfigTable configs;
    ProcessAccConfig default_config;
};

Built build(const model::GameInfo& game, const model::AreaGameInfo& area,
            const std::vector<model::ProcessGroup>& global = {}) {
    Built b;
    AccMgr::instance().get_acc_info(b.configs, b.default_config, game, area, global);
    return b;
}

model::GameInfo game_named(const std::string& name) {
    model::GameInfo g;
    g.name = name;
    return g;
}

model::AreaGameInfo area_of(const std::string& game_name, std::int32_t line) {
    model::AreaGameInfo a;
    a.name = game_name;
    a.acc_line_type = line;
    a.area_game_id = 1001;
    a.use_dns_resolver_process = false;
    return a;
}

TEST(GetAccInfo, EmptyAreaGivesTheBuiltInDefault) {
    test_log::LogMark mark;
    Built b = build(game_named("G"), area_of("G", 3));
    EXPECT_TRUE(b.configs.empty());
    const ProcessAccConfig& d = b.default_config;
    EXPECT_EQ(d.str_process_name, "other");
    EXPECT_TRUE(d.acc_icmp);
    EXPECT_FALSE(d.acc_tcp || d.acc_udp);
    EXPECT_EQ(d.acc_line_type, 3);
    EXPECT_EQ(d.tcp_acc_line_type, 3);
    EXPECT_EQ(d.udp_acc_line_type, 3);
    EXPECT_EQ(d.icmp_acc_line_type, 3);
    EXPECT_EQ(d.area_game_id, 1001u);  // names the area in the control request
    EXPECT_TRUE(mark.has("INFO  game G not set other process setting, set a default info ["));

    std::uint16_t line = 0;
    EXPECT_FALSE(decide_tcp_flow(d, inet_addr("93.184.216.34"), 443, "", &line));
    EXPECT_FALSE(decide_udp_acc(d, inet_addr("93.184.216.34"), 443, &line));
    EXPECT_TRUE(decide_icmp_flow(d, inet_addr("93.184.216.34"), &line));
    EXPECT_EQ(line, 3);
}

TEST(GetAccInfo, SourcesInOrderAndOtherEntriesMerge) {
    model::GameInfo game = game_named("G");
    model::AreaGameInfo area = area_of("G", 3);
    model::ProcessAccInfo other1 = entry("other");
    other1.acc_tcp = true;
    other1.tcp_acc_line_type = 9;
    other1.tcp_acc_port = {1};
    model::ProcessAccInfo in_group = entry("game.exe");
    in_group.tcp_acc_port = {100};
    in_group.tcp_acc_line_type = 0;
    std::vector<model::ProcessGroup> global = {group("g1", {other1, in_group})};
    area.global_process_used = {"missing", "g1"};

    model::ProcessAccInfo common = entry("launcher.exe");
    common.udp_acc_line_type = 7;
    game.game_common_process = {group("c1", {common})};
    area.game_common_process_used = {"c1", "nope"};

    model::ProcessAccInfo other2 = entry("other");
    other2.acc_udp = true;
    other2.tcp_acc_port = {2};
    model::ProcessAccInfo in_area = entry("game.exe");
    in_area.udp_acc_port = {200};
    area.process_info = {other2, in_area};

    test_log::LogMark mark;
    Built b = build(game, area, global);
    EXPECT_TRUE(mark.has("ERROR can not find global process, process flag name:missing ["));
    EXPECT_TRUE(mark.has("ERROR can not find game common process, process flag name:nope ["));
    EXPECT_FALSE(mark.has("not set other process setting"));

    ASSERT_EQ(b.configs.size(), 2u);
    const ProcessAccConfig& g = b.configs.at("game.exe");  // the area's entry only
    EXPECT_TRUE(g.tcp_acc_port.empty());
    EXPECT_EQ(g.udp_acc_port, (std::vector<std::uint16_t>{200}));
    EXPECT_EQ(g.tcp_acc_line_type, 3);  // 0 filled from the area
    EXPECT_EQ(b.configs.at("launcher.exe").udp_acc_line_type, 7);

    // Flags and lines of the second "other", lists of both in order.
    const ProcessAccConfig& d = b.default_config;
    EXPECT_FALSE(d.acc_tcp);
    EXPECT_TRUE(d.acc_udp);
    EXPECT_EQ(d.tcp_acc_line_type, 3);
    EXPECT_EQ(d.tcp_acc_port, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(d.relay_tag(), "G+other");
}

TEST(GetAccInfo, BuilderConvertsEveryField) {
    model::AreaGameInfo area = area_of("Game", 65536 + 20);  // low 16 bits: 20
    area.dns_acc_info = {{"8.8.4.4", 5353, {"*.x.com"}, 0}, {"bad", 53, {"y"}, 12}};
    model::ProcessAccInfo p = entry("g.exe");
    p.acc_tcp = p.acc_udp = p.acc_icmp = true;
    p.tcp_use_dns_result_get_domain = false;
    p.udp_acc_line_type = 8;
    p.pass_domain = {{65536 + 80, "*.p.com"}};
    p.acc_domain_line = {{0, "*.a.com", 0}, {443, "*.b.com", 6}};
    p.acc_ip_line = {{"255.255.255.0", "203.0.113.0", 0}};  // mask first in the record
    p.acc_port_line = {{7000, 0}};
    p.tcp_port_encrypt_type = {{443, 258}};
    p.icmp_acc_ip = {{"93.184.216.0", "255.255.255.0"}};
    p.tcp_pass_ip = {{"not an address", "255.255.255.255"}};
    p.tcp_acc_port = {65536 + 80};
    p.udp_pass_port = {53};

    ProcessAccConfig c;
    c.tcp_acc_port = {1};  // lists are appended to
    test_log::LogMark mark;
    AccMgr::instance().get_acc_info(c, p, area, "g.exe");
    const std::uint16_t L = 20;
    EXPECT_EQ(c.acc_line_type, L);
    EXPECT_EQ(c.tcp_acc_line_type, L);
    EXPECT_EQ(c.udp_acc_line_type, 8);
    EXPECT_FALSE(c.tcp_use_dns_result_get_domain);
    ASSERT_EQ(c.pass_domain.size(), 1u);
    EXPECT_EQ(c.pass_domain[0].port, 80);
    ASSERT_EQ(c.acc_domain_line.size(), 2u);
    EXPECT_EQ(c.acc_domain_line[0].line, L);
    EXPECT_EQ(c.acc_domain_line[1].line, 6);
    ASSERT_EQ(c.acc_ip_line.size(), 1u);
    EXPECT_EQ(c.acc_ip_line[0].ip, inet_addr("203.0.113.0"));
    EXPECT_EQ(c.acc_ip_line[0].mask, inet_addr("255.255.255.0"));
    EXPECT_EQ(c.acc_ip_line[0].line, L);
    EXPECT_EQ(c.acc_port_line[0].line, L);
    EXPECT_EQ(c.tcp_port_encrypt_type[0].encrypt_type, 2);
    EXPECT_EQ(c.icmp_acc_ip[0].ip, inet_addr("93.184.216.0"));
    EXPECT_EQ(c.tcp_pass_ip[0].ip, 0xffffffffu);
    EXPECT_EQ(c.tcp_acc_port, (std::vector<std::uint16_t>{1, 80}));
    EXPECT_EQ(c.udp_pass_port, (std::vector<std::uint16_t>{53}));
    EXPECT_EQ(c.area_game_id, 1001u);
    EXPECT_EQ(c.game_name, "Game");
    ASSERT_EQ(c.dns_acc_info.size(), 2u);
    EXPECT_EQ(c.dns_acc_info[0].dns_server_ip, inet_addr("8.8.4.4"));
    EXPECT_EQ(c.dns_acc_info[0].dns_server_port, 5353);
    EXPECT_EQ(c.dns_acc_info[0].line, L);
    EXPECT_EQ(c.dns_acc_info[1].dns_server_ip, 0xffffffffu);
    EXPECT_EQ(c.dns_acc_info[1].line, 12);
    EXPECT_EQ(mark.since(), "");

    model::AreaGameInfo no_line = area_of("Game", 0);
    ProcessAccConfig z;
    AccMgr::instance().get_acc_info(z, p, no_line, "g.exe");
    EXPECT_TRUE(mark.has("ERROR process:g.exe acc_line_type == 0 is error ["));
    EXPECT_EQ(z.str_process_name, "g.exe");  // kept all the same
}

TEST(GetAccInfo, DnsResolverProcess) {
    model::GameInfo game = game_named("G");
    model::AreaGameInfo area = area_of("G", 3);
    area.use_dns_resolver_process = true;

    {  // no group anywhere: the built-in resolver configuration
        test_log::LogMark mark;
        Built b = build(game, area);
        EXPECT_TRUE(mark.has("INFO  acc use use_dns_resolver_process ["));
        EXPECT_TRUE(mark.has(
            "game G not find dns_resolve_process process setting, set a default progress info"));
        ASSERT_EQ(b.configs.count("svchost.exe"), 1u);
        const ProcessAccConfig& s = b.configs.at("svchost.exe");
        std::uint16_t line = 0;
        EXPECT_TRUE(decide_udp_acc(s, inet_addr("192.168.1.1"), 53, &line));
        EXPECT_EQ(line, 3);
        EXPECT_FALSE(decide_udp_acc(s, inet_addr("93.184.216.34"), 443, &line));
        EXPECT_FALSE(decide_tcp_flow(s, inet_addr("93.184.216.34"), 53, "", &line));
        EXPECT_FALSE(decide_icmp_flow(s, inet_addr("93.184.216.34"), &line));
    }
    std::vector<model::ProcessGroup> global = {group("dns_resolve_process", {entry("dnsd")})};
    {  // the group exists: applied in step 2
        test_log::LogMark mark;
        Built b = build(game, area, global);
        EXPECT_TRUE(mark.has("game G find dns_resolve_process process setting count:1"));
        EXPECT_EQ(b.configs.count("dnsd"), 1u);
        EXPECT_EQ(b.configs.count("svchost.exe"), 0u);
    }
    {  // listed and present: step 2 does not run
        area.global_process_used = {"dns_resolve_process"};
        test_log::LogMark mark;
        Built b = build(game, area, global);
        EXPECT_FALSE(mark.has("acc use use_dns_resolver_process"));
        EXPECT_EQ(b.configs.count("dnsd"), 1u);
    }
    {  // listed but missing: step 2 runs and builds the built-in one
        test_log::LogMark mark;
        Built b = build(game, area, {});
        EXPECT_TRUE(mark.has("can not find global process, process flag name:dns_resolve_process"));
        EXPECT_EQ(b.configs.count("svchost.exe"), 1u);
    }
}

TEST(ProcessAccInfoMgr, FindIgnoresLetterCase) {
    process_acc_info_mgr mgr;
    EXPECT_EQ(mgr.find("game.exe"), nullptr);  // before init

    ProcessAccConfigTable configs;
    configs["Game.exe"].str_process_name = "Game.exe";
    configs["Game.exe"].tcp_acc_line_type = 1;
    configs["game.exe"].str_process_name = "game.exe";
    configs["game.exe"].tcp_acc_line_type = 2;
    configs["x.exe"].str_process_name = "x.exe";
    ProcessAccConfig def;
    def.str_process_name = "other";
    ASSERT_EQ(mgr.init(configs, def, {}, {}, 0, ""), 0);  // no line: nothing to register

    auto rule = mgr.find("GAME.EXE");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->tcp_acc_line_type, 2);  // built from 'game.exe', after 'Game.exe'
    EXPECT_EQ(rule->protocol, mgr.protocol());
    EXPECT_EQ(mgr.find("unlisted")->str_process_name, "other");
    EXPECT_EQ(mgr.find("other")->str_process_name, "other");

    // A second init replaces rules name by name and the default; rules held
    // from the first stay intact.
    std::shared_ptr<const ProcessAccRule> old_default = mgr.find("other");
    ProcessAccConfigTable second;
    second["GAME.exe"].str_process_name = "GAME.exe";
    second["GAME.exe"].tcp_acc_line_type = 3;
    ProcessAccConfig def2;
    def2.str_process_name = "other2";
    ASSERT_EQ(mgr.init(second, def2, {}, {}, 0, ""), 0);
    EXPECT_EQ(mgr.find("game.exe")->tcp_acc_line_type, 3);
    EXPECT_EQ(mgr.find("x.exe")->str_process_name, "x.exe");
    EXPECT_EQ(mgr.find("nobody")->str_process_name, "other2");
    EXPECT_EQ(old_default->str_process_name, "other");
    EXPECT_EQ(rule->tcp_acc_line_type, 2);
}

TEST(ProcessAccInfoMgr, LineWithoutBestServerFailsBeforeConnecting) {
    process_acc_info_mgr mgr;
    ProcessAccConfig def;
    def.game_name = "G";
    acc::map_ret_best_line_server best;
    best[5].ip = inet_addr("127.0.0.1");
    best[5].port = 9;
    test_log::LogMark mark;
    EXPECT_EQ(mgr.init({}, def, {5, 6}, best, 0, ""), -1);
    EXPECT_TRUE(mark.has("ERROR G can not find line:6 in map_ret_best_line_server ["));
    EXPECT_FALSE(mark.has("pro_init"));
    EXPECT_EQ(mgr.find("other"), nullptr);
}

}  // namespace
