// Containers: children placed in the container's inset, one over another
// (CContainerUI), stacked (vertical/horizontal layouts) or one at a time
// (tab layout); vertical scrolling with the "scroll" notification.
#pragma once

#include <vector>

#include "uikit/ui_control.h"

namespace uikit {

class CContainerUI : public CControlUI {
public:
    ~CContainerUI() override;
    std::string GetClass() const override { return "Container"; }
    CContainerUI* AsContainer() override { return this; }

    int GetCount() const { return static_cast<int>(m_items.size()); }
    CControlUI* GetItemAt(int index) const;
    int GetItemIndex(CControlUI* control) const;
    // Moves a child to another place among its siblings; false when it is
    // not a child or the place is outside 0..GetCount()-1.
    bool SetItemIndex(CControlUI* control, int index);
    virtual bool Add(CControlUI* control);
    virtual bool AddAt(CControlUI* control, int index);
    // Removes and destroys the child; while the paint manager is dispatching
    // a message the child is destroyed after it (it may be the sender of the
    // notification being handled).
    virtual bool Remove(CControlUI* control);
    virtual void RemoveAll();
    // Takes the child out without destroying it.
    bool Detach(CControlUI* control);

    Rect GetInset() const { return m_rcInset; }
    void SetInset(const Rect& rc);
    int GetChildPadding() const { return m_iChildPadding; }
    void SetChildPadding(int padding);
    void SetChildAlign(unsigned align) { m_uChildAlign = align; }
    void SetChildVAlign(unsigned align) { m_uChildVAlign = align; }
    void SetMouseChildEnabled(bool enabled) { m_bMouseChildEnabled = enabled; }
    void EnableScrollBar(bool vertical);

    // Vertical scrolling in device pixels: the range is the content height
    // beyond the visible height.
    Size GetScrollPos() const { return {0, m_iScrollPos}; }
    Size GetScrollRange() const { return {0, m_iScrollRange}; }
    void SetScrollPos(Size pos);

    void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true) override;
    void Init() override;
    void SetVisible(bool visible = true) override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    void SetPos(const Rect& rc) override;
    void DoEvent(TEventUI& event) override;
    void DoPaint(cairo_t* cr, const Rect& rcPaint) override;
    CControlUI* FindControl(const FindProc& proc) override;
    CControlUI* FindControlAt(Point pt) override;

protected:
    Rect InnerRect() const;
    void PlaceFloat(CControlUI* child, const Rect& inner);
    void SetContentHeight(int content, int visible);

    std::vector<CControlUI*> m_items;
    Rect m_rcInset;
    int m_iChildPadding = 0;
    unsigned m_uChildAlign = DT_LEFT;
    unsigned m_uChildVAlign = DT_TOP;
    bool m_bMouseChildEnabled = true;
    bool m_bVScroll = false;
    int m_iScrollPos = 0;
    int m_iScrollRange = 0;
};

class CVerticalLayoutUI : public CContainerUI {
public:
    std::string GetClass() const override { return "VerticalLayout"; }
    void SetPos(const Rect& rc) override;
};

class CHorizontalLayoutUI : public CContainerUI {
public:
    std::string GetClass() const override { return "HorizontalLayout"; }
    void SetPos(const Rect& rc) override;
};

class CTabLayoutUI : public CContainerUI {
public:
    std::string GetClass() const override { return "TabLayout"; }
    bool Add(CControlUI* control) override;
    bool SelectItem(int index);
    int GetCurSel() const { return m_iCurSel; }
    void SetAttribute(const std::string& name, const std::string& value) override;

private:
    int m_iCurSel = 0;
};

}  // namespace uikit
