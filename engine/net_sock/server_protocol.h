// The control protocol: one TCP control connection to the best server of
// every line, on which the engine registers (line, game area, game name) and
// learns the server's TCP and UDP relay ports. The connections are kept for
// the rest of the process and registered again whenever one drops; the relay
// ports so learned form the per-line table the dispatcher reads.
//
// Request (every multi-byte field little-endian):
//   0  u16 total length, 18 + N + M     2  u16 type 1     4  u16 line
//   6  u32 reserved (0)                 10 u32 area_game_id
//   14 u16 N, 16 N bytes game name      16+N u16 M, 18+N M bytes second text
// Reply:
//   0  u16 not read    2 u16 TCP relay port    4 u16 UDP relay port
//                      (both network order)
//   6  u16 L (little-endian, under 600)    8 L bytes server list (text up to NUL)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Statuses of a line's control connection.
constexpr std::uint32_t kCtrlIdle = 0;
constexpr std::uint32_t kCtrlConnecting = 1;
constexpr std::uint32_t kCtrlRequestSent = 2;
constexpr std::uint32_t kCtrlComplete = 3;

// A step (connect, or request to reply) that takes this long starts over.
constexpr std::int64_t kCtrlStepTimeoutMs = 8000;
// pro_init waits this long at most for every line to register.
constexpr std::int64_t kCtrlInitWaitMs = 30000;
// Bytes taken of a reply at most; the request buffer's size.
constexpr std::size_t kCtrlReplyMax = 1600;
constexpr std::size_t kCtrlRequestMax = 2000;
// A server list of this length or more is refused.
constexpr std::uint16_t kCtrlServerListLimit = 600;

// The state of one line's control connection.
struct LineServerState {
    std::uint32_t server_addr = 0;  // network order
    std::uint16_t ctrl_port = 0;    // host order
    std::uint16_t line = 0;
    std::uint32_t reserved = 0;
    std::uint16_t udp_port = 0;  // network order, from the last complete reply
    std::uint16_t tcp_port = 0;  // network order, from the last complete reply
    int ctrl_socket = -1;
    std::uint32_t ctrl_socket_status = kCtrlIdle;
    std::int64_t step_time = 0;  // monotonic clock, ms

    // Reply bytes gathered so far in status 2 (empty otherwise).
    std::vector<std::uint8_t> reply;
    // A line that failed to connect (or was refused a registration) is not
    // reopened before this time; the wait doubles with each failure.
    std::int64_t retry_at = 0;
    std::int64_t retry_wait_ms = 0;
};

// Line to its state, ascending by line.
using LineServerTable = std::map<std::uint16_t, LineServerState>;

// Where a line's control connection goes.
struct LineServerAddr {
    std::uint32_t server_addr = 0;  // network order
    std::uint16_t ctrl_port = 0;    // host order
};

// Builds the request for one line. Texts longer than the request buffer
// allows (N + M over 1,982 bytes) are cut: the second text first, then the
// game name.
std::vector<std::uint8_t> build_server_protocol_request(std::uint16_t line, std::uint32_t reserved,
                                                        std::uint32_t area_game_id,
                                                        const std::string& extern_data,
                                                        const std::string& second);

class server_protocol {
public:
    server_protocol() = default;
    // Stops and joins the keep threads and closes their connections. The
    // engine's object lives until the process ends, so this is only reached
    // by objects of a shorter life.
    ~server_protocol();
    server_protocol(const server_protocol&) = delete;
    server_protocol& operator=(const server_protocol&) = delete;

    // Registers every line with its server, waiting up to 30,000 ms; then
    // keeps the connections on a thread of its own (started in every case,
    // inheriting the caller's network namespace). 0 when every line
    // completed (also with no line), 1 when only some did, -1 when none did;
    // each logged.
    int pro_init(std::uint32_t area_game_id, std::uint32_t bind_ip,
                 const std::map<std::uint16_t, LineServerAddr>& line_servers,
                 const std::string& extern_data, const std::string& second);

    // One pass of every line's state machine over a working table: open,
    // time out, wait at most 50 ms, then send requests and read replies. A
    // pass with nothing to wait on sleeps up to 50 ms instead.
    void poll_loop(LineServerTable& table, std::uint32_t area_game_id, std::uint32_t bind_ip,
                   const std::string& extern_data, const std::string& second);

    // The published state of the line, copied under the lock; nothing
    // before the first registration of any line completed.
    std::optional<LineServerState> get_line_server(std::uint16_t line) const;

private:
    void keep_thread(LineServerTable table, std::uint32_t area_game_id, std::uint32_t bind_ip,
                     std::string extern_data, std::string second);
    void publish(const LineServerTable& table);

    mutable std::mutex lock_;
    LineServerTable published_;

    std::mutex threads_lock_;
    std::vector<std::thread> keep_threads_;
    std::atomic<bool> stopping_{false};
};
