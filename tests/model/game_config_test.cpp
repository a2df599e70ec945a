// The catalogue document: reading, the Wintun switch, the shared groups and
// tips, a golden document written back, and the order by popularity.
#include <gtest/gtest.h>

#include "model_test_util.h"
#include "platform/charset.h"
#include "utilities/model/game_config.h"

using model::GameConfig;
using model::GameInfo;
using model_test::fault_of;
using model_test::parse;
using model_test::type_error;
using util::Json;

namespace {

// A catalogue with one game of three areas, process groups, tips and DNS
// rules; every key that a writer writes is present, so writing it back gives
// the same objects.
const char* const kCatalogue = R"json({
  "game_area": [{"area_name": "亚洲", "area_type": 1}, {"area_name": "Europe", "area_type": 2}],
  "common_setting": {"route_file_url": "https://files.example/route/",
                     "game_image_url": "https://img.example/game/",
                     "game_introduce_url": "https://www.example/intro/",
                     "wintun_enable": true},
  "game_type_list": ["射击", "rpg"],
  "library_show_list": ["hot", "new"],
  "global_process": [
    {"name": "dns_resolve_process",
     "process_info": [{"acc_domain_line": [], "acc_icmp": false, "acc_ip_line": [],
       "acc_port_line": [], "acc_tcp": false, "acc_udp": true, "icmp_acc_ip": [],
       "icmp_acc_line_type": 0, "pass_domain": [], "start_param": "",
       "str_process_name": "svchost.exe", "tcp_acc_ip": [], "tcp_acc_line_type": 0,
       "tcp_acc_port": [], "tcp_pass_ip": [], "tcp_pass_port": [], "tcp_port_encrypt_type": [],
       "tcp_use_dns_result_get_domain": true, "udp_acc_ip": [], "udp_acc_line_type": 0,
       "udp_acc_port": [53], "udp_p2p": false, "udp_pass_ip": [], "udp_pass_port": []}]}],
  "global_acc_tip": [{"info": "https://www.example/faq", "name": "FAQ", "type": "site"},
                     {"info": "https://www.example/dl", "name": "下载", "type": "download"}],
  "mobile_game_info": [{
    "acc_bk_image_md5": "0123456789abcdef0123456789abcdef",
    "card_image_md5": "fedcba9876543210fedcba9876543210",
    "ex_name": "Storm/风暴",
    "game_common_acc_tip": [{"name": "asia_tips",
      "tip_info": [{"info": "https://www.example/t1", "name": "Tutorial", "type": "tutorial"}]}],
    "game_common_process": [{"name": "launcher",
      "process_info": [{"acc_domain_line": [{"domain": "*.patch.example", "line": 50001, "port": 443}],
        "acc_icmp": true, "acc_ip_line": [], "acc_port_line": [], "acc_tcp": true, "acc_udp": true,
        "icmp_acc_ip": [], "icmp_acc_line_type": 0, "pass_domain": [{"domain": "*.ads.example", "port": 0}],
        "start_param": "", "str_process_name": "launcher.exe", "tcp_acc_ip": [],
        "tcp_acc_line_type": 0, "tcp_acc_port": [], "tcp_pass_ip": [], "tcp_pass_port": [],
        "tcp_port_encrypt_type": [], "tcp_use_dns_result_get_domain": true, "udp_acc_ip": [],
        "udp_acc_line_type": 0, "udp_acc_port": [], "udp_p2p": false, "udp_pass_ip": [],
        "udp_pass_port": []}]}],
    "game_id": 1001,
    "game_introduce_info": {"describe": "A game", "describe_file_name": "storm.txt",
                            "image_name": ["s1.png", "s2.png"], "video_name": "storm.mp4"},
    "game_lable": ["new"],
    "game_reg_path": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Storm",
    "game_type": ["射击"],
    "hot": 90,
    "key_words": ["storm", "fb"],
    "letter_name": "STORM",
    "library_show_type": ["hot"],
    "name": "Storm",
    "win_install_info": {"game_reg_path": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Storm",
      "reg_display_name": "Storm", "reg_section_name": "Storm_is1",
      "start_process_name": "storm.exe", "start_shortcuts_name": "Storm", "stream_id": 570},
    "area_game_info": [
      {"acc_line_type": 3, "acc_mode": 28, "acc_net_limit": 344064, "area_game_id": 2001,
       "dns_acc_info": [{"dns_server_ip": "8.8.8.8", "dns_server_port": 53,
                         "domain": ["*.storm.example"], "line": 0}],
       "down_load_net_limit": 15728640, "down_load_rul": "", "ex_name": "Storm/风暴",
       "game_acc_tip": ["asia_tips"], "game_area": "Asia",
       "game_common_process_used": ["launcher"], "game_package_name": [],
       "game_reg_path": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Storm",
       "global_process_used": [], "ios_package_name": "", "ios_url_scheme": "",
       "is_foreign_game": true, "name": "Storm", "other_acc_package_name": [],
       "process_info": [{"acc_domain_line": [], "acc_icmp": true,
         "acc_ip_line": [{"ip": "203.0.113.0", "line": 3, "mask": "255.255.255.0"}],
         "acc_port_line": [{"line": 3, "port": 27015}], "acc_tcp": true, "acc_udp": true,
         "icmp_acc_ip": [{"ip": "203.0.113.0", "mask": "255.255.255.0"}],
         "icmp_acc_line_type": 3, "pass_domain": [], "start_param": "-dx11",
         "str_process_name": "storm.exe", "tcp_acc_ip": [], "tcp_acc_line_type": 3,
         "tcp_acc_port": [7000], "tcp_pass_ip": [{"ip": "192.0.2.10", "mask": "255.255.255.255"}],
         "tcp_pass_port": [80], "tcp_port_encrypt_type": [{"encrypt_type": 1, "port": 7000}],
         "tcp_use_dns_result_get_domain": false, "udp_acc_ip": [], "udp_acc_line_type": 3,
         "udp_acc_port": [27015], "udp_p2p": false, "udp_pass_ip": [], "udp_pass_port": [53]}],
       "route_file_md5": "aa", "use_dns_resolver_process": true},
      {"acc_line_type": 50002, "acc_mode": 12, "acc_net_limit": 100000, "area_game_id": 2002,
       "dns_acc_info": [], "down_load_net_limit": 20000000, "down_load_rul": "https://dl.example/",
       "ex_name": "Storm/风暴", "game_acc_tip": [], "game_area": "Europe",
       "game_common_process_used": [], "game_package_name": ["com.storm"],
       "game_reg_path": "", "global_process_used": ["dns_resolve_process"],
       "ios_package_name": "com.storm.ios", "ios_url_scheme": "storm://",
       "is_foreign_game": false, "name": "Storm", "other_acc_package_name": ["com.other"],
       "process_info": [], "route_file_md5": "bb", "use_dns_resolver_process": false},
      {"acc_line_type": 4, "acc_mode": 16, "acc_net_limit": 344064, "area_game_id": 2003,
       "dns_acc_info": [], "down_load_net_limit": 15728640, "down_load_rul": "",
       "ex_name": "Storm/风暴", "game_acc_tip": [], "game_area": "America",
       "game_common_process_used": [], "game_package_name": [],
       "game_reg_path": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Storm", "global_process_used": [],
       "ios_package_name": "", "ios_url_scheme": "", "is_foreign_game": false,
       "name": "Storm", "other_acc_package_name": [], "process_info": [],
       "route_file_md5": "", "use_dns_resolver_process": true}]
  }]
})json";

TEST(GameConfig, GoldenCatalogueReadAndWrittenBack) {
    const Json doc = parse(kCatalogue);
    GameConfig cfg;
    model::from_json(doc, cfg);

    ASSERT_EQ(cfg.game_area.size(), 2u);
    EXPECT_EQ(cfg.game_area[0].area_name, "亚洲");
    EXPECT_EQ(cfg.game_area[1].area_type, 2);
    EXPECT_EQ(cfg.common_setting.game_image_url, "https://img.example/game/");
    EXPECT_TRUE(cfg.common_setting.wintun_enable);
    EXPECT_EQ(cfg.game_type_list, (std::vector<std::string>{"射击", "rpg"}));
    EXPECT_EQ(cfg.library_show_list, (std::vector<std::string>{"hot", "new"}));
    ASSERT_EQ(cfg.mobile_game_info.size(), 1u);
    const GameInfo& game = cfg.mobile_game_info[0];
    ASSERT_EQ(game.area_game_info.size(), 3u);
    EXPECT_EQ(game.area_game_info[0].dns_acc_info.at(0).domain,
              (std::vector<std::string>{"*.storm.example"}));
    EXPECT_EQ(game.area_game_info[1].game_reg_path, "");
    EXPECT_EQ(game.area_game_info[2].win_install_info.stream_id, 570u);
    EXPECT_EQ(game.find_area("Europe"), &game.area_game_info[1]);
    ASSERT_EQ(cfg.global_process.size(), 1u);
    EXPECT_EQ(cfg.global_process[0].process_info.at(0).udp_acc_port,
              (std::vector<std::int32_t>{53}));
    ASSERT_EQ(cfg.global_acc_tip.size(), 2u);
    EXPECT_EQ(cfg.global_acc_tip[1].name, "下载");

    // What the start message carries: the game, the global groups and tips.
    EXPECT_EQ(Json(game), doc["mobile_game_info"][0]);
    EXPECT_EQ(Json(cfg.global_process), doc["global_process"]);
    EXPECT_EQ(Json(cfg.global_acc_tip), doc["global_acc_tip"]);
    // Compact text with keys in byte order at every level.
    const std::string text = Json(game).dump();
    EXPECT_EQ(text, doc["mobile_game_info"][0].dump());
    EXPECT_EQ(text.rfind(R"({"acc_bk_image_md5":"0123456789abcdef0123456789abcdef",)"
                         R"("area_game_info":[{"acc_line_type":3,"acc_mode":28,)",
                         0),
              0u);
}

TEST(GameConfig, WintunSwitchOffClearsModeSixteenOnly) {
    Json doc = parse(kCatalogue);
    doc["common_setting"]["wintun_enable"] = false;
    GameConfig cfg;
    model::from_json(doc, cfg);
    const auto& areas = cfg.mobile_game_info.at(0).area_game_info;
    EXPECT_EQ(areas[0].acc_mode, 12u);  // 28 loses 16
    EXPECT_EQ(areas[1].acc_mode, 12u);  // 12 never offered it and does not gain it
    EXPECT_EQ(areas[2].acc_mode, 0u);   // 16 alone leaves nothing
    EXPECT_FALSE(cfg.common_setting.wintun_enable);
}

TEST(GameConfig, EmptyDocumentAndMissingKeys) {
    GameConfig cfg;
    model::from_json(parse("{}"), cfg);
    EXPECT_EQ(cfg, GameConfig{});
    EXPECT_TRUE(cfg.common_setting.wintun_enable);

    model::from_json(parse(R"({"common_setting": {"game_image_url": "u"},
        "mobile_game_info": [{"area_game_info": [{"acc_mode": 16}]}]})"),
                     cfg);
    EXPECT_TRUE(cfg.common_setting.wintun_enable);
    EXPECT_EQ(cfg.mobile_game_info.at(0).area_game_info.at(0).acc_mode, 16u);

    // Read again: lists absent from the document stay; the two label lists
    // become empty; a present list replaces the old one.
    cfg.game_type_list = {"x"};
    model::from_json(parse(R"({"global_acc_tip": [{"name": "n"}]})"), cfg);
    EXPECT_EQ(cfg.mobile_game_info.size(), 1u);
    EXPECT_EQ(cfg.common_setting.game_image_url, "u");
    EXPECT_TRUE(cfg.game_type_list.empty());
    ASSERT_EQ(cfg.global_acc_tip.size(), 1u);
    EXPECT_EQ(cfg.global_acc_tip[0], (model::TipInfo{"", "n", ""}));
}

TEST(GameConfig, GroupsAndTips) {
    GameConfig cfg;
    model::from_json(parse(R"({
        "global_process": [{"name": "g"}, {"process_info": [{"str_process_name": "a.exe"}]}],
        "global_acc_tip": [{"name": "grp", "tip_info": [{"type": "download"}]}]})"),
                     cfg);
    ASSERT_EQ(cfg.global_process.size(), 2u);
    EXPECT_TRUE(cfg.global_process[0].process_info.empty());
    // Inside a group a rule's default line is 0.
    EXPECT_EQ(cfg.global_process[1].process_info.at(0).tcp_acc_line_type, 0);
    // An AccTip-shaped element of global_acc_tip is a tip with empty type and info.
    EXPECT_EQ(cfg.global_acc_tip.at(0), (model::TipInfo{"", "grp", ""}));
}

TEST(GameConfig, FaultsTable) {
    struct Case {
        const char* json;
        model_test::Fault fault;
    };
    const Case cases[] = {
        {"[]", type_error(306, "cannot use value() with array")},
        {"null", type_error(306, "cannot use value() with null")},
        {R"({"game_area": {}})", type_error(302, "type must be array, but is object")},
        {R"({"game_area": [{"area_type": "1"}]})",
         type_error(302, "type must be number, but is string")},
        {R"({"common_setting": []})", type_error(306, "cannot use value() with array")},
        {R"({"common_setting": {"wintun_enable": 0}})",
         type_error(302, "type must be boolean, but is number")},
        {R"({"mobile_game_info": null})", type_error(302, "type must be array, but is null")},
        {R"({"mobile_game_info": [1]})", type_error(306, "cannot use value() with number")},
        {R"({"game_type_list": "x"})", type_error(302, "type must be array, but is string")},
        {R"({"library_show_list": null})", type_error(302, "type must be array, but is null")},
        {R"({"global_process": null})", type_error(302, "type must be array, but is null")},
        {R"({"global_process": [{"process_info": {}}]})",
         type_error(302, "type must be array, but is object")},
        {R"({"global_acc_tip": [[]]})", type_error(306, "cannot use value() with array")},
        {R"({"mobile_game_info": [{"game_common_acc_tip": [{"tip_info": null}]}]})",
         type_error(302, "type must be array, but is null")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        GameConfig cfg;
        EXPECT_EQ(fault_of([&] { model::from_json(parse(c.json), cfg); }), c.fault);
    }
    // Fields read before the fault keep their values.
    GameConfig cfg;
    EXPECT_TRUE(fault_of([&] {
        model::from_json(parse(R"({"mobile_game_info": [{"game_id": 4}], "global_process": 1})"),
                         cfg);
    }));
    EXPECT_EQ(cfg.mobile_game_info.at(0).game_id, 4);
}

TEST(GameConfig, GroupAndTipWritersAndMoves) {
    model::ProcessGroup group;
    group.name = "dns_resolve_process";
    group.process_info.resize(1);
    group.process_info[0].str_process_name = "svchost.exe";
    const Json j = group;
    EXPECT_EQ(j.dump().rfind(R"({"name":"dns_resolve_process","process_info":[{)", 0), 0u);
    EXPECT_EQ(j.get<model::ProcessGroup>(), group);
    EXPECT_EQ(Json(model::TipInfo{"download", "n", "i"}).dump(),
              R"({"info":"i","name":"n","type":"download"})");
    model::AccTip tips{};
    tips.name = "t";
    tips.tip_info = {{"a", "b", "c"}};
    EXPECT_EQ(Json(tips).dump(), R"({"name":"t","tip_info":[{"info":"c","name":"b","type":"a"}]})");

    model::ProcessGroup moved = std::move(group);
    EXPECT_EQ(moved.name, "dns_resolve_process");
    EXPECT_TRUE(group.name.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(group.process_info.empty());
    model::AccTip moved_tips;
    moved_tips = std::move(tips);
    EXPECT_EQ(moved_tips.tip_info.size(), 1u);
    EXPECT_TRUE(tips.name.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(tips.tip_info.empty());
}

TEST(GameConfig, SortGamesByHotIsStable) {
    std::vector<GameInfo> games(5);
    const int hot[] = {5, 9, 1, 9, 5};
    for (int i = 0; i < 5; ++i) {
        games[i].hot = hot[i];
        games[i].game_id = i;
    }
    std::vector<GameInfo*> order;
    for (auto& g : games)
        order.push_back(&g);
    model::sort_games_by_hot(order);
    std::vector<int> ids;
    for (const GameInfo* g : order)
        ids.push_back(g->game_id);
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 0, 4, 2}));

    std::vector<const GameInfo*> none;
    model::sort_games_by_hot(none);
    EXPECT_TRUE(none.empty());
    std::vector<const GameInfo*> one{&games[2]};
    model::sort_games_by_hot(one);
    EXPECT_EQ(one[0], &games[2]);
}

// Texts are read into the OEM charset and written from the ANSI charset.
TEST(GameConfig, TextsPassTheCharsetHooks) {
    plat::set_charsets("GBK", "GBK");
    GameConfig cfg;
    model::from_json(parse(R"({"game_type_list": ["射击"],
        "mobile_game_info": [{"name": "风暴", "area_game_info": [{}]}]})"),
                     cfg);
    const GameInfo game = cfg.mobile_game_info.at(0);
    plat::set_charsets("", "");
    EXPECT_EQ(cfg.game_type_list.at(0), "\xc9\xe4\xbb\xf7");
    EXPECT_EQ(game.name, "\xb7\xe7\xb1\xa9");
    EXPECT_EQ(game.area_game_info.at(0).name, "\xb7\xe7\xb1\xa9");
    plat::set_charsets("GBK", "GBK");
    const Json written = game;
    plat::set_charsets("", "");
    EXPECT_EQ(written["name"], "风暴");
    EXPECT_EQ(written["area_game_info"][0]["ex_name"], "");
}

}  // namespace
