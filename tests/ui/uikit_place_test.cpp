// Where windows are placed: inside the work area of their monitor, a window
// larger than it drawn at a smaller scale (not below 100 %), a dialog over an
// owner near an edge moved in. The arithmetic as tables; the windows
// headless, over a backend of two monitors that records the display's moves.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/ui/ui_test_support.h"

namespace uikit {
// Rectangles in failures as left,top-right,bottom.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << r.left << "," << r.top << "-" << r.right << "," << r.bottom;
}
}  // namespace uikit

using namespace uikit;

namespace {

TEST(PlacementArithmetic, FittingDpiIsTheLargestAtWhichTheLayoutFits) {
    struct Row {
        Size layout;
        int dpi;
        Size area;
        int fit;
    };
    const Row rows[] = {
        // The main window at 150 % on 1366 x 768: 120 % (1200 x 768).
        {{1000, 640}, 144, {1366, 768}, 115},
        {{1000, 640}, 144, {1920, 1080}, 144},  // fits as it is
        {{1000, 640}, 120, {1280, 800}, 120},   // fits to the pixel
        {{1000, 640}, 120, {1280, 799}, 119},
        // Not even at 100 %: 100 %, never less.
        {{1000, 640}, 144, {1024, 600}, 96},
        {{1000, 640}, 96, {800, 600}, 96},
        {{1000, 640}, 72, {800, 600}, 72},  // at or below 100 % it stays
        // The node window (700 x 520) at 150 % on 1366 x 768: 147 %.
        {{700, 520}, 144, {1366, 768}, 141},
        // The width decides.
        {{1000, 400}, 192, {1366, 1024}, 131},
        // A display of scale 2 (1366 x 768 logical): 200 % fits, 300 % not.
        {{1000, 640}, 192, {2732, 1536}, 192},
        {{1000, 640}, 288, {2732, 1536}, 230},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.layout.cx) + "x" + std::to_string(r.layout.cy) + " at " +
                     std::to_string(r.dpi) + " on " + std::to_string(r.area.cx) + "x" +
                     std::to_string(r.area.cy));
        const int fit = fitting_dpi(r.layout, r.dpi, r.area);
        EXPECT_EQ(fit, r.fit);
        if (fit > 96 && fit < r.dpi) {
            // It fits, and one more would not.
            EXPECT_LE(CPaintManagerUI::ScaleAt(r.layout.cx, fit), r.area.cx);
            EXPECT_LE(CPaintManagerUI::ScaleAt(r.layout.cy, fit), r.area.cy);
            EXPECT_TRUE(CPaintManagerUI::ScaleAt(r.layout.cx, fit + 1) > r.area.cx ||
                        CPaintManagerUI::ScaleAt(r.layout.cy, fit + 1) > r.area.cy);
        }
    }
}

TEST(PlacementArithmetic, KeepInsideMovesARectangleInAndNeverResizesIt) {
    const Rect area{0, 30, 1366, 768};  // a panel along the top
    struct Row {
        const char* what;
        Rect rc;
        Rect inside;
    };
    const Row rows[] = {
        {"inside", {100, 100, 500, 370}, {100, 100, 500, 370}},
        {"on the edges", {0, 30, 1366, 768}, {0, 30, 1366, 768}},
        {"past the right and bottom", {1100, 600, 1500, 870}, {966, 498, 1366, 768}},
        {"past the left and top", {-200, -50, 200, 220}, {0, 30, 400, 300}},
        {"taller than the area", {100, -96, 1100, 864}, {100, 30, 1100, 990}},
        {"larger than the area", {-67, -96, 1433, 864}, {-134, 30, 1366, 990}},
        {"wider than the area", {-67, 100, 1433, 300}, {-134, 100, 1366, 300}},
        {"as wide as the area", {-67, 100, 1299, 300}, {0, 100, 1366, 300}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(keep_inside(r.rc, area), r.inside);
    }
}

// Two monitors side by side: the primary of 1366 x 768 and one of
// 1920 x 1080 right of it with a panel of 40 along its bottom.
class Screens : public uitest::QuietDisplay {
public:
    void MoveNative(CWindowWnd*, const Rect& rc) override { moves.push_back(rc); }
    Rect WorkArea() override { return primary; }
    Rect WorkAreaAt(Point pt) override { return pt.x >= 1366 ? second : primary; }

    Rect primary{0, 0, 1366, 768};
    Rect second{1366, 0, 3286, 1040};
    std::vector<Rect> moves;
};

// The main window's size, its caption's buttons at the right.
const char* kBigLayout = R"(<Window size="1000,640" caption="0,0,0,40">
  <VerticalLayout>
    <HorizontalLayout height="40">
      <Label text="Vestorila"/>
      <Button name="min_btn" text="-" width="40"/>
      <Button name="close_btn" text="x" width="40"/>
    </HorizontalLayout>
    <Edit name="search" height="30" width="200"/>
    <Label/>
  </VerticalLayout>
</Window>)";

const char* kDialogLayout = R"(<Window size="400,200" caption="0,0,0,40">
  <VerticalLayout><Label text="关于" height="40"/><Button name="ok" text="确定"/></VerticalLayout>
</Window>)";

class Wnd : public WindowImplBase {
public:
    Wnd(std::string file, int dpi) : file_(std::move(file)), dpi_(dpi) {}
    std::string GetWindowClassName() const override { return "PlaceWnd"; }
    std::string GetSkinFile() const override { return file_; }
    void InitWindow() override { m_pm.SetDPI(dpi_); }
    void OnDPIChanged() override { ++dpi_changes; }
    void Notify(TNotifyUI& msg) override {
        if (msg.sType == "click")
            clicks.push_back(msg.pSender->GetName());
        WindowImplBase::Notify(msg);
    }
    int dpi_changes = 0;
    std::vector<std::string> clicks;

private:
    std::string file_;
    int dpi_;
};

class PlaceTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        uitest::use_archive({{"Big/Big.xml", kBigLayout}, {"Dialog/Dialog.xml", kDialogLayout}});
        MessageLoop::instance().SetBackend(&screens);
    }
    void TearDown() override {
        MessageLoop::instance().SetBackend(nullptr);
        HeadlessTest::TearDown();
    }
    Screens screens;
};

// The main window at 150 % on 1366 x 768 (1500 x 960: its caption and
// buttons were above the screen): drawn at 120 %, 1200 x 768, centred and
// wholly inside; its controls, fonts and hit testing follow the scale.
TEST_F(PlaceTest, AWindowLargerThanItsScreenIsDrawnAtTheScaleThatFits) {
    Wnd w("Big/Big.xml", 144);
    ASSERT_NE(w.Create(kNoWindow, "Vestorila", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    EXPECT_EQ(w.GetWindowRect().height(), 960);
    w.CenterWindow();
    EXPECT_EQ(pm->GetDPI(), 115);
    EXPECT_EQ(w.dpi_changes, 1);
    EXPECT_EQ(w.GetWindowRect(), (Rect{83, 0, 1283, 768}));
    EXPECT_EQ(screens.moves.back(), w.GetWindowRect());
    EXPECT_EQ(pm->GetClientSize().cx, 1200);
    EXPECT_EQ(pm->GetClientSize().cy, 768);
    pm->LayoutIfNeeded();
    CControlUI* close = pm->FindControl("close_btn");
    EXPECT_EQ(close->GetPos(), (Rect{1152, 0, 1200, 48}));
    EXPECT_EQ(pm->GetDefaultFont().size, 14);  // 18 at 150 %
    ASSERT_TRUE(uitest::click(&w, "close_btn"));
    EXPECT_EQ(w.clicks, std::vector<std::string>{"close_btn"});
    // Centred again (the program does, once shown): nothing changes.
    w.ShowWindow(true);
    w.CenterWindow();
    EXPECT_EQ(pm->GetDPI(), 115);
    EXPECT_EQ(w.dpi_changes, 1);
    EXPECT_EQ(w.GetWindowRect(), (Rect{83, 0, 1283, 768}));
    w.DestroyWindow();
}

// Where even 100 % does not fit (1024 x 600 under a panel of 30), the
// window is drawn at 100 % with its top at the work area's top: the caption
// and its buttons are on the screen.
TEST_F(PlaceTest, AWindowThatDoesNotFitAtAllShowsItsCaption) {
    screens.primary = {0, 30, 1024, 600};
    for (int dpi : {144, 96}) {
        SCOPED_TRACE(dpi);
        Wnd w("Big/Big.xml", dpi);
        ASSERT_NE(w.Create(kNoWindow, "Vestorila", 0, 0), kNoWindow);
        w.CenterWindow();
        EXPECT_EQ(w.GetPaintManager()->GetDPI(), 96);
        EXPECT_EQ(w.GetWindowRect(), (Rect{12, 30, 1012, 670}));
        w.DestroyWindow();
    }
    // Narrower than the window too: its right edge at the area's, so that
    // the caption's minimise and close buttons are on the screen.
    screens.primary = {0, 0, 800, 600};
    Wnd w("Big/Big.xml", 96);
    ASSERT_NE(w.Create(kNoWindow, "Vestorila", 0, 0), kNoWindow);
    w.CenterWindow();
    EXPECT_EQ(w.GetWindowRect(), (Rect{-200, 0, 800, 640}));
    w.DestroyWindow();
}

// A window that fits keeps its scale and is centred as before: on the work
// area, or on its owner.
TEST_F(PlaceTest, AWindowThatFitsIsCentredAsBefore) {
    Wnd owner("Big/Big.xml", 96);
    ASSERT_NE(owner.Create(kNoWindow, "Vestorila", 0, 0), kNoWindow);
    owner.CenterWindow();
    EXPECT_EQ(owner.GetWindowRect(), (Rect{183, 64, 1183, 704}));
    EXPECT_EQ(owner.dpi_changes, 0);
    owner.ShowWindow(true);
    Wnd dialog("Dialog/Dialog.xml", 144);
    ASSERT_NE(dialog.Create(owner.GetHWND(), "", WS_POPUP, WS_EX_TOOLWINDOW), kNoWindow);
    dialog.CenterWindow();
    EXPECT_EQ(dialog.GetPaintManager()->GetDPI(), 144);
    EXPECT_EQ(dialog.dpi_changes, 0);
    EXPECT_EQ(dialog.GetWindowRect(), (Rect{383, 234, 983, 534}));
    dialog.DestroyWindow();
    owner.DestroyWindow();
}

// An owner the user moved partly off the screen, or near the edge of the
// second monitor: its dialog opens inside the work area of the owner's
// monitor, as near the owner's middle as it can. KeepInWorkArea moves a
// window in the same way and leaves one inside where it is.
TEST_F(PlaceTest, ADialogOverAnOwnerNearAnEdgeIsMovedInsideTheOwnersMonitor) {
    Wnd owner("Big/Big.xml", 96);
    ASSERT_NE(owner.Create(kNoWindow, "Vestorila", 0, 0), kNoWindow);
    owner.ShowWindow(true);
    struct Row {
        const char* what;
        Point owner_at;
        Rect dialog;
    };
    const Row rows[] = {
        {"past the primary's left and top", {-500, -300}, {0, 0, 400, 200}},
        {"past the primary's bottom", {183, 400}, {483, 568, 883, 768}},
        {"near the second's right and its panel", {2800, 700}, {2886, 840, 3286, 1040}},
        {"inside the second", {1800, 100}, {2100, 320, 2500, 520}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        owner.WindowMoved(r.owner_at);
        Wnd dialog("Dialog/Dialog.xml", 96);
        ASSERT_NE(dialog.Create(owner.GetHWND(), "", WS_POPUP, WS_EX_TOOLWINDOW), kNoWindow);
        dialog.CenterWindow();
        EXPECT_EQ(dialog.GetWindowRect(), r.dialog);
        dialog.DestroyWindow();
    }
    // The owner itself, moved in from past the second's right edge.
    owner.WindowMoved({3000, 100});
    screens.moves.clear();
    owner.KeepInWorkArea();
    EXPECT_EQ(owner.GetWindowRect(), (Rect{2286, 100, 3286, 740}));
    EXPECT_EQ(screens.moves, std::vector<Rect>{owner.GetWindowRect()});
    owner.KeepInWorkArea();
    EXPECT_EQ(screens.moves.size(), 1u);
    owner.DestroyWindow();
}

}  // namespace
