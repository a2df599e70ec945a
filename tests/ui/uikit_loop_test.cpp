// The message loop: posts to handles from any thread, dead and never-reused
// handles, timers on the injected clock, nested modal loops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/ui/ui_test_support.h"

using namespace uikit;

namespace {

// Counts live payloads, so a leak or a double free shows.
struct Counted : MessagePayload {
    static std::atomic<int> live;
    int value;
    explicit Counted(int v) : value(v) { ++live; }
    ~Counted() override { --live; }
};
std::atomic<int> Counted::live{0};

class Plain : public CWindowWnd {
public:
    explicit Plain(std::string cls = "Plain") : cls_(std::move(cls)) {}
    std::string GetWindowClassName() const override { return cls_; }
    std::int64_t HandleMessage(std::uint32_t m, std::int64_t w, std::int64_t l) override {
        if (m >= WM_USER) {
            got.push_back(static_cast<int>(w));
            if (take) {
                auto p = TakePayload();
                if (auto* c = dynamic_cast<Counted*>(p.get()))
                    taken.push_back(c->value);
            }
            if (on_user)
                on_user(m, w);
            return 0;
        }
        if (m == WM_TIMER)
            ticks.push_back(static_cast<int>(w));
        return CWindowWnd::HandleMessage(m, w, l);
    }
    std::vector<int> got, taken, ticks;
    bool take = true;
    std::function<void(std::uint32_t, std::int64_t)> on_user;

private:
    std::string cls_;
};

class LoopTest : public uitest::HeadlessTest {};

TEST_F(LoopTest, PostsReachOnlyLiveWindowsAndDeadHandlesFreeTheirPayload) {
    auto& loop = MessageLoop::instance();
    WindowHandle old_handle;
    {
        Plain a;
        old_handle = a.Create(kNoWindow, "", 0, 0);
        ASSERT_NE(old_handle, kNoWindow);
        // Queued while alive, window destroyed before dispatch: dropped and
        // freed, never delivered.
        EXPECT_TRUE(PostMessageTo(old_handle, WM_USER + 1, 1, 0, std::make_unique<Counted>(1)));
        EXPECT_EQ(Counted::live, 1);
        a.DestroyWindow();
        loop.Pump();
        EXPECT_TRUE(a.got.empty());
        EXPECT_EQ(Counted::live, 0);
    }
    // A post to the dead handle fails at once and frees its payload.
    EXPECT_FALSE(PostMessageTo(old_handle, WM_USER + 1, 2, 0, std::make_unique<Counted>(2)));
    EXPECT_EQ(Counted::live, 0);
    // A new window never gets the old handle, so an old post cannot reach it.
    Plain b;
    WindowHandle h = b.Create(kNoWindow, "", 0, 0);
    EXPECT_NE(h, old_handle);
    EXPECT_GT(h, old_handle);
    EXPECT_FALSE(PostMessageTo(old_handle, WM_USER + 1, 3, 0, std::make_unique<Counted>(3)));
    loop.Pump();
    EXPECT_TRUE(b.got.empty());
    // Delivered payloads: taken by the receiver, or freed after the handler.
    EXPECT_TRUE(PostMessageTo(h, WM_USER + 2, 4, 0, std::make_unique<Counted>(4)));
    b.take = false;
    loop.Pump();
    EXPECT_EQ(b.got, std::vector<int>{4});
    EXPECT_EQ(Counted::live, 0);
    b.take = true;
    EXPECT_TRUE(PostMessageTo(h, WM_USER + 2, 5, 0, std::make_unique<Counted>(5)));
    loop.Pump();
    EXPECT_EQ(b.taken, std::vector<int>{5});
    EXPECT_EQ(Counted::live, 0);
    // Messages still queued when the window goes are freed with the queue.
    EXPECT_TRUE(PostMessageTo(h, WM_USER + 2, 6, 0, std::make_unique<Counted>(6)));
    b.DestroyWindow();
    loop.Pump();
    EXPECT_EQ(Counted::live, 0);
}

TEST_F(LoopTest, PostsFromManyThreadsArriveInOrderPerThread) {
    auto& loop = MessageLoop::instance();
    Plain w;
    WindowHandle h = w.Create(kNoWindow, "", 0, 0);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([h, t] {
            for (int i = 0; i < kEach; ++i) {
                PostMessageTo(h, WM_USER, t * 1000 + i, 0, std::make_unique<Counted>(i));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    loop.Pump();
    ASSERT_EQ(w.got.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> last(kThreads, -1);
    for (int v : w.got) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
    EXPECT_EQ(Counted::live, 0);
    w.DestroyWindow();
}

TEST_F(LoopTest, TimersFollowTheInjectedClockAlsoOnHiddenWindows) {
    auto& loop = MessageLoop::instance();
    Plain w;
    w.Create(kNoWindow, "", 0, 0);  // never shown
    w.SetTimer(701, 20);
    w.SetTimer(101, 1000);
    loop.Pump();
    EXPECT_TRUE(w.ticks.empty());
    clock_.advance(19);
    loop.Pump();
    EXPECT_TRUE(w.ticks.empty());
    clock_.advance(1);
    loop.Pump();
    EXPECT_EQ(w.ticks, std::vector<int>{701});
    // A late loop gets one tick, not a burst.
    clock_.advance(100);
    loop.Pump();
    EXPECT_EQ(w.ticks, (std::vector<int>{701, 701}));
    w.KillTimer(701);
    clock_.advance(1000);
    loop.Pump();
    EXPECT_EQ(w.ticks, (std::vector<int>{701, 701, 101}));
    // Re-arming keeps one timer with the new period.
    w.SetTimer(101, 50);
    clock_.advance(50);
    loop.Pump();
    EXPECT_EQ(w.ticks.back(), 101);
    EXPECT_EQ(w.ticks.size(), 4u);
    w.DestroyWindow();
    clock_.advance(1000);
    loop.Pump();
    EXPECT_EQ(w.ticks.size(), 4u);
}

TEST_F(LoopTest, NestedModalLoopsEndingOutOfOrderKeepTheOwnerDisabledUntilTheLast) {
    auto& loop = MessageLoop::instance();
    Plain owner;
    WindowHandle oh = owner.Create(kNoWindow, "", 0, 0);
    Plain first, second;
    first.Create(oh, "", WS_POPUP, WS_EX_TOOLWINDOW);
    second.Create(oh, "", WS_POPUP, WS_EX_TOOLWINDOW);
    std::vector<std::string> order;
    int first_result = -1, second_result = -1;
    // Inside the first modal run, a second box over the same owner opens;
    // the first is closed (out of order) while the second still runs.
    loop.PostTask([&] {
        EXPECT_FALSE(owner.IsWindowEnabled());
        loop.PostTask([&] {
            first.Close(11);
            loop.PostTask([&] {
                EXPECT_FALSE(first.IsAlive());
                EXPECT_FALSE(owner.IsWindowEnabled());  // the second still runs
                second.Close(22);
            });
        });
        second_result = second.ShowModal();
        order.push_back("second returned");
    });
    first_result = first.ShowModal();
    order.push_back("first returned");
    EXPECT_EQ(first_result, 11);
    EXPECT_EQ(second_result, 22);
    EXPECT_EQ(order, (std::vector<std::string>{"second returned", "first returned"}));
    EXPECT_TRUE(owner.IsWindowEnabled());
    owner.DestroyWindow();
}

TEST_F(LoopTest, WorkFromAnotherThreadRunsOnTheLoopThreadWhileTheCallerWaits) {
    auto& loop = MessageLoop::instance();
    Plain w;
    WindowHandle h = w.Create(kNoWindow, "", 0, 0);
    std::thread::id ran_on;
    std::atomic<bool> done{false};
    std::thread asker([&] {
        loop.RunOnLoopThread([&] {
            ran_on = std::this_thread::get_id();
            // A modal loop on the interface thread: other posts go on.
            Plain box;
            box.Create(h, "", WS_POPUP, 0);
            PostMessageTo(h, WM_USER, 9);
            box.PostMessage(WM_CLOSE, 3);
            EXPECT_EQ(box.ShowModal(), 3);
        });
        done = true;
        loop.Wake();
    });
    loop.RunUntil([&] { return done.load(); });
    asker.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(w.got, std::vector<int>{9});
    EXPECT_TRUE(w.IsWindowEnabled());
    w.DestroyWindow();
}

TEST_F(LoopTest, WindowsAreFoundByClassNameIgnoringCase) {
    Plain a("WebViewWnd"), b("webviewwnd"), c("MainWnd");
    WindowHandle ha = a.Create(kNoWindow, "", 0, 0);
    WindowHandle hb = b.Create(kNoWindow, "", 0, 0);
    c.Create(kNoWindow, "", 0, 0);
    auto found = CWindowWnd::FindWindowsByClass("WEBVIEWWND");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<WindowHandle>{ha, hb}));
    a.DestroyWindow();
    EXPECT_EQ(CWindowWnd::FindWindowsByClass("WebViewWnd"), std::vector<WindowHandle>{hb});
}

}  // namespace
