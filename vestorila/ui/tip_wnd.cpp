#include "vestorila/ui/tip_wnd.h"

#include <algorithm>
#include <vector>

#include "uikit/ui_render.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "vestorila/ui/url_open.h"
#include "vestorila/ui/wnd_globals.h"

using uikit::CControlUI;

namespace {

// An ANSI interface text as UTF-16; a text the charset rejects shows as is,
// byte by byte, rather than not at all.
std::u16string ansi_text(const std::string& text) {
    try {
        return util::ansi_to_wide(text);
    } catch (const std::exception&) {
        return std::u16string(text.begin(), text.end());
    }
}

// The runs of text no line should break inside: an address, a path, a
// number, a word of Latin letters; what lies between spaces and the wide
// characters of Chinese text, which a line may break between.
std::vector<std::u16string> unbroken_runs(const std::u16string& text) {
    std::vector<std::u16string> runs;
    std::u16string run;
    for (char16_t c : text) {
        const bool space = c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0x3000;
        if (space || c >= 0x2E80) {
            if (!run.empty())
                runs.push_back(std::move(run));
            run.clear();
        } else {
            run += c;
        }
    }
    if (!run.empty())
        runs.push_back(std::move(run));
    return runs;
}

}  // namespace

TipWnd::TipWnd(std::u16string text, std::u16string ok_text, std::u16string cancel_text,
               bool show_ok, bool show_cancel, bool show_option)
    : text_(std::move(text)),
      ok_text_(std::move(ok_text)),
      cancel_text_(std::move(cancel_text)),
      show_ok_(show_ok),
      show_cancel_(show_cancel),
      show_option_(show_option) {}

TipWnd::~TipWnd() {
    m_pm.RemoveMessageFilter(this);
}

void TipWnd::InitWindow() {
    m_pm.SetDPI(dpi_global);
    m_pm.AddMessageFilter(this);
    // Enter: the confirming button, else the cancelling one; Escape: the
    // close button.
    SetDefaultButtons({"ok_btn", "cansel_btn"});
    SetCancelButtons({"close_btn"});
    CenterWindow();
    SetForeground();

    close_btn_ = m_pm.FindControl("close_btn");
    tip_info_ = m_pm.FindControl("tip_info");
    ok_btn_ = m_pm.FindControl("ok_btn");
    cansel_btn_ = m_pm.FindControl("cansel_btn");
    tip_option_ = dynamic_cast<uikit::CCheckBoxUI*>(m_pm.FindControl("tip_option"));

    if (ok_btn_ != nullptr)
        ok_btn_->SetText(ui_text(ok_text_));
    if (cansel_btn_ != nullptr)
        cansel_btn_->SetText(ui_text(cancel_text_));
    if (tip_option_ != nullptr) {
        tip_option_->Selected(false, false);
        tip_option_->SetVisible(show_option_);
    }
    if (ok_btn_ != nullptr && !show_ok_)
        ok_btn_->SetVisible(false);
    if (cansel_btn_ != nullptr && !show_cancel_)
        cansel_btn_->SetVisible(false);

    if (tip_info_ != nullptr) {
        tip_info_->SetText(ui_text(text_));
        FitText();
    }
}

void TipWnd::FitText() {
    auto* label = dynamic_cast<uikit::CLabelUI*>(tip_info_);
    if (label == nullptr)
        return;
    // The layout's own size is the least; the window's parts other than the
    // text keep their size, the text's box takes what the window gains.
    constexpr uikit::Size kLayoutSize{420, 230};
    const uikit::FontSpec font = m_pm.GetFont(label->GetFont());
    const unsigned style = (label->GetTextStyle() | uikit::DT_WORDBREAK) & ~uikit::DT_SINGLELINE;
    m_pm.SetInitSize(kLayoutSize);
    ResizeClient(m_pm.Scale(kLayoutSize.cx), m_pm.Scale(kLayoutSize.cy));
    m_pm.LayoutIfNeeded();
    const uikit::Rect box = label->TextRect();
    const int other_w = m_pm.Scale(kLayoutSize.cx) - box.width();
    const int other_h = m_pm.Scale(kLayoutSize.cy) - box.height();
    // The work area of the monitor the tip opens on (its owner's).
    const uikit::Rect area = WorkArea();
    // Room for the window manager's frame and a margin round the tip.
    const int max_w = std::max(m_pm.Scale(kLayoutSize.cx), area.width() - m_pm.Scale(48));
    const int max_h = std::max(m_pm.Scale(kLayoutSize.cy), area.height() - m_pm.Scale(48));
    // Wider steps only where the text would make the box tall: a tip reads
    // best at its own width.
    const int comfortable_h = std::min(max_h, m_pm.Scale(400));
    const std::string text = ui_text(text_);
    // An address (or any run without a place to break) stays on one line
    // where the screen holds it: the tip is at least as wide as its widest
    // such run, with a pixel or two for the rounding of the measure. A run
    // longer than the screen makes the tip as wide as the screen allows and
    // breaks where it ends, in as few lines as it can.
    int least_w = m_pm.Scale(kLayoutSize.cx);
    for (const std::u16string& run : unbroken_runs(text_)) {
        const int w = uikit::measure_text(ui_text(run), font).cx + other_w + m_pm.Scale(2);
        least_w = std::max(least_w, std::min(w, max_w));
    }
    int width = m_pm.Scale(kLayoutSize.cx), height = m_pm.Scale(kLayoutSize.cy);
    for (int step : {420, 540, 680, 860, 1100, 1400}) {
        const int w = std::min(max_w, std::max(least_w, m_pm.Scale(step)));
        // A line's worth of room below the last line, which pango's height
        // does not always cover for the fallback fonts of Latin text.
        const int text_h = uikit::measure_text(text, font, style, w - other_w).cy + m_pm.Scale(4);
        width = w;
        height = std::min(max_h, std::max(m_pm.Scale(kLayoutSize.cy), text_h + other_h));
        if (height <= comfortable_h || w == max_w)
            break;
    }
    m_pm.SetInitSize({m_pm.Unscale(width), m_pm.Unscale(height)});
    ResizeClient(width, height);
    m_pm.LayoutIfNeeded();
    // One line stands centred; several read from the left.
    const bool one_line = uikit::measure_text(text, font).cx <= label->TextRect().width() &&
                          text.find('\n') == std::string::npos;
    tip_info_->SetAttribute("align", one_line ? "center" : "left");
    m_pm.LayoutIfNeeded();
    if (!label->TextFits())
        LOG_ERROR("the tip's text does not fit the screen: %zu characters", text_.size());
}

void TipWnd::OnDPIChanged() {
    FitText();
}

std::int64_t TipWnd::HandleCustomMessage(std::uint32_t msg, std::int64_t wParam,
                                         std::int64_t lParam, bool& handled) {
    // Ctrl+C copies the whole message, as desktop message boxes do: a
    // command or an address in it is pasted where it is needed.
    if (msg == uikit::WM_KEYDOWN && (lParam & uikit::KEYMOD_CONTROL) != 0 &&
        (wParam == 'c' || wParam == 'C' || wParam == uikit::KEY_INSERT)) {
        uikit::set_clipboard_text(ui_text(text_));
        handled = true;
        return 0;
    }
    return WndDPI::HandleCustomMessage(msg, wParam, lParam, handled);
}

void TipWnd::Notify(uikit::TNotifyUI& msg) {
    if (uikit::equals_ignore_case(msg.sType, "click") && msg.pSender != nullptr) {
        const std::string& name = msg.pSender->GetName();
        if (name == "close_btn") {
            PostMessage(uikit::WM_CLOSE, 5);
        } else if (name == "ok_btn") {
            PostMessage(uikit::WM_CLOSE, 1);
        } else if (name == "cansel_btn") {
            PostMessage(uikit::WM_CLOSE, 2);
        }
    }
    WndDPI::Notify(msg);
}

bool TipWnd::option_checked() const {
    return tip_option_ != nullptr && tip_option_->IsSelected();
}

int show_tip(bool show_confirm, bool show_cancel, uikit::WindowHandle parent, bool show_option,
             bool* option_result, const std::u16string& text, const std::string& confirm_text,
             const std::string& cancel_text) {
    int result = 0;
    uikit::MessageLoop::instance().RunOnLoopThread([&] {
        TipWnd tip(text, ansi_text(confirm_text), ansi_text(cancel_text), show_confirm, show_cancel,
                   show_option);
        uikit::WindowHandle owner = parent != uikit::kNoWindow ? parent : main_wnd_hwnd.load();
        if (tip.Create(owner, "", uikit::WS_POPUP | uikit::WS_VISIBLE, uikit::WS_EX_TOOLWINDOW) ==
            uikit::kNoWindow) {
            LOG_ERROR("the tip window cannot be created");
            result = 0;
            return;
        }
        tip.CenterWindow();
        result = tip.ShowModal();
        if (option_result != nullptr)
            *option_result = tip.option_checked();
        tip.DestroyWindow();
    });
    return result;
}

int show_start_message(const std::u16string& text) {
    TipWnd tip(text, u"确定", u"", true, false, false);
    if (tip.Create(uikit::kNoWindow, "Vestorila", uikit::WS_POPUP | uikit::WS_VISIBLE,
                   uikit::WS_EX_TOPMOST) == uikit::kNoWindow) {
        LOG_ERROR("the start message cannot be shown");
        return 0;
    }
    tip.CenterWindow();
    const int result = tip.ShowModal();
    tip.DestroyWindow();
    return result;
}

int text_width(const std::u16string& text, const std::u16string& face, int height) {
    return uikit::text_cell_width(ui_text(text), ui_text(face), height);
}

AboutWnd::AboutWnd(std::string client_version) : client_version_(std::move(client_version)) {}

void AboutWnd::InitWindow() {
    m_pm.SetDPI(dpi_global);
    // "版本：%s" into a text of at most 99 characters.
    std::u16string text = ansi_text("版本：" + client_version_);
    if (text.size() > 99) {
        text.resize(99);
        if (text.back() >= 0xD800 && text.back() < 0xDC00)
            text.pop_back();
    }
    if (CControlUI* label = m_pm.FindControl("version_lable")) {
        label->SetText(ui_text(text));
    }
    // Without a web site the links would open nothing: they are not shown.
    if (site_url().empty()) {
        LOG_INFO("the setting site_url is not set: the About window shows no links");
        for (const char* name : {"domain_btn", "company_btn"})
            if (CControlUI* link = m_pm.FindControl(name))
                link->SetVisible(false);
    }
    SetDefaultButtons({"close_btn"});
    SetCancelButtons({"close_btn"});
    CenterWindow();
    SetForeground();
}

std::string AboutWnd::site_url() {
    return util::program_setting("site_url").value_or("");
}

void AboutWnd::OnClick(uikit::TNotifyUI& msg) {
    if (msg.pSender == nullptr)
        return;
    const std::string& name = msg.pSender->GetName();
    if (name == "close_btn") {
        Close(1);
    } else if (name == "domain_btn" || name == "company_btn") {
        std::string url = site_url();
        if (url.empty()) {
            LOG_ERROR("the setting site_url is not set: no web site to open");
            return;
        }
        open_link(GetHWND(), url);
    }
}
