// The modal windows that are not part of the program yet: each opener logs
// that and reports that no window could be created.
#include "utilities/util/util_log.h"
#include "vestorila/ui/window_openers.h"

int show_node_choose_wnd(uikit::WindowHandle, const model::GameInfo*, int) {
    LOG_ERROR("window not built: %s", "NodeChooseWnd");
    return -1;
}
