/*
 * Lays out, paints and hit-tests controls that own a list of child controls. CContainerUI keeps
 * m_items in order, deletes the children it still holds when destroyed, and overlays each visible
 * non-floating child inside the inset rectangle. Each SetPos records the content height, which
 * bounds the vertical scroll offset. The vertical and horizontal layouts stack children along one
 * axis: fixed sizes come first, and the space left over is shared among the children with no size.
 * CTabLayoutUI shows only the selected child. Adding or removing a child goes through the manager
 * when there is one, and each change calls NeedUpdate.
 */
#include "uikit/ui_container.h"

#include <algorithm>

#include "uikit/ui_manager.h"

namespace uikit {

// Children still held are owned by the container; detached ones are not.
CContainerUI::~CContainerUI() {
    for (CControlUI* c : m_items)
        delete c;
    m_items.clear();
}

// An out-of-range index gives null rather than failing.
CControlUI* CContainerUI::GetItemAt(int index) const {
    if (index < 0 || index >= GetCount())
        return nullptr;
    return m_items[static_cast<std::size_t>(index)];
}

int CContainerUI::GetItemIndex(CControlUI* control) const {
    auto it = std::find(m_items.begin(), m_items.end(), control);
    return it == m_items.end() ? -1 : static_cast<int>(it - m_items.begin());
}

// index is the position after the move. For [A,B,C], SetItemIndex(A,2) erases to [B,C], then
// inserts to give [B,C,A]; index < count keeps the insert in range.
bool CContainerUI::SetItemIndex(CControlUI* control, int index) {
    int from = GetItemIndex(control);
    if (from < 0 || index < 0 || index >= GetCount())
        return false;
    if (from == index)
        return true;
    m_items.erase(m_items.begin() + from);
    m_items.insert(m_items.begin() + index, control);
    NeedUpdate();
    return true;
}

bool CContainerUI::Add(CControlUI* control) {
    return AddAt(control, GetCount());
}

// index may equal the count, which appends. A null control is rejected.
bool CContainerUI::AddAt(CControlUI* control, int index) {
    if (control == nullptr || index < 0 || index > GetCount())
        return false;
    m_items.insert(m_items.begin() + index, control);
    // With a manager, the control is set up through InitControls. Without one, only its parent is
    // recorded and no init is run.
    if (m_pManager != nullptr) {
        m_pManager->InitControls(control, this);
    } else {
        control->SetManager(nullptr, this, false);
    }
    NeedUpdate();
    return true;
}

// Detach only unlinks the control and does not delete it, so the caller owns it afterwards.
bool CContainerUI::Detach(CControlUI* control) {
    auto it = std::find(m_items.begin(), m_items.end(), control);
    if (it == m_items.end())
        return false;
    m_items.erase(it);
    if (m_pManager != nullptr)
        m_pManager->ReapObjects(control);
    NeedUpdate();
    return true;
}

bool CContainerUI::Remove(CControlUI* control) {
    if (!Detach(control))
        return false;
    // While the manager is dispatching, deletion is handed to its delayed cleanup instead of
    // happening at once.
    if (m_pManager != nullptr && m_pManager->IsDispatching()) {
        m_pManager->AddDelayedCleanup(control);
    } else {
        delete control;
    }
    return true;
}

void CContainerUI::RemoveAll() {
    // Children are removed from the back, and the scroll offset is reset afterwards.
    while (!m_items.empty())
        Remove(m_items.back());
    m_iScrollPos = 0;
}

void CContainerUI::SetInset(const Rect& rc) {
    m_rcInset = rc;
    NeedUpdate();
}

void CContainerUI::SetChildPadding(int padding) {
    m_iChildPadding = padding;
    NeedUpdate();
}

void CContainerUI::EnableScrollBar(bool vertical) {
    m_bVScroll = vertical;
    NeedUpdate();
}

void CContainerUI::SetScrollPos(Size pos) {
    // Only cy is used. It is clamped to [0, range], so with range 300 a request of 500 gives 300.
    // An unchanged value returns without update or notify.
    int y = std::clamp(pos.cy, 0, m_iScrollRange);
    if (y == m_iScrollPos)
        return;
    m_iScrollPos = y;
    NeedUpdate();
    if (m_pManager != nullptr)
        m_pManager->SendNotify(this, "scroll");
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    // Children take the manager before the container itself.
    for (CControlUI* c : m_items)
        c->SetManager(manager, this, init);
    CControlUI::SetManager(manager, parent, init);
}

void CContainerUI::Init() {
    CControlUI::Init();
}

void CContainerUI::SetVisible(bool visible) {
    CControlUI::SetVisible(visible);
}

void CContainerUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "inset") {
        SetInset(parse_rect(value));
    } else if (name == "childpadding") {
        SetChildPadding(parse_int(value));
    } else if (name == "childalign") {
        // Any value other than center or right means left; childvalign likewise defaults to top.
        m_uChildAlign = value == "center" ? DT_CENTER : value == "right" ? DT_RIGHT : DT_LEFT;
    } else if (name == "childvalign") {
        m_uChildVAlign = value == "vcenter" ? DT_VCENTER : value == "bottom" ? DT_BOTTOM : DT_TOP;
    } else if (name == "mousechild") {
        SetMouseChildEnabled(parse_bool(value));
    } else if (name == "vscrollbar") {
        EnableScrollBar(parse_bool(value));
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

Rect CContainerUI::InnerRect() const {
    return {m_rcItem.left + Scale(m_rcInset.left), m_rcItem.top + Scale(m_rcInset.top),
            m_rcItem.right - Scale(m_rcInset.right), m_rcItem.bottom - Scale(m_rcInset.bottom)};
}

// A floating child sits at its fixed x,y from the container's own rect, not the inset one. Its
// size comes from EstimateSize, and it is not moved by scrolling.
void CContainerUI::PlaceFloat(CControlUI* child, const Rect& inner) {
    Size sz = child->EstimateSize({inner.width(), inner.height()});
    Point xy = child->GetFixedXY();
    int x = m_rcItem.left + Scale(xy.x), y = m_rcItem.top + Scale(xy.y);
    child->SetPos({x, y, x + sz.cx, y + sz.cy});
}

void CContainerUI::SetContentHeight(int content, int visible) {
    // The range stays 0 unless vertical scrolling is on. Content 500 in a visible 300 gives 200,
    // and a larger offset is pulled back to it.
    int range = m_bVScroll ? std::max(0, content - visible) : 0;
    m_iScrollRange = range;
    if (m_iScrollPos > range)
        m_iScrollPos = range;
}

// Every non-floating child starts at the inner top-left, so children overlap. A positive estimated
// width caps the width, a positive height sets it, and otherwise the child fills the space inside
// its padding.
void CContainerUI::SetPos(const Rect& rc) {
    CControlUI::SetPos(rc);
    Rect inner = InnerRect();
    int content = 0;
    for (CControlUI* c : m_items) {
        if (!c->IsOwnVisible())
            continue;
        if (c->IsFloat()) {
            PlaceFloat(c, inner);
            continue;
        }
        Rect pad = c->GetPadding();
        Size sz = c->EstimateSize({inner.width(), inner.height()});
        Rect r{inner.left + Scale(pad.left), inner.top + Scale(pad.top),
               inner.right - Scale(pad.right), inner.bottom - Scale(pad.bottom)};
        if (sz.cx > 0)
            r.right = std::min(r.right, r.left + sz.cx);
        if (sz.cy > 0)
            r.bottom = r.top + sz.cy;
        // The content height is measured before the scroll shift: the lowest child bottom plus its
        // bottom padding.
        content = std::max(content, r.bottom - inner.top + Scale(pad.bottom));
        r.top -= m_iScrollPos;
        r.bottom -= m_iScrollPos;
        c->SetPos(r);
    }
    SetContentHeight(content, inner.height());
}

void CContainerUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_SCROLLWHEEL && m_bVScroll && m_iScrollRange > 0) {
        // One notch (120) scrolls three lines of 20 pixels at 96 DPI.
        int delta = static_cast<std::int16_t>((event.wParam >> 16) & 0xFFFF);
        SetScrollPos({0, m_iScrollPos - delta / 120 * Scale(60)});
        return;
    }
    CControlUI::DoEvent(event);
}

void CContainerUI::DoPaint(cairo_t* cr, const Rect& rcPaint) {
    // A container outside the paint area skips its whole subtree.
    if (!m_rcItem.intersects(rcPaint))
        return;
    CControlUI::DoPaint(cr, rcPaint);
    // Save and restore limit the clip to the children. The clip follows rounded corners only when
    // both radii are positive.
    cairo_save(cr);
    if (m_cxyBorderRound.cx > 0 && m_cxyBorderRound.cy > 0) {
        round_rect_path(cr, m_rcItem, Scale(m_cxyBorderRound.cx), Scale(m_cxyBorderRound.cy));
    } else {
        cairo_rectangle(cr, m_rcItem.left, m_rcItem.top, m_rcItem.width(), m_rcItem.height());
    }
    cairo_clip(cr);
    // Children receive the paint area narrowed to this container.
    Rect clip = rcPaint.intersect(m_rcItem);
    for (CControlUI* c : m_items) {
        if (!c->IsOwnVisible())
            continue;
        if (!c->GetPos().intersects(clip))
            continue;
        c->DoPaint(cr, clip);
    }
    cairo_restore(cr);
}

CControlUI* CContainerUI::FindControl(const FindProc& proc) {
    // The search is pre-order: the container is tested before its children.
    if (proc(this))
        return this;
    // A copy: the search may be used to change the tree.
    std::vector<CControlUI*> items = m_items;
    for (CControlUI* c : items) {
        if (CControlUI* found = c->FindControl(proc))
            return found;
    }
    return nullptr;
}

CControlUI* CContainerUI::FindControlAt(Point pt) {
    // A hidden container hides its children from hit testing too.
    if (!m_bVisible || !m_rcItem.contains(pt))
        return nullptr;
    if (m_bMouseChildEnabled) {
        // Children are tried from last to first, the reverse of painting order, so the one drawn
        // on top is found first.
        for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
            if (CControlUI* found = (*it)->FindControlAt(pt))
                return found;
        }
    }
    // With mouse input disabled, children can still be hit, but the container itself is not.
    return m_bMouseEnabled ? this : nullptr;
}

namespace {

// A visible non-floating child with the size and padding measured once in the first pass.
struct Slot {
    CControlUI* c;
    Size sz;
    Rect pad;
};

}  // namespace

void CVerticalLayoutUI::SetPos(const Rect& rc) {
    CControlUI::SetPos(rc);
    Rect inner = InnerRect();
    std::vector<Slot> slots;
    int fixed = 0, autos = 0;
    for (CControlUI* c : m_items) {
        if (!c->IsOwnVisible())
            continue;
        if (c->IsFloat()) {
            PlaceFloat(c, inner);
            continue;
        }
        Slot s{c, c->EstimateSize({inner.width(), inner.height()}), c->GetPadding()};
        // fixed collects paddings, positive heights and the gaps between children. Each child with
        // no height counts as auto.
        fixed += Scale(s.pad.top) + Scale(s.pad.bottom);
        if (s.sz.cy > 0) {
            fixed += s.sz.cy;
        } else {
            ++autos;
        }
        slots.push_back(s);
    }
    if (!slots.empty())
        fixed += Scale(m_iChildPadding) * static_cast<int>(slots.size() - 1);
    // Clamped at 0, so when fixed sizes overflow, auto children get height 0.
    int remain = std::max(0, inner.height() - fixed);
    int y = inner.top - m_iScrollPos;
    int content = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        // The leftover is shared in order, and the last auto child takes the remainder. With 201
        // left and two autos, the first gets 100 and the second 101.
        int h = s.sz.cy > 0 ? s.sz.cy : (autos > 0 ? remain / autos : 0);
        if (s.sz.cy <= 0 && autos > 0) {
            remain -= h;
            --autos;
        }
        y += Scale(s.pad.top);
        int left = inner.left + Scale(s.pad.left);
        int right = inner.right - Scale(s.pad.right);
        // Only a child narrower than its slot is aligned. DT_CENTER is checked before DT_RIGHT.
        if (s.sz.cx > 0 && s.sz.cx < right - left) {
            int w = s.sz.cx;
            if (m_uChildAlign & DT_CENTER) {
                left += (right - left - w) / 2;
            } else if (m_uChildAlign & DT_RIGHT) {
                left = right - w;
            }
            right = left + w;
        }
        s.c->SetPos({left, y, right, y + h});
        y += h + Scale(s.pad.bottom) + Scale(m_iChildPadding);
    }
    // Adding back the scroll offset undoes the shifted start, and the trailing child gap is
    // subtracted. This gives the stacked height.
    content = y + m_iScrollPos - inner.top - (slots.empty() ? 0 : Scale(m_iChildPadding));
    SetContentHeight(content, inner.height());
}

void CHorizontalLayoutUI::SetPos(const Rect& rc) {
    CControlUI::SetPos(rc);
    Rect inner = InnerRect();
    std::vector<Slot> slots;
    int fixed = 0, autos = 0;
    for (CControlUI* c : m_items) {
        if (!c->IsOwnVisible())
            continue;
        if (c->IsFloat()) {
            PlaceFloat(c, inner);
            continue;
        }
        Slot s{c, c->EstimateSize({inner.width(), inner.height()}), c->GetPadding()};
        fixed += Scale(s.pad.left) + Scale(s.pad.right);
        if (s.sz.cx > 0) {
            fixed += s.sz.cx;
        } else {
            ++autos;
        }
        slots.push_back(s);
    }
    if (!slots.empty())
        fixed += Scale(m_iChildPadding) * static_cast<int>(slots.size() - 1);
    int remain = std::max(0, inner.width() - fixed);
    int x = inner.left;
    // The row is aligned as a whole only when no auto child took up the leftover width.
    if (autos == 0 && remain > 0) {
        if (m_uChildAlign & DT_CENTER) {
            x += remain / 2;
        } else if (m_uChildAlign & DT_RIGHT) {
            x += remain;
        }
    }
    for (Slot& s : slots) {
        int w = s.sz.cx > 0 ? s.sz.cx : (autos > 0 ? remain / autos : 0);
        if (s.sz.cx <= 0 && autos > 0) {
            remain -= w;
            --autos;
        }
        x += Scale(s.pad.left);
        int top = inner.top + Scale(s.pad.top);
        int bottom = inner.bottom - Scale(s.pad.bottom);
        if (s.sz.cy > 0 && s.sz.cy < bottom - top) {
            int h = s.sz.cy;
            if (m_uChildVAlign & DT_VCENTER) {
                top += (bottom - top - h) / 2;
            } else if (m_uChildVAlign & DT_BOTTOM) {
                top = bottom - h;
            }
            bottom = top + h;
        }
        s.c->SetPos({x, top, x + w, bottom});
        x += w + Scale(s.pad.right) + Scale(m_iChildPadding);
    }
    // A horizontal row reports no vertical content, so its scroll range and offset become 0.
    SetContentHeight(0, inner.height());
}

bool CTabLayoutUI::Add(CControlUI* control) {
    bool ok = CContainerUI::Add(control);
    // A new tab is visible only if its index equals the current selection.
    if (ok)
        control->SetVisible(GetCount() - 1 == m_iCurSel);
    return ok;
}

bool CTabLayoutUI::SelectItem(int index) {
    // An out-of-range index returns false and leaves the selection and visibility unchanged.
    if (index < 0 || index >= GetCount())
        return false;
    m_iCurSel = index;
    for (int i = 0; i < GetCount(); ++i)
        GetItemAt(i)->SetVisible(i == index);
    NeedUpdate();
    return true;
}

void CTabLayoutUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "selectedid") {
        // Kept even when SelectItem fails. The builder sets attributes before adding children, so
        // SelectItem returns false here, and Add later shows only the child at this index.
        m_iCurSel = parse_int(value);
        SelectItem(m_iCurSel);
    } else {
        CContainerUI::SetAttribute(name, value);
    }
}

}  // namespace uikit
