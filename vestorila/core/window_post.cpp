/*
 * Keeps the process's window poster in a function-local atomic slot, so one thread can set it
 * while others post, and routes each post through it; a post fails when no poster is set or the
 * handle is 0.
 */
#include "vestorila/core/window_post.h"

namespace core {

namespace {
std::atomic<WindowPoster*>& poster_slot() {
    static std::atomic<WindowPoster*> slot{nullptr};
    return slot;
}
}  // namespace

void set_window_poster(WindowPoster* poster) {
    poster_slot().store(poster);
}

bool post_to_window(WindowHandle window, std::uint32_t message, std::int64_t param,
                    std::unique_ptr<MessagePayload> payload) {
    WindowPoster* poster = poster_slot().load();
    if (!poster || window == 0)
        return false;  // payload freed here
    return poster->post(window, message, param, std::move(payload));
}

}  // namespace core
