// The control tree: the base control and the leaf controls (label, text,
// button, option, check box, edit). Positions are device pixels; every size
// a layout gives is in 96-DPI units and scaled by the paint manager's DPI.
#pragma once

#include <cairo.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uikit/ui_render.h"
#include "uikit/ui_types.h"

namespace uikit {

class CPaintManagerUI;
class CContainerUI;

enum CursorKind { CURSOR_ARROW = 0, CURSOR_HAND = 32649, CURSOR_IBEAM = 32513 };

class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    virtual std::string GetClass() const { return "Control"; }
    virtual CContainerUI* AsContainer() { return nullptr; }

    const std::string& GetName() const { return m_sName; }
    void SetName(const std::string& name) { m_sName = name; }
    CPaintManagerUI* GetManager() const { return m_pManager; }
    CControlUI* GetParent() const { return m_pParent; }
    virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true);
    virtual void Init();
    virtual void DoInit() {}

    virtual std::string GetText() const { return m_sText; }
    virtual void SetText(const std::string& text);
    const std::string& GetToolTip() const { return m_sToolTip; }
    void SetToolTip(const std::string& tip) { m_sToolTip = tip; }
    const std::string& GetUserData() const { return m_sUserData; }
    void SetUserData(const std::string& data) { m_sUserData = data; }
    std::intptr_t GetTag() const { return m_tag; }
    void SetTag(std::intptr_t tag) { m_tag = tag; }
    int GetCursor() const { return m_cursor; }
    void SetCursor(int cursor) { m_cursor = cursor; }

    // Visible itself and through every parent.
    virtual bool IsVisible() const;
    bool IsOwnVisible() const { return m_bVisible; }
    virtual void SetVisible(bool visible = true);
    bool IsEnabled() const { return m_bEnabled; }
    virtual void SetEnabled(bool enabled = true);
    bool IsMouseEnabled() const { return m_bMouseEnabled; }
    void SetMouseEnabled(bool enabled = true) { m_bMouseEnabled = enabled; }
    // Reached by Tab ("keyboard" in a layout; true unless set false): a
    // caption's close button, which Escape clicks, is not.
    bool IsKeyboardEnabled() const { return m_bKeyboardEnabled; }
    void SetKeyboardEnabled(bool enabled = true) { m_bKeyboardEnabled = enabled; }
    bool IsFocused() const;
    void SetFocus();
    // Rich events: the control also notifies "mouseenter" and "mouseleave".
    void SetRichEvent(bool rich) { m_bRichEvent = rich; }
    bool IsRichEvent() const { return m_bRichEvent; }

    // Layout in 96-DPI units.
    bool IsFloat() const { return m_bFloat; }
    void SetFloat(bool f = true);
    int GetFixedWidth() const { return m_cxyFixed.cx; }
    int GetFixedHeight() const { return m_cxyFixed.cy; }
    void SetFixedWidth(int cx);
    void SetFixedHeight(int cy);
    Point GetFixedXY() const { return m_cXY; }
    void SetFixedXY(Point xy);
    Rect GetPadding() const { return m_rcPadding; }
    void SetPadding(const Rect& rc);
    int GetMinWidth() const { return m_cxyMin.cx; }
    int GetMaxWidth() const { return m_cxyMax.cx; }

    // Placed rectangle in device pixels.
    const Rect& GetPos() const { return m_rcItem; }
    virtual void SetPos(const Rect& rc);
    // Wanted size in device pixels; 0 for "fill".
    virtual Size EstimateSize(Size available);

    Color GetBkColor() const { return m_dwBackColor; }
    void SetBkColor(Color c);
    // With a second colour the background is a vertical gradient from the
    // first (top) to the second (bottom).
    Color GetBkColor2() const { return m_dwBackColor2; }
    void SetBkColor2(Color c);
    const std::string& GetBkImage() const { return m_sBkImage; }
    void SetBkImage(const std::string& image);
    // Whether the background picture is ready to be drawn at the size the
    // control was last laid out at (see image_state); asking queues its
    // decoding, after which the windows are painted again.
    ImageState BkImageState() const;
    void SetForeImage(const std::string& image);
    void SetBorderColor(Color c);
    void SetBorderSize(int size);
    void SetBorderRound(Size round);

    virtual void SetAttribute(const std::string& name, const std::string& value);
    void ApplyAttributeList(const std::string& list);

    virtual void DoEvent(TEventUI& event);
    // Paints the control into the context; rcPaint is the region to redraw.
    virtual void DoPaint(cairo_t* cr, const Rect& rcPaint);
    virtual void PaintBkColor(cairo_t* cr);
    virtual void PaintBkImage(cairo_t* cr);
    virtual void PaintStatusImage(cairo_t* cr) {}
    virtual void PaintText(cairo_t* cr) {}
    virtual void PaintBorder(cairo_t* cr);

    // Sends "click" (or the control's own action); false when disabled.
    virtual bool Activate();

    void Invalidate();
    void NeedUpdate();
    void NeedParentUpdate();

    typedef std::function<bool(CControlUI*)> FindProc;
    // Depth-first search of this control and its descendants.
    virtual CControlUI* FindControl(const FindProc& proc);
    // The topmost visible, mouse-enabled control at a point.
    virtual CControlUI* FindControlAt(Point pt);

    int Scale(int v) const;

protected:
    void SendNotify(const std::string& type, std::int64_t w = 0, std::int64_t l = 0);
    bool DrawImage(cairo_t* cr, const std::string& desc);

    CPaintManagerUI* m_pManager = nullptr;
    CControlUI* m_pParent = nullptr;
    std::string m_sName;
    std::string m_sText;
    std::string m_sToolTip;
    std::string m_sUserData;
    std::intptr_t m_tag = 0;
    Rect m_rcItem;
    Size m_cxyFixed;
    Size m_cxyMin;
    Size m_cxyMax{9999, 9999};
    Point m_cXY;
    Rect m_rcPadding;
    bool m_bFloat = false;
    bool m_bVisible = true;
    bool m_bEnabled = true;
    bool m_bMouseEnabled = true;
    bool m_bKeyboardEnabled = true;
    bool m_bRichEvent = false;
    bool m_bUpdateNeeded = true;
    int m_cursor = CURSOR_ARROW;
    Color m_dwBackColor = 0;
    Color m_dwBackColor2 = 0;
    Color m_dwBorderColor = 0;
    int m_nBorderSize = 0;
    Size m_cxyBorderRound;
    std::string m_sBkImage;
    // The background picture last drawn: kept in the image cache while the
    // control shows it (released once the next picture it is given is drawn).
    std::shared_ptr<Image> m_bkShown;
    std::string m_sForeImage;
};

class CLabelUI : public CControlUI {
public:
    std::string GetClass() const override { return "Label"; }
    void SetText(const std::string& text) override;
    void SetTextColor(Color c);
    Color GetTextColor() const { return m_dwTextColor; }
    void SetDisabledTextColor(Color c) { m_dwDisabledTextColor = c; }
    void SetFont(int index);
    int GetFont() const { return m_iFont; }
    unsigned GetTextStyle() const { return m_uTextStyle; }
    void SetTextStyle(unsigned style);
    void SetTextPadding(const Rect& rc);
    const Rect& GetTextPadding() const { return m_rcTextPadding; }
    // Automatic width: the label is as wide as its text.
    void SetAutoCalcWidth(bool automatic);
    bool GetAutoCalcWidth() const { return m_bAutoCalcWidth; }
    void SetAttribute(const std::string& name, const std::string& value) override;
    Size EstimateSize(Size available) override;
    void PaintText(cairo_t* cr) override;
    // Whether the text shows whole where the control is laid out now (see
    // text_fits); ink, where given, receives where its ink goes.
    bool TextFits(Rect* ink = nullptr) const;
    // Where the text is drawn: the control less its text padding.
    Rect TextRect() const;

protected:
    virtual Color CurrentTextColor() const;
    virtual std::string DisplayText() const { return m_sText; }
    Color m_dwTextColor = 0;
    Color m_dwDisabledTextColor = 0;
    int m_iFont = -1;
    unsigned m_uTextStyle = DT_VCENTER | DT_SINGLELINE;
    Rect m_rcTextPadding;
    bool m_bAutoCalcWidth = false;
};

class CTextUI : public CLabelUI {
public:
    CTextUI();
    std::string GetClass() const override { return "Text"; }
};

class CButtonUI : public CLabelUI {
public:
    CButtonUI();
    std::string GetClass() const override { return "Button"; }
    void SetAttribute(const std::string& name, const std::string& value) override;
    void DoEvent(TEventUI& event) override;
    // Sends "click".
    bool Activate() override;
    void PaintBkColor(cairo_t* cr) override;
    void PaintStatusImage(cairo_t* cr) override;
    void SetNormalImage(const std::string& s);
    void SetHotImage(const std::string& s);
    void SetHotBkColor(Color c);
    bool IsHot() const { return m_bHot; }
    bool IsPushed() const { return m_bPushed; }

protected:
    Color CurrentTextColor() const override;
    bool m_bHot = false;
    bool m_bPushed = false;
    std::string m_sNormalImage;
    std::string m_sHotImage;
    std::string m_sPushedImage;
    std::string m_sDisabledImage;
    Color m_dwHotBkColor = 0;
    Color m_dwHotTextColor = 0;
    Color m_dwPushedTextColor = 0;
};

class COptionUI : public CButtonUI {
public:
    std::string GetClass() const override { return "Option"; }
    ~COptionUI() override;
    void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true) override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    bool Activate() override;
    bool IsSelected() const { return m_bSelected; }
    // Changes the selection; "selectchanged" is sent only when it changes and
    // notify is set. Selecting an option of a group clears the others.
    virtual void Selected(bool selected, bool notify = true);
    const std::string& GetGroup() const { return m_sGroupName; }
    void SetGroup(const std::string& group);
    void PaintStatusImage(cairo_t* cr) override;
    void PaintBkColor(cairo_t* cr) override;

protected:
    Color CurrentTextColor() const override;
    bool m_bSelected = false;
    std::string m_sGroupName;
    std::string m_sSelectedImage;
    std::string m_sSelectedHotImage;
    Color m_dwSelectedTextColor = 0;
    Color m_dwSelectedBkColor = 0;
};

class CCheckBoxUI : public COptionUI {
public:
    std::string GetClass() const override { return "CheckBox"; }
    void SetCheck(bool check, bool notify = true) { Selected(check, notify); }
    bool GetCheck() const { return IsSelected(); }
};

// A one-line text box. Typed text arrives as UIEVENT_CHAR/KEYDOWN (or from the
// backend's native entry through SetText + "textchanged").
class CEditUI : public CLabelUI {
public:
    CEditUI();
    std::string GetClass() const override { return "Edit"; }
    void SetAttribute(const std::string& name, const std::string& value) override;
    void DoEvent(TEventUI& event) override;
    void SetPasswordMode(bool password);
    bool IsPasswordMode() const { return m_bPasswordMode; }
    void SetReadOnly(bool ro) { m_bReadOnly = ro; }
    bool IsReadOnly() const { return m_bReadOnly; }
    void SetMaxChar(int n) { m_iMaxChar = n; }
    int GetMaxChar() const { return m_iMaxChar; }
    // Text changed by the user: sets it and notifies "textchanged".
    void UserSetText(const std::string& text);
    // Shown greyed while the text is empty ("prompttext").
    void SetPromptText(const std::string& text);
    const std::string& GetPromptText() const { return m_sPrompt; }
    // Several lines: Return starts a new line instead of notifying "return".
    bool IsMultiLine() const { return m_bMultiLine; }
    void SetMultiLine(bool multi);
    void PaintText(cairo_t* cr) override;

protected:
    std::string DisplayText() const override;
    bool m_bMultiLine = false;
    bool m_bPasswordMode = false;
    bool m_bReadOnly = false;
    int m_iMaxChar = 255;
    std::string m_sPrompt;
};

// An attribute no class of the control knows: collected while the builder
// applies a layout (and reported as a layout error), logged otherwise. Every
// SetAttribute ends here with the names it does not take.
void ReportUnknownAttribute(CControlUI* control, const std::string& name);

// Collects the unknown attributes reported on this thread while it lives.
class UnknownAttributeCollector {
public:
    UnknownAttributeCollector();
    ~UnknownAttributeCollector();
    UnknownAttributeCollector(const UnknownAttributeCollector&) = delete;
    UnknownAttributeCollector& operator=(const UnknownAttributeCollector&) = delete;
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
    std::vector<std::string>* outer_;
};

// A text box of several lines with word wrap and a placeholder ("tipvalue"
// or "prompttext").
class CRichEditUI : public CEditUI {
public:
    CRichEditUI();
    std::string GetClass() const override { return "RichEdit"; }
    void SetAttribute(const std::string& name, const std::string& value) override;
};

// Number of code points in UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace uikit
