// The program's modal windows, each run over an owner window by the opener
// its own file defines. The result is the window's close result (the first
// parameter of its WM_CLOSE), or -1 when it could not be created.
#pragma once

#include <cstdint>
#include <string>

#include "uikit/ui_types.h"

namespace model {
struct GameInfo;
}

// The account window (sign-in, registration, password change).
int run_account_wnd(uikit::WindowHandle owner);
// The signed-in account's information window.
int run_user_info_wnd(uikit::WindowHandle owner);
// The notice list window.
int run_notice_info_wnd(uikit::WindowHandle owner);
// The question shown at the first press of the main window's close button.
int run_first_main_close_wnd(uikit::WindowHandle owner, bool keeps_nothing = false);
// The feedback window.
int run_feed_back_wnd(uikit::WindowHandle owner);
// The settings window.
int run_system_set_wnd(uikit::WindowHandle owner);
// A web-view window ("WebViewWnd") showing url; width and height 0 give the
// default size.
int run_web_view_wnd(uikit::WindowHandle owner, const std::string& url, int width = 0,
                     int height = 0);
// The node choice window for game, opened on a tab (0 area, 1 node, 2 mode).
int show_node_choose_wnd(uikit::WindowHandle owner, const model::GameInfo* game, int tab);
// The start-program window of a game area.
int show_game_start_path_wnd(std::int32_t area_game_id, uikit::WindowHandle owner);
