// The configuration files: the installed data files, the refresh from the
// service (through a downloader serving a folder of the test's own), the two
// loading stages, the game lists and file_md5.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/localdata/localdata_support.h"
#include "tests/support/log_capture.h"
#include "utilities/util/data_file.h"
#include "vestorila/core/configfilemgr.h"

using core::ConfigFileMgr;
using localtest::FolderDownloader;
using util::Json;

namespace {

// kBase is both the config_file_url in the product documents and the folder downloader's base, so
// each request is recorded in down.urls as kBase plus the file name.
constexpr const char* kBase = "https://config.service.test/client/";

// config_file_info lists the files a refresh fetches after product.qb, each with file_name and an
// optional md5.
Json product(const std::string& account_url, const Json& files) {
    return Json{{"account_url", account_url},
                {"config_file_url", kBase},
                {"notice_url", "https://notice.service.test/feed"},
                {"config_file_info", files}};
}

// Each game's hot value equals its id, so every game in these catalogues counts as hot.
Json game_doc(const std::vector<std::pair<int, std::string>>& games) {
    Json list = Json::array();
    for (const auto& [id, name] : games)
        list.push_back(Json{{"game_id", id}, {"name", name}, {"hot", id}});
    return Json{{"mobile_game_info", list}};
}

// One entry holding one group with one server, enough for tests to read the refreshed server's ip
// through entrys[0].groups[0].servers[0].
Json server_doc(const std::string& ip) {
    return Json{
        {"entrys",
         Json::array({Json{
             {"entry_name", "common_acc_node"},
             {"groups", Json::array({Json{
                            {"group_name", "g"},
                            {"servers", Json::array({Json{
                                            {"ip", ip}, {"port", 7000}, {"name", "n"}}})}}})}}})}};
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The service folder starts empty, so every download fails until a test serves a file; the
        // four installed files are what a start falls back on.
        std::filesystem::create_directories(box.root() + "service");
        localtest::write_qb(box.installed("product.qb"), product("https://installed.test/api", {}));
        localtest::write_qb(box.installed("version.qb"),
                            Json{{"version", "2.3.4"}, {"role_id", "beta"}});
        localtest::write_qb(box.installed("game.qb"), game_doc({{1, "A"}, {2, "B"}}));
        localtest::write_qb(box.installed("server.qb"), server_doc("203.0.113.1"));
        mgr.set_downloader(&down);
    }

    // A file the service offers; returns its bytes.
    std::string serve(const std::string& name, const Json& doc) {
        // The document is written enciphered into the service folder, and its bytes are returned
        // so tests can compare per-user copies byte for byte and compute digests.
        const std::string path = service() + name;
        localtest::write_qb(path, doc);
        return localtest::read_bytes(path);
    }
    std::string service() const { return box.root() + "service/"; }

    std::string installed_bytes(const std::string& name) {
        return localtest::read_bytes(box.installed(name));
    }

    localtest::Sandbox box;
    FolderDownloader down{kBase, box.root() + "service"};
    // The manager reads installed files from the program folder and writes its own folders and
    // copies under the sandbox's local folder.
    ConfigFileMgr mgr{box.program_dir()};
};

TEST_F(ConfigTest, StartsWithInstalledFilesWhenTheServiceHasNothing) {
    const std::string before = installed_bytes("game.qb");
    test_log::LogMark mark;
    mgr.init();

    EXPECT_EQ(mgr.product_config.account_url, "https://installed.test/api");
    EXPECT_EQ(mgr.client_version, "2.3.4");
    EXPECT_EQ(mgr.role_id, "beta");
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 2u);
    // The catalogue is loaded in reverse file order: the installed file lists A then B, so B comes
    // first.
    EXPECT_EQ(mgr.game_config.mobile_game_info[0].name, "B") << "reversed";
    ASSERT_EQ(mgr.server_file_info.entrys.size(), 1u);
    // After product.qb fails, no listed file is asked for.
    EXPECT_EQ(down.urls, std::vector<std::string>{std::string(kBase) + "product.qb"});
    EXPECT_TRUE(mark.has("client version:2.3.4  role_id:beta"));
    EXPECT_TRUE(mark.has("fatal error，download product.qb file fail, url=" + std::string(kBase) +
                         "product.qb！"));

    // Folders: four created, the advertisement folder left to its user.
    const std::string local = box.local_dir();
    EXPECT_EQ(mgr.img_path, local + "/img");
    EXPECT_EQ(mgr.log_path, local + "/log");
    EXPECT_EQ(mgr.down_load_path, local + "/down_load");
    EXPECT_EQ(mgr.data_path, local + "/data");
    EXPECT_EQ(mgr.ad_img_path, local + "/ad_img");
    for (const char* folder : {"/img", "/log", "/down_load", "/data"})
        EXPECT_TRUE(std::filesystem::is_directory(local + folder)) << folder;
    // The advertisement path is set but the folder is not created.
    EXPECT_FALSE(localtest::exists(local + "/ad_img"));
    EXPECT_EQ(ConfigFileMgr::get_log_path(), local + "/log");
    // A failed download leaves no per-user copy, and the installed file is not rewritten.
    EXPECT_FALSE(localtest::exists(box.user_copy("product.qb")));
    EXPECT_EQ(installed_bytes("game.qb"), before);
}

TEST_F(ConfigTest, RefreshReplacesProductAndItsListedFiles) {
    // game.qb is listed with its correct digest, server.qb with an empty md5 and version.qb with
    // no md5 field; all three are taken.
    const std::string game = serve("game.qb", game_doc({{7, "X"}, {8, "Y"}, {9, "Z"}}));
    const std::string server = serve("server.qb", server_doc("203.0.113.99"));
    serve("version.qb", Json{{"version", "9.9.9"}});
    serve("product.qb",
          product("https://refreshed.test/api",
                  Json::array({Json{{"md5", localtest::md5_of(game)}, {"file_name", "game.qb"}},
                               Json{{"md5", ""}, {"file_name", "server.qb"}},
                               Json{{"file_name", "version.qb"}}})));
    const std::string installed_game = installed_bytes("game.qb");
    mgr.init();

    EXPECT_EQ(mgr.product_config.account_url, "https://refreshed.test/api");
    ASSERT_EQ(mgr.product_config.config_file_info.size(), 3u);
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 3u);
    EXPECT_EQ(mgr.game_config.mobile_game_info[0].name, "Z");
    EXPECT_EQ(mgr.server_file_info.entrys[0].groups[0].servers[0].ip, "203.0.113.99");
    // The version is read before the refresh: the new file counts next start.
    EXPECT_EQ(mgr.client_version, "2.3.4");
    // After product.qb, the listed files are fetched in the order the new product lists them.
    EXPECT_EQ(down.urls, (std::vector<std::string>{
                             std::string(kBase) + "product.qb", std::string(kBase) + "game.qb",
                             std::string(kBase) + "server.qb", std::string(kBase) + "version.qb"}));
    // Refreshed copies in the per-user folder; the installed files untouched.
    EXPECT_EQ(localtest::read_bytes(box.user_copy("game.qb")), game);
    EXPECT_EQ(localtest::read_bytes(box.user_copy("server.qb")), server);
    EXPECT_EQ(installed_bytes("game.qb"), installed_game);
    // Per-user copies are written with mode 0600, readable and writable by the owner only.
    struct stat st {};
    ASSERT_EQ(stat(box.user_copy("game.qb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Next start: the refreshed copies win, also without a service.
    ConfigFileMgr next(box.program_dir());
    next.init();
    EXPECT_EQ(next.client_version, "9.9.9");
    EXPECT_EQ(next.product_config.account_url, "https://refreshed.test/api");
    EXPECT_EQ(next.game_config.mobile_game_info.size(), 3u);
}

TEST_F(ConfigTest, ListedFileWithWrongMd5IsNotTakenAndTheNextStillIs) {
    serve("game.qb", game_doc({{7, "X"}}));
    serve("server.qb", server_doc("203.0.113.99"));
    // The digest listed for game.qb does not match the served bytes, while server.qb has no digest
    // to check.
    serve("product.qb", product("https://refreshed.test/api",
                                Json::array({Json{{"md5", "0123456789abcdef0123456789abcdef"},
                                                  {"file_name", "game.qb"}},
                                             Json{{"file_name", "server.qb"}}})));
    test_log::LogMark mark;
    mgr.init();
    // The rejected game.qb leaves no per-user copy, yet server.qb after it is still fetched and
    // loaded.
    EXPECT_FALSE(localtest::exists(box.user_copy("game.qb")));
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 2u) << "the installed catalogue stays";
    EXPECT_EQ(mgr.server_file_info.entrys[0].groups[0].servers[0].ip, "203.0.113.99");
    EXPECT_TRUE(mark.has("fatal error, down load config game.qb file MD5 check fail, url=" +
                         std::string(kBase) + "game.qb！"));
    // The rejected file is not kept in the download folder.
    EXPECT_FALSE(localtest::exists(mgr.down_load_path + "/game.qb"));
    EXPECT_TRUE(localtest::exists(mgr.down_load_path + "/server.qb"));
}

TEST_F(ConfigTest, MatchingMd5IsCaseInsensitive) {
    const std::string game = serve("game.qb", game_doc({{7, "X"}}));
    // Upper-casing the hex digest must not change the result: the copy is still taken.
    std::string upper = localtest::md5_of(game);
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    serve("product.qb", product("https://refreshed.test/api",
                                Json::array({Json{{"md5", upper}, {"file_name", "game.qb"}}})));
    mgr.init();
    EXPECT_EQ(localtest::read_bytes(box.user_copy("game.qb")), game);
}

TEST_F(ConfigTest, BrokenDownloadsNeverReplaceTheCurrentCopy) {
    // A good refresh first, so that a per-user copy exists.
    const std::string good_game = serve("game.qb", game_doc({{7, "X"}}));
    const std::string good_server = serve("server.qb", server_doc("203.0.113.99"));
    const std::string good_version = serve("version.qb", Json{{"version", "5.0"}});
    // All three files listed without digests, so this first start takes them and creates the
    // per-user copies that the second start must keep.
    serve("product.qb",
          product("https://refreshed.test/api",
                  Json::array({Json{{"file_name", "game.qb"}}, Json{{"file_name", "server.qb"}},
                               Json{{"file_name", "version.qb"}}})));
    mgr.init();
    ASSERT_EQ(localtest::read_bytes(box.user_copy("game.qb")), good_game);

    // Then: a download cut half way, bytes that are no data file, and a file
    // that deciphers to JSON of the wrong shape for its record.
    serve("game.qb", game_doc({{70, "New"}}));
    down.set_kind("game.qb", FolderDownloader::Kind::partial);
    down.set_kind("server.qb", FolderDownloader::Kind::garbage);
    serve("version.qb", Json::array({1, 2}));
    test_log::LogMark mark;
    // A fresh manager's refresh meets all three broken files and must fall back to the copies from
    // the first refresh.
    ConfigFileMgr next(box.program_dir());
    next.set_downloader(&down);
    next.init();
    EXPECT_EQ(localtest::read_bytes(box.user_copy("game.qb")), good_game);
    EXPECT_EQ(localtest::read_bytes(box.user_copy("server.qb")), good_server);
    EXPECT_EQ(localtest::read_bytes(box.user_copy("version.qb")), good_version);
    ASSERT_EQ(next.game_config.mobile_game_info.size(), 1u);
    EXPECT_EQ(next.game_config.mobile_game_info[0].name, "X");
    EXPECT_EQ(next.server_file_info.entrys[0].groups[0].servers[0].ip, "203.0.113.99");
    // A cut download is logged as a failed download, while garbage bytes and JSON of the wrong
    // shape are logged as not readable and removed from the download folder.
    EXPECT_TRUE(mark.has("fatal error，download game.qb file fail"));
    EXPECT_TRUE(mark.has("fatal error, down load config server.qb file is not readable"));
    EXPECT_TRUE(mark.has("fatal error, down load config version.qb file is not readable"));
    for (const char* rejected : {"server.qb", "version.qb"})
        EXPECT_FALSE(localtest::exists(next.down_load_path + "/" + rejected)) << rejected;
}

TEST_F(ConfigTest, ListedNamesThatAreNoPlainFileNamesAreSkipped) {
    const std::string inside = serve("server.qb", server_doc("203.0.113.99"));
    // Of these ten names only server.qb is accepted; the others hold a path separator of either
    // kind, are dot names, empty or absolute, or are user_data.qb or carry a newline, and none of
    // them is requested.
    Json files = Json::array();
    for (const char* name : {"../escape.qb", "sub/x.qb", "..", ".", "", "a\\b.qb", "/abs.qb",
                             "user_data.qb", "x/\nFAKE line", "server.qb"})
        files.push_back(Json{{"file_name", name}});
    serve("product.qb", product("https://refreshed.test/api", files));
    localtest::write_bytes(box.root() + "service/escape.qb", "x");
    test_log::LogMark mark;
    mgr.init();
    EXPECT_EQ(down.urls, (std::vector<std::string>{std::string(kBase) + "product.qb",
                                                   std::string(kBase) + "server.qb"}));
    EXPECT_EQ(localtest::read_bytes(box.user_copy("server.qb")), inside);
    // Each of the nine refused names is logged once.
    EXPECT_EQ(mark.count("is not a plain data file name, skipped"), 9u);
    // The newline in the refused name is written into the log as backslash and n, so the name
    // stays on one log line.
    EXPECT_TRUE(mark.has("config file name x/\\nFAKE line is not")) << mark.since();
    EXPECT_FALSE(mark.has("\nFAKE"));
    EXPECT_FALSE(localtest::exists(box.local_dir() + "/escape.qb"));
    EXPECT_FALSE(localtest::exists(box.user_copy("user_data.qb")));

    EXPECT_TRUE(core::is_plain_file_name("game.qb"));
    // A name that merely starts with dots, such as "..qb", is still plain; only "." and ".."
    // themselves were refused above.
    EXPECT_TRUE(core::is_plain_file_name("..qb"));
    // Called directly, down_load_config refuses the same name and returns -1.
    EXPECT_EQ(mgr.down_load_config(false, std::string(kBase) + "../escape.qb", "", "../escape.qb"),
              -1);
}

// What the refresh could not get for want of the service (an outage, the
// splash's bound) is asked again once the service answers: a listed file
// alone, or "product.qb" with the files it lists. The copies are the next
// start's; the records loaded at this start stay. A file the service
// answered, even wrongly, is not asked again.
TEST_F(ConfigTest, UnansweredFilesAreAskedAgainIntoTheNextStartsCopies) {
    const std::string game = serve("game.qb", game_doc({{7, "X"}, {8, "Y"}, {9, "Z"}}));
    serve("server.qb", server_doc("203.0.113.99"));
    serve("product.qb",
          product("https://refreshed.test/api",
                  Json::array({Json{{"md5", localtest::md5_of(game)}, {"file_name", "game.qb"}},
                               Json{{"file_name", "server.qb"}}})));
    // With a 1 ms time-out, game.qb served silently gets no answer, while server.qb gets an answer
    // of garbage; only the first stays pending.
    down.set_timeout(std::chrono::milliseconds(1));
    down.set_kind("game.qb", FolderDownloader::Kind::silent);
    down.set_kind("server.qb", FolderDownloader::Kind::garbage);
    mgr.init();
    EXPECT_TRUE(mgr.has_unanswered());
    EXPECT_FALSE(localtest::exists(box.user_copy("game.qb")));
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 2u) << "the installed catalogue";

    // Unanswered again: kept for the next answer.
    down.urls.clear();
    // Returns false while some file is still unanswered after the attempt.
    EXPECT_FALSE(mgr.ask_again_unanswered());
    EXPECT_EQ(down.urls, std::vector<std::string>{std::string(kBase) + "game.qb"})
        << "only the unanswered file, not the refused one";
    EXPECT_TRUE(mgr.has_unanswered());

    down.set_kind("game.qb", FolderDownloader::Kind::serve);
    down.urls.clear();
    // The repeat succeeds and writes the copy for the next start, but mobile_game_info keeps this
    // start's two games.
    EXPECT_TRUE(mgr.ask_again_unanswered());
    EXPECT_FALSE(mgr.has_unanswered());
    EXPECT_EQ(localtest::read_bytes(box.user_copy("game.qb")), game);
    EXPECT_EQ(mgr.game_config.mobile_game_info.size(), 2u) << "this start's record stays";
    down.urls.clear();
    // With nothing pending, the call succeeds without any request.
    EXPECT_TRUE(mgr.ask_again_unanswered());
    EXPECT_TRUE(down.urls.empty()) << "nothing left to ask";

    // "product.qb" unanswered at the next start: asked again with its list,
    // read from the new copy, while the loaded product record stays.
    ConfigFileMgr next(box.program_dir());
    FolderDownloader next_down{kBase, service()};
    next.set_downloader(&next_down);
    next_down.set_timeout(std::chrono::milliseconds(1));
    // This time product.qb itself goes unanswered at init.
    next_down.set_kind("product.qb", FolderDownloader::Kind::silent);
    next.init();
    EXPECT_TRUE(next.has_unanswered());
    // The service's files change after init; asking again must fetch product.qb and then the files
    // listed in that new copy.
    const std::string server = serve("server.qb", server_doc("203.0.113.77"));
    serve("product.qb",
          product("https://again.test/api", Json::array({Json{{"file_name", "server.qb"}}})));
    next_down.set_kind("product.qb", FolderDownloader::Kind::serve);
    next_down.urls.clear();
    EXPECT_TRUE(next.ask_again_unanswered());
    EXPECT_EQ(next_down.urls, (std::vector<std::string>{std::string(kBase) + "product.qb",
                                                        std::string(kBase) + "server.qb"}));
    EXPECT_EQ(localtest::read_bytes(box.user_copy("server.qb")), server);
    // The product record loaded at this start keeps the first refresh's address.
    EXPECT_EQ(next.product_config.account_url, "https://refreshed.test/api");
    ConfigFileMgr third(box.program_dir());
    // With no downloader, the third start reads only the copies written by the repeated requests.
    third.set_downloader(nullptr);
    third.init();
    EXPECT_EQ(third.product_config.account_url, "https://again.test/api");
    EXPECT_EQ(third.server_file_info.entrys[0].groups[0].servers[0].ip, "203.0.113.77");
}

// down_load_config(check, url, md5, name) returns 0 or -1; with check true it compares md5 against
// the current copy, here the installed game.qb.
TEST_F(ConfigTest, CheckFlagSkipsAnUpToDateCopyAndChecksTheDownload) {
    mgr.init();  // folders; the service has nothing yet
    down.urls.clear();
    const std::string installed = installed_bytes("game.qb");
    const std::string url = std::string(kBase) + "game.qb";
    test_log::LogMark mark;
    // The digest matches the installed file, so nothing is downloaded and 0 is returned.
    EXPECT_EQ(mgr.down_load_config(true, url, localtest::md5_of(installed), "game.qb"), 0);
    EXPECT_TRUE(down.urls.empty());
    EXPECT_TRUE(mark.has("config game.qb not need update"));

    // Not up to date: downloaded, and the download must match.
    const std::string offered = serve("game.qb", game_doc({{5, "E"}}));
    // A digest no download matches: the file is fetched, fails the check, returns -1 and is not
    // copied.
    EXPECT_EQ(mgr.down_load_config(true, url, "ffffffffffffffffffffffffffffffff", "game.qb"), -1);
    EXPECT_EQ(down.urls, std::vector<std::string>{url});
    EXPECT_FALSE(localtest::exists(box.user_copy("game.qb")));
    EXPECT_EQ(mgr.down_load_config(true, url, localtest::md5_of(offered), "game.qb"), 0);
    EXPECT_EQ(localtest::read_bytes(box.user_copy("game.qb")), offered);
    // The per-user copy is now the one compared.
    EXPECT_EQ(mgr.down_load_config(true, url, localtest::md5_of(offered), "game.qb"), 0);
    EXPECT_EQ(down.urls.size(), 2u);
}

TEST_F(ConfigTest, FailedProductDownloadFetchesNothingElse) {
    serve("game.qb", game_doc({{7, "X"}}));
    // The installed product lists game.qb and the service offers it, yet the failed product.qb
    // download stops any request for it.
    localtest::write_qb(
        box.installed("product.qb"),
        product("https://installed.test/api", Json::array({Json{{"file_name", "game.qb"}}})));
    mgr.init();
    EXPECT_EQ(down.urls, std::vector<std::string>{std::string(kBase) + "product.qb"});
    EXPECT_EQ(mgr.product_config.account_url, "https://installed.test/api");
    ASSERT_EQ(mgr.product_config.config_file_info.size(), 1u);
    EXPECT_EQ(mgr.game_config.mobile_game_info.size(), 2u);
}

TEST_F(ConfigTest, FirstListedFileFailingDoesNotStopTheSecond) {
    serve("server.qb", server_doc("203.0.113.99"));
    serve("product.qb",
          product("https://refreshed.test/api",
                  Json::array({Json{{"file_name", "game.qb"}}, Json{{"file_name", "server.qb"}}})));
    // The first listed file fails as not found; the second is still fetched.
    mgr.init();  // the service has no game.qb
    EXPECT_FALSE(localtest::exists(box.user_copy("game.qb")));
    EXPECT_TRUE(localtest::exists(box.user_copy("server.qb")));
}

TEST_F(ConfigTest, SilentServiceLeavesTheInstalledFilesWithinTheTimeOuts) {
    // product.qb gets no answer; the 300 ms time-out must bound the wait, well under the 3 s
    // limit.
    down.set_kind("product.qb", FolderDownloader::Kind::silent);
    down.set_timeout(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    mgr.init();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(mgr.product_config.account_url, "https://installed.test/api");
    EXPECT_EQ(mgr.game_config.mobile_game_info.size(), 2u);
}

TEST_F(ConfigTest, NoDownloaderMeansInstalledFiles) {
    ConfigFileMgr alone(box.program_dir());
    // With no downloader, init skips the refresh and loads the installed files.
    alone.set_downloader(nullptr);
    alone.init();
    EXPECT_EQ(alone.product_config.account_url, "https://installed.test/api");
}

TEST_F(ConfigTest, MissingOrBrokenFilesKeepTheStartValues) {
    std::filesystem::remove(box.installed("version.qb"));
    // Bytes that are not enciphered JSON fail to load; an "entrys" of the wrong type leaves the
    // server record empty.
    localtest::write_bytes(box.installed("game.qb"), "not enciphered json");
    localtest::write_qb(box.installed("server.qb"), Json{{"entrys", "wrong type"}});
    std::filesystem::remove(box.installed("product.qb"));
    test_log::LogMark mark;
    mgr.init();
    // Missing or broken files keep the start values: version 1.0.1, role common, empty lists and a
    // default ProductConfig.
    EXPECT_EQ(mgr.client_version, "1.0.1");
    EXPECT_EQ(mgr.role_id, "common");
    EXPECT_TRUE(mgr.game_config.mobile_game_info.empty());
    EXPECT_TRUE(mgr.server_file_info.entrys.empty());
    EXPECT_EQ(mgr.product_config, model::ProductConfig());
    EXPECT_TRUE(mark.has("file version.qb load fail"));
    EXPECT_TRUE(mark.has("file game.qb load fail"));
    EXPECT_TRUE(mark.has("client version:1.0.1  role_id:common"));
}

TEST_F(ConfigTest, UnknownBaseFolderCreatesNothingAndUsesTheInstalledFiles) {
    const std::string old_cwd = std::filesystem::current_path();
    // The working folder, XDG_DATA_HOME and a relative HOME leave no usable base folder; the old
    // values are restored before any expectation can end the test.
    std::filesystem::current_path(box.root());
    unsetenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    const std::string saved_home = home ? home : "";
    setenv("HOME", "relative-home", 1);
    test_log::LogMark mark;
    mgr.init();
    setenv("HOME", saved_home.c_str(), 1);
    std::filesystem::current_path(old_cwd);

    // The base folder lookup fails with code 3; no folder paths are set, nothing is created or
    // downloaded, and only the installed files load.
    EXPECT_TRUE(mark.has("get local app data path error,:3"));
    EXPECT_EQ(mgr.data_path, "");
    EXPECT_EQ(mgr.img_path, "");
    EXPECT_FALSE(localtest::exists(box.root() + "relative-home"));
    EXPECT_TRUE(down.urls.empty()) << "nothing is downloaded without a place for it";
    EXPECT_EQ(mgr.product_config.account_url, "https://installed.test/api");
    EXPECT_EQ(mgr.game_config.mobile_game_info.size(), 2u);
}

TEST_F(ConfigTest, UnreadableUserCopyFallsBackToTheInstalledFile) {
    // A per-user copy that cannot be read is skipped in favour of the installed file.
    localtest::write_bytes(box.user_copy("game.qb"), "damaged");
    mgr.init();
    EXPECT_EQ(mgr.game_config.mobile_game_info.size(), 2u);
}

// Games: hot, and areas as (foreign, line type).
struct GameRow {
    int id;
    int hot;
    std::vector<std::pair<bool, int>> areas;
};

TEST_F(ConfigTest, GameListsFollowTheReversedOrder) {
    // Reversed, the catalogue is 5, 4, 3, 2, 1; foreign areas give 5, 3, 1, domestic ones 5, 3, 2,
    // and the rows with a line type of 50000 or more give 5 and 2.
    const std::vector<GameRow> rows = {
        {1, 5, {{true, 1}}},                                 // foreign
        {2, 0, {{false, 1}, {false, 50000}}},                // domestic + download, not hot
        {3, -4, {{true, 1}, {false, 2}}},                    // both kinds, not hot
        {4, 9, {}},                                          // no areas: in no area list
        {5, 5, {{false, 60000}, {true, 3}, {true, 50001}}},  // all three
    };
    Json games = Json::array();
    for (const GameRow& row : rows) {
        Json areas = Json::array();
        for (const auto& [foreign, line] : row.areas)
            areas.push_back(Json{{"is_foreign_game", foreign}, {"acc_line_type", line}});
        games.push_back(Json{{"game_id", row.id}, {"hot", row.hot}, {"area_game_info", areas}});
    }
    localtest::write_qb(box.installed("game.qb"), Json{{"mobile_game_info", games}});
    mgr.init();

    auto ids = [](const std::vector<model::GameInfo*>& list) {
        std::vector<int> out;
        for (const model::GameInfo* g : list)
            out.push_back(g->game_id);
        return out;
    };
    std::vector<int> order;
    for (const model::GameInfo& g : mgr.game_config.mobile_game_info)
        order.push_back(g.game_id);
    EXPECT_EQ(order, (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_EQ(ids(mgr.foreign_game_list), (std::vector<int>{5, 3, 1}));
    EXPECT_EQ(ids(mgr.domestic_game_list), (std::vector<int>{5, 3, 2}));
    EXPECT_EQ(ids(mgr.download_game_list), (std::vector<int>{5, 2}));
    // Hot lists the games with hot above zero (4, 5, 1), highest first: 4 with 9, then 5 and 1
    // tied at 5 in either order.
    const std::vector<int> hot = ids(mgr.hot_game_list);
    ASSERT_EQ(hot.size(), 3u);
    EXPECT_EQ(hot[0], 4);
    EXPECT_EQ(std::vector<int>(hot.begin() + 1, hot.end()) == std::vector<int>({5, 1}) ||
                  std::vector<int>(hot.begin() + 1, hot.end()) == std::vector<int>({1, 5}),
              true);
    // The lists point into the catalogue itself.
    EXPECT_EQ(mgr.foreign_game_list[0], &mgr.game_config.mobile_game_info[0]);
}

TEST_F(ConfigTest, ShippedSampleDataFilesReadAsTheirRecords) {
    for (const char* name : {"product", "version", "game", "server"}) {
        // Each sample JSON from the source tree is enciphered into an installed .qb file, so the
        // shipped samples must load with no failure logged.
        const std::string text =
            localtest::read_bytes(std::string(PROGRAM_DATA_SOURCE_DIR) + "/" + name + ".json");
        localtest::write_qb(box.installed(std::string(name) + ".qb"), Json::parse(text));
    }
    test_log::LogMark mark;
    ConfigFileMgr shipped(box.program_dir());
    shipped.init();
    EXPECT_FALSE(mark.has("load fail"));
    EXPECT_FALSE(mark.has("read fail"));
    EXPECT_FALSE(shipped.product_config.account_url.empty());
    EXPECT_EQ(shipped.product_config.config_file_info.size(), 2u);
    EXPECT_EQ(shipped.client_version, "1.0.1");
    EXPECT_EQ(shipped.game_config.mobile_game_info.size(), 2u);
    EXPECT_EQ(shipped.server_file_info.entrys.size(), 2u);
    EXPECT_EQ(shipped.hot_game_list.size(), 2u);
    EXPECT_EQ(shipped.download_game_list.size(), 1u);
}

// file_md5 returns a lowercase hex digest string; the expected values below cover an empty file, a
// short file and a multi-block file.
TEST(FileMd5Test, DigestsOfFiles) {
    localtest::Sandbox box;
    const std::string empty = box.root() + "empty";
    const std::string abc = box.root() + "abc";
    const std::string big = box.root() + "big";
    localtest::write_bytes(empty, "");
    localtest::write_bytes(abc, "abc");
    std::string bytes;
    for (int r = 0; r < 9; ++r)
        for (int i = 0; i < 256; ++i)
            bytes += static_cast<char>(i);
    localtest::write_bytes(big, bytes);  // 2304 bytes: more than two blocks
    EXPECT_EQ(core::file_md5(empty), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(core::file_md5(abc), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(core::file_md5(big), "136654676b4aed7ed5dffff8ad58ef36");
    test_log::LogMark mark;
    // A missing file yields an empty string and a log line naming the path.
    EXPECT_EQ(core::file_md5(box.root() + "missing"), "");
    EXPECT_TRUE(mark.has("Failed to open file: " + box.root() + "missing"));
}

}  // namespace
