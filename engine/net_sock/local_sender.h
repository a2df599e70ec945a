// Which local sockets may hand the dispatcher's UDP and ICMP listeners a
// datagram: the stack port's transfer sockets and the UDP path's own
// owner-lookup socket are sockets of this process; any other local program
// could forge a transfer_header and have the engine send from the physical
// address wherever it names.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// True when the UDP socket bound at `sender` (and connected to `listener`,
// or not connected at all) is held by this process. One exact lookup in the
// kernel's socket table and a look at this process's descriptors.
bool udp_sender_is_own_socket(const sockaddr_in& sender, const sockaddr_in& listener);

// The last sender found to be one of this process's sockets, so that a
// stream of datagrams from it costs no lookup. Every kOwnSenderRecheckMs the
// kernel is asked again whether the same socket (by its inode) still sits at
// that address: a port freed by the engine and taken by another program is
// then refused. That costs one exact lookup, not a look through the
// process's descriptors, so a datagram that comes after a pause (a ping a
// second) is not held up. Used by one thread only.
class OwnSenderCheck {
public:
    bool allowed(const sockaddr_in& sender, const sockaddr_in& listener);

private:
    std::uint32_t ip_ = 0;
    std::uint16_t port_ = 0;
    std::uint64_t inode_ = 0;
    std::int64_t checked_at_ = 0;
    bool known_ = false;
};

inline constexpr std::int64_t kOwnSenderRecheckMs = 1000;
