// Hand-built IPv4 packets for the stack tests, written from the wire formats
// and independent of the code under test (its own Internet checksum too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testpkt {

using Bytes = std::vector<std::uint8_t>;

// Host-order address from its four parts.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    return (static_cast<std::uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

// RFC 1071 sum over big-endian 16-bit words, folded, not complemented.
inline std::uint32_t sum16(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
    if (length & 1)
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

inline std::uint16_t checksum(const std::uint8_t* data, std::size_t length,
                              std::uint32_t initial = 0) {
    return static_cast<std::uint16_t>(~sum16(data, length, initial) & 0xFFFF);
}

inline std::uint32_t pseudo_sum(std::uint32_t src, std::uint32_t dst, std::uint8_t proto,
                                std::size_t length) {
    std::uint32_t sum = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF);
    sum += proto;
    sum += static_cast<std::uint32_t>(length);
    return sum;
}

// IPv4 header (20 bytes) + payload. flags_offset is the raw 16-bit field.
inline Bytes ipv4(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, const Bytes& payload,
                  std::uint16_t id = 1, std::uint16_t flags_offset = 0x4000,
                  std::uint8_t ttl = 64) {
    Bytes p(20 + payload.size());
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, id);
    put16(p, 6, flags_offset);
    p[8] = ttl;
    p[9] = proto;
    put32(p, 12, src);
    put32(p, 16, dst);
    put16(p, 10, checksum(p.data(), 20));
    std::copy(payload.begin(), payload.end(), p.begin() + 20);
    return p;
}

enum TcpFlag : std::uint8_t { kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 16 };

inline Bytes tcp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                 std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                 std::uint16_t window = 65535, const Bytes& data = {}) {
    const bool syn = flags & kSyn;
    const std::size_t header = syn ? 24 : 20;  // a SYN carries MSS 1460
    Bytes t(header + data.size());
    put16(t, 0, sport);
    put16(t, 2, dport);
    put32(t, 4, seq);
    put32(t, 8, ack);
    t[12] = static_cast<std::uint8_t>((header / 4) << 4);
    t[13] = flags;
    put16(t, 14, window);
    if (syn) {
        t[20] = 2;
        t[21] = 4;
        put16(t, 22, 1460);
    }
    std::copy(data.begin(), data.end(), t.begin() + static_cast<long>(header));
    put16(t, 16, checksum(t.data(), t.size(), pseudo_sum(src, dst, 6, t.size())));
    return ipv4(src, dst, 6, t);
}

inline Bytes udp_payload(std::uint16_t sport, std::uint16_t dport, const Bytes& data,
                         std::uint32_t src, std::uint32_t dst) {
    Bytes u(8 + data.size());
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, static_cast<std::uint16_t>(u.size()));
    std::copy(data.begin(), data.end(), u.begin() + 8);
    std::uint16_t sum = checksum(u.data(), u.size(), pseudo_sum(src, dst, 17, u.size()));
    put16(u, 6, sum == 0 ? 0xFFFF : sum);
    return u;
}

inline Bytes udp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                 const Bytes& data) {
    return ipv4(src, dst, 17, udp_payload(sport, dport, data, src, dst));
}

inline Bytes icmp_echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, const Bytes& data) {
    Bytes m(8 + data.size());
    m[0] = type;
    put16(m, 4, id);
    put16(m, 6, seq);
    std::copy(data.begin(), data.end(), m.begin() + 8);
    put16(m, 2, checksum(m.data(), m.size()));
    return m;
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A parsed IPv4 packet as the stack sent it.
struct Packet {
    Bytes raw;
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint8_t proto = 0;
    std::uint8_t ttl = 0;
    bool header_ok = false;  // version, lengths and header checksum
    Bytes payload;           // behind the IP header

    // TCP view.
    std::uint16_t sport() const { return get16(payload, 0); }
    std::uint16_t dport() const { return get16(payload, 2); }
    std::uint32_t seq() const { return get32(payload, 4); }
    std::uint32_t ack() const { return get32(payload, 8); }
    std::uint8_t flags() const { return payload[13]; }
    std::uint16_t window() const { return get16(payload, 14); }
    Bytes tcp_data() const {
        const std::size_t off = static_cast<std::size_t>(payload[12] >> 4) * 4;
        return Bytes(payload.begin() + static_cast<long>(off), payload.end());
    }
    bool transport_checksum_ok() const {
        return checksum(payload.data(), payload.size(),
                        pseudo_sum(src, dst, proto, payload.size())) == 0;
    }
};

inline Packet parse(const std::uint8_t* data, std::size_t length) {
    Packet p;
    p.raw.assign(data, data + length);
    if (length < 20 || (data[0] >> 4) != 4)
        return p;
    const std::size_t hlen = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    const std::size_t total = static_cast<std::size_t>((data[2] << 8) | data[3]);
    p.header_ok = hlen >= 20 && total == length && checksum(data, hlen) == 0;
    if (hlen > length || total > length)
        return p;
    p.ttl = data[8];
    p.proto = data[9];
    p.src = get32(p.raw, 12);
    p.dst = get32(p.raw, 16);
    p.payload.assign(data + hlen, data + total);
    return p;
}

}  // namespace testpkt
