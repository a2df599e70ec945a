// The extra games page: the user's whole library (mode 0) or a search result
// (mode 2), on the main window's extra host, in rows of four cards of kind
// mode that grow by a row whenever the list is scrolled near its end. Built
// from "MainWnd/ex_frament.xml".
#pragma once

#include <vector>

#include "uikit/ui_container.h"
#include "utilities/model/game_info.h"
#include "vestorila/ui/page_services.h"

class MainWnd;

class YouXiExFrament : public uikit::CVerticalLayoutUI, public uikit::INotifyUI {
public:
    ~YouXiExFrament() override;
    std::string GetClass() const override { return "YouXiExFrament"; }

    // Keeps the owner and paint manager, receives notifications, builds the
    // page's layout into itself and looks its controls up.
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm);
    void init(PageServices services, uikit::CPaintManagerUI* pm);
    void Notify(uikit::TNotifyUI& msg) override;

    // Removes every row from game_container.
    void clear();
    // Shows `games` in `mode`: an empty search result shows tip_container;
    // the library has the title "我的游戏".
    void show_game_list();

    std::vector<const model::GameInfo*> games;
    int mode = 0;
    std::size_t next_index() const { return next_index_; }

    uikit::CContainerUI* game_container() const { return game_container_; }
    uikit::CControlUI* game_title() const { return game_title_; }
    uikit::CControlUI* tip_container() const { return tip_container_; }

protected:
    MainWnd* owner_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    PageServices s_;
    uikit::CContainerUI* game_container_ = nullptr;
    uikit::CControlUI* game_title_ = nullptr;
    uikit::CControlUI* tip_container_ = nullptr;
    uikit::CControlUI* feed_back_btn_ = nullptr;
    std::size_t next_index_ = 0;
};
