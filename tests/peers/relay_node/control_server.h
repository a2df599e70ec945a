// The control side of a relay-line node for tests, written from the formats
// alone.
//
// Request (TCP, every multi-byte field little-endian):
//   0 u16 total length (18 + N + M)   2 u16 type   4 u16 line   6 u32 reserved
//   10 u32 area game id   14 u16 N   16 N bytes game name   16+N u16 M
//   18+N M bytes second text
// Reply:
//   0 u16 total length (8 + L, little-endian)   2 u16 TCP relay port and
//   4 u16 UDP relay port (both network order)   6 u16 L (little-endian)
//   8 L bytes server list
// Every request on a connection gets one reply; the connection stays open
// until the client closes it (or a fault closes it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

enum class ControlFault {
    kNone,
    kSplit,            // the reply in two pieces, split_delay_ms apart
    kShort,            // one byte less than the reply, connection kept
    kLongList,         // L = 600, with 600 bytes of list
    kCloseAfterReply,  // the whole reply, then the connection is closed
    kSilent,           // no reply, connection kept
};

struct ControlSetup {
    std::string address;  // IPv4 text of the namespace the listener is made in
    std::uint16_t port = 0;
    std::uint16_t tcp_port = 0;  // relay ports announced
    std::uint16_t udp_port = 0;
    std::string server_list = "relay-node";
    ControlFault fault = ControlFault::kNone;
    int split_delay_ms = 300;
};

// One request as the server received it.
struct ControlRequest {
    std::vector<std::uint8_t> bytes;
    std::uint16_t type = 0;
    std::uint16_t line = 0;
    std::uint32_t reserved = 0;
    std::uint32_t area_game_id = 0;
    std::string game_name;
    std::string second;
};

class ControlServer {
public:
    ControlServer();
    ~ControlServer();  // stops
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds and listens (in the calling thread's namespace). False with the
    // reason in *why.
    bool listen(const ControlSetup& setup, std::string* why = nullptr);
    // Changes the fault for the requests that follow.
    void set_fault(ControlFault fault);

    bool start();
    void stop();

    std::vector<ControlRequest> requests() const;
    std::size_t connections_accepted() const;
    std::size_t replies_sent() const;

private:
    struct Connection;
    void serve();
    void on_readable(Connection& c);
    void answer(Connection& c, std::int64_t now);

    mutable std::mutex mutex_;
    ControlSetup setup_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<ControlRequest> requests_;
    std::size_t accepted_ = 0;
    std::size_t replies_ = 0;
    std::thread thread_;
};

// "none", "split", "short", "long", "close" or "silent".
bool parse_control_fault(const std::string& text, ControlFault& fault);

}  // namespace peers
