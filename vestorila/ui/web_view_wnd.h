// The window that shows one web page inside the client (the recharge page,
// advertisement pages): a 40-unit band with the close button, the page below
// it, placed again when the window's DPI changes. The page's calls go
// through the page bridge.
#pragma once

#include <string>

#include "uikit/ui_control.h"
#include "vestorila/ui/wnd_dpi.h"
#include "webview/web_view.h"

class WebViewWnd : public WndDPI {
public:
    // width and height 0: the layout's size.
    WebViewWnd(std::string url, int width, int height);
    ~WebViewWnd() override;

    std::string GetWindowClassName() const override { return "WebViewWnd"; }
    std::string GetSkinFile() const override { return "WebViewWnd/WebViewWnd.xml"; }
    void InitWindow() override;
    void Notify(uikit::TNotifyUI& msg) override;
    std::int64_t HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) override;
    void OnDPIChanged() override;

    // Lets go of the page and closes the window.
    void close_browser();
    // The page's view (null before InitWindow, or when none could be made).
    WebKitWebView* web_view() const { return view_.view(); }

    // The band above the page, in 96-DPI units.
    static constexpr int kBandHeight = 40;
    // What the window says when the page, once loaded, stopped (its process
    // ended); one that could not start keeps the layout's own text.
    static const char kPageStoppedText[];

private:
    void place_view();
    // Sets the page's zoom so that it is drawn at the window's DPI once.
    void set_zoom();
    // Hides the page and shows the "page_failed" text in its place: that the
    // browser could not start the page, or that the page stopped.
    void show_page_failed(webview::WebView::PageEnd end);

    std::string url_;
    int width_;
    int height_;
    uikit::CControlUI* close_btn_ = nullptr;
    webview::WebView view_;
    // The handler that sets the zoom again when the desktop's font
    // resolution changes (0 when none).
    unsigned long font_dpi_handler_ = 0;
};
