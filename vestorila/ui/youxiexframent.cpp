/*
 * Builds the extra games page into itself from its layout, keeps the controls it needs and lists
 * games as rows of cards through add_card_rows. show_game_list lays down the first two rows from
 * index 0 and records where the next row starts. Scroll notifications near the list's end then add
 * one row from there. show_game_list never removes rows, so replacing a list needs clear first.
 */
#include "vestorila/ui/youxiexframent.h"

#include "uikit/ui_builder.h"
#include "uikit/ui_manager.h"
#include "utilities/util/util_log.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/window_openers.h"

YouXiExFrament::~YouXiExFrament() {
    // Undoes the notifier registration made by init; there is nothing to undo when init never ran.
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

namespace {

// The margin handed to add_card_rows for every row of cards.
constexpr int kRowMargin = 10;

}  // namespace

// owner_ is set only by this overload; the services overload leaves it null.
void YouXiExFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    init(page_services_of(*owner), pm);
}

void YouXiExFrament::init(PageServices services, uikit::CPaintManagerUI* pm) {
    s_ = std::move(services);
    pm_ = pm;
    pm_->AddNotifier(this);
    SetBkColor(0);
    SetFloat(false);
    uikit::CDialogBuilder builder;
    // A failed build is only logged: the lookups below then give null, and every later use checks
    // for that.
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
    if (msg.pSender == nullptr)
        return;
    // The page is a notifier of the whole paint manager, so senders are matched against its own
    // controls.
    if (msg.pSender == feed_back_btn_ && uikit::equals_ignore_case(msg.sType, "click")) {
        if (s_.show_feed_back)
            s_.show_feed_back();
    } else if (msg.pSender == game_container_ && uikit::equals_ignore_case(msg.sType, "scroll")) {
        // One more row from next_index_; the returned index is where the following row will start.
        if (near_list_end(game_container_))
            next_index_ =
                add_card_rows(game_container_, games, next_index_, 1, mode, kRowMargin, s_);
    }
}

void YouXiExFrament::clear() {
    if (game_container_ != nullptr)
        game_container_->RemoveAll();
    next_index_ = 0;
}

void YouXiExFrament::show_game_list() {
    // Only an empty search result shows the tip; an empty library still shows its empty container.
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
            // The list goes back to the top, so a new list starts at its first row.
            game_container_->SetScrollPos({0, 0});
        }
        // Two rows to start with; scrolling adds the rest one row at a time.
        next_index_ = add_card_rows(game_container_, games, 0, 2, mode, kRowMargin, s_);
    }
    if (game_title_ != nullptr) {
        game_title_->SetVisible(mode == 0);
        if (mode == 0)
            game_title_->SetText("我的游戏");
    }
}
