// The window base and the common dialogs, built from the program's own skin
// (packed here with the test password), headless.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/ui/desktop_openers.h"
#include "tests/ui/ui_test_support.h"
#include "utilities/util/program_config.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/small_dialogs.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/url_open.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;

namespace {

class DialogTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        std::string path = uitest::temp_dir() + "/program-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        dpi_global = 96;
        main_wnd_hwnd = kNoWindow;
    }
};

CWindowWnd* the_tip() {
    auto found = CWindowWnd::FindWindowsByClass("TipWnd");
    return found.empty() ? nullptr : CWindowWnd::FromHandle(found.front());
}

// Runs action on the open tip box from inside its modal loop.
void when_tip_opens(std::function<void(CWindowWnd*)> action) {
    MessageLoop::instance().PostTask([action] {
        CWindowWnd* tip = the_tip();
        ASSERT_NE(tip, nullptr);
        EXPECT_TRUE(tip->GetPaintManager()->GetErrors().empty());
        action(tip);
    });
}

TEST_F(DialogTest, ShowTipResultsByHowTheBoxWasClosed) {
    struct Case {
        const char* how;
        std::function<void(CWindowWnd*)> close;
        int result;
    } cases[] = {
        {"ok", [](CWindowWnd* t) { EXPECT_TRUE(uitest::click(t, "ok_btn")); }, 1},
        {"cancel", [](CWindowWnd* t) { EXPECT_TRUE(uitest::click(t, "cansel_btn")); }, 2},
        {"close button", [](CWindowWnd* t) { EXPECT_TRUE(uitest::click(t, "close_btn")); }, 5},
        {"another close", [](CWindowWnd* t) { t->PostMessage(WM_CLOSE, 9); }, 9},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.how);
        when_tip_opens(k.close);
        EXPECT_EQ(
            show_tip(true, true, kNoWindow, false, nullptr, u"确定要退出吗？", "确定", "取消"),
            k.result);
        EXPECT_EQ(the_tip(), nullptr);
    }
}

TEST_F(DialogTest, ShowTipContentFlagsOptionAndOwner) {
    // The owner is disabled while the box runs, and enabled afterwards.
    class Owner : public CWindowWnd {
        std::string GetWindowClassName() const override { return "MainWnd"; }
    } owner;
    main_wnd_hwnd = owner.Create(kNoWindow, "", 0, 0);
    bool ticked = false;
    when_tip_opens([&](CWindowWnd* t) {
        EXPECT_FALSE(owner.IsWindowEnabled());
        CPaintManagerUI* pm = t->GetPaintManager();
        EXPECT_EQ(pm->FindControl("ok_btn")->GetText(), "好的");
        EXPECT_EQ(pm->FindControl("cansel_btn")->GetText(), "不关闭");
        EXPECT_TRUE(pm->FindControl("tip_option")->IsVisible());
        EXPECT_EQ(pm->FindControl("tip_info")->GetText(), "短");
        EXPECT_TRUE(uitest::click(t, "tip_option"));
        EXPECT_TRUE(uitest::click(t, "ok_btn"));
    });
    EXPECT_EQ(show_tip(true, true, kNoWindow, true, &ticked, u"短", "好的", "不关闭"), 1);
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(owner.IsWindowEnabled());

    // Both buttons hidden: only the close button remains; the option box is
    // hidden and its state not reported without a place for it.
    when_tip_opens([&](CWindowWnd* t) {
        CPaintManagerUI* pm = t->GetPaintManager();
        EXPECT_FALSE(pm->FindControl("ok_btn")->IsVisible());
        EXPECT_FALSE(pm->FindControl("cansel_btn")->IsVisible());
        EXPECT_FALSE(pm->FindControl("tip_option")->IsVisible());
        EXPECT_TRUE(uitest::click(t, "close_btn"));
    });
    EXPECT_EQ(show_tip(false, false, kNoWindow, false, nullptr, u"x", "确定", "取消"), 5);
    owner.DestroyWindow();
}

TEST_F(DialogTest, TipTextWiderThanItsControlIsLeftAligned) {
    struct Case {
        std::u16string text;
        bool centred;
    } cases[] = {
        {u"启动程序失败！", true},
        {u"检查到游戏进程已开启，为了更好的加速效果，将帮您把游戏进程关闭!", false},
    };
    for (int dpi : {96, 144}) {
        dpi_global = dpi;
        for (const Case& k : cases) {
            when_tip_opens([&](CWindowWnd* t) {
                auto* info = static_cast<CLabelUI*>(t->GetPaintManager()->FindControl("tip_info"));
                EXPECT_EQ((info->GetTextStyle() & DT_CENTER) != 0, k.centred) << dpi;
                t->PostMessage(WM_CLOSE, 0);
            });
            show_tip(true, false, kNoWindow, false, nullptr, k.text, "确定", "取消");
        }
    }
}

// An address a link could not open is given whole on one line where the
// screen holds it: the tip grows past its own width for it (the second
// address breaks in a tip of 420). One longer than the screen still shows
// whole, broken over lines within the screen; prose keeps the tip's own
// width (the tip grows taller for it first).
TEST_F(DialogTest, TipGrowsToHoldAnAddressOnOneLine) {
    const std::string shorter = "https://www.example.com/center/notice/2";
    const std::string longer = "https://www.vestorila-example.com/center/notice/20261216";
    const std::string huge = "https://www.example.com/" + std::string(400, 'a');
    const std::u16string prose = u"检查到游戏进程已开启，为了更好的加速效果，将帮您把游戏进程关闭!";
    struct Case {
        std::u16string text;
        std::string address;  // the line to hold on one line; none for prose
        bool one_line;
    } cases[] = {
        {link_not_opened_text(shorter), shorter, true},
        {link_not_opened_text(longer), longer, true},
        {link_not_opened_text(huge), huge, false},
        {prose, "", false},
    };
    for (int dpi : {96, 144}) {
        dpi_global = dpi;
        for (const Case& k : cases) {
            SCOPED_TRACE(std::to_string(dpi) + " " + k.address);
            when_tip_opens([&](CWindowWnd* t) {
                CPaintManagerUI* pm = t->GetPaintManager();
                auto* info = static_cast<CLabelUI*>(pm->FindControl("tip_info"));
                const FontSpec font = pm->GetFont(info->GetFont());
                const Rect box = info->TextRect();
                const int width = t->GetWindowRect().width();
                EXPECT_TRUE(info->TextFits());
                EXPECT_LE(width, 1920 - pm->Scale(48) + 1);
                if (k.address.empty()) {
                    EXPECT_EQ(width, pm->Scale(420));
                } else {
                    // Drawn into its box with the label's word wrapping, the
                    // address takes one line's height, or more than one.
                    const int single = measure_text(k.address, font).cy;
                    const int wrapped =
                        measure_text(k.address, font, info->GetTextStyle() | DT_WORDBREAK,
                                     box.width())
                            .cy;
                    EXPECT_EQ(wrapped == single, k.one_line) << wrapped << " " << single;
                }
                t->PostMessage(WM_CLOSE, 0);
            });
            show_tip(true, false, kNoWindow, false, nullptr, k.text, "确定", "取消");
        }
    }
    dpi_global = 96;
}

// An address wider than the screen makes the tip as wide as the screen lets
// it be (its work area less 48 units) and breaks there: a 213-character one
// in three lines at most, never over the lines of the narrowest tip.
TEST_F(DialogTest, AnAddressWiderThanTheScreenBreaksAtTheWidestTip) {
    std::string address = "https://www.vestorila-example.com/center/notice/20261216?from=";
    for (int i = 0; address.size() < 213; ++i)
        address += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    ASSERT_EQ(address.size(), 213u);
    for (int dpi : {96, 144}) {
        dpi_global = dpi;
        SCOPED_TRACE(dpi);
        bool seen = false;
        when_tip_opens([&](CWindowWnd* t) {
            seen = true;
            CPaintManagerUI* pm = t->GetPaintManager();
            auto* info = static_cast<CLabelUI*>(pm->FindControl("tip_info"));
            const FontSpec font = pm->GetFont(info->GetFont());
            const Rect box = info->TextRect();
            const int widest = 1920 - pm->Scale(48);
            const int width = t->GetWindowRect().width();
            const int single = measure_text(address, font).cy;
            const int wrapped =
                measure_text(address, font, info->GetTextStyle() | DT_WORDBREAK, box.width()).cy;
            EXPECT_TRUE(info->TextFits());
            EXPECT_LE(wrapped, 3 * single) << "a tip " << width << " wide";
            // Wider than the screen holds (at any scale of this case): the
            // tip takes the whole width it may have.
            if (measure_text(address, font).cx > box.width())
                EXPECT_GE(width, widest - 1);
            EXPECT_LE(width, widest + 1);
            t->PostMessage(WM_CLOSE, 0);
        });
        show_tip(true, false, kNoWindow, false, nullptr, link_not_opened_text(address), "确定",
                 "取消");
        EXPECT_TRUE(seen);
    }
    dpi_global = 96;
}

TEST_F(DialogTest, ShowTipFromAnotherThreadRunsOnTheInterfaceThread) {
    auto& loop = MessageLoop::instance();
    std::atomic<int> result{-1};
    std::thread::id box_thread;
    // Waits on the interface thread for the box, then answers it.
    std::function<void()> answer = [&] {
        CWindowWnd* tip = the_tip();
        if (tip == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            loop.PostTask(answer);
            return;
        }
        box_thread = std::this_thread::get_id();
        EXPECT_TRUE(uitest::click(tip, "cansel_btn"));
    };
    loop.PostTask(answer);
    std::thread asker([&] {
        result = show_tip(true, true, kNoWindow, false, nullptr, u"更新？", "更新", "取消");
        loop.Wake();
    });
    loop.RunUntil([&] { return result.load() != -1; });
    asker.join();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(box_thread, std::this_thread::get_id());
}

// A window of the program with the DPI buttons.
class DpiWnd : public WndDPI {
public:
    std::string GetWindowClassName() const override { return "DpiWnd"; }
    std::string GetSkinFile() const override { return "DpiWnd/DpiWnd.xml"; }
    void InitWindow() override { m_pm.SetDPI(dpi_global); }
    void OnDPIChanged() override { ++changed; }
    int changed = 0;
};

TEST_F(DialogTest, DpiButtonsRescaleOneWindowAndDpiChangesAreRemembered) {
    uitest::use_archive({{"DpiWnd/DpiWnd.xml", R"(<Window size="200,100"><HorizontalLayout>
        <Button name="DPI144" width="50"/><Button name="DPI96" width="50"/>
        <Button name="other" width="50"/></HorizontalLayout></Window>)"}});
    DpiWnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    EXPECT_EQ(w.GetWindowRect().width(), 200);
    ASSERT_TRUE(uitest::click(&w, "DPI144"));
    EXPECT_EQ(w.GetPaintManager()->GetDPI(), 144);
    EXPECT_EQ(w.GetWindowRect().width(), 300);
    EXPECT_EQ(dpi_global, 96);  // the window's own scale only
    EXPECT_EQ(w.changed, 0);
    ASSERT_TRUE(uitest::click(&w, "other"));
    EXPECT_EQ(w.GetPaintManager()->GetDPI(), 144);

    // Moved to a screen of 120 DPI: the new DPI is kept for later windows.
    Rect suggested{100, 50, 350, 175};
    w.SendMessage(WM_DPICHANGED, (120 << 16) | 120, reinterpret_cast<std::int64_t>(&suggested));
    EXPECT_EQ(dpi_global, 120);
    EXPECT_EQ(w.GetPaintManager()->GetDPI(), 120);
    EXPECT_EQ(w.GetWindowRect(), suggested);
    EXPECT_EQ(w.changed, 1);
    DpiWnd later;
    ASSERT_NE(later.Create(kNoWindow, "", 0, 0), kNoWindow);
    EXPECT_EQ(later.GetPaintManager()->GetDPI(), 120);
    EXPECT_EQ(later.GetWindowRect().width(), 250);
    later.DestroyWindow();
    // A suggested place past the screen's right edge (1920 without a
    // display): the window is moved in.
    Rect past{1800, 50, 2050, 175};
    w.SendMessage(WM_DPICHANGED, (120 << 16) | 120, reinterpret_cast<std::int64_t>(&past));
    EXPECT_EQ(w.GetWindowRect(), (Rect{1670, 50, 1920, 175}));
    w.DestroyWindow();
}

TEST_F(DialogTest, AboutWindowShowsItsLinksOnlyWithAWebSite) {
    for (const char* site : {"https://www.example.com/", ""}) {
        SCOPED_TRACE(site);
        if (*site != '\0')
            setenv("VESTORILA_SITE_URL", site, 1);
        else
            unsetenv("VESTORILA_SITE_URL");
        util::reload_program_settings();
        AboutWnd about("2.3.1");
        ASSERT_NE(about.Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
        EXPECT_EQ(AboutWnd::site_url(), site);
        for (const char* name : {"domain_btn", "company_btn"})
            EXPECT_EQ(about.GetPaintManager()->FindControl(name)->IsVisible(), *site != '\0')
                << name;
        about.DestroyWindow();
    }
    unsetenv("VESTORILA_SITE_URL");
    util::reload_program_settings();
}

// Every link the client opens outside goes to the desktop's opener, here a
// stand-in xdg-open with no handler registered, with its exact address and
// no tip; on a desktop without any opener it gives its address in a tip over
// the window it was clicked in. About's two links, an advertisement whose
// action opens its page outside (the home page's banner, the pop-up), through
// the opener the program gives AdMgr, and a notice's link.
TEST_F(DialogTest, LinksReachTheDesktopsOpenerElseGiveTheirAddress) {
    const std::string site = "https://www.example.com/about?from=client&x=$(id);y=`id`";
    setenv("VESTORILA_SITE_URL", site.c_str(), 1);
    util::reload_program_settings();
    AboutWnd about("2.3.1");
    ASSERT_NE(about.Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
    core::AdMgr ads(uitest::temp_dir() + "/ad");
    ads.open_url = open_ad_link;
    core::AdUnit ad;
    ad.action_type = 2;
    ad.url = "https://ads.example.com/landing?id=7";
    const std::string notice = "https://www.example.com/center/notice/1?a='b'|c";
    struct Case {
        const char* what;
        std::function<void()> click;
        std::string address;
    } cases[] = {
        {"domain_btn", [&] { EXPECT_TRUE(uitest::click(&about, "domain_btn")); }, site},
        {"company_btn", [&] { EXPECT_TRUE(uitest::click(&about, "company_btn")); }, site},
        {"advertisement",
         [&] { ads.ad_action(static_cast<core::WindowHandle>(about.GetHWND()), ad); }, ad.url},
        {"notice", [&] { open_notice_link(about.GetHWND(), notice); }, notice},
    };
    for (const bool with_opener : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (with_opener ? ", xdg-open" : ", no opener"));
            uitest::StandInDesktop desktop(uitest::temp_dir() + "/desktop");
            if (with_opener)
                desktop.add("xdg-open", 0);
            // Any tip is closed as it opens, and what it said kept.
            std::vector<std::string> shown;
            bool over_about = true;
            bool clicked = false;
            std::function<void()> watch = [&] {
                if (clicked)
                    return;
                if (CWindowWnd* tip = the_tip()) {
                    shown.push_back(tip->GetPaintManager()->FindControl("tip_info")->GetText());
                    over_about = over_about && tip->GetOwner() == about.GetHWND();
                    EXPECT_TRUE(uitest::click(tip, "ok_btn"));
                }
                MessageLoop::instance().PostTask(watch);
            };
            MessageLoop::instance().PostTask(watch);
            c.click();
            clicked = true;
            MessageLoop::instance().Pump();
            EXPECT_EQ(desktop.args_of("xdg-open"), with_opener ? c.address + "\n" : "");
            EXPECT_EQ(shown, with_opener
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{
                                       "无法打开链接，请在浏览器中打开以下地址：\n" + c.address});
            EXPECT_TRUE(over_about);
            EXPECT_EQ(the_tip(), nullptr);
        }
    }
    about.DestroyWindow();
    unsetenv("VESTORILA_SITE_URL");
    util::reload_program_settings();
}

TEST_F(DialogTest, AboutWindowShowsTheVersionAndClosesWithOne) {
    AboutWnd about("2.3.1");
    ASSERT_NE(about.Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
    CPaintManagerUI* pm = about.GetPaintManager();
    EXPECT_TRUE(pm->GetErrors().empty());
    EXPECT_EQ(pm->FindControl("version_lable")->GetText(), "版本：2.3.1");
    for (const char* name : {"close_btn", "domain_btn", "company_btn"}) {
        EXPECT_NE(pm->FindControl(name), nullptr) << name;
    }
    MessageLoop::instance().PostTask([&] { EXPECT_TRUE(uitest::click(&about, "close_btn")); });
    EXPECT_EQ(about.ShowModal(), 1);

    // A long version is cut to 99 characters.
    AboutWnd long_one(std::string(200, '9'));
    ASSERT_NE(long_one.Create(kNoWindow, "", 0, 0), kNoWindow);
    EXPECT_EQ(utf8_length(long_one.GetPaintManager()->FindControl("version_lable")->GetText()),
              99u);
    long_one.DestroyWindow();
}

TEST_F(DialogTest, TextWidthMeasuresWithoutADisplay) {
    int short_w = text_width(u"12", u"黑体", 50);
    int long_w = text_width(u"1234", u"黑体", 50);
    EXPECT_GT(short_w, 20);
    EXPECT_NEAR(long_w, 2 * short_w, 2);
    EXPECT_EQ(text_width(u"", u"黑体", 50), 0);
}

struct Record : core::MessagePayload {
    static std::atomic<int> live;
    int value;
    explicit Record(int v) : value(v) { ++live; }
    ~Record() override { --live; }
};
std::atomic<int> Record::live{0};

TEST_F(DialogTest, EngineControllerPostsReachTheMainWindowOrFreeTheirRecord) {
    MainWndPoster poster;
    // No main window yet.
    EXPECT_FALSE(poster.post(WM_USER + 8126, 0, std::make_unique<Record>(1)));
    EXPECT_EQ(Record::live, 0);

    class Main : public CWindowWnd {
    public:
        std::string GetWindowClassName() const override { return "MainWnd"; }
        std::int64_t HandleMessage(std::uint32_t m, std::int64_t w, std::int64_t l) override {
            if (m == WM_USER + 8126) {
                auto rec = take_core_payload(TakePayload());
                auto* r = dynamic_cast<Record*>(rec.get());
                got.push_back(r != nullptr ? r->value : -1);
            }
            return CWindowWnd::HandleMessage(m, w, l);
        }
        std::vector<int> got;
    } main;
    main_wnd_hwnd = main.Create(kNoWindow, "", 0, 0);
    std::thread worker(
        [&] { EXPECT_TRUE(poster.post(WM_USER + 8126, 0, std::make_unique<Record>(2))); });
    worker.join();
    MessageLoop::instance().Pump();
    EXPECT_EQ(main.got, std::vector<int>{2});
    EXPECT_EQ(Record::live, 0);
    main.DestroyWindow();
    EXPECT_FALSE(poster.post(WM_USER + 8126, 0, std::make_unique<Record>(3)));
    EXPECT_EQ(Record::live, 0);
}

}  // namespace
