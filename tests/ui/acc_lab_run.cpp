// One acceleration run of the main window in the network lab (acc_lab_run.h).
#include "tests/ui/acc_lab_run.h"

#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/accel_lab.h"
#include "tests/lab/vlab.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/ui/ui_test_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/core/window_post.h"
#include "vestorila/ui/accframent.h"
#include "vestorila/ui/game_card.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/msg_wnd.h"
#include "vestorila/ui/node_choose_wnd.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/wnd_globals.h"

// Last: Xlib defines names that the headers above use.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <gdk/gdkx.h>
#include "tests/ui/x_screen.h"
#include "tests/ui/xvfb_spawn.h"

namespace fs = std::filesystem;
using namespace uikit;

// The toolkit's libraries keep caches for the life of the process (fonts,
// types, the display's connection): no leak of ours. Given here as well as
// in the test's environment, since the run is also a program of its own.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook at start-up when it is linked in and takes each "leak:" line
    // as a pattern; a leak whose stack passes through a library matching any of these names is not
    // reported.
    return "leak:libfontconfig.so\nleak:libpango\nleak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\n"
           "leak:libgdk_pixbuf\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libdbus-1.so\n"
           "leak:libatk\nleak:libgio-2.0.so\nleak:libX11.so\n";
}

namespace acclab {
namespace {

using accel_lab::FileServer;
using accel_lab::listen_on;
using accel_lab::pattern;

// node-b's address; with kWeb it is put on the WAN side of the lab in setup.wan_hosts, and node-b
// is listed only among the acceleration nodes, never among the download nodes.
constexpr const char* kSlowRelay = "203.0.113.11";  // node-b
constexpr const char* kWeb = "203.0.113.80";
constexpr std::uint16_t kWebPort = 8080;
// kGameId finds the card through get_game_cards, and kAreaId keys the downloader as the area's
// start path, so both must match the ids given to the lab game below.
constexpr std::int32_t kGameId = 4201;
constexpr std::int32_t kAreaId = 42011;

// A missing or unreadable file gives an empty string; the "downloaded" step relies on this, since
// download.txt stays empty until curl prints its -w line when it ends.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The whole screen as a PNG file.
bool screenshot(const std::string& path) {
    // A connection of its own to the display named by DISPLAY, separate from the toolkit's, and
    // closed after the picture is saved.
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return false;
    const bool ok = uitest::save_screen_png(d, path);
    XCloseDisplay(d);
    return ok;
}

// The screen point at the middle of a control of a shown window.
bool screen_point(CWindowWnd* w, CControlUI* c, int* x, int* y) {
    // Fails when the window has no toplevel, is not realized, or the control is null. The
    // control's centre is divided by the scale factor before the origin is added: at scale 2, a
    // centre of (400, 300) and an origin of (100, 50) give the point (300, 200).
    GtkWidget* top = w != nullptr ? GtkBackend::Toplevel(w) : nullptr;
    GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
    if (gw == nullptr || c == nullptr)
        return false;
    // Layout first, so a control made visible since the last paint has its current position.
    w->GetPaintManager()->LayoutIfNeeded();
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    const int s = gtk_widget_get_scale_factor(top);
    const Point p = uitest::centre_of(c);
    *x = ox + p.x / s;
    *y = oy + p.y / s;
    return true;
}

// The pointer onto a control, and optionally a left click there, through the
// X server (XTEST).
bool x_pointer(CWindowWnd* w, CControlUI* c, bool click) {
    int x = 0, y = 0;
    if (!screen_point(w, c, &x, &y))
        return false;
    GtkWidget* top = GtkBackend::Toplevel(w);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(top));
    // Screen -1 means the display's current screen; the motion moves the pointer, which is all the
    // hover step needs.
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    if (click) {
        // Press then release of button 1 makes a left click at the point just moved to.
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    }
    // Without the flush the fake events could wait in Xlib's buffer while the interface thread
    // goes back to its loop.
    XFlush(dpy);
    return true;
}

// The window on the screen and not minimized. Starting the game minimizes
// the main window; a person brings it back (from the task bar) before
// clicking in it again, and so does the run.
bool restored(CWindowWnd* w) {
    // A minimized window is asked to show and false is returned, so the polling step tries again
    // 100 ms later; true only once the window is viewable.
    GtkWidget* top = w != nullptr ? GtkBackend::Toplevel(w) : nullptr;
    GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
    if (gw == nullptr)
        return false;
    if (w->IsMinimized() || (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        w->ShowWindow(true, true);
        return false;
    }
    return gdk_window_is_viewable(gw) != FALSE;
}

// True only when the control and each of its ancestors are visible; a null control gives false.
bool shown(CControlUI* c) {
    for (CControlUI* p = c; p != nullptr; p = p->GetParent())
        if (!p->IsVisible())
            return false;
    return c != nullptr;
}

std::string text_of(CControlUI* c) {
    return c != nullptr ? c->GetText() : std::string("<none>");
}

// One step of the run: waits (polling on the interface thread) until ready()
// has held for a few polls, takes the step's picture, then acts.
struct Step {
    std::string name;  // of its picture
    std::string what;  // what the step shows
    // Polled every 100 ms; it must return true on hold consecutive polls before the picture is
    // taken.
    std::function<bool()> ready;
    // Runs once, after the picture and the pause; it may be empty, as in the pinging step.
    std::function<void()> act;
    // Counted from the step's first poll, and not reset when ready() turns false again.
    int timeout_s = 30;
    int hold = 4;  // polls (100 ms apart) ready() must hold
};

// Runs the steps inside whatever (modal) loop runs; on a step that does not
// become ready in time, records the failure with a picture and runs abort().
class Driver {
public:
    // The options and report are kept by reference, so both must outlive the driver; run() keeps
    // them until MessageLoop::Run() has returned.
    Driver(std::vector<Step> steps, const Options& options, Report& report,
           std::function<void()> abort)
        : steps_(std::move(steps)), options_(options), report_(report), abort_(std::move(abort)) {}

    void start() { schedule(); }
    bool finished() const { return finished_; }

private:
    // A one-shot timer (G_SOURCE_REMOVE) whose callback posts poll() to the message loop, so each
    // poll runs as a task of the interface thread even while a modal window's loop is running. The
    // raw pointer needs the driver alive while a poll is pending; none is scheduled once finished_
    // is set.
    void schedule() {
        g_timeout_add(
            100,
            +[](gpointer p) -> gboolean {
                MessageLoop::instance().PostTask([p] { static_cast<Driver*>(p)->poll(); });
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Each step moves from waiting for ready() through a pause to act(); finished_ stops any poll
    // still posted after a timeout or after the last step.
    void poll() {
        if (finished_)
            return;
        Step& s = steps_[index_];
        // The first poll of a step starts its clock and clears the count of polls for which
        // ready() held.
        if (!started_) {
            started_ = true;
            since_ = std::chrono::steady_clock::now();
            held_ = 0;
        }
        // After the picture the step waits options_.pause_ms, polling every 100 ms, before it
        // acts.
        if (pausing_) {
            if (std::chrono::steady_clock::now() < pause_until_) {
                schedule();
                return;
            }
            pausing_ = false;
            act();
            return;
        }
        // With hold 4, ready() must be seen on 4 polls in a row, about 400 ms, before the picture;
        // the pinging step uses hold 1 and takes its picture on the first poll that sees the ping
        // running.
        if (s.ready()) {
            if (++held_ >= s.hold) {
                // Named after the step's number from 1 and its name, e.g.
                // "4-node-window-rows.png"; only pictures actually written are added, and the test
                // expects one for each of the 9 steps.
                const std::string picture =
                    options_.pictures + "/" + std::to_string(index_ + 1) + "-" + s.name + ".png";
                if (screenshot(picture))
                    report_.pictures.push_back(picture);
                if (options_.say)
                    options_.say("step " + std::to_string(index_ + 1) + ": " + s.what);
                pausing_ = true;
                pause_until_ =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.pause_ms);
            }
        } else {
            // One false poll restarts the count, so the hold must be consecutive.
            held_ = 0;
            if (std::chrono::steady_clock::now() - since_ > std::chrono::seconds(s.timeout_s)) {
                report_.errors.push_back("step " + std::to_string(index_ + 1) + " (" + s.what +
                                         ") not reached in " + std::to_string(s.timeout_s) + " s");
                // The timed-out picture shows the screen as it was when the step gave up.
                const std::string picture = options_.pictures + "/" + std::to_string(index_ + 1) +
                                            "-" + s.name + "-timed-out.png";
                if (screenshot(picture))
                    report_.pictures.push_back(picture);
                // Set before abort_(), so no later poll does anything and nothing more is
                // scheduled.
                finished_ = true;
                abort_();
                return;
            }
        }
        schedule();
    }

    // The index moves on and started_ is cleared before the act runs, so the next step's clock
    // starts on its own first poll, after the act's clicks.
    void act() {
        Step& s = steps_[index_];
        started_ = false;
        ++index_;
        if (s.act)
            s.act();
        // After the last step's act nothing more is scheduled; that act destroys the main window.
        if (index_ == steps_.size()) {
            finished_ = true;
            return;
        }
        schedule();
    }

    std::vector<Step> steps_;
    const Options& options_;
    Report& report_;
    std::function<void()> abort_;
    // The step being waited for; equal to the number of steps once the last has acted.
    std::size_t index_ = 0;
    bool started_ = false;
    int held_ = 0;
    // When the current step's wait began; compared with its timeout_s.
    std::chrono::steady_clock::time_point since_;
    bool pausing_ = false;
    std::chrono::steady_clock::time_point pause_until_;
    bool finished_ = false;
};

// Counts output lines of a command run in a namespace of the lab.
std::size_t count_lines(vlab::Namespace& ns, const std::vector<std::string>& argv) {
    // Counts the non-empty lines of the command's standard output; its exit status is not looked
    // at, so a failing command that prints nothing counts 0.
    const vlab::RunResult r = ns.run(argv);
    std::size_t n = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            ++n;
    return n;
}

// The engine's traces in "client": policy rules, routes of ours, the adapter.
struct Leftovers {
    std::size_t rules = 0;
    std::size_t routes = 0;
    bool adapter = false;
};

Leftovers leftovers(vlab::Namespace& client) {
    Leftovers l;
    // Rules at the two priorities 2661 and 2662 are summed; each line of "ip rule show" is one
    // rule.
    l.rules = count_lines(client, {"ip", "rule", "show", "priority", "2661"}) +
              count_lines(client, {"ip", "rule", "show", "priority", "2662"});
    // IPv4 routes of protocol 211 in every table, the main one included.
    l.routes = count_lines(client, {"ip", "-4", "route", "show", "table", "all", "proto", "211"});
    // The adapter counts as left when "ip link show" finds a link by that name, i.e. exits with 0.
    l.adapter = client.run({"ip", "link", "show", "vestorilatun"}).status == 0;
    return l;
}

// The calling thread, and every thread it starts afterwards, in a namespace.
class InNamespace {
public:
    // setns moves only the calling thread, and threads it creates later start in its namespace.
    // The thread's current namespace is opened first so the destructor can return to it; ok_ is
    // false when either step fails, and only then is no return attempted. O_CLOEXEC keeps the
    // descriptor out of programs started later.
    explicit InNamespace(int fd) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && setns(fd, CLONE_NEWNET) == 0;
    }
    ~InNamespace() {
        if (home_ >= 0) {
            if (ok_)
                setns(home_, CLONE_NEWNET);
            close(home_);
        }
    }
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

// An Xvfb of the run's own, made the process's DISPLAY; ended when the
// process ends.
class OwnXvfb {
public:
    // Success is judged by a display number being returned, not by the call itself;
    // WAYLAND_DISPLAY is removed so the toolkit takes the X display, NO_AT_BRIDGE keeps the
    // accessibility bridge off, and GSETTINGS_BACKEND=memory keeps settings in memory for the
    // process.
    bool start(std::string* why) {
        std::string number;
        uitest::spawn_xvfb("1280x800x24", &pid_, &number, why);
        if (number.empty())
            return false;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        return true;
    }
    // As a static object in run() it is destroyed at process exit: the server is ended and reaped
    // then.
    ~OwnXvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

// A report whose lab flag stays false means the lab could not be built at all; once the lab
// exists, every failure adds to errors through fail, which returns a copy of the report as it
// stands.
Report run(const Options& options) {
    Report report;
    const auto began = std::chrono::steady_clock::now();
    auto fail = [&](const std::string& what) {
        report.errors.push_back(what);
        return report;
    };

    // --- the lab: node-a (control, relay) and node-b (pings only), the web server
    std::string why;
    bool no_lab = false;
    accel_lab::Setup setup;
    setup.wan_hosts = {kSlowRelay, kWeb};
    setup.home = options.lab_home;
    // no_lab tells "no lab on this machine" apart from a lab that failed to build; the first
    // returns with only why set.
    auto accel = accel_lab::AccelLab::create(setup, &why, &no_lab);
    if (no_lab) {
        report.why = why;
        return report;
    }
    report.lab = true;
    if (!accel)
        return fail("the lab: " + why);
    vlab::Lab& lab = accel->lab();
    peers::RelayNode slow_node;
    // The lambda runs inside the WAN namespace so node-b binds its address there; start() runs
    // only after the server was added.
    if (!lab.wan().in([&] {
            return slow_node.add_server(
                peers::ServerSetup{kSlowRelay, accel_lab::kRelayPort, 1, 40, {}}, &why);
        }) ||
        !slow_node.start())
        return fail("node-b: " + why);
    // Also bound inside the WAN namespace; the file server serves download_size bytes, which are
    // later compared with pattern(i).
    const int web_fd = lab.wan().in([] { return listen_on(kWeb, kWebPort); });
    if (web_fd < 0)
        return fail("the web server cannot listen");
    FileServer web(web_fd, options.download_size);

    const std::string home = accel->home();
    std::error_code ec;
    // Pictures of an earlier run are removed; errors of both calls are dropped into ec.
    fs::remove_all(options.pictures, ec);
    fs::create_directories(options.pictures, ec);

    // --- the display, the skin and the process's managers. The display
    // lives as long as the process: the toolkit keeps its connection.
    static OwnXvfb xvfb;
    if (options.own_display && !xvfb.start(&why))
        return fail(why);
    setenv("VESTORILA_DATA_FILE_KEY", "acc-lab-run-data-key-27char", 1);
    // The program's settings are read again only after DISPLAY and the environment value above
    // have been set.
    util::reload_program_settings();

    // The interface thread, and with it the engine controller, the engine,
    // the node window's ping and the game's start program, live in "client"
    // (the display is reached through its socket file).
    InNamespace in_client(lab.client().fd());
    if (!in_client.ok())
        return fail("cannot enter the lab's client namespace");
    // The toolkit connects after the namespace was entered and DISPLAY set; the display is reached
    // through its socket file, which the namespace switch does not hide.
    if (!GtkBackend::Init())
        return fail("no display");
    // Tasks posted by the driver and by end_run run on this thread from here on.
    MessageLoop::instance().BindToCurrentThread();
    const std::string skin = home + "/skin.zip";
    const char* password = "acc-lab-run-skin";
    // The two skin folders are packed into one zip with a password and loaded from there; either
    // failure ends the run.
    if (!pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, skin, password, &why) ||
        !CPaintManagerUI::SetResourceZip(skin, true, password))
        return fail("the skin: " + why);
    dpi_global = GtkBackend::Get()->ScreenDpi();
    register_program_controls();
    if (!MsgWnd::instance()->create_hidden())
        return fail("the animation window");
    static KitWindowPoster kit_poster;
    // kit_poster is static, so the pointer the core keeps stays valid after run() returns.
    core::set_window_poster(&kit_poster);
    static MainWndPoster main_poster;

    core::ConfigFileMgr& config = core::ConfigFileMgr::instance();
    for (const char* folder : {"img", "log", "data", "down_load", "ad_img"})
        fs::create_directories(home + "/client/" + folder, ec);
    config.img_path = home + "/client/img";
    config.log_path = home + "/client/log";
    config.data_path = home + "/client/data";
    config.down_load_path = home + "/client/down_load";
    config.ad_img_path = home + "/client/ad_img";

    // The lab game: its start program's download (TCP port 8080) is
    // accelerated on line 7; the area allows mode 16 alone.
    model::GameInfo game;
    game.game_id = kGameId;
    game.name = "Lab Download";
    game.letter_name = "LD";
    model::AreaGameInfo area;
    area.area_game_id = kAreaId;
    area.game_area = "lab";
    area.name = game.name;
    // The area allows mode 16 only and line type 7; the process rule names curl on port 8080, the
    // program the downloader runs.
    area.acc_mode = 16;
    area.acc_line_type = 7;
    // 1 << 30 is 1073741824, far above the download's size.
    area.acc_net_limit = 1 << 30;
    area.down_load_net_limit = 1 << 30;
    area.process_info = {accel_lab::tcp_rule("curl", kWebPort)};
    game.area_game_info = {area};
    config.game_config.mobile_game_info = {game};
    // A pointer into the vector; it stays valid only while mobile_game_info is not changed, and
    // the store keeps it.
    const model::GameInfo* lab_game = &config.game_config.mobile_game_info.front();
    const model::ServerInfo node_a{accel_lab::kRelay, accel_lab::kRelayPort, "node-a"};
    const model::ServerInfo node_b{kSlowRelay, accel_lab::kRelayPort, "node-b"};
    // node-b is listed before node-a, so node-a being first in the node window's rows follows from
    // its measured delay, not from this order; downloads use node-a alone.
    config.server_file_info.entrys = {{"common_acc_node", {{"lab", {node_b, node_a}}}},
                                      {"down_load_node", {{"lab", {node_a}}}}};

    // The game's start program: the lab's downloader.
    const std::string downloader = home + "/lab-download";
    {
        std::ofstream f(downloader);
        // curl writes the body to download.bin, its "size speed" line to download.txt and errors
        // to download.err; exec replaces the shell with curl.
        f << "#!/bin/sh\nexec curl -sS --max-time 60 -o '" << home << "/download.bin' -w "
          << "'%{size_download} %{speed_download}' http://" << kWeb << ":" << kWebPort << "/file >'"
          << home << "/download.txt' 2>'" << home << "/download.err'\n";
    }
    // Made executable so the program can start it as the area's start path.
    chmod(downloader.c_str(), 0755);

    core::UserDataStore& store = core::UserDataStore::instance();
    store.set_acc_game_list(std::vector<const model::GameInfo*>{lab_game});
    // A curl of another program may run on this machine: never ask about it.
    store.set_acc_show_close_process_tip(2);
    // Clicking start_game_btn later starts this script for the lab area.
    store.set_area_game_start_path(kAreaId, downloader);
    core::UserSessionMgr::instance().set_poster(&main_poster);
    core::UserSessionMgr::instance().set_login_info("+8613800000000", "lab-key", 0, 0, 100, 0, 0);
    core::AccGameMgr& acc = core::AccGameMgr::instance();
    acc.init();
    core::OveTrinIo& io = core::OveTrinIo::instance();
    io.set_poster(&main_poster);

    // --- the main window
    MainWnd wnd(MainWndServices::from_managers());
    // The global points at a local window; it is cleared once the loop returns and before wnd goes
    // out of scope.
    main_wnd = &wnd;
    if (wnd.Create(kNoWindow, "Vestorila", WS_VISIBLE, 0) == kNoWindow)
        return fail("the main window cannot be created");
    wnd.CenterWindow();
    wnd.ShowWindow(true, true);
    // Signed in with the lab account, as after a sign-in.
    wnd.PostMessage(core::WM_LOGIN_SUCCESS);
    CPaintManagerUI* pm = wnd.GetPaintManager();
    // Layout errors are recorded, but the run goes on.
    for (const auto& e : pm->GetErrors())
        report.errors.push_back("main window layout: " + e);

    // The first card for the game that is a UI card and shown; cards of other kinds are skipped by
    // the cast.
    auto card = [&]() -> CGameCardUnitUI* {
        for (core::GameCard* c : acc.get_game_cards(kGameId))
            if (auto* ui = dynamic_cast<CGameCardUnitUI*>(c); ui != nullptr && shown(ui))
                return ui;
        return nullptr;
    };
    auto card_part = [&](const char* name) -> CControlUI* {
        CGameCardUnitUI* c = card();
        return c != nullptr ? pm->FindSubControlByName(c, name) : nullptr;
    };
    auto page_part = [&](const char* name) -> CControlUI* {
        return wnd.acc_page() != nullptr ? pm->FindSubControlByName(wnd.acc_page(), name) : nullptr;
    };
    // The first window of that class, or null when none is open.
    auto node_wnd = []() -> NodeChooseWnd* {
        auto found = CWindowWnd::FindWindowsByClass("NodeChooseWnd");
        return found.empty() ? nullptr
                             : dynamic_cast<NodeChooseWnd*>(CWindowWnd::FromHandle(found.front()));
    };
    // A figure counts only when its control exists and shows something other than "" or "--".
    auto figure_shown = [&](const char* name) {
        const std::string t = text_of(page_part(name));
        return !t.empty() && t != "--" && t != "<none>";
    };
    // Five figures, the count the test expects in report.figures.
    const char* const kFigures[] = {"entry_node_delay_time", "global_delay_time", "lost_persent",
                                    "route_delay", "global_not_route_delay"};
    auto read_figures = [&] {
        std::vector<std::pair<std::string, std::string>> f;
        for (const char* name : kFigures)
            f.emplace_back(name, text_of(page_part(name)));
        return f;
    };

    // A step not reached: every modal window (a tip, the node window) is
    // closed so that the loops return, then the main window is destroyed,
    // which stops a running acceleration as the program's exit does.
    auto end_run = [&] {
        // Modal loops return only when their windows close; the window's destruction is posted
        // after the close messages.
        for (const char* cls : {"TipWnd", "NodeChooseWnd"})
            for (WindowHandle h : CWindowWnd::FindWindowsByClass(cls))
                if (CWindowWnd* w = CWindowWnd::FromHandle(h))
                    w->PostMessage(WM_CLOSE);
        // wnd is captured by reference; it lives until run() returns, after MessageLoop::Run().
        MessageLoop::instance().PostTask([&] { wnd.DestroyWindow(); });
    };

    std::vector<Step> steps;
    // The act only moves the pointer onto the card, so its hover panel appears for the next step.
    steps.push_back({"home", "the home page with the lab game's card",
                     [&] { return card() != nullptr && shown(card_part("game_img_panel")); },
                     [&] { x_pointer(&wnd, card(), false); }});
    steps.push_back({"card-hover", "the card's hover panel under the pointer",
                     [&] { return shown(card_part("game_card_net_btn")); },
                     [&] { x_pointer(&wnd, card_part("game_card_net_btn"), true); }});
    // No act: the node window was opened by the previous click, and this step only takes its
    // picture.
    steps.push_back({"node-window-pinging", "the node window opened by the card, pinging",
                     [&] {
                         NodeChooseWnd* n = node_wnd();
                         return n != nullptr && n->ping_running();
                     },
                     nullptr, 20, 1});
    // Rows are read in the window's order, so row_names[0] is the node shown first; clicking ok
    // starts acceleration with it.
    steps.push_back({"node-window-rows", "the node window's rows; ok starts with the first",
                     [&] {
                         NodeChooseWnd* n = node_wnd();
                         return n != nullptr && !n->ping_running() && n->rows().size() == 2;
                     },
                     [&] {
                         NodeChooseWnd* n = node_wnd();
                         CPaintManagerUI* npm = n->GetPaintManager();
                         for (CNodeItemUI* row : n->rows()) {
                             report.row_names.push_back(
                                 text_of(npm->FindSubControlByName(row, "node_name")));
                             report.row_delays.push_back(
                                 text_of(npm->FindSubControlByName(row, "global_delay")));
                         }
                         x_pointer(n, npm->FindControl("ok_btn"), true);
                     },
                     20});
    steps.push_back({"accelerated", "accelerated: the page with the engine's line figures",
                     [&] {
                         // acc_state 2 is the accelerated state the test checks; the mode button's
                         // text must also differ from that fixed string before the figures are
                         // read.
                         return acc.acc_state == 2 && shown(wnd.acc_page()) &&
                                figure_shown("global_delay_time") &&
                                figure_shown("entry_node_delay_time") &&
                                text_of(page_part("mode_btn")) != "正在获取...";
                     },
                     [&] {
                         report.page_shown = shown(wnd.acc_page());
                         report.figures = read_figures();
                         report.node_text = text_of(page_part("node_btn"));
                         report.mode_text = text_of(page_part("mode_btn"));
                         report.area_text = text_of(page_part("area_btn"));
                         // Back to the main pages; the acceleration goes on.
                         x_pointer(&wnd, pm->FindControl("close_ex_back_btn"), true);
                     },
                     60});
    // The stop button on the card shows the acceleration still running after the page was left.
    steps.push_back({"card-accelerated", "back on the home page: the card accelerated",
                     [&] { return shown(card_part("game_card_stop_acc_btn")); },
                     [&] {
                         // Accelerated means the running animation is shown while the progress
                         // text is not.
                         report.card_accelerated = shown(card_part("accing_anim2")) &&
                                                   !shown(card_part("accing_progress_txt"));
                         x_pointer(&wnd, card_part("game_accing_front_btn"), true);
                     }});
    // start_game_btn starts the downloader set as the area's start path.
    steps.push_back({"page-again", "the card's overlay opens the acceleration page again",
                     [&] { return shown(wnd.acc_page()) && figure_shown("global_delay_time"); },
                     [&] { x_pointer(&wnd, page_part("start_game_btn"), true); }});
    steps.push_back({"downloaded", "the download done through the relay, live figures",
                     [&] {
                         // Starting the game minimizes the main window, so restored() also brings
                         // it back before the stop button is clicked.
                         return !read_text(home + "/download.txt").empty() &&
                                figure_shown("global_delay_time") && restored(&wnd);
                     },
                     [&] {
                         report.live = read_figures();
                         report.elapsed_text = text_of(page_part("acc_last_time"));
                         x_pointer(&wnd, page_part("stop_acc_btn"), true);
                     },
                     90});
    // After stopping, state 0 and no engine process; the act's window destruction is what lets
    // MessageLoop::Run() return.
    steps.push_back({"stopped", "stopped: the home page, the card idle",
                     [&] {
                         return acc.acc_state == 0 && io.engine_pid() == 0 &&
                                !shown(wnd.acc_page()) && card() != nullptr;
                     },
                     [&] {
                         if (CControlUI* overlay = card_part("game_accing_panel"))
                             report.card_idle_after = !overlay->IsVisible();
                         report.main_pages_after = !shown(wnd.acc_page());
                         MessageLoop::instance().PostTask([&] { wnd.DestroyWindow(); });
                     },
                     30});

    // The engine started by the window writes its console to the standard
    // output it inherits: to a file of the lab while the window runs.
    std::fflush(stdout);
    // The console file's descriptor has O_CLOEXEC, but the copy made by dup2 onto standard output
    // has not, so the engine inherits it.
    const int saved_out = dup(STDOUT_FILENO);
    const int console = open((home + "/engine-console.txt").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (console >= 0)
        dup2(console, STDOUT_FILENO);
    // The driver takes the steps; start() schedules the first poll, and Run() blocks until the
    // loop ends.
    Driver driver(std::move(steps), options, report, end_run);
    driver.start();
    MessageLoop::instance().Run();
    main_wnd = nullptr;
    // Output written while redirected reaches the file before standard output is put back.
    std::fflush(stdout);
    if (saved_out >= 0) {
        dup2(saved_out, STDOUT_FILENO);
        close(saved_out);
    }
    if (console >= 0)
        close(console);
    // A timed-out step also sets finished_, so this error is only for a loop that ended some other
    // way.
    if (!driver.finished())
        report.errors.push_back("the run ended before its last step");

    // --- what is left
    report.acc_game_after = acc.acc_game_id;
    report.engine_pid_after = io.engine_pid();
    io.stop_ove_trin();
    // download.txt holds "size speed"; when it is empty or missing the scan matches nothing and
    // neither field is written.
    std::sscanf(read_text(home + "/download.txt").c_str(), "%zu %lf", &report.downloaded,
                &report.speed);
    report.download_error = read_text(home + "/download.err");
    const std::string data = read_text(home + "/download.bin");
    // The size must equal download_size and each byte equal pattern(i); the loop stops at the
    // first mismatch.
    bool same = data.size() == options.download_size;
    for (std::size_t i = 0; same && i < data.size(); ++i)
        same = data[i] == pattern(i);
    report.content_checked = same;
    // Bytes sent down by node-a's relay across every flow it carried.
    for (const peers::RelayedFlow& f : accel->relay().flows())
        report.relayed += f.bytes_down;
    report.web_peer = web.last_peer();
    // Counted in the client namespace, after the engine was stopped above.
    const Leftovers left = leftovers(lab.client());
    report.rules_left = left.rules;
    report.routes_left = left.routes;
    report.adapter_left = left.adapter;
    // Seconds since run() began, including building the lab.
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return report;
}

}  // namespace acclab
