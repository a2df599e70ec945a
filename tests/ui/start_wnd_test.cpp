// The start-up thread's order with fake steps, the splash around it, the
// system version text and the single-instance lock.
#include <cairo.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/ui/ui_test_support.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/service_reask.h"
#include "vestorila/ui/single_instance.h"
#include "vestorila/ui/start_wnd.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;

namespace {

// A connection to a start's socket as any local program makes it: a path
// too long for a socket address is reached through its folder's descriptor.
// -1 on failure.
int connect_to_socket(const std::string& path) {
    std::string usable = path;
    int folder = -1;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        const std::size_t slash = path.rfind('/');
        folder = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        usable = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", usable.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    if (folder >= 0)
        close(folder);
    return fd;
}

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
    // How long the start-up request, the advertisements' downloads and the
    // user data's loading (one of the client's own steps) take.
    std::chrono::milliseconds request_takes{0}, ads_take{0}, user_data_takes{0};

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
        std::this_thread::sleep_for(request_takes);
        if (!request_ok)
            return std::nullopt;
        core::StartUpInfo info;
        info.ad_list.resize(2);
        return info;
    }
    void update_ad(std::vector<core::AdGroup> ads) override {
        note("ads:" + std::to_string(ads.size()));
        std::this_thread::sleep_for(ads_take);
    }
    void check_update(const core::AppUpdate&) override {
        note("update");
        if (ask_update)
            answer = show_tip(true, true, start_wnd_hwnd.load(), false, nullptr, u"检测到新版本",
                              "确定", "取消");
    }
    void load_user_data() override {
        note("user_data");
        std::this_thread::sleep_for(user_data_takes);
    }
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

// A start that outlasts the splash's bound says where its time went, so
// that a long splash is not blamed on the service when pictures or the
// client's own steps held it; a start within the bound says nothing.
TEST_F(StartTest, LongStartNamesWhatHeldTheSplash) {
    using std::chrono::milliseconds;
    const std::string kKept = ": the main window opens with what is kept";
    struct Case {
        const char* name;
        milliseconds FakeSteps::*slow;
        const char* line;
    } cases[] = {
        {"the service", &FakeSteps::request_takes, "the service kept the splash 1 s"},
        {"the pictures", &FakeSteps::ads_take,
         "the splash was held 1 s, 1 s of it by the advertisement pictures' downloads"},
        {"the own steps", &FakeSteps::user_data_takes,
         "the splash was held 1 s, 1 s of it by the client's own start-up steps"},
        {"nothing", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSteps steps;
        if (c.slow != nullptr)
            steps.*c.slow = milliseconds(1500);
        test_log::LogMark mark;
        EXPECT_EQ(InitThread(kNoWindow, steps, std::chrono::seconds(1)), 0);
        if (c.line != nullptr) {
            EXPECT_TRUE(mark.has(c.line + kKept)) << mark.since();
            EXPECT_EQ(mark.count(kKept), 1u) << mark.since();
        } else {
            EXPECT_FALSE(mark.has(kKept)) << mark.since();
        }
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

TEST(SingleInstanceTest, SecondStartAsksTheFirstAndLearnsWhetherAWindowCame) {
    std::string dir = uitest::temp_dir() + "/instance";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::atomic<int> raised{0};
    {
        // The first answers "raised", then "no window", then drops the
        // request unanswered.
        SingleInstance first(dir, "quelbrisat-test");
        ASSERT_EQ(first.acquire([&](SingleInstance::Reply reply) {
            const int n = raised++;
            if (n < 2)
                reply(n == 0);
        }),
                  SingleInstance::Result::kFirst);
        const SingleInstance::Result expected[] = {SingleInstance::Result::kOther,
                                                   SingleInstance::Result::kOtherNoWindow,
                                                   SingleInstance::Result::kOtherNoWindow};
        for (SingleInstance::Result e : expected) {
            SingleInstance second(dir, "quelbrisat-test");
            EXPECT_EQ(
                second.acquire([](SingleInstance::Reply) { ADD_FAILURE() << "second listens"; }),
                e);
        }
        EXPECT_EQ(raised, 3);

        // Anything but the request raises nothing.
        const int fd = connect_to_socket(first.socket_path());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "quit\n", 5), 5);
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(raised, 3);
    }
    // The first has gone (its socket may be left, as after a crash): the
    // next start is the first again.
    SingleInstance again(dir, "quelbrisat-test");
    EXPECT_EQ(again.acquire([](SingleInstance::Reply) {}), SingleInstance::Result::kFirst);
}

// The lock lies in the user's data folder: two starts with the same home but
// different runtime folders (another session) do not both run.
TEST(SingleInstanceTest, LockIsTheHomesNotTheSessions) {
    const std::string home = uitest::temp_dir() + "/lock-home";
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_data = old_data ? old_data : "",
                      saved_runtime = old_runtime ? old_runtime : "";
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/run-a").c_str(), 1);
    const std::string dir_a = SingleInstance::default_dir();
    SingleInstance first(dir_a, "quelbrisat-test");
    ASSERT_EQ(first.acquire([](SingleInstance::Reply reply) { reply(true); }),
              SingleInstance::Result::kFirst);
    setenv("XDG_RUNTIME_DIR", (home + "/run-b").c_str(), 1);
    const std::string dir_b = SingleInstance::default_dir();
    EXPECT_EQ(dir_a, dir_b);
    EXPECT_EQ(dir_a, home + "/data/ves_tor_ila");
    SingleInstance second(dir_b, "quelbrisat-test");
    EXPECT_EQ(second.acquire([](SingleInstance::Reply) {}), SingleInstance::Result::kOther);
    struct stat st {};
    ASSERT_EQ(stat(dir_a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private";
    old_data ? setenv("XDG_DATA_HOME", saved_data.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    old_runtime ? setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
}

// A lock that cannot be taken refuses the start and says why.
TEST(SingleInstanceTest, UnusableLockRefusesToStart) {
    const std::string base = uitest::temp_dir() + "/lock-bad";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string dir;
        std::string said;
    };
    const std::string folder_lock = base + "/a";
    ASSERT_EQ(mkdir(folder_lock.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder_lock + "/quelbrisat-test.lock").c_str(), 0700), 0);
    const std::string link_lock = base + "/b";
    ASSERT_EQ(mkdir(link_lock.c_str(), 0700), 0);
    ASSERT_EQ(symlink("/nowhere", (link_lock + "/quelbrisat-test.lock").c_str()), 0);
    ASSERT_EQ(close(open((base + "/file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    const Case cases[] = {
        {"no folder", "", "no data folder"},
        {"a folder in the lock's place", folder_lock, "quelbrisat-test.lock cannot be opened"},
        {"a link in the lock's place", link_lock, "quelbrisat-test.lock cannot be opened"},
        {"a file in the folder's place", base + "/file/sub", "cannot be made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SingleInstance s(c.dir, "quelbrisat-test");
        EXPECT_EQ(s.acquire([](SingleInstance::Reply) {}), SingleInstance::Result::kError);
        EXPECT_NE(s.error().find(c.said), std::string::npos) << s.error();
    }
}

// A second start names its display: one on another display (another
// session of the same user) is told so and the first's window stays where
// it is; the same display, with or without its screen, raises it, and so
// does the bare request of an older start.
// A data folder deep enough that its socket's path does not fit a socket
// address: every start still meets the first beside the lock, whatever its
// runtime folder (another session has its own).
TEST(SingleInstanceTest, ADeepDataFolderStillMeetsStartsOfOtherRuntimeFolders) {
    std::string dir = uitest::temp_dir() + "/instance-deep";
    while (dir.size() < sizeof(sockaddr_un::sun_path) + 20)
        dir += "/a-folder-of-a-deep-home";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    const std::string runtime_a = uitest::temp_dir() + "/deep-runtime-a";
    const std::string runtime_b = uitest::temp_dir() + "/deep-runtime-b";
    for (const std::string& r : {runtime_a, runtime_b})
        ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    const char* kept = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = kept != nullptr ? kept : "";

    std::atomic<int> raised{0};
    setenv("XDG_RUNTIME_DIR", runtime_a.c_str(), 1);
    SingleInstance first(dir, "quelbrisat-test");
    first.set_session(":1");
    ASSERT_EQ(first.acquire([&](SingleInstance::Reply reply) {
        ++raised;
        reply(true);
    }),
              SingleInstance::Result::kFirst);
    setenv("XDG_RUNTIME_DIR", runtime_b.c_str(), 1);
    for (const auto& [session, result] : {std::pair{":2", SingleInstance::Result::kOtherSession},
                                          std::pair{":1", SingleInstance::Result::kOther}}) {
        SCOPED_TRACE(session);
        SingleInstance second(dir, "quelbrisat-test");
        second.set_session(session);
        EXPECT_EQ(second.acquire([](SingleInstance::Reply) { ADD_FAILURE() << "second listens"; }),
                  result);
    }
    EXPECT_EQ(raised, 1);
    if (kept != nullptr)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstanceTest, SecondStartOnAnotherDisplayIsToldAndRaisesNothing) {
    struct Name {
        const char* display;
        std::string session;
    } names[] = {{nullptr, ""},
                 {":1", ":1"},
                 {":1.0", ":1"},
                 {"host:10.2", "host:10"},
                 {"host.example:0", "host.example:0"}};
    for (const Name& n : names)
        EXPECT_EQ(SingleInstance::display_session(n.display), n.session) << n.session;

    std::string dir = uitest::temp_dir() + "/instance-session";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::atomic<int> raised{0};
    SingleInstance first(dir, "quelbrisat-test");
    first.set_session(":1");
    ASSERT_EQ(first.acquire([&](SingleInstance::Reply reply) {
        ++raised;
        reply(true);
    }),
              SingleInstance::Result::kFirst);
    struct Case {
        std::string session;
        SingleInstance::Result result;
        int raised;
    } cases[] = {{":2", SingleInstance::Result::kOtherSession, 0},
                 {"other:1", SingleInstance::Result::kOtherSession, 0},
                 {":1", SingleInstance::Result::kOther, 1},
                 {"", SingleInstance::Result::kOther, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        raised = 0;
        SingleInstance second(dir, "quelbrisat-test");
        second.set_session(c.session);
        EXPECT_EQ(second.acquire([](SingleInstance::Reply) { ADD_FAILURE() << "second listens"; }),
                  c.result);
        EXPECT_EQ(raised, c.raised);
    }

    // The bare request of an older start, and one cut before its end.
    for (const std::string& request : {std::string("raise\n"), std::string("raise :1")}) {
        raised = 0;
        const int fd = connect_to_socket(first.socket_path());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        shutdown(fd, SHUT_WR);
        char answer = 0;
        const ssize_t n = read(fd, &answer, 1);
        close(fd);
        if (request.back() == '\n') {
            EXPECT_EQ(n, 1);
            EXPECT_EQ(answer, '1');
            EXPECT_EQ(raised, 1);
        } else {
            EXPECT_EQ(n, 0) << "a cut request is dropped";
            EXPECT_EQ(raised, 0);
        }
    }
}

// Where the data folder cannot be written (a home mounted read-only; a
// folder its user may not write), the runtime folder's lock serves: the
// start runs, says why, and a second start in that session still finds the
// first. Each case in a child: a mount namespace of its own, or another user.
TEST(SingleInstanceTest, ReadOnlyDataFolderUsesTheRuntimeLock) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only mount and another user need root";
    const std::string base = uitest::temp_dir() + "/lock-read-only";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(chmod(uitest::temp_dir().c_str(), 0755), 0);
    // In the child: 0 when it ran as promised, else the step that failed.
    auto check = [&](const std::string& data, const std::string& runtime) -> int {
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        SingleInstance first(data, "quelbrisat-test");
        if (first.acquire([](SingleInstance::Reply reply) { reply(true); }) !=
            SingleInstance::Result::kFirst)
            return 10;
        if (!first.read_only_home() || first.read_only_reason().empty())
            return 11;
        if (first.lock_path() != runtime + "/quelbrisat-test.lock")
            return 12;
        SingleInstance second(data, "quelbrisat-test");
        if (second.acquire([](SingleInstance::Reply) {}) != SingleInstance::Result::kOther)
            return 13;
        return 0;
    };
    auto in_child = [](const std::function<int()>& body) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    const std::string home = base + "/home";
    const std::string runtime = base + "/run";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/kept").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    for (const std::string& data : {home + "/kept", home + "/missing/ves_tor_ila"}) {
        SCOPED_TRACE(data);
        EXPECT_EQ(in_child([&] {
                      if (unshare(CLONE_NEWNS) != 0 ||
                          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                          mount(nullptr, home.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                nullptr) != 0)
                          return 2;
                      return check(data, runtime);
                  }),
                  0);
    }
    // As a user whose data folder is not its to write (0555).
    const std::string user_home = base + "/user";
    const std::string user_run = base + "/user-run";
    ASSERT_EQ(mkdir(user_home.c_str(), 0555), 0);
    ASSERT_EQ(mkdir(user_run.c_str(), 0700), 0);
    ASSERT_EQ(chown(user_home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(user_run.c_str(), 65534, 65534), 0);
    EXPECT_EQ(in_child([&] {
                  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                      setresuid(65534, 65534, 65534) != 0)
                      return 2;
                  return check(user_home, user_run);
              }),
              0);
    // A lock the user cannot open in a folder it may write is no read-only
    // home: the start is refused as before (UnusableLockRefusesToStart).
    EXPECT_EQ(in_child([&] {
                  if (chmod(user_home.c_str(), 0755) != 0 ||
                      close(open((user_home + "/quelbrisat-test.lock").c_str(), O_CREAT | O_WRONLY,
                                 0)) != 0 ||
                      chown((user_home + "/quelbrisat-test.lock").c_str(), 65534, 65534) != 0 ||
                      setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                      setresuid(65534, 65534, 65534) != 0)
                      return 2;
                  setenv("XDG_RUNTIME_DIR", user_run.c_str(), 1);
                  SingleInstance s(user_home, "quelbrisat-test");
                  return s.acquire([](SingleInstance::Reply) {}) == SingleInstance::Result::kError
                             ? 0
                             : 10;
              }),
              0);
}

// Records which windows were brought to the front, in order.
class ForegroundRecorder : public uitest::QuietDisplay {
public:
    void ForegroundNative(uikit::CWindowWnd* w) override { order.push_back(w->GetHWND()); }
    std::vector<uikit::WindowHandle> order;
};

class PlainWnd : public uikit::CWindowWnd {
public:
    explicit PlainWnd(std::string cls) : cls_(std::move(cls)) {}
    std::string GetWindowClassName() const override { return cls_; }

private:
    std::string cls_;
};

// A second start brings the main window forward and then its last active
// pop-up (the newest shown window it owns, down the chain), restoring a
// minimised main window; without a main window, the splash; with neither,
// nothing.
TEST(SingleInstanceTest, RaiseBringsTheMainWindowThenItsLastPopup) {
    auto& loop = uikit::MessageLoop::instance();
    uikit::Backend* before = loop.GetBackend();
    ForegroundRecorder rec;
    loop.SetBackend(&rec);
    {
        EXPECT_FALSE(raise_instance_window()) << "no window at all";
        PlainWnd splash("StartWnd");
        ASSERT_NE(splash.Create(uikit::kNoWindow, "", uikit::WS_VISIBLE, 0), uikit::kNoWindow);
        start_wnd_hwnd = splash.GetHWND();
        rec.order.clear();
        EXPECT_TRUE(raise_instance_window());
        EXPECT_EQ(rec.order, std::vector<uikit::WindowHandle>{splash.GetHWND()});
        start_wnd_hwnd = uikit::kNoWindow;
        splash.DestroyWindow();

        PlainWnd main("MainWnd");
        ASSERT_NE(main.Create(uikit::kNoWindow, "", uikit::WS_VISIBLE, 0), uikit::kNoWindow);
        main.SetProp(single_instance_name, kSingleInstanceProp);
        PlainWnd other("NoticeInfoWnd"), account("AccountWnd"), tip("TipWnd"), hidden("Hidden");
        ASSERT_NE(other.Create(main.GetHWND(), "", uikit::WS_VISIBLE, 0), uikit::kNoWindow);
        ASSERT_NE(account.Create(main.GetHWND(), "", uikit::WS_VISIBLE, 0), uikit::kNoWindow);
        ASSERT_NE(tip.Create(account.GetHWND(), "", uikit::WS_VISIBLE, 0), uikit::kNoWindow);
        ASSERT_NE(hidden.Create(main.GetHWND(), "", 0, 0), uikit::kNoWindow);
        for (auto* w : {&other, &account, &tip})
            w->ShowWindow(true, false);
        main.Minimize();
        rec.order.clear();
        EXPECT_TRUE(raise_instance_window());
        EXPECT_FALSE(main.IsMinimized());
        EXPECT_EQ(rec.order, (std::vector<uikit::WindowHandle>{main.GetHWND(), tip.GetHWND()}));

        // The pop-up's own window closed: the pop-up itself.
        tip.DestroyWindow();
        rec.order.clear();
        EXPECT_TRUE(raise_instance_window());
        EXPECT_EQ(rec.order, (std::vector<uikit::WindowHandle>{main.GetHWND(), account.GetHWND()}));
        for (auto* w : {&hidden, &account, &other, &main})
            w->DestroyWindow();
    }
    loop.SetBackend(before);
}

}  // namespace

// What went unanswered is asked again at the next answer, once; what goes
// unanswered again waits for the one after; the pictures' own retry runs on
// every answer; a run under way takes no second one.
TEST(ServiceReaskTest, UnansweredItemsAreAskedAgainOncePerAnswer) {
    std::mutex mu;
    std::vector<std::string> asked;
    bool start_up_fails_again = true;
    std::promise<void> release;
    std::shared_future<void> held;
    ServiceReask* self = nullptr;
    ServiceReask::Actions actions;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        asked.push_back(what);
    };
    actions.start_up = [&] {
        note("start_up");
        if (start_up_fails_again)
            self->note_unanswered(ServiceReask::kStartUp);
    };
    actions.notices = [&] { note("notices"); };
    actions.config_files = [&] { note("config_files"); };
    actions.pictures = [&] {
        note("pictures");
        if (held.valid())
            held.wait();
    };
    ServiceReask reask(actions);
    self = &reask;
    auto take = [&] {
        EXPECT_TRUE(reask.wait_idle(uitest::patience(std::chrono::seconds(15))));
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> got;
        got.swap(asked);
        return got;
    };

    reask.service_answered();
    EXPECT_EQ(take(), (std::vector<std::string>{"pictures"})) << "nothing noted";

    reask.note_unanswered(ServiceReask::kStartUp);
    reask.note_unanswered(ServiceReask::kNotices);
    reask.note_unanswered(ServiceReask::kConfigFiles);
    reask.service_answered();
    EXPECT_EQ(take(),
              (std::vector<std::string>{"start_up", "notices", "config_files", "pictures"}));
    EXPECT_TRUE(reask.noted(ServiceReask::kStartUp)) << "unanswered again";
    EXPECT_FALSE(reask.noted(ServiceReask::kNotices));
    EXPECT_FALSE(reask.noted(ServiceReask::kConfigFiles));

    start_up_fails_again = false;
    reask.service_answered();
    EXPECT_EQ(take(), (std::vector<std::string>{"start_up", "pictures"}));
    reask.service_answered();
    EXPECT_EQ(take(), (std::vector<std::string>{"pictures"})) << "answered: not again";

    // While a run waits (an update question), further answers start nothing.
    held = release.get_future().share();
    reask.note_unanswered(ServiceReask::kNotices);
    reask.service_answered();
    reask.note_unanswered(ServiceReask::kStartUp);
    reask.service_answered();
    reask.service_answered();
    release.set_value();
    EXPECT_EQ(take(), (std::vector<std::string>{"notices", "pictures"}));
    held = std::shared_future<void>();
    EXPECT_TRUE(reask.noted(ServiceReask::kStartUp)) << "kept for the next answer";
    reask.service_answered();
    EXPECT_EQ(take(), (std::vector<std::string>{"start_up", "pictures"}));
}
