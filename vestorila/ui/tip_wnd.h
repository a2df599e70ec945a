// The program's one modal message box, and the About window.
#pragma once

#include <string>

#include "uikit/ui_control.h"
#include "vestorila/ui/wnd_dpi.h"

class TipWnd : public WndDPI {
public:
    TipWnd(std::u16string text, std::u16string ok_text, std::u16string cancel_text, bool show_ok,
           bool show_cancel, bool show_option);
    ~TipWnd() override;

    std::string GetWindowClassName() const override { return "TipWnd"; }
    std::string GetSkinFile() const override { return "TipWnd/TipWnd.xml"; }
    void InitWindow() override;
    void Notify(uikit::TNotifyUI& msg) override;
    std::int64_t HandleCustomMessage(std::uint32_t msg, std::int64_t wParam, std::int64_t lParam,
                                     bool& handled) override;
    void OnDPIChanged() override;

    // The message, as Ctrl+C copies it.
    const std::u16string& text() const { return text_; }

    // Whether "tip_option" is ticked (false without the control).
    bool option_checked() const;

private:
    // Sizes the window to its text: wide enough for its widest run without
    // a place to break (an address), taller, then wider, up to what the
    // screen holds; the text then aligned left when it takes several lines.
    void FitText();

    std::u16string text_;
    std::u16string ok_text_;
    std::u16string cancel_text_;
    bool show_ok_;
    bool show_cancel_;
    bool show_option_;
    uikit::CControlUI* close_btn_ = nullptr;
    uikit::CControlUI* tip_info_ = nullptr;
    uikit::CControlUI* ok_btn_ = nullptr;
    uikit::CControlUI* cansel_btn_ = nullptr;
    uikit::CCheckBoxUI* tip_option_ = nullptr;
    bool option_state_ = false;
};

// Shows a modal TipWnd over parent (the main window when none is given) and
// returns 1 for "ok_btn", 2 for "cansel_btn", 5 for "close_btn", or what the
// close that ended it carried. May be called from any thread: the box runs on
// the interface thread while the caller waits.
int show_tip(bool show_confirm, bool show_cancel, uikit::WindowHandle parent, bool show_option,
             bool* option_result, const std::u16string& text, const std::string& confirm_text,
             const std::string& cancel_text);

// The message of a start that ends before the client runs (another
// instance runs): the program's tip without an owner, its one button
// "确定", titled "Vestorila", kept above the desktop's other windows (the
// other instance's among them) and brought forward with the focus. Runs
// modally on the interface thread; returns what show_tip would.
int show_start_message(const std::u16string& text);

// Width in pixels of text in a font of that face and cell height, normal
// weight; measured without a display.
int text_width(const std::u16string& text, const std::u16string& face, int height);

class AboutWnd : public WndDPI {
public:
    explicit AboutWnd(std::string client_version);
    std::string GetWindowClassName() const override { return "AboutWnd"; }
    std::string GetSkinFile() const override { return "AboutWnd/AboutWnd.xml"; }
    void InitWindow() override;
    void OnClick(uikit::TNotifyUI& msg) override;

    // The service's web site the two links open: the setting "site_url".
    static std::string site_url();

private:
    std::string client_version_;
};
