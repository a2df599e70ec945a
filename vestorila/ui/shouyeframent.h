// The home page: the user's game library. The main window creates it on its
// main pages' host; the page's cards and panels are added by the home page's
// own work.
#pragma once

#include <cstddef>
#include <vector>

#include "uikit/ui_container.h"
#include "utilities/model/game_info.h"

class MainWnd;

class ShouYeFrament : public uikit::CVerticalLayoutUI, public uikit::INotifyUI {
public:
    ~ShouYeFrament() override;
    std::string GetClass() const override { return "ShouYeFrament"; }

    // Keeps the owner and its paint manager and receives its notifications.
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm);
    void Notify(uikit::TNotifyUI& msg) override;
    // Puts the game first in the library (once); start marks a game being
    // accelerated.
    void add_game_card(const model::GameInfo& game, bool start);

    // The library: catalogue games in display order, the first entry first.
    std::vector<const model::GameInfo*> my_games;

protected:
    MainWnd* owner_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
};
