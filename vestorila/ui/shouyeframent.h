// The home page: the advertisement banner, the user's game library (up to
// four cards of the home-page form and one card without a game behind them),
// the counter "我的游戏库(%d)" and the buttons to the games page, the whole
// library and the recharge page. It joins newly installed games to the
// library as the installed-game detection reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uikit/ui_container.h"
#include "utilities/model/game_info.h"
#include "vestorila/core/ad_info.h"
#include "vestorila/ui/page_services.h"

class MainWnd;

class ShouYeFrament : public uikit::CVerticalLayoutUI,
                      public uikit::INotifyUI,
                      public uikit::IMessageFilterUI {
public:
    ~ShouYeFrament() override;
    std::string GetClass() const override { return "ShouYeFrament"; }

    // Builds "MainWnd/shouye_frament.xml" into the page, fills the library
    // from the settings, starts the installed-game scan (9426) and the banner.
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm);
    void init(PageServices services, uikit::CPaintManagerUI* pm);

    void Notify(uikit::TNotifyUI& msg) override;
    std::int64_t MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                bool& bHandled) override;

    // Puts game at the front of the library (second, behind the current
    // game's card, unless to_front), saves the library and refreshes.
    void add_game_card(const model::GameInfo& game, bool to_front);
    // Takes the game out of the library with its card (the next game's card
    // moves up), saves the library and refreshes. False when it was not there.
    bool remove_game_card(std::int32_t game_id);
    // Brings the cards, panels, title and counter in line with my_games.
    void refresh_my_games();
    void next_ad();
    void prev_ad();
    // The banner's pictures read again (a kept one whose check has passed
    // joins the turn); the one shown stays when it is still there.
    void refresh_ads();

    // The library: catalogue games in display order, the first entry first.
    std::vector<const model::GameInfo*> my_games;

    const std::vector<core::AdUnit>& ad_units() const { return ad_units_; }
    std::size_t ad_index() const { return ad_index_; }
    uikit::CContainerUI* container() const { return container_; }

protected:
    void insert_card(int index, const model::GameInfo* game);
    void show_ad();

    MainWnd* owner_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    PageServices s_;
    std::vector<core::AdUnit> ad_units_;
    std::size_t ad_index_ = 0;
    std::string ad_default_;  // the layout's banner picture
    bool ad_timer_ = false;

    uikit::CContainerUI* container_ = nullptr;
    uikit::CControlUI* empty_panel_ = nullptr;
    uikit::CControlUI* search_panel_ = nullptr;
    uikit::CControlUI* ad_btn_ = nullptr;
    uikit::CControlUI* ad_left_btn_ = nullptr;
    uikit::CControlUI* ad_right_btn_ = nullptr;
    uikit::CControlUI* click_add_btn_ = nullptr;
    uikit::CControlUI* search_add_btn_ = nullptr;
    uikit::CControlUI* user_game_btn_ = nullptr;
    uikit::CControlUI* user_game_panel_ = nullptr;
    uikit::CControlUI* user_game_txt_ = nullptr;
    uikit::CControlUI* vip_btn_ = nullptr;
    uikit::CControlUI* vip_panel_ = nullptr;
    uikit::CControlUI* title_ = nullptr;
};
