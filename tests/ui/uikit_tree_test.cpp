// Building layouts out of the skin archive, finding controls, layout at
// several DPIs, and what a missing or broken skin gives.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/ui/ui_test_support.h"
#include "uikit/ui_container.h"

using namespace uikit;
using uitest::use_archive;

namespace {

// At 96 DPI the root's inset of 10 leaves the 40-high row x 10..290 and y 10..50; a takes 50 and c
// 30, and the two paddings of 10 leave b 280 - 50 - 30 - 20 = 180, so a is 10..60, b 70..250 and c
// 260..290. The floater is left out of the flow and keeps its pos. The builder has no class for
// item1's Item, so it asks Wnd::CreateControl.
const char* kPanel = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,200">
  <Font id="0" name="微软雅黑" size="12" default="true"/>
  <VerticalLayout name="root" inset="10,10,10,10" childpadding="5">
    <HorizontalLayout name="row" height="40" childpadding="10">
      <Button name="a" width="50"/>
      <Button name="b"/>
      <Label name="c" width="30"/>
    </HorizontalLayout>
    <Item name="item1"/>
    <Control name="filler"/>
    <Button name="floater" float="true" pos="200,150,260,180"/>
  </VerticalLayout>
</Window>)";

// Each ItemUI builds this layout into itself, so every copy brings its own control named
// close_btn.
const char* kItem = R"(<HorizontalLayout height="30" name="item_root">
  <Button name="close_btn" width="20"/>
  <Label name="caption"/>
</HorizontalLayout>)";

// A custom class through the builder callback: it builds the same small
// layout into itself.
class ItemUI : public CHorizontalLayoutUI {
public:
    // Otherwise a plain horizontal layout; the tests tell it apart only by this class name.
    std::string GetClass() const override { return "Item"; }
};

// Takes the skin path from its constructor. Tests set dpi_ before Create, because InitWindow reads
// it during creation.
class Wnd : public WindowImplBase {
public:
    explicit Wnd(std::string file) : file_(std::move(file)) {}
    std::string GetWindowClassName() const override { return "TestWnd"; }
    std::string GetSkinFile() const override { return file_; }
    // Any class other than Item gets nullptr, so it stays unknown; the broken-skin case relies on
    // this to see <Gadget> reported.
    CControlUI* CreateControl(const std::string& cls) override {
        if (cls != "Item")
            return nullptr;
        auto* item = new ItemUI;
        CDialogBuilder b;
        // The last argument is the parent, so kItem's children are added to item rather than
        // returned as a new root. Test/item.xml must therefore be in the archive whenever an Item
        // is built, including the direct call in the first test.
        b.Create("Test/item.xml", this, &m_pm, item);
        return item;
    }
    // The paint manager starts at 96, so only other values are applied.
    void InitWindow() override {
        if (dpi_ != 96)
            m_pm.SetDPI(dpi_);
    }
    int dpi_ = 96;

private:
    std::string file_;
};

// Adds nothing of its own; each test loads its own archive.
class TreeTest : public uitest::HeadlessTest {};

TEST_F(TreeTest, BuildsFromArchiveAndFindsByNameAlsoWithinSubtree) {
    use_archive({{"Test/Test.xml", kPanel}, {"Test/item.xml", kItem}});
    Wnd w("Test/Test.xml");
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    EXPECT_TRUE(pm->GetErrors().empty());
    ASSERT_NE(pm->FindControl("a"), nullptr);
    EXPECT_EQ(pm->FindControl("a")->GetClass(), "Button");
    CControlUI* item = pm->FindControl("item1");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetClass(), "Item");
    // Two copies of one layout repeat "close_btn": the subtree search finds
    // each copy's own.
    auto* root = static_cast<CContainerUI*>(pm->GetRoot());
    // This copy is built outside the window's layout and only joins the tree through Add below, so
    // both copies are in it before any lookup.
    auto* second = w.CreateControl("Item");
    second->SetName("item2");
    root->Add(second);
    CControlUI* first_close = pm->FindSubControlByName(item, "close_btn");
    CControlUI* second_close = pm->FindSubControlByName(second, "close_btn");
    ASSERT_NE(first_close, nullptr);
    ASSERT_NE(second_close, nullptr);
    EXPECT_NE(first_close, second_close);
    // With the name repeated, the window-wide lookup yields item1's copy and never the second one.
    EXPECT_EQ(pm->FindControl("close_btn"), first_close);
    // The row holds no close_btn, so the subtree search returns nullptr instead of falling back to
    // the whole window.
    EXPECT_EQ(pm->FindSubControlByName(pm->FindControl("row"), "close_btn"), nullptr);
    w.DestroyWindow();
}

// Each rectangle is the 96 DPI one times dpi/96, for example a at 144 is 10..60 x 1.5 = 15..90;
// the window grows from 300 x 200 to 450 x 300 and 600 x 400.
TEST_F(TreeTest, LayoutIsIn96DpiUnitsScaledByTheWindowsDpi) {
    use_archive({{"Test/Test.xml", kPanel}, {"Test/item.xml", kItem}});
    struct Case {
        int dpi;
        Rect a, b, c, floater;
        Size window;
    } cases[] = {
        {96,
         {10, 10, 60, 50},
         {70, 10, 250, 50},
         {260, 10, 290, 50},
         {200, 150, 260, 180},
         {300, 200}},
        {144,
         {15, 15, 90, 75},
         {105, 15, 375, 75},
         {390, 15, 435, 75},
         {300, 225, 390, 270},
         {450, 300}},
        {192,
         {20, 20, 120, 100},
         {140, 20, 500, 100},
         {520, 20, 580, 100},
         {400, 300, 520, 360},
         {600, 400}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dpi);
        Wnd w("Test/Test.xml");
        w.dpi_ = k.dpi;
        ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
        CPaintManagerUI* pm = w.GetPaintManager();
        // Positions are only computed on layout, so they are read after it.
        pm->LayoutIfNeeded();
        EXPECT_EQ(w.GetWindowRect().width(), k.window.cx);
        EXPECT_EQ(w.GetWindowRect().height(), k.window.cy);
        EXPECT_EQ(pm->FindControl("a")->GetPos(), k.a);
        EXPECT_EQ(pm->FindControl("b")->GetPos(), k.b);
        EXPECT_EQ(pm->FindControl("c")->GetPos(), k.c);
        EXPECT_EQ(pm->FindControl("floater")->GetPos(), k.floater);
        w.DestroyWindow();
    }
}

// In every case Create still returns a window with a root; only the errors and the presence of a
// differ.
TEST_F(TreeTest, BrokenSkinGivesErrorsAndAWindowThatStillOpens) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> entries;
        const char* open_password;
        const char* file;
        const char* error_part;
        bool has_a;
    } cases[] = {
        {"missing layout",
         {{"Other/x.xml", kPanel}},
         uitest::kPassword,
         "Test/Test.xml",
         "has no Test/Test.xml",
         false},
        {"malformed XML",
         {{"Test/Test.xml", "<Window><VerticalLayout><Button name='a'>"}},
         uitest::kPassword,
         "Test/Test.xml",
         "malformed XML",
         false},
        {"wrong password",
         {{"Test/Test.xml", kPanel}},
         "not-the-password",
         "Test/Test.xml",
         "no skin archive is open",
         false},
        {"unknown class",
         {{"Test/Test.xml", R"(<Window size="100,100"><VerticalLayout>
            <Button name="a"/><Gadget name="g"/><Label name="after"/></VerticalLayout></Window>)"}},
         uitest::kPassword,
         "Test/Test.xml",
         "unknown control class <Gadget>",
         true},
        {"misspelt attribute",
         {{"Test/Test.xml", R"(<Window size="100,100"><VerticalLayout>
            <Button name="a" widht="20"/></VerticalLayout></Window>)"}},
         uitest::kPassword,
         "Test/Test.xml",
         "unknown attribute widht of <Button>",
         true},
        {"misspelt window attribute",
         {{"Test/Test.xml", R"(<Window sise="100,100"><VerticalLayout>
            <Button name="a"/></VerticalLayout></Window>)"}},
         uitest::kPassword,
         "Test/Test.xml",
         "unknown attribute sise of <Window>",
         true},
        {"missing include",
         {{"Test/Test.xml", R"(<Window size="100,100"><VerticalLayout>
            <Button name="a"/><Include source="Nope/nope.xml"/></VerticalLayout></Window>)"}},
         uitest::kPassword,
         "Test/Test.xml",
         "Nope/nope.xml",
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string path = uitest::temp_dir() + "/broken.zip";
        std::string error;
        // The archive is always packed with the real password; only the password used to open it
        // varies.
        ASSERT_TRUE(pack_skin_entries(k.entries, path, uitest::kPassword, &error));
        bool opened = CPaintManagerUI::SetResourceZip(path, true, k.open_password);
        // A wrong password fails to open, and the build then reports that no skin archive is open.
        EXPECT_EQ(opened, std::string(k.open_password) == uitest::kPassword);
        Wnd w(k.file);
        ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
        CPaintManagerUI* pm = w.GetPaintManager();
        ASSERT_FALSE(pm->GetErrors().empty());
        bool found = false;
        for (const std::string& e : pm->GetErrors()) {
            if (e.find(k.error_part) != std::string::npos)
                found = true;
        }
        EXPECT_TRUE(found) << pm->GetErrors().front();
        ASSERT_NE(pm->GetRoot(), nullptr);
        // Only builds that get past the XML have a; a missing file, malformed XML or an unopened
        // archive leave a root without it.
        EXPECT_EQ(pm->FindControl("a") != nullptr, k.has_a);
        if (std::string(k.what) == "unknown class") {
            // The builder goes on after an unknown class, so siblings after <Gadget> are still
            // built.
            EXPECT_NE(pm->FindControl("after"), nullptr);
        }
        // The window still closes with its result.
        w.Close(7);
        // Close only takes effect when the loop is pumped; until then the window is still alive.
        MessageLoop::instance().Pump();
        EXPECT_FALSE(w.IsAlive());
    }
}

TEST_F(TreeTest, ImagesFromFilesOutsideTheArchiveAreReloadedWhenTheFileChanges) {
    std::string file = uitest::temp_dir() + "/card.png";
    auto write_png = [&](int w, int h) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        // The file is written under a temporary name and renamed over the old one, so a read never
        // sees half a file.
        ASSERT_EQ(cairo_surface_write_to_png(s, (file + ".tmp").c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
        ASSERT_EQ(std::rename((file + ".tmp").c_str(), file.c_str()), 0);
    };
    write_png(10, 20);
    auto first = Resources::instance().image(file);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, 10);
    // While the file is unchanged, the second call returns the same cached object.
    EXPECT_EQ(Resources::instance().image(file), first);  // cached
    write_png(30, 40);                                    // a download replaces it
    // After the replacement, the cache hands out the new size rather than the old entry.
    auto second = Resources::instance().image(file);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->width, 30);
    EXPECT_EQ(second->height, 40);
    std::remove(file.c_str());
    // Once the file is gone, no image is returned, even though one was cached before.
    EXPECT_EQ(Resources::instance().image(file), nullptr);
    // Bytes that are no picture.
    EXPECT_EQ(decode_image("not a picture"), nullptr);
}

TEST_F(TreeTest, OptionSelectionNotifiesOnlyOnChangeAndClearsItsGroup) {
    use_archive({{"Test/Test.xml", R"(<Window size="200,100"><HorizontalLayout>
        <Option name="o1" group="g" selected="true"/><Option name="o2" group="g"/>
        <CheckBox name="cb"/></HorizontalLayout></Window>)"}});
    struct Recorder : INotifyUI {
        std::vector<std::string> seen;
        void Notify(TNotifyUI& msg) override {
            seen.push_back(msg.sType + ":" + (msg.pSender ? msg.pSender->GetName() : ""));
        }
    } rec;
    Wnd w("Test/Test.xml");
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    pm->AddNotifier(&rec);
    auto* o1 = static_cast<COptionUI*>(pm->FindControl("o1"));
    auto* o2 = static_cast<COptionUI*>(pm->FindControl("o2"));
    // Selecting an option that is already selected sends no notification.
    o1->Selected(true);  // already selected: nothing
    EXPECT_TRUE(rec.seen.empty());
    o2->Selected(true);
    EXPECT_FALSE(o1->IsSelected());
    EXPECT_TRUE(o2->IsSelected());
    // Deselecting o1 is reported before selecting o2.
    EXPECT_EQ(rec.seen, (std::vector<std::string>{"selectchanged:o1", "selectchanged:o2"}));
    rec.seen.clear();
    // By the expectation below, a false second argument changes the state without notifying.
    o2->Selected(false, false);
    EXPECT_TRUE(rec.seen.empty());
    pm->RemoveNotifier(&rec);
    w.DestroyWindow();
}

}  // namespace

namespace {

TEST_F(TreeTest, SubLayoutsLeaveTheHostWindowsSizeAndFontsAlone) {
    const char* sub = R"(<Window size="800,600" caption="0,0,0,90" roundcorner="9,9">
      <Font id="0" name="黑体" size="30" default="true"/>
      <Font id="7" name="黑体" size="20"/>
      <VerticalLayout name="page"><Label name="p" font="7"/></VerticalLayout></Window>)";
    use_archive({{"Test/Test.xml", R"(<Window size="300,200" caption="0,0,0,30">
        <Font id="0" name="微软雅黑" size="12" default="true"/>
        <VerticalLayout name="root"><Include source="Sub/inc.xml"/><Page/>
        <VerticalLayout name="host"/></VerticalLayout></Window>)"},
                 {"Sub/page.xml", sub},
                 {"Sub/inc.xml", sub}});
    // A page the builder's callback makes while the window's layout is being
    // built, from its own layout without a parent.
    class PageWnd : public Wnd {
    public:
        using Wnd::Wnd;
        // Builds the page with no parent while the window's own layout is still being built. The
        // page's Window attributes must not overwrite the host's.
        CControlUI* CreateControl(const std::string& cls) override {
            if (cls != "Page")
                return nullptr;
            CDialogBuilder b;
            return b.Create("Sub/page.xml", this, &m_pm);
        }
    } w("Test/Test.xml");
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    EXPECT_TRUE(pm->GetErrors().empty()) << pm->GetErrors().front();
    // A page builds its layout and adds it to a container of the window.
    CDialogBuilder b;
    // Built without a parent and added by hand; the next page is built straight into host.
    CControlUI* page = b.Create("Sub/page.xml", &w, pm);
    ASSERT_NE(page, nullptr);
    static_cast<CContainerUI*>(pm->FindControl("host"))->Add(page);
    // And one built straight into its parent.
    CDialogBuilder b2;
    ASSERT_NE(b2.Create("Sub/page.xml", &w, pm, pm->FindControl("host")), nullptr);

    // Size, caption, round corner and default font stay the host's 300 x 200, 30, 0 and 微软雅黑 at
    // 12, even though both pages and the include declare others.
    EXPECT_EQ(pm->GetInitSize().cx, 300);
    EXPECT_EQ(pm->GetInitSize().cy, 200);
    EXPECT_EQ(pm->GetCaptionRect().bottom, 30);
    EXPECT_EQ(pm->GetRoundCorner().cx, 0);
    EXPECT_EQ(pm->GetFont(0).size, 12);
    EXPECT_EQ(pm->GetDefaultFont().face, "微软雅黑");
    // What the window lacks is added for the page's controls.
    EXPECT_EQ(pm->GetFont(7).size, 20);
    // A later DPI change sizes the window from its own layout.
    pm->SetDPI(144);
    // The new size comes from the host's own 300 x 200 times 1.5, not from the pages' 800 x 600.
    EXPECT_EQ(w.GetWindowRect().width(), 450);
    EXPECT_EQ(w.GetWindowRect().height(), 300);
    w.DestroyWindow();
}

TEST_F(TreeTest, SetItemIndexMovesAChildAmongItsSiblings) {
    use_archive({{"Test/Test.xml", R"(<Window size="300,100"><HorizontalLayout name="row">
        <Button name="a" width="50"/><Button name="b" width="50"/><Button name="c" width="50"/>
        </HorizontalLayout></Window>)"}});
    Wnd w("Test/Test.xml");
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    CPaintManagerUI* pm = w.GetPaintManager();
    auto* row = static_cast<CContainerUI*>(pm->FindControl("row"));
    CControlUI* a = pm->FindControl("a");
    CControlUI* c = pm->FindControl("c");
    auto order = [&] {
        std::string s;
        for (int i = 0; i < row->GetCount(); ++i)
            s += row->GetItemAt(i)->GetName();
        return s;
    };
    // Moving c from 2 to 0 shifts a and b up by one place.
    EXPECT_TRUE(row->SetItemIndex(c, 0));
    EXPECT_EQ(order(), "cab");
    pm->LayoutIfNeeded();
    EXPECT_EQ(c->GetPos().left, 0);
    // Each button is 50 wide, so after the new layout c starts at 0 and a at 50.
    EXPECT_EQ(a->GetPos().left, 50);
    EXPECT_TRUE(row->SetItemIndex(c, 2));
    EXPECT_EQ(order(), "abc");
    // Moving a child to the index it already has counts as success and changes nothing.
    EXPECT_TRUE(row->SetItemIndex(a, 0));
    EXPECT_EQ(order(), "abc");
    // Valid indexes are 0 to count - 1: 3 with three children, -1 and a control that is not a
    // child are all refused, and the order stays.
    EXPECT_FALSE(row->SetItemIndex(a, 3));
    EXPECT_FALSE(row->SetItemIndex(a, -1));
    CButtonUI stranger;
    EXPECT_FALSE(row->SetItemIndex(&stranger, 0));
    EXPECT_EQ(order(), "abc");
    w.DestroyWindow();
}

TEST(TextConversion, UiTextIsUtf8AndConvertsUtf16BothWays) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"", ""}, {u"ok 确定", "ok 确定"}, {u"\U0001F600", "\xF0\x9F\x98\x80"},  // surrogate pair
    };
    for (const Case& c : cases) {
        // Each case has to hold in both directions, including the empty string and a character
        // outside the BMP, which needs a surrogate pair in UTF-16.
        EXPECT_EQ(ui_text(c.utf16), c.utf8);
        EXPECT_EQ(ui_text16(c.utf8), c.utf16);
    }
    // Broken input becomes U+FFFD, never dropped bytes or garbage.
    EXPECT_EQ(ui_text(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\uFFFDb");
    // A lone low surrogate becomes one U+FFFD, just as a lone high one does before a following
    // character that is kept.
    EXPECT_EQ(ui_text(std::u16string{char16_t(0xDC00)}), "\uFFFD");
    EXPECT_EQ(ui_text16("a\xFF"
                        "b"),
              u"a\uFFFDb");
    // Each byte of the cut-short three-byte sequence gives its own U+FFFD, two in all.
    EXPECT_EQ(ui_text16("\xE7\xA1"), u"\uFFFD\uFFFD");            // cut short
    // An overlong two-byte form is refused byte by byte, giving two replacements, not a slash.
    EXPECT_EQ(ui_text16("\xC0\xAF"), u"\uFFFD\uFFFD");            // overlong
    // Surrogates encoded in UTF-8 are refused, one U+FFFD for each of the three bytes.
    EXPECT_EQ(ui_text16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
}

}  // namespace
