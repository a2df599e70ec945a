// Windows: handles that are never reused, the interface thread's message
// loop (posted messages from any thread, timers on an injectable clock,
// nested modal loops), and the window base the program's windows derive from.
#pragma once

#include <cairo.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "uikit/ui_builder.h"
#include "uikit/ui_clock.h"
#include "uikit/ui_manager.h"
#include "uikit/ui_types.h"

namespace uikit {

class CWindowWnd;

// What a display gives the kit; without one the kit runs headless (tests,
// rendering to files).
class Backend {
public:
    virtual ~Backend() = default;
    virtual void CreateNative(CWindowWnd* window) = 0;
    virtual void DestroyNative(CWindowWnd* window) = 0;
    virtual void ShowNative(CWindowWnd* window, bool show) = 0;
    virtual void MoveNative(CWindowWnd* window, const Rect& rc) = 0;
    virtual void InvalidateNative(CWindowWnd* window, const Rect& rc) = 0;
    virtual void MinimizeNative(CWindowWnd* window) = 0;
    // The display shows the window minimised (iconified). A window manager
    // may ignore a request to minimise (sway has no minimising, a bare X
    // server no manager): the window then stays as it was. Without a
    // display the kit's own idea.
    virtual bool IsIconicNative(CWindowWnd* window);
    // Whether the desktop minimises a window asked to, from what it says of
    // itself (a window manager runs and declares minimising, the compositor
    // behind XWayland has it); the window's own state then shows when it
    // did. False, with the reason in `why`, where a request would be
    // ignored. Without a display the kit's own idea: yes.
    virtual bool DesktopMinimisesNative(std::string* why) {
        (void)why;
        return true;
    }
    // The window was disabled (the owner of a modal window) or enabled
    // again: its native children take no input meanwhile.
    virtual void EnableNative(CWindowWnd* window, bool enabled) {
        (void)window;
        (void)enabled;
    }
    virtual void ForegroundNative(CWindowWnd* window) = 0;
    // A disabled window took input (a click, a key, the desktop activated
    // it): the pop-ups running modally over it, outermost first, come back
    // above it, the innermost with the keyboard. By default the innermost is
    // activated; a backend whose desktop may not honour that brings them
    // back by other means.
    virtual void ModalForwardNative(const std::vector<CWindowWnd*>& popups) {
        if (!popups.empty())
            ForegroundNative(popups.back());
    }
    // The window runs modally over its owner: the window manager is told
    // (a modal dialog of its owner).
    virtual void ModalNative(CWindowWnd* window) { (void)window; }
    // The window's title changed (GetTitle).
    virtual void TitleNative(CWindowWnd* window) { (void)window; }
    // The window is the desktop's active window (it has the keyboard).
    virtual bool IsActiveNative(CWindowWnd* window) {
        (void)window;
        return false;
    }
    // The pointer moved onto another control (null: none): its cursor and
    // tooltip.
    virtual void HoverChanged(CWindowWnd* window, CControlUI* hover) = 0;
    virtual void FocusChanged(CWindowWnd* window, CControlUI* focus) = 0;
    // The work area of the primary monitor (the screen less the desktop's
    // panels), in device pixels.
    virtual Rect WorkArea() = 0;
    // The work area of the monitor at a point (device pixels), or of the
    // nearest one where no monitor holds it.
    virtual Rect WorkAreaAt(Point pt) {
        (void)pt;
        return WorkArea();
    }
    // Puts text (UTF-8) on the desktop's clipboard, where others paste it
    // from while this process runs.
    virtual void SetClipboardText(const std::string& text) { (void)text; }
    // Called from any thread when the loop has something to do.
    virtual void Wake() = 0;
    // Runs one round of the display's events, waiting at most timeout_ms
    // (negative: until something happens).
    virtual void Iterate(int timeout_ms) = 0;
};

// The backend's DesktopMinimisesNative (true without a display); a change
// of the answer is logged with its reason.
bool desktop_minimises();

// The interface thread's loop. Everything but Post, PostTask and Wake is
// for the interface thread only.
class MessageLoop {
public:
    static MessageLoop& instance();

    void SetClock(Clock* clock);
    Clock& GetClock() { return *m_clock; }
    void SetBackend(Backend* backend) { m_backend = backend; }
    Backend* GetBackend() const { return m_backend; }
    // The thread that calls this becomes the interface thread.
    void BindToCurrentThread();
    bool IsLoopThread() const;

    // Queues a message for a live window; false when the handle names no
    // live window (the payload is freed then). Any thread.
    bool Post(WindowHandle to, std::uint32_t msg, std::int64_t w, std::int64_t l,
              std::unique_ptr<MessagePayload> payload = nullptr);
    // Runs fn on the interface thread. Any thread.
    void PostTask(std::function<void()> fn);
    // Runs fn on the interface thread and waits for it (directly when called
    // on it). The loop goes on meanwhile.
    void RunOnLoopThread(const std::function<void()>& fn);
    void Wake();

    void SetTimer(WindowHandle h, unsigned id, unsigned elapse_ms);
    bool KillTimer(WindowHandle h, unsigned id);
    void KillTimers(WindowHandle h);
    // Milliseconds until the next timer is due; -1 when there is none.
    int NextTimerIn();

    // Dispatches what is queued and the timers that are due. True when
    // anything ran.
    bool Pump();
    // Runs until done() holds (a modal loop); nested runs are allowed.
    void RunUntil(const std::function<bool()>& done);
    // Runs until WM_QUIT; returns its code.
    int Run();
    void PostQuit(int code);
    bool QuitRequested() const { return m_quit; }

    // Forgets posts and timers of every window (tests start afresh).
    void Reset();

private:
    struct Posted {
        WindowHandle to = 0;
        std::uint32_t msg = 0;
        std::int64_t w = 0;
        std::int64_t l = 0;
        std::unique_ptr<MessagePayload> payload;
        std::function<void()> task;
    };
    struct Timer {
        WindowHandle h;
        unsigned id;
        unsigned elapse;
        std::uint64_t due;
    };
    bool DispatchOne();
    bool FireTimers();

    SteadyClock m_steady;
    Clock* m_clock = &m_steady;
    Backend* m_backend = nullptr;
    std::thread::id m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_woken = false;
    std::deque<Posted> m_queue;
    std::vector<Timer> m_timers;
    bool m_quit = false;
    int m_quitCode = 0;
};

// The DPI at which a window whose layout is `layout` (96-DPI units) fits an
// area of `area` device pixels: the largest not above `dpi` and not below 96
// (100 %). 96 where even that does not fit; `dpi` itself where it fits, or
// where it is 96 or less.
int fitting_dpi(Size layout, int dpi, Size area);

// The rectangle moved (never resized) so that it lies inside `area`. One
// taller than the area has its top edge at the area's, so that its caption
// is inside; one wider has its right edge at the area's, so that the
// caption's buttons (minimise, close) at its right are inside and the
// caption can still be dragged.
Rect keep_inside(const Rect& rc, const Rect& area);

// Puts text (UTF-8) on the desktop's clipboard through the loop's backend;
// nothing without a display. For the interface thread.
void set_clipboard_text(const std::string& text);

// Posts to a handle from any thread (MessageLoop::Post).
bool PostMessageTo(WindowHandle to, std::uint32_t msg, std::int64_t w = 0, std::int64_t l = 0,
                   std::unique_ptr<MessagePayload> payload = nullptr);

class CWindowWnd {
public:
    CWindowWnd();
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    virtual std::string GetWindowClassName() const = 0;
    WindowHandle GetHWND() const { return m_hWnd; }
    WindowHandle GetOwner() const { return m_owner; }
    std::uint32_t GetExStyle() const { return m_exstyle; }
    // The live window of a handle on this thread, or null.
    static CWindowWnd* FromHandle(WindowHandle h);
    // Live windows whose class name equals name, ignoring case.
    static std::vector<WindowHandle> FindWindowsByClass(const std::string& name);
    // Every window of the kit is painted afresh (a picture it shows became
    // ready). Interface thread.
    static void InvalidateAll();
    // Live windows owned by owner, oldest first.
    static std::vector<WindowHandle> OwnedWindows(WindowHandle owner);

    // Creates the window; cx or cy 0 takes the layout's size.
    WindowHandle Create(WindowHandle owner, const std::string& title, std::uint32_t style,
                        std::uint32_t exstyle, int x = 0, int y = 0, int cx = 0, int cy = 0);
    void ShowWindow(bool show = true, bool focus = true);
    bool IsWindowVisible() const { return m_visible; }
    // Runs a modal loop until the window is closed; the owner is disabled
    // meanwhile and the window manager is told that the window is modal for
    // it. A window that had the keyboard when it closed gives it back to its
    // owner. Returns the first parameter of the WM_CLOSE that closed it.
    int ShowModal();
    // Posts WM_CLOSE with the result as first parameter.
    void Close(int result = 0);
    void DestroyWindow();
    bool IsAlive() const { return m_hWnd != kNoWindow; }

    // Centres the window on its owner where the owner is shown, else on the
    // work area, keeping it inside the work area of its monitor
    // (WorkArea): a window larger than the area is first drawn at a smaller
    // scale (FitScale), and one that does not fit even so has its top-left
    // corner at the area's.
    void CenterWindow();
    // Keeps the window where it is as far as it lies inside the work area of
    // its monitor: fitted (FitScale) and moved in where it passes an edge.
    void KeepInWorkArea();
    // The work area of the monitor the window belongs to, in device pixels:
    // its owner's where the owner is shown, else its own where it is shown,
    // else the primary monitor's. 1920 x 1080 without a display.
    Rect WorkArea() const;
    // A window larger than `area` whose paint manager draws it above 96 DPI
    // takes the largest DPI at which its layout fits (fitting_dpi), never
    // below 96: the paint manager's DPI, so its drawing, hit testing and
    // native children follow; OnDPIChanged then. True when the DPI changed.
    bool FitScale(const Rect& area);
    // The window's paint manager took another DPI (a display's change, or a
    // smaller one so that the window fits its screen): what the window sizes
    // or places from its DPI follows.
    virtual void OnDPIChanged() {}
    void SetForeground();
    void Minimize();
    bool IsMinimized() const { return m_minimized; }
    // Whether the display shows the window minimised now (a request to
    // minimise may have been ignored): the backend's answer.
    bool IsIconic();
    Rect GetWindowRect() const { return m_rcWindow; }
    void MoveWindow(const Rect& rc);
    // The display moved the window (the window manager placed it, the user
    // dragged it): the kit takes the position as it is, asking for no move.
    void WindowMoved(Point topleft);
    void ResizeClient(int cx, int cy);
    // Disabled windows take no input; the count allows nested modal owners.
    void EnableWindow(bool enable);
    bool IsWindowEnabled() const { return m_disableCount == 0; }
    // The pop-up running modally over this window that takes its input: the
    // innermost of nested ones. Null when none runs.
    CWindowWnd* ModalPopup() const;
    // This window is disabled and the user clicked or typed into it, or the
    // desktop activated it: the pop-ups running modally over it come back
    // above it, the innermost with the keyboard. False when none runs.
    bool BringModalForward();
    void SetProp(const std::string& name, std::int64_t value) { m_props[name] = value; }
    std::optional<std::int64_t> GetProp(const std::string& name) const;
    // The title the desktop shows (task switchers, screen readers). A window
    // created without one, or given an empty one, shows the text of its
    // caption (RefreshTitle).
    const std::string& GetTitle() const { return m_title; }
    void SetTitle(const std::string& title);
    // A window whose title follows its caption takes the caption's text now
    // (called when the window is shown and each time it is painted).
    void RefreshTitle();
    // The text of the window's caption: its shown labels inside the caption
    // area, in layout order. Empty for a window without a layout.
    virtual std::string CaptionText() { return {}; }

    std::int64_t SendMessage(std::uint32_t msg, std::int64_t w = 0, std::int64_t l = 0);
    bool PostMessage(std::uint32_t msg, std::int64_t w = 0, std::int64_t l = 0,
                     std::unique_ptr<MessagePayload> payload = nullptr);
    // The payload of the message being handled; whatever is not taken is
    // freed when the handler returns.
    std::unique_ptr<MessagePayload> TakePayload() { return std::move(m_payload); }

    void SetTimer(unsigned id, unsigned elapse_ms);
    void KillTimer(unsigned id);

    virtual std::int64_t HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l);
    virtual void OnFinalMessage(WindowHandle h) {}
    virtual CPaintManagerUI* GetPaintManager() { return nullptr; }

    // Backend data.
    void* m_native = nullptr;

private:
    friend class MessageLoop;
    void Deliver(std::uint32_t msg, std::int64_t w, std::int64_t l,
                 std::unique_ptr<MessagePayload> payload);
    // The window has gone: its owner is enabled again and, when the window
    // had the keyboard, takes it back.
    void ReleaseOwner(bool had_keyboard);
    // The pop-ups running modally over this window, each over the one
    // before: the outermost first, the innermost (ModalPopup) last.
    std::vector<CWindowWnd*> ModalChain() const;

    WindowHandle m_hWnd = kNoWindow;
    WindowHandle m_owner = kNoWindow;
    std::string m_title;
    // The title follows the caption's text.
    bool m_captionTitle = true;
    std::uint32_t m_style = 0;
    std::uint32_t m_exstyle = 0;
    Rect m_rcWindow;
    bool m_visible = false;
    bool m_minimized = false;
    int m_disableCount = 0;
    bool m_ownerDisabled = false;
    int m_modalResult = 0;
    std::unique_ptr<MessagePayload> m_payload;
    std::map<std::string, std::int64_t> m_props;
};

// The base of the program's windows: a paint manager built from the window's
// layout, notifications to Notify/OnClick, message filters before the
// controls.
class WindowImplBase : public CWindowWnd,
                       public INotifyUI,
                       public IMessageFilterUI,
                       public IDialogBuilderCallback {
public:
    WindowImplBase();
    ~WindowImplBase() override;

    virtual std::string GetSkinFolder() const { return "skin"; }
    virtual std::string GetSkinFile() const = 0;
    virtual void InitWindow() {}
    CControlUI* CreateControl(const std::string& cls) override { return nullptr; }
    void Notify(TNotifyUI& msg) override;
    virtual void OnClick(TNotifyUI& msg) {}
    std::int64_t MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                bool& bHandled) override;
    virtual std::int64_t HandleCustomMessage(std::uint32_t uMsg, std::int64_t wParam,
                                             std::int64_t lParam, bool& bHandled);
    std::int64_t HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) override;
    CPaintManagerUI* GetPaintManager() override { return &m_pm; }
    std::string CaptionText() override;

    // The buttons Enter and Escape stand for: the first of the names whose
    // button is shown and enabled when the key comes.
    void SetDefaultButtons(std::vector<std::string> names) { m_defaultButtons = std::move(names); }
    void SetCancelButtons(std::vector<std::string> names) { m_cancelButtons = std::move(names); }
    // Buttons that tick or untick something (a check box drawn as a pair of
    // buttons, a show-password button): like options and check boxes, Space
    // toggles them and Enter over them is the default button's.
    void SetToggleButtons(std::vector<std::string> names) { m_toggleButtons = std::move(names); }
    // Options, check boxes and the toggle buttons.
    bool IsToggle(const CControlUI* control) const;

protected:
    virtual std::int64_t OnCreate();
    // Escape: the cancel button's click. True when the key did something.
    virtual bool OnEscape();
    // Enter outside a text of several lines: the focused push button's
    // click, else (an edit, a check box, an option, a toggle, nothing) the
    // default button's. True when the key did something.
    virtual bool OnEnter();
    CPaintManagerUI m_pm;

private:
    // The keyboard's own keys (Tab, Shift-Tab, Escape, Space on a button,
    // Enter); true when the key was taken.
    bool HandleKey(std::uint32_t msg, std::int64_t w, std::int64_t l);
    // Escape or Enter came to this window while it is disabled: they do
    // their work in the innermost pop-up running over it (which the desktop
    // may have left behind it), and the pop-up comes forward if it stays.
    void KeyToModalPopup(std::int64_t key, std::int64_t mods);
    CControlUI* FirstShown(const std::vector<std::string>& names) const;
    std::vector<std::string> m_defaultButtons;
    std::vector<std::string> m_cancelButtons;
    std::vector<std::string> m_toggleButtons;
    // The last key-down was an Enter handed to the pop-up: its character is
    // dropped here.
    bool m_enterForwarded = false;
};

}  // namespace uikit
