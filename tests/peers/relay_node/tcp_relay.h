// The TCP relay side of a relay-line node for tests, written from the wire
// formats alone.
//
// A client opens a connection to the relay port and first sends the header
// (multi-byte lengths little-endian, address and port network order):
//   0  u16 total length (14 + n + m)   2 u8 reserved
//   3  u32 destination IPv4            7 u16 destination port
//   9  u8  scrambling type            10 u16 n   12 n bytes text
//   12+n u16 m   14+n m bytes tag ("game+process")
// The node connects to the destination (from its own address) and relays
// both ways until either side ends. Scrambling types, with one byte shared by
// node and clients (XOR):
//   0 nothing; 1 only the first byte the client sends after the header;
//   2 every byte both ways (the client's unscrambled before it goes on, the
//     destination's scrambled before it goes back).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

enum class TcpRelayFault {
    kNone,
    kCloseAfterHeader,  // read the header, then close without connecting
};

struct TcpRelaySetup {
    std::string address;     // IPv4 text of the namespace the listener is made in
    std::uint16_t port = 0;  // 0: any free port (see port())
    std::uint8_t scramble_byte = 0;
    int header_timeout_ms = 3000;
    int connect_timeout_ms = 3000;
    TcpRelayFault fault = TcpRelayFault::kNone;
};

// One relayed connection as the node saw it.
struct RelayedFlow {
    std::string peer;  // "address:port" of the client
    bool header_ok = false;
    std::string destination;  // "address:port"
    int scramble_type = -1;
    std::string text;
    std::string tag;
    bool connected = false;
    std::uint64_t bytes_up = 0;    // client -> destination, after unscrambling
    std::uint64_t bytes_down = 0;  // destination -> client
    std::string error;             // why it ended early, if it did
    bool ended = false;
};

class TcpRelay {
public:
    TcpRelay();
    ~TcpRelay();  // stops
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // Binds and listens (in the calling thread's namespace).
    bool listen(const TcpRelaySetup& setup, std::string* why = nullptr);
    std::uint16_t port() const { return port_; }
    bool start();
    void stop();

    std::vector<RelayedFlow> flows() const;

private:
    struct Session;
    void accept_loop();
    void serve(Session* session);
    void update(std::size_t index, const RelayedFlow& flow);
    // Only the byte counts: the rest of a flow stays as it is while it runs.
    void count_bytes(std::size_t index, const RelayedFlow& flow);

    TcpRelaySetup setup_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<RelayedFlow> flows_;
};

}  // namespace peers
