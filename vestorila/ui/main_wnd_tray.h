// The main window's tray icon on the desktop's system tray (the kit's
// TrayIcon): clicks on it reach the window as its tray message, its menu's
// commands as WM_COMMAND.
#pragma once

#include <memory>

#include "uikit/gtk/ui_gtk.h"
#include "vestorila/ui/main_wnd.h"

class GtkMainTray : public MainTray {
public:
    explicit GtkMainTray(MainWnd& wnd);
    bool embedded() const override;
    void balloon(const std::string& title, const std::string& text, int timeout_ms) override;
    void show_menu() override;

    const uikit::TrayIcon& icon() const { return *icon_; }

private:
    std::unique_ptr<uikit::TrayIcon> icon_;
};

// The tray icon MainWndServices::make_tray gives in the program.
std::unique_ptr<MainTray> make_gtk_main_tray(MainWnd& wnd);
