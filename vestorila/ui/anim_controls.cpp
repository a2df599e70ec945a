/*
 * Implements controls driven by MsgWnd's shared animation timer. Each control subscribes through
 * add_tick_filter or add_progress_filter, and its destructor unsubscribes so the timer never calls
 * a destroyed control. The rotating image keeps an angle in [0, 360) that DoPaint applies with
 * cairo about the control's centre. The image player walks its frames forwards and back, and the
 * progress label shows percents until 99.
 */
#include "vestorila/ui/anim_controls.h"

#include <cmath>

#include "uikit/ui_manager.h"
#include "uikit/ui_resource.h"
#include "utilities/util/util_log.h"

using uikit::equals_ignore_case;

namespace {

// Only "true" in any case counts; "1" or "yes" read as false.
bool true_text(const std::string& value) {
    return equals_ignore_case(value, "true");
}

}  // namespace

// ---- CRotatingImageUI

CRotatingImageUI::~CRotatingImageUI() {
    MsgWnd::instance()->remove_tick_filter(this);
}

void CRotatingImageUI::SetAttribute(const std::string& name, const std::string& value) {
    if (equals_ignore_case(name, "image")) {
        // A failed load leaves image_ null, and DoPaint then returns before painting anything,
        // base painting included.
        image_ = uikit::Resources::instance().image(value);
        if (image_ == nullptr)
            LOG_WARN("rotating image %s cannot be loaded", value.c_str());
        Invalidate();
    } else if (equals_ignore_case(name, "duration")) {
        // A zero or negative value is kept here and replaced by the default at each tick.
        duration_ = uikit::parse_int(value);
    } else if (equals_ignore_case(name, "clockwise")) {
        clockwise_ = true_text(value);
    } else if (equals_ignore_case(name, "repeat")) {
        repeat_ = true_text(value);
    } else if (equals_ignore_case(name, "autostart")) {
        autostart_ = true_text(value);
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

void CRotatingImageUI::Init() {
    CControlUI::Init();
    // Attributes are applied before Init, so autostart from the layout is already known.
    if (autostart_)
        start();
}

void CRotatingImageUI::start() {
    SetVisible(true);
    MsgWnd::instance()->add_tick_filter(this);
}

void CRotatingImageUI::OnAnimTick() {
    if (!IsVisible())
        return;
    // No usable duration in the layout: the default turn rather than no turn
    // (or a division by zero).
    int duration = duration_ > 0 ? duration_ : kDefaultDurationMs;
    turn_elapsed_ += static_cast<int>(MsgWnd::kTickMs);
    // With duration 1000, each tick turns 360 × kTickMs / 1000 degrees, negated when
    // counter-clockwise.
    auto step = static_cast<float>(360.0 * MsgWnd::kTickMs / duration);
    if (!clockwise_)
        step = -step;
    angle_ += step;
    if (angle_ >= 360)
        angle_ -= 360;
    if (angle_ < 0)
        angle_ += 360;
    // A non-repeating image hides and unsubscribes after one full turn. A repeating one only
    // resets the count.
    if (turn_elapsed_ >= duration) {
        turn_elapsed_ = 0;
        if (!repeat_) {
            SetVisible(false);
            MsgWnd::instance()->remove_tick_filter(this);
        }
    }
    // The turned picture can reach past the control's own rectangle at its corners, so the parent
    // is repainted.
    if (m_pParent != nullptr) {
        m_pParent->Invalidate();
    } else {
        Invalidate();
    }
}

void CRotatingImageUI::DoPaint(cairo_t* cr, const uikit::Rect& rcPaint) {
    if (image_ == nullptr || image_->surface == nullptr)
        return;
    // A zero-sized image would make the scale below divide by zero.
    if (!m_rcItem.intersects(rcPaint) || image_->width <= 0 || image_->height <= 0)
        return;
    const uikit::Rect& r = m_rcItem;
    double cx = r.left + r.width() * 0.5, cy = r.top + r.height() * 0.5;
    // The image is rotated about the centre, then scaled to fill the rectangle. save and restore
    // keep the transform from reaching later painting.
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, angle_ * M_PI / 180.0);
    cairo_translate(cr, -cx, -cy);
    cairo_translate(cr, r.left, r.top);
    cairo_scale(cr, static_cast<double>(r.width()) / image_->width,
                static_cast<double>(r.height()) / image_->height);
    cairo_set_source_surface(cr, image_->surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    CControlUI::DoPaint(cr, rcPaint);
}

// ---- CImgPlayUI

CImgPlayUI::~CImgPlayUI() {
    MsgWnd::instance()->remove_tick_filter(this);
}

bool CImgPlayUI::start(const std::vector<std::string>& frames) {
    if (frames.empty()) {
        LOG_WARN("image player %s started without frames", GetName().c_str());
        return false;
    }
    frames_ = frames;
    SetBkImage(frames_[0]);
    pause_left_ = pause_;
    next_index_ = 1;
    elapsed_ = 0;
    backwards_ = false;
    MsgWnd::instance()->add_tick_filter(this);
    return true;
}

void CImgPlayUI::OnAnimTick() {
    if (frames_.empty())
        return;
    elapsed_ += static_cast<int>(MsgWnd::kTickMs);
    if (elapsed_ < interval_)
        return;
    // Held frame 0 for the interval; a long run cannot wrap the count.
    elapsed_ = interval_;
    // With pause_ above 0, that many due ticks pass without a frame change.
    if (pause_left_ > 0) {
        --pause_left_;
        return;
    }
    pause_left_ = pause_;
    int count = static_cast<int>(frames_.size());
    // With 3 frames: 0 shows at start, then 1, 2, then 2 again (turning back, next 1), then 1, 0,
    // then 0 again with elapsed reset, so frame 0 is held for another interval.
    if (!backwards_) {
        if (next_index_ < count) {
            SetBkImage(frames_[static_cast<std::size_t>(next_index_)]);
            ++next_index_;
        } else {
            backwards_ = true;
            SetBkImage(frames_[static_cast<std::size_t>(next_index_ - 1)]);
            next_index_ -= 2;
        }
    } else if (next_index_ >= 0) {
        SetBkImage(frames_[static_cast<std::size_t>(next_index_)]);
        --next_index_;
    } else {
        SetBkImage(frames_[0]);
        next_index_ = 1;
        elapsed_ = 0;
        backwards_ = false;
    }
}

// ---- CNumProgressUI

CNumProgressUI::~CNumProgressUI() {
    MsgWnd::instance()->remove_progress_filter(this);
}

// An invisible label skips the update but stays subscribed. At 99 or more it shows the value and
// then unsubscribes.
void CNumProgressUI::OnAnimProgress(int percent) {
    if (!IsVisible())
        return;
    SetText(std::to_string(percent));
    if (percent >= 99)
        MsgWnd::instance()->remove_progress_filter(this);
}
