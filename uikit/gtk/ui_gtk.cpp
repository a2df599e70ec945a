#include "uikit/gtk/ui_gtk.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "uikit/picture_size.h"
#include "uikit/ui_container.h"
#include "uikit/ui_resource.h"
#include "utilities/util/util_log.h"

namespace uikit {

namespace {

GtkBackend* g_backend = nullptr;

// Xft.dpi of the X resources on the root window (xrdb), 0 when not set.
int xft_dpi_resource(GdkDisplay* d);

// What the backend keeps per window.
struct Native {
    WindowHandle h = kNoWindow;
    GtkWidget* win = nullptr;
    GtkWidget* fixed = nullptr;
    GtkWidget* area = nullptr;
    GtkWidget* entry = nullptr;
    // Over a multi-line edit: a text view in a scrolled window.
    GtkWidget* text_scroll = nullptr;
    GtkWidget* text = nullptr;
    CEditUI* editing = nullptr;
    bool syncing_entry = false;
    int last_scale = 1;
    // Where the window was last asked to be or last reported by the
    // display, in logical pixels: a move to the same place is asked for no
    // more (each request makes the window manager answer with a configure).
    bool placed = false;
    int x = 0, y = 0;
    // When the window was last mapped anew to bring it back above its owner
    // (g_get_monotonic_time), until it is there again; 0: not so. Under
    // sway it is there when sway gives it the keyboard (sway maps it then;
    // the X map comes before), elsewhere when the X server has mapped it.
    gint64 remapped_at = 0;
    bool back_when_focused = false;
};

Native* native_of(CWindowWnd* w) {
    return w != nullptr ? static_cast<Native*>(w->m_native) : nullptr;
}

CWindowWnd* window_of(Native* n) {
    return CWindowWnd::FromHandle(n->h);
}

int scale_of(Native* n) {
    return std::max(1, gtk_widget_get_scale_factor(n->win));
}

std::int64_t lparam_at(Native* n, double x, double y) {
    int s = scale_of(n);
    return make_lparam(static_cast<int>(std::lround(x * s)), static_cast<int>(std::lround(y * s)));
}

// ---- The kit's loop inside the GLib main context.

struct LoopSource {
    GSource base;
    gpointer tag;
};

gboolean source_prepare(GSource*, gint* timeout) {
    *timeout = MessageLoop::instance().NextTimerIn();
    return *timeout == 0;
}

gboolean source_check(GSource* s) {
    auto* ls = reinterpret_cast<LoopSource*>(s);
    if (g_source_query_unix_fd(s, ls->tag) & G_IO_IN)
        return TRUE;
    return MessageLoop::instance().NextTimerIn() == 0;
}

gboolean source_dispatch(GSource* s, GSourceFunc, gpointer efd_ptr) {
    auto* ls = reinterpret_cast<LoopSource*>(s);
    if (g_source_query_unix_fd(s, ls->tag) & G_IO_IN) {
        std::uint64_t v;
        ssize_t r = read(GPOINTER_TO_INT(efd_ptr), &v, sizeof v);
        (void)r;
    }
    MessageLoop::instance().Pump();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_source_funcs = {source_prepare, source_check, source_dispatch,
                               nullptr,        nullptr,      nullptr};

// ---- Input.

gboolean on_draw(GtkWidget*, cairo_t* cr, Native* n) {
    CWindowWnd* w = window_of(n);
    CPaintManagerUI* pm = w != nullptr ? w->GetPaintManager() : nullptr;
    if (pm == nullptr)
        return FALSE;
    int s = scale_of(n);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_scale(cr, 1.0 / s, 1.0 / s);
    Size sz = pm->GetClientSize();
    pm->TakeInvalid();
    pm->Render(cr, {0, 0, sz.cx, sz.cy});
    // A caption that changed its text (the node window's area) retitles.
    w->RefreshTitle();
    return TRUE;
}

bool on_caption(Native* n, CWindowWnd* w, Point pt) {
    CPaintManagerUI* pm = w->GetPaintManager();
    if (pm == nullptr)
        return false;
    Rect cap = pm->GetCaptionRect();
    if (cap.bottom <= 0 || pt.y >= pm->Scale(cap.bottom) || pt.y < pm->Scale(cap.top))
        return false;
    CControlUI* hit = pm->FindControl(pt);
    // Controls that take clicks (buttons, edits) keep them; the rest of the
    // caption drags.
    return hit == nullptr ||
           (dynamic_cast<CButtonUI*>(hit) == nullptr && dynamic_cast<CEditUI*>(hit) == nullptr);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* e, Native* n) {
    CWindowWnd* w = window_of(n);
    if (w == nullptr || e->button != 1)
        return FALSE;
    std::int64_t l = lparam_at(n, e->x, e->y);
    if (e->type == GDK_BUTTON_PRESS && w->IsWindowEnabled() &&
        on_caption(n, w, point_of_lparam(l))) {
        gtk_window_begin_move_drag(GTK_WINDOW(n->win), 1, static_cast<int>(e->x_root),
                                   static_cast<int>(e->y_root), e->time);
        return TRUE;
    }
    // A click on the kit's surface takes the keys back from a foreign native
    // child (the kit's own entry follows the kit's focus by itself).
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(n->win));
    if (e->type == GDK_BUTTON_PRESS && w->IsWindowEnabled() && focus != nullptr &&
        focus != n->area && focus != n->entry && focus != n->text)
        gtk_widget_grab_focus(n->area);
    if (e->type == GDK_BUTTON_PRESS) {
        w->SendMessage(WM_LBUTTONDOWN, 1, l);
    } else if (e->type == GDK_2BUTTON_PRESS) {
        w->SendMessage(WM_LBUTTONDBLCLK, 1, l);
    }
    return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* e, Native* n) {
    CWindowWnd* w = window_of(n);
    if (w == nullptr)
        return FALSE;
    std::int64_t l = lparam_at(n, e->x, e->y);
    if (e->button == 1)
        w->SendMessage(WM_LBUTTONUP, 0, l);
    if (e->button == 3)
        w->SendMessage(WM_RBUTTONUP, 0, l);
    return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, Native* n) {
    if (CWindowWnd* w = window_of(n))
        w->SendMessage(WM_MOUSEMOVE, 0, lparam_at(n, e->x, e->y));
    return TRUE;
}

gboolean on_leave(GtkWidget*, GdkEventCrossing* e, Native* n) {
    if (e->mode != GDK_CROSSING_NORMAL)
        return FALSE;
    if (CWindowWnd* w = window_of(n))
        w->SendMessage(WM_MOUSELEAVE, 0, 0);
    return FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, Native* n) {
    CWindowWnd* w = window_of(n);
    if (w == nullptr)
        return FALSE;
    int delta = 0;
    if (e->direction == GDK_SCROLL_UP)
        delta = 120;
    if (e->direction == GDK_SCROLL_DOWN)
        delta = -120;
    if (e->direction == GDK_SCROLL_SMOOTH)
        delta = static_cast<int>(-e->delta_y * 120);
    if (delta == 0)
        return FALSE;
    std::int64_t wparam =
        static_cast<std::int64_t>(static_cast<std::uint32_t>(delta & 0xFFFF) << 16);
    w->SendMessage(WM_MOUSEWHEEL, wparam, lparam_at(n, e->x, e->y));
    return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, Native* n) {
    CWindowWnd* w = window_of(n);
    // Keys belong to the kit only while its own surface has the focus; a
    // native child (the kit's entry, the web view, anything placed with
    // PlaceChild) takes its keys through GTK.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(n->win));
    if (w == nullptr)
        return FALSE;
    std::int64_t mods = ((e->state & GDK_SHIFT_MASK) != 0 ? KEYMOD_SHIFT : 0) |
                        ((e->state & GDK_CONTROL_MASK) != 0 ? KEYMOD_CONTROL : 0);
    if (focus != nullptr && focus != n->area) {
        // Over the kit's own editors Tab, Shift-Tab and Escape still belong
        // to the window (focus order, cancel): no tab character is typed.
        // Over any other child (the web view, which keeps every key it is
        // given) Escape does: the window closes wherever the focus is in it.
        bool own_editor = focus == n->entry || focus == n->text;
        bool window_key = e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_ISO_Left_Tab ||
                          e->keyval == GDK_KEY_KP_Tab || e->keyval == GDK_KEY_Escape;
        if (!(own_editor && window_key) && e->keyval != GDK_KEY_Escape)
            return FALSE;
        w->SendMessage(WM_KEYDOWN, e->keyval == GDK_KEY_KP_Tab ? GDK_KEY_Tab : e->keyval, mods);
        return TRUE;
    }
    // The key may close the window (and free n) before its character.
    const WindowHandle h = n->h;
    w->SendMessage(WM_KEYDOWN, e->keyval == GDK_KEY_KP_Tab ? GDK_KEY_Tab : e->keyval, mods);
    if (CWindowWnd::FromHandle(h) != w)
        return TRUE;
    guint32 cp = gdk_keyval_to_unicode(e->keyval);
    if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter)
        cp = '\r';
    if (e->keyval == GDK_KEY_BackSpace)
        cp = '\b';
    if (e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_ISO_Left_Tab ||
        e->keyval == GDK_KEY_KP_Tab || e->keyval == GDK_KEY_Escape)
        cp = 0;
    if (cp != 0)
        w->SendMessage(WM_CHAR, cp, 0);
    return TRUE;
}

gboolean on_map(GtkWidget*, GdkEvent*, Native* n) {
    // A pop-up mapped anew is there again: the requests of the click that
    // raised its owner (its focus-in, its button) came before this.
    if (!n->back_when_focused)
        n->remapped_at = 0;
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, Native* n) {
    // A pop-up mapped anew that has the keyboard is there again.
    n->remapped_at = 0;
    // The desktop activated the owner of a running modal pop-up (a window
    // manager that does not keep modal dialogs in front, a task switcher, a
    // click under sway): the pop-up comes back with the keyboard, so that
    // nothing typed is lost.
    if (CWindowWnd* w = window_of(n); w != nullptr && !w->IsWindowEnabled())
        w->BringModalForward();
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, Native* n) {
    // The window manager's close: the kit's close with 0.
    if (CWindowWnd* w = window_of(n)) {
        if (w->IsWindowEnabled())
            w->PostMessage(WM_CLOSE, 0);
    }
    return TRUE;
}

void on_scale_changed(GObject*, GParamSpec*, Native* n) {
    CWindowWnd* w = window_of(n);
    int s = scale_of(n);
    if (w == nullptr || s == n->last_scale)
        return;
    // The monitor's scale is the kit's DPI; GTK's own scaling of the surface
    // is undone when drawing, so the two are never applied together.
    Rect rc = w->GetWindowRect();
    Rect suggested{rc.left * s / n->last_scale, rc.top * s / n->last_scale,
                   rc.left * s / n->last_scale + rc.width() * s / n->last_scale,
                   rc.top * s / n->last_scale + rc.height() * s / n->last_scale};
    n->last_scale = s;
    GdkScreen* screen = gtk_widget_get_screen(n->win);
    double resolution = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
    int dpi = effective_dpi(s, resolution, xft_dpi_resource(gtk_widget_get_display(n->win)));
    w->SendMessage(WM_DPICHANGED, dpi | (dpi << 16), reinterpret_cast<std::int64_t>(&suggested));
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, Native* n) {
    CWindowWnd* w = window_of(n);
    if (w == nullptr)
        return FALSE;
    // Where the window manager put the window is where it is: the kit
    // follows (a drag on the caption, the manager's placement) and never
    // moves it back, which with a late event for an older place would make
    // the window jump between the two for as long as it is open.
    int s = scale_of(n);
    n->placed = true;
    n->x = e->x;
    n->y = e->y;
    Rect rc = w->GetWindowRect();
    if (e->x * s != rc.left || e->y * s != rc.top)
        w->WindowMoved({e->x * s, e->y * s});
    return FALSE;
}

void on_entry_changed(GtkEditable*, Native* n) {
    if (n->syncing_entry || n->editing == nullptr)
        return;
    n->editing->UserSetText(gtk_entry_get_text(GTK_ENTRY(n->entry)));
}

void on_text_changed(GtkTextBuffer* buffer, Native* n) {
    if (n->syncing_entry || n->editing == nullptr)
        return;
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* t = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    n->editing->UserSetText(t != nullptr ? t : "");
    g_free(t);
}

void on_entry_activate(GtkEntry*, Native* n) {
    if (CWindowWnd* w = window_of(n))
        w->SendMessage(WM_CHAR, '\r', 0);
}

// The session bus address of a process that has none: an address no bus
// is reached at, so that nothing asks for one to be started.
constexpr const char* kNoSessionBus = "disabled:";

// Whether the session has a bus: its address is set, or the user's runtime
// folder holds one's socket. Where neither is there, GIO asked for the
// session bus would start one of its own (dbus-launch), left running for
// the user after the program ends: nothing here asks then, nor is GTK's
// accessibility bridge let ask (libdbus starts one the same way).
bool session_bus_known() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return g_strcmp0(address, kNoSessionBus) != 0;
    gchar* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
    const bool have = g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
    return have;
}

}  // namespace

bool GtkBackend::SetDefaultIcon(const std::vector<std::string>& images) {
    GList* list = nullptr;
    for (const std::string& bytes : images) {
        // The one bounded road of every picture's bytes.
        if (GdkPixbuf* pixbuf = decode_pixbuf(bytes))
            list = g_list_append(list, pixbuf);
    }
    if (list == nullptr)
        return false;
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
    return true;
}

bool GtkBackend::Init() {
    if (g_backend != nullptr)
        return true;
    // The layouts' font names resolve before GTK's first text.
    install_font_aliases();
    // X11 only, on a Wayland session through XWayland: the kit places its
    // windows and pop-ups itself, which Wayland leaves to the compositor.
    gdk_set_allowed_backends("x11");
    // Without a session bus, GTK (its accessibility bridge, the web view's
    // drag and drop), the web view and GIO would each start a session bus
    // daemon looking for one (dbus-launch), left running for the user: the
    // process and its children get an address no bus is reached at, and no
    // accessibility bridge (its bus is found through the session bus).
    if (!session_bus_known()) {
        g_setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, TRUE);
        if (g_getenv("AT_SPI_BUS_ADDRESS") == nullptr)
            g_setenv("NO_AT_BRIDGE", "1", FALSE);
        LOG_INFO(
            "no session bus: none is started (no accessibility bridge, tray watcher or "
            "notifications)");
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        LOG_ERROR("no display: the interface cannot start");
        return false;
    }
    g_backend = new GtkBackend;
    g_backend->efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    GSource* s = g_source_new(&g_source_funcs, sizeof(LoopSource));
    reinterpret_cast<LoopSource*>(s)->tag = g_source_add_unix_fd(s, g_backend->efd_, G_IO_IN);
    g_source_set_callback(s, nullptr, GINT_TO_POINTER(g_backend->efd_), nullptr);
    g_source_set_can_recurse(s, TRUE);
    g_source_attach(s, nullptr);
    g_source_unref(s);
    MessageLoop::instance().BindToCurrentThread();
    MessageLoop::instance().SetBackend(g_backend);
    return true;
}

GtkBackend* GtkBackend::Get() {
    return g_backend;
}

int effective_dpi(int scale, double resolution, int xft_dpi) {
    scale = std::max(1, scale);
    // GDK reports 96 also when no XSETTINGS daemon gives a resolution, so
    // the X resource (a desktop that sets only xrdb) wins when it is larger.
    int gdk_dpi = resolution > 0 ? static_cast<int>(std::lround(resolution * scale)) : 96 * scale;
    return std::max(gdk_dpi, xft_dpi);
}

namespace {

int xft_dpi_resource(GdkDisplay* d) {
    GdkScreen* screen = gdk_display_get_default_screen(d);
    GdkWindow* root = screen != nullptr ? gdk_screen_get_root_window(screen) : nullptr;
    if (root == nullptr)
        return 0;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(root, gdk_atom_intern_static_string("RESOURCE_MANAGER"),
                          gdk_atom_intern_static_string("STRING"), 0, 1 << 20, FALSE, &type,
                          &format, &length, &data) ||
        data == nullptr) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    g_free(data);
    int dpi = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key != "Xft.dpi" && key != "*dpi" && key != "Xft*dpi")
            continue;
        double v = g_ascii_strtod(line.c_str() + colon + 1, nullptr);
        if (v > 0 && v < 10000)
            dpi = static_cast<int>(std::lround(v));
    }
    return dpi;
}

}  // namespace

int GtkBackend::ScreenDpi() const {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr)
        return 96;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (m == nullptr)
        m = gdk_display_get_monitor(d, 0);
    int scale = m != nullptr ? gdk_monitor_get_scale_factor(m) : 1;
    GdkScreen* screen = gdk_display_get_default_screen(d);
    double resolution = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
    return effective_dpi(scale, resolution, xft_dpi_resource(d));
}

void GtkBackend::CreateNative(CWindowWnd* window) {
    auto* n = new Native;
    n->h = window->GetHWND();
    n->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(n->win), FALSE);
    gtk_window_set_title(GTK_WINDOW(n->win), window->GetTitle().c_str());
    gtk_window_set_role(GTK_WINDOW(n->win), window->GetWindowClassName().c_str());
    // The kit's windows have the size their layout gives: announced as fixed
    // (equal least and largest size), so that a tiling manager floats them
    // instead of stretching them.
    gtk_window_set_resizable(GTK_WINDOW(n->win), FALSE);
    gtk_widget_set_app_paintable(n->win, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(n->win);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(n->win, rgba);
    if (CWindowWnd* owner = CWindowWnd::FromHandle(window->GetOwner())) {
        if (Native* on = native_of(owner)) {
            // A pop-up of its owner: a dialog transient for it, which
            // window managers keep above the owner and float.
            gtk_window_set_transient_for(GTK_WINDOW(n->win), GTK_WINDOW(on->win));
            gtk_window_set_type_hint(GTK_WINDOW(n->win), GDK_WINDOW_TYPE_HINT_DIALOG);
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(n->win), TRUE);
        }
    }
    if ((window->GetExStyle() & WS_EX_TOPMOST) != 0)
        gtk_window_set_keep_above(GTK_WINDOW(n->win), TRUE);
    n->fixed = gtk_fixed_new();
    n->area = gtk_drawing_area_new();
    gtk_widget_add_events(n->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                       GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK |
                                       GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                       GDK_KEY_PRESS_MASK);
    gtk_widget_set_can_focus(n->area, TRUE);
    gtk_fixed_put(GTK_FIXED(n->fixed), n->area, 0, 0);
    gtk_container_add(GTK_CONTAINER(n->win), n->fixed);
    g_signal_connect(n->area, "draw", G_CALLBACK(on_draw), n);
    g_signal_connect(n->area, "button-press-event", G_CALLBACK(on_button_press), n);
    g_signal_connect(n->area, "button-release-event", G_CALLBACK(on_button_release), n);
    g_signal_connect(n->area, "motion-notify-event", G_CALLBACK(on_motion), n);
    g_signal_connect(n->area, "leave-notify-event", G_CALLBACK(on_leave), n);
    g_signal_connect(n->area, "scroll-event", G_CALLBACK(on_scroll), n);
    g_signal_connect(n->win, "key-press-event", G_CALLBACK(on_key), n);
    g_signal_connect(n->win, "focus-in-event", G_CALLBACK(on_focus_in), n);
    g_signal_connect(n->win, "map-event", G_CALLBACK(on_map), n);
    g_signal_connect(n->win, "delete-event", G_CALLBACK(on_delete), n);
    g_signal_connect(n->win, "configure-event", G_CALLBACK(on_configure), n);
    g_signal_connect(n->win, "notify::scale-factor", G_CALLBACK(on_scale_changed), n);
    n->last_scale = scale_of(n);
    gtk_widget_show(n->fixed);
    gtk_widget_show(n->area);
    window->m_native = n;
}

void GtkBackend::DestroyNative(CWindowWnd* window) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    window->m_native = nullptr;
    g_signal_handlers_disconnect_matched(n->win, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, n);
    g_signal_handlers_disconnect_matched(n->area, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, n);
    if (n->entry != nullptr)
        g_signal_handlers_disconnect_matched(n->entry, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             n);
    if (n->text != nullptr)
        g_signal_handlers_disconnect_matched(gtk_text_view_get_buffer(GTK_TEXT_VIEW(n->text)),
                                             G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, n);
    gtk_widget_destroy(n->win);
    delete n;
}

void GtkBackend::ShowNative(CWindowWnd* window, bool show) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    if (show) {
        // Placed before it is mapped (CenterWindow, MoveWindow): the first
        // map is at the kit's position, asked for as the program's own.
        gtk_widget_show(n->win);
        gtk_window_deiconify(GTK_WINDOW(n->win));
    } else {
        gtk_widget_hide(n->win);
    }
}

void GtkBackend::MoveNative(CWindowWnd* window, const Rect& rc) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    int s = scale_of(n);
    gtk_widget_set_size_request(n->area, std::max(1, rc.width() / s), std::max(1, rc.height() / s));
    gtk_window_resize(GTK_WINDOW(n->win), std::max(1, rc.width() / s),
                      std::max(1, rc.height() / s));
    if (!n->placed || n->x != rc.left / s || n->y != rc.top / s) {
        n->placed = true;
        n->x = rc.left / s;
        n->y = rc.top / s;
        gtk_window_move(GTK_WINDOW(n->win), n->x, n->y);
    }
    if (n->editing != nullptr)
        FocusChanged(window, n->editing);
}

void GtkBackend::InvalidateNative(CWindowWnd* window, const Rect& rc) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    int s = scale_of(n);
    gtk_widget_queue_draw_area(n->area, rc.left / s, rc.top / s, (rc.width() + s - 1) / s + 1,
                               (rc.height() + s - 1) / s + 1);
}

void GtkBackend::MinimizeNative(CWindowWnd* window) {
    if (Native* n = native_of(window))
        gtk_window_iconify(GTK_WINDOW(n->win));
}

bool GtkBackend::IsIconicNative(CWindowWnd* window) {
    Native* n = native_of(window);
    GdkWindow* gw = n != nullptr ? gtk_widget_get_window(n->win) : nullptr;
    // GDK follows the window manager's WM_STATE and _NET_WM_STATE_HIDDEN.
    return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

namespace {

// The program behind the Wayland display the session names (the peer of
// its socket), by its process name; empty when there is none or it cannot
// be told.
std::string wayland_compositor() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0')
        return {};
    std::string path = name;
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0')
            return {};
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path)
        return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool known = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0;
    close(fd);
    if (!known)
        return {};
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(peer.pid) + "/comm"), comm);
    return comm;
}

}  // namespace

bool GtkBackend::DesktopMinimisesNative(std::string* why) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return true;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // A window manager is the X client that redirects the root window's
    // map requests (ICCCM); without one nothing minimises.
    XWindowAttributes root{};
    if (XGetWindowAttributes(x, DefaultRootWindow(x), &root) == 0 ||
        (root.all_event_masks & SubstructureRedirectMask) == 0) {
        *why = "no window manager runs";
        return false;
    }
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const char* wm = gdk_x11_screen_get_window_manager_name(screen);
    const std::string wm_name = wm != nullptr ? wm : "";
    // A manager without the check window of the desktop's hints is an
    // ICCCM one, which minimises on WM_CHANGE_STATE; one that has it says
    // whether it hides windows.
    if (wm_name != "unknown" &&
        !gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"))) {
        *why = "the window manager " + wm_name + " has no hidden state";
        return false;
    }
    // XWayland's manager is the Wayland compositor's own; wlroots declares
    // the hidden state for every compositor it serves, sway among them,
    // which has no minimising and leaves the window as it was.
    if (wm_name == "wlroots wm" && wayland_compositor() == "sway") {
        *why = "the Wayland compositor sway has no minimising";
        return false;
    }
    return true;
}

void GtkBackend::EnableNative(CWindowWnd* window, bool enabled) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    // The kit drops input to its own surface itself; the native children
    // (entry, web view, placed widgets) are made insensitive.
    GList* kids = gtk_container_get_children(GTK_CONTAINER(n->fixed));
    for (GList* l = kids; l != nullptr; l = l->next) {
        if (l->data != n->area)
            gtk_widget_set_sensitive(GTK_WIDGET(l->data), enabled);
    }
    g_list_free(kids);
    if (!enabled) {
        gtk_widget_grab_focus(n->area);
    } else if (n->editing != nullptr) {
        // Typing goes on in the edit that had the focus before.
        FocusChanged(window, n->editing);
    }
}

void GtkBackend::ForegroundNative(CWindowWnd* window) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    // The time of the event that asked for it, else the server's now: a
    // window manager that prevents focus stealing lets a window shown for
    // the user's own action take the focus.
    guint32 t = gtk_get_current_event_time();
    GdkWindow* gw = gtk_widget_get_window(n->win);
    if (t == GDK_CURRENT_TIME && gw != nullptr && GDK_IS_X11_WINDOW(gw))
        t = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(n->win), t);
}

namespace {

// A pop-up being mapped anew is not mapped again before it is there again
// (the click that raised its owner gives the owner a focus-in and a button,
// two requests), or this long where that is never seen.
constexpr gint64 kRemapSettleUs = 2000000;
// How long the desktop has to give the keyboard to a pop-up it was asked to
// activate before the kit takes the request as refused and maps the pop-ups
// anew.
constexpr guint kActivationAnswerMs = 1000;

// Whether the desktop activates a window that asks for it
// (_NET_ACTIVE_WINDOW). sway's XWayland manager takes the request as a
// wish: by default (focus_on_window_activation urgent) it only marks the
// window urgent, and a click on the owner has raised the owner over its
// pop-up. sway does place a window it maps on top and give it the keyboard.
bool desktop_activates_on_request() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return true;
    const char* wm =
        gdk_x11_screen_get_window_manager_name(gdk_display_get_default_screen(display));
    return wm == nullptr || std::string(wm) != "wlroots wm" || wayland_compositor() != "sway";
}

// The window is being mapped anew: asked a moment ago, not mapped yet.
bool being_mapped_anew(const Native* n) {
    return n->remapped_at != 0 && g_get_monotonic_time() - n->remapped_at < kRemapSettleUs;
}

// The pop-up is on its way back: being mapped anew.
bool on_its_way(CWindowWnd* w) {
    const Native* n = native_of(w);
    return n != nullptr && being_mapped_anew(n);
}

Window x_window_of(Native* n) {
    GdkWindow* gw = n != nullptr ? gtk_widget_get_window(n->win) : nullptr;
    return gw != nullptr && GDK_IS_X11_WINDOW(gw) ? GDK_WINDOW_XID(gw) : 0;
}

// The first of the pop-ups (outermost first) that does not lie above the
// owner and the pop-ups before it in the X server's stacking now (a round
// trip), or popups.size() where each does. sway's X window manager restacks
// the X windows as the compositor raises them, so the order is sway's.
// Only top-level windows are judged: where a manager puts frames between
// them and the root, each counts as in place.
std::size_t first_below(CWindowWnd* owner, const std::vector<CWindowWnd*>& popups) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return popups.size();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &kids, &count) == 0)
        return popups.size();
    const auto at = [&](CWindowWnd* w) {
        const Window xw = x_window_of(native_of(w));
        for (unsigned int i = 0; xw != 0 && i < count; ++i)
            if (kids[i] == xw)
                return static_cast<long>(i);
        return -1L;
    };
    std::size_t first = popups.size();
    long below = at(owner);
    for (std::size_t i = 0; below >= 0 && i < popups.size(); ++i) {
        const long here = at(popups[i]);
        if (here < 0)
            break;
        if (here < below) {
            first = i;
            break;
        }
        below = here;
    }
    if (kids != nullptr)
        XFree(kids);
    return first;
}

// The X server's input focus now (a round trip), not GTK's idea of it,
// which may wait in events not read yet.
Window x_focus() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return 0;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    return focus;
}

// The pop-ups (outermost first) are unmapped and mapped again at the place
// the kit gave them: the compositor stacks each on top as it maps it and
// gives the last the keyboard. The window keeps all else: its title,
// transient-for, modal hint (GDK sets it again from its own state at the
// map), and its kit and GTK focus (the edit that had the keys has them
// again). back_when_focused: each counts as there again when it has the
// keyboard (sway), not when the X server has mapped it.
void map_anew(const std::vector<WindowHandle>& popups, bool back_when_focused) {
    for (WindowHandle h : popups) {
        Native* n = native_of(CWindowWnd::FromHandle(h));
        if (n == nullptr || !gtk_widget_get_visible(n->win))
            continue;
        n->remapped_at = g_get_monotonic_time();
        n->back_when_focused = back_when_focused;
        gtk_widget_hide(n->win);
        // GTK forgets a hidden window's place: asked for again.
        if (n->placed)
            gtk_window_move(GTK_WINDOW(n->win), n->x, n->y);
        gtk_widget_show(n->win);
    }
}

// What is checked once the desktop had its time to answer an activation.
struct ActivationCheck {
    std::vector<WindowHandle> popups;
    WindowHandle owner = kNoWindow;
};

gboolean check_activation(gpointer data) {
    std::unique_ptr<ActivationCheck> c(static_cast<ActivationCheck*>(data));
    CWindowWnd* owner = CWindowWnd::FromHandle(c->owner);
    Native* inner = native_of(CWindowWnd::FromHandle(c->popups.back()));
    if (owner == nullptr || owner->IsWindowEnabled() || inner == nullptr ||
        !gtk_widget_get_visible(inner->win) || being_mapped_anew(inner))
        return G_SOURCE_REMOVE;
    // The request was refused where the owner kept the keyboard.
    const Window focus = x_focus();
    if (focus != 0 && focus == x_window_of(native_of(owner))) {
        LOG_INFO("the desktop did not activate the modal window: it is mapped anew");
        map_anew(c->popups, false);
    }
    return G_SOURCE_REMOVE;
}

// A round of pop-ups mapped anew is looked at once more when the compositor
// is done with it: a raise of the owner that came while they were on their
// way (the click's own raise and the pointer's focus, from two events) may
// have left an outer one below the owner, and no event the kit reads then
// says so. At most kRemapRoundsMax rounds in kRemapRoundsSpanUs, so that a
// desktop that keeps raising the owner is not answered without end.
constexpr guint kRemapLookMs = 300;
constexpr int kRemapRoundsMax = 3;
constexpr gint64 kRemapRoundsSpanUs = 5000000;

struct RemapLook {
    guint source = 0;
    WindowHandle owner = kNoWindow;
    std::vector<WindowHandle> popups;
    int rounds = 0;
    gint64 first_round_at = 0;
};
RemapLook g_remap_look;

gboolean look_at_remap(gpointer);

// The round kept is looked at kRemapLookMs from now.
void look_again_later() {
    if (g_remap_look.source != 0)
        g_source_remove(g_remap_look.source);
    g_remap_look.source = g_timeout_add(kRemapLookMs, look_at_remap, nullptr);
}

void look_at_remap_later(WindowHandle owner, std::vector<WindowHandle> popups) {
    g_remap_look.owner = owner;
    g_remap_look.popups = std::move(popups);
    look_again_later();
}

gboolean look_at_remap(gpointer) {
    g_remap_look.source = 0;
    CWindowWnd* owner = CWindowWnd::FromHandle(g_remap_look.owner);
    if (owner == nullptr || owner->IsWindowEnabled())
        return G_SOURCE_REMOVE;
    std::vector<CWindowWnd*> popups;
    for (WindowHandle h : g_remap_look.popups) {
        CWindowWnd* w = CWindowWnd::FromHandle(h);
        // Closed or hidden meanwhile: the round is over.
        if (w == nullptr || !w->IsWindowVisible())
            return G_SOURCE_REMOVE;
        popups.push_back(w);
    }
    // Not all back yet: looked at once they are.
    if (std::any_of(popups.begin(), popups.end(), on_its_way)) {
        look_again_later();
        return G_SOURCE_REMOVE;
    }
    const std::size_t first = first_below(owner, popups);
    if (first == popups.size())
        return G_SOURCE_REMOVE;
    const gint64 now = g_get_monotonic_time();
    if (now - g_remap_look.first_round_at > kRemapRoundsSpanUs) {
        g_remap_look.first_round_at = now;
        g_remap_look.rounds = 0;
    }
    if (g_remap_look.rounds >= kRemapRoundsMax) {
        LOG_INFO("the desktop keeps raising the owner of the modal window: left as it is");
        return G_SOURCE_REMOVE;
    }
    ++g_remap_look.rounds;
    LOG_INFO("the desktop raised the owner of the modal window over it: it is mapped anew");
    const std::vector<WindowHandle>& handles = g_remap_look.popups;
    map_anew({handles.begin() + static_cast<std::ptrdiff_t>(first), handles.end()}, true);
    look_again_later();
    return G_SOURCE_REMOVE;
}

}  // namespace

void GtkBackend::ModalForwardNative(const std::vector<CWindowWnd*>& popups) {
    if (popups.empty())
        return;
    Native* inner = native_of(popups.back());
    if (inner == nullptr)
        return;
    std::vector<WindowHandle> handles;
    for (CWindowWnd* w : popups)
        handles.push_back(w->GetHWND());
    if (!desktop_activates_on_request()) {
        // The pop-ups being mapped anew already come back above what is
        // there now: the requests that follow the same click (its focus-in,
        // its button) wait for them. The owner raised again meanwhile (the
        // compositor focuses it once more while they are mapped) has the
        // others mapped anew, from the outermost of them on, so that no
        // outer pop-up stays below it.
        std::size_t first = 0;
        while (first < popups.size() && on_its_way(popups[first]))
            ++first;
        if (first == popups.size())
            return;
        const bool under_way =
            first > 0 || std::any_of(popups.begin() + static_cast<std::ptrdiff_t>(first),
                                     popups.end(), on_its_way);
        // With none under way, the innermost pop-up that has the keyboard
        // is on top (the compositor raises the window it focuses), and the
        // outer ones are in place where each lies above the one before
        // (input that came past the compositor, XTEST, changes neither).
        const WindowHandle owner = popups.front()->GetOwner();
        if (!under_way) {
            const Window focus = x_focus();
            if (focus != 0 && focus == x_window_of(inner) &&
                first_below(CWindowWnd::FromHandle(owner), popups) == popups.size())
                return;
        }
        map_anew({handles.begin() + static_cast<std::ptrdiff_t>(first), handles.end()}, true);
        look_at_remap_later(owner, std::move(handles));
        return;
    }
    // Being mapped anew already: the request that follows the same click
    // (its focus-in, its button) waits for it.
    if (being_mapped_anew(inner))
        return;
    ForegroundNative(popups.back());
    // Where the desktop keeps the keyboard on the owner after all, the
    // pop-ups are mapped anew.
    auto* check = new ActivationCheck;
    check->popups = std::move(handles);
    check->owner = popups.front()->GetOwner();
    g_timeout_add(kActivationAnswerMs, check_activation, check);
}

void GtkBackend::ModalNative(CWindowWnd* window) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    // Only the window manager's hint (_NET_WM_STATE_MODAL on a dialog
    // transient for the owner), not GTK's modality: its grab would take the
    // input of every other window of the program as well, the web pages'
    // own pop-up windows (a payment page) and the tray icon among them. The
    // kit keeps the owner from input itself (EnableWindow) and brings the
    // pop-up forward when the owner is clicked or activated. Realized first:
    // GTK sets the hint from its own modal flag when it realizes a window.
    gtk_widget_realize(n->win);
    if (GdkWindow* gw = gtk_widget_get_window(n->win))
        gdk_window_set_modal_hint(gw, TRUE);
}

void GtkBackend::TitleNative(CWindowWnd* window) {
    if (Native* n = native_of(window))
        gtk_window_set_title(GTK_WINDOW(n->win), window->GetTitle().c_str());
}

bool GtkBackend::IsActiveNative(CWindowWnd* window) {
    Native* n = native_of(window);
    return n != nullptr && gtk_window_is_active(GTK_WINDOW(n->win));
}

void GtkBackend::HoverChanged(CWindowWnd* window, CControlUI* hover) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    const char* name = "default";
    if (hover != nullptr && hover->GetCursor() == CURSOR_HAND)
        name = "pointer";
    if (hover != nullptr && hover->GetCursor() == CURSOR_IBEAM)
        name = "text";
    if (GdkWindow* gw = gtk_widget_get_window(n->area)) {
        GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), name);
        gdk_window_set_cursor(gw, c);
        if (c != nullptr)
            g_object_unref(c);
    }
    const std::string tip = hover != nullptr ? hover->GetToolTip() : std::string();
    gtk_widget_set_tooltip_text(n->area, tip.empty() ? nullptr : tip.c_str());
}

// Gives a native editor over an edit control the edit's look: no background
// of its own (the skin's edit shows through), the edit's text colour for text
// and caret, its font and left text padding. Without it the theme's dark
// text lands on the skin's dark edit. No transition: the theme's starts from its
// own look, so an editor reached by Tab came up in the theme's dark text and
// faded into the edit's.
void style_native_editor(GtkWidget* widget, CEditUI* edit, int scale) {
    CPaintManagerUI* pm = edit->GetManager();
    if (pm == nullptr)
        return;
    Color c = edit->GetTextColor();
    if (c == 0)
        c = pm->GetDefaultTextColor();
    const FontSpec f = pm->GetFont(edit->GetFont());
    char rgba[64];
    std::snprintf(rgba, sizeof rgba, "rgba(%u,%u,%u,%.3f)", (c >> 16) & 0xFFu, (c >> 8) & 0xFFu,
                  c & 0xFFu, ((c >> 24) & 0xFFu) / 255.0);
    std::string face = f.face;
    face.erase(std::remove(face.begin(), face.end(), '"'), face.end());
    const std::string css =
        std::string(
            "entry, textview, textview text, scrolledwindow { background: none; "
            "background-color: transparent; border: none; box-shadow: none; "
            "outline: none; min-height: 0; transition: none; color: ") +
        rgba + "; caret-color: " + rgba + "; font-family: \"" + face +
        "\"; font-size: " + std::to_string(std::max(1, f.size / scale)) +
        "px; font-weight: " + (f.bold ? "bold" : "normal") + "; } entry { padding: 0 " +
        std::to_string(std::max(0, pm->Scale(edit->GetTextPadding().left) / scale)) + "px; }";
    auto* provider =
        static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), "kit-edit-style"));
    if (provider == nullptr) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_set_data_full(G_OBJECT(widget), "kit-edit-style", provider, g_object_unref);
    }
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    if (GTK_IS_TEXT_VIEW(widget)) {
        const Rect& pad = edit->GetTextPadding();
        GtkTextView* view = GTK_TEXT_VIEW(widget);
        gtk_text_view_set_left_margin(view, std::max(0, pm->Scale(pad.left) / scale));
        gtk_text_view_set_right_margin(view, std::max(0, pm->Scale(pad.right) / scale));
        gtk_text_view_set_top_margin(view, std::max(0, pm->Scale(pad.top) / scale));
        gtk_text_view_set_bottom_margin(view, std::max(0, pm->Scale(pad.bottom) / scale));
    }
}

void GtkBackend::FocusChanged(CWindowWnd* window, CControlUI* focus) {
    Native* n = native_of(window);
    if (n == nullptr)
        return;
    auto* edit = dynamic_cast<CEditUI*>(focus);
    if (edit == nullptr || edit->IsReadOnly()) {
        n->editing = nullptr;
        if (n->entry != nullptr)
            gtk_widget_hide(n->entry);
        if (n->text_scroll != nullptr)
            gtk_widget_hide(n->text_scroll);
        gtk_widget_grab_focus(n->area);
        return;
    }
    int s = scale_of(n);
    const Rect& rc = edit->GetPos();
    if (edit->IsMultiLine()) {
        if (n->entry != nullptr)
            gtk_widget_hide(n->entry);
        if (n->text == nullptr) {
            n->text_scroll = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(n->text_scroll), GTK_POLICY_NEVER,
                                           GTK_POLICY_AUTOMATIC);
            n->text = gtk_text_view_new();
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(n->text), GTK_WRAP_WORD_CHAR);
            gtk_container_add(GTK_CONTAINER(n->text_scroll), n->text);
            g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(n->text)), "changed",
                             G_CALLBACK(on_text_changed), n);
            gtk_fixed_put(GTK_FIXED(n->fixed), n->text_scroll, 0, 0);
            gtk_widget_set_sensitive(n->text_scroll, window->IsWindowEnabled());
            gtk_widget_show(n->text);
        }
        n->editing = edit;
        style_native_editor(n->text, edit, s);
        style_native_editor(n->text_scroll, edit, s);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(n->text));
        n->syncing_entry = true;
        gtk_text_buffer_set_text(buffer, edit->GetText().c_str(), -1);
        n->syncing_entry = false;
        gtk_fixed_move(GTK_FIXED(n->fixed), n->text_scroll, rc.left / s, rc.top / s);
        gtk_widget_set_size_request(n->text_scroll, std::max(1, rc.width() / s),
                                    std::max(1, rc.height() / s));
        gtk_widget_show(n->text_scroll);
        gtk_widget_grab_focus(n->text);
        return;
    }
    if (n->text_scroll != nullptr)
        gtk_widget_hide(n->text_scroll);
    if (n->entry == nullptr) {
        n->entry = gtk_entry_new();
        gtk_entry_set_has_frame(GTK_ENTRY(n->entry), FALSE);
        g_signal_connect(n->entry, "changed", G_CALLBACK(on_entry_changed), n);
        g_signal_connect(n->entry, "activate", G_CALLBACK(on_entry_activate), n);
        gtk_fixed_put(GTK_FIXED(n->fixed), n->entry, 0, 0);
        gtk_widget_set_sensitive(n->entry, window->IsWindowEnabled());
    }
    n->editing = edit;
    style_native_editor(n->entry, edit, s);
    n->syncing_entry = true;
    // The kit draws the prompt below the entry while the text is empty.
    gtk_entry_set_placeholder_text(GTK_ENTRY(n->entry), nullptr);
    gtk_entry_set_visibility(GTK_ENTRY(n->entry), !edit->IsPasswordMode());
    gtk_entry_set_max_length(GTK_ENTRY(n->entry), edit->GetMaxChar());
    gtk_entry_set_text(GTK_ENTRY(n->entry), edit->GetText().c_str());
    n->syncing_entry = false;
    gtk_fixed_move(GTK_FIXED(n->fixed), n->entry, rc.left / s, rc.top / s);
    gtk_widget_set_size_request(n->entry, std::max(1, rc.width() / s),
                                std::max(1, rc.height() / s));
    gtk_widget_show(n->entry);
    gtk_widget_grab_focus(n->entry);
}

namespace {

// A monitor's work area in device pixels (GTK's coordinates on X11 are the
// pixels over its one scale).
Rect work_area_of(GdkMonitor* m) {
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    return {r.x * s, r.y * s, (r.x + r.width) * s, (r.y + r.height) * s};
}

}  // namespace

Rect GtkBackend::WorkArea() {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d != nullptr ? gdk_display_get_primary_monitor(d) : nullptr;
    if (m == nullptr && d != nullptr)
        m = gdk_display_get_monitor(d, 0);
    if (m == nullptr)
        return {0, 0, 1920, 1080};
    return work_area_of(m);
}

Rect GtkBackend::WorkAreaAt(Point pt) {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* any = d != nullptr ? gdk_display_get_monitor(d, 0) : nullptr;
    if (any == nullptr)
        return WorkArea();
    const int s = std::max(1, gdk_monitor_get_scale_factor(any));
    // The nearest monitor where none holds the point.
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, pt.x / s, pt.y / s);
    return m != nullptr ? work_area_of(m) : WorkArea();
}

void GtkBackend::SetClipboardText(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
}

void GtkBackend::Wake() {
    std::uint64_t one = 1;
    ssize_t r = write(efd_, &one, sizeof one);
    (void)r;
}

void GtkBackend::Iterate(int) {
    g_main_context_iteration(nullptr, TRUE);
}

GtkWidget* GtkBackend::Toplevel(CWindowWnd* window) {
    Native* n = native_of(window);
    return n != nullptr ? n->win : nullptr;
}

bool GtkBackend::PlaceChild(CWindowWnd* window, GtkWidget* child, const Rect& rc96) {
    Native* n = native_of(window);
    CPaintManagerUI* pm = window != nullptr ? window->GetPaintManager() : nullptr;
    if (n == nullptr || pm == nullptr)
        return false;
    int s = scale_of(n);
    Size client = pm->GetClientSize();
    // Width or height 0: up to the client area's right or bottom edge.
    int left = pm->Scale(rc96.left), top = pm->Scale(rc96.top);
    int w = rc96.right > 0 ? pm->Scale(rc96.right) : client.cx - left;
    int h = rc96.bottom > 0 ? pm->Scale(rc96.bottom) : client.cy - top;
    if (gtk_widget_get_parent(child) == nullptr) {
        gtk_fixed_put(GTK_FIXED(n->fixed), child, left / s, top / s);
    } else {
        gtk_fixed_move(GTK_FIXED(n->fixed), child, left / s, top / s);
    }
    gtk_widget_set_sensitive(child, window->IsWindowEnabled());
    gtk_widget_set_size_request(child, std::max(1, w / s), std::max(1, h / s));
    gtk_widget_show(child);
    return true;
}

std::optional<std::string> ChooseFile(CWindowWnd* owner, const std::string& title,
                                      const std::string& filter_name,
                                      const std::vector<std::string>& patterns) {
    GtkWindow* parent = owner != nullptr ? GTK_WINDOW(GtkBackend::Toplevel(owner)) : nullptr;
    GtkWidget* dlg =
        gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (!patterns.empty()) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter_name.c_str());
        for (const std::string& p : patterns)
            gtk_file_filter_add_pattern(f, p.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), f);
    }
    // The owner takes no input meanwhile, as in any kit modal loop.
    if (owner != nullptr)
        owner->EnableWindow(false);
    gint response = gtk_dialog_run(GTK_DIALOG(dlg));
    if (owner != nullptr)
        owner->EnableWindow(true);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
            chosen = path;
            g_free(path);
        } else if (char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dlg))) {
            // A network location has no local path: its URI.
            chosen = uri;
            g_free(uri);
        }
    }
    gtk_widget_destroy(dlg);
    return chosen;
}

// ---- Tray icon: a StatusNotifierItem where a watcher is on the session bus,
// else GtkStatusIcon (XEmbed).

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The session bus (a new reference), else null. Asked only where a session
// bus is known: none is started for the tray.
GDBusConnection* tray_session_bus() {
    if (!session_bus_known())
        return nullptr;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
        LOG_INFO("no session bus for a status notifier tray icon: %s",
                 err != nullptr ? err->message : "");
        g_clear_error(&err);
    }
    return bus;
}

// Whether a StatusNotifierWatcher owns its name on `bus` now.
bool watcher_runs(GDBusConnection* bus) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (r == nullptr) {
        LOG_INFO("the session bus did not say whether a tray watcher runs: %s",
                 err != nullptr ? err->message : "");
        g_clear_error(&err);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned != FALSE;
}

// Places a menu at the point it carries (the screen's pixels) as a context
// menu opens: down and to the right of it, or up or to the left where the
// point's monitor ends first (a panel along the bottom or the right edge).
void position_menu_at_point(GtkMenu* menu, gint* x, gint* y, gboolean* push_in, gpointer) {
    const auto* at = static_cast<const Point*>(g_object_get_data(G_OBJECT(menu), "vestorila-at"));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(menu));
    // GTK's coordinates on X11 are the pixels over its one scale (GDK_SCALE).
    GdkMonitor* any = gdk_display_get_monitor(display, 0);
    const int scale = any != nullptr ? std::max(1, gdk_monitor_get_scale_factor(any)) : 1;
    *x = at != nullptr ? at->x / scale : 0;
    *y = at != nullptr ? at->y / scale : 0;
    *push_in = FALSE;
    GtkRequisition size{};
    gtk_widget_get_preferred_size(GTK_WIDGET(menu), nullptr, &size);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, *x, *y);
    if (monitor == nullptr)
        return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    if (*x + size.width > area.x + area.width && *x - size.width >= area.x)
        *x -= size.width;
    if (*y + size.height > area.y + area.height && *y - size.height >= area.y)
        *y -= size.height;
}

// The icon as a file a tray host can read: <runtime folder>/vestorila-tray
// /vestorila-tray.png, the folder the user's own (0700). The folder; empty
// when it cannot be written.
std::string write_tray_picture(GdkPixbuf* icon) {
    gchar* dir = g_build_filename(g_get_user_runtime_dir(), "vestorila-tray", nullptr);
    std::string folder = dir;
    g_free(dir);
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        LOG_ERROR("the tray icon's folder %s cannot be made: %s", folder.c_str(),
                  g_strerror(errno));
        return {};
    }
    gchar* file = g_build_filename(folder.c_str(), "vestorila-tray.png", nullptr);
    GError* err = nullptr;
    gchar* bytes = nullptr;
    gsize size = 0;
    bool ok = gdk_pixbuf_save_to_buffer(icon, &bytes, &size, "png", &err, nullptr) &&
              g_file_set_contents(file, bytes, static_cast<gssize>(size), &err);
    if (!ok)
        LOG_ERROR("the tray icon cannot be written to %s: %s", file,
                  err != nullptr ? err->message : "");
    g_clear_error(&err);
    g_free(bytes);
    g_free(file);
    return ok ? folder : std::string();
}

}  // namespace

GtkWidget* TrayIcon::build_menu() const {
    GtkWidget* menu = gtk_menu_new();
    for (const Item& it : menu_) {
        GtkWidget* mi = gtk_menu_item_new_with_label(it.text.c_str());
        g_object_set_data(G_OBJECT(mi), "command", GUINT_TO_POINTER(it.command));
        g_object_set_data(G_OBJECT(mi), "owner", reinterpret_cast<gpointer>(owner_));
        g_signal_connect(
            mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                auto cmd = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(mi), "command"));
                auto to = reinterpret_cast<WindowHandle>(g_object_get_data(G_OBJECT(mi), "owner"));
                PostMessageTo(to, WM_COMMAND, cmd, 0);
            }),
            nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    return menu;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

TrayIcon::TrayIcon(const std::string& tooltip, GdkPixbuf* icon, CWindowWnd* owner,
                   const std::vector<Item>& menu)
    : picture_(icon != nullptr ? GDK_PIXBUF(g_object_ref(icon)) : nullptr),
      tooltip_(tooltip),
      owner_(owner != nullptr ? owner->GetHWND() : kNoWindow),
      menu_(menu) {
    // Where a session bus is there the item waits on it for a watcher, now
    // or later (a panel started after the program). The XEmbed icon stands
    // in until a host shows the item: made now unless a watcher runs
    // (which takes the item at once, and says soon whether a host is there;
    // a tray of both kinds would show it twice in between).
    GDBusConnection* bus = tray_session_bus();
    if (bus == nullptr || !watcher_runs(bus))
        make_status_icon();
    if (bus == nullptr)
        return;
    std::string folder = icon != nullptr ? write_tray_picture(icon) : std::string();
    std::vector<StatusNotifierItem::Entry> entries;
    for (const Item& it : menu_)
        entries.push_back({it.text, it.command});
    StatusNotifierItem::Handlers handlers;
    handlers.activate = [this] {
        if (handler_)
            handler_(WM_LBUTTONDBLCLK);
    };
    const WindowHandle to = owner_;
    handlers.command = [to](unsigned command) { PostMessageTo(to, WM_COMMAND, command, 0); };
    // A host that shows no exported menu: the right button's release, the
    // menu then placed at the host's point.
    handlers.context_menu = [this](int x, int y) {
        menu_at_ = Point{x, y};
        if (handler_)
            handler_(WM_RBUTTONUP);
    };
    // While no host shows the item (no watcher holds it, or the watcher has
    // no host) the XEmbed icon stands in, as the desktop's panel may have
    // been replaced by one with an XEmbed tray.
    handlers.shown = [this](bool shown) {
        if (shown)
            drop_status_icon();
        else
            make_status_icon();
        shown_may_have_changed();
    };
    item_ = std::make_unique<StatusNotifierItem>(
        bus, "vestorila", tooltip, folder, folder.empty() ? "network-workgroup" : "vestorila-tray",
        entries, std::move(handlers));
    g_object_unref(bus);
}

void TrayIcon::make_status_icon() {
    if (icon_ != nullptr)
        return;
    icon_ = picture_ != nullptr ? gtk_status_icon_new_from_pixbuf(picture_)
                                : gtk_status_icon_new_from_icon_name("network-workgroup");
    gtk_status_icon_set_tooltip_text(icon_, tooltip_.c_str());
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, TrayIcon* t) {
                         if (t->handler_)
                             t->handler_(WM_LBUTTONDBLCLK);
                     }),
                     this);
    g_signal_connect(icon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, TrayIcon* t) {
                         // The menu is placed at the icon with this click.
                         t->menu_at_.reset();
                         t->menu_button_ = button;
                         t->menu_time_ = time;
                         if (t->handler_)
                             t->handler_(WM_RBUTTONUP);
                     }),
                     this);
    // The tray taking the icon, or losing it (its host ended).
    g_signal_connect(
        icon_, "notify::embedded",
        G_CALLBACK(+[](GtkStatusIcon*, GParamSpec*, TrayIcon* t) { t->shown_may_have_changed(); }),
        this);
    gtk_status_icon_set_visible(icon_, TRUE);
}

void TrayIcon::shown_may_have_changed() {
    const bool shown = Embedded();
    if (shown == shown_)
        return;
    shown_ = shown;
    if (shown_handler_)
        shown_handler_(shown);
}

void TrayIcon::drop_status_icon() {
    if (icon_ == nullptr)
        return;
    g_signal_handlers_disconnect_matched(icon_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    icon_ = nullptr;
}

TrayIcon::~TrayIcon() {
    if (GtkWidget* menu = shown_menu_) {
        menu_closed();
        gtk_widget_destroy(menu);
    }
    item_.reset();
    drop_status_icon();
    if (picture_ != nullptr)
        g_object_unref(picture_);
}

bool TrayIcon::StatusNotifier() const {
    return item_ != nullptr && item_->Shown();
}

bool TrayIcon::Embedded() const {
    if (item_ != nullptr && item_->Shown())
        return true;
    return icon_ != nullptr && gtk_status_icon_is_embedded(icon_);
}

std::optional<Rect> TrayIcon::Geometry() const {
    GdkRectangle area{};
    if (icon_ == nullptr || !Embedded() ||
        !gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr))
        return std::nullopt;
    return Rect{area.x, area.y, area.x + area.width, area.y + area.height};
}

G_GNUC_END_IGNORE_DEPRECATIONS

namespace {

// The X server is XWayland, which names its outputs XWAYLAND<n>.
bool on_xwayland() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return false;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
        if (model != nullptr && g_str_has_prefix(model, "XWAYLAND"))
            return true;
    }
    return false;
}

// A transparent window over the whole X screen, shown under a menu on
// XWayland. The menu's grab holds only within the X server: a click on a
// Wayland surface (the panel, another program, the bare desktop) reaches
// no X client, and the keyboard stays with whatever the compositor focused.
// With this window under the menu such a click lands on the program's own
// window, outside the menu, and closes it as the grab would; and the
// compositor gives it the keyboard (sway does so for an override-redirect
// window of the normal type, never for a menu's), so Escape reaches the
// menu. Null where the screen has no visual with transparency.
GtkWidget* make_menu_catcher() {
    GdkScreen* screen = gdk_screen_get_default();
    GdkVisual* rgba = screen != nullptr ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (rgba == nullptr)
        return nullptr;  // it would hide the whole desktop
    GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_visual(w, rgba);
    gtk_widget_set_app_paintable(w, TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NORMAL);
    g_signal_connect(w, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                         cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                         cairo_set_source_rgba(cr, 0, 0, 0, 0);
                         cairo_paint(cr);
                         return TRUE;
                     }),
                     nullptr);
    GdkWindow* root = gdk_screen_get_root_window(screen);
    gtk_window_move(GTK_WINDOW(w), 0, 0);
    gtk_window_resize(GTK_WINDOW(w), std::max(1, gdk_window_get_width(root)),
                      std::max(1, gdk_window_get_height(root)));
    gtk_widget_show(w);
    return w;
}

}  // namespace

void TrayIcon::ShowMenu() {
    const std::optional<Point> at = std::exchange(menu_at_, std::nullopt);
    if (icon_ == nullptr && !at)
        return;  // the item's host shows its menu itself
    // Asked again while it is up (the icon clicked again): it closes. On an
    // X desktop the menu's grab takes that click itself; a host's own
    // surface (swaybar's) is no X window.
    if (shown_menu_ != nullptr) {
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown_menu_));
        return;
    }
    GtkWidget* menu = build_menu();
    shown_menu_ = menu;
    auto closed = +[](GtkWidget*, TrayIcon* t) { t->menu_closed(); };
    g_signal_connect(menu, "deactivate", G_CALLBACK(closed), this);
    g_signal_connect(menu, "destroy", G_CALLBACK(closed), this);
    if (on_xwayland())
        catcher_ = make_menu_catcher();
    if (at) {
        // At the point the item's host gave (ContextMenu), in the screen's
        // coordinates.
        g_object_set_data_full(
            G_OBJECT(menu), "vestorila-at", new Point(*at),
            +[](gpointer p) { delete static_cast<Point*>(p); });
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, position_menu_at_point, nullptr, 0,
                       gtk_get_current_event_time());
        G_GNUC_END_IGNORE_DEPRECATIONS
    } else if (icon_ != nullptr && gtk_status_icon_is_embedded(icon_)) {
        // Placed beside the icon in the tray, as the click that asked for
        // it. (Placing at the pointer needs an event of GTK's own: the
        // window's tray message comes later, through the kit's loop.)
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon_,
                       menu_button_, menu_time_);
        G_GNUC_END_IGNORE_DEPRECATIONS
    } else {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    }
    // A menu that got no grab is not shown: nothing may stay over the
    // screen for it.
    if (shown_menu_ == menu && !gtk_widget_get_visible(gtk_widget_get_toplevel(menu)))
        gtk_widget_destroy(menu);
}

void TrayIcon::menu_closed() {
    if (catcher_ != nullptr) {
        gtk_widget_destroy(catcher_);
        catcher_ = nullptr;
    }
    GtkWidget* menu = std::exchange(shown_menu_, nullptr);
    if (menu == nullptr)
        return;
    g_signal_handlers_disconnect_matched(menu, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    // Destroyed once GTK is done with it: the chosen entry's "activate"
    // comes after the menu's "deactivate".
    g_idle_add(
        +[](gpointer m) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(m));
            g_object_unref(m);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(menu));
}

namespace {

void on_notify_reply(GObject* source, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (r == nullptr) {
        LOG_ERROR("the notification cannot be shown: %s", err != nullptr ? err->message : "");
        if (err != nullptr)
            g_error_free(err);
        return;
    }
    g_variant_unref(r);
}

void on_session_bus(GObject*, GAsyncResult* res, gpointer params) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &err);
    auto* args = static_cast<GVariant*>(params);
    if (bus == nullptr) {
        LOG_ERROR("no session bus for the notification: %s", err != nullptr ? err->message : "");
        if (err != nullptr)
            g_error_free(err);
        g_variant_unref(args);
        return;
    }
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_notify_reply, nullptr);
    g_variant_unref(args);
    g_object_unref(bus);
}

}  // namespace

bool TrayIcon::Balloon(const std::string& title, const std::string& text, int timeout_ms) {
    if (!session_bus_known()) {
        LOG_INFO("no session bus: the notification \"%s\" is not shown (no bus is started for it)",
                 title.c_str());
        return false;
    }
    // Nothing here waits for the bus or the desktop: the interface thread
    // goes on, the answer arrives through the main context.
    GVariant* args =
        g_variant_ref_sink(g_variant_new("(susssasa{sv}i)", "Vestorila", 0u, "", title.c_str(),
                                         text.c_str(), nullptr, nullptr, timeout_ms));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, args);
    return true;
}

}  // namespace uikit
