// The account, user-info, order, feedback, first-close, settings, start-path
// and notice windows, headless, built from the program's skin, over a fake
// service client and clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>

#include "platform/charset.h"
#include "tests/support/log_capture.h"
#include "tests/ui/dialog_fakes.h"
#include "uikit/ui_container.h"
#include "vestorila/ui/account_wnd.h"
#include "vestorila/ui/small_dialogs.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/user_info_wnd.h"
#include "vestorila/ui/window_openers.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;
using dlgtest::click;
using dlgtest::FakeServices;
using dlgtest::open_wnd;
using dlgtest::run_steps;
using dlgtest::text_of;
using dlgtest::type;

namespace {

// Local times are those of UTC+8 throughout; the settings file has a key.
class TestProcess {
public:
    // The constructor runs before the tests start: TZ plus tzset makes local-time formatting use
    // UTC+8, so a time of 0 ms reads 1970-01-01 08:00:00, and the data-file key is put in the
    // environment.
    TestProcess() {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        setenv("VESTORILA_DATA_FILE_KEY", "Dialogs-Test-Key-27-chars!!", 1);
    }
};
const TestProcess kProcess;

// Each window here is built from a freshly packed resource zip, and a FakeServices over the
// fixture's clock_ records every request and tip and lets a test answer a request by its index.
class DialogsTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        std::string path = uitest::temp_dir() + "/dialogs-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        dpi_global = 96;
        main_wnd_hwnd = kNoWindow;
        fake_ = std::make_unique<FakeServices>(&clock_);
        set_dialog_services(fake_.get());
    }
    void TearDown() override {
        set_dialog_services(nullptr);
        HeadlessTest::TearDown();
    }
    // The window of that class, with a layout that built without errors.
    CWindowWnd* wnd(const std::string& cls) {
        // Besides finding the open window of that class, this asserts that its layout built with
        // no errors; when none is open it returns null after a failed expectation, so a caller
        // that dereferences should ASSERT first.
        CWindowWnd* w = open_wnd(cls);
        EXPECT_NE(w, nullptr) << cls;
        if (w != nullptr) {
            EXPECT_TRUE(w->GetPaintManager()->GetErrors().empty()) << cls;
        }
        return w;
    }
    bool visible(CWindowWnd* w, const std::string& name) {
        // A missing control counts as hidden, so a misspelt name fails an expectation of true
        // instead of crashing.
        CControlUI* c = dlgtest::control(w, name);
        return c != nullptr && c->IsVisible();
    }
    bool enabled(CWindowWnd* w, const std::string& name) {
        CControlUI* c = dlgtest::control(w, name);
        return c != nullptr && c->IsEnabled();
    }
    bool selected(CWindowWnd* w, const std::string& name) {
        // dynamic_cast keeps a control that is not an option from reading as selected; text_color
        // likewise gives 0 for a control that is not a label.
        auto* o = dynamic_cast<COptionUI*>(dlgtest::control(w, name));
        return o != nullptr && o->IsSelected();
    }
    Color text_color(CWindowWnd* w, const std::string& name) {
        auto* l = dynamic_cast<CLabelUI*>(dlgtest::control(w, name));
        return l != nullptr ? l->GetTextColor() : 0;
    }
    std::unique_ptr<FakeServices> fake_;
};

// A sign-in answer carrying both the account number and its digest, which a success needs to count
// as a sign-in; the member and last-login times are 0.
util::Json login_payload() {
    return util::Json{
        {"phone_num", "+8613800138000"}, {"passwd_md5", "0123abcd"}, {"user_key", "k"},
        {"server_time", 1700000000000},  {"user_vip_time", 0},       {"vip_type", 100},
        {"heart_beat_time", 60000},      {"last_login_time", 0}};
}

// ---- Shared helpers

TEST(DialogText, CodesTimesPricesAndPayTypes) {
    // parse_code reads like atoi but clamps: leading blanks and one sign are taken, digits are
    // read up to the first non-digit, no leading digit gives 0, and a value past the int32 range
    // gives INT_MAX or INT_MIN; -2147483648 still fits, while 2147483648 is one too many and
    // clamps.
    struct {
        const char* text;
        std::int32_t code;
    } codes[] = {{"12ab", 12},
                 {"a1", 0},
                 {"", 0},
                 {"  -7", -7},
                 {"+5", 5},
                 {"654321", 654321},
                 {"99999999999", INT_MAX},
                 {"-99999999999", INT_MIN},
                 {"2147483648", INT_MAX},
                 {"-2147483648", INT_MIN}};
    for (const auto& c : codes)
        EXPECT_EQ(parse_code(c.text), c.code) << c.text;

    // Times are milliseconds and the remainder is dropped: 1700000000999 ms is 1700000000 s,
    // 22:13:20 UTC on 2023-11-14, which is 06:13:20 the next day at UTC+8.
    EXPECT_EQ(format_local_time(0), "1970-01-01 08:00:00");
    EXPECT_EQ(format_local_time(1700000000999), "2023-11-15 06:13:20");

    // Prices are in thousandths, printed with two decimals: 1500 reads 1.50 and 30000 reads 30.00.
    EXPECT_EQ(order_price_text(1500), "1.50");
    EXPECT_EQ(order_price_text(30000), "30.00");
    EXPECT_EQ(order_price_text(0), "0.00");

    // Pay types 0 and 3 both read 支付宝; codes outside 0 to 3, below or above, read 未知.
    struct {
        std::int32_t type;
        const char* name;
    } pays[] = {{0, "支付宝"},   {3, "支付宝"}, {1, "微信"},
                {2, "苹果内购"}, {-1, "未知"},  {4, "未知"}};
    for (const auto& p : pays)
        EXPECT_EQ(pay_type_text(p.type), p.name) << p.type;
}

// ---- Account window

TEST(AccountNumber, CountryCodeTypedWithTheNumberIsNotSentTwice) {
    // One leading +86 or 0086 is dropped, then +86 is put in front of what is left:
    // 008613800138000 loses 0086 and gains +86, +86 alone leaves nothing and comes back as +86,
    // and 0085212345678 starts with 00852, not 0086, so all of it is kept.
    struct Case {
        const char* typed;
        const char* sent;
    } cases[] = {
        {"13800138000", "+8613800138000"},
        {"+8613800138000", "+8613800138000"},
        {"008613800138000", "+8613800138000"},
        // Only one leading code is dropped, and only a leading one.
        {"+86+8613800138000", "+86+8613800138000"},
        {"138008600", "+86138008600"},
        {"+86", "+86"},
        {"0085212345678", "+860085212345678"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(account_with_country_code(c.typed), c.sent) << c.typed;
}

TEST_F(DialogsTest, SignInChecksFieldsSendsPlus86AndKeepsTheSavedAccountUnlessRemembered) {
    // A saved account is in place before the sign-in; without the remember box ticked, a
    // successful sign-in must leave it as it was.
    fake_->store_.set_account("+8613900000000", "olddigest");
    run_steps({
        [&] {
            CWindowWnd* w = wnd("AccountWnd");
            EXPECT_TRUE(visible(w, "login_panel"));
            EXPECT_FALSE(visible(w, "register_panel"));
            EXPECT_FALSE(visible(w, "modify_passwd_panel"));
            auto* pw = dynamic_cast<CEditUI*>(dlgtest::control(w, "login_passwd"));
            EXPECT_TRUE(pw->IsPasswordMode());
            // With both fields empty the first click tips only the account; the second, after the
            // account is typed, tips the password; neither sends a request.
            click(w, "login_btn");
            type(w, "login_account", "13800138000");
            click(w, "login_btn");
            EXPECT_TRUE(fake_->requests.empty());
            EXPECT_EQ(fake_->tips, (std::vector<std::string>{"账号不能为空！", "密码不能为空！"}));
            // The eye shows the password, and hides it again.
            click(w, "login_kejian_btn");
            EXPECT_FALSE(pw->IsPasswordMode());
            click(w, "login_kejian_btn");
            EXPECT_TRUE(pw->IsPasswordMode());
            type(w, "login_passwd", "pw-1");
            click(w, "login_btn");
            // The click sends at once, within this step, and the save flag is already written as
            // the box shows it before any answer.
            ASSERT_EQ(fake_->requests.size(), 1u);
            EXPECT_EQ(fake_->requests[0].kind, "login");
            EXPECT_EQ(fake_->requests[0].phone, u"+8613800138000");
            EXPECT_EQ(fake_->requests[0].passwd, u"pw-1");
            EXPECT_FALSE(fake_->store_.get_save_passwd());
            // Request 0 gets a success; the sign-in closes the window and run_account_wnd returns
            // 1.
            fake_->complete(0, dlgtest::ok_result(login_payload()));
        },
    });
    EXPECT_EQ(run_account_wnd(kNoWindow), 1);
    EXPECT_TRUE(fake_->session_.is_login());
    EXPECT_EQ(fake_->session_.get_phone_num(), "+8613800138000");
    EXPECT_EQ(fake_->store_.get_account(),
              (std::pair<std::string, std::string>{"+8613900000000", "olddigest"}));

    // Remembered: the answer's number and digest are kept.
    fake_->requests.clear();
    run_steps({[&] {
        CWindowWnd* w = wnd("AccountWnd");
        type(w, "login_account", "13800138000");
        type(w, "login_passwd", "pw-1");
        // Clicking the label login_check_box2 ticks the box login_check_box1, whose background
        // image is what shows its state.
        click(w, "login_check_box2");
        EXPECT_EQ(dlgtest::control(w, "login_check_box1")->GetBkImage(), "AccountWnd/checked.png");
        click(w, "login_btn");
        EXPECT_TRUE(fake_->store_.get_save_passwd());
        fake_->complete(0, dlgtest::ok_result(login_payload()));
    }});
    EXPECT_EQ(run_account_wnd(kNoWindow), 1);
    // Remembered, the stored account becomes the answer's phone_num and passwd_md5, not what was
    // typed.
    EXPECT_EQ(fake_->store_.get_account(),
              (std::pair<std::string, std::string>{"+8613800138000", "0123abcd"}));
}

// Keys as the display sends them: the key, then its character.
void press_enter(CWindowWnd* w) {
    // Both messages go in, as in real input; the cases below require the pair to do the default
    // button's work exactly once, with the focused box's tick left as the click set it.
    w->SendMessage(WM_KEYDOWN, KEY_RETURN, 0);
    w->SendMessage(WM_CHAR, '\r', 0);
}
void press_space(CWindowWnd* w) {
    w->SendMessage(WM_KEYDOWN, KEY_SPACE, 0);
    w->SendMessage(WM_CHAR, ' ', 0);
}

// A window that Enter left open is closed with -1 once what the steps
// caused has run (the case then fails instead of waiting for ever).
void close_if_left_open(const std::string& cls, int rounds = 50) {
    // Each round re-posts itself behind the tasks already queued, so what the steps started gets
    // up to 50 rounds to finish; it stops as soon as the window is gone, and on the last round
    // posts WM_CLOSE with -1, a result no case expects.
    MessageLoop::instance().PostTask([cls, rounds] {
        CWindowWnd* w = open_wnd(cls);
        if (w == nullptr)
            return;
        if (rounds > 0)
            close_if_left_open(cls, rounds - 1);
        else
            w->PostMessage(WM_CLOSE, -1);
    });
}

// In every pop-up with a default button, Enter after a click on something
// that ticks (which takes the focus) is the default button's work, and the
// tick stays as the click left it: the sign-in is sent with 记住密码 ticked.
TEST_F(DialogsTest, EnterOverWhatTicksDoesTheDefaultButtonsWork) {
    // A session is in place so the feedback window has a number to send.
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 0, 0, 0);
    bool tip_option = false;
    struct Case {
        const char* what;
        const char* cls;
        const char* control;  // clicked, then Enter
        std::function<int()> open;
        std::function<void(CWindowWnd*)> fill;  // before the click
        // After Enter, with the window still open when the work waits for
        // an answer (which it then gives).
        std::function<void()> after_enter;
        int result;
        std::function<void()> check;
    };
    auto sign_in_fill = [](CWindowWnd* w) {
        type(w, "login_account", "13800138000");
        type(w, "login_passwd", "pw-1");
    };
    // Builds the after-Enter check of a sign-in case: exactly one request with the +86 number, the
    // save flag and the box image both matching remembered, then a success so the window closes
    // with 1. The eye takes the focus but ticks nothing, so its case passes false.
    auto sign_in_sent = [this](bool remembered) {
        return [this, remembered] {
            ASSERT_EQ(fake_->requests.size(), 1u) << "Enter sent no sign-in";
            EXPECT_EQ(fake_->requests[0].kind, "login");
            EXPECT_EQ(fake_->requests[0].phone, u"+8613800138000");
            EXPECT_EQ(fake_->requests[0].passwd, u"pw-1");
            EXPECT_EQ(fake_->store_.get_save_passwd(), remembered);
            CWindowWnd* w = wnd("AccountWnd");
            EXPECT_EQ(dlgtest::control(w, "login_check_box1")->GetBkImage(),
                      remembered ? "AccountWnd/checked.png" : "AccountWnd/not_checked.png");
            fake_->complete(0, dlgtest::ok_result(login_payload()));
        };
    };
    // Results as the open functions report them: the account, first-close, feedback and tip
    // windows give 1 here, the settings window 2.
    const Case cases[] = {
        {"sign-in, the box", "AccountWnd", "login_check_box1",
         [] { return run_account_wnd(kNoWindow); }, sign_in_fill, sign_in_sent(true), 1, nullptr},
        {"sign-in, the box's label", "AccountWnd", "login_check_box2",
         [] { return run_account_wnd(kNoWindow); }, sign_in_fill, sign_in_sent(true), 1, nullptr},
        {"sign-in, the show-password eye", "AccountWnd", "login_kejian_btn",
         [] { return run_account_wnd(kNoWindow); }, sign_in_fill, sign_in_sent(false), 1, nullptr},
        {"first close, an option", "FirstMainCloseWnd", "main_close_exit",
         [] { return run_first_main_close_wnd(kNoWindow); }, nullptr, nullptr, 1,
         [this] { EXPECT_EQ(fake_->store_.get_main_close_exit(), 1); }},
        {"first close, the check box", "FirstMainCloseWnd", "auto_start",
         [] { return run_first_main_close_wnd(kNoWindow); }, nullptr, nullptr, 1,
         [this] { EXPECT_EQ(fake_->set_auto_calls, 1); }},
        {"settings, an option", "SystemSetWnd", "acc_option_2",
         [] { return run_system_set_wnd(kNoWindow); }, nullptr, nullptr, 2,
         [this] { EXPECT_EQ(fake_->store_.get_acc_show_close_process_tip(), 1); }},
        {"feedback, a category", "FeedBackWnd", "other_feed_back",
         [] { return show_feed_back_wnd(0); },
         [](CWindowWnd* w) {
             type(w, "feed_back_info", "卡顿");
             type(w, "contact_info", "qq 12345");
         },
         [this] {
             ASSERT_EQ(fake_->requests.size(), 1u) << "Enter sent no feedback";
             EXPECT_EQ(fake_->requests[0].info_type, "其他反馈");
             fake_->complete(0, dlgtest::ok_result());
         },
         1, nullptr},
        {"tip, its check box", "TipWnd", "tip_option",
         [&tip_option] {
             return show_tip(true, true, kNoWindow, true, &tip_option, u"确定要退出吗？", "确定",
                             "取消");
         },
         nullptr, nullptr, 1, [&tip_option] { EXPECT_TRUE(tip_option); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Everything a case's check reads is reset first, so each check sees only what its own
        // click and Enter did.
        fake_->requests.clear();
        fake_->set_auto_calls = 0;
        fake_->store_.set_save_passwd(false);
        fake_->store_.set_main_close_exit(0);
        fake_->store_.set_acc_show_close_process_tip(0);
        tip_option = false;
        run_steps({[&] {
                       CWindowWnd* w = wnd(k.cls);
                       if (k.fill)
                           k.fill(w);
                       click(w, k.control);
                       // The click must leave the focus on the ticking control; otherwise Enter
                       // would not be tested over it.
                       EXPECT_EQ(w->GetPaintManager()->GetFocus(), dlgtest::control(w, k.control));
                       press_enter(w);
                   },
                   [&] {
                       if (k.after_enter)
                           k.after_enter();
                       // Queued after after_enter's work, so a window that Enter did not close is
                       // shut with -1 and the result check below fails.
                       close_if_left_open(k.cls);
                   }});
        // open runs the modal loop in which the two queued steps execute.
        EXPECT_EQ(k.open(), k.result);
        if (k.check)
            k.check();
    }
}

// Space ticks and unticks the focused remember-password box; Enter then
// signs in with what it shows.
TEST_F(DialogsTest, SpaceTicksTheFocusedRememberBox) {
    // The stored flag is off, so a ticked box at sending can only come from the clicks and Spaces
    // in this step.
    fake_->store_.set_save_passwd(false);
    run_steps({[&] {
                   CWindowWnd* w = wnd("AccountWnd");
                   type(w, "login_account", "13800138000");
                   type(w, "login_passwd", "pw-1");
                   click(w, "login_check_box2");
                   CControlUI* box = dlgtest::control(w, "login_check_box1");
                   EXPECT_EQ(box->GetBkImage(), "AccountWnd/checked.png");
                   // Two Spaces flip the box twice, back to ticked, and send nothing.
                   press_space(w);
                   EXPECT_EQ(box->GetBkImage(), "AccountWnd/not_checked.png");
                   press_space(w);
                   EXPECT_EQ(box->GetBkImage(), "AccountWnd/checked.png");
                   EXPECT_TRUE(fake_->requests.empty()) << "Space signed in";
                   press_enter(w);
               },
               [&] {
                   // close_if_left_open only posts its first round here, so the checks below still
                   // run with the window open; completing request 0 with a success then closes it
                   // with 1.
                   close_if_left_open("AccountWnd");
                   ASSERT_EQ(fake_->requests.size(), 1u);
                   EXPECT_TRUE(fake_->store_.get_save_passwd());
                   fake_->complete(0, dlgtest::ok_result(login_payload()));
               }});
    EXPECT_EQ(run_account_wnd(kNoWindow), 1);
}

// Under a legacy charset the service's texts are stored in it, while the
// windows' own texts are interface text: each is taken from its own charset.
TEST_F(DialogsTest, ServiceTextsInALegacyCharsetJoinTheWindowsOwnTextsReadably) {
    // Both charsets are GB18030 here: the two error texts arrive as GB18030 bytes, yet the tips
    // must equal the strings compared at the end, after the charsets have been reset.
    plat::set_charsets("GB18030", "GB18030");
    const std::string wrong_password = "\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3";  // 密码错误
    const std::string too_long = "\xC4\xDA\xC8\xDD\xB9\xFD\xB3\xA4";        // 内容过长
    run_steps({[&] {
                   CWindowWnd* w = wnd("AccountWnd");
                   type(w, "login_account", "13800138000");
                   type(w, "login_passwd", "pw");
                   click(w, "login_btn");
                   // The sign-in error is shown in a tip and the window stays open; the next step
                   // closes it, so the run returns 0.
                   fake_->complete(0, dlgtest::service_error(wrong_password));
               },
               [&] { click(wnd("AccountWnd"), "close_btn"); }});
    EXPECT_EQ(run_account_wnd(kNoWindow), 0);
    run_steps({[&] {
                   CWindowWnd* w = wnd("FeedBackWnd");
                   type(w, "feed_back_info", "卡顿");
                   type(w, "contact_info", "qq 12345");
                   click(w, "submit_btn");
                   // Requests are not cleared, so the feedback is request 1; the window is then
                   // closed with close_btn, which the feedback window reports as 2.
                   fake_->complete(1, dlgtest::service_error(too_long));
               },
               [&] { click(wnd("FeedBackWnd"), "close_btn"); }});
    EXPECT_EQ(show_feed_back_wnd(0), 2);
    plat::set_charsets("", "");
    EXPECT_EQ(fake_->tips,
              (std::vector<std::string>{"登录失败：密码错误", "反馈失败！ error:内容过长"}));
}

TEST_F(DialogsTest, SignInFailuresShowTheirTipAndKeepTheWindowOpen) {
    struct Case {
        core::MsgResult result;
        const char* tip;
    } cases[] = {
        {dlgtest::io_failure(), "网络故障，请稍后尝试！"},
        {dlgtest::service_error("密码错误"), "登录失败：密码错误"},
        // A success whose payload does not read is no sign-in.
        {dlgtest::ok_result(util::Json{{"vip_type", "gold"}}), "网络故障，请稍后尝试！"},
        {dlgtest::ok_result(util::Json("text")), "网络故障，请稍后尝试！"},
        // A success without the account or its digest would wipe the saved
        // account: a failure too.
        {dlgtest::ok_result(util::Json::object()), "网络故障，请稍后尝试！"},
        {dlgtest::ok_result(util::Json{{"phone_num", "+8613800138000"}, {"user_key", "k"}}),
         "网络故障，请稍后尝试！"},
    };
    // The save flag is on, so any answer wrongly taken as a success would overwrite this saved
    // account; the final check shows none did.
    fake_->store_.set_save_passwd(true);
    fake_->store_.set_account("+8613900000000", "olddigest");
    std::vector<std::function<void()>> steps;
    // Steps go in pairs: one sends and answers request i, the next checks that tip i was added and
    // the window is still open. Requests are never cleared, so request i belongs to case i.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        steps.push_back([&, i] {
            CWindowWnd* w = wnd("AccountWnd");
            type(w, "login_account", "13800138000");
            type(w, "login_passwd", "pw");
            click(w, "login_btn");
            fake_->complete(i, cases[i].result);
        });
        steps.push_back([&, i] {
            ASSERT_EQ(fake_->tips.size(), i + 1);
            EXPECT_EQ(fake_->tips[i], cases[i].tip);
            EXPECT_NE(open_wnd("AccountWnd"), nullptr);
        });
    }
    steps.push_back([&] { click(wnd("AccountWnd"), "close_btn"); });
    run_steps(steps);
    EXPECT_EQ(run_account_wnd(kNoWindow), 0);
    EXPECT_FALSE(fake_->session_.is_login());
    EXPECT_EQ(fake_->store_.get_account(),
              (std::pair<std::string, std::string>{"+8613900000000", "olddigest"}));
}

TEST_F(DialogsTest, RegistrationAndPasswordChangeSendTheCodeReadLikeAtoi) {
    struct Case {
        const char* link;
        const char* panel;
        const char* prefix;
        const char* code_text;
        std::int32_t code;
        const char* kind;
        const char* success;
        const char* typed;  // the number as typed, with or without its country code
    } cases[] = {
        {"login_register", "register", "register", "12ab", 12, "register", "恭喜您，注册成功",
         "+8613800138000"},
        {"login_forget_passwd", "modify_passwd", "modify_passwd", "a1", 0, "modify",
         "恭喜您，修改成功", "008613800138000"},
    };
    // Both panels share one flow: a failed answer keeps the panel, a second click sends request 1,
    // and its success tips and returns to the sign-in panel. The code text is read like atoi, 12ab
    // giving 12 and a1 giving 0, and both typed numbers end as +8613800138000.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kind);
        fake_->requests.clear();
        fake_->tips.clear();
        std::string panel = std::string(k.panel) + "_panel";
        std::string p = k.prefix;
        run_steps({
            [&] {
                CWindowWnd* w = wnd("AccountWnd");
                click(w, k.link);
                EXPECT_TRUE(visible(w, panel));
                EXPECT_FALSE(visible(w, "login_panel"));
                type(w, p + "_account", k.typed);
                type(w, p + "_passwd", "new-pw");
                type(w, p + "_check_code", k.code_text);
                click(w, p + "_btn");
                ASSERT_EQ(fake_->requests.size(), 1u);
                EXPECT_EQ(fake_->requests[0].kind, k.kind);
                EXPECT_EQ(fake_->requests[0].phone, u"+8613800138000");
                EXPECT_EQ(fake_->requests[0].code, k.code);
                fake_->complete(0, dlgtest::service_error("验证码错误"));
            },
            [&] {
                CWindowWnd* w = wnd("AccountWnd");
                EXPECT_TRUE(visible(w, panel));  // failed: the fields stay
                click(w, p + "_btn");
                fake_->complete(1, dlgtest::ok_result());
            },
            [&] {
                CWindowWnd* w = wnd("AccountWnd");
                EXPECT_EQ(fake_->tips.back(), k.success);
                EXPECT_TRUE(visible(w, "login_panel"));
                EXPECT_FALSE(visible(w, panel));
                click(w, "close_btn");
            },
        });
        EXPECT_EQ(run_account_wnd(kNoWindow), 0);
        ASSERT_EQ(fake_->tips.size(), 2u);
        // Code 12 marks the register case, so its first tip, from the failed answer, carries
        // 注册失败：; the other case carries 修改失败：.
        EXPECT_EQ(fake_->tips[0],
                  std::string(k.code == 12 ? "注册失败：" : "修改失败：") + "验证码错误");
    }
}

TEST_F(DialogsTest, CodeRequestCountsDownAndAServiceErrorEndsTheCountdown) {
    run_steps({
        [&] {
            CWindowWnd* w = wnd("AccountWnd");
            click(w, "login_register");
            type(w, "register_account", "+8613800138000");
            click(w, "register_get_check_code");
            // The password must be filled before a code can be asked for.
            EXPECT_EQ(fake_->tips, std::vector<std::string>{"密码不能为空！"});
            EXPECT_TRUE(fake_->requests.empty());
            type(w, "register_passwd", "pw");
            click(w, "register_get_check_code");
            ASSERT_EQ(fake_->requests.size(), 1u);
            EXPECT_EQ(fake_->requests[0].kind, "code");
            EXPECT_EQ(fake_->requests[0].phone, u"+8613800138000");
            // The send time is stored as the fake clock's now_ms, and both panels' code buttons
            // start the same countdown at 60 S, disabled.
            EXPECT_EQ(fake_->store_.get_send_check_code_time(), fake_->now_ms());
            for (const char* b : {"register_get_check_code", "modify_passwd_get_check_code"}) {
                EXPECT_EQ(text_of(w, b), "60 S");
                EXPECT_FALSE(enabled(w, b));
            }
            // 1.5 s on the fake clock; the next tick shows 58 S, the 58.5 s left cut to whole
            // seconds.
            clock_.advance(1500);
        },
        [&] {
            EXPECT_EQ(text_of(wnd("AccountWnd"), "modify_passwd_get_check_code"), "58 S");
            // A failed send ends the countdown: both buttons read 获取短信 again and are enabled, the
            // stored send time goes back to 0 and no timer is left pending, which NextTimerIn
            // reports as -1.
            fake_->complete(0, dlgtest::service_error("发送太频繁"));
        },
        [&] {
            CWindowWnd* w = wnd("AccountWnd");
            EXPECT_EQ(fake_->tips.back(), "短信发送失败：发送太频繁");
            for (const char* b : {"register_get_check_code", "modify_passwd_get_check_code"}) {
                EXPECT_EQ(text_of(w, b), "获取短信");
                EXPECT_TRUE(enabled(w, b));
            }
            EXPECT_EQ(fake_->store_.get_send_check_code_time(), 0u);
            EXPECT_EQ(MessageLoop::instance().NextTimerIn(), -1);
            click(w, "close_btn");
        },
    });
    EXPECT_EQ(run_account_wnd(kNoWindow), 0);
}

// The countdown runs from the stored send time, 60 s minus what has passed, in whole seconds: sent
// 20 s before opening, 500 ms later 39.5 s are left and the tick shows 39 S. The opening text is
// 60 S even then; a send over a minute old shows no countdown, and a time ahead of now counts as
// sent now, giving 59 S.
TEST_F(DialogsTest, CountdownSurvivesClosingAndNeverWaitsLongerThanAMinute) {
    struct Case {
        const char* what;
        std::int64_t sent_offset;  // send time relative to the opening
        bool running;
        const char* first_tick;
    } cases[] = {
        {"sent 20 s before", -20000, true, "39 S"},
        {"sent 61 s before", -61000, false, nullptr},
        // The clock was set back an hour: the wait starts now, not in an hour.
        {"sent an hour ahead", 3600000, true, "59 S"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fake_->store_.set_send_check_code_time(fake_->now_ms() + k.sent_offset);
        run_steps({
            [&] {
                CWindowWnd* w = wnd("AccountWnd");
                EXPECT_EQ(text_of(w, "register_get_check_code"), k.running ? "60 S" : "获取短信");
                EXPECT_EQ(enabled(w, "modify_passwd_get_check_code"), !k.running);
                clock_.advance(500);
            },
            [&] {
                CWindowWnd* w = wnd("AccountWnd");
                if (k.first_tick != nullptr) {
                    EXPECT_EQ(text_of(w, "register_get_check_code"), k.first_tick);
                }
                // 61 s more ends any running countdown, so both buttons must be enabled.
                clock_.advance(61000);
            },
            [&] {
                CWindowWnd* w = wnd("AccountWnd");
                EXPECT_TRUE(enabled(w, "register_get_check_code"));
                EXPECT_TRUE(enabled(w, "modify_passwd_get_check_code"));
                click(w, "close_btn");
            },
        });
        EXPECT_EQ(run_account_wnd(kNoWindow), 0);
    }
    // Closing during a countdown stops the timer; the stored time carries it.
    fake_->store_.set_send_check_code_time(fake_->now_ms());
    run_steps({[&] { click(wnd("AccountWnd"), "close_btn"); }});
    EXPECT_EQ(run_account_wnd(kNoWindow), 0);
    EXPECT_EQ(MessageLoop::instance().NextTimerIn(), -1);
    EXPECT_EQ(fake_->store_.get_send_check_code_time(), fake_->now_ms());
}

TEST_F(DialogsTest, LateAnswersAreFreedAndPasswordsNeverReachTheLog) {
    test_log::LogMark mark;
    // A sign-in, a registration and a code request all go out from this one step, and the window
    // closes before any of them is answered.
    run_steps({[&] {
        CWindowWnd* w = wnd("AccountWnd");
        type(w, "login_account", "13800138000");
        type(w, "login_passwd", "Very$ecret-42");
        click(w, "login_btn");
        click(w, "login_register");
        type(w, "register_account", "13800138000");
        type(w, "register_passwd", "Very$ecret-43");
        type(w, "register_check_code", "1234");
        click(w, "register_btn");
        click(w, "register_get_check_code");
        click(w, "close_btn");
    }});
    EXPECT_EQ(run_account_wnd(kNoWindow), 0);
    ASSERT_EQ(fake_->requests.size(), 3u);
    // The answers come after the window has gone: nothing is delivered, each
    // copy is freed (the sanitizer build reports a leak otherwise).
    fake_->complete(0, dlgtest::ok_result(login_payload()));
    fake_->complete(1, dlgtest::ok_result());
    fake_->complete(2, dlgtest::service_error("x"));
    // Pump reports nothing to run, and no answer reached the session or the tips. Both passwords
    // share the substring Very$ecret, so one search covers them, while the sign-in's own log line
    // is there.
    EXPECT_FALSE(MessageLoop::instance().Pump());
    EXPECT_FALSE(fake_->session_.is_login());
    EXPECT_TRUE(fake_->tips.empty());
    EXPECT_FALSE(mark.has("Very$ecret"));
    EXPECT_TRUE(mark.has("sign-in request sent"));
}

// ---- User info and orders

TEST_F(DialogsTest, UserInfoShowsTheSessionAndSignOutForgetsTheSavedAccount) {
    // An expired membership of type 100 still reads as a member.
    fake_->session_.set_login_info("13800138000", "key", 1700000000000, 0, 100, 60000,
                                   1700000000000);
    fake_->store_.set_save_passwd(true);
    fake_->store_.set_account("13800138000", "digest");
    // Type 100 reads PC会员 although its member time, shown as 1970-01-01 08:00:00, is long past.
    run_steps({[&] {
        CWindowWnd* w = wnd("UserInfoWnd");
        EXPECT_EQ(text_of(w, "phone_value"), fake_->session_.get_show_phone_num());
        EXPECT_EQ(text_of(w, "vip_type_value"), "PC会员");
        EXPECT_EQ(text_of(w, "vip_time_value"), "1970-01-01 08:00:00");
        EXPECT_EQ(text_of(w, "last_login_time_value"), "2023-11-15 06:13:20");
        click(w, "logout_btn");
    }});
    // Signing out returns 1, ends the session, posts one message of value 1128, and clears both
    // the save flag and the stored account.
    EXPECT_EQ(run_user_info_wnd(kNoWindow), 1);
    EXPECT_FALSE(fake_->session_.is_login());
    EXPECT_EQ(fake_->posted, std::vector<std::uint32_t>{1128});
    EXPECT_FALSE(fake_->store_.get_save_passwd());
    EXPECT_EQ(fake_->store_.get_account(), (std::pair<std::string, std::string>{"", ""}));

    // Not a member.
    fake_->session_.set_login_info("13800138000", "key", 0, 4102444800000, 1, 0, 0);
    // Type 1 reads 非会员 although its member time is far ahead; closing returns 0 and keeps the
    // session.
    run_steps({[&] {
        CWindowWnd* w = wnd("UserInfoWnd");
        EXPECT_EQ(text_of(w, "vip_type_value"), "非会员");
        click(w, "close_btn");
    }});
    EXPECT_EQ(run_user_info_wnd(kNoWindow), 0);
    EXPECT_TRUE(fake_->session_.is_login());
}

TEST_F(DialogsTest, OrdersListsPaidOrdersWithTheirTexts) {
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 0, 0, 0);
    // Three orders: the first has an id past the int32 range and full fields, the second has state
    // 999 and is dropped, the third has an unknown pay type and a result text.
    util::Json orders = {{"order_list",
                          {{{"order_id", 4000000000u},
                            {"create_time", 0},
                            {"complete_time", 1700000000000},
                            {"goods_describe", "月卡"},
                            {"goods_price", 1500},
                            {"platform", "pc"},
                            {"order_state", 1000},
                            {"pay_type", 3}},
                           {{"order_id", 2}, {"order_state", 999}, {"pay_type", 1}},
                           {{"order_id", 3},
                            {"order_state", 1000},
                            {"pay_type", -1},
                            {"order_result_info", "已退款"}}}}};
    // The order list opens over the user-info window.
    run_steps({[&] {
        CWindowWnd* info = wnd("UserInfoWnd");
        // Posted before the click, so it runs inside the modal loop that order_value starts: there
        // the order window is owned by the user-info window, which stays disabled until the order
        // window closes.
        MessageLoop::instance().PostTask([&, info] {
            CWindowWnd* w = wnd("OrderInfoWnd");
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->GetOwner(), info->GetHWND());
            EXPECT_FALSE(info->IsWindowEnabled());
            click(w, "close_btn");
        });
        click(info, "order_value");
        // Once the order window has closed, the click returns and the user-info window is enabled
        // again.
        EXPECT_TRUE(info->IsWindowEnabled());
        click(info, "close_btn");
    }});
    EXPECT_EQ(run_user_info_wnd(kNoWindow), 0);
    fake_->requests.clear();

    run_steps({
        [&] {
            // Opening sends the query at once with the session's number as stored, no +86 added,
            // and the list is empty until the answer.
            CWindowWnd* w = wnd("OrderInfoWnd");
            ASSERT_EQ(fake_->requests.size(), 1u);
            EXPECT_EQ(fake_->requests[0].kind, "orders");
            EXPECT_EQ(fake_->requests[0].phone, u"13800138000");
            EXPECT_EQ(dynamic_cast<CContainerUI*>(dlgtest::control(w, "order_panel"))->GetCount(),
                      0);
            fake_->complete(0, dlgtest::ok_result(orders));
        },
        [&] {
            CWindowWnd* w = wnd("OrderInfoWnd");
            auto* panel = dynamic_cast<CContainerUI*>(dlgtest::control(w, "order_panel"));
            // Only state 1000 is listed, in the answer's order, so row 1 is the third order.
            ASSERT_EQ(panel->GetCount(), 2);  // state 999 is not listed
            CPaintManagerUI* pm = w->GetPaintManager();
            auto in = [&](int row, const char* name) {
                CControlUI* c = pm->FindSubControlByName(panel->GetItemAt(row), name);
                return c != nullptr ? c->GetText() : std::string("<none>");
            };
            // The id 4000000000 is printed whole, create_time 0 reads 08:00 at UTC+8, 1500 reads
            // 1.50 and pay type 3 reads 支付宝.
            EXPECT_EQ(in(0, "order_id_value"), "4000000000");
            EXPECT_EQ(in(0, "create_time_value"), "1970-01-01 08:00:00");
            EXPECT_EQ(in(0, "complete_time_value"), "2023-11-15 06:13:20");
            EXPECT_EQ(in(0, "order_price_value"), "1.50");
            EXPECT_EQ(in(0, "pay_type_value"), "支付宝");
            EXPECT_EQ(in(0, "goods_describe_value"), "月卡");
            EXPECT_EQ(in(0, "order_platform_value"), "pc");
            // No result text reads 无 and is not clickable; a result text reads 点击查看详情, and a click
            // shows it in a tip owned by the order window.
            EXPECT_EQ(in(0, "order_result_value"), "无");
            EXPECT_EQ(in(1, "pay_type_value"), "未知");
            EXPECT_EQ(in(1, "order_result_value"), "点击查看详情");
            CControlUI* none = pm->FindSubControlByName(panel->GetItemAt(0), "order_result_value");
            EXPECT_FALSE(none->IsMouseEnabled());
            // Positions are laid out first, since the clicks below go by coordinates.
            pm->LayoutIfNeeded();
            uitest::click_at(w, uitest::centre_of(none));
            EXPECT_TRUE(fake_->tips.empty());
            CControlUI* details =
                pm->FindSubControlByName(panel->GetItemAt(1), "order_result_value");
            uitest::click_at(w, uitest::centre_of(details));
            EXPECT_EQ(fake_->tips, std::vector<std::string>{"已退款"});
            EXPECT_EQ(fake_->tip_owners.back(), w->GetHWND());
            click(w, "close_btn");
        },
    });
    OrderInfoWnd orders_wnd;
    EXPECT_EQ(run_dialog(orders_wnd, kNoWindow), 0);
}

// A payload that does not read, such as an order_list that is a number or a state that is text,
// gets the network tip; a service error shows its own text; an object without order_list is an
// empty list and no tip.
TEST_F(DialogsTest, OrderQueryFailuresShowATipAndAnEmptyList) {
    struct Case {
        core::MsgResult result;
        const char* tip;
    } cases[] = {
        {dlgtest::io_failure(), "网络故障，请稍后尝试！"},
        {dlgtest::service_error("未登录"), "未登录"},
        {dlgtest::ok_result(util::Json{{"order_list", 5}}), "网络故障，请稍后尝试！"},
        {dlgtest::ok_result(util::Json{{"order_list", {{{"order_state", "paid"}}}}}),
         "网络故障，请稍后尝试！"},
        {dlgtest::ok_result(util::Json::object()), nullptr},
    };
    for (auto& k : cases) {
        fake_->requests.clear();
        fake_->tips.clear();
        run_steps({
            [&] { fake_->complete(0, k.result); },
            [&] {
                CWindowWnd* w = wnd("OrderInfoWnd");
                auto* panel = dynamic_cast<CContainerUI*>(dlgtest::control(w, "order_panel"));
                EXPECT_EQ(panel->GetCount(), 0);
                if (k.tip != nullptr) {
                    EXPECT_EQ(fake_->tips, std::vector<std::string>{k.tip});
                } else {
                    EXPECT_TRUE(fake_->tips.empty());
                }
                click(w, "close_btn");
            },
        });
        OrderInfoWnd orders_wnd;
        EXPECT_EQ(run_dialog(orders_wnd, kNoWindow), 0);
    }
    // An answer after the window closed is freed without a delivery.
    fake_->requests.clear();
    run_steps({[&] { click(wnd("OrderInfoWnd"), "close_btn"); }});
    OrderInfoWnd orders_wnd;
    EXPECT_EQ(run_dialog(orders_wnd, kNoWindow), 0);
    // Answering the closed window's query leaves nothing for Pump to run.
    fake_->complete(0, dlgtest::ok_result(util::Json{{"order_list", util::Json::array()}}));
    EXPECT_FALSE(MessageLoop::instance().Pump());
}

// ---- Feedback

TEST_F(DialogsTest, FeedbackChecksItsFieldsAndSendsTheChosenCategory) {
    // The session supplies the number, sent in phone_narrow as stored.
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 0, 0, 0);
    struct Case {
        const char* option;  // clicked before submitting; null: the preset's
        const char* category;
    } cases[] = {{nullptr, "问题反馈"},
                 {"game_suggest_feed_back", "游戏推荐"},
                 {"other_feed_back", "其他反馈"},
                 {"problem_feed_back", "问题反馈"}};
    std::vector<std::function<void()>> steps;
    steps.push_back([&] {
        CWindowWnd* w = wnd("FeedBackWnd");
        EXPECT_TRUE(selected(w, "problem_feed_back"));
        auto* info = dynamic_cast<CEditUI*>(dlgtest::control(w, "feed_back_info"));
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(info->IsMultiLine());
        EXPECT_EQ(info->GetPromptText(), "在此处反馈信息或者留下你宝贵的意见吧！");
        // The first click with nothing filled tips the content; after the content is typed, the
        // contact; still no request goes out.
        click(w, "submit_btn");
        type(w, "feed_back_info", "卡顿");
        click(w, "submit_btn");
        EXPECT_EQ(fake_->tips,
                  (std::vector<std::string>{"请填写反馈信息内容！", "请留下您的联系方式吧！"}));
        EXPECT_TRUE(fake_->requests.empty());
        type(w, "contact_info", "qq 12345");
    });
    // Each case submits again before any answer, so requests pile up: case i is request i and
    // carries the category picked last, the preset 问题反馈 when nothing was clicked.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        steps.push_back([&, i] {
            CWindowWnd* w = wnd("FeedBackWnd");
            if (cases[i].option != nullptr)
                click(w, cases[i].option);
            click(w, "submit_btn");
            ASSERT_EQ(fake_->requests.size(), i + 1);
            const dlgtest::Request& r = fake_->requests[i];
            EXPECT_EQ(r.info_type, cases[i].category) << i;
            EXPECT_EQ(r.phone_narrow, "13800138000");
            EXPECT_EQ(r.contact, "qq 12345");
            EXPECT_EQ(r.feed_back, "卡顿");
        });
    }
    // Answers in order: a service error tips 反馈失败！ error: with its text, an I/O failure tips
    // 通讯故障!, and the window stays open until the success to request 2 closes it with 1.
    steps.push_back([&] { fake_->complete(0, dlgtest::service_error("太长")); });
    steps.push_back([&] { fake_->complete(1, dlgtest::io_failure()); });
    steps.push_back([&] {
        EXPECT_NE(open_wnd("FeedBackWnd"), nullptr);  // still open for another try
        fake_->complete(2, dlgtest::ok_result());
    });
    run_steps(steps);
    EXPECT_EQ(show_feed_back_wnd(0), 1);
    EXPECT_EQ(fake_->tips,
              (std::vector<std::string>{"请填写反馈信息内容！", "请留下您的联系方式吧！",
                                        "反馈失败！ error:太长", "通讯故障!",
                                        "反馈成功，我们将尽快联系您！"}));

    // A game suggestion: its option and placeholder; the close button gives 2.
    run_steps({[&] {
        CWindowWnd* w = wnd("FeedBackWnd");
        EXPECT_TRUE(selected(w, "game_suggest_feed_back"));
        EXPECT_FALSE(selected(w, "problem_feed_back"));
        EXPECT_EQ(dynamic_cast<CEditUI*>(dlgtest::control(w, "feed_back_info"))->GetPromptText(),
                  "在此处写下您推荐的游戏名称和相关信息吧！");
        click(w, "close_btn");
    }});
    EXPECT_EQ(show_feed_back_wnd(FeedBackWnd::kGameSuggestion), 2);
}

// Tab goes through each window in the order it reads: row by row from the
// top, left to right within a row, round at the end; the caption's close
// button, which Escape clicks, is no stop. The feedback window by its keys:
// from the box where it opens on to the contact and 提交, then round to the
// three categories at its top and back to the box.
TEST_F(DialogsTest, TabFollowsTheOrderEachWindowReads) {
    // A session and one notice are set so the user-info and notice windows have rows in them.
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 100, 0, 0);
    fake_->notices_.notices = {{"维护公告", "https://example.com/a", "2026-12-01"}};
    // An owner, as the main window is: a pop-up opens on its first edit.
    class Owner : public CWindowWnd {
        std::string GetWindowClassName() const override { return "MainWnd"; }
    } owner;
    // Creating the owner gives main_wnd_hwnd a real handle; both are undone at the end.
    main_wnd_hwnd = owner.Create(kNoWindow, "", 0, 0);
    struct Case {
        const char* cls;
        std::function<int()> open;
    } cases[] = {
        {"AccountWnd", [] { return run_account_wnd(kNoWindow); }},
        {"UserInfoWnd", [] { return run_user_info_wnd(kNoWindow); }},
        {"FeedBackWnd", [] { return show_feed_back_wnd(0); }},
        {"FirstMainCloseWnd", [] { return run_first_main_close_wnd(kNoWindow); }},
        {"SystemSetWnd", [] { return run_system_set_wnd(kNoWindow); }},
        {"GameStartPathWnd", [] { return show_game_start_path_wnd(3, kNoWindow); }},
        {"NoticeInfoWnd", [] { return run_notice_info_wnd(kNoWindow); }},
        {"OrderInfoWnd",
         [] {
             OrderInfoWnd w;
             return run_dialog(w, kNoWindow);
         }},
        {"AboutWnd",
         [] {
             AboutWnd w("1.0.1");
             return run_dialog(w, kNoWindow);
         }},
        {"TipWnd",
         [] {
             return show_tip(true, true, kNoWindow, false, nullptr, u"确定吗？", "确定", "取消");
         }},
    };
    std::vector<std::string> feedback;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cls);
        run_steps({[&] {
            CWindowWnd* w = wnd(k.cls);
            ASSERT_NE(w, nullptr);
            CPaintManagerUI* pm = w->GetPaintManager();
            // Every tab stop must lie below the scaled caption bottom, and each must follow the
            // one before it: when their vertical ranges overlap they are a row and the new one
            // must lie further right, else it must start lower. A stop at top 30 after one
            // spanning 10 to 40 counts as the same row.
            const std::vector<CControlUI*> stops = pm->TabOrder();
            const int caption = pm->Scale(pm->GetCaptionRect().bottom);
            for (std::size_t i = 0; i < stops.size(); ++i) {
                const Rect b = stops[i]->GetPos();
                EXPECT_GE(b.top, caption) << stops[i]->GetName() << " is in the caption";
                if (i == 0)
                    continue;
                const Rect a = stops[i - 1]->GetPos();
                const bool same_row = b.top < a.bottom && a.top < b.bottom;
                EXPECT_TRUE(same_row ? b.left > a.left : b.top > a.top)
                    << stops[i]->GetName() << " after " << stops[i - 1]->GetName();
            }
            if (std::string(k.cls) == "FeedBackWnd") {
                feedback.push_back(pm->GetFocus() != nullptr ? pm->GetFocus()->GetName() : "");
                // The opening focus, six Tabs and one Shift+Tab are recorded; Shift+Tab from
                // feed_back_info goes back to other_feed_back.
                for (int i = 0; i < 6; ++i) {
                    w->SendMessage(WM_KEYDOWN, KEY_TAB, 0);
                    feedback.push_back(pm->GetFocus() != nullptr ? pm->GetFocus()->GetName() : "");
                }
                w->SendMessage(WM_KEYDOWN, KEY_ISO_LEFT_TAB, KEYMOD_SHIFT);
                feedback.push_back(pm->GetFocus()->GetName());
            }
            // Escape is tried first; a window it left open gets a posted WM_CLOSE, so the run ends
            // either way and the check below only asks that the window has gone.
            w->SendMessage(WM_KEYDOWN, KEY_ESCAPE, 0);
            // Windows whose Escape only closes through their caption button.
            if (open_wnd(k.cls) != nullptr)
                w->PostMessage(WM_CLOSE, 0);
        }});
        // The result is ignored: only that the window is gone after the run matters here.
        k.open();
        EXPECT_EQ(open_wnd(k.cls), nullptr);
    }
    EXPECT_EQ(feedback,
              (std::vector<std::string>{"feed_back_info", "contact_info", "submit_btn",
                                        "problem_feed_back", "game_suggest_feed_back",
                                        "other_feed_back", "feed_back_info", "other_feed_back"}));
    main_wnd_hwnd = kNoWindow;
    owner.DestroyWindow();
}

// ---- First close, settings

TEST_F(DialogsTest, FirstCloseCountsAsHideAndFollowsTheChoice) {
    // A stored -1 is replaced by 0, hide, as soon as the window opens, before any click; the cases
    // then leave hide, switch to exit, or switch to exit and back, and ok_btn returns 1.
    struct Case {
        const char* click;
        std::int32_t stored;
    } cases[] = {{nullptr, 0}, {"main_close_exit", 1}, {"main_close_hide", 0}};
    for (const Case& k : cases) {
        fake_->store_.set_main_close_exit(-1);
        run_steps({[&] {
            CWindowWnd* w = wnd("FirstMainCloseWnd");
            EXPECT_TRUE(selected(w, "main_close_hide"));
            EXPECT_EQ(fake_->store_.get_main_close_exit(), 0);
            if (k.click != nullptr) {
                click(w, "main_close_exit");
                if (std::string(k.click) == "main_close_hide")
                    click(w, "main_close_hide");
            }
            click(w, "ok_btn");
        }});
        EXPECT_EQ(run_first_main_close_wnd(kNoWindow), 1);
        // Saved: a store reading the same file agrees.
        core::UserDataStore reread([f = fake_->folder] { return f; });
        reread.load();
        EXPECT_EQ(reread.get_main_close_exit(), k.stored);
    }
}

// For each window and starting state, clicking the box calls the matching operation once, setting
// when it was off and removing when it was on; both fail, so the box goes back to its old state
// and the failure text is logged.
TEST_F(DialogsTest, AutoStartFailureSetsTheBoxBackOnce) {
    struct Case {
        const char* window;
        bool was_on;
    } cases[] = {{"FirstMainCloseWnd", false},
                 {"FirstMainCloseWnd", true},
                 {"SystemSetWnd", false},
                 {"SystemSetWnd", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.window) + (k.was_on ? " on" : " off"));
        fake_->auto_start = k.was_on;
        fake_->set_auto_ok = fake_->remove_auto_ok = false;
        fake_->set_auto_calls = fake_->remove_auto_calls = 0;
        test_log::LogMark mark;
        run_steps({[&] {
            CWindowWnd* w = wnd(k.window);
            EXPECT_EQ(selected(w, "auto_start"), k.was_on);
            click(w, "auto_start");
            EXPECT_EQ(selected(w, "auto_start"), k.was_on);  // set back
            // A close code of 7 comes back from the run unchanged.
            w->PostMessage(WM_CLOSE, 7);
        }});
        if (std::string(k.window) == "SystemSetWnd")
            EXPECT_EQ(run_system_set_wnd(kNoWindow), 7);
        else
            EXPECT_EQ(run_first_main_close_wnd(kNoWindow), 7);
        EXPECT_EQ(fake_->set_auto_calls, k.was_on ? 0 : 1);
        EXPECT_EQ(fake_->remove_auto_calls, k.was_on ? 1 : 0);
        EXPECT_TRUE(mark.has(k.was_on ? "移除自启动设置失败" : "自启动设置失败"));
    }
    // Succeeding: the box keeps the user's choice.
    fake_->auto_start = false;
    fake_->set_auto_ok = true;
    run_steps({[&] {
        CWindowWnd* w = wnd("SystemSetWnd");
        click(w, "auto_start");
        EXPECT_TRUE(selected(w, "auto_start"));
        click(w, "close_btn");
    }});
    // Here close_btn on the settings window gives 2.
    EXPECT_EQ(run_system_set_wnd(kNoWindow), 2);
}

// Stored choices map onto the options: close_exit -1 ticks neither hide nor exit; tip 0 ticks
// acc_option_1, 1 ticks acc_option_2, and any other value, 2 or 5 here, ticks acc_option_3.
TEST_F(DialogsTest, SettingsShowTheStoredChoicesAndKeepChanges) {
    struct Case {
        std::int32_t close_exit;
        std::int32_t tip;
        bool hide, exit;
        const char* option;
    } cases[] = {{-1, 5, false, false, "acc_option_3"},
                 {0, 0, true, false, "acc_option_1"},
                 {1, 1, false, true, "acc_option_2"},
                 {1, 2, false, true, "acc_option_3"}};
    for (const Case& k : cases) {
        fake_->store_.set_main_close_exit(k.close_exit);
        fake_->store_.set_acc_show_close_process_tip(k.tip);
        run_steps({[&] {
            CWindowWnd* w = wnd("SystemSetWnd");
            EXPECT_EQ(selected(w, "main_close_hide"), k.hide) << k.close_exit;
            EXPECT_EQ(selected(w, "main_close_exit"), k.exit) << k.close_exit;
            for (const char* o : {"acc_option_1", "acc_option_2", "acc_option_3"})
                EXPECT_EQ(selected(w, o), std::string(o) == k.option) << k.tip << o;
            click(w, "close_btn");
        }});
        EXPECT_EQ(run_system_set_wnd(kNoWindow), 2);
        // Opening changed nothing.
        EXPECT_EQ(fake_->store_.get_main_close_exit(), k.close_exit);
    }
    // Changes are in the file at once: nothing else saves before the exit.
    auto reread = [&] {
        // A fresh store over the same folder on each call, so the checks read the file, not the
        // fake's store in memory.
        auto store = std::make_unique<core::UserDataStore>([f = fake_->folder] { return f; });
        store->load();
        return store;
    };
    run_steps({[&] {
        CWindowWnd* w = wnd("SystemSetWnd");
        click(w, "acc_option_1");
        click(w, "close_btn");
    }});
    EXPECT_EQ(run_system_set_wnd(kNoWindow), 2);
    // The last case left close_exit at 1; picking acc_option_1 writes tip 0 and keeps it.
    EXPECT_EQ(reread()->get_acc_show_close_process_tip(), 0);
    EXPECT_EQ(reread()->get_main_close_exit(), 1);
    run_steps({[&] {
        CWindowWnd* w = wnd("SystemSetWnd");
        click(w, "main_close_hide");
        click(w, "close_btn");
    }});
    EXPECT_EQ(run_system_set_wnd(kNoWindow), 2);
    EXPECT_EQ(reread()->get_main_close_exit(), 0);
}

// ---- Start path

TEST_F(DialogsTest, StartPathShowsStoresAndTakesTheChosenFile) {
    // Start paths are kept per area, here area 7.
    fake_->store_.set_area_game_start_path(7, "/opt/games/old.sh");
    run_steps({[&] {
        CWindowWnd* w = wnd("GameStartPathWnd");
        EXPECT_EQ(text_of(w, "start_path_edit"), "/opt/games/old.sh");
        // A cancelled chooser changes nothing; a chosen file fills the edit
        // but is stored only by OK.
        click(w, "choose_file_btn");
        EXPECT_EQ(text_of(w, "start_path_edit"), "/opt/games/old.sh");
        fake_->chosen = "/opt/games/新游戏/run.sh";
        click(w, "choose_file_btn");
        EXPECT_EQ(text_of(w, "start_path_edit"), "/opt/games/新游戏/run.sh");
        EXPECT_EQ(fake_->store_.get_area_game_start_path(7), "/opt/games/old.sh");
        click(w, "close_btn");
    }});
    EXPECT_EQ(show_game_start_path_wnd(7, kNoWindow), 2);
    // Two chooser calls, one per click, and the stored path unchanged after close_btn's 2.
    EXPECT_EQ(fake_->choose_calls, 2);
    EXPECT_EQ(fake_->store_.get_area_game_start_path(7), "/opt/games/old.sh");

    run_steps({[&] {
        CWindowWnd* w = wnd("GameStartPathWnd");
        // An emptied edit confirmed with OK stores the empty path and returns 1; the reread shows
        // it reached the file.
        type(w, "start_path_edit", "");
        click(w, "ok_btn");
    }});
    EXPECT_EQ(show_game_start_path_wnd(7, kNoWindow), 1);
    core::UserDataStore reread([f = fake_->folder] { return f; });
    reread.load();
    EXPECT_EQ(reread.get_area_game_start_path(7), "");
}

// ---- Notices

TEST_F(DialogsTest, NoticesShowReadStateAndIgnoreAllMarksExactlyTheShownOnes) {
    // Three notices with the second already read; slots notice0 to notice5 exist and only the
    // first three show.
    fake_->notices_.notices = {{"维护公告", "https://example.com/a", "2026-12-01"},
                               {"新游上线", "https://example.com/b", "2026-12-02"},
                               {"活动", "https://example.com/c", "2026-12-03"}};
    fake_->notices_.set_notice_read("新游上线");
    run_steps({[&] {
        CWindowWnd* w = wnd("NoticeInfoWnd");
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(visible(w, "notice" + std::to_string(i)), i < 3) << i;
        // A row's text is the date, five spaces, then the title; unread rows use the first colour,
        // read rows the second.
        EXPECT_EQ(text_of(w, "notice0"), "2026-12-01     维护公告");
        EXPECT_EQ(text_color(w, "notice0"), 0xFFFFFFFFu);
        EXPECT_EQ(text_color(w, "notice1"), 0xFF898F9Au);
        // Ignore all greys every shown row, posts one message of value 1144, opens no link, and
        // writes each title as read to the file.
        click(w, "ignore_all_btn");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(text_color(w, "notice" + std::to_string(i)), 0xFF898F9Au);
        click(w, "close_btn");
    }});
    EXPECT_EQ(run_notice_info_wnd(kNoWindow), 0);
    EXPECT_EQ(fake_->posted, std::vector<std::uint32_t>{1144});
    EXPECT_TRUE(fake_->opened.empty());
    core::UserDataStore reread([f = fake_->folder] { return f; });
    reread.load();
    for (const char* t : {"维护公告", "新游上线", "活动"})
        EXPECT_TRUE(reread.is_notice_read(t)) << t;

    // Only the first six are shown and marked.
    fake_->notices_.notices.clear();
    // Seven notices: only six fit, so ignore all marks n5 but leaves n6 unread.
    for (int i = 0; i < 7; ++i)
        fake_->notices_.notices.push_back({"n" + std::to_string(i), "https://x/", "2026-12-01"});
    run_steps({[&] {
        CWindowWnd* w = wnd("NoticeInfoWnd");
        EXPECT_TRUE(visible(w, "notice5"));
        click(w, "ignore_all_btn");
        click(w, "close_btn");
    }});
    EXPECT_EQ(run_notice_info_wnd(kNoWindow), 0);
    EXPECT_TRUE(fake_->store_.is_notice_read("n5"));
    EXPECT_FALSE(fake_->store_.is_notice_read("n6"));
}

// A notice whose link the desktop cannot open (no browser) gives its address
// in a tip over the notice window, at each click; it still counts as read.
TEST_F(DialogsTest, NoticeLinkWithoutABrowserGivesItsAddress) {
    const std::string link = "https://no-browser.example/center/notice/1";
    fake_->notices_.notices = {{"维护公告", link, "2026-12-01"}};
    WindowHandle notice_wnd = kNoWindow;
    run_steps({[&] {
        CWindowWnd* w = wnd("NoticeInfoWnd");
        notice_wnd = w->GetHWND();
        // Two clicks make two attempts to open the link, each followed by a tip with the address
        // owned by the notice window and one posted 1144; the window stays open.
        click(w, "notice0");
        click(w, "notice0");
        EXPECT_NE(open_wnd("NoticeInfoWnd"), nullptr);  // stays open
        click(w, "close_btn");
    }});
    EXPECT_EQ(run_notice_info_wnd(kNoWindow), 0);
    EXPECT_EQ(fake_->opened, std::vector<std::string>(2, link));
    EXPECT_EQ(fake_->tips,
              std::vector<std::string>(2, "无法打开链接，请在浏览器中打开以下地址：\n" + link));
    EXPECT_EQ(fake_->tip_owners, std::vector<WindowHandle>(2, notice_wnd));
    EXPECT_TRUE(fake_->store_.is_notice_read("维护公告"));
    EXPECT_EQ(fake_->posted, (std::vector<std::uint32_t>{1144, 1144}));
}

TEST_F(DialogsTest, NoticeLinksOpenOnlyOnTheWebButEveryClickMarksRead) {
    struct Case {
        const char* link;
        bool opened;
    } cases[] = {{"https://example.com/n?id=1", true},
                 {"HTTP://example.com/", true},
                 {"file:///etc/passwd", false},
                 {"/usr/bin/xterm", false},
                 {"javascript:alert(1)", false},
                 {"smb://host/share", false},
                 {"https://", false}};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        fake_->notices_.notices.push_back({"t" + std::to_string(i), cases[i].link, "2026-12-01"});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].link);
        fake_->opened.clear();
        fake_->posted.clear();
        // The first six are in the window; the rest go through the same rule.
        if (i < 6) {
            run_steps({[&, i] {
                CWindowWnd* w = wnd("NoticeInfoWnd");
                click(w, "notice" + std::to_string(i));
                EXPECT_EQ(text_color(w, "notice" + std::to_string(i)), 0xFF898F9Au);
                EXPECT_NE(open_wnd("NoticeInfoWnd"), nullptr);  // stays open
                click(w, "close_btn");
            }});
            EXPECT_EQ(run_notice_info_wnd(kNoWindow), 0);
            EXPECT_TRUE(fake_->store_.is_notice_read("t" + std::to_string(i)));
            EXPECT_EQ(fake_->posted, std::vector<std::uint32_t>{1144});
        } else {
            // The seventh link has no slot, so it goes straight to open_notice_link.
            open_notice_link(kNoWindow, cases[i].link);
        }
        EXPECT_EQ(fake_->opened.size(), cases[i].opened ? 1u : 0u);
    }
}

}  // namespace
