// The engine's half of the local channel: one TCP connection from 127.0.0.1
// to the main program's listener, a reader thread that hands each frame to a
// handler, and frame sends under one lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

class util_ipc_client {
public:
    // Called on the reader thread with each frame's text.
    using MsgHandler = std::function<void(const char* text, std::size_t length)>;
    // Called on the reader thread when the channel has closed by itself
    // (peer closed, receive error, invalid frame), after the socket is closed.
    using CloseHandler = std::function<void()>;

    util_ipc_client() = default;
    ~util_ipc_client();
    util_ipc_client(const util_ipc_client&) = delete;
    util_ipc_client& operator=(const util_ipc_client&) = delete;

    // Connects from 127.0.0.1 (port chosen by the system) to 127.0.0.1 on
    // port_field, which is put into the address's port field unchanged
    // (network byte order), and starts the reader thread. 0, or -1 with the
    // failure logged and nothing left open.
    int start(std::uint16_t port_field, MsgHandler on_msg, CloseHandler on_close);

    // Sends one frame under the send lock: the 4 length bytes, then, after
    // calling after_length (when given) with the text, the text. 0 when both
    // went out whole; -1 when the channel is not up, a send failed, or the
    // text is empty or over the frame bound.
    int send_msg(std::string_view text, const std::function<void(std::string_view)>& after_length);
    int send_msg(std::string_view text) { return send_msg(text, nullptr); }

    // Closes the channel from this side: wakes the reader (which then ends
    // without calling the close handler), waits for it unless called on it,
    // and leaves the socket closed. Safe to call more than once.
    void stop();

    // True while the socket is open.
    bool connected() const;

private:
    void work_thread(int sock, int wake_fd, MsgHandler on_msg, CloseHandler on_close);
    void close_socket();

    mutable std::mutex send_lock_;
    int sock_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};
