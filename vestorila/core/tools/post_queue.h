// A poster that queues messages in memory, for the driver program and tests
// that run the engine controller without windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vestorila/core/message_post.h"

namespace core {

struct PostedMessage {
    std::uint32_t message = 0;
    std::int64_t param = 0;
    std::unique_ptr<MessagePayload> payload;
};

class PostQueue : public MainWindowPoster {
public:
    bool post(std::uint32_t message, std::int64_t param,
              std::unique_ptr<MessagePayload> payload) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_)
            return false;
        queue_.push_back(PostedMessage{message, param, std::move(payload)});
        cv_.notify_all();
        return true;
    }

    // Takes the oldest message, waiting up to timeout for one.
    std::optional<PostedMessage> take(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); }))
            return std::nullopt;
        PostedMessage m = std::move(queue_.front());
        queue_.pop_front();
        return m;
    }

    // Takes the oldest message with this id, dropping nothing else.
    std::optional<PostedMessage> take(std::uint32_t message, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        std::optional<PostedMessage> out;
        cv_.wait_for(lock, timeout, [&] {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->message == message) {
                    out = std::move(*it);
                    queue_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return out;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return queue_.size();
    }

    // Later posts fail, as posts to a closed window do.
    void close() {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<PostedMessage> queue_;
    bool closed_ = false;
};

}  // namespace core
