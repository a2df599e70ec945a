/*
 * Runs one 20 ms timer on a hidden window of a single process-wide object and hands each tick to
 * two subscriber lists. Tick subscribers get a bare call. Progress subscribers get a percent from
 * a shared clock. The timer is set when the first subscriber of either list joins, and killed when
 * the last one leaves both lists. The clock restarts only when the progress list goes from empty
 * to non-empty, then advances once per tick.
 */
#include "vestorila/ui/msg_wnd.h"

#include <algorithm>
#include <limits>

#include "vestorila/ui/wnd_globals.h"

void AnimProgressClock::tick() {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // Checking before adding keeps elapsed_ from overflowing, so once it reaches INT32_MAX it
    // stays there.
    elapsed_ = elapsed_ > kMax - kTickMs ? kMax : elapsed_ + kTickMs;
}

int AnimProgressClock::percent() const {
    // The 64-bit product cannot overflow even at INT32_MAX. For example, 7500 ms gives 750000 /
    // 15000 = 50, while 15000 ms gives 100, which is clamped to 99.
    std::int64_t p = static_cast<std::int64_t>(elapsed_) * 100 / kFullMs;
    return static_cast<int>(std::clamp<std::int64_t>(p, 0, 99));
}

MsgWnd* MsgWnd::instance() {
    // The language initialises the static pointer once, on the first call.
    static MsgWnd* const wnd = new MsgWnd;
    return wnd;
}

MsgWnd::MsgWnd() = default;

MsgWnd::~MsgWnd() {
    m_pm.RemoveMessageFilter(this);
}

void MsgWnd::InitWindow() {
    m_pm.SetDPI(dpi_global);
    m_pm.AddMessageFilter(this);
    CenterWindow();
}

bool MsgWnd::create_hidden() {
    if (IsAlive())
        return true;
    if (Create(uikit::kNoWindow, "MsgWnd", uikit::WS_POPUP, 0) == uikit::kNoWindow)
        return false;
    ShowWindow(false);
    return true;
}

bool MsgWnd::has_tick_filter(const AnimMsgFilter* filter) const {
    return std::find(tick_filters_.begin(), tick_filters_.end(), filter) != tick_filters_.end();
}

bool MsgWnd::has_progress_filter(const AnimMsgFilter* filter) const {
    return std::find(progress_filters_.begin(), progress_filters_.end(), filter) !=
           progress_filters_.end();
}

void MsgWnd::start_timer_if_idle() {
    // This acts only while both lists are empty, which is why the add methods call it before they
    // push the new subscriber.
    if (!tick_filters_.empty() || !progress_filters_.empty())
        return;
    if (!IsAlive())
        create_hidden();
    SetTimer(TIMER_ANIMATION, kTickMs);
    // timer_running_ follows IsAlive, so it stays false when create_hidden failed.
    timer_running_ = IsAlive();
}

void MsgWnd::stop_timer_if_idle() {
    // The remove methods call this after erasing, so the timer dies only once both lists are
    // empty.
    if (!tick_filters_.empty() || !progress_filters_.empty())
        return;
    KillTimer(TIMER_ANIMATION);
    timer_running_ = false;
}

void MsgWnd::add_tick_filter(AnimMsgFilter* filter) {
    if (filter == nullptr)
        return;
    start_timer_if_idle();
    if (!has_tick_filter(filter))
        tick_filters_.push_back(filter);
}

void MsgWnd::add_progress_filter(AnimMsgFilter* filter) {
    if (filter == nullptr)
        return;
    start_timer_if_idle();
    // The check comes before the push, so later joiners see the percent that has already been
    // reached.
    if (progress_filters_.empty())
        clock_.reset();
    if (!has_progress_filter(filter))
        progress_filters_.push_back(filter);
}

void MsgWnd::remove_tick_filter(AnimMsgFilter* filter) {
    auto it = std::find(tick_filters_.begin(), tick_filters_.end(), filter);
    if (it == tick_filters_.end())
        return;
    tick_filters_.erase(it);
    stop_timer_if_idle();
}

void MsgWnd::remove_progress_filter(AnimMsgFilter* filter) {
    auto it = std::find(progress_filters_.begin(), progress_filters_.end(), filter);
    if (it == progress_filters_.end())
        return;
    progress_filters_.erase(it);
    stop_timer_if_idle();
}

void MsgWnd::on_tick() {
    // Copies: subscribers may come and go inside their calls. One that has
    // left (or been destroyed) since the tick began is not called.
    std::vector<AnimMsgFilter*> ticks = tick_filters_;
    for (AnimMsgFilter* f : ticks) {
        if (has_tick_filter(f))
            f->OnAnimTick();
    }
    // The clock advances once per tick, after the tick subscribers have run, and every progress
    // subscriber gets the same percent.
    clock_.tick();
    int percent = clock_.percent();
    std::vector<AnimMsgFilter*> progress = progress_filters_;
    for (AnimMsgFilter* f : progress) {
        if (has_progress_filter(f))
            f->OnAnimProgress(percent);
    }
}

std::int64_t MsgWnd::MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t,
                                    bool& bHandled) {
    if (uMsg == uikit::WM_TIMER && static_cast<unsigned>(wParam) == TIMER_ANIMATION) {
        on_tick();
        bHandled = true;
        return 0;
    }
    // Other timers and other messages are left unhandled.
    bHandled = false;
    return 0;
}
