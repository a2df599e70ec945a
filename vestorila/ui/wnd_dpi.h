// The common base of the program's windows: the window class name is the
// class's own, the layout is "<Class>/<Class>.xml" in the skin, and the
// window follows DPI changes (WM_DPICHANGED and the DPI buttons), calling
// OnDPIChanged; after WM_DPICHANGED it is kept inside its screen's work area
// (CWindowWnd::KeepInWorkArea).
#pragma once

#include <string>

#include "uikit/ui_window.h"

class WndDPI : public uikit::WindowImplBase {
public:
    std::int64_t HandleCustomMessage(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                     bool& bHandled) override;
    void Notify(uikit::TNotifyUI& msg) override;
    std::string GetSkinFolder() const override { return "skin"; }
};

// UTF-16 interface text as the kit's UTF-8 (the kit's one conversion).
using uikit::ui_text;
using uikit::ui_text16;

// The DPI of a control named "DPI96" ... "DPI192"; 0 for any other name.
int dpi_of_button(const std::string& name);
