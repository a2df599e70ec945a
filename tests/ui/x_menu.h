// The kit's pop-up menus on a test's X display, found through GTK and
// clicked through the X server (XTEST), as a user does. Include it after
// other headers: Xlib defines names that they use.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "tests/ui/main_wnd_x_fixture.h"

namespace uitest {

inline void x_click(int x, int y, unsigned button) {
    Display* d = x_display();
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XFlush(d);
}

// The shown menu item with this label, if a menu is up.
inline GtkWidget* shown_menu_item(const std::string& label) {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr && found == nullptr; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child == nullptr || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child))
            continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* i = items; i != nullptr; i = i->next) {
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            if (text != nullptr && label == text && gtk_widget_get_mapped(GTK_WIDGET(i->data)))
                found = GTK_WIDGET(i->data);
        }
        g_list_free(items);
    }
    g_list_free(tops);
    return found;
}

// How many menus are up.
inline int shown_menus() {
    int n = 0;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
            ++n;
    }
    g_list_free(tops);
    return n;
}

// The screen rectangle of a shown widget (a menu item, or the menu holding
// it), in the screen's pixels (GTK's own are over its scale, GDK_SCALE).
inline Rect screen_rect(GtkWidget* w) {
    GtkAllocation a{};
    gtk_widget_get_allocation(w, &a);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
    const int s = gtk_widget_get_scale_factor(w);
    return Rect{(ox + a.x) * s, (oy + a.y) * s, (ox + a.x + a.width) * s,
                (oy + a.y + a.height) * s};
}

// A click on a menu item's middle through the X server. As a user does: the
// pointer goes to the item first (an icon's tooltip, shown while it rested
// on the icon, goes away), `before_click` runs (a screenshot), then the click.
inline void click_menu_item(GtkWidget* item, const std::function<void()>& before_click = {}) {
    const Rect r = screen_rect(item);
    Display* d = x_display();
    XTestFakeMotionEvent(d, -1, (r.left + r.right) / 2, (r.top + r.bottom) / 2, CurrentTime);
    XFlush(d);
    run_until([] { return false; }, 1);
    if (before_click)
        before_click();
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

}  // namespace uitest
