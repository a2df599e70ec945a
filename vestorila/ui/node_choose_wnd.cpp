/*
 * Lets the user pick a game area, measure that area's relay nodes and start acceleration with a
 * chosen node and mode. InitWindow fills the area grid and opens a tab. StartPing copies the probe
 * list into a NodePingJob and runs s_.ping on a separate thread, which posts WM_PING_DONE with the
 * job. HandleCustomMessage takes the job back, joins the thread and has on_ping_done turn the
 * probes into CNodeItemUI rows whose front buttons call select_row. The mode panel writes
 * selected_mode and the record panel calls start_with_choice, as do the ok and auto buttons;
 * start_with_choice hands everything to s_.start and then closes the window.
 */
#include "vestorila/ui/node_choose_wnd.h"

#include <set>

#include "uikit/ui_builder.h"
#include "uikit/ui_manager.h"
#include "utilities/acc/server_ping.h"
#include "utilities/acc/serverfile.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/window_openers.h"
#include "vestorila/ui/wnd_globals.h"

namespace {

// If ansi_to_utf8 throws any std::exception, the unconverted text is returned, so a name that
// cannot be converted is still shown rather than dropped.
std::string ansi_text(const std::string& text) {
    try {
        return util::ansi_to_utf8(text);
    } catch (const std::exception&) {
        return text;
    }
}

// Only labels carry a text colour here; any other control type is left unchanged without a log.
void set_text_color(uikit::CControlUI* c, uikit::Color color) {
    if (auto* l = dynamic_cast<uikit::CLabelUI*>(c))
        l->SetTextColor(color);
}

// Builds a floating panel's layout into panel, sized as its root, and places
// it under the anchor, or above it where the window ends below.
uikit::CControlUI* build_panel(uikit::CContainerUI* panel, const char* layout,
                               const uikit::Rect& anchor) {
    uikit::CPaintManagerUI* pm = panel->GetManager();
    uikit::CDialogBuilder builder;
    uikit::CControlUI* root = builder.Create(layout, nullptr, pm, nullptr);
    if (root == nullptr) {
        LOG_ERROR("%s cannot be built", layout);
        return nullptr;
    }
    // The floating panel takes the root's fixed size. It is placed by panel_position and then kept
    // inside the client area by fit_panel. At 96 DPI, an anchor from 100 to 200 with bottom 50 and
    // a root 120 wide gives x = 150 - 60 = 90 and y = 55, before fitting.
    panel->SetFloat(true);
    panel->SetFixedWidth(root->GetFixedWidth());
    panel->SetFixedHeight(root->GetFixedHeight());
    const uikit::Size client = pm->GetClientSize();
    // The window's own DPI, which is smaller than the screen's where the
    // window was fitted to a small screen.
    const int dpi = pm->GetDPI();
    // fit_panel uses anchor.top to move a panel that would pass the bottom edge above the button,
    // and pushes one that would pass a side back in by at least the 12 pixel margin.
    const PanelPos p = fit_panel(
        panel_position(anchor.left, anchor.right, anchor.bottom, root->GetFixedWidth(), dpi),
        root->GetFixedWidth(), root->GetFixedHeight(), anchor.top, client.cx, client.cy, dpi);
    panel->SetFixedXY({p.x, p.y});
    panel->Add(root);
    return root;
}

// The point comes from the mouse message's lparam and is tested against the control's current
// position; the panels' message filters use this to hide on a click elsewhere.
bool outside(const uikit::CControlUI* c, std::int64_t lparam) {
    return !c->GetPos().contains(uikit::point_of_lparam(lparam));
}

}  // namespace

// ---------------------------------------------------------------- row

CNodeItemUI::~CNodeItemUI() {
    // pm_ is set only by init, so a row that was never initialised, or had no manager, has nothing
    // to unregister.
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void CNodeItemUI::init(NodeChooseWnd* wnd, const model::ServerInfo& server, int index,
                       const std::string& name, std::int32_t entry, std::int32_t global,
                       std::int32_t loss, std::int32_t load) {
    wnd_ = wnd;
    // The manager is read here, which is why on_ping_done adds each item to the list before
    // calling init. The row registers as a notifier so it sees its own button's clicks.
    pm_ = GetManager();
    if (pm_ != nullptr)
        pm_->AddNotifier(this);
    index_ = index;
    server_ = server;
    SetBkColor(0);
    SetFloat(false);
    // Each row is a fixed 650 by 38 box, independent of its contents.
    SetFixedHeight(38);
    SetFixedWidth(650);
    uikit::CDialogBuilder builder;
    // A failed build is only logged; the lookups below then find nothing, and `set` skips each
    // missing control.
    if (builder.Create("NodeChooseWnd/NodeItem.xml", nullptr, pm_, this) == nullptr)
        LOG_ERROR("NodeChooseWnd/NodeItem.xml cannot be built");
    // The figures go through node_choice's formatters, so a negative value shows "--". For
    // example, entry 12 shows "12ms" and loss -1 shows "--".
    auto set = [this](const char* n, const std::string& text) {
        if (uikit::CControlUI* c = pm_->FindSubControlByName(this, n))
            c->SetText(text);
    };
    set("node_name", name);
    set("entry_delay", node_delay_text(entry));
    set("global_delay", node_delay_text(global));
    set("lost_persent", node_loss_text(loss));
    set("load", node_load_text(load));
    // front_btn_ stays null when the layout lacks the button; Notify then never matches and
    // select_row cannot be reached from this row.
    front_btn_ = pm_->FindSubControlByName(this, "front_btn");
}

// Every notification of the manager arrives here. Only clicks on this row's own button count, and
// they pass index_, which is the row's position in rows_.
void CNodeItemUI::Notify(uikit::TNotifyUI& msg) {
    if (msg.pSender != nullptr && msg.pSender == front_btn_ &&
        uikit::equals_ignore_case(msg.sType, "click") && wnd_ != nullptr)
        wnd_->select_row(index_);
}

// ---------------------------------------------------------------- mode panel

CGameModePanelUI::~CGameModePanelUI() {
    // Both registrations made in DoInit are undone, so a removed panel gets no further clicks or
    // mouse messages.
    if (m_pManager != nullptr) {
        m_pManager->RemoveNotifier(this);
        m_pManager->RemoveMessageFilter(this);
    }
}

// options_[i] is the control named "mode<i+1>", so slot i lines up with kModeBits[i] and with the
// ModeOptions arrays. show_mode_panel adds the panel before calling set_modes, which reads these
// slots.
void CGameModePanelUI::DoInit() {
    build_panel(this, "NodeChooseWnd/GameModePanel.xml", anchor_);
    for (int i = 0; i < 4; ++i)
        options_[i] = dynamic_cast<uikit::COptionUI*>(
            m_pManager->FindSubControlByName(this, "mode" + std::to_string(i + 1)));
    m_pManager->AddMessageFilter(this);
    m_pManager->AddNotifier(this);
}

void CGameModePanelUI::set_modes(std::int32_t allowed, std::int32_t selected) {
    // Kept as the base for mode_result, so bits other than the four mode bits survive the panel.
    selected_modes_ = selected;
    const ModeOptions o = mode_options(allowed, selected);
    // setting_ makes Notify ignore the selectchanged events caused by the programmatic changes
    // below, so they never trigger the "at least one mode" tip.
    setting_ = true;
    for (std::size_t i = 0; i < 4; ++i) {
        if (options_[i] == nullptr)
            continue;
        options_[i]->SetEnabled(o.enabled[i]);
        options_[i]->Selected(o.selected[i], true);
    }
    setting_ = false;
}

// When the user unselects an option, the panel checks whether any option is still selected. If
// none is, the sender is re-selected and the tip is shown. For example, if only mode2 was on and
// the user clears it, mode2 comes back on.
void CGameModePanelUI::Notify(uikit::TNotifyUI& msg) {
    if (setting_ || !uikit::equals_ignore_case(msg.sType, "selectchanged"))
        return;
    for (uikit::COptionUI* o : options_)
        if (o != nullptr && o == msg.pSender) {
            for (uikit::COptionUI* other : options_)
                if (other != nullptr && other->IsSelected())
                    return;
            o->Selected(true, true);
            if (wnd_ != nullptr)
                wnd_->tip(u"游戏加速最少需要一种加速模式");
            return;
        }
}

// The choice is saved only when the panel closes through a left click outside it: the four option
// states are read, merged into the previous set and written to the window. bHandled is left
// untouched, so the click still reaches whatever was under it.
std::int64_t CGameModePanelUI::MessageHandler(std::uint32_t uMsg, std::int64_t, std::int64_t l,
                                              bool&) {
    if (uMsg == uikit::WM_LBUTTONDOWN && IsVisible() && outside(this, l)) {
        ModeOptions o;
        for (std::size_t i = 0; i < 4; ++i)
            o.selected[i] = options_[i] != nullptr && options_[i]->IsSelected();
        // Only the selected flags are filled in; enabled stays false. For example, previous 65
        // with mode1 and mode3 selected gives 65 | 4 | 16 = 85.
        selected_modes_ = mode_result(o, selected_modes_);
        if (wnd_ != nullptr)
            wnd_->selected_mode = selected_modes_;
        SetVisible(false);
    }
    return 0;
}

// ---------------------------------------------------------------- record panel

CNodeRecordPanelUI::~CNodeRecordPanelUI() {
    if (m_pManager != nullptr) {
        m_pManager->RemoveNotifier(this);
        m_pManager->RemoveMessageFilter(this);
    }
}

// The filter and notifier are registered before the early return, so the destructor's removals
// always have a match.
void CNodeRecordPanelUI::DoInit() {
    auto* root = dynamic_cast<uikit::CContainerUI*>(
        build_panel(this, "NodeChooseWnd/NodeRecordPanel.xml", anchor_));
    m_pManager->AddMessageFilter(this);
    m_pManager->AddNotifier(this);
    if (root == nullptr || wnd_ == nullptr)
        return;
    // Records come through the window's service, and one button is made per record in the same
    // order, so buttons_[i] always belongs to records_[i].
    records_ = wnd_->node_records(area_game_id_);
    for (const model::NodeRecord& r : records_) {
        auto* b = new uikit::CButtonUI();
        root->Add(b);
        b->SetTextColor(0xFFECECEC);
        b->SetFont(10);
        for (const auto& [k, v] : {std::pair<const char*, const char*>{"align", "left"},
                                   {"valign", "vcenter"},
                                   {"endellipsis", "true"},
                                   {"textpadding", "10,0,10,0"},
                                   {"padding", "10,0,10,0"},
                                   {"borderround", "10,10"},
                                   {"cursor", "hand"}})
            b->SetAttribute(k, v);
        // Each button spans the full list width and is 36 pixels high.
        b->SetFixedWidth(root->GetFixedWidth());
        b->SetFixedHeight(36);
        b->SetBkColor(0);
        b->SetAttribute("hotimage", "NodeChooseWnd/node_record_item_bk_hot.png");
        // The tooltip repeats the text because endellipsis may cut long names off in the button.
        const std::string text = r.selected_time + " " + ansi_text(r.node_name);
        b->SetText(text);
        b->SetToolTip(text);
        buttons_.push_back(b);
    }
}

// The click starts at once with the record's address, port and name as the node; use_selected_row
// is false, so the measured rows play no part.
void CNodeRecordPanelUI::Notify(uikit::TNotifyUI& msg) {
    if (!uikit::equals_ignore_case(msg.sType, "click"))
        return;
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i] == msg.pSender && wnd_ != nullptr) {
            const model::NodeRecord& r = records_[i];
            wnd_->start_with_choice(false,
                                    model::ServerInfo{r.server_ip, r.server_port, r.node_name});
            return;
        }
}

std::int64_t CNodeRecordPanelUI::MessageHandler(std::uint32_t uMsg, std::int64_t, std::int64_t l,
                                                bool&) {
    // Unlike the mode panel, closing here saves nothing.
    if (uMsg == uikit::WM_LBUTTONDOWN && IsVisible() && outside(this, l))
        SetVisible(false);
    return 0;
}

// ---------------------------------------------------------------- window

NodeChooseServices NodeChooseServices::from_managers() {
    NodeChooseServices s;
    // A mode of none reaches start_acc_game as 0. With no main window, the choice is dropped
    // silently.
    s.start = [](const model::GameInfo& game, std::optional<model::ServerInfo> node,
                 std::optional<std::int32_t> mode, const std::string& area) {
        if (main_wnd != nullptr)
            main_wnd->start_acc_game(game, true, std::move(node), mode.value_or(0), area);
    };
    s.saved_area = [](std::int32_t game_id) {
        return core::UserDataStore::instance().get_area_game_selected(game_id);
    };
    s.node_records = [](std::int32_t area_game_id) {
        core::UserDataStore& store = core::UserDataStore::instance();
        // The store's recursive mutex is held while the records are read.
        std::lock_guard<std::recursive_mutex> lock(store.lock());
        return store.get_node_records(area_game_id);
    };
    // This returns a reference to the manager's member, not a copy. StartPing reads it on the
    // window's thread.
    s.server_file = []() -> const model::ServerFileInfo& {
        return core::ConfigFileMgr::instance().server_file_info;
    };
    // This runs on the ping thread and fills the job's probes and best in place; a nonzero result
    // is only logged.
    s.ping = [](std::vector<acc::ping_entry>& probes, acc::map_ret_best_line_server& best) {
        return acc::server_ping::ServerPing(probes, best);
    };
    s.tip = [](uikit::WindowHandle owner, const std::u16string& text) {
        show_tip(true, false, owner, false, nullptr, text, "确定", "取消");
    };
    return s;
}

// Without a tip service this does nothing, so the refusals that call it stay silent.
void NodeChooseWnd::tip(const std::u16string& text) {
    if (s_.tip)
        s_.tip(GetHWND(), text);
}

std::vector<model::NodeRecord> NodeChooseWnd::node_records(std::int32_t area_game_id) const {
    // An unset service gives an empty record panel.
    return s_.node_records ? s_.node_records(area_game_id) : std::vector<model::NodeRecord>{};
}

NodeChooseWnd::NodeChooseWnd(const model::GameInfo* game, int start_tab, NodeChooseServices s)
    : game_(game), start_tab_(start_tab), s_(std::move(s)) {}

// The done flag is held through a shared_ptr by both sides, so a detached run still writes to live
// memory.
NodeChooseWnd::~NodeChooseWnd() {
    // A run still going on keeps its job; its post to the closed window
    // frees it. The thread is never left joinable.
    if (ping_thread_.joinable())
        ping_thread_.detach();
}

// Every lookup of a missing control is logged. InitWindow calls this for the plain buttons only to
// get that log.
uikit::CControlUI* NodeChooseWnd::ctl(const char* name) {
    uikit::CControlUI* c = m_pm.FindControl(name);
    if (c == nullptr)
        LOG_ERROR("NodeChooseWnd: no control %s", name);
    return c;
}

// The index stays -1 until an area is chosen. The pointer points into game_->area_game_info and is
// null for no game or an index out of range.
const model::AreaGameInfo* NodeChooseWnd::selected_area() const {
    if (game_ == nullptr || selected_area_index_ < 0 ||
        selected_area_index_ >= static_cast<int>(game_->area_game_info.size()))
        return nullptr;
    return &game_->area_game_info[static_cast<std::size_t>(selected_area_index_)];
}

// This is false before the first run. It also turns false as soon as the thread stores true, which
// happens before WM_PING_DONE is handled.
bool NodeChooseWnd::ping_running() const {
    return ping_done_ != nullptr && !ping_done_->load();
}

void NodeChooseWnd::InitWindow() {
    m_pm.SetDPI(dpi_global);
    SetDefaultButtons({"ok_btn"});
    SetCancelButtons({"close_btn"});
    CenterWindow();
    wnd_panel_ = dynamic_cast<uikit::CContainerUI*>(ctl("wnd_panel"));
    node_list_ = dynamic_cast<uikit::CContainerUI*>(ctl("node_list"));
    area_list_ = dynamic_cast<uikit::CContainerUI*>(ctl("area_list"));
    node_panel_ = ctl("node_panel");
    area_panel_ = ctl("area_panel");
    wait_ping_panel_ = ctl("wait_ping_panel");
    area_name_ = ctl("area_name");
    node_btn_ = ctl("node_btn");
    area_btn_ = ctl("area_btn");
    mode_select_btn_ = ctl("mode_select_btn");
    for (const char* n : {"close_btn", "refresh_btn", "ok_btn", "auto_btn", "node_record_btn"})
        ctl(n);
    if (game_ == nullptr)
        return;
    if (uikit::CControlUI* name = ctl("game_name"))
        name->SetText(ansi_text(game_->name));

    // Only the first area whose name equals the saved one is taken. For example, with areas "A",
    // "B", "A" and "A" saved, index 0 is chosen. A game with a single area always selects it.
    const std::string saved = s_.saved_area ? s_.saved_area(game_->game_id) : std::string();
    const auto& areas = game_->area_game_info;
    for (std::size_t i = 0; i < areas.size(); ++i)
        if (selected_area_index_ < 0 && areas[i].game_area == saved)
            selected_area_index_ = static_cast<int>(i);
    if (areas.size() == 1)
        selected_area_index_ = 0;

    // Areas fill AreaItem.xml rows of four: area i goes into item i % 4 of row i / 4. For example,
    // six areas make two rows, and the second row shows only its first two items. A build failure
    // stops the grid early, leaving area_items_ shorter than the list of areas.
    uikit::CContainerUI* row = nullptr;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (i % 4 == 0) {
            uikit::CDialogBuilder builder;
            row = dynamic_cast<uikit::CContainerUI*>(
                builder.Create("NodeChooseWnd/AreaItem.xml", nullptr, &m_pm, nullptr));
            if (row == nullptr) {
                LOG_ERROR("NodeChooseWnd/AreaItem.xml cannot be built");
                break;
            }
            if (area_list_ != nullptr)
                area_list_->Add(row);
        }
        uikit::CControlUI* item = row->GetItemAt(static_cast<int>(i % 4));
        if (item == nullptr)
            break;
        item->SetVisible(true);
        item->SetText(ansi_text(areas[i].game_area));
        area_items_.push_back(item);
        // select_area_item also sets the area name text and resets selected_mode to the area's
        // acc_mode.
        if (static_cast<int>(i) == selected_area_index_)
            select_area_item(static_cast<int>(i));
        else
            item->SetBkImage("NodeChooseWnd/area_not_selected_bk.png");
    }

    // With no area, the area tab opens with a placeholder name. Tab 0 also opens the area tab. Any
    // other tab opens the node tab and starts a run; tab 2 additionally opens the mode panel on
    // windowinit.
    if (selected_area() == nullptr) {
        if (area_name_ != nullptr)
            area_name_->SetText("区服待定");
        show_area_panel();
    } else if (start_tab_ == 0) {
        show_area_panel();
    } else {
        show_node_panel();
        StartPing();
    }
}

// The previous item's image is not reset here; on_area_item_click does that before calling this.
void NodeChooseWnd::select_area_item(int index) {
    if (index < 0 || index >= static_cast<int>(area_items_.size()))
        return;
    uikit::CControlUI* item = area_items_[static_cast<std::size_t>(index)];
    if (area_name_ != nullptr)
        area_name_->SetText(item->GetText());
    item->SetBkImage("NodeChooseWnd/area_selected_bk.png");
    if (const model::AreaGameInfo* a = selected_area())
        selected_mode = static_cast<std::int32_t>(a->acc_mode);
}

void NodeChooseWnd::show_area_panel() {
    if (mode_select_btn_ != nullptr)
        mode_select_btn_->SetVisible(false);
    if (node_panel_ != nullptr)
        node_panel_->SetVisible(false);
    if (area_panel_ != nullptr)
        area_panel_->SetVisible(true);
    if (area_btn_ != nullptr) {
        area_btn_->SetBkImage("NodeChooseWnd/node_area_choose_bk.png");
        set_text_color(area_btn_, 0xFFFFFFFF);
    }
    if (node_btn_ != nullptr) {
        node_btn_->SetBkImage("NodeChooseWnd/node_area_not_choose_bk.png");
        set_text_color(node_btn_, 0xFFA3A6AC);
    }
}

void NodeChooseWnd::show_node_panel() {
    // The node tab refuses to open without an area, so the node list and the mode button are never
    // shown for no area.
    if (selected_area() == nullptr) {
        tip(u"请先选择区服");
        return;
    }
    if (node_panel_ != nullptr)
        node_panel_->SetVisible(true);
    if (area_panel_ != nullptr)
        area_panel_->SetVisible(false);
    if (node_btn_ != nullptr) {
        node_btn_->SetBkImage("NodeChooseWnd/node_area_choose_bk.png");
        set_text_color(node_btn_, 0xFFFFFFFF);
    }
    if (area_btn_ != nullptr) {
        area_btn_->SetBkImage("NodeChooseWnd/node_area_not_choose_bk.png");
        set_text_color(area_btn_, 0xFFA3A6AC);
    }
    if (mode_select_btn_ != nullptr)
        mode_select_btn_->SetVisible(true);
}

void NodeChooseWnd::show_mode_panel() {
    const model::AreaGameInfo* area = selected_area();
    if (area == nullptr || wnd_panel_ == nullptr || mode_select_btn_ == nullptr)
        return;
    // Any earlier panel is replaced, so at most one mode panel is in the window.
    if (mode_panel_ != nullptr)
        wnd_panel_->Remove(mode_panel_);
    // At opening the button has no place yet: lay the window out first.
    m_pm.LayoutIfNeeded();
    // The anchor is the button's rectangle at this moment; the panel does not follow later moves.
    mode_panel_ = new CGameModePanelUI(mode_select_btn_->GetPos(), this);
    wnd_panel_->Add(mode_panel_);
    mode_panel_->set_modes(static_cast<std::int32_t>(area->acc_mode), selected_mode);
    mode_panel_->SetVisible(true);
}

void NodeChooseWnd::on_area_item_click(int index) {
    // A click on the already selected area only switches to the node tab, without a new run.
    if (index == selected_area_index_) {
        show_node_panel();
        return;
    }
    if (selected_area_index_ >= 0 && selected_area_index_ < static_cast<int>(area_items_.size()))
        area_items_[static_cast<std::size_t>(selected_area_index_)]->SetBkImage(
            "NodeChooseWnd/area_not_selected_bk.png");
    selected_area_index_ = index;
    select_area_item(index);
    // For a game with two or more areas opened on the area tab, choosing an area starts at once
    // with the automatic node and closes the window.
    if (game_ != nullptr && game_->area_game_info.size() >= 2 && start_tab_ == 0) {
        start_with_choice(false, std::nullopt);
        return;
    }
    show_node_panel();
    StartPing();
}

void NodeChooseWnd::StartPing() {
    const model::AreaGameInfo* area = selected_area();
    if (area == nullptr)
        return;
    // Joining is needed before reassigning a std::thread. Once the flag is true the thread has
    // only its post left, so the wait is short.
    if (ping_running())
        return;  // one run at a time
    if (ping_thread_.joinable())
        ping_thread_.join();
    ping_entries_.clear();
    node_servers_.clear();
    const model::ServerFileInfo& tree = s_.server_file();
    std::vector<model::ServerInfo> down;
    acc::ServerFile::get_node_servers(tree, "down_load_node", down);
    acc::ServerFile::get_node_servers(tree, "common_acc_node", node_servers_);
    // A line type of 50000 or more, such as 50001, measures the download nodes; lower types, such
    // as 120, use the common nodes.
    if (area->acc_line_type >= 50000)
        node_servers_ = down;
    acc::ServerFile::get_ping_info(down, {static_cast<std::uint16_t>(area->acc_line_type)},
                                   node_servers_, ping_entries_);

    auto job = std::make_unique<NodePingJob>();
    // The job gets a copy of the probes, so the thread never touches this window's members.
    job->probes = ping_entries_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    ping_done_ = done;
    const uikit::WindowHandle self = GetHWND();
    auto ping = s_.ping;
    try {
        // The lambda holds a copy of the ping function, the flag and the window handle, but not
        // `this`, so the window may close while a run goes on.
        ping_thread_ = std::thread([job = std::move(job), done, self, ping]() mutable {
            if (ping && ping(job->probes, job->best) != 0)
                LOG_ERROR("ping error");
            // The flag is stored before the post, so a refresh after this point is not refused as
            // a running run.
            done->store(true);
            // To a closed window the post fails and frees the job.
            uikit::PostMessageTo(self, WM_PING_DONE, 0, 0, std::move(job));
        });
    } catch (const std::system_error& e) {
        LOG_ERROR("Create ping_work_thread error, error()=%d", e.code().value());
        // Marking the failed run done lets a later refresh try again.
        done->store(true);
    }
    if (wait_ping_panel_ != nullptr)
        wait_ping_panel_->SetVisible(true);
    if (node_list_ != nullptr) {
        node_list_->SetVisible(false);
        // rows_ is cleared right after its items are removed, so select_row and start_with_choice
        // see no stale rows. Index 0 preselects the best row of the next result.
        node_list_->RemoveAll();
    }
    rows_.clear();
    selected_node_index_ = 0;
}

// The rows are built from node_servers_ as StartPing left it and from the job's measured probes.
// Their order is by global delay, so index 0 is the best row.
void NodeChooseWnd::on_ping_done(std::unique_ptr<NodePingJob> job) {
    if (wait_ping_panel_ != nullptr)
        wait_ping_panel_->SetVisible(false);
    if (node_list_ == nullptr || job == nullptr)
        return;
    node_list_->SetVisible(true);
    const std::vector<NodeRow> rows = make_node_rows(node_servers_, job->probes);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* item = new CNodeItemUI();
        node_list_->Add(item);
        const NodeRow& r = rows[i];
        item->init(this, r.server, static_cast<int>(i), ansi_text(r.name), r.entry, r.global,
                   r.loss, r.load);
        rows_.push_back(item);
    }
    // The highlight colour is also set as the hot colour, so hovering over the selected row does
    // not hide it.
    if (selected_node_index_ >= 0 && selected_node_index_ < static_cast<int>(rows_.size()))
        if (uikit::CControlUI* b =
                rows_[static_cast<std::size_t>(selected_node_index_)]->front_btn()) {
            b->SetBkColor(0xFF1E2566);
            b->SetAttribute("hotbkcolor", "#FF1E2566");
        }
}

// The old row returns to its plain hot colour. An out-of-range index is still stored; it
// highlights nothing and makes ok start with the automatic node.
void NodeChooseWnd::select_row(int index) {
    if (selected_node_index_ >= 0 && selected_node_index_ < static_cast<int>(rows_.size()))
        if (uikit::CControlUI* b =
                rows_[static_cast<std::size_t>(selected_node_index_)]->front_btn()) {
            b->SetBkColor(0);
            b->SetAttribute("hotbkcolor", "#FF252F3F");
        }
    if (index >= 0 && index < static_cast<int>(rows_.size()))
        if (uikit::CControlUI* b = rows_[static_cast<std::size_t>(index)]->front_btn()) {
            b->SetBkColor(0xFF1E2566);
            b->SetAttribute("hotbkcolor", "#FF1E2566");
        }
    selected_node_index_ = index;
}

// use_selected_row (the ok button) ignores `node` and uses the highlighted row, if any. Otherwise
// `node` is passed as given: a record's server, or none for the auto button.
void NodeChooseWnd::start_with_choice(bool use_selected_row,
                                      std::optional<model::ServerInfo> node) {
    const model::AreaGameInfo* area = selected_area();
    if (area == nullptr || game_ == nullptr)
        return;  // nothing to start without an area
    std::optional<model::ServerInfo> chosen = std::move(node);
    if (use_selected_row) {
        // No rows (a run going on, or no server): the automatic node.
        chosen.reset();
        if (selected_node_index_ >= 0 && selected_node_index_ < static_cast<int>(rows_.size()))
            chosen = rows_[static_cast<std::size_t>(selected_node_index_)]->server();
    }
    const std::string area_text = area->game_area;
    // The mode is dropped when it equals the area's allowed set. For example, allowed 60 with
    // selected 60 passes none, while selected 12 passes 12.
    const std::optional<std::int32_t> mode =
        mode_to_pass(selected_mode, static_cast<std::int32_t>(area->acc_mode));
    // The start asks its questions (switch games, end the game) while this
    // window is still open, and takes no second choice meanwhile; the window
    // closes once the start has returned.
    const uikit::WindowHandle self = GetHWND();
    EnableWindow(false);
    if (s_.start)
        s_.start(*game_, chosen, mode, area_text);
    // The window is looked up again by its handle after start returns, and nothing is done if it
    // no longer exists.
    if (uikit::CWindowWnd* w = uikit::CWindowWnd::FromHandle(self)) {
        w->EnableWindow(true);
        w->PostMessage(uikit::WM_CLOSE);
    }
}

void NodeChooseWnd::Notify(uikit::TNotifyUI& msg) {
    // windowinit comes after InitWindow, so the mode button has been created when tab 2 opens the
    // panel.
    if (uikit::equals_ignore_case(msg.sType, "windowinit") && start_tab_ == 2)
        show_mode_panel();
    if (uikit::equals_ignore_case(msg.sType, "click") && msg.pSender != nullptr) {
        const std::string& n = msg.pSender->GetName();
        // Area items are matched by pointer before names, because their names are not used here.
        for (std::size_t i = 0; i < area_items_.size(); ++i)
            if (area_items_[i] == msg.pSender) {
                on_area_item_click(static_cast<int>(i));
                return;
            }
        if (n == "close_btn") {
            PostMessage(uikit::WM_CLOSE);
        } else if (n == "refresh_btn") {
            StartPing();
        } else if (n == "ok_btn") {
            start_with_choice(true, std::nullopt);
        } else if (n == "auto_btn") {
            start_with_choice(false, std::nullopt);
        } else if (n == "area_btn") {
            show_area_panel();
        } else if (n == "node_btn") {
            show_node_panel();
        } else if (n == "mode_select_btn") {
            show_mode_panel();
        } else if (n == "node_record_btn") {
            const model::AreaGameInfo* area = selected_area();
            if (area != nullptr && wnd_panel_ != nullptr) {
                // Each click replaces the record panel with a fresh one, anchored at the record
                // button and reading the current area's records.
                if (record_panel_ != nullptr)
                    wnd_panel_->Remove(record_panel_);
                record_panel_ =
                    new CNodeRecordPanelUI(msg.pSender->GetPos(), this, area->area_game_id);
                wnd_panel_->Add(record_panel_);
                record_panel_->SetVisible(true);
            }
        }
    }
    // The base window sees every notification, including ones handled above.
    WndDPI::Notify(msg);
}

std::int64_t NodeChooseWnd::HandleCustomMessage(std::uint32_t uMsg, std::int64_t wParam,
                                                std::int64_t lParam, bool& bHandled) {
    if (uMsg == WM_PING_DONE) {
        // Ownership moves to job only when the payload is a NodePingJob; any other payload stays
        // in p and is freed with it.
        std::unique_ptr<uikit::MessagePayload> p = TakePayload();
        std::unique_ptr<NodePingJob> job(dynamic_cast<NodePingJob*>(p.get()));
        if (job != nullptr)
            p.release();
        // The thread has already posted, so this join finishes the run and makes room for the next
        // StartPing.
        if (ping_thread_.joinable())
            ping_thread_.join();
        on_ping_done(std::move(job));
        bHandled = true;
    }
    return WndDPI::HandleCustomMessage(uMsg, wParam, lParam, bHandled);
}

// A null game gives -1 without a window, as does a failed creation. Otherwise the result is
// ShowModal's. The window lives only inside the lambda, so its destructor detaches a run that is
// still going.
int show_node_choose_wnd(uikit::WindowHandle owner, const model::GameInfo* game, int tab) {
    if (game == nullptr)
        return -1;
    int result = -1;
    uikit::MessageLoop::instance().RunOnLoopThread([&] {
        NodeChooseWnd wnd(game, tab);
        if (wnd.Create(owner, "", uikit::WS_POPUP | uikit::WS_VISIBLE, uikit::WS_EX_TOOLWINDOW) ==
            uikit::kNoWindow) {
            LOG_ERROR("the node choice window cannot be created");
            return;
        }
        wnd.CenterWindow();
        wnd.SetForeground();
        result = wnd.ShowModal();
        wnd.DestroyWindow();
    });
    return result;
}
