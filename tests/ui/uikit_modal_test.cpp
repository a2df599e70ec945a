// Pop-ups run modally over their owners: the window manager is told, the
// owners take no input and bring the pop-ups over them forward when clicked
// or typed into, Escape and Enter on an owner do their work in the
// innermost pop-up, a pop-up that had the keyboard gives it back to its owner
// when it closes; and a window without a title of its own is titled by its
// caption. Headless, through a backend that records what the display was
// asked for.
#include <gtest/gtest.h>

#include "tests/ui/ui_test_support.h"

using namespace uikit;

namespace {

// Records the display's requests; IsActiveNative answers for `active`.
class Recorder : public uitest::QuietDisplay {
public:
    void ForegroundNative(CWindowWnd* w) override { foreground.push_back(w->GetHWND()); }
    void ModalForwardNative(const std::vector<CWindowWnd*>& popups) override {
        std::vector<WindowHandle> chain;
        for (CWindowWnd* w : popups)
            chain.push_back(w->GetHWND());
        forward.push_back(chain);
        Backend::ModalForwardNative(popups);
    }
    void ModalNative(CWindowWnd* w) override { modal.push_back(w->GetHWND()); }
    void TitleNative(CWindowWnd* w) override { titles.push_back(w->GetTitle()); }
    bool IsActiveNative(CWindowWnd* w) override { return w->GetHWND() == active; }

    std::vector<WindowHandle> foreground, modal;
    // The pop-ups each request brought back, outermost first.
    std::vector<std::vector<WindowHandle>> forward;
    std::vector<std::string> titles;
    WindowHandle active = kNoWindow;
};

const char* kLayout = R"(<Window size="400,200" caption="0,0,0,40">
  <VerticalLayout>
    <HorizontalLayout name="bar" height="40">
      <Label name="caption" text="账户信息" width="80"/>
      <Label name="hidden" text="隐藏" width="30" visible="false"/>
      <Label name="empty" width="20"/>
      <Label name="second" text="亚服" width="50"/>
      <Button name="close" text="关闭" width="50"/>
    </HorizontalLayout>
    <Label name="body" text="正文" height="40"/>
    <Edit name="edit" height="30"/>
    <Button name="ok" text="确定" height="30"/>
  </VerticalLayout>
</Window>)";

class Wnd : public WindowImplBase {
public:
    std::string GetWindowClassName() const override { return "ModalWnd"; }
    std::string GetSkinFile() const override { return "Modal/Modal.xml"; }
    void Notify(TNotifyUI& msg) override {
        if (msg.sType == "click")
            clicks.push_back(msg.pSender->GetName());
        WindowImplBase::Notify(msg);
    }
    std::vector<std::string> clicks;
};

class ModalTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        uitest::use_archive({{"Modal/Modal.xml", kLayout}});
        MessageLoop::instance().SetBackend(&rec);
    }
    void TearDown() override {
        MessageLoop::instance().SetBackend(nullptr);
        HeadlessTest::TearDown();
    }
    Recorder rec;
};

// Owner, a pop-up over it and a second one over the pop-up (the account
// information and its order list): while the inner one runs, a click or a
// key on either window below brings the inner one forward and reaches
// nothing there; its close gives the keyboard back to the pop-up below.
TEST_F(ModalTest, NestedPopUpsKeepTheirOwnersFromInputAndTheInnermostComesForward) {
    auto& loop = MessageLoop::instance();
    Wnd owner, info, orders;
    ASSERT_NE(owner.Create(kNoWindow, "Vestorila", WS_VISIBLE, 0), kNoWindow);
    ASSERT_NE(info.Create(owner.GetHWND(), "", WS_POPUP | WS_VISIBLE, WS_EX_TOOLWINDOW), kNoWindow);
    bool checked = false;
    loop.PostTask([&] {
        ASSERT_NE(orders.Create(info.GetHWND(), "", WS_POPUP | WS_VISIBLE, WS_EX_TOOLWINDOW),
                  kNoWindow);
        loop.PostTask([&] {
            // Both are modal for the window manager, each over its own owner.
            EXPECT_EQ(rec.modal, (std::vector<WindowHandle>{info.GetHWND(), orders.GetHWND()}));
            EXPECT_FALSE(owner.IsWindowEnabled());
            EXPECT_FALSE(info.IsWindowEnabled());
            EXPECT_EQ(owner.ModalPopup(), &orders);
            EXPECT_EQ(info.ModalPopup(), &orders);
            EXPECT_EQ(orders.ModalPopup(), nullptr);
            rec.foreground.clear();
            rec.forward.clear();
            owner.GetPaintManager()->LayoutIfNeeded();
            info.GetPaintManager()->LayoutIfNeeded();
            uitest::click(&owner, "body");
            uitest::click(&info, "ok");
            info.SendMessage(WM_KEYDOWN, KEY_SPACE, 0);
            owner.SendMessage(WM_KEYDOWN, 'a', 0);
            // A pointer moving over the owner brings nothing forward.
            owner.SendMessage(WM_MOUSEMOVE, 0, make_lparam(5, 100));
            EXPECT_EQ(rec.foreground, std::vector<WindowHandle>(4, orders.GetHWND()));
            // From the owner both come back above it, from the account
            // information the order list.
            const std::vector<WindowHandle> both{info.GetHWND(), orders.GetHWND()},
                inner{orders.GetHWND()};
            EXPECT_EQ(rec.forward,
                      (std::vector<std::vector<WindowHandle>>{both, inner, inner, both}));
            EXPECT_TRUE(owner.clicks.empty());
            EXPECT_TRUE(info.clicks.empty());
            // The running pop-up itself takes its clicks and brings nothing.
            rec.foreground.clear();
            uitest::click(&orders, "ok");
            EXPECT_EQ(orders.clicks, std::vector<std::string>{"ok"});
            EXPECT_TRUE(rec.foreground.empty());
            // Closed with the keyboard: the pop-up below takes it back.
            rec.active = orders.GetHWND();
            orders.Close(7);
            checked = true;
        });
        EXPECT_EQ(orders.ShowModal(), 7);
        EXPECT_EQ(rec.foreground.back(), info.GetHWND());
        EXPECT_TRUE(info.IsWindowEnabled());
        EXPECT_FALSE(owner.IsWindowEnabled());
        EXPECT_EQ(owner.ModalPopup(), &info);
        rec.active = info.GetHWND();
        info.Close(3);
    });
    EXPECT_EQ(info.ShowModal(), 3);
    EXPECT_TRUE(checked);
    EXPECT_EQ(rec.foreground.back(), owner.GetHWND());
    EXPECT_TRUE(owner.IsWindowEnabled());
    EXPECT_EQ(owner.ModalPopup(), nullptr);
    // Nothing runs over an enabled window: a click brings nothing.
    rec.foreground.clear();
    EXPECT_FALSE(owner.BringModalForward());
    uitest::click(&owner, "ok");
    EXPECT_TRUE(rec.foreground.empty());
    EXPECT_EQ(owner.clicks, std::vector<std::string>{"ok"});
    owner.DestroyWindow();
}

// A pop-up whose cancel button "close" closes it with 5 and whose default
// button "ok" closes it with 1, ends it before its click returns (result 0)
// or leaves it open.
class Dialog : public Wnd {
public:
    enum class Ok { kCloses, kEndsAtOnce, kStays };
    void InitWindow() override {
        SetCancelButtons({"close"});
        SetDefaultButtons({"ok"});
    }
    void OnClick(TNotifyUI& msg) override {
        if (msg.pSender->GetName() == "close")
            Close(5);
        if (msg.pSender->GetName() == "ok" && ok == Ok::kCloses)
            Close(1);
        if (msg.pSender->GetName() == "ok" && ok == Ok::kEndsAtOnce)
            DestroyWindow();
    }
    Ok ok = Ok::kCloses;
};

// Escape and Enter that reach a disabled owner (the desktop left the pop-up
// behind it, or gave the owner the keyboard) do their work in the innermost
// pop-up: Escape its cancel button, Enter (and the keypad's) its default
// button; the owner's own buttons see nothing, not even the Enter's
// character after the pop-up ended. A pop-up that stays comes forward.
TEST_F(ModalTest, EscapeAndEnterOnADisabledOwnerDoTheirWorkInThePopUp) {
    struct Case {
        const char* what;
        std::int64_t key;
        Dialog::Ok ok;
        std::vector<std::string> clicks;
        int result;  // -1: the pop-up stays
    } cases[] = {
        {"Escape", KEY_ESCAPE, Dialog::Ok::kCloses, {"close"}, 5},
        {"Enter", KEY_RETURN, Dialog::Ok::kCloses, {"ok"}, 1},
        {"keypad Enter", KEY_KP_ENTER, Dialog::Ok::kCloses, {"ok"}, 1},
        {"Enter on a pop-up that ends before the key's character",
         KEY_RETURN,
         Dialog::Ok::kEndsAtOnce,
         {"ok"},
         0},
        {"Enter on a pop-up that stays", KEY_RETURN, Dialog::Ok::kStays, {"ok"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dialog owner, popup;
        owner.SetDefaultButtons({"ok"});
        popup.ok = c.ok;
        ASSERT_NE(owner.Create(kNoWindow, "Vestorila", WS_VISIBLE, 0), kNoWindow);
        ASSERT_NE(popup.Create(owner.GetHWND(), "", WS_POPUP | WS_VISIBLE, WS_EX_TOOLWINDOW),
                  kNoWindow);
        bool stayed = false;
        MessageLoop::instance().PostTask([&] {
            popup.GetPaintManager()->LayoutIfNeeded();
            rec.foreground.clear();
            // What the backend sends for the key: its key-down, then its
            // character.
            owner.SendMessage(WM_KEYDOWN, c.key, 0);
            owner.SendMessage(WM_CHAR, c.key == KEY_ESCAPE ? 0 : '\r', 0);
            EXPECT_EQ(popup.clicks, c.clicks);
            EXPECT_EQ(owner.clicks, std::vector<std::string>{});
            MessageLoop::instance().PostTask([&] {
                if (!popup.IsAlive())
                    return;
                // The pop-up that stays came forward after the key's work.
                EXPECT_EQ(rec.foreground, std::vector<WindowHandle>{popup.GetHWND()});
                stayed = true;
                popup.Close(9);
            });
        });
        const int result = popup.ShowModal();
        // What the key posted runs while both windows are there.
        while (MessageLoop::instance().Pump()) {
        }
        EXPECT_EQ(result, c.result < 0 ? 9 : c.result);
        EXPECT_EQ(stayed, c.result < 0);
        EXPECT_TRUE(owner.IsWindowEnabled());
        EXPECT_EQ(owner.clicks, std::vector<std::string>{});
        // The owner's own keys are its own again.
        owner.SendMessage(WM_KEYDOWN, KEY_RETURN, 0);
        owner.SendMessage(WM_CHAR, '\r', 0);
        EXPECT_EQ(owner.clicks, std::vector<std::string>{"ok"});
        owner.DestroyWindow();
    }
}

// The keyboard goes back to the owner only where the pop-up had it and the
// owner can take it.
TEST_F(ModalTest, AClosingPopUpGivesTheKeyboardBackOnlyToAnOwnerThatCanTakeIt) {
    struct Case {
        const char* what;
        bool popup_active;
        bool owner_hidden;
        bool owner_minimised;
        bool focus_back;
    } cases[] = {
        {"active pop-up over a shown owner", true, false, false, true},
        {"the user is in another program", false, false, false, false},
        {"owner hidden to the tray", true, true, false, false},
        {"owner minimised", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wnd owner, popup;
        ASSERT_NE(owner.Create(kNoWindow, "Vestorila", WS_VISIBLE, 0), kNoWindow);
        if (c.owner_hidden)
            owner.ShowWindow(false);
        if (c.owner_minimised)
            owner.Minimize();
        ASSERT_NE(popup.Create(owner.GetHWND(), "", WS_POPUP | WS_VISIBLE, WS_EX_TOOLWINDOW),
                  kNoWindow);
        MessageLoop::instance().PostTask([&] {
            rec.foreground.clear();
            rec.active = c.popup_active ? popup.GetHWND() : kNoWindow;
            popup.Close(0);
        });
        popup.ShowModal();
        EXPECT_EQ(rec.foreground, c.focus_back ? std::vector<WindowHandle>{owner.GetHWND()}
                                               : std::vector<WindowHandle>{});
        EXPECT_TRUE(owner.IsWindowEnabled());
        owner.DestroyWindow();
    }
}

// A window created without a title shows its caption's shown labels, in
// layout order (no button, no hidden label, nothing below the caption), and
// follows them; a title given or set stays until an empty one hands it back
// to the caption.
TEST_F(ModalTest, AWindowWithoutATitleIsTitledByItsCaption) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        rec.titles.clear();
        Wnd w;
        ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
        w.GetPaintManager()->SetDPI(dpi);
        w.ShowWindow(true);
        EXPECT_EQ(w.GetTitle(), "账户信息 亚服");
        // Told to the display before the window is mapped.
        EXPECT_EQ(rec.titles, std::vector<std::string>{"账户信息 亚服"});
        w.GetPaintManager()->FindControl("second")->SetVisible(false);
        w.GetPaintManager()->FindControl("caption")->SetText("订单记录");
        w.RefreshTitle();
        EXPECT_EQ(w.GetTitle(), "订单记录");
        w.RefreshTitle();
        EXPECT_EQ(rec.titles.size(), 2u) << "an unchanged title is told once";
        w.SetTitle("充值中心");
        w.GetPaintManager()->FindControl("caption")->SetText("公告");
        w.RefreshTitle();
        EXPECT_EQ(w.GetTitle(), "充值中心");
        w.SetTitle("");
        EXPECT_EQ(w.GetTitle(), "公告");
        EXPECT_EQ(rec.titles,
                  (std::vector<std::string>{"账户信息 亚服", "订单记录", "充值中心", "公告"}));
        w.DestroyWindow();
    }
    Wnd titled;
    ASSERT_NE(titled.Create(kNoWindow, "Vestorila", WS_VISIBLE, 0), kNoWindow);
    titled.RefreshTitle();
    EXPECT_EQ(titled.GetTitle(), "Vestorila");
    titled.DestroyWindow();
}

}  // namespace
