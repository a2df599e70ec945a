#include "vestorila/ui/wnd_dpi.h"

#include "vestorila/ui/wnd_globals.h"

std::string ui_text(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

int dpi_of_button(const std::string& name) {
    static const struct {
        const char* name;
        int dpi;
    } kButtons[] = {
        {"DPI96", 96}, {"DPI120", 120}, {"DPI144", 144}, {"DPI168", 168}, {"DPI192", 192}};
    for (const auto& b : kButtons) {
        if (name == b.name)
            return b.dpi;
    }
    return 0;
}

std::int64_t WndDPI::HandleCustomMessage(std::uint32_t uMsg, std::int64_t wParam,
                                         std::int64_t lParam, bool& bHandled) {
    if (uMsg == uikit::WM_DPICHANGED) {
        int dpi = static_cast<int>(wParam & 0xFFFF);
        dpi_global = dpi;
        m_pm.SetDPI(dpi);
        m_pm.ResetDPIAssets();
        // The second parameter points at the suggested window rectangle.
        if (lParam != 0)
            MoveWindow(*reinterpret_cast<const uikit::Rect*>(lParam));
        if (m_pm.GetRoot() != nullptr)
            m_pm.GetRoot()->NeedUpdate();
        bHandled = false;
        OnDPIChanged();
    }
    return uikit::WindowImplBase::HandleCustomMessage(uMsg, wParam, lParam, bHandled);
}

void WndDPI::Notify(uikit::TNotifyUI& msg) {
    if (msg.pSender != nullptr) {
        // The window's own scale only; windows opened later keep dpi_global.
        if (int dpi = dpi_of_button(msg.pSender->GetName()))
            m_pm.SetDPI(dpi);
    }
    uikit::WindowImplBase::Notify(msg);
}
