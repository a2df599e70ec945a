// The account window: sign-in, registration and password change with an SMS
// check code.
#pragma once

#include <cstdint>
#include <string>

#include "vestorila/ui/dialog_support.h"

// The account sent for a typed phone number: "+86" and the number, whose own
// leading "+86" or "0086" (a number typed with its country code) is dropped
// first.
std::string account_with_country_code(const std::string& typed);

class AccountWnd : public DialogWnd {
public:
    // Results of the four requests; the first parameter's payload is a heap
    // copy of the request's MsgResult.
    static constexpr std::uint32_t WM_LOGIN_RESULT = 3125;
    static constexpr std::uint32_t WM_REGISTER_RESULT = 3126;
    static constexpr std::uint32_t WM_MODIFY_PASSWD_RESULT = 3127;
    static constexpr std::uint32_t WM_SEND_CODE_RESULT = 3128;
    // The SMS countdown, every 500 ms.
    static constexpr unsigned TIMER_SMS_COUNTDOWN = 301;
    // How long a sent code blocks the next request.
    static constexpr std::uint64_t kCodeWaitMs = 60000;

    std::string GetWindowClassName() const override { return "AccountWnd"; }
    std::string GetSkinFile() const override { return "AccountWnd/AccountWnd.xml"; }
    std::int64_t HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) override;
    std::int64_t HandleCustomMessage(std::uint32_t msg, std::int64_t w, std::int64_t l,
                                     bool& handled) override;
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    void InitDialog() override;

private:
    struct Panel {
        const char* account;
        const char* passwd;
        const char* kejian;
        const char* check_code;  // null for the login panel
    };
    void show_panel(const char* name);
    void toggle_passwd(int index, const Panel& panel);
    // The panel's account and password, checked for emptiness (a tip when
    // one is empty). The account is the number with "+86" in front
    // (account_with_country_code).
    bool read_account(const Panel& panel, std::string& account, std::string& passwd);
    void on_login();
    void on_register(bool modify);
    void on_get_code(const Panel& panel);
    // The stored send time; one in the future (the clock was set back) is
    // taken as now and stored so, so that no wait is longer than 60 s.
    std::uint64_t send_time();
    void start_sms_countdown();
    void countdown_tick();
    void end_sms_countdown();
    void set_code_buttons(bool enabled, const std::string& text);
    void on_result(std::uint32_t msg, const core::MsgResult& r);

    bool show_passwd_[3] = {false, false, false};
    bool remember_passwd_flag_ = false;
};
