// The modal windows that are not part of the program yet: each opener logs
// that and reports that no window could be created.
#include "utilities/util/util_log.h"
#include "vestorila/ui/window_openers.h"

int run_web_view_wnd(uikit::WindowHandle, const std::string& url, int, int) {
    LOG_ERROR("window not built: WebViewWnd (%s)", url.c_str());
    return -1;
}
