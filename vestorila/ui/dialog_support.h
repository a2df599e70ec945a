// What the program's small modal windows (account, user info, orders,
// feedback, notices, settings, first close, start path) share:
//
// - DialogWnd: a WndDPI window whose InitWindow sets the DPI, registers the
//   window as a message filter of its paint manager, makes Escape its close
//   button (the window manager's close where it has none), centres and
//   raises it, then lets the window look its controls up and name its
//   default button (InitDialog);
// - run_dialog: the opener's part: a visible pop-up tool window owned by the
//   owner (the main window when none is given), centred, run modally; the
//   result is the first parameter of the WM_CLOSE that ended the run;
// - request completions: DialogWnd::post_back gives a completion that posts a
//   heap copy of the result to the window's handle from the request's thread
//   and touches nothing else. A window closed before the answer has a dead
//   handle: the post fails and the copy is freed there;
// - DialogServices: the service client, settings store, session, notices,
//   auto-start, clock, tips and desktop the windows use, replaceable as one
//   (tests put in fakes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "uikit/ui_control.h"
#include "uikit/ui_window.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/ui/wnd_dpi.h"

namespace core {
class UserDataStore;
class UserSessionMgr;
class NoticeMgr;
}  // namespace core

// Main-window messages these windows post (no parameters).
namespace dlg {
inline constexpr std::uint32_t WM_LOGOUT = 1128;
inline constexpr std::uint32_t WM_NOTICE_READ_CHANGED = 1144;
}  // namespace dlg

class DialogServices {
public:
    virtual ~DialogServices() = default;

    // Service requests, each on a thread of its own; the completion gets the
    // result there (MsgMgr's requests of the same names).
    virtual void phone_num_login(const std::u16string& phone, const std::u16string& passwd,
                                 std::intptr_t tag, core::MsgCallback done) = 0;
    virtual void phone_num_register(const std::u16string& phone, const std::u16string& passwd,
                                    std::int32_t code, std::intptr_t tag,
                                    core::MsgCallback done) = 0;
    virtual void phone_num_modify_passwd(const std::u16string& phone, const std::u16string& passwd,
                                         std::int32_t code, std::intptr_t tag,
                                         core::MsgCallback done) = 0;
    virtual void send_phone_check_code(const std::u16string& phone, std::intptr_t tag,
                                       core::MsgCallback done) = 0;
    virtual void order_query(const std::u16string& phone, std::intptr_t tag,
                             core::MsgCallback done) = 0;
    virtual void user_feed_back(const std::string& phone, const std::string& contact,
                                const std::string& info_type, const std::string& feed_back,
                                std::intptr_t tag, core::MsgCallback done) = 0;

    // Milliseconds since 1970 UTC.
    virtual std::uint64_t now_ms() = 0;

    virtual core::UserDataStore& store() = 0;
    virtual core::UserSessionMgr& session() = 0;
    virtual core::NoticeMgr& notices() = 0;

    virtual bool set_auto_start() = 0;
    virtual bool remove_auto_start() = 0;
    virtual bool is_auto_start() = 0;

    // The tip of these windows: show_tip over owner with the "确定" button
    // alone (the hidden cancel button "取消"), no option box.
    virtual int tip(uikit::WindowHandle owner, const std::u16string& text) = 0;
    // Opens a web address with the desktop's default handler (http and https
    // only); false when it was not opened.
    virtual bool open_uri(const std::string& uri) = 0;
    // A file chooser over owner (no filter): the chosen file's path, else its
    // URI; nothing when cancelled or when there is no display.
    virtual std::optional<std::string> choose_file(uikit::CWindowWnd* owner) = 0;
    // Posts a message without parameters to the main window.
    virtual bool post_to_main(std::uint32_t message) = 0;
};

// The services the windows use now: the process's own unless a test has set
// others (null restores the process's own).
DialogServices& dialog_services();
void set_dialog_services(DialogServices* services);
// The process's own services, whatever is set.
DialogServices& process_dialog_services();

class DialogWnd : public WndDPI {
public:
    ~DialogWnd() override;
    void InitWindow() final;

protected:
    bool OnEscape() override;
    // Looks the window's controls up and fills them.
    virtual void InitDialog() = 0;

    uikit::CControlUI* find(const std::string& name) const { return m_pm.FindControl(name); }
    template <typename T>
    T* find_as(const std::string& name) const {
        return dynamic_cast<T*>(m_pm.FindControl(name));
    }
    // The tip over this window.
    int tip(const std::u16string& text);
    int tip(const std::string& ui_text_utf8);

    // A completion that posts a heap copy of its result with message to this
    // window's handle (the handle is taken now, the window is never touched).
    core::MsgCallback post_back(std::uint32_t message) const;
    // The result record carried by the message being handled, or null.
    std::unique_ptr<core::MsgResult> take_result();
};

// Runs wnd modally over owner (kNoWindow: the main window) as a visible pop-up
// tool window, centred, and destroys it afterwards. The close result, or -1
// when the window could not be created.
int run_dialog(uikit::CWindowWnd& wnd, uikit::WindowHandle owner);

// Text helpers. The kit's texts are UTF-8.
// Narrow program text (ANSI charset) as interface text.
std::string ui_of_ansi(const std::string& text);
// Typed interface text as UTF-16 (a broken sequence becomes U+FFFD).
std::u16string utf16_of_ui(const std::string& text);
// Typed interface text as narrow text in the OEM charset ("" when it cannot
// be converted).
std::string oem_of_ui(const std::string& text);

// A decimal code read like atoi (leading blanks, an optional sign, the
// leading digits; 0 when there are none), saturating at the 32-bit limits.
std::int32_t parse_code(const std::string& text);

// Milliseconds since 1970 in local time, "%Y-%m-%d %H:%M:%S"; "" when the
// C library cannot convert it.
std::string format_local_time(std::int64_t ms);
