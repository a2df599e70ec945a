#include "vestorila/ui/shouyeframent.h"

#include "uikit/ui_manager.h"

ShouYeFrament::~ShouYeFrament() {
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void ShouYeFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    pm_ = pm;
    pm_->AddNotifier(this);
    SetBkColor(0);
}

void ShouYeFrament::Notify(uikit::TNotifyUI&) {}

void ShouYeFrament::add_game_card(const model::GameInfo& game, bool) {
    for (const model::GameInfo* g : my_games)
        if (g != nullptr && g->game_id == game.game_id)
            return;
    my_games.insert(my_games.begin(), &game);
}
