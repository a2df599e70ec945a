/*
 * Drives the account dialog, whose sign-in, registration and password-change panels share one
 * layout with one panel visible at a time. Notify routes clicks by control name to handlers that
 * read and check a panel's fields, then send a request through dialog_services() tagged with the
 * window handle and a post_back message id. Each answer comes back as one of the four custom
 * messages, is taken with take_result and is acted on in on_result. The SMS wait lives in the
 * store as a send time, and every timer tick recomputes the remaining seconds from it, so a wait
 * begun before the window closed resumes when it reopens.
 */
#include "vestorila/ui/account_wnd.h"

#include <cstdio>
#include <string_view>

#include "utilities/util/util_log.h"
#include "vestorila/core/login_info.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/window_openers.h"

using uikit::CControlUI;
using uikit::CEditUI;

namespace {

// Shown for every transport failure and also for a sign-in answer that cannot be read.
constexpr const char* kNetworkFailure = "网络故障，请稍后尝试！";

// show_panel compares against these names and makes only the matching one visible.
const char* const kPanels[] = {"login_panel", "register_panel", "modify_passwd_panel"};

// Indexed 0 for sign-in, 1 for registration and 2 for password change, the same indices used by
// show_passwd_, on_register and Notify's panel lambda.
constexpr struct {
    const char* account;
    const char* passwd;
    const char* kejian;
    const char* check_code;
} kPanelControls[] = {
    {"login_account", "login_passwd", "login_kejian_btn", nullptr},
    {"register_account", "register_passwd", "register_kejian_btn", "register_check_code"},
    {"modify_passwd_account", "modify_passwd_passwd", "modify_passwd_kejian_btn",
     "modify_passwd_check_code"},
};

}  // namespace

int run_account_wnd(uikit::WindowHandle owner) {
    AccountWnd wnd;
    return run_dialog(wnd, owner);
}

void AccountWnd::InitDialog() {
    // Enter: the button of the panel shown.
    SetDefaultButtons({"login_btn", "register_btn", "modify_passwd_btn"});
    // The remember-password box (its picture and its label) and the
    // show-password buttons tick and untick: Enter over them still signs
    // in, Space toggles them.
    SetToggleButtons({"login_check_box1", "login_check_box2", "login_kejian_btn",
                      "register_kejian_btn", "modify_passwd_kejian_btn"});
    // The dialog always opens on the sign-in panel, whatever panel was shown when it last closed.
    show_panel("login_panel");
    // Every password edit starts masked, matching show_passwd_ being all false.
    for (const auto& p : kPanelControls) {
        if (auto* edit = find_as<CEditUI>(p.passwd))
            edit->SetPasswordMode(true);
    }
    // A countdown started before the window was last closed goes on.
    std::uint64_t sent = send_time();
    // A stored time of 0 means no pending wait. For example, sent at 1000 and now 30000 is before
    // 61000, so the countdown resumes with about 31 s left.
    if (sent != 0 && dialog_services().now_ms() < sent + kCodeWaitMs)
        start_sms_countdown();
}

// A name that matches none of the three hides every panel.
void AccountWnd::show_panel(const char* name) {
    for (const char* p : kPanels) {
        if (CControlUI* c = find(p))
            c->SetVisible(std::string(p) == name);
    }
}

// Each click flips the panel's own flag. The eye image and the masking are both derived from the
// new value, so they stay in step.
void AccountWnd::toggle_passwd(int index, const Panel& panel) {
    show_passwd_[index] = !show_passwd_[index];
    bool visible = show_passwd_[index];
    if (CControlUI* btn = find(panel.kejian))
        btn->SetBkImage(visible ? "AccountWnd/kejian.png" : "AccountWnd/bukejian.png");
    if (auto* edit = find_as<CEditUI>(panel.passwd))
        edit->SetPasswordMode(!visible);
}

// Only one prefix is removed, with "+86" tried before "0086". For example "+8612345", "008612345"
// and "12345" all become "+8612345". substr on a shorter string returns the whole string, so short
// input is compared safely.
std::string account_with_country_code(const std::string& typed) {
    std::string_view number = typed;
    for (std::string_view code : {"+86", "0086"})
        if (number.substr(0, code.size()) == code) {
            number.remove_prefix(code.size());
            break;
        }
    return "+86" + std::string(number);
}

// A missing control reads as empty text and so fails the check. The account is tested before the
// password, so at most one tip appears, and account is written only on success.
bool AccountWnd::read_account(const Panel& panel, std::string& account, std::string& passwd) {
    CControlUI* a = find(panel.account);
    CControlUI* p = find(panel.passwd);
    std::string typed_account = a != nullptr ? a->GetText() : std::string();
    passwd = p != nullptr ? p->GetText() : std::string();
    if (typed_account.empty()) {
        tip(std::string("账号不能为空！"));
        return false;
    }
    if (passwd.empty()) {
        tip(std::string("密码不能为空！"));
        return false;
    }
    account = account_with_country_code(typed_account);
    return true;
}

void AccountWnd::on_login() {
    const auto& c = kPanelControls[0];
    std::string account, passwd;
    if (!read_account({c.account, c.passwd, c.kejian, c.check_code}, account, passwd))
        return;
    DialogServices& s = dialog_services();
    // The flag is stored before sending because on_result reads get_save_passwd to decide whether
    // to save the account.
    s.store().set_save_passwd(remember_passwd_flag_);
    LOG_INFO("sign-in request sent");
    s.phone_num_login(utf16_of_ui(account), utf16_of_ui(passwd),
                      static_cast<std::intptr_t>(GetHWND()), post_back(WM_LOGIN_RESULT));
}

void AccountWnd::on_register(bool modify) {
    // modify selects index 2, otherwise index 1. The password field also serves as the new
    // password.
    const auto& c = kPanelControls[modify ? 2 : 1];
    std::string account, passwd;
    if (!read_account({c.account, c.passwd, c.kejian, c.check_code}, account, passwd))
        return;
    CControlUI* code_edit = find(c.check_code);
    // A missing check-code edit is parsed as empty text.
    std::int32_t code = parse_code(code_edit != nullptr ? code_edit->GetText() : std::string());
    DialogServices& s = dialog_services();
    auto tag = static_cast<std::intptr_t>(GetHWND());
    if (modify) {
        LOG_INFO("password change request sent");
        s.phone_num_modify_passwd(utf16_of_ui(account), utf16_of_ui(passwd), code, tag,
                                  post_back(WM_MODIFY_PASSWD_RESULT));
    } else {
        LOG_INFO("registration request sent");
        s.phone_num_register(utf16_of_ui(account), utf16_of_ui(passwd), code, tag,
                             post_back(WM_REGISTER_RESULT));
    }
}

void AccountWnd::on_get_code(const Panel& panel) {
    std::string account, passwd;
    // read_account also requires the password, so a code cannot be requested until both fields are
    // filled.
    if (!read_account(panel, account, passwd))
        return;
    DialogServices& s = dialog_services();
    s.send_phone_check_code(utf16_of_ui(account), static_cast<std::intptr_t>(GetHWND()),
                            post_back(WM_SEND_CODE_RESULT));
    // The send time is stored before any answer arrives, so the countdown starts at once. A failed
    // answer ends it and clears the time.
    s.store().set_send_check_code_time(s.now_ms());
    start_sms_countdown();
}

// For example, stored 5000 with now at 3000 stores and returns 3000, so the wait ends by 63000.
std::uint64_t AccountWnd::send_time() {
    DialogServices& s = dialog_services();
    std::uint64_t sent = s.store().get_send_check_code_time();
    std::uint64_t now = s.now_ms();
    if (sent > now) {
        LOG_WARN("the code's send time lies in the future: the wait starts now");
        s.store().set_send_check_code_time(now);
        sent = now;
    }
    return sent;
}

void AccountWnd::set_code_buttons(bool enabled, const std::string& text) {
    for (const char* name : {"register_get_check_code", "modify_passwd_get_check_code"}) {
        if (CControlUI* b = find(name)) {
            b->SetEnabled(enabled);
            b->SetText(text);
        }
    }
}

void AccountWnd::start_sms_countdown() {
    // "60 S" shows at once. The first tick, 500 ms later, recomputes the text from the stored
    // time.
    set_code_buttons(false, "60 S");
    SetTimer(TIMER_SMS_COUNTDOWN, 500);
}

void AccountWnd::countdown_tick() {
    std::uint64_t sent = send_time();
    std::uint64_t now = dialog_services().now_ms();
    // For example, sent 10000 and now 40500 gives (70000 − 40500) / 1000 = 29, shown as "29 S". At
    // exactly 70000 it shows "0 S", and it ends only once now passes 70000.
    if (now > sent + kCodeWaitMs) {
        end_sms_countdown();
        return;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%u S",
                  static_cast<unsigned>((sent + kCodeWaitMs - now) / 1000));
    set_code_buttons(false, text);
}

void AccountWnd::end_sms_countdown() {
    // Storing 0 is what InitDialog reads as no pending wait.
    set_code_buttons(true, "获取短信");
    dialog_services().store().set_send_check_code_time(0);
    KillTimer(TIMER_SMS_COUNTDOWN);
}

std::int64_t AccountWnd::HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) {
    // The countdown tick is consumed here. Closing kills the timer but keeps the stored time, so a
    // reopened window resumes the wait.
    if (msg == uikit::WM_TIMER && w == TIMER_SMS_COUNTDOWN) {
        countdown_tick();
        return 0;
    }
    if (msg == uikit::WM_CLOSE)
        KillTimer(TIMER_SMS_COUNTDOWN);
    return DialogWnd::HandleMessage(msg, w, l);
}

std::int64_t AccountWnd::HandleCustomMessage(std::uint32_t msg, std::int64_t w, std::int64_t l,
                                             bool& handled) {
    // The range 3125–3128 covers all four result ids. The message still reaches the base handler
    // afterwards.
    if (msg >= WM_LOGIN_RESULT && msg <= WM_SEND_CODE_RESULT) {
        if (std::unique_ptr<core::MsgResult> r = take_result())
            on_result(msg, *r);
    }
    return DialogWnd::HandleCustomMessage(msg, w, l, handled);
}

void AccountWnd::on_result(std::uint32_t msg, const core::MsgResult& r) {
    const core::ServiceError& err = r.response.error_info;
    // A send-code answer takes the last prefix.
    const char* failure_prefix = msg == WM_LOGIN_RESULT           ? "登录失败："
                                 : msg == WM_REGISTER_RESULT      ? "注册失败："
                                 : msg == WM_MODIFY_PASSWD_RESULT ? "修改失败："
                                                                  : "短信发送失败：";
    // A transport error is checked before the service's own error. On a send-code failure the
    // buttons are re-enabled and the stored time is cleared.
    if (r.io_error != 0) {
        if (msg == WM_SEND_CODE_RESULT)
            end_sms_countdown();
        tip(std::string(kNetworkFailure));
        return;
    }
    if (err.error_code != 0) {
        // The prefix is interface text; the service's text is in the ANSI charset.
        tip(failure_prefix + ui_of_ansi(err.error_descripte));
        if (msg == WM_SEND_CODE_RESULT)
            end_sms_countdown();
        return;
    }
    DialogServices& s = dialog_services();
    switch (msg) {
        case WM_LOGIN_RESULT: {
            core::LoginInfo info;
            // An unreadable or incomplete answer leaves the window open with the network-failure
            // tip.
            if (!core::LoginInfo::from_json(r.response.response, info) || !info.complete()) {
                LOG_ERROR("the sign-in answer cannot be read or lacks the account");
                tip(std::string(kNetworkFailure));
                return;
            }
            // The account is saved only if remembering was on when the request was sent.
            if (s.store().get_save_passwd())
                s.store().set_account(info.phone_num, info.passwd_md5);
            // A close with 1 differs from the close button's 0.
            PostMessage(uikit::WM_CLOSE, 1);
            s.session().set_login_info(info.phone_num, info.user_key, info.server_time,
                                       info.user_vip_time, info.vip_type, info.heart_beat_time,
                                       info.last_login_time);
            LOG_INFO("signed in");
            break;
        }
        case WM_REGISTER_RESULT:
        case WM_MODIFY_PASSWD_RESULT:
            tip(std::string(msg == WM_REGISTER_RESULT ? "恭喜您，注册成功" : "恭喜您，修改成功"));
            // After a successful registration or change, the sign-in panel is shown.
            show_panel("login_panel");
            break;
        default:
            break;  // the code is on its way; the countdown runs on
    }
}

void AccountWnd::Notify(uikit::TNotifyUI& msg) {
    // Only clicks with a sender are dispatched. Every notification, clicks included, still reaches
    // DialogWnd::Notify.
    if (uikit::equals_ignore_case(msg.sType, "click") && msg.pSender != nullptr) {
        const std::string& name = msg.pSender->GetName();
        auto panel = [](int i) {
            const auto& c = kPanelControls[i];
            return Panel{c.account, c.passwd, c.kejian, c.check_code};
        };
        if (name == "close_btn") {
            PostMessage(uikit::WM_CLOSE, 0);
        } else if (name == "login_kejian_btn") {
            toggle_passwd(0, panel(0));
        } else if (name == "register_kejian_btn") {
            toggle_passwd(1, panel(1));
        } else if (name == "modify_passwd_kejian_btn") {
            toggle_passwd(2, panel(2));
        } else if (name == "login_check_box1" || name == "login_check_box2") {
            remember_passwd_flag_ = !remember_passwd_flag_;
            if (CControlUI* box = find("login_check_box1"))
                box->SetBkImage(remember_passwd_flag_ ? "AccountWnd/checked.png"
                                                      : "AccountWnd/not_checked.png");
        } else if (name == "login_forget_passwd") {
            show_panel("modify_passwd_panel");
        } else if (name == "login_register") {
            show_panel("register_panel");
        } else if (name == "login_btn") {
            on_login();
        } else if (name == "register_btn") {
            on_register(false);
        } else if (name == "modify_passwd_btn") {
            on_register(true);
        } else if (name == "register_get_check_code") {
            // A code request uses that panel's account and password.
            on_get_code(panel(1));
        } else if (name == "modify_passwd_get_check_code") {
            on_get_code(panel(2));
        }
    }
    DialogWnd::Notify(msg);
}
