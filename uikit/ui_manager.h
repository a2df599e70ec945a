// The paint manager of one window: its control tree, DPI, fonts, input
// dispatch (hit testing, hover, capture, focus), notifications, message
// filters, control timers, delayed destruction and painting.
#pragma once

#include <cairo.h>

#include <map>
#include <string>
#include <vector>

#include "uikit/ui_control.h"
#include "uikit/ui_render.h"
#include "uikit/ui_types.h"

namespace uikit {

class CWindowWnd;

class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    void Init(CWindowWnd* window);
    CWindowWnd* GetPaintWindow() const { return m_pWindow; }

    // The skin archive of every window (path, cached, password). False with
    // the reason logged when it cannot be opened with that password.
    static bool SetResourceZip(const std::string& path, bool cached, const std::string& password);

    // DPI of this window (96 = 100 %).
    void SetDPI(int dpi);
    int GetDPI() const { return m_dpi; }
    int GetScale() const { return m_scale; }
    int Scale(int v) const;
    // v (96-DPI units) in device pixels as a paint manager of that DPI
    // scales it.
    static int ScaleAt(int v, int dpi);
    int Unscale(int v) const;
    void ResetDPIAssets();

    // What the layout's <Window> element gives, in 96-DPI units.
    Size GetInitSize() const { return m_initSize; }
    void SetInitSize(Size s) { m_initSize = s; }
    Rect GetCaptionRect() const { return m_rcCaption; }
    void SetCaptionRect(const Rect& rc) { m_rcCaption = rc; }
    Size GetRoundCorner() const { return m_roundCorner; }
    void SetRoundCorner(Size s) { m_roundCorner = s; }

    // Font table (sizes in 96-DPI units); GetFont gives device pixels.
    void AddFont(int id, const FontSpec& font, bool is_default);
    FontSpec GetFont(int id) const;
    bool HasFont(int id) const { return id >= 0 && m_fonts.count(id) != 0; }
    FontSpec GetDefaultFont() const;
    Color GetDefaultTextColor() const { return m_defaultTextColor; }
    void SetDefaultTextColor(Color c) { m_defaultTextColor = c; }

    bool AttachDialog(CControlUI* root);
    CControlUI* GetRoot() const { return m_pRoot; }
    void InitControls(CControlUI* control, CControlUI* parent);
    // Takes a control out of the manager's bookkeeping (hover, capture, focus,
    // timers, queued notifications) before it leaves the tree.
    void ReapObjects(CControlUI* control);
    void AddDelayedCleanup(CControlUI* control);
    void FlushDelayedCleanup();
    bool IsDispatching() const { return m_dispatchDepth > 0; }

    void SetClientSize(Size px);
    Size GetClientSize() const { return m_clientSize; }
    void NeedUpdate() { m_bUpdateNeeded = true; }
    bool IsUpdateNeeded() const { return m_bUpdateNeeded; }
    void LayoutIfNeeded();
    void Invalidate(const Rect& rc);
    Rect TakeInvalid();

    CControlUI* FindControl(const std::string& name) const;
    CControlUI* FindSubControlByName(CControlUI* parent, const std::string& name) const;
    CControlUI* FindControl(Point pt) const;
    std::vector<CControlUI*> FindSubControlsByClass(CControlUI* parent,
                                                    const std::string& cls) const;

    CControlUI* GetFocus() const { return m_pFocus; }
    void SetFocus(CControlUI* control);
    // The keyboard's stops in layout order: edits that take text and
    // buttons (options and check boxes among them) that are shown, enabled
    // through every parent, placed, and not left out of the keyboard
    // ("keyboard" false).
    std::vector<CControlUI*> TabOrder() const;
    // Tab (forward) or Shift-Tab: the focus to the next or previous stop,
    // round at the ends, with the focus mark shown. False when the window
    // has no stop.
    bool MoveFocus(bool forward);
    // The focus mark (a frame around a focused button) shows while the
    // keyboard moved the focus, until a click moves it.
    bool IsFocusMarkShown() const { return m_bFocusMark; }
    CControlUI* GetHover() const { return m_pEventHover; }

    bool AddNotifier(INotifyUI* notifier);
    bool RemoveNotifier(INotifyUI* notifier);
    void SendNotify(TNotifyUI& msg, bool async = false);
    void SendNotify(CControlUI* control, const std::string& type, std::int64_t w = 0,
                    std::int64_t l = 0, bool async = false);

    bool AddMessageFilter(IMessageFilterUI* filter);
    bool RemoveMessageFilter(IMessageFilterUI* filter);
    // Filters that see the window's messages before the window's own
    // handling (HandleCustomMessage) does, in order of registration; one that
    // handles a message ends it there.
    bool AddPreMessageFilter(IMessageFilterUI* filter);
    bool RemovePreMessageFilter(IMessageFilterUI* filter);
    bool PreMessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                           std::int64_t& result);
    // The window's messages: first every message filter in order of
    // registration, then the controls (input, control timers). True when
    // handled, with the result in result.
    bool MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                        std::int64_t& result);

    bool SetTimer(CControlUI* control, unsigned id, unsigned elapse_ms);
    bool KillTimer(CControlUI* control, unsigned id);
    void KillTimer(CControlUI* control);

    // Paints the tree (laid out first when needed) into any cairo context;
    // the context's origin is the window's client origin in device pixels.
    void Render(cairo_t* cr, const Rect& clip);
    // The whole client area on a new image surface (ARGB32).
    cairo_surface_t* RenderToSurface();

    // Layouts being built for this manager just now: a layout built while
    // another is (a page made by the builder's callback) is never the
    // window's own.
    int BuildDepth() const { return m_buildDepth; }
    void EnterBuild() { ++m_buildDepth; }
    void LeaveBuild() { --m_buildDepth; }

    // Errors met while building this window's layout.
    void AddError(const std::string& error);
    // Each shown label or button whose text does not show whole where it is
    // laid out (see CLabelUI::TextFits), described; edits are left out.
    // Within under and its children when one is given, else the whole window.
    std::vector<std::string> TextOverflows(CControlUI* under = nullptr);
    const std::vector<std::string>& GetErrors() const { return m_errors; }

    // Timer ids from here on are the manager's own (control timers).
    static constexpr unsigned kControlTimerBase = 0x40000000u;

private:
    void DispatchMouse(std::uint32_t uMsg, std::int64_t wParam, Point pt);
    void UpdateHover(CControlUI* control, Point pt);
    // After a layout while the pointer is over the window: the control under
    // the resting pointer is looked up again, soon, from the loop.
    void ScheduleHoverCheck();
    void CheckHover();
    void ProcessAsyncNotify();

    CWindowWnd* m_pWindow = nullptr;
    CControlUI* m_pRoot = nullptr;
    CControlUI* m_pFocus = nullptr;
    bool m_bFocusMark = false;
    CControlUI* m_pEventHover = nullptr;
    CControlUI* m_pEventClick = nullptr;
    std::vector<CControlUI*> m_hoverChain;
    std::vector<CControlUI*> m_leaving;
    // Where the pointer last was over the window, while it is.
    Point m_ptPointer;
    bool m_bPointerIn = false;
    bool m_bHoverCheckPosted = false;
    int m_dpi = 96;
    int m_scale = 100;
    Size m_initSize;
    Rect m_rcCaption;
    Size m_roundCorner;
    Size m_clientSize;
    bool m_bUpdateNeeded = true;
    Rect m_rcInvalid;
    std::map<int, FontSpec> m_fonts;
    int m_defaultFont = -1;
    Color m_defaultTextColor = 0xFF000000;
    std::vector<INotifyUI*> m_notifiers;
    std::vector<IMessageFilterUI*> m_filters;
    std::vector<IMessageFilterUI*> m_preFilters;
    std::vector<TNotifyUI> m_asyncNotify;
    std::vector<CControlUI*> m_delayedCleanup;
    struct ControlTimer {
        CControlUI* control;
        unsigned id;
        unsigned local;
    };
    std::vector<ControlTimer> m_timers;
    unsigned m_nextTimer = 0;
    int m_dispatchDepth = 0;
    int m_buildDepth = 0;
    std::vector<std::string> m_errors;
};

}  // namespace uikit
