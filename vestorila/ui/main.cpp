// The program Vestorila: single instance, logging, the skin, the splash with
// the start-up thread, then the main window and the interface loop.
#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/crash_report.h"
#include "platform/folders.h"
#include "uikit/gtk/ui_gtk.h"
#include "uikit/ui_resource.h"
#include "uikit/ui_window.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/http_client.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/stale_temporaries.h"
#include "vestorila/core/window_post.h"
#include "vestorila/ui/browser_app.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/main_wnd_messages.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/main_wnd_tray.h"
#include "vestorila/ui/msg_wnd.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/service_reask.h"
#include "vestorila/ui/single_instance.h"
#include "vestorila/ui/start_wnd.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/wnd_globals.h"

namespace {

// The client's crash reports are named by this prefix and the local time.
constexpr const char* kCrashPrefix = "QuelbrisatDump";

// Blocks of at least this size are mapped on their own and given back to the
// system when freed. glibc raises its threshold to the size of each mapped
// block freed, so that after the first decoded picture let go every later
// one (16 MiB for 2048 x 2048) came from the heaps of the threads that
// decode and stayed resident there once freed: the carousel turned quickly
// by its arrow took the client 370 MiB above its filled picture cache. A
// fixed threshold keeps glibc from raising it.
constexpr int kHeapMmapThreshold = 1 << 20;

// Set when the program is to end before its main window runs: the session's
// end (SIGTERM, SIGHUP) or the terminal's interrupt (SIGINT), or the user's
// close of the splash.
bool end_requested = false;

// Set where an end signal is delivered, whatever the interface thread is
// doing meanwhile; the interface thread takes it (take_end_signal) at the
// loop's next turn through the pipe, and between the start's long steps
// (the browser's start, the main window's creation and its showing), where
// the loop does not turn.
std::atomic<bool> end_signal_pending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
int end_signal_pipe[2] = {-1, -1};

extern "C" void on_end_signal_delivered(int) {
    const int saved = errno;
    end_signal_pending.store(true);
    // A full pipe already holds a wake-up.
    const char byte = 'e';
    const ssize_t written = write(end_signal_pipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

// The session's end closes the program as its close does: the main window
// is destroyed (a running acceleration is stopped first); before it, the
// start-up thread's requests and pictures (the kept copies' check) end at
// once, the splash closes and the program ends once the start-up thread has.
// Once for the signals delivered since the last time; false when none was.
bool take_end_signal() {
    if (!end_signal_pending.exchange(false))
        return false;
    LOG_INFO("end signal: closing");
    end_requested = true;
    const uikit::WindowHandle main = main_wnd_hwnd.load();
    if (main != uikit::kNoWindow) {
        uikit::PostMessageTo(main, uikit::WM_CLOSE);
        return true;
    }
    core::http::cancel_all_requests();
    uikit::end_all_decoding();
    if (const uikit::WindowHandle splash = start_wnd_hwnd.load(); splash != uikit::kNoWindow)
        uikit::PostMessageTo(splash, uikit::WM_CLOSE);
    return true;
}

gboolean on_end_signal(gint fd, GIOCondition, gpointer) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    take_end_signal();
    return G_SOURCE_CONTINUE;
}

// SIGTERM, SIGHUP and SIGINT end the program through on_end_signal; false
// (logged) when they cannot be caught, and they end it at once then.
bool catch_end_signals() {
    if (pipe2(end_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG_ERROR("the end signals cannot be caught: pipe: %s", std::strerror(errno));
        return false;
    }
    g_unix_fd_add(end_signal_pipe[0], G_IO_IN, on_end_signal, nullptr);
    struct sigaction action {};
    action.sa_handler = on_end_signal_delivered;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    bool caught = true;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        if (sigaction(sig, &action, nullptr) != 0) {
            LOG_ERROR("signal %d cannot be caught: %s", sig, std::strerror(errno));
            caught = false;
        }
    }
    return caught;
}

// Whether the program is to end before its main window runs, an end signal
// not yet taken included. Asked before each long step of the start.
bool end_asked() {
    take_end_signal();
    return end_requested;
}

// The end of the program, before its objects die: every service request on
// its way ends now (later ones fail unsent), and the threads that carry them
// are waited for: the run asking again after an outage, the request threads
// with their callbacks, and whatever thread is still inside a request (the
// pictures' workers). The exit's handlers then free what those use, the TLS
// library's global state among them (a sign-in thread setting up its
// connection there faulted). Cancelled requests end at once; the bound only
// keeps a thread held elsewhere from holding the end.
void end_service_work() {
    using namespace std::chrono;
    core::http::cancel_all_requests();
    const auto until = steady_clock::now() + seconds(5);
    const auto left = [&until] {
        return std::max(milliseconds(0), duration_cast<milliseconds>(until - steady_clock::now()));
    };
    const bool ended = ServiceReask::instance().wait_idle(left()) &&
                       core::MsgMgr::wait_requests_done(static_cast<int>(left().count())) &&
                       core::http::wait_requests_ended(left());
    if (!ended)
        LOG_ERROR("service requests still under way at the end after 5 s");
}

// The skin beside the program; false when it cannot be opened.
bool open_skin() {
    const std::string skin = util::exe_dir() + "skin.zip";
    if (uikit::CPaintManagerUI::SetResourceZip(skin, true,
                                               util::program_setting("skin_password").value_or("")))
        return true;
    LOG_ERROR("skin %s cannot be opened", skin.c_str());
    return false;
}

void set_window_icon();

// Tells the user why this start ends: on stderr, and where a display can be
// opened in the client's own tip, on the display the client itself would
// use (X11, through XWayland on a Wayland session), kept above the other
// instance's windows.
void tell_user_at_start(const std::string& headline, const std::string& details) {
    std::fprintf(stderr, "Vestorila: %s\n%s\n", headline.c_str(), details.c_str());
    if (!uikit::GtkBackend::Init() || !open_skin())
        return;
    set_window_icon();
    register_program_controls();
    dpi_global = uikit::GtkBackend::Get()->ScreenDpi();
    show_start_message(uikit::ui_text16(headline + "\n" + details));
}

void start_logging() {
    const std::string folder = core::ConfigFileMgr::get_log_path();
    if (!folder.empty() && !util::create_dir_recursive(folder))
        util::create_dir_recursive(folder);
    init_log(folder, kMainProgramLog);
    LOG_INFO("app start");
}

// Every window carries the program's icon, the same pictures the desktop's
// icon theme gets at installation (the skin's icon/).
void set_window_icon() {
    std::vector<std::string> images;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        if (auto bytes = uikit::Resources::instance().read_file("icon/vestorila-" +
                                                                std::to_string(size) + ".png"))
            images.push_back(std::move(*bytes));
    }
    if (!uikit::GtkBackend::SetDefaultIcon(images))
        LOG_ERROR("the skin holds no window icon");
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
    // 1. One client per user; a second start raises the first's window. A
    // start that cannot take the lock does not run (two clients would
    // overwrite each other's settings).
    SingleInstance instance(SingleInstance::default_dir());
    switch (instance.acquire([](SingleInstance::Reply reply) {
        uikit::MessageLoop::instance().PostTask(
            [reply = std::move(reply)] { reply(raise_instance_window()); });
    })) {
        case SingleInstance::Result::kFirst:
            break;
        case SingleInstance::Result::kOther:
            return 0;
        case SingleInstance::Result::kOtherNoWindow:
            tell_user_at_start("Vestorila 已在运行，但它的窗口没有出现。",
                               "请稍候再试；若仍无窗口，请结束正在运行的 Vestorila 后重新启动。");
            return 0;
        case SingleInstance::Result::kOtherSession:
            tell_user_at_start("Vestorila 已在另一个会话中运行。",
                               "同一用户只能运行一个 Vestorila。请先在另一个会话中退出 "
                               "Vestorila，再在这里启动。");
            return 0;
        case SingleInstance::Result::kError:
            start_logging();
            LOG_ERROR("single instance: %s; not starting", instance.error().c_str());
            tell_user_at_start("Vestorila 无法启动：单实例锁不可用。",
                               instance.error() +
                                   "\n（两个 Vestorila 会互相覆盖设置。）"
                                   "请检查该文件及其所在文件夹后重新启动。");
            return 1;
    }

    // 2. Logging.
    start_logging();
    if (instance.read_only_home())
        LOG_ERROR(
            "single instance: the data folder cannot be written (%s); the lock %s serves "
            "instead, and settings cannot be saved in this run",
            instance.read_only_reason().c_str(), instance.lock_path().c_str());

    // Temporaries of a run killed while saving or downloading; this start
    // holds the lock, so nothing else writes them now.
    for (const auto& [folder, depth] : {std::pair{plat::app_data_dir(), 3},
                                        std::pair{plat::user_config_home() + "/ves_tor_ila", 0}}) {
        for (const std::string& path : core::remove_stale_temporaries(folder, depth))
            LOG_INFO("stale temporary removed: %s", path.c_str());
    }

    // 4. The display and the interface thread.
    if (!uikit::GtkBackend::Init()) {
        LOG_ERROR("no display: the client cannot show its windows");
        std::fprintf(stderr, "Vestorila: no display (DISPLAY is not usable)\n");
        return 1;
    }
    catch_end_signals();
    static KitWindowPoster poster;
    core::set_window_poster(&poster);

    // 5. The skin.
    open_skin();
    set_window_icon();
    // Downloaded pictures are decoded off the interface thread; the windows
    // show them at the next paint once ready. One that does not decode, or
    // takes longer than a picture may, is removed, as an oversized one is
    // (fetched again at the next start, refused again unless the service has
    // mended it), and the windows showing it are told.
    decode_pictures_in_background();
    // (The folders the configuration makes below its base at start-up.)
    if (const std::string base = core::ConfigFileMgr::get_local_path(); !base.empty())
        remove_refused_pictures({util::path_join(base, "ad_img"), util::path_join(base, "img")});

    // 6. Crash reports of the client into the per-user crash folder.
    if (plat::install_crash_handler(plat::crash_report_dir(), kCrashPrefix) != 0)
        LOG_ERROR("the crash report handler cannot be installed");
    LOG_INFO("load skin finish!");

    // 9. The screen's DPI.
    dpi_global = uikit::GtkBackend::Get()->ScreenDpi();

    // 10. The program's own controls.
    register_program_controls();

    // 11. The hidden animation window.
    if (!MsgWnd::instance()->create_hidden())
        LOG_ERROR("the animation window cannot be created");

    // 3. The embedded browser, at the splash's end, while it still shows.
    // Making its web context initialises the display's graphics library
    // (EGL, in software where there is no GPU): seconds of processor time on
    // a busy machine, with waits for a thread of that library that runs at
    // the lowest priority; made before the splash, it held a start 21 s with
    // nothing on the screen. It is made on the interface thread, so not
    // while the splash runs: its close and a second start's call are
    // answered at once meanwhile. Not for a start that is ending; its making
    // cannot be cut short, so an end asked meanwhile is taken right after.
    bool browser_tried = false;
    const auto start_browser = [&browser_tried] {
        if (!browser_tried && !end_asked()) {
            browser_tried = true;
            LOG_INFO("starting the browser");
            browser_start();
        }
    };

    // 15. Shut-down, after the main window or before it: no picture is
    // decoded past the program's end (those under way give up at their next
    // piece, and are waited for at most 2 s), and requests still on their
    // way (the start-up thread's, a heart beat, a sign-in, what is asked
    // again) end now, their threads done; then the browser's context goes.
    const auto shut_down = [&browser_tried] {
        uikit::end_all_decoding();
        uikit::Resources::instance().end_background_decoding();
        end_service_work();
        if (browser_tried)
            browser_shutdown();
        main_wnd = nullptr;
        core::set_window_poster(nullptr);
        return 0;
    };

    // 12. The splash and the start-up thread.
    ManagerStartupSteps steps;
    StartWnd start(steps);
    if (start.Create(uikit::kNoWindow, "Vestorila", uikit::WS_POPUP | uikit::WS_VISIBLE, 0) !=
        uikit::kNoWindow) {
        start.CenterWindow();
        start.set_before_close(start_browser);
        // The user's close (result 1 or 2) ends the program: the start-up
        // thread's requests are cancelled rather than waited for.
        if (start.ShowModal() != 0 && !start.init_thread_done()) {
            LOG_INFO("splash closed: ending");
            end_requested = true;
            core::http::cancel_all_requests();
            uikit::end_all_decoding();
        }
    } else {
        // The managers are prepared all the same, on this thread.
        LOG_ERROR("the splash window cannot be created");
        InitThread(uikit::kNoWindow, steps);
    }
    start.wait_init_thread();
    start_wnd_hwnd = uikit::kNoWindow;
    if (start.IsAlive())
        start.DestroyWindow();
    // The loop did not turn since the browser's start: an end signal that
    // came meanwhile is taken here.
    if (end_asked())
        return shut_down();

    // Without a splash (it could not be made), here.
    start_browser();
    if (end_asked())
        return shut_down();

    // 13. The main window, made hidden: an end asked while it is made (the
    // loop does not turn meanwhile) destroys it unseen.
    MainWndServices services = MainWndServices::from_managers();
    services.make_tray = make_gtk_main_tray;
    services.settings_read_only = [&instance] { return instance.read_only_home(); };
    MainWnd wnd(std::move(services));
    main_wnd = &wnd;
    if (wnd.Create(uikit::kNoWindow, "Vestorila", 0, 0) == uikit::kNoWindow) {
        LOG_ERROR("the main window cannot be created");
        return shut_down();
    }
    if (end_asked()) {
        wnd.DestroyWindow();
        return shut_down();
    }
    wnd.CenterWindow();
    wnd.ShowWindow(true, true);
    LOG_INFO("create MainWnd finish!");

    // 14. The interface loop, until the main window is destroyed.
    uikit::MessageLoop::instance().Run();
    return shut_down();
}
