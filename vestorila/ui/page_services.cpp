/*
 * Builds the game cards and card rows that the pages show, and binds a PageServices to the main
 * window. page_services_of fills each service with a lambda that reaches the window or a process
 * manager only when it is called. add_card_rows takes cards from make_card, binds each with
 * bind_card and groups them into rows, and near_list_end decides when a scroll calls for another
 * row. A card is either the game card control or the plain placeholder card, and the binding
 * functions pick between them by the card's runtime type.
 */
#include "vestorila/ui/page_services.h"

#include <algorithm>
#include <set>
#include <thread>

#include "uikit/ui_container.h"
#include "uikit/ui_control.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/installed_game_mgr.h"
#include "vestorila/core/window_post.h"
#include "vestorila/ui/baozangframent.h"
#include "vestorila/ui/dialog_support.h"
#include "vestorila/ui/game_card.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/small_dialogs.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/window_openers.h"

namespace {

// The card shown until the game card control takes its place: the game's
// picture frame and its name.
class PlainGameCard : public uikit::CVerticalLayoutUI {
public:
    // Home cards are 236 high and every other kind is 300; the picture is added before the name
    // label, so it sits above the name in the vertical layout.
    explicit PlainGameCard(int kind) {
        SetFixedWidth(176);
        SetFixedHeight(kind == kCardHome ? 236 : 300);
        SetBkColor(0xFF1C1E36);
        SetBorderRound({12, 12});
        auto* picture = new uikit::CControlUI();
        picture->SetBkImage("GameCard/defualt_card_img.png");
        Add(picture);
        name_ = new uikit::CLabelUI();
        name_->SetFixedHeight(40);
        name_->SetTextColor(0xFFECECEC);
        name_->SetAttribute("align", "center");
        name_->SetAttribute("endellipsis", "true");
        Add(name_);
    }
    std::string GetClass() const override { return "PlainGameCard"; }
    void bind(const model::GameInfo* game) {
        name_->SetText(game != nullptr ? game->name : "添加游戏");
    }

private:
    uikit::CLabelUI* name_ = nullptr;
};

// Walks mobile_game_info and keeps each entry whose address is in games, so the result is in
// catalogue order and matching is by address; a pointer that does not point into the catalogue is
// dropped.
std::vector<const model::GameInfo*> in_catalogue_order(
    const model::GameConfig& catalogue, const std::set<const model::GameInfo*>& games) {
    std::vector<const model::GameInfo*> out;
    for (const model::GameInfo& g : catalogue.mobile_game_info)
        if (games.count(&g) != 0)
            out.push_back(&g);
    return out;
}

std::vector<const model::GameInfo*> to_const_list(const std::vector<model::GameInfo*>& list) {
    return {list.begin(), list.end()};
}

}  // namespace

uikit::CControlUI* make_plain_game_card(int kind) {
    return new PlainGameCard(kind);
}

void bind_plain_game_card(uikit::CControlUI* card, const model::GameInfo* game) {
    // A card that is not a PlainGameCard is left unchanged.
    if (auto* plain = dynamic_cast<PlainGameCard*>(card))
        plain->bind(game);
}

uikit::CControlUI* make_game_card(MainWnd* owner, uikit::CPaintManagerUI* pm, int kind) {
    auto* card = new CGameCardUnitUI();
    card->init(owner, pm, kind);
    // The pages space their cards themselves.
    card->SetPadding({0, 0, 0, 0});
    return card;
}

// Because the binding is chosen by runtime type, a page can bind cards from either factory through
// this one function.
void bind_game_card(uikit::CControlUI* card, const model::GameInfo* game) {
    if (auto* real = dynamic_cast<CGameCardUnitUI*>(card))
        real->set_game(game);
    else
        bind_plain_game_card(card, game);
}

// Rows break at indexes that are multiples of four, not every four cards from next. With next 6
// and rows 1, the row takes games 6 and 7; at index 8 the row is full, started equals rows, and 8
// is returned. With next 0, rows 2 and ten games, the rows hold games 0 to 3 and 4 to 7, and 8 is
// returned.
std::size_t add_card_rows(uikit::CContainerUI* container,
                          const std::vector<const model::GameInfo*>& list, std::size_t next,
                          int rows, int kind, int top_margin, const PageServices& s) {
    if (container == nullptr)
        return next;
    uikit::CHorizontalLayoutUI* row = nullptr;
    int started = 0;
    std::size_t i = next;
    for (; i < list.size(); ++i) {
        // The row == nullptr test opens the first row when next is not a multiple of four; a row
        // is added to the container only here or after the loop, never both.
        if (i % 4 == 0 || row == nullptr) {
            if (row != nullptr) {
                container->Add(row);
                row = nullptr;
            }
            // The finished row is added before this check, so the last allowed row is kept and i
            // stays at the first game not yet placed.
            if (started == rows)
                break;
            row = new uikit::CHorizontalLayoutUI();
            row->SetVisible(true);
            row->SetBkColor(0);
            row->SetFixedHeight(kCardRowHeight);
            row->SetChildPadding(kCardSpacing);
            // Only the row that starts at the list's first game has no top margin; a row resumed
            // at a later index gets the margin.
            if (i != 0)
                row->SetPadding({0, top_margin, 0, 0});
            ++started;
        }
        uikit::CControlUI* card = s.make_card ? s.make_card(kind) : nullptr;
        // With no factory or a null card, this game is skipped while i still advances, so it never
        // gets a card in this or a later call.
        if (card == nullptr)
            continue;
        row->Add(card);
        card->SetVisible(true);
        if (s.bind_card)
            s.bind_card(card, list[i]);
    }
    if (row != nullptr)
        container->Add(row);
    return i;
}

// The distance left is the scroll range minus the scroll position: a range of 3000 at position
// 2000 leaves 1000, which is within 1080, so the result is true. A null container gives false.
bool near_list_end(const uikit::CContainerUI* container) {
    return container != nullptr &&
           container->GetScrollRange().cy - container->GetScrollPos().cy <= kMoreRowsDistance;
}

PageServices page_services_of(MainWnd& wnd) {
    const MainWndServices& m = wnd.services();
    PageServices s;
    s.store = m.store;
    s.ads = m.ads;
    s.acc = m.acc;
    s.catalogue = m.catalogue;
    // The manager's lists are copied at each call, so later changes to them show up on the next
    // call.
    s.game_lists = [] {
        core::ConfigFileMgr& c = core::ConfigFileMgr::instance();
        return std::array<std::vector<const model::GameInfo*>, 4>{
            to_const_list(c.hot_game_list), to_const_list(c.foreign_game_list),
            to_const_list(c.domestic_game_list), to_const_list(c.download_game_list)};
    };
    s.installed_games = [catalogue = m.catalogue] {
        const auto games = core::InstalledGameMgr::instance().installed_games();
        // Without a catalogue, the order is the set's, which is by pointer value.
        return catalogue ? in_catalogue_order(catalogue(), games)
                         : std::vector<const model::GameInfo*>(games.begin(), games.end());
    };
    // Each lambda that captures wnd by reference holds its address, so this PageServices must not
    // be used after the window is destroyed.
    s.make_card = [&wnd](int kind) { return make_game_card(&wnd, wnd.GetPaintManager(), kind); };
    s.bind_card = bind_game_card;
    s.set_timer = [&wnd](unsigned id, unsigned ms) { wnd.SetTimer(id, ms); };
    // ads is read again at each call, so the current manager is the one used, and a missing
    // manager means no action.
    s.ad_action = [&wnd](const core::AdUnit& ad) {
        if (wnd.services().ads != nullptr)
            wnd.services().ads->ad_action(wnd.GetHWND(), ad);
    };
    s.show_game_list = [&wnd](std::vector<const model::GameInfo*> games, int mode) {
        wnd.show_game_list(std::move(games), mode);
    };
    s.switch_page = [&wnd](int page, bool only_if_changed) {
        wnd.switch_page(page, only_if_changed);
    };
    s.show_recharge = [&wnd] { wnd.show_recharge_wnd(); };
    s.show_ke_fu = [&wnd] { wnd.ShowKeFuWnd(); };
    s.show_settings = [&wnd] { run_system_set_wnd(wnd.GetHWND()); };
    s.show_about = [&wnd] {
        AboutWnd about(core::ConfigFileMgr::instance().client_version);
        run_dialog(about, wnd.GetHWND());
    };
    s.show_feed_back = [] { show_feed_back_wnd(2); };
    s.stop_acc_game = [&wnd] { wnd.stop_acc_game(); };
    s.tip = [&wnd](const std::u16string& text, const std::string& ok, const std::string& cancel,
                   bool show_cancel) {
        // When the window has its own tip service, it is used instead of the plain tip window.
        const MainWndServices& ms = wnd.services();
        if (ms.tip)
            return ms.tip(wnd.GetHWND(), text, ok, cancel, show_cancel, nullptr);
        return show_tip(true, show_cancel, wnd.GetHWND(), false, nullptr, text, ok, cancel);
    };
    s.run_repair_tool = start_repair_tool;
    s.tools_dir = [] { return util::exe_dir(); };
    s.is_64bit = machine_is_64bit;
    // The rescan runs on a thread of its own and only posts its message;
    // the page reads the result on the interface thread.
    s.start_scan = [&wnd](std::uint32_t msg) {
        // Only the handle is passed to the thread; the thread never touches the window object.
        const auto h = static_cast<core::WindowHandle>(wnd.GetHWND());
        std::thread([h, msg] {
            core::InstalledGameMgr::instance().update_installed_game();
            core::post_to_window(h, msg, 0, nullptr);
        }).detach();
    };
    return s;
}
