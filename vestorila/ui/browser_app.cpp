#include "vestorila/ui/browser_app.h"

#include <cstdlib>
#include <string>

#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/ui/window_openers.h"
#include "webview/web_view.h"

namespace {

// The setting's port; 0 when unset or not a port (logged).
int inspector_port() {
    auto value = util::program_setting("remote_debugging_port");
    if (!value || value->empty())
        return 0;
    char* end = nullptr;
    long port = std::strtol(value->c_str(), &end, 10);
    if (end == value->c_str() || *end != '\0' || port < 0 || port > 65535) {
        LOG_ERROR("remote_debugging_port %s is not a port: the inspector stays off",
                  value->c_str());
        return 0;
    }
    return static_cast<int>(port);
}

class AdWebViewWnd : public core::AdWebView {
public:
    void show_modal(core::WindowHandle parent, const std::string& url) override {
        run_web_view_wnd(static_cast<uikit::WindowHandle>(parent), url);
    }
};

}  // namespace

core::AdWebView& ad_web_view() {
    static AdWebViewWnd view;
    return view;
}

bool browser_start() {
    webview::ContextOptions options;
    options.module_dir = util::exe_dir() + "render";
    options.inspector_port = inspector_port();
    if (!webview::start_context(options)) {
        LOG_ERROR("no browser: web pages stay empty");
        return false;
    }
    core::AdMgr::instance().set_web_view(&ad_web_view());
    LOG_INFO("browser started");
    return true;
}

void browser_shutdown() {
    core::AdMgr::instance().set_web_view(nullptr);
    webview::stop_context();
}
