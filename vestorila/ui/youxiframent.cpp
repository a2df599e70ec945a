/*
 * Builds the games page from its layout file, pairs each tab's button with its container and game
 * list, and shows one tab at a time. init must run first: it registers the page with the paint
 * manager, fills tabs_ and selects the first tab. Notify then sends clicks on a tab button to
 * select_tab and scrolls of a tab's container to add_rows. Each tab's next records how far its
 * list has been laid out, so a tab fills on its first selection and then grows a row at a time.
 */
#include "vestorila/ui/youxiframent.h"

#include "uikit/ui_builder.h"
#include "uikit/ui_manager.h"
#include "utilities/util/util_log.h"

namespace {

constexpr const char* kButtons[kGameTabs] = {"remen_btn", "waifu_btn", "guofu_btn", "download_btn"};
constexpr const char* kContainers[kGameTabs] = {"remen_container", "waifu_container",
                                                "guofu_container", "download_container"};
constexpr int kRowMargin = 15;

}  // namespace

YouXiFrament::~YouXiFrament() {
    // pm_ is set only by init, so a page that was never initialised has no notifier to remove.
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void YouXiFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    init(page_services_of(*owner), pm);
}

void YouXiFrament::init(PageServices services, uikit::CPaintManagerUI* pm) {
    s_ = std::move(services);
    pm_ = pm;
    pm_->AddNotifier(this);
    SetBkColor(0);
    uikit::CDialogBuilder builder;
    // A failed build is logged but init goes on; every control looked up below is null-checked
    // before use.
    if (builder.Create("MainWnd/youxi_frament.xml", nullptr, pm_, this) == nullptr)
        LOG_ERROR("MainWnd/youxi_frament.xml cannot be built");
    std::array<std::vector<const model::GameInfo*>, kGameTabs> lists;
    // Without a game_lists service every tab keeps an empty list.
    if (s_.game_lists)
        lists = s_.game_lists();
    for (int i = 0; i < kGameTabs; ++i) {
        Tab& t = tabs_[static_cast<std::size_t>(i)];
        t.button = pm_->FindSubControlByName(this, kButtons[i]);
        t.container =
            dynamic_cast<uikit::CContainerUI*>(pm_->FindSubControlByName(this, kContainers[i]));
        if (t.container != nullptr)
            t.container->SetVisible(i == 0);
        if (t.button != nullptr)
            t.button->SetCursor(uikit::CURSOR_HAND);
        t.games = std::move(lists[static_cast<std::size_t>(i)]);
    }
    select_tab(tabs_[0].button);
}

void YouXiFrament::add_rows(Tab& t, int rows) {
    // add_card_rows starts at t.next and returns the position to resume from, which replaces
    // t.next.
    t.next = add_card_rows(t.container, t.games, t.next, rows, kCardGames, kRowMargin, s_);
}

void YouXiFrament::select_tab(uikit::CControlUI* button) {
    for (Tab& t : tabs_) {
        // A null button selects no tab, so every container is hidden; init passes null when the
        // first tab's button is missing.
        const bool selected = button != nullptr && t.button == button;
        // Only buttons that are labels get the selected and unselected font and colour.
        if (auto* label = dynamic_cast<uikit::CLabelUI*>(t.button)) {
            label->SetFont(selected ? 11 : 10);
            label->SetTextColor(selected ? 0xFFFFFFFF : 0xFF99A6B4);
        }
        if (t.container != nullptr)
            t.container->SetVisible(selected);
        // next is still 0 only before the tab's first rows were added, so the first selection lays
        // out two rows.
        if (selected && t.next == 0)
            add_rows(t, 2);
    }
}

void YouXiFrament::Notify(uikit::TNotifyUI& msg) {
    if (msg.pSender == nullptr)
        return;
    for (Tab& t : tabs_) {
        // The first tab whose button or container sent the message handles it and ends the search;
        // messages from other senders fall through.
        if (uikit::equals_ignore_case(msg.sType, "click") && msg.pSender == t.button) {
            select_tab(t.button);
            return;
        }
        if (uikit::equals_ignore_case(msg.sType, "scroll") && msg.pSender == t.container) {
            if (near_list_end(t.container))
                add_rows(t, 1);
            return;
        }
    }
}
