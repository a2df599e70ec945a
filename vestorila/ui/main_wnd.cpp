/*
 * Runs the client's main window. The window puts its pages into two hosts and switches between
 * three tabbed pages and an extra host that holds a game list or the acceleration page. It signs
 * in on its own with a saved account and tries again after longer and longer waits, keeps a
 * heart-beat timer, and handles the tray, minimise and close choices. It hands engine messages to
 * the acceleration road. It reaches every manager through MainWndServices, which from_managers
 * fills from the singletons. Callbacks that run on request threads touch only the store and the
 * session, then post messages that the window handles on its own thread.
 */
#include "vestorila/ui/main_wnd.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "uikit/ui_container.h"
#include "uikit/ui_manager.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/game_img_mgr.h"
#include "vestorila/core/login_info.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/picture_check.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/ui/accframent.h"
#include "vestorila/ui/baozangframent.h"
#include "vestorila/ui/main_wnd_messages.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/service_reask.h"
#include "vestorila/ui/shouyeframent.h"
#include "vestorila/ui/single_instance.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/url_open.h"
#include "vestorila/ui/window_openers.h"
#include "vestorila/ui/wnd_globals.h"
#include "vestorila/ui/youxiexframent.h"
#include "vestorila/ui/youxiframent.h"

using uikit::CControlUI;

MainWnd* main_wnd = nullptr;

namespace {

constexpr uikit::Color kTabTextSelected = 0xFFFFFFFF;
constexpr uikit::Color kTabTextNormal = 0xFF99A6B4;

// Narrow catalogue text as UTF-16; a text the charset rejects shows byte by
// byte.
std::u16string ansi_wide(const std::string& text) {
    try {
        return util::ansi_to_wide(text);
    } catch (const std::exception&) {
        // Each byte becomes one UTF-16 unit with the same value. Plain ASCII comes through
        // unchanged, but a byte of 0x80 or above does not come out as its intended character.
        return std::u16string(text.begin(), text.end());
    }
}

// Turns catalogue or session text into the kit's string form by way of UTF-16. The login label and
// the notice tip use it.
std::string ansi_ui(const std::string& text) {
    return ui_text(ansi_wide(text));
}

// The kit's UTF-8 as UTF-16 (invalid input gives nothing).
std::u16string utf8_wide(const std::string& text) {
    glong n = 0;
    // The length is given explicitly, and n receives the number of UTF-16 units written, not
    // counting the terminator.
    gunichar2* w =
        g_utf8_to_utf16(text.c_str(), static_cast<glong>(text.size()), nullptr, &n, nullptr);
    // GLib returns null for invalid UTF-8, so both an empty input and a malformed one come back
    // empty.
    if (w == nullptr)
        return std::u16string();
    std::u16string out(reinterpret_cast<const char16_t*>(w), static_cast<std::size_t>(n));
    // The buffer belongs to GLib and must be released with g_free after it is copied into the
    // result.
    g_free(w);
    return out;
}

// Uppercases unit by unit. Surrogate halves are left alone, so characters outside the BMP stay as
// they are, and a mapping whose result falls above 0xFFFF keeps the original unit. For example,
// u"abc" becomes u"ABC" with the same length, which keeps find offsets lined up.
std::u16string upper(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out) {
        if (c < 0xD800 || c >= 0xE000)
            c = static_cast<char16_t>(g_unichar_toupper(c) <= 0xFFFF ? g_unichar_toupper(c) : c);
    }
    return out;
}

// Returns true as soon as one entry contains search, ignoring case. An empty list gives false.
bool any_contains_no_case(const std::vector<std::string>& texts, const std::u16string& search) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        return contains_no_case(ansi_wide(t), search);
    });
}

// Changes only controls that really are labels. A null pointer or any other control type is
// ignored, because dynamic_cast returns null for them.
void set_label_look(CControlUI* c, int font, uikit::Color colour) {
    if (auto* label = dynamic_cast<uikit::CLabelUI*>(c)) {
        label->SetFont(font);
        label->SetTextColor(colour);
    }
}

// The null check lets callers pass controls that the skin may lack.
void show(CControlUI* c, bool visible) {
    if (c != nullptr)
        c->SetVisible(visible);
}

// The back button's row takes room only while the button shows: the pages
// below it start at the panel's top otherwise.
void show_back_button(CControlUI* button, bool visible) {
    show(button, visible);
    // The row around the button is hidden or shown along with the button.
    if (button != nullptr)
        show(button->GetParent(), visible);
}

}  // namespace

// Turns the service's interval into the timer period. Zero or a negative value gives
// kDefaultHeartBeatMs, and any other value is held between the floor and the ceiling. For example,
// a value just below kHeartBeatFloorMs comes out as kHeartBeatFloorMs.
std::int64_t heart_beat_period(std::int64_t heart_beat_time) {
    // A period of 0 or less would fire without pause.
    if (heart_beat_time <= 0)
        return kDefaultHeartBeatMs;
    return std::clamp(heart_beat_time, kHeartBeatFloorMs, kHeartBeatCeilingMs);
}

// Returns true only when stopped() reported the stop in time. When not accelerating it returns
// false without calling send_stop. In every case end_engine runs last.
bool stop_engine_before_exit(bool accelerating, const std::function<int()>& send_stop,
                             const std::function<bool()>& stopped,
                             const std::function<void()>& end_engine, int timeout_ms) {
    bool answered = false;
    if (accelerating) {
        LOG_INFO("exit while accelerating: stop_acc");
        // A nonzero result from send_stop skips the wait entirely, and only the error line is
        // logged.
        if (send_stop() == 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            // The assignment inside the condition keeps the last poll's answer. stopped() is
            // checked at least once even when the timeout is zero. With 1000 ms the loop sleeps
            // about 50 times in steps of 20 ms.
            while (!(answered = stopped()) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!answered)
            LOG_ERROR("the engine did not answer stop_acc within %d ms", timeout_ms);
    }
    end_engine();
    return answered;
}

// Compares the uppercased forms. An empty search always matches, because find of an empty string
// returns 0. For example, "Genshin" contains "SHIN".
bool contains_no_case(const std::u16string& text, const std::u16string& search) {
    return upper(text).find(upper(search)) != std::u16string::npos;
}

// Keeps catalogue order, and each game is added at most once even when several fields match. The
// pointers point into catalogue.mobile_game_info and stay valid only while that vector is
// unchanged.
std::vector<const model::GameInfo*> search_games(const model::GameConfig& catalogue,
                                                 const std::u16string& text) {
    std::vector<const model::GameInfo*> found;
    for (const model::GameInfo& g : catalogue.mobile_game_info) {
        if (contains_no_case(ansi_wide(g.name), text) ||
            contains_no_case(ansi_wide(g.ex_name), text) ||
            contains_no_case(ansi_wide(g.letter_name), text) ||
            any_contains_no_case(g.key_words, text) || any_contains_no_case(g.game_lable, text) ||
            any_contains_no_case(g.game_type, text))
            found.push_back(&g);
    }
    return found;
}

namespace {

// The engine controller as the acceleration road drives it.
class OveTrinEngine : public AccEngine {
public:
    // Each override passes straight to the OveTrinIo singleton. The class has no state of its own.
    int start_ove_trin() override { return core::OveTrinIo::instance().start_ove_trin(); }
    int start_acc(std::int32_t select_mode, const model::GameInfo& game,
                  const std::vector<model::ProcessGroup>& global_process,
                  const std::string& game_area, const model::ServerInfo& server,
                  const model::ServerInfo& down_load_server,
                  const model::ServerFileInfo& server_file) override {
        return core::OveTrinIo::instance().start_acc(select_mode, game, global_process, game_area,
                                                     server, down_load_server, server_file);
    }
    int stop_acc() override { return core::OveTrinIo::instance().stop_acc(); }
    bool restore_after_engine_gone() override {
        return core::OveTrinIo::instance().restore_after_engine_gone();
    }
    core::AccFailure acc_failure() override { return core::OveTrinIo::instance().acc_failure(); }
};

}  // namespace

// Connects the window to the singletons and to the window-opening functions. make_tray and
// settings_read_only are not assigned here, so they keep whatever MainWndServices gives them.
MainWndServices MainWndServices::from_managers() {
    MainWndServices s;
    s.store = &core::UserDataStore::instance();
    s.ads = &core::AdMgr::instance();
    // An advertisement's address goes the links' one road: its address in a
    // tip over the window clicked when the desktop cannot open it.
    s.ads->open_url = open_ad_link;
    s.notices = &core::NoticeMgr::instance();
    s.session = &core::UserSessionMgr::instance();
    s.acc = &core::AccGameMgr::instance();
    // Returns a reference to the live game_config, so each call sees the current catalogue rather
    // than a snapshot.
    s.catalogue = []() -> const model::GameConfig& {
        return core::ConfigFileMgr::instance().game_config;
    };
    // A lambda without a declared return type returns by value, so every call copies
    // product_config.
    s.product = [] { return core::ConfigFileMgr::instance().product_config; };
    s.heart_beat = [](const std::string& phone, std::chrono::milliseconds within,
                      core::MsgCallback done) {
        // within is passed on as the request's time limit. send_heart_beat sets it to end before
        // the next beat falls due.
        core::MsgMgr::instance().client_heart_beat(phone, 0, std::move(done), within);
    };
    s.md5_login = [](const std::string& account, const std::string& pwd, core::MsgCallback done) {
        // The account and digest arrive as UTF-8 and are widened. Malformed UTF-8 becomes an empty
        // string, because utf8_wide returns nothing for it.
        core::MsgMgr::instance().phone_num_md5_login(utf8_wide(account), utf8_wide(pwd), 0,
                                                     std::move(done));
    };
    s.open_url = open_web_url;
    s.account_wnd = run_account_wnd;
    s.user_info_wnd = run_user_info_wnd;
    s.notice_info_wnd = run_notice_info_wnd;
    s.first_close_wnd = run_first_main_close_wnd;
    s.feed_back_wnd = run_feed_back_wnd;
    s.web_view_wnd = [](uikit::WindowHandle owner, const std::string& url) {
        return run_web_view_wnd(owner, url);
    };
    s.ask = [](uikit::WindowHandle owner, const std::u16string& text, const std::string& ok,
               const std::string& cancel) {
        // A two-button question with no option box. Callers read 1 as the first button.
        // ShowKeFuWnd also reads 2 as the second button.
        return show_tip(true, true, owner, false, nullptr, text, ok, cancel);
    };
    s.end_engine = [] {
        core::OveTrinIo& io = core::OveTrinIo::instance();
        // The engine is asked to stop only while AccGameMgr reports a nonzero acc_state. The stop
        // counts as answered once engine_pid is 0, and the wait lasts at most kStopAccWaitMs.
        const bool accelerating = core::AccGameMgr::instance().acc_state != 0;
        stop_engine_before_exit(
            accelerating, [&io] { return io.stop_acc(); }, [&io] { return io.engine_pid() == 0; },
            [&io] { io.stop_ove_trin(); }, kStopAccWaitMs);
    };
    // These are function-local statics, so every services set built by from_managers shares one
    // engine and one process finder, and both live until the program ends.
    static OveTrinEngine engine;
    static ProcGameProcessFinder processes;
    s.engine = &engine;
    s.processes = &processes;
    s.server_file = []() -> const model::ServerFileInfo& {
        return core::ConfigFileMgr::instance().server_file_info;
    };
    s.node_choose_wnd = [](uikit::WindowHandle owner, const model::GameInfo& game, int tab) {
        show_node_choose_wnd(owner, &game, tab);
    };
    s.tip = [](uikit::WindowHandle owner, const std::u16string& text, const std::string& ok,
               const std::string& cancel, bool show_cancel, bool* option) {
        // Passing a non-null option turns on the tip's option box, which writes its state back
        // through the pointer.
        return show_tip(true, show_cancel, owner, option != nullptr, option, text, ok, cancel);
    };
    // The key counts as usable only when it is exactly 27 characters long, the same length that
    // log_missing_data_file_key names.
    s.data_file_key_usable = [] { return util::data_file_key().size() == 27; };
    s.service_answered = [] { ServiceReask::instance().service_answered(); };
    return s;
}

// Shown by the WM_INSTALL_INCOMPLETE handler, after the missing key has been logged.
const char16_t kInstallIncompleteTip[] =
    u"安装不完整，缺少数据文件密钥：游戏列表无法加载，设置无法保存。请重新安装。";

// Shown by the WM_SETTINGS_READ_ONLY handler.
const char16_t kSettingsReadOnlyTip[] =
    u"主目录只读：本次运行的设置无法保存。请让主目录可写后重新启动 Vestorila。";

void log_missing_data_file_key() {
    // When exe_dir is empty, the message names the program's folder in words instead of a path.
    const std::string folder = util::exe_dir();
    LOG_ERROR(
        "the data-file key is missing or not 27 characters: the data files (game list, "
        "servers) cannot be read and no setting can be saved. Supply the service's key as "
        "the line \"data_file_key=KEY\" in %s/vestorila.conf or in the environment "
        "variable VESTORILA_DATA_FILE_KEY",
        folder.empty() ? "the program's folder" : folder.c_str());
}

// Builds the road's services from the window's own services plus callbacks into the window. Those
// callbacks capture this, and road_ is a member, so the road cannot outlive the window.
MainWnd::MainWnd(MainWndServices services) : s_(std::move(services)) {
    AccRoadServices r;
    r.acc = s_.acc;
    r.store = s_.store;
    r.engine = s_.engine;
    r.processes = s_.processes;
    r.catalogue = s_.catalogue;
    r.server_file = s_.server_file;
    // With no session, the road sees the user as signed out.
    r.signed_in = [this] { return s_.session != nullptr && s_.session->is_login(); };
    // Posted rather than called directly, so the account window opens only after the road's
    // current call has returned.
    r.need_login = [this] { PostMessage(WM_NEED_LOGIN); };
    r.tip = [this](const std::u16string& text, const std::string& ok, const std::string& cancel,
                   bool show_cancel, bool* option) {
        // With no tip function the answer is 2, which callers take as the second button.
        return s_.tip ? s_.tip(GetHWND(), text, ok, cancel, show_cancel, option) : 2;
    };
    r.add_game_card = [this](const model::GameInfo& game, bool start) {
        if (shouye_ != nullptr)
            shouye_->add_game_card(game, start);
    };
    r.show_home = [this] { switch_page(0, true); };
    r.choose_node = [this](const model::GameInfo& game, int tab) {
        if (s_.node_choose_wnd)
            s_.node_choose_wnd(GetHWND(), game, tab);
    };
    r.post_acc_result = [this](std::int64_t result) { PostMessage(core::WM_ACC_RESULT, result); };
    r.show_acc_page = [this] { show_acc_page(); };
    r.show_main_pages = [this] { show_main_pages(); };
    road_ = std::make_unique<AccRoad>(std::move(r));
    // The four control pointers stay null until InitWindow finds them. The three paths are the
    // tab's selected, hover and normal pictures. Index 0, 1 and 2 matches the page index used by
    // switch_page.
    tabs_[0] = {nullptr,
                nullptr,
                nullptr,
                nullptr,
                "MainWnd/shouye_selected.png",
                "MainWnd/shouye_mouse_on.png",
                "MainWnd/shouye_normal.png"};
    tabs_[1] = {nullptr,
                nullptr,
                nullptr,
                nullptr,
                "MainWnd/youxi_selected.png",
                "MainWnd/youxi_mouse_on.png",
                "MainWnd/youxi_normal.png"};
    tabs_[2] = {nullptr,
                nullptr,
                nullptr,
                nullptr,
                "MainWnd/baozang_selected.png",
                "MainWnd/baozang_mouse_on.png",
                "MainWnd/baozang_normal.png"};
}

MainWnd::~MainWnd() {
    // Undoes the AddMessageFilter call made in InitWindow.
    m_pm.RemoveMessageFilter(this);
}

// Order matters here. The controls are found first, then the pages are created, the tray is set
// up, the pop-up and notice icon are shown and the home tab is chosen, and only then does auto
// login start. The install and settings warnings are posted, so they appear once the message loop
// runs, after this function returns.
void MainWnd::InitWindow() {
    m_pm.SetDPI(dpi_global);
    m_pm.AddMessageFilter(this);
    CenterWindow();
    SetForeground();

    main_wnd_hwnd = GetHWND();
    // Publishes the window's handle and tags it with the single-instance property.
    SetProp(single_instance_name, kSingleInstanceProp);

    main_panel_ = m_pm.FindControl("main_panel");
    popup_panel_ = m_pm.FindControl("main_popup_ad_panel");
    popup_btn_ = m_pm.FindControl("main_popup_ad_btn");
    popup_close_btn_ = m_pm.FindControl("main_popup_ad_close_btn");
    notice_tip_panel_ = m_pm.FindControl("notice_tip_panel");
    notice_tip_btn_ = m_pm.FindControl("notice_tip_btn");
    left_ = m_pm.FindControl("MainWndLeft");
    static const char* const kTabNames[3] = {"shouye", "youxi", "baozang"};
    // Tab controls are found by the page's base name plus a suffix. For example, "youxi" gives
    // "youxi_btn_panel", "youxi_btn_img", "youxi_btn_txt" and "youxi_btn".
    for (int i = 0; i < 3; ++i) {
        const std::string base = kTabNames[i];
        tabs_[i].panel = m_pm.FindControl(base + "_btn_panel");
        tabs_[i].img = m_pm.FindControl(base + "_btn_img");
        tabs_[i].txt = m_pm.FindControl(base + "_btn_txt");
        tabs_[i].btn = m_pm.FindControl(base + "_btn");
    }
    right_ = m_pm.FindControl("main_wnd_right");
    notice_btn_ = m_pm.FindControl("notice_btn");
    close_btn_ = m_pm.FindControl("close_btn");
    mini_btn_ = m_pm.FindControl("mini_btn");
    close_ex_back_btn_ = m_pm.FindControl("close_ex_back_btn");
    login_img_btn_ = m_pm.FindControl("login_img_btn");
    login_txt_btn_ = m_pm.FindControl("login_txt_btn");
    search_edit_ = m_pm.FindControl("search_edit");
    // dynamic_cast gives null when the control is missing or is not a container, and that sends
    // the code to the LOG_ERROR branch below.
    right_bottom_ = dynamic_cast<uikit::CContainerUI*>(m_pm.FindControl("main_wnd_right_bottom"));
    right_bottom_ex_ =
        dynamic_cast<uikit::CContainerUI*>(m_pm.FindControl("main_wnd_right_bottom_ex"));
    // Without its page hosts (a damaged skin) the window still signs in and
    // keeps its tray; it shows no pages.
    if (right_bottom_ != nullptr && right_bottom_ex_ != nullptr)
        create_pages();
    else
        LOG_ERROR("MainWnd layout lacks its page hosts");

    for (Tab& t : tabs_) {
        if (t.btn != nullptr) {
            // Notify's hover handling compares the sender with these buttons to change a tab's
            // look on mouseenter and mouseleave.
            t.btn->SetRichEvent(true);
            t.btn->SetCursor(uikit::CURSOR_HAND);
        }
    }
    for (CControlUI* c :
         {close_btn_, mini_btn_, login_img_btn_, login_txt_btn_, close_ex_back_btn_}) {
        if (c != nullptr)
            c->SetCursor(uikit::CURSOR_HAND);
    }

    // A missing make_tray leaves tray_ empty. Every tray path checks tray_ before using it.
    tray_ = s_.make_tray ? s_.make_tray(*this) : nullptr;
    if (!tray_)
        LOG_ERROR("右下角消息通知初始化失败");

    show_popup_ad();
    update_notice_icon();
    // only_if_changed is false so that all three tabs and pages get their starting look, even
    // though cur_page_ may already be 0.
    switch_page(0, false);
    CenterWindow();
    auto_login();
    // Each check runs only when its function was supplied.
    if (s_.data_file_key_usable && !s_.data_file_key_usable())
        PostMessage(WM_INSTALL_INCOMPLETE);
    if (s_.settings_read_only && s_.settings_read_only())
        PostMessage(WM_SETTINGS_READ_ONLY);
}

// The three tabbed pages go into right_bottom_, and only the home page starts visible. The game
// list and the acceleration page go into right_bottom_ex_, which starts hidden. Each page is added
// to its host before init is called.
void MainWnd::create_pages() {
    right_bottom_->SetVisible(true);

    shouye_ = new ShouYeFrament();
    right_bottom_->Add(shouye_);
    shouye_->init(this, &m_pm);
    shouye_->SetVisible(true);
    youxi_ = new YouXiFrament();
    right_bottom_->Add(youxi_);
    youxi_->init(this, &m_pm);
    youxi_->SetVisible(false);
    baozang_ = new BaoZangFrament();
    right_bottom_->Add(baozang_);
    baozang_->init(this, &m_pm);
    baozang_->SetVisible(false);

    right_bottom_ex_->SetVisible(false);
    youxi_ex_ = new YouXiExFrament();
    youxi_ex_->SetVisible(false);
    right_bottom_ex_->Add(youxi_ex_);
    youxi_ex_->init(this, &m_pm);

    acc_ = new AccFrament();
    acc_->SetVisible(false);
    right_bottom_ex_->Add(acc_);
    acc_->init(this, &m_pm);
}

// Does nothing without the ad or store services, or when take_popup_ad gives no unit. Once a unit
// is taken, popup_shown_ keeps WM_ADS_READY and WM_AD_PICTURES_CHANGED from showing another one.
void MainWnd::show_popup_ad() {
    if (s_.ads == nullptr || s_.store == nullptr)
        return;
    std::optional<core::AdUnit> unit = s_.ads->take_popup_ad(*s_.store);
    if (!unit)
        return;
    popup_shown_ = true;
    popup_ad_ = std::move(*unit);
    // The unit's picture is the local copy (get_ad gives its path).
    if (popup_btn_ != nullptr)
        popup_btn_->SetBkImage(popup_ad_.image_url);
    popup_waiting_ = true;
    show_popup_when_ready();
}

// Runs again on each WM_PICTURE_DECODED while popup_waiting_ is set. A picture still waiting
// leaves it pending, a ready picture shows the panel, and any other state gives up with a log
// line.
void MainWnd::show_popup_when_ready() {
    if (!popup_waiting_)
        return;
    // Without the button, the state cannot be asked, so the panel is shown directly if it exists.
    if (popup_panel_ == nullptr || popup_btn_ == nullptr) {
        popup_waiting_ = false;
        show(popup_panel_, true);
        return;
    }
    // Laid out in its place for the size its picture is drawn at, and
    // hidden again before anything is painted. Asking queues the picture's
    // decoding at that size; WM_PICTURE_DECODED comes once it is done.
    popup_panel_->SetVisible(true);
    // The layout must run while the panel is visible, so that the button has its drawn size before
    // its picture state is read.
    m_pm.LayoutIfNeeded();
    const uikit::ImageState state = popup_btn_->BkImageState();
    popup_panel_->SetVisible(false);
    if (state == uikit::ImageState::kWaiting)
        return;
    popup_waiting_ = false;
    if (state == uikit::ImageState::kReady) {
        show(popup_panel_, true);
        return;
    }
    LOG_INFO("the pop-up advertisement's picture cannot be shown: not opened");
}

// Runs only while password saving is on and a login function exists. The callback captures the
// store, the session and the window handle but not this, so it reaches the window only by posting
// to that handle.
void MainWnd::auto_login() {
    if (s_.store == nullptr || !s_.store->get_save_passwd() || !s_.md5_login)
        return;
    LOG_INFO("auto login begin");
    auto [account, pwd] = s_.store->get_account();
    core::UserDataStore* store = s_.store;
    core::UserSessionMgr* session = s_.session;
    const uikit::WindowHandle self = GetHWND();
    // On the request's thread: the store and the session only, under their
    // own locks; the session posts WM_LOGIN_SUCCESS. A failure is posted to
    // the window, which tries again later when it got no answer.
    s_.md5_login(account, pwd, [store, session, self](core::MsgResult r) {
        core::LoginInfo info;
        // answered means the request got through. refused below also needs an error code from the
        // service.
        const bool answered = r.io_error == 0;
        bool ok = answered && r.response.error_info.error_code == 0;
        try {
            ok = ok && core::LoginInfo::from_json(r.response.response, info);
        } catch (const std::exception&) {
            ok = false;
        }
        // An answer without the account and its digest would wipe the saved
        // account: it is a failure like any other.
        if (ok && !info.complete()) {
            LOG_ERROR("auto login answer lacks the account or its password digest");
            ok = false;
        }
        if (!ok) {
            LOG_INFO("auto login fail");
            // A refusal from the service posts 0, which stops further retries. A transport
            // failure, an answer that cannot be read or an incomplete answer posts 1, which
            // schedules a retry.
            const bool refused = answered && r.response.error_info.error_code != 0;
            uikit::PostMessageTo(self, WM_AUTO_LOGIN_FAILED, refused ? 0 : 1);
            return;
        }
        LOG_INFO("auto login success");
        // Saving may have been turned off while the request was in flight. In that case the saved
        // account is left as it is.
        if (store->get_save_passwd())
            store->set_account(info.phone_num, info.passwd_md5);
        if (session != nullptr)
            session->set_login_info(info.phone_num, info.user_key, info.server_time,
                                    info.user_vip_time, info.vip_type, info.heart_beat_time,
                                    info.last_login_time);
    });
}

// Stops retrying when the failure was a refusal or the user is already signed in. Otherwise it
// waits the current time, then doubles the next wait up to kAutoLoginLongestRetryMs. For example,
// with a first wait of 5000 ms and a cap of 60000 ms, the waits are 5000, 10000, 20000, 40000,
// then 60000 each time. WM_LOGIN_SUCCESS restores the first wait.
void MainWnd::on_auto_login_failed(bool retry) {
    if (!retry || (s_.session != nullptr && s_.session->is_login())) {
        auto_login_retry_ms_ = 0;
        return;
    }
    auto_login_retry_ms_ = auto_login_next_wait_ms_;
    auto_login_next_wait_ms_ = std::min(auto_login_next_wait_ms_ * 2, kAutoLoginLongestRetryMs);
    LOG_INFO("auto login again in %lld s", static_cast<long long>(auto_login_retry_ms_ / 1000));
    SetTimer(kAutoLoginRetryTimer, static_cast<unsigned>(auto_login_retry_ms_));
}

void MainWnd::OnClick(uikit::TNotifyUI& msg) {
    WndDPI::OnClick(msg);
}

// Dispatches by the sender's name and event type. Every notification, handled or not, is then
// passed on to WndDPI::Notify.
void MainWnd::Notify(uikit::TNotifyUI& msg) {
    CControlUI* sender = msg.pSender;
    const std::string name = sender != nullptr ? sender->GetName() : std::string();
    // Click, textchanged and itemclick are compared ignoring case. mouseenter and mouseleave must
    // match exactly.
    if (uikit::equals_ignore_case(msg.sType, "click")) {
        if (name == "shouye_btn") {
            switch_page(0, true);
        } else if (name == "youxi_btn") {
            switch_page(1, true);
        } else if (name == "baozang_btn") {
            switch_page(2, true);
        } else if (name == "notice_tip_btn") {
            open_first_notice();
        } else if (name == "notice_btn") {
            show(notice_tip_panel_, false);
            if (s_.notice_info_wnd)
                s_.notice_info_wnd(GetHWND());
        } else if (name == "main_popup_ad_btn") {
            if (s_.ads != nullptr)
                s_.ads->ad_action(GetHWND(), core::AdUnit(popup_ad_));
        } else if (name == "main_popup_ad_close_btn") {
            show(popup_panel_, false);
        } else if (name == "login_img_btn" || name == "login_txt_btn") {
            if (s_.session != nullptr && s_.session->is_login()) {
                if (s_.user_info_wnd)
                    s_.user_info_wnd(GetHWND());
            } else {
                show_account_wnd();
            }
        } else if (name == "close_btn") {
            close_behaviour();
        } else if (name == "mini_btn") {
            minimise_button();
        } else if (name == "close_ex_back_btn") {
            show_main_pages();
        }
    } else if (uikit::equals_ignore_case(msg.sType, "textchanged")) {
        if (name == "search_edit")
            on_search(sender->GetText());
    } else if (uikit::equals_ignore_case(msg.sType, "itemclick")) {
        LOG_INFO("itemclick");
    } else if (msg.sType == "mouseenter" || msg.sType == "mouseleave") {
        // Only the three tab buttons react to hover, and only while they are not the current page.
        for (int i = 0; i < 3; ++i) {
            if (sender != nullptr && sender == tabs_[i].btn) {
                if (msg.sType == "mouseenter")
                    on_tab_mouse_enter(i);
                else
                    on_tab_mouse_leave(i);
            }
        }
    }
    WndDPI::Notify(msg);
}

// The tip panel is hidden even when there is no notice to open. The first notice is marked read by
// its title, and then the icon is worked out again.
void MainWnd::open_first_notice() {
    show(notice_tip_panel_, false);
    if (s_.notices == nullptr)
        return;
    std::vector<core::Notice> list = s_.notices->notices;
    if (list.empty())
        return;
    open_link(list.front().link);
    s_.notices->set_notice_read(list.front().title);
    update_notice_icon();
}

// Passes the URL to the shared opener. If the desktop cannot open it, the fallback shows the given
// text in a tip with a single button.
bool MainWnd::open_link(const std::string& url) {
    return ::open_link(url, s_.open_url, [this](const std::u16string& text) {
        if (s_.tip)
            s_.tip(GetHWND(), text, "确定", "", false, nullptr);
    });
}

// A stored choice of -1 means the first-close question has not been asked yet. keeps_nothing is
// true when there is neither an embedded tray nor a desktop that minimises. In that case any
// answer other than 1 leaves the client open.
void MainWnd::close_behaviour() {
    if (s_.store == nullptr)
        return;
    if (s_.store->get_main_close_exit() == -1 && s_.first_close_wnd) {
        const bool keeps_nothing = !(tray_ && tray_->embedded()) && !uikit::desktop_minimises();
        if (s_.first_close_wnd(GetHWND(), keeps_nothing) != 1 && keeps_nothing) {
            // Closed without 确定 ("not now"): here any choice ends the
            // program, which the user has not confirmed.
            LOG_INFO(
                "close: the first close's question closed without an answer, the desktop "
                "keeps no window: the client stays");
            return;
        }
    }
    // Read again because the first-close window may have just stored the user's choice.
    const int choice = s_.store->get_main_close_exit();
    // 0 keeps the program running, by hiding it to the tray, minimising it, or ending it after
    // confirmation when neither is possible.
    if (choice == 0) {
        if (tray_ && tray_->embedded()) {
            hide_to_tray();
        } else if (uikit::desktop_minimises()) {
            // No tray to bring it back from: keep it reachable, minimised.
            minimise(MinimiseFor::kClose);
        } else {
            end_from_close();
        }
    } else {
        // Exit, also when no choice was stored.
        Close(0);
    }
}

void MainWnd::hide_to_tray() {
    // The flag lets on_tray_shown_changed bring the window back if the tray disappears. Both
    // callers check for an embedded tray before calling this.
    hidden_to_tray_ = true;
    ShowWindow(false, false);
    tray_->balloon("已隐藏到系统托盘", "Vestorila加速器-极致加速体验", 10000);
}

// Prefers the desktop's own minimise, then the tray. When neither is available, only a tip
// explains why.
void MainWnd::minimise_button() {
    if (uikit::desktop_minimises())
        minimise(MinimiseFor::kMiniButton);
    else if (tray_ && tray_->embedded())
        hide_to_tray();
    else if (s_.tip)
        s_.tip(GetHWND(), kCannotMinimiseTip, "确定", "", false, nullptr);
}

// Records the reason and the time, then polls with kMinimiseCheckTimer until on_minimise_check
// sees the result or runs out of patience.
void MainWnd::minimise(MinimiseFor why) {
    minimise_for_ = why;
    minimise_asked_ms_ = uikit::MessageLoop::instance().GetClock().now_ms();
    Minimize();
    SetTimer(kMinimiseCheckTimer, kMinimiseCheckMs);
}

void MainWnd::on_minimise_check() {
    const MinimiseFor why = minimise_for_;
    // Shown again meanwhile (the tray, a second start), hidden, or
    // minimised by the desktop: done.
    if (why == MinimiseFor::kNothing || !IsWindowVisible() || !IsMinimized() || IsIconic()) {
        KillTimer(kMinimiseCheckTimer);
        minimise_for_ = MinimiseFor::kNothing;
        return;
    }
    // Unsigned subtraction on a steady clock. The wait counts from the call to minimise.
    const std::uint64_t waited =
        uikit::MessageLoop::instance().GetClock().now_ms() - minimise_asked_ms_;
    if (waited < kMinimiseWaitMs)
        return;
    KillTimer(kMinimiseCheckTimer);
    minimise_for_ = MinimiseFor::kNothing;
    // The desktop says it minimises, yet left the window as it was: it
    // stays shown, as the kit knows it, for the user to try again.
    LOG_INFO("the desktop did not minimise the main window within %llu ms (%s): it stays shown",
             static_cast<unsigned long long>(waited),
             why == MinimiseFor::kClose ? "close" : "minimise button");
    // Shows the window again so that the kit's state and the screen agree.
    ShowWindow(true, false);
}

void MainWnd::end_from_close() {
    const bool accelerating = s_.acc != nullptr && s_.acc->acc_state != 0;
    // Confirmation is asked only while accelerating and only when an ask function exists. Any
    // answer other than 1 keeps the program open.
    if (accelerating && s_.ask &&
        s_.ask(GetHWND(), kCloseEndsWhileAcceleratingAsk, "确定", "取消") != 1) {
        LOG_INFO("close while accelerating: the user stays");
        return;
    }
    LOG_INFO("close: ending the program");
    Close(0);
}

// A double-click shows the window, and a right-button release opens the tray menu when a tray
// exists. Other mouse messages are ignored.
void MainWnd::on_tray(std::int64_t mouse_message) {
    if (mouse_message == kTrayDoubleClick) {
        show_from_tray();
    } else if (mouse_message == kTrayRightUp && tray_) {
        tray_->show_menu();
    }
}

void MainWnd::show_from_tray() {
    hidden_to_tray_ = false;
    ShowWindow(true, true);
    SetForeground();
}

// Acts only when the tray has vanished while the window was hidden to it and not yet shown again.
void MainWnd::on_tray_shown_changed(bool shown) {
    // A tray that comes back takes the icon again by itself.
    if (shown || !hidden_to_tray_ || IsWindowVisible() || (tray_ && tray_->embedded()))
        return;
    // Nothing would bring the window back: the user gets it now.
    hidden_to_tray_ = false;
    LOG_INFO("the tray went away while the main window was hidden to it: the window is shown");
    ShowWindow(true, false);
}

// WM_COMMAND carries the menu id in the low 16 bits. Every message still goes to the base handler
// at the end.
std::int64_t MainWnd::HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) {
    switch (msg) {
        case uikit::WM_COMMAND:
            if ((w & 0xFFFF) == ID_TRAY_SHOW)
                show_from_tray();
            else if ((w & 0xFFFF) == ID_TRAY_EXIT)
                PostMessage(uikit::WM_CLOSE);
            break;
        case uikit::WM_TIMER:
            if (w == kHeartBeatTimer) {
                send_heart_beat();
            } else if (w == kMinimiseCheckTimer) {
                on_minimise_check();
            } else if (w == kAutoLoginRetryTimer) {
                // The retry timer is treated as one-shot. Each failure arms it once, and it is
                // killed before the retry.
                KillTimer(kAutoLoginRetryTimer);
                auto_login_retry_ms_ = 0;
                // Not when the user signed in meanwhile.
                if (s_.session == nullptr || !s_.session->is_login())
                    auto_login();
            }
            break;
        case uikit::WM_MOUSEWHEEL:
            if (IsWindowEnabled())
                on_mouse_wheel(w);
            break;
        case uikit::WM_DESTROY:
            on_destroy();
            break;
        default:
            break;
    }
    return WndDPI::HandleMessage(msg, w, l);
}

// Works only on the home page. The list view does not change cur_page_, so it still counts as the
// home page here.
void MainWnd::on_mouse_wheel(std::int64_t wparam) {
    if (cur_page_ != 0 || shouye_ == nullptr || youxi_ex_ == nullptr)
        return;
    // The signed wheel delta is the high half; the low half holds key flags.
    const int delta =
        static_cast<std::int16_t>((static_cast<std::uint64_t>(wparam) >> 16) & 0xFFFF);
    // For example, one wheel-down notch gives delta -120. With more than four games,
    // show_all_my_games opens the full list and sets wheel_acc_ to 0. The same event then adds 120
    // to wheel_acc_, and one notch up brings it back to 0, which returns to the main pages.
    if (delta < 0 && shouye_->IsVisible() && shouye_->my_games.size() > 4)
        show_all_my_games();
    if (youxi_ex_->IsVisible() && youxi_ex_->mode == 0) {
        wheel_acc_ -= delta;
        if (wheel_acc_ <= 0)
            show_main_pages();
    }
}

// The tray and warning messages set bHandled and return 0 directly. All the others also reach
// WndDPI::HandleCustomMessage.
std::int64_t MainWnd::HandleCustomMessage(std::uint32_t uMsg, std::int64_t wParam,
                                          std::int64_t lParam, bool& bHandled) {
    switch (uMsg) {
        case WM_TRAY_NOTIFY:
            on_tray(lParam);
            bHandled = true;
            return 0;
        case WM_TRAY_SHOWN_CHANGED:
            on_tray_shown_changed(wParam != 0);
            bHandled = true;
            return 0;
        case WM_INSTALL_INCOMPLETE:
            log_missing_data_file_key();
            if (s_.tip)
                s_.tip(GetHWND(), kInstallIncompleteTip, "确定", "", false, nullptr);
            bHandled = true;
            return 0;
        case WM_SETTINGS_READ_ONLY:
            if (s_.tip)
                s_.tip(GetHWND(), kSettingsReadOnlyTip, "确定", "", false, nullptr);
            bHandled = true;
            return 0;
        case WM_AUTO_LOGIN_FAILED:
            on_auto_login_failed(wParam != 0);
            break;
        // Clears the retry state and restores the first retry wait, then shows the account and
        // starts the heart beat with the session's interval.
        case core::WM_LOGIN_SUCCESS:
            KillTimer(kAutoLoginRetryTimer);
            auto_login_retry_ms_ = 0;
            auto_login_next_wait_ms_ = kAutoLoginFirstRetryMs;
            show_sign_in();
            if (s_.session != nullptr)
                arm_heart_beat(s_.session->get_heart_beat_time());
            if (s_.service_answered)
                s_.service_answered();
            break;
        case WM_HEART_BEAT_NOW:
            send_heart_beat();
            break;
        case WM_LOGOUT:
            if (login_img_btn_ != nullptr)
                login_img_btn_->SetBkImage("MainWnd/login_logo.png");
            if (login_txt_btn_ != nullptr)
                login_txt_btn_->SetText("登录/注册");
            // Stops the beats. With the interval at 0, the next WM_USER_INFO_UPDATED always
            // differs from the computed period and re-arms the timer.
            KillTimer(kHeartBeatTimer);
            heart_beat_interval_ = 0;
            break;
        case core::WM_GAME_IMAGE_READY:
            on_game_image(TakePayload());
            break;
        case core::WM_PICTURE_REMOVED:
            on_picture_removed(TakePayload());
            break;
        case WM_NEED_LOGIN:
            // Closes the web views first, then opens the account window.
            close_web_view_wnds();
            show_account_wnd();
            break;
        case WM_USER_INFO_UPDATED:
            if (s_.session != nullptr) {
                if (login_img_btn_ != nullptr)
                    login_img_btn_->SetBkImage(s_.session->is_vip()
                                                   ? "MainWnd/account_login_vip_logo.png"
                                                   : "MainWnd/account_login_logo.png");
                // Re-arms the timer only when the computed period has changed, so that an answer
                // with the same interval does not restart a running timer.
                const std::int64_t given = s_.session->get_heart_beat_time();
                if (heart_beat_period(given) != heart_beat_interval_)
                    arm_heart_beat(given);
            }
            // Only a heart beat that was answered posts this.
            if (s_.service_answered)
                s_.service_answered();
            break;
        case WM_PICTURE_DECODED:
            show_popup_when_ready();
            break;
        case WM_ADS_READY:
        case core::WM_AD_PICTURES_CHANGED:
            // The pop-up of a start that went without the service, or whose
            // picture could be shown only after the window opened (a kept
            // one's check passed, or it was fetched again), once.
            if (!popup_shown_)
                show_popup_ad();
            break;
        case WM_NOTICE_READ_CHANGED:
            update_notice_icon();
            break;
        case core::WM_ENGINE_READY:
            // Engine messages reach the road only while the engine and acceleration services
            // exist.
            if (road_ && s_.engine != nullptr && s_.acc != nullptr)
                road_->on_engine_ready();
            break;
        case core::WM_ACC_RESULT:
            if (road_ && s_.engine != nullptr && s_.acc != nullptr)
                road_->on_acc_result(static_cast<std::int32_t>(wParam));
            break;
        case core::WM_ENGINE_GONE:
            if (road_ && s_.engine != nullptr && s_.acc != nullptr)
                road_->on_engine_gone();
            break;
        default:
            break;
    }
    return WndDPI::HandleCustomMessage(uMsg, wParam, lParam, bHandled);
}

void MainWnd::show_sign_in() {
    if (s_.session == nullptr)
        return;
    if (login_img_btn_ != nullptr)
        login_img_btn_->SetBkImage(s_.session->is_vip() ? "MainWnd/account_login_vip_logo.png"
                                                        : "MainWnd/account_login_logo.png");
    if (login_txt_btn_ != nullptr)
        login_txt_btn_->SetText(ansi_ui(s_.session->get_show_phone_num()));
}

// An out-of-range interval is logged once per distinct value. For example, the same value arriving
// again after every beat is not logged again. The timer period is also capped at UINT_MAX.
void MainWnd::arm_heart_beat(std::int64_t heart_beat_time) {
    const std::int64_t interval = heart_beat_period(heart_beat_time);
    if (heart_beat_time > 0 && interval != heart_beat_time &&
        heart_beat_time != clamped_beat_logged_) {
        clamped_beat_logged_ = heart_beat_time;
        LOG_ERROR(
            "heart beat interval %lld ms from the service is outside %lld..%lld ms: "
            "%lld ms is used",
            static_cast<long long>(heart_beat_time), static_cast<long long>(kHeartBeatFloorMs),
            static_cast<long long>(kHeartBeatCeilingMs), static_cast<long long>(interval));
    }
    heart_beat_interval_ = interval;
    SetTimer(kHeartBeatTimer, static_cast<unsigned>(std::min<std::int64_t>(interval, UINT_MAX)));
}

void MainWnd::send_heart_beat() {
    if (s_.session == nullptr || !s_.heart_beat)
        return;
    std::string phone;
    {
        // The phone number is read while the session is held, so it is not read in the middle of
        // an update.
        auto hold = s_.session->hold();
        phone = s_.session->get_phone_num();
    }
    // One beat at a time: a slow answer must not pile up requests. Each
    // ends before the next falls due, so none is skipped for long.
    if (beat_open_->exchange(true)) {
        LOG_INFO("heart beat skipped: the last one is still open");
        return;
    }
    core::UserSessionMgr* session = s_.session;
    const uikit::WindowHandle self = GetHWND();
    // A shared copy of the flag keeps it alive for the callback even when the window is gone
    // first.
    std::shared_ptr<std::atomic<bool>> open = beat_open_;
    // On the request's thread: the session under its lock, then a post.
    const std::int64_t period =
        heart_beat_interval_ > 0 ? heart_beat_interval_ : heart_beat_period(0);
    const std::chrono::milliseconds within(
        std::max<std::int64_t>(period - kHeartBeatEndMarginMs, period / 2));
    s_.heart_beat(phone, within, [session, self, open](core::MsgResult r) {
        struct Done {
            std::atomic<bool>& flag;
            // The destructor clears the flag on every way out of the callback, including the early
            // returns below.
            ~Done() { flag = false; }
        } done{*open};
        if (r.io_error != 0 || r.response.error_info.error_code != 0)
            return;
        core::UserInfo info;
        try {
            if (!core::UserInfo::from_json(r.response.response, info))
                return;
        } catch (const std::exception&) {
            return;
        }
        session->update_heart_beat_info(info.server_time, info.user_vip_time, info.vip_type,
                                        info.heart_beat_time);
        // Posted only after a successful answer. Its handler re-arms the timer if the interval has
        // changed.
        uikit::PostMessageTo(self, WM_USER_INFO_UPDATED);
    });
}

void MainWnd::on_game_image(std::unique_ptr<uikit::MessagePayload> payload) {
    std::unique_ptr<core::MessagePayload> core_payload = take_core_payload(std::move(payload));
    auto* job = dynamic_cast<core::GameImgTask*>(core_payload.get());
    if (job == nullptr || s_.acc == nullptr)
        return;
    // Only kind 0 reloads the game's cards. The acceleration page gets WM_CARD_IMAGE_READY when it
    // shows that same game.
    if (job->kind == 0) {
        for (core::GameCard* card : s_.acc->get_game_cards(job->game_id)) {
            if (auto* image = dynamic_cast<GameCardImage*>(card))
                image->load_image(false);
        }
        if (job->game_id == s_.acc->acc_game_id && acc_ != nullptr && acc_->IsVisible())
            PostMessage(WM_CARD_IMAGE_READY);
    }
    // The job is freed here.
}

// Handles a picture that has been removed from disk. It closes or cancels the pop-up if it used
// that picture, refreshes the banner, and resets the cards of the game the file belonged to.
void MainWnd::on_picture_removed(std::unique_ptr<uikit::MessagePayload> payload) {
    std::unique_ptr<core::MessagePayload> core_payload = take_core_payload(std::move(payload));
    const auto* removed = dynamic_cast<core::RemovedPicture*>(core_payload.get());
    if (removed == nullptr)
        return;
    // The pop-up never stays open as an empty box, nor opens as one.
    if (popup_ad_.image_url == removed->path && popup_waiting_) {
        LOG_INFO("the pop-up advertisement's picture cannot be shown: not opened");
        popup_waiting_ = false;
    }
    if (popup_panel_ != nullptr && popup_panel_->IsVisible() &&
        popup_ad_.image_url == removed->path) {
        LOG_INFO("the pop-up advertisement's picture cannot be shown: closed");
        show(popup_panel_, false);
    }
    // The banner leaves it out (the layout's own picture with none left).
    if (shouye_ != nullptr)
        shouye_->refresh_ads();
    // A game's card picture: its cards show the layout's default art.
    const std::string& cards = core::GameImgMgr::instance().card_folder;
    // Only files directly under card_folder are treated as game card pictures.
    if (cards.empty() || s_.acc == nullptr || removed->path.rfind(cards + "/", 0) != 0)
        return;
    const std::string name = removed->path.substr(cards.size() + 1);
    char* end = nullptr;
    const long id = std::strtol(name.c_str(), &end, 10);
    // strtol reads the leading number. The name must then equal exactly card_img_name of that id,
    // so for example "12x" parses as 12 but is rejected unless the card name for 12 is "12x".
    if (end == name.c_str() || id < INT32_MIN || id > INT32_MAX ||
        name != core::card_img_name(static_cast<std::int32_t>(id)))
        return;
    for (core::GameCard* card : s_.acc->get_game_cards(static_cast<std::int32_t>(id))) {
        if (auto* image = dynamic_cast<GameCardImage*>(card))
            image->load_image(true);
    }
    // The 1 passed with WM_CARD_IMAGE_READY marks the removal case, as opposed to a newly ready
    // picture.
    if (id == s_.acc->acc_game_id && acc_ != nullptr && acc_->IsVisible())
        PostMessage(WM_CARD_IMAGE_READY, 1);
}

void MainWnd::close_web_view_wnds() {
    // Posts rather than closes, so each web view ends from its own message handling.
    for (uikit::WindowHandle h : uikit::CWindowWnd::FindWindowsByClass("WebViewWnd"))
        uikit::PostMessageTo(h, uikit::WM_CLOSE);
}

// ended_ makes the teardown run only once. The global handle is cleared only if it still belongs
// to this window. end_engine may block while it waits for the engine to stop, and the quit message
// is posted last.
void MainWnd::on_destroy() {
    if (ended_)
        return;
    ended_ = true;
    KillTimer(kHeartBeatTimer);
    KillTimer(kAutoLoginRetryTimer);
    tray_.reset();
    if (main_wnd_hwnd == GetHWND())
        main_wnd_hwnd = uikit::kNoWindow;
    if (s_.end_engine)
        s_.end_engine();
    uikit::MessageLoop::instance().PostQuit(0);
}

// Always returns to the main pages first, so choosing the current tab still leaves a list or the
// acceleration page. Only after that does only_if_changed skip the redraw.
void MainWnd::switch_page(int index, bool only_if_changed) {
    show_main_pages();
    if (only_if_changed && index == cur_page_)
        return;
    cur_page_ = index;
    show(shouye_, index == 0);
    show(youxi_, index == 1);
    show(baozang_, index == 2);
    for (int i = 0; i < 3; ++i) {
        if (i == index)
            set_tab_selected(i);
        else
            set_tab_normal(i);
    }
}

void MainWnd::set_tab_selected(int i) {
    Tab& t = tabs_[i];
    if (t.panel != nullptr)
        t.panel->SetBkImage("MainWnd/main_btn_bk_selected.png");
    if (t.img != nullptr)
        t.img->SetBkImage(t.selected);
    set_label_look(t.txt, 6, kTabTextSelected);
}

void MainWnd::set_tab_normal(int i) {
    Tab& t = tabs_[i];
    if (t.panel != nullptr)
        t.panel->SetBkImage("");
    if (t.img != nullptr)
        t.img->SetBkImage(t.normal);
    set_label_look(t.txt, 6, kTabTextNormal);
}

// Hover clears the panel's colour and shows the hover picture, while the label takes the selected
// colour with its own font.
void MainWnd::set_tab_hover(int i) {
    Tab& t = tabs_[i];
    if (t.panel != nullptr)
        t.panel->SetBkColor(0);
    if (t.img != nullptr)
        t.img->SetBkImage(t.mouse_on);
    set_label_look(t.txt, 2, kTabTextSelected);
}

void MainWnd::on_tab_mouse_enter(int index) {
    if (index != cur_page_)
        set_tab_hover(index);
}

void MainWnd::on_tab_mouse_leave(int index) {
    if (index != cur_page_)
        set_tab_normal(index);
}

// Hides the extra host and empties the game list. It restores the main background gradient and
// clears the search box only when it has text in it.
void MainWnd::show_main_pages() {
    show(right_bottom_, true);
    show(right_bottom_ex_, false);
    show_back_button(close_ex_back_btn_, false);
    if (youxi_ex_ != nullptr) {
        youxi_ex_->clear();
        youxi_ex_->SetVisible(false);
    }
    show(acc_, false);
    if (main_panel_ != nullptr) {
        main_panel_->SetBkImage("");
        main_panel_->SetBkColor(0xFF2D2E4F);
        main_panel_->SetAttribute("bkcolor2", "#FF070714");
    }
    if (search_edit_ != nullptr && !search_edit_->GetText().empty())
        search_edit_->SetText("");
}

void MainWnd::start_acc_game(const model::GameInfo& game, bool start,
                             std::optional<model::ServerInfo> node, std::int32_t select_mode,
                             const std::string& area) {
    // Refuses to start without every service the road needs, with a log line instead.
    if (s_.acc == nullptr || s_.store == nullptr || s_.engine == nullptr ||
        s_.processes == nullptr || !s_.catalogue) {
        LOG_ERROR("start_acc_game without the acceleration services");
        return;
    }
    road_->start_acc_game(game, start, std::move(node), select_mode, area);
}

void MainWnd::stop_acc_game() {
    if (s_.acc == nullptr || s_.engine == nullptr)
        return;
    road_->stop_acc_game();
}

void MainWnd::show_acc_page() {
    // Needs a game being accelerated with a nonzero id. Otherwise the current view stays as it is.
    if (s_.acc == nullptr || s_.acc->acc_game_info == nullptr || s_.acc->acc_game_id == 0)
        return;
    show(right_bottom_, false);
    show(right_bottom_ex_, true);
    show_back_button(close_ex_back_btn_, true);
    if (acc_ != nullptr) {
        acc_->add_tip_units(s_.acc->acc_game_info, s_.acc->get_acc_area_game());
        acc_->SetVisible(true);
    }
    if (main_panel_ != nullptr) {
        main_panel_->SetBkColor(0xFF1D1E34);
        main_panel_->SetAttribute("bkcolor2", "#FF1D1E34");
        // The acceleration page's background is the game's own picture, drawn with a fade
        // attribute.
        main_panel_->SetBkImage("file='" + s_.acc->acc_bk_image + "' fade='20'");
    }
    if (youxi_ex_ != nullptr) {
        youxi_ex_->clear();
        youxi_ex_->SetVisible(false);
    }
}

// mode tells the list its source. 0 comes from show_all_my_games and 2 from search, and
// on_mouse_wheel treats only 0 as scrollable back to the main pages.
void MainWnd::show_game_list(std::vector<const model::GameInfo*> games, int mode) {
    show(right_bottom_, false);
    show(right_bottom_ex_, true);
    show_back_button(close_ex_back_btn_, true);
    if (youxi_ex_ != nullptr) {
        youxi_ex_->clear();
        youxi_ex_->games = std::move(games);
        youxi_ex_->mode = mode;
        youxi_ex_->show_game_list();
        youxi_ex_->SetVisible(true);
    }
    show(acc_, false);
}

void MainWnd::show_all_my_games() {
    if (shouye_ == nullptr)
        return;
    show_game_list(shouye_->my_games, 0);
    wheel_acc_ = 0;
}

void MainWnd::on_search(const std::string& text) {
    // Clearing the search box returns to the main pages. The edit's text is read as UTF-8.
    if (text.empty()) {
        show_main_pages();
        return;
    }
    if (!s_.catalogue)
        return;
    show_game_list(search_games(s_.catalogue(), utf8_wide(text)), 2);
}

void MainWnd::delete_game_card(const model::GameInfo& game) {
    const std::int32_t id = game.game_id;
    if (s_.store != nullptr) {
        // The deletion record is written under the store's own recursive lock.
        std::lock_guard<std::recursive_mutex> lock(s_.store->lock());
        s_.store->add_delete_game_record(id);
    }
    auto same = [id](const model::GameInfo* g) { return g != nullptr && g->game_id == id; };
    // The home page drops the game with its card and saves the library.
    if (shouye_ != nullptr)
        shouye_->remove_game_card(id);
    // A visible list drops the game and is built again, so the list never keeps a card for the
    // deleted game.
    if (youxi_ex_ != nullptr && youxi_ex_->IsVisible()) {
        auto& list = youxi_ex_->games;
        list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
        youxi_ex_->clear();
        youxi_ex_->show_game_list();
    }
}

void MainWnd::show_account_wnd() {
    if (s_.account_wnd)
        s_.account_wnd(GetHWND());
}

void MainWnd::show_feed_back_wnd() {
    if (s_.feed_back_wnd)
        s_.feed_back_wnd(GetHWND());
}

void MainWnd::show_recharge_wnd() {
    bool signed_in = false;
    // is_login is read while the session is held. When signed out, posting WM_NEED_LOGIN opens the
    // account window and closes any web views.
    if (s_.session != nullptr) {
        auto hold = s_.session->hold();
        signed_in = s_.session->is_login();
    }
    if (!signed_in) {
        PostMessage(WM_NEED_LOGIN);
        return;
    }
    if (s_.web_view_wnd && s_.product)
        s_.web_view_wnd(GetHWND(), s_.product().recharge_url);
}

void MainWnd::ShowKeFuWnd() {
    bool signed_in = false;
    if (s_.session != nullptr) {
        auto hold = s_.session->hold();
        signed_in = s_.session->is_login();
    }
    if (!signed_in) {
        PostMessage(WM_NEED_LOGIN);
        return;
    }
    const std::string url = s_.product ? s_.product().ke_fu_url : std::string();
    // A URL shorter than 6 characters counts as none, and the feedback window opens instead.
    if (url.size() < 6) {
        show_feed_back_wnd();
        return;
    }
    // With no ask function the choice is 0, which does nothing.
    const int choice = s_.ask ? s_.ask(GetHWND(), u"选择反馈方式！", "在线客服", "我社恐") : 0;
    // 1 opens the service link and falls back to the feedback window if the link does not open. 2
    // opens the feedback window.
    if (choice == 1) {
        if (open_link(url)) {
            LOG_INFO("URL opened successfully. Error code:%d", 0);
        } else {
            LOG_ERROR("Error: Unable to open URL. Error code:%d", -1);
            show_feed_back_wnd();
        }
    } else if (choice == 2) {
        show_feed_back_wnd();
    }
}

// The icon shows new when any notice is unread. The tip shows only the first notice, and only
// while it is unread and its date does not count as old.
void MainWnd::update_notice_icon() {
    if (s_.notices == nullptr || s_.store == nullptr)
        return;
    const std::vector<core::Notice>& list = s_.notices->notices;
    const bool any_unread = std::any_of(list.begin(), list.end(), [this](const core::Notice& n) {
        return !s_.store->is_notice_read(n.title);
    });
    if (notice_btn_ != nullptr)
        notice_btn_->SetBkImage(any_unread ? "MainWnd/notice_new.png" : "MainWnd/notice.png");
    if (!list.empty() && !s_.store->is_notice_read(list.front().title) &&
        !core::is_old_notice_date(list.front().date)) {
        if (notice_tip_btn_ != nullptr)
            notice_tip_btn_->SetText(ansi_ui(list.front().title));
        show(notice_tip_panel_, true);
    } else {
        show(notice_tip_panel_, false);
    }
}
