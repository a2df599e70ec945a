// What the home, games and tools pages work with: the process's managers and
// the main window's actions. page_services_of() gives those of the main
// window; tests give their own, with their own game cards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uikit/ui_control.h"
#include "utilities/model/game_config.h"
#include "utilities/model/game_info.h"
#include "vestorila/core/ad_info.h"

namespace uikit {
class CContainerUI;
}

namespace core {
class AccGameMgr;
class AdMgr;
class UserDataStore;
}  // namespace core

class MainWnd;

// The home page's banner timer on the main window.
inline constexpr unsigned kAdCarouselTimer = 1101;
inline constexpr unsigned kAdCarouselMs = 5000;
// Card kinds: the home page's and the games page's forms.
inline constexpr int kCardHome = 0;
inline constexpr int kCardGames = 1;

struct PageServices {
    core::UserDataStore* store = nullptr;
    core::AdMgr* ads = nullptr;
    core::AccGameMgr* acc = nullptr;
    std::function<const model::GameConfig&()> catalogue;
    // The games page's lists by tab (see kGameTabs).
    std::function<std::array<std::vector<const model::GameInfo*>, 4>()> game_lists;
    // The installed games, copied under the detection's lock, in catalogue
    // order.
    std::function<std::vector<const model::GameInfo*>()> installed_games;
    // Rescans the installed games off the interface thread, then posts msg
    // to the main window with both parameters 0.
    std::function<void(std::uint32_t msg)> start_scan;
    // A new game card of that kind, not yet owned by any container.
    std::function<uikit::CControlUI*(int kind)> make_card;
    // Binds a card to a game (null: the card without a game).
    std::function<void(uikit::CControlUI* card, const model::GameInfo* game)> bind_card;
    std::function<void(unsigned id, unsigned elapse_ms)> set_timer;  // on the main window
    std::function<void(const core::AdUnit& ad)> ad_action;
    std::function<void(std::vector<const model::GameInfo*> games, int mode)> show_game_list;
    std::function<void(int page, bool only_if_changed)> switch_page;
    std::function<void()> show_recharge, show_ke_fu, show_settings, show_about, show_feed_back;
    std::function<void()> stop_acc_game;
    // A modal tip over the main window: 1 confirm, 2 cancel, 5 closed.
    std::function<int(const std::u16string& text, const std::string& ok, const std::string& cancel,
                      bool show_cancel)>
        tip;
    // Starts the provider's register tool with "reset" (elevated when
    // needed) without waiting; done runs on the interface thread with the
    // tool's exit code, or -1 when it could not be started or was declined.
    std::function<void(const std::string& tool_path, std::function<void(int code)> done)>
        run_repair_tool;
    // The folder of the register tools and whether the machine is 64-bit.
    std::function<std::string()> tools_dir;
    std::function<bool()> is_64bit;
};

// A plain card (picture frame and the game's name, "添加游戏" without a
// game).
uikit::CControlUI* make_plain_game_card(int kind);
void bind_plain_game_card(uikit::CControlUI* card, const model::GameInfo* game);

// The game card control of that kind for the owner (null: the process's
// acceleration state), and its binding.
uikit::CControlUI* make_game_card(MainWnd* owner, uikit::CPaintManagerUI* pm, int kind);
void bind_game_card(uikit::CControlUI* card, const model::GameInfo* game);

// The main window's managers and actions, with the game card control.
PageServices page_services_of(MainWnd& wnd);

// The four lists of the games page, by tab: popular, foreign servers,
// domestic servers, download.
inline constexpr int kGameTabs = 4;

// Fixed height of a row of cards, and how near the end of a list a scroll
// adds a row.
inline constexpr int kCardRowHeight = 340;
inline constexpr int kMoreRowsDistance = 1080;
// Space between the cards of a row.
inline constexpr int kCardSpacing = 8;

// Places list's games from next on into rows of four cards of kind, adding
// at most rows rows to container; every row but a list's first has the top
// margin. Gives the index of the next game to place.
std::size_t add_card_rows(uikit::CContainerUI* container,
                          const std::vector<const model::GameInfo*>& list, std::size_t next,
                          int rows, int kind, int top_margin, const PageServices& s);

// Whether a scroll of container came near enough to its end to add a row.
bool near_list_end(const uikit::CContainerUI* container);
