// The tile of one game in the main window's game lists: its picture and
// titles, a hover panel with the accelerate, add, node and remove buttons,
// and, while its game is started or accelerated, an overlay with rotating
// rings, the start progress, a stop button and a way to the acceleration
// page. The acceleration state tells every card of a game which state to
// show.
#pragma once

#include <cstdint>
#include <string>

#include "uikit/ui_container.h"
#include "utilities/model/game_info.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/ui/main_wnd.h"

class CRotatingImageUI;
class CNumProgressUI;

class CGameCardUnitUI : public uikit::CContainerUI,
                        public uikit::INotifyUI,
                        public uikit::IMessageFilterUI,
                        public core::GameCard,
                        public GameCardImage {
public:
    ~CGameCardUnitUI() override;
    std::string GetClass() const override { return "CGameCardUnitUI"; }

    // kind 0: a card of the user's own games; any other: a library card.
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm, int kind);
    void set_game(const model::GameInfo* game);
    const model::GameInfo* game() const { return game_; }
    void load_image(bool use_default) override;

    void show_acc_progress() override;
    void show_acc_done() override;
    void hide_acc_state() override;

    void DoEvent(uikit::TEventUI& event) override;
    void Notify(uikit::TNotifyUI& msg) override;
    std::int64_t MessageHandler(std::uint32_t, std::int64_t, std::int64_t, bool&) override {
        return 0;
    }

private:
    core::AccGameMgr& acc() const;
    void stop_rings();

    const model::GameInfo* game_ = nullptr;
    MainWnd* owner_ = nullptr;
    core::AccGameMgr* acc_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    int kind_ = 0;
    uikit::CControlUI *default_panel_ = nullptr, *default_panel_front_btn_ = nullptr,
                      *game_img_panel_ = nullptr, *game_accing_panel_ = nullptr,
                      *game_card_stop_acc_btn_ = nullptr, *game_accing_front_btn_ = nullptr,
                      *game_mouse_on_panel_ = nullptr, *game_tool_panel_ = nullptr,
                      *game_card_net_btn_ = nullptr, *game_card_delete_btn_ = nullptr,
                      *game_card_front_btn_ = nullptr, *game_card_acc_btn_ = nullptr,
                      *status_icon_img_ = nullptr, *title1_ = nullptr, *title2_ = nullptr;
    CRotatingImageUI *accing_anim1_ = nullptr, *accing_anim2_ = nullptr;
    CNumProgressUI* accing_progress_txt_ = nullptr;
};
