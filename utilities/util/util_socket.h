// Socket helpers shared by the main program and the engine.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace util {

// Event bits of a poll entry, as the system's code names them. They are not
// <poll.h> values: poll_sockets translates.
constexpr std::int16_t kPollIn = 0x300;  // normal and priority-band data
constexpr std::int16_t kPollOut = 0x10;  // writable
constexpr std::int16_t kPollErr = 1;
constexpr std::int16_t kPollHup = 2;
constexpr std::int16_t kPollNval = 4;
constexpr std::int16_t kPollErrors = 7;  // always requested and returned together

struct PollEntry {
    int fd;
    std::int16_t events;
    std::int16_t revents;
};

// Waits up to timeout_ms (0 or more) for any entry to become ready; sets every
// entry's revents. An entry that requested kPollIn is returned kPollIn when
// data, end of stream or an error is pending (a read then tells which); kPollOut
// only when writable without error; the error bits (7) when requested and the
// socket has an error or hang-up. Returns the number of (entry, kind) readiness
// reports (> 0), 0 on time-out, -1 on failure (all revents 0; last error set).
// No limit on the number of entries.
int poll_sockets(PollEntry* entries, std::size_t count, int timeout_ms);

// Connects the blocking stream socket fd to `to` within timeout_ms and
// leaves it blocking. The wait ends as soon as the connection is made or
// fails: a refusal (a reset answering the SYN) or an unreachable host reported
// by ICMP ends it at once with that error, not at the time-out. False with
// errno set (ETIMEDOUT when nothing came in time, ECONNREFUSED, EHOSTUNREACH
// ... from the socket's own error) and the last error mapped from it (10060,
// 10061, 10065 ...).
bool connect_within(int fd, const sockaddr_in& to, int timeout_ms);

// Socket start-up: nothing to do on this platform; ignores SIGPIPE for the
// process once (sends use MSG_NOSIGNAL as well). Always true.
bool wsa_startup();

// True when the descriptor was switched to non-blocking mode.
bool set_non_blocking(int fd);

}  // namespace util
