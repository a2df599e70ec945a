// Shared pieces of the interface tests: a test skin archive, a headless loop
// on a manual clock, and clicks through real hit testing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_folder.h"
#include "uikit/ui_resource.h"
#include "uikit/ui_skin_pack.h"
#include "uikit/ui_window.h"

namespace uitest {

inline constexpr const char* kPassword = "test-skin-pass";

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
