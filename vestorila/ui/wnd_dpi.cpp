#include "vestorila/ui/wnd_dpi.h"

#include "vestorila/ui/wnd_globals.h"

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
        // A window grown past its screen is drawn smaller and moved in.
        KeepInWorkArea();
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
