// Product configuration, version file and the relay-server tree.
#include <gtest/gtest.h>

#include "model_test_util.h"
#include "utilities/model/product_config.h"
#include "utilities/model/server_file.h"

using model::ConfigFileInfo;
using model::ProductConfig;
using model::ServerFileInfo;
using model::ServerInfo;
using model_test::fault_of;
using model_test::parse;
using model_test::type_error;
using util::Json;

namespace {

TEST(ProductConfig, EmptyDocumentIntoAFreshRecord) {
    ProductConfig cfg;
    model::from_json(parse("{}"), cfg);
    EXPECT_EQ(cfg, ProductConfig{});
    EXPECT_EQ(cfg.notice_url, model::kBuiltinNoticeUrl);
    EXPECT_EQ(cfg.config_file_path, "./data/");
    EXPECT_TRUE(cfg.account_url.empty());
    EXPECT_TRUE(cfg.config_file_info.empty());
    EXPECT_NE(std::string(model::kBuiltinNoticeUrl).find("/wp-json/wp/v2/posts?categories=1"),
              std::string::npos);
}

TEST(ProductConfig, ReadAgain) {
    ProductConfig cfg;
    model::from_json(parse(R"({"account_url": "https://api.example/", "notice_url": "https://n/",
        "config_file_path": "./cfg/", "recharge_url": 5,
        "config_file_info": [{"md5": "m1", "file_name": "game.qb"},
                             {"md5": "m2", "file_name": "server.qb"}]})"),
                     cfg);
    EXPECT_EQ(cfg.account_url, "https://api.example/");
    EXPECT_EQ(cfg.recharge_url, "");
    EXPECT_EQ(cfg.config_file_path, "./cfg/");
    EXPECT_EQ(cfg.config_file_info,
              (std::vector<ConfigFileInfo>{{"m1", "game.qb"}, {"m2", "server.qb"}}));

    // A reading without the key keeps the list; the texts with an empty
    // default become empty, notice_url keeps the earlier reading's value.
    model::from_json(parse(R"({"upload_url": "u"})"), cfg);
    EXPECT_EQ(cfg.account_url, "");
    EXPECT_EQ(cfg.upload_url, "u");
    EXPECT_EQ(cfg.notice_url, "https://n/");
    EXPECT_EQ(cfg.config_file_path, "./data/");
    EXPECT_EQ(cfg.config_file_info.size(), 2u);

    // A reading that holds the key replaces the list: a file named by both
    // readings is listed once.
    model::from_json(parse(R"({"config_file_info": [{"md5": "m3", "file_name": "game.qb"}]})"),
                     cfg);
    EXPECT_EQ(cfg.config_file_info, (std::vector<ConfigFileInfo>{{"m3", "game.qb"}}));
    model::from_json(parse(R"({"config_file_info": null})"), cfg);
    EXPECT_TRUE(cfg.config_file_info.empty());
}

TEST(ProductConfig, FileListIteration) {
    struct Case {
        const char* json;
        std::vector<ConfigFileInfo> files;
    };
    const Case cases[] = {
        {R"({"config_file_info": null})", {}},
        {R"({"config_file_info": []})", {}},
        {R"({"config_file_info": {"z": {"file_name": "b.qb"}, "a": {"file_name": "a.qb", "md5": 1}}})",
         {{"", "a.qb"}, {"", "b.qb"}}},
        {R"({"config_file_info": [{}, {"md5": "x"}]})", {{"", ""}, {"x", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ProductConfig cfg;
        model::from_json(parse(c.json), cfg);
        EXPECT_EQ(cfg.config_file_info, c.files);
    }
}

TEST(ProductConfig, FaultsTable) {
    struct Case {
        const char* json;
        model_test::Fault fault;
    };
    const Case cases[] = {
        {"[]", type_error(306, "cannot use value() with array")},
        {"\"x\"", type_error(306, "cannot use value() with string")},
        {R"({"config_file_info": "game.qb"})", type_error(306, "cannot use value() with string")},
        {R"({"config_file_info": 5})", type_error(306, "cannot use value() with number")},
        {R"({"config_file_info": [{}, true]})", type_error(306, "cannot use value() with boolean")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ProductConfig cfg;
        cfg.config_file_info = {{"old", "old.qb"}};
        EXPECT_EQ(fault_of([&] { model::from_json(parse(c.json), cfg); }), c.fault);
        // A failed list keeps the earlier one whole.
        EXPECT_EQ(cfg.config_file_info, (std::vector<ConfigFileInfo>{{"old", "old.qb"}}));
    }
}

TEST(VersionInfo, Reading) {
    std::string version = "x";
    std::string role = "y";
    model::read_version_info(parse("{}"), version, role);
    EXPECT_EQ(version, "1.0.1");
    EXPECT_EQ(role, "common");
    model::read_version_info(parse(R"({"version": 2, "role_id": "vip"})"), version, role);
    EXPECT_EQ(version, "");
    EXPECT_EQ(role, "vip");
    model::read_version_info(parse(R"({"version": "2.3.4"})"), version, role);
    EXPECT_EQ(version, "2.3.4");
    EXPECT_EQ(role, "common");
    EXPECT_EQ(fault_of([&] { model::read_version_info(parse("[1]"), version, role); }),
              type_error(306, "cannot use value() with array"));
    EXPECT_EQ(version, "2.3.4");
}

TEST(ServerFileInfo, FieldsOutTable) {
    struct Case {
        const char* json;
        ServerInfo server;
    };
    const Case cases[] = {
        {R"({"port": 7000.9})", {"", 7000, ""}},
        {R"({"ip": "198.51.100.7", "port": 7001, "name": "HK-1", "extra": 1})",
         {"198.51.100.7", 7001, "HK-1"}},
        {R"({"ip": 1, "port": true, "name": null})", {"", 1, ""}},
        {R"({"port": 4294967297})", {"", 1, ""}},
        {R"({"port": -7.5})", {"", -7, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(parse(c.json).get<ServerInfo>(), c.server);
    }
    EXPECT_EQ(ServerInfo{}, (ServerInfo{"", 0, ""}));
}

TEST(ServerFileInfo, FaultsTable) {
    struct Case {
        const char* json;
        model_test::Fault fault;
    };
    const Case cases[] = {
        {"[]", type_error(306, "cannot use value() with array")},
        {"null", type_error(306, "cannot use value() with null")},
        {R"({"entrys": {}})", type_error(302, "type must be array, but is object")},
        {R"({"entrys": [1]})", type_error(306, "cannot use value() with number")},
        {R"({"entrys": [{"groups": null}]})", type_error(302, "type must be array, but is null")},
        {R"({"entrys": [{"groups": [{"servers": "s"}]}]})",
         type_error(302, "type must be array, but is string")},
        {R"({"entrys": [{"groups": [{"servers": [{"port": "7000"}]}]}]})",
         type_error(302, "type must be number, but is string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ServerFileInfo tree;
        EXPECT_EQ(fault_of([&] { model::from_json(parse(c.json), tree); }), c.fault);
    }
}

TEST(ServerFileInfo, TreeWrittenAndReadBack) {
    const char* text =
        R"({"entrys":[{"entry_name":"common_acc_node","groups":[)"
        R"({"group_name":"HK","servers":[{"ip":"198.51.100.1","name":"HK-1","port":7000},)"
        R"({"ip":"198.51.100.2","name":"HK-2","port":7000}]},)"
        R"({"group_name":"JP","servers":[]}]},)"
        R"({"entry_name":"down_load_node","groups":[]}]})";
    ServerFileInfo tree;
    model::from_json(parse(text), tree);
    ASSERT_EQ(tree.entrys.size(), 2u);
    EXPECT_EQ(tree.entrys[0].groups.at(0).servers.at(1).name, "HK-2");
    const Json written = tree;
    EXPECT_EQ(written.dump(), text);
    EXPECT_EQ(written.get<ServerFileInfo>(), tree);
    EXPECT_EQ(Json(ServerInfo{"1.2.3.4", 5, "n"}).dump(),
              R"({"ip":"1.2.3.4","name":"n","port":5})");

    // Read again without "entrys", the tree stays; with it, it is replaced.
    model::from_json(parse("{}"), tree);
    EXPECT_EQ(tree.entrys.size(), 2u);
    model::from_json(parse(R"({"entrys": []})"), tree);
    EXPECT_TRUE(tree.entrys.empty());
    // Within a fresh entry, missing groups stay empty.
    EXPECT_TRUE(parse(R"({"entry_name": "x"})").get<model::ServerEntry>().groups.empty());
}

}  // namespace
