// The main window's tray icon as a StatusNotifierItem, the tray of KDE
// Plasma, GNOME's tray extension and most panels of today: on a session bus
// of the test's own (dbus-daemon) a StatusNotifierWatcher of the test's own
// takes the item's registration, reads its properties and its exported menu
// (com.canonical.dbusmenu) as a panel does, clicks the menu's two commands
// and clicks the item itself (Activate, SecondaryActivate). Without a watcher on the bus the icon
// is an XEmbed one; a watcher started later takes the item (the close then
// hides); the watcher leaving while the window is hidden shows the window.
// A watcher without a host (its panel ended) is no tray until a host
// registers; the host going while the window is hidden shows the window.
// A host without exported menus asks with ContextMenu: the program's own
// menu opens at its point (also at GTK's scale 2, in a program of its own),
// and closes when asked again; under sway (a program of its own) a click
// elsewhere or Escape, through sway's own pointer and keyboard, closes it.
// Skipped where dbus-daemon is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/main_wnd_x_fixture.h"
#include "tests/ui/xvfb_support.h"

// Last: Xlib defines names that the headers above use.
#include "tests/ui/x_menu.h"
#include "tests/ui/x_screen.h"
#ifdef TRAY_SNI_SWAY_ONLY
#include "tests/ui/sway_support.h"
#endif

using namespace uikit;
using uitest::run_until;
using uitest::shown_menu_item;
using uitest::viewable;

namespace {

std::string g_bus_address;
bool g_have_bus = false;
#ifdef TRAY_SNI_SWAY_ONLY
uitest::Sway g_sway;
std::string g_no_sway;  // why the cases are skipped, when they are
#endif

// Xvfb and a private session bus, both the program's DISPLAY and
// DBUS_SESSION_BUS_ADDRESS before GTK starts.
class DisplayAndBus : public ::testing::Environment {
public:
    void SetUp() override {
#ifdef TRAY_SNI_SCALED_ONLY
        setenv("GDK_SCALE", "2", 1);
#endif
#ifdef TRAY_SNI_SWAY_ONLY
        // A bar along the top, as a panel on a Wayland session.
        uitest::start_sway(&g_sway, "bar {\n  position top\n}\n", &g_no_sway);
        if (::testing::Test::HasFatalFailure() || !g_no_sway.empty())
            return;
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
#else
        ASSERT_NO_FATAL_FAILURE(uitest::start_xvfb("1280x800x24", &xvfb_));
#endif
        gchar* daemon = g_find_program_in_path("dbus-daemon");
        if (daemon != nullptr) {
            g_free(daemon);
            start_bus();
        }
        if (!g_have_bus)
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vestorila-test-bus", 1);
        ASSERT_TRUE(GtkBackend::Init());
    }
    void TearDown() override {
        uitest::end_child(bus_);
        uitest::end_child(xvfb_);
#ifdef TRAY_SNI_SWAY_ONLY
        uitest::end_sway(&g_sway);
#endif
    }

private:
    void start_bus() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        bus_ = fork();
        ASSERT_GE(bus_, 0);
        if (bus_ == 0) {
            close(fds[0]);
            std::string fd = "--print-address=" + std::to_string(fds[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", fd.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            g_bus_address += c;
        close(fds[0]);
        ASSERT_FALSE(g_bus_address.empty()) << "dbus-daemon gave no address";
        setenv("DBUS_SESSION_BUS_ADDRESS", g_bus_address.c_str(), 1);
        g_have_bus = true;
    }
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DisplayAndBus);

const char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// A StatusNotifierWatcher as a panel runs it, on a thread and a connection
// of its own. It records where each item registered: the bus name and
// object path to read the item at. Its host (the panel that draws the
// items) may be missing, as when the panel ended and its watcher lives on,
// and come or go later.
class Watcher {
public:
    struct Item {
        std::string bus_name;
        std::string path;
    };
    // How a watcher tells that its host went: the signal of KDE's watcher,
    // or only the property's change.
    enum class HostGone { kUnregisteredSignal, kPropertiesChanged };

    explicit Watcher(bool host = true) : host_(host) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return state_ != 0; });
    }
    ~Watcher() { stop(); }

    bool owns_name() {
        std::lock_guard<std::mutex> lock(mu_);
        return state_ == 1;
    }
    std::vector<Item> items() {
        std::lock_guard<std::mutex> lock(mu_);
        return items_;
    }
    // A host registers with the watcher (StatusNotifierHostRegistered), or
    // the one there goes.
    void set_host(bool host, HostGone how = HostGone::kUnregisteredSignal) {
        struct Change {
            Watcher* w;
            bool host;
            HostGone how;
        };
        g_main_context_invoke(
            context_,
            +[](gpointer p) -> gboolean {
                std::unique_ptr<Change> c(static_cast<Change*>(p));
                {
                    std::lock_guard<std::mutex> lock(c->w->mu_);
                    c->w->host_ = c->host;
                }
                GDBusConnection* bus = c->w->bus_;
                const char* iface = "org.kde.StatusNotifierWatcher";
                if (c->host) {
                    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", iface,
                                                  "StatusNotifierHostRegistered", nullptr, nullptr);
                } else if (c->how == HostGone::kUnregisteredSignal) {
                    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", iface,
                                                  "StatusNotifierHostUnregistered", nullptr,
                                                  nullptr);
                } else {
                    GVariantBuilder changed;
                    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
                    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                                          g_variant_new_boolean(FALSE));
                    g_dbus_connection_emit_signal(
                        bus, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                        "PropertiesChanged", g_variant_new("(sa{sv}as)", iface, &changed, nullptr),
                        nullptr);
                }
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
                return G_SOURCE_REMOVE;
            },
            new Change{this, host, how});
    }
    // Ends the watcher: its name leaves the bus, as when a panel quits.
    void stop() {
        if (!thread_.joinable())
            return;
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

private:
    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* err = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            g_bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        guint object = 0, owner = 0;
        bus_ = bus;
        if (bus != nullptr) {
            static const GDBusInterfaceVTable vtable = {
                &Watcher::on_call, &Watcher::on_get, nullptr, {}};
            object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                                       node->interfaces[0], &vtable, this, nullptr,
                                                       nullptr);
            owner = g_bus_own_name_on_connection(
                bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                +[](GDBusConnection*, const gchar*, gpointer w) {
                    static_cast<Watcher*>(w)->set_state(1);
                },
                +[](GDBusConnection*, const gchar*, gpointer w) {
                    static_cast<Watcher*>(w)->set_state(2);
                },
                this, nullptr);
        } else {
            set_state(2);
            g_clear_error(&err);
        }
        g_main_loop_run(loop_);
        if (owner != 0)
            g_bus_unown_name(owner);
        if (object != 0)
            g_dbus_connection_unregister_object(bus, object);
        if (bus != nullptr) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    void set_state(int s) {
        std::lock_guard<std::mutex> lock(mu_);
        state_ = s;
        cv_.notify_all();
    }
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            // An item names its object path (on the caller's connection) or
            // its own bus name (at the usual path).
            Item item =
                service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
            std::lock_guard<std::mutex> lock(w->mu_);
            w->items_.push_back(item);
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError**, gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            std::lock_guard<std::mutex> lock(w->mu_);
            return g_variant_new_boolean(w->host_);
        }
        if (g_strcmp0(property, "ProtocolVersion") == 0)
            return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard<std::mutex> lock(w->mu_);
        for (const Item& i : w->items_)
            g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
        return g_variant_builder_end(&b);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;  // the watcher thread's
    bool host_ = true;
    std::mutex mu_;
    std::condition_variable cv_;
    int state_ = 0;  // 1: the name is ours, 2: it is not
    std::vector<Item> items_;
};

// A call to the item over the bus, answered while the interface loop runs
// (the item's side is this process's interface thread). Null on failure.
GVariant* call_item(const Watcher::Item& item, const char* interface, const char* method,
                    GVariant* params, const char* reply_type) {
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } pending;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return nullptr;
    g_dbus_connection_call(
        bus, item.bus_name.c_str(), item.path.c_str(), interface, method, params,
        reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
        nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer p) {
            auto* pend = static_cast<Pending*>(p);
            GError* err = nullptr;
            pend->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
            if (err != nullptr)
                pend->error = err->message;
            g_clear_error(&err);
            pend->done = true;
        },
        &pending);
    const bool answered = run_until([&] { return pending.done; });
    g_object_unref(bus);
    EXPECT_TRUE(answered) << method << " got no answer";
    EXPECT_EQ(pending.error, "") << method;
    return answered ? pending.reply : nullptr;
}

// The menu's top-level entries as (id, label), from its layout.
[[maybe_unused]] std::vector<std::pair<int, std::string>> menu_entries(const Watcher::Item& item) {
    std::vector<std::pair<int, std::string>> out;
    GVariant* layout =
        call_item(item, "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (layout == nullptr)
        return out;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
        const gchar* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label))
            out.emplace_back(id, label);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
}

// A click on a menu entry, as a panel sends it. Not waited for: what the
// click does (the exit ends the loop) is what the case waits for.
[[maybe_unused]] void click_entry(const Watcher::Item& item, int id) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_call(
        bus, item.bus_name.c_str(), item.path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

[[maybe_unused]] std::string string_property(GVariant* all, const char* name) {
    const gchar* v = nullptr;
    return g_variant_lookup(all, name, "&s", &v) ? v
                                                 : (g_variant_lookup(all, name, "&o", &v) ? v : "");
}

[[maybe_unused]] bool bool_property(GVariant* all, const char* name, bool missing) {
    gboolean v = FALSE;
    return g_variant_lookup(all, name, "b", &v) ? v != FALSE : missing;
}

// The X server's input focus is on the window's toplevel.
[[maybe_unused]] bool has_x_focus(CWindowWnd& w) {
    GtkWidget* top = GtkBackend::Toplevel(&w);
    GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
    if (gw == nullptr)
        return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(uitest::x_display(), &focus, &revert);
    return focus == gdk_x11_window_get_xid(gw);
}

// The whole screen into the build tree's test artefacts.
[[maybe_unused]] void screenshot(const std::string& name) {
    const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    g_mkdir_with_parents(dir.c_str(), 0755);
    EXPECT_TRUE(uitest::save_screen_png(uitest::x_display(), dir + "/" + name));
}

class TraySniTest : public uitest::MainWndOnX {
protected:
    void SetUp() override {
#ifdef TRAY_SNI_SWAY_ONLY
        if (!g_no_sway.empty())
            GTEST_SKIP() << g_no_sway;
#endif
        if (!g_have_bus)
            GTEST_SKIP() << "no session bus of the test's own: dbus-daemon is not installed "
                            "(scripts/setup installs it)";
        ASSERT_NO_FATAL_FAILURE(uitest::MainWndOnX::SetUp());
    }
};

// The cases run in three programs built from this file: the one of GTK's
// scale 2 (TRAY_SNI_SCALED_ONLY, GDK_SCALE=2 before GTK starts) runs only
// the case that places a window by the screen's pixels, the one under sway
// (TRAY_SNI_SWAY_ONLY) only the menu's case there.
#if !defined(TRAY_SNI_SCALED_ONLY) && !defined(TRAY_SNI_SWAY_ONLY)
TEST_F(TraySniTest, TheItemRegistersAndItsMenusCommandsReachTheMainWindow) {
    Watcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    store_->set_main_close_exit(0);  // close hides to the tray
    MainWnd& w = open();
    ASSERT_NE(tray(), nullptr);
    ASSERT_TRUE(run_until([&] { return !watcher.items().empty() && tray()->embedded(); }))
        << "the item did not register with the watcher";
    EXPECT_TRUE(tray()->icon().StatusNotifier());
    EXPECT_FALSE(tray()->icon().XEmbed());
    ASSERT_TRUE(run_until([&] { return viewable(w); }));
    const Watcher::Item item = watcher.items().front();

    // What a panel reads to show the item: active, titled, with the
    // program's picture as a file it can read, and a menu.
    GVariant* all = call_item(item, "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    ASSERT_NE(all, nullptr);
    GVariant* props = g_variant_get_child_value(all, 0);
    EXPECT_EQ(string_property(props, "Status"), "Active");
    EXPECT_EQ(string_property(props, "Title"), "Vestorila加速器");
    const std::string icon =
        string_property(props, "IconThemePath") + "/" + string_property(props, "IconName") + ".png";
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
    EXPECT_NE(picture, nullptr) << "no readable icon at " << icon;
    if (picture != nullptr)
        g_object_unref(picture);
    const std::string menu_path = string_property(props, "Menu");
    g_variant_unref(props);
    g_variant_unref(all);
    ASSERT_FALSE(menu_path.empty());

    const Watcher::Item menu{item.bus_name, menu_path};
    std::vector<std::pair<int, std::string>> entries = menu_entries(menu);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "显示主界面");
    EXPECT_EQ(entries[1].second, "退出");

    // Shown by the desktop's tray, the close hides the window; the menu's
    // first command brings it back.
    ASSERT_TRUE(uitest::click(wnd_.get(), "close_btn"));
    EXPECT_TRUE(run_until([&] { return !w.IsWindowVisible() && !viewable(w); }));
    EXPECT_FALSE(w.IsMinimized());
    click_entry(menu, entries[0].first);
    EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }))
        << "the menu's show command did not show the window";

    // "退出" ends the window, the engine and the loop.
    click_entry(menu, entries[1].first);
    EXPECT_TRUE(run_until([&] { return !w.IsAlive() && MessageLoop::instance().QuitRequested(); }))
        << "the menu's exit left the window or the loop running";
    EXPECT_EQ(engine_ended_, 1);
}

TEST_F(TraySniTest, TheHostsLeftClickShowsTheHiddenWindowWithTheFocus) {
    Watcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    ASSERT_TRUE(run_until([&] { return !watcher.items().empty() && tray()->embedded(); }))
        << "the item did not register with the watcher";
    ASSERT_TRUE(run_until([&] { return viewable(w); }));
    const Watcher::Item item = watcher.items().front();

    // Not a menu-only item: a host's left click is Activate, and the menu
    // stays on the right button.
    GVariant* all = call_item(item, "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    ASSERT_NE(all, nullptr);
    GVariant* props = g_variant_get_child_value(all, 0);
    EXPECT_FALSE(bool_property(props, "ItemIsMenu", true));
    EXPECT_FALSE(string_property(props, "Menu").empty());
    g_variant_unref(props);
    g_variant_unref(all);

    // Left click (Activate) and middle click (SecondaryActivate), each on
    // the window hidden to the tray.
    for (const char* method : {"Activate", "SecondaryActivate"}) {
        SCOPED_TRACE(method);
        ASSERT_TRUE(uitest::click(wnd_.get(), "close_btn"));
        ASSERT_TRUE(run_until([&] { return !w.IsWindowVisible() && !viewable(w); }));
        ASSERT_FALSE(has_x_focus(w));
        GVariant* r = call_item(item, "org.kde.StatusNotifierItem", method,
                                g_variant_new("(ii)", 640, 10), "()");
        ASSERT_NE(r, nullptr) << "the item did not answer " << method;
        g_variant_unref(r);
        EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w) && has_x_focus(w); }))
            << "the window did not come back with the focus";
    }
}

TEST_F(TraySniTest, WhenThePanelQuitsTheCloseMinimises) {
    // Minimising needs a window manager.
    uitest::OpenboxOnDisplay openbox;
    const std::string no_openbox = openbox.start();
    if (!no_openbox.empty())
        GTEST_SKIP() << no_openbox;
    Watcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    ASSERT_TRUE(run_until([&] { return tray()->embedded() && viewable(w); }));
    watcher.stop();
    ASSERT_TRUE(run_until([&] { return !tray()->embedded(); }))
        << "the item still counts as shown with no watcher on the bus";
    ASSERT_TRUE(uitest::click(wnd_.get(), "close_btn"));
    while (MessageLoop::instance().Pump()) {
    }
    EXPECT_TRUE(w.IsAlive());
    EXPECT_TRUE(w.IsMinimized()) << "with no tray the close must keep the window reachable";
}

// The panel quits while the window is hidden to its tray: the window comes
// back by itself; a panel started again takes the item, and the close hides
// to it again.
TEST_F(TraySniTest, WhenThePanelQuitsTheHiddenWindowIsShown) {
    auto watcher = std::make_unique<Watcher>();
    ASSERT_TRUE(watcher->owns_name());
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    ASSERT_TRUE(run_until([&] { return tray()->embedded() && viewable(w); }));
    ASSERT_NO_FATAL_FAILURE(press_close());
    ASSERT_FALSE(w.IsWindowVisible());
    ASSERT_TRUE(run_until([&] { return !viewable(w); }));

    watcher->stop();
    EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }, 5))
        << "the window stayed hidden with no tray to bring it back";
    EXPECT_FALSE(tray()->embedded());

    watcher = std::make_unique<Watcher>();
    ASSERT_TRUE(watcher->owns_name());
    ASSERT_TRUE(run_until([&] { return !watcher->items().empty() && tray()->embedded(); }))
        << "the item did not register with the new watcher";
    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_FALSE(w.IsWindowVisible());
}

TEST_F(TraySniTest, WithoutAWatcherTheIconIsAnXEmbedOne) {
    open();
    ASSERT_NE(tray(), nullptr);
    EXPECT_FALSE(tray()->icon().StatusNotifier());
    EXPECT_TRUE(tray()->icon().XEmbed());
    // No XEmbed tray on this display either.
    run_until([] { return false; }, 1);
    EXPECT_FALSE(tray()->embedded());
}

// The panel starts after the client (the client's own start at login
// racing the panel): its watcher takes the item, and the close then hides
// the window to it.
TEST_F(TraySniTest, AWatcherStartedAfterTheClientTakesTheItemAndTheCloseHides) {
    store_->set_main_close_exit(0);  // close hides to the tray
    MainWnd& w = open();
    ASSERT_NE(tray(), nullptr);
    ASSERT_TRUE(run_until([&] { return viewable(w); }));
    // The client has run a while with no tray: the XEmbed icon stands in,
    // shown by nothing.
    run_until([] { return false; }, 1);
    EXPECT_TRUE(tray()->icon().XEmbed());
    ASSERT_FALSE(tray()->embedded());

    Watcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    ASSERT_TRUE(run_until([&] { return !watcher.items().empty() && tray()->embedded(); }))
        << "the item did not register with the watcher started after the client";
    EXPECT_TRUE(tray()->icon().StatusNotifier());
    EXPECT_FALSE(tray()->icon().XEmbed()) << "the XEmbed icon stayed beside the item";

    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_TRUE(w.IsAlive()) << "the close ended the client with a tray to hide to";
    EXPECT_FALSE(w.IsWindowVisible());
    EXPECT_FALSE(w.IsMinimized());
    EXPECT_TRUE(run_until([&] { return !viewable(w); }));
    EXPECT_EQ(engine_ended_, 0);
}

// The watcher holds the item but has no host (its panel ended, the watcher
// lives on): nothing shows the icon, so the close does what it does with no
// tray (here: minimises) and the XEmbed icon stands in; a host registering
// later shows the item, and the close then hides to it.
TEST_F(TraySniTest, AWatcherWithoutAHostIsNoTrayUntilAHostRegisters) {
    // Minimising needs a window manager.
    uitest::OpenboxOnDisplay openbox;
    const std::string no_openbox = openbox.start();
    if (!no_openbox.empty())
        GTEST_SKIP() << no_openbox;
    Watcher watcher(false);
    ASSERT_TRUE(watcher.owns_name());
    store_->set_main_close_exit(0);  // close hides to the tray
    MainWnd& w = open();
    ASSERT_TRUE(run_until([&] { return !watcher.items().empty() && viewable(w); }))
        << "the item did not register with the watcher";
    // The item has heard there is no host once the XEmbed icon stands in.
    ASSERT_TRUE(run_until([&] { return tray()->icon().XEmbed(); }))
        << "no XEmbed icon while no host shows the item";
    EXPECT_FALSE(tray()->embedded());
    EXPECT_FALSE(tray()->icon().StatusNotifier());

    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_TRUE(w.IsAlive());
    EXPECT_TRUE(w.IsWindowVisible()) << "the close hid the window to a tray nobody shows";
    EXPECT_TRUE(run_until([&] { return w.IsMinimized(); }))
        << "with no tray the close must keep the window reachable";

    watcher.set_host(true);
    ASSERT_TRUE(run_until([&] { return tray()->embedded(); }))
        << "the host's registering did not make the item count as shown";
    EXPECT_TRUE(tray()->icon().StatusNotifier());
    EXPECT_FALSE(tray()->icon().XEmbed()) << "the XEmbed icon stayed beside the shown item";
    // Back from the minimised state as the tray's click brings it: shown by
    // the kit, presented with the server's time (a bare present, of no
    // time, openbox may take as focus stealing and leave the window
    // minimised).
    w.ShowWindow(true, true);
    ASSERT_TRUE(run_until([&] { return !w.IsMinimized() && viewable(w); }));
    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_FALSE(w.IsWindowVisible());
    EXPECT_TRUE(run_until([&] { return !viewable(w); }));
}

// The host goes while the window is hidden to it, the watcher living on: the
// window comes back by itself, whichever way the watcher tells (KDE's
// StatusNotifierHostUnregistered, or only the property's change); a host
// registering again takes the close again.
TEST_F(TraySniTest, TheHostGoingShowsTheHiddenWindow) {
    Watcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    ASSERT_TRUE(run_until([&] { return tray()->embedded() && viewable(w); }));
    for (Watcher::HostGone how :
         {Watcher::HostGone::kUnregisteredSignal, Watcher::HostGone::kPropertiesChanged}) {
        SCOPED_TRACE(how == Watcher::HostGone::kUnregisteredSignal ? "Unregistered signal"
                                                                   : "PropertiesChanged");
        ASSERT_NO_FATAL_FAILURE(press_close());
        ASSERT_FALSE(w.IsWindowVisible());
        ASSERT_TRUE(run_until([&] { return !viewable(w); }));

        watcher.set_host(false, how);
        EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }))
            << "the window stayed hidden with no host to show the icon";
        EXPECT_FALSE(tray()->embedded());
        EXPECT_TRUE(tray()->icon().XEmbed());

        watcher.set_host(true);
        ASSERT_TRUE(run_until([&] { return tray()->embedded(); }))
            << "the host's coming back did not make the item count again";
    }
    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_FALSE(w.IsWindowVisible());
    EXPECT_FALSE(watcher.items().empty());
}

#endif  // !TRAY_SNI_SCALED_ONLY && !TRAY_SNI_SWAY_ONLY

#ifndef TRAY_SNI_SWAY_ONLY
// A host that shows no exported menu (swaybar) calls ContextMenu with a point
// of the screen (its pixels, whatever GTK's scale): the program shows its own
// menu there, the XEmbed icon's menu, and its commands work.
#ifdef TRAY_SNI_SCALED_ONLY
using TraySniScale2Test = TraySniTest;
#define TRAY_SNI_MENU_SUITE TraySniScale2Test
constexpr const char* kShotSuffix = "-scale2";
#else
#define TRAY_SNI_MENU_SUITE TraySniTest
constexpr const char* kShotSuffix = "";
#endif
TEST_F(TRAY_SNI_MENU_SUITE, ContextMenuShowsTheMenuAtTheHostsPoint) {
    Watcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    ASSERT_TRUE(run_until([&] { return !watcher.items().empty() && tray()->embedded(); }))
        << "the item did not register with the watcher";
    ASSERT_TRUE(run_until([&] { return viewable(w); }));
    const Watcher::Item item = watcher.items().front();
    ASSERT_NO_FATAL_FAILURE(press_close());
    ASSERT_TRUE(run_until([&] { return !viewable(w); }));

    auto context_menu = [&](int x, int y) {
        GVariant* r = call_item(item, "org.kde.StatusNotifierItem", "ContextMenu",
                                g_variant_new("(ii)", x, y), "()");
        ASSERT_NE(r, nullptr) << "the item did not answer ContextMenu";
        g_variant_unref(r);
    };

    // Along a panel at the screen's top, as swaybar gives it.
    ASSERT_NO_FATAL_FAILURE(context_menu(900, 20));
    GtkWidget* show_item = nullptr;
    ASSERT_TRUE(run_until([&] { return (show_item = shown_menu_item("显示主界面")) != nullptr; }))
        << "ContextMenu showed no menu";
    GtkWidget* exit_item = shown_menu_item("退出");
    ASSERT_NE(exit_item, nullptr);
    const Rect menu = uitest::screen_rect(gtk_widget_get_parent(show_item));
    EXPECT_NEAR(menu.left, 900, 8);
    EXPECT_NEAR(menu.top, 20, 8);

    // Asked again while it is up (the host's icon clicked again, which no
    // grab of the menu sees on a Wayland panel): it closes; asked once more,
    // it opens.
    ASSERT_NO_FATAL_FAILURE(context_menu(900, 20));
    EXPECT_TRUE(run_until([] { return uitest::shown_menus() == 0; }))
        << "the second ContextMenu left the menu up";
    ASSERT_NO_FATAL_FAILURE(context_menu(900, 20));
    ASSERT_TRUE(run_until([&] { return (show_item = shown_menu_item("显示主界面")) != nullptr; }))
        << "the third ContextMenu showed no menu";
    run_until([] { return false; }, 1);
    EXPECT_EQ(uitest::shown_menus(), 1);
    show_item = shown_menu_item("显示主界面");
    ASSERT_NE(show_item, nullptr);
    uitest::click_menu_item(
        show_item, [] { screenshot(std::string("tray-sni-menu") + kShotSuffix + ".png"); });
    EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }))
        << "the menu's show command did not show the window";
    EXPECT_TRUE(run_until([] { return shown_menu_item("显示主界面") == nullptr; }));

    // Near the screen's bottom-right corner (a panel along the bottom): the
    // menu opens up and to the left of the point, whole on the screen.
    ASSERT_NO_FATAL_FAILURE(context_menu(1270, 790));
    ASSERT_TRUE(run_until([&] { return (exit_item = shown_menu_item("退出")) != nullptr; }))
        << "ContextMenu showed no menu";
    const Rect corner = uitest::screen_rect(gtk_widget_get_parent(exit_item));
    EXPECT_NEAR(corner.right, 1270, 8);
    EXPECT_NEAR(corner.bottom, 790, 8);
    EXPECT_GE(corner.left, 0);
    EXPECT_GE(corner.top, 0);

    // "退出" ends the window, the engine and the loop.
    uitest::click_menu_item(
        exit_item, [] { screenshot(std::string("tray-sni-menu-corner") + kShotSuffix + ".png"); });
    EXPECT_TRUE(run_until([&] { return !w.IsAlive() && MessageLoop::instance().QuitRequested(); }))
        << "the menu's exit left the window or the loop running";
    EXPECT_EQ(engine_ended_, 1);
}

#endif  // !TRAY_SNI_SWAY_ONLY

#ifdef TRAY_SNI_SWAY_ONLY
// Under sway the panel (swaybar) asks for the menu with ContextMenu, and the
// menu's grab holds only within XWayland. Given with sway's own virtual
// pointer and keyboard, a click on a Wayland surface (the bar), a click on
// the bare desktop and Escape each close it; its entry still works.
TEST_F(TraySniTest, UnderSwayAClickElsewhereOrEscapeClosesTheMenu) {
    uitest::SwayInput input(g_sway);
    ASSERT_TRUE(input.ready()) << "sway made no virtual pointer and keyboard";
    Watcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    store_->set_main_close_exit(0);
    MainWnd& w = open();
    ASSERT_TRUE(run_until([&] {
        return !watcher.items().empty() && tray()->embedded() && viewable(w);
    })) << "the item did not register with the watcher";
    const Watcher::Item item = watcher.items().front();
    ASSERT_NO_FATAL_FAILURE(press_close());
    ASSERT_TRUE(run_until([&] { return !viewable(w); }));

    // As swaybar asks after a right click at its icon, at the bar's right
    // end: the pointer rests there, the menu opens below it.
    auto context_menu = [&] {
        input.move(1100, 10);
        GVariant* r = call_item(item, "org.kde.StatusNotifierItem", "ContextMenu",
                                g_variant_new("(ii)", 1100, 24), "()");
        ASSERT_NE(r, nullptr) << "the item did not answer ContextMenu";
        g_variant_unref(r);
        ASSERT_TRUE(run_until([] { return shown_menu_item("显示主界面") != nullptr; }))
            << "ContextMenu showed no menu";
        // Up and drawn before the next input.
        run_until([] { return false; }, 1);
    };
    struct Way {
        const char* name;
        std::function<void()> close;
    };
    const Way ways[] = {
        {"a click on the bar", [&] { input.move(400, 10), input.click(input.kLeftButton); }},
        {"a click on the bare desktop",
         [&] { input.move(400, 500), input.click(input.kLeftButton); }},
        {"Escape", [&] { input.key(input.kEscape); }},
    };
    bool shot = false;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_NO_FATAL_FAILURE(context_menu());
        if (!shot) {
            shot = true;
            const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
            g_mkdir_with_parents(dir.c_str(), 0755);
            EXPECT_TRUE(uitest::sway_screenshot(g_sway, dir + "/tray-sni-sway-menu.png"));
        }
        way.close();
        EXPECT_TRUE(run_until([] { return uitest::shown_menus() == 0; }))
            << "the menu stayed up after " << way.name;
        EXPECT_FALSE(w.IsWindowVisible()) << way.name << " did more than close the menu";
    }

    // Its entry, clicked with sway's pointer, shows the window.
    ASSERT_NO_FATAL_FAILURE(context_menu());
    const Rect entry = uitest::screen_rect(shown_menu_item("显示主界面"));
    input.move((entry.left + entry.right) / 2, (entry.top + entry.bottom) / 2);
    run_until([] { return false; }, 1);
    input.click(input.kLeftButton);
    EXPECT_TRUE(run_until([&] { return w.IsWindowVisible() && viewable(w); }))
        << "the menu's show command did not show the window";
    EXPECT_TRUE(run_until([] { return uitest::shown_menus() == 0; }));
}
#endif  // TRAY_SNI_SWAY_ONLY

}  // namespace
