// Process-wide values the windows share.
#pragma once

#include <atomic>

#include "uikit/ui_types.h"

// The screen DPI read at start (96 until then), handed to every window's
// paint manager and updated when a window moves to a screen of another DPI.
extern std::atomic<int> dpi_global;

// The main window's handle, published by the main window when it is
// initialised; 0 before. Every poster of a main-window message reads it.
extern std::atomic<uikit::WindowHandle> main_wnd_hwnd;
