/*
 * Shows a running acceleration on one page: the game's name and card, the elapsed time, the line's
 * delays and loss, the current area, node and mode, and a grid of tip units that open links,
 * support or the node window. init builds the page from XML, looks up its controls and starts a
 * one-second timer. MessageHandler turns that timer, ping-info posts and card-ready notices into
 * label and image updates. add_tip_units rebuilds the grid for a game and area, and the free
 * helpers compute texts, figures and the row layout without touching any control.
 */
#include "vestorila/ui/accframent.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "platform/game_launch.h"
#include "uikit/ui_builder.h"
#include "uikit/ui_manager.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_time.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/game_img_mgr.h"
#include "vestorila/core/installed_game_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/ui/anim_controls.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/main_wnd_messages.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/url_open.h"
#include "vestorila/ui/window_openers.h"

namespace {

// Falls back to the unconverted text when conversion throws, so a bad name shows raw instead of
// aborting the label update.
std::string ansi_text(const std::string& text) {
    try {
        return util::ansi_to_utf8(text);
    } catch (const std::exception&) {
        return text;
    }
}

// True only for an existing regular file. An empty path or a directory counts as missing.
bool file_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A negative value means no figure and shows as "--". For example, 42 with the unit reads "42ms".
std::string delay_text(std::int64_t value, bool with_unit) {
    if (value < 0)
        return "--";
    return std::to_string(value) + (with_unit ? "ms" : "");
}

// Example: start 0 and now 3,725,000 give 3725 s, which is 1 h, 2 min and 5 s, shown as
// "01:02:05". A start in the future clamps to "00:00:00", and hours are not wrapped, so 100 hours
// reads "100:00:00".
std::string elapsed_text(std::int64_t now_ms, std::int64_t start_ms) {
    std::int64_t seconds = (now_ms - start_ms) / 1000;
    if (seconds < 0)
        seconds = 0;
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds - hours * 3600) / 60;
    const std::int64_t rest = seconds - hours * 3600 - minutes * 60;
    char text[64];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, hours, minutes,
                  rest);
    return text;
}

// Only the four listed values get their own labels; any other value gets the unknown-mode label.
const char* acc_mode_name(std::int32_t mode) {
    switch (mode) {
        case 4:
            return "模式一";
        case 8:
            return "模式二";
        case 16:
            return "模式三";
        case 32:
            return "模式四";
        default:
            return "未知模式";
    }
}

LineFigures line_figures(const core::AccPingInfo& info) {
    LineFigures f;
    // The swap makes the smaller of the two delays always the entry figure. For example, entry 80
    // and global 50 show as entry 50 and global 80.
    std::int64_t entry = info.entry_delay, global = info.global_delay;
    if (entry > global)
        std::swap(entry, global);
    f.entry = entry;
    f.global = global;
    // Loss is the share of global samples equal to 600, rounded down: 3 of 8 samples gives 300/8 =
    // 37.
    std::uint64_t lost = 0;
    for (std::int32_t d : info.global_vec_delay)
        if (d == 600)
            ++lost;
    // An empty sample list gives 0 loss instead of dividing by zero.
    f.loss = info.global_vec_delay.empty()
                 ? 0
                 : static_cast<std::int64_t>(lost * 100 / info.global_vec_delay.size());
    // Splits global around the gateway delay g. A negative g stays negative (shown "--") and
    // leaves global whole. 0 is shown as 1 with global-1 left. 600 or more is hidden as -1 with
    // global whole. Otherwise, for example, global 80 and g 30 leave 50.
    std::int64_t g = info.gay_way_delay;
    if (g < 0) {
        f.without_gateway = global;
    } else if (g == 0) {
        f.without_gateway = global - 1;
        g = 1;
    } else if (g >= 600) {
        f.without_gateway = global;
        g = -1;
    } else {
        f.without_gateway = global - g;
    }
    f.gateway = g;
    return f;
}

// Global tips come first. Then, for each name the area lists, come the tips of the first common
// set with that name. A name without a set adds nothing, and a name listed twice adds its set
// twice.
std::vector<model::TipInfo> compose_tips(const std::vector<model::TipInfo>& global,
                                         const model::GameInfo& game,
                                         const model::AreaGameInfo& area) {
    std::vector<model::TipInfo> tips = global;
    for (const std::string& name : area.game_acc_tip)
        for (const model::AccTip& set : game.game_common_acc_tip)
            if (set.name == name) {
                tips.insert(tips.end(), set.tip_info.begin(), set.tip_info.end());
                break;
            }
    return tips;
}

// Pairs tip indices two per row, and adds the support and switch units only when there are fewer
// than four tips. n=0 gives {support, switch}; n=1 gives {0, support}, {switch}; n=2 gives {0,1},
// {support, switch}; n=3 gives {0,1}, {2, support} with no switch unit; n=5 gives {0,1}, {2,3},
// {4}.
std::vector<std::vector<int>> tip_rows(int n) {
    std::vector<std::vector<int>> rows;
    for (int i = 0; i + 1 < n; i += 2)
        rows.push_back({i, i + 1});
    if (n % 2 == 1)
        rows.push_back({n - 1});  // waits for a partner, or stays alone
    if (n >= 4)
        return rows;
    if (n == 0 || n == 2) {
        rows.push_back({kKeFuUnit, kSwitchUnit});
    } else if (n == 1) {
        rows.back().push_back(kKeFuUnit);
        rows.push_back({kSwitchUnit});
    } else {  // 3
        rows.back().push_back(kKeFuUnit);
    }
    return rows;
}

// Wraps the path in the description string SetBkImage takes, with a fade attribute of 255.
std::string card_image_desc(const std::string& path) {
    return "file='" + path + "' fade='255'";
}

// ---------------------------------------------------------------- tip unit

CAccFramentTipUnitUI::~CAccFramentTipUnitUI() {
    // pm_ is set only by init, so a unit that was never initialised has nothing to unregister.
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

// Registers with the paint manager first. Every unit on the page therefore receives every
// notification, and Notify must filter by its own button. The unit is 239 by 40 and is built from
// TipUnit.xml into itself. The three child lookups may return null, and each later use checks for
// that.
void CAccFramentTipUnitUI::init(MainWnd* owner, uikit::CPaintManagerUI* pm,
                                std::string normal_image, std::string hover_image,
                                const std::string& text, std::function<void()> action) {
    owner_ = owner;
    pm_ = pm;
    pm_->AddNotifier(this);
    normal_image_ = std::move(normal_image);
    hover_image_ = std::move(hover_image);
    text_ = text;
    action_ = std::move(action);
    SetFloat(false);
    SetFixedHeight(40);
    SetFixedWidth(239);
    SetBkColor(0);
    uikit::CDialogBuilder builder;
    if (builder.Create("AccFrament/TipUnit.xml", nullptr, pm_, this) == nullptr)
        LOG_ERROR("AccFrament/TipUnit.xml cannot be built");
    unit_img_ = pm_->FindSubControlByName(this, "unit_img");
    unit_txt_ = pm_->FindSubControlByName(this, "unit_txt");
    front_btn_ = pm_->FindSubControlByName(this, "front_btn");
    // The starting text colour equals the mouse-leave colour in DoEvent, so hovering in and out
    // restores the original look.
    if (auto* t = dynamic_cast<uikit::CLabelUI*>(unit_txt_)) {
        t->SetText(text_);
        t->SetTextColor(0xFFA3A6AC);
    }
    if (unit_img_ != nullptr)
        unit_img_->SetBkImage(normal_image_);
    if (front_btn_ != nullptr)
        front_btn_->SetCursor(uikit::CURSOR_HAND);
}

// Swaps the text colour and image on enter and leave, then always passes the event on to the
// container so its own handling still runs.
void CAccFramentTipUnitUI::DoEvent(uikit::TEventUI& event) {
    const bool enter = event.Type == uikit::UIEVENT_MOUSEENTER;
    if (enter || event.Type == uikit::UIEVENT_MOUSELEAVE) {
        if (auto* t = dynamic_cast<uikit::CLabelUI*>(unit_txt_))
            t->SetTextColor(enter ? 0xFFFFFFFF : 0xFFA3A6AC);
        if (unit_img_ != nullptr)
            unit_img_->SetBkImage(enter ? hover_image_ : normal_image_);
    }
    uikit::CContainerUI::DoEvent(event);
}

void CAccFramentTipUnitUI::Notify(uikit::TNotifyUI& msg) {
    // Only a click on this unit's own front button runs the action; clicks on other units' buttons
    // arrive here too and are ignored.
    if (msg.pSender != nullptr && msg.pSender == front_btn_ &&
        uikit::equals_ignore_case(msg.sType, "click") && action_)
        action_();
}

// ---------------------------------------------------------------- page

AccFrament::~AccFrament() {
    // Unregisters both hooks only when init ran and set pm_.
    if (pm_ != nullptr) {
        pm_->RemoveNotifier(this);
        pm_->RemoveMessageFilter(this);
    }
}

// Prefers the owner's injected manager and falls back to the process-wide instance when there is
// no owner or the owner has none.
core::AccGameMgr& AccFrament::acc_mgr() const {
    if (owner_ != nullptr && owner_->services().acc != nullptr)
        return *owner_->services().acc;
    return core::AccGameMgr::instance();
}

// Logs each missing control by name. Callers keep the null and check it before each use.
uikit::CControlUI* AccFrament::find(const char* name) {
    uikit::CControlUI* c = pm_->FindSubControlByName(this, name);
    if (c == nullptr)
        LOG_ERROR("AccFrament: no control %s", name);
    return c;
}

void AccFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    pm_ = pm;
    pm_->AddNotifier(this);
    pm_->AddMessageFilter(this);
    SetBkColor(0);
    SetFloat(false);
    // A launcher already set is kept; only an empty one gets plat::launch_game.
    if (!launch)
        launch = plat::launch_game;
    uikit::CDialogBuilder builder;
    if (builder.Create("AccFrament/AccFrament.xml", nullptr, pm_, this) == nullptr)
        LOG_ERROR("AccFrament/AccFrament.xml cannot be built");
    game_img_panel_ = find("game_img_panel");
    game_name_ = find("game_name");
    acc_last_time_ = find("acc_last_time");
    start_game_btn_ = find("start_game_btn");
    start_game_set_btn_ = find("start_game_set_btn");
    stop_acc_btn_ = find("stop_acc_btn");
    entry_node_delay_time_ = find("entry_node_delay_time");
    global_delay_time_ = find("global_delay_time");
    lost_persent_ = find("lost_persent");
    route_delay_ = find("route_delay");
    global_not_route_delay_ = find("global_not_route_delay");
    tip_panle_ = dynamic_cast<uikit::CContainerUI*>(find("tip_panle"));
    area_btn_ = find("area_btn");
    node_btn_ = find("node_btn");
    mode_btn_ = find("mode_btn");

    // Each image player gets its frame list in the order shown. A player missing from the XML or
    // not a CImgPlayUI is skipped.
    const std::pair<const char*, std::vector<std::string>> players[] = {
        {"diannao_icon_player",
         {"AccFrament/diannao0.png", "AccFrament/diannao1.png", "AccFrament/diannao2.png",
          "AccFrament/diannao3.png"}},
        {"luyouqi_icon_player",
         {"AccFrament/luyouqi.png", "AccFrament/luyouqi0.png", "AccFrament/luyouqi1.png",
          "AccFrament/luyouqi2.png", "AccFrament/luyouqi3.png"}},
        {"fuwuqi_icon_player",
         {"AccFrament/fuwuqi-1.png", "AccFrament/fuwuqi.png", "AccFrament/fuwuqi0.png",
          "AccFrament/fuwuqi1.png", "AccFrament/fuwuqi2.png", "AccFrament/fuwuqi3.png"}},
    };
    for (const auto& [name, frames] : players)
        if (auto* p = dynamic_cast<CImgPlayUI*>(find(name)))
            p->start(frames);
    // This timer drives the elapsed-time label in MessageHandler. Without an owner the label keeps
    // the text add_tip_units resets it to.
    if (owner_ != nullptr)
        owner_->SetTimer(TIMER_ACC_ELAPSED, 1000);
}

void AccFrament::add_tip_units(const model::GameInfo* game, const model::AreaGameInfo* area) {
    // Resets the time and the three buttons to placeholder texts until the next ping info arrives.
    // It also records the game and area for load_game_image and clears the old grid before
    // deciding whether to build a new one.
    if (acc_last_time_ != nullptr)
        acc_last_time_->SetText("00:00:00");
    for (uikit::CControlUI* b : {area_btn_, node_btn_, mode_btn_})
        if (b != nullptr)
            b->SetText("正在获取...");
    game_ = game;
    area_ = area;
    if (game_name_ != nullptr)
        game_name_->SetText(game != nullptr ? ansi_text(game->name) : std::string());
    load_game_image(true);
    if (tip_panle_ == nullptr)
        return;
    tip_panle_->RemoveAll();
    // Without a current area the page shows no tips.
    if (game == nullptr || area == nullptr)
        return;

    // Global tips come from the owner's catalogue when there is one, otherwise from
    // ConfigFileMgr's loaded config.
    const std::vector<model::TipInfo> tips =
        compose_tips(owner_ != nullptr && owner_->services().catalogue
                         ? owner_->services().catalogue().global_acc_tip
                         : core::ConfigFileMgr::instance().game_config.global_acc_tip,
                     *game, *area);
    // Indexes tips directly. This holds because tip_rows only yields indices below tips.size(),
    // besides the two unit constants checked first.
    auto make_unit = [this, &tips](int index) {
        auto* unit = new CAccFramentTipUnitUI();
        if (index == kKeFuUnit) {
            unit->init(owner_, pm_, "AccFrament/kefu.png", "AccFrament/kefu_hot.png", "联系客服",
                       [this] {
                           if (owner_ != nullptr)
                               owner_->ShowKeFuWnd();
                       });
        } else if (index == kSwitchUnit) {
            // The switch unit reads the manager when clicked, so it opens the node window on tab 1
            // for whatever game is accelerating at that moment.
            unit->init(owner_, pm_, "AccFrament/node.png", "AccFrament/node_hot.png",
                       "区服/节点切换", [this] {
                           const model::GameInfo* g = acc_mgr().acc_game_info;
                           if (owner_ != nullptr && g != nullptr)
                               show_node_choose_wnd(owner_->GetHWND(), g, 1);
                       });
        } else {
            const model::TipInfo& tip = tips[static_cast<std::size_t>(index)];
            // Uses the site image unless the type is download or tutorial. The url is copied into
            // the lambda, because the lambda outlives tips.
            std::string img = "AccFrament/site", url = tip.info;
            if (tip.type == "download")
                img = "AccFrament/download";
            else if (tip.type == "tutorial")
                img = "AccFrament/tutorial";
            unit->init(owner_, pm_, img + ".png", img + "_hot.png", ansi_text(tip.name),
                       [this, url] {
                           // Without an owner the link opens with no parent window.
                           if (owner_ != nullptr)
                               owner_->open_link(url);
                           else
                               open_link(uikit::kNoWindow, url);
                       });
        }
        return unit;
    };
    // Each row becomes a 40-high, left-aligned horizontal line with 20 between units. The line is
    // added to the panel before its units.
    for (const std::vector<int>& row : tip_rows(static_cast<int>(tips.size()))) {
        auto* line = new uikit::CHorizontalLayoutUI();
        line->SetChildPadding(20);
        line->SetFixedHeight(40);
        line->SetChildVAlign(uikit::DT_VCENTER);
        line->SetChildAlign(uikit::DT_LEFT);
        tip_panle_->Add(line);
        for (int index : row)
            line->Add(make_unit(index));
    }
}

// With use_default false the current image stays when the card file is missing, as for a
// card-ready notice whose wParam is 0.
void AccFrament::load_game_image(bool use_default) {
    if (game_img_panel_ == nullptr || game_ == nullptr)
        return;
    const std::string file =
        core::GameImgMgr::instance().card_folder + "/" + core::card_img_name(game_->game_id);
    if (file_exists(file))
        game_img_panel_->SetBkImage(card_image_desc(file));
    else if (use_default)
        game_img_panel_->SetBkImage(card_image_desc("GameCard/defualt_card_img.png"));
}

// Turns off auto width and sets the width from text_width of the text, widened byte by byte to
// UTF-16. That works for the digit, "--" and "ms" texts delay_text makes.
void AccFrament::set_delay_label(uikit::CControlUI* label, std::int64_t value, bool with_unit) {
    auto* l = dynamic_cast<uikit::CLabelUI*>(label);
    if (l == nullptr)
        return;
    const std::string text = delay_text(value, with_unit);
    l->SetAutoCalcWidth(false);
    l->SetText(text);
    l->SetFixedWidth(text_width(std::u16string(text.begin(), text.end()), u"黑体", 50));
}

// Entry, global and loss are shown without a unit, the gateway pair with "ms". The area comes from
// the manager, not from the ping info.
void AccFrament::show_ping_info(const core::AccPingInfo& info) {
    const LineFigures f = line_figures(info);
    set_delay_label(entry_node_delay_time_, f.entry, false);
    set_delay_label(global_delay_time_, f.global, false);
    set_delay_label(lost_persent_, f.loss, false);
    if (node_btn_ != nullptr)
        node_btn_->SetText(ansi_text(info.node_name));
    if (mode_btn_ != nullptr)
        mode_btn_->SetText(acc_mode_name(info.mode));
    if (area_btn_ != nullptr)
        area_btn_->SetText(ansi_text(acc_mgr().acc_game_area));
    set_delay_label(route_delay_, f.gateway, true);
    set_delay_label(global_not_route_delay_, f.without_gateway, true);
}

std::int64_t AccFrament::MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t,
                                        bool& bHandled) {
    // bHandled becomes true only for the elapsed timer, so other messages keep reaching later
    // handlers even when acted on here.
    bHandled = false;
    if (uMsg == uikit::WM_TIMER && wParam == TIMER_ACC_ELAPSED) {
        if (acc_last_time_ != nullptr)
            acc_last_time_->SetText(
                elapsed_text(static_cast<std::int64_t>(util::now_ms()), acc_mgr().acc_start_time));
        bHandled = true;
    } else if (uMsg == core::WM_ACC_PING_INFO && owner_ != nullptr) {
        // Takes the payload the owner holds. A payload of another type is ignored, and either way
        // it is freed when this branch ends.
        std::unique_ptr<core::MessagePayload> payload = take_core_payload(owner_->TakePayload());
        if (auto* info = dynamic_cast<core::AccPingInfo*>(payload.get()))
            show_ping_info(*info);
    } else if (uMsg == WM_CARD_IMAGE_READY) {
        load_game_image(wParam != 0);
    }
    return 0;
}

void AccFrament::start_game() {
    // Without a current area there is no start path to look up, so nothing launches.
    const model::AreaGameInfo* area = acc_mgr().get_acc_area_game();
    if (area == nullptr) {
        LOG_INFO("start game: no current area");
        return;
    }
    core::UserDataStore& store = owner_ != nullptr && owner_->services().store != nullptr
                                     ? *owner_->services().store
                                     : core::UserDataStore::instance();
    // The stored path comes first. Otherwise the installed-game path for this area is used and
    // stored, so the next start finds it directly.
    std::string path = store.get_area_game_start_path(area->area_game_id);
    if (path.empty()) {
        const auto installed = core::InstalledGameMgr::instance().installed_areas();
        if (auto it = installed.find(area); it != installed.end() && !it->second.empty()) {
            path = it->second;
            store.set_area_game_start_path(area->area_game_id, path);
        }
    }
    // With no path at all, the start-path window opens instead of launching.
    if (path.empty()) {
        show_game_start_path_wnd(area->area_game_id,
                                 owner_ ? owner_->GetHWND() : uikit::WindowHandle{});
        return;
    }
    // launch returns an error text, and empty means success. Success minimises the main window;
    // failure logs the path and error and shows a tip.
    const std::string error = launch ? launch(path) : std::string("no launcher");
    if (error.empty()) {
        if (owner_ != nullptr)
            owner_->PostMessage(uikit::WM_SYSCOMMAND, uikit::SC_MINIMIZE);
        return;
    }
    LOG_ERROR("start game error, file:%s error:%s", path.c_str(), error.c_str());
    show_tip(true, false, owner_ ? owner_->GetHWND() : uikit::WindowHandle{}, false, nullptr,
             u"启动程序失败！", "确定", "取消");
}

void AccFrament::Notify(uikit::TNotifyUI& msg) {
    // Only clicks count. The manager's current game is read once. The area, node and mode buttons
    // open the node window on tabs 0, 1 and 2, and do nothing when no game is recorded.
    if (msg.pSender == nullptr || !uikit::equals_ignore_case(msg.sType, "click"))
        return;
    uikit::CControlUI* s = msg.pSender;
    const model::GameInfo* game = acc_mgr().acc_game_info;
    const uikit::WindowHandle wnd = owner_ != nullptr ? owner_->GetHWND() : uikit::WindowHandle{};
    if (s == start_game_btn_) {
        start_game();
    } else if (s == start_game_set_btn_) {
        if (const model::AreaGameInfo* a = acc_mgr().get_acc_area_game())
            show_game_start_path_wnd(a->area_game_id, wnd);
    } else if (s == stop_acc_btn_) {
        if (owner_ != nullptr)
            owner_->stop_acc_game();
    } else if (s == area_btn_ || s == node_btn_ || s == mode_btn_) {
        if (game != nullptr)
            show_node_choose_wnd(wnd, game, s == area_btn_ ? 0 : s == node_btn_ ? 1 : 2);
    }
}
