#include "webview/web_view.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "webview/bridge_rules.h"

namespace webview {

namespace {

WebKitWebContext* g_context = nullptr;
bool g_module_loaded = false;
// Popup windows still open, closed with the context.
std::vector<GtkWidget*> g_popups;

WebKitSettings* new_settings() {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_default_charset(s, "UTF-8");
    webkit_settings_set_enable_developer_extras(s, FALSE);
    return s;
}

// Calls of one page beyond what a page needs (a burst of kBridgeBurst, then
// kBridgeCallsPerSecond) are dropped before anything is judged or started.
struct CallBudget {
    double tokens = kBridgeBurst;
    gint64 last_us = 0;  // monotonic, of the last refill
    bool warned = false;

    bool take() {
        const gint64 now = g_get_monotonic_time();
        if (last_us != 0) {
            tokens = std::min<double>(kBridgeBurst, tokens + static_cast<double>(now - last_us) *
                                                                 kBridgeCallsPerSecond / 1e6);
        }
        last_us = now;
        if (tokens < 1.0)
            return false;
        tokens -= 1.0;
        warned = false;
        return true;
    }
};

std::atomic<std::uint64_t> g_dropped_calls{0};

struct HandlerBox {
    CallAppHandler handler;
    CallBudget budget;
};

void free_handler_box(gpointer data, GClosure*) {
    delete static_cast<HandlerBox*>(data);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kCallAppMessage) != 0)
        return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
        LOG_ERROR("call_app message without its three texts");
        return TRUE;
    }
    auto* box = static_cast<HandlerBox*>(data);
    if (!box->budget.take()) {
        g_dropped_calls.fetch_add(1);
        if (!box->budget.warned) {
            box->budget.warned = true;
            LOG_WARN("call_app dropped: a page calls more than %d times a second",
                     kBridgeCallsPerSecond);
        }
        return TRUE;
    }
    const char* text = nullptr;
    const char* sender = nullptr;
    const char* main_uri = nullptr;
    g_variant_get(params, "(&s&s&s)", &text, &sender, &main_uri);
    if (box->handler)
        box->handler(view, CallApp{text, sender, main_uri});
    return TRUE;
}

void connect_bridge(WebKitWebView* view, const CallAppHandler& handler);

void on_popup_title(WebKitWebView* view, GParamSpec*, gpointer window) {
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(window), title != nullptr ? title : "");
}

void on_popup_ready(WebKitWebView* view, gpointer) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
    GdkRectangle geometry{0, 0, 0, 0};
    webkit_window_properties_get_geometry(props, &geometry);
    gtk_window_set_default_size(GTK_WINDOW(window), geometry.width > 0 ? geometry.width : 800,
                                geometry.height > 0 ? geometry.height : 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "notify::title", G_CALLBACK(on_popup_title), window);
    on_popup_title(view, nullptr, window);
    g_popups.push_back(window);
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget* w, gpointer) { std::erase(g_popups, w); }), nullptr);
    gtk_widget_show_all(window);
}

void on_popup_close(WebKitWebView* view, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (top != nullptr && gtk_widget_is_toplevel(top)) {
        gtk_widget_destroy(top);
    } else {
        // Closed before it was shown: nobody holds it but us.
        g_object_unref(g_object_ref_sink(view));
    }
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer data) {
    auto* box = static_cast<HandlerBox*>(data);
    auto* popup =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, nullptr));
    connect_bridge(popup, box->handler);
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
    g_signal_connect(popup, "close", G_CALLBACK(on_popup_close), nullptr);
    return GTK_WIDGET(popup);
}

// Whether a response header asks for the body to be saved as a file.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr)
        return false;
    char* disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr))
        return false;
    const bool attachment = g_ascii_strcasecmp(disposition, "inline") != 0;
    g_free(disposition);
    return attachment;
}

// The view shows pages and nothing else: a response it cannot show, or one
// that asks to be saved, is not taken (it would become a download).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    if (!is_attachment(response) &&
        webkit_response_policy_decision_is_mime_type_supported(response_decision))
        return FALSE;
    const char* mime = webkit_uri_response_get_mime_type(response);
    LOG_WARN("page response of %s (%s) not shown: the view saves no files",
             util::log_text(origin_text(webkit_uri_response_get_uri(response))).c_str(),
             util::log_text(mime != nullptr ? mime : "").c_str());
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Downloads that start another way (a link with "download", a script's
// blob) are cancelled before they write anything.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    LOG_WARN("download from %s cancelled: the view saves no files",
             util::log_text(origin_text(uri != nullptr ? uri : "")).c_str());
    webkit_download_cancel(download);
}

void connect_bridge(WebKitWebView* view, const CallAppHandler& handler) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                          new HandlerBox{handler}, free_handler_box, GConnectFlags(0));
    g_signal_connect_data(view, "create", G_CALLBACK(on_create), new HandlerBox{handler},
                          free_handler_box, GConnectFlags(0));
}

}  // namespace

bool module_folder_is_clean(const std::string& dir) {
    GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
    if (d == nullptr)
        return false;
    int entries = 0;
    bool found = false;
    while (const char* name = g_dir_read_name(d)) {
        ++entries;
        found = found || g_strcmp0(name, kModuleFile) == 0;
    }
    g_dir_close(d);
    return found && entries == 1;
}

bool start_context(const ContextOptions& options) {
    if (g_context != nullptr)
        return true;
    g_context = webkit_web_context_new_ephemeral();
    if (g_context == nullptr) {
        LOG_ERROR("the web context cannot be made");
        return false;
    }
    webkit_web_context_set_sandbox_enabled(g_context, TRUE);
    g_signal_connect(g_context, "download-started", G_CALLBACK(on_download_started), nullptr);
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(g_context), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    // The browser loads every module of the folder into every page process:
    // a folder holding anything else is not handed over.
    g_module_loaded = module_folder_is_clean(options.module_dir);
    if (g_module_loaded) {
        webkit_web_context_set_web_extensions_directory(g_context, options.module_dir.c_str());
    } else {
        LOG_ERROR("page module folder %s does not hold %s alone: pages run without the bridge",
                  options.module_dir.c_str(), kModuleFile);
    }
    return true;
}

void stop_context() {
    std::vector<GtkWidget*> popups = g_popups;
    for (GtkWidget* w : popups)
        gtk_widget_destroy(w);
    g_popups.clear();
    if (g_context != nullptr) {
        g_object_unref(g_context);
        g_context = nullptr;
    }
    g_module_loaded = false;
}

WebKitWebContext* context() {
    return g_context;
}

bool bridge_module_loaded() {
    return g_module_loaded;
}

std::uint64_t dropped_bridge_calls() {
    return g_dropped_calls.load();
}

struct ViewRef::Cell {
    GWeakRef ref;
    explicit Cell(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
    ~Cell() { g_weak_ref_clear(&ref); }
};

ViewRef::ViewRef(WebKitWebView* view) : cell_(std::make_shared<Cell>(view)) {}

WebKitWebView* ViewRef::get() const {
    if (!cell_)
        return nullptr;
    return static_cast<WebKitWebView*>(g_weak_ref_get(&cell_->ref));
}

void send_call_js(WebKitWebView* view, const std::string& text, const std::string& origin) {
    if (view == nullptr)
        return;
    WebKitUserMessage* message = webkit_user_message_new(
        kCallJsMessage, g_variant_new("(ss)", text.c_str(), origin.c_str()));
    webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
}

struct WebView::Shared {
    std::function<void(const std::string&)> on_title;
};

WebView::WebView(CallAppHandler handler, std::function<void(const std::string&)> on_title)
    : shared_(std::make_shared<Shared>()) {
    shared_->on_title = std::move(on_title);
    handler_ = std::move(handler);
}

WebView::~WebView() {
    release();
}

bool WebView::create(const std::string& url) {
    if (g_context == nullptr || view_ != nullptr) {
        LOG_ERROR("CreateBrowser error");
        return false;
    }
    WebKitSettings* settings = new_settings();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, "settings",
                                         settings, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(view_);
    connect_bridge(view_, handler_);
    g_signal_connect(view_, "notify::title",
                     G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer d) {
                         auto* shared = static_cast<Shared*>(d);
                         const char* title = webkit_web_view_get_title(v);
                         if (shared->on_title)
                             shared->on_title(title != nullptr ? title : "");
                     }),
                     shared_.get());
    webkit_web_view_load_uri(view_, url.c_str());
    return true;
}

void WebView::release() {
    if (view_ == nullptr)
        return;
    g_signal_handlers_disconnect_by_data(view_, shared_.get());
    shared_->on_title = nullptr;
    g_object_unref(view_);
    view_ = nullptr;
}

}  // namespace webview
