/*
 * Implements the base control and its label, text, button, option, edit and rich-edit descendants.
 * Markup attributes arrive as name/value strings and are turned into setters, input arrives
 * through DoEvent, and painting runs through a fixed chain of Paint* steps that subclasses
 * override one at a time. Setters that change only appearance invalidate the control's rectangle.
 * Setters that change size or placement ask the parent to lay out again, or the control itself
 * when it has no parent. Each SetAttribute handles its own names and passes the rest to its base,
 * ending in CControlUI, which reports names that nothing handles.
 */
#include "uikit/ui_control.h"

#include <algorithm>

#include "uikit/ui_container.h"
#include "uikit/ui_manager.h"
#include "uikit/ui_window.h"
#include "utilities/util/util_log.h"

namespace uikit {

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte character
// counts once and plain ASCII counts one per byte.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

CControlUI::CControlUI() = default;

CControlUI::~CControlUI() {
    // A control with no manager was never attached, so there is nothing to tell the manager about.
    if (m_pManager != nullptr)
        m_pManager->ReapObjects(this);
}

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    m_pManager = manager;
    m_pParent = parent;
    // Passing init=false only records the links; Init, and so DoInit, runs only once a manager is
    // present.
    if (init && m_pManager != nullptr)
        Init();
}

void CControlUI::Init() {
    DoInit();
}

void CControlUI::SetText(const std::string& text) {
    // An unchanged text returns early, so no repaint is requested.
    if (m_sText == text)
        return;
    m_sText = text;
    Invalidate();
}

bool CControlUI::IsVisible() const {
    // A control counts as visible only if it and every ancestor up to the root are visible; its
    // own flag alone is not enough.
    for (const CControlUI* c = this; c != nullptr; c = c->m_pParent) {
        if (!c->m_bVisible)
            return false;
    }
    return true;
}

void CControlUI::SetVisible(bool visible) {
    if (m_bVisible == visible)
        return;
    m_bVisible = visible;
    // Hiding the focused control clears the manager's focus, so keys do not go to a control the
    // user cannot see.
    if (!visible && m_pManager != nullptr && IsFocused())
        m_pManager->SetFocus(nullptr);
    // Visibility changes how siblings are placed, so the parent lays out again rather than just
    // repainting.
    NeedParentUpdate();
}

void CControlUI::SetEnabled(bool enabled) {
    if (m_bEnabled == enabled)
        return;
    m_bEnabled = enabled;
    Invalidate();
}

bool CControlUI::IsFocused() const {
    return m_pManager != nullptr && m_pManager->GetFocus() == this;
}

void CControlUI::SetFocus() {
    if (m_pManager != nullptr)
        m_pManager->SetFocus(this);
}

void CControlUI::SetFloat(bool f) {
    m_bFloat = f;
    NeedParentUpdate();
}

void CControlUI::SetFixedWidth(int cx) {
    // Negative widths clamp to 0.
    m_cxyFixed.cx = std::max(0, cx);
    NeedParentUpdate();
}

void CControlUI::SetFixedHeight(int cy) {
    m_cxyFixed.cy = std::max(0, cy);
    NeedParentUpdate();
}

void CControlUI::SetFixedXY(Point xy) {
    m_cXY = xy;
    NeedParentUpdate();
}

void CControlUI::SetPadding(const Rect& rc) {
    m_rcPadding = rc;
    NeedParentUpdate();
}

int CControlUI::Scale(int v) const {
    // Without a manager, values pass through unscaled.
    return m_pManager != nullptr ? m_pManager->Scale(v) : v;
}

void CControlUI::SetPos(const Rect& rc) {
    Rect old = m_rcItem;
    m_rcItem = rc;
    // An inverted rectangle collapses to zero width or height at its left or top edge rather than
    // keeping negative extents.
    if (m_rcItem.right < m_rcItem.left)
        m_rcItem.right = m_rcItem.left;
    if (m_rcItem.bottom < m_rcItem.top)
        m_rcItem.bottom = m_rcItem.top;
    // Being placed counts as being laid out, so the pending-update flag is cleared here.
    m_bUpdateNeeded = false;
    // Both the old and the new area are invalidated, so the place the control left is repainted
    // too; an unchanged rectangle causes no repaint.
    if (m_pManager != nullptr && !(old == m_rcItem)) {
        m_pManager->Invalidate(old);
        m_pManager->Invalidate(m_rcItem);
    }
}

Size CControlUI::EstimateSize(Size) {
    // The base estimate is the fixed size scaled to device pixels; the available size is ignored.
    return {Scale(m_cxyFixed.cx), Scale(m_cxyFixed.cy)};
}

void CControlUI::SetBkColor(Color c) {
    m_dwBackColor = c;
    Invalidate();
}

void CControlUI::SetBkColor2(Color c) {
    m_dwBackColor2 = c;
    Invalidate();
}

void CControlUI::SetBkImage(const std::string& image) {
    // The picture shown stays (m_bkShown) until the next one is decoded: a
    // banner that turns is never blank meanwhile.
    if (image.empty())
        m_bkShown.reset();
    m_sBkImage = image;
    Invalidate();
}

ImageState CControlUI::BkImageState() const {
    // With no manager the image state is computed at scale 100.
    return image_state(m_rcItem, m_sBkImage, m_pManager != nullptr ? m_pManager->GetScale() : 100);
}

void CControlUI::SetForeImage(const std::string& image) {
    m_sForeImage = image;
    Invalidate();
}

void CControlUI::SetBorderColor(Color c) {
    m_dwBorderColor = c;
    Invalidate();
}

void CControlUI::SetBorderSize(int size) {
    m_nBorderSize = size;
    Invalidate();
}

void CControlUI::SetBorderRound(Size round) {
    m_cxyBorderRound = round;
    Invalidate();
}

void CControlUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "name") {
        SetName(value);
    } else if (name == "text") {
        SetText(value);
    } else if (name == "tooltip") {
        SetToolTip(value);
    } else if (name == "userdata") {
        SetUserData(value);
    } else if (name == "pos") {
        // For pos="10,20,110,50" the fixed position becomes (10,20) and the fixed size 100 by 30.
        Rect rc = parse_rect(value);
        m_cXY = {rc.left, rc.top};
        m_cxyFixed = {rc.right - rc.left, rc.bottom - rc.top};
        NeedParentUpdate();
    } else if (name == "float") {
        SetFloat(parse_bool(value));
    } else if (name == "width") {
        SetFixedWidth(parse_int(value));
    } else if (name == "height") {
        SetFixedHeight(parse_int(value));
    } else if (name == "minwidth") {
        // The min/max limits are stored directly and do not request a new layout.
        m_cxyMin.cx = parse_int(value);
    } else if (name == "maxwidth") {
        m_cxyMax.cx = parse_int(value);
    } else if (name == "minheight") {
        m_cxyMin.cy = parse_int(value);
    } else if (name == "maxheight") {
        m_cxyMax.cy = parse_int(value);
    } else if (name == "padding") {
        SetPadding(parse_rect(value));
    } else if (name == "visible") {
        SetVisible(parse_bool(value));
    } else if (name == "enabled") {
        SetEnabled(parse_bool(value));
    } else if (name == "mouse") {
        SetMouseEnabled(parse_bool(value));
    } else if (name == "keyboard") {
        SetKeyboardEnabled(parse_bool(value));
    } else if (name == "bkcolor" || name == "bkcolor1") {
        SetBkColor(parse_color(value));
    } else if (name == "bkcolor2") {
        SetBkColor2(parse_color(value));
    } else if (name == "bordercolor") {
        SetBorderColor(parse_color(value));
    } else if (name == "bordersize") {
        SetBorderSize(parse_int(value));
    } else if (name == "borderround") {
        SetBorderRound(parse_size(value));
    } else if (name == "bkimage") {
        SetBkImage(value);
    } else if (name == "foreimage") {
        SetForeImage(value);
    } else if (name == "cursor") {
        // Matching is case-insensitive, and any value other than hand or ibeam gives the arrow
        // cursor.
        SetCursor(equals_ignore_case(value, "hand")    ? CURSOR_HAND
                  : equals_ignore_case(value, "ibeam") ? CURSOR_IBEAM
                                                       : CURSOR_ARROW);
    } else if (name == "richevent") {
        SetRichEvent(parse_bool(value));
    } else {
        // Names reaching here were handled by no override along the chain.
        ReportUnknownAttribute(this, name);
    }
}

namespace {

// The builder's collector of unknown attributes while it applies them.
thread_local std::vector<std::string>* t_unknown_attributes = nullptr;

}  // namespace

// Saves the collector that was active before, so collectors can nest and the innermost one
// receives the names.
UnknownAttributeCollector::UnknownAttributeCollector() : outer_(t_unknown_attributes) {
    t_unknown_attributes = &names_;
}

UnknownAttributeCollector::~UnknownAttributeCollector() {
    // Restores the outer collector, which keeps the nesting correct as long as collectors are
    // destroyed in reverse order, as scoped objects are.
    t_unknown_attributes = outer_;
}

void ReportUnknownAttribute(CControlUI* control, const std::string& name) {
    // While a collector is active the name is only recorded, not logged.
    if (t_unknown_attributes != nullptr) {
        t_unknown_attributes->push_back(name);
        return;
    }
    LOG_WARN("unknown attribute %s of %s %s", name.c_str(),
             control != nullptr ? control->GetClass().c_str() : "",
             control != nullptr ? control->GetName().c_str() : "");
}

void CControlUI::ApplyAttributeList(const std::string& list) {
    // name="value" pairs separated by blanks.
    std::size_t i = 0;
    // Trace for a="1" b="2": name "a" ends at the '=' at index 1, the quote is the '"' after it,
    // the value runs up to the next '"' (index 4), and scanning resumes at index 5.
    while (i < list.size()) {
        while (i < list.size() && list[i] == ' ')
            ++i;
        // A trailing piece with no '=' ends the parse; pairs already applied remain applied.
        std::size_t eq = list.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string name = list.substr(i, eq - i);
        if (eq + 1 >= list.size())
            break;
        // Whatever character follows '=' serves as the quote, so single or double quotes both
        // work, and the value ends at the next occurrence of that same character.
        char quote = list[eq + 1];
        std::size_t end = list.find(quote, eq + 2);
        if (end == std::string::npos)
            break;
        SetAttribute(name, list.substr(eq + 2, end - eq - 2));
        i = end + 1;
    }
}

void CControlUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_SETCURSOR || event.Type == UIEVENT_MOUSEENTER ||
        event.Type == UIEVENT_MOUSELEAVE) {
        // Cursor and hover events stop here and never bubble; only controls with rich events turn
        // enter and leave into notifications.
        if (m_bRichEvent && m_pManager != nullptr) {
            if (event.Type == UIEVENT_MOUSEENTER)
                SendNotify("mouseenter");
            if (event.Type == UIEVENT_MOUSELEAVE)
                SendNotify("mouseleave");
        }
        return;
    }
    if (event.Type == UIEVENT_SETFOCUS) {
        SendNotify("setfocus");
        return;
    }
    if (event.Type == UIEVENT_KILLFOCUS) {
        SendNotify("killfocus");
        return;
    }
    // The timer's id and data travel on as the notification's two parameters.
    if (event.Type == UIEVENT_TIMER) {
        SendNotify("timer", event.wParam, event.lParam);
        return;
    }
    // Input the control does not take goes to its parent.
    if (m_pParent != nullptr)
        m_pParent->DoEvent(event);
}

bool CControlUI::DrawImage(cairo_t* cr, const std::string& desc) {
    return draw_image(cr, m_rcItem, desc, m_pManager != nullptr ? m_pManager->GetScale() : 100);
}

void CControlUI::DoPaint(cairo_t* cr, const Rect& rcPaint) {
    // Controls entirely outside the dirty area skip all painting steps.
    if (!m_rcItem.intersects(rcPaint))
        return;
    // Save and restore keep the rounded clip from leaking into siblings painted afterwards.
    cairo_save(cr);
    if (m_cxyBorderRound.cx > 0 && m_cxyBorderRound.cy > 0) {
        round_rect_path(cr, m_rcItem, Scale(m_cxyBorderRound.cx), Scale(m_cxyBorderRound.cy));
        cairo_clip(cr);
    }
    // Later steps draw over earlier ones, so the border ends up on top of the image and text.
    PaintBkColor(cr);
    PaintBkImage(cr);
    PaintStatusImage(cr);
    PaintText(cr);
    PaintBorder(cr);
    cairo_restore(cr);
}

void CControlUI::PaintBkColor(cairo_t* cr) {
    // A non-zero second colour switches to a gradient between the two colours; 0 means plain fill.
    if (m_dwBackColor2 != 0) {
        fill_gradient(cr, m_rcItem, m_dwBackColor, m_dwBackColor2);
        return;
    }
    fill_rect(cr, m_rcItem, m_dwBackColor);
}

void CControlUI::PaintBkImage(cairo_t* cr) {
    if (!m_sBkImage.empty())
        draw_image(cr, m_rcItem, m_sBkImage, m_pManager != nullptr ? m_pManager->GetScale() : 100,
                   &m_bkShown);
}

void CControlUI::PaintBorder(cairo_t* cr) {
    if (m_nBorderSize > 0) {
        draw_border(cr, m_rcItem, Scale(m_nBorderSize), m_dwBorderColor, Scale(m_cxyBorderRound.cx),
                    Scale(m_cxyBorderRound.cy));
    }
}

bool CControlUI::Activate() {
    // The base activation only checks that the control can act; subclasses send their
    // notifications after it returns true.
    return IsVisible() && IsEnabled();
}

void CControlUI::Invalidate() {
    if (m_pManager != nullptr)
        m_pManager->Invalidate(m_rcItem);
}

void CControlUI::NeedUpdate() {
    // The flag marks this control for layout, the manager call schedules a layout pass, and
    // invalidating repaints the current area.
    m_bUpdateNeeded = true;
    if (m_pManager != nullptr)
        m_pManager->NeedUpdate();
    Invalidate();
}

void CControlUI::NeedParentUpdate() {
    // Size or position changes affect siblings, so the parent redoes the layout; a root control
    // lays itself out.
    if (m_pParent != nullptr) {
        m_pParent->NeedUpdate();
    } else {
        NeedUpdate();
    }
}

CControlUI* CControlUI::FindControl(const FindProc& proc) {
    return proc(this) ? this : nullptr;
}

CControlUI* CControlUI::FindControlAt(Point pt) {
    // Only this control's own visible flag is tested here, not its ancestors'.
    if (!m_bVisible || !m_bMouseEnabled || !m_rcItem.contains(pt))
        return nullptr;
    return this;
}

void CControlUI::SendNotify(const std::string& type, std::int64_t w, std::int64_t l) {
    if (m_pManager != nullptr)
        m_pManager->SendNotify(this, type, w, l);
}

// ---- Label

void CLabelUI::SetText(const std::string& text) {
    // With automatic width a new text can change the control's size, so the parent lays out again;
    // otherwise a repaint is enough.
    if (m_sText == text)
        return;
    m_sText = text;
    if (m_bAutoCalcWidth) {
        NeedParentUpdate();
    } else {
        Invalidate();
    }
}

void CLabelUI::SetTextColor(Color c) {
    m_dwTextColor = c;
    Invalidate();
}

void CLabelUI::SetFont(int index) {
    m_iFont = index;
    Invalidate();
}

void CLabelUI::SetTextStyle(unsigned style) {
    m_uTextStyle = style;
    Invalidate();
}

void CLabelUI::SetTextPadding(const Rect& rc) {
    m_rcTextPadding = rc;
    Invalidate();
}

void CLabelUI::SetAutoCalcWidth(bool automatic) {
    m_bAutoCalcWidth = automatic;
    NeedParentUpdate();
}

void CLabelUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "align") {
        // Both horizontal bits are cleared first, so a value naming neither center nor right
        // leaves the text left-aligned.
        m_uTextStyle &= ~(DT_CENTER | DT_RIGHT);
        if (value.find("center") != std::string::npos)
            m_uTextStyle |= DT_CENTER;
        if (value.find("right") != std::string::npos)
            m_uTextStyle |= DT_RIGHT;
        Invalidate();
    } else if (name == "valign") {
        m_uTextStyle &= ~(DT_VCENTER | DT_BOTTOM);
        if (value.find("center") != std::string::npos)
            m_uTextStyle |= DT_VCENTER;
        if (value.find("bottom") != std::string::npos)
            m_uTextStyle |= DT_BOTTOM;
        Invalidate();
    } else if (name == "endellipsis") {
        if (parse_bool(value)) {
            m_uTextStyle |= DT_END_ELLIPSIS;
        } else {
            m_uTextStyle &= ~DT_END_ELLIPSIS;
        }
    } else if (name == "wordbreak") {
        if (parse_bool(value)) {
            // Word break and single line exclude each other: turning one on turns the other off.
            m_uTextStyle = (m_uTextStyle | DT_WORDBREAK) & ~DT_SINGLELINE;
        } else {
            m_uTextStyle = (m_uTextStyle & ~DT_WORDBREAK) | DT_SINGLELINE;
        }
    } else if (name == "font") {
        SetFont(parse_int(value));
    } else if (name == "textcolor") {
        SetTextColor(parse_color(value));
    } else if (name == "disabledtextcolor") {
        SetDisabledTextColor(parse_color(value));
    } else if (name == "textpadding") {
        SetTextPadding(parse_rect(value));
    } else if (name == "autocalcwidth") {
        SetAutoCalcWidth(parse_bool(value));
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

Size CLabelUI::EstimateSize(Size available) {
    Size s = CControlUI::EstimateSize(available);
    if (m_bAutoCalcWidth && m_pManager != nullptr) {
        FontSpec font = m_pManager->GetFont(m_iFont);
        // For a text measuring 60 pixels with paddings that scale to 4 and 6, the width becomes
        // 70; the height stays the fixed one.
        s.cx = measure_text(DisplayText(), font).cx + Scale(m_rcTextPadding.left) +
               Scale(m_rcTextPadding.right);
    }
    return s;
}

Color CLabelUI::CurrentTextColor() const {
    // A colour of 0 means unset, and the first set colour wins: the disabled colour while
    // disabled, then the control's own colour, then the manager's default, and with no manager
    // opaque black.
    if (!IsEnabled() && m_dwDisabledTextColor != 0)
        return m_dwDisabledTextColor;
    if (m_dwTextColor != 0)
        return m_dwTextColor;
    return m_pManager != nullptr ? m_pManager->GetDefaultTextColor() : 0xFF000000;
}

Rect CLabelUI::TextRect() const {
    // The item rectangle is shrunk by the text padding scaled to device pixels.
    return {m_rcItem.left + Scale(m_rcTextPadding.left), m_rcItem.top + Scale(m_rcTextPadding.top),
            m_rcItem.right - Scale(m_rcTextPadding.right),
            m_rcItem.bottom - Scale(m_rcTextPadding.bottom)};
}

void CLabelUI::PaintText(cairo_t* cr) {
    std::string text = DisplayText();
    if (text.empty() || m_pManager == nullptr)
        return;
    draw_text(cr, TextRect(), text, CurrentTextColor(), m_pManager->GetFont(m_iFont), m_uTextStyle);
}

bool CLabelUI::TextFits(Rect* ink) const {
    // Without a manager there is no font to measure with, so the text is taken to fit.
    if (m_pManager == nullptr)
        return true;
    return text_fits(TextRect(), DisplayText(), m_pManager->GetFont(m_iFont), m_uTextStyle, ink);
}

CTextUI::CTextUI() {
    // Plain text wraps by default, instead of the single line that buttons and edits use.
    m_uTextStyle = DT_WORDBREAK;
}

// ---- Button

CButtonUI::CButtonUI() {
    // Button captions are centred on one line in both directions.
    m_uTextStyle = DT_SINGLELINE | DT_VCENTER | DT_CENTER;
}

void CButtonUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "normalimage") {
        SetNormalImage(value);
    } else if (name == "hotimage") {
        SetHotImage(value);
    } else if (name == "pushedimage") {
        m_sPushedImage = value;
    } else if (name == "disabledimage") {
        m_sDisabledImage = value;
    } else if (name == "hotbkcolor") {
        SetHotBkColor(parse_color(value));
    } else if (name == "hottextcolor") {
        m_dwHotTextColor = parse_color(value);
    } else if (name == "pushedtextcolor") {
        m_dwPushedTextColor = parse_color(value);
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

void CButtonUI::SetNormalImage(const std::string& s) {
    m_sNormalImage = s;
    Invalidate();
}

void CButtonUI::SetHotImage(const std::string& s) {
    m_sHotImage = s;
    Invalidate();
}

void CButtonUI::SetHotBkColor(Color c) {
    m_dwHotBkColor = c;
    Invalidate();
}

void CButtonUI::DoEvent(TEventUI& event) {
    switch (event.Type) {
        case UIEVENT_BUTTONDOWN:
        case UIEVENT_DBLCLICK:
            // The button is pushed only if it is enabled and the press lands inside it; a
            // double-click counts as a press.
            if (IsEnabled() && m_rcItem.contains(event.ptMouse)) {
                m_bPushed = true;
                Invalidate();
            }
            // The button's own reaction first, then its container sees the
            // button-down too (a card logs which of its buttons was pressed).
            if (event.Type == UIEVENT_BUTTONDOWN && m_pParent != nullptr)
                m_pParent->DoEvent(event);
            // Mouse-down events never reach CLabelUI::DoEvent, and a double-click is not forwarded
            // to the parent.
            return;
        case UIEVENT_MOUSEMOVE:
            return;
        case UIEVENT_BUTTONUP:
            // A release counts as a click only if this button saw the press and the pointer is
            // still inside it.
            if (m_bPushed) {
                m_bPushed = false;
                Invalidate();
                // The click's handlers may remove this control; it stays
                // alive (delayed destruction) until the message has been
                // handled, and nothing here touches it afterwards.
                if (m_rcItem.contains(event.ptMouse))
                    Activate();
            }
            return;
        case UIEVENT_MOUSEENTER:
            // A disabled button does not turn hot on enter, but leaving always clears the hot
            // state; both then fall through, so rich-event notifications still fire.
            if (IsEnabled()) {
                m_bHot = true;
                Invalidate();
            }
            break;
        case UIEVENT_MOUSELEAVE:
            m_bHot = false;
            Invalidate();
            break;
        default:
            break;
    }
    CLabelUI::DoEvent(event);
}

bool CButtonUI::Activate() {
    if (!CLabelUI::Activate())
        return false;
    SendNotify("click");
    return true;
}

Color CButtonUI::CurrentTextColor() const {
    // The pushed colour beats the hot colour, and neither applies while disabled.
    if (IsEnabled() && m_bPushed && m_dwPushedTextColor != 0)
        return m_dwPushedTextColor;
    if (IsEnabled() && m_bHot && m_dwHotTextColor != 0)
        return m_dwHotTextColor;
    return CLabelUI::CurrentTextColor();
}

void CButtonUI::PaintBkColor(cairo_t* cr) {
    if (IsEnabled() && (m_bHot || m_bPushed) && m_dwHotBkColor != 0) {
        fill_rect(cr, m_rcItem, m_dwHotBkColor);
    } else {
        CLabelUI::PaintBkColor(cr);
    }
}

void CButtonUI::PaintStatusImage(cairo_t* cr) {
    // Images are tried in order disabled, pushed, hot, normal; if a drawing fails, the next
    // candidate is tried instead of leaving the area blank.
    if (!IsEnabled() && !m_sDisabledImage.empty() && DrawImage(cr, m_sDisabledImage))
        return;
    if (m_bPushed && !m_sPushedImage.empty() && DrawImage(cr, m_sPushedImage))
        return;
    if (m_bHot && !m_sHotImage.empty() && DrawImage(cr, m_sHotImage))
        return;
    if (!m_sNormalImage.empty())
        DrawImage(cr, m_sNormalImage);
}

// ---- Option

COptionUI::~COptionUI() = default;

void COptionUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    CButtonUI::SetManager(manager, parent, init);
}

void COptionUI::SetGroup(const std::string& group) {
    m_sGroupName = group;
}

void COptionUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "group") {
        SetGroup(value);
    } else if (name == "selected") {
        // Markup sets the initial selection without sending selectchanged.
        Selected(parse_bool(value), false);
    } else if (name == "selectedimage") {
        m_sSelectedImage = value;
    } else if (name == "selectedhotimage") {
        m_sSelectedHotImage = value;
    } else if (name == "selectedtextcolor") {
        m_dwSelectedTextColor = parse_color(value);
    } else if (name == "selectedbkcolor") {
        m_dwSelectedBkColor = parse_color(value);
    } else {
        CButtonUI::SetAttribute(name, value);
    }
}

bool COptionUI::Activate() {
    // The button's "click", then the selection and its "selectchanged".
    if (!CButtonUI::Activate())
        return false;
    // A grouped option only selects on a click and cannot be unselected that way; an ungrouped
    // option toggles.
    if (!m_sGroupName.empty()) {
        Selected(true);
    } else {
        Selected(!m_bSelected);
    }
    return true;
}

void COptionUI::Selected(bool selected, bool notify) {
    // Repeating the current state neither repaints nor notifies.
    if (m_bSelected == selected)
        return;
    m_bSelected = selected;
    if (selected && !m_sGroupName.empty() && m_pManager != nullptr &&
        m_pManager->GetRoot() != nullptr) {
        // Matching options are collected first and changed after the search, so no option changes
        // state while the tree is still being walked.
        std::vector<COptionUI*> others;
        m_pManager->GetRoot()->FindControl([&](CControlUI* c) {
            auto* o = dynamic_cast<COptionUI*>(c);
            if (o != nullptr && o != this && o->m_sGroupName == m_sGroupName)
                others.push_back(o);
            // Returning false keeps the search going, so it reaches every control the root's
            // FindControl visits.
            return false;
        });
        for (COptionUI* o : others)
            o->Selected(false, notify);
    }
    Invalidate();
    if (notify)
        SendNotify("selectchanged");
}

Color COptionUI::CurrentTextColor() const {
    // The selected colour, then the selected background and images, take precedence over the
    // button's hot and pushed ones.
    if (m_bSelected && m_dwSelectedTextColor != 0)
        return m_dwSelectedTextColor;
    return CButtonUI::CurrentTextColor();
}

void COptionUI::PaintBkColor(cairo_t* cr) {
    if (m_bSelected && m_dwSelectedBkColor != 0) {
        fill_rect(cr, m_rcItem, m_dwSelectedBkColor);
    } else {
        CButtonUI::PaintBkColor(cr);
    }
}

void COptionUI::PaintStatusImage(cairo_t* cr) {
    if (m_bSelected) {
        // A selected option prefers its selected-hot image, then its selected image, and falls
        // back to the button images when neither draws.
        if (m_bHot && !m_sSelectedHotImage.empty() && DrawImage(cr, m_sSelectedHotImage))
            return;
        if (!m_sSelectedImage.empty() && DrawImage(cr, m_sSelectedImage))
            return;
    }
    CButtonUI::PaintStatusImage(cr);
}

// ---- Edit

CEditUI::CEditUI() {
    // An edit starts as a single vertically centred line with an I-beam cursor on an opaque white
    // background.
    m_uTextStyle = DT_SINGLELINE | DT_VCENTER;
    m_cursor = CURSOR_IBEAM;
    m_dwBackColor = 0xFFFFFFFF;
}

void CEditUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "password") {
        SetPasswordMode(parse_bool(value));
    } else if (name == "readonly") {
        SetReadOnly(parse_bool(value));
    } else if (name == "maxchar") {
        SetMaxChar(parse_int(value));
    } else if (name == "prompttext") {
        SetPromptText(value);
    } else if (name == "multiline") {
        SetMultiLine(parse_bool(value));
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

void CEditUI::SetPromptText(const std::string& text) {
    m_sPrompt = text;
    Invalidate();
}

void CEditUI::SetMultiLine(bool multi) {
    m_bMultiLine = multi;
    if (multi) {
        // Multi-line text wraps and is anchored at the top; single-line text is vertically centred
        // and does not wrap.
        m_uTextStyle = (m_uTextStyle | DT_WORDBREAK) & ~(DT_SINGLELINE | DT_VCENTER);
    } else {
        m_uTextStyle = (m_uTextStyle | DT_SINGLELINE | DT_VCENTER) & ~DT_WORDBREAK;
    }
    Invalidate();
}

void CEditUI::SetPasswordMode(bool password) {
    m_bPasswordMode = password;
    Invalidate();
}

std::string CEditUI::DisplayText() const {
    if (!m_bPasswordMode)
        return m_sText;
    std::string dots;
    // One dot per code point, so a multi-byte character shows as a single dot.
    for (std::size_t i = 0, n = utf8_length(m_sText); i < n; ++i)
        dots += "\u25CF";
    return dots;
}

void CEditUI::UserSetText(const std::string& text) {
    // Read-only edits and unchanged text end the call here, so no textchanged notification is
    // sent.
    if (m_bReadOnly || text == m_sText)
        return;
    std::string t = text;
    // Keep at most m_iMaxChar code points.
    std::size_t count = 0, i = 0;
    for (; i < t.size(); ++i) {
        if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
            // For "héllo" with a limit of 3, the scan counts h, é and l, stops at the second l at
            // byte 4, and the text is cut to "hél".
            if (count == static_cast<std::size_t>(m_iMaxChar))
                break;
            ++count;
        }
    }
    t.resize(i);
    m_sText = t;
    Invalidate();
    SendNotify("textchanged");
}

void CEditUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_BUTTONDOWN || event.Type == UIEVENT_DBLCLICK) {
        // A click focuses the edit and is consumed, so it does not bubble to the parent.
        SetFocus();
        return;
    }
    if (event.Type == UIEVENT_CHAR && IsFocused() && !m_bReadOnly) {
        auto cp = static_cast<char32_t>(event.wParam);
        if (cp == '\b') {
            std::string t = m_sText;
            // Continuation bytes are dropped first and then the lead byte, so backspace removes
            // one whole code point.
            while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80)
                t.pop_back();
            if (!t.empty())
                t.pop_back();
            UserSetText(t);
        } else if ((cp == '\r' || cp == '\n') && m_bMultiLine) {
            UserSetText(m_sText + "\n");
        } else if (cp == '\r' || cp == '\n') {
            // In a single-line edit, Enter leaves the text as it is and only sends "return".
            SendNotify("return");
        } else if (cp >= 0x20) {
            std::string add;
            append_utf8(add, cp);
            // A character beyond the limit is cut off by UserSetText, and the unchanged result
            // sends no notification.
            UserSetText(m_sText + add);
        }
        return;
    }
    CLabelUI::DoEvent(event);
}

void CEditUI::PaintText(cairo_t* cr) {
    // The prompt shows while the text is empty, whether the edit has the
    // focus or not: the backend's native editor, which lies over a focused
    // edit with no background of its own, shows the text and the caret, and
    // no prompt (GTK's entry hides its own while it has the focus, and the
    // user saw an unlabelled box in an edit focused when its window opened).
    if (m_sText.empty() && !m_sPrompt.empty() && m_pManager != nullptr) {
        Rect rc{m_rcItem.left + Scale(m_rcTextPadding.left),
                m_rcItem.top + Scale(m_rcTextPadding.top),
                m_rcItem.right - Scale(m_rcTextPadding.right),
                m_rcItem.bottom - Scale(m_rcTextPadding.bottom)};
        // The prompt uses a fixed grey rather than the text colour.
        draw_text(cr, rc, m_sPrompt, 0xFF9A9A9A, m_pManager->GetFont(m_iFont), m_uTextStyle);
        return;
    }
    // The native editor shows the text of a focused edit.
    if (IsFocused() && !m_bReadOnly && MessageLoop::instance().GetBackend() != nullptr)
        return;
    CLabelUI::PaintText(cr);
}

// ---- Rich edit

CRichEditUI::CRichEditUI() {
    // A rich edit is multi-line with a larger character limit and a 4-pixel text padding on each
    // side, scaled when it is painted.
    m_iMaxChar = 30000;
    SetMultiLine(true);
    m_rcTextPadding = {4, 4, 4, 4};
}

void CRichEditUI::SetAttribute(const std::string& name, const std::string& value) {
    // "tipvalue" is another name for the prompt text.
    if (name == "tipvalue") {
        SetPromptText(value);
    } else {
        CEditUI::SetAttribute(name, value);
    }
}

}  // namespace uikit
