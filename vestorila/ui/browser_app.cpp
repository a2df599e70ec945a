#include "vestorila/ui/browser_app.h"

#include <string>

#include "utilities/util/log_text.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/http_client.h"
#include "vestorila/ui/window_openers.h"
#include "webview/web_view.h"

namespace {

// WebKit's inspector server answers every local user on 127.0.0.1 (the page
// list, control of the pages, the login key in them), so it is never
// opened; a configured port is only reported.
void refuse_inspector() {
    auto value = util::program_setting("remote_debugging_port");
    if (value && !value->empty())
        LOG_WARN("remote_debugging_port %s ignored: the web inspector is not opened",
                 util::log_text(*value).c_str());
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
    // The pages trust what the service client trusts.
    options.ca_file = core::http::settings().ca_file;
    refuse_inspector();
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
