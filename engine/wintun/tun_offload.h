// The adapter's offloads over /dev/net/tun (IFF_VNET_HDR): every read and
// write carries a virtio_net_hdr before the IP packet.
//
// Reading, the kernel hands over TCP segments of up to 64 KiB (TSO) and
// packets whose TCP or UDP checksum is left to us (NEEDS_CSUM); split_read
// turns one such read into the MTU-sized packets the kernel would have
// written had it segmented them itself, with every checksum filled, so the
// engine sees the same packets as without offloads.
//
// Writing, consecutive full-sized segments of one IPv4 TCP connection go to
// the kernel as one segment with a GSO header (coalesce_writes plans the
// groups, build_gso_header makes the header); the kernel cuts it back into
// the same packets, or hands it to a local socket whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tun_offload {

// The kernel's struct virtio_net_hdr (linux/virtio_net.h, which does not
// compile as C++), fields in the host's byte order.
struct VnetHeader {
    std::uint8_t flags;
    std::uint8_t gso_type;
    std::uint16_t hdr_len;      // IP and TCP headers of a large segment
    std::uint16_t gso_size;     // payload bytes per segment
    std::uint16_t csum_start;   // where the checksummed part starts
    std::uint16_t csum_offset;  // where in it the checksum goes
};
static_assert(sizeof(VnetHeader) == 10);

constexpr std::uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcp4 = 1;
constexpr std::uint8_t kGsoUdp = 3;
constexpr std::uint8_t kGsoTcp6 = 4;
constexpr std::uint8_t kGsoEcn = 0x80;

constexpr std::size_t kVnetHeader = sizeof(VnetHeader);

// One packet inside a buffer: its offset and length.
struct PacketRef {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// What split_read made of a read.
enum class SplitResult {
    passed,  // one packet, handed on as the kernel gave it (checksum filled when asked)
    split,   // a large segment cut into several packets in `out`
    bad,     // a header that does not fit the packet: nothing to hand on
};

// Splits one read of `size` bytes (virtio_net_hdr, then the packet) at `data`.
// passed: the packet is data + kVnetHeader, `size - kVnetHeader` bytes long,
// its checksum filled in place; `packets` holds it (offset relative to data).
// split: the packets are appended to `out` (cleared first) and `packets`
// holds their offsets in `out`.
SplitResult split_read(std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                       std::vector<PacketRef>& packets);

// The Internet checksum's one's complement sum of `length` bytes, added to
// `sum` (not folded, not complemented).
std::uint32_t sum_bytes(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0);
// Folds a sum to 16 bits (not complemented).
std::uint16_t fold(std::uint32_t sum);

// The write plan: packets[first, first + count) go out in one write; count 1
// is a packet written alone.
struct WriteGroup {
    std::size_t first = 0;
    std::size_t count = 1;
};

// Groups consecutive packets that the kernel's segmentation of one GSO
// segment gives back byte for byte: IPv4 TCP of one connection, same IP and
// TCP headers but for length, id (counting up by one), checksum and sequence
// number (contiguous), every payload but the last of the first one's size,
// flags ACK (the last may add PSH), at most 64 KiB in all.
// The groups are appended to `groups` (cleared first), in order.
void coalesce_writes(const std::uint8_t* const* packets, const std::uint32_t* sizes,
                     std::size_t count, std::vector<WriteGroup>& groups);

// For a group of `count` (> 1) packets planned by coalesce_writes: the GSO
// header and the large segment's IP and TCP headers (the first packet's,
// with the total length, the last packet's flags and the pseudo-header sum
// in the TCP checksum) in `headers`. The large segment is `headers` followed
// by the payload of every packet of the group, in order.
void build_gso_header(const std::uint8_t* const* packets, const std::uint32_t* sizes,
                      std::size_t count, VnetHeader& vnet, std::vector<std::uint8_t>& headers);

// Header and payload offsets of an IPv4 TCP packet; false when it is not one.
bool tcp4_layout(const std::uint8_t* packet, std::size_t size, std::size_t& ip_header,
                 std::size_t& headers);

}  // namespace tun_offload
