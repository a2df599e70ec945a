#include "vestorila/ui/web_view_wnd.h"

#include <algorithm>

#include "uikit/gtk/ui_gtk.h"
#include "utilities/util/util_log.h"
#include "vestorila/ui/page_bridge.h"
#include "vestorila/ui/window_openers.h"
#include "vestorila/ui/wnd_globals.h"
#include "webview/bridge_rules.h"

namespace {

// Every page and popup of the web views hands its calls to the page bridge;
// an answer goes back to the view that asked, unless it has gone meanwhile.
void on_call_app(WebKitWebView* view, const webview::CallApp& call) {
    webview::ViewRef ref(view);
    std::string origin = webview::origin_text(call.main_uri);
    page_bridge::handle_call_app(call.sender_uri, call.main_uri, call.text,
                                 page_bridge::active_services(),
                                 [ref, origin](const std::string& answer) {
                                     WebKitWebView* v = ref.get();
                                     if (v == nullptr) {
                                         LOG_INFO("the page has closed: its answer is dropped");
                                         return;
                                     }
                                     webview::send_call_js(v, answer, origin);
                                     g_object_unref(v);
                                 });
}

}  // namespace

const char WebViewWnd::kPageStoppedText[] = "页面无法显示：页面进程意外结束。请关闭此窗口后重试。";

WebViewWnd::WebViewWnd(std::string url, int width, int height)
    : url_(std::move(url)),
      width_(width),
      height_(height),
      // The page's title, while it has one; else the window's caption.
      view_(on_call_app, [this](const std::string& title) { SetTitle(title); }) {}

WebViewWnd::~WebViewWnd() {
    if (font_dpi_handler_ != 0)
        g_signal_handler_disconnect(gtk_settings_get_default(), font_dpi_handler_);
    m_pm.RemoveMessageFilter(this);
    view_.release();
}

void WebViewWnd::InitWindow() {
    m_pm.SetDPI(dpi_global);
    m_pm.AddMessageFilter(this);
    if (width_ != 0 && height_ != 0)
        ResizeClient(width_, height_);
    close_btn_ = m_pm.FindControl("close_btn");
    SetCancelButtons({"close_btn"});
    // A page that cannot be made, or whose process ends, leaves the window
    // open with a word that it cannot be shown.
    view_.set_on_failed([this](webview::WebView::PageEnd end) { show_page_failed(end); });
    if (view_.create(url_)) {
        place_view();
        // WebKitGTK follows a new font resolution by itself; the zoom that
        // makes up for it follows too.
        font_dpi_handler_ =
            g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                                     G_CALLBACK(+[](WebViewWnd* self) { self->set_zoom(); }), this);
    } else
        show_page_failed(webview::WebView::PageEnd::not_started);
    CenterWindow();
    SetForeground();
}

void WebViewWnd::show_page_failed(webview::WebView::PageEnd end) {
    if (GtkWidget* w = view_.widget())
        gtk_widget_hide(w);
    uikit::CControlUI* failed = m_pm.FindControl("page_failed");
    if (failed == nullptr)
        return;
    // The layout's text says the page could not start.
    if (end == webview::WebView::PageEnd::stopped)
        failed->SetText(kPageStoppedText);
    failed->SetVisible(true);
}

void WebViewWnd::place_view() {
    if (view_.widget() == nullptr)
        return;
    if (!uikit::GtkBackend::PlaceChild(this, view_.widget(), {0, kBandHeight, 0, 0})) {
        LOG_ERROR("the web page cannot be placed in its window");
        return;
    }
    set_zoom();
}

void WebViewWnd::set_zoom() {
    GtkWidget* widget = view_.widget();
    if (widget == nullptr)
        return;
    // The page follows the window's DPI as its controls do: a CSS px is
    // DPI / 96 pixels of the screen. WebKitGTK already draws the page in
    // the display's device pixels (its scale factor) and scales it by the
    // desktop's font resolution over 96 (GtkSettings:gtk-xft-dpi, which GTK
    // gives the screen); the zoom is what remains.
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    GdkScreen* screen = gtk_widget_get_screen(widget);
    double font_dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
    if (font_dpi <= 0)
        font_dpi = 96;
    webkit_web_view_set_zoom_level(view_.view(), m_pm.GetDPI() / (scale * font_dpi));
}

void WebViewWnd::Notify(uikit::TNotifyUI& msg) {
    if (msg.sType == "click" && msg.pSender != nullptr && msg.pSender == close_btn_)
        close_browser();
    WndDPI::Notify(msg);
}

std::int64_t WebViewWnd::HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) {
    // Closing lets go of the page; the window takes its view along.
    if (msg == uikit::WM_CLOSE)
        view_.release();
    return WndDPI::HandleMessage(msg, w, l);
}

void WebViewWnd::OnDPIChanged() {
    place_view();
}

void WebViewWnd::close_browser() {
    view_.release();
    PostMessage(uikit::WM_CLOSE);
}

int run_web_view_wnd(uikit::WindowHandle owner, const std::string& url, int width, int height) {
    int result = -1;
    uikit::MessageLoop::instance().RunOnLoopThread([&] {
        WebViewWnd wnd(url, width, height);
        if (wnd.Create(owner, "", uikit::WS_POPUP | uikit::WS_VISIBLE, uikit::WS_EX_TOOLWINDOW) ==
            uikit::kNoWindow) {
            LOG_ERROR("the web view window cannot be created");
            return;
        }
        wnd.CenterWindow();
        result = wnd.ShowModal();
        wnd.DestroyWindow();
    });
    return result;
}
