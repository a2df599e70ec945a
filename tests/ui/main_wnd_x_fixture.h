// The program's main window on an X display the test program has opened
// (Xvfb, with GtkBackend initialised), with the managers it needs on
// folders of the case's own and the program's own tray icon, for the cases
// that drive it through the X server.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/ui/ui_test_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "utilities/util/program_config.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/main_wnd_tray.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/wnd_globals.h"

// Last: Xlib defines names that the headers above use.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace uitest {

using namespace uikit;

inline Display* x_display() {
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// Runs the interface loop until done() holds or the time is up (by default
// what a window of this build may take to show on a loaded machine).
inline bool run_until(const std::function<bool()>& done,
                      int seconds = static_cast<int>(patience(std::chrono::seconds(15)).count())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool timed_out = false;
    // A timer keeps the loop waking while it waits for the X server.
    guint tick = g_timeout_add(
        20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    MessageLoop::instance().RunUntil([&] {
        if (done())
            return true;
        timed_out = std::chrono::steady_clock::now() > until;
        return timed_out;
    });
    g_source_remove(tick);
    return !timed_out && done();
}

inline bool viewable(CWindowWnd& w) {
    GtkWidget* top = GtkBackend::Toplevel(&w);
    GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
    return gw != nullptr && gdk_window_is_viewable(gw);
}

// A window manager runs on the display: an X client redirects the root
// window's map requests.
inline bool window_manager_runs() {
    XWindowAttributes root{};
    return XGetWindowAttributes(x_display(), DefaultRootWindow(x_display()), &root) != 0 &&
           (root.all_event_masks & SubstructureRedirectMask) != 0;
}

// openbox on the test's display while the object lives, for the cases that
// need a window manager (the display has none otherwise).
class OpenboxOnDisplay {
public:
    OpenboxOnDisplay() = default;
    OpenboxOnDisplay(const OpenboxOnDisplay&) = delete;
    OpenboxOnDisplay& operator=(const OpenboxOnDisplay&) = delete;
    // Empty once openbox manages the screen, else why not.
    std::string start() {
        gchar* path = g_find_program_in_path("openbox");
        if (path == nullptr)
            return "openbox is not installed";
        g_free(path);
        pid_ = fork();
        if (pid_ < 0)
            return "fork failed";
        if (pid_ == 0) {
            execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!wait_for(true))
            return "openbox took no screen";
        return {};
    }
    ~OpenboxOnDisplay() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        wait_for(false);
    }
    pid_t pid() const { return pid_; }

private:
    static bool wait_for(bool running) {
        const auto until = std::chrono::steady_clock::now() + patience(std::chrono::seconds(15));
        while (window_manager_runs() != running) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    pid_t pid_ = -1;
};

// The main window on the display, with the program's own tray icon.
class MainWndOnX : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VESTORILA_DATA_FILE_KEY", "tray-host-test-key-27chars", 1);
        util::reload_program_settings();
        std::string path = uitest::temp_dir() + "/tray-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        dpi_global = 96;
        main_wnd_hwnd = kNoWindow;
        register_program_controls();

        static int n = 0;
        dir_ = uitest::temp_dir() + "/tray" + std::to_string(++n);
        mkdir(dir_.c_str(), 0700);
        mkdir((dir_ + "/ad").c_str(), 0700);
        store_ = std::make_unique<core::UserDataStore>([this] { return dir_; });
        ads_ = std::make_unique<core::AdMgr>(dir_ + "/ad");
        notices_ = std::make_unique<core::NoticeMgr>(*store_);
        s_.store = store_.get();
        s_.ads = ads_.get();
        s_.notices = notices_.get();
        s_.session = &session_;
        s_.acc = &acc_;
        s_.catalogue = [this]() -> const model::GameConfig& { return catalogue_; };
        s_.product = [] { return model::ProductConfig(); };
        s_.server_file = [this]() -> const model::ServerFileInfo& { return server_file_; };
        s_.end_engine = [this] { ++engine_ended_; };
        s_.make_tray = make_gtk_main_tray;
    }

    void TearDown() override {
        if (wnd_ && wnd_->IsAlive())
            wnd_->DestroyWindow();
        wnd_.reset();
        // The ended window's tray icon leaves the X server before the next
        // case starts a tray host: a host started while its plug is still
        // being torn down docks a dead window and takes no clicks.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        XSync(x_display(), False);
        MessageLoop::instance().Reset();
    }

    MainWnd& open() {
        wnd_ = std::make_unique<MainWnd>(s_);
        EXPECT_NE(wnd_->Create(kNoWindow, "Vestorila", WS_VISIBLE, 0), kNoWindow);
        wnd_->CenterWindow();
        wnd_->ShowWindow(true, true);
        return *wnd_;
    }
    GtkMainTray* tray() { return wnd_ ? dynamic_cast<GtkMainTray*>(wnd_->tray()) : nullptr; }
    void press_close() {
        ASSERT_TRUE(uitest::click(wnd_.get(), "close_btn"));
        while (MessageLoop::instance().Pump()) {
        }
    }

    std::string dir_;
    std::unique_ptr<core::UserDataStore> store_;
    std::unique_ptr<core::AdMgr> ads_;
    std::unique_ptr<core::NoticeMgr> notices_;
    core::UserSessionMgr session_;
    core::AccGameMgr acc_;
    model::GameConfig catalogue_;
    model::ServerFileInfo server_file_;
    MainWndServices s_;
    std::unique_ptr<MainWnd> wnd_;
    int engine_ended_ = 0;
};

}  // namespace uitest
