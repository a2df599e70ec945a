// The GTK backend on an Xvfb display of the test's own: a window opens,
// takes a click through the X server, closes; modal loops return, also with
// a file chooser inside one; the native entry over an edit control; a
// tooltip goes with its page under a pointer at rest; a notification starts
// no session bus where there is none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/ui/ui_test_support.h"
#include "tests/ui/xvfb_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "uikit/ui_container.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include "vestorila/ui/node_choose_wnd.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;

namespace {

// Starts Xvfb on a free display (it reports the number through -displayfd),
// and a session bus of the test's own.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        start_bus();
        ASSERT_NO_FATAL_FAILURE(uitest::start_xvfb("1280x800x24", &pid_));
        ASSERT_TRUE(GtkBackend::Init());
    }
    void TearDown() override {
        for (pid_t p : {pid_, bus_pid_})
            uitest::end_child(p);
    }

private:
    void start_bus() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        bus_pid_ = fork();
        ASSERT_GE(bus_pid_, 0);
        if (bus_pid_ == 0) {
            close(fds[0]);
            std::string fd = "--print-address=" + std::to_string(fds[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", fd.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string address;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            address += c;
        close(fds[0]);
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    pid_t pid_ = -1;
    pid_t bus_pid_ = -1;
};

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

class GtkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = uitest::temp_dir() + "/gtk-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        dpi_global = GtkBackend::Get()->ScreenDpi();
    }
};

// Runs fn on the interface thread once the window of that class is shown on
// the display (polled from inside whatever loop runs), giving up after a
// minute (a loaded machine maps windows slowly).
struct Poller {
    std::string cls;
    std::function<void(CWindowWnd*)> fn;
    int seen = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    void run() {
        auto found = CWindowWnd::FindWindowsByClass(cls);
        CWindowWnd* w = found.empty() ? nullptr : CWindowWnd::FromHandle(found.front());
        GtkWidget* top = w != nullptr ? GtkBackend::Toplevel(w) : nullptr;
        GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
        // A few polls more once viewable, so the server has it in place.
        if (gw != nullptr && gdk_window_is_viewable(gw) && ++seen > 5) {
            fn(w);
            delete this;
            return;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            ADD_FAILURE() << cls << " never appeared";
            if (w != nullptr)
                w->PostMessage(WM_CLOSE, -1);
            delete this;
            return;
        }
        g_timeout_add(
            20,
            +[](gpointer p) -> gboolean {
                MessageLoop::instance().PostTask([p] { static_cast<Poller*>(p)->run(); });
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

void when_mapped(const std::string& cls, std::function<void(CWindowWnd*)> fn) {
    auto* p = new Poller{cls, std::move(fn)};
    MessageLoop::instance().PostTask([p] { p->run(); });
}

// A click through the X server (XTEST) at a point of the window.
void x_click_at(CWindowWnd* w, Point p) {
    GtkWidget* top = GtkBackend::Toplevel(w);
    GdkWindow* gw = gtk_widget_get_window(top);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    int s = gtk_widget_get_scale_factor(top);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    XTestFakeMotionEvent(dpy, -1, ox + p.x / s, oy + p.y / s, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
}

// A click through the X server at the middle of the named control.
void x_click(CWindowWnd* w, const std::string& name) {
    CControlUI* c = w->GetPaintManager()->FindControl(name);
    ASSERT_NE(c, nullptr);
    x_click_at(w, uitest::centre_of(c));
}

// Runs fn on the interface thread once ready() holds (polled every 20 ms),
// or fails after a minute.
void when_true(std::function<bool()> ready, std::function<void()> fn, std::function<void()> fail) {
    struct Wait {
        std::function<bool()> ready;
        std::function<void()> fn, fail;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    };
    auto* w = new Wait{std::move(ready), std::move(fn), std::move(fail)};
    g_timeout_add(
        20,
        +[](gpointer p) -> gboolean {
            auto* w = static_cast<Wait*>(p);
            if (w->ready()) {
                w->fn();
            } else if (std::chrono::steady_clock::now() - w->start > std::chrono::seconds(60)) {
                w->fail();
            } else {
                return G_SOURCE_CONTINUE;
            }
            delete w;
            return G_SOURCE_REMOVE;
        },
        w);
}

TEST_F(GtkTest, TipOpensTakesAClickAndItsModalLoopReturns) {
    bool ticked = false;
    when_mapped("TipWnd", [](CWindowWnd* tip) {
        x_click(tip, "tip_option");
        x_click(tip, "ok_btn");
    });
    EXPECT_EQ(show_tip(true, true, kNoWindow, true, &ticked, u"网络连接失败，请检查网络后重试。",
                       "确定", "取消"),
              1);
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(CWindowWnd::FindWindowsByClass("TipWnd").empty());
}

// The message of a start that ends (another instance runs) is the
// program's own tip on the X display: its text, the one button "确定", the
// title "Vestorila", kept above the desktop's other windows; Enter ends it.
TEST_F(GtkTest, StartMessageIsTheProgramsTipKeptAbove) {
    const std::u16string text =
        u"Vestorila 已在运行，但它的窗口没有出现。\n请稍候再试；若仍无窗口，请结束正在运行的 "
        u"Vestorila 后重新启动。";
    bool seen = false;
    when_mapped("TipWnd", [&](CWindowWnd* tip) {
        seen = true;
        CPaintManagerUI* pm = tip->GetPaintManager();
        EXPECT_EQ(pm->FindControl("tip_info")->GetText(), ui_text(text));
        CControlUI* ok = pm->FindControl("ok_btn");
        EXPECT_TRUE(ok->IsVisible());
        EXPECT_EQ(ok->GetText(), "确定");
        EXPECT_FALSE(pm->FindControl("cansel_btn")->IsVisible());
        EXPECT_FALSE(pm->FindControl("tip_option")->IsVisible());
        EXPECT_EQ(tip->GetOwner(), kNoWindow);
        GtkWidget* top = GtkBackend::Toplevel(tip);
        GdkWindow* gw = gtk_widget_get_window(top);
        ASSERT_TRUE(GDK_IS_X11_WINDOW(gw));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(top)), "Vestorila");
        // The window manager is asked to keep it above (_NET_WM_STATE).
        Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        bool above = false;
        if (XGetWindowProperty(dpy, GDK_WINDOW_XID(gw), XInternAtom(dpy, "_NET_WM_STATE", False), 0,
                               32, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
            data != nullptr) {
            const Atom want = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
            for (unsigned long i = 0; i < n; ++i)
                above = above || reinterpret_cast<Atom*>(data)[i] == want;
        }
        if (data != nullptr)
            XFree(data);
        EXPECT_TRUE(above) << "not kept above";
        // Enter through the X server.
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Return), True, CurrentTime);
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Return), False, CurrentTime);
        XFlush(dpy);
    });
    EXPECT_EQ(show_start_message(text), 1);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(CWindowWnd::FindWindowsByClass("TipWnd").empty());
}

TEST_F(GtkTest, FileChooserInsideAModalLoopAndNestedBoxes) {
    std::optional<std::string> chosen = std::string("untouched");
    when_mapped("AboutWnd", [&](CWindowWnd* about) {
        // A file chooser over the modal window, cancelled from its own loop.
        g_timeout_add(
            200,
            +[](gpointer) -> gboolean {
                GList* tops = gtk_window_list_toplevels();
                for (GList* l = tops; l != nullptr; l = l->next) {
                    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data))
                        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
                }
                g_list_free(tops);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        chosen = ChooseFile(about, "选择启动程序", "程序", {"*.exe"});
        EXPECT_TRUE(about->IsWindowEnabled());
        // A tip over the About window, answered, then the About window closes.
        when_mapped("TipWnd", [](CWindowWnd* tip) { x_click(tip, "cansel_btn"); });
        EXPECT_EQ(show_tip(true, true, about->GetHWND(), false, nullptr, u"确定？", "确定", "取消"),
                  2);
        x_click(about, "close_btn");
    });
    AboutWnd about("1.0.0");
    ASSERT_NE(about.Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
    about.CenterWindow();
    EXPECT_EQ(about.ShowModal(), 1);
    EXPECT_FALSE(chosen.has_value());
}

// The node window's recent-nodes panel: opened by a click on its button,
// drawn inside the window, and a click on a record starts that node.
TEST_F(GtkTest, NodeWindowRecentRecordClickedThroughTheDisplayStartsItsNode) {
    model::GameInfo game;
    game.game_id = 9;
    game.name = "Lab Download";
    model::AreaGameInfo area;
    area.game_area = "实验区";
    area.area_game_id = 91;
    area.acc_mode = 28;
    area.acc_line_type = 7;
    game.area_game_info.push_back(area);
    static const model::ServerFileInfo no_servers;

    std::optional<model::ServerInfo> started;
    int starts = 0;
    NodeChooseServices s;
    s.start = [&](const model::GameInfo&, std::optional<model::ServerInfo> node,
                  std::optional<std::int32_t>, const std::string&) {
        ++starts;
        started = std::move(node);
    };
    s.saved_area = [](std::int32_t) { return std::string(); };
    s.node_records = [](std::int32_t) {
        return std::vector<model::NodeRecord>{{"Lab-2", "12-14", "198.51.100.12", 7102},
                                              {"Lab-1", "12-13", "198.51.100.11", 7101}};
    };
    s.server_file = []() -> const model::ServerFileInfo& { return no_servers; };
    s.ping = [](std::vector<acc::ping_entry>&, acc::map_ret_best_line_server&) { return 0; };
    s.tip = [](WindowHandle, const std::u16string&) {};

    CContainerUI* records = nullptr;
    when_mapped("NodeChooseWnd", [&](CWindowWnd* w) {
        x_click(w, "node_record_btn");
        auto* panel = dynamic_cast<CContainerUI*>(w->GetPaintManager()->FindControl("wnd_panel"));
        ASSERT_NE(panel, nullptr);
        when_true(
            [&records, panel] {
                CControlUI* last = panel->GetItemAt(panel->GetCount() - 1);
                if (last == nullptr || last->GetClass() != "CNodeRecordPanelUI")
                    return false;
                records =
                    dynamic_cast<CContainerUI*>(dynamic_cast<CContainerUI*>(last)->GetItemAt(0));
                return records != nullptr && records->GetCount() == 2 &&
                       !records->GetItemAt(1)->GetPos().empty();
            },
            [&records, w] {
                const Rect r = records->GetItemAt(1)->GetPos();
                const Size client = w->GetPaintManager()->GetClientSize();
                EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= client.cx &&
                            r.bottom <= client.cy)
                    << "the record lies outside the window";
                x_click_at(w, uitest::centre_of(records->GetItemAt(1)));
            },
            [w] {
                ADD_FAILURE() << "the record panel never showed its records";
                w->PostMessage(WM_CLOSE, -1);
            });
    });
    NodeChooseWnd wnd(&game, 1, s);
    ASSERT_NE(wnd.Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, WS_EX_TOOLWINDOW), kNoWindow);
    wnd.CenterWindow();
    wnd.ShowModal();
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->ip, "198.51.100.11");
    EXPECT_EQ(started->port, 7101);
    EXPECT_EQ(started->name, "Lab-1");
}

class EditWnd : public WindowImplBase {
public:
    std::string GetWindowClassName() const override { return "EditWnd"; }
    std::string GetSkinFile() const override { return "EditWnd/EditWnd.xml"; }
    void InitWindow() override { m_pm.SetDPI(dpi_global); }
    void Notify(TNotifyUI& msg) override {
        if (msg.sType == "textchanged")
            texts.push_back(msg.pSender->GetText());
    }
    std::vector<std::string> texts;
};

GtkWidget* child_of_type(GtkWidget* top, GType type) {
    GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(top));
    GList* kids = gtk_container_get_children(GTK_CONTAINER(fixed));
    GtkWidget* found = nullptr;
    for (GList* l = kids; l != nullptr; l = l->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type))
            found = GTK_WIDGET(l->data);
    }
    g_list_free(kids);
    return found;
}

TEST_F(GtkTest, NativeEntryOverEditsAndNativeChildrenAtScaledRectangles) {
    uitest::use_archive({{"EditWnd/EditWnd.xml", R"(<Window size="300,200">
      <VerticalLayout inset="10,10,10,10"><Edit name="edit" height="30" password="true"/>
      <Control/></VerticalLayout></Window>)"}});
    EditWnd w;
    ASSERT_NE(w.Create(kNoWindow, "", WS_VISIBLE, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    pm->LayoutIfNeeded();
    GtkWidget* top = GtkBackend::Toplevel(&w);
    int s = gtk_widget_get_scale_factor(top);
    auto* edit = static_cast<CEditUI*>(pm->FindControl("edit"));
    pm->SetFocus(edit);
    GtkWidget* entry = child_of_type(top, GTK_TYPE_ENTRY);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(entry));
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));  // password mode
    int x = -1, y = -1;
    gtk_container_child_get(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(top))), entry, "x", &x, "y", &y,
                            nullptr);
    EXPECT_EQ(x, edit->GetPos().left / s);
    EXPECT_EQ(y, edit->GetPos().top / s);
    gtk_entry_set_text(GTK_ENTRY(entry), "密码123");
    EXPECT_EQ(edit->GetText(), "密码123");
    EXPECT_EQ(w.texts.back(), "密码123");
    // A modal window over it: the entry takes nothing meanwhile and has the
    // focus again afterwards.
    w.EnableWindow(false);
    EXPECT_FALSE(gtk_widget_is_sensitive(entry));
    EXPECT_NE(gtk_window_get_focus(GTK_WINDOW(top)), entry);
    w.EnableWindow(true);
    EXPECT_TRUE(gtk_widget_is_sensitive(entry));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(top)), entry);
    // The edit goes: the entry goes with it.
    static_cast<CContainerUI*>(pm->GetRoot())->Remove(edit);
    EXPECT_FALSE(gtk_widget_get_visible(entry));

    // A native child (as the web view) below a 40-unit band, at 144 DPI.
    pm->SetDPI(144);
    GtkWidget* child = gtk_label_new("web");
    ASSERT_TRUE(GtkBackend::PlaceChild(&w, child, {0, 40, 0, 0}));
    gtk_container_child_get(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(top))), child, "x", &x, "y", &y,
                            nullptr);
    int cw = -1, ch = -1;
    gtk_widget_get_size_request(child, &cw, &ch);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 60 / s);
    EXPECT_EQ(cw, 450 / s);
    EXPECT_EQ(ch, (300 - 60) / s);
    w.DestroyWindow();
}

// The text of the GTK tooltip the display shows, if one shows.
std::optional<std::string> shown_tooltip() {
    std::optional<std::string> text;
    std::function<void(GtkWidget*)> find_label = [&](GtkWidget* w) {
        if (GTK_IS_LABEL(w)) {
            text = gtk_label_get_text(GTK_LABEL(w));
        } else if (GTK_IS_CONTAINER(w)) {
            GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList* l = kids; l != nullptr; l = l->next)
                find_label(GTK_WIDGET(l->data));
            g_list_free(kids);
        }
    };
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (gtk_window_get_type_hint(GTK_WINDOW(w)) == GDK_WINDOW_TYPE_HINT_TOOLTIP &&
            gtk_widget_get_mapped(w)) {
            text = "";
            find_label(w);
        }
    }
    g_list_free(tops);
    return text;
}

// Runs the loop until done holds or the time is up; whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds most) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        MessageLoop::instance().Pump();
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A page that changes under a pointer at rest (the acceleration page coming
// up once the engine answers) takes its button's tooltip with it: the pointer
// is over the new page, whose place there has none.
TEST_F(GtkTest, ATooltipGoesWithItsPageUnderAPointerAtRest) {
    uitest::use_archive({{"EditWnd/EditWnd.xml", R"(<Window size="300,200">
      <TabLayout name="pages">
        <VerticalLayout><Button name="go" tooltip="加速游戏"/></VerticalLayout>
        <VerticalLayout><Label name="accelerating" text="加速中"/></VerticalLayout>
      </TabLayout></Window>)"}});
    EditWnd w;
    ASSERT_NE(w.Create(kNoWindow, "", WS_VISIBLE, 0), kNoWindow);
    GtkWidget* top = GtkBackend::Toplevel(&w);
    ASSERT_TRUE(pump_until(
        [&] {
            GdkWindow* gw = gtk_widget_get_window(top);
            return gw != nullptr && gdk_window_is_viewable(gw);
        },
        std::chrono::seconds(30)));
    CPaintManagerUI* pm = w.GetPaintManager();
    CControlUI* go = pm->FindControl("go");
    // The pointer onto the button through the X server, then at rest there.
    GdkWindow* gw = gtk_widget_get_window(top);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    const int s = gtk_widget_get_scale_factor(top);
    const Point c = uitest::centre_of(go);
    for (int dx : {-20, -10, 0}) {
        XTestFakeMotionEvent(dpy, -1, ox + c.x / s + dx, oy + c.y / s, CurrentTime);
        XFlush(dpy);
        pump_until([] { return false; }, std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(pump_until([] { return shown_tooltip() == std::optional<std::string>("加速游戏"); },
                           std::chrono::seconds(20)))
        << "no tooltip over the button";
    EXPECT_EQ(pm->GetHover(), go);
    static_cast<CTabLayoutUI*>(pm->FindControl("pages"))->SelectItem(1);
    EXPECT_TRUE(pump_until([] { return !shown_tooltip(); }, std::chrono::seconds(5)))
        << "the tooltip stayed: " << shown_tooltip().value_or("");
    EXPECT_NE(pm->GetHover(), go);
    // And the page back under the pointer at rest: the button has the hover.
    static_cast<CTabLayoutUI*>(pm->FindControl("pages"))->SelectItem(0);
    EXPECT_TRUE(pump_until([&] { return pm->GetHover() == go; }, std::chrono::seconds(5)));
    w.DestroyWindow();
}

// Without a session bus a notification is not shown, and no bus is started
// for it: GIO asked for the session bus would run dbus-launch, whose daemon
// stays for the user. A stand-in dbus-launch first on PATH records a start.
TEST_F(GtkTest, WithoutASessionBusANotificationStartsNoBus) {
    namespace fs = std::filesystem;
    const std::string root = uitest::temp_dir() + "/no-session-bus";
    fs::remove_all(root);
    fs::create_directories(root + "/bin");
    const std::string launched = root + "/launched";
    {
        std::ofstream script(root + "/bin/dbus-launch");
        script << "#!/bin/sh\necho \"$@\" >> '" << launched << "'\nexit 1\n";
    }
    fs::permissions(root + "/bin/dbus-launch", fs::perms::owner_all);
    ASSERT_FALSE(fs::exists(std::string(g_get_user_runtime_dir()) + "/bus"));
    const std::string bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string path = g_getenv("PATH");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("PATH", (root + "/bin:" + path).c_str(), 1);
    {
        test_log::LogMark mark;
        TrayIcon tray("Vestorila加速器", nullptr, nullptr, {});
        EXPECT_FALSE(tray.Balloon("已隐藏到系统托盘", "Vestorila加速器-极致加速体验", 10000));
        // Time for GIO's worker to have looked for a bus.
        pump_until([] { return false; }, std::chrono::seconds(2));
        EXPECT_FALSE(fs::exists(launched)) << "a bus was started for the notification";
        EXPECT_TRUE(mark.has("no session bus: the notification \"已隐藏到系统托盘\" is not shown"))
            << mark.since();
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("PATH", path.c_str(), 1);
}

TEST_F(GtkTest, WithoutATrayTheIconIsNotEmbedded) {
    TrayIcon tray("Vestorila加速器", nullptr, nullptr, {});
    for (int i = 0; i < 20; ++i)
        g_main_context_iteration(nullptr, FALSE);
    // Hiding a window to this tray would leave it unreachable: callers
    // minimise instead.
    EXPECT_FALSE(tray.Embedded());
}

}  // namespace

namespace {

// A key press and release as GDK hands them to GTK, on the window.
void send_key(GtkWidget* top, guint keyval) {
    GdkWindow* gw = gtk_widget_get_window(top);
    ASSERT_NE(gw, nullptr);
    GdkDisplay* d = gdk_window_get_display(gw);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(d), keyval, &keys, &n);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(gw));
        e->key.send_event = TRUE;
        e->key.time = GDK_CURRENT_TIME;
        e->key.keyval = keyval;
        e->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        e->key.string = g_strdup("");
        gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(d)));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
    g_free(keys);
}

TEST_F(GtkTest, KeysReachAFocusedNativeChildAndADisabledWindowBlocksIt) {
    uitest::use_archive({{"EditWnd/EditWnd.xml", R"(<Window size="300,200">
      <VerticalLayout><Control/></VerticalLayout></Window>)"}});
    EditWnd w;
    ASSERT_NE(w.Create(kNoWindow, "", WS_VISIBLE, 0), kNoWindow);
    struct KeyFilter : IMessageFilterUI {
        std::string typed;
        std::int64_t MessageHandler(std::uint32_t m, std::int64_t wp, std::int64_t,
                                    bool& handled) override {
            if (m == WM_CHAR)
                typed += static_cast<char>(wp);
            handled = false;
            return 0;
        }
    } kit;
    w.GetPaintManager()->AddMessageFilter(&kit);
    GtkWidget* top = GtkBackend::Toplevel(&w);
    GtkWidget* area = child_of_type(top, GTK_TYPE_DRAWING_AREA);
    ASSERT_NE(area, nullptr);

    GdkWindow* area_window = gtk_widget_get_window(area);
    auto click_area = [&] {
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* e = gdk_event_new(type);
            e->button.window = GDK_WINDOW(g_object_ref(area_window));
            e->button.send_event = TRUE;
            e->button.time = GDK_CURRENT_TIME;
            e->button.button = 1;
            e->button.x = 50;
            e->button.y = 50;
            gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(
                                        gdk_window_get_display(area_window))));
            gtk_main_do_event(e);
            gdk_event_free(e);
        }
    };
    click_area();  // the kit's focus goes to the control under the pointer

    // A native child (as the web view) with the focus takes the keys.
    GtkWidget* web = gtk_entry_new();
    ASSERT_TRUE(GtkBackend::PlaceChild(&w, web, {0, 100, 0, 0}));
    gtk_widget_grab_focus(web);
    send_key(top, GDK_KEY_a);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(web)), "a");
    EXPECT_EQ(kit.typed, "");

    // A click on the kit's own surface gives the keys back to the kit (the
    // kit's focus stays where the first click put it: only the backend moves
    // the GTK focus).
    click_area();
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(top)), area);
    send_key(top, GDK_KEY_k);
    EXPECT_EQ(kit.typed, "k");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(web)), "a");

    // While a modal window disables it, neither the kit nor the child takes
    // input, also a child placed meanwhile.
    gtk_widget_grab_focus(web);
    w.EnableWindow(false);
    EXPECT_FALSE(gtk_widget_is_sensitive(web));
    GtkWidget* later = gtk_entry_new();
    ASSERT_TRUE(GtkBackend::PlaceChild(&w, later, {0, 150, 100, 20}));
    EXPECT_FALSE(gtk_widget_is_sensitive(later));
    gtk_widget_grab_focus(web);
    gtk_editable_set_position(GTK_EDITABLE(web), -1);
    send_key(top, GDK_KEY_b);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(web)), "a");
    EXPECT_EQ(kit.typed, "k");

    w.EnableWindow(true);
    EXPECT_TRUE(gtk_widget_is_sensitive(web));
    EXPECT_TRUE(gtk_widget_is_sensitive(later));
    gtk_widget_grab_focus(web);
    gtk_editable_set_position(GTK_EDITABLE(web), -1);  // focusing selected it all
    send_key(top, GDK_KEY_c);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(web)), "ac");
    w.GetPaintManager()->RemoveMessageFilter(&kit);
    w.DestroyWindow();
}

TEST_F(GtkTest, MultiLineEditGetsANativeTextViewWithItsLines) {
    uitest::use_archive({{"EditWnd/EditWnd.xml", R"(<Window size="300,200">
      <VerticalLayout><RichEdit name="info" height="120" textcolor="#FFECECEC"
      textpadding="12,10,12,10"/><Edit name="line" height="30"
      prompttext="phone"/></VerticalLayout></Window>)"}});
    EditWnd w;
    ASSERT_NE(w.Create(kNoWindow, "", WS_VISIBLE, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    pm->LayoutIfNeeded();
    GtkWidget* top = GtkBackend::Toplevel(&w);
    auto* info = static_cast<CEditUI*>(pm->FindControl("info"));
    pm->SetFocus(info);
    GtkWidget* scroll = child_of_type(top, GTK_TYPE_SCROLLED_WINDOW);
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(scroll));
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(scroll));
    ASSERT_TRUE(GTK_IS_TEXT_VIEW(view));
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "第一行\n第二行", -1);
    EXPECT_EQ(info->GetText(), "第一行\n第二行");
    EXPECT_EQ(w.texts.back(), "第一行\n第二行");
    // It looks as the edit: its text colour and text padding.
    GdkRGBA colour{};
    gtk_style_context_get_color(gtk_widget_get_style_context(view), GTK_STATE_FLAG_NORMAL, &colour);
    EXPECT_NEAR(colour.red, 0xEC / 255.0, 0.01);
    EXPECT_NEAR(colour.blue, 0xEC / 255.0, 0.01);
    const int s = gtk_widget_get_scale_factor(top);
    EXPECT_EQ(gtk_text_view_get_left_margin(GTK_TEXT_VIEW(view)), 12 / s);
    EXPECT_EQ(gtk_text_view_get_top_margin(GTK_TEXT_VIEW(view)), 10 / s);
    // A one-line edit: the entry; the text view goes. The entry has no
    // placeholder of its own (GTK hides it while the entry has the focus):
    // the kit draws the hint below it.
    pm->SetFocus(pm->FindControl("line"));
    EXPECT_FALSE(gtk_widget_get_visible(scroll));
    GtkWidget* entry = child_of_type(top, GTK_TYPE_ENTRY);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(entry));
    EXPECT_EQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entry)), nullptr);
    w.DestroyWindow();
}

TEST(EffectiveDpi, ScaleTimesFontResolution) {
    struct Case {
        int scale;
        double resolution;
        int xft;
        int dpi;
    } cases[] = {
        {1, -1, 0, 96},     // nothing set
        {1, 96, 0, 96},     // XSETTINGS at 96
        {1, 144, 0, 144},   // 150 % through the font resolution alone
        {1, 120, 0, 120},   // 125 %
        {2, 96, 0, 192},    // GDK scale 2
        {2, 120, 0, 240},   // scale 2 and a larger font resolution
        {1, -1, 144, 144},  // the X resource Xft.dpi
        {1, 96, 144, 144},  // GDK's 96 when no XSETTINGS daemon runs
        {2, -1, 192, 192},  // the X resource is already in device pixels
        {2, 96, 192, 192}, {2, -1, 96, 192}, {0, -1, 0, 96},
    };
    for (const Case& c : cases)
        EXPECT_EQ(effective_dpi(c.scale, c.resolution, c.xft), c.dpi)
            << c.scale << " " << c.resolution << " " << c.xft;
}

TEST_F(GtkTest, ScreenDpiFollowsTheXftDpiResource) {
    GdkDisplay* gd = gdk_display_get_default();
    Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
    Window root = DefaultRootWindow(dpy);
    Atom rm = XInternAtom(dpy, "RESOURCE_MANAGER", False);
    auto set_resources = [&](const std::string& text) {
        XChangeProperty(dpy, root, rm, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        XSync(dpy, False);
    };
    set_resources("Xcursor.size:\t24\nXft.dpi:\t144\nXft.antialias:\t1\n");
    EXPECT_EQ(GtkBackend::Get()->ScreenDpi(), 144);
    set_resources("Xft.dpi: 120\n");
    EXPECT_EQ(GtkBackend::Get()->ScreenDpi(), 120);
    set_resources("Xft.antialias:\t1\n");
    EXPECT_EQ(GtkBackend::Get()->ScreenDpi(), 96);
    XDeleteProperty(dpy, root, rm);
    XSync(dpy, False);
    EXPECT_EQ(GtkBackend::Get()->ScreenDpi(), 96);
}

// A desktop notification service on the test's bus, on a thread of its own,
// that holds its answer until released.
class FakeNotifications {
public:
    FakeNotifications() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return ready_; });
    }
    ~FakeNotifications() {
        g_main_context_invoke(
            ctx_,
            +[](gpointer p) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(p));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::string last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    bool owned() const { return owned_; }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self_ptr) {
        auto* self = static_cast<FakeNotifications*>(self_ptr);
        if (g_strcmp0(method, "Notify") != 0) {
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      nullptr, nullptr, &timeout);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            ++self->calls_;
            self->last_ =
                std::string(app) + "|" + summary + "|" + body + "|" + std::to_string(timeout);
        }
        // Answered later, after the caller has shown it did not wait.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 300,
            +[](gpointer p) -> gboolean {
                g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(p),
                                                      g_variant_new("(u)", 7u));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(inv), g_object_unref);
    }

    void run() {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        GError* err = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (bus != nullptr) {
            static const char* kXml =
                "<node><interface name='org.freedesktop.Notifications'>"
                "<method name='Notify'><arg type='s' direction='in'/><arg type='u' "
                "direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
                "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                "<arg type='u' direction='out'/></method></interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r != nullptr) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                owned_ = code == 1;
                g_variant_unref(r);
            }
        } else if (err != nullptr) {
            g_error_free(err);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_ = true;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::atomic<bool> owned_{false};
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    int calls_ = 0;
    std::string last_;
};

TEST_F(GtkTest, BalloonIsSentWithoutWaitingForTheDesktop) {
    FakeNotifications service;
    ASSERT_TRUE(service.owned());
    TrayIcon tray("Vestorila加速器", nullptr, nullptr, {});
    EXPECT_TRUE(tray.Balloon("加速器", "已最小化到托盘", 3000));
    // Returned before the desktop even saw the call: nothing waited for the
    // bus on the interface thread.
    EXPECT_EQ(service.calls(), 0);
    auto start = std::chrono::steady_clock::now();
    while (service.calls() == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(service.calls(), 1);
    EXPECT_EQ(service.last(), "Vestorila|加速器|已最小化到托盘|3000");
    // The held answer arrives later through the main context.
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace
