// Shared pieces of the service-client tests: the test certificates, the
// client's settings, a window poster with handles that can close, and a
// collector of asynchronous results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tests/peers/service/test_pki.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/window_post.h"

namespace svctest {

// True when the test process runs in a network namespace of its own (made
// before the first test when root): nothing it dials can leave the machine.
bool in_private_netns();

// A fresh folder (ending in "/") removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The test certificates, made once per test program.
const peer::TestPki& pki();

// The client's settings (through the environment, as the program reads them).
void set_client_settings(const std::string& ca_file, const std::string& connect_timeout = "",
                         const std::string& read_timeout = "");

// Windows by handle; a closed window refuses posts. Counts the payloads
// that were freed without being delivered.
class FakeWindows : public core::WindowPoster {
public:
    struct Delivered {
        core::WindowHandle window;
        std::uint32_t message;
        std::unique_ptr<core::MessagePayload> payload;
    };

    core::WindowHandle open();
    void close(core::WindowHandle window);
    bool post(core::WindowHandle window, std::uint32_t message, std::int64_t param,
              std::unique_ptr<core::MessagePayload> payload) override;
    std::optional<Delivered> take(std::chrono::milliseconds timeout);
    int refused() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    core::WindowHandle next_ = 100;
    std::set<core::WindowHandle> live_;
    std::deque<Delivered> delivered_;
    int refused_ = 0;
};

// Collects the results handed to callbacks.
class Results {
public:
    core::MsgCallback callback();
    std::optional<core::MsgResult> take(std::chrono::milliseconds timeout);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<core::MsgResult> results_;
};

}  // namespace svctest
