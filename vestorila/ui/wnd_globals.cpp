/*
 * Holds the shared DPI and main-window handle, with their start values.
 */
#include "vestorila/ui/wnd_globals.h"

std::atomic<int> dpi_global{96};
std::atomic<uikit::WindowHandle> main_wnd_hwnd{uikit::kNoWindow};
