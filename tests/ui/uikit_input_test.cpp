// Input through real hit testing: clicks, notification order with message
// filters, mouse enter/leave of whole containers, focus, disabled windows,
// and controls removed inside their own notification.
#include <gtest/gtest.h>

#include "tests/ui/ui_test_support.h"
#include "uikit/ui_container.h"

using namespace uikit;
using uitest::click;
using uitest::click_at;

namespace {

const char* kLayout = R"(<Window size="300,200">
  <VerticalLayout name="root">
    <HorizontalLayout name="bar" height="50">
      <Button name="b1" width="100"/>
      <Button name="b2" width="100"/>
      <Label name="lbl" width="100" mouse="false"/>
    </HorizontalLayout>
    <HorizontalLayout name="card" height="100" inset="20,20,20,20">
      <Button name="inner1" width="100"/>
      <Button name="inner2" width="100"/>
    </HorizontalLayout>
    <Edit name="edit" height="30"/>
  </VerticalLayout>
</Window>)";

// Records every notification and message the window sees, in order.
class Wnd : public WindowImplBase {
public:
    std::string GetWindowClassName() const override { return "InputWnd"; }
    std::string GetSkinFile() const override { return "Input/Input.xml"; }
    void InitWindow() override {
        m_pm.SetDPI(dpi);
        m_pm.AddMessageFilter(this);
    }
    void Notify(TNotifyUI& msg) override {
        log.push_back("wnd:" + msg.sType + ":" + (msg.pSender ? msg.pSender->GetName() : ""));
        if (on_notify)
            on_notify(msg);
        WindowImplBase::Notify(msg);
    }
    std::int64_t MessageHandler(std::uint32_t m, std::int64_t w, std::int64_t l,
                                bool& handled) override {
        if (m == WM_LBUTTONDOWN)
            log.push_back("wndfilter:down");
        if (m == WM_TIMER)
            log.push_back("wndfilter:timer" + std::to_string(w));
        handled = false;
        return 0;
    }
    int dpi = 96;
    std::vector<std::string> log;
    std::function<void(TNotifyUI&)> on_notify;
};

// A page that registers after the window, as the program's pages do.
struct Page : INotifyUI, IMessageFilterUI {
    std::vector<std::string>* log;
    bool eat_down = false;
    void Notify(TNotifyUI& msg) override {
        log->push_back("page:" + msg.sType + ":" + (msg.pSender ? msg.pSender->GetName() : ""));
    }
    std::int64_t MessageHandler(std::uint32_t m, std::int64_t w, std::int64_t,
                                bool& handled) override {
        if (m == WM_LBUTTONDOWN)
            log->push_back("pagefilter:down");
        if (m == WM_TIMER)
            log->push_back("pagefilter:timer" + std::to_string(w));
        handled = eat_down && m == WM_LBUTTONDOWN;
        return 0;
    }
};

// A container that records its own enter and leave.
class CardUI : public CHorizontalLayoutUI {
public:
    std::vector<std::string>* log = nullptr;
    void DoEvent(TEventUI& e) override {
        if (log != nullptr && e.Type == UIEVENT_MOUSEENTER)
            log->push_back("card:enter");
        if (log != nullptr && e.Type == UIEVENT_MOUSELEAVE)
            log->push_back("card:leave");
        if (log != nullptr && e.Type == UIEVENT_BUTTONDOWN && e.pSender != nullptr) {
            auto* b = dynamic_cast<CButtonUI*>(e.pSender);
            log->push_back("card:down:" + e.pSender->GetName() +
                           (b != nullptr && b->IsPushed() ? ":pushed" : ""));
        }
        CHorizontalLayoutUI::DoEvent(e);
    }
};

class InputTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        uitest::use_archive({{"Input/Input.xml", kLayout}});
    }
};

TEST_F(InputTest, ClicksHitTheControlUnderThePointerAtEveryDpi) {
    for (int dpi : {96, 120, 144, 192}) {
        SCOPED_TRACE(dpi);
        Wnd w;
        w.dpi = dpi;
        ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
        CPaintManagerUI* pm = w.GetPaintManager();
        pm->LayoutIfNeeded();
        w.log.clear();
        // 150,25 in layout units is inside b2 at any scale.
        click_at(&w, {pm->Scale(150), pm->Scale(25)});
        // 250,25 is the label that takes no mouse: the bar behind it is hit,
        // which sends nothing.
        click_at(&w, {pm->Scale(250), pm->Scale(25)});
        // Down on b1, up on b2: no click.
        w.SendMessage(WM_LBUTTONDOWN, 1, make_lparam(pm->Scale(50), pm->Scale(25)));
        w.SendMessage(WM_LBUTTONUP, 0, make_lparam(pm->Scale(150), pm->Scale(25)));
        std::vector<std::string> clicks;
        for (const std::string& s : w.log) {
            if (s.rfind("wnd:click", 0) == 0)
                clicks.push_back(s);
        }
        EXPECT_EQ(clicks, (std::vector<std::string>{"wnd:click:b2"}));
        w.DestroyWindow();
    }
}

TEST_F(InputTest, FiltersSeeMouseDownAndTimersBeforeControlsInRegistrationOrder) {
    Wnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    Page page;
    page.log = &w.log;
    w.GetPaintManager()->AddNotifier(&page);
    w.GetPaintManager()->AddMessageFilter(&page);
    w.log.clear();
    ASSERT_TRUE(click(&w, "b1"));
    EXPECT_EQ(w.log,
              (std::vector<std::string>{"wndfilter:down", "pagefilter:down", "wnd:setfocus:b1",
                                        "page:setfocus:b1", "wnd:click:b1", "page:click:b1"}));
    // A filter that handles the mouse-down keeps it from the controls.
    page.eat_down = true;
    w.log.clear();
    ASSERT_TRUE(click(&w, "b2"));
    EXPECT_EQ(w.log, (std::vector<std::string>{"wndfilter:down", "pagefilter:down"}));
    // The window's own timers reach the filters, shown or not.
    EXPECT_FALSE(w.IsWindowVisible());
    w.log.clear();
    w.SetTimer(8125, 1000);
    clock_.advance(1000);
    MessageLoop::instance().Pump();
    EXPECT_EQ(w.log, (std::vector<std::string>{"wndfilter:timer8125", "pagefilter:timer8125"}));
    w.GetPaintManager()->RemoveMessageFilter(&page);
    w.GetPaintManager()->RemoveNotifier(&page);
    w.DestroyWindow();
}

TEST_F(InputTest, ContainerSeesOneEnterAndOneLeaveNotMovesBetweenItsChildren) {
    Wnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    // Put a recording card in place of the layout's.
    auto* root = static_cast<CContainerUI*>(pm->GetRoot());
    auto* card = new CardUI;
    card->SetFixedHeight(100);
    card->SetInset({20, 20, 20, 20});
    std::vector<std::string> log;
    card->log = &log;
    auto* i1 = new CButtonUI;
    i1->SetName("i1");
    i1->SetFixedWidth(100);
    i1->SetRichEvent(true);
    auto* i2 = new CButtonUI;
    i2->SetName("i2");
    i2->SetFixedWidth(100);
    card->Add(i1);
    card->Add(i2);
    root->Remove(pm->FindControl("card"));
    root->AddAt(card, 1);
    pm->LayoutIfNeeded();
    w.log.clear();
    auto move = [&](int x, int y) { w.SendMessage(WM_MOUSEMOVE, 0, make_lparam(x, y)); };
    move(10, 60);   // the card's inset
    move(50, 90);   // i1
    move(150, 90);  // i2
    move(250, 90);  // the card again
    move(50, 180);  // the edit: out of the card
    EXPECT_EQ(log, (std::vector<std::string>{"card:enter", "card:leave"}));
    EXPECT_EQ(w.log, (std::vector<std::string>{"wnd:mouseenter:i1", "wnd:mouseleave:i1"}));
    // A button-down on a child button reaches the card after the button's
    // own reaction; the click still goes to the button alone.
    log.clear();
    w.log.clear();
    uitest::click_at(&w, uitest::centre_of(i2));
    EXPECT_EQ(log, (std::vector<std::string>{"card:enter", "card:down:i2:pushed"}));
    EXPECT_NE(std::find(w.log.begin(), w.log.end(), "wnd:click:i2"), w.log.end());
    // The pointer leaving the window leaves whatever it was over.
    move(50, 90);
    w.SendMessage(WM_MOUSELEAVE);
    EXPECT_EQ(log.back(), "card:leave");
    w.DestroyWindow();
}

TEST_F(InputTest, ControlRemovedInsideItsOwnClickIsNotTouchedAfterwards) {
    Wnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    // The click handler removes the sender and its container (ASan reports
    // any later use of either).
    w.on_notify = [&](TNotifyUI& msg) {
        if (msg.sType == "click" && msg.pSender->GetName() == "inner1") {
            auto* card = static_cast<CContainerUI*>(pm->FindControl("card"));
            card->Remove(msg.pSender);
            static_cast<CContainerUI*>(pm->GetRoot())->Remove(card);
        }
    };
    ASSERT_TRUE(click(&w, "inner1"));
    EXPECT_EQ(pm->FindControl("inner1"), nullptr);
    EXPECT_EQ(pm->FindControl("card"), nullptr);
    // Input goes on normally afterwards.
    w.log.clear();
    ASSERT_TRUE(click(&w, "b1"));
    EXPECT_NE(std::find(w.log.begin(), w.log.end(), "wnd:click:b1"), w.log.end());
    w.DestroyWindow();
}

TEST_F(InputTest, EditTakesTypedTextAndDisabledWindowsTakeNoInput) {
    Wnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    ASSERT_TRUE(click(&w, "edit"));
    EXPECT_EQ(pm->GetFocus(), pm->FindControl("edit"));
    w.log.clear();
    for (char32_t c : std::u32string(U"a游"))
        w.SendMessage(WM_CHAR, c);
    w.SendMessage(WM_CHAR, '\b');
    w.SendMessage(WM_CHAR, '\r');
    EXPECT_EQ(pm->FindControl("edit")->GetText(), "a");
    EXPECT_EQ(w.log, (std::vector<std::string>{"wnd:textchanged:edit", "wnd:textchanged:edit",
                                               "wnd:textchanged:edit", "wnd:return:edit"}));
    w.EnableWindow(false);
    w.EnableWindow(false);
    w.EnableWindow(true);  // still disabled once
    w.log.clear();
    ASSERT_TRUE(click(&w, "b1"));
    EXPECT_TRUE(w.log.empty()) << w.log.front();
    w.EnableWindow(true);
    ASSERT_TRUE(click(&w, "b1"));
    EXPECT_FALSE(w.log.empty());
    w.DestroyWindow();
}

}  // namespace

namespace {

TEST_F(InputTest, WheelScrollsAScrollingContainerAndNotifiesScroll) {
    uitest::use_archive({{"Input/Input.xml", R"(<Window size="200,100">
      <VerticalLayout name="list" vscrollbar="true">
        <Button name="r0" height="50"/><Button name="r1" height="50"/><Button name="r2" height="50"/>
        <Button name="r3" height="50"/><Button name="r4" height="50"/>
      </VerticalLayout></Window>)"}});
    Wnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    pm->LayoutIfNeeded();
    auto* list = static_cast<CContainerUI*>(pm->FindControl("list"));
    EXPECT_EQ(list->GetScrollRange().cy, 150);
    auto wheel = [&](int delta) {
        w.SendMessage(WM_MOUSEWHEEL, static_cast<std::int64_t>((delta & 0xFFFF) << 16),
                      make_lparam(100, 50));
        pm->LayoutIfNeeded();
    };
    w.log.clear();
    wheel(-120);
    EXPECT_EQ(list->GetScrollPos().cy, 60);
    EXPECT_EQ(pm->FindControl("r1")->GetPos().top, -10);
    wheel(-240);  // past the end: stops at the range
    EXPECT_EQ(list->GetScrollPos().cy, 150);
    wheel(-120);  // nothing moves, nothing is sent
    wheel(120);
    EXPECT_EQ(list->GetScrollPos().cy, 90);
    EXPECT_EQ(w.log,
              (std::vector<std::string>{"wnd:scroll:list", "wnd:scroll:list", "wnd:scroll:list"}));
    // What the pointer is over after scrolling is what gets the click.
    w.log.clear();
    uitest::click_at(&w, {100, 20});
    EXPECT_NE(std::find(w.log.begin(), w.log.end(), "wnd:click:r2"), w.log.end());
    w.DestroyWindow();
}

}  // namespace

namespace {

TEST_F(InputTest, OptionAndCheckBoxSendOneClickThenSelectchanged) {
    uitest::use_archive({{"Input/Input.xml", R"(<Window size="200,100"><HorizontalLayout>
        <Option name="opt" group="g" width="60"/><CheckBox name="cb" width="60"/>
        <Option name="free" width="60"/></HorizontalLayout></Window>)"}});
    Wnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    struct Case {
        const char* name;
        bool selected_after;
    } cases[] = {{"opt", true}, {"opt", true}, {"cb", true}, {"cb", false}, {"free", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* o = static_cast<COptionUI*>(pm->FindControl(c.name));
        bool before = o->IsSelected();
        w.log.clear();
        ASSERT_TRUE(click(&w, c.name));
        std::vector<std::string> sent;
        for (const std::string& s : w.log) {
            if (s.find("click") != std::string::npos ||
                s.find("selectchanged") != std::string::npos)
                sent.push_back(s);
        }
        std::vector<std::string> expected{std::string("wnd:click:") + c.name};
        // A group's option clicked again stays selected and sends no change.
        if (before != c.selected_after)
            expected.push_back(std::string("wnd:selectchanged:") + c.name);
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(o->IsSelected(), c.selected_after);
    }
    w.DestroyWindow();
}

TEST_F(InputTest, PreFiltersSeeAMessageBeforeTheWindowsOwnHandler) {
    // The window handles 8126 itself; a page registered as a pre-filter sees
    // it first and may keep it, an ordinary filter only after the window.
    class Owner : public Wnd {
    public:
        std::int64_t HandleCustomMessage(std::uint32_t m, std::int64_t w, std::int64_t l,
                                         bool& handled) override {
            if (m == WM_USER + 7726) {
                log.push_back("wnd:own");
                handled = handle_own;
                return 0;
            }
            return Wnd::HandleCustomMessage(m, w, l, handled);
        }
        bool handle_own = false;
    } w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    struct Filter : IMessageFilterUI {
        Filter(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
        std::vector<std::string>* log;
        std::string name;
        bool keep = false;
        std::int64_t MessageHandler(std::uint32_t m, std::int64_t, std::int64_t,
                                    bool& handled) override {
            if (m == WM_USER + 7726)
                log->push_back(name);
            handled = keep && m == WM_USER + 7726;
            return 42;
        }
    } pre(&w.log, "pre"), post(&w.log, "filter");
    CPaintManagerUI* pm = w.GetPaintManager();
    ASSERT_TRUE(pm->AddPreMessageFilter(&pre));
    EXPECT_FALSE(pm->AddPreMessageFilter(&pre));
    pm->AddMessageFilter(&post);
    w.log.clear();
    w.SendMessage(WM_USER + 7726);
    EXPECT_EQ(w.log, (std::vector<std::string>{"pre", "wnd:own", "filter"}));
    w.log.clear();
    w.handle_own = true;
    w.SendMessage(WM_USER + 7726);
    EXPECT_EQ(w.log, (std::vector<std::string>{"pre", "wnd:own"}));
    w.log.clear();
    pre.keep = true;
    EXPECT_EQ(w.SendMessage(WM_USER + 7726), 42);
    EXPECT_EQ(w.log, (std::vector<std::string>{"pre"}));
    EXPECT_TRUE(pm->RemovePreMessageFilter(&pre));
    w.log.clear();
    w.SendMessage(WM_USER + 7726);
    EXPECT_EQ(w.log, (std::vector<std::string>{"wnd:own"}));
    pm->RemoveMessageFilter(&post);
    w.DestroyWindow();
}

// A display that draws nothing itself: an edit with the focus is what its
// native editor lies over.
using uitest::QuietDisplay;

// Under a display the hint shows while the text is empty, whether the edit
// has the focus (the native editor over it draws no hint) or not; the text
// of a focused edit is the native editor's alone.
TEST_F(InputTest, HintShowsWhileTheTextIsEmptyFocusedOrNot) {
    uitest::use_archive({{"Input/Input.xml", R"(<Window size="300,200"><VerticalLayout>
        <Edit name="phone" height="40" prompttext="请输入手机号" textcolor="#FFFF0000"/>
        <Edit name="passwd" height="40" prompttext="请输入密码" password="true"/>
        <RichEdit name="box" height="80" tipvalue="写下您的意见"/>
        </VerticalLayout></Window>)"}});
    QuietDisplay display;
    MessageLoop::instance().SetBackend(&display);
    Wnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    pm->LayoutIfNeeded();
    // Pixels of the hint's grey, and of the text's red, inside the edit.
    auto count = [&](const char* name, bool red) {
        cairo_surface_t* s = pm->RenderToSurface();
        const Rect& r = pm->FindControl(name)->GetPos();
        const unsigned char* d = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s), n = 0;
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                auto v = *reinterpret_cast<const std::uint32_t*>(d + y * stride + x * 4);
                int cr = (v >> 16) & 0xFF, cg = (v >> 8) & 0xFF;
                if (red ? (cr > 0x80 && cg < 0x40) : (cr < 0xE0 && cr == cg))
                    ++n;
            }
        }
        cairo_surface_destroy(s);
        return n;
    };
    for (const char* name : {"phone", "passwd", "box"}) {
        SCOPED_TRACE(name);
        pm->SetFocus(nullptr);
        const int unfocused = count(name, false);
        EXPECT_GT(unfocused, 20);
        pm->SetFocus(pm->FindControl(name));
        EXPECT_EQ(count(name, false), unfocused) << "the focus hid the hint";
    }
    // Typed text: no hint; the focused edit leaves its text to the editor.
    auto* phone = static_cast<CEditUI*>(pm->FindControl("phone"));
    pm->SetFocus(phone);
    phone->UserSetText("138");
    EXPECT_EQ(count("phone", false), 0);
    EXPECT_EQ(count("phone", true), 0);
    pm->SetFocus(nullptr);
    EXPECT_GT(count("phone", true), 5);
    w.DestroyWindow();
    MessageLoop::instance().SetBackend(nullptr);
}

TEST_F(InputTest, RichEditTakesSeveralLinesAndShowsItsPlaceholderWhileEmpty) {
    uitest::use_archive({{"Input/Input.xml", R"(<Window size="300,200"><VerticalLayout>
        <RichEdit name="info" height="120" tipvalue="写下您的意见"/>
        <Edit name="line" prompttext="phone"/></VerticalLayout></Window>)"}});
    Wnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    EXPECT_TRUE(pm->GetErrors().empty()) << pm->GetErrors().front();
    auto* info = dynamic_cast<CRichEditUI*>(pm->FindControl("info"));
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->IsMultiLine());
    EXPECT_EQ(info->GetPromptText(), "写下您的意见");
    auto* line = static_cast<CEditUI*>(pm->FindControl("line"));
    EXPECT_FALSE(line->IsMultiLine());
    EXPECT_EQ(line->GetPromptText(), "phone");

    // The placeholder is drawn while the text is empty, and not afterwards.
    auto grey_pixels = [&] {
        cairo_surface_t* s = pm->RenderToSurface();
        const Rect& r = info->GetPos();
        const unsigned char* d = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s), n = 0;
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                auto v = *reinterpret_cast<const std::uint32_t*>(d + y * stride + x * 4);
                int red = (v >> 16) & 0xFF;
                if (red < 0xE0)
                    ++n;
            }
        }
        cairo_surface_destroy(s);
        return n;
    };
    EXPECT_GT(grey_pixels(), 20);

    ASSERT_TRUE(click(&w, "info"));
    w.log.clear();
    for (char32_t c : std::u32string(U"a\rb"))
        w.SendMessage(WM_CHAR, c);
    EXPECT_EQ(info->GetText(), "a\nb");
    EXPECT_EQ(std::count(w.log.begin(), w.log.end(), "wnd:return:info"), 0);
    info->SetText("");
    info->SetPromptText("");
    EXPECT_EQ(grey_pixels(), 0);
    w.DestroyWindow();
}

}  // namespace

namespace {

// A pop-up form: two edits, a box of several lines, a hidden and a disabled
// button (no stops), cancel and default buttons.
const char* kFormLayout = R"(<Window size="300,300">
  <VerticalLayout>
    <Button name="close" height="20"/>
    <Edit name="phone" height="30"/>
    <Edit name="note" height="30" readonly="true"/>
    <RichEdit name="box" height="60"/>
    <Edit name="passwd" height="30"/>
    <Button name="hidden" height="20" visible="false"/>
    <HorizontalLayout height="30" enabled="false"><Button name="off"/></HorizontalLayout>
    <Button name="ok" height="30"/>
  </VerticalLayout>
</Window>)";

class FormWnd : public Wnd {
public:
    std::string GetSkinFile() const override { return "Form/Form.xml"; }
    void InitWindow() override {
        Wnd::InitWindow();
        SetDefaultButtons({"missing", "ok"});
        SetCancelButtons({"close"});
    }
};

// A pop-up with what ticks: a check box, an option, a button that the
// window names a toggle (a box drawn as a button), and a push button.
const char* kToggleLayout = R"(<Window size="300,200">
  <VerticalLayout>
    <Edit name="phone" height="30"/>
    <CheckBox name="remember" height="20"/>
    <Option name="mode" group="modes" height="20"/>
    <Button name="tick" height="20"/>
    <Button name="link" height="20"/>
    <Button name="ok" height="30"/>
  </VerticalLayout>
</Window>)";

class ToggleFormWnd : public FormWnd {
public:
    std::string GetSkinFile() const override { return "Toggle/Toggle.xml"; }
    void InitWindow() override {
        FormWnd::InitWindow();
        SetToggleButtons({"tick"});
    }
};

class KeyboardTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        uitest::use_archive({{"Input/Input.xml", kLayout},
                             {"Form/Form.xml", kFormLayout},
                             {"Toggle/Toggle.xml", kToggleLayout}});
        ASSERT_NE(owner.Create(kNoWindow, "", 0, 0), kNoWindow);
    }
    void TearDown() override {
        owner.DestroyWindow();
        HeadlessTest::TearDown();
    }
    std::string focus(FormWnd& w) {
        CControlUI* f = w.GetPaintManager()->GetFocus();
        return f != nullptr ? f->GetName() : "";
    }
    std::vector<std::string> clicks(FormWnd& w) {
        std::vector<std::string> out;
        for (const std::string& l : w.log)
            if (l.rfind("wnd:click:", 0) == 0)
                out.push_back(l.substr(10));
        return out;
    }
    Wnd owner;
};

TEST_F(KeyboardTest, TabWalksEditsAndButtonsInLayoutOrderAndAPopUpOpensOnItsFirstEdit) {
    FormWnd w;
    ASSERT_NE(w.Create(owner.GetHWND(), "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    EXPECT_EQ(focus(w), "phone");
    std::vector<std::string> stops;
    for (CControlUI* c : pm->TabOrder())
        stops.push_back(c->GetName());
    // No read-only edit, hidden button or button of a disabled container.
    EXPECT_EQ(stops, (std::vector<std::string>{"close", "phone", "box", "passwd", "ok"}));
    struct Step {
        std::int64_t key, mods;
        const char* focus;
    } steps[] = {
        {KEY_TAB, 0, "box"},
        {KEY_TAB, 0, "passwd"},
        {KEY_TAB, 0, "ok"},
        {KEY_TAB, 0, "close"},  // round at the end
        {KEY_ISO_LEFT_TAB, KEYMOD_SHIFT, "ok"},
        {KEY_TAB, KEYMOD_SHIFT, "passwd"},
    };
    for (const Step& s : steps) {
        w.SendMessage(WM_KEYDOWN, s.key, s.mods);
        EXPECT_EQ(focus(w), s.focus);
    }
    EXPECT_TRUE(pm->IsFocusMarkShown());
    // A click moves the focus without the mark.
    ASSERT_TRUE(click(&w, "box"));
    EXPECT_EQ(focus(w), "box");
    EXPECT_FALSE(pm->IsFocusMarkShown());
    // A window without an owner opens with no focus.
    FormWnd top;
    ASSERT_NE(top.Create(kNoWindow, "", 0, 0), kNoWindow);
    EXPECT_EQ(focus(top), "");
    top.DestroyWindow();
    w.DestroyWindow();
}

TEST_F(KeyboardTest, EnterEscapeAndSpaceStandForTheirButtons) {
    struct Case {
        const char* name;
        const char* focus;  // "" none
        std::uint32_t msg;
        std::int64_t key;
        std::vector<std::string> clicked;
        const char* text_of_box;
    } cases[] = {
        {"Enter in an edit: its return, then the default", "passwd", WM_CHAR, '\r', {"ok"}, ""},
        {"Enter with nothing focused: the default", "", WM_CHAR, '\r', {"ok"}, ""},
        {"Enter on a focused button: that button", "close", WM_CHAR, '\r', {"close"}, ""},
        {"Enter in the box of several lines: a new line", "box", WM_CHAR, '\r', {}, "\n"},
        {"Escape: the cancel button", "phone", WM_KEYDOWN, KEY_ESCAPE, {"close"}, ""},
        {"Space on a focused button", "ok", WM_KEYDOWN, KEY_SPACE, {"ok"}, ""},
        {"Space in nothing: no click", "", WM_KEYDOWN, KEY_SPACE, {}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FormWnd w;
        ASSERT_NE(w.Create(owner.GetHWND(), "", 0, 0), kNoWindow);
        CPaintManagerUI* pm = w.GetPaintManager();
        pm->SetFocus(*k.focus != 0 ? pm->FindControl(k.focus) : nullptr);
        w.log.clear();
        w.SendMessage(k.msg, k.key, 0);
        if (k.msg == WM_KEYDOWN && k.key == KEY_SPACE)
            w.SendMessage(WM_CHAR, ' ', 0);  // a button takes no character
        EXPECT_EQ(clicks(w), k.clicked);
        EXPECT_EQ(pm->FindControl("box")->GetText(), k.text_of_box);
        if (std::string(k.focus) == "passwd")
            EXPECT_EQ(w.log.front(), "wnd:return:passwd");
        w.DestroyWindow();
    }
    // A default button hidden or disabled is passed over; none left: nothing.
    FormWnd w;
    ASSERT_NE(w.Create(owner.GetHWND(), "", 0, 0), kNoWindow);
    w.GetPaintManager()->FindControl("ok")->SetEnabled(false);
    w.log.clear();
    w.SendMessage(WM_CHAR, '\r', 0);
    EXPECT_TRUE(clicks(w).empty());
    w.DestroyWindow();
}

// Enter over a control that ticks (focused by the user's click, which
// ticked it) is the default button's work and leaves it ticked; Space ticks
// and unticks it. A push button focused by a click stays what Enter clicks.
TEST_F(KeyboardTest, EnterOverWhatTicksIsTheDefaultButtonsAndSpaceTicksIt) {
    struct Case {
        const char* control;
        bool selectable;    // a check box or an option: its selection is read
        const char* enter;  // what Enter clicks
    } cases[] = {
        {"remember", true, "ok"},
        {"mode", true, "ok"},
        {"tick", false, "ok"},
        {"link", false, "link"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.control);
        ToggleFormWnd w;
        ASSERT_NE(w.Create(owner.GetHWND(), "", 0, 0), kNoWindow);
        CPaintManagerUI* pm = w.GetPaintManager();
        auto* option = dynamic_cast<COptionUI*>(pm->FindControl(k.control));
        ASSERT_EQ(option != nullptr, k.selectable);
        ASSERT_TRUE(click(&w, k.control));
        EXPECT_EQ(focus(w), k.control);
        EXPECT_EQ(clicks(w), std::vector<std::string>{k.control});
        if (option != nullptr)
            EXPECT_TRUE(option->IsSelected());
        // Enter as the display sends it: the key, then its character.
        w.log.clear();
        w.SendMessage(WM_KEYDOWN, KEY_RETURN, 0);
        w.SendMessage(WM_CHAR, '\r', 0);
        EXPECT_EQ(clicks(w), std::vector<std::string>{k.enter});
        if (option != nullptr)
            EXPECT_TRUE(option->IsSelected()) << "Enter changed the tick";
        // Space on it: its own click, which unticks a check box.
        w.log.clear();
        w.SendMessage(WM_KEYDOWN, KEY_SPACE, 0);
        w.SendMessage(WM_CHAR, ' ', 0);
        EXPECT_EQ(clicks(w), std::vector<std::string>{k.control});
        if (std::string(k.control) == "remember")
            EXPECT_FALSE(option->IsSelected());
        w.DestroyWindow();
    }
}

}  // namespace
