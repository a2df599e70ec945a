// libFuzzer target over the control protocol's reply reader: the bytes are
// what a line server sends on the control connection after the request,
// delivered in pieces whose sizes the input chooses (the first byte), then
// the connection is closed. The reader runs as the engine runs it, one pass
// of the line's state machine at a time over a connected local socket pair.
// A registration that completes must publish the ports the reply carries.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/net_sock/server_protocol.h"
#include "utilities/util/util_time.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t piece_size = 1 + data[0] % 32;
    const std::uint8_t* reply = data + 1;
    const std::size_t reply_size = size - 1;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;

    constexpr std::uint16_t kLine = 3;
    LineServerTable table;
    LineServerState& s = table[kLine];
    s.line = kLine;
    s.server_addr = 0x0100007f;
    s.ctrl_port = 1;
    s.ctrl_socket = pair[0];
    s.ctrl_socket_status = kCtrlRequestSent;
    s.step_time = util::monotonic_ms();

    server_protocol proto;
    std::size_t sent = 0;
    bool closed = false;
    // Each pass reads what has arrived; a pass with nothing new would wait
    // 50 ms, so a piece (or the close) goes out before every pass.
    for (std::size_t pass = 0; pass < reply_size + 4 && s.ctrl_socket_status == kCtrlRequestSent;
         ++pass) {
        if (sent < reply_size) {
            const std::size_t n = std::min(piece_size, reply_size - sent);
            check(write_all(pair[1], reply + sent, n));
            sent += n;
        } else if (!closed) {
            shutdown(pair[1], SHUT_WR);
            closed = true;
        } else {
            break;  // closed and read: the pass before must have ended the step
        }
        proto.poll_loop(table, 1, 0, "game", "process");
    }
    // Every reply ends the step: complete, refused, or cut by the close.
    check(s.ctrl_socket_status != kCtrlRequestSent);

    if (s.ctrl_socket_status == kCtrlComplete) {
        // Complete only on a whole reply: 8 bytes and the server list.
        check(sent >= 8);
        const std::uint16_t list_len = static_cast<std::uint16_t>(reply[6] | (reply[7] << 8));
        check(list_len < kCtrlServerListLimit);
        check(sent >= 8u + list_len);
        const auto published = proto.get_line_server(kLine);
        check(published.has_value());
        std::uint16_t tcp = 0, udp = 0;
        std::memcpy(&tcp, reply + 2, 2);
        std::memcpy(&udp, reply + 4, 2);
        check(published->tcp_port == tcp && published->udp_port == udp);
    }
    if (s.ctrl_socket >= 0)
        close(s.ctrl_socket);
    close(pair[1]);
    return 0;
}
