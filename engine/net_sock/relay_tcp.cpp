#include "engine/net_sock/relay_tcp.h"

#include <cstring>

#include "utilities/util/program_config.h"

std::vector<std::uint8_t> build_relay_tcp_header(std::uint32_t dst_ip, std::uint16_t dst_port,
                                                 std::uint8_t encrypt, std::string_view tag) {
    if (tag.size() > kRelayTagMax)
        tag = tag.substr(0, kRelayTagMax);
    const std::size_t total = kRelayTcpHeaderFixed + tag.size();
    std::vector<std::uint8_t> h(total, 0);
    h[0] = static_cast<std::uint8_t>(total & 0xff);
    h[1] = static_cast<std::uint8_t>(total >> 8);
    h[2] = 0;
    std::memcpy(&h[3], &dst_ip, 4);  // already network order
    h[7] = static_cast<std::uint8_t>(dst_port >> 8);
    h[8] = static_cast<std::uint8_t>(dst_port & 0xff);
    h[9] = encrypt;
    h[10] = 0;  // no text
    h[11] = 0;
    h[12] = static_cast<std::uint8_t>(tag.size() & 0xff);
    h[13] = static_cast<std::uint8_t>(tag.size() >> 8);
    if (!tag.empty())
        std::memcpy(&h[14], tag.data(), tag.size());
    return h;
}

void scramble(std::uint8_t* data, std::size_t length, std::uint8_t key) {
    std::uint64_t wide = 0x0101010101010101ull * key;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        w ^= wide;
        std::memcpy(data + i, &w, 8);
    }
    for (; i < length; ++i)
        data[i] ^= key;
}

std::optional<std::uint8_t> parse_scramble_byte(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 3)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
    }
    if (value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> relay_scramble_byte() {
    auto text = util::program_setting("relay_scramble_byte");
    if (!text)
        return std::nullopt;
    return parse_scramble_byte(*text);
}
