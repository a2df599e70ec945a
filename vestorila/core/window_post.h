// Posting to any window by its handle, from any thread. The interface kit
// provides the poster (its handles are never reused, and a post to a closed
// window fails); until one is set, every post fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vestorila/core/message_post.h"

namespace core {

// A window's handle as the interface kit gives it; 0 names no window.
using WindowHandle = std::intptr_t;

class WindowPoster {
public:
    virtual ~WindowPoster() = default;
    // Queues message for the window's thread; never calls the window. True
    // when queued (the receiver then owns the payload); false when the window
    // is gone (the payload has been freed).
    virtual bool post(WindowHandle window, std::uint32_t message, std::int64_t param,
                      std::unique_ptr<MessagePayload> payload) = 0;
};

// The process's poster, set by the interface kit when it starts (null: none).
void set_window_poster(WindowPoster* poster);

// Posts through the process's poster. False, with the payload freed, when no
// poster is set, the handle is 0 or the window is gone.
bool post_to_window(WindowHandle window, std::uint32_t message, std::int64_t param,
                    std::unique_ptr<MessagePayload> payload);

}  // namespace core
