// A StatusNotifierItem (org.kde.StatusNotifierItem) served by the program
// itself on the session bus, the tray icon of KDE Plasma, GNOME's tray
// extension, xfce4-panel's status tray and most panels of today: its
// properties, the host's clicks (Activate: a left click; SecondaryActivate:
// a middle click) and its menu, exported with libdbusmenu-glib
// (com.canonical.dbusmenu), which the host shows on the right button; a host
// that shows no exported menu (swaybar) asks for it with ContextMenu.
// It counts as shown while the watcher holds it and says a host (the panel
// that draws the items) is registered: a watcher can outlive its panel.
// Everything runs on the thread that made the item (its main context).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace uikit {

class StatusNotifierItem {
public:
    struct Entry {
        std::string text;
        unsigned command;
    };
    struct Handlers {
        std::function<void()> activate;                 // a left or middle click on the item
        std::function<void(unsigned command)> command;  // a menu entry was clicked
        // The host asks the program to show its menu itself (ContextMenu),
        // at this point of the screen.
        std::function<void(int x, int y)> context_menu;
        // Shown() changed: the watcher took the item with a host there, or
        // the watcher or its host went.
        std::function<void(bool shown)> shown;
    };

    static constexpr const char* kPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";

    // Exports the item and its menu on `bus` and registers it with the
    // StatusNotifierWatcher whenever one owns its name there: the one that
    // runs now, and each one that takes the name later (a panel started
    // after the program, or started again). The picture is
    // `icon_name` (a file "<icon_name>.png" in `icon_folder`, a folder the
    // host can read; with no folder a name of the icon theme).
    StatusNotifierItem(GDBusConnection* bus, const std::string& id, const std::string& title,
                       const std::string& icon_folder, const std::string& icon_name,
                       const std::vector<Entry>& menu, Handlers handlers);
    // Says "Passive" to the host (which hides the item) and leaves the bus.
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // True while the watcher holds the item's registration and a host is
    // registered with the watcher (IsStatusNotifierHostRegistered, followed
    // through its signals).
    bool Shown() const { return registered_ && host_; }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer self);
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError**, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                    gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
    static void on_register_reply(GObject* source, GAsyncResult* res, gpointer self);
    static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar* interface, const gchar* signal, GVariant* params,
                                  gpointer self);
    static void on_host_reply(GObject* source, GAsyncResult* res, gpointer self);
    // Reads IsStatusNotifierHostRegistered from the watcher; its answer
    // counts unless something newer was heard of the host meanwhile.
    void read_host();
    void follow_watcher(const std::string& owner);
    void set_state(bool registered, bool host);

    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    guint watch_ = 0;
    // The watcher's signals (StatusNotifierHostRegistered and
    // -Unregistered, PropertiesChanged) from its present owner.
    guint host_signals_ = 0;
    guint properties_signal_ = 0;
    std::string watcher_owner_;
    // Bumped by each thing heard of the host; a property read answered
    // after a newer one is dropped.
    unsigned host_news_ = 0;
    GCancellable* cancel_ = nullptr;
    GObject* menu_server_ = nullptr;  // DbusmenuServer
    GObject* menu_root_ = nullptr;    // DbusmenuMenuitem
    std::string id_, title_, icon_folder_, icon_name_;
    Handlers handlers_;
    bool registered_ = false;
    bool host_ = false;
    bool reported_ = false;  // Shown() as last told to handlers_.shown
    int logged_ = 0;         // 0: not shown (no watcher), 1: no host, 2: shown
};

}  // namespace uikit
