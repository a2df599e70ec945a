// The web-view window with real pages: a local page server of the test
// (loopback only) serves them, the browser runs its page module, and the
// bridge's services are fakes that record what reached them. Under an Xvfb
// display the test starts itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "tests/peers/service/lab_service.h"
#include "tests/peers/service/service_peer.h"
#include "tests/peers/service/test_pki.h"
#include "tests/support/process_tree.h"
#include "tests/ui/ui_test_support.h"
#include "tests/ui/xvfb_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/ui/browser_app.h"
#include "vestorila/ui/page_bridge.h"
#include "vestorila/ui/web_view_wnd.h"
#include "vestorila/ui/wnd_globals.h"
#include "webview/bridge_rules.h"
#include "webview/web_view.h"

using namespace uikit;

namespace {

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(uitest::start_xvfb("1920x1200x24", &pid_));
        ASSERT_TRUE(GtkBackend::Init());
        // The inspector setting is given, and must open nothing.
        g_inspector_port = free_port();
        ASSERT_GT(g_inspector_port, 0);
        setenv("VESTORILA_REMOTE_DEBUGGING_PORT", std::to_string(g_inspector_port).c_str(), 1);
        // The service client's authority, which the pages trust too.
        g_pki.dir = uitest::temp_dir() + "/pki";
        std::filesystem::create_directories(g_pki.dir);
        ASSERT_TRUE(peer::make_test_pki(g_pki.dir, g_pki));
        setenv("VESTORILA_SERVICE_CA_FILE", g_pki.ca_cert.c_str(), 1);
        ASSERT_TRUE(browser_start());
    }

    // A port nothing listens on now.
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                           getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0
                       ? ntohs(a.sin_port)
                       : 0;
        close(fd);
        return port;
    }
    static int g_inspector_port;
    static peer::TestPki g_pki;
    void TearDown() override {
        browser_shutdown();
        uitest::end_child(pid_);
    }

private:
    pid_t pid_ = -1;
};

int XvfbEnvironment::g_inspector_port = 0;
peer::TestPki XvfbEnvironment::g_pki;

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// An HTTP server on 127.0.0.1 that answers GETs from a table of pages.
class PageServer {
public:
    explicit PageServer(std::map<std::string, std::string> pages, int port = 0)
        : pages_(std::move(pages)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // How often path was asked for.
    int served(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(std::count(served_.begin(), served_.end(), path));
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }

private:
    void serve() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string path;
            std::size_t sp = request.find(' ');
            if (sp != std::string::npos)
                path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            path = path.substr(0, path.find('?'));
            {
                std::lock_guard<std::mutex> lock(mu_);
                served_.push_back(path);
            }
            auto it = pages_.find(path);
            std::string body = it != pages_.end() ? it->second : "not found";
            std::string type = "Content-Type: text/html; charset=utf-8\r\n";
            if (auto t = kHeads.find(path); t != kHeads.end())
                type = t->second;
            std::string head =
                std::string(it != pages_.end() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                "\r\n" + type + "Content-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n";
            std::string out = head + body;
            std::size_t done = 0;
            while (done < out.size()) {
                ssize_t n = write(c, out.data() + done, out.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            close(c);
        }
    }

    // Header lines of the answers that are no HTML page.
    inline static const std::map<std::string, std::string> kHeads = {
        {"/evil.desktop",
         "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=evil.desktop\r\n"},
        {"/profile", "Content-Type: application/octet-stream\r\n"},
        {"/linked.txt", "Content-Type: text/plain\r\n"},
    };

    std::map<std::string, std::string> pages_;
    mutable std::mutex mu_;
    std::vector<std::string> served_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A page that keeps what call_js hands it.
const std::string kReceiver =
    "<!doctype html><meta charset=utf-8><script>window.got=[];"
    "function call_js(t){got.push(t);document.title='got '+got.length;}</script>";

std::map<std::string, std::string> pages_of(int) {
    return {
        {"/roundtrip.html",
         kReceiver + "<body><script>call_app('{\"msg_type\":\"get_login_info\"}');"
                     "call_app('{\"msg_type\":\"create_order\",\"good_id\":9,\"pay_type\":2}');"
                     "</script>"},
        {"/recv.html", kReceiver + "<body>"},
        // A frame of another origin inside the trusted page keeps the
        // call_app of a frame of its own, sends that frame to the trusted
        // address given after "#", and calls what it kept; then calls its
        // own call_app, which is judged (and refused) as a marker.
        {"/kept.html",
         "<!doctype html><body><script>"
         "var f=document.createElement('iframe');f.src='/blank.html';"
         "f.onload=function(){f.onload=function(){"
         "kept('{\"msg_type\":\"get_login_info\"}');"
         "kept('{\"msg_type\":\"create_order\",\"good_id\":5,\"pay_type\":1}');"
         "kept('{\"msg_type\":\"heart_beat\"}');"
         "call_app('{\"msg_type\":\"heart_beat\"}');};"
         "window.kept=f.contentWindow.call_app;f.src=location.hash.substring(1);};"
         "document.body.appendChild(f);</script>"},
        {"/blank.html", "<!doctype html><body>blank"},
        // A page that calls without end.
        {"/flood.html", kReceiver + "<body><script>for(var i=0;i<1000;++i){"
                                    "call_app('{\"msg_type\":\"heart_beat\"}');}</script>"},
        // Files offered for saving: an attachment in a frame, a type the view
        // cannot show in a frame, and a link with "download".
        {"/downloads.html",
         "<!doctype html><body><iframe src='/evil.desktop'></iframe>"
         "<iframe src='/profile'></iframe><a id=a href='/linked.txt' download='linked.txt'>x</a>"
         "<script>document.getElementById('a').click();</script>"},
        {"/evil.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c id\n"},
        {"/profile", "export PATH=/tmp/evil:$PATH\n"},
        {"/linked.txt", "linked"},
        {"/order.html",
         kReceiver + "<body><script>call_app('{\"msg_type\":\"create_order\",\"good_id\":9}')"
                     "</script>"},
        {"/subframe.html",
         kReceiver + "<body><iframe src=\"/child.html\"></iframe>"
                     "<iframe srcdoc=\"<script>call_app('{&quot;msg_type&quot;:&quot;heart_beat"
                     "&quot;}')</script>\"></iframe>"},
        {"/child.html",
         kReceiver + "<body><script>call_app('{\"msg_type\":\"get_login_info\"}')</script>"},
        {"/ad.html",
         "<!doctype html><body><script>"
         "call_app('{\"msg_type\":\"get_login_info\"}');"
         "call_app('{\"msg_type\":\"heart_beat\"}');"
         // A frame of its own inherits the advertisement's origin.
         "var f=document.createElement('iframe');document.body.appendChild(f);"
         "f.contentWindow.call_app('{\"msg_type\":\"heart_beat\"}');</script>"},
        {"/overwrite.html",
         kReceiver + "<body><script>var orig=call_app;"
                     "window.call_app=function(t){window.hijacked=t;};"
                     "call_app('{\"msg_type\":\"get_login_info\"}');"
                     "window.deleted=(delete window.call_app)+' '+typeof window.call_app;"
                     "orig('{\"msg_type\":\"heart_beat\"}');</script>"},
        {"/args.html",
         kReceiver +
             "<body><script>call_app();call_app(42);"
             "call_app('{\"msg_type\":\"heart_beat\"}','{\"msg_type\":\"get_login_info\"}');"
             "</script>"},
        {"/opener.html",
         kReceiver + "<body style='margin:0'><button style='width:100%;height:100vh' "
                     "onclick=\"window.open('/popup.html','_blank','width=400,height=300')\">"
                     "open</button>"},
        {"/input.html",
         kReceiver + "<body style='margin:0'><input id=i style='width:100%;height:100vh'>"},
        {"/popup.html",
         "<!doctype html><meta charset=utf-8><script>function call_js(t){"
         "document.title=JSON.parse(t).msg_type;}"
         "call_app('{\"msg_type\":\"get_login_info\"}');</script><body>popup"},
        // A square of 100 x 100 CSS px at the page's top left.
        {"/square.html",
         "<!doctype html><body style='margin:0;background:#fff'>"
         "<div style='width:100px;height:100px;background:#12a05c'></div>"},
        {"/recharge.html",
         "<!doctype html><meta charset=utf-8><title>充值中心</title>"
         "<body style='margin:0;background:#f3f5fb;font-family:sans-serif'>"
         "<div style='background:#3b57e3;color:#fff;padding:18px 28px;font-size:22px'>"
         "会员充值</div><div style='display:flex;gap:18px;padding:28px'>"
         "<div style='flex:1;background:#fff;border-radius:8px;padding:20px;"
         "box-shadow:0 1px 4px #0002'><b style='font-size:18px'>月卡</b><p>30 天加速 ¥30</p></div>"
         "<div style='flex:1;background:#fff;border-radius:8px;padding:20px;"
         "box-shadow:0 1px 4px #0002'><b style='font-size:18px'>季卡</b><p>90 天加速 ¥78</p></div>"
         "<div style='flex:1;background:#fff;border-radius:8px;padding:20px;"
         "box-shadow:0 1px 4px #0002'><b style='font-size:18px'>年卡</b><p>365 天加速 ¥268</p>"
         "</div></div><p style='padding:0 28px;color:#666'>支付完成后会员时长立即生效。</p>"},
    };
}

struct FakeServices : page_bridge::Services {
    std::vector<std::string> urls;
    page_bridge::LoginState login{true, "13800138000", "k\"e\\y密钥"};
    int judged = 0;
    int login_reads = 0;
    std::vector<std::function<void(const core::MsgResult&)>> orders;
    std::vector<std::pair<int, int>> order_ids;
    std::vector<std::uint32_t> posts;

    std::vector<std::string> configured_urls() override {
        ++judged;
        return urls;
    }
    page_bridge::LoginState login_state() override {
        ++login_reads;
        return login;
    }
    page_bridge::ClientFields client_fields() override {
        return {"common", "dev-1", "12", "linux"};
    }
    void create_order(const std::string&, std::int32_t goods_id, std::int32_t pay_type,
                      std::function<void(const core::MsgResult&)> done) override {
        order_ids.emplace_back(goods_id, pay_type);
        orders.push_back(std::move(done));
    }
    void post_to_main(std::uint32_t message) override { posts.push_back(message); }
};

// Runs the main loop until done() holds; false after the time limit (a
// loaded machine starts web processes slowly).
bool spin_until(const std::function<bool()>& done, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The value of script in the view's main frame, as text.
std::string eval(WebKitWebView* view, const std::string& script) {
    // Shared with the callback: an answer that comes after the wait gave up
    // writes into state that still exists.
    struct State {
        bool done = false;
        std::string value;
    };
    auto* st = new std::shared_ptr<State>(std::make_shared<State>());
    std::shared_ptr<State> mine = *st;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* o, GAsyncResult* r, gpointer p) {
            std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(p));
            State* s = holder->get();
            GError* e = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, &e);
            if (v != nullptr) {
                gchar* t = jsc_value_to_string(v);
                s->value = t != nullptr ? t : "";
                g_free(t);
                g_object_unref(v);
            } else {
                s->value = std::string("error: ") + (e != nullptr ? e->message : "");
                g_clear_error(&e);
            }
            s->done = true;
        },
        st);
    if (!spin_until([&] { return mine->done; }))
        return "error: no answer";
    return mine->value;
}

// Polls script until it gives want.
bool eval_until(WebKitWebView* view, const std::string& script, const std::string& want) {
    std::string last;
    bool ok = spin_until([&] {
        last = eval(view, script);
        if (last == want)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    });
    if (!ok)
        ADD_FAILURE() << script << " gave " << last << ", not " << want;
    return ok;
}

// The page at path has loaded in the view: its own document, not the empty
// one a view holds before its first navigation commits, whose readyState is
// "complete" too (a loaded machine once gave that one's, and a page process
// killed then had never reported a load).
bool page_loaded(WebKitWebView* view, const std::string& path) {
    return eval_until(view, "document.readyState + ' ' + location.pathname", "complete " + path);
}

// A click through the X server at the middle of the view.
void x_click_middle(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* gw = gtk_widget_get_window(widget);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    XTestFakeMotionEvent(dpy, -1, ox + a.x + a.width / 2, oy + a.y + a.height / 2, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
}

// The desktop's font resolution as GTK has it (GtkSettings:gtk-xft-dpi, as
// an XSETTINGS daemon sets it), put back as it was at the end of a case.
class FontResolution {
public:
    FontResolution() { g_object_get(settings_, "gtk-xft-dpi", &before_, nullptr); }
    ~FontResolution() { set_dpi_units(before_); }
    FontResolution(const FontResolution&) = delete;
    FontResolution& operator=(const FontResolution&) = delete;
    void set(int dpi) { set_dpi_units(dpi * 1024); }

private:
    void set_dpi_units(int v) { g_object_set(settings_, "gtk-xft-dpi", v, nullptr); }
    GtkSettings* settings_ = gtk_settings_get_default();
    int before_ = 0;
};

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = uitest::temp_dir() + "/browser-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        dpi_global = 96;
        services.urls = {trusted.url("/recharge.html"), "", "https://api.example.com/api"};
        page_bridge::set_active_services(&services);
    }
    void TearDown() override {
        if (wnd && wnd->IsAlive())
            wnd->DestroyWindow();
        wnd.reset();
        page_bridge::set_active_services(nullptr);
    }

    WebKitWebView* open(const std::string& url) {
        wnd = std::make_unique<WebViewWnd>(url, 0, 0);
        EXPECT_NE(wnd->Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, WS_EX_TOOLWINDOW), kNoWindow);
        EXPECT_NE(wnd->web_view(), nullptr);
        return wnd->web_view();
    }

    static bool has_post(const FakeServices& s, std::uint32_t m) {
        return std::find(s.posts.begin(), s.posts.end(), m) != s.posts.end();
    }

    PageServer trusted{pages_of(0)};
    PageServer other{pages_of(0)};
    FakeServices services;
    std::unique_ptr<WebViewWnd> wnd;
};

core::MsgResult order_result(int order_id, const std::string& pay) {
    core::MsgResult r;
    r.response.response = util::Json::object();
    r.response.response["order_id"] = order_id;
    r.response.response["ali_pay_order"] = pay;
    return r;
}

int child_y(WebViewWnd* w) {
    GtkWidget* top = GtkBackend::Toplevel(w);
    GtkWidget* view = GTK_WIDGET(w->web_view());
    int y = -1;
    gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(view)), view, "y", &y, nullptr);
    return y * gtk_widget_get_scale_factor(top);
}

TEST_F(BrowserTest, RoundTripReachesCallJsUnchangedBelowTheBand) {
    WebKitWebView* view = open(trusted.url("/roundtrip.html"));
    ASSERT_TRUE(eval_until(view, "String(got.length)", "1"));
    EXPECT_EQ(eval(view, "got[0]"),
              "{\"device_id\":\"dev-1\",\"login_key\":\"k\\\"e\\\\y密钥\",\"msg_type\":"
              "\"get_login_info_ack\",\"phone_num\":\"13800138000\",\"platform\":\"linux\","
              "\"role_id\":\"common\",\"system_version\":\"12\"}");
    // The order is answered later, once the service has answered.
    ASSERT_TRUE(spin_until([&] { return services.orders.size() == 1; }));
    EXPECT_EQ(services.order_ids[0], std::make_pair(9, 2));
    services.orders[0](order_result(31, "alipay_sdk=\"a\\b\"&total=30.00&subject=月卡"));
    ASSERT_TRUE(eval_until(view, "String(got.length)", "2"));
    EXPECT_EQ(eval(view, "got[1]"),
              "{\"error_code\":0,\"msg_type\":\"create_order_ack\",\"order_id\":31,"
              "\"result\":\"alipay_sdk=\\\"a\\\\b\\\"&total=30.00&subject=月卡\"}");
    // call_app is a plain property of the global object.
    EXPECT_EQ(eval(view,
                   "(function(){var d=Object.getOwnPropertyDescriptor(window,'call_app');"
                   "return [d.writable,d.enumerable,d.configurable].join();})()"),
              "true,true,true");
    // The page's title is the window's.
    ASSERT_TRUE(spin_until([&] {
        return g_strcmp0(gtk_window_get_title(GTK_WINDOW(GtkBackend::Toplevel(wnd.get()))),
                         "got 2") == 0;
    }));
    // Below the 40-unit band; 60 at 144 DPI after the change.
    EXPECT_EQ(child_y(wnd.get()), 40);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    wnd->SendMessage(WM_DPICHANGED, 144, 0);
    EXPECT_EQ(child_y(wnd.get()), 60);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.5);
}

TEST_F(BrowserTest, TrustedSubFramesAreAnsweredInTheMainFrame) {
    WebKitWebView* view = open(trusted.url("/subframe.html"));
    ASSERT_TRUE(eval_until(view, "String(got.length)", "1"));
    EXPECT_NE(eval(view, "got[0]").find("get_login_info_ack"), std::string::npos);
    EXPECT_EQ(eval(view, "String(frames[0].got.length)"), "0");
    // The srcdoc frame inherits the page's origin.
    ASSERT_TRUE(spin_until([&] { return has_post(services, core::WM_HEART_BEAT_NOW); }));
}

TEST_F(BrowserTest, AdvertisementFrameInsideATrustedPageIsRefused) {
    WebKitWebView* view = open(trusted.url("/recv.html"));
    ASSERT_TRUE(eval_until(view, "typeof got", "object"));
    // The advertisement comes from another host of the same server.
    eval(view, "var f=document.createElement('iframe');f.src='" +
                   trusted.url("/ad.html", "localhost") + "';document.body.appendChild(f);'ok'");
    ASSERT_TRUE(spin_until([&] { return services.judged == 3; }));
    EXPECT_EQ(services.login_reads, 0);
    EXPECT_TRUE(services.posts.empty());
    EXPECT_EQ(eval(view, "String(got.length)"), "0");
}

TEST_F(BrowserTest, PageOfAnotherPortIsRefused) {
    WebKitWebView* view = open(other.url("/roundtrip.html"));
    ASSERT_TRUE(spin_until([&] { return services.judged == 2; }));
    EXPECT_EQ(services.login_reads, 0);
    EXPECT_TRUE(services.orders.empty());
    EXPECT_EQ(eval(view, "String(got.length)"), "0");
}

TEST_F(BrowserTest, AnswerNeverReachesThePageNavigatedTo) {
    WebKitWebView* view = open(trusted.url("/order.html"));
    ASSERT_TRUE(spin_until([&] { return services.orders.size() == 1; }));
    std::string trusted_origin = webview::origin_text(trusted.url("/"));
    webkit_web_view_load_uri(view, other.url("/recv.html").c_str());
    ASSERT_TRUE(
        eval_until(view, "location.port+typeof got", std::to_string(other.port()) + "object"));
    // The order's answer arrives after the page has gone elsewhere.
    services.orders[0](order_result(7, "secret-pay-data"));
    // Messages arrive in order: once this one is in, the answer was dropped.
    webview::send_call_js(view, "marker", webview::origin_text(other.url("/")));
    ASSERT_TRUE(eval_until(view, "got.join('|')", "marker"));
    // An answer for an origin the page no longer has is dropped too.
    webview::send_call_js(view, "stale", trusted_origin);
    webview::send_call_js(view, "marker2", webview::origin_text(other.url("/")));
    ASSERT_TRUE(eval_until(view, "got.join('|')", "marker|marker2"));
}

TEST_F(BrowserTest, PopupCallsTheSameBridge) {
    services.login = page_bridge::LoginState{};
    WebKitWebView* view = open(trusted.url("/opener.html"));
    ASSERT_TRUE(page_loaded(view, "/opener.html"));
    // A real click: pages open popups from user gestures.
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
    bool popped = false;
    GtkWindow* popup = nullptr;
    for (int attempt = 0; attempt < 5 && !popped; ++attempt) {
        x_click_middle(view);
        popped = spin_until(
            [&] {
                GList* tops = gtk_window_list_toplevels();
                for (GList* l = tops; l != nullptr; l = l->next) {
                    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)),
                                  "get_login_info_ack") == 0)
                        popup = GTK_WINDOW(l->data);
                }
                g_list_free(tops);
                return popup != nullptr;
            },
            10);
    }
    ASSERT_TRUE(popped);
    EXPECT_EQ(services.posts, std::vector<std::uint32_t>{core::WM_NEED_LOGIN});
    gtk_widget_destroy(GTK_WIDGET(popup));
}

// An advertisement's page opens in a modal web-view window.
TEST_F(BrowserTest, AdvertisementPageOpensInAModalWebViewWindow) {
    std::string title;
    MessageLoop::instance().PostTask([&] {
        spin_until([&] { return !CWindowWnd::FindWindowsByClass("WebViewWnd").empty(); });
        auto* w = static_cast<WebViewWnd*>(
            CWindowWnd::FromHandle(CWindowWnd::FindWindowsByClass("WebViewWnd").front()));
        ASSERT_TRUE(spin_until(
            [&] { return g_strcmp0(webkit_web_view_get_title(w->web_view()), "充值中心") == 0; }));
        title = gtk_window_get_title(GTK_WINDOW(GtkBackend::Toplevel(w)));
        w->close_browser();
    });
    ad_web_view().show_modal(0, trusted.url("/recharge.html"));
    EXPECT_EQ(title, "充值中心");
    EXPECT_TRUE(CWindowWnd::FindWindowsByClass("WebViewWnd").empty());
}

// Keys typed into the window reach the page's focused field (a recharge
// page asks for an amount, a coupon).
TEST_F(BrowserTest, KeysReachThePage) {
    WebKitWebView* view = open(trusted.url("/input.html"));
    ASSERT_TRUE(page_loaded(view, "/input.html"));
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
    x_click_middle(view);
    ASSERT_TRUE(eval_until(view, "String(document.activeElement.id)", "i"));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    for (KeySym k : {XK_3, XK_0}) {
        KeyCode code = XKeysymToKeycode(dpy, k);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    }
    XFlush(dpy);
    EXPECT_TRUE(eval_until(view, "document.getElementById('i').value", "30"));
}

TEST_F(BrowserTest, ViewClosedBeforeTheOrderAnswer) {
    WebKitWebView* view = open(trusted.url("/order.html"));
    ASSERT_TRUE(spin_until([&] { return services.orders.size() == 1; }));
    webview::ViewRef ref(view);
    wnd->close_browser();
    ASSERT_TRUE(spin_until([&] { return !wnd->IsAlive(); }, 10) || (wnd->DestroyWindow(), true));
    ASSERT_TRUE(spin_until([&] {
        WebKitWebView* v = ref.get();
        if (v != nullptr)
            g_object_unref(v);
        return v == nullptr;
    }));
    // The view is gone: the answer is dropped.
    services.orders[0](order_result(8, "pay"));
}

TEST_F(BrowserTest, OverwrittenCallAppSendsNothing) {
    WebKitWebView* view = open(trusted.url("/overwrite.html"));
    ASSERT_TRUE(spin_until([&] { return has_post(services, core::WM_HEART_BEAT_NOW); }));
    EXPECT_EQ(services.judged, 1);
    EXPECT_EQ(services.login_reads, 0);
    EXPECT_EQ(eval(view, "hijacked"), "{\"msg_type\":\"get_login_info\"}");
    EXPECT_EQ(eval(view, "deleted"), "true undefined");
}

TEST_F(BrowserTest, NoArgumentSendsNothingAndOnlyTheFirstIsSent) {
    open(trusted.url("/args.html"));
    ASSERT_TRUE(spin_until([&] { return has_post(services, core::WM_HEART_BEAT_NOW); }));
    // call_app(42) sent "" (unreadable, no answer); call_app() sent nothing.
    EXPECT_EQ(services.judged, 2);
    EXPECT_EQ(services.login_reads, 0);
}

// A hostile frame inside the trusted page keeps the call_app of a frame of
// its own, sends that frame to the trusted address and calls what it kept:
// the function belongs to the document it was made for, and sends nothing.
TEST_F(BrowserTest, KeptCallAppOfAnEarlierDocumentSendsNothing) {
    WebKitWebView* view = open(trusted.url("/recv.html"));
    ASSERT_TRUE(eval_until(view, "typeof got", "object"));
    eval(view, "var f=document.createElement('iframe');f.src='" +
                   trusted.url("/kept.html", "localhost") + "#" + trusted.url("/recv.html") +
                   "';document.body.appendChild(f);'ok'");
    // The marker call of the hostile frame is judged (and refused) after
    // the kept calls would have been.
    ASSERT_TRUE(spin_until([&] { return services.judged >= 1; }));
    ASSERT_EQ(trusted.served("/recv.html"), 2) << "the frame reached the trusted address";
    EXPECT_EQ(services.judged, 1);
    EXPECT_EQ(services.login_reads, 0);
    EXPECT_TRUE(services.orders.empty());
    EXPECT_TRUE(services.posts.empty());
    EXPECT_EQ(eval(view, "String(got.length)"), "0");
}

// A page that calls without end is held to a bound: its calls beyond it are
// dropped before anything is judged, and it starts one heart beat at most.
TEST_F(BrowserTest, CallsOfOnePageAreBounded) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t dropped_before = webview::dropped_bridge_calls();
    open(trusted.url("/flood.html"));
    ASSERT_TRUE(spin_until([&] {
        return services.judged +
                   static_cast<int>(webview::dropped_bridge_calls() - dropped_before) ==
               1000;
    }));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(services.judged, webview::kBridgeBurst +
                                   static_cast<int>(seconds * webview::kBridgeCallsPerSecond) + 1);
    EXPECT_EQ(std::count(services.posts.begin(), services.posts.end(), core::WM_HEART_BEAT_NOW), 1);
}

// The inspector setting opens nothing: no server answers on its port, and
// the views have no developer extras.
TEST_F(BrowserTest, InspectorIsNeverOpened) {
    WebKitWebView* view = open(trusted.url("/recv.html"));
    ASSERT_TRUE(page_loaded(view, "/recv.html"));
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(XvfbEnvironment::g_inspector_port));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
}

// Nothing a page offers for saving is saved: an attachment, a type the view
// cannot show, a link with "download".
TEST_F(BrowserTest, NothingIsDownloaded) {
    // Downloads started and ended ("finished" ends every download, a
    // cancelled one too). Seen from an emission hook, which runs before the
    // view's own handler cancels the download (a cancel may end it at once).
    static int counts[2];
    counts[0] = counts[1] = 0;
    const guint started = g_signal_lookup("download-started", WEBKIT_TYPE_WEB_CONTEXT);
    const gulong hook = g_signal_add_emission_hook(
        started, 0,
        +[](GSignalInvocationHint*, guint n, const GValue* params, gpointer) -> gboolean {
            if (n >= 2) {
                ++counts[0];
                g_signal_connect(g_value_get_object(&params[1]), "finished",
                                 G_CALLBACK(+[](WebKitDownload*, gpointer) { ++counts[1]; }),
                                 nullptr);
            }
            return TRUE;
        },
        nullptr, nullptr);
    WebKitWebView* view = open(trusted.url("/downloads.html"));
    ASSERT_TRUE(page_loaded(view, "/downloads.html"));
    // The frames' offers were asked for (a loaded machine's network process
    // may ask again) and not taken; the link's download started (its request
    // may be cancelled before it goes out); every download that started has
    // ended.
    ASSERT_TRUE(spin_until([&] {
        return trusted.served("/evil.desktop") >= 1 && trusted.served("/profile") >= 1 &&
               counts[0] >= 1 && counts[0] == counts[1];
    })) << "served "
        << trusted.served("/evil.desktop") << ", " << trusted.served("/profile")
        << "; downloads started " << counts[0] << ", ended " << counts[1];
    g_signal_remove_emission_hook(started, hook);
    // Nowhere under the home folder (Downloads, the desktop's download
    // folder, the home itself).
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.find("evil") == std::string::npos &&
                    name.find("profile") == std::string::npos &&
                    name.find("linked") == std::string::npos)
            << e.path();
    }
}

// The pages trust what the service client trusts: a page whose certificate
// the lab's authority signed loads; one with an unrelated self-signed
// certificate is not allowed and the client's own page says so, in Chinese.
class BrowserTlsTest : public BrowserTest {
protected:
    static std::string page_of(const std::string& title) {
        return "<!doctype html><meta charset=utf-8><title>" + title + "</title><body>" + title;
    }
    static peer::FileScript html(const std::string& body) {
        return peer::FileScript{200, 0, body, false, "text/html; charset=utf-8"};
    }
    // The client's error page with its reason, once it shows.
    std::string error_reason(WebKitWebView* view) {
        if (!eval_until(view, "document.title", "页面加载失败"))
            return "";
        EXPECT_EQ(eval(view, "document.getElementById('retry').textContent"), "重新加载");
        return eval(view, "document.getElementById('reason').textContent");
    }
};

TEST_F(BrowserTlsTest, PageOfTheServiceAuthorityLoads) {
    const peer::TestPki& pki = XvfbEnvironment::g_pki;
    peer::ServicePeer lab(true, pki.server_cert, pki.server_key);
    ASSERT_TRUE(lab.start());
    lab.serve_file("/center/recharge", html(page_of("充值中心")));
    WebKitWebView* view = open(lab.base_url() + "/center/recharge");
    EXPECT_TRUE(eval_until(view, "document.title", "充值中心"));
    EXPECT_EQ(eval(view, "location.href"), lab.base_url() + "/center/recharge");
}

TEST_F(BrowserTlsTest, UnrelatedCertificatesAreNeverAllowed) {
    const peer::TestPki& pki = XvfbEnvironment::g_pki;
    const struct {
        const char* name;
        std::string cert, key;
    } cases[] = {
        {"self-signed", pki.untrusted_cert, pki.untrusted_key},
        // Signed by the authority, but for another name.
        {"another name", pki.other_name_cert, pki.other_name_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer::ServicePeer rogue(true, c.cert, c.key);
        ASSERT_TRUE(rogue.start());
        rogue.serve_file("/center/recharge", html(page_of("rogue")));
        WebKitWebView* view = open(rogue.base_url() + "/center/recharge");
        EXPECT_EQ(error_reason(view), "该网站的安全证书无法验证，为保护账号安全，页面没有打开。");
        // Retried: refused again, and the page never asked for.
        eval(view, "document.getElementById('retry').click();'ok'");
        EXPECT_EQ(error_reason(view), "该网站的安全证书无法验证，为保护账号安全，页面没有打开。");
        EXPECT_TRUE(rogue.requests().empty());
        wnd->DestroyWindow();
        wnd.reset();
    }
}

// A page that cannot be reached shows the client's page; its button loads
// the address again, which then shows the page.
TEST_F(BrowserTlsTest, FailedLoadShowsTheClientsPageAndRetries) {
    const int port = XvfbEnvironment::free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/recv.html";
    WebKitWebView* view = open(url);
    EXPECT_EQ(error_reason(view), "无法连接到服务器，请检查网络连接后重试。");
    EXPECT_EQ(eval(view, "document.querySelector('.host').textContent"), "网址：127.0.0.1");
    PageServer now_up(pages_of(0), port);
    eval(view, "document.getElementById('retry').click();'ok'");
    EXPECT_TRUE(eval_until(view, "typeof got", "object"));
}

// The failed-load page at 96 and 144 DPI (kept under VESTORILA_SHOT_DIR),
// and the service authority's recharge page, on a desktop whose font
// resolution is that DPI, as a desktop at that scale sets it.
TEST_F(BrowserTlsTest, PicturesOfTheRechargeAndFailedPages) {
    FontResolution font;
    const peer::TestPki& pki = XvfbEnvironment::g_pki;
    peer::ServicePeer lab(true, pki.server_cert, pki.server_key);
    ASSERT_TRUE(lab.start());
    lab.serve_file("/center/recharge", html(peer::lab_recharge_page()));
    peer::ServicePeer rogue(true, pki.untrusted_cert, pki.untrusted_key);
    ASSERT_TRUE(rogue.start());
    for (int dpi : {96, 144}) {
        for (const auto& [name, url, title] :
             {std::tuple<std::string, std::string, std::string>{
                  "recharge", lab.base_url() + "/center/recharge", "会员充值"},
              {"load_failed", rogue.base_url() + "/center/recharge", "页面加载失败"}}) {
            SCOPED_TRACE(name + " " + std::to_string(dpi));
            dpi_global = dpi;
            font.set(dpi);
            WebKitWebView* view = open(url);
            ASSERT_TRUE(eval_until(view, "document.title", title));
            ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
            // Painted once the page's background shows at the window's foot.
            GdkWindow* gw = gtk_widget_get_window(GtkBackend::Toplevel(wnd.get()));
            const int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
            const guint32 want = 0xF3F5FB;  // both pages' background
            GdkPixbuf* shot = nullptr;
            auto pixel = [&](int x, int y) {
                const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                                  x * gdk_pixbuf_get_n_channels(shot);
                return static_cast<guint32>((p[0] << 16) | (p[1] << 8) | p[2]);
            };
            EXPECT_TRUE(spin_until([&] {
                if (shot != nullptr)
                    g_object_unref(shot);
                shot = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
                if (shot != nullptr && pixel(w / 2, h - 5) == want)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            }));
            ASSERT_NE(shot, nullptr);
            if (const char* dir = std::getenv("VESTORILA_SHOT_DIR")) {
                std::string file =
                    std::string(dir) + "/web_view_" + name + "_" + std::to_string(dpi) + ".png";
                gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
            }
            g_object_unref(shot);
            wnd->DestroyWindow();
            wnd.reset();
        }
    }
}

// The page's texts are escaped: an address cannot put markup or script
// into the client's page.
TEST(LoadErrorPage, AddressesAreEscaped) {
    const std::string page = webview::load_error_page(
        webview::LoadError::other, "http://a.example/</script><script>alert(1)</script>\"'");
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
    EXPECT_EQ(page.find("\"'"), std::string::npos);
    EXPECT_NE(page.find("页面没有打开成功，请稍后重试。"), std::string::npos);
    EXPECT_NE(page.find("网址：a.example"), std::string::npos);
}

// The page's process of a page that had loaded is killed: the window says
// that the page stopped, not that the browser never started it, and stays.
TEST_F(BrowserTest, KilledPageProcessOfALoadedPageSaysThePageStopped) {
    WebKitWebView* view = open(trusted.url("/recharge.html"));
    ASSERT_TRUE(page_loaded(view, "/recharge.html"));
    std::vector<pid_t> pages;
    for (pid_t p : proc_tree::processes_named("WebKitWebProces"))
        if (proc_tree::descends_from(p, getpid()))
            pages.push_back(p);
    ASSERT_FALSE(pages.empty()) << "no page process";
    for (pid_t p : pages)
        kill(p, SIGKILL);
    CControlUI* failed = wnd->GetPaintManager()->FindControl("page_failed");
    ASSERT_NE(failed, nullptr);
    ASSERT_TRUE(spin_until([&] { return failed->IsVisible(); })) << "no word of the page's end";
    EXPECT_EQ(failed->GetText(), "页面无法显示：页面进程意外结束。请关闭此窗口后重试。");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view)));
    EXPECT_TRUE(wnd->IsAlive());
    if (const char* dir = std::getenv("VESTORILA_SHOT_DIR")) {
        spin_until([] { return false; }, 1);  // drawn
        GdkWindow* gw = gtk_widget_get_window(GtkBackend::Toplevel(wnd.get()));
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                     gdk_window_get_height(gw));
        if (shot != nullptr) {
            gdk_pixbuf_save(shot, (std::string(dir) + "/web_view_wnd_stopped.png").c_str(), "png",
                            nullptr, nullptr);
            g_object_unref(shot);
        }
    }
}

// The recharge window with a page, at 96 and 144 DPI: the band on top, the
// page below it. With VESTORILA_SHOT_DIR set, the pictures are kept there.
TEST_F(BrowserTest, RechargeWindowShowsThePageBelowTheBand) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        dpi_global = dpi;
        WebKitWebView* view = open(trusted.url("/recharge.html"));
        ASSERT_TRUE(page_loaded(view, "/recharge.html"));
        GtkWidget* top = GtkBackend::Toplevel(wnd.get());
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
        GdkWindow* gw = gtk_widget_get_window(top);
        int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
        int band = dpi * 40 / 96;
        GdkPixbuf* shot = nullptr;
        auto pixel = [&](int x, int y) {
            const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                              x * gdk_pixbuf_get_n_channels(shot);
            return (p[0] << 16) | (p[1] << 8) | p[2];
        };
        // The page's own blue heading just below the band, once it has
        // painted (a loaded machine paints late).
        spin_until([&] {
            if (shot != nullptr)
                g_object_unref(shot);
            shot = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
            if (shot != nullptr && pixel(w / 2, band + 5) == 0x3B57E3)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        });
        ASSERT_NE(shot, nullptr);
        EXPECT_EQ(pixel(w / 2, band / 2), 0x262B3C);
        EXPECT_EQ(pixel(w / 2, band + 5), 0x3B57E3);
        EXPECT_EQ(pixel(w / 2, band - 2), 0x262B3C);
        if (const char* dir = std::getenv("VESTORILA_SHOT_DIR")) {
            std::string file = std::string(dir) + "/web_view_wnd_" + std::to_string(dpi) + ".png";
            gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
        }
        g_object_unref(shot);
        wnd->DestroyWindow();
        wnd.reset();
    }
}

// The page is drawn at the window's own scale exactly once, whatever the
// desktop's font resolution (GtkSettings:gtk-xft-dpi, from Xft/DPI or the
// Xft.dpi resource), which WebKitGTK applies to the page by itself: its
// width in CSS px is the view's device pixels over the window's DPI / 96,
// and a square of 100 CSS px covers 100 x DPI / 96 pixels of the screen.
TEST_F(BrowserTest, PageIsScaledOnceToTheWindowsDpiWhateverTheFontResolution) {
    FontResolution font;
    const struct {
        int font_dpi;
        int window_dpi;
    } cases[] = {
        {96, 96},    // a plain desktop
        {96, 144},   // the window's DPI from the scale alone
        {144, 144},  // a desktop at 150 % through its font resolution
        {144, 115},  // the same, the window fitted to a small screen
        {120, 96},   // a larger font resolution than the window's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("font " + std::to_string(c.font_dpi) + ", window " +
                     std::to_string(c.window_dpi));
        font.set(c.font_dpi);
        dpi_global = c.window_dpi;
        WebKitWebView* view = open(trusted.url("/square.html"));
        ASSERT_TRUE(page_loaded(view, "/square.html"));
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
        const double per_css_px = c.window_dpi / 96.0;
        const double inner = std::stod(eval(view, "String(window.innerWidth)"));
        EXPECT_NEAR(inner, a.width * scale / per_css_px, 1.0)
            << "view " << a.width * scale << " px, devicePixelRatio "
            << eval(view, "String(window.devicePixelRatio)");
        // The square on the screen, once painted: its green run along the
        // row and the column just inside its corner below the band.
        GdkWindow* gw = gtk_widget_get_window(GtkBackend::Toplevel(wnd.get()));
        const int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
        const int band = c.window_dpi * WebViewWnd::kBandHeight / 96;
        GdkPixbuf* shot = nullptr;
        auto green = [&](int x, int y) {
            const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                              x * gdk_pixbuf_get_n_channels(shot);
            return ((p[0] << 16) | (p[1] << 8) | p[2]) == 0x12A05C;
        };
        EXPECT_TRUE(spin_until([&] {
            if (shot != nullptr)
                g_object_unref(shot);
            shot = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
            if (shot != nullptr && green(2, band + 2))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        })) << "the square was never painted";
        ASSERT_NE(shot, nullptr);
        int across = 0, down = 0;
        for (int x = 0; x < w; ++x)
            across += green(x, band + 2);
        for (int y = 0; y < h; ++y)
            down += green(2, y);
        EXPECT_NEAR(across, 100 * per_css_px, 1.0);
        EXPECT_NEAR(down, 100 * per_css_px, 1.0);
        if (const char* dir = std::getenv("VESTORILA_SHOT_DIR")) {
            std::string file = std::string(dir) + "/web_view_square_" + std::to_string(c.font_dpi) +
                               "_" + std::to_string(c.window_dpi) + ".png";
            gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
        }
        g_object_unref(shot);
        wnd->DestroyWindow();
        wnd.reset();
    }
    // The desktop's font resolution changes while the window is open, its
    // DPI staying: the page keeps its width.
    font.set(96);
    dpi_global = 144;
    WebKitWebView* view = open(trusted.url("/square.html"));
    ASSERT_TRUE(page_loaded(view, "/square.html"));
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    const std::string width =
        std::to_string(a.width * gtk_widget_get_scale_factor(GTK_WIDGET(view)) * 96 / 144);
    EXPECT_TRUE(eval_until(view, "String(window.innerWidth)", width));
    font.set(144);
    // Given time to take the new resolution, the page still has its width.
    spin_until([] { return false; }, 1);
    EXPECT_TRUE(eval_until(view, "String(window.innerWidth)", width));
}

}  // namespace
