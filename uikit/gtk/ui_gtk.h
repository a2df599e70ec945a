// The GTK 3 backend of the kit: one undecorated toplevel per window, GDK
// input to the core, the kit's posts and timers through the main context,
// nested main loops for modal windows, a native entry over the focused edit
// control, cursors, tooltips, DPI from the monitor scale; and the desktop
// services the windows use: tray icon, desktop notifications, file chooser,
// native child widgets.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uikit/gtk/status_notifier.h"
#include "uikit/ui_window.h"

namespace uikit {

class GtkBackend : public Backend {
public:
    // Opens the display and makes the calling thread the interface thread.
    // False when there is no display.
    static bool Init();
    static GtkBackend* Get();

    // The monitor's effective resolution as the kit's DPI: GDK's scale times
    // the desktop's font resolution (XSETTINGS Xft/DPI), or the X resource
    // Xft.dpi where that is larger; 96 where neither is set.
    int ScreenDpi() const;

    void CreateNative(CWindowWnd* window) override;
    void DestroyNative(CWindowWnd* window) override;
    void ShowNative(CWindowWnd* window, bool show) override;
    void MoveNative(CWindowWnd* window, const Rect& rc) override;
    void InvalidateNative(CWindowWnd* window, const Rect& rc) override;
    void MinimizeNative(CWindowWnd* window) override;
    bool IsIconicNative(CWindowWnd* window) override;
    bool DesktopMinimisesNative(std::string* why) override;
    void EnableNative(CWindowWnd* window, bool enabled) override;
    void ForegroundNative(CWindowWnd* window) override;
    // Activates the innermost pop-up where the desktop honours that; under
    // sway, or where the owner still has the keyboard a while after the
    // request, maps the pop-ups anew at their place.
    void ModalForwardNative(const std::vector<CWindowWnd*>& popups) override;
    void ModalNative(CWindowWnd* window) override;
    void TitleNative(CWindowWnd* window) override;
    bool IsActiveNative(CWindowWnd* window) override;
    void HoverChanged(CWindowWnd* window, CControlUI* hover) override;
    void FocusChanged(CWindowWnd* window, CControlUI* focus) override;
    Rect WorkArea() override;
    Rect WorkAreaAt(Point pt) override;
    void SetClipboardText(const std::string& text) override;
    void Wake() override;
    void Iterate(int timeout_ms) override;

    // The toplevel of a window (null when it has none).
    static GtkWidget* Toplevel(CWindowWnd* window);
    // The icon of every window the process shows (the desktop's window list
    // and frame, the window switcher): the same picture at several sizes,
    // each given as the bytes of an image file (PNG). False when none could
    // be decoded.
    static bool SetDefaultIcon(const std::vector<std::string>& images);
    // Places a native child widget (the web view) at a rectangle in 96-DPI
    // units of the window's client area, scaled by its paint manager's DPI.
    static bool PlaceChild(CWindowWnd* window, GtkWidget* child, const Rect& rc96);

private:
    GtkBackend() = default;
    int efd_ = -1;
};

// The kit's DPI from GDK's scale factor, GDK's font resolution per logical
// pixel (0 or less: not set) and the X resource Xft.dpi (0: not set), which
// is already in device pixels: the larger of the two.
int effective_dpi(int scale, double resolution, int xft_dpi);

// A file chooser run modally over the window (inside whatever kit modal loop
// is running). The chosen local path; for a choice that is no local file
// (a network location) its URI; nothing when cancelled.
std::optional<std::string> ChooseFile(CWindowWnd* owner, const std::string& title,
                                      const std::string& filter_name,
                                      const std::vector<std::string>& patterns);

// The tray icon. Where the desktop's session bus has a StatusNotifierWatcher
// (KDE Plasma, GNOME with its tray extension, most panels of today), now or
// later, the icon is a StatusNotifierItem with its menu exported over the
// bus; until then, and without a bus, an XEmbed tray icon (GtkStatusIcon).
// Where the desktop has neither, Embedded() stays false: a window must then
// be minimised rather than hidden to it.
class TrayIcon {
public:
    struct Item {
        std::string text;
        unsigned command;
    };
    // The menu's commands go to `owner` as WM_COMMAND.
    TrayIcon(const std::string& tooltip, GdkPixbuf* icon, CWindowWnd* owner,
             const std::vector<Item>& menu);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // True while a host shows the StatusNotifierItem: a watcher holds it and
    // has a host registered (the icon is not an XEmbed one then).
    bool StatusNotifier() const;
    // True while the XEmbed icon is there: where no host shows the item.
    bool XEmbed() const { return icon_ != nullptr; }
    // Shown by the desktop's tray: the XEmbed icon is docked, or the item is
    // registered with a watcher that has a host.
    bool Embedded() const;
    // Where an XEmbed tray shows the icon, in screen pixels; nothing while it
    // is not embedded, and nothing for a StatusNotifierItem (its host places
    // it and shows its menu itself).
    std::optional<Rect> Geometry() const;
    // Left double click (0x203) and right button release (0x205) on an
    // XEmbed icon as the window's tray message; the item's Activate (the
    // host's left click) and SecondaryActivate (middle click) come as the
    // double click.
    void SetHandler(std::function<void(int mouse_message)> handler) {
        handler_ = std::move(handler);
    }
    // Called when Embedded() changes: a tray took the icon, or the tray
    // went away (its host ended: the watcher left the bus or said its host
    // is gone, the XEmbed tray gave up its selection).
    void SetShownHandler(std::function<void(bool shown)> handler) {
        shown_handler_ = std::move(handler);
    }
    // The menu at an XEmbed icon, or at the point a StatusNotifierItem's
    // host gave when it asked for it (ContextMenu: a host that shows no
    // exported menu; other hosts show the exported one themselves). Asked
    // again while it is up, it closes instead.
    void ShowMenu();
    // A balloon: a desktop notification (org.freedesktop.Notifications),
    // sent without waiting: the call returns at once (true when it was
    // handed on) and a failure is logged when the desktop answers. Without
    // a session bus it is logged and not shown (false): no bus is started
    // for it.
    bool Balloon(const std::string& title, const std::string& text, int timeout_ms);

private:
    GtkWidget* build_menu() const;
    // The XEmbed icon, made when none is there.
    void make_status_icon();
    void drop_status_icon();
    void shown_may_have_changed();
    // The menu closed: it goes, and the catcher with it.
    void menu_closed();

    // The XEmbed icon: the tray icon while no watcher holds the
    // StatusNotifierItem (none ran yet, or it went away).
    GtkStatusIcon* icon_ = nullptr;
    // The StatusNotifierItem, wherever a session bus is there.
    std::unique_ptr<StatusNotifierItem> item_;
    // Where the item's host asked for the menu (ContextMenu), until shown.
    std::optional<Point> menu_at_;
    // The menu while it is up.
    GtkWidget* shown_menu_ = nullptr;
    // On XWayland, while the menu is up: a transparent window over the
    // whole screen under it, which takes a click anywhere else (a Wayland
    // surface's click never reaches the X server) and the keyboard.
    GtkWidget* catcher_ = nullptr;
    GdkPixbuf* picture_ = nullptr;
    std::string tooltip_;
    WindowHandle owner_ = kNoWindow;
    std::vector<Item> menu_;
    std::function<void(int)> handler_;
    std::function<void(bool)> shown_handler_;
    bool shown_ = false;  // Embedded() as last reported
    // The button and time of the click that last asked for the menu.
    guint menu_button_ = 0;
    guint32 menu_time_ = 0;
};

}  // namespace uikit
