#include "vestorila/ui/baozangframent.h"

#include "uikit/ui_manager.h"

BaoZangFrament::~BaoZangFrament() {
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void BaoZangFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    pm_ = pm;
    pm_->AddNotifier(this);
    SetBkColor(0);
}

void BaoZangFrament::Notify(uikit::TNotifyUI&) {}
