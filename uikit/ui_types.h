// Geometry, colours, window messages and the event and notification records
// shared by the kit's core and its backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace uikit {

// A window is named by a handle that is never given to another window.
using WindowHandle = std::uint64_t;
inline constexpr WindowHandle kNoWindow = 0;

struct Point {
    int x = 0;
    int y = 0;
};

struct Size {
    int cx = 0;
    int cy = 0;
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    bool contains(Point p) const {
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }
    bool intersects(const Rect& o) const {
        return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
    }
    Rect intersect(const Rect& o) const;
    bool operator==(const Rect&) const = default;
};

// Colours are 0xAARRGGBB.
using Color = std::uint32_t;

// "#AARRGGBB", "#RRGGBB" (opaque), "0xAARRGGBB" or decimal; 0 when unreadable.
Color parse_color(std::string_view text);
// "l,t,r,b"; missing numbers are 0.
Rect parse_rect(std::string_view text);
// "cx,cy".
Size parse_size(std::string_view text);
bool parse_bool(std::string_view text);
int parse_int(std::string_view text);
bool equals_ignore_case(std::string_view a, std::string_view b);

// Text crossing the kit (control texts, tooltips, names, image paths, layout
// files) is UTF-8. The program's UTF-16 interface texts are converted here
// and nowhere else: a broken surrogate or an invalid UTF-8 sequence becomes
// U+FFFD.
std::string ui_text(std::u16string_view text);
std::u16string ui_text16(std::string_view text);
// Appends one code point as UTF-8 (U+FFFD for a surrogate or one past
// U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The window messages the program's windows use (values as on Windows).
inline constexpr std::uint32_t WM_CREATE = 0x0001;
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_SIZE = 0x0005;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_CHAR = 0x0102;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
// WM_KEYDOWN carries the key's X keysym (GDK's key values); the second
// parameter holds KEYMOD_SHIFT while Shift is down, KEYMOD_CONTROL while
// Control is.
inline constexpr std::int64_t KEY_TAB = 0xff09;
inline constexpr std::int64_t KEY_ISO_LEFT_TAB = 0xfe20;  // Shift-Tab
inline constexpr std::int64_t KEY_RETURN = 0xff0d;
inline constexpr std::int64_t KEY_KP_ENTER = 0xff8d;
inline constexpr std::int64_t KEY_ESCAPE = 0xff1b;
inline constexpr std::int64_t KEY_SPACE = 0x20;
inline constexpr std::int64_t KEY_INSERT = 0xff63;
inline constexpr std::int64_t KEYMOD_SHIFT = 1;
inline constexpr std::int64_t KEYMOD_CONTROL = 2;
inline constexpr std::uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr std::uint32_t WM_MOUSEWHEEL = 0x020A;
inline constexpr std::uint32_t WM_MOUSELEAVE = 0x02A3;
inline constexpr std::uint32_t WM_DPICHANGED = 0x02E0;
inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::int64_t SC_MINIMIZE = 0xF020;
inline constexpr std::int64_t SC_RESTORE = 0xF120;

// Mouse coordinates in lParam as Windows packs them.
inline std::int64_t make_lparam(int x, int y) {
    return static_cast<std::int64_t>((static_cast<std::uint32_t>(y & 0xFFFF) << 16) |
                                     static_cast<std::uint32_t>(x & 0xFFFF));
}
inline Point point_of_lparam(std::int64_t l) {
    return {static_cast<std::int16_t>(l & 0xFFFF), static_cast<std::int16_t>((l >> 16) & 0xFFFF)};
}

// Window styles the program passes when it creates windows.
inline constexpr std::uint32_t WS_POPUP = 0x80000000u;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr std::uint32_t WS_EX_TOOLWINDOW = 0x00000080u;
// Kept above the desktop's other windows (a message at start over another
// instance's windows).
inline constexpr std::uint32_t WS_EX_TOPMOST = 0x00000008u;

// A heap record posted with a message; whoever holds it last frees it.
struct MessagePayload {
    virtual ~MessagePayload() = default;
};

class CControlUI;

enum EventType {
    UIEVENT_MOUSEMOVE = 1,
    UIEVENT_MOUSELEAVE,
    UIEVENT_MOUSEENTER,
    UIEVENT_MOUSEHOVER,
    UIEVENT_BUTTONDOWN,
    UIEVENT_BUTTONUP,
    UIEVENT_RBUTTONDOWN,
    UIEVENT_DBLCLICK,
    UIEVENT_SCROLLWHEEL,
    UIEVENT_KEYDOWN,
    UIEVENT_CHAR,
    UIEVENT_SETFOCUS,
    UIEVENT_KILLFOCUS,
    UIEVENT_SETCURSOR,
    UIEVENT_TIMER,
};

// One input or state event delivered to a control's DoEvent.
struct TEventUI {
    int Type = 0;
    CControlUI* pSender = nullptr;
    std::uint64_t dwTimestamp = 0;
    Point ptMouse;
    std::int64_t wParam = 0;
    std::int64_t lParam = 0;
};

// One notification a control sends to the paint manager's notifiers.
struct TNotifyUI {
    std::string sType;
    CControlUI* pSender = nullptr;
    std::uint64_t dwTimestamp = 0;
    Point ptMouse;
    std::int64_t wParam = 0;
    std::int64_t lParam = 0;
};

class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(TNotifyUI& msg) = 0;
};

// Sees a window's messages before its controls do.
class IMessageFilterUI {
public:
    virtual ~IMessageFilterUI() = default;
    virtual std::int64_t MessageHandler(std::uint32_t uMsg, std::int64_t wParam,
                                        std::int64_t lParam, bool& bHandled) = 0;
};

}  // namespace uikit
