// The engine channel's frames as the tests speak them, written apart from the
// program's own framing so that the tests check the wire format: a 4-byte
// little-endian length, then the JSON text.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utilities/util/json.h"

namespace test_channel {

inline bool send_frame(int fd, const std::string& text) {
    std::string f(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i)
        f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    f += text;
    return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

// Exactly n bytes within timeout_ms, or false.
inline bool read_exact(int fd, char* out, std::size_t n, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

inline std::optional<util::Json> read_frame(int fd, int timeout_ms) {
    unsigned char len[4];
    if (!read_exact(fd, reinterpret_cast<char*>(len), 4, timeout_ms))
        return std::nullopt;
    const std::uint32_t n =
        len[0] | len[1] << 8 | len[2] << 16 | static_cast<std::uint32_t>(len[3]) << 24;
    std::string text(n, '\0');
    if (!read_exact(fd, text.data(), n, timeout_ms))
        return std::nullopt;
    return util::Json::parse(text);
}

// The next frame of the type (others, such as line reports, skipped).
inline std::optional<util::Json> read_type(int fd, const std::string& type, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        auto f = read_frame(fd, timeout_ms);
        if (!f)
            return std::nullopt;
        if (f->value("ove_trin_msg_type", "") == type)
            return f;
    }
    return std::nullopt;
}

// A listener for the engine's channel on 127.0.0.1, port chosen by the
// system, in the calling thread's network namespace; -1 on failure.
inline int listen_loopback() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The engine's command-line argument naming the listener: its port as the
// socket address holds it.
inline std::string port_argument(int listener) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    return std::to_string(a.sin_port);
}

// The engine's channel connection, accepted within timeout_ms; -1 otherwise.
inline int accept_channel(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace test_channel
