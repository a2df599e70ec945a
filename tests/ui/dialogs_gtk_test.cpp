// The small modal windows on the GTK backend, under an Xvfb display of the
// test's own: each opens, takes a click through the X server and closes with
// its result; the start-path window's file chooser returns a chosen file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "tests/ui/dialog_fakes.h"
#include "tests/ui/xvfb_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/small_dialogs.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/user_info_wnd.h"
#include "vestorila/ui/window_openers.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;

namespace {

// Runs once for the whole test program: it starts a private 1280x800, 24-bit Xvfb before any test
// and ends that child process after all of them.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(uitest::start_xvfb("1280x800x24", &pid_));
        // Set in the environment before the backend starts and before any store is created.
        setenv("VESTORILA_DATA_FILE_KEY", "Dialogs-Test-Key-27-chars!!", 1);
        ASSERT_TRUE(GtkBackend::Init());
    }
    void TearDown() override { uitest::end_child(pid_); }

private:
    pid_t pid_ = -1;
};

// Registered during static initialisation, and gtest takes ownership of the environment.
const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The process's own file chooser, everything else faked.
class ChooserServices : public dlgtest::FakeServices {
public:
    using FakeServices::FakeServices;
    // Hands file choosing to the process's own services, so the real GTK chooser opens while
    // everything else stays faked.
    std::optional<std::string> choose_file(CWindowWnd* owner) override {
        return process_dialog_services().choose_file(owner);
    }
};

class DialogsGtkTest : public ::testing::Test {
protected:
    // The skin folders are packed into a password-protected zip and loaded as the resource zip
    // before any window opens. The fake is installed last, after dpi_global is read from the
    // screen.
    void SetUp() override {
        std::string path = uitest::temp_dir() + "/dialogs-gtk-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        dpi_global = GtkBackend::Get()->ScreenDpi();
        fake_ = std::make_unique<ChooserServices>(&clock_);
        set_dialog_services(fake_.get());
    }
    // The services are cleared here, before the fixture's members (fake_ among them) are
    // destroyed.
    void TearDown() override { set_dialog_services(nullptr); }
    SteadyClock clock_;
    std::unique_ptr<ChooserServices> fake_;
};

// Runs fn once the window of that class is shown on the display.
struct Poller {
    std::string cls;
    std::function<void(CWindowWnd*)> fn;
    // Counts polls on which the window was viewable; it is never reset.
    int seen = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    // Polls every 20 ms. The Poller is heap-owned and deletes itself after calling fn or after
    // giving up at 60 s.
    void run() {
        CWindowWnd* w = dlgtest::open_wnd(cls);
        GtkWidget* top = w != nullptr ? GtkBackend::Toplevel(w) : nullptr;
        GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
        // fn runs on the sixth viewable poll, so at least five 20 ms waits pass after the window
        // first became viewable.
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
        // The GLib timer fires once and posts run() back into the kit's MessageLoop, so run() and
        // fn always execute as kit tasks. Each run() arms the next timer itself.
        g_timeout_add(
            20,
            +[](gpointer p) -> gboolean {
                MessageLoop::instance().PostTask([p] { static_cast<Poller*>(p)->run(); });
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

// Called before the dialog is opened, because opening blocks in a modal loop. The first poll runs
// inside that loop.
void when_mapped(const std::string& cls, std::function<void(CWindowWnd*)> fn) {
    auto* p = new Poller{cls, std::move(fn)};
    MessageLoop::instance().PostTask([p] { p->run(); });
}

// A click through the X server at the middle of the named control.
void x_click(CWindowWnd* w, const std::string& name) {
    CControlUI* c = w->GetPaintManager()->FindControl(name);
    ASSERT_NE(c, nullptr) << name;
    // Layout is brought up to date first so the control's centre matches its current size.
    w->GetPaintManager()->LayoutIfNeeded();
    GtkWidget* top = GtkBackend::Toplevel(w);
    GdkWindow* gw = gtk_widget_get_window(top);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    // Control coordinates are in device pixels, while the origin and XTest work in logical pixels.
    // With s = 2, a centre at x = 200 lands 100 pixels right of the origin.
    int s = gtk_widget_get_scale_factor(top);
    Point p = uitest::centre_of(c);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    // Screen -1 tells XTest to use the current screen.
    XTestFakeMotionEvent(dpy, -1, ox + p.x / s, oy + p.y / s, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    // XFlush sends the fake events right away. The display delivers them asynchronously, which is
    // why the next step waits in after_events.
    XFlush(dpy);
}

// Lets the display deliver what was sent, then runs fn on the interface thread.
void after_events(std::function<void()> fn) {
    // g_timeout_add takes a raw pointer, so the function lives on the heap and is deleted after it
    // runs on the kit thread, 300 ms later.
    auto* f = new std::function<void()>(std::move(fn));
    g_timeout_add(
        300,
        +[](gpointer p) -> gboolean {
            auto* fp = static_cast<std::function<void()>*>(p);
            MessageLoop::instance().PostTask([fp] {
                (*fp)();
                delete fp;
            });
            return G_SOURCE_REMOVE;
        },
        f);
}

TEST_F(DialogsGtkTest, EachWindowOpensTakesAClickAndClosesWithItsResult) {
    // A logged-in session and one notice give the account, user-info and notice windows something
    // to show.
    fake_->session_.set_login_info("13800138000", "key", 0, 0, 100, 0, 0);
    fake_->notices_.notices = {{"维护公告", "https://example.com/a", "2026-12-01"}};
    struct Case {
        const char* cls;
        std::function<int()> open;
        std::vector<const char*> clicks;  // the last one closes the window
        int result;
    } cases[] = {
        {"AccountWnd",
         [] { return run_account_wnd(kNoWindow); },
         {"login_register", "close_btn"},
         0},
        {"UserInfoWnd", [] { return run_user_info_wnd(kNoWindow); }, {"close_btn"}, 0},
        {"OrderInfoWnd",
         [] {
             OrderInfoWnd w;
             return run_dialog(w, kNoWindow);
         },
         {"close_btn"},
         0},
        {"FeedBackWnd",
         [] { return run_feed_back_wnd(kNoWindow); },
         {"other_feed_back", "close_btn"},
         2},
        {"FirstMainCloseWnd",
         [] { return run_first_main_close_wnd(kNoWindow); },
         {"main_close_exit", "ok_btn"},
         1},
        {"SystemSetWnd",
         [] { return run_system_set_wnd(kNoWindow); },
         {"acc_option_2", "close_btn"},
         2},
        {"GameStartPathWnd", [] { return show_game_start_path_wnd(3, kNoWindow); }, {"ok_btn"}, 1},
        {"NoticeInfoWnd",
         [] { return run_notice_info_wnd(kNoWindow); },
         {"notice0", "close_btn"},
         0},
    };
    // The poller is armed before open() because open() blocks until the window closes.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cls);
        when_mapped(k.cls, [&k](CWindowWnd* w) {
            EXPECT_TRUE(w->GetPaintManager()->GetErrors().empty());
            // The step refers to itself through the shared_ptr, and clearing it after the last
            // click breaks that cycle. Each later click waits 300 ms for the previous one's
            // events.
            auto step = std::make_shared<std::function<void(std::size_t)>>();
            *step = [&k, w, step](std::size_t i) {
                x_click(w, k.clicks[i]);
                if (i + 1 < k.clicks.size())
                    after_events([step, i] { (*step)(i + 1); });
                else
                    *step = nullptr;
            };
            (*step)(0);
        });
        // Runs the modal window. The value it returns is the result the final click chose.
        EXPECT_EQ(k.open(), k.result);
        EXPECT_EQ(dlgtest::open_wnd(k.cls), nullptr);
    }
    // The clicks in between did their part.
    EXPECT_EQ(fake_->store_.get_main_close_exit(), 1);
    EXPECT_EQ(fake_->store_.get_acc_show_close_process_tip(), 1);
    // After all cases, opened must hold exactly the notice's link, as a result of the notice
    // click.
    EXPECT_EQ(fake_->opened, std::vector<std::string>{"https://example.com/a"});
    EXPECT_TRUE(fake_->store_.is_notice_read("维护公告"));
}

// An owner of the program's look (the feedback window's layout).
class OwnerWnd : public WindowImplBase {
public:
    std::string GetWindowClassName() const override { return "GtkOwnerWnd"; }
    // Borrows the feedback window's layout so the owner has a real size from the program's skin.
    std::string GetSkinFile() const override { return "FeedBackWnd/FeedBackWnd.xml"; }
};

// Without a window manager the display puts a window where the kit asks:
// the About window over an owner the user moved partly off the screen
// opens inside the screen, as near the owner's middle as it can.
TEST_F(DialogsGtkTest, ADialogOverAnOwnerPartlyOffTheScreenOpensInsideIt) {
    OwnerWnd owner;
    ASSERT_NE(owner.Create(kNoWindow, "Vestorila", 0, 0), kNoWindow);
    const Rect area = GtkBackend::Get()->WorkArea();
    // The first spot pushes the owner past the right and bottom edges, and the second pushes it
    // past the left and top edges.
    const Point spots[] = {{area.right - 200, area.bottom - 150},
                           {area.left - 300, area.top - 250}};
    for (const Point at : spots) {
        SCOPED_TRACE(std::to_string(at.x) + "," + std::to_string(at.y));
        const Rect orc = owner.GetWindowRect();
        // Keeps the owner's size and moves only its top-left corner.
        owner.MoveWindow({at.x, at.y, at.x + orc.width(), at.y + orc.height()});
        owner.ShowWindow(true);
        // Captures owner and area by reference. run_dialog below blocks until this callback closes
        // the window.
        when_mapped("AboutWnd", [&](CWindowWnd* w) {
            GtkWidget* top = GtkBackend::Toplevel(w);
            int x = 0, y = 0;
            gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
            const int s = gtk_widget_get_scale_factor(top);
            // Scales the logical-pixel origin up to device pixels, to match the kit's rectangles.
            x *= s;
            y *= s;
            const Rect kit = w->GetWindowRect();
            const Rect o = owner.GetWindowRect();
            // The owner-centred position before clamping. For an owner at left 1080, width 400,
            // and a dialog 300 wide, cx = 1130; if area.right is 1280, the clamp gives 980.
            const int cx = o.left + (o.width() - kit.width()) / 2;
            const int cy = o.top + (o.height() - kit.height()) / 2;
            EXPECT_EQ(x, std::clamp(cx, area.left, area.right - kit.width()));
            EXPECT_EQ(y, std::clamp(cy, area.top, area.bottom - kit.height()));
            EXPECT_GE(x, area.left);
            EXPECT_GE(y, area.top);
            EXPECT_LE(x + kit.width(), area.right);
            EXPECT_LE(y + kit.height(), area.bottom);
            // Closing with 1 makes run_dialog return 1, which is checked below.
            w->PostMessage(WM_CLOSE, 1);
        });
        AboutWnd about("1.0.1");
        EXPECT_EQ(run_dialog(about, owner.GetHWND()), 1);
    }
    owner.DestroyWindow();
}

TEST_F(DialogsGtkTest, FileChooserReturnsTheChosenFileIntoTheStartPath) {
    // The space in the name checks that the path comes back whole.
    std::string file = uitest::temp_dir() + "/start game.sh";
    std::ofstream(file) << "#!/bin/sh\n";
    // Static because the +[] timer callback converts to a plain function pointer and cannot
    // capture.
    static std::string wanted;
    wanted = file;
    when_mapped("GameStartPathWnd", [](CWindowWnd* w) {
        // Picks the file in the chooser once it is up, then confirms.
        g_timeout_add(
            100,
            +[](gpointer) -> gboolean {
                // Shared across ticks: up to 600 ticks of 100 ms, about 60 s, of waiting for the
                // chooser and for the file to be selected.
                static int ticks = 0;
                GList* tops = gtk_window_list_toplevels();
                GtkFileChooser* chooser = nullptr;
                for (GList* l = tops; l != nullptr; l = l->next) {
                    // If more than one chooser is open, the last one in the list is used.
                    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data))
                        chooser = GTK_FILE_CHOOSER(l->data);
                }
                g_list_free(tops);
                if (chooser == nullptr)
                    return ++ticks < 600 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                char* now = gtk_file_chooser_get_filename(chooser);
                bool picked = now != nullptr && wanted == now;
                g_free(now);
                // Keeps setting the file until the chooser reports it. Once the ticks run out it
                // accepts anyway, and the edit check below fails.
                if (!picked) {
                    gtk_file_chooser_set_filename(chooser, wanted.c_str());
                    if (++ticks < 600)
                        return G_SOURCE_CONTINUE;
                }
                // Accepting closes the chooser, so choose_file can return the selected path.
                gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        // The timer is armed before this click, so it is already polling when the chooser opens.
        x_click(w, "choose_file_btn");
        // Once the chooser has returned the path is in the edit; OK stores it.
        auto wait = std::make_shared<std::function<void(int)>>();
        *wait = [w, wait](int left) {
            // Up to 200 checks, 300 ms apart. When left reaches 0, the expectation reports the
            // edit's final text and OK is clicked anyway so the dialog still closes.
            if (dlgtest::text_of(w, "start_path_edit") == wanted || left == 0) {
                EXPECT_EQ(dlgtest::text_of(w, "start_path_edit"), wanted);
                x_click(w, "ok_btn");
                *wait = nullptr;
                return;
            }
            after_events([wait, left] { (*wait)(left - 1); });
        };
        after_events([wait] { (*wait)(200); });
    });
    // The area number is passed through, so the stored path is read back for area 9.
    EXPECT_EQ(show_game_start_path_wnd(9, kNoWindow), 1);
    EXPECT_EQ(fake_->store_.get_area_game_start_path(9), file);
}

}  // namespace
