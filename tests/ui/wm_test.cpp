// The program's windows under a real window manager: an Xvfb display of the
// test's own with openbox or xfwm4, or sway (headless) with its XWayland;
// VESTORILA_TEST_WM names which. Every pop-up the client opens, over an owner
// window of the main window's size, is placed once and stays there, is a
// modal dialog titled by its caption, takes the X server's focus, takes typed
// text, closes on Escape and does its default button's work on Enter; a click
// on the owner leaves the pop-up with the keyboard, and one with the
// desktop's own pointer (sway's seat under sway) leaves the pop-ups above
// the owner, in order, the desktop's keyboard reaching them; a nested pop-up
// gives the keyboard back to its owner when it closes; the web window closes
// on Escape after a click in its page; the sign-in goes through by the
// keyboard alone against the lab service. A screenshot of each into
// test-artifacts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/peers/service/lab_service.h"
#include "tests/svc/svc_test_support.h"
#include "tests/ui/dialog_fakes.h"
#include "tests/ui/xvfb_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "uikit/ui_skin_pack.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/ui/browser_app.h"
#include "vestorila/ui/node_choose_wnd.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/small_dialogs.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/url_open.h"
#include "vestorila/ui/user_info_wnd.h"
#include "vestorila/ui/web_view_wnd.h"
#include "vestorila/ui/window_openers.h"
#include "vestorila/ui/wnd_globals.h"

// Xlib last: it defines names the headers above use.
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "tests/ui/main_wnd_x_fixture.h"
#include "tests/ui/sway_support.h"

using namespace std::chrono_literals;
using namespace uikit;

namespace {

// A bound of run_until in its seconds.
int seconds_of(std::chrono::seconds release) {
    return static_cast<int>(uitest::patience(release).count());
}

std::string g_wm;     // the window manager under test
std::string g_skip;   // why the cases are skipped, when they are
uitest::Sway g_sway;  // sway, where it is the manager under test
std::vector<pid_t> g_children;

bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            uid_t uid = 0, gid_t gid = 0) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        for (const std::string& e : env)
            putenv(strdup(e.c_str()));
        if (uid != 0) {
            if (setgid(gid) != 0 || setuid(uid) != 0)
                _exit(126);
        }
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

Display* xdpy() {
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// The window manager's check window on the root: it manages the screen.
bool wm_running(Display* d) {
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                 &format, &n, &after, &data) == Success &&
              n == 1;
    if (data != nullptr)
        XFree(data);
    return ok;
}

// Ends a child started in a session of its own and all it started (the
// window manager's bus, sway's XWayland): politely, then for sure.
void end_group(pid_t pid) {
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && kill(pid, 0) != 0)) {
            kill(-pid, SIGKILL);  // what the leader left behind
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class WmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* wm = std::getenv("VESTORILA_TEST_WM");
        g_wm = wm != nullptr ? wm : "openbox";
        setenv("VESTORILA_DATA_FILE_KEY", "Dialogs-Test-Key-27-chars!!", 1);
        if (g_wm == "sway") {
            start_sway();
        } else {
            if (!have_program(g_wm)) {
                g_skip = g_wm + " is not installed";
                return;
            }
            pid_t xvfb = -1;
            ASSERT_NO_FATAL_FAILURE(uitest::start_xvfb("1280x800x24", &xvfb));
            g_children.push_back(xvfb);
            std::vector<std::string> argv{g_wm};
            if (g_wm == "xfwm4") {
                // xfwm4 reads its settings from xfconf, a service of the
                // session bus: a bus of its own (no GL here: no compositor).
                if (!have_program("dbus-run-session")) {
                    g_skip = "dbus-run-session is not installed (xfwm4 needs a session bus)";
                    return;
                }
                argv = {"dbus-run-session", "--", "xfwm4", "--compositor=off"};
            }
            g_children.push_back(spawn(argv));
        }
        if (!g_skip.empty())
            return;
        ASSERT_TRUE(GtkBackend::Init());
        // X11 also where a Wayland display is named (sway's).
        ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
        auto until = std::chrono::steady_clock::now() + uitest::patience(30s);
        while (!wm_running(xdpy()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(wm_running(xdpy())) << g_wm << " did not take the screen";
        // The web window's pages.
        browser_ = browser_start();
    }
    void TearDown() override {
        if (browser_)
            browser_shutdown();
        for (auto it = g_children.rbegin(); it != g_children.rend(); ++it) {
            if (*it > 0)
                end_group(*it);
        }
        if (!g_sway.dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(g_sway.dir, ec);
        }
    }

private:
    bool browser_ = false;
    // sway headless with XWayland started at once.
    void start_sway() {
        uitest::start_sway(&g_sway, "", &g_skip);
        if (g_sway.pid > 0)
            g_children.push_back(g_sway.pid);
        if (::testing::Test::HasFatalFailure() || !g_skip.empty())
            return;
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WmEnvironment);

// The main window's stand-in: a window of the main window's size and look.
// It counts the clicks that reach it (disabled or not).
class OwnerWnd : public WindowImplBase {
public:
    std::string GetWindowClassName() const override { return "WmOwnerWnd"; }
    std::string GetSkinFile() const override { return "WmOwner/WmOwner.xml"; }
    std::int64_t HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) override {
        if (msg == WM_LBUTTONDOWN)
            ++clicks;
        return WindowImplBase::HandleMessage(msg, w, l);
    }
    int clicks = 0;
};

Window xid_of(CWindowWnd* w) {
    GtkWidget* top = w != nullptr ? GtkBackend::Toplevel(w) : nullptr;
    GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
    return gw != nullptr ? GDK_WINDOW_XID(gw) : 0;
}

// X errors of the queries below (a window that went meanwhile) are ignored.
struct Trap {
    Trap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
    ~Trap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
};

// The ancestor of w just below the root: the window manager's frame.
Window frame_of(Window w) {
    Trap trap;
    Display* d = xdpy();
    Window root = DefaultRootWindow(d);
    while (w != 0 && w != root) {
        Window r, parent;
        Window* kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &r, &parent, &kids, &n))
            return 0;
        if (kids != nullptr)
            XFree(kids);
        if (parent == root)
            return w;
        w = parent;
    }
    return w;
}

Point root_pos(Window w) {
    Trap trap;
    Display* d = xdpy();
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y};
}

Window active_window() {
    Display* d = xdpy();
    Atom a = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), a, 0, 1, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) == Success &&
        n == 1)
        w = *reinterpret_cast<Window*>(data);
    if (data != nullptr)
        XFree(data);
    return w;
}

// A text property of the window in UTF-8 (_NET_WM_NAME).
std::string utf8_property(Window w, const char* name) {
    Trap trap;
    Display* d = xdpy();
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr)
        out.assign(reinterpret_cast<char*>(data), n);
    if (data != nullptr)
        XFree(data);
    return out;
}

// The window manager shows the window as a modal dialog (_NET_WM_STATE).
bool is_modal(Window w) {
    Trap trap;
    Display* d = xdpy();
    Atom modal = XInternAtom(d, "_NET_WM_STATE_MODAL", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + n, modal) != atoms + n;
    }
    if (data != nullptr)
        XFree(data);
    return found;
}

Window transient_for(Window w) {
    Trap trap;
    Window owner = 0;
    return XGetTransientForHint(xdpy(), w, &owner) ? owner : 0;
}

// The X server's input focus is on the window (or a window inside it).
bool has_input_focus(Window w) {
    if (w == 0)
        return false;
    Trap trap;
    Window f = 0;
    int revert = 0;
    XGetInputFocus(xdpy(), &f, &revert);
    if (f == None || f == PointerRoot)
        return false;
    return frame_of(f) == frame_of(w);
}

void key(KeySym sym, bool shift = false, bool control = false) {
    Display* d = xdpy();
    KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
    KeyCode control_code = XKeysymToKeycode(d, XK_Control_L);
    if (shift)
        XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
    if (control)
        XTestFakeKeyEvent(d, control_code, True, CurrentTime);
    KeyCode c = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, c, True, CurrentTime);
    XTestFakeKeyEvent(d, c, False, CurrentTime);
    if (control)
        XTestFakeKeyEvent(d, control_code, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
    XFlush(d);
}

// Types ASCII letters, digits and the few signs a phone or password needs.
void type_text(const std::string& text) {
    for (char c : text) {
        if (c == '-') {
            key(XK_minus);
        } else if (c == '/') {
            key(XK_slash);
        } else if (c == ' ') {
            key(XK_space);
        } else if (c >= 'A' && c <= 'Z') {
            key(XK_a + (c - 'A'), true);
        } else {
            std::string s(1, c);
            key(XStringToKeysym(s.c_str()));
        }
    }
}

// A click through the X server at a point of the window.
void x_click_at(Window w, Point p) {
    Point at = root_pos(w);
    Display* d = xdpy();
    XTestFakeMotionEvent(d, -1, at.x + p.x, at.y + p.y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

// A click through the X server at the middle of the named control.
void x_click(CWindowWnd* w, const std::string& name) {
    CControlUI* c = w->GetPaintManager()->FindControl(name);
    ASSERT_NE(c, nullptr) << name;
    w->GetPaintManager()->LayoutIfNeeded();
    const Rect& r = c->GetPos();
    x_click_at(xid_of(w), {(r.left + r.right) / 2, (r.top + r.bottom) / 2});
}

std::string artifacts() {
    std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// What a command for sway's sockets runs as: sway's own user.
std::string as_sway_user() {
    return "cd / && " + std::string(getuid() == 0 ? "setpriv --reuid=" + g_sway.user +
                                                        " --regid=" + std::to_string(g_sway.gid) +
                                                        " --clear-groups "
                                                  : "");
}

std::string screenshot_file(const std::string& name) {
    return artifacts() + "/wm-" + g_wm + "-" + name + ".png";
}

// The whole screen as the user sees it (imagemagick's import reads 32-bit
// windows too; grim is sway's own).
void screenshot(const std::string& name) {
    std::string file = screenshot_file(name);
    if (g_wm == "sway") {
        EXPECT_TRUE(uitest::sway_screenshot(g_sway, file)) << "grim took no screenshot";
        return;
    }
    std::string cmd = "import -window root '" + file + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A script that runs inside the modal loops: each step is polled every
// 50 ms until it says it is done; a step that never is fails the case and
// ends the script.
class Script {
public:
    using Step = std::function<bool()>;
    Script& then(std::string what, Step step) {
        steps_.push_back({std::move(what), std::move(step)});
        return *this;
    }
    // Waits ms, then goes on.
    Script& wait(int ms) {
        auto until = std::make_shared<std::chrono::steady_clock::time_point>();
        return then("wait", [until, ms] {
            if (*until == std::chrono::steady_clock::time_point{})
                *until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            return std::chrono::steady_clock::now() >= *until;
        });
    }
    // Runs the steps from the loop; the script owns itself until it ends.
    static void start(std::shared_ptr<Script> s) {
        s->started_ = std::chrono::steady_clock::now();
        s->tick(s);
    }
    bool finished = false;

private:
    void tick(std::shared_ptr<Script> self) {
        while (at_ < steps_.size()) {
            if (!steps_[at_].second()) {
                if (std::chrono::steady_clock::now() - started_ > uitest::patience(30s)) {
                    ADD_FAILURE() << "step never done: " << steps_[at_].first;
                    for (WindowHandle h : opened_classes())
                        PostMessageTo(h, WM_CLOSE, -1);
                    at_ = steps_.size();
                    break;
                }
                auto* keep = new std::shared_ptr<Script>(self);
                g_timeout_add(
                    50,
                    +[](gpointer p) -> gboolean {
                        auto* k = static_cast<std::shared_ptr<Script>*>(p);
                        (*k)->tick(*k);
                        delete k;
                        return G_SOURCE_REMOVE;
                    },
                    keep);
                return;
            }
            ++at_;
            started_ = std::chrono::steady_clock::now();
        }
        finished = true;
    }
    static std::vector<WindowHandle> opened_classes() {
        std::vector<WindowHandle> out;
        for (const char* c :
             {"AccountWnd", "UserInfoWnd", "OrderInfoWnd", "FeedBackWnd", "NoticeInfoWnd",
              "SystemSetWnd", "FirstMainCloseWnd", "GameStartPathWnd", "AboutWnd", "TipWnd",
              "NodeChooseWnd", "WebViewWnd"})
            for (WindowHandle h : CWindowWnd::FindWindowsByClass(c))
                out.push_back(h);
        return out;
    }
    std::vector<std::pair<std::string, Step>> steps_;
    std::size_t at_ = 0;
    std::chrono::steady_clock::time_point started_;
};

CWindowWnd* top_of_class(const std::string& cls) {
    std::vector<WindowHandle> hs = CWindowWnd::FindWindowsByClass(cls);
    return hs.empty() ? nullptr : CWindowWnd::FromHandle(hs.back());
}

bool shown(CWindowWnd* w) {
    GtkWidget* top = w != nullptr ? GtkBackend::Toplevel(w) : nullptr;
    GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
    return gw != nullptr && gdk_window_is_viewable(gw);
}

// The window has the X focus and is the manager's active window.
bool has_keyboard(CWindowWnd* w) {
    Window x = xid_of(w);
    Window active = active_window();
    return has_input_focus(x) && active != 0 && frame_of(active) == frame_of(x);
}

// A condition that held for `polls` polls in a row (50 ms each): what a
// window manager does after a click or a close has settled.
Script::Step steadily(std::function<bool()> condition, int polls = 10) {
    auto run = std::make_shared<int>(0);
    return [condition, run, polls] {
        *run = condition() ? *run + 1 : 0;
        return *run >= polls;
    };
}

// What a case skipped for want of the manager under test says first: the
// ctest entry of a manager that cannot be had is skipped as a whole by it
// (wm.cmake), while a case skipped for what one manager does (sway places
// windows itself) leaves the others' results standing.
constexpr const char* kNoManager = "the window manager under test cannot be had here: ";

// An empty part of the owner, left of every pop-up centred on it.
constexpr Point kOwnerEmptySpot{60, 320};

class WmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_skip.empty())
            GTEST_SKIP() << kNoManager << g_skip;
        // The program's skin and a layout of the main window's size for the
        // owner.
        const std::string extra = uitest::temp_dir() + "/wm-extra";
        std::filesystem::create_directories(extra + "/WmOwner");
        std::ofstream(extra + "/WmOwner/WmOwner.xml")
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<Window size=\"1000,640\" caption=\"0,0,0,40\">\n"
               "<VerticalLayout bkcolor=\"#FF1E2230\"><Label text=\"owner\" "
               "textcolor=\"#FFFFFFFF\" height=\"40\" /></VerticalLayout>\n</Window>\n";
        const std::string path = uitest::temp_dir() + "/wm-skin.zip";
        std::string error;
        ASSERT_TRUE(pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR, extra}, path,
                                      uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        register_program_controls();
        dpi_global = 96;
        fake_ = std::make_unique<dlgtest::FakeServices>(&clock_);
        set_dialog_services(fake_.get());
        owner_ = std::make_unique<OwnerWnd>();
        ASSERT_NE(owner_->Create(kNoWindow, "Vestorila", WS_VISIBLE, 0), kNoWindow);
        owner_->CenterWindow();
        main_wnd_hwnd = owner_->GetHWND();
        // The owner is up and managed before the first pop-up.
        auto s = std::make_shared<Script>();
        s->then("owner shown", [this] { return shown(owner_.get()); }).wait(300);
        Script::start(s);
        MessageLoop::instance().RunUntil([s] { return s->finished; });
    }
    void TearDown() override {
        main_wnd_hwnd = kNoWindow;
        if (owner_ && owner_->IsAlive())
            owner_->DestroyWindow();
        owner_.reset();
        set_dialog_services(nullptr);
    }

    // What a window must do once it is up: stay where it was placed (one
    // position over 2 s, centred on the owner, the kit agreeing), take the
    // focus and typed text; a screenshot.
    void check_opened(Script& s, const std::string& cls, const std::string& title,
                      const std::string& shot, std::function<void(Script&, CWindowWnd*)> keys) {
        auto samples = std::make_shared<std::set<std::pair<int, int>>>();
        auto client = std::make_shared<std::set<std::pair<int, int>>>();
        auto count = std::make_shared<int>(0);
        s.then(cls + " shown", [cls] { return shown(top_of_class(cls)); })
            .then(cls + " takes the focus",
                  [cls] { return has_input_focus(xid_of(top_of_class(cls))); })
            .then(cls + " keeps its place for 2 s",
                  [cls, samples, client, count] {
                      CWindowWnd* w = top_of_class(cls);
                      Window x = xid_of(w);
                      Point f = root_pos(frame_of(x));
                      Point c = root_pos(x);
                      samples->insert({f.x, f.y});
                      client->insert({c.x, c.y});
                      return ++*count >= 40;
                  })
            .then(cls + " placed", [this, cls, title, samples, client, shot] {
                CWindowWnd* w = top_of_class(cls);
                Window x = xid_of(w);
                EXPECT_EQ(samples->size(), 1u) << cls << ": the frame moved";
                EXPECT_EQ(client->size(), 1u) << cls << ": the window moved";
                Point c = root_pos(x);
                Rect kit = w->GetWindowRect();
                EXPECT_EQ(kit.left, c.x) << cls;
                EXPECT_EQ(kit.top, c.y) << cls;
                // Centred on the owner (its middle within a few pixels).
                Point oc = root_pos(xid_of(owner_.get()));
                Rect orc = owner_->GetWindowRect();
                EXPECT_NEAR(c.x + kit.width() / 2, oc.x + orc.width() / 2, 3) << cls;
                EXPECT_NEAR(c.y + kit.height() / 2, oc.y + orc.height() / 2, 3) << cls;
                // The manager's idea of the active window agrees.
                Window active = active_window();
                EXPECT_TRUE(active != 0 && frame_of(active) == frame_of(x))
                    << cls << ": _NET_ACTIVE_WINDOW is " << active;
                // A modal dialog of its owner, titled by its caption.
                EXPECT_TRUE(is_modal(x)) << cls;
                EXPECT_EQ(transient_for(x), xid_of(owner_.get())) << cls;
                EXPECT_EQ(utf8_property(x, "_NET_WM_NAME"), title) << cls;
                return true;
            });
        if (keys)
            keys(s, nullptr);
        if (shot.empty())
            return;  // the keys took it (and closed the window)
        s.then(cls + " screenshot", [shot] {
            screenshot(shot);
            return true;
        });
    }

    SteadyClock clock_;
    std::unique_ptr<dlgtest::FakeServices> fake_;
    std::unique_ptr<OwnerWnd> owner_;
};

struct Case {
    const char* cls;
    // The title the desktop shows: the caption's text.
    const char* title;
    std::function<int()> open;
    // Typing: steps to add after the window is up (null: no text to type).
    std::function<void(Script&)> typing;
    int escape_result;
    // Enter's result; nothing when Enter's work is checked elsewhere.
    std::optional<int> enter_result;
};

// Types text and checks that the edit took it.
void type_into(Script& s, const std::string& cls, const std::string& edit,
               const std::string& text) {
    s.then("type into " + edit, [text] {
         type_text(text);
         return true;
     }).then(edit + " has the text", [cls, edit, text] {
        return dlgtest::text_of(top_of_class(cls), edit) == text;
    });
}

void press(Script& s, KeySym k, bool shift = false) {
    s.then("key", [k, shift] {
        key(k, shift);
        return true;
    });
}

TEST_F(WmTest, EveryPopUpIsPlacedOnceTakesTheFocusAndTheKeys) {
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 100, 0, 0);
    fake_->notices_.notices = {{"维护公告", "https://example.com/a", "2026-12-01"}};
    static model::GameInfo game;
    game.game_id = 5;
    game.name = "Valorant";
    model::AreaGameInfo area;
    area.game_area = "亚服";
    area.area_game_id = 51;
    game.area_game_info = {area};
    static model::ServerFileInfo servers;
    NodeChooseServices ns;
    ns.start = [](const model::GameInfo&, std::optional<model::ServerInfo>,
                  std::optional<std::int32_t>, const std::string&) {};
    ns.saved_area = [](std::int32_t) { return std::string("亚服"); };
    ns.node_records = [](std::int32_t) { return std::vector<model::NodeRecord>{}; };
    ns.server_file = []() -> const model::ServerFileInfo& { return servers; };
    ns.ping = [](std::vector<acc::ping_entry>&, acc::map_ret_best_line_server&) { return -1; };
    ns.tip = [](WindowHandle, const std::u16string&) {};

    const Case cases[] = {
        {"AccountWnd", "Vestorila账号", [] { return run_account_wnd(kNoWindow); },
         [](Script& s) {
             // The phone edit has the keys at once; Tab goes on to the
             // password.
             type_into(s, "AccountWnd", "login_account", "13800000000");
             press(s, XK_Tab);
             type_into(s, "AccountWnd", "login_passwd", "pw-1");
             press(s, XK_Tab, true);
             s.then("Shift-Tab back to the phone", [] {
                 CWindowWnd* w = top_of_class("AccountWnd");
                 return w->GetPaintManager()->GetFocus() == dlgtest::control(w, "login_account");
             });
         },
         0, std::nullopt},
        {"UserInfoWnd", "账户信息", [] { return run_user_info_wnd(kNoWindow); }, nullptr, 0, 0},
        {"OrderInfoWnd", "订单记录",
         [] {
             OrderInfoWnd w;
             return run_dialog(w, kNoWindow);
         },
         nullptr, 0, 0},
        {"FeedBackWnd", "意见反馈", [] { return run_feed_back_wnd(kNoWindow); },
         [](Script& s) {
             // Tab in the box of several lines moves on: no tab character.
             type_into(s, "FeedBackWnd", "feed_back_info", "Lag in game");
             press(s, XK_Tab);
             type_into(s, "FeedBackWnd", "contact_info", "qq 12345");
             // The entry reached by Tab ends up showing its text in the
             // edit's light colour, not the theme's dark one.
             s.then("the typed contact shows in the edit's colour", [] {
                 CWindowWnd* w = top_of_class("FeedBackWnd");
                 const Rect r = dlgtest::control(w, "contact_info")->GetPos();
                 Trap trap;
                 // The window's own picture (a rootless XWayland's root
                 // holds none).
                 XImage* img = XGetImage(xdpy(), xid_of(w), r.left + 2, r.top + 2, r.width() / 2,
                                         r.height() - 4, AllPlanes, ZPixmap);
                 if (img == nullptr)
                     return false;
                 int light = 0;
                 for (int y = 0; y < img->height; ++y)
                     for (int x = 0; x < img->width; ++x)
                         light += ((XGetPixel(img, x, y) >> 16) & 0xFF) > 0xB0 ? 1 : 0;
                 XDestroyImage(img);
                 return light > 80;  // more than the caret
             });
             s.then("no tab typed", [] {
                 return dlgtest::text_of(top_of_class("FeedBackWnd"), "feed_back_info") ==
                        "Lag in game";
             });
             // On in the order the window reads: 提交, then round to the
             // categories at its top (the caption's close button is no
             // stop), and back to the box; Shift-Tab back.
             for (const char* next : {"submit_btn", "problem_feed_back", "game_suggest_feed_back",
                                      "other_feed_back", "feed_back_info"}) {
                 press(s, XK_Tab);
                 s.then(std::string("Tab to ") + next, [next] {
                     CWindowWnd* w = top_of_class("FeedBackWnd");
                     return w->GetPaintManager()->GetFocus() == dlgtest::control(w, next);
                 });
             }
             press(s, XK_Tab, true);
             s.then("Shift-Tab back to other_feed_back", [] {
                 CWindowWnd* w = top_of_class("FeedBackWnd");
                 return w->GetPaintManager()->GetFocus() == dlgtest::control(w, "other_feed_back");
             });
         },
         2, std::nullopt},
        {"NoticeInfoWnd", "公告", [] { return run_notice_info_wnd(kNoWindow); }, nullptr, 0, 0},
        {"SystemSetWnd", "系统设置", [] { return run_system_set_wnd(kNoWindow); },
         [this](Script& s) {
             // The pointer works as well: a click on an option.
             s.then("click", [this] {
                 EXPECT_NE(fake_->store_.get_acc_show_close_process_tip(), 1);
                 x_click(top_of_class("SystemSetWnd"), "acc_option_2");
                 return true;
             });
             s.then("the click stored",
                    [this] { return fake_->store_.get_acc_show_close_process_tip() == 1; });
         },
         2, 2},
        {"FirstMainCloseWnd", "关闭设置", [] { return run_first_main_close_wnd(kNoWindow); },
         nullptr, 0, 1},
        {"GameStartPathWnd", "设置游戏启动程序",
         [] { return show_game_start_path_wnd(3, kNoWindow); },
         [](Script& s) { type_into(s, "GameStartPathWnd", "start_path_edit", "/opt/game/run"); }, 2,
         1},
        {"AboutWnd", "关于",
         [] {
             AboutWnd about("1.0.1");
             return run_dialog(about, kNoWindow);
         },
         nullptr, 1, 1},
        {"TipWnd", "提示",
         [] {
             return show_tip(true, true, kNoWindow, false, nullptr, u"确定要退出吗？", "确定",
                             "取消");
         },
         [](Script& s) {
             // Tab to the confirming button (the caption's close button is
             // no stop: Escape is its key), its focus mark, Space presses it.
             press(s, XK_Tab);
             s.then("the confirming button has the focus", [] {
                 CWindowWnd* w = top_of_class("TipWnd");
                 return w->GetPaintManager()->GetFocus() == dlgtest::control(w, "ok_btn") &&
                        w->GetPaintManager()->IsFocusMarkShown();
             });
             s.then("focus mark screenshot", [] {
                 screenshot("TipWnd");
                 return true;
             });
             press(s, XK_space);
         },
         1, 1},
        {"NodeChooseWnd", "Valorant 亚服",
         [&ns] {
             NodeChooseWnd w(&game, 1, ns);
             return run_dialog(w, kNoWindow);
         },
         nullptr, 0, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cls);
        const std::string cls = k.cls;
        // First opening: placement, focus, typing, screenshot, then Escape
        // (the tip's typing ends it with Space instead).
        auto s = std::make_shared<Script>();
        bool closes_itself = cls == "TipWnd";
        check_opened(*s, cls, k.title, closes_itself ? "" : cls, [&k](Script& sc, CWindowWnd*) {
            if (k.typing)
                k.typing(sc);
        });
        if (!closes_itself)
            press(*s, XK_Escape);
        Script::start(s);
        int r = k.open();
        EXPECT_TRUE(s->finished);
        EXPECT_EQ(r, closes_itself ? 1 : k.escape_result) << "Escape";
        EXPECT_EQ(top_of_class(cls), nullptr);
        if (closes_itself) {
            // Escape on a tip: its close button.
            auto e = std::make_shared<Script>();
            e->then("shown", [cls] { return has_input_focus(xid_of(top_of_class(cls))); });
            press(*e, XK_Escape);
            Script::start(e);
            EXPECT_EQ(k.open(), 5) << "Escape on the tip";
        }
        if (!k.enter_result)
            continue;
        auto e = std::make_shared<Script>();
        e->then(cls + " focused again",
                [cls] { return has_input_focus(xid_of(top_of_class(cls))); });
        press(*e, XK_Return);
        Script::start(e);
        EXPECT_EQ(k.open(), *k.enter_result) << "Enter";
        EXPECT_TRUE(e->finished);
    }
    // Escape closed the start-path window with the typed path: nothing kept.
    EXPECT_EQ(fake_->store_.get_area_game_start_path(3), "");
}

// A long message grows its tip so that all of it is read, at the usual and
// at one and a half times the scale; Ctrl+C puts it on the clipboard, Tab
// moves between the buttons, Enter and Escape close it.
TEST_F(WmTest, ALongTipShowsAllOfItsTextAndCopiesIt) {
    const std::string name(31, 'u');
    const std::u16string group = ui_text16("加速失败：当前用户 " + name +
                                           " 不在 vestorila 组中。请让管理员执行 sudo usermod -aG "
                                           "vestorila " +
                                           name + "，然后重新登录。");
    const std::u16string link = link_not_opened_text(
        "https://pay.example.com/recharge/center/order/confirm?channel=desktop&product=vip_month"
        "&coupon=AB12CD34EF56&ref=client_tip_long_1234");
    ASSERT_EQ(link.size() - link.find(u'\n') - 1, 132u);
    for (int dpi : {96, 144}) {
        for (const std::u16string* text : {&group, &link}) {
            SCOPED_TRACE(std::to_string(dpi) + (text == &group ? " group" : " link"));
            dpi_global = dpi;
            auto s = std::make_shared<Script>();
            auto copied = std::make_shared<std::string>();
            s->then("tip focused", [] { return has_input_focus(xid_of(top_of_class("TipWnd"))); })
                .then("the whole text shows",
                      [dpi] {
                          CWindowWnd* w = top_of_class("TipWnd");
                          auto* info = dynamic_cast<CLabelUI*>(dlgtest::control(w, "tip_info"));
                          Rect r = w->GetWindowRect();
                          // Taller (the prose), or as wide as the screen
                          // allows (the address, wider than the screen).
                          EXPECT_TRUE(r.height() > 230 * dpi / 96 || r.width() > 420 * dpi / 96)
                              << "the tip did not grow: " << r.width() << " x " << r.height();
                          EXPECT_TRUE(info != nullptr && info->TextFits());
                          return true;
                      })
                .then("a modal dialog of its owner",
                      [] { return is_modal(xid_of(top_of_class("TipWnd"))); })
                .then("copy",
                      [] {
                          key(XK_c, false, true);
                          return true;
                      })
                .then("the clipboard holds the message",
                      [copied, text] {
                          // The key reaches the tip after a poll or two;
                          // until then the clipboard holds the previous
                          // case's message.
                          gchar* t = gtk_clipboard_wait_for_text(
                              gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
                          *copied = t != nullptr ? t : "";
                          g_free(t);
                          return *copied == ui_text(*text);
                      })
                .then("screenshot", [dpi, text, &group] {
                    screenshot(std::string("TipWnd-long-") + (text == &group ? "group-" : "link-") +
                               std::to_string(dpi));
                    return true;
                });
            press(*s, XK_Tab);
            press(*s, XK_Tab);
            s->then("Tab reaches the confirming button", [] {
                CWindowWnd* w = top_of_class("TipWnd");
                return w->GetPaintManager()->GetFocus() == dlgtest::control(w, "ok_btn");
            });
            press(*s, XK_Return);
            Script::start(s);
            EXPECT_EQ(show_tip(true, false, kNoWindow, false, nullptr, *text, "确定", ""), 1);
            EXPECT_TRUE(s->finished);
            EXPECT_EQ(*copied, ui_text(*text));
            // Escape: the close button's result.
            auto e = std::make_shared<Script>();
            e->then("shown", [] { return has_input_focus(xid_of(top_of_class("TipWnd"))); });
            press(*e, XK_Escape);
            Script::start(e);
            EXPECT_EQ(show_tip(true, false, kNoWindow, false, nullptr, *text, "确定", ""), 5);
        }
    }
    dpi_global = 96;
}

// An owner moved by the user near the screen's edge, partly off it: a
// dialog centred on it would pass the screen's edges, and opens inside the
// screen's work area instead, as near the owner's middle as it can; back in
// the screen's middle, a dialog is centred on it as ever.
TEST_F(WmTest, ADialogOverAnOwnerPartlyOffTheScreenOpensInsideIt) {
    const Rect owner_rc = owner_->GetWindowRect();
    const Rect area = GtkBackend::Get()->WorkArea();
    struct Spot {
        const char* what;
        Point at;
        bool off;  // the owner passes an edge of the screen there
    };
    // Not the top-left corner: xfwm4 centred on the screen the dialog asked
    // for at 0,0 there. dialog_gtk_tests has that corner.
    const Spot spots[] = {{"right-bottom", {area.right - 580, area.bottom - 380}, true},
                          {"left", {area.left - 560, area.top + 80}, true},
                          {"middle",
                           {area.left + (area.width() - owner_rc.width()) / 2,
                            area.top + (area.height() - owner_rc.height()) / 2},
                           false}};
    for (const Spot& spot : spots) {
        SCOPED_TRACE(spot.what);
        auto m = std::make_shared<Script>();
        m->then("owner moved", [this, spot] {
             owner_->MoveWindow({spot.at.x, spot.at.y, spot.at.x + owner_->GetWindowRect().width(),
                                 spot.at.y + owner_->GetWindowRect().height()});
             return true;
         }).then("the owner settles", [this, last = std::make_shared<std::pair<Point, int>>()] {
            const Point c = root_pos(xid_of(owner_.get()));
            last->second = c.x == last->first.x && c.y == last->first.y ? last->second + 1 : 0;
            last->first = c;
            return last->second >= 20;
        });
        Script::start(m);
        MessageLoop::instance().RunUntil([m] { return m->finished; });
        // A manager that places windows itself (sway centres them) does
        // not move the owner where the program asks: nothing to see there.
        const Point real = root_pos(xid_of(owner_.get()));
        const Rect orc = owner_->GetWindowRect();
        if (real.x != orc.left || real.y != orc.top)
            GTEST_SKIP() << g_wm << " did not move the owner as asked: " << real.x << "," << real.y;
        // The manager may keep a window on the screen; where it let the
        // owner pass an edge, the case is what it says.
        const bool off = orc.left < area.left || orc.top < area.top || orc.right > area.right ||
                         orc.bottom > area.bottom;
        if (spot.off && !off)
            GTEST_SKIP() << g_wm << " keeps the owner on the screen: " << orc.left << ","
                         << orc.top;
        auto s = std::make_shared<Script>();
        s->then("AboutWnd shown", [] { return shown(top_of_class("AboutWnd")); })
            .then("AboutWnd steady", steadily([] {
                      CWindowWnd* w = top_of_class("AboutWnd");
                      const Point c = root_pos(xid_of(w));
                      return c.x == w->GetWindowRect().left && c.y == w->GetWindowRect().top;
                  }))
            .then("AboutWnd placed", [&area, &orc, &spot] {
                CWindowWnd* w = top_of_class("AboutWnd");
                const Point c = root_pos(xid_of(w));
                const Rect kit = w->GetWindowRect();
                const int cx = orc.left + (orc.width() - kit.width()) / 2;
                const int cy = orc.top + (orc.height() - kit.height()) / 2;
                // Inside the work area, as near the owner's middle as it
                // can be: centred along each edge it does not pass.
                EXPECT_GE(c.x, area.left);
                EXPECT_GE(c.y, area.top);
                EXPECT_LE(c.x + kit.width(), area.right);
                EXPECT_LE(c.y + kit.height(), area.bottom);
                EXPECT_EQ(c.x, std::clamp(cx, area.left, area.right - kit.width()));
                EXPECT_EQ(c.y, std::clamp(cy, area.top, area.bottom - kit.height()));
                if (!spot.off) {
                    EXPECT_EQ(c.x, cx);
                    EXPECT_EQ(c.y, cy);
                }
                screenshot(std::string("AboutWnd-owner-") + spot.what);
                return true;
            });
        press(*s, XK_Escape);
        Script::start(s);
        AboutWnd about("1.0.1");
        EXPECT_EQ(run_dialog(about, kNoWindow), 1);
        EXPECT_TRUE(s->finished);
    }
}

// The owner itself: the main window's size, not stretched (a tiling manager
// floats a window of fixed size) and still where it was put.
TEST_F(WmTest, TheMainWindowKeepsItsSize) {
    Window x = xid_of(owner_.get());
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(xdpy(), x, &a));
    EXPECT_EQ(a.width, 1000);
    EXPECT_EQ(a.height, 640);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(xdpy(), x, &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, hints.max_width);
    EXPECT_EQ(hints.min_height, hints.max_height);
    screenshot("owner");
}

// The sign-in by the keyboard alone against the lab service: the phone
// edit has the keys when the window opens, Tab, the password, Enter.
TEST_F(WmTest, SignInByTheKeyboardAloneAgainstTheLabService) {
    peer::LabConfig config;
    config.folder = dlgtest::new_folder();
    config.data_key = "Dialogs-Test-Key-27-chars!!";
    peer::LabService lab(config);
    std::string why;
    ASSERT_TRUE(lab.start(&why)) << why;
    svctest::set_client_settings(lab.ca_file());
    core::MsgMgr::instance().set_common_info("windows", "6", "device-1", "role-7", lab.api_url());
    // Requests through the program's own service client.
    class Backed : public dlgtest::FakeServices {
    public:
        using FakeServices::FakeServices;
        void phone_num_login(const std::u16string& phone, const std::u16string& passwd,
                             std::intptr_t tag, core::MsgCallback done) override {
            process_dialog_services().phone_num_login(phone, passwd, tag, std::move(done));
        }
    };
    Backed backed(&clock_);
    set_dialog_services(&backed);

    auto s = std::make_shared<Script>();
    const std::string phone = config.phone.substr(3);  // without "+86"
    s->then("account window focused",
            [] { return has_input_focus(xid_of(top_of_class("AccountWnd"))); });
    type_into(*s, "AccountWnd", "login_account", phone);
    press(*s, XK_Tab);
    type_into(*s, "AccountWnd", "login_passwd", config.password);
    s->then("sign-in screenshot", [] {
        screenshot("AccountWnd-sign-in");
        return true;
    });
    press(*s, XK_Return);
    Script::start(s);
    EXPECT_EQ(run_account_wnd(kNoWindow), 1);
    EXPECT_TRUE(s->finished);
    EXPECT_TRUE(core::MsgMgr::wait_requests_done(10000));
    EXPECT_TRUE(backed.session_.is_login());
    set_dialog_services(fake_.get());
    lab.stop();
}

// Pixels of the prompt's grey (0x9A9A9A) in the named edit, read from the
// window's own picture.
int prompt_pixels(CWindowWnd* w, const std::string& edit) {
    const Rect r = dlgtest::control(w, edit)->GetPos();
    Trap trap;
    XImage* img =
        XGetImage(xdpy(), xid_of(w), r.left, r.top, r.width(), r.height(), AllPlanes, ZPixmap);
    if (img == nullptr)
        return -1;
    int grey = 0;
    for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            const int red = (p >> 16) & 0xFF, green = (p >> 8) & 0xFF, blue = p & 0xFF;
            // The hint's own grey where a stroke covers the pixel: the
            // typed text's light edges on the dark field run bluer.
            grey += red >= 0x92 && red <= 0xA2 && std::abs(red - green) <= 4 &&
                            std::abs(red - blue) <= 4
                        ? 1
                        : 0;
        }
    }
    XDestroyImage(img);
    return grey;
}

// The sign-in window as it opens: the phone field has the keys and shows its
// hint all the same; once typed into, the hint goes. A click ticks
// 记住密码 (the click gives the box the focus) and Enter signs in with the
// box still ticked.
TEST_F(WmTest, TheSignInShowsItsHintsAndEnterAfterTickingTheBoxSignsIn) {
    auto s = std::make_shared<Script>();
    s->then("account window focused",
            [] { return has_input_focus(xid_of(top_of_class("AccountWnd"))); })
        .wait(300)
        .then("the focused phone field shows its hint", [] {
            CWindowWnd* w = top_of_class("AccountWnd");
            EXPECT_EQ(w->GetPaintManager()->GetFocus(), dlgtest::control(w, "login_account"));
            EXPECT_GT(prompt_pixels(w, "login_account"), 20) << "no hint in the phone field";
            EXPECT_GT(prompt_pixels(w, "login_passwd"), 20) << "no hint in the password";
            screenshot("AccountWnd-opened");
            return true;
        });
    type_into(*s, "AccountWnd", "login_account", "13800138000");
    s->then("the typed phone hides the hint",
            [] { return prompt_pixels(top_of_class("AccountWnd"), "login_account") < 5; });
    press(*s, XK_Tab);
    type_into(*s, "AccountWnd", "login_passwd", "pw-1");
    s->then("tick 记住密码",
            [] {
                x_click(top_of_class("AccountWnd"), "login_check_box2");
                return true;
            })
        .then("ticked, with the focus",
              [] {
                  CWindowWnd* w = top_of_class("AccountWnd");
                  return dlgtest::control(w, "login_check_box1")->GetBkImage() ==
                             "AccountWnd/checked.png" &&
                         w->GetPaintManager()->GetFocus() ==
                             dlgtest::control(w, "login_check_box2");
              })
        .wait(200)
        .then("screenshot", [] {
            screenshot("AccountWnd-remember-ticked");
            return true;
        });
    press(*s, XK_Return);
    s->then("the sign-in sent", [this] {
         return fake_->requests.size() == 1;
     }).then("with the box ticked", [this] {
        EXPECT_EQ(fake_->requests[0].kind, "login");
        EXPECT_EQ(fake_->requests[0].phone, u"+8613800138000");
        EXPECT_EQ(fake_->requests[0].passwd, u"pw-1");
        EXPECT_TRUE(fake_->store_.get_save_passwd());
        EXPECT_EQ(dlgtest::control(top_of_class("AccountWnd"), "login_check_box1")->GetBkImage(),
                  "AccountWnd/checked.png");
        fake_->complete(0, dlgtest::ok_result(util::Json{{"phone_num", "+8613800138000"},
                                                         {"passwd_md5", "0123abcd"},
                                                         {"user_key", "k"},
                                                         {"server_time", 1700000000000},
                                                         {"user_vip_time", 0},
                                                         {"vip_type", 100},
                                                         {"heart_beat_time", 60000},
                                                         {"last_login_time", 0}}));
        return true;
    });
    Script::start(s);
    EXPECT_EQ(run_account_wnd(kNoWindow), 1);
    EXPECT_TRUE(s->finished);
}

// A click on an empty part of the owner while the account window runs: the
// owner takes no input, the account window stays the active window with
// the keyboard, and the next typed text reaches its edit.
TEST_F(WmTest, AClickOnTheOwnerLeavesThePopUpActiveAndTypedTextReachesIt) {
    auto s = std::make_shared<Script>();
    const int clicks_before = owner_->clicks;
    s->then("account window focused", [] { return has_keyboard(top_of_class("AccountWnd")); })
        .then("click on the owner",
              [this] {
                  x_click_at(xid_of(owner_.get()), kOwnerEmptySpot);
                  return true;
              })
        .then("the owner got the click",
              [this, clicks_before] { return owner_->clicks > clicks_before; })
        .then("the account window keeps the keyboard",
              steadily([] { return has_keyboard(top_of_class("AccountWnd")); }));
    type_into(*s, "AccountWnd", "login_account", "139");
    s->then("screenshot", [] {
        screenshot("AccountWnd-after-owner-click");
        return true;
    });
    press(*s, XK_Escape);
    Script::start(s);
    EXPECT_EQ(run_account_wnd(kNoWindow), 0);
    EXPECT_TRUE(s->finished);
}

// The desktop's own pointer and keyboard: under sway its seat's virtual
// devices (XTEST inside XWayland never passes sway's focus and stacking);
// under an X window manager XTEST, which the manager sees as any input.
class DesktopInput {
public:
    bool open(std::string* why) {
        if (g_wm != "sway")
            return true;
        seat_ = std::make_unique<uitest::SwayInput>(g_sway);
        if (!seat_->ready())
            *why = "sway's seat took no virtual pointer and keyboard";
        return seat_->ready();
    }
    // The pointer to a point of the window (under sway its focus follows
    // the pointer: the window is focused and raised).
    void move(Window w, Point p) {
        const Point at = root_pos(w);
        if (g_wm != "sway") {
            Display* d = xdpy();
            XTestFakeMotionEvent(d, -1, at.x + p.x, at.y + p.y, CurrentTime);
            XFlush(d);
            return;
        }
        seat_->move(at.x + p.x, at.y + p.y);
    }
    // A click at a point of the window.
    void click(Window w, Point p) {
        if (g_wm != "sway") {
            x_click_at(w, p);
            return;
        }
        // Into the window, then once more inside it: sway 1.7's XWayland
        // loses a press that follows a single move from another window.
        const Point at = root_pos(w);
        seat_->move(at.x + p.x - 4, at.y + p.y - 4);
        seat_->move(at.x + p.x, at.y + p.y);
        seat_->click(uitest::SwayInput::kLeftButton);
    }
    // Escape, Return or a digit.
    void press(KeySym sym) {
        if (g_wm != "sway") {
            key(sym);
            return;
        }
        // Linux input codes: Escape 1, the digits 1 to 9 and 0 from 2 on,
        // Enter 28.
        std::uint32_t code = 0;
        if (sym == XK_Escape)
            code = 1;
        if (sym >= XK_1 && sym <= XK_9)
            code = 2 + static_cast<std::uint32_t>(sym - XK_1);
        if (sym == XK_0)
            code = 11;
        if (sym == XK_Return)
            code = 28;
        ASSERT_NE(code, 0u) << "no key code for " << sym;
        seat_->key(code);
    }
    void type(const std::string& digits) {
        for (char c : digits)
            press(XK_0 + (c - '0'));
    }

private:
    std::unique_ptr<uitest::SwayInput> seat_;
};

// What swaymsg with the arguments prints (its raw JSON answer).
std::string swaymsg(const std::string& args) {
    std::string socket;
    for (const auto& e : std::filesystem::directory_iterator(g_sway.dir)) {
        if (e.path().filename().string().rfind("sway-ipc.", 0) == 0)
            socket = e.path();
    }
    const std::string cmd = as_sway_user() + "env SWAYSOCK=" + socket + " swaymsg -r " + args;
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    return out;
}

// sway's tree (swaymsg get_tree), or null.
nlohmann::json sway_tree() {
    nlohmann::json tree = nlohmann::json::parse(swaymsg("-t get_tree"), nullptr, false);
    return tree.is_discarded() ? nlohmann::json() : tree;
}

// The desktop's windows from the bottom up and the one it has focused, by
// the manager's own account: sway's floating windows in its tree's order
// (it draws them so, and raises the one it focuses), an X manager's
// _NET_CLIENT_LIST_STACKING and _NET_ACTIVE_WINDOW.
struct Stacking {
    std::vector<Window> order;
    Window focused = 0;
    bool above(CWindowWnd* upper, CWindowWnd* lower) const {
        auto u = std::find(order.begin(), order.end(), xid_of(upper));
        auto l = std::find(order.begin(), order.end(), xid_of(lower));
        return u != order.end() && l != order.end() && u > l;
    }
};

Stacking stacking() {
    Stacking st;
    if (g_wm == "sway") {
        std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
            if (node.value("focused", false))
                st.focused = node.value("window", 0ul);
            for (const nlohmann::json& kid : node.value("nodes", nlohmann::json::array()))
                walk(kid);
            for (const nlohmann::json& kid :
                 node.value("floating_nodes", nlohmann::json::array())) {
                if (kid.contains("window") && kid["window"].is_number())
                    st.order.push_back(kid["window"].get<Window>());
                walk(kid);
            }
        };
        walk(sway_tree());
        return st;
    }
    Trap trap;
    Display* d = xdpy();
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d),
                           XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
        const auto* ws = reinterpret_cast<const Window*>(data);
        st.order.assign(ws, ws + n);
    }
    if (data != nullptr)
        XFree(data);
    st.focused = active_window();
    return st;
}

// The pop-ups (outermost first) are on top of the owner, each above the one
// before, and the innermost has the keyboard.
bool above_with_the_keyboard(const std::vector<CWindowWnd*>& popups, CWindowWnd* owner) {
    if (popups.empty() || !has_keyboard(popups.back()))
        return false;
    const Stacking st = stacking();
    CWindowWnd* below = owner;
    for (CWindowWnd* w : popups) {
        if (!st.above(w, below))
            return false;
        below = w;
    }
    return st.focused == xid_of(popups.back());
}

// The share of points across the window (away from its edges) where the
// screenshot shows the window's own pixels, not another window's.
double share_on_screen(CWindowWnd* w, const std::string& png) {
    GError* error = nullptr;
    GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (shot == nullptr) {
        ADD_FAILURE() << png << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return 0;
    }
    Trap trap;
    const Window x = xid_of(w);
    XWindowAttributes a{};
    XGetWindowAttributes(xdpy(), x, &a);
    XImage* img = XGetImage(xdpy(), x, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    const Point at = root_pos(x);
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int points = 0, same = 0;
    for (int i = 1; img != nullptr && i < 20; ++i) {
        for (int j = 1; j < 20; ++j) {
            const int px = a.width * i / 20, py = a.height * j / 20;
            const int sx = at.x + px, sy = at.y + py;
            if (sx < 0 || sy < 0 || sx >= gdk_pixbuf_get_width(shot) ||
                sy >= gdk_pixbuf_get_height(shot))
                continue;
            const unsigned long p = XGetPixel(img, px, py);
            if (a.depth == 32 && ((p >> 24) & 0xFF) != 0xFF)
                continue;  // see-through: the screen shows what is below
            const guchar* q = pixels + sy * stride + sx * channels;
            ++points;
            same += std::abs(q[0] - static_cast<int>((p >> 16) & 0xFF)) <= 12 &&
                            std::abs(q[1] - static_cast<int>((p >> 8) & 0xFF)) <= 12 &&
                            std::abs(q[2] - static_cast<int>(p & 0xFF)) <= 12
                        ? 1
                        : 0;
        }
    }
    if (img != nullptr)
        XDestroyImage(img);
    g_object_unref(shot);
    return points > 0 ? static_cast<double>(same) / points : 0;
}

// A click with the desktop's own pointer on the main window while the
// sign-in runs over it. sway raises and focuses the window clicked, and
// only marks a window that asks to be activated urgent: the sign-in must
// come back above the main window all the same. It does, with the keyboard,
// in its place, still a modal dialog of the main window with the keys in
// its phone field; the screen shows it; digits and Escape typed on the
// desktop's keyboard reach it, and Escape closes it.
TEST_F(WmTest, AClickWithTheDesktopsPointerOnTheOwnerLeavesThePopUpAboveIt) {
    DesktopInput input;
    std::string why;
    ASSERT_TRUE(input.open(&why)) << why;
    auto s = std::make_shared<Script>();
    auto placed = std::make_shared<Point>();
    const int clicks_before = owner_->clicks;
    s->then("the sign-in has the keyboard",
            [placed] {
                CWindowWnd* w = top_of_class("AccountWnd");
                if (!has_keyboard(w))
                    return false;
                *placed = root_pos(xid_of(w));
                return true;
            })
        .wait(300)
        .then("click on the main window",
              [this, &input] {
                  input.click(xid_of(owner_.get()), kOwnerEmptySpot);
                  return true;
              })
        .then("the main window got the click",
              [this, clicks_before] { return owner_->clicks > clicks_before; })
        .then("the sign-in is above it with the keyboard", steadily([this] {
                  return above_with_the_keyboard({top_of_class("AccountWnd")}, owner_.get());
              }))
        .then("in its place, a modal dialog of the main window, the keys in its phone field",
              [this, placed] {
                  CWindowWnd* w = top_of_class("AccountWnd");
                  const Window x = xid_of(w);
                  const Point at = root_pos(x);
                  EXPECT_EQ(at.x, placed->x);
                  EXPECT_EQ(at.y, placed->y);
                  EXPECT_TRUE(is_modal(x));
                  EXPECT_EQ(transient_for(x), xid_of(owner_.get()));
                  EXPECT_EQ(utf8_property(x, "_NET_WM_NAME"), "Vestorila账号");
                  EXPECT_EQ(w->GetPaintManager()->GetFocus(), dlgtest::control(w, "login_account"));
                  return true;
              })
        .then("the screen shows it", [] {
            screenshot("AccountWnd-after-desktop-click");
            EXPECT_GT(share_on_screen(top_of_class("AccountWnd"),
                                      screenshot_file("AccountWnd-after-desktop-click")),
                      0.9);
            return true;
        });
    s->then("digits on the desktop's keyboard",
            [&input] {
                input.type("139");
                return true;
            })
        .then("reach the phone field",
              [] { return dlgtest::text_of(top_of_class("AccountWnd"), "login_account") == "139"; })
        .then("Escape on the desktop's keyboard",
              [&input] {
                  input.press(XK_Escape);
                  return true;
              })
        .then("the sign-in closed", [] { return top_of_class("AccountWnd") == nullptr; });
    Script::start(s);
    EXPECT_EQ(run_account_wnd(kNoWindow), 0);
    MessageLoop::instance().RunUntil([s] { return s->finished; });
}

// From the account information as it opens, with the keyboard: Tab to the
// order list's button and Space, until the order list has the keyboard.
void open_the_order_list(Script& s) {
    s.then("account information focused", [] {
         return has_keyboard(top_of_class("UserInfoWnd"));
     }).then("Tab to the order list's button", [] {
        CWindowWnd* w = top_of_class("UserInfoWnd");
        if (w->GetPaintManager()->GetFocus() == dlgtest::control(w, "order_value"))
            return true;
        key(XK_Tab);
        return false;
    });
    press(s, XK_space);
    s.then("the order list takes the keyboard",
           [] { return has_keyboard(top_of_class("OrderInfoWnd")); });
}

// Escape on the desktop's keyboard closes the order list and leaves the
// account information above the owner with the keyboard, whose Escape then
// closes it.
void escape_both(Script& s, DesktopInput& input, CWindowWnd* owner) {
    s.then("Escape on the desktop's keyboard",
           [&input] {
               input.press(XK_Escape);
               return true;
           })
        .then("the account information takes the keyboard", steadily([owner] {
                  return top_of_class("OrderInfoWnd") == nullptr &&
                         above_with_the_keyboard({top_of_class("UserInfoWnd")}, owner);
              }))
        .then("Escape again",
              [&input] {
                  input.press(XK_Escape);
                  return true;
              })
        .then("the account information closed",
              [] { return top_of_class("UserInfoWnd") == nullptr; });
}

constexpr int kNestedClicks = 6;

// The same click, again and again, while the order list runs over the
// account information (a modal dialog over a modal dialog): both come back
// above the main window after each,
// the order list on top with the keyboard. Escape on the desktop's keyboard
// closes the order list and leaves the account information the keyboard,
// whose Escape then closes it.
TEST_F(WmTest, AClickWithTheDesktopsPointerOnTheOwnerLeavesNestedPopUpsAboveIt) {
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 100, 0, 0);
    DesktopInput input;
    std::string why;
    ASSERT_TRUE(input.open(&why)) << why;
    auto s = std::make_shared<Script>();
    open_the_order_list(*s);
    s->wait(300);
    // Several clicks, each seen by the main window: the requests of one
    // click (its focus-in, its button, the desktop's own focus changes while
    // the pop-ups are mapped again) must never leave the outer one below.
    for (int round = 0; round < kNestedClicks; ++round) {
        auto clicks_before = std::make_shared<int>();
        s->then("click on the main window",
                [this, &input, clicks_before] {
                    // From the order list, as a hand moves from the dialog.
                    input.move(xid_of(top_of_class("OrderInfoWnd")), {40, 40});
                    *clicks_before = owner_->clicks;
                    input.click(xid_of(owner_.get()), kOwnerEmptySpot);
                    return true;
                })
            .then("the main window got the click",
                  [this, clicks_before] { return owner_->clicks > *clicks_before; })
            .then("both are above it, the order list on top with the keyboard", steadily([this] {
                      return above_with_the_keyboard(
                          {top_of_class("UserInfoWnd"), top_of_class("OrderInfoWnd")},
                          owner_.get());
                  }));
    }
    s->then("still modal dialogs, each of its own owner", [this] {
        const Window info = xid_of(top_of_class("UserInfoWnd"));
        const Window orders = xid_of(top_of_class("OrderInfoWnd"));
        EXPECT_TRUE(is_modal(info));
        EXPECT_TRUE(is_modal(orders));
        EXPECT_EQ(transient_for(orders), info);
        EXPECT_EQ(transient_for(info), xid_of(owner_.get()));
        screenshot("nested-after-desktop-click");
        return true;
    });
    escape_both(*s, input, owner_.get());
    Script::start(s);
    EXPECT_EQ(run_user_info_wnd(kNoWindow), 0);
    MessageLoop::instance().RunUntil([s] { return s->finished; });
}

// The desktop focuses the main window and then the order list at once (as
// a user's shortcuts do, or a click whose raise falls between the pop-ups'
// maps): the main window lies over the account information, under the order
// list, which has the keyboard. The account information comes back above
// the main window, each time.
TEST_F(WmTest, TheDesktopRaisingTheOwnerThenTheInnerPopUpLeavesTheOuterAboveIt) {
    if (g_wm != "sway")
        GTEST_SKIP() << "focus commands through the desktop's own control are sway's (swaymsg)";
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 100, 0, 0);
    DesktopInput input;
    std::string why;
    ASSERT_TRUE(input.open(&why)) << why;
    auto s = std::make_shared<Script>();
    open_the_order_list(*s);
    s->wait(300);
    for (int round = 0; round < 3; ++round) {
        s->then("the desktop focuses the main window, then the order list", [this] {
             const std::string answer =
                 swaymsg("'[id=" + std::to_string(xid_of(owner_.get())) + "] focus; [id=" +
                         std::to_string(xid_of(top_of_class("OrderInfoWnd"))) + "] focus'");
             EXPECT_EQ(answer.find("false"), std::string::npos) << answer;
             return true;
         }).then("both are above it, the order list on top with the keyboard", steadily([this] {
                     return above_with_the_keyboard(
                         {top_of_class("UserInfoWnd"), top_of_class("OrderInfoWnd")}, owner_.get());
                 }));
    }
    escape_both(*s, input, owner_.get());
    Script::start(s);
    EXPECT_EQ(run_user_info_wnd(kNoWindow), 0);
    MessageLoop::instance().RunUntil([s] { return s->finished; });
}

// The order list opened from the account information with the keyboard: a
// modal dialog over a modal dialog. Its close gives the keyboard back to the
// account information, whose keys work at once (Escape closes it), and that
// close gives it back to the main window; so also after a click on the main
// window while the order list runs, which leaves the order list the
// keyboard.
TEST_F(WmTest, ANestedPopUpGivesTheKeyboardBackToItsOwner) {
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 100, 0, 0);
    for (bool click_owner : {false, true}) {
        SCOPED_TRACE(click_owner ? "with a click on the main window" : "keyboard only");
        auto s = std::make_shared<Script>();
        const int clicks_before = owner_->clicks;
        open_the_order_list(*s);
        s->then("both are modal dialogs, each of its own owner", [this] {
            Window info = xid_of(top_of_class("UserInfoWnd"));
            Window orders = xid_of(top_of_class("OrderInfoWnd"));
            EXPECT_TRUE(is_modal(info));
            EXPECT_TRUE(is_modal(orders));
            EXPECT_EQ(transient_for(orders), info);
            EXPECT_EQ(transient_for(info), xid_of(owner_.get()));
            EXPECT_EQ(utf8_property(orders, "_NET_WM_NAME"), "订单记录");
            screenshot("nested");
            return true;
        });
        if (click_owner) {
            s->then("click on the main window",
                    [this] {
                        x_click_at(xid_of(owner_.get()), kOwnerEmptySpot);
                        return true;
                    })
                .then("the main window got the click",
                      [this, clicks_before] { return owner_->clicks > clicks_before; })
                .then("the order list keeps the keyboard",
                      steadily([] { return has_keyboard(top_of_class("OrderInfoWnd")); }));
        }
        press(*s, XK_Escape);
        s->then("the account information takes the keyboard back", steadily([] {
                    return top_of_class("OrderInfoWnd") == nullptr &&
                           has_keyboard(top_of_class("UserInfoWnd"));
                }))
            .then("screenshot", [] {
                screenshot("nested-closed");
                return true;
            });
        press(*s, XK_Escape);
        Script::start(s);
        EXPECT_EQ(run_user_info_wnd(kNoWindow), 0);
        EXPECT_TRUE(s->finished);
        auto back = std::make_shared<Script>();
        back->then("the main window takes the keyboard back",
                   steadily([this] { return has_keyboard(owner_.get()); }));
        Script::start(back);
        MessageLoop::instance().RunUntil([back] { return back->finished; });
    }
}

// The recharge window: a modal dialog titled by its page. After a click in
// the page (which then has the keys: typed text reaches its field), Escape
// still closes the window, and the main window takes the keyboard back.
TEST_F(WmTest, EscapeClosesTheWebWindowAfterAClickInItsPage) {
    if (webview::context() == nullptr)
        GTEST_SKIP() << "no browser";
    gchar* html = g_uri_escape_string(
        "<!doctype html><meta charset=utf-8><title>充值中心</title>"
        "<body style='margin:0;background:#3b57e3;overflow:hidden'>"
        "<h1 style='color:#fff;margin:24px;font:bold 32px sans-serif'>会员充值</h1>"
        "<input id=i placeholder='充值卡号' style='position:absolute;left:10%;top:40%;width:80%;"
        "height:20%;box-sizing:border-box;border:0;font-size:40px' "
        "onfocus=\"document.title='focused'\" oninput=\"document.title='typed '+this.value;"
        "document.body.style.background='#2e9e5b'\">",
        nullptr, FALSE);
    const std::string url = std::string("data:text/html;charset=utf-8,") + html;
    g_free(html);
    auto view_of = [] {
        auto* w = static_cast<WebViewWnd*>(top_of_class("WebViewWnd"));
        return w != nullptr ? w->web_view() : nullptr;
    };
    auto page_title = [view_of] {
        WebKitWebView* v = view_of();
        const char* t = v != nullptr ? webkit_web_view_get_title(v) : nullptr;
        return std::string(t != nullptr ? t : "");
    };
    auto s = std::make_shared<Script>();
    s->then("web window focused", [] { return has_keyboard(top_of_class("WebViewWnd")); })
        .then("the page is shown, its title the window's",
              [page_title] {
                  Window x = xid_of(top_of_class("WebViewWnd"));
                  return page_title() == "充值中心" &&
                         utf8_property(x, "_NET_WM_NAME") == "充值中心";
              })
        .then("a modal dialog of the main window",
              [this] {
                  Window x = xid_of(top_of_class("WebViewWnd"));
                  EXPECT_TRUE(is_modal(x));
                  EXPECT_EQ(transient_for(x), xid_of(owner_.get()));
                  return true;
              })
        .then("click in the page",
              [view_of] {
                  GtkWidget* view = GTK_WIDGET(view_of());
                  GtkAllocation a;
                  gtk_widget_get_allocation(view, &a);
                  x_click_at(xid_of(top_of_class("WebViewWnd")),
                             {a.x + a.width / 2, a.y + a.height / 2});
                  return true;
              })
        .then("the page has the keys", [view_of, page_title] {
            // The click reached the page: its field has the focus.
            return gtk_widget_has_focus(GTK_WIDGET(view_of())) && page_title() == "focused";
        });
    s->then("type into the page", [] {
         type_text("30");
         return true;
     }).then("the page took the text", [page_title] { return page_title() == "typed 30"; });
    s->then("the page has painted what was typed", [view_of] {
        // The window's own picture (a rootless XWayland's root holds none).
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view_of()), &a);
        Trap trap;
        XImage* img = XGetImage(xdpy(), xid_of(top_of_class("WebViewWnd")), a.x + 4, a.y + 4, 1, 1,
                                AllPlanes, ZPixmap);
        if (img == nullptr)
            return false;
        const unsigned long pixel = XGetPixel(img, 0, 0) & 0xFFFFFF;
        XDestroyImage(img);
        return pixel == 0x2E9E5B;  // the page's colour once typed into
    });
    s->then("screenshot", [] {
        screenshot("WebViewWnd");
        return true;
    });
    press(*s, XK_Escape);
    // Where Escape does nothing the step fails and the script closes the
    // window.
    s->then("the web window closed", [] { return top_of_class("WebViewWnd") == nullptr; });
    Script::start(s);
    EXPECT_EQ(run_web_view_wnd(owner_->GetHWND(), url, 0, 0), 0);
    MessageLoop::instance().RunUntil([s] { return s->finished; });
    EXPECT_EQ(top_of_class("WebViewWnd"), nullptr);
    auto back = std::make_shared<Script>();
    back->then("the main window takes the keyboard back",
               steadily([this] { return has_keyboard(owner_.get()); }));
    Script::start(back);
    MessageLoop::instance().RunUntil([back] { return back->finished; });
}

// The program's main window under the manager, without a tray: the close
// (with the choice to hide) and the minimise button. openbox and xfwm4
// minimise it, and it stays so past the check; sway has no minimising: the
// minimise button says so in a tip, and the close ends the program, asking
// first while an acceleration runs.
class WmMainWndTest : public uitest::MainWndOnX {
protected:
    void SetUp() override {
        if (!g_skip.empty())
            GTEST_SKIP() << kNoManager << g_skip;
        uitest::MainWndOnX::SetUp();
        // The other cases' key (the fixture sets its own).
        setenv("VESTORILA_DATA_FILE_KEY", "Dialogs-Test-Key-27-chars!!", 1);
        util::reload_program_settings();
        s_.make_tray = nullptr;
        s_.tip = [](WindowHandle owner, const std::u16string& text, const std::string& ok,
                    const std::string& cancel, bool show_cancel, bool* option) {
            return show_tip(true, show_cancel, owner, option != nullptr, option, text, ok, cancel);
        };
        s_.ask = [](WindowHandle owner, const std::u16string& text, const std::string& ok,
                    const std::string& cancel) {
            return show_tip(true, true, owner, false, nullptr, text, ok, cancel);
        };
    }
    void TearDown() override {
        acc_.acc_state = 0;
        uitest::MainWndOnX::TearDown();
    }
    // A tip with that text has the keyboard.
    static Script::Step tip_says(const char16_t* text) {
        return [text] {
            CWindowWnd* t = top_of_class("TipWnd");
            return t != nullptr && shown(t) && has_input_focus(xid_of(t)) &&
                   dlgtest::text_of(t, "tip_info") == ui_text(text);
        };
    }
};

TEST_F(WmMainWndTest, CloseAndMinimiseButtonsDoWhatTheUserSees) {
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    const bool minimises = g_wm != "sway";
    auto s = std::make_shared<Script>();
    Window x = 0;
    s->then("main window shown", [&w, &x] {
         x = xid_of(&w);
         return shown(&w);
     }).wait(500);
    s->then("the minimise button", [&w] {
        x_click(&w, "mini_btn");
        return true;
    });
    if (minimises) {
        s->then("minimised", [&w] { return w.IsIconic(); })
            .then("screenshot",
                  [] {
                      screenshot("main-minimised");
                      return true;
                  })
            .wait(static_cast<int>(kMinimiseWaitMs) + 1000)
            .then("still minimised, no tip",
                  [&w] {
                      EXPECT_TRUE(w.IsAlive());
                      EXPECT_TRUE(w.IsIconic());
                      EXPECT_EQ(top_of_class("TipWnd"), nullptr);
                      w.ShowWindow(true, true);
                      return true;
                  })
            .then("shown again", [&w] { return shown(&w) && !w.IsIconic(); })
            .wait(500);
    } else {
        s->then("a tip says the desktop cannot minimise", tip_says(kCannotMinimiseTip))
            .then("screenshot",
                  [] {
                      screenshot("main-cannot-minimise");
                      key(XK_Return);
                      return true;
                  })
            .then("the tip closed", [] { return top_of_class("TipWnd") == nullptr; })
            .then("the main window still shown",
                  steadily([&w] { return w.IsAlive() && shown(&w) && !w.IsIconic(); }));
    }

    // The close.
    if (minimises) {
        s->then("the close",
                [&w] {
                    x_click(&w, "close_btn");
                    return true;
                })
            .then("minimised", [&w] { return w.IsIconic(); })
            .wait(static_cast<int>(kMinimiseWaitMs) + 1000)
            .then("still there, minimised", [&w] {
                EXPECT_TRUE(w.IsAlive());
                EXPECT_TRUE(w.IsIconic());
                EXPECT_FALSE(MessageLoop::instance().QuitRequested());
                EXPECT_EQ(top_of_class("TipWnd"), nullptr);
                return true;
            });
    } else {
        // While accelerating: asked first; Escape keeps the client.
        s->then("the close while accelerating",
                [this, &w] {
                    acc_.acc_state = 2;
                    x_click(&w, "close_btn");
                    return true;
                })
            .then("asked", tip_says(kCloseEndsWhileAcceleratingAsk))
            .then("screenshot",
                  [] {
                      screenshot("main-close-asks");
                      key(XK_Escape);
                      return true;
                  })
            .then("the client stays", steadily([&w] {
                      return top_of_class("TipWnd") == nullptr && w.IsAlive() && shown(&w);
                  }))
            .then("the close again, confirmed",
                  [&w] {
                      x_click(&w, "close_btn");
                      return true;
                  })
            .then("asked again", tip_says(kCloseEndsWhileAcceleratingAsk))
            .then("confirm", [] {
                key(XK_Return);
                return true;
            });
    }
    Script::start(s);
    EXPECT_TRUE(uitest::run_until([s] { return s->finished; }, seconds_of(90s)));
    if (!minimises) {
        // The window's end asks the loop to quit, which ends the waits.
        EXPECT_TRUE(uitest::run_until([] { return MessageLoop::instance().QuitRequested(); },
                                      seconds_of(30s)))
            << "still running";
        EXPECT_FALSE(w.IsAlive());
        EXPECT_EQ(engine_ended_, 1);
        // Gone from the display, as the user sees it.
        gdk_display_sync(gdk_display_get_default());
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            Trap trap;
            XWindowAttributes a{};
            gone = XGetWindowAttributes(xdpy(), x, &a) == 0 || a.map_state != IsViewable;
            if (!gone)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone) << "the main window still shows";
        std::this_thread::sleep_for(500ms);  // the compositor draws the screen
        screenshot("main-closed");
    }
}

// The window manager's own process (the compositor under sway): the
// process of that name in the session the test started it in.
pid_t wm_process() {
    const pid_t session = g_children.back();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        std::string comm;
        std::getline(std::ifstream(e.path() / "comm"), comm);
        if (comm == g_wm && getsid(pid) == session)
            return pid;
    }
    return -1;
}

// The window manager stopped around the close (a game loading beside the
// client keeps it from answering). openbox and xfwm4: the client whose user
// chose to minimise is minimised once the manager goes on, and never ends;
// while an acceleration runs nothing asks the user either. sway (no
// minimising): the question while accelerating comes at once, the
// compositor's answer taken without waiting on it, and Escape keeps the
// client.
TEST_F(WmMainWndTest, TheCloseWaitsForABusyWindowManager) {
    const pid_t wm = wm_process();
    ASSERT_GT(wm, 0) << "no " << g_wm << " process";
    const bool minimises = g_wm != "sway";
    // The manager goes on whatever the case does.
    struct GoOn {
        pid_t pid;
        ~GoOn() { kill(pid, SIGCONT); }
    } go_on{wm};
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    const std::vector<bool> rounds =
        minimises ? std::vector<bool>{false, true} : std::vector<bool>{true};
    for (bool accelerating : rounds) {
        SCOPED_TRACE(accelerating ? "accelerating" : "idle");
        acc_.acc_state = accelerating ? 2 : 0;
        auto s = std::make_shared<Script>();
        s->then("main window shown", [&w] { return shown(&w) && !w.IsIconic(); })
            .wait(500)
            .then("the manager stopped, the close",
                  [&w, wm] {
                      EXPECT_EQ(kill(wm, SIGSTOP), 0);
                      // From the loop: a question runs its own.
                      MessageLoop::instance().PostTask(
                          [&w] { EXPECT_TRUE(uitest::click(&w, "close_btn")); });
                      return true;
                  })
            .wait(600)
            .then("the manager goes on", [&w, wm, minimises] {
                EXPECT_TRUE(w.IsAlive());
                // Nothing asked where the desktop minimises; asked at once
                // where it cannot.
                EXPECT_EQ(top_of_class("TipWnd") != nullptr, !minimises);
                EXPECT_EQ(kill(wm, SIGCONT), 0);
                return true;
            });
        if (minimises) {
            s->then("minimised", [&w] { return !w.IsAlive() || w.IsIconic(); })
                .then("screenshot",
                      [] {
                          screenshot("main-minimised-after-busy-wm");
                          return true;
                      })
                .wait(static_cast<int>(kMinimiseWaitMs) + 1000)
                .then("still there, minimised, nothing asked",
                      [&w] {
                          EXPECT_TRUE(w.IsAlive());
                          EXPECT_FALSE(MessageLoop::instance().QuitRequested());
                          EXPECT_EQ(top_of_class("TipWnd"), nullptr);
                          if (w.IsAlive()) {
                              EXPECT_TRUE(w.IsIconic());
                              w.ShowWindow(true, true);
                          }
                          return true;
                      })
                .then("shown again", [&w] { return !w.IsAlive() || (shown(&w) && !w.IsIconic()); });
        } else {
            s->then("asked", tip_says(kCloseEndsWhileAcceleratingAsk))
                .then("Escape",
                      [] {
                          key(XK_Escape);
                          return true;
                      })
                .then("the client stays", steadily([&w] {
                          return top_of_class("TipWnd") == nullptr && w.IsAlive() && shown(&w);
                      }));
        }
        Script::start(s);
        EXPECT_TRUE(uitest::run_until([s] { return s->finished; }, seconds_of(60s)));
        ASSERT_TRUE(w.IsAlive());
    }
    EXPECT_EQ(engine_ended_, 0);
}

// The first close, Escape on its question: on a desktop that can neither
// hide nor minimise the window (sway without a tray) the question says what
// its minimise choice does there, and Escape keeps the client as it was;
// where the desktop minimises the question says nothing more and Escape
// does the stored choice (minimised).
TEST_F(WmMainWndTest, EscapeOnTheFirstCloseWindowKeepsTheClient) {
    const bool keeps_nothing = g_wm == "sway";
    SteadyClock clock;
    dlgtest::FakeServices dialogs(&clock);
    set_dialog_services(&dialogs);
    store_->set_main_close_exit(-1);
    // The question stores its choice in the dialogs' store; the program has
    // one store for both.
    s_.first_close_wnd = [this, &dialogs](WindowHandle owner, bool nothing) {
        const int r = run_first_main_close_wnd(owner, nothing);
        store_->set_main_close_exit(dialogs.store().get_main_close_exit());
        return r;
    };
    MainWnd& w = open();
    auto s = std::make_shared<Script>();
    s->then("main window shown", [&w] { return shown(&w); })
        .wait(500)
        .then("the close",
              [&w] {
                  x_click(&w, "close_btn");
                  return true;
              })
        .then("the question has the keyboard",
              [] {
                  CWindowWnd* q = top_of_class("FirstMainCloseWnd");
                  return q != nullptr && shown(q) && has_input_focus(xid_of(q));
              })
        .then("its note, Escape", [keeps_nothing] {
            CWindowWnd* q = top_of_class("FirstMainCloseWnd");
            CControlUI* note = q->GetPaintManager()->FindControl("close_note");
            EXPECT_NE(note, nullptr);
            EXPECT_EQ(note != nullptr && note->IsVisible(), keeps_nothing);
            screenshot(keeps_nothing ? "first-close-keeps-nothing" : "first-close");
            key(XK_Escape);
            return true;
        });
    s->then("the question closed", [] { return top_of_class("FirstMainCloseWnd") == nullptr; });
    if (keeps_nothing) {
        s->then("the client stays, shown", steadily(
                                               [&w] {
                                                   return w.IsAlive() && shown(&w) &&
                                                          !w.IsIconic() &&
                                                          !MessageLoop::instance().QuitRequested();
                                               },
                                               40));
    } else {
        s->then("minimised", [&w] { return !w.IsAlive() || w.IsIconic(); })
            .then("the client stays, minimised",
                  steadily(
                      [&w] {
                          return w.IsAlive() && w.IsIconic() &&
                                 !MessageLoop::instance().QuitRequested();
                      },
                      40));
    }
    Script::start(s);
    EXPECT_TRUE(uitest::run_until([s] { return s->finished; }, seconds_of(60s)));
    EXPECT_TRUE(w.IsAlive());
    EXPECT_EQ(engine_ended_, 0);
    set_dialog_services(nullptr);
}

}  // namespace
