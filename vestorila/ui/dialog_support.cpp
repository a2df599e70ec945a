/*
 * Supplies the process's DialogServices, a replaceable pointer to the services in use, and the
 * setup and result passing that every DialogWnd shares. ProcessServices forwards each call to a
 * process-wide manager or desktop helper, and dialog_services returns either it or whatever a test
 * has set. A request started from a dialog is given post_back's completion, which posts the result
 * to the window's handle; the handler for that message then calls take_result to unwrap it.
 * run_dialog creates, centres, runs and destroys a window, and the remaining functions convert
 * text between charsets, read typed codes and format times.
 */
#include "vestorila/ui/dialog_support.h"

#include <atomic>
#include <climits>
#include <ctime>

#include "uikit/gtk/ui_gtk.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_time.h"
#include "vestorila/core/autostart_mgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/url_open.h"
#include "vestorila/ui/wnd_globals.h"

namespace {

// Each request hands its arguments and moved completion to the MsgMgr singleton unchanged; the
// other members return process-wide singletons or call the desktop helpers.
class ProcessServices : public DialogServices {
public:
    void phone_num_login(const std::u16string& phone, const std::u16string& passwd,
                         std::intptr_t tag, core::MsgCallback done) override {
        core::MsgMgr::instance().phone_num_login(phone, passwd, tag, std::move(done));
    }
    void phone_num_register(const std::u16string& phone, const std::u16string& passwd,
                            std::int32_t code, std::intptr_t tag, core::MsgCallback done) override {
        core::MsgMgr::instance().phone_num_register(phone, passwd, code, tag, std::move(done));
    }
    void phone_num_modify_passwd(const std::u16string& phone, const std::u16string& passwd,
                                 std::int32_t code, std::intptr_t tag,
                                 core::MsgCallback done) override {
        core::MsgMgr::instance().phone_num_modify_passwd(phone, passwd, code, tag, std::move(done));
    }
    void send_phone_check_code(const std::u16string& phone, std::intptr_t tag,
                               core::MsgCallback done) override {
        core::MsgMgr::instance().send_phone_check_code(phone, tag, std::move(done));
    }
    void order_query(const std::u16string& phone, std::intptr_t tag,
                     core::MsgCallback done) override {
        core::MsgMgr::instance().order_query(phone, tag, std::move(done));
    }
    void user_feed_back(const std::string& phone, const std::string& contact,
                        const std::string& info_type, const std::string& feed_back,
                        std::intptr_t tag, core::MsgCallback done) override {
        core::MsgMgr::instance().user_feed_back(phone, contact, info_type, feed_back, tag,
                                                std::move(done));
    }
    std::uint64_t now_ms() override { return util::now_ms(); }
    core::UserDataStore& store() override { return core::UserDataStore::instance(); }
    core::UserSessionMgr& session() override { return core::UserSessionMgr::instance(); }
    core::NoticeMgr& notices() override { return core::NoticeMgr::instance(); }
    bool set_auto_start() override { return core::AutoStartMgr::instance().set_auto_start(); }
    bool remove_auto_start() override { return core::AutoStartMgr::instance().remove_auto_start(); }
    bool is_auto_start() override { return core::AutoStartMgr::instance().is_auto_start(); }
    int tip(uikit::WindowHandle owner, const std::u16string& text) override {
        return show_tip(true, false, owner, false, nullptr, text, "确定", "取消");
    }
    bool open_uri(const std::string& uri) override { return open_web_url(uri); }
    std::optional<std::string> choose_file(uikit::CWindowWnd* owner) override {
        // Without a display backend no chooser is opened, and the caller gets the same empty
        // result as for a cancel.
        if (uikit::GtkBackend::Get() == nullptr) {
            LOG_ERROR("no display: no file chooser");
            return std::nullopt;
        }
        return uikit::ChooseFile(owner, "", "", {});
    }
    bool post_to_main(std::uint32_t message) override {
        // The main window's handle is loaded at each call, not kept, and the result is
        // PostMessageTo's.
        return uikit::PostMessageTo(main_wnd_hwnd.load(), message);
    }
};

// Null means the process's own services. The set object is not owned: its setter keeps it alive
// while it is stored.
std::atomic<DialogServices*> g_services{nullptr};

}  // namespace

DialogServices& process_dialog_services() {
    // Made on the first call and never freed, so the reference stays valid through static
    // destruction.
    static ProcessServices* process = new ProcessServices();  // never destroyed
    return *process;
}

DialogServices& dialog_services() {
    // Loaded once, so the null test and the returned object agree even if another thread sets
    // services meanwhile.
    DialogServices* s = g_services.load();
    return s != nullptr ? *s : process_dialog_services();
}

void set_dialog_services(DialogServices* services) {
    g_services.store(services);
}

DialogWnd::~DialogWnd() {
    // Undoes InitWindow's AddMessageFilter, so the paint manager keeps no pointer to the destroyed
    // window.
    m_pm.RemoveMessageFilter(this);
}

void DialogWnd::InitWindow() {
    m_pm.SetDPI(dpi_global);
    m_pm.AddMessageFilter(this);
    // Escape is the close button; a window names its default button itself.
    SetCancelButtons({"close_btn"});
    CenterWindow();
    SetForeground();
    // Runs last, once the window is scaled, filtered, placed and raised; InitWindow is final, so
    // subclasses adjust the setup only here.
    InitDialog();
}

bool DialogWnd::OnEscape() {
    // WndDPI handles Escape first through the cancel button named in InitWindow; only when it
    // declines is WM_CLOSE posted, with 0 as the run's result.
    if (WndDPI::OnEscape())
        return true;
    // Without a close button: as the window manager's close.
    PostMessage(uikit::WM_CLOSE, 0);
    return true;
}

int DialogWnd::tip(const std::u16string& text) {
    return dialog_services().tip(GetHWND(), text);
}

int DialogWnd::tip(const std::string& ui_text_utf8) {
    return tip(utf16_of_ui(ui_text_utf8));
}

core::MsgCallback DialogWnd::post_back(std::uint32_t message) const {
    // Read now, on the window's thread: the lambda captures only the handle and the message, so it
    // may run later on the request's thread without touching the window object.
    uikit::WindowHandle self = GetHWND();
    return [self, message](core::MsgResult result) {
        auto copy = std::make_unique<core::MsgResultPayload>(std::move(result));
        // A closed window's handle is dead: the post fails and frees the copy.
        uikit::PostMessageTo(self, message, 0, 0, std::make_unique<CorePayload>(std::move(copy)));
    };
}

std::unique_ptr<core::MsgResult> DialogWnd::take_result() {
    // Only a MsgResultPayload yields a record; another payload, or none, gives null, and the taken
    // payload is freed when p goes.
    std::unique_ptr<core::MessagePayload> p = take_core_payload(TakePayload());
    auto* r = dynamic_cast<core::MsgResultPayload*>(p.get());
    if (r == nullptr)
        return nullptr;
    return std::make_unique<core::MsgResult>(std::move(r->result));
}

int run_dialog(uikit::CWindowWnd& wnd, uikit::WindowHandle owner) {
    if (owner == uikit::kNoWindow)
        owner = main_wnd_hwnd.load();
    if (wnd.Create(owner, "", uikit::WS_POPUP | uikit::WS_VISIBLE, uikit::WS_EX_TOOLWINDOW) ==
        uikit::kNoWindow) {
        LOG_ERROR("the window %s cannot be created", wnd.GetWindowClassName().c_str());
        return -1;
    }
    wnd.CenterWindow();
    // ShowModal blocks until the close; the window is destroyed before returning, so none outlives
    // the call.
    int result = wnd.ShowModal();
    wnd.DestroyWindow();
    return result;
}

std::string ui_of_ansi(const std::string& text) {
    try {
        return ui_text(util::ansi_to_wide(text));
    } catch (const std::exception&) {
        // When the ANSI conversion throws, each byte is widened on its own to one UTF-16 unit, so
        // ASCII text still comes through.
        return ui_text(std::u16string(text.begin(), text.end()));
    }
}

std::u16string utf16_of_ui(const std::string& text) {
    return ui_text16(text);
}

std::string oem_of_ui(const std::string& text) {
    try {
        return util::wide_to_oem(utf16_of_ui(text));
    } catch (const std::exception& e) {
        LOG_ERROR("typed text cannot be converted: %s", e.what());
        // A failure and an empty input both give "".
        return std::string();
    }
}

// Examples: "  -42abc" gives -42; "-2147483648" reaches exactly INT32_MIN and is returned;
// "2147483648" also accumulates to -2147483648 but, unsigned, is below -INT32_MAX and clamps to
// INT32_MAX; "3000000000" passes INT32_MIN at its tenth digit and returns INT32_MAX at once.
std::int32_t parse_code(const std::string& text) {
    std::size_t i = 0;
    // Space and '\t' through '\r' are the C locale's isspace set.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number, whose range holds INT32_MIN.
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 - (text[i] - '0');
        if (value < INT32_MIN) {
            value = INT32_MIN;
            // The rest of the digits cannot bring it back.
            return negative ? INT32_MIN : INT32_MAX;
        }
    }
    if (negative)
        return static_cast<std::int32_t>(value);
    // Only a value whose negation exceeds INT32_MAX clamps here; every other negative value
    // negates exactly.
    return value < -static_cast<std::int64_t>(INT32_MAX) ? INT32_MAX
                                                         : static_cast<std::int32_t>(-value);
}

std::string format_local_time(std::int64_t ms) {
    // Whole seconds only: the milliseconds are cut off.
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (localtime_r(&secs, &tm) == nullptr)
        return std::string();
    char buf[100];
    // strftime returns 0 when the text would not fit, giving ""; the format takes 19 characters
    // for four-digit years.
    std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}
