// The hidden window whose one 20 ms timer (701) drives every animation of
// the interface. Animated controls subscribe for plain ticks or for a start
// progress in percent; the timer runs only while anybody is subscribed.
#pragma once

#include <cstdint>
#include <vector>

#include "vestorila/ui/wnd_dpi.h"

// A subscriber of the animation timer.
class AnimMsgFilter {
public:
    virtual ~AnimMsgFilter() = default;
    // Every tick, for tick subscribers.
    virtual void OnAnimTick() {}
    // Every tick, for progress subscribers: 0..99.
    virtual void OnAnimProgress(int percent) { (void)percent; }
};

// The start-progress clock: 20 ms per tick, 15 s to 99 %. It saturates
// instead of wrapping, however long a progress subscriber stays.
class AnimProgressClock {
public:
    static constexpr int kTickMs = 20;
    static constexpr int kFullMs = 15000;
    explicit AnimProgressClock(std::int32_t elapsed_ms = 0) : elapsed_(elapsed_ms) {}
    void reset() { elapsed_ = 0; }
    void tick();
    std::int32_t elapsed() const { return elapsed_; }
    // elapsed × 100 / 15000, at most 99.
    int percent() const;

private:
    std::int32_t elapsed_;
};

class MsgWnd : public WndDPI {
public:
    static constexpr unsigned TIMER_ANIMATION = 701;
    static constexpr unsigned kTickMs = 20;

    // The process's one animation window; created on first use, never
    // destroyed before the process ends.
    static MsgWnd* instance();

    std::string GetWindowClassName() const override { return "MsgWnd"; }
    std::string GetSkinFile() const override { return "MsgWnd/MsgWnd.xml"; }
    void InitWindow() override;

    // Creates the window hidden (what the start-up does; subscribing before
    // that creates it too).
    bool create_hidden();

    // When nobody was subscribed, timer 701 is set; a subscriber already
    // present stays once. Joining an empty progress set restarts the clock.
    void add_tick_filter(AnimMsgFilter* filter);
    void add_progress_filter(AnimMsgFilter* filter);
    // When the last subscriber leaves, timer 701 is killed. Removing one that
    // is absent does nothing.
    void remove_tick_filter(AnimMsgFilter* filter);
    void remove_progress_filter(AnimMsgFilter* filter);

    bool has_tick_filter(const AnimMsgFilter* filter) const;
    bool has_progress_filter(const AnimMsgFilter* filter) const;
    bool timer_running() const { return timer_running_; }
    const AnimProgressClock& progress_clock() const { return clock_; }

    // Timer 701: ticks, then the clock, then progress; handled.
    std::int64_t MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                bool& bHandled) override;

    MsgWnd();
    ~MsgWnd() override;

private:
    void start_timer_if_idle();
    void stop_timer_if_idle();
    void on_tick();

    std::vector<AnimMsgFilter*> tick_filters_;
    std::vector<AnimMsgFilter*> progress_filters_;
    AnimProgressClock clock_;
    bool timer_running_ = false;
};
