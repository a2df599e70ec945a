// DNS messages built by hand from the wire format (RFC 1035), independent of
// the parser under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dnsb {

using Bytes = std::vector<std::uint8_t>;

inline void u16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void u32(Bytes& b, std::uint32_t v) {
    u16(b, v >> 16);
    u16(b, v & 0xffff);
}
// "a.b.c" as labels with the closing zero.
inline void name(Bytes& b, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t dot = text.find('.', at);
        if (dot == std::string::npos)
            dot = text.size();
        b.push_back(static_cast<std::uint8_t>(dot - at));
        b.insert(b.end(), text.begin() + at, text.begin() + dot);
        at = dot + 1;
    }
    b.push_back(0);
}
inline void pointer(Bytes& b, unsigned offset) {
    b.push_back(static_cast<std::uint8_t>(0xc0 | (offset >> 8)));
    b.push_back(static_cast<std::uint8_t>(offset));
}
inline Bytes header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns,
                    unsigned ar) {
    Bytes b;
    u16(b, id);
    u16(b, flags);
    u16(b, qd);
    u16(b, an);
    u16(b, ns);
    u16(b, ar);
    return b;
}
// Type, class, TTL, then the data with its length.
inline void rr_tail(Bytes& b, unsigned type, unsigned cls, std::uint32_t ttl, const Bytes& data) {
    u16(b, type);
    u16(b, cls);
    u32(b, ttl);
    u16(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}
inline Bytes ipv4(int a, int b2, int c, int d) {
    return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b2),
            static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
}
inline Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace dnsb
