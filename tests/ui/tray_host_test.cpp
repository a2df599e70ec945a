// The main window's tray icon in a real XEmbed system tray (trayer, started
// by the test on its own Xvfb display): the icon is embedded, a click on it
// brings the window back, its menu's two commands show the window and end
// it; once the tray is gone, "hide on close" minimises (under openbox, started
// for that case), and a window hidden when the tray goes is shown; a second
// start of the program brings back the hidden and the minimised window. Clicks go through
// the X server (XTEST) at the icon and at the menu's items. Without trayer
// installed those cases are skipped. And the sign-in asked for by a page
// closes the open recharge window (a real web-view window) first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/ui/ui_test_support.h"
#include "tests/ui/xvfb_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "utilities/util/program_config.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/main_wnd_messages.h"
#include "vestorila/ui/main_wnd_tray.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/single_instance.h"
#include "vestorila/ui/web_view_wnd.h"
#include "vestorila/ui/window_openers.h"
#include "vestorila/ui/wnd_globals.h"

// Last: Xlib defines names that the headers above use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "tests/ui/main_wnd_x_fixture.h"
#include "tests/ui/x_menu.h"
#include "tests/ui/x_screen.h"

using uitest::run_until;
using uitest::shown_menu_item;
using uitest::viewable;
using uitest::x_click;
using uitest::x_display;

using namespace uikit;

namespace {

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(uitest::start_xvfb("1280x800x24", &pid_));
        // No notification daemon: the hide balloon fails at once (logged).
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vestorila-test-bus", 1);
        ASSERT_TRUE(GtkBackend::Init());
    }
    void TearDown() override { uitest::end_child(pid_); }

private:
    pid_t pid_ = -1;
};

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The whole screen into the build tree's test artefacts.
void screenshot(const std::string& name);

[[maybe_unused]] void click_menu_item(GtkWidget* item, const std::string& shot = "") {
    uitest::click_menu_item(item, [&] {
        if (!shot.empty())
            screenshot(shot);
    });
}

// The colour of one point of the screen (0xRRGGBB).
[[maybe_unused]] unsigned long screen_pixel(int x, int y) {
    Display* d = x_display();
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = img != nullptr ? XGetPixel(img, 0, 0) & 0xFFFFFF : 0;
    if (img != nullptr)
        XDestroyImage(img);
    return p;
}

void screenshot(const std::string& name) {
    const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(uitest::save_screen_png(x_display(), dir + "/" + name));
}

// The main window on the display, with the program's own tray icon.
class MainWndOnXTest : public uitest::MainWndOnX {
protected:
    void TearDown() override {
        uitest::MainWndOnX::TearDown();
        end_tray_host();
    }

    // trayer along the screen's top edge, its icons 32 pixels high; ready
    // once it owns the tray selection of the screen.
    void start_tray_host() {
        tray_pid_ = fork();
        ASSERT_GE(tray_pid_, 0);
        if (tray_pid_ == 0) {
            execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                   "--width", "160", "--heighttype", "pixel", "--height", "32", "--SetDockType",
                   "false", "--transparent", "false", "--tint", "0x203040",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        Display* d = x_display();
        Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (XGetSelectionOwner(d, selection) == None) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "trayer took no tray selection";
            int status = 0;
            ASSERT_NE(waitpid(tray_pid_, &status, WNOHANG), tray_pid_) << "trayer ended";
            g_usleep(50 * 1000);
        }
    }
    void end_tray_host() {
        if (tray_pid_ > 0)
            uitest::end_child(tray_pid_);
        tray_pid_ = -1;
    }
    // For a failure's message: whether the tray host ended under the case
    // (reaped here; the tear-down then has nothing left to end).
    std::string tray_host_state() {
        int status = 0;
        if (tray_pid_ <= 0 || waitpid(tray_pid_, &status, WNOHANG) != tray_pid_)
            return "the tray host runs";
        tray_pid_ = -1;
        return WIFSIGNALED(status)
                   ? "the tray host was ended by signal " + std::to_string(WTERMSIG(status))
                   : "the tray host exited with " + std::to_string(WEXITSTATUS(status));
    }

    Point icon_centre() {
        std::optional<Rect> r = tray()->icon().Geometry();
        EXPECT_TRUE(r.has_value());
        return r ? Point{(r->left + r->right) / 2, (r->top + r->bottom) / 2} : Point{};
    }

    pid_t tray_pid_ = -1;
};

// ... and a system tray on it.
class TrayHostTest : public MainWndOnXTest {
protected:
    void SetUp() override {
        gchar* trayer = g_find_program_in_path("trayer");
        if (trayer == nullptr)
            GTEST_SKIP() << "no XEmbed system tray host: trayer is not installed "
                            "(scripts/setup installs it)";
        g_free(trayer);
        ASSERT_NO_FATAL_FAILURE(MainWndOnXTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start_tray_host());
    }
};

// The cases run in two programs built from this file: the tray host ending
// under a hidden window (TRAY_HOST_GONE_ONLY) in one of its own. After that
// case (its icon docked into a second tray host), a later case of the same
// process found its new tray host not bringing the window back or the
// icon's clicks through (trayer logged GTK criticals about a widget gone);
// so did the same case repeated. Each passes first in its process, and the
// client makes one icon in its life.
#ifndef TRAY_HOST_GONE_ONLY
TEST_F(TrayHostTest, IconClickAndMenuCommandsReachTheMainWindow) {
    store_->set_main_close_exit(0);  // close hides to the tray
    MainWnd& w = open();
    ASSERT_NE(tray(), nullptr);
    ASSERT_TRUE(run_until([&] { return tray()->embedded() && viewable(w); }))
        << "the icon was not embedded in the tray";
    ASSERT_TRUE(run_until([&] { return tray()->icon().Geometry().has_value(); }));
    const Point icon = icon_centre();
    EXPECT_LT(icon.y, 32) << "the icon is not in the tray along the top edge";
    run_until([] { return false; }, 1);
    screenshot("tray-host-main.png");

    // The close button hides the window to the tray; a click on the icon
    // brings it back.
    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_FALSE(w.IsWindowVisible());
    EXPECT_TRUE(run_until([&] { return !viewable(w); }));
    x_click(icon.x, icon.y, 1);
    EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }))
        << "a click on the icon did not show the window"
        << "; " << tray_host_state();

    // Covered by another window, a click on the icon raises it.
    Display* d = x_display();
    XSetWindowAttributes cover_attrs{};
    cover_attrs.override_redirect = True;
    cover_attrs.background_pixel = 0x00FF00;
    Window cover =
        XCreateWindow(d, DefaultRootWindow(d), 0, 40, 1280, 760, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover_attrs);
    XMapRaised(d, cover);
    XSync(d, False);
    ASSERT_TRUE(run_until([] { return screen_pixel(640, 400) == 0x00FF00; }, 10));
    x_click(icon.x, icon.y, 1);
    EXPECT_TRUE(run_until([] { return screen_pixel(640, 400) != 0x00FF00; }, 10))
        << "the window stayed under the other one"
        << "; " << tray_host_state();
    XDestroyWindow(d, cover);
    XSync(d, False);

    // Hidden again; the menu's "显示主界面" shows it.
    w.ShowWindow(false, false);
    ASSERT_TRUE(run_until([&] { return !viewable(w); }));
    x_click(icon.x, icon.y, 3);
    GtkWidget* show_item = nullptr;
    ASSERT_TRUE(run_until([&] { return (show_item = shown_menu_item("显示主界面")) != nullptr; }))
        << "no tray menu"
        << "; " << tray_host_state();
    EXPECT_NE(shown_menu_item("退出"), nullptr);
    click_menu_item(show_item, "tray-host-menu.png");
    EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }))
        << "the menu's show command did not show the window";
    EXPECT_TRUE(run_until([] { return shown_menu_item("显示主界面") == nullptr; }));

    // "退出" ends the window, the engine and the loop.
    x_click(icon.x, icon.y, 3);
    GtkWidget* exit_item = nullptr;
    ASSERT_TRUE(run_until([&] { return (exit_item = shown_menu_item("退出")) != nullptr; }));
    click_menu_item(exit_item);
    EXPECT_TRUE(run_until([&] { return !w.IsAlive() && MessageLoop::instance().QuitRequested(); }))
        << "the menu's exit left the window or the loop running";
    EXPECT_EQ(engine_ended_, 1);
}

TEST_F(TrayHostTest, CloseHidesOrMinimisesAndASecondStartBringsItBack) {
    // Minimising needs a window manager.
    uitest::OpenboxOnDisplay openbox;
    const std::string no_openbox = openbox.start();
    if (!no_openbox.empty())
        GTEST_SKIP() << no_openbox;
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    ASSERT_NE(tray(), nullptr);
    ASSERT_TRUE(run_until([&] { return tray()->embedded() && viewable(w); }));

    // With the tray shown the close hides; a second start of the program
    // brings the hidden window back.
    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_FALSE(w.IsWindowVisible());
    EXPECT_FALSE(w.IsMinimized());
    EXPECT_TRUE(run_until([&] { return !viewable(w); }));
    EXPECT_TRUE(raise_instance_window());
    EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }));

    // The tray host ends (the panel quits): the icon is no longer shown, and
    // the close keeps the window reachable by minimising it.
    end_tray_host();
    ASSERT_TRUE(run_until([&] { return !tray()->embedded(); }))
        << "the icon still counts as embedded";
    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_TRUE(w.IsAlive());
    EXPECT_TRUE(w.IsWindowVisible());
    EXPECT_TRUE(w.IsMinimized());
    // A second start restores it.
    EXPECT_TRUE(raise_instance_window());
    EXPECT_FALSE(w.IsMinimized());
    EXPECT_TRUE(w.IsWindowVisible());
}

#endif  // !TRAY_HOST_GONE_ONLY

#ifdef TRAY_HOST_GONE_ONLY
// The tray host ends while the window is hidden to it: the window comes
// back by itself, since nothing else would show it; a tray host started
// again takes the icon, and the close hides to it again.
TEST_F(TrayHostTest, TheTrayHostEndingShowsTheHiddenWindow) {
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    ASSERT_NE(tray(), nullptr);
    ASSERT_TRUE(run_until([&] { return tray()->embedded() && viewable(w); }));
    ASSERT_NO_FATAL_FAILURE(press_close());
    ASSERT_FALSE(w.IsWindowVisible());
    ASSERT_TRUE(run_until([&] { return !viewable(w); }));

    end_tray_host();
    EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }, 5))
        << "the window stayed hidden with no tray to bring it back";
    EXPECT_FALSE(tray()->embedded());
    EXPECT_TRUE(w.IsAlive());
    // Painted before the picture is taken.
    const auto painted = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    run_until([&] { return std::chrono::steady_clock::now() > painted; });
    screenshot("tray-host-gone-window-shown.png");

    ASSERT_NO_FATAL_FAILURE(start_tray_host());
    ASSERT_TRUE(run_until([&] { return tray()->embedded(); }))
        << "the icon did not come back to the new tray";
    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_FALSE(w.IsWindowVisible());
    EXPECT_TRUE(run_until([&] { return !viewable(w); }));
}

#endif  // TRAY_HOST_GONE_ONLY

#ifndef TRAY_HOST_GONE_ONLY
// A page asking for the sign-in while the recharge window is open: the main
// window closes that web-view window (its modal run ends) and opens the
// account window.
TEST_F(MainWndOnXTest, NeedLoginClosesTheOpenRechargeWindow) {
    int account_opened = 0;
    s_.account_wnd = [&](WindowHandle) { return ++account_opened, 1; };
    s_.web_view_wnd = [](WindowHandle owner, const std::string& url) {
        return run_web_view_wnd(owner, url);
    };
    s_.product = [] {
        model::ProductConfig p;
        p.recharge_url = "https://pay.example/recharge";
        return p;
    };
    session_.set_login_info("+8613800000000", "key", 1, 2, 0, 60000, 3);
    MainWnd& w = open();
    ASSERT_TRUE(run_until([&] { return viewable(w); }));
    bool seen_open = false;
    const auto start = std::chrono::steady_clock::now();
    std::function<void()> poll = [&] {
        auto views = CWindowWnd::FindWindowsByClass("WebViewWnd");
        CWindowWnd* view = views.empty() ? nullptr : CWindowWnd::FromHandle(views.front());
        if (view != nullptr && viewable(*view)) {
            seen_open = true;
            // What the page bridge posts for a page whose user is signed out.
            w.PostMessage(WM_NEED_LOGIN);
            return;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            ADD_FAILURE() << "the recharge window never showed";
            if (view != nullptr)
                view->PostMessage(WM_CLOSE, -1);
            return;
        }
        g_timeout_add(
            20,
            +[](gpointer p) -> gboolean {
                MessageLoop::instance().PostTask(*static_cast<std::function<void()>*>(p));
                return G_SOURCE_REMOVE;
            },
            &poll);
    };
    MessageLoop::instance().PostTask(poll);
    // Should the window stay open, the case fails instead of waiting forever.
    guint watchdog = g_timeout_add_seconds(
        90,
        +[](gpointer) -> gboolean {
            for (WindowHandle h : CWindowWnd::FindWindowsByClass("WebViewWnd")) {
                ADD_FAILURE() << "the recharge window stayed open";
                PostMessageTo(h, WM_CLOSE, -1);
            }
            return G_SOURCE_REMOVE;
        },
        nullptr);
    // The recharge entry runs the web-view window modally; it returns once
    // the window has been closed from outside.
    w.show_recharge_wnd();
    g_source_remove(watchdog);
    EXPECT_TRUE(seen_open);
    EXPECT_EQ(account_opened, 1);
    EXPECT_TRUE(CWindowWnd::FindWindowsByClass("WebViewWnd").empty());
}

#endif

}  // namespace
