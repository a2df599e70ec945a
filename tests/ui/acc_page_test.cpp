// The acceleration page's start button on the real main window, headless:
// what the user sees when the game's start program cannot be started, and
// what happens when it can.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/ui/ui_test_support.h"
#include "uikit/ui_container.h"
#include "utilities/util/program_config.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/ui/accframent.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;

namespace {

// An engine that reports success for every call and never restores, so the window's road can reach
// the accelerated state without any engine process.
struct QuietEngine : AccEngine {
    int start_ove_trin() override { return 0; }
    int start_acc(std::int32_t, const model::GameInfo&, const std::vector<model::ProcessGroup>&,
                  const std::string&, const model::ServerInfo&, const model::ServerInfo&,
                  const model::ServerFileInfo&) override {
        return 0;
    }
    int stop_acc() override { return 0; }
    bool restore_after_engine_gone() override { return false; }
};

// Finds no game process, so starting the game never asks whether to close one.
struct NoProcesses : GameProcessFinder {
    bool find(const std::string&) override { return false; }
    void end_found() override {}
    void release() override {}
};

// What the modal tips showed, answered with their confirm button as soon as
// they are up.
struct TipWatch {
    std::vector<std::string> texts;
    std::vector<bool> cancel_shown;

    // Posted before the click, so it runs from the message loop once the click has brought a tip
    // up. It reads only the first TipWnd found, so each call answers at most one tip. If none is
    // up by then it records nothing, which is how the success case shows an empty list.
    void answer_next() {
        MessageLoop::instance().PostTask([this] {
            auto found = CWindowWnd::FindWindowsByClass("TipWnd");
            if (found.empty())
                return;  // none came up
            CWindowWnd* tip = CWindowWnd::FromHandle(found.front());
            CPaintManagerUI* pm = tip->GetPaintManager();
            // Text and cancel visibility are read before the ok click, while the tip's controls
            // still exist.
            texts.push_back(pm->FindControl("tip_info")->GetText());
            cancel_shown.push_back(pm->FindControl("cansel_btn")->IsVisible());
            uitest::click(tip, "ok_btn");
        });
    }
};

class AccPageStartTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // Set before reload_program_settings so that the reloaded settings pick up the key.
        setenv("VESTORILA_DATA_FILE_KEY", "acc-page-start-test-key-27c", 1);
        util::reload_program_settings();
        const std::string skin = uitest::temp_dir() + "/acc-page-skin.zip";
        std::string error;
        // The skin folders are packed into a zip and made the resource zip before the window is
        // created, because its layout is loaded from that zip.
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, skin, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(skin, true, uitest::kPassword));
        dpi_global = 96;
        main_wnd_hwnd = kNoWindow;
        register_program_controls();

        // Each test gets a folder of its own (acc-page1, acc-page2, ...), so data stored by one
        // test never feeds the next in the same process.
        static int n = 0;
        dir_ = uitest::temp_dir() + "/acc-page" + std::to_string(++n);
        mkdir(dir_.c_str(), 0700);
        mkdir((dir_ + "/ad").c_str(), 0700);
        store_ = std::make_unique<core::UserDataStore>([this] { return dir_; });
        ads_ = std::make_unique<core::AdMgr>(dir_ + "/ad");
        notices_ = std::make_unique<core::NoticeMgr>(*store_);

        // One game (id 7) with a single area (71, "lab", mode 16): with only one area the start
        // takes it without opening the node window.
        model::GameInfo g;
        g.game_id = 7;
        g.name = "Lab Download";
        model::AreaGameInfo a;
        a.area_game_id = 71;
        a.game_area = "lab";
        a.acc_mode = 16;
        g.area_game_info = {a};
        catalogue_.mobile_game_info = {g};

        MainWndServices s;
        s.store = store_.get();
        s.ads = ads_.get();
        s.notices = notices_.get();
        s.session = &session_;
        s.acc = &acc_;
        s.catalogue = [this]() -> const model::GameConfig& { return catalogue_; };
        s.product = [] { return model::ProductConfig(); };
        s.heart_beat = [](const std::string&, std::chrono::milliseconds, core::MsgCallback) {};
        s.end_engine = [] {};
        s.engine = &engine_;
        s.processes = &processes_;
        s.server_file = [this]() -> const model::ServerFileInfo& { return server_file_; };
        s.node_choose_wnd = [](WindowHandle, const model::GameInfo&, int) {};
        // The road's own tip stub always answers 1; the start-failure tip checked below is a real
        // TipWnd, which TipWatch watches.
        s.tip = [](WindowHandle, const std::u16string&, const std::string&, const std::string&,
                   bool, bool*) { return 1; };
        wnd_ = std::make_unique<MainWnd>(std::move(s));
        ASSERT_NE(wnd_->Create(kNoWindow, "", WS_VISIBLE, 0), kNoWindow);
        // Signs in before the start, since a start while signed out only asks for the sign-in.
        session_.set_login_info("+8613800000000", "key", 1, 2, 0, 60000, 3);

        // Accelerating the game, its page shown.
        wnd_->start_acc_game(catalogue_.mobile_game_info[0], true, std::nullopt, 0, "");
        // Posted as the engine would send them. The pump handles both in order, taking acc_state
        // from 1 (starting) to 2 (accelerated) and showing the acceleration page.
        wnd_->PostMessage(core::WM_ENGINE_READY);
        wnd_->PostMessage(core::WM_ACC_RESULT, 0);
        pump();
        ASSERT_EQ(acc_.acc_state, 2);
        ASSERT_TRUE(wnd_->acc_page()->IsVisible());
    }

    void TearDown() override {
        if (wnd_ && wnd_->IsAlive())
            wnd_->DestroyWindow();
        wnd_.reset();
        // Clears tasks still queued, such as a TipWatch task that found no tip, so none of them
        // runs in the next test.
        MessageLoop::instance().Reset();
        HeadlessTest::TearDown();
    }

    // Runs until Pump reports that there is nothing left to handle, including tasks that handled
    // messages post.
    void pump() {
        while (MessageLoop::instance().Pump()) {
        }
    }

    std::string dir_;
    std::unique_ptr<core::UserDataStore> store_;
    std::unique_ptr<core::AdMgr> ads_;
    std::unique_ptr<core::NoticeMgr> notices_;
    core::UserSessionMgr session_;
    core::AccGameMgr acc_;
    QuietEngine engine_;
    NoProcesses processes_;
    model::GameConfig catalogue_;
    model::ServerFileInfo server_file_;
    std::unique_ptr<MainWnd> wnd_;
};

TEST_F(AccPageStartTest, AStartProgramThatFailsShowsTheTipAndStaysStored) {
    // A program that starts: spawned for real, the window goes down.
    const std::string good = dir_ + "/game";
    {
        std::ofstream f(good);
        f << "#!/bin/sh\nexit 0\n";
    }
    chmod(good.c_str(), 0755);
    struct Case {
        const char* what;
        std::string start_text;
        bool fake_failure;  // the launcher reports an error whatever the text
        bool tip;
    } cases[] = {
        {"a start program that no longer exists", dir_ + "/gone/game", false, true},
        {"a file that is not a program", dir_ + "/../acc-page-skin.zip", false, true},
        {"a launcher that fails", good, true, true},
        {"a program that starts", good, false, false},
    };
    AccFrament* page = wnd_->acc_page();
    // Kept so that every case that does not fake a failure goes back to the real launcher.
    const auto real_launch = page->launch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_->set_area_game_start_path(71, c.start_text);
        // launch returns an error text; the fake returns a non-empty one for any path.
        page->launch = c.fake_failure
                           ? std::function<std::string(const std::string&)>(
                                 [](const std::string&) { return std::string("exec failed"); })
                           : real_launch;
        // Every case starts from a shown window, so a minimized window can only come from that
        // case's own click.
        wnd_->ShowWindow(true);
        ASSERT_FALSE(wnd_->IsMinimized());

        TipWatch tips;
        // Armed before the click, because the task must already be queued when the tip comes up.
        tips.answer_next();
        ASSERT_TRUE(uitest::click(wnd_.get(), "start_game_btn"));
        pump();

        if (c.tip) {
            ASSERT_EQ(tips.texts.size(), 1u);
            EXPECT_EQ(tips.texts[0], "启动程序失败！");
            EXPECT_FALSE(tips.cancel_shown[0]) << "the confirm button alone";
            EXPECT_FALSE(wnd_->IsMinimized());
        } else {
            EXPECT_TRUE(tips.texts.empty());
            // A successful start minimizes the main window and shows no tip.
            EXPECT_TRUE(wnd_->IsMinimized());
        }
        // The stored start program stays as it was, failed or not.
        EXPECT_EQ(store_->get_area_game_start_path(71), c.start_text);
        EXPECT_EQ(acc_.acc_state, 2) << "the acceleration goes on";
    }
}

}  // namespace
