// The local-data managers over the real service client: data files refreshed
// and the notice feed fetched from the local HTTPS test service, with the
// managers' default downloader and notice source.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/localdata/localdata_support.h"
#include "tests/peers/service/service_peer.h"
#include "tests/support/log_capture.h"
#include "tests/svc/svc_test_support.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/userdatastore.h"

using core::ConfigFileMgr;
using util::Json;

namespace {

// The notice feed address is config_url plus "notice", the path NoticesAreFetchedOverHttps serves.
Json product(const std::string& config_url, const std::string& account_url, const Json& files) {
    return Json{{"account_url", account_url},
                {"config_file_url", config_url},
                {"notice_url", config_url + "notice"},
                {"config_file_info", files}};
}

Json game_doc(const std::vector<std::pair<int, std::string>>& games) {
    Json list = Json::array();
    for (const auto& [id, name] : games)
        list.push_back(Json{{"game_id", id}, {"name", name}, {"hot", id}});
    return Json{{"mobile_game_info", list}};
}

class HttpsSourceTest : public ::testing::Test {
protected:
    // The service peer is built with the test PKI's server certificate and key, so the client must
    // trust the test CA to reach it.
    HttpsSourceTest() : service(true, svctest::pki().server_cert, svctest::pki().server_key) {}

    void SetUp() override {
        // The client trusts the test CA; TearDown clears the settings so later tests do not
        // inherit them.
        svctest::set_client_settings(svctest::pki().ca_cert, "20", "30");
        ASSERT_TRUE(service.start());
        config_url = service.base_url() + "/client/";
        // The installed product points at this running service, so the managers' default
        // downloader makes real HTTPS requests to it.
        install(config_url);
    }
    void TearDown() override { svctest::set_client_settings(""); }

    void install(const std::string& url) {
        localtest::write_qb(box.installed("product.qb"),
                            product(url, "https://installed.test/api", Json::array()));
        localtest::write_qb(box.installed("version.qb"), Json{{"version", "2.3.4"}});
        localtest::write_qb(box.installed("game.qb"), game_doc({{1, "A"}, {2, "B"}}));
        localtest::write_qb(box.installed("server.qb"), Json{{"entrys", Json::array()}});
    }

    // Offers doc under the configuration folder; returns its bytes.
    std::string offer(const std::string& name, const Json& doc, bool truncated = false) {
        // The document is enciphered into the sandbox, and its bytes become the served body;
        // truncated asks the peer to cut the response short.
        const std::string path = box.root() + "offer-" + name;
        localtest::write_qb(path, doc);
        const std::string bytes = localtest::read_bytes(path);
        service.serve_file("/client/" + name, peer::FileScript{200, 0, bytes, truncated});
        return bytes;
    }

    localtest::Sandbox box;
    peer::ServicePeer service;
    std::string config_url;
};

TEST_F(HttpsSourceTest, StartsWithInstalledFilesWhenTheServiceHasNone) {
    test_log::LogMark mark;
    // No downloader is set, so the manager uses its default client.
    ConfigFileMgr mgr(box.program_dir());
    mgr.init();
    EXPECT_EQ(mgr.product_config.account_url, "https://installed.test/api");
    EXPECT_EQ(mgr.account_url(), "https://installed.test/api");
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 2u);
    EXPECT_EQ(mgr.game_config.mobile_game_info[0].name, "B");
    EXPECT_TRUE(
        mark.has("fatal error，download product.qb file fail, url=" + config_url + "product.qb！"));
    EXPECT_TRUE(mark.has("status 404"));
    // Only product.qb is requested, and the service answers it with 404.
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/client/product.qb");
    EXPECT_FALSE(localtest::exists(box.user_copy("product.qb")));
}

// Data files behind a redirect are fetched as the system's download fetched
// them: https, or plain http to this machine only.
TEST_F(HttpsSourceTest, DataFilesFollowRedirects) {
    const std::string game = offer("game.qb", game_doc({{7, "X"}}));
    offer("version.qb", Json{{"version", "9.9.9"}});
    const std::string product_bytes = offer(
        "product.qb",
        product(config_url + "moved/", "https://refreshed.test/api",
                Json::array({Json{{"file_name", "game.qb"}}, Json{{"file_name", "version.qb"}}})));
    // product.qb moves by a 302 to a second path, and its config_file_url adds "moved/", so the
    // listed files are asked for under that prefix.
    service.serve_redirect("/client/product.qb", 302, "/client/product.qb-v2");
    service.serve_file("/client/product.qb-v2", peer::FileScript{200, 0, product_bytes, false});
    // A 307 back to /client/game.qb on the same HTTPS service is followed and the copy taken.
    service.serve_redirect("/client/moved/game.qb", 307, "/client/game.qb");
    // A redirect to plain http on another host is refused, so version.qb gets no copy.
    service.serve_redirect("/client/moved/version.qb", 302, "http://files.example/version.qb");
    test_log::LogMark mark;
    ConfigFileMgr mgr(box.program_dir());
    mgr.init();
    EXPECT_EQ(mgr.account_url(), "https://refreshed.test/api");
    EXPECT_EQ(localtest::read_bytes(box.user_copy("game.qb")), game);
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 1u);
    EXPECT_FALSE(localtest::exists(box.user_copy("version.qb")));
    EXPECT_TRUE(mark.has("redirect to http://files.example/version.qb refused")) << mark.since();
}

TEST_F(HttpsSourceTest, RefreshReplacesProductAndItsListedFiles) {
    const std::string game = offer("game.qb", game_doc({{7, "X"}, {8, "Y"}, {9, "Z"}}));
    const std::string product_bytes =
        offer("product.qb",
              product(config_url, "https://refreshed.test/api",
                      Json::array({Json{{"md5", localtest::md5_of(game)}, {"file_name", "game.qb"}},
                                   Json{{"file_name", "version.qb"}}})));
    offer("version.qb", Json{{"version", "9.9.9"}});
    ConfigFileMgr mgr(box.program_dir());
    mgr.init();
    EXPECT_EQ(mgr.account_url(), "https://refreshed.test/api");
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 3u);
    EXPECT_EQ(mgr.game_config.mobile_game_info[0].name, "Z");
    EXPECT_EQ(localtest::read_bytes(box.user_copy("product.qb")), product_bytes);
    EXPECT_EQ(localtest::read_bytes(box.user_copy("game.qb")), game);
    EXPECT_EQ(mgr.client_version, "2.3.4") << "the version counts from the next start";
    // Nothing left in the download folder but the downloaded files themselves.
    for (const auto& e : std::filesystem::directory_iterator(mgr.down_load_path))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // The service client takes its address from the configuration while no
    // other address is set.
    core::MsgMgr::instance().set_default_account_url_source(&mgr);
    EXPECT_EQ(core::MsgMgr::instance().api_url(), "https://refreshed.test/api");
    core::MsgMgr::instance().set_default_account_url_source(nullptr);
    EXPECT_EQ(core::MsgMgr::instance().api_url(), "");
}

TEST_F(HttpsSourceTest, WrongMd5AndCutShortDownloadsKeepTheCurrentFiles) {
    offer("game.qb", game_doc({{7, "X"}}));
    // server.qb is served cut short, so its download fails; game.qb arrives whole but fails its
    // listed digest.
    const std::string server = offer("server.qb", Json{{"entrys", Json::array()}}, true);
    offer("product.qb", product(config_url, "https://refreshed.test/api",
                                Json::array({Json{{"md5", "0123456789abcdef0123456789abcdef"},
                                                  {"file_name", "game.qb"}},
                                             Json{{"file_name", "server.qb"}}})));
    test_log::LogMark mark;
    ConfigFileMgr mgr(box.program_dir());
    mgr.init();
    EXPECT_FALSE(localtest::exists(box.user_copy("game.qb")));
    EXPECT_FALSE(localtest::exists(box.user_copy("server.qb")));
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 2u) << "the installed catalogue stays";
    EXPECT_TRUE(mark.has("fatal error, down load config game.qb file MD5 check fail, url=" +
                         config_url + "game.qb！"))
        << mark.since();
    EXPECT_TRUE(
        mark.has("fatal error，download server.qb file fail, url=" + config_url + "server.qb！"));
    EXPECT_GT(server.size(), 0u);
}

TEST_F(HttpsSourceTest, SilentServiceLeavesTheInstalledFilesWithinTheTimeOuts) {
    // A listener that never accepts: the connection is made, nothing answers.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    // The socket was bound to port 0, so getsockname reads the port the system chose.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The installed product now points at the silent listener.
    install("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/client/");
    // Shorter time-outs here; the expectation below allows 8 s against a read time-out of 1 s.
    svctest::set_client_settings(svctest::pki().ca_cert, "1", "1");

    test_log::LogMark mark;
    const auto start = std::chrono::steady_clock::now();
    ConfigFileMgr mgr(box.program_dir());
    mgr.init();
    const auto took = std::chrono::steady_clock::now() - start;
    // The listener stays open for the whole init, so the client connects and then waits for an
    // answer that never comes.
    close(fd);
    EXPECT_LT(took, std::chrono::seconds(8)) << "read time-out is 1 s";
    EXPECT_EQ(mgr.product_config.account_url, "https://installed.test/api");
    EXPECT_EQ(mgr.game_config.mobile_game_info.size(), 2u);
    EXPECT_TRUE(mark.has("fatal error，download product.qb file fail"));
}

TEST_F(HttpsSourceTest, NoticesAreFetchedOverHttps) {
    // The feed is JSON with title.rendered, link and date; the notice keeps the title, the link
    // and only the day part of the date.
    service.serve_file(
        "/client/notice",
        peer::FileScript{200, 0,
                         R"([{"title":{"rendered":"Maintenance"},)"
                         R"("link":"https://n.test/1","date":"2026-03-07T10:20:30"}])",
                         false});
    const std::string folder = box.local_dir() + "/data";
    // The store writes under the sandbox's data folder, given through the function.
    core::UserDataStore store([folder] { return folder; });
    core::NoticeMgr notices(store);
    notices.update_notice(config_url + "notice");
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0], (core::Notice{"Maintenance", "https://n.test/1", "2026-03-07"}));
    ASSERT_FALSE(service.requests().empty());
    EXPECT_EQ(service.requests().back().path, "/client/notice");

    // A failing feed gives an empty list.
    service.serve_file("/client/notice", peer::FileScript{500, 0, "[]", false});
    notices.update_notice(config_url + "notice");
    EXPECT_TRUE(notices.notices.empty());
}

}  // namespace
