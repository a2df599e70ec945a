// The start-up thread's order with fake steps, the splash around it, the
// system version text and the single-instance lock.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "tests/ui/ui_test_support.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/single_instance.h"
#include "vestorila/ui/start_wnd.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;

namespace {

class FakeSteps : public StartupSteps {
public:
    std::vector<std::string> calls;
    std::mutex mu;
    bool request_ok = true;
    std::string common;
    // When set, the first step waits for it (the splash is closed meanwhile).
    std::shared_future<void> hold;
    // When set, check_update asks this question as the updater does.
    bool ask_update = false;
    int answer = 0;

    void note(const std::string& s) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(s);
    }
    void init_config() override {
        if (hold.valid())
            hold.wait();
        note("config");
    }
    std::string machine_id() override { return note("machine_id"), "dev-1"; }
    std::string system_version() override { return note("system_version"), "6"; }
    void set_common_info(const std::string& platform, const std::string& version,
                         const std::string& device) override {
        note("common_info");
        common = platform + "/" + version + "/" + device;
    }
    std::optional<core::StartUpInfo> start_up_request() override {
        note("start_up");
        if (!request_ok)
            return std::nullopt;
        core::StartUpInfo info;
        info.ad_list.resize(2);
        return info;
    }
    void update_ad(std::vector<core::AdGroup> ads) override {
        note("ads:" + std::to_string(ads.size()));
    }
    void check_update(const core::AppUpdate&) override {
        note("update");
        if (ask_update)
            answer = show_tip(true, true, start_wnd_hwnd.load(), false, nullptr, u"检测到新版本",
                              "确定", "取消");
    }
    void load_user_data() override { note("user_data"); }
    void start_installed_game_watch() override { note("installed_watch"); }
    void init_session() override { note("session"); }
    void reset_acc_game() override { note("acc_game"); }
    void init_game_images() override { note("game_images"); }
    void init_engine_control() override { note("engine"); }
    void update_notice() override { note("notice"); }
};

const std::vector<std::string> kAfterRequest = {
    "user_data", "installed_watch", "session", "acc_game", "game_images", "engine", "notice"};

class StartTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        std::string path = uitest::temp_dir() + "/start-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        dpi_global = 96;
        register_program_controls();
    }
};

TEST(StartPieces, KernelMajorVersionFromRelease) {
    struct Case {
        const char* release;
        const char* major;
    } cases[] = {{"6.1.0-18-amd64", "6"}, {"5.15.0", "5"}, {"10.2", "10"},
                 {"07.1", "7"},           {"", ""},        {"Linux 6", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(kernel_major_from_release(c.release), c.major) << c.release;
    EXPECT_FALSE(kernel_major_version().empty());
}

TEST_F(StartTest, InitThreadRunsEveryStepInOrderAndClosesTheSplash) {
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "request answered" : "request failed");
        FakeSteps steps;
        steps.request_ok = ok;
        StartWnd splash(steps);
        ASSERT_NE(splash.Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
        EXPECT_TRUE(splash.GetPaintManager()->GetErrors().empty());
        EXPECT_EQ(start_wnd_hwnd.load(), splash.GetHWND());
        // The modal loop ends by the thread's WM_CLOSE.
        splash.ShowModal();
        splash.wait_init_thread();
        EXPECT_TRUE(splash.init_thread_done());
        std::vector<std::string> expected = {"config", "machine_id", "system_version",
                                             "common_info", "start_up"};
        // A failed request skips only the advertisements and the update.
        if (ok) {
            expected.push_back("ads:2");
            expected.push_back("update");
        }
        expected.insert(expected.end(), kAfterRequest.begin(), kAfterRequest.end());
        EXPECT_EQ(steps.calls, expected);
        EXPECT_EQ(steps.common, "windows/6/dev-1");
        if (splash.IsAlive())
            splash.DestroyWindow();
    }
}

TEST_F(StartTest, SplashClosedEarlyWaitsForTheThreadAndItsQuestion) {
    FakeSteps steps;
    std::promise<void> release;
    steps.hold = release.get_future().share();
    steps.ask_update = true;
    StartWnd splash(steps);
    ASSERT_NE(splash.Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
    // The user closes the splash while the first step still runs.
    MessageLoop::instance().PostTask([&] { EXPECT_TRUE(uitest::click(&splash, "closebtn")); });
    EXPECT_EQ(splash.ShowModal(), 1);
    EXPECT_FALSE(splash.init_thread_done());
    EXPECT_TRUE(steps.calls.empty());
    release.set_value();
    // The update question of the thread comes up while the entry waits: the
    // loop runs it; the user confirms.
    std::atomic<bool> answered{false};
    std::function<void()> poll = [&] {
        auto found = CWindowWnd::FindWindowsByClass("TipWnd");
        if (!found.empty()) {
            answered = uitest::click(CWindowWnd::FromHandle(found.front()), "ok_btn");
            return;
        }
        MessageLoop::instance().PostTask(poll);
    };
    MessageLoop::instance().PostTask(poll);
    splash.wait_init_thread();
    EXPECT_TRUE(splash.init_thread_done());
    EXPECT_TRUE(answered);
    EXPECT_EQ(steps.answer, 1);
    EXPECT_EQ(steps.calls.back(), "notice");
}

// The splash drawn at 96 and 144 DPI into the build tree's test-artifacts,
// for a look: the whole layout scales with the window.
TEST_F(StartTest, SplashPicturesAt96And144Dpi) {
    const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    std::filesystem::create_directories(dir);
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        dpi_global = dpi;
        FakeSteps steps;
        std::promise<void> release;
        steps.hold = release.get_future().share();
        StartWnd splash(steps);
        ASSERT_NE(splash.Create(kNoWindow, "", WS_POPUP | WS_VISIBLE, 0), kNoWindow);
        CPaintManagerUI* pm = splash.GetPaintManager();
        pm->LayoutIfNeeded();
        EXPECT_TRUE(pm->GetErrors().empty());
        cairo_surface_t* s = pm->RenderToSurface();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(cairo_image_surface_get_width(s), 520 * dpi / 96);
        EXPECT_EQ(cairo_image_surface_get_height(s), 320 * dpi / 96);
        EXPECT_EQ(cairo_surface_write_to_png(
                      s, (dir + "/start-wnd-" + std::to_string(dpi) + ".png").c_str()),
                  CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
        // Its thread goes on and closes it.
        release.set_value();
        splash.ShowModal();
        splash.wait_init_thread();
        if (splash.IsAlive())
            splash.DestroyWindow();
    }
    dpi_global = 96;
}

TEST(SingleInstanceTest, SecondStartAsksTheFirstAndExits) {
    std::string dir = uitest::temp_dir() + "/instance";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::atomic<int> raised{0};
    {
        SingleInstance first(dir, "quelbrisat-test");
        ASSERT_EQ(first.acquire([&] { ++raised; }), SingleInstance::Result::kFirst);
        for (int i = 0; i < 2; ++i) {
            SingleInstance second(dir, "quelbrisat-test");
            EXPECT_EQ(second.acquire([] { ADD_FAILURE() << "second listens"; }),
                      SingleInstance::Result::kOther);
        }
        for (int i = 0; i < 500 && raised < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(raised, 2);

        // Anything but the request raises nothing.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", first.socket_path().c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(write(fd, "quit\n", 5), 5);
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(raised, 2);
    }
    // The first has gone (its socket may be left, as after a crash): the
    // next start is the first again.
    SingleInstance again(dir, "quelbrisat-test");
    EXPECT_EQ(again.acquire([] {}), SingleInstance::Result::kFirst);
}

TEST(SingleInstanceTest, NoFolderRunsWithoutTheRule) {
    SingleInstance none("", "quelbrisat-test");
    EXPECT_EQ(none.acquire([] {}), SingleInstance::Result::kError);
}

}  // namespace
