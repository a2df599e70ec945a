/*
 * Builds one game tile from its XML in init, then binds it to a game in set_game, which registers
 * the card with the acceleration manager under the game's id; the manager then calls
 * show_acc_progress, show_acc_done and hide_acc_state on each card of that game. The tile's look
 * moves between the default panel (no game), the picture with titles, the hover panel and the
 * acceleration overlay. Rings and progress text are animated through MsgWnd's tick and progress
 * filters, so the card takes them off whenever it hides them and in its destructor. Clicks are
 * handed to the owning MainWnd.
 */
#include "vestorila/ui/game_card.h"

#include <sys/stat.h>

#include "uikit/ui_builder.h"
#include "uikit/ui_manager.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_time.h"
#include "vestorila/core/game_img_mgr.h"
#include "vestorila/ui/anim_controls.h"
#include "vestorila/ui/msg_wnd.h"
#include "vestorila/ui/window_openers.h"

namespace {

// Game names are converted from the ANSI charset; when the conversion throws, the bytes are shown
// unchanged.
std::string ansi_text(const std::string& text) {
    try {
        return util::ansi_to_utf8(text);
    } catch (const std::exception&) {
        return text;
    }
}

// Tolerates a control the XML does not define.
void show(uikit::CControlUI* c, bool visible) {
    if (c != nullptr)
        c->SetVisible(visible);
}

}  // namespace

CGameCardUnitUI::~CGameCardUnitUI() {
    if (pm_ != nullptr) {
        // The notifier and filter go first, so no event reaches the card while the rest is taken
        // down; the game is then unregistered through acc_, kept from init rather than read
        // through the owner.
        pm_->RemoveNotifier(this);
        pm_->RemoveMessageFilter(this);
    }
    stop_rings();
    if (accing_progress_txt_ != nullptr && MsgWnd::instance() != nullptr)
        MsgWnd::instance()->remove_progress_filter(accing_progress_txt_);
    if (game_ != nullptr)
        acc().remove_game_card(game_->game_id, this);
}

core::AccGameMgr& CGameCardUnitUI::acc() const {
    // The owner's manager captured in init; the singleton when there was no owner or its services
    // named none.
    return acc_ != nullptr ? *acc_ : core::AccGameMgr::instance();
}

void CGameCardUnitUI::init(MainWnd* owner, uikit::CPaintManagerUI* pm, int kind) {
    const std::int64_t began = util::local_now_ms();
    // Logs the milliseconds since init began at each stage, timing the build.
    auto step_log = [began] {
        LOG_INFO("test log time=%u", static_cast<unsigned>(util::local_now_ms() - began));
    };
    owner_ = owner;
    pm_ = pm;
    kind_ = kind;
    // Kept apart from the owner: the card may outlive the window's object
    // while the window's tree is being destroyed.
    acc_ = owner != nullptr ? owner->services().acc : nullptr;
    pm_->AddNotifier(this);
    pm_->AddMessageFilter(this);
    step_log();
    SetFloat(false);
    SetFixedHeight(340);
    SetFixedWidth(190);
    SetPadding({16, 0, 0, 0});
    SetBkColor(0);
    step_log();
    uikit::CDialogBuilder builder;
    // On failure the error is logged and every lookup below yields null; each later use checks its
    // pointer.
    if (builder.Create("GameCard/GameCardUnit.xml", nullptr, pm_, this) == nullptr)
        LOG_ERROR("GameCard/GameCardUnit.xml cannot be built");
    // Searches this card's own subtree only, since each card is built from the same XML and
    // carries the same control names.
    auto find = [this](const char* n) { return pm_->FindSubControlByName(this, n); };
    default_panel_ = find("default_panel");
    default_panel_front_btn_ = find("default_panel_front_btn");
    game_img_panel_ = find("game_img_panel");
    game_accing_panel_ = find("game_accing_panel");
    accing_anim1_ = dynamic_cast<CRotatingImageUI*>(find("accing_anim1"));
    accing_anim2_ = dynamic_cast<CRotatingImageUI*>(find("accing_anim2"));
    accing_progress_txt_ = dynamic_cast<CNumProgressUI*>(find("accing_progress_txt"));
    game_card_stop_acc_btn_ = find("game_card_stop_acc_btn");
    game_accing_front_btn_ = find("game_accing_front_btn");
    game_mouse_on_panel_ = find("game_mouse_on_panel");
    game_tool_panel_ = find("game_tool_panel");
    game_card_net_btn_ = find("game_card_net_btn");
    game_card_delete_btn_ = find("game_card_delete_btn");
    game_card_front_btn_ = find("game_card_front_btn");
    game_card_acc_btn_ = find("game_card_acc_btn");
    status_icon_img_ = find("status_icon_img");
    title1_ = find("title1");
    title2_ = find("title2");
    step_log();
    for (uikit::CControlUI* b : {default_panel_front_btn_, game_card_net_btn_,
                                 game_card_delete_btn_, game_card_front_btn_, game_card_acc_btn_})
        if (b != nullptr)
            b->SetCursor(uikit::CURSOR_HAND);
    step_log();
    // kind 0, the user's own games: the accelerate tooltip and icon, the tool panel, no separate
    // accelerate button; a library card shows the add tooltip and icon with that button and
    // without the tool panel.
    const bool home = kind_ == 0;
    if (game_card_front_btn_ != nullptr)
        game_card_front_btn_->SetToolTip(home ? "加速游戏" : "添加游戏");
    if (status_icon_img_ != nullptr)
        status_icon_img_->SetBkImage(home ? "GameCard/acc_icon.png" : "GameCard/add_icon.png");
    show(game_card_acc_btn_, !home);
    show(game_tool_panel_, home);
    step_log();
    // Until set_game, only the default panel shows.
    show(default_panel_, true);
    for (uikit::CControlUI* c : {game_mouse_on_panel_, game_accing_panel_, title1_, title2_})
        show(c, false);
    step_log();
}

void CGameCardUnitUI::stop_rings() {
    // When MsgWnd is absent the rings are only hidden.
    MsgWnd* m = MsgWnd::instance();
    for (CRotatingImageUI* r : {accing_anim1_, accing_anim2_})
        if (r != nullptr) {
            r->SetVisible(false);
            if (m != nullptr)
                m->remove_tick_filter(r);
        }
}

void CGameCardUnitUI::set_game(const model::GameInfo* game) {
    if (game_ != nullptr)
        acc().remove_game_card(game_->game_id, this);
    // The card returns to its empty look before binding; set_game(nullptr) leaves it there,
    // registered nowhere.
    show(default_panel_, true);
    if (game_img_panel_ != nullptr)
        game_img_panel_->SetBkImage("");
    for (uikit::CControlUI* c : {title1_, title2_, game_mouse_on_panel_, game_accing_panel_})
        show(c, false);
    stop_rings();
    if (accing_progress_txt_ != nullptr) {
        accing_progress_txt_->SetVisible(false);
        MsgWnd::instance()->remove_progress_filter(accing_progress_txt_);
    }
    game_ = game;
    if (game_ == nullptr)
        return;
    acc().add_game_card(game_->game_id, this);
    show(default_panel_, false);
    if (title1_ != nullptr) {
        title1_->SetVisible(true);
        title1_->SetText(ansi_text(game_->name));
        title1_->SetToolTip(ansi_text(game_->name));
    }
    if (kind_ != 0 && title2_ != nullptr) {
        // Library cards only: ex_name, or letter_name when ex_name is empty.
        const std::string t =
            ansi_text(game_->ex_name.empty() ? game_->letter_name : game_->ex_name);
        title2_->SetVisible(true);
        title2_->SetText(t);
        title2_->SetToolTip(t);
    }
    load_image(true);
}

void CGameCardUnitUI::load_image(bool use_default) {
    if (game_ == nullptr || game_img_panel_ == nullptr)
        return;
    core::GameImgMgr& images = core::GameImgMgr::instance();
    const std::string file = images.card_folder + "/" + core::card_img_name(game_->game_id);
    struct stat st {};
    // An empty card_folder would give "/name" at the root, so it counts as no picture; only a
    // regular file is shown.
    if (!images.card_folder.empty() && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        game_img_panel_->SetBkImage("file='" + file + "'");
    else if (use_default)
        game_img_panel_->SetBkImage("GameCard/defualt_card_img.png");
    // The picture task is queued on each call, whether or not the file was found; with use_default
    // false a missing file leaves the current background in place.
    images.add_img_task(*game_);
}

void CGameCardUnitUI::show_acc_progress() {
    // Starting: the first ring and the progress text show, while the stop button stays hidden and
    // the way to the acceleration page is disabled until show_acc_done.
    show(game_accing_panel_, true);
    if (accing_anim1_ != nullptr) {
        accing_anim1_->SetVisible(true);
        accing_anim1_->start();
    }
    if (accing_progress_txt_ != nullptr) {
        accing_progress_txt_->SetVisible(true);
        MsgWnd::instance()->add_progress_filter(accing_progress_txt_);
    }
    show(game_card_stop_acc_btn_, false);
    if (game_accing_front_btn_ != nullptr)
        game_accing_front_btn_->SetMouseEnabled(false);
    show(game_mouse_on_panel_, false);
}

// Done: both rings turn, the stop button shows, the overlay's button takes clicks again and the
// progress text leaves MsgWnd.
void CGameCardUnitUI::show_acc_done() {
    show(game_accing_panel_, true);
    for (CRotatingImageUI* r : {accing_anim1_, accing_anim2_})
        if (r != nullptr) {
            r->SetVisible(true);
            r->start();
        }
    show(game_card_stop_acc_btn_, true);
    if (game_accing_front_btn_ != nullptr)
        game_accing_front_btn_->SetMouseEnabled(true);
    if (accing_progress_txt_ != nullptr) {
        accing_progress_txt_->SetVisible(false);
        MsgWnd::instance()->remove_progress_filter(accing_progress_txt_);
    }
}

// Every part of the overlay is turned off and its animations leave MsgWnd.
void CGameCardUnitUI::hide_acc_state() {
    show(game_accing_panel_, false);
    stop_rings();
    if (accing_progress_txt_ != nullptr) {
        accing_progress_txt_->SetVisible(false);
        MsgWnd::instance()->remove_progress_filter(accing_progress_txt_);
    }
    show(game_card_stop_acc_btn_, false);
}

void CGameCardUnitUI::DoEvent(uikit::TEventUI& event) {
    // A button-down only logs the pressed button's name. On entry an empty card recolours its
    // default panel; a bound card shows the hover panel only while no overlay shows and the
    // manager's acc_state is not 1. Leaving restores the colour or hides the hover panel.
    if (event.Type == uikit::UIEVENT_BUTTONDOWN && event.pSender != nullptr) {
        for (uikit::CControlUI* b :
             {game_card_net_btn_, game_card_delete_btn_, game_card_front_btn_, game_card_acc_btn_})
            if (b != nullptr && b == event.pSender)
                LOG_INFO("%s", b->GetName().c_str());
    } else if (event.Type == uikit::UIEVENT_MOUSEENTER) {
        if (default_panel_ != nullptr && default_panel_->IsVisible())
            default_panel_->SetBkColor(0xFF28243C);
        else if (game_accing_panel_ != nullptr && !game_accing_panel_->IsVisible() &&
                 acc().acc_state != 1)
            show(game_mouse_on_panel_, true);
    } else if (event.Type == uikit::UIEVENT_MOUSELEAVE) {
        if (default_panel_ != nullptr && default_panel_->IsVisible())
            default_panel_->SetBkColor(0xFF2D2E4F);
        else
            show(game_mouse_on_panel_, false);
    }
    // Every event, handled or not, goes on to the container, so the kit's own handling still runs.
    uikit::CContainerUI::DoEvent(event);
}

void CGameCardUnitUI::Notify(uikit::TNotifyUI& msg) {
    // Only clicks, and only on a card initialised with an owner.
    if (msg.pSender == nullptr || !uikit::equals_ignore_case(msg.sType, "click") ||
        owner_ == nullptr)
        return;
    uikit::CControlUI* s = msg.pSender;
    if (s == default_panel_front_btn_) {
        // Needs no bound game, so it comes before the check below.
        owner_->switch_page(1, true);
        return;
    }
    // Every other button needs a game.
    if (game_ == nullptr)
        return;
    // Taken into a local before dispatch; the removal branch must not read the card afterwards.
    const model::GameInfo* game = game_;
    if (s == game_card_net_btn_) {
        show_node_choose_wnd(owner_->GetHWND(), game, 1);
    } else if (s == game_card_delete_btn_) {
        // The main window removes the game's cards; this card may be among
        // them, so nothing of it is touched after the call (the page frees
        // removed cards through the kit's delayed destruction).
        owner_->delete_game_card(*game);
    } else if (s == game_card_front_btn_) {
        // The second argument is kind_ == 0 here, whereas the library card's accelerate button
        // always passes true.
        owner_->start_acc_game(*game, kind_ == 0, std::nullopt, 0, "");
    } else if (s == game_card_acc_btn_) {
        owner_->start_acc_game(*game, true, std::nullopt, 0, "");
    } else if (s == game_card_stop_acc_btn_) {
        owner_->stop_acc_game();
    } else if (s == game_accing_front_btn_) {
        owner_->show_acc_page();
    }
}
