// The games page: the catalogue's game lists by tab. The main window creates it;
// its content is built by the page's own work.
#pragma once

#include "uikit/ui_container.h"

class MainWnd;

class YouXiFrament : public uikit::CVerticalLayoutUI, public uikit::INotifyUI {
public:
    ~YouXiFrament() override;
    std::string GetClass() const override { return "YouXiFrament"; }

    // Keeps the owner and its paint manager and receives its notifications.
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm);
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    MainWnd* owner_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
};
