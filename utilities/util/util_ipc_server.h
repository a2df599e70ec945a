// The main program's half of the local channel: a TCP listener on 127.0.0.1
// (port chosen by the system, a long queue) that keeps one accepted
// connection, reads its frames on a work thread and writes frames to it. Each
// wake-up of the listen thread takes every waiting connection, so one that is
// turned away never delays the next.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

class util_ipc_server {
public:
    // Called on the work thread with each whole frame's text.
    using FrameHandler = std::function<void(const char* data, std::size_t length)>;
    // Called on the listen thread for each accepted connection with the peer's
    // end and ours; false closes the connection before anything is read.
    using PeerCheck = std::function<bool(const sockaddr_in& peer, const sockaddr_in& local)>;

    util_ipc_server();
    // Closes the channel and waits for its threads.
    ~util_ipc_server();
    util_ipc_server(const util_ipc_server&) = delete;
    util_ipc_server& operator=(const util_ipc_server&) = delete;

    // Opens the listener and starts the listen thread. A channel still open is
    // closed first. 0, or -1 (logged, nothing left open).
    int start(FrameHandler on_frame, PeerCheck accept_peer);

    // Writes one frame (length, then text) whole under the send lock. 0, or -1
    // when there is no connection, the text is empty or too long, or a send
    // failed.
    int send_msg(const char* data, std::size_t length);

    // Closes the listener and the connection. Their threads are woken (the
    // connection is shut down, an eventfd wakes each wait) and close their own
    // descriptors when they end, so no thread ever waits on a reused
    // descriptor. Waits for the threads unless called on one of them; those
    // are waited for by the next start, close or the destructor on another
    // thread. Safe to call at any time, any number of times.
    void close();

    // The listening port exactly as the socket address holds it (network byte
    // order); 0 when closed.
    std::uint16_t listen_port() const { return listen_port_.load(); }

    // True while a connection is held.
    bool connected() const;

    struct Channel;  // a descriptor with its wake-up eventfd

private:
    void listen_thread(std::shared_ptr<Channel> listener, std::uint64_t generation);
    // Checks one accepted socket `s` and keeps it as the connection, or closes it.
    void take_connection(const std::shared_ptr<Channel>& listener, std::uint64_t generation,
                         const PeerCheck& accept_peer, int s, const sockaddr_in& peer);
    void work_thread(std::shared_ptr<Channel> conn);
    // Joins finished or stopped threads; never the calling thread.
    void reap_threads();

    mutable std::mutex mu_;  // guards the fields below
    std::mutex send_lock_;   // keeps one frame's bytes together
    std::shared_ptr<Channel> listener_;
    std::shared_ptr<Channel> conn_;
    std::vector<std::thread> threads_;  // every thread not yet joined
    std::uint64_t generation_ = 0;      // bumped by each start and close
    FrameHandler on_frame_;
    PeerCheck accept_peer_;
    std::atomic<std::uint16_t> listen_port_{0};
};

// The engine's command-line argument for a listening port kept in network
// byte order: its two bytes read as a little-endian 16-bit number, in decimal
// (port 50000, bytes C3 50, gives "20675").
std::string ipc_port_argument(std::uint16_t listen_port_network_order);

}  // namespace util
