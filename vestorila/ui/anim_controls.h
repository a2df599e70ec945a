// The animated controls: a picture turning about its centre, a sequence of
// pictures played forwards and backwards, a label counting a start progress,
// and a vertical layout kept for layouts that name it. All run on MsgWnd's
// timer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "uikit/ui_container.h"
#include "uikit/ui_control.h"
#include "vestorila/ui/msg_wnd.h"

namespace uikit {
struct Image;
}

class CRotatingImageUI : public uikit::CControlUI, public AnimMsgFilter {
public:
    // One turn when the layout gives no usable "duration".
    static constexpr int kDefaultDurationMs = 1000;

    CRotatingImageUI() = default;
    ~CRotatingImageUI() override;
    std::string GetClass() const override { return "RotatingImage"; }

    // "image", "duration" (ms per turn), "clockwise", "repeat", "autostart"
    // (true only for "true" in any case); the rest as for any control.
    void SetAttribute(const std::string& name, const std::string& value) override;
    void Init() override;
    // Shows the control and subscribes it to the animation timer.
    void start();
    void OnAnimTick() override;
    void DoPaint(cairo_t* cr, const uikit::Rect& rcPaint) override;

    float angle() const { return angle_; }
    int duration() const { return duration_; }
    bool clockwise() const { return clockwise_; }
    bool repeat() const { return repeat_; }
    bool autostart() const { return autostart_; }
    bool has_image() const { return image_ != nullptr; }

private:
    float angle_ = 0;
    int turn_elapsed_ = 0;
    int duration_ = 0;
    bool clockwise_ = true;
    bool repeat_ = true;
    bool autostart_ = false;
    std::shared_ptr<uikit::Image> image_;
};

class CImgPlayUI : public uikit::CControlUI, public AnimMsgFilter {
public:
    static constexpr int kIntervalMs = 1000;

    CImgPlayUI() = default;
    ~CImgPlayUI() override;
    std::string GetClass() const override { return "ImgPlay"; }

    // Shows the first frame and plays: the first frame held for a second,
    // then one frame a tick up to the last, the last again, back down to the
    // first, the first again, and so on. A second start begins afresh with
    // the new frames. False (nothing changes) without frames.
    bool start(const std::vector<std::string>& frames);
    void OnAnimTick() override;
    bool playing() const { return !frames_.empty(); }

private:
    int elapsed_ = 0;
    std::vector<std::string> frames_;
    int next_index_ = 0;
    int pause_left_ = 0;
    bool backwards_ = false;
    int pause_ = 0;
    int interval_ = kIntervalMs;
};

// Subscribed by its owner (MsgWnd::add_progress_filter); shows the percent
// while visible and leaves at 99.
class CNumProgressUI : public uikit::CLabelUI, public AnimMsgFilter {
public:
    ~CNumProgressUI() override;
    std::string GetClass() const override { return "NumProgress"; }
    void OnAnimProgress(int percent) override;
};

// A vertical layout. No effects add-on exists here, so it never holds an
// animation object and paints as a vertical layout.
class CAnimLayoutUI : public uikit::CVerticalLayoutUI {
public:
    std::string GetClass() const override { return "AnimLayout"; }
};
