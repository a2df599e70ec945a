// The home, games and tools pages headless on the program's skin: each page
// is hosted in a window of the main window's layout, with stub game cards
// (a plain control whose user data names the bound game) and the main
// window's actions recorded.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/picture_fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/ui_test_support.h"
#include "uikit/ui_container.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/installed_game_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/ui/baozangframent.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/shouyeframent.h"
#include "vestorila/ui/wnd_globals.h"
#include "vestorila/ui/youxiexframent.h"
#include "vestorila/ui/youxiframent.h"

using namespace uikit;

namespace {

// A window of the main window's layout that hosts one page in the main
// window's page area.
class HostWnd : public WindowImplBase {
public:
    // The factory is called only from InitWindow, which runs while Create is building the window,
    // so anything the factory captures by reference must live until Create returns.
    explicit HostWnd(std::function<CControlUI*(CPaintManagerUI*)> make) : make_(std::move(make)) {}
    std::string GetWindowClassName() const override { return "PagesHost"; }
    std::string GetSkinFile() const override { return "MainWnd/MainWnd.xml"; }
    void InitWindow() override {
        // The page area comes from the main window's skin. ASSERT_NE only returns from InitWindow,
        // so a missing area leaves page_ null and the factory uncalled.
        auto* area = dynamic_cast<CContainerUI*>(m_pm.FindControl("main_wnd_right_bottom"));
        ASSERT_NE(area, nullptr);
        page_ = make_(&m_pm);
        area->Add(page_);
    }
    CControlUI* page_ = nullptr;

private:
    std::function<CControlUI*(CPaintManagerUI*)> make_;
};

// The test program's log, read back for the repair's failure record.
std::string log_path() {
    // The static is initialised on the first call only, so logging is set up in the temp folder
    // once per process and every later call returns the same path.
    static std::string path = [] {
        const std::string dir = uitest::temp_dir();
        init_log(dir, kMainProgramLog);
        return dir + "/" + kMainProgramLog.file_name;
    }();
    return path;
}

// Returns the whole log as one string. A log that cannot be opened reads as empty.
std::string read_log() {
    std::ifstream in(log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the minimal record the pages need: the id and a name of the form "game<id>". It also
// builds id 99, which the catalogue lacks.
model::GameInfo game(int id) {
    model::GameInfo g;
    g.game_id = id;
    g.name = "game" + std::to_string(id);
    return g;
}

class PagesTest : public uitest::HeadlessTest {
protected:
    // SetUp also runs again inside several tests after their own TearDown, to start over. It
    // replaces the store, the ad manager and most services, but it does not clear the recording
    // vectors or acc_.
    void SetUp() override {
        HeadlessTest::SetUp();
        // The variable is set before the settings are reloaded, so the reload can see it.
        setenv("VESTORILA_DATA_FILE_KEY", "pages-test-key-for-the-file", 1);
        util::reload_program_settings();
        std::string path = uitest::temp_dir() + "/pages-skin.zip";
        std::string error;
        // The skin folders are packed into one archive once per process, while each SetUp installs
        // that archive again. If packing fails, packed stays false and the next SetUp tries again.
        static bool packed = false;
        if (!packed) {
            ASSERT_TRUE(
                pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
                << error;
            packed = true;
        }
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));

        // The counter gives each SetUp its own folder (pages1, pages2, …). A test that restarts
        // therefore gets a store with no saved library and an ad manager with no ads.
        static int n = 0;
        dir_ = uitest::temp_dir() + "/pages" + std::to_string(++n);
        mkdir(dir_.c_str(), 0700);
        mkdir((dir_ + "/ad").c_str(), 0700);
        // The store gets its folder through a callback and a fixed time value, so its results do
        // not depend on the real clock.
        store_ = std::make_unique<core::UserDataStore>([this] { return dir_; },
                                                       [] { return 1'800'000'000'000ULL; });
        ads_ = std::make_unique<core::AdMgr>(dir_ + "/ad");
        // Ids 1 to 12 sit at indexes 0 to 11, which is the mapping g() relies on.
        for (int id = 1; id <= 12; ++id)
            catalogue_.mobile_game_info.push_back(game(id));

        // Each service the page calls is wired to a recorder or a stub, and the tests assert on
        // what was recorded.
        s_.store = store_.get();
        s_.ads = ads_.get();
        s_.acc = &acc_;
        s_.catalogue = [this]() -> const model::GameConfig& { return catalogue_; };
        s_.installed_games = [this] { return installed_; };
        s_.start_scan = [this](std::uint32_t msg) { scans.push_back(msg); };
        // Each card made is logged by kind, so a test can count cards by comparing kinds.size().
        // Home cards are 236 high and all other kinds 300.
        s_.make_card = [this](int kind) {
            kinds.push_back(kind);
            auto* c = new CControlUI();
            c->SetFixedWidth(176);
            c->SetFixedHeight(kind == kCardHome ? 236 : 300);
            c->SetBkColor(0xFF1C1E36);
            return c;
        };
        // The bound game's id is written into the card's user data, with "-" for no game. cards()
        // reads the ids back from there.
        s_.bind_card = [](CControlUI* card, const model::GameInfo* g) {
            card->SetUserData(g != nullptr ? std::to_string(g->game_id) : "-");
        };
        // Every timer id is recorded, but a real timer is armed only while a host exists. open()
        // assigns host_ before Create, so timers set during init are real.
        s_.set_timer = [this](unsigned id, unsigned ms) {
            timers.push_back(id);
            if (host_)
                host_->SetTimer(id, ms);
        };
        s_.ad_action = [this](const core::AdUnit& ad) { ad_actions.push_back(ad.url); };
        // Encodes a call as count*10+mode; for example, two games in mode 0 give 20. The encoding
        // is unambiguous only while mode is below 10.
        s_.show_game_list = [this](std::vector<const model::GameInfo*> games, int mode) {
            shown_lists.push_back(games.size() * 10 + static_cast<std::size_t>(mode));
        };
        s_.switch_page = [this](int page, bool) { calls.push_back("page" + std::to_string(page)); };
        s_.show_recharge = [this] { calls.push_back("recharge"); };
        s_.show_ke_fu = [this] { calls.push_back("kefu"); };
        s_.show_settings = [this] { calls.push_back("settings"); };
        s_.show_about = [this] { calls.push_back("about"); };
        s_.show_feed_back = [this] { calls.push_back("feedback"); };
        // Besides recording the call, this clears the manager's current game, as the stop would.
        s_.stop_acc_game = [this] {
            calls.push_back("stop");
            acc_.reset_acc_game();
        };
        // Records the text and whether a cancel button was offered, and returns answer. The repair
        // tests treat 1 as confirmation.
        s_.tip = [this](const std::u16string& text, const std::string&, const std::string&,
                        bool show_cancel) {
            tips.push_back(text);
            tip_cancel.push_back(show_cancel);
            return answer;
        };
        s_.tools_dir = [this] { return dir_; };
        s_.is_64bit = [] { return true; };
        // The tool is not run here. The completion is held in pending_tool, and a test finishes
        // the "run" by calling it with an exit code.
        s_.run_repair_tool = [this](const std::string& tool, std::function<void(int)> done) {
            tools.push_back(tool);
            pending_tool = std::move(done);
        };
    }

    // The host check matters because tests that restart call TearDown themselves and gtest calls
    // it again at the end. Resetting the loop keeps messages posted for a destroyed window from
    // reaching the next one.
    void TearDown() override {
        if (host_ && host_->IsAlive())
            host_->DestroyWindow();
        host_.reset();
        MessageLoop::instance().Reset();
        HeadlessTest::TearDown();
    }

    // The factory writes the local page through its reference during Create. init therefore runs
    // only after the page is inside the window, and any skin errors reported by the paint manager
    // become failures.
    template <class Page>
    Page& open() {
        Page* page = nullptr;
        host_ = std::make_unique<HostWnd>([&page](CPaintManagerUI*) {
            page = new Page();
            return page;
        });
        // The page is initialised once it is part of the window, as the main
        // window does.
        host_->Create(kNoWindow, "", WS_VISIBLE, 0);
        EXPECT_NE(page, nullptr);
        page->init(s_, host_->GetPaintManager());
        host_->GetPaintManager()->LayoutIfNeeded();
        for (const auto& e : host_->GetPaintManager()->GetErrors())
            ADD_FAILURE() << e;
        return *page;
    }
    CControlUI* find(const std::string& name) {
        return host_->GetPaintManager()->FindControl(name);
    }
    // Layout runs first so that sizes and scroll ranges are current. The loop then drains every
    // queued task until Pump reports that nothing ran.
    void pump() {
        host_->GetPaintManager()->LayoutIfNeeded();
        while (MessageLoop::instance().Pump()) {
        }
    }
    // Pumping afterwards lets any work the handler posted finish before the test checks its
    // effects.
    void click(const std::string& name) {
        CControlUI* c = find(name);
        ASSERT_NE(c, nullptr) << name;
        host_->GetPaintManager()->SendNotify(c, "click");
        pump();
    }
    // The message goes through the host's queue, and pumping delivers it to the page's handler
    // before the caller asserts.
    void post(std::uint32_t msg) {
        host_->PostMessage(msg);
        pump();
    }
    // The ids the home page's cards show, "-" for the card without a game.
    std::string cards(ShouYeFrament& page) {
        std::string out;
        for (int i = 0; i < page.container()->GetCount(); ++i)
            out += (i ? "," : "") + page.container()->GetItemAt(i)->GetUserData();
        return out;
    }
    // Lists the library's ids in the page's own order, which can be longer than the cards shown.
    std::string library(const ShouYeFrament& page) {
        std::string out;
        for (std::size_t i = 0; i < page.my_games.size(); ++i)
            out += (i ? "," : "") + std::to_string(page.my_games[i]->game_id);
        return out;
    }
    // Valid for ids 1 to 12 only.
    const model::GameInfo& g(int id) { return catalogue_.mobile_game_info[id - 1]; }
    // With only the game given, the game becomes current; the repair tests call this state
    // "starting".
    void make_current(int id) { acc_.set_acc_game(g(id), nullptr, std::nullopt, ""); }
    // Builds one group of n units, each with a small real PNG written at the unit's local picture
    // path so the manager's check can pass. It then waits up to 60 seconds for those checks.
    void add_ads(int n) {
        core::AdGroup group;
        group.ad_type = "game_acc_ad";
        for (int i = 0; i < n; ++i) {
            core::AdUnit u;
            u.image_url = "https://ads.test/a" + std::to_string(i) + ".png";
            u.url = "https://ads.test/" + std::to_string(i);
            u.action_type = 2;
            // A picture (offered once it decodes).
            std::ofstream(ads_->get_ad_img_path(u.image_url), std::ios::binary)
                << pictures::png(56, 13);
            group.ad_unit_list.push_back(u);
        }
        ads_->update_ad({group});
        ASSERT_TRUE(ads_->wait_checked(std::chrono::seconds(60)));
    }

    std::string dir_;
    std::unique_ptr<core::UserDataStore> store_;
    std::unique_ptr<core::AdMgr> ads_;
    core::AccGameMgr acc_;
    model::GameConfig catalogue_;
    std::vector<const model::GameInfo*> installed_;
    PageServices s_;
    std::unique_ptr<HostWnd> host_;

    // Recorders filled by the services above. SetUp keeps them, so tests that restart clear them
    // themselves.
    std::vector<std::uint32_t> scans;
    std::vector<int> kinds;
    std::vector<unsigned> timers;
    std::vector<std::string> ad_actions, calls, tools;
    std::vector<std::size_t> shown_lists;
    std::vector<std::u16string> tips;
    std::vector<bool> tip_cancel;
    // The value the tip service returns. The default of 1 confirms.
    int answer = 1;
    std::function<void(int)> pending_tool;
};

// ---- home page: banner -------------------------------------------------

TEST_F(PagesTest, BannerCyclesEveryFiveSecondsAndLeftWrapsToTheLast) {
    // With two ads the page arms exactly one carousel timer. Each period moves the index 0→1→0,
    // wrapping past the last unit.
    add_ads(2);
    ShouYeFrament& page = open<ShouYeFrament>();
    ASSERT_EQ(page.ad_units().size(), 2u);
    EXPECT_EQ(timers, std::vector<unsigned>{kAdCarouselTimer});
    CControlUI* banner = find("ad_btn");
    EXPECT_EQ(banner->GetBkImage(), page.ad_units()[0].image_url);

    // Advancing the test clock by one period fires the timer, and pump runs its handler.
    clock_.advance(kAdCarouselMs);
    pump();
    EXPECT_EQ(page.ad_index(), 1u);
    EXPECT_EQ(banner->GetBkImage(), page.ad_units()[1].image_url);
    clock_.advance(kAdCarouselMs);
    pump();
    EXPECT_EQ(page.ad_index(), 0u);

    click("ad_left_btn");  // on the first: the last one
    EXPECT_EQ(page.ad_index(), 1u);
    EXPECT_EQ(banner->GetBkImage(), page.ad_units()[1].image_url);
    // At the last unit the right arrow wraps to the first, mirroring the left arrow.
    click("ad_right_btn");
    EXPECT_EQ(page.ad_index(), 0u);
    // Clicking the banner passes the unit shown (index 0) to ad_action.
    click("ad_btn");
    EXPECT_EQ(ad_actions, std::vector<std::string>{"https://ads.test/0"});
}

// A single ad arms no timer, and the arrows keep index 0. After the restart the new data folder
// has no ads, so the layout's own picture stays and clicks do nothing.
TEST_F(PagesTest, OneAdArmsNoTimerAndNoAdKeepsTheLayoutsBanner) {
    add_ads(1);
    ShouYeFrament& one = open<ShouYeFrament>();
    EXPECT_TRUE(timers.empty());
    click("ad_right_btn");
    EXPECT_EQ(one.ad_index(), 0u);
    EXPECT_EQ(find("ad_btn")->GetBkImage(), one.ad_units()[0].image_url);
    // Restarting inside the test replaces the window, the data folder and the ad manager.
    TearDown();
    SetUp();

    open<ShouYeFrament>();
    EXPECT_TRUE(timers.empty());
    EXPECT_EQ(find("ad_btn")->GetBkImage(), "MainWnd/ad_default.png");
    click("ad_left_btn");
    click("ad_btn");
    EXPECT_TRUE(ad_actions.empty());
}

// A banner picture removed meanwhile (refused as too slow to decode, say)
// leaves the turn; with none left the banner shows the layout's own picture,
// never a blank box. A kept picture whose check passes after the page opened
// joins the turn.
TEST_F(PagesTest, BannerDropsRemovedPicturesAndShowsTheLayoutsWithNone) {
    const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    std::filesystem::create_directories(dir);
    // The banner's pixels as the page paints them (written beside the tests
    // for a look).
    auto banner_pixels = [&](const std::string& name) {
        CPaintManagerUI* pm = host_->GetPaintManager();
        pm->LayoutIfNeeded();
        cairo_surface_t* s = pm->RenderToSurface();
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return std::vector<std::uint32_t>{};
        cairo_surface_write_to_png(s, (dir + "/" + name + ".png").c_str());
        const Rect r = find("ad_btn")->GetPos();
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        std::vector<std::uint32_t> px;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                px.push_back(reinterpret_cast<const std::uint32_t*>(data + y * stride)[x]);
        cairo_surface_destroy(s);
        return px;
    };
    open<ShouYeFrament>();
    // The reference: the banner with no ads, showing the layout's picture.
    const std::vector<std::uint32_t> layouts = banner_pixels("home-banner-default-96");
    ASSERT_FALSE(layouts.empty());
    TearDown();
    SetUp();

    add_ads(2);
    // Whole pictures, red: the banner shows them.
    for (const core::AdUnit& u : ads_->get_ad("game_acc_ad")) {
        cairo_surface_t* red = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 160);
        cairo_t* cr = cairo_create(red);
        cairo_set_source_rgb(cr, 0.9, 0.1, 0.1);
        cairo_paint(cr);
        cairo_destroy(cr);
        ASSERT_EQ(cairo_surface_write_to_png(red, u.image_url.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(red);
    }
    ShouYeFrament& page = open<ShouYeFrament>();
    ASSERT_EQ(page.ad_units().size(), 2u);
    const std::vector<std::uint32_t> shown = banner_pixels("home-banner-picture-96");
    EXPECT_NE(shown, layouts);

    // Deleting the second file makes the next carousel tick drop it, leaving one unit in the turn.
    std::filesystem::remove(page.ad_units()[1].image_url);
    clock_.advance(kAdCarouselMs);
    pump();
    ASSERT_EQ(page.ad_units().size(), 1u) << "the removed picture stayed in the turn";
    EXPECT_EQ(find("ad_btn")->GetBkImage(), page.ad_units()[0].image_url);
    // Deleting the last file empties the turn. The banner then falls back to the default image,
    // and its pixels must equal the reference taken before.
    std::filesystem::remove(page.ad_units()[0].image_url);
    clock_.advance(kAdCarouselMs);
    pump();
    EXPECT_TRUE(page.ad_units().empty());
    EXPECT_EQ(find("ad_btn")->GetBkImage(), "MainWnd/ad_default.png");
    EXPECT_EQ(banner_pixels("home-banner-all-removed-96"), layouts)
        << "the banner with every picture removed is not the layout's";
    click("ad_btn");
    EXPECT_TRUE(ad_actions.empty());

    // Pictures whose check passes after the page opened: they join, and
    // the turn starts.
    TearDown();
    SetUp();
    // The earlier open with two ads recorded the carousel timer, and SetUp keeps the recorder, so
    // it is emptied here.
    timers.clear();
    ShouYeFrament& later = open<ShouYeFrament>();
    EXPECT_TRUE(later.ad_units().empty());
    EXPECT_TRUE(timers.empty());
    // These ads arrive after the page opened. The page picks them up only when the posted message
    // is handled, and only then does it arm the timer.
    add_ads(2);
    post(core::WM_AD_PICTURES_CHANGED);
    ASSERT_EQ(later.ad_units().size(), 2u);
    EXPECT_EQ(find("ad_btn")->GetBkImage(), later.ad_units()[0].image_url);
    EXPECT_EQ(timers, std::vector<unsigned>{kAdCarouselTimer});
}

TEST_F(PagesTest, HoveringTheBannerShowsItsArrows) {
    open<ShouYeFrament>();
    // Entering the banner shows both arrows and leaving hides them. Entering vip_btn swaps the
    // panel's background to its hot image.
    host_->GetPaintManager()->SendNotify(find("ad_btn"), "mouseenter");
    EXPECT_TRUE(find("ad_left_btn")->IsVisible());
    EXPECT_TRUE(find("ad_right_btn")->IsVisible());
    host_->GetPaintManager()->SendNotify(find("ad_btn"), "mouseleave");
    EXPECT_FALSE(find("ad_left_btn")->IsVisible());
    host_->GetPaintManager()->SendNotify(find("vip_btn"), "mouseenter");
    EXPECT_EQ(find("vip_panel")->GetBkImage(), "MainWnd/vip_bk_hot.png");
}

// ---- home page: library ------------------------------------------------

TEST_F(PagesTest, EmptyLibraryShowsTheEmptyPanelAndOneGameOneCardAndTheEmptyCard) {
    // Opening with an empty library requests a scan tagged with the changed message and shows the
    // empty panel instead of the card container.
    ShouYeFrament& page = open<ShouYeFrament>();
    EXPECT_EQ(scans, std::vector<std::uint32_t>{core::WM_INSTALLED_GAMES_CHANGED});
    EXPECT_TRUE(find("shouye_empty_panel")->IsVisible());
    EXPECT_FALSE(find("shouye_container")->IsVisible());
    EXPECT_EQ(find("last_acc_game_title")->GetText(), " ");
    EXPECT_EQ(find("user_game_txt")->GetText(), "我的游戏库(0)");

    // One game gives its card plus the empty card, and the store saves the library as [3]. Every
    // card on this page is made with the home kind.
    page.add_game_card(g(3), false);
    EXPECT_EQ(cards(page), "3,-");
    EXPECT_FALSE(find("shouye_empty_panel")->IsVisible());
    EXPECT_TRUE(find("shouye_container")->IsVisible());
    EXPECT_EQ(find("last_acc_game_title")->GetText(), "我的游戏");
    EXPECT_EQ(find("user_game_txt")->GetText(), "我的游戏库(1)");
    EXPECT_EQ(store_->get_acc_game(), std::vector<std::int32_t>{3});
    for (int k : kinds)
        EXPECT_EQ(k, kCardHome);
}

TEST_F(PagesTest, LibraryComesFromTheSettingsSkippingUnknownIds) {
    // Id 99 is absent from the catalogue, so it is skipped. The library becomes "2,5", and the
    // empty card follows because fewer than four games remain.
    std::vector<model::GameInfo> saved = {g(2), game(99), g(5)};
    store_->set_acc_game_list(saved);
    ShouYeFrament& page = open<ShouYeFrament>();
    EXPECT_EQ(library(page), "2,5");
    EXPECT_EQ(cards(page), "2,5,-");
}

// Each new game goes to the front. With five games only the first four have cards, and no empty
// card is shown. The sixth pushes game 2's card off: cards 6,5,4,3.
TEST_F(PagesTest, SixthGameGoesFirstAndOnlyFourCardsStay) {
    ShouYeFrament& page = open<ShouYeFrament>();
    for (int id = 1; id <= 5; ++id)
        page.add_game_card(g(id), false);
    EXPECT_EQ(cards(page), "5,4,3,2");
    page.add_game_card(g(6), false);
    EXPECT_EQ(library(page), "6,5,4,3,2,1");
    EXPECT_EQ(cards(page), "6,5,4,3");
    EXPECT_EQ(find("user_game_txt")->GetText(), "我的游戏库(6)");
}

// Before the re-add the order is 3,2,1, so game 1's card sits at index 2. Re-adding it moves that
// same card to the front.
TEST_F(PagesTest, ReaddingAGameMovesItsCard) {
    ShouYeFrament& page = open<ShouYeFrament>();
    for (int id = 1; id <= 3; ++id)
        page.add_game_card(g(id), false);
    CControlUI* card1 = page.container()->GetItemAt(2);
    const std::size_t made = kinds.size();
    page.add_game_card(g(1), false);
    EXPECT_EQ(library(page), "1,3,2");
    EXPECT_EQ(cards(page), "1,3,2,-");
    EXPECT_EQ(page.container()->GetItemAt(0), card1);
    EXPECT_EQ(kinds.size(), made);  // no new card

    // A game beyond the first four gets a new card at the front.
    for (int id = 4; id <= 6; ++id)
        page.add_game_card(g(id), false);
    EXPECT_EQ(library(page), "6,5,4,1,3,2");
    // Game 2 is fifth and has no card, so a new card is made at the front and the fourth card
    // drops off.
    page.add_game_card(g(2), false);
    EXPECT_EQ(library(page), "2,6,5,4,1,3");
    EXPECT_EQ(cards(page), "2,6,5,4");
}

// With game 2 current, game 3 goes right after it (position 1): 2,3,1. Passing true puts game 4
// first even so.
TEST_F(PagesTest, CurrentGameKeepsTheFirstCardUnlessAddedToTheFront) {
    ShouYeFrament& page = open<ShouYeFrament>();
    page.add_game_card(g(1), false);
    page.add_game_card(g(2), false);
    make_current(2);
    page.add_game_card(g(3), false);
    EXPECT_EQ(library(page), "2,3,1");
    EXPECT_EQ(cards(page), "2,3,1,-");
    page.add_game_card(g(4), true);
    EXPECT_EQ(library(page), "4,2,3,1");
    EXPECT_EQ(cards(page), "4,2,3,1");
    // The acceleration stopped: no game is current (the manager still holds
    // the last game's record), so a game goes to the front again.
    acc_.set_acc_running();
    acc_.reset_acc_game();
    page.add_game_card(g(5), false);
    EXPECT_EQ(library(page), "5,4,2,3,1");
}

TEST_F(PagesTest, RemovingAGameTakesItsCardAndTheNextMovesUp) {
    ShouYeFrament& page = open<ShouYeFrament>();
    for (int id = 1; id <= 5; ++id)
        page.add_game_card(g(id), false);
    EXPECT_EQ(cards(page), "5,4,3,2");
    // Library 5,4,3,2,1: removing game 4's card lets game 1, the fifth, move up into the last
    // card.
    EXPECT_TRUE(page.remove_game_card(4));
    EXPECT_EQ(cards(page), "5,3,2,1");
    // With three games left, the empty card returns. An id not in the library returns false and
    // changes nothing.
    EXPECT_TRUE(page.remove_game_card(1));
    EXPECT_EQ(cards(page), "5,3,2,-");
    EXPECT_FALSE(page.remove_game_card(9));
    EXPECT_EQ(store_->get_acc_game(), (std::vector<std::int32_t>{5, 3, 2}));
    page.remove_game_card(5);
    page.remove_game_card(3);
    page.remove_game_card(2);
    EXPECT_TRUE(find("shouye_empty_panel")->IsVisible());
    EXPECT_EQ(find("user_game_txt")->GetText(), "我的游戏库(0)");
}

// The position 1 for a current game is clamped to the library and the
// container: an empty library, or one that held only the game re-added.
TEST_F(PagesTest, InsertPositionIsClampedToTheLibrary) {
    // Position 1 clamps to 0 in an empty library. The same happens when re-adding game 1, because
    // taking it out first empties the library.
    ShouYeFrament& page = open<ShouYeFrament>();
    make_current(1);
    page.add_game_card(g(1), false);  // empty library
    EXPECT_EQ(library(page), "1");
    EXPECT_EQ(cards(page), "1,-");

    page.add_game_card(g(1), false);  // the library held only this game
    EXPECT_EQ(library(page), "1");
    EXPECT_EQ(cards(page), "1,-");

    // Game 2 goes after the current game 1, and the store saves that order.
    page.add_game_card(g(2), false);
    EXPECT_EQ(library(page), "1,2");
    EXPECT_EQ(cards(page), "1,2,-");
    EXPECT_EQ(store_->get_acc_game(), (std::vector<std::int32_t>{1, 2}));
}

// Game 2 is on the deleted record, so the change message adds only game 3, at the front; game 1 is
// already in the library.
TEST_F(PagesTest, ChangedInstalledGamesSkipDeletedOnesButAddAllTakesThem) {
    ShouYeFrament& page = open<ShouYeFrament>();
    page.add_game_card(g(1), false);
    store_->add_delete_game_record(2);
    installed_ = {&g(1), &g(2), &g(3)};
    post(core::WM_INSTALLED_GAMES_CHANGED);
    EXPECT_EQ(library(page), "3,1");

    // The search button shows the search panel and requests a scan tagged add-all. Handling
    // add-all takes deleted games too, so game 2 joins.
    click("search_add_btn");
    EXPECT_TRUE(find("shouye_search_panel")->IsVisible());
    EXPECT_FALSE(find("shouye_container")->IsVisible());
    EXPECT_EQ(scans.back(), core::WM_INSTALLED_GAMES_ADD_ALL);
    post(core::WM_INSTALLED_GAMES_ADD_ALL);
    // Each added game goes first: the last installed one ends up first.
    EXPECT_EQ(library(page), "3,2,1");
    EXPECT_FALSE(find("shouye_search_panel")->IsVisible());
    EXPECT_TRUE(find("shouye_container")->IsVisible());
}

// End to end: the detection's watchers see a Steam manifest written while
// the page runs, post 9426 to the main window, and the game joins the library.
TEST_F(PagesTest, SteamManifestWrittenWhileRunningJoinsTheLibrary) {
    // A temporary Steam library. Catalogue entry 4 (id 5) gets an area entry named Counter, the
    // name the manifest written below gives its app.
    const std::string lib = dir_ + "/steamlib";
    std::filesystem::create_directories(lib + "/steamapps");
    model::AreaGameInfo counter;
    counter.name = "Counter";
    catalogue_.mobile_game_info[4].area_game_info = {counter};
    core::GameSources sources;
    sources.steam_libraries = {lib};
    core::InstalledGameMgr mgr([this]() -> const model::GameConfig& { return catalogue_; },
                               [sources] { return sources; });
    // Reports the detected games in catalogue order, taken from the manager's current set, rather
    // than from installed_.
    s_.installed_games = [this, &mgr] {
        const auto found = mgr.installed_games();
        std::vector<const model::GameInfo*> out;
        for (const model::GameInfo& game : catalogue_.mobile_game_info)
            if (found.count(&game) != 0)
                out.push_back(&game);
        return out;
    };
    ShouYeFrament& page = open<ShouYeFrament>();
    // The poster targets main_wnd_hwnd, so the watch starts only after that handle points at the
    // host.
    main_wnd_hwnd = host_->GetHWND();
    MainWndPoster poster;
    mgr.start_uninstall_reg_watch(&poster);

    // The game folder and launcher exist before the manifest is written, so the manifest names a
    // folder that already exists.
    std::filesystem::create_directories(lib + "/steamapps/common/Counter Dir");
    std::ofstream(lib + "/steamapps/common/Counter Dir/Launcher.exe") << "";
    std::ofstream(lib + "/steamapps/appmanifest_730.acf")
        << "\"AppState\"\n{\n\t\"appid\"\t\t\"730\"\n\t\"name\"\t\t\"Counter\"\n"
           "\t\"installdir\"\t\t\"Counter Dir\"\n}\n";
    // Polls for up to 20 seconds, pumping every 20 ms, until the watcher's message has added a
    // game.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (page.my_games.empty() && std::chrono::steady_clock::now() < until) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mgr.stop_uninstall_reg_watch();
    // The watch is stopped and the handle cleared before asserting, so nothing posts to the host
    // after the test.
    main_wnd_hwnd = kNoWindow;
    EXPECT_EQ(library(page), "5");
    EXPECT_EQ(cards(page), "5,-");
}

TEST_F(PagesTest, HomeButtonsReachTheMainWindow) {
    ShouYeFrament& page = open<ShouYeFrament>();
    page.add_game_card(g(1), false);
    page.add_game_card(g(2), false);
    // Two library games shown in mode 0 record 20.
    click("user_game_btn");
    EXPECT_EQ(shown_lists, std::vector<std::size_t>{20});  // two games, mode 0
    click("vip_btn");
    click("click_add_btn");
    EXPECT_EQ(calls, (std::vector<std::string>{"recharge", "page1"}));
}

// ---- games page ----------------------------------------------------------

TEST_F(PagesTest, TabFillsTwoRowsAndAScrollAddsTheThird) {
    // Tab 0 gets nine games and tab 2 gets two; the other tabs stay empty.
    s_.game_lists = [this] {
        std::array<std::vector<const model::GameInfo*>, 4> lists;
        for (int id = 1; id <= 9; ++id)
            lists[0].push_back(&g(id));
        for (int id = 1; id <= 2; ++id)
            lists[2].push_back(&g(id));
        return lists;
    };
    YouXiFrament& page = open<YouXiFrament>();
    auto* remen = page.tab(0).container;
    ASSERT_NE(remen, nullptr);
    EXPECT_TRUE(remen->IsVisible());
    // Opening fills two rows of four, so next is 8. Only the second row has a top gap of 15, and
    // rows have the fixed row height.
    EXPECT_EQ(remen->GetCount(), 2);
    EXPECT_EQ(page.tab(0).next, 8u);
    auto* second = dynamic_cast<CContainerUI*>(remen->GetItemAt(1));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetCount(), 4);
    EXPECT_EQ(second->GetPadding().top, 15);
    EXPECT_EQ(dynamic_cast<CContainerUI*>(remen->GetItemAt(0))->GetPadding().top, 0);
    EXPECT_EQ(second->GetFixedHeight(), kCardRowHeight);
    for (int k : kinds)
        EXPECT_EQ(k, kCardGames);

    // One scroll adds the third row, holding game 9 alone. A later scroll finds no games left and
    // adds nothing.
    host_->GetPaintManager()->SendNotify(remen, "scroll");
    EXPECT_EQ(remen->GetCount(), 3);
    EXPECT_EQ(page.tab(0).next, 9u);
    EXPECT_EQ(dynamic_cast<CContainerUI*>(remen->GetItemAt(2))->GetItemAt(0)->GetUserData(), "9");
    host_->GetPaintManager()->SendNotify(remen, "scroll");  // the list is exhausted
    EXPECT_EQ(remen->GetCount(), 3);

    // The other tab's container replaces tab 0's, filled with one row of its two games. The tab
    // labels swap colours.
    click("guofu_btn");
    EXPECT_FALSE(remen->IsVisible());
    EXPECT_TRUE(page.tab(2).container->IsVisible());
    EXPECT_EQ(page.tab(2).container->GetCount(), 1);
    EXPECT_EQ(dynamic_cast<CLabelUI*>(find("guofu_btn"))->GetTextColor(), 0xFFFFFFFFu);
    EXPECT_EQ(dynamic_cast<CLabelUI*>(find("remen_btn"))->GetTextColor(), 0xFF99A6B4u);
    // Tabs already filled are not filled again, so switching back and forth makes no cards.
    const std::size_t made = kinds.size();
    click("remen_btn");  // again: nothing added
    click("guofu_btn");
    EXPECT_EQ(kinds.size(), made);
    EXPECT_EQ(remen->GetCount(), 3);
}

// The mouse wheel over the list scrolls it through the kit, whose "scroll"
// notification adds the next row.
TEST_F(PagesTest, WheelOverTheListAddsARow) {
    // Twelve games: two rows at open leave four for a third row, and the list must overflow so the
    // wheel can scroll.
    s_.game_lists = [this] {
        std::array<std::vector<const model::GameInfo*>, 4> lists;
        for (int id = 1; id <= 12; ++id)
            lists[0].push_back(&g(id));
        return lists;
    };
    YouXiFrament& page = open<YouXiFrament>();
    CContainerUI* remen = page.tab(0).container;
    ASSERT_EQ(remen->GetCount(), 2);
    ASSERT_GT(remen->GetScrollRange().cy, 0);
    // A wheel delta of -120 (one notch down) packed into the high 16 bits of the wparam.
    const std::int64_t down = static_cast<std::int64_t>((-120 & 0xFFFF) << 16);
    // Sent at the container's centre, so the kit routes the wheel to this list.
    host_->SendMessage(WM_MOUSEWHEEL, down, uitest::at(uitest::centre_of(remen)));
    pump();
    EXPECT_GT(remen->GetScrollPos().cy, 0);
    EXPECT_EQ(remen->GetCount(), 3);
    EXPECT_EQ(page.tab(0).next, 12u);
}

// ---- extra games page ----------------------------------------------------

TEST_F(PagesTest, ExtraPageShowsTheLibraryTitleOrTheEmptySearchTip) {
    // Mode 2 with no games shows the tip container and hides both the list and the title.
    YouXiExFrament& page = open<YouXiExFrament>();
    page.games = {};
    page.mode = 2;
    page.show_game_list();
    EXPECT_TRUE(page.tip_container()->IsVisible());
    EXPECT_FALSE(page.game_container()->IsVisible());
    EXPECT_FALSE(page.game_title()->IsVisible());

    page.clear();
    page.games = {};
    // Mode 0 shows the title even with no games.
    page.mode = 0;
    page.show_game_list();
    EXPECT_FALSE(page.tip_container()->IsVisible());
    EXPECT_TRUE(page.game_title()->IsVisible());
    EXPECT_EQ(page.game_title()->GetText(), "我的游戏");

    page.clear();
    // Ten games in mode 2: two rows of four at open (next 8), with the second row's top gap of 10
    // on this page. Cards are made with kind 2.
    for (int id = 1; id <= 10; ++id)
        page.games.push_back(&g(id));
    page.mode = 2;
    page.show_game_list();
    EXPECT_FALSE(page.game_title()->IsVisible());
    EXPECT_EQ(page.game_container()->GetCount(), 2);
    EXPECT_EQ(page.next_index(), 8u);
    EXPECT_EQ(dynamic_cast<CContainerUI*>(page.game_container()->GetItemAt(1))->GetPadding().top,
              10);
    EXPECT_EQ(kinds.back(), 2);
    // One scroll adds the last two games in a third row, so next reaches 10.
    host_->GetPaintManager()->SendNotify(page.game_container(), "scroll");
    EXPECT_EQ(page.game_container()->GetCount(), 3);
    EXPECT_EQ(page.next_index(), 10u);
    click("feed_back_btn");
    EXPECT_EQ(calls, std::vector<std::string>{"feedback"});
}

// ---- tools page ----------------------------------------------------------

TEST_F(PagesTest, ToolButtonsReachTheirWindows) {
    open<BaoZangFrament>();
    // Each tools-page button reaches its own main-window service, in click order.
    for (const char* b : {"kefu_btn", "shezhi_btn", "chongzhi_btn", "guanyu_btn"})
        click(b);
    EXPECT_EQ(calls, (std::vector<std::string>{"kefu", "settings", "recharge", "about"}));
}

TEST_F(PagesTest, RepairResultFollowsTheToolsExitCode) {
    // Exit 0 gives the success text. Both a non-zero code and -1 give the failure text.
    struct Case {
        int code;
        const char16_t* text;
    } cases[] = {{0, u"修复成功!"}, {3, u"修复失败!"}, {-1, u"修复失败!"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        tips.clear();
        tools.clear();
        // Each case opens a fresh page, and TearDown and SetUp at the end of the loop reset the
        // folder for the next case.
        BaoZangFrament& page = open<BaoZangFrament>();
        click("xiufu_btn");
        // is_64bit returns true, so the tool chosen is Pellimar64 in tools_dir.
        ASSERT_EQ(tools, std::vector<std::string>{dir_ + "/Pellimar64"});
        // While the tool runs, the button is disabled and a second click starts nothing.
        EXPECT_TRUE(page.repair_running());
        EXPECT_FALSE(find("xiufu_btn")->IsEnabled());
        click("xiufu_btn");  // while it runs: nothing more
        EXPECT_EQ(tools.size(), 1u);
        EXPECT_TRUE(tips.empty());  // no current game: no question

        // Called first so logging is set up before the baseline is read. Only text written after
        // the baseline is checked.
        log_path();
        const std::string before = read_log();
        // Completing the tool writes the failure record to the log only for a non-zero code. It
        // then re-enables the button and shows one tip without cancel.
        pending_tool(c.code);
        const std::string logged = read_log().substr(before.size());
        const std::string record = "reset 64 bit lsp fail, " + dir_ + "/Pellimar64";
        EXPECT_EQ(logged.find(record) != std::string::npos, c.code != 0) << logged;
        EXPECT_FALSE(page.repair_running());
        EXPECT_TRUE(find("xiufu_btn")->IsEnabled());
        ASSERT_EQ(tips.size(), 1u);
        EXPECT_EQ(tips[0], c.text);
        EXPECT_FALSE(tip_cancel[0]);
        TearDown();
        SetUp();
    }
}

TEST_F(PagesTest, RepairAsksWhileAcceleratingAndGoesOnOnlyOnConfirm) {
    // Only answer 1 confirms: the acceleration is stopped and the tool runs. For 2 and 5 nothing
    // runs and the current game stays.
    for (int a : {2, 5, 1}) {
        SCOPED_TRACE(a);
        answer = a;
        tools.clear();
        calls.clear();
        tips.clear();
        make_current(1);
        open<BaoZangFrament>();
        click("xiufu_btn");
        ASSERT_EQ(tips.size(), 1u);
        EXPECT_EQ(tips[0], u"修复LSP将会停止当前加速，是否继续？");
        EXPECT_TRUE(tip_cancel[0]);
        if (a == 1) {
            EXPECT_EQ(calls, std::vector<std::string>{"stop"});
            EXPECT_EQ(tools.size(), 1u);
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(tools.empty());
            EXPECT_NE(acc_.acc_game_info, nullptr);
        }
        // The host is torn down but SetUp is not rerun, so dir_ and acc_ carry over. make_current
        // sets the game again for each case.
        host_->DestroyWindow();
        host_.reset();
        MessageLoop::instance().Reset();
    }
}

// The question is asked while a game is current (starting or accelerated);
// after a start that failed or an acceleration that stopped the manager
// still holds the last game's record, and the repair runs without it.
TEST_F(PagesTest, RepairAsksOnlyWhileAGameIsCurrent) {
    // Each case reaches an acceleration state before opening. Only the "starting" and
    // "accelerated" states ask the question.
    struct Case {
        const char* state;
        std::function<void()> reach;
        bool asked;
    } cases[] = {
        {"starting", [this] { make_current(1); }, true},
        {"accelerated",
         [this] {
             make_current(1);
             acc_.set_acc_running();
         },
         true},
        {"after a failed start",
         [this] {
             make_current(1);
             acc_.reset_acc_game();
         },
         false},
        {"after a stop",
         [this] {
             make_current(1);
             acc_.set_acc_running();
             acc_.reset_acc_game();
         },
         false},
        {"never started", [] {}, false},
    };
    answer = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        tools.clear();
        calls.clear();
        tips.clear();
        c.reach();
        open<BaoZangFrament>();
        click("xiufu_btn");
        if (c.asked) {
            ASSERT_EQ(tips.size(), 1u);
            EXPECT_EQ(tips[0], u"修复LSP将会停止当前加速，是否继续？");
            EXPECT_EQ(calls, std::vector<std::string>{"stop"});
        } else {
            EXPECT_TRUE(tips.empty()) << ui_text(tips.front());
            EXPECT_TRUE(calls.empty());
        }
        // The tool runs either way.
        EXPECT_EQ(tools, std::vector<std::string>{dir_ + "/Pellimar64"});
        // Completes the repair and clears the current game, so the next case starts with none.
        pending_tool(0);
        acc_.reset_acc_game();
        host_->DestroyWindow();
        host_.reset();
        MessageLoop::instance().Reset();
    }
}

TEST_F(PagesTest, ThirtyTwoBitMachineRunsTheThirtyTwoBitTool) {
    // On a 32-bit machine the tool chosen is Pellimar32.
    s_.is_64bit = [] { return false; };
    open<BaoZangFrament>();
    click("xiufu_btn");
    EXPECT_EQ(tools, std::vector<std::string>{dir_ + "/Pellimar32"});
}

// The three pages with the game card control, drawn at 96 and 144 DPI into the build
// tree's test-artifacts, for a look.
TEST_F(PagesTest, PicturesAt96And144Dpi) {
    const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    std::filesystem::create_directories(dir);
    // Swaps in the program's real game card control for the pictures. SetUp reinstalls the stub
    // card services, so real_cards runs again after each restart.
    register_program_controls();
    auto real_cards = [this] {
        s_.make_card = [this](int kind) {
            return make_game_card(nullptr, host_->GetPaintManager(), kind);
        };
        s_.bind_card = bind_game_card;
    };
    real_cards();
    s_.game_lists = [this] {
        std::array<std::vector<const model::GameInfo*>, 4> lists;
        for (int id = 1; id <= 9; ++id)
            lists[0].push_back(&g(id));
        return lists;
    };
    for (auto& game : catalogue_.mobile_game_info)
        game.name = "永劫无间 " + std::to_string(game.game_id);
    // Renders the window and writes it to name-dpi.png. The surface width scales with the DPI from
    // 1000 at 96: at 144 it is 1500.
    auto shot = [&](const std::string& name, int dpi) {
        CPaintManagerUI* pm = host_->GetPaintManager();
        pm->LayoutIfNeeded();
        cairo_surface_t* s = pm->RenderToSurface();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(cairo_surface_write_to_png(
                      s, (dir + "/" + name + "-" + std::to_string(dpi) + ".png").c_str()),
                  CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(s), 1000 * dpi / 96);
        cairo_surface_destroy(s);
    };
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        {
            ShouYeFrament& home = open<ShouYeFrament>();
            // The DPI is set after the page is built, and shot's layout applies it before
            // rendering.
            host_->GetPaintManager()->SetDPI(dpi);
            home.add_game_card(g(1), false);
            home.add_game_card(g(2), false);
            home.add_game_card(g(3), false);
            shot("home-page", dpi);
            TearDown();
            SetUp();
            real_cards();
        }
        {
            open<ShouYeFrament>();
            host_->GetPaintManager()->SetDPI(dpi);
            shot("home-page-empty", dpi);
            TearDown();
            SetUp();
            real_cards();
            s_.game_lists = [this] {
                std::array<std::vector<const model::GameInfo*>, 4> lists;
                for (int id = 1; id <= 9; ++id)
                    lists[0].push_back(&g(id));
                return lists;
            };
        }
        {
            open<YouXiFrament>();
            host_->GetPaintManager()->SetDPI(dpi);
            shot("games-page", dpi);
            TearDown();
            SetUp();
        }
        {
            open<BaoZangFrament>();
            host_->GetPaintManager()->SetDPI(dpi);
            shot("tools-page", dpi);
            TearDown();
            SetUp();
        }
    }
}

// The real runner: a missing tool is not started and fails at once.
TEST(RepairTool, MissingToolFailsWithoutStarting) {
    // A missing tool runs the completion with -1 before start_repair_tool returns, so the check
    // right after the call sees it.
    int code = 7;
    start_repair_tool("/nonexistent/Pellimar64", [&](int c) { code = c; });
    EXPECT_EQ(code, -1);
    EXPECT_EQ(repair_tool_name(true), "Pellimar64");
    EXPECT_EQ(repair_tool_name(false), "Pellimar32");
}

// A tool folder anyone may read, with a tool that records its argument in
// marker and exits with code.
std::vector<std::string> g_tool_dirs;  // removed by the case that made them

// The folder is opened to all (0755) so the unprivileged child in the elevation test can read and
// run the script. The script writes its first argument to marker and exits with code.
std::string write_tool(const std::string& name, int code) {
    const std::string dir = test_tmp::make_folder("vestorila-repair");
    g_tool_dirs.push_back(dir);
    chmod(dir.c_str(), 0755);
    const std::string tool = dir + "/" + name;
    std::ofstream(tool) << "#!/bin/sh\necho \"$1\" > " << dir << "/marker\nexit " << code << "\n";
    chmod(tool.c_str(), 0755);
    return tool;
}

// Runs GLib's default main context without blocking, with 2 ms sleeps, up to 15000 times (about 30
// seconds), until the completion replaces the -99 sentinel.
int wait_repair(const std::string& tool) {
    int code = -99;
    start_repair_tool(tool, [&](int r) { code = r; });
    for (int i = 0; i < 15000 && code == -99; ++i)
        g_main_context_iteration(nullptr, FALSE), usleep(2000);
    return code;
}

// As root the tool runs directly with "reset"; as any other user it goes
// through pkexec, which without an authorising agent declines: a failure,
// and the tool never runs.
TEST(RepairTool, RunsDirectlyAsRootAndIsDeclinedWithoutElevation) {
    // As root, the tool's exit code passes straight through, and the marker shows the argument
    // "reset".
    if (geteuid() == 0) {
        for (int exit_code : {0, 3}) {
            const std::string tool = write_tool("Pellimar64", exit_code);
            EXPECT_EQ(wait_repair(tool), exit_code);
            std::ifstream marker(std::filesystem::path(tool).parent_path() / "marker");
            std::string arg;
            std::getline(marker, arg);
            EXPECT_EQ(arg, "reset");
        }
    }
    const std::string tool = write_tool("Pellimar64", 0);
    // The child drops to uid and gid 65534 when running as root; 98 means the drop failed. Any
    // other exit code is the result plus 100, so -1 arrives as 99.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(98);
        _exit(wait_repair(tool) + 100);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 99) << "the tool's -1";
    // This tool lives in a new folder, so a marker there would mean pkexec let it run.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tool).parent_path() / "marker"));
    for (const std::string& dir : g_tool_dirs)
        std::filesystem::remove_all(dir);
    g_tool_dirs.clear();
}

// The repair as the page starts it, with the register tool the build makes:
// the tool takes the repair's argument and takes the provider out of the
// preload list (a test list: the tool reads the setting from its caller,
// root here), leaving every other line.
TEST(RepairTool, TheBuiltRegisterToolTakesTheRepairsArgument) {
    // Without root the repair would go through pkexec, which cannot authorise here.
    if (geteuid() != 0)
        GTEST_SKIP() << "as another user the repair goes through pkexec";
    const std::string bin = util::exe_dir();
    const std::string folder = test_tmp::make_folder("repair-list");
    ASSERT_FALSE(folder.empty());
    const std::string list = folder + "/ld.so.preload";
    const std::string provider = bin + "libvprovider64.so";
    // The test list holds an unrelated line and the provider's path. Only the provider line should
    // be taken out.
    std::ofstream(list) << "/usr/lib/other.so\n" << provider << "\n";
    const char* saved = getenv("VESTORILA_LD_PRELOAD_FILE");
    const std::string saved_list = saved ? saved : "";
    // The variable points the tool at the test list. It is restored afterwards, to an empty value
    // if it was unset before.
    setenv("VESTORILA_LD_PRELOAD_FILE", list.c_str(), 1);
    const int code = wait_repair(bin + repair_tool_name(true));
    setenv("VESTORILA_LD_PRELOAD_FILE", saved_list.c_str(), 1);
    EXPECT_EQ(code, 0);
    std::ifstream in(list);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "/usr/lib/other.so\n");
    std::filesystem::remove_all(folder);
}

// The tool's end reaches the main context without anyone blocking on it;
// pkexec's own 126 and 127 count as not started.
TEST(RepairTool, ChildWatchGivesTheExitCode) {
    // Under pkexec, codes 126 and 127 mean the tool never started and map to -1. Without pkexec,
    // 126 is the tool's own code and passes through.
    struct Case {
        int exit_code;
        bool pkexec;
        int expected;
    } cases[] = {{0, false, 0},   {3, false, 3},   {0, true, 0},
                 {126, true, -1}, {127, true, -1}, {126, false, 126}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit_code);
        // The child may exit before the watch is attached. The watch must still deliver its code
        // through the main context.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(c.exit_code);
        int code = -99;
        watch_repair_tool(pid, c.pkexec, [&](int r) { code = r; });
        for (int i = 0; i < 15000 && code == -99; ++i)
            g_main_context_iteration(nullptr, FALSE), usleep(2000);
        EXPECT_EQ(code, c.expected);
    }
    // A child killed by a signal has no exit code, so the watch reports -1.
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        pause();
        _exit(0);
    }
    int code = -99;
    watch_repair_tool(killed, false, [&](int r) { code = r; });
    kill(killed, SIGKILL);
    for (int i = 0; i < 15000 && code == -99; ++i)
        g_main_context_iteration(nullptr, FALSE), usleep(2000);
    EXPECT_EQ(code, -1);
}

}  // namespace
