/*
 * Owns a window's control tree and routes the window's messages to it, keeping the focused,
 * hovered and pressed controls, per-control timers, notifiers and message filters. Messages enter
 * MessageHandler, pass the filters, then go to the mouse, key or timer dispatch. Each call that
 * can reach user handlers raises m_dispatchDepth; queued notifications and controls handed to
 * AddDelayedCleanup are released only once that depth is back to zero. ReapObjects clears every
 * reference the manager holds into a subtree before it is deleted. Layout runs lazily, on
 * m_bUpdateNeeded, before hit tests and painting, and sizes are scaled from 96-DPI units by a
 * percentage.
 */
#include "uikit/ui_manager.h"

#include <algorithm>

#include "uikit/ui_container.h"
#include "uikit/ui_resource.h"
#include "uikit/ui_window.h"
#include "utilities/util/util_log.h"

namespace uikit {

namespace {

// True when c is ancestor or lies anywhere beneath it, so one test covers a whole subtree; a null
// c is never within.
bool is_within(const CControlUI* c, const CControlUI* ancestor) {
    for (; c != nullptr; c = c->GetParent()) {
        if (c == ancestor)
            return true;
    }
    return false;
}

// Computes a*b/c in 64 bits and rounds half away from zero, e.g. (13, 150, 100) gives 1950, plus
// 50, over 100 = 20.
int mul_div(int a, int b, int c) {
    long long v = static_cast<long long>(a) * b;
    return static_cast<int>(v >= 0 ? (v + c / 2) / c : (v - c / 2) / c);
}

}  // namespace

CPaintManagerUI::CPaintManagerUI() {
    FontSpec def;
    // Slot -1 holds a default FontSpec, so GetDefaultFont always has an entry to fall back on.
    m_fonts[-1] = def;
}

// Pending deletions go first, while the rest of the manager is still whole.
CPaintManagerUI::~CPaintManagerUI() {
    FlushDelayedCleanup();
    CControlUI* root = m_pRoot;
    // The root is detached before it is deleted, so anything run during the deletion finds no
    // root.
    m_pRoot = nullptr;
    delete root;
    m_pFocus = m_pEventHover = m_pEventClick = nullptr;
    m_hoverChain.clear();
    // Native timers are killed only through a window that still exists.
    if (m_pWindow != nullptr && m_pWindow->IsAlive()) {
        for (const ControlTimer& t : m_timers)
            m_pWindow->KillTimer(t.id);
    }
}

void CPaintManagerUI::Init(CWindowWnd* window) {
    m_pWindow = window;
}

bool CPaintManagerUI::SetResourceZip(const std::string& path, bool, const std::string& password) {
    return Resources::instance().set_archive(path, password);
}

// m_scale is a percentage: at 150, Scale(13) is 20.
int CPaintManagerUI::Scale(int v) const {
    return mul_div(v, m_scale, 100);
}
// Works without a manager: dpi 144 gives mul_div(144,100,96) = 150 (the 150.5 truncates), so
// ScaleAt(10, 144) = 15; a non-positive dpi counts as 96.
int CPaintManagerUI::ScaleAt(int v, int dpi) {
    return mul_div(v, mul_div(dpi > 0 ? dpi : 96, 100, 96), 100);
}
// Inverse of Scale through a percentage: at dpi 144 the factor is 67, so Unscale(30) = 20.
int CPaintManagerUI::Unscale(int v) const {
    return mul_div(v, mul_div(96, 100, m_dpi), 100);
}

void CPaintManagerUI::SetDPI(int dpi) {
    // A non-positive DPI means 96, and an unchanged DPI does nothing.
    if (dpi <= 0)
        dpi = 96;
    if (dpi == m_dpi)
        return;
    m_dpi = dpi;
    // 120 DPI gives 12048/96 = 125 percent; the window's client area is then resized from its
    // 96-DPI size.
    m_scale = mul_div(dpi, 100, 96);
    // The window keeps its layout size in 96-DPI units.
    if (m_pWindow != nullptr && m_pWindow->IsAlive() && m_initSize.cx > 0 && m_initSize.cy > 0) {
        m_pWindow->ResizeClient(Scale(m_initSize.cx), Scale(m_initSize.cy));
    }
    ResetDPIAssets();
}

void CPaintManagerUI::ResetDPIAssets() {
    // Everything is laid out and repainted at the new scale.
    m_bUpdateNeeded = true;
    Invalidate({0, 0, m_clientSize.cx, m_clientSize.cy});
}

void CPaintManagerUI::AddFont(int id, const FontSpec& font, bool is_default) {
    m_fonts[id] = font;
    // The first font added becomes the default unless a later one is marked default.
    if (is_default || m_defaultFont < 0)
        m_defaultFont = id;
}

FontSpec CPaintManagerUI::GetFont(int id) const {
    auto it = m_fonts.find(id);
    // A negative or unknown id falls back to the default font; sizes are stored in 96-DPI units
    // and scaled on each read.
    if (it == m_fonts.end() || id < 0)
        return GetDefaultFont();
    FontSpec f = it->second;
    f.size = Scale(f.size);
    return f;
}

FontSpec CPaintManagerUI::GetDefaultFont() const {
    auto it = m_fonts.find(m_defaultFont);
    // If the default id has no entry, the slot -1 font filled in by the constructor is used.
    FontSpec f = it != m_fonts.end() ? it->second : m_fonts.at(-1);
    f.size = Scale(f.size);
    return f;
}

// Takes ownership of root; a null root is refused and leaves the tree as it was.
bool CPaintManagerUI::AttachDialog(CControlUI* root) {
    if (root == nullptr)
        return false;
    // A different old root is reaped, so no focus, hover, timer or queued notification points into
    // it, then deleted; attaching the same root again only initialises it again.
    if (m_pRoot != nullptr && m_pRoot != root) {
        CControlUI* old = m_pRoot;
        m_pRoot = nullptr;
        ReapObjects(old);
        delete old;
    }
    m_pRoot = root;
    // Hands the manager down the tree and runs the controls' initialisation.
    InitControls(root, nullptr);
    m_bUpdateNeeded = true;
    return true;
}

void CPaintManagerUI::InitControls(CControlUI* control, CControlUI* parent) {
    if (control == nullptr)
        return;
    // With no parent given, the control keeps the parent it already has.
    control->SetManager(this, parent != nullptr ? parent : control->GetParent(), true);
}

// Drops every reference the manager holds to control or any descendant; the controls themselves
// are not deleted here.
void CPaintManagerUI::ReapObjects(CControlUI* control) {
    if (control == nullptr)
        return;
    // The backend is told of lost focus and hover so its native focus, tooltip and cursor follow.
    if (is_within(m_pFocus, control)) {
        m_pFocus = nullptr;
        if (m_pWindow != nullptr && m_pWindow->IsAlive()) {
            if (Backend* b = MessageLoop::instance().GetBackend())
                b->FocusChanged(m_pWindow, nullptr);
        }
    }
    if (is_within(m_pEventClick, control))
        m_pEventClick = nullptr;
    if (is_within(m_pEventHover, control)) {
        m_pEventHover = nullptr;
        // Its tooltip and cursor go with it.
        if (m_pWindow != nullptr && m_pWindow->IsAlive()) {
            if (Backend* b = MessageLoop::instance().GetBackend())
                b->HoverChanged(m_pWindow, nullptr);
        }
    }
    // The hover chain and the pending leave list are pruned, so UpdateHover never sends an event
    // to a removed control.
    m_hoverChain.erase(std::remove_if(m_hoverChain.begin(), m_hoverChain.end(),
                                      [&](CControlUI* c) { return is_within(c, control); }),
                       m_hoverChain.end());
    m_leaving.erase(std::remove_if(m_leaving.begin(), m_leaving.end(),
                                   [&](CControlUI* c) { return is_within(c, control); }),
                    m_leaving.end());
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (is_within(it->control, control)) {
            if (m_pWindow != nullptr && m_pWindow->IsAlive())
                m_pWindow->KillTimer(it->id);
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
    // Queued notifications stay in place with a null sender; ProcessAsyncNotify skips those.
    for (TNotifyUI& n : m_asyncNotify) {
        if (is_within(n.pSender, control))
            n.pSender = nullptr;
    }
}

// Reaped at once so it gets no further events, but deleted only when the current dispatch unwinds,
// since a handler on its own stack may still be running.
void CPaintManagerUI::AddDelayedCleanup(CControlUI* control) {
    if (control == nullptr)
        return;
    ReapObjects(control);
    // A control queued twice is deleted once.
    if (std::find(m_delayedCleanup.begin(), m_delayedCleanup.end(), control) ==
        m_delayedCleanup.end())
        m_delayedCleanup.push_back(control);
}

void CPaintManagerUI::FlushDelayedCleanup() {
    // Repeats until empty, because deleting controls may queue more; the swap sends those to a
    // fresh list for the next round.
    while (!m_delayedCleanup.empty()) {
        std::vector<CControlUI*> doomed;
        doomed.swap(m_delayedCleanup);
        for (CControlUI* c : doomed)
            delete c;
    }
}

void CPaintManagerUI::SetClientSize(Size px) {
    // An unchanged size does nothing; otherwise a relayout is needed and the whole client area is
    // repainted.
    if (px.cx == m_clientSize.cx && px.cy == m_clientSize.cy)
        return;
    m_clientSize = px;
    m_bUpdateNeeded = true;
    Invalidate({0, 0, px.cx, px.cy});
}

void CPaintManagerUI::LayoutIfNeeded() {
    if (m_pRoot == nullptr || !m_bUpdateNeeded)
        return;
    // Cleared before laying out, so a request made during the layout sets it again and is not
    // lost.
    m_bUpdateNeeded = false;
    m_pRoot->SetPos({0, 0, m_clientSize.cx, m_clientSize.cy});
    // A page shown or hidden under a resting pointer changes what it is
    // over: the hover, its look and its tooltip follow without a move.
    if (m_bPointerIn)
        ScheduleHoverCheck();
}

// At most one check is queued at a time.
void CPaintManagerUI::ScheduleHoverCheck() {
    if (m_bHoverCheckPosted || m_pWindow == nullptr || !m_pWindow->IsAlive())
        return;
    m_bHoverCheckPosted = true;
    // The task captures the handle, not the window, and goes on only if that handle still names a
    // window using this manager, so a manager that is gone is never touched.
    const WindowHandle h = m_pWindow->GetHWND();
    MessageLoop::instance().PostTask([h, self = this] {
        CWindowWnd* w = CWindowWnd::FromHandle(h);
        if (w == nullptr || w->GetPaintManager() != self)
            return;
        self->m_bHoverCheckPosted = false;
        self->CheckHover();
    });
}

void CPaintManagerUI::CheckHover() {
    if (!m_bPointerIn || m_pRoot == nullptr)
        return;
    LayoutIfNeeded();
    CControlUI* hit = nullptr;
    // Disabled controls never take the hover.
    if (m_pWindow->IsWindowEnabled()) {
        hit = m_pRoot->FindControlAt(m_ptPointer);
        if (hit != nullptr && !hit->IsEnabled())
            hit = nullptr;
    } else if (m_pEventHover == nullptr || m_pEventHover->IsVisible()) {
        // A disabled window (the owner of a modal one) gets no moves, so
        // where the pointer is now is not known: only a control that went
        // out of view gives up the hover.
        return;
    }
    // Only a real change of target sends leave and enter events.
    if (hit != m_pEventHover)
        UpdateHover(hit, m_ptPointer);
}

void CPaintManagerUI::Invalidate(const Rect& rc) {
    // Invalid areas accumulate as one bounding box: {0,0,10,10} then {20,5,30,15} gives
    // {0,0,30,15}; the backend is told of each new piece alone.
    if (rc.empty())
        return;
    if (m_rcInvalid.empty()) {
        m_rcInvalid = rc;
    } else {
        m_rcInvalid = {std::min(m_rcInvalid.left, rc.left), std::min(m_rcInvalid.top, rc.top),
                       std::max(m_rcInvalid.right, rc.right),
                       std::max(m_rcInvalid.bottom, rc.bottom)};
    }
    if (m_pWindow != nullptr && m_pWindow->IsAlive()) {
        if (Backend* b = MessageLoop::instance().GetBackend())
            b->InvalidateNative(m_pWindow, rc);
    }
}

// Returns the accumulated area and starts a new, empty one.
Rect CPaintManagerUI::TakeInvalid() {
    Rect r = m_rcInvalid;
    m_rcInvalid = {};
    return r;
}

CControlUI* CPaintManagerUI::FindControl(const std::string& name) const {
    return FindSubControlByName(m_pRoot, name);
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* parent,
                                                  const std::string& name) const {
    // An empty name finds nothing rather than the first unnamed control.
    if (parent == nullptr || name.empty())
        return nullptr;
    return parent->FindControl([&](CControlUI* c) { return c->GetName() == name; });
}

std::vector<CControlUI*> CPaintManagerUI::FindSubControlsByClass(CControlUI* parent,
                                                                 const std::string& cls) const {
    std::vector<CControlUI*> out;
    if (parent == nullptr)
        return out;
    // The predicate always returns false so the search visits every control, collecting
    // case-insensitive class matches in depth-first order, parent included.
    parent->FindControl([&](CControlUI* c) {
        if (equals_ignore_case(c->GetClass(), cls))
            out.push_back(c);
        return false;
    });
    return out;
}

CControlUI* CPaintManagerUI::FindControl(Point pt) const {
    if (m_pRoot == nullptr)
        return nullptr;
    // Hit tests need current positions, so layout runs first even from a const method.
    const_cast<CPaintManagerUI*>(this)->LayoutIfNeeded();
    return m_pRoot->FindControlAt(pt);
}

void CPaintManagerUI::SetFocus(CControlUI* control) {
    if (control == m_pFocus)
        return;
    CControlUI* old = m_pFocus;
    // The new focus is stored before KILLFOCUS goes out, so the losing control already sees itself
    // unfocused.
    m_pFocus = control;
    if (old != nullptr) {
        TEventUI e;
        e.Type = UIEVENT_KILLFOCUS;
        e.pSender = old;
        old->DoEvent(e);
    }
    // A KILLFOCUS handler may move the focus elsewhere; SETFOCUS is sent only if control is still
    // the target, and the backend hears of the final focus.
    if (m_pFocus != nullptr && m_pFocus == control) {
        TEventUI e;
        e.Type = UIEVENT_SETFOCUS;
        e.pSender = control;
        control->DoEvent(e);
    }
    if (m_pWindow != nullptr && m_pWindow->IsAlive()) {
        if (Backend* b = MessageLoop::instance().GetBackend())
            b->FocusChanged(m_pWindow, m_pFocus);
    }
}

namespace {

bool enabled_through_parents(const CControlUI* c) {
    for (; c != nullptr; c = c->GetParent()) {
        if (!c->IsEnabled())
            return false;
    }
    return true;
}

// Edits are stops unless read-only; of other controls only buttons (and classes derived from them)
// are.
bool is_tab_stop(CControlUI* c) {
    auto* edit = dynamic_cast<CEditUI*>(c);
    if (edit != nullptr ? edit->IsReadOnly() : dynamic_cast<CButtonUI*>(c) == nullptr)
        return false;
    // It must also be reachable by keyboard, visible, enabled through every parent and laid out to
    // a non-empty rectangle.
    return c->IsKeyboardEnabled() && c->IsVisible() && enabled_through_parents(c) &&
           !c->GetPos().empty();
}

}  // namespace

std::vector<CControlUI*> CPaintManagerUI::TabOrder() const {
    std::vector<CControlUI*> stops;
    if (m_pRoot == nullptr)
        return stops;
    const_cast<CPaintManagerUI*>(this)->LayoutIfNeeded();
    // The tab order is the tree's depth-first order.
    m_pRoot->FindControl([&](CControlUI* c) {
        if (is_tab_stop(c))
            stops.push_back(c);
        return false;
    });
    return stops;
}

bool CPaintManagerUI::MoveFocus(bool forward) {
    std::vector<CControlUI*> stops = TabOrder();
    if (stops.empty())
        return false;
    auto at = std::find(stops.begin(), stops.end(), m_pFocus);
    std::size_t next;
    if (at == stops.end()) {
        // With no focused stop, forward starts at the first and backward at the last.
        next = forward ? 0 : stops.size() - 1;
    } else {
        std::size_t i = static_cast<std::size_t>(at - stops.begin());
        // Wraps around: with 3 stops, forward from index 2 goes to 0, and backward from 0 gives
        // (0+3-1)%3 = 2.
        next = forward ? (i + 1) % stops.size() : (i + stops.size() - 1) % stops.size();
    }
    // Keyboard navigation turns the focus frame on; both the old and the new focus are repainted
    // so the frame moves.
    m_bFocusMark = true;
    if (m_pFocus != nullptr)
        m_pFocus->Invalidate();
    SetFocus(stops[next]);
    if (m_pFocus != nullptr)
        m_pFocus->Invalidate();
    return true;
}

namespace {

// Registries of notifiers and filters: each listed once, in the order added.
template <typename T>
bool add_once(std::vector<T*>& list, T* item) {
    // Null or already listed items are refused; the result says whether the list changed.
    if (item == nullptr || std::find(list.begin(), list.end(), item) != list.end())
        return false;
    list.push_back(item);
    return true;
}

template <typename T>
bool remove_one(std::vector<T*>& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

}  // namespace

bool CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    return add_once(m_notifiers, notifier);
}

bool CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
    return remove_one(m_notifiers, notifier);
}

void CPaintManagerUI::SendNotify(CControlUI* control, const std::string& type, std::int64_t w,
                                 std::int64_t l, bool async) {
    TNotifyUI msg;
    msg.sType = type;
    msg.pSender = control;
    msg.wParam = w;
    msg.lParam = l;
    SendNotify(msg, async);
}

void CPaintManagerUI::SendNotify(TNotifyUI& msg, bool async) {
    // Stamped when sent; an async notification is queued as a copy and dispatched once the
    // outermost handler returns.
    msg.dwTimestamp = MessageLoop::instance().GetClock().now_ms();
    if (async) {
        m_asyncNotify.push_back(msg);
        return;
    }
    // While the depth is above zero, deletions asked for by notifiers wait.
    ++m_dispatchDepth;
    // A copy: notifiers may come and go while the notification travels.
    std::vector<INotifyUI*> notifiers = m_notifiers;
    for (INotifyUI* n : notifiers) {
        // A notifier removed by an earlier one is skipped; one added during dispatch does not
        // receive this message.
        if (std::find(m_notifiers.begin(), m_notifiers.end(), n) == m_notifiers.end())
            continue;
        n->Notify(msg);
    }
    --m_dispatchDepth;
    // Only the outermost dispatch deletes, once no handler is left on the stack.
    if (m_dispatchDepth == 0)
        FlushDelayedCleanup();
}

void CPaintManagerUI::ProcessAsyncNotify() {
    // Loops until empty, because sending may queue more notifications.
    while (!m_asyncNotify.empty()) {
        std::vector<TNotifyUI> pending;
        pending.swap(m_asyncNotify);
        for (TNotifyUI& n : pending) {
            if (n.pSender != nullptr)
                SendNotify(n, false);
        }
    }
}

bool CPaintManagerUI::AddMessageFilter(IMessageFilterUI* filter) {
    return add_once(m_filters, filter);
}

bool CPaintManagerUI::RemoveMessageFilter(IMessageFilterUI* filter) {
    return remove_one(m_filters, filter);
}

bool CPaintManagerUI::AddPreMessageFilter(IMessageFilterUI* filter) {
    return add_once(m_preFilters, filter);
}

bool CPaintManagerUI::RemovePreMessageFilter(IMessageFilterUI* filter) {
    return remove_one(m_preFilters, filter);
}

bool CPaintManagerUI::PreMessageHandler(std::uint32_t uMsg, std::int64_t wParam,
                                        std::int64_t lParam, std::int64_t& result) {
    if (m_preFilters.empty())
        return false;
    // The first filter that sets handled stops the search, and its result is returned.
    ++m_dispatchDepth;
    bool handled = false;
    std::vector<IMessageFilterUI*> filters = m_preFilters;
    for (IMessageFilterUI* f : filters) {
        if (std::find(m_preFilters.begin(), m_preFilters.end(), f) == m_preFilters.end())
            continue;
        bool h = false;
        std::int64_t r = f->MessageHandler(uMsg, wParam, lParam, h);
        if (h) {
            result = r;
            handled = true;
            break;
        }
    }
    --m_dispatchDepth;
    // Leaving the outermost dispatch sends queued notifications before deleting, so their handlers
    // still find the controls alive.
    if (m_dispatchDepth == 0) {
        ProcessAsyncNotify();
        FlushDelayedCleanup();
    }
    return handled;
}

bool CPaintManagerUI::SetTimer(CControlUI* control, unsigned id, unsigned elapse_ms) {
    if (m_pWindow == nullptr || !m_pWindow->IsAlive() || control == nullptr)
        return false;
    // Arming the same control and local id again reuses its native timer with the new interval.
    for (ControlTimer& t : m_timers) {
        if (t.control == control && t.local == id) {
            m_pWindow->SetTimer(t.id, elapse_ms);
            return true;
        }
    }
    // Native ids are kControlTimerBase plus a counter, so each (control, id) pair gets its own;
    // fails with no live window or a null control.
    ControlTimer t{control, kControlTimerBase + m_nextTimer++, id};
    m_timers.push_back(t);
    m_pWindow->SetTimer(t.id, elapse_ms);
    return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, unsigned id) {
    // False when that control has no timer with this id.
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->control == control && it->local == id) {
            if (m_pWindow != nullptr && m_pWindow->IsAlive())
                m_pWindow->KillTimer(it->id);
            m_timers.erase(it);
            return true;
        }
    }
    return false;
}

void CPaintManagerUI::KillTimer(CControlUI* control) {
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->control == control) {
            if (m_pWindow != nullptr && m_pWindow->IsAlive())
                m_pWindow->KillTimer(it->id);
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
}

void CPaintManagerUI::UpdateHover(CControlUI* control, Point pt) {
    // The chain runs from control up to the root, innermost first.
    std::vector<CControlUI*> chain;
    for (CControlUI* c = control; c != nullptr; c = c->GetParent())
        chain.push_back(c);
    std::vector<CControlUI*> old = m_hoverChain;
    // Replaced before any event is sent, so handlers see the new hover.
    m_hoverChain = chain;
    m_pEventHover = control;
    auto send = [&](CControlUI* c, int type) {
        TEventUI e;
        e.Type = type;
        e.pSender = c;
        e.ptMouse = pt;
        c->DoEvent(e);
    };
    // Leave what the pointer left, innermost first; enter what it entered,
    // outermost first. Moving between the children of a container neither
    // leaves nor enters the container. Handlers may remove controls: both
    // lists are pruned by ReapObjects.
    m_leaving.clear();
    // Example: old chain [A, P, R] and new [B, P, R] leave A and enter B, while P and R get
    // nothing.
    for (CControlUI* c : old) {
        if (std::find(chain.begin(), chain.end(), c) == chain.end())
            m_leaving.push_back(c);
    }
    // Taken from the front one at a time, because a handler may remove controls and ReapObjects
    // then prunes this member list.
    while (!m_leaving.empty()) {
        CControlUI* c = m_leaving.front();
        m_leaving.erase(m_leaving.begin());
        send(c, UIEVENT_MOUSELEAVE);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (std::find(old.begin(), old.end(), *it) != old.end())
            continue;
        // Skips controls reaped from the new chain by an earlier handler.
        if (std::find(m_hoverChain.begin(), m_hoverChain.end(), *it) == m_hoverChain.end())
            continue;
        send(*it, UIEVENT_MOUSEENTER);
    }
    if (m_pWindow != nullptr && m_pWindow->IsAlive()) {
        if (Backend* b = MessageLoop::instance().GetBackend())
            b->HoverChanged(m_pWindow, m_pEventHover);
    }
}

void CPaintManagerUI::DispatchMouse(std::uint32_t uMsg, std::int64_t wParam, Point pt) {
    LayoutIfNeeded();
    // Layout first so the hit test is current; a disabled control counts as no control.
    CControlUI* hit = m_pRoot != nullptr ? m_pRoot->FindControlAt(pt) : nullptr;
    if (hit != nullptr && !hit->IsEnabled())
        hit = nullptr;
    TEventUI e;
    e.ptMouse = pt;
    e.wParam = wParam;
    e.dwTimestamp = MessageLoop::instance().GetClock().now_ms();
    m_ptPointer = pt;
    // Only a leave message marks the pointer as outside, which stops the delayed hover checks.
    m_bPointerIn = uMsg != WM_MOUSELEAVE;
    switch (uMsg) {
        case WM_MOUSEMOVE:
            if (hit != m_pEventHover)
                UpdateHover(hit, pt);
            // The control pressed last receives the moves until the button is released, even
            // outside its bounds.
            if (m_pEventClick != nullptr) {
                e.Type = UIEVENT_MOUSEMOVE;
                e.pSender = m_pEventClick;
                m_pEventClick->DoEvent(e);
            } else if (m_pEventHover != nullptr) {
                e.Type = UIEVENT_MOUSEMOVE;
                e.pSender = m_pEventHover;
                m_pEventHover->DoEvent(e);
            }
            break;
        case WM_MOUSELEAVE:
            if (m_pEventHover != nullptr)
                UpdateHover(nullptr, pt);
            break;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            if (hit != m_pEventHover)
                UpdateHover(hit, pt);
            if (hit == nullptr)
                break;
            // A click hides the keyboard focus frame, so it is repainted away.
            if (m_bFocusMark && m_pFocus != nullptr)
                m_pFocus->Invalidate();
            m_bFocusMark = false;
            if (hit != m_pFocus)
                SetFocus(hit);
            // The focus change may have removed it.
            if (!is_within(m_pEventHover, hit) || m_pEventHover == nullptr)
                break;
            m_pEventClick = hit;
            e.Type = uMsg == WM_LBUTTONDOWN ? UIEVENT_BUTTONDOWN : UIEVENT_DBLCLICK;
            e.pSender = hit;
            hit->DoEvent(e);
            break;
        case WM_LBUTTONUP:
            // Capture is cleared before BUTTONUP is sent.
            if (m_pEventClick != nullptr) {
                CControlUI* c = m_pEventClick;
                m_pEventClick = nullptr;
                e.Type = UIEVENT_BUTTONUP;
                e.pSender = c;
                c->DoEvent(e);
            }
            break;
        case WM_MOUSEWHEEL:
            // The wheel goes to the control under the pointer, not to the focus.
            if (hit != nullptr) {
                e.Type = UIEVENT_SCROLLWHEEL;
                e.pSender = hit;
                hit->DoEvent(e);
            }
            break;
        default:
            break;
    }
}

bool CPaintManagerUI::MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                     std::int64_t& result) {
    ++m_dispatchDepth;
    bool handled = false;
    // Same filter rules as PreMessageHandler; only messages no filter handles reach the controls.
    std::vector<IMessageFilterUI*> filters = m_filters;
    for (IMessageFilterUI* f : filters) {
        if (std::find(m_filters.begin(), m_filters.end(), f) == m_filters.end())
            continue;
        bool h = false;
        std::int64_t r = f->MessageHandler(uMsg, wParam, lParam, h);
        if (h) {
            result = r;
            handled = true;
            break;
        }
    }
    if (!handled) {
        switch (uMsg) {
            case WM_MOUSEMOVE:
            case WM_LBUTTONDOWN:
            case WM_LBUTTONUP:
            case WM_LBUTTONDBLCLK:
            case WM_MOUSEWHEEL:
            case WM_MOUSELEAVE: {
                DispatchMouse(uMsg, wParam, point_of_lparam(lParam));
                result = 0;
                handled = true;
                break;
            }
            case WM_CHAR:
            case WM_KEYDOWN:
                if (m_pFocus != nullptr) {
                    TEventUI e;
                    e.Type = uMsg == WM_CHAR ? UIEVENT_CHAR : UIEVENT_KEYDOWN;
                    e.pSender = m_pFocus;
                    e.wParam = wParam;
                    e.lParam = lParam;
                    m_pFocus->DoEvent(e);
                }
                result = 0;
                handled = true;
                break;
            case WM_TIMER:
                // The native timer id is mapped back to its control, which receives its own local
                // id in wParam.
                for (const ControlTimer& t : m_timers) {
                    if (t.id != static_cast<unsigned>(wParam))
                        continue;
                    TEventUI e;
                    e.Type = UIEVENT_TIMER;
                    e.pSender = t.control;
                    e.wParam = t.local;
                    t.control->DoEvent(e);
                    result = 0;
                    handled = true;
                    // Stops at the first match, since the handler may have changed m_timers.
                    break;
                }
                break;
            default:
                break;
        }
    }
    --m_dispatchDepth;
    if (m_dispatchDepth == 0) {
        ProcessAsyncNotify();
        FlushDelayedCleanup();
    }
    return handled;
}

void CPaintManagerUI::Render(cairo_t* cr, const Rect& clip) {
    LayoutIfNeeded();
    if (m_pRoot == nullptr)
        return;
    cairo_save(cr);
    Rect all{0, 0, m_clientSize.cx, m_clientSize.cy};
    // Painting is clipped to the requested area within the client area, and also to rounded window
    // corners when both radii are set.
    Rect rc = clip.intersect(all);
    cairo_rectangle(cr, rc.left, rc.top, rc.width(), rc.height());
    cairo_clip(cr);
    if (m_roundCorner.cx > 0 && m_roundCorner.cy > 0) {
        round_rect_path(cr, all, Scale(m_roundCorner.cx), Scale(m_roundCorner.cy));
        cairo_clip(cr);
    }
    m_pRoot->DoPaint(cr, rc);
    if (m_bFocusMark && dynamic_cast<CButtonUI*>(m_pFocus) != nullptr && m_pFocus->IsVisible()) {
        // A dashed frame just inside the focused button, dark and light so
        // that it shows on any skin.
        Rect f = m_pFocus->GetPos();
        double line = std::max(1, Scale(1));
        double inset = line * 1.5;
        cairo_rectangle(cr, f.left + inset, f.top + inset, f.width() - 2 * inset,
                        f.height() - 2 * inset);
        cairo_set_line_width(cr, line);
        double dash = 2 * line;
        cairo_set_dash(cr, &dash, 1, 0);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
        cairo_stroke_preserve(cr);
        // The second stroke is offset by one dash, so white and blue dashes alternate along the
        // same path.
        cairo_set_dash(cr, &dash, 1, dash);
        cairo_set_source_rgba(cr, 0.1, 0.45, 0.95, 1);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

cairo_surface_t* CPaintManagerUI::RenderToSurface() {
    LayoutIfNeeded();
    // The surface is at least 1 by 1 pixels; the caller receives it and must destroy it.
    int w = std::max(1, m_clientSize.cx), h = std::max(1, m_clientSize.cy);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    Render(cr, {0, 0, w, h});
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

std::vector<std::string> CPaintManagerUI::TextOverflows(CControlUI* under) {
    std::vector<std::string> out;
    if (m_pRoot == nullptr)
        return out;
    LayoutIfNeeded();
    (under != nullptr ? under : m_pRoot)->FindControl([&](CControlUI* c) {
        auto* label = dynamic_cast<CLabelUI*>(c);
        // An edit's text is the user's, and scrolls.
        if (label == nullptr || dynamic_cast<CEditUI*>(c) != nullptr || !c->IsVisible() ||
            c->GetText().empty())
            return false;
        Rect ink;
        // ink receives where the text's ink would go, for the message below.
        if (label->TextFits(&ink))
            return false;
        const Rect rc = label->TextRect();
        // Unnamed controls are named by class, such as "a Button".
        std::string name = c->GetName().empty() ? "a " + c->GetClass() : c->GetName();
        out.push_back("the text of " + name + " does not fit: " + std::to_string(rc.width()) +
                      " x " + std::to_string(rc.height()) + " pixels at " +
                      std::to_string(rc.left) + "," + std::to_string(rc.top) + ", its ink from " +
                      std::to_string(ink.left) + "," + std::to_string(ink.top) + " to " +
                      std::to_string(ink.right) + "," + std::to_string(ink.bottom) + " (\"" +
                      c->GetText() + "\")");
        return false;
    });
    return out;
}

void CPaintManagerUI::AddError(const std::string& error) {
    // Each error is logged and also kept in m_errors.
    LOG_ERROR("%s", error.c_str());
    m_errors.push_back(error);
}

}  // namespace uikit
