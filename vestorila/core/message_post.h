// Posting to the main window from any thread. The interface kit provides the
// real poster; until the main window publishes one, posts fail.
#pragma once

#include <cstdint>
#include <memory>

namespace core {

// A heap record handed over with a posted message. The receiver owns it.
struct MessagePayload {
    virtual ~MessagePayload() = default;
};

class MainWindowPoster {
public:
    virtual ~MainWindowPoster() = default;

    // Queues `message` with its numeric parameter and an optional payload for
    // the main window's thread; never calls the window. True when queued: the
    // receiver then owns the payload. False when the window is gone: the
    // payload has been freed.
    virtual bool post(std::uint32_t message, std::int64_t param,
                      std::unique_ptr<MessagePayload> payload) = 0;
};

}  // namespace core
