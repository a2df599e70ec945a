// The GTK backend on an Xvfb display of the test's own: a window opens,
// takes a click through the X server, closes; modal loops return, also with
// a file chooser inside one; the native entry over an edit control.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/ui/ui_test_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "uikit/ui_container.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;

namespace {

// Starts Xvfb on a free display (it reports the number through -displayfd).
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        // No accessibility bus and no settings daemon in the test.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(GtkBackend::Init());
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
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

// A click through the X server (XTEST) at the middle of the named control.
void x_click(CWindowWnd* w, const std::string& name) {
    CControlUI* c = w->GetPaintManager()->FindControl(name);
    ASSERT_NE(c, nullptr);
    GtkWidget* top = GtkBackend::Toplevel(w);
    GdkWindow* gw = gtk_widget_get_window(top);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    int s = gtk_widget_get_scale_factor(top);
    Point p = uitest::centre_of(c);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    XTestFakeMotionEvent(dpy, -1, ox + p.x / s, oy + p.y / s, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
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

TEST_F(GtkTest, WithoutATrayTheIconIsNotEmbedded) {
    TrayIcon tray("Vestorila加速器", nullptr);
    for (int i = 0; i < 20; ++i)
        g_main_context_iteration(nullptr, FALSE);
    // Hiding a window to this tray would leave it unreachable: callers
    // minimise instead.
    EXPECT_FALSE(tray.Embedded());
}

}  // namespace
