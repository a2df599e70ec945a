#include "vestorila/ui/accframent.h"

#include "uikit/ui_manager.h"

AccFrament::~AccFrament() {
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void AccFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    pm_ = pm;
    pm_->AddNotifier(this);
    SetBkColor(0);
}

void AccFrament::Notify(uikit::TNotifyUI&) {}
