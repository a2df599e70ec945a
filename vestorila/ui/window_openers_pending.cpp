// The modal windows that are not part of the program yet: each opener logs
// that and reports that no window could be created.
#include "utilities/util/util_log.h"
#include "vestorila/ui/window_openers.h"

namespace {

int not_built(const char* name) {
    LOG_ERROR("window not built: %s", name);
    return -1;
}

}  // namespace

int run_account_wnd(uikit::WindowHandle) {
    return not_built("AccountWnd");
}

int run_user_info_wnd(uikit::WindowHandle) {
    return not_built("UserInfoWnd");
}

int run_notice_info_wnd(uikit::WindowHandle) {
    return not_built("NoticeInfoWnd");
}

int run_first_main_close_wnd(uikit::WindowHandle) {
    return not_built("FirstMainCloseWnd");
}

int run_feed_back_wnd(uikit::WindowHandle) {
    return not_built("FeedBackWnd");
}

int run_system_set_wnd(uikit::WindowHandle) {
    return not_built("SystemSetWnd");
}

int run_web_view_wnd(uikit::WindowHandle, const std::string& url, int, int) {
    LOG_ERROR("window not built: WebViewWnd (%s)", url.c_str());
    return -1;
}

int show_game_start_path_wnd(std::int32_t, uikit::WindowHandle) {
    return not_built("GameStartPathWnd");
}
