#include "vestorila/ui/youxiexframent.h"

#include "uikit/ui_builder.h"
#include "uikit/ui_manager.h"
#include "utilities/util/util_log.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/window_openers.h"

YouXiExFrament::~YouXiExFrament() {
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void YouXiExFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    pm_ = pm;
    pm_->AddNotifier(this);
    SetBkColor(0);
    SetFloat(false);
    uikit::CDialogBuilder builder;
    if (builder.Create("MainWnd/ex_frament.xml", nullptr, pm_, this) == nullptr)
        LOG_ERROR("MainWnd/ex_frament.xml cannot be built");
    game_container_ =
        dynamic_cast<uikit::CContainerUI*>(pm_->FindSubControlByName(this, "game_container"));
    game_title_ = pm_->FindSubControlByName(this, "game_title");
    tip_container_ = pm_->FindSubControlByName(this, "tip_container");
    feed_back_btn_ = pm_->FindSubControlByName(this, "feed_back_btn");
    if (game_container_ != nullptr)
        game_container_->SetVisible(true);
    if (game_title_ != nullptr)
        game_title_->SetVisible(false);
    if (tip_container_ != nullptr)
        tip_container_->SetVisible(false);
    if (feed_back_btn_ != nullptr)
        feed_back_btn_->SetCursor(uikit::CURSOR_HAND);
}

void YouXiExFrament::Notify(uikit::TNotifyUI& msg) {
    if (msg.pSender == nullptr || msg.pSender != feed_back_btn_)
        return;
    if (uikit::equals_ignore_case(msg.sType, "click") && owner_ != nullptr)
        owner_->show_feed_back_wnd();
}

void YouXiExFrament::clear() {
    if (game_container_ != nullptr)
        game_container_->RemoveAll();
    next_index_ = 0;
}

void YouXiExFrament::show_game_list() {
    if (games.empty() && mode == 2) {
        if (game_container_ != nullptr)
            game_container_->SetVisible(false);
        if (tip_container_ != nullptr)
            tip_container_->SetVisible(true);
    } else {
        if (tip_container_ != nullptr)
            tip_container_->SetVisible(false);
        if (game_container_ != nullptr) {
            game_container_->SetVisible(true);
            game_container_->SetScrollPos({0, 0});
        }
        next_index_ = 0;
        // The card rows are added here once the game card control exists.
    }
    if (game_title_ != nullptr) {
        game_title_->SetVisible(mode == 0);
        if (mode == 0)
            game_title_->SetText("我的游戏");
    }
}
