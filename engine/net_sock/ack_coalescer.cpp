#include "engine/net_sock/ack_coalescer.h"

#include <cstring>

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kUrg = 0x20;

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The parts of a TCP segment in IPv4 that decide here.
struct Segment {
    bool tcp = false;
    bool pure_ack = false;
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint32_t ports = 0;
    std::uint32_t ack = 0;
    std::uint16_t window = 0;
};

Segment parse(const std::uint8_t* packet, std::size_t length) {
    Segment s;
    if (length < 20 || (packet[0] >> 4) != 4 || packet[9] != kProtoTcp)
        return s;
    const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (ihl < 20 || length < ihl + 20)
        return s;
    const std::uint8_t* tcp = packet + ihl;
    const std::size_t doff = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    const std::size_t total = static_cast<std::size_t>(packet[2]) << 8 | packet[3];
    s.tcp = true;
    s.src = load32(packet + 12);
    s.dst = load32(packet + 16);
    s.ports = load32(tcp);
    s.ack = load32(tcp + 8);
    s.window = load16(tcp + 14);
    const std::uint8_t flags = tcp[13];
    s.pure_ack = doff >= 20 && total == length && total == ihl + doff && (flags & kAck) != 0 &&
                 (flags & (kFin | kSyn | kRst | kPsh | kUrg)) == 0;
    return s;
}

}  // namespace

bool AckCoalescer::offer(const std::uint8_t* packet, std::size_t length, const Write& write) {
    const Segment s = parse(packet, length);
    if (!s.tcp)
        return false;
    std::size_t i = 0;
    while (i < count_ &&
           (held_[i].src != s.src || held_[i].dst != s.dst || held_[i].ports != s.ports))
        ++i;
    const bool found = i < count_;
    if (!s.pure_ack || length > kMaxPacket) {
        if (found)
            remove(i);  // this segment acknowledges as much
        return false;
    }
    if (found && held_[i].ack == s.ack && held_[i].window == s.window) {
        // A repeated acknowledgement: both go, in order.
        write(held_[i].bytes, held_[i].length);
        remove(i);
        return false;
    }
    if (!found) {
        if (count_ == kSlots)
            return false;
        i = count_++;
    }
    Held& h = held_[i];
    h.src = s.src;
    h.dst = s.dst;
    h.ports = s.ports;
    h.ack = s.ack;
    h.window = s.window;
    h.length = static_cast<std::uint8_t>(length);
    std::memcpy(h.bytes, packet, length);
    return true;
}

void AckCoalescer::release(const Write& write) {
    for (std::size_t i = 0; i < count_; ++i)
        write(held_[i].bytes, held_[i].length);
    count_ = 0;
}

void AckCoalescer::remove(std::size_t i) {
    for (std::size_t k = i + 1; k < count_; ++k)
        held_[k - 1] = held_[k];
    --count_;
}
