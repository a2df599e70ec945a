/*
 * Runs the home page: init builds the layout, looks up its named controls (any may be missing, so
 * every touch goes through null-checked helpers), fills my_games from the stored id list matched
 * against the catalogue, then draws the cards and starts the installed-game scan and the banner.
 * my_games sets the library order; the container mirrors its first entries with at most kMaxCards
 * cards, plus one game-less card while room remains and every game has a card. add_game_card and
 * remove_game_card change both together and save the list through the store, and MessageHandler
 * feeds them from scan results. The banner works through ad_units_ and ad_index_, which show_ad
 * prunes of missing pictures.
 */
#include "vestorila/ui/shouyeframent.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "uikit/ui_builder.h"
#include "uikit/ui_manager.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"

namespace {

// The container is trimmed to this many cards, the game-less card included; games beyond it appear
// only in my_games and the counter.
constexpr std::size_t kMaxCards = 4;

void show(uikit::CControlUI* c, bool visible) {
    if (c != nullptr)
        c->SetVisible(visible);
}

void set_text(uikit::CControlUI* c, const std::string& text) {
    if (c != nullptr)
        c->SetText(text);
}

void set_bk(uikit::CControlUI* c, const std::string& image) {
    if (c != nullptr)
        c->SetBkImage(image);
}

// Renders the counter, e.g. n = 7 gives "我的游戏库(7)"; snprintf truncates rather than overflows the
// buffer.
std::string library_count(std::size_t n) {
    char text[101];
    std::snprintf(text, sizeof text, "我的游戏库(%zu)", n);
    return text;
}

}  // namespace

ShouYeFrament::~ShouYeFrament() {
    if (pm_ != nullptr) {
        pm_->RemoveNotifier(this);
        pm_->RemoveMessageFilter(this);
    }
}

void ShouYeFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    init(page_services_of(*owner), pm);
}

void ShouYeFrament::init(PageServices services, uikit::CPaintManagerUI* pm) {
    s_ = std::move(services);
    pm_ = pm;
    // Both registrations are undone in the destructor through pm_.
    pm_->AddNotifier(this);
    pm_->AddMessageFilter(this);
    SetBkColor(0);

    uikit::CDialogBuilder builder;
    if (builder.Create("MainWnd/shouye_frament.xml", nullptr, pm_, this) == nullptr)
        LOG_ERROR("MainWnd/shouye_frament.xml cannot be built");
    auto find = [this](const char* name) { return pm_->FindSubControlByName(this, name); };
    container_ = dynamic_cast<uikit::CContainerUI*>(find("shouye_container"));
    empty_panel_ = find("shouye_empty_panel");
    search_panel_ = find("shouye_search_panel");
    ad_btn_ = find("ad_btn");
    ad_left_btn_ = find("ad_left_btn");
    ad_right_btn_ = find("ad_right_btn");
    click_add_btn_ = find("click_add_btn");
    search_add_btn_ = find("search_add_btn");
    user_game_btn_ = find("user_game_btn");
    user_game_panel_ = find("user_game_panel");
    user_game_txt_ = find("user_game_txt");
    vip_btn_ = find("vip_btn");
    vip_panel_ = find("vip_panel");
    title_ = find("last_acc_game_title");
    // The banner, its arrows and the two panel buttons get the hand cursor and rich events;
    // missing ones are skipped.
    for (uikit::CControlUI* c : {ad_btn_, ad_left_btn_, ad_right_btn_, user_game_btn_, vip_btn_}) {
        if (c == nullptr)
            continue;
        c->SetCursor(uikit::CURSOR_HAND);
        c->SetRichEvent(true);
    }

    // Stored ids with no catalogue match are dropped; the library keeps pointers into the
    // catalogue's mobile_game_info, so that vector must stay in place while the page uses them.
    if (s_.store != nullptr && s_.catalogue) {
        const model::GameConfig& catalogue = s_.catalogue();
        for (std::int32_t id : s_.store->get_acc_game()) {
            auto it =
                std::find_if(catalogue.mobile_game_info.begin(), catalogue.mobile_game_info.end(),
                             [id](const model::GameInfo& g) { return g.game_id == id; });
            if (it != catalogue.mobile_game_info.end())
                my_games.push_back(&*it);
        }
    }
    refresh_my_games();
    if (s_.start_scan)
        s_.start_scan(core::WM_INSTALLED_GAMES_CHANGED);

    // Taken before refresh_ads so show_ad can fall back to the layout's picture when no unit has a
    // file.
    if (ad_btn_ != nullptr)
        ad_default_ = ad_btn_->GetBkImage();
    refresh_ads();
}

void ShouYeFrament::refresh_ads() {
    if (s_.ads == nullptr)
        return;
    // Keeps the shown picture across a reload: with [A,B] showing B, a new list [C,A,B] gives
    // index 2; when B is gone the turn restarts at 0, and with duplicates the last match wins.
    const std::string shown = ad_index_ < ad_units_.size() ? ad_units_[ad_index_].image_url : "";
    ad_units_ = s_.ads->get_ad("game_acc_ad");
    ad_index_ = 0;
    for (std::size_t i = 0; i < ad_units_.size(); ++i)
        if (ad_units_[i].image_url == shown)
            ad_index_ = i;
    show_ad();
    // The carousel timer is started once, only with two or more units, and is not stopped here.
    if (ad_units_.size() >= 2 && !ad_timer_ && s_.set_timer) {
        s_.set_timer(kAdCarouselTimer, kAdCarouselMs);
        ad_timer_ = true;
    }
}

void ShouYeFrament::insert_card(int index, const model::GameInfo* game) {
    // The card is deleted when there is no container, so nothing is left unowned.
    uikit::CControlUI* card = s_.make_card ? s_.make_card(kCardHome) : nullptr;
    if (card == nullptr || container_ == nullptr) {
        delete card;
        return;
    }
    container_->AddAt(card, index);
    if (s_.bind_card)
        s_.bind_card(card, game);
    card->SetVisible(true);
}

void ShouYeFrament::refresh_my_games() {
    show(search_panel_, false);
    if (my_games.empty()) {
        set_text(title_, " ");
        show(container_, false);
        show(empty_panel_, true);
    } else {
        set_text(title_, "我的游戏");
        show(empty_panel_, false);
        show(container_, true);
        if (container_ != nullptr) {
            // Only appends cards bound to the next games; existing cards are not rebound. Two
            // games and no cards give cards for both, then the game-less card at index 2 (three in
            // all); with five games four cards fill the container and no game-less card is added.
            while (static_cast<std::size_t>(container_->GetCount()) < my_games.size() &&
                   static_cast<std::size_t>(container_->GetCount()) < kMaxCards) {
                const int i = container_->GetCount();
                insert_card(i, my_games[static_cast<std::size_t>(i)]);
            }
            if (static_cast<std::size_t>(container_->GetCount()) < kMaxCards &&
                static_cast<std::size_t>(container_->GetCount()) == my_games.size())
                insert_card(container_->GetCount(), nullptr);
        }
    }
    set_text(user_game_txt_, library_count(my_games.size()));
}

void ShouYeFrament::add_game_card(const model::GameInfo& game, bool to_front) {
    // Behind the first card only while a game is current: the manager keeps
    // the last game's record after a stop or a failed start.
    std::size_t pos = (!to_front && s_.acc != nullptr && s_.acc->acc_game_id != 0) ? 1 : 0;

    bool moved = false;
    auto it = std::find(my_games.begin(), my_games.end(), &game);
    if (it != my_games.end()) {
        const auto old = static_cast<std::size_t>(it - my_games.begin());
        my_games.erase(it);
        // Never past the end: the library may hold nothing but this game.
        pos = std::min(pos, my_games.size());
        // The game's existing card is moved rather than rebuilt, but only when it had one (its old
        // index is below the card count).
        if (old < kMaxCards && container_ != nullptr &&
            old < static_cast<std::size_t>(container_->GetCount())) {
            container_->SetItemIndex(container_->GetItemAt(static_cast<int>(old)),
                                     static_cast<int>(pos));
            moved = true;
        }
    }
    pos = std::min(pos, my_games.size());
    my_games.insert(my_games.begin() + static_cast<std::ptrdiff_t>(pos), &game);

    // A new card goes at pos, clamped to the card count; with four full cards a new front card
    // makes five and the loop below drops the last.
    if (!moved && container_ != nullptr)
        insert_card(std::min(static_cast<int>(pos), container_->GetCount()), &game);
    while (container_ != nullptr && static_cast<std::size_t>(container_->GetCount()) > kMaxCards)
        container_->Remove(container_->GetItemAt(container_->GetCount() - 1));

    if (s_.store != nullptr)
        s_.store->set_acc_game_list(my_games);
    set_text(user_game_txt_, library_count(my_games.size()));
    refresh_my_games();
}

// Searches by id, skipping null entries; only the first match is removed.
bool ShouYeFrament::remove_game_card(std::int32_t game_id) {
    auto it = std::find_if(my_games.begin(), my_games.end(), [game_id](const model::GameInfo* g) {
        return g != nullptr && g->game_id == game_id;
    });
    if (it == my_games.end())
        return false;
    const auto index = static_cast<int>(it - my_games.begin());
    my_games.erase(it);
    // No card is removed when the game sat beyond the shown cards; refresh_my_games then appends a
    // card for any game that moved up into the first four.
    if (container_ != nullptr && index < container_->GetCount())
        container_->Remove(container_->GetItemAt(index));
    if (s_.store != nullptr)
        s_.store->set_acc_game_list(my_games);
    refresh_my_games();
    return true;
}

void ShouYeFrament::show_ad() {
    // A picture removed meanwhile (refused as too slow, say) leaves the
    // turn; with none left the layout's own picture shows, never a blank
    // banner.
    const std::size_t before = ad_units_.size();
    // Each unit's image_url is checked as a local file path; units whose file is missing leave
    // ad_units_ for good until the next refresh_ads.
    std::erase_if(ad_units_, [](const core::AdUnit& unit) {
        struct stat st {};
        return stat(unit.image_url.c_str(), &st) != 0;
    });
    // The index is reset only when it fell past the end; otherwise it stays and may now point at a
    // different unit.
    if (ad_units_.size() != before && ad_index_ >= ad_units_.size())
        ad_index_ = 0;
    if (ad_units_.empty()) {
        if (ad_btn_ != nullptr && ad_btn_->GetBkImage() != ad_default_)
            set_bk(ad_btn_, ad_default_);
        return;
    }
    set_bk(ad_btn_, ad_units_[ad_index_].image_url);
}

void ShouYeFrament::next_ad() {
    if (ad_units_.empty())
        return;
    // Wraps forward: with three units, index 2 goes to 0.
    ad_index_ = (ad_index_ + 1) % ad_units_.size();
    show_ad();
}

void ShouYeFrament::prev_ad() {
    if (ad_units_.empty())
        return;
    // Wraps backward: with three units, index 0 goes to 2.
    ad_index_ = ad_index_ == 0 ? ad_units_.size() - 1 : ad_index_ - 1;
    show_ad();
}

void ShouYeFrament::Notify(uikit::TNotifyUI& msg) {
    uikit::CControlUI* s = msg.pSender;
    if (s == nullptr)
        return;
    // Click types are compared ignoring case; mouseenter and mouseleave below must match exactly.
    if (uikit::equals_ignore_case(msg.sType, "click")) {
        if (s == user_game_btn_) {
            if (s_.show_game_list)
                s_.show_game_list(my_games, 0);
        } else if (s == vip_btn_) {
            if (s_.show_recharge)
                s_.show_recharge();
        } else if (s == ad_left_btn_) {
            prev_ad();
        } else if (s == ad_right_btn_) {
            next_ad();
        } else if (s == ad_btn_) {
            if (!ad_units_.empty() && s_.ad_action)
                s_.ad_action(ad_units_[ad_index_]);
        } else if (s == search_add_btn_) {
            // Shows the search panel while the scan runs; its WM_INSTALLED_GAMES_ADD_ALL reply in
            // MessageHandler ends with refresh_my_games, which hides the panel again.
            show(search_panel_, true);
            show(container_, false);
            show(empty_panel_, false);
            if (s_.start_scan)
                s_.start_scan(core::WM_INSTALLED_GAMES_ADD_ALL);
        } else if (s == click_add_btn_) {
            if (s_.switch_page)
                s_.switch_page(1, true);
        }
    } else if (msg.sType == "mouseenter") {
        if (s == ad_btn_ || s == ad_left_btn_ || s == ad_right_btn_) {
            show(ad_left_btn_, true);
            show(ad_right_btn_, true);
        } else if (s == user_game_btn_) {
            set_bk(user_game_panel_, "MainWnd/user_game_bk_hot.png");
        } else if (s == vip_btn_) {
            set_bk(vip_panel_, "MainWnd/vip_bk_hot.png");
        }
    } else if (msg.sType == "mouseleave") {
        if (s == ad_btn_ || s == ad_left_btn_ || s == ad_right_btn_) {
            // The arrows lie over the banner: moving onto one stays on the
            // banner; leaving the banner from an arrow hides them too.
            uikit::CControlUI* now = pm_ != nullptr ? pm_->GetHover() : nullptr;
            if (now != ad_btn_ && now != ad_left_btn_ && now != ad_right_btn_) {
                show(ad_left_btn_, false);
                show(ad_right_btn_, false);
            }
        } else if (s == user_game_btn_) {
            set_bk(user_game_panel_, "MainWnd/user_game_bk.png");
        } else if (s == vip_btn_) {
            set_bk(vip_panel_, "MainWnd/vip_bk.png");
        }
    }
}

std::int64_t ShouYeFrament::MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t,
                                           bool&) {
    // Returns 0 and never sets the handled flag, so every message also goes on to other handlers.
    if (uMsg == uikit::WM_TIMER && wParam == kAdCarouselTimer) {
        next_ad();
    } else if (uMsg == core::WM_AD_PICTURES_CHANGED) {
        refresh_ads();
    } else if (uMsg == core::WM_INSTALLED_GAMES_ADD_ALL) {
        const std::vector<const model::GameInfo*> installed =
            s_.installed_games ? s_.installed_games() : std::vector<const model::GameInfo*>{};
        for (const model::GameInfo* g : installed)
            if (g != nullptr)
                add_game_card(*g, false);
        refresh_my_games();
    } else if (uMsg == core::WM_INSTALLED_GAMES_CHANGED) {
        const std::vector<const model::GameInfo*> installed =
            s_.installed_games ? s_.installed_games() : std::vector<const model::GameInfo*>{};
        // Only games not yet in the library and not recorded as deleted by the user are added.
        for (const model::GameInfo* g : installed) {
            if (g == nullptr || std::find(my_games.begin(), my_games.end(), g) != my_games.end())
                continue;
            if (s_.store != nullptr && s_.store->is_delete_game_record(g->game_id))
                continue;
            add_game_card(*g, false);
        }
    }
    return 0;
}
