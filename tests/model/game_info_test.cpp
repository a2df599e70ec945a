// Games and areas: what an area takes from its game, defaults, errors,
// the written form and the area lookup.
#include <gtest/gtest.h>

#include <functional>

#include "model_test_util.h"
#include "utilities/model/game_info.h"

using model::AreaGameInfo;
using model::GameInfo;
using model_test::fault_of;
using model_test::parse;
using model_test::type_error;
using util::Json;

namespace {

GameInfo read_game(const std::string& text) {
    return parse(text).get<GameInfo>();
}

TEST(GameInfo, EmptyObjectGivesAnEmptyGame) {
    EXPECT_EQ(read_game("{}"), GameInfo{});
    EXPECT_TRUE(read_game(R"({"area_game_info": null})").area_game_info.empty());
    EXPECT_TRUE(read_game(R"({"area_game_info": {}})").area_game_info.empty());
    EXPECT_TRUE(read_game(R"({"area_game_info": "x"})").area_game_info.empty());
    EXPECT_TRUE(read_game(R"({"area_game_info": 3})").area_game_info.empty());
}

TEST(GameInfo, AreaTakesFourThingsFromItsGame) {
    const GameInfo g = read_game(R"({
        "name": "G", "ex_name": "A/B", "game_reg_path": "R",
        "win_install_info": {"stream_id": 7},
        "area_game_info": [{}]})");
    ASSERT_EQ(g.area_game_info.size(), 1u);
    const AreaGameInfo& a = g.area_game_info[0];
    EXPECT_EQ(a.name, "G");
    EXPECT_EQ(a.ex_name, "A/B");
    EXPECT_EQ(a.game_reg_path, "R");
    model::WinInstallInfo expected_install;
    expected_install.stream_id = 7;
    EXPECT_EQ(a.win_install_info, expected_install);
    EXPECT_EQ(a.acc_mode, 0u);
    EXPECT_FALSE(a.is_foreign_game);
    EXPECT_TRUE(a.use_dns_resolver_process);
    EXPECT_EQ(a.acc_net_limit, 344064);
    EXPECT_EQ(a.down_load_net_limit, 15728640);
    EXPECT_TRUE(a.process_info.empty() && a.dns_acc_info.empty() && a.global_process_used.empty() &&
                a.game_common_process_used.empty() && a.game_acc_tip.empty() &&
                a.game_package_name.empty() && a.other_acc_package_name.empty());
}

TEST(GameInfo, AreaKeysOverrideTheGamesWhereTheyMay) {
    const GameInfo g = read_game(R"({
        "name": "G", "ex_name": "E", "game_reg_path": "R",
        "win_install_info": {"stream_id": 7, "reg_display_name": "Game"},
        "area_game_info": [
            {"name": "own", "ex_name": "own", "game_reg_path": "", "win_install_info": {}},
            {"game_reg_path": "S", "win_install_info": {"start_process_name": "g.exe"}}]})");
    ASSERT_EQ(g.area_game_info.size(), 2u);
    const AreaGameInfo& a = g.area_game_info[0];
    EXPECT_EQ(a.name, "G");
    EXPECT_EQ(a.ex_name, "E");
    EXPECT_EQ(a.game_reg_path, "");
    EXPECT_EQ(a.win_install_info, model::WinInstallInfo{});
    const AreaGameInfo& b = g.area_game_info[1];
    EXPECT_EQ(b.game_reg_path, "S");
    EXPECT_EQ(b.win_install_info.start_process_name, "g.exe");
    EXPECT_EQ(b.win_install_info.stream_id, 0u);
    EXPECT_EQ(b.win_install_info.reg_display_name, "");
}

TEST(GameInfo, FieldsOutTable) {
    struct Case {
        const char* area_json;
        std::function<void(const AreaGameInfo&)> check;
    };
    const Case cases[] = {
        {R"({"acc_line_type": 70000, "process_info": [{}, {"udp_acc_line_type": 2}]})",
         [](auto& a) {
             EXPECT_EQ(a.acc_line_type, 70000);
             ASSERT_EQ(a.process_info.size(), 2u);
             EXPECT_EQ(a.process_info[0].tcp_acc_line_type, 4464);
             EXPECT_EQ(a.process_info[1].udp_acc_line_type, 2);
             EXPECT_EQ(a.process_info[1].icmp_acc_line_type, 4464);
         }},
        {R"({"acc_line_type": 3, "process_info": [{"acc_ip_line": [{"ip": "1.0.0.0"}]}]})",
         [](auto& a) { EXPECT_EQ(a.process_info.at(0).acc_ip_line.at(0).line, 3); }},
        {R"({"process_info": null})", [](auto& a) { EXPECT_TRUE(a.process_info.empty()); }},
        {R"({"process_info": {"a": {}}})", [](auto& a) { EXPECT_TRUE(a.process_info.empty()); }},
        {R"({"process_info": "s"})", [](auto& a) { EXPECT_TRUE(a.process_info.empty()); }},
        {R"({"acc_mode": -1})", [](auto& a) { EXPECT_EQ(a.acc_mode, 4294967295u); }},
        {R"({"acc_mode": 28.5})", [](auto& a) { EXPECT_EQ(a.acc_mode, 28u); }},
        {R"({"dns_acc_info": [{"dns_server_ip": "8.8.4.4", "dns_server_port": 70000,
                               "domain": ["a.example", 5], "line": -1}, {}]})",
         [](auto& a) {
             ASSERT_EQ(a.dns_acc_info.size(), 2u);
             EXPECT_EQ(a.dns_acc_info[0].dns_server_ip, "8.8.4.4");
             EXPECT_EQ(a.dns_acc_info[0].dns_server_port, 4464);
             EXPECT_EQ(a.dns_acc_info[0].domain, (std::vector<std::string>{"a.example", ""}));
             EXPECT_EQ(a.dns_acc_info[0].line, 65535);
             EXPECT_EQ(a.dns_acc_info[1], model::DnsAccInfo{});
         }},
        {R"({"use_dns_resolver_process": false, "acc_net_limit": 1000.9,
             "down_load_net_limit": true, "is_foreign_game": true,
             "global_process_used": ["dns_resolve_process"], "game_acc_tip": ["t"],
             "game_area": "Asia", "area_game_id": 12})",
         [](auto& a) {
             EXPECT_FALSE(a.use_dns_resolver_process);
             EXPECT_EQ(a.acc_net_limit, 1000);
             EXPECT_EQ(a.down_load_net_limit, 1);
             EXPECT_TRUE(a.is_foreign_game);
             EXPECT_EQ(a.global_process_used, (std::vector<std::string>{"dns_resolve_process"}));
             EXPECT_EQ(a.game_acc_tip, (std::vector<std::string>{"t"}));
             EXPECT_EQ(a.game_area, "Asia");
             EXPECT_EQ(a.area_game_id, 12);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area_json);
        const GameInfo g = read_game(std::string(R"({"area_game_info": [)") + c.area_json + "]}");
        ASSERT_EQ(g.area_game_info.size(), 1u);
        c.check(g.area_game_info[0]);
    }
}

TEST(GameInfo, FaultsTable) {
    struct Case {
        const char* json;
        model_test::Fault fault;
    };
    const Case cases[] = {
        {"[]", type_error(306, "cannot use value() with array")},
        {R"({"area_game_info": ["x"]})", type_error(306, "cannot use value() with string")},
        {R"({"area_game_info": [{"dns_acc_info": null}]})",
         type_error(302, "type must be array, but is null")},
        {R"({"area_game_info": [{"dns_acc_info": [1]}]})",
         type_error(306, "cannot use value() with number")},
        {R"({"area_game_info": [{"process_info": [null]}]})",
         type_error(306, "cannot use value() with null")},
        {R"({"area_game_info": [{"win_install_info": "x"}]})",
         type_error(306, "cannot use value() with string")},
        {R"({"area_game_info": [{"is_foreign_game": 0}]})",
         type_error(302, "type must be boolean, but is number")},
        {R"({"area_game_info": [{"acc_mode": "16"}]})",
         type_error(302, "type must be number, but is string")},
        {R"({"area_game_info": [{"global_process_used": "x"}]})",
         type_error(302, "type must be array, but is string")},
        {R"({"game_introduce_info": []})", type_error(306, "cannot use value() with array")},
        {R"({"win_install_info": null})", type_error(306, "cannot use value() with null")},
        {R"({"win_install_info": {"stream_id": {}}})",
         type_error(302, "type must be number, but is object")},
        {R"({"game_common_process": null})", type_error(302, "type must be array, but is null")},
        {R"({"game_common_acc_tip": {}})", type_error(302, "type must be array, but is object")},
        {R"({"key_words": null})", type_error(302, "type must be array, but is null")},
        {R"({"hot": null})", type_error(302, "type must be number, but is null")},
        {R"({"game_introduce_info": {"image_name": "a.png"}})",
         type_error(302, "type must be array, but is string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(fault_of([&] { read_game(c.json); }), c.fault);
    }
}

TEST(GameInfo, NumbersOfTheInstallAndDnsRecordsAreWrittenUnsigned) {
    const GameInfo g = read_game(R"({"win_install_info": {"stream_id": -1},
        "area_game_info": [{"acc_mode": -1,
            "dns_acc_info": [{"dns_server_port": -1, "line": 70000}]}]})");
    const Json j = g;
    EXPECT_EQ(j["win_install_info"]["stream_id"].dump(), "4294967295");
    EXPECT_EQ(j["area_game_info"][0]["acc_mode"].dump(), "4294967295");
    EXPECT_EQ(j["area_game_info"][0]["dns_acc_info"][0].dump(),
              R"({"dns_server_ip":"","dns_server_port":65535,"domain":[],"line":4464})");
    EXPECT_TRUE(j["win_install_info"]["stream_id"].is_number_unsigned());
}

TEST(GameInfo, WrittenKeysAndReadingBack) {
    const GameInfo g = read_game(R"({
        "hot": 5, "game_id": 101, "name": "Game", "ex_name": "G1/G2", "letter_name": "GM",
        "library_show_type": ["hot"], "game_type": ["rpg"], "game_lable": ["new"],
        "key_words": ["gm"], "card_image_md5": "c", "acc_bk_image_md5": "b",
        "game_introduce_info": {"describe": "d", "image_name": ["1.png"]},
        "game_common_process": [{"name": "launcher", "process_info": [{"str_process_name": "l.exe"}]}],
        "game_reg_path": "HKEY_LOCAL_MACHINE\\Soft\\Game",
        "game_common_acc_tip": [{"name": "tips", "tip_info": [{"type": "tutorial", "name": "n", "info": "i"}]}],
        "win_install_info": {"stream_id": 42, "start_process_name": "game.exe"},
        "area_game_info": [{"game_area": "Asia", "acc_line_type": 3, "acc_mode": 28,
                            "win_install_info": {"stream_id": 9},
                            "process_info": [{"str_process_name": "game.exe"}]}]})");
    const Json j = g;
    EXPECT_EQ(j.size(), 17u);
    const Json& area = j["area_game_info"][0];
    EXPECT_EQ(area.size(), 22u);
    EXPECT_FALSE(area.contains("win_install_info"));
    EXPECT_EQ(area["name"], "Game");
    EXPECT_EQ(area["ex_name"], "G1/G2");
    EXPECT_TRUE(area["acc_mode"].is_number_unsigned());
    EXPECT_TRUE(area["acc_line_type"].is_number_integer());

    // Read again, every area's install record becomes the game's.
    GameInfo expected = g;
    expected.area_game_info[0].win_install_info = g.win_install_info;
    EXPECT_NE(g, expected);
    EXPECT_EQ(j.get<GameInfo>(), expected);
}

TEST(GameInfo, FindArea) {
    GameInfo g;
    EXPECT_EQ(g.find_area("Asia"), nullptr);
    EXPECT_EQ(g.find_area(""), nullptr);
    g.area_game_info.resize(4);
    g.area_game_info[0].game_area = "asia";
    g.area_game_info[1].game_area = "Asia ";
    g.area_game_info[2].game_area = "Asia";
    g.area_game_info[3].game_area = "Asia";
    EXPECT_EQ(g.find_area("Asia"), &g.area_game_info[2]);
    EXPECT_EQ(g.find_area("asia"), &g.area_game_info[0]);
    EXPECT_EQ(g.find_area("Europe"), nullptr);
    const GameInfo& cg = g;
    EXPECT_EQ(cg.find_area("Asia "), &g.area_game_info[1]);
    // Same length and bytes: an embedded NUL counts.
    EXPECT_EQ(g.find_area(std::string("Asia\0x", 6)), nullptr);
}

}  // namespace
