/*
 * Builds the main window's tray icon from the skin's logo, with a two-entry menu, and turns its
 * events into messages posted to the window's handle. A mouse event arrives as WM_TRAY_NOTIFY with
 * the mouse message in lParam. A change in whether the icon is shown arrives as
 * WM_TRAY_SHOWN_CHANGED with wParam 1 or 0. The other methods pass straight through to the kit's
 * icon.
 */
#include "vestorila/ui/main_wnd_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <optional>
#include <string>
#include <vector>

#include "uikit/picture_size.h"
#include "uikit/ui_resource.h"
#include "vestorila/ui/main_wnd_messages.h"

namespace {

// The program's picture for the tray, from the skin.
GdkPixbuf* tray_picture() {
    std::optional<std::string> bytes = uikit::Resources::instance().read_file("MainWnd/logo.png");
    // A missing logo gives a null picture, and the icon is then built without one.
    if (!bytes)
        return nullptr;
    // The one bounded road of every picture's bytes.
    GdkPixbuf* pixbuf = uikit::decode_pixbuf(*bytes);
    return pixbuf;
}

}  // namespace

GtkMainTray::GtkMainTray(MainWnd& wnd) {
    GdkPixbuf* picture = tray_picture();
    icon_ = std::make_unique<uikit::TrayIcon>(
        "Vestorila加速器", picture, &wnd,
        std::vector<uikit::TrayIcon::Item>{{"显示主界面", ID_TRAY_SHOW}, {"退出", ID_TRAY_EXIT}});
    // This releases the reference that decode_pixbuf returned, once the icon has been built from
    // it.
    if (picture != nullptr)
        g_object_unref(picture);
    // The handle is captured by value, so the handlers post to it without holding on to wnd.
    const uikit::WindowHandle h = wnd.GetHWND();
    icon_->SetHandler(
        [h](int mouse_message) { uikit::PostMessageTo(h, WM_TRAY_NOTIFY, 0, mouse_message); });
    icon_->SetShownHandler(
        [h](bool shown) { uikit::PostMessageTo(h, WM_TRAY_SHOWN_CHANGED, shown ? 1 : 0, 0); });
}

bool GtkMainTray::embedded() const {
    return icon_->Embedded();
}

void GtkMainTray::balloon(const std::string& title, const std::string& text, int timeout_ms) {
    icon_->Balloon(title, text, timeout_ms);
}

void GtkMainTray::show_menu() {
    icon_->ShowMenu();
}

std::unique_ptr<MainTray> make_gtk_main_tray(MainWnd& wnd) {
    return std::make_unique<GtkMainTray>(wnd);
}
