// The embedded browser over WebKitGTK: the program's one web context and the
// page views shown inside its windows.
//
// The context is ephemeral (nothing cached on disk), fails a load on a TLS
// error, runs its web processes in the sandbox and gives them the page
// module (libVestorilaRender.so) from a folder that holds only it. It saves
// nothing: every download is cancelled, and a response a view cannot show
// (or one sent as an attachment) is ignored. The web inspector is never on. Views live
// on the interface thread. A page's popups open as related views in windows
// of their own, shown when ready, destroyed when the page closes them, and
// call the same handler as their opener.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace webview {

struct ContextOptions {
    // The folder of the page module; it must hold that module alone.
    std::string module_dir;
    // A PEM file of the authority the service client trusts beyond the
    // system's store; "" for none. A page whose certificate the system's
    // store refuses is allowed for its host, and loaded again, only when the
    // certificate verifies against this authority for that host.
    std::string ca_file;
};

// What made a page fail to load, as the client's own error page says it.
enum class LoadError { certificate, network, other };
// The client's page shown instead of a page that failed to load: what
// failed, in Chinese, and a button (id "retry") that loads failing_uri again.
std::string load_error_page(LoadError kind, const std::string& failing_uri);

// Makes the folders the browser's sandbox binds that went missing since the
// session began, before a page process starts: the accessibility bus's
// socket folder (from AT_SPI_BUS_ADDRESS, the display's AT_SPI_BUS or the
// session bus's org.a11y.Bus), inside the user's home or runtime folder.
// WebKitGTK ends the whole program where its sandbox cannot bind it
// ("bwrap: Can't find source path ...", "Failed to fully launch dbus-proxy"),
// as happens when ~/.cache is removed while the bus runs. The folders made,
// for the log and tests.
std::vector<std::string> prepare_sandbox_folders();

// Makes the one context (interface thread, after GTK is up). False when it
// could not be made; a missing or shared module folder only leaves the pages
// without the bridge (logged).
bool start_context(const ContextOptions& options);
// Closes the popups still open and drops the context.
void stop_context();
// The context, or null before start_context.
WebKitWebContext* context();
// Whether the page module is given to the web processes.
bool bridge_module_loaded();

// The module's name and the check of its folder: true when dir holds that
// file and nothing else.
inline constexpr const char* kModuleFile = "libVestorilaRender.so";
bool module_folder_is_clean(const std::string& dir);

// A reference to a view that does not keep it alive.
class ViewRef {
public:
    ViewRef() = default;
    explicit ViewRef(WebKitWebView* view);
    // The view with a new reference (unref it), or null when it has gone.
    WebKitWebView* get() const;

private:
    struct Cell;
    std::shared_ptr<Cell> cell_;
};

// The bound of one page's bridge calls: a burst of kBridgeBurst, then
// kBridgeCallsPerSecond; calls beyond it are dropped unjudged (logged once
// per burst).
inline constexpr int kBridgeBurst = 8;
inline constexpr int kBridgeCallsPerSecond = 2;
// Calls dropped so far by that bound, over all pages.
std::uint64_t dropped_bridge_calls();

// A "call_app" from a page: the text, the calling frame's address (the
// document's own, or the origin that it inherits) and the main frame's.
struct CallApp {
    std::string text;
    std::string sender_uri;
    std::string main_uri;
};
using CallAppHandler = std::function<void(WebKitWebView* view, const CallApp& call)>;

// Sends the answer text to the page of view, to be run in its main frame
// only while that frame still shows origin (as bridge_rules' serialize).
void send_call_js(WebKitWebView* view, const std::string& text, const std::string& origin);

// One page view of a program window.
class WebView {
public:
    // on_title receives the page's title ("" when it has none).
    WebView(CallAppHandler handler, std::function<void(const std::string&)> on_title);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // How the page's process ended other than by the program's own hand.
    enum class PageEnd {
        // before it ever reported the page's load: it could not start
        not_started,
        // after it had loaded the page: it crashed, was killed, or was ended
        // for its memory
        stopped,
    };
    // Called on the interface thread when the page's process ended other
    // than by the program's own hand: the view then shows nothing.
    void set_on_failed(std::function<void(PageEnd)> on_failed);

    // False (logged "CreateBrowser error") when there is no context.
    bool create(const std::string& url);
    // The view's widget (owned by this object), or null before create.
    GtkWidget* widget() const { return view_ != nullptr ? GTK_WIDGET(view_) : nullptr; }
    WebKitWebView* view() const { return view_; }
    // Drops this object's hold on the view; the window that holds its
    // widget destroys it.
    void release();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    CallAppHandler handler_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace webview
