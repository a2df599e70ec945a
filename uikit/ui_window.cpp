/*
 * Implements the kit's message loop and the window objects it delivers to. Each live window sits
 * in a global handle map from Create until DestroyWindow or its destructor, and posted messages,
 * timers and modal runs look it up by handle, so anything aimed at a window that has gone is
 * dropped instead of reaching a freed object. MessageLoop keeps posted messages, tasks and timers
 * under m_mutex. When idle it waits on its condition, or lets an optional Backend run native
 * events. CWindowWnd tracks placement, visibility, titles and the disabling of an owner during a
 * modal run, passing each change to the backend when there is one. WindowImplBase builds its skin
 * on WM_CREATE and routes keys, filters and notifications through its paint manager.
 */
#include "uikit/ui_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "uikit/ui_container.h"
#include "uikit/ui_resource.h"
#include "utilities/util/util_log.h"

namespace uikit {

// Milliseconds on the steady clock; only differences between readings are used.
std::uint64_t SteadyClock::now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

namespace {

// Live windows by handle. Handles count up and are never given out twice.
std::mutex g_registry_mutex;
// Pointers are not owned; DestroyWindow and the destructor remove their entries.
std::map<WindowHandle, CWindowWnd*> g_registry;
// Starts at 1 so that kNoWindow (0) is never handed out. fetch_add keeps handles distinct across
// threads.
std::atomic<WindowHandle> g_next_handle{1};

// Used after calls that may destroy the window (WM_CREATE handlers, a modal run's predicate), when
// only the handle, not the object, may still be asked.
bool is_live(WindowHandle h) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return g_registry.count(h) != 0;
}

}  // namespace

// ---- MessageLoop

MessageLoop& MessageLoop::instance() {
    // Never destroyed: a thread of the program may still post (a detached
    // scan that ends after main returned) while the exit's destructors run,
    // and it must find the loop's lock and condition whole.
    static MessageLoop* const loop = new MessageLoop;
    return *loop;
}

// Does nothing when no backend is set.
void set_clipboard_text(const std::string& text) {
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->SetClipboardText(text);
}

// Passing null selects the built-in steady clock again.
void MessageLoop::SetClock(Clock* clock) {
    m_clock = clock != nullptr ? clock : &m_steady;
}

void MessageLoop::BindToCurrentThread() {
    m_thread = std::this_thread::get_id();
}

// Also true while no thread is bound (a default id), so before BindToCurrentThread every caller
// counts as the loop thread.
bool MessageLoop::IsLoopThread() const {
    return m_thread == std::thread::id() || m_thread == std::this_thread::get_id();
}

// Returns false when the target is not registered; the payload is destroyed on that return. Post
// holds the registry lock while it takes m_mutex.
bool MessageLoop::Post(WindowHandle to, std::uint32_t msg, std::int64_t w, std::int64_t l,
                       std::unique_ptr<MessagePayload> payload) {
    {
        // Checked and queued under the registry's lock, so a window that is
        // destroyed meanwhile either gets the message dropped at dispatch or
        // never sees it queued.
        std::lock_guard<std::mutex> reg(g_registry_mutex);
        if (g_registry.count(to) == 0)
            return false;  // payload freed here
        std::lock_guard<std::mutex> lock(m_mutex);
        Posted p;
        p.to = to;
        p.msg = msg;
        p.w = w;
        p.l = l;
        p.payload = std::move(payload);
        m_queue.push_back(std::move(p));
    }
    Wake();
    return true;
}

// Tasks are not tied to a window: DispatchOne runs them on the loop thread in queue order.
void MessageLoop::PostTask(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Posted p;
        p.task = std::move(fn);
        m_queue.push_back(std::move(p));
    }
    Wake();
}

// The caller blocks until the task has run, which is why capturing fn and done by reference holds.
// The loop thread must be pumping, or the wait does not end.
void MessageLoop::RunOnLoopThread(const std::function<void()>& fn) {
    if (IsLoopThread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    PostTask([&] {
        fn();
        done.set_value();
    });
    fut.wait();
}

// m_woken is set under the lock so a waiter checking its predicate cannot miss it; the backend is
// poked too, so that its Iterate returns.
void MessageLoop::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_cv.notify_all();
    if (m_backend != nullptr)
        m_backend->Wake();
}

// An elapse of 0 is treated as 1 ms. Setting an existing (window, id) pair replaces its period and
// due time instead of adding a second timer: SetTimer(h, 5, 0) at 1000 ms gives elapse 1, due at
// 1001.
void MessageLoop::SetTimer(WindowHandle h, unsigned id, unsigned elapse_ms) {
    std::uint64_t due = m_clock->now_ms() + std::max(1u, elapse_ms);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Timer& t : m_timers) {
            if (t.h == h && t.id == id) {
                t.elapse = std::max(1u, elapse_ms);
                t.due = due;
                return;
            }
        }
        m_timers.push_back({h, id, std::max(1u, elapse_ms), due});
    }
    Wake();
}

bool MessageLoop::KillTimer(WindowHandle h, unsigned id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->h == h && it->id == id) {
            m_timers.erase(it);
            return true;
        }
    }
    return false;
}

void MessageLoop::KillTimers(WindowHandle h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.erase(
        std::remove_if(m_timers.begin(), m_timers.end(), [&](const Timer& t) { return t.h == h; }),
        m_timers.end());
}

// Returns -1 with no timers (wait without limit), 0 when one is overdue, else the milliseconds to
// the nearest one, capped at 60000. A timer due at 1500 with now at 1000 gives 500.
int MessageLoop::NextTimerIn() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_timers.empty())
        return -1;
    std::uint64_t now = m_clock->now_ms();
    std::uint64_t next = UINT64_MAX;
    for (const Timer& t : m_timers)
        next = std::min(next, t.due);
    return next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(next - now, 60000));
}

// Pops one entry under the lock and runs it unlocked, so handlers may post. A quit with no target
// stops the loop, and a message for an unregistered handle is dropped.
bool MessageLoop::DispatchOne() {
    Posted p;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty())
            return false;
        p = std::move(m_queue.front());
        m_queue.pop_front();
    }
    if (p.task) {
        p.task();
        return true;
    }
    if (p.msg == WM_QUIT && p.to == kNoWindow) {
        m_quit = true;
        return true;
    }
    CWindowWnd* w = CWindowWnd::FromHandle(p.to);
    if (w == nullptr)
        return true;  // gone since: the payload is freed with p
    w->Deliver(p.msg, p.w, p.l, std::move(p.payload));
    return true;
}

// Collects and reschedules due timers under the lock, then delivers unlocked. With elapse 100, due
// 1000 and now 1350, one WM_TIMER goes out and the next is due at 1450.
bool MessageLoop::FireTimers() {
    std::vector<std::pair<WindowHandle, unsigned>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::uint64_t now = m_clock->now_ms();
        for (Timer& t : m_timers) {
            if (t.due <= now) {
                due.emplace_back(t.h, t.id);
                // Late ticks are not made up for: one WM_TIMER, then the next
                // period from now.
                t.due = now + t.elapse;
            }
        }
    }
    for (const auto& entry : due) {
        // Named copies: a lambda may not capture structured bindings (clang 14).
        const auto h = entry.first;
        const auto id = entry.second;
        {
            // Checked again because an earlier WM_TIMER handler in this batch may have killed this
            // timer.
            std::lock_guard<std::mutex> lock(m_mutex);
            bool still = std::any_of(m_timers.begin(), m_timers.end(),
                                     [&](const Timer& t) { return t.h == h && t.id == id; });
            if (!still)
                continue;
        }
        if (CWindowWnd* w = CWindowWnd::FromHandle(h))
            w->Deliver(WM_TIMER, id, 0, nullptr);
    }
    return !due.empty();
}

// Runs only what was queued when the round began and stops early once a quit is dispatched. With 3
// queued and a handler posting 2 more, the 2 wait for the next round. Clearing m_woken here lets a
// Wake during the round show up in RunUntil's check.
bool MessageLoop::Pump() {
    bool any = false;
    std::size_t n;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        n = m_queue.size();
        m_woken = false;
    }
    // What was queued when the round began; posts made meanwhile wait for the
    // next round.
    for (std::size_t i = 0; i < n && !m_quit; ++i)
        any = DispatchOne() || any;
    if (!m_quit)
        any = FireTimers() || any;
    return any;
}

// Nested runs (ShowModal) share this queue and these timers. m_quit is not cleared here, so a quit
// during a modal run also ends the Run outside it.
void MessageLoop::RunUntil(const std::function<bool()>& done) {
    while (!done() && !m_quit) {
        if (Pump())
            continue;
        if (done() || m_quit)
            break;
        int wait = NextTimerIn();
        // With a backend, the wait happens inside the native loop, which Wake interrupts.
        if (m_backend != nullptr) {
            m_backend->Iterate(wait);
            continue;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // Checked again under the lock: a post or Wake between Pump and here would otherwise be
        // slept through.
        if (!m_queue.empty() || m_woken) {
            m_woken = false;
            continue;
        }
        if (wait < 0) {
            m_cv.wait(lock, [&] { return m_woken || !m_queue.empty(); });
        } else {
            m_cv.wait_for(lock, std::chrono::milliseconds(wait),
                          [&] { return m_woken || !m_queue.empty(); });
        }
        m_woken = false;
    }
}

// Returns the code of the last PostQuit, and clears m_quit so that Run can be called again.
int MessageLoop::Run() {
    RunUntil([] { return false; });
    m_quit = false;
    return m_quitCode;
}

// The quit is queued behind what was posted before it, so those messages are delivered first. A
// second PostQuit before dispatch overwrites the code.
void MessageLoop::PostQuit(int code) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quitCode = code;
        Posted p;
        p.msg = WM_QUIT;
        m_queue.push_back(std::move(p));
    }
    Wake();
}

// Drops pending messages, tasks and timers, freeing any payloads with them.
void MessageLoop::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_timers.clear();
    m_quit = false;
    m_woken = false;
}

bool PostMessageTo(WindowHandle to, std::uint32_t msg, std::int64_t w, std::int64_t l,
                   std::unique_ptr<MessagePayload> payload) {
    return MessageLoop::instance().Post(to, msg, w, l, std::move(payload));
}

// ---- CWindowWnd

CWindowWnd::CWindowWnd() = default;

// A window deleted without DestroyWindow still leaves the registry first, so no later message or
// timer reaches the freed object; no WM_DESTROY or OnFinalMessage is sent. Keyboard ownership is
// read before the native window is destroyed, since it cannot be asked afterwards.
CWindowWnd::~CWindowWnd() {
    if (IsAlive()) {
        {
            std::lock_guard<std::mutex> lock(g_registry_mutex);
            g_registry.erase(m_hWnd);
        }
        MessageLoop::instance().KillTimers(m_hWnd);
        Backend* b = MessageLoop::instance().GetBackend();
        const bool had_keyboard = b != nullptr && b->IsActiveNative(this);
        if (b != nullptr)
            b->DestroyNative(this);
        ReleaseOwner(had_keyboard);
    }
}

// Returns null for unknown handles, including kNoWindow, which is never registered.
CWindowWnd* CWindowWnd::FromHandle(WindowHandle h) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = g_registry.find(h);
    return it == g_registry.end() ? nullptr : it->second;
}

// Pointers are copied under the lock and the class names are read after it is released, so
// GetWindowClassName runs unlocked. Names compare without regard to ASCII case.
std::vector<WindowHandle> CWindowWnd::FindWindowsByClass(const std::string& name) {
    std::vector<CWindowWnd*> all;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        for (auto& [h, w] : g_registry)
            all.push_back(w);
    }
    std::vector<WindowHandle> out;
    for (CWindowWnd* w : all) {
        if (equals_ignore_case(w->GetWindowClassName(), name))
            out.push_back(w->GetHWND());
    }
    return out;
}

void CWindowWnd::InvalidateAll() {
    std::vector<WindowHandle> all;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        for (auto& [h, w] : g_registry)
            all.push_back(h);
    }
    // Looked up again one by one: painting may close a window.
    for (WindowHandle h : all) {
        CWindowWnd* w = FromHandle(h);
        CPaintManagerUI* pm = w != nullptr ? w->GetPaintManager() : nullptr;
        if (pm != nullptr && pm->GetRoot() != nullptr)
            pm->Invalidate(pm->GetRoot()->GetPos());
    }
}

// For kNoWindow the result is empty, so unowned windows are never listed as owned by each other.
std::vector<WindowHandle> CWindowWnd::OwnedWindows(WindowHandle owner) {
    std::vector<WindowHandle> out;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (auto& [h, w] : g_registry) {
        if (owner != kNoWindow && w->GetOwner() == owner)
            out.push_back(h);
    }
    return out;
}

// A live window returns its handle unchanged. An empty title means the title follows the layout's
// caption. The window is registered before WM_CREATE so handlers can post to it. A handler may
// destroy it, and then kNoWindow is returned.
WindowHandle CWindowWnd::Create(WindowHandle owner, const std::string& title, std::uint32_t style,
                                std::uint32_t exstyle, int x, int y, int cx, int cy) {
    if (IsAlive())
        return m_hWnd;
    m_owner = owner;
    m_title = title;
    m_captionTitle = title.empty();
    m_style = style;
    m_exstyle = exstyle;
    m_rcWindow = {x, y, x + cx, y + cy};
    m_hWnd = g_next_handle.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        g_registry[m_hWnd] = this;
    }
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->CreateNative(this);
    WindowHandle self = m_hWnd;
    SendMessage(WM_CREATE);
    if (!is_live(self))
        return kNoWindow;
    // WM_CREATE may have sized the window; a side still at zero or less is raised to 1, so 300 x 0
    // becomes 300 x 1.
    if (m_rcWindow.width() <= 0 || m_rcWindow.height() <= 0) {
        m_rcWindow.right = m_rcWindow.left + std::max(1, m_rcWindow.width());
        m_rcWindow.bottom = m_rcWindow.top + std::max(1, m_rcWindow.height());
    }
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->MoveNative(this, m_rcWindow);
    if (style & WS_VISIBLE)
        ShowWindow(true);
    return m_hWnd;
}

void CWindowWnd::ShowWindow(bool show, bool focus) {
    if (!IsAlive())
        return;
    m_visible = show;
    if (show) {
        m_minimized = false;
        // Titled before it is mapped: the window manager reads it then.
        RefreshTitle();
    }
    if (Backend* b = MessageLoop::instance().GetBackend()) {
        b->ShowNative(this, show);
        // A window shown for the user takes the keys.
        if (show && focus)
            b->ForegroundNative(this);
    }
}

// Returns -1 for a dead window. The owner's disable is recorded in m_ownerDisabled so that
// ReleaseOwner re-enables it. The nested run lasts until this handle leaves the registry, and the
// result is the wParam of the WM_CLOSE that ended it.
int CWindowWnd::ShowModal() {
    if (!IsAlive())
        return -1;
    WindowHandle self = m_hWnd;
    if (CWindowWnd* owner = FromHandle(m_owner)) {
        owner->EnableWindow(false);
        m_ownerDisabled = true;
    }
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->ModalNative(this);
    ShowWindow(true);
    MessageLoop::instance().RunUntil([self] { return !is_live(self); });
    return m_modalResult;
}

// Posted, so the window closes on a later round, after the current handler has returned.
void CWindowWnd::Close(int result) {
    PostMessage(WM_CLOSE, result, 0);
}

// WM_DESTROY goes out while the window is still live. The loop is woken so a modal run waiting on
// this handle rechecks. OnFinalMessage comes last and gets the old handle, because the object may
// not outlast it.
void CWindowWnd::DestroyWindow() {
    if (!IsAlive())
        return;
    WindowHandle h = m_hWnd;
    SendMessage(WM_DESTROY);
    MessageLoop::instance().KillTimers(h);
    Backend* b = MessageLoop::instance().GetBackend();
    const bool had_keyboard = b != nullptr && b->IsActiveNative(this);
    if (b != nullptr)
        b->DestroyNative(this);
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        g_registry.erase(h);
    }
    m_hWnd = kNoWindow;
    m_visible = false;
    ReleaseOwner(had_keyboard);
    // Wake a modal loop that waits for this window.
    MessageLoop::instance().Wake();
    OnFinalMessage(h);
}

// Returns the highest DPI from dpi down to 97 at which the scaled layout fits the area, else 96.
// It never returns more than dpi. A dpi of 96 or less is returned as it is, whether or not it
// fits.
int fitting_dpi(Size layout, int dpi, Size area) {
    const auto fits = [&](int d) {
        return CPaintManagerUI::ScaleAt(layout.cx, d) <= area.cx &&
               CPaintManagerUI::ScaleAt(layout.cy, d) <= area.cy;
    };
    if (dpi <= 96 || fits(dpi))
        return dpi;
    for (int d = dpi - 1; d > 96; --d) {
        if (fits(d))
            return d;
    }
    return 96;
}

// Keeps the size and moves the rect inside area. A rect wider than the area is aligned to its
// right edge, and a taller one to its top. With area 0..1920, left 1800 and width 300 gives x =
// clamp(1800, 0, 1620) = 1620; width 2000 gives x = -80. clamp is reached only when w <
// area.width(), so its bounds are ordered.
Rect keep_inside(const Rect& rc, const Rect& area) {
    const int w = rc.width(), h = rc.height();
    const int x =
        w >= area.width() ? area.right - w : std::clamp(rc.left, area.left, area.right - w);
    const int y = h >= area.height() ? area.top : std::clamp(rc.top, area.top, area.bottom - h);
    return {x, y, x + w, y + h};
}

// Without a backend the area is a fixed 1920 x 1080. Otherwise it is the monitor area under the
// visible owner's centre, else under this window's own centre if shown, else the backend's
// default.
Rect CWindowWnd::WorkArea() const {
    Backend* b = MessageLoop::instance().GetBackend();
    if (b == nullptr)
        return {0, 0, 1920, 1080};
    const auto middle = [](const Rect& rc) {
        return Point{rc.left + rc.width() / 2, rc.top + rc.height() / 2};
    };
    CWindowWnd* owner = FromHandle(m_owner);
    if (owner != nullptr && owner->IsWindowVisible())
        return b->WorkAreaAt(middle(owner->GetWindowRect()));
    if (m_visible)
        return b->WorkAreaAt(middle(m_rcWindow));
    return b->WorkArea();
}

// Returns false when the layout size is unknown, when dpi is already 96 or less, when the window
// already fits, or when no lower DPI helps. OnDPIChanged may close the window, which is why the
// result is IsAlive().
bool CWindowWnd::FitScale(const Rect& area) {
    CPaintManagerUI* pm = GetPaintManager();
    if (!IsAlive() || pm == nullptr)
        return false;
    const Size layout = pm->GetInitSize();
    const int dpi = pm->GetDPI();
    if (layout.cx <= 0 || layout.cy <= 0 || dpi <= 96 ||
        (m_rcWindow.width() <= area.width() && m_rcWindow.height() <= area.height()))
        return false;
    const int fit = fitting_dpi(layout, dpi, {area.width(), area.height()});
    if (fit == dpi)
        return false;
    pm->SetDPI(fit);
    LOG_INFO("%s is drawn at %d DPI in place of %d: the work area is %d x %d",
             GetWindowClassName().c_str(), fit, dpi, area.width(), area.height());
    OnDPIChanged();
    return IsAlive();
}

// Centred on a visible owner, else on the area: owner {0,0,400,300} and a 200 x 100 dialog give x
// = 100, y = 100. m_rcWindow is read after FitScale, since rescaling may resize the window.
void CWindowWnd::CenterWindow() {
    if (!IsAlive())
        return;
    const Rect area = WorkArea();
    if (FitScale(area) && !IsAlive())
        return;
    // On a shown owner, else on the work area; then inside the work area, so
    // that an owner near an edge or partly off the screen does not take its
    // dialog off with it.
    Rect around = area;
    CWindowWnd* owner = FromHandle(m_owner);
    if (owner != nullptr && owner->IsWindowVisible())
        around = owner->GetWindowRect();
    const int w = m_rcWindow.width(), h = m_rcWindow.height();
    const int x = around.left + (around.width() - w) / 2;
    const int y = around.top + (around.height() - h) / 2;
    MoveWindow(keep_inside({x, y, x + w, y + h}, area));
}

// Moves only when keep_inside changes the rect.
void CWindowWnd::KeepInWorkArea() {
    if (!IsAlive())
        return;
    const Rect area = WorkArea();
    if (FitScale(area) && !IsAlive())
        return;
    const Rect inside = keep_inside(m_rcWindow, area);
    if (inside != m_rcWindow)
        MoveWindow(inside);
}

void CWindowWnd::SetForeground() {
    // A window not shown yet is raised when it is shown: raising it now
    // would map it before its owner has placed it.
    if (!IsAlive() || !m_visible)
        return;
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->ForegroundNative(this);
}

// The flag is kept even with a backend; IsIconic asks the backend when there is one.
void CWindowWnd::Minimize() {
    if (!IsAlive())
        return;
    m_minimized = true;
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->MinimizeNative(this);
}

bool CWindowWnd::IsIconic() {
    if (!IsAlive())
        return false;
    if (Backend* b = MessageLoop::instance().GetBackend())
        return b->IsIconicNative(this);
    return m_minimized;
}

bool Backend::IsIconicNative(CWindowWnd* window) {
    return window != nullptr && window->IsMinimized();
}

// Without a backend the answer is true. The static last value is shared by every caller, so the
// answer is logged once for each change.
bool desktop_minimises() {
    Backend* b = MessageLoop::instance().GetBackend();
    if (b == nullptr)
        return true;
    std::string why;
    const bool yes = b->DesktopMinimisesNative(&why);
    // Asked at each close and minimise: said when the answer changes.
    static std::optional<bool> last;
    if (last != yes) {
        last = yes;
        if (yes)
            LOG_INFO("the desktop minimises windows");
        else
            LOG_INFO("the desktop does not minimise windows: %s", why.c_str());
    }
    return yes;
}

// The paint manager gets the new client size before the backend move and before WM_SIZE, so a
// WM_SIZE handler sees the new layout size. WM_SIZE goes out only on a size change, packed by
// make_lparam: 640 x 480 gives 0x01E00280.
void CWindowWnd::MoveWindow(const Rect& rc) {
    if (!IsAlive())
        return;
    bool resized = rc.width() != m_rcWindow.width() || rc.height() != m_rcWindow.height();
    m_rcWindow = rc;
    if (CPaintManagerUI* pm = GetPaintManager())
        pm->SetClientSize({rc.width(), rc.height()});
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->MoveNative(this, rc);
    if (resized)
        SendMessage(WM_SIZE, 0, make_lparam(rc.width(), rc.height()));
}

// Records a position reported from the native side; the size is kept, and no backend move or
// WM_SIZE follows.
void CWindowWnd::WindowMoved(Point topleft) {
    if (!IsAlive())
        return;
    m_rcWindow = {topleft.x, topleft.y, topleft.x + m_rcWindow.width(),
                  topleft.y + m_rcWindow.height()};
}

// Keeps the top-left corner; cx and cy become the whole window rect, with no frame added.
void CWindowWnd::ResizeClient(int cx, int cy) {
    MoveWindow({m_rcWindow.left, m_rcWindow.top, m_rcWindow.left + cx, m_rcWindow.top + cy});
}

// Disables are counted in m_disableCount, and each enable takes one back, never going below zero.
// Two disables and one enable leave one disable still counted. The backend hears only of a change
// in IsWindowEnabled().
void CWindowWnd::EnableWindow(bool enable) {
    bool was = IsWindowEnabled();
    if (enable) {
        if (m_disableCount > 0)
            --m_disableCount;
    } else {
        ++m_disableCount;
    }
    if (was != IsWindowEnabled() && IsAlive()) {
        if (Backend* b = MessageLoop::instance().GetBackend())
            b->EnableNative(this, IsWindowEnabled());
    }
}

// The owner is re-enabled only if this window disabled it, and only once, since the flag is
// cleared first.
void CWindowWnd::ReleaseOwner(bool had_keyboard) {
    CWindowWnd* owner = FromHandle(m_owner);
    if (m_ownerDisabled) {
        m_ownerDisabled = false;
        if (owner != nullptr)
            owner->EnableWindow(true);
    }
    // Some window managers give the focus elsewhere (another window of the
    // program, the desktop) when a pop-up goes: the owner takes the keyboard
    // back, unless it is hidden or minimised, or another pop-up still runs
    // over it.
    if (had_keyboard && owner != nullptr && owner->IsWindowVisible() && !owner->IsMinimized() &&
        owner->IsWindowEnabled())
        owner->SetForeground();
}

// Follows, from this window, the owned windows that disabled their owner. Main → modal A → modal B
// over A gives {A, B}.
std::vector<CWindowWnd*> CWindowWnd::ModalChain() const {
    std::vector<CWindowWnd*> chain;
    const CWindowWnd* at = this;
    // Each step goes to the newest pop-up that disabled the window before it.
    for (;;) {
        CWindowWnd* next = nullptr;
        // OwnedWindows lists handles in ascending order, and handles only grow, so the last match
        // is the newest.
        for (WindowHandle h : OwnedWindows(at->m_hWnd)) {
            CWindowWnd* w = FromHandle(h);
            if (w != nullptr && w->m_ownerDisabled)
                next = w;
        }
        if (next == nullptr)
            return chain;
        chain.push_back(next);
        at = next;
    }
}

CWindowWnd* CWindowWnd::ModalPopup() const {
    std::vector<CWindowWnd*> chain = ModalChain();
    return chain.empty() ? nullptr : chain.back();
}

// True only for a live, disabled window whose innermost pop-up is shown, once the backend has been
// asked.
bool CWindowWnd::BringModalForward() {
    if (!IsAlive() || IsWindowEnabled())
        return false;
    std::vector<CWindowWnd*> chain = ModalChain();
    if (chain.empty() || !chain.back()->IsWindowVisible())
        return false;
    // A pop-up hidden meanwhile (to the tray with its owner) stays so.
    std::erase_if(chain, [](CWindowWnd* w) { return !w->IsWindowVisible(); });
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->ModalForwardNative(chain);
    return true;
}

// An empty title switches back to the caption-derived title; repeating the same non-empty title
// does not reach the backend.
void CWindowWnd::SetTitle(const std::string& title) {
    m_captionTitle = title.empty();
    if (m_captionTitle) {
        RefreshTitle();
        return;
    }
    if (title == m_title)
        return;
    m_title = title;
    if (Backend* b = MessageLoop::instance().GetBackend(); b != nullptr && IsAlive())
        b->TitleNative(this);
}

// Acts only in caption mode, and tells the backend only when the text changes.
void CWindowWnd::RefreshTitle() {
    if (!m_captionTitle || !IsAlive())
        return;
    std::string text = CaptionText();
    if (text == m_title)
        return;
    m_title = std::move(text);
    if (Backend* b = MessageLoop::instance().GetBackend())
        b->TitleNative(this);
}

std::optional<std::int64_t> CWindowWnd::GetProp(const std::string& name) const {
    auto it = m_props.find(name);
    if (it == m_props.end())
        return std::nullopt;
    return it->second;
}

// Synchronous; a dead window returns 0 without any handler running.
std::int64_t CWindowWnd::SendMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) {
    if (!IsAlive())
        return 0;
    return HandleMessage(msg, w, l);
}

// A dead window's handle is kNoWindow, which is not registered, so the post returns false.
bool CWindowWnd::PostMessage(std::uint32_t msg, std::int64_t w, std::int64_t l,
                             std::unique_ptr<MessagePayload> payload) {
    return MessageLoop::instance().Post(m_hWnd, msg, w, l, std::move(payload));
}

void CWindowWnd::SetTimer(unsigned id, unsigned elapse_ms) {
    if (IsAlive())
        MessageLoop::instance().SetTimer(m_hWnd, id, elapse_ms);
}

void CWindowWnd::KillTimer(unsigned id) {
    if (IsAlive())
        MessageLoop::instance().KillTimer(m_hWnd, id);
}

// The handler reads this delivery's payload from m_payload. If the window was destroyed during it,
// no member is touched, and outer is freed on leaving.
void CWindowWnd::Deliver(std::uint32_t msg, std::int64_t w, std::int64_t l,
                         std::unique_ptr<MessagePayload> payload) {
    // Nested deliveries (a modal loop inside a handler) keep their own payload.
    WindowHandle h = m_hWnd;
    std::unique_ptr<MessagePayload> outer = std::move(m_payload);
    m_payload = std::move(payload);
    HandleMessage(msg, w, l);
    // The object may be gone with its window: only the registry is asked.
    if (FromHandle(h) == this)
        m_payload = std::move(outer);
}

// WM_CLOSE stores its wParam as the modal result before destroying. Other messages are ignored and
// return 0.
std::int64_t CWindowWnd::HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) {
    if (msg == WM_CLOSE) {
        m_modalResult = static_cast<int>(w);
        DestroyWindow();
    } else if (msg == WM_SYSCOMMAND && w == SC_MINIMIZE) {
        Minimize();
    } else if (msg == WM_SYSCOMMAND && w == SC_RESTORE) {
        ShowWindow(true);
    }
    return 0;
}

// ---- WindowImplBase

WindowImplBase::WindowImplBase() = default;

WindowImplBase::~WindowImplBase() {
    m_pm.RemoveNotifier(this);
    m_pm.RemoveMessageFilter(this);
    m_pm.RemovePreMessageFilter(this);
}

// Builds the skin, then sizes the window from the layout's initial size, or 400 x 300 when that is
// unset, scaled by the paint manager. This applies only when Create left a side at zero or less.
std::int64_t WindowImplBase::OnCreate() {
    m_pm.Init(this);
    CDialogBuilder builder;
    CControlUI* root = builder.Create(GetSkinFile(), this, &m_pm);
    if (root == nullptr) {
        // What could not be built is in the errors; the window still opens,
        // empty, so that its caller's modal run and close work.
        auto* blank = new CVerticalLayoutUI;
        blank->SetBkColor(0xFFFFFFFF);
        root = blank;
    }
    m_pm.AttachDialog(root);
    m_pm.AddNotifier(this);
    Size init = m_pm.GetInitSize();
    if (init.cx <= 0 || init.cy <= 0)
        init = {400, 300};
    Rect rc = GetWindowRect();
    if (rc.width() <= 0 || rc.height() <= 0) {
        rc.right = rc.left + m_pm.Scale(init.cx);
        rc.bottom = rc.top + m_pm.Scale(init.cy);
    }
    MoveWindow(rc);
    m_pm.SetClientSize({rc.width(), rc.height()});
    InitWindow();
    // InitWindow may have destroyed the window, so "windowinit" is sent only to a live one.
    if (!IsAlive())
        return 0;
    m_pm.SendNotify(m_pm.GetRoot(), "windowinit");
    // A pop-up (a window with an owner) opens with its first edit taking
    // the keys.
    if (IsAlive() && GetOwner() != kNoWindow && m_pm.GetFocus() == nullptr) {
        for (CControlUI* c : m_pm.TabOrder()) {
            if (dynamic_cast<CEditUI*>(c) != nullptr) {
                m_pm.SetFocus(c);
                break;
            }
        }
    }
    return 0;
}

// Returns the first name in list order whose control exists and is both visible and enabled.
CControlUI* WindowImplBase::FirstShown(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
        CControlUI* c = m_pm.FindControl(name);
        if (c != nullptr && c->IsVisible() && c->IsEnabled())
            return c;
    }
    return nullptr;
}

bool WindowImplBase::OnEscape() {
    CControlUI* cancel = FirstShown(m_cancelButtons);
    return cancel != nullptr && cancel->Activate();
}

// Option controls always count as toggles; other controls count by their name in m_toggleButtons.
bool WindowImplBase::IsToggle(const CControlUI* control) const {
    if (control == nullptr)
        return false;
    if (dynamic_cast<const COptionUI*>(control) != nullptr)
        return true;
    return std::find(m_toggleButtons.begin(), m_toggleButtons.end(), control->GetName()) !=
           m_toggleButtons.end();
}

bool WindowImplBase::OnEnter() {
    // A focused push button stands for the window's work while it has the
    // focus; a check box, an option or a toggle does not: Enter there is
    // the default button's (Space ticks it).
    CControlUI* target = m_pm.GetFocus();
    if (dynamic_cast<CButtonUI*>(target) == nullptr || !target->IsVisible() || IsToggle(target))
        target = FirstShown(m_defaultButtons);
    return target != nullptr && target->Activate();
}

// Returns true when the key is consumed. KEY_TAB with KEYMOD_SHIFT in l, or KEY_ISO_LEFT_TAB,
// moves the focus backwards.
bool WindowImplBase::HandleKey(std::uint32_t msg, std::int64_t w, std::int64_t l) {
    CControlUI* focus = m_pm.GetFocus();
    if (msg == WM_KEYDOWN) {
        if (w == KEY_TAB || w == KEY_ISO_LEFT_TAB) {
            m_pm.MoveFocus(w == KEY_TAB && (l & KEYMOD_SHIFT) == 0);
            return true;
        }
        if (w == KEY_ESCAPE) {
            OnEscape();
            return true;
        }
        if (w == KEY_SPACE && dynamic_cast<CButtonUI*>(focus) != nullptr) {
            focus->Activate();
            return true;
        }
        return false;
    }
    // A multi-line edit keeps Enter for its newline: false lets the paint manager handle it.
    if (msg == WM_CHAR && (w == '\r' || w == '\n')) {
        auto* edit = dynamic_cast<CEditUI*>(focus);
        if (edit != nullptr && edit->IsMultiLine())
            return false;
        if (dynamic_cast<CButtonUI*>(focus) != nullptr) {
            OnEnter();
            return true;
        }
        // The edit's own "return" first, then the default button, unless
        // the window went away meanwhile.
        WindowHandle self = GetHWND();
        std::int64_t r = 0;
        m_pm.MessageHandler(msg, w, l, r);
        // The edit's handler may have closed the window, so the default button is looked for only
        // if this object is still registered.
        if (FromHandle(self) == this)
            OnEnter();
        return true;
    }
    if (msg == WM_CHAR && w == ' ' && dynamic_cast<CButtonUI*>(focus) != nullptr)
        return true;  // the key-down did its part
    return false;
}

// Escape sends the pop-up only its key-down; Enter keys also send a '\r' character.
void WindowImplBase::KeyToModalPopup(std::int64_t key, std::int64_t mods) {
    CWindowWnd* popup = ModalPopup();
    if (popup == nullptr)
        return;
    // The pop-up's own handling of the key, as though it had the keyboard:
    // Escape its cancel, Enter its "return" and default button.
    const WindowHandle ph = popup->GetHWND();
    popup->SendMessage(WM_KEYDOWN, key, mods);
    if (key != KEY_ESCAPE && FromHandle(ph) == popup)
        popup->SendMessage(WM_CHAR, '\r', 0);
    // Then, unless the key closed it (a close is posted: it comes first),
    // the pop-up comes forward as for any key.
    const WindowHandle self = GetHWND();
    // A task so that it runs after a close the pop-up has already posted; it goes through the
    // handle because this window may be gone by then.
    MessageLoop::instance().PostTask([self] {
        if (CWindowWnd* w = FromHandle(self))
            w->BringModalForward();
    });
}

void WindowImplBase::Notify(TNotifyUI& msg) {
    if (equals_ignore_case(msg.sType, "click"))
        OnClick(msg);
}

std::int64_t WindowImplBase::MessageHandler(std::uint32_t, std::int64_t, std::int64_t,
                                            bool& bHandled) {
    bHandled = false;
    return 0;
}

std::int64_t WindowImplBase::HandleCustomMessage(std::uint32_t, std::int64_t, std::int64_t,
                                                 bool& bHandled) {
    bHandled = false;
    return 0;
}

// Joins, with spaces in FindControl's visiting order, the texts of visible labels that are not
// buttons or edits and that overlap the scaled caption band vertically. The predicate always
// returns false so every control is visited. The result is empty with no root or an empty caption
// rect.
std::string WindowImplBase::CaptionText() {
    CControlUI* root = m_pm.GetRoot();
    const Rect cap = m_pm.GetCaptionRect();
    if (root == nullptr || cap.bottom <= cap.top)
        return {};
    m_pm.LayoutIfNeeded();
    const int top = m_pm.Scale(cap.top), bottom = m_pm.Scale(cap.bottom);
    std::string text;
    root->FindControl([&](CControlUI* c) {
        // Labels and texts only: a button's or an edit's text is no caption.
        auto* label = dynamic_cast<CLabelUI*>(c);
        if (label == nullptr || dynamic_cast<CButtonUI*>(c) != nullptr ||
            dynamic_cast<CEditUI*>(c) != nullptr || !c->IsVisible() || c->GetText().empty())
            return false;
        const Rect& r = c->GetPos();
        if (r.empty() || r.top >= bottom || r.bottom <= top)
            return false;
        if (!text.empty())
            text += ' ';
        text += c->GetText();
        return false;
    });
    return text;
}

// Order: WM_CREATE, the swallowed Enter character, input filtering while disabled, client-size
// sync on WM_SIZE, pre-filters, HandleCustomMessage, keys, the paint manager, then the base class.
std::int64_t WindowImplBase::HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) {
    if (msg == WM_CREATE)
        return OnCreate();
    // The character of an Enter that went to the pop-up is no key of this
    // window's, even if the pop-up closed and enabled it meanwhile.
    if (msg == WM_KEYDOWN || msg == WM_CHAR) {
        // Any key message clears the flag, so it covers only the very next one. A disabled owner
        // getting KEY_RETURN forwards it; the WM_CHAR '\r' that follows is dropped even if the
        // pop-up has closed and the owner is enabled again.
        const bool forwarded = m_enterForwarded;
        m_enterForwarded = false;
        if (forwarded && msg == WM_CHAR)
            return 0;
    }
    // A disabled window (the owner of a modal one) takes no input; a click
    // or a key meant for it brings the modal pop-up forward instead, and
    // Escape and Enter do their work there.
    if (!IsWindowEnabled()) {
        switch (msg) {
            case WM_KEYDOWN:
                if (w == KEY_ESCAPE || w == KEY_RETURN || w == KEY_KP_ENTER) {
                    m_enterForwarded = w != KEY_ESCAPE;
                    KeyToModalPopup(w, l);
                    return 0;
                }
                BringModalForward();
                return 0;
            case WM_LBUTTONDOWN:
            case WM_LBUTTONDBLCLK:
            case WM_RBUTTONUP:
                BringModalForward();
                return 0;
            case WM_MOUSEMOVE:
            case WM_LBUTTONUP:
            case WM_MOUSEWHEEL:
            case WM_CHAR:
                return 0;
            default:
                break;
        }
    }
    // A window width of zero or less gives an empty client size.
    if (msg == WM_SIZE) {
        m_pm.SetClientSize(GetWindowRect().width() > 0
                               ? Size{GetWindowRect().width(), GetWindowRect().height()}
                               : Size{});
    }
    // Pre-filters first (a page that must see a message before the window).
    std::int64_t pre = 0;
    if (m_pm.PreMessageHandler(msg, w, l, pre))
        return pre;
    bool handled = false;
    std::int64_t r = HandleCustomMessage(msg, w, l, handled);
    if (handled)
        return r;
    if ((msg == WM_KEYDOWN || msg == WM_CHAR) && HandleKey(msg, w, l))
        return 0;
    std::int64_t pr = 0;
    if (m_pm.MessageHandler(msg, w, l, pr))
        return pr;
    return CWindowWnd::HandleMessage(msg, w, l);
}

}  // namespace uikit
