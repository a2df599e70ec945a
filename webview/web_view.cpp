/*
 * Runs the program's WebKitGTK views over one process-wide context. start_context makes that
 * context (ephemeral, sandboxed, TLS errors failing, the page module folder and an extra
 * certificate authority when given) and must come before WebView::create; stop_context closes
 * popups and drops it all. connect_bridge gives every view and popup the same policy: call_app
 * messages from the page module pass a per-view call budget to the handler, certificate and load
 * failures show the client's own error page, responses that would be saved and downloads are
 * refused. Before each new view prepare_sandbox_folders makes a missing accessibility bus folder.
 */
#include "webview/web_view.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "webview/bridge_rules.h"

namespace webview {

namespace {

// Set by start_context, null before it and after stop_context; WebView::create refuses to run
// without it.
WebKitWebContext* g_context = nullptr;
// The authority the service client trusts beyond the system's store
// (service_ca_file); null when none is set.
GTlsDatabase* g_extra_ca = nullptr;
// Certificates allowed for a host after they verified against it.
struct AllowedCert {
    std::string host;
    // Holds a reference taken when the entry is added, released in stop_context.
    GTlsCertificate* certificate;
};
// Consulted by on_tls_errors so that a certificate already allowed for a host is not allowed and
// reloaded again.
std::vector<AllowedCert> g_allowed;
bool g_module_loaded = false;
// Popup windows still open, closed with the context.
std::vector<GtkWidget*> g_popups;

// Used by WebView::create for each view it makes.
WebKitSettings* new_settings() {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_default_charset(s, "UTF-8");
    webkit_settings_set_enable_developer_extras(s, FALSE);
    return s;
}

// Calls of one page beyond what a page needs (a burst of kBridgeBurst, then
// kBridgeCallsPerSecond) are dropped before anything is judged or started.
struct CallBudget {
    // A new budget starts full, so a page may make kBridgeBurst calls at once.
    double tokens = kBridgeBurst;
    gint64 last_us = 0;  // monotonic, of the last refill
    bool warned = false;

    // Refills by elapsed time before spending: after 250 ms without calls a quarter of
    // kBridgeCallsPerSecond tokens come back, never beyond kBridgeBurst; a call passes when a
    // whole token is left.
    bool take() {
        const gint64 now = g_get_monotonic_time();
        // The first call has no earlier time to refill from and only records the time.
        if (last_us != 0) {
            tokens = std::min<double>(kBridgeBurst, tokens + static_cast<double>(now - last_us) *
                                                                 kBridgeCallsPerSecond / 1e6);
        }
        last_us = now;
        if (tokens < 1.0)
            return false;
        tokens -= 1.0;
        // A passing call re-arms the warning, so each run of dropped calls logs once.
        warned = false;
        return true;
    }
};

// Counts drops of all views together; atomic because dropped_bridge_calls may read it from any
// thread.
std::atomic<std::uint64_t> g_dropped_calls{0};

// One box per signal connection, freed by free_handler_box when that connection goes; each view,
// popups included, gets a budget of its own.
struct HandlerBox {
    CallAppHandler handler;
    CallBudget budget;
};

void free_handler_box(gpointer data, GClosure*) {
    delete static_cast<HandlerBox*>(data);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    // FALSE leaves messages of other names to other handlers; TRUE below consumes call_app
    // messages, malformed or dropped ones too.
    if (g_strcmp0(webkit_user_message_get_name(message), kCallAppMessage) != 0)
        return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
        LOG_ERROR("call_app message without its three texts");
        return TRUE;
    }
    auto* box = static_cast<HandlerBox*>(data);
    // The budget is spent before the texts are read, so dropped calls cost no parsing.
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
    // The three pointers point into the message's parameters and are valid only while this handler
    // runs.
    g_variant_get(params, "(&s&s&s)", &text, &sender, &main_uri);
    if (box->handler)
        box->handler(view, CallApp{text, sender, main_uri});
    return TRUE;
}

// Declared ahead because on_create connects popups with it.
void connect_bridge(WebKitWebView* view, const CallAppHandler& handler);

void on_popup_title(WebKitWebView* view, GParamSpec*, gpointer window) {
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(window), title != nullptr ? title : "");
}

// Shows a popup in a window of its own, sized from the geometry the page asked for, else 800 by
// 600.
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
    // A popup that was shown sits in the window made by on_popup_ready, and destroying that window
    // takes the view with it.
    if (top != nullptr && gtk_widget_is_toplevel(top)) {
        gtk_widget_destroy(top);
    } else {
        // Closed before it was shown: nobody holds it but us.
        g_object_unref(g_object_ref_sink(view));
    }
}

// Popups are made related to their opener, which gives them the opener's web process and settings,
// and connect_bridge gives them the opener's handler with a budget of their own.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer data) {
    auto* box = static_cast<HandlerBox*>(data);
    // The sandbox folders are prepared again because a popup may start a page process too.
    prepare_sandbox_folders();
    auto* popup =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, nullptr));
    connect_bridge(popup, box->handler);
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
    g_signal_connect(popup, "close", G_CALLBACK(on_popup_close), nullptr);
    return GTK_WIDGET(popup);
}

// Text safe inside HTML.
std::string html_text(std::string_view text) {
    // E.g. a<b&"c" becomes a&lt;b&amp;&quot;c&quot;.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A text as a JavaScript string literal that is also safe inside a script
// element: everything but letters, digits and a few URL characters is
// escaped.
std::string js_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        // Every other byte becomes a \xHH escape: "<" turns into \x3C, so "</script>" in a URL
        // cannot close the script element, and a space turns into \x20.
        if (g_ascii_isalnum(c) || std::strchr(":/?#=._~%+-,;@", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

// The host and port of an address (port -1 when it has none).
std::string host_of(const char* uri, int* port) {
    // An unreadable address gives an empty host and port -1, as does one without a port.
    std::string host;
    *port = -1;
    if (GUri* u = g_uri_parse(uri != nullptr ? uri : "", G_URI_FLAGS_NONE, nullptr)) {
        host = g_uri_get_host(u) != nullptr ? g_uri_get_host(u) : "";
        *port = g_uri_get_port(u);
        g_uri_unref(u);
    }
    return host;
}

}  // namespace

// The reason text is chosen by kind, with a general text for LoadError::other; the page names the
// failing host, or the whole address when it has none, and its button reloads the failing address
// through retryUri.
std::string load_error_page(LoadError kind, const std::string& failing_uri) {
    int port = -1;
    const std::string host = host_of(failing_uri.c_str(), &port);
    const char* reason = "页面没有打开成功，请稍后重试。";
    if (kind == LoadError::certificate)
        reason = "该网站的安全证书无法验证，为保护账号安全，页面没有打开。";
    else if (kind == LoadError::network)
        reason = "无法连接到服务器，请检查网络连接后重试。";
    return std::string(
               "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\">"
               "<title>页面加载失败</title><style>"
               "html,body{height:100%;margin:0}"
               "body{display:flex;align-items:center;justify-content:center;background:#f3f5fb;"
               "color:#262b3c;font-family:\"Noto Sans CJK SC\",\"Source Han Sans SC\",\"WenQuanYi "
               "Micro Hei\",sans-serif}"
               ".box{background:#fff;border-radius:8px;box-shadow:0 1px 4px #0002;"
               "padding:28px 40px;max-width:440px;text-align:center}"
               "h1{font-size:20px;margin:0 0 14px}"
               "p{font-size:14px;line-height:1.7;margin:0 0 6px;color:#4a4f60}"
               ".host{font-size:12px;color:#8a8f9c;word-break:break-all}"
               "button{font-family:inherit;margin-top:16px;font-size:14px;padding:8px "
               "30px;border:0;border-radius:4px;"
               "background:#3b57e3;color:#fff;cursor:pointer}</style>"
               "<div class=\"box\"><h1>页面加载失败</h1><p id=\"reason\">") +
           reason + "</p><p class=\"host\">网址：" + html_text(host.empty() ? failing_uri : host) +
           "</p><button id=\"retry\" onclick=\"location.replace(retryUri)\">重新加载</button>"
           "</div><script>var retryUri=" +
           js_string(failing_uri) + ";</script></html>";
}

namespace {

void show_error_page(WebKitWebView* view, LoadError kind, const char* failing_uri) {
    const std::string uri = failing_uri != nullptr ? failing_uri : "";
    const std::string html = load_error_page(kind, uri);
    // The failing address is given as the content's address, so the error page stands for the page
    // that failed.
    webkit_web_view_load_alternate_html(view, html.c_str(), uri.c_str(), nullptr);
}

// Whether certificate verifies against the service's authority for host.
bool verifies_with_service_authority(GTlsCertificate* certificate, const std::string& host,
                                     int port) {
    // Without the extra authority, a certificate or a host nothing can verify.
    if (g_extra_ca == nullptr || certificate == nullptr || host.empty())
        return false;
    GSocketConnectable* identity =
        g_network_address_new(host.c_str(), static_cast<guint16>(port > 0 ? port : 443));
    GError* error = nullptr;
    // Only the extra authority's database is asked, and the identity makes it check the
    // certificate against host as well; any error or any flag means no.
    const GTlsCertificateFlags flags = g_tls_database_verify_chain(
        g_extra_ca, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    g_object_unref(identity);
    const bool ok = error == nullptr && flags == 0;
    g_clear_error(&error);
    return ok;
}

// A page whose certificate the system's store does not take: allowed for
// its host, and loaded again, only when it verifies against the authority
// the service client trusts too; otherwise the client's own error page.
gboolean on_tls_errors(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags errors, gpointer) {
    int port = -1;
    const std::string host = host_of(failing_uri, &port);
    bool allowed_before = false;
    // A certificate already allowed for this host that fails again is not retried, which keeps a
    // failing page from reloading over and over.
    for (const AllowedCert& a : g_allowed) {
        allowed_before = allowed_before ||
                         (a.host == host && g_tls_certificate_is_same(a.certificate, certificate));
    }
    if (!allowed_before && verifies_with_service_authority(certificate, host, port)) {
        // WebKit is told to accept the certificate for host, and the failed address is loaded
        // again with it.
        webkit_web_context_allow_tls_certificate_for_host(g_context, certificate, host.c_str());
        g_allowed.push_back(AllowedCert{host, G_TLS_CERTIFICATE(g_object_ref(certificate))});
        LOG_INFO("certificate of %s verified by the service's authority: allowed",
                 util::log_text(host).c_str());
        webkit_web_view_load_uri(view, failing_uri);
        return TRUE;
    }
    // Only the origin of the address and the error flags are logged.
    LOG_WARN("page of %s not shown: its certificate cannot be verified (0x%x)",
             util::log_text(origin_text(failing_uri != nullptr ? failing_uri : "")).c_str(),
             static_cast<unsigned>(errors));
    show_error_page(view, LoadError::certificate, failing_uri);
    return TRUE;
}

// Any other failed load shows the client's own page, never the browser's.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* failing_uri,
                        GError* error, gpointer) {
    // Stopped loads, and responses the view would not take (no downloads),
    // are no failures to show.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
        return FALSE;
    // Network, GIO and resolver errors count as network failures; every other error shows the
    // general reason.
    const bool network =
        error != nullptr && (error->domain == WEBKIT_NETWORK_ERROR || error->domain == G_IO_ERROR ||
                             error->domain == G_RESOLVER_ERROR);
    LOG_WARN("page of %s not loaded: %s",
             util::log_text(origin_text(failing_uri != nullptr ? failing_uri : "")).c_str(),
             util::log_text(error != nullptr ? error->message : "").c_str());
    show_error_page(view, network ? LoadError::network : LoadError::other, failing_uri);
    return TRUE;
}

// Whether a response header asks for the body to be saved as a file.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr)
        return false;
    char* disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr))
        return false;
    // Any disposition but "inline", "attachment" or an unknown value alike, counts as a request to
    // save; a response without the header is not one.
    const bool attachment = g_ascii_strcasecmp(disposition, "inline") != 0;
    g_free(disposition);
    return attachment;
}

// The view shows pages and nothing else: a response it cannot show, or one
// that asks to be saved, is not taken (it would become a download).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Navigation and new-window decisions keep WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    // A response is shown only when it asks for no saving and its MIME type is one the view
    // supports; anything else is ignored and logged.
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
    // Only the origin of the download's address is logged.
    LOG_WARN("download from %s cancelled: the view saves no files",
             util::log_text(origin_text(uri != nullptr ? uri : "")).c_str());
    webkit_download_cancel(download);
}

void connect_bridge(WebKitWebView* view, const CallAppHandler& handler) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    // Two separate boxes: the message handler spends its own budget, while the create handler only
    // hands the handler on to popups.
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                          new HandlerBox{handler}, free_handler_box, GConnectFlags(0));
    g_signal_connect_data(view, "create", G_CALLBACK(on_create), new HandlerBox{handler},
                          free_handler_box, GConnectFlags(0));
}

}  // namespace

namespace {

// The accessibility bus's address as WebKitGTK finds it: the environment,
// then the display's root window property, then the session bus.
std::string accessibility_bus_address() {
    // A non-empty AT_SPI_BUS_ADDRESS wins over every other source.
    if (const char* env = g_getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0')
        return env;
    if (GdkDisplay* display = gdk_display_get_default()) {
        GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
        GdkAtom type = GDK_NONE;
        gint format = 0, length = 0;
        guchar* data = nullptr;
        if (root != nullptr &&
            gdk_property_get(root, gdk_atom_intern_static_string("AT_SPI_BUS"), GDK_NONE, 0, 4096,
                             FALSE, &type, &format, &length, &data) &&
            data != nullptr) {
            // The property's bytes are taken as they are, and an empty property falls through to
            // the session bus.
            std::string address(reinterpret_cast<const char*>(data),
                                static_cast<std::size_t>(std::max(0, length)));
            g_free(data);
            if (!address.empty())
                return address;
        }
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return {};
    std::string address;
    // The bus is asked without starting it and with a one-second timeout; any failure gives "".
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (reply != nullptr) {
        const char* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = text != nullptr ? text : "";
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return address;
}

// Whether path is below folder (both absolute, without "..").
bool is_below(const std::string& path, const char* folder) {
    // Trailing slashes of folder are dropped first; with folder "/home/u/", "/home/u/.cache" is
    // below it, while "/home/u" and "/home/user2" are not.
    if (folder == nullptr || *folder != '/')
        return false;
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    return path.size() > f.size() + 1 && path.compare(0, f.size(), f) == 0 &&
           path[f.size()] == '/' && path.find("/../") == std::string::npos &&
           path.find("/./") == std::string::npos;
}

}  // namespace

// For each unix:path address it takes the socket's folder, e.g. "/run/user/1000/at-spi" from
// "unix:path=/run/user/1000/at-spi/bus", and makes that folder with mode 0700 when it is missing
// and lies below the home or runtime folder. It returns the folders it made.
std::vector<std::string> prepare_sandbox_folders() {
    std::vector<std::string> made;
    const std::string address = accessibility_bus_address();
    // "unix:path=/home/u/.cache/at-spi/bus_0,guid=...", possibly several
    // addresses separated by ';'.
    std::size_t at = 0;
    while ((at = address.find("unix:path=", at)) != std::string::npos) {
        at += std::strlen("unix:path=");
        // A path ends at ',' or ';' or with the text; it is unescaped first, and an unreadable
        // escape gives "", which the slash test below skips.
        const std::size_t end = address.find_first_of(",;", at);
        char* unescaped = g_uri_unescape_segment(
            address.c_str() + at, end == std::string::npos ? nullptr : address.c_str() + end,
            nullptr);
        const std::string socket = unescaped != nullptr ? unescaped : "";
        g_free(unescaped);
        const std::size_t slash = socket.rfind('/');
        // A socket in the root folder has no folder to make.
        if (slash == std::string::npos || slash == 0)
            continue;
        const std::string folder = socket.substr(0, slash);
        // A folder that already exists is left alone and not reported as made.
        if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
            continue;
        if (!is_below(folder, g_get_home_dir()) && !is_below(folder, g_get_user_runtime_dir())) {
            LOG_WARN("the accessibility bus folder %s is missing and not the user's to make",
                     util::log_text(folder).c_str());
            continue;
        }
        if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
            LOG_ERROR("the accessibility bus folder %s cannot be made: %s",
                      util::log_text(folder).c_str(), std::strerror(errno));
            continue;
        }
        LOG_WARN("the accessibility bus folder %s was missing: made for the page sandbox",
                 util::log_text(folder).c_str());
        made.push_back(folder);
    }
    return made;
}

// True only when the folder opens and holds exactly one entry, named kModuleFile; an empty or
// unreadable folder gives false.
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
    // A second call keeps the context it made and ignores the new options.
    if (g_context != nullptr)
        return true;
    // An ephemeral context keeps no website data on disk.
    g_context = webkit_web_context_new_ephemeral();
    if (g_context == nullptr) {
        LOG_ERROR("the web context cannot be made");
        return false;
    }
    webkit_web_context_set_sandbox_enabled(g_context, TRUE);
    g_signal_connect(g_context, "download-started", G_CALLBACK(on_download_started), nullptr);
    // With the FAIL policy a bad certificate ends the load and reaches on_tls_errors.
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(g_context), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    // The browser loads every module of the folder into every page process:
    // a folder holding anything else is not handed over.
    if (!options.ca_file.empty()) {
        GError* error = nullptr;
        g_extra_ca = g_tls_file_database_new(options.ca_file.c_str(), &error);
        // A CA file that cannot be read is logged, and the context starts without the extra
        // authority.
        if (g_extra_ca == nullptr) {
            LOG_ERROR("service CA file %s cannot be read for the pages: %s",
                      util::log_text(options.ca_file).c_str(),
                      util::log_text(error != nullptr ? error->message : "").c_str());
        }
        g_clear_error(&error);
    }
    // A folder that fails the check is not set, and pages then run without the call_app bridge.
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
    // A copy is walked because each destroy removes its window from g_popups.
    std::vector<GtkWidget*> popups = g_popups;
    for (GtkWidget* w : popups)
        gtk_widget_destroy(w);
    g_popups.clear();
    if (g_context != nullptr) {
        g_object_unref(g_context);
        g_context = nullptr;
    }
    // Drops the reference each allowed certificate took when it was added.
    for (AllowedCert& a : g_allowed)
        g_object_unref(a.certificate);
    g_allowed.clear();
    g_clear_object(&g_extra_ca);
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

// Copies of a ViewRef share one cell, and its weak reference is cleared when the last copy goes.
struct ViewRef::Cell {
    GWeakRef ref;
    explicit Cell(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
    ~Cell() { g_weak_ref_clear(&ref); }
};

ViewRef::ViewRef(WebKitWebView* view) : cell_(std::make_shared<Cell>(view)) {}

// Returns a new strong reference the caller must drop, or null when the ViewRef is empty or the
// view is gone.
WebKitWebView* ViewRef::get() const {
    if (!cell_)
        return nullptr;
    return static_cast<WebKitWebView*>(g_weak_ref_get(&cell_->ref));
}

// The message carries the origin the answer was judged for; a null view sends nothing.
void send_call_js(WebKitWebView* view, const std::string& text, const std::string& origin) {
    if (view == nullptr)
        return;
    WebKitUserMessage* message = webkit_user_message_new(
        kCallJsMessage, g_variant_new("(ss)", text.c_str(), origin.c_str()));
    webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
}

// Owned by a shared_ptr; the signal handlers of create get its raw pointer, and release
// disconnects them before the view is dropped.
struct WebView::Shared {
    std::function<void(const std::string&)> on_title;
    std::function<void(PageEnd)> on_failed;
    // The page's process has reported a load: it ran.
    bool page_ran = false;
};

void WebView::set_on_failed(std::function<void(PageEnd)> on_failed) {
    shared_->on_failed = std::move(on_failed);
}

// Only stores the callbacks; no view exists until create.
WebView::WebView(CallAppHandler handler, std::function<void(const std::string&)> on_title)
    : shared_(std::make_shared<Shared>()) {
    shared_->on_title = std::move(on_title);
    handler_ = std::move(handler);
}

WebView::~WebView() {
    release();
}

bool WebView::create(const std::string& url) {
    // One view per WebView, and only after start_context.
    if (g_context == nullptr || view_ != nullptr) {
        LOG_ERROR("CreateBrowser error");
        return false;
    }
    prepare_sandbox_folders();
    WebKitSettings* settings = new_settings();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, "settings",
                                         settings, nullptr));
    g_object_unref(settings);
    // Sinking the floating reference makes view_ the owner of one reference, which release drops.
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
    // Load events come from the page's process: once one has come, the
    // process ran, and its end is a stop, not a failed start.
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gpointer d) {
                         static_cast<Shared*>(d)->page_ran = true;
                     }),
                     shared_.get());
    g_signal_connect(
        view_, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer d) {
            // A process ended through the API is not reported.
            if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
                return;
            auto* shared = static_cast<Shared*>(d);
            LOG_ERROR("the page process ended: %s%s",
                      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "over its memory limit"
                          : "it crashed or could not start",
                      shared->page_ran ? " (the page had loaded)" : "");
            // A process that reported a load ended as PageEnd::stopped; one that never did, as
            // PageEnd::not_started.
            if (shared->on_failed)
                shared->on_failed(shared->page_ran ? PageEnd::stopped : PageEnd::not_started);
        }),
        shared_.get());
    webkit_web_view_load_uri(view_, url.c_str());
    // True means the load was started; its outcome arrives through the handlers.
    return true;
}

void WebView::release() {
    if (view_ == nullptr)
        return;
    // Only the handlers connected with shared_ go, so title and end callbacks cannot fire after
    // release; the handlers of connect_bridge stay with the view.
    g_signal_handlers_disconnect_by_data(view_, shared_.get());
    shared_->on_title = nullptr;
    shared_->on_failed = nullptr;
    g_object_unref(view_);
    // A null view_ makes a second release, such as the destructor's, return at once.
    view_ = nullptr;
}

}  // namespace webview
