// Shared pieces of the interface tests: a test skin archive, a headless loop
// on a manual clock, and clicks through real hit testing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/sanitizers.h"
#include "tests/support/temp_folder.h"
#include "uikit/ui_resource.h"
#include "uikit/ui_skin_pack.h"
#include "uikit/ui_window.h"

namespace uitest {

inline constexpr const char* kPassword = "test-skin-pass";

// A display that draws nothing: every request is taken and forgotten, the
// work area is `work_area`. Cases override what they watch.
class QuietDisplay : public uikit::Backend {
public:
    void CreateNative(uikit::CWindowWnd*) override {}
    void DestroyNative(uikit::CWindowWnd*) override {}
    void ShowNative(uikit::CWindowWnd*, bool) override {}
    void MoveNative(uikit::CWindowWnd*, const uikit::Rect&) override {}
    void InvalidateNative(uikit::CWindowWnd*, const uikit::Rect&) override {}
    void MinimizeNative(uikit::CWindowWnd*) override {}
    void ForegroundNative(uikit::CWindowWnd*) override {}
    void HoverChanged(uikit::CWindowWnd*, uikit::CControlUI*) override {}
    void FocusChanged(uikit::CWindowWnd*, uikit::CControlUI*) override {}
    uikit::Rect WorkArea() override { return work_area; }
    void Wake() override {}
    void Iterate(int) override {}

    uikit::Rect work_area{0, 0, 1280, 800};
};

// How many times a Release build's time this build may take for the same
// start, paint or end. The one place the interface tests learn their build
// from: under a sanitizer the client takes several times a Release build's
// processor time.
inline constexpr int kBuildSlowness =
#if defined(VESTORILA_UNDER_TSAN)
    10;
#elif defined(VESTORILA_UNDER_ASAN)
    5;
#else
    1;
#endif

// A wait for what the program does at its own pace where the wait is not the
// bound the case checks (a window to show, a start to reach its main window,
// a client to end): what a Release build on a loaded machine may need,
// stretched for this build. A bound the product promises is checked against
// a control of the same run instead (against_control).
inline std::chrono::seconds patience(std::chrono::seconds release) {
    return release * kBuildSlowness;
}

// A start's, a paint's or an end's bound measured against what the same run
// shows the machine can do: a control of the same kind (an ordinary start,
// the same end after it) measured in the case. The work under test may take
// three times the control and a few seconds more, for the load changing
// between the two; a fault that holds a start or an end (tens of seconds of
// decoding, a wait for a thread that does not end) takes many times that.
inline std::chrono::steady_clock::duration against_control(
    std::chrono::steady_clock::duration control) {
    return 3 * control + std::chrono::seconds(5);
}

// Seconds, for a case's message.
inline double secs(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline std::string temp_dir() {
    static std::string dir = [] {
        static std::string made = test_tmp::make_folder("vestorila-ui");
        if (made.empty())
            return std::string("/tmp");
        // Removed with its archives when the test program ends.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return made;
    }();
    return dir;
}

// Packs entries into a new archive with the test password and makes it the
// kit's skin.
inline std::string use_archive(const std::map<std::string, std::string>& entries,
                               const std::string& password = kPassword) {
    static int n = 0;
    std::string path = temp_dir() + "/skin" + std::to_string(++n) + ".zip";
    std::string error;
    EXPECT_TRUE(uikit::pack_skin_entries(entries, path, password, &error)) << error;
    EXPECT_TRUE(uikit::CPaintManagerUI::SetResourceZip(path, true, password));
    return path;
}

// A headless loop on a manual clock, fresh for each test.
class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& loop = uikit::MessageLoop::instance();
        loop.BindToCurrentThread();
        loop.SetBackend(nullptr);
        loop.Reset();
        loop.SetClock(&clock_);
    }
    void TearDown() override {
        auto& loop = uikit::MessageLoop::instance();
        loop.Reset();
        loop.SetClock(nullptr);
    }
    uikit::ManualClock clock_;
};

inline std::int64_t at(uikit::Point p) {
    return uikit::make_lparam(p.x, p.y);
}

inline uikit::Point centre_of(uikit::CControlUI* c) {
    const uikit::Rect& r = c->GetPos();
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Moves the mouse to the point and clicks there, as the backend would.
inline void click_at(uikit::CWindowWnd* w, uikit::Point p) {
    w->SendMessage(uikit::WM_MOUSEMOVE, 0, at(p));
    w->SendMessage(uikit::WM_LBUTTONDOWN, 1, at(p));
    w->SendMessage(uikit::WM_LBUTTONUP, 0, at(p));
}

// Clicks the middle of the named control of the window.
inline bool click(uikit::CWindowWnd* w, const std::string& name) {
    uikit::CPaintManagerUI* pm = w->GetPaintManager();
    pm->LayoutIfNeeded();
    uikit::CControlUI* c = pm->FindControl(name);
    if (c == nullptr)
        return false;
    click_at(w, centre_of(c));
    return true;
}

}  // namespace uitest
