#include "vestorila/ui/youxiframent.h"

#include "uikit/ui_manager.h"

YouXiFrament::~YouXiFrament() {
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void YouXiFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    pm_ = pm;
    pm_->AddNotifier(this);
    SetBkColor(0);
}

void YouXiFrament::Notify(uikit::TNotifyUI&) {}
