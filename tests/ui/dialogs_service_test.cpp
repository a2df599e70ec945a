// The account, user-info, order and feedback windows through the real
// service client against the local HTTPS service (loopback; a network
// namespace of its own when the test runs as root): sign-in, orders listed,
// feedback sent, sign-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/peers/service/service_peer.h"
#include "tests/svc/svc_test_support.h"
#include "tests/ui/dialog_fakes.h"
#include "uikit/ui_container.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/ui/small_dialogs.h"
#include "vestorila/ui/user_info_wnd.h"
#include "vestorila/ui/window_openers.h"
#include "vestorila/ui/wnd_globals.h"

using namespace std::chrono_literals;
using namespace uikit;
using dlgtest::click;
using dlgtest::run_steps;
using dlgtest::type;

namespace {

class TestProcess {
public:
    TestProcess() { setenv("VESTORILA_DATA_FILE_KEY", "Dialogs-Test-Key-27-chars!!", 1); }
};
const TestProcess kProcess;

// The requests go through the program's own service client; settings,
// session and tips stay the test's.
class ServiceBacked : public dlgtest::FakeServices {
public:
    using FakeServices::FakeServices;
    // Only sign-in, the order query and feedback are forwarded, with the same arguments and the
    // callback moved on; a dialog that makes any other service call still reaches the FakeServices
    // base.
    void phone_num_login(const std::u16string& phone, const std::u16string& passwd,
                         std::intptr_t tag, core::MsgCallback done) override {
        process_dialog_services().phone_num_login(phone, passwd, tag, std::move(done));
    }
    void order_query(const std::u16string& phone, std::intptr_t tag,
                     core::MsgCallback done) override {
        process_dialog_services().order_query(phone, tag, std::move(done));
    }
    void user_feed_back(const std::string& phone, const std::string& contact,
                        const std::string& info_type, const std::string& feed_back,
                        std::intptr_t tag, core::MsgCallback done) override {
        process_dialog_services().user_feed_back(phone, contact, info_type, feed_back, tag,
                                                 std::move(done));
    }
};

class DialogsServiceTest : public uitest::HeadlessTest {
protected:
    // The peer gets the test PKI's server certificate and key; SetUp hands the client the matching
    // CA certificate.
    DialogsServiceTest() : service(true, svctest::pki().server_cert, svctest::pki().server_key) {}
    void SetUp() override {
        HeadlessTest::SetUp();
        // The skin folders are packed into a password-protected zip and made the resource zip, so
        // every window below builds from the program's real layouts; a failed pack stops SetUp
        // with its error text.
        std::string path = uitest::temp_dir() + "/dialogs-svc-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        // A fixed DPI and no main window, so the dialogs open unowned.
        dpi_global = 96;
        main_wnd_hwnd = kNoWindow;
        // The client settings with the CA certificate are set before the peer starts, and the
        // peer's api_url goes into the common request info only once start has succeeded.
        svctest::set_client_settings(svctest::pki().ca_cert);
        ASSERT_TRUE(service.start());
        core::MsgMgr::instance().set_common_info("windows", "6", "device-1", "role-7",
                                                 service.api_url());
        // The fake keeps the fixture's clock_ and is installed as the dialog services; TearDown
        // uninstalls it before the unique_ptr frees it.
        fake_ = std::make_unique<ServiceBacked>(&clock_);
        set_dialog_services(fake_.get());
    }
    void TearDown() override {
        // Order matters: outstanding requests are waited for first, then the services are
        // uninstalled, then the peer stops, so nothing is still in flight when either goes.
        EXPECT_TRUE(core::MsgMgr::wait_requests_done(10000));
        set_dialog_services(nullptr);
        service.stop();
        HeadlessTest::TearDown();
    }
    peer::ServicePeer service;
    std::unique_ptr<ServiceBacked> fake_;
};

// Runs check inside the loop until it holds (answers come from the request
// threads), then then_do; gives up after 20 s.
void when(std::function<bool()> check, std::function<void()> then_do,
          std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 20s) {
    // Each try is a posted task, so between tries the loop keeps running and can deliver the
    // answers that request threads hand back. A failed check sleeps 5 ms and posts the next try.
    // The deadline is fixed once, by the default argument at the first call, and passed on, so 20
    // s bounds the whole wait; past it, then_do runs anyway and its expectations fail instead of
    // the test hanging.
    MessageLoop::instance().PostTask([check, then_do, until] {
        if (check() || std::chrono::steady_clock::now() > until) {
            then_do();
            return;
        }
        std::this_thread::sleep_for(5ms);
        when(check, then_do, until);
    });
}

TEST_F(DialogsServiceTest, SignInOrdersFeedbackAndSignOutAgainstTheService) {
    peer::Script login;
    // Scripted answer of the peer to phone_num_login; its phone_num and passwd_md5 are what the
    // remembered account must hold after the sign-in.
    login.response = {
        {"phone_num", "+8613800138000"}, {"passwd_md5", "d48509c92754ec1b"}, {"user_key", "uk-1"},
        {"server_time", 1700000000000},  {"user_vip_time", 1800000000000},   {"vip_type", 100},
        {"heart_beat_time", 60000},      {"last_login_time", 1690000000000}};
    service.script("phone_num_login", login);

    // Sign-in, remembered.
    run_steps({[&] {
        CWindowWnd* w = dlgtest::open_wnd("AccountWnd");
        ASSERT_NE(w, nullptr);
        // Typed without the country code, yet the request must carry +8613800138000;
        // login_check_box1 ticks remembering, so the answer's account is stored.
        type(w, "login_account", "13800138000");
        type(w, "login_passwd", "pw-Lab-1");
        click(w, "login_check_box1");
        click(w, "login_btn");
    }});
    // The modal run executes the queued step inside its own loop and returns 1 once the sign-in
    // has succeeded; the captured request is read afterwards.
    EXPECT_EQ(run_account_wnd(kNoWindow), 1);
    auto got = service.wait_request("phone_num_login", 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->envelope["request"]["phone_num"], "+8613800138000");
    EXPECT_EQ(got->envelope["request"]["user_passwd"], "pw-Lab-1");
    EXPECT_TRUE(fake_->session_.is_login());
    EXPECT_EQ(fake_->store_.get_account(),
              (std::pair<std::string, std::string>{"+8613800138000", "d48509c92754ec1b"}));

    // Orders: the paid one listed.
    peer::Script orders;
    // Two orders; only the one with order_state 1000 is listed, and its goods_price of 30000 reads
    // as 30.00.
    orders.response = {{"order_list",
                        {{{"order_id", 77}, {"order_state", 1000}, {"goods_price", 30000}},
                         {{"order_id", 78}, {"order_state", 1}}}}};
    service.script("order_query", orders);
    // Row count of the open order window, or -1 while the window or its panel is not there, so the
    // polling check can be asked before the window exists.
    auto rows = [] {
        CWindowWnd* w = dlgtest::open_wnd("OrderInfoWnd");
        auto* panel = w != nullptr ? dynamic_cast<CContainerUI*>(dlgtest::control(w, "order_panel"))
                                   : nullptr;
        return panel != nullptr ? panel->GetCount() : -1;
    };
    // The answer arrives from a request thread, so the list fills some rounds after opening; when
    // polls until a row is there, then checks it and closes with close_btn, which makes run_dialog
    // return 0.
    when([&] { return rows() > 0; },
         [&] {
             CWindowWnd* w = dlgtest::open_wnd("OrderInfoWnd");
             ASSERT_NE(w, nullptr);
             EXPECT_EQ(rows(), 1);
             auto* panel = dynamic_cast<CContainerUI*>(dlgtest::control(w, "order_panel"));
             EXPECT_EQ(w->GetPaintManager()
                           ->FindSubControlByName(panel->GetItemAt(0), "order_price_value")
                           ->GetText(),
                       "30.00");
             click(w, "close_btn");
         });
    OrderInfoWnd order_wnd;
    EXPECT_EQ(run_dialog(order_wnd, kNoWindow), 0);
    auto query = service.wait_request("order_query", 5s);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->envelope["request"]["phone_num"], "+8613800138000");

    // Feedback sent; the window closes on the service's success.
    run_steps({[&] {
        CWindowWnd* w = dlgtest::open_wnd("FeedBackWnd");
        ASSERT_NE(w, nullptr);
        // Non-ASCII text must reach the service unchanged; no category is clicked, so info_type is
        // the preset 问题反馈.
        type(w, "feed_back_info", "游戏A延迟高");
        type(w, "contact_info", "qq 10001");
        click(w, "submit_btn");
    }});
    // Argument 0 opens the window with its default category; it returns 1 because the window
    // closes on the service's success.
    EXPECT_EQ(show_feed_back_wnd(0), 1);
    auto fb = service.wait_request("user_feed_back", 5s);
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->envelope["request"]["feed_back_info"], "游戏A延迟高");
    EXPECT_EQ(fb->envelope["request"]["contact_info"], "qq 10001");
    EXPECT_EQ(fb->envelope["request"]["info_type"], "问题反馈");
    EXPECT_EQ(fb->envelope["request"]["phone_num"], "+8613800138000");
    EXPECT_EQ(fake_->tips.back(), "反馈成功，我们将尽快联系您！");

    // Sign-out forgets the remembered account and tells the main window.
    run_steps({[&] { click(dlgtest::open_wnd("UserInfoWnd"), "logout_btn"); }});
    EXPECT_EQ(run_user_info_wnd(kNoWindow), 1);
    EXPECT_FALSE(fake_->session_.is_login());
    EXPECT_EQ(fake_->store_.get_account(), (std::pair<std::string, std::string>{"", ""}));
    // The fake records exactly one posted message, of value 1128.
    EXPECT_EQ(fake_->posted, std::vector<std::uint32_t>{1128});
}

}  // namespace
