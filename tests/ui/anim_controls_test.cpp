// The animation timer window and the animated controls on a headless loop
// with a manual clock: timer 701's life, the progress clock, the ring's
// steps, the frame player's sequence, and subscribers that leave mid-tick.
#include <gtest/gtest.h>

#include <climits>

#include "tests/ui/ui_test_support.h"
#include "vestorila/ui/anim_controls.h"
#include "vestorila/ui/msg_wnd.h"

using namespace uikit;

namespace {

class AnimTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        uitest::use_archive(
            {{"MsgWnd/MsgWnd.xml", R"(<Window size="1,1"><VerticalLayout/></Window>)"}});
        // use_archive runs first so the MsgWnd/MsgWnd.xml entry, a bare 1×1 window, is in place
        // when the window is created.
        ASSERT_TRUE(MsgWnd::instance()->create_hidden());
    }
    void TearDown() override {
        // Every test leaves the window idle; its timer is gone with Reset.
        EXPECT_FALSE(MsgWnd::instance()->timer_running());
        HeadlessTest::TearDown();
    }
    // One 20 ms period of the loop.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            clock_.advance(MsgWnd::kTickMs);
            MessageLoop::instance().Pump();
        }
    }
    // NextTimerIn is negative when nothing is scheduled, so this reports whether any loop timer is
    // armed at all.
    static bool timer_set() { return MessageLoop::instance().NextTimerIn() >= 0; }
};

// A test subscriber that counts ticks, records every percent it is given, and runs on_tick inside
// the dispatch so a test can remove or delete subscribers mid-tick.
struct Counter : AnimMsgFilter {
    int ticks = 0;
    std::vector<int> progress;
    std::function<void()> on_tick;
    void OnAnimTick() override {
        ++ticks;
        if (on_tick)
            on_tick();
    }
    void OnAnimProgress(int p) override { progress.push_back(p); }
};

TEST_F(AnimTest, TimerRunsFromFirstSubscriberToLast) {
    MsgWnd* w = MsgWnd::instance();
    Counter a, b, never;
    EXPECT_FALSE(timer_set());
    w->remove_tick_filter(&never);  // absent: neither starts nor kills
    EXPECT_FALSE(timer_set());

    w->add_tick_filter(&a);
    EXPECT_TRUE(timer_set());
    w->add_tick_filter(&a);  // stays once
    w->add_progress_filter(&b);
    // One tick after joining: a has one tick, and b's first percent is 0 because 20 ms of a fresh
    // clock is below one percent.
    tick();
    EXPECT_EQ(a.ticks, 1);
    EXPECT_EQ(b.progress, std::vector<int>{0});

    w->remove_tick_filter(&a);
    EXPECT_TRUE(timer_set()) << "a progress subscriber remains";
    w->remove_tick_filter(&never);
    EXPECT_TRUE(timer_set());
    // Only when the last subscriber of either kind leaves does the timer go; the three ticks after
    // it reach nobody, so a stays at one.
    w->remove_progress_filter(&b);
    EXPECT_FALSE(timer_set());
    tick(3);
    EXPECT_EQ(a.ticks, 1);

    // And again on the next subscription.
    w->add_tick_filter(&a);
    EXPECT_TRUE(timer_set());
    tick();
    EXPECT_EQ(a.ticks, 2);
    w->remove_tick_filter(&a);
    EXPECT_FALSE(timer_set());
}

TEST_F(AnimTest, ProgressLabelReaches99AtTick743AndLeaves) {
    CNumProgressUI label;
    MsgWnd* w = MsgWnd::instance();
    w->add_progress_filter(&label);
    // 742 ticks are 14840 ms, shown as 98; the 743rd reaches 14860 ms, shown as 99, and the label
    // then unsubscribes itself, which kills the timer because it was the only subscriber.
    tick(742);
    EXPECT_EQ(label.GetText(), "98");
    EXPECT_TRUE(w->has_progress_filter(&label));
    tick();
    EXPECT_EQ(label.GetText(), "99");
    EXPECT_FALSE(w->has_progress_filter(&label));
    EXPECT_FALSE(timer_set());
    // Later ticks no longer reach the label, so its text stays at 99.
    tick(10);
    EXPECT_EQ(label.GetText(), "99");
}

TEST_F(AnimTest, ProgressClockIsSharedAndResetOnlyWhenTheSetWasEmpty) {
    MsgWnd* w = MsgWnd::instance();
    CNumProgressUI first, second;
    CRotatingImageUI ring;
    w->add_progress_filter(&first);
    tick(75);  // 1500 ms: 10 %
    EXPECT_EQ(first.GetText(), "10");
    ring.start();                     // a ring joining does not reset the clock
    w->add_progress_filter(&second);  // neither does a second label
    // One more tick is 1520 ms, still 10 percent, and the late label shows the shared clock's
    // value rather than starting from 0.
    tick();
    EXPECT_EQ(second.GetText(), "10");
    EXPECT_EQ(first.GetText(), "10");

    // A hidden label keeps its number and its place, and resumes from the
    // shared clock when shown.
    second.SetVisible(false);
    tick(75);
    EXPECT_EQ(second.GetText(), "10");
    EXPECT_TRUE(w->has_progress_filter(&second));
    second.SetVisible(true);
    // 151 ticks since the clock started are 3020 ms, so the label, shown again, jumps straight to
    // 20.
    tick();
    EXPECT_EQ(second.GetText(), "20");

    w->remove_progress_filter(&first);
    w->remove_progress_filter(&second);
    w->remove_tick_filter(&ring);
    // Joining the empty set starts the clock afresh.
    CNumProgressUI third;
    w->add_progress_filter(&third);
    // One tick of the fresh clock is 20 ms, so the label reads 0 rather than the old clock's 20.
    tick();
    EXPECT_EQ(third.GetText(), "0");
    w->remove_progress_filter(&third);
}

// The clock is built with a starting elapsed time in ms and one tick adds 20; the cases show
// elapsed capped at INT_MAX and percent capped at 99, even where elapsed × 100 or elapsed + 20
// would overflow a 32-bit int.
TEST(AnimProgressClock, SaturatesInsteadOfOverflowing) {
    struct Case {
        std::int32_t start;
        std::int32_t elapsed_after;
        int percent_after;
    } cases[] = {
        {0, 20, 0},
        {14840, 14860, 99},
        // elapsed × 100 no longer fits 32 bits (about 6 hours).
        {21474820, 21474840, 99},
        // elapsed itself would wrap (about 25 days).
        {INT_MAX - 10, INT_MAX, 99},
        {INT_MAX, INT_MAX, 99},
    };
    for (const Case& c : cases) {
        AnimProgressClock clock(c.start);
        clock.tick();
        EXPECT_EQ(clock.elapsed(), c.elapsed_after) << c.start;
        EXPECT_EQ(clock.percent(), c.percent_after) << c.start;
    }
}

// Each tick turns 360 × 20 / duration degrees: 1000 ms gives 7.2 and 2000 ms gives 3.6. A
// counter-clockwise step subtracts from 360, so one step lands at 352.8.
TEST_F(AnimTest, RingTurnsByDurationAndDirection) {
    struct Case {
        const char* duration;
        const char* clockwise;
        float after_one;
        float after_two;
    } cases[] = {
        {"1000", "true", 7.2f, 14.4f},
        {"1000", "false", 352.8f, 345.6f},
        {"2000", "TRUE", 3.6f, 7.2f},
        // No usable duration: the default turn of 1000 ms.
        {"0", "True", 7.2f, 14.4f},
        {"-5", "1", 352.8f, 345.6f},
        {"", "yes", 352.8f, 345.6f},
    };
    // Clockwise needs the word true in any case, so the "1" and "yes" rows turn backwards by the
    // same 7.2-degree step.
    for (const Case& c : cases) {
        CRotatingImageUI ring;
        ring.SetAttribute("duration", c.duration);
        ring.SetAttribute("clockwise", c.clockwise);
        ring.start();
        tick();
        EXPECT_NEAR(ring.angle(), c.after_one, 1e-3) << c.duration << " " << c.clockwise;
        tick();
        EXPECT_NEAR(ring.angle(), c.after_two, 1e-3) << c.duration << " " << c.clockwise;
    }
    // Destroyed rings have left: the timer is gone.
    EXPECT_FALSE(timer_set());
}

TEST_F(AnimTest, BooleanAttributesAreTrueOnlyForTheWordTrue) {
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{"true", true}, {"TRUE", true}, {"True", true},
                 {"1", false},   {"yes", false}, {"", false}};
    for (const auto& c : cases) {
        // The value is set under both spellings of autostart. Only true, TRUE or True turn a flag
        // on, while 1, yes and empty leave it off.
        CRotatingImageUI ring;
        for (const char* name : {"clockwise", "repeat", "autostart", "AutoStart"})
            ring.SetAttribute(name, c.value);
        EXPECT_EQ(ring.clockwise(), c.expected) << c.value;
        EXPECT_EQ(ring.repeat(), c.expected) << c.value;
        EXPECT_EQ(ring.autostart(), c.expected) << c.value;
    }
}

// At 200 ms per turn each tick is 36 degrees, so the turn completes on the tenth tick. Nine ticks
// leave the ring visible; the tenth hides it, unsubscribes it and puts its angle back to 0.
TEST_F(AnimTest, RingWithoutRepeatHidesAfterOneTurn) {
    CVerticalLayoutUI parent;
    auto* ring = new CRotatingImageUI;
    parent.Add(ring);
    ring->SetAttribute("duration", "200");
    ring->SetAttribute("repeat", "false");
    ring->start();
    tick(9);
    EXPECT_TRUE(ring->IsVisible());
    tick();
    EXPECT_FALSE(ring->IsVisible());
    EXPECT_FALSE(MsgWnd::instance()->has_tick_filter(ring));
    EXPECT_FALSE(timer_set());
    EXPECT_NEAR(ring->angle(), 0.0f, 1e-3);
}

TEST_F(AnimTest, RingStandsStillWhileHidden) {
    CVerticalLayoutUI parent;
    auto* ring = new CRotatingImageUI;
    parent.Add(ring);
    ring->SetAttribute("duration", "1000");
    ring->start();
    parent.SetVisible(false);
    // While the parent is hidden the ring stays subscribed but does not turn; once shown, a single
    // tick moves it one 7.2-degree step, not six.
    tick(5);
    EXPECT_EQ(ring->angle(), 0.0f);
    parent.SetVisible(true);
    tick();
    EXPECT_NEAR(ring->angle(), 7.2f, 1e-3);
    // The ring is still subscribed, so it is removed by hand to leave the window idle for
    // TearDown.
    MsgWnd::instance()->remove_tick_filter(ring);
}

TEST_F(AnimTest, AutostartRingTurnsOnceInTheTree) {
    CPaintManagerUI pm;
    auto* ring = new CRotatingImageUI;
    ring->SetAttribute("autostart", "true");
    ring->SetAttribute("visible", "false");
    EXPECT_FALSE(MsgWnd::instance()->has_tick_filter(ring));
    // Attaching the tree to a paint manager makes the autostart ring visible even though its
    // visible attribute was false, and subscribes it; before that it is not subscribed.
    pm.AttachDialog(ring);
    EXPECT_TRUE(ring->IsVisible());
    EXPECT_TRUE(MsgWnd::instance()->has_tick_filter(ring));
}

// The attribute is accepted as "Image" and as "image"; a path that does not load drops the image
// set before rather than keeping it.
TEST_F(AnimTest, RingImageLoadsOrIsDropped) {
    std::string png = uitest::temp_dir() + "/ring.png";
    // An 8×8 PNG is written to the temp folder so there is a real file to load.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    ASSERT_EQ(cairo_surface_write_to_png(s, png.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    CRotatingImageUI ring;
    ring.SetAttribute("Image", png);
    EXPECT_TRUE(ring.has_image());
    ring.SetAttribute("image", uitest::temp_dir() + "/missing.png");
    EXPECT_FALSE(ring.has_image());
}

// Names the frame the player shows now.
std::string frame(CImgPlayUI& p) {
    return p.GetBkImage();
}

TEST_F(AnimTest, PlayerHoldsFirstFrameThenPlaysForwardsAndBack) {
    CImgPlayUI player;
    ASSERT_TRUE(player.start({"A", "B", "C"}));
    std::vector<std::string> seen{frame(player)};
    // 105 ticks: 49 holding the first frame, six for the run forwards and back, 49 more holding A,
    // and one into the next run.
    for (int i = 0; i < 49 + 6 + 49 + 1; ++i) {
        tick();
        seen.push_back(frame(player));
    }
    std::vector<std::string> expected(50, "A");  // start and 49 ticks: 980 ms
    // Then one frame per tick: forwards to C, shown twice, and back to A, shown twice.
    for (const char* f : {"B", "C", "C", "B", "A", "A"})
        expected.push_back(f);
    for (int i = 0; i < 49; ++i)
        expected.push_back("A");
    expected.push_back("B");
    EXPECT_EQ(seen, expected);

    // A second start begins afresh with its own frames.
    ASSERT_TRUE(player.start({"X", "Y"}));
    EXPECT_EQ(frame(player), "X");
    // As with the first start, 50 ticks (1000 ms) pass before the second frame appears.
    tick(50);
    EXPECT_EQ(frame(player), "Y");
}

// An empty frame list is refused before anything changes: no subscription, no timer, and the
// background image set beforehand stays.
TEST_F(AnimTest, PlayerWithoutFramesIsRefused) {
    CImgPlayUI player;
    player.SetBkImage("before");
    EXPECT_FALSE(player.start({}));
    EXPECT_FALSE(player.playing());
    EXPECT_FALSE(MsgWnd::instance()->has_tick_filter(&player));
    EXPECT_FALSE(timer_set());
    EXPECT_EQ(frame(player), "before");
}

TEST_F(AnimTest, SubscriberRemovedDuringATickIsNotCalled) {
    MsgWnd* w = MsgWnd::instance();
    Counter first, second;
    w->add_tick_filter(&first);
    w->add_tick_filter(&second);
    // first is called before second, and removing second from inside first's tick means second
    // gets no call in that same dispatch.
    first.on_tick = [&] { w->remove_tick_filter(&second); };
    tick();
    EXPECT_EQ(first.ticks, 1);
    EXPECT_EQ(second.ticks, 0);
    w->remove_tick_filter(&first);
}

TEST_F(AnimTest, ControlDestroyedDuringATickIsNotCalled) {
    // The first subscriber destroys the second, which leaves in its
    // destructor; the tick must not call the freed control.
    MsgWnd* w = MsgWnd::instance();
    Counter killer;
    auto* label = new CNumProgressUI;
    auto* ring = new CRotatingImageUI;
    w->add_tick_filter(&killer);
    ring->start();
    w->add_progress_filter(label);
    killer.on_tick = [&] {
        delete ring;
        ring = nullptr;
        delete label;
        label = nullptr;
    };
    // The dispatch must skip the ring and label that killer deleted, since their destructors
    // unsubscribed them; the timer stays armed because killer remains.
    tick();
    EXPECT_EQ(killer.ticks, 1);
    EXPECT_TRUE(timer_set());
    // Removing killer last empties the set, as TearDown requires.
    w->remove_tick_filter(&killer);
}

TEST_F(AnimTest, OtherTimersOfTheWindowAreLeftToIt) {
    MsgWnd* w = MsgWnd::instance();
    bool handled = true;
    // handled starts true to show that the call clears it: only the animation timer id is claimed,
    // and 702 is left for the window's other handling.
    w->MessageHandler(WM_TIMER, 702, 0, handled);
    EXPECT_FALSE(handled);
    w->MessageHandler(WM_TIMER, MsgWnd::TIMER_ANIMATION, 0, handled);
    EXPECT_TRUE(handled);
}

TEST_F(AnimTest, RingPaintsItsImageTurnedAboutTheCentreAndNothingWithoutOne) {
    // Left half red, right half blue.
    std::string png = uitest::temp_dir() + "/halves.png";
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
    cairo_t* c = cairo_create(img);
    cairo_set_source_rgb(c, 1, 0, 0);
    cairo_rectangle(c, 0, 0, 10, 20);
    cairo_fill(c);
    cairo_set_source_rgb(c, 0, 0, 1);
    cairo_rectangle(c, 10, 0, 10, 20);
    cairo_fill(c);
    cairo_destroy(c);
    ASSERT_EQ(cairo_surface_write_to_png(img, png.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(img);

    // The ring takes the left 40×40 cell of the 80×40 client area and bare takes the right one.
    CPaintManagerUI pm;
    auto* root = new CHorizontalLayoutUI;
    auto* ring = new CRotatingImageUI;
    ring->SetAttribute("width", "40");
    ring->SetAttribute("image", png);
    ring->SetAttribute("duration", "1000");
    auto* bare = new CRotatingImageUI;
    bare->SetAttribute("width", "40");
    // bare has a green background colour but no image, which checks that nothing of it is painted.
    bare->SetAttribute("bkcolor", "#FF00FF00");
    root->Add(ring);
    root->Add(bare);
    pm.AttachDialog(root);
    pm.SetClientSize({80, 40});
    // Renders the whole window on each call and reads one pixel as a native ARGB32 word at row y ×
    // stride plus x × 4 bytes; 0xFFFF0000 is opaque red and 0xFF0000FF opaque blue.
    auto red_at = [&](int x, int y) {
        cairo_surface_t* s = pm.RenderToSurface();
        const unsigned char* d = cairo_image_surface_get_data(s);
        auto v = *reinterpret_cast<const std::uint32_t*>(d + y * cairo_image_surface_get_stride(s) +
                                                         x * 4);
        cairo_surface_destroy(s);
        return v;
    };
    // Stretched over the control: red on the left, blue on the right.
    EXPECT_EQ(red_at(5, 20), 0xFFFF0000u);
    EXPECT_EQ(red_at(35, 20), 0xFF0000FFu);
    // Without an image nothing at all is painted, not even its colour.
    EXPECT_EQ(red_at(60, 20), 0u);
    // Half a turn (25 ticks of 7.2 degrees) swaps the halves about the
    // centre; a quarter turn clockwise puts red on top.
    ring->start();
    // 13 ticks of 7.2 degrees are 93.6, just past a quarter turn, so (20, 3) near the top edge is
    // red and (20, 37) near the bottom is blue.
    tick(13);
    EXPECT_NEAR(ring->angle(), 93.6f, 1e-3);
    EXPECT_EQ(red_at(20, 3), 0xFFFF0000u);
    EXPECT_EQ(red_at(20, 37), 0xFF0000FFu);
    // Twelve more make 25 ticks, 180 degrees.
    tick(12);
    EXPECT_NEAR(ring->angle(), 180.0f, 1e-3);
    EXPECT_EQ(red_at(5, 20), 0xFF0000FFu);
    EXPECT_EQ(red_at(35, 20), 0xFFFF0000u);
    // The ring is still subscribed, so it is removed to leave the window idle.
    MsgWnd::instance()->remove_tick_filter(ring);
}

}  // namespace
