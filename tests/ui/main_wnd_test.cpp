// The main window headless, on the program's own skin, with its managers
// made for each test and fakes for the service, the modal windows and the
// tray.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/picture_fixtures.h"
#include "tests/ui/ui_test_support.h"
#include "uikit/decode_pool.h"
#include "uikit/ui_container.h"
#include "uikit/ui_resource.h"
#include "utilities/util/program_config.h"
#include "vestorila/core/acc_ping_info.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/game_img_mgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/ui/accframent.h"
#include "vestorila/ui/baozangframent.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/main_wnd_messages.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/shouyeframent.h"
#include "vestorila/ui/single_instance.h"
#include "vestorila/ui/url_open.h"
#include "vestorila/ui/wnd_globals.h"
#include "vestorila/ui/youxiexframent.h"
#include "vestorila/ui/youxiframent.h"

using namespace uikit;

namespace {

constexpr std::uint64_t kHour = 3'600'000;

struct RecordingEngine : AccEngine {
    std::vector<std::string> calls;
    std::int32_t mode = -1;
    int start_ove_trin() override { return calls.push_back("start_ove_trin"), 0; }
    int start_acc(std::int32_t m, const model::GameInfo&, const std::vector<model::ProcessGroup>&,
                  const std::string&, const model::ServerInfo&, const model::ServerInfo&,
                  const model::ServerFileInfo&) override {
        mode = m;
        return calls.push_back("start_acc"), 0;
    }
    int stop_acc() override { return calls.push_back("stop_acc"), 0; }
    bool restore_after_engine_gone() override { return calls.push_back("restore"), false; }
};

struct NoProcesses : GameProcessFinder {
    bool find(const std::string&) override { return false; }
    void end_found() override {}
    void release() override {}
};

model::GameInfo game(int id, const std::string& name, const std::string& letters,
                     std::vector<std::string> key_words = {}) {
    model::GameInfo g;
    g.game_id = id;
    g.name = name;
    g.letter_name = letters;
    g.key_words = std::move(key_words);
    return g;
}

class FakeTray : public MainTray {
public:
    explicit FakeTray(bool embedded) : embedded_(embedded) {}
    bool embedded() const override { return embedded_; }
    void balloon(const std::string& title, const std::string& text, int timeout_ms) override {
        balloons.push_back(title + "|" + text + "|" + std::to_string(timeout_ms));
    }
    void show_menu() override { ++menus; }
    void set_embedded(bool embedded) { embedded_ = embedded; }
    std::vector<std::string> balloons;
    int menus = 0;

private:
    bool embedded_;
};

core::MsgResult answer(int error_code, util::Json response) {
    core::MsgResult r;
    r.response.error_info.error_code = error_code;
    r.response.response = std::move(response);
    return r;
}

class MainWndTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // The settings file is enciphered with the data-file key.
        setenv("VESTORILA_DATA_FILE_KEY", "main-window-test-key-27char", 1);
        util::reload_program_settings();
        std::string path = uitest::temp_dir() + "/main-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        dpi_global = 96;
        main_wnd_hwnd = kNoWindow;
        register_program_controls();  // as the program's entry does

        static int n = 0;
        dir_ = uitest::temp_dir() + "/main" + std::to_string(++n);
        mkdir(dir_.c_str(), 0700);
        mkdir((dir_ + "/ad").c_str(), 0700);
        store_ = std::make_unique<core::UserDataStore>([this] { return dir_; },
                                                       [this] { return now_ms_; });
        ads_ = std::make_unique<core::AdMgr>(dir_ + "/ad");
        notices_ = std::make_unique<core::NoticeMgr>(*store_);

        catalogue_.mobile_game_info = {
            game(1, "Apex英雄", "apex", {"射击"}), game(2, "永劫无间", "yjwj", {"apex"}),
            game(3, "Dota 2", "dota"), game(4, "原神", "ys"), game(5, "Valorant", "wlw")};

        s_.store = store_.get();
        s_.ads = ads_.get();
        s_.notices = notices_.get();
        s_.session = &session_;
        s_.acc = &acc_;
        s_.catalogue = [this]() -> const model::GameConfig& { return catalogue_; };
        s_.product = [this] { return product_; };
        s_.heart_beat = [this](const std::string& phone, std::chrono::milliseconds within,
                               core::MsgCallback done) {
            heart_beats.push_back(phone);
            beat_within.push_back(within);
            pending_beat = std::move(done);
        };
        s_.open_url = [this](const std::string& url) {
            opened.push_back(url);
            // A desktop without a browser opens nothing.
            return is_web_url(url) && url.find("no-browser") == std::string::npos;
        };
        s_.account_wnd = [this](WindowHandle) { return ++account_opened, 1; };
        s_.feed_back_wnd = [this](WindowHandle) { return ++feedback_opened, 1; };
        s_.first_close_wnd = [this](WindowHandle, bool keeps_nothing) {
            ++first_close_opened;
            first_close_keeps_nothing = keeps_nothing;
            if (first_close_choice != -1)
                store_->set_main_close_exit(first_close_choice);
            return first_close_result;
        };
        s_.make_tray = [this](MainWnd&) -> std::unique_ptr<MainTray> {
            if (!with_tray)
                return nullptr;
            auto tray = std::make_unique<FakeTray>(tray_embedded);
            tray_ = tray.get();
            return tray;
        };
        s_.end_engine = [this] { ++engine_ended; };
        s_.engine = &engine_;
        s_.processes = &processes_;
        s_.server_file = [this]() -> const model::ServerFileInfo& { return server_file_; };
        s_.node_choose_wnd = [this](WindowHandle, const model::GameInfo& g, int tab) {
            node_wnds.push_back(g.game_id * 10 + tab);
        };
        s_.tip = [this](WindowHandle, const std::u16string& text, const std::string&,
                        const std::string&, bool, bool*) {
            tips.push_back(text);
            return 1;
        };
    }

    void TearDown() override {
        if (wnd_ && wnd_->IsAlive())
            wnd_->DestroyWindow();
        wnd_.reset();
        MessageLoop::instance().Reset();
        HeadlessTest::TearDown();
    }

    MainWnd& open() {
        wnd_ = std::make_unique<MainWnd>(s_);
        EXPECT_NE(wnd_->Create(kNoWindow, "", WS_VISIBLE, 0), kNoWindow);
        wnd_->GetPaintManager()->LayoutIfNeeded();
        for (const auto& e : wnd_->GetPaintManager()->GetErrors())
            ADD_FAILURE() << e;
        return *wnd_;
    }
    // Destroys the window, which ends the loop, and starts the loop afresh.
    void close_window() {
        wnd_->DestroyWindow();
        MessageLoop::instance().Reset();
    }
    CControlUI* find(const std::string& name) { return wnd_->GetPaintManager()->FindControl(name); }
    void pump() {
        while (MessageLoop::instance().Pump()) {
        }
    }
    // Types text into the search box as the native entry does.
    void type_search(const std::string& text) {
        auto* edit = dynamic_cast<CEditUI*>(find("search_edit"));
        ASSERT_NE(edit, nullptr);
        edit->UserSetText(text);
        pump();
    }
    void sign_in(std::int64_t heart_beat_time) {
        session_.set_login_info("+8613800000000", "key", 1, 2, 0, heart_beat_time, 3);
        wnd_->PostMessage(core::WM_LOGIN_SUCCESS);
        pump();
    }
    // The next heart beat goes out exactly ms from now.
    void expect_beat_after(std::int64_t ms) {
        const std::size_t before = heart_beats.size();
        clock_.advance(ms - 1);
        pump();
        EXPECT_EQ(heart_beats.size(), before) << "too early";
        clock_.advance(1);
        pump();
        EXPECT_EQ(heart_beats.size(), before + 1) << "not at " << ms;
    }
    // A picture (the advertisements are offered once they decode).
    void write_file(const std::string& path) {
        std::ofstream(path, std::ios::binary) << pictures::png(52, 32);
    }

    std::string dir_;
    std::uint64_t now_ms_ = 1'800'000'000'000;
    std::unique_ptr<core::UserDataStore> store_;
    std::unique_ptr<core::AdMgr> ads_;
    std::unique_ptr<core::NoticeMgr> notices_;
    core::UserSessionMgr session_;
    core::AccGameMgr acc_;
    model::GameConfig catalogue_;
    model::ProductConfig product_;
    MainWndServices s_;
    std::unique_ptr<MainWnd> wnd_;
    FakeTray* tray_ = nullptr;
    RecordingEngine engine_;
    NoProcesses processes_;
    model::ServerFileInfo server_file_;
    std::vector<int> node_wnds;
    std::vector<std::u16string> tips;

    bool with_tray = true;
    bool tray_embedded = true;
    int first_close_choice = -1;
    int first_close_result = 1;  // 确定
    bool first_close_keeps_nothing = false;
    std::vector<std::string> heart_beats;
    std::vector<std::chrono::milliseconds> beat_within;  // each beat's time bound
    core::MsgCallback pending_beat;
    std::vector<std::string> opened;
    int account_opened = 0, feedback_opened = 0, first_close_opened = 0, engine_ended = 0;
};

TEST(MainWndPieces, HeartBeatPeriodNeverZeroAndHeldToItsBounds) {
    struct Case {
        std::int64_t given;
        std::int64_t armed;
    } cases[] = {{30000, 30000},
                 {0, kDefaultHeartBeatMs},
                 {-5, kDefaultHeartBeatMs},
                 {1, kHeartBeatFloorMs},
                 {60, kHeartBeatFloorMs},  // seconds sent as milliseconds
                 {kHeartBeatFloorMs - 1, kHeartBeatFloorMs},
                 {kHeartBeatFloorMs, kHeartBeatFloorMs},
                 {kHeartBeatCeilingMs, kHeartBeatCeilingMs},
                 {kHeartBeatCeilingMs + 1, kHeartBeatCeilingMs},
                 {INT64_MAX, kHeartBeatCeilingMs}};
    for (const Case& c : cases)
        EXPECT_EQ(heart_beat_period(c.given), c.armed) << c.given;
}

TEST(MainWndPieces, OnlyWebLinksAreOpened) {
    struct Case {
        const char* url;
        bool web;
    } cases[] = {
        {"https://example.com/notice/1", true},
        {"HTTP://example.com", true},
        {"http://127.0.0.1:8080/a?b=c", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"steam://rungameid/10", false},
        {"/usr/share/applications/x.desktop", false},
        {"https://", false},
        {"https:///path", false},
        {"http://example.com/a b", false},
        {"http://example.com/\n--x", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
    EXPECT_FALSE(open_web_url("file:///etc/passwd"));
}

TEST(MainWndPieces, EngineStopWaitsForTheAnswerWithinItsBound) {
    int sent = 0, ended = 0;
    std::atomic<bool> answered{false};
    // The answer comes: the engine is ended after it, not before.
    std::thread engine([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answered = true;
    });
    EXPECT_TRUE(stop_engine_before_exit(
        true, [&] { return ++sent, 0; }, [&] { return answered.load(); },
        [&] {
            EXPECT_TRUE(answered.load());
            ++ended;
        },
        3000));
    engine.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ended, 1);

    // No answer: ended after the bound, not later.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop_engine_before_exit(
        true, [&] { return ++sent, 0; }, [] { return false; }, [&] { ++ended; }, 200));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(ended, 2);

    // The stop cannot be sent: no wait. Not accelerating: no stop at all.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop_engine_before_exit(
        true, [&] { return ++sent, -1; }, [] { return false; }, [&] { ++ended; }, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_FALSE(stop_engine_before_exit(
        false, [&] { return ++sent, 0; }, [] { return true; }, [&] { ++ended; }, 3000));
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(ended, 4);
}

TEST_F(MainWndTest, OpensOnTheHomePageWithItsPagesAndProperty) {
    MainWnd& w = open();
    EXPECT_EQ(main_wnd_hwnd.load(), w.GetHWND());
    EXPECT_EQ(w.GetProp(single_instance_name), kSingleInstanceProp);
    EXPECT_EQ(w.cur_page(), 0);
    EXPECT_TRUE(w.home_page()->IsVisible());
    EXPECT_FALSE(w.games_page()->IsVisible());
    EXPECT_FALSE(w.tools_page()->IsVisible());
    EXPECT_FALSE(w.extra_page()->IsVisible());
    EXPECT_FALSE(w.acc_page()->IsVisible());
    EXPECT_EQ(find("shouye_btn_img")->GetBkImage(), "MainWnd/shouye_selected.png");
    EXPECT_EQ(find("youxi_btn_img")->GetBkImage(), "MainWnd/youxi_normal.png");
    EXPECT_EQ(find("shouye_btn_panel")->GetBkImage(), "MainWnd/main_btn_bk_selected.png");

    // A tab click switches; hovering the shown tab keeps its selected look.
    ASSERT_TRUE(uitest::click(&w, "youxi_btn"));
    pump();
    EXPECT_EQ(w.cur_page(), 1);
    EXPECT_TRUE(w.games_page()->IsVisible());
    EXPECT_FALSE(w.home_page()->IsVisible());
    w.on_tab_mouse_enter(1);
    EXPECT_EQ(find("youxi_btn_img")->GetBkImage(), "MainWnd/youxi_selected.png");
    w.on_tab_mouse_enter(2);
    EXPECT_EQ(find("baozang_btn_img")->GetBkImage(), "MainWnd/baozang_mouse_on.png");
    w.on_tab_mouse_leave(2);
    EXPECT_EQ(find("baozang_btn_img")->GetBkImage(), "MainWnd/baozang_normal.png");
}

TEST_F(MainWndTest, WithoutTheDataFileKeyTheUserIsToldOnceAndTheLogSaysHowToMendIt) {
    for (bool usable : {true, false}) {
        SCOPED_TRACE(usable);
        tips.clear();
        s_.data_file_key_usable = [usable] { return usable; };
        test_log::LogMark mark;
        open();
        pump();
        if (usable) {
            EXPECT_TRUE(tips.empty());
            EXPECT_FALSE(mark.has("data-file key"));
        } else {
            EXPECT_EQ(tips, std::vector<std::u16string>{kInstallIncompleteTip});
            EXPECT_EQ(mark.count("the data-file key is missing"), 1u);
            EXPECT_TRUE(mark.has("data_file_key=KEY"));
            EXPECT_TRUE(mark.has("VESTORILA_DATA_FILE_KEY"));
        }
        // Nothing more while the window lives on.
        wnd_->PostMessage(WM_USER_INFO_UPDATED);
        pump();
        EXPECT_EQ(tips.size(), usable ? 0u : 1u);
        close_window();
    }
}

// A data folder that cannot be written (a read-only home): the user is told
// once, over the main window, that settings are not saved.
TEST_F(MainWndTest, ReadOnlyHomeIsToldOnce) {
    for (bool read_only : {false, true}) {
        SCOPED_TRACE(read_only);
        tips.clear();
        s_.settings_read_only = [read_only] { return read_only; };
        open();
        pump();
        wnd_->PostMessage(WM_USER_INFO_UPDATED);
        pump();
        EXPECT_EQ(tips, read_only ? std::vector<std::u16string>{kSettingsReadOnlyTip}
                                  : std::vector<std::u16string>{});
        close_window();
    }
}

TEST_F(MainWndTest, SearchFindsByEveryTextOnceInCatalogueOrder) {
    MainWnd& w = open();
    auto ids = [&] {
        std::vector<int> out;
        for (const model::GameInfo* g : w.extra_page()->games)
            out.push_back(g->game_id);
        return out;
    };
    struct Case {
        const char* text;
        std::vector<int> ids;
    } cases[] = {
        // Capitals find lower-case letter names; Apex is listed once though
        // its name, letter name and game 2's key word all match.
        {"APEX", {1, 2}}, {"Dota", {3}}, {"YS", {4}}, {"射击", {1}}, {"valo", {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        type_search(c.text);
        EXPECT_EQ(ids(), c.ids);
        EXPECT_EQ(w.extra_page()->mode, 2);
        EXPECT_TRUE(w.extra_page()->IsVisible());
        EXPECT_FALSE(find("main_wnd_right_bottom")->IsVisible());
        EXPECT_TRUE(find("close_ex_back_btn")->IsVisible());
        EXPECT_FALSE(w.extra_page()->tip_container()->IsVisible());
    }

    // Nothing matches: the empty result with its tip.
    type_search("zzz");
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(w.extra_page()->IsVisible());
    EXPECT_TRUE(w.extra_page()->tip_container()->IsVisible());
    EXPECT_FALSE(w.extra_page()->game_container()->IsVisible());

    // Deleting the text returns to the page shown before.
    ASSERT_TRUE(uitest::click(&w, "baozang_btn"));
    type_search("dota");
    EXPECT_TRUE(w.extra_page()->IsVisible());
    type_search("");
    EXPECT_FALSE(w.extra_page()->IsVisible());
    EXPECT_TRUE(w.tools_page()->IsVisible());
    EXPECT_EQ(w.cur_page(), 2);

    // Clicking the shown tab leaves the extra host and empties the box.
    type_search("dota");
    ASSERT_TRUE(uitest::click(&w, "baozang_btn"));
    pump();
    EXPECT_FALSE(w.extra_page()->IsVisible());
    EXPECT_TRUE(w.tools_page()->IsVisible());
    EXPECT_EQ(find("search_edit")->GetText(), "");
}

TEST_F(MainWndTest, PopupAdvertisementAtMostOnceIn12Hours) {
    // One unit of type 1 whose picture is on disk, and a library.
    core::AdUnit unit;
    unit.image_url = "https://ads.example/pop.png";
    unit.popup_ad_show_type = 1;
    unit.url = "https://ads.example/land";
    core::AdGroup group;
    group.ad_type = "main_popup_ad";
    group.ad_unit_list = {unit};
    write_file(ads_->get_ad_img_path(unit.image_url));
    // Not the first of a month: the update keeps the pictures.
    ads_->update_ad({group}, 1'800'000'000);
    ASSERT_TRUE(ads_->wait_checked(uitest::patience(std::chrono::seconds(30))));
    store_->set_acc_game_list(std::vector<model::GameInfo>{catalogue_.mobile_game_info[0]});

    struct Step {
        std::uint64_t now;
        bool shown;
    } steps[] = {
        {now_ms_, true},                       // 09:00: shown
        {now_ms_ + 11 * kHour, false},         // 20:00: not again
        {now_ms_ + 12 * kHour + 60'000, true}  // 21:01: again
    };
    for (const Step& s : steps) {
        now_ms_ = s.now;
        MainWnd& w = open();
        EXPECT_EQ(find("main_popup_ad_panel")->IsOwnVisible(), s.shown) << s.now;
        if (s.shown) {
            EXPECT_EQ(find("main_popup_ad_btn")->GetBkImage(),
                      ads_->get_ad_img_path(unit.image_url));
            EXPECT_EQ(w.popup_ad().url, unit.url);
            EXPECT_EQ(store_->get_last_popup_ad_show_time(), s.now);
            ASSERT_TRUE(uitest::click(&w, "main_popup_ad_close_btn"));
            pump();
            EXPECT_FALSE(find("main_popup_ad_panel")->IsOwnVisible());
        }
        close_window();
    }

    // Any other type shows at every start; an empty library never.
    group.ad_unit_list[0].popup_ad_show_type = 2;
    ads_->update_ad({group}, 1'800'000'000);
    ASSERT_TRUE(ads_->wait_checked(uitest::patience(std::chrono::seconds(30))));
    open();
    EXPECT_TRUE(find("main_popup_ad_panel")->IsOwnVisible());
    close_window();
    store_->set_acc_game_list(std::vector<model::GameInfo>{});
    open();
    EXPECT_FALSE(find("main_popup_ad_panel")->IsOwnVisible());
}

TEST_F(MainWndTest, HeartBeatTimerFollowsTheService) {
    MainWnd& w = open();
    auto& loop = MessageLoop::instance();
    // (The acceleration page's timers run for the window's whole life.)
    EXPECT_FALSE(loop.KillTimer(w.GetHWND(), kHeartBeatTimer)) << "no heart beat signed out";

    sign_in(30000);
    EXPECT_EQ(w.heart_beat_interval(), 30000);
    EXPECT_EQ(find("login_txt_btn")->GetText(), session_.get_show_phone_num());
    EXPECT_EQ(find("login_img_btn")->GetBkImage(), "MainWnd/account_login_logo.png");

    // The tick sends one heart beat with the signed-in phone number.
    expect_beat_after(30000);
    ASSERT_EQ(heart_beats.size(), 1u);
    EXPECT_EQ(heart_beats[0], "+8613800000000");

    // The answer (on its own thread) brings a new interval and membership.
    struct Case {
        std::int64_t answer;
        std::int64_t armed;
    } cases[] = {{45000, 45000}, {0, kDefaultHeartBeatMs}, {-1, kDefaultHeartBeatMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        util::Json user = {{"phone_num", "+8613800000000"},
                           {"server_time", 1700000000000},
                           {"user_vip_time", 4102444800000},
                           {"vip_type", 100},
                           {"heart_beat_time", c.answer}};
        std::thread request([&] { pending_beat(answer(0, user)); });
        request.join();
        pump();
        EXPECT_EQ(w.heart_beat_interval(), c.armed);
        expect_beat_after(c.armed);
        EXPECT_EQ(find("login_img_btn")->GetBkImage(), "MainWnd/account_login_vip_logo.png");
    }

    // A failed heart beat changes nothing.
    std::thread failed([&] { pending_beat(answer(3, util::Json::object())); });
    failed.join();
    pump();
    EXPECT_EQ(w.heart_beat_interval(), kDefaultHeartBeatMs);

    // A heart beat on demand; signing out stops the timer.
    const std::size_t sent = heart_beats.size();
    w.PostMessage(WM_HEART_BEAT_NOW);
    pump();
    EXPECT_EQ(heart_beats.size(), sent + 1);
    w.PostMessage(WM_LOGOUT);
    pump();
    EXPECT_FALSE(loop.KillTimer(w.GetHWND(), kHeartBeatTimer));
    EXPECT_EQ(find("login_txt_btn")->GetText(), "登录/注册");
    EXPECT_EQ(find("login_img_btn")->GetBkImage(), "MainWnd/login_logo.png");
}

// A start that went without the service: the first sign-in and every heart
// beat that is answered tell the re-ask (never a failed one), and
// advertisements that arrive later bring the pop-up, once.
TEST_F(MainWndTest, AnsweredServiceAsksAgainAndLateAdvertisementsShowThePopup) {
    int answered = 0;
    s_.service_answered = [&] { ++answered; };
    store_->set_acc_game_list(std::vector<model::GameInfo>{catalogue_.mobile_game_info[0]});
    MainWnd& w = open();
    EXPECT_FALSE(find("main_popup_ad_panel")->IsOwnVisible()) << "no advertisements yet";
    EXPECT_EQ(answered, 0);

    sign_in(30000);
    EXPECT_EQ(answered, 1);
    w.PostMessage(WM_HEART_BEAT_NOW);
    pump();
    ASSERT_TRUE(pending_beat);
    std::thread failed([&] { pending_beat(answer(3, util::Json::object())); });
    failed.join();
    pump();
    EXPECT_EQ(answered, 1) << "a refused heart beat";
    w.PostMessage(WM_HEART_BEAT_NOW);
    pump();
    util::Json user = {{"phone_num", "+8613800000000"},
                       {"server_time", 1700000000000},
                       {"user_vip_time", 4102444800000},
                       {"vip_type", 100},
                       {"heart_beat_time", 30000}};
    std::thread beat([&] { pending_beat(answer(0, user)); });
    beat.join();
    pump();
    EXPECT_EQ(answered, 2);

    // The start-up data asked again brings the pop-up advertisement.
    core::AdUnit unit;
    unit.image_url = "https://ads.example/late.png";
    core::AdGroup group;
    group.ad_type = "main_popup_ad";
    group.ad_unit_list = {unit};
    write_file(ads_->get_ad_img_path(unit.image_url));
    ads_->update_ad({group}, 1'800'000'000);
    ASSERT_TRUE(ads_->wait_checked(uitest::patience(std::chrono::seconds(30))));
    w.PostMessage(WM_ADS_READY);
    pump();
    EXPECT_TRUE(find("main_popup_ad_panel")->IsOwnVisible());
    EXPECT_EQ(find("main_popup_ad_btn")->GetBkImage(), ads_->get_ad_img_path(unit.image_url));
    ASSERT_TRUE(uitest::click(&w, "main_popup_ad_close_btn"));
    pump();
    w.PostMessage(WM_ADS_READY);
    pump();
    EXPECT_FALSE(find("main_popup_ad_panel")->IsOwnVisible()) << "once per run";
}

TEST_F(MainWndTest, AutomaticSignInWithASavedPassword) {
    std::vector<std::string> logins;
    core::MsgCallback done;
    s_.md5_login = [&](const std::string& account, const std::string& pwd, core::MsgCallback cb) {
        logins.push_back(account + "|" + pwd);
        done = std::move(cb);
    };
    MainWndPoster poster;
    session_.set_poster(&poster);

    // No saved password: no request.
    open();
    EXPECT_TRUE(logins.empty());
    close_window();

    store_->set_save_passwd(true);
    store_->set_account("+8613800000000", "0123456789abcdef0123456789abcdef");
    MainWnd& w = open();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0], "+8613800000000|0123456789abcdef0123456789abcdef");
    // A refused sign-in leaves the window signed out.
    std::thread refused([&] { done(answer(2, util::Json::object())); });
    refused.join();
    pump();
    EXPECT_FALSE(session_.is_login());
    EXPECT_EQ(find("login_txt_btn")->GetText(), "登录/注册");
    close_window();

    // An answer on the request's thread: the session and the saved account
    // take it, the window shows it and arms the heart beat.
    open();
    util::Json info = {{"phone_num", "+8613911112222"},
                       {"passwd_md5", "ffffffffffffffffffffffffffffffff"},
                       {"user_key", "k"},
                       {"server_time", 1},
                       {"user_vip_time", 0},
                       {"vip_type", 0},
                       {"heart_beat_time", 45000},
                       {"last_login_time", 1}};
    std::thread ok([&] { done(answer(0, info)); });
    ok.join();
    pump();
    EXPECT_TRUE(session_.is_login());
    EXPECT_EQ(store_->get_account().first, "+8613911112222");
    EXPECT_EQ(find("login_txt_btn")->GetText(), session_.get_show_phone_num());
    EXPECT_EQ(wnd_->heart_beat_interval(), 45000);
    close_window();
    (void)w;

    // A skin without the window's layout: no pages, but still the sign-in.
    logins.clear();
    uitest::use_archive({{"other.xml", "<Window/>"}});
    wnd_ = std::make_unique<MainWnd>(s_);
    ASSERT_NE(wnd_->Create(kNoWindow, "", WS_VISIBLE, 0), kNoWindow);
    EXPECT_EQ(wnd_->home_page(), nullptr);
    EXPECT_EQ(logins.size(), 1u);
    session_.set_poster(nullptr);
}

// A beat that falls due while the last one is still open is skipped: a slow
// service must not pile up requests, threads and descriptors. Each beat is
// bounded to end before the next falls due, so a trickling answer costs no
// beat (the bound itself: MsgMgrTest).
TEST_F(MainWndTest, OneHeartBeatAtATime) {
    MainWnd& w = open();
    sign_in(30000);
    expect_beat_after(30000);
    ASSERT_EQ(heart_beats.size(), 1u);
    EXPECT_EQ(beat_within.back(), std::chrono::milliseconds(30000 - kHeartBeatEndMarginMs));
    for (int i = 0; i < 3; ++i) {
        clock_.advance(30000);
        pump();
    }
    w.PostMessage(WM_HEART_BEAT_NOW);
    pump();
    EXPECT_EQ(heart_beats.size(), 1u) << "skipped while open";
    // Once it has ended (here failed) the next tick sends again.
    std::thread failed([&] { pending_beat(answer(3, util::Json::object())); });
    failed.join();
    expect_beat_after(30000);
    EXPECT_EQ(heart_beats.size(), 2u);
}

// An interval of 1 ms from the service (at sign-in or in a beat's answer)
// gives one beat per floor, however fast the answers come, and is logged
// once, not at every beat; a new out-of-range value is logged again.
TEST_F(MainWndTest, ServiceIntervalBelowTheFloorBeatsOncePerFloor) {
    MainWnd& w = open();
    test_log::LogMark mark;
    sign_in(1);
    EXPECT_EQ(w.heart_beat_interval(), kHeartBeatFloorMs);
    util::Json fast = {{"phone_num", "+8613800000000"},
                       {"server_time", 1700000000000},
                       {"user_vip_time", 4102444800000},
                       {"vip_type", 100},
                       {"heart_beat_time", 1}};
    // 30 s in steps of 100 ms, each beat answered at once with 1 ms again.
    for (int step = 0; step < 300; ++step) {
        clock_.advance(100);
        pump();
        if (pending_beat) {
            core::MsgCallback done = std::move(pending_beat);
            pending_beat = nullptr;
            std::thread request([&] { done(answer(0, fast)); });
            request.join();
            pump();
        }
    }
    EXPECT_EQ(heart_beats.size(), 3u) << "one beat each 10 s";
    EXPECT_EQ(beat_within.back(),
              std::chrono::milliseconds(kHeartBeatFloorMs - kHeartBeatEndMarginMs))
        << "each over before the next";
    EXPECT_EQ(w.heart_beat_interval(), kHeartBeatFloorMs);
    const std::string line =
        "heart beat interval 1 ms from the service is outside 10000..3600000 "
        "ms: 10000 ms is used";
    EXPECT_EQ(mark.count(line), 1u) << mark.since();
    EXPECT_EQ(mark.count("heart beat skipped"), 0u);

    // An hour-long wait at most, logged for its own value.
    clock_.advance(kHeartBeatFloorMs);
    pump();
    ASSERT_TRUE(pending_beat);
    fast["heart_beat_time"] = 86400000;
    std::thread request([&] { pending_beat(answer(0, fast)); });
    request.join();
    pump();
    EXPECT_EQ(w.heart_beat_interval(), kHeartBeatCeilingMs);
    EXPECT_TRUE(
        mark.has("heart beat interval 86400000 ms from the service is outside "
                 "10000..3600000 ms: 3600000 ms is used"));
    expect_beat_after(kHeartBeatCeilingMs);
}

// The automatic sign-in: an answer without the account or its digest is a
// failure that leaves the saved account alone; a sign-in that got no answer
// (or a useless one) is tried again after a wait that doubles up to a bound;
// a refusal is not tried again.
TEST_F(MainWndTest, AutomaticSignInFailuresKeepTheAccountAndRetry) {
    std::vector<std::string> logins;
    core::MsgCallback done;
    s_.md5_login = [&](const std::string& account, const std::string& pwd, core::MsgCallback cb) {
        logins.push_back(account + "|" + pwd);
        done = std::move(cb);
    };
    MainWndPoster poster;
    session_.set_poster(&poster);
    store_->set_save_passwd(true);
    store_->set_account("+8613800000000", "0123456789abcdef0123456789abcdef");
    const std::string saved = "+8613800000000|0123456789abcdef0123456789abcdef";
    auto reply = [&](core::MsgResult r) {
        std::thread t([&] { done(std::move(r)); });
        t.join();
        pump();
    };
    core::MsgResult no_answer;
    no_answer.io_error = 1;

    MainWnd& w = open();
    ASSERT_EQ(logins.size(), 1u);
    struct Case {
        const char* what;
        core::MsgResult result;
    };
    const Case failures[] = {
        {"an empty success", answer(0, util::Json::object())},
        {"no password digest", answer(0, util::Json{{"phone_num", "+8613911112222"}})},
        {"no phone number", answer(0, util::Json{{"passwd_md5", "ffff"}})},
        {"no answer", no_answer},
    };
    std::int64_t wait = kAutoLoginFirstRetryMs;
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        reply(c.result);
        EXPECT_FALSE(session_.is_login());
        EXPECT_EQ(store_->get_account().first, "+8613800000000");
        EXPECT_EQ(store_->get_account().second, "0123456789abcdef0123456789abcdef");
        EXPECT_TRUE(store_->get_save_passwd());
        ASSERT_EQ(w.auto_login_retry(), wait);
        const std::size_t before = logins.size();
        clock_.advance(wait - 1);
        pump();
        EXPECT_EQ(logins.size(), before) << "too early";
        clock_.advance(1);
        pump();
        ASSERT_EQ(logins.size(), before + 1) << "again after " << wait;
        EXPECT_EQ(logins.back(), saved);
        wait *= 2;
    }
    // The wait stops growing at its bound.
    for (int i = 0; i < 10; ++i) {
        reply(no_answer);
        clock_.advance(w.auto_login_retry());
        pump();
    }
    reply(no_answer);
    EXPECT_EQ(w.auto_login_retry(), kAutoLoginLongestRetryMs);
    clock_.advance(kAutoLoginLongestRetryMs);
    pump();

    // The service is back: signed in, no further attempt.
    util::Json info = {{"phone_num", "+8613800000000"},
                       {"passwd_md5", "0123456789abcdef0123456789abcdef"},
                       {"user_key", "k"},
                       {"heart_beat_time", 45000}};
    reply(answer(0, info));
    EXPECT_TRUE(session_.is_login());
    EXPECT_EQ(w.auto_login_retry(), 0);
    const std::size_t after = logins.size();
    clock_.advance(kAutoLoginLongestRetryMs * 2);
    pump();
    EXPECT_EQ(logins.size(), after);
    close_window();

    // A refusal is final.
    session_.logout();
    logins.clear();
    MainWnd& again = open();
    ASSERT_EQ(logins.size(), 1u);
    reply(answer(2, util::Json::object()));
    EXPECT_EQ(again.auto_login_retry(), 0);
    clock_.advance(kAutoLoginLongestRetryMs * 2);
    pump();
    EXPECT_EQ(logins.size(), 1u);
    session_.set_poster(nullptr);
}

TEST_F(MainWndTest, SignInWithoutIntervalArmsTheDefault) {
    MainWnd& w = open();
    sign_in(0);
    EXPECT_EQ(w.heart_beat_interval(), kDefaultHeartBeatMs);
    expect_beat_after(kDefaultHeartBeatMs);
}

std::string day_text(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

TEST_F(MainWndTest, NoticeTipShowsTheFirstUnreadRecentNotice) {
    const std::time_t now = std::time(nullptr);
    notices_->notices = {{"新版本上线", "https://news.example/1", day_text(now - 2 * 86400)},
                         {"维护公告", "https://news.example/2", day_text(now - 30 * 86400)}};
    MainWnd& w = open();
    EXPECT_TRUE(find("notice_tip_panel")->IsOwnVisible());
    EXPECT_EQ(find("notice_tip_btn")->GetText(), "新版本上线");
    EXPECT_EQ(find("notice_btn")->GetBkImage(), "MainWnd/notice_new.png");

    // Clicking the tip opens its link, marks it read and hides the tip.
    ASSERT_TRUE(uitest::click(&w, "notice_tip_btn"));
    pump();
    EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/1"});
    EXPECT_TRUE(store_->is_notice_read("新版本上线"));
    EXPECT_FALSE(find("notice_tip_panel")->IsOwnVisible());
    EXPECT_EQ(find("notice_btn")->GetBkImage(), "MainWnd/notice_new.png");

    // Every notice read: the plain bell.
    store_->change_notice_read([](std::set<std::string>& read) { read.insert("维护公告"); });
    w.PostMessage(WM_NOTICE_READ_CHANGED);
    pump();
    EXPECT_EQ(find("notice_btn")->GetBkImage(), "MainWnd/notice.png");
    close_window();

    // An unread first notice older than 3 days is no tip.
    notices_->notices = {{"旧公告", "https://news.example/3", day_text(now - 5 * 86400)}};
    open();
    EXPECT_FALSE(find("notice_tip_panel")->IsOwnVisible());
    EXPECT_EQ(find("notice_btn")->GetBkImage(), "MainWnd/notice_new.png");
}

TEST_F(MainWndTest, CloseButtonFollowsTheStoredChoice) {
    // Not chosen yet: the first-close window asks; the choice stays stored.
    struct Case {
        const char* what;
        int stored;  // before the press
        int chosen;  // in the first-close window
        bool tray, embedded;
        bool hidden, minimised, closed;
        int asked;
    } cases[] = {
        {"first press, hide", -1, 0, true, true, true, false, false, 1},
        {"stored hide", 0, -1, true, true, true, false, false, 0},
        {"hide without a tray shown", 0, -1, true, false, false, true, false, 0},
        {"hide without a tray icon", 0, -1, false, false, false, true, false, 0},
        {"first press, exit", -1, 1, true, true, false, false, true, 1},
        {"stored exit", 1, -1, true, true, false, false, true, 0},
        {"first-close window gave nothing", -1, -1, true, true, false, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_->set_main_close_exit(c.stored);
        first_close_choice = c.chosen;
        with_tray = c.tray;
        tray_embedded = c.embedded;
        first_close_opened = engine_ended = 0;
        tray_ = nullptr;
        MainWnd& w = open();
        ASSERT_TRUE(uitest::click(&w, "close_btn"));
        pump();
        EXPECT_EQ(first_close_opened, c.asked);
        EXPECT_EQ(!w.IsAlive(), c.closed);
        EXPECT_EQ(engine_ended, c.closed ? 1 : 0);
        EXPECT_EQ(MessageLoop::instance().QuitRequested(), c.closed);
        if (!c.closed) {
            EXPECT_EQ(!w.IsWindowVisible(), c.hidden);
            EXPECT_EQ(w.IsMinimized(), c.minimised);
            if (c.hidden) {
                ASSERT_NE(tray_, nullptr);
                EXPECT_EQ(tray_->balloons,
                          std::vector<std::string>{
                              "已隐藏到系统托盘|Vestorila加速器-极致加速体验|10000"});
                // A double click on the tray icon brings it back.
                w.PostMessage(WM_TRAY_NOTIFY, 0, kTrayDoubleClick);
                pump();
                EXPECT_TRUE(w.IsWindowVisible());
            }
        }
        if (w.IsAlive())
            w.DestroyWindow();
        MessageLoop::instance().Reset();
    }
}

// A display whose window manager says whether it minimises, and minimises a
// window asked to `delay_ms` after the request (a busy manager answers
// late; never: it leaves the window as it was).
class MinimisingDesktop : public uitest::QuietDisplay {
public:
    static constexpr std::int64_t kNever = -1;
    MinimisingDesktop(bool says, std::int64_t delay_ms, uikit::Clock& clock)
        : says_(says), delay_ms_(delay_ms), clock_(clock) {}
    void DestroyNative(CWindowWnd* w) override { asked_.erase(w->GetHWND()); }
    void ShowNative(CWindowWnd* w, bool) override { asked_.erase(w->GetHWND()); }
    void MinimizeNative(CWindowWnd* w) override {
        ++requests;
        asked_[w->GetHWND()] = clock_.now_ms();
    }
    bool IsIconicNative(CWindowWnd* w) override {
        auto it = asked_.find(w->GetHWND());
        return it != asked_.end() && delay_ms_ != kNever &&
               clock_.now_ms() >= it->second + static_cast<std::uint64_t>(delay_ms_);
    }
    bool DesktopMinimisesNative(std::string* why) override {
        if (!says_)
            *why = "the test's desktop";
        return says_;
    }
    int requests = 0;

private:
    bool says_;
    std::int64_t delay_ms_;
    uikit::Clock& clock_;
    std::map<WindowHandle, std::uint64_t> asked_;
};

// The close (with the choice to hide) and the minimise button where no tray
// shows the icon: they ask a desktop that says it minimises and wait for it,
// a busy one too, never ending the program meanwhile or after; where the
// desktop says it cannot, the close ends the program at once (asking first
// while an acceleration runs) and the minimise button hides to a shown tray,
// else says why nothing happens.
TEST_F(MainWndTest, CloseAndMinimiseFollowWhatTheDesktopSays) {
    constexpr std::int64_t kNever = MinimisingDesktop::kNever;
    struct Case {
        const char* what;
        const char* button;
        bool says;            // the desktop says it minimises
        std::int64_t delay;   // and does so this long after the request
        bool tray, embedded;  // a tray icon, shown
        bool accelerating;
        int answer;  // to the question, when asked
        bool closed, iconic, hidden;
        int requests, asked;
        std::vector<std::u16string> tips;
    };
    const Case cases[] = {
        {"close, minimised at once",
         "close_btn",
         true,
         0,
         false,
         false,
         false,
         0,
         false,
         true,
         false,
         1,
         0,
         {}},
        {"close, a busy manager minimises after 3 s",
         "close_btn",
         true,
         3000,
         false,
         false,
         false,
         0,
         false,
         true,
         false,
         1,
         0,
         {}},
        {"close, accelerating, a busy manager",
         "close_btn",
         true,
         3000,
         false,
         false,
         true,
         1,
         false,
         true,
         false,
         1,
         0,
         {}},
        {"close, the manager never answers",
         "close_btn",
         true,
         kNever,
         false,
         false,
         false,
         0,
         false,
         false,
         false,
         1,
         0,
         {}},
        {"close, the desktop cannot minimise",
         "close_btn",
         false,
         kNever,
         false,
         false,
         false,
         0,
         true,
         false,
         false,
         0,
         0,
         {}},
        {"close, cannot, the tray icon not shown",
         "close_btn",
         false,
         kNever,
         true,
         false,
         false,
         0,
         true,
         false,
         false,
         0,
         0,
         {}},
        {"close, cannot, accelerating, the user stays",
         "close_btn",
         false,
         kNever,
         false,
         false,
         true,
         2,
         false,
         false,
         false,
         0,
         1,
         {}},
        {"close, cannot, accelerating, the user confirms",
         "close_btn",
         false,
         kNever,
         false,
         false,
         true,
         1,
         true,
         false,
         false,
         0,
         1,
         {}},
        {"minimise, minimised at once",
         "mini_btn",
         true,
         0,
         true,
         false,
         false,
         0,
         false,
         true,
         false,
         1,
         0,
         {}},
        {"minimise, a busy manager minimises after 3 s",
         "mini_btn",
         true,
         3000,
         false,
         false,
         false,
         0,
         false,
         true,
         false,
         1,
         0,
         {}},
        {"minimise, the manager never answers",
         "mini_btn",
         true,
         kNever,
         false,
         false,
         false,
         0,
         false,
         false,
         false,
         1,
         0,
         {}},
        {"minimise, cannot, no tray",
         "mini_btn",
         false,
         kNever,
         false,
         false,
         false,
         0,
         false,
         false,
         false,
         0,
         0,
         {kCannotMinimiseTip}},
        {"minimise, cannot, a tray shown",
         "mini_btn",
         false,
         kNever,
         true,
         true,
         false,
         0,
         false,
         false,
         true,
         0,
         0,
         {}},
    };
    auto& loop = MessageLoop::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MinimisingDesktop desktop(c.says, c.delay, clock_);
        loop.SetBackend(&desktop);
        store_->set_main_close_exit(0);
        with_tray = c.tray;
        tray_embedded = c.embedded;
        tray_ = nullptr;
        engine_ended = 0;
        tips.clear();
        acc_.acc_state = c.accelerating ? 2 : 0;
        int asked = 0;
        std::u16string question;
        s_.ask = [&](WindowHandle, const std::u16string& text, const std::string& ok,
                     const std::string& cancel) {
            ++asked;
            question = text;
            EXPECT_EQ(ok, "确定");
            EXPECT_EQ(cancel, "取消");
            return c.answer;
        };
        MainWnd& w = open();
        ASSERT_TRUE(uitest::click(&w, c.button));
        pump();
        EXPECT_EQ(desktop.requests, c.requests);
        // The wait, and well past it, a look at a time.
        for (std::uint64_t t = 0; t < kMinimiseWaitMs + 2000 && w.IsAlive();
             t += kMinimiseCheckMs) {
            clock_.advance(kMinimiseCheckMs);
            pump();
            if (c.requests != 0 && c.delay != kNever &&
                t + kMinimiseCheckMs >= static_cast<std::uint64_t>(c.delay)) {
                EXPECT_TRUE(w.IsIconic()) << "at " << t + kMinimiseCheckMs << " ms";
            }
        }
        EXPECT_EQ(!w.IsAlive(), c.closed);
        EXPECT_EQ(engine_ended, c.closed ? 1 : 0);
        EXPECT_EQ(loop.QuitRequested(), c.closed);
        EXPECT_EQ(desktop.requests, c.requests) << "asked to minimise again";
        EXPECT_EQ(asked, c.asked);
        if (c.asked != 0) {
            EXPECT_EQ(question, kCloseEndsWhileAcceleratingAsk);
        }
        EXPECT_EQ(tips, c.tips);
        if (w.IsAlive()) {
            EXPECT_EQ(w.IsIconic(), c.iconic);
            EXPECT_EQ(!w.IsWindowVisible(), c.hidden);
            // A window the desktop never minimised stays shown as the kit
            // knows it.
            if (!c.iconic && !c.hidden) {
                EXPECT_FALSE(w.IsMinimized());
            }
            if (c.hidden) {
                ASSERT_NE(tray_, nullptr);
                EXPECT_EQ(tray_->balloons,
                          std::vector<std::string>{"已隐藏到系统托盘|Vestorila加速器-"
                                                   "极致加速体验|10000"});
            }
            w.DestroyWindow();
        }
        loop.SetBackend(nullptr);
        loop.Reset();
    }
    acc_.acc_state = 0;
    s_.ask = nullptr;
}

// The first close on a desktop that can neither hide nor minimise the
// window: the question says so, and closing it without 确定 keeps the
// client; 确定 does the choice (the end, asked first while accelerating).
// Where the window can be kept the question says nothing more and its close
// does the stored choice.
TEST_F(MainWndTest, TheFirstCloseWithoutAnAnswerKeepsTheClientWhereNothingKeepsTheWindow) {
    struct Case {
        const char* what;
        bool says;            // the desktop says it minimises
        bool tray, embedded;  // a tray icon, shown
        int result;           // of the first-close window: 1 确定, 0 its close or Escape
        bool keeps_nothing, closed, minimised, hidden;
    };
    const Case cases[] = {
        {"cannot keep, Escape", false, false, false, 0, true, false, false, false},
        {"cannot keep, the icon not shown, Escape", false, true, false, 0, true, false, false,
         false},
        {"cannot keep, 确定", false, false, false, 1, true, true, false, false},
        {"minimises, Escape", true, false, false, 0, false, false, true, false},
        {"cannot minimise, a tray shown, Escape", false, true, true, 0, false, false, false, true},
    };
    auto& loop = MessageLoop::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MinimisingDesktop desktop(c.says, 0, clock_);
        loop.SetBackend(&desktop);
        store_->set_main_close_exit(-1);
        first_close_choice = 0;  // what the window stores, however it closes
        first_close_result = c.result;
        first_close_opened = 0;
        first_close_keeps_nothing = !c.keeps_nothing;
        with_tray = c.tray;
        tray_embedded = c.embedded;
        tray_ = nullptr;
        engine_ended = 0;
        MainWnd& w = open();
        ASSERT_TRUE(uitest::click(&w, "close_btn"));
        pump();
        clock_.advance(kMinimiseWaitMs);
        pump();
        EXPECT_EQ(first_close_opened, 1);
        EXPECT_EQ(first_close_keeps_nothing, c.keeps_nothing);
        EXPECT_EQ(!w.IsAlive(), c.closed);
        EXPECT_EQ(loop.QuitRequested(), c.closed);
        EXPECT_EQ(engine_ended, c.closed ? 1 : 0);
        if (w.IsAlive()) {
            EXPECT_EQ(w.IsIconic(), c.minimised);
            EXPECT_EQ(!w.IsWindowVisible(), c.hidden);
            w.DestroyWindow();
        }
        loop.SetBackend(nullptr);
        loop.Reset();
    }
    first_close_choice = -1;
    first_close_result = 1;
}

// The tray goes away while the window is hidden to it: the window is shown,
// since nothing else would bring it back; a tray that goes away while the
// window shows, or comes back, changes nothing.
TEST_F(MainWndTest, TheTrayGoingAwayShowsTheHiddenWindow) {
    store_->set_main_close_exit(0);
    with_tray = true;
    tray_embedded = true;
    MainWnd& w = open();
    ASSERT_NE(tray_, nullptr);
    w.PostMessage(WM_TRAY_SHOWN_CHANGED, 0);  // gone while shown
    pump();
    EXPECT_TRUE(w.IsWindowVisible());
    ASSERT_TRUE(uitest::click(&w, "close_btn"));
    pump();
    ASSERT_FALSE(w.IsWindowVisible());
    w.PostMessage(WM_TRAY_SHOWN_CHANGED, 1);  // another tray took it
    pump();
    EXPECT_FALSE(w.IsWindowVisible());
    tray_->set_embedded(false);
    w.PostMessage(WM_TRAY_SHOWN_CHANGED, 0);
    pump();
    EXPECT_TRUE(w.IsWindowVisible());
    EXPECT_FALSE(w.IsMinimized());
    // Hidden again to a tray that came back, then shown from it: its going
    // away later leaves the window as the user put it.
    tray_->set_embedded(true);
    ASSERT_TRUE(uitest::click(&w, "close_btn"));
    pump();
    ASSERT_FALSE(w.IsWindowVisible());
    w.PostMessage(WM_TRAY_NOTIFY, 0, kTrayDoubleClick);
    pump();
    ASSERT_TRUE(w.IsWindowVisible());
    w.ShowWindow(false, false);  // hidden otherwise, not to the tray
    tray_->set_embedded(false);
    w.PostMessage(WM_TRAY_SHOWN_CHANGED, 0);
    pump();
    EXPECT_FALSE(w.IsWindowVisible());
}

TEST_F(MainWndTest, TrayMenuAndCommands) {
    MainWnd& w = open();
    ASSERT_NE(tray_, nullptr);
    w.PostMessage(WM_TRAY_NOTIFY, 0, kTrayRightUp);
    w.PostMessage(WM_TRAY_NOTIFY, 0, 0x200);  // a move: nothing
    pump();
    EXPECT_EQ(tray_->menus, 1);
    w.ShowWindow(false, false);
    w.SendMessage(WM_COMMAND, ID_TRAY_SHOW);
    EXPECT_TRUE(w.IsWindowVisible());
    w.SendMessage(WM_COMMAND, ID_TRAY_EXIT);
    pump();
    EXPECT_FALSE(w.IsAlive());
    EXPECT_EQ(engine_ended, 1);
}

std::int64_t wheel(int delta, int key_flags = 0) {
    return static_cast<std::int64_t>((static_cast<std::uint32_t>(delta & 0xFFFF) << 16) |
                                     (key_flags & 0xFFFF));
}

TEST_F(MainWndTest, WheelOpensTheWholeLibraryWithMoreThanFourGames) {
    MainWnd& w = open();
    auto send_wheel = [&](std::int64_t wp) {
        w.SendMessage(WM_MOUSEWHEEL, wp, uitest::at({400, 300}));
        pump();
    };
    // Four games: nothing happens.
    for (int i = 0; i < 4; ++i)
        w.home_page()->my_games.push_back(&catalogue_.mobile_game_info[i]);
    send_wheel(wheel(-120));
    EXPECT_FALSE(w.extra_page()->IsVisible());

    // Five: towards the user opens the library (with a key held: the flags
    // are no part of the turn); back by the same amount returns.
    w.home_page()->my_games.push_back(&catalogue_.mobile_game_info[4]);
    send_wheel(wheel(-120, 0x0008));
    EXPECT_TRUE(w.extra_page()->IsVisible());
    EXPECT_EQ(w.extra_page()->mode, 0);
    EXPECT_EQ(w.extra_page()->games.size(), 5u);
    EXPECT_EQ(w.wheel_acc(), 120);
    send_wheel(wheel(-240));
    EXPECT_EQ(w.wheel_acc(), 360);
    send_wheel(wheel(120, 0x0004));
    EXPECT_TRUE(w.extra_page()->IsVisible());
    EXPECT_EQ(w.wheel_acc(), 240);
    send_wheel(wheel(240));
    EXPECT_FALSE(w.extra_page()->IsVisible());
    EXPECT_TRUE(w.home_page()->IsVisible());

    // Only on the home page.
    ASSERT_TRUE(uitest::click(&w, "youxi_btn"));
    pump();
    send_wheel(wheel(-120));
    EXPECT_FALSE(w.extra_page()->IsVisible());
}

TEST_F(MainWndTest, NeedLoginClosesWebViewWindowsThenAsksForTheAccount) {
    MainWnd& w = open();
    class WebView : public CWindowWnd {
        std::string GetWindowClassName() const override { return "webviewwnd"; }
    } page;
    class Other : public CWindowWnd {
        std::string GetWindowClassName() const override { return "NoticeInfoWnd"; }
    } other;
    ASSERT_NE(page.Create(w.GetHWND(), "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
    ASSERT_NE(other.Create(w.GetHWND(), "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
    w.PostMessage(WM_NEED_LOGIN);
    pump();
    EXPECT_FALSE(page.IsAlive());
    EXPECT_TRUE(other.IsAlive());
    EXPECT_EQ(account_opened, 1);
    other.DestroyWindow();

    // Recharge and customer service ask for sign-in first.
    w.show_recharge_wnd();
    w.ShowKeFuWnd();
    pump();
    EXPECT_EQ(account_opened, 3);
}

TEST_F(MainWndTest, CustomerServiceOpensOnlyWebAddresses) {
    int asked = 0;
    int choice = 1;
    s_.ask = [&](WindowHandle, const std::u16string& text, const std::string& ok,
                 const std::string& cancel) {
        ++asked;
        EXPECT_EQ(text, u"选择反馈方式！");
        EXPECT_EQ(ok, "在线客服");
        EXPECT_EQ(cancel, "我社恐");
        return choice;
    };
    MainWnd& w = open();
    sign_in(60000);
    struct Case {
        const char* url;
        int choice;
        int asked, feedback;
        std::size_t opened;
        bool address_tip;
    } cases[] = {
        {"abc", 1, 0, 1, 0, false},                        // too short: feedback
        {"https://help.example/chat", 1, 1, 0, 1, false},  // opened
        {"file:///etc/shadow", 1, 1, 1, 0, false},         // refused, then feedback
        {"https://help.example/chat", 2, 1, 1, 0, false},  // "我社恐": feedback
        {"https://help.example/chat", 5, 1, 0, 0, false},  // closed: nothing
        // No browser: the address is given, then the feedback window.
        {"https://no-browser.example/chat?id=7", 1, 1, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        product_.ke_fu_url = c.url;
        choice = c.choice;
        asked = feedback_opened = 0;
        opened.clear();
        tips.clear();
        w.ShowKeFuWnd();
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(feedback_opened, c.feedback);
        EXPECT_EQ(opened.size(), c.opened);
        if (c.address_tip)
            EXPECT_EQ(tips,
                      std::vector<std::u16string>{u"无法打开链接，请在浏览器中打开以下地址：\n"
                                                  u"https://no-browser.example/chat?id=7"});
        else
            EXPECT_TRUE(tips.empty());
    }
}

TEST_F(MainWndTest, GameImageReachesEveryCardOfTheGame) {
    MainWnd& w = open();
    struct Card : core::GameCard, GameCardImage {
        void show_acc_progress() override {}
        void show_acc_done() override {}
        void hide_acc_state() override {}
        void load_image(bool fallback) override {
            ++loads;
            EXPECT_FALSE(fallback);
        }
        int loads = 0;
    } a, b, other;
    acc_.add_game_card(7, &a);
    acc_.add_game_card(7, &b);
    acc_.add_game_card(8, &other);
    auto job = std::make_unique<core::GameImgTask>();
    job->game_id = 7;
    job->kind = 0;
    w.PostMessage(core::WM_GAME_IMAGE_READY, 0, 0, std::make_unique<CorePayload>(std::move(job)));
    pump();
    EXPECT_EQ(a.loads, 1);
    EXPECT_EQ(b.loads, 1);
    EXPECT_EQ(other.loads, 0);
    // A background job reloads no card.
    auto bk = std::make_unique<core::GameImgTask>();
    bk->game_id = 7;
    bk->kind = 1;
    w.PostMessage(core::WM_GAME_IMAGE_READY, 0, 0, std::make_unique<CorePayload>(std::move(bk)));
    pump();
    EXPECT_EQ(a.loads, 1);
    acc_.remove_game_card(7, &a);
    acc_.remove_game_card(7, &b);
    acc_.remove_game_card(8, &other);
}

TEST_F(MainWndTest, DeletedGameLeavesTheLibraryAndIsRemembered) {
    MainWnd& w = open();
    for (auto& g : catalogue_.mobile_game_info)
        w.home_page()->my_games.push_back(&g);
    w.show_all_my_games();
    w.delete_game_card(catalogue_.mobile_game_info[1]);
    EXPECT_EQ(w.home_page()->my_games.size(), 4u);
    EXPECT_EQ(w.extra_page()->games.size(), 4u);
    EXPECT_TRUE(store_->is_delete_game_record(2));
    EXPECT_EQ(store_->get_acc_game(), (std::vector<std::int32_t>{1, 3, 4, 5}));
}

}  // namespace

namespace {

// The splash and the main window (signed in, a notice tip, the library's
// search result) drawn at 96 and 144 DPI into the build tree's
// test-artifacts, for a look.
TEST_F(MainWndTest, PicturesAt96And144Dpi) {
    const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    std::filesystem::create_directories(dir);
    notices_->notices = {
        {"新版本上线：更稳定的加速线路", "https://news.example/1", day_text(std::time(nullptr))}};
    for (int dpi : {96, 144}) {
        dpi_global = dpi;
        MainWnd& w = open();
        sign_in(60000);
        auto shot = [&](const std::string& name) {
            CPaintManagerUI* pm = w.GetPaintManager();
            pm->LayoutIfNeeded();
            cairo_surface_t* s = pm->RenderToSurface();
            EXPECT_EQ(cairo_surface_write_to_png(
                          s, (dir + "/" + name + "-" + std::to_string(dpi) + ".png").c_str()),
                      CAIRO_STATUS_SUCCESS);
            EXPECT_EQ(cairo_image_surface_get_width(s), 1000 * dpi / 96);
            cairo_surface_destroy(s);
        };
        shot("main-wnd");
        type_search("zzz");
        shot("main-wnd-search-empty");
        close_window();
    }
}

}  // namespace

namespace {

model::AreaGameInfo acc_area(const std::string& name, std::int32_t id) {
    model::AreaGameInfo a;
    a.game_area = name;
    a.area_game_id = id;
    a.acc_mode = 28;
    return a;
}

model::TipInfo tip_info(const std::string& type, const std::string& name) {
    model::TipInfo t;
    t.type = type;
    t.name = name;
    t.info = "https://help.example/" + name;
    return t;
}

// Writes the window as it is drawn into the build tree's test artefacts.
void screenshot(MainWnd& w, const std::string& name) {
    const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    std::filesystem::create_directories(dir);
    cairo_surface_t* surface = w.GetPaintManager()->RenderToSurface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(cairo_surface_write_to_png(surface, (dir + "/" + name).c_str()),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
}

}  // namespace

TEST_F(MainWndTest, AccelerationStartsShowsTheLineAndStops) {
    model::GameInfo& g = catalogue_.mobile_game_info[0];
    g.area_game_info = {acc_area("亚服", 11)};
    g.area_game_info[0].game_acc_tip = {"help"};
    model::AccTip set;
    set.name = "help";
    set.tip_info = {tip_info("download", "下载客户端"), tip_info("tutorial", "加速教程")};
    g.game_common_acc_tip = {set};

    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        dpi_global = dpi;
        MainWnd& w = open();
        w.GetPaintManager()->SetDPI(dpi);
        sign_in(30000);
        engine_.calls.clear();
        w.start_acc_game(g, true, std::nullopt, 0, "");
        EXPECT_EQ(engine_.calls, std::vector<std::string>{"start_ove_trin"});
        EXPECT_EQ(acc_.acc_state, 1);

        w.PostMessage(core::WM_ENGINE_READY);
        w.PostMessage(core::WM_ACC_RESULT, 0);
        pump();
        EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start_ove_trin", "start_acc"}));
        EXPECT_EQ(acc_.acc_state, 2);
        AccFrament* page = w.acc_page();
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->IsVisible());
        EXPECT_FALSE(find("main_wnd_right_bottom")->IsVisible());
        EXPECT_TRUE(find("close_ex_back_btn")->IsVisible());
        EXPECT_EQ(find("area_btn")->GetText(), "正在获取...");
        // Two tips of the set: one row of them and one [customer service, switch].
        auto* tips_panel = dynamic_cast<CContainerUI*>(find("tip_panle"));
        ASSERT_NE(tips_panel, nullptr);
        EXPECT_EQ(tips_panel->GetCount(), 2);

        auto info = std::make_unique<core::AccPingInfo>();
        info->entry_delay = 80;
        info->global_delay = 50;
        info->gay_way_delay = 3;
        info->global_vec_delay = std::vector<std::int32_t>(50, 40);
        for (int i = 0; i < 5; ++i)
            info->global_vec_delay[static_cast<std::size_t>(i)] = 600;
        info->node_name = "上海-01";
        info->mode = 16;
        w.PostMessage(core::WM_ACC_PING_INFO, 0, 0, std::make_unique<CorePayload>(std::move(info)));
        pump();
        EXPECT_EQ(find("entry_node_delay_time")->GetText(), "50");
        EXPECT_EQ(find("global_delay_time")->GetText(), "80");
        EXPECT_EQ(find("lost_persent")->GetText(), "10");
        EXPECT_EQ(find("route_delay")->GetText(), "3ms");
        EXPECT_EQ(find("global_not_route_delay")->GetText(), "77ms");
        EXPECT_EQ(find("node_btn")->GetText(), "上海-01");
        EXPECT_EQ(find("mode_btn")->GetText(), "模式三");
        EXPECT_EQ(find("area_btn")->GetText(), "亚服");
        w.GetPaintManager()->LayoutIfNeeded();
        screenshot(w, "acc_page_" + std::to_string(dpi) + ".png");

        // A tip unit opens its link through the window's web opener (http and
        // https only); the customer-service and switch units follow the tips.
        opened.clear();
        auto* first_row = dynamic_cast<CContainerUI*>(tips_panel->GetItemAt(0));
        ASSERT_NE(first_row, nullptr);
        auto* unit = dynamic_cast<CAccFramentTipUnitUI*>(first_row->GetItemAt(0));
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->text(), "下载客户端");
        w.GetPaintManager()->SendNotify(
            w.GetPaintManager()->FindSubControlByName(unit, "front_btn"), "click");
        EXPECT_EQ(opened, std::vector<std::string>{"https://help.example/下载客户端"});
        auto* second_row = dynamic_cast<CContainerUI*>(tips_panel->GetItemAt(1));
        EXPECT_EQ(dynamic_cast<CAccFramentTipUnitUI*>(second_row->GetItemAt(0))->text(),
                  "联系客服");
        EXPECT_EQ(dynamic_cast<CAccFramentTipUnitUI*>(second_row->GetItemAt(1))->text(),
                  "区服/节点切换");

        ASSERT_TRUE(uitest::click(&w, "stop_acc_btn"));
        pump();
        EXPECT_EQ(engine_.calls.back(), "stop_acc");
        // Shown with no current area: no tips.
        page->add_tip_units(&g, nullptr);
        EXPECT_EQ(tips_panel->GetCount(), 0);
        EXPECT_EQ(acc_.acc_game_id, 0);
        EXPECT_FALSE(page->IsVisible());
        EXPECT_TRUE(find("main_wnd_right_bottom")->IsVisible());
        close_window();
    }
    dpi_global = 96;
}

#include "vestorila/ui/anim_controls.h"
#include "vestorila/ui/game_card.h"
#include "vestorila/ui/msg_wnd.h"

TEST_F(MainWndTest, GameCardsFollowTheAccelerationStateAndLeaveSafely) {
    MainWnd& w = open();
    ASSERT_TRUE(MsgWnd::instance()->create_hidden());
    model::GameInfo& a = catalogue_.mobile_game_info[0];
    model::GameInfo& b = catalogue_.mobile_game_info[1];
    b.area_game_info = {acc_area("亚服", 21)};
    // The home page's host keeps the card while the pages switch.
    auto* list = dynamic_cast<CContainerUI*>(find("main_wnd_right_bottom"));
    ASSERT_NE(list, nullptr);
    auto* card = new CGameCardUnitUI();
    list->Add(card);
    card->init(&w, w.GetPaintManager(), 1);
    auto sub = [&](const char* n) { return w.GetPaintManager()->FindSubControlByName(card, n); };

    // Without a game: only the placeholder; clicks on the game's buttons do nothing.
    EXPECT_TRUE(sub("default_panel")->IsOwnVisible());
    w.GetPaintManager()->SendNotify(sub("game_card_acc_btn"), "click");
    w.GetPaintManager()->SendNotify(sub("game_card_delete_btn"), "click");
    pump();
    EXPECT_TRUE(engine_.calls.empty());

    card->set_game(&a);
    EXPECT_FALSE(sub("default_panel")->IsOwnVisible());
    EXPECT_EQ(sub("title1")->GetText(), a.name);
    EXPECT_TRUE(sub("title2")->IsOwnVisible()) << "library cards show the second title";

    // Rebound to B: A's state changes leave it alone.
    card->set_game(&b);
    acc_.set_acc_game(a, nullptr, 0, "");
    EXPECT_FALSE(sub("game_accing_panel")->IsOwnVisible());
    acc_.reset_acc_game();

    // B starting: the progress counts from 0 and stops at 99 on tick 743.
    sign_in(30000);
    w.start_acc_game(b, true, std::nullopt, 0, "");
    EXPECT_TRUE(sub("game_accing_panel")->IsOwnVisible());
    EXPECT_FALSE(sub("game_card_stop_acc_btn")->IsOwnVisible());
    auto* progress = dynamic_cast<CNumProgressUI*>(sub("accing_progress_txt"));
    ASSERT_NE(progress, nullptr);
    clock_.advance(MsgWnd::kTickMs);
    pump();
    EXPECT_EQ(progress->GetText(), "0");
    for (int i = 1; i < 742; ++i) {
        clock_.advance(MsgWnd::kTickMs);
        pump();
    }
    EXPECT_NE(progress->GetText(), "99");
    clock_.advance(MsgWnd::kTickMs);
    pump();
    EXPECT_EQ(progress->GetText(), "99");

    // Accelerated: both rings, the stop button; a new card of B comes up so.
    EXPECT_EQ(acc_.acc_state, 1);
    w.PostMessage(core::WM_ACC_RESULT, 0);
    pump();
    EXPECT_EQ(acc_.acc_state, 2);
    EXPECT_TRUE(sub("game_card_stop_acc_btn")->IsOwnVisible());
    EXPECT_TRUE(sub("accing_anim2")->IsOwnVisible());
    EXPECT_FALSE(progress->IsOwnVisible());
    // The home page holds a card of B too since the start put B first.
    const std::size_t cards_of_b = acc_.get_game_cards(b.game_id).size();
    {
        CGameCardUnitUI second;
        second.init(&w, w.GetPaintManager(), 0);
        second.set_game(&b);
        EXPECT_TRUE(w.GetPaintManager()
                        ->FindSubControlByName(&second, "game_card_stop_acc_btn")
                        ->IsOwnVisible());
        EXPECT_FALSE(w.GetPaintManager()->FindSubControlByName(&second, "title2")->IsOwnVisible());
    }
    EXPECT_EQ(acc_.get_game_cards(b.game_id).size(), cards_of_b) << "a destroyed card unregisters";

    // The card's stop button stops; its delete button removes the card
    // while the card's own notification runs (destroyed after it).
    w.GetPaintManager()->SendNotify(sub("game_card_stop_acc_btn"), "click");
    pump();
    EXPECT_EQ(acc_.acc_game_id, 0);
    EXPECT_FALSE(sub("game_accing_panel")->IsOwnVisible());
    list->Remove(card);

    // A card on the extra page, which its delete button empties.
    w.show_game_list({&b}, 1);
    auto* extra = dynamic_cast<CContainerUI*>(find("game_container"));
    ASSERT_NE(extra, nullptr);
    card = new CGameCardUnitUI();
    extra->Add(card);
    card->init(&w, w.GetPaintManager(), 0);  // a card of the user's games
    card->set_game(&b);
    w.GetPaintManager()->LayoutIfNeeded();
    // The hover panel is up, as under the pointer; the click arrives by the
    // window's own message dispatch.
    card->SetVisible(true);
    sub("game_mouse_on_panel")->SetVisible(true);
    w.GetPaintManager()->LayoutIfNeeded();
    screenshot(w, "game_card_hover_96.png");
    uitest::click_at(&w, uitest::centre_of(sub("game_card_delete_btn")));
    pump();
    EXPECT_EQ(extra->GetCount(), 0);
    EXPECT_TRUE(acc_.get_game_cards(b.game_id).empty());
}

// A downloaded picture that does not decode leaves no empty box: an open
// pop-up closes, each card shows the layout's default art, and the copies
// are removed (the next start fetches them again).
TEST_F(MainWndTest, UndecodablePicturesLeaveNoEmptyBox) {
    // A PNG whose chunks hold together and whose compressed data is cut.
    const std::string png = pictures::png(190, 270);
    const std::size_t idat = 8 + 12 + 13, idat_size = png.size() - idat - 12 - 12;
    std::string cut = png.substr(0, idat);
    pictures::png_chunk(cut, "IDAT", png.substr(idat + 8, idat_size / 2));
    cut += png.substr(png.size() - 12);
    core::GameImgMgr& images = core::GameImgMgr::instance();
    struct Restore {
        std::string folder = core::GameImgMgr::instance().card_folder;
        ~Restore() {
            core::GameImgMgr::instance().card_folder = folder;
            Resources::instance().on_refused(nullptr);
        }
    } restore;
    images.card_folder = dir_ + "/card";
    mkdir(images.card_folder.c_str(), 0700);
    remove_refused_pictures({dir_});

    // The pop-up opens with a picture that decodes; its copy is then
    // replaced by one that does not (as a damaged disk would).
    core::AdUnit unit;
    unit.image_url = "https://ads.example/pop-cut.png";
    const std::string popup = ads_->get_ad_img_path(unit.image_url);
    write_file(popup);
    ads_->update_ad({core::AdGroup{"main_popup_ad", {unit}}}, 1'800'000'000);
    ASSERT_TRUE(ads_->wait_checked(uitest::patience(std::chrono::seconds(30))));
    store_->set_acc_game_list(std::vector<model::GameInfo>{catalogue_.mobile_game_info[0]});
    MainWnd& w = open();
    ASSERT_TRUE(find("main_popup_ad_panel")->IsOwnVisible());
    std::ofstream(popup, std::ios::binary | std::ios::trunc) << cut;

    // Two cards: one whose picture does not decode, one over the size any
    // window shows.
    auto* list = dynamic_cast<CContainerUI*>(find("main_wnd_right_bottom"));
    ASSERT_NE(list, nullptr);
    const std::pair<model::GameInfo*, std::string> games[] = {
        {&catalogue_.mobile_game_info[0], cut},
        {&catalogue_.mobile_game_info[1], pictures::png(40000, 2)}};
    std::vector<CGameCardUnitUI*> cards;
    for (const auto& [game, bytes] : games) {
        const std::string file = images.card_folder + "/" + core::card_img_name(game->game_id);
        std::ofstream(file, std::ios::binary) << bytes;
        auto* card = new CGameCardUnitUI();
        list->Add(card);
        card->init(&w, w.GetPaintManager(), 0);
        card->set_game(game);
        EXPECT_EQ(w.GetPaintManager()->FindSubControlByName(card, "game_img_panel")->GetBkImage(),
                  "file='" + file + "'");
        cards.push_back(card);
    }
    w.GetPaintManager()->LayoutIfNeeded();
    screenshot(w, "undecodable_pictures_first_paint_96.png");  // the paint decodes them
    pump();
    EXPECT_FALSE(find("main_popup_ad_panel")->IsOwnVisible()) << "an empty pop-up stayed open";
    EXPECT_FALSE(std::filesystem::exists(popup));
    for (std::size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(
            w.GetPaintManager()->FindSubControlByName(cards[i], "game_img_panel")->GetBkImage(),
            "GameCard/defualt_card_img.png");
        EXPECT_FALSE(std::filesystem::exists(images.card_folder + "/" +
                                             core::card_img_name(games[i].first->game_id)));
    }
    screenshot(w, "undecodable_pictures_96.png");
    for (CGameCardUnitUI* card : cards)
        list->Remove(card);
}

// With the program's decoding off the painting thread, the pop-up opens only
// once its picture is decoded at the size its button draws it: never as an
// empty panel while the picture is decoded. One whose copy the decoding at
// that size refuses never opens, and the copy is removed.
TEST_F(MainWndTest, ThePopupOpensOnceItsPictureIsDecodedAtItsSize) {
    Resources& res = Resources::instance();
    struct Restore {
        ~Restore() {
            Resources::instance().end_background_decoding();
            uikit::DecodePool::instance().restart();  // decoded at once again
            Resources::instance().on_refused(nullptr);
            Resources::instance().clear_images();
        }
    } restore;
    res.clear_images();
    decode_pictures_in_background();
    remove_refused_pictures({dir_});
    // A PNG whose chunks hold together and whose compressed data is cut.
    const std::string good = pictures::png(1280, 900);
    const std::size_t idat = 8 + 12 + 13, idat_size = good.size() - idat - 12 - 12;
    std::string cut = good.substr(0, idat);
    pictures::png_chunk(cut, "IDAT", good.substr(idat + 8, idat_size / 2));
    cut += good.substr(good.size() - 12);
    store_->set_acc_game_list(std::vector<model::GameInfo>{catalogue_.mobile_game_info[0]});

    struct Case {
        const char* what;
        const std::string& later;  // the copy once the check passed
        bool opens;
        int dpi;
    } cases[] = {{"good", good, true, 96}, {"good", good, true, 144}, {"cut", cut, false, 96}};
    for (const Case& k : cases) {
        const std::string name = k.what + std::string("_") + std::to_string(k.dpi);
        SCOPED_TRACE(name);
        dpi_global = k.dpi;
        core::AdUnit unit;
        unit.image_url = "https://ads.example/pop-" + name + ".png";
        unit.popup_ad_show_type = 2;  // at every start
        const std::string path = ads_->get_ad_img_path(unit.image_url);
        std::ofstream(path, std::ios::binary) << good;
        ads_->update_ad({core::AdGroup{"main_popup_ad", {unit}}}, 1'800'000'000);
        ASSERT_TRUE(ads_->wait_checked(std::chrono::seconds(60)));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << k.later;
        test_log::LogMark mark;

        MainWnd& w = open();
        EXPECT_FALSE(find("main_popup_ad_panel")->IsOwnVisible()) << "open before its picture";
        EXPECT_EQ(find("main_popup_ad_btn")->GetBkImage(), path);
        screenshot(w, "popup_waiting_" + name + ".png");
        ASSERT_TRUE(res.wait_decoded(std::chrono::seconds(60)));
        pump();
        EXPECT_EQ(find("main_popup_ad_panel")->IsOwnVisible(), k.opens);
        if (k.opens) {
            const Rect box = find("main_popup_ad_btn")->GetPos();
            EXPECT_TRUE(res.is_cached(path, {box.width(), box.height()}))
                << "not decoded at the " << box.width() << " x " << box.height() << " it is drawn";
            screenshot(w, "popup_shown_" + name + ".png");
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_TRUE(mark.has("the pop-up advertisement's picture cannot be shown: not opened"))
                << mark.since();
        }
        close_window();
    }
    dpi_global = 96;
}

// Every link from downloaded data goes one road: where the desktop cannot
// open a web address (no browser), the user is given the address in a tip,
// whether the notice banner or a tip link of the acceleration page was
// clicked; a link that is not a web address is refused without a tip.
TEST_F(MainWndTest, LinksTheDesktopCannotOpenGiveTheirAddress) {
    const std::u16string lead = u"无法打开链接，请在浏览器中打开以下地址：\n";
    const std::time_t now = std::time(nullptr);
    const std::string notice = "https://no-browser.example/center/notice/1";
    notices_->notices = {{"Welcome to the Vestorila lab", notice, day_text(now)}};
    MainWnd& w = open();
    ASSERT_TRUE(find("notice_tip_panel")->IsOwnVisible());
    ASSERT_TRUE(uitest::click(&w, "notice_tip_btn"));
    pump();
    EXPECT_EQ(opened, std::vector<std::string>{notice});
    EXPECT_EQ(tips, std::vector<std::u16string>{lead + ui_text16(notice)});
    // It still counts as read and the banner goes.
    EXPECT_TRUE(store_->is_notice_read("Welcome to the Vestorila lab"));
    EXPECT_FALSE(find("notice_tip_panel")->IsOwnVisible());

    // The acceleration page's tip units, by what their links are.
    model::GameInfo& g = catalogue_.mobile_game_info[0];
    g.area_game_info = {acc_area("亚服", 11)};
    g.area_game_info[0].game_acc_tip = {"help"};
    model::AccTip set;
    set.name = "help";
    set.tip_info = {tip_info("download", "no-browser"), tip_info("site", "opened"),
                    tip_info("tutorial", "file")};
    set.tip_info[2].info = "file:///etc/passwd";
    g.game_common_acc_tip = {set};
    AccFrament* page = w.acc_page();
    ASSERT_NE(page, nullptr);
    page->add_tip_units(&g, &g.area_game_info[0]);
    auto* tips_panel = dynamic_cast<CContainerUI*>(find("tip_panle"));
    ASSERT_NE(tips_panel, nullptr);
    struct Case {
        int row, column;
        const char* opened;
        const char16_t* tip;
    } cases[] = {
        {0, 0, "https://help.example/no-browser", u"https://help.example/no-browser"},
        {0, 1, "https://help.example/opened", nullptr},
        {1, 0, nullptr, nullptr},  // refused: never handed on, never shown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column));
        opened.clear();
        tips.clear();
        auto* row = dynamic_cast<CContainerUI*>(tips_panel->GetItemAt(c.row));
        ASSERT_NE(row, nullptr);
        auto* unit = dynamic_cast<CAccFramentTipUnitUI*>(row->GetItemAt(c.column));
        ASSERT_NE(unit, nullptr);
        w.GetPaintManager()->SendNotify(
            w.GetPaintManager()->FindSubControlByName(unit, "front_btn"), "click");
        EXPECT_EQ(opened, c.opened != nullptr ? std::vector<std::string>{c.opened}
                                              : std::vector<std::string>{});
        EXPECT_EQ(tips, c.tip != nullptr ? std::vector<std::u16string>{lead + c.tip}
                                         : std::vector<std::u16string>{});
    }
}
