// The main window: three tabs (home, games, tools) on the left, the main
// pages or the extra host (search results, the whole library, the
// acceleration page) on the right, the account avatar, the notice button and
// tip, the start-up popup advertisement, the search box, the tray icon, the
// sign-in display and the heart beat.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uikit/ui_control.h"
#include "utilities/model/game_config.h"
#include "utilities/model/product_config.h"
#include "vestorila/core/ad_info.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/ui/acc_road.h"
#include "vestorila/ui/wnd_dpi.h"

namespace core {
class AccGameMgr;
class AdMgr;
class NoticeMgr;
class UserDataStore;
class UserSessionMgr;
}  // namespace core

class AccFrament;
class BaoZangFrament;
class MainWnd;
class ShouYeFrament;
class YouXiExFrament;
class YouXiFrament;

// The heart-beat period armed when the service gives none (0 or less).
inline constexpr std::int64_t kDefaultHeartBeatMs = 120000;
// The shortest and the longest period armed, whatever the service gives: the
// floor is the pages' own (one beat every 10 s at most), the ceiling keeps
// the membership from going stale for more than an hour.
inline constexpr std::int64_t kHeartBeatFloorMs = 10000;
inline constexpr std::int64_t kHeartBeatCeilingMs = 3600000;
// A beat ends this long before the next falls due at the latest, whatever
// its answer does, so the next one goes.
inline constexpr std::int64_t kHeartBeatEndMarginMs = 2000;
// The heart-beat timer.
inline constexpr unsigned kHeartBeatTimer = 101;
// The timer of the next automatic sign-in after one that got no answer: the
// wait doubles from the first to the longest.
inline constexpr unsigned kAutoLoginRetryTimer = 102;
inline constexpr std::int64_t kAutoLoginFirstRetryMs = 5000;
inline constexpr std::int64_t kAutoLoginLongestRetryMs = 300000;
// The close and the minimise button ask the desktop to minimise the main
// window only where it says it minimises (uikit::desktop_minimises); this
// timer then looks at the window's state every kMinimiseCheckMs until the
// window manager has minimised it, for kMinimiseWaitMs at most: a busy
// manager answers late, and nothing is undone meanwhile. A window still
// shown by then stays shown; the program never ends for it.
inline constexpr unsigned kMinimiseCheckTimer = 103;
inline constexpr unsigned kMinimiseCheckMs = 100;
inline constexpr std::uint64_t kMinimiseWaitMs = 5000;
// The close where the window can be neither hidden to a tray nor minimised
// ends the program; while an acceleration runs it asks first.
inline constexpr char16_t kCloseEndsWhileAcceleratingAsk[] =
    u"当前桌面无法最小化窗口，关闭将退出 Vestorila 并停止加速。确定要退出吗？";
// The minimise button where the desktop cannot minimise and there is no tray.
inline constexpr char16_t kCannotMinimiseTip[] = u"当前桌面不支持最小化窗口。";
// The longest the exit waits for the engine's answer to "stop_acc".
inline constexpr int kStopAccWaitMs = 3000;

// The interval timer 101 is armed with for the service's heart_beat_time:
// the default for 0 or less, else the value held between the floor and the
// ceiling.
std::int64_t heart_beat_period(std::int64_t heart_beat_time);

// A game card that reloads its picture when the game's image arrives.
class GameCardImage {
public:
    virtual ~GameCardImage() = default;
    virtual void load_image(bool fallback_to_default) = 0;
};

// The tray icon as the main window uses it.
class MainTray {
public:
    virtual ~MainTray() = default;
    // False where the desktop shows no tray: hiding would lose the window.
    virtual bool embedded() const = 0;
    virtual void balloon(const std::string& title, const std::string& text, int timeout_ms) = 0;
    // The menu "显示主界面" / "退出" at the pointer; its commands come back as
    // WM_COMMAND.
    virtual void show_menu() = 0;
};

// What the main window works with; from_managers() gives the process's
// managers and windows, tests give their own.
struct MainWndServices {
    core::UserDataStore* store = nullptr;
    core::AdMgr* ads = nullptr;
    core::NoticeMgr* notices = nullptr;
    core::UserSessionMgr* session = nullptr;
    core::AccGameMgr* acc = nullptr;
    std::function<const model::GameConfig&()> catalogue;
    std::function<model::ProductConfig()> product;
    // Asynchronous service requests; the callback runs on the request's thread.
    // A heart beat ends `within` after it is sent at the latest.
    std::function<void(const std::string& phone, std::chrono::milliseconds within,
                       core::MsgCallback done)>
        heart_beat;
    std::function<void(const std::string& account, const std::string& passwd_md5,
                       core::MsgCallback done)>
        md5_login;
    // Opens a web address in the desktop's handler; false when not opened
    // (MainWnd::open_link tells the user the address then).
    std::function<bool(const std::string& url)> open_url;
    // Modal windows over the main window.
    std::function<int(uikit::WindowHandle)> account_wnd, user_info_wnd, notice_info_wnd,
        feed_back_wnd;
    // The first close's question; `keeps_nothing` where the desktop can
    // neither hide nor minimise the window. 1 after 确定.
    std::function<int(uikit::WindowHandle, bool keeps_nothing)> first_close_wnd;
    std::function<int(uikit::WindowHandle, const std::string& url)> web_view_wnd;
    std::function<int(uikit::WindowHandle, const std::u16string& text, const std::string& ok,
                      const std::string& cancel)>
        ask;
    // The tray icon of a window; null (or returning null) when none can be made.
    std::function<std::unique_ptr<MainTray>(MainWnd&)> make_tray;
    // At the window's end: stops a running acceleration and ends the engine.
    std::function<void()> end_engine;
    // The acceleration road's engine and game-process table.
    AccEngine* engine = nullptr;
    GameProcessFinder* processes = nullptr;
    std::function<const model::ServerFileInfo&()> server_file;
    // The node choice window over the main window, on a tab.
    std::function<void(uikit::WindowHandle, const model::GameInfo&, int tab)> node_choose_wnd;
    // A modal tip: text, ok text, cancel text (hidden when show_cancel is
    // false), the check box when option is non-null.
    std::function<int(uikit::WindowHandle, const std::u16string&, const std::string&,
                      const std::string&, bool show_cancel, bool* option)>
        tip;

    // The service answered (a sign-in or a heart beat succeeded): what the
    // start-up could not get for want of it is asked again.
    std::function<void()> service_answered;

    // False when the data-file key is missing or malformed: the installation
    // is incomplete, no data file can be read and no setting saved.
    std::function<bool()> data_file_key_usable;
    // True when the user's data folder cannot be written (a read-only
    // home): the user is told once that settings are not saved.
    std::function<bool()> settings_read_only;

    static MainWndServices from_managers();
};

// What the user is told, and the log says, when the data-file key is missing.
extern const char16_t kInstallIncompleteTip[];
// What the user is told when the data folder cannot be written.
extern const char16_t kSettingsReadOnlyTip[];
void log_missing_data_file_key();

// The engine's end when the program exits: with an acceleration running,
// "stop_acc" is sent and its answer awaited at most timeout_ms (polling
// stopped()), so the engine removes its routes itself; the engine is ended
// in every case. True when the answer came.
bool stop_engine_before_exit(bool accelerating, const std::function<int()>& send_stop,
                             const std::function<bool()>& stopped,
                             const std::function<void()>& end_engine, int timeout_ms);

// Whether the search text is contained in text, both upper-cased character by
// character.
bool contains_no_case(const std::u16string& text, const std::u16string& search);

// The catalogue's games matching the search text, in catalogue order, each
// once.
std::vector<const model::GameInfo*> search_games(const model::GameConfig& catalogue,
                                                 const std::u16string& text);

class MainWnd : public WndDPI {
public:
    explicit MainWnd(MainWndServices services = MainWndServices::from_managers());
    ~MainWnd() override;

    std::string GetWindowClassName() const override { return "MainWnd"; }
    std::string GetSkinFile() const override { return "MainWnd/MainWnd.xml"; }
    void InitWindow() override;
    void Notify(uikit::TNotifyUI& msg) override;
    void OnClick(uikit::TNotifyUI& msg) override;
    std::int64_t HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) override;
    std::int64_t HandleCustomMessage(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                     bool& bHandled) override;

    void switch_page(int index, bool only_if_changed);
    void show_main_pages();
    void show_game_list(std::vector<const model::GameInfo*> games, int mode);
    void show_all_my_games();
    void delete_game_card(const model::GameInfo& game);
    // The acceleration road: node none and mode 0 let the engine choose.
    void start_acc_game(const model::GameInfo& game, bool start,
                        std::optional<model::ServerInfo> node, std::int32_t select_mode,
                        const std::string& area);
    void stop_acc_game();
    void show_acc_page();
    void show_account_wnd();
    void show_recharge_wnd();
    void ShowKeFuWnd();
    // Opens a link from downloaded data (open_link over this window: the
    // services' opener, the address in a tip when it cannot be opened).
    bool open_link(const std::string& url);
    void show_feed_back_wnd();
    void update_notice_icon();
    void send_heart_beat();

    void set_tab_selected(int index);
    void set_tab_normal(int index);
    void set_tab_hover(int index);
    void on_tab_mouse_enter(int index);
    void on_tab_mouse_leave(int index);

    int cur_page() const { return cur_page_; }
    int wheel_acc() const { return wheel_acc_; }
    std::int64_t heart_beat_interval() const { return heart_beat_interval_; }
    // The wait armed before the next automatic sign-in; 0 when none is due.
    std::int64_t auto_login_retry() const { return auto_login_retry_ms_; }
    const core::AdUnit& popup_ad() const { return popup_ad_; }
    ShouYeFrament* home_page() const { return shouye_; }
    YouXiFrament* games_page() const { return youxi_; }
    BaoZangFrament* tools_page() const { return baozang_; }
    YouXiExFrament* extra_page() const { return youxi_ex_; }
    AccFrament* acc_page() const { return acc_; }
    const MainWndServices& services() const { return s_; }
    MainTray* tray() const { return tray_.get(); }

private:
    struct Tab {
        uikit::CControlUI* panel = nullptr;
        uikit::CControlUI* img = nullptr;
        uikit::CControlUI* txt = nullptr;
        uikit::CControlUI* btn = nullptr;
        const char* selected = "";
        const char* mouse_on = "";
        const char* normal = "";
    };
    void create_pages();
    void close_behaviour();
    // What asked the desktop to minimise the window, looked at by the
    // minimise check.
    enum class MinimiseFor { kNothing, kClose, kMiniButton };
    void minimise(MinimiseFor why);
    // Minimises where the desktop can, else hides to a shown tray, else says
    // why nothing happens.
    void minimise_button();
    void on_minimise_check();
    void hide_to_tray();
    // The close ends the program as the tray menu's exit does; while an
    // acceleration runs only when the user confirms.
    void end_from_close();
    void on_search(const std::string& text);
    void on_mouse_wheel(std::int64_t wparam);
    void on_tray(std::int64_t mouse_message);
    // The tray icon came to be shown or went away.
    void on_tray_shown_changed(bool shown);
    void show_from_tray();
    void on_game_image(std::unique_ptr<uikit::MessagePayload> payload);
    void on_picture_removed(std::unique_ptr<uikit::MessagePayload> payload);
    // Arms timer 101 for the service's interval (heart_beat_period of it).
    void arm_heart_beat(std::int64_t heart_beat_time);
    void show_sign_in();
    void show_popup_ad();
    // Shows the waiting pop-up once its picture is decoded at the size it is
    // drawn at; gives it up when the picture is refused or gone.
    void show_popup_when_ready();
    void auto_login();
    void on_auto_login_failed(bool retry);
    void open_first_notice();
    void close_web_view_wnds();
    void on_destroy();

    MainWndServices s_;
    std::unique_ptr<AccRoad> road_;
    int cur_page_ = 0;
    int wheel_acc_ = 0;
    std::int64_t heart_beat_interval_ = 0;
    // The service's last interval that had to be held to the bounds (logged
    // once for each such value).
    std::int64_t clamped_beat_logged_ = 0;
    // Set while a heart beat is on its way (shared with its callback, which
    // may end after the window): a beat due meanwhile is skipped.
    std::shared_ptr<std::atomic<bool>> beat_open_ = std::make_shared<std::atomic<bool>>(false);
    std::int64_t auto_login_retry_ms_ = 0;
    std::int64_t auto_login_next_wait_ms_ = kAutoLoginFirstRetryMs;
    core::AdUnit popup_ad_;
    bool popup_shown_ = false;  // the pop-up showed in this run
    // The pop-up waits for its picture: the panel shows only once the
    // picture can be drawn, never as an empty box.
    bool popup_waiting_ = false;
    std::unique_ptr<MainTray> tray_;
    bool ended_ = false;
    MinimiseFor minimise_for_ = MinimiseFor::kNothing;
    std::uint64_t minimise_asked_ms_ = 0;  // the kit's clock
    // The window was hidden to the tray (and not shown since by it).
    bool hidden_to_tray_ = false;

    Tab tabs_[3];
    uikit::CControlUI* main_panel_ = nullptr;
    uikit::CControlUI* popup_panel_ = nullptr;
    uikit::CControlUI* popup_btn_ = nullptr;
    uikit::CControlUI* popup_close_btn_ = nullptr;
    uikit::CControlUI* notice_tip_panel_ = nullptr;
    uikit::CControlUI* notice_tip_btn_ = nullptr;
    uikit::CControlUI* left_ = nullptr;
    uikit::CControlUI* right_ = nullptr;
    uikit::CControlUI* notice_btn_ = nullptr;
    uikit::CControlUI* close_btn_ = nullptr;
    uikit::CControlUI* mini_btn_ = nullptr;
    uikit::CControlUI* close_ex_back_btn_ = nullptr;
    uikit::CControlUI* login_img_btn_ = nullptr;
    uikit::CControlUI* login_txt_btn_ = nullptr;
    uikit::CControlUI* search_edit_ = nullptr;
    uikit::CContainerUI* right_bottom_ = nullptr;
    uikit::CContainerUI* right_bottom_ex_ = nullptr;

    ShouYeFrament* shouye_ = nullptr;
    YouXiFrament* youxi_ = nullptr;
    BaoZangFrament* baozang_ = nullptr;
    YouXiExFrament* youxi_ex_ = nullptr;
    AccFrament* acc_ = nullptr;
};

// The main window object, set by the program's entry before it is created.
extern MainWnd* main_wnd;
