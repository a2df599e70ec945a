// The record that opens every loopback TCP stream and datagram by which a
// captured flow reaches the dispatcher. Addresses and ports are in network
// byte order; padding and unused fields are zero.
#pragma once

#include <cstddef>
#include <cstdint>

// Who wrote the header.
enum TransferFlag : std::uint8_t {
    kTransferFromStack = 0,     // the stack port
    kTransferFromProvider = 1,  // the layered service provider of the provider mode
    kTransferNamedOwner = 2,    // no writer in the engine
    kTransferOwnerFound = 3,    // the UDP path's owner-lookup workers
};

struct transfer_header {
    std::uint8_t flag;
    std::uint8_t pad0[3];
    std::uint32_t src_ip;  // to the dispatcher: the application; back: the remote party
    std::uint16_t src_port;
    std::uint8_t pad1[2];
    std::uint32_t dst_ip;  // to the dispatcher: where the application sent; back: the application
    std::uint16_t dst_port;
    std::uint8_t pad2[2];
    std::uint32_t reply_ip;  // where the dispatcher sends a UDP or ICMP flow's replies
    std::uint16_t reply_port;
    std::uint8_t pad3[2];
    std::uint32_t process_id;  // host byte order; valid with flag 3
    char process_name[256];    // NUL-terminated, at most 255 characters
};

inline constexpr std::size_t kTransferHeaderSize = 288;

static_assert(sizeof(transfer_header) == kTransferHeaderSize);
static_assert(offsetof(transfer_header, src_ip) == 4);
static_assert(offsetof(transfer_header, src_port) == 8);
static_assert(offsetof(transfer_header, dst_ip) == 12);
static_assert(offsetof(transfer_header, dst_port) == 16);
static_assert(offsetof(transfer_header, reply_ip) == 20);
static_assert(offsetof(transfer_header, reply_port) == 24);
static_assert(offsetof(transfer_header, process_id) == 28);
static_assert(offsetof(transfer_header, process_name) == 32);
