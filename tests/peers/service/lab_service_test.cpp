// The lab service against the client's own readers: what the client asks at
// start-up and while it runs, through the real service client over HTTPS
// (trusting the lab's CA through its setting) and the configuration files
// read with the lab's key given through the client's setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "tests/peers/service/lab_service.h"
#include "tests/svc/svc_test_support.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/login_info.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/order_info.h"
#include "vestorila/core/startup_info.h"
#include "vestorila/core/userdatastore.h"

namespace fs = std::filesystem;

// The pictures' text goes through fontconfig, whose caches live as long as
// the process: no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this string at exit; each line is one rule, and "leak:" with a library
    // name drops any leak whose stack passes through that library.
    return "leak:libfontconfig.so\n";
}

namespace {

// Has the 27 characters LabConfig asks for; SetUp also puts it in VESTORILA_DATA_FILE_KEY, so the
// client deciphers with the same key the lab enciphered with.
constexpr const char* kKey = "lab-key-0123456789abcdefghi";  // 27 characters, made for this test

// One lab service serves the whole suite: it is made once in SetUpTestSuite and kept in static
// pointers, so a test that counts requests must clear the recorded ones first.
class LabServiceTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test; both objects stay alive until TearDownTestSuite
    // deletes them.
    static void SetUpTestSuite() {
        folder_ = new svctest::TempDir();
        peer::LabConfig config;
        config.folder = folder_->path() + "lab";
        fs::create_directories(config.folder);
        config.data_key = kKey;
        config.relay_ip = "203.0.113.10";
        config.relay_port = 7000;
        config.client_version = "1.0.1";
        lab_ = new peer::LabService(config);
        std::string why;
        // If start fails, the ASSERT leaves this function early, the reason is printed and the
        // suite's tests fail; lab_ is still deleted at teardown.
        ASSERT_TRUE(lab_->start(&why)) << why;
    }
    static void TearDownTestSuite() {
        // Lets requests still in flight finish before the service that answers them is deleted.
        core::MsgMgr::wait_requests_done(5000);
        delete lab_;
        delete folder_;
    }
    // Before each test, the client is pointed at the lab: it trusts the lab's CA, gets the key
    // from the environment and sends calls to the lab's api URL.
    void SetUp() override {
        svctest::set_client_settings(lab_->ca_file(), "20", "30");
        setenv("VESTORILA_DATA_FILE_KEY", kKey, 1);
        core::MsgMgr::instance().set_common_info("windows", "6", "lab-device", "common",
                                                 lab_->api_url());
    }
    // Clears the settings and the key so tests outside this suite do not trust the lab's CA or use
    // the lab key.
    void TearDown() override {
        svctest::set_client_settings("");
        unsetenv("VESTORILA_DATA_FILE_KEY");
    }

    // A program folder whose data folder holds the lab's installed files.
    std::string program_with_lab_data(const std::string& name) {
        // Each test passes its own name, so each gets its own program folder. overwrite_existing
        // lets a name be used again.
        const std::string program = folder_->path() + name + "/";
        fs::create_directories(program + "data");
        for (const auto& e : fs::directory_iterator(lab_->installed_folder()))
            fs::copy_file(e.path(), program + "data/" + e.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        return program;
    }

    // Turns a client call that answers through a callback into a blocking one. The promise is
    // shared, so the callback can still set it after this frame has returned.
    static core::MsgResult call(const std::function<void(core::MsgCallback)>& send) {
        auto done = std::make_shared<std::promise<core::MsgResult>>();
        auto result = done->get_future();
        send([done](core::MsgResult r) { done->set_value(std::move(r)); });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return result.get();
    }

    // Success needs both a clean transfer (io_error 0) and a zero error code from the service.
    static bool succeeded(const core::MsgResult& r) {
        return r.io_error == 0 && r.response.error_info.error_code == 0;
    }

    static svctest::TempDir* folder_;
    static peer::LabService* lab_;
};

svctest::TempDir* LabServiceTest::folder_ = nullptr;
peer::LabService* LabServiceTest::lab_ = nullptr;

// Checks RC4 against a known vector and that a second pass with the same key gives back the text.
// It also checks md5_hex on empty input.
TEST(LabCipher, Rc4MatchesAKnownVectorAndReverses) {
    // The classic vector: key "Key", text "Plaintext".
    const std::string out = peer::rc4("Key", "Plaintext");
    std::ostringstream hex;
    for (unsigned char c : out)
        hex << std::hex << (c < 16 ? "0" : "") << static_cast<int>(c);
    EXPECT_EQ(hex.str(), "bbf316e8d940af0ad3");
    EXPECT_EQ(peer::rc4("Key", out), "Plaintext");
    EXPECT_EQ(peer::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(LabServiceTest, TheClientRefreshesAndReadsTheLabCatalogue) {
    const std::string program = program_with_lab_data("prog");
    // Clears the recorded requests so the set built below holds only the files this init fetched.
    lab_->peer().clear_requests();
    core::ConfigFileMgr mgr(program);
    mgr.init();
    EXPECT_EQ(mgr.product_config.account_url, lab_->api_url());
    EXPECT_EQ(mgr.client_version, "1.0.1");
    ASSERT_EQ(mgr.game_config.mobile_game_info.size(), 1u);
    const model::GameInfo& game = mgr.game_config.mobile_game_info[0];
    EXPECT_EQ(game.name, "Lab Download");
    ASSERT_EQ(game.area_game_info.size(), 1u);
    ASSERT_EQ(game.area_game_info[0].process_info.size(), 1u);
    EXPECT_EQ(game.area_game_info[0].process_info[0].str_process_name, "curl");
    EXPECT_EQ(mgr.hot_game_list.size(), 1u);
    ASSERT_FALSE(mgr.server_file_info.entrys.empty());
    const auto& groups = mgr.server_file_info.entrys[0].groups;
    ASSERT_EQ(groups.size(), 1u);
    // The server group's name equals the game's area, which links the catalogue's game to the
    // relay node in the server tree.
    EXPECT_EQ(groups[0].group_name, game.area_game_info[0].game_area);
    ASSERT_EQ(groups[0].servers.size(), 1u);
    EXPECT_EQ(groups[0].servers[0].ip, "203.0.113.10");
    EXPECT_EQ(groups[0].servers[0].port, 7000);

    // Every file came from the lab, each listed with the MD5 of its bytes.
    std::set<std::string> fetched;
    // The set drops repeats, so a count of 1 below means the file was fetched at least once.
    for (const peer::Recorded& r : lab_->peer().requests())
        fetched.insert(r.path);
    for (const char* name : {"product.qb", "version.qb", "game.qb", "server.qb"})
        EXPECT_EQ(fetched.count(std::string("/config/") + name), 1u) << name;
    // The product file lists three files. Each listed MD5 must match the bytes the lab keeps under
    // config/, which are the enciphered bytes it serves.
    ASSERT_EQ(mgr.product_config.config_file_info.size(), 3u);
    for (const auto& listed : mgr.product_config.config_file_info) {
        std::ifstream in(lab_->config().folder + "/config/" + listed.file_name, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(listed.md5, peer::md5_hex(bytes.str())) << listed.file_name;
    }
}

// Seeds a folder the way lab_service --client-data does, then reads it back with the client's own
// store.
TEST_F(LabServiceTest, SeededClientDataRemembersTheLabAccount) {
    const std::string data = folder_->path() + "seeded";
    fs::create_directories(data);
    std::string why;
    ASSERT_TRUE(lab_->write_client_data(data, &why)) << why;
    core::UserDataStore store([data] { return data; });
    store.load();
    EXPECT_TRUE(store.get_save_passwd());
    const auto [account, digest] = store.get_account();
    EXPECT_EQ(account, "+8613800000000");
    EXPECT_EQ(digest, lab_->passwd_md5());
    EXPECT_EQ(store.get_main_close_exit(), 1);
    EXPECT_EQ(store.get_acc_game(), std::vector<std::int32_t>{9001});
    // rfind(prefix, 0) is 0 only when the name starts with the prefix, so this fails if any file
    // in the folder starts with "user_data.qb.bad".
    for (const auto& e : fs::directory_iterator(data))
        EXPECT_NE(e.path().filename().string().rfind("user_data.qb.bad", 0), 0u) << e.path();
    for (const char* name : {"product.qb", "version.qb", "game.qb", "server.qb"})
        EXPECT_TRUE(fs::exists(data + "/" + name)) << name;
}

// The other key also has 27 characters, so only its content differs. TearDown removes it again.
TEST_F(LabServiceTest, WithoutTheLabKeyTheCatalogueStaysEmpty) {
    // Another key reads neither the installed nor the downloaded files.
    setenv("VESTORILA_DATA_FILE_KEY", "another-key-0123456789abcde", 1);
    core::ConfigFileMgr mgr(program_with_lab_data("prog-other-key"));
    mgr.init();
    EXPECT_TRUE(mgr.game_config.mobile_game_info.empty());
    EXPECT_TRUE(mgr.product_config.account_url.empty());
}

// iPostData blocks and returns the result directly, so call() is not needed here.
TEST_F(LabServiceTest, StartUpAnswerHasOneAdvertisementAndNoNewerVersion) {
    const core::MsgResult r = core::MsgMgr::instance().iPostData(
        nullptr, 0, nullptr, core::MsgMgr::timeout(), lab_->api_url(), "client_start_up");
    ASSERT_TRUE(succeeded(r));
    core::StartUpInfo info;
    ASSERT_TRUE(core::StartUpInfo::from_json(r.response.response, info));
    ASSERT_EQ(info.ad_list.size(), 1u);
    EXPECT_EQ(info.ad_list[0].ad_type, "main_popup_ad");
    ASSERT_EQ(info.ad_list[0].ad_unit_list.size(), 1u);
    const core::AdUnit& ad = info.ad_list[0].ad_unit_list[0];
    EXPECT_EQ(ad.popup_ad_show_type, 0);  // shown at every start of the lab
    EXPECT_EQ(ad.action_type, 0);
    EXPECT_EQ(info.update_info.common_version, "1.0.1");
    EXPECT_FALSE(info.update_info.common_force_update);
    EXPECT_TRUE(info.update_info.specific_client_version_array.empty());

    // The picture is served.
    const core::MsgResult picture =
        core::MsgMgr::instance().iHttpGet(0, ad.image_url, core::MsgMgr::timeout());
    ASSERT_EQ(picture.io_error, 0);
    // A PNG file begins with one non-ASCII byte and then "PNG", so characters 1 to 3 show the body
    // is a PNG picture.
    EXPECT_EQ(picture.raw_body.substr(1, 3), "PNG");
}

// Each case is either accepted or refused. "password as digest" sends the plain password to the
// md5 sign-in, which refuses it because it is not the stored digest. "wrong password" differs only
// in its last letter.
TEST_F(LabServiceTest, SignInOfTheLabAccountOnlyAndItsHeartBeat) {
    auto& msg = core::MsgMgr::instance();
    const std::string digest = lab_->passwd_md5();
    struct Case {
        const char* name;
        std::u16string phone;
        std::u16string secret;
        bool md5;
        bool accepted;
    } cases[] = {
        {"password", u"+8613800000000", u"lab-password", false, true},
        {"saved digest", u"+8613800000000", std::u16string(digest.begin(), digest.end()), true,
         true},
        {"wrong password", u"+8613800000000", u"lab-passwore", false, false},
        {"password as digest", u"+8613800000000", u"lab-password", true, false},
        {"other account", u"+8613900000000", u"lab-password", false, false},
    };
    for (const Case& c : cases) {
        const core::MsgResult r = call([&](core::MsgCallback done) {
            if (c.md5)
                msg.phone_num_md5_login(c.phone, c.secret, 0, done);
            else
                msg.phone_num_login(c.phone, c.secret, 0, done);
        });
        ASSERT_EQ(r.io_error, 0) << c.name;
        // A refused sign-in still needs a clean transfer; refused cases check only for a nonzero
        // error code and skip the parsing below.
        if (!c.accepted) {
            EXPECT_NE(r.response.error_info.error_code, 0) << c.name;
            continue;
        }
        ASSERT_EQ(r.response.error_info.error_code, 0) << c.name;
        core::LoginInfo login;
        ASSERT_TRUE(core::LoginInfo::from_json(r.response.response, login)) << c.name;
        EXPECT_EQ(login.phone_num, "+8613800000000");
        EXPECT_EQ(login.passwd_md5, digest);
        EXPECT_FALSE(login.user_key.empty());
        EXPECT_EQ(login.vip_type, 100);
        // The membership must run beyond the service's own clock, so the client sees the lab
        // account as a current member.
        EXPECT_GT(login.user_vip_time, login.server_time);
        EXPECT_GT(login.heart_beat_time, 0);
    }

    // The heart beat is sent after the sign-ins and must report the same member type.
    const core::MsgResult beat =
        call([&](core::MsgCallback done) { msg.client_heart_beat("+8613800000000", 0, done); });
    ASSERT_TRUE(succeeded(beat));
    core::UserInfo user;
    ASSERT_TRUE(core::UserInfo::from_json(beat.response.response, user));
    EXPECT_EQ(user.vip_type, 100);
    EXPECT_GT(user.heart_beat_time, 0);
    // Registration and check codes are refused with a reason.
    const core::MsgResult code = call(
        [&](core::MsgCallback done) { msg.send_phone_check_code(u"+8613900000000", 0, done); });
    ASSERT_EQ(code.io_error, 0);
    EXPECT_NE(code.response.error_info.error_code, 0);
    EXPECT_FALSE(code.response.error_info.error_descripte.empty());
}

TEST_F(LabServiceTest, NoticesAndOrdersRead) {
    // The store's folder function returns an empty string. The notice manager only needs a store
    // to hold, and nothing here is saved.
    core::UserDataStore store([] { return std::string(); });
    core::NoticeMgr notices(store);
    notices.update_notice(lab_->base_url() + "/notice/posts?categories=1");
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_EQ(notices.notices[0].title, "Welcome to the Vestorila lab");
    // The date must be ten characters long and must not count as old, or the client would treat
    // the notice as outdated.
    EXPECT_EQ(notices.notices[0].date.size(), 10u);
    EXPECT_FALSE(core::is_old_notice_date(notices.notices[0].date));

    const core::MsgResult r = call([&](core::MsgCallback done) {
        core::MsgMgr::instance().order_query(u"+8613800000000", 0, done);
    });
    ASSERT_TRUE(succeeded(r));
    std::vector<core::OrderInfo> orders;
    ASSERT_TRUE(core::OrderList::from_json(r.response.response, orders));
    ASSERT_EQ(orders.size(), 1u);
    // The one order the lab returns, with the state the lab gives it.
    EXPECT_EQ(orders[0].order_state, 1000);
}

}  // namespace
