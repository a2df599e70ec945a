/*
 * Puts a StatusNotifierItem on a D-Bus connection for a desktop tray: it builds a dbusmenu tree
 * from the given entries, exports the item's interface with property and method callbacks, and
 * watches the watcher's bus name. When a watcher appears, the item follows that owner's signals
 * and registers itself by object path; a successful reply then reads whether a host is registered,
 * and later host signals or property changes update that. set_state keeps registered_ and host_,
 * logs each change of their combined state once and reports through handlers_.shown. host_news_
 * orders host news so a stale property read is ignored, and cancel_ stops pending replies from
 * reaching a destroyed item.
 */
#include "uikit/gtk/status_notifier.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <memory>
#include <utility>

#include "utilities/util/util_log.h"

namespace uikit {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Parsed into node_; its single interface is what gets exported, so only the properties and
// methods listed here reach on_get and on_call.
const char kItemXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="XAyatanaSecondaryActivate">
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)";

}  // namespace

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, const std::string& id,
                                       const std::string& title, const std::string& icon_folder,
                                       const std::string& icon_name, const std::vector<Entry>& menu,
                                       Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      cancel_(g_cancellable_new()),
      id_(id),
      title_(title),
      icon_folder_(icon_folder),
      icon_name_(icon_name),
      handlers_(std::move(handlers)) {
    // The menu first: the host reads it once the item is registered.
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const Entry& e : menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
        // The command is kept on the menu item itself, so one shared callback serves every entry:
        // it receives the activated item and this object as user data.
        g_object_set_data(G_OBJECT(item), "command", GUINT_TO_POINTER(e.command));
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, StatusNotifierItem* self) {
                             const unsigned command =
                                 GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(mi), "command"));
                             if (self->handlers_.command)
                                 self->handlers_.command(command);
                         }),
                         this);
        dbusmenu_menuitem_child_append(root, item);
        g_object_unref(item);
    }
    DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server, root);
    // Kept as plain GObjects for the destructor, which disconnects the item callbacks before
    // releasing them.
    menu_root_ = G_OBJECT(root);
    menu_server_ = G_OBJECT(server);

    GError* err = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kItemXml, &err);
    if (node_ == nullptr) {
        LOG_ERROR("tray: the status notifier item's interface: %s",
                  err != nullptr ? err->message : "");
        g_clear_error(&err);
        // On this failure and the next, object_ and watch_ stay 0: the item never registers, and
        // the destructor skips unregistering and unwatching.
        return;
    }
    // Static because GDBus keeps the vtable pointer while the object is registered; no
    // set_property callback is given, since every property is read-only.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::on_call, &StatusNotifierItem::on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kPath, node_->interfaces[0], &vtable, this,
                                                nullptr, &err);
    if (object_ == 0) {
        LOG_ERROR("tray: the status notifier item cannot be put on the bus: %s",
                  err != nullptr ? err->message : "");
        g_clear_error(&err);
        return;
    }
    // GDBus reports the name's current state, so either callback can run soon after this, not only
    // on a later change.
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifierItem::on_watcher_appeared,
        &StatusNotifierItem::on_watcher_vanished, this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
    // Cancelling first makes pending register and host replies finish as cancelled; both reply
    // handlers check for that before touching the item.
    g_cancellable_cancel(cancel_);
    if (watch_ != 0)
        g_bus_unwatch_name(watch_);
    // Drops the signal subscriptions, which carry this as user data.
    follow_watcher("");
    if (object_ != 0) {
        // The watcher keeps the item while this connection stays on the
        // bus: the host hides a passive one.
        g_dbus_connection_emit_signal(bus_, nullptr, kPath, kItemInterface, "NewStatus",
                                      g_variant_new("(s)", "Passive"), nullptr);
        g_dbus_connection_unregister_object(bus_, object_);
    }
    if (menu_root_ != nullptr) {
        // Menu items might outlive this object through other references; their activation handlers
        // carry this, so they are disconnected here.
        GList* children = dbusmenu_menuitem_get_children(DBUSMENU_MENUITEM(menu_root_));
        for (GList* c = children; c != nullptr; c = c->next)
            g_signal_handlers_disconnect_matched(c->data, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, this);
    }
    if (menu_server_ != nullptr)
        g_object_unref(menu_server_);
    if (menu_root_ != nullptr)
        g_object_unref(menu_root_);
    if (node_ != nullptr)
        g_dbus_node_info_unref(node_);
    // Sends the queued NewStatus and unregistration before this reference to the connection is
    // dropped.
    g_dbus_connection_flush(bus_, nullptr, nullptr, nullptr);
    g_object_unref(cancel_);
    g_object_unref(bus_);
}

void StatusNotifierItem::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                                 gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // ContextMenu's point on the screen.
    gint32 x = 0, y = 0;
    // Only ContextMenu carries two ints; Scroll sends (is) and XAyatanaSecondaryActivate (u), so
    // they are not read as (ii).
    if (g_strcmp0(method, "ContextMenu") == 0)
        g_variant_get(params, "(ii)", &x, &y);
    // The answer first: the host does not wait for the window.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (g_strcmp0(method, "Activate") == 0 || g_strcmp0(method, "SecondaryActivate") == 0 ||
        g_strcmp0(method, "XAyatanaSecondaryActivate") == 0) {
        if (item->handlers_.activate)
            item->handlers_.activate();
    }
    // A host that shows no exported menu (swaybar) asks for the program's
    // own at the point it gives; Scroll: nothing.
    if (g_strcmp0(method, "ContextMenu") == 0 && item->handlers_.context_menu)
        item->handlers_.context_menu(x, y);
}

GVariant* StatusNotifierItem::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    const std::string p = property;
    if (p == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (p == "Id")
        return g_variant_new_string(item->id_.c_str());
    if (p == "Title")
        return g_variant_new_string(item->title_.c_str());
    // Always Active while exported; the destructor's NewStatus Passive is the only other status
    // sent.
    if (p == "Status")
        return g_variant_new_string("Active");
    if (p == "IconName")
        return g_variant_new_string(item->icon_name_.c_str());
    if (p == "IconThemePath")
        return g_variant_new_string(item->icon_folder_.c_str());
    if (p == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);  // a left click is Activate
    if (p == "Menu")
        return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                             gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // Its signals first: a host that registers meanwhile is heard.
    item->follow_watcher(owner);
    // Registered by object path: the watcher takes this connection's name
    // with it.
    g_dbus_connection_call(item->bus_, owner, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", kPath), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, item->cancel_,
                           &StatusNotifierItem::on_register_reply, item);
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    item->follow_watcher("");
    // Bumping the count makes on_host_reply ignore a property read still pending from the watcher
    // that vanished.
    ++item->host_news_;
    item->set_state(false, false);
}

void StatusNotifierItem::follow_watcher(const std::string& owner) {
    if (host_signals_ != 0)
        g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
    if (properties_signal_ != 0)
        g_dbus_connection_signal_unsubscribe(bus_, properties_signal_);
    // Both old subscriptions are dropped first, so switching owners never leaves two handlers
    // subscribed at once.
    host_signals_ = properties_signal_ = 0;
    watcher_owner_ = owner;
    if (owner.empty())
        return;
    // From this owner only: a watcher that took the name later is followed
    // anew when it appears.
    host_signals_ = g_dbus_connection_signal_subscribe(
        bus_, owner.c_str(), kWatcherName, nullptr, "/StatusNotifierWatcher", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierItem::on_watcher_signal, this, nullptr);
    // The trailing kWatcherName filters on the signal's first argument, the interface name, so
    // only the watcher's own property changes arrive.
    properties_signal_ = g_dbus_connection_signal_subscribe(
        bus_, owner.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
        "/StatusNotifierWatcher", kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
        &StatusNotifierItem::on_watcher_signal, this, nullptr);
}

void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*,
                                           const gchar*, const gchar* signal, GVariant* params,
                                           gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
        ++item->host_news_;
        // Registration is unchanged; only host_ becomes true, and the news bump makes any pending
        // read stale.
        item->set_state(item->registered_, true);
    } else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) {
        // Another host may still be there: the watcher says.
        item->read_host();
    } else if (g_strcmp0(signal, "PropertiesChanged") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
        // Child 1 is the changed a{sv}, child 2 the invalidated names; the type check above
        // guarantees both.
        GVariant* changed = g_variant_get_child_value(params, 1);
        GVariant* invalidated = g_variant_get_child_value(params, 2);
        gboolean host = FALSE;
        // Only the array is freed below; its strings point into the variant.
        const gchar** gone = g_variant_get_strv(invalidated, nullptr);
        bool invalid = false;
        for (const gchar** g = gone; g != nullptr && *g != nullptr; ++g)
            invalid = invalid || g_strcmp0(*g, "IsStatusNotifierHostRegistered") == 0;
        g_free(gone);
        // A value that came with the signal wins; a bare invalidation costs a fresh read.
        if (g_variant_lookup(changed, "IsStatusNotifierHostRegistered", "b", &host)) {
            ++item->host_news_;
            item->set_state(item->registered_, host != FALSE);
        } else if (invalid) {
            item->read_host();
        }
        g_variant_unref(changed);
        g_variant_unref(invalidated);
    }
}

namespace {

// A property read's context: the item and the news number at the time of sending.
struct HostRead {
    StatusNotifierItem* item;
    unsigned news;
};

}  // namespace

void StatusNotifierItem::read_host() {
    if (watcher_owner_.empty())
        return;
    // The read takes the incremented number, so any news after sending makes its reply stale: sent
    // as 4, then HostRegistered makes 5, and the reply carrying 4 is ignored.
    auto* read = new HostRead{this, ++host_news_};
    g_dbus_connection_call(bus_, watcher_owner_.c_str(), "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, cancel_,
                           &StatusNotifierItem::on_host_reply, read);
}

void StatusNotifierItem::on_host_reply(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<HostRead> read(static_cast<HostRead*>(data));
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    // Cancelled: the item is gone.
    if (r == nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_clear_error(&err);
        return;
    }
    StatusNotifierItem* item = read->item;
    bool host = true;
    if (r == nullptr) {
        // A watcher that cannot tell is taken at its word that it shows
        // what it holds.
        LOG_INFO("tray: the tray watcher did not say whether a host is registered: %s",
                 err != nullptr ? err->message : "");
        g_clear_error(&err);
    } else {
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        // A value that is not a boolean also counts as a host being there.
        host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) ? g_variant_get_boolean(v) != FALSE
                                                               : true;
        g_variant_unref(v);
        g_variant_unref(r);
    }
    // Only the newest read may change the state.
    if (read->news == item->host_news_)
        item->set_state(item->registered_, host);
}

// self is the item, used only when the call was not cancelled.
void StatusNotifierItem::on_register_reply(GObject* source, GAsyncResult* res, gpointer self) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (r == nullptr) {
        // Cancelled: the item is gone, `self` with it.
        if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            LOG_ERROR("tray: the tray watcher refused the status notifier item: %s",
                      err != nullptr ? err->message : "");
            auto* item = static_cast<StatusNotifierItem*>(self);
            // Refused: not registered, the host knowledge kept.
            item->set_state(false, item->host_);
        }
        g_clear_error(&err);
        return;
    }
    g_variant_unref(r);
    // Held; shown once the watcher says a host is there.
    auto* item = static_cast<StatusNotifierItem*>(self);
    // Registered, yet reported only once the host read answers; read_host sends nothing when no
    // watcher is followed any more.
    item->registered_ = true;
    item->read_host();
}

void StatusNotifierItem::set_state(bool registered, bool host) {
    registered_ = registered;
    host_ = host;
    // 0 means not registered, 1 registered without a host, 2 shown; each value is logged only when
    // it differs from the last one logged.
    const int state = !registered ? 0 : (host ? 2 : 1);
    if (state != logged_) {
        logged_ = state;
        if (state == 2)
            LOG_INFO("tray: the status notifier item is shown by the desktop's tray");
        else if (state == 1)
            LOG_INFO("tray: the status notifier item is not shown (the tray watcher has no host)");
        else
            LOG_INFO("tray: the status notifier item is no longer shown (no tray watcher)");
    }
    // The handler hears every call, even when the state did not change.
    if (handlers_.shown)
        handlers_.shown(Shown());
}

}  // namespace uikit
