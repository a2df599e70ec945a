// Test harness for the engine program: the test process enters a network
// namespace of its own (loopback only) before main, listens on 127.0.0.1 as
// the main program does, starts the real ove_trin and speaks the channel's
// frame format, written here from the wire format alone.
#pragma once

#include <unistd.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace enginetest {

// Empty when the namespace was entered, else why not.
const std::string& namespace_error();

// Skips the calling test when the network namespace could not be made for
// want of root; fails it when it could not be made as root.
#define ENGINE_TEST_NEEDS_NAMESPACE()                                         \
    do {                                                                      \
        if (!enginetest::namespace_error().empty() && geteuid() != 0)         \
            GTEST_SKIP() << "needs root for a network namespace of its own (" \
                         << enginetest::namespace_error() << ")";             \
        ASSERT_EQ(enginetest::namespace_error(), "");                         \
    } while (0)

// A private temporary folder, removed with its contents.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
};

// One engine process and its channel.
class EngineRun {
public:
    // Starts the engine with these arguments (after the program name); the
    // child's HOME and XDG_DATA_HOME point into `home`, whose log folder is
    // created first. Its standard output is collected.
    EngineRun(const TempDir& home, const std::vector<std::string>& args);
    // Listens on 127.0.0.1:0 and starts the engine with the port argument.
    explicit EngineRun(const TempDir& home);
    ~EngineRun();

    // The port argument for a port in host order: its network-order bytes
    // read as a little-endian number.
    static std::string port_argument(std::uint16_t port);

    // Waits up to timeout_ms for the engine's connection.
    bool accept_channel(int timeout_ms = 10000);

    // Raw bytes to the channel; false when the send failed.
    bool send_raw(const std::string& bytes);
    // One frame (4 LE length bytes and the text).
    bool send_frame(const std::string& text);
    static std::string frame(const std::string& text);

    // The next frame's text, or nothing when none came within timeout_ms or
    // the channel closed.
    std::optional<std::string> read_frame(int timeout_ms = 10000);
    // True when the channel reaches its end (no further bytes) within timeout_ms.
    bool channel_closed(int timeout_ms = 10000);

    void close_channel();

    // Waits for the process to end and reaps it: its wait status, or nothing
    // on time-out.
    std::optional<int> wait_exit(int timeout_ms = 10000);
    bool running();
    void kill_signal(int sig);
    pid_t pid() const { return pid_; }

    // Everything the engine wrote to standard output so far (reads what is
    // available without waiting).
    std::string stdout_text();
    // The engine's log file.
    std::string log_text() const;

private:
    void spawn(const std::vector<std::string>& args);

    std::string home_;
    int listener_ = -1;
    int channel_ = -1;
    int out_pipe_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string out_;
};

// Waits until the log holds text (polling), up to timeout_ms.
bool log_contains(const EngineRun& run, const std::string& text, int timeout_ms = 5000);

}  // namespace enginetest
